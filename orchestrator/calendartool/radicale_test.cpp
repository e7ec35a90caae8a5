// The CalDAV source against a Radicale server over TLS.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "calendartool/dav.h"
#include "calendartool/errors.h"
#include "calendartool/radicale_fixture_test.h"
#include "calendartool/template.h"
#include "calendartool/times_test.h"

namespace kuv::calendartool {
namespace {

constexpr auto At = testing::TimeAt;  // NOLINT(readability-identifier-naming): a function by a short name

// A series on Mondays at 10:00 Berlin time from 3 March 2025. The EXDATE drops 17 March, and the
// second VEVENT, with the same UID, replaces the occurrence of 10 March and moves it to 11:00. In
// the stored text the comma of its title is escaped with a backslash, which must be gone when the
// title is read.
const char* kWeekly =
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\n"
    "BEGIN:VEVENT\r\nUID:weekly-1\r\nSUMMARY:Standup\r\nDTSTART;TZID=Europe/Berlin:20250303T100000\r\n"
    "DTEND;TZID=Europe/Berlin:20250303T101500\r\nRRULE:FREQ=WEEKLY;BYDAY=MO\r\n"
    "EXDATE;TZID=Europe/Berlin:20250317T100000\r\nEND:VEVENT\r\n"
    "BEGIN:VEVENT\r\nUID:weekly-1\r\nRECURRENCE-ID;TZID=Europe/Berlin:20250310T100000\r\nSUMMARY:Standup\\, later\r\n"
    "DTSTART;TZID=Europe/Berlin:20250310T110000\r\nDTEND;TZID=Europe/Berlin:20250310T111500\r\nEND:VEVENT\r\n"
    "END:VCALENDAR\r\n";

// Runs the calendar tool against one real server that the whole suite shares. Client and template
// are new for each test, but what a test writes stays on the server for the ones after it. The
// tests here write only to "solo" and just read from "alice", so they do not depend on their
// order; a new test that writes should keep to this.
class Radicale : public ::testing::Test {
 protected:
  // The collections are laid out on disk before the server starts. A failed start is only noted
  // here, and SetUp reports it for each test. The authority's certificate can be read only after
  // Start, which learns its path from the file the script leaves.
  static void SetUpTestSuite() {
    server_ = new testing::RadicaleServer({"alice:secret", "solo:secret", "empty:secret"});
    const std::string events = R"({"tag":"VCALENDAR","C:supported-calendar-component-set":"VEVENT")";
    server_->Collection("alice/work", events + R"(,"D:displayname":"Work"})");
    // This one has neither a display name nor a list of component kinds. It still counts as a
    // calendar for events and is shown under its path, "alice/home", while the VTODO collection
    // below is left out.
    server_->Collection("alice/home", R"({"tag":"VCALENDAR"})");
    server_->Collection("alice/tasks", R"({"tag":"VCALENDAR","C:supported-calendar-component-set":"VTODO"})");
    server_->Write("alice/work/weekly.ics", kWeekly);
    server_->Collection("solo/main", events + R"(,"D:displayname":"Main"})");
    server_->Collection("empty/todo", R"({"tag":"VCALENDAR","C:supported-calendar-component-set":"VTODO"})");
    started_ = server_->Start();
    url_ = server_->URL();
    std::ifstream in(server_->CA());
    ca_ = std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  // The server's destructor runs the stop script, so leaving this out would leave the process
  // running after the tests.
  static void TearDownTestSuite() { delete server_; }

  void SetUp() override {
    // A fatal failure in SetUp keeps the test's body from running, so no test goes on with an
    // empty URL.
    ASSERT_TRUE(started_) << "scripts/radicale did not start; see " << server_->Log();
    // The system's trust store, which knows nothing of the server's
    // authority: that comes only with each connection's settings.
    client_ = std::make_shared<Client>(ClientOptions{});
    // Every user is given the Berlin zone, so the local times expected below do not depend on the
    // machine. The client is the one Source() uses too.
    tpl_ = std::make_unique<CalendarTemplate>([](const base::Context&, int64_t) { return "Europe/Berlin"; }, client_,
                                              clock_);
  }

  // A default argument is evaluated at each call, so `ca_` has the value read in SetUpTestSuite by
  // then. An empty `ca` leaves the key out of the settings altogether, rather than writing an
  // empty one.
  std::string Config(const std::string& user, const std::string& password = "secret",
                     const std::string& ca = ca_) const {
    base::Json c{{"driver", "caldav"}, {"server", url_}, {"username", user}, {"password", password}};
    if (!ca.empty()) c["ca_cert"] = ca;
    return c.dump();
  }

  // One call of the tool as the model makes it; the answer as JSON with its
  // error kind under "kind".
  base::Json Call(const std::string& user, const base::Json& args, const std::string& password = "secret",
                  const std::string& ca = ca_) {
    // The tool is bound anew for each call, so a test can change the password or the authority
    // from one call to the next.
    auto handler = tpl_->Bind(Config(user, password, ca), "calendar_test");
    EXPECT_TRUE(handler) << handler.error().Message();
    tool::Call call{.UserID = 7, .Name = "calendar_test", .Args = args.dump()};
    auto r = (*handler)(base::Context::Background(), call);
    // A refusal by the tool is still a successful result here: its kind is in Err and its text in
    // the content. An empty kind means that the call went well.
    EXPECT_TRUE(r);
    base::Json j = base::Json::parse(r->Content);
    j["kind"] = r->Err;
    return j;
  }

  // A source on the same client and account, for looking at the server without going through the
  // tool.
  DavSource Source(const std::string& user) const { return DavSource(client_, user, "secret", url_, ca_); }

  // The stored iCalendar text of one event file, which shows properties that the tool's JSON does
  // not. On failure it returns the error's message, so a search in it fails and prints the reason.
  std::string Raw(const std::string& user, const std::string& path) {
    DavSource s = Source(user);
    auto account = s.Account(base::Context::Background());
    EXPECT_TRUE(account);
    auto got = s.Fetch(base::Context::Background(), *account, path);
    return got ? got->Bytes : got.error().Message();
  }

  // These are static because GoogleTest makes a new fixture object for each test, while the server
  // lives as long as the suite.
  static inline testing::RadicaleServer* server_ = nullptr;
  static inline bool started_ = false;
  static inline std::string url_;
  static inline std::string ca_;  // the server's authority, PEM
  base::FakeClock clock_{At("2025-03-01T08:00:00Z")};
  std::shared_ptr<Client> client_;
  std::unique_ptr<CalendarTemplate> tpl_;
};

// The server's authority is trusted only where a connection's settings
// give it: without it, or with another, nothing is read.
TEST_F(Radicale, TheServersAuthorityComesOnlyFromTheSettings) {
  // The control case: with the authority given, the same call succeeds, so the failure below comes
  // from its absence alone.
  EXPECT_EQ(Call("alice", {{"action", "calendars"}})["kind"], "") << "with its authority";
  base::Json without = Call("alice", {{"action", "calendars"}}, "secret", "");
  EXPECT_EQ(without["kind"], "transient") << without.dump();
  EXPECT_THAT(without.dump(), ::testing::HasSubstr("certificate")) << without.dump();
  // A damaged certificate is refused when the settings are read.
  auto damaged = tpl_->Bind(Config("alice", "secret", "-----BEGIN CERTIFICATE-----\nbm8=\n-----END CERTIFICATE-----\n"),
                            "calendar_test");
  ASSERT_FALSE(damaged.has_value());
  EXPECT_EQ(damaged.error().Message(), "the CA certificate could not be read: one of its certificates is damaged");
}

TEST_F(Radicale, ReadsCalendarsAWeekAndOneEvent) {
  base::Json cals = Call("alice", {{"action", "calendars"}});
  ASSERT_EQ(cals["kind"], "") << cals.dump();
  std::map<std::string, std::string> names;
  // Collected into a map so that the order in which the server lists its calendars does not
  // matter.
  for (const auto& c : cals["calendars"]) names[c["id"]] = c["name"];
  EXPECT_EQ(names, (std::map<std::string, std::string>{{"/alice/home/", "alice/home"}, {"/alice/work/", "Work"}}));

  base::Json week = Call("alice", {{"action", "events"}, {"from", "2025-03-03"}, {"to", "2025-03-23"}});
  ASSERT_EQ(week["kind"], "") << week.dump();
  EXPECT_EQ(week["zone"], "Europe/Berlin");
  // The range holds three Mondays, 3, 10 and 17 March, and the EXDATE takes out the last.
  ASSERT_EQ(week["events"].size(), 2u) << week.dump();
  // The part after # is the occurrence's start by the rule, in UTC: 10:00 in Berlin is 09:00Z in
  // early March.
  EXPECT_EQ(week["events"][0]["id"], "/alice/work/weekly.ics#20250303T090000Z");
  EXPECT_EQ(week["events"][0]["start"], "2025-03-03T10:00");
  // The moved occurrence keeps the id of its original 10:00 slot, although it now starts at 11:00.
  // An id built from the new start would change with every move.
  EXPECT_EQ(week["events"][1]["id"], "/alice/work/weekly.ics#20250310T090000Z");
  EXPECT_EQ(week["events"][1]["title"], "Standup, later");
  EXPECT_EQ(week["events"][1]["start"], "2025-03-10T11:00");
  EXPECT_EQ(week["events"][1]["series"], "/alice/work/weekly.ics");

  base::Json one = Call("alice", {{"action", "event"}, {"id", "/alice/work/weekly.ics#20250310T090000Z"}});
  ASSERT_EQ(one["kind"], "") << one.dump();
  EXPECT_EQ(one["event"]["title"], "Standup, later");
  // The version starts with a double quote, as an HTTP entity tag does, and is handed back with
  // its quotes in later writes.
  EXPECT_TRUE(one["event"]["version"].get<std::string>().starts_with("\"")) << one.dump();

  base::Json missing = Call("alice", {{"action", "event"}, {"id", "/alice/work/nothing.ics"}});
  EXPECT_EQ(missing["kind"], "bad_arguments");
  EXPECT_EQ(missing["error"], "there is no such event: \"/alice/work/nothing.ics\". Find it with action events");
}

TEST_F(Radicale, CreateNeedsACalendarWhenThereAreTwo) {
  base::Json r = Call("alice", {{"action", "create"}, {"title", "Lunch"}, {"start", "2025-03-04T12:00"}});
  EXPECT_EQ(r["kind"], "bad_arguments");
  std::string error = r["error"];
  // Only the two calendars for events are counted, not the task list. Their order is left open, so
  // each is looked for by itself below.
  EXPECT_TRUE(
      error.starts_with("there is no such calendar: this account has 2 calendars, so say which with calendar: "))
      << error;
  EXPECT_NE(error.find("Work (/alice/work/)"), std::string::npos) << error;
  // The name shown is "alice/home", so this matches its end together with the id.
  EXPECT_NE(error.find("home (/alice/home/)"), std::string::npos) << error;
}

TEST_F(Radicale, WritesASeriesAndItsOccurrences) {
  // 4 March 2025 is a Tuesday, so the start is itself the first occurrence of the rule.
  base::Json created = Call("solo", {{"action", "create"},
                                     {"title", "Planning"},
                                     {"start", "2025-03-04T09:00"},
                                     {"end", "2025-03-04T10:00"},
                                     {"repeat", "FREQ=WEEKLY;BYDAY=TU"}});
  ASSERT_EQ(created["kind"], "") << created.dump();
  EXPECT_EQ(created["done"], "created");
  std::string path = created["event"]["id"];
  ASSERT_TRUE(path.starts_with("/solo/main/") && path.ends_with(".ics")) << path;
  std::string written = Raw("solo", path);
  // The series is stored in local time with its zone's definition, not in UTC, so that it stays at
  // 09:00 when the clocks change.
  EXPECT_NE(written.find("BEGIN:VTIMEZONE"), std::string::npos) << written;
  EXPECT_NE(written.find("DTSTART;TZID=Europe/Berlin:20250304T090000"), std::string::npos) << written;

  // Reads the current version just before a write. Each write to the file changes it, so a version
  // kept from an earlier step would be refused.
  auto version = [&](const std::string& id) {
    base::Json e = Call("solo", {{"action", "event"}, {"id", id}});
    return e["event"]["version"].get<std::string>();
  };
  std::string second = path + "#20250311T080000Z";
  base::Json one =
      Call("solo", {{"action", "update"}, {"id", second}, {"version", version(second)}, {"title", "Moved"}});
  ASSERT_EQ(one["kind"], "") << one.dump();
  EXPECT_EQ(one["event"]["title"], "Moved");
  written = Raw("solo", path);
  // The id names the slot as 08:00Z, but the override must name it the way the series writes its
  // start: 09:00 with the Berlin zone.
  EXPECT_NE(written.find("RECURRENCE-ID;TZID=Europe/Berlin:20250311T090000"), std::string::npos) << written;

  // A write with an outdated version is refused, and the message gives both versions and says what
  // to do next.
  base::Json stale = Call("solo", {{"action", "update"}, {"id", path}, {"version", "\"stale\""}, {"title", "X"}});
  EXPECT_EQ(stale["kind"], "bad_arguments");
  std::string current = version(path);
  EXPECT_EQ(stale["error"], "the event has changed since it was read (it was \"stale\" when you read it, and is " +
                                current + " now): read it again with event, and make the change to what it is now");

  base::Json series = Call("solo", {{"action", "update"}, {"id", path}, {"version", current}, {"title", "Weekly"}});
  ASSERT_EQ(series["kind"], "") << series.dump();
  base::Json weeks = Call("solo", {{"action", "events"}, {"from", "2025-03-03"}, {"to", "2025-03-23"}});
  // The Tuesdays 4, 11 and 18 March. The new title reaches the first, while the changed occurrence
  // of 11 March keeps its own.
  ASSERT_EQ(weeks["events"].size(), 3u) << weeks.dump();
  EXPECT_EQ(weeks["events"][0]["title"], "Weekly");
  EXPECT_EQ(weeks["events"][1]["title"], "Moved");

  std::string third = path + "#20250318T080000Z";
  base::Json gone = Call("solo", {{"action", "delete"}, {"id", third}, {"version", version(third)}});
  ASSERT_EQ(gone["kind"], "") << gone.dump();
  EXPECT_EQ(gone["id"], third);
  written = Raw("solo", path);
  // Deleting one occurrence adds an exception to the series and keeps the file; only 4 and 11
  // March are left in the range.
  EXPECT_NE(written.find("EXDATE;TZID=Europe/Berlin:20250318T090000"), std::string::npos) << written;
  EXPECT_NE(written.find("SEQUENCE:2"), std::string::npos) << written;  // 1 from the series update
  weeks = Call("solo", {{"action", "events"}, {"from", "2025-03-03"}, {"to", "2025-03-23"}});
  EXPECT_EQ(weeks["events"].size(), 2u) << weeks.dump();

  // An id without an occurrence part stands for the whole series, so the file goes, and the
  // changed occurrence with it.
  base::Json all = Call("solo", {{"action", "delete"}, {"id", path}, {"version", version(path)}});
  ASSERT_EQ(all["kind"], "") << all.dump();
  base::Json after = Call("solo", {{"action", "event"}, {"id", path}});
  EXPECT_EQ(after["kind"], "bad_arguments") << after.dump();
}

TEST_F(Radicale, RefusalsOfTheAccount) {
  base::Json r = Call("alice", {{"action", "calendars"}}, "wrong");
  EXPECT_EQ(r["kind"], "failed");
  EXPECT_EQ(r["error"],
            "the calendar server refused the sign-in (401 Unauthorized). The password on the tool needs replacing");

  // The sign-in works here, but the account's only collection holds tasks, so the test of the
  // settings still fails.
  auto test = tpl_->Test(base::Context::Background(), Config("empty"));
  ASSERT_FALSE(test);
  EXPECT_EQ(test.error().Message(), "the account signed in, but it has no calendar that holds events");
  auto wrong = tpl_->Test(base::Context::Background(), Config("alice", "wrong"));
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(base::Is(wrong.error(), ErrRefused));
  // The same refusal ends differently here than in a call of the tool: whoever is testing the
  // settings can correct them at once.
  EXPECT_TRUE(wrong.error().Message().ends_with(". Check the username and the password"));
  EXPECT_TRUE(tpl_->Test(base::Context::Background(), Config("alice")));
}

}  // namespace
}  // namespace kuv::calendartool
