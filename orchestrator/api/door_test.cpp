// The app door: the proxy toward an app's server over the network (what the
// app receives, what the browser gets back, kept connections, streamed
// bodies, the WebSocket tunnel), and the door's answers in process: the
// seal, the pass checks, published screens inside their folder, the sample.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>

#include "api/apps/apps.h"
#include "api/apps/proxy.h"
#include "api/apps_test_util.h"
#include "api/conventions.h"
#include "api/server.h"
#include "app/appdoor.h"
#include "app/apps.h"
#include "apprunner/runner.h"
#include "base/clock.h"
#include "base/uniquefd.h"
#include "dbserver/dbserver.h"
#include "testing/eventually.h"
#include "testing/result.h"
#include "workshop/cage.h"
#include "workshop/identity.h"

namespace kuv::api {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

// Reads the whole streamed body.
std::string BodyOf(Request& req) {
  std::string body;
  // A request without a stream has its body already in Raw. Otherwise pieces of up to 8192 bytes
  // are joined until a read gives zero or fails. A failed read returns what came so far, which the
  // tests notice as a wrong body_size.
  if (!req.Body) return req.Raw.body();
  char buf[8192];
  for (;;) {
    auto n = req.Body->Read(buf, sizeof buf);
    if (!n || *n == 0) return body;
    body.append(buf, *n);
  }
}

// Runs two real servers on loopback: a test speaks to the door server, whose handler passes the
// request through AppProxy to the app server. Handlers run on the servers' side while the test
// thread waits, so what both touch is atomic, locked or set before the request goes out.
class DoorProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The app: echoes what reached it, and answers with headers that
    // would weaken the seal.
    Handler echo = [this](Request& req, Response& res) {
      ++app_requests;
      base::Json seen;
      seen["target"] = std::string(req.Raw.target());
      // Names are lowered so that the tests can look them up in one spelling. A header that
      // arrives twice keeps its last value.
      for (const auto& f : req.Raw) seen["headers"][base::AsciiLower(f.name_string())] = std::string(f.value());
      std::string body = BodyOf(req);
      seen["body_size"] = body.size();
      // Only the size and this verdict go back, not the body, so a 3 MiB upload gets a small
      // answer. An empty body counts as ok.
      seen["body_ok"] = body == std::string(body.size(), 'b');
      res.Header.set(http::field::set_cookie, "session=stolen");
      res.Header.set("Content-Security-Policy-Report-Only", "default-src *");
      res.Header.set(http::field::access_control_allow_origin, "https://elsewhere.example");
      res.Header.set("X-App", "yes");
      WriteJSON(res, http::status::ok, seen);
    };
    for (const char* at : {"/api", "/api/*"}) app_router.StreamAny(at, echo, std::numeric_limits<size_t>::max());
    app_router.Get("/page", [](Request&, Response& res) {
      res.Header.set(http::field::content_type, "text/html; charset=utf-8");
      // The tag names the app's own bytes. The door changes the page by adding the name, so the
      // test expects this header to be gone.
      res.Header.set(http::field::etag, "\"v1\"");
      res.Header.set(http::field::set_cookie, "vite=1");
      res.Header.set("Content-Security-Policy", "default-src *");
      res.Write(http::status::ok, "<html><head></head><body>screens</body></html>");
    });
    // A page far longer than the door holds to put the name tag in.
    app_router.Get("/pagelong", [](Request&, Response& res) {
      res.Header.set(http::field::content_type, "text/html");
      res.Write(http::status::ok, "<html><head></head><body>" + std::string(3 << 20, 'x') + "</body></html>");
    });
    app_router.Get("/live", [](Request&, Response& res) {
      // TakeOver hands the raw connection to the coroutine, which therefore writes its own status
      // line and headers. After that it sends back whatever bytes arrive, without WebSocket
      // framing, until a read fails because the other end closed.
      res.TakeOver(TakeoverKind::kWebSocket, [](beast::tcp_stream& s) -> asio::awaitable<void> {
        std::string head = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
        beast::error_code ec;
        co_await asio::async_write(s, asio::buffer(head), asio::redirect_error(asio::use_awaitable, ec));
        char buf[256];
        for (;;) {
          size_t n = co_await s.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
          if (ec) co_return;
          co_await asio::async_write(s, asio::buffer(buf, n), asio::redirect_error(asio::use_awaitable, ec));
        }
      });
    });
    // An answer that sends a little and holds back the rest until the
    // connection it goes out on is closed.
    app_router.Get("/held", [this](Request&, Response& res) {
      res.TakeOver(TakeoverKind::kWebSocket, [this](beast::tcp_stream& s) -> asio::awaitable<void> {
        // The length promises 1000000 bytes and only the five of "first" follow, so the door has
        // to go on waiting for 999995 more. The takeover kind does not matter here: it is used to
        // get at the raw connection.
        std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 1000000\r\n\r\nfirst";
        beast::error_code ec;
        co_await asio::async_write(s, asio::buffer(head), asio::redirect_error(asio::use_awaitable, ec));
        char buf[16];
        // Nothing more is expected on this connection, so the read stays pending until the other
        // end closes. Its return is what tells the test that the door let go.
        co_await s.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
        held_let_go = true;
      });
    });
    // An answer in chunks whose first piece waits for the test's word and
    // whose rest is held back until the connection it goes out on closes.
    app_router.Get("/drip", [this](Request&, Response& res) {
      res.TakeOver(TakeoverKind::kWebSocket, [this](beast::tcp_stream& s) -> asio::awaitable<void> {
        std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n";
        beast::error_code ec;
        co_await asio::async_write(s, asio::buffer(head), asio::redirect_error(asio::use_awaitable, ec));
        // The expiry lies at the end of time, so the timer does not fire by itself and only a
        // cancel ends the wait. Waiting this way suspends the coroutine and leaves its loop free
        // to run the posted cancel.
        asio::steady_timer gate(s.get_executor(), asio::steady_timer::time_point::max());
        {
          std::lock_guard lock(drip_mu);
          // The gate lives in this coroutine's frame, so its address is shared under the lock and
          // taken back as soon as the wait is over. From then on the test must find null and not a
          // timer that is about to go.
          drip_gate = &gate;
        }
        // A cancel ends the wait with an error, which redirect_error puts into ec; without it the
        // co_await would throw and the piece would not be sent.
        co_await gate.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        {
          std::lock_guard lock(drip_mu);
          drip_gate = nullptr;
        }
        // One chunk: the size 5 in hex, then the five bytes of "first". The closing chunk of size
        // 0 is not sent, so the answer stays unfinished for the door.
        std::string piece = "5\r\nfirst\r\n";
        co_await asio::async_write(s, asio::buffer(piece), asio::redirect_error(asio::use_awaitable, ec));
        char buf[16];
        co_await s.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      });
    });
    app_port = Start(app_router, app_server, app_serving);

