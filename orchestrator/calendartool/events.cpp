/*
 * Reads the events of a parsed calendar and turns them into dated occurrences, then into the
 * listing, the detail and their JSON. Expand groups components by UID, takes the overrides first
 * and then the dates Repeats computes for the series; Find reaches one occurrence through the same
 * expansion. Raw values become instants in ReadMomentValue, and RecurrenceKey gives the text by
 * which overrides, rule dates and ids are matched. Occurrences point into the calendar's component
 * tree and carry its owner to keep it alive.
 */
#include "calendartool/events.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <regex>
#include <set>

#include "base/text.h"
#include "calendartool/errors.h"

namespace kuv::calendartool {

const base::Error ErrTooMany =
    base::Error::Sentinel("this stretch holds more events than one call reads: narrow from and to");

namespace {

bool Digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Does no checking of its own: callers test with Digits first and pass four characters at most, so
// it cannot overflow.
int Num(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

base::Error Unreadable(std::string_view rest) { return base::Errorf("{}: {}", ErrUnreadable, rest); }

std::string FirstUID(icalcomponent* ev) { return TextOf(ev, ICAL_UID_PROPERTY); }

// The window includes `from` and excludes `to`. For 09:00 to 10:00, an event from 08:00 to 09:00
// is outside. One with no length needs its own test: at 09:00 it is inside, although its end is
// not after `from`.
bool Inside(Instant start, Instant end, Instant from, Instant to) {
  if (end == start) return from <= start && start < to;
  return start < to && end > from;
}

// Takes the calendar date that `t` has in `zone` and returns midnight UTC of that same date. With
// a zone two hours ahead, 9 June 22:00Z is local midnight of 10 June and becomes 10 June 00:00Z.
// Repeats does its all-day arithmetic on such values, where each day has 24 hours.
Instant DateAtUTC(Instant t, const Zone& zone) {
  return date::sys_days(date::floor<date::days>(zone.Local(t)).time_since_epoch());
}

// The result has no zone attached: it is plain wall-clock time, and the caller has to remember
// whose.
icaltimetype ToIcal(date::local_seconds wall, bool is_date) {
  auto day = date::floor<date::days>(wall);
  date::year_month_day ymd(day);
  date::hh_mm_ss<std::chrono::seconds> tod(wall - day);
  icaltimetype t = icaltime_null_time();
  t.year = static_cast<int>(ymd.year());
  t.month = static_cast<int>(static_cast<unsigned>(ymd.month()));
  t.day = static_cast<int>(static_cast<unsigned>(ymd.day()));
  if (!is_date) {
    t.hour = static_cast<int>(tod.hours().count());
    t.minute = static_cast<int>(tod.minutes().count());
    t.second = static_cast<int>(tod.seconds().count());
  }
  t.is_date = is_date ? 1 : 0;
  return t;
}

date::local_seconds FromIcal(const icaltimetype& t) {
  date::year_month_day ymd{date::year{t.year}, date::month{static_cast<unsigned>(t.month)},
                           date::day{static_cast<unsigned>(t.day)}};
  auto wall = date::local_days(ymd) + std::chrono::hours(t.hour) + std::chrono::minutes(t.minute) +
              std::chrono::seconds(t.second);
  return t.is_date ? date::local_seconds(date::local_days(ymd)) : wall;
}

// Reads libical's last error, so it must be called right after the call that failed.
std::string IcalProblem() {
  const char* why = icalerror_strerror(icalerrno);
  return why == nullptr ? "the rule does not read" : why;
}

// The dates one series' rule and date lists give in [from, to).
base::Result<std::vector<Instant>> Repeats(icalcomponent* master, icalcomponent* cal,
                                           const std::optional<icalrecurrencetype>& rule, const Moment& start,
                                           const Zone& reading, Instant from, Instant to) {
  bool all_day = start.AllDay;
  // All-day series are computed as UTC midnights, timed ones in the zone their start was written
  // in.
  Zone base_zone = all_day ? UTC() : start.In;
  Instant base = all_day ? DateAtUTC(start.At, reading) : start.At;
  // Dates and, in an all-day series, times too are cut down to a date, so an exception written
  // with a time still hits its day.
  auto reduce = [&](const Moment& m) { return (m.AllDay || all_day) ? DateAtUTC(m.At, reading) : m.At; };

  std::set<Instant> excluded;
  std::vector<Instant> dates;
  auto parts = [&](icalproperty_kind kind, auto&& each) -> base::Result<void> {
    for (icalproperty* p : Properties(master, kind)) {
      std::string type = ValueType(p);
      std::string tzid = ParamOf(p, ICAL_TZID_PARAMETER);
      // One property may hold several values separated by commas, all sharing its type and zone. A
      // single unreadable value fails the series, since dropping an exception would bring back a
      // date that was taken out.
      for (const std::string& part : base::Split(RawValue(p), ",")) {
        auto m = ReadMomentValue(base::TrimSpace(part), type, tzid, cal, reading);
        if (!m) return base::Fail(m.error());
        each(reduce(*m));
      }
    }
    return {};
  };
  if (auto ok = parts(ICAL_EXDATE_PROPERTY, [&](Instant t) { excluded.insert(t); }); !ok) return base::Fail(ok.error());
  if (auto ok = parts(ICAL_RDATE_PROPERTY, [&](Instant t) { dates.push_back(t); }); !ok) return base::Fail(ok.error());

  if (all_day) {
    // The window is in instants but the dates are now UTC midnights, which can differ from the
    // local day by up to a day, so it is widened by one on each side. Expand drops the surplus
    // with Inside.
    from = DateAtUTC(from, UTC()) - date::days(1);
    to = DateAtUTC(to, UTC()) + date::days(1);
  }
  size_t steps = 0;
  if (rule) {
    icalrecurrencetype r = *rule;
    // The engine runs on wall-clock time in the series' own zone, so a
    // series keeps its local time across changes of offset.
    if (!icaltime_is_null_time(r.until)) {
      // The engine compares UNTIL with wall-clock times, so a UTC limit is moved into the series'
      // zone. Two hours ahead, 20240630T070000Z becomes 09:00, and the 09:00 occurrence on 30 June
      // is kept.
      if (icaltime_is_utc(r.until) && !r.until.is_date) {
        Instant until = Instant(date::sys_days(date::year{r.until.year} / r.until.month / r.until.day)) +
                        std::chrono::hours(r.until.hour) + std::chrono::minutes(r.until.minute) +
                        std::chrono::seconds(r.until.second);
        r.until = ToIcal(base_zone.Local(until), all_day);
      } else if (r.until.is_date && !all_day) {
        r.until = ToIcal(
            FromIcal(r.until) + std::chrono::hours(23) + std::chrono::minutes(59) + std::chrono::seconds(59), false);
      } else {
        r.until = ToIcal(FromIcal(r.until), all_day);
      }
      r.until.zone = nullptr;
    }
    // Starts from the series' own start, not from the window, because COUNT and INTERVAL are
    // counted from there. Dates before the window therefore use up steps too, and the step limit
    // bounds a rule that reaches far back or yields without end.
    icalrecur_iterator* it = icalrecur_iterator_new(r, ToIcal(base_zone.Local(base), all_day));
    if (it == nullptr) return base::Fail(base::Errorf("{}: its repeat rule: {}", ErrUnreadable, IcalProblem()));
    for (; steps < kMaxRuleSteps; ++steps) {
      icaltimetype t = icalrecur_iterator_next(it);
      if (icaltime_is_null_time(t)) break;
      Instant at = base_zone.At(FromIcal(t));
      // The rule's dates come in rising order, so the first one past the window ends the walk. The
      // loop is left only by break, which lets the iterator be freed below.
      if (at >= to) break;
      dates.push_back(at);
    }
    icalrecur_iterator_free(it);
  } else {
    // Without a rule the start is itself an occurrence, beside those the date list adds.
    dates.push_back(base);
  }
  // Listed dates are in no given order and may repeat one from the rule; the early stop below
  // relies on sorted, distinct values.
  std::sort(dates.begin(), dates.end());
  dates.erase(std::unique(dates.begin(), dates.end()), dates.end());
  std::vector<Instant> out;
  for (Instant t : dates) {
    // The limit counts only dates that are kept; those excluded or before the window do not use it
    // up.
    if (t >= to || out.size() >= kMaxSeriesOccurrences) break;
    if (t < from || excluded.contains(t)) continue;
    // An all-day date goes back from UTC midnight to midnight in the reading zone, undoing
    // DateAtUTC.
    out.push_back(all_day ? reading.At(date::local_seconds(t.time_since_epoch())) : t);
  }
  return out;
}

// The components of one UID, borrowed from the calendar. `master` stays null when the calendar
// holds only single occurrences of a series.
struct Series {
  icalcomponent* master = nullptr;
  std::vector<icalcomponent*> overrides;
};

}  // namespace

// Takes exactly eight digits and then checks the calendar, so 20240230 is refused.
std::optional<date::year_month_day> ReadDate(std::string_view s) {
  if (s.size() != 8 || !Digits(s)) return std::nullopt;
  date::year_month_day ymd{date::year{Num(s.substr(0, 4))}, date::month{static_cast<unsigned>(Num(s.substr(4, 2)))},
                           date::day{static_cast<unsigned>(Num(s.substr(6, 2)))}};
  if (!ymd.ok()) return std::nullopt;
  return ymd;
}

std::optional<date::local_seconds> ReadWall(std::string_view s) {
  if (s.size() != 15 || s[8] != 'T' || !Digits(s.substr(9))) return std::nullopt;
  auto d = ReadDate(s.substr(0, 8));
  if (!d) return std::nullopt;
  int h = Num(s.substr(9, 2)), m = Num(s.substr(11, 2)), sec = Num(s.substr(13, 2));
  // Second 60 is let through for leap seconds; plain addition then carries it over, so 235960
  // reads as midnight of the next day.
  if (h > 23 || m > 59 || sec > 60) return std::nullopt;
  return date::local_days(*d) + std::chrono::hours(h) + std::chrono::minutes(m) + std::chrono::seconds(sec);
}

std::optional<date::year_month_day> ReadDashedDate(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  // Only the dashes are checked here. Taking them out leaves the compact form, and ReadDate checks
  // the digits and the date.
  return ReadDate(fmt::format("{}{}{}", s.substr(0, 4), s.substr(5, 2), s.substr(8, 2)));
}

std::optional<date::local_seconds> ReadDashedWall(std::string_view s) {
  if (s.size() != 19 || s[10] != 'T' || s[13] != ':' || s[16] != ':') return std::nullopt;
  if (s[4] != '-' || s[7] != '-') return std::nullopt;
  return ReadWall(fmt::format("{}{}{}T{}{}{}", s.substr(0, 4), s.substr(5, 2), s.substr(8, 2), s.substr(11, 2),
                              s.substr(14, 2), s.substr(17, 2)));
}

// The width is fixed, 20240610T090000 for 9 in the morning on 10 June 2024, and RecurrenceKey and
// WallText cut it by position.
std::string IcalStamp(date::local_seconds wall) {
  auto day = date::floor<date::days>(wall);
  date::year_month_day ymd(day);
  date::hh_mm_ss<std::chrono::seconds> tod(wall - day);
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), tod.hours().count(),
                     tod.minutes().count(), tod.seconds().count());
}

