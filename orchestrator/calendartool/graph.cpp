/*
 * Reads and changes the calendars of an account through Microsoft Graph. List and Window follow
 * the service's paged answers through Page, Get fetches one event, and GraphOccurrence turns an
 * event resource into an occurrence backed by an iCalendar component. Propose writes nothing: it
 * compares the request with what the server holds and returns a proposal together with a Commit
 * closure that sends the write when called. For an existing event that closure first goes through
 * Recheck. The closures hold the source by pointer, so the source must outlive them.
 */
#include "calendartool/graph.h"

#include <date/date.h>
#include <fmt/format.h>
#include <boost/url/parse.hpp>

#include "base/text.h"
#include "base/timefmt.h"
#include "calendartool/dav.h"
#include "calendartool/errors.h"
#include "calendartool/events.h"
#include "calendartool/google.h"
#include "calendartool/recurrence.h"

namespace kuv::calendartool {

namespace {

// Compared with the running total after a page has been taken in whole, so a window can hold
// somewhat more than this.
constexpr size_t kMaxGraphOccurrences = 2000;

std::string GraphTrim(std::string_view s) { return std::string(base::TrimSpace(s)); }

std::string Escaped(std::string_view id) { return PathElement(id); }

// Any old rule is removed first, so calling this again replaces the rule instead of adding a
// second one. An empty rule just clears it.
void GraphSetRule(icalcomponent* comp, const std::string& rule) {
  RemoveAll(comp, ICAL_RRULE_PROPERTY);
  if (!rule.empty()) Add(comp, PropertyFromLine("RRULE:" + rule));
}

// The event's recurrence object as rule text without the "RRULE:" prefix, the form in which
// Propose compares it with the requested rule.
std::string RuleOf(const base::Json& ev) { return FromGraph(GraphRecurrenceOf(MemberAt(ev, "recurrence"))); }

// True for a single date of a series, moved or not; false for the series master and for an event
// that does not repeat.
bool OneOfSeries(const base::Json& ev) {
  std::string type = TextAt(ev, "type");
  return type == "occurrence" || type == "exception";
}

base::Json GraphAttendees(const std::vector<std::string>& addresses) {
  base::Json out = base::Json::array();
  for (const std::string& a : addresses) {
    out.push_back({{"emailAddress", {{"address", GraphTrim(a)}}}, {"type", "required"}});
  }
  return out;
}

// The addresses as the server has them, untrimmed; an event whose attendees member is not an array
// has none.
std::vector<std::string> GraphPresentAddresses(const base::Json& ev) {
  std::vector<std::string> out;
  const base::Json& list = MemberAt(ev, "attendees");
  if (!list.is_array()) return out;
  for (const base::Json& a : list) out.push_back(TextAt(MemberAt(a, "emailAddress"), "address"));
  return out;
}

// Drops the CR of each CRLF pair, so "a\r\nb" becomes "a\nb". Without this a description given
// with plain newlines would look like a change. A CR that stands alone is kept.
std::string BodyText(const base::Json& ev) {
  std::string content = TextAt(MemberAt(ev, "body"), "content");
  std::string out;
  for (size_t i = 0; i < content.size(); ++i) {
    if (content[i] == '\r' && i + 1 < content.size() && content[i + 1] == '\n') continue;
    out += content[i];
  }
  return out;
}

// Prints a clock reading without offset or zone; callers send the zone beside it in timeZone.
std::string Wall(date::local_seconds t) { return date::format("%Y-%m-%dT%H:%M:%S", t); }

// Used after a write has succeeded. An answer that cannot be read as an occurrence gives no event
// instead of an error, so a finished write is not reported as failed.
std::optional<Event> GraphShown(const std::string& calendar, const Zone& reading, const base::Json& ev) {
  auto o = GraphOccurrence(calendar, reading, ev);
  if (!o) return std::nullopt;
  return Listed(*o, reading);
}

}  // namespace

// Maps the service's answers to the words the tool shows; an unknown or absent one becomes empty
// instead of being guessed.
std::string GraphResponse(const base::Json& status) {
  std::string r = TextAt(status, "response");
  if (r == "none" || r == "notResponded") return "needs-action";
  if (r == "accepted" || r == "declined" || r == "organizer") return r;
  if (r == "tentativelyAccepted") return "tentative";
  return "";
}

// Reads a wall time and its zone as an instant. An unknown zone or malformed text is
// ErrUnreadable, which Window reports as a problem of that one event.
base::Result<Instant> GraphWhen(std::string_view date_time, std::string_view time_zone, bool all_day,
                                const Zone& reading) {
  std::string_view text = date_time;
  // Cuts off fractional seconds: "2025-03-10T09:00:00.0000000" is read as "2025-03-10T09:00:00".
  if (auto dot = text.find('.'); dot != std::string_view::npos && dot > 0) text = text.substr(0, dot);
  Zone zone = UTC();
  // An empty zone counts as UTC. The zone is resolved even for an all-day event, so an unknown
  // name fails there too.
  if (!time_zone.empty() && !base::EqualFoldAscii(time_zone, "UTC")) {
    auto z = ZoneNamed(time_zone, nullptr);
    if (!z) return base::Fail(base::Errorf("{}: {}", ErrUnreadable, z.error()));
    zone = *z;
  }
  auto wall = ReadDashedWall(text);
  if (!wall) return base::Fail(base::Errorf("{}: {} is not a time", ErrUnreadable, base::Quote(date_time)));
  // An all-day event means a calendar date and not an instant, so the zone sent with it is
  // ignored. 2025-03-10T00:00:00 marked UTC, read in Berlin, starts at 2025-03-09T23:00Z.
  if (all_day) return reading.At(date::floor<date::days>(*wall));
  return zone.At(*wall);
}

// The reverse of GraphWhen, in three forms: dates for all-day events, wall time in the reading
// zone where keep_zone is set, and UTC for the rest.
base::Result<std::pair<base::Json, base::Json>> GraphTimes(Instant start, Instant end, bool all_day, bool keep_zone,
                                                           const Zone& reading) {
  // The date is taken in the reading zone and then labelled UTC. Converting the instant instead
  // would turn a Berlin 10 March into 23:00 on the 9th.
  if (all_day) {
    return std::pair{base::Json{{"dateTime", DateText(start, reading) + "T00:00:00"}, {"timeZone", "UTC"}},
                     base::Json{{"dateTime", DateText(end, reading) + "T00:00:00"}, {"timeZone", "UTC"}}};
  }
  // A repeating event has to keep its clock time across summer time. A weekly 10:00 in Berlin
  // fixed at 09:00Z would show at 11:00 from the end of March.
  if (keep_zone) {
    std::string windows = WindowsName(reading.Name);
    // Falling back to UTC would shift later occurrences, so a zone without a Windows name is
    // refused.
    if (windows.empty()) {
      return base::Fail(fmt::format(
          "the time zone {} has no name Microsoft uses, so a repeating event cannot be kept on its clock there",
          reading.Name));
    }
    return std::pair{base::Json{{"dateTime", Wall(reading.Local(start))}, {"timeZone", windows}},
                     base::Json{{"dateTime", Wall(reading.Local(end))}, {"timeZone", windows}}};
  }
  // Relabels the UTC instant as a local time with the same count of seconds, because Wall formats
  // only local times.
  auto utc = [](Instant t) { return Wall(date::local_seconds(t.time_since_epoch())); };
  return std::pair{base::Json{{"dateTime", utc(start)}, {"timeZone", "UTC"}},
                   base::Json{{"dateTime", utc(end)}, {"timeZone", "UTC"}}};
}

// Builds the occurrence from one resource without asking the server for more. A start or end that
// cannot be read fails the whole event. calendar_id may be empty when the event was fetched by its
// id alone.
base::Result<Occurrence> GraphOccurrence(const std::string& calendar_id, const Zone& reading, const base::Json& ev) {
  bool all_day = FlagAt(ev, "isAllDay");
  const base::Json& s = MemberAt(ev, "start");
  const base::Json& e = MemberAt(ev, "end");
  auto start = GraphWhen(TextAt(s, "dateTime"), TextAt(s, "timeZone"), all_day, reading);
  if (!start) return base::Fail(start.error());
  auto end = GraphWhen(TextAt(e, "dateTime"), TextAt(e, "timeZone"), all_day, reading);
  if (!end) return base::Fail(end.error());
  std::string link = TextAt(ev, "webLink");
  // A link for joining the meeting online is preferred to the link to the event's web page.
  if (std::string join = TextAt(MemberAt(ev, "onlineMeeting"), "joinUrl"); !join.empty()) link = join;
  std::vector<Attendee> people;
  const base::Json& list = MemberAt(ev, "attendees");
  if (list.is_array()) {
    for (const base::Json& a : list) {
      const base::Json& addr = MemberAt(a, "emailAddress");
      people.push_back({TextAt(addr, "address"), TextAt(addr, "name"), GraphResponse(MemberAt(a, "status"))});
    }
  }
  Calendar owner = NewCalendar();
  icalcomponent* comp =
      ComponentOf(TextAt(ev, "subject"), TextAt(MemberAt(ev, "location"), "displayName"), BodyText(ev),
                  TextAt(MemberAt(MemberAt(ev, "organizer"), "emailAddress"), "address"), people, "", link);
  // From here the calendar owns comp and frees it. The occurrence therefore keeps Owner next to
  // the raw Comp pointer, and Comp must not be used after Owner has gone.
  icalcomponent_add_component(owner.get(), comp);
  // One date of a series comes without a recurrence, so its rule is empty here; One fills it in
  // from the series master.
  GraphSetRule(comp, RuleOf(ev));
  Occurrence o;
  o.ID = TextAt(ev, "id");
  o.CalendarID = calendar_id;
  o.Start = *start;
  o.End = *end;
  o.AllDay = all_day;
  o.Series = TextAt(ev, "seriesMasterId");
  // True for a date of a series, which names its master, and for the master itself, which carries
  // the recurrence.
  o.Repeats = !o.Series.empty() || MemberAt(ev, "recurrence").is_object();
  o.Comp = comp;
  o.Owner = owner;
  o.Version = TextAt(ev, "@odata.etag");
  return o;
}

// These headers go with the source's API calls: times are asked for in UTC, and bodies as plain
// text, so that BodyText need not deal with HTML.
GraphSource::GraphSource(std::shared_ptr<const Client> client, std::string base, std::shared_ptr<tool::Grant> grant)
    : api_(std::move(client), std::move(base), std::move(grant),
           {{"Prefer", "outlook.timezone=\"UTC\""}, {"Prefer", "outlook.body-content-type=\"text\""}}) {}

// Calls read for each page and goes on to the address it returns. A reader ends the paging by
// returning an empty string, which is also how Window stops early at its limit.
base::Result<void> GraphSource::Page(const base::Context& ctx, std::string path, Fields query, const PageReader& read) {
  for (int pages = 0;; ++pages) {
    // A hundred pages are read; needing one more is an error, so a server that keeps answering
    // with next links cannot hold the loop forever.
    if (pages == kMaxPages) {
      return base::Fail(fmt::format("the provider kept answering with another page after {} of them", kMaxPages));
    }
    auto answer = api_.Call(ctx, "GET", path, query);
    if (!answer) return base::Fail(answer.error());
    // Decode runs here without a target, so an answer it refuses ends the paging before the reader
    // sees it.
    if (auto ok = Decode(*answer, "read the calendar", nullptr); !ok) return base::Fail(ok.error());
    auto next = read(*answer);
    if (!next) return base::Fail(next.error());
    if (next->empty()) return {};
    // The bearer token goes nowhere but the API it was issued for.
    if (!next->starts_with(api_.Base())) {
      return base::Fail(fmt::format(
          "the provider pointed the next page somewhere else ({}), and the sign-in is not sent there", *next));
    }
    // Call takes a path below the base address, so the base is cut off the link before the rest is
    // parsed.
    auto ref = boost::urls::parse_relative_ref(std::string_view(*next).substr(api_.Base().size()));
    if (!ref) {
      return base::Fail(
          base::Errorf("the provider's next page could not be read: {}", base::Error(ref.error().message())));
    }
    path = std::string(ref->path());
    // The next link brings its full query with it. Keeping the first page's fields as well would
    // send some of them twice.
    query.clear();
    for (auto param : ref->params()) query.emplace_back(param.key, param.has_value ? param.value : "");
  }
}

// Reads the calendars with just the four fields that Calendars, Window and ProposeCreate look at.
// A new use of another field has to add it to $select.
base::Result<std::vector<base::Json>> GraphSource::List(const base::Context& ctx) {
  std::vector<base::Json> out;
  auto ok = Page(ctx, "/me/calendars", {{"$select", "id,name,canEdit,isDefaultCalendar"}},
                 [&](const RESTAnswer& answer) -> base::Result<std::string> {
                   base::Json j;
                   if (auto read = Decode(answer, "list the calendars", &j); !read) return base::Fail(read.error());
                   const base::Json& value = MemberAt(j, "value");
                   if (value.is_array()) {
                     for (const base::Json& c : value) out.push_back(c);
                   }
                   return TextAt(j, "@odata.nextLink");
                 });
  if (!ok) return base::Fail(ok.error());
  return out;
}

base::Result<std::vector<CalendarInfo>> GraphSource::Calendars(const base::Context& ctx) {
  auto list = List(ctx);
  if (!list) return base::Fail(list.error());
  std::vector<CalendarInfo> out;
  // A calendar that does not say it may be changed is read-only, as a
  // create treats it.
  for (const base::Json& c : *list)
    out.push_back({TextAt(c, "id"), GraphTrim(TextAt(c, "name")), !FlagAt(c, "canEdit")});
  return out;
}

// Reads the calendars one after another and gathers their events in one window. An event that
// cannot be read becomes a problem, while a failed page fails the whole window.
base::Result<calendartool::Window> GraphSource::Window(const base::Context& ctx, const std::string& calendar,
                                                       Instant from, Instant to, const Zone& reading) {
  auto list = List(ctx);
  if (!list) return base::Fail(list.error());
  std::vector<std::string> kept;
  for (const base::Json& c : *list) {
    // An empty calendar argument keeps every calendar in the list; otherwise only the one whose id
    // matches exactly.
    if (calendar.empty() || TextAt(c, "id") == calendar) kept.push_back(TextAt(c, "id"));
  }
  // Only a named calendar can be missing. An account without calendars gives an empty window and
  // no error.
  if (!calendar.empty() && kept.empty()) {
    return base::Fail(base::Errorf("{}: {}. List them with action calendars", ErrNoCalendar, base::Quote(calendar)));
  }
  calendartool::Window out;
  for (const std::string& id : kept) {
    // calendarView has the service expand each series into its single dates inside the window, so
    // no rule has to be worked out here.
    auto ok =
        Page(ctx, "/me/calendars/" + Escaped(id) + "/calendarView",
             {{"startDateTime", base::FormatRFC3339(from)}, {"endDateTime", base::FormatRFC3339(to)}, {"$top", "500"}},
             [&](const RESTAnswer& answer) -> base::Result<std::string> {
               base::Json j;
               if (auto read = Decode(answer, "read the events", &j); !read) return base::Fail(read.error());
               const base::Json& value = MemberAt(j, "value");
               if (value.is_array()) {
                 for (const base::Json& ev : value) {
                   if (FlagAt(ev, "isCancelled")) continue;
                   auto o = GraphOccurrence(id, reading, ev);
                   if (o) {
                     out.Occurrences.push_back(std::move(*o));
                   } else {
                     out.Problems.push_back(o.error());
                   }
                 }
               }
               // An empty string tells Page to stop. With full pages of 500 readable events that
               // happens after the fourth, at 2000.
               if (out.Occurrences.size() >= kMaxGraphOccurrences) return std::string();
               return TextAt(j, "@odata.nextLink");
             });
    if (!ok) return base::Fail(ok.error());
  }
  return out;
}

// The single way to fetch one event, shared by One, Propose and Recheck, so in all three a
// cancelled event counts as one that does not exist.
base::Result<base::Json> GraphSource::Get(const base::Context& ctx, const std::string& id) {
  auto answer = api_.Call(ctx, "GET", "/me/events/" + Escaped(id));
  if (!answer) return base::Fail(answer.error());
  base::Json j;
  if (auto ok = Decode(*answer, "read the event", &j); !ok) return base::Fail(ok.error());
  if (FlagAt(j, "isCancelled")) return base::Fail(base::Errorf("{}: it was cancelled", ErrNoEvent));
  return j;
}

// The event is addressed by its id alone, so the occurrence has no calendar id.
base::Result<Occurrence> GraphSource::One(const base::Context& ctx, const std::string& id, const Zone& reading) {
  auto ev = Get(ctx, id);
  if (!ev) return base::Fail(ev.error());
  auto o = GraphOccurrence("", reading, *ev);
  if (!o) return base::Fail(o.error());
  if (!o->Series.empty()) {
    // The master is asked for only to show the rule. If that request fails, the occurrence is
    // still returned, without its rule.
    if (auto master = Get(ctx, o->Series)) GraphSetRule(o->Comp, RuleOf(*master));
  }
  return o;
}

// Called at commit time, since approval may come long after the proposal. It reads the event again
// and refuses when the tag differs from the one proposed on.
base::Result<Fields> GraphSource::Recheck(const base::Context& ctx, const std::string& id, const std::string& etag) {
  auto now = Get(ctx, id);
  if (!now) return base::Fail(now.error());
  std::string tag = TextAt(*now, "@odata.etag");
  if (!SameVersion(etag, tag)) return base::Fail(base::Errorf("{}: it changed while you were being asked", ErrChanged));
  // The tag just read goes into If-Match, so a change made between this read and the write is left
  // for the server to refuse.
  return Fields{{"If-Match", tag}};
}

// Everything that can be checked beforehand, such as the calendar, the right to add to it, the
// times and the rule, is checked here, so a create that cannot work is refused before approval is
// asked for.
base::Result<Proposed> GraphSource::ProposeCreate(const base::Context& ctx, const Zone& reading, const Request& req) {
  auto list = List(ctx);
  if (!list) return base::Fail(list.error());
  const base::Json* chosen = nullptr;
  for (const base::Json& c : *list) {
    // With no calendar named the account's default one is taken, otherwise the one whose id
    // matches; the first match wins.
    bool match = req.Calendar.empty() ? FlagAt(c, "isDefaultCalendar") : TextAt(c, "id") == req.Calendar;
    if (match && chosen == nullptr) chosen = &c;
  }
  if (chosen == nullptr) {
    return base::Fail(
        base::Errorf("{}: {}. List them with action calendars", ErrNoCalendar, base::Quote(req.Calendar)));
  }
  std::string name = GraphTrim(TextAt(*chosen, "name"));
  if (!FlagAt(*chosen, "canEdit")) {
    return base::Fail(base::Errorf("{}: {} can be read and not added to by this account", ErrForbidden, name));
  }
  const Change& ch = req.Change;
  auto times = ReadEventTimes(ch.Start, ch.End, reading, false);
  if (!times) return base::Fail(times.error());
  std::string rule = RepeatRule(ch.Repeat);
  // A repeating event is sent in its own zone and a single one in UTC, which is why the rule has
  // to be read before the times are built.
  auto sent = GraphTimes(*times->Start, *times->End, times->AllDay, !rule.empty(), reading);
  if (!sent) return base::Fail(sent.error());
  base::Json body = {{"subject", GraphTrim(ch.Title.value_or(""))},
                     {"isAllDay", times->AllDay},
                     {"start", sent->first},
                     {"end", sent->second}};
  if (!rule.empty()) {
    auto rec = ToGraph(rule, *times->Start, reading, WindowsName(reading.Name));
    if (!rec) return base::Fail(rec.error());
    body["recurrence"] = ToJson(*rec);
  }
  // Optional fields are put in the body only when the request gave them, so the service's own
  // defaults hold for the rest.
  if (ch.Location) body["location"] = {{"displayName", GraphTrim(*ch.Location)}};
  if (ch.Description) body["body"] = {{"contentType", "text"}, {"content", GraphTrim(*ch.Description)}};
  if (ch.Attendees) body["attendees"] = GraphAttendees(*ch.Attendees);

  Proposal p;
  p.Action = "create";
  p.Calendar = name;
  p.Title = GraphTrim(ch.Title.value_or(""));
  p.When = WhenText(*times->Start, *times->End, times->AllDay, reading);
  p.Attendees = ch.Attendees.value_or(std::vector<std::string>{});
  p.Notifies = true;
  CreateLines(p, ch, rule);

  // Copied out because chosen points into the local list, which is gone by the time the commit
  // runs.
  std::string id = TextAt(*chosen, "id");
  // The closure runs after this method has returned, so it holds the body, calendar id and zone by
  // value. A new event has no version yet, so there is nothing to recheck and no If-Match.
  Commit commit = [this, id, body, reading](const base::Context& c) -> base::Result<WriteDone> {
    auto answer = api_.Call(c, "POST", "/me/calendars/" + Escaped(id) + "/events", {}, body);
    if (!answer) return base::Fail(answer.error());
    base::Json j;
    if (auto ok = Decode(*answer, "add the event", &j); !ok) return base::Fail(ok.error());
    return WriteDone{"created", "", GraphShown(id, reading, j)};
  };
  return Proposed{std::move(p), std::move(commit)};
}

// A create goes its own way; a change or delete starts from the event as the server has it now and
// collects the differences.
base::Result<Proposed> GraphSource::Propose(const base::Context& ctx, const Zone& reading, Instant /*now*/,
                                            const Request& req) {
  if (req.Action == "create") return ProposeCreate(ctx, reading, req);
  auto ev = Get(ctx, req.ID);
  if (!ev) return base::Fail(ev.error());
  std::string etag = TextAt(*ev, "@odata.etag");
  const Change& ch = req.Change;
  // The version the caller read must still be the current one. Otherwise the proposal would
  // describe an event the caller has not seen.
  if (!SameVersion(ch.Version, etag)) {
    return base::Fail(ErrStale(ch.Version, etag));
  }
  // Needed for a delete as well, because the proposal shows when the event takes place.
  auto o = GraphOccurrence("", reading, *ev);
  if (!o) return base::Fail(o.error());
  Proposal p;
  p.Action = req.Action;
  p.Title = GraphTrim(TextAt(*ev, "subject"));
  p.When = WhenText(o->Start, o->End, o->AllDay, reading);
  p.Notifies = true;
  std::string type = TextAt(*ev, "type");
  // Tells the person approving how far the write reaches. An event that does not repeat gets no
  // scope.
  if (OneOfSeries(*ev)) {
    p.Scope = "only this occurrence";
  } else if (type == "seriesMaster") {
    p.Scope = "every occurrence";
  }
  std::vector<std::string> present = GraphPresentAddresses(*ev);
  p.Attendees = present;
  std::string id = req.ID;

  // A delete needs no comparison of fields, so it returns before any edits are collected.
  if (req.Action == "delete") {
    Commit commit = [this, id, etag](const base::Context& c) -> base::Result<WriteDone> {
      auto if_match = Recheck(c, id, etag);
      if (!if_match) return base::Fail(if_match.error());
      auto answer = api_.Call(c, "DELETE", "/me/events/" + Escaped(id), {}, std::nullopt, *if_match);
      if (!answer) return base::Fail(answer.error());
      if (auto ok = Decode(*answer, "delete the event", nullptr); !ok) return base::Fail(ok.error());
      return WriteDone{"deleted", id, std::nullopt};
    };
    return Proposed{std::move(p), std::move(commit)};
  }

  // Holds just the fields that change, as a PATCH leaves the others alone. Each field is set
  // together with an Edit, so what is approved and what is sent stay the same; a new field must do
  // both.
  base::Json body = base::Json::object();
  std::string subject = TextAt(*ev, "subject");
  // Both sides are trimmed, so "  Review " against "Review" is no edit.
  if (ch.Title && GraphTrim(*ch.Title) != GraphTrim(subject)) {
    p.Edit("Title", subject, *ch.Title);
    body["subject"] = GraphTrim(*ch.Title);
  }
  std::string place = TextAt(MemberAt(*ev, "location"), "displayName");
  if (ch.Location && GraphTrim(*ch.Location) != GraphTrim(place)) {
    p.Edit("Where", place, *ch.Location);
    body["location"] = {{"displayName", GraphTrim(*ch.Location)}};
  }
  if (ch.Description && GraphTrim(*ch.Description) != GraphTrim(BodyText(*ev))) {
    // The old text is passed as empty, so the proposal shows the new description without quoting
    // the old one.
    p.Edit("Description", "", *ch.Description);
    body["body"] = {{"contentType", "text"}, {"content", GraphTrim(*ch.Description)}};
  }
  // A single date has no rule of its own to change. This is refused whatever rule was asked for,
  // even one the series already has.
  if (ch.Repeat && OneOfSeries(*ev)) {
    return base::Fail("repeat changes a whole series: use the series' id (series, on the occurrence)");
  }
  // Giving one of the two is enough to come here. Start, end and isAllDay are then sent together,
  // so a switch between all-day and timed stays consistent.
  if (!ch.Start.empty() || !ch.End.empty()) {
    auto t = TimesOf(reading, *o, ch);
    if (!t) return base::Fail(t.error());
    auto sent = GraphTimes(t->Start, t->End, t->AllDay, type == "seriesMaster", reading);
    if (!sent) return base::Fail(sent.error());
    body["start"] = sent->first;
    body["end"] = sent->second;
    body["isAllDay"] = t->AllDay;
    p.Edit("When", p.When, WhenText(t->Start, t->End, t->AllDay, reading));
  }
  if (ch.Repeat) {
    std::string rule = RepeatRule(ch.Repeat);
    std::string old = RuleOf(*ev);
    if (rule != old) {
      p.Edit("Repeats", old, rule);
      if (rule.empty()) {
        // An explicit null removes the recurrence; leaving the field out would keep the series
        // repeating.
        body["recurrence"] = nullptr;
      } else {
        auto rec = ToGraph(rule, o->Start, reading, WindowsName(reading.Name));
        if (!rec) return base::Fail(rec.error());
        body["recurrence"] = ToJson(*rec);
      }
    }
  }
  if (ch.Attendees) {
    std::vector<std::string> given;
    for (const std::string& a : *ch.Attendees) given.push_back(GraphTrim(a));
    // Compares the two lists so that naming the guests already invited is not an edit. When there
    // is a difference the whole new list is sent, because the PATCH replaces the old one.
    auto [added, removed] = Difference(present, given);
    if (!added.empty() || !removed.empty()) {
      p.Edit("Invited", JoinAddresses(present), JoinAddresses(given));
      body["attendees"] = GraphAttendees(given);
    }
    p.Attendees = *ch.Attendees;
  }
  // No edits also means an empty body, so there would be nothing to approve or send.
  if (p.Edits.empty()) return base::Fail("nothing would change: the event already says that");
  // Like the delete, it rechecks the version first and sends the fresh tag. The body was fixed at
  // the proposal, so the write contains exactly the fields worked out then.
  Commit commit = [this, id, etag, body, reading](const base::Context& c) -> base::Result<WriteDone> {
    auto if_match = Recheck(c, id, etag);
    if (!if_match) return base::Fail(if_match.error());
    auto answer = api_.Call(c, "PATCH", "/me/events/" + Escaped(id), {}, body, *if_match);
    if (!answer) return base::Fail(answer.error());
    base::Json j;
    if (auto ok = Decode(*answer, "change the event", &j); !ok) return base::Fail(ok.error());
    return WriteDone{"changed", "", GraphShown("", reading, j)};
  };
  return Proposed{std::move(p), std::move(commit)};
}

}  // namespace kuv::calendartool
