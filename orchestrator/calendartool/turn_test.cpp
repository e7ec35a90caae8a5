// A whole agent turn with a calendar tool, on Radicale over CalDAV and on
// loopback servers speaking the Google Calendar and Microsoft Graph
// subsets: the scripted model asks to create an event, the turn parks with
// the tool's card, and the event is written only once the person approves
// it.
#include <gtest/gtest.h>

#include "agent/approval.h"
#include "agent/scripted.h"
#include "agent/testkit.h"
#include "calendartool/google_fixture_test.h"
#include "calendartool/graph_fixture_test.h"
#include "calendartool/radicale_fixture_test.h"
#include "calendartool/template.h"
#include "store/parks/parks.h"

namespace kuv::calendartool {
namespace {

// One Radicale server serves the whole suite, so an event written by one test stays there for the
// next. A further test that counts events needs its own day or collection.
class CalendarTurnTest : public agent::testkit::RuntimeTest {
 protected:
  static void SetUpTestSuite() {
    // The login must match the username and password in the test's settings, and the display name
    // "Main" is what the card's title is checked against.
    server_ = new testing::RadicaleServer({"turn:secret"});
    server_->Collection("turn/main", R"({"tag":"VCALENDAR","D:displayname":"Main"})");
    // The result is kept instead of asserted here, so the test itself can fail and point to the
    // server's log.
    started_ = server_->Start();
  }
  static void TearDownTestSuite() { delete server_; }

