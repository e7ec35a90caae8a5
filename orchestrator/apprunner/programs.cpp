#include "apprunner/programs.h"

#include <string_view>

#include "privatefile/privatefile.h"

namespace kuv::apprunner {

using base::Fail;
using base::Result;

namespace {

std::string ProgramFolder(const std::string& build_folder, const workshop::Platform& platform) {
  return fmt::format("{}/programs/{}", build_folder, workshop::PlatformName(platform));
}

}  // namespace

std::string ProgramOf(const std::string& build_folder, const workshop::Platform& platform) {
  const bool windows = std::string_view(platform.OS) == "windows";
  return fmt::format("{}/{}", ProgramFolder(build_folder, platform), windows ? "server.exe" : "server");
}

Result<> Programs(const workshop::Builder& builder, const base::Context& ctx, const std::string& build_folder,
                  const workshop::Target& target) {
  if (auto made = privatefile::MakePrivateFolder(target.Root + "/.kuv"); !made) return made;
  workshop::BuildLog log(target.Root + "/.kuv/build.log", workshop::BuildLog::Mode::kAppend);
  if (auto opened = log.Open(); !opened) return opened;
  const std::string here = workshop::ThisPlatform();
  for (const auto& platform : workshop::BuildPlatforms()) {
    const std::string dir = ProgramFolder(build_folder, platform);
    if (auto made = privatefile::MakePrivateFolder(dir); !made) return made;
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
  }
  return {};
}

}  // namespace kuv::apprunner
