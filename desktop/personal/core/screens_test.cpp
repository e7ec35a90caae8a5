/*
 * Runs Screens against recorded window work and checks the order of the steps and the time between
 * them. Recorder supplies the callbacks and notes each step with its time, Times shortens the
 * waits, and Drain lets a test read the record only after the executor's tasks have ended. In each
 * test the Recorder is declared before its Screens, so it outlives the callbacks that point to it.
 */
#include "personal/core/screens.h"

#include <gtest/gtest.h>

#include <mutex>

namespace kuv::personal {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The window work, recorded with the time each step happened.
struct Recorder {
  // Guards the steps and main_exists, which executor threads and the test both reach.
  std::mutex mu;
  std::vector<std::pair<std::string, Clock::time_point>> steps;
  bool main_exists = true;
  std::function<void()> on_finish;

  void Note(std::string s) {
    std::lock_guard l(mu);
    steps.emplace_back(std::move(s), Clock::now());
  }
  ScreenWindows Windows() {
    return {[this](const std::string& label) {
              std::lock_guard l(mu);
              return label == "main" ? main_exists : true;
            },
            [this](const std::string& label) { Note("in " + label); },
            [this] {
              Note("finish");
              if (on_finish) on_finish();
            },
            [this] {
              // Note takes and releases the lock itself, so it must run before the lock below; the
              // mutex is not recursive.
              Note("close main");
              std::lock_guard l(mu);
              main_exists = false;
            },
            [this](const std::string& line) { Note(line); }};
  }
  std::vector<std::string> Names() {
    std::lock_guard l(mu);
    std::vector<std::string> out;
    for (auto& s : steps) out.push_back(s.first);
    return out;
  }
  // Gives the first step of that name. A step never noted gives the clock's epoch, so tests also
  // check that the step is there or compare with care.
  Clock::time_point At(const std::string& name) {
    std::lock_guard l(mu);
    for (auto& s : steps) {
      if (s.first == name) return s.second;
    }
    return {};
  }
};

ScreenTimes Times() {
  ScreenTimes t;
  t.minimum_showing = 300ms;
  t.finishing_wait = 200ms;
  t.watchdog = 150ms;
  return t;
}

TEST(ScreensTest, TheWaitingPageStaysItsMinimumThenHandsOver) {
  Recorder r;
  Screens s(r.Windows(), Times());
  // Drained before the chat paints, so that the showing time is already recorded when the chat's
  // task looks for it.
  s.OnPainted("main");
  s.Drain();
  s.OnPainted("chat");
  s.Drain();
  EXPECT_EQ(r.Names(), (std::vector<std::string>{"in main", "finish", "in chat", "close main"}));
  EXPECT_GE(r.At("finish") - r.At("in main"), 300ms) << "the waiting page stays its minimum";
  // Nothing calls WaitingFinished here, so the full 200 ms of finishing_wait pass.
  EXPECT_GE(r.At("in chat") - r.At("finish"), 200ms) << "a page that never finishes delays the chat by the wait";
}

TEST(ScreensTest, AnAnsweringWaitingPageAndNoWaitingPage) {
  {
    Recorder r;
    Screens s(r.Windows(), Times());
    // Answers from inside the finishing script, which counts only because MoveIn clears the flag
    // before it runs the script.
    r.on_finish = [&] { s.WaitingFinished(); };
    s.SetMinimumShowing(0ms);
    s.OnPainted("main");
    s.Drain();
    s.OnPainted("chat");
    s.Drain();
    EXPECT_LT(r.At("in chat") - r.At("finish"), 200ms) << "waiting_finished ends the wait at once";
  }
  {
    Recorder r;
    r.main_exists = false;
    Screens s(r.Windows(), Times());
    s.OnPainted("chat");
    s.Drain();
    EXPECT_EQ(r.Names(), std::vector<std::string>{"in chat"}) << "no main window: no finishing, nothing closed";
  }
}

TEST(ScreensTest, EachWindowOnceAndNothingAfterTheChat) {
  Recorder r;
  Screens s(r.Windows(), Times());
  s.SetMinimumShowing(0ms);
  // The main window exists but has not painted: there is no showing time to wait for, yet it is
  // still finished and closed.
  s.OnPainted("chat");
  s.Drain();
  s.OnPainted("chat");
  // This label is unclaimed, so a task does start; it is chat_in_ that keeps the window out.
  s.OnPainted("main");
  s.Drain();
  EXPECT_EQ(r.Names(), (std::vector<std::string>{"finish", "in chat", "close main"}))
      << "a second painted does nothing, and a waiting page painting after the hand-over stays out";
}

TEST(ScreensTest, TheWatchdogMovesInAPageThatNeverPaints) {
  Recorder r;
  Screens s(r.Windows(), Times());
  s.WatchFirstPaint("main");
  s.WatchFirstPaint("chat");
  // Claims "chat" well before its 150 ms watchdog wakes, so that watchdog ends without a line or a
  // second move.
  s.OnPainted("chat");
  // The watchdog's own move-in is counted before the watchdog's task ends, so this waits for both.
  s.Drain();
  auto names = r.Names();
  EXPECT_NE(std::find(names.begin(), names.end(), "screens: main never reported a frame; moving it in anyway"),
            names.end());
  EXPECT_EQ(std::count(names.begin(), names.end(), "in chat"), 1) << "a painted window is not moved in again";
}

}  // namespace
}  // namespace kuv::personal
