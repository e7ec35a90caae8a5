// Whole turns against the test database with a scripted model: what the
// person sees (frames), what is stored (steps, calls, parks, model calls)
// and what the model is sent on its next step.
#include "agent/runner.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <thread>

#include "agent/approval.h"
#include "agent/runbook.h"
#include "agent/scripted.h"
#include "agent/testkit.h"
#include "provider/apierror.h"
#include "provider/budget.h"
#include "store/errors/errors.h"
#include "store/parks/parks.h"
#include "testing/eventually.h"
#include "tool/result.h"

namespace kuv::agent {
namespace {

using namespace std::chrono_literals;
using testkit::FrameLog;

using Types = std::vector<std::string>;

// The clock handler's fixed answer. Tests compare it parsed where spacing could differ, so only
// the JSON value matters.
constexpr char kNow[] = R"({"now":"2026-03-03T12:00:00Z"})";

// Read-only and without RequiresApproval, so a call runs at once without a card. FriendlyName and
// FriendlyNarration are the words the tool_preparing frame carries to the person.
tool::Schema Clock() {
  tool::Schema s;
  s.Name = "current_time";
  s.FriendlyName = "Current time";
  s.Description = "The current date and time.";
  s.InputSchema = R"({"type":"object","properties":{"zone":{"type":"string"}}})";
  s.Kind = std::string(tool::kBuiltin);
  s.Risk = std::string(tool::kReadOnly);
  s.FriendlyNarration = "Checking the time";
  return s;
}

// RequiresApproval makes a call to this tool park the turn. The card takes its title from
// FriendlyName and its severity from Risk, unless a validator gives another risk.
tool::Schema SendNote() {
  tool::Schema s;
  s.Name = "send_note";
  s.FriendlyName = "Send a note";
  s.Description = "Sends a note to a team.";
  s.InputSchema = R"({"type":"object","properties":{"to":{"type":"string"}}})";
  s.Kind = std::string(tool::kBuiltin);
  s.Risk = std::string(tool::kExternalCommunication);
  s.RequiresApproval = true;
  return s;
}

// The clock and the note tool; each counts the calls its handler ran.
struct Tools {
  // Atomic because handlers can run off the test's own thread: the test of conversations at once
  // runs its turns from several threads that share these tools.
  std::atomic<int> clock_runs{0};
  std::atomic<int> note_runs{0};

  // The handlers capture `this`, so the Tools object must outlive every turn that runs with the
  // loadout. The fixture holds it as a member for that reason.
  tool::Loadout Loadout() {
    tool::Loadout l;
    // The order matters: the runbook test picks send_note as Schemas[1] and then erases the entry
    // before it.
    l.Schemas = {Clock(), SendNote()};
    l.Handlers["current_time"] = [this](const base::Context&, const tool::Call&) {
      ++clock_runs;
      return tool::Success(base::Json::parse(kNow));
    };
    l.Handlers["send_note"] = [this](const base::Context&, const tool::Call&) {
      ++note_runs;
      return tool::Success(base::Json{{"sent", true}});
    };
    return l;
  }
};

// An error that arrives inside a stream that had opened well, hence status 200 with an error type
// in the body. The runner classes it as "busy" and retries it once if nothing had been said yet.
base::Error Overloaded() {
  return base::Error::WithPayload(
      "anthropic stream: overloaded",
      provider::AnthropicAPIError{200, "overloaded_error",
                                  R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})"});
}

// A refused sign-in, classed as "key" and not retried. Paired with FailsToOpen it also gives tests
// a turn that fails before the model says a word.
base::Error BadKey() {
  return base::Error::WithPayload(
      "anthropic stream: invalid x-api-key",
      provider::AnthropicAPIError{
          401, "authentication_error",
          R"({"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}})"});
}

// Fixture for whole turns: a test queues model steps on the scripted provider, makes a runner,
// runs one or more turns, then reads the frames in `log` and the rows in the store. The same
// `tools` serve all turns of a test, so their run counters add up across them.
class RunnerTest : public testkit::RuntimeTest {
 protected:
  // Runs the turn to its end; the frames are in `log`.
  base::Result<void> RunTurn(Runner& runner, const Turn& turn, const base::Context& run_ctx) {
    // The stream is bound to the log of this moment. A test that wants one turn's frames alone
    // puts a new FrameLog in `log` before running it; otherwise the frames of successive turns
    // pile up.
    chat::Stream out(log, chat::Show{});
    return runner.Run(run_ctx, out, turn);
  }
  base::Result<void> RunTurn(Runner& runner, const Turn& turn) { return RunTurn(runner, turn, ctx); }

  std::vector<model::AgentStep> Steps(int64_t session) {
    auto steps = store->Agent().Transcript(ctx, session);
    EXPECT_TRUE(steps.has_value()) << steps.error().Message();
    // A failed read has already been reported by the expectation above; the empty list lets the
    // caller's size checks fail plainly rather than touch a missing value.
    return steps.value_or(std::vector<model::AgentStep>{});
  }

  std::string SessionStatus(int64_t session) { return Text("SELECT status FROM agent_sessions WHERE id = ?", session); }

