#include "nodeca/authority.h"

#include <arpa/inet.h>
#include <openssl/bn.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>

#include "base/text.h"
#include "crypto/random.h"
#include "nodeca/openssl.h"

namespace kuv::nodeca {

using base::Error;
using base::Errorf;
using base::Fail;
using base::Result;

namespace {

constexpr int kAuthorityDays = 3650;
constexpr int kIssuedDays = 90;

Result<> AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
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
  Owned<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free> id(ASN1_OCTET_STRING_new());
  if (!id || ASN1_OCTET_STRING_set(id.get(), digest, 20) != 1) return Fail(OpenSSLError("key identifier"));
  if (X509_add1_ext_i2d(cert, NID_subject_key_identifier, id.get(), 0, X509V3_ADD_DEFAULT) != 1) {
    return Fail(OpenSSLError("add the key identifier"));
  }
  return {};
}

Result<> SetSerial(X509* cert) {
  auto raw = crypto::RandomBytes(16);
  if (!raw) return Fail(Errorf("nodeca: serial number: {}", raw.error()));
  Owned<BIGNUM, BN_free> serial(
      BN_bin2bn(reinterpret_cast<const unsigned char*>(raw->data()), static_cast<int>(raw->size()), nullptr));
  if (!serial || BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert)) == nullptr) {
    return Fail(Errorf("nodeca: serial number: {}", OpenSSLError("set the serial number")));
  }
  return {};
}

// A version 3 certificate for `key` named `common_name` and issued by
// `issuer_name`, valid from an hour before `now` for `days` days.
Result<Owned<X509, X509_free>> Blank(EVP_PKEY* key, std::string_view common_name, X509_NAME* issuer_name,
                                     base::Time now, int days) {
  Owned<X509, X509_free> cert(X509_new());
  if (!cert) return Fail(OpenSSLError("allocate a certificate"));
  X509_set_version(cert.get(), 2);
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (!common_name.empty() &&
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(common_name.data()),
                                 static_cast<int>(common_name.size()), -1, 0) != 1) {
    return Fail(OpenSSLError("name the certificate"));
  }
  if (X509_set_issuer_name(cert.get(), issuer_name != nullptr ? issuer_name : name) != 1) {
    return Fail(OpenSSLError("name the issuer"));
  }
  const time_t at = std::chrono::system_clock::to_time_t(now);
  if (ASN1_TIME_adj(X509_getm_notBefore(cert.get()), at, 0, -3600) == nullptr ||
      ASN1_TIME_adj(X509_getm_notAfter(cert.get()), at, days, 0) == nullptr) {
    return Fail(OpenSSLError("set the validity"));
  }
  if (X509_set_pubkey(cert.get(), key) != 1) return Fail(OpenSSLError("set the public key"));
  return cert;
}

bool IsIP(const std::string& text, std::string& bytes) {
  unsigned char buf[16];
  if (inet_pton(AF_INET, text.c_str(), buf) == 1) {
    bytes.assign(reinterpret_cast<char*>(buf), 4);
    return true;
  }
  if (inet_pton(AF_INET6, text.c_str(), buf) == 1) {
    bytes.assign(reinterpret_cast<char*>(buf), 16);
    return true;
  }
  return false;
}

// A DNS name goes into the certificate as an IA5String: printable ASCII.
bool Writable(std::string_view dns) {
  if (dns.empty()) return false;
  for (char c : dns) {
    if (c <= ' ' || c > '~') return false;
  }
  return true;
}

// kMachineHost and the names among `addresses`, then their IP addresses.
Result<> AddMachineNames(X509* cert, const std::vector<std::string>& addresses) {
  std::vector<std::string> dns{std::string(kMachineHost)};
  std::vector<std::string> ips;
  for (const auto& a : addresses) {
    if (a.empty()) continue;
    std::string bytes;
    if (IsIP(a, bytes)) {
      ips.push_back(bytes);
    } else {
      dns.push_back(a);
    }
  }
  Owned<GENERAL_NAMES, GENERAL_NAMES_free> names(sk_GENERAL_NAME_new_null());
  auto add = [&](int type, const std::string& value) -> Result<> {
    ASN1_STRING* s = type == GEN_DNS ? ASN1_IA5STRING_new() : ASN1_OCTET_STRING_new();
    if (s == nullptr || ASN1_STRING_set(s, value.data(), static_cast<int>(value.size())) != 1) {
      ASN1_STRING_free(s);
      return Fail(OpenSSLError("write a name"));
    }
    GENERAL_NAME* gn = GENERAL_NAME_new();
    if (gn == nullptr) {
      ASN1_STRING_free(s);
      return Fail(OpenSSLError("write a name"));
    }
    GENERAL_NAME_set0_value(gn, type, s);
    sk_GENERAL_NAME_push(names.get(), gn);
    return {};
  };
  for (const auto& d : dns) {
    if (!Writable(d)) return Fail(Errorf("{} cannot be written into a certificate", base::Quote(d)));
    if (auto r = add(GEN_DNS, d); !r) return r;
  }
  for (const auto& ip : ips) {
    if (auto r = add(GEN_IPADD, ip); !r) return r;
  }
  if (X509_add1_ext_i2d(cert, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) != 1) {
    return Fail(OpenSSLError("add the names"));
  }
  return {};
}

