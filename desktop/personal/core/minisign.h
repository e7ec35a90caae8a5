// Checking a minisign signature: Ed25519 over the BLAKE2b-512 of the data
// ("ED") or over the data itself ("Ed"), and the global signature over the
// signature and its trusted comment.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace kuv::personal {

// `pubkey` and `signature` are the base64 of a whole public-key file and
// of a whole signature file. Fails with the reason.
std::expected<void, std::string> VerifyMinisign(std::string_view pubkey, std::string_view signature,
                                                std::string_view data);

}  // namespace kuv::personal
