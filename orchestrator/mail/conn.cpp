/*
 * Opens connections to mail servers and moves bytes over them, plain or through TLS. Connect
 * dials, hands the descriptor to a Conn, sets its deadline and, for kTLS, runs the handshake with
 * settings built by a Roots function. Reads and writes try the non-blocking socket first and call
 * Wait only when it is not ready, which is how deadline_ bounds them. ReadLine and ReadExactly
 * consume buf_ from pos_ onward, and Fill restocks it through Read.
 */
#include "mail/conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

#include "base/syserror.h"

namespace kuv::mail {

using base::Errorf;
using base::Fail;
using base::Result;

const base::Error ErrUnreachable = base::Error::Sentinel("the mail server could not be reached");

namespace {

constexpr auto kDialLimit = std::chrono::seconds(15);
constexpr auto kDefaultDeadline = std::chrono::seconds(60);

// Takes the oldest entry of OpenSSL's per-thread error queue, usually the root cause, and drops
// the rest so that a later call does not report them as its own.
std::string SSLErrorText() {
  unsigned long code = ERR_get_error();
  if (code == 0) return "the TLS connection failed";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  return text;
}

// True for a bare numeric IPv4 or IPv6 address; a bracketed one such as "[::1]" does not parse.
// The copy is there because inet_pton needs a terminating NUL, which a string_view does not
// promise.
bool IsAddress(std::string_view host) {
  std::string h(host);
  in6_addr a6{};
  in_addr a4{};
  return inet_pton(AF_INET, h.c_str(), &a4) == 1 || inet_pton(AF_INET6, h.c_str(), &a6) == 1;
}

// Adds the certificates of a PEM text to the context's trust store.
Result<void> AddRoots(SSL_CTX* ctx, std::string_view pem) {
  // The BIO reads straight from the caller's bytes without copying them, so `pem` has to stay
  // alive until this function returns.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) return Fail(Errorf("read the CA certificate: {}", SSLErrorText()));
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  int added = 0;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    const int ok = X509_STORE_add_cert(store, cert);
    // The store holds its own reference to an added certificate, so ours is released whether or
    // not the add worked.
    X509_free(cert);
    if (ok != 1) return Fail(Errorf("trust the CA certificate: {}", SSLErrorText()));
    ++added;
  }
  // The read ends with "no start line" past the last certificate.
  ERR_clear_error();
  // Text without a single certificate would otherwise leave an empty trust store, and the mistake
  // would only show up later as a failed verification.
  if (added == 0) return Fail("the CA certificate holds no certificate in PEM form (-----BEGIN CERTIFICATE-----)");
  return {};
}

// Builds a fresh client context for one host and protocol. A PEM text takes precedence over a CA
// file, and the default trust paths are used only when neither is given. The host name is merely
// stored here; Handshake is what ties it to the certificate check.
Result<TLSConfig> MakeTLS(std::string_view host, std::string_view protocol, const std::string& ca_file,
                          std::string_view ca_pem = {}) {
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!ctx) return Fail(Errorf("make the TLS settings: {}", SSLErrorText()));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  // With this mode a client handshake fails on a chain that does not verify; OpenSSL's default for
  // clients would carry on.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  if (!ca_pem.empty()) {
    if (auto added = AddRoots(ctx.get(), ca_pem); !added) return Fail(added.error());
  } else {
    int loaded = ca_file.empty() ? SSL_CTX_set_default_verify_paths(ctx.get())
                                 : SSL_CTX_load_verify_locations(ctx.get(), ca_file.c_str(), nullptr);
    if (loaded != 1) return Fail(Errorf("load the root certificates: {}", SSLErrorText()));
  }
  std::string alpn;
  // ALPN wants each name prefixed by its length in one byte, so "imap" becomes 0x04 followed by
  // "imap". The name must therefore be 1 to 255 bytes long.
  alpn.push_back(static_cast<char>(protocol.size()));
  alpn.append(protocol);
  // Unlike most OpenSSL calls, this one returns 0 on success.
  if (SSL_CTX_set_alpn_protos(ctx.get(), reinterpret_cast<const unsigned char*>(alpn.data()),
                              static_cast<unsigned>(alpn.size())) != 0) {
    return Fail(Errorf("set the application protocol: {}", SSLErrorText()));
  }
  return TLSConfig{.Context = std::move(ctx), .ServerName = std::string(host)};
}

