#include "shared/link/link.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include "base/executor.h"
#include "shared/link/carry.h"
#include "shared/link/signal.h"
#include "shared/link/stream.h"
#include "shared/link/testpeer.h"
#include "shared/link/wire.h"
#include "shared/shell/services.h"
#include "shared/tools/mod/runner.h"

namespace kuv::desktop {
namespace {

namespace asio = boost::asio;
using testing::Peer;
using testing::PeerRead;
using testing::PeerSend;
using testing::PeerSocket;
using testing::RunSync;

constexpr std::string_view kToken = "tok-SECRET-4711";

// The link's log lines, kept for the test that reads them.
class LogLines {
 public:
  LogLines() {
    SetLinkLogSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogLines() { SetLinkLogSink({}); }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  bool Has(std::string_view line) {
    auto all = Lines();
    return std::find(all.begin(), all.end(), fmt::format("link: {}\n", line)) != all.end();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Every log line, whatever the test: none may hold the token.
void ExpectNoToken(LogLines& log) {
  for (const auto& line : log.Lines()) EXPECT_EQ(line.find(kToken), std::string::npos) << line;
}

asio::io_context& IO() { return base::Executor::Process().IO(); }

struct Recorded {
  std::mutex mu;
  std::vector<bool> states;
  int needs = 0;
  std::vector<std::chrono::steady_clock::time_point> needs_at;
  std::condition_variable cv;
};

LinkOptions RecordingOptions(const std::shared_ptr<Recorded>& rec) {
  return LinkOptions{
      .RequestCredential =
          [rec] {
            std::lock_guard lock(rec->mu);
            ++rec->needs;
            rec->needs_at.push_back(std::chrono::steady_clock::now());
            rec->cv.notify_all();
          },
      .OnLinkState =
          [rec](bool up) {
            std::lock_guard lock(rec->mu);
            rec->states.push_back(up);
            rec->cv.notify_all();
          },
      .Runs = {{"current_time", 1}},
  };
}

// A wait whose runtime goes first never removes itself from the signal; a
// later wake must touch nothing of that runtime (under the address
// sanitizer, the old form read the freed runtime here). A wait still
// running is woken.
TEST(SignalTest, AWaitDroppedWithItsRuntimeLeavesNothingOfItBehind) {
  WakeAll signal;
  {
    asio::io_context io;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { (void)co_await WaitSignalOr(signal, std::chrono::hours(1)); },
        asio::detached);
    io.run_for(std::chrono::milliseconds(20));
  }
  signal.Fire();

  asio::io_context io;
  bool woken = false;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { woken = co_await WaitSignalOr(signal, std::chrono::seconds(30)); },
      asio::detached);
  io.run_for(std::chrono::milliseconds(20));
  signal.Fire();
  io.run_for(std::chrono::seconds(5));
  EXPECT_TRUE(woken);
}

TEST(LinkWire, SocketAddresses) {
  struct Case {
    std::string_view server, base;
  } cases[] = {
      {"http://127.0.0.1:8080", "ws://127.0.0.1:8080"},   {"http://127.0.0.1:8080///", "ws://127.0.0.1:8080"},
      {"https://example.org/x/", "wss://example.org/x"},  {"example.org", "wss://example.org"},
      {"HTTP://example.org", "wss://HTTP://example.org"},
  };
  for (const auto& c : cases) EXPECT_EQ(LinkSocketAddress(c.server), c.base) << c.server;
}

TEST(LinkWire, HelloAndRefusalTexts) {
  std::map<std::string, int64_t> all = LinkTools();
  EXPECT_EQ(EncodeLinkRecord({.Type = "authenticate", .Token = "t\"1", .Runs = all}),
            R"({"type":"authenticate","token":"t\"1","runs":{"browser":5,"current_time":1,"edit_file":2,)"
            R"("find_files":1,"machine_info":1,"read_file":2,"read_image":1,"search_files":1,"skill_install":1,)"
            R"("skill_run":1,"terminal":3,"write_file":2}})");
  EXPECT_EQ(EncodeLinkRecord({.Type = "authenticate", .Token = "t"}), R"({"type":"authenticate","token":"t"})");
  EXPECT_EQ(EncodeLinkRecord({.Type = "refused", .Ticket = "k", .Reason = "no"}),
            R"({"type":"refused","ticket":"k","reason":"no"})");
  // Only tools with an answer here are offered; the browser waits for its
  // tool.
  auto offered = OfferedTools();
  EXPECT_FALSE(offered.contains("browser"));
  for (const auto& [name, version] : offered) EXPECT_EQ(all.at(name), version);
}

TEST(LinkWire, OpenRequests) {
  struct Case {
    std::string_view text;
    bool readable;
    std::string_view type = "", ticket = "", kind = "", host = "";
    uint16_t port = 0;
  } cases[] = {
      {R"({"type":"linked","ticket":"","reason":""})", true, "linked"},
      {R"({"type":"open","ticket":"t1","kind":"tcp","host":"db","port":5432,"reason":"x"})", true, "open", "t1", "tcp",
       "db", 5432},
      {R"({"type":"open","ticket":"t2"})", true, "open", "t2"},
      {R"({"type":"open","port":65535})", true, "open", "", "", "", 65535},
      {R"({"ticket":"t"})", false},
      {R"({"type":"open","port":70000})", false},
      {R"({"type":"open","port":-1})", false},
      {R"({"type":"open","port":1.5})", false},
      {R"({"type":"open","type":"linked"})", false},
      {R"({"type":"open","kind":3})", false},
      {R"({"type":"open"} x)", false},
      {R"(["open"])", false},
      {R"({"type":"linked","other":1,"other":2})", true, "linked"},
  };
  for (const auto& c : cases) {
    auto r = ReadOpenRequest(c.text);
    ASSERT_EQ(r.has_value(), c.readable) << c.text;
    if (!r) continue;
    EXPECT_EQ(r->Type, c.type) << c.text;
    EXPECT_EQ(r->Ticket, c.ticket) << c.text;
    EXPECT_EQ(r->Kind, c.kind) << c.text;
    EXPECT_EQ(r->Host, c.host) << c.text;
    EXPECT_EQ(r->Port, c.port) << c.text;
  }
}

// How the server's side of a session behaves after reading the hello.
enum class Script { kCloseAtOnce, kLinkedThenClose, kLinkedThenDrop, kDropAtOnce, kLinkedThenWait, kNoise };

struct SessionCase {
  Script script;
  SessionEnd end;
  std::vector<bool> states;
  std::string_view last_log;
};

TEST(LinkSession, EndsByTheTable) {
  SessionCase cases[] = {
      {Script::kCloseAtOnce, SessionEnd::kNeedCredential, {}, "the credential was refused"},
      {Script::kDropAtOnce, SessionEnd::kNeedCredential, {}, "the credential was refused"},
      {Script::kLinkedThenClose, SessionEnd::kRetry, {true, false}, "the link closed"},
      {Script::kLinkedThenDrop, SessionEnd::kReconnect, {true, false}, "the link closed"},
      {Script::kNoise, SessionEnd::kRetry, {true, false}, "the link closed"},
  };
  for (const auto& c : cases) {
    LogLines log;
    // Written on the peer's thread, read here once the session has ended.
    std::mutex hello_mu;
    std::string hello;
    Peer peer([&](std::shared_ptr<PeerSocket> ws, std::string) -> asio::awaitable<void> {
      std::string said = co_await PeerRead(*ws);
      {
        std::lock_guard lock(hello_mu);
        hello = std::move(said);
      }
      boost::system::error_code ec;
      switch (c.script) {
        case Script::kCloseAtOnce:
          co_await ws->async_close(boost::beast::websocket::close_code::policy_error,
                                   asio::redirect_error(asio::use_awaitable, ec));
          break;
        case Script::kDropAtOnce:
          boost::beast::get_lowest_layer(*ws).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
          break;
        case Script::kNoise:
          co_await PeerSend(*ws, R"({"type":"linked"})", false);
          co_await PeerSend(*ws, R"({"type":"linked","ticket":"","reason":""})", false);
          co_await PeerSend(*ws, R"({"type":"refused"})", false);
          co_await PeerSend(*ws, R"({"port":70000})", false);
          co_await PeerSend(*ws, "not json", false);
          co_await PeerSend(*ws, "bytes", true);
          co_await ws->async_ping({}, asio::redirect_error(asio::use_awaitable, ec));
          co_await ws->async_close(boost::beast::websocket::close_code::normal,
                                   asio::redirect_error(asio::use_awaitable, ec));
          break;
        case Script::kLinkedThenClose:
          co_await PeerSend(*ws, R"({"type":"linked"})", false);
          co_await ws->async_close(boost::beast::websocket::close_code::going_away,
                                   asio::redirect_error(asio::use_awaitable, ec));
          break;
        case Script::kLinkedThenDrop:
          co_await PeerSend(*ws, R"({"type":"linked"})", false);
          boost::beast::get_lowest_layer(*ws).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
          break;
        default: break;
      }
    });
    auto rec = std::make_shared<Recorded>();
    auto state = std::make_shared<LinkState>(RecordingOptions(rec));
    auto end = RunSync(RunLink(state, peer.Server(), std::string(kToken)), IO());
    EXPECT_EQ(end, c.end) << static_cast<int>(c.script);
    EXPECT_EQ(rec->states, c.states) << static_cast<int>(c.script);
    std::string said;
    {
      std::lock_guard lock(hello_mu);
      said = hello;
    }
    EXPECT_EQ(said, fmt::format(R"(text:{{"type":"authenticate","token":"{}","runs":{{"current_time":1}}}})", kToken));
    auto lines = log.Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), fmt::format("link: {}\n", c.last_log)) << static_cast<int>(c.script);
    EXPECT_EQ(lines.front(), fmt::format("link: connecting to ws://127.0.0.1:{}/v1/link\n", peer.Port()));
    EXPECT_FALSE(state->Up());
    ExpectNoToken(log);
  }
}

TEST(LinkSession, ReplacementSignalReconnectsOnlyAWaitingSession) {
  LogLines log;
  std::atomic<bool> linked_sent{false};
  Peer peer([&](std::shared_ptr<PeerSocket> ws, std::string) -> asio::awaitable<void> {
    (void)co_await PeerRead(*ws);
    co_await PeerSend(*ws, R"({"type":"linked"})", false);
    linked_sent = true;
    (void)co_await PeerRead(*ws);
  });
  auto rec = std::make_shared<Recorded>();
  auto state = std::make_shared<LinkState>(RecordingOptions(rec));
  // A signal with nobody waiting is not remembered.
  state->ReconnectSignal().Fire();
  // A signal given while the session handles a message is lost too, so it
  // is given until the session has ended.
  std::atomic<bool> ended{false};
  std::thread firer([&] {
    {
      std::unique_lock lock(rec->mu);
      rec->cv.wait(lock, [&] { return !rec->states.empty(); });
    }
    while (!ended) {
      state->ReconnectSignal().Fire();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  auto end = RunSync(RunLink(state, peer.Server(), std::string(kToken)), IO());
  ended = true;
  firer.join();
  EXPECT_EQ(end, SessionEnd::kReconnect);
  EXPECT_TRUE(log.Has("reconnecting with the replacement credential"));
  EXPECT_EQ(log.Lines().back(), "link: the link closed\n");
  EXPECT_EQ(rec->states, (std::vector<bool>{true, false}));
}

TEST(LinkSession, ConnectFailureIsARetry) {
  LogLines log;
  uint16_t port = 0;
  {
    Peer gone([](std::shared_ptr<PeerSocket>, std::string) -> asio::awaitable<void> { co_return; });
    port = gone.Port();
  }
  auto rec = std::make_shared<Recorded>();
  auto state = std::make_shared<LinkState>(RecordingOptions(rec));
  auto end = RunSync(RunLink(state, fmt::format("http://127.0.0.1:{}/", port), std::string(kToken)), IO());
  EXPECT_EQ(end, SessionEnd::kRetry);
  ASSERT_EQ(log.Lines().size(), 2U);
  EXPECT_TRUE(log.Lines()[1].starts_with("link: could not connect: ")) << log.Lines()[1];
  EXPECT_EQ(rec->needs, 0);
}

TEST(LinkTask, RefusedCredentialBacksOffAndAsksAgain) {
  LogLines log;
  std::atomic<int> attempts{0};
  Peer peer([&](std::shared_ptr<PeerSocket> ws, std::string) -> asio::awaitable<void> {
    ++attempts;
    (void)co_await PeerRead(*ws);
    boost::system::error_code ec;
    co_await ws->async_close(boost::beast::websocket::close_code::policy_error,
                             asio::redirect_error(asio::use_awaitable, ec));
  });
  auto rec = std::make_shared<Recorded>();
  auto options = RecordingOptions(rec);
  options.FirstDelay = std::chrono::milliseconds(40);
  options.LongestDelay = std::chrono::milliseconds(160);
  auto state = std::make_shared<LinkState>(options);
  GiveLinkCredential(state, peer.Server(), "garbage");
  {
    std::unique_lock lock(rec->mu);
    ASSERT_TRUE(rec->cv.wait_for(lock, std::chrono::seconds(20), [&] { return rec->needs >= 5; }));
  }
  StopLink(*state);
  EXPECT_FALSE(state->Running());
  std::lock_guard lock(rec->mu);
  // 40, 80, 160, 160 ms between the asks (each follows a refused attempt).
  std::chrono::milliseconds least[] = {std::chrono::milliseconds(40), std::chrono::milliseconds(80),
                                       std::chrono::milliseconds(160), std::chrono::milliseconds(160)};
  for (size_t i = 0; i < 4; ++i) EXPECT_GE(rec->needs_at[i + 1] - rec->needs_at[i], least[i]) << i;
  EXPECT_TRUE(rec->states.empty());
  EXPECT_TRUE(log.Has("starting"));
  EXPECT_TRUE(log.Has("the credential was refused"));
}

TEST(LinkTask, CredentialsStartReplaceAndStop) {
  LogLines log;
  std::mutex mu;
  std::vector<std::string> hellos;
  Peer peer([&](std::shared_ptr<PeerSocket> ws, std::string) -> asio::awaitable<void> {
    auto hello = co_await PeerRead(*ws);
    {
      std::lock_guard lock(mu);
      hellos.push_back(hello);
    }
    co_await PeerSend(*ws, R"({"type":"linked"})", false);
    while ((co_await PeerRead(*ws)).starts_with("text")) {
    }
  });
  auto rec = std::make_shared<Recorded>();
  auto state = std::make_shared<LinkState>(RecordingOptions(rec));
  auto wait_states = [&](size_t n) {
    std::unique_lock lock(rec->mu);
    return rec->cv.wait_for(lock, std::chrono::seconds(20), [&] { return rec->states.size() >= n; });
  };
  GiveLinkCredential(state, peer.Server(), "one");
  ASSERT_TRUE(wait_states(1));
  // The same credential again: nothing is interrupted.
  GiveLinkCredential(state, peer.Server(), "one");
  // Another one: the session ends and the next presents it. (A session
  // still handling "linked" would not hear the signal: it is given once the
  // session waits again.)
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  GiveLinkCredential(state, peer.Server(), "two");
  ASSERT_TRUE(wait_states(3));
  StopLink(*state);
  EXPECT_EQ(rec->states, (std::vector<bool>{true, false, true, false}));
  EXPECT_FALSE(state->Running());
  EXPECT_FALSE(state->Up());
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(hellos.size(), 2U);
    EXPECT_NE(hellos[0].find(R"("token":"one")"), std::string::npos);
    EXPECT_NE(hellos[1].find(R"("token":"two")"), std::string::npos);
  }
  EXPECT_TRUE(log.Has("a fresh credential, for the link already running"));
  EXPECT_TRUE(log.Has("a replacement credential: reconnecting on it"));
  // Stopped with the link down: nothing more is called.
  StopLink(*state);
  EXPECT_EQ(rec->states.size(), 4U);
  // An empty credential starts a task that stops at once.
  GiveLinkCredential(state, peer.Server(), "");
  for (int i = 0; i < 200 && state->Running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(state->Running());
  EXPECT_TRUE(log.Has("stopped: there is no credential"));
}

// The server's side of one call: the control socket asks for a stream of
// `kind`, the stream's messages are played, and what comes back is kept.
struct CallRun {
  std::string target;
  std::string stream_hello;
  std::vector<std::string> answers;  // every message after the request, up to the end
  std::vector<std::string> control;  // texts on the control socket after the hello
};

CallRun PlayCall(std::string kind, std::function<asio::awaitable<void>(PeerSocket&)> send_request,
                 std::function<asio::awaitable<void>(PeerSocket&, CallRun&)> after = {}) {
  CallRun run;
  std::promise<void> done;
  std::atomic<bool> finished{false};
  Peer peer([&](std::shared_ptr<PeerSocket> ws, std::string target) -> asio::awaitable<void> {
    if (target == "/v1/link") {
      (void)co_await PeerRead(*ws);
      co_await PeerSend(*ws, R"({"type":"linked"})", false);
      co_await PeerSend(
          *ws, fmt::format(R"({{"type":"open","ticket":"T-1","kind":"{}","host":"127.0.0.1","port":1}})", kind), false);
      for (;;) {
        auto got = co_await PeerRead(*ws);
        if (!got.starts_with("text:")) break;
        run.control.push_back(got);
        if (!finished.exchange(true)) done.set_value();
      }
      co_return;
    }
    run.target = target;
    run.stream_hello = co_await PeerRead(*ws);
    co_await send_request(*ws);
    if (after) {
      co_await after(*ws, run);
    } else {
      for (;;) {
        auto got = co_await PeerRead(*ws);
        run.answers.push_back(got);
        if (!got.starts_with("text:") && !got.starts_with("binary:")) break;
      }
    }
    if (!finished.exchange(true)) done.set_value();
  });
  auto rec = std::make_shared<Recorded>();
  auto state = std::make_shared<LinkState>(RecordingOptions(rec));
  GiveLinkCredential(state, peer.Server(), std::string(kToken));
  EXPECT_EQ(done.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  StopLink(*state);
  return run;
}

asio::awaitable<void> SendParts(PeerSocket& ws, std::vector<std::string> parts) {
  for (auto& p : parts) co_await PeerSend(ws, p, true);
}

TEST(LinkStream, CallFramingAndAnswer) {
  LogLines log;
  auto run = PlayCall("call", [](PeerSocket& ws) -> asio::awaitable<void> {
    co_await PeerSend(ws, R"({"tool":)", true);
    co_await PeerSend(ws, "ignored", false);
    boost::system::error_code ec;
    co_await ws.async_ping({}, asio::redirect_error(asio::use_awaitable, ec));
    co_await PeerSend(ws, R"("Current_time",)", true);
    co_await PeerSend(ws, R"("args":null})", true);
    co_await PeerSend(ws, "", true);
  });
  EXPECT_EQ(run.target, "/v1/link/stream?ticket=T-1");
  EXPECT_EQ(run.stream_hello, fmt::format(R"(text:{{"type":"authenticate","token":"{}"}})", kToken));
  EXPECT_EQ(run.answers, (std::vector<std::string>{
                             R"(binary:{"ok":false,"kind":"failed","message":"this version of the chat application )"
                             R"(does not know the ability \"Current_time\""})",
                             "close:0"}));
  EXPECT_TRUE(run.control.empty());
  ExpectNoToken(log);
}

TEST(LinkStream, RequestLimitAndEarlyEnds) {
  // {"tool":"x","args":"aaa…"} padded to exactly the limit.
  std::string head = R"({"tool":"x","args":")";
  std::string whole = head + std::string(kMaxCallBytes - head.size() - 2, 'a') + "\"}";
  ASSERT_EQ(whole.size(), kMaxCallBytes);
  std::string unknown_x =
      R"(binary:{"ok":false,"kind":"failed","message":"this version of the chat application does not know the ability \"x\""})";
  struct Case {
    std::string name;
    std::vector<std::string> parts;
    bool end_with_empty;
    bool bad_arguments;
  } cases[] = {
      {"exactly the limit", {whole.substr(0, 1000), whole.substr(1000)}, true, false},
      {"one byte past", {whole.substr(0, 1000), whole.substr(1000, whole.size() - 1001), "a\"}"}, true, true},
      {"closed without the empty message", {R"({"tool":"x"})"}, false, false},
      {"nothing", {}, true, true},
      {"no tool", {R"({"args":{}})"}, true, true},
  };
  for (auto& c : cases) {
    auto run = PlayCall(
        "call",
        [&](PeerSocket& ws) -> asio::awaitable<void> {
          co_await SendParts(ws, c.parts);
          if (c.end_with_empty) {
            co_await PeerSend(ws, "", true);
          } else {
            boost::system::error_code ec;
            co_await ws.async_close(boost::beast::websocket::close_code::normal,
                                    asio::redirect_error(asio::use_awaitable, ec));
          }
        },
        c.end_with_empty ? std::function<asio::awaitable<void>(PeerSocket&, CallRun&)>{}
                         : [](PeerSocket&, CallRun& r) -> asio::awaitable<void> {
          r.answers.push_back("sent early close");
          co_return;
        });
    if (!c.end_with_empty) continue;  // the answer's send fails; the call still ran
    ASSERT_EQ(run.answers.size(), 2U) << c.name;
    if (c.bad_arguments) {
      EXPECT_TRUE(run.answers[0].starts_with(
          R"(binary:{"ok":false,"kind":"bad_arguments","message":"the arguments could not be read: )"))
          << c.name << ": " << run.answers[0].substr(0, 200);
    } else {
      EXPECT_EQ(run.answers[0], unknown_x) << c.name;
    }
    EXPECT_EQ(run.answers[1], "close:0") << c.name;
  }
}

