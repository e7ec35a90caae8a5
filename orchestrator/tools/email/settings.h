// The settings of one e-mail tool: the kind of mailbox, the account, and
// the two servers (filled in from the presets of the hosted services), read
// from and written to the tool's settings document.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "mail/conn.h"

namespace kuv::tools::email {

struct Server {
  std::string Host;
  int Port = 0;
  std::string Security;  // "tls" or "starttls"

  mail::Security Mode() const { return Security == "starttls" ? mail::Security::kSTARTTLS : mail::Security::kTLS; }
};

struct Config {
  std::string Driver;
  std::string Address;
  std::string Username;
  std::string Password;
  Server IMAP;
  Server SMTP;
  std::string ClientID;
  std::string ClientSecret;
  std::string Tenant;
  // The servers' own authority (PEM), trusted for them instead of the
  // system's; empty: the system's. Other mail server only.
  std::string CACert;

  // A mailbox without an outgoing server only reads (other mail server).
  bool CanSend() const { return !SMTP.Host.empty(); }
  std::string IMAPUsername() const;
  std::string SMTPUsername() const;
  // Google Workspace and Microsoft 365 sign in with an OAuth grant.
  bool SignsIn() const;
  // "app password", "app-specific password" or "password".
  std::string PasswordName() const;
  // "Microsoft" or "Google".
  std::string Provider() const;
};

struct VariantInfo {
  std::string Key;
  std::string Label;
  std::string Connects;
};

// The five kinds of mailbox in the order the console lists them.
const std::vector<VariantInfo>& Variants();

// Reads and checks a settings document; a missing password is no error.
base::Result<Config> ParseSettings(std::string_view document);
// The same, and a password-signed mailbox must have its password.
base::Result<Config> ParseConfig(std::string_view document);

// The settings map made from a submitted form.
base::Json Nest(std::string_view variant, const base::Json& form);
// The document stored for a read config: only what the variant keeps.
base::Result<std::string> Stored(const Config& c);

}  // namespace kuv::tools::email
