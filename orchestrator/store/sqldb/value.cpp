/*
 * Turns the cell of a result row into the C++ type a caller asks for, and renders a time as text.
 * Each overload of Assign first tries the kinds it can take over directly; most then go through
 * TextOf, and numbers and times held as text continue to the strict parsers. Whatever no branch
 * takes, NULL among it, ends in an "unsupported" error; the Value target alone copies any cell as
 * it is. On failure the target keeps its old value, since it is written only after the checks
 * pass.
 */
#include "store/sqldb/value.h"

#include <charconv>
#include <chrono>

#include "base/text.h"

namespace kuv::store::sqldb {
namespace {

using base::Errorf;
using base::Fail;
using base::Result;

// The case numbers are the positions of the alternatives in Value::Variant, so reordering that
// list means reordering these. NULL is index 0 and base::Time, the last one, falls to the default.
const char* KindName(const Value& v) {
  switch (v.Get().index()) {
    case 0: return "NULL";
    case 1: return "int64";
    case 2: return "uint64";
    case 3: return "float64";
    case 4: return "bool";
    case 5: return "string";
    case 6: return "bytes";
    default: return "time";
  }
}

base::Error Unsupported(const Value& cell, std::string_view target) {
  if (cell.IsNull()) return Errorf("converting NULL to {} is unsupported", target);
  return Errorf("converting {} to {} is unsupported", KindName(cell), target);
}

// Gives one view of text and binary cells, so a number or date that arrives as bytes is parsed
// just like a string. The pointer reaches into `cell` and is good only while that cell lives
// unchanged; null means the cell holds another kind.
const std::string* TextOf(const Value& cell) {
  if (auto* s = std::get_if<std::string>(&cell.Get())) return s;
  if (auto* b = std::get_if<Bytes>(&cell.Get())) return &b->data;
  return nullptr;
}

template <typename T>
Result<T> ParseNumber(const std::string& s, std::string_view target) {
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars succeeds on a valid prefix, so the end must be compared too: "12x" parses as 12 but
  // stops one character early and is refused. Leading spaces and a plus sign are refused as well,
  // and an overflowing number gets this same error.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) {
    return Fail(Errorf("converting string {} to {}: invalid syntax", base::Quote(s), target));
  }
  return v;
}

// "YYYY-MM-DD", "YYYY-MM-DD HH:MM:SS" and that with a fraction.
Result<base::Time> ParseDateTime(const std::string& s) {
  auto bad = [&] { return Fail(Errorf("converting string {} to time: invalid syntax", base::Quote(s))); };
  // Reads a field at a fixed position. It must fill its whole width, so "1:" in a two-character
  // field fails although from_chars reads the 1.
  auto num = [&](size_t pos, size_t len, int& out) {
    if (pos + len > s.size()) return false;
    auto [end, ec] = std::from_chars(s.data() + pos, s.data() + pos + len, out);
    return ec == std::errc() && end == s.data() + pos + len;
  };
  int y, mo, d, h = 0, mi = 0, sec = 0;
  // The size test comes first because the checks after it index into the string.
  if (s.size() < 10 || !num(0, 4, y) || s[4] != '-' || !num(5, 2, mo) || s[7] != '-' || !num(8, 2, d)) return bad();
  std::chrono::nanoseconds frac{0};
  if (s.size() > 10) {
    if (s.size() < 19 || (s[10] != ' ' && s[10] != 'T') || !num(11, 2, h) || s[13] != ':' || !num(14, 2, mi) ||
        s[16] != ':' || !num(17, 2, sec)) {
      return bad();
    }
    if (s.size() > 19) {
      // Nine digits at most, which is nanoseconds: 20 characters up to and including the dot, plus
      // 9, make 29. A dot with nothing after it is refused.
      if (s[19] != '.' || s.size() == 20 || s.size() > 29) return bad();
      int64_t scale = 1000000000;
      for (size_t i = 20; i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9') return bad();
        // Each digit is worth a tenth of the one before. For ".678" the sum is 600000000 +
        // 70000000 + 8000000 ns; a ninth digit counts single nanoseconds.
        scale /= 10;
        frac += std::chrono::nanoseconds((s[i] - '0') * scale);
      }
    }
  }
  // The zero date "0000-00-00" gives the default time. This has to precede the calendar check,
  // which would refuse month 0.
  if (y == 0 && mo == 0 && d == 0) return base::Time{};
  std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(mo), std::chrono::day(d)};
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return bad();
  auto t =
      std::chrono::sys_days(ymd) + std::chrono::hours(h) + std::chrono::minutes(mi) + std::chrono::seconds(sec) + frac;
  return std::chrono::time_point_cast<base::Time::duration>(t);
}

}  // namespace

std::string FormatDateTime(base::Time t) {
  // Rounds down rather than toward zero, which matters before 1970: one millisecond before the
  // epoch falls on day -1 with 86399999 ms left, giving 1969-12-31 23:59:59.999. Truncation would
  // give day 0 and a negative time of day.
  auto ms = std::chrono::floor<std::chrono::milliseconds>(t);
  auto days = std::chrono::floor<std::chrono::days>(ms);
  std::chrono::year_month_day ymd(days);
  std::chrono::hh_mm_ss hms(ms - days);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count(), hms.subseconds().count());
}

