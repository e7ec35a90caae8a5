/*
 * Runs GoogleSource against a local server that imitates the calendar API, checking both what the
 * source returns and which requests it sent. A typical test fills fixture_ with calendars and
 * events, builds a source on its address, calls it and then reads the fixture's request log.
 * Writes take two steps, Propose and then Commit, so a test can count the requests between them or
 * change the event before the second. The log grows through a test until Forget() clears it, so an
 * index or a count into it depends on every call made before.
 */
#include "calendartool/google.h"

#include <gtest/gtest.h>

#include "calendartool/actions.h"
#include "calendartool/errors.h"
#include "calendartool/google_fixture_test.h"
#include "calendartool/times_test.h"

namespace kuv::calendartool {
namespace {

using testing::At;

// Stands in for a real sign-in: it hands out fixed tokens and never fails. Renewal gives a
// different token, so a request repeated after a renewal can be told from the first.
class StaticGrant : public tool::Grant {
 public:
  base::Result<std::string> Token(const base::Context&) override { return "g1"; }
  base::Result<std::string> Renew(const base::Context&, std::string_view) override { return "g2"; }
};

// The id doubles as the summary, so a calendar's shown name equals its id unless a test adds a
// summaryOverride.
base::Json Cal(const std::string& id, const std::string& role, bool primary, bool selected) {
  return {{"id", id}, {"summary", id}, {"accessRole", role}, {"primary", primary}, {"selected", selected}};
}

// The times are passed on unchecked, so a test can also build an event whose start cannot be read,
// such as "soon".
base::Json Timed(const std::string& id, const char* start, const char* end) {
  return {{"id", id}, {"summary", id}, {"start", {{"dateTime", start}}}, {"end", {{"dateTime", end}}}};
}

// Every test gets its own fixture and therefore its own server, with an empty request log and no
// events left from another test.
class Google : public ::testing::Test {
 protected:
  // Each call builds a fresh source with its own client and grant, all talking to the same
  // fixture, which must outlive it because it holds the server.
  GoogleSource Source() {
    return GoogleSource(std::make_shared<Client>(ClientOptions{}), fixture_.Base(), std::make_shared<StaticGrant>());
  }
  // Builds the request through Parse instead of filling the struct by hand, so the tests propose
  // exactly what the tool's JSON arguments lead to.
  Request Ask(const std::string& args) {
    auto r = Parse(args);
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    return *r;
  }

