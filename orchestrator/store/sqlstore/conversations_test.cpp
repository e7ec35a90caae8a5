// Conversations, the step counter, summaries, context use, set-aside, model
// calls, runs and memory notes.
#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "store/errors/errors.h"
#include "store/sqlstore/conversation_store_test_util.h"
#include "store/sqlstore/conversation_stores.h"
#include "testing/result.h"

namespace kuv::store::sqlstore {
namespace {

using testutil::ConversationStoreTest;

// CreateSession fills the passed object in place: the ID, the UID and the status checked below
// come from the store, not from the caller. Both reads take the workspace beside the key, so a
// correct ID or UID asked for from another workspace reads as not found, the same as one that does
// not exist.
TEST_F(ConversationStoreTest, SessionIsCreatedWithDefaultsAndScopedToItsWorkspace) {
  int64_t ws = MakeWorkspace(), other_ws = MakeWorkspace(), user = MakeUser();
  int64_t app = MakeApp(ws, user, "app_1");

  model::AgentSession s;
  s.WorkspaceID = ws;
  s.UserID = user;
  s.Channel = "chat";
  s.ArtifactID = app;
  s.ArtifactMode = "develop";
  ASSERT_TRUE(agent->CreateSession(ctx, s).has_value());
  EXPECT_GT(s.ID, 0);
  // With a start position of 0, rfind can match at the front and nowhere else, so a result of 0
  // means that the UID begins with the prefix. The prefix takes 3 of the 25 characters, which
  // leaves 22 for the part that tells conversations apart.
  EXPECT_EQ(s.UID.rfind("ch_", 0), 0u);
  EXPECT_EQ(s.UID.size(), 25u);
  EXPECT_EQ(s.Status, "running");

  auto got = agent->GetSession(ctx, ws, s.ID);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->UID, s.UID);
  EXPECT_EQ(got->Status, "running");
  EXPECT_EQ(got->ApprovalMode, "manual");
  EXPECT_EQ(got->Title, "");
  EXPECT_EQ(got->StartedAt, s.StartedAt);
  // The conversation was created with an app and the mode "develop", yet this read gives back
  // neither. An empty ArtifactID from GetSession is therefore no proof that a conversation has no
  // app.
  EXPECT_FALSE(got->ArtifactID.has_value()) << "the app link is read through the app store";
  EXPECT_EQ(got->ArtifactMode, "");
  // The column holds NULL where the read above gave an empty string: a title that was not set is
  // stored as NULL and turned into "" on the way out. SQL that looks for untitled conversations
  // has to allow for the NULL.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_sessions WHERE id = ? AND title IS NULL", {store::sqldb::ToValue(s.ID)}),
            1);

  auto by_uid = agent->GetSessionByUID(ctx, ws, s.UID);
  ASSERT_TRUE(by_uid.has_value());
  EXPECT_EQ(by_uid->ID, s.ID);

  EXPECT_TRUE(base::Is(agent->GetSession(ctx, other_ws, s.ID).error(), store::ErrNotFound));
  EXPECT_TRUE(base::Is(agent->GetSessionByUID(ctx, other_ws, s.UID).error(), store::ErrNotFound));

  // The copy keeps the UID of the stored conversation and gives up its ID, so what clashes is the
  // UID and not the primary key.
  model::AgentSession dup = s;
  dup.ID = 0;
  auto conflict = agent->CreateSession(ctx, dup);
  ASSERT_FALSE(conflict.has_value());
  EXPECT_TRUE(base::Is(conflict.error(), store::ErrConflict));
  // The message is the operation's name put before the text of the shared error. base::Is still
  // finds ErrConflict under that prefix, so callers can branch on the error and log the message.
  EXPECT_EQ(conflict.error().Message(), "insert session: store: conflict");

  model::AgentSession orphan;
  orphan.WorkspaceID = ws;
  orphan.Channel = "chat";  // UserID 0 names nobody
  EXPECT_TRUE(base::Is(agent->CreateSession(ctx, orphan).error(), store::ErrNotFound));
  // One row is left after three attempts: neither the duplicate nor the conversation without a
  // person left anything behind.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_sessions"), 1);
}

// Thirty-two threads take 8 numbers each from one conversation, 256 in all. Numbers that are
// distinct, start at 0 and end at 255 can have no gap, which is how the checks after the join
// prove the counter without looking at the order in which the threads ran.
TEST_F(ConversationStoreTest, ConcurrentStepNumbersAreDistinctAndGapless) {
  int64_t ws = MakeWorkspace(), user = MakeUser();
  model::AgentSession s = MakeSession(ws, user);

  constexpr int kThreads = 32, kEach = 8;
  std::vector<std::vector<int64_t>> got(kThreads);
  // Both outer vectors get their full size before a thread starts, and each thread writes to its
  // own slot, so the workers need no lock between them. An error is kept as text and checked on
  // the main thread after the join.
  std::vector<std::string> errors(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread's index is captured by value because the loop changes it while earlier threads
    // run. The rest is captured by reference, which holds because the join below comes before
    // those locals go away.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto seq = agent->NextSeq(ctx, s.ID);
        if (!seq) {
          errors[t] = seq.error().Message();
          return;
        }
        got[t].push_back(*seq);
      }
    });
  }
  for (auto& th : threads) th.join();

  std::set<int64_t> all;
  size_t taken = 0;
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(errors[t], "");
    // is_sorted lets equal neighbours pass, so this line checks the order alone. A number given
    // out twice shows up further down, where the set would be smaller than the count of numbers
    // taken.
    EXPECT_TRUE(std::is_sorted(got[t].begin(), got[t].end())) << "one caller's numbers only grow";
    taken += got[t].size();
    all.insert(got[t].begin(), got[t].end());
  }
  EXPECT_EQ(taken, static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(all.size(), taken) << "a number was handed out twice";
  EXPECT_EQ(*all.begin(), 0);
  EXPECT_EQ(*all.rbegin(), kThreads * kEach - 1);

  auto pending = agent->PendingSeq(ctx, s.ID);
  ASSERT_TRUE(pending.has_value());
  // PendingSeq tells the number that the next step would get without taking it. After 0 to 255
  // have been handed out it answers 256.
  EXPECT_EQ(*pending, kThreads * kEach);

  auto missing = agent->NextSeq(ctx, s.ID + 1000);
  ASSERT_FALSE(missing.has_value());
  // The two calls answer differently for a conversation that does not exist: NextSeq fails with an
  // error that is not ErrNotFound, while PendingSeq reports ErrNotFound. Code that has to
  // recognise a missing conversation cannot rely on the error of NextSeq.
  EXPECT_FALSE(base::Is(missing.error(), store::ErrNotFound));
  EXPECT_EQ(missing.error().Message().rfind("next seq: ", 0), 0u);
  EXPECT_TRUE(base::Is(agent->PendingSeq(ctx, s.ID + 1000).error(), store::ErrNotFound));
}