// Tries the resolved addresses in order and returns the first socket that connects, still
// non-blocking and owned by the caller. A refused or unreachable address moves on to the next, and
// the last such error is reported if none works. Cancellation and timeout end the whole dial.
Result<int> PlainDial(const base::Context& ctx, std::string_view host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::string h(host);
  std::string service = std::to_string(port);
  int rc = getaddrinfo(h.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) return Fail(Errorf("look up {}: {}", host, gai_strerror(rc)));
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> hold(found, freeaddrinfo);
  auto limit = std::chrono::steady_clock::now() + kDialLimit;
  // One limit covers all addresses together, and an earlier context deadline shortens it. With 5
  // seconds left in the context, the 15-second limit does not apply.
  if (auto d = ctx.Deadline(); d && *d < limit) limit = *d;
  std::string last = "no address";
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = base::ErrnoText(errno);
      continue;
    }
    // Cancelling shuts the socket down, which wakes the poll below. The context is then checked
    // before the socket's state, so the caller gets the context's own error.
    auto stop = ctx.OnCancel([fd] { shutdown(fd, SHUT_RDWR); });
    if (connect(fd, ai->ai_addr, ai->ai_addrlen) != 0 && errno != EINPROGRESS) {
      last = base::ErrnoText(errno);
      close(fd);
      continue;
    }
    pollfd p{.fd = fd, .events = POLLOUT, .revents = 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - std::chrono::steady_clock::now());
    // A negative timeout would make poll wait forever, so a limit already passed counts as a
    // timeout without polling.
    int n = left.count() > 0 ? poll(&p, 1, static_cast<int>(left.count())) : 0;
    if (ctx.Done()) {
      close(fd);
      return Fail(*ctx.Err());
    }
    if (n == 0) {
      close(fd);
      return Fail(Errorf("i/o timeout"));
    }
    int err = 0;
    socklen_t len = sizeof err;
    // Writable only means that the attempt is over; SO_ERROR tells whether it succeeded.
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (n < 0 || err != 0) {
      last = base::ErrnoText(n < 0 ? errno : err);
      close(fd);
      continue;
    }
    return fd;
  }
  return Fail(Errorf("{}", last));
}

}  // namespace

Roots SystemRoots() {
  return [](std::string_view host, std::string_view protocol) { return MakeTLS(host, protocol, ""); };
}

Roots RootsFromFile(std::string ca_file) {
  // The closure owns the path and the file is read again on each call, so a missing or changed
  // file shows at the next connection, not here.
  return [ca_file = std::move(ca_file)](std::string_view host, std::string_view protocol) {
    return MakeTLS(host, protocol, ca_file);
  };
}

Roots RootsFromPEM(std::string pem) {
  return [pem = std::move(pem)](std::string_view host, std::string_view protocol) {
    return MakeTLS(host, protocol, "", pem);
  };
}

// Takes ownership of `fd`, which Close or the destructor releases. The default deadline holds
// until SetDeadline replaces it.
Conn::Conn(const base::Context& ctx, int fd) : fd_(fd), deadline_(std::chrono::steady_clock::now() + kDefaultDeadline) {
  int flags = fcntl(fd_, F_GETFL);
  // A custom dialer may hand over a blocking socket. On such a socket recv would block by itself
  // and never reach Wait, so the deadline would have no effect.
  if (flags >= 0) fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
  int one = 1;
  // Sends short commands at once instead of holding them back to be merged with later data.
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  cancel_ = ctx.OnCancel([fd] { shutdown(fd, SHUT_RDWR); });
}

Conn::~Conn() { Close(); }

void Conn::Close() {
  // The cancel callback holds the bare descriptor number, so it is released before the close;
  // afterwards the system may give that number to another file. Resetting ssl_ and fd_ makes a
  // second Close harmless.
  cancel_.Release();
  if (ssl_ != nullptr) {
    SSL_free(ssl_);
    ssl_ = nullptr;
  }
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
}

// Blocks until the socket is ready or the deadline passes. A hang-up or socket error also counts
// as ready, and the retried read or write then reports it.
Result<void> Conn::Wait(bool for_write) {
  if (fd_ < 0) return Fail(Errorf("the connection is closed"));
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
  // The remainder is cut to whole milliseconds, so less than one counts as expired. It also keeps
  // a negative timeout, which means no limit, away from poll.
  if (left.count() <= 0) return Fail(Errorf("i/o timeout"));
  pollfd p{.fd = fd_, .events = static_cast<short>(for_write ? POLLOUT : POLLIN), .revents = 0};
  for (;;) {
    int n = poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Errorf("{}", base::ErrnoText(errno)));
    if (n == 0) return Fail(Errorf("i/o timeout"));
    return {};
  }
}

