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
#include "store/delegations/delegations.h"
#include "store/errors/errors.h"
#include "store/parks/parks.h"
#include "tool/result.h"

namespace kuv::agent {
namespace {

using testkit::FrameLog;
using Types = std::vector<std::string>;

// The closing words of the system prompt given to an agent that reports back. The tests compare it
// with ends_with, so it has to match the end of the built prompt character for character. A
// terminal agent's prompt ends differently.
constexpr char kReporting[] = "the main agent turns your result into the person-facing answer.";

// A read-only builtin tool that takes any object. Passing true for approval is what makes a call
// to it park the turn with a confirm_request instead of running.
tool::Schema Named(std::string name, bool approval = false) {
  tool::Schema s;
  s.Name = std::move(name);
  // Copied from s.Name because the parameter has been moved from by now; swapping these two lines
  // would leave the friendly name unspecified.
  s.FriendlyName = s.Name;
  s.Description = "A tool.";
  s.InputSchema = R"({"type":"object"})";
  s.Kind = std::string(tool::kBuiltin);
  s.Risk = std::string(tool::kReadOnly);
  s.RequiresApproval = approval;
  return s;
}

// The kind given to tools that belong to the runtime rather than to the loadout's author, such as
// delegate. A frame for a call of this kind carries no "id", which the terminal failure test
// checks.
tool::Schema InternalNamed(std::string name) {
  tool::Schema s = Named(std::move(name));
  s.Kind = std::string(tool::kInternal);
  return s;
}

// The output of a tool frame as compact text, for comparing with the string stored on the call's
// row. The frame must have a message, since it is dereferenced unchecked.
std::string Answer(const chat::Frame& f) { return (*f.Message)["output"].dump(); }

class DelegationTest : public testkit::RuntimeTest {
 protected:
  // The handoffs are built from the runner, so the runner has to exist first. A test that replaces
  // the runner must install a table on the new one as well, or it would have no handoffs.
  void SetUp() override {
    RuntimeTest::SetUp();
    runner = MakeRunner();
    runner->UseDelegations(StandardHandoffs(*runner));
    session = MakeSession();
  }

  // The clock and the note tool (which needs approval); each counts its runs.
  tool::Loadout Tools() {
    // The handlers capture the fixture and count on its members, so the totals add up over the
    // Gateway, the sub-agents and later turns, although a new loadout is built for each of them.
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

  // The key is what a delegate call names and what the stored rows carry; the name is what frames
  // and notes show. The loadout holds only the two plain tools, so this agent is offered no way to
  // delegate further.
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
    // Only schemas are added for the two delegation tools. They have no handler in the loadout,
    // because their calls are carried out by the table given to UseDelegations.
    l.Schemas.push_back(InternalNamed("delegate"));
    l.Schemas.push_back(InternalNamed("delegate_fleet"));
    Turn t = NewTurn(session, std::move(prompt), std::move(l));
    // Reads agents at the moment of the lookup, not when the turn is built, so a test can rename
    // or remove an agent between two turns. An unknown key comes back as ErrNotFound, and each
    // lookup is counted in resolutions.
    t.Agent = [this](const base::Context&, const std::string& key) -> base::Result<AgentProfile> {
      ++resolutions;
      for (const auto& a : agents) {
        if (a.Key == key) return a;
      }
      return base::Fail(store::ErrNotFound);
    };
    return t;
  }

  // The stream writes to whatever log points at when the turn starts. A test that wants the frames
  // of a second turn alone has to replace log before calling this.
  base::Result<void> RunTurn(const Turn& turn) {
    chat::Stream out(log, chat::Show{});
    return runner->Run(ctx, out, turn);
  }

  // The column name is formatted into the statement, since a column cannot be bound, so it must be
  // a literal from the tests. The lookup is limited to the current session, which lets loops reuse
  // one call id with a new session per row.
  std::string CallField(std::string_view field, std::string_view call_id) {
    return Text(fmt::format("SELECT {} FROM agent_tool_calls WHERE session_id = ? AND tool_call_id = ?", field),
                session, std::string(call_id));
  }

  // Parks the researcher on a note; the token of its card.
  std::string ParkOnANote(std::string_view mode) {
    // Two scripted replies are enough: the Gateway delegates, then the researcher asks for
    // send_note. That call needs approval, so the turn stops before a third request. The doubled
    // braces are literal braces for fmt.
    provider->Add(Calls(
        {{"call_d", "delegate", fmt::format(R"({{"agent":"researcher","task":"Tell ops.","mode":"{}"}})", mode)}}));
    provider->Add(Calls({{"call_n", "send_note", R"({"to":"ops"})"}}));
    EXPECT_TRUE(RunTurn(GatewayTurn("Please tell ops.")));
    const auto frames = log->Frames();
    EXPECT_FALSE(frames.empty());
    // An empty token tells the caller that the turn did not end on an approval card; callers
    // assert on it before going on.
    if (frames.empty() || frames.back().Type != chat::kConfirmRequest) return "";
    return (*frames.back().Message)["token"];
  }

  // Answers the card the way a person would: the park is claimed by the hash of the token, and the
  // claimed snapshot is handed to a new turn without a prompt. If the claim fails the turn has no
  // Resume, and the expectation reports it.
  Turn Resumed(const std::string& token, bool approved) {
    auto claimed = store::parks::Of(*store).ClaimPark(ctx, HashToken(token), approved ? "approved" : "rejected",
                                                      workspace_id, user_id);
    EXPECT_TRUE(claimed.has_value());
    Turn t = GatewayTurn("");
    if (claimed) t.Resume = Resume{*claimed, approved, token};
    // A fresh log, so that the frame lists checked after the resumed turn hold none of the frames
    // from before the park.
    log = std::make_shared<FrameLog>();
    return t;
  }

