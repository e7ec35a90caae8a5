// http_request against a loopback server reached under a public-looking
// name, with every refusal judged by the real guard: the arguments and the
// body rules, what is sent, the answers, and the targets it must not reach.
#include "tools/httprequest/httprequest.h"

#include <gtest/gtest.h>

#include <set>

#include <nlohmann/json.hpp>

#include "testing/httpserver.h"

namespace kuv::tools::httprequest {
namespace {

using base::Json;
using testing::HTTPRequest;
using testing::HTTPResponse;
namespace http = boost::beast::http;

// What the server received, as JSON: the method, the body and the headers
// by lower-cased name.
void Echo(const HTTPRequest& req, HTTPResponse& res) {
  nlohmann::ordered_json headers = nlohmann::ordered_json::object();
  // Names are lower-cased so the tests can look a header up without knowing how the client spelled
  // it. A repeated header keeps its last value.
  for (const auto& h : req) headers[base::AsciiLower(std::string(h.name_string()))] = std::string(h.value());
  nlohmann::ordered_json echo = {
      {"method", std::string(req.method_string())}, {"body", req.body()}, {"headers", headers}};
  // The charset parameter is there for the test that expects the content type to come back with
  // its parameters.
  res.set(http::field::content_type, "application/json; charset=utf-8");
  res.body() = echo.dump();
}

void Routes(const HTTPRequest& req, HTTPResponse& res) {
  const std::string target(req.target());
  if (target.starts_with("/echo")) return Echo(req, res);
  if (target == "/big") {
    // More than the 30,720 bytes of kMaxBody, so the answer must be cut. No content type is set,
    // which also covers that empty case.
    res.body() = std::string(40000, 'x');
  } else if (target.starts_with("/hop/")) {
    // `/hop/n` answers with n redirects before a 200: `/hop/2` leads to `/hop/1`, then to
    // `/hop/0`, which ends the chain.
    const int n = std::stoi(target.substr(5));
    res.result(n == 0 ? http::status::ok : http::status::found);
    if (n > 0) res.set(http::field::location, fmt::format("/hop/{}", n - 1));
  } else if (target.starts_with("/to/")) {
    res.result(http::status::found);
    // Whatever follows `/to/` becomes the redirect target, so a test can append a full address to
    // it.
    res.set(http::field::location, target.substr(4));
  } else {
    res.result(http::status::not_found);
    res.body() = "no such page";
  }
}

class HTTPRequestTest : public ::testing::Test {
 protected:
  // The members build on each other in this order: the server is up before a call is made, and the
  // handler's functions capture `this` and read `guard` when they run. GoogleTest makes a new
  // fixture for each test, so the connection count is not shared between tests.
  testing::LoopbackServer server{Routes};
  // The server at 127.0.0.1 is reachable; "inside.example.test" is a
  // public-looking name of an address of a private network; everything
  // else is judged as in production.
  netguard::Deps guard = [] {
    // Starts from the production guard and replaces two of its functions, so the remaining rules
    // under test are the real ones.
    netguard::Deps d = netguard::SystemDeps();
    // One name resolves, to a private address, and other names fail. The result therefore does not
    // depend on the DNS of the machine that runs the tests.
    d.resolve = [](const base::Context&, const std::string& host) -> base::Result<std::vector<netguard::Address>> {
      if (host == "inside.example.test") return std::vector{boost::asio::ip::make_address("10.0.0.1")};
      return base::Fail("no such host");
    };
    const netguard::Address allowed = boost::asio::ip::make_address("127.0.0.1");
    d.reachable = [allowed](const netguard::Address& ip) { return ip == allowed || netguard::IsPublic(ip); };
    return d;
  }();
  // Both functions get the same guard, so the check before the request and the client's own checks
  // during it judge an address by the same rules.
  tool::Handler handler = Handler(Deps{
      .Client = [this](base::Duration limit) { return netguard::SafeHTTPClient(limit, guard); },
      .CheckURL = [this](const base::Context& ctx,
                         std::string_view address) { return netguard::CheckURL(ctx, address, guard); },
  });

  std::string URL(std::string_view path) const { return server.URL(path); }

