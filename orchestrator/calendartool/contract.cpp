/*
 * Turns calendar answers into JSON and reads start and end texts on the person's clock.
 * ReadEventTimes passes each given text through ReadClock, then checks the pair or fills in what
 * is absent. The end it returns is exclusive: an all-day event ends at the midnight after its last
 * day.
 */
#include "calendartool/contract.h"

#include <fmt/format.h>

#include <regex>

namespace kuv::calendartool {

base::Json ToJson(const CalendarInfo& c) {
  base::Json j = base::Json::object();
  j["id"] = c.ID;
  j["name"] = c.Name;
  if (c.ReadOnly) j["read_only"] = true;
  return j;
}

base::Json ToJson(const WriteDone& w) {
  base::Json j = base::Json::object();
  j["done"] = w.Done;
  if (!w.ID.empty()) j["id"] = w.ID;
  if (w.Event) j["event"] = ToJson(*w.Event);
  return j;
}

// The pattern fixes the shape alone, so the calendar day and clock ranges are checked after it:
// 2025-02-30 and 24:00 both match and are then refused. A trailing Z or offset does not match,
// because the time is meant in the given zone. The argument name serves only the error text.
base::Result<ClockReading> ReadClock(std::string_view text, const Zone& zone, std::string_view argument) {
  static const std::regex form(R"(^(\d{4})-(\d{2})-(\d{2})(?:(?:T| )(\d{2}):(\d{2})(?::(\d{2}))?)?$)");
  auto refused = [&] {
    return base::Fail(
        fmt::format("{} must be a date written YYYY-MM-DD, or a time written YYYY-MM-DDTHH:MM", argument));
  };
  std::string s(text);
  std::smatch m;
  if (!std::regex_match(s, m, form)) return refused();
  // A space stands only before hours and minutes, never with seconds.
  if (s.size() > 10 && s[10] == ' ' && m[6].matched) return refused();
  date::year_month_day ymd{date::year{std::stoi(m[1])}, date::month{static_cast<unsigned>(std::stoi(m[2]))},
                           date::day{static_cast<unsigned>(std::stoi(m[3]))}};
  if (!ymd.ok()) return refused();
  if (!m[4].matched) return ClockReading{zone.At(date::local_days(ymd)), true};
  int h = std::stoi(m[4]), mi = std::stoi(m[5]), sec = m[6].matched ? std::stoi(m[6]) : 0;
  if (h > 23 || mi > 59 || sec > 59) return refused();
  auto wall = date::local_days(ymd) + std::chrono::hours(h) + std::chrono::minutes(mi) + std::chrono::seconds(sec);
  return ClockReading{zone.At(wall), false};
}

base::Result<EventTimes> ReadEventTimes(std::string_view start, std::string_view end, const Zone& zone, bool update) {
  std::optional<ClockReading> s, e;
  if (!start.empty()) {
    auto r = ReadClock(start, zone, "start");
    if (!r) return base::Fail(r.error());
    s = *r;
  }
  if (!end.empty()) {
    auto r = ReadClock(end, zone, "end");
    if (!r) return base::Fail(r.error());
    e = *r;
  }
  // Adds a day on the local clock, not 24 hours, so the result is midnight again even where the
  // day has 23 or 25 hours.
  auto next_day = [&](Instant t) { return zone.At(zone.Local(t) + date::days(1)); };
  if (s && e) {
    if (s->IsDate != e->IsDate)
      return base::Fail("start and end must both be dates (an all-day event) or both be times");
    if (s->IsDate) {
      Instant stop = next_day(e->At);
      // For start 2025-03-10 and end 2025-03-09, stop is midnight on the 10th, equal to start, and
      // is refused; end 2025-03-10 gives a one-day event.
      if (stop <= s->At) return base::Fail("end is the last day, and must not be before start");
      return EventTimes{s->At, stop, true};
    }
    if (e->At <= s->At) return base::Fail("end must be after start");
    return EventTimes{s->At, e->At, false};
  }
  if (s) {
    // An update keeps an absent side empty instead of inventing a default.
    if (update) return EventTimes{s->At, std::nullopt, s->IsDate};
    if (s->IsDate) return EventTimes{s->At, next_day(s->At), true};
    return EventTimes{s->At, s->At + std::chrono::minutes(60), false};
  }
  if (e) {
    if (update) return EventTimes{std::nullopt, e->At, e->IsDate};
    return base::Fail("start is required");
  }
  if (update) return EventTimes{};
  return base::Fail("start is required");
}

}  // namespace kuv::calendartool
