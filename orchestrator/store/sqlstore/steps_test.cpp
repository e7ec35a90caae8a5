// Transcript steps, their tool calls, and reading the transcript back.
#include <chrono>
#include <functional>
#include <latch>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "store/errors/errors.h"
#include "store/sqlstore/conversation_store_test_util.h"
#include "store/sqlstore/conversation_stores.h"
#include "store/sqlstore/held.h"

namespace kuv::store::sqlstore {
namespace {

using testutil::OneConversationTest;

class StepStoreTest : public OneConversationTest {
 protected:
  model::AgentStep NewStep(const std::string& kind, const std::string& text) {
    model::AgentStep s;
    s.SessionID = session.ID;
    auto seq = agent->NextSeq(ctx, session.ID);
    EXPECT_TRUE(seq.has_value());
    s.Seq = seq.value_or(-1);
    s.Kind = kind;
    s.Text = text;
    return s;
  }

  model::ToolCall NewCall(const std::string& id, const std::string& status) {
    model::ToolCall c;
    c.WorkspaceID = ws;
    c.ToolCallID = id;
    c.ToolName = "read_file";
    c.Args = R"({"path":"/tmp/a"})";
    c.Status = status;
    return c;
  }

  // Writes the call's outcome: completed with `result`.
  void Complete(store::AgentStore& by, const std::string& call_id, const std::string& result) {
    model::ToolCall done;
    done.SessionID = session.ID;
    done.ToolCallID = call_id;
    done.Status = "completed";
    done.Result = result;
    auto r = by.ResolveToolCall(ctx, done);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
  }

  model::AgentStep Save(model::AgentStep s) {
    auto r = agent->SaveStep(ctx, s);
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    return s;
  }
};

TEST_F(StepStoreTest, SavingAStepAgainUpdatesIt) {
  base::FakeClock clock(base::Time(std::chrono::seconds(1'800'000'000)));
  auto store = NewAgentStore(*db, clock);

  model::AgentStep step = NewStep("assistant", "Hel");
  step.Partial = true;
  step.Vendor = "acme";
  ASSERT_TRUE(store->SaveStep(ctx, step).has_value());
  const int64_t id = step.ID;
  const base::Time first = step.CreatedAt;

  clock.Advance(std::chrono::seconds(3));
  model::AgentStep again = step;
  again.ID = 0;
  again.CreatedAt = {};
  again.Partial = false;
  again.Text = "Hello";
  again.Reasoning = "thinking";
  again.Attachments = {"at_1", "at_2"};
  ASSERT_TRUE(store->SaveStep(ctx, again).has_value());
  EXPECT_EQ(again.ID, id) << "the same row";

  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_steps"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_messages"), 1);
  EXPECT_EQ(Count("SELECT TIMESTAMPDIFF(SECOND, created_at, updated_at) FROM agent_steps"), 3);
  auto got = store->Step(ctx, session.ID, id);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_FALSE(got->Partial);
  EXPECT_EQ(got->Text, "Hello");
  EXPECT_EQ(got->Reasoning, "thinking");
  EXPECT_EQ(got->CreatedAt, first) << "created_at stays as first written";
  EXPECT_EQ(got->Attachments, (std::vector<std::string>{"at_1", "at_2"}));

  // A blank text writes nothing and leaves the earlier message.
  model::AgentStep blank = again;
  blank.Text = "\n\n";
  blank.Reasoning = "";
  ASSERT_TRUE(store->SaveStep(ctx, blank).has_value());
  got = store->Step(ctx, session.ID, id);
  EXPECT_EQ(got->Text, "Hello");
  EXPECT_EQ(got->Reasoning, "thinking");

  // Reasoning without words: a reasoning row, no message.
  model::AgentStep thought = NewStep("assistant", " \t\n");
  thought.Reasoning = "only thoughts";
  thought = Save(thought);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_messages WHERE step_id = ?", {store::sqldb::ToValue(thought.ID)}), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_reasoning WHERE step_id = ?", {store::sqldb::ToValue(thought.ID)}), 1);

  // A step of a conversation that does not exist is refused whole.
  model::AgentStep stray = thought;
  stray.SessionID = session.ID + 1000;
  auto refused = agent->SaveStep(ctx, stray);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(base::Is(refused.error(), store::ErrNotFound));
  EXPECT_EQ(refused.error().Message(), "save step: store: not found");
}

TEST_F(StepStoreTest, RunbookStepAndAttachmentsMapping) {
  Exec(
      "INSERT INTO runbook_runs (uid, workspace_id, session_id, user_id, name, plan, created_at, updated_at) "
      "VALUES ('rr_1', ?, ?, ?, 'Weekly report', '{}', UTC_TIMESTAMP(3), UTC_TIMESTAMP(3))",
      {store::sqldb::ToValue(ws), store::sqldb::ToValue(session.ID), store::sqldb::ToValue(user)});
  int64_t run = Count("SELECT MAX(id) FROM runbook_runs");
  model::AgentStep in_run = NewStep("user", "go");
  in_run.RunbookRunID = run;
  in_run.RunbookStep = 0;
  in_run = Save(in_run);
  model::AgentStep plain = Save(NewStep("user", "hi"));

  EXPECT_EQ(
      Count("SELECT COUNT(*) FROM agent_steps WHERE id = ? AND runbook_step = 0", {store::sqldb::ToValue(in_run.ID)}),
      1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_steps WHERE id = ? AND runbook_step IS NULL AND runbook_run_id IS NULL "
                  "AND attachments IS NULL",
                  {store::sqldb::ToValue(plain.ID)}),
            1);

  Exec("UPDATE agent_steps SET attachments = '{\"a\": 1}' WHERE id = ?", {store::sqldb::ToValue(plain.ID)});
  auto got = agent->Step(ctx, session.ID, plain.ID);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->Attachments.empty()) << "not a list of texts: read as none";

  model::AgentSession other = MakeSession(ws, user);
  EXPECT_TRUE(base::Is(agent->Step(ctx, other.ID, plain.ID).error(), store::ErrNotFound));
}

