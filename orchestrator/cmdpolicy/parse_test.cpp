#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmdpolicy/syntax.h"

namespace kuv::cmdpolicy {
namespace {
TEST(ParseSmoke, Works) {
  auto s = Parse("echo hi $(whoami)");
  ASSERT_TRUE(s) << s.error().Message();
}
}  // namespace
}  // namespace kuv::cmdpolicy
