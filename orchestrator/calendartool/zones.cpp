/*
 * Turns the time zone names found in calendars into tz database zones, converts between instants
 * and wall times, and writes a zone back out as a VTIMEZONE component. Names go through a chain of
 * attempts that ends in the calendar's own zone definitions. Windows names rest on a table parsed
 * from embedded XML at first use and shared from then on. For output, the offset changes of one
 * year are found by search and each becomes a yearly rule.
 */
#include "calendartool/zones.h"

#include <fmt/format.h>
#include <pugixml.hpp>

#include <map>
#include <mutex>

#include "base/text.h"
#include "calendartool/ical.h"

namespace kuv::calendartool {

extern const unsigned char kWindowsZonesXML[];
extern const std::size_t kWindowsZonesXMLSize;

namespace {

// The two maps are not mirror images: a Windows name has one default entry, while many IANA names
// can lead back to the same Windows name. The std::less<> comparison allows lookups by string_view
// without building a string.
struct ZoneTable {
  std::map<std::string, std::string, std::less<>> to_iana;
  std::map<std::string, std::string, std::less<>> to_windows;
};

// Parsed once, even with several threads calling. If the XML does not load, the table stays empty
// and lookups simply find nothing.
const ZoneTable& Table() {
  static std::once_flag once;
  static ZoneTable table;
  std::call_once(once, [] {
    pugi::xml_document doc;
    if (!doc.load_buffer(kWindowsZonesXML, kWindowsZonesXMLSize)) return;
    auto zones = doc.child("supplementalData").child("windowsZones").child("mapTimezones");
    for (pugi::xml_node z : zones.children("mapZone")) {
      std::string other = z.attribute("other").value();
      std::string territory = z.attribute("territory").value();
      std::string type = z.attribute("type").value();
      // Territory 001 marks the default row for the whole world; the regional rows feed only the
      // way back. As emplace keeps an existing entry, the first row wins for a repeated key.
      if (territory == "001") table.to_iana.emplace(other, type);
      for (const std::string& name : base::Split(type, " ")) {
        if (!name.empty()) table.to_windows.emplace(name, other);
      }
    }
  });
  return table;
}

std::string StripQuotesAndBlanks(std::string_view name) {
  while (!name.empty() && name.front() == '"') name.remove_prefix(1);
  while (!name.empty() && name.back() == '"') name.remove_suffix(1);
  return std::string(base::TrimSpace(name));
}

// Keeps month, day and time but sets the year to 1970, so that the yearly rule starts far back: 30
// March 2025 at 02:00 gives 19700330T020000.
std::string Wall1970(date::local_seconds wall) {
  auto day = date::floor<date::days>(wall);
  date::year_month_day ymd(day);
  date::hh_mm_ss<std::chrono::seconds> tod(wall - day);
  return fmt::format("1970{:02}{:02}T{:02}{:02}{:02}", static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()), tod.hours().count(), tod.minutes().count(),
                     tod.seconds().count());
}

int OffsetAt(const Zone& z, Instant t) { return static_cast<int>(z.TZ->get_info(t).offset.count()); }

}  // namespace

date::local_seconds Zone::Local(Instant t) const { return TZ->to_local(t); }

// A wall time that occurs twice gives the earlier instant: in Berlin, 02:30 on 26 October 2025
// uses the first offset, +2 hours, and becomes 00:30Z. The skipped 02:30 on 30 March 2025 becomes
// 01:00Z, when the clocks change.
Instant Zone::At(date::local_seconds wall) const {
  auto info = TZ->get_info(wall);
  switch (info.result) {
    case date::local_info::unique: return Instant(wall.time_since_epoch() - info.first.offset);
    case date::local_info::ambiguous: return Instant(wall.time_since_epoch() - info.first.offset);
    default: return info.second.begin;  // skipped: the change itself
  }
}

Zone UTC() {
  static const Zone utc{date::locate_zone("UTC"), "UTC"};
  return utc;
}