  std::shared_ptr<FrameLog> log = std::make_shared<FrameLog>();
  Tools tools;
};

// The chat list's counters cover everything a turn stored once it ends,
// whether it answered or failed.
TEST_F(RunnerTest, TheChatListCountsWhatATurnStoredWhenItEnds) {
  // Scripted steps are used up in the order they were added: the first two belong to the first
  // turn, the third to the second turn.
  provider->Add(Calls({{"call_1", "current_time", "{}"}}, "Let me look."));
  provider->Add(Says({"It is noon."}));
  provider->Add(FailsToOpen(BadKey()));
  auto runner = MakeRunner();
  const int64_t session = MakeSession();
  auto counted = [&] { return Count("SELECT message_count FROM agent_sessions WHERE id = ?", session); };

  ASSERT_TRUE(RunTurn(*runner, NewTurn(session, "What time is it?", tools.Loadout())));
  // Three: the person's message, the model's step with the clock call, and the answer. The tool's
  // result lives on the call's record and is not a message of its own.
  EXPECT_EQ(counted(), 3);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_sessions WHERE id = ? AND last_message_at IS NOT NULL", session), 1);

  // The model cannot be reached, so no model step is stored, but the person's message was stored
  // before the call was tried: 3 + 1 = 4.
  EXPECT_FALSE(RunTurn(*runner, NewTurn(session, "And now?", tools.Loadout())));
  EXPECT_EQ(counted(), 4) << "the person's message of the failed turn";
}

// What a turn reports of its size (to the context meter, to the compaction
// check, to the model calls it records) is the size of what it sends, step
// after step as the transcript grows, and again after a compaction
// rebuilt the transcript mid-turn.
TEST_F(RunnerTest, WhatATurnMeasuresIsWhatItSends) {
  // This short first turn gives the conversation something older than the measured turn, so that
  // the mid-turn summary has a step to cover.
  provider->Add(Says({"Hello."}));
  // The loose spacing in these arguments is deliberate: a size taken from one spelling of the JSON
  // while the request carries another would show up as a mismatch.
  provider->Add(Calls({{"call_1", "current_time", R"({ "zone" : "UTC" })"}}, "Let me look."));
  provider->Add(Calls({{"call_2", "current_time", "{}"}}));
  provider->Add(Says({"It is noon."}));
  auto runner = MakeRunner();
  const int64_t session = MakeSession();
  ASSERT_TRUE(RunTurn(*runner, NewTurn(session, "Hi")));

  // `used` and `bases` collect what the context meter is told, and `full` the request size given
  // to each compaction check.
  std::vector<int64_t> used, bases, full;
  Turn turn = NewTurn(session, "What time is it?", tools.Loadout());
  // With a prompt set, the base size is made of both the prompt and the tools, so leaving either
  // out of the measure would be seen.
  turn.SystemPrompt = "You help.";
  turn.ContextUsed = [&](const model::AIModel&, int64_t request, int64_t base) {
    used.push_back(request);
    bases.push_back(base);
  };
  // The second check finds the conversation full: a summary of the
  // person's first words is written and the transcript rebuilt from it, as
  // many messages as before (the summary stands for the one it covers).
  turn.CompactIfFull = [&](const base::Context& c, const model::AIModel&, int64_t request,
                           int64_t) -> base::Result<bool> {
    full.push_back(request);
    // The size of `full` counts the checks, so only the second one, before the turn's second model
    // step, goes on to compact. Returning true is what makes the loop rebuild its transcript.
    if (full.size() != 2) return false;
    model::Compaction summary;
    summary.SessionID = session;
    // Runs through the first step alone, the person's "Hi". The answer "Hello." and all of the
    // current turn stay as messages after the summary.
    summary.ThroughSeq = Steps(session)[0].Seq;
    summary.Summary = "They said hello.";
    summary.CreatedByName = "test";
    if (auto r = store->Agent().SaveCompaction(c, summary); !r) return base::Fail(r.error());
    return true;
  };
  ASSERT_TRUE(RunTurn(*runner, turn));

  auto requests = provider->Requests();
  // One request of the first turn and three of the measured one.
  ASSERT_EQ(requests.size(), 4u);
  std::vector<int64_t> sent;
  // Starts at 1 to leave out the first turn's request, so sent[0] is requests[1], the first step
  // of the measured turn.
  for (size_t i = 1; i < requests.size(); ++i) {
    sent.push_back(provider::RequestChars(requests[i].Messages, requests[i].Tools));
  }
  const int64_t tools_size = provider::ToolsSize(requests[1].Tools);
  const std::vector<provider::Message> prompt{{.Role = "system", .Content = "You help."}};
  // What is left when the conversation itself is taken away: prompt and tools. Neither changes
  // during the turn, so every reported base must equal this one number.
  const int64_t base = provider::TranscriptSize(prompt) + tools_size;

  // Before each step, after the rebuild, and once more at the end with the
  // answer.
  ASSERT_EQ(used.size(), 5u);
  // The five measures against three requests: used[0] is the first step, used[1] the second step
  // before compaction, which was not sent in that form, used[2] the same step rebuilt, used[3] the
  // third step, and used[4] the end of the turn.
  EXPECT_EQ(used[0], sent[0]);
  EXPECT_EQ(used[2], sent[1]) << "the rebuilt transcript measured afresh";
  EXPECT_EQ(used[3], sent[2]);
  // The last measure includes the answer, which no request of this turn carried, so it can only be
  // compared as larger.
  EXPECT_GT(used[4], sent[2]);
  for (int64_t b : bases) EXPECT_EQ(b, base);
  // The check runs once before each step with the size just measured. The rebuilt transcript
  // (used[2]) is measured but not checked again, so one compaction cannot set off another for the
  // same step.
  EXPECT_EQ(full, (std::vector<int64_t>{used[0], used[1], used[3]}));
  // The summary replaces exactly one message, so the only growth from the first step's request to
  // the second's is the clock call and its answer.
  ASSERT_EQ(requests[2].Messages.size(), requests[1].Messages.size() + 2);

  // Row ids follow the order the records were written, so ordering by id lines the rows up with
  // the requests.
  auto rows = store->DB().Query(ctx, "SELECT input_chars FROM model_calls WHERE session_id = ? ORDER BY id", session);
  ASSERT_TRUE(rows.has_value());
  std::vector<int64_t> recorded;
  for (const store::sqldb::Row& row : *rows) recorded.push_back(*row.Get<int64_t>(0));
  ASSERT_EQ(recorded.size(), 4u);
  // The first record belongs to the first turn and is skipped; the other three must hold exactly
  // the sizes computed from the requests.
  EXPECT_EQ(std::vector<int64_t>(recorded.begin() + 1, recorded.end()), sent);
}

// A request over the model's budget is trimmed; the turn's own transcript
// stays whole, growing step by step by what each step added.
TEST_F(RunnerTest, ATrimmedRequestLeavesTheTranscriptWhole) {
  provider->Add(Says({"Noted."}));
  provider->Add(Calls({{"call_1", "current_time", "{}"}}));
  provider->Add(Says({"It is noon."}));
  // (9000 - 8000) * 2 * 0.95 = 1900 characters for messages and tools.
  Exec("UPDATE ai_models SET context_window = 9000 WHERE id = ?", model_id);
  auto runner = MakeRunner();
  const int64_t session = MakeSession();
  // At 3000 characters this message alone is over the 1900 the budget allows, so the next turn
  // cannot send it along with its own messages.
  ASSERT_TRUE(RunTurn(*runner, NewTurn(session, std::string(3000, 'x'))));

  std::vector<int64_t> used;
  Turn turn = NewTurn(session, "What time is it?", tools.Loadout());
  turn.ContextUsed = [&](const model::AIModel&, int64_t request, int64_t) { used.push_back(request); };
  ASSERT_TRUE(RunTurn(*runner, turn));

  auto requests = provider->Requests();
  // requests[0] is the first turn; requests[1] and requests[2] are the two steps of the measured
  // turn.
  ASSERT_EQ(requests.size(), 3u);
  const auto& second = requests[2].Messages;
  ASSERT_GE(second.size(), 2u);
  EXPECT_LT(provider::RequestChars(second, requests[2].Tools), 1900) << "the long first message was left out";
  ASSERT_EQ(used.size(), 3u);
  EXPECT_GT(used[0], 3000) << "the transcript still holds it";
  // The last two messages of the trimmed request are the clock call and its answer. The transcript
  // must have grown by exactly their sizes, which shows that trimming worked on what was sent and
  // did not shorten the turn's own transcript.
  EXPECT_EQ(used[1], used[0] + provider::MessageSize(second[second.size() - 2]) +
                         provider::MessageSize(second[second.size() - 1]));
}

// The plain path of a turn with one tool call, checked from all sides: the frames, the stored
// steps and call, the model call records, and the request for the second step, in which call and
// answer must be paired by id.
TEST_F(RunnerTest, ToolCallThenAnswerStreamsStoresAndRecords) {
  // The first step thinks (a signed block, as Anthropic sends it) and calls
  // the clock; the second answers.
  ScriptedStep first = Calls({{"call_1", "current_time", "{}"}});
  // Put at the front so that the thinking comes before the call. The first event carries text to
  // show; the second carries only the signed block and makes no frame, so the log holds a single
  // reasoning_delta.
  first.Events.insert(first.Events.begin(), {{.Kind = provider::kReasoningDelta, .ReasoningDelta = "Check the clock."},
                                             {.Kind = provider::kReasoningDelta,
                                              .Thinking = provider::ThinkingBlock{"Check the clock.", "sig-1", ""}}});
  provider->Add(std::move(first));
  provider->Add(Says({"It is ", "noon."}));
  auto runner = MakeRunner();
  const int64_t session = MakeSession();

  ASSERT_TRUE(RunTurn(*runner, NewTurn(session, "What time is it?", tools.Loadout())));

  // The two deltas are the two pieces of the answer, and the final result frame carries them
  // joined. The tool frame must come before them because the second step waits for the tool's
  // answer.
  EXPECT_EQ(log->Types(), (Types{"reasoning_delta", "tool_preparing", "tool", "delta", "delta", "result"}));
  auto frames = log->Frames();
  // Drops the reasoning_delta frame, so that index 0 below is tool_preparing and index 1 is the
  // finished tool.
  frames.erase(frames.begin());
  const base::Json& preparing = *frames[0].Message;
  EXPECT_EQ(preparing["tool_name"], "current_time");
  EXPECT_EQ(preparing["friendly_name"], "Current time");
  EXPECT_EQ(preparing["narration"], "Checking the time");
  EXPECT_EQ(preparing["call_id"], "call_1");
  const base::Json& done = *frames[1].Message;
  EXPECT_EQ(done["status"], "completed");
  EXPECT_EQ(done["done"], true);
  EXPECT_EQ(done["output"], base::Json::parse(kNow));
  EXPECT_FALSE(done.value("id", "").empty());
  EXPECT_TRUE(frames.back().Final);
  EXPECT_EQ(*frames.back().Message, "It is noon.");
  EXPECT_EQ(tools.clock_runs, 1);

  auto steps = Steps(session);
  // Person, model step with the call, answer. The tool's output is read from the call's Result,
  // not from a step.
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_EQ(steps[0].Kind, "user");
  EXPECT_EQ(steps[0].Text, "What time is it?");
  EXPECT_EQ(steps[1].Kind, "assistant");
  EXPECT_EQ(steps[1].Vendor, "anthropic");
  EXPECT_EQ(steps[1].Model, "claude-test");
  ASSERT_EQ(steps[1].ToolCalls.size(), 1u);
  EXPECT_EQ(steps[1].ToolCalls[0].Status, "completed");
  EXPECT_EQ(base::Json::parse(steps[1].ToolCalls[0].Result), base::Json::parse(kNow));
  // The frame's id is the stored call's row id as text, unlike call_id in the preparing frame,
  // which is the id the model gave. It follows that the call is stored before its done frame goes
  // out.
  EXPECT_EQ(done["id"], std::to_string(steps[1].ToolCalls[0].ID));
  EXPECT_EQ(steps[2].Text, "It is noon.");
  EXPECT_FALSE(steps[2].Partial);
  EXPECT_EQ(SessionStatus(session), "completed");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM model_calls WHERE session_id = ? AND status = 'completed' AND model_id = ?",
                  session, model_id),
            2);

  // The second step saw the call and its answer, the person's words dated.
  auto requests = provider->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].Model, "claude-test");
  // Both tools are offered although only one is used: the model is given the whole loadout of the
  // turn.
  ASSERT_EQ(requests[0].Tools.size(), 2u);
  const auto& second = requests[1].Messages;
  // No system message, since this turn sets no prompt: the person's words, the model's call, the
  // tool's answer.
  ASSERT_EQ(second.size(), 3u);
  // The date line is added only to what the model is sent; the stored step checked above holds the
  // person's bare words.
  EXPECT_TRUE(second[0].Content.starts_with("[Sent on ")) << second[0].Content;
  EXPECT_TRUE(second[0].Content.ends_with("]\n\nWhat time is it?")) << second[0].Content;
  EXPECT_EQ(second[1].Role, "assistant");
  EXPECT_EQ(second[1].ReasoningBy, "anthropic");
  EXPECT_EQ(second[1].Reasoning, "Check the clock.");
  ASSERT_EQ(second[1].Thinking.size(), 1u);
  // Anthropic expects a signed thinking block to come back unchanged when a tool's answer follows
  // it, so the signature has to survive the trip from the stream to the next request.
  EXPECT_EQ(second[1].Thinking[0].Signature, "sig-1");
  EXPECT_EQ(steps[1].Reasoning, "Check the clock.");
  ASSERT_EQ(second[1].ToolCalls.size(), 1u);
  EXPECT_EQ(second[1].ToolCalls[0].ID, "call_1");
  EXPECT_EQ(second[2].Role, "tool");
  EXPECT_EQ(second[2].ToolCallID, "call_1");
  // The model reads the same text that the store holds, byte for byte, so a later turn that builds
  // the message from the store sends the same content.
  EXPECT_EQ(second[2].Content, std::string(steps[1].ToolCalls[0].Result));
}

