#include "crypto/random.h"

#include <gtest/gtest.h>

#include <climits>
#include <set>

namespace kuv::crypto {
namespace {

TEST(RandomBytes, GivesExactlyTheBytesAskedFor) {
  for (size_t n : {size_t{0}, size_t{1}, size_t{7}, size_t{12}, size_t{32}, size_t{4096}}) {
    auto r = RandomBytes(n);
    ASSERT_TRUE(r.has_value()) << n << ": " << r.error().Message();
    EXPECT_EQ(r->size(), n);
  }
}

TEST(RandomBytes, DrawsDifferAndAreNotLeftZero) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    auto r = RandomBytes(16);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_NE(*r, std::string(16, '\0'));
    seen.insert(*r);
  }
  EXPECT_EQ(seen.size(), 64u);
}

// A length the source cannot take in one call is refused rather than
// narrowed to a negative or short count that would leave bytes unfilled.
TEST(RandomBytes, RefusesALengthTheSourceCannotFill) {
  auto r = RandomBytes(static_cast<size_t>(INT_MAX) + 1);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Message().find("secure random source"), std::string::npos) << r.error().Message();
}

}  // namespace
}  // namespace kuv::crypto
