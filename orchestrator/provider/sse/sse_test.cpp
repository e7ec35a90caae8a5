#include "provider/sse/sse.h"

#include <gtest/gtest.h>

namespace kuv::sse {
namespace {

// A body that hands out its pieces one read at a time.
class Pieces final : public outbound::Reader {
 public:
  explicit Pieces(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {}
  base::Result<size_t> Read(const base::Context&, char* buf, size_t n) override {
    if (i_ == pieces_.size()) return 0;
    std::string& p = pieces_[i_];
    size_t k = std::min(n, p.size());
    std::copy_n(p.data(), k, buf);
    p.erase(0, k);
    if (p.empty()) ++i_;
    return k;
  }

 private:
  std::vector<std::string> pieces_;
  size_t i_ = 0;
};

std::string ReadAllOf(outbound::Reader& r) {
  auto out = outbound::ReadAll(base::Context::Background(), r, 1 << 30);
  EXPECT_TRUE(out) << out.error().Message();
  return out.value_or("");
}

TEST(Sse, FilterDropsCommentsAndRepeatedBlankLines) {
  struct Case {
    std::vector<std::string> in;
    std::string out;
  } cases[] = {
      {{": comment\n\ndata: x\n\n\n: another\n\n"}, "data: x\n\n"},
      {{": ping\r", "\n\r\n", "data: {\"a\"", ":1}\r\n\r\n"}, "data: {\"a\":1}\n\n"},
      {{"event: e\ndata: 1\n\n", ": keep-alive\n\n", "data: 2\n\n"}, "event: e\ndata: 1\n\ndata: 2\n\n"},
      {{"data: last line without feed"}, "data: last line without feed\n"},
      {{}, ""},
  };
  for (const auto& c : cases) {
    auto body = WithoutEmptyEvents(std::make_unique<Pieces>(c.in));
    EXPECT_EQ(ReadAllOf(*body), c.out);
  }
}

TEST(Sse, FilterPassesTheBodysFailure) {
  auto body = WithoutEmptyEvents(
      std::make_unique<Pieces>(std::vector<std::string>{"data: ok\n", std::string(kMaxLine + 2, 'x')}));
  auto out = outbound::ReadAll(base::Context::Background(), *body, 1 << 30);
  ASSERT_FALSE(out);
  EXPECT_TRUE(base::Is(out.error(), ErrLineTooLong));
}

TEST(Sse, DecoderReadsEventsTheWayBrowsersDo) {
  Pieces body({"event: message_start\nda", "ta: {\"a\":1}\n\n", ": comment\n", "id: 7\nretry: 10\n",
               "data: one\ndata:two\n\n", "event: ping\n\n", "\n\n", "data: cut off at the end\n"});
  Decoder d(body);
  auto ctx = base::Context::Background();
  auto e1 = d.Next(ctx);
  ASSERT_TRUE(e1 && *e1);
  EXPECT_EQ((*e1)->Type, "message_start");
  EXPECT_EQ((*e1)->Data, "{\"a\":1}");
  auto e2 = d.Next(ctx);
  ASSERT_TRUE(e2 && *e2);
  EXPECT_EQ((*e2)->Type, "");
  EXPECT_EQ((*e2)->Data, "one\ntwo");
  auto e3 = d.Next(ctx);
  ASSERT_TRUE(e3 && *e3);
  EXPECT_EQ((*e3)->Type, "ping");
  EXPECT_EQ((*e3)->Data, "");
  auto end = d.Next(ctx);
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end) << "an event without its blank line is not delivered";
}

}  // namespace
}  // namespace kuv::sse
