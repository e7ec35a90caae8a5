/*
 * Runs the write and edit tools against real files in temporary folders and compares their full
 * answers, as text, with what is expected. Each test makes its own ToolFolders, puts files in the
 * work folder, calls a tool through WriteArgs, and then reads the disk again, since a refusal must
 * also leave the old bytes alone. The last test sends the reading, searching and finding tools
 * through the same pattern, to show that all of them refuse the program's own data folder.
 */
#include "shared/tools/files/write.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "shared/tools/files/read.h"
#include "shared/tools/files/search.h"
#include "shared/tools/files/testdir.h"

namespace kuv::desktop {
namespace {

using nlohmann::json;
using testing::Said;
using testing::ToolFolders;

// Fills in the workspace unless the case names one, so that relative paths land in the test's work
// folder.
json WriteArgs(json args) {
  args["workspace"] = args.value("workspace", json(7));
  return args;
}

TEST(WriteFile, CreatesGuardsAndAnswers) {
  ToolFolders dirs;
  // Neither "new" nor "deep" exists yet, so one call has to make both folders and report it in
  // created_folder.
  auto r = RunWriteFile(WriteArgs({{"path", "new/deep/a.txt"}, {"content", "hi\n"}, {"conversation", 1}}));
  EXPECT_EQ(Said(r),
            fmt::format(R"({{"bytes":3,"created":true,"created_folder":true,"hash":"{}","path":"new/deep/a.txt"}})",
                        TextHash("hi\n")));
  EXPECT_EQ(ToolFolders::Get(dirs.Work() / "new/deep/a.txt"), "hi\n");
  // Writing it again in the same conversation without reading it is refused.
  EXPECT_EQ(Said(RunWriteFile(WriteArgs({{"path", "new/deep/a.txt"}, {"content", "x"}, {"conversation", 1}}))),
            "bad_arguments: new/deep/a.txt already exists and has not been read in this conversation. Read it first, "
            "so that what is in it is not lost; use edit_file to change part of it, or write it again once you have "
            "seen it.");
  // Conversation 0 has no seen rule; a stale hash names both.
  dirs.Put("b.txt", "old");
  // No conversation is given, so it stays 0 and the existing file may be replaced unread.
  EXPECT_TRUE(RunWriteFile(WriteArgs({{"path", "b.txt"}, {"content", "new"}})).Ok);
  EXPECT_EQ(Said(RunWriteFile(WriteArgs({{"path", "b.txt"}, {"content", "x"}, {"expect_hash", "0000000000000000"}}))),
            fmt::format("bad_arguments: b.txt has changed since it was read (it was 0000000000000000, it is now {}). "
                        "Read it again, so that what somebody else did to it is not written over.",
                        TextHash("new")));
  // A hash for a file that is not there is no obstacle.
  EXPECT_TRUE(RunWriteFile(WriteArgs({{"path", "c.txt"}, {"content", "c"}, {"expect_hash", "ffff"}})).Ok);
  // An edit makes the file seen, even one refused after reading it.
  dirs.Put("d.txt", "d\n");
  // The text "zzz" is not in the file, so the edit fails, but only after the file was noted as
  // read for conversation 2; that is what lets the next write through.
  EXPECT_FALSE(RunEditFile(WriteArgs({{"path", "d.txt"}, {"find", "zzz"}, {"replace", "y"}, {"conversation", 2}})).Ok);
  EXPECT_TRUE(RunWriteFile(WriteArgs({{"path", "d.txt"}, {"content", "e"}, {"conversation", 2}})).Ok);

  // One byte over the limit of 4194304, the smallest size that is refused.
  EXPECT_EQ(Said(RunWriteFile(WriteArgs({{"path", "big.txt"}, {"content", std::string(4194305, 'x')}}))),
            "bad_arguments: that is 4194305 bytes, and one call writes at most 4194304. Write it in parts.");
  EXPECT_EQ(Said(RunWriteFile(WriteArgs({{"path", "a"}}))),
            "bad_arguments: the arguments could not be read: missing field `content`");
  // A regular file stands where the folder would have to be, so making the parent fails before any
  // write is tried.
  dirs.Put("file", "f");
  EXPECT_EQ(Said(RunWriteFile(WriteArgs({{"path", "file/x.txt"}, {"content", "x"}}))),
            fmt::format("failed: {}/file could not be made: not a directory (os error 20)", dirs.Work().native()));
}

TEST(WriteFile, ReplacesAtomicallyKeepingModeLinksAndTargets) {
  ToolFolders dirs;
  // The mode 0751 is neither the 0600 a replacement starts with nor anything 0666 could give, so
  // it can only survive by being copied from the old file.
  auto file = dirs.Put("kept.sh", "old");
  ::chmod(file.c_str(), 0751);
  ASSERT_TRUE(RunWriteFile(WriteArgs({{"path", "kept.sh"}, {"content", "new"}})).Ok);
  struct stat st {};
  ::stat(file.c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0751u);
  EXPECT_EQ(ToolFolders::Get(file), "new");

  // A link is written through: the link stays, its target changes.
  auto target = dirs.Put("real.txt", "old");
  // The link's text is relative, so this also checks that it is resolved from the folder holding
  // the link.
  fs::create_symlink("real.txt", dirs.Work() / "alias.txt");
  ASSERT_TRUE(RunWriteFile(WriteArgs({{"path", "alias.txt"}, {"content", "through"}})).Ok);
  EXPECT_TRUE(fs::is_symlink(dirs.Work() / "alias.txt"));
  EXPECT_EQ(ToolFolders::Get(target), "through");

  // With two hard links both names see the new bytes.
  auto one = dirs.Put("one.txt", "old");
  // The link count is now 2, which sends the edit down the in-place path; a rename would leave
  // two.txt with "old".
  fs::create_hard_link(one, dirs.Work() / "two.txt");
  ASSERT_TRUE(RunEditFile(WriteArgs({{"path", "one.txt"}, {"find", "old"}, {"replace", "new"}})).Ok);
  EXPECT_EQ(ToolFolders::Get(dirs.Work() / "two.txt"), "new");

  // No temporary is left behind.
  for (const auto& entry : fs::directory_iterator(dirs.Work())) {
    // The mark ".kuv-" is part of each temporary's name, so finding none shows that the writes
    // above cleaned up after themselves.
    EXPECT_EQ(entry.path().filename().native().find(".kuv-"), std::string::npos) << entry.path();
  }
}

// The limit is set in a forked child because it holds for a whole process and would otherwise
// hamper the tests that follow.
TEST(WriteFile, AFailedWriteLeavesTheOldFileWhole) {
  ToolFolders dirs;
  auto file = dirs.Put("precious.txt", std::string(4096, 'p'));
  // In a child held to 1,000 bytes per file the write fails part way.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // Going over the limit raises SIGXFSZ, which ends a process by default; with the signal ignored,
  // write returns an error that the tool can report.
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // Of the 8192 bytes, the first write can take 1000 and the next one fails, so the temporary is
    // already partly filled when the error comes.
    rlimit small{.rlim_cur = 1000, .rlim_max = 1000};
    ::setrlimit(RLIMIT_FSIZE, &small);
    auto r = RunWriteFile(WriteArgs({{"path", "precious.txt"}, {"content", std::string(8192, 'n')}}));
    // The child hands its verdict over as an exit status, since expectations failing there would
    // not reach the parent. Leaving by _exit runs no destructors, so the child does not tear down
    // the folders the parent is about to check.
    bool told =
        !r.Ok && r.Kind == "failed" && r.Message.find("could not be written: file too large") != std::string::npos;
    ::_exit(told ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(ToolFolders::Get(file), std::string(4096, 'p'));
  // The old file must be the only entry, which shows that the half-written temporary was removed.
  for (const auto& entry : fs::directory_iterator(dirs.Work())) EXPECT_EQ(entry.path(), file);
}

TEST(EditFile, ReplacementsAndRefusals) {
  ToolFolders dirs;
  // One edit of a file f.txt holding `before`. The path is left out of args because the loop adds
  // it, and `replaced` stays 0 for refusals, where it is not looked at.
  struct Case {
    std::string_view before;
    json args;
    std::string want;  // the file afterwards, or the refusal
    uint64_t replaced = 0;
  };
  const Case cases[] = {
      {"a\nb\nc\n", {{"start_line", 2}}, "a\nc\n", 1},
      {"a\nb\nc\n", {{"start_line", 2}, {"end_line", 9}, {"replace", "x"}}, "a\nx\n", 2},
      {"a\nb\nc\n", {{"start_line", 2}, {"replace", "x\n"}}, "a\nx\n\nc\n", 1},
      {"a\nb\nc\n", {{"start_line", 4}}, "bad_arguments: that file has 3 lines, so there is no line 4"},
      {"a\nb\nc\n", {{"start_line", 3}, {"end_line", 2}}, "bad_arguments: end_line 2 is before start_line 3"},
      {"a\nb\nc\n",
       {{"start_line", 2}, {"replace", "b"}},
       "bad_arguments: that change would leave the file exactly as it is, so nothing was written"},
      {"a\nb\nc\n",
       {{"end_line", 2}},
       "bad_arguments: give the exact text to replace in find, or a line range in start_line and end_line"},
      {"a\nb\nc\n",
       {{"start_line", 1}, {"find", "a"}},
       "bad_arguments: give a line range or text to find, not both: they are two ways of saying which part to change"},
      {"x y x\n",
       {{"find", "x"}, {"replace", "z"}},
       "bad_arguments: that text appears 2 times. Include enough of the lines around it to name one, set all to "
       "replace every occurrence, or use start_line and end_line in f.txt"},
      {"x y x\n", {{"find", "x"}, {"replace", "z"}, {"all", true}}, "z y z\n", 2},
      {"x\n",
       {{"find", "x"}, {"replace", "x"}},
       "bad_arguments: find and replace are the same text, so there is nothing to do in f.txt"},
      {"x\n",
       {{"find", "q"}, {"replace", "r"}},
       "bad_arguments: that text is not there. Read the file and copy the lines exactly, spaces included in f.txt"},
      {"a\r\nb\r\n",
       {{"find", "q"}, {"replace", "r"}},
       "bad_arguments: that text is not there. Read the file and copy the lines exactly, spaces included (this "
       "file's lines end the Windows way, which is handled for you) in f.txt"},
      // Windows lines: a "\n" find matches and everything is written "\r\n".
      {"a\r\nb\r\nc\r\n", {{"find", "a\nb\n"}, {"replace", "1\n2\n3\n"}}, "1\r\n2\r\n3\r\nc\r\n", 1},
      // Two "\r\n" in five lines: not Windows; folding writes "\n" only, an
      // exact match leaves the other endings alone.
      {"a\r\nb\r\nc\nd\ne\n", {{"find", "b\nc"}, {"replace", "B\nC"}}, "a\nB\nC\nd\ne\n", 1},
      {"a\r\nb\r\nc\nd\ne\n", {{"find", "d"}, {"replace", "D"}}, "a\r\nb\r\nc\nD\ne\n", 1},
      {"a\r\nb\r\nc\nd\ne\n", {{"start_line", 5}, {"replace", "E"}}, "a\nb\nc\nd\nE\n", 1},
  };
  for (const auto& c : cases) {
    // Each case starts from a freshly written file, so no case depends on the one before it.
    auto file = dirs.Put("f.txt", c.before);
    json args = WriteArgs(c.args);
    args["path"] = "f.txt";
    auto r = RunEditFile(args);
    // The tool's own answer picks the branch, yet a wrong outcome still fails: a refusal's message
    // would not equal the wanted text, nor a changed file the wanted refusal.
    if (r.Ok) {
      EXPECT_EQ(ToolFolders::Get(file), c.want) << args.dump();
      EXPECT_EQ((*r.Content)["replacements"], c.replaced) << args.dump();
      EXPECT_EQ((*r.Content)["hash"], TextHash(c.want));
      EXPECT_EQ((*r.Content)["lines"], CountLines(c.want));
    } else {
      EXPECT_EQ(Said(r), c.want) << args.dump();
      // A refused edit must leave the file byte for byte as it was.
      EXPECT_EQ(ToolFolders::Get(file), c.before);
    }
  }
  // The text to find is there, so only the wrong hash can cause this refusal.
  dirs.Put("f.txt", "one\n");
  EXPECT_EQ(
      Said(RunEditFile(WriteArgs({{"path", "f.txt"}, {"find", "one"}, {"replace", "two"}, {"expect_hash", "ab"}}))),
      fmt::format("bad_arguments: f.txt has changed since it was read (it was ab, it is now {}). Read it again "
                  "and write the edit against what is in it now.",
                  TextHash("one\n")));
}

TEST(EditFile, RefusesBytesThatAreNotUtf8) {
  ToolFolders dirs;
  // Rewriting this through U+FFFD would change the byte far from the edit.
  auto file = dirs.Put("latin1.txt", "caf\xe9\nname=old\n");
  EXPECT_EQ(Said(RunEditFile(WriteArgs({{"path", "latin1.txt"}, {"find", "old"}, {"replace", "new"}}))),
            "denied: latin1.txt is not valid UTF-8 text, so editing it would change bytes outside the part edited");
  EXPECT_EQ(ToolFolders::Get(file), "caf\xe9\nname=old\n");
}

TEST(OwnDataFolder, EveryFileToolRefusesIt) {
  ToolFolders dirs;
  auto keys = dirs.State() / "keys.pem";
  std::ofstream(keys) << "secret\n";
  // The two links cover both ways in from the work folder: a link to a file inside the data
  // folder, and a link to the folder itself.
  fs::create_symlink(keys, dirs.Work() / "innocent.txt");
  fs::create_symlink(dirs.State(), dirs.Work() / "state-link");
  std::string p = keys.native();
  // The refusal names the path as it was asked for, made absolute, and not the place a link leads
  // to.
  auto said = [](std::string path) {
    return fmt::format("denied: {} is in this program's own data folder, which the tools do not open", path);
  };
  std::string innocent = (dirs.Work() / "innocent.txt").native();
  // Holds the tool as a function pointer, so that tools with different arguments can share one
  // loop.
  struct Case {
    ToolResult (*tool)(const nlohmann::json&);
    json args;
    std::string want;
  };
  // This test creates neither new.txt nor a.png, so the refusal has to come from where the path
  // lies, not from what is found there.
  const Case cases[] = {
      {RunReadFile, {{"path", p}}, said(p)},
      {RunReadFile, {{"path", "innocent.txt"}}, said(innocent)},  // a link into it
      {RunReadFile, {{"path", p}, {"bytes", true}, {"most", 100}}, said(p)},
      {RunWriteFile,
       {{"path", "state-link/new.txt"}, {"content", "x"}},
       said((dirs.Work() / "state-link/new.txt").native())},
      {RunEditFile, {{"path", p}, {"find", "secret"}, {"replace", "x"}}, said(p)},
      {RunReadImage,
       {{"path", (dirs.State() / "a.png").native()}, {"most", 100}},
       said((dirs.State() / "a.png").native())},
      {RunFindFiles, {{"pattern", "*"}, {"folder", "state-link"}}, said((dirs.Work() / "state-link").native())},
      {RunSearchFiles, {{"pattern", "secret"}, {"folder", dirs.State().native()}}, said(dirs.State().native())},
  };
  for (const auto& c : cases) EXPECT_EQ(Said(c.tool(WriteArgs(c.args))), c.want) << c.args.dump();
  // The answers alone would not show a write that happened before the refusal, so the disk is
  // checked as well.
  EXPECT_EQ(ToolFolders::Get(keys), "secret\n");
  EXPECT_FALSE(fs::exists(dirs.State() / "new.txt"));
}

}  // namespace
}  // namespace kuv::desktop
