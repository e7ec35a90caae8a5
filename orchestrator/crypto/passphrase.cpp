/*
 * Encrypts a plaintext under a passphrase and opens it again. Sealing draws a salt, derives a key
 * from it and the passphrase, draws a nonce and hands all three to SealWith, which encrypts and
 * lays out the value. Opening cuts the salt and nonce back out of the value and repeats the same
 * derivation before it decrypts. Both directions rely on the same cost constants and additional
 * data, and the derived key is wiped once the cipher has run.
 */
#include "crypto/passphrase.h"

#include <argon2.h>

#include "crypto/aead.h"
#include "crypto/random.h"

namespace kuv::crypto {

const base::Error ErrWrongPassphrase = base::Error::Sentinel("crypto: the passphrase does not open this");

namespace {

// A value carries this number but not the costs below, so a changed cost would derive another key
// and leave earlier values closed.
constexpr unsigned char kPassphraseVersion = 1;
constexpr size_t kSaltSize = 16;
constexpr uint32_t kPasses = 3;
constexpr uint32_t kMemoryKiB = 64 * 1024;
constexpr uint32_t kLanes = 4;
constexpr std::string_view kAAD = "\x01";
// 1 + 16 + 12 = 29, the offset at which the ciphertext begins.
constexpr size_t kHeaderSize = 1 + kSaltSize + detail::kNonceSize;

// The value: version, salt, nonce, then the sealed plaintext.
base::Result<std::string> SealWith(std::string& key, std::string_view salt, std::string_view nonce,
                                   std::string_view plaintext) {
  auto body = detail::GcmSeal(key, nonce, plaintext, kAAD);
  // Wiped before the result is looked at, so a failed encryption clears the key too.
  detail::Wipe(key);
  if (!body) return base::Fail(base::Wrap("crypto: cipher", body.error()));
  std::string out;
  out.reserve(kHeaderSize + body->size());
  out += static_cast<char>(kPassphraseVersion);
  out += salt;
  out += nonce;
  out += *body;
  return out;
}

}  // namespace

namespace detail {

base::Result<std::string> PassphraseKey(std::string_view passphrase, std::string_view salt) {
  std::string key(kKeySize, '\0');
  int rc = argon2id_hash_raw(kPasses, kMemoryKiB, kLanes, passphrase.data(), passphrase.size(), salt.data(),
                             salt.size(), key.data(), key.size());
  if (rc != ARGON2_OK) return base::Fail(base::Error(argon2_error_message(rc)));
  return key;
}

// The salt must be 16 bytes and the nonce 12, because OpenWithPassphrase cuts the value at those
// fixed offsets.
base::Result<std::string> SealWithPassphraseUsing(std::string_view passphrase, std::string_view plaintext,
                                                  std::string_view salt, std::string_view nonce) {
  auto key = PassphraseKey(passphrase, salt);
  if (!key) return base::Fail(base::Wrap("crypto: cipher", key.error()));
  return SealWith(*key, salt, nonce, plaintext);
}

}  // namespace detail

base::Result<std::string> SealWithPassphrase(std::string_view passphrase, std::string_view plaintext) {
  if (passphrase.empty()) return base::Fail(base::Error("crypto: a passphrase is required"));
  auto salt = RandomBytes(kSaltSize);
  if (!salt) return base::Fail(base::Wrap("crypto: salt", salt.error()));
  auto key = detail::PassphraseKey(passphrase, *salt);
  if (!key) return base::Fail(base::Wrap("crypto: cipher", key.error()));
  auto nonce = RandomBytes(detail::kNonceSize);
  if (!nonce) {
    // The key already exists when the nonce is drawn, so this early return has to wipe it itself.
    detail::Wipe(*key);
    return base::Fail(base::Wrap("crypto: nonce", nonce.error()));
  }
  return SealWith(*key, *salt, *nonce, plaintext);
}

base::Result<std::string> OpenWithPassphrase(std::string_view passphrase, std::string_view sealed) {
  // Anything shorter than header and tag cannot open; refusing it before the
  // derivation spares 64 MiB of work on bytes that are plainly not a value.
  if (sealed.size() < kHeaderSize + detail::kTagSize || static_cast<unsigned char>(sealed[0]) != kPassphraseVersion) {
    // The least is 29 + 16 = 45 bytes, the size of a sealed empty plaintext. The size is tested
    // first, so the version byte of an empty value is not read.
    return base::Fail(ErrWrongPassphrase);
  }
  std::string_view salt = sealed.substr(1, kSaltSize);
  std::string_view nonce = sealed.substr(1 + kSaltSize, detail::kNonceSize);
  auto key = detail::PassphraseKey(passphrase, salt);
  // Running out of memory for the derivation says nothing about the
  // passphrase, so it is not reported as a wrong one.
  if (!key) return base::Fail(base::Wrap("crypto: cipher", key.error()));
  auto plain = detail::GcmOpen(*key, nonce, sealed.substr(kHeaderSize), kAAD);
  detail::Wipe(*key);
  if (!plain) return base::Fail(ErrWrongPassphrase);
  return plain;
}

}  // namespace kuv::crypto
