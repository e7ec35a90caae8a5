// The safe HTTP client: the address guard enforced again at the moment of
// connecting (so a name that resolves differently the second time cannot
// get through) and on every redirect, which the client follows itself.
// Proxies from the environment are never used.
#pragma once

#include <cstddef>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "netguard/guard.h"
#include "useragent/useragent.h"

namespace kuv::netguard {

struct Request {
  std::string Method;  // empty: GET
  std::string URL;
  useragent::Headers Headers;  // "User-Agent" is set when missing
  std::string Body;
};

struct Response {
  int Status = 0;
  std::string URL;             // the address that answered, after redirects
  useragent::Headers Headers;  // of the answer, in the order received
  std::string Body;            // cut at the caller's limit; the rest is not read

  // The first value of a header, names compared without regard to case.
  std::string Header(std::string_view name) const;
};

inline constexpr int kMaxRequests = 3;  // in one chain: two redirects are followed

class Client {
 public:
  Client(base::Duration limit, Deps deps);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // One exchange, redirects included, within the client's time limit (and
  // the context's). An address that is not public fails the request with
  // "blocked: ...", a redirect to one with "redirect blocked: ...", a
  // third redirect with "stopped after 3 redirects". Safe to call from many
  // threads at once.
  base::Result<Response> Do(const base::Context& ctx, const Request& request,
                            size_t body_limit = std::numeric_limits<size_t>::max());

 private:
  void* TakeHandle();
  void ReturnHandle(void* handle);

  const base::Duration limit_;
  const Deps deps_;
  std::mutex mu_;
  std::vector<void*> idle_;  // easy handles, each keeping at most one idle connection
};

// A client for calls to public addresses, each whole request bounded by
// `limit`. Every call makes a new client with its own idle connections.
std::shared_ptr<Client> SafeHTTPClient(base::Duration limit);
// The same with another resolver and reachability test (tests reach a
// loopback server this way).
std::shared_ptr<Client> SafeHTTPClient(base::Duration limit, Deps deps);

}  // namespace kuv::netguard