    door_router.StreamAny(
        "/door/*",
        [this](Request& req, Response& res) {
          // Cuts the five characters of "/door" and keeps the query: "/door/api/items?x=1" becomes
          // "/api/items?x=1".
          const std::string target = std::string(req.Raw.target()).substr(5);
          const bool closed = target.starts_with("/closed");
          // A prefix test, so /pagelong counts as a screen too. Screens are served with a name and
          // no identity, all other targets with an identity and no name.
          const bool screens = target.starts_with("/page");
          proxy.Serve(req, res,
                      {.To = {.Port = closed ? closed_port : app_port},
                       .Target = target,
                       .Identity = screens ? "" : identity,
                       .Name = screens ? "Shop" : "",
                       .Upgrades = true,
                       .Unanswered = "the app did not answer",
                       .Seal = [](http::fields& h) {
                         apps::SealWith(h, "http://kuv.test", "ws://kuv.test", "/apps/shop/~p/", false);
                       }});
        },
        std::numeric_limits<size_t>::max());
    door_port = Start(door_router, door_server, door_serving);
    // A port nobody listens on, kept bound so no other server of the run
    // takes it: a bound socket that does not listen refuses connections.
    spare.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(spare);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in the address is still 0, which lets the system pick a free one. getsockname then
    // reads the choice back in network byte order, hence the ntohs.
    ASSERT_EQ(::bind(spare.Get(), reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    socklen_t len = sizeof at;
    ASSERT_EQ(::getsockname(spare.Get(), reinterpret_cast<sockaddr*>(&at), &len), 0);
    closed_port = ntohs(at.sin_port);
  }
  // Shutdown comes before join, because a serving thread ends only when Serve returns. The null
  // and joinable checks cover a SetUp that stopped early at a failed assertion.
  void TearDown() override {
    for (auto* s : {&door_server, &app_server}) {
      if (*s) static_cast<void>((*s)->Shutdown(std::chrono::seconds(1)));
    }
    for (auto* t : {&door_serving, &app_serving}) {
      if (t->joinable()) t->join();
    }
  }
  // Listens on a free port and serves from a thread of its own. The thread captures `server` by
  // reference, so the caller has to pass something that outlives the thread, as the fixture's
  // members do until TearDown joins it.
  int Start(Router& r, std::unique_ptr<HTTPServer>& server, std::thread& serving) {
    server = std::make_unique<HTTPServer>(r, logging::Logger());
    auto l = ListenTCP("127.0.0.1:0");
    EXPECT_OK(l);
    // Read before the listener is moved into the thread, after which `l` no longer holds it.
    int port = l->Port();
    serving = std::thread([&server, l = std::move(*l)]() mutable { static_cast<void>(server->Serve(std::move(l))); });
    return port;
  }

  // One request on the kept connection `s`.
  http::response<http::string_body> Ask(beast::tcp_stream& s, http::request<http::string_body> req) {
    req.set(http::field::host, "kuv.test");
    // Sets Content-Length from the body, so it has to come after the caller has filled the body
    // in.
    req.prepare_payload();
    http::write(s, req);
    // A fresh buffer for each answer works because one request is sent at a time: no bytes of a
    // next answer can be left behind in it.
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(s, buf, res);
    return res;
  }

  Router app_router, door_router;
  std::unique_ptr<HTTPServer> app_server, door_server;
  std::thread app_serving, door_serving;
  int app_port = 0, door_port = 0, closed_port = 0;
  base::UniqueFd spare;
  std::atomic<int> app_requests = 0;
  std::atomic<bool> held_let_go = false;
  // Guards drip_gate, which the app's coroutine sets and clears while the test thread polls it.
  std::mutex drip_mu;
  asio::steady_timer* drip_gate = nullptr;
  apps::AppProxy proxy;
  // The door's handler reads this when a request arrives, so a test that wants its own token must
  // set it before sending.
  std::string identity = "token";
  // The blocking calls on the streams need no running loop. Only the test of the held back piece
  // runs it, for its asynchronous reads.
  asio::io_context ioc;
};

TEST_F(DoorProxyTest, TheAppGetsNoCredentialsAndTheBrowserNoneOfTheAppsSealBreakers) {
  auto keys = workshop::NewKeys();
  ASSERT_OK(keys);
  app::AppEntry entry;
  entry.Art.Handle = "shop";
  entry.User.ID = 42;
  entry.User.Name = "Ada";
  entry.Keys = *keys;
  auto token = entry.Identity(false);
  ASSERT_OK(token);
  identity = *token;

  beast::tcp_stream s(ioc);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(door_port)));
  http::request<http::string_body> req{http::verb::post, "/door/api/items?x=1&y=two", 11};
  // Three kinds of header: credentials and traces of the browser that must not reach the app, a
  // forged identity that the door must replace, and hop headers. X-Hop is named in Connection and
  // so belongs to this hop alone, while X-Kept is not named there and must pass.
  for (auto [name, value] : std::vector<std::pair<std::string, std::string>>{{"Cookie", "kuv_refresh=secret"},
                                                                             {"Authorization", "Bearer secret"},
                                                                             {"Origin", "https://kuv.test"},
                                                                             {"Referer", "https://kuv.test/chat"},
                                                                             {"X-KUV-Identity", "forged"},
                                                                             {"X-Forwarded-For", "10.0.0.9"},
                                                                             {"Connection", "keep-alive, X-Hop"},
                                                                             {"X-Hop", "1"},
                                                                             {"X-Kept", "1"}}) {
    req.set(name, value);
  }
  // 3 << 20 is 3145728 bytes of 'b', the letter the echo compares with, so lost or altered bytes
  // show up in body_size or body_ok.
  req.body() = std::string(3 << 20, 'b');
  auto res = Ask(s, req);
  ASSERT_EQ(res.result(), http::status::ok) << res.body();
  auto seen = base::Json::parse(res.body());
  EXPECT_EQ(seen["target"], "/api/items?x=1&y=two");
  EXPECT_EQ(seen["body_size"], 3 << 20);
  EXPECT_TRUE(seen["body_ok"].get<bool>());
  const auto& h = seen["headers"];
  for (const char* gone : {"cookie", "authorization", "origin", "referer", "x-forwarded-for", "x-hop"}) {
    EXPECT_FALSE(h.contains(gone)) << gone;
  }
  EXPECT_EQ(h.value("x-kept", ""), "1");
  // Ask sends kuv.test as the host, and the app must see its own address in its place.
  EXPECT_EQ(h.value("host", ""), fmt::format("127.0.0.1:{}", app_port));
  // The forged header would fail here. The reader gets only the part of the key from byte 32 on,
  // while the entry that made the token holds all of it. Subject is the text of the user ID set
  // above.
  auto who = workshop::ReadIdentity(keys->Identity.substr(32), "shop", h.value("x-kuv-identity", ""),
                                    base::SystemClock().Now());
  ASSERT_OK(who);
  EXPECT_EQ(who->Subject, "42");

  // Beast gives an empty string for an absent field, so comparing with "" checks that the app's
  // header was taken out.
  EXPECT_EQ(res[http::field::set_cookie], "");
  EXPECT_EQ(res["Content-Security-Policy-Report-Only"], "");
  // The app named one foreign origin, and the door puts its own value in place of it.
  EXPECT_EQ(res[http::field::access_control_allow_origin], "*");
  EXPECT_TRUE(std::string(res["Content-Security-Policy"]).starts_with("sandbox allow-scripts"));
  EXPECT_EQ(res["X-App"], "yes");

  // The browser's connection and the app's are both kept.
  auto again = Ask(s, http::request<http::string_body>{http::verb::get, "/door/api", 11});
  ASSERT_EQ(again.result(), http::status::ok);
  EXPECT_EQ(base::Json::parse(again.body())["target"], "/api");
  // Each of the two requests reached the echo once, so neither was sent to the app twice.
  EXPECT_EQ(app_requests.load(), 2);

  // This target is sent to the port that refuses connections. The browser gets a JSON answer with
  // the text given as Unanswered, on the same connection as before.
  auto down = Ask(s, http::request<http::string_body>{http::verb::get, "/door/closed/api", 11});
  EXPECT_EQ(down.result(), http::status::bad_gateway);
  EXPECT_EQ(base::Json::parse(down.body())["error_description"], "the app did not answer");
  EXPECT_EQ(down["Referrer-Policy"], "no-referrer");
}