Result<Owned<EVP_PKEY, EVP_PKEY_free>> ReadSEC1(std::string_view der) {
  // OpenSSL's decoders take PKCS #8 too; the stored form is SEC 1 alone.
  const auto* q = reinterpret_cast<const unsigned char*>(der.data());
  if (Owned<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free> p8(
          d2i_PKCS8_PRIV_KEY_INFO(nullptr, &q, static_cast<long>(der.size())));
      p8) {
    return Fail(Error("a PKCS #8 key, not an SEC 1 EC private key"));
  }
  ERR_clear_error();
  EVP_PKEY* pkey = nullptr;
  Owned<OSSL_DECODER_CTX, OSSL_DECODER_CTX_free> dec(OSSL_DECODER_CTX_new_for_pkey(
      &pkey, "DER", "type-specific", "EC", OSSL_KEYMGMT_SELECT_KEYPAIR, nullptr, nullptr));
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  size_t left = der.size();
  if (!dec || OSSL_DECODER_from_data(dec.get(), &p, &left) != 1 || pkey == nullptr) {
    return Fail(OpenSSLError("not an EC private key"));
  }
  return Owned<EVP_PKEY, EVP_PKEY_free>(pkey);
}

}  // namespace

std::string Fingerprint(std::string_view der) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(der.data()), der.size(), digest);
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

std::string DerOf(X509* cert) {
  int n = i2d_X509(cert, nullptr);
  if (n <= 0) return "";
  std::string der(static_cast<size_t>(n), '\0');
  auto* p = reinterpret_cast<unsigned char*>(der.data());
  i2d_X509(cert, &p);
  return der;
}

Result<Authority> Authority::Create(base::Time now) {
  Owned<EVP_PKEY, EVP_PKEY_free> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return Fail(Errorf("nodeca: generate authority key: {}", OpenSSLError("key generation failed")));
  auto cert = Blank(key.get(), kAuthorityName, nullptr, now, kAuthorityDays);
  if (!cert) return Fail(Errorf("nodeca: create authority certificate: {}", cert.error()));
  X509* c = cert->get();
  if (auto r = SetSerial(c); !r) return Fail(r.error());
  for (auto [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:TRUE,pathlen:0"},
                            std::pair{NID_key_usage, "critical,digitalSignature,keyCertSign,cRLSign"}}) {
    if (auto r = AddExtension(c, c, nid, value); !r) {
      return Fail(Errorf("nodeca: create authority certificate: {}", r.error()));
    }
  }
  if (auto r = AddKeyIdentifier(c); !r) return Fail(Errorf("nodeca: create authority certificate: {}", r.error()));
  if (X509_sign(c, key.get(), EVP_sha256()) <= 0) {
    return Fail(Errorf("nodeca: create authority certificate: {}", OpenSSLError("sign")));
  }
  const std::string der = DerOf(c);
  auto parsed = ParseCertificate(der);
  if (!parsed) return Fail(Errorf("nodeca: parse authority certificate: {}", parsed.error()));

  Authority out;
  out.key_ = Share(std::move(key));
  out.cert_ = std::move(*parsed);
  out.cert_pem_ = PEMBlock("CERTIFICATE", der);
  return out;
}

Result<Authority> Authority::Load(std::string_view key_pem, std::string_view cert_pem) {
  auto key_block = FirstPEMBlock(key_pem);
  if (!key_block) return Fail(Error("nodeca: the authority key is not readable"));
  auto key = ReadSEC1(key_block->Bytes);
  if (!key) return Fail(Errorf("nodeca: parse authority key: {}", key.error()));
  auto cert_block = FirstPEMBlock(cert_pem);
  if (!cert_block) return Fail(Error("nodeca: the authority certificate is not readable"));
  auto cert = ParseCertificate(cert_block->Bytes);
  if (!cert) return Fail(Errorf("nodeca: parse authority certificate: {}", cert.error()));
  Authority out;
  out.key_ = Share(std::move(*key));
  out.cert_ = std::move(*cert);
  out.cert_pem_ = std::string(cert_pem);
  return out;
}

