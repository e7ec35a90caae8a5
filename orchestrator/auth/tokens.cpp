/*
 * Makes and checks the server's tokens. The two Issue methods differ only in the claims and
 * lifetime they hand to Issue, which writes the payload, signs it and returns the text with its
 * expiry. The two Parse methods share Parse, which checks the shape, then the signature, then the
 * header, and only then reads claims, issuer and times; the wrapper adds the audience rule that
 * keeps access and link tokens apart. Refresh tokens and family ids are plain random bytes in
 * Base64 and need neither the key nor the clock.
 */
#include "auth/tokens.h"

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/jsonenc.h"
#include "crypto/digest.h"
#include "crypto/random.h"

namespace kuv::auth {

using base::Errorf;
using base::Fail;
using base::Result;

const base::Error ErrInvalidToken = base::Error::Sentinel("invalid token");

namespace {

// Parse compares an incoming header with the encoding of exactly these bytes. After a change of
// spacing or member order, tokens already handed out would take the decoding path there, and pass
// it as long as alg is HS256.
constexpr std::string_view kHeader = R"({"alg":"HS256","typ":"JWT"})";

int64_t UnixSeconds(base::Time t) {
  // The cast drops the fraction: 12:00:00.700 becomes 12:00:00.
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

base::Time FromUnix(int64_t s) { return base::Time(std::chrono::seconds(s)); }

// A member that must be a whole number when present; absent reads as 0.
bool ReadInt(const nlohmann::json& payload, const char* key, int64_t& out) {
  auto it = payload.find(key);
  // `out` is left untouched, so the 0 comes from the caller's initialiser. Where absence matters,
  // as with exp, Parse has to ask for the member itself.
  if (it == payload.end()) return true;
  // A number with a fraction or a number in quotes is refused, not converted.
  if (!it->is_number_integer()) return false;
  out = it->get<int64_t>();
  return true;
}

bool ReadText(const nlohmann::json& payload, const char* key, std::string& out) {
  auto it = payload.find(key);
  if (it == payload.end()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

}  // namespace

Result<IssuedToken> TokenService::Issue(const Claims& claims, std::chrono::nanoseconds lifetime,
                                        std::string_view what) const {
  // The clock is read once, so that exp, iat and the returned expiry all describe the same
  // instant.
  const base::Time now = clock_.Now();
  // The ordered variant keeps members in the order they are assigned; plain nlohmann::json would
  // sort them by name and change the bytes that are signed.
  nlohmann::ordered_json payload;
  payload["uid"] = claims.UserID;
  payload["ws"] = claims.WorkspaceID;
  payload["sid"] = claims.SessionID;
  if (!claims.DeviceID.empty()) payload["did"] = claims.DeviceID;
  if (!claims.Audience.empty()) payload["aud"] = claims.Audience;
  payload["iss"] = kIssuer;
  // Cut after the addition: issued at 12:00:00.700 for 15 minutes, the token says 12:15:00, while
  // the caller is told 12:15:00.700.
  payload["exp"] = UnixSeconds(now + lifetime);
  payload["iat"] = UnixSeconds(now);
  std::string body;
  try {
    // dump() throws when a string, such as the device id, is not valid UTF-8; the catch turns that
    // into an ordinary error result.
    body = payload.dump();
  } catch (const std::exception& e) {
    return Fail(Errorf("sign {} token: {}", what, base::Error(e.what())));
  }
  // The signature covers the encoded text with its dot, so Parse can verify the received
  // characters before decoding anything.
  std::string signing_input = base::Base64URLEncode(kHeader) + "." + base::Base64URLEncode(body);
  std::string token = signing_input + "." + base::Base64URLEncode(key_.Sum(signing_input));
  return IssuedToken{std::move(token), now + lifetime};
}

Result<IssuedToken> TokenService::IssueAccessToken(int64_t user_id, int64_t workspace_id, int64_t session_id) const {
  return Issue(Claims{.UserID = user_id, .WorkspaceID = workspace_id, .SessionID = session_id}, kAccessTokenLifetime,
               "access");
}

Result<IssuedToken> TokenService::IssueLinkToken(int64_t user_id, int64_t workspace_id, int64_t session_id,
                                                 std::string_view device_id) const {
  return Issue(Claims{.UserID = user_id,
                      .WorkspaceID = workspace_id,
                      .SessionID = session_id,
                      .DeviceID = std::string(device_id),
                      .Audience = std::string(kLinkAudience)},
               kLinkTokenLifetime, "link");
}

Result<Claims> TokenService::Parse(std::string_view token) const {
  const auto invalid = Fail(ErrInvalidToken);
  const size_t first = token.find('.');
  if (first == std::string_view::npos) return invalid;
  const size_t second = token.find('.', first + 1);
  // Exactly two dots are accepted; a third one means a fourth part.
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) return invalid;
  const std::string_view signing_input = token.substr(0, second);

  auto signature = base::Base64URLDecode(token.substr(second + 1));
  // This must stay ahead of the JSON parsing below, so that text not signed under this key never
  // reaches the parser.
  if (!signature || !crypto::SecretsEqual(*signature, key_.Sum(signing_input))) return invalid;

  // The header this service signs is read without decoding; any other
  // signed header must still name the algorithm.
  static const std::string kOwnHeader = base::Base64URLEncode(kHeader);
  if (token.substr(0, first) != kOwnHeader) {
    auto header_text = base::Base64URLDecode(token.substr(0, first));
    if (!header_text) return invalid;
    const auto header = base::ParseSortedJson(*header_text);
    if (!header || !header->is_object()) return invalid;
    auto alg = header->find("alg");
    // A matching signature is not enough: a header naming HS512 over an HMAC-SHA-256 signature
    // gets this far and is refused here.
    if (alg == header->end() || !alg->is_string() || alg->get<std::string>() != "HS256") return invalid;
  }
  // For "aaa.bb.c", first is 3 and second is 6, so the payload starts at 4 and is 6 - 3 - 1 = 2
  // characters long.
  auto payload_text = base::Base64URLDecode(token.substr(first + 1, second - first - 1));
  if (!payload_text) return invalid;
  const auto parsed = base::ParseSortedJson(*payload_text);
  if (!parsed || !parsed->is_object()) return invalid;
  const nlohmann::json& payload = *parsed;

  Claims claims;
  int64_t exp = 0, iat = 0, nbf = 0;
  if (!ReadInt(payload, "uid", claims.UserID) || !ReadInt(payload, "ws", claims.WorkspaceID) ||
      !ReadInt(payload, "sid", claims.SessionID) || !ReadText(payload, "did", claims.DeviceID) ||
      !ReadText(payload, "aud", claims.Audience) || !ReadText(payload, "iss", claims.Issuer) ||
      !ReadInt(payload, "exp", exp) || !ReadInt(payload, "iat", iat) || !ReadInt(payload, "nbf", nbf)) {
    return invalid;
  }
  if (claims.Issuer != kIssuer) return invalid;
  const int64_t now = UnixSeconds(clock_.Now());
  // The second named by exp is already too late: with exp 100, a token passes at 99 and is refused
  // at 100. For nbf below, the named second is the first that passes.
  if (!payload.contains("exp") || now >= exp) return invalid;
  if (payload.contains("nbf") && nbf > now) return invalid;
  // Absent members read as 0, so this refuses a missing uid or ws as well as a zero one.
  if (claims.UserID == 0 || claims.WorkspaceID == 0) return invalid;
  claims.ExpiresAt = FromUnix(exp);
  claims.IssuedAt = FromUnix(iat);
  return claims;
}

Result<Claims> TokenService::ParseAccessToken(std::string_view token) const {
  auto claims = Parse(token);
  // A link token passes Parse, since it has the same key and issuer; its audience is what refuses
  // it here. The first test must come first, as a failed result has no claims to look at.
  if (!claims || !claims->Audience.empty()) return Fail(ErrInvalidToken);
  return claims;
}

Result<Claims> TokenService::ParseLinkToken(std::string_view token) const {
  auto claims = Parse(token);
  if (!claims || claims->Audience != kLinkAudience) return Fail(ErrInvalidToken);
  return claims;
}

Result<RefreshToken> NewRefreshToken() {
  auto random = crypto::RandomBytes(32);
  if (!random) return Fail(Errorf("read random: {}", random.error()));
  RefreshToken out;
  out.Token = std::string(kRefreshTokenPrefix) + base::Base64URLEncode(*random);
  // Hashed with the prefix on, so that HashRefreshToken applied to the text a client presents
  // gives the same digest.
  out.Hash = HashRefreshToken(out.Token);
  return out;
}

std::string HashRefreshToken(std::string_view token) { return crypto::Sha256Hex(token); }

Result<std::string> NewFamilyID() {
  auto random = crypto::RandomBytes(16);
  if (!random) return Fail(Errorf("read random: {}", random.error()));
  return base::Base64URLEncode(*random);
}

}  // namespace kuv::auth
