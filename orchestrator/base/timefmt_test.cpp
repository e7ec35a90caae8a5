#include "base/timefmt.h"

#include <gtest/gtest.h>

namespace kuv::base {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

TEST(Durations, FormatLikeGo) {
  struct Case {
    nanoseconds d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},      {1ns, "1ns"},   {1500ns, "1.5\u00b5s"}, {300ms, "300ms"},
      {1500ms, "1.5s"}, {60s, "1m0s"},  {30s, "30s"},           {168h, "168h0m0s"},
      {10min, "10m0s"}, {5min, "5m0s"}, {-1s, "-1s"},           {3723500ms, "1h2m3.5s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

TEST(Durations, ParseLikeGo) {
  struct Case {
    const char* in;
    nanoseconds want;
  } ok[] = {{"0", 0ns},   {"30m", 30min},   {"24h", 24h}, {"1h30m", 90min}, {"1.5s", 1500ms},
            {"-1s", -1s}, {"300ms", 300ms}, {"2us", 2us}, {"+5s", 5s},      {".5s", 500ms}};
  for (const auto& c : ok) {
    auto r = ParseDuration(c.in);
    ASSERT_TRUE(r) << c.in << ": " << r.error().Message();
    EXPECT_EQ(*r, c.want) << c.in;
  }
  struct Bad {
    const char* in;
    const char* msg;
  } bad[] = {
      {"", "time: invalid duration \"\""},
      {"abc", "time: invalid duration \"abc\""},
      {"10", "time: missing unit in duration \"10\""},
      {"10x", "time: unknown unit \"x\" in duration \"10x\""},
      {"1d", "time: unknown unit \"d\" in duration \"1d\""},
      {"5.", "time: missing unit in duration \"5.\""},
  };
  for (const auto& c : bad) {
    auto r = ParseDuration(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().Message(), c.msg);
  }
}

TEST(Rfc3339, FormatsTrimmedFractionsAndParsesOffsets) {
  Time base = sys_days(2026y / 1 / 2) + 3h + 4min + 5s;
  EXPECT_EQ(FormatRFC3339(base), "2026-01-02T03:04:05Z");
  EXPECT_EQ(FormatRFC3339(base + 500ms), "2026-01-02T03:04:05.5Z");
  EXPECT_EQ(FormatRFC3339(base + 123456us), "2026-01-02T03:04:05.123456Z");
  EXPECT_EQ(FormatRFC3339Millis(base + 7ms), "2026-01-02T03:04:05.007Z");

  struct Case {
    const char* in;
    Time want;
  } cases[] = {
      {"2026-01-02T03:04:05Z", base},
      {"2026-01-02T03:04:05.5Z", base + 500ms},
      {"2026-01-02T08:49:05+05:45", base},
      {"2026-01-01T22:04:05.25-05:00", base + 250ms},
  };
  for (const auto& c : cases) {
    auto r = ParseRFC3339(c.in);
    ASSERT_TRUE(r) << c.in;
    EXPECT_EQ(*r, c.want) << c.in;
  }
  for (const char* bad : {"2026-01-02", "2026-13-02T03:04:05Z", "2026-01-02T03:04:05", "2026-01-02T03:04:05Zx",
                          "0001-01-01T00:00:00Z", "9999-12-31T23:59:59Z"}) {
    EXPECT_FALSE(ParseRFC3339(bad)) << bad;
  }
}

}  // namespace
}  // namespace kuv::base
