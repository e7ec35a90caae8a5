// The HTTP client of API connection tools over libcurl: it follows
// redirects itself, each one only when the redirect rule lets it stay
// inside the request's address boundary, reads the answer up to a limit,
// and can open its connection through a person's chat application.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "useragent/useragent.h"

namespace kuv::apitool {

struct Request {
  std::string Method = "GET";
  std::string URL;
  useragent::Headers Headers;  // sent as they are, in order
  std::string Body;
  bool HasBody = false;
  // The address every redirect must stay under; blank follows none.
  std::string Boundary;
  // The most of the answer's body that is read.
  size_t Limit = 0;
};

struct Response {
  int Status = 0;
  useragent::Headers Headers;
  std::string Body;
  bool ReadFailed = false;  // the body broke off before its end
  std::string ReadError;

  std::string Header(std::string_view name) const;
};

// Opens a connected socket to host:port, owned by the caller afterwards.
using Dialer = std::function<base::Result<int>(const base::Context&, const std::string& host, int port)>;

struct ClientOptions {
  // When set, every connection is opened by it and none is kept for reuse.
  Dialer Dial;
  // A PEM file of the authorities to trust; empty trusts the system's.
  std::string CAFile;
};

class Client {
 public:
  explicit Client(ClientOptions options = {});
  // One request and the redirects it is allowed to follow; the context's
  // deadline limits the whole exchange. Fails when no answer came: the
  // deadline's error, a refused redirect (ErrRedirectedOutside) or the
  // transport's words.
  base::Result<Response> Do(const base::Context& ctx, Request req) const;

 private:
  ClientOptions options_;
};

// The standard form of a time limit: "30s", "1m0s", "1m30s", "1h0m0s".
std::string FormatLimit(std::chrono::seconds limit);

}  // namespace kuv::apitool
