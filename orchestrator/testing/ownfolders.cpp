// Every test program runs with a home, configuration, data and cache folder
// of its own, made when its tests start and removed with everything in it
// when they end: a test, or a program it starts, that reaches for the home
// folder (Go's build cache, a browser's profile, a settings file) finds the
// program's own and never the person's.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "testing/tempdir.h"

namespace kuv::testing {
namespace {

class OwnFolders final : public ::testing::Environment {
 public:
  void SetUp() override {
    root_ = MakeTempDir("kuv-home-");
    for (const auto& [name, sub] : {std::pair{"HOME", "home"},
                                    {"XDG_CONFIG_HOME", "home/.config"},
                                    {"XDG_DATA_HOME", "home/.local/share"},
                                    {"XDG_CACHE_HOME", "home/.cache"}}) {
      const std::string path = root_ + "/" + sub;
      std::filesystem::create_directories(path);
      ::setenv(name, path.c_str(), 1);
    }
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

 private:
  std::string root_;
};

[[maybe_unused]] const ::testing::Environment* const kOwnFolders = ::testing::AddGlobalTestEnvironment(new OwnFolders);

}  // namespace
}  // namespace kuv::testing
