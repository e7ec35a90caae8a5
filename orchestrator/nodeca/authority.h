// The certificate authority of the deployment's inference machines: one
// P-256 key and a self-signed certificate per database. It signs the
// certificate a machine serves with (from the request the machine sends
// when it joins) and the client certificate with which the server presents
// itself to machines, and it builds the TLS settings of the server's side
// of the machine link.
//
// Everything here is computation over OpenSSL: no store, no network. An
// Authority is read-only once made and shared by every task.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/types.h>

#include "base/clock.h"
#include "base/error.h"

namespace kuv::nodeca {

// The one DNS name every machine certificate carries and the server's
// authority-based client settings ask for, whatever address was dialled.
// Machines are told apart by their certificate's common name.
inline constexpr std::string_view kMachineHost = "machine.kuv.internal";

// The subject of the authority certificate.
inline constexpr std::string_view kAuthorityName = "KUV machine authority";

// A certificate with its private key, as a TLS peer presents it.
struct TLSCertificate {
  std::shared_ptr<X509> Leaf;
  std::shared_ptr<EVP_PKEY> Key;
  base::Time NotAfter;
};

// SHA-256 over a certificate's DER bytes, in lower-case hexadecimal.
std::string Fingerprint(std::string_view der);

// The DER bytes of a certificate.
std::string DerOf(X509* cert);

class Authority {
 public:
  // A new authority valid from an hour before `now` for 3,650 days: subject
  // and issuer "KUV machine authority", a random 128-bit serial, a critical
  // CA constraint with path length 0, critical key usage (digital
  // signature, certificate and CRL signing) and a subject key identifier.
  static base::Result<Authority> Create(base::Time now);
  // Reads the first PEM block of each text, whatever its type, as the SEC 1
  // key and the certificate. Nothing else is checked.
  static base::Result<Authority> Load(std::string_view key_pem, std::string_view cert_pem);

  // "EC PRIVATE KEY": SEC 1 with the named curve.
  base::Result<std::string> KeyPEM() const;
  // Exactly as made or as given to Load.
  const std::string& CertPEM() const { return cert_pem_; }
  std::string Fingerprint() const;
  X509* Cert() const { return cert_.get(); }

  // A machine certificate (PEM) for the key of a PKCS #10 request (DER)
  // whose self-signature holds: common name `common_name`, valid from an
  // hour before `now` for 90 days, for server authentication, naming
  // kMachineHost and then each address (IP addresses apart). Nothing else
  // of the request reaches the certificate.
  base::Result<std::string> Issue(std::string_view request_der, std::string_view common_name,
                                  const std::vector<std::string>& addresses, base::Time now) const;
  // A new P-256 key and its certificate for client authentication, valid
  // from an hour before `now` for 90 days.
  base::Result<TLSCertificate> IssueClient(std::string_view common_name, base::Time now) const;

  // A server that presents `server` and accepts only clients whose
  // certificate chains to this authority, over TLS 1.3.
  base::Result<> ServerTLS(SSL_CTX* ctx, const TLSCertificate& server) const;

 private:
  Authority() = default;
  std::shared_ptr<EVP_PKEY> key_;
  std::shared_ptr<X509> cert_;
  std::string cert_pem_;
};

}  // namespace kuv::nodeca
