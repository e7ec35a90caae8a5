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
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>

#include "api/hub/hub.h"
#include "app/hub.h"
#include "base/executor.h"
#include "base/jsonenc.h"
#include "net/await.h"
#include "net/origin.h"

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
  explicit Socket(beast::tcp_stream& stream) : ws_(stream), loop_(stream.get_executor()), news_(loop_), guard_(loop_) {
    ws_.read_message_max(kMessageLimit);
  }

  websocket::stream<beast::tcp_stream&>& WS() { return ws_; }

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
    shut_ = websocket::close_reason(code, reason);
    news_.cancel();
  }

  // Sends the close frame; a peer that does not answer in time has its
  // connection cut, which ends the reader too.
  asio::awaitable<void> CloseNow() {
    beast::error_code ec;
    guard_.expires_after(kCloseWithin);
    guard_.async_wait([self = shared_from_this()](beast::error_code e) {
      if (!e && !self->done_) beast::get_lowest_layer(self->ws_).socket().close(e);
    });
    co_await ws_.async_close(*shut_, asio::redirect_error(asio::use_awaitable, ec));
  }

  // The writer: frames in order, each within the write limit, a ping after
  // every quiet spell whose pong must come back in time, and the close.
  asio::awaitable<void> Write() {
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) pong_due_.reset();
    });
    ws_.text(true);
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
      const auto now = std::chrono::steady_clock::now();
      beast::error_code ec;
      if (frame || (!pong_due_ && now >= next_ping_)) {
        beast::get_lowest_layer(ws_).expires_after(kWriteLimit);
        if (frame) {
          co_await ws_.async_write(asio::buffer(*frame), asio::redirect_error(asio::use_awaitable, ec));
        } else {
          co_await ws_.async_ping({}, asio::redirect_error(asio::use_awaitable, ec));
          pong_due_ = std::chrono::steady_clock::now() + kPongWithin;
          next_ping_ = *pong_due_ + kPingEvery - kPongWithin;
        }
        beast::get_lowest_layer(ws_).expires_never();
        if (ec) Shut(websocket::close_code::normal, "");
        continue;
      }
      if (pong_due_ && now >= *pong_due_) {
        Shut(websocket::close_code::normal, "");
        continue;
      }
      news_.expires_at(pong_due_ ? *pong_due_ : next_ping_);
      co_await news_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  // Past this, nothing may touch the connection: it is about to go.
  void Done() {
    done_ = true;
    news_.cancel();
    guard_.cancel();
  }

 private:
  websocket::stream<beast::tcp_stream&> ws_;
  const asio::any_io_executor loop_;
  asio::steady_timer news_;
  asio::steady_timer guard_;
  std::mutex mu_;
  std::deque<std::shared_ptr<const std::string>> queue_;
  // Strand state.
  std::optional<websocket::close_reason> shut_;
  bool done_ = false;
  std::optional<std::chrono::steady_clock::time_point> pong_due_;
  std::chrono::steady_clock::time_point next_ping_ = std::chrono::steady_clock::now() + kPingEvery;
};

asio::awaitable<std::optional<Envelope>> Read(websocket::stream<beast::tcp_stream&>& ws) {
  beast::flat_buffer buffer;
  beast::error_code ec;
  co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
  if (ec || !ws.got_text()) co_return std::nullopt;
  co_return ParseEnvelope(beast::buffers_to_string(buffer.data()));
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

asio::awaitable<void> ServeSocket(std::shared_ptr<app::Hub> hub, std::shared_ptr<app::HubSockets> sockets,
                                  http::request<http::string_body> upgrade, beast::tcp_stream& stream) {
  using namespace asio::experimental::awaitable_operators;
  auto socket = std::make_shared<Socket>(stream);
  auto& ws = socket->WS();
  beast::error_code ec;
  co_await ws.async_accept(upgrade, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;

  // Silence past the limit ends the socket like a wrong first message: the
  // connection is cut, which ends the read.
  asio::steady_timer deadline(stream.get_executor());
  bool silent = false;
  deadline.expires_after(kAuthenticateWithin);
  deadline.async_wait([&stream, &silent](beast::error_code e) {
    if (e) return;
    silent = true;
    stream.socket().cancel(e);
  });
  auto first = co_await Read(ws);
  deadline.cancel();
  if (silent || !first || first->Type != "authenticate") {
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
