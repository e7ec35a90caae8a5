/*
 * Decides, by comparing a record before and after a change, whether it still points at the same
 * place and so which stored secrets may stay with it.
 */
#include "app/keptsecrets.h"

#include <algorithm>

#include <boost/url/parse.hpp>

#include "app/customtools.h"
#include "base/text.h"

namespace kuv::app {

bool AddressMoved(std::string_view from, std::string_view to) {
  auto a = boost::urls::parse_uri(base::TrimSpace(from));
  auto b = boost::urls::parse_uri(base::TrimSpace(to));
  // Text that does not parse as a URI has no parts to compare, so any difference beyond outer
  // spaces counts as a move.
  if (!a || !b) return base::TrimSpace(from) != base::TrimSpace(to);
  auto port = [](const boost::urls::url_view& u) -> std::string {
    if (u.has_port()) return std::string(u.port());
    const std::string scheme = base::AsciiLower(u.scheme());
    return scheme == "https" || scheme == "wss" ? "443" : scheme == "http" || scheme == "ws" ? "80" : "";
  };
  return base::AsciiLower(a->scheme()) != base::AsciiLower(b->scheme()) ||
         base::AsciiLower(a->host()) != base::AsciiLower(b->host()) || port(*a) != port(*b);
}

MCPSecretsKept KeptMCPSecrets(const model::MCPServer& before, const model::MCPServer& after, bool api_key_given,
                              bool client_secret_given) {
  // A new path on the same scheme, host and port keeps all three, the defaults of the struct.
  if (!AddressMoved(before.URL, after.URL)) return {};
  // Tokens are issued for one address: a new client secret does not make
  // them good for another.
  return MCPSecretsKept{.APIKey = api_key_given, .ClientSecret = client_secret_given, .SignIn = false};
}

bool ToolSettingsMoved(const base::Json& before, const base::Json& after,
                       const std::vector<std::string>& secret_paths) {
  auto plain = [&](const base::Json& config) {
    base::Json flat = FlattenConfig(config);
    for (auto it = flat.begin(); it != flat.end();) {
      const std::string& key = it.key();
      const bool secret = std::find(secret_paths.begin(), secret_paths.end(), key) != secret_paths.end();
      // Secrets and the grant are taken out of both sides, so entering a new password alone is no
      // move.
      if (secret || key == "grant" || key.starts_with("grant.")) {
        it = flat.erase(it);
      } else {
        ++it;
      }
    }
    return flat;
  };
  return plain(before) != plain(after);
}

}  // namespace kuv::app
