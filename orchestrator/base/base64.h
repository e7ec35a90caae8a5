// Base64 of RFC 4648: the standard alphabet with padding, and the URL-safe
// alphabet without it (for identifiers and tokens).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kuv::base {

// Standard alphabet with "=" padding. Decoding requires the padding and
// skips line breaks ('\r', '\n'); any other stray byte fails with
// "illegal base64 data at input byte N".
std::string Base64Encode(std::string_view bytes);
Result<std::string> Base64Decode(std::string_view text);

// URL-safe alphabet ("-" and "_"), no padding. Decoding is strict: no
// padding, no line breaks, and the unused low bits of a final partial group
// must be zero, so every byte string has exactly one text.
std::string Base64URLEncode(std::string_view bytes);
Result<std::string> Base64URLDecode(std::string_view text);

}  // namespace kuv::base
