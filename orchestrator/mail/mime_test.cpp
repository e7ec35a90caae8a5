/*
 * Tests the mail code mostly by round trip: an Outgoing goes through Write, the raw text is
 * checked for its headers and encodings, and Read has to give the content back. Reading is also
 * tested alone, on a handwritten message that mixes character sets, part types and one unreadable
 * part. Attachments come from temporary files, reopened on each use and removed at exit.
 */
#include "mail/mime.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>

namespace kuv::mail::mime {
namespace {

// Gives the first line of a header's value, so a folded value is cut at its first line break. The
// search starts with a line break, which means the very first header of the message is not found,
// and the name must match in case. The value begins after the break, the name and ": ", hence at +
// 4 + the name's length.
std::string Header(const std::string& raw, const std::string& name) {
  size_t at = raw.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "";
  size_t end = raw.find("\r\n", at + 2);
  return raw.substr(at + 4 + name.size(), end - at - 4 - name.size());
}

// The files the tests wrote, removed when the program ends.
struct Written {
  std::vector<std::string> paths;
  ~Written() {
    for (const auto& p : paths) std::remove(p.c_str());
  }
} written;

File TempFile(const std::string& name, const std::string& type, const std::string& bytes) {
  // A writable array, because mkstemp replaces the X's in place with the name it chose.
  char path[] = "/tmp/kuv-mime-XXXXXX";
  int fd = mkstemp(path);
  (void)!write(fd, bytes.data(), bytes.size());
  close(fd);
  std::string p = path;
  written.paths.push_back(p);
  // Holds its own copy of the path and opens the file anew on each call, so one Outgoing can be
  // both written and measured.
  return File{.Name = name, .MediaType = type, .Open = [p]() -> base::Result<filestore::File> {
                int f = open(p.c_str(), O_RDONLY);
                if (f < 0) return base::Fail("gone");
                return filestore::File(f, p);
              }};
}

// The base message for the writing tests: name and subject go beyond ASCII, and the run of 80
// letters is longer than the line limit checked below, which forces quoted-printable to break it.
Outgoing Plain() {
  return Outgoing{.From = "ada@example.test",
                  .Date = std::chrono::sys_days(std::chrono::year(2024) / 5 / 3),
                  .To = {{"Carol Ö", "carol@example.test"}},
                  .Subject = "Grüße",
                  .Text = "line one\nline two with a long tail " + std::string(80, 'x'),
                  .MessageID = "ID.1@example.test"};
}

TEST(Write, APlainMessageIsOneQuotedPrintablePart) {
  auto raw = Write(Plain());
  ASSERT_TRUE(raw.has_value()) << raw.error().Message();
  EXPECT_NE(raw->find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos) << *raw;
  EXPECT_NE(raw->find("Content-Transfer-Encoding: quoted-printable\r\n"), std::string::npos);
  // With neither HTML nor files the text is the whole body, and TextPart sets no disposition.
  EXPECT_EQ(raw->find("Content-Disposition"), std::string::npos);
  EXPECT_EQ(Header(*raw, "From"), "<ada@example.test>");
  // Either spelling of the header name is accepted, as Header compares case.
  EXPECT_EQ(Header(*raw, "Message-Id").empty() ? Header(*raw, "Message-ID") : Header(*raw, "Message-Id"),
            "<ID.1@example.test>");
  // With bare LF the blank line after the headers would show up as two LFs in a row; CR LF pairs
  // never do.
  EXPECT_EQ(raw->find("\n\n"), std::string::npos) << "every line ends in CR LF";
  for (size_t at = 0, next; (next = raw->find("\r\n", at)) != std::string::npos; at = next + 2) {
    EXPECT_LE(next - at, 78u) << raw->substr(at, next - at);
  }
  auto back = Read(*raw);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->Subject, "Grüße");
  EXPECT_EQ(Header(*raw, "Subject"), "=?utf-8?q?Gr=C3=BC=C3=9Fe?=");
  // Read leaves line breaks as they arrived, so the LF of the original comes back as CR LF, with a
  // final break the original did not have.
  EXPECT_EQ(back->Plain, "line one\r\nline two with a long tail " + std::string(80, 'x') + "\r\n");
  EXPECT_EQ(back->To, "Carol =?UTF-8?b?w5Y=?= <carol@example.test>") << "a name beyond ASCII as encoded words";
  Outgoing long_subject = Plain();
  // Too long for one encoded word: the first is full at 63 characters, after "Frei" in "Freitag",
  // and the second starts with "tag". The comparison thus shows that the fold adds no space to the
  // text.
  long_subject.Subject = "Überweisung für den Monat März, bitte bis Freitag prüfen und freigeben";
  auto folded = Read(Write(long_subject).value());
  EXPECT_EQ(folded.value().Subject, long_subject.Subject);
}

TEST(Write, TheOtherLayouts) {
  Outgoing alt = Plain();
  alt.HTML = "<p>hi</p>";
  Outgoing mixed = Plain();
  // The second file has no media type and so takes the fallback, checked below as
  // application/octet-stream.
  mixed.Files = {TempFile("Bericht März.pdf", "application/pdf", "PDF!"), TempFile("x", "", "bytes")};
  Outgoing both = alt;
  both.Files = {TempFile("a.txt", "text/plain", "attached")};
  both.InReplyTo = "c@x";
  both.References = {"a@x", "b@x"};

  auto a = Read(Write(alt).value()).value();
  EXPECT_EQ(a.HTML, "<p>hi</p>");
  // Both texts are marked inline, so Walk takes them as bodies.
  EXPECT_TRUE(a.Attachments.empty());

  auto raw = Write(mixed).value();
  // A parameter beyond ASCII is written in the RFC 2231 form, here in Latin-1, where "ä" is the
  // single byte E4.
  EXPECT_NE(raw.find("filename*=iso-8859-1''Bericht%20M%E4rz.pdf"), std::string::npos) << raw;
  EXPECT_NE(raw.find("Content-Type: application/octet-stream\r\n"), std::string::npos);
  auto m = Read(raw).value();
  ASSERT_EQ(m.Attachments.size(), 2u);
  EXPECT_EQ(m.Attachments[0].Name, "Bericht März.pdf");
  // The size of "PDF!" after decoding, not of its base64 form, which takes 8 characters.
  EXPECT_EQ(m.Attachments[0].Size, 4);
  EXPECT_EQ(m.Attachments[1].Type, "application/octet-stream");

  auto b = Read(Write(both).value()).value();
  EXPECT_EQ(b.HTML, "<p>hi</p>");
  ASSERT_EQ(b.Attachments.size(), 1u) << "a text file sent as an attachment stays one";
  // The id replied to, c@x, was not in the list given; Build appended it.
  EXPECT_EQ(b.References, (std::vector<std::string>{"a@x", "b@x", "c@x"}));

  Outgoing gone = Plain();
  gone.Files = {File{.Name = "lost.pdf", .Open = [] { return base::Result<filestore::File>(base::Fail("no")); }}};
  auto failed = Write(gone);
  ASSERT_FALSE(failed.has_value());
  // The error arrives without the "could not write the message" prefix, because it comes from
  // Build.
  EXPECT_EQ(failed.error().Message(), "the file lost.pdf could not be read: no");
  EXPECT_EQ(Measure(mixed).value(), static_cast<int64_t>(Write(mixed).value().size()))
      << "the count is what would be written (boundaries differ, not their length)";
}

TEST(Read, DecodesCharsetsAndSortsPartsIntoTextAndAttachments) {
  std::string raw =
      "From: =?iso-8859-1?q?J=F6rg?= <j@x.test>, plain@x.test\r\n"
      "To: Group: a@x.test, \"Q \\\"uote\" <b@x.test>;\r\n"
      "Subject: =?utf-8?q?caf=C3=A9?=\r\nDate: Fri, 03 May 2024 09:15:00 +0200\r\n"
      "Message-ID: <m1@x.test>\r\nReferences: <r1@x> <r2@x>\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=B\r\n\r\n"
      "--B\r\nContent-Type: text/plain; charset=iso-8859-1\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
      "Gr=FC=DFe\r\n"
      "--B\r\nContent-Type: text/calendar\r\n\r\nBEGIN:VCALENDAR\r\n"
      "--B\r\nContent-Type: image/png; name=dot.png\r\nContent-Transfer-Encoding: base64\r\n\r\niVBORw==\r\n"
      "--B\r\nContent-Type: text/plain; charset=x-no-such-charset\r\n\r\nlost\r\n"
      "--B\r\nContent-Type: application/pdf\r\nContent-Disposition: attachment; filename=after.pdf\r\n\r\nx\r\n"
      "--B--\r\n";
  auto m = Read(raw);
  ASSERT_TRUE(m.has_value());
  // The Latin-1 name is decoded and then written again by Mailbox as UTF-8 words; the address
  // without a name gets angle brackets.
  EXPECT_EQ(m->From, "=?UTF-8?b?SsO2cmc=?= <j@x.test>, <plain@x.test>");
  // Only the members of the group remain, and the escaped quotes survive being parsed and written
  // again.
  EXPECT_EQ(m->To, "<a@x.test>, \"Q \\\"uote\" <b@x.test>");
  EXPECT_EQ(m->Subject, "café");
  EXPECT_EQ(m->Date, "2024-05-03T09:15:00+02:00");
  EXPECT_EQ(m->MessageID, "m1@x.test");
  EXPECT_EQ(m->References, (std::vector<std::string>{"r1@x", "r2@x"}));
  // The bytes FC and DF are Latin-1 and arrive as UTF-8. No line break follows, since the one
  // before a boundary belongs to the boundary.
  EXPECT_EQ(m->Plain, "Grüße");
  // The picture has no disposition and is not text, so it is attached. The second text/plain fails
  // on its character set although a plain text is already stored, and after.pdf behind it is never
  // reached.
  ASSERT_EQ(m->Attachments.size(), 1u) << "the calendar is text; the walk stops at the unknown charset";
  EXPECT_EQ(m->Attachments[0].Name, "dot.png");
  EXPECT_EQ(m->Attachments[0].Type, "image/png");
  // Eight base64 characters with two of padding decode to 4 bytes.
  EXPECT_EQ(m->Attachments[0].Size, 4);
  EXPECT_TRUE(m->Broken);
  EXPECT_EQ(DateRFC3339("Fri, 03 May 2024 09:15:00 +0000"), "2024-05-03T09:15:00Z");
  EXPECT_EQ(DateRFC3339("not a date"), "");
}

TEST(ParseAddress, OneAddressOnly) {
  auto named = ParseAddress("Ada Lovelace <ada@x.test>");
  ASSERT_TRUE(named.has_value());
  EXPECT_EQ(named->Name, "Ada Lovelace");
  EXPECT_EQ(named->Addr, "ada@x.test");
  EXPECT_EQ(ParseAddress("ada@x.test").value().Name, "");
  // In turn: two addresses, text without an address, a group even with a single member, nothing
  // before the at sign and nothing after it.
  for (const char* bad : {"ada@x.test, bob@x.test", "just words", "team: a@x.test;", "@x.test", "ada@"}) {
    EXPECT_FALSE(ParseAddress(bad).has_value()) << bad;
  }
}

TEST(Mailbox, WrittenForms) {
  EXPECT_EQ(Mailbox("", "a@x", false), "<a@x>");
  EXPECT_EQ(Mailbox("", "a@x", true), "a@x");
  // The bare flag is set here as well but has no effect once there is a name.
  EXPECT_EQ(Mailbox("Ada \"A\"", "a@x", true), "\"Ada \\\"A\\\"\" <a@x>");
}

}  // namespace
}  // namespace kuv::mail::mime
