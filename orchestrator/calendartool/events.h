// Events as the tool reads them: every time an event takes place inside a
// window (repeating ones expanded by their rules, dates and overrides), each
// with an id that names the stored event and the occurrence, and the two
// records the model sees of one.
#pragma once

#include <date/date.h>
#include <libical/ical.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "calendartool/ical.h"
#include "calendartool/zones.h"

namespace kuv::calendartool {

// Most rule dates one series yields in a window, and most iterator steps
// spent finding them.
inline constexpr size_t kMaxSeriesOccurrences = 2000;
inline constexpr size_t kMaxRuleSteps = 200000;
// Most occurrences one call reads, across every event of every calendar.
inline constexpr size_t kMaxCallOccurrences = 100000;

// "this stretch holds more events than one call reads: narrow from and to"
extern const base::Error ErrTooMany;

struct Occurrence {
  std::string ID;
  std::string CalendarID;
  Instant Start{};
  Instant End{};
  bool AllDay = false;
  bool Repeats = false;
  icalcomponent* Comp = nullptr;  // belongs to Owner
  Calendar Owner;
  std::string Version;
  std::string Series;
};

// A date or time read from a property, with the zone it was written in.
struct Moment {
  Instant At{};
  bool AllDay = false;
  Zone In;
};

struct Span {
  Instant Start{};
  Instant End{};
  bool AllDay = false;
};

// The series id of an event from its UID.
using SeriesOf = std::function<std::string(const std::string& uid)>;

// How many occurrences a call may still read; shared by every calendar the
// call expands.
class Budget {
 public:
  explicit Budget(size_t limit) : left_(limit) {}
  // Takes one; false once none is left.
  bool Take();
  bool Spent() const { return spent_; }

 private:
  size_t left_;
  bool spent_ = false;
};

struct Expanded {
  std::vector<Occurrence> Occurrences;
  std::vector<base::Error> Problems;
};

base::Result<Moment> ReadMoment(icalproperty* p, icalcomponent* cal, const Zone& reading);
// The same from a value and the parameters that apply to it.
// A date and a wall-clock time as iCalendar writes them ("20250310",
// "20250310T093000"), and as the hosted calendars' JSON does
// ("2025-03-10", "2025-03-10T09:30:00"); nothing when the text is not
// exactly that or names no real day.
std::optional<date::year_month_day> ReadDate(std::string_view s);
std::optional<date::local_seconds> ReadWall(std::string_view s);
std::optional<date::year_month_day> ReadDashedDate(std::string_view s);
std::optional<date::local_seconds> ReadDashedWall(std::string_view s);

base::Result<Moment> ReadMomentValue(std::string_view value, std::string_view value_type, std::string_view tzid,
                                     icalcomponent* cal, const Zone& reading);
base::Result<Span> SpanOf(icalcomponent* ev, icalcomponent* cal, const Zone& reading);
// "20250310" for an all-day start (its date in `zone`), else "20250310T090000Z".
std::string RecurrenceKey(Instant t, bool all_day, const Zone& zone);
// The series id and the recurrence key (empty when the id has none).
std::pair<std::string, std::string> SplitID(std::string_view id);
// Whether the id ends in a recurrence key.
bool HasOccurrenceKey(std::string_view id);

// Every occurrence of every event of the calendar that falls in [from, to).
// With a budget, stops once it is spent and reports ErrTooMany once.
Expanded Expand(const Calendar& cal, const std::string& calendar_id, const SeriesOf& series_of, Instant from,
                const Zone& reading, Instant to, Budget* budget = nullptr);

// Whole calendar days from a to b in `zone`, at least 1.
int DaysBetween(Instant a, Instant b, const Zone& zone);
bool Cancelled(icalcomponent* ev);

// One event or occurrence of a parsed object by the id a list gave.
base::Result<Occurrence> Find(const Calendar& cal, const std::string& calendar_id, const SeriesOf& series_of,
                              const std::string& id, const Zone& reading);

struct Event {
  std::string ID;
  std::string Calendar;
  std::string Title;
  std::string Start;
  std::string End;
  bool AllDay = false;
  std::string Location;
  bool Repeats = false;
  std::string Series;
};

struct Attendee {
  std::string Email;
  std::string Name;
  std::string Response;
};

struct Detail {
  Event Listed;
  std::string Description;
  std::string Organizer;
  std::vector<Attendee> Attendees;
  std::string Repeat;
  std::string Status;
  std::string Link;
  std::string Version;
};

base::Json ToJson(const Event& e);
base::Json ToJson(const Attendee& a);
base::Json ToJson(const Detail& d);

Event Listed(const Occurrence& o, const Zone& reading);
Detail Detailed(const Occurrence& o, const Zone& reading);
// "20250310T090000", as iCalendar writes a wall-clock time.
std::string IcalStamp(date::local_seconds wall);
// "20250310T080000Z".
std::string IcalUTC(Instant t);
// "2025-03-07T09:30" in the zone; "2025-03-07" for a date.
std::string WallText(Instant t, const Zone& zone);
std::string DateText(Instant t, const Zone& zone);

Attendee PersonOf(icalproperty* p);
// By start, then by title; equal ones keep their order.
void SortOccurrences(std::vector<Occurrence>& list);

}  // namespace kuv::calendartool
