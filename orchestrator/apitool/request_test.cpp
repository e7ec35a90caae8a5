/*
 * Pins down the exact text that request building produces, for successes and refusals alike. Most
 * tests run a table of cases through one function and compare whole strings, error messages
 * included, so rewording a message in the code means changing it here too. The Target test instead
 * reads stored settings through Parse, so it also covers how the parsed pairs and key reach the
 * address.
 */
#include "apitool/request.h"

#include <gtest/gtest.h>

namespace kuv::apitool {
namespace {

// Covers paths that stay under the base address and those that must be refused, both plain and
// percent-encoded.
TEST(Join, KeepsTheAgentUnderTheBase) {
  const char* v1 = "https://api.example.com/v1";
  struct Case {
    const char* base;
    const char* path;
    const char* joined;  // empty: refused with `error`
    const char* error;
  };
  // Some rows guard fine points. An encoded slash in a%2Fb turns into a real one. With no base
  // path, ".." stops at the root and is accepted. The path /../v10 resolves to /v10, which begins
  // with the same letters as /v1 but is a sibling, so containment has to go by whole segments. The
  // encoded forms %2e%2e and %5C must fail just as the plain ones do.
  const Case cases[] = {
      {v1, "invoices", "https://api.example.com/v1/invoices", ""},
      {v1, "/invoices/", "https://api.example.com/v1/invoices/", ""},
      {v1, "a%2Fb", "https://api.example.com/v1/a/b", ""},
      {v1, "a b", "https://api.example.com/v1/a%20b", ""},
      {v1, "  ", "https://api.example.com/v1", ""},
      {v1, "x/./y//z/..", "https://api.example.com/v1/x/y", ""},
      {"https://api.example.com", "x", "https://api.example.com/x", ""},
      {"https://api.example.com", "..", "https://api.example.com/", ""},
      {"https://api.example.com/v1?tenant=7", "x", "https://api.example.com/v1/x?tenant=7", ""},
      {v1, "../admin", "", "path resolves outside https://api.example.com/v1, which this tool may not reach"},
      {v1, "%2e%2e/admin", "", "path resolves outside https://api.example.com/v1, which this tool may not reach"},
      {v1, "/../v10", "", "path resolves outside https://api.example.com/v1, which this tool may not reach"},
      {v1, "a\\b", "", "path must not contain a backslash"},
      {v1, "a%5Cb", "", "path must not contain a backslash"},
      {v1, "/x?y=1", "", "path carries a \"?\": put parameters in `query` instead, so they are encoded properly"},
      {v1, "x#top", "", "path carries a \"#\": put parameters in `query` instead, so they are encoded properly"},
      {v1, "https://evil.example.com/", "",
       "path must be a path under https://api.example.com/v1, not a whole address"},
      {v1, "//evil.example.com/x", "",
       "path must be a path under https://api.example.com/v1; a path starting with // names another host"},
  };
  for (const auto& c : cases) {
    auto r = Join(c.base, c.path);
    // The ASSERT forms end the test on a mismatch, because the line after each reads a value or an
    // error that would not be there.
    if (*c.joined) {
      ASSERT_TRUE(r) << c.path << ": " << r.error().Message();
      EXPECT_EQ(*r, c.joined) << c.path;
    } else {
      ASSERT_FALSE(r) << c.path << " gave " << *r;
      EXPECT_EQ(r.error().Message(), c.error);
    }
  }
  // Kept out of the table because the end of this message comes from the decoder; just the prefix
  // is fixed here.
  auto bad = Join(v1, "a%zz");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("path is not encoded correctly: "));
}

TEST(Scalar, QueryValuesAsText) {
  // The values sit on the borders of the number rules. -9007199254740993 is -(2^53 + 1), which a
  // double cannot hold, so it shows that integers are not passed through one. 0.0001 and 0.00001
  // lie on either side of the lower exponent limit, 123456.5 and 1234567.5 on either side of the
  // upper one. 1e20 is whole but too large for int64_t.
  const std::pair<base::Json, const char*> cases[] = {
      {true, "true"},
      {"a b", "a b"},
      {2, "2"},
      {2.0, "2"},
      {-9007199254740993, "-9007199254740993"},
      {1.5, "1.5"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {123456.5, "123456.5"},
      {1234567.5, "1.2345675e+06"},
      {1e20, "1e+20"},
      {base::Json::parse(R"({"a":[1,"x"]})"), R"({"a":[1,"x"]})"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(Scalar(value), text) << value.dump();
}

// Settings that do not parse mark the test as failed and yield default Settings, so the caller
// goes on without reading a missing value.
Settings Configured(const char* doc) {
  auto s = Parse(doc);
  EXPECT_TRUE(s) << s.error().Message();
  return s.value_or(Settings{});
}

TEST(Target, QueryAssembledWithConfiguredParametersWinning) {
  auto plain = Configured(R"({"base_url":"https://api.example.com/v1"})");
  // The list becomes two id pairs, the null n disappears, the space in q is written as a plus
  // sign, and the names come out sorted whatever order the agent gave them in.
  auto agent = base::Json::parse(R"({"id":[1,2],"q":"a b","f":1.5,"n":null})");
  auto a = Target(agent, "items", plain);
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(a->Send, "https://api.example.com/v1/items?f=1.5&id=1&id=2&q=a+b");
  EXPECT_EQ(a->Show, a->Send);

  // With neither path nor query the base address comes back unchanged, with no slash or question
  // mark at its end.
  EXPECT_EQ(Target(base::Json::object(), "", plain)->Send, "https://api.example.com/v1");

  // Here page is set both in the base address and in extra_query, where the later source wins. The
  // \n inside the raw string is a JSON escape, so extra_query holds two lines once parsed.
  auto configured =
      Configured(R"({"base_url":"https://api.example.com/v1?page=base&region=eu","extra_query":"page: 3\nsig: s&t",)"
                 R"("auth":{"kind":"api_key","key":"k e&y","placement":"query","name":"api_key"}})");
  // Tries to override each configured name, the key's included; just "more", which nothing else
  // sets, gets through.
  auto pushy = base::Json::parse(R"({"page":99,"region":"us","api_key":"mine","sig":"x","more":"yes"})");
  a = Target(pushy, "list", configured);
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(a->Send, "https://api.example.com/v1/list?api_key=k+e%26y&more=yes&page=3&region=eu&sig=s%26t");
  // Differs from Send in the key's value alone, which is what makes it fit to display.
  EXPECT_EQ(a->Show, "https://api.example.com/v1/list?api_key=****secret****&more=yes&page=3&region=eu&sig=s%26t");

  // A refusal from Join must come out of Target with its message unchanged.
  auto outside = Target(base::Json::object(), "../x", plain);
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().Message(),
            "path resolves outside https://api.example.com/v1, which this tool may not reach");
}

TEST(EncodeBody, EachBodyType) {
  struct Case {
    const char* type;
    const char* body;  // JSON text; nullptr: absent
    bool present;
    const char* bytes;
    const char* content_type;
    const char* error;
  };
  // The two bogus rows belong together: an unknown type is accepted when the body is null and
  // refused when there is something to send. " JSON " and "XML" show that spaces and case in the
  // type do not matter, and the form row shows lists repeated and names sorted.
  const Case cases[] = {
      {"bogus", "null", false, "", "", ""},
      {"json", nullptr, false, "", "", ""},
      {"", R"({"a":1,"b":[true]})", true, R"({"a":1,"b":[true]})", "application/json", ""},
      {" JSON ", R"("")", true, R"("")", "application/json", ""},
      {"form", R"({"b":"x y","a":[1,2]})", true, "a=1&a=2&b=x+y", "application/x-www-form-urlencoded", ""},
      {"XML", R"("<a/>")", true, "<a/>", "application/xml", ""},
      {"text", R"("héllo")", true, "héllo", "text/plain; charset=utf-8", ""},
      {"bogus", R"({"a":1})", false, "", "",
       "body_type \"bogus\" is not one this tool can produce: use json, form, "
       "text, xml"},
      {"text", R"({"a":1})", false, "", "",
       "a text body must be a single string holding the text to send, and this is not: the body is object"},
      {"form", R"([1])", false, "", "",
       "a form body must be an object of names and values, and this is not: the body is array"},
  };
  for (const auto& c : cases) {
    base::Json body = c.body ? base::Json::parse(c.body) : base::Json();
    // An absent body is passed as a null pointer, while the text "null" is passed as a pointer to
    // a JSON null. Both have to count as no body.
    auto r = EncodeBody(c.type, c.body ? &body : nullptr);
    if (*c.error) {
      ASSERT_FALSE(r) << c.type;
      EXPECT_EQ(r.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << c.type << ": " << r.error().Message();
    EXPECT_EQ(r->Present, c.present) << c.type;
    EXPECT_EQ(r->Bytes, c.bytes) << c.type;
    EXPECT_EQ(r->ContentType, c.content_type) << c.type;
  }
}

TEST(PlaceBody, ByMediaType) {
  struct Case {
    const char* content_type;
    const char* body;
    const char* envelope;
  };
  // The broken JSON row expects the raw text plus an error. The JavaScript row needs its own raw
  // string delimiter because its body has a closing parenthesis followed by a quote. The PNG body
  // is 4 bytes: the hex escape ends at P, which is no hex digit. An empty body leaves the content
  // type alone in the envelope.
  const Case cases[] = {
      {"application/json; charset=utf-8", R"({"a":1})", R"({"content_type":"application/json","body":{"a":1}})"},
      {"Application/Problem+JSON", R"({"title":"no"})",
       R"({"content_type":"application/problem+json","body":{"title":"no"}})"},
      {"application/json", R"({"a":)",
       R"({"content_type":"application/json","body":"{\"a\":","body_error":"the API said this was JSON and it did not parse"})"},
      {"", "plain words", R"({"body":"plain words"})"},
      {"text/csv", "a,b", R"({"content_type":"text/csv","body":"a,b"})"},
      {"application/javascript", "f()", R"j({"content_type":"application/javascript","body":"f()"})j"},
      {"image/png", "\x89PNG",
       R"({"content_type":"image/png","body_note":"the response is image/png, 4 bytes, which is not text and is not shown"})"},
      {"application/json", "", R"({"content_type":"application/json"})"},
  };
  for (const auto& c : cases) {
    base::Json envelope = base::Json::object();
    PlaceBody(envelope, c.content_type, c.body);
    // Comparing the dumped text also fixes the order of the members, with content_type ahead of
    // the body.
    EXPECT_EQ(envelope.dump(), c.envelope) << c.content_type;
  }
}

}  // namespace
}  // namespace kuv::apitool
