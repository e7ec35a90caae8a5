/*
 * Turns a request to create, change or delete an event into a proposal to show and a commit that
 * carries it out. Propose lists the calendars, reads the resource, checks its version and finds
 * the occurrence; a create branches off to ProposeCreate as soon as the calendars are known. The
 * work is done on a parsed calendar held in memory, and no PUT or DELETE goes out before the
 * commit is called. The commit then goes through Put or Remove, which make the request conditional
 * on what was read. Commits keep a plain pointer to the source, so the source must outlive them.
 */
#include <fmt/format.h>

#include <map>

#include "base/text.h"
#include "calendartool/dav.h"
#include "calendartool/errors.h"

namespace kuv::calendartool {

namespace {

constexpr std::string_view kProdID = "-//Varnel//KUV Calendar//EN";

std::string DavwriteJoin(const std::vector<std::string>& list) {
  std::string out;
  for (size_t i = 0; i < list.size(); ++i) out += (i > 0 ? ", " : "") + list[i];
  return out;
}

std::string DavwriteTrim(std::string_view s) { return std::string(base::TrimSpace(s)); }

// Finds the series behind a component that may be an override: same UID, no RECURRENCE-ID. A
// resource that holds overrides alone has no such component, and then the one passed in stands for
// the series.
icalcomponent* MasterOf(icalcomponent* cal, icalcomponent* comp) {
  std::string uid = TextOf(comp, ICAL_UID_PROPERTY);
  for (icalcomponent* ev : Children(cal, ICAL_VEVENT_COMPONENT)) {
    if (First(ev, ICAL_RECURRENCEID_PROPERTY) == nullptr && TextOf(ev, ICAL_UID_PROPERTY) == uid) return ev;
  }
  return comp;
}

// Compares keys, not property text, since a RECURRENCE-ID may be written in the series' zone while
// the key is in UTC: 20240610T090000 in a zone two hours ahead has the key 20240610T070000Z. An
// override whose RECURRENCE-ID does not read is passed over. Returns null when the occurrence
// still follows the series.
icalcomponent* OverrideOf(icalcomponent* cal, icalcomponent* master, const std::string& key, const Zone& reading) {
  std::string uid = TextOf(master, ICAL_UID_PROPERTY);
  for (icalcomponent* ev : Children(cal, ICAL_VEVENT_COMPONENT)) {
    icalproperty* rid = First(ev, ICAL_RECURRENCEID_PROPERTY);
    if (rid == nullptr || TextOf(ev, ICAL_UID_PROPERTY) != uid) continue;
    auto m = ReadMoment(rid, cal, reading);
    if (m && RecurrenceKey(m->At, m->AllDay, reading) == key) return ev;
  }
  return nullptr;
}

// Applies the change to the event (or the occurrence's override) and
// records each difference on the proposal.
base::Result<icalcomponent*> ApplyChange(icalcomponent* cal, icalcomponent* master, const std::string& key,
                                         const std::string& own, const Zone& reading, Proposal& p, const Occurrence& o,
                                         const Change& ch, Instant now) {
  icalcomponent* target = master;
  // An empty key means the whole series, or an event that does not repeat; the master itself is
  // then edited.
  if (!key.empty()) {
    target = OverrideOf(cal, master, key, reading);
    if (target == nullptr) {
      target = icalcomponent_new(ICAL_VEVENT_COMPONENT);
      // The new override starts as a copy of the series' properties without its repeat rule and
      // date lists, or it would repeat in its own right. Each property is cloned because a
      // component owns its properties and the master keeps its own.
      for (icalproperty* prop = icalcomponent_get_first_property(master, ICAL_ANY_PROPERTY); prop != nullptr;
           prop = icalcomponent_get_next_property(master, ICAL_ANY_PROPERTY)) {
        icalproperty_kind k = icalproperty_isa(prop);
        if (k == ICAL_RDATE_PROPERTY || k == ICAL_RRULE_PROPERTY || k == ICAL_EXDATE_PROPERTY ||
            k == ICAL_RECURRENCEID_PROPERTY) {
          continue;
        }
        icalcomponent_add_property(target, icalproperty_new_clone(prop));
      }
      icalproperty* style = First(master, ICAL_DTSTART_PROPERTY);
      // The cloned times are those of the first occurrence, so they give way to this one's. No
      // override existed, so o.Start is still the slot the series gave, which is what
      // RECURRENCE-ID has to name even if the start is moved further down.
      RemoveAll(target, ICAL_DTSTART_PROPERTY);
      RemoveAll(target, ICAL_DTEND_PROPERTY);
      RemoveAll(target, ICAL_DURATION_PROPERTY);
      Add(target, SameStyle(style, ICAL_RECURRENCEID_PROPERTY, o.Start, cal, reading));
      Add(target, SameStyle(style, ICAL_DTSTART_PROPERTY, o.Start, cal, reading));
      Add(target, SameStyle(style, ICAL_DTEND_PROPERTY, o.End, cal, reading));
      // The calendar owns the override from here on, so the edits below are part of what Put
      // writes.
      icalcomponent_add_component(cal, target);
    }
  }
  auto text = [&](const std::optional<std::string>& given, icalproperty_kind kind, const char* what) {
    // An absent field leaves the event's text alone. Texts are compared trimmed, so a difference
    // in outer spaces alone records no edit and writes nothing.
    if (!given) return;
    std::string old = DavwriteTrim(TextOf(target, kind));
    std::string now_text = DavwriteTrim(*given);
    if (old == now_text) return;
    if (std::string_view(what) == "Description") {
      // A description's old text is left out of the edit; the other fields show old and new.
      p.Edit(what, "", now_text);
    } else {
      p.Edit(what, old, now_text);
    }
    SetText(target, kind, now_text);
  };
  text(ch.Title, ICAL_SUMMARY_PROPERTY, "Title");
  text(ch.Location, ICAL_LOCATION_PROPERTY, "Where");
  text(ch.Description, ICAL_DESCRIPTION_PROPERTY, "Description");
  if (!ch.Start.empty() || !ch.End.empty()) {
    auto t = TimesOf(reading, o, ch);
    if (!t) return base::Fail(t.error());
    std::optional<Zone> zone;
    // A timed series needs a named zone so that it keeps its wall-clock time when the offset
    // changes: a weekly 09:00 stays at 09:00. The zone it already uses is kept, and the reading
    // zone serves when it names none or one that cannot be resolved. A single event or an override
    // is passed no zone.
    if (target == master && First(master, ICAL_RRULE_PROPERTY) != nullptr && !t->AllDay) {
      std::string tzid = ParamOf(First(master, ICAL_DTSTART_PROPERTY), ICAL_TZID_PARAMETER);
      if (tzid.empty()) {
        zone = reading;
      } else {
        auto z = ZoneNamed(tzid, cal);
        zone = z ? *z : reading;
      }
    }
    // iCalendar forbids DURATION beside DTEND, and DTEND is written just below.
    RemoveAll(target, ICAL_DURATION_PROPERTY);
    SetWhen(cal, target, ICAL_DTSTART_PROPERTY, t->Start, t->AllDay, t->AllDay ? std::optional<Zone>(reading) : zone);
    SetWhen(cal, target, ICAL_DTEND_PROPERTY, t->End, t->AllDay, t->AllDay ? std::optional<Zone>(reading) : zone);
    p.Edit("When", p.When, WhenText(t->Start, t->End, t->AllDay, reading));
  }
  // An empty rule ends the repetition: the old RRULE goes and none is added. A rule that does not
  // parse fails the whole proposal, so the edit recorded just before it is never shown.
  if (ch.Repeat) {
    std::string rule = RepeatRule(ch.Repeat);
    std::string old = RawValue(First(target, ICAL_RRULE_PROPERTY));
    if (rule != old) {
      p.Edit("Repeats", old, rule);
      RemoveAll(target, ICAL_RRULE_PROPERTY);
      if (!rule.empty()) {
        icalproperty* r = PropertyFromLine("RRULE:" + rule);
        if (r == nullptr) return base::Fail(fmt::format("repeat {} is not a rule a calendar takes", base::Quote(rule)));
        icalcomponent_add_property(target, r);
      }
    }
  }
  if (ch.Attendees) {
    // Both lists are read back from the event, before and after, so the edit shows what the event
    // really holds and is recorded only if someone was added or removed.
    std::vector<std::string> old = AttendeesOf(target);
    if (auto ok = SetAttendees(target, *ch.Attendees, own); !ok) return base::Fail(ok.error());
    std::vector<std::string> now_list = AttendeesOf(target);
    auto [added, removed] = Difference(old, now_list);
    if (!added.empty() || !removed.empty()) p.Edit("Invited", DavwriteJoin(old), DavwriteJoin(now_list));
  }
  // With no edit recorded there is nothing to approve, so the change is refused before the event
  // is stamped.
  if (p.Edits.empty()) return base::Fail("nothing would change: the event already says that");
  Stamp(target, now);
  return target;
}

}  // namespace

// Fills in whichever of start and end the change leaves out, from the occurrence as it stands. At
// least one of them must be given, because the last part reads End without a check. A new start
// alone keeps the length: 10:00 to 11:30 moved to 14:00 ends at 15:30.
base::Result<NewTimes> TimesOf(const Zone& reading, const Occurrence& o, const Change& ch) {
  auto t = ReadEventTimes(ch.Start, ch.End, reading, true);
  if (!t) return base::Fail(t.error());
  if (t->Start && t->End) return NewTimes{*t->Start, *t->End, t->AllDay};
  if (t->Start) {
    Instant s = *t->Start;
    if (t->AllDay) {
      // Whole days are counted and added on local dates, not in blocks of 24 hours, so a change of
      // offset in between cannot shift the end off midnight. An event from 10 June up to 13 June,
      // moved to 20 June, ends at the start of 23 June.
      int days = DaysBetween(o.Start, o.End, reading);
      return NewTimes{s, reading.At(reading.Local(s) + date::days(days)), true};
    }
    // An all-day event given a time of day has no useful length to keep, so it becomes one hour
    // long.
    if (o.AllDay) return NewTimes{s, s + std::chrono::hours(1), false};
    return NewTimes{s, s + (o.End - o.Start), false};
  }
  // Ten characters is the length of a date such as 2024-06-12. An end alone cannot switch between
  // all-day and timed, as the start that is kept would be of the other kind.
  bool is_date = ch.End.size() == 10;
  if (is_date != o.AllDay) {
    return base::Fail(
        "end must be a date for an all-day event and a time for one at a time; give start as well to change which it "
        "is");
  }
  Instant end = *t->End;
  // The day named is the last one covered, while ends are stored as the midnight after it:
  // 2024-06-12 becomes the start of 13 June.
  if (o.AllDay) end = reading.At(reading.Local(end) + date::days(1));
  if (end <= o.Start) return base::Fail("end must be after start");
  return NewTimes{o.Start, end, o.AllDay};
}

// Asks the collection which DAV features it has. The token calendar-auto-schedule means that the
// server itself sends invitations when an event with attendees is saved. The DAV header may come
// several times, each with a comma-separated list, so every value is split; an answer without the
// token counts as no.
base::Result<bool> DavSource::Schedules(const base::Context& ctx, const DavAccount& account, const std::string& path) {
  auto resp = http_.Do(ctx, HTTPRequest{.Method = "OPTIONS", .URL = account.At(path), .Limit = 64 * 1024});
  if (!resp) return base::Fail(DavFailure("ask the server what it does", resp.error()));
  for (const std::string& v : resp->Values("DAV")) {
    for (const std::string& part : base::Split(v, ",")) {
      if (base::EqualFoldAscii(base::TrimSpace(part), "calendar-auto-schedule")) return true;
    }
  }
  return false;
}

base::Result<void> DavSource::Unchanged(const base::Context& ctx, const DavAccount& account, const std::string& path,
                                        const Fetched& read) {
  HTTPRequest req{.URL = account.At(path), .Headers = {{"Accept", "text/calendar"}}, .Limit = 20 * 1024 * 1024};
  auto resp = http_.Do(ctx, req);
  if (!resp) return base::Fail(DavFailure("read the event again", resp.error()));
  if (auto ok = WriteStatus(resp->Status, resp->StatusLine, "read the event again"); !ok) return ok;
  // A tag from the first read, even a weak one, is compared as text; without any tag the whole
  // body has to match byte for byte, hence the generous size limit.
  bool same = read.ETag.empty() ? resp->Body == read.Bytes : resp->Header("ETag") == read.ETag;
  if (!same) {
    return base::Fail(base::Errorf("{}: read it again with event, and make the change to what it is now", ErrChanged));
  }
  return {};
}

// Writes the calendar as it stands in memory at the time of the call, under one of three guards: a
// create, a strong tag, or a second read. `read` may be null only when `create` is true, since the
// other two guards look into it.
base::Result<void> DavSource::Put(const base::Context& ctx, const DavAccount& account, const std::string& path,
                                  icalcomponent* cal, const Fetched* read, bool create) {
  auto text = WriteCalendar(cal);
  if (!text) return base::Fail(base::Errorf("the event could not be written: {}", text.error()));
  HTTPRequest req{.Method = "PUT",
                  .URL = account.At(path),
                  .Headers = {{"Content-Type", "text/calendar"}},
                  .Body = std::move(*text),
                  .Limit = 64 * 1024};
  if (create) {
    // Makes the server refuse the PUT if something already exists at this path.
    req.Headers.emplace_back("If-None-Match", "*");
  } else if (Strong(read->ETag)) {
    req.Headers.emplace_back("If-Match", read->ETag);
  } else if (auto ok = Unchanged(ctx, account, path, *read); !ok) {
    return ok;
  }
  auto resp = http_.Do(ctx, req);
  if (!resp) return base::Fail(DavFailure("save the event", resp.error()));
  return WriteStatus(resp->Status, resp->StatusLine, "save the event");
}

// Deletes the whole resource, the series together with its overrides. Taking out a single
// occurrence goes through Put instead, with an exception date.
base::Result<void> DavSource::Remove(const base::Context& ctx, const DavAccount& account, const std::string& path,
                                     const Fetched& read) {
  HTTPRequest req{.Method = "DELETE", .URL = account.At(path), .Limit = 64 * 1024};
  if (Strong(read.ETag)) {
    req.Headers.emplace_back("If-Match", read.ETag);
  } else if (auto ok = Unchanged(ctx, account, path, read); !ok) {
    return ok;
  }
  auto resp = http_.Do(ctx, req);
  if (!resp) return base::Fail(DavFailure("delete the event", resp.error()));
  return WriteStatus(resp->Status, resp->StatusLine, "delete the event");
}

base::Result<Proposed> DavSource::ProposeCreate(const base::Context& ctx, const DavAccount& account,
                                                const std::vector<DavCollection>& calendars, const Request& req,
                                                const Zone& reading, Instant now) {
  auto name_of = [](const DavCollection& c) {
    std::string n = DavwriteTrim(c.Name);
    return n.empty() ? c.Path : n;
  };
  const DavCollection* chosen = nullptr;
  if (req.Calendar.empty()) {
    // Leaving the calendar out works only when the account has exactly one; none and several both
    // end here, and the message lists what there is to choose from.
    if (calendars.size() != 1) {
      std::vector<std::string> named;
      for (const DavCollection& c : calendars) named.push_back(fmt::format("{} ({})", name_of(c), c.Path));
      return base::Fail(base::Errorf("{}: this account has {} calendars, so say which with calendar: {}", ErrNoCalendar,
                                     calendars.size(), DavwriteJoin(named)));
    }
    chosen = &calendars.front();
  } else {
    for (const DavCollection& c : calendars) {
      // The match is on the path, character for character, not on the display name, which two
      // calendars may share.
      if (c.Path == req.Calendar) chosen = &c;
    }
    if (chosen == nullptr) {
      return base::Fail(
          base::Errorf("{}: {}. List them with action calendars", ErrNoCalendar, base::Quote(req.Calendar)));
    }
  }
  const Change& ch = req.Change;
  // Start and End are dereferenced below without a check, so this call has to return both or fail.
  auto times = ReadEventTimes(ch.Start, ch.End, reading, false);
  if (!times) return base::Fail(times.error());
  auto uid = NewUID();
  if (!uid) return base::Fail(uid.error());
  std::string rule = RepeatRule(ch.Repeat);

  Calendar cal = NewCalendar();
  Add(cal.get(), PropertyFromLine(fmt::format("PRODID:{}", kProdID)));
  Add(cal.get(), PropertyFromLine("VERSION:2.0"));
  icalcomponent* ev = icalcomponent_new(ICAL_VEVENT_COMPONENT);
  // The calendar owns the event from here; `ev` stays valid as long as `cal` is held, which is why
  // the commit captures both.
  icalcomponent_add_component(cal.get(), ev);
  Add(ev, PropertyFromLine("UID:" + *uid));
  Stamp(ev, now);
  // Removed after stamping, so that a new event goes out without a SEQUENCE.
  RemoveAll(ev, ICAL_SEQUENCE_PROPERTY);
  SetText(ev, ICAL_SUMMARY_PROPERTY, ch.Title.value_or(""));
  if (ch.Location) SetText(ev, ICAL_LOCATION_PROPERTY, *ch.Location);
  if (ch.Description) SetText(ev, ICAL_DESCRIPTION_PROPERTY, *ch.Description);
  std::optional<Zone> zone;
  // A timed series gets a named zone to keep its wall-clock time, and all-day dates are taken in
  // the reading zone; a single timed event is passed none.
  if (!rule.empty() && !times->AllDay) zone = reading;
  if (times->AllDay) zone = reading;
  SetWhen(cal.get(), ev, ICAL_DTSTART_PROPERTY, *times->Start, times->AllDay, zone);
  SetWhen(cal.get(), ev, ICAL_DTEND_PROPERTY, *times->End, times->AllDay, zone);
  if (!rule.empty()) {
    icalproperty* r = PropertyFromLine("RRULE:" + rule);
    if (r == nullptr) return base::Fail(fmt::format("repeat {} is not a rule a calendar takes", base::Quote(rule)));
    icalcomponent_add_property(ev, r);
  }
  std::vector<std::string> invited = ch.Attendees.value_or(std::vector<std::string>{});
  if (auto ok = SetAttendees(ev, invited, account.Address); !ok) return base::Fail(ok.error());
  // Asked before approval, so that the proposal can say whether saving will notify people. If the
  // question fails, so does the proposal.
  auto notifies = Schedules(ctx, account, chosen->Path);
  if (!notifies) return base::Fail(notifies.error());

  Proposal p;
  p.Action = "create";
  p.Calendar = name_of(*chosen);
  p.Title = DavwriteTrim(ch.Title.value_or(""));
  p.When = WhenText(*times->Start, *times->End, times->AllDay, reading);
  for (const std::string& a : invited) p.Attendees.push_back(DavwriteTrim(a));
  p.Notifies = *notifies;
  if (ch.Location) p.Where = DavwriteTrim(*ch.Location);
  if (ch.Description) p.Description = DavwriteTrim(*ch.Description);
  p.Repeats = rule;

  // The UID also serves as the file name, which ties the resource to its event; the collection
  // path is joined as it is, so it has to end in a slash.
  std::string path = chosen->Path + *uid + ".ics";
  std::string calendar_path = chosen->Path;
  Instant start = *times->Start, end = *times->End;
  bool all_day = times->AllDay, repeats = !rule.empty();
  // The parts are captured by value because `chosen` points into a list that belongs to the
  // caller. The context is the one given at commit time, not the one used for proposing.
  Commit commit = [this, account, cal, path, calendar_path, ev, start, end, all_day, repeats,
                   reading](const base::Context& c) -> base::Result<WriteDone> {
    if (auto ok = Put(c, account, path, cal.get(), nullptr, true); !ok) return base::Fail(ok.error());
    // The answer is built from the values just sent; nothing is fetched again.
    Occurrence o{.ID = path,
                 .CalendarID = calendar_path,
                 .Start = start,
                 .End = end,
                 .AllDay = all_day,
                 .Repeats = repeats,
                 .Comp = ev,
                 .Owner = cal};
    return WriteDone{"created", "", Listed(o, reading)};
  };
  return Proposed{std::move(p), std::move(commit)};
}

base::Result<Proposed> DavSource::Propose(const base::Context& ctx, const Zone& reading, Instant now,
                                          const Request& req) {
  auto listed = List(ctx);
  if (!listed) return base::Fail(listed.error());
  const DavAccount& account = listed->first;
  const std::vector<DavCollection>& calendars = listed->second;
  std::map<std::string, std::string> names;
  for (const DavCollection& c : calendars) {
    std::string n = DavwriteTrim(c.Name);
    names[c.Path] = n.empty() ? c.Path : n;
  }
  if (req.Action == "create") return ProposeCreate(ctx, account, calendars, req, reading, now);

  // An id is a resource path with an optional occurrence key: /work/a.ics#20240610T070000Z gives
  // the path /work/a.ics and the key 20240610T070000Z.
  auto [path, key] = SplitID(req.ID);
  auto fetched = Fetch(ctx, account, path);
  if (!fetched) return base::Fail(fetched.error());
  // Compares the version the request was based on with the tag just fetched, so a change decided
  // on an older reading stops here, before anything is proposed.
  if (!SameVersion(req.Change.Version, fetched->ETag)) {
    return base::Fail(base::Errorf(
        "{} (it was {} when you read it, and is {} now): read it again with event, and make the change to what it is "
        "now",
        ErrChanged, req.Change.Version, fetched->ETag));
  }
  std::string calendar_path = ParentOf(path);
  std::string resource = path;
  // A CalDAV resource holds one series, so every UID in it maps to the resource's path. That makes
  // the ids Find builds match the one requested.
  SeriesOf series = [resource](const std::string&) { return resource; };
  auto found = Find(fetched->Object, calendar_path, series, req.ID, reading);
  if (!found) return base::Fail(found.error());

  Proposal p;
  p.Action = req.Action;
  auto named = names.find(calendar_path);
  p.Calendar = named == names.end() ? calendar_path : named->second;
  p.Title = DavwriteTrim(TextOf(found->Comp, ICAL_SUMMARY_PROPERTY));
  p.When = WhenText(found->Start, found->End, found->AllDay, reading);
  p.Attendees = AttendeesOf(found->Comp);
  if (found->Repeats) p.Scope = key.empty() ? "every occurrence" : "only this occurrence";
  auto notifies = Schedules(ctx, account, calendar_path);
  if (!notifies) return base::Fail(notifies.error());
  p.Notifies = *notifies;

  icalcomponent* cal = fetched->Object.get();
  // The component found may be an override, while an exception date or a new override has to be
  // based on the series.
  icalcomponent* master = MasterOf(cal, found->Comp);
  // Moving the fetched calendar hands over its owner and leaves the component tree in place, so
  // `cal` and `master` remain valid. The commits hold `read` to keep that tree alive.
  auto read = std::make_shared<Fetched>(std::move(*fetched));
  Occurrence occurrence = *found;

  if (req.Action == "delete") {
    Commit commit = [this, account, path, key, read, master, occurrence, reading,
                     now](const base::Context& c) -> base::Result<WriteDone> {
      if (key.empty()) {
        if (auto ok = Remove(c, account, path, *read); !ok) return base::Fail(ok.error());
        return WriteDone{"deleted", path, std::nullopt};
      }
      icalcomponent* obj = read->Object.get();
      // The override has to go as well as the series' own date: left behind, it would still show
      // as an occurrence. Removing a component hands its ownership back, so it is freed here.
      if (icalcomponent* ov = OverrideOf(obj, master, key, reading)) {
        icalcomponent_remove_component(obj, ov);
        icalcomponent_free(ov);
      }
      Instant at = occurrence.Start;
      // The exception must name the slot the series gave, not where an override moved it. If the
      // 09:00 occurrence was moved to 11:00, occurrence.Start is 11:00 but the key still says
      // 09:00. An eight-digit key is a date; the occurrence's start is used only if the key does
      // not read.
      if (auto m = ReadMomentValue(key, key.size() == 8 ? "DATE" : "DATE-TIME", "", obj, reading)) at = m->At;
      Add(master, SameStyle(First(master, ICAL_DTSTART_PROPERTY), ICAL_EXDATE_PROPERTY, at, obj, reading));
      Stamp(master, now);
      if (auto ok = Put(c, account, path, obj, read.get(), false); !ok) return base::Fail(ok.error());
      return WriteDone{"deleted", path + "#" + key, std::nullopt};
    };
    return Proposed{std::move(p), std::move(commit)};
  }

  // The edit is made now, in memory, because the proposal has to list each difference; the commit
  // only writes the result.
  auto changed = ApplyChange(cal, master, key, account.Address, reading, p, occurrence, req.Change, now);
  if (!changed) return base::Fail(changed.error());
  p.Attendees = AttendeesOf(*changed);
  std::string id = req.ID;
  Commit commit = [this, account, path, read, id, calendar_path, series,
                   reading](const base::Context& c) -> base::Result<WriteDone> {
    if (auto ok = Put(c, account, path, read->Object.get(), read.get(), false); !ok) return base::Fail(ok.error());
    // The key names the original slot, so an occurrence that was moved is still found under the
    // same id. If a new rule no longer yields it, the save has succeeded all the same and the
    // answer carries no event.
    auto again = Find(read->Object, calendar_path, series, id, reading);
    if (!again) return WriteDone{"changed", "", std::nullopt};
    return WriteDone{"changed", "", Listed(*again, reading)};
  };
  return Proposed{std::move(p), std::move(commit)};
}

}  // namespace kuv::calendartool
