// The CalDAV source and the published-link source against a small server
// that shows what Radicale cannot: weak entity tags, a redirect to another
// host, a server that schedules, and published links of any size.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>

#include "calendartool/dav.h"
#include "calendartool/errors.h"
#include "calendartool/template.h"
#include "calendartool/times_test.h"
#include "testing/tempdir.h"

// POSIX leaves this declaration to the program; it is handed to posix_spawnp so that python3 runs
// with the test's own environment.
extern char** environ;

namespace kuv::calendartool {
namespace {

constexpr auto At = testing::TimeAt;  // NOLINT(readability-identifier-naming): a function by a short name

// Runs one Python server for a whole suite and gives each test a client that trusts its
// certificate. The statics are shared with Feeds, and gtest runs the suite setup once for each of
// the two classes, so each suite gets its own server, directory and ports.
class Fixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new kuv::testing::TempDir("kuv-caldav-fixture-");
    int out[2];
    if (pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string script = std::string(KUV_SOURCE_DIR) + "/tests/fixtures/caldav/fixture.py";
    std::vector<std::string> args = {"python3", script, dir_->Path()};
    // The pointers lead into the strings of args, so args must stay unchanged until the spawn has
    // returned. The closing null is how the child finds the end of its arguments.
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // A failed spawn leaves pid_ at 0, which the teardown tests for: kill with pid 0 would signal
    // the test's own process group.
    if (posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
    // The parent gives up its copy of the write end. While it stayed open, a child that died
    // without printing would leave fgets waiting for ever instead of meeting the end of the file.
    close(out[1]);
    FILE* f = fdopen(out[0], "r");
    char line[512] = {};
    // Blocks until the server prints its one line of JSON, which is also the sign that it has
    // started and knows its ports.
    if (f != nullptr && fgets(line, sizeof line, f) != nullptr) {
      // Parsing without exceptions turns a bad line into a value that is not an object, so port_
      // is not set and SetUp reports the failure.
      base::Json j = base::Json::parse(line, nullptr, false);
      if (j.is_object()) {
        port_ = j["port"];
        other_port_ = j["other_port"];
        ca_ = j["ca"];
      }
    }
    if (f != nullptr) fclose(f);
  }
  static void TearDownTestSuite() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    delete dir_;
  }

  void SetUp() override {
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs against port 0.
    ASSERT_GT(port_, 0) << "the fixture did not start";
    client_ = std::make_shared<Client>(ClientOptions{.CAFile = ca_});
  }

  std::string Base() const { return fmt::format("https://127.0.0.1:{}/", port_); }

  // Asks the server which requests it has seen. Tests use the entries to prove that something was
  // not sent, which a returned error alone cannot show.
  base::Json Log() const {
    auto r = client_->Do(base::Context::Background(), HTTPRequest{.URL = Base() + "_log"});
    EXPECT_TRUE(r);
    return base::Json::parse(r->Body);
  }

