// The one secure random source of the program.
#pragma once

#include <cstddef>
#include <string>

#include "base/error.h"

namespace kuv::crypto {

// `n` bytes from the secure random source. Fails, with OpenSSL's reason, when
// the source cannot give them: a caller never goes on with bytes that were
// not filled.
[[nodiscard]] base::Result<std::string> RandomBytes(size_t n);

}  // namespace kuv::crypto
