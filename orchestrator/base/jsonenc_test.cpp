/*
 * Pins down the exact text the JSON writer produces and what the readers accept or refuse. Writer
 * tests compare whole strings, so a change in escaping, key order or number form shows at once.
 * Reader tests run one table of texts through the sibling functions, which must agree with each
 * other. Nested supplies the texts on both sides of kMaxJsonDepth.
 */
#include "base/jsonenc.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace kuv::base {
namespace {

TEST(EncodeJson, StringsAreSafeToEmbed) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"<b>&</b>", R"("\u003cb\u003e\u0026\u003c/b\u003e")"},
      {"line\nbreak\ttab\r\b\f", R"("line\nbreak\ttab\r\b\f")"},
      {std::string("nul\0bell\x07", 9), R"("nul\u0000bell\u0007")"},
      {"quote \" back \\ slash", R"("quote \" back \\ slash")"},
      {"sep \u2028 para \u2029 end", R"("sep \u2028 para \u2029 end")"},
      {"caf\xC3\xA9 \xF0\x9F\x99\x82", "\"caf\xC3\xA9 \xF0\x9F\x99\x82\""},
      {"bad \xFF byte \xC3", R"("bad \ufffd byte \ufffd")"},
      {"surrogate \xED\xA0\x80", R"("surrogate \ufffd\ufffd\ufffd")"},
      {"del \x7F", "\"del \x7F\""},
  };
  for (const auto& c : cases) {
    auto got = EncodeJson(Json(c.in));
    ASSERT_TRUE(got.has_value()) << c.in;
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST(EncodeJson, KeepsKeyOrderAndWritesNumbersShort) {
  Json v = Json::object();
  v["zeta"] = 1;
  // The double 1.0 must come out as 1, without a fraction. The last number is above the int64_t
  // maximum of 9223372036854775807, so it exercises the unsigned branch.
  v["alpha"] = Json::array({1.0, 0.5, -3, 12345678901234567890ull});
  v["mid"] = nullptr;
  v["obj"] = Json::object({{"b", true}, {"a", false}});
  auto got = EncodeJson(v);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, R"({"zeta":1,"alpha":[1,0.5,-3,12345678901234567890],"mid":null,)"
                  R"("obj":{"b":true,"a":false}})");
}

TEST(SortedKeys, SortsEveryLevelAndKeepsListOrder) {
  Json v = Json::object();
  // Members inside an array element are sorted too, while the elements 3 and 1 stay in their
  // places.
  v["zeta"] = Json::array({Json::object({{"y", 1}, {"x", 2}}), 3, 1});
  v["Alpha"] = Json::object({{"b", Json::object({{"d", 1}, {"c", 2}})}, {"a", "x"}});
  // In byte order 'A' (0x41) comes before '_' (0x5F), and that before 'z' (0x7A), which fixes the
  // order expected below.
  v["_"] = 7.5;
  auto got = EncodeJson(SortedKeys(v));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, R"({"Alpha":{"a":"x","b":{"c":2,"d":1}},"_":7.5,"zeta":[{"x":2,"y":1},3,1]})");
}

// `depth` levels of arrays, or of objects with the key "k", around a 1.
std::string Nested(size_t depth, bool objects) {
  // A depth of 2 gives [[1]] for arrays and {"k":{"k":1}} for objects. The text has no blanks, so
  // it can be compared directly with EncodeJson's output.
  std::string text;
  for (size_t i = 0; i < depth; ++i) text += objects ? R"({"k":)" : "[";
  text += "1";
  text.append(depth, objects ? '}' : ']');
  return text;
}

