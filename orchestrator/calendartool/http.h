// The calendar tool's own HTTP client over libcurl: one exchange at a time,
// redirects handed back to the caller (who decides where credentials may
// go), the body read up to a limit, the call's deadline respected.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "useragent/useragent.h"

namespace kuv::calendartool {

struct HTTPRequest {
  std::string Method = "GET";
  std::string URL;
  useragent::Headers Headers;
  std::string Body;
  // The most of the answer's body that is read; what lies beyond is not.
  size_t Limit = 20 * 1024 * 1024;
  // PEM certificates of the authorities this request trusts instead of the
  // client's (a connection's own authority); empty: the client's.
  std::string CACert;
};

struct HTTPResponse {
  int Status = 0;
  std::string StatusLine;  // "401 Unauthorized"
  useragent::Headers Headers;
  std::string Body;
  bool Cut = false;  // the body went on beyond the limit

  std::string Header(std::string_view name) const;
  // Every value of a header, in order.
  std::vector<std::string> Values(std::string_view name) const;
};

struct ClientOptions {
  std::chrono::milliseconds Timeout = std::chrono::seconds(60);
  // A PEM file of the authorities to trust; empty trusts the system's.
  std::string CAFile;
};

class Client {
 public:
  explicit Client(ClientOptions options);
  // One exchange; a redirect comes back as the answer it is. Fails only
  // when no answer came.
  base::Result<HTTPResponse> Do(const base::Context& ctx, const HTTPRequest& req) const;

 private:
  ClientOptions options_;
};

bool IsRedirect(int status);
// "Not Found" for 404; empty for a status it does not know.
std::string ReasonPhrase(int status);
// The address a Location header names, resolved against the request's.
std::string Resolve(std::string_view base, std::string_view reference);

}  // namespace kuv::calendartool
