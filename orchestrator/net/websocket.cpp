/*
 * Carries WebSocket messages over plain TCP or TLS, as a client or on a stream whose upgrade
 * request was already read. A handle passes its operations to a shared Impl, whose state is mostly
 * kept on one strand: a call already on the strand runs there directly, another is spawned onto
 * it. One read may run at a time, while writes, pings and the close take turns in the order asked.
 * Timers set to the far future serve as wake-up signals between coroutines. A failed read or write
 * cuts the socket, after which later reads and writes answer ErrClosed.
 */
#include "net/websocket.h"

#include <openssl/ssl.h>

#include <array>
#include <atomic>
#include <charconv>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>

namespace kuv::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::io_context::executor_type>;

// Never destroyed: a connection still under way on the I/O threads while the
// program exits reads them after the static destructors have run.
const base::Error& ErrClosed = *new base::Error(base::Error::Sentinel("websocket closed"));
// Comes together with ErrClosed when the stream simply ends; a reset or a broken pipe carries
// ErrClosed alone.
const base::Error& ErrEnded = *new base::Error(base::Error::Sentinel("websocket ended without a close frame"));
const base::Error& ErrMessageTooBig = *new base::Error(base::Error::Sentinel("websocket message over the limit"));
// Answers a timeout that strikes while no close is under way; during a close the same timeout
// counts as ErrClosed.
const base::Error& ErrPeerSilent = *new base::Error(base::Error::Sentinel("websocket peer silent"));
// Not a failure of the connection: the stream read goes on, and a later Read collects what it
// brings.
const base::Error& ErrNoMessageYet = *new base::Error(base::Error::Sentinel("no websocket message yet"));

namespace {

constexpr auto kUse = asio::use_awaitable;

// Where a ws:// or wss:// address leads.
struct Target {
  bool Secure = false;
  std::string Host, Port, HostHeader, Path;
};

base::Result<Target> ParseTarget(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return base::Fail(base::Errorf("websocket address {:?}: not a URL", url));
  Target t;
  if (u->scheme() == "wss") {
    t.Secure = true;
  } else if (u->scheme() != "ws") {
    return base::Fail(base::Errorf("websocket address {:?}: the scheme is neither ws nor wss", url));
  }
  // For an IPv6 literal this is the address without its brackets, as make_address and the resolver
  // want it; HostHeader below keeps them.
  t.Host = std::string(u->host_address());
  if (t.Host.empty()) return base::Fail(base::Errorf("websocket address {:?}: no host", url));
  t.Port = u->has_port() ? std::string(u->port()) : (t.Secure ? "443" : "80");
  t.HostHeader = std::string(u->encoded_host_and_port());
  t.Path = u->encoded_path().empty() ? "/" : std::string(u->encoded_path());
  if (u->has_query()) t.Path += "?" + std::string(u->encoded_query());
  return t;
}

}  // namespace

namespace {

using SomeHandler = asio::any_completion_handler<void(beast::error_code, std::size_t)>;
using DoneHandler = asio::any_completion_handler<void(beast::error_code)>;

// A read or write of some bytes hands on at most this many buffers of its
// sequence (it may move fewer bytes than asked; the WebSocket's own
// operations go on with the rest).
constexpr size_t kStreamBuffers = 16;

// A buffer sequence of fixed size, so that virtual functions can take it where a template
// parameter is impossible. It copies the buffer descriptors, not the bytes, which must stay in
// place until the operation completes.
template <typename Buffer>
struct StreamBuffers {
  using value_type = Buffer;
  using const_iterator = const Buffer*;
  std::array<Buffer, kStreamBuffers> items{};
  size_t count = 0;
  const Buffer* begin() const { return items.data(); }
  const Buffer* end() const { return items.data() + count; }
};

// Takes the first non-empty buffers up to the limit. Of 20 non-empty ones 16 are passed on, and
// the smaller byte count tells the caller to come back for the rest.
template <typename Buffer, typename Sequence>
StreamBuffers<Buffer> StreamBuffersOf(const Sequence& buffers) {
  StreamBuffers<Buffer> list;
  for (auto it = asio::buffer_sequence_begin(buffers), end = asio::buffer_sequence_end(buffers);
       it != end && list.count < kStreamBuffers; ++it) {
    Buffer b(*it);
    // Empty buffers take no slot; otherwise 16 leading empty ones would turn a real read into one
    // of zero bytes.
    if (b.size() != 0) list.items[list.count++] = b;
  }
  return list;
}

// The byte stream under a connection's WebSocket: TCP, or TLS over TCP.
// The WebSocket protocol's operations are compiled once, over this, rather
// than once for each kind of stream (each is most of this file's code).
class StreamLayer {
 public:
  virtual ~StreamLayer() = default;
  // `ex` is the handler's own executor, where it completes.
  virtual void ReadSome(const StreamBuffers<asio::mutable_buffer>& into, asio::any_io_executor ex,
                        SomeHandler done) = 0;
  virtual void WriteSome(const StreamBuffers<asio::const_buffer>& from, asio::any_io_executor ex, SomeHandler done) = 0;
  // Ends the transport after the closing handshake, in the way that suits the stream type and the
  // side (`role`) this end plays.
  virtual void AsyncTeardown(beast::role_type role, asio::any_io_executor ex, DoneHandler done) = 0;
  // A client's TLS handshake naming `host`; nothing over plain TCP.
  virtual asio::awaitable<beast::error_code> SecureAsClient(const std::string& host) = 0;
  // The TCP stream beneath any TLS, needed for connecting, for socket options and for cutting the
  // connection.
  virtual beast::tcp_stream& Lowest() = 0;
};

// `Stream` is beast::tcp_stream, a reference to one, or TLS over one.
template <typename Stream>
class StreamOver final : public StreamLayer {
 public:
  // When `Stream` is a reference, stream_ binds to the caller's object and owns nothing, so that
  // object must outlive the use made of it here.
  template <typename... Args>
  explicit StreamOver(Args&&... args) : stream_(std::forward<Args>(args)...) {}