Result<> Assign(const Value& cell, int64_t& out) {
  const auto& v = cell.Get();
  if (auto* i = std::get_if<int64_t>(&v)) {
    out = *i;
  } else if (auto* u = std::get_if<uint64_t>(&v)) {
    // Compared as unsigned, before the cast: 9223372036854775808 is one past the largest int64 and
    // would otherwise turn negative.
    if (*u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return Fail(Errorf("converting {} to int64: value out of range", *u));
    }
    out = static_cast<int64_t>(*u);
  } else if (auto* b = std::get_if<bool>(&v)) {
    out = *b ? 1 : 0;
  } else if (const std::string* s = TextOf(cell)) {
    auto n = ParseNumber<int64_t>(*s, "int64");
    if (!n) return Fail(n.error());
    out = *n;
  } else {
    return Fail(Unsupported(cell, "int64"));
  }
  return {};
}

Result<> Assign(const Value& cell, uint64_t& out) {
  const auto& v = cell.Get();
  if (auto* u = std::get_if<uint64_t>(&v)) {
    out = *u;
  } else if (auto* i = std::get_if<int64_t>(&v)) {
    // The sign is checked before the cast, which would make 18446744073709551615 of -1.
    if (*i < 0) return Fail(Errorf("converting {} to uint64: value out of range", *i));
    out = static_cast<uint64_t>(*i);
  } else if (auto* b = std::get_if<bool>(&v)) {
    out = *b ? 1 : 0;
  } else if (const std::string* s = TextOf(cell)) {
    auto n = ParseNumber<uint64_t>(*s, "uint64");
    if (!n) return Fail(n.error());
    out = *n;
  } else {
    return Fail(Unsupported(cell, "uint64"));
  }
  return {};
}

Result<> Assign(const Value& cell, bool& out) {
  const auto& v = cell.Get();
  if (auto* b = std::get_if<bool>(&v)) {
    out = *b;
    return {};
  }
  int64_t n = 0;
  if (auto* i = std::get_if<int64_t>(&v)) {
    n = *i;
  } else if (auto* u = std::get_if<uint64_t>(&v)) {
    // Any number above 1 becomes 2, which is enough for the check below to refuse it without
    // casting a large value to int64.
    n = *u > 1 ? 2 : static_cast<int64_t>(*u);
  } else if (const std::string* s = TextOf(cell)) {
    // Text must match exactly; "TRUE" or "01" is an error.
    if (*s == "1" || *s == "true")
      n = 1;
    else if (*s == "0" || *s == "false")
      n = 0;
    else
      return Fail(Errorf("converting string {} to bool: invalid syntax", base::Quote(*s)));
  } else {
    return Fail(Unsupported(cell, "bool"));
  }
  if (n != 0 && n != 1) return Fail(Errorf("converting {} to bool: only 0 and 1 are booleans", n));
  out = n == 1;
  return {};
}

// Integers beyond 2^53 may lose their last digits here without an error: 9007199254740993 becomes
// 9007199254740992.
Result<> Assign(const Value& cell, double& out) {
  const auto& v = cell.Get();
  if (auto* d = std::get_if<double>(&v)) {
    out = *d;
  } else if (auto* i = std::get_if<int64_t>(&v)) {
    out = static_cast<double>(*i);
  } else if (auto* u = std::get_if<uint64_t>(&v)) {
    out = static_cast<double>(*u);
  } else if (const std::string* s = TextOf(cell)) {
    auto n = ParseNumber<double>(*s, "float64");
    if (!n) return Fail(n.error());
    out = *n;
  } else {
    return Fail(Unsupported(cell, "float64"));
  }
  return {};
}

// Every kind but NULL has a text form, so the last branch is reached by NULL alone.
Result<> Assign(const Value& cell, std::string& out) {
  const auto& v = cell.Get();
  if (const std::string* s = TextOf(cell)) {
    out = *s;
  } else if (auto* i = std::get_if<int64_t>(&v)) {
    out = std::to_string(*i);
  } else if (auto* u = std::get_if<uint64_t>(&v)) {
    out = std::to_string(*u);
  } else if (auto* d = std::get_if<double>(&v)) {
    out = base::FormatNumber(*d);
  } else if (auto* b = std::get_if<bool>(&v)) {
    out = *b ? "1" : "0";
  } else if (auto* t = std::get_if<base::Time>(&v)) {
    out = FormatDateTime(*t);
  } else {
    return Fail(Unsupported(cell, "string"));
  }
  return {};
}

// Takes text and binary cells only; unlike the string target, numbers and times are not rendered.
Result<> Assign(const Value& cell, Bytes& out) {
  if (const std::string* s = TextOf(cell)) {
    out.data = *s;
    return {};
  }
  return Fail(Unsupported(cell, "bytes"));
}

Result<> Assign(const Value& cell, base::Time& out) {
  if (auto* t = std::get_if<base::Time>(&cell.Get())) {
    out = *t;
    return {};
  }
  if (const std::string* s = TextOf(cell)) {
    auto t = ParseDateTime(*s);
    if (!t) return Fail(t.error());
    out = *t;
    return {};
  }
  return Fail(Unsupported(cell, "time"));
}

Result<> Assign(const Value& cell, Value& out) {
  out = cell;
  return {};
}

}  // namespace kuv::store::sqldb