TEST_F(StepStoreTest, ToolCallsKeepTheirFirstWriteAndTheApprovalFlag) {
  model::AgentStep step = NewStep("assistant", "");
  step.ToolCalls = {NewCall("call_a", "completed"), NewCall("call_b", "approval_required"),
                    NewCall("call_c", "running")};
  step.ToolCalls[1].RequestedApproval = true;
  step = Save(step);
  for (size_t i = 0; i < step.ToolCalls.size(); ++i) {
    EXPECT_EQ(step.ToolCalls[i].ExecutionOrder, static_cast<int64_t>(i));
    EXPECT_GT(step.ToolCalls[i].ID, 0);
    EXPECT_EQ(step.ToolCalls[i].StepID, step.ID);
    EXPECT_EQ(step.ToolCalls[i].CreatedAt, step.CreatedAt);
  }

  // The approved call finishes later, from a record that knows only the
  // conversation, the vendor's id and the outcome.
  model::ToolCall outcome;
  outcome.SessionID = session.ID;
  outcome.ToolCallID = "call_b";
  outcome.Status = "completed";
  outcome.Result = R"({"success":true})";
  outcome.DurationMS = 42;
  ASSERT_TRUE(agent->ResolveToolCall(ctx, outcome).has_value());
  EXPECT_EQ(outcome.ID, step.ToolCalls[1].ID);
  EXPECT_EQ(outcome.StepID, step.ID);
  // The same outcome written again changes nothing and still finds its row.
  model::ToolCall repeated = outcome;
  repeated.ID = 0;
  repeated.StepID = 0;
  ASSERT_TRUE(agent->ResolveToolCall(ctx, repeated).has_value());
  EXPECT_EQ(repeated.ID, outcome.ID);
  EXPECT_EQ(repeated.StepID, step.ID);

  // A later save of another step naming the same vendor id updates in
  // place and never moves the call.
  model::AgentStep later = NewStep("assistant", "done");
  model::ToolCall moved = NewCall("call_a", "failed");
  moved.Args = R"({"path":"/other"})";
  moved.ToolName = "write_file";
  later.ToolCalls = {moved};
  later = Save(later);
  EXPECT_EQ(later.ToolCalls[0].ID, step.ToolCalls[0].ID) << "the id of the row it updated";

  auto got = agent->Step(ctx, session.ID, step.ID);
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->ToolCalls.size(), 3u);
  EXPECT_EQ(got->ToolCalls[0].ToolCallID, "call_a");
  EXPECT_EQ(got->ToolCalls[0].Status, "failed");
  EXPECT_EQ(got->ToolCalls[0].ToolName, "read_file");
  EXPECT_EQ(got->ToolCalls[0].Args, R"({"path":"/tmp/a"})");
  EXPECT_EQ(got->ToolCalls[1].Status, "completed");
  EXPECT_TRUE(got->ToolCalls[1].RequestedApproval) << "an approval card, once requested, stays recorded";
  EXPECT_EQ(got->ToolCalls[1].DurationMS, 42);
  EXPECT_EQ(nlohmann::json::parse(got->ToolCalls[1].Result), nlohmann::json::parse(outcome.Result));
  EXPECT_TRUE(agent->Step(ctx, session.ID, later.ID)->ToolCalls.empty());

  auto one = agent->ToolCall(ctx, ws, outcome.ID);
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->ToolCallID, "call_b");
  EXPECT_TRUE(base::Is(agent->ToolCall(ctx, MakeWorkspace(), outcome.ID).error(), store::ErrNotFound));

  model::ToolCall unknown = outcome;
  unknown.ToolCallID = "call_never";
  unknown.ID = 0;
  auto refused = agent->ResolveToolCall(ctx, unknown);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(base::Is(refused.error(), store::ErrNotFound));
  EXPECT_EQ(refused.error().Message(), "resolve tool call: store: not found");

  // Start-up recovery: running calls fail, approval cards stay.
  model::AgentStep pending = NewStep("assistant", "");
  pending.ToolCalls = {NewCall("call_d", "approval_required")};
  pending = Save(pending);
  auto marked = agent->MarkToolCallsInterrupted(ctx);
  ASSERT_TRUE(marked.has_value());
  EXPECT_EQ(*marked, 1);
  got = agent->Step(ctx, session.ID, step.ID);
  EXPECT_EQ(got->ToolCalls[2].Status, "failed");
  EXPECT_EQ(got->ToolCalls[2].ErrorText, "the service was interrupted before it could finish");
  EXPECT_EQ(agent->Step(ctx, session.ID, pending.ID)->ToolCalls[0].Status, "approval_required");
  EXPECT_EQ(*agent->MarkToolCallsInterrupted(ctx), 0);
}

TEST_F(StepStoreTest, ArgumentsCutShortDoNotLoseTheStep) {
  const std::string cut = R"({"path": "/tmp/rep)";
  model::AgentStep step = NewStep("assistant", "Let me read that.");
  step.ToolCalls = {NewCall("call_cut", "failed"), NewCall("call_ok", "completed")};
  step.ToolCalls[0].Args = cut;
  auto saved = agent->SaveStep(ctx, step);
  ASSERT_TRUE(saved.has_value()) << saved.error().Message();

  auto got = agent->Step(ctx, session.ID, step.ID);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Text, "Let me read that.");
  ASSERT_EQ(got->ToolCalls.size(), 2u);
  auto kept = nlohmann::json::parse(got->ToolCalls[0].Args);
  ASSERT_TRUE(kept.is_string()) << got->ToolCalls[0].Args;
  EXPECT_EQ(kept.get<std::string>(), cut) << "the text the model sent, kept whole";
  EXPECT_EQ(nlohmann::json::parse(got->ToolCalls[1].Args), nlohmann::json::parse(R"({"path":"/tmp/a"})"));
}