  std::shared_ptr<Runner> runner;
  int64_t session = 0;
  // This runs Researcher() while the fixture is still being constructed, before the counters below
  // exist. That works because Tools() only captures this; the counters are first touched when a
  // handler runs.
  std::vector<AgentProfile> agents{Researcher()};
  std::shared_ptr<FrameLog> log = std::make_shared<FrameLog>();
  // Atomic, so a handler may count from a thread other than the test's. The counters are not reset
  // between turns of one test, so the expected values are totals.
  std::atomic<int> clock_runs{0}, note_runs{0}, resolutions{0};
};

// The first argument is the agent's own setting, the second the mode the model asked for. A
// setting of fleet or background decides alone; inline allows only the two modes that run inside
// the turn; any other setting leaves the choice to the model.
TEST(DelegationModes, TheAgentsSettingComesFirstAndOnlyExactModesAreTaken) {
  struct Row {
    std::string pinned, asked, used;
  };
  // Continue is the fallback. With inline, a request for background becomes continue while
  // terminal is kept. With an empty setting, background is taken but Background is not, because
  // the match is case-sensitive. An unknown setting such as anything behaves like auto.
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

  // ResultText takes the text out of a stored object only when its result is a non-empty string.
  // Everything else is returned as stored: an empty result keeps its braces, a number is not
  // converted, and text that is not JSON passes through.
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
  // The provider hands out replies in the order they were added, whoever asks. Here that is the
  // Gateway, the researcher twice, then the Gateway again, so the order of these lines decides
  // which agent says what.
  provider->Add(Calls({{"call_d", "delegate", R"({"agent":"researcher","task":"Find the time.","mode":"continue"})"}}));
  provider->Add(Calls({{"call_s", "current_time", "{}"}}, "Looking."));
  provider->Add(Says({"It is 12:00 UTC."}));
  provider->Add(Says({"The researcher says it is noon."}));
  ASSERT_TRUE(RunTurn(GatewayTurn("What time is it?")));

  // The positions matter below: 2 to 5 are the researcher's frames, 7 is the answered delegate
  // call. The researcher's texts produce no delta; the only delta is the Gateway's final answer.
  EXPECT_EQ(log->Types(), (Types{"tool_preparing", "agent_start", "tool_preparing", "usage", "tool", "usage",
                                 "agent_end", "tool", "delta", "result"}));
  const auto frames = log->Frames();
  EXPECT_EQ((*frames[1].Message), (base::Json{{"agent", "researcher"}, {"name", "Researcher"}, {"mode", "continue"}}));
  // Frames of the sub-agent's own work carry the Agent mark, while the agent_start and agent_end
  // around them and the delegate call's frames belong to the Gateway.
  for (size_t i : {2, 3, 4, 5}) EXPECT_TRUE(frames[i].Agent) << frames[i].Type;
  for (size_t i : {0, 1, 6, 7, 8}) EXPECT_FALSE(frames[i].Agent) << frames[i].Type;
  EXPECT_EQ((*frames[4].Message)["tool_name"], "current_time");
  EXPECT_EQ((*frames[7].Message)["status"], "completed");
  const std::string answer = R"({"agent":"researcher","result":"It is 12:00 UTC.","success":true})";
  EXPECT_EQ(Answer(frames[7]), answer);
  // The stored result is the same text as the frame's output, so a reloaded conversation shows
  // what the live one did.
  EXPECT_EQ(CallField("result", "call_d"), answer);
  EXPECT_EQ(CallField("status", "call_s"), "completed");
  EXPECT_EQ(clock_runs, 1);

  // The sub-agent saw its own prompt with the reporting role, and only its task.
  const auto requests = provider->Requests();
  // Two requests from the Gateway and two from the researcher. Index 1 is the researcher's first
  // and index 3 the Gateway's second, made after the delegation was answered.
  ASSERT_EQ(requests.size(), 4u);
  const auto& first = requests[1].Messages;
  ASSERT_EQ(first.size(), 2u);
  EXPECT_TRUE(first[0].Content.starts_with("You research.\n\nROLE: you are reporting back to the main agent"));
  EXPECT_TRUE(first[0].Content.ends_with(kReporting));
  EXPECT_EQ(first[1].Content, "Find the time.");
  ASSERT_EQ(requests[1].Tools.size(), 2u) << "the sub-agent is offered its own tools only";
  // The Gateway read the answer whole.
  bool read = false;
  // Matches on the call id as well as the text, so the answer has to arrive as the reply to call_d
  // and not as some other message.
  for (const auto& m : requests[3].Messages) read = read || (m.ToolCallID == "call_d" && m.Content == answer);
  EXPECT_TRUE(read);

  // The sub-agent's task and steps carry the delegation's tags; the
  // Gateway's own transcript never shows them.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_steps WHERE session_id = ? AND agent_key = 'researcher' AND "
                  "parent_tool_call_id = 'call_d'",
                  session),
            3);
  // Both agents' steps lie under the same session id, so only the filtering by tag keeps the
  // researcher's task out of the Gateway's request.
  for (const auto& m : requests[3].Messages) EXPECT_NE(m.Content, "Find the time.");
  EXPECT_EQ(Text("SELECT status FROM agent_sessions WHERE id = ?", session), "completed");
}

TEST_F(DelegationTest, TerminalAnswersThePersonAndTheStepsOtherCallsAreNotCarriedOut) {
  // Both calls come in one step, with the clock after the delegation. Once the terminal agent has
  // answered the person the turn is over, so call_c must be closed without running.
  provider->Add(Calls({{"call_d", "delegate", R"({"agent":"researcher","task":"Greet them.","mode":"terminal"})"},
                       {"call_c", "current_time", "{}"}}));
  provider->Add(Says({"Good morning from research."}));
  ASSERT_TRUE(RunTurn(GatewayTurn("Say hello.")));

  EXPECT_EQ(provider->Requests().size(), 2u) << "the Gateway is not asked again";
  const auto results = log->OfType(chat::kResult);
  // A single result frame: the sub-agent's text is the turn's answer, and the Gateway does not add
  // a second one.
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(*results[0].Message, "Good morning from research.");
  // The skipped call still gets a stored result, so the step holds no call without an answer. This
  // text has success before error, unlike the sorted delegation results, and is compared as it
  // stands.
  EXPECT_EQ(CallField("result", "call_c"), R"({"success":false,"error":"This action was not carried out."})");
  EXPECT_EQ(clock_runs, 0);
  // The terminal role ends in other words than kReporting, because this agent speaks to the person
  // directly.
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
  // Takes the place of the researcher's reply: its request fails before anything is streamed. The
  // next scripted reply therefore goes to the Gateway, which is asked again although the mode was
  // terminal.
  provider->Add(FailsToOpen(base::Error("connection refused")));
  provider->Add(Says({"The researcher is unavailable, so: hello."}));
  ASSERT_TRUE(RunTurn(GatewayTurn("Say hello.")));
  // agent_end still follows agent_start when the agent fails, so a client that opened a section
  // for the agent can close it.
  EXPECT_EQ(log->Types(), (Types{"tool_preparing", "agent_start", "agent_end", "tool", "delta", "result"}));
  EXPECT_EQ(CallField("status", "call_d"), "failed");
  // The model reads a general sentence; the text of the underlying connection error does not reach
  // the call's result.
  EXPECT_EQ(CallField("result", "call_d"), R"({"error":"the agent could not finish the task","success":false})");
  EXPECT_FALSE(log->Frames()[3].Message->contains("id")) << "an internal call's frame names no row";
  EXPECT_EQ(*log->OfType(chat::kResult)[0].Message, "The researcher is unavailable, so: hello.");
  EXPECT_EQ(Text("SELECT status FROM agent_sessions WHERE id = ?", session), "completed");
}

