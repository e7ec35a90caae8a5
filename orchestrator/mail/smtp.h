// A small SMTP submission client: greeting, EHLO (HELO when refused),
// STARTTLS, AUTH PLAIN, LOGIN and XOAUTH2, MAIL FROM with SIZE, RCPT, DATA
// and QUIT. The data is dot-stuffed and every line ends in CR LF, so no line
// of a message can end it early; an address that could end a command early
// is refused before anything is sent.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "mail/conn.h"

namespace kuv::mail::smtp {

// What the server said: its code and the text of every line.
struct Reply {
  int Code = 0;
  std::string Text;
};

// The data as it goes on the wire: lines ending in CR LF (a bare CR or LF
// becomes one), a line starting with "." gets another in front, and the
// closing ".".
std::string Stuffed(std::string_view message);

// Whether an address may stand in MAIL FROM or RCPT TO: no CR, LF, NUL,
// "<" or ">".
base::Result<void> CheckAddress(std::string_view address);

class Client {
 public:
  explicit Client(std::unique_ptr<Conn> conn) : conn_(std::move(conn)) {}

  Conn& Connection() { return *conn_; }
  // The greeting and EHLO (HELO when EHLO is refused).
  base::Result<void> Hello(std::string_view name);
  // STARTTLS, the handshake and EHLO again.
  base::Result<void> StartTLS(const TLSConfig& tls, std::string_view name);
  bool Has(std::string_view extension) const;
  // The methods of the AUTH extension, in upper case.
  std::vector<std::string> AuthMethods() const;
  // The SIZE limit the server states; 0 when it states none.
  int64_t SizeLimit() const;

  base::Result<void> AuthPlain(std::string_view user, std::string_view password);
  base::Result<void> AuthLogin(std::string_view user, std::string_view password);
  base::Result<void> AuthXOAuth2(std::string_view user, std::string_view token);
  base::Result<void> Mail(std::string_view from, int64_t size);
  base::Result<void> Rcpt(std::string_view to);
  base::Result<void> Data();
  // Writes the stuffed message; the failure of the writing alone.
  base::Result<void> Write(std::string_view message);
  // Waits for the verdict on the data just written.
  base::Result<void> EndData();
  // QUIT, then the connection is closed. True when the server answered the
  // goodbye: a caller that is done with the server may leave it unread.
  bool Quit();

  // Replaces the deadline for each command from here on.
  void CommandTimeout(base::Duration d) { command_timeout_ = d; }
  void DataTimeout(base::Duration d) { data_timeout_ = d; }

 private:
  base::Result<Reply> ReadReply();
  base::Result<Reply> Command(std::string_view line);
  base::Result<void> Expect(const base::Result<Reply>& reply, int want);
  void Arm(base::Duration d);

  std::unique_ptr<Conn> conn_;
  std::vector<std::string> ext_;  // EHLO lines after the first, as sent
  std::optional<base::Duration> command_timeout_;
  std::optional<base::Duration> data_timeout_;
};

}  // namespace kuv::mail::smtp