TEST_F(StepStoreTest, TranscriptPagesWalkBackInOrderWithTheirToolCalls) {
  // The conversation's own timeline, with a delegated agent's inner steps
  // and a step that carries no text or calls mixed in.
  std::vector<int64_t> own;
  for (int i = 0; i < 12; ++i) {
    model::AgentStep s = NewStep(i % 2 == 0 ? "user" : "assistant", "message " + std::to_string(i));
    if (i % 3 == 1) {
      for (int c = 0; c < i % 4 + 1; ++c) {
        s.ToolCalls.push_back(NewCall("call_" + std::to_string(i) + "_" + std::to_string(c), "completed"));
      }
    }
    if (i == 5) s.Text = "";  // tool calls only
    if (i == 7) {
      s.Text = "";
      s.Reasoning = "thinking only";  // counts nothing
    }
    own.push_back(Save(s).Seq);
    if (i == 4) {
      model::AgentStep inner = NewStep("assistant", "inner work");
      inner.AgentKey = "researcher";
      inner.ParentToolCallID = "call_1_0";
      inner.ToolCalls = {NewCall("call_inner", "completed")};
      Save(inner);
    }
  }

  auto whole = agent->Transcript(ctx, session.ID);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->size(), 13u) << "the transcript holds delegated agents' steps too";

  std::vector<model::AgentStep> walked;
  int64_t before = 0;
  int pages = 0;
  for (bool more = true; more; ++pages) {
    ASSERT_LT(pages, 20) << "the walk does not end";
    auto page = agent->TranscriptPage(ctx, session.ID, before, 3);
    ASSERT_TRUE(page.has_value()) << page.error().Message();
    ASSERT_FALSE(page->Steps.empty());
    int64_t items = 0;
    for (const auto& s : page->Steps) items += (s.HasText() ? 1 : 0) + static_cast<int64_t>(s.ToolCalls.size());
    if (page->Steps.size() > 1) {
      EXPECT_LE(items, 3) << "a page of several steps keeps to the limit";
    }
    walked.insert(walked.begin(), page->Steps.begin(), page->Steps.end());
    before = page->Steps.front().Seq;
    more = page->More;
  }
  EXPECT_GT(pages, 3);

  std::vector<model::AgentStep> expected;
  for (const auto& s : *whole) {
    if (s.AgentKey.empty()) expected.push_back(s);
  }
  ASSERT_EQ(walked.size(), expected.size());
  for (size_t i = 0; i < walked.size(); ++i) {
    EXPECT_EQ(walked[i].Seq, expected[i].Seq);
    EXPECT_EQ(walked[i].Text, expected[i].Text);
    EXPECT_EQ(walked[i].Reasoning, expected[i].Reasoning);
    ASSERT_EQ(walked[i].ToolCalls.size(), expected[i].ToolCalls.size());
    for (size_t c = 0; c < walked[i].ToolCalls.size(); ++c) {
      EXPECT_EQ(walked[i].ToolCalls[c].ToolCallID, expected[i].ToolCalls[c].ToolCallID);
      EXPECT_EQ(walked[i].ToolCalls[c].ExecutionOrder, static_cast<int64_t>(c));
    }
  }

  auto oldest = agent->TranscriptPage(ctx, session.ID, own[1], 3);
  ASSERT_TRUE(oldest.has_value());
  ASSERT_EQ(oldest->Steps.size(), 1u);
  EXPECT_EQ(oldest->Steps[0].Seq, own[0]);
  EXPECT_FALSE(oldest->More);
  auto none = agent->TranscriptPage(ctx, MakeSession(ws, user).ID, 0, 0);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->Steps.empty());
  EXPECT_FALSE(none->More);
}

TEST_F(StepStoreTest, APageHoldsAtLeastTheNewestStepAndLooksPastSilentSteps) {
  Save(NewStep("user", "first question"));
  model::AgentStep big = NewStep("assistant", "");
  for (int c = 0; c < 150; ++c) big.ToolCalls.push_back(NewCall("call_" + std::to_string(c), "completed"));
  big = Save(big);

  auto page = agent->TranscriptPage(ctx, session.ID, 0, 0);
  ASSERT_TRUE(page.has_value());
  ASSERT_EQ(page->Steps.size(), 1u);
  EXPECT_EQ(page->Steps[0].ToolCalls.size(), 150u);
  EXPECT_TRUE(page->More);

  // More steps without text or calls than one sizing read covers: the
  // older question is still found.
  for (int i = 0; i < 8; ++i) {
    model::AgentStep silent = NewStep("assistant", "");
    silent.Reasoning = "hmm";
    Save(silent);
  }
  page = agent->TranscriptPage(ctx, session.ID, 0, 2);
  ASSERT_TRUE(page.has_value());
  ASSERT_EQ(page->Steps.size(), 9u) << "the silent steps count nothing, so the big step still fits";
  EXPECT_EQ(page->Steps.front().ToolCalls.size(), 150u);
  EXPECT_TRUE(page->More);
  page = agent->TranscriptPage(ctx, session.ID, page->Steps.front().Seq, 2);
  ASSERT_EQ(page->Steps.size(), 1u);
  EXPECT_EQ(page->Steps[0].Text, "first question");
  EXPECT_FALSE(page->More);
}

TEST_F(StepStoreTest, DelegationStepsAreThoseOfTheDelegation) {
  model::AgentDelegation d;
  d.SessionID = session.ID;
  d.WorkspaceID = ws;
  d.ParentToolCallID = "call_x";
  d.AgentKey = "researcher";
  d.Mode = "background";
  ASSERT_TRUE(delegations->CreateDelegation(ctx, d).has_value());
  Save(NewStep("user", "please research"));
  for (int i = 0; i < 2; ++i) {
    model::AgentStep inner = NewStep("assistant", "inner " + std::to_string(i));
    inner.AgentKey = "researcher";
    inner.DelegationID = d.ID;
    inner.ToolCalls = {NewCall("call_inner_" + std::to_string(i), "completed")};
    Save(inner);
    // The conversation's own agent works in between, with calls of its own.
    model::AgentStep own = NewStep("assistant", "");
    own.ToolCalls = {NewCall("call_own_" + std::to_string(i), "completed")};
    Save(own);
  }
  auto steps = agent->DelegationSteps(ctx, session.ID, d.ID);
  ASSERT_TRUE(steps.has_value());
  ASSERT_EQ(steps->size(), 2u);
  EXPECT_EQ((*steps)[0].Text, "inner 0");
  for (size_t i = 0; i < steps->size(); ++i) {
    ASSERT_EQ((*steps)[i].ToolCalls.size(), 1u);
    EXPECT_EQ((*steps)[i].ToolCalls[0].ToolCallID, "call_inner_" + std::to_string(i));
  }
  EXPECT_TRUE(agent->DelegationSteps(ctx, session.ID, d.ID + 1)->empty());

  // Each read attaches every call to its own step, and only to it.
  auto page = agent->TranscriptPage(ctx, session.ID, 0, 0);
  ASSERT_TRUE(page.has_value());
  ASSERT_EQ(page->Steps.size(), 3u);
  for (size_t i = 1; i < page->Steps.size(); ++i) {
    ASSERT_EQ(page->Steps[i].ToolCalls.size(), 1u);
    EXPECT_EQ(page->Steps[i].ToolCalls[0].ToolCallID, "call_own_" + std::to_string(i - 1));
  }
  auto all = agent->Transcript(ctx, session.ID);
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 5u);
  for (const model::AgentStep& st : *all) {
    for (const model::ToolCall& c : st.ToolCalls) EXPECT_EQ(c.StepID, st.ID);
  }
}