TEST(LinkStream, KindsOtherThanCallAreCarriedAndRefusedUnlessAllowed) {
  auto dir = std::filesystem::temp_directory_path() / fmt::format("kuvlink-carry-{}", ::getpid());
  std::filesystem::create_directories(dir);
  SetStateDir(dir);
  for (std::string kind : {"Call", "call ", "tcp", ""}) {
    auto run = PlayCall(kind, [](PeerSocket&) -> asio::awaitable<void> { co_return; });
    EXPECT_TRUE(run.target.empty()) << kind;
    ASSERT_EQ(run.control.size(), 1U) << kind;
    EXPECT_EQ(run.control[0],
              R"(text:{"type":"refused","ticket":"T-1","reason":"this computer does not carry connections to )"
              R"(127.0.0.1:1; the person can allow it in the chat application"})")
        << kind;
  }
  std::filesystem::remove_all(dir);
}

TEST(LinkCarry, AllowListMatchesHostCaseAndExactPort) {
  auto file = std::filesystem::temp_directory_path() / fmt::format("kuvlink-allow-{}.json", ::getpid());
  {
    std::ofstream out(file);
    out << R"({"allow":["DB.Example.org:5432","127.0.0.1:22",7]})";
  }
  struct Case {
    std::string_view host;
    uint16_t port;
    bool allowed;
  } cases[] = {
      {"db.example.org", 5432, true}, {"DB.EXAMPLE.ORG", 5432, true}, {"db.example.org", 5433, false},
      {"127.0.0.1", 22, true},        {"127.0.0.2", 22, false},       {"evil.org", 5432, false},
  };
  for (const auto& c : cases) EXPECT_EQ(CarryAllowed(file, c.host, c.port), c.allowed) << c.host << ":" << c.port;
  EXPECT_FALSE(CarryAllowed(file.string() + ".missing", "127.0.0.1", 22));
  std::filesystem::remove(file);
}

