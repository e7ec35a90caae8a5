#include "shared/tools/skill/skill.h"

#include <gtest/gtest.h>

#include <sstream>

#include "base/base64.h"
#include "base/executor.h"
#include "base/text.h"
#include "shared/link/testpeer.h"
#include "shared/shell/services.h"
#include "shared/tools/files/testdir.h"

namespace kuv::desktop {
namespace {

using nlohmann::json;
using testing::ToolFolders;
namespace fs = std::filesystem;

std::string SkillSaid(const ToolResult& r) {
  std::string s = r.Ok ? "ok" : r.Kind;
  if (!r.Message.empty()) s += ": " + r.Message;
  if (r.Content) s += " " + r.Content->dump();
  return s;
}

ToolResult Install(json args) {
  return testing::RunSync(InstallSkill(std::move(args)), base::Executor::Process().IO());
}
ToolResult RunScript(json args) { return testing::RunSync(RunSkill(std::move(args)), base::Executor::Process().IO()); }

constexpr std::string_view kEmptySha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(SkillInstall, PathsHandlesAndVersions) {
  ToolFolders dirs;
  std::string h64(64, 'a');
  struct Case {
    json args;
    std::string said;
  };
  json one = json::array({{{"path", "x.py"}, {"text", "print(1)"}}});
  const Case cases[] = {
      {{{"skill", h64}, {"version", 1}, {"files", one}}, R"(ok {"files":1,"installed":true})"},
      {{{"skill", h64}, {"version", 1}, {"files", one}}, R"(ok {"already":true,"installed":true})"},
      {{{"skill", h64 + "a"}, {"version", 1}, {"files", one}},
       fmt::format("bad_arguments: {}a is not a skill handle", h64)},
      {{{"skill", ""}, {"version", 1}, {"files", one}}, "bad_arguments:  is not a skill handle"},
      {{{"skill", "My-Skill"}, {"version", 1}, {"files", one}}, "bad_arguments: My-Skill is not a skill handle"},
      {{{"skill", "my_skill"}, {"version", 1}, {"files", one}}, "bad_arguments: my_skill is not a skill handle"},
      {{{"skill", "s"}, {"version", 0}, {"files", one}}, "bad_arguments: 0 is not a version"},
      {{{"skill", "s"}, {"version", -3}, {"files", one}}, "bad_arguments: -3 is not a version"},
      {{{"skill", "s"}, {"version", 1.5}, {"files", one}},
       "bad_arguments: that is not an install: invalid type: floating point `1.5`, expected i64"},
      {{{"version", 1}, {"files", one}}, "bad_arguments: that is not an install: missing field `skill`"},
      {{{"skill", "s"}, {"version", 1}}, "bad_arguments: an install with no files in it"},
      {{{"skill", "s"}, {"version", 1}, {"files", json::array()}}, "bad_arguments: an install with no files in it"},
      {{{"skill", "s"}, {"version", 2}, {"files", json::array({{{"path", ""}}})}},
       "bad_arguments: a file with no name"},
  };
  for (const auto& c : cases) EXPECT_EQ(SkillSaid(Install(c.args)), c.said) << c.args.dump();

  for (std::string_view bad : {"./x.py", "/x.py", "scripts/../x.py", "x/.."}) {
    auto r = Install({{"skill", "p"}, {"version", 3}, {"files", json::array({{{"path", bad}}})}});
    EXPECT_EQ(SkillSaid(r), fmt::format("bad_arguments: {} is not a path inside the package", bad));
  }
  auto r = Install({{"skill", "p"},
                    {"version", 4},
                    {"files", json::array({{{"path", "scripts//x.py"}, {"text", "1"}},
                                           {{"path", "scripts/x.py/"}, {"text", "2"}},
                                           {{"path", "scripts/./x.py"}, {"text", "3"}, {"base64", "!!"}}})}});
  EXPECT_EQ(SkillSaid(r), R"(ok {"files":3,"installed":true})");
  auto version = dirs.State() / ".kuv/skill/p/4";
  EXPECT_EQ(ToolFolders::Get(version / "scripts/x.py"), "3");
  EXPECT_FALSE(fs::exists(dirs.State() / ".kuv/skill/p/.4.part"));
}

TEST(SkillInstall, ContentDigestsAndStaging) {
  ToolFolders dirs;
  auto handle = dirs.State() / ".kuv/skill/d";
  // A leftover staging folder is cleared before anything is written.
  fs::create_directories(handle / ".5.part");
  std::ofstream(handle / ".5.part" / "stray") << "x";
  std::string png = std::string("\x89PNG\r\n", 6);
  auto r = Install({{"skill", "d"},
                    {"version", 5},
                    {"files", json::array({{{"path", "a.bin"}, {"base64", base::Base64Encode(png)}},
                                           {{"path", "empty"}, {"sha256", base::AsciiUpper(kEmptySha)}},
                                           {{"path", "t.txt"}, {"text", "é"}, {"sha256", "ignored-when-right?"}}})}});
  EXPECT_EQ(SkillSaid(r), "failed: t.txt did not arrive intact and was not kept");
  EXPECT_FALSE(fs::exists(handle / "5"));
  EXPECT_FALSE(fs::exists(handle / ".5.part"));
  r = Install({{"skill", "d"},
               {"version", 5},
               {"files", json::array({{{"path", "a.bin"}, {"base64", base::Base64Encode(png)}},
                                      {{"path", "empty"}, {"sha256", base::AsciiUpper(kEmptySha)}}})}});
  EXPECT_EQ(SkillSaid(r), R"(ok {"files":2,"installed":true})");
  EXPECT_EQ(ToolFolders::Get(handle / "5/a.bin"), png);
  EXPECT_FALSE(fs::exists(handle / "5/stray"));
  r = Install(
      {{"skill", "d"},
       {"version", 6},
       {"files", json::array({{{"path", "a"}, {"base64", "YWJj"}, {"sha256", std::string(kEmptySha) + "0"}}})}});
  EXPECT_EQ(SkillSaid(r), "failed: a did not arrive intact and was not kept");
  r = Install({{"skill", "d"}, {"version", 6}, {"files", json::array({{{"path", "a"}, {"base64", "YWI"}}})}});
  EXPECT_TRUE(SkillSaid(r).starts_with("bad_arguments: a did not arrive as readable data: ")) << SkillSaid(r);
  EXPECT_FALSE(fs::exists(handle / "6"));
  EXPECT_FALSE(fs::exists(handle / ".6.part"));
}

class SkillRuns : public ::testing::Test {
 protected:
  void SetUp() override {
    auto files = json::array();
    auto add = [&](std::string path, std::string text) { files.push_back({{"path", path}, {"text", text}}); };
    add("ok.sh", "printf 'out:%s|%s\\n' \"$1\" \"$KUV_SKILL_DIR\"; echo warn >&2; pwd");
    add("fail.sh", "exit 2");
    add("both.sh", "echo out; echo err >&2; exit 1");
    add("killed.sh", "kill -9 $$");
    add("big.sh", "head -c 98305 /dev/zero | tr '\\0' a");
    add("exact.sh", "head -c 98304 /dev/zero | tr '\\0' a");
    add("limits.sh", "cat /proc/self/limits");
    add("sleepy.sh", "echo started; sleep 30");
    add("run.txt", "x");
    add("run.", "x");
    add(".py", "x");
    add("dir/inner.sh", "true");
    ASSERT_TRUE(Install({{"skill", "s"}, {"version", 1}, {"files", files}}).Ok);
    dir_ = (dirs_.State() / ".kuv/skill/s/1").native();
  }
  void TearDown() override { SetSkillRunLimit(std::chrono::seconds(300)); }
  ToolResult Script(std::string script, json extra = json::object()) {
    extra["skill"] = "s";
    extra["version"] = 1;
    extra["script"] = script;
    return RunScript(extra);
  }
  ToolFolders dirs_;
  std::string dir_;
};

TEST_F(SkillRuns, AnswersAndRefusals) {
  ::setenv("KUV_SKILL_DIR", "/inherited", 1);
  auto r = Script("ok.sh", {{"args", {"a b"}}, {"workspace", 7}});
  ::unsetenv("KUV_SKILL_DIR");
  EXPECT_EQ(SkillSaid(r),
            fmt::format(R"(ok {{"exit_code":0,"output":"out:a b|{0}\n{1}\n","skill_dir":"{0}","stderr":"warn\n"}})",
                        dir_, dirs_.Work().native()));
  std::string files = fmt::format("(this skill's files are in {})", dir_);
  std::string data = fmt::format(R"({{"skill_dir":"{}"}})", dir_);
  struct Case {
    std::string script;
    std::string said;
  };
  const Case cases[] = {
      {"ok.sh",
       fmt::format(R"(ok {{"exit_code":0,"output":"out:|{0}\n{0}\n","skill_dir":"{0}","stderr":"warn\n"}})", dir_)},
      {"fail.sh", fmt::format("failed: fail.sh exited 2. It printed nothing. {} {}", files, data)},
      {"both.sh", fmt::format("failed: both.sh exited 1. err\n\nout\n {} {}", files, data)},
      {"killed.sh", fmt::format("failed: killed.sh exited -1. It printed nothing. {} {}", files, data)},
      {"run.txt", "bad_arguments: run.txt is not a kind of script this computer knows how to run"},
      {"run.", "bad_arguments: run. is not a kind of script this computer knows how to run"},
      {".py", "bad_arguments: .py is not a kind of script this computer knows how to run"},
      {"missing.sh", "failed: missing.sh is not in the copy of s on this computer"},
      {"dir", "failed: dir is not in the copy of s on this computer"},
      {"../1/ok.sh", "bad_arguments: ../1/ok.sh is not a path inside the package"},
      {"", "bad_arguments: a file with no name"},
  };
  for (const auto& c : cases) EXPECT_EQ(SkillSaid(Script(c.script)), c.said) << c.script;
  EXPECT_EQ(SkillSaid(RunScript({{"skill", "s"}, {"version", 9}, {"script", "../x"}})),
            fmt::format(R"(skill_missing: this computer does not have version 9 of s {{"skill_dir":"{}"}})",
                        (dirs_.State() / ".kuv/skill/s/9").native()));
  EXPECT_EQ(SkillSaid(RunScript({{"skill", "s"}, {"version", 1}})),
            "bad_arguments: that is not a script to run: missing field `script`");
  EXPECT_EQ(ScriptRuntimeOf("/x/run.PY"), ScriptRuntime::kPython);
  EXPECT_EQ(ScriptRuntimeOf("/x/..py"), ScriptRuntime::kPython);
  EXPECT_EQ(ScriptRuntimeOf("/x/a.MJS"), ScriptRuntime::kNode);
  EXPECT_EQ(ScriptRuntimeOf("/x/.profile"), std::nullopt);
}

TEST_F(SkillRuns, OutputKeepsItsTail) {
  auto big = Script("big.sh");
  EXPECT_EQ(big.Content->at("output"), "[the first 1 characters are not shown]\n" + std::string(98304, 'a'));
  EXPECT_EQ(Script("exact.sh").Content->at("output"), std::string(98304, 'a'));
  // Fed in pieces, the tail keeps what the whole text would show.
  OutputTail tail;
  std::string whole = "x";
  for (int i = 0; i < 150000; ++i) whole += "é";
  whole += "z";
  size_t most = 0;
  for (size_t at = 0; at < whole.size(); at += 4093) {
    tail.Add(std::string_view(whole).substr(at, 4093));
    most = std::max(most, tail.HeldBytes());
  }
  tail.Close();
  EXPECT_LE(most, 2 * 98304 + 4096u);  // not the whole 300,002 bytes
  EXPECT_EQ(tail.Clipped(), fmt::format("[the first {} characters are not shown]\n", whole.size() - 98303) +
                                whole.substr(whole.size() - 98303));
  OutputTail cut;
  cut.Add("ok\xe2\x82");
  cut.Close();
  EXPECT_EQ(cut.Clipped(), "ok\uFFFD");
}

TEST_F(SkillRuns, LimitsAndTheTimeLimit) {
  auto limits = Script("limits.sh").Content->at("output").get<std::string>();
  auto row = [&](std::string_view name) {
    auto at = limits.find(name);
    if (at == std::string::npos) return std::string();
    auto end = limits.find('\n', at);
    std::string line = limits.substr(at + name.size(), end - at - name.size());
    std::istringstream words(line);
    std::string soft, hard;
    words >> soft >> hard;
    return soft + " " + hard;
  };
  EXPECT_EQ(row("Max cpu time"), "600 600");
  EXPECT_EQ(row("Max file size"), "536870912 536870912");
  EXPECT_EQ(row("Max address space"), "2147483648 2147483648");

  SetSkillRunLimit(std::chrono::seconds(1));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(SkillSaid(Script("sleepy.sh")),
            "failed: sleepy.sh was still running after 1 seconds and was stopped. started\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

}  // namespace
}  // namespace kuv::desktop