// Writers of one conversation at once: some add steps that take their
// number in the write, others take a number first and save under it, as a
// turn's model steps do. Every step keeps its own number and its own text;
// a number handed out twice would let one save overwrite another's step.
TEST_F(StepStoreTest, StepsAddedAtOnceNeverShareANumber) {
  constexpr int kWriters = 16, kEach = 6;
  std::vector<std::string> errors(kWriters);
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kEach && errors[w].empty(); ++i) {
        model::AgentStep s;
        s.SessionID = session.ID;
        s.Kind = "assistant";
        // The text names the step's call, so a step holding another
        // writer's call or text shows.
        s.Text = fmt::format("call_{}_{}", w, i);
        s.ToolCalls = {NewCall(s.Text, "completed")};
        base::Result<> r;
        if ((w + i) % 2 == 0) {
          r = agent->AddStep(ctx, s);
        } else if (auto seq = agent->NextSeq(ctx, session.ID)) {
          s.Seq = *seq;
          r = agent->SaveStep(ctx, s);
        } else {
          r = base::Fail(seq.error());
        }
        if (!r) errors[w] = r.error().Message();
      }
    });
  }
  for (auto& t : writers) t.join();
  for (const std::string& e : errors) EXPECT_EQ(e, "");

  constexpr int kAll = kWriters * kEach;
  EXPECT_EQ(*agent->PendingSeq(ctx, session.ID), kAll);
  auto all = agent->Transcript(ctx, session.ID);
  ASSERT_TRUE(all.has_value()) << all.error().Message();
  ASSERT_EQ(all->size(), static_cast<size_t>(kAll)) << "a step was overwritten by another";
  std::set<std::string> texts;
  for (int64_t k = 0; k < kAll; ++k) {
    const model::AgentStep& s = (*all)[static_cast<size_t>(k)];
    EXPECT_EQ(s.Seq, k) << "numbers are handed out without gaps";
    ASSERT_EQ(s.ToolCalls.size(), 1u);
    EXPECT_EQ(s.ToolCalls[0].ToolCallID, s.Text);
    texts.insert(s.Text);
  }
  EXPECT_EQ(texts.size(), static_cast<size_t>(kAll));
}

// An added step is written whole or not at all, and one that fails gives
// its number back: the next step takes it.
TEST_F(StepStoreTest, AnAddedStepThatFailsLeavesNothingAndTakesNoNumber) {
  model::AgentStep first;
  first.SessionID = session.ID;
  first.Kind = "user";
  first.Text = "hello";
  ASSERT_TRUE(agent->AddStep(ctx, first).has_value());
  EXPECT_EQ(first.Seq, 0);
  EXPECT_GT(first.ID, 0);

  // Its text and the step are written before the call that fails.
  model::AgentStep broken;
  broken.SessionID = session.ID;
  broken.Kind = "assistant";
  broken.Text = "about to call";
  broken.Reasoning = "thinking";
  broken.ToolCalls = {NewCall("call_ok", "completed"), NewCall("call_bad", "completed")};
  broken.ToolCalls[1].WorkspaceID = ws + 1000;
  ASSERT_FALSE(agent->AddStep(ctx, broken).has_value());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_steps"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_messages"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_reasoning"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_tool_calls"), 0);
  EXPECT_EQ(*agent->PendingSeq(ctx, session.ID), 1);

  broken.ToolCalls[1].WorkspaceID = ws;
  ASSERT_TRUE(agent->AddStep(ctx, broken).has_value());
  EXPECT_EQ(broken.Seq, 1);
  ASSERT_EQ(broken.ToolCalls.size(), 2u);
  EXPECT_GT(broken.ToolCalls[0].ID, 0);
  EXPECT_GT(broken.ToolCalls[1].ID, broken.ToolCalls[0].ID);
  auto got = agent->Step(ctx, session.ID, broken.ID);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Text, "about to call");
  EXPECT_EQ(got->Reasoning, "thinking");
  ASSERT_EQ(got->ToolCalls.size(), 2u);
  EXPECT_EQ(got->ToolCalls[1].ID, broken.ToolCalls[1].ID);

  // A conversation that does not exist: refused, and no counter moves.
  model::AgentStep stray = first;
  stray.SessionID = session.ID + 1000;
  auto refused = agent->AddStep(ctx, stray);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(base::Is(refused.error(), store::ErrNotFound));
  EXPECT_EQ(*agent->PendingSeq(ctx, session.ID), 2);
}

// A turn takes its answer's number with the message it answers, and the
// next one with an answer that calls tools; an answer that ends the turn
// writes the turn's end with it. Each rides on its step's write: when the
// write fails, neither the step nor what rode on it is there.
TEST_F(StepStoreTest, WhatRidesOnAStepsWriteStandsOrFallsWithTheStep) {
  auto status = [&] {
    auto got = agent->GetSession(ctx, ws, session.ID);
    EXPECT_TRUE(got.has_value());
    return got.value_or(model::AgentSession{}).Status;
  };
  Exec("UPDATE agent_sessions SET status = 'running' WHERE id = ?", {store::sqldb::ToValue(session.ID)});
  model::AgentStep asked;
  asked.SessionID = session.ID;
  asked.Kind = "user";
  asked.Text = "what time is it?";
  int64_t held = -1;
  ASSERT_TRUE(agent->AddStep(ctx, asked, &held).has_value());
  EXPECT_EQ(asked.Seq, 0);
  EXPECT_EQ(held, 1);
  EXPECT_EQ(*agent->PendingSeq(ctx, session.ID), 2);

  model::AgentStep calls;
  calls.SessionID = session.ID;
  calls.Seq = held;
  calls.Kind = "assistant";
  calls.ToolCalls = {NewCall("call_clock", "running")};
  const model::ContextUse measured{.Chars = 1234, .BaseChars = 200};
  store::AnswerWrite hold{.HoldNext = true, .Use = &measured};
  ASSERT_TRUE(agent->SaveAnswer(ctx, calls, {}, &hold).has_value());
  EXPECT_EQ(calls.Seq, 1);
  EXPECT_EQ(hold.Held, 2);
  EXPECT_EQ(*agent->PendingSeq(ctx, session.ID), 3);
  EXPECT_EQ(agent->ContextUse(ctx, session.ID)->Chars, 1234);

  // The end fails after the answer's rows were written in the same block.
  model::AgentStep answer;
  answer.SessionID = session.ID;
  answer.Seq = hold.Held;
  answer.Kind = "assistant";
  answer.Text = "It is noon.";
  auto conn = db->Raw(ctx);
  ASSERT_TRUE(conn.has_value()) << conn.error().Message();
  ASSERT_TRUE(conn->ExecText(ctx,
                             "CREATE TRIGGER end_fails BEFORE UPDATE ON agent_sessions FOR EACH ROW "
                             "IF NEW.status = 'completed' THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = "
                             "'the disk is gone'; END IF")
                  .has_value());
  store::AnswerWrite ends{.Finish = "completed"};
  auto failed = agent->SaveAnswer(ctx, answer, {}, &ends);
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().Message().find("the disk is gone"), std::string::npos) << failed.error().Message();
  EXPECT_EQ(
      Count("SELECT COUNT(*) FROM agent_steps WHERE session_id = ? AND seq = 2", {store::sqldb::ToValue(session.ID)}),
      0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_messages WHERE content = 'It is noon.'"), 0);
  EXPECT_EQ(status(), "running");
  // A failed answer that holds the next number takes none.
  model::AgentStep broken = calls;
  broken.Seq = 2;
  broken.ToolCalls = {NewCall("call_other", "running")};
  broken.ToolCalls[0].WorkspaceID = ws + 1000;
  store::AnswerWrite broken_hold{.HoldNext = true};
  ASSERT_FALSE(agent->SaveAnswer(ctx, broken, {}, &broken_hold).has_value());
  EXPECT_EQ(*agent->PendingSeq(ctx, session.ID), 3);
  ASSERT_TRUE(conn->ExecText(ctx, "DROP TRIGGER end_fails").has_value());

  ASSERT_TRUE(agent->SaveAnswer(ctx, answer, {}, &ends).has_value());
  EXPECT_EQ(status(), "completed");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_sessions WHERE id = ? AND completed_at IS NOT NULL AND "
                  "message_count = 2",
                  {store::sqldb::ToValue(session.ID)}),
            1)
      << "the end counts the answer's own message";
  EXPECT_EQ(*agent->PendingSeq(ctx, session.ID), 3);
}

