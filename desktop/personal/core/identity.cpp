/*
 * Loads or creates the secret behind this computer's pairing keys, and converts between bytes and
 * unpadded URL-safe Base64. A stored secret is decoded and checked for its length, a new one is
 * drawn at random and saved; both go through the same derivation, so the public key is computed on
 * each load and not stored. Failures come back as text for the caller. The computer's display name
 * is prepared here too, independently of the keys.
 */
#include "personal/core/identity.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>

#include <fmt/format.h>

#include "personal/core/context.h"
#include "personal/core/places.h"

namespace kuv::personal {

namespace fs = std::filesystem;

namespace {
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The OpenSSL key object is needed only to compute the public half, and is freed before the result
// is checked so that both outcomes release it.
std::expected<PairingKeys, std::string> Derive(const std::array<uint8_t, 32>& secret) {
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), secret.size());
  if (key == nullptr) return std::unexpected("this computer's pairing keys could not be derived");
  PairingKeys keys;
  keys.secret = secret;
  size_t len = keys.public_key.size();
  bool ok = EVP_PKEY_get_raw_public_key(key, keys.public_key.data(), &len) == 1 && len == 32;
  EVP_PKEY_free(key);
  if (!ok) return std::unexpected("this computer's pairing keys could not be derived");
  return keys;
}

}  // namespace

// Bytes enter `acc` from the right and leave as 6-bit groups from the top; bits left at the end
// are padded with zeros. The single byte 0xFF gives 63 and then 48, so "_w".
std::string EncodeBase64Url(const uint8_t* data, size_t size) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < size; ++i) {
    acc = (acc << 8) | data[i];
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlphabet[(acc >> bits) & 0x3F]);
    }
  }
  if (bits > 0) out.push_back(kAlphabet[(acc << (6 - bits)) & 0x3F]);
  return out;
}

std::optional<std::string> DecodeBase64Url(std::string_view text) {
  // A lone last character carries 6 bits, too few for a byte, so no encoding has such a length.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    auto at = kAlphabet.find(c);
    if (at == std::string_view::npos) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(at);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // The unused low bits of the last character must be zero (canonical form).
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

std::expected<PairingKeys, std::string> LoadPairingIdentity(const fs::path& data) {
  const fs::path file = data / "remote-identity";
  auto text = ReadText(file);
  if (!text) {
    struct stat st {};
    // Only a file that does not exist may be replaced by a new secret. One that is there but
    // unreadable is reported, since writing over it would lose the identity.
    if (::stat(file.c_str(), &st) == 0 || errno != ENOENT) {
      return std::unexpected(fmt::format("this computer's pairing identity could not be read: {}", text.error()));
    }
    std::array<uint8_t, 32> secret{};
    if (RAND_bytes(secret.data(), static_cast<int>(secret.size())) != 1) {
      return std::unexpected("the system's random source failed");
    }
    // Derived before anything is written, so a failure here leaves no file behind.
    auto keys = Derive(secret);
    if (!keys) return keys;
    if (auto w = WriteFileAtomically(file, EncodeBase64Url(secret.data(), secret.size())); !w) {
      return std::unexpected(w.error());
    }
    return keys;
  }
  auto raw = DecodeBase64Url(TrimSpace(*text));
  if (!raw || raw->size() != 32) return std::unexpected("this computer's pairing identity is damaged");
  std::array<uint8_t, 32> secret{};
  std::copy(raw->begin(), raw->end(), reinterpret_cast<char*>(secret.data()));
  return Derive(secret);
}

std::string RemoteComputerName(std::string_view name) {
  name = TrimSpace(name);
  if (name.empty()) return std::string(kProductName);
  // Cut at 100 characters (code points), not bytes.
  size_t chars = 0;
  size_t i = 0;
  while (i < name.size() && chars < 100) {
    // The minimum keeps a sequence cut off at the end of the name from moving `i` past it.
    i = std::min(name.size(), i + Utf8SequenceLength(static_cast<unsigned char>(name[i])));
    ++chars;
  }
  return std::string(name.substr(0, i));
}

}  // namespace kuv::personal
