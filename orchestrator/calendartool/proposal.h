// Every write of the calendar tool is first described as a proposal, which
// a person approves on a card before anything is sent; and the editing
// steps that sources apply to iCalendar events before they write them.
#pragma once

#include <libical/ical.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "calendartool/contract.h"
#include "calendartool/ical.h"
#include "calendartool/zones.h"

namespace kuv::calendartool {

struct Edit {
  std::string What;  // "Title", "Where", "Description", "When", "Repeats", "Invited"
  std::string From;
  std::string To;
};

struct Proposal {
  std::string Action;
  std::string Calendar;
  std::string Title;
  std::string When;
  std::string Scope;
  std::string Where;
  std::string Repeats;
  std::string Description;
  std::vector<calendartool::Edit> Edits;
  std::vector<std::string> Attendees;
  bool Notifies = false;

  void Edit(std::string what, std::string_view from, std::string_view to);
};

using Commit = std::function<base::Result<WriteDone>(const base::Context&)>;

struct Proposed {
  calendartool::Proposal Proposal;
  calendartool::Commit Commit;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Checks the write against the calendar as it is now and describes it;
  // nothing changes until the commit runs.
  virtual base::Result<Proposed> Propose(const base::Context& ctx, const Zone& reading, Instant now,
                                         const Request& req) = 0;
};

std::string CardTitle(const Proposal& p);
std::string CardText(const Proposal& p);
base::Json PreviewOf(const Proposal& p);
std::string Told(const Proposal& p);
std::string WhenText(Instant start, Instant end, bool all_day, const Zone& reading);
std::string OrNone(std::string_view text);

base::Result<std::string> NewUID();
// Sets a text property, or removes it when the trimmed text is empty.
void SetText(icalcomponent* ev, icalproperty_kind kind, std::string_view text);
// Sets a date (all-day), a local time in `zone`, or a UTC time (no zone).
void SetWhen(icalcomponent* cal, icalcomponent* ev, icalproperty_kind kind, Instant t, bool all_day,
             const std::optional<Zone>& zone);
// A new property of that name written the way `existing` is.
icalproperty* SameStyle(icalproperty* existing, icalproperty_kind kind, Instant t, icalcomponent* cal,
                        const Zone& reading);
void EnsureZone(icalcomponent* cal, const Zone& zone, int year);
base::Result<void> SetAttendees(icalcomponent* ev, const std::vector<std::string>& addresses,
                                std::string_view own_address);
void Stamp(icalcomponent* ev, Instant now);
std::vector<std::string> AttendeesOf(icalcomponent* ev);

// The rule to write for a repeat text, or empty (none, or "none").
std::string RepeatRule(const std::optional<std::string>& repeat);
bool SameVersion(std::string_view read, std::string_view now);

struct NewTimes {
  Instant Start{};
  Instant End{};
  bool AllDay = false;
};
// The times of an occurrence after a change that gives a start, an end or
// both: what is not given keeps the event's length or its start.
base::Result<NewTimes> TimesOf(const Zone& reading, const Occurrence& o, const Change& ch);
// Success for 2xx; ErrNoEvent for 404 and 410; ErrChanged for 412.
base::Result<void> WriteStatus(int status, std::string_view status_line, std::string_view doing);

}  // namespace kuv::calendartool