std::string IcalUTC(Instant t) { return IcalStamp(date::local_seconds(t.time_since_epoch())) + "Z"; }

// The budget counts as spent only once a request has been refused. With two left, two takes
// succeed and Spent is still false; the third sets it. A result that fits exactly is thus not
// reported as cut short.
bool Budget::Take() {
  if (left_ == 0) {
    spent_ = true;
    return false;
  }
  --left_;
  return true;
}

// Picks the reading from the form of the value. DATE, or eight characters whatever the type says,
// is midnight in the reading zone; a final Z is UTC, whatever zone is named; anything else is
// wall-clock time in the named zone, or in the reading zone if none is named. 20240610T090000 in a
// zone two hours ahead is thus 07:00Z. An unknown zone is an error, since a guess would put the
// event at the wrong hour. The zone is returned too, as repeats are computed in it.
base::Result<Moment> ReadMomentValue(std::string_view raw, std::string_view value_type, std::string_view tzid,
                                     icalcomponent* cal, const Zone& reading) {
  std::string_view v = base::TrimSpace(raw);
  if (value_type == "DATE" || v.size() == 8) {
    auto d = ReadDate(v);
    if (!d) return base::Fail(Unreadable(fmt::format("{} is not a date", base::Quote(v))));
    return Moment{reading.At(date::local_days(*d)), true, reading};
  }
  if (v.ends_with('Z')) {
    auto wall = ReadWall(v.substr(0, v.size() - 1));
    if (!wall) return base::Fail(Unreadable(fmt::format("{} is not a time", base::Quote(v))));
    return Moment{Instant(wall->time_since_epoch()), false, UTC()};
  }
  Zone zone = reading;
  if (!tzid.empty()) {
    auto z = ZoneNamed(tzid, cal);
    if (!z) return base::Fail(base::Errorf("{}: {}", ErrUnreadable, z.error()));
    zone = *z;
  }
  auto wall = ReadWall(v);
  if (!wall) return base::Fail(Unreadable(fmt::format("{} is not a time", base::Quote(v))));
  return Moment{zone.At(*wall), false, zone};
}