  // The answer's kind ("" for a success) and its content.
  std::pair<std::string, Json> Call(const Json& args) { return CallText(args.dump()); }
  // Takes the arguments as raw text, so a test can send something that is not JSON or keep exact
  // spacing. A refusal is still a value with its kind in Err; a missing value means the handler
  // itself failed, and the empty pair lets the test go on to report it.
  std::pair<std::string, Json> CallText(const std::string& args) {
    auto r = handler(base::Context::Background(), tool::Call{.Name = "http_request", .Args = args});
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    if (!r) return {};
    return {r->Err, Json::parse(r->Content)};
  }
  // What the server received of a call that reached it.
  Json Sent(Json args) {
    // `args` is a copy, so adding the address does not change the caller's object.
    args["url"] = URL("/echo");
    auto [kind, answer] = Call(args);
    EXPECT_EQ(kind, "") << answer.dump();
    // The echo is JSON carried as a string inside the answer's JSON, hence the second parse. It
    // must stay under the 30,720 byte cut or it would no longer parse. The `{}` default keeps a
    // refused call from throwing here.
    return Json::parse(answer.value("body", "{}"));
  }
};

TEST_F(HTTPRequestTest, ArgumentsAddressesAndMethodsAreCheckedInOrder) {
  const std::string echo = URL("/echo");
  // The rows follow the handler's steps. Text that is not an object, a numeric header value and a
  // numeric url fail in Read; a missing url stays empty and fails the address check. The address
  // with a leading space passes that check, which trims, and is refused later by BuildRequest. The
  // last two rows show that a null body counts as absent and that the scheme may be upper case.
  struct Case {
    std::string args;
    std::string kind;
    std::string error;  // empty: the call reaches the server
  } cases[] = {
      {"", "bad_arguments", "the arguments were not understood"},
      {"[]", "bad_arguments", "the arguments were not understood"},
      {Json{{"url", echo}, {"headers", {{"x", 1}}}}.dump(), "bad_arguments", "the arguments were not understood"},
      {Json{{"url", 7}}.dump(), "bad_arguments", "the arguments were not understood"},
      {Json{{"url", "ftp://api.example.test/file"}}.dump(), "bad_arguments",
       "provide a full http(s) URL, e.g. https://api.example.com/path"},
      {Json{{"url", "/just/a/path"}}.dump(), "bad_arguments",
       "provide a full http(s) URL, e.g. https://api.example.com/path"},
      {Json{{"method", "GET"}}.dump(), "bad_arguments",
       "provide a full http(s) URL, e.g. https://api.example.com/path"},
      {Json{{"url", echo}, {"method", "TRACE"}}.dump(), "bad_arguments",
       "method must be one of GET, POST, PUT, PATCH, DELETE, HEAD, OPTIONS"},
      {Json{{"url", " " + echo}}.dump(), "bad_arguments", "the request could not be built"},
      {Json{{"url", echo}, {"form", {{"f", "x"}}}, {"body", nullptr}}.dump(), "", ""},
      {Json{{"url", "HTTP://127.0.0.1:" + std::to_string(server.Port()) + "/echo"}}.dump(), "", ""},
  };
  for (const auto& c : cases) {
    auto [kind, answer] = CallText(c.args);
    EXPECT_EQ(kind, c.kind) << c.args;
    if (c.error.empty()) {
      // The rows without an error text are meant to get through, so the server's own status is
      // what proves it.
      EXPECT_EQ(answer["status"], 200) << c.args << " " << answer.dump();
    } else {
      EXPECT_EQ(answer["error"], c.error) << c.args;
    }
  }

  // A null method here means the member is left out altogether. `" get "` shows both steps of the
  // clean-up: trimmed to `get`, then upper-cased to `GET`.
  for (const auto& [method, sent] : std::vector<std::pair<Json, std::string>>{
           {nullptr, "GET"}, {"", "GET"}, {" get ", "GET"}, {"patch", "PATCH"}, {"OPTIONS", "OPTIONS"}}) {
    Json args = Json::object();
    if (!method.is_null()) args["method"] = method;
    EXPECT_EQ(Sent(args)["method"], sent) << method.dump();
  }
}

TEST_F(HTTPRequestTest, OneBodyIsSentByPrecedenceWithItsType) {
  // The arguments are kept as raw text because the first row depends on it: `1.50` and the uneven
  // spaces must arrive unchanged, which a parsed and dumped object could not show. The form rows
  // also pin the order: `n`, `b`, `f` are written in that order but sent as `b`, `f`, `n`, and
  // null becomes an empty value.
  struct Case {
    std::string name;
    std::string args;  // without the url
    std::string body;
    std::string type;  // empty: no Content-Type was sent
  } cases[] = {
      {"json wins over form, as written", R"("json": { "b" : 1.50,"a":[1, 2] }, "form": {"a": 1})",
       R"({ "b" : 1.50,"a":[1, 2] })", "application/json"},
      {"json {} is still a body", R"("json": {}, "form": {"a": 1})", "{}", "application/json"},
      {"an empty form sends an empty body", R"("form": {})", "", "application/x-www-form-urlencoded"},
      {"form over body", R"("form": {"a": "x y"}, "body": "raw")", "a=x+y", "application/x-www-form-urlencoded"},
      {"body with its own type", R"("body": "x", "headers": {"content-type": "text/plain"})", "x", "text/plain"},
      {"body alone has no type", R"("body": "<a/>")", "<a/>", ""},
      {"a given type wins over json's", R"("json": [1], "headers": {"Content-Type": "application/vnd.x+json"})", "[1]",
       "application/vnd.x+json"},
      {"form values of every kind", R"("form": {"n": null, "b": true, "f": 2.5})",
       "b=true&f=2.5&n=", "application/x-www-form-urlencoded"},
      {"lists and objects in brackets", R"("form": {"tags": ["a", "b"], "filter": {"status": "open"}})",
       "filter%5Bstatus%5D=open&tags%5B0%5D=a&tags%5B1%5D=b", "application/x-www-form-urlencoded"},
      {"numbers without exponents", R"("form": {"big": 1e21, "i": 3, "half": 0.5})",
       "big=1000000000000000000000&half=0.5&i=3", "application/x-www-form-urlencoded"},
  };
  for (const auto& c : cases) {
    // Doubled braces are how fmt writes a literal one, so the outer pair forms the JSON object and
    // the row's text is spliced in before the end.
    auto [kind, answer] = CallText(fmt::format(R"({{"url": "{}", "method": "POST", {}}})", URL("/echo"), c.args));
    ASSERT_EQ(kind, "") << c.name << ": " << answer.dump();
    const Json sent = Json::parse(answer["body"].get<std::string>());
    EXPECT_EQ(sent["body"], c.body) << c.name;
    // A header that was not sent reads as an empty string, which matches the rows with an empty
    // type.
    EXPECT_EQ(sent["headers"].value("content-type", ""), c.type) << c.name;
  }
}

TEST_F(HTTPRequestTest, HeadersAreSentButHostAndLengthAndTheAgentIsNamed) {
  // The caller's Host and Content-Length are dropped: the server sees the host of the address, and
  // no length at all, since this GET has no body.
  const Json plain = Sent({{"headers", {{"host", "other"}, {"content-length", "5"}, {"x-trace", "t1"}}}});
  EXPECT_EQ(plain["headers"]["host"], fmt::format("127.0.0.1:{}", server.Port())) << plain.dump();
  EXPECT_FALSE(plain["headers"].contains("content-length")) << plain.dump();
  EXPECT_EQ(plain["headers"]["x-trace"], "t1");
  EXPECT_EQ(plain["headers"]["user-agent"], "KUV assistant");
  EXPECT_EQ(Sent({{"headers", {{"user-agent", "probe/2"}}}})["headers"]["user-agent"], "probe/2");

  // Called directly so the header list can be compared before the client touches it, including its
  // order: the caller's headers first, then the default user agent. The space keeps `WEIRD name`
  // from being a header token, so its case is left alone, yet it holds no control character and is
  // not refused.
  auto request = BuildRequest("GET", "https://api.example.com/", Json{{"x-api-key", "k"}, {"WEIRD name", "v"}}, "",
                              std::nullopt, std::nullopt);
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->Headers,
            (useragent::Headers{{"X-Api-Key", "k"}, {"WEIRD name", "v"}, {"User-Agent", "KUV assistant"}}))
      << "names under their canonical form, one that is no header name as it is";
}

// A header that would write more than its own line never leaves: a line
// break would smuggle in the Host and Content-Length the tool drops.
TEST_F(HTTPRequestTest, HeadersThatWouldWriteMoreThanTheirLineAreRefused) {
  const std::string refused =
      "a header name or value holds a line break or another control character (or the name a colon)";
  // The value is a std::string because one row holds a NUL: the explicit length 7 keeps `t1`, the
  // NUL and `Host`, where a C string would stop after `t1`. In `x trace` followed by a tab it is
  // the tab that is refused, since a tab is allowed in a value but not in a name.
  struct Case {
    const char* name;
    std::string value;
  } cases[] = {
      {"x-trace", "t1\r\nHost: inside.example.test"},
      {"x-trace", "t1\r\nContent-Length: 0\r\n\r\nGET /other HTTP/1.1"},
      {"x-trace", "t1\nHost: inside.example.test"},
      {"x-trace", "t1\rHost: inside.example.test"},
      {"x-trace", std::string("t1\0Host", 7)},
      {"x-trace", "t1\x7f"},
      {"x-trace", "t1\x1b[0m"},
      {"x-trace\r\nHost", "inside.example.test"},
      {"Host:inside.example.test", "x"},
      {"x trace\t", "t1"},
      {"", "t1"},
  };
  for (const auto& c : cases) {
    // Dumping the arguments writes control characters as JSON escapes, and Read decodes them
    // again, so the check sees the real characters.
    auto [kind, answer] = Call({{"url", URL("/echo")}, {"headers", {{c.name, c.value}}}});
    EXPECT_EQ(kind, "bad_arguments") << Json(c.name).dump() << ": " << Json(c.value).dump() << " " << answer.dump();
    EXPECT_EQ(answer["error"], refused) << Json(c.value).dump();
  }
  // A tab inside a value is part of the one line.
  EXPECT_EQ(Sent({{"headers", {{"x-trace", "a\tb"}}}})["headers"]["x-trace"], "a\tb");
}

TEST_F(HTTPRequestTest, AnswersOfAnyStatusAreCutAt30KB) {
  auto [big_kind, big] = Call({{"url", URL("/big")}});
  ASSERT_EQ(big_kind, "");
  EXPECT_EQ(big["status"], 200);
  // The first 30,720 of the 40,000 bytes are kept, and the cut is not reported as an error.
  EXPECT_EQ(big["body"], std::string(30720, 'x'));
  EXPECT_EQ(big["contentType"], "");

  auto [missing_kind, missing] = Call({{"url", URL("/nothing")}, {"method", "DELETE"}});
  EXPECT_EQ(missing_kind, "") << "an HTTP error status is an answer";
  // Comparing the dumped text pins the order of the members as well as their values.
  EXPECT_EQ(missing.dump(), R"({"status":404,"contentType":"","body":"no such page"})");

  auto [echo_kind, echo] = Call({{"url", URL("/echo")}});
  EXPECT_EQ(echo["contentType"], "application/json; charset=utf-8") << "as received, parameters included";
}

TEST_F(HTTPRequestTest, PrivateTargetsAreRefusedByNameByRedirectAndTooManyHops) {
  // Taken before the two refused calls, so the comparison below shows that neither of them opened
  // a connection to the server.
  const int before = server.Connections();
  auto [inside_kind, inside] =
      Call({{"url", fmt::format("http://inside.example.test:{}/echo", server.Port())}, {"method", "POST"}});
  EXPECT_EQ(inside_kind, "blocked");
  // This sentence comes from the guard's check before the request and names the address. A refusal
  // during the request, as in the redirect below, is worded by ClassifyRequestError and leaves the
  // address out.
  EXPECT_EQ(inside["error"],
            "Request blocked: the target is in a private or reserved range and cannot be reached from here (10.0.0.1).")
      << inside.dump();
  auto [loopback_kind, loopback] = Call({{"url", server.URL("/echo", "127.0.0.2")}});
  EXPECT_EQ(loopback_kind, "blocked") << loopback.dump();
  EXPECT_EQ(server.Connections(), before) << "refused before any request";

  // The first address is allowed and passes the check in Handler; the refusal comes from the
  // client when it looks at the redirect target.
  auto [redirect_kind, redirect] = Call({{"url", URL("/to/" + server.URL("/echo", "127.0.0.2"))}});
  EXPECT_EQ(redirect_kind, "blocked");
  EXPECT_EQ(redirect.dump(),
            R"({"error":"the target is in a private or reserved range and cannot be reached from here",)"
            R"("success":false})");

  auto [two_kind, two] = Call({{"url", URL("/hop/2")}});
  EXPECT_EQ(two_kind, "") << "two redirects are followed";
  EXPECT_EQ(two["status"], 200);
  // One redirect more than `/hop/2` is where the client gives up. The answer is marked for retry
  // because ClassifyRequestError treats this as transient.
  auto [hops_kind, hops] = Call({{"url", URL("/hop/3")}});
  EXPECT_EQ(hops_kind, "transient");
  EXPECT_EQ(hops.dump(), R"({"error":"the request bounced through too many redirects","retry":true,"success":false})");
}

TEST(ClassifyRequestError, SortsTheClientsFailures) {
  // These rows need no server, as the sorting works on the error alone. The wrapped deadline is
  // recognised by its error identity, the `Operation timeout` row by its text, and the last row
  // matches none of the tests and gets the general sentence.
  struct Case {
    base::Error err;
    std::string kind, sentence;
  } cases[] = {
      {base::Error("blocked: 10.0.0.1 is in a private or reserved range"), "blocked",
       "the target is in a private or reserved range and cannot be reached from here"},
      {base::Error("redirect blocked: only http and https addresses are allowed"), "blocked",
       "the target is in a private or reserved range and cannot be reached from here"},
      {base::Errorf("send: {}", base::ErrDeadlineExceeded), "transient",
       "the request timed out with no response from the other end"},
      {base::Error("Operation timeout after 60000 ms"), "transient",
       "the request timed out with no response from the other end"},
      {base::Error("stopped after 3 redirects"), "transient", "the request bounced through too many redirects"},
      {base::Error("Could not connect to server"), "transient",
       "the request could not reach the target; check the address is reachable"},
  };
  for (const auto& c : cases) {
    auto r = ClassifyRequestError(c.err);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->Err, c.kind) << c.err.Message();
    EXPECT_EQ(Json::parse(r->Content)["error"], c.sentence) << c.err.Message();
  }
}

