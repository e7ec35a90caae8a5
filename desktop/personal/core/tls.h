// The one TLS client set-up of the desktop program: TLS 1.2 and up, its
// suites, groups and signature schemes in order of preference, and server
// certificates verified against the system's trust store.
#pragma once

#include <openssl/ssl.h>

#include <filesystem>
#include <optional>

namespace kuv::personal {

inline constexpr const char* kTls13Suites =
    "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256";
inline constexpr const char* kTls12Suites =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305";
inline constexpr const char* kTlsGroups = "X25519:P-256:P-384";
inline constexpr const char* kTlsSignatureSchemes =
    "ecdsa_secp384r1_sha384:ecdsa_secp256r1_sha256:ed25519:rsa_pss_rsae_sha512:rsa_pss_rsae_sha384:"
    "rsa_pss_rsae_sha256:rsa_pkcs1_sha512:rsa_pkcs1_sha384:rsa_pkcs1_sha256";

// A new client context. `trust` replaces the system's trust store (tests
// bring their own authority); certificates on P-521, or signed with an
// algorithm outside the accepted list, fail verification.
SSL_CTX* NewTlsClientContext(const std::optional<std::filesystem::path>& trust = std::nullopt);

// The process-wide context, made on first use (safe from any thread).
SSL_CTX* InstallTlsProvider();

}  // namespace kuv::personal
