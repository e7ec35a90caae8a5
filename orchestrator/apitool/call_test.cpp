#include "apitool/call.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "api_fixture.h"
#include "base/base64.h"

namespace kuv::apitool {
namespace {

namespace http = boost::beast::http;
using testing::APIFixture;

// Goes through the real Parse, so a test's settings meet the same checks as stored ones. A
// document that does not parse fails the test with its message, and the default Settings returned
// then only let the test run on to its end.
Settings Configured(const base::Json& doc) {
  auto s = Parse(doc.dump());
  EXPECT_TRUE(s) << s.error().Message();
  return s.value_or(Settings{});
}

// The raw result carries the error kind in Err, and content is the same envelope parsed, so a test
// can check the kind and single fields without parsing twice.
struct Answer {
  tool::Result result;
  base::Json content;
};

// Runs one call with a background context and no user or device set, so tests of the chat
// application build their own tool::Call instead. A refusal is expected as a Result holding Err
// and an envelope; an error returned in place of a Result fails the test. Parsing has exceptions
// turned off, so unreadable content becomes a discarded value and the checks on its fields fail.
Answer Ask(const tool::Handler& h, const base::Json& args) {
  tool::Call call;
  call.Args = args.dump();
  auto r = h(base::Context::Background(), call);
  EXPECT_TRUE(r) << r.error().Message();
  Answer a{r.value_or(tool::Result{}), {}};
  a.content = base::Json::parse(a.result.Content, nullptr, false);
  return a;
}

// A header that was not sent reads as an empty string, so comparing with the expected value also
// covers its absence.
std::string Field(const APIFixture::Request& r, std::string_view name) {
  auto it = r.find(name);
  return it == r.end() ? "" : std::string(it->value());
}

// Follows one credential both ways: the server must receive it whole, while the envelope shows a
// mask in its place and holds the token nowhere else.
TEST(Call, BearerCredentialAttachedAndNeverShown) {
  APIFixture api([](const auto& req, auto& res) {
    res.set(http::field::content_type, "application/json");
    res.set("X-Total-Count", "2");
    res.set("X-Unlisted", "no");
    // The target is echoed inside the JSON body, which shows that an answer with a JSON content
    // type comes back as structure and not as text.
    res.body() = R"({"items":[1,2],"echo":")" + std::string(req.target()) + "\"}";
  });
  auto s = Configured({{"base_url", api.URL("/v1")},
                       {"auth", {{"kind", "bearer"}, {"token", "tok-3f9a"}}},
                       {"extra_headers", "X-Tenant: blue"}});
  auto h = MakeHandler(nullptr, nullptr, nullptr, s, nullptr);
  // The verb is given in lower case and the path without a leading slash; the server must still
  // see POST, and the path must land under /v1.
  auto a = Ask(h, {{"method", "post"}, {"path", "items"}, {"query", {{"q", "a b"}}}, {"body", {{"n", 1}}}});
  ASSERT_FALSE(a.result.Failed()) << a.result.Content;
  EXPECT_EQ(a.content["status"], 200);
  EXPECT_EQ(a.content["ok"], true);
  // The space in "a b" is written as "+" in the query, so base "/v1", path "items" and the query
  // join to "/v1/items?q=a+b".
  EXPECT_EQ(a.content["request_url"], api.URL("/v1/items?q=a+b"));
  EXPECT_EQ(a.content["request_headers"]["Authorization"], "Bearer ****secret****");
  EXPECT_EQ(a.content["request_headers"]["X-Tenant"], "blue");
  EXPECT_EQ(a.content["request_headers"]["Content-Type"], "application/json");
  // The whole object is compared, so an answer header outside the handler's selection, such as
  // X-Unlisted, fails the test if it gets through.
  EXPECT_EQ(a.content["headers"], (base::Json{{"Content-Type", "application/json"}, {"X-Total-Count", "2"}}));
  EXPECT_EQ(a.content["body"]["items"], base::Json::array({1, 2}));
  // Searches the entire serialized envelope, which catches the token in a field that no other
  // check here looks at.
  EXPECT_EQ(a.result.Content.find("tok-3f9a"), std::string::npos);
  auto seen = api.Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method_string(), "POST");
  EXPECT_EQ(Field(seen[0], "Authorization"), "Bearer tok-3f9a");
  EXPECT_EQ(Field(seen[0], "User-Agent"), "KUV-http-client");
  EXPECT_EQ(seen[0].body(), R"({"n":1})");
}

