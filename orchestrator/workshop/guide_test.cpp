/*
 * Tests the guide reader from the text of one topic up to whole folders: what a good topic yields,
 * how bad ones are refused, which files are read and in what order, and which sets of links pass.
 * The helpers build on one another. Links wraps YAML in its fences, Topic uses it to write a topic
 * that links to the given ids, and GuideOf puts such files in a folder of their own under one
 * temporary root.
 */
#include "workshop/guide.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "testing/tempdir.h"
#include "workshop/expect_test.h"

namespace kuv::workshop {
namespace {

namespace fs = std::filesystem;

// A guide folder holding the given files (path under the folder, text).
std::string GuideOf(const std::vector<std::pair<std::string, std::string>>& files) {
  // Kept until the program ends: the guides are read after this returns.
  static const kuv::testing::TempDir root("kuv-guide-");
  // The count gives every call a new folder, so two guides made in one test do not mix.
  static int n = 0;
  // The guide lies where an app would have it, so that a test can go two folders up and hand the
  // result to Guide.
  const fs::path dir = fs::path(root.Path()) / fmt::format("guide-{}", ++n) / ".kuv" / "guide";
  fs::remove_all(dir);
  fs::create_directories(dir);
  for (const auto& [path, text] : files) {
    fs::create_directories((dir / path).parent_path());
    // The unnamed stream is closed at the end of the statement, so the text is written out before
    // the guide is read.
    std::ofstream(dir / path) << text;
  }
  return dir.string();
}

// The yaml must end in a newline, or the closing fence would not stand on a line of its own.
std::string Links(const std::string& yaml) { return "---\n" + yaml + "---\n"; }

TEST(GuideTopic, TitleAboutAndLinks) {
  // The paragraph is broken by newlines, spaces and a tab, which must come out as single spaces.
  // "More." stands after a blank line and so is not part of About.
  auto t = ReadTopic("server/start", "# Start here\n\nThe server is\n  written in Go,\n\tone file a kind.\n\nMore.\n");
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(t->Title, "Start here");
  EXPECT_EQ(t->About, "The server is written in Go, one file a kind.");
  EXPECT_TRUE(t->Links.empty());
  // Comparing the dumped text fixes the order of the keys as well, and shows that Text and an
  // empty list of links are left out.
  EXPECT_EQ(base::Json(*t).dump(),
            R"({"id":"server/start","title":"Start here","about":"The server is written in Go, one file a kind."})");

  // The blank lines between the closing fence and the title are dropped, so Text below begins with
  // "# API".
  const std::string with_links =
      Links("links:\n  - to: server/api\n    type: companion\n    when: writing routes\n") + "\n\n# API\nRoutes.\n";
  auto l = ReadTopic("server/store", with_links);
  ASSERT_TRUE(l) << l.error().Message();
  EXPECT_EQ(l->Text, "# API\nRoutes.\n");
  EXPECT_EQ(base::Json(*l)["links"].dump(), R"([{"topic":"server/api","type":"companion","when":"writing routes"}])");
  // The title may also follow the closing fence directly.
  EXPECT_TRUE(ReadTopic("a", Links("links:\n  - to: b\n    type: prerequisite\n    when: x\n") + "# T\nabout\n"));
}

TEST(GuideTopic, Refusals) {
  const std::string link = "links:\n  - to: server/api\n";
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // the whole message, or its start when it ends in "..."
  };
  const Case cases[] = {
      {"empty line before the title", "\n# T\nabout\n", "the guide's t does not start with its title"},
      {"no title", "T\nabout\n", "the guide's t does not start with its title"},
      {"no about", "# T\n\n\n", "the guide's t does not say what it is about"},
      {"links never closed", "---\nlinks: []\n# T\n", "the guide's t opens its links and never closes them"},
      {"closing straight after opening", "---\n---\n# T\nabout\n",
       "the guide's t opens its links and never closes them"},
      {"empty links block", "---\n\n---\n# T\nabout\n", "the guide's t: its links: ..."},
      {"parent as a type", Links(link + "    type: parent\n    when: always\n") + "# T\nabout\n",
       R"(the guide's t links to server/api as "parent", which is no kind of link)"},
      {"why as a key", Links(link + "    type: companion\n    when: x\n    why: because\n") + "# T\nabout\n",
       "the guide's t: its links: line 5: field why is not known"},
      {"a key beside links", Links("links: []\nmore: 1\n") + "# T\nabout\n",
       "the guide's t: its links: line 2: field more is not known"},
      {"when only spaces", Links(link + "    type: companion\n    when: '   '\n") + "# T\nabout\n",
       "the guide's t does not say when to follow its link to server/api"},
      {"no to", Links("links:\n  - type: companion\n    when: x\n") + "# T\nabout\n",
       "the guide's t has a link to no topic"},
      {"broken YAML", Links("links: [\n") + "# T\nabout\n", "the guide's t: its links: ..."},
  };
  for (const auto& c : cases) {
    auto got = ReadTopic("t", c.text);
    ASSERT_FALSE(got) << c.name;
    // The wording for broken YAML comes from the YAML reader, so that case fixes only the start of
    // the message.
    ExpectWords(got.error().Message(), c.error, c.name);
  }
  // After a links block a blank line before the title is accepted; the first case shows it refused
  // where no block comes before.
  EXPECT_TRUE(ReadTopic("t", Links(link + "    type: companion\n    when: x\n") + "\n# T\nabout\n"));
}

std::vector<std::string> Ids(const std::vector<Topic>& topics) {
  std::vector<std::string> ids;
  for (const auto& t : topics) ids.push_back(t.ID);
  return ids;
}

// From here on this function hides the struct Topic inside the unnamed namespace. Ids names the
// struct, so it has to stand above.
std::string Topic(const std::vector<std::string>& to) {
  std::string yaml;
  for (const auto& t : to) yaml += fmt::format("  - to: {}\n    type: consumer\n    when: next\n", t);
  // Without targets the links block is left out altogether, fences included.
  return (to.empty() ? "" : Links("links:\n" + yaml)) + "# Topic\nWhat it is.\n";
}

TEST(GuideFolder, OrderAndWhatIsRead) {
  const std::string dir = GuideOf({{"b.md", Topic({})},
                                   {"a/start.md", Topic({})},
                                   {"a.md", Topic({})},
                                   {"z/start.md", Topic({})},
                                   {"start.md", Topic({})},
                                   {"notes.txt", "not a topic"},
                                   {"folder.md/inner.md", Topic({})}});
  auto topics = ReadGuide(dir);
  ASSERT_TRUE(topics) << topics.error().Message();
  // "start" has no slash, so it sorts among the ordinary topics and comes last. notes.txt is
  // passed over, and the folder named folder.md is walked into.
  EXPECT_EQ(Ids(*topics), (std::vector<std::string>{"a/start", "z/start", "a", "b", "folder.md/inner", "start"}));
  // From inside a, ".." is the guide folder itself, so following this link would never end.
  fs::create_directory_symlink("..", fs::path(dir) / "a" / "loop.md");
  auto linked = ReadGuide(dir);
  ASSERT_FALSE(linked) << "a link to a folder is read as a file, and a folder does not read";
  // It has to go before the next reading, which would otherwise stop at the same error.
  fs::remove(fs::path(dir) / "a" / "loop.md");
  fs::create_directory_symlink("..", fs::path(dir) / "a" / "loop");
  ASSERT_TRUE(ReadGuide(dir)) << "a link to a folder is not walked into";

  auto whole = Guide(fs::path(dir).parent_path().parent_path().string());
  ASSERT_TRUE(whole);
  EXPECT_EQ(Ids(*whole), Ids(*topics));

  auto none = Guide("/nonexistent/no-such-app");
  ASSERT_FALSE(none);
  // Compared with the sentinel itself, not by its words.
  EXPECT_TRUE(none.error().SameAs(ErrNoGuide));

  // One bad topic refuses the whole guide, though a/start.md is good.
  auto broken = ReadGuide(GuideOf({{"a/start.md", Topic({})}, {"b.md", "no title\n"}}));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Message(), "the guide's b does not start with its title");
}

