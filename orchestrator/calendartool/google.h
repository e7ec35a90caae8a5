// The Google calendar source: the account's calendar list, its events in a
// window expanded by the service into single events, one event by id, and
// after approval writes guarded by the event's entity tag. Every event
// resource is turned into an iCalendar event so that it reads as a CalDAV
// one does.
#pragma once

#include <libical/ical.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "calendartool/contract.h"
#include "calendartool/events.h"
#include "calendartool/proposal.h"
#include "calendartool/rest.h"

namespace kuv::calendartool {

inline constexpr int kMaxPages = 100;
inline constexpr size_t kMaxWindowOccurrences = 2000;

class GoogleSource : public Source, public Writer {
 public:
  GoogleSource(std::shared_ptr<const Client> client, std::string base, std::shared_ptr<tool::Grant> grant);

  base::Result<std::vector<CalendarInfo>> Calendars(const base::Context& ctx) override;
  base::Result<Occurrence> One(const base::Context& ctx, const std::string& id, const Zone& reading) override;
  base::Result<calendartool::Window> Window(const base::Context& ctx, const std::string& calendar, Instant from,
                                            Instant to, const Zone& reading) override;
  base::Result<Proposed> Propose(const base::Context& ctx, const Zone& reading, Instant now,
                                 const Request& req) override;

  // The raw calendar list, every page of it.
  base::Result<std::vector<base::Json>> List(const base::Context& ctx);
  base::Result<base::Json> Get(const base::Context& ctx, const std::string& calendar, const std::string& event);

 private:
  base::Result<Proposed> ProposeCreate(const std::vector<base::Json>& list, const Zone& reading, const Request& req);

  RESTAPI api_;
};

// An event resource as an occurrence of the calendar.
base::Result<Occurrence> GoogleOccurrence(const std::string& calendar_id, const Zone& reading, const base::Json& ev);
// "/calendars/{calendar}/events/{event}", each id one path element.
std::string EventPath(std::string_view calendar, std::string_view event);
// Escapes "/", ";", ",", "?" and whatever may not stand in a path; keeps "@".
std::string PathElement(std::string_view s);
// The calendar id and the event id of an id this source gave.
base::Result<std::pair<std::string, std::string>> SplitGoogleID(std::string_view id);
// A new event component with what both hosted sources show of an event.
icalcomponent* ComponentOf(std::string_view title, std::string_view location, std::string_view description,
                           std::string_view organizer, const std::vector<Attendee>& attendees, std::string_view status,
                           std::string_view link);
// What the proposal of a create shows beside its title and time: the place,
// the rule and the description, each trimmed.
void CreateLines(Proposal& p, const Change& ch, const std::string& rule);
// The refusal of a write quoting a version the event no longer has.
base::Error ErrStale(std::string_view given, std::string_view now);
// "a@x.org, b@y.org".
std::string JoinAddresses(const std::vector<std::string>& list);
// "2025-03-10T09:00:00+01:00".
std::string RFC3339In(Instant t, const Zone& zone);

}  // namespace kuv::calendartool
