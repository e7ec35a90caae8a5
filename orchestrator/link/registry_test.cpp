// The registry behind a loopback HTTP listener, with the WebSocket client
// of net playing the chat application.
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>

#include "base/jsonenc.h"
#include "link/link.h"
#include "link/state.h"
#include "net/websocket.h"
#include "testing/eventually.h"
#include "testing/result.h"

namespace kuv::link {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using base::Context;
using namespace std::chrono_literals;

// Tokens the test hands out: "tok-<user>-<device>" for each registered
// pair, valid until revoked.
class Tokens {
 public:
  std::string Issue(int64_t user, const std::string& device, base::Time expires = {}) {
    std::lock_guard l(mu_);
    std::string token = fmt::format("tok-{}-{}", user, device);
    valid_[token] = Access{user, 7, device, expires, true};
    return token;
  }
  void Revoke(const std::string& token) {
    std::lock_guard l(mu_);
    valid_.erase(token);
  }
  Access Check(std::string_view token) {
    std::lock_guard l(mu_);
    auto it = valid_.find(std::string(token));
    return it == valid_.end() ? Access{} : it->second;
  }

 private:
  std::mutex mu_;
  std::map<std::string, Access> valid_;
};

// The two routes on a listener of its own loop, as the HTTP server hands
// them over. A stepped server has no thread: the test runs its loop.
class Server {
 public:
  explicit Server(Registry& r, bool stepped = false)
      : registry_(r), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    asio::co_spawn(io_, Accept(), asio::detached);
    if (!stepped) thread_ = std::thread([this] { io_.run(); });
  }
  ~Server() {
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }
  std::string URL(std::string_view path) const {
    return fmt::format("ws://127.0.0.1:{}{}", acceptor_.local_endpoint().port(), path);
  }
  asio::io_context& Loop() { return io_; }

 private:
  asio::awaitable<void> Accept() {
    for (;;) {
      auto sock = co_await acceptor_.async_accept(asio::use_awaitable);
      asio::co_spawn(io_, Serve(std::move(sock)), asio::detached);
    }
  }
  asio::awaitable<void> Serve(asio::ip::tcp::socket sock) {
    beast::tcp_stream stream(std::move(sock));
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    beast::error_code ec;
    co_await http::async_read(stream, buffer, req, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    std::string target(req.target());
    if (target == "/v1/link") {
      co_await registry_.ServeControl(std::move(req), stream);
    } else if (target.starts_with("/v1/link/stream?ticket=")) {
      co_await registry_.ServeStream(target.substr(23), std::move(req), stream);
    }
  }

  Registry& registry_;
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
};

// The deadlines of a test, taken from any of its threads and cancelled
// when it ends: a deadline's timer left pending would fire as the process
// exits, after the error it reports is gone.
class Deadlines {
 public:
  Context Within(std::chrono::milliseconds d) {
    auto [ctx, cancel] = base::WithTimeout(Context::Background(), d);
    std::lock_guard l(mu_);
    cancels_.push_back(std::move(cancel));
    return ctx;
  }
  void CancelAll() {
    std::vector<base::CancelFunc> taken;
    {
      std::lock_guard l(mu_);
      taken.swap(cancels_);
    }
    for (auto& cancel : taken) cancel();
  }

 private:
  std::mutex mu_;
  std::vector<base::CancelFunc> cancels_;
};

Deadlines deadlines;

Context Within(std::chrono::milliseconds d = 10s) { return deadlines.Within(d); }

std::string Hello(const std::string& token, const base::Json& runs = base::Json::object()) {
  base::Json j = {{"type", "authenticate"}, {"token", token}};
  if (!runs.empty()) j["runs"] = runs;
  return j.dump();
}

// One chat application: its control socket and the streams it opens.
struct ChatApp {
  ChatApp(Server& s, std::string tok) : server(s), token(std::move(tok)) {}

