/*
 * Builds the OpenSSL client context that holds the program's TLS settings and keeps one of them
 * for the whole process. The settings are applied when the context is made; Verify then runs
 * during the handshake, after OpenSSL's own check of a certificate, and refuses keys and
 * signatures outside the accepted lists.
 */
#include "personal/core/tls.h"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <mutex>

namespace kuv::personal {

namespace {

bool AcceptedKey(EVP_PKEY* key) {
  if (key == nullptr) return false;
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA:
    case EVP_PKEY_RSA_PSS:
    case EVP_PKEY_ED25519: return true;
    case EVP_PKEY_EC: {
      // The curve may be reported under either of two names, so both are compared; P-521 matches
      // none of them and is refused.
      char group[64] = {};
      size_t len = 0;
      if (EVP_PKEY_get_group_name(key, group, sizeof group, &len) != 1) return false;
      std::string_view g(group, len);
      return g == "prime256v1" || g == "P-256" || g == "secp384r1" || g == "P-384";
    }
    default: return false;
  }
}

bool AcceptedSignature(const X509* cert) {
  switch (X509_get_signature_nid(cert)) {
    case NID_ecdsa_with_SHA256:
    case NID_ecdsa_with_SHA384:
    case NID_ED25519:
    case NID_rsassaPss:
    case NID_sha256WithRSAEncryption:
    case NID_sha384WithRSAEncryption:
    case NID_sha512WithRSAEncryption: return true;
    default: return false;
  }
}

int Verify(int ok, X509_STORE_CTX* store) {
  // A failure OpenSSL has already found is passed on, so this callback can only add refusals and
  // never lift one.
  if (ok != 1) return ok;
  X509* cert = X509_STORE_CTX_get_current_cert(store);
  if (cert == nullptr) return 0;
  // A self-signed root's own signature is not checked by the chain; only
  // what it signs is.
  bool root = X509_check_issued(cert, cert) == X509_V_OK;
  if (!AcceptedKey(X509_get0_pubkey(cert)) || (!root && !AcceptedSignature(cert))) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_CA_KEY_TOO_SMALL);
    return 0;
  }
  return 1;
}

}  // namespace

SSL_CTX* NewTlsClientContext(const std::optional<std::filesystem::path>& trust) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return nullptr;
  bool ok = SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) == 1 &&
            SSL_CTX_set_ciphersuites(ctx, kTls13Suites) == 1 && SSL_CTX_set_cipher_list(ctx, kTls12Suites) == 1 &&
            SSL_CTX_set1_groups_list(ctx, kTlsGroups) == 1 && SSL_CTX_set1_sigalgs_list(ctx, kTlsSignatureSchemes) == 1;
  ok = ok && (trust ? SSL_CTX_load_verify_locations(ctx, trust->c_str(), nullptr) == 1
                    : SSL_CTX_set_default_verify_paths(ctx) == 1);
  if (!ok) {
    SSL_CTX_free(ctx);
    return nullptr;
  }
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  // The chain alone is checked here. A caller that needs the certificate to fit a host name sets
  // that on its own SSL object.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, Verify);
  return ctx;
}

SSL_CTX* InstallTlsProvider() {
  static std::once_flag once;
  static SSL_CTX* ctx = nullptr;
  // Runs once even when it fails: a null result stays null for the rest of the process.
  std::call_once(once, [] { ctx = NewTlsClientContext(); });
  return ctx;
}

}  // namespace kuv::personal
