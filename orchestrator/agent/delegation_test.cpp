// Handing tasks to other agents inside a turn, against the test database
// with a scripted model: the mode chosen, the refusals the model reads, a
// sub-agent's frames, steps and requests, a terminal answer, and a park
// that resumes the sub-agent after the person's answer.
#include "agent/delegation.h"

#include <gtest/gtest.h>

#include <atomic>

#include "agent/approval.h"
#include "agent/runner.h"
#include "agent/scripted.h"
#include "agent/testkit.h"
#include "store/errors.h"
#include "tool/result.h"

namespace kuv::agent {
namespace {

using testkit::FrameLog;
using Types = std::vector<std::string>;

constexpr char kReporting[] = "the main agent turns your result into the person-facing answer.";

tool::Schema Named(std::string name, bool approval = false) {
  tool::Schema s;
  s.Name = std::move(name);
  s.FriendlyName = s.Name;
  s.Description = "A tool.";
  s.InputSchema = R"({"type":"object"})";
  s.Kind = std::string(tool::kBuiltin);
  s.Risk = std::string(tool::kReadOnly);
  s.RequiresApproval = approval;
  return s;
}

tool::Schema InternalNamed(std::string name) {
  tool::Schema s = Named(std::move(name));
  s.Kind = std::string(tool::kInternal);
  return s;
}

std::string Answer(const chat::Frame& f) { return (*f.Message)["output"].dump(); }

class DelegationTest : public testkit::RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    runner = MakeRunner();
    runner->UseDelegations(StandardHandoffs(*runner));
    session = MakeSession();
  }

  // The clock and the note tool (which needs approval); each counts its runs.
  tool::Loadout Tools() {
    tool::Loadout l;
    l.Schemas = {Named("current_time"), Named("send_note", true)};
    l.Handlers["current_time"] = [this](const base::Context&, const tool::Call&) {
      ++clock_runs;
      return tool::Success(base::Json{{"now", "12:00"}});
    };
    l.Handlers["send_note"] = [this](const base::Context&, const tool::Call&) {
      ++note_runs;
      return tool::Success(base::Json{{"sent", true}});
    };
    return l;
  }

  AgentProfile Researcher() {
    AgentProfile p;
    p.Key = "researcher";
    p.Name = "Researcher";
    p.SystemPrompt = "You research.";
    p.Tools = Tools();
    return p;
  }

  // The Gateway's turn: its own tools and the delegation tools, and agents
  // resolved from `agents`.
  Turn GatewayTurn(std::string prompt) {
    tool::Loadout l = Tools();
    l.Schemas.push_back(InternalNamed("delegate"));
    l.Schemas.push_back(InternalNamed("delegate_fleet"));
    Turn t = NewTurn(session, std::move(prompt), std::move(l));
    t.Agent = [this](const base::Context&, const std::string& key) -> base::Result<AgentProfile> {
      ++resolutions;
      for (const auto& a : agents) {
        if (a.Key == key) return a;
      }
      return base::Fail(store::ErrNotFound);
    };
    return t;
  }

  base::Result<void> RunTurn(const Turn& turn) {
    chat::Stream out(log, chat::Show{});
    return runner->Run(ctx, out, turn);
  }

  std::string CallField(std::string_view field, std::string_view call_id) {
    return Text(fmt::format("SELECT {} FROM agent_tool_calls WHERE session_id = ? AND tool_call_id = ?", field),
                session, std::string(call_id));
  }

  // Parks the researcher on a note; the token of its card.
  std::string ParkOnANote(std::string_view mode) {
    provider->Add(Calls(
        {{"call_d", "delegate", fmt::format(R"({{"agent":"researcher","task":"Tell ops.","mode":"{}"}})", mode)}}));
    provider->Add(Calls({{"call_n", "send_note", R"({"to":"ops"})"}}));
    EXPECT_TRUE(RunTurn(GatewayTurn("Please tell ops.")));
    const auto frames = log->Frames();
    EXPECT_FALSE(frames.empty());
    if (frames.empty() || frames.back().Type != chat::kConfirmRequest) return "";
    return (*frames.back().Message)["token"];
  }