// The completion time follows the status: "failed" sets it and going back to "running" clears it.
// Naming works in one direction, filling a title that is empty and leaving one that is there.
TEST_F(ConversationStoreTest, StatusCompletionTimeAndTitle) {
  int64_t ws = MakeWorkspace(), user = MakeUser();
  model::AgentSession s = MakeSession(ws, user, "Budget");

  ASSERT_TRUE(agent->SetSessionStatus(ctx, s.ID, "failed").has_value());
  auto got = agent->GetSession(ctx, ws, s.ID);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Status, "failed");
  EXPECT_TRUE(got->CompletedAt.has_value());
  ASSERT_TRUE(agent->SetSessionStatus(ctx, s.ID, "running").has_value());
  got = agent->GetSession(ctx, ws, s.ID);
  EXPECT_FALSE(got->CompletedAt.has_value()) << "a conversation that runs again loses its completion time";

  ASSERT_TRUE(agent->SetSessionApprovalMode(ctx, s.ID, "auto").has_value());
  EXPECT_EQ(agent->GetSession(ctx, ws, s.ID)->ApprovalMode, "auto");
  EXPECT_TRUE(agent->SetSessionStatus(ctx, s.ID + 1000, "failed").has_value()) << "a missing one is no error";

  // The call succeeds although it changes nothing. The returned flag says whether the name was
  // taken, and "Budget" stays because the conversation already had a title.
  auto named = agent->NameSession(ctx, s.ID, "Other");
  ASSERT_TRUE(named.has_value());
  EXPECT_FALSE(*named);
  EXPECT_EQ(agent->GetSession(ctx, ws, s.ID)->Title, "Budget");

  model::AgentSession blank = MakeSession(ws, user);
  // The title is forced to an empty string, as distinct from the NULL that a conversation created
  // without a title holds. Naming has to treat such a row as untitled too.
  Exec("UPDATE agent_sessions SET title = '' WHERE id = ?", {store::sqldb::ToValue(blank.ID)});
  named = agent->NameSession(ctx, blank.ID, "Trip plans");
  ASSERT_TRUE(named.has_value());
  EXPECT_TRUE(*named);
  EXPECT_EQ(agent->GetSession(ctx, ws, blank.ID)->Title, "Trip plans");
}

// The steps build on one conversation, so their order matters: the summaries saved first and the
// set-aside mark moved to 12 are what the combined read of both marks expects further down.
TEST_F(ConversationStoreTest, SummariesContextUseSetAsideAndModelCalls) {
  int64_t ws = MakeWorkspace(), user = MakeUser();
  model::AgentSession s = MakeSession(ws, user);

  // A conversation without a summary is an ErrNotFound here. The combined read below treats the
  // same state as a success with an empty Latest, so the two need different handling by a caller.
  EXPECT_TRUE(base::Is(agent->LatestCompaction(ctx, s.ID).error(), store::ErrNotFound));
  model::Compaction first;
  first.SessionID = s.ID;
  first.ThroughSeq = 4;
  first.Summary = "one";
  first.CreatedByName = "the assistant";
  ASSERT_TRUE(agent->SaveCompaction(ctx, first).has_value());
  model::Compaction second;
  second.SessionID = s.ID;
  second.ThroughSeq = 9;
  second.Summary = "two";
  second.Vendor = "v";
  second.Model = "m";
  second.CreatedBy = user;
  second.CreatedByName = "Person";
  ASSERT_TRUE(agent->SaveCompaction(ctx, second).has_value());
  // The first summary has no author ID and no vendor. The 0 and the empty string are stored as
  // NULL, and SaveCompaction has put the new row's ID into the object, which is what the query
  // looks it up by.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_compactions WHERE id = ? AND created_by IS NULL AND vendor IS NULL",
                  {store::sqldb::ToValue(first.ID)}),
            1);
  auto latest = agent->LatestCompaction(ctx, s.ID);
  ASSERT_TRUE(latest.has_value());
  EXPECT_EQ(latest->ID, second.ID);
  // The first summary reaches step 4 and the second step 9. The read gives the second one whole,
  // with its author, and does not merge the two.
  EXPECT_EQ(latest->ThroughSeq, 9);
  EXPECT_EQ(latest->CreatedBy, user);
  EXPECT_EQ(latest->CreatedAt, second.CreatedAt);

  auto use = agent->ContextUse(ctx, s.ID);
  ASSERT_TRUE(use.has_value());
  // A conversation whose use was not recorded yet reads as zeros, while one that does not exist is
  // an error. Zero characters therefore mean that nothing is known yet, not that the conversation
  // is missing.
  EXPECT_EQ(use->ModelID, 0);
  EXPECT_EQ(use->Chars, 0);
  // A ModelID of 0 stands for no model and is accepted: the two character counts are kept without
  // one.
  ASSERT_TRUE(agent->SetContextUse(ctx, s.ID, {.ModelID = 0, .Chars = 1200, .BaseChars = 300}).has_value());
  use = agent->ContextUse(ctx, s.ID);
  EXPECT_EQ(use->ModelID, 0);
  EXPECT_EQ(use->Chars, 1200);
  EXPECT_EQ(use->BaseChars, 300);
  EXPECT_TRUE(base::Is(agent->ContextUse(ctx, s.ID + 1000).error(), store::ErrNotFound));

  // The returned flag says whether the mark moved. From 0, a call with 0 changes nothing, 12 moves
  // it, and 8 is below 12 and is turned down without an error, so the read afterwards still gives
  // 12.
  EXPECT_FALSE(*agent->SetAsideTo(ctx, s.ID, 0)) << "the mark is already 0";
  EXPECT_TRUE(*agent->SetAsideTo(ctx, s.ID, 12));
  EXPECT_FALSE(*agent->SetAsideTo(ctx, s.ID, 8)) << "the mark only moves forward";
  EXPECT_EQ(*agent->SetAsideBefore(ctx, s.ID), 12);
  EXPECT_TRUE(base::Is(agent->SetAsideBefore(ctx, s.ID + 1000).error(), store::ErrNotFound));

  // Both marks in one read, and a conversation without a summary.
  auto marks = agent->Marks(ctx, s.ID);
  ASSERT_TRUE(marks.has_value()) << marks.error().Message();
  EXPECT_EQ(marks->SetAsideBefore, 12);
  ASSERT_TRUE(marks->Latest.has_value());
  EXPECT_EQ(marks->Latest->ID, second.ID);
  EXPECT_EQ(marks->Latest->SessionID, s.ID);
  EXPECT_EQ(marks->Latest->Summary, "two");
  EXPECT_EQ(marks->Latest->Vendor, "v");
  EXPECT_EQ(marks->Latest->Model, "m");
  EXPECT_EQ(marks->Latest->CreatedByName, "Person");
  // The second conversation lies in the same workspace and belongs to the same person, so the
  // conversation's ID is what keeps the first one's summary and mark out of its read.
  model::AgentSession fresh = MakeSession(ws, user);
  marks = agent->Marks(ctx, fresh.ID);
  ASSERT_TRUE(marks.has_value());
  EXPECT_EQ(marks->SetAsideBefore, 0);
  EXPECT_FALSE(marks->Latest.has_value()) << "another conversation's summary is not this one's";
  EXPECT_TRUE(base::Is(agent->Marks(ctx, s.ID + 1000).error(), store::ErrNotFound));

  model::ModelCall call{.WorkspaceID = ws,
                        .SessionID = s.ID,
                        .ModelID = 77,
                        .InputTokens = 100,
                        .OutputTokens = 20,
                        .CacheReadTokens = 60,
                        .Status = "completed"};
  ASSERT_TRUE(agent->RecordModelCall(ctx, call).has_value());
  EXPECT_GT(call.ID, 0);
  // A call that ended well has no error text, and the empty string is stored as NULL. The cache
  // count is checked in the row itself because the test reads no model call back through the
  // store.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM model_calls WHERE id = ? AND error_text IS NULL AND cache_read_tokens = 60",
                  {store::sqldb::ToValue(call.ID)}),
            1);
  // The copy differs from the recorded call in its conversation, which does not exist. It is
  // refused as not found, and the count of one below shows that no row was written for it.
  model::ModelCall stray = call;
  stray.SessionID = s.ID + 1000;
  auto refused = agent->RecordModelCall(ctx, stray);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(base::Is(refused.error(), store::ErrNotFound));
  EXPECT_EQ(refused.error().Message(), "record model call: store: not found");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM model_calls"), 1);
}

