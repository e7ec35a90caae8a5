#include "provider/sse/sse.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kuv::provider::sse {
namespace {

// A body that hands out its pieces one read at a time.
class Pieces final : public provider::outbound::Reader {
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

std::string ReadAllOf(provider::outbound::Reader& r) {
  auto out = provider::outbound::ReadAll(base::Context::Background(), r, 1 << 30);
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
  auto out = provider::outbound::ReadAll(base::Context::Background(), *body, 1 << 30);
  ASSERT_FALSE(out);
  EXPECT_TRUE(base::Is(out.error(), ErrLineTooLong));
}

struct Decoded {
  std::string type, data;
  bool operator==(const Decoded&) const = default;
  friend void PrintTo(const Decoded& d, std::ostream* os) { *os << d.type << ": " << d.data; }
};

std::vector<Decoded> DecodeAll(std::vector<std::string> pieces) {
  Pieces body(std::move(pieces));
  Decoder d(body);
  std::vector<Decoded> out;
  for (;;) {
    auto ev = d.Next(base::Context::Background());
    EXPECT_TRUE(ev) << ev.error().Message();
    if (!ev || !*ev) return out;
    out.push_back({(*ev)->Type, (*ev)->Data});
  }
}

// Every byte in a read of its own.
std::vector<std::string> Bytes(std::string_view s) {
  std::vector<std::string> out;
  for (char c : s) out.emplace_back(1, c);
  return out;
}

TEST(Sse, DecoderReadsEventsTheWayBrowsersDo) {
  EXPECT_EQ(DecodeAll({"event: message_start\nda", "ta: {\"a\":1}\n\n", ": comment\n", "id: 7\nretry: 10\n",
                       "data: one\ndata:two\n\n", "\n\n", "data\n\n", "data: cut off at the end\n"}),
            (std::vector<Decoded>{{"message_start", "{\"a\":1}"}, {"", "one\ntwo"}, {"", ""}}))
      << "an event without its blank line is not delivered";
}

TEST(Sse, EventsWithoutDataAreNotDispatched) {
  // A keep-alive that names a type but carries no data is no event, and its
  // type does not stick to the next one; an empty data line is data.
  EXPECT_EQ(DecodeAll({"event: ping\n\n", "data: {\"type\":\"message_stop\"}\n\n", "event: ping\ndata:\n\n"}),
            (std::vector<Decoded>{{"", "{\"type\":\"message_stop\"}"}, {"ping", ""}}));
}

TEST(Sse, EveryLineEndAndAByteOrderMark) {
  const std::string lf =
      "\xEF\xBB\xBF"
      "event: a\ndata: 1\ndata: 2\n\n: note\ndata: 3\n\n";
  const std::vector<Decoded> want{{"a", "1\n2"}, {"", "3"}};
  static constexpr const char* kEnds[] = {"\r\n", "\r", "\n"};
  std::string crlf, cr, mixed;
  size_t i = 0;
  for (char c : lf) {
    if (c != '\n') {
      crlf += c, cr += c, mixed += c;
      continue;
    }
    crlf += "\r\n";
    cr += "\r";
    mixed += kEnds[i++ % 3];
  }
  for (const std::string& body : {lf, crlf, cr, mixed}) {
    SCOPED_TRACE(testing::PrintToString(body));
    EXPECT_EQ(DecodeAll({body}), want);
    // A pair split between two reads is one line end, not two.
    EXPECT_EQ(DecodeAll(Bytes(body)), want);
    EXPECT_EQ(ReadAllOf(*WithoutEmptyEvents(std::make_unique<Pieces>(Bytes(body)))),
              "event: a\ndata: 1\ndata: 2\n\ndata: 3\n\n");
  }
}

// Line ends of every kind over a body larger than the reader's buffer, so
// that lines are moved to its front between reads while a carriage return
// is still to be seen; read whole, in pieces of odd sizes and in reads of
// the size clients hand over.
TEST(Sse, LineEndsHoldAcrossALongBodyInPiecesOfAnySize) {
  static constexpr const char* kEnds[] = {"\n", "\r\n", "\r", "\n", "\n"};
  std::string body;
  std::vector<Decoded> want;
  for (size_t i = 0; body.size() < (300 << 10); ++i) {
    std::string data =
        "{\"n\":" + std::to_string(i) + ",\"text\":\"" + std::string(i % 97, static_cast<char>('a' + i % 26)) + "\"}";
    const char* end = kEnds[i % 5];
    // A blank line ended as the data line was: a carriage return then a
    // line feed would be one line end.
    const char* first = kEnds[(i / 5) % 5];
    body += std::string("event: e") + std::to_string(i % 3) + first + "data: " + data + end + end;
    want.push_back({"e" + std::to_string(i % 3), data});
  }
  for (size_t piece : {body.size(), size_t{1000}, size_t{4093}, size_t{16 << 10}}) {
    SCOPED_TRACE(piece);
    std::vector<std::string> pieces;
    for (size_t at = 0; at < body.size(); at += piece) pieces.push_back(body.substr(at, piece));
    EXPECT_EQ(DecodeAll(pieces), want);
  }
}

// A reader finds the buffers another one on its thread let go of; nothing
// of that one's stream shows in its own.
TEST(Sse, AReaderSeesOnlyItsOwnStream) {
  const std::string big(1 << 20, 'x');
  EXPECT_EQ(DecodeAll({"event: long\ndata: " + big + "\n\ndata: cut off mid-line"}),
            (std::vector<Decoded>{{"long", big}}));
  EXPECT_EQ(DecodeAll({"data: 1\n\n", "data: 2"}), (std::vector<Decoded>{{"", "1"}}));
  EXPECT_EQ(DecodeAll({"\xEF\xBB\xBF", "data: 3\r", "\n\r\n"}), (std::vector<Decoded>{{"", "3"}}));
  EXPECT_EQ(ReadAllOf(*WithoutEmptyEvents(std::make_unique<Pieces>(std::vector<std::string>{"data: 4\n\n"}))),
            "data: 4\n\n");
}

}  // namespace
}  // namespace kuv::provider::sse
