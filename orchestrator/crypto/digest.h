// Digests and message authentication over OpenSSL, and the one comparison
// of secrets: constant in time over the whole length, so that how long a
// refusal takes tells nothing about how much of a guess was right.
#pragma once

#include <string>
#include <string_view>

struct evp_mac_ctx_st;

namespace kuv::crypto {

// SHA-256 of `bytes` as 64 lower-case hexadecimal digits.
std::string Sha256Hex(std::string_view bytes);

// HMAC-SHA-256 of `message` under `key`: 32 raw bytes.
std::string HmacSha256(std::string_view key, std::string_view message);

// HMAC-SHA-256 under one key, for a key that signs or checks many messages:
// looking up the algorithm and hashing the key are done once, each message
// starts from a copy of that state. Shared by any number of threads.
class HmacSha256Key {
 public:
  explicit HmacSha256Key(std::string_view key);
  HmacSha256Key(const HmacSha256Key& other);
  HmacSha256Key& operator=(const HmacSha256Key&) = delete;
  ~HmacSha256Key();

  // 32 raw bytes; empty when the library could not set the key up, which
  // no signature ever equals.
  std::string Sum(std::string_view message) const;

 private:
  evp_mac_ctx_st* keyed_ = nullptr;
};

// Equal lengths and equal bytes; every byte is looked at whatever the
// first difference.
bool SecretsEqual(std::string_view a, std::string_view b);

}  // namespace kuv::crypto
