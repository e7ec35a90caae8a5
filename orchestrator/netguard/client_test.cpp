/*
 * Runs the client against real HTTP servers on the loopback interface, so that connecting,
 * redirects and refusals go through libcurl as they do in use. The fixture starts a new server for
 * each test, and its routes redirect, echo the request back as JSON, send a large body or hold the
 * answer. Because the guard refuses loopback addresses, tests pass in Deps that open exactly the
 * address or port they need. Connection counts then show that a refused target was never
 * contacted, which the error text alone could not prove.
 */
#include "netguard/client.h"

#include <atomic>
#include <cstdlib>
#include <functional>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "testing/httpserver.h"

namespace kuv::netguard {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

using testing::LoopbackServer;

// Tests reach this loopback server on purpose: 127.0.0.1 is let through,
// every other address is judged as in production.
Deps LoopbackAllowed() {
  Deps d = SystemDeps();
  const Address allowed = net::ip::make_address("127.0.0.1");
  d.reachable = [allowed](const Address& ip) { return ip == allowed || IsPublic(ip); };
  return d;
}

// Routes of the test server. "/hop/N" redirects N more times; "/to?url"
// redirects to url with the status "/to" names in "status=".
void Routes(const http::request<http::string_body>& req, http::response<http::string_body>& res) {
  std::string target(req.target());
  auto redirect = [&](int status, std::string location) {
    res.result(static_cast<http::status>(status));
    res.set(http::field::location, location);
  };
  if (target.starts_with("/hop/")) {
    int n = std::stoi(target.substr(5));
    if (n == 0) {
      res.body() = "landed";
    } else {
      // The location is relative; the client gets it back from libcurl as an absolute address, so
      // CheckURL finds a scheme and a host in it.
      redirect(302, fmt::format("/hop/{}", n - 1));
    }
  } else if (target.starts_with("/to/")) {
    // /to/<status>/<absolute url>
    auto rest = target.substr(4);
    auto slash = rest.find('/');
    redirect(std::stoi(rest.substr(0, slash)), rest.substr(slash + 1));
  } else if (target == "/big") {
    res.body() = std::string(100000, 'x');
  } else if (target == "/echo") {
    // A header the request did not carry shows up as an empty string, which is how tests see that
    // it was dropped.
    nlohmann::ordered_json echo = {
        {"method", std::string(req.method_string())},
        {"body", req.body()},
        {"user_agent", std::string(req[http::field::user_agent])},
        {"authorization", std::string(req[http::field::authorization])},
        {"custom", std::string(req["X-Custom"])},
    };
    res.set(http::field::content_type, "application/json; charset=utf-8");
    res.body() = echo.dump();
  } else {
    res.result(http::status::not_found);
  }
}

class ClientTest : public ::testing::Test {
 protected:
  // Released at the end of each test, so a request left waiting on "/slow" ends.
  std::promise<void> slow_gate;
  // Declared before the server, whose handler uses it: members are destroyed in reverse order, so
  // the server goes first.
  std::shared_future<void> release_slow = slow_gate.get_future().share();
  base::Context ctx = base::Context::Background();
  LoopbackServer server{[this](const auto& req, auto& res) {
    if (std::string(req.target()) == "/slow") {
      // The gate normally ends this wait; the 20 seconds bound it if the gate never opens.
      release_slow.wait_for(20s);
      res.body() = "late";
      return;
    }
    Routes(req, res);
  }};

  // Runs before the members are destroyed, so a handler still waiting is let go before the server
  // is taken down.
  void TearDown() override { slow_gate.set_value(); }
};

nlohmann::json Echo(const Response& r) { return nlohmann::json::parse(r.Body); }

TEST_F(ClientTest, AnswersWithStatusHeadersAndBody) {
  auto client = SafeHTTPClient(10s, LoopbackAllowed());
  // The method is given in lower case to show that the client sends it in upper case.
  auto r = client->Do(
      ctx,
      Request{.Method = "post", .URL = server.URL("/echo"), .Headers = {{"X-Custom", "yes"}}, .Body = "{\"a\":1}"});
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->Status, 200);
  // Asked for in lower case, since header lookup must ignore case.
  EXPECT_EQ(r->Header("content-type"), "application/json; charset=utf-8");
  auto echo = Echo(*r);
  EXPECT_EQ(echo["method"], "POST");
  EXPECT_EQ(echo["body"], "{\"a\":1}");
  EXPECT_EQ(echo["user_agent"], "KUV-http-client");
  EXPECT_EQ(echo["custom"], "yes");

