// The certificate authority of the deployment's inference machines, as far
// as minting join tokens needs it: made once (a P-256 key and a
// self-signed certificate), read back, and named by its fingerprint, which
// begins every join token.
#pragma once

#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace kuv::nodeca {

struct MachineAuthority {
  std::string KeyPEM;       // "EC PRIVATE KEY": SEC 1 with the named curve
  std::string CertPEM;      // "CERTIFICATE", exactly as made or as given
  std::string Fingerprint;  // SHA-256 of the certificate's DER, lower-case hex
};

// A new authority valid from an hour before `now` for 3,650 days: subject
// and issuer "KUV machine authority", a random 128-bit serial, a critical
// CA constraint with path length 0, critical key usage (digital signature,
// certificate and CRL signing) and a subject key identifier.
base::Result<MachineAuthority> CreateMachineAuthority(base::Time now);

// Reads the first PEM block of each text, whatever its type, as the key and
// the certificate. Nothing else is checked.
base::Result<MachineAuthority> LoadMachineAuthority(std::string_view key_pem, std::string_view cert_pem);

// SHA-256 over a certificate's DER bytes, in lower-case hexadecimal.
std::string CertificateFingerprint(std::string_view der);

}  // namespace kuv::nodeca
