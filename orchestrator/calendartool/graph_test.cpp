/*
 * Runs GraphSource over real HTTP against GraphFixture and checks both sides: what the source
 * returns, and which requests reached the server. A test fills the fixture with calendars and
 * events, calls Window, One, Calendars or Propose, then reads Requests to see paths, queries,
 * headers and bodies. Writes take two steps, Propose and then Commit, and the tests change the
 * fixture between or after them to show when a write is held back. Forget clears the record where
 * a test counts or searches only the requests that follow.
 */
#include "calendartool/graph.h"

#include <gtest/gtest.h>

#include "calendartool/actions.h"
#include "calendartool/errors.h"
#include "calendartool/graph_fixture_test.h"
#include "calendartool/times_test.h"

namespace kuv::calendartool {
namespace {

using testing::At;

// Gives fixed tokens, so no sign-in is needed; the fixture's answers do not depend on them.
class GraphStaticGrant : public tool::Grant {
 public:
  base::Result<std::string> Token(const base::Context&) override { return "m1"; }
  base::Result<std::string> Renew(const base::Context&, std::string_view) override { return "m2"; }
};

// The name is the id with a space on either side, which lets a test see that listed names come
// back trimmed.
base::Json GraphCal(const std::string& id, bool edit, bool is_default) {
  return {{"id", id}, {"name", " " + id + " "}, {"canEdit", edit}, {"isDefaultCalendar", is_default}};
}

// The times are passed through as text and labelled UTC, so a test can also hand in one that
// cannot be read, such as "soon".
base::Json GraphTimed(const std::string& id, const char* start, const char* end) {
  return {{"id", id},
          {"subject", id},
          {"type", "singleInstance"},
          {"start", {{"dateTime", start}, {"timeZone", "UTC"}}},
          {"end", {{"dateTime", end}, {"timeZone", "UTC"}}}};
}

class Graph : public ::testing::Test {
 protected:
  GraphSource Source() {
    return GraphSource(std::make_shared<Client>(ClientOptions{}), fixture_.Root(),
                       std::make_shared<GraphStaticGrant>());
  }
  // For arguments that parse. Requests that must be refused are valid here and fail later, in
  // Propose.
  Request Ask(const std::string& args) {
    auto r = Parse(args);
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    return *r;
  }
  // The tag the server holds at the moment of the call, so calling it again after a commit gives
  // the new one. The event must exist.
  std::string Version(const std::string& id) { return fixture_.Event(id)["@odata.etag"]; }

