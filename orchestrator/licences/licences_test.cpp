// The component list: its order, its keys, the list this build generated,
// and a list that cannot be read.
#include "licences/licences.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

namespace kuv::licences {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

std::vector<std::string> Names(const std::vector<Component>& list) {
  std::vector<std::string> out;
  for (const auto& c : list) out.push_back(c.Part + "/" + c.Name);
  return out;
}

TEST(Build, SortsByPartThenByNameWhateverItsCase) {
  auto list = Build(R"([
    {"name": "zlib", "part": "Server", "licence": "Zlib", "text": "t"},
    {"name": "Boost", "part": "Server"},
    {"name": "apple", "part": "Server"},
    {"name": "react", "part": "Chat"},
    {"name": "MariaDB", "part": "Desktop"},
    {"name": "vue", "part": "Console"}])");
  ASSERT_TRUE(list.has_value()) << list.error().Message();
  EXPECT_THAT(Names(*list), ::testing::ElementsAre("Chat/react", "Console/vue", "Desktop/MariaDB", "Server/apple",
                                                   "Server/Boost", "Server/zlib"));
}

TEST(Build, LeavesOutEmptyKeys) {
  auto list = Build(R"([{"name": "a", "part": "Server"}, {"name": "b", "version": "1", "part": "Server",
                        "licence": "MIT", "text": "T", "url": "https://b"}])");
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(ToJson((*list)[0]).dump(), R"({"name":"a","part":"Server"})");
  EXPECT_EQ(ToJson((*list)[1]).dump(),
            R"({"name":"b","version":"1","part":"Server","licence":"MIT","text":"T","url":"https://b"})");
}

TEST(Build, AnUnreadableListIsAnError) {
  for (std::string_view text : {"[{", "{}", "[1]", ""}) {
    auto list = Build(text);
    ASSERT_FALSE(list.has_value()) << text;
    EXPECT_THAT(list.error().Message(), StartsWith("read the generated component list: ")) << text;
  }
}

// What this build links: the libraries every server build needs are there,
// each with its full licence text, and two calls give the same list.
TEST(All, ListsWhatThisBuildLinksWithTheirTexts) {
  const auto& first = All();
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  std::set<std::string> names, chat, console;
  for (const auto& c : *first) {
    (c.Part == "Chat" ? chat : c.Part == "Console" ? console : names).insert(c.Name);
    EXPECT_TRUE(c.Part == "Server" || c.Part == "Chat" || c.Part == "Console") << c.Name << " is in " << c.Part;
    EXPECT_FALSE(c.Version.empty()) << c.Name;
    EXPECT_GT(c.Text.size(), 200u) << c.Name << " has no licence text";
  }
  for (const char* linked : {"openssl", "mariadb", "curl", "boost1.81", "nlohmann-json3", "fmtlib", "glibc"}) {
    EXPECT_TRUE(names.contains(linked)) << linked;
  }
  EXPECT_FALSE(names.contains("googletest")) << "test code is not part of the program";
  // The chat page's bundle, without the build tools that made it.
  for (const char* shipped : {"react", "react-dom", "marked", "dompurify"}) {
    EXPECT_TRUE(chat.contains(shipped)) << shipped;
  }
  // The console's bundle: what it imports and what those bring along, not
  // what only the chat page imports.
  for (const char* shipped : {"react", "react-dom", "react-router-dom", "react-router", "@tanstack/query-core"}) {
    EXPECT_TRUE(console.contains(shipped)) << shipped;
  }
  for (const char* chat_only : {"marked", "dompurify"}) {
    EXPECT_FALSE(console.contains(chat_only)) << chat_only << " is not in the console";
  }
  for (const char* tool : {"vite", "typescript", "esbuild", "@types/react"}) {
    EXPECT_FALSE(chat.contains(tool)) << tool << " is not shipped";
    EXPECT_FALSE(console.contains(tool)) << tool << " is not shipped";
  }
  const auto& second = All();
  EXPECT_EQ(&first, &second);
  for (const auto& c : *first) {
    if (c.Name == "boost1.81") {
      EXPECT_THAT(c.Text, HasSubstr("Boost Software License - Version 1.0"));
    }
  }
}

}  // namespace
}  // namespace kuv::licences
