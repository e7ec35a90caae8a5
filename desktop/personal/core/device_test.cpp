// The device profile and the update feed the pages read.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <regex>

#include <fmt/format.h>

#include "personal/core/device.h"
#include "personal/core/places.h"
#include "personal/core/update.h"
#include "testing/tempdir.h"

namespace kuv::personal {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

bool IsNewId(const std::string& id) { return std::regex_match(id, std::regex("[0-9a-f]{32}")); }

// Sets an environment variable for one scope (unset when `value` is none).
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(DeviceIdTest, KeepsAUsableIdAndReplacesAnythingElse) {
  struct Case {
    const char* content;  // nullptr: no file
    const char* kept;     // nullptr: a new id replaces the file
  };
  const Case cases[] = {
      {"{\"device_id\":\"  0123456789abcdef0123456789abcdef \"}", "0123456789abcdef0123456789abcdef"},
      {"{\"device_id\":\"not-hex-but-kept\",\"other\":1}", "not-hex-but-kept"},
      {nullptr, nullptr},
      {"{\"device_id\":\"   \"}", nullptr},
      {"{\"device_id\":12}", nullptr},
      {"[\"device_id\"]", nullptr},
      {"not json", nullptr},
      {"{\"device_id\":\"\",\"other\":\"lost\"}", nullptr},
  };
  for (const auto& c : cases) {
    TempDir dir;
    fs::path file = dir / "device.json";
    if (c.content != nullptr) std::ofstream(file) << c.content;
    std::string id = LoadDeviceId(dir.Path());
    if (c.kept != nullptr) {
      EXPECT_EQ(id, c.kept) << c.content;
      EXPECT_EQ(*ReadText(file), c.content) << "a usable file is not rewritten";
      continue;
    }
    EXPECT_TRUE(IsNewId(id)) << id;
    EXPECT_EQ(*ReadText(file), "{\"device_id\":\"" + id + "\"}") << (c.content ? c.content : "no file");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(LoadDeviceId(dir.Path()), id) << "the id stays once written";
  }
}

TEST(DeviceIdTest, WithoutAStateFolderEachCallMakesAnotherAndAMissingFolderIsMade) {
  std::string a = LoadDeviceId(std::nullopt);
  std::string b = LoadDeviceId(std::nullopt);
  EXPECT_TRUE(IsNewId(a) && IsNewId(b));
  EXPECT_NE(a, b);
  TempDir dir;
  std::string id = LoadDeviceId(fs::path(dir.Path()) / "not" / "yet");
  EXPECT_EQ(LoadDeviceId(fs::path(dir.Path()) / "not" / "yet"), id);
}

TEST(MachineEnvTest, ToolsAreRegularFilesFoundAlongTheFolders) {
  TempDir tmp;
  fs::path dir = tmp.Path();
  fs::create_directories(dir / "a");
  fs::create_directories(dir / "b");
  std::ofstream(dir / "a" / "git") << "";      // no execute permission: still present
  fs::create_directories(dir / "a" / "make");  // a directory does not count
  std::ofstream(dir / "b" / "real-jq") << "";
  fs::create_symlink(dir / "b" / "real-jq", dir / "b" / "jq");
  fs::create_symlink(dir / "b" / "nothing", dir / "b" / "curl");  // broken link
  std::ofstream(dir / "b" / "make") << "";                        // found in a later folder
  std::vector<fs::path> folders = {(dir / "a").string() + "/", dir / "b"};
  EXPECT_EQ(ToolsOnPath(folders, true), (std::vector<std::string>{"git", "make", "jq"}));
  auto missing = ToolsOnPath(folders, false);
  EXPECT_EQ(missing.size(), ProfileTools().size() - 3);
  EXPECT_NE(std::find(missing.begin(), missing.end(), "curl"), missing.end());
  EXPECT_EQ(ProfileTools().size(), 35u);
  EXPECT_EQ(ProfileTools().front(), "bash");
  EXPECT_EQ(ProfileTools().back(), "ssh");
}

TEST(MachineEnvTest, ShellAndHomeFromTheEnvironmentInTheProfilesOrder) {
  struct Case {
    const char* shell;
    const char* home;
    const char* userprofile;
    std::string want_shell;
    std::string want_home;
  };
  const Case cases[] = {
      {nullptr, "/home/p", nullptr, "/bin/sh", "/home/p"},
      {"", "", "/users/p", "", "/users/p"},
      {"/bin/zsh", nullptr, "", "/bin/zsh", ""},
      {"/bin/\xff", "/home/\xff", nullptr, "/bin/sh", "/home/\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    ScopedEnv shell("SHELL", c.shell);
    ScopedEnv home("HOME", c.home);
    ScopedEnv profile("USERPROFILE", c.userprofile);
    MachineEnv env = CollectMachineEnv({});
    EXPECT_EQ(env.shell, c.want_shell);
    EXPECT_EQ(env.home, c.want_home);
    EXPECT_EQ(env.os, "linux");
    EXPECT_EQ(env.has.size() + env.missing.size(), 35u);
  }
  std::vector<std::string> keys;
  auto profile = MachineEnvJson(CollectMachineEnv({}));
  for (auto& [key, value] : profile.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"os", "arch", "name", "shell", "path_separator", "case_sensitive_paths",
                                            "line_ending", "home", "has", "missing"}));
}

