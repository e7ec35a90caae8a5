// The one headless browser of the desktop program: started on demand with
// its DevTools on a socket pair only this process holds (no port another
// user or program on the computer could reach), reused while it answers, cleared when it
// died or hung or was left by an earlier run, refused for a while after
// three failed starts in a row, and stopped when the application exits.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "shared/browser/cdp.h"
#include "shared/browser/endpoint.h"

namespace kuv::desktop::browser {

inline constexpr uint32_t kStartsBeforeRefusal = 3;

struct SupervisorWaits {
  base::Duration Refusal = std::chrono::seconds(300);
  base::Duration Start = std::chrono::seconds(10);
  base::Duration Answer = std::chrono::seconds(2);
  base::Duration StartPoll = std::chrono::milliseconds(25);
  base::Duration EarlierClose = std::chrono::seconds(5);
  base::Duration EarlierPoll = std::chrono::milliseconds(50);
  base::Duration Collect = std::chrono::seconds(1);
  base::Duration CollectPoll = std::chrono::milliseconds(20);
  base::Duration Grace = std::chrono::seconds(5);
  base::Duration GracePoll = std::chrono::milliseconds(50);
};

// A lock that serves its waiters in the order they asked.
class FairLock {
 public:
  // The standard library's names, so that std::lock_guard and
  // std::unique_lock take it.
  void lock();    // NOLINT(readability-identifier-naming)
  void unlock();  // NOLINT(readability-identifier-naming)

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t next_ = 0;
  uint64_t serving_ = 0;
};

class BrowserSupervisor {
 public:
  struct Options {
    std::function<base::SteadyTime()> Now = [] { return std::chrono::steady_clock::now(); };
    // Where the "browser: ..." lines go; standard error by default.
    std::function<void(const std::string&)> Log;
    SupervisorWaits Waits;
  };
  BrowserSupervisor() : BrowserSupervisor(Options{}) {}
  explicit BrowserSupervisor(Options options);
  BrowserSupervisor(const BrowserSupervisor&) = delete;
  BrowserSupervisor& operator=(const BrowserSupervisor&) = delete;

  static BrowserSupervisor& Process();

  // The running browser's connection, starting it when none answers.
  base::Result<CdpConnection> Supervise(const std::filesystem::path& program, const std::filesystem::path& profile);
  // Ends the recorded browser's process group: TERM, then KILL after the
  // grace. Nothing happens when no browser was recorded.
  void StopAtExit();

  // The recorded browser's process id, for tests.
  std::optional<pid_t> RunningPid();

 private:
  struct Running {
    CdpConnection Connection;
    std::filesystem::path Profile;
    pid_t Pid = 0;
    bool Collected = false;
  };
  void Say(const std::string& text);
  // True while the child has not ended; collects its status once it has.
  bool ChildAlive(Running& r);
  void EndEarlierRun(const std::filesystem::path& program, const std::filesystem::path& profile);
  // True when the connection is open and the browser answers on it.
  bool Answers(const CdpConnection& c);
  base::Result<CdpConnection> Start(const std::filesystem::path& program, const std::filesystem::path& profile);

  Options options_;
  FairLock lock_;
  std::optional<Running> running_;
  uint32_t failures_ = 0;
  std::optional<base::SteadyTime> last_failure_;
  std::string last_reason_;
};

// The process id a supervised.pid names when it is safe to signal: a
// number from 2 to the system's largest process id whose process runs
// `program` with "--user-data-dir=" the profile. Anything else is nothing.
std::optional<pid_t> EarlierRunPid(std::string_view text, const std::filesystem::path& program,
                                   const std::filesystem::path& profile);

// The arguments the browser is started with.
std::vector<std::string> BrowserArguments(const std::filesystem::path& profile, bool as_root);

}  // namespace kuv::desktop::browser