TEST_F(DoorProxyTest, ScreensPagesGetTheNameTagAndLoseTheirOwnSeal) {
  beast::tcp_stream s(ioc);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(door_port)));
  auto res = Ask(s, http::request<http::string_body>{http::verb::get, "/door/page", 11});
  ASSERT_EQ(res.result(), http::status::ok);
  EXPECT_EQ(res.body(), "<html><head><meta name=\"kuv-app-name\" content=\"Shop\"></head><body>screens</body></html>");
  // The app's page has 46 bytes and the tag 41, so the length must be 87. The app's own length
  // would cut the page short.
  EXPECT_EQ(res[http::field::content_length], std::to_string(res.body().size()));
  EXPECT_EQ(res[http::field::etag], "");
  EXPECT_EQ(res[http::field::set_cookie], "");
  EXPECT_TRUE(std::string(res["Content-Security-Policy"]).starts_with("sandbox allow-scripts"));
  // The connection carries the next request.
  EXPECT_EQ(Ask(s, http::request<http::string_body>{http::verb::get, "/door/page", 11}).result(), http::status::ok);
}

TEST_F(DoorProxyTest, ALongPageGetsTheNameTagAndTheRestAsItComes) {
  beast::tcp_stream s(ioc);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(door_port)));
  http::request<http::string_body> req{http::verb::get, "/door/pagelong", 11};
  req.set(http::field::host, "kuv.test");
  http::write(s, req);
  beast::flat_buffer b;
  http::response_parser<http::string_body> parser;
  // The page comes to 3145808 bytes: 3145728 of 'x', 39 of markup around them and 41 of the tag.
  // The limit is set by hand, at 64 MiB, to leave ample room for it.
  parser.body_limit(64 << 20);
  http::read(s, b, parser);
  const auto& res = parser.get();
  ASSERT_EQ(res.result(), http::status::ok);
  const std::string want = "<html><head><meta name=\"kuv-app-name\" content=\"Shop\"></head><body>" +
                           std::string(3 << 20, 'x') + "</body></html>";
  EXPECT_EQ(res.body().size(), want.size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print two texts of 3 MiB. The size
  // check before it still tells how far off the page is.
  EXPECT_TRUE(res.body() == want);
  EXPECT_EQ(res[http::field::content_length], std::to_string(want.size()));
  EXPECT_TRUE(std::string(res["Content-Security-Policy"]).starts_with("sandbox allow-scripts"));
}

