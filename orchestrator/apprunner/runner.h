// Keeping apps' processes alive: for each app the runner develops its latest
// source, starts its server program in its cage under a supervisor, waits
// until it answers its health route, starts the screens' development server
// when a launch asks for one, and keeps one State per app that it announces
// on every change.
//
// Each app's processes run in a process group of their own and are stopped
// as a group (SIGTERM, then SIGKILL after a grace); a stop returns only once
// nothing of the group is left, so no helper a server started (a screens
// server's esbuild) outlives it.
//
//   apprunner::Runner runner(builder, toolchain, log, on_change);
//   auto up = runner.Up(ctx, launch);  // up.State: "running" on launch.Port
//   runner.Stop(launch.App);
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/executor.h"
#include "base/json.h"
#include "base/portclaim.h"
#include "logging/logging.h"
#include "supervise/process.h"
#include "supervise/supervisor.h"
#include "workshop/actions.h"
#include "workshop/build.h"
#include "workshop/toolchain.h"

namespace kuv::apprunner {

inline constexpr std::string_view kStopped = "stopped";
inline constexpr std::string_view kStarting = "starting";
inline constexpr std::string_view kRunning = "running";
inline constexpr std::string_view kFailed = "failed";

// The problems an app's state can read.
inline constexpr std::string_view kChangeNotStarted = "The latest change could not be started.";
inline constexpr std::string_view kStoppedAsStarted = "The app stopped as it started.";
inline constexpr std::string_view kNotStarted = "The app could not be started.";
inline constexpr std::string_view kKeptStopping = "The app kept stopping, so it was not started again.";
inline constexpr std::string_view kScreensStoppedAsStarted = "The app's screens stopped as they started.";
inline constexpr std::string_view kScreensNotStarted = "The app's screens could not be started.";
inline constexpr std::string_view kScreensKeptStopping =
    "The app's screens kept stopping, so they were not started again.";

// What the screens' development server of one launch is told; two launches
// with equal values share one server.
struct ScreensLaunch {
  int Port = 0;          // where it listens on the loopback interface
  std::string Base;      // the path it serves under; it carries a pass
  int SocketPort = 0;    // the main server's own port
  base::Time Expires{};  // when the pass in Base stops opening the app
  bool operator==(const ScreensLaunch&) const = default;
};

struct State {
  std::string Status = std::string(kStopped);
  std::string Step;     // the build step in progress
  std::string Problem;  // what went wrong, for people
  int Port = 0;
  std::string Sockets;  // never set by this runner: apps answer on 127.0.0.1
  // Successful launches in this runner; kept until the app is forgotten.
  int64_t Version = 0;
  std::optional<ScreensLaunch> Screens;

  workshop::Addr Addr() const { return {Port, Sockets}; }
  bool operator==(const State&) const = default;
};

// {"status", "step"?, "problem"?, "port"?, "version"}.
void to_json(base::Json& j, const State& s);

struct Launch {
  int64_t App = 0;
  workshop::Target Target;
  // Empty: build and run the app folder's source. Else a folder holding a
  // finished build, run as it is.
  std::string From;
  int Port = 0;
  std::optional<ScreensLaunch> Screens;
  // A launch of an app that is running changes nothing.
  bool KeepRunning = false;
  // "NAME=value" entries added last; they may carry secrets, so they are
  // never logged nor put in an error.
  std::vector<std::string> Env;
  // Secrets by variable name, each given to the app's server as a file only
  // its cage reads, named in NAME_FILE: written before it starts, removed
  // once it has stopped. A program built before it read such files is given
  // the secret in NAME as well, so that it keeps starting.
  std::vector<std::pair<std::string, std::string>> Secrets;
  std::vector<int> Connect;        // loopback ports the app may connect to
  std::vector<std::string> Write;  // further folders it may write
  // The claims on Port and on Screens' port (see base/portclaim.h), when
  // the launch holds them: the runner keeps each with the process that
  // serves there for as long as it runs, so that no other program of ours
  // picks the port while that process is built, started or restarted.
  std::shared_ptr<const base::PortClaim> PortHeld;
  std::shared_ptr<const base::PortClaim> ScreensPortHeld;

  // Lets the app reach its database: the port when not 0, the folder when
  // not empty.
  void ReachDatabase(int port, const std::string& folder);
};

// The payload of the error of an app process that ended, or never answered,
// while it started: the end of its log.
struct StartError {
  std::string Output;
};
inline constexpr std::string_view kStartErrorText = "the app stopped as it started";
base::Error MakeStartError(std::string output);

// What Up ends with: the app's state at return and, when the launch did not
// work, why.
struct UpResult {
  std::optional<base::Error> Err;
  apprunner::State State;
};

using OnChange = std::function<void(int64_t app, const State& state)>;

class Runner {
 public:
  // `launcher` is the server program, which starts every app process in its
  // cage. A missing callback does nothing.
  Runner(workshop::Builder builder, std::shared_ptr<const workshop::Toolchain> toolchain, logging::Logger log,
         OnChange on_change, std::string launcher = workshop::SelfProgram());
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;
  // Stops every app and waits for the runner's tasks.
  ~Runner();

