/*
 * Describes a proposed calendar change for a person to read and applies the pieces of it to
 * iCalendar components. On the reading side, CardTitle, CardText and PreviewOf render a Proposal,
 * sharing Told for the sentence about attendees. On the writing side, SetText, SetWhen,
 * SetAttendees and Stamp edit an event in place, mostly by building a content line, parsing it
 * with PropertyFromLine and swapping it for the old property. SameVersion and WriteStatus compare
 * versions and turn the server's status into an error. Instants are shown in the reading zone
 * passed in.
 */
#include "calendartool/proposal.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <map>

#include "base/text.h"
#include "calendartool/errors.h"
#include "calendartool/events.h"

namespace kuv::calendartool {

namespace {

std::string Trim(std::string_view s) { return std::string(base::TrimSpace(s)); }

std::string Join(const std::vector<std::string>& list, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += sep;
    out += list[i];
  }
  return out;
}

// Weekdays count from Sunday as 0, matching the table, while months count from 1, hence the
// subtraction. 4 March 2025 gives "Tue 4 Mar 2025".
std::string DayText(date::local_days day) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  date::year_month_day ymd(day);
  return fmt::format("{} {} {} {}", kDays[date::weekday(day).c_encoding()], static_cast<unsigned>(ymd.day()),
                     kMonths[static_cast<unsigned>(ymd.month()) - 1], static_cast<int>(ymd.year()));
}

// Subtracting the day's midnight leaves the time of day. Seconds are dropped, not rounded:
// 09:05:59 reads "09:05".
std::string ClockText(date::local_seconds wall) {
  date::hh_mm_ss<std::chrono::seconds> tod(wall - date::floor<date::days>(wall));
  return fmt::format("{:02}:{:02}", tod.hours().count(), tod.minutes().count());
}

// A DATE value has no time part, so only the eight date digits are kept, such as 20250304.
std::string Stamp8(date::local_days day) { return IcalStamp(date::local_seconds(day)).substr(0, 8); }

std::string NameOf(icalproperty_kind kind) {
  const char* name = icalproperty_kind_to_string(kind);
  return name == nullptr ? "" : base::AsciiUpper(name);
}

// The old properties go even when the new one is null, so a line that failed to parse leaves the
// event without this property. Otherwise the event takes ownership of p.
void Replace(icalcomponent* ev, icalproperty_kind kind, icalproperty* p) {
  RemoveAll(ev, kind);
  if (p != nullptr) icalcomponent_add_property(ev, p);
}

}  // namespace

// The type is written with its namespace because inside the class the plain name Edit means this
// method. Both sides are trimmed, so whitespace at the ends doesn't show up in the change.
void Proposal::Edit(std::string what, std::string_view from, std::string_view to) {
  Edits.push_back(calendartool::Edit{std::move(what), Trim(from), Trim(to)});
}

// An action other than "create" or "update" is worded as a deletion, here and in Told.
std::string CardTitle(const Proposal& p) {
  if (p.Action == "create") return fmt::format("Add {} to {}", base::Quote(p.Title), p.Calendar);
  if (p.Action == "update") return fmt::format("Change {}", base::Quote(p.Title));
  return fmt::format("Delete {}", base::Quote(p.Title));
}

// No attendees means no sentence, and both renderings then leave the line out. Notifies is tested
// before the action, since a server that sends nothing needs the same wording whatever the change.
std::string Told(const Proposal& p) {
  if (p.Attendees.empty()) return "";
  std::string who = Join(p.Attendees, ", ");
  if (!p.Notifies) {
    return fmt::format("This calendar server tells nobody: {} are listed on the event and not sent anything by it.",
                       who);
  }
  if (p.Action == "create") return fmt::format("The calendar server sends invitations to {}.", who);
  if (p.Action == "update") return fmt::format("The calendar server tells {} of the change.", who);
  return fmt::format("The calendar server tells {} it is cancelled.", who);
}

// Text made only of whitespace counts as none.
std::string OrNone(std::string_view text) {
  std::string t = Trim(text);
  return t.empty() ? "(none)" : t;
}