  Turn Resumed(const std::string& token, bool approved) {
    auto claimed =
        store->Agent().ClaimPark(ctx, HashToken(token), approved ? "approved" : "rejected", workspace_id, user_id);
    EXPECT_TRUE(claimed.has_value());
    Turn t = GatewayTurn("");
    if (claimed) t.Resume = Resume{*claimed, approved, token};
    log = std::make_shared<FrameLog>();
    return t;
  }

  std::shared_ptr<Runner> runner;
  int64_t session = 0;
  std::vector<AgentProfile> agents{Researcher()};
  std::shared_ptr<FrameLog> log = std::make_shared<FrameLog>();
  std::atomic<int> clock_runs{0}, note_runs{0}, resolutions{0};
};

TEST(DelegationModes, TheAgentsSettingComesFirstAndOnlyExactModesAreTaken) {
  struct Row {
    std::string pinned, asked, used;
  };
  const std::vector<Row> rows = {
      {"fleet", "continue", "fleet"},
      {"fleet", "", "fleet"},
      {"background", "terminal", "background"},
      {"inline", "terminal", "terminal"},
      {"inline", "background", "continue"},
      {"inline", "fleet", "continue"},
      {"inline", "", "continue"},
      {"auto", "fleet", "fleet"},
      {"", "terminal", "terminal"},
      {"", "background", "background"},
      {"", "Background", "continue"},
      {"anything", "", "continue"},
      {"auto", "continue", "continue"},
  };
  for (const auto& r : rows) EXPECT_EQ(ChooseMode(r.pinned, r.asked), r.used) << r.pinned << " / " << r.asked;
}

TEST(DelegationResults, WrittenSortedAndReadBack) {
  EXPECT_EQ(DelegationResult("researcher", "It is <noon> & dry.", true),
            R"({"agent":"researcher","result":"It is \u003cnoon\u003e \u0026 dry.","success":true})");
  EXPECT_EQ(DelegationResult("researcher", "", false),
            R"({"agent":"researcher","rejected":true,"result":"","success":false})");
  EXPECT_EQ(DelegationResult("researcher", "timed out", false),
            R"({"agent":"researcher","rejected":true,"result":"timed out","success":false})");

  struct Row {
    std::string stored, text;
  };
  const std::vector<Row> rows = {
      {R"({"result":"Done."})", "Done."},     {R"({"result":""})", R"({"result":""})"},
      {R"({"result":3})", R"({"result":3})"}, {"not JSON at all", "not JSON at all"},
      {R"(["result"])", R"(["result"])"},     {"", ""},
  };
  for (const auto& r : rows) EXPECT_EQ(ResultText(r.stored), r.text) << r.stored;
}

TEST_F(DelegationTest, ContinueRunsTheAgentInTheTurnAndTheGatewayGoesOn) {
  provider->Add(Calls({{"call_d", "delegate", R"({"agent":"researcher","task":"Find the time.","mode":"continue"})"}}));
  provider->Add(Calls({{"call_s", "current_time", "{}"}}, "Looking."));
  provider->Add(Says({"It is 12:00 UTC."}));
  provider->Add(Says({"The researcher says it is noon."}));
  ASSERT_TRUE(RunTurn(GatewayTurn("What time is it?")));

  EXPECT_EQ(log->Types(), (Types{"tool_preparing", "agent_start", "tool_preparing", "usage", "tool", "usage",
                                 "agent_end", "tool", "delta", "result"}));
  const auto frames = log->Frames();
  EXPECT_EQ((*frames[1].Message), (base::Json{{"agent", "researcher"}, {"name", "Researcher"}, {"mode", "continue"}}));
  for (size_t i : {2, 3, 4, 5}) EXPECT_TRUE(frames[i].Agent) << frames[i].Type;
  for (size_t i : {0, 1, 6, 7, 8}) EXPECT_FALSE(frames[i].Agent) << frames[i].Type;
  EXPECT_EQ((*frames[4].Message)["tool_name"], "current_time");
  EXPECT_EQ((*frames[7].Message)["status"], "completed");
  const std::string answer = R"({"agent":"researcher","result":"It is 12:00 UTC.","success":true})";
  EXPECT_EQ(Answer(frames[7]), answer);
  EXPECT_EQ(CallField("result", "call_d"), answer);
  EXPECT_EQ(CallField("status", "call_s"), "completed");
  EXPECT_EQ(clock_runs, 1);

  // The sub-agent saw its own prompt with the reporting role, and only its task.
  const auto requests = provider->Requests();
  ASSERT_EQ(requests.size(), 4u);
  const auto& first = requests[1].Messages;
  ASSERT_EQ(first.size(), 2u);
  EXPECT_TRUE(first[0].Content.starts_with("You research.\n\nROLE: you are reporting back to the main agent"));
  EXPECT_TRUE(first[0].Content.ends_with(kReporting));
  EXPECT_EQ(first[1].Content, "Find the time.");
  ASSERT_EQ(requests[1].Tools.size(), 2u) << "the sub-agent is offered its own tools only";
  // The Gateway read the answer whole.
  bool read = false;
  for (const auto& m : requests[3].Messages) read = read || (m.ToolCallID == "call_d" && m.Content == answer);
  EXPECT_TRUE(read);

  // The sub-agent's task and steps carry the delegation's tags; the
  // Gateway's own transcript never shows them.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_steps WHERE session_id = ? AND agent_key = 'researcher' AND "
                  "parent_tool_call_id = 'call_d'",
                  session),
            3);
  for (const auto& m : requests[3].Messages) EXPECT_NE(m.Content, "Find the time.");
  EXPECT_EQ(Text("SELECT status FROM agent_sessions WHERE id = ?", session), "completed");
}

