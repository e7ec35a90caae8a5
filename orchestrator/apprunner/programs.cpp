/*
 * Builds an app's server program for each platform and places it below a build folder. For each
 * one, Programs makes a scratch folder, runs the Go build into it, and has TakeProgram copy the
 * one expected file out through confined roots. The scratch folder goes when its round of the loop
 * ends. The first failure stops the loop, and programs placed before it stay where they are.
 */
#include "apprunner/programs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <utility>

#include "base/syserror.h"
#include "privatefile/privatefile.h"
#include "workshop/confined.h"

namespace kuv::apprunner {

using base::Fail;
using base::Result;

namespace {

// Used both where a program is written and where ProgramOf looks it up, so the two paths cannot
// drift apart.
std::string ProgramFolder(const workshop::Platform& platform) {
  return fmt::format("programs/{}", workshop::PlatformName(platform));
}

std::string ProgramName(const workshop::Platform& platform) {
  return std::string_view(platform.OS) == "windows" ? "server.exe" : "server";
}

// A folder of the step's own to build into, beside the steps' own folders
// in the shared cache, removed when it goes.
class Scratch {
 public:
  static Result<Scratch> Make(const workshop::Target& target) {
    const std::string steps = (target.Cache.empty() ? workshop::CacheDir(target.Root) : target.Cache) + "/steps";
    std::error_code ec;
    // The error code is not looked at: without the steps folder mkdtemp fails too, and that error
    // is the one reported.
    std::filesystem::create_directories(steps, ec);
    // mkdtemp overwrites the six X's in place, so the string holds the real folder name
    // afterwards.
    std::string path = steps + "/out-XXXXXX";
    if (::mkdtemp(path.data()) == nullptr) {
      return Fail(base::Errorf("make a folder for the build's program: {}", base::ErrnoText(errno)));
    }
    return Scratch(std::move(path));
  }
  // The source is left with an empty path, which its destructor takes as nothing to remove;
  // otherwise moving a Scratch out of Make could delete the folder still in use.
  Scratch(Scratch&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  Scratch& operator=(Scratch&&) = delete;
  ~Scratch() {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& Path() const { return path_; }

 private:
  explicit Scratch(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

}  // namespace

base::Result<> TakeProgram(const std::string& made_in, std::string_view name, const std::string& build_folder,
                           std::string_view rel) {
  auto from = workshop::ConfinedRoot::Open(made_in);
  if (!from) return Fail(from.error());
  auto st = from->Stat(name);
  if (!st) {
    if (workshop::IsNotExist(st.error())) return Fail(base::Errorf("the build made no {}", name));
    return Fail(st.error());
  }
  // A link under the program's name is refused here too, as Stat reports the link itself and not
  // what it leads to.
  if (!S_ISREG(st->st_mode)) return Fail(base::Errorf("the build's {} is not a plain file", name));
  auto content = from->ReadFile(name);
  if (!content) return Fail(content.error());
  auto to = workshop::ConfinedRoot::Open(build_folder);
  if (!to) return Fail(to.error());
  // For "programs/linux-amd64/server" this makes "programs/linux-amd64"; a name without a slash
  // needs no folder.
  if (const auto slash = rel.rfind('/'); slash != std::string_view::npos) {
    if (auto made = to->MakeFolders(rel.substr(0, slash), 0700); !made) return made;
  }
  // The mode is set here and not copied, so no permission bit the step gave its file carries over.
  return to->WriteFile(rel, *content, 0750, true);
}

std::string ProgramOf(const std::string& build_folder, const workshop::Platform& platform) {
  return fmt::format("{}/{}/{}", build_folder, ProgramFolder(platform), ProgramName(platform));
}

Result<> Programs(const workshop::Builder& builder, const base::Context& ctx, const std::string& build_folder,
                  const workshop::Target& target) {
  // The build log lies in this folder, so it has to exist before the log is opened.
  if (auto made = privatefile::MakePrivateFolder(target.Root + "/.kuv"); !made) return made;
  workshop::BuildLog log(target.Root + "/.kuv/build.log", workshop::BuildLog::Mode::kAppend);
  if (auto opened = log.Open(); !opened) return opened;
  const std::string here = workshop::ThisPlatform();
  for (const auto& platform : workshop::BuildPlatforms()) {
    // The step writes only a folder of its own; the server takes the one
    // program from there into the build folder, which no step reaches.
    auto scratch = Scratch::Make(target);
    if (!scratch) return Fail(scratch.error());
    const std::string dir = scratch->Path();
    workshop::Step step;
    step.Label = fmt::format("Building the app for {}", platform.Label);
    // The engine's tag picks the one database driver the app uses, as its
    // own build does.
    step.Run = {"go", "build", "-tags", "{database}", "-o", dir + "/", "./cmd/server"};
    step.Env = {fmt::format("GOOS={}", platform.OS), fmt::format("GOARCH={}", platform.Arch)};
    // The SQLite driver of the apps needs cgo, which builds only for the
    // computer's own platform.
    if (workshop::PlatformName(platform) == here) step.Env.push_back("CGO_ENABLED=1");
    if (auto built = builder.Run(ctx, target.Root + "/server", log, target, step, {dir}); !built) return built;
    const std::string rel = fmt::format("{}/{}", ProgramFolder(platform), ProgramName(platform));
    if (auto taken = TakeProgram(dir, ProgramName(platform), build_folder, rel); !taken) {
      // Reported in the shape of a build failure: the step's label in the message, and the label
      // with the details in the payload.
      std::string said = taken.error().Message();
      return Fail(base::Error::WithPayload(step.Label + " did not work", workshop::BuildError{step.Label, said}));
    }
  }
  return {};
}

}  // namespace kuv::apprunner
