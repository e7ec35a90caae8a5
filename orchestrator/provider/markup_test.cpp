#include "provider/markup.h"

#include <gtest/gtest.h>

namespace kuv::provider {
namespace {

std::string Invoke(std::string_view name, std::string params) {
  return std::string(kMarkupInvoke) + std::string(name) + "\">" + params + std::string(kMarkupInvokeEnd);
}

std::string Param(std::string_view name, std::string_view attrs, std::string_view value) {
  return std::string(kMarkupParam) + std::string(name) + "\"" + std::string(attrs) + ">" + std::string(value) +
         std::string(kMarkupParamEnd);
}

std::string Block(std::string calls) {
  return std::string(kMarkupOpen) + "\n" + calls + "\n" + std::string(kMarkupClose);
}

struct Scan {
  std::string shown;
  std::vector<ToolCall> calls;
  std::string rest;
};

Scan Feed(const std::vector<std::string>& chunks) {
  MarkupScanner s;
  Scan r;
  for (const auto& c : chunks) {
    auto out = s.Push(c);
    r.shown += out.Text;
    for (auto& call : out.Calls) r.calls.push_back(call);
  }
  r.rest = s.Remainder();
  return r;
}

TEST(Markup, TextAndCallsAcrossChunks) {
  std::string block = Block(Invoke("get_weather", Param("city", " string=\"true\"", "Paris")));
  // Text, a whole block and more text in one chunk.
  Scan one = Feed({"Before " + block + " after"});
  EXPECT_EQ(one.shown, "Before  after");
  ASSERT_EQ(one.calls.size(), 1u);
  EXPECT_EQ(one.calls[0].ID, "markup_1");
  EXPECT_EQ(one.calls[0].Name, "get_weather");
  EXPECT_EQ(one.calls[0].Args, R"({"city":"Paris"})");
  EXPECT_EQ(one.rest, "");

  // Every split point of the same text gives the same result.
  std::string all = "Before " + block + " after";
  for (size_t cut = 1; cut < all.size(); ++cut) {
    Scan r = Feed({all.substr(0, cut), all.substr(cut)});
    EXPECT_EQ(r.shown, "Before  after") << cut;
    ASSERT_EQ(r.calls.size(), 1u) << cut;
    EXPECT_EQ(r.calls[0].Args, R"({"city":"Paris"})") << cut;
  }
}

TEST(Markup, HeldBackBytes) {
  MarkupScanner s;
  // "<" and the first bar could begin a marker: held back.
  auto first = s.Push("text <\xef\xbd\x9c");
  EXPECT_EQ(first.Text, "text ");
  auto second = s.Push("no marker after all");
  EXPECT_EQ(second.Text, "<\xef\xbd\x9cno marker after all");

  MarkupScanner lone;
  EXPECT_EQ(lone.Push("ends with <").Text, "ends with ");
  EXPECT_EQ(lone.Remainder(), "<");

  // Inside a block, the block's text is never shown.
  MarkupScanner open;
  auto in = open.Push(std::string(kMarkupOpen) + Invoke("t", "") + "</\xef\xbd\x9c");
  EXPECT_EQ(in.Text, "");
  EXPECT_TRUE(in.Calls.empty());
  EXPECT_EQ(open.Remainder(), std::string(kMarkupOpen) + Invoke("t", "") + "</\xef\xbd\x9c");
}

TEST(Markup, NumberingAndValues) {
  std::string two = Block(Invoke("a", Param("n", "", " 42 ") + Param("s", " string=\"true\"", " 42 ")) +
                          Invoke("b", Param("flag", "", "true") + Param("none", "", "null") +
                                          Param("list", "", "[1, 2]") + Param("word", "", "plain word") +
                                          Param("x", "", "1") + Param("x", "", "2") + Param("empty", "", "")));
  std::string one = Block(Invoke("c", ""));
  Scan r = Feed({two, "between", one});
  EXPECT_EQ(r.shown, "between");
  ASSERT_EQ(r.calls.size(), 3u);
  EXPECT_EQ(r.calls[0].ID, "markup_1");
  EXPECT_EQ(r.calls[1].ID, "markup_2");
  EXPECT_EQ(r.calls[2].ID, "markup_3");
  EXPECT_EQ(r.calls[0].Args, R"({"n":42,"s":" 42 "})");
  EXPECT_EQ(r.calls[1].Args, R"({"empty":"","flag":true,"list":[1,2],"none":null,"word":"plain word","x":2})");
  EXPECT_EQ(r.calls[2].Args, "{}");
}

TEST(Markup, MalformedAndOutOfPlaceMarkers) {
  // A block without an invoke gives no call, and its text is not shown.
  Scan no_call = Feed({"a" + Block("just words") + "b"});
  EXPECT_EQ(no_call.shown, "ab");
  EXPECT_TRUE(no_call.calls.empty());
  // A closing marker outside a block is ordinary text.
  Scan stray = Feed({"x" + std::string(kMarkupClose) + "y"});
  EXPECT_EQ(stray.shown, "x" + std::string(kMarkupClose) + "y");
  // An opening marker inside a block is part of the block.
  Scan nested =
      Feed({std::string(kMarkupOpen) + std::string(kMarkupOpen) + Invoke("t", "") + std::string(kMarkupClose)});
  EXPECT_EQ(nested.calls.size(), 1u);
  // A name without its closing quote ends the block's calls.
  Scan bad = Feed({Block(std::string(kMarkupInvoke) + "broken")});
  EXPECT_TRUE(bad.calls.empty());
  // A stream that ends inside a block gives it all back as text.
  Scan unfinished = Feed({"see ", std::string(kMarkupOpen), Invoke("t", ""), "<"});
  EXPECT_EQ(unfinished.shown, "see ");
  EXPECT_EQ(unfinished.rest, std::string(kMarkupOpen) + Invoke("t", "") + "<");
}

}  // namespace
}  // namespace kuv::provider