  // The handler's type is already erased here, so its executor is passed along and bound again;
  // the completion then runs there and not on the stream's own executor.
  void ReadSome(const StreamBuffers<asio::mutable_buffer>& into, asio::any_io_executor ex, SomeHandler done) override {
    stream_.async_read_some(into, asio::bind_executor(std::move(ex), std::move(done)));
  }
  void WriteSome(const StreamBuffers<asio::const_buffer>& from, asio::any_io_executor ex, SomeHandler done) override {
    stream_.async_write_some(from, asio::bind_executor(std::move(ex), std::move(done)));
  }
  void AsyncTeardown(beast::role_type role, asio::any_io_executor ex, DoneHandler done) override {
    using websocket::async_teardown;
    // Called unqualified after the using declaration, so that lookup considers both Beast's
    // websocket overloads and those found through the stream's own type.
    async_teardown(role, stream_, asio::bind_executor(std::move(ex), std::move(done)));
  }
  asio::awaitable<beast::error_code> SecureAsClient(const std::string& host) override {
    beast::error_code ec;
    if constexpr (std::is_same_v<Stream, beast::ssl_stream<beast::tcp_stream>>) {
      // The server name travels in the first handshake message, so it must be set before
      // async_handshake.
      if (!SSL_set_tlsext_host_name(stream_.native_handle(), host.c_str())) {
        co_return beast::error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category());
      }
      // verify_peer makes the handshake fail on a certificate chain that does not verify, and the
      // callback ties the certificate to `host`. Both must be in place before the handshake
      // starts.
      stream_.set_verify_mode(ssl::verify_peer);
      stream_.set_verify_callback(ssl::host_name_verification(host));
      co_await stream_.async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
    }
    // Over plain TCP the branch above is not compiled in, and the untouched `ec` means success.
    co_return ec;
  }
  beast::tcp_stream& Lowest() override { return beast::get_lowest_layer(stream_); }

 private:
  Stream stream_;
};

// What the WebSocket runs over: one stream type whatever lies under it.
class ByteStream {
 public:
  using executor_type = asio::any_io_executor;

  explicit ByteStream(std::unique_ptr<StreamLayer> layer) : layer_(std::move(layer)) {}

  // For a dialled connection this is the strand; for an accepted one it is the executor of the
  // caller's stream, which differs from the connection's strand.
  executor_type get_executor() { return layer_->Lowest().get_executor(); }
  StreamLayer& Layer() { return *layer_; }

  template <typename MutableBuffers, typename Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(beast::error_code, std::size_t)>(
        [](auto handler, StreamLayer* layer, const StreamBuffers<asio::mutable_buffer>& into) {
          // Read from the handler before it is moved and its type erased. For an accepted stream
          // this brings the completion back to the connection's strand, where Impl's unlocked
          // state may be touched.
          asio::any_io_executor ex = asio::get_associated_executor(handler, layer->Lowest().get_executor());
          layer->ReadSome(into, std::move(ex), std::move(handler));
        },
        token, layer_.get(), StreamBuffersOf<asio::mutable_buffer>(buffers));
  }

  template <typename ConstBuffers, typename Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(beast::error_code, std::size_t)>(
        [](auto handler, StreamLayer* layer, const StreamBuffers<asio::const_buffer>& from) {
          // As in async_read_some, the executor has to be taken while the handler is still whole.
          asio::any_io_executor ex = asio::get_associated_executor(handler, layer->Lowest().get_executor());
          layer->WriteSome(from, std::move(ex), std::move(handler));
        },
        token, layer_.get(), StreamBuffersOf<asio::const_buffer>(buffers));
  }

 private:
  std::unique_ptr<StreamLayer> layer_;
};

// Found by the WebSocket's operations for its stream: the closing handshake's
// end, and cutting the connection.
template <typename Handler>
void async_teardown(beast::role_type role, ByteStream& stream, Handler&& handler) {
  // Taken before the handler is forwarded into the erased type, which leaves the original moved
  // from.
  asio::any_io_executor ex = asio::get_associated_executor(handler, stream.get_executor());
  stream.Layer().AsyncTeardown(role, std::move(ex), DoneHandler(std::forward<Handler>(handler)));
}

// Closes the TCP socket directly, with no TLS shutdown first, since a peer that has stopped
// answering could hold that up.
void beast_close_socket(ByteStream& stream) { beast::close_socket(stream.Layer().Lowest()); }

}  // namespace

// One connection. Everything but Cut runs on the strand.
struct WebSocket::Impl : std::enable_shared_from_this<WebSocket::Impl> {
  Impl(Strand s, std::shared_ptr<ssl::context> settings) : strand(std::move(s)), tls(std::move(settings)) {}
  virtual ~Impl() = default;

  // The operations of the stream, whatever lies under it.
  virtual asio::awaitable<beast::error_code> Open(const Target& t, const WebSocketOptions& o) = 0;
  virtual asio::awaitable<beast::error_code> AcceptOne(const beast::http::request<beast::http::string_body>& upgrade,
                                                       const WebSocketOptions& o) = 0;
  virtual asio::awaitable<beast::error_code> ReadOne(beast::flat_buffer& into, bool& text) = 0;
  virtual asio::awaitable<beast::error_code> WriteOne(const Message& m) = 0;
  virtual asio::awaitable<beast::error_code> PingOne(const std::string& payload) = 0;
  virtual asio::awaitable<beast::error_code> CloseOne(const CloseStatus& s) = 0;
  virtual websocket::close_reason Reason() const = 0;
  virtual beast::tcp_stream& Lowest() = 0;