  testing::GraphFixture fixture_;
  // The events in these tests fall before the end of March 2025, when Berlin's clock goes forward,
  // so local time is UTC+1 throughout: 09:00 in Berlin is 08:00 UTC.
  Zone berlin_ = *LoadZone("Europe/Berlin");
  base::Context ctx_ = base::Context::Background();
  Instant now_ = At("2025-03-01T00:00:00Z");
};

TEST_F(Graph, WindowReadsEveryCalendarInListOrder) {
  // The ids are not in alphabetical order, so the results show that the list's order is kept. The
  // slash in the last one checks that ids are escaped in the path.
  fixture_.Calendars({GraphCal("c-b", true, true), GraphCal("c-a", false, false), GraphCal("c/c", true, false)});
  fixture_.Put("c-b", GraphTimed("e1", "2025-03-07T09:30:00.0000000", "2025-03-07T10:00:00.0000000"));
  base::Json off = GraphTimed("e2", "2025-03-07T11:00:00.0000000", "2025-03-07T12:00:00.0000000");
  off["isCancelled"] = true;
  fixture_.Put("c-b", off);
  // An all-day event comes with midnights labelled UTC, but stands for dates. Read for Berlin, 7
  // March starts at 23:00 UTC on 6 March and ends at 23:00 UTC on 7 March.
  fixture_.Put(
      "c-a", {{"id", "e3"},
              {"subject", "Away"},
              {"isAllDay", true},
              {"start", {{"dateTime", "2025-03-07T00:00:00.0000000"}, {"timeZone", "UTC"}}},
              {"end", {{"dateTime", "2025-03-08T00:00:00.0000000"}, {"timeZone", "UTC"}}},
              {"attendees",
               {{{"emailAddress", {{"address", "ann@example.com"}}}, {"status", {{"response", "tentativelyAccepted"}}}},
                {{"emailAddress", {{"address", "bob@example.com"}}}, {"status", {{"response", "none"}}}}}}});
  // The end cannot be read, so this event becomes an entry in Problems and does not fail the whole
  // window.
  fixture_.Put("c/c", GraphTimed("e4", "2025-03-07T13:00:00", "soon"));

  auto source = Source();
  auto w = source.Window(ctx_, "", At("2025-03-07T00:00:00Z"), At("2025-03-08T00:00:00Z"), berlin_);
  ASSERT_TRUE(w.has_value()) << w.error().Message();
  // Of four events, two are returned, the cancelled one is left out silently and the unreadable
  // one is reported as a problem.
  ASSERT_EQ(w->Occurrences.size(), 2u);
  EXPECT_EQ(w->Occurrences[0].ID, "e1");
  EXPECT_EQ(w->Occurrences[0].Start, At("2025-03-07T09:30:00Z"));
  EXPECT_EQ(w->Occurrences[1].Start, At("2025-03-06T23:00:00Z")) << "midnight of 7 March in Berlin";
  EXPECT_EQ(w->Occurrences[1].End, At("2025-03-07T23:00:00Z"));
  ASSERT_EQ(w->Problems.size(), 1u);
  EXPECT_TRUE(base::Is(w->Problems[0], ErrUnreadable));
  Detail d = Detailed(w->Occurrences[1], berlin_);
  ASSERT_EQ(d.Attendees.size(), 2u);
  EXPECT_EQ(d.Attendees[0].Response, "tentative");
  EXPECT_EQ(d.Attendees[1].Response, "needs-action");

  auto sent = fixture_.Requests();
  // One request for the calendar list, then one view for each of the three calendars.
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].Target, "/v1.0/me/calendars?%24select=id%2Cname%2CcanEdit%2CisDefaultCalendar");
  EXPECT_EQ(sent[1].Target,
            "/v1.0/me/calendars/c-b/calendarView?%24top=500&endDateTime=2025-03-08T00%3A00%3A00Z"
            "&startDateTime=2025-03-07T00%3A00%3A00Z");
  EXPECT_TRUE(sent[2].Target.starts_with("/v1.0/me/calendars/c-a/calendarView?"));
  // Unescaped, the slash would split the id, and the server would look for a calendar named "c".
  EXPECT_TRUE(sent[3].Target.starts_with("/v1.0/me/calendars/c%2Fc/calendarView?"));
  for (const auto& r : sent) {
    EXPECT_EQ(r.Prefer, (std::vector<std::string>{"outlook.timezone=\"UTC\"", "outlook.body-content-type=\"text\""}));
  }

  // A cancelled event is still on the server, so One has to look at the flag itself; the id that
  // does not exist gets ErrNoEvent.
  auto gone = source.One(ctx_, "e2", berlin_);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().Message(), "there is no such event: it was cancelled");
  auto missing = source.One(ctx_, "nope", berlin_);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(base::Is(missing.error(), ErrNoEvent));

  auto calendars = source.Calendars(ctx_);
  ASSERT_TRUE(calendars.has_value());
  EXPECT_EQ((*calendars)[0].Name, "c-b");
  EXPECT_TRUE((*calendars)[1].ReadOnly);
}

