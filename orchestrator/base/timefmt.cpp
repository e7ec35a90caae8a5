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
  uint64_t u = neg ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  std::string out;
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
    if (hours > 0 || mins > 0) out += std::to_string(mins) + "m";
    out += FractionText(s * 1'000'000'000ULL + frac, 9) + "s";
  }
  return neg ? "-" + out : out;
}

Result<nanoseconds> ParseDuration(std::string_view orig) {
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return nanoseconds(0);
  if (s.empty()) return Fail(InvalidDuration(orig));
  // Whole nanoseconds plus a fractional remainder, kept exact as long as it
  // fits; overflow is an invalid duration like Go's.
  long double total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return Fail(InvalidDuration(orig));
    uint64_t whole = 0;
    size_t i = 0;
    bool any_digits = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (whole > (std::numeric_limits<uint64_t>::max() - 9) / 10) return Fail(InvalidDuration(orig));
      whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
      ++i;
      any_digits = true;
    }
    long double frac = 0, scale = 1;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        scale /= 10;
        frac += scale * (s[i] - '0');
        ++i;
        any_digits = true;
      }
    }
    if (!any_digits) return Fail(InvalidDuration(orig));
    size_t u = i;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    std::string_view unit = s.substr(i, u - i);
    if (unit.empty()) return Fail(Error("time: missing unit in duration " + Quote(orig)));
    long double mult;
    if (unit == "ns") {
      mult = 1;
    } else if (unit == "us" || unit == "\u00b5s" || unit == "\u03bcs") {
      mult = 1e3L;
    } else if (unit == "ms") {
      mult = 1e6L;
    } else if (unit == "s") {
      mult = 1e9L;
    } else if (unit == "m") {
      mult = 60e9L;
    } else if (unit == "h") {
      mult = 3600e9L;
    } else {
      return Fail(Error("time: unknown unit " + Quote(unit) + " in duration " + Quote(orig)));
    }
    total += (static_cast<long double>(whole) + frac) * mult;
    if (total > static_cast<long double>(std::numeric_limits<int64_t>::max())) {
      return Fail(InvalidDuration(orig));
    }
    s.remove_prefix(u);
  }
  auto n = static_cast<int64_t>(total);
  return nanoseconds(neg ? -n : n);
}

std::string FormatRFC3339(Time t) {
  auto ns = std::chrono::time_point_cast<nanoseconds>(t);
  auto day = std::chrono::floor<date::days>(ns);
  auto tod = ns - day;
  date::year_month_day ymd(day);
  int64_t total = tod.count();
  int64_t secs = total / 1'000'000'000;
  int64_t frac = total % 1'000'000'000;
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), secs / 3600,
                                (secs / 60) % 60, secs % 60);
  if (frac != 0) {
    std::string digits = fmt::format("{:09}", frac);
    while (digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out + "Z";
}

std::string FormatRFC3339Millis(Time t) {
  auto ms = std::chrono::time_point_cast<std::chrono::milliseconds>(t);
  return date::format("%FT%TZ", ms);
}

std::string FormatRFC3339Local(Time t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  localtime_r(&tt, &local);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
  long off = local.tm_gmtoff;
  if (off == 0) return std::string(buf) + "Z";
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return fmt::format("{}{}{:02}:{:02}", buf, sign, off / 3600, (off / 60) % 60);
}

Result<Time> ParseRFC3339(std::string_view s) {
  auto bad = [&] { return Fail(Error("parse time " + Quote(s) + ": not RFC 3339")); };
  auto num = [&](size_t pos, size_t len, int& out) {
    if (pos + len > s.size()) return false;
    out = 0;
    for (size_t i = pos; i < pos + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, sec;
  if (!num(0, 4, y) || s.size() < 20 || s[4] != '-' || !num(5, 2, mo) || s[7] != '-' || !num(8, 2, d) ||
      (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !num(11, 2, h) || s[13] != ':' || !num(14, 2, mi) ||
      s[16] != ':' || !num(17, 2, sec)) {
    return bad();
  }
  date::year_month_day ymd{date::year(y), date::month(static_cast<unsigned>(mo)), date::day(static_cast<unsigned>(d))};
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return bad();
  // Time counts nanoseconds in 64 bits: instants outside these years do not fit.
  if (y < 1678 || y > 2261) return Fail(Error("parse time " + Quote(s) + ": out of range"));
  size_t i = 19;
  int64_t frac_ns = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    int64_t scale = 100'000'000;
    size_t start = i;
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
    if (!num(i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !num(i + 4, 2, om)) return bad();
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return bad();
  }
  if (i != s.size()) return bad();
  auto days = date::sys_days(ymd);
  auto tp = days + std::chrono::hours(h) + std::chrono::minutes(mi) + std::chrono::seconds(sec - offset) +
            nanoseconds(frac_ns);
  return std::chrono::time_point_cast<Time::duration>(tp);
}

Time TruncateToMillis(Time t) {
  return std::chrono::time_point_cast<Time::duration>(std::chrono::floor<std::chrono::milliseconds>(t));
}

}  // namespace kuv::base
