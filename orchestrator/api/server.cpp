#include "api/server.h"

#include <malloc.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/url/parse.hpp>

#include "base/executor.h"
#include "base/syserror.h"

namespace kuv::api {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

const base::Error ErrAddressInUse = base::Error::Sentinel("address already in use");

namespace {

// Runs `fn` as a blocking call of the process's executor and resumes the
// coroutine on its own executor once it is done; what `fn` throws comes out
// of the co_await. The tracker counts the call until the coroutine has been
// handed back, so the server outlives it.
asio::awaitable<void> OnBlockingPool(base::Tracker& tracker, const std::function<void()>& fn) {
  std::exception_ptr thrown;
  // Named before the co_await: g++ 12 may end a lambda temporary inside the
  // awaited expression too early.
  auto start = [&](auto handler) {
    auto resume = std::make_shared<decltype(handler)>(std::move(handler));
    tracker.Add();
    base::Executor::Process().Post([&tracker, &fn, &thrown, resume]() mutable {
      try {
        fn();
      } catch (...) {
        thrown = std::current_exception();
      }
      {
        auto ex = asio::get_associated_executor(*resume);
        asio::post(ex, [resume]() mutable { std::move (*resume)(); });
      }
      // The executor and the handler hold on to the server's I/O context:
      // both are let go before the count that lets the server end.
      resume.reset();
      tracker.Done();
    });
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(start, asio::use_awaitable);
  if (thrown) std::rethrow_exception(thrown);
}

}  // namespace

Listener& Listener::operator=(Listener&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
}

int Listener::Port() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

namespace {

base::Result<Listener> BindOn(const sockaddr* sa, socklen_t len, bool dual_stack) {
  int fd = ::socket(sa->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(base::Errorf("listen: {}", std::strerror(errno)));
  Listener l(fd);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (dual_stack) {
    int zero = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  }
  if (::bind(fd, sa, len) != 0) {
    if (errno == EADDRINUSE) return base::Fail(ErrAddressInUse);
    return base::Fail(base::Errorf("listen: {}", std::strerror(errno)));
  }
  return l;
}

std::string PeerText(const tcp::socket& s) {
  beast::error_code ec;
  auto ep = s.remote_endpoint(ec);
  if (ec) return {};
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
  return addr.to_string() + ":" + std::to_string(ep.port());
}

// Writes a short plain answer after which the connection closes. The
// message is a local of this coroutine: the write refers to it until done,
// and g++ 12 may end a temporary inside an awaited expression too early.
asio::awaitable<void> WritePlain(beast::tcp_stream& stream, http::status status, std::string_view body,
                                 beast::error_code& ec) {
  http::response<http::string_body> res{status, 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set(http::field::connection, "close");
  res.body() = body;
  res.prepare_payload();
  co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
}

// When the read of a body must be done by, given how much of it came. The
// clock starts with the first read: a streamed route's handler may do its
// own work before it reads, while the body waits in the socket.
class BodyClock {
 public:
  explicit BodyClock(const ServerOptions& opts)
      : grace_(opts.BodyGrace), total_(opts.BodyTimeout), rate_(std::max<size_t>(opts.BodyMinRate, 1)) {}
  void Got(size_t n) { received_ += n; }
  std::chrono::steady_clock::time_point Deadline() {
    if (!start_) start_ = std::chrono::steady_clock::now();
    const auto earned = grace_ + std::chrono::seconds(received_ / rate_);
    return *start_ + std::min<std::chrono::nanoseconds>(earned, total_);
  }

 private:
  std::optional<std::chrono::steady_clock::time_point> start_;
  std::chrono::nanoseconds grace_, total_;
  size_t rate_;
  uint64_t received_ = 0;
};

// A streamed route's body, read on the connection's loop for a handler
// that waits on the blocking pool. The session is suspended while the
// handler runs, so nothing else touches the stream meanwhile.
class StreamedBody final : public BodyReader {
 public:
  using Parser = http::request_parser<http::buffer_body>;
  StreamedBody(beast::tcp_stream& stream, beast::flat_buffer& buffer, Parser& parser, size_t limit, BodyClock clock)
      : stream_(stream), buffer_(buffer), parser_(parser), limit_(limit), clock_(clock) {}

  base::Result<size_t> Read(char* buf, size_t n) override {
    if (failed_) return base::Fail(*failed_);
    if (auto length = parser_.content_length(); length && *length > limit_) return Failed(ErrBodyTooLarge);
    while (n > 0 && !parser_.is_done()) {
      auto& body = parser_.get().body();
      body.data = buf;
      body.size = n;
      body.more = true;
      std::promise<beast::error_code> done;
      auto finished = done.get_future();
      asio::post(stream_.get_executor(), [&] {
        stream_.expires_at(clock_.Deadline());
        http::async_read_some(stream_, buffer_, parser_, [this, &done](beast::error_code ec, size_t read) {
          clock_.Got(read);
          done.set_value(ec);
        });
      });
      beast::error_code ec = finished.get();
      const size_t got = n - parser_.get().body().size;
      if (ec == http::error::body_limit) return Failed(ErrBodyTooLarge);
      if (ec && ec != http::error::need_buffer) return Failed(base::Errorf("read the request body: {}", ec.message()));
      if (got > 0) return got;
    }
    return size_t{0};
  }

 private:
  base::Result<size_t> Failed(base::Error err) {
    failed_ = err;
    return base::Fail(std::move(err));
  }

  beast::tcp_stream& stream_;
  beast::flat_buffer& buffer_;
  Parser& parser_;
  const size_t limit_;
  BodyClock clock_;
  std::optional<base::Error> failed_;
};

}  // namespace

base::Result<> Listener::Start() {
  if (::listen(fd_, SOMAXCONN) == 0) return {};
  if (errno == EADDRINUSE) return base::Fail(ErrAddressInUse);
  return base::Fail(base::Errorf("listen: {}", std::strerror(errno)));
}

base::Result<Listener> ListenTCP(std::string_view addr) {
  auto l = BindTCP(addr);
  if (!l) return l;
  if (auto started = l->Start(); !started) return base::Fail(started.error());
  return l;
}

base::Result<Listener> BindTCP(std::string_view addr) {
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return base::Fail(base::Errorf("listen: address {} has no port", addr));
  std::string host(addr.substr(0, colon));
  std::string port(addr.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) {
    sockaddr_in6 any6{};
    any6.sin6_family = AF_INET6;
    any6.sin6_addr = in6addr_any;
    any6.sin6_port = htons(static_cast<uint16_t>(std::atoi(port.c_str())));
    auto l = BindOn(reinterpret_cast<sockaddr*>(&any6), sizeof any6, true);
    if (l || base::Is(l.error(), ErrAddressInUse)) return l;
    sockaddr_in any4{};
    any4.sin_family = AF_INET;
    any4.sin_addr.s_addr = htonl(INADDR_ANY);
    any4.sin_port = any6.sin6_port;
    return BindOn(reinterpret_cast<sockaddr*>(&any4), sizeof any4, false);
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return base::Fail(base::Errorf("listen: {}: {}", addr, ::gai_strerror(rc)));
  }
  auto l = BindOn(found->ai_addr, found->ai_addrlen, false);
  ::freeaddrinfo(found);
  return l;
}

struct HTTPServer::Conn {
  explicit Conn(tcp::socket s) : stream(std::move(s)) {}
  beast::tcp_stream stream;
  // Guarded by the server's mu_.
  bool idle = true;
  bool streaming = false;
};

namespace {

std::vector<std::unique_ptr<asio::io_context>> Loops(int n) {
  std::vector<std::unique_ptr<asio::io_context>> loops;
  for (int i = 0; i < std::max(n, 1); ++i) loops.push_back(std::make_unique<asio::io_context>(1));
  return loops;
}

}  // namespace

HTTPServer::HTTPServer(const Router& router, logging::Logger log, ServerOptions opts)
    : router_(router),
      log_(std::move(log)),
      opts_(opts),
      loops_(Loops(opts.IOThreads)),
      accept_loop_(std::make_unique<asio::io_context>(1)),
      acceptor_(*accept_loop_),
      base_(base::Context::Background()) {
  std::tie(base_, cancel_base_) = base::WithCancel(base::Context::Background());
}

HTTPServer::~HTTPServer() {
  cancel_base_();
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  CloseConnections(Closing::kAll);
  Stop();
  handlers_.Wait();
}

base::Result<> HTTPServer::Serve(Listener listener) {
  beast::error_code ec;
  const int family = [&] {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(listener.Fd(), reinterpret_cast<sockaddr*>(&ss), &len);
    return static_cast<int>(ss.ss_family);
  }();
  acceptor_.assign(family == AF_INET6 ? tcp::v6() : tcp::v4(), listener.Fd(), ec);
  if (ec) return base::Fail(base::Errorf("serve: {}", ec.message()));
  listener.Release();
  asio::co_spawn(*accept_loop_, Accept(), asio::detached);
  std::unique_lock lock(mu_);
  serving_ = true;
  // Started under the lock: a shutdown may come as soon as the server is
  // announced, and its Stop takes the threads under the same lock.
  threads_.emplace_back([loop = accept_loop_.get()] {
    base::NameThisThread("kuv-accept");
    auto held = asio::make_work_guard(*loop);
    loop->run();
  });
  for (auto& loop : loops_) {
    threads_.emplace_back([loop = loop.get()] {
      base::NameThisThread("kuv-http");
      // Runs until stopped, also while it has no connection.
      auto held = asio::make_work_guard(*loop);
      loop->run();
    });
  }
  done_cv_.wait(lock, [this] { return closed_ || accept_error_.has_value(); });
  if (accept_error_ && !closed_) return base::Fail(*accept_error_);
  return {};
}

asio::awaitable<void> HTTPServer::Accept() {
  for (;;) {
    beast::error_code ec;
    asio::io_context& loop = *loops_[next_loop_++ % loops_.size()];
    tcp::socket socket = co_await acceptor_.async_accept(loop, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted || !acceptor_.is_open()) co_return;
    if (ec) {
      // Running out of descriptors passes; anything else ends serving.
      if (ec == asio::error::no_descriptors || ec == asio::error::connection_aborted) continue;
      std::lock_guard lock(mu_);
      accept_error_ = base::Errorf("accept: {}", ec.message());
      done_cv_.notify_all();
      co_return;
    }
    // What the connection keeps is allocated on its own loop's thread.
    asio::post(loop, [this, socket = std::move(socket)]() mutable { Admit(std::move(socket)); });
  }
}

void HTTPServer::Admit(tcp::socket socket) {
  beast::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  auto conn = std::make_shared<Conn>(std::move(socket));
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    conns_.insert(conn);
    shrink_.Grew(conns_.size());
  }
  asio::co_spawn(conn->stream.get_executor(), Session(conn), asio::detached);
}

asio::awaitable<void> HTTPServer::Session(std::shared_ptr<Conn> conn) {
  auto& stream = conn->stream;
  beast::flat_buffer buffer;
  beast::error_code ec;
  const std::string peer = PeerText(stream.socket());

  // One request under way: counted from its first byte to its answer, a
  // stream until it ends.
  struct Busy {
    HTTPServer* s;
    Conn& conn;
    bool held = false;
    void Hold() {
      std::lock_guard lock(s->mu_);
      ++s->busy_;
      held = true;
    }
    void Streaming() {
      std::lock_guard lock(s->mu_);
      ++s->streams_;
      conn.streaming = true;
    }
    void Drop() {
      if (!held) return;
      std::lock_guard lock(s->mu_);
      --s->busy_;
      if (conn.streaming) --s->streams_;
      conn.streaming = false;
      held = false;
      s->idle_cv_.notify_all();
    }
    ~Busy() { Drop(); }
  };

  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (stopping_) break;
      conn->idle = true;
    }
    if (buffer.size() == 0) {
      stream.expires_after(opts_.IdleTimeout);
      size_t n = co_await stream.async_read_some(buffer.prepare(8192), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      buffer.commit(n);
    }
    Busy busy{this, *conn};
    {
      std::lock_guard lock(mu_);
      if (stopping_) break;
      conn->idle = false;
    }
    busy.Hold();

    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<uint32_t>(opts_.HeaderLimit));
    // The route's limit applies once the route is known.
    parser.body_limit(boost::none);
    stream.expires_after(opts_.HeaderTimeout);
    co_await http::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (ec == http::error::header_limit) {
        co_await WritePlain(stream, http::status::request_header_fields_too_large, "", ec);
      } else if (ec != beast::error::timeout && ec != http::error::end_of_stream) {
        co_await WritePlain(stream, http::status::bad_request, "400 Bad Request", ec);
      }
      break;
    }

