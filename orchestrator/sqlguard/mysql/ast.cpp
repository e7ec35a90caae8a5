#include "sqlguard/mysql/ast.h"

#include <array>
#include <new>

namespace kuv::sqlguard::mysql {
namespace {

// Node memory comes in classes of 16-byte steps up to this many bytes;
// larger nodes go to the heap directly.
constexpr size_t kGrain = 16;
constexpr size_t kClasses = 64;
// Freed blocks a thread keeps per class: enough for the largest statements
// read one after another, not a hoard.
constexpr size_t kKept = 512;

size_t ClassOf(size_t size) { return (size + kGrain - 1) / kGrain; }

#if defined(__SANITIZE_ADDRESS__)
// Under AddressSanitizer every node comes from the heap, so that a node used
// after it was freed is caught.
constexpr bool kReuse = false;
#else
constexpr bool kReuse = true;
#endif

// Set once the thread's kept nodes are gone: a node freed later in the
// thread's exit goes straight back to the heap.
thread_local bool freed_closed = false;

class FreedNodes {
 public:
  FreedNodes() = default;
  FreedNodes(const FreedNodes&) = delete;
  FreedNodes& operator=(const FreedNodes&) = delete;
  ~FreedNodes() {
    freed_closed = true;
    for (Block*& head : heads_) {
      while (head != nullptr) {
        Block* next = head->next;
        ::operator delete(head);
        head = next;
      }
    }
  }

  void* Take(size_t cls) {
    Block* b = heads_[cls];
    if (b == nullptr) return nullptr;
    heads_[cls] = b->next;
    --counts_[cls];
    return b;
  }

  bool Keep(void* p, size_t cls) {
    if (counts_[cls] >= kKept) return false;
    heads_[cls] = new (p) Block{heads_[cls]};
    ++counts_[cls];
    return true;
  }

 private:
  struct Block {
    Block* next;
  };
  std::array<Block*, kClasses> heads_{};
  std::array<size_t, kClasses> counts_{};
};

thread_local FreedNodes freed;

}  // namespace

void* Node::operator new(size_t size) {
  size_t cls = ClassOf(size);
  if (!kReuse || cls >= kClasses || freed_closed) return ::operator new(size);
  if (void* p = freed.Take(cls)) return p;
  return ::operator new(cls* kGrain);
}

void Node::operator delete(void* p, size_t size) noexcept {
  size_t cls = ClassOf(size);
  if (kReuse && cls < kClasses && !freed_closed && freed.Keep(p, cls)) return;
  ::operator delete(p);
}

void Walk(Node& n, Visitor& v) {
  if (!v.Enter(n)) {
    auto each = [&v](NodePtr& child) { Walk(child, v); };
    n.Children(ChildFn(each));
  }
  v.Leave(n);
}

}  // namespace kuv::sqlguard::mysql