// Each row is one call the runtime turns down before an agent starts. The turn itself succeeds:
// the sentence becomes the call's failed result, and the model answers with that in view.
TEST_F(DelegationTest, RefusalsReachTheModelAsFailedCallsAndTheTurnGoesOn) {
  struct Row {
    std::string name, tool, args;
    bool resolver = true;
    // By default a row has the full table, so a row that sets handoffs does so to take the needed
    // mode away.
    std::vector<std::string> handoffs = {"continue", "terminal", "background", "fleet"};
    std::string sentence;
  };
  // The rows also fix the order of the checks. An unknown agent with an empty task is told about
  // the missing task, not the agent. Arguments that do not parse get the same sentence as missing
  // ones. A quote inside an agent's name is escaped in the sentence.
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
    // A new runner per row, because the handoff table belongs to the runner. The row's table is
    // picked from the standard one; a mode name missing there would make at() throw.
    runner = MakeRunner();
    Handoffs all = StandardHandoffs(*runner);
    Handoffs table;
    for (const auto& mode : r.handoffs) table.emplace(mode, all.at(mode));
    runner->UseDelegations(std::move(table));
    // The call id call_r is the same in all rows, so each row needs its own session for CallField
    // to find a single call.
    session = MakeSession();
    log = std::make_shared<FrameLog>();
    provider->Add(Calls({{"call_r", r.tool, r.args}}));
    provider->Add(Says({"I could not hand that over."}));
    Turn turn = GatewayTurn("Hand it over.");
    // Has to be cleared after GatewayTurn, which installs a resolver on the turns it builds.
    if (!r.resolver) turn.Agent = nullptr;
    ASSERT_TRUE(RunTurn(turn));

    // Compared as parsed JSON, so that key order and the escaping of quotes in the sentence play
    // no part.
    base::Json failure{{"error", r.sentence}, {"success", false}};
    EXPECT_EQ(CallField("status", "call_r"), "failed");
    EXPECT_EQ(CallField("error_text", "call_r"), r.sentence);
    EXPECT_EQ(base::Json::parse(CallField("result", "call_r")), failure);
    // There is no agent_start or agent_end, since the refusal comes before any agent is shown as
    // working.
    EXPECT_EQ(log->Types(), (Types{"tool_preparing", "tool", "delta", "result"}));
    bool read = false;
    const auto requests = provider->Requests();
    // The provider is shared by all rows and keeps every request, so the current row's is the last
    // one.
    for (const auto& m : requests.back().Messages) {
      read = read || (m.ToolCallID == "call_r" && base::Json::parse(m.Content) == failure);
    }
    EXPECT_TRUE(read);
  }
  // Each row adds two replies and uses both. A leftover would mean that some turn stopped before
  // the model read the refusal, and it would have shifted the replies of the rows after it.
  EXPECT_EQ(provider->Left(), 0u);
}

TEST_F(DelegationTest, AParkedAgentResumesAfterApprovalAndTheGatewayContinues) {
  const std::string token = ParkOnANote("continue");
  ASSERT_FALSE(token.empty());
  // A parked turn ends on the card: no agent_end, no result, and the delegate call gets no tool
  // frame yet.
  EXPECT_EQ(log->Types(), (Types{"tool_preparing", "agent_start", "tool_preparing", "usage", "confirm_request"}));
  // Two calls wait at once: the note that needs the approval, and the delegation around it, which
  // cannot be answered until the researcher has finished.
  EXPECT_EQ(CallField("status", "call_d"), "approval_required");
  EXPECT_EQ(CallField("status", "call_n"), "approval_required");
  EXPECT_EQ(Text("SELECT status FROM agent_sessions WHERE id = ?", session), "waiting_approval");
  // The snapshot names the agent, the delegate call and the mode, which is what the resumed turn
  // needs to continue the researcher rather than the Gateway.
  EXPECT_EQ(Text("SELECT CONCAT(agent_key, '/', parent_tool_call_id, '/', handoff_mode) FROM agent_park_snapshots "
                 "WHERE session_id = ?",
                 session),
            "researcher/call_d/continue");
  EXPECT_EQ(note_runs, 0);

  // The researcher is asked first, with the note's result, and then the Gateway with the
  // researcher's answer. The delegate call is not scripted again, because the resumed turn picks
  // up inside it.
  provider->Add(Says({"The note went to ops."}));
  provider->Add(Says({"Done: ops have been told."}));
  ASSERT_TRUE(RunTurn(Resumed(token, true)));
  // The resumed turn opens with agent_start again, since it is a new stream. The approved note
  // then runs as a tool frame without a second tool_preparing.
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
  // The mark that the call once waited for approval stays on the row after it has completed.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_tool_calls WHERE session_id = ? AND tool_call_id = 'call_d' AND "
                  "requested_approval",
                  session),
            1);

  // The sub-agent went on from its stored steps, now with the note's answer.
  const auto requests = provider->Requests();
  // Two requests from before the park and two after it, so index 2 is the researcher's first
  // request since the approval.
  ASSERT_EQ(requests.size(), 4u);
  const auto& again = requests[2].Messages;
  // The prompt, the task, the step that called send_note and the note's answer. The history is
  // rebuilt from the stored steps; the call is not asked for again.
  ASSERT_EQ(again.size(), 4u);
  EXPECT_TRUE(again[0].Content.ends_with(kReporting));
  EXPECT_EQ(again[1].Content, "Tell ops.");
  EXPECT_EQ(again[3].ToolCallID, "call_n");
  EXPECT_EQ(again[3].Content, R"({"sent":true})");
  EXPECT_EQ(Text("SELECT status FROM agent_sessions WHERE id = ?", session), "completed");
}