// The turn's own writes of the conversation's row carry how full its
// context is: taking a step number, touching the chat list and finishing
// the turn. A model removed meanwhile is recorded as none, and the write
// it rides on still takes place; a write without a use leaves it alone.
TEST_F(ConversationStoreTest, TheTurnsOwnWritesRecordItsContextUse) {
  const int64_t ws = MakeWorkspace(), user = MakeUser();
  // The model row needs a vendor row to point at, so the vendor goes in first and its generated ID
  // is passed on to the second insert.
  auto vendor = db->Exec(ctx,
                         "INSERT INTO ai_vendors (workspace_id, vendor_key, name, created_at, updated_at) "
                         "VALUES (?, 'openai', 'v', UTC_TIMESTAMP(), UTC_TIMESTAMP())",
                         ws);
  ASSERT_TRUE(vendor.has_value()) << vendor.error().Message();
  auto made = db->Exec(ctx,
                       "INSERT INTO ai_models (workspace_id, vendor_id, model_key, created_at, updated_at) "
                       "VALUES (?, ?, 'm', UTC_TIMESTAMP(), UTC_TIMESTAMP())",
                       ws, static_cast<int64_t>(vendor->last_insert_id));
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  const auto model_id = static_cast<int64_t>(made->last_insert_id);
  const model::ContextUse known{.ModelID = model_id, .Chars = 5000, .BaseChars = 700};
  // No model has this ID, which gives the state that a turn meets when its model is deleted while
  // it runs. Its counts differ from those of the known use, so the checks can tell which of the
  // two writes went through.
  const model::ContextUse gone{.ModelID = model_id + 1000, .Chars = 6000, .BaseChars = 800};

  // The three writes are put behind one signature so that the loop can take each through the same
  // sequence: a use with a known model, no use at all, and a use with a missing model.
  struct Case {
    std::string name;
    std::function<base::Result<>(int64_t, const model::ContextUse*)> write;
    std::string status;  // what the write leaves as the conversation's status
  };
  const Case cases[] = {
      {"the next step number",
       [&](int64_t id, const model::ContextUse* use) -> base::Result<> {
         // NextSeq returns the number it took, while the other two writes return an empty result.
         // The lambda drops the number and passes on the error so that the three fit the same
         // type.
         auto seq = agent->NextSeq(ctx, id, use);
         if (!seq) return base::Fail(seq.error());
         return {};
       },
       "running"},
      {"the chat list", [&](int64_t id, const model::ContextUse* use) { return agent->TouchChat(ctx, id, use); },
       "running"},
      {"the turn's end",
       [&](int64_t id, const model::ContextUse* use) { return agent->FinishTurn(ctx, id, "completed", use); },
       "completed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a conversation of its own, so neither the use nor the step counter left by
    // one write can make the next case pass.
    model::AgentSession s = MakeSession(ws, user);
    const int64_t seq_before = *agent->PendingSeq(ctx, s.ID);
    ASSERT_TRUE(c.write(s.ID, &known).has_value());
    auto use = agent->ContextUse(ctx, s.ID);
    ASSERT_TRUE(use.has_value());
    EXPECT_EQ(use->ModelID, model_id);
    EXPECT_EQ(use->Chars, 5000);
    EXPECT_EQ(use->BaseChars, 700);

    ASSERT_TRUE(c.write(s.ID, nullptr).has_value());
    use = agent->ContextUse(ctx, s.ID);
    EXPECT_EQ(use->Chars, 5000) << "a write without a use leaves it";

    auto written = c.write(s.ID, &gone);
    ASSERT_TRUE(written.has_value()) << written.error().Message();
    use = agent->ContextUse(ctx, s.ID);
    // The missing model turns into 0 while the counts of 6000 and 800 are stored as given. Failing
    // the write here would cost the turn its step number or its end over a detail of bookkeeping.
    EXPECT_EQ(use->ModelID, 0);
    EXPECT_EQ(use->Chars, 6000);
    EXPECT_EQ(use->BaseChars, 800);
    auto row = agent->GetSession(ctx, ws, s.ID);
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->Status, c.status);
    if (c.name == "the next step number") {
      // The three writes took one number each, the one without a use and the one with the missing
      // model included, so the counter stands 3 higher than before.
      EXPECT_EQ(*agent->PendingSeq(ctx, s.ID), seq_before + 3);
    }
  }
  // A valid use does not help where the conversation itself is missing: the call fails and no
  // number is handed out.
  EXPECT_FALSE(agent->NextSeq(ctx, 1 << 30, &known).has_value()) << "no conversation, no number";
}

