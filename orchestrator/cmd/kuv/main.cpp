// The server program: one executable whose first argument selects what it
// does. The order of start-up and of clean-up matters; see Run.
#include <signal.h>

#include <string>
#include <vector>

#include "cmd/kuv/entry.h"
#include "supervise/watch.h"
#include "workshop/cage.h"

int main(int argc, char** argv) {
  // First: what this copy would set up (the ignored SIGPIPE below) would
  // stay with the caged program.
  if (::kuv::workshop::IsCageStart(argc, argv)) return ::kuv::workshop::RunCaged(argc, argv);
  // A write to a pipe or socket whose reader has gone (a child that exited,
  // a peer that hung up, a closed terminal pipe) must fail with EPIPE where
  // it happened, not end the whole program. Set before any thread starts, so
  // every thread shares it.
  ::signal(SIGPIPE, SIG_IGN);
  if (::kuv::supervise::IsWatcherStart(argc, argv)) return ::kuv::supervise::RunWatcher();
  std::vector<std::string> args(argv + 1, argv + argc);
  return ::kuv::cmd::kuv::Run(args);
}