// A null property is an error, not a crash, so the result of First can be passed straight in.
base::Result<Moment> ReadMoment(icalproperty* p, icalcomponent* cal, const Zone& reading) {
  if (p == nullptr) return base::Fail(Unreadable("it has no start"));
  return ReadMomentValue(RawValue(p), ValueType(p), ParamOf(p, ICAL_TZID_PARAMETER), cal, reading);
}

// The end comes from DTEND, else from DURATION. With neither, an all-day event lasts one day and a
// timed one has no length, because End begins equal to Start.
base::Result<Span> SpanOf(icalcomponent* ev, icalcomponent* cal, const Zone& reading) {
  auto start = ReadMoment(First(ev, ICAL_DTSTART_PROPERTY), cal, reading);
  if (!start) return base::Fail(start.error());
  Span s{start->At, start->At, start->AllDay};
  if (icalproperty* end = First(ev, ICAL_DTEND_PROPERTY)) {
    auto e = ReadMoment(end, cal, reading);
    if (!e) return base::Fail(e.error());
    s.End = e->At;
  } else if (icalproperty* dur = First(ev, ICAL_DURATION_PROPERTY)) {
    std::string raw = RawValue(dur);
    icaldurationtype d = icaldurationtype_from_string(raw.c_str());
    if (icaldurationtype_is_bad_duration(d)) {
      return base::Fail(Unreadable(fmt::format("its duration {}", base::Quote(raw))));
    }
    auto secs = std::chrono::seconds(icaldurationtype_as_int(d));
    s.End = start->At + secs;
  } else if (s.AllDay) {
    // Adds a local day, not 24 hours, so the end is midnight even on the day the offset changes.
    s.End = reading.At(reading.Local(s.Start) + date::days(1));
  }
  return s;
}

