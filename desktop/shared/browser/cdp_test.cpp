// The DevTools connection against a scripted peer on loopback: how answers
// and events are told apart, the broadcast's room, and the end of the
// connection while calls wait.
#include "shared/browser/cdp.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "shared/browser/live.h"
#include "shared/link/testpeer.h"

namespace kuv::desktop::browser {
namespace {

namespace asio = boost::asio;
using desktop::testing::PeerSocket;

// A peer that answers each command with the frames `reply` makes of it;
// a reply of "!close" sends a close frame, "!cut" drops the connection.
class ScriptedPeer {
 public:
  using Reply = std::function<std::vector<std::string>(const Json& command)>;
  // Serves one connection as a loop: read a command, record it, then send the frames of its reply
  // in order. Recording comes first, so a test that already holds an answer is sure to find its
  // command in Received(). The reply function runs on the peer's thread, so what it captures by
  // reference must outlive the peer.
  explicit ScriptedPeer(Reply reply)
      : reply_(std::move(reply)), peer_([this](std::shared_ptr<PeerSocket> ws, std::string) -> asio::awaitable<void> {
          boost::beast::flat_buffer buffer;
          for (;;) {
            boost::system::error_code ec;
            buffer.clear();
            co_await ws->async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
            std::string text = boost::beast::buffers_to_string(buffer.data());
            {
              // The lock ends with this block: it is not held while the reply function runs or
              // while the coroutine is suspended in a write.
              std::lock_guard lock(mu_);
              received_.push_back(text);
            }
            // An empty reply sends nothing and goes back to reading, which leaves the caller
            // waiting for its answer.
            for (const auto& frame : reply_(Json::parse(text))) {
              if (frame == "!close") {
                co_await ws->async_close(boost::beast::websocket::close_code::normal,
                                         asio::redirect_error(asio::use_awaitable, ec));
                co_return;
              }
              if (frame == "!cut") {
                // Closes the TCP socket under the WebSocket layer, so the client sees the stream
                // end without a close frame.
                boost::beast::get_lowest_layer(*ws).close();
                co_return;
              }
              ws->text(true);
              co_await ws->async_write(asio::buffer(frame), asio::redirect_error(asio::use_awaitable, ec));
              if (ec) co_return;
            }
          }
        }) {}
  std::string Url() const { return "ws://127.0.0.1:" + std::to_string(peer_.Port()) + "/devtools/browser/x"; }
  // Returns a copy, since the peer's thread may append while the test looks at the list.
  std::vector<std::string> Received() {
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  Reply reply_;
  std::mutex mu_;
  std::vector<std::string> received_;
  // Last: its thread serves with the members above, so it starts after them
  // and is stopped before they go.
  desktop::testing::Peer peer_;
};

// Splices `body` in right after the id, so it must be empty or begin with a comma: id 3 with
// `,"result":{}` gives {"id":3,"result":{}}. The doubled braces are fmt's escape for single ones.
std::string AnswerOf(const Json& command, const std::string& body) {
  return fmt::format(R"({{"id":{}{}}})", command["id"].get<uint64_t>(), body);
}

// An ASSERT cannot be used in a function that returns a value, so a failed connect is recorded
// here and an empty connection handed back; the test then goes on and fails at its calls.
CdpConnection Open(const std::string& url) {
  auto c = OpenCdp(url);
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().Message());
  return c ? *c : CdpConnection();
}

// Calls run one after another, so the nth command gets the nth body. Once the cases are used up,
// the peer answers with the bare id.
TEST(BrowserEngineCdp, AnswersAreReadFromResultOrError) {
  struct Case {
    std::string body;  // what follows the id in the answer
    bool ok;
    std::string want;  // the result's JSON text, or the error text
  };
  // The rules these cases pin down: an error wins over a result beside it, an error that is no
  // object or has no message gets the general text, and an answer with neither member succeeds
  // with null.
  const std::vector<Case> cases = {
      {R"(,"result":{"a":1})", true, R"({"a":1})"},
      {R"(,"error":{"message":"No target with given id"},"result":{"a":1})", false, "No target with given id"},
      {R"(,"error":"bad")", false, "the browser refused the request"},
      {R"(,"error":{"code":-32000})", false, "the browser refused the request"},
      {"", true, "null"},
  };
  size_t next = 0;
  ScriptedPeer peer([&](const Json& command) {
    return std::vector<std::string>{AnswerOf(command, next < cases.size() ? cases[next++].body : "")};
  });
  auto c = Open(peer.Url());
  for (const auto& tc : cases) {
    auto got = CdpCallTimed(c, "Target.getTargets", Json::object(), std::nullopt);
    ASSERT_EQ(got.has_value(), tc.ok) << tc.body;
    EXPECT_EQ(got ? got->dump() : got.error().Message(), tc.want) << tc.body;
  }
  auto sent = peer.Received();
  ASSERT_FALSE(sent.empty());
  // Compared as exact text: the first id is 1, and without a session there is no sessionId member
  // at all.
  EXPECT_EQ(sent[0], R"({"id":1,"method":"Target.getTargets","params":{}})");
  auto with_session = CdpCallTimed(c, "Runtime.evaluate", Json{{"expression", "1"}}, std::string("S1"));
  (void)with_session;
  // The five cases used ids 1 to 5, so this sixth command carries 6.
  EXPECT_EQ(peer.Received().back(),
            R"({"id":6,"method":"Runtime.evaluate","params":{"expression":"1"},"sessionId":"S1"})");
}

// One command draws eight frames. The ids 1.0 and 1e0 equal the waiting call's id 1 in value but
// are written as floating-point numbers, and -3 is negative, so all three frames count as events
// and must not complete the call. The text that is not JSON, the array and the object without a
// method yield neither an event nor an answer.
TEST(BrowserEngineCdp, MessagesWithoutAPlainIdAreEventsAndSubscribersSeeWhatACommandCauses) {
  ScriptedPeer peer([](const Json& command) {
    return std::vector<std::string>{
        R"({"id":1.0,"method":"Page.one","params":{"n":1}})",
        R"({"id":-3,"method":"Page.two","sessionId":7})",
        R"({"id":1e0,"method":"Page.three","sessionId":"S"})",
        R"({"id":999,"method":"Page.unmatched"})",
        "not json",
        "[1,2]",
        R"({"noMethod":true})",
        AnswerOf(command, R"(,"result":{})"),
    };
  });
  auto c = Open(peer.Url());
  // Subscribed before the command is sent, so that nothing it causes can arrive ahead of the
  // receiver.
  auto early = SubscribeCdpEvents(c);
  ASSERT_TRUE(CdpCallTimed(c, "Page.enable", Json::object()).has_value());
  // Events sent before the answer are broadcast before it is delivered.
  std::vector<std::tuple<std::string, std::optional<std::string>, std::string>> seen;
  // The five seconds only keep a failing run from hanging; the events are already queued when the
  // call returns.
  for (int i = 0; i < 3; ++i) {
    auto n = early.Take(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    ASSERT_EQ(n.What, CdpReceiver::Next::Kind::kEvent);
    seen.emplace_back(n.Event.Method, n.Event.SessionId, n.Event.Params.dump());
  }
  using Seen = decltype(seen)::value_type;
  EXPECT_EQ(seen[0], Seen("Page.one", std::nullopt, R"({"n":1})"));
  // A sessionId that is not a string counts as none, and params left out read as null.
  EXPECT_EQ(seen[1], Seen("Page.two", std::nullopt, "null"));
  EXPECT_EQ(seen[2], Seen("Page.three", std::string("S"), "null"));
  // The answer to an id nobody waits for is not an event.
  auto none = early.Take(std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
  // With nothing more queued, the deadline passes and Take reports kCancelled.
  EXPECT_EQ(none.What, CdpReceiver::Next::Kind::kCancelled);
  EXPECT_EQ(PendingCalls(c), 0U);
}

// The answer is the last frame, so all 300 events have been broadcast before the receiver takes
// its first. It keeps the newest kEventRoom of them and reports the rest as a single count. Were
// the room 100, it would hear of 200 missed and then get the event with n = 200, as numbering
// starts at 0.
TEST(BrowserEngineCdp, AReceiverFarBehindIsToldHowManyItMissed) {
  ScriptedPeer peer([](const Json& command) {
    std::vector<std::string> frames;
    for (int i = 0; i < 300; ++i) frames.push_back(fmt::format(R"({{"method":"E","params":{{"n":{}}}}})", i));
    frames.push_back(AnswerOf(command, R"(,"result":{})"));
    return frames;
  });
  auto c = Open(peer.Url());
  auto slow = SubscribeCdpEvents(c);
  ASSERT_TRUE(CdpCallTimed(c, "Go", Json::object()).has_value());
  auto first = slow.Take();
  ASSERT_EQ(first.What, CdpReceiver::Next::Kind::kMissed);
  EXPECT_EQ(first.Missed, 300U - kEventRoom);
  auto oldest = slow.Take();
  ASSERT_EQ(oldest.What, CdpReceiver::Next::Kind::kEvent);
  EXPECT_EQ(oldest.Event.Params["n"], 300 - static_cast<int>(kEventRoom));
}

// Runs once with a close frame and once with a dropped socket; callers must see the same errors
// either way. A call already waiting is told the connection was lost, a call made afterwards that
// there is none.
TEST(BrowserEngineCdp, TheEndOfTheSocketFailsWaitingCallsAndLaterOnes) {
  struct Case {
    std::string how;
  };
  for (const auto& tc : std::vector<Case>{{"!close"}, {"!cut"}}) {
    ScriptedPeer peer([&](const Json& command) {
      if (command["method"] == "Hang") return std::vector<std::string>{};
      return std::vector<std::string>{tc.how};
    });
    auto c = Open(peer.Url());
    std::string waited;
    // The thread writes `waited` and the test reads it only after join, so it needs no lock.
    std::thread hanging([&] {
      auto got = CdpCallTimed(c, "Hang", Json::object());
      waited = got ? "answered" : got.error().Message();
    });
    while (peer.Received().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The wait above makes sure Hang has reached the peer and is still unanswered when End brings
    // the connection down. Without it Hang might start too late and fail with the other message.
    auto ending = CdpCallTimed(c, "End", Json::object());
    hanging.join();
    EXPECT_EQ(waited, "the connection to the browser was lost") << tc.how;
    EXPECT_FALSE(ending.has_value());
    // Later must find the channel already closed to get its own error text, so the end is awaited
    // first.
    EXPECT_TRUE(WaitChannelClosed(c, std::chrono::steady_clock::now() + std::chrono::seconds(5)));
    EXPECT_TRUE(IsConnectionClosed(c));
    auto after = CdpCallTimed(c, "Later", Json::object());
    ASSERT_FALSE(after.has_value());
    EXPECT_EQ(after.error().Message(), "the browser is not connected") << tc.how;
    EXPECT_EQ(PendingCalls(c), 0U);
  }
}

// The peer keeps back the answer to Slow and sends it just ahead of the answer to Fast. By then
// the call with id 1 has given up, so its answer must be discarded and Fast, with id 2, must
// receive its own.
TEST(BrowserEngineCdp, ACallNotAnsweredInItsLimitNamesTheMethodAndALateAnswerIsDropped) {
  std::vector<std::string> late;
  ScriptedPeer peer([&](const Json& command) {
    if (command["method"] == "Slow") {
      late.push_back(AnswerOf(command, R"(,"result":{"late":true})"));
      return std::vector<std::string>{};
    }
    auto frames = late;
    late.clear();
    frames.push_back(AnswerOf(command, R"(,"result":{"fast":true})"));
    return frames;
  });
  // `auto` makes a copy here, while CdpLimits() itself is assigned through, so the old values can
  // be put back.
  auto saved = CdpLimits();
  CdpLimits().Command = std::chrono::milliseconds(200);
  auto c = Open(peer.Url());
  auto slow = CdpCallTimed(c, "Slow", Json::object());
  // Restored before the first ASSERT, which would leave the test early and keep the short limit
  // for later tests. Fast also runs under the usual limit this way.
  CdpLimits() = saved;
  ASSERT_FALSE(slow.has_value());
  // The limit is worded in whole seconds, so 200 ms reads as 0s.
  EXPECT_EQ(slow.error().Message(), "Slow was not answered in 0s");
  auto fast = CdpCallTimed(c, "Fast", Json::object());
  ASSERT_TRUE(fast.has_value());
  EXPECT_EQ(fast->dump(), R"({"fast":true})");
  EXPECT_EQ(PendingCalls(c), 0U);
}

TEST(BrowserEngineCdp, ConnectingFailsWithTheReason) {
  // A closed port refuses; a listener that never finishes the handshake
  // runs out the connect limit.
  asio::io_context io;
  // Port 0 lets the system choose a free port. The kernel completes TCP connects to a listening
  // socket even when nobody accepts them, so the client connects and then waits for a WebSocket
  // handshake that never comes.
  asio::ip::tcp::acceptor silent(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  uint16_t closed_port = 0;
  {
    // Bound only to learn a port number; the acceptor closes at the end of the block, after which
    // connecting there is refused.
    asio::ip::tcp::acceptor gone(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    closed_port = gone.local_endpoint().port();
  }
  auto refused = OpenCdp(fmt::format("ws://127.0.0.1:{}/devtools/browser/x", closed_port));
  ASSERT_FALSE(refused.has_value());
  // Only the fixed beginning is compared, since the reason after the colon comes from the system.
  EXPECT_TRUE(refused.error().Message().starts_with("the browser would not accept a connection: "))
      << refused.error().Message();
  auto saved = CdpLimits();
  CdpLimits().Connect = std::chrono::milliseconds(300);
  auto hung = OpenCdp(fmt::format("ws://127.0.0.1:{}/devtools/browser/x", silent.local_endpoint().port()));
  CdpLimits() = saved;
  ASSERT_FALSE(hung.has_value());
  EXPECT_EQ(hung.error().Message(), "the browser did not finish accepting a connection in 0s");
}

// Walks through three connects: the same address while open, the same address after a cut, and
// another address. A cut turns the open page into a leftover, known by its target id, and a new
// address drops leftovers and restored sites.
TEST(BrowserEngineCdp, ReconnectingResetsThePageRegistryByWhetherTheAddressChanged) {
  ScriptedPeer a([](const Json& command) {
    if (command["method"] == "Quit") return std::vector<std::string>{"!cut"};
    return std::vector<std::string>{AnswerOf(command, R"(,"result":{})")};
  });
  ScriptedPeer b([](const Json& command) { return std::vector<std::string>{AnswerOf(command, R"(,"result":{})")}; });
  auto& registry = PageRegistry::Process();
  ConnectionCache cache;
  auto first = ConnectBrowser(cache, a.Url());
  ASSERT_TRUE(first.has_value());
  auto page = [&](const std::string& id) {
    return PageHandle{.TargetId = id, .SessionId = "s" + id, .Connection = *first, .Record = nullptr};
  };
  // A slot is reserved first and the page then registered under number 1, the key looked up in
  // Gone below.
  ASSERT_TRUE(std::holds_alternative<SlotGranted>(registry.ReservePageSlot()));
  registry.RegisterPage(1, page("T1"), false);
  // The same open connection is handed out again and the pages stay.
  auto again = ConnectBrowser(cache, a.Url());
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(*again == *first);
  EXPECT_EQ(registry.Look().Pages, 1U);
  (void)CdpCallTimed(*first, "Quit", Json::object());
  ASSERT_TRUE(WaitChannelClosed(*first, std::chrono::steady_clock::now() + std::chrono::seconds(5)));
  auto renewed = ConnectBrowser(cache, a.Url());
  ASSERT_TRUE(renewed.has_value());
  // Connections compare by identity: the address is the same, yet this is a new one.
  EXPECT_FALSE(*renewed == *first);
  auto view = registry.Look();
  EXPECT_EQ(view.Pages, 0U);
  EXPECT_EQ(view.Gone.at(1), PageGoneReason::kConnectionLost);
  // The address did not change, so T1 may still be open in the browser and is remembered as a
  // leftover.
  EXPECT_EQ(view.Leftover, std::vector<std::string>{"T1"});
  // Call ids start again at 1 on the new connection.
  ASSERT_TRUE(CdpCallTimed(*renewed, "Ping", Json::object()).has_value());
  // Peer `a` lists the commands of both its connections together, so the last entry is the one
  // sent on the new connection.
  EXPECT_EQ(a.Received().back(), R"({"id":1,"method":"Ping","params":{}})");
  // Gives the registry a restored site, so that the zero checked after the move shows a reset.
  registry.MarkSiteRestored("example.com");
  auto moved = ConnectBrowser(cache, b.Url());
  ASSERT_TRUE(moved.has_value());
  view = registry.Look();
  EXPECT_EQ(view.Gone.at(1), PageGoneReason::kConnectionLost);  // no pages were left to be told otherwise
  EXPECT_TRUE(view.Leftover.empty());
  EXPECT_EQ(view.RestoredSites, 0U);
  registry.TakeConversationPages(1);
}

}  // namespace
}  // namespace kuv::desktop::browser