TEST_F(Graph, PagingFailsAfterAHundredPages) {
  testing::CheckListStopsAtAHundredPages(
      fixture_, [this] { return Source(); }, [](int i) { return GraphCal("c" + std::to_string(i), true, i == 0); });
  EXPECT_EQ(fixture_.Requests().back().Target, "/v1.0/me/calendars?page=99");

  // A calendar view is paged the same way: a hundred pages are read, a
  // hundred and first fails the window.
  fixture_.Calendars({GraphCal("main", true, true)});
  // One event a page makes 101 events need 101 pages, one more than is read.
  fixture_.EventsPerPage(1);
  char id[16];
  for (int i = 0; i < 101; ++i) {
    // Zero padding keeps id order the same as number order in the fixture's sorted map.
    std::snprintf(id, sizeof id, "e%03d", i);
    fixture_.Put("main", GraphTimed(id, "2025-03-10T09:00:00", "2025-03-10T10:00:00"));
  }
  auto source = Source();
  fixture_.Forget();
  auto w = source.Window(ctx_, "", At("2025-03-10T00:00:00Z"), At("2025-03-11T00:00:00Z"), berlin_);
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().Message(), "the provider kept answering with another page after 100 of them");
  EXPECT_EQ(fixture_.Requests().size(), 101u) << "the calendar list and 100 pages";
  // The hundredth page names yet another, and the window fails without asking for page=100.
  EXPECT_EQ(fixture_.Requests().back().Target, "/v1.0/me/calendars/main/calendarView?page=99");

  // Two events a page need 51 pages, so the same 101 events now fit: the limit is on pages, not on
  // events.
  fixture_.EventsPerPage(2);
  w = source.Window(ctx_, "", At("2025-03-10T00:00:00Z"), At("2025-03-11T00:00:00Z"), berlin_);
  ASSERT_TRUE(w.has_value()) << w.error().Message();
  EXPECT_EQ(w->Occurrences.size(), 101u);
}

TEST_F(Graph, WindowStopsPagingACalendarAtTwoThousandOccurrences) {
  fixture_.Calendars({GraphCal("a", true, true), GraphCal("b", true, false), GraphCal("c", true, false)});
  char id[16];
  for (int i = 0; i < 2300; ++i) {
    std::snprintf(id, sizeof id, "a%04d", i);
    fixture_.Put("a", GraphTimed(id, "2025-03-10T09:00:00", "2025-03-10T10:00:00"));
  }
  fixture_.Put("b", GraphTimed("b1", "2025-03-10T09:00:00", "2025-03-10T10:00:00"));
  fixture_.Put("b", GraphTimed("b2", "2025-03-10T09:00:00", "2025-03-10T10:00:00"));
  fixture_.Put("c", GraphTimed("c1", "2025-03-10T09:00:00", "2025-03-10T10:00:00"));
  // This gives "b" a next link even when its events fit on one page. If "b" is then asked for only
  // once, it is the count that stopped the paging and not a missing link.
  fixture_.NextLink("b", fixture_.Root() + "/me/calendars/b/calendarView?page=1");
  auto source = Source();
  auto count = [&](const std::string& calendar) {
    size_t n = 0;
    for (const auto& r : fixture_.Requests()) n += r.Path == "/v1.0/me/calendars/" + calendar + "/calendarView";
    return n;
  };
  // Pages of 900: the third page is asked for at 1800 and used whole.
  fixture_.EventsPerPage(900);
  auto w = source.Window(ctx_, "", At("2025-03-10T00:00:00Z"), At("2025-03-11T00:00:00Z"), berlin_);
  ASSERT_TRUE(w.has_value()) << w.error().Message();
  // Calendar "a" gives 900, 900 and 500, which is 2300; "b" adds 2 and "c" adds 1. Nothing is cut
  // off at exactly 2000.
  EXPECT_EQ(w->Occurrences.size(), 2303u);

  // Pages of 1000 reach 2000 on the second page of "a"; every calendar
  // still to come is asked for its first page, and for no other.
  fixture_.EventsPerPage(1000);
  fixture_.Forget();
  w = source.Window(ctx_, "", At("2025-03-10T00:00:00Z"), At("2025-03-11T00:00:00Z"), berlin_);
  ASSERT_TRUE(w.has_value()) << w.error().Message();
  // The last 300 events of "a" are never asked for: 2000 from its two pages, then 2 from "b" and 1
  // from "c".
  EXPECT_EQ(w->Occurrences.size(), 2003u);
  EXPECT_EQ(count("a"), 2u);
  EXPECT_EQ(count("b"), 1u);
  EXPECT_EQ(count("c"), 1u);
  fixture_.EventsPerPage(1);
  fixture_.Forget();
  // With one event a page, the planted link leads to b2 on page 1. It is followed because this
  // window has counted only one occurrence so far.
  w = source.Window(ctx_, "b", At("2025-03-10T00:00:00Z"), At("2025-03-11T00:00:00Z"), berlin_);
  ASSERT_TRUE(w.has_value()) << w.error().Message();
  EXPECT_EQ(w->Occurrences.size(), 2u) << "the count starts anew in every window";
  EXPECT_EQ(count("b"), 2u);
}

