// One connection to a mail server: a blocking-style socket whose every read
// and write is bounded by a deadline, optionally wrapped in TLS. The TLS
// side always checks the peer's chain and its host name, sends SNI, asks
// for TLS 1.2 or later and offers one ALPN protocol; a connection is never
// downgraded to plain text. The end of the context that opened a
// connection shuts its socket down, so a blocked read or write returns.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

// OpenSSL's own names for its types.
// NOLINTBEGIN(readability-identifier-naming)
using SSL_CTX = struct ssl_ctx_st;
using SSL = struct ssl_st;
// NOLINTEND(readability-identifier-naming)

namespace kuv::mail {

// "the mail server could not be reached": dialling or the TLS handshake
// failed; compared by identity.
extern const base::Error ErrUnreachable;

enum class Security { kTLS, kSTARTTLS };

// The TLS client settings of one connection: a context that verifies the
// peer, and the name the certificate must carry.
struct TLSConfig {
  std::shared_ptr<SSL_CTX> Context;
  std::string ServerName;
};

// Makes the TLS settings for (host name, ALPN protocol name).
using Roots = std::function<base::Result<TLSConfig>(std::string_view host, std::string_view protocol)>;

// The operating system's root certificates, TLS 1.2 or later, the one ALPN
// protocol, chain and host name verified.
Roots SystemRoots();
// The same with the certificates of one PEM file as the only roots.
Roots RootsFromFile(std::string ca_file);
// The same with the certificates of a PEM text as the only roots: a
// connection's own authority (a company's, a test server's), the
// system's trust store left out of it.
Roots RootsFromPEM(std::string pem);

// Opens a connected stream socket to host:port (the descriptor is the
// caller's). Unset means a plain TCP dial with a 15-second limit.
using Dialer = std::function<base::Result<int>(const base::Context& ctx, std::string_view host, int port)>;

class Conn {
 public:
  Conn(const base::Context& ctx, int fd);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Every later read and write fails once this instant has passed.
  void SetDeadline(base::SteadyTime deadline) { deadline_ = deadline; }
  base::SteadyTime Deadline() const { return deadline_; }

  // Runs the client handshake on the connection as it stands.
  base::Result<void> Handshake(const TLSConfig& tls);
  bool Encrypted() const { return ssl_ != nullptr; }

  // Up to `n` bytes; 0 when the peer closed the connection.
  base::Result<size_t> Read(char* buf, size_t n);
  base::Result<void> Write(std::string_view bytes);

  // One line up to and without its CR LF (a bare LF ends it too); at most
  // `limit` bytes, else an error.
  base::Result<std::string> ReadLine(size_t limit);
  // Exactly `n` bytes.
  base::Result<std::string> ReadExactly(size_t n);

  void Close();

 private:
  base::Result<void> Wait(bool for_write);
  base::Result<size_t> Fill();

  int fd_ = -1;
  SSL* ssl_ = nullptr;
  base::SteadyTime deadline_;
  base::CancelRegistration cancel_;
  std::string buf_;
  size_t pos_ = 0;
};

// Dials host:port (with `dial`, or the plain dialer), gives the connection
// the context's deadline (60 seconds when it has none) and, for kTLS, runs
// the handshake with the roots' settings for (host, protocol). Failures wrap
// ErrUnreachable: "%w: %s: %w" for the dial, "%w: no encrypted connection
// to %s: %w" for the handshake.
base::Result<std::unique_ptr<Conn>> Connect(const base::Context& ctx, std::string_view host, int port,
                                            Security security, const Roots& roots, const Dialer& dial,
                                            std::string_view protocol);

// The XOAUTH2 initial response: "user=" user ^A "auth=Bearer " token ^A^A.
std::string XOAuth2(std::string_view user, std::string_view token);

}  // namespace kuv::mail