  // Shuts the socket both ways and closes it, which ends every operation
  // waiting on it and the connection for the peer at once.
  void CutNow() {
    // Set before the `left` check, so that a connection whose stream was given up still refuses
    // new operations.
    cut = true;
    // Coroutines in DoPongAfter resume, see `cut` and answer ErrClosed; no socket operation would
    // wake them.
    WakeAll(pong_waiters);
    // After Leave the stream belongs to whoever called Accept and may already be gone.
    if (left) return;
    beast::error_code ignored;
    // The errors are ignored because this may run more than once, or before the socket is
    // connected, where shutdown and close have nothing to do.
    Lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
    Lowest().socket().close(ignored);
  }

  // Cuts the connection when the context ends before the registration goes.
  base::CancelRegistration CutOnCancel(const base::Context& ctx) {
    // The weak pointer keeps a registration from prolonging the connection's life. The callback
    // can come from a thread outside the strand, so the cut is posted to it.
    return ctx.OnCancel([weak = weak_from_this()] {
      if (auto self = weak.lock()) asio::post(self->strand, [self] { self->CutNow(); });
    });
  }

  // What an operation that failed with `ec` answers.
  base::Error Failed(std::string_view op, const beast::error_code& ec, const base::Context& ctx) {
    // The context is asked first because its end cuts the socket: after a deadline `ec` is merely
    // an aborted operation, while the caller should see the deadline error.
    if (auto e = ctx.Err()) return base::Wrap(fmt::format("websocket {}", op), *e);
    if (ec == websocket::error::message_too_big) return base::Wrap(fmt::format("websocket {}", op), ErrMessageTooBig);
    // The idle limit ran out although pings were sent. While closing, the timeout falls through to
    // the ErrClosed case further down.
    if (ec == beast::error::timeout && !closing) return base::Wrap(fmt::format("websocket {}", op), ErrPeerSilent);
    if (ec == websocket::error::closed) {
      const auto r = Reason();
      CloseStatus s{static_cast<uint16_t>(r.code), std::string(r.reason.data(), r.reason.size())};
      {
        // Failed runs on the strand, but PeerClose may be called from another thread, hence the
        // lock.
        std::lock_guard lock(peer_mu);
        peer_close = s;
      }
      std::string text = fmt::format("websocket {}: closed by the peer ({} {:?})", op, s.Code, s.Reason);
      // The error matches ErrClosed and also carries the CloseStatus as a payload, so callers can
      // test for the one or extract the other.
      return base::Error::Wrapping(text, {ErrClosed, base::Error::WithPayload(text, s)});
    }
    // Reached once a context error and the peer's close frame are ruled out: this side cut the
    // connection, and the raw code would just say that the operation was aborted.
    if (cut) return base::Wrap(fmt::format("websocket {}", op), ErrClosed);
    // The peer went without a close frame (code 1006 to its own side):
    // ending its side of the connection, or the connection breaking.
    if (ec == asio::error::eof || ec == beast::http::error::end_of_stream) {
      return base::Error::Wrapping(fmt::format("websocket {}: the connection ended ({})", op, ec.message()),
                                   {ErrClosed, ErrEnded});
    }
    if (ec == beast::error::timeout || ec == asio::error::connection_reset || ec == asio::error::not_connected ||
        ec == asio::error::broken_pipe || ec == asio::error::connection_aborted) {
      return base::Error::Wrapping(fmt::format("websocket {}: the connection ended ({})", op, ec.message()),
                                   {ErrClosed});
    }
    // Other errors, such as a breach of the protocol by the peer, match none of the sentinels.
    return base::Errorf("websocket {}: {}", op, ec.message());
  }

  // The turn to write: writes go out one after another in the order asked.
  // Returns false, without the turn, when the context ended first.
  struct Waiter {
    // The timer is set to the end of time, so its wait ends by cancellation: from GiveTurn, or
    // from the context.
    explicit Waiter(const Strand& s) : wake(s, asio::steady_timer::time_point::max()) {}
    asio::steady_timer wake;
    bool granted = false;
  };
  // Returning true means the caller holds the turn and must call GiveTurn on each path out. A free
  // turn is taken without suspending; otherwise the caller joins the end of the queue.
  asio::awaitable<bool> TakeTurn(const base::Context& ctx) {
    if (!writing) {
      writing = true;
      co_return true;
    }
    auto me = std::make_shared<Waiter>(strand);
    waiters.push_back(me);
    // The cancellation is posted to the strand, which this coroutine occupies until it suspends in
    // async_wait. It therefore arrives after the wait has begun, and the wake-up is not lost.
    auto reg = ctx.OnCancel([me, s = strand] { asio::post(s, [me] { me->wake.cancel(); }); });
    beast::error_code ec;
    co_await me->wake.async_wait(asio::redirect_error(kUse, ec));
    reg.Release();
    // Woken by the context and not by GiveTurn. The entry must leave the queue, or a later
    // GiveTurn would hand the turn to a coroutine that has gone.
    if (!me->granted) {
      std::erase(waiters, me);
      co_return false;
    }
    // The grant and the end of the context can come together. The turn is then already ours and
    // has to be passed on, or the waiters behind would stall.
    if (ctx.Done()) {
      GiveTurn();
      co_return false;
    }
    co_return true;
  }
  // With B and C queued behind A, A's call grants B, and B's grants C. `writing` stays true across
  // a handover, so a newcomer that arrives before B resumes queues behind C; it turns false once
  // the queue is empty.
  void GiveTurn() {
    if (waiters.empty()) {
      writing = false;
      return;
    }
    auto next = waiters.front();
    waiters.pop_front();
    // Set before the wake-up, since it is the sole thing that tells a granted turn from an ended
    // context.
    next->granted = true;
    next->wake.cancel();
  }