TEST_F(Graph, NextLinkIsFollowedOnlyInsideTheAPIRoot) {
  // This server would answer with a valid empty list, so if the link were followed the window
  // would succeed. The failure below can only come from the source refusing the link.
  kuv::testing::LoopbackServer elsewhere(
      [](const kuv::testing::HTTPRequest&, kuv::testing::HTTPResponse& res) { res.body() = R"({"value":[]})"; });
  fixture_.Calendars({GraphCal("main", true, true)});
  fixture_.Put("main", GraphTimed("e1", "2025-03-07T09:30:00", "2025-03-07T10:00:00"));
  fixture_.NextLink("main", fixture_.Root() + "/me/calendars/main/calendarView?page=2&%24top=500");
  auto source = Source();
  auto w = source.Window(ctx_, "main", At("2025-03-07T00:00:00Z"), At("2025-03-08T00:00:00Z"), berlin_);
  ASSERT_TRUE(w.has_value()) << w.error().Message();
  EXPECT_EQ(w->Occurrences.size(), 1u);
  // The link's own query is sent on, with its parameters in sorted order, not as they stood in the
  // link.
  EXPECT_EQ(fixture_.Requests().back().Target, "/v1.0/me/calendars/main/calendarView?%24top=500&page=2");

  std::string outside = elsewhere.URL("/v1.0/me/calendars/main/calendarView?page=2");
  fixture_.NextLink("main", outside);
  auto refused = source.Window(ctx_, "", At("2025-03-07T00:00:00Z"), At("2025-03-08T00:00:00Z"), berlin_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(),
            "the provider pointed the next page somewhere else (" + outside + "), and the sign-in is not sent there");
  // The same host under another name is somewhere else too.
  fixture_.NextLink("main", "http://localhost" + fixture_.Root().substr(fixture_.Root().rfind(':')) +
                                "/me/calendars/main/calendarView?page=2");
  EXPECT_FALSE(source.Window(ctx_, "", At("2025-03-07T00:00:00Z"), At("2025-03-08T00:00:00Z"), berlin_).has_value());
  // No connection at all was made, so no token can have left for the other server.
  EXPECT_EQ(elsewhere.Connections(), 0);

  // The fixture answers a view of an unknown calendar with an empty page, so this error has to
  // come from looking the id up in the calendar list.
  auto unknown = source.Window(ctx_, "other", At("2025-03-07T00:00:00Z"), At("2025-03-08T00:00:00Z"), berlin_);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(base::Is(unknown.error(), ErrNoCalendar));
}

