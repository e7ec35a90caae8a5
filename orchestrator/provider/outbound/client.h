// Outbound HTTP for the model vendors, on libcurl. A request returns as soon
// as the status line and headers are in; the body is then pulled by the
// caller, piece by piece, so an event stream is read while it arrives. Every
// wait wakes on the caller's context, and the product "User-Agent" goes on
// every request.
//
// Failures of the exchange itself (name lookup, connection, time-out, TLS
// certificate, a connection cut) carry a `NetError` payload that says which,
// so that callers can sort them without reading texts. A cancelled or expired
// context shows as its own error (base::ErrCanceled, ErrDeadlineExceeded) in
// the chain.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "curlhttp/curlhttp.h"
#include "useragent/useragent.h"

namespace kuv::provider::outbound {

using Headers = useragent::Headers;

// What went wrong below HTTP.
enum class NetErrorKind {
  kLookup,       // the host name did not resolve
  kDial,         // no connection could be made
  kTimeout,      // nothing arrived within the time allowed
  kCertificate,  // the peer's TLS certificate could not be verified
  kTLS,          // the TLS handshake failed for another reason
  kTransfer,     // the connection broke while sending or receiving
};

struct NetError {
  NetErrorKind Kind = NetErrorKind::kTransfer;
};

struct Request {
  std::string Method = "GET";
  std::string URL;
  provider::outbound::Headers Header;
  std::string Body;
};

// A response body, read in order by one task at a time.
class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to `n` bytes: the count, 0 at the clean end of the body, or the
  // error that ended it. A failed read is final.
  virtual base::Result<size_t> Read(const base::Context& ctx, char* buf, size_t n) = 0;
};

struct Response {
  int Status = 0;
  provider::outbound::Headers Header;  // as received, in order
  std::unique_ptr<Reader> Body;        // never null for a response that was returned

  // The first value of a header, names compared without regard to case;
  // empty when absent.
  std::string HeaderValue(std::string_view name) const;
};

// Reads the rest of a body, failing when it is longer than `limit` bytes.
base::Result<std::string> ReadAll(const base::Context& ctx, Reader& body, size_t limit);

class Client {
 public:
  virtual ~Client() = default;
  // Sends the request and waits for the response's head. Redirects are not
  // followed: a 3xx is returned as it is.
  virtual base::Result<Response> Do(const base::Context& ctx, const Request& req) = 0;
};

struct Options {
  // Limit on making the connection (including TLS).
  std::chrono::milliseconds ConnectTimeout{std::chrono::seconds(30)};
  // An exchange fails when no byte has arrived for this long; long answers
  // that keep streaming are never cut.
  std::chrono::milliseconds IdleTimeout{std::chrono::minutes(10)};
  // When set, the only certificate authorities trusted (PEM); otherwise the
  // system's.
  std::string TrustedCAPEM;
  // When set, the TLS side of every connection instead (what is trusted,
  // the certificate presented, the check of each handshake); a refused
  // handshake fails with the setup's reason as a certificate failure.
  std::shared_ptr<const curlhttp::TLSSetup> TLS;
};

// A client of its own; any number of tasks may share it.
std::shared_ptr<Client> NewClient(Options opts = {});

// The process's shared client with the default options.
std::shared_ptr<Client> DefaultClient();

}  // namespace kuv::provider::outbound
