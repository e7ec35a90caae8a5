#include "shared/remote/live.h"

#include <sodium.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "handshake/strictjson.h"
#include "shared/remote/backoff.h"
#include "shared/remote/race.h"
#include "shared/remote/sendon.h"

namespace kuv::desktop::remote {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using Json = nlohmann::json;

namespace detail {

struct LiveShared {
  explicit LiveShared(const asio::any_io_executor& ex) : stop(ex, 1), outgoing(ex, kLiveQueuedMost) {}
  // Closed once the owner lets the view go; nothing is ever sent on it.
  asio::experimental::concurrent_channel<void(boost::system::error_code)> stop;
  // Frames for the server, as compact JSON, in the owner's order.
  asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)> outgoing;
  // How many of them wait there: the limit of the changes kept.
  std::atomic<size_t> queued{0};
  mutable std::mutex mu;
  std::set<std::string> topics;
  // Emptied when the view stops, so an owner that ends never waits for
  // the view's connection to close before its queue can drain.
  QueueSender sink;
};

}  // namespace detail

namespace {

constexpr auto kLiveUse = asio::as_tuple(asio::use_awaitable);

std::string Compact(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

// One JSON value with only white space around it, nested at most as deep
// as the phone's own messages may be.
std::optional<Json> ReadFrame(std::string_view text) {
  bool too_deep = false;
  auto v = Json::parse(
      text,
      [&](int depth, Json::parse_event_t event, Json&) {
        // `depth` counts the arrays and objects already open.
        const bool opens = event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start;
        if (opens && depth >= static_cast<int>(handshake::kJsonDepth)) too_deep = true;
        return true;
      },
      false);
  if (v.is_discarded() || too_deep) return std::nullopt;
  return v;
}

asio::awaitable<void> UntilStopped(detail::LiveShared& s) { co_await s.stop.async_receive(kLiveUse); }

// What a connection's loop takes next.
struct Stopped {};
struct Queued {
  // Nothing once the outgoing queue is closed.
  std::optional<std::string> frame;
};
using Next = std::variant<Stopped, Queued, SocketMessage>;

// One of the three that is ready now, looked at from `first` on.
std::optional<Next> ReadyNow(detail::LiveShared& s, SocketInbox& inbox, int first) {
  for (int k = 0; k < 3; ++k) {
    switch ((first + k) % 3) {
      case 0:
        if (!s.stop.is_open()) return Next{Stopped{}};
        break;
      case 1: {
        std::optional<Next> got;
        s.outgoing.try_receive([&](boost::system::error_code ec, std::string frame) {
          if (ec) return;
          s.queued.fetch_sub(1);
          got = Next{Queued{std::move(frame)}};
        });
        if (got) return got;
        break;
      }
      default: {
        std::optional<Next> got;
        inbox.try_receive([&](boost::system::error_code ec, SocketMessage m) {
          if (!ec) got = Next{std::move(m)};
        });
        if (got) return got;
        break;
      }
    }
  }
  return std::nullopt;
}

asio::awaitable<bool> StopClosed(detail::LiveShared& s) {
  co_await s.stop.async_receive(kLiveUse);
  co_return !s.stop.is_open();
}

// What came while waiting on all three, in the order the loop takes them.
asio::awaitable<std::deque<Next>> WaitNext(detail::LiveShared& s, SocketInbox& inbox) {
  auto raced = co_await ReceiveRace(s.outgoing, inbox, StopClosed(s));
  std::deque<Next> came;
  if (!s.stop.is_open()) came.emplace_back(Stopped{});
  if (raced.first.value) s.queued.fetch_sub(1);
  if (raced.first.Came()) came.emplace_back(Queued{std::move(raced.first.value)});
  if (raced.second.value) came.emplace_back(std::move(*raced.second.value));
  if (raced.second.ended) came.emplace_back(SocketMessage{SocketMessage::Kind::kEnded, {}});
  co_return came;
}

// One connection: true when it ended well (the server or the owner ended
// it), false when it failed.
asio::awaitable<bool> OneConnection(const std::string& address, const std::string& token, detail::LiveShared& s,
                                    const LiveOptions& options) {
  auto opened = co_await RemoteSocket::Open(address, options.socket);
  if (!opened) co_return false;
  auto socket = std::make_shared<RemoteSocket>(std::move(*opened));
  // Named frames: g++ 12 frees a temporary passed into a co_await too early.
  std::string authenticate = Compact(Json{{"source", "chat"}, {"token", token}, {"type", "authenticate"}});
  if (auto sent = co_await socket->Send(std::move(authenticate), false); !sent) co_return false;
  std::vector<std::string> topics;
  {
    std::lock_guard lock(s.mu);
    topics.assign(s.topics.begin(), s.topics.end());
  }
  for (const auto& topic : topics) {
    std::string subscribe = Compact(Json{{"topic", topic}, {"type", "subscribe"}});
    if (auto sent = co_await socket->Send(std::move(subscribe), false); !sent) co_return false;
  }

  SocketReader reader(co_await asio::this_coro::executor, socket, 1);
  SocketInbox* inbox = &reader.Inbox();

  using Kind = SocketMessage::Kind;
  std::deque<Next> came;
  for (;;) {
    if (came.empty()) {
      if (auto ready = ReadyNow(s, *inbox, options.random_byte() % 3)) {
        came.push_back(std::move(*ready));
      } else {
        came = co_await WaitNext(s, *inbox);
        if (came.empty()) continue;
      }
    }
    Next next = std::move(came.front());
    came.pop_front();
    if (std::holds_alternative<Stopped>(next)) {
      co_await socket->Close();
      co_return true;
    }
    if (auto* queued = std::get_if<Queued>(&next)) {
      if (!queued->frame) {
        // Closed by the owner letting go, which stops the view as well.
        if (!s.stop.is_open()) co_await socket->Close();
        co_return true;
      }
      if (auto sent = co_await socket->Send(std::move(*queued->frame), false); !sent) co_return false;
      continue;
    }
    auto& m = std::get<SocketMessage>(next);
    if (m.kind == Kind::kClose || m.kind == Kind::kEnded || m.kind == Kind::kFailed) co_return true;
    if (m.kind != Kind::kText) continue;
    auto value = ReadFrame(m.data);
    if (!value) continue;
    QueueSender sink;
    {
      std::lock_guard lock(s.mu);
      sink = s.sink;
    }
    if (!sink) co_return true;
    // Named: g++ 12 mishandles aggregate temporaries inside a co_await.
    const RemoteMessage push{RemoteMessage::Kind::kPush, 0, 0, std::nullopt, std::move(*value)};
    auto delivered = co_await (sink.Send(push) || UntilStopped(s));
    if (delivered.index() == 1) {
      co_await socket->Close();
      co_return true;
    }
    if (!std::get<0>(delivered)) co_return true;
  }
}

asio::awaitable<void> RunLiveView(std::shared_ptr<GatewayAccess> gateway, std::shared_ptr<detail::LiveShared> s,
                                  LiveOptions options) {
  std::chrono::nanoseconds delay = kFirstBackoff;
  while (s->stop.is_open()) {
    auto credential = gateway->Read();
    // Nobody signed in: only the wait, and the delay grows all the same.
    if (!credential.token.empty()) {
      const std::string address = LiveAddress(credential.address);
      if (co_await OneConnection(address, credential.token, *s, options)) delay = kFirstBackoff;
    }
    auto waited = co_await (UntilStopped(*s) || options.pause(delay));
    if (waited.index() == 0) break;
    delay = NextBackoff(delay);
  }
}

}  // namespace

std::string LiveAddress(std::string_view base) {
  while (base.ends_with('/')) base.remove_suffix(1);
  std::string address = std::string(base) + "/v1/ws";
  auto replace = [&](std::string_view from, std::string_view to) {
    for (size_t at = address.find(from); at != std::string::npos; at = address.find(from, at + to.size())) {
      address.replace(at, from.size(), to);
    }
  };
  replace("https://", "wss://");
  replace("http://", "ws://");
  return address;
}

LiveView& LiveView::operator=(LiveView&& o) noexcept {
  if (this != &o) {
    auto older = std::exchange(shared_, std::move(o.shared_));
    LiveView(std::move(older)).Stop();
  }
  return *this;
}

LiveView::~LiveView() { Stop(); }

void LiveView::Stop() {
  if (!shared_) return;
  shared_->stop.close();
  shared_->outgoing.close();
  {
    std::lock_guard lock(shared_->mu);
    shared_->sink.Release();
  }
  shared_.reset();
}

void LiveView::Topic(const std::string& topic, bool on) {
  if (!shared_ || topic.size() > kLiveTopicBytesMost) return;
  {
    std::lock_guard lock(shared_->mu);
    auto& topics = shared_->topics;
    if (on && !topics.contains(topic) && topics.size() >= kLiveTopicsMost) return;
    if (on) {
      topics.insert(topic);
    } else {
      topics.erase(topic);
    }
  }
  const Json change = {{"topic", topic}, {"type", on ? "subscribe" : "unsubscribe"}};
  // A full queue drops the change; a closed one too.
  if (shared_->queued.fetch_add(1) >= kLiveQueuedMost || !SendOn(shared_->outgoing, Compact(change))) {
    shared_->queued.fetch_sub(1);
  }
}

std::vector<std::string> LiveView::Topics() const {
  if (!shared_) return {};
  std::lock_guard lock(shared_->mu);
  return {shared_->topics.begin(), shared_->topics.end()};
}

LiveView StartLiveView(const asio::any_io_executor& ex, std::shared_ptr<GatewayAccess> gateway, QueueSender sink,
                       LiveOptions options) {
  auto shared = std::make_shared<detail::LiveShared>(ex);
  shared->sink = std::move(sink);
  if (!options.pause) {
    options.pause = [](std::chrono::nanoseconds d) -> asio::awaitable<void> {
      asio::steady_timer timer(co_await asio::this_coro::executor, d);
      co_await timer.async_wait(kLiveUse);
    };
  }
  if (!options.random_byte) options.random_byte = [] { return static_cast<uint8_t>(randombytes_uniform(256)); };
  asio::co_spawn(ex, RunLiveView(std::move(gateway), shared, std::move(options)), asio::detached);
  return LiveView(std::move(shared));
}

}  // namespace kuv::desktop::remote
