/*
 * Sends a request through a fresh libcurl handle on each turn of the loop in Client::Do, and
 * either returns the answer or goes round again for a permitted redirect. The time left, the
 * collected headers and the body start anew on each turn, while the request itself is rewritten in
 * place for the next address. With a dialer set, a Bridge owns the dialed socket and offers
 * libcurl a loopback port instead, copying bytes on its own thread. The curl handle is cleaned up
 * before the bridge is torn down.
 */
#include "apitool/http.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <boost/url.hpp>

#include "apitool/guards.h"
#include "base/text.h"
#include "curlhttp/curlhttp.h"

namespace kuv::apitool {

namespace {

// Carries the bytes of one connection between libcurl and a socket the
// dialer opened, both ways, until both sides are done. libcurl connects to
// the bridge's loopback port; TLS and HTTP run end to end through it.
class Bridge {
 public:
  explicit Bridge(int remote) : remote_(remote) {}
  ~Bridge() {
    // The thread may be blocked in accept, poll or a read or write, so the sockets are shut down
    // first to wake it. They are closed only after the join, since a closed descriptor number
    // could be reused while the thread still works with it.
    if (thread_.joinable()) {
      ::shutdown(remote_, SHUT_RDWR);
      if (local_ >= 0) ::shutdown(local_, SHUT_RDWR);
      ::shutdown(listener_, SHUT_RDWR);
      thread_.join();
    }
    if (local_ >= 0) ::close(local_);
    if (listener_ >= 0) ::close(listener_);
    ::close(remote_);
  }
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // The loopback port libcurl is to connect to.
  base::Result<int> Open() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port in addr stays zero, so the kernel picks a free one and getsockname reads it back.
    // The socket is listening before the port is returned, so a connect that comes before accept
    // waits in the backlog. On failure no thread was started, and the destructor only closes.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 1) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return base::Fail("the connection through the chat application could not be set up");
    }
    thread_ = std::thread([this] { Pump(); });
    return static_cast<int>(ntohs(addr.sin_port));
  }

 private:
  void Pump() {
    local_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (local_ < 0) return;
    pollfd fds[2] = {{local_, POLLIN, 0}, {remote_, POLLIN, 0}};
    // open[i] says whether side i may still send; the sides finish separately, so an answer can
    // still flow after the request side has ended.
    bool open[2] = {true, true};
    char buf[16384];
    while (open[0] || open[1]) {
      fds[0].events = open[0] ? POLLIN : 0;
      fds[1].events = open[1] ? POLLIN : 0;
      if (::poll(fds, 2, -1) < 0) return;
      for (int i = 0; i < 2; ++i) {
        if (!open[i] || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        // End of stream or a read error is passed on as a half close: the other side sees the end
        // of input but can keep sending.
        if (n <= 0) {
          open[i] = false;
          ::shutdown(fds[1 - i].fd, SHUT_WR);
          continue;
        }
        // A write may take only part of the buffer: of 16384 bytes read, 10000 may go first and
        // the remaining 6384 on the next round.
        for (ssize_t off = 0; off < n;) {
          ssize_t w = ::write(fds[1 - i].fd, buf + off, static_cast<size_t>(n - off));
          if (w <= 0) return;
          off += w;
        }
      }
    }
  }

  int remote_;
  int listener_ = -1;
  int local_ = -1;
  std::thread thread_;
};

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string Resolve(std::string_view from, std::string_view reference) {
  auto b = boost::urls::parse_uri(from);
  auto r = boost::urls::parse_uri_reference(reference);
  if (!b || !r) return "";
  boost::urls::url out;
  if (!boost::urls::resolve(*b, *r, out)) return "";
  return std::string(out.buffer());
}

}  // namespace

std::string Response::Header(std::string_view name) const { return curlhttp::HeaderValue(Headers, name); }

Client::Client(ClientOptions options) : options_(std::move(options)) { curlhttp::GlobalInit(); }

