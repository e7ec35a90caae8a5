/*
 * Checks the shape of new identifiers under six of the kind prefixes, then draws thousands of one
 * kind to look for repeats and for characters that never turn up. Both tests examine the random
 * part apart from the prefix, because the prefixes contain an underscore of their own.
 */
#include "model/ids.h"

#include <set>

#include <gtest/gtest.h>

namespace kuv::model {
namespace {

bool URLSafe(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

TEST(PublicIDs, PrefixThenTwentyTwoURLSafeCharacters) {
  for (std::string_view prefix :
       {kConversationPrefix, kAppPrefix, kJobPrefix, kRunbookRunPrefix, kRunPrefix, kAttachmentPrefix}) {
    auto id = NewUID(prefix);
    ASSERT_TRUE(id) << id.error().Message();
    ASSERT_TRUE(id->starts_with(prefix)) << *id;
    std::string_view random = std::string_view(*id).substr(prefix.size());
    ASSERT_EQ(random.size(), kUIDRandomLength) << *id;
    for (char c : random) EXPECT_TRUE(URLSafe(c)) << *id;
    // 16 bytes fill 128 of the 132 bits of 22 characters: the last character
    // carries 2 bits followed by zeros, so it can only be one of four.
    EXPECT_NE(std::string_view("AQgw").find(random.back()), std::string_view::npos) << *id;
  }
  // The 4 characters of "job_" and the 22 random ones make 26.
  EXPECT_EQ(NewUID(kJobPrefix)->size(), 26u);
}

TEST(PublicIDs, AreUniqueAndUseTheWholeAlphabet) {
  std::set<std::string> seen;
  std::set<char> chars;
  // 5000 identifiers give 110,000 random characters, well over a thousand for each of the 64
  // symbols, so a missing symbol points to the encoding and not to chance.
  for (int i = 0; i < 5000; ++i) {
    auto id = NewUID(kRunPrefix);
    ASSERT_TRUE(id);
    EXPECT_TRUE(seen.insert(*id).second) << "repeated " << *id;
    for (char c : id->substr(kRunPrefix.size())) chars.insert(c);
  }
  EXPECT_TRUE(chars.count('-') && chars.count('_')) << "URL-safe characters never appeared";
  EXPECT_EQ(chars.size(), 64u);
}

}  // namespace
}  // namespace kuv::model
