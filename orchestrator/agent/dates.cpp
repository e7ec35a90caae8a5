/*
 * Turns a moment into words for a time zone: a bracketed date line for a message, or just the part
 * of the day. Both go through Local and PartOfLocalDay, so a line's date and its part of the day
 * come from the same local time. PersonDates picks the zone, falling back from the given name to
 * UTC and then to a Dates without a zone.
 */
#include "agent/dates.h"

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

#include <array>
#include <chrono>
#include <exception>

#include "base/text.h"

namespace kuv::agent {
namespace {

// Indexed by c_encoding(), which counts from Sunday as 0, so the order matters.
constexpr std::array<const char*, 7> kWeekdays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                  "Thursday", "Friday", "Saturday"};
constexpr std::array<const char*, 12> kMonths = {"January", "February", "March",     "April",   "May",      "June",
                                                 "July",    "August",   "September", "October", "November", "December"};

// The local time of `t` in `zone` (UTC when absent), to the second.
date::local_seconds Local(base::Time t, const date::time_zone* zone) {
  auto secs = std::chrono::time_point_cast<std::chrono::seconds>(t);
  // UTC needs no conversion: the same count of seconds is relabelled as local time.
  if (zone == nullptr) return date::local_seconds(secs.time_since_epoch());
  return zone->to_local(secs);
}

std::string PartOfHour(int hour) {
  if (hour >= 5 && hour <= 11) return "morning";
  if (hour >= 12 && hour <= 16) return "afternoon";
  if (hour >= 17 && hour <= 20) return "evening";
  // Hours 21 to 23 and 0 to 4 end up here, so night spans midnight.
  return "night";
}

std::string PartOfLocalDay(date::local_seconds local) {
  // Subtracting the start of the local day leaves 0 to 23 whole hours: 15:40 gives 15,
  // "afternoon".
  auto hour = std::chrono::duration_cast<std::chrono::hours>(local - date::floor<date::days>(local)).count();
  return PartOfHour(static_cast<int>(hour));
}

}  // namespace

std::string PartOfDay(base::Time t, const date::time_zone* zone) { return PartOfLocalDay(Local(t, zone)); }

// Every message of a conversation is dated at every turn: one local time
// and one format.
std::string Dates::Line(base::Time t) const {
  if (zone_ == nullptr || t == base::Time{}) return "";
  auto local = Local(t, zone_);
  auto day = date::floor<date::days>(local);
  date::year_month_day ymd(day);
  date::weekday wd(day);
  const std::string part = PartOfLocalDay(local);
  // Months count from 1 and the table from 0, so March (3) reads entry 2.
  return fmt::format("[Sent on {}, {} {} {}, {}{}{}.]\n\n", kWeekdays[wd.c_encoding()],
                     static_cast<unsigned>(ymd.day()), kMonths[static_cast<unsigned>(ymd.month()) - 1],
                     static_cast<int>(ymd.year()), part == "night" ? "at " : "in the ", part, own_ ? "" : " (UTC)");
}

Dates PersonDates(std::string_view zone_name) {
  std::string_view name = base::TrimSpace(zone_name);
  if (!name.empty()) {
    try {
      // locate_zone throws for an unknown name; the empty catch lets control go on to UTC.
      return Dates(date::locate_zone(name), true);
    } catch (const std::exception&) {
    }
  }
  try {
    return Dates(date::locate_zone("UTC"), false);
  } catch (const std::exception&) {
    return Dates();
  }
}

}  // namespace kuv::agent