std::string CardText(const Proposal& p) {
  std::vector<std::string> lines;
  if (p.Action == "create") {
    lines.push_back("Calendar " + p.Calendar);
    lines.push_back("When " + p.When);
  } else {
    // An existing event is identified first, with its scope in brackets when there is one; a new
    // event has only its calendar and time to lead with.
    std::string first = fmt::format("Event {}, {}", p.Title, p.When);
    if (!p.Scope.empty()) first += fmt::format(" ({})", p.Scope);
    lines.push_back(first);
    lines.push_back("Calendar " + p.Calendar);
  }
  if (!p.Where.empty()) lines.push_back("Where " + p.Where);
  if (!p.Repeats.empty()) lines.push_back("Repeats " + p.Repeats);
  if (!p.Description.empty()) {
    lines.emplace_back();
    lines.push_back(p.Description);
  }
  for (const Edit& e : p.Edits) {
    // A description can run over several lines, so only the new text is shown, under its own
    // heading. Other edits fit on one line, such as "Where Room 1 -> (none)" when the place is
    // cleared.
    if (e.What == "Description") {
      lines.emplace_back("Description changed:");
      lines.push_back(OrNone(e.To));
    } else {
      lines.push_back(fmt::format("{} {} -> {}", e.What, OrNone(e.From), OrNone(e.To)));
    }
  }
  if (std::string told = Told(p); !told.empty()) lines.push_back(told);
  return Join(lines, "\n");
}

// Action, title and time are present even when empty; the other fields appear only when they have
// content.
base::Json PreviewOf(const Proposal& p) {
  base::Json j = base::Json::object();
  j["action"] = p.Action;
  if (!p.Calendar.empty()) j["calendar"] = p.Calendar;
  j["title"] = p.Title;
  j["when"] = p.When;
  auto text = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  text("scope", p.Scope);
  text("where", p.Where);
  text("repeats", p.Repeats);
  text("description", p.Description);
  if (!p.Edits.empty()) {
    base::Json list = base::Json::array();
    for (const Edit& e : p.Edits) {
      base::Json ej = base::Json::object();
      ej["what"] = e.What;
      if (!e.From.empty()) ej["from"] = e.From;
      // Unlike "from", the new value is written even when empty, so a reader of the JSON can see
      // that the field is being cleared.
      ej["to"] = e.To;
      list.push_back(std::move(ej));
    }
    j["changes"] = std::move(list);
  }
  if (!p.Attendees.empty()) j["attendees"] = p.Attendees;
  text("told", Told(p));
  return j;
}

std::string WhenText(Instant start, Instant end, bool all_day, const Zone& reading) {
  if (all_day) {
    auto first = date::floor<date::days>(reading.Local(start));
    // The end of an all-day event is exclusive, so the last day shown is one earlier. From 4 March
    // to 5 March is one day and shows a single date; from 4 March to 7 March shows 4 to 6 March.
    auto last = first + date::days(DaysBetween(start, end, reading) - 1);
    if (last == first) return DayText(first) + " (all day)";
    return fmt::format("{} to {} (all day)", DayText(first), DayText(last));
  }
  auto a = reading.Local(start), b = reading.Local(end);
  auto da = date::floor<date::days>(a), db = date::floor<date::days>(b);
  // The end's date is left out only when both fall on the same day in the reading zone. An event
  // from 22:00 to midnight therefore names the next day, with 00:00.
  if (da == db) return fmt::format("{}, {} to {} ({})", DayText(da), ClockText(a), ClockText(b), reading.Name);
  return fmt::format("{}, {} to {}, {} ({})", DayText(da), ClockText(a), DayText(db), ClockText(b), reading.Name);
}

// Sixteen random bytes become 32 hexadecimal characters. RAND_bytes reports success only with 1,
// and on failure the buffer must not be used as an id.
base::Result<std::string> NewUID() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    return base::Fail(base::Errorf("could not make an id for the event: {}", base::Error("the random source failed")));
  }
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

// Blank text removes the property altogether. The trimmed copy is made before the removal, so text
// that points into the old property is still readable. Escaping is needed because the value is
// parsed back from a content line.
void SetText(icalcomponent* ev, icalproperty_kind kind, std::string_view text) {
  std::string t = Trim(text);
  RemoveAll(ev, kind);
  if (t.empty()) return;
  if (icalproperty* p = PropertyFromLine(NameOf(kind) + ":" + EscapeText(t))) icalcomponent_add_property(ev, p);
}

