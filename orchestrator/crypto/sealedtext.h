// A sealed value inside a text (a string leaf of a settings document) is
// "enc:" followed by the standard Base64, with padding, of its bytes. A text
// that begins with "enc:" is sealed; any other text is plain.
#pragma once

#include <string>
#include <string_view>

#include "base/base64.h"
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

using base::Base64Decode;
using base::Base64Encode;

}  // namespace kuv::crypto
