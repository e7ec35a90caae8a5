#include "ziparchive/ziparchive.h"

#include <gtest/gtest.h>

#include "ziparchive/zipwriter.h"

namespace kuv::ziparchive {
namespace {

TEST(ZipArchive, NamesThatLeaveTheirFolderAreNotContained) {
  struct Case {
    std::string name;
    bool contained;
  };
  for (const Case& c : std::vector<Case>{{"a.txt", true},
                                         {"docs/a.txt", true},
                                         {"..a/b", true},
                                         {"", false},
                                         {"/etc/passwd", false},
                                         {"C:/x", false},
                                         {"c:x", false},
                                         {"a\\b", false},
                                         {"../a", false},
                                         {"a/../../b", false},
                                         {"a//b", false},
                                         {"./a", false},
                                         {"a/", false},
                                         {std::string("a\0b", 3), false}}) {
    EXPECT_EQ(Contained(c.name), c.contained) << c.name;
  }
}

TEST(ZipArchive, CleanPathResolvesDotsLexically) {
  EXPECT_EQ(CleanPath("ppt/slides/../slides/slide1.xml"), "ppt/slides/slide1.xml");
  EXPECT_EQ(CleanPath("ppt/../../etc"), "../etc");
  EXPECT_EQ(CleanPath("/ppt//a/./b"), "/ppt/a/b");
  EXPECT_EQ(CleanPath("/../a"), "/a");
  EXPECT_EQ(CleanPath(""), ".");
}

TEST(ZipArchive, EntriesCarryNamesSizesAndLinks) {
  const std::string zip = testkit::Zip({{"a.txt", "hello"}, {"link", "a.txt", true}});
  auto a = Archive::Open(zip);
  ASSERT_TRUE(a) << a.error().Message();
  ASSERT_EQ(a->Entries().size(), 2u);
  EXPECT_EQ(a->Entries()[0].Name, "a.txt");
  EXPECT_EQ(a->Entries()[0].Size, 5u);
  EXPECT_FALSE(a->Entries()[0].Symlink);
  EXPECT_TRUE(a->Entries()[0].Regular);
  EXPECT_TRUE(a->Entries()[1].Symlink);
  EXPECT_FALSE(a->Entries()[1].Regular);
  EXPECT_EQ(a->Find("link"), 1u);
  EXPECT_FALSE(a->Find("A.txt"));
  EXPECT_FALSE(Archive::Open("not a zip"));
}

TEST(ZipArchive, ReadsStopAtTheBudgetWhateverTheHeaderDeclares) {
  // 8 MiB of spaces whose header claims 10 bytes.
  const std::string bomb = testkit::Bomb("big.xml", "", 8u << 20, 10);
  ASSERT_LT(bomb.size(), 64u * 1024);
  auto a = Archive::Open(bomb);
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(a->Entries()[0].Size, 10u);

  Budget budget(1u << 20);
  uint64_t seen = 0;
  auto read = a->Stream(0, budget, [&](std::string_view piece) -> base::Result<bool> {
    seen += piece.size();
    return true;
  });
  // The header's 10 bytes do not stop the unpacking; the budget does.
  ASSERT_FALSE(read);
  EXPECT_TRUE(base::Is(read.error(), ErrOverBudget)) << read.error().Message();
  EXPECT_EQ(seen, 1u << 20);

  auto capped = a->ReadUpTo(0, 1000);
  ASSERT_TRUE(capped) << capped.error().Message();
  EXPECT_EQ(capped->size(), 1000u);
}

TEST(ZipArchive, AnHonestEntryIsReadWholeWithinItsBudget) {
  const std::string zip = testkit::Zip({{"a.txt", std::string(100000, 'x')}});
  auto a = Archive::Open(zip);
  ASSERT_TRUE(a);
  Budget budget(100000);
  std::string got;
  auto read = a->Stream(0, budget, [&](std::string_view piece) -> base::Result<bool> {
    got += piece;
    return true;
  });
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(got, std::string(100000, 'x'));
  EXPECT_EQ(budget.Left(), 0u);
  auto capped = a->ReadUpTo(0, 10);
  ASSERT_TRUE(capped);
  EXPECT_EQ(*capped, std::string(10, 'x'));
}

}  // namespace
}  // namespace kuv::ziparchive