// The life of an approval across two runners: the turn parks with a card, the token is claimed
// once, and a resumed turn runs the stored call. The second runner shows that everything needed to
// resume comes from the store and the secret, not from memory.
TEST_F(RunnerTest, ApprovalParksThenRunsOnceApprovedWithTheTokenAcceptedOnce) {
  provider->Add(Calls({{"call_a", "send_note", R"({"to":"ops"})"}}));
  auto runner = MakeRunner();
  const int64_t session = MakeSession();

  ASSERT_TRUE(RunTurn(*runner, NewTurn(session, "Tell ops.", tools.Loadout())));
  // A parked turn ends with the card as its final frame; there is no result frame after it.
  EXPECT_EQ(log->Types(), (Types{"tool_preparing", "confirm_request"}));
  const chat::Frame card = log->Frames().back();
  EXPECT_TRUE(card.Final);
  const std::string token = (*card.Message)["token"];
  // Seven characters for the prefix and 43 for the rest.
  EXPECT_EQ(token.size(), 50u);
  EXPECT_TRUE(token.starts_with("kuv_cf_"));
  EXPECT_EQ((*card.Message)["severity"], "external_communication");
  EXPECT_EQ((*card.Message)["title"], "Send a note");
  EXPECT_EQ((*card.Message)["details"], base::Json::parse(R"({"to":"ops"})"));
  // The handler must not have run by now: the card goes out before the action, and the call waits
  // in the store as approval_required.
  EXPECT_EQ(tools.note_runs, 0);
  EXPECT_EQ(SessionStatus(session), "waiting_approval");
  EXPECT_EQ(Text("SELECT status FROM agent_tool_calls WHERE tool_call_id = 'call_a'"), "approval_required");

  // Only the token's hash and its seed are stored; the same secret derives
  // the same token again (a runner made after a restart).
  const std::string seed = Text("SELECT token_seed FROM agent_park_snapshots WHERE session_id = ?", session);
  // The stored hash is what an incoming token is looked up by, so a token from a card can be
  // matched without the token itself being stored.
  EXPECT_EQ(Text("SELECT token_hash FROM agent_park_snapshots WHERE session_id = ?", session), HashToken(token));
  EXPECT_NE(seed, token);
  EXPECT_EQ(TokenFromSeed(secret, seed), token);
  // The token depends on the secret as well as the seed. Under a changed secret, a card delivered
  // again would carry a token whose hash matches no stored park.
  EXPECT_NE(TokenFromSeed("another secret", seed), token);

  // Claiming finds the park by the token's hash and takes it with the decision in one go. The
  // second claim must find nothing, which is what keeps one card from being answered twice.
  auto claimed = store::parks::Of(*store).ClaimPark(ctx, HashToken(token), "approved", workspace_id, user_id);
  ASSERT_TRUE(claimed.has_value()) << claimed.error().Message();
  auto again = store::parks::Of(*store).ClaimPark(ctx, HashToken(token), "approved", workspace_id, user_id);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(base::Is(again.error(), store::ErrNotFound));

  // The resumed turn runs the approved call; the model asking for the very
  // same action again in this turn is not asked about a second time.
  provider->Add(Calls({{"call_b", "send_note", R"({ "to" : "ops" })"}}));
  // The call before this one differs from the approved call only in its spacing, so the approved
  // action must be recognised by the meaning of its arguments and not by their text.
  provider->Add(Says({"Sent."}));
  log = std::make_shared<FrameLog>();
  auto restarted = MakeRunner();
  Turn resume = NewTurn(session, "", tools.Loadout());
  // The claimed park, the decision (true for approved), and the token, which the confirm_resolved
  // frame repeats so that the card can be matched.
  resume.Resume = Resume{*claimed, true, token};
  ASSERT_TRUE(RunTurn(*restarted, resume));

  // The first two frames settle the parked call, the next two belong to the repeated one. No
  // confirm_request stands between them, which shows that the approval still covered the action.
  EXPECT_EQ(log->Types(), (Types{"confirm_resolved", "tool", "tool_preparing", "tool", "delta", "result"}));
  const auto frames = log->Frames();
  EXPECT_EQ((*frames[0].Message)["status"], "approved");
  EXPECT_EQ((*frames[0].Message)["token"], token);
  EXPECT_EQ((*frames[1].Message)["status"], "completed");
  EXPECT_EQ((*frames[1].Message)["requested_approval"], true);
  EXPECT_EQ((*frames[3].Message)["status"], "completed");
  // One run for call_a when the turn resumed and one for call_b when the model asked again.
  EXPECT_EQ(tools.note_runs, 2);
  EXPECT_EQ(Text("SELECT status FROM agent_tool_calls WHERE tool_call_id = 'call_a'"), "completed");
  // The claimed park's row stays in the table, so a count of 1 means that no second park was made
  // for call_b.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_park_snapshots WHERE session_id = ?", session), 1);
  EXPECT_EQ(SessionStatus(session), "completed");

  // The model sees the parked call with its real answer now.
  const auto sent = provider->Requests()[1].Messages;
  bool answered = false;
  // Request 0 was the one that parked and request 1 is the first after resuming. It must pair
  // call_a with the handler's real output, not with a placeholder from the time of waiting.
  for (const auto& m : sent) answered = answered || (m.ToolCallID == "call_a" && m.Content == R"({"sent":true})");
  EXPECT_TRUE(answered);
}