  // Runs one write-side operation in its turn, bounded by the context.
  template <typename Op>
  asio::awaitable<base::Result<>> InTurn(base::Context ctx, std::string_view what, Op op) {
    if (cut) co_return base::Fail(base::Wrap(fmt::format("websocket {}", what), ErrClosed));
    // A refused turn means the context ended, so Err() holds an error here. The connection stays
    // up, as nothing has been sent.
    if (!co_await TakeTurn(ctx)) co_return base::Fail(base::Wrap(fmt::format("websocket {}", what), *ctx.Err()));
    // The connection may have been cut while this call was queued. The turn is passed on so that
    // the remaining waiters find that out too.
    if (cut) {
      GiveTurn();
      co_return base::Fail(base::Wrap(fmt::format("websocket {}", what), ErrClosed));
    }
    // Registered just for the operation itself: once a frame may be partly sent, giving up means
    // cutting the connection, because the peer could not make sense of what followed.
    auto reg = CutOnCancel(ctx);
    beast::error_code ec = co_await op();
    reg.Release();
    // The next waiter is woken here but resumes through the strand, after this coroutine has run
    // on. If `ec` is set, CutNow has run by then and the waiter sees `cut`.
    GiveTurn();
    if (ec) {
      auto err = Failed(what, ec, ctx);
      CutNow();
      co_return base::Fail(std::move(err));
    }
    co_return base::Result<>{};
  }

  // A read of the stream that goes on after the Read that started it
  // stopped waiting for it.
  struct Underway {
    // Holds the buffer and the outcome apart from any Read's frame, because the stream read may
    // outlast the Read that started it.
    explicit Underway(const Strand& s) : wake(s, asio::steady_timer::time_point::max()) {}
    beast::flat_buffer buffer;
    bool text = false;
    bool done = false;
    beast::error_code ec;
    asio::steady_timer wake;  // cancelled once it is done
  };

  // Must be called with no stream read under way. The spawned coroutine shares ownership of the
  // Impl and of the Underway, so both last until the read ends even if the handle is gone.
  void StartUnderway() {
    underway = std::make_shared<Underway>(strand);
    stream_reading = true;
    asio::co_spawn(
        strand,
        [self = shared_from_this(), u = underway]() -> asio::awaitable<void> {
          u->ec = co_await self->ReadOne(u->buffer, u->text);
          // Set before the wake-up, and kept with the result, so a Read that arrives later finds
          // it finished and need not wait.
          u->done = true;
          self->ReadEnded();
          u->wake.cancel();
        },
        asio::detached);
  }

  void ReadEnded() {
    stream_reading = false;
    WakeAll(read_waiters);
  }

  // Cancelling a timer queues its handler instead of running it, so no waiter can change the list
  // during the loop.
  static void WakeAll(std::vector<std::shared_ptr<asio::steady_timer>>& timers) {
    for (const auto& t : timers) t->cancel();
    timers.clear();
  }

  // Until no read of the stream is under way: after a cut that is soon.
  asio::awaitable<void> ReadsEnded() {
    // After Leave a cut no longer closes the socket, so the read might not end and is not waited
    // for.
    while (stream_reading && !left) {
      auto me = std::make_shared<asio::steady_timer>(strand, asio::steady_timer::time_point::max());
      read_waiters.push_back(me);
      beast::error_code ec;
      co_await me->async_wait(asio::redirect_error(kUse, ec));
    }
  }

  // Without `patience` and with nothing left underway, the stream is read straight into a local
  // buffer. Otherwise the stream read runs as its own coroutine, and this one waits for its result
  // or for the patience to run out.
  asio::awaitable<base::Result<Message>> DoRead(base::Context ctx, std::optional<base::Duration> patience) {
    if (cut) co_return base::Fail(base::Wrap("websocket read", ErrClosed));
    // Refused without cutting the connection, so the read that is under way is not disturbed.
    if (reading) co_return base::Fail(base::Error("websocket read: another read is under way"));
    // A context that has already ended leaves the connection intact, whereas one that ends during
    // the wait below cuts it.
    if (auto e = ctx.Err()) co_return base::Fail(base::Wrap("websocket read", *e));
    reading = true;
    auto reg = CutOnCancel(ctx);
    beast::flat_buffer buffer;
    bool text = false;
    beast::error_code ec;
    // An earlier Read may have left a stream read running or finished. It has to be collected
    // first, since the WebSocket allows one read at a time.
    if (!patience && !underway) {
      stream_reading = true;
      ec = co_await ReadOne(buffer, text);
      ReadEnded();
    } else {
      if (!underway) StartUnderway();
      auto u = underway;
      if (!u->done) {
        // Finishing the stream read cancels this timer, so the wait ends at whichever comes first.
        // A cancelled context needs no wake-up of its own: the cut makes the stream read fail,
        // which sets `done`.
        u->wake.expires_at(patience ? std::chrono::steady_clock::now() +
                                          std::chrono::duration_cast<asio::steady_timer::duration>(*patience)
                                    : asio::steady_timer::time_point::max());
        beast::error_code waited;
        co_await u->wake.async_wait(asio::redirect_error(kUse, waited));
      }
      // `done` decides and not the timer's error, so a message that lands just as the patience
      // runs out is still returned.
      if (!u->done) {
        // The registration goes but `underway` stays: a context that ends from now on does not cut
        // the connection, and the next Read continues with the same stream read.
        reg.Release();
        reading = false;
        co_return base::Fail(base::Wrap("websocket read", ErrNoMessageYet));
      }
      // Cleared before the result is used, so the next Read starts a fresh one.
      underway.reset();
      buffer = std::move(u->buffer);
      text = u->text;
      ec = u->ec;
    }
    reg.Release();
    reading = false;
    if (ec) {
      auto err = Failed("read", ec, ctx);
      // A failed stream cannot go on, so the connection is cut and later calls answer ErrClosed.
      CutNow();
      co_return base::Fail(std::move(err));
    }
    co_return Message{text ? MessageKind::kText : MessageKind::kBinary, beast::buffers_to_string(buffer.data())};
  }

