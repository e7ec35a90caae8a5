// Digests and message authentication over OpenSSL, and the one comparison
// of secrets: constant in time over the whole length, so that how long a
// refusal takes tells nothing about how much of a guess was right.
#pragma once

#include <string>
#include <string_view>

namespace kuv::crypto {

// SHA-256 of `bytes` as 64 lower-case hexadecimal digits.
std::string Sha256Hex(std::string_view bytes);

// HMAC-SHA-256 of `message` under `key`: 32 raw bytes.
std::string HmacSha256(std::string_view key, std::string_view message);

// Equal lengths and equal bytes; every byte is looked at whatever the
// first difference.
bool SecretsEqual(std::string_view a, std::string_view b);

}  // namespace kuv::crypto
