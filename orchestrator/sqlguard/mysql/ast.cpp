#include "sqlguard/mysql/ast.h"

#include <cstdint>
#include <cstring>
#include <new>

namespace kuv::sqlguard::mysql {
namespace {

// Most statements fit in one block of this size with room to spare.
constexpr size_t kBlockSize = size_t{16} * 1024;

#if defined(__SANITIZE_ADDRESS__)
// Under AddressSanitizer every block goes back to the heap, so that a tree
// used after its arena went is caught.
constexpr bool kReuse = false;
#else
constexpr bool kReuse = true;
#endif

// Set once the thread's kept block is gone: a block freed later in the
// thread's exit goes straight back to the heap.
thread_local bool spare_closed = false;

struct Spare {
  void* block = nullptr;
  Spare() = default;
  Spare(const Spare&) = delete;
  Spare& operator=(const Spare&) = delete;
  ~Spare() {
    spare_closed = true;
    ::operator delete(block);
  }
};

thread_local Spare spare;

uintptr_t AlignUp(uintptr_t at, size_t align) { return (at + align - 1) & ~(uintptr_t{align} - 1); }

}  // namespace

void* Arena::AllocateAligned(size_t size, size_t align) {
  if (next_ != nullptr) {
    uintptr_t at = AlignUp(reinterpret_cast<uintptr_t>(next_), align);
    uintptr_t end = reinterpret_cast<uintptr_t>(end_);
    if (at <= end && size <= end - at) {
      next_ = reinterpret_cast<char*>(at + Rounded(size));
      return reinterpret_cast<void*>(at);
    }
  }
  return Grow(size, align);
}

void* Arena::Grow(size_t size, size_t align) {
  if (size > SIZE_MAX - sizeof(Block) - align - kAlign) throw std::bad_alloc();
  size_t need = Rounded(sizeof(Block) + size + align);
  size_t bytes = need > kBlockSize ? need : kBlockSize;
  void* memory = nullptr;
  if (kReuse && bytes == kBlockSize && !spare_closed && spare.block != nullptr) {
    memory = std::exchange(spare.block, nullptr);
  } else {
    memory = ::operator new(bytes);
  }
  auto* b = new (memory) Block{blocks_, bytes};
  blocks_ = b;
  // The block's memory is aligned for any object, and so is its start past
  // the Block; its end is a multiple of kAlign past that.
  static_assert(sizeof(Block) % kAlign == 0 && kBlockSize % kAlign == 0);
  uintptr_t at = AlignUp(reinterpret_cast<uintptr_t>(b + 1), align);
  // A block made for one large request leaves the current block in use.
  if (bytes > kBlockSize && next_ != nullptr) return reinterpret_cast<void*>(at);
  next_ = reinterpret_cast<char*>(at + Rounded(size));
  end_ = reinterpret_cast<char*>(b) + bytes;
  return reinterpret_cast<void*>(at);
}

void Arena::Release() {
  while (blocks_ != nullptr) {
    Block* b = blocks_;
    blocks_ = b->next;
    if (kReuse && b->size == kBlockSize && !spare_closed && spare.block == nullptr) {
      spare.block = b;
    } else {
      ::operator delete(b);
    }
  }
  next_ = nullptr;
  end_ = nullptr;
}

std::string_view Arena::Copy(std::string_view s) {
  if (s.empty()) return {};
  char* out = static_cast<char*>(Allocate(s.size(), 1));
  std::memcpy(out, s.data(), s.size());
  return {out, s.size()};
}

std::string_view Arena::Join(std::string_view a, std::string_view b) {
  if (a.empty()) return Copy(b);
  if (b.empty()) return Copy(a);
  char* out = static_cast<char*>(Allocate(a.size() + b.size(), 1));
  std::memcpy(out, a.data(), a.size());
  std::memcpy(out + a.size(), b.data(), b.size());
  return {out, a.size() + b.size()};
}

}  // namespace kuv::sqlguard::mysql