  asio::awaitable<base::Result<>> DoClose(base::Context ctx, CloseStatus status) {
    // Whichever ends first applies, the caller's context or closing_within. Time spent queued
    // behind earlier writes counts too.
    auto [bounded, cancel] = base::WithTimeout(ctx, closing_within);
    // Set before the close is sent, so that a timeout from here on is not reported as a silent
    // peer.
    closing = true;
    auto r = co_await InTurn(bounded, "close", [this, &status]() { return CloseOne(status); });
    cancel();
    // Needed after success as well, to wake the pong waiters, and when the turn did not come in
    // time, where InTurn cuts nothing.
    CutNow();
    // The read under way has the peer's answer, or ends with the cut.
    co_await ReadsEnded();
    co_return r;
  }

  asio::awaitable<base::Result<>> DoPongAfter(base::Context ctx, base::SteadyTime since) {
    for (;;) {
      // The comparison is strict, so a pong at exactly `since` does not count. It comes before the
      // `cut` check, so a pong that arrived earlier is still reported after the connection has
      // gone.
      if (ponged.load() > since.time_since_epoch().count()) co_return base::Result<>{};
      if (cut) co_return base::Fail(base::Wrap("websocket pong", ErrClosed));
      if (auto e = ctx.Err()) co_return base::Fail(base::Wrap("websocket pong", *e));
      // This waits without reading: pongs are noticed while a Read is processing the stream. A
      // wake-up may mean a pong, a cut or an ended context, so the loop checks all three again.
      auto me = std::make_shared<asio::steady_timer>(strand, asio::steady_timer::time_point::max());
      pong_waiters.push_back(me);
      auto reg = ctx.OnCancel([me, s = strand] { asio::post(s, [me] { me->cancel(); }); });
      beast::error_code ec;
      co_await me->async_wait(asio::redirect_error(kUse, ec));
      reg.Release();
      // Matters after the context's wake-up; WakeAll has already emptied the list in the other
      // cases.
      std::erase(pong_waiters, me);
    }
  }

  // A pong updates both times with the same reading of the clock. `ponged` is stored before the
  // waiters wake, since they compare it again.
  void Heard(bool pong = false) {
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    heard.store(now);
    if (!pong) return;
    ponged.store(now);
    WakeAll(pong_waiters);
  }

  Strand strand;
  // The TLS settings of a wss:// stream, which must outlive it.
  std::shared_ptr<ssl::context> tls;
  // Filled in by Dial and Accept before the handshake; DoClose uses it as its limit.
  base::Duration closing_within{};
  // Stays 0 unless the server answered the upgrade with something other than a switch of
  // protocols; Dial then puts the number in its error.
  unsigned handshake_status = 0;
  // Strand state.
  bool cut = false;
  bool reading = false;         // a Read is under way
  bool stream_reading = false;  // a read of the stream is (a Read's, or one left underway)
  bool writing = false;
  bool closing = false;
  std::deque<std::shared_ptr<Waiter>> waiters;
  // Set from the start of a detached stream read until a Read collects its outcome, even if it
  // finished long before.
  std::shared_ptr<Underway> underway;
  std::vector<std::shared_ptr<asio::steady_timer>> pong_waiters;
  std::vector<std::shared_ptr<asio::steady_timer>> read_waiters;
  std::optional<CloseStatus> peer_close;
  mutable std::mutex peer_mu;  // peer_close is read from any thread
  // Steady-clock ticks, atomic so that LastHeard and LastPong can read them without the strand. 0
  // means the handshake has not ended yet.
  std::atomic<std::chrono::steady_clock::rep> heard{0};
  std::atomic<std::chrono::steady_clock::rep> ponged{0};
  // An accepted connection's stream is no longer to be touched.
  std::atomic<bool> left = false;
};

namespace {

// The connection over its byte stream.
struct ImplOver final : WebSocket::Impl {
  ImplOver(Strand s, std::shared_ptr<ssl::context> settings, std::unique_ptr<StreamLayer> layer)
      : Impl(std::move(s), std::move(settings)), ws(std::move(layer)) {}

  // What both sides set before their handshake: the idle limit and its pings,
  // the message limit, and hearing each frame from the peer. The handshake
  // itself is unbounded here (the caller's context bounds it); the limits
  // are returned so the caller can bound the closing one afterwards.
  websocket::stream_base::timeout Configure(const WebSocketOptions& o) {
    websocket::stream_base::timeout limits{
        .handshake_timeout = websocket::stream_base::none(),
        .idle_timeout = o.IdleTimeout ? std::chrono::duration_cast<std::chrono::steady_clock::duration>(*o.IdleTimeout)
                                      : websocket::stream_base::none(),
        .keep_alive_pings = o.IdleTimeout.has_value(),
    };
    ws.set_option(limits);
    // A longer message makes the read fail with message_too_big, which Failed turns into
    // ErrMessageTooBig.
    ws.read_message_max(o.MessageLimit);
    // Runs inside reads, for pings, pongs and close frames. Holding `this` is sound because `ws`,
    // which stores the callback, is a member of the same object.
    ws.control_callback(
        [this](websocket::frame_type kind, beast::string_view) { Heard(kind == websocket::frame_type::pong); });
    return limits;
  }