// The person says no, and the model at once tries another action that needs approval. Both calls
// must be answered as rejected, the second without a card, and the model still gets to close the
// turn in words.
TEST_F(RunnerTest, RefusalIsRecordedAndNoFurtherCardIsRaisedInThatTurn) {
  provider->Add(Calls({{"call_a", "send_note", R"({"to":"ops"})"}}));
  auto runner = MakeRunner();
  const int64_t session = MakeSession();
  ASSERT_TRUE(RunTurn(*runner, NewTurn(session, "Tell ops.", tools.Loadout())));
  const std::string token = (*log->Frames().back().Message)["token"];
  auto claimed = store::parks::Of(*store).ClaimPark(ctx, HashToken(token), "rejected", workspace_id, user_id);
  ASSERT_TRUE(claimed.has_value()) << claimed.error().Message();

  // The arguments differ from the declined call's on purpose: the refusal covers every call
  // needing approval in the rest of the turn, not just the action that was declined.
  provider->Add(Calls({{"call_c", "send_note", R"({"to":"everyone"})"}}));
  provider->Add(Says({"Understood, nothing was sent."}));
  log = std::make_shared<FrameLog>();
  Turn resume = NewTurn(session, "", tools.Loadout());
  resume.Resume = Resume{*claimed, false, token};
  ASSERT_TRUE(RunTurn(*runner, resume));

  EXPECT_EQ(log->Types(), (Types{"confirm_resolved", "tool", "tool_preparing", "tool", "delta", "result"}));
  const auto frames = log->Frames();
  EXPECT_EQ((*frames[0].Message)["status"], "rejected");
  EXPECT_EQ((*frames[1].Message)["status"], "rejected");
  EXPECT_EQ((*frames[3].Message)["status"], "rejected");
  // "declined" marks a call answered without a card because of the earlier refusal. The call the
  // person did see carries "rejected" in its result instead.
  EXPECT_EQ((*frames[3].Message)["output"]["declined"], true);
  EXPECT_EQ(tools.note_runs, 0);
  // Compared as text, so the wording and the order of the keys are both fixed by this line.
  EXPECT_EQ(Text("SELECT result FROM agent_tool_calls WHERE tool_call_id = 'call_a'"),
            R"({"error":"The user did not approve this action.","rejected":true,"success":false})");
  EXPECT_EQ(Text("SELECT status FROM agent_tool_calls WHERE tool_call_id = 'call_c'"), "rejected");
  // The one row is the first card's; the second call was settled without being parked.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_park_snapshots WHERE session_id = ?", session), 1);
  EXPECT_EQ(SessionStatus(session), "completed");
}

// A break that comes before any words can be hidden from the person, so the same step is asked
// once more. The failed attempt is still recorded as a model call of its own.
TEST_F(RunnerTest, StreamBrokenBeforeAnythingWasSaidIsRetriedOnce) {
  provider->Add(Breaks(Overloaded()));
  provider->Add(Says({"Hello."}));
  auto runner = MakeRunner();
  const int64_t session = MakeSession();

  ASSERT_TRUE(RunTurn(*runner, NewTurn(session, "Hi")));
  // No error frame and no trace of the first attempt: the person sees only the answer of the
  // second.
  EXPECT_EQ(log->Types(), (Types{"delta", "result"}));
  EXPECT_EQ(provider->Requests().size(), 2u);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM model_calls WHERE session_id = ? AND status = 'failed'", session), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM model_calls WHERE session_id = ? AND status = 'completed'", session), 1);
  // The person's message and the answer. The broken attempt had nothing to keep, so no partial
  // step is stored.
  EXPECT_EQ(Steps(session).size(), 2u);
}

// Each case ends its turn with a single final error frame, whose problem and title depend on the
// class of the error and on whether text had arrived. Text already shown is kept as a partial
// step.
TEST_F(RunnerTest, StreamFailuresThatAreNotRetriedEndTheTurnInPlainWords) {
  struct Case {
    std::string name;
    std::vector<ScriptedStep> script;
    std::string problem;
    std::string title;
    std::string partial;  // the text kept as a partial step
    // Model requests this case's turn makes: 2 only where the first break may be retried.
    size_t requests;
  };
  std::vector<Case> cases;
  // An error of no known class gets its title from the text that had arrived: with "Half an ans"
  // on the screen, it is an answer cut off.
  cases.push_back({"cut off mid-answer", {}, "unknown", "Answer cut off", "Half an ans", 1});
  cases.back().script.push_back(Breaks(base::Error("connection reset by peer"), {"Half an ans"}));
  cases.push_back({"bad key", {}, "key", "Sign-in not accepted", "", 1});
  cases.back().script.push_back(Breaks(BadKey()));
  // The first break is retried, the second is final. The person is told about the second error
  // (the key), not the first (busy).
  cases.push_back({"broken twice", {}, "key", "Sign-in not accepted", "", 2});
  cases.back().script.push_back(Breaks(Overloaded()));
  cases.back().script.push_back(Breaks(BadKey()));
  // The same error that is retried above, but after "Hel" was shown. Asking again would put a
  // second beginning after words the person has already read, so there is only one request.
  cases.push_back({"busy mid-answer", {}, "busy", "Anthropic is busy", "Hel", 1});
  cases.back().script.push_back(Breaks(Overloaded(), {"Hel"}));
  // A half-written tool call stopped by the token limit: never run, never retried.
  cases.push_back({"token limit before any text", {}, "token_limit", "Answer cut off", "", 1});
  cases.back().script.push_back(Breaks(provider::TokenLimit("max_tokens")));
  cases.push_back({"token limit mid-answer", {}, "token_limit", "Answer cut off", "A long ans", 1});
  // "length" and "max_tokens" are two vendors' words for the same stop reason, and both must end
  // up as token_limit.
  cases.back().script.push_back(Breaks(provider::TokenLimit("length"), {"A long ans"}));

  auto runner = MakeRunner();
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (auto& s : c.script) provider->Add(std::move(s));
    // One provider serves all cases and keeps every request, so the count before the turn is taken
    // away from the count after it.
    const size_t asked = provider->Requests().size();
    log = std::make_shared<FrameLog>();
    const int64_t session = MakeSession();

    auto ran = RunTurn(*runner, NewTurn(session, "Hi"));
    ASSERT_FALSE(ran.has_value());
    // The caller learns only that the turn failed; the words for the person travel in the error
    // frame's Failure and Message.
    EXPECT_TRUE(base::Is(ran.error(), ErrTurnFailed));
    EXPECT_EQ(provider->Requests().size() - asked, c.requests);
    const auto frames = log->Frames();
    ASSERT_FALSE(frames.empty());
    const chat::Frame& last = frames.back();
    EXPECT_EQ(last.Type, "error");
    EXPECT_TRUE(last.Final);
    ASSERT_TRUE(last.Failure.has_value());
    EXPECT_EQ(last.Failure->Problem, c.problem);
    EXPECT_EQ(last.Failure->Title, c.title);
    if (c.problem == "key") {
      EXPECT_EQ(*last.Message,
                "Anthropic did not accept the API key or the account it signs in with. Update the key in the console, "
                "under Vendors, or sign in to Anthropic again.");
    }
    EXPECT_EQ(SessionStatus(session), "failed");
    auto steps = Steps(session);
    // With nothing said, only the person's message is stored: there is no empty partial step.
    if (c.partial.empty()) {
      EXPECT_EQ(steps.size(), 1u);
    } else {
      ASSERT_EQ(steps.size(), 2u);
      EXPECT_EQ(steps[1].Text, c.partial);
      EXPECT_TRUE(steps[1].Partial);
    }
  }
}

// A tool's own judgement of a call comes before any card: a call it refuses
// is answered at once and no person is asked, and one it lets through
// shows the card it describes, with the risk it gives.
TEST_F(RunnerTest, ACallTheToolRefusesGetsNoCardAndTheToolsJudgementShapesTheCard) {
  // An empty severity marks the case in which the tool refuses the call, and the loop branches on
  // it.
  struct Case {
    std::string args;
    Types frames;
    std::string severity, description;
  };
  const Case cases[] = {
      {R"({"to":"everyone"})", {"tool_preparing", "tool", "delta", "result"}, "", ""},
      {R"({"to":"ops"})", {"tool_preparing", "confirm_request"}, "read_only", "This sends a note to ops."},
  };
  for (const Case& c : cases) {
    log = std::make_shared<FrameLog>();
    provider->Add(Calls({{"call_v", "send_note", c.args}}));
    if (c.severity.empty()) provider->Add(Says({"Done."}));  // a parked turn asks no more
    tool::Loadout loadout = tools.Loadout();
    // The validator looks at the call before the question of approval comes up, which is why a
    // refusal here costs the person no card.
    loadout.Validators["send_note"] = [](const base::Context&, const tool::Call& call) {
      if (call.Args.find("everyone") != std::string::npos) {
        return tool::Validation{.Result = *tool::Blocked("a note to everyone is refused")};
      }
      // The risk given here replaces the schema's external_communication on the card. It does not
      // lift the need for approval: even at read_only the turn still parks.
      return tool::Validation{
          .OK = true, .ApprovalPrompt = "This sends a note to ops.", .Risk = std::string(tool::kReadOnly)};
    };
    auto runner = MakeRunner();
    ASSERT_TRUE(RunTurn(*runner, NewTurn(MakeSession(), "Tell them.", loadout))) << c.args;
    EXPECT_EQ(log->Types(), c.frames) << c.args;
    // Zero in both cases, for different reasons: the first call was refused, the second still
    // waits for the person. The counter is shared, so a run in either case would show.
    EXPECT_EQ(tools.note_runs, 0) << c.args;
    if (c.severity.empty()) {
      // Frame 0 announces the call and frame 1 carries the refusal. To the person it looks like a
      // failed call, not a rejected one, since nobody was asked.
      EXPECT_EQ((*log->Frames()[1].Message)["status"], "failed") << c.args;
      continue;
    }
    const base::Json card = *log->Frames().back().Message;
    EXPECT_EQ(card["severity"], c.severity);
    EXPECT_EQ(card["description"], c.description);
  }
}

