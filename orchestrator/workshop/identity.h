// Who is using an app: the two secrets of each app, and the signed
// statement the server sends with every request it makes to a running app
// ("X-KUV-Identity"), which the app checks with the public half of the
// identity key and hands back when it asks the server for the person.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace kuv::workshop {

struct Keys {
  std::string Identity;  // Ed25519: the 32-byte seed, then the 32-byte public key
  std::string Pass;      // 32 random bytes, the key of the pass HMAC

  // The public key in standard Base64 with padding (44 characters), as the
  // app's server receives it in APP_IDENTITY_KEY.
  std::string PublicIdentity() const;
};

base::Result<Keys> NewKeys();

// What a checked identity token says.
struct AppUser {
  std::string Subject;  // the person's user id in decimal
  std::string Name;
  std::string Email;
  std::vector<std::string> Groups;
  bool Assistant = false;  // an agent acts for the person
};

// The single error of every token that does not pass; it says nothing about
// which check failed.
extern const base::Error ErrNotTheUser;

// A token valid for five minutes from `now` (cut to the whole second).
base::Result<std::string> SignIdentity(std::string_view identity_key, std::string_view handle, base::Time now,
                                       std::string_view user_id, std::string_view name, std::string_view email,
                                       const std::vector<std::string>& groups, bool assistant);

// Checks the token against the 32-byte public key, the app's handle and the
// clock, with no leeway.
base::Result<AppUser> ReadIdentity(std::string_view public_key, std::string_view handle, std::string_view token,
                                   base::Time now);

}  // namespace kuv::workshop
