/*
 * Resolves the folders in which programs are looked up and runs the ones found there in a reduced
 * environment. Load fixes the folder list under a once flag, and Dirs, Path and Find go through
 * it, so the first of them to be called may pay for starting a login shell. Check builds on Find,
 * CleanEnv and Path to run a probe and hands the version it reads to AtLeast; CheckAll does this
 * on one thread per requirement. Go bundles gofmt and the list of standard packages as callbacks,
 * the latter read under a second once flag on first demand.
 */
#include "workshop/toolchain.h"

#include <fcntl.h>
#include <poll.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "base/text.h"
#include "base/uniquefd.h"
#include "supervise/process.h"

// POSIX leaves the declaration of environ to the program; CleanEnv walks it.
extern char** environ;

namespace kuv::workshop {

using base::Errorf;
using base::Fail;
using base::Result;
using namespace std::chrono_literals;

namespace {

// Names are matched exactly and with case, which is why the proxy variables stand here in both
// spellings. PATH is absent on purpose: callers append their own, and a copy from here would give
// the child two. Keep the array size equal to the number of names, since a larger one leaves empty
// names at the end.
constexpr std::array<std::string_view, 34> kCleanNames = {"HOME",
                                                          "USER",
                                                          "LOGNAME",
                                                          "SHELL",
                                                          "TMPDIR",
                                                          "LANG",
                                                          "LC_ALL",
                                                          "LC_CTYPE",
                                                          "GOPATH",
                                                          "GOMODCACHE",
                                                          "GOCACHE",
                                                          "GOPROXY",
                                                          "GOPRIVATE",
                                                          "GOTOOLCHAIN",
                                                          "CARGO_HOME",
                                                          "RUSTUP_HOME",
                                                          "HTTP_PROXY",
                                                          "HTTPS_PROXY",
                                                          "NO_PROXY",
                                                          "http_proxy",
                                                          "https_proxy",
                                                          "no_proxy",
                                                          "SSL_CERT_FILE",
                                                          "SSL_CERT_DIR",
                                                          "NODE_EXTRA_CA_CERTS",
                                                          "PIP_INDEX_URL",
                                                          "NPM_CONFIG_REGISTRY",
                                                          "SYSTEMROOT",
                                                          "SystemRoot",
                                                          "APPDATA",
                                                          "LOCALAPPDATA",
                                                          "USERPROFILE",
                                                          "TEMP",
                                                          "TMP"};

// Empty parts are kept: "a::b" gives "a", "" and "b", and an empty string gives one empty part.
// Load drops them later.
std::vector<std::string> SplitPath(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t end = s.find(':', start);
    if (end == std::string_view::npos) end = s.size();
    out.emplace_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// An unset variable and an empty one look the same to callers.
std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

// The standard output of a program run with no input, its errors
// discarded, within `limit`; empty on any failure.
std::string OutputWithin(const supervise::Command& base_cmd, std::chrono::milliseconds limit) {
  int p[2];
  // Close-on-exec keeps the pipe out of programs that other threads start meanwhile; a write end
  // held there would delay the end of file awaited below.
  if (::pipe2(p, O_CLOEXEC) != 0) return "";
  base::UniqueFd ours(p[0]), theirs(p[1]);
  supervise::Command cmd = base_cmd;
  cmd.Stdout = theirs.Get();
  cmd.SignalGroup = true;
  auto prog = supervise::Start(cmd);
  // Our copy of the write end has to go before reading, or the pipe would never report end of file
  // even after the program exits.
  theirs.Reset();
  if (!prog) return "";
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool timed_out = false;
  while (true) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The cast rounds down, so less than a millisecond left counts as expired. It also means poll
    // is not handed a negative timeout, which would wait forever.
    if (left <= 0ms) {
      timed_out = true;
      break;
    }
    pollfd pfd{ours.Get(), POLLIN, 0};
    const int n = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      timed_out = n == 0;
      if (n < 0) break;
      continue;
    }
    char buf[4096];
    const ssize_t got = ::read(ours.Get(), buf, sizeof buf);
    // Zero means that the last write end is closed, not merely that the program has exited: a
    // background process still holding the pipe keeps the loop going until the deadline.
    if (got <= 0) break;
    out.append(buf, static_cast<size_t>(got));
  }
  // The kill comes before Wait, which would otherwise sit on a program that is still running.
  if (timed_out) (*prog)->KillIfRunning();
  auto waited = (*prog)->Wait();
  // Partial output is dropped after a timeout, so a search path or package list cut short is not
  // taken for a whole one.
  if (timed_out || !waited) return "";
  return out;
}

// The folders of the person's login search path. The shell runs the
// person's profile scripts, so it gets the clean environment and the
// server's PATH, never the server's settings and secrets.
std::vector<std::string> LoginPath() {
  std::string shell = Getenv("SHELL");
  if (shell.empty()) shell = "/bin/sh";
  supervise::Command cmd;
  cmd.Path = shell;
  // With -l the shell reads its login profile, and the single argument after -c expands PATH only
  // once that has run.
  cmd.Args = {"-lc", "printf %s \"$PATH\""};
  cmd.Env = CleanEnv();
  cmd.Env.push_back("PATH=" + Getenv("PATH"));
  const std::string out(base::TrimSpace(OutputWithin(cmd, 3s)));
  // A shell that fails or takes over three seconds adds no folders; Load then goes on with the
  // carried ones and the server's PATH.
  if (out.empty()) return {};
  return SplitPath(out);
}

}  // namespace