// Each refusal has its own kind: "bad_arguments" for what the agent can correct, "blocked" for the
// verb policy and "failed" for a tool that is not set up to make the call. The server's record
// stays empty through the argument and policy cases, which shows that they are decided before
// sending.
TEST(Call, RefusalsBeforeAnythingIsSent) {
  APIFixture api([](const auto&, auto&) {});
  auto s = Configured({{"base_url", api.URL("/v1")}, {"policy", {{"mode", "denylist"}, {"verbs", {"delete"}}}}});
  auto h = MakeHandler(nullptr, nullptr, nullptr, s, nullptr);
  struct Case {
    base::Json args;
    const char* kind;
    const char* error;
  };
  // The rows go from a missing verb to a denied one, then a path that climbs out of /v1, then a
  // body type that cannot be produced. The PUT carries a body, so its body type matters.
  const Case cases[] = {
      {{{"path", "x"}}, "bad_arguments", "method is required: GET, POST, PUT, PATCH, DELETE, HEAD or OPTIONS"},
      {{{"method", "DELETE"}}, "blocked", "this tool is not allowed to use DELETE"},
      {{{"method", "GET"}, {"path", "../admin"}},
       "bad_arguments",
       "path resolves outside http://127.0.0.1:PORT/v1, which this tool may not reach"},
      {{{"method", "PUT"}, {"body", {{"a", 1}}}, {"body_type", "bogus"}},
       "bad_arguments",
       "body_type \"bogus\" is not one this tool can produce: use json, form, text, xml"},
  };
  for (const auto& c : cases) {
    auto a = Ask(h, c.args);
    EXPECT_EQ(a.result.Err, c.kind) << c.args.dump();
    std::string want = c.error;
    // The fixture's port is known only at run time, so the table holds the word PORT and the four
    // letters are replaced here before comparing.
    if (auto at = want.find("PORT"); at != std::string::npos) want.replace(at, 4, std::to_string(api.Port()));
    EXPECT_EQ(a.content["error"], want);
  }
  // Called without Ask, because the arguments must reach the handler as broken JSON, which a
  // dumped document could never be. The handler still has to return a result, with the parse
  // problem described in it.
  tool::Call bad;
  bad.Args = "{nope";
  auto r = h(base::Context::Background(), bad);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Err, "bad_arguments");
  EXPECT_TRUE(r->Content.find("the arguments are not readable: ") != std::string::npos) << r->Content;
  EXPECT_TRUE(api.Seen().empty());

  // Settings that need the chat application are accepted when the handler is built with no
  // machines; the refusal comes at the call.
  auto chat = Configured({{"base_url", api.URL("/v1")}, {"reach", {{"chat", true}}}});
  auto a = Ask(MakeHandler(nullptr, nullptr, nullptr, chat, nullptr), {{"method", "GET"}});
  EXPECT_EQ(a.result.Err, "failed");
  EXPECT_EQ(a.content["error"],
            "this tool reaches its API through the chat application, and this installation cannot do that");
  // The same holds for a tool that signs in: a null grant means not connected yet, and that is
  // reported when a call is made.
  auto code =
      Configured({{"base_url", api.URL("/v1")},
                  {"auth", {{"kind", "oauth_authorization_code"}, {"client_id", "c"}, {"client_secret", "s"}}}});
  a = Ask(MakeHandler(nullptr, nullptr, nullptr, code, nullptr), {{"method", "GET"}});
  EXPECT_EQ(a.result.Err, "failed");
  EXPECT_EQ(a.content["error"], "this tool signs in to a service and has not been connected yet");
}