// After a refusal the researcher is not asked again: its delegation is closed with an empty,
// rejected result. The Gateway then answers the person, even though the mode was terminal.
TEST_F(DelegationTest, DecliningClosesTheDelegationAndNoFurtherApprovalIsRaised) {
  const std::string token = ParkOnANote("terminal");
  ASSERT_FALSE(token.empty());
  // This reply goes to the Gateway, which tries the same kind of action itself. The call is turned
  // down at once, without a new card, so one refusal covers the rest of the turn.
  provider->Add(Calls({{"call_g", "send_note", R"({"to":"everyone"})"}}));
  provider->Add(Says({"Understood, nothing was sent."}));
  ASSERT_TRUE(RunTurn(Resumed(token, false)));

  // The first tool frame is the declined note and the second the closed delegation. The later
  // tool_preparing and tool are the Gateway's own attempt, with no confirm_request between them.
  EXPECT_EQ(log->Types(), (Types{"agent_start", "confirm_resolved", "tool", "agent_end", "tool", "tool_preparing",
                                 "tool", "delta", "result"}));
  EXPECT_EQ(note_runs, 0);
  EXPECT_EQ(CallField("status", "call_n"), "rejected");
  // The delegation counts as completed although the person declined; that nothing was achieved is
  // told by success and rejected in its result.
  EXPECT_EQ(CallField("status", "call_d"), "completed");
  EXPECT_EQ(CallField("result", "call_d"), R"({"agent":"researcher","rejected":true,"result":"","success":false})");
  EXPECT_EQ(CallField("status", "call_g"), "rejected");
  EXPECT_EQ(base::Json::parse(CallField("result", "call_g"))["error"], kDeclinedApproval);
}

TEST_F(DelegationTest, AResumedAgentThatIsGoneFailsTheTurnWithoutRunningTheCall) {
  const std::string token = ParkOnANote("continue");
  ASSERT_FALSE(token.empty());
  // Removed only after the park, so the first turn could still find the researcher while the
  // resumed one cannot.
  agents.clear();
  // No reply is scripted, because the turn has to fail before a model is asked.
  ASSERT_FALSE(RunTurn(Resumed(token, true)));
  const auto errors = log->OfType(chat::kError);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(*errors[0].Message, "The agent that was working on this is no longer available.");
  // The person had approved the note, but with its agent gone the approval must not lead to a run.
  // The delegate call also keeps the status it was parked with.
  EXPECT_EQ(note_runs, 0);
  EXPECT_EQ(CallField("status", "call_d"), "approval_required");
  EXPECT_EQ(Text("SELECT status FROM agent_sessions WHERE id = ?", session), "failed");
}