// A number a turn took ahead and did not use is handed back as the turn
// ends, but only while no later number was taken: a number is never handed
// out twice, and writers that take numbers ahead and those that take them
// as they write never meet on one.
TEST_F(StepStoreTest, ANumberTakenAheadIsHandedOutOnceAndBackOnlyWhileLast) {
  model::AgentStep asked;
  asked.SessionID = session.ID;
  asked.Kind = "user";
  asked.Text = "hello";
  int64_t held = -1;
  ASSERT_TRUE(agent->AddStep(ctx, asked, &held).has_value());
  ASSERT_EQ(held, 1);
  ASSERT_TRUE(agent->FinishTurn(ctx, session.ID, "completed", nullptr, held).has_value());
  EXPECT_EQ(*agent->PendingSeq(ctx, session.ID), 1) << "the unused number is the next again";

  ASSERT_TRUE(agent->AddStep(ctx, asked, &held).has_value());
  ASSERT_EQ(asked.Seq, 1);
  ASSERT_EQ(held, 2);
  auto later = agent->NextSeq(ctx, session.ID);
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(*later, 3);
  ASSERT_TRUE(agent->TouchChat(ctx, session.ID, nullptr, held).has_value());
  EXPECT_EQ(*agent->PendingSeq(ctx, session.ID), 4) << "a number after it was taken: it stays a gap";

  Exec("DELETE FROM agent_steps WHERE session_id = ?", {store::sqldb::ToValue(session.ID)});
  Exec("UPDATE agent_sessions SET next_seq = 0 WHERE id = ?", {store::sqldb::ToValue(session.ID)});
  constexpr int kWriters = 12, kEach = 5;
  std::vector<std::string> errors(kWriters);
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kEach && errors[w].empty(); ++i) {
        model::AgentStep s;
        s.SessionID = session.ID;
        s.Kind = "user";
        s.Text = fmt::format("said_{}_{}", w, i);
        base::Result<> r;
        if (w % 2 == 0) {
          r = agent->AddStep(ctx, s);
        } else {
          // The step, then one under the number held with it.
          int64_t next = -1;
          r = agent->AddStep(ctx, s, &next);
          if (r) {
            model::AgentStep answer;
            answer.SessionID = session.ID;
            answer.Seq = next;
            answer.Kind = "assistant";
            answer.Text = "answer_" + s.Text;
            r = agent->SaveAnswer(ctx, answer, {});
          }
        }
        if (!r) errors[w] = r.error().Message();
      }
    });
  }
  for (auto& t : writers) t.join();
  for (const std::string& e : errors) EXPECT_EQ(e, "");
  constexpr int kAll = kWriters * kEach + kWriters / 2 * kEach;
  EXPECT_EQ(*agent->PendingSeq(ctx, session.ID), kAll);
  auto all = agent->Transcript(ctx, session.ID);
  ASSERT_TRUE(all.has_value()) << all.error().Message();
  ASSERT_EQ(all->size(), static_cast<size_t>(kAll)) << "a step was overwritten by another";
  std::set<std::string> texts;
  for (int64_t k = 0; k < kAll; ++k) {
    const model::AgentStep& s = (*all)[static_cast<size_t>(k)];
    EXPECT_EQ(s.Seq, k);
    texts.insert(s.Text);
    // An answer comes right after the message it was held with.
    if (s.Text.starts_with("answer_") && k > 0) {
      EXPECT_EQ("answer_" + (*all)[static_cast<size_t>(k - 1)].Text, s.Text);
    }
  }
  EXPECT_EQ(texts.size(), static_cast<size_t>(kAll));
}

