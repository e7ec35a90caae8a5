/*
 * Writes sealed bytes as prefixed Base64 text, recognises such text by its prefix alone, and
 * decodes what follows the prefix.
 */
#include "crypto/sealedtext.h"

namespace kuv::crypto {

std::string SealedText(std::string_view sealed) { return std::string(kSealedTextPrefix) + Base64Encode(sealed); }

bool IsSealedText(std::string_view text) { return text.starts_with(kSealedTextPrefix); }

base::Result<std::string> SealedBytes(std::string_view text) {
  if (!IsSealedText(text)) return base::Fail("crypto: not a sealed text");
  return Base64Decode(text.substr(kSealedTextPrefix.size()));
}

}  // namespace kuv::crypto
