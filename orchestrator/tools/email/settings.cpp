/*
 * Turns a settings document or a submitted form into a checked Config, and writes a Config back as
 * the text to store. A form goes through Nest, which builds the nested document, then as text
 * through ParseSettings, which trims, checks and fills in the hosted servers, and last through
 * Stored, which keeps what the kind of mailbox uses. ParseConfig adds the demand for a password
 * where no sign-in replaces it. Checks stop at the first failure, so their order decides which
 * sentence a person reads.
 */
#include "tools/email/settings.h"

#include <cmath>

#include "base/jsonenc.h"
#include "base/text.h"
#include "crypto/certificates.h"
#include "tool/template.h"

namespace kuv::tools::email {

using base::Errorf;
using base::Fail;
using base::Json;
using base::Result;

namespace {

// ParseSettings copies these over whatever servers the document names, so a hosted mailbox keeps
// its provider's hosts. Port 465 is encrypted from the start; 587 begins in the clear and is
// upgraded by STARTTLS.
const Server kGmailIMAP{"imap.gmail.com", 993, "tls"};
const Server kGmailSMTP{"smtp.gmail.com", 465, "tls"};
const Server kICloudIMAP{"imap.mail.me.com", 993, "tls"};
const Server kICloudSMTP{"smtp.mail.me.com", 587, "starttls"};
const Server kMicrosoftIMAP{"outlook.office365.com", 993, "tls"};
const Server kMicrosoftSMTP{"smtp.office365.com", 587, "starttls"};

bool ICloudDomain(std::string_view domain) {
  // Domain names ignore case, so ME.com has to match me.com.
  std::string d = base::AsciiLower(domain);
  return d == "icloud.com" || d == "me.com" || d == "mac.com";
}

// A text member: absent or null reads as empty; anything else but text
// makes the document unreadable.
bool Text(const Json& doc, const char* key, std::string& out) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// Follows the rule of Text: an absent or null member leaves the defaults (port 0, empty text) for
// CheckServer to judge, and a wrong type fails the whole document.
bool ServerOf(const Json& doc, const char* key, Server& out) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return true;
  if (!it->is_object()) return false;
  if (!Text(*it, "host", out.Host) || !Text(*it, "security", out.Security)) return false;
  auto port = it->find("port");
  if (port != it->end() && !port->is_null()) {
    if (!port->is_number_integer()) return false;
    auto v = port->get<int64_t>();
    // Without this range check the cast could turn a wrong number into a plausible one: 4294968289
    // would become 993.
    if (v < INT32_MIN || v > INT32_MAX) return false;
    out.Port = static_cast<int>(v);
  }
  return true;
}

// Trims the host in place, so the caller's Server holds the cleaned name afterwards.
Result<void> CheckServer(Server& s, std::string_view what) {
  s.Host = std::string(base::TrimSpace(s.Host));
  if (s.Host.empty()) return Fail(Errorf("the {} server is required", what));
  if (s.Host.find_first_of(" /:@") != std::string::npos) {
    return Fail(
        Errorf("the {} server should be a name like mail.example.com, with no address or port around it", what));
  }
  // Port 0 means left out, or not readable by FormPort, and gets its own sentence ahead of the
  // range check.
  if (s.Port == 0) return Fail(Errorf("the {} port is required", what));
  if (s.Port < 1 || s.Port > 65535) return Fail(Errorf("the {} port must be between 1 and 65535", what));
  // The match is exact, so "TLS" is refused. Server::Mode takes every word but "starttls" for TLS,
  // so an unchecked "STARTTLS" would pick the wrong mode.
  if (s.Security != "tls" && s.Security != "starttls") {
    return Fail(Errorf("choose how the {} connection is encrypted: SSL/TLS or STARTTLS", what));
  }
  return {};
}

// A form may carry the port as a number or as text. What cannot be read becomes 0, which
// CheckServer reports as missing, while 70000 passes through to get the range sentence. Fractions
// are cut: 587.9 gives 587.
int FormPort(const Json& v) {
  if (v.is_number_integer()) {
    auto n = v.get<int64_t>();
    return n < INT32_MIN || n > INT32_MAX ? 0 : static_cast<int>(n);
  }
  if (v.is_number_float()) {
    double d = std::trunc(v.get<double>());
    return d < INT32_MIN || d > INT32_MAX ? 0 : static_cast<int>(d);
  }
  if (v.is_string()) {
    std::string t(base::TrimSpace(v.get<std::string>()));
    if (t.empty()) return 0;
    size_t used = 0;
    try {
      long long n = std::stoll(t, &used, 10);
      // stoll stops at the first character that is no digit, so the count it used must equal the
      // length: "993x" uses 3 of 4 and gives 0.
      if (used != t.size() || n < INT32_MIN || n > INT32_MAX) return 0;
      return static_cast<int>(n);
    } catch (...) {
      return 0;
    }
  }
  return 0;
}

Json FormText(const Json& form, const char* key) {
  if (!form.is_object()) return "";
  auto it = form.find(key);
  if (it == form.end() || !it->is_string()) return "";
  return *it;
}

Json ServerJson(const Server& s) { return Json{{"host", s.Host}, {"port", s.Port}, {"security", s.Security}}; }

}  // namespace

