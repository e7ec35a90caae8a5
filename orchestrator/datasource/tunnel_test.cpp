/*
 * Drives the local forwarders through real loopback sockets, with an in-process route, a forked
 * child and an SSH server as the other ends. Successful cases open a forwarder, check what opening
 * cost in dials, and then close it. Failing cases expect the error from the opening call itself,
 * because a route is proved before the forwarder is handed out. The dial counters and recorded
 * addresses are captured by reference, so they are declared before the forwarder that uses them.
 */
#include "datasource/tunnel.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "testing/peer.h"
#include "testing/sockets.h"
#include "testing/sshd.h"

namespace kuv::datasource {
namespace {

// Returns a connected descriptor that the caller must close, or -1 once its own socket is closed;
// tests use the -1 to prove that nothing listens.
int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Blocks until the peer ends its sending side. A receive error also ends the loop, so a reset
// connection looks like a short or empty answer.
std::string ReadAll(int fd) {
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

// A carried route whose far end upper-cases what it is sent, then ends.
Reach Upper(std::atomic<int>& dials, std::string& asked) {
  return Reach{.Dial = [&dials, &asked](const base::Context&, const std::string& host, int port) -> Dialed {
                 ++dials;
                 asked = JoinHostPort(host, port);
                 int sv[2];
                 ::socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
                 // The thread owns only the far end and closes it itself. It answers after end of
                 // input, not after each chunk, so a client gets nothing until its half-close has
                 // crossed the forwarder. A probe that sends nothing yields an empty string here.
                 std::thread([far = sv[1]] {
                   std::string got = ReadAll(far);
                   for (char& c : got) c = static_cast<char>(std::toupper(c));
                   ::send(far, got.data(), got.size(), MSG_NOSIGNAL);
                   ::close(far);
                 }).detach();
                 return sv[0];
               },
               .Describe = "the chat application",
               .Via = "1/2/dev"};
}

TEST(ForwarderTest, CarriesBytesBothWaysWithHalfClose) {
  std::atomic<int> dials{0};
  std::string asked;
  // An IPv6 literal is used so that the recorded address also shows the brackets needed to set the
  // port apart.
  auto fwd = OpenReach(Upper(dials, asked), "fd00::5", 5432);
  ASSERT_TRUE(fwd) << fwd.error().Message();
  EXPECT_EQ((*fwd)->Host(), "127.0.0.1");
  EXPECT_EQ(dials, 1) << "the route is proved once at open";
  EXPECT_EQ(asked, "[fd00::5]:5432");
  int fd = Connect((*fwd)->Port());
  ASSERT_GE(fd, 0);
  ::send(fd, "select 1", 8, 0);
  ::shutdown(fd, SHUT_WR);
  // Getting the answer proves two things: the end of input reached the far thread, and the
  // opposite direction stayed open after it.
  EXPECT_EQ(ReadAll(fd), "SELECT 1");
  ::close(fd);
  EXPECT_TRUE((*fwd)->Close());
  EXPECT_LT(Connect((*fwd)->Port()), 0) << "nothing listens after Close";
}

TEST(ForwarderTest, AnotherProcessCannotBorrowTheRoute) {
  std::atomic<int> dials{0};
  std::string asked;
  auto fwd = OpenReach(Upper(dials, asked), "db", 3306);
  ASSERT_TRUE(fwd);
  int port = (*fwd)->Port();
  // The child has a different process id, which is what makes it a stranger to the forwarder. It
  // leaves through _exit so that it doesn't run the parent's test teardown or flush copied
  // buffers.
  pid_t child = ::fork();
  if (child == 0) {
    int fd = Connect(port);
    // Exit code 2 means no connection at all, 1 means a byte came back, and 0 means the connection
    // ended without an answer.
    if (fd < 0) ::_exit(2);
    ::send(fd, "x", 1, MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    char c;
    ::_exit(::recv(fd, &c, 1, 0) > 0 ? 1 : 0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the other process got an answer through our route";
  // The forwarder runs in the parent, so a dial made for the child would show in this copy of the
  // counter.
  EXPECT_EQ(dials, 1) << "only the probe dialled";
  EXPECT_TRUE((*fwd)->Close());
}

TEST(ForwarderTest, ARouteThatFailsIsReportedAtOpen) {
  Reach broken{.Dial = [](const base::Context&, const std::string&, int) -> Dialed {
                 return base::Fail("the chat application is not connected on this computer");
               },
               .Describe = "the chat application"};
  auto fwd = OpenReach(broken, "10.0.0.9", 5432);
  ASSERT_FALSE(fwd);
  // The message joins the route's Describe, the target as host:port and the dialer's own error, in
  // that order.
  EXPECT_EQ(fwd.error().Message(),
            "the chat application could not open a connection to 10.0.0.9:5432: the chat application is not "
            "connected on this computer");
}

TEST(TunnelTest, RefusesBadCredentialsBeforeConnecting) {
  struct Case {
    const char* name;
    SSHConfig ssh;
    std::string want;
  };
  // The first two rows also carry a doubtful host key, so their expected messages pin the order:
  // login method and private key are judged before the host key. A host key of only white space
  // counts as absent, not as malformed.
  const Case cases[] = {
      {"no method",
       {.Host = "127.0.0.1", .User = "u", .HostKey = "ssh-ed25519 AAAA"},
       "the SSH connection needs a password or a private key"},
      {"unreadable key",
       {.Host = "127.0.0.1", .User = "u", .PrivateKey = "junk", .HostKey = "x"},
       "the SSH private key could not be read: "},
      {"blank host key",
       {.Host = "127.0.0.1", .User = "u", .Password = "p", .HostKey = " \n"},
       "the SSH host's known host key is required"},
      {"bad host key",
       {.Host = "127.0.0.1", .User = "u", .Password = "p", .HostKey = "ssh-ed25519 !!"},
       "the known host key could not be read: "},
  };
  for (const auto& c : cases) {
    auto t = OpenTunnel("db", 3306, std::nullopt, c.ssh);
    ASSERT_FALSE(t) << c.name;
    // Only the start is compared, since the text after the colon is the detail of the parse
    // failure.
    EXPECT_TRUE(t.error().Message().starts_with(c.want)) << c.name << ": " << t.error().Message();
  }
}

TEST(TunnelTest, AWrongPassphraseIsAnUnreadableKey) {
  // mkdtemp writes the final name into this buffer, so it has to be a writable array.
  char tmpl[] = "/tmp/kuv-key.XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  ASSERT_EQ(std::system(("ssh-keygen -q -t ed25519 -N right-words -f " + dir + "/k").c_str()), 0);
  std::ifstream in(dir + "/k");
  std::string key((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The key is already in memory, so the folder can go before the assertions that might leave the
  // test early.
  std::filesystem::remove_all(dir);
  SSHConfig ssh{.Host = "127.0.0.1", .User = "u", .PrivateKey = key, .Passphrase = "wrong words", .HostKey = "x"};
  auto t = OpenTunnel("db", 3306, std::nullopt, ssh);
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().Message().starts_with("the SSH private key could not be read: ")) << t.error().Message();
}

TEST(TunnelTest, ABastionThatCannotReachTheDatabase) {
  testing::SSHDTestServer sshd;
  if (!sshd.Start()) KUV_PEER_MISSING() << sshd.Why();
  // A port nothing listens on: the bastion logs us in but opens no channel.
  int port = kuv::testing::FreePort();
  auto t = OpenTunnel("127.0.0.1", port, std::nullopt, sshd.Config());
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().Message().starts_with(
      "the SSH host would not open a connection to 127.0.0.1:" + std::to_string(port) + ": "))
      << t.error().Message();

  // The same bastion, reached through a carried route.
  std::atomic<int> dials{0};
  Reach via{.Dial = [&](const base::Context&, const std::string& host, int p) -> Dialed {
              ++dials;
              int fd = Connect(p);
              if (host != "127.0.0.1" || fd < 0) return base::Fail("no route");
              return fd;
            },
            .Describe = "the chat application"};
  // The SSH server's own port doubles as the database address, because the bastion needs something
  // listening there to open a channel.
  auto carried = OpenTunnel("127.0.0.1", sshd.Port(), via, sshd.Config());
  ASSERT_TRUE(carried) << carried.error().Message();
  // One dial suffices: the route carries the SSH connection, and the way to the database is a
  // channel inside it.
  EXPECT_EQ(dials, 1);
  EXPECT_TRUE((*carried)->Close());
}

}  // namespace
}  // namespace kuv::datasource
