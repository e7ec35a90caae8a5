/*
 * Tests for the path helpers, the archive reader and the archive writer. The reader is given
 * archives from testkit, some of them with a false declared size, so that limits are seen to
 * follow the bytes unpacked and not the header. The writer is tested by reading its output back
 * through Archive, then by walking the raw bytes at fixed header offsets, which also covers fields
 * that Entry does not show. Le16 and Le32 do that decoding on their own, apart from the writer's
 * helpers.
 */
#include "ziparchive/ziparchive.h"

#include <gtest/gtest.h>

#include "ziparchive/writer.h"
#include "ziparchive/zipwriter.h"

namespace kuv::ziparchive {
namespace {

// "..a/b" passes because only a whole ".." element climbs. The NUL case gives its length, 3, since
// a plain literal would end at the NUL and become "a".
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
  // One ".." cancels "ppt" and the second has nothing left to cancel, so a relative path keeps it.
  EXPECT_EQ(CleanPath("ppt/../../etc"), "../etc");
  EXPECT_EQ(CleanPath("/ppt//a/./b"), "/ppt/a/b");
  EXPECT_EQ(CleanPath("/../a"), "/a");
  EXPECT_EQ(CleanPath(""), ".");
}

TEST(ZipArchive, EntriesCarryNamesSizesAndLinks) {
  // The third field makes the entry a symbolic link, and its content is the link's target.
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
  // Names match exactly, letter case included.
  EXPECT_FALSE(a->Find("A.txt"));
  EXPECT_FALSE(Archive::Open("not a zip"));
}

TEST(ZipArchive, ReadsStopAtTheBudgetWhateverTheHeaderDeclares) {
  // 8 MiB of spaces whose header claims 10 bytes.
  const std::string bomb = testkit::Bomb("big.xml", "", 8u << 20, 10);
  // Shows that 8 MiB really is packed into less than 64 KiB, so a limit on the archive's size
  // alone would let it through.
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
  // 1 MiB is sixteen pieces of 64 KiB. They use up the budget exactly, and the next piece is
  // refused before the sink sees it.
  EXPECT_EQ(seen, 1u << 20);

  // ReadUpTo has only its own cap, so it still reads after the budget above is spent.
  auto capped = a->ReadUpTo(0, 1000);
  ASSERT_TRUE(capped) << capped.error().Message();
  EXPECT_EQ(capped->size(), 1000u);
}

TEST(ZipArchive, AnHonestEntryIsReadWholeWithinItsBudget) {
  const std::string zip = testkit::Zip({{"a.txt", std::string(100000, 'x')}});
  auto a = Archive::Open(zip);
  ASSERT_TRUE(a);
  // Exactly the entry's size: pieces of 65536 and 34464 leave 0, and the last read returns no
  // bytes and so takes nothing.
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

uint32_t Le32(std::string_view s, size_t at) {
  uint32_t v = 0;
  // The cast to unsigned char comes first because a plain char may be signed: a byte such as 0xff
  // would widen to a negative number and set all the higher bits. The bytes 50 4b 03 04 give
  // 0x04034b50.
  for (size_t i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<unsigned char>(s[at + i])) << (8 * i);
  return v;
}
uint16_t Le16(std::string_view s, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(s[at]) | static_cast<unsigned char>(s[at + 1]) << 8);
}

TEST(ZipWriter, EntriesComeBackThroughTheReaderInTheirOrder) {
  // More than one compression piece of text that does not repeat, so the
  // deflater is fed several times and its output is checked by the CRC.
  std::string large;
  // The product wraps modulo 2^32, which scatters the digits. The loop ends at 3 MiB or just over,
  // so the 1 MiB pieces of the writer are used at least three times.
  for (uint32_t i = 0; large.size() < (3u << 20); ++i) large += std::to_string(i * 2654435761u);
  struct Case {
    std::string name;
    std::string bytes;
    bool compress;
    uint16_t method;
  };
  // Each kind of content comes both compressed and stored, the empty one included. The stored "PK"
  // bytes look like a local header and must come back untouched.
  const std::vector<Case> cases{{"manifest.json", "{\n  \"a\": 1\n}\n", true, 8},
                                {"skills/x.zip", "PK\x03\x04 stored as it is", false, 0},
                                {"empty.json", "", true, 8},
                                {"empty.bin", "", false, 0},
                                {"docs/\xc3\xa9t\xc3\xa9.txt", "utf-8 name", true, 8},
                                {"large.txt", large, true, 8},
                                {"large.bin", large, false, 0}};
  Writer w;
  for (const Case& c : cases) ASSERT_TRUE(w.Add(c.name, c.bytes, c.compress)) << c.name;
  auto zip = w.Finish();
  ASSERT_TRUE(zip) << zip.error().Message();
  // large.bin is stored whole, so the total stays under twice the text only if large.txt really
  // shrank.
  EXPECT_LT(zip->size(), 2 * large.size());

  auto a = Archive::Open(*zip);
  ASSERT_TRUE(a) << a.error().Message();
  ASSERT_EQ(a->Entries().size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(a->Entries()[i].Name, c.name);
    EXPECT_EQ(a->Entries()[i].Size, c.bytes.size()) << c.name;
    EXPECT_TRUE(a->Entries()[i].Regular) << c.name;
    EXPECT_FALSE(a->Entries()[i].Symlink) << c.name;
    // The budget equals the content's size, so one byte too many would fail. For the empty entries
    // it is 0, which is enough because the first read already reports the end.
    Budget budget(c.bytes.size());
    std::string got;
    auto read = a->Stream(i, budget, [&](std::string_view piece) -> base::Result<bool> {
      got += piece;
      return true;
    });
    ASSERT_TRUE(read) << c.name << ": " << read.error().Message();
    // EXPECT_EQ would print both strings on a failure, and the large ones are 3 MiB.
    EXPECT_TRUE(got == c.bytes) << c.name;
  }

  // Every local header: version 2.0, the method asked for, zero time and
  // date, the UTF-8 flag only on the name that needs it.
  size_t at = 0;
  for (const Case& c : cases) {
    ASSERT_EQ(Le32(*zip, at), 0x04034b50u) << c.name;
    EXPECT_EQ(Le16(*zip, at + 4), 20) << c.name;
    EXPECT_EQ(Le16(*zip, at + 6), c.name.starts_with("docs/") ? 0x0800 : 0) << c.name;
    EXPECT_EQ(Le16(*zip, at + 8), c.method) << c.name;
    EXPECT_EQ(Le32(*zip, at + 10), 0u) << c.name << ": time and date";
    EXPECT_EQ(Le32(*zip, at + 22), c.bytes.size()) << c.name;
    // 30 fixed bytes, then the name (its length at 26) and the content (its compressed length at
    // 18). A wrong length makes the next signature check fail.
    at += 30 + Le16(*zip, at + 26) + Le32(*zip, at + 18);
  }
  // The central directory follows, one record per entry and nothing else.
  for (const Case& c : cases) {
    ASSERT_EQ(Le32(*zip, at), 0x02014b50u) << c.name;
    EXPECT_EQ(Le32(*zip, at + 12), 0u) << c.name << ": time and date";
    EXPECT_EQ(Le32(*zip, at + 38), 0u) << c.name << ": attributes";
    // A central record has 46 fixed bytes and then the name, as no extra field or comment is
    // written.
    at += 46 + Le16(*zip, at + 28);
  }
  ASSERT_EQ(Le32(*zip, at), 0x06054b50u);
  EXPECT_EQ(Le16(*zip, at + 10), cases.size());
  EXPECT_EQ(at + 22, zip->size());

  // The same entries make the same bytes.
  Writer again;
  for (const Case& c : cases) ASSERT_TRUE(again.Add(c.name, c.bytes, c.compress));
  EXPECT_TRUE(again.Finish().value() == *zip);
}

// The archive is 22 bytes, an end record alone, which also proves that the two refused entries
// left nothing behind. A name of 70000 bytes is over the 65535 that a 16-bit length can hold.
TEST(ZipWriter, AnEmptyArchiveOpensAndANamelessEntryIsRefused) {
  Writer w;
  EXPECT_FALSE(w.Add("", "x", true));
  EXPECT_FALSE(w.Add(std::string(70000, 'a'), "x", true));
  auto zip = w.Finish();
  ASSERT_TRUE(zip);
  EXPECT_EQ(zip->size(), 22u);
  auto a = Archive::Open(*zip);
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_TRUE(a->Entries().empty());
}

}  // namespace
}  // namespace kuv::ziparchive
