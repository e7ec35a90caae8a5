// The run manager over the real turn runner, a scripted model and the test
// database: one live run per conversation, queued turns, holds, stopping
// and recovery.
#include "run/manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "agent/scripted.h"
#include "agent/testkit.h"
#include "tool/result.h"

namespace kuv::run {
namespace {

using namespace std::chrono_literals;
using agent::Calls;
using agent::Hangs;
using agent::Says;

// A tool that holds its call until the test opens the gate.
class Gate {
 public:
  tool::Loadout Loadout() {
    tool::Loadout l;
    tool::Schema s;
    s.Name = "wait_here";
    s.FriendlyName = "Wait here";
    s.InputSchema = R"({"type":"object"})";
    s.Kind = std::string(tool::kBuiltin);
    s.Risk = std::string(tool::kReadOnly);
    l.Schemas = {s};
    tool::Schema note = s;
    note.Name = "send_note";
    note.RequiresApproval = true;
    l.Schemas.push_back(note);
    l.Handlers["wait_here"] = [this](const base::Context&, const tool::Call&) {
      std::unique_lock lock(mu_);
      entered_ = true;
      cv_.notify_all();
      cv_.wait(lock, [this] { return open_; });
      return tool::Success(base::Json{{"waited", true}});
    };
    l.Handlers["send_note"] = [](const base::Context&, const tool::Call&) {
      return tool::Success(base::Json{{"sent", true}});
    };
    tool::Schema clock = s;
    clock.Name = "current_time";
    clock.FriendlyName = "Current time";
    l.Schemas.push_back(clock);
    l.Handlers["current_time"] = [](const base::Context&, const tool::Call&) {
      return tool::Success(base::Json{{"now", "2026-03-03T12:00:00Z"}});
    };
    return l;
  }
  void WaitEntered() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return entered_; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false;
  bool open_ = false;
};

class ManagerTest : public agent::testkit::RuntimeTest {
 protected:
  std::unique_ptr<Manager> MakeManager(ManagerTiming timing = {}) {
    runner = MakeRunner();
    return std::make_unique<Manager>(*store, runner, nullptr, logging::Logger(), timing);
  }