TEST_F(DelegationTest, TerminalAnswersThePersonAndTheStepsOtherCallsAreNotCarriedOut) {
  provider->Add(Calls({{"call_d", "delegate", R"({"agent":"researcher","task":"Greet them.","mode":"terminal"})"},
                       {"call_c", "current_time", "{}"}}));
  provider->Add(Says({"Good morning from research."}));
  ASSERT_TRUE(RunTurn(GatewayTurn("Say hello.")));

  EXPECT_EQ(provider->Requests().size(), 2u) << "the Gateway is not asked again";
  const auto results = log->OfType(chat::kResult);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(*results[0].Message, "Good morning from research.");
  EXPECT_EQ(CallField("result", "call_c"), R"({"success":false,"error":"This action was not carried out."})");
  EXPECT_EQ(clock_runs, 0);
  EXPECT_TRUE(provider->Requests()[1].Messages[0].Content.ends_with("apply to you."));
  // The terminal sub-agent's usage speaks for the main agent.
  for (const auto& f : log->OfType(chat::kUsage)) EXPECT_FALSE(f.Agent);
  auto steps = store->Agent().Transcript(ctx, session);
  ASSERT_TRUE(steps.has_value());
  ASSERT_FALSE(steps->empty());
  EXPECT_EQ(steps->back().Text, "Good morning from research.");
  EXPECT_TRUE(steps->back().AgentKey.empty()) << "the answer is the Gateway's own step";
}

TEST_F(DelegationTest, ATerminalAgentThatFailsLetsTheGatewayAnswer) {
  provider->Add(Calls({{"call_d", "delegate", R"({"agent":"researcher","task":"Greet them.","mode":"terminal"})"}}));
  provider->Add(FailsToOpen(base::Error("connection refused")));
  provider->Add(Says({"The researcher is unavailable, so: hello."}));
  ASSERT_TRUE(RunTurn(GatewayTurn("Say hello.")));
  EXPECT_EQ(log->Types(), (Types{"tool_preparing", "agent_start", "agent_end", "tool", "delta", "result"}));
  EXPECT_EQ(CallField("status", "call_d"), "failed");
  EXPECT_EQ(CallField("result", "call_d"), R"({"error":"the agent could not finish the task","success":false})");
  EXPECT_FALSE(log->Frames()[3].Message->contains("id")) << "an internal call's frame names no row";
  EXPECT_EQ(*log->OfType(chat::kResult)[0].Message, "The researcher is unavailable, so: hello.");
  EXPECT_EQ(Text("SELECT status FROM agent_sessions WHERE id = ?", session), "completed");
}