  base::Result<> Link(const base::Json& runs = base::Json::object()) {
    auto ws = net::BlockingWebSocket::Dial(Within(), server.URL("/v1/link"));
    if (!ws) return base::Fail(ws.error());
    control = std::move(*ws);
    if (auto w = control.Write(Within(), {net::MessageKind::kText, Hello(token, runs)}); !w) return w;
    auto linked = Next();
    if (!linked) return base::Fail(linked.error());
    if ((*linked)["type"] != "linked") return base::Fail("not linked: " + linked->dump());
    return {};
  }
  // The next control message.
  base::Result<base::Json> Next(std::chrono::milliseconds within = 10s) {
    auto m = control.Read(Within(within));
    if (!m) return base::Fail(m.error());
    auto j = base::ParseJson(m->Data);
    if (!j) return base::Fail("not JSON: " + m->Data);
    return *j;
  }
  base::Result<net::BlockingWebSocket> Open(const std::string& ticket, const std::string& as = "") {
    auto ws = net::BlockingWebSocket::Dial(Within(), server.URL("/v1/link/stream?ticket=" + ticket));
    if (!ws) return ws;
    if (auto w = ws->Write(Within(), {net::MessageKind::kText, Hello(as.empty() ? token : as)}); !w) {
      return base::Fail(w.error());
    }
    return ws;
  }

  Server& server;
  std::string token;
  net::BlockingWebSocket control;
};

// Everything read from a stream up to its empty binary message.
std::string ReadRequest(net::BlockingWebSocket& s) {
  std::string got;
  for (;;) {
    auto m = s.Read(Within());
    if (!m || (m->Kind == net::MessageKind::kBinary && m->Data.empty())) return got;
    if (m->Kind == net::MessageKind::kBinary) got += m->Data;
  }
}

void Answer(net::BlockingWebSocket& s, const std::string& bytes) {
  if (!bytes.empty()) {
    ASSERT_TRUE(s.Write(Within(), {net::MessageKind::kBinary, bytes}));
  }
  ASSERT_TRUE(s.Write(Within(), {net::MessageKind::kBinary, ""}));
}

std::optional<net::CloseStatus> ClosedWith(net::BlockingWebSocket& s) {
  for (;;) {
    auto m = s.Read(Within());
    if (!m) return s.PeerClose();
  }
}

class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override { Make({}); }
  void TearDown() override { deadlines.CancelAll(); }
  void Make(Timing t) {
    server.reset();
    registry = std::make_unique<Registry>([this](std::string_view tok) { return tokens.Check(tok); },
                                          std::vector<std::string>{"*.example.com"}, logging::Logger(), t);
    server = std::make_unique<Server>(*registry);
  }
  ChatApp App(int64_t user, const std::string& device) { return ChatApp(*server, tokens.Issue(user, device)); }

  Tokens tokens;
  std::unique_ptr<Registry> registry;
  std::unique_ptr<Server> server;
};

TEST_F(LinkTest, TheFirstMessageDecidesWhetherTheLinkIsTaken) {
  tokens.Issue(1, "mac");
  struct Case {
    std::string name, first;
    uint16_t code;
    std::string reason;
  } cases[] = {
      {"a token nobody issued", Hello("forged"), 1008, "invalid token"},
      {"no hello", R"({"type":"reply","ticket":"x"})", 1008, "authenticate first"},
      {"not an object", "[1]", 1008, "authenticate first"},
      {"not JSON", "{type", 1007, "failed to unmarshal JSON"},
  };
  for (const auto& c : cases) {
    auto ws = net::BlockingWebSocket::Dial(Within(), server->URL("/v1/link"));
    ASSERT_TRUE(ws) << ws.error().Message();
    ASSERT_TRUE(ws->Write(Within(), {net::MessageKind::kText, c.first}));
    auto closed = ClosedWith(*ws);
    ASSERT_TRUE(closed) << c.name;
    EXPECT_EQ(closed->Code, c.code) << c.name;
    EXPECT_EQ(closed->Reason, c.reason) << c.name;
  }
  EXPECT_FALSE(registry->Online(1, "mac"));

  // A socket that says nothing in time is refused as one that said the
  // wrong thing: its close frame still goes out.
  Make({.Hello = 200ms});
  for (const std::string path : {"/v1/link", "/v1/link/stream?ticket=x"}) {
    auto ws = net::BlockingWebSocket::Dial(Within(), server->URL(path));
    ASSERT_TRUE(ws) << ws.error().Message();
    auto closed = ClosedWith(*ws);
    ASSERT_TRUE(closed) << path << ": cut without a close frame";
    EXPECT_EQ(closed->Code, 1008) << path;
    EXPECT_EQ(closed->Reason, "authenticate first") << path;
  }
}

