// Small signed values for cookies (the OAuth sign-in page keeps the person
// in one): the JSON of a Session and an HMAC-SHA-256 over it, both in
// unpadded URL-safe Base64, joined by ".".
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "crypto/digest.h"

namespace kuv::auth {

// Every refusal of a signed value, whatever the reason.
extern const base::Error ErrInvalidSession;  // "invalid session"

struct Session {
  int64_t UserID = 0;       // "uid"
  int64_t WorkspaceID = 0;  // "ws"
  int64_t ExpiresAt = 0;    // "exp": Unix seconds
};

class SessionManager {
 public:
  explicit SessionManager(std::string_view secret, const base::Clock& clock = base::SystemClock())
      : key_(secret), clock_(clock) {}

  base::Result<std::string> Issue(int64_t user_id, int64_t workspace_id, std::chrono::seconds lifetime) const;
  // Accepted while the current Unix second is before "exp".
  base::Result<Session> Verify(std::string_view value) const;

 private:
  std::string Sign(std::string_view payload) const;

  crypto::HmacSha256Key key_;
  const base::Clock& clock_;
};

}  // namespace kuv::auth