TEST_F(DoorProxyTest, ABrowserThatLeavesWhileTheAppHoldsBackItsAnswerLetsGoOfTheApp) {
  {
    beast::tcp_stream s(ioc);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(door_port)));
    http::request<http::string_body> req{http::verb::get, "/door/held", 11};
    req.set(http::field::host, "kuv.test");
    http::write(s, req);
    beast::flat_buffer b;
    http::response_parser<http::string_body> parser;
    // Only the header is read, because the body is never completed and a full read would not
    // return. The end of this block destroys the stream, which closes it: that is the browser
    // leaving.
    http::read_header(s, b, parser);
    ASSERT_EQ(parser.get().result(), http::status::ok);
  }
  // The close has to travel through the door to the app's coroutine, which takes a moment, so the
  // flag is polled.
  EXPECT_TRUE(testing::Eventually([&] { return held_let_go.load(); }));
}

// The app sends a piece of its answer after its headers and holds back the
// rest: the piece reaches the browser meanwhile, not once the app goes on.
TEST_F(DoorProxyTest, WhatTheAppHasSentOfAnAnswerReachesTheBrowserWhileItHoldsBackTheRest) {
  beast::tcp_stream s(ioc);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(door_port)));
  http::request<http::string_body> req{http::verb::get, "/door/drip", 11};
  req.set(http::field::host, "kuv.test");
  http::write(s, req);
  beast::flat_buffer b;
  http::response_parser<http::string_body> parser;
  http::read_header(s, b, parser);
  ASSERT_EQ(parser.get().result(), http::status::ok);
  // The header can reach the test before the coroutine has set its gate, so its arrival alone does
  // not prove that there is a gate to cancel.
  ASSERT_TRUE(testing::Eventually([&] {
    std::lock_guard lock(drip_mu);
    return drip_gate != nullptr;
  }));
  {
    // Run on the app connection's own loop, which is waiting on the gate.
    std::lock_guard lock(drip_mu);
    // A timer must not be touched from two threads at once, so the cancel is posted to the loop
    // that owns it. The coroutine does not pause between sharing the gate and waiting on it, so
    // the cancel cannot come before the wait and be lost. Posting does not run the function in
    // place, so taking the same lock in it does not deadlock.
    asio::post(drip_gate->get_executor(), [this] {
      std::lock_guard held(drip_mu);
      if (drip_gate != nullptr) drip_gate->cancel();
    });
  }
  // Reading the header may already have taken bytes of the body into the buffer. Starting without
  // them would lose them and leave the loop waiting for a piece that has come.
  std::string got = beast::buffers_to_string(b.data());
  while (got.find("first") == std::string::npos) {
    char piece[64];
    beast::error_code ec;
    size_t n = 0;
    // Bounds a hang only: the piece is due at once.
    s.expires_after(std::chrono::seconds(30));
    // The time limit of a Beast stream acts on asynchronous reads only, so a blocking read here
    // could hang for good.
    s.async_read_some(asio::buffer(piece), [&](beast::error_code e, size_t k) {
      ec = e;
      n = k;
    });
    // A loop that has run out of work counts as stopped, and run would return at once on the
    // second pass without this restart.
    ioc.restart();
    ioc.run();
    ASSERT_FALSE(ec) << ec.message() << " after " << got;
    got.append(piece, n);
  }
  // The bytes are read below the parser, so the chunk's size line and line ends are part of what
  // is expected.
  EXPECT_EQ(got, "5\r\nfirst\r\n");
}

