/*
 * Computes SHA-256 and HMAC-SHA-256 through OpenSSL and compares secrets. The constructor keys one
 * HMAC context, and Sum finishes a duplicate of it for each message, so the keyed state never
 * changes. The one-shot HmacSha256 goes through the same class. A failed setup leaves the context
 * null, which copies carry on and Sum answers with an empty string.
 */
#include "crypto/digest.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <memory>

#include "base/text.h"

namespace kuv::crypto {

std::string Sha256Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), len));
}

std::string HmacSha256(std::string_view key, std::string_view message) { return HmacSha256Key(key).Sum(message); }

HmacSha256Key::HmacSha256Key(std::string_view key) {
  EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (hmac == nullptr) return;
  keyed_ = EVP_MAC_CTX_new(hmac);
  // The context holds a reference of its own.
  EVP_MAC_free(hmac);
  if (keyed_ == nullptr) return;
  char digest[] = "SHA256";
  // A size of 0 lets OpenSSL measure the digest name itself.
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
  // An empty key is a key too: the library takes a null pointer for none.
  static const unsigned char kNone = 0;
  const auto* bytes = key.empty() ? &kNone : reinterpret_cast<const unsigned char*>(key.data());
  if (EVP_MAC_init(keyed_, bytes, key.size(), params) != 1) {
    EVP_MAC_CTX_free(keyed_);
    keyed_ = nullptr;
  }
}

// Each object owns its context; sharing the pointer would free it twice.
HmacSha256Key::HmacSha256Key(const HmacSha256Key& other)
    : keyed_(other.keyed_ != nullptr ? EVP_MAC_CTX_dup(other.keyed_) : nullptr) {}

HmacSha256Key::~HmacSha256Key() { EVP_MAC_CTX_free(keyed_); }

std::string HmacSha256Key::Sum(std::string_view message) const {
  if (keyed_ == nullptr) return {};
  // Finishing uses a context up, so it is done on a duplicate that belongs to this call alone.
  std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx(EVP_MAC_CTX_dup(keyed_), &EVP_MAC_CTX_free);
  unsigned char mac[EVP_MAX_MD_SIZE];
  size_t len = 0;
  if (!ctx || EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
      EVP_MAC_final(ctx.get(), mac, &len, sizeof mac) != 1) {
    return {};
  }
  return std::string(reinterpret_cast<const char*>(mac), len);
}

bool SecretsEqual(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp reads the same number of bytes from both sides, so unequal lengths must be
  // answered first.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace kuv::crypto