  // Connects, then secures the stream, then performs the upgrade, stopping at the first error.
  // Dial has registered the cut, so an ended context makes the step under way fail.
  asio::awaitable<beast::error_code> Open(const Target& t, const WebSocketOptions& o) override {
    beast::error_code ec;
    // An address written as numbers needs no lookup (the resolver's
    // asynchronous lookups go through a thread of their own).
    auto numeric = asio::ip::make_address(t.Host, ec);
    uint16_t port = 0;
    const bool numbered = !ec && std::from_chars(t.Port.data(), t.Port.data() + t.Port.size(), port).ec == std::errc{};
    // A host name leaves make_address's error here, which is no failure.
    ec = {};
    if (numbered) {
      co_await Lowest().async_connect(tcp::endpoint(numeric, port), asio::redirect_error(kUse, ec));
    } else {
      tcp::resolver resolver(strand);
      auto found = co_await resolver.async_resolve(t.Host, t.Port, asio::redirect_error(kUse, ec));
      // A cut during the lookup closes a socket that is not open yet and does not stop the
      // resolver. Without this check async_connect would open the socket again after the cut.
      if (ec || cut) co_return ec ? ec : asio::error::operation_aborted;
      co_await Lowest().async_connect(found, asio::redirect_error(kUse, ec));
    }
    if (ec) co_return ec;
    // Messages go out whole and are answered at once: none waits for the
    // acknowledgement of the one before.
    beast::error_code unset;
    // A failure here is ignored, since it costs speed and not correctness.
    Lowest().socket().set_option(tcp::no_delay(true), unset);
    ec = co_await ws.next_layer().Layer().SecureAsClient(t.Host);
    if (ec) co_return ec;
    // The opening handshake is bounded by the dial's context; the closing
    // one by CloseWithin, set once the connection is open.
    auto limits = Configure(o);
    // The headers are copied into the decorator, which the handshake calls when it builds the
    // request. `set` replaces a field of the same name instead of adding a second one.
    ws.set_option(websocket::stream_base::decorator([headers = o.Headers](websocket::request_type& req) {
      for (const auto& [k, v] : headers) req.set(k, v);
    }));
    websocket::response_type answer;
    co_await ws.async_handshake(answer, t.HostHeader, t.Path, asio::redirect_error(kUse, ec));
    // The server did answer, but with an ordinary HTTP response; its status says more than the
    // error code.
    if (ec == websocket::error::upgrade_declined) handshake_status = answer.result_int();
    // The end of the handshake counts as a pong, so LastPong measures from the opening and not
    // from the clock's zero.
    Heard(true);
    limits.handshake_timeout = o.CloseWithin;
    ws.set_option(limits);
    co_return ec;
  }

  asio::awaitable<beast::error_code> AcceptOne(const beast::http::request<beast::http::string_body>& upgrade,
                                               const WebSocketOptions& o) override {
    auto limits = Configure(o);
    beast::error_code ec;
    // The request was read from the stream before, so it is passed in and just the answer is
    // written.
    co_await ws.async_accept(upgrade, asio::redirect_error(kUse, ec));
    Heard(true);
    limits.handshake_timeout = o.CloseWithin;
    ws.set_option(limits);
    co_return ec;
  }

  asio::awaitable<beast::error_code> ReadOne(beast::flat_buffer& into, bool& text) override {
    beast::error_code ec;
    co_await ws.async_read(into, asio::redirect_error(kUse, ec));
    Heard();
    // Describes the message just read, so it must be taken before another read starts.
    text = ws.got_text();
    co_return ec;
  }

  asio::awaitable<beast::error_code> WriteOne(const Message& m) override {
    beast::error_code ec;
    // This is a setting of the stream and not of one message, so it is made within the writer's
    // turn, just before the message goes out.
    ws.binary(m.Kind == MessageKind::kBinary);
    co_await ws.async_write(asio::buffer(m.Data), asio::redirect_error(kUse, ec));
    co_return ec;
  }

  asio::awaitable<beast::error_code> PingOne(const std::string& payload) override {
    beast::error_code ec;
    co_await ws.async_ping(websocket::ping_data(payload), asio::redirect_error(kUse, ec));
    co_return ec;
  }

  asio::awaitable<beast::error_code> CloseOne(const CloseStatus& s) override {
    beast::error_code ec;
    websocket::close_reason r;
    r.code = s.Code;
    // A control frame carries at most 125 bytes, two of them the code, which leaves 123 for the
    // reason; a reason of 200 bytes is cut to its first 123.
    r.reason.assign(s.Reason.data(), std::min(s.Reason.size(), r.reason.max_size()));
    co_await ws.async_close(r, asio::redirect_error(kUse, ec));
    co_return ec;
  }

  websocket::close_reason Reason() const override { return ws.reason(); }
  beast::tcp_stream& Lowest() override { return ws.next_layer().Layer().Lowest(); }

  // Being in the derived struct, it is destroyed before Impl's members, so the TLS stream goes
  // before the settings it uses.
  websocket::stream<ByteStream> ws;
};

// The TLS settings of wss:// connections: the system's authorities, or the
// options' file in their place.
base::Result<std::shared_ptr<ssl::context>> LoadClientTLS(const WebSocketOptions& o) {
  auto tls = std::make_shared<ssl::context>(ssl::context::tls_client);
  beast::error_code ec;
  // Leaves TLS 1.2 and newer.
  tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                       ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1,
                   ec);
  if (o.CAFile.empty()) {
    tls->set_default_verify_paths(ec);
  } else {
    tls->load_verify_file(o.CAFile, ec);
  }
  if (ec) return base::Fail(base::Errorf("websocket TLS settings: {}", ec.message()));
  return tls;
}

// The system's authorities are loaded once for every connection.
base::Result<std::shared_ptr<ssl::context>> ClientTLS(const WebSocketOptions& o) {
  if (!o.CAFile.empty()) return LoadClientTLS(o);
  // Initialised once, even when several threads arrive together. The outcome is kept for the rest
  // of the program, a failure included.
  static const base::Result<std::shared_ptr<ssl::context>> system = LoadClientTLS(o);
  return system;
}

}  // namespace

// The connection held so far is cut before it is replaced; operations still running on it end with
// ErrClosed.
WebSocket& WebSocket::operator=(WebSocket&& other) noexcept {
  if (this != &other) {
    Cut();
    impl_ = std::move(other.impl_);
  }
  return *this;
}

WebSocket::~WebSocket() { Cut(); }

// Off the strand this returns before the cut has happened. The posted call shares ownership of the
// Impl, so the destructor can use it: the connection lives on until the cut has run.
void WebSocket::Cut() {
  if (!impl_ || impl_->left) return;
  if (impl_->strand.running_in_this_thread()) {
    impl_->CutNow();
    return;
  }
  asio::post(impl_->strand, [impl = impl_] { impl->CutNow(); });
}