  testing::GoogleFixture fixture_;
  // Berlin is one hour ahead of UTC on the March dates used here, as summer time starts on 30
  // March 2025. So 09:00 local is 08:00Z.
  Zone berlin_ = *LoadZone("Europe/Berlin");
  base::Context ctx_ = base::Context::Background();
};

// The shared check needs a way to build the source and a maker for the i-th calendar; only
// calendar 0 is made primary.
TEST_F(Google, CalendarListIsReadToItsHundredthPageAndNoFurther) {
  testing::CheckListStopsAtAHundredPages(
      fixture_, [this] { return Source(); },
      [](int i) { return Cal("c" + std::to_string(i), "owner", i == 0, false); });
  // Asking for the lowest role "reader" leaves out calendars whose details this account may not
  // read.
  EXPECT_EQ(fixture_.Requests().front().Query.at("minAccessRole"), "reader");
}

// With no calendar named, a calendar is read if it is primary or selected. The primary one here is
// not selected and still counts, while "hidden" is neither and has to be named.
TEST_F(Google, WindowReadsShownCalendarsOrTheOneNamed) {
  base::Json hidden = Cal("hidden", "owner", false, false);
  // The padding checks that the override is trimmed as well as preferred to the summary; Calendars
  // must answer "Side".
  hidden["summaryOverride"] = "  Side  ";
  fixture_.Calendars({Cal("me@example.com", "owner", true, false), Cal("team", "reader", false, true), hidden});
  fixture_.Put("me@example.com", Timed("a", "2025-03-10T09:00:00+01:00", "2025-03-10T10:00:00+01:00"));
  fixture_.Put("team", Timed("b", "2025-03-10T11:00:00Z", "2025-03-10T12:00:00Z"));
  fixture_.Put("hidden", Timed("c", "2025-03-10T11:00:00Z", "2025-03-10T12:00:00Z"));
  base::Json gone = Timed("d", "2025-03-10T11:00:00Z", "2025-03-10T12:00:00Z");
  // A cancelled event must vanish without a trace: it is neither an occurrence nor a problem in
  // the results below.
  gone["status"] = "cancelled";
  fixture_.Put("team", gone);
  // An event that cannot be read must not fail the window. It is reported in Problems while its
  // neighbour "b" is still returned.
  base::Json broken = Timed("e", "soon", "2025-03-10T12:00:00Z");
  fixture_.Put("team", broken);

  auto source = Source();
  auto all = source.Window(ctx_, "", At("2025-03-10T00:00:00Z"), At("2025-03-11T00:00:00Z"), berlin_);
  ASSERT_TRUE(all.has_value()) << all.error().Message();
  std::vector<std::string> ids;
  for (const Occurrence& o : all->Occurrences) ids.push_back(o.ID);
  // Ids are the calendar id and the event id joined by "/", which is the form One and Propose take
  // back.
  EXPECT_EQ(ids, (std::vector<std::string>{"me@example.com/a", "team/b"}));
  ASSERT_EQ(all->Problems.size(), 1u);
  EXPECT_TRUE(base::Is(all->Problems[0], ErrUnreadable));
  // 09:00 at +01:00 is the instant 08:00Z.
  EXPECT_EQ(all->Occurrences[0].Start, At("2025-03-10T08:00:00Z"));
  auto events = fixture_.Requests();
  EXPECT_EQ(events[1].Query.at("singleEvents"), "true");
  EXPECT_EQ(events[1].Query.at("maxResults"), "2500");
  EXPECT_EQ(events[1].Query.at("timeMin"), "2025-03-10T00:00:00Z");

  // Naming a calendar overrides the choice by primary and selected.
  auto named = source.Window(ctx_, "hidden", At("2025-03-10T00:00:00Z"), At("2025-03-11T00:00:00Z"), berlin_);
  ASSERT_TRUE(named.has_value()) << named.error().Message();
  ASSERT_EQ(named->Occurrences.size(), 1u);
  EXPECT_EQ(named->Occurrences[0].ID, "hidden/c");

  // A name that is not in the calendar list is an error and not an empty window, so a mistyped id
  // cannot pass for a free day.
  auto unknown = source.Window(ctx_, "nope", At("2025-03-10T00:00:00Z"), At("2025-03-11T00:00:00Z"), berlin_);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(base::Is(unknown.error(), ErrNoCalendar));

  auto calendars = source.Calendars(ctx_);
  ASSERT_TRUE(calendars.has_value());
  EXPECT_FALSE((*calendars)[0].ReadOnly);
  EXPECT_TRUE((*calendars)[1].ReadOnly);
  EXPECT_EQ((*calendars)[2].Name, "Side");
}

// Reaching a limit gives a shorter window and no error. Three page sizes reach different ends: a
// total past 2000, a total of exactly 2000, and the page limit.
TEST_F(Google, WindowStopsPagingAtItsLimitsWithoutFailing) {
  fixture_.Calendars({Cal("a", "owner", true, false), Cal("b", "owner", false, true)});
  char id[16];
  for (int i = 0; i < 2300; ++i) {
    // Zero padding keeps the ids in numeric order in the fixture's sorted map, and "a2299" with
    // its terminator fits the buffer easily.
    std::snprintf(id, sizeof id, "a%04d", i);
    fixture_.Put("a", Timed(id, "2025-03-10T09:00:00Z", "2025-03-10T10:00:00Z"));
  }
  // One event in a second shown calendar is enough to reveal whether reading goes on there after
  // the limit: it would raise the counts below by one.
  fixture_.Put("b", Timed("b1", "2025-03-10T09:00:00Z", "2025-03-10T10:00:00Z"));
  auto source = Source();
  // Pages of 900: the third page is asked for at 1800 and used whole.
  fixture_.EventsPerPage(900);
  auto w = source.Window(ctx_, "", At("2025-03-10T00:00:00Z"), At("2025-03-11T00:00:00Z"), berlin_);
  ASSERT_TRUE(w.has_value()) << w.error().Message();
  // The pages hold 900, 900 and 500 events. The limit is looked at between pages, so the total may
  // pass 2000; calendar b is then not read, or this would be 2301.
  EXPECT_EQ(w->Occurrences.size(), 2300u);
  fixture_.EventsPerPage(1000);
  w = source.Window(ctx_, "", At("2025-03-10T00:00:00Z"), At("2025-03-11T00:00:00Z"), berlin_);
  ASSERT_TRUE(w.has_value()) << w.error().Message();
  // Two pages of 1000 reach the limit exactly, which already stops the reading, so the other 300
  // events are left out.
  EXPECT_EQ(w->Occurrences.size(), 2000u) << "no page after 2000, not even of the next calendar";
  EXPECT_EQ(fixture_.Requests().back().Path, "/calendar/v3/calendars/a/events");

  fixture_.EventsPerPage(1);
  // Clears the log so that the count below covers this one call.
  fixture_.Forget();
  w = source.Window(ctx_, "a", At("2025-03-10T00:00:00Z"), At("2025-03-11T00:00:00Z"), berlin_);
  ASSERT_TRUE(w.has_value()) << w.error().Message();
  // One event a page makes the page limit bind long before the occurrence limit: 100 pages give
  // 100 events out of 2300.
  EXPECT_EQ(w->Occurrences.size(), 100u);
  EXPECT_EQ(fixture_.Requests().size(), 101u) << "the calendar list and 100 pages";
}

// Covers an all-day event, a series and one occurrence of it, then ids that must be refused and a
// cancelled event.
TEST_F(Google, EventsReadAsCalDAVOnesDo) {
  fixture_.Calendars({Cal("me@example.com", "owner", true, true)});
  fixture_.Put(
      "me@example.com",
      {{"id", "day"}, {"summary", "Holiday"}, {"start", {{"date", "2025-03-10"}}}, {"end", {{"date", "2025-03-11"}}}});
  // The EXDATE line stands before the RRULE on purpose: taking the first recurrence line as the
  // rule would give the wrong text.
  fixture_.Put("me@example.com",
               {{"id", "series"},
                {"summary", "Standup"},
                {"recurrence", {"EXDATE;TZID=Europe/Berlin:20250317T100000", "RRULE:FREQ=WEEKLY;BYDAY=MO"}},
                {"start", {{"dateTime", "2025-03-10T10:00:00+01:00"}}},
                {"end", {{"dateTime", "2025-03-10T10:15:00+01:00"}}}});
  // An occurrence carries recurringEventId but no recurrence of its own, so the rule expected
  // below has to come from the series event.
  fixture_.Put("me@example.com",
               {{"id", "series_20250324T090000Z"},
                {"summary", "Standup"},
                {"recurringEventId", "series"},
                {"status", "confirmed"},
                {"htmlLink", "https://calendar.example/e"},
                {"organizer", {{"email", "boss@example.com"}}},
                {"attendees",
                 {{{"email", "ann@example.com"}, {"displayName", "Ann"}, {"responseStatus", "needsAction"}},
                  {{"email", "bob@example.com"}, {"responseStatus", "accepted"}}}},
                {"start", {{"dateTime", "2025-03-24T10:00:00+01:00"}}},
                {"end", {{"dateTime", "2025-03-24T10:15:00+01:00"}}}});
  auto source = Source();

  auto day = source.One(ctx_, "me@example.com/day", berlin_);
  ASSERT_TRUE(day.has_value()) << day.error().Message();
  EXPECT_TRUE(day->AllDay);
  // An all-day date begins at midnight in the reading zone, and midnight of 10 March in Berlin is
  // 23:00Z the day before.
  EXPECT_EQ(day->Start, At("2025-03-09T23:00:00Z"));
  // The end date is exclusive: from the 10th to the 11th is one day.
  EXPECT_EQ(DaysBetween(day->Start, day->End, berlin_), 1);
  // Target is the path as sent, before unescaping, so this shows that "@" goes out as it is.
  EXPECT_EQ(fixture_.Requests().back().Target, "/calendar/v3/calendars/me@example.com/events/day");

  auto one = source.One(ctx_, "me@example.com/series_20250324T090000Z", berlin_);
  ASSERT_TRUE(one.has_value()) << one.error().Message();
  EXPECT_EQ(one->Series, "me@example.com/series");
  Detail d = Detailed(*one, berlin_);
  EXPECT_EQ(d.Repeat, "FREQ=WEEKLY;BYDAY=MO");
  EXPECT_EQ(d.Status, "confirmed");
  EXPECT_EQ(d.Link, "https://calendar.example/e");
  EXPECT_EQ(d.Organizer, "boss@example.com");
  ASSERT_EQ(d.Attendees.size(), 2u);
  EXPECT_EQ(d.Attendees[0].Name, "Ann");
  // Google's "needsAction" is turned into the hyphenated form that both hosted sources share.
  EXPECT_EQ(d.Attendees[0].Response, "needs-action");
  EXPECT_EQ(d.Attendees[1].Response, "accepted");

  auto series = source.One(ctx_, "me@example.com/series", berlin_);
  ASSERT_TRUE(series.has_value());
  EXPECT_EQ(Detailed(*series, berlin_).Repeat, "FREQ=WEEKLY;BYDAY=MO") << "the EXDATE line is not a rule";

  // An id with an empty half or without a "/" has to be refused before anything is sent, which the
  // empty log proves.
  fixture_.Forget();
  for (const char* bad : {"me@example.com/", "/day", "day"}) {
    auto refused = source.One(ctx_, bad, berlin_);
    ASSERT_FALSE(refused.has_value()) << bad;
    EXPECT_TRUE(base::Is(refused.error(), ErrNoEvent)) << bad;
  }
  EXPECT_TRUE(fixture_.Requests().empty());

  // This event has no start or end, yet the answer must be the cancellation, so the status has to
  // be looked at before the times.
  fixture_.Put("me@example.com", {{"id", "off"}, {"status", "cancelled"}});
  auto off = source.One(ctx_, "me@example.com/off", berlin_);
  ASSERT_FALSE(off.has_value());
  EXPECT_EQ(off.error().Message(), "there is no such event: it was cancelled");
}

// Each reserved character becomes its percent code, "/" giving %2F, so an id cannot add a path
// element or start a query.
TEST_F(Google, IdsAreEscapedAsOnePathElement) {
  EXPECT_EQ(EventPath("a@b.c", "x/y;z,w?q r"), "/calendars/a@b.c/events/x%2Fy%3Bz%2Cw%3Fq%20r");
}

// The read-only calendar is listed first and is selected, so a create that names no calendar must
// look for the primary one instead of taking the first.
TEST_F(Google, CreatesGoToTheirCalendarAfterApproval) {
  base::Json shared = Cal("shared", "reader", false, true);
  shared["summaryOverride"] = "Family";
  fixture_.Calendars({shared, Cal("me@example.com", "owner", true, true)});
  auto source = Source();

  // Adding to a read-only calendar fails at the proposal, before anyone is asked to approve it,
  // and the message uses the overriding name.
  auto refused =
      source.Propose(ctx_, berlin_, At("2025-03-01T00:00:00Z"),
                     Ask(R"({"action":"create","calendar":"shared","title":"x","start":"2025-03-10T09:00"})"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(base::Is(refused.error(), ErrForbidden));
  EXPECT_EQ(
      refused.error().Message(),
      "the calendar server does not let this account do that: Family can be read and not added to by this account");

  auto proposed =
      source.Propose(ctx_, berlin_, At("2025-03-01T00:00:00Z"),
                     Ask(R"({"action":"create","title":" Plan ","start":"2025-03-10T09:00","repeat":"FREQ=WEEKLY"})"));
  ASSERT_TRUE(proposed.has_value()) << proposed.error().Message();
  EXPECT_EQ(proposed->Proposal.Calendar, "me@example.com");
  EXPECT_TRUE(proposed->Proposal.Notifies);
  // Taken between proposal and commit, so that the count after it shows the commit costing exactly
  // one request.
  size_t before = fixture_.Requests().size();
  auto done = proposed->Commit(ctx_);
  ASSERT_TRUE(done.has_value()) << done.error().Message();
  EXPECT_EQ(done->Done, "created");
  ASSERT_TRUE(done->Event.has_value());
  // The event is read back from the server's answer and shown as wall time in the reading zone,
  // with no offset.
  EXPECT_EQ(done->Event->Start, "2025-03-10T09:00");
  auto sent = fixture_.Requests();
  ASSERT_EQ(sent.size(), before + 1);
  EXPECT_EQ(sent.back().Method, "POST");
  EXPECT_EQ(sent.back().Path, "/calendar/v3/calendars/me@example.com/events");
  EXPECT_EQ(sent.back().Query.at("sendUpdates"), "none");
  EXPECT_EQ(sent.back().Body["summary"], "Plan");
  // The offset fixes the instant, while the zone name lets the weekly rule keep 09:00 on the clock
  // when summer time begins.
  EXPECT_EQ(sent.back().Body["start"],
            (base::Json{{"dateTime", "2025-03-10T09:00:00+01:00"}, {"timeZone", "Europe/Berlin"}}));
  EXPECT_EQ(sent.back().Body["recurrence"], base::Json::array({"RRULE:FREQ=WEEKLY"}));
  // No attendees were asked for, so the field is left out and not sent as an empty list.
  EXPECT_FALSE(sent.back().Body.contains("attendees"));

  // Without a primary calendar a create has no default, even though the one calendar listed is
  // owned and selected.
  fixture_.Calendars({Cal("other", "owner", false, true)});
  auto nowhere = source.Propose(ctx_, berlin_, At("2025-03-01T00:00:00Z"),
                                Ask(R"({"action":"create","title":"x","start":"2025-03-10"})"));
  ASSERT_FALSE(nowhere.has_value());
  EXPECT_TRUE(base::Is(nowhere.error(), ErrNoCalendar));
}

// Follows one event through a change that alters nothing, a change that is committed, one
// overtaken before its commit, and one proposed on an old version.
TEST_F(Google, ChangesCarryTheTagTheyWereProposedOn) {
  fixture_.Calendars({Cal("me@example.com", "owner", true, true)});
  fixture_.Put("me@example.com", {{"id", "s"},
                                  {"summary", "Review"},
                                  {"recurrence", {"RRULE:FREQ=WEEKLY"}},
                                  {"attendees", {{{"email", "Ann@example.com"}, {"responseStatus", "accepted"}}}},
                                  {"start", {{"dateTime", "2025-03-10T10:00:00+01:00"}}},
                                  {"end", {{"dateTime", "2025-03-10T11:00:00+01:00"}}}});
  auto source = Source();
  std::string etag = fixture_.Event("me@example.com", "s")["etag"];
  // etag is captured by reference, so requests built after it is reassigned quote the newer
  // version. It goes through JSON because the tag itself contains quotation marks.
  auto ask = [&](const std::string& fields) {
    return Ask(R"({"action":"update","id":"me@example.com/s","version":)" + base::Json(etag).dump() + fields + "}");
  };

  // Titles are compared trimmed, so extra spaces do not count as a change.
  auto same = source.Propose(ctx_, berlin_, At("2025-03-01T00:00:00Z"), ask(R"(,"title":"  Review ")"));
  ASSERT_FALSE(same.has_value());
  EXPECT_EQ(same.error().Message(), "nothing would change: the event already says that");

  auto proposed = source.Propose(ctx_, berlin_, At("2025-03-01T00:00:00Z"),
                                 ask(R"(,"repeat":"none","attendees":[],"title":"Retro")"));
  ASSERT_TRUE(proposed.has_value()) << proposed.error().Message();
  EXPECT_EQ(proposed->Proposal.Scope, "every occurrence");
  auto done = proposed->Commit(ctx_);
  ASSERT_TRUE(done.has_value()) << done.error().Message();
  EXPECT_EQ(done->Done, "changed");
  testing::RecordedRequest patch = fixture_.Requests().back();
  EXPECT_EQ(patch.Method, "PATCH");
  // The tag sent is the one the proposal was made on, so the server can refuse the write if the
  // event has moved on.
  EXPECT_EQ(patch.IfMatch, etag);
  EXPECT_EQ(patch.Query.at("sendUpdates"), "none");
  // Dropping the rule and the guests takes explicit empty arrays: a PATCH leaves a field it does
  // not mention as it was.
  EXPECT_EQ(patch.Body["recurrence"], base::Json::array());
  EXPECT_EQ(patch.Body["attendees"], base::Json::array());
  EXPECT_EQ(patch.Body["summary"], "Retro");

  // Proposed on one version, the event changes before approval.
  etag = fixture_.Event("me@example.com", "s")["etag"];
  auto stale = source.Propose(ctx_, berlin_, At("2025-03-01T00:00:00Z"),
                              ask(R"(,"attendees":["ann@example.com"," cy@example.com "])"));
  ASSERT_TRUE(stale.has_value()) << stale.error().Message();
  // Put gives an event without a tag a new one, so replacing the event here makes the pending
  // proposal out of date.
  fixture_.Put(
      "me@example.com",
      {{"id", "s"}, {"summary", "Moved"}, {"start", {{"date", "2025-03-10"}}}, {"end", {{"date", "2025-03-11"}}}});
  auto late = stale->Commit(ctx_);
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(base::Is(late.error(), ErrChanged));

  // etag still holds the version from before the replacement, so this time the refusal comes from
  // Propose itself.
  auto old = source.Propose(ctx_, berlin_, At("2025-03-01T00:00:00Z"), ask(R"(,"title":"x")"));
  ASSERT_FALSE(old.has_value());
  EXPECT_TRUE(base::Is(old.error(), ErrChanged));
  EXPECT_NE(old.error().Message().find("(it was " + etag + " when you read it"), std::string::npos);
}

// Nobody is invited to this event, so the delete must ask for no notifications.
TEST_F(Google, DeleteNotifiesOnlyWhenSomeoneWasInvited) {
  fixture_.Calendars({Cal("me@example.com", "owner", true, true)});
  fixture_.Put("me@example.com", {{"id", "lone"},
                                  {"summary", "Dentist"},
                                  {"start", {{"dateTime", "2025-03-10T10:00:00+01:00"}}},
                                  {"end", {{"dateTime", "2025-03-10T11:00:00+01:00"}}}});
  auto source = Source();
  std::string etag = fixture_.Event("me@example.com", "lone")["etag"];
  auto proposed = source.Propose(
      ctx_, berlin_, At("2025-03-01T00:00:00Z"),
      Ask(R"({"action":"delete","id":"me@example.com/lone","version":)" + base::Json(etag).dump() + "}"));
  ASSERT_TRUE(proposed.has_value()) << proposed.error().Message();
  auto done = proposed->Commit(ctx_);
  ASSERT_TRUE(done.has_value()) << done.error().Message();
  EXPECT_EQ(done->Done, "deleted");
  EXPECT_EQ(done->ID, "me@example.com/lone");
  EXPECT_EQ(fixture_.Requests().back().Query.at("sendUpdates"), "none");
  EXPECT_EQ(fixture_.Requests().back().IfMatch, etag);
  // The fixture answers null for an id it does not hold, which shows that the event is really
  // gone.
  EXPECT_TRUE(fixture_.Event("me@example.com", "lone").is_null());
}

}  // namespace
}  // namespace kuv::calendartool
