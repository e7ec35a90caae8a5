/*
 * Checks the response parser, the mailbox name coding and the client's exact bytes on the wire.
 * The parser and coding tests work on fixed strings. The client tests talk over a socket pair to
 * Peer, a small scripted server on its own thread, and then compare what it recorded. Each one
 * shuts down the client's end before the inner block closes, because Peer's destructor waits for
 * its thread to see the end of the stream.
 */
#include "mail/imap.h"

#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "base/base64.h"

namespace kuv::mail::imap {
namespace {

TEST(Parse, ReadsAtomsStringsLiteralsAndLists) {
  // The {5} in the line only marks the place; its bytes come in the second argument, as
  // ReadResponse would deliver them.
  auto v =
      Parse(R"(12 FETCH (UID 7 FLAGS (\Seen $Label) BODY[HEADER.FIELDS (TO CC)] {5} X "a \"q\" \\b" NIL))", {"hello"});
  ASSERT_TRUE(v.has_value()) << v.error().Message();
  ASSERT_EQ(v->size(), 3u);
  const Value& list = (*v)[2];
  ASSERT_TRUE(list.IsList());
  ASSERT_EQ(list.Items.size(), 9u);
  EXPECT_EQ(list.Items[3].Items[0].Text, "\\Seen");
  EXPECT_EQ(list.Items[4].Text, "BODY[HEADER.FIELDS (TO CC)]") << "brackets hold their spaces and parentheses";
  EXPECT_EQ(list.Items[5].Type, Value::kString);
  EXPECT_EQ(list.Items[5].Text, "hello");
  EXPECT_EQ(list.Items[6].Text, "X") << "the line goes on after the literal";
  EXPECT_EQ(list.Items[7].Text, "a \"q\" \\b");
  EXPECT_EQ(list.Items[8].Type, Value::kNil);
}

TEST(Parse, RefusesBrokenAnswers) {
  // In order: a list left open, a quote left open, a parenthesis never opened, and a marker with
  // no literal to go with it.
  for (const char* line : {"(a b", "\"open", "a)", "{3}"}) {
    EXPECT_FALSE(Parse(line, {}).has_value()) << line;
  }
}

// Three characters of 16 bits fill eight base64 digits exactly, as in the Japanese row. The emoji
// is a surrogate pair of 32 bits and needs six digits, the last padded with zeros.
TEST(Mailbox, ModifiedUTF7BothWays) {
  struct Case {
    const char* utf8;
    const char* wire;
  } cases[] = {
      {"INBOX", "INBOX"},
      {"Entwürfe", "Entw&APw-rfe"},
      {"a&b", "a&-b"},
      {"日本語", "&ZeVnLIqe-"},
      {"x\r\ny", "x&AA0ACg-y"},
      {"😀 mail", "&2D3eAA- mail"},
      {"INBOX\" DELETE \"Sent", "INBOX\" DELETE \"Sent"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeMailbox(c.utf8), c.wire) << c.utf8;
    EXPECT_EQ(DecodeMailbox(c.wire), c.utf8) << c.wire;
    EXPECT_TRUE(Quotable(EncodeMailbox(c.utf8))) << "a name always goes out as printable 7-bit text";
  }
  EXPECT_EQ(DecodeMailbox("odd&name"), "odd&name") << "not modified UTF-7: kept as written";
}

// A server on the other end of a socket pair that answers each command
// (its literals taken after a go-ahead) with what `answer` gives, and
// records everything it read.
struct Peer {
  int fd;
  // Each byte read, literals included, so a test can look for a command exactly as it was sent.
  std::string seen;
  std::thread t;
  Peer(int f, std::function<std::string(const std::string&)> answer) : fd(f) {
    t = std::thread([this, answer] {
      std::string command;
      (void)!write(fd, "* OK [CAPABILITY IMAP4rev1] ready\r\n", 35);
      char c;
      size_t literal = 0;
      while (read(fd, &c, 1) == 1) {
        seen.push_back(c);
        command.push_back(c);
        // Counts down the bytes of a literal so that a line break inside it does not end the
        // command.
        if (literal > 0) {
          --literal;
          continue;
        }
        if (c != '\n') continue;
        size_t open = command.rfind('{');
        // The command is not cleared here: the text after the literal belongs to it, and the
        // answer function gets the whole of it.
        if (command.ends_with("}\r\n") && open != std::string::npos) {
          literal = std::stoul(command.substr(open + 1));
          (void)!write(fd, "+ go ahead\r\n", 12);
          continue;
        }
        std::string out = answer(command);
        command.clear();
        if (!out.empty()) (void)!write(fd, out.data(), out.size());
      }
    });
  }
  ~Peer() {
    // Returns only once read fails or meets the end of the stream, so the client's end must be
    // shut down first. The descriptor is closed after the thread has stopped using it.
    t.join();
    close(fd);
  }
};

TEST(Client, TextFromOutsideIsQuotedOrSentAsALiteral) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  std::string seen;
  {
    // Echoes the tag of each command, as Run reads on until its own tag comes back.
    Peer peer(sv[1], [](const std::string& line) -> std::string {
      size_t sp = line.find(' ');
      if (sp == std::string::npos || line[0] != 'k') return "";
      std::string tag = line.substr(0, sp);
      if (line.find("SEARCH") != std::string::npos) return "* SEARCH 4 2\r\n" + tag + " OK done\r\n";
      return tag + " OK done\r\n";
    });
    Client client(std::make_unique<Conn>(base::Context::Background(), sv[0]));
    ASSERT_TRUE(client.Start().has_value());
    ASSERT_TRUE(client.Examine("INBOX\" DELETE \"Sent").has_value());
    auto uids = client.UIDSearch({Atom("TEXT"), Str("x\r\nk9 DELETE Sent")});
    ASSERT_TRUE(uids.has_value()) << uids.error().Message();
    // The order is the server's; nothing sorts the result.
    EXPECT_EQ(*uids, (std::vector<uint32_t>{4, 2}));
    auto words = client.UIDSearch({Atom("SUBJECT"), Str("Köln")});
    ASSERT_TRUE(words.has_value()) << words.error().Message();
    client.Logout();
    shutdown(sv[0], SHUT_RDWR);
    seen = peer.seen;
  }
  // The escaped quotes keep the whole name one argument, so DELETE stays part of a mailbox name.
  EXPECT_NE(seen.find("k1 EXAMINE \"INBOX\\\" DELETE \\\"Sent\"\r\n"), std::string::npos) << seen;
  // 17 bytes: one for x, two for the line break and 14 for the rest. The line break forces a
  // literal, and the count keeps "k9 DELETE Sent" data rather than a command.
  EXPECT_NE(seen.find("k2 UID SEARCH TEXT {17}\r\nx\r\nk9 DELETE Sent\r\n"), std::string::npos) << seen;
  // The literal counts bytes, not characters: ö takes two in UTF-8, so Köln makes 5.
  EXPECT_NE(seen.find("k3 UID SEARCH CHARSET UTF-8 SUBJECT {5}\r\nK\xc3\xb6ln\r\n"), std::string::npos) << seen;
}

