// Password hashes for sign-in: bcrypt ("$2b$") through the system's crypt
// library.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kuv::cmd {

inline constexpr int kBcryptCost = 12;

// bcrypt reads no further than 72 bytes; a longer password would silently
// share its hash with every password of the same first 72 bytes, so it is
// refused with "bcrypt: password length exceeds 72 bytes".
base::Result<std::string> HashPassword(std::string_view password, int cost = kBcryptCost);

}  // namespace kuv::cmd