asio::any_io_executor WebSocket::Executor() const {
  if (!impl_) return {};
  return impl_->strand;
}

// With no connection it answers the clock's zero. The time also covers the end of the handshake,
// which counts as a pong.
base::SteadyTime WebSocket::LastPong() const {
  if (!impl_) return {};
  return base::SteadyTime(base::SteadyTime::duration(impl_->ponged.load()));
}

// For an accepted connection, to be called before the caller's stream goes away: cuts that run
// afterwards leave the socket alone.
void WebSocket::Leave() {
  if (impl_) impl_->left = true;
}

base::SteadyTime WebSocket::LastHeard() const {
  if (!impl_) return {};
  return base::SteadyTime(base::SteadyTime::duration(impl_->heard.load()));
}

// Empty until an operation has failed on the peer's close frame; merely receiving the frame, with
// no read to report it, does not fill it.
std::optional<CloseStatus> WebSocket::PeerClose() const {
  if (!impl_) return std::nullopt;
  std::lock_guard lock(impl_->peer_mu);
  return impl_->peer_close;
}

asio::awaitable<base::Result<WebSocket>> WebSocket::Dial(base::Context ctx, std::string url, WebSocketOptions options,
                                                         base::Executor& executor) {
  return Dial(std::move(ctx), std::move(url), std::move(options), executor.IO().get_executor());
}

asio::awaitable<base::Result<WebSocket>> WebSocket::Dial(base::Context ctx, std::string url, WebSocketOptions options,
                                                         asio::any_io_executor ex) {
  auto target = ParseTarget(url);
  if (!target) co_return base::Fail(target.error());
  // A caller that already runs on a strand shares it with the connection, so its calls there skip
  // the spawn. Another executor gets a new strand on its I/O context.
  const auto* own = ex.target<Strand>();
  Strand strand = own != nullptr ? *own : asio::make_strand(IOContextOf(ex));
  std::shared_ptr<Impl> impl;
  if (target->Secure) {
    auto tls = ClientTLS(options);
    if (!tls) co_return base::Fail(tls.error());
    // The settings go both into the Impl, which keeps them alive, and into the TLS stream, which
    // uses them by reference.
    impl = std::make_shared<ImplOver>(
        strand, *tls, std::make_unique<StreamOver<beast::ssl_stream<beast::tcp_stream>>>(strand, **tls));
  } else {
    impl = std::make_shared<ImplOver>(strand, nullptr, std::make_unique<StreamOver<beast::tcp_stream>>(strand));
  }
  impl->closing_within = options.CloseWithin;
  // The lambda captures nothing and takes its arguments by value, so the coroutine's frame owns
  // them; captures would live in the closure, which need not last as long.
  auto open = [](std::shared_ptr<Impl> c, base::Context octx, Target t,
                 WebSocketOptions o) -> asio::awaitable<base::Result<>> {
    if (auto e = octx.Err()) co_return base::Fail(base::Wrap("websocket dial", *e));
    auto reg = c->CutOnCancel(octx);
    beast::error_code ec = co_await c->Open(t, o);
    reg.Release();
    if (!ec) co_return base::Result<>{};
    std::string where = fmt::format("websocket dial {}:{}", t.Host, t.Port);
    c->CutNow();
    // Checked after the failure because an ended context closes the socket, and `ec` would then
    // hide the real cause.
    if (auto e = octx.Err()) co_return base::Fail(base::Wrap(where, *e));
    if (c->handshake_status != 0) {
      co_return base::Fail(base::Errorf("{}: the upgrade was refused with HTTP {}", where, c->handshake_status));
    }
    co_return base::Fail(base::Errorf("{}: {}", where, ec.message()));
  };
  auto opened = co_await asio::co_spawn(strand, open(impl, ctx, *target, std::move(options)), kUse);
  if (!opened) co_return base::Fail(opened.error());
  co_return WebSocket(std::move(impl));
}

asio::awaitable<base::Result<WebSocket>> WebSocket::Accept(base::Context ctx, beast::tcp_stream& stream,
                                                           beast::http::request<beast::http::string_body> upgrade,
                                                           WebSocketOptions options) {
  Strand strand = asio::make_strand(IOContextOf(stream.get_executor()));
  // The stream is held by reference and stays the caller's. There are no TLS settings, as the
  // stream is plain TCP.
  std::shared_ptr<Impl> impl =
      std::make_shared<ImplOver>(strand, nullptr, std::make_unique<StreamOver<beast::tcp_stream&>>(stream));
  impl->closing_within = options.CloseWithin;
  auto accept = [](std::shared_ptr<Impl> c, base::Context actx, beast::http::request<beast::http::string_body> req,
                   WebSocketOptions o) -> asio::awaitable<base::Result<>> {
    if (auto e = actx.Err()) co_return base::Fail(base::Wrap("websocket accept", *e));
    auto reg = c->CutOnCancel(actx);
    beast::error_code ec = co_await c->AcceptOne(req, o);
    reg.Release();
    if (!ec) co_return base::Result<>{};
    c->CutNow();
    if (auto e = actx.Err()) co_return base::Fail(base::Wrap("websocket accept", *e));
    co_return base::Fail(base::Errorf("websocket accept: {}", ec.message()));
  };
  auto accepted =
      co_await asio::co_spawn(strand, accept(impl, std::move(ctx), std::move(upgrade), std::move(options)), kUse);
  if (!accepted) {
    // The caller has its stream back on failure, so a cut that is still queued on the strand must
    // not touch it.
    impl->left = true;
    co_return base::Fail(accepted.error());
  }
  co_return WebSocket(std::move(impl));
}