TEST_F(Graph, OccurrenceShowsItsSeriesRule) {
  fixture_.Calendars({GraphCal("main", true, true)});
  base::Json master = GraphTimed("m", "2025-03-10T09:00:00", "2025-03-10T09:15:00");
  master["type"] = "seriesMaster";
  master["recurrence"] = {{"pattern", {{"type", "weekly"}, {"interval", 1}, {"daysOfWeek", {"monday"}}}},
                          {"range", {{"type", "noEnd"}, {"startDate", "2025-03-10"}}}};
  fixture_.Put("main", master);
  // The occurrence carries no recurrence of its own, only the master's id, so the rule shown has
  // to be read from "m".
  base::Json one = GraphTimed("o1", "2025-03-17T09:00:00", "2025-03-17T09:15:00");
  one["type"] = "occurrence";
  one["seriesMasterId"] = "m";
  // Both links are set to show that the meeting's join link is preferred to the event's web page.
  one["onlineMeeting"] = {{"joinUrl", "https://meet.example/j"}};
  one["webLink"] = "https://outlook.example/e";
  one["body"] = {{"content", "line one\r\nline two"}};
  fixture_.Put("main", one);
  auto o = Source().One(ctx_, "o1", berlin_);
  ASSERT_TRUE(o.has_value()) << o.error().Message();
  EXPECT_EQ(o->Series, "m");
  EXPECT_TRUE(o->Repeats);
  Detail d = Detailed(*o, berlin_);
  // An interval of 1 is the default in a recurrence rule and is left out.
  EXPECT_EQ(d.Repeat, "FREQ=WEEKLY;BYDAY=MO");
  EXPECT_EQ(d.Link, "https://meet.example/j");
  EXPECT_EQ(d.Description, "line one\nline two");
}

TEST_F(Graph, CreatesRepeatOnThePersonsClockAndSinglesInUTC) {
  // The read-only calendar comes first, so a create that names no calendar must go by the default
  // flag and not by position.
  fixture_.Calendars({GraphCal("ro", false, false), GraphCal("main", true, true)});
  auto source = Source();
  auto weekly = source.Propose(
      ctx_, berlin_, now_,
      Ask(R"({"action":"create","title":"Sync","start":"2025-03-10T09:00","end":"2025-03-10T09:30","repeat":"FREQ=WEEKLY"})"));
  ASSERT_TRUE(weekly.has_value()) << weekly.error().Message();
  EXPECT_EQ(weekly->Proposal.Calendar, "main");
  auto done = weekly->Commit(ctx_);
  ASSERT_TRUE(done.has_value()) << done.error().Message();
  EXPECT_EQ(done->Done, "created");
  ASSERT_TRUE(done->Event.has_value());
  base::Json body = fixture_.Requests().back().Body;
  EXPECT_EQ(fixture_.Requests().back().Path, "/v1.0/me/calendars/main/events");
  // A series is written as local time with its zone, because a fixed UTC time would move by an
  // hour on the person's clock when summer time starts. The single event below has no such need
  // and goes out as 08:00 UTC.
  EXPECT_EQ(body["start"], (base::Json{{"dateTime", "2025-03-10T09:00:00"}, {"timeZone", "W. Europe Standard Time"}}));
  EXPECT_EQ(body["end"]["dateTime"], "2025-03-10T09:30:00");
  EXPECT_EQ(body["recurrence"]["pattern"]["daysOfWeek"], base::Json::array({"monday"}));
  EXPECT_EQ(body["recurrence"]["range"]["recurrenceTimeZone"], "W. Europe Standard Time");
  EXPECT_EQ(body["isAllDay"], false);

  auto single =
      source.Propose(ctx_, berlin_, now_,
                     Ask(R"({"action":"create","title":"Call","start":"2025-03-10T09:00","attendees":["a@x.org"]})"));
  ASSERT_TRUE(single.has_value()) << single.error().Message();
  ASSERT_TRUE(single->Commit(ctx_).has_value());
  body = fixture_.Requests().back().Body;
  EXPECT_EQ(body["start"], (base::Json{{"dateTime", "2025-03-10T08:00:00"}, {"timeZone", "UTC"}}));
  EXPECT_FALSE(body.contains("recurrence"));
  EXPECT_EQ(body["attendees"], base::Json::parse(R"([{"emailAddress":{"address":"a@x.org"},"type":"required"}])"));

  // Graph's recurrence patterns start at daily, so an hourly rule is refused at Propose, before
  // the person is asked to approve anything.
  auto hourly = source.Propose(
      ctx_, berlin_, now_, Ask(R"({"action":"create","title":"x","start":"2025-03-10T09:00","repeat":"FREQ=HOURLY"})"));
  ASSERT_FALSE(hourly.has_value());
  EXPECT_NE(hourly.error().Message().find("cannot be kept by Microsoft"), std::string::npos);

  auto ro = source.Propose(ctx_, berlin_, now_,
                           Ask(R"({"action":"create","calendar":"ro","title":"x","start":"2025-03-10T09:00"})"));
  ASSERT_FALSE(ro.has_value());
  EXPECT_TRUE(base::Is(ro.error(), ErrForbidden));

  // The only calendar left is not the default, so a create without a calendar finds none. That is
  // a different error from naming "ro" outright, which is forbidden.
  fixture_.Calendars({GraphCal("ro", false, false)});
  auto nowhere = source.Propose(ctx_, berlin_, now_, Ask(R"({"action":"create","title":"x","start":"2025-03-10"})"));
  ASSERT_FALSE(nowhere.has_value());
  EXPECT_EQ(nowhere.error().Message(), "there is no such calendar: \"\". List them with action calendars");
}

