/*
 * Performs an HTTP request through libcurl and follows redirects in a loop of its own, so that
 * each hop can be judged before it is made. Do takes an easy handle from the idle pool, sets it up
 * afresh, runs one transfer, and gives the handle back before it looks at the outcome. A redirect
 * target has to pass CheckURL first, and OpenSocket then judges the address really dialled,
 * leaving its refusal in the Hop that Do reads afterwards. The mutex guards the idle list alone;
 * everything else a request changes is local to its call.
 */
#include "netguard/client.h"

#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>

#include <fmt/format.h>
#include <boost/url/parse.hpp>

#include "base/text.h"
#include "base/timefmt.h"
#include "curlhttp/curlhttp.h"

namespace kuv::netguard {
namespace {

// Limits what is kept, not how many requests run at once: an eleventh handle coming back is freed
// along with its connection.
constexpr size_t kMaxIdleHandles = 10;
constexpr long kConnectTimeoutMS = 10'000;  // TCP and TLS handshake together
constexpr long kKeepAliveSeconds = 10;
constexpr long kIdleConnectionSeconds = 30;
constexpr long kExpectContinueMS = 1'000;

// The state one hop's callbacks share.
struct Hop {
  const Deps* deps = nullptr;
  // Stays set once a dial is refused, even if libcurl goes on to try another address of the same
  // name.
  std::optional<std::string> refused;  // why a connection was refused
};

// The length is checked before each cast, so a short structure is never read past its end. Both
// sides hold the bytes in network order, which is why they are copied without swapping.
std::optional<Address> ToAddress(const curl_sockaddr* a) {
  if (a->family == AF_INET && a->addrlen >= sizeof(sockaddr_in)) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(&a->addr);
    boost::asio::ip::address_v4::bytes_type bytes;
    std::memcpy(bytes.data(), &sin->sin_addr, bytes.size());
    return Address(boost::asio::ip::address_v4(bytes));
  }
  if (a->family == AF_INET6 && a->addrlen >= sizeof(sockaddr_in6)) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&a->addr);
    boost::asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), &sin6->sin6_addr, bytes.size());
    return Address(boost::asio::ip::address_v6(bytes, sin6->sin6_scope_id));
  }
  return std::nullopt;
}

// Every connection attempt, to whichever address the name resolved to this
// time, passes here before its socket exists.
curl_socket_t OpenSocket(void* user, curlsocktype, curl_sockaddr* address) {
  auto* hop = static_cast<Hop*>(user);
  auto ip = ToAddress(address);
  if (!ip) {
    hop->refused = "blocked: dial address is not an IP";
    // libcurl sees just a failed connection here; the reason reaches the caller through refused.
    return CURL_SOCKET_BAD;
  }
  // The port is stored in network order, so it needs ntohs before it is compared with anything.
  uint16_t port = 0;
  if (address->family == AF_INET) port = ntohs(reinterpret_cast<const sockaddr_in*>(&address->addr)->sin_port);
  if (address->family == AF_INET6) port = ntohs(reinterpret_cast<const sockaddr_in6*>(&address->addr)->sin6_port);
  if (!hop->deps->Reachable(*ip, port)) {
    hop->refused = fmt::format("blocked: {} is in a private or reserved range", ip->to_string());
    return CURL_SOCKET_BAD;
  }
  // SOCK_CLOEXEC keeps the descriptor from leaking into programs this process starts.
  return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// "Get", "Post": how a request is named in its errors.
std::string Op(std::string_view method) {
  if (method.empty()) return "";
  return std::string(1, method[0]) + base::AsciiLower(method.substr(1));
}

// Other 3xx answers, such as 304, go back to the caller as they are.
bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Credentials go only where they were sent first: to the same host or one
// of its subdomains.
bool SameOrSubdomain(std::string_view from, std::string_view to) {
  // The character before the suffix must be a dot: from "example.com", "api.example.com" matches,
  // while "badexample.com" ends the same way but has a "d" there and fails.
  std::string a = base::AsciiLower(from), b = base::AsciiLower(to);
  return a == b || (b.size() > a.size() && b.ends_with(a) && b[b.size() - a.size() - 1] == '.');
}

std::string HostOf(const std::string& url) {
  auto parsed = boost::urls::parse_uri_reference(url);
  return parsed ? std::string(parsed->host_address()) : std::string();
}

// Header names outside this list travel on to another host.
bool Sensitive(std::string_view name) {
  return base::EqualFoldAscii(name, "Authorization") || base::EqualFoldAscii(name, "Www-Authenticate") ||
         base::EqualFoldAscii(name, "Cookie") || base::EqualFoldAscii(name, "Cookie2");
}

}  // namespace

