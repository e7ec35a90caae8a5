// What the runner keeps of each app and of each supervised process; shared
// by the files of the runner only.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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

  std::shared_ptr<Supervision>& Of(Part part) { return part == Part::kServer ? current : screens; }
  // Clears the part's supervision (and what the screens run with).
  std::shared_ptr<Supervision> Take(Part part) {
    if (part == Part::kScreens) screens_at.reset();
    return std::exchange(Of(part), nullptr);
  }
};

// A state that keeps only the version of the one it replaces.
std::function<void(State&)> Afresh(std::string_view status, std::string_view problem);

// What an app process is: one child of its own supervisor, restarted after
// every exit, started from `program` with the words of its recipe after the
// first, put in its cage, its output appended to the log.
struct AppChild {
  std::string Name;
  base::Duration Grace{};
  std::string Program;
  std::vector<std::string> Words;
  std::vector<std::string> Env;
  std::string Dir;
  workshop::Cage Cage;
  std::string Log;
};
supervise::Child CagedChild(AppChild app, std::string launcher);

}  // namespace kuv::apprunner