// Names an occurrence by its original start: 20240610 for all-day, 20240610T070000Z for timed. The
// text becomes the end of an id and is compared as a string, so its form must stay in step with
// the pattern in SplitID. An all-day key depends on the zone, which has to be the one the moment
// was read in.
std::string RecurrenceKey(Instant t, bool all_day, const Zone& zone) {
  if (all_day) return IcalStamp(zone.Local(t)).substr(0, 8);
  return IcalUTC(t);
}

std::pair<std::string, std::string> SplitID(std::string_view id) {
  // Anchored at the end, so a # earlier in the id stays in the first part: a#b#20240610 splits
  // into a#b and 20240610. Only the shape is tested; Find refuses a key such as 20241340 that is
  // no real date.
  static const std::regex key("#(\\d{8}|\\d{8}T\\d{6}Z)$");
  std::cmatch m;
  if (std::regex_search(id.data(), id.data() + id.size(), m, key)) {
    return {std::string(id.substr(0, static_cast<size_t>(m.position(0)))), m[1].str()};
  }
  return {std::string(id), ""};
}

bool HasOccurrenceKey(std::string_view id) { return !SplitID(id).second.empty(); }

// Counts local dates, so a day of 23 or 25 hours is still one. The result is at least 1: an event
// within a single day, or one without length, covers that day.
int DaysBetween(Instant a, Instant b, const Zone& zone) {
  auto da = date::floor<date::days>(zone.Local(a));
  auto db = date::floor<date::days>(zone.Local(b));
  auto n = static_cast<int>((db - da).count());
  return n < 1 ? 1 : n;
}

bool Cancelled(icalcomponent* ev) { return base::EqualFoldAscii(TextOf(ev, ICAL_STATUS_PROPERTY), "CANCELLED"); }

