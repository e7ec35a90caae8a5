#include "shared/remote/live.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "shared/remote/race.h"
#include "shared/remote/sendon.h"
#include "shared/remote/testnode.h"
#include "testing/eventually.h"

namespace kuv::desktop::remote {
namespace {

namespace asio = boost::asio;
using Json = nlohmann::json;
using testing::NodePeer;
using namespace std::chrono_literals;

TEST(LiveAddressTest, TheLiveChannelOfTheGateway) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://127.0.0.1:8080/", "ws://127.0.0.1:8080/v1/ws"},
      {"https://127.0.0.1:8443//", "wss://127.0.0.1:8443/v1/ws"},
      {"http://kuv.local", "ws://kuv.local/v1/ws"},
      {"http://a/https://b", "ws://a/wss://b/v1/ws"},
  };
  for (const auto& [base, address] : cases) EXPECT_EQ(LiveAddress(base), address) << base;
}

// The live channel's stand-in on loopback.
class Channel {
 public:
  explicit Channel(Json config = Json::object()) : peer_(KUV_LIVE_PEER, config.dump()) {
    auto port = peer_.NextWith("port");
    address = fmt::format("http://127.0.0.1:{}/", port ? (*port)["port"].get<int>() : 0);
  }
  // The next thing the channel saw: a frame's text, "open", "binary" or
  // "closed CODE".
  std::string Next() {
    auto line = peer_.Next();
    if (!line) return "nothing";
    if (line->contains("frame")) return (*line)["frame"].get<std::string>();
    if (line->contains("closed")) return fmt::format("closed {}", (*line)["closed"].get<int>());
    return line->begin().key();
  }
  void Say(const Json& line) { peer_.Say(line); }

  std::string address;

 private:
  NodePeer peer_;
};

// A live view on a thread of its own, its pushes gathered for the test.
class Viewer {
 public:
  explicit Viewer(std::shared_ptr<GatewayAccess> gateway, LiveOptions options = {})
      : work_(asio::make_work_guard(io_)) {
    auto [queue, receiver] = MakeSessionQueue(io_.get_executor(), 4);
    receiver_.emplace(std::move(receiver));
    view_.emplace(StartLiveView(io_.get_executor(), std::move(gateway), std::move(queue), std::move(options)));
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Viewer() {
    view_.reset();
    work_.reset();
    io_.stop();
    thread_.join();
  }
  LiveView& View() { return *view_; }
  void Stop() { view_.reset(); }
  // The next "push" as it reaches the phone; "nothing" when none comes.
  std::string NextPush() {
    std::optional<RemoteMessage> m;
    if (!kuv::testing::Eventually([&] { return (m = receiver_->TryNext()).has_value(); }, 15s)) return "nothing";
    return EncodeRemoteMessage(*m).value_or("?");
  }
  asio::io_context& Io() { return io_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::optional<QueueReceiver> receiver_;
  std::optional<LiveView> view_;
  std::thread thread_;
};

std::shared_ptr<GatewayAccess> Gateway(const std::string& address, const std::string& token) {
  auto g = std::make_shared<GatewayAccess>();
  g->SetCredential(address, token, std::nullopt);
  return g;
}

std::string Nested(int depth) {
  return std::string(static_cast<size_t>(depth), '[') + std::string(static_cast<size_t>(depth), ']');
}

// A receive raced against a timer and cancelled leaves the channel's buffer
// taken for full until a receiver waits again; what is sent meanwhile must
// still reach the next receive, in order.
TEST(SendOnTest, WhatIsSentAfterACancelledReceiveReachesTheNextOne) {
  using namespace boost::asio::experimental::awaitable_operators;
  using Strings = asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)>;
  asio::io_context io;
  Strings channel(io, 8);
  std::vector<std::string> got;
  bool plain_try_failed = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
        auto raced = co_await (channel.async_receive(asio::as_tuple(asio::use_awaitable)) ||
                               timer.async_wait(asio::as_tuple(asio::use_awaitable)));
        EXPECT_EQ(raced.index(), 1u) << "the timer ends the race";
        plain_try_failed = !channel.try_send(boost::system::error_code{}, std::string("lost"));
        EXPECT_TRUE(SendOn(channel, std::string("one")));
        EXPECT_TRUE(SendOn(channel, std::string("two")));
        for (int i = 0; i < (plain_try_failed ? 2 : 3); ++i) {
          auto [ec, text] = co_await channel.async_receive(asio::as_tuple(asio::use_awaitable));
          if (!ec) got.push_back(text);
        }
        channel.close();
        EXPECT_FALSE(SendOn(channel, std::string("closed")));
      },
      asio::detached);
  io.run();
  if (plain_try_failed) {
    EXPECT_EQ(got, (std::vector<std::string>{"one", "two"}));
  } else {
    EXPECT_EQ(got, (std::vector<std::string>{"lost", "one", "two"}));
  }
}

