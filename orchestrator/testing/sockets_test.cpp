#include "testing/sockets.h"

#include "base/portclaim.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <vector>

namespace kuv::testing {
namespace {

// Ports handed to servers of tests running at once: never one of the
// ports the system gives out by itself (a connection's own end, a bind to
// 0), which can take it before the server binds; never the same one twice,
// in one program or in several started together.
TEST(FreePort, ComesFromOutsideTheSystemsOwnRangeAndOnceAcrossPrograms) {
  const int first_ephemeral = base::FirstEphemeralPort();
  constexpr int kPrograms = 6;
  constexpr int kEach = 40;
  // Each program holds its ports until the reading end of this closes.
  int release[2];
  ASSERT_EQ(::pipe(release), 0);
  std::vector<std::pair<pid_t, int>> children;
  for (int c = 0; c < kPrograms; ++c) {
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(pipe_fds[0]);
      ::close(release[1]);
      for (int i = 0; i < kEach; ++i) {
        const int port = FreePort();
        if (::write(pipe_fds[1], &port, sizeof port) != sizeof port) ::_exit(2);
      }
      ::close(pipe_fds[1]);
      char end = 0;
      while (::read(release[0], &end, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(pipe_fds[1]);
    children.emplace_back(pid, pipe_fds[0]);
  }
  std::set<int> seen;
  int total = 0;
  for (auto [pid, fd] : children) {
    int port = 0;
    while (::read(fd, &port, sizeof port) == sizeof port) {
      ++total;
      EXPECT_GT(port, 0);
      EXPECT_LT(port, first_ephemeral) << "a port of the system's own range";
      EXPECT_TRUE(seen.insert(port).second) << "port " << port << " handed out twice";
      int bound = 0;
      const auto listening = ListenLoopback(port, bound);
      EXPECT_EQ(bound, port) << "port " << port << " could not be listened on";
    }
    ::close(fd);
  }
  EXPECT_EQ(total, kPrograms * kEach);
  ::close(release[1]);
  ::close(release[0]);
  for (auto [pid, fd] : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
}

}  // namespace
}  // namespace kuv::testing
