/*
 * Builds, starts, watches and stops apps' server and screens processes, and keeps a State for each
 * app. Up goes from a build through Halt of the old server, Start, Supervise and AwaitAnswer to
 * Keep, which hands the answering process to a Watch task. Two locks divide the work: the entry's
 * busy is held through a whole Up or Stop, so these take turns for one app, while mu_ is held
 * briefly around the map, the parts and the state. State changes pass through Set, which announces
 * them after letting go of mu_. A part leaves its entry before it is stopped, which is how Watch
 * tells a wanted stop from a supervisor that gave up.
 */
#include "apprunner/runner.h"

#include "apprunner/running.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstring>
#include <filesystem>

#include "base/text.h"
#include "base/timefmt.h"
#include "base/uniquefd.h"
#include "privatefile/privatefile.h"
#include "supervise/logged.h"
#include "supervise/supervisor.h"
#include "workshop/cage.h"
#include "workshop/project.h"

namespace kuv::apprunner {

namespace fs = std::filesystem;
using base::Context;
using base::Errorf;
using base::Fail;
using base::Result;
using namespace std::chrono_literals;

namespace {

// The apps' restart limit: a fourth exit within a minute gives up.
constexpr supervise::Intensity kAppIntensity{3, std::chrono::seconds(60)};
// How long a server asked with SIGTERM may take to end; CagedChild passes it to the supervisor as
// the child's Shutdown.
constexpr auto kServerGrace = 12s;
constexpr auto kAnswerWithin = 90s;
constexpr auto kAnswerEvery = 150ms;
constexpr auto kRequestLimit = 10s;
constexpr int kStartTailLines = 60;
// 2 << 20 is 2,097,152 bytes; a log of exactly this size is still left in place.
constexpr off_t kLogLimit = off_t{2} << 20;
constexpr off_t kTailBytes = 65536;
// Members of a group whose leader has exited, killed and awaited this many
// times before the wait gives up on one stuck in the kernel.
constexpr int kEmptyRounds = 30;

std::string LastName(const std::string& root) { return fs::path(root).lexically_normal().filename().string(); }

// The processes of the group, but not its zombies.
std::vector<int> GroupMembers(int pgid) {
  std::vector<int> out;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return out;
  while (dirent* ent = ::readdir(dir)) {
    char* end = nullptr;
    const long pid = std::strtol(ent->d_name, &end, 10);
    // Only names that are digits to the end are processes; this passes over entries such as "self"
    // and "meminfo".
    if (end == ent->d_name || *end != '\0') continue;
    base::UniqueFd fd(::open(fmt::format("/proc/{}/stat", pid).c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) continue;
    char buf[512];
    const ssize_t n = ::read(fd.Get(), buf, sizeof buf - 1);
    // A process may end between the listing and this read; it is then simply no longer a member.
    if (n <= 0) continue;
    const std::string_view stat(buf, static_cast<std::size_t>(n));
    // "pid (name) state ppid pgrp ...": the name may hold anything, so the
    // fields are counted from its last parenthesis.
    const std::size_t close = stat.rfind(')');
    if (close == std::string_view::npos || close + 2 >= stat.size()) continue;
    const char state = stat[close + 2];
    // A zombie must not count: the leader itself stays one until AppProcess reaps it, so
    // EmptyGroup would otherwise never find the group empty.
    if (state == 'Z' || state == 'X') continue;
    // Splitting starts at the state, so "42 (a) b) S 1 40 ..." gives "S", "1", "40" and the group
    // is fields[2].
    auto fields = base::Split(stat.substr(close + 2), " ");
    if (fields.size() < 3) continue;
    if (std::strtol(fields[2].c_str(), nullptr, 10) == pgid) out.push_back(static_cast<int>(pid));
  }
  ::closedir(dir);
  return out;
}

// An app process: its Wait learns of the leader's exit without reaping it
// (so the group's id cannot pass to another process meanwhile), ends what
// is left of the group, and only then reaps the leader and closes the log.
class AppProcess : public supervise::Process {
 public:
  explicit AppProcess(std::unique_ptr<supervise::Process> inner) : inner_(std::move(inner)) {}
  supervise::Ending Ending() const override { return inner_->Ending(); }
  Result<> Kill() override { return inner_->Kill(); }
  Result<> Stop() override { return inner_->Stop(); }
  Result<> Wait() override {
    const int pid = inner_->Ending().PID;
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) {
      // A signal only interrupts the wait, so it is tried again. On another error there is no
      // known exit to act on, and the inner Wait decides alone without the group being killed.
      if (errno != EINTR) return inner_->Wait();
    }
    EmptyGroup(pid);
    return inner_->Wait();
  }

 private:
  // The helpers a program started serve nothing once it is gone, so they
  // are killed rather than asked.
  static void EmptyGroup(int pgid) {
    // The group is listed anew each round because a member may have forked after the last listing.
    // One member that never goes away costs about 30 waits of 1000 ms, after which Wait goes on to
    // reap the leader.
    for (int round = 0; round < kEmptyRounds; ++round) {
      const std::vector<int> left = GroupMembers(pgid);
      if (left.empty()) return;
      ::kill(-pgid, SIGKILL);
      for (int pid : left) supervise::AwaitGone(pid, 1000ms);
    }
  }

  std::unique_ptr<supervise::Process> inner_;
};

Result<> MakeFolder(const std::string& path) { return privatefile::MakePrivateFolder(path); }

}  // namespace

// Resets a state to its defaults except for Version, so Port, Step and Screens are cleared and a
// running app at version 3 that fails still reads version 3. The change holds views, not copies,
// of both texts: it must run while the caller's text still lives, as it does when passed straight
// to Set.
std::function<void(State&)> Afresh(std::string_view status, std::string_view problem) {
  return [status, problem](State& s) {
    const int64_t version = s.Version;
    s = State{};
    s.Status = status;
    s.Problem = problem;
    s.Version = version;
  };
}

namespace {}  // namespace

// Screens is left out of the JSON on purpose of its content: the Base in it carries a pass, which
// would reach whoever reads the state if it were added here.
void to_json(base::Json& j, const State& s) {
  j = base::Json::object();
  j["status"] = s.Status;
  if (!s.Step.empty()) j["step"] = s.Step;
  if (!s.Problem.empty()) j["problem"] = s.Problem;
  if (s.Port != 0) j["port"] = s.Port;
  j["version"] = s.Version;
}

void Launch::ReachDatabase(int port, const std::string& folder) {
  if (port != 0) Connect.push_back(port);
  if (!folder.empty()) Write.push_back(folder);
}

// The payload type is what Up looks for to tell a process that ended or stayed silent from one
// that could not be launched at all.
base::Error MakeStartError(std::string output) {
  return base::Error::WithPayload(std::string(kStartErrorText), StartError{std::move(output)});
}

Result<std::unique_ptr<supervise::Process>> StartAppProcess(supervise::Command cmd, const std::string& log_path) {
  // AppProcess uses the leader's pid as the group's id, which holds only when the process leads a
  // group of its own. Without this, killing the group -pid would miss the helpers.
  cmd.OwnGroup = true;
  cmd.SignalGroup = true;
  cmd.Ask = SIGTERM;
  auto started = supervise::StartLogged(std::move(cmd), log_path, "open the app's log", "start the app");
  if (!started) return Fail(started.error());
  return std::unique_ptr<supervise::Process>(std::make_unique<AppProcess>(std::move(*started)));
}

std::string TailOf(const std::string& path, int n) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return "";
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return "";
  // A file of 100,000 bytes is read from 34,464 on; one below 65,536 bytes is read from 0.
  const off_t from = std::max<off_t>(0, st.st_size - kTailBytes);
  std::string text(static_cast<std::size_t>(st.st_size - from), '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t r = ::pread(fd.Get(), text.data() + got, text.size() - got, from + static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  // The file may have shrunk since fstat or a read may have failed, so only the bytes that arrived
  // are kept and no zero bytes reach the text.
  text.resize(got);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  std::vector<std::string> lines = base::Split(text, "\n");
  // When reading began inside the file, the first line is taken as cut and dropped. A last line
  // longer than the whole 64 KiB therefore gives the empty text.
  if (from > 0 && !lines.empty()) lines.erase(lines.begin());
  const std::size_t keep = static_cast<std::size_t>(std::max(n, 0));
  // With 70 lines and n = 60 the first 10 go; a negative n counts as 0 and keeps nothing.
  if (lines.size() > keep) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(keep));
  return fmt::format("{}", fmt::join(lines, "\n"));
}