// Counts tokens issued across several calls on one handler. Two plain calls share tok-1, a single
// 401 leads to tok-2 and a resend, and a second 401 in the same call is handed to the agent
// without a third attempt.
TEST(Call, ClientCredentialsTokenCachedAndRenewedOnceAfter401) {
  std::atomic<int> issued{0};
  std::atomic<int> refuse{0};  // how many of the next API calls answer 401
  APIFixture api([&](const auto& req, auto& res) {
    std::string target(req.target());
    // Token requests return before the refusal counter is looked at, so only API calls use up a
    // planned 401.
    if (target == "/oauth/token") {
      res.set(http::field::content_type, "application/json");
      // The number goes up with each token issued, so the Authorization header of a later request
      // tells which issue it came from.
      res.body() = fmt::format(R"({{"access_token":"tok-{}","token_type":"Bearer","expires_in":3600}})", ++issued);
      return;
    }
    if (refuse > 0) {
      --refuse;
      res.result(http::status::unauthorized);
      res.body() = "expired";
      return;
    }
    res.body() = "fine";
  });
  auto s = Configured({{"base_url", api.URL("/v1")},
                       {"auth",
                        {{"kind", "oauth_client_credentials"},
                         {"token_url", api.URL("/oauth/token")},
                         {"client_id", "app one"},
                         {"client_secret", "sec:ret"},
                         {"scope", "read"}}}});
  auto h = MakeHandler(nullptr, nullptr, nullptr, s, nullptr);
  EXPECT_EQ(Ask(h, {{"method", "GET"}, {"path", "a"}}).content["status"], 200);
  EXPECT_EQ(Ask(h, {{"method", "GET"}, {"path", "b"}}).content["status"], 200);
  // Both calls went through the same handler and so the same cache; a second token request here
  // would mean that the cached token was not used.
  auto token_requests = api.Seen("/oauth/token");
  ASSERT_EQ(token_requests.size(), 1u);
  EXPECT_EQ(token_requests[0].body(), "grant_type=client_credentials&scope=read");
  // The identifier and secret are form-encoded before the Basic pair is made.
  EXPECT_EQ(Field(token_requests[0], "Authorization"), "Basic " + base::Base64Encode("app+one:sec%3Aret"));

  // With one refusal planned, the first PUT carries tok-1 and gets 401, and the second carries
  // tok-2 and succeeds. The verb and body must be the same on the resend, since the first attempt
  // has already sent them once.
  refuse = 1;
  auto a = Ask(h, {{"method", "PUT"}, {"path", "c"}, {"body", {{"v", 7}}}});
  EXPECT_EQ(a.content["status"], 200);
  EXPECT_EQ(issued, 2);
  auto puts = api.Seen("/v1/c");
  ASSERT_EQ(puts.size(), 2u);
  EXPECT_EQ(Field(puts[0], "Authorization"), "Bearer tok-1");
  EXPECT_EQ(Field(puts[1], "Authorization"), "Bearer tok-2");
  EXPECT_EQ(puts[1].body(), R"({"v":7})");
  EXPECT_EQ(puts[1].method_string(), "PUT");

  // Two refusals outlast the single renewal: tok-2 is refused, tok-3 is issued and refused too.
  // The 401 then comes back as an ordinary answer with ok false and not as a failed result,
  // because the API did reply.
  refuse = 2;
  a = Ask(h, {{"method", "GET"}, {"path", "d"}});
  EXPECT_FALSE(a.result.Failed());
  EXPECT_EQ(a.content["status"], 401);
  EXPECT_EQ(a.content["ok"], false);
  EXPECT_EQ(a.content["body"], "expired");
  EXPECT_EQ(issued, 3);
  EXPECT_EQ(api.Seen("/v1/d").size(), 2u);
}

