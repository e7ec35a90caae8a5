#include "model/ids.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <array>

#include <fmt/format.h>

#include "base/base64.h"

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
  std::string out(prefix);
  out += base::Base64URLEncode(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
  return out;
}

}  // namespace kuv::model
