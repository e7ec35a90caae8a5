/*
 * Checks that a claimed port stays with one holder until the claim is released, destroyed or
 * outlived by its process. The tests pick a port with ClaimFreePort, then probe it with
 * PortClaim::Take and ClaimPortIfFree, where a refusal means the port is still held or in use. The
 * last test forks several programs that pick at once, and uses one pipe per program to report
 * ports and a shared pipe to keep them all alive until the parent has looked.
 */
#include "base/portclaim.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <utility>
#include <vector>

#include "base/loopback.h"
#include "base/uniquefd.h"

namespace kuv::base {
namespace {

// A listener on 127.0.0.1:port, as a server there would be.
UniqueFd PortClaimTestListener(int port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // listen runs only after a successful bind. Either failure gives an empty descriptor, which the
  // caller has to check.
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd.Get(), 1) != 0) {
    return UniqueFd();
  }
  return fd;
}

TEST(PortClaim, IsHeldUntilReleasedOrDestroyed) {
  auto claim = ClaimFreePort();
  ASSERT_TRUE(claim) << claim.error().Message();
  const int port = claim->Port();
  EXPECT_GE(port, 10000);
  EXPECT_LT(port, FirstEphemeralPort()) << "a port the system may hand out by itself";
  EXPECT_TRUE(claim->Held());
  EXPECT_FALSE(PortClaim::Take(port)) << "claimed twice";
  EXPECT_FALSE(ClaimPortIfFree(port)) << "claimed twice";
  EXPECT_TRUE(ListenOnLoopback(port)) << "a claim binds nothing of the port itself";

  claim->Release();
  EXPECT_FALSE(claim->Held());
  {
    auto again = ClaimPortIfFree(port);
    ASSERT_TRUE(again) << "a released port is free to claim";
    EXPECT_EQ(again->Port(), port);
    // Moves the claim out but leaves `again` itself engaged, so it can still be asked below: it
    // then holds nothing and reports port 0.
    PortClaim moved = std::move(*again);
    EXPECT_FALSE(PortClaim::Take(port)) << "a claim moved lets nothing go";
    EXPECT_EQ(moved.Port(), port);
    EXPECT_FALSE(again->Held());
    EXPECT_EQ(again->Port(), 0);
  }
  // `moved` went out of scope above, and only that frees the port, since `again` had nothing left
  // to let go.
  EXPECT_TRUE(PortClaim::Take(port)) << "a destroyed claim lets the port go";
}

TEST(PortClaim, ClaimsAPortOnlyWhenAServerCouldListenThere) {
  auto picked = ClaimFreePort();
  ASSERT_TRUE(picked);
  const int taken = picked->Port();
  UniqueFd listener = PortClaimTestListener(taken);
  ASSERT_TRUE(listener);
  // With the claim gone, a refusal of `taken` below can only come from the listener.
  picked->Release();
  struct Case {
    const char* what;
    int port;
  };
  for (const Case& c : {Case{"zero", 0}, Case{"below zero", -1}, Case{"above the last port", 65536},
                        Case{"a port a server listens on", taken}}) {
    EXPECT_FALSE(ClaimPortIfFree(c.port)) << c.what;
  }
  EXPECT_FALSE(PortClaim::Take(0));
  listener.Reset();
  auto kept = ClaimPortIfFree(taken);
  ASSERT_TRUE(kept) << "its server gone, the port is free again";
  EXPECT_EQ(kept->Port(), taken);
}

// Programs picking at once never get the same port while they hold it, and
// a claim ends with the program that held it.
TEST(PortClaim, IsNeverHandedOutTwiceAcrossPrograms) {
  constexpr int kPrograms = 6;
  constexpr int kEach = 40;
  // Each program holds its ports until the writing end of this closes.
  int release[2];
  ASSERT_EQ(::pipe(release), 0);
  std::vector<std::pair<pid_t, int>> children;
  for (int c = 0; c < kPrograms; ++c) {
    // A pipe for each program, so that the end of its data marks the end of that program's ports
    // alone.
    int ports[2];
    ASSERT_EQ(::pipe(ports), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child closes its copy of the release pipe's writing end: while any copy is open, the
    // read below would never see the end and the child would not exit.
    if (pid == 0) {
      ::close(ports[0]);
      ::close(release[1]);
      std::vector<PortClaim> held;
      for (int i = 0; i < kEach; ++i) {
        auto claim = ClaimFreePort();
        // A failed claim is sent as 0, which the parent's lower bound of 10000 reports as a
        // failure.
        const int port = claim ? claim->Port() : 0;
        if (claim) held.push_back(std::move(*claim));
        if (::write(ports[1], &port, sizeof port) != sizeof port) ::_exit(2);
      }
      ::close(ports[1]);
      // Blocks until the parent closes its writing end. The _exit after it skips the destructor of
      // `held`, so the claims end with the process and not by being released.
      char end = 0;
      while (::read(release[0], &end, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(ports[1]);
    children.emplace_back(pid, ports[0]);
  }
  ::close(release[0]);
  const int first_ephemeral = FirstEphemeralPort();
  std::set<int> seen;
  for (auto [pid, fd] : children) {
    int port = 0;
    // Stops once the child has closed its end after its last port. The child is still alive then,
    // waiting on the release pipe, so Take has to fail for each port read.
    while (::read(fd, &port, sizeof port) == sizeof port) {
      EXPECT_GE(port, 10000);
      EXPECT_LT(port, first_ephemeral);
      EXPECT_TRUE(seen.insert(port).second) << "port " << port << " handed out twice";
      EXPECT_FALSE(PortClaim::Take(port)) << "port " << port << " is not held by the program that picked it";
    }
    ::close(fd);
  }
  // 6 programs with 40 ports each make 240; a duplicate would leave the set smaller.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kPrograms * kEach));
  ::close(release[1]);
  // The children must have exited before their ports are asked for again, so each is waited for
  // first.
  for (auto [pid, fd] : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // Ended with their programs (another program may have picked one since,
  // so most, not all, are asked for).
  int free_again = 0;
  for (int port : seen) free_again += PortClaim::Take(port) ? 1 : 0;
  EXPECT_GE(free_again, static_cast<int>(seen.size()) - 8);
}

}  // namespace
}  // namespace kuv::base