// Malformed arguments are the model's mistake to mend, so they fail the call and not the turn. The
// handler is not run, and the model reads the reason on its next step.
TEST_F(RunnerTest, ToolArgumentsThatAreNotJSONAreAnsweredAndTheTurnGoesOn) {
  // Cut off inside a string value, as when a model stops halfway through a call.
  const std::string broken = R"({"zone": "Europe/)";
  provider->Add(Calls({{"call_x", "current_time", broken}}));
  provider->Add(Says({"Let me fix that."}));
  auto runner = MakeRunner();
  const int64_t session = MakeSession();

  ASSERT_TRUE(RunTurn(*runner, NewTurn(session, "Time in Berlin?", tools.Loadout())));
  EXPECT_EQ(log->Types(), (Types{"tool_preparing", "tool", "delta", "result"}));
  const base::Json done = *log->Frames()[1].Message;
  EXPECT_EQ(done["status"], "failed");
  EXPECT_EQ(done["input"], broken);  // shown as the text it was
  EXPECT_EQ(tools.clock_runs, 0);

  auto steps = Steps(session);
  ASSERT_EQ(steps.size(), 3u);
  ASSERT_EQ(steps[1].ToolCalls.size(), 1u);
  EXPECT_EQ(steps[1].ToolCalls[0].Status, "failed");
  EXPECT_NE(steps[1].ToolCalls[0].ErrorText.find("not valid JSON"), std::string::npos);
  EXPECT_EQ(SessionStatus(session), "completed");

  // The model is shown the call with {} and told why it failed, in this
  // turn and when the conversation is read back from the store.
  auto check = [&](const std::vector<provider::Message>& sent) {
    // Two things are looked for: the call, with its arguments replaced by an empty object, and an
    // answer under the same id. Both are needed, because an answer without its call, or a call
    // without its answer, would break the pairing.
    bool call_shown = false, answer_shown = false;
    for (const auto& m : sent) {
      for (const auto& c : m.ToolCalls) call_shown = call_shown || (c.ID == "call_x" && c.Args == "{}");
      if (m.ToolCallID == "call_x") {
        auto answer = base::Json::parse(m.Content);
        answer_shown = answer["success"] == false &&
                       answer["error"].get<std::string>().find("not valid JSON") != std::string::npos;
      }
    }
    EXPECT_TRUE(call_shown);
    EXPECT_TRUE(answer_shown);
  };
  // Request 1 is the second step of the same turn, built from the turn's own transcript. Request 2
  // below opens the next turn, and both must show the call in the same way.
  check(provider->Requests()[1].Messages);
  provider->Add(Says({"Fine."}));
  ASSERT_TRUE(RunTurn(*runner, NewTurn(session, "And now?", tools.Loadout())));
  check(provider->Requests()[2].Messages);
}

// Three ways a turn ends out of the ordinary, on one runner. The disabled model comes last because
// it changes the model's row for the rest of the test.
TEST_F(RunnerTest, StepLimitUnknownToolsAndAnUnavailableModel) {
  auto runner = MakeRunner();
  {
    SCOPED_TRACE("step limit");
    provider->Add(Calls({{"c1", "current_time", "{}"}}));
    provider->Add(Calls({{"c2", "current_time", "{}"}}));
    const int64_t session = MakeSession();
    Turn turn = NewTurn(session, "Keep checking.", tools.Loadout());
    // Each model step counts against the limit. The two scripted calls use up both, and the turn
    // then closes with a notice of its own instead of asking the model a third time.
    turn.MaxIterations = 2;
    ASSERT_TRUE(RunTurn(*runner, turn));
    const std::string notice = *log->Frames().back().Message;
    EXPECT_NE(notice.find("its limit of 2 steps"), std::string::npos) << notice;
    // The notice is stored as the last step too, with the same text the person saw.
    EXPECT_EQ(Steps(session).back().Text, notice);
    // Reaching the limit is a normal end, so the conversation is completed and not failed.
    EXPECT_EQ(SessionStatus(session), "completed");
  }
  {
    SCOPED_TRACE("unknown tool");
    log = std::make_shared<FrameLog>();
    provider->Add(Calls({{"u1", "launch_rockets", "{}"}}));
    provider->Add(Says({"I cannot do that."}));
    const int64_t session = MakeSession();
    ASSERT_TRUE(RunTurn(*runner, NewTurn(session, "Launch.", tools.Loadout())));
    // A call to a tool the turn does not have leaves no tool frames, so the person sees only the
    // answer that follows.
    EXPECT_EQ(log->Types(), (Types{"delta", "result"}));
    EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_tool_calls WHERE session_id = ?", session), 0);
    const auto sent = provider->Requests().back().Messages;
    // No call record is stored either, yet within this turn the model must get an answer to the id
    // it used, so the note is sent as the last message.
    EXPECT_EQ(sent.back().ToolCallID, "u1");
    EXPECT_EQ(sent.back().Content, UnavailableToolNote("launch_rockets"));
  }
  {
    SCOPED_TRACE("disabled model");
    log = std::make_shared<FrameLog>();
    Exec("UPDATE ai_models SET status = 'disabled' WHERE id = ?", model_id);
    const int64_t session = MakeSession();
    auto ran = RunTurn(*runner, NewTurn(session, "Hello?"));
    ASSERT_FALSE(ran.has_value());
    EXPECT_TRUE(base::Is(ran.error(), ErrTurnFailed));
    EXPECT_EQ(log->Types(), (Types{"error"}));
    EXPECT_EQ(*log->Frames()[0].Message, "This agent is not available right now.");
    // The model is resolved before the person's message is stored, so nothing is kept here.
    // Compare a model that resolves but cannot be reached, where the message stays.
    EXPECT_EQ(Steps(session).size(), 0u);
    EXPECT_EQ(SessionStatus(session), "failed");
  }
}

// Cancelling the turn's context while the model is speaking must still leave the text shown so far
// in the store, marked as partial, although the context used for the turn has ended by then.
TEST_F(RunnerTest, AStoppedTurnKeepsWhatTheModelHadSaid) {
  provider->Add(Hangs({"Half an ", "answer"}));
  RunnerOptions options;
  // Short enough for partial steps to be stored while the stream hangs. The final write must then
  // replace the checkpoint and not add to it, which the count of two steps below checks.
  options.Timing.Checkpoint = 20ms;
  auto runner = MakeRunner(std::move(options));
  const int64_t session = MakeSession();
  auto [turn_ctx, cancel] = base::WithCancel(ctx);
  // Stopped once the person has seen both pieces, however slowly they came.
  std::thread stopper([&, cancel = cancel] {
    const bool spoken = kuv::testing::Eventually([&] { return log->OfType("delta").size() == 2; });
    // Cancels even when the two pieces were not seen in time; otherwise the scripted model would
    // hang on and the turn would not return. The expectation comes after, so a timeout is reported
    // as a failure instead of a stuck test.
    cancel();
    EXPECT_TRUE(spoken);
  });
  auto ran = RunTurn(*runner, NewTurn(session, "Tell me a story."), turn_ctx);
  // Joined before the first ASSERT, because an assertion that fails leaves the function, and
  // destroying a thread not yet joined ends the process.
  stopper.join();
  ASSERT_FALSE(ran.has_value());
  // A stopped turn gives back the context's own error, which sets it apart from ErrTurnFailed.
  EXPECT_TRUE(base::Is(ran.error(), base::ErrCanceled));
  auto steps = Steps(session);
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[1].Text, "Half an answer");
  EXPECT_TRUE(steps[1].Partial);
}

