#include "base/context.h"

#include "base/executor.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace kuv::base {
namespace detail {

struct ContextState : std::enable_shared_from_this<ContextState> {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> err;
  // Set with `err`, never cleared: lets Err and Done answer a live context
  // without taking the lock, which every event of a stream asks about on
  // both of its threads.
  std::atomic<bool> ended{false};
  std::optional<SteadyTime> deadline;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t next_id = 1;
  // Set, with the thread, from the moment the cancellation takes the
  // callbacks until the last has returned, so that a Release which finds
  // its callback already taken waits for it (unless it is that thread: a
  // callback may release itself or another registration).
  bool firing = false;
  std::thread::id firing_thread;
  std::condition_variable fired;

  // Values: this context's own entry and the parent it inherits from.
  std::shared_ptr<ContextState> value_parent;
  std::optional<std::pair<std::string, std::any>> value;

  // The root, which nothing ends: a callback on it would never run, so none
  // is kept (every connection's operations would otherwise queue on its lock).
  bool never_ends = false;

  // The registration on the cancelling parent, undone when this context ends
  // first so a long-lived parent does not collect dead children.
  CancelRegistration parent_link;

  void Cancel(const Error& e) {
    std::map<uint64_t, std::function<void()>> todo;
    {
      std::lock_guard lock(mu);
      if (err) return;
      err = e;
      ended.store(true, std::memory_order_release);
      todo.swap(callbacks);
      firing = true;
      firing_thread = std::this_thread::get_id();
      cv.notify_all();
    }
    for (auto& [id, fn] : todo) fn();
    {
      std::lock_guard lock(mu);
      firing = false;
      fired.notify_all();
    }
    parent_link.Release();
  }

  CancelRegistration Register(std::function<void()> fn) {
    if (never_ends) return {};
    std::unique_lock lock(mu);
    if (err) {
      lock.unlock();
      fn();
      return {};
    }
    uint64_t id = next_id++;
    callbacks.emplace(id, std::move(fn));
    return CancelRegistration(shared_from_this(), id);
  }

  void Unregister(uint64_t id) {
    std::unique_lock lock(mu);
    if (callbacks.erase(id) > 0) return;
    if (firing_thread == std::this_thread::get_id()) return;
    fired.wait(lock, [this] { return !firing; });
  }
};

namespace {

std::shared_ptr<ContextState> NewChild(const Context& parent, bool inherit_cancel) {
  auto s = std::make_shared<ContextState>();
  s->value_parent = parent.State();
  if (inherit_cancel) {
    std::lock_guard lock(parent.State()->mu);
    s->deadline = parent.State()->deadline;
  }
  return s;
}

void LinkToParent(const Context& parent, const std::shared_ptr<ContextState>& child) {
  std::weak_ptr<ContextState> weak = child;
  const auto& parent_state = parent.State();
  auto reg = parent.OnCancel([weak, parent_state] {
    if (auto c = weak.lock()) {
      Error e = ErrCanceled;
      {
        std::lock_guard lock(parent_state->mu);
        if (parent_state->err) e = *parent_state->err;
      }
      c->Cancel(e);
    }
  });
  std::lock_guard lock(child->mu);
  if (!child->err) child->parent_link = std::move(reg);
}

}  // namespace
}  // namespace detail

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& o) noexcept {
  if (this != &o) {
    Release();
    state_ = std::move(o.state_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

void CancelRegistration::Release() {
  if (state_ && id_ != 0) state_->Unregister(id_);
  state_.reset();
  id_ = 0;
}

Context Context::Background() {
  static const auto* root = new std::shared_ptr<detail::ContextState>([] {
    auto s = std::make_shared<detail::ContextState>();
    s->never_ends = true;
    return s;
  }());
  return Context(*root);
}

bool Context::Done() const { return state_->ended.load(std::memory_order_acquire); }

std::optional<Error> Context::Err() const {
  if (!state_->ended.load(std::memory_order_acquire)) return std::nullopt;
  std::lock_guard lock(state_->mu);
  return state_->err;
}

std::optional<SteadyTime> Context::Deadline() const {
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

void Context::Wait() const {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->err.has_value(); });
}

bool Context::WaitFor(Duration d) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, d, [&] { return state_->err.has_value(); });
}

CancelRegistration Context::OnCancel(std::function<void()> fn) const { return state_->Register(std::move(fn)); }

Context Context::WithValue(std::string key, std::any value) const {
  auto s = std::make_shared<detail::ContextState>();
  s->value_parent = state_;
  s->value.emplace(std::move(key), std::move(value));
  {
    std::lock_guard lock(state_->mu);
    s->deadline = state_->deadline;
  }
  Context child(s);
  detail::LinkToParent(*this, s);
  return child;
}

const std::any* Context::FindValue(const std::string& key) const {
  for (const detail::ContextState* s = state_.get(); s != nullptr; s = s->value_parent.get()) {
    if (s->value && s->value->first == key) return &s->value->second;
  }
  return nullptr;
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto s = detail::NewChild(parent, true);
  detail::LinkToParent(parent, s);
  std::weak_ptr<detail::ContextState> weak = s;
  return {Context(s), [weak] {
            if (auto c = weak.lock()) c->Cancel(ErrCanceled);
          }};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime deadline) {
  auto [ctx, cancel] = WithCancel(parent);
  auto s = ctx.State();
  {
    std::lock_guard lock(s->mu);
    if (s->deadline && *s->deadline <= deadline) return {ctx, cancel};
    s->deadline = deadline;
  }
  if (deadline <= std::chrono::steady_clock::now()) {
    s->Cancel(ErrDeadlineExceeded);
  } else {
    // A timer of the I/O threads, cancelled with the context.
    std::weak_ptr<detail::ContextState> weak = s;
    After(ctx, deadline - std::chrono::steady_clock::now(), [weak] {
      if (auto c = weak.lock()) c->Cancel(ErrDeadlineExceeded);
    });
  }
  return {ctx, cancel};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, std::chrono::steady_clock::now() + timeout);
}

Context WithoutCancel(const Context& parent) {
  auto s = detail::NewChild(parent, false);
  return Context(s);
}

}  // namespace kuv::base
