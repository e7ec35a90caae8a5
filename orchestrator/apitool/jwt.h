// The JSON Web Token an "oauth_jwt_bearer" tool signs for itself, and the
// private keys it signs with.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <openssl/evp.h>

#include "base/clock.h"
#include "base/error.h"

namespace kuv::apitool {

struct Auth;

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PrivateKey = std::unique_ptr<EVP_PKEY, KeyFree>;

// The first PEM block of the text as a PKCS #8, PKCS #1 or SEC 1 private key.
base::Result<PrivateKey> ReadPrivateKey(std::string_view text);

// The signature of `input` with the algorithm and the key text as stored:
// an HMAC secret or a PEM key. ES256 signatures are r||s, 64 bytes.
base::Result<std::string> Sign(std::string_view algorithm, std::string_view key, std::string_view input);

// A compact token with "iss", "iat", "exp" and the optional claims.
base::Result<std::string> SignAssertion(base::Time now, const Auth& auth);

}  // namespace kuv::apitool