// Turns the open connection into a TLS one. After a failure ssl_ is null again but the socket is
// still open, so the caller has to close the connection, as Connect does.
Result<void> Conn::Handshake(const TLSConfig& tls) {
  ssl_ = SSL_new(tls.Context.get());
  if (ssl_ == nullptr) return Fail(Errorf("{}", SSLErrorText()));
  SSL_set_fd(ssl_, fd_);
  const std::string& name = tls.ServerName;
  // An address is matched against the certificate's IP entries and sent without SNI, which only
  // carries host names.
  if (IsAddress(name)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), name.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl_, name.c_str());
    SSL_set1_host(ssl_, name.c_str());
  }
  // A wildcard must fill a whole label: "*" is accepted as the first label, "ma*" is not.
  SSL_set_hostflags(ssl_, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  for (;;) {
    // SSL_get_error also looks at the error queue, so a leftover entry could turn a plain "try
    // again" into a failure.
    ERR_clear_error();
    int rc = SSL_connect(ssl_);
    if (rc == 1) break;
    int err = SSL_get_error(ssl_, rc);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      if (auto w = Wait(err == SSL_ERROR_WANT_WRITE); !w) return w;
      continue;
    }
    // The verify result names the cause, such as an expired certificate, more clearly than the
    // queue does. It has to be read before ssl_ is freed.
    long verify = SSL_get_verify_result(ssl_);
    std::string why = verify != X509_V_OK
                          ? std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify)
                          : SSLErrorText();
    SSL_free(ssl_);
    ssl_ = nullptr;
    return Fail(Errorf("{}", why));
  }
  if (SSL_get_verify_result(ssl_) != X509_V_OK) {
    SSL_free(ssl_);
    ssl_ = nullptr;
    return Fail(Errorf("certificate verify failed"));
  }
  // Bytes read ahead of the handshake belong to the plain side.
  buf_.clear();
  pos_ = 0;
  return {};
}

Result<size_t> Conn::Read(char* buf, size_t n) {
  // Buffered bytes go out first, without touching the socket, so a call may return fewer than `n`
  // even when more is waiting.
  if (pos_ < buf_.size()) {
    size_t k = std::min(n, buf_.size() - pos_);
    std::memcpy(buf, buf_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  for (;;) {
    if (fd_ < 0) return Fail(Errorf("the connection is closed"));
    if (ssl_ != nullptr) {
      ERR_clear_error();
      // SSL_read takes an int length, hence the cap.
      int rc = SSL_read(ssl_, buf, static_cast<int>(std::min<size_t>(n, 1 << 30)));
      if (rc > 0) return static_cast<size_t>(rc);
      int err = SSL_get_error(ssl_, rc);
      if (err == SSL_ERROR_ZERO_RETURN) return 0;
      // TLS may have to write protocol data before it can go on reading, so the wait follows what
      // OpenSSL asks for, not the direction of the call.
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        if (auto w = Wait(err == SSL_ERROR_WANT_WRITE); !w) return Fail(w.error());
        continue;
      }
      // A system-level failure that left nothing in the error queue is treated as the end of the
      // stream too.
      if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) return 0;
      return Fail(Errorf("{}", SSLErrorText()));
    }
    ssize_t rc = recv(fd_, buf, n, 0);
    if (rc >= 0) return static_cast<size_t>(rc);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (auto w = Wait(false); !w) return Fail(w.error());
      continue;
    }
    return Fail(Errorf("{}", base::ErrnoText(errno)));
  }
}

// Loops until all bytes are handed over, since either kind of write may take only a part. After an
// error, some of the bytes may already have been sent.
Result<void> Conn::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    if (fd_ < 0) return Fail(Errorf("the connection is closed"));
    if (ssl_ != nullptr) {
      ERR_clear_error();
      int rc = SSL_write(ssl_, bytes.data(), static_cast<int>(std::min<size_t>(bytes.size(), 1 << 20)));
      if (rc > 0) {
        bytes.remove_prefix(static_cast<size_t>(rc));
        continue;
      }
      int err = SSL_get_error(ssl_, rc);
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        // `bytes` is unchanged here, so the retry passes the same pointer and length, which
        // OpenSSL requires after an unfinished write.
        if (auto w = Wait(err == SSL_ERROR_WANT_WRITE); !w) return w;
        continue;
      }
      return Fail(Errorf("{}", SSLErrorText()));
    }
    // Without this flag, writing to a connection the peer has closed would raise SIGPIPE and by
    // default end the process; now it is an ordinary error.
    ssize_t rc = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (rc >= 0) {
      bytes.remove_prefix(static_cast<size_t>(rc));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (auto w = Wait(true); !w) return w;
      continue;
    }
    return Fail(Errorf("{}", base::ErrnoText(errno)));
  }
  return {};
}

