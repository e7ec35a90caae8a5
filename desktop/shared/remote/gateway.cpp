/*
 * Carries one checked request to the gateway over HTTP and puts what comes back on a queue as
 * RemoteMessages. StartForwarding spawns a coroutine that races ForwardToGateway against the abort
 * channel. ForwardToGateway merges the context into a turn, lets SendToGateway build the request,
 * connect and read the header, and after a 401 waits for a changed token and sends once more. The
 * status and the route's kind then pick an event stream, a file in pieces or one whole reply.
 * GatewayAccess is read again for each sending, which is how a new token takes effect.
 */
#include "shared/remote/gateway.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sodium.h>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "shared/remote/sendon.h"

namespace kuv::desktop::remote {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Json = nlohmann::json;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// Errors come back as the first value of a tuple and are not thrown, so a refused connection is
// handled where it is awaited and does not unwind the coroutine.
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

std::string EncodeStandard(std::string_view bytes) {
  // The length macro counts the closing NUL that sodium_bin2base64 writes, so 3 bytes ask for 5
  // characters; the resize below drops the NUL and leaves 4.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

// Visible ASCII and tabs only; nothing otherwise.
std::optional<std::string> VisibleText(std::string_view v) {
  for (char c : v) {
    // Bytes from 0x80 up are refused whether char is signed or not: signed they are negative and
    // fall under 0x20, unsigned they lie above 0x7e.
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
  }
  return std::string(v);
}

// UTF-8 with U+FFFD for each broken or unfinished sequence.
std::string Utf8Lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // n is how many continuation bytes the lead byte calls for. 0 marks bytes that cannot start a
    // sequence: stray continuations, C0 and C1, and F5 and up.
    size_t n = (c >= 0xC2 && c <= 0xDF) ? 1 : (c >= 0xE0 && c <= 0xEF) ? 2 : (c >= 0xF0 && c <= 0xF4) ? 3 : 0;
    size_t k = 1;
    for (; k <= n && i + k < s.size(); ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      unsigned lo = 0x80;
      unsigned hi = 0xBF;
      // The second byte has a narrower range after four lead bytes: E0 and F0 would otherwise
      // allow overlong forms, ED the surrogates, and F4 values past U+10FFFF.
      if (k == 1 && c == 0xE0) lo = 0xA0;
      if (k == 1 && c == 0xED) hi = 0x9F;
      if (k == 1 && c == 0xF0) lo = 0x90;
      if (k == 1 && c == 0xF4) hi = 0x8F;
      if (d < lo || d > hi) break;
    }
    if (n > 0 && k == n + 1) {
      out.append(s.substr(i, n + 1));
      i += n + 1;
    } else {
      // One mark stands for the k bytes that fitted so far, and the byte that broke the sequence
      // is read again. E2 82 41 has n = 2 and stops at k = 2, so it gives U+FFFD and then the
      // letter A.
      out += "\xEF\xBF\xBD";
      i += std::max<size_t>(k, 1);
    }
  }
  return out;
}

