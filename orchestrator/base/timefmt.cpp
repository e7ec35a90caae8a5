/*
 * Converts durations and instants to text and back. Durations are worked out in unsigned
 * nanoseconds with the sign kept apart, so that even the smallest 64-bit value goes through. The
 * UTC formatters share SplitInstant, which rounds down so that instants before 1970 get the right
 * day and fraction; the local one leaves the calendar to localtime_r. The parsers return an error
 * that quotes the input, and ParseRFC3339 brings every instant to UTC.
 */
#include "base/timefmt.h"

#include <date/date.h>

#include <cstdint>
#include <ctime>
#include <limits>

#include <fmt/format.h>

#include "base/text.h"

namespace kuv::base {
namespace {

using std::chrono::nanoseconds;

// Writes v / 10^prec with its trailing zero digits removed ("1.5", "2").
std::string FractionText(uint64_t v, int prec) {
  uint64_t unit = 1;
  for (int i = 0; i < prec; ++i) unit *= 10;
  std::string out = std::to_string(v / unit);
  uint64_t frac = v % unit;
  if (frac != 0) {
    // The padding keeps zeros after the point: 1050 with `prec` 3 leaves 50, written "050" and
    // trimmed to "05", which gives "1.05".
    std::string digits = fmt::format("{:0{}}", frac, prec);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out;
}

Error InvalidDuration(std::string_view orig) { return Error("time: invalid duration " + Quote(orig)); }

}  // namespace

std::string FormatDuration(nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  // Negating the smallest int64 would overflow, so 1 is added before the negation and again after
  // it, in unsigned: -2^63 becomes 2^63.
  uint64_t u = neg ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  std::string out;
  // Below one second a single unit is used, the largest that gives a whole part of at least 1:
  // 1,500,000 ns is "1.5ms".
  if (u < 1'000'000'000ULL) {
    if (u < 1'000ULL) {
      out = std::to_string(u) + "ns";
    } else if (u < 1'000'000ULL) {
      out = FractionText(u, 3) + "\u00b5s";
    } else {
      out = FractionText(u, 6) + "ms";
    }
  } else {
    uint64_t secs = u / 1'000'000'000ULL;
    uint64_t frac = u % 1'000'000'000ULL;
    uint64_t hours = secs / 3600;
    uint64_t mins = (secs / 60) % 60;
    uint64_t s = secs % 60;
    if (hours > 0) out += std::to_string(hours) + "h";
    // Zero minutes are written once there are hours, so one hour reads "1h0m0s".
    if (hours > 0 || mins > 0) out += std::to_string(mins) + "m";
    // Seconds and fraction are joined again in nanoseconds, so FractionText writes both: 90.5 s
    // ends as "1m" and "30.5s".
    out += FractionText(s * 1'000'000'000ULL + frac, 9) + "s";
  }
  return neg ? "-" + out : out;
}

Result<nanoseconds> ParseDuration(std::string_view orig) {
  // Whole parts and units in unsigned 64-bit integers, a bound of 2^63 so
  // the smallest duration still parses before its sign is applied; only a
  // fraction goes through a double, scaled by its unit, as Go's parser does,
  // so both read every text alike.
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number allowed without a unit, with or without a sign.
  if (s == "0") return nanoseconds(0);
  if (s.empty()) return Fail(InvalidDuration(orig));
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  uint64_t total = 0;
  // Each round takes one number with its unit off the front: "1h30m" adds 3.6e12, then 1.8e12
  // nanoseconds.
  while (!s.empty()) {
    if (!(s[0] == '.' || digit(s[0]))) return Fail(InvalidDuration(orig));
    uint64_t whole = 0;
    size_t i = 0;
    for (; i < s.size() && digit(s[i]); ++i) {
      // Tested before multiplying, so the product stays near 2^63 and cannot wrap in 64 bits.
      if (whole > kLimit / 10) return Fail(InvalidDuration(orig));
      whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
      if (whole > kLimit) return Fail(InvalidDuration(orig));
    }
    // Digits on either side of the point are enough: "1.s" and ".5s" parse, ".s" does not.
    bool any_digits = i > 0;
    // Digits past what 63 bits hold add no precision and are skipped.
    uint64_t frac = 0;
    double scale = 1;
    if (i < s.size() && s[i] == '.') {
      ++i;
      bool full = false;
      for (; i < s.size() && digit(s[i]); ++i) {
        any_digits = true;
        // Skipped digits are still consumed, so that the unit is found behind them.
        if (full) continue;
        if (frac > (kLimit - 1) / 10) {
          full = true;
          continue;
        }
        uint64_t next = frac * 10 + static_cast<uint64_t>(s[i] - '0');
        if (next > kLimit) {
          full = true;
          continue;
        }
        frac = next;
        scale *= 10;
      }
    }
    if (!any_digits) return Fail(InvalidDuration(orig));
    // The unit runs up to the next digit or point. A sign inside the text thus becomes part of it,
    // and "1h-30m" fails on the unknown unit "h-".
    size_t u = i;
    while (u < s.size() && s[u] != '.' && !digit(s[u])) ++u;
    std::string_view unit = s.substr(i, u - i);
    if (unit.empty()) return Fail(Error("time: missing unit in duration " + Quote(orig)));
    uint64_t mult;
    if (unit == "ns") {
      mult = 1;
    } else if (unit == "us" || unit == "\u00b5s" || unit == "\u03bcs") {
      mult = 1'000;
    } else if (unit == "ms") {
      mult = 1'000'000;
    } else if (unit == "s") {
      mult = 1'000'000'000;
    } else if (unit == "m") {
      mult = 60'000'000'000;
    } else if (unit == "h") {
      mult = 3'600'000'000'000;
    } else {
      return Fail(Error("time: unknown unit " + Quote(unit) + " in duration " + Quote(orig)));
    }
    // Dividing the limit instead of multiplying first finds the overflow before it can happen.
    if (whole > kLimit / mult) return Fail(InvalidDuration(orig));
    whole *= mult;
    // For "1.5h", `frac` is 5 and `scale` 10, which adds 5 * 3.6e11 = 1.8e12 nanoseconds.
    if (frac > 0) {
      // At most 3.6e12 (an hour in nanoseconds): the sum cannot wrap.
      whole += static_cast<uint64_t>(static_cast<double>(frac) * (static_cast<double>(mult) / scale));
      if (whole > kLimit) return Fail(InvalidDuration(orig));
    }
    total += whole;
    if (total > kLimit) return Fail(InvalidDuration(orig));
    s.remove_prefix(u);
  }
  // Negated while unsigned, so a total of 2^63 becomes the smallest int64 without signed overflow.
  // The positive side ends one lower, hence the check that follows.
  if (neg) return nanoseconds(static_cast<int64_t>(0 - total));
  if (total > kLimit - 1) return Fail(InvalidDuration(orig));
  return nanoseconds(static_cast<int64_t>(total));
}

namespace {

// An instant split into its day since 1970 and the seconds and nanoseconds
// into that day, all rounded down: one second before 1970 with a fraction
// is still in 1969's last second. Plain 64-bit division keeps every
// representable instant in range, down to its first day (1677-09-21).
struct DayParts {
  date::year_month_day ymd;
  int64_t second_of_day = 0;
  int64_t nanos = 0;
};

DayParts SplitInstant(Time t) {
  constexpr int64_t kNanosPerSecond = 1'000'000'000;
  constexpr int64_t kSecondsPerDay = 86'400;
  const int64_t ns = std::chrono::duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / kNanosPerSecond;
  int64_t nanos = ns % kNanosPerSecond;
  // Division rounds toward zero, so negative remainders are moved up and the quotient down. For -1
  // ns this gives second -1 with 999,999,999 ns, then day -1 with second 86,399: the last moment
  // of 1969.
  if (nanos < 0) {
    secs -= 1;
    nanos += kNanosPerSecond;
  }
  int64_t days = secs / kSecondsPerDay;
  int64_t second_of_day = secs % kSecondsPerDay;
  if (second_of_day < 0) {
    days -= 1;
    second_of_day += kSecondsPerDay;
  }
  return {date::year_month_day(date::sys_days(date::days(days))), second_of_day, nanos};
}

std::string DateAndClock(const DayParts& p) {
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(p.ymd.year()),
                     static_cast<unsigned>(p.ymd.month()), static_cast<unsigned>(p.ymd.day()), p.second_of_day / 3600,
                     (p.second_of_day / 60) % 60, p.second_of_day % 60);
}

}  // namespace

std::string FormatRFC3339(Time t) {
  const DayParts p = SplitInstant(t);
  std::string out = DateAndClock(p);
  if (p.nanos != 0) {
    // Padded to nine digits before trimming, so 5 ms gives ".005". A non-zero fraction has a digit
    // that stops the trimming.
    std::string digits = fmt::format("{:09}", p.nanos);
    while (digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out + "Z";
}

std::string FormatRFC3339Millis(Time t) {
  const DayParts p = SplitInstant(t);
  // Cuts the rest off without rounding up. `nanos` is never negative, so this is also right before
  // 1970.
  return fmt::format("{}.{:03}Z", DateAndClock(p), p.nanos / 1'000'000);
}

std::string FormatRFC3339Local(Time t) {
  const int64_t ns = std::chrono::duration_cast<nanoseconds>(t.time_since_epoch()).count();
  // Rounds down to whole seconds, as SplitInstant does; the fraction is not written.
  std::time_t tt = static_cast<std::time_t>(ns / 1'000'000'000 - (ns % 1'000'000'000 < 0 ? 1 : 0));
  std::tm local{};
  localtime_r(&tt, &local);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
  long off = local.tm_gmtoff;
  if (off == 0) return std::string(buf) + "Z";
  // The sign is taken before the offset is made positive: -12600 seconds gives "-03:30".
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return fmt::format("{}{}{:02}:{:02}", buf, sign, off / 3600, (off / 60) % 60);
}

Result<Time> ParseRFC3339(std::string_view s) {
  auto bad = [&] { return Fail(Error("parse time " + Quote(s) + ": not RFC 3339")); };
  auto num = [&](size_t pos, size_t len, int& out) {
    // Reports a field running past the end as a mismatch, so callers can ask for any position.
    if (pos + len > s.size()) return false;
    out = 0;
    for (size_t i = pos; i < pos + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, sec;
  // The length test comes before the direct indexing. 20 is the 19 characters of date and time
  // plus at least a "Z".
  if (!num(0, 4, y) || s.size() < 20 || s[4] != '-' || !num(5, 2, mo) || s[7] != '-' || !num(8, 2, d) ||
      (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !num(11, 2, h) || s[13] != ':' || !num(14, 2, mi) ||
      s[16] != ':' || !num(17, 2, sec)) {
    return bad();
  }
  date::year_month_day ymd{date::year(y), date::month(static_cast<unsigned>(mo)), date::day(static_cast<unsigned>(d))};
  // ok() refuses days that the month does not have, such as 30 February. Second 60 is let through
  // for leap seconds and rolls over into the next minute in the sum below.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return bad();
  // Time counts nanoseconds in 64 bits: instants outside these years do not fit.
  if (y < 1678 || y > 2261) return Fail(Error("parse time " + Quote(s) + ": out of range"));
  size_t i = 19;
  int64_t frac_ns = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    int64_t scale = 100'000'000;
    size_t start = i;
    // ".5" adds 5 * 100,000,000 ns. After nine digits `scale` is 0, so further ones are read but
    // add nothing.
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      frac_ns += scale * (s[i] - '0');
      scale /= 10;
      ++i;
    }
    if (i == start) return bad();
  }
  int64_t offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    // `num` checks its own bounds, but the colon is indexed directly and needs the length test
    // before it.
    if (!num(i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !num(i + 4, 2, om)) return bad();
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return bad();
  }
  // Nothing may follow the zone.
  if (i != s.size()) return bad();
  auto days = date::sys_days(ymd);
  // The offset is subtracted to reach UTC: 12:00 at +02:00 is 10:00Z.
  auto tp = days + std::chrono::hours(h) + std::chrono::minutes(mi) + std::chrono::seconds(sec - offset) +
            nanoseconds(frac_ns);
  return std::chrono::time_point_cast<Time::duration>(tp);
}

Time TruncateToMillis(Time t) {
  // floor goes to the earlier millisecond on both sides of 1970, which matches the digits
  // FormatRFC3339Millis writes; a plain cast would round toward zero and move earlier instants
  // forward.
  return std::chrono::time_point_cast<Time::duration>(std::chrono::floor<std::chrono::milliseconds>(t));
}

}  // namespace kuv::base