TEST_F(LinkTest, ALinkedDeviceAnnouncesItsToolsWhichAreKeptAfterItGoes) {
  ChatApp app = App(3, "mac");
  ASSERT_TRUE(app.Link({{"terminal", 3}, {"read_file", 2}}));
  EXPECT_TRUE(registry->Online(3, "mac"));
  EXPECT_FALSE(registry->Online(3, "pc"));
  EXPECT_FALSE(registry->Online(4, "mac"));
  auto runs = registry->Runs(3, "mac");
  ASSERT_TRUE(runs);
  EXPECT_EQ((*runs)["terminal"], 3);
  EXPECT_EQ((*runs)["read_file"], 2);
  ASSERT_TRUE(app.control.Close(Within()));
  for (int i = 0; i < 500 && registry->Online(3, "mac"); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(registry->Online(3, "mac"));
  EXPECT_FALSE(registry->Runs(3, "mac"));
  auto known = registry->Known(3, "mac");
  ASSERT_TRUE(known);
  EXPECT_EQ((*known)["terminal"], 3);
}

// Whoever the chat application tells that it is linked may call on it at
// once. The server's loop is stepped one handler at a time, each followed
// by a moment for the application to read what was written, so "linked"
// is read before the server goes on after writing it.
TEST_F(LinkTest, ADeviceIsOnlineOnceItIsToldItIsLinked) {
  server.reset();
  server = std::make_unique<Server>(*registry, true);
  ChatApp app = App(5, "mac");
  auto linking = std::async(std::launch::async, [&] { return app.Link(); });
  while (linking.wait_for(5ms) != std::future_status::ready) server->Loop().run_one_for(100ms);
  auto linked = linking.get();
  ASSERT_TRUE(linked) << linked.error().Message();
  EXPECT_TRUE(registry->Online(5, "mac"));
}

TEST_F(LinkTest, ACallIsCarriedOverItsOwnStreamAndAnsweredWithinTheLimit) {
  ChatApp app = App(5, "mac");
  ASSERT_TRUE(app.Link());
  struct Case {
    std::string name, answer;
    size_t limit;
    std::string failure;  // empty: answered
  } cases[] = {
      {"an answer", R"({"ok":true,"content":{"os":"macOS"}})", 4096, ""},
      {"a failure the computer names", R"({"ok":false,"kind":"denied","message":"no"})", 4096, ""},
      {"exactly the limit", R"({"ok":true})", 11, ""},
      {"a byte more than the limit", R"({"ok":true})", 10, "the chat application answered with more than can be read"},
      {"not an answer", "hello", 4096, "the chat application's answer could not be read: not JSON"},
  };
  for (const auto& c : cases) {
    auto call = std::async(std::launch::async, [&] {
      return registry->Call(Within(), 5, "mac", "machine_info", c.limit, R"({"a":1})", "About this computer");
    });
    auto open = app.Next();
    ASSERT_TRUE(open) << c.name;
    EXPECT_EQ((*open)["type"], "open");
    EXPECT_EQ((*open)["kind"], "call");
    EXPECT_EQ((*open)["reason"], "About this computer");
    EXPECT_EQ((*open)["ticket"].get<std::string>().size(), 32u);
    auto s = app.Open((*open)["ticket"]);
    ASSERT_TRUE(s) << c.name;
    auto request = base::ParseJson(ReadRequest(*s));
    ASSERT_TRUE(request) << c.name;
    EXPECT_EQ((*request)["tool"], "machine_info");
    EXPECT_EQ((*request)["args"]["a"], 1);
    EXPECT_FALSE(request->contains("resume"));
    Answer(*s, c.answer);
    auto got = call.get();
    if (c.failure.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
      auto want = base::ParseJson(c.answer);
      EXPECT_EQ(got->OK, (*want)["ok"].get<bool>()) << c.name;
      EXPECT_EQ(got->Content, want->contains("content") ? (*want)["content"].dump() : "") << c.name;
      EXPECT_EQ(got->Kind, want->value("kind", "")) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Message(), c.failure) << c.name;
    }
    auto closed = ClosedWith(*s);
    ASSERT_TRUE(closed) << c.name;
    EXPECT_EQ(closed->Code, 1000) << c.name;
  }
  EXPECT_EQ(registry->Carrying(5, "mac"), 0u);
}