// A zone definition already in the calendar under the same TZID is kept as it stands, whatever
// year is asked for; the year only shapes a newly built one.
void EnsureZone(icalcomponent* cal, const Zone& zone, int year) {
  for (icalcomponent* tz : Children(cal, ICAL_VTIMEZONE_COMPONENT)) {
    if (TextOf(tz, ICAL_TZID_PROPERTY) == zone.Name) return;
  }
  icalcomponent* tz = Vtimezone(zone, year);
  icalcomponent* first = icalcomponent_get_first_component(cal, ICAL_ANY_COMPONENT);
  if (first == nullptr) {
    icalcomponent_add_component(cal, tz);
    return;
  }
  // libical appends children; the zone goes ahead of the events it serves.
  std::vector<icalcomponent*> rest;
  // The children are listed before being detached, since removing them during the walk would
  // disturb libical's iterator. Detaching doesn't free them, and adding them back in list order
  // keeps their sequence behind the new zone.
  for (icalcomponent* c = first; c != nullptr; c = icalcomponent_get_next_component(cal, ICAL_ANY_COMPONENT)) {
    rest.push_back(c);
  }
  for (icalcomponent* c : rest) icalcomponent_remove_component(cal, c);
  icalcomponent_add_component(cal, tz);
  for (icalcomponent* c : rest) icalcomponent_add_component(cal, c);
}

// Writes one of three forms: a bare date, a local time with TZID, or UTC when no zone is given.
// For example, 08:00 UTC on 4 March 2025 in Europe/Berlin becomes
// DTSTART;TZID=Europe/Berlin:20250304T090000. An all-day date is taken in the given zone, or in
// UTC without one, which decides the day for instants near midnight.
void SetWhen(icalcomponent* cal, icalcomponent* ev, icalproperty_kind kind, Instant t, bool all_day,
             const std::optional<Zone>& zone) {
  std::string name = NameOf(kind);
  std::string line;
  if (all_day) {
    Zone in = zone.value_or(UTC());
    line = fmt::format("{};VALUE=DATE:{}", name, Stamp8(date::floor<date::days>(in.Local(t))));
  } else if (zone) {
    line = fmt::format("{};TZID={}:{}", name, zone->Name, IcalStamp(zone->Local(t)));
  } else {
    line = fmt::format("{}:{}", name, IcalUTC(t));
  }
  Replace(ev, kind, PropertyFromLine(line));
  // Only the TZID form refers to a zone definition, so only then must the calendar contain one.
  if (!all_day && zone) {
    EnsureZone(cal, *zone, static_cast<int>(date::year_month_day(date::floor<date::days>(zone->Local(t))).year()));
  }
}

// Builds a property for a new instant in the notation of an existing one: date, UTC, zoned or
// floating. The result isn't attached to anything, so the caller must add or free it. A null
// existing property has no value or zone and ends in the floating form.
icalproperty* SameStyle(icalproperty* existing, icalproperty_kind kind, Instant t, icalcomponent* cal,
                        const Zone& reading) {
  std::string name = NameOf(kind);
  std::string value = Trim(RawValue(existing));
  std::string tzid = ParamOf(existing, ICAL_TZID_PARAMETER);
  std::string line;
  // The length check also recognises a bare date such as 20250304 that lacks VALUE=DATE. Dates are
  // settled before the suffix and zone tests because they carry no time to convert.
  if (ValueType(existing) == "DATE" || value.size() == 8) {
    line = fmt::format("{};VALUE=DATE:{}", name, Stamp8(date::floor<date::days>(reading.Local(t))));
  } else if (value.ends_with('Z')) {
    line = fmt::format("{}:{}", name, IcalUTC(t));
  } else if (!tzid.empty()) {
    auto z = ZoneNamed(tzid, cal);
    Zone in = z ? *z : reading;
    // ParamOf removed any quotes, so an identifier containing a semicolon, colon or comma gets
    // them back; otherwise the line would be split in the wrong place.
    std::string param = tzid.find_first_of(";:,") == std::string::npos ? tzid : "\"" + tzid + "\"";
    line = fmt::format("{};TZID={}:{}", name, param, IcalStamp(in.Local(t)));
  } else {
    line = fmt::format("{}:{}", name, IcalStamp(reading.Local(t)));
  }
  return PropertyFromLine(line);
}

std::vector<std::string> AttendeesOf(icalcomponent* ev) {
  std::vector<std::string> out;
  for (icalproperty* p : Properties(ev, ICAL_ATTENDEE_PROPERTY)) out.push_back(PersonOf(p).Email);
  return out;
}

