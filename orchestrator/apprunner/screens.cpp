// The screens' development server of an app, beside its server program.
#include <filesystem>

#include "apprunner/runner.h"
#include "apprunner/running.h"
#include "privatefile/privatefile.h"
#include "supervise/supervisor.h"
#include "workshop/cage.h"

namespace kuv::apprunner {

using base::Context;
using base::Fail;
using base::Result;
using namespace std::chrono_literals;

namespace {

// The stop grace handed to CagedChild for the screens' process.
constexpr auto kScreensGrace = 5s;

// The system's program folders: the development server starts its helpers
// (esbuild) and the shells of its packages' scripts.
const std::vector<std::string>& SystemExecDirs() {
  static const std::vector<std::string> kDirs = {"/bin", "/usr/bin", "/usr/sbin", "/sbin", "/usr/libexec"};
  return kDirs;
}

}  // namespace

// True means the screens are supervised with exactly this launch. A missing supervision or a
// missing launch gives false, and Take clears both for the screens, so a taken entry no longer
// matches.
bool Runner::ScreensRunAt(const std::shared_ptr<RunningApp>& entry, const ScreensLaunch& at) const {
  std::lock_guard lock(mu_);
  return entry->screens && entry->screens_at && *entry->screens_at == at;
}

// Needs launch.Screens and the target's Screens to be set and Develop to hold at least one word,
// since all three are read straight away.
Result<> Runner::StartScreens(const Context& ctx, const std::shared_ptr<RunningApp>& entry, const Launch& launch) {
  const workshop::Target& target = launch.Target;
  const ScreensLaunch& at = *launch.Screens;
  const std::string root = target.Root;
  const std::string web = root + "/web";
  const std::string log_path = root + "/.kuv/screens.log";
  // Comes before the child is started, because the child's output is appended to this same file.
  KeepLogSmall(log_path);
  auto program = builder_.Program(web, target.Screens->Develop.front());
  if (!program) return Fail(program.error());
  const std::string home = root + "/.kuv/screens-tmp";
  // These folders are made first and then given to the cage as its writable ones. Home is among
  // them because HOME and TMPDIR both point there.
  const std::vector<std::string> writes = {web + "/node_modules/.vite", web + "/node_modules/.vite-temp", home};
  for (const auto& dir : writes) {
    if (auto made = privatefile::MakePrivateFolder(dir); !made) return made;
  }

  std::vector<std::string> env = workshop::CleanEnv();
  env.push_back("PATH=" + toolchain_->Path());
  env.push_back("HOME=" + home);
  env.push_back("TMPDIR=" + home);
  env.push_back("APP_SCREENS_BASE=" + at.Base);
  env.push_back(fmt::format("APP_SCREENS_PORT={}", at.Port));
  env.push_back(fmt::format("APP_SCREENS_SOCKET_PORT={}", at.SocketPort));

  const std::vector<std::string> installs = builder_.InstallDirs(target.Screens->Requires);
  workshop::Cage cage;
  cage.Read = {web};
  cage.Read.insert(cage.Read.end(), installs.begin(), installs.end());
  cage.Write = writes;
  cage.Exec = {web};
  // The system folders go into Exec but not into Read, while the web folder and the installs go
  // into both.
  cage.Exec.insert(cage.Exec.end(), SystemExecDirs().begin(), SystemExecDirs().end());
  cage.Exec.insert(cage.Exec.end(), installs.begin(), installs.end());
  cage.Listen = at.Port;
  cage.Memory = workshop::kAppMemory;
  cage.Tasks = workshop::kAppTasks;

  // The last folder of the root names the child: "/apps/notes" gives "app screens notes". The
  // whole Develop list is passed, as its first word is skipped in favour of the program found
  // above.
  supervise::Child child =
      CagedChild({"app screens " + std::filesystem::path(root).lexically_normal().filename().string(), kScreensGrace,
                  *program, target.Screens->Develop, std::move(env), web, std::move(cage), log_path},
                 launcher_);
  auto sup = Supervise(ctx, std::move(child), at.Port, launch.ScreensPortHeld, at.Base, log_path);
  if (!sup) return Fail(sup.error());
  // Reached after Supervise has succeeded, so a failed start records nothing on the entry.
  Keep(launch.App, entry, Part::kScreens, *sup, at);
  return {};
}

}  // namespace kuv::apprunner
