#include "nodeca/authority.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <memory>

#include "base/text.h"
#include "crypto/random.h"

namespace kuv::nodeca {

using base::Error;
using base::Errorf;
using base::Fail;
using base::Result;

namespace {

template <typename T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using Big = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using Octets = std::unique_ptr<ASN1_OCTET_STRING, Deleter<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>>;

constexpr std::string_view kAuthorityName = "KUV machine authority";

// The library's own words for its last failure.
Error OpenSSLError(std::string_view fallback) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return Error(std::string(fallback));
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return Error(buf);
}

std::string BioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

Result<std::string> DerOf(X509* cert) {
  int n = i2d_X509(cert, nullptr);
  if (n <= 0) return Fail(OpenSSLError("encode certificate"));
  std::string der(static_cast<size_t>(n), '\0');
  auto* p = reinterpret_cast<unsigned char*>(der.data());
  i2d_X509(cert, &p);
  return der;
}

Result<> AddExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
  if (ext == nullptr) return Fail(OpenSSLError("make an extension"));
  int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  if (ok != 1) return Fail(OpenSSLError("add an extension"));
  return {};
}

// The leftmost 160 bits of the SHA-256 of the public key's bits.
Result<> AddKeyIdentifier(X509* cert) {
  const ASN1_BIT_STRING* bits = X509_get0_pubkey_bitstr(cert);
  if (bits == nullptr) return Fail(Error("the certificate has no public key"));
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(bits->data, static_cast<size_t>(bits->length), digest);
  Octets id(ASN1_OCTET_STRING_new());
  if (!id || ASN1_OCTET_STRING_set(id.get(), digest, 20) != 1) return Fail(OpenSSLError("key identifier"));
  if (X509_add1_ext_i2d(cert, NID_subject_key_identifier, id.get(), 0, X509V3_ADD_DEFAULT) != 1) {
    return Fail(OpenSSLError("add the key identifier"));
  }
  return {};
}

Result<Cert> SelfSigned(EVP_PKEY* key, base::Time now) {
  Cert cert(X509_new());
  if (!cert) return Fail(OpenSSLError("allocate a certificate"));
  X509_set_version(cert.get(), 2);

  auto raw = crypto::RandomBytes(16);
  if (!raw) return Fail(Errorf("nodeca: serial number: {}", raw.error()));
  Big serial(BN_bin2bn(reinterpret_cast<const unsigned char*>(raw->data()), static_cast<int>(raw->size()), nullptr));
  if (!serial || BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr) {
    return Fail(OpenSSLError("set the serial number"));
  }

  X509_NAME* name = X509_get_subject_name(cert.get());
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(kAuthorityName.data()),
                                 static_cast<int>(kAuthorityName.size()), -1, 0) != 1 ||
      X509_set_issuer_name(cert.get(), name) != 1) {
    return Fail(OpenSSLError("name the certificate"));
  }

  const time_t at = std::chrono::system_clock::to_time_t(now);
  if (ASN1_TIME_adj(X509_getm_notBefore(cert.get()), at, 0, -3600) == nullptr ||
      ASN1_TIME_adj(X509_getm_notAfter(cert.get()), at, 3650, 0) == nullptr) {
    return Fail(OpenSSLError("set the validity"));
  }
  if (X509_set_pubkey(cert.get(), key) != 1) return Fail(OpenSSLError("set the public key"));

  if (auto r = AddExtension(cert.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0"); !r)
    return Fail(r.error());
  if (auto r = AddExtension(cert.get(), NID_key_usage, "critical,digitalSignature,keyCertSign,cRLSign"); !r) {
    return Fail(r.error());
  }
  if (auto r = AddKeyIdentifier(cert.get()); !r) return Fail(r.error());

  if (X509_sign(cert.get(), key, EVP_sha256()) <= 0) return Fail(OpenSSLError("sign"));
  return cert;
}

// The bytes of the first PEM block, whatever its type.
Result<std::string> FirstBlock(std::string_view pem) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (!bio || PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
    ERR_clear_error();
    return Fail(Error("no PEM block"));
  }
  std::string out(reinterpret_cast<char*>(data), static_cast<size_t>(len));
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return out;
}

}  // namespace

std::string CertificateFingerprint(std::string_view der) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(der.data()), der.size(), digest);
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

Result<MachineAuthority> CreateMachineAuthority(base::Time now) {
  PKey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return Fail(Errorf("nodeca: generate authority key: {}", OpenSSLError("key generation failed")));
  auto cert = SelfSigned(key.get(), now);
  if (!cert) return Fail(Errorf("nodeca: create authority certificate: {}", cert.error()));
  auto der = DerOf(cert->get());
  if (!der) return Fail(Errorf("nodeca: create authority certificate: {}", der.error()));

  MachineAuthority out;
  Bio key_out(BIO_new(BIO_s_mem()));
  if (!key_out ||
      PEM_write_bio_PrivateKey_traditional(key_out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return Fail(Errorf("nodeca: encode authority key: {}", OpenSSLError("encoding failed")));
  }
  out.KeyPEM = BioText(key_out.get());
  Bio cert_out(BIO_new(BIO_s_mem()));
  if (!cert_out || PEM_write_bio_X509(cert_out.get(), cert->get()) != 1) {
    return Fail(Errorf("nodeca: create authority certificate: {}", OpenSSLError("encoding failed")));
  }
  out.CertPEM = BioText(cert_out.get());
  out.Fingerprint = CertificateFingerprint(*der);
  return out;
}

Result<MachineAuthority> LoadMachineAuthority(std::string_view key_pem, std::string_view cert_pem) {
  auto key_der = FirstBlock(key_pem);
  if (!key_der) return Fail(Error("nodeca: the authority key is not readable"));
  const auto* p = reinterpret_cast<const unsigned char*>(key_der->data());
  PKey key(d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, static_cast<long>(key_der->size())));
  if (!key) return Fail(Errorf("nodeca: parse authority key: {}", OpenSSLError("not an EC private key")));

  auto cert_der = FirstBlock(cert_pem);
  if (!cert_der) return Fail(Error("nodeca: the authority certificate is not readable"));
  const auto* q = reinterpret_cast<const unsigned char*>(cert_der->data());
  Cert cert(d2i_X509(nullptr, &q, static_cast<long>(cert_der->size())));
  if (!cert) return Fail(Errorf("nodeca: parse authority certificate: {}", OpenSSLError("not a certificate")));

  return MachineAuthority{std::string(key_pem), std::string(cert_pem), CertificateFingerprint(*cert_der)};
}

}  // namespace kuv::nodeca