Expanded Expand(const Calendar& cal, const std::string& calendar_id, const SeriesOf& series_of, Instant from,
                const Zone& reading, Instant to, Budget* budget) {
  Expanded out;
  // The map sorts by UID, so the order in which the calendar lists its series is kept apart.
  std::vector<std::string> order;
  std::map<std::string, Series> series;
  for (icalcomponent* ev : Children(cal.get(), ICAL_VEVENT_COMPONENT)) {
    std::string uid = FirstUID(ev);
    auto [it, fresh] = series.try_emplace(uid);
    if (fresh) order.push_back(uid);
    if (First(ev, ICAL_RECURRENCEID_PROPERTY) != nullptr) {
      it->second.overrides.push_back(ev);
    } else {
      it->second.master = ev;
    }
  }
  bool stopped = false;
  // Adds one occurrence if the budget allows. The first refusal puts ErrTooMany ahead of the other
  // problems and sets `stopped`, which ends the outer loop as well. Every occurrence added gets
  // the calendar as its owner, since its component points into that tree.
  auto emit = [&](Occurrence o) {
    if (budget != nullptr && !budget->Take()) {
      if (!stopped) out.Problems.insert(out.Problems.begin(), ErrTooMany);
      stopped = true;
      return false;
    }
    o.CalendarID = calendar_id;
    o.Owner = cal;
    out.Occurrences.push_back(std::move(o));
    return true;
  };
  // One budget may be shared by several calls. If an earlier one exhausted it, this one returns
  // nothing and does not report ErrTooMany again.
  if (budget != nullptr && budget->Spent()) return out;
  for (const std::string& uid : order) {
    if (stopped) break;
    const Series& s = series[uid];
    std::string sid = series_of(uid);
    std::set<std::string> overridden;
    for (icalcomponent* ov : s.overrides) {
      auto rid = ReadMoment(First(ov, ICAL_RECURRENCEID_PROPERTY), cal.get(), reading);
      if (!rid) {
        // An event that does not read becomes a problem in the result, and the rest are still
        // expanded.
        out.Problems.push_back(rid.error());
        continue;
      }
      std::string key = RecurrenceKey(rid->At, rid->AllDay, reading);
      // Recorded before the tests below, because a cancelled override, or one moved out of the
      // window, must still hide the date the series gives. Otherwise the occurrence would come
      // back at its old time.
      overridden.insert(key);
      if (Cancelled(ov)) continue;
      auto span = SpanOf(ov, cal.get(), reading);
      if (!span) {
        out.Problems.push_back(span.error());
        continue;
      }
      if (!Inside(span->Start, span->End, from, to)) continue;
      if (!emit(Occurrence{.ID = fmt::format("{}#{}", sid, key),
                           .Start = span->Start,
                           .End = span->End,
                           .AllDay = span->AllDay,
                           .Repeats = true,
                           .Comp = ov,
                           .Series = sid})) {
        break;
      }
    }
    if (stopped || s.master == nullptr || Cancelled(s.master)) continue;
    auto span = SpanOf(s.master, cal.get(), reading);
    if (!span) {
      out.Problems.push_back(span.error());
      continue;
    }
    icalproperty* rrule = First(s.master, ICAL_RRULE_PROPERTY);
    std::optional<icalrecurrencetype> rule;
    if (rrule != nullptr) {
      // This frequency is how libical marks a rule it could not parse.
      icalrecurrencetype r = icalproperty_get_rrule(rrule);
      if (r.freq == ICAL_NO_RECURRENCE) {
        out.Problems.push_back(
            base::Errorf("{}: its repeat rule: {} does not read", ErrUnreadable, base::Quote(RawValue(rrule))));
        continue;
      }
      rule = r;
    }
    // An event that does not repeat has the bare series id, without a key.
    if (!rule && First(s.master, ICAL_RDATE_PROPERTY) == nullptr) {
      if (Inside(span->Start, span->End, from, to)) {
        emit(Occurrence{.ID = sid, .Start = span->Start, .End = span->End, .AllDay = span->AllDay, .Comp = s.master});
      }
      continue;
    }
    // Read again because the span keeps only instants, and Repeats needs the zone the start was
    // written in.
    auto start = ReadMoment(First(s.master, ICAL_DTSTART_PROPERTY), cal.get(), reading);
    if (!start) {
      out.Problems.push_back(start.error());
      continue;
    }
    auto length = span->End - span->Start;
    int days = DaysBetween(span->Start, span->End, reading);
    // Looks back by the event's length, to catch an occurrence that began before the window and
    // still runs. For a three-hour event and a window from midnight, the search begins at 21:00
    // and finds the one at 22:00.
    auto starts = Repeats(s.master, cal.get(), rule, *start, reading, from - length, to);
    if (!starts) {
      out.Problems.push_back(starts.error());
      continue;
    }
    for (Instant t : *starts) {
      std::string key = RecurrenceKey(t, span->AllDay, reading);
      if (overridden.contains(key)) continue;
      // All-day ends are counted in local days and timed ones in elapsed time, so a change of
      // offset does not move an all-day end off midnight.
      Instant end = span->AllDay ? reading.At(reading.Local(t) + date::days(days)) : t + length;
      if (!Inside(t, end, from, to)) continue;
      if (!emit(Occurrence{.ID = fmt::format("{}#{}", sid, key),
                           .Start = t,
                           .End = end,
                           .AllDay = span->AllDay,
                           .Repeats = true,
                           .Comp = s.master,
                           .Series = sid})) {
        break;
      }
    }
  }
  return out;
}