  // Waits (at most a few seconds) until the condition holds.
  template <typename F>
  bool Eventually(F&& condition) {
    for (int i = 0; i < 500; ++i) {
      if (condition()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return condition();
  }

  // The frames of a run, once it has ended.
  std::vector<chat::Frame> FramesOf(run::Run& run) {
    EXPECT_TRUE(Eventually([&] { return run.Done(); }));
    return run.Frames();
  }

  std::string RunStatus(const std::string& uid) { return Text("SELECT status FROM agent_runs WHERE uid = ?", uid); }

  std::shared_ptr<agent::Runner> runner;
};

TEST_F(ManagerTest, RunsATurnAndRecordsHowItEnded) {
  Gate gate;
  provider->Add(Calls({{"t1", "current_time", "{}"}}));
  provider->Add(Says({"It is ", "noon."}));
  auto m = MakeManager();
  std::atomic<int> started{0}, ended{0};
  std::string ended_status;
  m->OnTurnChange([&](bool s, int64_t) { (s ? started : ended)++; });
  m->OnTurnEnded([&](const agent::Turn&, const std::string& status) { ended_status = status; });
  const int64_t session = MakeSession();

  auto run = m->Start(ctx, NewTurn(session, "What time is it?", gate.Loadout()));
  ASSERT_TRUE(run.has_value()) << run.error().Message();
  EXPECT_TRUE((*run)->UID().starts_with("run_"));
  auto frames = FramesOf(**run);
  std::vector<std::string> types;
  for (const auto& f : frames) types.push_back(f.Type);
  EXPECT_EQ(types, (std::vector<std::string>{"tool_preparing", "tool", "delta", "delta", "result"}));
  EXPECT_EQ(frames.back().Index, 4);
  EXPECT_EQ(*frames.back().Message, "It is noon.");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM model_calls WHERE session_id = ?", session), 2);
  ASSERT_TRUE(Eventually([&] { return RunStatus((*run)->UID()) == "completed"; }));
  EXPECT_TRUE(Eventually([&] { return ended == 1; }));
  EXPECT_EQ(started, 1);
  EXPECT_EQ(ended_status, "completed");
  EXPECT_EQ(m->Get((*run)->UID()), *run);
  EXPECT_EQ(m->Latest(session), *run);
  EXPECT_FALSE(m->Answering(session));
  EXPECT_FALSE(m->Cancel(session));  // done: nothing to cancel
}

TEST_F(ManagerTest, ASecondTurnOfABusyConversationWaitsThenRuns) {
  Gate gate;
  provider->Add(Calls({{"g1", "wait_here", "{}"}}));
  provider->Add(Says({"First done."}));
  provider->Add(Says({"Second done."}));
  auto m = MakeManager();
  const int64_t session = MakeSession();

  auto first = m->Start(ctx, NewTurn(session, "First", gate.Loadout()));
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  gate.WaitEntered();
  EXPECT_TRUE(m->Answering(session));
  EXPECT_EQ(m->Live(), 1);
  EXPECT_EQ(m->Running(workspace_id), 1);

  auto refused = m->Start(ctx, NewTurn(session, "Now!"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(base::Is(refused.error(), ErrAnswering));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_runs WHERE session_id = ?", session), 1);

  m->Schedule(NewTurn(session, "Second"));
  EXPECT_TRUE(m->Busy(session));
  EXPECT_EQ(m->Latest(session), *first);  // still queued behind the first

  gate.Open();
  ASSERT_TRUE(Eventually([&] {
    auto latest = m->Latest(session);
    return latest && latest != *first && latest->Done();
  }));
  auto second = m->Latest(session);
  EXPECT_EQ(second->Frames().back().Type, "result");
  EXPECT_EQ(*second->Frames().back().Message, "Second done.");
  EXPECT_TRUE(Eventually([&] { return RunStatus(second->UID()) == "completed"; }));
  EXPECT_EQ(RunStatus((*first)->UID()), "completed");
  EXPECT_FALSE(m->Busy(session));

  // The person's two messages and both answers, in order.
  auto steps = store->Agent().Transcript(ctx, session);
  ASSERT_TRUE(steps.has_value());
  std::vector<std::string> texts;
  for (const auto& s : *steps) {
    if (!s.Text.empty()) texts.push_back(s.Text);
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"First", "First done.", "Second", "Second done."}));
}

TEST_F(ManagerTest, AParkedTurnKeepsQueuedTurnsWaiting) {
  Gate gate;
  provider->Add(Calls({{"n1", "send_note", "{}"}}));
  auto m = MakeManager();
  const int64_t session = MakeSession();

  auto run = m->Start(ctx, NewTurn(session, "Send it", gate.Loadout()));
  ASSERT_TRUE(run.has_value());
  auto frames = FramesOf(**run);
  EXPECT_EQ(frames.back().Type, "confirm_request");
  EXPECT_TRUE(Eventually([&] { return RunStatus((*run)->UID()) == "waiting_approval"; }));

  m->Schedule(NewTurn(session, "Anything else?"));
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(m->Busy(session));
  EXPECT_FALSE(m->Answering(session));
  EXPECT_EQ(m->Latest(session), *run);
}

TEST_F(ManagerTest, ShutdownCancelsRunningTurnsAndMarksThem) {
  provider->Add(Hangs({"Thinking it over"}));
  auto m = MakeManager({.DrainPoll = 10ms});
  std::string ended_status;
  m->OnTurnEnded([&](const agent::Turn&, const std::string& status) { ended_status = status; });
  const int64_t session = MakeSession();
  auto run = m->Start(ctx, NewTurn(session, "Take your time"));
  ASSERT_TRUE(run.has_value());
  ASSERT_TRUE(Eventually([&] { return !(*run)->Frames().empty(); }));

  m->Quiesce();
  auto refused = m->Start(ctx, NewTurn(MakeSession(), "Hello?"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(base::Is(refused.error(), ErrRestarting));
  auto held = m->Hold(session);
  ASSERT_FALSE(held.has_value());
  EXPECT_TRUE(base::Is(held.error(), ErrRestarting));
  auto [short_ctx, cancel] = base::WithTimeout(ctx, 50ms);
  EXPECT_FALSE(m->DrainForShutdown(short_ctx));
  cancel();

  m->Shutdown();
  auto frames = FramesOf(**run);
  EXPECT_EQ(frames.back().Type, "error");
  EXPECT_EQ(*frames.back().Message, "This turn was stopped.");
  EXPECT_TRUE(m->DrainForShutdown(ctx));
  EXPECT_TRUE(Eventually([&] { return RunStatus((*run)->UID()) == "cancelled"; }));
  EXPECT_TRUE(Eventually([&] { return ended_status == "cancelled"; }));
  EXPECT_EQ(Text("SELECT status FROM agent_sessions WHERE id = ?", session), "cancelled");
  // What the model had said is kept.
  auto steps = store->Agent().Transcript(ctx, session);
  ASSERT_TRUE(steps.has_value());
  ASSERT_EQ(steps->size(), 2u);
  EXPECT_EQ((*steps)[1].Text, "Thinking it over");
  EXPECT_TRUE((*steps)[1].Partial);
}

// An asynchronous tool that is slow to notice the turn was stopped and
// writes to the store after it did: the manager's end waits for it, so the
// store can go right after.
TEST_F(ManagerTest, ShutdownWaitsForAnAsynchronousToolTheTurnStoppedWaitingFor) {
  std::atomic<bool> entered{false};
  std::atomic<bool> finished{false};
  std::atomic<bool> store_gone{false};
  std::atomic<bool> touched_after{false};
  sqlstore::SQLStore* st = store.get();
  const int64_t session = MakeSession();
  tool::Loadout l;
  tool::Schema slow;
  slow.Name = "slow_lookup";
  slow.InputSchema = R"({"type":"object"})";
  slow.Kind = std::string(tool::kBuiltin);
  slow.Risk = std::string(tool::kReadOnly);
  slow.Async = true;
  slow.AsyncTimeout = 30s;
  l.Schemas = {slow};
  l.Handlers["slow_lookup"] = [&, st, session](const base::Context& c, const tool::Call& call) {
    entered = true;
    c.Wait();
    std::this_thread::sleep_for(200ms);
    if (store_gone) touched_after = true;
    auto read = st->Agent().GetSession(base::Context::Background(), call.WorkspaceID, session);
    finished = true;
    if (!read) return tool::Failed(read.error().Message());
    return tool::Success(base::Json{{"status", read->Status}});
  };
  provider->Add(Calls({{"slow_1", "slow_lookup", "{}"}}));
  auto m = MakeManager();
  auto run = m->Start(ctx, NewTurn(session, "Look it up", l));
  ASSERT_TRUE(run.has_value());
  ASSERT_TRUE(Eventually([&] { return entered.load(); }));

  m.reset();  // refuses new turns, cancels the live one, waits
  EXPECT_TRUE(finished.load()) << "the manager ended while a tool of its turn still ran";
  store_gone = true;
  (void)store->Close();
  store.reset();
  runner.reset();
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(touched_after.load());
  EXPECT_EQ(*(*run)->Frames().back().Message, "This turn was stopped.");
}

TEST_F(ManagerTest, ATurnThatGoesQuietIsEnded) {
  provider->Add(Hangs());
  auto m = MakeManager({.QuietLimit = 150ms, .QuietCheck = 20ms});
  const int64_t session = MakeSession();
  auto run = m->Start(ctx, NewTurn(session, "Hello?"));
  ASSERT_TRUE(run.has_value());
  auto frames = FramesOf(**run);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(*frames.back().Message, "This turn was stopped.");
  EXPECT_TRUE(Eventually([&] { return RunStatus((*run)->UID()) == "cancelled"; }));
}

TEST_F(ManagerTest, HoldsRefuseNewTurnsUntilReleased) {
  provider->Add(Says({"Queued answer."}));
  auto m = MakeManager();
  const int64_t session = MakeSession();

  auto hold = m->Hold(session);
  ASSERT_TRUE(hold.has_value());
  EXPECT_TRUE(m->Holding(session));
  EXPECT_TRUE(m->Compacting(session));
  auto twice = m->Hold(session);
  ASSERT_FALSE(twice.has_value());
  EXPECT_TRUE(base::Is(twice.error(), ErrCompacting));
  auto refused = m->Start(ctx, NewTurn(session, "Now"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(base::Is(refused.error(), ErrCompacting));

  m->Schedule(NewTurn(session, "Later"));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(m->Latest(session), nullptr);

  (*hold)();  // the queued turn starts now
  ASSERT_TRUE(Eventually([&] { return m->Latest(session) && m->Latest(session)->Done(); }));
  auto later = m->Hold(session);
  ASSERT_TRUE(later.has_value());
  (*hold)();  // a second release of the first hold changes nothing
  EXPECT_TRUE(m->Holding(session));
  (*later)();
  EXPECT_FALSE(m->Holding(session));

  auto mark = m->CompactingInTurn(session);
  EXPECT_TRUE(m->Compacting(session));
  EXPECT_FALSE(m->Holding(session));
  mark();
  EXPECT_FALSE(m->Compacting(session));
}

TEST_F(ManagerTest, FinishedRunsAreForgottenAfterAWhile) {
  provider->Add(Says({"One."}));
  provider->Add(Hangs());
  auto m = MakeManager({.KeepAfterEnd = 200ms});
  const int64_t session = MakeSession();
  auto first = m->Start(ctx, NewTurn(session, "1"));
  ASSERT_TRUE(first.has_value());
  FramesOf(**first);
  ASSERT_TRUE(Eventually([&] { return RunStatus((*first)->UID()) == "completed"; }));
  auto second = m->Start(ctx, NewTurn(session, "2"));
  ASSERT_TRUE(second.has_value()) << second.error().Message();
  EXPECT_EQ(m->Get((*first)->UID()), *first);
  ASSERT_TRUE(Eventually([&] { return m->Get((*first)->UID()) == nullptr; }));
  EXPECT_EQ(m->Latest(session), *second);  // the old run's eviction leaves the new one
  EXPECT_TRUE(m->Cancel(session));
  ASSERT_TRUE(Eventually([&] { return m->Latest(session) == nullptr; }));
}

TEST_F(ManagerTest, RecoverOrphansMarksWhatADeadProcessLeft) {
  const int64_t session = MakeSession();
  Exec(
      "INSERT INTO agent_runs (uid, workspace_id, session_id, user_id, status, created_at) "
      "VALUES ('run_orphan', ?, ?, ?, 'running', UTC_TIMESTAMP(3))",
      workspace_id, session, user_id);
  model::AgentStep step;
  step.SessionID = session;
  step.Seq = 0;
  step.Kind = "assistant";
  model::ToolCall call;
  call.WorkspaceID = workspace_id;
  call.ToolCallID = "c1";
  call.ToolName = "query";
  call.Args = "{}";
  call.Status = "running";
  step.ToolCalls.push_back(call);
  ASSERT_TRUE(store->Agent().SaveStep(ctx, step).has_value());

  std::vector<std::string> lines;
  auto log = logging::Logger::ToSink(logging::Level::kInfo, true, [&](std::string_view l) { lines.emplace_back(l); });
  ASSERT_TRUE(RecoverOrphans(ctx, *store, log).has_value());
  EXPECT_EQ(RunStatus("run_orphan"), "interrupted");
  EXPECT_EQ(Text("SELECT status FROM agent_tool_calls WHERE tool_call_id = 'c1'"), "failed");
  EXPECT_EQ(lines.size(), 2u);

  lines.clear();
  ASSERT_TRUE(RecoverOrphans(ctx, *store, log).has_value());
  EXPECT_TRUE(lines.empty());  // nothing left: nothing said
}

}  // namespace
}  // namespace kuv::run