  auto own = client->Do(ctx, Request{.URL = server.URL("/echo"), .Headers = {{"User-Agent", "agent/1"}}});
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(Echo(*own)["user_agent"], "agent/1");

  // An HTTP error status is still an answer: Do fails for refused, broken or late requests, not
  // for a 404.
  auto missing = client->Do(ctx, Request{.URL = server.URL("/nothing")});
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->Status, 404);
}

TEST_F(ClientTest, ReadsNoMoreThanTheLimit) {
  auto client = SafeHTTPClient(10s, LoopbackAllowed());
  // The limit cuts the body of 100000 bytes at 30720 and the call still succeeds, although libcurl
  // sees an aborted transfer.
  auto r = client->Do(ctx, Request{.URL = server.URL("/big")}, 30720);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->Body.size(), 30720u);
  auto whole = client->Do(ctx, Request{.URL = server.URL("/big")});
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->Body.size(), 100000u);
}

TEST_F(ClientTest, FollowsTwoRedirectsAndRefusesTheThird) {
  auto client = SafeHTTPClient(10s, LoopbackAllowed());
  // Three requests and two redirects: /hop/2, /hop/1, /hop/0. That is the longest chain
  // kMaxRequests allows.
  auto two = client->Do(ctx, Request{.URL = server.URL("/hop/2")});
  ASSERT_TRUE(two.has_value()) << two.error().Message();
  EXPECT_EQ(two->Status, 200);
  EXPECT_EQ(two->Body, "landed");
  EXPECT_EQ(two->URL, server.URL("/hop/0"));

  // The first chain used the same server, so just the difference counts. /hop/3, /hop/2 and /hop/1
  // are asked, and the redirect to /hop/0 is refused.
  int before = server.Connections();
  auto three = client->Do(ctx, Request{.URL = server.URL("/hop/3")});
  ASSERT_FALSE(three.has_value());
  EXPECT_NE(three.error().Message().find("stopped after 3 redirects"), std::string::npos) << three.error().Message();
  EXPECT_EQ(server.Connections() - before, 3);  // the allowed target of the third was never asked
}

TEST_F(ClientTest, RefusesRedirectsToPrivateAddresses) {
  auto client = SafeHTTPClient(10s, LoopbackAllowed());
  const std::string port = std::to_string(server.Port());
  // All are literal addresses, so no name lookup is involved. They cover loopback beside the one
  // allowed address, private and link-local ranges, an IPv4-mapped form, and a NAT64 address whose
  // last four bytes, 7f00:1, spell 127.0.0.1.
  for (const std::string& target : std::vector<std::string>{
           "http://127.0.0.2:" + port + "/echo", "http://[::1]:" + port + "/echo", "http://10.0.0.1/",
           "http://169.254.169.254/latest/meta-data/", "http://[::ffff:192.168.0.1]/", "http://[64:ff9b::7f00:1]/"}) {
    // One status rewrites the method and the other keeps it; the target is checked before that
    // choice, so both must fail alike.
    for (int status : {301, 307}) {
      auto r = client->Do(ctx, Request{.URL = server.URL(fmt::format("/to/{}/{}", status, target))});
      ASSERT_FALSE(r.has_value()) << target;
      EXPECT_NE(r.error().Message().find(
                    "redirect blocked: the target is in a private or reserved range and cannot be reached from here"),
                std::string::npos)
          << r.error().Message();
    }
  }
  // The scheme is judged before the host, so the missing host in this address does not change the
  // message.
  auto scheme = client->Do(ctx, Request{.URL = server.URL("/to/302/file:///etc/passwd")});
  ASSERT_FALSE(scheme.has_value());
  EXPECT_NE(scheme.error().Message().find("redirect blocked: only http and https addresses are allowed"),
            std::string::npos);
}