TEST(Client, XOAuth2WithoutAnInitialResponseAnswersTheComplaintEmpty) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  std::string seen;
  {
    // Declared before the peer so that it outlives the thread, which holds it by reference. It
    // counts the lines received: the command, the encoded response, then the empty answer.
    int step = 0;
    Peer peer(sv[1], [&step](const std::string&) -> std::string {
      ++step;
      if (step == 1) return "+ \r\n";                          // after AUTHENTICATE XOAUTH2
      if (step == 2) return "+ eyJzdGF0dXMiOiI0MDEifQ==\r\n";  // the complaint
      return "k1 NO [AUTHENTICATIONFAILED] Invalid token\r\n";
    });
    Client client(std::make_unique<Conn>(base::Context::Background(), sv[0]));
    ASSERT_TRUE(client.Start().has_value());
    EXPECT_FALSE(client.Has("SASL-IR"));
    auto signed_in = client.AuthenticateXOAuth2("ada", "tok");
    ASSERT_FALSE(signed_in.has_value());
    EXPECT_EQ(signed_in.error().Message(), "[AUTHENTICATIONFAILED] Invalid token");
    shutdown(sv[0], SHUT_RDWR);
    client.Connection().Close();
    seen = peer.seen;
  }
  // Compares the whole exchange: the first line break ends the response, and the second is the
  // empty answer to the complaint.
  EXPECT_EQ(seen, "k1 AUTHENTICATE XOAUTH2\r\n" + base::Base64Encode(XOAuth2("ada", "tok")) + "\r\n\r\n");
}

}  // namespace
}  // namespace kuv::mail::imap