  static inline kuv::testing::TempDir* dir_ = nullptr;
  static inline pid_t pid_ = 0;
  static inline int port_ = 0;
  static inline int other_port_ = 0;
  static inline std::string ca_;
  std::shared_ptr<Client> client_;
  base::FakeClock clock_{At("2025-03-01T08:00:00Z")};
};

TEST_F(Fixture, PasswordNeverFollowsARedirectToAnotherHost) {
  DavSource s(client_, "u", "p", Base() + "redirect/");
  auto r = s.Calendars(base::Context::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "could not find the account: the server sent the request to another site (127.0.0.2), and the password is "
            "not sent anywhere but the provider it was given for");
  // The message could also come after a request had gone out, so the log is checked for one that
  // reached the second host.
  for (const auto& entry : Log()) EXPECT_NE(entry["host"], "127.0.0.2") << entry.dump();
  EXPECT_TRUE(SameProvider("https://dav.example.com/", "https://caldav.example.com/home/"));
  EXPECT_FALSE(SameProvider("https://dav.example.com/", "http://dav.example.com/home/"));
  EXPECT_FALSE(SameProvider("https://dav.example.com/", "https://dav.example.org/home/"));
  // Addresses share no registrable domain, whatever their last labels.
  EXPECT_FALSE(SameProvider("https://10.0.0.1/", "https://192.168.0.1/"));
}

// The order matters: read, propose, let another writer in, then commit. If-Match needs a strong
// tag, so with W/"1" the source cannot leave the check to the server and has to notice the change
// by itself.
TEST_F(Fixture, WeakTagServerKeepsAChangeMadeBetweenReadAndWrite) {
  DavSource s(client_, "u", "p", Base());
  auto ctx = base::Context::Background();
  auto read = s.One(ctx, "/cal/main/a.ics", UTC());
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(read->Version, "W/\"1\"");
  Request req{.Action = "update", .ID = "/cal/main/a.ics"};
  req.Change.Title = "Mine";
  req.Change.Version = read->Version;
  auto proposed = s.Propose(ctx, UTC(), testing::At("2025-03-01T08:00:00Z"), req);
  ASSERT_TRUE(proposed) << proposed.error().Message();

  // Changes the event behind the proposal's back, after Propose has accepted the version and
  // before Commit writes.
  ASSERT_TRUE(client_->Do(ctx, HTTPRequest{.Method = "POST", .URL = Base() + "_change/a.ics"}));
  auto written = proposed->Commit(ctx);
  ASSERT_FALSE(written);
  EXPECT_TRUE(base::Is(written.error(), ErrChanged)) << written.error().Message();
  auto now = s.One(ctx, "/cal/main/a.ics", UTC());
  ASSERT_TRUE(now);
  EXPECT_EQ(TextOf(now->Comp, ICAL_SUMMARY_PROPERTY), "Theirs");
  // Two things must hold in the log: no request carried If-Match, and the event's path received no
  // PUT, so the other writer's title was not overwritten even for a moment.
  for (const auto& entry : Log()) {
    EXPECT_TRUE(entry["if_match"].is_null()) << "a weak tag was sent as a condition: " << entry.dump();
    if (entry["path"] == "/cal/main/a.ics") {
      EXPECT_NE(entry["method"], "PUT");
    }
  }
}

// Stops at the proposal and commits nothing. The request names no calendar, so it also pins down
// which one is picked by default.
TEST_F(Fixture, ASchedulingServerTellsTheInvited) {
  DavSource s(client_, "u", "p", Base());
  Request req{.Action = "create"};
  req.Change.Title = "Review";
  req.Change.Start = "2025-03-12T10:00";
  req.Change.Attendees = std::vector<std::string>{"ann@example.com"};
  auto proposed = s.Propose(base::Context::Background(), UTC(), testing::At("2025-03-01T08:00:00Z"), req);
  ASSERT_TRUE(proposed) << proposed.error().Message();
  EXPECT_EQ(proposed->Proposal.Calendar, "/cal/main/");
  EXPECT_TRUE(proposed->Proposal.Notifies);
  EXPECT_EQ(Told(proposed->Proposal), "The calendar server sends invitations to ann@example.com.");
}

class Feeds : public Fixture {
 protected:
  // Binary mode keeps the CRLF line ends as given. The feeds directory has to exist already, since
  // ofstream creates none, and the temporary stream closes at the end of the statement, so the
  // file is complete before a request asks for it.
  void Serve(const std::string& name, const std::string& text) const {
    std::ofstream(dir_->Path() + "/feeds/" + name, std::ios::binary) << text;
  }
  std::string Config(const std::string& name) const {
    return base::Json{{"driver", "ical"}, {"feed", Base() + "feed/" + name}}.dump();
  }
  // Goes through the template as a real tool call does, with UTC as the user's zone. The error
  // kind is folded into the answer as "kind", so an empty string there means success.
  base::Json Call(const std::string& name, const base::Json& args) {
    CalendarTemplate t([](const base::Context&, int64_t) { return "UTC"; }, client_, clock_);
    auto handler = t.Bind(Config(name), "calendar_feed");
    EXPECT_TRUE(handler);
    auto r = (*handler)(base::Context::Background(), tool::Call{.UserID = 1, .Args = args.dump()});
    EXPECT_TRUE(r);
    base::Json j = base::Json::parse(r->Content);
    j["kind"] = r->Err;
    return j;
  }
};

TEST_F(Feeds, ACallReadsABoundedNumberOfOccurrences) {
  std::string text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\nX-WR-CALNAME: Busy \r\n";
  // 300 daily series over a year are 109,800 occurrences.
  for (int i = 0; i < 300; ++i) {
    // Spreads the series over distinct minutes: number 0 starts at 00:00 and number 299 at 04:59,
    // from 299 / 60 = 4 and 299 % 60 = 59.
    text += fmt::format(
        "BEGIN:VEVENT\r\nUID:s{}\r\nSUMMARY:Series {}\r\nDTSTART:20250101T{:02}{:02}00Z\r\n"
        "RRULE:FREQ=DAILY\r\nEND:VEVENT\r\n",
        i, i, i / 60 % 24, i % 60);
  }
  Serve("busy.ics", text + "END:VCALENDAR\r\n");
  base::Json r = Call("busy.ics", {{"action", "events"}, {"from", "2025-01-01"}, {"to", "2025-12-31"}});
  ASSERT_EQ(r["kind"], "") << r.dump().substr(0, 500);
  EXPECT_EQ(r["matched"], kMaxCallOccurrences);
  EXPECT_EQ(r["unread"], 1);
  EXPECT_TRUE(r["next"].get<std::string>().ends_with(
      " 1 event(s) here could not be read: this stretch holds more events than one call reads: narrow from and to."))
      << r["next"];

  // The file names the calendar " Busy " with blanks around it, and the answer must show it
  // trimmed.
  base::Json cals = Call("busy.ics", {{"action", "calendars"}});
  EXPECT_EQ(cals["calendars"], (base::Json::array({{{"id", "feed"}, {"name", "Busy"}, {"read_only", true}}})));
  base::Json other = Call("busy.ics", {{"action", "events"}, {"calendar", "work"}});
  EXPECT_EQ(other["error"], "there is no such calendar: \"work\". This link holds one calendar, \"feed\"");
}

TEST_F(Feeds, LinksThatDoNotServeACalendar) {
  // One byte over the limit, 20,971,521 in all. The bytes are no calendar either, so the exact
  // message shows that the size was what stopped it.
  Serve("huge.ics", std::string(20 * 1024 * 1024 + 1, 'x'));
  base::Json huge = Call("huge.ics", {{"action", "calendars"}});
  EXPECT_EQ(huge["kind"], "failed");
  EXPECT_EQ(huge["error"], "the calendar at this link is larger than 20 MB, which is not a calendar this tool reads");
  // No test writes gone.ics, so the server answers 404. With a secret link the address is the
  // credential, which is why this reads as a refused sign-in.
  base::Json gone = Call("gone.ics", {{"action", "calendars"}});
  EXPECT_EQ(gone["kind"], "failed");
  EXPECT_EQ(gone["error"],
            "the calendar server refused the sign-in: the link answered 404 Not Found. A secret link stops working "
            "when it is reset; paste the new one on the tool's form");
}

TEST_F(Feeds, WritesAreRefusedBeforeAnyoneIsAsked) {
  Serve("small.ics", "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nEND:VCALENDAR\r\n");
  // The zone lookup is null, so both validations below have to finish without asking for a user's
  // zone.
  CalendarTemplate t(nullptr, client_, clock_);
  tool::Validator v = t.Validator(Config("small.ics"));
  ASSERT_TRUE(v);
  tool::Validation create =
      v(base::Context::Background(), tool::Call{.Args = R"({"action":"create","title":"t","start":"2025-03-10"})"});
  EXPECT_FALSE(create.OK);
  EXPECT_EQ(create.Result.Err, "bad_arguments");
  EXPECT_EQ(base::Json::parse(create.Result.Content)["error"],
            "this calendar is a published link: it can be read and never changed");
  EXPECT_TRUE(v(base::Context::Background(), tool::Call{.Args = R"({"action":"events"})"}).OK);
}

}  // namespace
}  // namespace kuv::calendartool
