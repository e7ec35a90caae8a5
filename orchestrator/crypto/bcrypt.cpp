/*
 * Hashes passwords with crypt_rn and checks them by hashing again. Both public functions turn away
 * input that bcrypt or a C string would cut short before they reach the shared helper. A check
 * passes the stored hash back as the setting and compares the two strings.
 */
#include "crypto/bcrypt.h"

#include <crypt.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

#include "crypto/digest.h"

namespace kuv::crypto {

using base::Error;
using base::Fail;

namespace {

// crypt_rn over a zeroed work area that is wiped again afterwards; null
// when the library refuses.
std::unique_ptr<std::string> Crypt(const std::string& password, const std::string& setting) {
  auto data = std::make_unique<crypt_data>();
  // Cleared so that the reason HashPassword reports is not left over from an earlier call.
  errno = 0;
  const char* hash = crypt_rn(password.c_str(), setting.c_str(), data.get(), sizeof(crypt_data));
  std::unique_ptr<std::string> out;
  // A result starting with '*' is libcrypt's failure token, not a hash.
  if (hash != nullptr && hash[0] != '*') out = std::make_unique<std::string>(hash);
  std::memset(data.get(), 0, sizeof(crypt_data));
  return out;
}

}  // namespace

base::Result<std::string> HashPassword(std::string_view password, int cost) {
  if (password.size() > 72) return Fail(Error("bcrypt: password length exceeds 72 bytes"));
  // c_str() ends at the first zero byte, so "a\0b" would hash as "a".
  if (password.find('\0') != std::string_view::npos) return Fail(Error("bcrypt: password holds a zero byte"));
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  errno = 0;
  // With no random bytes passed in, the library draws the salt's from the system.
  if (crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), nullptr, 0, salt, sizeof salt) == nullptr) {
    return Fail(Error("bcrypt: make a salt: " + std::system_category().message(errno)));
  }
  auto hash = Crypt(std::string(password), salt);
  if (!hash) return Fail(Error("bcrypt: hash: " + std::system_category().message(errno != 0 ? errno : EINVAL)));
  return std::move(*hash);
}

bool PasswordMatches(std::string_view hash, std::string_view password) {
  if (password.size() > 72 || password.find('\0') != std::string_view::npos) return false;
  if (!hash.starts_with("$2")) return false;
  // The hash begins with its own cost and salt, so it serves whole as the setting.
  auto again = Crypt(std::string(password), std::string(hash));
  return again && SecretsEqual(*again, hash);
}

}  // namespace kuv::crypto