    Request req;
    auto target = boost::urls::parse_origin_form(parser.get().target());
    if (!target) {
      co_await WritePlain(stream, http::status::bad_request, "400 Bad Request", ec);
      break;
    }
    req.Path = std::string(target->path());
    req.Query = std::string(target->encoded_query());

    const Router::Plan route = router_.PlanFor(parser.get().method_string(), req.Path);
    const size_t limit = route.BodyLimit;
    std::unique_ptr<StreamedBody::Parser> streamed;
    if (route.Streams) {
      if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
        http::response<http::empty_body> cont{http::status::continue_, 11};
        co_await http::async_write(stream, cont, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
      }
      streamed = std::make_unique<StreamedBody::Parser>(std::move(parser));
      streamed->body_limit(limit);
      req.Raw = http::request<http::string_body>(streamed->get().base());
      req.Body = std::make_shared<StreamedBody>(stream, buffer, *streamed, limit, BodyClock(opts_));
    } else {
      if (auto length = parser.content_length(); length && *length > limit) {
        co_await WritePlain(stream, http::status::payload_too_large, "request body too large", ec);
        break;
      }
      parser.body_limit(limit);
      if (!parser.is_done()) {
        if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
          http::response<http::empty_body> cont{http::status::continue_, 11};
          co_await http::async_write(stream, cont, asio::redirect_error(asio::use_awaitable, ec));
          if (ec) break;
        }
        BodyClock clock(opts_);
        while (!ec && !parser.is_done()) {
          stream.expires_at(clock.Deadline());
          clock.Got(
              co_await http::async_read_some(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec)));
        }
        if (ec == http::error::body_limit) {
          co_await WritePlain(stream, http::status::payload_too_large, "request body too large", ec);
          break;
        }
        if (ec) break;
      }
      stream.expires_never();
      req.Raw = parser.release();
    }
    req.RemoteAddr = peer;
    req.Arrived = std::chrono::steady_clock::now();
    auto [req_ctx, cancel_req] = base::WithCancel(base_);
    req.Ctx = req_ctx;
    Response res;
    bool failed = false;
    try {
      if (route.Inline) {
        router_.Serve(req, res);
      } else {
        // A named function: the pool runs it after the coroutine suspends.
        const std::function<void()> serve = [&] { router_.Serve(req, res); };
        co_await OnBlockingPool(handlers_, serve);
      }
    } catch (const std::exception& e) {
      log_.Error().Str("error", e.what()).Msg("handler failed outside its recovery layer");
      failed = true;
    }
    if (failed) {
      co_await WritePlain(stream, http::status::internal_server_error, "", ec);
      cancel_req();
      break;
    }

    if (res.TakenOver()) {
      if (res.TakeoverKindOf() == TakeoverKind::kWebSocket) {
        busy.Drop();
      } else {
        busy.Streaming();
      }
      try {
        co_await res.TakenOver()(stream);
      } catch (const std::exception& e) {
        log_.Error().Str("error", e.what()).Msg("connection handler failed");
      }
      cancel_req();
      break;
    }

    if (streamed) stream.expires_never();
    // What a handler left unread of a streamed body would be taken for the
    // next request.
    bool keep = req.Raw.keep_alive() && (!streamed || streamed->is_done());
    {
      std::lock_guard lock(mu_);
      if (stopping_) keep = false;
    }
    if (res.Writer()) {
      bool kept = false;
      try {
        kept = co_await res.Writer()(stream);
      } catch (const std::exception& e) {
        log_.Error().Str("error", e.what()).Msg("connection handler failed");
      }
      cancel_req();
      if (!kept || !keep) break;
      continue;
    }
    if (res.File) {
      http::response<http::empty_body> head{res.Status, req.Raw.version()};
      for (const auto& f : res.Header) head.insert(f.name_string(), f.value());
      head.keep_alive(keep);
      head.content_length(res.File->Length);
      http::response_serializer<http::empty_body> sr{head};
      co_await http::async_write_header(stream, sr, asio::redirect_error(asio::use_awaitable, ec));
      std::vector<char> chunk(64 * 1024);
      uint64_t offset = res.File->Offset, left = res.File->Length;
      while (!ec && left > 0) {
        ssize_t n = ::pread(res.File->File->Fd(), chunk.data(), std::min<uint64_t>(left, chunk.size()),
                            static_cast<off_t>(offset));
        if (n <= 0) {
          ec = asio::error::eof;
          break;
        }
        co_await asio::async_write(stream, asio::buffer(chunk.data(), static_cast<size_t>(n)),
                                   asio::redirect_error(asio::use_awaitable, ec));
        offset += static_cast<uint64_t>(n);
        left -= static_cast<uint64_t>(n);
      }
    } else {
      http::response<http::string_body> msg{res.Status, req.Raw.version()};
      for (const auto& f : res.Header) msg.insert(f.name_string(), f.value());
      msg.keep_alive(keep);
      msg.body() = std::move(res.Body);
      msg.prepare_payload();
      co_await http::async_write(stream, msg, asio::redirect_error(asio::use_awaitable, ec));
    }
    cancel_req();
    if (ec || !keep) break;
  }
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  // Closing with unread bytes in the socket (a body the answer did not need,
  // one over its limit) sends a reset, and a client still writing it loses
  // the answer it was sent. Read until the client closes too, for a while.
  if (!ec) {
    stream.expires_after(std::chrono::seconds(2));
    std::vector<char> sink(16 * 1024);
    size_t drained = 0;
    while (!ec && drained < 64 * 1024 * 1024) {
      drained += co_await stream.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
    }
  }
  stream.close();
  std::lock_guard lock(mu_);
  conns_.erase(conn);
  idle_cv_.notify_all();
  if (shrink_.Shrank(conns_.size())) TrimSoon();
}