// The record of a model's answer is written with its step, and written all
// the same when the step is not stored: nothing to store, a stream that
// broke after the answer was counted, a turn stopped after it. Records keep
// the order the calls were made in.
TEST_F(RunnerTest, EveryModelCallIsRecordedHoweverItsStepEnds) {
  // Two different numbers, neither zero, so that swapped columns or a lost count cannot pass
  // unnoticed.
  const provider::Usage counted{.InputTokens = 11, .OutputTokens = 7};
  const provider::StreamEvent usage{.Kind = provider::kUsage, .Usage = counted};
  const provider::StreamEvent text{.Kind = provider::kContentDelta, .ContentDelta = "Half"};
  struct Case {
    std::string name;
    ScriptedStep step;
    bool stop = false;                 // stop the turn once the text has been shown
    std::vector<std::string> records;  // statuses, in the order written
    size_t steps;                      // steps stored, the person's message included
  };
  const std::vector<Case> cases = {
      {"answered", Says({"Hello."}, counted), false, {"completed"}, 2},
      {"nothing to store", Says({}, counted), false, {"completed"}, 1},
      {"broke after the answer was counted",
       ScriptedStep{.Events = {text, usage, {.Kind = provider::kError, .Err = BadKey()}}},
       false,
       {"completed", "failed"},
       2},
      {"stopped after the answer was counted",
       ScriptedStep{.Events = {usage, text}, .Hang = true},
       true,
       {"completed"},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    provider->Add(c.step);
    auto runner = MakeRunner();
    log = std::make_shared<FrameLog>();
    const int64_t session = MakeSession();
    auto [turn_ctx, cancel] = base::WithCancel(ctx);
    std::thread stopper([&, cancel = cancel] {
      // The thread is started in every case so that the join below fits them all; where nothing is
      // to be stopped it ends at once.
      if (!c.stop) return;
      EXPECT_TRUE(kuv::testing::Eventually([&] { return log->OfType("delta").size() == 1; }));
      cancel();
    });
    (void)RunTurn(*runner, NewTurn(session, "Hi"), turn_ctx);
    stopper.join();
    // Ends the context for the cases in which the stopper did not.
    cancel();

    auto rows = store->DB().Query(
        ctx, "SELECT status, input_tokens, output_tokens FROM model_calls WHERE session_id = ? ORDER BY id", session);
    ASSERT_TRUE(rows.has_value());
    std::vector<std::string> records;
    for (const store::sqldb::Row& row : *rows) {
      std::string status;
      int64_t in = 0, out = 0;
      ASSERT_TRUE(row.Scan(status, in, out).has_value());
      records.push_back(status);
      // Only an answered call has its token counts checked; a failed record is checked by its
      // status and place alone.
      if (status == "completed") {
        EXPECT_EQ(std::make_pair(in, out), std::make_pair(int64_t{11}, int64_t{7}));
      }
    }
    // The stream that broke after its usage event gives two records for one request, the answered
    // call first and the failure second. Its error is a refused key, so no retry adds a third.
    EXPECT_EQ(records, c.records);
    // The person's message is counted in each case. An answer with no text adds no step, hence 1;
    // text that was cut off adds a partial one, hence 2.
    EXPECT_EQ(Steps(session).size(), c.steps);
  }
}

// One synchronous tool that is slow and one asynchronous tool that overstays. The first must keep
// the person's connection alive and succeed; the second must fail at its deadline without holding
// up the turn until it answers.
TEST_F(RunnerTest, SlowToolsSendHeartbeatsAndAsynchronousOnesMeetTheirDeadline) {
  tool::Loadout loadout;
  tool::Schema slow = Clock();
  slow.Name = "slow";
  tool::Schema stuck = Clock();
  stuck.Name = "stuck";
  // Async puts the handler in a task of its own under Timing.AsyncTimeout, since the schema names
  // no timeout here.
  stuck.Async = true;
  loadout.Schemas = {slow, stuck};
  loadout.Handlers["slow"] = [](const base::Context&, const tool::Call&) {
    // With a heartbeat every 40ms, a sleep of 150ms leaves room for beats at about 40, 80 and 120.
    // The test asks for two, to allow for a slow machine.
    std::this_thread::sleep_for(150ms);
    return tool::Success(base::Json{{"done", true}});
  };
  loadout.Handlers["stuck"] = [](const base::Context& c, const tool::Call&) {
    // Blocks until the deadline of 100ms ends the context. The success returned 50ms later must be
    // dropped, as the call has been answered by then. The handler captures nothing, so running on
    // late touches nothing that may be gone.
    c.Wait();
    std::this_thread::sleep_for(50ms);  // answers only after its deadline has passed
    return tool::Success(base::Json{{"done", true}});
  };
  provider->Add(Calls({{"s1", "slow", "{}"}, {"s2", "stuck", "{}"}}));
  provider->Add(Says({"Done."}));
  RunnerOptions options;
  options.Timing.Heartbeat = 40ms;
  options.Timing.AsyncTimeout = 100ms;
  auto runner = MakeRunner(std::move(options));
  const int64_t session = MakeSession();

  ASSERT_TRUE(RunTurn(*runner, NewTurn(session, "Go.", loadout)));
  EXPECT_GE(log->OfType("heartbeat").size(), 2u);
  auto done = log->OfType("tool");
  // One done frame per call: the late outcome of the stuck tool must not produce another.
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ((*done[0].Message)["status"], "completed");
  EXPECT_EQ((*done[1].Message)["status"], "failed");
  // The stored reason is a general sentence that does not mention the deadline.
  EXPECT_EQ(Text("SELECT error_text FROM agent_tool_calls WHERE tool_call_id = 's2'"), "the tool failed");
}

// An exception thrown by a handler must end as a failed call. Both ways of running a tool are
// tried, since an asynchronous handler throws inside another task and its exception has to be
// caught there.
TEST_F(RunnerTest, AToolThatThrowsFailsItsCallAndTheTurnGoesOn) {
  auto runner = MakeRunner();
  for (bool async : {false, true}) {
    SCOPED_TRACE(async ? "asynchronous" : "synchronous");
    // The queries below look calls up by id alone, across conversations, so each pass needs an id
    // of its own.
    const std::string call_id = async ? "throws_async" : "throws_sync";
    tool::Loadout loadout;
    tool::Schema boom = Clock();
    boom.Name = "boom";
    boom.Async = async;
    loadout.Schemas = {boom};
    // The return type is spelled out because the body only throws; left to deduction it would be
    // void and would not fit the handler type.
    loadout.Handlers["boom"] = [](const base::Context&, const tool::Call&) -> base::Result<tool::Result> {
      throw std::runtime_error("exploded");
    };
    provider->Add(Calls({{call_id, "boom", "{}"}}));
    provider->Add(Says({"It broke; carrying on."}));
    log = std::make_shared<FrameLog>();
    const int64_t session = MakeSession();

    ASSERT_TRUE(RunTurn(*runner, NewTurn(session, "Go.", loadout)));
    auto done = log->OfType("tool");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ((*done[0].Message)["status"], "failed");
    EXPECT_EQ(log->Frames().back().Type, "result");
    EXPECT_EQ(*log->Frames().back().Message, "It broke; carrying on.");
    EXPECT_EQ(Text("SELECT status FROM agent_tool_calls WHERE tool_call_id = ?", call_id), "failed");
    // The exception's own text, "exploded", stays out of the call's record, which holds the same
    // general sentence as for a missed deadline.
    EXPECT_EQ(Text("SELECT error_text FROM agent_tool_calls WHERE tool_call_id = ?", call_id), "the tool failed");
    // The model is told the call failed, in the same words.
    const auto sent = provider->Requests().back().Messages;
    EXPECT_NE(sent.back().Content.find("the tool failed"), std::string::npos) << sent.back().Content;
  }
}

// ---- Messages kept between turns ----------------------------------------------

class KeptTranscriptTest : public RunnerTest {
 protected:
  // A turn with a clock call and an answer, which must complete.
  void ClockTurn(Runner& runner, const Turn& turn) {
    // The counter gives each scripted call a new id. A repeated id within a conversation would be
    // changed by the runner (OwnCallID adds the step's number).
    provider->Add(Calls({{fmt::format("call_{}", ++calls_), "current_time", "{}"}}, "Let me look."));
    provider->Add(Says({"It is noon."}));
    // An ASSERT in a helper leaves only the helper. The test goes on after a failure here, but is
    // marked as failed.
    ASSERT_TRUE(RunTurn(runner, turn));
  }
  void ClockTurn(Runner& runner, int64_t session, std::string prompt) {
    ClockTurn(runner, NewTurn(session, std::move(prompt), tools.Loadout()));
  }

  // What `runner` sends the model for the conversation as it stands: the
  // first request of a turn that adds nothing and whose model cannot be
  // reached.
  std::vector<std::string> Sent(Runner& runner, int64_t session) {
    // The provider notes a request even when opening it fails, so the messages can be read while
    // no answer is added to the conversation.
    provider->Add(FailsToOpen(BadKey()));
    // An empty prompt stores no step for the person. Together with the failing model this lets a
    // test look as often as it likes without changing the messages it looks at.
    Turn look = NewTurn(session, "", tools.Loadout());
    look.SystemPrompt = "You help.";
    EXPECT_FALSE(RunTurn(runner, look).has_value());
    return testkit::Described(provider->Requests().back().Messages);
  }

  // The same from a runner over a store of its own, which has read and
  // built nothing before.
  std::vector<std::string> SentAfresh(int64_t session) {
    // A second store over the same database, so that nothing read earlier through the fixture's
    // store can help or mislead the fresh runner.
    auto own = store::sqlstore::Open(ctx, tdb->Dsn());
    EXPECT_TRUE(own.has_value()) << own.error().Message();
    if (!own) return {};
    std::vector<std::string> sent;
    {
      // The inner block ends the runner before its store is closed, as a runner must not outlive
      // the store it was made with.
      RunnerOptions options;
      // The same scripted provider serves this runner, so its request also lands at the end of the
      // list that Sent reads.
      options.Models = ScriptedModels(**own, provider);
      options.CardSecret = secret;
      auto fresh = Runner::New(**own, std::move(options));
      EXPECT_TRUE(fresh.has_value());
      if (fresh) sent = Sent(**fresh, session);
    }
    (void)(*own)->Close();
    return sent;
  }

  int calls_ = 0;
};

// Whatever a conversation goes through, a runner that kept its messages
// from turn to turn sends the model what one building them afresh sends,
// right after and a turn later.
TEST_F(KeptTranscriptTest, AKeptTranscriptSendsWhatBuildingAfreshSends) {
  // `happen` does one thing to a conversation that already holds one finished clock turn. The loop
  // at the end compares the kept and the fresh messages before it, after it and a turn later.
  struct Case {
    std::string name;
    std::function<void(Runner&, int64_t)> happen;
  };
  const std::vector<Case> cases = {
      {"more turns with tool calls",
       [&](Runner& r, int64_t s) {
         ClockTurn(r, s, "And in an hour?");
         ClockTurn(r, s, "And tomorrow?");
       }},
      {"a summary written between turns",
       [&](Runner&, int64_t s) {
         model::Compaction summary;
         summary.SessionID = s;
         // Runs through the last step, so the summary stands for the whole conversation and every
         // message kept so far must give way to it.
         summary.ThroughSeq = Steps(s).back().Seq;
         summary.Summary = "They asked the time; it was noon.";
         summary.CreatedByName = "test";
         ASSERT_TRUE(store->Agent().SaveCompaction(ctx, summary).has_value());
       }},
      {"a summary written mid-turn",
       [&](Runner& r, int64_t s) {
         Turn turn = NewTurn(s, "Is it still noon?", tools.Loadout());
         bool compacted = false;
         turn.CompactIfFull = [&, s](const base::Context& c, const model::AIModel&, int64_t,
                                     int64_t) -> base::Result<bool> {
           if (compacted) return false;
           // Only the turn's first check compacts. By then the turn's own question has been
           // stored, so the last step, through which the summary runs, is that question.
           compacted = true;
           model::Compaction summary;
           summary.SessionID = s;
           summary.ThroughSeq = Steps(s).back().Seq;
           summary.Summary = "They keep asking the time.";
           summary.CreatedByName = "test";
           if (auto saved = store->Agent().SaveCompaction(c, summary); !saved) return base::Fail(saved.error());
           return true;
         };
         ClockTurn(r, turn);
         EXPECT_TRUE(compacted);
       }},
      {"an earlier step written again",
       [&](Runner&, int64_t s) {
         // Step 1 is the model's step with the clock call. The runner has already built a message
         // from its old text and must not go on sending that once the step is written again.
         model::AgentStep step = Steps(s)[1];
         step.Text = "Looking at the clock.";
         ASSERT_TRUE(store->Agent().SaveStep(ctx, step).has_value());
       }},
      {"a stream broken before it said anything, and retried",
       [&](Runner& r, int64_t s) {
         provider->Add(Breaks(Overloaded()));
         provider->Add(Says({"Still noon."}));
         ASSERT_TRUE(RunTurn(r, NewTurn(s, "Still?")));
       }},
      {"a failed turn, then asked again",
       [&](Runner& r, int64_t s) {
         // The failed turn leaves its question stored, so the second asking puts two messages of
         // the person's in a row.
         provider->Add(FailsToOpen(BadKey()));
         EXPECT_FALSE(RunTurn(r, NewTurn(s, "And now?")).has_value());
         ClockTurn(r, s, "And now?");
       }},
      {"a turn stopped mid-answer",
       [&](Runner& r, int64_t s) {
         provider->Add(Hangs({"Half an ", "answer"}));
         // The earlier clock turn left deltas in the old log; with a new one, the two that are
         // waited for can only be this turn's.
         log = std::make_shared<FrameLog>();
         auto [turn_ctx, cancel] = base::WithCancel(ctx);
         std::thread stopper([&, cancel = cancel] {
           EXPECT_TRUE(kuv::testing::Eventually([&] { return log->OfType("delta").size() == 2; }));
           cancel();
         });
         auto ran = RunTurn(r, NewTurn(s, "Tell me a story."), turn_ctx);
         stopper.join();
         EXPECT_FALSE(ran.has_value());
         EXPECT_TRUE(Steps(s).back().Partial);
       }},
      {"a turn parked for approval, then approved",
       [&](Runner& r, int64_t s) {
         provider->Add(Calls({{"call_note", "send_note", R"({"to":"ops"})"}}));
         // Parking counts as a successful run, and the card is the last frame, from which the
         // token is read.
         ASSERT_TRUE(RunTurn(r, NewTurn(s, "Tell ops.", tools.Loadout())));
         const std::string token = (*log->Frames().back().Message)["token"];
         auto claimed = store::parks::Of(*store).ClaimPark(ctx, HashToken(token), "approved", workspace_id, user_id);
         ASSERT_TRUE(claimed.has_value()) << claimed.error().Message();
         // Only one step is needed: the approved call runs from the store, and the model is then
         // asked for its closing words.
         provider->Add(Says({"Sent."}));
         Turn resume = NewTurn(s, "", tools.Loadout());
         resume.Resume = Resume{*claimed, true, token};
         ASSERT_TRUE(RunTurn(r, resume));
       }},
      {"older tool arguments set aside",
       [&](Runner& r, int64_t s) {
         const std::string long_args = R"({"zone":")" + std::string(1200, 'z') + R"("})";
         provider->Add(Calls({{"call_long", "current_time", long_args}}));
         provider->Add(Says({"No such zone."}));
         ASSERT_TRUE(RunTurn(r, NewTurn(s, "Time in zzz?", tools.Loadout())));
         // The boundary goes one past the last step, so it takes in all that was said so far, the
         // long call included. An error counts as not having moved.
         ASSERT_TRUE(store->Agent().SetAsideTo(ctx, s, Steps(s).back().Seq + 1).value_or(false));
       }},
      {"a turn in another zone with another prompt",
       [&](Runner& r, int64_t s) {
         Turn turn = NewTurn(s, "And in Tokyo?", tools.Loadout());
         // The Sent that follows uses the usual zone and prompt again, so whatever was built for
         // this one turn must not be carried over to turns that differ in either.
         turn.Zone = "Asia/Tokyo";
         turn.SystemPrompt = "You help, in Tokyo.";
         ClockTurn(r, turn);
       }},
  };
  // One runner for every case: their conversations are kept side by side.
  auto runner = MakeRunner();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    log = std::make_shared<FrameLog>();
    const int64_t session = MakeSession();
    ClockTurn(*runner, session, "What time is it?");
    // Shows that both agree before anything happens, so a later difference comes from the case
    // itself. Neither call adds to the conversation, so the order in which the two arguments are
    // evaluated does not matter.
    ASSERT_EQ(Sent(*runner, session), SentAfresh(session));
    tc.happen(*runner, session);
    EXPECT_EQ(Sent(*runner, session), SentAfresh(session));
    // A further turn builds on what was kept after the event, which would bring out a leftover
    // that the first comparison did not reach.
    ClockTurn(*runner, session, "Thanks. What time is it now?");
    EXPECT_EQ(Sent(*runner, session), SentAfresh(session)) << "a turn later";
  }
}