// Checks redirects through the real client: one inside /v1 is followed with its credential, while
// another host, a long chain and two ways of climbing out of /v1 are refused before the next
// request leaves.
TEST(Call, RedirectsStayInsideTheBaseAddress) {
  // Listens on another loopback address, so the redirect to it changes the host as well as the
  // port, and its own record shows whether anything arrived.
  APIFixture other([](const auto&, auto& res) { res.body() = "elsewhere"; }, "127.0.0.2");
  std::string other_url = other.URL("/v1/x");
  APIFixture api([&](const auto& req, auto& res) {
    std::string target(req.target());
    // Answers 302 with the given Location, which may be a path on this server or a full address.
    auto go = [&](std::string to) {
      res.result(http::status::found);
      res.set(http::field::location, to);
    };
    if (target == "/v1/moved") return go("/v1/here");
    if (target == "/v1/other") return go(other_url);
    if (target == "/v1/loop1") return go("/v1/loop2");
    if (target == "/v1/loop2") return go("/v1/loop3");
    if (target == "/v1/loop3") return go("/v1/loop4");
    if (target == "/v1/dots") return go("/v1/../admin");
    if (target == "/v1/escaped") return go("/v1/%2e%2e/admin");
    res.body() = "at " + target;
  });
  auto s = Configured({{"base_url", api.URL("/v1")}, {"auth", {{"kind", "bearer"}, {"token", "tok-9"}}}});
  auto h = MakeHandler(nullptr, nullptr, nullptr, s, nullptr);

  auto a = Ask(h, {{"method", "GET"}, {"path", "moved"}});
  EXPECT_EQ(a.content["body"], "at /v1/here");
  // The credential goes along on a followed redirect, which is why the target has to stay inside
  // the base address.
  EXPECT_EQ(Field(api.Seen("/v1/here").at(0), "Authorization"), "Bearer tok-9");

  struct Case {
    const char* path;
    std::string error;
  };
  // In the loop row the count at each redirect is 1, 2 and 3, and the limit of 3 refuses the last,
  // so loop3 is requested and loop4 is not. Both climbing rows name /admin: CheckRedirect prints
  // the path it is given, so the target was already resolved when it got there.
  const Case cases[] = {
      {"other", fmt::format("the API redirected outside this tool's address: to http://127.0.0.2:{}, which is outside "
                            "http://127.0.0.1:{}. Refused, because the credential would have gone with it",
                            other.Port(), api.Port())},
      {"loop1",
       "the API redirected outside this tool's address: more than 3 times, which is a loop rather than an "
       "answer"},
      {"dots",
       fmt::format("the API redirected outside this tool's address: to /admin, which is outside {}", api.URL("/v1"))},
      {"escaped",
       fmt::format("the API redirected outside this tool's address: to /admin, which is outside {}", api.URL("/v1"))},
  };
  for (const auto& c : cases) {
    a = Ask(h, {{"method", "GET"}, {"path", c.path}});
    EXPECT_EQ(a.result.Err, "failed") << c.path;
    EXPECT_EQ(a.content["error"], c.error);
  }
  // The error text alone would not show that nothing was sent, so both servers' records are
  // checked for the refused targets.
  EXPECT_TRUE(other.Seen().empty());
  EXPECT_TRUE(api.Seen("/admin").empty());
  EXPECT_TRUE(api.Seen("/v1/%2e").empty());
  EXPECT_TRUE(api.Seen("/v1/loop4").empty());
  EXPECT_EQ(api.Seen("/v1/loop3").size(), 1u);
}