std::optional<Json> ReadJson(std::string_view text) {
  // The false turns parse exceptions off, so bad text comes out as a discarded value. The text
  // null is good JSON and gives a value that holds null, not nothing.
  auto v = Json::parse(text, nullptr, false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

bool IsTokenChar(char c) {
  // isalnum is undefined for negative values, which a plain char above 0x7f may be, hence the
  // cast.
  return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// type "/" subtype, then "; name=value" parameters, value a token or a
// quoted string.
std::expected<void, std::string> CheckMediaType(std::string_view t) {
  auto fail = [&] { return std::unexpected(fmt::format("{:?} is not a media type", t)); };
  // Both helpers below move this one cursor, and token also tells whether it took at least one
  // character.
  size_t i = 0;
  auto token = [&] {
    size_t from = i;
    while (i < t.size() && IsTokenChar(t[i])) ++i;
    return i > from;
  };
  auto spaces = [&] {
    while (i < t.size() && (t[i] == ' ' || t[i] == '\t')) ++i;
  };
  // The bounds test stands before t[i++] so that the end of the text is not read past. For "image"
  // the first token stops at i = 5, the size, and the check fails there.
  if (!token() || i >= t.size() || t[i++] != '/' || !token()) return fail();
  for (;;) {
    spaces();
    // The text may end after the subtype or after a whole parameter, trailing blanks included.
    // After a semicolon a name must follow, so "a/b;" is refused.
    if (i == t.size()) return {};
    if (t[i++] != ';') return fail();
    spaces();
    if (!token() || i >= t.size() || t[i++] != '=') return fail();
    if (i < t.size() && t[i] == '"') {
      for (++i;; ++i) {
        // A quote left open runs into the end: for c="d the loop passes the d and fails here.
        if (i >= t.size()) return fail();
        if (t[i] == '\\') {
          if (++i >= t.size()) return fail();
        } else if (t[i] == '"') {
          ++i;
          break;
        } else if (t[i] == '\r' || t[i] == '\n') {
          return fail();
        }
      }
    } else if (!token()) {
      return fail();
    }
  }
}

// The name inside the part's header, as browsers escape it.
std::string QuotedFileName(std::string_view name) {
  std::string out;
  for (char c : name) {
    // A quote would end the name early and a line end would end the header line, so these three
    // are escaped. A percent sign is left as it is.
    if (c == '"') {
      out += "%22";
    } else if (c == '\r') {
      out += "%0D";
    } else if (c == '\n') {
      out += "%0A";
    } else {
      out += c;
    }
  }
  return out;
}

// Asked about the token before it goes into a header. CR and LF fall in the refused range, so a
// token cannot start a header line of its own.
bool HeaderValueOk(std::string_view v) {
  for (char c : v) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

ssl::context* GatewayTls() {
  static ssl::context* tls = [] {
    // Made once, on the first call, and not deleted: TLS streams refer to it while they live, so
    // it must outlast them.
    auto* c = new ssl::context(ssl::context::tls_client);
    beast::error_code ec;
    c->set_default_verify_paths(ec);
    return c;
  }();
  return tls;
}

// One request to the server and its answer, read piece by piece.
struct Exchange {
  // The relays work through this interface and need not know whether TLS lies beneath. The calls
  // go in order: Connect, Write, ReadHeader, then ReadSome until the parser is done.
  virtual ~Exchange() = default;
  virtual asio::awaitable<beast::error_code> Connect(const std::string& host, const std::string& port) = 0;
  virtual asio::awaitable<beast::error_code> Write(http::request<http::string_body>& req) = 0;
  virtual asio::awaitable<beast::error_code> ReadHeader() = 0;
  virtual asio::awaitable<beast::error_code> ReadSome(char* into, size_t room, size_t& got) = 0;

  // With buffer_body the parser keeps no body of its own. It writes into the memory that ReadSome
  // lends it, so a long answer is not gathered here.
  http::response_parser<http::buffer_body> parser;
  // Reading the header may take in the first bytes of the body too. They wait here, so ReadHeader
  // and ReadSome must share this buffer.
  beast::flat_buffer buffer;
};

template <typename Stream>
struct ExchangeOver final : Exchange {
  template <typename... Args>
  explicit ExchangeOver(Args&&... args) : stream(std::forward<Args>(args)...) {
    // Beast stops a response body at 8 MB by default; a long stream or a large file would break
    // off there.
    parser.body_limit(boost::none);
  }
  beast::tcp_stream& Lowest() { return beast::get_lowest_layer(stream); }

  asio::awaitable<beast::error_code> Connect(const std::string& host, const std::string& port) override {
    // Set once, before the lookup, so that connecting and the TLS handshake use up one allowance
    // together and do not get a fresh one each.
    Lowest().expires_after(kGatewayConnect);
    tcp::resolver resolver(co_await asio::this_coro::executor);
    auto [rec, found] = co_await resolver.async_resolve(host, port, kUse);
    if (rec) co_return rec;
    auto [cec, ep] = co_await Lowest().async_connect(found, kUse);
    if (cec) co_return cec;
    // A plain tcp_stream has no TLS handle and no handshake, so for it this part has to be left
    // out at compile time.
    if constexpr (std::is_same_v<Stream, beast::ssl_stream<beast::tcp_stream>>) {
      // The name goes into the TLS greeting, so that a server with several names can pick the
      // right certificate. It must be set before the handshake.
      if (!SSL_set_tlsext_host_name(stream.native_handle(), host.c_str())) {
        co_return beast::error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category());
      }
      // Two things are asked of the certificate: its chain must lead to a known root, and it must
      // name this host. If either fails, the handshake returns an error.
      stream.set_verify_mode(ssl::verify_peer);
      stream.set_verify_callback(ssl::host_name_verification(host));
      auto [tec] = co_await stream.async_handshake(ssl::stream_base::client, kUse);
      if (tec) co_return tec;
    }
    // From here on there is no deadline, since an event stream may be quiet for a long time
    // between events.
    Lowest().expires_never();
    co_return beast::error_code{};
  }
  asio::awaitable<beast::error_code> Write(http::request<http::string_body>& req) override {
    auto [ec, n] = co_await http::async_write(stream, req, kUse);
    co_return ec;
  }
  asio::awaitable<beast::error_code> ReadHeader() override {
    auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, kUse);
    co_return ec;
  }
  asio::awaitable<beast::error_code> ReadSome(char* into, size_t room, size_t& got) override {
    auto& body = parser.get().body();
    body.data = into;
    body.size = room;
    auto [ec, n] = co_await http::async_read_some(stream, buffer, parser, kUse);
    // need_buffer means that the lent memory is full, not that the read failed; the next call
    // lends more.
    if (ec == http::error::need_buffer) ec = {};
    // The parser lowers body.size by what it wrote: with 65536 lent and 65000 left, got is 536. It
    // can be 0 when the bytes read were framing and no body.
    got = room - body.size;
    co_return ec;
  }

  Stream stream;
};

// The server's answer with its body still to come.
class Answer {
 public:
  explicit Answer(std::unique_ptr<Exchange> x) : x_(std::move(x)) {}
  // Status and Header look at the parsed header, so an Answer may be made only after ReadHeader
  // has succeeded.
  unsigned Status() const { return x_->parser.get().result_int(); }
  std::optional<std::string> Header(std::string_view name) const {
    auto it = x_->parser.get().find(name);
    if (it == x_->parser.get().end()) return std::nullopt;
    return std::string(it->value());
  }
  // The next piece; empty at the end; the client's words on failure.
  asio::awaitable<std::expected<std::optional<std::string>, std::string>> Next() {
    for (;;) {
      // Asked before reading, so that an answer without a body, such as a 204, ends at once and
      // does not wait for bytes.
      if (x_->parser.is_done()) co_return std::optional<std::string>();
      std::string piece(64U << 10U, '\0');
      size_t got = 0;
      auto ec = co_await x_->ReadSome(piece.data(), piece.size(), got);
      if (ec) co_return std::unexpected(ec.message());
      if (got == 0) continue;
      piece.resize(got);
      co_return std::optional<std::string>(std::move(piece));
    }
  }
  // The whole body; what a failure cut short counts as nothing.
  asio::awaitable<std::string> All() {
    std::string out;
    for (;;) {
      auto piece = co_await Next();
      // ReadJson finds nothing in an empty string, so after such a failure the phone gets the
      // status with no body.
      if (!piece) co_return std::string();
      if (!*piece) co_return out;
      out += **piece;
    }
  }

 private:
  std::unique_ptr<Exchange> x_;
};

struct Prepared {
  bool secure = false;
  std::string host, port;
  http::request<http::string_body> req;
};

// The request as it goes to the server, its address worked out.
std::expected<Prepared, std::string> PrepareRequest(GatewayAccess& gateway, const CheckedRequest& request,
                                                    const std::optional<Json>& body,
                                                    const std::optional<UploadFile>& upload) {
  // Address and token are taken in one read, so that both belong to the same credential if the
  // window sets a new one meanwhile.
  auto credential = gateway.Read();
  if (credential.address.empty() || credential.token.empty()) return std::unexpected(std::string(kNotSignedIn));
  auto base = boost::urls::parse_uri_reference(credential.address);
  if (!base || !base->has_scheme()) {
    return std::unexpected(fmt::format("the gateway's address is not an address: {}",
                                       base ? std::string("it names no scheme") : base.error().message()));
  }
  auto ref = boost::urls::parse_relative_ref(request.path);
  if (!ref) return std::unexpected(fmt::format("the gateway's address is not an address: {}", ref.error().message()));
  boost::urls::url target;
  // An absolute request path replaces the address's own path and query: an address that ends in
  // /base/x?y=1, joined with /v1/meta, keeps its host and port and gets the path /v1/meta.
  if (auto joined = boost::urls::resolve(*base, *ref, target); !joined) {
    return std::unexpected(fmt::format("the gateway's address is not an address: {}", joined.error().message()));
  }
  const bool secure = target.scheme() == "https";
  if ((!secure && target.scheme() != "http") || target.host_address().empty()) {
    return std::unexpected(
        fmt::format("the gateway could not be reached: {:?} is not an address this computer can call",
                    std::string(target.buffer())));
  }
  // The escaped form is used because a request line cannot carry raw spaces. The query is written
  // anew from the request's pairs.
  std::string path = std::string(target.encoded_path());
  if (!request.query.empty()) path += "?" + FormEncode(request.query);
  const std::string host = target.host_address();
  const std::string port = target.has_port() ? std::string(target.port()) : (secure ? "443" : "80");

  http::request<http::string_body> req;
  req.method_string(request.method);
  req.target(path);
  req.version(11);
  req.set(http::field::host, target.has_port() ? fmt::format("{}:{}", host, port) : host);
  if (!HeaderValueOk(credential.token)) {
    return std::unexpected(std::string("the gateway could not be reached: a token that is not a header value"));
  }
  req.set(http::field::authorization, fmt::format("Bearer {}", credential.token));
  if (request.kind == RouteKind::kUpload) {
    // An upload must come with its file; a JSON body passed beside it is not sent.
    if (!upload) return std::unexpected(std::string("an upload with no file"));
    if (auto ok = CheckMediaType(upload->type); !ok) {
      return std::unexpected(fmt::format("a file type that is not one: {}", ok.error()));
    }
    auto drawn = handshake::RandomBytes(12);
    const std::string boundary =
        fmt::format("kuv-{}", drawn ? handshake::EncodeB64(*drawn) : std::string("4f1c9a2e7b"));
    req.set(http::field::content_type, fmt::format("multipart/form-data; boundary={}", boundary));
    std::string out = fmt::format(
        "--{}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"{}\"\r\nContent-Type: {}\r\n\r\n", boundary,
        QuotedFileName(upload->name), upload->type);
    // The bytes go in unescaped, NULs and line ends included, because the boundary alone marks
    // where the part ends.
    out += upload->bytes;
    out += fmt::format("\r\n--{}--\r\n", boundary);
    req.body() = std::move(out);
  } else if (body) {
    req.set(http::field::content_type, "application/json");
    req.body() = body->dump();
  }
  // Sets Content-Length from the body, so it has to come after the body is final.
  req.prepare_payload();
  return Prepared{secure, host, port, std::move(req)};
}

asio::awaitable<std::expected<Answer, std::string>> SendToGateway(GatewayAccess& gateway, const CheckedRequest& request,
                                                                  const std::optional<Json>& body,
                                                                  const std::optional<UploadFile>& upload) {
  auto prepared = PrepareRequest(gateway, request, body, upload);
  if (!prepared) co_return std::unexpected(prepared.error());
  auto ex = co_await asio::this_coro::executor;
  std::unique_ptr<Exchange> x;
  if (prepared->secure) {
    x = std::make_unique<ExchangeOver<beast::ssl_stream<beast::tcp_stream>>>(ex, *GatewayTls());
  } else {
    x = std::make_unique<ExchangeOver<beast::tcp_stream>>(ex);
  }
  auto unreachable = [](const beast::error_code& ec) {
    return std::unexpected(fmt::format("the gateway could not be reached: {}", ec.message()));
  };
  if (auto ec = co_await x->Connect(prepared->host, prepared->port)) co_return unreachable(ec);
  // The request is lent by reference; it lives in this coroutine's frame and so stays alive while
  // the write is suspended.
  if (auto ec = co_await x->Write(prepared->req)) co_return unreachable(ec);
  // The body is left unread. It stays with the exchange, which passes to the Answer, so that a
  // relay can take it as it arrives.
  if (auto ec = co_await x->ReadHeader()) co_return unreachable(ec);
  co_return Answer(std::move(x));
}

asio::awaitable<void> UntilClosed(asio::experimental::concurrent_channel<void(boost::system::error_code)>& c) {
  // Closing the channel completes the receive with an error, which kUse turns into a value; here
  // it just means that the wait is over.
  co_await c.async_receive(kUse);
}

// The next piece, or nothing when the stop signal fired first.
asio::awaitable<std::optional<std::expected<std::optional<std::string>, std::string>>> NextOrStop(
    Answer& answer, RequestControl& control) {
  // Which is looked at first is drawn each time.
  [[maybe_unused]] static const int kSodium = sodium_init();
  // A draw of 0 lets a closed stop win even when data is waiting; a draw of 1 goes straight to the
  // race. sodium_init has to run before the first draw.
  if (randombytes_uniform(2) == 0 && !control.stop.is_open()) co_return std::nullopt;
  // The side that finishes first cancels the other. A cancelled read may leave the answer in the
  // middle of a piece, so callers must not read on after getting nothing.
  auto raced = co_await (answer.Next() || UntilClosed(control.stop));
  if (raced.index() == 1) co_return std::nullopt;
  co_return std::get<0>(std::move(raced));
}

using GatewayKind = RemoteMessage::Kind;

// A blank line after `from`, before the line ends are made plain.
bool MayCloseEvent(std::string_view collection, size_t from) {
  auto rest = collection.substr(from);
  // A blank line written as \r\n\r\n is found too, since it contains \n\r\n.
  return rest.find("\n\n") != std::string_view::npos || rest.find("\n\r\n") != std::string_view::npos;
}

std::optional<std::string> VisibleHeader(const Answer& answer, std::string_view name) {
  auto value = answer.Header(name);
  if (!value) return std::nullopt;
  return VisibleText(*value);
}

RemoteMessage Message(GatewayKind kind, uint64_t id, uint16_t status = 0,
                      std::optional<std::string> text = std::nullopt, std::optional<Json> value = std::nullopt) {
  // What text holds depends on the kind: the run for kOpened, the reason for kFailed, base64 for
  // kBytes, the content type for a file's kDone.
  return RemoteMessage{kind, id, status, std::move(text), std::move(value)};
}

asio::awaitable<void> RelayEventStream(Answer& answer, uint64_t id, uint16_t status, const QueueSender& queue,
                                       RequestControl& control) {
  // Messages are named before they are awaited on: g++ 12 mishandles
  // temporaries inside a co_await.
  const auto run = VisibleHeader(answer, "X-KUV-Run");
  const auto opened = Message(GatewayKind::kOpened, id, status, run);
  // Goes out before any event, so that status and run come first. A Send that gives false ends the
  // relay without another message.
  if (!co_await queue.Send(opened)) co_return;
  std::string collection;
  for (;;) {
    auto next = co_await NextOrStop(answer, control);
    // After a stop the relay leaves silently, with neither kDone nor kFailed.
    if (!next) co_return;
    if (!*next) {
      const auto failed = Message(GatewayKind::kFailed, id, 0, fmt::format("the answer broke off: {}", next->error()));
      co_await queue.Send(failed);
      co_return;
    }
    // Whatever is still in collection at the end lacks its closing blank line and is dropped.
    if (!**next) {
      const auto done = Message(GatewayKind::kDone, id, status);
      co_await queue.Send(done);
      co_return;
    }
    // Only a piece that may close an event is looked at, so one long
    // event is not read again with every piece of it.
    const size_t from = collection.size() < 2 ? 0 : collection.size() - 2;
    // from lies two bytes back because the longest closing looked for, \n\r\n, may be split after
    // its second byte: if the old text ends in \n\r, a piece that begins with \n must still match.
    collection += ***next;
    if (!MayCloseEvent(collection, from)) continue;
    for (auto& data : TakeEvents(collection)) {
      const auto event = Message(GatewayKind::kEvent, id, 0, std::nullopt, std::move(data));
      if (!co_await queue.Send(event)) co_return;
    }
  }
}

asio::awaitable<void> RelayFile(Answer& answer, uint64_t id, uint16_t status, const QueueSender& queue,
                                RequestControl& control) {
  const auto content_type = VisibleHeader(answer, "Content-Type");
  std::string collection;
  for (;;) {
    auto next = co_await NextOrStop(answer, control);
    if (!next) co_return;
    if (!*next) {
      const auto failed = Message(GatewayKind::kFailed, id, 0, fmt::format("the file broke off: {}", next->error()));
      co_await queue.Send(failed);
      co_return;
    }
    if (!**next) break;
    collection += ***next;
    size_t from = 0;
    // 46080 is a multiple of 3, so a full piece becomes 61440 characters without padding. A first
    // read of 65536 bytes gives one piece and leaves 19456 for the next round.
    for (; collection.size() - from >= kFilePiece; from += kFilePiece) {
      auto text = EncodeStandard(std::string_view(collection).substr(from, kFilePiece));
      const auto bytes = Message(GatewayKind::kBytes, id, 0, std::move(text));
      if (!co_await queue.Send(bytes)) co_return;
    }
    // Erased once after the loop, so the rest moves to the front a single time however many pieces
    // were cut.
    collection.erase(0, from);
  }
  // Nothing is left when the file is empty or fills its pieces exactly; kDone then follows without
  // an empty kBytes.
  if (!collection.empty()) {
    const auto last = Message(GatewayKind::kBytes, id, 0, EncodeStandard(collection));
    if (!co_await queue.Send(last)) co_return;
  }
  const auto done = Message(GatewayKind::kDone, id, status, content_type);
  co_await queue.Send(done);
}

// Waits for a token other than `refused`, or for the limit to pass.
asio::awaitable<void> AwaitFreshToken(GatewayAccess& gateway) {
  // A changed token cancels this timer, otherwise it runs to its limit. The two endings are not
  // told apart here, so the caller compares tokens afterwards.
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, kTokenWait);
  // Listening starts before the window is asked, so no answer is missed.
  auto id = CancelOnFire(gateway.TokenChanged(), timer);
  if (gateway.ask_for_token) gateway.ask_for_token();
  co_await timer->async_wait(kUse);
  // Without this a listener would stay on the signal after every refused token.
  gateway.TokenChanged().Remove(id);
}

}  // namespace

