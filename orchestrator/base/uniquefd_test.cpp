#include "base/uniquefd.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>

namespace kuv::base {
namespace {

bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

int OpenNull() {
  int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  return fd;
}

TEST(UniqueFd, ClosesExactlyOnceWhateverPathItTakes) {
  int dropped = OpenNull();
  { UniqueFd fd(dropped); }
  EXPECT_FALSE(IsOpen(dropped));

  // Moving hands ownership over: the source closes nothing when dropped.
  int moved = OpenNull();
  UniqueFd to;
  {
    UniqueFd from(moved);
    to = std::move(from);
    // NOLINTNEXTLINE(bugprone-use-after-move): what a move leaves behind is the test
    EXPECT_FALSE(from);
  }
  EXPECT_TRUE(IsOpen(moved));
  EXPECT_EQ(to.Get(), moved);

  // Assigning over a held descriptor closes the old one.
  int replacement = OpenNull();
  to = UniqueFd(replacement);
  EXPECT_FALSE(IsOpen(moved));
  EXPECT_TRUE(IsOpen(replacement));
  to.Reset();
  EXPECT_FALSE(IsOpen(replacement));
  EXPECT_FALSE(to);
}

TEST(UniqueFd, ReleaseLeavesTheDescriptorOpen) {
  int raw = OpenNull();
  {
    UniqueFd fd(raw);
    EXPECT_EQ(fd.Release(), raw);
  }
  EXPECT_TRUE(IsOpen(raw));
  ::close(raw);
}

TEST(UniqueFd, AFailedOpenOwnsNothing) {
  UniqueFd fd(::open("/nonexistent/kuv", O_RDONLY));
  EXPECT_FALSE(fd);
  EXPECT_EQ(fd.Get(), -1);
}

}  // namespace
}  // namespace kuv::base
