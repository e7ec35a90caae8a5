// Certificates pasted into a connection's settings, checked when they are
// saved rather than at the first connection.
#pragma once

#include <string_view>

#include "base/error.h"

namespace kuv::crypto {

// Whether a PEM text holds at least one certificate, and nothing but
// certificates that can be read; the error is a sentence for the person
// who pasted it.
base::Result<void> CheckCertificatesPEM(std::string_view pem);

}  // namespace kuv::crypto