// The buffers of many connections that ended are free but stay in the
// allocator's arenas, most of them in those of the threads that served the
// connections: the process would keep its peak size. Once the connections
// have fallen to half their peak, and again a moment later so that those
// leaving together are let go in one pass, the free memory is handed back.
void HTTPServer::TrimSoon() {
  auto timer = std::make_shared<asio::steady_timer>(*loops_.front(), kTrimDelay);
  timer->async_wait([this, timer](const beast::error_code& ec) {
    if (ec) return;
    {
      std::lock_guard lock(mu_);
      shrink_.Due(conns_.size());
    }
    base::Executor::Process().Post([] { ::malloc_trim(0); });
  });
}

void HTTPServer::CloseConnections(Closing which) {
  std::lock_guard lock(mu_);
  for (const auto& conn : conns_) {
    if (which == Closing::kIdle && !conn->idle) continue;
    if (which == Closing::kAllButStreams && conn->streaming) continue;
    asio::post(conn->stream.get_executor(), [conn] { conn->stream.socket().close(); });
  }
}

bool HTTPServer::Quiesced(std::chrono::nanoseconds wait) {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  asio::post(*accept_loop_, [this] {
    beast::error_code ec;
    acceptor_.close(ec);
  });
  CloseConnections(Closing::kIdle);
  bool finished;
  {
    std::unique_lock lock(mu_);
    finished = idle_cv_.wait_for(lock, wait, [this] { return busy_ == streams_; });
  }
  // Streams hold no request context of their own once they are handed the
  // connection; what is cancelled here are the requests still answering.
  cancel_base_();
  CloseConnections(Closing::kAllButStreams);
  return finished;
}

base::Result<> HTTPServer::Quiesce(std::chrono::nanoseconds wait) {
  if (!Quiesced(wait)) return base::Fail(base::ErrDeadlineExceeded);
  return {};
}

base::Result<> HTTPServer::Shutdown(std::chrono::nanoseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  // Whatever still runs when the wait is over is closed below. Requests
  // still open when the quiesce's wait ended are past the same deadline.
  bool finished = Quiesced(wait);
  if (finished) {
    std::unique_lock lock(mu_);
    finished = idle_cv_.wait_until(lock, deadline, [this] { return busy_ == 0; });
  }
  CloseConnections(Closing::kAll);
  Stop();
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    done_cv_.notify_all();
  }
  if (!finished) return base::Fail(base::ErrDeadlineExceeded);
  return {};
}

void HTTPServer::Stop() {
  // Give the sessions a moment to see their sockets closed, then stop.
  std::vector<std::thread> threads;
  {
    std::unique_lock lock(mu_);
    idle_cv_.wait_for(lock, std::chrono::seconds(1), [this] { return conns_.empty(); });
    threads = std::exchange(threads_, {});
  }
  accept_loop_->stop();
  for (auto& loop : loops_) loop->stop();
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
}

}  // namespace kuv::api