// Two conversations alternate on one runner, so each turn finds the other's messages kept last.
// Each must still be sent its own words and the same as a fresh build.
TEST_F(KeptTranscriptTest, ConversationsTakingTurnsNeverSeeEachOthersMessages) {
  auto runner = MakeRunner();
  const std::vector<int64_t> sessions = {MakeSession(), MakeSession()};
  for (int turn = 0; turn < 3; ++turn) {
    for (size_t i = 0; i < sessions.size(); ++i) ClockTurn(*runner, sessions[i], fmt::format("From {}: {}?", i, turn));
  }
  for (size_t i = 0; i < sessions.size(); ++i) {
    SCOPED_TRACE(i);
    const auto sent = Sent(*runner, sessions[i]);
    EXPECT_EQ(sent, SentAfresh(sessions[i]));
    // With exactly two conversations, 1 - i is the other one: 0 gives 1 and 1 gives 0.
    const std::string other = fmt::format("From {}:", 1 - i);
    for (const auto& m : sent) EXPECT_EQ(m.find(other), std::string::npos) << m;
  }
}

// Turns of different conversations running at once share the runner's kept
// messages: every request holds one conversation's words, and what is kept
// afterwards builds what a runner new to them builds.
TEST_F(KeptTranscriptTest, TurnsOfDifferentConversationsAtOnceKeepTheirOwnMessages) {
  // Atomic because the provider's function runs on the threads of all the conversations. The
  // shared counter also keeps the call ids apart.
  std::atomic<int> calls{0};
  std::atomic<int> mixed{0};
  // The answer is worked out from the request instead of being taken from a queue, since the order
  // in which the threads ask is not fixed. The provider is replaced before the runner is made, so
  // that the runner uses it.
  provider = std::make_shared<ScriptedProvider>([&](const provider::GenerateRequest& req) {
    std::string whose;
    for (const auto& m : req.Messages) {
      if (m.Role != provider::kRoleUser) continue;
      const size_t at = m.Content.find("From ");
      // Seven characters hold the whole tag, as in "From 2:", as long as the conversation's number
      // has one digit; there are four conversations, 0 to 3.
      std::string tag = at == std::string::npos ? "" : m.Content.substr(at, 7);
      if (whose.empty()) whose = tag;
      // The first tag found names the conversation, and a message of the person's with another tag
      // counts as mixed. The lambda only counts; the check is made on the main thread once all
      // have ended.
      if (tag != whose) ++mixed;
    }
    // A request that ends with a tool's answer gets the closing words, any other gets a clock
    // call, so each turn takes exactly two model steps.
    if (!req.Messages.empty() && req.Messages.back().Role == provider::kRoleTool) return Says({"Noon."});
    return Calls({{fmt::format("call_{}", ++calls), "current_time", "{}"}});
  });
  auto runner = MakeRunner();
  constexpr int kConversations = 4, kTurns = 5;
  std::vector<int64_t> sessions;
  for (int i = 0; i < kConversations; ++i) sessions.push_back(MakeSession());
  std::vector<std::thread> threads;
  for (int i = 0; i < kConversations; ++i) {
    threads.emplace_back([&, i] {
      for (int turn = 0; turn < kTurns; ++turn) {
        auto ran = RunTurn(*runner, NewTurn(sessions[i], fmt::format("From {}: {}", i, turn), tools.Loadout()));
        if (ran) continue;
        std::string said;
        // The threads share one log, so this gathers the error frames of all the conversations and
        // may include words from another one's failure.
        for (const auto& f : log->OfType("error")) said += "\n" + (f.Message ? f.Message->dump() : "");
        // Records the failure and lets the loop go on with the remaining turns.
        ADD_FAILURE() << "conversation " << i << ", turn " << turn << ": " << ran.error().Message() << said;
      }
    });
  }
  // All the threads must have ended before the counter and the sessions are read.
  for (auto& t : threads) t.join();
  EXPECT_EQ(mixed, 0);

  auto fresh = MakeRunner();
  for (int64_t session : sessions) {
    Turn look = NewTurn(session, "");
    // Called directly, without a stream or a model. The empty prompt means nothing is stored, so
    // both runners build from the same steps.
    auto kept = runner->BuildTranscript(ctx, look, nullptr);
    auto afresh = fresh->BuildTranscript(ctx, look, nullptr);
    ASSERT_TRUE(kept.has_value() && afresh.has_value());
    EXPECT_EQ(testkit::Described(kept->Messages), testkit::Described(afresh->Messages));
    // Four messages a turn: the question, the call, the tool's answer and the closing words, so 5
    // turns give 20.
    EXPECT_EQ(kept->Messages.size(), static_cast<size_t>(kTurns * 4));
  }
}

}  // namespace
}  // namespace kuv::agent