// With a key, the calendar is expanded around that date and the id looked up; without one, the
// series' own component is returned with the time of its first start.
base::Result<Occurrence> Find(const Calendar& cal, const std::string& calendar_id, const SeriesOf& series_of,
                              const std::string& id, const Zone& reading) {
  auto [base_id, key] = SplitID(id);
  if (!key.empty()) {
    std::optional<Instant> at;
    // Sixteen characters is the UTC form. The final Z is cut off, as ReadWall takes fifteen.
    if (key.size() == 16) {
      if (auto wall = ReadWall(std::string_view(key).substr(0, 15))) at = Instant(wall->time_since_epoch());
    } else if (auto d = ReadDate(key)) {
      at = reading.At(date::local_days(*d));
    }
    if (!at) return base::Fail(base::Errorf("{}: {}", ErrNoEvent, base::Quote(id)));
    auto year = std::chrono::days(365);
    // The key gives the original slot, but an override lies wherever it was moved to, so a year on
    // each side is searched. No budget is passed, so the search is not cut short by one.
    Expanded all = Expand(cal, calendar_id, series_of, *at - year, reading, *at + year + std::chrono::days(1));
    for (Occurrence& o : all.Occurrences) {
      if (o.ID == id) return std::move(o);
    }
    // A read problem is reported ahead of "not an occurrence", since the event that failed to read
    // may be the one asked for.
    if (!all.Problems.empty()) return base::Fail(all.Problems.front());
    return base::Fail(base::Errorf("{}: {} is not an occurrence of that event. Find it with action events", ErrNoEvent,
                                   base::Quote(id)));
  }
  for (icalcomponent* ev : Children(cal.get(), ICAL_VEVENT_COMPONENT)) {
    if (First(ev, ICAL_RECURRENCEID_PROPERTY) != nullptr) continue;
    if (series_of(FirstUID(ev)) != base_id) continue;
    auto span = SpanOf(ev, cal.get(), reading);
    if (!span) return base::Fail(span.error());
    return Occurrence{.ID = id,
                      .CalendarID = calendar_id,
                      .Start = span->Start,
                      .End = span->End,
                      .AllDay = span->AllDay,
                      .Repeats = First(ev, ICAL_RRULE_PROPERTY) != nullptr,
                      .Comp = ev,
                      .Owner = cal};
  }
  return base::Fail(base::Errorf("{}: {}. Find it with action events", ErrNoEvent, base::Quote(id)));
}

// Cuts the fixed-width stamp by position and drops the seconds: 20240610T090000 becomes
// 2024-06-10T09:00. No offset is shown; the time is that of the zone passed in.
std::string WallText(Instant t, const Zone& zone) {
  std::string s = IcalStamp(zone.Local(t));
  return fmt::format("{}-{}-{}T{}:{}", s.substr(0, 4), s.substr(4, 2), s.substr(6, 2), s.substr(9, 2), s.substr(11, 2));
}

std::string DateText(Instant t, const Zone& zone) { return WallText(t, zone).substr(0, 10); }

Event Listed(const Occurrence& o, const Zone& reading) {
  Event e;
  e.ID = o.ID;
  e.Calendar = o.CalendarID;
  e.Title = std::string(base::TrimSpace(TextOf(o.Comp, ICAL_SUMMARY_PROPERTY)));
  if (e.Title.empty()) e.Title = "(no title)";
  e.Location = std::string(base::TrimSpace(TextOf(o.Comp, ICAL_LOCATION_PROPERTY)));
  e.AllDay = o.AllDay;
  e.Repeats = o.Repeats;
  if (o.Series != o.ID) e.Series = o.Series;
  if (o.AllDay) {
    e.Start = DateText(o.Start, reading);
    int days = DaysBetween(o.Start, o.End, reading);
    // Shows the last day covered, not the midnight after it: an event from 10 June up to 13 June
    // has three days and ends on 2024-06-12.
    e.End = DateText(reading.At(reading.Local(o.Start) + date::days(days - 1)), reading);
  } else {
    e.Start = WallText(o.Start, reading);
    e.End = WallText(o.End, reading);
  }
  return e;
}