TEST_F(DoorProxyTest, AnUpgradeBecomesATunnel) {
  beast::tcp_stream s(ioc);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(door_port)));
  std::string head =
      "GET /door/live HTTP/1.1\r\nHost: kuv.test\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  asio::write(s, asio::buffer(head));
  beast::flat_buffer buf;
  http::response_parser<http::empty_body> p;
  http::read_header(s, buf, p);
  ASSERT_EQ(p.get().result(), http::status::switching_protocols);
  asio::write(s, asio::buffer(std::string_view("ping")));
  std::string got(4, '\0');
  // Bytes after the header may already be in the buffer, so they are used first and only the
  // remainder is read from the socket. With one byte there, three more are read; with four, none.
  // "ping" goes out as bare bytes because the tunnel passes them on without looking at frames.
  size_t have = std::min<size_t>(buf.size(), 4);
  asio::buffer_copy(asio::buffer(got.data(), have), buf.data());
  if (have < 4) asio::read(s.socket(), asio::buffer(got.data() + have, 4 - have));
  EXPECT_EQ(got, "ping");
}

// The first page shows that the search ignores case and stops at the first match: the tag goes
// before </HEAD> and the later </head> is left alone. The name holds each character that needs
// escaping, so that it can end neither the attribute nor the tag.
TEST(DoorNameTag, GoesBeforeTheFirstClosingHeadOrInFront) {
  const std::string tag = "<meta name=\"kuv-app-name\" content=\"A &amp; &lt;b&gt; &#39;q&#39; &#34;\">";
  struct Case {
    std::string page, want;
  };
  for (const auto& c : std::vector<Case>{{"<html><HEAD></HEAD></head>", "<html><HEAD>" + tag + "</HEAD></head>"},
                                         {"<p>no head</p>", tag + "<p>no head</p>"}}) {
    EXPECT_EQ(apps::WithName(c.page, "A & <b> 'q' \""), c.want);
  }
}