// Values both channels already hold when the wait starts: both are handed
// back, where a race of coroutines keeps only the first and drops the
// other after taking it from its channel.
TEST(ReceiveRaceTest, WhatEverySideTookIsHandedBack) {
  using Strings = asio::experimental::channel<void(boost::system::error_code, std::string)>;
  using Numbers = asio::experimental::concurrent_channel<void(boost::system::error_code, uint64_t)>;
  asio::io_context io;
  Strings words(io, 4);
  Numbers numbers(io, 4);
  std::vector<std::string> got;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto never = []() -> asio::awaitable<int> {
          asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
          co_await timer.async_wait(asio::use_awaitable);
          co_return 1;
        };
        EXPECT_TRUE(words.try_send(boost::system::error_code{}, "one"));
        EXPECT_TRUE(numbers.try_send(boost::system::error_code{}, 2));
        auto both = co_await ReceiveRace(words, numbers, never());
        EXPECT_EQ(both.first.value, "one");
        EXPECT_EQ(both.second.value, 2u);
        EXPECT_FALSE(both.until) << "the wait let go says nothing";

        // Only one side ready: the other holds nothing and is not ended.
        EXPECT_TRUE(numbers.try_send(boost::system::error_code{}, 3));
        auto one = co_await ReceiveRace(words, numbers, never());
        EXPECT_FALSE(one.first.Came());
        EXPECT_EQ(one.second.value, 3u);

        // A closed channel comes as its end, and a third wait that finishes
        // is heard.
        words.close();
        auto ended = co_await ReceiveRace(words, numbers, []() -> asio::awaitable<int> { co_return 7; }());
        EXPECT_TRUE(ended.first.ended);
        EXPECT_FALSE(ended.second.Came());
        got.push_back("done");
      },
      asio::detached);
  io.run();
  EXPECT_EQ(got, std::vector<std::string>{"done"});
}

