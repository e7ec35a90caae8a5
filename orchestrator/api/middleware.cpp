// The layers every request passes: request id, request log, recovery,
// CORS.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>

#include <fmt/format.h>

#include "api/middleware.h"

#include "api/conventions.h"
#include "base/text.h"
#include "base/timefmt.h"

namespace kuv::api {
namespace {

// "host/ten letters and digits", made once per process.
const std::string& RequestIDPrefix() {
  // Built on first use; C++ guarantees that concurrent first calls run this only once.
  static const std::string prefix = [] {
    // The zeroed buffer and the size less one keep the name terminated even when gethostname cuts
    // a long one short.
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') std::snprintf(host, sizeof host, "localhost");
    static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device rd;
    std::string tail;
    for (int i = 0; i < 10; ++i) tail += kAlphabet[rd() % kAlphabet.size()];
    return std::string(host) + "/" + tail;
  }();
  return prefix;
}

}  // namespace

Middleware RequestID() {
  return [](Handler next) -> Handler {
    return [next = std::move(next)](Request& req, Response& res) {
      // One counter for the whole process, atomic because requests may run in parallel. A first
      // request might get "host/Ab3dE5gH7k-000001"; beyond six digits the number simply grows
      // longer.
      static std::atomic<uint64_t> counter{0};
      std::string_view given = req.Header("X-Request-Id");
      // An id that came with the request is kept unchanged and uses up no number.
      req.ID = given.empty() ? fmt::format("{}-{:06d}", RequestIDPrefix(), ++counter) : std::string(given);
      next(req, res);
    };
  };
}

namespace {

bool HandleShaped(std::string_view s) {
  return !s.empty() && s.size() <= 32 && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// The path may still be escaped when it gets here, and hex digits can come in either case.
bool Tilde(std::string_view s) { return s.starts_with('~') || s.starts_with("%7E") || s.starts_with("%7e"); }

}  // namespace

// The door's pass stands after the handle; typed without its `~` (or with
// it escaped) it is still a pass. So that place keeps only the names of the
// server's own routes, a handle only its own shape, and any segment that
// begins as a pass is left out wherever it stands.
std::string LoggedPath(std::string_view path) {
  // "/apps/shop/~abc/x" is logged as "/apps/shop/~/x": the handle fits its shape, the second
  // segment is hidden and the third is kept. Paths outside /apps/ are returned unchanged.
  constexpr std::string_view kApps = "/apps/";
  if (!path.starts_with(kApps)) return std::string(path);
  std::string out(kApps);
  std::string_view rest = path.substr(kApps.size());
  for (std::size_t n = 0;; ++n) {
    const auto slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    bool hidden = Tilde(part);
    // Empty segments are let through, so doubled and trailing slashes show as they came.
    if (n == 0) hidden = hidden || (!part.empty() && !HandleShaped(part));
    if (n == 1) hidden = hidden || (!part.empty() && part != "ask" && part != "tools");
    out += hidden ? std::string_view("~") : part;
    if (slash == std::string_view::npos) {
      // Makes "/apps/shop/abc" and "/apps/shop/abc/" both log as "/apps/shop/~/".
      if (hidden && n == 1) out += '/';
      break;
    }
    out += '/';
    rest.remove_prefix(slash + 1);
  }
  return out;
}

// Writes its line after the handler returns, when the status is known. An exception passing
// through would skip the line, so Recoverer has to sit inside this layer, and RequestID outside it
// for the id to be set.
Middleware RequestLogger(const logging::Logger& log) {
  return [log](Handler next) -> Handler {
    return [log, next = std::move(next)](Request& req, Response& res) {
      auto start = std::chrono::steady_clock::now();
      next(req, res);
      auto took = std::chrono::round<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      // Health probes are frequent, so they are logged only at debug level.
      log.At(req.Path == "/healthz" ? logging::Level::kDebug : logging::Level::kInfo)
          .Str("method", req.Raw.method_string())
          .Str("path", LoggedPath(req.Path))
          .Int("status", static_cast<int64_t>(res.Status))
          .Str("took", base::FormatDuration(took))
          .Str("req_id", req.ID)
          .Msg("request");
    };
  };
}

Middleware Recoverer(const logging::Logger& log) {
  return [log](Handler next) -> Handler {
    return [log, next = std::move(next)](Request& req, Response& res) {
      std::string what;
      try {
        next(req, res);
        return;
      } catch (const std::exception& e) {
        what = e.what();
      } catch (...) {
        what = "an exception that is not a std::exception";
      }
      log.Error()
          .Str("error", what)
          .Str("method", req.Raw.method_string())
          .Str("path", LoggedPath(req.Path))
          .Str("req_id", req.ID)
          .Msg("handler failed");
      // Drops whatever the handler had half written, along with headers that outer layers had
      // already added.
      res = Response();
      if (req.WantsUpgrade()) {
        // Nothing is answered to a connection that asked to change protocol.
        res.TakeOver(TakeoverKind::kStream,
                     [](boost::beast::tcp_stream&) -> boost::asio::awaitable<void> { co_return; });
        // Set for layers that read res.Status afterwards, such as the request logger; the takeover
        // itself sends nothing.
        res.Status = http::status::internal_server_error;
        return;
      }
      res.Write(http::status::internal_server_error, "");
    };
  };
}

Middleware CORS(const std::vector<std::string>& origins) {
  // With no origins configured there is no layer at all, so the caller must be ready for an empty
  // Middleware.
  if (origins.empty()) return nullptr;
  return [origins](Handler next) -> Handler {
    return [origins, next = std::move(next)](Request& req, Response& res) {
      std::string_view origin = req.Header("Origin");
      bool allowed = !origin.empty() && std::find(origins.begin(), origins.end(), origin) != origins.end();
      // An OPTIONS request without this header is not a preflight and goes on to the handler.
      const bool preflight = req.Raw.method() == http::verb::options && req.Has("Access-Control-Request-Method");
      if (preflight) {
        res.Header.insert(http::field::vary, "Origin");
        res.Header.insert(http::field::vary, "Access-Control-Request-Method");
        res.Header.insert(http::field::vary, "Access-Control-Request-Headers");
        std::string method = base::AsciiUpper(req.Header("Access-Control-Request-Method"));
        static const std::vector<std::string> kMethods = {"GET", "POST", "PUT", "DELETE"};
        bool method_ok = std::find(kMethods.begin(), kMethods.end(), method) != kMethods.end();
        bool headers_ok = true;
        for (const std::string& h : base::Split(req.Header("Access-Control-Request-Headers"), ",")) {
          std::string name = base::AsciiLower(base::TrimSpace(h));
          if (!name.empty() && name != "authorization" && name != "content-type") headers_ok = false;
        }
        if (allowed && method_ok && headers_ok) {
          // Echoes the one origin, because browsers reject "*" when credentials are allowed.
          res.Header.set(http::field::access_control_allow_origin, origin);
          res.Header.set(http::field::access_control_allow_methods, method);
          if (req.Has("Access-Control-Request-Headers")) {
            res.Header.set(http::field::access_control_allow_headers, req.Header("Access-Control-Request-Headers"));
          }
          res.Header.set(http::field::access_control_allow_credentials, "true");
          res.Header.set(http::field::access_control_max_age, "7200");
        }
        // A refused preflight also answers 200, but without the allow headers, and that is what
        // makes the browser stop.
        res.Write(http::status::ok, "");
        return;
      }
      // Added for refused origins too, so that a cache does not give one origin's answer to
      // another.
      res.Header.insert(http::field::vary, "Origin");
      if (allowed) {
        res.Header.set(http::field::access_control_allow_origin, origin);
        res.Header.set(http::field::access_control_allow_credentials, "true");
        res.Header.set(http::field::access_control_expose_headers, "X-KUV-Run");
      }
      // An origin that is not listed is still served; only the headers that let its page read the
      // answer are missing.
      next(req, res);
    };
  };
}

std::string BearerToken(const Request& req) {
  std::string_view h = req.Header("Authorization");
  // "bearer " is seven characters long, so anything shorter can't match. "Bearer  abc " gives
  // "abc", and other schemes give an empty string.
  if (h.size() <= 6 || !base::EqualFoldAscii(h.substr(0, 7), "bearer ")) return {};
  return std::string(base::TrimSpace(h.substr(7)));
}

}  // namespace kuv::api