class DoorTest : public testutil::AppsAPITest {
 protected:
  // A published app of the owner: its record with keys and its built screens.
  std::string Published(const std::string& handle) {
    model::Artifact r;
    r.WorkspaceID = ws.ID;
    r.UserID = owner.ID;
    r.Handle = handle;
    r.Name = "Shop & Co";
    r.Database = "sqlite";
    auto keys = workshop::NewKeys();
    EXPECT_OK(keys);
    auto sealed = a->Apps->SealSecrets({dbserver::NewPassword().value(), keys->Identity, keys->Pass});
    EXPECT_OK(sealed);
    r.SecretsEnc = model::Bytes(sealed->begin(), sealed->end());
    EXPECT_OK(st->Artifacts().Create(ctx, r));
    const std::string dist = cfg.AppsDir + "/" + handle + "/.kuv/published/web/dist";
    std::filesystem::create_directories(dist + "/assets");
    std::ofstream(dist + "/index.html") << "<html><head><title>x</title></head><body>shop</body></html>";
    std::ofstream(dist + "/assets/app.js") << "console.log('shop')";
    std::ofstream(cfg.AppsDir + "/" + handle + "/secret") << "not for the browser";
    // The secret lies in the app's folder but outside dist, and this link inside dist points to
    // it. A door that checked the path's text alone and followed links would hand it out.
    std::filesystem::create_symlink(cfg.AppsDir + "/" + handle + "/secret", dist + "/leak.js");
    auto address = a->Apps->Door().OpenPublished(r, owner.ID);
    EXPECT_OK(address);
    return address ? *address : "";
  }
};