std::string Response::Header(std::string_view name) const { return curlhttp::HeaderValue(Headers, name); }

Client::Client(base::Duration limit, Deps deps) : limit_(limit), deps_(std::move(deps)) {}

Client::~Client() {
  // Handles in use are not in idle_, so no call to Do may still be running when the client is
  // destroyed.
  for (void* h : idle_) curl_easy_cleanup(h);
}

void* Client::TakeHandle() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      // The handle returned last comes first, as its connection has had the least time to go
      // stale. Taking it off the list gives it to one thread alone, which libcurl requires.
      void* h = idle_.back();
      idle_.pop_back();
      return h;
    }
  }
  return curl_easy_init();
}

void Client::ReturnHandle(void* handle) {
  // A reset keeps the handle's live connection for the next request.
  curl_easy_reset(handle);
  // The reset comes before this point because another thread may take the handle as soon as it is
  // on the list. It also drops the pointers to locals of Do, which are about to go out of scope.
  std::lock_guard lock(mu_);
  if (idle_.size() < kMaxIdleHandles) {
    idle_.push_back(handle);
    return;
  }
  curl_easy_cleanup(handle);
}

base::Result<Response> Client::Do(const base::Context& ctx, const Request& request, size_t body_limit) {
  using Clock = std::chrono::steady_clock;
  // One deadline covers the whole chain, so a slow first hop leaves less time for the next.
  auto deadline = Clock::now() + limit_;
  if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;

  std::string method = request.Method.empty() ? "GET" : base::AsciiUpper(request.Method);
  std::string url = request.URL;
  std::string body = request.Body;
  useragent::Headers headers = request.Headers;
  useragent::Set(headers);
  // Targets are compared with the host of the first request, not with that of the hop before.
  const std::string first_host = HostOf(url);

  for (int made = 0;; ++made) {
    auto op = fmt::format("{} {}", Op(method), base::Quote(url));
    if (auto err = ctx.Err()) return base::Fail(base::Wrap(op, *err));
    // Rounds down to whole milliseconds. Zero has to be refused below, since libcurl reads a
    // timeout of 0 as no timeout at all.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      return base::Fail(base::Errorf("{}: the request took longer than its limit of {}: {}", op,
                                     base::FormatDuration(limit_), base::ErrDeadlineExceeded));
    }

    // Fresh for each hop, so headers and body of a redirect never mix with those of the final
    // answer.
    Response response;
    Hop hop{&deps_, std::nullopt};
    curlhttp::Collector answer(ctx, response.Body, response.Headers, body_limit);
    CURL* curl = TakeHandle();
    if (curl == nullptr) return base::Fail(base::Errorf("{}: the HTTP client could not start", op));
    char detail[CURL_ERROR_SIZE] = {};
    // libcurl does not copy this list, so it has to outlive the transfer.
    curlhttp::HeaderList lines(headers);
    // A body goes with the type the caller gave it or with none, never
    // with the form type libcurl would put on a POST.
    if (curlhttp::HeaderValue(headers, "Content-Type").empty()) lines.Suppress("Content-Type");

    curlhttp::SetBasics(curl, url, detail);
    curl_easy_setopt(curl, CURLOPT_PROXY, "");  // never a proxy from the environment
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, OpenSocket);
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, &hop);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMS);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(curl, CURLOPT_TCP_KEEPIDLE, kKeepAliveSeconds);
    curl_easy_setopt(curl, CURLOPT_TCP_KEEPINTVL, kKeepAliveSeconds);
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(curl, CURLOPT_MAXCONNECTS, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXAGE_CONN, kIdleConnectionSeconds);
    curl_easy_setopt(curl, CURLOPT_EXPECT_100_TIMEOUT_MS, kExpectContinueMS);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, lines.get());
    curlhttp::Collect(curl, answer);
    // HEAD needs NOBODY: with just the method name changed, libcurl would wait for a body that
    // never comes. A GET with a body needs its name set, because POSTFIELDS would turn it into a
    // POST.
    if (method == "HEAD") {
      curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else if (method != "GET" || !body.empty()) {
      curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    if (curlhttp::SendsBody(method, body)) {
      // The explicit size lets the body hold zero bytes. libcurl reads the body in place, so it
      // must not change before the transfer ends.
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    }

    CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    char* location = nullptr;
    curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location);
    // The string belongs to the handle and has to be copied before ReturnHandle resets it.
    std::string target = location != nullptr ? location : "";
    ReturnHandle(curl);

    // Comes before rc is looked at, because libcurl would report the refusal as a plain connection
    // failure.
    if (hop.refused) return base::Fail(base::Errorf("{}: {}", op, *hop.refused));
    if (rc == CURLE_ABORTED_BY_CALLBACK && ctx.Err()) return base::Fail(base::Wrap(op, *ctx.Err()));
    if (rc == CURLE_OPERATION_TIMEDOUT) {
      return base::Fail(base::Errorf("{}: the request took longer than its limit of {}: {}", op,
                                     base::FormatDuration(limit_), base::ErrDeadlineExceeded));
    }
    // Stopping at the body limit makes libcurl report an error too, but here that counts as a
    // complete answer.
    if (rc != CURLE_OK && !answer.StoppedAtLimit(rc)) {
      std::string why = detail[0] != '\0' ? detail : curl_easy_strerror(rc);
      return base::Fail(base::Errorf("{}: {}", op, why));
    }
    response.Status = static_cast<int>(status);
    response.URL = url;
    if (!IsRedirect(response.Status) || target.empty()) return response;

    // A redirect: checked like any address the model gives, before it is followed.
    auto next_op = fmt::format("{} {}", Op(method), base::Quote(target));
    // With a limit of 3, redirects at made = 0 and 1 are followed; at made = 2 the sum reaches 3
    // and the chain ends before the target is looked up.
    if (made + 1 >= kMaxRequests) {
      return base::Fail(base::Errorf("{}: stopped after {} redirects", next_op, kMaxRequests));
    }
    SSRFResult check = CheckURL(ctx, target, deps_);
    if (!check.OK) return base::Fail(base::Errorf("{}: redirect blocked: {}", next_op, check.Reason));
    // A POST becomes a GET without a body, HEAD stays HEAD, and 307 and 308 keep both method and
    // body.
    if (response.Status == 301 || response.Status == 302 || response.Status == 303) {
      if (method != "GET" && method != "HEAD") method = "GET";
      body.clear();
    }
    if (!SameOrSubdomain(first_host, HostOf(target))) {
      // Removed from the local copy for the rest of the chain: a later hop back to the first host
      // does not bring them back.
      std::erase_if(headers, [](const auto& h) { return Sensitive(h.first); });
    }
    url = std::move(target);
  }
}

std::shared_ptr<Client> SafeHTTPClient(base::Duration limit) { return SafeHTTPClient(limit, SystemDeps()); }

std::shared_ptr<Client> SafeHTTPClient(base::Duration limit, Deps deps) {
  // Has to run before the first easy handle is made.
  curlhttp::GlobalInit();
  return std::make_shared<Client>(limit, std::move(deps));
}

}  // namespace kuv::netguard
