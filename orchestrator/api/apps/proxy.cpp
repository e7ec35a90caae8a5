// The proxy's two halves: the request goes out on the handler's thread,
// which can read a streamed body; the answer comes back on the connection's
// own loop, which writes it to the browser as it arrives.
#include "api/apps/proxy.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <map>
#include <mutex>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_cat.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "api/conventions.h"
#include "base/htmlescape.h"
#include "base/text.h"
#include "base/uniquefd.h"

namespace kuv::api::apps {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace asio::experimental::awaitable_operators;
using Descriptor = asio::posix::stream_descriptor;

constexpr auto kWriteWait = std::chrono::seconds(30);

// What the watch of a browser shares with the relay it watches for: the
// app's connection while the relay still reads it, and whether the browser
// has gone.
struct BrowserWatch {
  explicit BrowserWatch(asio::posix::stream_descriptor* r) : reading(r) {}
  asio::posix::stream_descriptor* reading;
  bool gone = false;
};

// Waits for the browser's connection to become readable and looks without
// reading: ended or failed means the browser has left. A wake with nothing
// to read waits again; a request sent ahead ends the watch, since waiting
// again would wake at once.
void WatchBrowser(beast::tcp_stream& browser, const std::shared_ptr<BrowserWatch>& state) {
  browser.socket().async_wait(asio::socket_base::wait_read, [&browser, state](const beast::error_code& e) {
    if (e || state->reading == nullptr) return;
    char c = 0;
    const ssize_t got = ::recv(browser.socket().native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (got > 0) return;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      WatchBrowser(browser, state);
      return;
    }
    state->gone = true;
    // Closed rather than cancelled: a cancel reaches only an operation
    // already waiting on the descriptor, and a read between two of its
    // steps would start its next one afterwards and wait on.
    beast::error_code ignored_on_close;
    state->reading->close(ignored_on_close);
  });
}
constexpr size_t kIdlePerPort = 16;

// Meant for one hop only (RFC 9110, 7.6.1), or forwarding news the
// browser could forge.
bool HopOnly(std::string_view name) {
  static constexpr std::string_view kHop[] = {"connection",
                                              "proxy-connection",
                                              "keep-alive",
                                              "te",
                                              "trailer",
                                              "transfer-encoding",
                                              "upgrade",
                                              "proxy-authenticate",
                                              "proxy-authorization",
                                              "forwarded",
                                              "x-forwarded-for",
                                              "x-forwarded-host",
                                              "x-forwarded-proto",
                                              "x-forwarded-port",
                                              "x-forwarded-prefix",
                                              "x-real-ip",
                                              "content-length",
                                              "expect"};
  for (auto h : kHop) {
    if (beast::iequals(name, h)) return true;
  }
  return false;
}

// The names the Connection header lists, which are hop-by-hop too.
std::vector<std::string> ConnectionNamed(const http::fields& h) {
  std::vector<std::string> out;
  for (auto it = h.find(http::field::connection); it != h.end() && it->name() == http::field::connection; ++it) {
    for (const auto& part : base::Split(std::string(it->value()), ",")) {
      auto name = base::TrimSpace(part);
      if (!name.empty()) out.emplace_back(name);
    }
  }
  return out;
}

// The fields that may travel on, without the hop-by-hop ones.
http::fields Onward(const http::fields& from) {
  const auto named = ConnectionNamed(from);
  http::fields out;
  for (const auto& f : from) {
    if (HopOnly(f.name_string())) continue;
    bool listed = false;
    for (const auto& n : named) listed = listed || beast::iequals(n, f.name_string());
    if (!listed) out.insert(f.name_string(), f.value());
  }
  return out;
}

// Writes everything, waiting at most kWriteWait for the socket each time.
bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      int ready = ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kWriteWait).count()));
      if (ready <= 0) return false;
      continue;
    }
    return false;
  }
  return true;
}