TEST_F(LinkTest, ACallWhoseStreamDroppedIsAskedAgainWithResume) {
  ChatApp app = App(5, "mac");
  ASSERT_TRUE(app.Link());
  auto call = std::async(std::launch::async,
                         [&] { return registry->Call(Within(), 5, "mac", "terminal", 4096, "{}", "Terminal"); });
  auto first = app.Next();
  ASSERT_TRUE(first);
  auto s = app.Open((*first)["ticket"]);
  ASSERT_TRUE(s);
  auto request = base::ParseJson(ReadRequest(*s));
  ASSERT_TRUE(request);
  s->Cut();  // the stream drops after the request arrived
  auto again = app.Next();
  ASSERT_TRUE(again);
  EXPECT_NE((*again)["ticket"], (*first)["ticket"]);
  auto s2 = app.Open((*again)["ticket"]);
  ASSERT_TRUE(s2);
  auto resumed = base::ParseJson(ReadRequest(*s2));
  ASSERT_TRUE(resumed);
  EXPECT_EQ((*resumed)["call"], (*request)["call"]);
  EXPECT_EQ((*resumed)["resume"], true);
  Answer(*s2, R"({"ok":true,"content":"done"})");
  auto got = call.get();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Content, "\"done\"");
}

TEST_F(LinkTest, AComputerThatIsNotLinkedOrRefusesFailsTheCall) {
  auto gone = registry->Call(Within(), 9, "mac", "terminal", 4096, "{}", "Terminal");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(base::Is(gone.error(), ErrNotConnected));
  EXPECT_FALSE(registry->Dial(Within(), 9, "mac", "db", 3306, "a database query"));

  ChatApp app = App(9, "mac");
  ASSERT_TRUE(app.Link());
  auto dial = std::async(std::launch::async,
                         [&] { return registry->Dial(Within(), 9, "mac", "db.local", 3306, "a database query"); });
  auto open = app.Next();
  ASSERT_TRUE(open);
  EXPECT_EQ((*open)["kind"], "tcp");
  EXPECT_EQ((*open)["host"], "db.local");
  EXPECT_EQ((*open)["port"], 3306);
  base::Json refused = {{"type", "refused"}, {"ticket", (*open)["ticket"]}, {"reason", "the person said no"}};
  ASSERT_TRUE(app.control.Write(Within(), {net::MessageKind::kText, refused.dump()}));
  auto got = dial.get();
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), ErrRefused));
  EXPECT_EQ(got.error().Message(), "the chat application refused the connection: the person said no");
}

TEST_F(LinkTest, AStreamOnlyServesTheTicketOfItsOwnDevice) {
  ChatApp mac = App(2, "mac");
  ChatApp pc = App(2, "pc");
  ASSERT_TRUE(mac.Link());
  ASSERT_TRUE(pc.Link());
  auto dial = std::async(std::launch::async, [&] { return registry->Dial(Within(), 2, "mac", "h", 1, "r"); });
  auto open = mac.Next();
  ASSERT_TRUE(open);
  auto stolen = pc.Open((*open)["ticket"]);
  ASSERT_TRUE(stolen);
  auto closed = ClosedWith(*stolen);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->Code, 1008);
  EXPECT_EQ(closed->Reason, "unknown or spent ticket");
  // The ticket still waits for its own device.
  auto own = mac.Open((*open)["ticket"]);
  ASSERT_TRUE(own);
  auto fd = dial.get();
  ASSERT_TRUE(fd) << fd.error().Message();
  ::close(*fd);
}

