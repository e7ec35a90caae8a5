/*
 * Turns the stored JSON document into Settings, or into the first error that applies. The
 * connection and the policy are read first; the driver is then looked up, because its endpoint and
 * its capabilities decide which later checks and settings apply.
 */
#include "datasource/query/settings.h"

#include "base/jsonenc.h"
#include "base/text.h"
#include "sqlguard/analyzer.h"
#include "tool/template.h"

namespace kuv::datasource::query {

bool Valid(std::string_view access) {
  return access == kRead || access == kWrite || access == kBoth || access == kRecords;
}

base::Result<Settings> ParseConfig(std::string_view document) {
  const base::Error unreadable("the tool's configuration could not be read");
  auto parsed = base::ParseJson(document);
  if (!parsed || !parsed->is_object()) return base::Fail(unreadable);
  const base::Json& doc = *parsed;
  auto conn = ConfigFromJson(doc);
  if (!conn) return base::Fail(unreadable);
  Settings s;
  s.Connection = std::move(*conn);
  if (auto p = doc.find("policy"); p != doc.end() && !p->is_null()) {
    auto policy = sqlguard::PolicyFromJson(*p);
    if (!policy) return base::Fail(unreadable);
    s.Policy = std::move(*policy);
  }
  if (auto a = doc.find("access"); a != doc.end() && a->is_string()) s.Access = a->get<std::string>();

  // Comes before Get and the later uses of the key, so " MySQL " is looked up and kept as "mysql".
  s.Connection.Driver = base::AsciiLower(base::TrimSpace(s.Connection.Driver));
  auto driver = Get(s.Connection.Driver);
  if (!driver) return base::Fail(base::Errorf("unsupported database driver {}", base::Quote(s.Connection.Driver)));
  if (!Valid(s.Access)) return base::Fail("access must be read, write, or both");
  bool network = HasEndpoint(*driver);
  if (network) {
    if (base::TrimSpace(s.Connection.Host).empty() || base::TrimSpace(s.Connection.Database).empty()) {
      return base::Fail("a host and a database are required");
    }
  } else if (base::TrimSpace(s.Connection.Database).empty()) {
    return base::Fail("the database file is required");
  }
  bool chat = tool::ReachChat(document);
  // A file database has no transport, so TLS and SSH settings in the document are dropped without
  // an error.
  if (!network) {
    s.Connection.TLS = TLS{};
    s.Connection.SSH.reset();
  }
  if (s.Connection.TLS.Mode.empty()) s.Connection.TLS.Mode = "disable";
  if (auto v = s.Policy.Validate(); !v) return base::Fail(v.error());
  // Only an active policy needs an analyzer; an inactive one passes on any driver.
  if (s.Policy.Active() && !sqlguard::Supports(s.Connection.Driver)) {
    return base::Fail(
        "a table and field policy cannot be enforced on this kind of database yet, so it cannot be set here");
  }
  if (auto allow = doc.find("allow"); allow != doc.end() && allow->is_object()) {
    for (const auto& cap : driver->Capabilities()) {
      // Goes by the driver's own keys, so an unknown key under allow is ignored, and so is a value
      // that is not a string, such as JSON true.
      auto v = allow->find(cap.Key);
      if (v != allow->end() && v->is_string() && tool::Ticked(v->get<std::string>())) s.Allowed.insert(cap.Key);
    }
  }
  s.ThroughChat = network && chat;
  return s;
}

}  // namespace kuv::datasource::query