// Calendars and Propose must agree on what is writable. A canEdit that is absent, or is the text
// "true" and not a flag, counts as read-only in both.
TEST_F(Graph, CalendarsShowWritableOnlyWhatACreateMayAddTo) {
  struct Case {
    const char* name;
    base::Json can_edit;  // null: the calendar names no "canEdit"
    bool writable;
  };
  for (const Case& c : std::vector<Case>{{"editable", true, true},
                                         {"read-only", false, false},
                                         {"unsaid", nullptr, false},
                                         {"not a flag", "true", false}}) {
    base::Json cal = {{"id", "main"}, {"name", "Main"}, {"isDefaultCalendar", true}};
    // Leaves the key out altogether for the null case; storing the null would test something else.
    if (!c.can_edit.is_null()) cal["canEdit"] = c.can_edit;
    fixture_.Calendars({cal});
    auto source = Source();
    auto listed = source.Calendars(ctx_);
    ASSERT_TRUE(listed.has_value()) << c.name << ": " << listed.error().Message();
    ASSERT_EQ(listed->size(), 1u) << c.name;
    EXPECT_EQ((*listed)[0].ReadOnly, !c.writable) << c.name;
    auto create =
        source.Propose(ctx_, berlin_, now_, Ask(R"({"action":"create","title":"x","start":"2025-03-10T09:00"})"));
    EXPECT_EQ(create.has_value(), c.writable) << c.name;
    if (!create) {
      EXPECT_EQ(create.error().Message(),
                "the calendar server does not let this account do that: Main can be read and not added to by this "
                "account")
          << c.name;
    }
  }
}

