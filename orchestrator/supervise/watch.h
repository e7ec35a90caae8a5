// Ending started programs when the server itself ends, even by SIGKILL.
//
// The server starts a second copy of itself with the single argument
// "--kuv-watch" (the watcher) and keeps the writing end of its standard
// input. Over it the server names the processes to end ("+" lines) and to
// forget ("-" lines). When that input reaches its end, because the server
// exited in whatever way, the watcher asks every process still named to
// stop, kills those that outlast their grace, and exits.
//
// Wiring in the program's entry point:
//
//   if (supervise::IsWatcherStart(argc, argv)) return supervise::RunWatcher();
//   ...
//   if (auto armed = supervise::EndChildrenOnExit(log); !armed)
//     log.Warn().Err(armed.error()).Msg("what this program starts may outlive it if it is killed");
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "logging/logging.h"

namespace kuv::supervise {

inline constexpr std::string_view kWatchArgument = "--kuv-watch";

// True when the arguments are exactly the program name and "--kuv-watch".
bool IsWatcherStart(int argc, const char* const* argv);

// The watcher's whole life: reads its standard input, logs JSON lines on
// standard error, ends what is left, and returns the exit status (0).
int RunWatcher();

// Switches registration on and starts the watcher; until then EndOnExit
// does nothing. Registration stays on when the watcher cannot be started,
// and a later EndOnExit tries again. `log` hears of a watcher that ends
// while this program runs, and of one that could not be told to forget.
base::Result<> EndChildrenOnExit(logging::Logger log);

struct Registration {
  // Tells the watcher to drop the process; call it once the process has
  // exited. Always callable: it does nothing when nothing was registered.
  std::function<void()> Forget;
  // Why the process is not covered, when registration failed.
  std::optional<base::Error> Err;
};

// Names a process for the watcher, starting the watcher at the first call.
// Process ids below 2 are never sent.
Registration EndOnExit(int pid, bool group, int ask, base::Duration grace);

// The protocol, one line each: "+ <pid> <true|false> <signal> <grace ms>"
// and "- <pid>".
std::string WatchLine(int pid, bool group, int ask, base::Duration grace);
std::string ForgetLine(int pid);

struct Watched {
  int pid = 0;
  bool group = false;
  int ask = 0;
  base::Duration grace{};
};

// The watcher's list, as the lines leave it. Lines that do not parse are
// ignored without a word.
class WatchList {
 public:
  void Apply(std::string_view line);
  const std::vector<Watched>& Entries() const { return entries_; }

 private:
  std::vector<Watched> entries_;
};

// Reads lines from `fd` until its end (or a line longer than 64 KiB), then
// ends the entries left, the most recently added first. Returns 0.
int Watch(int fd, const logging::Logger& log);

}  // namespace kuv::supervise
