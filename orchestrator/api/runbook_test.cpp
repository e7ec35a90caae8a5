// The runbook routes of the chat where a run cannot go on: a service that
// is restarting leaves the recorded run waiting, a run whose step tool was
// taken away stays waiting and stoppable, and a card of the run that still
// waits is declined once the run is answered or stopped. And which step a
// live run is in, as the history tells the page.
#include <chrono>

#include "agent/approval.h"
#include "api/api_test_util.h"
#include "api/chatroutes/chat.h"
#include "app/seeding.h"
#include "base/clock.h"
#include "run/manager.h"
#include "store/config.h"
#include "store/content.h"
#include "store/conversations.h"
#include "store/parks/parks.h"
#include "testing/result.h"

namespace kuv::api {
namespace {

using testutil::APITest;

class RunbookRoutes : public APITest {
 protected:
  void SetUp() override {
    APITest::SetUp();
    if (SetUpEnded()) return;
    model::Workspace side;
    SetUpAdministrator(ws, side, admin, "main", "side");
    ASSERT_OK(a->Seeds->SyncTools(ctx, ws.ID));
    chat_model = MakeChatModel(ws.ID);
    rb.WorkspaceID = ws.ID;
    rb.Name = "Clock";
    rb.Goal = "Read the clock.";
    rb.ModelID = chat_model;
    rb.Status = "active";
    model::RunbookStep step;
    step.Title = "Read it";
    step.Instructions = "Read the clock.";
    step.Tools = {{.Name = "current_time", .Preset = {}}};
    rb.Steps = {step};
    ASSERT_OK(st->Runbooks().Create(ctx, rb, {}));
    chat.WorkspaceID = ws.ID;
    chat.UserID = admin.ID;
    chat.Channel = "chat";
    ASSERT_OK(st->Agent().CreateSession(ctx, chat));
  }

  // A call of the run's step that waits on its card, as a parked turn
  // leaves it.
  void Card(int64_t run_id, const std::string& call_id) {
    model::AgentStep step;
    step.SessionID = chat.ID;
    step.Kind = "assistant";
    step.RunbookRunID = run_id;
    step.RunbookStep = 1;
    model::ToolCall call;
    call.SessionID = chat.ID;
    call.WorkspaceID = ws.ID;
    call.ToolCallID = call_id;
    call.ToolName = "current_time";
    call.Args = "{}";
    call.Status = "approval_required";
    call.RequestedApproval = true;
    step.ToolCalls = {call};
    ASSERT_OK(st->Agent().AddStep(ctx, step));
    model::ParkSnapshot park;
    park.TokenHash = agent::HashToken("token-" + call_id);
    park.TokenSeed = "seed-" + call_id;
    park.WorkspaceID = ws.ID;
    park.SessionID = chat.ID;
    park.UserID = admin.ID;
    park.ModelID = chat_model;
    park.ToolName = "current_time";
    park.ToolCallID = call_id;
    park.ToolArgs = "{}";
    park.ActionHash = "action-" + call_id;
    park.ExpiresAt = base::SystemClock().Now() + std::chrono::hours(1);
    ASSERT_OK(store::parks::Of(*st).CreatePark(ctx, park));
  }

  std::string CallStatus(const std::string& call_id) {
    auto steps = st->Agent().Transcript(ctx, chat.ID);
    EXPECT_TRUE(steps.has_value());
    if (!steps) return "";
    for (const auto& s : *steps) {
      for (const auto& c : s.ToolCalls) {
        if (c.ToolCallID == call_id) return c.Status;
      }
    }
    return "";
  }

  std::string PendingCall() {
    auto park = store::parks::Of(*st).PendingPark(ctx, chat.ID);
    return park ? park->ToolCallID : "";
  }

