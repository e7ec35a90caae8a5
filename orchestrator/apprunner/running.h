// What the runner keeps of each app and of each supervised process; shared
// by the files of the runner only.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "apprunner/runner.h"
#include "supervise/supervisor.h"
#include "workshop/cage.h"

namespace kuv::apprunner {

// One supervisor run of one process.
struct Runner::Supervision {
  base::CancelFunc stop;                                 // makes the supervisor stop the process
  base::Context finished = base::Context::Background();  // done once the supervisor has ended
  base::CancelFunc finish;
  std::mutex mu;
  std::optional<base::Error> err;  // the supervisor's error, set before finish

  std::optional<base::Error> Err() {
    std::lock_guard lock(mu);
    return err;
  }
  void StopAndWait() {
    stop();
    finished.Wait();
  }
};

// Everything but busy is guarded by the runner's lock.
struct Runner::RunningApp {
  std::mutex busy;  // held through a whole Up or Stop of the app
  apprunner::State state;
  std::shared_ptr<Supervision> current;
  std::shared_ptr<Supervision> screens;
  std::optional<ScreensLaunch> screens_at;
};

// A state that keeps only the version of the one it replaces.
std::function<void(State&)> Afresh(std::string_view status, std::string_view problem);

// The supervisor's start function of an app process: the command put in its
// cage, its output appended to the log.
std::function<base::Result<std::unique_ptr<supervise::Process>>(const base::Context&)> CagedStart(
    supervise::Command cmd, workshop::Cage cage, std::string log_path, std::string launcher);

}  // namespace kuv::apprunner