TEST_F(DelegationTest, TwoDelegationsToOneAgentKeepTheirStepsApart) {
  // Neither call names a mode, so both run as continue, one after the other in the order of the
  // step. The replies below are scripted in that order, ending with the Gateway's.
  provider->Add(Calls({{"call_1", "delegate", R"({"agent":"researcher","task":"First task."})"},
                       {"call_2", "delegate", R"({"agent":"researcher","task":"Second task."})"}}));
  provider->Add(Says({"First done."}));
  provider->Add(Says({"Second done."}));
  provider->Add(Says({"Both are done."}));
  ASSERT_TRUE(RunTurn(GatewayTurn("Do both.")));
  EXPECT_EQ(resolutions, 2);

  auto steps = store->Agent().Transcript(ctx, session);
  ASSERT_TRUE(steps.has_value());
  // AgentRunSteps builds a filter from the agent's key, the parent call and the delegation row,
  // with 0 for runs inside a turn that have no row. The key alone would mix the two runs, as both
  // belong to the researcher.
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

// The Gateway's turn with a StartBackground hook that keeps what it is handed.
class BackgroundTest : public DelegationTest {
 protected:
  // The hook only records the delegation and reports success, so nothing runs in the background by
  // itself. A test plays the application's part and runs the agent when it chooses to.
  Turn HookedTurn(std::string prompt) {
    Turn t = GatewayTurn(std::move(prompt));
    t.StartBackground = [this](const base::Context&, const BackgroundDelegation& d) -> base::Result<void> {
      handed.push_back(d);
      return {};
    };
    return t;
  }

  // A background start the Gateway's turn makes and ends; the record handed over.
  BackgroundDelegation Started(std::string_view task) {
    // The task is formatted into the JSON unescaped, so it must not contain quotes or backslashes.
    provider->Add(Calls(
        {{"call_d", "delegate", fmt::format(R"({{"agent":"researcher","task":"{}","mode":"background"}})", task)}}));
    provider->Add(Says({"I started the researcher."}));
    EXPECT_TRUE(RunTurn(HookedTurn("Research it, take your time.")));
    // Counts all records kept so far, not just this turn's, so a test that calls Started more than
    // once must clear handed before each call.
    EXPECT_EQ(handed.size(), 1u);
    return handed.empty() ? BackgroundDelegation{} : handed.back();
  }

  // The completion turn of a delegation; the note the Gateway read.
  std::string Complete(int64_t delegation_id, std::string answer) {
    provider->Add(Says({std::move(answer)}));
    Turn t = HookedTurn("");
    // This id is what makes the turn a completion turn. The ending has to be in the delegation's
    // row beforehand, because the turn reads the outcome from there.
    t.CompletedDelegationID = delegation_id;
    log = std::make_shared<FrameLog>();
    EXPECT_TRUE(RunTurn(t));
    const auto requests = provider->Requests();
    // The note is the last message of the latest request, which stands where a person's message
    // would.
    return requests.back().Messages.empty() ? "" : requests.back().Messages.back().Content;
  }

  std::vector<BackgroundDelegation> handed;
};

TEST_F(BackgroundTest, TheCallIsAnsweredAtOnceAndTheCompletionTurnRewritesIt) {
  const BackgroundDelegation d = Started("Find the time.");
  ASSERT_NE(d.DelegationID, 0);
  EXPECT_EQ(d.Task, "Find the time.");
  EXPECT_EQ(d.ParentCallID, "call_d");
  EXPECT_EQ(d.Sub.Key, "researcher");
  EXPECT_FALSE(d.StepChanged);
  // The start is framed by agent_start and agent_end although the agent has not run yet, and the
  // delegate call is answered before the Gateway goes on.
  EXPECT_EQ(log->Types(), (Types{"tool_preparing", "agent_start", "agent_end", "tool", "delta", "result"}));
  EXPECT_EQ((*log->Frames()[1].Message)["mode"], "background");

  const base::Json answer = base::Json::parse(CallField("result", "call_d"));
  std::vector<std::string> keys;
  for (const auto& [k, v] : answer.items()) keys.push_back(k);
  // The stand-by answer has a message and the delegation's id but no result key, so it cannot be
  // read as the finished work.
  EXPECT_EQ(keys, (Types{"agent", "background", "internal_id", "internal_id_notice", "message", "success"}));
  EXPECT_EQ(answer["internal_id"], d.DelegationID);
  EXPECT_EQ(answer["message"],
            "Started your Researcher agent in the background. It is now running on its own; when it finishes you are "
            "brought back automatically with its result recorded here.");
  EXPECT_EQ(Text("SELECT CONCAT(status, '/', mode, '/', task) FROM agent_delegations WHERE id = ?", d.DelegationID),
            "running/background/Find the time.");
  EXPECT_EQ(provider->Requests().size(), 2u) << "the Gateway went on in the same turn";

  // The sub-agent runs for the application on a stream of its own.
  provider->Add(Calls({{"call_s", "current_time", "{}"}}));
  provider->Add(Says({"It is 12:00 UTC."}));
  auto sub_log = std::make_shared<FrameLog>();
  chat::Stream sub_out(sub_log, chat::Show{});
  // The handed record alone is enough to run the agent. The call returns the final text; the test
  // then stores the ending itself through CompleteDelegation.
  auto text = runner->Delegator()->RunBackgroundAgent(ctx, sub_out, d);
  ASSERT_TRUE(text.has_value()) << text.error().Message();
  EXPECT_EQ(*text, "It is 12:00 UTC.");
  EXPECT_EQ(clock_runs, 1);
  EXPECT_EQ(
      Count("SELECT COUNT(*) FROM agent_steps WHERE session_id = ? AND delegation_id = ?", session, d.DelegationID), 3);
  // The background run has its own stream, where no agent_start is repeated; that frame was
  // already sent in the Gateway's turn.
  for (const auto& f : sub_log->Frames()) EXPECT_NE(f.Type, chat::kAgentStart);

  // The row holds just the bare result. The completion turn turns it into the agent, result and
  // success form that an agent run inside the turn would have given.
  ASSERT_TRUE(store::delegations::Of(*store).CompleteDelegation(ctx, d.DelegationID, "done",
                                                                R"({"result":"It is 12:00 UTC."})", ""));
  const std::string note = Complete(d.DelegationID, "The researcher says it is noon.");
  EXPECT_EQ(note, fmt::format("[A background agent finished] Your Researcher agent (#{}) has finished. Its result "
                              "is now recorded with it in the conversation above.",
                              d.DelegationID));
  const std::string rewritten = R"({"agent":"researcher","result":"It is 12:00 UTC.","success":true})";
  // The stand-by answer of call_d is replaced in place, so the Gateway finds the outcome where it
  // made the call and the note need not repeat it.
  EXPECT_EQ(CallField("result", "call_d"), rewritten);
  bool read = false;
  const auto requests = provider->Requests();
  for (const auto& m : requests.back().Messages) read = read || m.Content == rewritten;
  EXPECT_TRUE(read) << "the transcript carries the new answer";
  EXPECT_EQ(*log->OfType(chat::kResult)[0].Message, "The researcher says it is noon.");
  EXPECT_EQ(Text("SELECT status FROM agent_sessions WHERE id = ?", session), "completed");
  auto steps = store->Agent().Transcript(ctx, session);
  ASSERT_TRUE(steps.has_value());
  // The note is part of the request only. If it were stored, later turns would read it as
  // something the person had said.
  for (const auto& s : *steps) EXPECT_FALSE(s.Text.starts_with("[A background")) << "the note is not stored";
}

TEST_F(BackgroundTest, ACompletionTurnWritesEveryEndingOntoTheParentCall) {
  struct Row {
    std::string name, status, result, error, call_status, call_error, agent_name;
    bool deleted = false;
  };
  // A cancelled row without an error gets a general sentence. The note uses the agent's present
  // name, so a renamed agent appears as Deep Researcher, and a deleted one falls back to its key,
  // researcher.
  const std::vector<Row> rows = {
      {.name = "done",
       .status = "done",
       .result = R"({"result":"Found."})",
       .call_status = "completed",
       .agent_name = "Researcher"},
      {.name = "failed with a text",
       .status = "failed",
       .error = "the background task ran past its time limit",
       .call_status = "failed",
       .call_error = "the background task ran past its time limit",
       .agent_name = "Researcher"},
      {.name = "cancelled",
       .status = "cancelled",
       .call_status = "failed",
       .call_error = "the background task could not be completed",
       .agent_name = "Researcher"},
      {.name = "renamed",
       .status = "done",
       .result = R"({"result":"Found."})",
       .call_status = "completed",
       .agent_name = "Deep Researcher"},
      {.name = "deleted agent",
       .status = "done",
       .result = R"({"result":"Found."})",
       .call_status = "completed",
       .agent_name = "researcher",
       .deleted = true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // The rows start from a clean state: a new session because call_d is reused, an empty record
    // because Started expects exactly one, and the agent restored after an earlier row renamed or
    // removed it.
    session = MakeSession();
    handed.clear();
    agents = {Researcher()};
    const BackgroundDelegation d = Started("Look it up.");
    ASSERT_TRUE(store::delegations::Of(*store).CompleteDelegation(ctx, d.DelegationID, r.status, r.result, r.error));
    // The change comes after Started, which still needs to find the agent; only the completion
    // turn sees it.
    if (r.deleted) agents.clear();
    if (r.agent_name == "Deep Researcher") agents[0].Name = r.agent_name;
    const std::string note = Complete(d.DelegationID, "Told them.");
    EXPECT_TRUE(note.starts_with(
        fmt::format("[A background agent finished] Your {} agent (#{}) has finished.", r.agent_name, d.DelegationID)))
        << note;
    EXPECT_EQ(CallField("status", "call_d"), r.call_status);
    EXPECT_EQ(CallField("error_text", "call_d"), r.call_error);
    // The agent field holds the key, so it stays researcher after a rename. For a failure the
    // result is empty and the reason is found in error_text only.
    EXPECT_EQ(CallField("result", "call_d"),
              r.call_status == "completed" ? R"({"agent":"researcher","result":"Found.","success":true})"
                                           : R"({"agent":"researcher","rejected":true,"result":"","success":false})");
  }
}

TEST_F(BackgroundTest, ACompletionOfAMissingDelegationFailsTheTurn) {
  Turn t = HookedTurn("");
  // An id for which this test creates no row. The turn fails before asking a model, which is why
  // no reply is scripted, and the session ends as failed instead of staying open.
  t.CompletedDelegationID = 987654;
  ASSERT_FALSE(RunTurn(t));
  EXPECT_EQ(*log->OfType(chat::kError)[0].Message, "A background task could not be delivered.");
  EXPECT_EQ(Text("SELECT status FROM agent_sessions WHERE id = ?", session), "failed");
}

TEST_F(BackgroundTest, AParkedAgentComesBackParkedAndResumesWithTheAnswer) {
  const BackgroundDelegation d = Started("Tell ops.");
  // This reply is for the background agent, since the Gateway's turn already ended inside Started.
  provider->Add(Calls({{"call_n", "send_note", R"({"to":"ops"})"}}));
  chat::Stream out(std::make_shared<FrameLog>(), chat::Show{});
  auto parked = runner->Delegator()->RunBackgroundAgent(ctx, out, d);
  // A park comes back as an error of its own kind, because there is no final text yet. A caller
  // has to tell it apart from a real failure and leave the delegation open.
  ASSERT_FALSE(parked.has_value());
  EXPECT_TRUE(base::Is(parked.error(), ErrBackgroundParked));
  auto park = store::parks::Of(*store).PendingPark(ctx, session);
  ASSERT_TRUE(park.has_value());
  EXPECT_EQ(park->HandoffMode, "background");
  // The snapshot carries the delegation's id, so an answer given later can be matched to the
  // background work and not to a turn of the Gateway.
  EXPECT_EQ(park->DelegationID.value_or(0), d.DelegationID);
  EXPECT_EQ(note_runs, 0);

  // Both answers are tried on the same snapshot, which is passed on directly without being
  // claimed. Approval goes first, so the note has run once before the refusal is tried.
  for (const bool approved : {true, false}) {
    SCOPED_TRACE(approved);
    BackgroundResume r{.Snapshot = *park,
                       .Approved = approved,
                       .Sub = Researcher(),
                       .WorkspaceID = workspace_id,
                       .UserID = user_id,
                       .SessionID = session,
                       .ModelID = model_id};
    // Only the approved run asks the model. A refusal returns a fixed sentence, so a reply added
    // for it would be left over.
    if (approved) provider->Add(Says({"The note went to ops."}));
    auto text = runner->Delegator()->ResumeBackgroundAgent(ctx, out, r);
    ASSERT_TRUE(text.has_value()) << text.error().Message();
    EXPECT_EQ(*text, approved ? "The note went to ops."
                              : "The person declined the action this task needed, so it could not be completed.");
  }
  EXPECT_EQ(note_runs, 1);
  const auto requests = provider->Requests();
  // Since the declined run makes no request, the last one is still the approved run's, ending with
  // the note's answer.
  const auto& again = requests.back().Messages;
  ASSERT_FALSE(again.empty());
  EXPECT_EQ(again.back().ToolCallID, "call_n");
  EXPECT_EQ(again.back().Content, R"({"sent":true})");
}

TEST_F(BackgroundTest, TheThirdStatusCheckOfATurnIsAnsweredWithoutAsking) {
  int asked = 0;
  Turn t = HookedTurn("How is it going?");
  t.Tools.Schemas.push_back(InternalNamed("background_status"));
  // Counts the calls that really reach the handler; the schema alone would not show whether the
  // runner answered in its place.
  t.Tools.Handlers["background_status"] = [&](const base::Context&, const tool::Call&) {
    ++asked;
    return tool::Success(base::Json{{"running", 1}});
  };
  // Three steps of one turn, each with a single status check under its own call id. The first two
  // reach the handler and the third gets the fixed note, so asked stops at 2.
  for (int i = 1; i <= 3; ++i) {
    provider->Add(Calls({{fmt::format("call_s{}", i), "background_status", "{}"}}));
  }
  provider->Add(Says({"It is still running."}));
  ASSERT_TRUE(RunTurn(t));
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(CallField("result", "call_s3"),
            R"({"note":"Stop checking. You are brought back automatically the moment a background task finishes. End )"
            R"(your turn now and tell the person it is still running; do not check again."})");
}

