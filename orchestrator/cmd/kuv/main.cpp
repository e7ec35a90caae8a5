// The server program: one executable whose first argument selects what it
// does. The order of start-up and of clean-up matters; see Run.
#include <string>
#include <vector>

#include "cmd/kuv/entry.h"
#include "supervise/watch.h"

int main(int argc, char** argv) {
  if (kuv::supervise::IsWatcherStart(argc, argv)) return kuv::supervise::RunWatcher();
  std::vector<std::string> args(argv + 1, argv + argc);
  return kuv::cmd::Run(args);
}
