// The connection pool under every driver: sessions made on demand, at most
// kMaxOpen at once and kMaxIdle kept idle, each retired kConnLifetime after
// it was made. A session that a caller marks broken is closed, never lent
// again.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "datasource/datasource.h"

namespace kuv::datasource {

template <typename Session>
class SessionPool {
 public:
  using Factory = std::function<base::Result<std::unique_ptr<Session>>(const base::Context&)>;
  // Run on an idle session before it is lent again; false closes it.
  using Check = std::function<bool(Session&)>;

  explicit SessionPool(Factory make, Check alive = nullptr) : make_(std::move(make)), alive_(std::move(alive)) {}
  SessionPool(const SessionPool&) = delete;
  SessionPool& operator=(const SessionPool&) = delete;
  ~SessionPool() { Close(); }

  class Lease {
   public:
    Lease() = default;
    Lease(SessionPool* pool, std::unique_ptr<Session> s, std::chrono::steady_clock::time_point born)
        : pool_(pool), s_(std::move(s)), born_(born) {}
    Lease(Lease&& o) noexcept
        : pool_(std::exchange(o.pool_, nullptr)), s_(std::move(o.s_)), born_(o.born_), broken_(o.broken_) {}
    Lease& operator=(Lease&& o) noexcept {
      Release();
      pool_ = std::exchange(o.pool_, nullptr);
      s_ = std::move(o.s_);
      born_ = o.born_;
      broken_ = o.broken_;
      return *this;
    }
    ~Lease() { Release(); }
    Session* operator->() const { return s_.get(); }
    Session& operator*() const { return *s_; }
    // The session is not to be lent again.
    void Break() { broken_ = true; }
    void Release() {
      if (pool_ == nullptr) return;
      pool_->Return(std::move(s_), born_, broken_);
      pool_ = nullptr;
    }

   private:
    SessionPool* pool_ = nullptr;
    std::unique_ptr<Session> s_;
    std::chrono::steady_clock::time_point born_;
    bool broken_ = false;
  };

  base::Result<Lease> Acquire(const base::Context& ctx) {
    // Registered before the lock is taken: a context already done runs the
    // callback at once, on this thread.
    auto wake = ctx.OnCancel([this] {
      std::lock_guard l(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    for (;;) {
      if (closed_) return base::Fail(base::Error("sql: database is closed"));
      if (auto err = ctx.Err()) return base::Fail(*err);
      while (!idle_.empty()) {
        Idle entry = std::move(idle_.front());
        idle_.pop_front();
        if (Expired(entry.born) || (alive_ && !alive_(*entry.session))) {
          --open_;
          continue;
        }
        return Lease(this, std::move(entry.session), entry.born);
      }
      if (open_ < kMaxOpen) {
        ++open_;
        lock.unlock();
        auto born = std::chrono::steady_clock::now();
        auto made = make_(ctx);
        if (!made) {
          lock.lock();
          --open_;
          cv_.notify_one();
          return base::Fail(made.error());
        }
        return Lease(this, std::move(*made), born);
      }
      cv_.wait(lock);
    }
  }

  void Close() {
    std::deque<Idle> idle;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      open_ -= static_cast<int>(idle_.size());
      idle.swap(idle_);
      cv_.notify_all();
    }
  }

 private:
  struct Idle {
    std::unique_ptr<Session> session;
    std::chrono::steady_clock::time_point born;
  };

  static bool Expired(std::chrono::steady_clock::time_point born) {
    return std::chrono::steady_clock::now() - born >= kConnLifetime;
  }

  void Return(std::unique_ptr<Session> s, std::chrono::steady_clock::time_point born, bool broken) {
    std::unique_ptr<Session> drop;
    std::lock_guard lock(mu_);
    if (closed_ || broken || Expired(born) || static_cast<int>(idle_.size()) >= kMaxIdle) {
      drop = std::move(s);
      --open_;
    } else {
      idle_.push_back(Idle{std::move(s), born});
    }
    cv_.notify_one();
  }

  Factory make_;
  Check alive_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Idle> idle_;
  int open_ = 0;
  bool closed_ = false;
};

}  // namespace kuv::datasource
