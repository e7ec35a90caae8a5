// A sealed value inside a text (a string leaf of a settings document) is
// "enc:" followed by the standard Base64, with padding, of its bytes. A text
// that begins with "enc:" is sealed; any other text is plain.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kuv::crypto {

inline constexpr std::string_view kSealedTextPrefix = "enc:";

// "enc:" + Base64 of the sealed bytes.
std::string SealedText(std::string_view sealed);

bool IsSealedText(std::string_view text);

// The sealed bytes of a text that begins with "enc:"; the Base64 decoder's
// error for anything after the prefix that is not standard Base64, and
// "crypto: not a sealed text" for a text without the prefix.
base::Result<std::string> SealedBytes(std::string_view text);

// Standard Base64 (RFC 4648 alphabet) with "=" padding. Decoding requires
// the padding and skips line breaks ('\r', '\n'); any other stray byte fails
// with "illegal base64 data at input byte N".
std::string Base64Encode(std::string_view bytes);
base::Result<std::string> Base64Decode(std::string_view text);

}  // namespace kuv::crypto
