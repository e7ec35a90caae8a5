/*
 * Hashes a password with the system's crypt library and returns a string that carries its own salt
 * and cost.
 */
#include "cmd/kuv/bcrypt.h"

#include <crypt.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

namespace kuv::cmd {

using base::Error;
using base::Fail;

base::Result<std::string> HashPassword(std::string_view password, int cost) {
  if (password.size() > 72) return Fail(Error("bcrypt: password length exceeds 72 bytes"));
  // crypt_rn takes a C string and would stop at a zero byte, so "ab\0cd" would get the hash of
  // "ab".
  if (password.find('\0') != std::string_view::npos) return Fail(Error("bcrypt: password holds a zero byte"));
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  errno = 0;
  if (crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), nullptr, 0, salt, sizeof salt) == nullptr) {
    return Fail(Error("bcrypt: make a salt: " + std::system_category().message(errno)));
  }
  auto data = std::make_unique<crypt_data>();
  const std::string pw(password);
  errno = 0;
  const char* hash = crypt_rn(pw.c_str(), salt, data.get(), sizeof(crypt_data));
  // Failure can also come back as a string starting with '*', which must not be stored as a hash.
  if (hash == nullptr || hash[0] == '*') {
    return Fail(Error("bcrypt: hash: " + std::system_category().message(errno != 0 ? errno : EINVAL)));
  }
  std::string out(hash);
  std::memset(data.get(), 0, sizeof(crypt_data));
  return out;
}

}  // namespace kuv::cmd