  static inline testing::RadicaleServer* server_ = nullptr;
  static inline bool started_ = false;
};

// Reads the calendar through the tool's own handler before and after approval, so the proof that
// nothing was written early comes from the server and not from the turn's frames.
TEST_F(CalendarTurnTest, ACreateParksWithItsCardAndIsWrittenOnceApproved) {
  ASSERT_TRUE(started_) << "scripts/radicale did not start; see " << server_->Log();
  // The fixed zone makes the expected times independent of the machine running the test. The
  // client is given the fixture's CA file for its connections to the server.
  CalendarTemplate tmpl([](const base::Context&, int64_t) { return "Europe/Berlin"; },
                        std::make_shared<Client>(ClientOptions{.CAFile = server_->CA()}), base::SystemClock());
  tool::Input in{.Alias = "team",
                 .Variant = "caldav",
                 .Settings = base::Json{{"server", server_->URL()}, {"username", "turn"}, {"password", "secret"}}};
  auto built = tmpl.Build(in);
  ASSERT_TRUE(built) << built.error().Message();
  // This name ties the parts together: the schema, the three maps of the loadout and the scripted
  // call must all use it, or the call would not find its handler, validator or card.
  const std::string name = built->Schema.Name;
  auto handler = tmpl.Bind(built->Config, name);
  ASSERT_TRUE(handler) << handler.error().Message();
  tool::Loadout loadout;
  loadout.Schemas = {built->Schema};
  loadout.Handlers[name] = *handler;
  loadout.Validators[name] = tmpl.Validator(built->Config);
  loadout.Cards[name] = tmpl.Cards(built->Config, nullptr);

  // The times carry no offset and are read in the tool's zone. Berlin is at UTC+2 in May, so 09:00
  // here is the instant 07:00Z.
  const std::string args =
      R"({"action":"create","title":"Offsite","start":"2031-05-06T09:00","end":"2031-05-06T17:00"})";
  // The first scripted answer is the tool call. The closing words are added only before the
  // resumed run, since this run ends at the card.
  provider->Add(agent::Calls({{"call_1", name, args}}));
  auto runner = MakeRunner();
  const int64_t session = MakeSession();
  auto log = std::make_shared<agent::testkit::FrameLog>();
  {
    // The stream lives only for this block, so it is gone before the frames are read.
    chat::Stream out(log, chat::Show{});
    ASSERT_TRUE(runner->Run(ctx, out, NewTurn(session, "Put the offsite in.", loadout)));
  }
  auto cards = log->OfType("confirm_request");
  ASSERT_EQ(cards.size(), 1u);
  const base::Json& card = *cards[0].Message;
  EXPECT_EQ(card["title"], "Add \"Offsite\" to Main") << card.dump();
  EXPECT_EQ(card["preview"]["kind"], "event") << card.dump();
  EXPECT_EQ(card["preview"]["data"]["when"], "Tue 6 May 2031, 09:00 to 17:00 (Europe/Berlin)") << card.dump();

  // Calls the handler directly, past the agent and its approval, because listing events only
  // reads. Zero matches shows that the parked create has not reached the server.
  auto before = (*handler)(ctx, tool::Call{.Args = R"({"action":"events","from":"2031-05-06"})"});
  ASSERT_TRUE(before);
  EXPECT_EQ(base::Json::parse(before->Content)["matched"], 0) << before->Content;

  // The card carries the plain token while the park is looked up by its hash, so the token has to
  // be hashed first. Claiming also records the decision, here "approved".
  auto claimed = store::parks::Of(*store).ClaimPark(ctx, agent::HashToken(card["token"].get<std::string>()), "approved",
                                                    workspace_id, user_id);
  ASSERT_TRUE(claimed) << claimed.error().Message();
  provider->Add(agent::Says({"It is in."}));
  // The resumed turn has no new user text. It continues from the claimed park in the same session,
  // with the same loadout, so the approved call finds the same handler.
  agent::Turn resume = NewTurn(session, "", loadout);
  resume.Resume = agent::Resume{*claimed, true, card["token"]};
  // A fresh log keeps the frames of the first run out of the checks on the resumed one.
  log = std::make_shared<agent::testkit::FrameLog>();
  {
    chat::Stream out(log, chat::Show{});
    ASSERT_TRUE(runner->Run(ctx, out, resume));
  }
  auto done = log->OfType("tool");
  ASSERT_FALSE(done.empty());
  EXPECT_EQ((*done[0].Message)["status"], "completed") << done[0].Message->dump();

  // The same query now finds one event, and its start comes back as the Berlin wall time that was
  // sent, so the trip through the server has not shifted it.
  auto after = (*handler)(ctx, tool::Call{.Args = R"({"action":"events","from":"2031-05-06"})"});
  ASSERT_TRUE(after);
  base::Json listed = base::Json::parse(after->Content);
  ASSERT_EQ(listed["matched"], 1) << after->Content;
  EXPECT_EQ(listed["events"][0]["title"], "Offsite");
  EXPECT_EQ(listed["events"][0]["start"], "2031-05-06T09:00");
}

// Stands in for a completed sign-in. The two tokens differ so that a request sent after a renewal
// could be told from one sent with the first token.
class SignedIn : public tool::Grant {
 public:
  base::Result<std::string> Token(const base::Context&) override { return "access"; }
  base::Result<std::string> Renew(const base::Context&, std::string_view) override { return "renewed"; }
};

// Holds the flow that both hosted services share; each test supplies its fixture, its settings and
// a way to count writes.
class HostedTurnTest : public agent::testkit::RuntimeTest {
 protected:
  // Runs the create turn through a tool of the kind, then approves it; what
  // the service was sent before and after approval is the fixture's to
  // tell.
  void CreateThroughTurn(const std::string& variant, const base::Json& settings, const std::string& google,
                         const std::string& graph, const std::function<size_t()>& writes) {
    CalendarTemplate tmpl([](const base::Context&, int64_t) { return "Europe/Berlin"; },
                          std::make_shared<Client>(ClientOptions{}), base::SystemClock(), google, graph);
    auto built = tmpl.Build(tool::Input{.Alias = "work", .Variant = variant, .Settings = settings});
    // A failed ASSERT leaves only this helper, not the test that called it, so statements after
    // the call still run.
    ASSERT_TRUE(built) << built.error().Message();
    const std::string name = built->Schema.Name;
    auto grant = std::make_shared<SignedIn>();
    auto handler = tmpl.BindGranted(built->Config, name, grant);
    ASSERT_TRUE(handler) << handler.error().Message();
    tool::Loadout loadout;
    loadout.Schemas = {built->Schema};
    loadout.Handlers[name] = *handler;
    loadout.Validators[name] = tmpl.ValidatorGranted(built->Config, grant);
    loadout.Cards[name] = tmpl.Cards(built->Config, grant);

    // The fixtures hold "Standup" at 08:00Z, which is 10:00 in Berlin at UTC+2. This checks
    // reading and zone conversion before any write is asked for.
    auto listed = (*handler)(ctx, tool::Call{.Args = R"({"action":"events","from":"2031-05-06"})"});
    ASSERT_TRUE(listed);
    base::Json before = base::Json::parse(listed->Content);
    ASSERT_EQ(before["matched"], 1) << listed->Content;
    EXPECT_EQ(before["events"][0]["title"], "Standup");
    EXPECT_EQ(before["events"][0]["start"], "2031-05-06T10:00");

    const std::string args =
        R"({"action":"create","title":"Offsite","start":"2031-05-06T09:00","end":"2031-05-06T17:00"})";
    provider->Add(agent::Calls({{"call_1", name, args}}));
    auto runner = MakeRunner();
    const int64_t session = MakeSession();
    auto log = std::make_shared<agent::testkit::FrameLog>();
    {
      chat::Stream out(log, chat::Show{});
      ASSERT_TRUE(runner->Run(ctx, out, NewTurn(session, "Put the offsite in.", loadout)));
    }
    auto cards = log->OfType("confirm_request");
    ASSERT_EQ(cards.size(), 1u);
    const base::Json& card = *cards[0].Message;
    EXPECT_EQ(card["title"], "Add \"Offsite\" to Main") << card.dump();
    EXPECT_EQ(card["preview"]["data"]["when"], "Tue 6 May 2031, 09:00 to 17:00 (Europe/Berlin)") << card.dump();
    // The count is taken through a callback so that it is fresh each time: 0 while the turn is
    // parked, and 1 after the resumed run, which also catches an event posted twice.
    EXPECT_EQ(writes(), 0u) << "nothing is written before approval";

    auto claimed = store::parks::Of(*store).ClaimPark(ctx, agent::HashToken(card["token"].get<std::string>()),
                                                      "approved", workspace_id, user_id);
    ASSERT_TRUE(claimed) << claimed.error().Message();
    provider->Add(agent::Says({"It is in."}));
    agent::Turn resume = NewTurn(session, "", loadout);
    resume.Resume = agent::Resume{*claimed, true, card["token"]};
    log = std::make_shared<agent::testkit::FrameLog>();
    {
      chat::Stream out(log, chat::Show{});
      ASSERT_TRUE(runner->Run(ctx, out, resume));
    }
    auto done = log->OfType("tool");
    ASSERT_FALSE(done.empty());
    EXPECT_EQ((*done[0].Message)["status"], "completed") << done[0].Message->dump();
    EXPECT_EQ(writes(), 1u);
  }
};

// Counts creations only: a listing made with GET adds nothing, so reads before and after approval
// do not disturb the number.
size_t Posts(const std::vector<testing::RecordedRequest>& sent) {
  size_t n = 0;
  for (const auto& r : sent) n += r.Method == "POST" ? 1 : 0;
  return n;
}

TEST_F(HostedTurnTest, GoogleCalendarAnswersAndWritesAfterApproval) {
  testing::GoogleFixture google;
  // The calendar's id equals the address in the settings below, and its summary is the "Main"
  // expected in the card's title.
  google.Calendars({{{"id", "me@corp.example"}, {"summary", "Main"}, {"accessRole", "owner"}, {"primary", true}}});
  google.Put("me@corp.example", {{"id", "s1"},
                                 {"summary", "Standup"},
                                 {"start", {{"dateTime", "2031-05-06T08:00:00Z"}}},
                                 {"end", {{"dateTime", "2031-05-06T08:15:00Z"}}}});
  // The Graph base points at a loopback port with no fixture behind it, so a request sent to the
  // wrong service cannot reach the real one.
  CreateThroughTurn("google", {{"address", "me@corp.example"}, {"client_id", "c"}, {"client_secret", "s"}},
                    google.Base(), "http://127.0.0.1:9/v1.0", [&] { return Posts(google.Requests()); });
  // Covers reads and the write alike. A renewed token would show up here as "Bearer renewed" and
  // fail.
  for (const auto& r : google.Requests()) EXPECT_EQ(r.Authorization, "Bearer access");
}

TEST_F(HostedTurnTest, MicrosoftCalendarAnswersAndWritesAfterApproval) {
  testing::GraphFixture graph;
  graph.Calendars({{{"id", "AAMkMain"}, {"name", "Main"}, {"canEdit", true}, {"isDefaultCalendar", true}}});
  // Graph gives the time and its zone in separate fields, with seven decimals and no Z, so the
  // zone must be read from timeZone to arrive at the same 10:00 in Berlin.
  graph.Put("AAMkMain", {{"id", "s1"},
                         {"subject", "Standup"},
                         {"start", {{"dateTime", "2031-05-06T08:00:00.0000000"}, {"timeZone", "UTC"}}},
                         {"end", {{"dateTime", "2031-05-06T08:15:00.0000000"}, {"timeZone", "UTC"}}}});
  CreateThroughTurn("microsoft365",
                    {{"address", "me@contoso.example"},
                     {"client_id", "c"},
                     {"client_secret", "s"},
                     {"tenant", "contoso.onmicrosoft.com"}},
                    "http://127.0.0.1:9/calendar/v3", graph.Root(), [&] { return Posts(graph.Requests()); });
}

}  // namespace
}  // namespace kuv::calendartool