TEST_F(Graph, ChangesAreSentOnlyToTheEventAsProposed) {
  fixture_.Calendars({GraphCal("main", true, true)});
  base::Json master = GraphTimed("m", "2025-03-10T09:00:00", "2025-03-10T09:15:00");
  master["type"] = "seriesMaster";
  master["location"] = {{"displayName", "Room 1"}};
  master["recurrence"] = {{"pattern", {{"type", "daily"}, {"interval", 1}}},
                          {"range", {{"type", "noEnd"}, {"startDate", "2025-03-10"}}}};
  fixture_.Put("main", master);
  base::Json one = GraphTimed("o1", "2025-03-11T09:00:00", "2025-03-11T09:15:00");
  one["type"] = "occurrence";
  one["seriesMasterId"] = "m";
  fixture_.Put("main", one);
  auto source = Source();
  auto update = [&](const std::string& id, const std::string& fields) {
    // Dumping the tag as JSON escapes the quotes inside it, since a tag looks like W/"t1" and
    // would otherwise end the string early.
    return Ask(R"({"action":"update","id":")" + id + R"(","version":)" + base::Json(Version(id)).dump() + fields + "}");
  };

  // Read before the commit, because the PATCH gives the event a new tag: "m" goes from t1 to t3,
  // t2 being taken by "o1".
  std::string tag = Version("m");
  // The location differs from the stored one only by outer spaces, so it counts as unchanged and
  // the patch holds the subject alone.
  auto rename = source.Propose(ctx_, berlin_, now_, update("m", R"(,"title":"Daily","location":" Room 1 ")"));
  ASSERT_TRUE(rename.has_value()) << rename.error().Message();
  EXPECT_EQ(rename->Proposal.Scope, "every occurrence");
  ASSERT_TRUE(rename->Commit(ctx_).has_value());
  auto patch = fixture_.Requests().back();
  EXPECT_EQ(patch.Method, "PATCH");
  EXPECT_EQ(patch.Body, (base::Json{{"subject", "Daily"}}));
  EXPECT_EQ(patch.IfMatch, tag);

  // The version is read afresh and is current, so what is refused is the lack of change: the title
  // is already "Daily", and an empty description equals having none.
  auto same = source.Propose(ctx_, berlin_, now_, update("m", R"(,"title":"Daily","description":"")"));
  ASSERT_FALSE(same.has_value());
  EXPECT_EQ(same.error().Message(), "nothing would change: the event already says that");

  auto stop = source.Propose(ctx_, berlin_, now_, update("m", R"(,"repeat":"none")"));
  ASSERT_TRUE(stop.has_value()) << stop.error().Message();
  ASSERT_EQ(stop->Proposal.Edits.size(), 1u);
  EXPECT_EQ(stop->Proposal.Edits[0].What, "Repeats");
  EXPECT_EQ(stop->Proposal.Edits[0].From, "FREQ=DAILY");
  EXPECT_EQ(stop->Proposal.Edits[0].To, "");
  ASSERT_TRUE(stop->Commit(ctx_).has_value());
  // The key has to be there with a null value. Leaving it out of a PATCH would mean no change, and
  // the series would go on repeating.
  EXPECT_TRUE(fixture_.Requests().back().Body.contains("recurrence"));
  EXPECT_TRUE(fixture_.Requests().back().Body["recurrence"].is_null());

  auto on_one = source.Propose(ctx_, berlin_, now_, update("o1", R"(,"repeat":"FREQ=WEEKLY")"));
  ASSERT_FALSE(on_one.has_value());
  EXPECT_EQ(on_one.error().Message(), "repeat changes a whole series: use the series' id (series, on the occurrence)");

  // An outdated version is already refused at Propose, before there is anything to approve.
  auto stale = source.Propose(ctx_, berlin_, now_, Ask(R"({"action":"delete","id":"o1","version":"W/\"old\""})"));
  ASSERT_FALSE(stale.has_value());
  EXPECT_TRUE(base::Is(stale.error(), ErrChanged));

  auto remove = source.Propose(
      ctx_, berlin_, now_, Ask(R"({"action":"delete","id":"o1","version":)" + base::Json(Version("o1")).dump() + "}"));
  ASSERT_TRUE(remove.has_value()) << remove.error().Message();
  EXPECT_EQ(remove->Proposal.Scope, "only this occurrence");
  // Stands in for someone else's change between the proposal and the approval. Put keeps this tag,
  // so it no longer matches the one proposed on.
  one["@odata.etag"] = "W/\"moved\"";
  fixture_.Put("main", one);
  fixture_.Forget();
  auto late = remove->Commit(ctx_);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().Message(), "the event has changed since it was read: it changed while you were being asked");
  // Commit reads the event again and stops by itself; it does not send the DELETE and leave it to
  // the server's If-Match check to refuse it.
  for (const auto& r : fixture_.Requests()) EXPECT_NE(r.Method, "DELETE");
  EXPECT_FALSE(fixture_.Event("o1").is_null());
}

}  // namespace
}  // namespace kuv::calendartool
