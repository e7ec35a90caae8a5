/*
 * Builds the two TLS setups the server uses to reach its machines: one that trusts an authority,
 * one that trusts a single pinned certificate. Each setup's Configure runs on the SSL context
 * before the handshake and loads the client certificate through Present; its Verify then judges
 * the certificate the peer sent. Either one refuses by returning false with the reason in
 * `refusal`. The objects keep no state that changes between connections, apart from what the
 * certificate source returns.
 */
#include "nodeca/tls.h"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <fmt/format.h>

#include "nodeca/openssl.h"

namespace kuv::nodeca {

namespace {

// TLS 1.3 only, presenting the server's current client certificate.
bool Present(SSL_CTX* ctx, const CertificateSource& ours, std::string& refusal) {
  // Asked for at each Configure, so a renewed certificate is picked up without building a new
  // setup.
  auto cert = ours ? ours() : nullptr;
  if (!cert) {
    refusal = "nodeca: the server has no client certificate";
    return false;
  }
  // The certificate goes in before the key because OpenSSL then checks that the two belong
  // together. The context takes its own references, so `cert` may go when this returns.
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) != 1 || SSL_CTX_use_certificate(ctx, cert->Leaf.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, cert->Key.get()) != 1) {
    refusal = fmt::format("nodeca: the client certificate cannot be used: {}", OpenSSLError("refused").Message());
    return false;
  }
  return true;
}

class AuthorityTLS final : public curlhttp::TLSSetup {
 public:
  AuthorityTLS(std::shared_ptr<X509> root, std::string expected, CertificateSource ours)
      : root_(std::move(root)), expected_(std::move(expected)), ours_(std::move(ours)) {}

  bool Configure(SSL_CTX* ctx, std::string& refusal) const override {
    if (!Present(ctx, ours_, refusal)) return false;
    X509_STORE* store = X509_STORE_new();
    if (store == nullptr || X509_STORE_add_cert(store, root_.get()) != 1) {
      // The context does not own the store yet, so it is freed here; freeing null does nothing.
      X509_STORE_free(store);
      refusal = fmt::format("nodeca: the authority cannot be trusted: {}", OpenSSLError("refused").Message());
      return false;
    }
    // The context owns the store from here on, so the later failure path must not free it. The
    // store holds just this root, which keeps the system's authorities out.
    SSL_CTX_set_cert_store(ctx, store);
    X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
    if (X509_VERIFY_PARAM_set1_host(param, kMachineHost.data(), kMachineHost.size()) != 1) {
      refusal = "nodeca: the machine host name cannot be asked for";
      return false;
    }
    return true;
  }

  bool Verify(X509_STORE_CTX* peer, std::string& refusal) const override {
    // Run first but reported second: a machine with the wrong name is named as such even when its
    // chain fails too. The host set in Configure is checked inside this call.
    const bool chained = X509_verify_cert(peer) == 1;
    X509* leaf = X509_STORE_CTX_get0_cert(peer);
    if (!expected_.empty() && (leaf == nullptr || CommonName(leaf) != expected_)) {
      refusal = fmt::format("nodeca: the machine that answered is not {}", expected_);
      return false;
    }
    if (!chained) {
      refusal = fmt::format("nodeca: the machine's certificate was refused: {}",
                            X509_verify_cert_error_string(X509_STORE_CTX_get_error(peer)));
      return false;
    }
    return true;
  }

 private:
  std::shared_ptr<X509> root_;
  std::string expected_;
  CertificateSource ours_;
};

class PinnedTLS final : public curlhttp::TLSSetup {
 public:
  PinnedTLS(std::string der, CertificateSource ours) : der_(std::move(der)), ours_(std::move(ours)) {}

  bool Configure(SSL_CTX* ctx, std::string& refusal) const override { return Present(ctx, ours_, refusal); }

  bool Verify(X509_STORE_CTX* peer, std::string& refusal) const override {
    X509* leaf = X509_STORE_CTX_get0_cert(peer);
    if (leaf == nullptr) {
      refusal = "that machine presented no certificate";
      return false;
    }
    // X509_verify_cert is deliberately not called, so an expired or self-signed certificate passes
    // if its encoding is the pinned one.
    if (DerOf(leaf) != der_) {
      refusal = "that machine presented a different certificate from the one it was added with";
      return false;
    }
    return true;
  }

 private:
  std::string der_;
  CertificateSource ours_;
};

}  // namespace

std::shared_ptr<const curlhttp::TLSSetup> ClientTLS(const Authority& authority, std::string expected_common_name,
                                                    CertificateSource ours) {
  // Takes a reference for the shared pointer to release, so the setup can outlive the authority it
  // was made from.
  X509_up_ref(authority.Cert());
  std::shared_ptr<X509> root(authority.Cert(), X509_free);
  return std::make_shared<AuthorityTLS>(std::move(root), std::move(expected_common_name), std::move(ours));
}

base::Result<std::shared_ptr<const curlhttp::TLSSetup>> ClientTLSPinned(std::string_view pinned_pem,
                                                                        CertificateSource ours) {
  auto block = FirstPEMBlock(pinned_pem);
  if (!block || block->Type != "CERTIFICATE") return base::Fail(base::Error("nodeca: that is not a certificate"));
  auto cert = ParseCertificate(block->Bytes);
  if (!cert) return base::Fail(base::Errorf("nodeca: that certificate cannot be read: {}", cert.error()));
  // Pins the encoding of the parsed certificate, not the PEM text, so line breaks or text around
  // the block make no difference.
  return std::shared_ptr<const curlhttp::TLSSetup>(std::make_shared<PinnedTLS>(DerOf(cert->get()), std::move(ours)));
}

}  // namespace kuv::nodeca