// Replaces the buffer with the next chunk. Call it only once pos_ has reached the end, because
// anything unread is discarded. A result of 0 means the peer closed, and the buffer is then empty.
Result<size_t> Conn::Fill() {
  if (pos_ > 0) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  char chunk[16384];
  buf_.clear();  // Read serves the buffer first; it is spent here
  auto n = Read(chunk, sizeof chunk);
  if (!n) return n;
  buf_.assign(chunk, *n);
  return *n;
}

Result<std::string> Conn::ReadLine(size_t limit) {
  std::string line;
  for (;;) {
    if (pos_ >= buf_.size()) {
      auto n = Fill();
      if (!n) return Fail(n.error());
      if (*n == 0) return Fail(Errorf("the server closed the connection"));
    }
    size_t nl = buf_.find('\n', pos_);
    size_t end = nl == std::string::npos ? buf_.size() : nl;
    line.append(buf_, pos_, end - pos_);
    pos_ = nl == std::string::npos ? buf_.size() : nl + 1;
    // The check runs before the CR is removed, so the CR counts: with a limit of 5, "hello" CR LF
    // gives 6 bytes and fails. Checking after each chunk also keeps an endless line from filling
    // memory.
    if (line.size() > limit) return Fail(Errorf("the server sent a line longer than {} bytes", limit));
    if (nl != std::string::npos) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
  }
}

Result<std::string> Conn::ReadExactly(size_t n) {
  std::string out;
  // The reservation stops at 1 MiB, so a huge `n` costs memory only as the bytes really arrive.
  out.reserve(std::min<size_t>(n, 1 << 20));
  while (out.size() < n) {
    if (pos_ >= buf_.size()) {
      auto got = Fill();
      if (!got) return Fail(got.error());
      if (*got == 0) return Fail(Errorf("the server closed the connection"));
    }
    size_t k = std::min(n - out.size(), buf_.size() - pos_);
    out.append(buf_, pos_, k);
    pos_ += k;
  }
  return out;
}

// For kSTARTTLS the connection comes back unencrypted; the caller runs Handshake after its
// plain-text exchange.
Result<std::unique_ptr<Conn>> Connect(const base::Context& ctx, std::string_view host, int port, Security security,
                                      const Roots& roots, const Dialer& dial, std::string_view protocol) {
  std::string address = fmt::format("{}:{}", host, port);
  auto fd = dial ? dial(ctx, host, port) : PlainDial(ctx, host, port);
  if (!fd) return Fail(Errorf("{}: {}: {}", ErrUnreachable, address, fd.error()));
  // From here on the Conn owns the descriptor, so the early returns below close it too.
  auto conn = std::make_unique<Conn>(ctx, *fd);
  auto deadline = ctx.Deadline();
  // This is one instant for the life of the connection, handshake included, not an allowance per
  // operation.
  conn->SetDeadline(deadline ? *deadline : std::chrono::steady_clock::now() + kDefaultDeadline);
  if (security == Security::kTLS) {
    auto tls = roots(host, protocol);
    if (!tls) return Fail(Errorf("{}: no encrypted connection to {}: {}", ErrUnreachable, address, tls.error()));
    if (auto h = conn->Handshake(*tls); !h) {
      conn->Close();
      return Fail(Errorf("{}: no encrypted connection to {}: {}", ErrUnreachable, address, h.error()));
    }
  }
  return conn;
}

std::string XOAuth2(std::string_view user, std::string_view token) {
  std::string out = "user=";
  out.append(user);
  // Kept apart from the next literal because a hex escape takes in all hex digits that follow:
  // "\x01auth" would begin with the byte 0x1a.
  out.push_back('\x01');
  out.append("auth=Bearer ");
  out.append(token);
  out.append("\x01\x01");
  return out;
}

}  // namespace kuv::mail
