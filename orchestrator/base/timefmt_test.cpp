/*
 * Checks the duration and RFC 3339 helpers against literal text, in both directions. Most tests
 * walk a table of cases, formatting or parsing each row and comparing it with the wanted string,
 * span or error message. Refused input gets its own list, so a parser that grows too lenient fails
 * here as well. The test of instants at the limits changes the process-wide TZ variable and puts
 * it back before it ends.
 */
#include "base/timefmt.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>

#include "base/text.h"

namespace kuv::base {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// Hours and minutes appear once a larger unit has been written, even when zero: 168h gives
// 168h0m0s, while 30s stays 30s. Below a second the unit shrinks instead, so 1500ns is 1.5 with
// the micro sign U+00B5. The last row adds up as 3600 + 120 + 3.5 seconds.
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

// Covers signs, a fraction with no leading digit (.5s is 500ms) and units in a row that add up, as
// 1h30m does to 90 minutes.
TEST(Durations, ParseLikeGo) {
  struct Case {
    const char* in;
    nanoseconds want;
  } ok[] = {{"0", 0ns},   {"30m", 30min},   {"24h", 24h}, {"1h30m", 90min}, {"1.5s", 1500ms},
            {"-1s", -1s}, {"300ms", 300ms}, {"2us", 2us}, {"+5s", 5s},      {".5s", 500ms}};
  // ASSERT stops the test at a refused input, because reading *r below needs a value to be there.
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
  // The whole message is compared, so the wording and the quoting of the input are part of the
  // contract. A number with no unit and a number with an unknown one are told apart.
  for (const auto& c : bad) {
    auto r = ParseDuration(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().Message(), c.msg);
  }
}

// Decimal fractions are exact, whatever the unit, and the bounds are those
// of a signed 64-bit count of nanoseconds, each reachable from its own text.
TEST(Durations, ParseExactlyToTheLimits) {
  // The wanted values are raw nanosecond counts. 4.35 has no exact binary form, so arithmetic in
  // floating point could miss 4'350'000, and the digit 24 places down in the sixth row falls below
  // a nanosecond and is dropped.
  struct Case {
    const char* in;
    int64_t want;
  } ok[] = {
      {"2.1s", 2'100'000'000},
      {"0.001s", 1'000'000},
      {"1.1h", 3'960'000'000'000},
      {"0.3s", 300'000'000},
      {"4.35ms", 4'350'000},
      {"1.000000000000000000000001s", 1'000'000'000},
      {"9223372036854775807ns", std::numeric_limits<int64_t>::max()},
      {"2562047h47m16.854775807s", std::numeric_limits<int64_t>::max()},
      {"-2562047h47m16.854775808s", std::numeric_limits<int64_t>::min()},
      {"-9223372036854775808ns", std::numeric_limits<int64_t>::min()},
  };
  for (const auto& c : ok) {
    auto r = ParseDuration(c.in);
    ASSERT_TRUE(r) << c.in << ": " << r.error().Message();
    EXPECT_EQ(r->count(), c.want) << c.in;
  }
  // Just past the limits: 2562047h47m16.854775808s is one nanosecond too many, though the same
  // text with a minus sign is the lowest value. The last entry reaches that lowest value and then
  // steps over it with another 1ns.
  for (const char* over : {"9223372036854775808ns", "2562047h47m16.854775808s", "-9223372036854775809ns", "2562048h",
                           "100000000000000000000ns", "-2562047h47m16.854775808s1ns"}) {
    auto r = ParseDuration(over);
    ASSERT_FALSE(r) << over;
    EXPECT_EQ(r.error().Message(), "time: invalid duration " + Quote(over));
  }
  // Whatever FormatDuration writes reads back as the same span.
  for (int64_t n : {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), int64_t{-1},
                    int64_t{2'100'000'000}, int64_t{3'723'500'000'001}}) {
    // The lowest count has no positive counterpart in 64 bits, so a formatter that simply negated
    // it would overflow.
    auto r = ParseDuration(FormatDuration(nanoseconds(n)));
    ASSERT_TRUE(r) << n;
    EXPECT_EQ(r->count(), n);
  }
}

// Instants before 1970 round down to the second and millisecond they fall
// in, and the first and last representable instants format without
// overflow.
TEST(Rfc3339, FormatsInstantsBefore1970AndAtTheLimits) {
  const Time epoch{};
  const Time first{Time::duration::min()};
  const Time last{Time::duration::max()};
  struct Case {
    Time t;
    const char* full;
    const char* millis;
    const char* local;
  } cases[] = {
      {epoch - 1ns, "1969-12-31T23:59:59.999999999Z", "1969-12-31T23:59:59.999Z", "1969-12-31T23:59:59Z"},
      {epoch - 1500ms, "1969-12-31T23:59:58.5Z", "1969-12-31T23:59:58.500Z", "1969-12-31T23:59:58Z"},
      {epoch - 24h, "1969-12-31T00:00:00Z", "1969-12-31T00:00:00.000Z", "1969-12-31T00:00:00Z"},
      {first, "1677-09-21T00:12:43.145224192Z", "1677-09-21T00:12:43.145Z", "1677-09-21T00:12:43Z"},
      {last, "2262-04-11T23:47:16.854775807Z", "2262-04-11T23:47:16.854Z", "2262-04-11T23:47:16Z"},
  };
  // The local column expects Z, which holds only while the zone is UTC. The old value is copied
  // into a string because setenv may invalidate the pointer getenv returned.
  const char* tz = std::getenv("TZ");
  const std::string saved = tz == nullptr ? "" : tz;
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRFC3339(c.t), c.full);
    EXPECT_EQ(FormatRFC3339Millis(c.t), c.millis);
    EXPECT_EQ(FormatRFC3339Local(c.t), c.local);
  }
  // An unset TZ and an empty one mean different things to the C library, so the null pointer
  // decides which of the two is restored.
  if (tz == nullptr) {
    ::unsetenv("TZ");
  } else {
    ::setenv("TZ", saved.c_str(), 1);
  }
  ::tzset();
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
  // Offsets are subtracted to reach UTC: 08:49:05 at +05:45 is 03:04:05, and 22:04:05.25 at -05:00
  // crosses midnight into January 2.
  for (const auto& c : cases) {
    auto r = ParseRFC3339(c.in);
    ASSERT_TRUE(r) << c.in;
    EXPECT_EQ(*r, c.want) << c.in;
  }
  // Refused are a bare date, month 13, a missing offset and trailing text. The last two are well
  // formed but lie outside the years 1677 to 2262 that 64-bit nanoseconds can hold.
  for (const char* bad : {"2026-01-02", "2026-13-02T03:04:05Z", "2026-01-02T03:04:05", "2026-01-02T03:04:05Zx",
                          "0001-01-01T00:00:00Z", "9999-12-31T23:59:59Z"}) {
    EXPECT_FALSE(ParseRFC3339(bad)) << bad;
  }
}

}  // namespace
}  // namespace kuv::base