TEST(ParseJson, TakesValuesUpToTheDepthLimitAndNothingDeeper) {
  struct Case {
    std::string name;
    std::string text;
    bool taken;
  };
  // The mixed case wraps 512 objects in one array, 513 levels in all, which shows that both kinds
  // share one count.
  const Case cases[] = {
      {"arrays at the limit", Nested(kMaxJsonDepth, false), true},
      {"arrays one deeper", Nested(kMaxJsonDepth + 1, false), false},
      {"objects at the limit", Nested(kMaxJsonDepth, true), true},
      {"objects one deeper", Nested(kMaxJsonDepth + 1, true), false},
      // Deep enough to overflow a thread's stack when copied or encoded.
      {"seventy thousand arrays", Nested(70000, false), false},
      {"arrays and objects mixed one deeper", "[" + Nested(kMaxJsonDepth, true) + "]", false},
      // Depth counts open levels, not how many were opened one after another.
      {"many shallow siblings",
       "[" +
           [] {
             std::string s;
             // Makes 1536 siblings that open 3072 arrays in turn, yet no more than three levels
             // are open at once, counting the outer array. The text would be refused if closing a
             // level did not lower the count.
             for (size_t i = 0; i < 3 * kMaxJsonDepth; ++i) s += i == 0 ? "[[1]]" : ",[[1]]";
             return s;
           }() +
           "]",
       true},
      {"text after the value", "[1] x", false},
      {"not JSON", "{", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseJson(c.text).has_value(), c.taken);
    EXPECT_EQ(ParseSortedJson(c.text).has_value(), c.taken);
    EXPECT_EQ(IsJson(c.text), c.taken);
    EXPECT_EQ(!ParseJsonValue(c.text).is_discarded(), c.taken);
    EXPECT_EQ(!ParseSortedJsonValue(c.text).is_discarded(), c.taken);
    EXPECT_EQ(ReadJson(c.text).has_value(), c.taken);
    // A new acceptor for each case, so that nothing carries over from the text before.
    nlohmann::detail::json_sax_acceptor<Json> events;
    EXPECT_EQ(ParseJsonEvents(c.text, events), c.taken);
  }
  // The first value alone is read; its depth counts all the same.
  EXPECT_EQ(ParseFirstJson("[1] x"), Json::array({1}));
  // The word right after the last bracket would be a syntax error for ParseJson.
  EXPECT_TRUE(ParseFirstJson(Nested(kMaxJsonDepth, false) + "tail").has_value());
  EXPECT_FALSE(ParseFirstJson(Nested(kMaxJsonDepth + 1, false) + "tail").has_value());
  // What is taken is the whole value, in the order written.
  auto deep = ParseJson(Nested(kMaxJsonDepth, true));
  ASSERT_TRUE(deep.has_value());
  // Encoding gives back the very text that was parsed, so no level was lost at the limit.
  EXPECT_EQ(EncodeJson(*deep).value(), Nested(kMaxJsonDepth, true));
  EXPECT_EQ(ParseJson(R"({"b":1,"a":2})")->begin().key(), "b");
  EXPECT_EQ(ParseSortedJson(R"({"b":1,"a":2})")->begin().key(), "a");
}

TEST(ReadJson, SaysWhatIsWrongInTheReadersWordsOrThatItIsTooDeep) {
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(ReadJson(R"({"a":[1]})").value(), (Json{{"a", Json::array({1})}}));
  auto broken = ReadJson("{");
  ASSERT_FALSE(broken);
  // Column 2 is one past the single brace, where the input ends. Just the start is compared, which
  // also proves that the library's bracketed tag was removed.
  EXPECT_TRUE(broken.error().Message().starts_with("parse error at line 1, column 2: ")) << broken.error().Message();
  EXPECT_FALSE(base::Is(broken.error(), ErrJsonTooDeep));
  // One level too many and a very deep text must give the same error; the second also sends
  // ReadJson's unlimited second pass through 70000 open objects.
  for (const std::string& deep : {Nested(kMaxJsonDepth + 1, false), Nested(70000, true)}) {
    auto refused = ReadJson(deep);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(base::Is(refused.error(), ErrJsonTooDeep)) << refused.error().Message();
    // The number is spelled out here, so a change of kMaxJsonDepth needs a change of this line
    // too.
    EXPECT_EQ(refused.error().Message(), "the JSON nests deeper than 512 levels");
  }
}

TEST(EncodeJson, RefusesNumbersJsonCannotHold) {
  // The bad number sits inside an array here and inside an object below, so the error has to
  // travel up through AppendJson's recursion.
  auto nan = EncodeJson(Json::array({std::nan("")}));
  ASSERT_FALSE(nan.has_value());
  EXPECT_EQ(nan.error().Message(), "json: unsupported value: NaN");
  auto inf = EncodeJson(Json{{"x", -std::numeric_limits<double>::infinity()}});
  ASSERT_FALSE(inf.has_value());
  EXPECT_EQ(inf.error().Message(), "json: unsupported value: -Inf");
}

}  // namespace
}  // namespace kuv::base
