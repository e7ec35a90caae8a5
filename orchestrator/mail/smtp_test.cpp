/*
 * Checks the two pure helpers, Stuffed and CheckAddress, on tables of inputs, then runs a Client
 * over a local socket pair to see that a refused address leaves the wire empty.
 */
#include "mail/smtp.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace kuv::mail::smtp {
namespace {

TEST(Stuffed, NoLineEndsTheDataEarly) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"a\r\n.\r\nb", "a\r\n..\r\nb\r\n.\r\n"},
      {"a\n.\nb\n", "a\r\n..\r\nb\r\n.\r\n"},
      {"a\r.\rb", "a\r\n..\r\nb\r\n.\r\n"},
      {".", "..\r\n.\r\n"},
      {"..x\r\n", "...x\r\n.\r\n"},
      {"", ".\r\n"},
      {"x.y\n", "x.y\r\n.\r\n"},
  };
  // For ".", the dot is doubled, the open line is closed and the end marker follows.
  for (const auto& c : cases) EXPECT_EQ(Stuffed(c.in), c.out) << c.in;
}

TEST(CheckAddress, RefusesWhatCouldEndACommand) {
  EXPECT_TRUE(CheckAddress("ada@example.test").has_value());
  for (const char* bad : {"a@b.test>\r\nRCPT TO:<x@y", "a@b\n", "a\r@b", "<a@b>"}) {
    EXPECT_FALSE(CheckAddress(bad).has_value()) << bad;
  }
  // The explicit length keeps the NUL inside the string; a plain literal would stop at it and pass
  // as "a".
  EXPECT_FALSE(CheckAddress(std::string("a\0@b", 4)).has_value());
}

TEST(Client, ARefusedAddressSendsNothing) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  Client client(std::make_unique<Conn>(base::Context::Background(), sv[0]));
  EXPECT_FALSE(client.Mail("a@b.test> SIZE=1\r\nRCPT TO:<c@d.test", 10).has_value());
  EXPECT_FALSE(client.Rcpt("c@d.test>\r\nDATA").has_value());
  // Reading an empty but open socket would block forever; in non-blocking mode it returns -1 at
  // once.
  fcntl(sv[1], F_SETFL, O_NONBLOCK);
  char buf[16];
  EXPECT_LT(read(sv[1], buf, sizeof buf), 0) << "nothing reached the server";
  close(sv[1]);
}

}  // namespace
}  // namespace kuv::mail::smtp