std::vector<std::string> CarriedDirs(std::string_view go_bundle, std::string_view node_bundle) {
  std::vector<std::string> out;
  if (!go_bundle.empty()) out.push_back(std::string(go_bundle) + "/bin");
  if (!node_bundle.empty()) out.push_back(std::string(node_bundle) + "/bin");
  return out;
}

bool Executable(const std::string& path) {
  // stat follows symbolic links, so a link is judged by its target and a dangling one fails.
  // Folders need the explicit test because they usually carry execute bits too.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0;
}

bool AtLeast(std::string_view version, std::string_view minimum) {
  if (version.empty()) return false;
  const auto have = base::Split(version, ".");
  const auto need = base::Split(minimum, ".");
  auto number = [](std::string_view s) -> long {
    // Twelve digits fit a 64-bit long, so the length limit keeps the sum from overflowing; a
    // longer part counts as 0.
    if (s.empty() || s.size() > 12) return 0;
    long n = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return 0;
      n = n * 10 + (c - '0');
    }
    return n;
  };
  // Only the parts of the minimum are compared, and the first difference decides. "1.9" against
  // "1.22" fails because 9 is less than 22, "1.22.3" against "1.22" passes on equal parts, and "1"
  // against "1.0" passes because the absent part is 0.
  for (size_t i = 0; i < need.size(); i++) {
    const long a = i < have.size() ? number(have[i]) : 0;
    const long b = number(need[i]);
    if (a != b) return a > b;
  }
  return true;
}

std::vector<std::string> CleanEnv() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; e++) {
    const std::string_view entry(*e);
    const size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view name = entry.substr(0, eq);
    if (std::find(kCleanNames.begin(), kCleanNames.end(), name) != kCleanNames.end()) out.emplace_back(entry);
  }
  for (const char* fixed : {"TERM=dumb", "NO_COLOR=1", "CI=1"}) out.emplace_back(fixed);
  return out;
}

Toolchain::Toolchain(std::vector<std::string> carried) : carried_(std::move(carried)) {}

Toolchain::Toolchain(FromDirs, std::vector<std::string> dirs) {
  // Spending the once flag here turns a later Load into a no-op, so the given list stays as it is,
  // duplicates and empty entries included.
  std::call_once(once_, [&] { dirs_ = std::move(dirs); });
}

std::shared_ptr<Toolchain> Toolchain::From(std::vector<std::string> dirs) {
  // The constructor is private, so std::make_shared could not reach it.
  return std::shared_ptr<Toolchain>(new Toolchain(FromDirs{}, std::move(dirs)));
}

void Toolchain::Load() const {
  // Threads arriving during the first call wait for it, and dirs_ does not change afterwards,
  // which lets it be read without a lock.
  std::call_once(once_, [this] {
    std::vector<std::string> all = carried_;
    for (std::string& d : LoginPath()) all.push_back(std::move(d));
    for (std::string& d : SplitPath(Getenv("PATH"))) all.push_back(std::move(d));
    std::set<std::string> seen;
    for (std::string& d : all) {
      // The first occurrence of a folder wins and keeps its rank: a carried folder that also
      // appears in the login PATH stays in front.
      if (d.empty() || !seen.insert(d).second) continue;
      dirs_.push_back(std::move(d));
    }
  });
}

const std::vector<std::string>& Toolchain::Dirs() const {
  Load();
  return dirs_;
}

std::string Toolchain::Path() const {
  std::string out;
  for (const std::string& d : Dirs()) {
    if (!out.empty()) out += ':';
    out += d;
  }
  return out;
}

Result<std::string> Toolchain::Find(std::string_view program) const {
  Load();
  const std::string name(program);
  // An absolute path is tested as given, with no search. Other names are joined to each folder in
  // order, and the first executable hit is returned.
  if (name.starts_with('/')) {
    if (Executable(name)) return name;
    return Fail(Errorf("{} is not installed", name));
  }
  for (const std::string& d : dirs_) {
    const std::string path = fmt::format("{}/{}", d, name);
    if (Executable(path)) return path;
  }
  return Fail(Errorf("{} is not installed on this computer", name));
}