namespace kuv::agent {
namespace {

// A runbook step whose tool always asks: the card is the run's, and the
// person's answer carries the run on inside it with the step's own handler
// and the fixed arguments as they were stored.
TEST_F(RunnerTest, ARunbookToolThatAlwaysAsksIsAnsweredInsideTheRun) {
  auto runner = MakeRunner();
  const int64_t session = MakeSession();
  // Shared with the turns, which change it as they go; the test reads status and problems straight
  // from this object afterwards.
  auto run = std::make_shared<model::RunbookRun>();
  run->WorkspaceID = workspace_id;
  run->SessionID = session;
  run->UserID = user_id;
  run->Name = "Notify";
  run->Plan.Goal = "Tell the team.";
  model::RunbookStep step;
  step.Position = 1;
  step.Title = "Send it";
  step.Instructions = "Send the note.";
  // The preset value is JSON text, so the string ops is written with its quotes inside the raw
  // literal.
  step.Tools = {{.Name = "send_note", .Preset = {{"to", R"("ops")"}}}};
  // The step can pass only if send_note succeeded, so the model's claim to be done is not enough.
  step.Checks = {{.Kind = "tool_succeeded", .Tool = "send_note", .Arguments = {}, .Conditions = {}}};
  run->Plan.Steps = {step};
  run->Steps = {{.Position = 1, .Title = "Send it", .Status = "pending"}};
  ASSERT_TRUE(store->Runbooks().CreateRun(ctx, *run).has_value());

  RunbookStepPlan plan;
  plan.Tools = tools.Loadout();
  // Set while send_note is still at index 1. The next line erases the clock before it, after which
  // the index would be 0.
  plan.Tools.Schemas[1].AlwaysAsk = true;
  plan.Tools.Schemas.erase(plan.Tools.Schemas.begin());
  plan.Preset = {{"send_note", {{"to", R"("ops")"}}}};
  // Makes a new turn for each run of the runner, while the run itself stays the same object, so
  // the resumed turn carries on from the state the first one left.
  auto turn_of = [&] {
    Turn turn = NewTurn(session, "");
    // Approval is given in advance for the turn, and yet a card is raised, because AlwaysAsk
    // outweighs it.
    turn.AutoApprove = true;
    auto rb = std::make_shared<RunbookTurn>();
    rb->Run = run;
    rb->Steps = {plan};
    turn.Runbook = rb;
    return turn;
  };

  // The model names another recipient than the fixed one, to show that the preset wins before the
  // call is stored and shown for approval.
  provider->Add(Calls({{"call_note", "send_note", R"({"to":"everyone"})"}}));
  ASSERT_TRUE(RunTurn(*runner, turn_of()));
  EXPECT_EQ(log->Types().back(), "confirm_request") << "the card is shown";
  EXPECT_EQ(tools.note_runs, 0);
  EXPECT_EQ(run->Status, "waiting");
  EXPECT_EQ(run->Steps[0].Problem, "A tool asked for approval in the middle of the run.");
  EXPECT_EQ(Text("SELECT args FROM agent_tool_calls WHERE tool_call_id = 'call_note'"), R"({"to":"ops"})")
      << "the fixed argument replaced the model's";

  const std::string token = (*log->OfType("confirm_request").back().Message)["token"];
  auto claimed = store::parks::Of(*store).ClaimPark(ctx, HashToken(token), "approved", workspace_id, user_id);
  ASSERT_TRUE(claimed.has_value()) << claimed.error().Message();
  // The claim was made on the store alone and does not know this object, so the run is taken out
  // of "waiting" by hand before it is resumed.
  run->Status = "running";
  // The only scripted step is the submission: the note is sent from the stored call, without the
  // model asking for it again.
  provider->Add(Calls({{"call_done", "submit_step", R"({"result":"Told ops."})"}}));
  log = std::make_shared<FrameLog>();
  Turn resumed = turn_of();
  resumed.Resume = Resume{*claimed, true, token};
  ASSERT_TRUE(RunTurn(*runner, resumed));
  // The counter was 0 when the card was shown, so a 1 means that resuming ran the parked call and
  // that nothing ran it twice.
  EXPECT_EQ(tools.note_runs, 1) << "the approved call ran once, inside the run";
  EXPECT_EQ(Text("SELECT status FROM agent_tool_calls WHERE tool_call_id = 'call_note'"), "completed");
  EXPECT_EQ(run->Status, "completed");
  EXPECT_EQ(run->Steps[0].Status, "done");
  ASSERT_EQ(log->OfType("result").size(), 1u);
  // The closing message is built from the run: its name, the number of steps, and a numbered line
  // for each with the result given to submit_step.
  EXPECT_EQ(*log->OfType("result")[0].Message, "Notify is done: all 1 steps.\n\n1. Send it: Told ops.");
}

}  // namespace
}  // namespace kuv::agent
