// What one process that builds or runs an app may touch, and how it is held
// to that on Linux.
//
// A Cage names the folders the process may read, write and run programs
// from, the one local TCP port it may listen on, the TCP ports it may
// connect to and whether it may reach the internet. Wrap rewrites a prepared
// command so that the server program itself starts it:
//
//   kuv --kuv-cage SPEC -- PROGRAM ARG...
//
// where SPEC is the cage as compact JSON. That copy of the server (RunCaged)
// sets no_new_privs, shuts the file system and the network with Landlock,
// adds a seccomp filter for what Landlock does not cover (forks, UDP, raw
// and packet sockets, the addresses of binds and connects), then replaces
// itself with the program. A process outside the cage waits for it and
// judges the addresses it binds and connects to (see cagenet.h).
//
// Wiring in the program's entry point, before anything else (a signal the
// server ignores would stay ignored in the caged program):
//
//   if (workshop::IsCageStart(argc, argv)) return workshop::RunCaged(argc, argv);
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "supervise/process.h"

namespace kuv::workshop {

inline constexpr std::string_view kCageArgument = "--kuv-cage";

struct Cage {
  // Folders the process may read, besides the system's own (/usr, /bin,
  // /sbin, /lib, /lib64, /etc, /proc, /sys, /dev).
  std::vector<std::string> Read;
  // Folders the process may read and write; /dev/null is always writable.
  std::vector<std::string> Write;
  // Folders whose programs the process may run. When empty it may run only
  // its own program (and that program's ELF interpreter) and may not fork.
  std::vector<std::string> Exec;
  // The TCP port it may bind on loopback and accept connections on; 0 or
  // less: none.
  int Listen = 0;
  // The TCP ports it may connect to, on loopback unless Internet.
  std::vector<int> Connect;
  // Whether it may use UDP and reach other computers: on the Connect
  // ports, or on every port when Connect is empty. This computer's own
  // addresses (loopback, the unspecified one and its interfaces') stay
  // shut to it but for LocalPeers.
  bool Internet = false;
  // With Internet, the endpoints on this computer it may still connect to,
  // as cagenet::Endpoint writes them: a proxy or registry the server's
  // environment names there, the name servers on port 53.
  std::vector<std::string> LocalPeers;
  // The most memory, in bytes, each of its processes may write to (the
  // data limit, which leaves address space reserved and never written
  // alone); 0: no limit.
  std::uint64_t Memory = 0;
  // The most tasks (processes and threads) all its processes together may
  // be, held by a control group of their own where this computer lets the
  // server make one (see taskgroup.h); 0: no limit.
  std::uint64_t Tasks = 0;
};

// The memory limits of an app's processes and of a build step's: a
// runaway app or step fails alone instead of taking the computer's memory.
inline constexpr std::uint64_t kAppMemory = 2ULL << 30;
inline constexpr std::uint64_t kBuildMemory = 4ULL << 30;
// The task limits of an app's server or screens and of a build step: room
// for a language runtime's threads (a build's compilers run side by side),
// and an end to a program that starts processes or threads without end.
inline constexpr std::uint64_t kAppTasks = 512;
inline constexpr std::uint64_t kBuildTasks = 4096;

// Why a kernel whose Landlock has this ABI cannot keep a rule the cage
// relies on; empty when it can.
std::string LandlockLacks(int abi);

// Empty when this computer can keep apps apart (Landlock with TCP rules and
// seccomp filters), else the sentence saying it cannot.
std::string CageUnavailable();

// Each non-empty path made absolute against the working folder and its
// symbolic links resolved (as far as it exists), duplicates dropped, in the
// order of first occurrence.
std::vector<std::string> RealPaths(const std::vector<std::string>& paths);

// The cage as the compact JSON of the cage argument, and back.
std::string CageSpec(const Cage& cage);
base::Result<Cage> ParseCageSpec(std::string_view spec);

// A short text of the cage for the program, for logs.
std::string Profile(const Cage& cage, std::string_view program);

// The running program, which starts caged commands: /proc/self/exe, which
// a process started by the server reads as the server's own program.
std::string SelfProgram();

// Rewrites the command so that `launcher` (a copy of the server program)
// starts its program in the cage; only the program path, its name and the
// arguments change. A command without a program path is refused and left
// as it was.
base::Result<> Wrap(const Cage& cage, supervise::Command& cmd, const std::string& launcher = SelfProgram());

// True when the arguments are the program name, "--kuv-cage", a spec, "--"
// and a program with its arguments.
bool IsCageStart(int argc, const char* const* argv);

// Enters the cage and runs the program; returns (126) only when it cannot,
// after saying why on standard error.
int RunCaged(int argc, const char* const* argv);

}  // namespace kuv::workshop
