/*
 * Each public step of the client comes down to Command, which writes one line and collects the
 * whole reply with ReadReply, and Expect, which turns a reply into success or an error holding the
 * server's words. Hello and StartTLS fill ext_, and Has, AuthMethods and SizeLimit only search
 * that list, so they find nothing before the greeting. A message takes Mail, Rcpt, Data, Write and
 * EndData in that order.
 */
#include "mail/smtp.h"

#include <algorithm>
#include <charconv>

#include "base/base64.h"
#include "base/text.h"

namespace kuv::mail::smtp {

using base::Errorf;
using base::Fail;
using base::Result;

namespace {

constexpr size_t kSmtpLineLimit = size_t{64} * 1024;

}  // namespace

std::string Stuffed(std::string_view m) {
  std::string out;
  // The capacity is an estimate: a 1000-byte message reserves 1000 + 20 + 8 = 1028 bytes, and the
  // string grows if more are needed.
  out.reserve(m.size() + m.size() / 50 + 8);
  bool line_start = true;
  for (size_t i = 0; i < m.size(); ++i) {
    char c = m[i];
    if (c == '\r' || c == '\n') {
      // A CR LF pair is consumed as one line break; without the skip its LF would produce a
      // second, empty line.
      if (c == '\r' && i + 1 < m.size() && m[i + 1] == '\n') ++i;
      out.append("\r\n");
      line_start = true;
      continue;
    }
    if (line_start && c == '.') out.push_back('.');
    out.push_back(c);
    line_start = false;
  }
  // An unfinished last line is closed first, because the final dot must stand on a line of its
  // own: "a" becomes "a", CR LF, ".", CR LF. An empty message yields the dot line alone.
  if (!line_start) out.append("\r\n");
  out.append(".\r\n");
  return out;
}

Result<void> CheckAddress(std::string_view address) {
  for (char c : address) {
    if (c == '\r' || c == '\n' || c == '\0' || c == '<' || c == '>') {
      return Fail(Errorf("{} cannot be used as an address", base::Quote(address)));
    }
  }
  return {};
}

void Client::Arm(base::Duration d) {
  conn_->SetDeadline(std::chrono::steady_clock::now() +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(d));
}

// Collects lines until one has no "-" after its code. "250-mx", "250-SIZE 1000" and "250 STARTTLS"
// give code 250 and the text "mx", "SIZE 1000", "STARTTLS" joined by newlines.
Result<Reply> Client::ReadReply() {
  Reply r;
  for (;;) {
    auto line = conn_->ReadLine(kSmtpLineLimit);
    if (!line) return Fail(line.error());
    int code = 0;
    if (line->size() < 3 || std::from_chars(line->data(), line->data() + 3, code).ec != std::errc()) {
      return Fail(Errorf("the server answered {}", base::Quote(line->substr(0, 100))));
    }
    // Code 0 means that no line has been read yet; after that each line must repeat the first
    // one's code.
    if (r.Code != 0 && code != r.Code) return Fail(Errorf("the server answered a mixed reply"));
    r.Code = code;
    if (!r.Text.empty()) r.Text.push_back('\n');
    r.Text.append(line->size() > 4 ? line->substr(4) : "");
    if (line->size() < 4 || (*line)[3] != '-') return r;
  }
}

Result<Reply> Client::Command(std::string_view line) {
  if (command_timeout_) Arm(*command_timeout_);
  std::string out(line);
  out.append("\r\n");
  if (auto w = conn_->Write(out); !w) return Fail(w.error());
  return ReadReply();
}

// Only the first digit is compared, so 251 satisfies a wanted 250, while 334 does not satisfy 235.
Result<void> Client::Expect(const Result<Reply>& reply, int want) {
  if (!reply) return Fail(reply.error());
  if (reply->Code / 100 == want / 100) return {};
  std::string text = reply->Text;
  std::replace(text.begin(), text.end(), '\n', ' ');
  return Fail(Errorf("{} {}", reply->Code, text));
}

Result<void> Client::Hello(std::string_view name) {
  // The greeting comes unasked, so no Command has set a deadline for it yet.
  if (command_timeout_) Arm(*command_timeout_);
  auto greeting = ReadReply();
  if (auto g = Expect(greeting, 220); !g) return g;
  auto ehlo = Command(fmt::format("EHLO {}", name));
  if (!ehlo) return Fail(ehlo.error());
  if (ehlo->Code / 100 != 2) {
    ext_.clear();
    return Expect(Command(fmt::format("HELO {}", name)), 250);
  }
  auto lines = base::Split(ehlo->Text, "\n");
  // The first line of the reply is the server's own introduction and is dropped; a one-line reply
  // leaves the list empty.
  ext_.assign(lines.size() > 1 ? lines.begin() + 1 : lines.end(), lines.end());
  return {};
}

Result<void> Client::StartTLS(const TLSConfig& tls, std::string_view name) {
  if (!Has("STARTTLS")) return Fail(Errorf("the server does not offer STARTTLS"));
  if (auto r = Expect(Command("STARTTLS"), 220); !r) return r;
  if (auto h = conn_->Handshake(tls); !h) return h;
  // Extensions announced before encryption no longer count. Clearing them before the new EHLO also
  // leaves none behind if that command fails.
  ext_.clear();
  auto ehlo = Command(fmt::format("EHLO {}", name));
  if (auto r = Expect(ehlo, 250); !r) return r;
  auto lines = base::Split(ehlo->Text, "\n");
  ext_.assign(lines.size() > 1 ? lines.begin() + 1 : lines.end(), lines.end());
  return {};
}

bool Client::Has(std::string_view extension) const {
  for (const auto& l : ext_) {
    // Only the first word is compared, so "SIZE 1000" answers to "size".
    std::string_view word = std::string_view(l).substr(0, l.find(' '));
    if (base::EqualFoldAscii(word, extension)) return true;
  }
  return false;
}

std::vector<std::string> Client::AuthMethods() const {
  std::vector<std::string> out;
  for (const auto& l : ext_) {
    std::string up = base::AsciiUpper(l);
    if (!up.starts_with("AUTH ") && !up.starts_with("AUTH=")) continue;
    // Both "AUTH " and "AUTH=" are five characters long, so one offset serves either spelling.
    // Doubled spaces give empty pieces, which are skipped.
    for (auto& m : base::Split(up.substr(5), " ")) {
      if (!m.empty()) out.push_back(m);
    }
  }
  return out;
}

int64_t Client::SizeLimit() const {
  for (const auto& l : ext_) {
    std::string up = base::AsciiUpper(l);
    if (up == "SIZE" || !up.starts_with("SIZE ")) continue;
    int64_t n = 0;
    std::string_view digits = std::string_view(up).substr(5);
    if (std::from_chars(digits.data(), digits.data() + digits.size(), n).ec == std::errc()) return n;
  }
  return 0;
}

Result<void> Client::AuthPlain(std::string_view user, std::string_view password) {
  std::string blob;
  blob.push_back('\0');
  blob.append(user);
  blob.push_back('\0');
  blob.append(password);
  // The reply must be final: a 334 asking for more counts as a failure here.
  return Expect(Command("AUTH PLAIN " + base::Base64Encode(blob)), 235);
}

Result<void> Client::AuthLogin(std::string_view user, std::string_view password) {
  if (auto r = Expect(Command("AUTH LOGIN"), 334); !r) return r;
  if (auto r = Expect(Command(base::Base64Encode(user)), 334); !r) return r;
  return Expect(Command(base::Base64Encode(password)), 235);
}

Result<void> Client::AuthXOAuth2(std::string_view user, std::string_view token) {
  auto reply = Command("AUTH XOAUTH2 " + base::Base64Encode(XOAuth2(user, token)));
  if (reply && reply->Code == 334) reply = Command("");  // the server's complaint, answered empty
  return Expect(reply, 235);
}

Result<void> Client::Mail(std::string_view from, int64_t size) {
  if (auto c = CheckAddress(from); !c) return c;
  std::string line = fmt::format("MAIL FROM:<{}>", from);
  if (Has("SIZE") && size > 0) line += fmt::format(" SIZE={}", size);
  return Expect(Command(line), 250);
}

Result<void> Client::Rcpt(std::string_view to) {
  if (auto c = CheckAddress(to); !c) return c;
  return Expect(Command(fmt::format("RCPT TO:<{}>", to)), 250);
}

Result<void> Client::Data() { return Expect(Command("DATA"), 354); }

Result<void> Client::Write(std::string_view message) {
  if (data_timeout_) Arm(*data_timeout_);
  return conn_->Write(Stuffed(message));
}

// Sets no deadline of its own, so the wait for the verdict runs under the one Write armed when a
// data timeout is set.
Result<void> Client::EndData() { return Expect(ReadReply(), 250); }

bool Client::Quit() {
  const bool answered = Expect(Command("QUIT"), 221).has_value();
  conn_->Close();
  return answered;
}

}  // namespace kuv::mail::smtp