TEST_F(LinkTest, ACarriedConnectionMovesBytesAndEndsEachDirectionApart) {
  ChatApp app = App(4, "mac");
  ASSERT_TRUE(app.Link());
  auto dial = std::async(std::launch::async, [&] { return registry->Dial(Within(), 4, "mac", "h", 5432, "r"); });
  auto open = app.Next();
  ASSERT_TRUE(open);
  auto s = app.Open((*open)["ticket"]);
  ASSERT_TRUE(s);
  auto fd = dial.get();
  ASSERT_TRUE(fd) << fd.error().Message();
  const std::string big(200000, 'x');
  ASSERT_EQ(::write(*fd, big.data(), big.size()), static_cast<ssize_t>(big.size()));
  ::shutdown(*fd, SHUT_WR);
  // Everything arrives in order, then the empty message ends the direction.
  EXPECT_EQ(ReadRequest(*s), big);
  // The other direction is still open.
  ASSERT_TRUE(s->Write(Within(), {net::MessageKind::kText, "skipped"}));
  Answer(*s, "pong");
  std::string back;
  char buf[64];
  for (ssize_t n; (n = ::read(*fd, buf, sizeof buf)) > 0;) back.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(back, "pong");
  ::close(*fd);
  auto closed = ClosedWith(*s);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->Code, 1000);
}

TEST_F(LinkTest, ALinkCarriesAtMostSixtyFourStreamsAndClosesThemWhenItEnds) {
  ChatApp app = App(6, "mac");
  ASSERT_TRUE(app.Link());
  std::vector<net::BlockingWebSocket> streams;
  std::vector<int> fds;
  for (size_t i = 0; i <= kMaxStreams; ++i) {
    auto dial = std::async(std::launch::async, [&] { return registry->Dial(Within(), 6, "mac", "h", 1, "r"); });
    auto open = app.Next();
    ASSERT_TRUE(open);
    auto s = app.Open((*open)["ticket"]);
    ASSERT_TRUE(s);
    auto fd = dial.get();
    if (i < kMaxStreams) {
      ASSERT_TRUE(fd) << i << ": " << fd.error().Message();
      fds.push_back(*fd);
      streams.push_back(std::move(*s));
      continue;
    }
    ASSERT_FALSE(fd);
    EXPECT_TRUE(base::Is(fd.error(), ErrTooMany)) << fd.error().Message();
    auto closed = ClosedWith(*s);
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->Reason, "unknown or spent ticket");
  }
  EXPECT_EQ(registry->Carrying(6, "mac"), kMaxStreams);
  app.control.Cut();
  for (auto& s : streams) {
    auto closed = ClosedWith(s);
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->Code, 1000);
  }
  for (int fd : fds) {
    char c;
    EXPECT_EQ(::read(fd, &c, 1), 0);
    ::close(fd);
  }
}

TEST_F(LinkTest, AShortLivedTokenIsAskedToRenewAndARevokedOneEndsTheLink) {
  Make(Timing{.SessionEvery = std::chrono::milliseconds(50)});
  ChatApp app(*server, tokens.Issue(8, "mac", std::chrono::system_clock::now() + 1min));
  ASSERT_TRUE(app.Link());
  auto renew = app.Next();
  ASSERT_TRUE(renew);
  EXPECT_EQ((*renew)["type"], "renew");
  tokens.Revoke(app.token);
  auto closed = app.Next();
  ASSERT_FALSE(closed);
  ASSERT_TRUE(app.control.PeerClose());
  EXPECT_EQ(app.control.PeerClose()->Code, 1008);
  EXPECT_EQ(app.control.PeerClose()->Reason, "the session ended");
}