  model::Workspace ws;
  model::User admin;
  int64_t chat_model = 0;
  model::Runbook rb;
  model::AgentSession chat;
};

TEST_F(RunbookRoutes, ARunThatCannotGoOnWaitsAndLeavesNoCardBehind) {
  if (SetUpEnded()) return;
  a->Runs->Quiesce();
  auto started = Send(http::verb::post, "/v1/chat/runbook", {{"chat_id", chat.UID}, {"runbook_id", rb.ID}});
  EXPECT_EQ(started.status, http::status::service_unavailable) << started.body;
  EXPECT_EQ(started.body,
            "{\"error\":\"restarting\",\"error_description\":\"this service is restarting. Try that again in a "
            "moment.\"}\n");
  auto run = st->Runbooks().WaitingRun(ctx, chat.ID);
  ASSERT_OK(run);
  ASSERT_EQ(run->Steps.size(), 1u);
  EXPECT_EQ(run->Steps[0].Status, "waiting");
  EXPECT_EQ(run->Steps[0].Problem, "It could not start.");

  // The run's card answered while the run cannot start waits to be
  // answered again.
  Card(run->ID, "call_first");
  ASSERT_EQ(PendingCall(), "call_first");
  auto resumed =
      Send(http::verb::post, "/v1/chat/stream", {{"resume_token", "token-call_first"}, {"resume_action", "approved"}});
  EXPECT_EQ(resumed.status, http::status::service_unavailable) << resumed.body;
  EXPECT_EQ(PendingCall(), "call_first");
  EXPECT_EQ(CallStatus("call_first"), "approval_required");
  run = st->Runbooks().WaitingRun(ctx, chat.ID);
  ASSERT_OK(run);
  EXPECT_EQ(run->Steps[0].Problem, "It could not start.");

  // An answer declines the run's waiting card before the run goes on; the
  // run that again cannot start is left waiting with the answer on record.
  auto answered = Send(http::verb::post, "/v1/chat/runbook/answer", {{"chat_id", chat.UID}, {"answer", " Go on "}});
  EXPECT_EQ(answered.status, http::status::service_unavailable) << answered.body;
  EXPECT_EQ(PendingCall(), "");
  EXPECT_EQ(CallStatus("call_first"), "rejected");
  run = st->Runbooks().WaitingRun(ctx, chat.ID);
  ASSERT_OK(run);
  EXPECT_EQ(run->Steps[0].Problem, "It could not start.");
  auto steps = st->Agent().Transcript(ctx, chat.ID);
  ASSERT_OK(steps);
  EXPECT_EQ(steps->back().Text, "Go on");
  EXPECT_EQ(steps->back().RunbookStep, 1) << "the answer belongs to the step it answers";

  // With its step tool switched off the run cannot go on here: nothing is
  // saved, its card still waits, and it can still be stopped.
  Card(run->ID, "call_second");
  auto tools = st->Tools().List(ctx, ws.ID);
  ASSERT_OK(tools);
  for (model::Tool& t : *tools) {
    if (t.Name != "current_time") continue;
    t.Status = "disabled";
    ASSERT_OK(st->Tools().Update(ctx, t, {}));
  }
  auto blocked = Send(http::verb::post, "/v1/chat/runbook/answer", {{"chat_id", chat.UID}, {"answer", "Again"}});
  EXPECT_EQ(blocked.status, http::status::conflict) << blocked.body;
  EXPECT_EQ(blocked.Json(), (base::Json{{"error", "runbook_blocked"},
                                        {"error_description", "some fields need a change"},
                                        {"fields",
                                         {{"steps.0",
                                           "step 1 uses current_time, which you may not use, or which this computer "
                                           "cannot reach"}}}}));
  EXPECT_EQ(PendingCall(), "call_second");
  auto still = st->Runbooks().WaitingRun(ctx, chat.ID);
  ASSERT_OK(still);
  EXPECT_EQ(still->ID, run->ID);
  steps = st->Agent().Transcript(ctx, chat.ID);
  ASSERT_OK(steps);
  for (const auto& s : *steps) EXPECT_NE(s.Text, "Again");

  auto stopped = Send(http::verb::post, "/v1/chat/runbook/stop", {{"chat_id", chat.UID}});
  EXPECT_EQ(stopped.status, http::status::no_content) << stopped.body;
  EXPECT_EQ(PendingCall(), "");
  EXPECT_EQ(CallStatus("call_second"), "rejected");
  auto ended = st->Runbooks().Run(ctx, ws.ID, run->ID);
  ASSERT_OK(ended);
  EXPECT_EQ(ended->Status, "stopped");

  // The history shows the run as it ended, with an empty form as an empty list.
  auto history = Send(http::verb::post, "/v1/chat/history", {{"chat_id", chat.UID}});
  ASSERT_EQ(history.status, http::status::ok) << history.body;
  const base::Json views = history.Json()["meta"]["runbooks"];
  ASSERT_EQ(views.size(), 1u) << history.body;
  EXPECT_EQ(views[0]["id"], run->UID);
  EXPECT_EQ(views[0]["status"], "stopped");
  EXPECT_EQ(views[0]["inputs"], base::Json::array());
  EXPECT_EQ(views[0]["steps"][0]["problem"], "It could not start.");
}

TEST(RunbookStepAt, ALiveRunIsInTheLastStepThatBeganUnlessTheRunEnded) {
  auto run = run::Run::New("run_steps", 1, 2, 3, nullptr);
  auto frame = [](std::string_view type, base::Json message) {
    chat::Frame f;
    f.Type = std::string(type);
    f.Message = std::move(message);
    return f;
  };
  auto step = [&](int64_t position, std::string_view status) {
    return frame(chat::kRunbookStep, {{"run", "rr_one"}, {"position", position}, {"status", status}});
  };
  for (const chat::Frame& f : {
           frame(chat::kRunbookStart, {{"run", "rr_one"}}),  // 0
           step(1, "running"),                               // 1
           frame("delta", "reading"),                        // 2
           step(1, "done"),                                  // 3
           step(2, "running"),                               // 4
           step(2, "waiting"),                               // 5
           frame(chat::kRunbookEnd, {{"run", "rr_one"}}),    // 6
           frame("result", "done"),                          // 7
       }) {
    ASSERT_TRUE(run->Write(f).has_value());
  }
  struct Case {
    int64_t index;
    int64_t step;  // 0: in none
  };
  for (const Case& c : std::vector<Case>{{0, 0}, {1, 1}, {2, 1}, {3, 1}, {4, 2}, {5, 2}, {6, 0}, {7, 0}}) {
    auto at = chatroutes::RunbookStepAt(*run, c.index);
    EXPECT_EQ(at ? at->Step : 0, c.step) << c.index;
    EXPECT_EQ(at ? at->Run : "rr_one", "rr_one");
  }
}

}  // namespace
}  // namespace kuv::api
