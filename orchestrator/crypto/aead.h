// The primitive both kinds of sealing stand on: AES-256-GCM with a 12-byte
// nonce and a 16-byte tag, over OpenSSL's EVP.
// Used inside this package and by its tests; other packages seal through
// Keyring or the passphrase functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kuv::crypto::detail {

inline constexpr size_t kKeySize = 32;
inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kTagSize = 16;

// The ciphertext of `plaintext` followed by its tag. Failures are the
// cipher's own ("new cipher: ...", "new gcm: ...", "seal: ...").
base::Result<std::string> GcmSeal(std::string_view key, std::string_view nonce, std::string_view plaintext,
                                  std::string_view aad = {});

// The plaintext of `sealed` (ciphertext followed by its tag); a value that
// does not authenticate fails with the one text "authentication failed".
base::Result<std::string> GcmOpen(std::string_view key, std::string_view nonce, std::string_view sealed,
                                  std::string_view aad = {});

// Overwrites a secret held in memory before it is released.
void Wipe(std::string& secret);

}  // namespace kuv::crypto::detail