Attendee PersonOf(icalproperty* p) {
  Attendee a;
  std::string v(base::TrimSpace(TextValue(p)));
  // The scheme is matched in any case, and a value that is nothing but "mailto:" is left as it is.
  if (v.size() > 7 && base::EqualFoldAscii(std::string_view(v).substr(0, 7), "mailto:")) v = v.substr(7);
  a.Email = v;
  a.Name = ParamOf(p, ICAL_CN_PARAMETER);
  a.Response = base::AsciiLower(ParamOf(p, ICAL_PARTSTAT_PARAMETER));
  return a;
}

Detail Detailed(const Occurrence& o, const Zone& reading) {
  Detail d;
  d.Listed = Listed(o, reading);
  std::string desc = TextOf(o.Comp, ICAL_DESCRIPTION_PROPERTY);
  std::string flat;
  for (size_t i = 0; i < desc.size(); ++i) {
    // Turns CRLF into a plain line feed; a carriage return on its own is kept.
    if (desc[i] == '\r' && i + 1 < desc.size() && desc[i + 1] == '\n') continue;
    flat += desc[i];
  }
  d.Description = std::string(base::TrimSpace(flat));
  if (icalproperty* org = First(o.Comp, ICAL_ORGANIZER_PROPERTY)) d.Organizer = PersonOf(org).Email;
  for (icalproperty* p : Properties(o.Comp, ICAL_ATTENDEE_PROPERTY)) d.Attendees.push_back(PersonOf(p));
  d.Repeat = RawValue(First(o.Comp, ICAL_RRULE_PROPERTY));
  d.Status = base::AsciiLower(TextOf(o.Comp, ICAL_STATUS_PROPERTY));
  d.Link = RawValue(First(o.Comp, ICAL_URL_PROPERTY));
  d.Version = o.Version;
  return d;
}

// Empty texts and false flags are left out, so a reader must take a missing key as empty or false.
// The id, title, start and end are always there.
base::Json ToJson(const Event& e) {
  base::Json j = base::Json::object();
  j["id"] = e.ID;
  if (!e.Calendar.empty()) j["calendar"] = e.Calendar;
  j["title"] = e.Title;
  j["start"] = e.Start;
  j["end"] = e.End;
  if (e.AllDay) j["all_day"] = true;
  if (!e.Location.empty()) j["location"] = e.Location;
  if (e.Repeats) j["repeats"] = true;
  if (!e.Series.empty()) j["series"] = e.Series;
  return j;
}

base::Json ToJson(const Attendee& a) {
  base::Json j = base::Json::object();
  j["email"] = a.Email;
  if (!a.Name.empty()) j["name"] = a.Name;
  if (!a.Response.empty()) j["response"] = a.Response;
  return j;
}

base::Json ToJson(const Detail& d) {
  base::Json j = ToJson(d.Listed);
  if (!d.Description.empty()) j["description"] = d.Description;
  if (!d.Organizer.empty()) j["organizer"] = d.Organizer;
  if (!d.Attendees.empty()) {
    base::Json list = base::Json::array();
    for (const Attendee& a : d.Attendees) list.push_back(ToJson(a));
    j["attendees"] = std::move(list);
  }
  if (!d.Repeat.empty()) j["repeat"] = d.Repeat;
  if (!d.Status.empty()) j["status"] = d.Status;
  if (!d.Link.empty()) j["link"] = d.Link;
  if (!d.Version.empty()) j["version"] = d.Version;
  return j;
}

// Sorts by start, then by title. Events equal in both keep the order they came in, so the same
// input gives the same list.
void SortOccurrences(std::vector<Occurrence>& list) {
  std::stable_sort(list.begin(), list.end(), [](const Occurrence& a, const Occurrence& b) {
    if (a.Start != b.Start) return a.Start < b.Start;
    return TextOf(a.Comp, ICAL_SUMMARY_PROPERTY) < TextOf(b.Comp, ICAL_SUMMARY_PROPERTY);
  });
}

}  // namespace kuv::calendartool
