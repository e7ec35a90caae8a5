/*
 * Brings windows into view on executor threads, each label claimed once by its paint or its
 * watchdog. A label other than "chat" counts as the waiting page, whose time of showing the chat's
 * hand-over measures against. The chat waits out the minimum, lets "main" finish, comes in, and
 * then closes "main". Drain follows the count that Spawn keeps, so tasks started by tasks are
 * covered.
 */
#include "personal/core/screens.h"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "base/executor.h"

namespace kuv::personal {

using Clock = std::chrono::steady_clock;

void Screens::SetMinimumShowing(std::chrono::milliseconds d) {
  std::lock_guard lock(minimum_mu_);
  minimum_ = d;
}

bool Screens::Claim(const std::string& label) {
  std::lock_guard lock(handled_mu_);
  if (std::find(handled_.begin(), handled_.end(), label) != handled_.end()) return true;
  handled_.push_back(label);
  return false;
}

void Screens::Spawn(std::function<void()> f) {
  {
    // Counted before posting, so a Drain called right after Spawn already waits for this task.
    std::lock_guard lock(running_mu_);
    ++running_;
  }
  base::Executor::Process().Post([this, f = std::move(f)] {
    f();
    std::lock_guard lock(running_mu_);
    --running_;
    running_cv_.notify_all();
  });
}

void Screens::Drain() {
  std::unique_lock lock(running_mu_);
  running_cv_.wait(lock, [&] { return running_ == 0; });
}

void Screens::OnPainted(const std::string& label) {
  if (Claim(label)) return;
  std::chrono::milliseconds minimum;
  {
    std::lock_guard lock(minimum_mu_);
    minimum = minimum_;
  }
  Spawn([this, label, minimum] { MoveIn(label, minimum); });
}

void Screens::MoveIn(const std::string& label, std::chrono::milliseconds minimum) {
  if (label != "chat") {
    // Held through bring_in, so the chat cannot set chat_in_ between the check and the showing.
    std::lock_guard lock(shown_mu_);
    if (!chat_in_) {
      windows_.bring_in(label);
      waiting_shown_at_ = Clock::now();
    }
    return;
  }
  std::optional<Clock::time_point> shown;
  {
    std::lock_guard lock(shown_mu_);
    shown = waiting_shown_at_;
  }
  if (shown) {
    // With a minimum of 700 ms, a chat painting 200 ms after the waiting page came in sleeps 500
    // ms more.
    auto until = *shown + minimum;
    if (Clock::now() < until) std::this_thread::sleep_until(until);
  }
  const bool main_there = windows_.exists("main");
  if (main_there) {
    // Cleared before the script runs, because the page may answer while finish_waiting is still
    // running.
    waiting_finished_ = false;
    windows_.finish_waiting();
    const auto deadline = Clock::now() + times_.finishing_wait;
    while (!waiting_finished_ && Clock::now() < deadline) std::this_thread::sleep_for(times_.finishing_check);
  }
  {
    // Under the waiting page's lock, so a waiting page that paints now stays
    // out.
    std::lock_guard lock(shown_mu_);
    chat_in_ = true;
  }
  windows_.bring_in(label);
  if (main_there && windows_.exists("main")) windows_.close_main();
}

void Screens::WatchFirstPaint(const std::string& label) {
  Spawn([this, label] {
    std::this_thread::sleep_for(times_.watchdog);
    if (Claim(label)) return;
    {
      // The Claim above took the label, so it is given back; otherwise OnPainted would take the
      // window for handled and return.
      std::lock_guard lock(handled_mu_);
      handled_.erase(std::remove(handled_.begin(), handled_.end(), label), handled_.end());
    }
    windows_.say(fmt::format("screens: {} never reported a frame; moving it in anyway", label));
    OnPainted(label);
  });
}

}  // namespace kuv::personal
