// Private keys made for a test and written in the PEM forms services hand
// out: PKCS #8, and the traditional PKCS #1 (RSA) and SEC 1 (EC) blocks.
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>
#include <string>

namespace kuv::apitool::testkeys {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Key = std::shared_ptr<EVP_PKEY>;

inline Key RSA() { return Key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048}), KeyFree{}); }
inline Key EC() { return Key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), KeyFree{}); }
inline Key Ed25519() { return Key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), KeyFree{}); }

enum class Form { kPKCS8, kTraditional, kPublic };

inline std::string PEM(const Key& key, Form form) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (form == Form::kPKCS8) {
    PEM_write_bio_PKCS8PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  } else if (form == Form::kTraditional) {
    PEM_write_bio_PrivateKey_traditional(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  } else {
    PEM_write_bio_PUBKEY(bio, key.get());
  }
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(len));
  BIO_free(bio);
  return out;
}

}  // namespace kuv::apitool::testkeys