TEST_F(DelegationTest, RefusalsReachTheModelAsFailedCallsAndTheTurnGoesOn) {
  struct Row {
    std::string name, tool, args;
    bool resolver = true;
    std::vector<std::string> handoffs = {"continue", "terminal", "background", "fleet"};
    std::string sentence;
  };
  const std::vector<Row> rows = {
      {.name = "no resolver",
       .tool = "delegate",
       .args = R"({"agent":"researcher","task":"x"})",
       .resolver = false,
       .sentence = "no agent is available to delegate to"},
      {.name = "no task",
       .tool = "delegate",
       .args = R"({"agent":"researcher"})",
       .sentence = "the delegation needs an agent and a task"},
      {.name = "unknown agent, empty task",
       .tool = "delegate",
       .args = R"({"agent":"ghost","task":""})",
       .sentence = "the delegation needs an agent and a task"},
      {.name = "not JSON",
       .tool = "delegate",
       .args = R"({"agent":)",
       .sentence = "the delegation needs an agent and a task"},
      {.name = "unknown agent",
       .tool = "delegate",
       .args = R"({"agent":"gh\"ost","task":"x"})",
       .sentence = R"(there is no agent named "gh\"ost")"},
      {.name = "no handoff for the mode",
       .tool = "delegate",
       .args = R"({"agent":"researcher","task":"x"})",
       .handoffs = {"terminal"},
       .sentence = R"(this assistant cannot run an agent that way ("continue"))"},
      {.name = "background without its hook",
       .tool = "delegate",
       .args = R"({"agent":"researcher","task":"x","mode":"background"})",
       .sentence = "background delegation is not available here"},
      {.name = "fleet without tasks",
       .tool = "delegate_fleet",
       .args = R"({"tasks":[]})",
       .sentence = "a fleet needs a list of agents and their tasks"},
      {.name = "no fleet handoff",
       .tool = "delegate_fleet",
       .args = R"({"tasks":[{"agent":"researcher","task":"x"}]})",
       .handoffs = {"continue"},
       .sentence = "this assistant cannot run a fleet of agents"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    runner = MakeRunner();
    Handoffs all = StandardHandoffs(*runner);
    Handoffs table;
    for (const auto& mode : r.handoffs) table.emplace(mode, all.at(mode));
    runner->UseDelegations(std::move(table));
    session = MakeSession();
    log = std::make_shared<FrameLog>();
    provider->Add(Calls({{"call_r", r.tool, r.args}}));
    provider->Add(Says({"I could not hand that over."}));
    Turn turn = GatewayTurn("Hand it over.");
    if (!r.resolver) turn.Agent = nullptr;
    ASSERT_TRUE(RunTurn(turn));

    base::Json failure{{"error", r.sentence}, {"success", false}};
    EXPECT_EQ(CallField("status", "call_r"), "failed");
    EXPECT_EQ(CallField("error_text", "call_r"), r.sentence);
    EXPECT_EQ(base::Json::parse(CallField("result", "call_r")), failure);
    EXPECT_EQ(log->Types(), (Types{"tool_preparing", "tool", "delta", "result"}));
    bool read = false;
    const auto requests = provider->Requests();
    for (const auto& m : requests.back().Messages) {
      read = read || (m.ToolCallID == "call_r" && base::Json::parse(m.Content) == failure);
    }
    EXPECT_TRUE(read);
  }
  EXPECT_EQ(provider->Left(), 0u);
}

TEST_F(DelegationTest, AParkedAgentResumesAfterApprovalAndTheGatewayContinues) {
  const std::string token = ParkOnANote("continue");
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(log->Types(), (Types{"tool_preparing", "agent_start", "tool_preparing", "usage", "confirm_request"}));
  EXPECT_EQ(CallField("status", "call_d"), "approval_required");
  EXPECT_EQ(CallField("status", "call_n"), "approval_required");
  EXPECT_EQ(Text("SELECT status FROM agent_sessions WHERE id = ?", session), "waiting_approval");
  EXPECT_EQ(Text("SELECT CONCAT(agent_key, '/', parent_tool_call_id, '/', handoff_mode) FROM agent_park_snapshots "
                 "WHERE session_id = ?",
                 session),
            "researcher/call_d/continue");
  EXPECT_EQ(note_runs, 0);

  provider->Add(Says({"The note went to ops."}));
  provider->Add(Says({"Done: ops have been told."}));
  ASSERT_TRUE(RunTurn(Resumed(token, true)));
  EXPECT_EQ(log->Types(),
            (Types{"agent_start", "confirm_resolved", "tool", "usage", "agent_end", "tool", "delta", "result"}));
  const auto frames = log->Frames();
  EXPECT_EQ((*frames[2].Message)["tool_name"], "send_note");
  EXPECT_EQ((*frames[2].Message)["status"], "completed");
  const std::string answer = R"({"agent":"researcher","result":"The note went to ops.","success":true})";
  EXPECT_EQ(Answer(frames[5]), answer);
  EXPECT_EQ(note_runs, 1);
  EXPECT_EQ(CallField("status", "call_d"), "completed");
  EXPECT_EQ(CallField("result", "call_d"), answer);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_tool_calls WHERE session_id = ? AND tool_call_id = 'call_d' AND "
                  "requested_approval",
                  session),
            1);

  // The sub-agent went on from its stored steps, now with the note's answer.
  const auto requests = provider->Requests();
  ASSERT_EQ(requests.size(), 4u);
  const auto& again = requests[2].Messages;
  ASSERT_EQ(again.size(), 4u);
  EXPECT_TRUE(again[0].Content.ends_with(kReporting));
  EXPECT_EQ(again[1].Content, "Tell ops.");
  EXPECT_EQ(again[3].ToolCallID, "call_n");
  EXPECT_EQ(again[3].Content, R"({"sent":true})");
  EXPECT_EQ(Text("SELECT status FROM agent_sessions WHERE id = ?", session), "completed");
}

