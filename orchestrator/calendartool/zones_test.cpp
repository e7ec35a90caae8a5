/*
 * Checks the zone functions against the real zone database: names in each form a calendar may use
 * resolve to one IANA name, and IANA names map back to Windows ones. A custom name resolves only
 * through the calendar that defines it. The last test follows a zone the other way, into the text
 * of the VTIMEZONE written for it, and pins the small formatting helpers that such text is built
 * on.
 */
#include "calendartool/zones.h"

#include <gtest/gtest.h>

#include "calendartool/ical.h"

namespace kuv::calendartool {
namespace {

TEST(Zones, NamesResolveAsCalendarsWriteThem) {
  struct Case {
    const char* given;
    const char* zone;
  };
  const Case cases[] = {
      {"Europe/Berlin", "Europe/Berlin"},
      {"\" Europe/Berlin \"", "Europe/Berlin"},
      {"/softwarestudio.org/Olson_20011030_5/America/New_York", "America/New_York"},
      {"/prefix/America/Argentina/Buenos_Aires", "America/Argentina/Buenos_Aires"},
      {"W. Europe Standard Time", "Europe/Berlin"},
  };
  // No calendar is passed, so each name must resolve by its own text: quotes and spaces stripped,
  // a path prefix dropped, or a Windows name mapped. The assertion stops the test before an empty
  // result is dereferenced.
  for (const Case& c : cases) {
    auto z = ZoneNamed(c.given, nullptr);
    ASSERT_TRUE(z) << c.given;
    EXPECT_EQ(z->Name, c.zone) << c.given;
  }
  EXPECT_EQ(WindowsName("Europe/Berlin"), "W. Europe Standard Time");
  EXPECT_EQ(WindowsName("UTC"), "UTC");
  EXPECT_EQ(WindowsName("Nowhere/Special"), "");
  EXPECT_EQ(WindowsZone("Eastern Standard Time"), "America/New_York");

  // An empty name is an error, not UTC, and the message still quotes it.
  auto empty = ZoneNamed("", nullptr);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "the time zone \"\" is not one this gateway knows");
}

TEST(Zones, CustomZoneOfTheCalendar) {
  auto cal = ParseCalendar(
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VTIMEZONE\r\nTZID:Custom Paris\r\nX-LIC-LOCATION:Europe/Paris\r\n"
      "BEGIN:STANDARD\r\nDTSTART:19701025T030000\r\nTZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\nEND:STANDARD\r\n"
      "END:VTIMEZONE\r\nEND:VCALENDAR\r\n");
  ASSERT_TRUE(cal);
  auto z = ZoneNamed("Custom Paris", cal->get());
  ASSERT_TRUE(z);
  EXPECT_EQ(z->Name, "Europe/Paris");
  // Europe/Paris stands only in the X-LIC-LOCATION property, so without the calendar the same name
  // must fail.
  EXPECT_FALSE(ZoneNamed("Custom Paris", nullptr));
}

// The writer puts the parts of a rule in its own order.
TEST(Zones, VtimezoneOfAYear) {
  icalcomponent* tz = Vtimezone(*LoadZone("Europe/Berlin"), 2025);
  char* text = icalcomponent_as_ical_string_r(tz);
  std::string s(text);
  // The _r variant hands its buffer to the caller, so it is copied into a string and released
  // here, as is the component.
  icalmemory_free_buffer(text);
  icalcomponent_free(tz);
  EXPECT_NE(s.find("TZID:Europe/Berlin"), std::string::npos) << s;
  // The start times are wall-clock times under the offset before the change: 02:00 at +0100 in
  // March and 03:00 at +0200 in October, both 01:00 UTC.
  EXPECT_NE(s.find("BEGIN:DAYLIGHT\r\nDTSTART:19700330T020000\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\n"
                   "TZNAME:CEST\r\nRRULE:FREQ=YEARLY;BYDAY=-1SU;BYMONTH=3"),
            std::string::npos)
      << s;
  EXPECT_NE(s.find("BEGIN:STANDARD\r\nDTSTART:19701026T030000\r\nTZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\n"
                   "TZNAME:CET\r\nRRULE:FREQ=YEARLY;BYDAY=-1SU;BYMONTH=10"),
            std::string::npos)
      << s;

  icalcomponent* utc = Vtimezone(UTC(), 2025);
  // UTC has no changes of offset, so one STANDARD part describes the whole year.
  EXPECT_EQ(icalcomponent_count_components(utc, ICAL_XSTANDARD_COMPONENT), 1);
  EXPECT_EQ(icalcomponent_count_components(utc, ICAL_XDAYLIGHT_COMPONENT), 0);
  icalcomponent_free(utc);

  // 19800 seconds are 5 hours and 30 minutes; -18000 are 5 hours west.
  EXPECT_EQ(UtcOffset(19800), "+0530");
  EXPECT_EQ(UtcOffset(-18000), "-0500");
  // 9 March 2025 is the second Sunday of March; 30 March 2025 the last.
  EXPECT_EQ(WeekOfMonth(date::local_days(date::year{2025} / 3 / 9)), "2SU");
  // The 30th is also the fifth Sunday, but the last week of a month is written as -1.
  EXPECT_EQ(WeekOfMonth(date::local_days(date::year{2025} / 3 / 30)), "-1SU");
}

}  // namespace
}  // namespace kuv::calendartool