// Existing attendees are detached first and put back only if listed, so people who stay keep their
// answers and other parameters. Addresses are matched trimmed and in lower case. An empty list
// clears the attendees and leaves the organizer alone.
base::Result<void> SetAttendees(icalcomponent* ev, const std::vector<std::string>& addresses,
                                std::string_view own_address) {
  std::map<std::string, icalproperty*> known;
  std::vector<icalproperty*> current = Properties(ev, ICAL_ATTENDEE_PROPERTY);
  for (icalproperty* p : current) {
    icalcomponent_remove_property(ev, p);
    // When two entries share an address, the later one is kept for matching; the earlier has no
    // parent at the end and is freed by release.
    known[base::AsciiLower(PersonOf(p).Email)] = p;
  }
  // Having no parent marks a property that was detached and not put back. Each way out calls this,
  // and after the loop it must come last, because running it sooner would free entries still to be
  // reattached.
  auto release = [&] {
    for (icalproperty* p : current) {
      if (icalproperty_get_parent(p) == nullptr) icalproperty_free(p);
    }
  };
  if (addresses.empty()) {
    release();
    return {};
  }
  if (own_address.empty()) {
    release();
    return base::Fail("this account has no address of its own to invite people from: the server did not give one");
  }
  // An organizer already on the event is kept, so editing the guests doesn't change whose event it
  // is.
  if (First(ev, ICAL_ORGANIZER_PROPERTY) == nullptr) {
    if (icalproperty* org = PropertyFromLine(fmt::format("ORGANIZER:mailto:{}", own_address))) {
      icalcomponent_add_property(ev, org);
    }
  }
  for (const std::string& a : addresses) {
    std::string t = Trim(a);
    auto it = known.find(base::AsciiLower(t));
    if (it != known.end() && icalproperty_get_parent(it->second) == nullptr) {
      icalcomponent_add_property(ev, it->second);
      continue;
    }
    // The matched property is already back on the event, and it can have only one parent, so a
    // repeated address gets a copy.
    if (it != known.end()) {
      icalcomponent_add_property(ev, icalproperty_new_clone(it->second));
      continue;
    }
    if (icalproperty* p = PropertyFromLine(fmt::format("ATTENDEE;PARTSTAT=NEEDS-ACTION;RSVP=TRUE:mailto:{}", t))) {
      icalcomponent_add_property(ev, p);
    }
  }
  release();
  return {};
}

// Marks the event as revised by renewing DTSTAMP and raising SEQUENCE by one: "3" becomes 4, and a
// missing number becomes 1.
void Stamp(icalcomponent* ev, Instant now) {
  Replace(ev, ICAL_DTSTAMP_PROPERTY, PropertyFromLine("DTSTAMP:" + IcalUTC(now)));
  int64_t seq = 0;
  std::string raw = Trim(RawValue(First(ev, ICAL_SEQUENCE_PROPERTY)));
  if (!raw.empty()) {
    try {
      size_t used = 0;
      seq = std::stoll(raw, &used);
      // stoll accepts leading digits and ignores what follows, so "3x" would pass as 3. Comparing
      // the length used treats it as unreadable, and counting restarts from 0, as it does for text
      // that throws.
      if (used != raw.size()) seq = 0;
    } catch (const std::exception&) {
      seq = 0;
    }
  }
  Replace(ev, ICAL_SEQUENCE_PROPERTY, PropertyFromLine(fmt::format("SEQUENCE:{}", seq + 1)));
}

// Accepts the rule with or without its name, so "RRULE:FREQ=DAILY" gives "FREQ=DAILY". A missing
// value and "none" both give an empty string, so a caller that must tell "unchanged" from "stop
// repeating" has to look at the optional itself.
std::string RepeatRule(const std::optional<std::string>& repeat) {
  if (!repeat) return "";
  std::string t = Trim(*repeat);
  if (t.size() >= 6 && t.starts_with("RRULE:")) t = Trim(t.substr(6));
  if (base::EqualFoldAscii(t, "none")) return "";
  return t;
}

// An empty current version never matches, not even an empty earlier one, since two unknown
// versions prove nothing about the event being unchanged.
bool SameVersion(std::string_view read, std::string_view now) {
  return !base::TrimSpace(now).empty() && base::TrimSpace(read) == base::TrimSpace(now);
}

// 412 means the precondition sent with the write no longer held, so the advice is to read again.
// Redirects also end in the last message, where doing must be a verb phrase: "could not delete the
// event: the server answered 403 Forbidden".
base::Result<void> WriteStatus(int status, std::string_view status_line, std::string_view doing) {
  if (status >= 200 && status < 300) return {};
  if (status == 404 || status == 410) return base::Fail(base::Errorf("{}: it is no longer there", ErrNoEvent));
  if (status == 412) {
    return base::Fail(base::Errorf("{}: read it again with event, and make the change to what it is now", ErrChanged));
  }
  return base::Fail(fmt::format("could not {}: the server answered {}", doing, status_line));
}

}  // namespace kuv::calendartool
