/*
 * Checks the text of approval cards and the in-place editing of iCalendar events, with no server
 * involved. The editing test passes one event through the setters in turn, so each step sees what
 * the earlier ones left in it: times, then attendees, then the stamp. Its last lines check the
 * small helpers for repeat texts, versions and HTTP statuses.
 */
#include "calendartool/proposal.h"
#include "calendartool/times_test.h"

#include <gtest/gtest.h>

#include "calendartool/errors.h"

namespace kuv::calendartool {
namespace {

using testing::At;

TEST(Proposal, CardOfAnUpdate) {
  // The title holds quotes because the two texts treat them differently: CardTitle quotes and
  // escapes it, while CardText puts it in plain.
  Proposal p{.Action = "update", .Calendar = "Work", .Title = "Say \"hi\"", .When = "Fri 7 Mar 2025 (all day)"};
  p.Edit("Title", "Say \"hi\"", " Planning ");
  p.Edit("Where", "Room 1", "");
  p.Edit("Description", "", "New text");
  p.Attendees = {"ann@example.com"};
  EXPECT_EQ(CardTitle(p), "Change \"Say \\\"hi\\\"\"");
  EXPECT_EQ(CardText(p),
            "Event Say \"hi\", Fri 7 Mar 2025 (all day)\nCalendar Work\nTitle Say \"hi\" -> Planning\n"
            "Where Room 1 -> (none)\nDescription changed:\nNew text\n"
            "This calendar server tells nobody: ann@example.com are listed on the event and not sent anything by it.");
  base::Json preview = PreviewOf(p);
  // An emptied field stays an empty string in the preview; only the card's text turns it into
  // "(none)".
  EXPECT_EQ(preview["changes"][1], (base::Json{{"what", "Where"}, {"from", "Room 1"}, {"to", ""}}));
  p.Notifies = true;
  EXPECT_EQ(Told(p), "The calendar server tells ann@example.com of the change.");
}

TEST(Proposal, WhenTexts) {
  Zone berlin = *LoadZone("Europe/Berlin");
  // The end of an all-day event is exclusive: 23:00Z is midnight in Berlin, so this runs from 7
  // March up to 8 March and covers one day.
  EXPECT_EQ(WhenText(At("2025-03-06T23:00:00Z"), At("2025-03-07T23:00:00Z"), true, berlin), "Fri 7 Mar 2025 (all day)");
  EXPECT_EQ(WhenText(At("2025-03-06T23:00:00Z"), At("2025-03-09T23:00:00Z"), true, berlin),
            "Fri 7 Mar 2025 to Sun 9 Mar 2025 (all day)");
  EXPECT_EQ(WhenText(At("2025-03-07T08:30:00Z"), At("2025-03-07T09:30:00Z"), false, berlin),
            "Fri 7 Mar 2025, 09:30 to 10:30 (Europe/Berlin)");
  // The end, midnight UTC, is 01:00 on the next day in Berlin, so it needs a date of its own.
  EXPECT_EQ(WhenText(At("2025-03-07T21:00:00Z"), At("2025-03-08T00:00:00Z"), false, berlin),
            "Fri 7 Mar 2025, 22:00 to Sat 8 Mar 2025, 01:00 (Europe/Berlin)");
}

TEST(Proposal, EditingEvents) {
  Calendar cal = *ParseCalendar(
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:u\r\nSEQUENCE:4\r\n"
      "ATTENDEE;CN=Ann;PARTSTAT=ACCEPTED:mailto:Ann@Example.com\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
  icalcomponent* ev = Children(cal.get(), ICAL_VEVENT_COMPONENT).front();
  Zone berlin = *LoadZone("Europe/Berlin");
  SetWhen(cal.get(), ev, ICAL_DTSTART_PROPERTY, At("2025-03-07T08:30:00Z"), false, berlin);
  SetWhen(cal.get(), ev, ICAL_DTEND_PROPERTY, At("2025-03-07T09:30:00Z"), false, berlin);
  // Both times use the same zone, and the second call must not add its definition again.
  EXPECT_EQ(Children(cal.get(), ICAL_VTIMEZONE_COMPONENT).size(), 1u);
  EXPECT_EQ(RawValue(First(ev, ICAL_DTSTART_PROPERTY)), "20250307T093000");
  EXPECT_EQ(ParamOf(First(ev, ICAL_DTSTART_PROPERTY), ICAL_TZID_PARAMETER), "Europe/Berlin");

  // Ann is matched despite the different case of her address and keeps her answer; Bob is new and
  // is asked for one.
  ASSERT_TRUE(SetAttendees(ev, {"ann@example.com", "bob@example.com"}, "me@example.com"));
  std::vector<icalproperty*> people = Properties(ev, ICAL_ATTENDEE_PROPERTY);
  ASSERT_EQ(people.size(), 2u);
  EXPECT_EQ(ParamOf(people[0], ICAL_PARTSTAT_PARAMETER), "ACCEPTED");
  EXPECT_EQ(ParamOf(people[1], ICAL_PARTSTAT_PARAMETER), "NEEDS-ACTION");
  EXPECT_EQ(ParamOf(people[1], ICAL_RSVP_PARAMETER), "TRUE");
  EXPECT_EQ(RawValue(First(ev, ICAL_ORGANIZER_PROPERTY)), "mailto:me@example.com");

  // Without an own address the call fails, and the earlier attendees are gone from the event all
  // the same.
  EXPECT_FALSE(SetAttendees(ev, {"x@example.com"}, ""));
  EXPECT_TRUE(Properties(ev, ICAL_ATTENDEE_PROPERTY).empty());

  Stamp(ev, At("2025-03-01T00:00:00Z"));
  EXPECT_EQ(RawValue(First(ev, ICAL_SEQUENCE_PROPERTY)), "5");
  EXPECT_EQ(RawValue(First(ev, ICAL_DTSTAMP_PROPERTY)), "20250301T000000Z");

  EXPECT_EQ(RepeatRule(std::string("RRULE:FREQ=DAILY")), "FREQ=DAILY");
  EXPECT_EQ(RepeatRule(std::string("  None ")), "");
  // Only the upper-case prefix is taken off.
  EXPECT_EQ(RepeatRule(std::string("rrule:FREQ=DAILY")), "rrule:FREQ=DAILY");
  EXPECT_FALSE(SameVersion("", "\"a\""));
  EXPECT_TRUE(SameVersion(" \"a\" ", "\"a\""));
  auto gone = WriteStatus(410, "410 Gone", "save the event");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(base::Is(gone.error(), ErrNoEvent));
  EXPECT_EQ(WriteStatus(500, "500 Internal Server Error", "save the event").error().Message(),
            "could not save the event: the server answered 500 Internal Server Error");
}

}  // namespace
}  // namespace kuv::calendartool
