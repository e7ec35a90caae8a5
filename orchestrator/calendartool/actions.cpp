/*
 * Carries out calendar tool calls: JSON arguments become a checked request, which is run against
 * the source chosen by the configured driver. Handle does the work, while ValidatorOf and CardsOf
 * build callbacks that judge and describe a call. All three go through Parse, so they refuse bad
 * arguments alike. Writes are first proposed and then committed; the two callbacks stop at the
 * proposal, through Preview. Parse checks times in UTC, and Handle reads them again in the
 * caller's own zone.
 */
#include "calendartool/actions.h"

#include <fmt/format.h>

#include "base/jsonenc.h"
#include "base/text.h"
#include "calendartool/dav.h"
#include "calendartool/errors.h"
#include "calendartool/feed.h"
#include "calendartool/google.h"
#include "calendartool/graph.h"
#include "calendartool/proposal.h"
#include "tool/result.h"

namespace kuv::calendartool {

namespace {

// Handle and Preview each start their own limit, so validating, showing and running one call do
// not share these 60 seconds.
constexpr auto kCallLimit = std::chrono::seconds(60);
constexpr std::string_view kExampleAttendee = "name@example.com";
const base::Error ErrBadJSON = base::Error::Sentinel("the arguments are not valid JSON");

std::string ActionsTrim(std::string_view s) { return std::string(base::TrimSpace(s)); }

// Rounds down, also before 1970: 1.5 seconds before the epoch becomes -2, where a plain cast would
// give -1.
Instant ToInstant(base::Time t) { return date::floor<std::chrono::seconds>(t); }

// A member of the wrong JSON type makes the arguments unreadable.
base::Result<std::optional<std::string>> OptionalText(const base::Json& j, const char* key) {
  // Absent and null both give an empty optional, but an empty string stays a value. ChangeOf
  // relies on that to tell a field left out from one given as empty.
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return base::Fail(ErrBadJSON);
  return std::optional<std::string>(it->get<std::string>());
}

// Each named member, trimmed, into its place.
base::Result<void> TrimmedTexts(const base::Json& j, std::initializer_list<std::pair<const char*, std::string*>> into) {
  // Targets are filled in order, so a failure leaves the earlier ones already set; callers drop
  // the whole object then. An absent member becomes an empty string.
  for (const auto& [key, out] : into) {
    auto v = OptionalText(j, key);
    if (!v) return base::Fail(v.error());
    *out = ActionsTrim(v->value_or(""));
  }
  return {};
}

// Parse accepts a write only if it is named here, and the callbacks use the same test to decide
// what needs a proposal. Handle treats whatever is not a read as a write, so a new action has to
// be placed in one group or the other.
bool Writes(std::string_view action) { return action == "create" || action == "update" || action == "delete"; }

// These drivers are reached through a grant from a sign-in instead of credentials in the config,
// so the callbacks check that a grant exists before building a source.
bool Hosted(const Config& c) { return c.Driver == kGoogle || c.Driver == kMicrosoft365; }

tool::Validation Refused(base::Result<tool::Result> r) {
  tool::Validation v;
  v.OK = false;
  // The result is copied only if there is one; otherwise the call is still refused, with the
  // default result.
  if (r) v.Result = *r;
  return v;
}

}  // namespace

base::Json ToJson(const Found& f) {
  base::Json j = base::Json::object();
  j["zone"] = f.Zone;
  j["from"] = f.From;
  j["to"] = f.To;
  j["matched"] = f.Matched;
  base::Json list = base::Json::array();
  for (const Event& e : f.Events) list.push_back(ToJson(e));
  j["events"] = std::move(list);
  if (f.Unread > 0) j["unread"] = f.Unread;
  j["next"] = f.Next;
  return j;
}

// Accepts a rule with or without its RRULE: prefix, makes two plain checks that give clearer
// messages, then lets libical parse it.
base::Result<void> CheckRepeat(std::string_view given) {
  std::string rule = ActionsTrim(given);
  // Only this local copy loses the prefix; the Change keeps the text as it was given.
  if (rule.size() > 5 && rule.starts_with("RRULE:")) rule = ActionsTrim(rule.substr(6));
  // The uppercase copy serves the two searches alone, so freq=weekly passes the first one; libical
  // gets the rule in its given case.
  std::string upper = base::AsciiUpper(rule);
  if (upper.find("FREQ=") == std::string::npos) {
    return base::Fail("repeat is a rule like FREQ=WEEKLY;BYDAY=MO or FREQ=MONTHLY;COUNT=6, and it needs FREQ");
  }
  if (upper.find("DTSTART") != std::string::npos)
    return base::Fail("repeat takes the rule alone: the event's start is start");
  // libical keeps its last error in shared state, so an earlier failure would otherwise be blamed
  // on this rule.
  icalerror_clear_errno();
  icalrecurrencetype r = icalrecurrencetype_from_string(rule.c_str());
  if (r.freq == ICAL_NO_RECURRENCE || icalerrno != ICAL_NO_ERROR) {
    const char* why = icalerror_strerror(icalerrno);
    icalerror_clear_errno();
    return base::Fail(fmt::format("repeat {} is not a rule a calendar takes: {}", base::Quote(rule),
                                  why == nullptr || icalerrno == ICAL_NO_ERROR ? "it does not read" : why));
  }
  return {};
}

// Builds the change for an action that Writes accepts. It collects the fields first, then checks
// what the action requires, then the values themselves, so a missing id is reported before a
// malformed address.
base::Result<Change> ChangeOf(std::string_view action, const base::Json& args) {
  Change c;
  std::string id;
  if (auto ok = TrimmedTexts(args, {{"start", &c.Start}, {"end", &c.End}, {"version", &c.Version}, {"id", &id}}); !ok) {
    return base::Fail(ok.error());
  }
  // These stay optional and untrimmed: empty means the caller did not mention the field, which the
  // check for an update with nothing to change depends on.
  for (auto [key, out] : {std::pair{"title", &c.Title}, std::pair{"location", &c.Location},
                          std::pair{"description", &c.Description}, std::pair{"repeat", &c.Repeat}}) {
    auto v = OptionalText(args, key);
    if (!v) return base::Fail(v.error());
    *out = *v;
  }
  // An empty array still sets Attendees, and so counts as something to change; null or no member
  // at all leaves it unset.
  if (auto it = args.find("attendees"); it != args.end() && !it->is_null()) {
    if (!it->is_array()) return base::Fail(ErrBadJSON);
    std::vector<std::string> list;
    for (const base::Json& a : *it) {
      if (!a.is_string()) return base::Fail(ErrBadJSON);
      list.push_back(a.get<std::string>());
    }
    c.Attendees = std::move(list);
  }
  if (action == "create") {
    if (!c.Title || ActionsTrim(*c.Title).empty()) return base::Fail("create needs a title");
    if (c.Start.empty()) {
      return base::Fail("create needs a start: a date YYYY-MM-DD for an all-day event, or a time YYYY-MM-DDTHH:MM");
    }
  } else {
    if (id.empty()) return base::Fail(fmt::format("{} needs the id of the event, from a list of events", action));
    // The version ties an update or delete to the state the caller last read.
    if (c.Version.empty()) {
      return base::Fail(fmt::format(
          "{} needs the version the event had when you read it: read it with event first, so the change is made to "
          "the event as it is",
          action));
    }
  }
  if (action == "update") {
    // The id and version say which event is meant, so they do not count as a change.
    if (!c.Title && !c.Location && !c.Description && !c.Attendees && !c.Repeat && c.Start.empty() && c.End.empty()) {
      return base::Fail(
          "update needs something to change: title, start, end, location, description, attendees or repeat");
    }
    // An occurrence is a single date of a series and cannot carry a rule of its own, so even
    // "none" is refused with such an id.
    if (c.Repeat && HasOccurrenceKey(id)) {
      return base::Fail("repeat changes a whole series: use the series' id (series, on the occurrence)");
    }
  }
  if (c.Title && c.Title->find_first_of("\r\n") != std::string::npos) return base::Fail("the title must be one line");
  if (!c.Start.empty() || !c.End.empty()) {
    // A trial reading whose result is dropped: the caller's zone is not known here, and the Change
    // keeps the times as text.
    if (auto t = ReadEventTimes(c.Start, c.End, UTC(), action == "update"); !t) return base::Fail(t.error());
  }
  if (c.Attendees) {
    if (c.Attendees->size() > kMaxAttendees) {
      return base::Fail(
          fmt::format("an event can invite at most {} people; this one has {}", kMaxAttendees, c.Attendees->size()));
    }
    for (const std::string& a : *c.Attendees) {
      // Checked trimmed but stored as given, so code that uses the list must allow for surrounding
      // spaces.
      if (!tool::CheckEmailAddress(ActionsTrim(a))) {
        return base::Fail(
            fmt::format("{} in attendees is not an email address: give each as {}", base::Quote(a), kExampleAttendee));
      }
    }
  }
  if (c.Repeat) {
    std::string r = ActionsTrim(*c.Repeat);
    // An empty text or "none" is no rule, so it skips the check and is passed on as it stands.
    if (!r.empty() && r != "none") {
      if (auto ok = CheckRepeat(r); !ok) return base::Fail(ok.error());
    }
  }
  return c;
}

// Reads the members shared by the actions before looking at the action, so a `from` of the wrong
// type fails even a call for calendars. Change is filled for writes alone.
base::Result<Request> Parse(std::string_view args_json) {
  base::Json j = base::ParseJsonValue(args_json);
  // Text such as [] or 5 is valid JSON but has no members to look up, so it is refused along with
  // text that does not parse.
  if (j.is_discarded() || !j.is_object()) return base::Fail(ErrBadJSON);
  Request r;
  if (auto ok = TrimmedTexts(j, {{"action", &r.Action},
                                 {"calendar", &r.Calendar},
                                 {"from", &r.From},
                                 {"to", &r.To},
                                 {"text", &r.Text},
                                 {"id", &r.ID}});
      !ok) {
    return base::Fail(ok.error());
  }
  if (auto it = j.find("limit"); it != j.end() && !it->is_null()) {
    // A number with a fraction part, even 5.0, counts as floating point and is refused.
    if (!it->is_number_integer()) return base::Fail(ErrBadJSON);
    r.Limit = it->get<int64_t>();
  }
  if (r.Action.empty()) return base::Fail("action is required: calendars, events, event, create, update or delete");
  if (r.Action == "calendars") return r;
  if (r.Action == "event") {
    if (r.ID.empty()) return base::Fail("event needs the id of an event, from a list of events");
    return r;
  }
  if (r.Action == "events") {
    if (r.Limit > kMaxLimit || r.Limit < 0) return base::Fail(fmt::format("limit must be between 1 and {}", kMaxLimit));
    // Finds unreadable or reversed bounds early; the window is dropped because Handle computes it
    // again in the caller's zone.
    if (auto w = WindowOf(r.From, r.To, UTC(), std::chrono::system_clock::now()); !w) return base::Fail(w.error());
    return r;
  }
  if (Writes(r.Action)) {
    auto c = ChangeOf(r.Action, j);
    if (!c) return base::Fail(c.error());
    r.Change = std::move(*c);
    return r;
  }
  return base::Fail(
      fmt::format("unknown action {}: use calendars, events, event, create, update or delete", base::Quote(r.Action)));
}

// Fills in missing bounds. With neither, the window is seven days from now; with only a date in
// `from`, it is that day; with only a time, the 24 hours after it.
base::Result<Stretch> WindowOf(std::string_view from, std::string_view to, const Zone& zone, base::Time now) {
  Stretch s;
  bool from_date = false;
  if (!from.empty()) {
    auto f = ReadClock(from, zone, "from");
    if (!f) return base::Fail(f.error());
    s.From = f->At;
    from_date = f->IsDate;
  } else {
    s.From = ToInstant(now);
  }
  // Adds days to the local clock time and converts back, so a day on which the clocks change comes
  // out as 23 or 25 hours and still ends at the same local time.
  auto days_after = [&](Instant t, int n) { return zone.At(zone.Local(t) + date::days(n)); };
  if (!to.empty()) {
    auto t = ReadClock(to, zone, "to");
    if (!t) return base::Fail(t.error());
    // A date in `to` includes that day: 2026-01-02 ends the window at the start of January 3, so
    // the same date in both bounds gives one day and not an empty window.
    s.To = t->IsDate ? days_after(t->At, 1) : t->At;
  } else if (from.empty()) {
    s.To = days_after(s.From, 7);
  } else if (from_date) {
    s.To = days_after(s.From, 1);
  } else {
    s.To = s.From + std::chrono::hours(24);
  }
  if (s.To <= s.From) return base::Fail("to must be after from");
  // 366 days leaves room for a full leap year; a window of exactly that length passes.
  if (s.To - s.From > std::chrono::hours(24 * 366))
    return base::Fail("one call reads at most a year: narrow from and to");
  return s;
}

std::string Searchable(const Occurrence& o) {
  // The line breaks keep a search from matching across two fields: a title ending in "tea" and a
  // place starting with "m" do not together match "team".
  return TextOf(o.Comp, ICAL_SUMMARY_PROPERTY) + "\n" + TextOf(o.Comp, ICAL_LOCATION_PROPERTY) + "\n" +
         TextOf(o.Comp, ICAL_DESCRIPTION_PROPERTY) + "\n";
}

// Words the advice that goes with a list. It reads the bounds, the zone, Matched and Events from
// `f`, so ListOf has to fill those first.
std::string NextStep(const std::vector<base::Error>& problems, const Found& f, const Request& req) {
  std::string stretch = fmt::format("between {} and {} ({})", f.From, f.To, f.Zone);
  std::string which = req.Calendar.empty() ? "any calendar" : "that calendar";
  std::string out;
  if (f.Matched == 0 && !req.Text.empty()) {
    out = fmt::format(
        "No event on {} {} has {} in its title, place or description. Widen from and to, or leave text out.", which,
        stretch, base::Quote(req.Text));
  } else if (f.Matched == 0) {
    out = fmt::format("Nothing is on {} {}.", which, stretch);
    out += req.Calendar.empty() ? " Widen from and to to look further."
                                : " Widen from and to, or leave calendar out to read every calendar.";
  } else if (f.Events.size() == f.Matched) {
    out = fmt::format(
        "These are all {} events {}, in time order. To read one in full (its description, who is invited and their "
        "answers), use event with its id.",
        f.Matched, stretch);
  } else {
    // Continuing from the start of the last listed event, and not after it, keeps others that
    // start at the same moment from being skipped.
    out = fmt::format(
        "These are the first {} of {} events {}, in time order. To list the rest, ask again with from {} (that event "
        "is listed again). To read one in full, use event with its id.",
        f.Events.size(), f.Matched, stretch, f.Events.back().Start);
  }
  if (!problems.empty()) {
    // Gives the number of problems but quotes only the first, which keeps the text short.
    out += fmt::format(" {} event(s) here could not be read: {}.", problems.size(), problems.front().Message());
  }
  return out;
}

// Filters by text, sorts, then cuts to the limit. The order matters: the cut must keep the first
// matches, and Matched must count them all.
Found ListOf(std::vector<Occurrence> occurrences, const std::vector<base::Error>& problems, Instant from,
             const Request& req, Instant to, const Zone& zone) {
  if (!req.Text.empty()) {
    std::string needle = base::AsciiLower(req.Text);
    // Both sides are lowercased, so the case of ASCII letters makes no difference to the search.
    std::erase_if(occurrences, [&](const Occurrence& o) {
      return base::AsciiLower(Searchable(o)).find(needle) == std::string::npos;
    });
  }
  SortOccurrences(occurrences);
  Found f;
  f.Zone = zone.Name;
  f.From = WallText(from, zone);
  f.To = WallText(to, zone);
  // Counted after the filter and before the cut. With 35 matches and a limit of 20, Matched is 35
  // and Events holds 20, which is how NextStep knows the list is partial.
  f.Matched = occurrences.size();
  // A limit of 0 stands for the default.
  size_t limit = static_cast<size_t>(req.Limit == 0 ? kDefaultLimit : req.Limit);
  for (size_t i = 0; i < occurrences.size() && i < limit; ++i) f.Events.push_back(Listed(occurrences[i], zone));
  f.Unread = problems.size();
  f.Next = NextStep(problems, f, req);
  return f;
}

// Sorts errors by what the caller can do: a wrong id or calendar, a changed event or a read-only
// calendar go back as bad arguments, an unreachable server as transient, the rest as failed.
base::Result<tool::Result> Failure(const base::Error& err, const Config& config) {
  const std::string& text = err.Message();
  if (base::Is(err, ErrNoEvent) || base::Is(err, ErrNoCalendar) || base::Is(err, ErrChanged) ||
      base::Is(err, ErrReadOnly)) {
    return tool::BadArguments(text);
  }
  if (base::Is(err, ErrUnreachable)) return tool::Transient(text);
  // The hint about replacing a password fits only drivers that log in with one, which leaves out
  // feeds and the hosted calendars.
  if (base::Is(err, ErrRefused) && config.Driver != kICal && !Hosted(config)) {
    return tool::Failed(fmt::format("{}. The {} on the tool needs replacing", text,
                                    config.Driver == kICloud ? "app-specific password" : "password"));
  }
  return tool::Failed(text);
}

base::Result<std::unique_ptr<Source>> SourceFor(const Setup& setup, const Config& config,
                                                std::shared_ptr<tool::Grant> grant) {
  if (config.Driver == kGoogle) {
    return std::unique_ptr<Source>(std::make_unique<GoogleSource>(setup.HTTP, setup.GoogleBase, std::move(grant)));
  }
  if (config.Driver == kMicrosoft365) {
    return std::unique_ptr<Source>(std::make_unique<GraphSource>(setup.HTTP, setup.GraphBase, std::move(grant)));
  }
  if (config.Driver == kICal) return std::unique_ptr<Source>(std::make_unique<FeedSource>(setup.HTTP, config.Feed));
  // Any driver not matched above is treated as a DAV server, so a new driver needs its own branch
  // before this.
  return std::unique_ptr<Source>(
      std::make_unique<DavSource>(setup.HTTP, config.Username, config.Password, config.Server, config.CACert));
}

base::Result<tool::Result> Handle(const Setup& setup, const base::Context& parent, Source& source, const Config& config,
                                  const tool::Call& call) {
  auto req = Parse(call.Args);
  if (!req) return tool::BadArguments(req.error().Message());
  auto [ctx, cancel] = base::WithTimeout(parent, kCallLimit);
  // Cancels the context on each of the many return paths, so the timeout does not outlive the
  // call.
  struct Cancel {
    base::CancelFunc f;
    ~Cancel() { f(); }
  } done{cancel};
  // Looked up under the limited context, so this counts towards the 60 seconds too.
  Zone reading = Viewer(setup.PersonZone, ctx, call.UserID);
  if (req->Action == "calendars") {
    auto list = source.Calendars(ctx);
    if (!list) return Failure(list.error(), config);
    base::Json out = base::Json::object();
    base::Json items = base::Json::array();
    for (const CalendarInfo& c : *list) items.push_back(ToJson(c));
    out["calendars"] = std::move(items);
    return tool::Success(out);
  }
  if (req->Action == "event") {
    auto one = source.One(ctx, req->ID, reading);
    if (!one) return Failure(one.error(), config);
    base::Json out = base::Json::object();
    out["zone"] = reading.Name;
    out["event"] = ToJson(Detailed(*one, reading));
    return tool::Success(out);
  }
  if (req->Action == "events") {
    auto w = WindowOf(req->From, req->To, reading, setup.Clock->Now());
    if (!w) return tool::BadArguments(w.error().Message());
    auto got = source.Window(ctx, req->Calendar, w->From, w->To, reading);
    if (!got) return Failure(got.error(), config);
    return tool::Success(ToJson(ListOf(std::move(got->Occurrences), got->Problems, w->From, *req, w->To, reading)));
  }
  // A source that does not implement Writer is read-only; the cast is how that is found out.
  auto* writer = dynamic_cast<Writer*>(&source);
  if (writer == nullptr) return tool::BadArguments(ErrReadOnly.Message());
  // The proposal a person saw on the card is not carried over. It is built anew from the same
  // arguments, against the calendar as it is now, and then committed.
  auto proposed = writer->Propose(ctx, reading, ToInstant(setup.Clock->Now()), *req);
  if (!proposed) return Failure(proposed.error(), config);
  auto written = proposed->Commit(ctx);
  if (!written) return Failure(written.error(), config);
  return tool::Success(ToJson(*written));
}

namespace {

// The proposal of a write as the calendar is now, for the person who calls;
// none when the source takes no writes. Nothing is written.
base::Result<std::optional<Proposal>> Preview(const Setup& setup, const Config& config,
                                              const std::shared_ptr<tool::Grant>& grant, const base::Context& parent,
                                              const tool::Call& call, const Request& req) {
  auto source = SourceFor(setup, config, grant);
  if (!source) return base::Fail(source.error());
  // Points into `source`, which therefore has to stay alive until Propose has returned.
  auto* writer = dynamic_cast<Writer*>(source->get());
  if (writer == nullptr) return std::optional<Proposal>{};
  auto [ctx, cancel] = base::WithTimeout(parent, kCallLimit);
  auto proposed = writer->Propose(ctx, Viewer(setup.PersonZone, ctx, call.UserID), ToInstant(setup.Clock->Now()), req);
  cancel();
  if (!proposed) return base::Fail(proposed.error());
  // Only the description of the change leaves this function; the part that can commit it is
  // dropped here.
  return std::optional<Proposal>(std::move(proposed->Proposal));
}

}  // namespace

// Gives no validator when the config does not parse. The callback holds its own copies of the
// setup and config and shares the grant, so it can outlive this call.
tool::Validator ValidatorOf(const Setup& setup, std::string_view config_json, std::shared_ptr<tool::Grant> grant) {
  auto config = ParseConfig(config_json);
  if (!config) return nullptr;
  return [setup, config = *config, grant](const base::Context& ctx, const tool::Call& call) -> tool::Validation {
    auto req = Parse(call.Args);
    if (!req) return Refused(tool::BadArguments(req.error().Message()));
    // Reads pass at once, with no approval and without contacting the calendar.
    if (!Writes(req->Action)) return tool::Validation{.OK = true};
    if (Hosted(config) && grant == nullptr) {
      return Refused(tool::Failed(
          "nobody has signed in to this calendar yet: somebody who may use it signs in on the tool's form in the "
          "console"));
    }
    auto proposal = Preview(setup, config, grant, ctx, call, *req);
    if (!proposal) return Refused(Failure(proposal.error(), config));
    // An empty optional means the source takes no writes, which is refused here before anybody is
    // asked to approve.
    if (!*proposal) return Refused(tool::BadArguments(ErrReadOnly.Message()));
    return tool::Validation{.OK = true, .NeedsApproval = true};
  };
}

// Follows the validator's steps but makes its own proposal, so the card shows the calendar at the
// time of drawing. Reads and read-only sources give an empty card instead of an error.
tool::CardListener CardsOf(const Setup& setup, std::string_view config_json, std::shared_ptr<tool::Grant> grant) {
  auto config = ParseConfig(config_json);
  if (!config) return nullptr;
  return
      [setup, config = *config, grant](const base::Context& ctx, const tool::Call& call) -> base::Result<tool::Card> {
        auto req = Parse(call.Args);
        if (!req) return base::Fail(req.error());
        if (!Writes(req->Action)) return tool::Card{};
        if (Hosted(config) && grant == nullptr) return base::Fail("nobody has signed in to this calendar yet");
        auto proposal = Preview(setup, config, grant, ctx, call, *req);
        if (!proposal) return base::Fail(proposal.error());
        if (!*proposal) return tool::Card{};
        return tool::Card{.Title = CardTitle(**proposal),
                          .Description = CardText(**proposal),
                          .Preview = tool::Preview{.Kind = "event", .Data = PreviewOf(**proposal)}};
      };
}

}  // namespace kuv::calendartool
