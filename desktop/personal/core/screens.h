// When each window comes into view: a window shows nothing until its page
// has painted (or 3 s after it loaded), and the waiting page stays up for a
// minimum time before the chat window takes over from it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kuv::personal {

// The window work the screens ask for; each may be called from any thread
// and carries itself to the main thread.
struct ScreenWindows {
  std::function<bool(const std::string& label)> exists;
  // Opacity 1 for the window and its page, then the focus.
  std::function<void(const std::string& label)> bring_in;
  // Runs the finishing script in "main".
  std::function<void()> finish_waiting;
  std::function<void()> close_main;
  // Where the watchdog's line goes (standard error).
  std::function<void(const std::string& line)> say;
};

struct ScreenTimes {
  std::chrono::milliseconds minimum_showing{700};
  std::chrono::milliseconds finishing_wait{400};
  std::chrono::milliseconds finishing_check{8};
  std::chrono::milliseconds watchdog{3000};
};

class Screens {
 public:
  Screens(ScreenWindows windows, ScreenTimes times) : windows_(std::move(windows)), times_(times) {}

  void SetMinimumShowing(std::chrono::milliseconds d);
  // The command `painted` from a window, or its watchdog.
  void OnPainted(const std::string& label);
  // A page of `label` finished loading.
  void WatchFirstPaint(const std::string& label);
  // The command `waiting_finished`.
  void WaitingFinished() { waiting_finished_ = true; }
  // Whether `label` was already handled; adds it when it was not.
  bool Claim(const std::string& label);
  // Blocks until every moving-in started so far has ended (tests).
  void Drain();

 private:
  void MoveIn(const std::string& label, std::chrono::milliseconds minimum);
  void Spawn(std::function<void()> f);

  ScreenWindows windows_;
  ScreenTimes times_;
  std::mutex handled_mu_;
  std::vector<std::string> handled_;
  std::mutex shown_mu_;
  std::optional<std::chrono::steady_clock::time_point> waiting_shown_at_;
  std::atomic<bool> chat_in_{false};
  std::atomic<bool> waiting_finished_{false};
  std::mutex minimum_mu_;
  std::chrono::milliseconds minimum_{times_.minimum_showing};
  std::mutex running_mu_;
  std::condition_variable running_cv_;
  int running_ = 0;
};

}  // namespace kuv::personal