TEST_F(ClientTest, RefusesPrivateAddressesWhenConnecting) {
  // Without the test's allowance the loopback server is out of reach, whatever the name.
  auto strict = SafeHTTPClient(10s);
  // Do runs CheckURL on redirect targets, not on the first address, so these refusals come from
  // OpenSocket. "localhost" shows that the resolved address is judged rather than the name.
  for (const std::string& url : std::vector<std::string>{server.URL("/echo"), server.URL("/echo", "localhost")}) {
    auto r = strict->Do(ctx, Request{.URL = url});
    ASSERT_FALSE(r.has_value()) << url;
    EXPECT_NE(r.error().Message().find("blocked: "), std::string::npos) << r.error().Message();
    EXPECT_NE(r.error().Message().find(" is in a private or reserved range"), std::string::npos) << r.error().Message();
  }
  auto other = SafeHTTPClient(10s, LoopbackAllowed())->Do(ctx, Request{.URL = server.URL("/echo", "127.0.0.2")});
  ASSERT_FALSE(other.has_value());
  EXPECT_NE(other.error().Message().find("blocked: 127.0.0.2 is in a private or reserved range"), std::string::npos)
      << other.error().Message();
  // The refusal comes before a socket exists, so the server must not have seen a single
  // connection.
  EXPECT_EQ(server.Connections(), 0);

  // An address let through on one port only is refused on every other,
  // when connecting and at a redirect; its own port is reached.
  LoopbackServer elsewhere{[](const auto&, auto& res) { res.body() = "elsewhere"; }};
  Deps one_port = SystemDeps();
  // The plain reachable test in these Deps still refuses loopback, so a request that lands proves
  // the port-aware test was the one asked.
  one_port.reachable_on = [port = server.Port()](const Address& ip, uint16_t to) {
    return (ip.is_loopback() && to == port) || IsPublic(ip);
  };
  auto pinned = SafeHTTPClient(10s, one_port);
  // The redirect stays on the same port, so this passes the guard both at the redirect and when
  // connecting.
  auto own = pinned->Do(ctx, Request{.URL = server.URL("/hop/1")});
  ASSERT_TRUE(own.has_value()) << own.error().Message();
  EXPECT_EQ(own->Body, "landed");
  auto direct = pinned->Do(ctx, Request{.URL = elsewhere.URL("/")});
  ASSERT_FALSE(direct.has_value());
  EXPECT_NE(direct.error().Message().find("blocked: 127.0.0.1 is in a private or reserved range"), std::string::npos)
      << direct.error().Message();
  // Here the redirect check refuses the other port, hence the different prefix in the message.
  auto hop = pinned->Do(ctx, Request{.URL = server.URL("/to/302/" + elsewhere.URL("/"))});
  ASSERT_FALSE(hop.has_value());
  EXPECT_NE(hop.error().Message().find("redirect blocked: "), std::string::npos) << hop.error().Message();
  EXPECT_EQ(elsewhere.Connections(), 0);
  // CheckURL used by itself must agree with the client when given the same Deps.
  EXPECT_FALSE(CheckURL(ctx, elsewhere.URL("/"), one_port).OK);
  EXPECT_TRUE(CheckURL(ctx, server.URL("/"), one_port).OK);
}

TEST_F(ClientTest, RedirectsRewriteTheMethodAsBrowsersDo) {
  auto client = SafeHTTPClient(10s, LoopbackAllowed());
  // 303 turns the POST into a GET and drops its body.
  auto see_other = client->Do(
      ctx, Request{.Method = "POST", .URL = server.URL("/to/303/" + server.URL("/echo")), .Body = "payload"});
  ASSERT_TRUE(see_other.has_value()) << see_other.error().Message();
  EXPECT_EQ(Echo(*see_other)["method"], "GET");
  EXPECT_EQ(Echo(*see_other)["body"], "");

  // 307 repeats the request unchanged, so the echo must show both PUT and the payload.
  auto temporary =
      client->Do(ctx, Request{.Method = "PUT", .URL = server.URL("/to/307/" + server.URL("/echo")), .Body = "payload"});
  ASSERT_TRUE(temporary.has_value()) << temporary.error().Message();
  EXPECT_EQ(Echo(*temporary)["method"], "PUT");
  EXPECT_EQ(Echo(*temporary)["body"], "payload");
}

