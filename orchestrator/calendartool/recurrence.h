// Repeating events between iCalendar rules (what the agent writes and
// reads) and Microsoft 365's recurrence records (a pattern and a range).
// A rule the service cannot keep is refused whole, never half-converted.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "calendartool/zones.h"

namespace kuv::calendartool {

struct GraphPattern {
  std::string Type;  // "daily", "weekly", "absoluteMonthly", "relativeMonthly", "absoluteYearly", "relativeYearly"
  int Interval = 1;
  std::vector<std::string> DaysOfWeek;  // "monday" ... "sunday"
  int DayOfMonth = 0;
  int Month = 0;
  std::string Index;  // "first" ... "fourth", "last"
  std::string FirstDayOfWeek;
};

struct GraphRange {
  std::string Type;  // "noEnd", "numbered", "endDate"
  std::string StartDate;
  std::string EndDate;
  int NumberOfOccurrences = 0;
  std::string RecurrenceTimeZone;
};

struct GraphRecurrence {
  GraphPattern Pattern;
  GraphRange Range;
};

// Empty members left out.
base::Json ToJson(const GraphRecurrence& r);
// None for null or anything that is not an object.
std::optional<GraphRecurrence> GraphRecurrenceOf(const base::Json& j);

// The rule (an RRULE value without its name) as a recurrence of a series
// starting at `start`, whose date and weekday are read in `zone`; the
// range names `windows_zone` when it is not empty.
base::Result<GraphRecurrence> ToGraph(std::string_view rule, Instant start, const Zone& zone,
                                      std::string_view windows_zone);
// The rule of a recurrence; empty for none or a pattern it does not know.
std::string FromGraph(const std::optional<GraphRecurrence>& r);

// The refusal of a rule the service cannot keep, saying which it can.
base::Error ErrCannotRepeat(std::string_view rule, std::string_view reason);

}  // namespace kuv::calendartool