TEST(Schema, DeclaresTheToolAndItsGuide) {
  const tool::Schema s = Schema();
  EXPECT_EQ(s.Name, "http_request");
  EXPECT_EQ(s.Risk, "external_communication");
  EXPECT_TRUE(s.Async);
  // The 75 seconds leave 15 beyond the client's own limit of 60, so a slow request can end with
  // the client's timeout answer first.
  EXPECT_EQ(s.AsyncTimeout, std::chrono::seconds(75));
  const Json input = Json::parse(s.InputSchema);
  EXPECT_EQ(input["required"], Json::array({"url"}));
  // Seven, the same number as in Methods(); a method added there has to be added to the schema
  // too.
  EXPECT_EQ(input["properties"]["method"]["enum"].size(), 7u);
  const Json guide = Json::parse(s.Guide);
  for (const char* member :
       {"summary", "parameters", "body_precedence", "limits", "result_shape", "examples", "unsupported"}) {
    EXPECT_TRUE(guide.contains(member)) << member;
  }
  ASSERT_EQ(s.Topics.size(), 7u);
  // The ids are gathered in a first pass because an edge may point to a topic that comes later in
  // the list.
  std::set<std::string> ids;
  for (const auto& t : s.Topics) ids.insert(t.ID);
  for (const auto& t : s.Topics) {
    for (const auto& e : t.Edges) EXPECT_TRUE(ids.contains(e.To)) << t.ID << " -> " << e.To;
  }
}

}  // namespace
}  // namespace kuv::tools::httprequest
