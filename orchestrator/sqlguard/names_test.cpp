#include "sqlguard/names.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/text.h"

namespace kuv::sqlguard {
namespace {

// The byte-at-a-time forms the word-at-a-time ones must agree with.
bool AsciiByBytes(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}
bool EqualFoldByBytes(std::string_view a, std::string_view b) {
  if (a == b) return true;
  if (AsciiByBytes(a) && AsciiByBytes(b)) return base::EqualFoldAscii(a, b);
  return Lower(a) == Lower(b);
}

// Names of every length up to past two words, in groups: the name and its
// lower case, with one byte changed at one place to its other case, to the
// characters either side of the capital and small letters, to DEL, and to
// bytes from 0x80 up (a lone one, and one of a letter whose lower case is
// another letter).
std::vector<std::vector<std::string>> NameGroups() {
  const std::string_view base = "AbcdEfghIjklMnopQrstUvwxYzabCDEFGHIJKLmn";
  const std::vector<std::string> swaps = {"@",    "[",    "`",        "{",        "\x7f",
                                          "\x80", "\xff", "\xc3\x89", "\xc3\xa9", "\xe2\x84\xaa"};
  std::vector<std::vector<std::string>> out;
  for (size_t n = 0; n <= 34; ++n) {
    std::string name(base.substr(0, n));
    out.push_back({name, base::AsciiLower(name)});
    for (size_t i = 0; i < n; ++i) {
      std::vector<std::string> group = {name, base::AsciiLower(name)};
      std::string flipped = name;
      flipped[i] = static_cast<char>(flipped[i] ^ 0x20);
      group.push_back(flipped);
      for (const std::string& s : swaps) group.push_back(name.substr(0, i) + s + name.substr(i + 1));
      out.push_back(std::move(group));
    }
  }
  return out;
}

std::vector<std::string> Names() {
  std::vector<std::string> out;
  for (std::vector<std::string>& group : NameGroups()) {
    for (std::string& n : group) out.push_back(std::move(n));
  }
  return out;
}

TEST(NamesTest, WordsAgreeWithBytes) {
  std::vector<std::vector<std::string>> groups = NameGroups();
  std::vector<std::string> all = Names();
  for (const std::vector<std::string>& group : groups) {
    for (const std::string& a : group) {
      EXPECT_EQ(IsAscii(a), AsciiByBytes(a)) << a;
      bool ascii = false;
      uint64_t h = FoldedHash(a, ascii);
      EXPECT_EQ(ascii, AsciiByBytes(a)) << a;
      if (ascii) {
        bool lowered_ascii = false;
        EXPECT_EQ(h, FoldedHash(Lower(a), lowered_ascii)) << a;
      }
      for (const std::string& b : group) {
        ASSERT_EQ(EqualFold(a, b), EqualFoldByBytes(a, b)) << a << " | " << b;
        if (ascii) {
          ASSERT_EQ(LowersTo(a, b), Lower(a) == b) << a << " | " << b;
        }
      }
    }
  }
  // And a sample of all pairs, nearly all of names of other lengths.
  for (size_t i = 0; i < all.size(); i += 31) {
    for (size_t j = 0; j < all.size(); j += 37) {
      ASSERT_EQ(EqualFold(all[i], all[j]), EqualFoldByBytes(all[i], all[j])) << all[i] << " | " << all[j];
    }
  }
}

// A FoldedIndex finds what a map of lower-cased keys finds by a name's
// Lower, whatever the name's case and bytes, and keeps the first value of
// a key added twice.
TEST(NamesTest, FoldedIndexFindsWhatLowerFinds) {
  std::vector<std::string> names = Names();
  // Names of one repeated letter read as the same words at several lengths.
  for (size_t n = 1; n <= 20; ++n) names.push_back(std::string(n, n % 2 != 0 ? 'a' : 'A'));
  FoldedIndex<size_t> index;
  std::map<std::string, size_t> want;
  for (size_t i = 0; i < names.size(); i += 3) {
    std::string key = Lower(names[i]);
    index.Add(key, i);
    want.emplace(key, i);
  }
  for (const std::string& n : names) {
    auto it = want.find(Lower(n));
    const size_t* got = index.Find(n);
    ASSERT_EQ(got != nullptr, it != want.end()) << n;
    if (got != nullptr) {
      EXPECT_EQ(*got, it->second) << n;
    }
  }
  FoldedIndex<size_t> empty;
  EXPECT_EQ(empty.Find("a"), nullptr);
  EXPECT_EQ(empty.Find(""), nullptr);
}

}  // namespace
}  // namespace kuv::sqlguard
