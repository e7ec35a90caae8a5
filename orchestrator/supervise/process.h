// Starting other programs from a multi-threaded server, and the small
// process functions around it.
//
// A started program gets exactly what its Command names: its arguments, its
// environment (nothing of the server's is passed on unless listed, so the
// server's keys and passwords never leak into a child), its standard
// streams, and no other descriptor. It begins with an empty signal mask and
// default signal dispositions, whatever the server blocks or ignores, and
// by default leads a process group of its own, so a terminal's interrupt
// reaches the server alone and the server stops its children in order.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace kuv::supervise {

// How the end-on-exit watcher must end a process: the process id, whether
// to signal the whole process group led by it, and the signal that asks it
// to stop.
struct Ending {
  int PID = 0;
  bool Group = false;
  int Ask = SIGTERM;
};

// What every started child offers its supervisor.
class Process {
 public:
  virtual ~Process() = default;
  virtual supervise::Ending Ending() const = 0;
  // Ends it at once.
  virtual base::Result<> Kill() = 0;
  // Asks it to stop.
  virtual base::Result<> Stop() = 0;
  // Blocks until it has exited; the error says how it ended. Called once.
  virtual base::Result<> Wait() = 0;
};

struct Command {
  std::string Path;               // the program file, used as given
  std::string Name;               // its name in the argument list; empty: Path
  std::vector<std::string> Args;  // after the program name
  std::vector<std::string> Env;   // "NAME=value": all the child sees
  std::string Dir;                // working folder; empty keeps the server's
  // Descriptors for the child's standard streams; -1 means /dev/null. They
  // stay the caller's to close.
  int Stdin = -1;
  int Stdout = -1;
  int Stderr = -1;
  bool OwnGroup = true;      // lead a new process group
  bool SignalGroup = false;  // Stop and Kill signal the whole group
  int Ask = SIGTERM;         // the signal Stop sends
};

// A started program. Stop and Kill after Wait has seen it exit fail rather
// than signal a process id the system may have given to another program.
class Program : public Process {
 public:
  Program(pid_t pid, bool signal_group, int ask) : pid_(pid), group_(signal_group), ask_(ask) {}
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  supervise::Ending Ending() const override { return {pid_, group_, ask_}; }
  base::Result<> Kill() override { return Signal(SIGKILL); }
  base::Result<> Stop() override { return Signal(ask_); }
  base::Result<> Wait() override;
  // Kill, for a caller to whom a program that ended already is as good: a
  // child of this process not yet reaped always takes the signal.
  void KillIfRunning();

  pid_t Pid() const { return pid_; }
  base::Result<> Signal(int sig);

 private:
  const pid_t pid_;
  const bool group_;
  const int ask_;
  std::mutex mu_;
  bool reaped_ = false;
};

// Starts the program; "fork/exec <path>: <cause>" when it cannot run.
base::Result<std::unique_ptr<Program>> Start(const Command& cmd);

// The result of a program run to its end: its standard output and error
// together, and how it ended (nothing when it exited with status 0).
struct Outcome {
  std::string Output;
  std::optional<base::Error> Err;
};

// Runs the program with `input` as its standard input, collecting its
// output. Cancelling `ctx` kills it (with Kill, so its whole group when the
// command says SignalGroup) and the result is the context's error.
Outcome RunCollecting(const base::Context& ctx, Command cmd, std::string_view input);

// The few variables any program needs to run as this user (PATH, HOME,
// USER, LOGNAME, SHELL, LANG, LC_*, TZ, TMPDIR), taken from the server's
// environment. Settings and secrets of the server are never among them.
std::vector<std::string> BaseEnvironment();

// True when signal 0 can be delivered to the process id (it exists and may
// be signalled) and it is not a zombie. Ids below 1 are never probed.
bool Running(int pid);

// Waits, for at most `limit`, for a process that is not our child to end
// (its pidfd becomes readable when it does); true once it has.
bool AwaitGone(int pid, std::chrono::milliseconds limit);

// The same for a process group: some member of the group led by `pgid` is
// alive. Ids below 2 are never probed.
bool GroupRunning(int pgid);

// Sends SIGKILL. Ids 0 and 1 are refused: they would reach the caller's own
// process group or every process.
base::Result<> EndByID(int pid);

// True when the process id currently runs the program file `program` (the
// same file, or the same path once links are resolved) and, when `arg` is
// not empty, was started with that exact argument. A process id read from a
// file is checked with this before it is signalled: the process it named
// may be long gone and its id given to another program.
bool IsProgram(int pid, const std::string& program, std::string_view arg = {});

}  // namespace kuv::supervise
