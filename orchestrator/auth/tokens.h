// The credentials that leave the server. Access and link tokens are JSON
// Web Tokens signed with HMAC-SHA-256 under the session secret; refresh
// tokens are opaque random texts of which only the SHA-256 digest is
// stored. A parsed token proves only that this server made it: callers also
// ask the store whether the session row it names is still valid.
//
//   auth::TokenService tokens(cfg.SessionSecret);
//   auto issued = tokens.IssueAccessToken(user_id, workspace_id, session_id);
//   auto claims = tokens.ParseAccessToken(bearer);  // ErrInvalidToken when refused
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "crypto/digest.h"

namespace kuv::auth {

inline constexpr std::string_view kIssuer = "varnel-kuv";
inline constexpr std::string_view kLinkAudience = "link";
inline constexpr auto kAccessTokenLifetime = std::chrono::minutes(15);
inline constexpr auto kLinkTokenLifetime = std::chrono::hours(1);
inline constexpr std::string_view kRefreshTokenPrefix = "kuv_ut_";

// Every refusal of a presented token, whatever the reason.
extern const base::Error ErrInvalidToken;  // "invalid token"

struct Claims {
  int64_t UserID = 0;       // "uid"
  int64_t WorkspaceID = 0;  // "ws"
  int64_t SessionID = 0;    // "sid": the refresh session row
  std::string DeviceID;     // "did": the installation a link token was issued to
  std::string Audience;     // "aud": empty for access tokens, "link" for link tokens
  std::string Issuer;       // "iss"
  base::Time ExpiresAt;     // "exp", whole seconds
  base::Time IssuedAt;      // "iat", whole seconds
};

struct IssuedToken {
  std::string Token;
  // The moment of issue plus the lifetime, not cut to whole seconds.
  base::Time ExpiresAt;
};

// Immutable after construction; shared by any number of threads.
class TokenService {
 public:
  explicit TokenService(std::string_view secret, const base::Clock& clock = base::SystemClock())
      : key_(secret), clock_(clock) {}

  base::Result<IssuedToken> IssueAccessToken(int64_t user_id, int64_t workspace_id, int64_t session_id) const;
  base::Result<IssuedToken> IssueLinkToken(int64_t user_id, int64_t workspace_id, int64_t session_id,
                                           std::string_view device_id) const;

  // Accepted only without an audience.
  base::Result<Claims> ParseAccessToken(std::string_view token) const;
  // Accepted only with the audience "link".
  base::Result<Claims> ParseLinkToken(std::string_view token) const;

 private:
  base::Result<IssuedToken> Issue(const Claims& claims, std::chrono::nanoseconds lifetime, std::string_view what) const;
  base::Result<Claims> Parse(std::string_view token) const;

  crypto::HmacSha256Key key_;
  const base::Clock& clock_;
};

struct RefreshToken {
  std::string Token;  // "kuv_ut_" and 43 characters; handed out, never stored
  std::string Hash;   // what the store keeps
};

// A new refresh token from 32 random bytes ("read random: %w").
base::Result<RefreshToken> NewRefreshToken();
// The lower-case hexadecimal SHA-256 of the whole token, prefix included.
std::string HashRefreshToken(std::string_view token);
// 16 random bytes in unpadded URL-safe Base64: 22 characters.
base::Result<std::string> NewFamilyID();

}  // namespace kuv::auth
