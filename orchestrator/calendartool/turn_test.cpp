// A whole agent turn with a CalDAV calendar tool on Radicale: the scripted
// model asks to create an event, the turn parks with the tool's card, and
// the event is written only once the person approves it.
#include <gtest/gtest.h>

#include "agent/approval.h"
#include "agent/scripted.h"
#include "agent/testkit.h"
#include "calendartool/radicale_fixture_test.h"
#include "calendartool/template.h"

namespace kuv::calendartool {
namespace {

class CalendarTurnTest : public agent::testkit::RuntimeTest {
 protected:
  static void SetUpTestSuite() {
    server_ = new testing::RadicaleServer({"turn:secret"});
    server_->Collection("turn/main", R"({"tag":"VCALENDAR","D:displayname":"Main"})");
    started_ = server_->Start();
  }
  static void TearDownTestSuite() { delete server_; }

  static inline testing::RadicaleServer* server_ = nullptr;
  static inline bool started_ = false;
};

TEST_F(CalendarTurnTest, ACreateParksWithItsCardAndIsWrittenOnceApproved) {
  ASSERT_TRUE(started_) << "scripts/radicale did not start; see " << server_->Log();
  CalendarTemplate tmpl([](const base::Context&, int64_t) { return "Europe/Berlin"; },
                        std::make_shared<Client>(ClientOptions{.CAFile = server_->CA()}), base::SystemClock());
  tool::Input in{.Alias = "team",
                 .Variant = "caldav",
                 .Settings = base::Json{{"server", server_->URL()}, {"username", "turn"}, {"password", "secret"}}};
  auto built = tmpl.Build(in);
  ASSERT_TRUE(built) << built.error().Message();
  const std::string name = built->Schema.Name;
  auto handler = tmpl.Bind(built->Config, name);
  ASSERT_TRUE(handler) << handler.error().Message();
  tool::Loadout loadout;
  loadout.Schemas = {built->Schema};
  loadout.Handlers[name] = *handler;
  loadout.Validators[name] = tmpl.Validator(built->Config);
  loadout.Cards[name] = tmpl.Cards(built->Config, nullptr);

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
  EXPECT_EQ(card["preview"]["kind"], "event") << card.dump();
  EXPECT_EQ(card["preview"]["data"]["when"], "Tue 6 May 2031, 09:00 to 17:00 (Europe/Berlin)") << card.dump();

  auto before = (*handler)(ctx, tool::Call{.Args = R"({"action":"events","from":"2031-05-06"})"});
  ASSERT_TRUE(before);
  EXPECT_EQ(base::Json::parse(before->Content)["matched"], 0) << before->Content;

  auto claimed = store->Agent().ClaimPark(ctx, agent::HashToken(card["token"].get<std::string>()), "approved",
                                          workspace_id, user_id);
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

  auto after = (*handler)(ctx, tool::Call{.Args = R"({"action":"events","from":"2031-05-06"})"});
  ASSERT_TRUE(after);
  base::Json listed = base::Json::parse(after->Content);
  ASSERT_EQ(listed["matched"], 1) << after->Content;
  EXPECT_EQ(listed["events"][0]["title"], "Offsite");
  EXPECT_EQ(listed["events"][0]["start"], "2031-05-06T09:00");
}

}  // namespace
}  // namespace kuv::calendartool