base::Result<Response> Client::Do(const base::Context& ctx, Request req) const {
  for (int sent = 0;; ++sent) {
    std::chrono::milliseconds limit = std::chrono::hours(24);
    if (auto deadline = ctx.Deadline()) {
      // Rounded up because libcurl reads a timeout of 0 as no timeout: 0.4 ms left becomes 1 ms.
      // It is worked out again for each hop, so redirects share one deadline.
      limit = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
    }
    if (ctx.Done() || limit.count() <= 0) return base::Fail(ctx.Err().value_or(base::ErrDeadlineExceeded));

    Response response;
    curlhttp::Collector x(ctx, response.Body, response.Headers, req.Limit);
    CURL* curl = curl_easy_init();
    if (curl == nullptr) return base::Fail("the HTTP client could not start");
    char detail[CURL_ERROR_SIZE] = {};
    curlhttp::HeaderList lines(req.Headers);
    lines.Suppress("Expect");
    curl_slist* resolve = nullptr;

    curlhttp::SetBasics(curl, req.URL, detail);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, lines.get());
    curlhttp::Collect(curl, x);
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    if (!options_.CAFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, options_.CAFile.c_str());
    std::unique_ptr<Bridge> bridge;
    std::string connect_to;
    if (options_.Dial) {
      // The name is resolved and the connection opened on the person's side.
      auto u = boost::urls::parse_uri(req.URL);
      if (!u)
        return base::Fail(base::Errorf("the address to dial could not be read: {}", base::Error(u.error().message())));
      std::string host = u->host();
      // A port in the address wins; otherwise https means 443 and any other scheme 80.
      int port = u->has_port() ? static_cast<int>(u->port_number()) : (u->scheme() == "https" ? 443 : 80);
      auto fd = options_.Dial(ctx, host, port);
      if (!fd) return base::Fail(fd.error());
      bridge = std::make_unique<Bridge>(*fd);
      auto local = bridge->Open();
      if (!local) return base::Fail(local.error());
      connect_to = fmt::format("{}:{}:127.0.0.1:{}", host, port, *local);
      resolve = curl_slist_append(nullptr, connect_to.c_str());
      curl_easy_setopt(curl, CURLOPT_CONNECT_TO, resolve);
      // The bridge accepts a single connection and ends with this hop, so the connection can be
      // neither reused nor taken from an earlier one.
      curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
      curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
      curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
      curl_easy_setopt(curl, CURLOPT_EXPECT_100_TIMEOUT_MS, 1000L);
    }
    if (req.Method == "HEAD") {
      curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else if (req.Method != "GET" || req.HasBody) {
      // This changes only the method word; without it, setting a body below would make libcurl
      // send POST.
      curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
    }
    if (req.HasBody || curlhttp::SendsBody(req.Method, req.Body)) {
      // The explicit size lets the body contain zero bytes. libcurl does not copy the data, so
      // req.Body must stay unchanged until the transfer ends.
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.Body.size()));
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, req.Body.data());
    }
    CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    curl_slist_free_all(resolve);
    bridge.reset();

    // A status of 0 means no answer arrived, and the call fails. Once a status is known, a broken
    // or timed-out body still returns the response, marked ReadFailed; an abort with a context
    // error fails either way.
    if (rc == CURLE_ABORTED_BY_CALLBACK && ctx.Err()) return base::Fail(*ctx.Err());
    if (rc == CURLE_OPERATION_TIMEDOUT && status == 0) return base::Fail(base::ErrDeadlineExceeded);
    if (status == 0) return base::Fail(std::string(detail[0] != '\0' ? detail : curl_easy_strerror(rc)));
    if (rc != CURLE_OK && !x.StoppedAtLimit(rc)) {
      response.ReadFailed = true;
      response.ReadError = detail[0] != '\0' ? detail : curl_easy_strerror(rc);
    }
    response.Status = static_cast<int>(status);
    std::string location = response.Header("Location");
    if (!IsRedirect(response.Status) || location.empty()) return response;

    std::string next = Resolve(req.URL, location);
    if (next.empty()) return base::Fail(base::Errorf("the redirect to {} could not be read", base::Quote(location)));
    // The boundary stays that of the first request, however many hops follow. The loop has no
    // bound of its own, so the hop count, 1 for the first redirect, is handed to the check.
    if (auto ok = CheckRedirect(req.Boundary, next, sent + 1); !ok) return base::Fail(ok.error());
    req.URL = next;
    // 307 and 308 repeat the method and body. After 301, 302 or 303 a POST becomes a GET without a
    // body, and the headers describing that body go too; HEAD stays HEAD.
    bool keep_method = response.Status == 307 || response.Status == 308;
    if (!keep_method && req.Method != "HEAD") {
      req.Method = "GET";
      req.Body.clear();
      req.HasBody = false;
      std::erase_if(req.Headers, [](const auto& h) {
        return base::EqualFoldAscii(h.first, "Content-Type") || base::EqualFoldAscii(h.first, "Content-Length");
      });
    }
  }
}

// Larger units bring the smaller ones along even when zero: 45 gives "45s", 120 gives "2m0s" and
// 3725 gives "1h2m5s".
std::string FormatLimit(std::chrono::seconds limit) {
  auto total = limit.count();
  auto h = total / 3600, m = (total % 3600) / 60, s = total % 60;
  if (h > 0) return fmt::format("{}h{}m{}s", h, m, s);
  if (m > 0) return fmt::format("{}m{}s", m, s);
  return fmt::format("{}s", s);
}

}  // namespace kuv::apitool