int64_t TokenWorkspace(std::string_view token) {
  auto first = token.find('.');
  if (first == std::string_view::npos) return 0;
  auto rest = token.substr(first + 1);
  // The claims run to the second dot or, without one, to the end, so a token with no signature
  // part is read too.
  auto piece = rest.substr(0, rest.find('.'));
  while (!piece.empty() && piece.back() == '=') piece.remove_suffix(1);
  auto bytes = handshake::DecodeB64(piece);
  if (!bytes) return 0;
  auto claims = ReadJson(*bytes);
  if (!claims || !claims->is_object()) return 0;
  auto ws = claims->find("ws");
  if (ws == claims->end()) return 0;
  // The parser stores whole numbers from 0 up as unsigned, so this line meets the negative ones:
  // -4 becomes 0.
  if (ws->is_number_integer() && !ws->is_number_unsigned()) return std::max<int64_t>(ws->get<int64_t>(), 0);
  // 9223372036854775807 still fits, while one more does not and yields 0. Fractions and strings
  // also end at the last return.
  if (ws->is_number_unsigned() && ws->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
    return static_cast<int64_t>(ws->get<uint64_t>());
  }
  return 0;
}

std::expected<Json, std::string> PrepareTurn(std::optional<Json> body, GatewayAccess& gateway) {
  // A turn without a body starts from an empty object, so context and extras are still sent.
  Json turn = Json::object();
  if (body) {
    if (!body->is_object()) return std::unexpected(std::string("a turn that is not an object"));
    turn = std::move(*body);
  }
  const auto workspace = TokenWorkspace(gateway.Read().token);
  if (gateway.turn_context) {
    auto context = gateway.turn_context(workspace);
    if (context.is_object()) {
      // Later writes win: the context overwrites the phone's keys, and the extras below overwrite
      // both. A timezone of UTC here and CET in the extras goes out as CET.
      for (auto& [k, v] : context.items()) turn[k] = v;
    }
  }
  auto extras = gateway.Read().extras;
  if (extras && extras->is_object()) {
    for (auto& [k, v] : extras->items()) turn[k] = v;
  }
  return turn;
}

