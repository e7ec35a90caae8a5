/*
 * Pins which initials are lowered and which stay, and the final wording of two errno messages.
 */
#include "base/syserror.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace kuv::base {
namespace {

TEST(SysError, LowersTheInitialButNotAnAcronym) {
  EXPECT_EQ(LowerInitial("No such file or directory"), "no such file or directory");
  EXPECT_EQ(LowerInitial("RPC struct is bad"), "RPC struct is bad");
  // One letter alone cannot be told from an acronym, so it stays.
  EXPECT_EQ(LowerInitial("I"), "I");
  EXPECT_EQ(LowerInitial(""), "");
  EXPECT_EQ(ErrnoText(EPIPE), "broken pipe");
  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
}

}  // namespace
}  // namespace kuv::base