TEST_F(DoorTest, AddressesThatOpenNothingAreRefusedAndStillSealed) {
  Published("shop");
  struct Case {
    http::verb method;
    std::string path;
    http::status want;
    std::string body_has;
  };
  // None of these addresses carries a valid pass. An unknown app is answered just like a wrong
  // pass, so the answer does not tell which apps exist. Below api/ the refusal has a wording of
  // its own, and OPTIONS is answered before the pass is looked at. The empty body_has matches any
  // body.
  const std::vector<Case> cases = {
      {http::verb::get, "/apps/shop/abc/", http::status::not_found, "404 page not found"},
      {http::verb::get, "/apps/shop/~AAAA/", http::status::unauthorized, "Open this app again from KUV."},
      {http::verb::get, "/apps/shop/~AAAA/api/x", http::status::unauthorized, "this app is opened from KUV"},
      {http::verb::get, "/apps/nosuch/~AAAA/", http::status::unauthorized, "Open this app again from KUV."},
      {http::verb::options, "/apps/shop/~whatever/api/x", http::status::no_content, ""},
  };
  for (const auto& c : cases) {
    auto r = Call(c.method, c.path);
    EXPECT_EQ(r.status, c.want) << c.path;
    EXPECT_NE(r.body.find(c.body_has), std::string::npos) << c.path << ": " << r.body;
    EXPECT_TRUE(std::string(r.header["Content-Security-Policy"]).starts_with("sandbox allow-scripts")) << c.path;
  }
  auto pre = Call(http::verb::options, "/apps/shop/~whatever/");
  EXPECT_EQ(pre.header[http::field::access_control_allow_methods], "GET, POST, PUT, PATCH, DELETE");
  EXPECT_EQ(pre.header[http::field::access_control_max_age], "600");

  // Without the closing slash, a relative link in the page would resolve one level up and lose the
  // pass. The redirect looks only at the form of the address, as this pass was never issued.
  auto folder = Call(http::verb::get, "/apps/shop/~Ab_9-");
  EXPECT_EQ(folder.status, http::status::moved_permanently);
  EXPECT_EQ(folder.header[http::field::location], "/apps/shop/~Ab_9-/");
  // One address for each part of the form: a capital letter in the handle, a dot in the pass, and
  // a last part without the ~.
  for (const char* bad : {"/apps/Shop/~x", "/apps/shop/~a.b", "/apps/shop/x"}) {
    auto r = Call(http::verb::get, bad);
    EXPECT_EQ(r.status, http::status::not_found) << bad;
    EXPECT_EQ(r.Json().value("error_description", ""), "no such app") << bad;
  }
}