// The records of the model calls that gave a step are stored with it, or,
// when any part of the write fails, neither is.
TEST_F(StepStoreTest, AStepAndTheModelCallsThatGaveItAreStoredTogether) {
  base::FakeClock clock(base::Time(std::chrono::seconds(1'800'000'000)));
  auto store = NewAgentStore(*db, clock);
  auto answered = [&](int64_t input, int64_t output) {
    return model::ModelCall{.WorkspaceID = ws,
                            .SessionID = session.ID,
                            .ModelID = 77,
                            .InputTokens = input,
                            .OutputTokens = output,
                            .InputChars = 900,
                            .CacheReadTokens = 60,
                            .CacheWriteTokens = 5,
                            .DurationMS = 42,
                            .Status = "completed"};
  };
  struct Case {
    std::string name;
    std::function<void(model::AgentStep&, std::vector<model::ModelCall>&)> spoil;  // null: the write succeeds
  };
  const std::vector<Case> cases = {
      {"stored", nullptr},
      {"a tool call of another workspace", [&](model::AgentStep& s, auto&) { s.ToolCalls[0].WorkspaceID = ws + 1000; }},
      {"a model call of another conversation",
       [&](model::AgentStep&, std::vector<model::ModelCall>& calls) { calls[1].SessionID = session.ID + 1000; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t steps_before = Count("SELECT COUNT(*) FROM agent_steps");
    const int64_t calls_before = Count("SELECT COUNT(*) FROM model_calls");
    model::AgentStep step = NewStep("assistant", "Let me look.");
    step.ToolCalls = {NewCall("call_" + c.name, "running")};
    std::vector<model::ModelCall> calls = {answered(100, 20), answered(300, 40)};
    if (c.spoil) c.spoil(step, calls);
    auto saved = store->SaveStep(ctx, step, calls);
    if (c.spoil) {
      EXPECT_FALSE(saved.has_value());
      EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_steps"), steps_before);
      EXPECT_EQ(Count("SELECT COUNT(*) FROM model_calls"), calls_before);
      continue;
    }
    ASSERT_TRUE(saved.has_value()) << saved.error().Message();
    EXPECT_GT(step.ID, 0);
    EXPECT_GT(step.ToolCalls[0].ID, 0);
    ASSERT_GT(calls[0].ID, 0);
    EXPECT_GT(calls[1].ID, calls[0].ID);
    for (size_t i = 0; i < calls.size(); ++i) {
      EXPECT_EQ(calls[i].CreatedAt, clock.Now());
      EXPECT_EQ(Count("SELECT COUNT(*) FROM model_calls WHERE id = ? AND workspace_id = ? AND session_id = ? AND "
                      "model_id = 77 AND input_tokens = ? AND output_tokens = ? AND input_chars = 900 AND "
                      "cache_read_tokens = 60 AND cache_write_tokens = 5 AND duration_ms = 42 AND "
                      "status = 'completed' AND error_text IS NULL AND created_at = ?",
                      {store::sqldb::ToValue(calls[i].ID), store::sqldb::ToValue(ws), store::sqldb::ToValue(session.ID),
                       store::sqldb::ToValue(calls[i].InputTokens), store::sqldb::ToValue(calls[i].OutputTokens),
                       store::sqldb::ToValue(clock.Now())}),
                1);
    }
    auto got = store->Step(ctx, session.ID, step.ID);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->Text, "Let me look.");
    ASSERT_EQ(got->ToolCalls.size(), 1u);
  }
}

// Two processes (two agents of one conversation on two workers) given the
// same vendor call id at the same instant each keep a call of their own:
// the write that meets the other's id stores its call as "<id>-<seq>" and
// hands that id back. A repeated write of an answer keeps its call's id.
TEST_F(StepStoreTest, TwoAnswersRacingForOneCallIDEachKeepTheirOwnCall) {
  auto first = NewAgentStore(*db, base::SystemClock());
  auto second = NewAgentStore(*db, base::SystemClock());
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    const std::string id = fmt::format("call_same_{}", round);
    std::vector<model::AgentStep> steps(2);
    for (auto& s : steps) {
      s = NewStep("assistant", "");
      s.ToolCalls = {NewCall(id, "running"), NewCall(fmt::format("call_own_{}_{}", round, s.Seq), "running")};
    }
    std::latch start(2);
    std::vector<base::Result<>> written(2);
    std::vector<std::thread> writers;
    for (size_t w = 0; w < 2; ++w) {
      writers.emplace_back([&, w] {
        start.arrive_and_wait();
        written[w] = (w == 0 ? *first : *second).SaveAnswer(ctx, steps[w], {});
      });
    }
    for (auto& t : writers) t.join();
    std::set<std::string> names;
    for (size_t w = 0; w < 2; ++w) {
      ASSERT_TRUE(written[w].has_value()) << written[w].error().Message();
      auto stored = agent->Step(ctx, session.ID, steps[w].ID);
      ASSERT_TRUE(stored.has_value());
      ASSERT_EQ(stored->ToolCalls.size(), 2u) << "each answer holds both of its calls";
      EXPECT_EQ(stored->ToolCalls[0].ToolCallID, steps[w].ToolCalls[0].ToolCallID) << "the id handed back";
      EXPECT_EQ(stored->ToolCalls[0].ID, steps[w].ToolCalls[0].ID);
      EXPECT_EQ(stored->ToolCalls[1].ToolCallID, fmt::format("call_own_{}_{}", round, steps[w].Seq));
      names.insert(stored->ToolCalls[0].ToolCallID);
    }
    const size_t renamed = steps[0].ToolCalls[0].ToolCallID == id ? 1 : 0;
    EXPECT_EQ(names, (std::set<std::string>{id, fmt::format("{}-{}", id, steps[renamed].Seq)}));

    // Written again, whole, the renamed answer updates its own call.
    model::AgentStep again = steps[renamed];
    again.ToolCalls[0].ID = 0;
    again.ToolCalls[0].Status = "completed";
    ASSERT_TRUE(agent->SaveAnswer(ctx, again, {}).has_value());
    EXPECT_EQ(again.ToolCalls[0].ToolCallID, steps[renamed].ToolCalls[0].ToolCallID);
    EXPECT_EQ(again.ToolCalls[0].ID, steps[renamed].ToolCalls[0].ID);
    EXPECT_EQ(agent->Step(ctx, session.ID, again.ID)->ToolCalls[0].Status, "completed");
  }
}

// What a reader would build a conversation from, step by step.
std::vector<std::string> Shape(const std::vector<model::AgentStep>& steps) {
  std::vector<std::string> out;
  for (const model::AgentStep& s : steps) {
    std::string line = fmt::format("{} {} {} [{}] {}", s.Seq, s.Kind, s.Text, s.Reasoning, s.Partial);
    for (const model::ToolCall& c : s.ToolCalls) line += fmt::format(" {}:{}:{}", c.ToolCallID, c.Status, c.Result);
    out.push_back(line);
  }
  return out;
}

// A reader that holds the transcript reads only what changed, and misses
// nothing that another process (another store over the same database)
// writes: new steps, a step saved again, a call's outcome, interrupted
// calls, steps numbered before ones already read but saved after them.
TEST_F(StepStoreTest, AHeldTranscriptSeesEveryChangeOfAnotherWriter) {
  auto reader = NewAgentStore(*db, base::SystemClock());
  auto writer = NewAgentStore(*db, base::SystemClock());
  auto read_fresh = [&] {
    auto fresh = NewAgentStore(*db, base::SystemClock())->Transcript(ctx, session.ID);
    EXPECT_TRUE(fresh.has_value());
    return Shape(fresh.value_or(std::vector<model::AgentStep>{}));
  };
  auto add = [&](const std::string& kind, const std::string& text) {
    model::AgentStep s;
    s.SessionID = session.ID;
    s.Kind = kind;
    s.Text = text;
    EXPECT_TRUE(writer->AddStep(ctx, s).has_value());
    return s;
  };

  model::AgentStep asked = add("user", "what is in /tmp/a?");
  int64_t reserved = *writer->NextSeq(ctx, session.ID);  // a step still being answered
  model::AgentStep calling;
  calling.SessionID = session.ID;
  calling.Seq = *writer->NextSeq(ctx, session.ID);
  calling.Kind = "assistant";
  calling.ToolCalls = {NewCall("call_1", "running"), NewCall("call_2", "running")};
  ASSERT_TRUE(writer->SaveStep(ctx, calling).has_value());

  struct Change {
    std::string name;
    std::function<void()> apply;
  };
  const std::vector<Change> changes = {
      {"nothing", [] {}},
      {"a new step", [&] { add("user", "and /tmp/b?"); }},
      {"a call's outcome", [&] { Complete(*writer, "call_1", R"({"text":"hello"})"); }},
      {"a step numbered before those read, saved after them",
       [&] {
         model::AgentStep late;
         late.SessionID = session.ID;
         late.Seq = reserved;
         late.Kind = "assistant";
         late.Text = "partly said";
         late.Partial = true;
         ASSERT_TRUE(writer->SaveStep(ctx, late).has_value());
       }},
      {"that step saved again, whole",
       [&] {
         model::AgentStep whole;
         whole.SessionID = session.ID;
         whole.Seq = reserved;
         whole.Kind = "assistant";
         whole.Text = "all said";
         whole.Reasoning = "thought";
         ASSERT_TRUE(writer->SaveStep(ctx, whole).has_value());
       }},
      {"interrupted calls", [&] { ASSERT_EQ(*writer->MarkToolCallsInterrupted(ctx), 1); }},
  };
  ASSERT_TRUE(reader->Transcript(ctx, session.ID).has_value());
  for (const Change& change : changes) {
    SCOPED_TRACE(change.name);
    change.apply();
    auto held = reader->Transcript(ctx, session.ID);
    ASSERT_TRUE(held.has_value()) << held.error().Message();
    EXPECT_EQ(Shape(*held), read_fresh());
  }
  auto last = reader->Transcript(ctx, session.ID);
  ASSERT_EQ(last->size(), 4u);
  EXPECT_EQ((*last)[1].Text, "all said");
  EXPECT_EQ((*last)[2].ToolCalls[1].Status, "failed");
  EXPECT_EQ((*last)[0].ID, asked.ID);
  // What a caller does with its copy leaves what the store holds alone.
  (*last)[0].Text += " and more";
  (*last)[2].ToolCalls.clear();
  EXPECT_EQ(Shape(*reader->Transcript(ctx, session.ID)), read_fresh());

  // A conversation deleted elsewhere is not read from what this store held.
  ASSERT_TRUE(writer->DeleteChat(ctx, ws, user, session.UID).has_value());
  EXPECT_TRUE(reader->Transcript(ctx, session.ID)->empty());
}

// A step the transcript tests write: to this conversation or to the other,
// of a kind, with so many calls.
struct Written {
  bool other;  // a step of the other conversation
  std::string kind;
  int calls;
};

// A whole transcript, read by a store that holds nothing of it, has every
// call on its step wherever the steps with calls lie, and none of another
// conversation's calls, even when that one's steps were written between
// this one's or after all of them.
TEST_F(StepStoreTest, AWholeTranscriptHasEveryCallOfItsOwnSteps) {
  struct Case {
    std::string name;
    std::vector<Written> steps;
  };
  const std::vector<Case> cases = {
      {"no step made a call, the other conversation's did",
       {{false, "user", 0}, {false, "assistant", 0}, {true, "assistant", 2}}},
      {"only an early step made calls",
       {{false, "user", 0}, {false, "assistant", 2}, {false, "assistant", 0}, {false, "user", 0}}},
      {"only the last step made a call", {{false, "user", 0}, {false, "assistant", 0}, {false, "assistant", 1}}},
      {"steps with calls apart, the other conversation's between and after",
       {{false, "user", 0},
        {false, "assistant", 1},
        {true, "assistant", 1},
        {false, "assistant", 0},
        {false, "assistant", 3},
        {true, "assistant", 2}}},
  };
  int call = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const model::AgentSession mine = MakeSession(ws, user), other = MakeSession(ws, user);
    std::vector<int64_t> ids;
    for (const Written& w : c.steps) {
      model::AgentStep s;
      s.SessionID = w.other ? other.ID : mine.ID;
      s.Kind = w.kind;
      s.Text = fmt::format("step {}", ids.size());
      for (int k = 0; k < w.calls; ++k) s.ToolCalls.push_back(NewCall(fmt::format("call_{}", ++call), "completed"));
      ASSERT_TRUE(agent->AddStep(ctx, s).has_value());
      if (!w.other) ids.push_back(s.ID);
    }
    std::vector<model::AgentStep> one_by_one;
    for (int64_t id : ids) {
      auto step = agent->Step(ctx, mine.ID, id);
      ASSERT_TRUE(step.has_value()) << step.error().Message();
      one_by_one.push_back(*step);
    }
    auto whole = NewAgentStore(*db, base::SystemClock())->Transcript(ctx, mine.ID);
    ASSERT_TRUE(whole.has_value()) << whole.error().Message();
    EXPECT_EQ(Shape(*whole), Shape(one_by_one));
  }
}

// A held transcript read again after more was written has the same steps
// and calls as a whole read, whether what was written since made calls,
// resolved an earlier call, or belongs to another conversation.
TEST_F(StepStoreTest, AHeldTranscriptReadAgainHasEveryCallOfItsOwnSteps) {
  struct Case {
    std::string name;
    std::vector<Written> before, after;
    bool resolve_first_call = false;  // after the first read, the first call gets its outcome
  };
  const std::vector<Case> cases = {
      {"a message after calls", {{false, "user", 0}, {false, "assistant", 2}}, {{false, "user", 0}}},
      {"a message and a step with calls",
       {{false, "user", 0}},
       {{false, "user", 0}, {false, "assistant", 1}, {false, "assistant", 0}}},
      {"an earlier call resolved and a message",
       {{false, "user", 0}, {false, "assistant", 1}, {false, "assistant", 0}},
       {{false, "user", 0}},
       true},
      {"the other conversation's calls in between",
       {{false, "user", 0}, {false, "assistant", 1}},
       {{true, "assistant", 2}, {false, "user", 0}, {true, "assistant", 1}}},
  };
  int call = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const model::AgentSession mine = MakeSession(ws, user), other = MakeSession(ws, user);
    std::string first_call;
    auto write = [&](const std::vector<Written>& steps) {
      for (const Written& w : steps) {
        model::AgentStep s;
        s.SessionID = w.other ? other.ID : mine.ID;
        s.Kind = w.kind;
        s.Text = fmt::format("step {}", ++call);
        for (int k = 0; k < w.calls; ++k) s.ToolCalls.push_back(NewCall(fmt::format("call_{}", ++call), "running"));
        if (!w.other && !s.ToolCalls.empty() && first_call.empty()) first_call = s.ToolCalls[0].ToolCallID;
        ASSERT_TRUE(agent->AddStep(ctx, s).has_value());
      }
    };
    auto reader = NewAgentStore(*db, base::SystemClock());
    write(c.before);
    ASSERT_TRUE(reader->Transcript(ctx, mine.ID).has_value());
    write(c.after);
    if (c.resolve_first_call) {
      model::ToolCall done{
          .SessionID = mine.ID, .ToolCallID = first_call, .Result = R"({"ok":true})", .Status = "completed"};
      ASSERT_TRUE(agent->ResolveToolCall(ctx, done).has_value());
    }
    auto held = reader->Transcript(ctx, mine.ID);
    ASSERT_TRUE(held.has_value()) << held.error().Message();
    auto whole = NewAgentStore(*db, base::SystemClock())->Transcript(ctx, mine.ID);
    ASSERT_TRUE(whole.has_value()) << whole.error().Message();
    EXPECT_EQ(Shape(*held), Shape(*whole));
  }
}

// A shared read hands out a step not written since the read before as the
// same object, and a step written since as a new one: a reader tells what
// changed by the steps' addresses. An earlier read stays as it was.
TEST_F(StepStoreTest, ASharedReadKeepsTheStepsThatDidNotChange) {
  auto reader = NewAgentStore(*db, base::SystemClock());
  auto add = [&](model::AgentStep s) {
    s.SessionID = session.ID;
    EXPECT_TRUE(reader->AddStep(ctx, s).has_value());
  };
  add({.Kind = "user", .Text = "what is in /tmp/a?"});
  add({.Kind = "assistant", .ToolCalls = {NewCall("call_1", "running")}});
  add({.Kind = "user", .Text = "and quickly"});
  auto first = reader->SharedTranscript(ctx, session.ID);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  ASSERT_EQ((*first)->Steps.size(), 3u);

  Complete(*reader, "call_1", R"({"text":"hello"})");
  add({.Kind = "assistant", .Text = "It says hello."});
  auto second = reader->SharedTranscript(ctx, session.ID);
  ASSERT_TRUE(second.has_value());
  const auto& was = (*first)->Steps;
  const auto& now = (*second)->Steps;
  ASSERT_EQ(now.size(), 4u);
  EXPECT_EQ(now[0].get(), was[0].get());
  EXPECT_NE(now[1].get(), was[1].get());
  EXPECT_EQ(now[2].get(), was[2].get());
  EXPECT_EQ(now[1]->ToolCalls[0].Status, "completed");
  EXPECT_EQ(was[1]->ToolCalls[0].Status, "running");

  auto third = reader->SharedTranscript(ctx, session.ID);
  ASSERT_TRUE(third.has_value());
  ASSERT_EQ((*third)->Steps.size(), now.size());
  for (size_t i = 0; i < now.size(); ++i) EXPECT_EQ((*third)->Steps[i].get(), now[i].get()) << "nothing written";
}

// A transcript read with its marks gives the steps a read without them
// gives and the marks Marks gives, whether the read is the first or one of
// what changed, whatever was written since, a summary or a set-aside mark.
TEST_F(StepStoreTest, ATranscriptReadWithItsMarksAgreesWithBothReadsApart) {
  auto reader = NewAgentStore(*db, base::SystemClock());
  auto plain = NewAgentStore(*db, base::SystemClock());
  auto add = [&](model::AgentStep s) {
    s.SessionID = session.ID;
    EXPECT_TRUE(agent->AddStep(ctx, s).has_value());
  };
  auto summarize = [&](int64_t through) {
    model::Compaction c;
    c.SessionID = session.ID;
    c.ThroughSeq = through;
    c.Summary = "so far";
    c.CreatedByName = "t";
    ASSERT_TRUE(agent->SaveCompaction(ctx, c).has_value());
  };
  struct Case {
    std::string name;
    std::function<void()> change;
  };
  const Case cases[] = {
      {"the first read", [&] { add({.Kind = "user", .Text = "hello"}); }},
      {"nothing written since", [] {}},
      {"a step added", [&] { add({.Kind = "assistant", .ToolCalls = {NewCall("call_1", "running")}}); }},
      {"a call resolved", [&] { Complete(*agent, "call_1", "{}"); }},
      {"a set-aside mark", [&] { ASSERT_TRUE(*agent->SetAsideTo(ctx, session.ID, 2)); }},
      {"a summary",
       [&] {
         summarize(1);
         add({.Kind = "user", .Text = "and now?"});
       }},
      {"a newer summary and nothing else", [&] { summarize(2); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    store::TranscriptMarks marks;
    auto read = reader->SharedTranscript(ctx, session.ID, &marks);
    ASSERT_TRUE(read.has_value()) << read.error().Message();
    auto alone = plain->SharedTranscript(ctx, session.ID);
    ASSERT_TRUE(alone.has_value());
    ASSERT_EQ((*read)->Steps.size(), (*alone)->Steps.size());
    for (size_t i = 0; i < (*read)->Steps.size(); ++i) {
      const model::AgentStep &a = *(*read)->Steps[i], &b = *(*alone)->Steps[i];
      EXPECT_EQ(a.ID, b.ID);
      EXPECT_EQ(a.Text, b.Text);
      ASSERT_EQ(a.ToolCalls.size(), b.ToolCalls.size());
      for (size_t k = 0; k < a.ToolCalls.size(); ++k) EXPECT_EQ(a.ToolCalls[k].Status, b.ToolCalls[k].Status);
    }
    auto want = agent->Marks(ctx, session.ID);
    ASSERT_TRUE(want.has_value());
    EXPECT_EQ(marks.SetAsideBefore, want->SetAsideBefore);
    ASSERT_EQ(marks.Latest.has_value(), want->Latest.has_value());
    if (want->Latest) {
      EXPECT_EQ(marks.Latest->ID, want->Latest->ID);
      EXPECT_EQ(marks.Latest->ThroughSeq, want->Latest->ThroughSeq);
      EXPECT_EQ(marks.Latest->Summary, want->Latest->Summary);
    }
  }
  // A conversation removed: the read with marks fails as Marks does.
  Exec("DELETE FROM agent_sessions WHERE id = ?", {store::sqldb::ToValue(session.ID)});
  store::TranscriptMarks marks;
  auto gone = reader->SharedTranscript(ctx, session.ID, &marks);
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(base::Is(gone.error(), store::ErrNotFound));
}

// Held transcripts measured as they change (only the steps written since
// the transcript merged into) come to what measuring them whole gives, so
// the bound holds.
TEST(HeldTranscriptsTest, WhatChangedIsMeasuredAsMeasuringItWholeWould) {
  auto step = [](int64_t seq, std::string text, int calls = 0) {
    model::AgentStep s;
    s.Seq = seq;
    s.Text = std::move(text);
    for (int i = 0; i < calls; ++i) s.ToolCalls.push_back({.ToolCallID = fmt::format("call_{}", i), .Result = "done"});
    return std::make_shared<const model::AgentStep>(std::move(s));
  };
  const HeldSteps first = {step(0, "hello"), step(1, "", 2), step(3, "later")};
  const std::vector<std::pair<std::string, HeldSteps>> nexts = {
      {"a step added", {first[0], first[1], first[2], step(4, "more")}},
      {"a step written again", {first[0], step(1, "now with words", 2), first[2]}},
      {"a step numbered between, and one written again",
       {first[0], first[1], step(2, "in between", 1), step(3, "later, longer")}},
      {"nothing but new objects", {step(0, "hello"), step(1, "", 2), step(3, "later")}},
  };
  for (const auto& [name, next] : nexts) {
    SCOPED_TRACE(name);
    HeldTranscripts grown(1 << 20), whole(1 << 20);
    grown.Keep(7, 1, first);
    grown.Keep(7, 2, next, grown.Find(7));
    whole.Keep(7, 2, next);
    EXPECT_EQ(grown.Bytes(), whole.Bytes());
  }
}

}  // namespace
}  // namespace kuv::store::sqlstore