ToolCheck Toolchain::Check(const base::Context& ctx, const Requirement& req) const {
  ToolCheck out{req, false, "", ""};
  auto path = Find(req.Program);
  if (!path) {
    out.Reason = req.Name + " is not installed on this computer.";
    return out;
  }
  supervise::Command cmd;
  cmd.Path = *path;
  cmd.Args = req.Probe;
  // The templates write the probe as the whole command, program first.
  if (!cmd.Args.empty() && cmd.Args.front() == req.Program) cmd.Args.erase(cmd.Args.begin());
  cmd.Env = CleanEnv();
  // The probe gets the same search path, so a program that starts others by name finds them in the
  // same folders.
  cmd.Env.push_back("PATH=" + Path());
  cmd.SignalGroup = true;
  auto [limited, cancel] = base::WithTimeout(ctx, 15s);
  const supervise::Outcome ran = supervise::RunCollecting(limited, cmd, "");
  cancel();
  if (ran.Err) {
    out.Reason = req.Name + " is installed but did not start.";
    return out;
  }
  // At least one dot is required and the first match is taken: "go version go1.22.3" yields
  // "1.22.3", while "v20" yields nothing. The compiled pattern is shared by the threads of
  // CheckAll, which RE2 allows.
  static const RE2 kVersion(R"((\d+(?:\.\d+)+))");
  std::string version;
  if (RE2::PartialMatch(ran.Output, kVersion, &version)) out.Version = version;
  // With no minimum, a program that ran is ready even if no version could be read. With one, an
  // unread version is empty and AtLeast refuses it.
  if (!req.Minimum.empty() && !AtLeast(out.Version, req.Minimum)) {
    out.Reason = fmt::format("{} {} is installed, and this needs {} or newer.", req.Name, out.Version, req.Minimum);
    return out;
  }
  out.Ready = true;
  return out;
}

std::vector<ToolCheck> Toolchain::CheckAll(const base::Context& ctx, const std::vector<Requirement>& reqs) const {
  Load();
  // Sized before the threads start, so each writes its own slot without a lock and no reallocation
  // moves the slots.
  std::vector<ToolCheck> out(reqs.size());
  {
    // The inner block matters: the jthreads join when this vector is destroyed, so the results are
    // complete before the return.
    std::vector<std::jthread> tasks;
    for (size_t i = 0; i < reqs.size(); i++) {
      tasks.emplace_back([&, i] { out[i] = Check(ctx, reqs[i]); });
    }
  }
  return out;
}

const std::set<std::string>& Toolchain::StdPackages() const {
  // This flag is separate from once_ because Find and Path call Load inside the callback. A
  // missing go or a failed listing leaves the set empty, and it is not tried again for this
  // object.
  std::call_once(std_once_, [this] {
    auto go = Find("go");
    if (!go) return;
    supervise::Command cmd;
    cmd.Path = *go;
    cmd.Args = {"list", "std"};
    cmd.Env = CleanEnv();
    cmd.Env.push_back("PATH=" + Path());
    for (const std::string& line : base::Split(OutputWithin(cmd, 60s), "\n")) {
      const std::string_view p = base::TrimSpace(line);
      if (!p.empty()) std_.emplace(p);
    }
  });
  return std_;
}

GoView Toolchain::Go() const {
  GoView view;
  auto gofmt = Find("gofmt");
  if (gofmt) {
    std::vector<std::string> env = CleanEnv();
    env.push_back("PATH=" + Path());
    // Path and environment are captured by value, fixed when Go is called. If gofmt was not found,
    // Parses keeps its default.
    view.Parses = [path = *gofmt, env](std::string_view src) {
      supervise::Command cmd;
      cmd.Path = path;
      cmd.Args = {"-e"};
      cmd.Env = env;
      cmd.SignalGroup = true;
      auto [limited, cancel] = base::WithTimeout(base::Context::Background(), 15s);
      const supervise::Outcome ran = supervise::RunCollecting(limited, cmd, src);
      cancel();
      // A refusal says where the source breaks; a gofmt that could not run
      // says nothing, and then the rules still hold.
      return !ran.Err.has_value() || base::TrimSpace(ran.Output).empty();
    };
  }
  // The standard library of the Go found here; without one every package
  // an app may use is taken as there.
  view.HasPackage = [this](std::string_view pkg) {
    // The go command runs when a package is first asked about, not when the view is made, so that
    // call can take up to a minute.
    const std::set<std::string>& std_packages = StdPackages();
    return std_packages.empty() || std_packages.contains(std::string(pkg));
  };
  return view;
}

}  // namespace kuv::workshop
