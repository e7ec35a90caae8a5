/*
 * Runs both file tools against real temporary folders and a real ripgrep, comparing either the
 * whole answer as text or selected fields of it. Each test builds its own ToolFolders, which must
 * exist before the first call because its constructor records the state folder that maps workspace
 * 7 to the working folder. Args then fills in the workspace and conversation a call needs, and
 * Said flattens a success or a refusal to one string. The cases pin the caps, the filtering and
 * the wording of refusals.
 */
#include "shared/tools/files/search.h"

#include <gtest/gtest.h>

#include "shared/tools/files/testdir.h"

namespace kuv::desktop {
namespace {

using nlohmann::json;
using testing::Said;
using testing::ToolFolders;
namespace fs = std::filesystem;

// A workspace given by the case is kept, even 0 or one of the wrong type, so cases can test those;
// conversation is always overwritten.
json Args(json args) {
  args["workspace"] = args.value("workspace", json(7));
  args["conversation"] = 4;
  return args;
}

TEST(FindFiles, ListsSortedWithinTheLimit) {
  ToolFolders dirs;
  dirs.Put("a.ts", "");
  dirs.Put("src/deep/b.ts", "");
  dirs.Put("src/c.ts", "");
  dirs.Put(".env", "");
  dirs.Put(".git/x.ts", "");
  dirs.Put("src/file", "");
  // The link's name matches *.ts, yet it is missing from the expected lists because only regular
  // files are answered.
  fs::create_symlink(dirs.Work() / "a.ts", dirs.Work() / "link.ts");
  fs::create_directories(dirs.Root() / "other");
  std::ofstream(dirs.Root() / "other" / "y.ts") << "";
  std::string work = dirs.Work().native();
  struct Case {
    json args;
    std::string want;
  };
  const Case cases[] = {
      {{{"pattern", "*.ts"}}, R"({"count":3,"files":["a.ts","src/c.ts","src/deep/b.ts"],"more":false})"},
      {{{"pattern", " *.TS "}}, R"({"count":0,"files":[],"more":false})"},
      {{{"pattern", "*"}, {"folder", "src/deep"}}, R"({"count":1,"files":["src/deep/b.ts"],"more":false})"},
      {{{"pattern", ".env"}}, R"({"count":1,"files":[".env"],"more":false})"},
      {{{"pattern", "src/*.ts"}}, R"({"count":2,"files":["src/c.ts","src/deep/b.ts"],"more":false})"},
      {{{"pattern", "*.ts"}, {"folder", (dirs.Root() / "other").native()}, {"workspace", 0}},
       fmt::format(R"({{"count":1,"files":["{}/y.ts"],"more":false}})", (dirs.Root() / "other").native())},
      {{{"pattern", "   "}}, "bad_arguments: give the pattern to look for in pattern"},
      {{{"pattern", "["}},
       "bad_arguments: that pattern could not be read: error parsing glob '[': unclosed character class; missing ']'"},
      {{{"pattern", "*"}, {"folder", "src/file"}},
       fmt::format("bad_arguments: {}/src/file is not a folder on this computer", work)},
      {{{"pattern", "*"}, {"folder", nullptr}},
       "bad_arguments: the arguments could not be read: invalid type: null, expected a string"},
      {{{"pattern", 5}},
       "bad_arguments: the arguments could not be read: invalid type: integer `5`, expected a string"},
      {{{"pattern", "*"}, {"workspace", 1.5}},
       "bad_arguments: the arguments could not be read: invalid type: floating point `1.5`, expected i64"},
      {{{"pattern", "*"}, {"workspace", 9223372036854775808ULL}},
       "bad_arguments: the arguments could not be read: invalid value: integer `9223372036854775808`, expected i64"},
  };
  for (const auto& c : cases) EXPECT_EQ(Said(RunFindFiles(Args(c.args))), c.want) << c.args.dump();
}

TEST(FindFiles, StopsAtFiveHundredWhileAnotherMatches) {
  ToolFolders dirs;
  for (int i = 0; i < 500; ++i) dirs.Put(fmt::format("f{:03}.txt", i), "");
  auto r = RunFindFiles(Args({{"pattern", "*.txt"}}));
  EXPECT_EQ((*r.Content)["count"], 500);
  // Exactly 500 matches fill the list without anything being left out.
  EXPECT_EQ((*r.Content)["more"], false);
  dirs.Put("zzz.txt", "");
  // Does not match *.txt, so only zzz.txt can be the file that turns more on.
  dirs.Put("not-a-match.md", "");
  r = RunFindFiles(Args({{"pattern", "*.txt"}}));
  EXPECT_EQ((*r.Content)["count"], 500);
  EXPECT_EQ((*r.Content)["more"], true);
  auto files = (*r.Content)["files"].get<std::vector<std::string>>();
  // Which of the 501 files is left out depends on the walk, so only the count and the order are
  // checked.
  EXPECT_TRUE(std::is_sorted(files.begin(), files.end()));
}

TEST(SearchFiles, MatchesLinesAcrossEncodingsAndLineEnds) {
  ToolFolders dirs;
  // The third line keeps its leading space in the answer but loses the trailing spaces, tab and
  // carriage return.
  dirs.Put("notes/a.md", "alpha\nbeta\n ALPHA  \t\r\n");
  dirs.Put("docs/x.md", "Alpha doc\n");
  // The length 30 is given because the text holds NUL bytes: 2 for the byte order mark, then 12, 4
  // and 12 for the three lines. The literal is split after \xfe since the following "a" would
  // otherwise be read as another hex digit.
  dirs.Put("u16.txt", std::string("\xff\xfe"
                                  "a\0l\0p\0h\0a\0\n\0z\0\n\0a\0l\0p\0h\0a\0\n\0",
                                  30));
  // The second line is not UTF-8 and ends this file's search, so "alpha 3" is not expected
  // although it matches.
  dirs.Put("bin.dat", "alpha 1\nalpha \xff\xfe\nalpha 3\n");
  dirs.Put(".hidden", "alpha\n");
  dirs.Put("sub/.gitignore", "*.md\n");  // no repository: no effect
  dirs.Put("sub/c.md", "alpha\n");
  // Links are not followed, so the lines of notes/a.md are expected once, under the real name.
  fs::create_symlink(dirs.Work() / "notes" / "a.md", dirs.Work() / "link.md");
  auto match = [](std::string file, int line, std::string text) {
    return json{{"file", file}, {"line", line}, {"text", text}};
  };
  auto sorted = [](const ToolResult& r) {
    auto m = (*r.Content)["matches"];
    // The order in which files are met is not part of the contract, so matches are put in file and
    // line order before comparing.
    std::sort(m.begin(), m.end(), [](const json& a, const json& b) {
      return std::pair(a["file"].get<std::string>(), a["line"].get<int>()) <
             std::pair(b["file"].get<std::string>(), b["line"].get<int>());
    });
    return m;
  };
  auto r = RunSearchFiles(Args({{"pattern", "alpha"}}));
  ASSERT_TRUE(r.Ok) << r.Message;
  EXPECT_EQ(sorted(r),
            (json{match(".hidden", 1, "alpha"), match("bin.dat", 1, "alpha 1"), match("notes/a.md", 1, "alpha"),
                  match("sub/c.md", 1, "alpha"), match("u16.txt", 1, "alpha"), match("u16.txt", 3, "alpha")}));
  // Six matches in five files, as u16.txt gives two; "Alpha doc" and " ALPHA" are absent because
  // case counts by default.
  EXPECT_EQ((*r.Content)["files"], 5);
  EXPECT_EQ((*r.Content)["count"], 6);

  r = RunSearchFiles(Args({{"pattern", "alpha"}, {"ignore_case", true}, {"glob", " *.md "}}));
  EXPECT_EQ(sorted(r), (json{match("docs/x.md", 1, "Alpha doc"), match("notes/a.md", 1, "alpha"),
                             match("notes/a.md", 3, " ALPHA"), match("sub/c.md", 1, "alpha")}));
  // The text occurs in notes/a.md, which this glob excludes, so a count of 0 shows that the glob
  // was applied.
  r = RunSearchFiles(Args({{"pattern", " ALPHA"}, {"glob", "docs/*.md"}}));
  EXPECT_EQ((*r.Content)["count"], 0);
  // A subfolder's files are shown relative to the working folder.
  r = RunSearchFiles(Args({{"pattern", "alpha"}, {"folder", "notes"}}));
  EXPECT_EQ(sorted(r), (json{match("notes/a.md", 1, "alpha")}));
}

TEST(SearchFiles, StopsAtTwoHundredAndTellsOfMore) {
  ToolFolders dirs;
  std::string many;
  for (int i = 0; i < 500; ++i) many += "hit\n";
  dirs.Put("one/a.txt", many);
  auto r = RunSearchFiles(Args({{"pattern", "hit"}, {"folder", "one"}}));
  EXPECT_EQ(Said(r).substr(0, 22), R"({"count":200,"files":1)");
  // The 300 hits left in the same file do not count as more.
  EXPECT_EQ((*r.Content)["more"], false);
  dirs.Put("one/b.txt", many);
  r = RunSearchFiles(Args({{"pattern", "hit"}, {"folder", "one"}}));
  EXPECT_EQ((*r.Content)["count"], 200);
  // Whichever file comes first fills the 200, so the other adds no match and is only told of
  // through more.
  EXPECT_EQ((*r.Content)["files"], 1);
  EXPECT_EQ((*r.Content)["more"], true);
}

TEST(SearchFiles, Refusals) {
  ToolFolders dirs;
  struct Case {
    json args;
    std::string prefix;
  };
  // Only prefixes are compared, leaving ripgrep's own wording after them open. The case with both
  // "(" and "{a" checks that the expression is blamed before the glob.
  const Case cases[] = {
      {{{"glob", "*"}}, "bad_arguments: the arguments could not be read: missing field `pattern`"},
      {{{"pattern", "x"}, {"ignore_case", "yes"}},
       "bad_arguments: the arguments could not be read: invalid type: string \"yes\", expected a boolean"},
      {{{"pattern", " \t"}}, "bad_arguments: give the text or expression to look for in pattern"},
      {{{"pattern", "("}}, "bad_arguments: that expression could not be read: regex parse error"},
      {{{"pattern", "\\n"}}, "bad_arguments: that expression could not be read: "},
      {{{"pattern", "x"}, {"glob", "{a"}}, "bad_arguments: that glob could not be read: error parsing glob '{a': "},
      {{{"pattern", "("}, {"glob", "{a"}}, "bad_arguments: that expression could not be read: "},
      {{{"pattern", "x"}, {"workspace", 0}}, "bad_arguments: the gateway did not say which workspace"},
  };
  for (const auto& c : cases) {
    auto said = Said(RunSearchFiles(Args(c.args)));
    EXPECT_TRUE(said.starts_with(c.prefix)) << c.args.dump() << " gave " << said;
  }
  // Finding nothing is a success with empty lists, not a refusal.
  EXPECT_EQ(Said(RunSearchFiles(Args({{"pattern", "nothing"}}))), R"({"count":0,"files":0,"matches":[],"more":false})");
}

}  // namespace
}  // namespace kuv::desktop
