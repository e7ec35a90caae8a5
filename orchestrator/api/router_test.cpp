// The router, the request conventions and the small rules of the edge,
// without a network or a database.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "api/conventions.h"
#include "api/middleware.h"
#include "api/pages/pages.h"
#include "store/errors/errors.h"

namespace kuv::api {
namespace {

// Runs one request through the router in memory. Serve reads the method from Raw and the path from
// Path, so nothing else needs to be set for routing.
Response Call(const Router& r, http::verb method, std::string path) {
  Request req;
  req.Raw.method(method);
  req.Path = std::move(path);
  Response res;
  r.Serve(req, res);
  return res;
}

// The catch-all is registered first and matches all the paths below, so the expected names show
// that the rank decides and not the order of registration.
TEST(RouterTest, ChoosesTheMostSpecificPatternAndFillsParameters) {
  Router r;
  std::string seen;
  auto mark = [&seen](std::string name) {
    return [&seen, name](Request& req, Response& res) {
      seen = name;
      // Params is a sorted map and '*' sorts before letters, which is why the door-tail case
      // expects the tail ahead of handle and pass although it comes last in the pattern.
      for (const auto& [k, v] : req.Params) seen += fmt::format(" {}={}", k, v);
      res.Write(http::status::ok, "");
    };
  };
  r.Get("/*", mark("console"));
  r.Get("/chat", mark("chat-root"));
  r.Get("/chat/*", mark("chat"));
  r.Get("/apps/{handle}/{pass}", mark("door"));
  r.Get("/apps/{handle}/{pass}/*", mark("door-tail"));
  r.Get("/v1/me/settings/{key}", mark("setting"));
  r.Get("/v1/me/settings/special", mark("special"));
  struct Case {
    std::string path, want;
  } cases[] = {
      {"/", "console *="},
      {"/users/7", "console *=users/7"},
      {"/chat", "chat-root"},
      {"/chat/", "chat *="},
      {"/chat/c/42", "chat *=c/42"},
      {"/apps/crm/~x", "door handle=crm pass=~x"},
      {"/apps/crm/~x/api/list", "door-tail *=api/list handle=crm pass=~x"},
      {"/v1/me/settings/theme", "setting key=theme"},
      {"/v1/me/settings/special", "special"},
      // An empty segment is no parameter: the tail of the console takes it.
      {"/v1/me/settings/", "console *=v1/me/settings/"},
  };
  for (const auto& c : cases) {
    // Without this, a path that reached no handler could pass on the text left by the case before
    // it.
    seen.clear();
    Call(r, http::verb::get, c.path);
    EXPECT_EQ(seen, c.want) << c.path;
  }
}

// Covers the two ways to have no answering route: a pattern that matches under another method, and
// no match at all, where the not-found handler depends on the prefix.
TEST(RouterTest, WrongMethodIs405AndUnmatchedPathsAnswerTheirPrefixNotFound) {
  Router root;
  Router v1 = root.Route("/v1");
  v1.NotFound(
      [](Request&, Response& res) { WriteError(res, http::status::not_found, "not_found", "no such endpoint"); });
  v1.Get("/meta", [](Request&, Response& res) { res.Write(http::status::ok, "meta"); });
  // The pattern matches but is registered for GET alone, so the router answers 405 itself and the
  // not-found handler of /v1 is not asked.
  auto wrong = Call(root, http::verb::delete_, "/v1/meta");
  EXPECT_EQ(wrong.Status, http::status::method_not_allowed);
  EXPECT_EQ(wrong.Body, "");
  auto api_missing = Call(root, http::verb::get, "/v1/nothing/here");
  EXPECT_EQ(api_missing.Status, http::status::not_found);
  EXPECT_EQ(api_missing.Body, "{\"error\":\"not_found\",\"error_description\":\"no such endpoint\"}\n");
  // "/v1x" begins with the letters of "/v1" but is not below it, so the plain-text answer comes
  // instead of the JSON one.
  auto v1x = Call(root, http::verb::get, "/v1x");
  EXPECT_EQ(v1x.Status, http::status::not_found);
  EXPECT_EQ(v1x.Header[http::field::content_type], "text/plain; charset=utf-8");

  // A page served at every path below the root makes no other path one
  // that only takes another method.
  root.Get("/*", [](Request&, Response& res) { res.Write(http::status::ok, "page"); });
  // The page was added after requests had been served. It still counts, because the dispatch built
  // at the first request looks into the live route table.
  EXPECT_EQ(Call(root, http::verb::post, "/v1/nothing/here").Status, http::status::not_found);
  // "/v1/meta" matches both its own GET route and the page. The more specific one is enough to
  // keep this a 405.
  EXPECT_EQ(Call(root, http::verb::delete_, "/v1/meta").Status, http::status::method_not_allowed);
  EXPECT_EQ(Call(root, http::verb::get, "/anywhere").Body, "page");
}

// Each layer adds its name before it calls the next, so the trail spells out the nesting from the
// outside in.
TEST(RouterTest, LayersWrapInOrderAndOnlyTheirOwnRoutes) {
  Router root;
  std::string trail;
  auto layer = [&trail](std::string name) -> Middleware {
    return [&trail, name](Handler next) -> Handler {
      return [&trail, name, next](Request& req, Response& res) {
        trail += name;
        next(req, res);
      };
    };
  };
  // Has to come before the first request, which fixes the outer layers for good.
  root.Use(layer("outer "));
  // A separate view: routes added through root afterwards do not get the guard, as the "/open"
  // case shows.
  Router guarded = root.With(layer("guard "));
  root.Get("/open", [&trail](Request&, Response&) { trail += "open"; });
  guarded.Get("/closed", [&trail](Request&, Response&) { trail += "closed"; });
  Call(root, http::verb::get, "/open");
  EXPECT_EQ(trail, "outer open");
  trail.clear();
  Call(root, http::verb::get, "/closed");
  EXPECT_EQ(trail, "outer guard closed");
  trail.clear();
  Call(root, http::verb::get, "/missing");
  // The not-found answer runs inside the outer layer but outside the guard. The plain handler adds
  // nothing to the trail, so the blank after "outer" ends it.
  EXPECT_EQ(trail, "outer ");
}

// Asks for the plan alone, without running a handler, as is needed before a body is read.
TEST(RouterTest, PlanForTellsTheAnsweringRoutesLimitStreamingAndThread) {
  Router r;
  auto ok = [](Request&, Response& res) { res.Write(http::status::ok, ""); };
  Router v1 = r.Route("/v1");
  // The parameter pattern comes before the literal one and has the larger limit, so taking the
  // first match would give 64 instead of 8 for "/v1/uploads/special".
  v1.Post("/uploads/{id}", ok, 64);
  v1.Post("/uploads/special", ok, 8);
  // 1 << 30 is 1 GiB. Stream registers for POST and sets the streaming flag, while the limit still
  // reaches the plan.
  v1.Stream("/files", ok, 1 << 30);
  // The inline flag belongs to this route alone: "/v1/meta/x" goes to the ordinary GET below and
  // is expected without it.
  v1.GetInline("/meta", ok);
  v1.Get("/meta/{key}", ok);
  struct Case {
    std::string method, path;
    size_t limit;
    bool streams, runs_inline;
  } cases[] = {
      {"POST", "/v1/uploads/7", 64, false, false},
      // The literal pattern answers, so its limit counts.
      {"POST", "/v1/uploads/special", 8, false, false},
      {"POST", "/v1/files", 1 << 30, true, false},
      {"GET", "/v1/meta", kBodyLimit, false, true},
      {"GET", "/v1/meta/x", kBodyLimit, false, false},
      // No route answers (a wrong method, an unknown path): the defaults.
      {"POST", "/v1/meta", kBodyLimit, false, false},
      {"GET", "/v1/uploads/7", kBodyLimit, false, false},
      {"GET", "/nowhere", kBodyLimit, false, false},
  };
  for (const auto& c : cases) {
    Router::Plan plan = r.PlanFor(c.method, c.path);
    EXPECT_EQ(plan.BodyLimit, c.limit) << c.method << " " << c.path;
    EXPECT_EQ(plan.Streams, c.streams) << c.method << " " << c.path;
    EXPECT_EQ(plan.Inline, c.runs_inline) << c.method << " " << c.path;
  }
}

// An empty content type leaves the header out altogether, which is a different request from one
// with an empty header.
Request JSONRequest(std::string content_type, std::string body) {
  Request req;
  if (!content_type.empty()) req.Raw.set(http::field::content_type, content_type);
  req.Raw.body() = std::move(body);
  return req;
}

// The content type must be JSON, whatever its case or parameters, or the answer is 415. The body
// is then judged by its first JSON value: unknown keys, wrong types and broken syntax give 400,
// while a null or text after the value does not.
TEST(ConventionsTest, DecodeJSONBodyRules) {
  struct Case {
    std::string name, content_type, body;
    http::status want;
  } cases[] = {
      {"plain text", "text/plain", R"({"email":"a"})", http::status::unsupported_media_type},
      {"no content type", "", R"({"email":"a"})", http::status::unsupported_media_type},
      {"charset parameter", "application/json; charset=utf-8", R"({"email":"a"})", http::status::ok},
      {"upper case type", "Application/JSON", R"({"email":"a"})", http::status::ok},
      {"empty body", "application/json", "", http::status::bad_request},
      {"unknown key", "application/json", R"({"email":"a","admin":true})", http::status::bad_request},
      {"wrong type", "application/json", R"({"email":5})", http::status::bad_request},
      {"key in other case", "application/json", R"({"EMAIL":"a"})", http::status::ok},
      {"trailing text not read", "application/json", R"({"email":"a"} trailing)", http::status::ok},
      {"null leaves the field", "application/json", R"({"email":null})", http::status::ok},
      {"bad syntax", "application/json", R"({"email":)", http::status::bad_request},
  };
  for (const auto& c : cases) {
    std::string email;
    auto req = JSONRequest(c.content_type, c.body);
    Response res;
    // The status is compared after a refusal only; for an accepted body the return value is the
    // whole result.
    bool ok = DecodeJSON(req, res, JsonFields().Text("email", email));
    EXPECT_EQ(ok, c.want == http::status::ok) << c.name;
    if (!ok) {
      EXPECT_EQ(res.Status, c.want) << c.name;
    }
  }
  // No fields are declared here, so nothing but the syntax can be at fault, and the exact message
  // can be checked.
  auto malformed = JSONRequest("application/json", "[");
  Response res;
  ASSERT_FALSE(DecodeJSON(malformed, res, JsonFields()));
  EXPECT_EQ(res.Body, "{\"error\":\"invalid_request\",\"error_description\":\"malformed JSON body\"}\n");
}

TEST(ConventionsTest, DecodeJSONReadsOnlyTheFirstMebibyte) {
  std::string value;
  // The frame around the value takes 8 bytes, so the body is 1048576 - 10 + 8 = 1048574 bytes, two
  // below the limit.
  std::string fits = R"({"v":")" + std::string((1 << 20) - 10, 'x') + R"("})";
  auto small = JSONRequest("application/json", fits);
  Response res;
  EXPECT_TRUE(DecodeJSON(small, res, JsonFields().Text("v", value)));
  // Here the body has 1048576 + 8 bytes. What lies within the first mebibyte ends inside the
  // string, so it is refused as bad JSON with 400 and not with a status about its size.
  std::string beyond = R"({"v":")" + std::string(1 << 20, 'x') + R"("})";
  auto big = JSONRequest("application/json", beyond);
  EXPECT_FALSE(DecodeJSON(big, res, JsonFields().Text("v", value)));
  EXPECT_EQ(res.Status, http::status::bad_request);
}

// The rejected values cover zero, a sign, trailing letters, a hexadecimal prefix, an empty text
// and 9223372036854775808, which is one more than an int64 can hold.
TEST(ConventionsTest, PathIDAcceptsOnlyPositiveDecimalInt64) {
  for (std::string bad : {"0", "-3", "12abc", "9223372036854775808", "", "0x10"}) {
    Request req;
    req.Params["id"] = bad;
    Response res;
    EXPECT_FALSE(PathID(req, res, "id").has_value()) << bad;
    // The answer is the same for every bad value and does not repeat what was sent.
    EXPECT_EQ(res.Body, "{\"error\":\"invalid_request\",\"error_description\":\"invalid id\"}\n") << bad;
  }
  Request req;
  // The largest int64 has to pass, which together with the value one above it pins the limit from
  // both sides.
  req.Params["id"] = "9223372036854775807";
  Response res;
  EXPECT_EQ(PathID(req, res, "id"), INT64_MAX);
}

// Known store errors keep their own status and text however deeply they are wrapped. An unknown
// error gives a general 500, so that its text does not reach the client.
TEST(ConventionsTest, StoreErrorsByIdentityThroughWrapsAndCausesStayInTheLog) {
  std::vector<std::string> lines;
  // The sink collects each log line, so the test can count what was logged as well as read it.
  auto log = logging::Logger::ToSink(logging::Level::kDebug, true, [&](std::string_view l) { lines.emplace_back(l); });
  struct Case {
    base::Error err;
    http::status status;
    std::string body;
  } cases[] = {
      {base::Wrap("load", base::Wrap("user", store::ErrNotFound)), http::status::not_found,
       R"({"error":"not_found","error_description":"resource not found"})"},
      {base::Wrap("save", store::ErrConflict), http::status::conflict,
       R"({"error":"conflict","error_description":"resource already exists"})"},
      {store::ErrInUse, http::status::conflict,
       R"({"error":"conflict","error_description":"resource is still in use"})"},
      {base::Error("password=hunter2 refused"), http::status::internal_server_error,
       R"({"error":"server_error","error_description":"temporary failure"})"},
  };
  for (const auto& c : cases) {
    Response res;
    WriteStoreError(res, log, c.err);
    EXPECT_EQ(res.Status, c.status);
    EXPECT_EQ(res.Body, c.body + "\n");
  }
  // Four errors were written but one line is expected: the three known ones are ordinary answers
  // and leave no entry.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("request failed"), std::string::npos);

  Response saved;
  // A conflict on saving can be tied to a form field. The caller's field name and message then
  // appear under "fields" and the general description changes with them.
  WriteSaveError(saved, log, base::Wrap("create", store::ErrConflict), "name", "that name is taken");
  EXPECT_EQ(
      saved.Body,
      R"({"error":"conflict","error_description":"some fields need a change","fields":{"name":"that name is taken"}})"
      "\n");
}

TEST(ConventionsTest, JSONEscapesMarkupAndErrorBodyOmitsEmptyParts) {
  Response res;
  WriteJSON(res, http::status::ok, base::Json{{"t", "<a&b>"}});
  EXPECT_EQ(res.Body, "{\"t\":\"\\u003ca\\u0026b\\u003e\"}\n");
  EXPECT_EQ(res.Header[http::field::content_type], "application/json");
  // An empty description and an empty field map are left out as keys, not sent as empty values.
  EXPECT_EQ(ToJson(ErrorBody{"x", "", {}}).dump(), R"({"error":"x"})");
}

// The scheme is matched in any case, and blanks around the token are dropped. A header without a
// token and one of another scheme both give an empty string, so callers cannot tell them apart by
// the result.
TEST(EdgeTest, BearerTokenForms) {
  struct Case {
    std::string header, want;
  } cases[] = {{"BEARER  abc", "abc"}, {"Bearer", ""}, {"Bearer ", ""}, {"Basic abc", ""}, {"bearer t.k.n ", "t.k.n"}};
  for (const auto& c : cases) {
    Request req;
    req.Raw.set(http::field::authorization, c.header);
    EXPECT_EQ(BearerToken(req), c.want) << c.header;
  }
}

// A pass in the path opens an app, so it must not end up in a log. The cases show it replaced by
// "~" while ordinary paths such as "/apps/crm/tools/find" stay readable.
TEST(EdgeTest, LoggedPathLeavesOutAppDoorPasses) {
  // One long pass serves several cases, so that each result can be searched for it.
  const std::string pass = "AAAAAAAAAAEAAAAAAAAAAgAAAABn8Q2AAbKzIx9Ra1ZfYl0x-_kPq0wJ3m9sT4Ua8XcVhQ";
  const std::pair<std::string, std::string> cases[] = {
      {"/apps/crm/~Xy_9/api/list", "/apps/crm/~/api/list"},
      {"/apps/crm/~Xy_9", "/apps/crm/~/"},
      {"/apps/crm/ask", "/apps/crm/ask"},
      {"/apps/crm/tools/find", "/apps/crm/tools/find"},
      {"/v1/meta", "/v1/meta"},
      {"/apps/crm/", "/apps/crm/"},
      // A pass typed without its `~`, with it escaped, or in a wrong place.
      {"/apps/crm/" + pass + "/api/list", "/apps/crm/~/api/list"},
      {"/apps/crm/" + pass, "/apps/crm/~/"},
      {"/apps/crm/%7E" + pass + "/", "/apps/crm/~/"},
      {"/apps/crm/%7e" + pass, "/apps/crm/~/"},
      {"/apps//crm/~" + pass + "/x", "/apps//~/~/x"},
      {"/apps/" + pass, "/apps/~"},
      {"/apps/~" + pass + "/x", "/apps/~/~/"},
      {"/apps/crm/~/api/~" + pass, "/apps/crm/~/api/~"},
  };
  for (const auto& [path, logged] : cases) {
    EXPECT_EQ(LoggedPath(path), logged) << path;
    // Does not depend on the expected text: even if a case above were written wrongly, a pass that
    // survived anywhere in the result would fail here.
    EXPECT_EQ(LoggedPath(path).find(pass), std::string::npos) << path;
  }
}

// Three requests that differ in one thing each: no sign of TLS, a proxy's header alone, and the
// TLS flag alone. The header's value is in upper case to show that case does not matter.
TEST(EdgeTest, CookieSecureOnlyOverTLSOrWhenAProxySaysSo) {
  Request plain;
  EXPECT_FALSE(CookieSecure(plain));
  Request proxied;
  proxied.Raw.set("X-Forwarded-Proto", "HTTPS");
  EXPECT_TRUE(CookieSecure(proxied));
  Request tls;
  tls.TLS = true;
  EXPECT_TRUE(CookieSecure(tls));
}

// The whole name has to fit, since it comes from the request and selects a file. The refused names
// try a longer ending, another system, a step upwards, a subfolder, nothing after the prefix, two
// dots in a row and a backslash.
TEST(PagesTest, PublishedDownloadNames) {
  for (std::string ok :
       {"install.sh", "kuv-inference-linux-x86_64.tar.gz", "kuv-inference-linux-x86_64.tar.gz.sha256"}) {
    EXPECT_TRUE(pages::PublishedArtefact(ok)) << ok;
  }
  for (std::string no : {"install.sh.bak", "kuv-inference-darwin.tar.gz", "../x", "sub/install.sh", "",
                         "kuv-inference-linux-", "kuv-inference-linux-..tar.gz", "kuv-inference-linux-a\\b.tar.gz"}) {
    EXPECT_FALSE(pages::PublishedArtefact(no)) << no;
  }
}

TEST(PagesTest, DevelopmentServerAddresses) {
  EXPECT_TRUE(pages::BuildToolAddress("http://127.0.0.1:5173").has_value());
  EXPECT_TRUE(pages::BuildToolAddress("https://dev.example.com/chat").has_value());
  EXPECT_FALSE(pages::BuildToolAddress("ftp://127.0.0.1").has_value());
  EXPECT_FALSE(pages::BuildToolAddress("http://").has_value());
  EXPECT_FALSE(pages::BuildToolAddress("/srv/console").has_value());
}

}  // namespace
}  // namespace kuv::api

namespace kuv::api {
namespace {

// A plus stands for a blank, but "%2B" must come out as a real plus, so pluses have to be turned
// into blanks before the escapes are decoded or in the same pass. "%2Bbudget*%20%22plans%22" thus
// gives "+budget*", a blank and the quoted word.
TEST(Request, QueryValuesAreDecoded) {
  Request req;
  req.Query = "q=%2Bbudget*%20%22plans%22&limit=abc&a+b=c+d&empty=&q=second";
  EXPECT_EQ(req.QueryValue("q"), "+budget* \"plans\"") << "the first value, escapes decoded";
  EXPECT_EQ(req.QueryValue("limit"), "abc");
  EXPECT_EQ(req.QueryValue("a b"), "c d") << "a plus is a space, in names too";
  EXPECT_EQ(req.QueryValue("empty"), "");
  // A missing name reads the same as one given without a value, so this call cannot tell a caller
  // whether the parameter was sent.
  EXPECT_EQ(req.QueryValue("missing"), "");
}

}  // namespace
}  // namespace kuv::api
