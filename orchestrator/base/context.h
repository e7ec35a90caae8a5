// Context: cancellation, a deadline and request values handed to every long
// task. Cancelling a context cancels every context derived from it; a
// deadline cancels it with ErrDeadlineExceeded. Waits wake on cancellation,
// and OnCancel lets a blocking library call be interrupted.
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/error.h"

namespace kuv::base {

using SteadyTime = std::chrono::steady_clock::time_point;
using Duration = std::chrono::nanoseconds;

namespace detail {
struct ContextState;
}

// Undoes an OnCancel registration when destroyed (or on Release). After it
// returns, the callback is not running and will not run.
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(std::shared_ptr<detail::ContextState> state, uint64_t id) : state_(std::move(state)), id_(id) {}
  CancelRegistration(CancelRegistration&& o) noexcept : state_(std::move(o.state_)), id_(std::exchange(o.id_, 0)) {}
  CancelRegistration& operator=(CancelRegistration&& o) noexcept;
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;
  ~CancelRegistration() { Release(); }
  void Release();

 private:
  std::shared_ptr<detail::ContextState> state_;
  uint64_t id_ = 0;
};

class Context {
 public:
  // A context that is never cancelled and has no values.
  static Context Background();

  bool Done() const;
  // ErrCanceled or ErrDeadlineExceeded once done.
  std::optional<Error> Err() const;
  std::optional<SteadyTime> Deadline() const;

  // Blocks until the context is done.
  void Wait() const;
  // Blocks until the context is done or `d` has passed; true when done.
  bool WaitFor(Duration d) const;

  // Runs `fn` once when the context is cancelled (at once, on this thread,
  // when it already is). `fn` must not block for long.
  [[nodiscard]] CancelRegistration OnCancel(std::function<void()> fn) const;

  // Request values, looked up through the parents.
  Context WithValue(std::string key, std::any value) const;
  template <typename T>
  std::optional<T> Value(const std::string& key) const {
    const std::any* v = FindValue(key);
    if (v == nullptr) return std::nullopt;
    if (const T* p = std::any_cast<T>(v)) return *p;
    return std::nullopt;
  }

  explicit Context(std::shared_ptr<detail::ContextState> s) : state_(std::move(s)) {}
  const std::shared_ptr<detail::ContextState>& State() const { return state_; }

 private:
  const std::any* FindValue(const std::string& key) const;
  std::shared_ptr<detail::ContextState> state_;
};

// Cancels its context; safe to call from any thread, any number of times.
using CancelFunc = std::function<void()>;

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);
// Keeps the parent's values but is never cancelled by it.
Context WithoutCancel(const Context& parent);

}  // namespace kuv::base