Result<std::string> Authority::KeyPEM() const {
  Owned<BIO, BIO_free_all> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey_traditional(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return Fail(Errorf("nodeca: encode authority key: {}", OpenSSLError("encoding failed")));
  }
  return BioText(bio.get());
}

std::string Authority::Fingerprint() const { return nodeca::Fingerprint(DerOf(cert_.get())); }

Result<std::string> Authority::Issue(std::string_view request_der, std::string_view common_name,
                                     const std::vector<std::string>& addresses, base::Time now) const {
  const auto* p = reinterpret_cast<const unsigned char*>(request_der.data());
  Owned<X509_REQ, X509_REQ_free> req(d2i_X509_REQ(nullptr, &p, static_cast<long>(request_der.size())));
  if (!req) return Fail(Errorf("nodeca: that is not a certificate request: {}", OpenSSLError("unreadable")));
  EVP_PKEY* pub = X509_REQ_get0_pubkey(req.get());
  if (pub == nullptr || X509_REQ_verify(req.get(), pub) != 1) {
    return Fail(Errorf("nodeca: the certificate request is not signed by its own key: {}",
                       OpenSSLError("the signature does not verify")));
  }
  if (common_name.empty()) return Fail(Error("nodeca: a certificate needs a machine to belong to"));
  auto cert = Blank(pub, common_name, X509_get_subject_name(cert_.get()), now, kIssuedDays);
  if (!cert) return Fail(Errorf("nodeca: sign certificate: {}", cert.error()));
  X509* c = cert->get();
  if (auto r = SetSerial(c); !r) return Fail(r.error());
  for (auto [nid, value] :
       {std::pair{NID_key_usage, "critical,digitalSignature,keyEncipherment"},
        std::pair{NID_ext_key_usage, "serverAuth"}, std::pair{NID_authority_key_identifier, "keyid:always"}}) {
    if (auto r = AddExtension(c, cert_.get(), nid, value); !r)
      return Fail(Errorf("nodeca: sign certificate: {}", r.error()));
  }
  if (auto r = AddMachineNames(c, addresses); !r) return Fail(Errorf("nodeca: sign certificate: {}", r.error()));
  if (X509_sign(c, key_.get(), EVP_sha256()) <= 0) {
    return Fail(Errorf("nodeca: sign certificate: {}", OpenSSLError("signing failed")));
  }
  return PEMBlock("CERTIFICATE", DerOf(c));
}

Result<TLSCertificate> Authority::IssueClient(std::string_view common_name, base::Time now) const {
  Owned<EVP_PKEY, EVP_PKEY_free> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return Fail(Errorf("nodeca: generate client key: {}", OpenSSLError("key generation failed")));
  auto cert = Blank(key.get(), common_name, X509_get_subject_name(cert_.get()), now, kIssuedDays);
  if (!cert) return Fail(Errorf("nodeca: sign client certificate: {}", cert.error()));
  X509* c = cert->get();
  if (auto r = SetSerial(c); !r) return Fail(r.error());
  for (auto [nid, value] :
       {std::pair{NID_key_usage, "critical,digitalSignature"}, std::pair{NID_ext_key_usage, "clientAuth"},
        std::pair{NID_authority_key_identifier, "keyid:always"}}) {
    if (auto r = AddExtension(c, cert_.get(), nid, value); !r) {
      return Fail(Errorf("nodeca: sign client certificate: {}", r.error()));
    }
  }
  if (X509_sign(c, key_.get(), EVP_sha256()) <= 0) {
    return Fail(Errorf("nodeca: sign client certificate: {}", OpenSSLError("signing failed")));
  }
  auto parsed = ParseCertificate(DerOf(c));
  if (!parsed) return Fail(Errorf("nodeca: parse client certificate: {}", parsed.error()));
  TLSCertificate out{.Leaf = std::move(*parsed), .Key = Share(std::move(key)), .NotAfter = {}};
  out.NotAfter = NotAfterOf(out.Leaf.get());
  return out;
}

Result<> Authority::ServerTLS(SSL_CTX* ctx, const TLSCertificate& server) const {
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) != 1 || SSL_CTX_use_certificate(ctx, server.Leaf.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, server.Key.get()) != 1) {
    return Fail(Errorf("nodeca: server settings: {}", OpenSSLError("the certificate cannot be used")));
  }
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr || X509_STORE_add_cert(store, cert_.get()) != 1) {
    X509_STORE_free(store);
    return Fail(Errorf("nodeca: server settings: {}", OpenSSLError("the authority cannot be trusted")));
  }
  SSL_CTX_set_cert_store(ctx, store);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  return {};
}

}  // namespace kuv::nodeca