// Every PingEvery the server pings; a link whose pong does not come within
// PongWithin is cut. The application answers pings only while it reads.
TEST_F(LinkTest, ALinkThatAnswersItsPingsStaysAndOneThatDoesNotIsCut) {
  Make(Timing{.PingEvery = 100ms, .PongWithin = 1s});
  for (const std::string device : {"reading", "deaf"}) {
    ChatApp app = App(9, device);
    ASSERT_TRUE(app.Link());
    if (device == "deaf") {
      EXPECT_TRUE(testing::Eventually([&] { return !registry->Online(9, device); }));
      EXPECT_FAILS_WITH(app.control.Read(Within()), net::ErrClosed);
      continue;
    }
    const base::SteadyTime linked = app.control.Async().LastHeard();
    // Only pings come; the link lasts past a few pong waits, until the
    // application's own deadline.
    EXPECT_FAILS_WITH(app.control.Read(Within(2500ms)), base::ErrDeadlineExceeded);
    EXPECT_GT(app.control.Async().LastHeard(), linked) << "no ping came";
  }
}

// A stream that arrives as its waiter gives up belongs to nobody: it is
// closed at once instead of staying counted against the device. The
// registry's waits run on a loop the test steps, so the stream is
// delivered after the caller's context ended and before the waiter wakes.
TEST_F(LinkTest, AStreamDeliveredAsItsWaiterGivesUpIsClosedAtOnce) {
  asio::io_context waits;
  auto busy = asio::make_work_guard(waits);
  server.reset();
  registry = std::make_unique<Registry>([this](std::string_view tok) { return tokens.Check(tok); },
                                        std::vector<std::string>{}, logging::Logger(), Timing{}, &waits);
  server = std::make_unique<Server>(*registry);
  ChatApp app = App(1, "mac");
  ASSERT_TRUE(app.Link());
  auto [ctx, cancel] = base::WithCancel(Context::Background());
  auto dial = std::async(std::launch::async, [&, c = ctx] { return registry->Dial(c, 1, "mac", "h", 1, "r"); });
  std::optional<base::Result<base::Json>> open;
  auto reading = std::async(std::launch::async, [&] { open = app.Next(); });
  while (reading.wait_for(0s) != std::future_status::ready) waits.run_for(10ms);
  ASSERT_TRUE(*open);
  waits.run_for(50ms);  // the waiter now waits for its stream
  cancel();
  auto s = app.Open((**open)["ticket"]);
  ASSERT_TRUE(s);
  for (int i = 0; i < 500 && registry->Carrying(1, "mac") == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(registry->Carrying(1, "mac"), 1u);
  while (dial.wait_for(0s) != std::future_status::ready) waits.run_for(10ms);
  auto fd = dial.get();
  ASSERT_FALSE(fd);
  EXPECT_TRUE(base::Is(fd.error(), base::ErrCanceled));
  auto closed = ClosedWith(*s);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->Code, 1000);
  EXPECT_EQ(registry->Carrying(1, "mac"), 0u);
  // The registry's waits end with this loop.
  server.reset();
  registry.reset();
}

TEST_F(LinkTest, OriginsAreThoseOfTheServerItselfOrOfTheAllowedHosts) {
  struct Case {
    std::string origin;
    bool allowed;
  } cases[] = {
      {"", true},
      {"http://kuv.local:8080", true},
      {"https://app.example.com", true},
      {"https://EVIL.com", false},
      {"https://example.com.evil.net", false},
      {"not an address", false},
  };
  for (const auto& c : cases) EXPECT_EQ(registry->OriginAllowed(c.origin, "kuv.local:8080"), c.allowed) << c.origin;
}

TEST(MachineTest, WritersQueuedWhenTheLinkEndsAreToldTheirWriteFailed) {
  asio::io_context io;
  net::WebSocket ws;
  auto machine = std::make_shared<Machine>(ws, io.get_executor());
  machine->lock.held = true;  // a write under way when the link ends
  std::vector<bool> answers;
  for (int i = 0; i < 3; ++i) {
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { answers.push_back(co_await machine->Send("{}", 1s)); }, asio::detached);
  }
  io.run_for(50ms);
  ASSERT_TRUE(answers.empty()) << "they wait for the write under way";
  machine->Leave();
  io.restart();
  io.run_for(2s);
  EXPECT_EQ(answers, (std::vector<bool>{false, false, false}));
}

}  // namespace
}  // namespace kuv::link