// A kept connection the server has not closed meanwhile.
bool StillOpen(int fd) {
  char byte;
  ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// How much of an app's page the door holds to put the name tag in.
constexpr std::size_t kHeldPage = 1 << 20;

asio::awaitable<bool> WriteWhole(beast::tcp_stream& stream, http::response<http::string_body> msg) {
  beast::error_code ec;
  msg.prepare_payload();
  stream.expires_after(kWriteWait);
  co_await http::async_write(stream, msg, asio::redirect_error(asio::use_awaitable, ec));
  stream.expires_never();
  co_return !ec;
}

// Parses into `to` what of the body the read of the headers brought along,
// without reading more; false when it is malformed. `n` is what it holds.
bool TakeBuffered(http::response_parser<http::buffer_body>& p, beast::flat_buffer& from, char* to, size_t size,
                  size_t& n) {
  auto& body = p.get().body();
  body.data = to;
  body.size = size;
  beast::error_code ec;
  while (from.size() > 0 && !p.is_done() && body.size > 0) {
    const size_t used = p.put(from.data(), ec);
    from.consume(used);
    if (ec == http::error::need_more || ec == http::error::need_buffer) break;
    if (ec) return false;
    if (used == 0) break;
  }
  n = size - body.size;
  return true;
}

// The start line and fields of an answer, as Beast writes them.
std::string HeadOf(http::response<http::empty_body>& out) {
  http::response_serializer<http::empty_body> sr(out);
  sr.split(true);
  std::string head;
  beast::error_code ec;
  while (!ec && !sr.is_header_done()) {
    sr.next(ec, [&](beast::error_code&, const auto& buffers) {
      for (auto b : beast::buffers_range_ref(buffers)) head.append(static_cast<const char*>(b.data()), b.size());
      sr.consume(beast::buffer_bytes(buffers));
    });
  }
  return head;
}

// Copies bytes one way until either side ends.
template <typename From, typename To>
asio::awaitable<void> Pipe(From& from, To& to) {
  std::vector<char> buf(16 * 1024);
  beast::error_code ec;
  for (;;) {
    size_t n = co_await from.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec || n == 0) co_return;
    co_await asio::async_write(to, asio::buffer(buf.data(), n), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
}

}  // namespace

struct AppProxy::Pool {
  std::mutex mu;
  std::map<int, std::vector<base::UniqueFd>> idle;

  base::UniqueFd Take(int port) {
    std::lock_guard lock(mu);
    auto& list = idle[port];
    while (!list.empty()) {
      base::UniqueFd fd = std::move(list.back());
      list.pop_back();
      if (StillOpen(fd.Get())) return fd;
    }
    return {};
  }
  void Give(int port, base::UniqueFd fd) {
    std::lock_guard lock(mu);
    auto& list = idle[port];
    if (list.size() < kIdlePerPort) list.push_back(std::move(fd));
  }
};

AppProxy::AppProxy() : pool_(std::make_shared<Pool>()) {}

void Unseal(http::fields& h) {
  std::vector<std::string> drop;
  for (const auto& f : h) {
    std::string name = base::AsciiLower(f.name_string());
    if (name == "set-cookie" || name == "clear-site-data" || name == "refresh" || name == "cache-control" ||
        name == "referrer-policy" || name == "x-content-type-options" || name == "x-frame-options" ||
        name.starts_with("content-security-policy") || name.starts_with("access-control-")) {
      drop.push_back(std::string(f.name_string()));
    }
  }
  for (const auto& name : drop) h.erase(name);
}

std::string WithName(std::string_view page, std::string_view name) {
  const std::string tag = fmt::format("<meta name=\"kuv-app-name\" content=\"{}\">", base::EscapeHTML(name));
  const std::string lower = base::AsciiLower(page);
  auto at = lower.find("</head>");
  if (at == std::string::npos) return tag + std::string(page);
  std::string out(page.substr(0, at));
  out += tag;
  out += page.substr(at);
  return out;
}

void AppProxy::Serve(Request& req, Response& res, Forward f) {
  const bool upgrade = f.Upgrades && req.WantsUpgrade();
  const bool pooled = f.To.Sockets.empty() && !upgrade;
  const std::string host = f.To.Sockets.empty() ? fmt::format("127.0.0.1:{}", f.To.Port) : "app";

  http::fields fields = Onward(req.Raw.base());
  for (auto name : {"Cookie", "Authorization", "Origin", "Referer", "X-KUV-Identity", "Host"}) fields.erase(name);
  if (!f.Identity.empty()) fields.set("X-KUV-Identity", f.Identity);
  // The body travels as it came: with its length, in chunks, or not at all.
  const bool has_length = req.Raw.has_content_length();
  const bool chunked = !has_length && req.Raw.chunked();
  const std::string length(req.Raw[http::field::content_length]);
  std::string head = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n", req.Raw.method_string(), f.Target, host);
  for (const auto& field : fields) head += fmt::format("{}: {}\r\n", field.name_string(), field.value());
  if (upgrade) {
    head += fmt::format("Connection: Upgrade\r\nUpgrade: {}\r\n", req.Raw[http::field::upgrade]);
  }
  if (has_length) head += fmt::format("Content-Length: {}\r\n", length);
  if (chunked) head += "Transfer-Encoding: chunked\r\n";
  head += "\r\n";

  // One copy for whichever answer the connection's loop writes later.
  auto forward = std::make_shared<const Forward>(std::move(f));
  auto unanswered = [&res, forward] {
    res.WriteWith([forward](beast::tcp_stream& stream) -> asio::awaitable<bool> {
      const Forward& fw = *forward;
      http::response<http::string_body> msg{http::status::bad_gateway, 11};
      msg.set(http::field::content_type, "application/json");
      msg.body() = ToJson(ErrorBody{"unavailable", fw.Unanswered, {}}).dump() + "\n";
      if (fw.Seal) fw.Seal(msg.base());
      co_return co_await WriteWhole(stream, std::move(msg));
    });
  };
  const workshop::Addr& to = forward->To;

  base::UniqueFd fd;
  bool sent = false;
  for (int attempt = 0; attempt < 2 && !sent; ++attempt) {
    fd = pooled && attempt == 0 ? pool_->Take(to.Port) : base::UniqueFd();
    if (!fd) {
      auto dialled = to.Dial(req.Ctx);
      if (!dialled) return unanswered();
      fd = std::move(*dialled);
    }
    sent = WriteAll(fd.Get(), head);
  }
  if (!sent) return unanswered();

  if (req.Body && (has_length || chunked)) {
    char buf[32 * 1024];
    for (;;) {
      auto n = req.Body->Read(buf, sizeof buf);
      if (!n) return unanswered();
      if (*n == 0) break;
      std::string_view piece(buf, *n);
      bool ok = chunked ? WriteAll(fd.Get(), fmt::format("{:x}\r\n", *n)) && WriteAll(fd.Get(), piece) &&
                              WriteAll(fd.Get(), "\r\n")
                        : WriteAll(fd.Get(), piece);
      if (!ok) return unanswered();
    }
    if (chunked && !WriteAll(fd.Get(), "0\r\n\r\n")) return unanswered();
  } else if (!req.Raw.body().empty()) {
    if (!WriteAll(fd.Get(), req.Raw.body())) return unanswered();
  }

  const bool head_only = req.Raw.method() == http::verb::head;
  const unsigned version = req.Raw.version();
  auto shared_fd = std::make_shared<base::UniqueFd>(std::move(fd));
  res.WriteWith([forward, shared_fd, pool = pool_, pooled, head_only, version,
                 upgrade](beast::tcp_stream& stream) -> asio::awaitable<bool> {
    const Forward& fw = *forward;
    auto fail = [&]() -> asio::awaitable<bool> {
      http::response<http::string_body> msg{http::status::bad_gateway, version};
      msg.set(http::field::content_type, "application/json");
      msg.body() = ToJson(ErrorBody{"unavailable", fw.Unanswered, {}}).dump() + "\n";
      if (fw.Seal) fw.Seal(msg.base());
      co_return co_await WriteWhole(stream, std::move(msg));
    };
    Descriptor up(stream.get_executor(), shared_fd->Release());
    beast::flat_buffer ubuf;
    http::response_parser<http::buffer_body> p;
    p.body_limit(boost::none);
    if (head_only) p.skip(true);
    beast::error_code ec;
    // The wait closes the app's connection when it ends first (closed, so a
    // read between two of its steps cannot start its next one and wait
    // on; the connection is not used again after a late answer). A plain
    // handler rather
    // than a race of two awaited operations: the loser of such a race ends
    // in an exception on every answer. The handler may run after the read
    // and this frame are done, so it reaches the descriptor only while the
    // frame says it is still there.
    auto waiting = std::make_shared<Descriptor*>(&up);
    asio::steady_timer wait(stream.get_executor());
    wait.expires_after(kAnswerWait);
    wait.async_wait([waiting](const beast::error_code& e) {
      beast::error_code ignored_on_close;
      if (!e && *waiting != nullptr) (*waiting)->close(ignored_on_close);
    });
    co_await http::async_read_header(up, ubuf, p, asio::redirect_error(asio::use_awaitable, ec));
    *waiting = nullptr;
    wait.cancel();
    if (ec) co_return co_await fail();
    auto& msg = p.get();

    http::response<http::empty_body> out{msg.result(), version};
    for (const auto& field : Onward(msg.base())) out.insert(field.name_string(), field.value());
    Unseal(out.base());

    if (upgrade && msg.result() == http::status::switching_protocols) {
      out.set(http::field::connection, "Upgrade");
      out.set(http::field::upgrade, msg[http::field::upgrade]);
      if (fw.Seal) fw.Seal(out.base());
      http::response_serializer<http::empty_body> sr(out);
      co_await http::async_write_header(stream, sr, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return false;
      if (ubuf.size() > 0) {
        co_await asio::async_write(stream, ubuf.data(), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return false;
      }
      co_await (Pipe(stream, up) || Pipe(up, stream));
      co_return false;
    }

    const bool html =
        !fw.Name.empty() && beast::iequals(std::string_view(msg[http::field::content_type])
                                               .substr(0, std::min<size_t>(9, msg[http::field::content_type].size())),
                                           "text/html");
    auto known = msg.has_content_length() ? p.content_length() : boost::optional<uint64_t>();
    char buf[64 * 1024];
    // Room for a whole buffer's worth in each read of the app, which reads
    // only as much as the buffer has room for.
    ubuf.reserve(sizeof buf);
    // What has come of the body, waiting only when nothing has: a stream
    // the app writes bit by bit passes on as it is written. The parser
    // takes one part at a time (as the header's read left it), since one
    // that goes on to the next part would wait for it to come whole.
    auto next = [&](size_t& n) -> asio::awaitable<bool> {
      msg.body().data = buf;
      msg.body().size = sizeof buf;
      co_await http::async_read_some(up, ubuf, p, asio::redirect_error(asio::use_awaitable, ec));
      if (ec == http::error::need_buffer) ec = {};
      n = sizeof buf - msg.body().size;
      co_return !ec;
    };

    // A page is held only up to kHeldPage to put the name tag in; the rest
    // of a longer one follows as it comes, so no page fills the memory.
    std::string page, first;
    if (html && !head_only) {
      while (!p.is_done() && page.size() < kHeldPage) {
        size_t n = 0;
        if (!co_await next(n)) co_return co_await fail();
        page.append(buf, n);
      }
    }
    if (html && !head_only && !p.is_done()) {
      first = WithName(page, fw.Name);
      out.erase(http::field::etag);
      out.erase(http::field::last_modified);
      if (known) known = *known - page.size() + first.size();
      std::string().swap(page);
    } else if (html && !head_only) {
      http::response<http::string_body> whole{msg.result(), version};
      for (const auto& field : out) whole.insert(field.name_string(), field.value());
      whole.erase(http::field::etag);
      whole.erase(http::field::last_modified);
      whole.body() = WithName(page, fw.Name);
      if (fw.Seal) fw.Seal(whole.base());
      const bool reusable = p.keep_alive();
      bool kept = co_await WriteWhole(stream, std::move(whole));
      if (pooled && reusable) pool->Give(fw.To.Port, base::UniqueFd(up.release()));
      co_return kept;
    }

    // The browser gets the body with its length, in chunks, or until the
    // connection closes (an HTTP/1.0 browser).
    const bool no_body = head_only || p.is_done();
    bool chunk_out = false, until_close = false;
    if (known) {
      out.content_length(*known);
    } else if (!no_body) {
      chunk_out = version >= 11;
      until_close = !chunk_out;
      if (chunk_out) out.chunked(true);
    }
    if (fw.Seal) fw.Seal(out.base());
    // The headers go out in one write with what of the body is at hand (a
    // short answer whole), so the browser is not woken for each part.
    std::string_view piece = first;
    if (piece.empty() && !no_body) {
      size_t n = 0;
      if (!TakeBuffered(p, ubuf, buf, sizeof buf, n)) co_return co_await fail();
      piece = std::string_view(buf, n);
    }
    const bool whole = !no_body && p.is_done();
    const std::string answer_head = HeadOf(out);
    stream.expires_after(kWriteWait);
    if (chunk_out && !piece.empty() && whole) {
      co_await asio::async_write(
          stream,
          beast::buffers_cat(asio::buffer(answer_head), http::make_chunk(asio::buffer(piece)), http::make_chunk_last()),
          asio::redirect_error(asio::use_awaitable, ec));
    } else if (chunk_out && !piece.empty()) {
      co_await asio::async_write(stream,
                                 beast::buffers_cat(asio::buffer(answer_head), http::make_chunk(asio::buffer(piece))),
                                 asio::redirect_error(asio::use_awaitable, ec));
    } else if (chunk_out && whole) {
      co_await asio::async_write(stream, beast::buffers_cat(asio::buffer(answer_head), http::make_chunk_last()),
                                 asio::redirect_error(asio::use_awaitable, ec));
    } else {
      co_await asio::async_write(stream, std::array{asio::buffer(answer_head), asio::buffer(piece)},
                                 asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec) co_return false;
    // A browser that leaves while the app holds back the rest of its answer
    // ends the relay, and with it the app's connection: nothing else would
    // as long as the app sends nothing more. The watch only looks: a
    // request the browser already sent for later stays where it is. It may
    // see the browser go while no read from the app is pending (during a
    // write to the browser), so it also leaves word the loop checks.
    struct Watch {
      std::shared_ptr<BrowserWatch> state;
      beast::tcp_stream& browser;
      ~Watch() {
        state->reading = nullptr;
        beast::error_code ignored_on_close;
        browser.socket().cancel(ignored_on_close);
      }
    } watch{std::make_shared<BrowserWatch>(&up), stream};
    if (!head_only && !p.is_done()) WatchBrowser(stream, watch.state);
    while (!head_only && !p.is_done()) {
      if (watch.state->gone) co_return false;
      size_t n = 0;
      if (!co_await next(n)) co_return false;
      if (n == 0) continue;
      stream.expires_after(kWriteWait);
      if (chunk_out) {
        co_await asio::async_write(stream, http::make_chunk(asio::buffer(buf, n)),
                                   asio::redirect_error(asio::use_awaitable, ec));
      } else {
        co_await asio::async_write(stream, asio::buffer(buf, n), asio::redirect_error(asio::use_awaitable, ec));
      }
      if (ec) co_return false;
    }
    if (chunk_out && !whole) {
      co_await asio::async_write(stream, http::make_chunk_last(), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return false;
    }
    stream.expires_never();
    if (pooled && p.keep_alive() && p.is_done() && !head_only) pool->Give(fw.To.Port, base::UniqueFd(up.release()));
    co_return !until_close;
  });
}

}  // namespace kuv::api::apps
