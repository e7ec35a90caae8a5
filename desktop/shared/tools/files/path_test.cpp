/*
 * Tests path resolution, the showing of paths, lossy text, glob matching and the folder walk,
 * mostly as tables of input and expected outcome. Tests that touch the disk build their own
 * ToolFolders. Resolution depends on what workspace.json in the state folder records, so that
 * record is written and SetStateDir called before the first lookup. Refusals are compared as whole
 * sentences, so a change of wording in the code under test fails here.
 */
#include "shared/tools/files/path.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "shared/tools/files/testdir.h"
#include "shared/tools/files/walk.h"

namespace kuv::desktop {
namespace {

using testing::ToolFolders;

// The same two sentences stand in path.cpp inside an unnamed namespace, out of reach from here, so
// both copies have to change together.
constexpr std::string_view kNoWorkspace =
    "the gateway did not say which workspace this is for, so there is no folder to work in. It is older than "
    "this chat application and needs updating.";
constexpr std::string_view kNoFolder =
    "no folder has been chosen for this workspace on this computer yet. The person can choose one in the chat "
    "application, and a relative path is measured from it.";

// Folds success and failure into one string, so a table row needs a single expected value.
std::string Outcome(const base::Result<fs::path>& r) { return r ? r->native() : "error: " + r.error().Message(); }

TEST(ToolPaths, ResolutionTable) {
  ToolFolders dirs;
  std::string work = dirs.Work().native();
  fs::create_directories(dirs.Root() / "slash");
  // Workspace 7 is an ordinary folder, 8 is recorded with a trailing "/", and 9 points to a folder
  // that does not exist. Number 5 is left out.
  std::ofstream(dirs.State() / "workspace.json")
      << nlohmann::json{{"folders",
                         {{"7", work}, {"8", (dirs.Root() / "slash").native() + "/"}, {"9", work + "-gone"}}}}
             .dump();
  // A fresh state folder record makes the store read the file again.
  SetStateDir(dirs.State() / ".");
  struct Case {
    std::string_view path;
    int64_t workspace;
    std::string want;
  };
  // Absolute paths resolve with workspace 0 and -3, which shows that the workspace matters for
  // relative ones alone. U+3000 is white space outside ASCII, so a trim that knew just ASCII would
  // fail the fourth row.
  const Case cases[] = {
      {"  /tmp/a.txt \t", 0, "/tmp/a.txt"},
      {"/tmp/a.txt", -3, "/tmp/a.txt"},
      {"", 7, "error: give the path of the file"},
      {" \u3000 ", 0, "error: give the path of the file"},
      {"a.txt", 0, fmt::format("error: {}", kNoWorkspace)},
      {"a.txt", -1, fmt::format("error: {}", kNoWorkspace)},
      {"a.txt", 7, work + "/a.txt"},
      {"a.txt", 8, (dirs.Root() / "slash").native() + "/a.txt"},  // no doubled "/"
      {"../notes.txt", 7, work + "/../notes.txt"},
      {"~/x", 7, work + "/~/x"},
      {"a.txt", 9, fmt::format("error: {}", kNoFolder)},  // recorded, but not there
      {"a.txt", 5, fmt::format("error: {}", kNoFolder)},  // never recorded
  };
  for (const auto& c : cases) EXPECT_EQ(Outcome(ResolveToolPath(c.path, c.workspace)), c.want) << c.path;

  // With a plain file at this name the path itself resolves, and the refusal comes from the folder
  // test after it.
  dirs.Put("src", "a file");
  EXPECT_EQ(Outcome(ResolveToolFolder("src", 7)), fmt::format("error: {}/src is not a folder on this computer", work));
  EXPECT_EQ(Outcome(ResolveToolFolder(" ", 7)), work);
  EXPECT_EQ(Outcome(ResolveToolFolder("", 0)), fmt::format("error: {}", kNoWorkspace));
  // The folder test follows the link, but the answer is the link's own path and not its target.
  fs::create_symlink(dirs.Work(), dirs.Root() / "link");
  EXPECT_EQ(Outcome(ResolveToolFolder((dirs.Root() / "link").native(), 0)), (dirs.Root() / "link").native());
}

TEST(ToolPaths, ShownPathsAndLossyText) {
  struct Case {
    std::string_view path;
    std::optional<std::string_view> base;
    std::string_view want;
  };
  // The second row has a trailing "/" on the base. In the third, "workshop" begins with "work",
  // which a plain text prefix would wrongly accept as lying below the base.
  const Case cases[] = {
      {"/Users/a/work/src/x.ts", "/Users/a/work", "src/x.ts"},
      {"/Users/a/work/src/x.ts", "/Users/a/work/", "src/x.ts"},
      {"/Users/a/workshop/x.ts", "/Users/a/work", "/Users/a/workshop/x.ts"},
      {"/Users/a/work", "/Users/a/work", ""},
      {"/Users/a/work/x.ts", std::nullopt, "/Users/a/work/x.ts"},
      {"/tmp/\xff.txt", std::nullopt, "/tmp/\uFFFD.txt"},
  };
  for (const auto& c : cases) {
    std::optional<fs::path> base;
    if (c.base) base = fs::path(std::string(*c.base));
    EXPECT_EQ(ShownPath(std::string(c.path), base), c.want) << c.path;
  }
  // The longest valid prefix of a cut sequence is one replacement.
  EXPECT_EQ(LossyText("a\xe2\x82z\xf0\x9f\x98\x80\xc0"), "a\uFFFDz\U0001F600\uFFFD");
  // The answer 2 is the number of bytes the caller may drop from its buffer; E2 82 must be passed
  // again together with what follows.
  std::string out;
  EXPECT_EQ(AppendLossy(out, "ab\xe2\x82", false), 2u);  // the cut sequence waits for the next piece
}

TEST(ToolPaths, GlobTable) {
  struct Case {
    std::string_view glob, text;
    bool want;
  };
  const Case cases[] = {
      {"*.ts", "a.ts", true},
      {"*.ts", "src/deep/b.ts", true},  // "*" crosses "/"
      {"*.TS", "a.ts", false},
      {"?.ts", "é.ts", true},  // one character, not one byte
      {"a?b", "a/b", true},
      {"**/*.ts", "a.ts", true},
      {"**/*.ts", "x/y/a.ts", true},
      {"src/**/b.ts", "src/b.ts", true},
      {"src/**/b.ts", "src/x/y/b.ts", true},
      {"*.{md,txt}", "notes/a.txt", true},
      {"*.{md,txt}", "a.rs", false},
      {"{a,b{c,d}}", "bd", true},
      {"[abc].txt", "b.txt", true},
      {"[!abc].txt", "b.txt", false},
      {"[!abc].txt", "z.txt", true},
      {"[a-c]x", "cx", true},
      {"[a-c]x", "dx", false},
      {"\\*.md", "*.md", true},
      {"\\*.md", "a.md", false},
      {"a.b", "axb", false},  // "." is literal
      {"(x)+", "(x)+", true},
  };
  for (const auto& c : cases) {
    auto glob = Glob::Compile(c.glob);
    ASSERT_TRUE(glob) << c.glob << ": " << glob.error().Message();
    EXPECT_EQ(glob->Matches(c.text), c.want) << c.glob << " against " << c.text;
  }
  // Each of these breaks a different rule: a class left open, a brace left open, a backslash with
  // nothing after it, and a range that runs backwards. Just the start of the message is fixed,
  // with the glob quoted in it.
  for (std::string_view bad : {"[", "{a,b", "a\\", "[z-a]"}) {
    auto glob = Glob::Compile(bad);
    ASSERT_FALSE(glob) << bad;
    EXPECT_TRUE(glob.error().Message().starts_with(fmt::format("error parsing glob '{}': ", bad)))
        << glob.error().Message();
  }
  auto src = Glob::Compile("src/*.ts");
  EXPECT_TRUE(GlobMatchesEntry(*src, "/Users/a/work/src/a.ts", "/Users/a/work"));
  auto whole = Glob::Compile("/Users/a/work/**/*.ts");
  EXPECT_TRUE(GlobMatchesEntry(*whole, "/Users/a/work/src/a.ts", "/Users/a/work"));
  EXPECT_FALSE(GlobMatchesEntry(*src, "/Users/a/work/lib/a.ts", "/Users/a/work"));
}

// Runs a walk to its end and answers the entries relative to the folder, sorted so that the tests
// do not depend on the order of the walk. A walk that does not start fails the test and gives an
// empty list.
std::vector<std::string> Walked(const fs::path& folder) {
  auto walk = FileWalk::Start(folder);
  EXPECT_TRUE(walk);
  std::vector<std::string> out;
  while (walk) {
    auto entry = walk->Next();
    if (!entry) break;
    out.push_back(entry->lexically_relative(folder).native());
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(FolderWalk, VisitsDotNamesHonoursIgnoreFilesAndSkipsGitLinksAndOwnData) {
  ToolFolders dirs;
  auto tree = dirs.Root() / "tree";
  // Parent folders are made first, because an ofstream does not create them.
  auto put = [&](std::string_view relative, std::string_view bytes = "x") {
    auto path = tree / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << bytes;
  };
  // Outside any repository: ".gitignore" has no effect, ".ignore" does.
  put(".env");
  put(".config/a");
  put(".github/w.yml");
  put("plain/.gitignore", "kept.txt\n");
  put("plain/kept.txt");
  put("plain/.ignore", "dropped.txt\n");
  put("plain/dropped.txt");
  // The expected list has no "wt/.git", so a ".git" entry is left out when it is a plain file too.
  put("wt/.git", "gitdir: elsewhere");  // a linked work tree's ".git" file
  put("wt/file");
  // One link leads to a file and one to a folder. Neither is listed, and ".config/a" appears once,
  // under its real folder.
  fs::create_symlink(tree / ".env", tree / "env-link");
  fs::create_symlink(tree / ".config", tree / "config-link");
  EXPECT_EQ(Walked(tree), (std::vector<std::string>{".config/a", ".env", ".github/w.yml", "plain/.gitignore",
                                                    "plain/.ignore", "plain/kept.txt", "wt/file"}));

  // Inside a repository ".gitignore" counts, also one above the walked folder.
  auto repo = dirs.Root() / "repo";
  // Making ".git" by hand is enough for the walk to treat this as a repository; no git command is
  // needed.
  fs::create_directories(repo / ".git" / "objects");
  std::ofstream(repo / ".git" / "objects" / "blob") << "x";
  std::ofstream(repo / ".gitignore") << "*.log\n";
  fs::create_directories(repo / "sub");
  std::ofstream(repo / "sub" / "a.log") << "x";
  std::ofstream(repo / "sub" / "a.txt") << "x";
  EXPECT_EQ(Walked(repo), (std::vector<std::string>{".gitignore", "sub/a.txt"}));
  EXPECT_EQ(Walked(repo / "sub"), (std::vector<std::string>{"a.txt"}));
  // A walk of a folder named ".git" walks its contents.
  EXPECT_EQ(Walked(repo / ".git"), (std::vector<std::string>{"objects/blob"}));

  // The program's own data folder below a walked folder is not listed.
  auto state = dirs.Work() / "kuv-state";
  // "mine.txt" has to stay in the list, which shows that the state folder alone is left out and
  // not the folder around it.
  fs::create_directories(state);
  std::ofstream(state / "keys") << "secret";
  std::ofstream(dirs.Work() / "mine.txt") << "x";
  SetStateDir(state);
  EXPECT_EQ(Walked(dirs.Work()), (std::vector<std::string>{"mine.txt"}));
}

}  // namespace
}  // namespace kuv::desktop
