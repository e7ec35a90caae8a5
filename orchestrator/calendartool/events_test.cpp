/*
 * Tests Expand, Find, SplitID and the two records built from an occurrence, against small
 * calendars written inline as iCalendar text. Most cases parse VEVENT blocks with EventsParse,
 * expand them over a fixed window and compare the ids that come back, since an id shows both the
 * event and which occurrence was kept. The rest look one occurrence up by its id and read its
 * fields. Windows are given as UTC instants, while the reading zone is passed separately and
 * decides how times and dates are shown. The tests share no state, so they can run in any order.
 */
#include "calendartool/events.h"
#include "calendartool/times_test.h"

#include <gtest/gtest.h>

#include "calendartool/errors.h"

namespace kuv::calendartool {
namespace {

using testing::At;

Zone Berlin() { return *LoadZone("Europe/Berlin"); }

// Wraps VEVENT blocks in the calendar envelope. Each block must end its own lines with CRLF,
// because the closing END line is appended directly after the text.
Calendar EventsParse(const std::string& events) {
  auto cal = ParseCalendar("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\n" + events + "END:VCALENDAR\r\n");
  EXPECT_TRUE(cal.has_value());
  return *cal;
}

// Sorts a copy by start and then title, so an expected list reads in time order whatever order
// Expand yields.
std::vector<std::string> Ids(const Expanded& e) {
  std::vector<Occurrence> list = e.Occurrences;
  SortOccurrences(list);
  std::vector<std::string> out;
  for (const Occurrence& o : list) out.push_back(o.ID);
  return out;
}

// Uses the UID itself as the series id, so expected ids read as the UID, plus "#" and a key for a
// repeating event.
const SeriesOf kByUID = [](const std::string& uid) { return uid; };

// Mondays in the window are 17, 24 and 31 March and 7 and 14 April; EXDATE removes the 7th. Ten
// o'clock local is 09:00Z before the clock change and 08:00Z after it, which is why the keys shift
// by an hour. The override keeps the key of the slot it replaces, 31 March 08:00Z, although it now
// takes place on 1 April.
TEST(Events, WeeklySeriesWithOverrideAndExclusionKeepsLocalTimeAcrossDaylightSaving) {
  // 10:00 Berlin every Monday from 17 March 2025: CET until 30 March, CEST after.
  Calendar cal = EventsParse(
      "BEGIN:VEVENT\r\nUID:w\r\nSUMMARY:Standup\r\nDTSTART;TZID=Europe/Berlin:20250317T100000\r\n"
      "DTEND;TZID=Europe/Berlin:20250317T103000\r\nRRULE:FREQ=WEEKLY;BYDAY=MO\r\n"
      "EXDATE;TZID=Europe/Berlin:20250407T100000\r\nEND:VEVENT\r\n"
      "BEGIN:VEVENT\r\nUID:w\r\nRECURRENCE-ID;TZID=Europe/Berlin:20250331T100000\r\nSUMMARY:Moved\r\n"
      "DTSTART;TZID=Europe/Berlin:20250401T140000\r\nDTEND;TZID=Europe/Berlin:20250401T150000\r\nEND:VEVENT\r\n");
  Expanded e = Expand(cal, "c", kByUID, At("2025-03-17T00:00:00Z"), Berlin(), At("2025-04-15T00:00:00Z"));
  EXPECT_TRUE(e.Problems.empty());
  EXPECT_EQ(Ids(e), (std::vector<std::string>{"w#20250317T090000Z", "w#20250324T090000Z", "w#20250331T080000Z",
                                              "w#20250414T080000Z"}));
  std::vector<Occurrence> list = e.Occurrences;
  SortOccurrences(list);
  // Sorting uses the moved start, 1 April 12:00Z, which still falls between 24 March and 14 April,
  // so the override is third.
  Event moved = Listed(list[2], Berlin());
  EXPECT_EQ(moved.Title, "Moved");
  EXPECT_EQ(moved.Start, "2025-04-01T14:00");
  EXPECT_EQ(moved.Series, "w");
  EXPECT_EQ(Listed(list[3], Berlin()).Start, "2025-04-14T10:00");
}

// The window is half open: an event ending exactly at 09:00Z is out, and so is one starting
// exactly at the closing midnight. An event without DTEND counts by its start alone. The all-day
// event began before the window but reaches into it, so it stays, while the cancelled one is
// dropped. Single events carry no key in their ids.
TEST(Events, WindowEdgesAndAllDayDays) {
  Calendar cal = EventsParse(
      "BEGIN:VEVENT\r\nUID:ends-at-from\r\nDTSTART:20250310T080000Z\r\nDTEND:20250310T090000Z\r\nEND:VEVENT\r\n"
      "BEGIN:VEVENT\r\nUID:starts-at-to\r\nDTSTART:20250311T000000Z\r\nDTEND:20250311T010000Z\r\nEND:VEVENT\r\n"
      "BEGIN:VEVENT\r\nUID:point\r\nDTSTART:20250310T120000Z\r\nEND:VEVENT\r\n"
      "BEGIN:VEVENT\r\nUID:day\r\nDTSTART;VALUE=DATE:20250310\r\nDTEND;VALUE=DATE:20250313\r\nEND:VEVENT\r\n"
      "BEGIN:VEVENT\r\nUID:cancelled\r\nSTATUS:cancelled\r\nDTSTART:20250310T100000Z\r\nEND:VEVENT\r\n");
  Zone utc = UTC();
  Expanded e = Expand(cal, "c", kByUID, At("2025-03-10T09:00:00Z"), utc, At("2025-03-11T00:00:00Z"));
  EXPECT_EQ(Ids(e), (std::vector<std::string>{"day", "point"}));
  for (const Occurrence& o : e.Occurrences) {
    if (o.ID != "day") continue;
    Event ev = Listed(o, utc);
    EXPECT_TRUE(ev.AllDay);
    EXPECT_EQ(ev.Start, "2025-03-10");
    // DTEND is exclusive in iCalendar, so 13 March in the file is shown as the 12th.
    EXPECT_EQ(ev.End, "2025-03-12");  // the last day covered
  }
}

// Nine days of minutes would be 12960 occurrences, so the series stops at its cap of 2000. The
// second event has no RRULE: its start counts along with its RDATEs, and the one on 1 March lies
// past the window.
TEST(Events, RuleBoundsAndRDateOnlySeries) {
  Calendar cal = EventsParse(
      "BEGIN:VEVENT\r\nUID:minutely\r\nDTSTART:20250101T000000Z\r\nRRULE:FREQ=MINUTELY\r\nEND:VEVENT\r\n"
      "BEGIN:VEVENT\r\nUID:dates\r\nDTSTART:20250102T090000Z\r\nDTEND:20250102T100000Z\r\n"
      "RDATE:20250105T090000Z,20250301T090000Z\r\nEND:VEVENT\r\n");
  Expanded e = Expand(cal, "c", kByUID, At("2025-01-01T00:00:00Z"), UTC(), At("2025-01-10T00:00:00Z"));
  size_t minutely = 0, dates = 0;
  for (const Occurrence& o : e.Occurrences) (o.ID.starts_with("minutely") ? minutely : dates)++;
  EXPECT_EQ(minutely, kMaxSeriesOccurrences);
  EXPECT_EQ(dates, 2u);  // the first start and the RDATE inside the window
}

// COUNT=4 covers 10 to 13 March, and excluded dates still use up the count, so the series ends on
// the 13th. Keys are dates in the reading zone: midnight in Berlin on the 10th is still the 9th in
// UTC.
TEST(Events, AllDaySeriesExcludesItsDates) {
  Calendar cal = EventsParse(
      "BEGIN:VEVENT\r\nUID:d\r\nDTSTART;VALUE=DATE:20250310\r\nRRULE:FREQ=DAILY;COUNT=4\r\n"
      "EXDATE;VALUE=DATE:20250311,20250312\r\nEND:VEVENT\r\n");
  Expanded e = Expand(cal, "c", kByUID, At("2025-03-01T00:00:00Z"), Berlin(), At("2025-04-01T00:00:00Z"));
  EXPECT_EQ(Ids(e), (std::vector<std::string>{"d#20250310", "d#20250313"}));
}

// An unknown TZID costs only its own event, which is reported as a problem while its neighbour is
// still listed.
TEST(Events, UnreadableEventsAreProblemsBesideTheOthers) {
  Calendar cal = EventsParse(
      "BEGIN:VEVENT\r\nUID:bad\r\nDTSTART;TZID=Nowhere/Special:20250310T090000\r\nEND:VEVENT\r\n"
      "BEGIN:VEVENT\r\nUID:good\r\nDTSTART:20250310T090000Z\r\nDTEND:20250310T100000Z\r\nEND:VEVENT\r\n");
  Expanded e = Expand(cal, "c", kByUID, At("2025-03-10T00:00:00Z"), UTC(), At("2025-03-11T00:00:00Z"));
  EXPECT_EQ(Ids(e), (std::vector<std::string>{"good"}));
  ASSERT_EQ(e.Problems.size(), 1u);
  EXPECT_TRUE(base::Is(e.Problems[0], ErrUnreadable));
  EXPECT_EQ(e.Problems[0].Message(),
            "an event could not be read: the time zone \"Nowhere/Special\" is not one this gateway knows");
}

// Each daily series has 364 starts in the window, well below the cap per series, so it is the
// shared budget of 100 that ends the call. One problem is expected, not one for each series left
// unread.
TEST(Events, BudgetStopsACallAndSaysSoOnce) {
  std::string many;
  for (int i = 0; i < 5; ++i) {
    many += "BEGIN:VEVENT\r\nUID:s" + std::to_string(i) +
            "\r\nDTSTART:20250101T090000Z\r\nRRULE:FREQ=DAILY\r\nEND:VEVENT\r\n";
  }
  Calendar cal = EventsParse(many);
  Budget budget(100);
  Expanded e = Expand(cal, "c", kByUID, At("2025-01-01T00:00:00Z"), UTC(), At("2025-12-31T00:00:00Z"), &budget);
  EXPECT_EQ(e.Occurrences.size(), 100u);
  ASSERT_EQ(e.Problems.size(), 1u);
  EXPECT_TRUE(e.Problems[0].SameAs(ErrTooMany));
}

// The split is at the last "#", and only when a recurrence key follows; a dashed date is no key,
// so that id stays whole.
TEST(Events, SplitIDAndFind) {
  EXPECT_EQ(SplitID("/cal/a.ics#20250310"), (std::pair<std::string, std::string>{"/cal/a.ics", "20250310"}));
  EXPECT_EQ(SplitID("x#y#20250310T090000Z"), (std::pair<std::string, std::string>{"x#y", "20250310T090000Z"}));
  EXPECT_EQ(SplitID("a#2025-03-10"), (std::pair<std::string, std::string>{"a#2025-03-10", ""}));

  Calendar cal = EventsParse(
      "BEGIN:VEVENT\r\nUID:u\r\nSUMMARY:Daily\r\nDTSTART;VALUE=DATE:20250301\r\nRRULE:FREQ=DAILY\r\nEND:VEVENT\r\n");
  // Ignores the UID and names the series by a path, so Find must match on what this function
  // returns.
  SeriesOf path = [](const std::string&) { return std::string("/cal/work/a.ics"); };
  auto o = Find(cal, "/cal/work/", path, "/cal/work/a.ics#20250310", Berlin());
  ASSERT_TRUE(o) << o.error().Message();
  EXPECT_EQ(Listed(*o, Berlin()).Start, "2025-03-10");
  auto month13 = Find(cal, "/cal/work/", path, "/cal/work/a.ics#20251310", Berlin());
  ASSERT_FALSE(month13);
  EXPECT_TRUE(base::Is(month13.error(), ErrNoEvent));
  // The series does have 10 March, but as a date; a key with a time matches none of its
  // occurrences.
  auto none = Find(cal, "/cal/work/", path, "/cal/work/a.ics#20250310T090000Z", Berlin());
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().Message().find("is not an occurrence of that event"), std::string::npos);
}

// Covers unescaping of commas and newlines, trimming of the trailing space, a "mailto:" prefix in
// either case, and PARTSTAT put in lower case. An id without a key finds a single event.
TEST(Events, DetailReadsPeopleAndText) {
  Calendar cal = EventsParse(
      "BEGIN:VEVENT\r\nUID:p\r\nSUMMARY:Plan\\, review\r\nDESCRIPTION:line one\\nline two \r\n"
      "DTSTART:20250310T090000Z\r\nORGANIZER;CN=Boss:MAILTO:boss@example.com\r\n"
      "ATTENDEE;CN=Ann;PARTSTAT=NEEDS-ACTION:mailto:ann@example.com\r\nATTENDEE:mailto:\r\nEND:VEVENT\r\n");
  auto o = Find(cal, "c", kByUID, "p", UTC());
  ASSERT_TRUE(o);
  Detail d = Detailed(*o, UTC());
  EXPECT_EQ(d.Listed.Title, "Plan, review");
  EXPECT_EQ(d.Description, "line one\nline two");
  EXPECT_EQ(d.Organizer, "boss@example.com");
  ASSERT_EQ(d.Attendees.size(), 2u);
  EXPECT_EQ(d.Attendees[0].Name, "Ann");
  EXPECT_EQ(d.Attendees[0].Response, "needs-action");
  // With no address after the prefix, the raw value is kept, so the attendee is still listed.
  EXPECT_EQ(d.Attendees[1].Email, "mailto:");
}

}  // namespace
}  // namespace kuv::calendartool
