/*
 * Checks the three cases of Set: header missing, present but empty, and already filled.
 */
#include "useragent/useragent.h"

#include <gtest/gtest.h>

namespace kuv::useragent {
namespace {

TEST(UserAgent, SetOnlyWhenMissingOrEmpty) {
  Headers none{{"Accept", "*/*"}};
  Set(none);
  EXPECT_EQ(none.back(), (std::pair<std::string, std::string>{"User-Agent", "KUV-http-client"}));

  Headers empty{{"user-agent", ""}, {"Accept", "*/*"}};
  Set(empty);
  // Still two entries: the empty lower-case one was replaced, and the new one stands last.
  ASSERT_EQ(empty.size(), 2u);
  EXPECT_EQ(empty.back().first, "User-Agent");
  EXPECT_EQ(empty.back().second, "KUV-http-client");

  Headers own{{"User-Agent", "curl/8"}};
  Set(own);
  EXPECT_EQ(own, (Headers{{"User-Agent", "curl/8"}}));
}

}  // namespace
}  // namespace kuv::useragent