std::vector<Json> TakeEvents(std::string& collection) {
  std::vector<Json> found;
  for (;;) {
    auto text = Utf8Lossy(collection);
    std::string joined;
    joined.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
      // A lone \r at the very end is kept, as the next piece may bring its \n.
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
      joined += text[i];
    }
    auto blank = joined.find("\n\n");
    // A round that finds no blank line leaves collection as it was, so a half character at the end
    // of a first piece stays raw until its other bytes arrive.
    if (blank == std::string::npos) return found;
    auto event = std::string_view(joined).substr(0, blank);
    std::vector<std::string_view> data;
    size_t start = 0;
    for (;;) {
      auto nl = event.find('\n', start);
      auto line = event.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (line.starts_with("data:")) {
        line.remove_prefix(5);
        // One space after the colon belongs to the format; a second one stays in the data.
        if (line.starts_with(' ')) line.remove_prefix(1);
        data.push_back(line);
      }
      if (nl == std::string_view::npos) break;
      start = nl + 1;
    }
    if (!data.empty()) {
      std::string all;
      for (size_t i = 0; i < data.size(); ++i) {
        // The lines "data: [1," and "data: 2]" are joined with a line end between them and parse
        // as the single array [1,2].
        if (i > 0) all += '\n';
        all += data[i];
      }
      // Data that is not JSON is dropped without a word, and the events after it are still taken.
      if (auto v = ReadJson(all)) found.push_back(std::move(*v));
    }
    collection = joined.substr(blank + 2);
  }
}

