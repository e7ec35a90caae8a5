/*
 * Reads and changes Google calendars over the JSON API and turns the answers into the occurrences
 * the other sources also give. GoogleOccurrence is the meeting point: Window, One, Propose and the
 * answers to writes pass their events through it, and it rebuilds each as an iCalendar component.
 * Writing takes two steps. Propose reads the event, checks the caller's version and describes the
 * change, and the Commit it returns sends the request later, tied to the etag seen at that time. A
 * Commit holds a plain pointer to its GoogleSource, so the source must outlive it.
 */
#include "calendartool/google.h"

#include <date/date.h>
#include <fmt/format.h>

#include "base/text.h"
#include "base/timefmt.h"
#include "calendartool/dav.h"
#include "calendartool/errors.h"
#include "calendartool/events.h"

namespace kuv::calendartool {

namespace {

std::string GoogleTrim(std::string_view s) { return std::string(base::TrimSpace(s)); }

// The user's own name for a calendar wins over the owner's. Trimming comes before the test, so an
// override of blanks falls back to the summary.
std::string GoogleNameOf(const base::Json& cal) {
  std::string over = GoogleTrim(TextAt(cal, "summaryOverride"));
  return over.empty() ? GoogleTrim(TextAt(cal, "summary")) : over;
}

// Any other role, reader included, makes the calendar read-only here.
bool Writable(const base::Json& cal) {
  std::string role = TextAt(cal, "accessRole");
  return role == "owner" || role == "writer";
}

struct When {
  Instant At{};
  bool AllDay = false;
};

// A date marks an all-day event and becomes midnight in the reading zone: 2025-03-12 read at
// +01:00 is 2025-03-11T23:00:00Z. Otherwise dateTime must parse as RFC 3339, and fractions of a
// second are dropped by rounding down. Text that fits neither form gives ErrUnreadable.
base::Result<When> GoogleWhen(const base::Json& t, const Zone& reading) {
  std::string day = TextAt(t, "date");
  if (!day.empty()) {
    auto ymd = ReadDashedDate(day);
    if (!ymd) return base::Fail(base::Errorf("{}: {} is not a date", ErrUnreadable, base::Quote(day)));
    return When{reading.At(date::local_days(*ymd)), true};
  }
  std::string stamp = TextAt(t, "dateTime");
  auto parsed = base::ParseRFC3339(stamp);
  if (!parsed) return base::Fail(base::Errorf("{}: {} is not a time", ErrUnreadable, base::Quote(stamp)));
  return When{date::floor<std::chrono::seconds>(*parsed), false};
}

// Copies the repeat rule into the component. Among several RRULE lines the last wins, and other
// lines such as EXDATE are passed over. With no rule the component stays as it was; otherwise the
// old rule is removed first, so calling this again replaces the rule and does not add a second.
void SetRule(icalcomponent* comp, const base::Json& ev) {
  std::string rule;
  const base::Json& lines = MemberAt(ev, "recurrence");
  if (lines.is_array()) {
    for (const base::Json& l : lines) {
      if (l.is_string() && l.get<std::string>().starts_with("RRULE:")) rule = l.get<std::string>().substr(6);
    }
  }
  if (rule.empty()) return;
  RemoveAll(comp, ICAL_RRULE_PROPERTY);
  Add(comp, PropertyFromLine("RRULE:" + rule));
}

// Picks the same line as SetRule but returns it without its prefix, "RRULE:FREQ=DAILY" as
// "FREQ=DAILY", so that Propose can compare it directly with what RepeatRule gives.
std::string PresentRule(const base::Json& ev) {
  std::string rule;
  const base::Json& lines = MemberAt(ev, "recurrence");
  if (lines.is_array()) {
    for (const base::Json& l : lines) {
      if (l.is_string() && l.get<std::string>().starts_with("RRULE:")) rule = l.get<std::string>().substr(6);
    }
  }
  return rule;
}

// A timed event carries the zone's name beside the offset because a repeating event needs the zone
// to keep its wall time when the clocks change.
base::Json GoogleTimes(Instant t, bool all_day, const Zone& reading) {
  if (all_day) return {{"date", DateText(t, reading)}};
  return {{"dateTime", RFC3339In(t, reading)}, {"timeZone", reading.Name}};
}

std::vector<std::string> PresentAddresses(const base::Json& ev) {
  std::vector<std::string> out;
  const base::Json& list = MemberAt(ev, "attendees");
  if (!list.is_array()) return out;
  for (const base::Json& a : list) out.push_back(TextAt(a, "email"));
  return out;
}

// The list sent replaces the whole list at the server, so someone already invited is copied over
// with the full entry, including name and response. Sending the bare address would lose their
// answer. Addresses match without regard to ASCII case, and newcomers get an entry with the
// address alone. A create passes null for present, so there each entry is new.
base::Json GoogleAttendees(const std::vector<std::string>& requested, const base::Json& present) {
  base::Json out = base::Json::array();
  for (const std::string& given : requested) {
    std::string addr = GoogleTrim(given);
    const base::Json* kept = nullptr;
    if (present.is_array()) {
      for (const base::Json& a : present) {
        if (base::EqualFoldAscii(TextAt(a, "email"), addr)) {
          kept = &a;
          break;
        }
      }
    }
    out.push_back(kept != nullptr ? *kept : base::Json{{"email", addr}});
  }
  return out;
}

// Used after a write has gone through. An answer that cannot be read gives no event rather than an
// error, because the change itself has been made.
std::optional<Event> Shown(const std::string& calendar, const Zone& reading, const base::Json& ev) {
  auto o = GoogleOccurrence(calendar, reading, ev);
  if (!o) return std::nullopt;
  return Listed(*o, reading);
}

const char* SendUpdates(bool anyone) { return anyone ? "all" : "none"; }

}  // namespace

std::string JoinAddresses(const std::vector<std::string>& list) {
  std::string out;
  for (size_t i = 0; i < list.size(); ++i) out += (i > 0 ? ", " : "") + list[i];
  return out;
}

void CreateLines(Proposal& p, const Change& ch, const std::string& rule) {
  if (ch.Location) p.Where = GoogleTrim(*ch.Location);
  if (ch.Description) p.Description = GoogleTrim(*ch.Description);
  p.Repeats = rule;
}

// Built on ErrChanged so callers can recognise the kind, with both versions in the text for
// whoever has to read the event again.
base::Error ErrStale(std::string_view given, std::string_view now) {
  return base::Errorf(
      "{} (it was {} when you read it, and is {} now): read it again with event, and make the change to what it is "
      "now",
      ErrChanged, given, now);
}

// Encodes byte by byte so that an id stays a single path segment: "a/b #1" becomes "a%2Fb%20%231".
// Characters outside ASCII come out as one escape for each UTF-8 byte. The bytes are taken as
// unsigned, since a negative char would index outside kHex.
std::string PathElement(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                c == '_' || c == '~' || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string EventPath(std::string_view calendar, std::string_view event) {
  return "/calendars/" + PathElement(calendar) + "/events/" + PathElement(event);
}

// Undoes the calendar/event form that GoogleOccurrence writes. It cuts at the last slash, so a
// calendar id may hold slashes itself: "team/a/ev1" gives "team/a" and "ev1". Ids with no slash or
// with an empty half, such as "ev1", "/ev1" and "a/", are refused before any request is made.
base::Result<std::pair<std::string, std::string>> SplitGoogleID(std::string_view id) {
  auto cut = id.rfind('/');
  if (cut == std::string_view::npos || cut == 0 || cut + 1 == id.size()) {
    return base::Fail(base::Errorf("{}: {} is not an event id this calendar gave", ErrNoEvent, base::Quote(id)));
  }
  return std::pair{std::string(id.substr(0, cut)), std::string(id.substr(cut + 1))};
}

std::string RFC3339In(Instant t, const Zone& zone) {
  date::local_seconds wall = zone.Local(t);
  // The offset is the wall time minus UTC. At 12:00Z in a zone showing 08:30 it is -210 minutes,
  // written as -03:30. The sign is taken before the minutes are made positive, so an offset of
  // less than an hour west keeps its minus.
  auto offset = std::chrono::duration_cast<std::chrono::minutes>(wall.time_since_epoch() - t.time_since_epoch());
  long minutes = offset.count();
  char sign = minutes < 0 ? '-' : '+';
  if (minutes < 0) minutes = -minutes;
  return date::format("%Y-%m-%dT%H:%M:%S", wall) + fmt::format("{}{:02}:{:02}", sign, minutes / 60, minutes % 60);
}

// Returns a component that has no parent yet, so the caller must attach it to a calendar or free
// it. It holds no times; those travel in the Occurrence. Empty organizer, status and link leave
// their properties out.
icalcomponent* ComponentOf(std::string_view title, std::string_view location, std::string_view description,
                           std::string_view organizer, const std::vector<Attendee>& attendees, std::string_view status,
                           std::string_view link) {
  icalcomponent* ev = icalcomponent_new(ICAL_VEVENT_COMPONENT);
  SetText(ev, ICAL_SUMMARY_PROPERTY, title);
  SetText(ev, ICAL_LOCATION_PROPERTY, location);
  SetText(ev, ICAL_DESCRIPTION_PROPERTY, description);
  if (!organizer.empty()) {
    icalcomponent_add_property(ev, icalproperty_new_organizer(("mailto:" + std::string(organizer)).c_str()));
  }
  for (const Attendee& a : attendees) {
    icalproperty* p = icalproperty_new_attendee(("mailto:" + a.Email).c_str());
    if (!a.Name.empty()) icalproperty_add_parameter(p, icalparameter_new_cn(a.Name.c_str()));
    if (!a.Response.empty()) {
      std::string param = "PARTSTAT=" + base::AsciiUpper(a.Response);
      // The parser can return null for a value it does not take; the attendee is then kept without
      // a response.
      if (icalparameter* ps = icalparameter_new_from_string(param.c_str())) icalproperty_add_parameter(p, ps);
    }
    icalcomponent_add_property(ev, p);
  }
  if (!status.empty()) Add(ev, PropertyFromLine("STATUS:" + base::AsciiUpper(status)));
  if (!link.empty()) icalcomponent_add_property(ev, icalproperty_new_url(std::string(link).c_str()));
  return ev;
}

// Fails if either time cannot be read, and does so before anything is allocated. An event that
// belongs to a series and the series itself both count as repeating; Series is filled just for the
// former.
base::Result<Occurrence> GoogleOccurrence(const std::string& calendar_id, const Zone& reading, const base::Json& ev) {
  auto start = GoogleWhen(MemberAt(ev, "start"), reading);
  if (!start) return base::Fail(start.error());
  auto end = GoogleWhen(MemberAt(ev, "end"), reading);
  if (!end) return base::Fail(end.error());
  std::vector<Attendee> people;
  const base::Json& list = MemberAt(ev, "attendees");
  if (list.is_array()) {
    for (const base::Json& a : list) {
      // The API writes needsAction in camel case where iCalendar has a hyphen. The other answers
      // differ only in case, and ComponentOf raises them to capitals.
      std::string response = TextAt(a, "responseStatus");
      people.push_back({TextAt(a, "email"), TextAt(a, "displayName"),
                        response.empty()            ? ""
                        : response == "needsAction" ? "needs-action"
                                                    : base::AsciiLower(response)});
    }
  }
  // A link to join the meeting is preferred to the page that shows the event.
  std::string link = TextAt(ev, "hangoutLink");
  if (link.empty()) link = TextAt(ev, "htmlLink");
  Calendar owner = NewCalendar();
  icalcomponent* comp = ComponentOf(TextAt(ev, "summary"), TextAt(ev, "location"), TextAt(ev, "description"),
                                    TextAt(MemberAt(ev, "organizer"), "email"), people, TextAt(ev, "status"), link);
  // From here the calendar owns the component. The occurrence keeps Owner next to Comp because
  // Comp is a plain pointer into that calendar and must not outlast it.
  icalcomponent_add_component(owner.get(), comp);
  SetRule(comp, ev);
  std::string series = TextAt(ev, "recurringEventId");
  Occurrence o;
  o.ID = calendar_id + "/" + TextAt(ev, "id");
  o.CalendarID = calendar_id;
  o.Start = start->At;
  o.End = end->At;
  o.AllDay = start->AllDay;
  o.Repeats = !series.empty() || MemberAt(ev, "recurrence").is_array();
  o.Comp = comp;
  o.Owner = owner;
  // The etag serves as the version that Propose later compares with the one the caller read.
  o.Version = TextAt(ev, "etag");
  o.Series = series.empty() ? "" : calendar_id + "/" + series;
  return o;
}

GoogleSource::GoogleSource(std::shared_ptr<const Client> client, std::string base, std::shared_ptr<tool::Grant> grant)
    : api_(std::move(client), std::move(base), std::move(grant)) {}

// Follows the page tokens to the end, or fails: a cut list could make an existing calendar look
// missing to Window and Propose. The token is tested before the page count, so a list that ends
// exactly on page kMaxPages still succeeds.
base::Result<std::vector<base::Json>> GoogleSource::List(const base::Context& ctx) {
  std::vector<base::Json> out;
  std::string token;
  for (int page = 1;; ++page) {
    Fields query = {{"minAccessRole", "reader"}};
    if (!token.empty()) query.emplace_back("pageToken", token);
    auto answer = api_.Call(ctx, "GET", "/users/me/calendarList", query);
    if (!answer) return base::Fail(answer.error());
    base::Json j;
    if (auto ok = Decode(*answer, "list the calendars", &j); !ok) return base::Fail(ok.error());
    const base::Json& items = MemberAt(j, "items");
    if (items.is_array()) {
      for (const base::Json& c : items) out.push_back(c);
    }
    token = TextAt(j, "nextPageToken");
    if (token.empty()) return out;
    if (page == kMaxPages) {
      return base::Fail(fmt::format("the provider kept answering with another page after {} of them", kMaxPages));
    }
  }
}

base::Result<std::vector<CalendarInfo>> GoogleSource::Calendars(const base::Context& ctx) {
  auto list = List(ctx);
  if (!list) return base::Fail(list.error());
  std::vector<CalendarInfo> out;
  for (const base::Json& c : *list) out.push_back({TextAt(c, "id"), GoogleNameOf(c), !Writable(c)});
  return out;
}

base::Result<calendartool::Window> GoogleSource::Window(const base::Context& ctx, const std::string& calendar,
                                                        Instant from, Instant to, const Zone& reading) {
  auto list = List(ctx);
  if (!list) return base::Fail(list.error());
  std::vector<std::string> picked;
  for (const base::Json& c : *list) {
    // With no calendar named, the primary one and those the user has ticked are read. A named one
    // must match by id, and a name that matches nothing is an error, while an empty default choice
    // gives an empty window.
    bool pick = calendar.empty() ? FlagAt(c, "primary") || FlagAt(c, "selected") : TextAt(c, "id") == calendar;
    if (pick) picked.push_back(TextAt(c, "id"));
  }
  if (!calendar.empty() && picked.empty()) {
    return base::Fail(base::Errorf("{}: {}. List them with action calendars", ErrNoCalendar, base::Quote(calendar)));
  }
  calendartool::Window out;
  size_t gathered = 0;
  for (const std::string& id : picked) {
    std::string token;
    // gathered runs across all picked calendars, while the page count starts again for each. Both
    // are tested before a page is fetched, and a fetched page is kept whole, so the total can end
    // above kMaxWindowOccurrences.
    for (int page = 0; page < kMaxPages && gathered < kMaxWindowOccurrences; ++page) {
      // singleEvents makes the server expand each series into its occurrences, so no rule has to
      // be worked out here. Ordering by startTime is accepted only together with it.
      Fields query = {{"timeMin", base::FormatRFC3339(from)},
                      {"timeMax", base::FormatRFC3339(to)},
                      {"singleEvents", "true"},
                      {"orderBy", "startTime"},
                      {"maxResults", "2500"}};
      if (!token.empty()) query.emplace_back("pageToken", token);
      auto answer = api_.Call(ctx, "GET", "/calendars/" + PathElement(id) + "/events", query);
      if (!answer) return base::Fail(answer.error());
      base::Json j;
      if (auto ok = Decode(*answer, "read the events", &j); !ok) return base::Fail(ok.error());
      const base::Json& items = MemberAt(j, "items");
      if (items.is_array()) {
        for (const base::Json& ev : items) {
          // Skipped before the times are read, since a cancelled occurrence may come without them
          // and would be reported as a problem.
          if (TextAt(ev, "status") == "cancelled") continue;
          auto o = GoogleOccurrence(id, reading, ev);
          // One unreadable event is noted and the rest of the window is still returned.
          if (!o) {
            out.Problems.push_back(o.error());
            continue;
          }
          out.Occurrences.push_back(std::move(*o));
          ++gathered;
        }
      }
      token = TextAt(j, "nextPageToken");
      if (token.empty()) break;
    }
  }
  return out;
}

base::Result<base::Json> GoogleSource::Get(const base::Context& ctx, const std::string& calendar,
                                           const std::string& event) {
  auto answer = api_.Call(ctx, "GET", EventPath(calendar, event));
  if (!answer) return base::Fail(answer.error());
  base::Json j;
  if (auto ok = Decode(*answer, "read the event", &j); !ok) return base::Fail(ok.error());
  // The API can still return a deleted event, marked as cancelled, so a successful answer does not
  // prove that the event exists.
  if (TextAt(j, "status") == "cancelled") return base::Fail(base::Errorf("{}: it was cancelled", ErrNoEvent));
  return j;
}

base::Result<Occurrence> GoogleSource::One(const base::Context& ctx, const std::string& id, const Zone& reading) {
  auto ids = SplitGoogleID(id);
  if (!ids) return base::Fail(ids.error());
  auto ev = Get(ctx, ids->first, ids->second);
  if (!ev) return base::Fail(ev.error());
  auto o = GoogleOccurrence(ids->first, reading, *ev);
  if (!o) return base::Fail(o.error());
  std::string series = TextAt(*ev, "recurringEventId");
  // A single occurrence does not carry the rule of its series, so the series is fetched for it.
  // Should that second read fail, the occurrence is returned without a rule, and Repeats and
  // Series still show that it belongs to one.
  if (!series.empty()) {
    if (auto master = Get(ctx, ids->first, series)) SetRule(o->Comp, *master);
  }
  return o;
}

// Checks the request against the list Propose has fetched and sends nothing itself. Without a
// named calendar it takes the primary one; if there is none, the name stays empty and the request
// fails with ErrNoCalendar.
base::Result<Proposed> GoogleSource::ProposeCreate(const std::vector<base::Json>& list, const Zone& reading,
                                                   const Request& req) {
  std::string calendar = req.Calendar;
  if (calendar.empty()) {
    for (const base::Json& c : list) {
      if (FlagAt(c, "primary")) calendar = TextAt(c, "id");
    }
  }
  const base::Json* chosen = nullptr;
  for (const base::Json& c : list) {
    if (!calendar.empty() && TextAt(c, "id") == calendar) chosen = &c;
  }
  if (chosen == nullptr) {
    return base::Fail(base::Errorf("{}: {}. List them with action calendars", ErrNoCalendar, base::Quote(calendar)));
  }
  if (!Writable(*chosen)) {
    return base::Fail(
        base::Errorf("{}: {} can be read and not added to by this account", ErrForbidden, GoogleNameOf(*chosen)));
  }
  const Change& ch = req.Change;
  auto times = ReadEventTimes(ch.Start, ch.End, reading, false);
  if (!times) return base::Fail(times.error());
  std::string rule = RepeatRule(ch.Repeat);
  std::vector<std::string> invited;
  for (const std::string& a : ch.Attendees.value_or(std::vector<std::string>{})) invited.push_back(GoogleTrim(a));

  base::Json body = {{"summary", GoogleTrim(ch.Title.value_or(""))},
                     {"start", GoogleTimes(*times->Start, times->AllDay, reading)},
                     {"end", GoogleTimes(*times->End, times->AllDay, reading)}};
  if (ch.Location) body["location"] = GoogleTrim(*ch.Location);
  if (ch.Description) body["description"] = GoogleTrim(*ch.Description);
  if (!invited.empty()) body["attendees"] = GoogleAttendees(invited, nullptr);
  if (!rule.empty()) body["recurrence"] = base::Json::array({"RRULE:" + rule});

  Proposal p;
  p.Action = "create";
  p.Calendar = GoogleNameOf(*chosen);
  p.Title = GoogleTrim(ch.Title.value_or(""));
  p.When = WhenText(*times->Start, *times->End, times->AllDay, reading);
  p.Attendees = invited;
  p.Notifies = true;
  CreateLines(p, ch, rule);

  std::string id = TextAt(*chosen, "id");
  bool anyone = !invited.empty();
  // Runs after this function has returned, so id, body and zone are captured as copies; chosen
  // points into the caller's list and would be gone by then.
  Commit commit = [this, id, body, anyone, reading](const base::Context& c) -> base::Result<WriteDone> {
    auto answer =
        api_.Call(c, "POST", "/calendars/" + PathElement(id) + "/events", {{"sendUpdates", SendUpdates(anyone)}}, body);
    if (!answer) return base::Fail(answer.error());
    base::Json j;
    if (auto ok = Decode(*answer, "add the event", &j); !ok) return base::Fail(ok.error());
    return WriteDone{"created", "", Shown(id, reading, j)};
  };
  return Proposed{std::move(p), std::move(commit)};
}

// For a change or a delete the order is: fetch the event, compare versions, describe it, then
// build the request. The list is needed for more than creating, since it supplies the calendar's
// display name; without one the id is shown.
base::Result<Proposed> GoogleSource::Propose(const base::Context& ctx, const Zone& reading, Instant /*now*/,
                                             const Request& req) {
  auto list = List(ctx);
  if (!list) return base::Fail(list.error());
  if (req.Action == "create") return ProposeCreate(*list, reading, req);

  auto ids = SplitGoogleID(req.ID);
  if (!ids) return base::Fail(ids.error());
  auto [calendar, event] = *ids;
  auto ev = Get(ctx, calendar, event);
  if (!ev) return base::Fail(ev.error());
  std::string etag = TextAt(*ev, "etag");
  const Change& ch = req.Change;
  if (!SameVersion(ch.Version, etag)) {
    return base::Fail(ErrStale(ch.Version, etag));
  }
  auto o = GoogleOccurrence(calendar, reading, *ev);
  if (!o) return base::Fail(o.error());

  Proposal p;
  p.Action = req.Action;
  p.Calendar = calendar;
  for (const base::Json& c : *list) {
    if (TextAt(c, "id") == calendar && !GoogleNameOf(c).empty()) p.Calendar = GoogleNameOf(c);
  }
  p.Title = GoogleTrim(TextAt(*ev, "summary"));
  p.When = WhenText(o->Start, o->End, o->AllDay, reading);
  // The id decides how far the change reaches. One that names an occurrence touches that alone,
  // and one that names the series touches all of it.
  if (!TextAt(*ev, "recurringEventId").empty()) {
    p.Scope = "only this occurrence";
  } else if (MemberAt(*ev, "recurrence").is_array()) {
    p.Scope = "every occurrence";
  }
  std::vector<std::string> present = PresentAddresses(*ev);
  p.Attendees = present;
  p.Notifies = true;
  std::string path = EventPath(calendar, event);
  // SameVersion covers the time between the caller's read and this proposal. If-Match covers the
  // time from here to the commit: the server refuses the write if the etag has moved on.
  Fields if_match = {{"If-Match", etag}};

  if (req.Action == "delete") {
    bool anyone = !present.empty();
    std::string asked = req.ID;
    Commit commit = [this, path, if_match, anyone, asked](const base::Context& c) -> base::Result<WriteDone> {
      auto answer = api_.Call(c, "DELETE", path, {{"sendUpdates", SendUpdates(anyone)}}, std::nullopt, if_match);
      if (!answer) return base::Fail(answer.error());
      if (auto ok = Decode(*answer, "delete the event", nullptr); !ok) return base::Fail(ok.error());
      return WriteDone{"deleted", asked, std::nullopt};
    };
    return Proposed{std::move(p), std::move(commit)};
  }

  // Holds just the fields that differ, because PATCH leaves the others as they are. Text is
  // compared trimmed, so " Review " over "Review" is no change.
  base::Json body = base::Json::object();
  if (ch.Title && GoogleTrim(*ch.Title) != GoogleTrim(TextAt(*ev, "summary"))) {
    p.Edit("Title", TextAt(*ev, "summary"), *ch.Title);
    body["summary"] = GoogleTrim(*ch.Title);
  }
  if (ch.Location && GoogleTrim(*ch.Location) != GoogleTrim(TextAt(*ev, "location"))) {
    p.Edit("Where", TextAt(*ev, "location"), *ch.Location);
    body["location"] = GoogleTrim(*ch.Location);
  }
  if (ch.Description && GoogleTrim(*ch.Description) != GoogleTrim(TextAt(*ev, "description"))) {
    p.Edit("Description", "", *ch.Description);
    body["description"] = GoogleTrim(*ch.Description);
  }
  // Giving either end sends both, with TimesOf working out the pair from the present occurrence
  // and the change.
  if (!ch.Start.empty() || !ch.End.empty()) {
    auto t = TimesOf(reading, *o, ch);
    if (!t) return base::Fail(t.error());
    p.Edit("When", p.When, WhenText(t->Start, t->End, t->AllDay, reading));
    body["start"] = GoogleTimes(t->Start, t->AllDay, reading);
    body["end"] = GoogleTimes(t->End, t->AllDay, reading);
  }
  if (ch.Repeat) {
    std::string rule = RepeatRule(ch.Repeat);
    std::string old = PresentRule(*ev);
    if (rule != old) {
      p.Edit("Repeats", old, rule);
      // An empty array ends the repetition. Leaving the field out would keep the old rule.
      body["recurrence"] = rule.empty() ? base::Json::array() : base::Json::array({"RRULE:" + rule});
    }
  }
  if (ch.Attendees) {
    std::vector<std::string> given;
    for (const std::string& a : *ch.Attendees) given.push_back(GoogleTrim(a));
    // Compares the lists as sets of people added and removed, so the guests are left out of the
    // request when neither has any.
    auto [added, removed] = Difference(present, given);
    if (!added.empty() || !removed.empty()) {
      p.Edit("Invited", JoinAddresses(present), JoinAddresses(given));
      body["attendees"] = GoogleAttendees(given, MemberAt(*ev, "attendees"));
    }
    p.Attendees = given;
  }
  // Edits doubles as the test for real change: each field put in the body above also records an
  // edit, so an empty list means an empty PATCH, refused before anyone is asked to approve it.
  if (p.Edits.empty()) return base::Fail("nothing would change: the event already says that");
  bool anyone = !p.Attendees.empty();
  Commit commit = [this, path, if_match, anyone, body, calendar,
                   reading](const base::Context& c) -> base::Result<WriteDone> {
    auto answer = api_.Call(c, "PATCH", path, {{"sendUpdates", SendUpdates(anyone)}}, body, if_match);
    if (!answer) return base::Fail(answer.error());
    base::Json j;
    if (auto ok = Decode(*answer, "change the event", &j); !ok) return base::Fail(ok.error());
    return WriteDone{"changed", "", Shown(calendar, reading, j)};
  };
  return Proposed{std::move(p), std::move(commit)};
}

}  // namespace kuv::calendartool
