// Reading stream events: what decodes, and what a member of an unexpected
// shape reads as.
#include "provider/eventjson.h"

#include "base/json.h"

#include <gtest/gtest.h>

#include <string>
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

}  // namespace
}  // namespace kuv::provider