TEST(LiveViewTest, SignsInSubscribesAndPassesEveryJsonFrameOn) {
  Channel channel;
  auto gateway = std::make_shared<GatewayAccess>();
  Viewer viewer(gateway);
  // Topics chosen while nobody is signed in are subscribed from the set and
  // again from the queue once a connection is up.
  viewer.View().Topic("fleet:7", true);
  viewer.View().Topic("agent:3", true);
  gateway->SetCredential(channel.address, "tok", std::nullopt);
  EXPECT_EQ(channel.Next(), "open");
  EXPECT_EQ(channel.Next(), R"({"source":"chat","token":"tok","type":"authenticate"})");
  EXPECT_EQ(channel.Next(), R"({"topic":"agent:3","type":"subscribe"})");
  EXPECT_EQ(channel.Next(), R"({"topic":"fleet:7","type":"subscribe"})");
  EXPECT_EQ(channel.Next(), R"({"topic":"fleet:7","type":"subscribe"})");
  EXPECT_EQ(channel.Next(), R"({"topic":"agent:3","type":"subscribe"})");

  for (const std::string& text :
       {std::string(R"(  {"type":"notification"}  )"), std::string(R"({"type":1} x)"), Nested(129), Nested(128),
        std::string(R"({"type":"authenticated","b":[1,{"z":1,"y":2}]})")}) {
    channel.Say({{"send", text}});
  }
  channel.Say({{"binary", R"({"type":"binary"})"}});
  channel.Say({{"send", R"({"after":"binary"})"}});
  EXPECT_EQ(viewer.NextPush(), R"({"t":"push","message":{"type":"notification"}})");
  EXPECT_EQ(viewer.NextPush(), fmt::format(R"({{"t":"push","message":{}}})", Nested(128)));
  EXPECT_EQ(viewer.NextPush(), R"({"t":"push","message":{"b":[1,{"y":2,"z":1}],"type":"authenticated"}})");
  EXPECT_EQ(viewer.NextPush(), R"({"t":"push","message":{"after":"binary"}})");

  viewer.View().Topic("agent:3", false);
  EXPECT_EQ(channel.Next(), R"({"topic":"agent:3","type":"unsubscribe"})");
  EXPECT_EQ(viewer.View().Topics(), std::vector<std::string>{"fleet:7"});

  // The server ends the connection: the next one signs in again with the
  // token of the moment and the topics of the set.
  gateway->SetCredential(channel.address, "tok2", std::nullopt);
  channel.Say({{"close", 1000}});
  EXPECT_EQ(channel.Next(), "closed 1000");
  EXPECT_EQ(channel.Next(), "open");
  EXPECT_EQ(channel.Next(), R"({"source":"chat","token":"tok2","type":"authenticate"})");
  EXPECT_EQ(channel.Next(), R"({"topic":"fleet:7","type":"subscribe"})");
  channel.Say({{"send", R"({"type":"authenticated"})"}});
  EXPECT_EQ(viewer.NextPush(), R"({"t":"push","message":{"type":"authenticated"}})");

  // Letting the view go closes its connection with a close frame.
  viewer.Stop();
  EXPECT_EQ(channel.Next(), "closed 1005");
}

TEST(LiveViewTest, WhatAViewHoldsIsBounded) {
  Channel channel;
  auto gateway = std::make_shared<GatewayAccess>();
  Viewer viewer(gateway);
  auto& view = viewer.View();
  const std::string longest(kLiveTopicBytesMost, 't');
  view.Topic(longest + "x", true);
  EXPECT_TRUE(view.Topics().empty()) << "a topic longer than 256 bytes";
  for (size_t i = 1; i < kLiveTopicsMost; ++i) view.Topic(fmt::format("chat:{:03}", i), true);
  view.Topic(longest, true);
  EXPECT_EQ(view.Topics().size(), kLiveTopicsMost);
  view.Topic("one:more", true);
  view.Topic("chat:001", true);
  EXPECT_EQ(view.Topics().size(), kLiveTopicsMost) << "the 257th topic is not taken";
  view.Topic("chat:001", false);
  view.Topic("one:more", true);
  auto topics = view.Topics();
  EXPECT_NE(std::find(topics.begin(), topics.end(), "one:more"), topics.end()) << "room again once one is gone";
  for (const auto& t : topics) view.Topic(t, false);
  EXPECT_TRUE(view.Topics().empty());

  // So far 256 additions, 3 changes and 256 removals were queued; of 1024
  // more only the room left is kept.
  const size_t queued = kLiveTopicsMost + 3 + kLiveTopicsMost;
  for (size_t i = 0; i < kLiveQueuedMost; ++i) view.Topic("t", i % 2 == 0);
  gateway->SetCredential(channel.address, "tok", std::nullopt);
  EXPECT_EQ(channel.Next(), "open");
  EXPECT_EQ(channel.Next(), R"({"source":"chat","token":"tok","type":"authenticate"})");
  size_t toggles = 0;
  for (size_t i = 0; i < kLiveQueuedMost; ++i) {
    auto frame = Json::parse(channel.Next(), nullptr, false);
    ASSERT_TRUE(frame.is_object()) << i;
    if (frame["topic"] == "t") {
      EXPECT_EQ(frame["type"], toggles % 2 == 0 ? "subscribe" : "unsubscribe");
      ++toggles;
    }
  }
  EXPECT_EQ(toggles, kLiveQueuedMost - queued);
  view.Topic("last", true);
  EXPECT_EQ(channel.Next(), R"({"topic":"last","type":"subscribe"})") << "nothing past the 1024 was kept";
}