// A conversation whose turn ended is read with whether a delegation of it
// still runs, and marked finished in the same statement only when none
// does and it has a person; another workspace's reads as missing.
TEST_F(ConversationStoreTest, SettlingAChatReadsItsDelegationsAndMarksItOnlyAtRest) {
  const int64_t ws = MakeWorkspace(), user = MakeUser(), other = MakeWorkspace();
  // The mark is read from the column itself and comes back as a count of rows, 1 when the
  // conversation has a finish time and 0 when it has none.
  auto finished = [&](int64_t id) {
    return Count("SELECT COUNT(*) FROM agent_sessions WHERE id = ? AND finished_at IS NOT NULL",
                 {store::sqldb::ToValue(id)});
  };
  model::AgentSession quiet = MakeSession(ws, user, "Quiet");
  model::AgentSession busy = MakeSession(ws, user);
  Exec(
      "INSERT INTO agent_delegations (session_id, workspace_id, parent_tool_call_id, agent_key, mode, task, status, "
      "created_at) VALUES (?, ?, 'call_1', 'helper', 'background', 'look', 'running', UTC_TIMESTAMP())",
      {store::sqldb::ToValue(busy.ID), store::sqldb::ToValue(ws)});
  model::AgentSession nobody = MakeSession(ws, user);
  // The person is taken away after the conversation was made. It has no delegation running, so the
  // missing person is the one reason left for it not to be marked.
  Exec("UPDATE agent_sessions SET user_id = NULL WHERE id = ?", {store::sqldb::ToValue(nobody.ID)});

  struct Case {
    std::string name;
    int64_t workspace, id;
    bool delegating;
    int64_t marked;
  };
  const Case cases[] = {
      {"at rest", ws, quiet.ID, false, 1},
      {"a delegation runs", ws, busy.ID, true, 0},
      {"no person", ws, nobody.ID, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto settled = agent->SettleChat(ctx, c.workspace, c.id);
    ASSERT_TRUE(settled.has_value()) << settled.error().Message();
    auto read = agent->GetSession(ctx, c.workspace, c.id);
    ASSERT_TRUE(read.has_value());
    // The session that comes with the settling is compared with a plain read of the same
    // conversation, so a caller can use it in place of a second query.
    EXPECT_EQ(settled->Session.UID, read->UID);
    EXPECT_EQ(settled->Session.UserID, read->UserID);
    EXPECT_EQ(settled->Session.Title, read->Title);
    EXPECT_EQ(settled->Session.Status, read->Status);
    EXPECT_EQ(settled->Delegating, c.delegating);
    EXPECT_EQ(finished(c.id), c.marked);
  }
  auto elsewhere = agent->SettleChat(ctx, other, busy.ID);
  ASSERT_FALSE(elsewhere.has_value());
  EXPECT_TRUE(base::Is(elsewhere.error(), store::ErrNotFound));
  // With the delegation done, the conversation is at rest and would be marked if the call came
  // from its own workspace. The call that follows therefore shows the workspace check alone
  // holding the mark back, and the one after it shows the mark being set.
  Exec("UPDATE agent_delegations SET status = 'done' WHERE session_id = ?", {store::sqldb::ToValue(busy.ID)});
  EXPECT_TRUE(base::Is(agent->SettleChat(ctx, other, busy.ID).error(), store::ErrNotFound));
  EXPECT_EQ(finished(busy.ID), 0) << "another workspace's call marks nothing";
  ASSERT_TRUE(agent->SettleChat(ctx, ws, busy.ID).has_value());
  EXPECT_EQ(finished(busy.ID), 1);
}

// A run's end handed to the settling is written in one transaction with
// the mark: both stand, or, when the write between them fails, neither.
TEST_F(ConversationStoreTest, SettlingAChatWithItsRunsEndKeepsBothOrNeither) {
  const int64_t ws = MakeWorkspace(), user = MakeUser(), other = MakeWorkspace();
  auto finished = [&](int64_t id) {
    return Count("SELECT COUNT(*) FROM agent_sessions WHERE id = ? AND finished_at IS NOT NULL",
                 {store::sqldb::ToValue(id)});
  };
  // The counter goes into the UID, so that each run made here has its own: the first is run_settle
  // followed by sixteen zeros. A repeated UID would be refused as a conflict.
  int next_run = 0;
  auto run_of = [&](const model::AgentSession& s) {
    model::Run run{
        .UID = fmt::format("run_settle{:016d}", next_run++), .WorkspaceID = ws, .SessionID = s.ID, .UserID = user};
    // EXPECT is used here because ASSERT leaves the function with an empty return, which a lambda
    // that returns a Run cannot do.
    EXPECT_TRUE(runs->Create(ctx, run).has_value());
    return run;
  };
  model::AgentSession quiet = MakeSession(ws, user);
  model::AgentSession busy = MakeSession(ws, user);
  Exec(
      "INSERT INTO agent_delegations (session_id, workspace_id, parent_tool_call_id, agent_key, mode, task, status, "
      "created_at) VALUES (?, ?, 'call_1', 'helper', 'background', 'look', 'running', UTC_TIMESTAMP())",
      {store::sqldb::ToValue(busy.ID), store::sqldb::ToValue(ws)});

  struct Case {
    std::string name;
    const model::AgentSession& session;
    int64_t workspace;
    std::string status;
    bool found, marked;
  };
  const Case cases[] = {
      {"at rest", quiet, ws, "completed", true, true},
      {"a delegation runs", busy, ws, "waiting_approval", true, false},
      {"another workspace's call", busy, other, "failed", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The busy conversation is used by two cases and an earlier pass may have set the mark.
    // Clearing it first means that a finish time seen below was written by this pass.
    Exec("UPDATE agent_sessions SET finished_at = NULL WHERE id = ?", {store::sqldb::ToValue(c.session.ID)});
    model::Run run = run_of(c.session);
    const store::RunEnd ended{run.ID, c.status};
    auto settled = agent->SettleChat(ctx, c.workspace, c.session.ID, &ended);
    // In the third case the run belongs to the busy conversation, but the call names another
    // workspace, so the conversation reads as missing there and no session comes back.
    EXPECT_EQ(settled.has_value(), c.found);
    if (!c.found) {
      EXPECT_TRUE(base::Is(settled.error(), store::ErrNotFound));
    }
    auto got = runs->GetByUID(ctx, ws, run.UID);
    ASSERT_TRUE(got.has_value());
    // The run's end stands in all three cases, also where the settling answers ErrNotFound: that
    // run reads as "failed" afterwards. A caller that gets ErrNotFound must not conclude that the
    // run is still open.
    EXPECT_EQ(got->Status, c.status);
    // The completion time is set for "waiting_approval" as well, so a time in this field does not
    // by itself mean that the run has nothing left to do.
    EXPECT_TRUE(got->CompletedAt.has_value());
    EXPECT_EQ(finished(c.session.ID), c.marked ? 1 : 0);
  }

  // The mark fails after the run's end was written in the same block: the
  // run is still running, as if the settling had never begun.
  Exec("UPDATE agent_sessions SET finished_at = NULL WHERE id = ?", {store::sqldb::ToValue(quiet.ID)});
  auto conn = db->Raw(ctx);
  ASSERT_TRUE(conn.has_value()) << conn.error().Message();
  // The trigger raises an error for an update whose new row has a finish time and lets the others
  // pass. The mark was cleared just before, so the statement that sets it during the settling is
  // the one that fails, after the run's end has been written.
  ASSERT_TRUE(conn->ExecText(ctx,
                             "CREATE TRIGGER settle_fails BEFORE UPDATE ON agent_sessions FOR EACH ROW "
                             "IF NEW.finished_at IS NOT NULL THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = "
                             "'the disk is gone'; END IF")
                  .has_value());
  model::Run run = run_of(quiet);
  const store::RunEnd ended{run.ID, "completed"};
  auto settled = agent->SettleChat(ctx, ws, quiet.ID, &ended);
  ASSERT_FALSE(settled.has_value());
  // The text raised inside the database has to reach the caller, which shows that the settling
  // failed at the mark and not at some earlier step.
  EXPECT_NE(settled.error().Message().find("the disk is gone"), std::string::npos) << settled.error().Message();
  auto got = runs->GetByUID(ctx, ws, run.UID);
  ASSERT_TRUE(got.has_value());
  // The "completed" that was written first has been rolled back together with the failed mark.
  // Without the shared transaction the run would be over while its conversation still looked
  // unfinished.
  EXPECT_EQ(got->Status, "running");
  EXPECT_FALSE(got->CompletedAt.has_value());
  EXPECT_EQ(finished(quiet.ID), 0);
  // The trigger has to go before the retry, which sets the same column and would fail in the same
  // way. The retry then passes the same run end again, which works because the first attempt left
  // no trace.
  ASSERT_TRUE(conn->ExecText(ctx, "DROP TRIGGER settle_fails").has_value());
  // The connection that saw the failure is sound for the next settling.
  ASSERT_TRUE(agent->SettleChat(ctx, ws, quiet.ID, &ended).has_value());
  EXPECT_EQ(runs->GetByUID(ctx, ws, run.UID)->Status, "completed");
  EXPECT_EQ(finished(quiet.ID), 1);
}

// The run has no owner, so two runs can stand on one conversation here. The status follows the
// rule that conversations have: a completed run gets a completion time and loses it when it goes
// back to "running".
TEST_F(ConversationStoreTest, RunRecords) {
  int64_t ws = MakeWorkspace(), other_ws = MakeWorkspace(), user = MakeUser();
  model::AgentSession s = MakeSession(ws, user);

  model::Run run{.UID = "run_aaaaaaaaaaaaaaaaaaaaaa", .WorkspaceID = ws, .SessionID = s.ID, .UserID = user};
  ASSERT_TRUE(runs->Create(ctx, run).has_value());
  // The status was left empty by the caller. Create chooses "running" and writes it back into the
  // object.
  EXPECT_EQ(run.Status, "running");
  model::Run waiting{.UID = "run_bbbbbbbbbbbbbbbbbbbbbb",
                     .WorkspaceID = ws,
                     .SessionID = s.ID,
                     .UserID = user,
                     .Status = "waiting_approval"};
  ASSERT_TRUE(runs->Create(ctx, waiting).has_value());
  model::Run dup = run;
  // The copy carries the UID of a stored run, and the store refuses it as a conflict instead of
  // overwriting the first.
  EXPECT_TRUE(base::Is(runs->Create(ctx, dup).error(), store::ErrConflict));

  ASSERT_TRUE(runs->SetStatus(ctx, run.ID, "completed").has_value());
  auto got = runs->GetByUID(ctx, ws, run.UID);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Status, "completed");
  EXPECT_TRUE(got->CompletedAt.has_value());
  ASSERT_TRUE(runs->SetStatus(ctx, run.ID, "running").has_value());
  EXPECT_FALSE(runs->GetByUID(ctx, ws, run.UID)->CompletedAt.has_value());
  EXPECT_TRUE(base::Is(runs->GetByUID(ctx, other_ws, run.UID).error(), store::ErrNotFound));

  // The first run was put back to "running" above, so one run is marked. The one that waits for an
  // approval is left as it is, since nothing was working on it, and a second call finds nothing to
  // mark and returns 0.
  auto marked = runs->MarkInterrupted(ctx);
  ASSERT_TRUE(marked.has_value());
  EXPECT_EQ(*marked, 1);
  EXPECT_EQ(runs->GetByUID(ctx, ws, run.UID)->Status, "interrupted");
  EXPECT_EQ(runs->GetByUID(ctx, ws, waiting.UID)->Status, "waiting_approval");
  EXPECT_EQ(*runs->MarkInterrupted(ctx), 0);
}

// A run with an owner is its conversation's lease across processes: a
// running run of another live process refuses the new one, whatever else
// leaves the conversation free.
TEST_F(ConversationStoreTest, ARunRefusesWhileAnotherLiveProcessAnswers) {
  int64_t ws = MakeWorkspace(), user = MakeUser();
  // A lease counts as live by the age of its heartbeat. One that is a minute old has lapsed, while
  // those stamped with the present time are live for the length of the test.
  Exec(
      "INSERT INTO process_leases (id, kind, started_at, heartbeat_at) VALUES "
      "('pl_me', 'server', UTC_TIMESTAMP(3), UTC_TIMESTAMP(3)), "
      "('pl_live', 'server', UTC_TIMESTAMP(3), UTC_TIMESTAMP(3)), "
      "('pl_lapsed', 'server', UTC_TIMESTAMP(3), UTC_TIMESTAMP(3) - INTERVAL 1 MINUTE)");
  // This lease has a fresh heartbeat and was taken over all the same. It shows that being taken
  // over counts for more than the heartbeat: its process may no longer hold a conversation.
  Exec(
      "INSERT INTO process_leases (id, kind, started_at, heartbeat_at, taken_over_by) VALUES "
      "('pl_taken', 'server', UTC_TIMESTAMP(3), UTC_TIMESTAMP(3), 'pl_me')");
  const struct {
    const char* name;
    std::string owner, status;
    bool refused;
  } cases[] = {
      {"another live process answers", "pl_live", "running", true},
      {"its process lapsed", "pl_lapsed", "running", false},
      {"its process was taken over", "pl_taken", "running", false},
      {"this process answers (its run manager counts that)", "pl_me", "running", false},
      {"written before processes kept leases", "", "running", false},
      {"another live process finished", "pl_live", "completed", false},
      {"another live process waits for an approval", "pl_live", "waiting_approval", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A new conversation per case matters because an accepted run stays "running" under pl_me and
    // would otherwise be there for the next case.
    model::AgentSession s = MakeSession(ws, user);
    model::Run before{.UID = fmt::format("run_before{:012}", ++n),
                      .WorkspaceID = ws,
                      .SessionID = s.ID,
                      .UserID = user,
                      .Owner = c.owner,
                      .Status = c.status};
    ASSERT_TRUE(runs->Create(ctx, before).has_value()) << c.name;
    // The status is left out and so becomes "running". The number is the one already raised for
    // the earlier run, and the different prefix keeps the two UIDs apart.
    model::Run next{.UID = fmt::format("run_next{:014}", n),
                    .WorkspaceID = ws,
                    .SessionID = s.ID,
                    .UserID = user,
                    .Owner = "pl_me"};
    auto made = runs->Create(ctx, next);
    if (c.refused) {
      ASSERT_FALSE(made.has_value()) << c.name;
      EXPECT_TRUE(base::Is(made.error(), store::ErrAnswering)) << c.name << ": " << made.error().Message();
      // A refused run gets no ID, so the object can be told from one that was stored.
      EXPECT_EQ(next.ID, 0) << c.name;
    } else {
      EXPECT_TRUE(made.has_value()) << c.name << ": " << made.error().Message();
    }
  }
}

// A clean stop hands its lease back only where it leaves nothing a recovery
// would look at; otherwise the lease lapses and the next start takes it
// over and recovers, as after a crash.
TEST_F(ConversationStoreTest, AStopHandsItsLeaseBackOnlyWhereItLeavesNothingRunning) {
  const int64_t ws = MakeWorkspace(), user = MakeUser();
  const int64_t s = MakeSession(ws, user).ID;
  Exec(
      fmt::format("INSERT INTO agent_steps (session_id, seq, kind, created_at, updated_at) VALUES ({}, 1, "
                  "'assistant', UTC_TIMESTAMP(3), UTC_TIMESTAMP(3))",
                  s));
  // Count hands back the single number a query yields, whatever it stands for; here it is the ID
  // of the step. The tool call further down needs it, because a tool call row names the step it
  // belongs to.
  const int64_t step = Count(fmt::format("SELECT MAX(id) FROM agent_steps WHERE session_id = {}", s));
  // The field left is the SQL that puts unfinished work in place before the stop, and settle is
  // the SQL that removes it once the case is checked. A new kind of work that recovery looks after
  // needs a case here with both.
  const struct {
    const char* name;
    std::string left, settle;
    bool handed_back;
  } cases[] = {
      {"nothing is left", "", "", true},
      {"only finished work",
       fmt::format("INSERT INTO agent_runs (uid, workspace_id, session_id, user_id, status, created_at) VALUES "
                   "('run_done', {}, {}, {}, 'completed', UTC_TIMESTAMP(3))",
                   ws, s, user),
       "DELETE FROM agent_runs WHERE uid = 'run_done'", true},
      {"a run still running",
       fmt::format("INSERT INTO agent_runs (uid, workspace_id, session_id, user_id, status, created_at) VALUES "
                   "('run_left', {}, {}, {}, 'running', UTC_TIMESTAMP(3))",
                   ws, s, user),
       "DELETE FROM agent_runs WHERE uid = 'run_left'", false},
      {"a tool call still running",
       fmt::format("INSERT INTO agent_tool_calls (step_id, session_id, workspace_id, tool_call_id, tool_name, status, "
                   "created_at) VALUES ({}, {}, {}, 'call_left', 'clock', 'running', UTC_TIMESTAMP(3))",
                   step, s, ws),
       "DELETE FROM agent_tool_calls WHERE tool_call_id = 'call_left'", false},
      {"a background agent still running",
       fmt::format("INSERT INTO agent_delegations (session_id, workspace_id, parent_tool_call_id, agent_key, mode, "
                   "task, status, created_at) VALUES ({}, {}, 'call_agent', 'nobody', 'background', 'Say the time.', "
                   "'running', UTC_TIMESTAMP(3))",
                   s, ws),
       "DELETE FROM agent_delegations WHERE parent_tool_call_id = 'call_agent'", false},
      {"a runbook run between its steps",
       fmt::format("INSERT INTO runbook_runs (uid, workspace_id, session_id, user_id, name, plan, status, created_at, "
                   "updated_at) VALUES ('rr_left', {}, {}, {}, 'Left', '[]', 'running', UTC_TIMESTAMP(3), "
                   "UTC_TIMESTAMP(3))",
                   ws, s, user),
       "DELETE FROM runbook_runs WHERE uid = 'rr_left'", false},
      {"a conversation held",
       fmt::format("INSERT INTO agent_session_holds (session_id, owner, held_at) VALUES ({}, 'pl_holder', "
                   "UTC_TIMESTAMP(3))",
                   s),
       "DELETE FROM agent_session_holds", false},
  };
  for (const auto& c : cases) {
    if (!c.left.empty()) Exec(c.left);
    auto stopping = NewLeaseStore(*db);
    auto begun = stopping->Begin(ctx, "personal", "here", 1);
    ASSERT_OK(begun);
    const std::string id = *begun;
    ASSERT_OK(stopping->End(ctx));
    // Stopping moves the heartbeat more than an hour back whether or not the lease is handed back.
    // Other processes then see at once that it is not live and do not have to wait for it to
    // lapse.
    EXPECT_EQ(Count(fmt::format("SELECT COUNT(*) FROM process_leases WHERE id = '{}' AND heartbeat_at < "
                                "UTC_TIMESTAMP(3) - INTERVAL 1 HOUR",
                                id)),
              1)
        << c.name << ": a stopped lease no longer looks live";
    // A lease handed back is marked by naming itself in taken_over_by. When work is left the
    // column does not hold the lease's own ID, and that is what the next start goes by.
    EXPECT_EQ(Count(fmt::format("SELECT COUNT(*) FROM process_leases WHERE id = '{}' AND taken_over_by = id", id)),
              c.handed_back ? 1 : 0)
        << c.name;

    auto next = NewLeaseStore(*db);
    ASSERT_OK(next->Begin(ctx, "personal", "here", 2));
    auto due = next->RecoveryDue(ctx);
    ASSERT_OK(due);
    // The next process has begun its own lease before it asks, so the answer is about the leases
    // of others and not its own.
    EXPECT_EQ(*due, !c.handed_back) << c.name;
    auto taken = next->TakeOverLapsed(ctx);
    ASSERT_OK(taken);
    // A lease that names itself as its taker already counts as taken, so the list is empty. In the
    // other cases the list holds exactly the ID of the stopped process, whose work the new one may
    // now recover.
    EXPECT_EQ(*taken, c.handed_back ? std::vector<std::string>{} : std::vector<std::string>{id}) << c.name;
    // The leftover work and both leases go before the next case. A row still running would keep a
    // later stop from handing its lease back, and an old lease would change what the next start
    // finds.
    if (!c.settle.empty()) Exec(c.settle);
    Exec("DELETE FROM process_leases");
  }
}

// What a start reads of the other leases: it skips the recovery only when
// every other lease was handed back; a stop forgets the leases handed back
// before it and keeps its own.
TEST_F(ConversationStoreTest, AStartRecoversUnlessEveryOtherLeaseWasHandedBack) {
  // This row has the shape that a clean stop leaves: a heartbeat far in the past and its own ID in
  // taken_over_by. The two rows below have NULL there and differ in how old their heartbeat is.
  const std::string back =
      "('pl_back', 'personal', UTC_TIMESTAMP(3) - INTERVAL 1 HOUR, '1970-01-01 00:00:01', 'pl_back')";
  const std::string live = "('pl_live', 'server', UTC_TIMESTAMP(3), UTC_TIMESTAMP(3), NULL)";
  const std::string killed = "('pl_killed', 'server', UTC_TIMESTAMP(3), UTC_TIMESTAMP(3) - INTERVAL 1 MINUTE, NULL)";
  const struct {
    const char* name;
    std::vector<std::string> others;
    bool due;
  } cases[] = {
      {"no other lease (a new database, or one from before leases)", {}, true},
      {"the last process handed its lease back", {back}, false},
      {"a live process beside it", {back, live}, true},
      {"a process that was killed", {killed}, true},
      {"one handed back, one killed", {back, killed}, true},
  };
  for (const auto& c : cases) {
    for (const auto& row : c.others) {
      Exec("INSERT INTO process_leases (id, kind, started_at, heartbeat_at, taken_over_by) VALUES " + row);
    }
    auto starting = NewLeaseStore(*db);
    auto begun = starting->Begin(ctx, "personal", "here", 1);
    ASSERT_OK(begun);
    const std::string id = *begun;
    auto due = starting->RecoveryDue(ctx);
    ASSERT_OK(due);
    EXPECT_EQ(*due, c.due) << c.name;
    // The heartbeat is renewed so that the live process is still live when the stop looks at the
    // leases, however long the steps before took. In the cases without pl_live the statement
    // changes no row.
    Exec("UPDATE process_leases SET heartbeat_at = UTC_TIMESTAMP(3) WHERE id = 'pl_live'");
    ASSERT_OK(starting->End(ctx));
    // Handed back in turn, with nothing running; the earlier one is gone,
    // the others are left to whoever recovers them.
    EXPECT_EQ(Count(fmt::format("SELECT COUNT(*) FROM process_leases WHERE id = '{}' AND taken_over_by = id", id)), 1)
        << c.name;
    EXPECT_EQ(Count("SELECT COUNT(*) FROM process_leases WHERE id = 'pl_back'"), 0) << c.name;
    // The stop may clear away leases that were handed back, but not one that is live or was
    // killed. For a lease handed back beside a killed one, one row has to remain: the killed
    // process's, which still needs recovery.
    EXPECT_EQ(Count(fmt::format("SELECT COUNT(*) FROM process_leases WHERE id NOT IN ('{}', 'pl_back')", id)),
              static_cast<int64_t>(std::ranges::count_if(c.others, [&](const auto& r) { return r != back; })))
        << c.name;
    Exec("DELETE FROM process_leases");
  }
}

// A compaction's hold of a conversation is kept in the store: a live
// process's hold refuses the runs and holds of every other process, a
// running run of another live process refuses a hold, and a hold lapses
// with its owner's lease.
TEST_F(ConversationStoreTest, AHoldRefusesTheTurnsOfOtherProcessesWhileItsOwnerLives) {
  int64_t ws = MakeWorkspace(), user = MakeUser();
  Exec(
      "INSERT INTO process_leases (id, kind, started_at, heartbeat_at) VALUES "
      "('pl_me', 'server', UTC_TIMESTAMP(3), UTC_TIMESTAMP(3)), "
      "('pl_live', 'server', UTC_TIMESTAMP(3), UTC_TIMESTAMP(3)), "
      "('pl_lapsed', 'server', UTC_TIMESTAMP(3), UTC_TIMESTAMP(3) - INTERVAL 1 MINUTE)");
  const struct {
    const char* name;
    std::string held_by;      // a hold taken first, if any
    std::string running_for;  // a running run made first, if any
    // A null pointer means that the call must succeed. Otherwise it points at the shared error
    // that base::Is looks for, which tells a conversation that is held from one that is being
    // answered.
    const base::Error* run_refused;
    const base::Error* hold_refused;
  } cases[] = {
      {"another live process holds it", "pl_live", "", &store::ErrHeld, &store::ErrHeld},
      {"the holder's lease lapsed", "pl_lapsed", "", nullptr, nullptr},
      {"this process holds it (its run manager counts that)", "pl_me", "", nullptr, nullptr},
      {"another live process answers", "", "pl_live", &store::ErrAnswering, &store::ErrAnswering},
      {"a process that lapsed answered", "", "pl_lapsed", nullptr, nullptr},
      {"nothing holds it", "", "", nullptr, nullptr},
  };
  int n = 0;
  for (const auto& c : cases) {
    ++n;
    model::AgentSession s = MakeSession(ws, user);
    // A hold can be taken in the name of a lease that has lapsed. Whether it still counts is
    // decided when someone else asks for the conversation, not when it is written.
    if (!c.held_by.empty()) ASSERT_OK(runs->Hold(ctx, s.ID, c.held_by));
    if (!c.running_for.empty()) {
      model::Run before{.UID = fmt::format("run_held_b{:012}", n),
                        .WorkspaceID = ws,
                        .SessionID = s.ID,
                        .UserID = user,
                        .Owner = c.running_for};
      ASSERT_OK(runs->Create(ctx, before));
    }
    model::Run next{.UID = fmt::format("run_held_n{:012}", n),
                    .WorkspaceID = ws,
                    .SessionID = s.ID,
                    .UserID = user,
                    .Owner = "pl_me"};
    auto made = runs->Create(ctx, next);
    if (c.run_refused != nullptr) {
      ASSERT_FALSE(made.has_value()) << c.name;
      EXPECT_TRUE(base::Is(made.error(), *c.run_refused)) << c.name << ": " << made.error().Message();
    } else {
      EXPECT_TRUE(made.has_value()) << c.name << ": " << made.error().Message();
      // The run is this process's own: it does not keep its holds away.
      ASSERT_OK(runs->SetStatus(ctx, next.ID, "completed"));
    }
    // Where the conversation was free, this also shows which holds can be replaced: one that pl_me
    // already has is granted again, and one whose owner has lapsed passes to pl_me.
    auto held = runs->Hold(ctx, s.ID, "pl_me");
    if (c.hold_refused != nullptr) {
      ASSERT_FALSE(held.has_value()) << c.name;
      EXPECT_TRUE(base::Is(held.error(), *c.hold_refused)) << c.name << ": " << held.error().Message();
    } else {
      EXPECT_TRUE(held.has_value()) << c.name << ": " << held.error().Message();
    }
  }

  // Let go of, the conversation takes turns of every process again; one
  // process cannot let go of another's hold.
  model::AgentSession s = MakeSession(ws, user);
  ASSERT_OK(runs->Hold(ctx, s.ID, "pl_live"));
  // Letting go of another process's hold reports success but has no effect, as the refusal on the
  // next line shows. The result does not tell the caller whether the conversation is free.
  ASSERT_OK(runs->Unhold(ctx, s.ID, "pl_me"));
  EXPECT_TRUE(base::Is(runs->Hold(ctx, s.ID, "pl_me").error(), store::ErrHeld));
  ASSERT_OK(runs->Unhold(ctx, s.ID, "pl_live"));
  // Letting go a second time is no error either, so clean-up code may repeat it without first
  // asking whether the hold is still there.
  ASSERT_OK(runs->Unhold(ctx, s.ID, "pl_live"));
  model::Run free{
      .UID = "run_held_free00000001", .WorkspaceID = ws, .SessionID = s.ID, .UserID = user, .Owner = "pl_me"};
  EXPECT_OK(runs->Create(ctx, free));
}

// Every process reads the holds of the others, for a page that shows a
// compaction under way; recovery lets go of the holds a dead process left,
// as of the rest of its work, and of nobody else's.
TEST_F(ConversationStoreTest, RecoveryLetsGoOfTheHoldsOfDeadProcessesAlone) {
  int64_t ws = MakeWorkspace(), user = MakeUser();
  // Three of the five leases have equally old heartbeats and differ in taken_over_by: nobody, this
  // process, or another live one. That column decides below whose holds this process may drop.
  Exec(
      "INSERT INTO process_leases (id, kind, started_at, heartbeat_at, taken_over_by) VALUES "
      "('pl_me', 'server', UTC_TIMESTAMP(3), UTC_TIMESTAMP(3), NULL), "
      "('pl_live', 'server', UTC_TIMESTAMP(3), UTC_TIMESTAMP(3), NULL), "
      "('pl_lapsed', 'server', UTC_TIMESTAMP(3), UTC_TIMESTAMP(3) - INTERVAL 1 MINUTE, NULL), "
      "('pl_taken', 'server', UTC_TIMESTAMP(3), UTC_TIMESTAMP(3) - INTERVAL 1 MINUTE, 'pl_me'), "
      "('pl_theirs', 'server', UTC_TIMESTAMP(3), UTC_TIMESTAMP(3) - INTERVAL 1 MINUTE, 'pl_live')");
  const struct {
    const char* name;
    std::string owner;
    bool shown_elsewhere;  // to pl_me, before the recovery
    bool let_go;           // by pl_me's recovery
  } cases[] = {
      {"another live process holds it", "pl_live", true, false},
      {"this process holds it", "pl_me", false, false},
      {"its process lapsed and nobody took it over yet", "pl_lapsed", false, false},
      {"this process took its process over", "pl_taken", false, true},
      {"its process's lease is gone", "pl_gone", false, true},
      {"another live process took its process over", "pl_theirs", false, false},
  };
  std::vector<int64_t> sessions;
  for (const auto& c : cases) {
    sessions.push_back(MakeSession(ws, user).ID);
    // The hold for pl_gone is accepted although no lease has that ID. That is how the test gets a
    // hold whose owner has vanished from the table.
    ASSERT_OK(runs->Hold(ctx, sessions.back(), c.owner));
    auto shown = runs->HeldElsewhere(ctx, sessions.back(), "pl_me");
    ASSERT_OK(shown);
    // A hold is shown to pl_me when its owner is another process that is live. The holds of dead
    // owners are not shown even before recovery has removed them.
    EXPECT_EQ(*shown, c.shown_elsewhere) << c.name;
  }
  auto dropped = runs->DropHolds(ctx, "pl_me");
  ASSERT_OK(dropped);
  // The two are the holds of pl_taken, which this process took over, and of pl_gone, which has no
  // lease. The hold of pl_lapsed stays until someone takes that lease over, and the one of
  // pl_theirs is left to pl_live.
  EXPECT_EQ(*dropped, 2);
  for (size_t i = 0; i < sessions.size(); ++i) {
    EXPECT_EQ(
        Count("SELECT COUNT(*) FROM agent_session_holds WHERE session_id = ?", store::sqldb::MakeArgs(sessions[i])),
        cases[i].let_go ? 0 : 1)
        << cases[i].name;
  }
  EXPECT_EQ(*runs->DropHolds(ctx, "pl_me"), 0);

  // Without leases there is one process, and every hold is its
  // predecessor's.
  EXPECT_EQ(*runs->DropHolds(ctx), 4);
  // Six holds were taken and two were dropped by the first recovery. The call without a process
  // drops the other four, including that of a live one, so it fits only where a single process
  // uses the database.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_session_holds"), 0);
}

// The shares of live turns count the runs of every live process: those of
// other live processes in the store, this process's own as it says.
TEST_F(ConversationStoreTest, SharesCountTheTurnsOfEveryLiveProcess) {
  Exec(
      "INSERT INTO process_leases (id, kind, started_at, heartbeat_at) VALUES "
      "('pl_me', 'server', UTC_TIMESTAMP(3), UTC_TIMESTAMP(3)), "
      "('pl_live', 'server', UTC_TIMESTAMP(3), UTC_TIMESTAMP(3)), "
      "('pl_lapsed', 'server', UTC_TIMESTAMP(3), UTC_TIMESTAMP(3) - INTERVAL 1 MINUTE)");
  struct Elsewhere {
    std::string owner, status;
    bool same_person;
  };
  const struct {
    const char* name;
    std::vector<Elsewhere> runs;  // already in the store
    // The first number limits the workspace and the second the person; the last two are this
    // process's own turns, the new one included. With {4, 1, 1, 1} and one turn of the person
    // elsewhere, the person has 1 + 1 = 2, over the limit of 1. With {2, 2, 1, 1} and two turns of
    // someone else, the workspace has 2 + 1 = 3, over its limit of 2, while the person has 1.
    store::RunShares shares;
    std::optional<base::Error> refused;
  } cases[] = {
      {"room in both", {{"pl_live", "running", true}}, {4, 2, 1, 1}, std::nullopt},
      {"the person's share is full with another process's turn",
       {{"pl_live", "running", true}},
       {4, 1, 1, 1},
       store::ErrPersonBusy},
      {"another person's turns fill the workspace",
       {{"pl_live", "running", false}, {"pl_live", "running", false}},
       {2, 2, 1, 1},
       store::ErrWorkspaceBusy},
      {"this process's own full share", {}, {4, 1, 2, 2}, store::ErrPersonBusy},
      {"a lapsed process's turns do not count", {{"pl_lapsed", "running", true}}, {1, 1, 1, 1}, std::nullopt},
      {"finished turns do not count", {{"pl_live", "completed", true}}, {1, 1, 1, 1}, std::nullopt},
      {"the store does not count this process's rows again", {{"pl_me", "running", true}}, {1, 1, 1, 1}, std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The shares are counted per workspace and per person, so new ones for each case keep the
    // turns stored by earlier cases out of the sum.
    int64_t ws = MakeWorkspace(), user = MakeUser(), other = MakeUser();
    for (const auto& e : c.runs) {
      const int64_t who = e.same_person ? user : other;
      // Each earlier turn gets a conversation of its own. On the conversation of the new run it
      // would be refused with ErrAnswering, and the shares would not be what is tested.
      model::AgentSession s = MakeSession(ws, who);
      model::Run before{.UID = fmt::format("run_shared{:012}", ++n),
                        .WorkspaceID = ws,
                        .SessionID = s.ID,
                        .UserID = who,
                        .Owner = e.owner,
                        .Status = e.status};
      ASSERT_TRUE(runs->Create(ctx, before).has_value()) << c.name;
    }
    model::AgentSession s = MakeSession(ws, user);
    model::Run next{.UID = fmt::format("run_sharenext{:09}", ++n),
                    .WorkspaceID = ws,
                    .SessionID = s.ID,
                    .UserID = user,
                    .Owner = "pl_me"};
    // The shares are passed for this run alone. The earlier ones were created without them, so
    // setting up a full workspace is not itself refused.
    auto made = runs->Create(ctx, next, &c.shares);
    if (c.refused) {
      ASSERT_FALSE(made.has_value()) << c.name;
      EXPECT_TRUE(base::Is(made.error(), *c.refused)) << c.name << ": " << made.error().Message();
    } else {
      EXPECT_TRUE(made.has_value()) << c.name << ": " << made.error().Message();
    }
  }
}

// The person's conversations that other live processes answer, as the chat
// list of one server shows them working: running runs of another live
// process only, and only the person's.
TEST_F(ConversationStoreTest, TheConversationsOtherLiveProcessesAnswer) {
  Exec(
      "INSERT INTO process_leases (id, kind, started_at, heartbeat_at) VALUES "
      "('pl_mine', 'server', UTC_TIMESTAMP(3), UTC_TIMESTAMP(3)), "
      "('pl_other', 'server', UTC_TIMESTAMP(3), UTC_TIMESTAMP(3)), "
      "('pl_gone', 'server', UTC_TIMESTAMP(3), UTC_TIMESTAMP(3) - INTERVAL 1 MINUTE)");
  // Both people work in the same workspace, so the last case is kept out of the list by the person
  // and not by the workspace.
  const int64_t ws = MakeWorkspace(), user = MakeUser(), someone = MakeUser();
  const struct {
    const char* name;
    const char* owner;
    const char* status;
    bool theirs;  // the person's, not someone else's
    bool listed;
  } cases[] = {
      {"answered by another live process", "pl_other", "running", true, true},
      {"answered here", "pl_mine", "running", true, false},
      {"answered by a process that is gone", "pl_gone", "running", true, false},
      {"answered before", "pl_other", "completed", true, false},
      {"someone else's", "pl_other", "running", false, false},
  };
  std::set<int64_t> want;
  std::map<int64_t, std::string> names;
  int n = 0;
  for (const auto& c : cases) {
    const int64_t who = c.theirs ? user : someone;
    model::AgentSession s = MakeSession(ws, who);
    names[s.ID] = c.name;
    model::Run run{.UID = fmt::format("run_elsewhere{:06}", ++n),
                   .WorkspaceID = ws,
                   .SessionID = s.ID,
                   .UserID = who,
                   .Owner = c.owner,
                   .Status = c.status};
    ASSERT_TRUE(runs->Create(ctx, run).has_value()) << c.name;
    if (c.listed) want.insert(s.ID);
  }
  auto got = runs->AnsweredElsewhere(ctx, ws, user, "pl_mine");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  // The two loops compare in both directions, first for a conversation that should not be listed
  // and then for one that is missing. Comparing the sets at once would catch both but could not
  // name the case that went wrong.
  for (int64_t id : *got) EXPECT_TRUE(want.contains(id)) << names[id];
  for (int64_t id : want) EXPECT_TRUE(got->contains(id)) << names[id];
}

TEST_F(ConversationStoreTest, MemoryNotesUpsert) {
  // The store takes its time from this clock, so the gap between two writes is set by the test.
  // The five minutes added below become exactly 300 seconds between the two columns.
  base::FakeClock clock(base::Time(std::chrono::seconds(1'800'000'000)));
  auto notes = NewMemoryStore(*db, clock);
  int64_t ws = MakeWorkspace(), other_ws = MakeWorkspace(), user = MakeUser();

  auto empty = notes->UserMemory(ctx, ws, user);
  ASSERT_TRUE(empty.has_value());
  // A note that was not written reads as an empty string and a success, not as ErrNotFound, so
  // callers need no special case for a person without one.
  EXPECT_EQ(*empty, "");
  EXPECT_EQ(*notes->WorkspaceMemory(ctx, ws), "");

  ASSERT_TRUE(notes->SetUserMemory(ctx, ws, user, "likes tea").has_value());
  clock.Advance(std::chrono::minutes(5));
  ASSERT_TRUE(notes->SetUserMemory(ctx, ws, user, "likes coffee").has_value());
  // A person's note is kept per workspace and person. This write must leave the "likes coffee" of
  // the first workspace alone, which the reads below check.
  ASSERT_TRUE(notes->SetUserMemory(ctx, other_ws, user, "second workspace").has_value());
  ASSERT_TRUE(notes->SetWorkspaceMemory(ctx, ws, "team notes").has_value());
  ASSERT_TRUE(notes->SetWorkspaceMemory(ctx, ws, "team notes, revised").has_value());

  EXPECT_EQ(*notes->UserMemory(ctx, ws, user), "likes coffee");
  EXPECT_EQ(*notes->UserMemory(ctx, other_ws, user), "second workspace");
  EXPECT_EQ(*notes->WorkspaceMemory(ctx, ws), "team notes, revised");
  // Two writes left one row, so the second replaced the text in place. The workspace's note
  // behaves the same way on the next line.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM ai_user_memory WHERE workspace_id = ?", {store::sqldb::ToValue(ws)}), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM ai_workspace_memory"), 1);
  EXPECT_EQ(Count("SELECT TIMESTAMPDIFF(SECOND, created_at, updated_at) FROM ai_user_memory WHERE workspace_id = ?",
                  {store::sqldb::ToValue(ws)}),
            300)
      << "the first write's time stays, the change time moves";

  // Writing for a person who does not exist fails with ErrNotFound, although reading a missing
  // note succeeds. The workspace's note follows the same rule for a workspace that does not exist.
  auto refused = notes->SetUserMemory(ctx, ws, user + 1000, "nobody");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(base::Is(refused.error(), store::ErrNotFound));
  EXPECT_EQ(refused.error().Message(), "set user memory: store: not found");
  EXPECT_TRUE(base::Is(notes->SetWorkspaceMemory(ctx, ws + 1000, "x").error(), store::ErrNotFound));
}

}  // namespace
}  // namespace kuv::store::sqlstore