TEST_F(ClientTest, CredentialsDoNotFollowARedirectToAnotherHost) {
  Deps deps = LoopbackAllowed();
  const Address mapped = net::ip::make_address("::ffff:127.0.0.1");
  // The mapped form has to be let through explicitly, as the guard judges it as 127.0.0.1. The old
  // test is captured into inner before the new one replaces it.
  deps.reachable = [inner = deps.reachable, mapped](const Address& ip) { return ip == mapped || inner(ip); };
  auto client = SafeHTTPClient(10s, deps);
  const Request same{.URL = server.URL("/to/302/" + server.URL("/echo")), .Headers = {{"Authorization", "Bearer t"}}};
  auto kept = client->Do(ctx, same);
  ASSERT_TRUE(kept.has_value()) << kept.error().Message();
  EXPECT_EQ(Echo(*kept)["authorization"], "Bearer t");

  // The same server under another host name: the credentials stay behind.
  const Request other{.URL = server.URL("/to/302/" + server.URL("/echo", "[::ffff:127.0.0.1]")),
                      .Headers = {{"Authorization", "Bearer t"}, {"X-Custom", "kept"}}};
  auto dropped = client->Do(ctx, other);
  ASSERT_TRUE(dropped.has_value()) << dropped.error().Message();
  EXPECT_EQ(Echo(*dropped)["authorization"], "");
  EXPECT_EQ(Echo(*dropped)["custom"], "kept");
}

TEST_F(ClientTest, TheTimeLimitAndTheContextBoundTheRequest) {
  // The route holds its answer far longer than 300 ms, so the client's own limit must end the
  // request.
  auto quick = SafeHTTPClient(300ms, LoopbackAllowed());
  auto timed_out = quick->Do(ctx, Request{.URL = server.URL("/slow")});
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_TRUE(base::Is(timed_out.error(), base::ErrDeadlineExceeded)) << timed_out.error().Message();

  auto patient = SafeHTTPClient(30s, LoopbackAllowed());
  auto [cctx, cancel] = base::WithCancel(ctx);
  // The delay lets the request reach the waiting route first, so the cancellation meets a running
  // transfer. With a limit of 30 seconds, the time limit cannot be what ends it.
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(200ms);
    cancel();
  });
  auto cancelled = patient->Do(cctx, Request{.URL = server.URL("/slow")});
  // Joined before the assertions: a failing ASSERT returns at once, and destroying a thread that
  // is still joinable ends the process.
  canceller.join();
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_TRUE(base::Is(cancelled.error(), base::ErrCanceled)) << cancelled.error().Message();
}

TEST_F(ClientTest, IgnoresProxiesFromTheEnvironment) {
  // A proxy that is not there: a client that used it could not answer.
  ::setenv("http_proxy", "http://127.0.0.1:1", 1);
  ::setenv("HTTP_PROXY", "http://127.0.0.1:1", 1);
  ::setenv("ALL_PROXY", "http://127.0.0.1:1", 1);
  // The outcome is kept and judged after the variables are unset, because a failing ASSERT would
  // otherwise leave them set for later tests in this process.
  auto r = SafeHTTPClient(10s, LoopbackAllowed())->Do(ctx, Request{.URL = server.URL("/hop/0")});
  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");
  ::unsetenv("ALL_PROXY");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->Body, "landed");
}

TEST_F(ClientTest, ConcurrentRequestsShareOneClient) {
  auto client = SafeHTTPClient(10s, LoopbackAllowed());
  std::vector<std::thread> callers;
  std::atomic<int> landed{0};
  // Eight threads with five chains each make 40 landings. A chain holds one handle at a time, so
  // at most eight handles exist, which fits in the idle pool.
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&] {
      for (int k = 0; k < 5; ++k) {
        auto r = client->Do(ctx, Request{.URL = server.URL("/hop/1")});
        // Counted rather than asserted here, so the check is made once, after the threads have
        // been joined.
        if (r && r->Body == "landed") ++landed;
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(landed, 40);
}

}  // namespace
}  // namespace kuv::netguard
