// The hub's WebSocket on /v1/ws: the page proves who it is with its first
// message, then receives notifications and the topics it subscribes to.
// The socket's reader runs on the request's coroutine, its writer beside
// it on the same loop; the hub only queues frames for it and never waits.
#include <deque>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/url/parse.hpp>

#include "api/hub/hub.h"
#include "app/hub.h"
#include "base/context.h"
#include "base/executor.h"
#include "base/jsonenc.h"
#include "net/await.h"
#include "net/origin.h"
#include "net/websocket.h"

namespace kuv::api::hub {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

constexpr auto kAuthenticateWithin = std::chrono::seconds(5);
constexpr auto kWriteLimit = std::chrono::seconds(10);
constexpr auto kPingEvery = std::chrono::seconds(30);
constexpr auto kPongWithin = std::chrono::seconds(10);
constexpr auto kCloseWithin = std::chrono::seconds(5);
constexpr size_t kMessageLimit = 32768;

// A message of the channel, either way.
struct Envelope {
  std::string Type, Topic, Token, Source;
};

std::optional<Envelope> ParseEnvelope(std::string_view text) {
  auto j = base::ParseJson(text);
  if (!j || !j->is_object()) return std::nullopt;
  Envelope e;
  for (auto it = j->begin(); it != j->end(); ++it) {
    std::string* into = it.key() == "type"     ? &e.Type
                        : it.key() == "topic"  ? &e.Topic
                        : it.key() == "token"  ? &e.Token
                        : it.key() == "source" ? &e.Source
                                               : nullptr;
    if (into != nullptr) {
      if (!it.value().is_string()) return std::nullopt;
      *into = it.value().get<std::string>();
    } else if (it.key() != "payload") {
      return std::nullopt;
    }
  }
  return e;
}

// One page's socket. Everything but Enqueue and Close runs on the
// connection's loop; the socket is written only by Write. Enqueue and Close
// come from other threads, possibly after the connection and its stream are
// gone (a sign-out closing the person's sockets as the page leaves): they
// reach the loop through its executor, kept here, never through the stream.
class Socket final : public app::HubClient, public std::enable_shared_from_this<Socket> {
 public:
  Socket(net::WebSocket ws, const asio::any_io_executor& loop) : ws_(std::move(ws)), loop_(loop), news_(loop_) {}

  net::WebSocket& WS() { return ws_; }

  bool Enqueue(std::shared_ptr<const std::string> frame) override {
    {
      std::lock_guard lock(mu_);
      if (queue_.size() >= app::kHubSendQueue) return false;
      queue_.push_back(std::move(frame));
    }
    asio::post(loop_, [self = shared_from_this()] { self->news_.cancel(); });
    return true;
  }

  void Close() override {
    asio::post(loop_, [self = shared_from_this()] { self->Shut(websocket::close_code::normal, ""); });
  }

  // Asks the writer to close with this code; the first ask wins.
  void Shut(websocket::close_code code, std::string reason) {
    if (shut_ || done_) return;
    shut_ = net::CloseStatus{static_cast<uint16_t>(code), std::move(reason)};
    news_.cancel();
  }

  // Sends the close frame; a peer that does not answer in time has its
  // connection cut, which ends the reader too.
  asio::awaitable<void> CloseNow() {
    net::CloseStatus status = *shut_;
    if (auto closed = co_await ws_.Close(base::Context::Background(), std::move(status)); !closed) {
      // The peer went first or did not answer: the connection is cut either way.
      co_return;
    }
  }