// The hook keeps each fleet it is given and starts nothing, so a test decides whether a member
// runs and how it ends.
class FleetTest : public DelegationTest {
 protected:
  Turn FleetTurn() {
    Turn t = GatewayTurn("Split it up.");
    t.StartFleet = [this](const base::Context&, const FleetRequest& f) -> base::Result<void> {
      fleets.push_back(f);
      return {};
    };
    return t;
  }
  // The arguments of a delegate_fleet call, with tasks numbered from 1: the keys researcher and
  // writer give Part 1. and Part 2. Building them as JSON escapes a quote inside a key.
  static std::string Tasks(const std::vector<std::string>& keys) {
    base::Json tasks = base::Json::array();
    for (size_t i = 0; i < keys.size(); ++i) {
      tasks.push_back({{"agent", keys[i]}, {"task", fmt::format("Part {}.", i + 1)}});
    }
    return base::Json{{"tasks", tasks}}.dump();
  }
  // The researcher under another identity. An empty mode leaves the agent unpinned, and 0 minutes
  // means it brings no time limit of its own.
  AgentProfile Agent(std::string key, std::string name, std::string mode = "", int minutes = 0) {
    AgentProfile p = Researcher();
    p.Key = std::move(key);
    p.Name = std::move(name);
    p.DelegationMode = std::move(mode);
    p.BackgroundTimeout = std::chrono::minutes(minutes);
    return p;
  }
  std::vector<FleetRequest> fleets;
};

