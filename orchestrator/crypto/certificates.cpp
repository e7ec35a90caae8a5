/*
 * Checks pasted PEM text by counting twice, first the BEGIN lines and then the certificates
 * OpenSSL can parse, and accepts it only when the counts agree and are not zero.
 */
#include "crypto/certificates.h"

#include <memory>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace kuv::crypto {

base::Result<void> CheckCertificatesPEM(std::string_view pem) {
  constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  size_t expected = 0;
  for (size_t at = pem.find(kBegin); at != std::string_view::npos; at = pem.find(kBegin, at + kBegin.size())) {
    ++expected;
  }
  if (expected == 0) {
    return base::Fail("the CA certificate holds no certificate in PEM form (-----BEGIN CERTIFICATE-----)");
  }
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) return base::Fail("the CA certificate could not be read");
  size_t read = 0;
  // The loop stops at the end of the text or at the first damaged block: with three markers and a
  // bad second one, read stays at 1.
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    X509_free(cert);
    ++read;
  }
  // Even a plain end of text leaves an error in the thread's queue, where later OpenSSL calls
  // would find it.
  ERR_clear_error();
  if (read != expected) return base::Fail("the CA certificate could not be read: one of its certificates is damaged");
  return {};
}

}  // namespace kuv::crypto