TEST(GuideLinks, Reachability) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    std::string error;  // empty: passes
  };
  // In the chain, server/api links back to server/start, so the case also shows that a circle of
  // links ends. screens/start has no link to it and needs none, being a start.
  const Case cases[] = {
      {"unreachable",
       {{"server/start.md", Topic({"server/api"})}, {"server/api.md", Topic({})}, {"server/extra.md", Topic({})}},
       "the guide's server/extra is reached from no start by following links"},
      {"missing target",
       {{"server/start.md", Topic({"server/gone"})}},
       "the guide's server/start links to server/gone, which is no topic"},
      {"reached through a chain",
       {{"server/start.md", Topic({"server/api"})},
        {"screens/start.md", Topic({})},
        {"server/api.md", Topic({"server/store", "server/start"})},
        {"server/store.md", Topic({})}},
       ""},
      {"a top-level start.md is no start",
       {{"start.md", Topic({})}},
       "the guide's start is reached from no start by following links"},
      {"empty guide", {}, ""},
  };
  for (const auto& c : cases) {
    auto topics = ReadGuide(GuideOf(c.files));
    // Reading has to succeed even where a link's target is missing, since links are judged only by
    // CheckLinks.
    ASSERT_TRUE(topics) << c.name << ": " << topics.error().Message();
    auto got = CheckLinks(*topics);
    if (c.error.empty()) {
      EXPECT_TRUE(got) << c.name << ": " << got.error().Message();
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Message(), c.error) << c.name;
    }
  }
}

}  // namespace
}  // namespace kuv::workshop
