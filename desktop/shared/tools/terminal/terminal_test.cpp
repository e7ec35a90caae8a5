#include "shared/tools/terminal/terminal.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/executor.h"
#include "shared/link/testpeer.h"
#include "shared/tools/files/testdir.h"

namespace kuv::desktop {
namespace {

using nlohmann::json;
using testing::ToolFolders;

// Each test talks to terminals of its own conversation.
int64_t NewConversation() {
  static std::atomic<int64_t> next{9000};
  return next++;
}

class Terminal {
 public:
  explicit Terminal(int64_t workspace = 7) : conversation_(NewConversation()), workspace_(workspace) {}
  ToolResult Call(json args) const {
    args["conversation"] = conversation_;
    args["workspace"] = args.value("workspace", json(workspace_));
    return testing::RunSync(RunTerminalTool(std::move(args)), base::Executor::Process().IO());
  }
  json Ok(json args) const {
    auto r = Call(args);
    EXPECT_TRUE(r.Ok) << args.dump() << ": " << r.Kind << " " << r.Message;
    return r.Content.value_or(json());
  }

 private:
  int64_t conversation_;
  int64_t workspace_;
};

TEST(TerminalTool, FolderAndExportsCarryOverAndExitsAreTold) {
  ToolFolders dirs;
  std::filesystem::create_directories(dirs.Work() / "sub");
  Terminal t;
  auto r = t.Ok({{"command", "cd sub && export KEPT=yes && LOST=no"}, {"session", " build "}});
  EXPECT_EQ(r["exit_code"], 0);
  EXPECT_EQ(r["running"], false);
  EXPECT_EQ(r["running_command"], nullptr);
  EXPECT_EQ(r["directory"], (dirs.Work() / "sub").native());
  r = t.Ok({{"command", "pwd; echo \"${KEPT}-${LOST}\""}, {"session", "build"}});
  EXPECT_EQ(r["output"], fmt::format("{}/sub\nyes-\n", dirs.Work().native()));
  // The main terminal is another one; a relative directory is the workspace's.
  r = t.Ok({{"command", "pwd; exit 3"}, {"directory", "sub"}});
  EXPECT_EQ(r["output"], fmt::format("{}/sub\n", dirs.Work().native()));
  EXPECT_EQ(r["exit_code"], 3);
  r = t.Ok({{"command", "kill -9 $$"}});
  EXPECT_EQ(r["exit_code"], nullptr);
  EXPECT_EQ(t.Call({{"command", "true"}, {"directory", "nope"}}).Message,
            fmt::format("{}/nope is not a folder on this computer", dirs.Work().native()));
  r = t.Ok({{"status", true}});
  EXPECT_EQ(r["count"], 2);
  EXPECT_EQ(r["terminals"][0]["session"], "build");
  EXPECT_EQ(r["terminals"][0]["last_exit_code"], 0);
  EXPECT_EQ(r["terminals"][1]["session"], "main");
  EXPECT_EQ(r["terminals"][1]["last_exit_code"], nullptr);
}

TEST(TerminalTool, LongOutputIsClippedToItsTail) {
  ToolFolders dirs;
  Terminal t;
  auto r = t.Ok({{"command", "head -c 200000 /dev/zero | tr '\\0' a"}});
  auto output = r["output"].get<std::string>();
  EXPECT_TRUE(output.starts_with("[the first 101696 characters are not shown]\n")) << output.substr(0, 60);
  EXPECT_EQ(output.size(), std::string_view("[the first 101696 characters are not shown]\n").size() + 98304);
  // The cut moves forward to a character boundary.
  std::string wide = "x";
  for (int i = 0; i < 60000; ++i) wide += "é";
  auto clipped = ClipToTail(wide + "z");
  EXPECT_TRUE(clipped.starts_with("[the first 21699 characters are not shown]\né")) << clipped.substr(0, 50);
  EXPECT_EQ(ClipToTail("short"), "short");
}

TEST(TerminalTool, BusyInputWaitAndStop) {
  ToolFolders dirs;
  Terminal t;
  auto r = t.Ok({{"command", "echo asking; read answer; echo \"got $answer\"; sleep 30"}, {"wait", 1}});
  EXPECT_EQ(r["running"], true);
  EXPECT_EQ(r["output"], "asking\n");
  EXPECT_EQ(r["running_command"], "echo asking; read answer; echo \"got $answer\"; sleep 30");
  r = t.Ok({{"command", "echo \"two\" \\ "}, {"directory", "/no/such/folder"}});
  EXPECT_EQ(r["started"], false);
  EXPECT_EQ(r["note"],
            "\"echo \\\"two\\\" \\\\ \" was NOT started: this conversation's terminal is busy with \"echo asking; "
            "read answer; echo \\\"got $answer\\\"; sleep 30\", running 1s so far. It has printed nothing new since "
            "the last call. Wait for it (call again with no command and a wait), answer it with input if it is "
            "asking something, or stop it.");
  // Input wins over a command; a line feed is added.
  r = t.Ok({{"input", "yes"}, {"command", "echo never"}, {"wait", 1}});
  EXPECT_EQ(r["output"], "got yes\n");
  EXPECT_EQ(r["running"], true);
  r = t.Ok({{"stop", true}});
  EXPECT_EQ(r["stopped"], "echo asking; read answer; echo \"got $answer\"; sleep 30");
  EXPECT_EQ(r["running"], false);
  r = t.Ok({{"status", true}});
  EXPECT_EQ(r["terminals"][0]["last_exit_code"], nullptr);
  EXPECT_EQ(r["terminals"][0]["running"], false);
  EXPECT_EQ(t.Ok({{"stop", true}})["stopped"], "nothing");
  EXPECT_EQ(t.Ok({{"stop", true}, {"session", "never"}}), (json{{"running", false}, {"note", "nothing was running"}}));
  EXPECT_EQ(t.Ok({{"status", true}})["count"], 1);

  struct Case {
    json args;
    std::string said;
  };
  const Case refusals[] = {
      {{{"input", "x"}},
       "bad_arguments: nothing is running to type into. Run a command first, and answer it if it asks."},
      {{{"command", "  "}}, "bad_arguments: give a command to run, or input for what is running"},
      {{{"wait", -1}}, "bad_arguments: the arguments could not be read: invalid value: integer `-1`, expected u64"},
      {{{"wait", "5"}}, "bad_arguments: the arguments could not be read: invalid type: string \"5\", expected u64"},
      {{{"command", "true"}, {"workspace", 0}},
       "denied: the gateway did not say which workspace this is for, so there is no folder to work in. It is older "
       "than this chat application and needs updating."},
  };
  for (const auto& c : refusals) {
    auto got = t.Call(c.args);
    EXPECT_EQ(fmt::format("{}: {}", got.Kind, got.Message), c.said) << c.args.dump();
  }
  // Listing and stopping need no workspace folder.
  EXPECT_TRUE(t.Call({{"status", true}, {"workspace", 0}}).Ok);
}

TEST(TerminalTool, ABackgroundChildHoldingTheOutputDelaysTheAnswerAtMostTwoSeconds) {
  ToolFolders dirs;
  Terminal t;
  auto start = std::chrono::steady_clock::now();
  auto r = t.Ok({{"command", "sleep 30 & echo $!"}});
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r["running"], false);
  EXPECT_EQ(r["exit_code"], 0);
  EXPECT_LT(took, std::chrono::seconds(10));
  ::kill(std::stoi(r["output"].get<std::string>()), SIGKILL);
}

TEST(TerminalTool, ShellFilesLiveInAPrivateFolder) {
  ToolFolders dirs;
  Terminal t;
  // Commands run under bash whatever the person's shell is: zsh would
  // expand =ls to a path, and its glob qualifiers run commands.
  const char* old_shell = std::getenv("SHELL");
  std::string kept = old_shell != nullptr ? old_shell : "";
  ::setenv("SHELL", "/usr/bin/zsh", 1);
  auto r = t.Ok({{"command", "echo $0 =ls; export PLANTED=no"}});
  if (kept.empty()) {
    ::unsetenv("SHELL");
  } else {
    ::setenv("SHELL", kept.c_str(), 1);
  }
  EXPECT_EQ(r["output"], "/bin/bash =ls\n");
  // Another user cannot plant the file the next command sources: the folder
  // is this user's alone, the files are made 0600.
  auto folder = TerminalFilesFolder();
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, ::getuid());
  const char* tmp = std::getenv("TMPDIR");
  EXPECT_EQ(folder.parent_path(), std::filesystem::path(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp"));
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    ASSERT_EQ(::stat(entry.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << entry.path();
    if (entry.path().extension() == ".env" && ToolFolders::Get(entry.path()).find("PLANTED") != std::string::npos) {
      ++files;
    }
  }
  EXPECT_EQ(files, 1);
}

TEST(TerminalTool, ThePrivateFolderGoesWhenTheProcessExits) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const std::string folder = TerminalFilesFolder().string();
    std::ofstream(folder + "/left.env") << "export A=1\n";
    (void)!::write(pipe_fds[1], folder.data(), folder.size());
    std::exit(0);
  }
  ::close(pipe_fds[1]);
  std::string folder;
  char buf[512];
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) folder.append(buf, static_cast<size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_FALSE(folder.empty());
  EXPECT_FALSE(std::filesystem::exists(folder)) << folder;
}

TEST(TerminalTool, Quoting) {
  EXPECT_EQ(ShellQuote("/a b/it's"), "'/a b/it'\\''s'");
  EXPECT_EQ(QuotedForm("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\u{1}\"");
}

}  // namespace
}  // namespace kuv::desktop
