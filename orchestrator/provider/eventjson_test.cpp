// Reading stream events: what decodes, and what a member of an unexpected
// shape reads as.
#include "provider/eventjson.h"

#include "base/json.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

namespace kuv::provider {
namespace {

TEST(EventJson, OnlyAWholeObjectDecodes) {
  EventParser parser;
  for (std::string bad : {"", "[1]", "\"text\"", "not json", "{\"a\":", "{\"a\":1}{", "{\"t\":\"\xff\"}"}) {
    auto out = parser.Object(bad);
    ASSERT_FALSE(out) << bad;
    EXPECT_TRUE(out.error().Message().starts_with("cannot decode event ")) << out.error().Message();
  }
  // A long text with escapes, parsed in place and after a bad event.
  std::string text(100000, 'x');
  text += "\"\\\\\n\t\u00e9";
  std::string event = "{\"delta\":" + base::Json(text).dump() + "}";
  auto out = parser.Object(event);
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(StrAt(*out, "delta"), text);
}

TEST(EventJson, MembersOfAnotherShapeReadAsNothing) {
  EventParser parser;
  auto j = parser.Object(R"({"s":"x","n":12,"big":9007199254740993,"f":2.9,"null":null,"o":{"a":{"b":"deep"}},
                             "list":[{"i":1},{"i":2}],"empty":[]})");
  ASSERT_TRUE(j) << j.error().Message();
  EXPECT_EQ(StrAt(*j, "s"), "x");
  EXPECT_EQ(StrAt(*j, "n"), "");
  EXPECT_EQ(StrAt(*j, "missing"), "");
  EXPECT_EQ(IntAt(*j, "n"), 12);
  EXPECT_EQ(IntAt(*j, "big"), 9007199254740993);
  EXPECT_EQ(IntAt(*j, "f"), 2);
  EXPECT_EQ(IntAt(*j, "s"), 0);
  EXPECT_TRUE(HasNumber(*j, "n"));
  EXPECT_FALSE(HasNumber(*j, "s"));
  EXPECT_FALSE(HasNumber(*j, "null"));
  EXPECT_TRUE(At(*j, "null").IsNull());
  EXPECT_TRUE(At(*j, "missing").IsNull());
  EXPECT_FALSE(At(*j, "s").IsNull());
  EXPECT_EQ(StrAt(At(At(*j, "o"), "a"), "b"), "deep");
  EXPECT_EQ(StrAt(At(At(At(*j, "s"), "a"), "b"), "b"), "") << "a text has no members";
  EXPECT_EQ(IntAt(At(*j, "list").Front(), "i"), 1);
  EXPECT_TRUE(At(*j, "empty").Front().IsNull());
  std::vector<int64_t> seen;
  At(*j, "list").Each([&](const EventValue& e) { seen.push_back(IntAt(e, "i")); });
  At(*j, "o").Each([&](const EventValue&) { seen.push_back(-1); });
  EXPECT_EQ(seen, (std::vector<int64_t>{1, 2}));
}

// The quick string reader against the full parser: whatever it reads, the
// parser reads the same, and it reads the strings text deltas are made of.
// Strings are made of pieces that fall across its eight-byte steps in every
// position.
TEST(EventJson, PlainStringsReadAsTheParserReadsThem) {
  const std::vector<std::string> pieces = {"a",
                                           "word ",
                                           "\\\"",
                                           "\\\\",
                                           "\\/",
                                           "\\b",
                                           "\\f",
                                           "\\n",
                                           "\\r",
                                           "\\t",
                                           "\\u00e9",
                                           "\\ud83d",
                                           "\\x",
                                           "\xc3\xa9",
                                           "\xe2\x80\x94",
                                           "\xf0\x9f\x98\x80",
                                           "\xff",
                                           "\xe2\x80",
                                           "\xed\xa0\x80",
                                           std::string(1, '\x01'),
                                           "\t",
                                           "\x7f",
                                           "0123456789abcdef"};
  // Always read: what the vendors' text deltas are made of.
  const std::vector<std::pair<std::string, std::string>> read = {
      {"\"", ""},
      {"plain\"", "plain"},
      {"a\\\"b\\\\c\\/d\\b\\f\\n\\r\\te\"", "a\"b\\c/d\b\f\n\r\te"},
      {"na\xc3\xafve caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x98\x80 ok\"",
       "na\xc3\xafve caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x98\x80 ok"},
      {std::string(100, 'x') + "\\n\"", std::string(100, 'x') + "\n"},
  };
  EventParser parser;
  // What the reader took of `body` (up to its closing quote) reads the
  // same with the parser; a refusal needs no check, as the parser then
  // reads the string itself.
  auto check = [&](const std::string& body) {
    SCOPED_TRACE(testing::PrintToString(body));
    std::string_view in = body;
    std::string quick;
    if (!ReadPlainJsonString(in, quick)) return false;
    const std::string taken = body.substr(0, body.size() - in.size());
    EXPECT_TRUE(taken.ends_with('"'));
    auto full = parser.Object("{\"s\":\"" + taken + "}");
    EXPECT_TRUE(full) << "read what the parser refuses";
    if (full) {
      EXPECT_EQ(quick, StrAt(*full, "s"));
    }
    return true;
  };
  for (const auto& [body, text] : read) {
    std::string_view in = body;
    std::string out = "kept ";
    ASSERT_TRUE(ReadPlainJsonString(in, out)) << body;
    EXPECT_EQ(out, "kept " + text);
    EXPECT_TRUE(check(body));
  }
  for (const char* refused : {"no closing quote", "\\u00e9\"", "bad \xff\"", "cut \xe2\x80\"", "\x01\"", "\\"}) {
    std::string_view in = refused;
    std::string out;
    EXPECT_FALSE(ReadPlainJsonString(in, out)) << refused;
  }
  std::mt19937 rng(92);
  size_t quick = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string body(rng() % 9, ' ');
    for (size_t n = rng() % 12; n > 0; --n) body += pieces[rng() % pieces.size()];
    body += "\"";
    if (rng() % 4 == 0) body += pieces[rng() % pieces.size()] + "\"";
    quick += check(body) ? 1 : 0;
  }
  EXPECT_GT(quick, 1000u) << "the reader reads plain strings";
}

}  // namespace
}  // namespace kuv::provider
