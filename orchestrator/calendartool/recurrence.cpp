/*
 * Translates repeat rules between iCalendar's RRULE text and the recurrence objects of Microsoft
 * Graph, and those objects to and from JSON. On the way out, ToGraph parses the text with libical,
 * refuses what the pattern cannot express, and fills gaps in the rule from the event's local
 * start; ToJson then writes the result. On the way in, GraphRecurrenceOf reads the JSON leniently
 * and FromGraph turns it into rule text. The two directions share the tables of weekdays and
 * ordinals, so a name written by one is understood by the other.
 */
#include "calendartool/recurrence.h"

#include <date/date.h>
#include <fmt/format.h>
#include <libical/ical.h>

#include <array>
#include <cstdlib>

#include "base/text.h"
#include "calendartool/events.h"
#include "calendartool/rest.h"

namespace kuv::calendartool {

namespace {

// One weekday in its three spellings: libical's value, the name in a Graph pattern, and the
// two-letter code in a rule.
struct Weekday {
  icalrecurrencetype_weekday Ical;
  const char* Name;
  const char* Code;
};

// Monday first; date::weekday's encoding (Sunday 0) is mapped onto it.
constexpr std::array<Weekday, 7> kWeekdays = {{
    {ICAL_MONDAY_WEEKDAY, "monday", "MO"},
    {ICAL_TUESDAY_WEEKDAY, "tuesday", "TU"},
    {ICAL_WEDNESDAY_WEEKDAY, "wednesday", "WE"},
    {ICAL_THURSDAY_WEEKDAY, "thursday", "TH"},
    {ICAL_FRIDAY_WEEKDAY, "friday", "FR"},
    {ICAL_SATURDAY_WEEKDAY, "saturday", "SA"},
    {ICAL_SUNDAY_WEEKDAY, "sunday", "SU"},
}};

// A position within the month as a rule counts it, with -1 for the last, and the word Graph has
// for it.
struct Ordinal {
  int Number;
  const char* Name;
};
constexpr std::array<Ordinal, 5> kOrdinals = {{{1, "first"}, {2, "second"}, {3, "third"}, {4, "fourth"}, {-1, "last"}}};

const char* WeekdayName(icalrecurrencetype_weekday w) {
  for (const Weekday& d : kWeekdays) {
    if (d.Ical == w) return d.Name;
  }
  return "monday";
}

// Ignores case. An unknown name gives null, which the caller must check before using it.
const char* WeekdayCode(std::string_view name) {
  std::string lower = base::AsciiLower(name);
  for (const Weekday& d : kWeekdays) {
    if (lower == d.Name) return d.Code;
  }
  return nullptr;
}

// Null for any position without a word, such as 0, 5 or -2; ToGraph relies on this to refuse such
// rules.
const char* OrdinalName(int n) {
  for (const Ordinal& o : kOrdinals) {
    if (o.Number == n) return o.Name;
  }
  return nullptr;
}

// The reverse of OrdinalName, but it never fails: a missing or unknown word counts as the first.
int OrdinalNumber(std::string_view name) {
  std::string lower = base::AsciiLower(name);
  for (const Ordinal& o : kOrdinals) {
    if (lower == o.Name) return o.Number;
  }
  return 1;
}

// Copies one of libical's fixed-size BY lists. The list ends at a marker value, or at the end of
// the array when it is full, so both limits are needed.
template <size_t N>
std::vector<short> RecurrenceListed(const short (&values)[N]) {
  std::vector<short> out;
  for (short v : values) {
    if (v == ICAL_RECURRENCE_ARRAY_MAX) break;
    out.push_back(v);
  }
  return out;
}

std::string DateOf(date::local_seconds wall) { return date::format("%Y-%m-%d", date::floor<date::days>(wall)); }

}  // namespace

base::Error ErrCannotRepeat(std::string_view rule, std::string_view reason) {
  return base::Error(fmt::format(
      "repeat {} cannot be kept by Microsoft ({}): it repeats every n days; on some weekdays every n weeks; on one "
      "day of the month, or a weekday's first to fourth or last, every n months; the same in one month every n "
      "years; for ever, a number of times (COUNT) or until a date (UNTIL)",
      base::Quote(rule), reason));
}

// Each part of the rule is either carried over or refused with a reason; a rule that Graph would
// repeat on other days must not slip through. `zone` decides which local day the start and the end
// fall on, while `windows_zone` is only copied into the range.
base::Result<GraphRecurrence> ToGraph(std::string_view rule_text, Instant start, const Zone& zone,
                                      std::string_view windows_zone) {
  // The parser needs a terminated string, which a string_view does not promise.
  std::string rule(rule_text);
  // libical keeps its last error until it is cleared. Without this, a failure from earlier work
  // would make a good rule look bad.
  icalerror_clear_errno();
  icalrecurrencetype r = icalrecurrencetype_from_string(rule.c_str());
  if (r.rscale != nullptr) {
    std::free(r.rscale);
    r.rscale = nullptr;
  }
  if (r.freq == ICAL_NO_RECURRENCE || icalerrno != ICAL_NO_ERROR) {
    // The reason has to be taken before the error is cleared on the next line.
    const char* why = icalerrno == ICAL_NO_ERROR ? "it does not read" : icalerror_strerror(icalerrno);
    icalerror_clear_errno();
    return base::Fail(base::Errorf("repeat {} is not a rule a calendar takes: {}", base::Quote(rule),
                                   base::Error(why == nullptr ? "it does not read" : why)));
  }
  auto refuse = [&](std::string_view reason) { return base::Fail(ErrCannotRepeat(rule, reason)); };

  std::vector<short> by_day = RecurrenceListed(r.by_day), by_month_day = RecurrenceListed(r.by_month_day),
                     by_month = RecurrenceListed(r.by_month), by_set_pos = RecurrenceListed(r.by_set_pos);
  // Graph's pattern has no field for any of these, so they are refused whatever the frequency.
  if (!RecurrenceListed(r.by_hour).empty() || !RecurrenceListed(r.by_minute).empty() ||
      !RecurrenceListed(r.by_second).empty() || !RecurrenceListed(r.by_week_no).empty() ||
      !RecurrenceListed(r.by_year_day).empty()) {
    return refuse("it names hours, minutes, weeks of the year or days of the year");
  }

  // Days are taken from the local time, not from UTC. A start at 23:30Z on Monday 3 March 2025 is
  // 00:30 on Tuesday in Berlin, so a weekly rule without BYDAY repeats on Tuesdays.
  date::local_seconds wall = zone.Local(start);
  date::year_month_day start_day{date::floor<date::days>(wall)};
  date::weekday start_weekday{date::floor<date::days>(wall)};

  GraphRecurrence out;
  GraphPattern& p = out.Pattern;
  // Graph counts intervals from 1, so anything lower is raised to that.
  p.Interval = r.interval < 1 ? 1 : r.interval;
  bool monthly_or_yearly = false;
  bool yearly = false;
  switch (r.freq) {
    case ICAL_WEEKLY_RECURRENCE:
      if (!by_month.empty() || !by_month_day.empty() || !by_set_pos.empty()) {
        return refuse("a weekly rule may name only weekdays");
      }
      p.Type = "weekly";
      // The first day of the week matters once the interval is above 1, since it decides which
      // days fall into the same week.
      p.FirstDayOfWeek = WeekdayName(r.week_start == ICAL_NO_WEEKDAY ? ICAL_MONDAY_WEEKDAY : r.week_start);
      if (by_day.empty()) {
        // Without BYDAY the rule repeats on the weekday of its start. The encoding has Sunday as 0
        // and the table has Monday first: Sunday gives (0 + 6) % 7 = 6, Monday (1 + 6) % 7 = 0.
        p.DaysOfWeek.emplace_back(kWeekdays[(start_weekday.c_encoding() + 6) % 7].Name);
      }
      for (short d : by_day) {
        // A position is the number in front of a weekday, like the 2 in 2MO, and means nothing
        // within a single week.
        if (icalrecurrencetype_day_position(d) != 0) return refuse("a weekly rule's weekdays are not counted");
        p.DaysOfWeek.emplace_back(WeekdayName(icalrecurrencetype_day_day_of_week(d)));
      }
      break;
    case ICAL_DAILY_RECURRENCE:
      if (!by_day.empty() || !by_month_day.empty() || !by_month.empty() || !by_set_pos.empty()) {
        return refuse("a daily rule may not narrow its days");
      }
      p.Type = "daily";
      break;
    case ICAL_HOURLY_RECURRENCE:
    case ICAL_MINUTELY_RECURRENCE:
    case ICAL_SECONDLY_RECURRENCE: return refuse("it repeats more often than daily");
    case ICAL_YEARLY_RECURRENCE:
      if (by_month.size() > 1) return refuse("it names more than one month");
      // Without BYMONTH a yearly rule stays in the month of its local start.
      p.Month = by_month.empty() ? static_cast<int>(static_cast<unsigned>(start_day.month()))
                                 : icalrecurrencetype_month_month(by_month[0]);
      monthly_or_yearly = yearly = true;
      break;
    case ICAL_MONTHLY_RECURRENCE:
      if (!by_month.empty()) return refuse("a monthly rule may not name months");
      monthly_or_yearly = true;
      break;
    default: return refuse("it repeats more often than daily");
  }

  if (monthly_or_yearly && !by_day.empty()) {
    if (!by_month_day.empty()) return refuse("it names both days of the month and weekdays");
    // 0 stands for "no position yet". The position can come from the weekdays themselves or from
    // BYSETPOS, but not from both: BYDAY=2MO gives 2, and BYDAY=MO,TU;BYSETPOS=-1 gives -1.
    int ordinal = 0;
    for (short d : by_day) {
      p.DaysOfWeek.emplace_back(WeekdayName(icalrecurrencetype_day_day_of_week(d)));
      int n = icalrecurrencetype_day_position(d);
      if (n == 0) continue;
      if (ordinal != 0 && n != ordinal) return refuse("its weekdays are counted differently");
      ordinal = n;
    }
    if (!by_set_pos.empty()) {
      if (ordinal != 0 || by_set_pos.size() != 1) return refuse("it picks more than one position");
      ordinal = by_set_pos[0];
    }
    // This also refuses a plain BYDAY=MO, which means every Monday of the month: its position is
    // still 0, and that has no name.
    const char* index = OrdinalName(ordinal);
    if (index == nullptr) return refuse("it counts a weekday other than the first to fourth or the last");
    p.Index = index;
    p.Type = yearly ? "relativeYearly" : "relativeMonthly";
  } else if (monthly_or_yearly) {
    // A negative day counts from the end of the month, which DayOfMonth cannot say.
    if (by_month_day.size() > 1 || (by_month_day.size() == 1 && by_month_day[0] < 1)) {
      return refuse("it names more than one day of the month, or one counted from the end");
    }
    // FREQ=YEARLY alone, with a local start on 4 March, becomes month 3 and day 4 of type
    // absoluteYearly.
    p.DayOfMonth = by_month_day.empty() ? static_cast<int>(static_cast<unsigned>(start_day.day())) : by_month_day[0];
    p.Type = yearly ? "absoluteYearly" : "absoluteMonthly";
  }

  GraphRange& range = out.Range;
  range.StartDate = DateOf(wall);
  range.RecurrenceTimeZone = std::string(windows_zone);
  // Graph's range has a single type, so a count is looked at first and an end date only without
  // one.
  if (r.count >= 1) {
    range.Type = "numbered";
    range.NumberOfOccurrences = r.count;
  } else if (!icaltime_is_null_time(r.until)) {
    icaltimetype u = r.until;
    // An UNTIL without a zone counts as UTC.
    auto day = date::sys_days{date::year{u.year} / u.month / u.day};
    Instant until = day + std::chrono::hours(u.is_date ? 0 : u.hour) + std::chrono::minutes(u.is_date ? 0 : u.minute) +
                    std::chrono::seconds(u.is_date ? 0 : u.second);
    range.Type = "endDate";
    // Graph ends a series on a date, not at a moment, so the end is turned into the local day.
    // UNTIL=20250317T233000Z is 00:30 on 18 March in Berlin and gives 2025-03-18.
    range.EndDate = DateOf(zone.Local(until));
  } else {
    range.Type = "noEnd";
  }
  return out;
}

// Builds the rule in the order FREQ, INTERVAL, the BY parts, then UNTIL or COUNT. The result is
// empty when there is no recurrence or its type is unknown, so a caller cannot tell those two
// apart.
std::string FromGraph(const std::optional<GraphRecurrence>& rec) {
  if (!rec) return "";
  const GraphPattern& p = rec->Pattern;
  // Joins the weekday codes with commas, each with the ordinal in front unless that is 0: Monday
  // with 2 gives 2MO.
  auto days = [&](int ordinal) {
    // A day name it does not know is left out rather than written as a
    // bare ordinal or an empty entry, which no rule reader takes.
    std::string out;
    for (const std::string& name : p.DaysOfWeek) {
      const char* code = WeekdayCode(name);
      if (code == nullptr) continue;
      if (!out.empty()) out += ",";
      if (ordinal != 0) out += std::to_string(ordinal);
      out += code;
    }
    return out;
  };
  std::string freq;
  std::vector<std::string> parts;
  if (p.Type == "daily") {
    freq = "DAILY";
  } else if (p.Type == "weekly") {
    freq = "WEEKLY";
    parts.push_back("BYDAY=" + days(0));
  } else if (p.Type == "absoluteMonthly") {
    freq = "MONTHLY";
    parts.push_back(fmt::format("BYMONTHDAY={}", p.DayOfMonth));
  } else if (p.Type == "absoluteYearly") {
    freq = "YEARLY";
    parts.push_back(fmt::format("BYMONTH={}", p.Month));
    parts.push_back(fmt::format("BYMONTHDAY={}", p.DayOfMonth));
  } else if (p.Type == "relativeMonthly" || p.Type == "relativeYearly") {
    if (p.Type == "relativeMonthly") {
      freq = "MONTHLY";
    } else {
      freq = "YEARLY";
      parts.push_back(fmt::format("BYMONTH={}", p.Month));
    }
    int n = OrdinalNumber(p.Index);
    // One weekday carries its ordinal itself, as in BYDAY=-1FR. With several, Graph means one day
    // out of the whole set, so BYSETPOS picks it; an ordinal on each would give the last Monday
    // and the last Tuesday instead of the later of the two.
    if (p.DaysOfWeek.size() == 1) {
      parts.push_back("BYDAY=" + days(n));
    } else {
      parts.push_back("BYDAY=" + days(0));
      parts.push_back(fmt::format("BYSETPOS={}", n));
    }
  } else {
    return "";
  }
  std::string out = "FREQ=" + freq;
  // An interval of 1 is what a rule means without the part, and a 0 is left out in the same way.
  if (p.Interval > 1) out += fmt::format(";INTERVAL={}", p.Interval);
  for (const std::string& part : parts) out += ";" + part;
  const GraphRange& range = rec->Range;
  if (range.Type == "endDate") {
    // Only the date is written, so 2025-03-18 becomes UNTIL=20250318.
    if (auto d = ReadDashedDate(range.EndDate)) out += ";UNTIL=" + date::format("%Y%m%d", *d);
  } else if (range.Type == "numbered") {
    out += fmt::format(";COUNT={}", range.NumberOfOccurrences);
  }
  return out;
}

// Type, interval and start date are written in every case. The other fields depend on the kind of
// pattern or range, and those not in use are still empty or 0 in the struct.
base::Json ToJson(const GraphRecurrence& r) {
  const GraphPattern& p = r.Pattern;
  base::Json pattern = {{"type", p.Type}, {"interval", p.Interval}};
  base::PutOmitEmpty(pattern, "daysOfWeek", p.DaysOfWeek);
  base::PutOmitEmpty(pattern, "dayOfMonth", p.DayOfMonth);
  base::PutOmitEmpty(pattern, "month", p.Month);
  base::PutOmitEmpty(pattern, "index", p.Index);
  base::PutOmitEmpty(pattern, "firstDayOfWeek", p.FirstDayOfWeek);
  const GraphRange& g = r.Range;
  base::Json range = {{"type", g.Type}, {"startDate", g.StartDate}};
  base::PutOmitEmpty(range, "endDate", g.EndDate);
  base::PutOmitEmpty(range, "numberOfOccurrences", g.NumberOfOccurrences);
  base::PutOmitEmpty(range, "recurrenceTimeZone", g.RecurrenceTimeZone);
  return {{"pattern", std::move(pattern)}, {"range", std::move(range)}};
}

// Anything but an object, such as the null of an event that does not repeat, gives no recurrence,
// and FromGraph makes an empty rule of that.
std::optional<GraphRecurrence> GraphRecurrenceOf(const base::Json& j) {
  if (!j.is_object()) return std::nullopt;
  GraphRecurrence r;
  // It is static so that the references below always have a living object to refer to. A missing
  // pattern or range is then read field by field like an empty one, with no separate branch.
  static const base::Json kEmpty = base::Json::object();
  auto pattern = j.find("pattern");
  const base::Json& p = pattern != j.end() && pattern->is_object() ? *pattern : kEmpty;
  r.Pattern.Type = TextAt(p, "type");
  r.Pattern.Interval = NumberAt(p, "interval");
  if (auto days = p.find("daysOfWeek"); days != p.end() && days->is_array()) {
    for (const base::Json& d : *days) {
      // Entries that are not strings are passed over, because get would throw on them.
      if (d.is_string()) r.Pattern.DaysOfWeek.push_back(d.get<std::string>());
    }
  }
  r.Pattern.DayOfMonth = NumberAt(p, "dayOfMonth");
  r.Pattern.Month = NumberAt(p, "month");
  r.Pattern.Index = TextAt(p, "index");
  r.Pattern.FirstDayOfWeek = TextAt(p, "firstDayOfWeek");
  auto range = j.find("range");
  const base::Json& g = range != j.end() && range->is_object() ? *range : kEmpty;
  r.Range.Type = TextAt(g, "type");
  r.Range.StartDate = TextAt(g, "startDate");
  r.Range.EndDate = TextAt(g, "endDate");
  r.Range.NumberOfOccurrences = NumberAt(g, "numberOfOccurrences");
  r.Range.RecurrenceTimeZone = TextAt(g, "recurrenceTimeZone");
  return r;
}

}  // namespace kuv::calendartool