TEST_F(DelegationTest, DecliningClosesTheDelegationAndNoFurtherApprovalIsRaised) {
  const std::string token = ParkOnANote("terminal");
  ASSERT_FALSE(token.empty());
  provider->Add(Calls({{"call_g", "send_note", R"({"to":"everyone"})"}}));
  provider->Add(Says({"Understood, nothing was sent."}));
  ASSERT_TRUE(RunTurn(Resumed(token, false)));

  EXPECT_EQ(log->Types(), (Types{"agent_start", "confirm_resolved", "tool", "agent_end", "tool", "tool_preparing",
                                 "tool", "delta", "result"}));
  EXPECT_EQ(note_runs, 0);
  EXPECT_EQ(CallField("status", "call_n"), "rejected");
  EXPECT_EQ(CallField("status", "call_d"), "completed");
  EXPECT_EQ(CallField("result", "call_d"), R"({"agent":"researcher","rejected":true,"result":"","success":false})");
  EXPECT_EQ(CallField("status", "call_g"), "rejected");
  EXPECT_EQ(base::Json::parse(CallField("result", "call_g"))["error"], kDeclinedApproval);
}

TEST_F(DelegationTest, AResumedAgentThatIsGoneFailsTheTurnWithoutRunningTheCall) {
  const std::string token = ParkOnANote("continue");
  ASSERT_FALSE(token.empty());
  agents.clear();
  ASSERT_FALSE(RunTurn(Resumed(token, true)));
  const auto errors = log->OfType(chat::kError);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(*errors[0].Message, "The agent that was working on this is no longer available.");
  EXPECT_EQ(note_runs, 0);
  EXPECT_EQ(CallField("status", "call_d"), "approval_required");
  EXPECT_EQ(Text("SELECT status FROM agent_sessions WHERE id = ?", session), "failed");
}

TEST_F(DelegationTest, TwoDelegationsToOneAgentKeepTheirStepsApart) {
  provider->Add(Calls({{"call_1", "delegate", R"({"agent":"researcher","task":"First task."})"},
                       {"call_2", "delegate", R"({"agent":"researcher","task":"Second task."})"}}));
  provider->Add(Says({"First done."}));
  provider->Add(Says({"Second done."}));
  provider->Add(Says({"Both are done."}));
  ASSERT_TRUE(RunTurn(GatewayTurn("Do both.")));
  EXPECT_EQ(resolutions, 2);

  auto steps = store->Agent().Transcript(ctx, session);
  ASSERT_TRUE(steps.has_value());
  auto texts = [&](const std::string& parent) {
    std::vector<std::string> out;
    for (const auto& s : AgentRunSteps("researcher", parent, 0)(*steps)) out.push_back(s.Text);
    return out;
  };
  EXPECT_EQ(texts("call_1"), (Types{"First task.", "First done."}));
  EXPECT_EQ(texts("call_2"), (Types{"Second task.", "Second done."}));
  EXPECT_TRUE(AgentRunSteps("researcher", "call_1", 7)(*steps).empty()) << "another delegation row's steps";
  EXPECT_EQ(CallField("result", "call_2"), R"({"agent":"researcher","result":"Second done.","success":true})");
}

}  // namespace
}  // namespace kuv::agent