TEST(MachineEnvTest, TimeZoneFromTzThenTheLocaltimeLinkThenTheTimezoneFile) {
  TempDir tmp;
  fs::path root = tmp.Path();
  fs::create_directories(root / "etc");
  {
    ScopedEnv tz("TZ", ":Europe/Oslo");
    EXPECT_EQ(SystemTimeZone(root), "Europe/Oslo");
  }
  ScopedEnv tz("TZ", nullptr);
  EXPECT_EQ(SystemTimeZone(root), std::nullopt);
  std::ofstream(root / "etc" / "timezone") << "America/Lima\n";
  EXPECT_EQ(SystemTimeZone(root), "America/Lima");
  fs::create_symlink("../usr/share/zoneinfo/Asia/Tokyo", root / "etc" / "localtime");
  EXPECT_EQ(SystemTimeZone(root), "Asia/Tokyo");
}

TEST(MachineEnvTest, DescribeComputerLeavesOutWhatItCannotTell) {
  TempDir dir;
  MachineEnv env = CollectMachineEnv({});
  auto keys = [](const nlohmann::json& j) {
    std::vector<std::string> out;
    for (auto& [k, v] : j.items()) out.push_back(k);
    return out;
  };
  EXPECT_EQ(keys(DescribeComputer("d", std::nullopt, std::nullopt, env)),
            (std::vector<std::string>{"device_id", "machine"}));
  EXPECT_EQ(keys(DescribeComputer("d", dir / "gone", "UTC", env)),
            (std::vector<std::string>{"device_id", "machine", "timezone"}));
  auto full = DescribeComputer("d", dir.Path(), "UTC", env);
  EXPECT_EQ(keys(full), (std::vector<std::string>{"device_id", "machine", "timezone", "working_folder"}));
  EXPECT_EQ(full["machine"].size(), 10u);
}

TEST(UpdateFeedTest, OnlyAnHttpsUpdateHostMakesAFeedAddress) {
  const std::pair<const char*, std::expected<std::string, std::string>> cases[] = {
      {"", std::unexpected("this build names no update host")},
      {"http://updates.example", std::unexpected("the update host http://updates.example is not an HTTPS address")},
      {"https://updates.example/", fmt::format("https://updates.example/updates/personal/linux/{}/1.2.3", BuildArch())},
  };
  for (const auto& [host, want] : cases) EXPECT_EQ(FeedAddress({host, "key"}, "1.2.3"), want) << host;
}

}  // namespace
}  // namespace kuv::personal
