#include "shared/tools/info/info.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

namespace kuv::desktop {
namespace {

namespace fs = std::filesystem;

// A PATH of one folder holding the given scripts, for the test's life.
class FakePrograms {
 public:
  FakePrograms() : dir_(fs::temp_directory_path() / fmt::format("kuvlink-info-{}-{}", ::getpid(), counter_++)) {
    fs::create_directories(dir_);
    if (const char* p = std::getenv("PATH")) old_ = p;
    ::setenv("PATH", dir_.c_str(), 1);
  }
  ~FakePrograms() {
    ::setenv("PATH", old_.c_str(), 1);
    fs::remove_all(dir_);
  }
  void Add(const std::string& name, const std::string& body) {
    auto file = dir_ / name;
    std::ofstream(file) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(file, fs::perms::owner_all);
  }

 private:
  static inline int counter_ = 0;
  fs::path dir_;
  std::string old_;
};

TEST(ProgramProbes, CandidatesAndVersionLines) {
  FakePrograms path;
  path.Add("python", R"(printf 'Python 3.11.2\r\nmore\n' >&2)");
  path.Add("node", R"(echo v20.1.0; exit 1)");
  path.Add("bash", R"(printf '\n')");
  path.Add("pwsh", R"(exit 0)");
  EXPECT_EQ(FindRuntimeProgram(ScriptRuntime::kPython), "python");
  EXPECT_EQ(RuntimeVersion("python"), "Python 3.11.2");               // standard error when standard output is empty
  EXPECT_EQ(FindRuntimeProgram(ScriptRuntime::kNode), std::nullopt);  // status 1 is passed over
  EXPECT_EQ(RuntimeVersion("bash"), "");                              // a line feed alone
  EXPECT_EQ(RuntimeVersion("pwsh"), std::nullopt);                    // nothing at all
}

TEST(ProgramProbes, AProgramPastTheLimitIsNotInstalled) {
  FakePrograms path;
  path.Add("python3", "exec /bin/sleep 5");
  path.Add("python", "exec /bin/sleep 5");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(FindRuntimeProgram(ScriptRuntime::kPython, std::chrono::milliseconds(200)), std::nullopt);
  EXPECT_EQ(RuntimeVersion("python", std::chrono::milliseconds(200)), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
}

TEST(ProgramProbes, SearchPathLeavesOutAFolderListWithAColon) {
  const char* old = std::getenv("PATH");
  std::string saved = old != nullptr ? old : "";
  ::setenv("PATH", "/a:/b:/a::/c", 1);
  EXPECT_EQ(ToolSearchPath(), "/a:/b:/c");
  ::setenv("PATH", "", 1);
  EXPECT_EQ(ToolSearchPath(), std::nullopt);
  ::setenv("PATH", saved.c_str(), 1);
}

}  // namespace
}  // namespace kuv::desktop
