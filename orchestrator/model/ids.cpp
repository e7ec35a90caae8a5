#include "model/ids.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>

#include <fmt/format.h>

namespace kuv::model {
namespace {

base::Error OpenSSLError() {
  unsigned long code = ERR_get_error();
  if (code == 0) return base::Error("random source failed");
  std::array<char, 256> buf{};
  ERR_error_string_n(code, buf.data(), buf.size());
  ERR_clear_error();
  return base::Error(buf.data());
}

}  // namespace

base::Result<std::string> NewUID(std::string_view prefix) {
  std::array<unsigned char, 16> raw{};
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) {
    return std::unexpected(base::Errorf("model: read random: {}", OpenSSLError()));
  }
  // Standard Base64 of 16 bytes is 24 characters ending in "=="; the
  // URL-safe alphabet swaps two characters and drops the padding.
  std::array<unsigned char, 25> b64{};
  EVP_EncodeBlock(b64.data(), raw.data(), static_cast<int>(raw.size()));
  std::string out(prefix);
  out.reserve(prefix.size() + kUIDRandomLength);
  for (size_t i = 0; i < kUIDRandomLength; ++i) {
    char c = static_cast<char>(b64[i]);
    out.push_back(c == '+' ? '-' : c == '/' ? '_' : c);
  }
  return out;
}

}  // namespace kuv::model