TEST(LiveViewTest, AServerThatFallsSilentIsLeftAndReachedAgain) {
  Channel channel(Json{{"deaf", true}});
  LiveOptions options;
  options.socket.silence = 600ms;
  options.pause = [](std::chrono::nanoseconds) -> asio::awaitable<void> { co_return; };
  Viewer viewer(Gateway(channel.address, "tok"), std::move(options));
  EXPECT_EQ(channel.Next(), "open");
  EXPECT_EQ(channel.Next(), R"({"source":"chat","token":"tok","type":"authenticate"})");
  EXPECT_EQ(channel.Next(), "ping") << "a ping after a third of the silence";
  // Nothing heard for the whole limit: the connection is cut and made again.
  std::string next = channel.Next();
  while (next == "ping") next = channel.Next();
  EXPECT_EQ(next, "closed 1006");
  EXPECT_EQ(channel.Next(), "open");
}

// Pauses as the view asks for them; past `quick` of them a pause lasts
// until the view stops it.
struct Pauses {
  std::mutex mu;
  std::vector<int64_t> seconds;
  bool cut_short = false;
  size_t quick = 0;
  std::function<void(size_t)> after;

  LiveOptions Options() {
    LiveOptions o;
    o.pause = [this](std::chrono::nanoseconds d) -> asio::awaitable<void> {
      size_t n = 0;
      {
        std::lock_guard lock(mu);
        seconds.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
        n = seconds.size();
      }
      if (after) after(n);
      if (n <= quick) co_return;
      // However the wait ends, by a throw or by a return.
      struct Mark {
        Pauses* p;
        ~Mark() {
          std::lock_guard lock(p->mu);
          p->cut_short = true;
        }
      } mark{this};
      asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
      (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    };
    return o;
  }
  template <typename F>
  auto Locked(F f) {
    std::lock_guard lock(mu);
    return f();
  }
  std::vector<int64_t> Seen(size_t n) {
    (void)kuv::testing::Eventually([&] { return Locked([&] { return seconds.size() >= n; }); }, 15s);
    return Locked([&] { return seconds; });
  }
  bool CutShort() {
    return kuv::testing::Eventually([&] { return Locked([&] { return cut_short; }); }, 15s);
  }
};

TEST(LiveViewTest, PausesBetweenAttempts) {
  Channel refusing(Json{{"hangup", true}});
  const std::string unreachable = "http://127.0.0.1:1";
  struct Case {
    std::string name, address, token;
    // The address the gateway holds from the pause of that number on.
    std::map<size_t, std::string> moves;
    std::vector<int64_t> seconds;
  };
  const std::vector<Case> cases = {
      {"nobody signed in", refusing.address, "", {}, {1, 2, 4, 8, 16, 30, 30}},
      {"no server", unreachable, "tok", {}, {1, 2, 4, 8, 16, 30, 30}},
      {"a server that closes at once", refusing.address, "tok", {}, {1, 1, 1}},
      {"a good end, then failures", refusing.address, "tok", {{1, unreachable}, {3, refusing.address}}, {1, 2, 4, 1}},
  };
  for (const auto& c : cases) {
    auto gateway = Gateway(c.address, c.token);
    Pauses pauses;
    pauses.quick = c.seconds.size() - 1;
    pauses.after = [&](size_t n) {
      if (auto it = c.moves.find(n); it != c.moves.end()) gateway->SetCredential(it->second, c.token, std::nullopt);
    };
    Viewer viewer(gateway, pauses.Options());
    EXPECT_EQ(pauses.Seen(c.seconds.size()), c.seconds) << c.name;
    // Letting the view go ends its pause at once.
    viewer.Stop();
    EXPECT_TRUE(pauses.CutShort()) << c.name;
  }
}

}  // namespace
}  // namespace kuv::desktop::remote
