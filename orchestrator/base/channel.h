// A bounded, closable channel for handing work between threads. Send waits
// for room, Recv for a value; both wake when the channel closes or the
// context ends. After Close, Recv drains what is left and then reports the
// end.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace kuv::base {

extern const Error ErrChannelClosed;  // "channel closed"

template <typename T>
class Channel {
 public:
  // capacity 0 is treated as 1: a send always has somewhere to go.
  explicit Channel(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Waits for room. Fails with ErrChannelClosed or the context's error.
  Result<> Send(const Context& ctx, T value) {
    auto wake = ctx.OnCancel([this] { Notify(); });
    std::unique_lock lock(mu_);
    for (;;) {
      if (closed_) return Fail(ErrChannelClosed);
      if (auto e = ctx.Err()) return Fail(*e);
      if (items_.size() < capacity_) break;
      not_full_.wait(lock);
    }
    items_.push_back(std::move(value));
    not_empty_.notify_one();
    return {};
  }

  // Sends every value in order, waiting for room as Send does, with one
  // wake of the receiver per run of values that fit rather than one per
  // value. On failure the values not sent stay in `values`, from the first.
  Result<> SendAll(const Context& ctx, std::vector<T>& values) {
    auto wake = ctx.OnCancel([this] { Notify(); });
    std::unique_lock lock(mu_);
    size_t sent = 0;
    while (sent < values.size()) {
      if (closed_ || ctx.Err()) {
        values.erase(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(sent));
        if (closed_) return Fail(ErrChannelClosed);
        return Fail(*ctx.Err());
      }
      if (items_.size() >= capacity_) {
        not_full_.wait(lock);
        continue;
      }
      while (sent < values.size() && items_.size() < capacity_) items_.push_back(std::move(values[sent++]));
      not_empty_.notify_one();
    }
    values.clear();
    return {};
  }

  // Never waits: false when the channel is full or closed.
  bool TrySend(T value) {
    std::lock_guard lock(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(value));
    not_empty_.notify_one();
    return true;
  }

  // The next value; nothing once the channel is closed and drained, or when
  // the context ends first.
  std::optional<T> Recv(const Context& ctx) {
    auto wake = ctx.OnCancel([this] { Notify(); });
    std::unique_lock lock(mu_);
    for (;;) {
      if (!items_.empty()) return PopLocked();
      if (closed_ || ctx.Done()) return std::nullopt;
      not_empty_.wait(lock);
    }
  }

  // Every value waiting, taken at once: waits like Recv for the first one,
  // and is empty where Recv answers nothing.
  std::deque<T> RecvAll(const Context& ctx) {
    auto wake = ctx.OnCancel([this] { Notify(); });
    std::unique_lock lock(mu_);
    for (;;) {
      if (!items_.empty()) {
        std::deque<T> all;
        all.swap(items_);
        not_full_.notify_all();
        return all;
      }
      if (closed_ || ctx.Done()) return {};
      not_empty_.wait(lock);
    }
  }

  std::optional<T> TryRecv() {
    std::lock_guard lock(mu_);
    if (items_.empty()) return std::nullopt;
    return PopLocked();
  }

  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

  size_t Capacity() const { return capacity_; }

 private:
  T PopLocked() {
    T v = std::move(items_.front());
    items_.pop_front();
    not_full_.notify_one();
    return v;
  }

  void Notify() {
    std::lock_guard lock(mu_);
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace kuv::base
