// The access tokens of the two kinds of authentication that produce their
// own: OAuth client credentials (asked of the token address) and a
// self-signed JSON Web Token. One cache serves every API tool of the
// server; tools with the same credentials on the same route share a token.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "apitool/http.h"
#include "apitool/settings.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace kuv::apitool {

class Tokens {
 public:
  explicit Tokens(std::shared_ptr<const Client> client, const base::Clock& clock = base::SystemClock());

  // The current token, fetched when there is none or less than a minute of
  // it is left; `client` (or the cache's own when null) asks for it.
  base::Result<std::string> For(const base::Context& ctx, const Client* client, std::string_view route,
                                const Auth& auth);
  // Drops the held token, so the next For fetches a new one.
  void Forget(std::string_view route, const Auth& auth);

  // The digest of the credentials and the route that names an entry.
  static std::string KeyOf(std::string_view route, const Auth& auth);

 private:
  struct Entry {
    std::mutex mu;
    std::string value;
    base::Time expires{};
  };
  std::shared_ptr<Entry> EntryFor(const std::string& key);
  base::Result<std::pair<std::string, base::Time>> Fetch(const base::Context& ctx, const Client& client,
                                                         const Auth& auth);

  std::shared_ptr<const Client> client_;
  const base::Clock& clock_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Entry>> held_;
};

// The body text on one line, cut at 200 bytes, for messages.
std::string Excerpt(std::string_view body);

}  // namespace kuv::apitool