  // The writer: frames in order, each within the write limit, a ping after
  // every quiet spell whose pong must come back in time, and the close.
  asio::awaitable<void> Write() {
    for (;;) {
      if (shut_) co_return co_await CloseNow();
      std::shared_ptr<const std::string> frame;
      {
        std::lock_guard lock(mu_);
        if (!queue_.empty()) {
          frame = std::move(queue_.front());
          queue_.pop_front();
        }
      }
      if (pong_due_ && ws_.LastPong() >= pinged_) pong_due_.reset();
      const auto now = std::chrono::steady_clock::now();
      if (frame || (!pong_due_ && now >= next_ping_)) {
        auto [within, cancel] = base::WithTimeout(base::Context::Background(), kWriteLimit);
        base::Result<> done;
        if (frame) {
          net::Message m{net::MessageKind::kText, *frame};
          done = co_await ws_.Write(within, std::move(m));
        } else {
          pinged_ = now;
          done = co_await ws_.Ping(within);
          pong_due_ = std::chrono::steady_clock::now() + kPongWithin;
          next_ping_ = *pong_due_ + kPingEvery - kPongWithin;
        }
        cancel();
        if (!done) Shut(websocket::close_code::normal, "");
        continue;
      }
      if (pong_due_ && now >= *pong_due_) {
        Shut(websocket::close_code::normal, "");
        continue;
      }
      beast::error_code ec;
      news_.expires_at(pong_due_ ? *pong_due_ : next_ping_);
      co_await news_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  // Past this, nothing may touch the connection: it is about to go.
  void Done() {
    done_ = true;
    news_.cancel();
    ws_.Leave();
  }

 private:
  net::WebSocket ws_;
  const asio::any_io_executor loop_;
  asio::steady_timer news_;
  std::mutex mu_;
  std::deque<std::shared_ptr<const std::string>> queue_;
  // Strand state.
  std::optional<net::CloseStatus> shut_;
  bool done_ = false;
  std::optional<std::chrono::steady_clock::time_point> pong_due_;
  std::chrono::steady_clock::time_point pinged_{};
  std::chrono::steady_clock::time_point next_ping_ = std::chrono::steady_clock::now() + kPingEvery;
};

asio::awaitable<std::optional<Envelope>> Read(net::WebSocket& ws) {
  auto got = co_await ws.Read(base::Context::Background());
  if (!got || got->Kind != net::MessageKind::kText) co_return std::nullopt;
  co_return ParseEnvelope(got->Data);
}

// Reads until the socket ends, then lets the writer close.
asio::awaitable<void> ReadAll(std::shared_ptr<Socket> socket, const std::shared_ptr<app::HubSockets>& hub,
                              uint64_t id) {
  for (;;) {
    auto msg = co_await Read(socket->WS());
    if (!msg) break;
    if (msg->Type == "subscribe" || msg->Type == "unsubscribe") {
      const std::string_view refused = hub->Subscribe(id, msg->Topic, msg->Type == "subscribe");
      if (!refused.empty()) {
        socket->Shut(websocket::close_code::policy_error, std::string(refused));
        break;
      }
    }
  }
  hub->Unregister(id);
  socket->Shut(websocket::close_code::normal, "");
}

// Refuses the socket with the code and reason, then waits for it to end.
asio::awaitable<void> Refuse(std::shared_ptr<Socket> socket, std::string reason) {
  socket->Shut(websocket::close_code::policy_error, std::move(reason));
  co_await socket->CloseNow();
  co_await Read(socket->WS());
}

// The first message, unless the page stays silent past the limit: then the
// socket is refused as for a wrong first message, the close frame going out
// while the read waits (which it then ends).
asio::awaitable<std::optional<Envelope>> FirstMessage(std::shared_ptr<Socket> socket, bool& silent) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer deadline(co_await asio::this_coro::executor, kAuthenticateWithin);
  auto read = [&]() -> asio::awaitable<std::optional<Envelope>> {
    auto first = co_await Read(socket->WS());
    deadline.cancel();
    co_return first;
  };
  auto watch = [&]() -> asio::awaitable<void> {
    beast::error_code ec;
    co_await deadline.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    silent = true;
    socket->Shut(websocket::close_code::policy_error, "authenticate first");
    co_await socket->CloseNow();
  };
  co_return co_await (read() && watch());
}

asio::awaitable<void> ServeSocket(std::shared_ptr<app::Hub> hub, std::shared_ptr<app::HubSockets> sockets,
                                  http::request<http::string_body> upgrade, beast::tcp_stream& stream) {
  using namespace asio::experimental::awaitable_operators;
  net::WebSocketOptions options{.MessageLimit = kMessageLimit, .CloseWithin = kCloseWithin};
  auto accepted =
      co_await net::WebSocket::Accept(base::Context::Background(), stream, std::move(upgrade), std::move(options));
  if (!accepted) co_return;
  auto socket = std::make_shared<Socket>(std::move(*accepted), stream.get_executor());

  bool silent = false;
  auto first = co_await FirstMessage(socket, silent);
  if (silent) {
    socket->Done();
    co_return;
  }
  if (!first || first->Type != "authenticate") {
    co_await Refuse(socket, "authenticate first");
    socket->Done();
    co_return;
  }
  // Named before the co_await: g++ 12 mishandles a lambda temporary inside
  // the awaited expression.
  auto check = [hub, token = first->Token] { return hub->Authenticate(token); };
  app::HubAccess who = co_await net::OnPool<app::HubAccess>(stream.get_executor(), std::move(check));
  if (!who.Accepted) {
    co_await Refuse(socket, "invalid token");
    socket->Done();
    co_return;
  }
  socket->Enqueue(std::make_shared<const std::string>(app::AuthenticatedFrame()));
  const uint64_t id = sockets->Register(socket, who, first->Source, first->Token);
  if (id == 0) {
    // Closed before the writer runs: the acknowledgement is never sent.
    co_await Refuse(socket, std::string(app::kHubTooManySockets));
    socket->Done();
    co_return;
  }
  co_await (ReadAll(socket, sockets, id) && socket->Write());
  socket->Done();
}

}  // namespace

void MountHub(Router& v1, std::shared_ptr<app::Hub> hub, std::shared_ptr<app::HubSockets> sockets) {
  v1.Get("/ws", [hub = std::move(hub), sockets = std::move(sockets)](Request& req, Response& res) {
    if (!net::OriginAllowed(req.Header("Origin"), req.Header("Host"), hub->OriginHosts())) {
      return res.Write(http::status::forbidden, "");
    }
    res.TakeOver(TakeoverKind::kWebSocket,
                 [hub, sockets, upgrade = req.Raw](beast::tcp_stream& stream) -> asio::awaitable<void> {
                   return ServeSocket(hub, sockets, upgrade, stream);
                 });
  });
}

}  // namespace kuv::api::hub