TEST_F(FleetTest, MembersAreCheckedNamedAndGivenTheLongestDeadline) {
  // One agent for each case that matters: a short limit, a long limit pinned to background, no
  // limit pinned to fleet, and one pinned to inline, which a fleet must refuse.
  agents = {Agent("researcher", "Researcher", "", 5), Agent("writer", "Writer", "background", 20),
            Agent("lister", "Lister", "fleet"), Agent("pinned", "Pinned", "inline")};
  struct Row {
    std::string name;
    std::vector<std::string> keys;
    std::string refusal, fleet_name;
    int minutes = 0;
  };
  // The deadline follows the longest member, and a member without a limit counts as ten minutes: 5
  // and 20 give 20, 5 and none give 10, and 5 alone stays 5. One member lends the fleet its name,
  // copies of one agent give 3 × Researcher, and different agents give 2 agents.
  const std::vector<Row> rows = {
      {.name = "over the limit",
       .keys = std::vector<std::string>(21, "researcher"),
       .refusal = "a fleet runs at most 20 agents at once; ask for fewer, or in rounds"},
      {.name = "at the limit",
       .keys = std::vector<std::string>(20, "researcher"),
       .fleet_name = "20 \u00d7 Researcher",
       .minutes = 5},
      {.name = "unknown third",
       .keys = {"researcher", "writer", "gh\"ost"},
       .refusal = R"(there is no agent named "gh\"ost")"},
      {.name = "pinned inline",
       .keys = {"researcher", "pinned"},
       .refusal = R"("pinned" cannot run in a fleet; delegate to it on its own)"},
      {.name = "empty agent", .keys = {"researcher", ""}, .refusal = "every task in a fleet needs an agent and a task"},
      {.name = "three of one",
       .keys = {"researcher", "researcher", "researcher"},
       .fleet_name = "3 \u00d7 Researcher",
       .minutes = 5},
      {.name = "five minutes and none", .keys = {"researcher", "lister"}, .fleet_name = "2 agents", .minutes = 10},
      {.name = "two agents", .keys = {"researcher", "writer"}, .fleet_name = "2 agents", .minutes = 20},
      {.name = "one", .keys = {"lister"}, .fleet_name = "Lister", .minutes = 10},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    session = MakeSession();
    fleets.clear();
    log = std::make_shared<FrameLog>();
    provider->Add(Calls({{"call_f", "delegate_fleet", Tasks(r.keys)}}));
    provider->Add(Says({"Started."}));
    // Taken before the turn, so the deadline, which is set during it, lies at least the full
    // number of minutes ahead. The 30 seconds allowed below cover the time the turn itself takes.
    const auto before = std::chrono::system_clock::now();
    ASSERT_TRUE(RunTurn(FleetTurn()));
    const int64_t stored = Count("SELECT COUNT(*) FROM agent_delegations WHERE session_id = ?", session);
    // A fleet is accepted or refused as a whole. With an unknown third member, the two valid ones
    // before it must leave no delegation and no fleet row behind.
    if (!r.refusal.empty()) {
      EXPECT_EQ(CallField("error_text", "call_f"), r.refusal);
      EXPECT_TRUE(fleets.empty());
      EXPECT_EQ(stored, 0);
      EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_fleets WHERE session_id = ?", session), 0);
      continue;
    }
    ASSERT_EQ(fleets.size(), 1u);
    // One row per task, not per agent: three tasks for the researcher make three delegations.
    EXPECT_EQ(stored, static_cast<int64_t>(r.keys.size()));
    EXPECT_EQ((*log->OfType(chat::kAgentStart)[0].Message)["name"], r.fleet_name);
    const auto ahead = fleets[0].Deadline - before;
    EXPECT_GE(ahead, std::chrono::minutes(r.minutes));
    EXPECT_LT(ahead, std::chrono::minutes(r.minutes) + std::chrono::seconds(30));
    for (const auto& m : fleets[0].Members) EXPECT_NE(m.DelegationID, 0);
    const base::Json answer = base::Json::parse(CallField("result", "call_f"));
    EXPECT_EQ(answer["agents"], r.keys.size());
    EXPECT_EQ(answer["internal_fleet_id"], fleets[0].FleetID);
  }
}

TEST_F(FleetTest, WithoutItsHookAFleetIsRefused) {
  provider->Add(Calls({{"call_f", "delegate_fleet", Tasks({"researcher"})}}));
  provider->Add(Says({"I cannot."}));
  // The standard table does have a fleet handoff, but GatewayTurn sets no StartFleet, so the
  // refusal is about the missing hook and its sentence differs from the one for a missing handoff.
  ASSERT_TRUE(RunTurn(GatewayTurn("Split it up.")));
  EXPECT_EQ(CallField("error_text", "call_f"), "running a fleet of agents is not available here");
}