// Pairs each kind of answer with its form in the envelope: text up to the limit, text over it,
// bytes that are not text, JSON under a problem type, invalid UTF-8 and no answer in time.
TEST(Call, AnswersBySizeAndType) {
  // Exactly 5242880 bytes, the largest body kept whole. The "over" answer adds one byte, so the
  // two cases sit on either side of the limit.
  const std::string exact(kBodyLimit, 'a');
  APIFixture api([&](const auto& req, auto& res) {
    std::string target(req.target());
    if (target == "/v1/exact") {
      res.set(http::field::content_type, "text/plain");
      res.body() = exact;
    } else if (target == "/v1/over") {
      res.set(http::field::content_type, "text/plain");
      res.body() = exact + "b";
    } else if (target == "/v1/png") {
      res.set(http::field::content_type, "image/png");
      // Eight bytes, given with their length, which is the size that body_note must report.
      res.body() = std::string("\x89PNG\r\n\x1a\n", 8);
    } else if (target == "/v1/problem") {
      res.result(http::status::not_found);
      res.set(http::field::content_type, "application/problem+json");
      res.body() = R"({"title":"no such thing"})";
    } else if (target == "/v1/slow") {
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    } else if (target == "/v1/bytes") {
      // The byte E9 does not form valid UTF-8 here, and the answer has no content type. JSON text
      // must be UTF-8, so the envelope carries the replacement character, EF BF BD, in its place.
      res.body() = "caf\xe9";
    }
  });
  // One second is less than the 1500 ms the slow answer takes, so that call runs into the limit.
  auto s = Configured({{"base_url", api.URL("/v1")}, {"timeout_seconds", 1}});
  auto h = MakeHandler(nullptr, nullptr, nullptr, s, nullptr);

  auto a = Ask(h, {{"method", "GET"}, {"path", "exact"}});
  EXPECT_EQ(a.content["body"].get_ref<const std::string&>().size(), kBodyLimit);
  EXPECT_FALSE(a.content.contains("truncated"));
  a = Ask(h, {{"method", "GET"}, {"path", "over"}});
  EXPECT_EQ(a.content["body"], exact);
  EXPECT_EQ(a.content["truncated"], true);
  EXPECT_EQ(
      a.content["truncated_note"],
      "the response was longer than 5242880 bytes and was cut; ask for less with the API's own paging parameters");

  a = Ask(h, {{"method", "GET"}, {"path", "png"}});
  EXPECT_EQ(a.content["body_note"], "the response is image/png, 8 bytes, which is not text and is not shown");
  EXPECT_FALSE(a.content.contains("body"));
  // An HTTP error status is still an answer: the result has not failed, ok is false, and the
  // "+json" type is enough for the body to be parsed.
  a = Ask(h, {{"method", "GET"}, {"path", "problem"}});
  EXPECT_FALSE(a.result.Failed());
  EXPECT_EQ(a.content["ok"], false);
  EXPECT_EQ(a.content["body"]["title"], "no such thing");
  a = Ask(h, {{"method", "GET"}, {"path", "bytes"}});
  EXPECT_EQ(a.content["body"], "caf\xEF\xBF\xBD");

  // A timeout is "transient" and carries retry, which sets it apart from the API's own error
  // statuses, where the call itself succeeded.
  a = Ask(h, {{"method", "GET"}, {"path", "slow"}});
  EXPECT_EQ(a.result.Err, "transient");
  EXPECT_EQ(a.content["error"], "the API did not answer within 1s");
  EXPECT_EQ(a.content["retry"], true);
}

TEST(Call, UnreachableAPIKeepsTheKeyOutOfTheMessage) {
  // A port nobody listens on: bound, then closed.
  uint16_t port;
  {
    APIFixture gone([](const auto&, auto&) {});
    port = gone.Port();
  }
  // The two keys lie on either side of the four-character floor in Scrub: "k3y9" is removed from
  // the text, while "k3y" is left in it.
  for (const auto& [key, shown] : std::vector<std::pair<std::string, bool>>{{"k3y9", false}, {"k3y", true}}) {
    auto s = Configured({{"base_url", fmt::format("http://127.0.0.1:{}/v1", port)},
                         {"auth", {{"kind", "api_key"}, {"key", key}, {"placement", "query"}, {"name", "key"}}}});
    tool::Call call;
    call.Args = R"({"method":"GET"})";
    auto r = MakeHandler(nullptr, nullptr, nullptr, s, nullptr)(base::Context::Background(), call);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Err, "transient");
    auto content = base::Json::parse(r->Content);
    std::string error = content["error"];
    EXPECT_TRUE(error.starts_with("the API could not be reached: ")) << error;
    // The key itself is not in the words libcurl gives, so it is scrubbed
    // only where an error does carry it.
    EXPECT_EQ(Scrub("GET http://h/v1?key=" + key, {}, s.Auth).find(key) != std::string::npos, shown);
  }
}

