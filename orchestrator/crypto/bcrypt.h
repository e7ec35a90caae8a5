// Password hashes for sign-in: bcrypt ("$2b$") through the system's crypt
// library.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kuv::crypto {

inline constexpr int kBcryptCost = 12;

// bcrypt reads no further than 72 bytes; a longer password would silently
// share its hash with every password of the same first 72 bytes, so it is
// refused with "bcrypt: password length exceeds 72 bytes".
base::Result<std::string> HashPassword(std::string_view password, int cost = kBcryptCost);

// Whether `password` hashes to `hash` under the hash's own salt and cost.
// A malformed hash, a password over 72 bytes or one holding a zero byte
// never matches. The work is the hash's cost whatever the answer.
bool PasswordMatches(std::string_view hash, std::string_view password);

}  // namespace kuv::crypto
