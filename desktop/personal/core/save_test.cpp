// The name the save dialog suggests, its filter, and the write.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "personal/core/save.h"
#include "testing/tempdir.h"

namespace kuv::personal {
namespace {

// Each header goes through SuggestFileName and the result through FilterFor, so a row's filter
// belongs to the decoded name, not to the header.
TEST(SaveFile, TheSuggestedNameAndItsFilter) {
  struct Case {
    std::optional<std::string> header;
    std::string name;
    std::optional<SaveFilter> filter;
  };
  // "..%5C..%5C%20.%20" decodes to two parent folders and " . "; the cut and the trim leave ".",
  // which becomes "file". Literals are split where a hex escape would otherwise swallow a
  // following letter such as "e".
  const Case cases[] = {
      {std::nullopt, "file", std::nullopt},
      {"folder%2Fsub%2Freport%20final.pdf", "report final.pdf", SaveFilter{"PDF file", "pdf"}},
      {"..%5C..%5C%20.%20", "file", std::nullopt},
      {"%2E%2E", "file", std::nullopt},
      {"", "file", std::nullopt},
      {"%20%09", "file", std::nullopt},
      {"caf\xC3\xA9.txt", "file", std::nullopt},  // raw UTF-8 is no header
      {"caf%C3%A9.txt", "caf\xC3\xA9.txt", SaveFilter{"TXT file", "txt"}},
      {"bad%FF.txt", "bad\xEF\xBF\xBD.txt", SaveFilter{"TXT file", "txt"}},
      {"100%.txt", "100%.txt", SaveFilter{"TXT file", "txt"}},
      {"a%2", "a%2", std::nullopt},
      {"%e2%80%83name%E2%80%83", "name", std::nullopt},  // Unicode white space trimmed
      {".profile", ".profile", std::nullopt},
      {"archive.tar.gz", "archive.tar.gz", SaveFilter{"GZ file", "gz"}},
      {"notes.", "notes.", SaveFilter{" file", ""}},
      {"stra%C3%9Fe.%C3%9F",
       "stra\xC3\x9F"
       "e.\xC3\x9F",
       SaveFilter{"SS file", "\xC3\x9F"}},
      {"tab\there.md", "tab\there.md", SaveFilter{"MD file", "md"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header.value_or("(none)"));
    std::string name = SuggestFileName(c.header ? std::optional<std::string_view>(*c.header) : std::nullopt);
    EXPECT_EQ(name, c.name);
    auto filter = FilterFor(name);
    // An assertion, since the comparisons below read both filters.
    ASSERT_EQ(filter.has_value(), c.filter.has_value());
    if (filter) {
      EXPECT_EQ(filter->name, c.filter->name);
      EXPECT_EQ(filter->extension, c.filter->extension);
    }
  }
}

// Binary mode and the stream buffer bring back each byte, zero bytes included.
std::string SaveRead(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(SaveFile, TheWriteReplacesTheWholeFileOrSaysWhy) {
  testing::TempDir dir("kuv-save-");
  const auto path = dir / "out.bin";
  // The explicit length of 4 keeps the zero byte and what follows it; without it the string would
  // end after "a".
  const std::string bytes("a\0b\xFF", 4);
  ::umask(022);
  ASSERT_TRUE(WriteWholeFile(path, bytes).has_value());
  EXPECT_EQ(SaveRead(path), bytes);
  struct stat st {};
  ::stat(path.c_str(), &st);
  // 0666 less the umask 022 set above is 0644.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // An empty write runs no write loop, so this shows that the open alone empties the file.
  ASSERT_TRUE(WriteWholeFile(path, "").has_value());
  EXPECT_EQ(SaveRead(path), "");
  // The parent folder is not created; the open fails with ENOENT.
  auto failed = WriteWholeFile(dir / "missing/out.bin", bytes);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "No such file or directory");
}

}  // namespace
}  // namespace kuv::personal