std::string Config::IMAPUsername() const {
  if (Driver == "imap") return Username.empty() ? Address : Username;
  if (Driver == "icloud") {
    // An address at one of Apple's own domains signs in to IMAP with the part before the @; at
    // another domain the whole address is used. SMTPUsername gives the whole address in both
    // cases.
    size_t at = Address.find('@');
    if (at != std::string::npos && ICloudDomain(std::string_view(Address).substr(at + 1))) return Address.substr(0, at);
  }
  return Address;
}

std::string Config::SMTPUsername() const {
  if (Driver == "imap" && !Username.empty()) return Username;
  return Address;
}

bool Config::SignsIn() const { return Driver == "google" || Driver == "microsoft365"; }

std::string Config::PasswordName() const {
  if (Driver == "gmail") return "app password";
  if (Driver == "icloud") return "app-specific password";
  return "password";
}

// Meaningful just where SignsIn holds, since every driver but microsoft365 answers "Google".
std::string Config::Provider() const { return Driver == "microsoft365" ? "Microsoft" : "Google"; }

// Built on the first call and kept until the program ends, so callers may hold the reference. The
// keys are the driver words ParseSettings compares; a new kind needs a branch there too.
const std::vector<VariantInfo>& Variants() {
  static const std::vector<VariantInfo> kVariants = {
      {"gmail", "Gmail (app password)", "Gmail"},
      {"google", "Google Workspace (sign in with Google)", "Google Workspace"},
      {"microsoft365", "Microsoft 365 (sign in with Microsoft)", "Microsoft 365"},
      {"icloud", "iCloud Mail", "iCloud Mail"},
      {"imap", "Other mail server (IMAP and SMTP)", "IMAP and SMTP"},
  };
  return kVariants;
}

Result<Config> ParseSettings(std::string_view document) {
  Json doc = base::ParseJsonValue(document);
  Config c;
  if (doc.is_discarded() || !doc.is_object() || !Text(doc, "driver", c.Driver) || !Text(doc, "address", c.Address) ||
      !Text(doc, "username", c.Username) || !Text(doc, "password", c.Password) || !Text(doc, "client_id", c.ClientID) ||
      !Text(doc, "client_secret", c.ClientSecret) || !Text(doc, "tenant", c.Tenant) || !ServerOf(doc, "imap", c.IMAP) ||
      !ServerOf(doc, "smtp", c.SMTP) || !Text(doc, "ca_cert", c.CACert)) {
    return Fail("the settings could not be read");
  }
  // Password and ClientSecret are not trimmed: a space at either end may belong to the secret.
  c.Address = std::string(base::TrimSpace(c.Address));
  c.Username = std::string(base::TrimSpace(c.Username));
  c.ClientID = std::string(base::TrimSpace(c.ClientID));
  c.Tenant = std::string(base::TrimSpace(c.Tenant));
  if (auto ok = tool::CheckEmailAddress(c.Address); !ok) return Fail(ok.error());
  if (c.Driver.empty()) return Fail("choose the kind of mailbox");
  c.CACert = std::string(base::TrimSpace(c.CACert));
  if (c.Driver == "imap") {
    if (auto ok = CheckServer(c.IMAP, "incoming (IMAP)"); !ok) return Fail(ok.error());
    // No outgoing server: a mailbox that only reads.
    if (base::TrimSpace(c.SMTP.Host).empty()) {
      // The whole Server is reset because CanSend looks at Host alone: a host of two spaces would
      // otherwise count as one to send through.
      c.SMTP = Server{};
    } else if (auto ok = CheckServer(c.SMTP, "outgoing (SMTP)"); !ok) {
      return Fail(ok.error());
    }
    if (!c.CACert.empty()) {
      if (auto ok = crypto::CheckCertificatesPEM(c.CACert); !ok) return Fail(ok.error());
    }
  } else if (c.Driver == "gmail") {
    c.IMAP = kGmailIMAP;
    c.SMTP = kGmailSMTP;
    c.Username.clear();
  } else if (c.Driver == "google") {
    c.IMAP = kGmailIMAP;
    c.SMTP = kGmailSMTP;
    c.Username.clear();
    c.Tenant.clear();
    // Comes before the client ID check, so a personal address is pointed to the other kind instead
    // of being asked for an ID.
    if (tool::PersonalGoogle(c.Address)) {
      return Fail("a personal Gmail address signs in with an app password: choose Gmail (app password) for it");
    }
    if (c.ClientID.empty())
      return Fail("the client ID is required: it is on the OAuth client you made in Google Cloud");
  } else if (c.Driver == "icloud") {
    c.IMAP = kICloudIMAP;
    c.SMTP = kICloudSMTP;
    c.Username.clear();
  } else if (c.Driver == "microsoft365") {
    c.IMAP = kMicrosoftIMAP;
    c.SMTP = kMicrosoftSMTP;
    c.Username.clear();
    if (c.ClientID.empty()) {
      return Fail("the application (client) ID is required: it is on the app's Overview page in Microsoft Entra");
    }
    if (auto ok = tool::CheckTenant(c.Tenant); !ok) return Fail(ok.error());
  } else {
    return Fail(Errorf("{} is not a kind of mailbox this tool knows", base::Quote(c.Driver)));
  }
  if (c.Driver != "imap") {
    c.Username.clear();
    c.CACert.clear();
  }
  return c;
}