// A `delegate` call whose agent is pinned to "fleet" starts a fleet of that
// one agent and task, and its completion reports the one result.
TEST_F(FleetTest, ADelegateCallToAFleetAgentStartsAFleetOfOne) {
  // The call below names no mode; the agent's own setting sends it down the fleet path.
  agents = {Agent("lister", "Lister", "fleet")};
  provider->Add(Calls({{"call_one", "delegate", R"({"agent":"lister","task":"Count the pears."})"}}));
  provider->Add(Says({"Started."}));
  ASSERT_TRUE(RunTurn(FleetTurn()));
  ASSERT_EQ(fleets.size(), 1u);
  // A copy, so it does not depend on what happens to the fleets vector in the later turn.
  const FleetRequest f = fleets[0];
  ASSERT_EQ(f.Members.size(), 1u);
  EXPECT_EQ(f.Members[0].Sub.Key, "lister");
  EXPECT_EQ(f.Members[0].Task, "Count the pears.");
  EXPECT_EQ(f.ParentCallID, "call_one");
  EXPECT_EQ((*log->OfType(chat::kAgentStart)[0].Message)["name"], "Lister");
  // The answer has the form of a fleet's even though the model called delegate, so it carries a
  // count of agents and the fleet flag.
  const base::Json started = base::Json::parse(CallField("result", "call_one"));
  EXPECT_EQ(started["agents"], 1);
  EXPECT_EQ(started["fleet"], true);
  EXPECT_TRUE(started["message"].get<std::string>().starts_with("Started 1 agents on their tasks.")) << started;

  ASSERT_TRUE(store::delegations::Of(*store).CompleteDelegation(ctx, f.Members[0].DelegationID, "done",
                                                                R"({"result":"Nine pears."})", ""));
  provider->Add(Says({"Nine."}));
  Turn t = FleetTurn();
  // A completion turn brings no words from the person; FleetTurn fills in a prompt, so it is
  // emptied here.
  t.Prompt.clear();
  t.CompletedFleetID = f.FleetID;
  ASSERT_TRUE(RunTurn(t));
  EXPECT_EQ(CallField("status", "call_one"), "completed");
  const base::Json answer = base::Json::parse(CallField("result", "call_one"));
  EXPECT_EQ(answer["agents"], 1);
  EXPECT_EQ(answer["succeeded"], 1);
  // Even a fleet of one reports through the results list, with the member's text taken out of its
  // stored object.
  ASSERT_EQ(answer["results"].size(), 1u);
  EXPECT_EQ(answer["results"][0]["agent"], "lister");
  EXPECT_EQ(answer["results"][0]["result"], "Nine pears.");
}

TEST_F(FleetTest, AMemberRunsAndTheCompletionReportsEveryOutcome) {
  agents = {Agent("researcher", "Researcher"), Agent("writer", "Writer")};
  provider->Add(Calls({{"call_f", "delegate_fleet", Tasks({"researcher", "writer"})}}));
  provider->Add(Says({"Started."}));
  ASSERT_TRUE(RunTurn(FleetTurn()));
  ASSERT_EQ(fleets.size(), 1u);
  const FleetRequest f = fleets[0];

  provider->Add(Says({"Part one done."}));
  chat::Stream out(std::make_shared<FrameLog>(), chat::Show{});
  const FleetMember& m = f.Members[0];
  // Runs the first member only, from its own record plus the parent call and ids shared by the
  // fleet. The second member's outcome is simply written to its row in the loop below.
  auto text = runner->Delegator()->RunFleetMember(ctx, out,
                                                  {.DelegationID = m.DelegationID,
                                                   .Sub = m.Sub,
                                                   .Task = m.Task,
                                                   .ParentCallID = f.ParentCallID,
                                                   .WorkspaceID = workspace_id,
                                                   .UserID = user_id,
                                                   .SessionID = session,
                                                   .ModelID = model_id});
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "Part one done.");
  // A fleet member reports to the main agent, as a continue run does, and therefore gets the same
  // role text.
  EXPECT_TRUE(provider->Requests().back().Messages[0].Content.ends_with(kReporting));

  struct Row {
    std::string name;
    std::vector<std::string> statuses;
    std::string call_status, call_error;
  };
  // One success is enough for the call to count as completed; it fails only when no member has a
  // result.
  const std::vector<Row> rows = {
      {.name = "one done", .statuses = {"done", "failed"}, .call_status = "completed"},
      {.name = "all failed",
       .statuses = {"failed", "cancelled"},
       .call_status = "failed",
       .call_error = "none of the agents returned a result"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Puts both members back to running, so the same fleet can be finished once per row. Without
    // it, the second row would start from the endings of the first.
    Exec("UPDATE agent_delegations SET status = 'running', result = NULL, error_text = NULL WHERE fleet_id = ?",
         f.FleetID);
    // Only a failed member gets an error text. A cancelled one is stored without, which brings out
    // the general sentence checked at the end.
    for (size_t i = 0; i < r.statuses.size(); ++i) {
      const bool done = r.statuses[i] == "done";
      ASSERT_TRUE(store::delegations::Of(*store).CompleteDelegation(ctx, f.Members[i].DelegationID, r.statuses[i],
                                                                    done ? R"({"result":"Part one done."})" : "",
                                                                    r.statuses[i] == "failed" ? "it broke" : ""));
    }
    provider->Add(Says({"All back."}));
    Turn t = FleetTurn();
    t.Prompt.clear();
    t.CompletedFleetID = f.FleetID;
    ASSERT_TRUE(RunTurn(t));
    EXPECT_EQ(provider->Requests().back().Messages.back().Content,
              "[A batch of agents finished] All 2 agents you started together have finished. Their results are "
              "recorded with the call in the conversation above.");
    // Both rows complete the same call, so the second pass also shows that an earlier outcome on
    // it is replaced, including its status.
    EXPECT_EQ(CallField("status", "call_f"), r.call_status);
    EXPECT_EQ(CallField("error_text", "call_f"), r.call_error);
    const base::Json answer = base::Json::parse(CallField("result", "call_f"));
    EXPECT_EQ(answer["agents"], 2);
    EXPECT_EQ(answer["success"], r.call_status == "completed");
    EXPECT_EQ(answer["succeeded"], r.call_status == "completed" ? 1 : 0);
    // Results keep the order of the tasks, so index 1 is the writer in both rows. It does not
    // succeed in either, which is why success is expected to be false while the fleet as a whole
    // may have succeeded.
    const base::Json& second = answer["results"][1];
    EXPECT_EQ(second["agent"], "writer");
    EXPECT_EQ(second["task"], "Part 2.");
    EXPECT_EQ(second["success"], false);
    EXPECT_EQ(second["error"], r.statuses[1] == "failed" ? "it broke" : "the agent did not return a result");
  }
}

}  // namespace
}  // namespace kuv::agent