// The name "page" comes from three places: 1 in the base address, 2 in the extra query and 9 from
// the agent. The extra query wins, and the configured key likewise replaces the agent's "mine", so
// an agent cannot override what the settings fix.
TEST(Call, KeyInTheQueryIsSentAndMaskedInTheShownAddress) {
  APIFixture api([](const auto&, auto& res) { res.body() = "{}"; });
  auto s = Configured({{"base_url", api.URL("/v1?page=1")},
                       {"extra_query", "page: 2"},
                       {"auth", {{"kind", "api_key"}, {"key", "k-123"}, {"placement", "query"}, {"name", "key"}}}});
  auto a = Ask(MakeHandler(nullptr, nullptr, nullptr, s, nullptr),
               {{"method", "GET"}, {"path", "list"}, {"query", {{"page", 9}, {"key", "mine"}}}});
  // The shown and the sent address differ only in the key's value, so the agent can read the
  // request without learning the credential.
  EXPECT_EQ(a.content["request_url"], api.URL("/v1/list?key=****secret****&page=2"));
  ASSERT_EQ(api.Seen().size(), 1u);
  EXPECT_EQ(api.Seen()[0].target(), "/v1/list?key=k-123&page=2");
}

// Stands in for the person's chat application: opens the connection from
// here, to loopback, whatever host it is asked for.
class LoopbackMachines final : public tool::Machines {
 public:
  explicit LoopbackMachines(uint16_t port) : port_(port) {}
  // Hands back a connected socket, which is left open for the receiver to use. When the connection
  // fails, the descriptor is closed here and an error is returned.
  base::Result<int> Dial(const base::Context&, int64_t user_id, const std::string& device_id, const std::string& host,
                         int port, const std::string& reason) override {
    // Recorded before connecting, so an attempt that fails still counts as dialled.
    dialed.push_back(fmt::format("{} {} {}:{} {}", user_id, device_id, host, port, reason));
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    // The requested host is kept only in the record; the connection goes to loopback on the
    // fixture's port.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return base::Fail("connection refused");
    }
    return fd;
  }
  bool Online(int64_t, const std::string&) override { return online; }
  // One line for each Dial, with user, device, host, port and reason. An empty list shows that the
  // handler gave up before trying to connect.
  std::vector<std::string> dialed;
  bool online = true;

 private:
  uint16_t port_;
};