std::string FormEncode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  auto put = [](std::string& out, std::string_view s) {
    for (char ch : s) {
      // Unsigned, so that a byte above 0x7f prints as two hex digits: ö is C3 B6 and becomes
      // %C3%B6.
      auto c = static_cast<unsigned char>(ch);
      if (std::isalnum(c) != 0 || c == '*' || c == '-' || c == '.' || c == '_') {
        out += ch;
      } else if (c == ' ') {
        out += '+';
      } else {
        out += fmt::format("%{:02X}", c);
      }
    }
  };
  std::string out;
  for (const auto& [k, v] : pairs) {
    // One pair leaves at least its "=" in out, so even an empty name and value are followed by a
    // separator.
    if (!out.empty()) out += '&';
    put(out, k);
    out += '=';
    put(out, v);
  }
  return out;
}

asio::awaitable<void> ForwardToGateway(std::shared_ptr<GatewayAccess> gateway, uint64_t id,
                                       const CheckedRequest& request, std::optional<Json> body,
                                       std::optional<UploadFile> upload, const QueueSender& queue,
                                       std::shared_ptr<RequestControl> control) {
  auto failed = [&](std::string reason) -> asio::awaitable<void> {
    const auto failure = Message(GatewayKind::kFailed, id, 0, std::move(reason));
    co_await queue.Send(failure);
  };
  if (request.turn) {
    // Runs before any connection is opened, so a turn that is not an object fails without reaching
    // the server.
    auto turn = PrepareTurn(std::move(body), *gateway);
    if (!turn) {
      co_await failed(turn.error());
      co_return;
    }
    body = std::move(*turn);
  }
  // body and upload are lent by reference and stay in this frame, so the same content can be sent
  // again after a 401.
  auto answer = co_await SendToGateway(*gateway, request, body, upload);
  if (!answer) {
    co_await failed(answer.error());
    co_return;
  }
  if (answer->Status() == 401) {
    const auto refused = gateway->Read().token;
    co_await AwaitFreshToken(*gateway);
    // With the token unchanged, the first answer is kept and its 401 goes back as a reply. Signing
    // out changes the token as well, and the second call then fails with kNotSignedIn.
    if (gateway->Read().token != refused) {
      answer = co_await SendToGateway(*gateway, request, body, upload);
      if (!answer) {
        co_await failed(answer.error());
        co_return;
      }
    }
  }
  const auto status = static_cast<uint16_t>(answer->Status());
  // Error statuses and a 204 skip both relays whatever the route's kind, so a download that meets
  // a 404 comes back as one reply with the server's error in it.
  if (status >= 200 && status <= 299 && status != 204) {
    if (request.kind == RouteKind::kStream) {
      co_await RelayEventStream(*answer, id, status, queue, *control);
      co_return;
    }
    if (request.kind == RouteKind::kDownload) {
      co_await RelayFile(*answer, id, status, queue, *control);
      co_return;
    }
  }
  auto bytes = co_await answer->All();
  // A body that is not JSON, such as an HTML page, is left out and the status goes alone.
  const auto reply = Message(GatewayKind::kReply, id, status, std::nullopt, ReadJson(bytes));
  co_await queue.Send(reply);
}

InFlightRequest StartForwarding(PhoneRequests& s, uint64_t id, CheckedRequest request, std::optional<Json> body,
                                std::optional<UploadFile> upload) {
  auto control = std::make_shared<RequestControl>(s.ex);
  asio::co_spawn(
      s.ex,
      [gateway = s.gateway, id, request = std::move(request), body = std::move(body), upload = std::move(upload),
       queue = s.queue, control, finished = s.finished]() mutable -> asio::awaitable<void> {
        // Closing abort cancels the forwarding at whatever it awaits, while stop is looked at only
        // inside the two relays. co_spawn keeps the lambda and its captures while it runs, so
        // request can be lent by reference.
        auto ran =
            co_await (ForwardToGateway(gateway, id, request, std::move(body), std::move(upload), queue, control) ||
                      UntilClosed(control->abort));
        // Index 0 means that the forwarding ended by itself; an aborted request is not reported on
        // finished.
        if (ran.index() == 0) SendOn(*finished, id);
      },
      asio::detached);
  // The handle and the coroutine share control, so its channels live as long as either still holds
  // it.
  return InFlightRequest(id, control);
}

}  // namespace kuv::desktop::remote
