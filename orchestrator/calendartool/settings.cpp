/*
 * Turns a calendar account's settings JSON into a checked Config, and a submitted form into the
 * smaller document that is stored. ParseSettings does the shared work: it rejects unreadable
 * input, trims, clears fields the chosen driver does not use and checks the rest, but lets secrets
 * be missing. ParseConfig runs it and then also demands the link or password. StoredConfig builds
 * a document from the form, sends it through ParseSettings and writes out just that driver's keys.
 * Nothing is kept between calls, and failures come back as messages worded for the person filling
 * in the form.
 */
#include "calendartool/settings.h"

#include <fmt/format.h>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "base/jsonenc.h"
#include "base/text.h"
#include "crypto/certificates.h"
#include "tool/template.h"

namespace kuv::calendartool {

namespace {

constexpr std::string_view kExampleServer = "https://cloud.example.com/remote.php/dav";
constexpr std::string_view kExampleFeed = "https://calendar.example.com/calendar/ical/.../basic.ics";

// A missing key, a null and a value of another type all read as an empty string. ParseSettings
// rejects wrong types beforehand; StoredConfig does not, so a number in a submitted form simply
// becomes blank.
std::string Member(const base::Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

std::string Trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

}  // namespace

base::Result<void> CheckServer(std::string_view server) {
  if (server.empty()) {
    return base::Fail(fmt::format("the server address is required: the CalDAV address your provider publishes, like {}",
                                  kExampleServer));
  }
  auto parsed = boost::urls::parse_uri(server);
  if (!parsed || parsed->host().empty()) {
    return base::Fail(fmt::format("the server address should be a full address, like {}", kExampleServer));
  }
  std::string scheme = base::AsciiLower(parsed->scheme());
  if (scheme == "http") {
    return base::Fail(
        "the server address must start with https://: a password sent unencrypted is a password given away");
  }
  if (scheme != "https") return base::Fail("the server address must start with https://");
  return {};
}

base::Result<std::string> FeedURL(std::string_view link) {
  auto parsed = boost::urls::parse_uri(link);
  if (!parsed || parsed->host().empty()) {
    return base::Fail(fmt::format("the calendar's link should be a full address, like {}", kExampleFeed));
  }
  // The parse result is only a view of link; an owning copy is needed before the scheme can be
  // replaced.
  boost::urls::url u(*parsed);
  std::string scheme = base::AsciiLower(u.scheme());
  if (scheme == "webcal" || scheme == "webcals") {
    scheme = "https";
  } else if (scheme != "http" && scheme != "https") {
    return base::Fail("the calendar's link must start with https://, http:// or webcal://");
  }
  u.set_scheme(scheme);
  return std::string(u.buffer());
}

base::Result<Config> ParseSettings(std::string_view config_json) {
  base::Json j = base::ParseJsonValue(config_json);
  if (j.is_discarded() || !j.is_object()) return base::Fail("the settings could not be read");
  // Wrong types must be refused before Member reads them, or {"driver":7} would pass for a blank
  // driver. A null is let through and counts as blank.
  for (const char* key : {"driver", "server", "username", "password", "feed", "address", "client_id", "client_secret",
                          "tenant", "ca_cert"}) {
    auto it = j.find(key);
    if (it != j.end() && !it->is_string() && !it->is_null()) return base::Fail("the settings could not be read");
  }
  // Driver, Password and ClientSecret are taken exactly as written. That makes " caldav" an
  // unknown kind, and keeps spaces that may belong to a secret.
  Config c{
      .Driver = Member(j, "driver"),
      .Server = Trimmed(Member(j, "server")),
      .Username = Trimmed(Member(j, "username")),
      .Password = Member(j, "password"),
      .Feed = Trimmed(Member(j, "feed")),
      .Address = Trimmed(Member(j, "address")),
      .ClientID = Trimmed(Member(j, "client_id")),
      .ClientSecret = Member(j, "client_secret"),
      .Tenant = Trimmed(Member(j, "tenant")),
      .CACert = Trimmed(Member(j, "ca_cert")),
  };
  if (c.Driver != kCalDAV) c.CACert.clear();
  if (c.Driver.empty()) return base::Fail("choose the kind of calendar");
  if (c.Driver == kICal) {
    c.Server.clear();
    c.Username.clear();
    c.Password.clear();
    // A blank link is accepted here so that settings can be handled without their secret;
    // ParseConfig is what requires it.
    if (!c.Feed.empty()) {
      auto feed = FeedURL(c.Feed);
      if (!feed) return base::Fail(feed.error());
      c.Feed = *feed;
    }
  } else if (c.Driver == kCalDAV) {
    c.Feed.clear();
    if (c.Username.empty()) return base::Fail("the username is required");
    if (auto ok = CheckServer(c.Server); !ok) return base::Fail(ok.error());
    if (!c.CACert.empty()) {
      if (auto ok = crypto::CheckCertificatesPEM(c.CACert); !ok) return base::Fail(ok.error());
    }
  } else if (c.Driver == kICloud) {
    // Whatever server was submitted is replaced, so the account's password goes to the fixed
    // address only.
    c.Server = std::string(kICloudServer);
    c.Feed.clear();
    if (c.Username.empty()) return base::Fail("the Apple Account email is required: it is what iCloud signs in with");
  } else if (c.Driver == kGoogle || c.Driver == kMicrosoft365) {
    c.Server.clear();
    c.Username.clear();
    c.Password.clear();
    c.Feed.clear();
    if (auto ok = tool::CheckEmailAddress(c.Address); !ok) return base::Fail(ok.error());
    if (c.Driver == kGoogle) {
      c.Tenant.clear();
      // This comes before the client ID check, so someone with a personal account is pointed to
      // the published link instead of being asked for an OAuth client first.
      if (tool::PersonalGoogle(c.Address)) {
        return base::Fail(
            "a personal Google calendar is read through its secret address: choose Published calendar link (read "
            "only) for it");
      }
      if (c.ClientID.empty()) {
        return base::Fail("the client ID is required: it is on the OAuth client you made in Google Cloud");
      }
    } else {
      if (c.ClientID.empty()) {
        return base::Fail(
            "the application (client) ID is required: it is on the app's Overview page in Microsoft Entra");
      }
      if (auto ok = tool::CheckTenant(c.Tenant); !ok) return base::Fail(ok.error());
    }
  } else {
    return base::Fail(fmt::format("{} is not a kind of calendar this tool knows", base::Quote(c.Driver)));
  }
  return c;
}

// Adds the demand for secrets to ParseSettings. A missing client secret is not an error in either
// function.
base::Result<Config> ParseConfig(std::string_view config_json) {
  auto c = ParseSettings(config_json);
  if (!c) return c;
  if (c->Driver == kICal && c->Feed.empty()) return base::Fail("the calendar's link is required");
  if ((c->Driver == kCalDAV || c->Driver == kICloud) && c->Password.empty()) {
    return base::Fail(fmt::format("the {} is required", c->Driver == kCalDAV ? "password" : "app-specific password"));
  }
  return c;
}

base::Result<std::string> StoredConfig(std::string_view variant, const base::Json& settings) {
  base::Json nested = base::Json::object();
  nested["driver"] = std::string(variant);
  // Trims each value it copies, passwords and client secrets included, which ParseSettings itself
  // would leave untouched.
  auto take = [&](const char* key) { nested[key] = Trimmed(Member(settings, key)); };
  if (variant == kICal) {
    take("feed");
  } else if (variant == kGoogle || variant == kMicrosoft365) {
    for (const char* key : {"address", "client_id", "client_secret", "tenant"}) take(key);
  } else {
    // An unknown variant also lands here; ParseSettings below then refuses it by name.
    for (const char* key : {"server", "username", "password"}) take(key);
    if (variant == kCalDAV) take("ca_cert");
  }
  std::string encoded;
  // dump reports text it cannot encode by throwing; the throw is turned into a Result here and
  // again at the end.
  try {
    encoded = nested.dump();
  } catch (const std::exception&) {
    return base::Fail("the settings could not be encoded");
  }
  auto c = ParseSettings(encoded);
  if (!c) return base::Fail(c.error());
  // Values come from the checked Config, not from the form, so the stored link already has its
  // final scheme. A blank password is still written as "", and the iCloud server is left out
  // because ParseSettings supplies it on each read.
  base::Json out = base::Json::object();
  out["driver"] = c->Driver;
  if (c->Driver == kGoogle || c->Driver == kMicrosoft365) {
    out["address"] = c->Address;
    out["client_id"] = c->ClientID;
    out["client_secret"] = c->ClientSecret;
    if (c->Driver == kMicrosoft365) out["tenant"] = c->Tenant;
  } else if (c->Driver == kICloud) {
    out["username"] = c->Username;
    out["password"] = c->Password;
  } else if (c->Driver == kICal) {
    out["feed"] = c->Feed;
  } else {
    out["server"] = c->Server;
    out["username"] = c->Username;
    out["password"] = c->Password;
    if (!c->CACert.empty()) out["ca_cert"] = c->CACert;
  }
  try {
    return out.dump();
  } catch (const std::exception&) {
    return base::Fail("the settings could not be encoded");
  }
}

// Falls back to UTC in three cases: no lookup function, an empty name, or a name LoadZone cannot
// load.
Zone Viewer(const Zones& zones, const base::Context& ctx, int64_t user_id) {
  if (zones) {
    std::string name = zones(ctx, user_id);
    if (!name.empty()) {
      if (auto z = LoadZone(name)) return *z;
    }
  }
  return UTC();
}

}  // namespace kuv::calendartool