  // Develops (unless From is given) and starts one app; the state at return.
  UpResult Up(const base::Context& ctx, const Launch& launch);
  // Stops the app's server and screens and waits until both have ended.
  void Stop(int64_t app);
  // Marks the app failed with the reason, stopping nothing.
  void Refuse(int64_t app, std::string_view reason);
  // Stop, then drop the app and its Version.
  void Forget(int64_t app);
  // Stops every app, side by side.
  void StopAll();
  // A copy of the app's state; an app never seen reads stopped.
  apprunner::State State(int64_t app) const;
  std::optional<ScreensLaunch> Screens(int64_t app) const;

 private:
  struct Supervision;
  struct RunningApp;
  using Change = std::function<void(apprunner::State&)>;

  std::shared_ptr<RunningApp> Entry(int64_t app);
  apprunner::State Set(int64_t app, const std::shared_ptr<RunningApp>& entry, const Change& change);
  base::Result<> Start(const base::Context& ctx, const std::shared_ptr<RunningApp>& entry, const Launch& launch);
  // The app's server, or its screens' development server.
  enum class Part { kServer, kScreens };
  // Makes the supervision the part's and watches it until it ends.
  void Keep(int64_t app, const std::shared_ptr<RunningApp>& entry, Part part, const std::shared_ptr<Supervision>& sup,
            const std::optional<ScreensLaunch>& at);
  // Stops the part's supervision, if any, and waits until it has ended.
  void Halt(const std::shared_ptr<RunningApp>& entry, Part part);
  // Marks the app failed when the part's supervisor gives up.
  void Watch(int64_t app, const std::shared_ptr<RunningApp>& entry, Part part, const std::shared_ptr<Supervision>& sup);
  base::Result<> StartScreens(const base::Context& ctx, const std::shared_ptr<RunningApp>& entry, const Launch& launch);
  bool ScreensRunAt(const std::shared_ptr<RunningApp>& entry, const ScreensLaunch& at) const;
  // Runs one supervised process on a context the caller's cancellation does
  // not reach, and waits for it to answer at `url`.
  // `secrets` is a folder removed once the supervision has ended.
  // `held` is the claim on the port, let go once the supervision has ended.
  base::Result<std::shared_ptr<Supervision>> Supervise(const base::Context& ctx, supervise::Child child, int port,
                                                       std::shared_ptr<const base::PortClaim> held,
                                                       const std::string& path, const std::string& log_path,
                                                       const std::string& secrets = "");

  workshop::Builder builder_;
  std::shared_ptr<const workshop::Toolchain> toolchain_;
  logging::Logger log_;
  OnChange on_change_;
  std::string launcher_;
  std::shared_ptr<base::Tracker> tasks_;
  mutable std::mutex mu_;
  std::map<int64_t, std::shared_ptr<RunningApp>> apps_;
};

// The last n lines of the app's .kuv/server.log and .kuv/build.log.
std::string Logs(const std::string& app_folder, int n);
std::string BuildLog(const std::string& app_folder, int n);
// <folder>/data.
std::string DataDir(const std::string& app_folder);

// The folder of the files that hold an app server's secrets while it runs:
// one for its development run, another for its published build, which may
// run beside it.
std::string SecretsDir(const std::string& app_folder, bool published);

// Whether the program file names `name`: a program that never mentions a
// variable cannot read it.
bool ProgramMentions(const std::string& program, std::string_view name);
// A loopback port for an app's server, claimed for as long as the claim
// lives: the preferred one when it is free, else a new one below the
// system's ephemeral range.
base::Result<base::PortClaim> ClaimPort(int preferred);
// The port ClaimPort picks, its claim let go at once: for a port that is
// only recorded now and claimed again when the app starts.
base::Result<int> FreePort(int preferred);

// The last n lines of at most the file's last 64 KiB, without a line cut by
// that limit; the empty text when it cannot be read.
std::string TailOf(const std::string& path, int n);
// Moves a log of more than 2 MiB aside to its name with ".1".
void KeepLogSmall(const std::string& path);

// Waits (each 150 ms, up to 90 s, 10 s per request) for GET `path` at the
// address to answer 200; "it stopped" as soon as `finished` is done.
base::Result<> AwaitAnswer(const base::Context& ctx, const workshop::Addr& addr, const std::string& path,
                           const base::Context& finished);

// A started app process: its own process group, asked with SIGTERM and
// killed with SIGKILL as a group. Its Wait returns once the whole group is
// gone, and closes the log then.
base::Result<std::unique_ptr<supervise::Process>> StartAppProcess(supervise::Command cmd, const std::string& log_path);

}  // namespace kuv::apprunner
