// Time zones as calendars name them: IANA names, IANA names behind a path,
// Windows names, and names that only a VTIMEZONE of the same calendar
// defines; and the VTIMEZONE the tool writes for a zone it uses.
#pragma once

#include <date/tz.h>
#include <libical/ical.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kuv::calendartool {

using Instant = date::sys_seconds;

// A zone of the zone database with the name the tool shows for it.
struct Zone {
  const date::time_zone* TZ = nullptr;
  std::string Name;

  date::local_seconds Local(Instant t) const;
  // The instant of a wall-clock time; a time skipped by a change of offset
  // falls at the change, one that repeats takes its first instant.
  Instant At(date::local_seconds wall) const;
};

Zone UTC();
// The zone of that IANA name; none when the database lacks it.
std::optional<Zone> LoadZone(std::string_view name);

// Any of the names above; `cal` (may be null) supplies its VTIMEZONEs.
base::Result<Zone> ZoneNamed(std::string_view name, icalcomponent* cal);

// The IANA name of a Windows zone's default mapping, or empty.
std::string WindowsZone(std::string_view windows_name);
// "UTC" for UTC, else the Windows name that first lists the IANA name, or
// empty.
std::string WindowsName(std::string_view iana_name);

// A new VTIMEZONE describing the zone's offsets in that year; the caller
// owns it.
icalcomponent* Vtimezone(const Zone& zone, int year);
icalcomponent* Observance(std::string_view kind, std::string_view start, int before, int after,
                          std::string_view abbreviation, std::string_view rule);
// The instants at which the zone's offset changes during the year.
std::vector<Instant> ChangesIn(const Zone& zone, int year);
// The BYDAY value of a wall-clock day: "2SU", "-1SU".
std::string WeekOfMonth(date::local_seconds wall);
// "+0100", "-0500", "+0530".
std::string UtcOffset(int seconds_east);

}  // namespace kuv::calendartool