Result<Config> ParseConfig(std::string_view document) {
  auto c = ParseSettings(document);
  if (!c) return c;
  if (!c->SignsIn() && c->Password.empty()) return Fail(Errorf("the {} is required", c->PasswordName()));
  return c;
}

// Form keys are flat and dotted, the document is nested: "imap.host" becomes host inside imap.
// Nothing is refused here; missing or mistyped text becomes "" and ParseSettings finds the fault.
Json Nest(std::string_view variant, const Json& form) {
  Json m = Json::object();
  m["driver"] = std::string(variant);
  m["address"] = FormText(form, "address");
  m["password"] = FormText(form, "password");
  if (variant == "google" || variant == "microsoft365") {
    m["client_id"] = FormText(form, "client_id");
    m["client_secret"] = FormText(form, "client_secret");
    m["tenant"] = FormText(form, "tenant");
  }
  if (variant == "imap") {
    m["username"] = FormText(form, "username");
    m["ca_cert"] = FormText(form, "ca_cert");
    for (const char* side : {"imap", "smtp"}) {
      std::string prefix(side);
      auto value = [&](const char* key) -> Json {
        std::string k = prefix + "." + key;
        if (!form.is_object()) return nullptr;
        auto it = form.find(k);
        return it == form.end() ? Json(nullptr) : *it;
      };
      Json host = value("host");
      Json security = value("security");
      m[prefix] = Json{{"host", host.is_string() ? host : Json("")},
                       {"port", FormPort(value("port"))},
                       {"security", security.is_string() ? security : Json("")}};
    }
  }
  return m;
}

// Members are written in the order they are set, and the tests compare the exact text, so moving a
// line changes the result.
Result<std::string> Stored(const Config& c) {
  Json out = Json::object();
  out["driver"] = c.Driver;
  out["address"] = c.Address;
  if (c.Driver == "google" || c.Driver == "microsoft365") {
    if (!c.ClientID.empty()) out["client_id"] = c.ClientID;
    if (!c.ClientSecret.empty()) out["client_secret"] = c.ClientSecret;
    if (c.Driver == "microsoft365" && !c.Tenant.empty()) out["tenant"] = c.Tenant;
  } else if (c.Driver == "imap") {
    if (!c.Password.empty()) out["password"] = c.Password;
    if (!c.Username.empty()) out["username"] = c.Username;
    out["imap"] = ServerJson(c.IMAP);
    if (c.CanSend()) out["smtp"] = ServerJson(c.SMTP);
    if (!c.CACert.empty()) out["ca_cert"] = c.CACert;
  } else {
    if (!c.Password.empty()) out["password"] = c.Password;
  }
  try {
    // dump throws on text that is not valid UTF-8.
    return out.dump();
  } catch (...) {
    return Fail("the settings could not be encoded");
  }
}

}  // namespace kuv::tools::email
