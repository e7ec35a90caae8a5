// The server's TLS settings towards its inference machines, as libcurl
// client setups: every connection presents the server's client certificate
// and accepts TLS 1.3 only.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "curlhttp/curlhttp.h"
#include "nodeca/authority.h"

namespace kuv::nodeca {

// The server's client certificate at the moment a connection is made; the
// keeper may renew it between connections. Null when there is none.
using CertificateSource = std::function<std::shared_ptr<const TLSCertificate>()>;

// Trusts the authority alone and wants kMachineHost among the machine
// certificate's names, whatever address was dialled. With a common name,
// every handshake also insists that the machine's certificate carries it,
// else it fails with "nodeca: the machine that answered is not %s".
std::shared_ptr<const curlhttp::TLSSetup> ClientTLS(const Authority& authority, std::string expected_common_name,
                                                    CertificateSource ours);

// Trusts exactly one certificate, byte for byte: no chain, name or
// validity period is checked (the handshake still proves the machine holds
// its key). Fails with "nodeca: that is not a certificate" unless the first
// PEM block of `pinned_pem` is a "CERTIFICATE", and with "nodeca: that
// certificate cannot be read: %w".
base::Result<std::shared_ptr<const curlhttp::TLSSetup>> ClientTLSPinned(std::string_view pinned_pem,
                                                                        CertificateSource ours);

}  // namespace kuv::nodeca