asio::awaitable<base::Result<Message>> WebSocket::Read(base::Context ctx) {
  if (!impl_) co_return base::Fail(base::Wrap("websocket read", ErrClosed));
  // The connection is held by the operation, so a handle let go meanwhile
  // only cuts it.
  if (impl_->strand.running_in_this_thread()) {
    // A copy in this coroutine's frame, since the handle may be destroyed or reassigned while the
    // read is suspended.
    auto c = impl_;
    co_return co_await c->DoRead(std::move(ctx), std::nullopt);
  }
  auto run = [](std::shared_ptr<Impl> c, base::Context rctx) -> asio::awaitable<base::Result<Message>> {
    co_return co_await c->DoRead(std::move(rctx), std::nullopt);
  };
  // The coroutine runs on the connection's strand, and the caller resumes on its own executor with
  // the result.
  co_return co_await asio::co_spawn(impl_->strand, run(impl_, std::move(ctx)), kUse);
}

// Unlike the end of the context, running out of `patience` leaves the connection open: the answer
// is ErrNoMessageYet and Read can be called again.
asio::awaitable<base::Result<Message>> WebSocket::Read(base::Context ctx, base::Duration patience) {
  if (!impl_) co_return base::Fail(base::Wrap("websocket read", ErrClosed));
  if (impl_->strand.running_in_this_thread()) {
    auto c = impl_;
    co_return co_await c->DoRead(std::move(ctx), patience);
  }
  auto run = [](std::shared_ptr<Impl> c, base::Context rctx,
                base::Duration p) -> asio::awaitable<base::Result<Message>> {
    co_return co_await c->DoRead(std::move(rctx), p);
  };
  co_return co_await asio::co_spawn(impl_->strand, run(impl_, std::move(ctx), patience), kUse);
}

// To measure a round trip, note the time before Ping and pass it as `since`; a Read has to be
// running meanwhile for the pong to be seen.
asio::awaitable<base::Result<>> WebSocket::PongAfter(base::Context ctx, base::SteadyTime since) {
  if (!impl_) co_return base::Fail(base::Wrap("websocket pong", ErrClosed));
  if (impl_->strand.running_in_this_thread()) {
    auto c = impl_;
    co_return co_await c->DoPongAfter(std::move(ctx), since);
  }
  auto run = [](std::shared_ptr<Impl> c, base::Context pctx, base::SteadyTime s) -> asio::awaitable<base::Result<>> {
    co_return co_await c->DoPongAfter(std::move(pctx), s);
  };
  co_return co_await asio::co_spawn(impl_->strand, run(impl_, std::move(ctx), since), kUse);
}

asio::awaitable<base::Result<>> WebSocket::Write(base::Context ctx, Message message) {
  if (!impl_) co_return base::Fail(base::Wrap("websocket write", ErrClosed));
  if (impl_->strand.running_in_this_thread()) {
    auto c = impl_;
    // The references point into this coroutine's frame, which stays suspended until the write is
    // over, so the bytes being sent remain in place.
    co_return co_await c->InTurn(std::move(ctx), "write", [&c, &message] { return c->WriteOne(message); });
  }
  auto run = [](std::shared_ptr<Impl> c, base::Context wctx, Message m) -> asio::awaitable<base::Result<>> {
    co_return co_await c->InTurn(std::move(wctx), "write", [&c, &m] { return c->WriteOne(m); });
  };
  co_return co_await asio::co_spawn(impl_->strand, run(impl_, std::move(ctx), std::move(message)), kUse);
}

// Completes when the ping has been sent, not when it is answered; PongAfter waits for that.
asio::awaitable<base::Result<>> WebSocket::Ping(base::Context ctx, std::string payload) {
  if (!impl_) co_return base::Fail(base::Wrap("websocket ping", ErrClosed));
  if (impl_->strand.running_in_this_thread()) {
    auto c = impl_;
    co_return co_await c->InTurn(std::move(ctx), "ping", [&c, &payload] { return c->PingOne(payload); });
  }
  auto run = [](std::shared_ptr<Impl> c, base::Context pctx, std::string p) -> asio::awaitable<base::Result<>> {
    co_return co_await c->InTurn(std::move(pctx), "ping", [&c, &p] { return c->PingOne(p); });
  };
  co_return co_await asio::co_spawn(impl_->strand, run(impl_, std::move(ctx), std::move(payload)), kUse);
}

// The connection is cut whatever the result, so the handle is of no further use for reading or
// writing.
asio::awaitable<base::Result<>> WebSocket::Close(base::Context ctx, CloseStatus status) {
  if (!impl_) co_return base::Fail(base::Wrap("websocket close", ErrClosed));
  if (impl_->strand.running_in_this_thread()) {
    auto c = impl_;
    co_return co_await c->DoClose(std::move(ctx), std::move(status));
  }
  auto run = [](std::shared_ptr<Impl> c, base::Context cctx, CloseStatus s) -> asio::awaitable<base::Result<>> {
    co_return co_await c->DoClose(std::move(cctx), std::move(s));
  };
  co_return co_await asio::co_spawn(impl_->strand, run(impl_, std::move(ctx), std::move(status)), kUse);
}

// The blocking calls hand the coroutine versions to Await, so contexts, limits and errors behave
// as they do in WebSocket.
base::Result<BlockingWebSocket> BlockingWebSocket::Dial(const base::Context& ctx, std::string url,
                                                        WebSocketOptions options) {
  auto ws = Await(WebSocket::Dial(ctx, std::move(url), std::move(options)));
  if (!ws) return base::Fail(ws.error());
  return BlockingWebSocket(std::move(*ws));
}

base::Result<Message> BlockingWebSocket::Read(const base::Context& ctx) { return Await(ws_.Read(ctx)); }
base::Result<> BlockingWebSocket::Write(const base::Context& ctx, Message message) {
  return Await(ws_.Write(ctx, std::move(message)));
}
base::Result<> BlockingWebSocket::Ping(const base::Context& ctx, std::string payload) {
  return Await(ws_.Ping(ctx, std::move(payload)));
}
base::Result<> BlockingWebSocket::Close(const base::Context& ctx, CloseStatus status) {
  return Await(ws_.Close(ctx, std::move(status)));
}

}  // namespace kuv::net
