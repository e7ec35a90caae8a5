// The entry point's steps, apart from main so they can be tested.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "logging/logging.h"

namespace kuv::cmd::kuv {

inline constexpr std::string_view kUsage =
    "usage: kuv <server|dev|worker|personal|migrate [up|down|status|version]|schema [--dump-sql|--update]|bootstrap|"
    "join-token|version>";

// The version text compiled into the program.
std::string_view VersionText();

// Runs the program for `args` (the arguments after the program name) and
// returns the exit status: 0 success, 1 failure, 2 usage error.
int Run(const std::vector<std::string>& args);

// Clean-up steps run in reverse order of arrangement, whatever ended the
// dispatch.
class Cleanup {
 public:
  void Arrange(std::function<void()> step) { steps_.push_back(std::move(step)); }
  void RunAll() {
    while (!steps_.empty()) {
      auto step = std::move(steps_.back());
      steps_.pop_back();
      step();
    }
  }
  ~Cleanup() { RunAll(); }

 private:
  std::vector<std::function<void()>> steps_;
};

}  // namespace kuv::cmd::kuv