// Takes one call through three states: no device, a device that is offline, and a device that is
// online. The host lies under the reserved ".invalid" domain, which does not resolve, so the final
// success can only come through Dial.
TEST(Call, ThroughTheChatApplication) {
  APIFixture api([](const auto& req, auto& res) {
    res.set(http::field::content_type, "application/json");
    res.body() = R"({"host":")" + std::string(req[http::field::host]) + "\"}";
  });
  LoopbackMachines machines(api.Port());
  // A name only the person's network knows.
  auto s = Configured(
      {{"base_url", fmt::format("http://printer.office.invalid:{}/v1", api.Port())}, {"reach", {{"chat", true}}}});
  auto h = MakeHandler(nullptr, nullptr, &machines, s, nullptr);
  tool::Call call;
  call.WorkspaceID = 3;
  call.UserID = 7;
  call.Args = R"({"method":"GET","path":"status"})";
  auto r = h(base::Context::Background(), call);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Err, "failed");
  EXPECT_EQ(base::Json::parse(r->Content)["error"],
            "this tool reaches its API through the chat application, so it can only be used from one: this request "
            "came from somewhere else");
  EXPECT_TRUE(machines.dialed.empty());

  // From the chat application, while it is not linked: nothing is dialled,
  // and the agent may try again once it is.
  call.DeviceID = "laptop-1";
  // Offline is "transient" while a missing device was "failed": the same request can work later
  // once the application is connected, but a request from elsewhere cannot.
  machines.online = false;
  r = h(base::Context::Background(), call);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Err, "transient");
  EXPECT_EQ(base::Json::parse(r->Content)["error"],
            "no chat application is connected for this person, so the API on their network cannot be reached right "
            "now");
  EXPECT_TRUE(machines.dialed.empty());

  machines.online = true;
  r = h(base::Context::Background(), call);
  ASSERT_TRUE(r);
  ASSERT_FALSE(r->Failed()) << r->Content;
  auto content = base::Json::parse(r->Content);
  EXPECT_EQ(content["status"], 200);
  // The Host header keeps the name and port of the base address although the socket leads to
  // loopback, so a server that chooses by name still sees the one it expects.
  EXPECT_EQ(content["body"]["host"], fmt::format("printer.office.invalid:{}", api.Port()));
  ASSERT_EQ(machines.dialed.size(), 1u);
  EXPECT_EQ(machines.dialed[0],
            fmt::format("7 laptop-1 printer.office.invalid:{} a request to printer.office.invalid", api.Port()));
}

// A sign-in grant that renews to the next token on its list.
class ListGrant final : public tool::Grant {
 public:
  // The list must hold at least one token, because Token and Renew read it with at(), which throws
  // when the index is out of range.
  explicit ListGrant(std::vector<std::string> tokens) : tokens_(std::move(tokens)) {}
  base::Result<std::string> Token(const base::Context&) override { return tokens_.at(at_); }
  // Keeps the refused token, so a test can check both how often a renewal was asked for and which
  // token it was for.
  base::Result<std::string> Renew(const base::Context&, std::string_view refused) override {
    renewed.emplace_back(refused);
    // Stays on the last token once the list is used up, so a list of one renews to the same token
    // again.
    if (at_ + 1 < tokens_.size()) ++at_;
    return tokens_.at(at_);
  }
  std::vector<std::string> renewed;

 private:
  std::vector<std::string> tokens_;
  size_t at_ = 0;
};

// The server accepts only "fresh". The first grant moves from "stale" to "fresh" and the resend
// succeeds, which makes two requests and one renewal.
TEST(Call, SignedInToolRenewsItsGrantOnceAfter401) {
  APIFixture api([](const auto& req, auto& res) {
    if (req[http::field::authorization] != "Bearer fresh") res.result(http::status::unauthorized);
  });
  auto s = Configured({{"base_url", api.URL("/v1")},
                       {"auth", {{"kind", "oauth_authorization_code"}, {"client_id", "c"}, {"client_secret", "s"}}}});
  auto grant = std::make_shared<ListGrant>(std::vector<std::string>{"stale", "fresh"});
  auto a = Ask(MakeHandler(nullptr, nullptr, nullptr, s, grant), {{"method", "GET"}});
  EXPECT_EQ(a.content["status"], 200);
  EXPECT_EQ(grant->renewed, std::vector<std::string>{"stale"});
  EXPECT_EQ(api.Seen().size(), 2u);

  // A renewal that gives the same token keeps the 401 and sends nothing more.
  auto same = std::make_shared<ListGrant>(std::vector<std::string>{"stale"});
  a = Ask(MakeHandler(nullptr, nullptr, nullptr, s, same), {{"method", "GET"}});
  EXPECT_EQ(a.content["status"], 401);
  // The record still holds the two requests of the first grant, so 3 means that this call sent
  // just one.
  EXPECT_EQ(api.Seen().size(), 3u);
}

}  // namespace
}  // namespace kuv::apitool