// The rename replaces an earlier ".1", so one old log is kept at most. Start calls this after the
// old server was halted and before the new one opens its log; a process that still had the file
// open would go on writing to the renamed one.
void KeepLogSmall(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || st.st_size <= kLogLimit) return;
  ::rename(path.c_str(), (path + ".1").c_str());
}

// Start writes this file only for a launch without From. A finished build logs to server.log in
// its own folder, which is not read here.
std::string Logs(const std::string& app_folder, int n) { return TailOf(app_folder + "/.kuv/server.log", n); }
std::string BuildLog(const std::string& app_folder, int n) { return TailOf(app_folder + "/.kuv/build.log", n); }
std::string DataDir(const std::string& app_folder) { return app_folder + "/data"; }

std::string SecretsDir(const std::string& app_folder, bool published) {
  return app_folder + (published ? "/.kuv/secrets-published" : "/.kuv/secrets");
}

// The name must not be empty, as the overlap is its size less one. A file that cannot be read
// gives false, and Start then passes the secret in the plain variable too.
bool ProgramMentions(const std::string& program, std::string_view name) {
  base::UniqueFd fd(::open(program.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.Get() < 0) return false;
  // Read in blocks that overlap by the name's length, so that a name cut
  // between two blocks is still found.
  std::string block(1 << 20, '\0');
  size_t kept = 0;
  for (;;) {
    const ssize_t n = ::read(fd.Get(), block.data() + kept, block.size() - kept);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    const size_t have = kept + static_cast<size_t>(n);
    if (std::string_view(block.data(), have).find(name) != std::string_view::npos) return true;
    // For the 11 letters of "DB_URL_FILE" the last 10 bytes are carried over: enough to complete a
    // cut name, too few to hold a whole one already searched. After a very short read everything
    // so far is kept.
    kept = std::min(have, name.size() - 1);
    std::memmove(block.data(), block.data() + have - kept, kept);
  }
}

Result<base::PortClaim> ClaimPort(int preferred) {
  if (auto kept = base::ClaimPortIfFree(preferred)) return std::move(*kept);
  auto fresh = base::ClaimFreePort();
  if (!fresh) return Fail(fresh.error());
  return std::move(*fresh);
}

Result<int> FreePort(int preferred) {
  auto claim = ClaimPort(preferred);
  if (!claim) return Fail(claim.error());
  return claim->Port();
}

Result<> AwaitAnswer(const Context& ctx, const workshop::Addr& addr, const std::string& path, const Context& finished) {
  const auto deadline = std::chrono::steady_clock::now() + kAnswerWithin;
  // Wakes the wait between polls, and cuts a request short, when the
  // process's supervision ends.
  auto [waiting, cancel] = base::WithCancel(ctx);
  // Cancelling `waiting` rather than ctx keeps the two causes apart: the checks at the top of the
  // loop report the caller's own cancellation first, then the process's end.
  auto wake = finished.OnCancel([cancel] { cancel(); });
  for (;;) {
    if (auto err = ctx.Err()) return Fail(*err);
    if (finished.Done()) return Fail("it stopped");
    {
      // Each request has its own limit so that one hanging connection cannot use up the whole 90
      // s. An answer other than 200 is treated like none and asked for again.
      auto [request, done] = base::WithTimeout(waiting, kRequestLimit);
      auto answer = workshop::CallApp(request, addr, "", "GET", path, "");
      done();
      if (answer && answer->Status == 200) return {};
    }
    // The deadline is looked at only after a request, so at least one is made, and one begun at 89
    // s may still run its full 10 s and succeed.
    if (std::chrono::steady_clock::now() > deadline) {
      return Fail(Errorf("it did not answer within {}", base::FormatDuration(kAnswerWithin)));
    }
    waiting.WaitFor(kAnswerEvery);
  }
}

supervise::Child CagedChild(AppChild app, std::string launcher) {
  supervise::Command cmd;
  cmd.Path = app.Program;
  // The first word is the program, already resolved into Path, so {"node", "main.js"} passes only
  // "main.js". The check matters because begin() + 1 is not valid on an empty list.
  if (!app.Words.empty()) cmd.Args.assign(app.Words.begin() + 1, app.Words.end());
  cmd.Env = workshop::LastWins(app.Env);
  cmd.Dir = app.Dir;
  supervise::Child child;
  child.Name = std::move(app.Name);
  child.Shutdown = app.Grace;
  child.Restart = supervise::kPermanent;
  child.Start = [cmd = std::move(cmd), cage = std::move(app.Cage), log = std::move(app.Log),
                 launcher = std::move(launcher)](const Context&) -> Result<std::unique_ptr<supervise::Process>> {
    // The supervisor calls Start again for each restart. Wrapping a fresh copy keeps the captured
    // command as it was; otherwise a second start would wrap a command that is already wrapped.
    supervise::Command caged = cmd;
    if (auto wrapped = workshop::Wrap(cage, caged, launcher); !wrapped) return Fail(wrapped.error());
    return StartAppProcess(std::move(caged), log);
  };
  return child;
}

Runner::Runner(workshop::Builder builder, std::shared_ptr<const workshop::Toolchain> toolchain, logging::Logger log,
               OnChange on_change, std::string launcher)
    : builder_(std::move(builder)),
      toolchain_(std::move(toolchain)),
      log_(std::move(log)),
      on_change_(on_change ? std::move(on_change) : [](int64_t, const apprunner::State&) {}),
      launcher_(std::move(launcher)),
      tasks_(std::make_shared<base::Tracker>()) {}

// Watch tasks hold a bare `this`, so they must end before the members go: StopAll ends the
// supervisions they wait on, and the tracker then waits for the tasks. Stopping still announces
// states, so whatever on_change uses must outlive the runner.
Runner::~Runner() {
  StopAll();
  tasks_->Wait();
}

// Creates the entry at first use. It is shared, so a caller or a Watch task that holds it can go
// on using it after Forget has erased it from the map.
std::shared_ptr<Runner::RunningApp> Runner::Entry(int64_t app) {
  std::lock_guard lock(mu_);
  auto& entry = apps_[app];
  if (!entry) entry = std::make_shared<RunningApp>();
  return entry;
}

// The change runs under mu_ and must not call anything that locks it, such as State or Set. The
// callback runs after mu_ is let go and may read State, but an Up or Stop that led here still
// holds the app's busy lock.
apprunner::State Runner::Set(int64_t app, const std::shared_ptr<RunningApp>& entry, const Change& change) {
  apprunner::State copy;
  {
    std::lock_guard lock(mu_);
    change(entry->state);
    copy = entry->state;
  }
  on_change_(app, copy);
  return copy;
}

apprunner::State Runner::State(int64_t app) const {
  std::lock_guard lock(mu_);
  auto it = apps_.find(app);
  return it == apps_.end() ? apprunner::State{} : it->second->state;
}

std::optional<ScreensLaunch> Runner::Screens(int64_t app) const {
  std::lock_guard lock(mu_);
  auto it = apps_.find(app);
  if (it == apps_.end() || !it->second->screens) return std::nullopt;
  return it->second->screens_at;
}

UpResult Runner::Up(const Context& ctx, const Launch& launch) {
  const int64_t app = launch.App;
  auto entry = Entry(app);
  std::lock_guard busy(entry->busy);
  apprunner::State old;
  {
    std::lock_guard lock(mu_);
    old = entry->state;
  }
  // busy is already held here, so a launch that waited for another Up sees the outcome of that one
  // and returns its state without starting again.
  if (launch.KeepRunning && old.Status == kRunning) return {std::nullopt, old};
  if (launch.From.empty()) {
    // The process that runs keeps serving while its next build is made.
    Set(app, entry, [&](apprunner::State& s) {
      s = old;
      s.Status = kStarting;
      s.Step.clear();
      s.Problem.clear();
    });
    // Each label the builder reports becomes the Step and is announced at once, so on_change is
    // called during the build as well.
    auto developed = builder_.Develop(
        ctx, [&](std::string_view label) { Set(app, entry, [&](apprunner::State& s) { s.Step = label; }); },
        launch.Target);
    if (!developed) {
      // A failed build leaves the running process alone: an app at version 3 reads running at
      // version 3 again, with the Problem saying that the change did not start.
      auto state = Set(app, entry, [&](apprunner::State& s) {
        s.Step.clear();
        // A supervisor that gave up, or a refusal, while the change was
        // built stands: the old state would call a dead server running.
        if (s.Status == kFailed) return;
        s = old;
        s.Step.clear();
        s.Problem = kChangeNotStarted;
      });
      return {developed.error(), state};
    }
  }

  // The old server has to be gone before the new one starts, since both may use the same port,
  // data folder and secrets folder. The screens keep running, so their entry in the state is put
  // back after Afresh clears it.
  Halt(entry, Part::kServer);
  Set(app, entry, [&](apprunner::State& s) {
    Afresh(kStarting, "")(s);
    s.Screens = old.Screens;
  });
  if (auto started = Start(ctx, entry, launch); !started) {
    const bool ended = base::As<StartError>(started.error()).has_value();
    return {started.error(), Set(app, entry, Afresh(kFailed, ended ? kStoppedAsStarted : kNotStarted))};
  }

  const std::string migrations =
      fmt::format("{}/server/migrations", launch.From.empty() ? launch.Target.Root : launch.From);
  // By now the server has answered its health route, so a failure to note the migrations is logged
  // and does not fail the launch.
  if (auto noted = workshop::NoteApplied(launch.Target.Root, migrations); !noted) {
    log_.Warn().Err(noted.error()).Int("app", app).Msg("the migrations an app has run could not be noted");
  }

  // Screens already running with equal launch values are kept. A launch that asks for none leaves
  // running ones alone too, and the final state still lists them.
  if (launch.Screens && launch.Target.Screens != nullptr && !launch.Target.Screens->Develop.empty() &&
      !ScreensRunAt(entry, *launch.Screens)) {
    Halt(entry, Part::kScreens);
    if (auto started = StartScreens(ctx, entry, launch); !started) {
      // An app whose screens cannot start fails as a whole, so the server that had just come up is
      // stopped again.
      Halt(entry, Part::kServer);
      const bool ended = base::As<StartError>(started.error()).has_value();
      return {started.error(), Set(app, entry, Afresh(kFailed, ended ? kScreensStoppedAsStarted : kScreensNotStarted))};
    }
  }

  return {std::nullopt, Set(app, entry, [&](apprunner::State& s) {
            s = apprunner::State{};
            s.Status = kRunning;
            s.Port = launch.Port;
            // Counted from the state read at the start, so only a launch that reaches this point
            // adds one: the first success gives 1, and a failed one in between changes nothing.
            s.Version = old.Version + 1;
            // Set changes the state under the lock that guards the entry.
            s.Screens = entry->screens ? entry->screens_at : std::nullopt;
          })};
}

// Returns a supervision only once its process has answered 200 at the path; on failure it is
// stopped before the return. `finished` is done when the supervisor has ended for good, not at a
// single exit that it answers with a restart.
Result<std::shared_ptr<Runner::Supervision>> Runner::Supervise(const Context& ctx, supervise::Child child, int port,
                                                               std::shared_ptr<const base::PortClaim> held,
                                                               const std::string& path, const std::string& log_path,
                                                               const std::string& secrets) {
  auto sup = std::make_shared<Supervision>();
  std::tie(sup->finished, sup->finish) = base::WithCancel(Context::Background());
  // The app outlives the request that launched it.
  auto [run_ctx, stop] = base::WithCancel(base::WithoutCancel(ctx));
  sup->stop = stop;
  auto supervisor = std::make_shared<supervise::Supervisor>(log_, kAppIntensity);
  supervisor->Add(std::move(child));
  // Tracking makes the runner's destructor wait for this task.
  const Context tracked = base::Track(run_ctx, tasks_);
  base::Go(tracked, [supervisor, sup, tracked, secrets, held = std::move(held)]() mutable {
    auto ran = supervisor->Run(tracked);
    // The claim is held across restarts, when the port is briefly unused, and let go only when the
    // supervisor will start nothing more.
    held.reset();
    if (!ran) {
      std::lock_guard lock(sup->mu);
      sup->err = ran.error();
    }
    // This comes before finish() because the next launch may write its secrets to the same folder
    // as soon as the wait is over; a later removal would delete the new files.
    if (!secrets.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(secrets, ec);
    }
    sup->finish();
  });
  if (auto answered = AwaitAnswer(ctx, workshop::Addr{port, ""}, path, sup->finished); !answered) {
    // Stopping first lets the process write its last lines before the log is read. A timeout or a
    // cancelled ctx ends as a StartError as well; the supervisor's own error stands in only when
    // the log is empty.
    sup->StopAndWait();
    std::string output = TailOf(log_path, kStartTailLines);
    if (output.empty()) {
      if (auto err = sup->Err()) output = err->Message();
    }
    return Fail(MakeStartError(std::move(output)));
  }
  return sup;
}

Result<> Runner::Start(const Context& ctx, const std::shared_ptr<RunningApp>& entry, const Launch& launch) {
  const workshop::Target& target = launch.Target;
  const bool built = !launch.From.empty();
  const std::string dir = built ? launch.From + "/server" : target.Root + "/server";
  const std::string log_path = built ? launch.From + "/server.log" : target.Root + "/.kuv/server.log";
  KeepLogSmall(log_path);
  if (target.Server == nullptr || target.Server->Start.empty()) {
    return Fail("the server template does not say how it starts");
  }
  const std::string& word = target.Server->Start.front();
  // The program is run as the server finds it, never through a link a
  // build step or the app left in its place.
  if (word.find('/') != std::string::npos && !word.starts_with("/")) {
    if (std::string why = workshop::NotPlainFile(dir, word); !why.empty()) return Fail(why);
  }
  auto program = builder_.Program(dir, word);
  if (!program) return Fail(program.error());
  const std::string data = DataDir(target.Root);
  if (auto made = MakeFolder(data + "/tmp"); !made) return made;

  std::vector<std::string> env = workshop::CleanEnv();
  env.push_back("PATH=" + toolchain_->Path());
  env.push_back("TZ=UTC");
  env.push_back("HOME=" + data);
  env.push_back("TMPDIR=" + data + "/tmp");
  env.push_back(fmt::format("APP_ADDR=127.0.0.1:{}", launch.Port));
  env.push_back("APP_DATA_DIR=" + data);
  // The launch's entries follow the defaults above because CagedChild passes the list through
  // LastWins; moving them up would change which entry counts.
  env.insert(env.end(), launch.Env.begin(), launch.Env.end());
  const std::string secrets = SecretsDir(target.Root, built);
  if (!launch.Secrets.empty()) {
    std::error_code ec;
    // Clears what an earlier run may have left, so the folder holds only this launch's secrets.
    // The error is ignored here, as making the folder next reports its own.
    std::filesystem::remove_all(secrets, ec);
    if (auto made = privatefile::MakePrivateFolder(secrets); !made) return Fail(made.error());
    for (const auto& [name, value] : launch.Secrets) {
      std::string file = fmt::format("{}/{}", secrets, name);
      // Only the name at the end of the path is changed: DB_PASSWORD is written to "db-password"
      // and named in DB_PASSWORD_FILE. Names must stay distinct after this, since "A_B" and "a_b"
      // share one file.
      std::transform(file.end() - static_cast<std::ptrdiff_t>(name.size()), file.end(),
                     file.end() - static_cast<std::ptrdiff_t>(name.size()),
                     [](unsigned char c) { return c == '_' ? '-' : static_cast<char>(std::tolower(c)); });
      if (auto written = privatefile::WriteReplacing(file, value); !written) {
        // No supervision exists yet to remove the folder, so the secrets already written are
        // removed here. Once Supervise is called, its task does this.
        std::filesystem::remove_all(secrets, ec);
        return Fail(written.error());
      }
      const std::string file_name = fmt::format("{}_FILE", name);
      env.push_back(fmt::format("{}={}", file_name, file));
      if (!ProgramMentions(*program, file_name)) env.push_back(fmt::format("{}={}", name, value));
    }
  }

  workshop::Cage cage;
  // The cage lists the program's folder for reading only; what the server may write is its data
  // folder and the folders the launch adds, such as a database's.
  cage.Read = {dir};
  if (!launch.Secrets.empty()) cage.Read.push_back(secrets);
  cage.Write = {data};
  cage.Write.insert(cage.Write.end(), launch.Write.begin(), launch.Write.end());
  cage.Listen = launch.Port;
  cage.Connect = launch.Connect;
  cage.Memory = workshop::kAppMemory;
  cage.Tasks = workshop::kAppTasks;

  // The values are given by position and must follow the order of AppChild's fields.
  supervise::Child child = CagedChild({"app " + LastName(target.Root), kServerGrace, *program, target.Server->Start,
                                       std::move(env), dir, std::move(cage), log_path},
                                      launcher_);
  auto sup = Supervise(ctx, std::move(child), launch.Port, launch.PortHeld, "/api/health", log_path,
                       launch.Secrets.empty() ? "" : secrets);
  if (!sup) return Fail(sup.error());
  // Kept only after it has answered, so a failure while starting is reported by Up alone and no
  // Watch task announces it a second time.
  Keep(launch.App, entry, Part::kServer, *sup, std::nullopt);
  return {};
}

void Runner::Keep(int64_t app, const std::shared_ptr<RunningApp>& entry, Part part,
                  const std::shared_ptr<Supervision>& sup, const std::optional<ScreensLaunch>& at) {
  {
    std::lock_guard lock(mu_);
    // Stored before the Watch task starts: Watch compares this with its own supervision, and would
    // take one that ended at once for a replaced one and say nothing.
    entry->Of(part) = sup;
    if (part == Part::kScreens) entry->screens_at = at;
  }
  base::Go(base::Track(Context::Background(), tasks_), [this, app, entry, part, sup] { Watch(app, entry, part, sup); });
}

void Runner::Halt(const std::shared_ptr<RunningApp>& entry, Part part) {
  std::shared_ptr<Supervision> sup;
  {
    std::lock_guard lock(mu_);
    // Taking the part out first tells Watch that the stop was wanted. The wait comes after mu_ is
    // let go, since it may last the whole grace and would otherwise block State for all apps.
    sup = entry->Take(part);
  }
  if (sup) sup->StopAndWait();
}

void Runner::Watch(int64_t app, const std::shared_ptr<RunningApp>& entry, Part part,
                   const std::shared_ptr<Supervision>& sup) {
  sup->finished.Wait();
  {
    std::lock_guard lock(mu_);
    // Halted or replaced: whoever did that sets the state.
    if (entry->Of(part) != sup) return;
    // The ended supervision is removed so that a later launch does not take the part for running.
    entry->Take(part);
  }
  // The other part is left running.
  const bool server = part == Part::kServer;
  auto warn = log_.Warn().Int("artifact_id", app);
  if (auto err = sup->Err()) warn.Err(*err);
  warn.Msg(server ? "an app kept stopping and was given up on" : "an app's screens kept stopping and were given up on");
  Set(app, entry, Afresh(kFailed, server ? kKeptStopping : kScreensKeptStopping));
}

// Waits for an Up of the same app to finish rather than cancelling it. An app never seen gets an
// entry and is announced as stopped.
void Runner::Stop(int64_t app) {
  auto entry = Entry(app);
  std::lock_guard busy(entry->busy);
  Halt(entry, Part::kServer);
  Halt(entry, Part::kScreens);
  Set(app, entry, Afresh(kStopped, ""));
}

// Does not take busy, so it takes effect even while Up is building; if that build then fails, Up
// leaves this state in place.
void Runner::Refuse(int64_t app, std::string_view reason) { Set(app, Entry(app), Afresh(kFailed, reason)); }

void Runner::Forget(int64_t app) {
  Stop(app);
  std::lock_guard lock(mu_);
  // With the entry goes its count, so the next successful launch of this app is version 1 again.
  apps_.erase(app);
}

void Runner::StopAll() {
  std::vector<int64_t> ids;
  {
    std::lock_guard lock(mu_);
    // The ids are copied because Stop locks mu_ itself and would block if it were still held here.
    for (const auto& [id, entry] : apps_) ids.push_back(id);
  }
  std::vector<base::Task> stops;
  stops.reserve(ids.size());
  // One task per app, so the graces run at the same time and the whole takes about as long as the
  // slowest app.
  for (int64_t id : ids) stops.emplace_back([this, id] { Stop(id); });
  for (auto& t : stops) t.Wait();
}

}  // namespace kuv::apprunner