TEST(LinkCarry, CarriesBytesBothWaysWhenAllowed) {
  // The target: echoes what it reads, upper-cased, then closes its side.
  asio::io_context target_io;
  asio::ip::tcp::acceptor acceptor(target_io, {asio::ip::make_address("127.0.0.1"), 0});
  uint16_t port = acceptor.local_endpoint().port();
  std::thread target([&] {
    auto s = acceptor.accept();
    std::string got;
    boost::system::error_code ec;
    std::array<char, 256> buf{};
    for (;;) {
      size_t n = s.read_some(asio::buffer(buf), ec);
      if (ec) break;
      got.append(buf.data(), n);
    }
    for (char& ch : got) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    asio::write(s, asio::buffer(got), ec);
    s.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  });
  auto dir = std::filesystem::temp_directory_path() / fmt::format("kuvlink-carry2-{}", ::getpid());
  std::filesystem::create_directories(dir);
  {
    std::ofstream out(dir / "carried.json");
    out << fmt::format(R"({{"allow":["127.0.0.1:{}"]}})", port);
  }
  SetStateDir(dir);
  CallRun run;
  std::promise<void> done;
  Peer peer([&](std::shared_ptr<PeerSocket> ws, std::string t) -> asio::awaitable<void> {
    if (t == "/v1/link") {
      (void)co_await PeerRead(*ws);
      co_await PeerSend(*ws, R"({"type":"linked"})", false);
      co_await PeerSend(
          *ws, fmt::format(R"({{"type":"open","ticket":"C","kind":"tcp","host":"127.0.0.1","port":{}}})", port), false);
      while ((co_await PeerRead(*ws)).starts_with("text")) {
      }
      co_return;
    }
    run.stream_hello = co_await PeerRead(*ws);
    co_await PeerSend(*ws, "hello ", true);
    co_await PeerSend(*ws, "there", true);
    co_await PeerSend(*ws, "", true);
    for (;;) {
      auto got = co_await PeerRead(*ws);
      run.answers.push_back(got);
      if (got == "binary:") break;
    }
    done.set_value();
  });
  auto rec = std::make_shared<Recorded>();
  auto state = std::make_shared<LinkState>(RecordingOptions(rec));
  GiveLinkCredential(state, peer.Server(), std::string(kToken));
  ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  StopLink(*state);
  target.join();
  std::string joined;
  for (const auto& a : run.answers) joined += a.substr(7);
  EXPECT_EQ(joined, "HELLO THERE");
  EXPECT_EQ(run.answers.back(), "binary:");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kuv::desktop