TEST_F(DoorTest, PublishedScreensStayInsideTheirFolder) {
  const std::string door = Published("stall");
  ASSERT_FALSE(door.empty());
  // Takes what lies between the ~ and the closing slash. In "/apps/stall/~abc/" the ~ is at 12 and
  // the size is 17, so 17 - 12 - 2 leaves the three characters "abc".
  const std::string pass = door.substr(door.find('~') + 1, door.size() - door.find('~') - 2);

  auto index = Call(http::verb::get, door);
  ASSERT_EQ(index.status, http::status::ok) << index.body;
  EXPECT_NE(index.body.find("<meta name=\"kuv-app-name\" content=\"Shop &amp; Co\"></head>"), std::string::npos)
      << index.body;
  // The page sent is the file plus the app's name, so the file's time alone would not show that
  // the name had changed.
  EXPECT_EQ(index.header[http::field::last_modified], "");
  EXPECT_EQ(index.header[http::field::cache_control], "no-cache");
  const std::string csp(index.header["Content-Security-Policy"]);
  EXPECT_NE(csp.find("sandbox allow-scripts allow-forms allow-downloads;"), std::string::npos);
  // Without allow-same-origin the sandbox gives the page an origin of its own kind, apart from the
  // console's, so it cannot reach the console's storage.
  EXPECT_EQ(csp.find("allow-same-origin"), std::string::npos);
  EXPECT_NE(csp.find("script-src http://"), std::string::npos);
  // The allowed source ends with the app's own folder and pass, not just the host, so the folders
  // of other apps on the same host are not covered by it.
  EXPECT_NE(csp.find(door + ";"), std::string::npos) << csp;
  EXPECT_EQ(Call(http::verb::get, door + ".").body, index.body);

  // Bytes 0 to 6 are the seven letters of "console", so the answer must be partial. The type is
  // compared over its first 15 characters, which leaves a charset after it free.
  auto asset = Call(http::verb::get, door + "assets/app.js", {{"Range", "bytes=0-6"}});
  EXPECT_EQ(asset.status, http::status::partial_content);
  EXPECT_EQ(std::string(asset.header[http::field::content_type]).substr(0, 15), "text/javascript");

  // A folder, the link out of dist, two ways of climbing up, and a missing file. "apiary" starts
  // like api/ but is not below it, so it must be looked up as a file and not be sent to the app's
  // server.
  for (const std::string rest : {"assets/", "leak.js", "../../secret", "..%2f..%2fsecret", "apiary", "nothing.js"}) {
    auto r = Call(http::verb::get, door + rest);
    EXPECT_EQ(r.status, http::status::not_found) << rest;
    EXPECT_EQ(r.body.find("not for the browser"), std::string::npos) << rest;
  }
  EXPECT_EQ(Call(http::verb::post, door + "index.html").status, http::status::method_not_allowed);
  // The pass is valid here, so the request gets as far as the app's server, and none was started
  // by this test.
  auto api = Call(http::verb::get, door + "api/health");
  EXPECT_EQ(api.status, http::status::service_unavailable);
  EXPECT_EQ(api.Json().value("error_description", ""), "the app is not running");

  // The pass is a secret: the request log writes door paths without it.
  EXPECT_FALSE(logs.Has(pass));
  EXPECT_TRUE(logs.Has("/apps/stall/~/"));
}

TEST_F(DoorTest, TheSampleIsRedirectedToAndAbsentWithoutAShowcase) {
  auto r = Call(http::verb::get, "/app-sample");
  EXPECT_EQ(r.status, http::status::moved_permanently);
  EXPECT_EQ(r.header[http::field::location], "/app-sample/");
  // Whether there is a sample depends on the setup the test runs in, so both outcomes are covered.
  // Where it exists, a path like some/page must open with 200, as a screen's own route would.
  if (a->Apps->SampleDir().empty()) {
    EXPECT_EQ(Call(http::verb::get, "/app-sample/").status, http::status::not_found);
  } else {
    auto page = Call(http::verb::get, "/app-sample/some/page");
    EXPECT_EQ(page.status, http::status::ok);
    EXPECT_EQ(page.header[http::field::cache_control], "no-cache");
    EXPECT_NE(std::string(page.header["Content-Security-Policy"]).find("/app-sample/"), std::string::npos);
  }
}

}  // namespace
}  // namespace kuv::api
