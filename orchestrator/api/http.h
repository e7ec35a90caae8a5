// What a handler of the HTTP API sees: the request as read, where it came
// from and what the route and the guards found in it, and the answer it
// builds. Handlers are plain functions that run on the blocking pool, so
// they may wait on the database or on bcrypt; only a route registered with
// GetInline, whose handler never blocks, runs on an I/O thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "auth/tokens.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/uniquefd.h"

namespace kuv::api {

namespace http = boost::beast::http;

// The body a route reads unless it names another limit.
inline constexpr size_t kBodyLimit = 1 << 20;

// A body longer than its route allows, compared by identity.
extern const base::Error ErrBodyTooLarge;  // "request body too large"

// The body of a streamed route, read while the handler runs: only what the
// handler asks for is held, so a large upload never sits whole in memory.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Up to `n` bytes into `buf`; 0 at the end of the body. ErrBodyTooLarge
  // once the body passes the route's limit; any other failure (the client
  // went away, too slow, malformed framing) is an error too.
  virtual base::Result<size_t> Read(char* buf, size_t n) = 0;
};

struct Request {
  http::request<http::string_body> Raw;
  std::string Path;   // the URL path, percent escapes decoded
  std::string Query;  // the raw query, without "?"
  // Path parameters of the matched route by name; "*" holds a tail.
  std::map<std::string, std::string, std::less<>> Params;
  std::string RemoteAddr;  // "host:port" of the peer ("[::1]:port" for IPv6)
  // When the whole request had been read, before it waited for a thread.
  std::chrono::steady_clock::time_point Arrived{};
  bool TLS = false;
  // Ends when the server stops waiting for this request.
  base::Context Ctx = base::Context::Background();
  std::string ID;                      // set by the request-id layer
  std::optional<auth::Claims> Claims;  // set by RequireAuth
  // The version of the token workspace's grants that RequireAuth read.
  std::optional<int64_t> AccessVersion;
  // Whom RequireAuth admitted, read once for the whole request; its
  // handlers read it through their guard's own accessor.
  std::shared_ptr<const void> Caller;
  // Set on a streamed route, whose Raw body stays empty.
  std::shared_ptr<BodyReader> Body;

  // The first value of the header, empty when absent.
  std::string_view Header(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::string Param(std::string_view name) const;
  // The first cookie of that name; nothing when absent.
  std::optional<std::string> Cookie(std::string_view name) const;
  // The first value of the query parameter, decoded; empty when absent.
  std::string QueryValue(std::string_view name) const;
  bool WantsUpgrade() const;
};

// An open file handed out as (part of) an answer; closed with the last copy.
class OpenFile {
 public:
  explicit OpenFile(base::UniqueFd fd) : fd_(std::move(fd)) {}
  int Fd() const { return fd_.Get(); }

 private:
  base::UniqueFd fd_;
};

struct FilePart {
  std::shared_ptr<OpenFile> File;
  uint64_t Offset = 0;
  uint64_t Length = 0;
};

// A connection a handler keeps after its headers: the server hands the
// stream over once the handler returns and closes it when the function
// ends. Streams are waited for when the server stops; WebSockets are not.
enum class TakeoverKind { kStream, kWebSocket };
using Takeover = std::function<boost::asio::awaitable<void>(boost::beast::tcp_stream& stream)>;
// Writes one whole answer on the connection itself and says whether the
// connection may carry the client's next request.
using AnswerWriter = std::function<boost::asio::awaitable<bool>(boost::beast::tcp_stream& stream)>;

class Response {
 public:
  http::status Status = http::status::ok;
  http::fields Header;
  std::string Body;
  std::optional<FilePart> File;  // sent in place of Body when set

  // Status and body; marks the answer as written.
  void Write(http::status status, std::string body);
  bool Written() const { return written_; }
  // Sends no body of its own: the server hands over the connection.
  void TakeOver(TakeoverKind kind, Takeover fn);
  const Takeover& TakenOver() const { return takeover_; }
  // The answer is written by `fn` once the handler returns, in place of
  // Status, Header and Body; the connection stays open when `fn` says so
  // and the request allows it.
  void WriteWith(AnswerWriter fn) {
    writer_ = std::move(fn);
    written_ = true;
  }
  const AnswerWriter& Writer() const { return writer_; }
  TakeoverKind TakeoverKindOf() const { return takeover_kind_; }
  void MarkWritten() { written_ = true; }

 private:
  bool written_ = false;
  Takeover takeover_;
  AnswerWriter writer_;
  TakeoverKind takeover_kind_ = TakeoverKind::kStream;
};

using Handler = std::function<void(Request&, Response&)>;
using Middleware = std::function<Handler(Handler next)>;

}  // namespace kuv::api
