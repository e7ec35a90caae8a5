/*
 * Holds the argument checks, window defaults, listing and failure wording of the calendar tool to
 * exact results, with no source or network involved. Parse, WindowOf, ListOf and Failure are
 * called directly, and the current time is passed in as a value, so a run gives the same answer on
 * each day. The sentences compared are what the caller of the tool reads, so a change of wording
 * in the actions needs the same change here. The listing test builds its events as calendar text
 * and sends them through ParseCalendar and Expand before ListOf sees them.
 */
#include "calendartool/actions.h"
#include "calendartool/times_test.h"

#include <gtest/gtest.h>

#include "calendartool/errors.h"
#include "calendartool/template.h"

namespace kuv::calendartool {
namespace {

using testing::At;

// Gives the refusal's text, or an empty string when Parse accepts, so that one table can hold both
// refused and accepted arguments.
std::string Error(std::string_view args) {
  auto r = Parse(args);
  return r ? "" : r.error().Message();
}

TEST(Actions, ArgumentsAreCheckedBeforeAnySourceIsAsked) {
  struct Case {
    const char* args;
    // Empty means that Parse must accept the arguments.
    const char* error;
  };
  // Built by a loop because it needs 101 attendees, one more than kMaxAttendees allows. The
  // addresses all differ, so the count would stay 101 even if repeats were dropped.
  std::string many = R"({"action":"create","title":"t","start":"2025-03-10","attendees":[)";
  for (int i = 0; i < 101; ++i) many += (i > 0 ? "," : "") + std::string("\"p") + std::to_string(i) + "@example.com\"";
  many += "]}";
  // Several rows stand in pairs on both sides of a border: limit 250 passes and 251 fails. A date
  // in "to" counts as a whole day, so 2025-03-10 to 2026-03-10 covers 366 days and passes, while
  // one day more is refused.
  const Case cases[] = {
      {R"([1])", "the arguments are not valid JSON"},
      {R"({"action":"events","limit":"5"})", "the arguments are not valid JSON"},
      {R"({})", "action is required: calendars, events, event, create, update or delete"},
      {R"({"action":"Events"})", "unknown action \"Events\": use calendars, events, event, create, update or delete"},
      {R"({"action":"event"})", "event needs the id of an event, from a list of events"},
      {R"({"action":"events","limit":-1})", "limit must be between 1 and 250"},
      {R"({"action":"events","limit":251})", "limit must be between 1 and 250"},
      {R"({"action":"events","limit":250})", ""},
      {R"({"action":"events","from":"2025-03-10","to":"2026-03-10"})", ""},
      {R"({"action":"events","from":"2025-03-10","to":"2026-03-11"})",
       "one call reads at most a year: narrow from and to"},
      {R"({"action":"events","from":"2025-03-10T10:00","to":"2025-03-10T10:00"})", "to must be after from"},
      {R"({"action":"events","from":"2025-03-10T10:00Z"})",
       "from must be a date written YYYY-MM-DD, or a time written YYYY-MM-DDTHH:MM"},
      {R"({"action":"create","start":"2025-03-10"})", "create needs a title"},
      {R"({"action":"create","title":"a\nb","start":"2025-03-10"})", "the title must be one line"},
      {R"({"action":"create","title":"t","start":"2025-03-10","end":"2025-03-10T10:00"})",
       "start and end must both be dates (an all-day event) or both be times"},
      {R"({"action":"create","title":"t","start":"2025-03-10","end":"2025-03-09"})",
       "end is the last day, and must not be before start"},
      {R"({"action":"create","title":"t","start":"2025-03-10","end":"2025-03-10"})", ""},
      {R"({"action":"create","title":"t","start":"2025-03-10 09:30"})", ""},
      {R"({"action":"create","title":"t","start":"2025-03-10","attendees":["Ann <ann@example.com>"]})",
       "\"Ann <ann@example.com>\" in attendees is not an email address: give each as name@example.com"},
      {R"({"action":"create","title":"t","start":"2025-03-10","repeat":"RRULE:FREQ=WEEKLY;BYDAY=MO"})", ""},
      {R"({"action":"create","title":"t","start":"2025-03-10","repeat":"BYDAY=MO"})",
       "repeat is a rule like FREQ=WEEKLY;BYDAY=MO or FREQ=MONTHLY;COUNT=6, and it needs FREQ"},
      {R"({"action":"create","title":"t","start":"2025-03-10","repeat":"FREQ=DAILY;dtstart=20250101"})",
       "repeat takes the rule alone: the event's start is start"},
      {R"({"action":"update","id":"a","version":"v"})",
       "update needs something to change: title, start, end, location, description, attendees or repeat"},
      {R"({"action":"update","id":"a","version":"v","location":""})", ""},
      {R"({"action":"update","id":"a","location":"x"})",
       "update needs the version the event had when you read it: read it with event first, so the change is made to "
       "the event as it is"},
      {R"({"action":"update","id":"a#20250310","version":"v","repeat":"none"})",
       "repeat changes a whole series: use the series' id (series, on the occurrence)"},
      {R"({"action":"update","id":"a","version":"v","repeat":"none"})", ""},
      {R"({"action":"delete","version":"v"})", "delete needs the id of the event, from a list of events"},
  };
  for (const Case& c : cases) EXPECT_EQ(Error(c.args), c.error) << c.args;
  EXPECT_EQ(Error(many), "an event can invite at most 100 people; this one has 101");
  // The first 56 characters reach exactly to the colon and space after "takes". What follows is
  // the reason the rule was turned down, which this test leaves open.
  EXPECT_EQ(Error(R"({"action":"create","title":"t","start":"2025-03-10","repeat":"FREQ=SOMETIMES"})").substr(0, 56),
            "repeat \"FREQ=SOMETIMES\" is not a rule a calendar takes: ");
}

// The clock stands at 12:00 in Berlin on the day before summer time starts, so a window counted in
// local days and one counted in hours end at different instants. The default week runs to 12:00
// local on 5 April, which is 10:00 UTC and 167 hours later, while a time alone gives 24 real
// hours, from 11:00 UTC to 11:00 UTC.
TEST(Actions, WindowDefaultsInTheReadingZone) {
  Zone berlin = *LoadZone("Europe/Berlin");
  base::Time now = At("2025-03-29T11:00:00Z");
  struct Case {
    const char* from;
    const char* to;
    const char* start;  // UTC
    const char* end;
  };
  const Case cases[] = {
      // The coming week from now; Berlin moves to summer time on 30 March.
      {"", "", "2025-03-29T11:00:00Z", "2025-04-05T10:00:00Z"},
      // A date alone is that whole day, 23 hours long here.
      {"2025-03-30", "", "2025-03-29T23:00:00Z", "2025-03-30T22:00:00Z"},
      {"2025-03-30", "2025-03-30", "2025-03-29T23:00:00Z", "2025-03-30T22:00:00Z"},
      // A time alone is the next 24 hours.
      {"2025-03-29T12:00", "", "2025-03-29T11:00:00Z", "2025-03-30T11:00:00Z"},
  };
  for (const Case& c : cases) {
    auto w = WindowOf(c.from, c.to, berlin, now);
    ASSERT_TRUE(w) << c.from;
    EXPECT_EQ(w->From, At(c.start)) << c.from << " " << c.to;
    EXPECT_EQ(w->To, At(c.end)) << c.from << " " << c.to;
  }
}

TEST(Actions, ListingPagesAndFilters) {
  std::string text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n";
  // Two events for each day from 1 to 30 March, both at 09:00: i = 0 and 1 fall on the 1st, i = 58
  // and 59 on the 30th. The even one is "Team review", the odd one "review of the team".
  for (int i = 0; i < 60; ++i) {
    text += fmt::format(
        "BEGIN:VEVENT\r\nUID:e{}\r\nSUMMARY:{}\r\nDTSTART:202503{:02}T090000Z\r\nDTEND:202503{:02}T100000Z\r\n"
        "END:VEVENT\r\n",
        i, i % 2 == 0 ? "Team review" : "review of the team", i / 2 + 1, i / 2 + 1);
  }
  text += "END:VCALENDAR\r\n";
  Calendar cal = *ParseCalendar(text);
  Zone utc = UTC();
  Instant from = At("2025-03-01T00:00:00Z"), to = At("2025-04-01T00:00:00Z");
  Expanded e = Expand(
      cal, "c", [](const std::string& uid) { return uid; }, from, utc, to);
  // Limit stays 0 here, since Parse has not filled the request, and ListOf must then fall back to
  // kDefaultLimit, 50.
  Request req;
  // ListOf takes the occurrences by value, so the same expansion can be handed to each of the
  // three calls in this test.
  Found all = ListOf(e.Occurrences, {}, from, req, to, utc);
  EXPECT_EQ(all.Matched, 60u);
  ASSERT_EQ(all.Events.size(), 50u);
  // Fifty events at two a day end on 25 March, so the next page starts from 09:00 that day.
  // Starting at the last listed event, not after it, keeps others with the same start from being
  // lost, at the price of a repeat.
  EXPECT_EQ(
      all.Next,
      "These are the first 50 of 60 events between 2025-03-01T00:00 and 2025-04-01T00:00 (UTC), in time order. To "
      "list the rest, ask again with from 2025-03-25T09:00 (that event is listed again). To read one in full, use "
      "event with its id.");
  // Same start: by title, byte by byte.
  EXPECT_EQ(all.Events[0].Title, "Team review");
  // Capital T is byte 0x54 and small r is 0x72, so "Team review" comes first. An order that
  // ignored case would turn the two round.
  EXPECT_EQ(all.Events[1].Title, "review of the team");

  // Case is ignored but the words must stand together in this order: the 30 even events match, and
  // "review of the team" does not.
  req.Text = "TEAM REVIEW";
  // A problem passed beside the occurrences is counted in Unread and its text closes the Next
  // sentence, even though the 30 matches fit on one page.
  Found some = ListOf(e.Occurrences, {ErrTooMany}, from, req, to, utc);
  EXPECT_EQ(some.Matched, 30u);
  EXPECT_EQ(some.Unread, 1u);
  EXPECT_TRUE(some.Next.ends_with(
      " 1 event(s) here could not be read: this stretch holds more events than one call reads: narrow from and to."));

  // With no match, Next must name the narrowing that was in force: a set Calendar gives "on that
  // calendar", and the search text is quoted back.
  req.Text = "nothing like it";
  req.Calendar = "c";
  EXPECT_EQ(ListOf(e.Occurrences, {}, from, req, to, utc).Next,
            "No event on that calendar between 2025-03-01T00:00 and 2025-04-01T00:00 (UTC) has \"nothing like it\" in "
            "its title, place or description. Widen from and to, or leave text out.");
}

// The kind follows the known error wrapped inside the message, and the config's driver chooses
// which advice, if any, is added about the password. An error that wraps none of the known ones is
// "failed" with its text unchanged.
TEST(Actions, FailuresBecomeResultsOfTheirKind) {
  Config caldav{.Driver = "caldav"}, icloud{.Driver = "icloud"}, ical{.Driver = "ical"};
  auto refused = base::Errorf("{} ({})", ErrRefused, "401 Unauthorized");
  struct Case {
    base::Error err;
    Config config;
    const char* kind;
    const char* text;
  };
  const Case cases[] = {
      {refused, caldav, "failed",
       "the calendar server refused the sign-in (401 Unauthorized). The password on the tool needs replacing"},
      {refused, icloud, "failed",
       "the calendar server refused the sign-in (401 Unauthorized). The app-specific password on the tool needs "
       "replacing"},
      {refused, ical, "failed", "the calendar server refused the sign-in (401 Unauthorized)"},
      {base::Errorf("{}: x", ErrUnreachable), caldav, "transient", "the calendar server could not be reached: x"},
      {base::Errorf("{}: x", ErrChanged), caldav, "bad_arguments", "the event has changed since it was read: x"},
      {base::Error("odd"), caldav, "failed", "odd"},
  };
  for (const Case& c : cases) {
    auto r = Failure(c.err, c.config);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Err, c.kind) << c.text;
    auto j = base::Json::parse(r->Content);
    EXPECT_EQ(j["error"], c.text);
    // The string_view compares characters; two plain char pointers would compare addresses. The
    // retry field may stand in transient results alone.
    EXPECT_EQ(j.contains("retry"), std::string_view(c.kind) == "transient");
  }
}

}  // namespace
}  // namespace kuv::calendartool
