/*
 * Supplies access tokens from a cache keyed by a digest of the credentials and the route. For
 * finds or makes the entry under the map's lock, then holds only the entry's lock while it checks
 * the expiry and, if needed, runs Fetch, so a slow authorization server delays only callers of the
 * same entry. Fetch either signs a token locally or posts a client credentials request and reads
 * the JSON answer. A failure is returned and not stored, so the next call tries again.
 */
#include "apitool/tokens.h"

#include <openssl/evp.h>

#include "apitool/jwt.h"
#include "base/base64.h"
#include "base/excerpt.h"
#include "base/formescape.h"
#include "base/json.h"
#include "base/jsonenc.h"
#include "base/text.h"

namespace kuv::apitool {

namespace {

constexpr size_t kTokenAnswerLimit = 1024 * 1024;

}  // namespace

Tokens::Tokens(std::shared_ptr<const Client> client, const base::Clock& clock)
    : client_(std::move(client)), clock_(clock) {}

std::string Tokens::KeyOf(std::string_view route, const Auth& auth) {
  // The secrets are part of the key, so a tool whose secret was edited stops using the token
  // fetched with the old one. Hashing keeps the secrets themselves out of the map's keys.
  const std::string_view parts[] = {auth.Kind,      auth.TokenURL,   auth.ClientID, auth.ClientSecret,
                                    auth.Scope,     auth.Issuer,     auth.Subject,  auth.Audience,
                                    auth.Algorithm, auth.PrivateKey, route};
  std::string joined;
  for (size_t i = 0; i < std::size(parts); ++i) {
    // The separator keeps neighbouring fields apart: client "ab" with secret "c" must not give the
    // same key as client "a" with secret "bc".
    if (i > 0) joined += '\0';
    joined += parts[i];
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(joined.data(), joined.size(), digest, &len, EVP_sha256(), nullptr);
  // The 32 bytes of SHA-256 become 43 characters without padding.
  return base::Base64URLEncode(std::string_view(reinterpret_cast<const char*>(digest), len));
}

std::shared_ptr<Tokens::Entry> Tokens::EntryFor(const std::string& key) {
  // This lock guards the map only. The shared pointer lets the caller go on using the entry after
  // the lock is released.
  std::lock_guard lock(mu_);
  auto& e = held_[key];
  if (!e) e = std::make_shared<Entry>();
  return e;
}

base::Result<std::string> Tokens::For(const base::Context& ctx, const Client* client, std::string_view route,
                                      const Auth& auth) {
  auto entry = EntryFor(KeyOf(route, auth));
  // Held across the fetch: concurrent calls that need this token wait for
  // one fetch and share it.
  std::lock_guard lock(entry->mu);
  // An empty value means no token is held. The comparison is strict, so a token with exactly 60
  // seconds left is fetched again.
  if (!entry->value.empty() && entry->expires - clock_.Now() > std::chrono::seconds(60)) return entry->value;
  auto got = Fetch(ctx, client ? *client : *client_, auth);
  if (!got) return base::Fail(got.error());
  entry->value = got->first;
  entry->expires = got->second;
  return entry->value;
}

void Tokens::Forget(std::string_view route, const Auth& auth) {
  auto entry = EntryFor(KeyOf(route, auth));
  // Waits for a fetch in progress, then clears its result. The entry stays in the map, so callers
  // already waiting on it keep sharing one lock.
  std::lock_guard lock(entry->mu);
  entry->value.clear();
  entry->expires = {};
}

base::Result<std::pair<std::string, base::Time>> Tokens::Fetch(const base::Context& ctx, const Client& client,
                                                               const Auth& auth) {
  // Read before the request goes out, so the time the exchange takes counts against the token's
  // life and the expiry errs on the early side.
  base::Time now = clock_.Now();
  if (auth.Kind == "oauth_jwt_bearer") {
    auto token = SignAssertion(now, auth);
    if (!token) return base::Fail(token.error());
    // A lifetime of zero or less counts as 30 minutes.
    int64_t minutes = auth.Lifetime > 0 ? auth.Lifetime : 30;
    return std::pair{*token, now + std::chrono::minutes(minutes)};
  }
  std::string form = "grant_type=client_credentials";
  if (!auth.Scope.empty()) form += "&scope=" + base::FormEscape(auth.Scope);
  bool in_body = auth.Credentials == "body";
  if (in_body) {
    form += "&client_id=" + base::FormEscape(auth.ClientID) + "&client_secret=" + base::FormEscape(auth.ClientSecret);
  }
  Request req;
  req.Method = "POST";
  req.URL = auth.TokenURL;
  req.Body = form;
  req.HasBody = true;
  req.Boundary = auth.TokenURL;
  req.Limit = kTokenAnswerLimit;
  req.Headers = {{"User-Agent", std::string(useragent::kUserAgent)},
                 {"Content-Type", "application/x-www-form-urlencoded"},
                 {"Accept", "application/json"}};
  if (!in_body) {
    // Both halves are escaped before they are joined, so a colon inside the client ID cannot be
    // taken for the separator.
    std::string pair = base::FormEscape(auth.ClientID) + ":" + base::FormEscape(auth.ClientSecret);
    req.Headers.emplace_back("Authorization", "Basic " + base::Base64Encode(pair));
  }
  // The caller holds the entry's lock during this request, so the timeout also bounds how long
  // others wait for the same token.
  auto [limited, cancel] = base::WithTimeout(ctx, std::chrono::seconds(20));
  auto res = client.Do(limited, std::move(req));
  cancel();
  if (!res) {
    return base::Fail(
        base::Errorf("the authorization server could not be reached: {}", Scrub(res.error().Message(), {}, auth)));
  }
  std::string access, type, error, description;
  int64_t expires_in = 0;
  base::Json doc = base::ParseJsonValue(res->Body);
  if (doc.is_object()) {
    // A field that is missing or of the wrong type is left at its default. An "expires_in" sent as
    // the string "3600" thus counts as 0.
    auto text = [&](const char* key, std::string& out) {
      if (auto it = doc.find(key); it != doc.end() && it->is_string()) out = it->get<std::string>();
    };
    text("access_token", access);
    text("token_type", type);
    text("error", error);
    text("error_description", description);
    if (auto it = doc.find("expires_in"); it != doc.end() && it->is_number_integer()) expires_in = it->get<int64_t>();
  }
  // The most telling text wins: the description, then the error code, then an excerpt of the body,
  // and last a hint about the address when the body is empty.
  if (res->Status < 200 || res->Status > 299) {
    if (!base::TrimSpace(description).empty()) {
      return base::Fail(base::Errorf("the authorization server refused: {}", base::TrimSpace(description)));
    }
    if (!error.empty()) return base::Fail(base::Errorf("the authorization server refused: {}", error));
    std::string part = Excerpt(res->Body);
    if (!part.empty()) {
      return base::Fail(base::Errorf("the authorization server answered {}: {}", res->Status, Scrub(part, {}, auth)));
    }
    return base::Fail(base::Errorf(
        "the authorization server answered {} with an empty body, which usually means the token address is not a "
        "token endpoint",
        res->Status));
  }
  if (access.empty()) return base::Fail("the authorization server answered without a token");
  std::string kind = base::AsciiLower(base::TrimSpace(type));
  // The type is compared without regard to case, and an answer that names no type is taken as
  // bearer.
  if (!kind.empty() && kind != "bearer") {
    return base::Fail(base::Errorf("this tool sends bearer tokens, and the authorization server issued a {} token",
                                   base::Quote(type)));
  }
  // A missing, zero or negative "expires_in" gives the token five minutes.
  auto life = expires_in >= 1 ? std::chrono::seconds(expires_in) : std::chrono::seconds(300);
  return std::pair{access, now + life};
}

std::string Excerpt(std::string_view body) { return base::Excerpt(body, 200); }

}  // namespace kuv::apitool