std::optional<Zone> LoadZone(std::string_view name) {
  if (name.empty()) return std::nullopt;
  // locate_zone throws for a name it does not have; callers try several spellings, so that must be
  // an ordinary empty result.
  try {
    return Zone{date::locate_zone(name), std::string(name)};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Tries the name as given, then its last path parts, then the Windows table, and last the
// calendar's own definitions. From "/example.org/2025/Europe/Berlin" the last two parts load. The
// calendar may be null, which skips the last attempt.
base::Result<Zone> ZoneNamed(std::string_view given, icalcomponent* cal) {
  std::string name = StripQuotesAndBlanks(given);
  if (auto z = LoadZone(name)) return *z;
  std::string_view trimmed = name;
  while (!trimmed.empty() && trimmed.front() == '/') trimmed.remove_prefix(1);
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  std::vector<std::string> parts = base::Split(trimmed, "/");
  if (parts.size() >= 2) {
    size_t n = parts.size();
    // Three parts go first for zones such as America/Argentina/Buenos_Aires, whose last two parts
    // alone name no zone.
    if (n >= 3) {
      if (auto z = LoadZone(parts[n - 3] + "/" + parts[n - 2] + "/" + parts[n - 1])) return *z;
    }
    if (auto z = LoadZone(parts[n - 2] + "/" + parts[n - 1])) return *z;
  }
  if (std::string iana = WindowsZone(name); !iana.empty()) {
    // A default mapping may list several names; the first is the zone.
    std::string first = base::Split(iana, " ").front();
    if (auto z = LoadZone(first)) return *z;
  }
  if (cal != nullptr) {
    for (icalcomponent* tz : Children(cal, ICAL_VTIMEZONE_COMPONENT)) {
      if (TextOf(tz, ICAL_TZID_PROPERTY) != name) continue;
      icalproperty* loc = First(tz, ICAL_X_PROPERTY);
      // Leaves loc at the X-LIC-LOCATION property, or null when the definition has none and the
      // next one is tried.
      for (; loc != nullptr; loc = icalcomponent_get_next_property(tz, ICAL_X_PROPERTY)) {
        const char* x = icalproperty_get_x_name(loc);
        if (x != nullptr && std::string_view(x) == "X-LIC-LOCATION") break;
      }
      if (loc == nullptr) continue;
      if (auto z = LoadZone(base::TrimSpace(TextValue(loc)))) return *z;
    }
  }
  return base::Fail(fmt::format("the time zone {} is not one this gateway knows", base::Quote(name)));
}

std::string WindowsZone(std::string_view windows_name) {
  const ZoneTable& t = Table();
  auto it = t.to_iana.find(windows_name);
  return it == t.to_iana.end() ? "" : it->second;
}

std::string WindowsName(std::string_view iana_name) {
  if (iana_name == "UTC") return "UTC";
  const ZoneTable& t = Table();
  auto it = t.to_windows.find(iana_name);
  return it == t.to_windows.end() ? "" : it->second;
}

// Compares offsets a day apart over the UTC year and returns the changes in time order, each as
// the first second with the new offset.
std::vector<Instant> ChangesIn(const Zone& zone, int year) {
  std::vector<Instant> out;
  Instant start = date::sys_days(date::year{year} / 1 / 1);
  Instant end = date::sys_days(date::year{year + 1} / 1 / 1);
  int offset = OffsetAt(zone, start);
  for (Instant step = start; step < end; step += std::chrono::hours(24)) {
    Instant next = step + std::chrono::hours(24);
    int after = OffsetAt(zone, next);
    if (after == offset) continue;
    Instant low = step, high = next;
    // Throughout, low still has the old offset and high no longer does. A day of 86400 seconds
    // takes about 17 halvings to close to one second, and high is then the change.
    while (high - low > std::chrono::seconds(1)) {
      Instant mid = low + (high - low) / 2;
      if (OffsetAt(zone, mid) == offset) {
        low = mid;
      } else {
        high = mid;
      }
    }
    out.push_back(high);
    offset = after;
  }
  return out;
}

// Gives the BYDAY value of a yearly rule. A week after Sunday 30 March 2025 is April, so it is
// "-1SU", the last Sunday; 9 March 2025 gives (9 - 1) / 7 + 1 = 2, so "2SU".
std::string WeekOfMonth(date::local_seconds wall) {
  static constexpr const char* kCodes[] = {"SU", "MO", "TU", "WE", "TH", "FR", "SA"};
  auto day = date::floor<date::days>(wall);
  date::year_month_day ymd(day);
  date::year_month_day later(day + date::days(7));
  const char* code = kCodes[date::weekday(day).c_encoding()];
  if (later.month() != ymd.month()) return fmt::format("-1{}", code);
  return fmt::format("{}{}", (static_cast<unsigned>(ymd.day()) - 1) / 7 + 1, code);
}

// The sign is taken off first so that the divisions work on a positive number: -12600 gives 3
// hours and 30 minutes, "-0330".
std::string UtcOffset(int seconds_east) {
  int a = seconds_east < 0 ? -seconds_east : seconds_east;
  return fmt::format("{}{:02}{:02}", seconds_east < 0 ? "-" : "+", a / 3600, (a % 3600) / 60);
}

// A kind other than DAYLIGHT, in any case, becomes STANDARD. Lines that do not parse are left out,
// and the caller must attach or free the component.
icalcomponent* Observance(std::string_view kind, std::string_view start, int before, int after,
                          std::string_view abbreviation, std::string_view rule) {
  std::string name = base::AsciiUpper(kind);
  icalcomponent* c = icalcomponent_new(name == "DAYLIGHT" ? ICAL_XDAYLIGHT_COMPONENT : ICAL_XSTANDARD_COMPONENT);
  auto add = [&](const std::string& line) {
    if (icalproperty* p = PropertyFromLine(line)) icalcomponent_add_property(c, p);
  };
  add(fmt::format("DTSTART:{}", start));
  add(fmt::format("TZOFFSETFROM:{}", UtcOffset(before)));
  add(fmt::format("TZOFFSETTO:{}", UtcOffset(after)));
  if (!abbreviation.empty()) add(fmt::format("TZNAME:{}", EscapeText(abbreviation)));
  if (!rule.empty()) add(fmt::format("RRULE:{}", rule));
  return c;
}

icalcomponent* Vtimezone(const Zone& zone, int year) {
  icalcomponent* tz = icalcomponent_new(ICAL_VTIMEZONE_COMPONENT);
  if (icalproperty* p = PropertyFromLine("TZID:" + EscapeText(zone.Name))) icalcomponent_add_property(tz, p);
  icalproperty* loc = icalproperty_new_x(zone.Name.c_str());
  // This is the property ZoneNamed looks for, so a calendar written here can be resolved again.
  icalproperty_set_x_name(loc, "X-LIC-LOCATION");
  icalcomponent_add_property(tz, loc);
  std::vector<Instant> changes = ChangesIn(zone, year);
  for (Instant t : changes) {
    int before = OffsetAt(zone, t - std::chrono::seconds(1));
    auto info = zone.TZ->get_info(t);
    int after = static_cast<int>(info.offset.count());
    // The start is written in the wall time before the change. For Berlin in March 2025, 01:00Z
    // plus the old 3600 seconds is 02:00, which gives BYMONTH=3 and BYDAY=-1SU.
    date::local_seconds wall(t.time_since_epoch() + std::chrono::seconds(before));
    auto day = date::floor<date::days>(wall);
    std::string rule = fmt::format("FREQ=YEARLY;BYMONTH={};BYDAY={}",
                                   static_cast<unsigned>(date::year_month_day(day).month()), WeekOfMonth(wall));
    icalcomponent_add_component(tz, Observance(info.save != std::chrono::minutes(0) ? "DAYLIGHT" : "STANDARD",
                                               Wall1970(wall), before, after, info.abbrev, rule));
  }
  // A zone without changes that year still gets one observance, with equal offsets on both sides
  // and no rule.
  if (changes.empty()) {
    auto info = zone.TZ->get_info(zone.At(date::local_days(date::year{year} / 1 / 1)));
    int off = static_cast<int>(info.offset.count());
    icalcomponent_add_component(tz, Observance("STANDARD", "19700101T000000", off, off, info.abbrev, ""));
  }
  return tz;
}

}  // namespace kuv::calendartool
