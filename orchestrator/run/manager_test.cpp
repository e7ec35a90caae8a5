// The run manager over the real turn runner, a scripted model and the test
// database: one live run per conversation, queued turns, holds, stopping
// and recovery.
#include "run/manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "agent/approval.h"
#include "agent/scripted.h"
#include "agent/testkit.h"
#include "store/parks/parks.h"
#include "testing/eventually.h"
#include "testing/loglines.h"
#include "tool/result.h"

namespace kuv::run {
namespace {

using kuv::testing::Eventually;

// A busy test server can take its time before a statement reaches a lock.
constexpr std::chrono::seconds kLockWaitLimit{60};

using namespace std::chrono_literals;
using agent::Calls;
using agent::FailsToOpen;
using agent::Hangs;
using agent::Says;

// A tool that holds its call until the test opens the gate.
class Gate {
 public:
  // Builds three tools from one base schema. Only send_note needs approval, so a turn that calls
  // it parks on a card, while wait_here and current_time run at once. The wait_here handler
  // captures this gate, so the gate must outlive any turn that may still call it.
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
    // The entry is announced before the wait begins, and waiting gives the mutex up, so
    // WaitEntered and Open can both take it meanwhile. The handler does not look at its context: a
    // stopped turn would still have its call sitting here until Open. Nothing sets open_ back, so
    // later calls pass straight through.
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
    // Copied from the base schema rather than from note, so this tool does not inherit the
    // approval requirement.
    tool::Schema clock = s;
    clock.Name = "current_time";
    clock.FriendlyName = "Current time";
    l.Schemas.push_back(clock);
    l.Handlers["current_time"] = [](const base::Context&, const tool::Call&) {
      return tool::Success(base::Json{{"now", "2026-03-03T12:00:00Z"}});
    };
    return l;
  }
  // Has no time limit, so the script must lead the turn to a wait_here call first. Once it
  // returns, the turn is known to be in the middle of a tool call and stays there until Open.
  void WaitEntered() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return entered_; });
  }
  // One condition variable serves both the entered and the open condition, so every waiter is
  // woken and checks its own flag.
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

// What the person writes while a turn runs, kept in memory. `after_take`
// runs after every Take with its number (from 1), so a test can write at an
// exact moment of the turn.
class Words final : public Said {
 public:
  void Add(int64_t conv, std::string text) {
    std::lock_guard lock(mu_);
    words_[conv].push_back({std::move(text), {}});
  }
  // Empties the conversation's list under the lock, but calls the hook after the lock is released,
  // because a hook may call Add, which takes the same mutex. Words added by the hook are not part
  // of this result; they wait for the next Take.
  std::vector<agent::Heard> Take(const base::Context&, int64_t conv) override {
    std::vector<agent::Heard> taken;
    int n = 0;
    {
      std::lock_guard lock(mu_);
      taken = std::exchange(words_[conv], {});
      n = ++takes_;
    }
    if (after_take) after_take(n);
    return taken;
  }
  size_t Waiting(int64_t conv) {
    std::lock_guard lock(mu_);
    return words_[conv].size();
  }

  // Take reads this without the lock, so set it while no turn can be calling Take.
  std::function<void(int)> after_take;

 private:
  std::mutex mu_;
  std::map<int64_t, std::vector<agent::Heard>> words_;
  // Counts over all conversations together, so a test that relies on an exact number should keep
  // to a single conversation.
  int takes_ = 0;
};

// Fixture for tests that run real turns against a scripted model. Steps are added to the provider
// in the order in which the turns will ask for them: a turn with one tool call uses two, the call
// and then the answer, so a queued turn's answer must be added after those of the turn ahead of
// it.
class ManagerTest : public agent::testkit::RuntimeTest {
 protected:
  // Replaces the fixture's runner as well. A test can then give the same runner to a second
  // manager, or ask it which conversations it still keeps.
  std::unique_ptr<Manager> MakeManager(ManagerTiming timing = {}, std::shared_ptr<Said> said = nullptr,
                                       TurnShares shares = {}) {
    runner = MakeRunner();
    return std::make_unique<Manager>(*store, runner, std::move(said), logging::Logger(), timing, shares);
  }

  // A connection of its own that holds a lock until Release, so that the
  // manager's next statement needing it waits; SomeoneWaits reports when
  // one does.
  class Blocker {
   public:
    // The connection is kept for the blocker's whole life, because both table locks and the row
    // locks of an open transaction belong to the connection that took them. The statements run in
    // the order given, so BEGIN has to come before the update whose lock it keeps.
    Blocker(store::sqldb::DB& db, const base::Context& ctx, std::vector<std::string> take, std::string release)
        : ctx_(ctx), release_(std::move(release)) {
      auto conn = db.Raw(ctx);
      EXPECT_TRUE(conn.has_value()) << conn.error().Message();
      conn_.emplace(std::move(*conn));
      for (const auto& sql : take) {
        auto r = conn_->ExecText(ctx, sql);
        EXPECT_TRUE(r.has_value()) << sql << ": " << r.error().Message();
      }
    }
    ~Blocker() { Release(); }
    // Can be called more than once: the first call drops the connection, and later ones, including
    // the destructor's, return at the check. The release statement goes out first, while the
    // connection that owns the lock is still at hand.
    void Release() {
      if (!conn_) return;
      (void)conn_->ExecText(ctx_, release_);
      conn_.reset();
    }

   private:
    base::Context ctx_;
    std::string release_;
    std::optional<store::sqldb::Conn> conn_;
  };
  // A write lock stops other connections from reading the table as well as writing it, so a
  // manager is held up even where it only looks something up. The name is joined into the
  // statement because a table name cannot be a bound parameter.
  std::unique_ptr<Blocker> LockTable(const std::string& table) {
    return std::make_unique<Blocker>(store->DB(), ctx, std::vector<std::string>{"LOCK TABLES " + table + " WRITE"},
                                     "UNLOCK TABLES");
  }
  // Setting the status to itself changes nothing but takes the row's exclusive lock, which lasts
  // until the transaction is rolled back. Plain reads of the row still get through; another update
  // of it waits.
  std::unique_ptr<Blocker> LockRun(const std::string& uid) {
    return std::make_unique<Blocker>(
        store->DB(), ctx,
        std::vector<std::string>{"BEGIN", "UPDATE agent_runs SET status = status WHERE uid = '" + uid + "'"},
        "ROLLBACK");
  }
  // Looks for both kinds of wait the blockers cause. Waits for LockTable show in the process
  // list's state column; waits for LockRun are row locks and have to be read out of the engine's
  // status text.
  bool SomeoneWaits() {
    // Only this test's database: tests running beside it wait for locks too.
    if (Count("SELECT COUNT(*) FROM information_schema.processlist WHERE db = DATABASE() AND state LIKE "
              "'Waiting for table%'") > 0) {
      return true;
    }
    // Row locks, from the engine's own report: information_schema.innodb_trx
    // can leave out a statement that waits for its first lock.
    std::string type, name, status;
    auto read = store->DB().QueryRow(ctx, "SHOW ENGINE INNODB STATUS").Scan(type, name, status);
    EXPECT_TRUE(read.has_value()) << read.error().Message();
    constexpr std::string_view kThread = "MariaDB thread id ";
    // Each waiting transaction is matched with the first thread id printed after it, and that id
    // is then checked against this test's database. The search moves on by one character so that
    // it passes the match it has just handled.
    for (size_t at = status.find("LOCK WAIT"); at != std::string::npos; at = status.find("LOCK WAIT", at + 1)) {
      const size_t id_at = status.find(kThread, at);
      // With no thread id after this position there is none after a later one either, so the
      // search can end.
      if (id_at == std::string::npos) break;
      // Reading stops at the first character that is not a digit: from "MariaDB thread id 57, OS"
      // it gets 57.
      const int64_t thread = std::atoll(status.c_str() + id_at + kThread.size());
      if (Count("SELECT COUNT(*) FROM information_schema.processlist WHERE id = ? AND db = DATABASE()", thread) > 0) {
        return true;
      }
    }
    return false;
  }

  // The token of the card that ends the run's frames.
  std::string CardToken(run::Run& run) {
    // Waits for the run to end first, since the card is expected as its last frame. The token is
    // what a test later hashes to claim the parked call.
    auto frames = FramesOf(run);
    EXPECT_EQ(frames.back().Type, "confirm_request");
    return (*frames.back().Message)["token"].get<std::string>();
  }

  // The frames of a run, once it has ended.
  std::vector<chat::Frame> FramesOf(run::Run& run) {
    // A run is done once its last frame is written, which can be before its status reaches the
    // database. Tests therefore poll RunStatus separately instead of reading it once after this.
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
  // The hooks run on the manager's threads while the test polls, so the counters are atomic and
  // the status string has its own mutex.
  std::atomic<int> started{0}, ended{0};
  std::mutex ended_mu;
  std::string ended_status;
  m->OnTurnChange([&](bool s, int64_t) { (s ? started : ended)++; });
  m->OnTurnEnded([&](const agent::Turn&, const std::string& status) {
    std::lock_guard lock(ended_mu);
    ended_status = status;
  });
  const int64_t session = MakeSession();

  auto run = m->Start(ctx, NewTurn(session, "What time is it?", gate.Loadout()));
  ASSERT_TRUE(run.has_value()) << run.error().Message();
  EXPECT_TRUE((*run)->UID().starts_with("run_"));
  auto frames = FramesOf(**run);
  std::vector<std::string> types;
  for (const auto& f : frames) types.push_back(f.Type);
  EXPECT_EQ(types, (std::vector<std::string>{"tool_preparing", "tool", "delta", "delta", "result"}));
  // Frame indexes start at 0, so the last of these five frames has index 4.
  EXPECT_EQ(frames.back().Index, 4);
  EXPECT_EQ(*frames.back().Message, "It is noon.");
  // One model call asked for the tool and a second wrote the answer from its result.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM model_calls WHERE session_id = ?", session), 2);
  ASSERT_TRUE(Eventually([&] { return RunStatus((*run)->UID()) == "completed"; }));
  EXPECT_TRUE(Eventually([&] { return ended == 1; }));
  EXPECT_EQ(started, 1);
  // The turn-ended hook runs after the status is stored.
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard lock(ended_mu);
    return ended_status == "completed";
  }));
  // A finished run can still be looked up for a while by its id and as the conversation's latest,
  // which lets a late reader fetch its frames. It no longer counts as answering.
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
  // From here the first turn is held inside its tool, so everything checked before the gate opens
  // meets a conversation that is certainly busy.
  gate.WaitEntered();
  EXPECT_TRUE(m->Answering(session));
  EXPECT_EQ(m->Live(), 1);
  EXPECT_EQ(m->Running(workspace_id), 1);

  // Start refuses a busy conversation outright, while Schedule below takes the turn and lets it
  // wait. The refusal must come before a run record is written, which the count of 1 confirms.
  auto refused = m->Start(ctx, NewTurn(session, "Now!"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(base::Is(refused.error(), ErrAnswering));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_runs WHERE session_id = ?", session), 1);

  m->Schedule(NewTurn(session, "Second"));
  EXPECT_TRUE(m->Busy(session));
  EXPECT_EQ(m->Latest(session), *first);  // still queued behind the first

  gate.Open();
  // Comparing with the first run matters: it stays the latest until the second starts, and would
  // satisfy Done by itself as soon as its own answer is finished.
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
    // A step that only calls a tool has no text. Leaving those out reduces the transcript to what
    // was said.
    if (!s.Text.empty()) texts.push_back(s.Text);
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"First", "First done.", "Second", "Second done."}));
}

// Two processes on one database, each with its lease: a turn queued on one
// while the other answers or holds the conversation starts, once, soon
// after the other's turn or hold ends, though nothing happens on the
// process that queued it.
TEST_F(ManagerTest, ATurnQueuedWhileAnotherProcessKeepsTheConversationStartsOnceItLetsGo) {
  auto other_store = store::sqlstore::Open(ctx, tdb->Dsn());
  ASSERT_TRUE(other_store.has_value()) << other_store.error().Message();
  // Each store begins a lease under its own name, so the runs they write carry different owners.
  // The last count in the loop uses that to tell which process ran the queued turn.
  ASSERT_TRUE(store->Leases().Begin(ctx, "server", "here", 1).has_value());
  ASSERT_TRUE((*other_store)->Leases().Begin(ctx, "server", "there", 2).has_value());
  ManagerTiming timing;
  // The second manager hears nothing when the first lets go; it finds out by trying again. Short
  // intervals keep that from slowing the test.
  timing.RetryFirst = 20ms;
  timing.RetryMost = 100ms;
  auto here = MakeManager(timing);
  // Shares the runner, and with it the scripted model, with the first manager. What differs is the
  // store it was given and so the lease it works under.
  auto there = std::make_unique<Manager>(**other_store, runner, nullptr, logging::Logger(), timing);

  for (const bool by_hold : {false, true}) {
    SCOPED_TRACE(by_hold ? "the other holds it" : "the other answers it");
    const int64_t session = MakeSession();
    // The provider lives through both cases and its requests add up, so each case measures from
    // where it began.
    const size_t asked_before = provider->Requests().size();
    Gate gate;
    Release hold = [] {};
    if (by_hold) {
      auto held = here->Hold(ctx, session);
      ASSERT_TRUE(held.has_value()) << held.error().Message();
      hold = *held;
    } else {
      provider->Add(Calls({{"g1", "wait_here", "{}"}}));
      provider->Add(Says({"First done."}));
      ASSERT_TRUE(here->Start(ctx, NewTurn(session, "First", gate.Loadout())).has_value());
      gate.WaitEntered();
    }
    provider->Add(Says({"Queued done."}));

    there->Schedule(NewTurn(session, "Queued"));
    EXPECT_TRUE(there->Busy(session));
    EXPECT_EQ(there->Latest(session), nullptr);
    // A hold writes no run record, so that case has 0 rows; the other has the one row of the first
    // turn. In both, the queued turn has not written its own yet.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_runs WHERE session_id = ?", session), by_hold ? 0 : 1);

    if (by_hold) {
      hold();
    } else {
      gate.Open();
    }
    ASSERT_TRUE(Eventually([&] { return there->Latest(session) && there->Latest(session)->Done(); }));
    auto queued = there->Latest(session);
    EXPECT_EQ(*queued->Frames().back().Message, "Queued done.");
    EXPECT_TRUE(Eventually([&] { return RunStatus(queued->UID()) == "completed"; }));
    EXPECT_FALSE(there->Busy(session));
    // The queued turn asked the model once, after the other process's turn.
    EXPECT_EQ(provider->Requests().size() - asked_before, by_hold ? 1u : 3u);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_runs WHERE session_id = ? AND owner = ?", session,
                    (*other_store)->Leases().Mine()),
              1);
  }
  // The managers go before the second store is closed, because one of them was built on a
  // reference to it.
  there.reset();
  here.reset();
  static_cast<void>((*other_store)->Close());
}

// A queued turn whose start the database refuses for a while (here a
// trigger refuses every new run) is tried again until it starts: the
// person's message was taken and is answered, not left waiting for a next
// turn of the conversation that may never come.
TEST_F(ManagerTest, AQueuedTurnTheDatabaseRefusedIsTriedAgainUntilItStarts) {
  testing::LogLines log;
  ManagerTiming timing;
  timing.RetryFirst = 20ms;
  timing.RetryMost = 100ms;
  runner = MakeRunner();
  // Built by hand, since MakeManager passes a plain logger and this test has to read what the
  // manager logs.
  auto m = std::make_unique<Manager>(*store, runner, nullptr, log.Log(), timing);
  const int64_t session = MakeSession();
  Gate gate;
  provider->Add(Calls({{"g1", "wait_here", "{}"}}));
  provider->Add(Says({"First done."}));
  provider->Add(Says({"Queued done."}));
  auto first = m->Start(ctx, NewTurn(session, "First", gate.Loadout()));
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  gate.WaitEntered();
  m->Schedule(NewTurn(session, "Queued"));

  // Added while the gate holds the first turn, whose run record is already stored. From here each
  // insert into agent_runs fails, so the queued turn is the one refused.
  Exec(
      "CREATE TRIGGER refuse_runs BEFORE INSERT ON agent_runs FOR EACH ROW "
      "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'no new runs for a moment'");
  gate.Open();
  // The trigger may go only after a refusal has been logged. Dropped earlier, the queued turn
  // could start at its first attempt and the test would pass without any second try.
  ASSERT_TRUE(Eventually([&] { return log.Has("a queued turn could not start; it is tried again"); })) << log.Text();
  EXPECT_TRUE(m->Busy(session));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_runs WHERE session_id = ?", session), 1);
  Exec("DROP TRIGGER refuse_runs");

  ASSERT_TRUE(Eventually([&] {
    auto latest = m->Latest(session);
    return latest && latest != *first && latest->Done();
  }));
  auto queued = m->Latest(session);
  EXPECT_EQ(*queued->Frames().back().Message, "Queued done.");
  EXPECT_TRUE(Eventually([&] { return RunStatus(queued->UID()) == "completed"; }));
  EXPECT_FALSE(m->Busy(session));
}

// A compaction one process runs, held or inside its turn, shows on another
// process of the database as it does on its own, until it ends.
TEST_F(ManagerTest, ACompactionShowsOnEveryProcess) {
  auto other_store = store::sqlstore::Open(ctx, tdb->Dsn());
  ASSERT_TRUE(other_store.has_value()) << other_store.error().Message();
  ASSERT_TRUE(store->Leases().Begin(ctx, "server", "here", 1).has_value());
  ASSERT_TRUE((*other_store)->Leases().Begin(ctx, "server", "there", 2).has_value());
  auto here = MakeManager();
  auto there = std::make_unique<Manager>(**other_store, runner, nullptr, logging::Logger());
  const int64_t session = MakeSession();
  // Asks through the database, unlike Compacting, which answers for one manager alone. If the
  // lookup fails the test is marked as failed and the answer counts as false, so the remaining
  // checks still run.
  const auto shown = [&](Manager& m) {
    auto compacting = m.CompactingAnywhere(ctx, session);
    EXPECT_TRUE(compacting.has_value()) << compacting.error().Message();
    return compacting.value_or(false);
  };
  EXPECT_FALSE(shown(*here));
  EXPECT_FALSE(shown(*there));

  auto hold = here->Hold(ctx, session);
  ASSERT_TRUE(hold.has_value()) << hold.error().Message();
  EXPECT_TRUE(shown(*here));
  EXPECT_TRUE(shown(*there));
  EXPECT_FALSE(there->Compacting(session));  // this process's own word
  (*hold)();
  EXPECT_FALSE(shown(*there));

  // Marks a compaction that happens inside a turn, without taking a hold. The returned function
  // removes the mark, and both processes must then stop showing it.
  Release mark = here->CompactingInTurn(session);
  EXPECT_TRUE(shown(*here));
  EXPECT_TRUE(shown(*there));
  mark();
  EXPECT_FALSE(shown(*here));
  EXPECT_FALSE(shown(*there));
  there.reset();
  here.reset();
  static_cast<void>((*other_store)->Close());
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
  // The approval status is stored after the card's frame is written, so the test waits for it
  // before queueing a turn behind it.
  EXPECT_TRUE(Eventually([&] { return RunStatus((*run)->UID()) == "waiting_approval"; }));

  m->Schedule(NewTurn(session, "Anything else?"));
  // Nothing signals that a turn did not start, so the test leaves time for a wrong start to show.
  // The conversation is then busy because a turn is queued, yet nothing in it is being answered.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(m->Busy(session));
  EXPECT_FALSE(m->Answering(session));
  EXPECT_EQ(m->Latest(session), *run);
}

// With a settling hook, a run's end is the hook's to record: the manager
// hands it over with the run's own id and status and writes nothing itself.
TEST_F(ManagerTest, ARunsEndHandedToTheSettlingIsLeftToIt) {
  struct Case {
    std::string name;
    agent::ScriptedStep step;
    std::string status;
  };
  const Case cases[] = {
      {"answered", Says({"Hello."}), "completed"},
      {"the model fails", FailsToOpen(base::Errorf("the vendor is down")), "failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    provider->Add(c.step);
    auto m = MakeManager();
    std::mutex mu;
    std::vector<store::RunEnd> handed;
    // Keeps a copy of each record handed over, so that the test can later pass the very same one
    // to RecordEnd.
    m->OnTurnSettled([&](const agent::Turn&, const store::RunEnd& ended) {
      std::lock_guard lock(mu);
      handed.push_back(ended);
    });
    auto run = m->Start(ctx, NewTurn(MakeSession(), "Hi"));
    ASSERT_TRUE(run.has_value()) << run.error().Message();
    // Waiting for the live count rather than for the run to be done matters here: the hook is
    // called after the last frame, and the record is read right below.
    ASSERT_TRUE(Eventually([&] { return m->Live() == 0; }));
    {
      std::lock_guard lock(mu);
      ASSERT_EQ(handed.size(), 1u);
      EXPECT_EQ(handed[0].RunID, (*run)->ID());
      EXPECT_EQ(handed[0].Status, c.status);
    }
    // The row still holds the status it was given at the start, which shows that the manager wrote
    // nothing. RecordEnd with the handed record then brings it to the case's final status.
    EXPECT_EQ(RunStatus((*run)->UID()), "running");
    m->RecordEnd(ctx, handed[0]);
    EXPECT_EQ(RunStatus((*run)->UID()), c.status);
  }
}

TEST_F(ManagerTest, ShutdownCancelsRunningTurnsAndMarksThem) {
  provider->Add(Hangs({"Thinking it over"}));
  auto m = MakeManager({.DrainPoll = 10ms});
  std::string ended_status;
  m->OnTurnEnded([&](const agent::Turn&, const std::string& status) { ended_status = status; });
  const int64_t session = MakeSession();
  auto run = m->Start(ctx, NewTurn(session, "Take your time"));
  ASSERT_TRUE(run.has_value());
  // Waits for the first piece of text before stopping, so that there is a partial answer for the
  // transcript checks at the end.
  ASSERT_TRUE(Eventually([&] { return !(*run)->Frames().empty(); }));

  // Quiescing turns away new turns and holds but leaves the live turn running. The hanging turn
  // cannot finish by itself, so the 50 ms drain that follows must give up and return false.
  m->Quiesce();
  auto refused = m->Start(ctx, NewTurn(MakeSession(), "Hello?"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(base::Is(refused.error(), ErrRestarting));
  auto held = m->Hold(ctx, session);
  ASSERT_FALSE(held.has_value());
  EXPECT_TRUE(base::Is(held.error(), ErrRestarting));
  auto [short_ctx, cancel] = base::WithTimeout(ctx, 50ms);
  EXPECT_FALSE(m->DrainForShutdown(short_ctx));
  cancel();

  // This is the step that cancels the live turn; the drain after it can then succeed.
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
  // The two steps are the person's message and the cut-off answer, which is stored with its
  // partial flag set.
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
  // A plain pointer for the handler to use, because the fixture's owning pointer is reset later in
  // the test.
  store::sqlstore::SQLStore* held = store.get();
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
  l.Handlers["slow_lookup"] = [&, held, session](const base::Context& c, const tool::Call& call) {
    entered = true;
    // Returns when the turn's context is cancelled. The sleep after it makes the tool outlast the
    // stop by 200 ms, the span in which the manager's end has to wait.
    c.Wait();
    std::this_thread::sleep_for(200ms);
    if (store_gone) touched_after = true;
    // The call's own context is cancelled by now, so the read uses a fresh one. It has to reach
    // the store for the test to mean anything.
    auto read = held->Agent().GetSession(base::Context::Background(), call.WorkspaceID, session);
    finished = true;
    if (!read) return tool::Failed(read.error().Message());
    return tool::Success(base::Json{{"status", read->Status}});
  };
  provider->Add(Calls({{"slow_1", "slow_lookup", "{}"}}));
  auto m = MakeManager();
  auto run = m->Start(ctx, NewTurn(session, "Look it up", l));
  ASSERT_TRUE(run.has_value());
  // The manager may go only once the tool is running; otherwise there would be nothing for its end
  // to wait for.
  ASSERT_TRUE(Eventually([&] { return entered.load(); }));

  m.reset();  // refuses new turns, cancels the live one, waits
  EXPECT_TRUE(finished.load()) << "the manager ended while a tool of its turn still ran";
  store_gone = true;
  (void)store->Close();
  store.reset();
  runner.reset();
  // Longer than the tool's 200 ms, so a tool left running would wake within this pause and set
  // touched_after.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(touched_after.load());
  EXPECT_EQ(*(*run)->Frames().back().Message, "This turn was stopped.");
}

TEST_F(ManagerTest, ATurnThatGoesQuietIsEnded) {
  // Hangs with no text at all, so no frame breaks the silence. With a limit of 150 ms and checks
  // 20 ms apart, the turn is stopped soon after the limit, and the stop message is its last frame.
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

  // A hold shows as holding and as compacting at once, which is why a second hold and a direct
  // start both meet the same refusal. A scheduled turn is accepted and waits for the release.
  auto hold = m->Hold(ctx, session);
  ASSERT_TRUE(hold.has_value());
  EXPECT_TRUE(m->Holding(session));
  EXPECT_TRUE(m->Compacting(session));
  auto twice = m->Hold(ctx, session);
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
  auto later = m->Hold(ctx, session);
  ASSERT_TRUE(later.has_value());
  (*hold)();  // a second release of the first hold changes nothing
  EXPECT_TRUE(m->Holding(session));
  (*later)();
  EXPECT_FALSE(m->Holding(session));

  // The mark of a turn that compacts by itself sets Compacting but not Holding, so callers can
  // tell the two apart.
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
  // Has to start within the 200 ms for which the first run is kept, so that both are known at once
  // and the first one's removal happens while the second is the latest.
  auto second = m->Start(ctx, NewTurn(session, "2"));
  ASSERT_TRUE(second.has_value()) << second.error().Message();
  EXPECT_EQ(m->Get((*first)->UID()), *first);
  ASSERT_TRUE(Eventually([&] { return m->Get((*first)->UID()) == nullptr; }));
  EXPECT_EQ(m->Latest(session), *second);  // the old run's eviction leaves the new one
  // The second run hangs, so it has to be stopped before it can count as finished. Its own 200 ms
  // then pass and the conversation has no latest run left.
  EXPECT_TRUE(m->Cancel(session));
  ASSERT_TRUE(Eventually([&] { return m->Latest(session) == nullptr; }));
}

// The runner keeps a conversation's messages for its next turn; once the
// manager forgets the conversation's last run, they go as well, so that the
// conversations a server has served do not stay in its memory.
TEST_F(ManagerTest, ForgettingAConversationsLastRunLetsGoOfWhatItsNextTurnWouldReuse) {
  constexpr int kConversations = 3;
  for (int i = 0; i < kConversations; ++i) provider->Add(Says({"Done."}));
  auto m = MakeManager({.KeepAfterEnd = 300ms});
  std::vector<std::shared_ptr<run::Run>> runs;
  for (int i = 0; i < kConversations; ++i) {
    // Each run gets a conversation of its own. In a shared one the runner would keep a single set
    // of messages and the count of 3 below could not be reached.
    auto run = m->Start(ctx, NewTurn(MakeSession(), "Go."));
    ASSERT_TRUE(run.has_value()) << run.error().Message();
    FramesOf(**run);
    runs.push_back(*run);
  }
  ASSERT_TRUE(Eventually([&] { return m->Live() == 0; }));
  // No run is live any more, but the 300 ms have not passed yet, so all three conversations should
  // still be kept.
  EXPECT_EQ(runner->KeptConversations(), static_cast<size_t>(kConversations));
  ASSERT_TRUE(Eventually([&] {
    return std::all_of(runs.begin(), runs.end(), [&](const auto& r) { return m->Get(r->UID()) == nullptr; });
  }));
  EXPECT_TRUE(Eventually([&] { return runner->KeptConversations() == 0; }));
}

// A person runs at most their share of turns at once and a workspace at
// most its own; a turn beyond is refused until one of them settles. A turn
// the manager queued itself carries on a conversation's work and starts
// whatever the share says.
TEST_F(ManagerTest, TurnsBeyondThePersonsOrTheWorkspacesShareAreRefused) {
  // One hanging step for each turn that does start: three at first, one after the cancel and the
  // queued one. Refused turns never reach the model and use none.
  for (int i = 0; i < 5; ++i) provider->Add(Hangs());
  auto m = MakeManager({}, nullptr, {.Workspace = 3, .Person = 2});
  model::User other;
  other.Email = "other@example.com";
  other.Name = "Other";
  other.Status = "active";
  ASSERT_TRUE(store->Users().Create(ctx, other, {}).has_value());
  ASSERT_TRUE(store->Workspaces().SetMembers(ctx, other.ID, {workspace_id}).has_value());
  auto turn_of = [&](int64_t person) {
    // Every turn gets a new conversation, so a refusal can come from the shares and not from a
    // conversation that is already answering.
    model::AgentSession s;
    s.WorkspaceID = workspace_id;
    s.UserID = person;
    s.Channel = "chat";
    EXPECT_TRUE(store->Agent().CreateSession(ctx, s).has_value());
    agent::Turn t = NewTurn(s.ID, "Go on.");
    t.UserID = person;
    return t;
  };
  // Gives back the refusal's own text, so that a failed check shows which of the two limits spoke.
  auto refusal = [&](const agent::Turn& t) -> std::string {
    auto r = m->Start(ctx, t);
    if (r) return "started";
    return std::string(r.error().Message());
  };

  auto first = m->Start(ctx, turn_of(user_id));
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_EQ(refusal(turn_of(user_id)), "started");
  // The person has 2 of 2 turns while the workspace has 2 of 3, so it is the person's limit that
  // refuses. Once the other person starts one, the workspace is at 3 of 3, and their next turn is
  // refused for the workspace although they have only 1 of 2.
  EXPECT_EQ(refusal(turn_of(user_id)), ErrPersonBusy.Message());
  EXPECT_EQ(refusal(turn_of(other.ID)), "started");
  EXPECT_EQ(refusal(turn_of(other.ID)), ErrWorkspaceBusy.Message());
  EXPECT_EQ(m->Live(), 3);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_runs WHERE workspace_id = ?", workspace_id), 3);

  ASSERT_TRUE(m->Cancel((*first)->SessionID()));
  // A cancelled turn gives its place back when it settles, not when Cancel returns. The first
  // person then fills the free place, at 2 of 2 again, and the workspace is back at 3.
  ASSERT_TRUE(Eventually([&] { return m->Live() == 2; }));
  EXPECT_EQ(refusal(turn_of(user_id)), "started");
  EXPECT_EQ(refusal(turn_of(other.ID)), ErrWorkspaceBusy.Message());

  const agent::Turn queued = turn_of(user_id);
  m->Schedule(queued);
  EXPECT_TRUE(Eventually([&] { return m->Answering(queued.SessionID); }));
  // Four live turns against a workspace share of 3, and three for this person against a share of
  // 2: the queued turn passed both limits.
  EXPECT_EQ(m->Live(), 4);
}

TEST_F(ManagerTest, RecoverOrphansMarksWhatADeadProcessLeft) {
  const int64_t session = MakeSession();
  // Written straight into the table, because a run started through a manager would have a live
  // process behind it and would not be left over.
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
  // A second pass must find nothing to change, so recovery can be repeated at any start without
  // marking or logging the same work again.
  ASSERT_TRUE(RecoverOrphans(ctx, *store, log).has_value());
  EXPECT_TRUE(lines.empty());  // nothing left: nothing said
}

TEST_F(ManagerTest, AStoppedTurnEndsStoppedUnlessALiveCardWaits) {
  struct Case {
    std::string name;
    bool live_card;  // an unexpired approval card waits in the conversation
    std::string run_status;
    std::string last_frame;  // the run's last frame's message
    bool queued_turn_runs;
  };
  // Both cases set the conversation's status to waiting for approval; only the card's expiry
  // differs. The open card comes last because its queued turn never takes the "Next answer." step,
  // which would otherwise be served to the first turn of a following case.
  const Case cases[] = {
      {"a status left by an expired card", false, "cancelled", "This turn was stopped.", true},
      {"a card still open", true, "waiting_approval", "Thinking", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    provider->Add(Hangs({"Thinking"}));
    provider->Add(Says({"Next answer."}));
    auto m = MakeManager();
    const int64_t session = MakeSession();
    model::ParkSnapshot card;
    card.TokenHash = agent::HashToken("kuv_cf_" + c.name);
    card.WorkspaceID = workspace_id;
    card.SessionID = session;
    card.UserID = user_id;
    card.ModelID = model_id;
    card.ToolName = "send_note";
    card.ToolCallID = "old_call";
    card.ToolArgs = "{}";
    // One hour ahead makes the card live and one hour back makes it expired. The cast brings the
    // system clock's time to the precision that base::Time stores.
    card.ExpiresAt = std::chrono::time_point_cast<base::Time::duration>(
        std::chrono::system_clock::now() + (c.live_card ? std::chrono::hours(1) : -std::chrono::hours(1)));
    ASSERT_TRUE(store::parks::Of(*store).CreatePark(ctx, card).has_value());
    ASSERT_TRUE(store->Agent().SetSessionStatus(ctx, session, "waiting_approval").has_value());

    auto run = m->Start(ctx, NewTurn(session, "Go on"));
    ASSERT_TRUE(run.has_value()) << run.error().Message();
    ASSERT_TRUE(Eventually([&] { return !(*run)->Frames().empty(); }));
    // Queued before the cancel, so the turn is already waiting when the stopped run ends and the
    // manager decides whether the next may start.
    m->Schedule(NewTurn(session, "And then?"));
    EXPECT_TRUE(m->Cancel(session));

    auto frames = FramesOf(**run);
    // With an open card the run ends as waiting, not as stopped, so no stop message follows and
    // the streamed "Thinking" remains the last frame.
    EXPECT_EQ(*frames.back().Message, c.last_frame);
    EXPECT_TRUE(Eventually([&] { return RunStatus((*run)->UID()) == c.run_status; }));
    if (c.queued_turn_runs) {
      ASSERT_TRUE(Eventually([&] {
        auto latest = m->Latest(session);
        return latest && latest != *run && latest->Done();
      }));
      EXPECT_EQ(*m->Latest(session)->Frames().back().Message, "Next answer.");
      EXPECT_TRUE(Eventually([&] { return !m->Busy(session); }));
    } else {
      std::this_thread::sleep_for(100ms);
      EXPECT_TRUE(m->Busy(session));  // the queued turn waits for the card
      EXPECT_EQ(m->Latest(session), *run);
      EXPECT_EQ(Text("SELECT status FROM agent_sessions WHERE id = ?", session), "waiting_approval");
    }
  }
}

TEST_F(ManagerTest, WordsWrittenWhileTheAnswerIsWrittenAreAnsweredAtOnce) {
  provider->Add(Says({"First answer."}));
  provider->Add(Says({"Second answer."}));
  auto words = std::make_shared<Words>();
  auto m = MakeManager({}, words);
  const int64_t session = MakeSession();
  // The turn looks at what was said before its model step and once more
  // after the answer; the person writes just after that last look.
  words->after_take = [&](int n) {
    // Writes once, at the second look. Adding at each look would give every new turn words to
    // follow up, and the conversation would not come to rest.
    if (n == 2) words->Add(session, "And another thing");
  };

  auto first = m->Start(ctx, NewTurn(session, "Hello"));
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_EQ(*FramesOf(**first).back().Message, "First answer.");
  ASSERT_TRUE(Eventually([&] {
    auto latest = m->Latest(session);
    return latest && latest != *first && latest->Done();
  }));
  auto second = m->Latest(session);
  std::vector<std::string> types;
  for (const auto& f : second->Frames()) types.push_back(f.Type);
  // This turn was started by the manager from the waiting words, so its frames open with those
  // words before the answer.
  EXPECT_EQ(types, (std::vector<std::string>{"said", "delta", "result"}));
  EXPECT_EQ(*second->Frames().back().Message, "Second answer.");
  EXPECT_TRUE(Eventually([&] { return RunStatus(second->UID()) == "completed"; }));
  EXPECT_EQ(words->Waiting(session), 0u);

  auto steps = store->Agent().Transcript(ctx, session);
  ASSERT_TRUE(steps.has_value());
  std::vector<std::string> texts;
  for (const auto& s : *steps) texts.push_back(s.Text);
  EXPECT_EQ(texts, (std::vector<std::string>{"Hello", "First answer.", "And another thing", "Second answer."}));
  // The words reached the model as the last message of its request, in the person's role.
  EXPECT_EQ(provider->Requests().back().Messages.back().Role, "user");
}

TEST_F(ManagerTest, WordsWrittenIntoAStoppedTurnWaitForTheNextOne) {
  provider->Add(Hangs({"Thinking"}));
  auto words = std::make_shared<Words>();
  auto m = MakeManager({}, words);
  const int64_t session = MakeSession();
  auto run = m->Start(ctx, NewTurn(session, "Go on"));
  ASSERT_TRUE(run.has_value());
  ASSERT_TRUE(Eventually([&] { return !(*run)->Frames().empty(); }));
  // The hanging turn has already begun its model step, so it does not take these words before it
  // is stopped.
  words->Add(session, "Stop, never mind");
  EXPECT_TRUE(m->Cancel(session));
  FramesOf(**run);
  EXPECT_TRUE(Eventually([&] { return RunStatus((*run)->UID()) == "cancelled"; }));
  // Allows time for a wrong follow-up turn to appear. The stopped run must remain the latest, and
  // the one message must still be waiting.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(m->Latest(session), *run);  // no turn of its own
  EXPECT_EQ(words->Waiting(session), 1u);
}

TEST_F(ManagerTest, DrainingWaitsUntilEveryOutcomeIsStored) {
  Gate gate;
  provider->Add(Calls({{"g1", "wait_here", "{}"}}));
  provider->Add(Says({"Done."}));
  std::mutex hook_mu;
  std::condition_variable hook_cv;
  bool hook_entered = false, hook_open = false;
  // The status write waits for the locked row at least as long as the test
  // looks for its wait.
  auto m = MakeManager({.StoreDeadline = kLockWaitLimit, .DrainPoll = 5ms});
  // Whatever assertion ends the test early, the hook lets the turn finish,
  // so the manager's end does not wait for it for ever.
  struct OpenOnExit {
    std::mutex& mu;
    std::condition_variable& cv;
    bool& open;
    // Declared after the manager, this object is destroyed before it. The hook is therefore free
    // by the time the manager's destructor waits for the turn.
    ~OpenOnExit() {
      {
        std::lock_guard lock(mu);
        open = true;
      }
      cv.notify_all();
    }
  } open_on_exit{hook_mu, hook_cv, hook_open};
  m->OnTurnEnded([&](const agent::Turn&, const std::string&) {
    std::unique_lock lock(hook_mu);
    hook_entered = true;
    hook_cv.notify_all();
    hook_cv.wait(lock, [&] { return hook_open; });
  });
  const int64_t session = MakeSession();
  auto run = m->Start(ctx, NewTurn(session, "Wait", gate.Loadout()));
  ASSERT_TRUE(run.has_value());
  gate.WaitEntered();

  // The run's status cannot be stored yet when its final frame is written.
  auto runs_locked = LockRun((*run)->UID());
  gate.Open();
  FramesOf(**run);
  m->Quiesce();
  // Tries a drain of 50 ms and reports whether it ran out of time. It is used at two points: while
  // the status write is blocked, and while the hook is still running.
  auto not_yet = [&] {
    auto [short_ctx, cancel] = base::WithTimeout(ctx, 50ms);
    bool drained = m->DrainForShutdown(short_ctx);
    cancel();
    return !drained;
  };
  // Makes sure that the status write has really reached the locked row. Without it the first drain
  // check could run before the write was even tried.
  ASSERT_TRUE(Eventually([&] { return SomeoneWaits(); }, kLockWaitLimit));
  EXPECT_TRUE(not_yet()) << "the outcome is not stored";
  runs_locked.reset();

  {
    std::unique_lock lock(hook_mu);
    // The hook is entered once the lock is gone and the status is stored, so the next check
    // concerns the hook alone.
    hook_cv.wait(lock, [&] { return hook_entered; });
  }
  EXPECT_TRUE(not_yet()) << "the turn-ended hook still runs";
  {
    std::lock_guard lock(hook_mu);
    hook_open = true;
  }
  hook_cv.notify_all();
  EXPECT_TRUE(m->DrainForShutdown(ctx));
  EXPECT_EQ(RunStatus((*run)->UID()), "completed");
}

TEST_F(ManagerTest, AStartUnderWayWhenQuiescingBeginsNeverRunsItsTurn) {
  struct Case {
    std::string name;
    std::string table;  // what the start waits for when quiescing begins
    bool refused;       // refused as restarting; otherwise counted and stopped
  };
  const Case cases[] = {
      {"reading where the turn starts", "agent_sessions", true},
      {"storing the run record", "agent_runs", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = MakeManager({.DrainPoll = 5ms});
    const int64_t session = MakeSession();
    // Locked before the starting thread exists, so the start is sure to stop at its first
    // statement on this table.
    auto lock = LockTable(c.table);
    // Filled by the starting thread and read only after the join, which is what makes the
    // unguarded access correct.
    std::optional<base::Result<std::shared_ptr<run::Run>>> started;
    std::thread starter([&] { started = m->Start(ctx, NewTurn(session, "Are you there?")); });
    ASSERT_TRUE(Eventually([&] { return SomeoneWaits(); }, kLockWaitLimit));
    m->Quiesce();
    // In this case the start had passed the quiescing check and counts as live, so the drain
    // fails. Shutdown has to come before the lock is released: the run is then already cancelled
    // when its record is stored, and its turn never asks the model.
    if (!c.refused) {
      auto [short_ctx, cancel] = base::WithTimeout(ctx, 50ms);
      EXPECT_FALSE(m->DrainForShutdown(short_ctx)) << "the starting run is live";
      cancel();
      m->Shutdown();
    }
    // Must come before the join, since the starting thread is waiting for this lock.
    lock.reset();
    starter.join();
    ASSERT_TRUE(started.has_value());
    if (c.refused) {
      ASSERT_FALSE(started->has_value());
      EXPECT_TRUE(base::Is(started->error(), ErrRestarting));
      EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_runs WHERE session_id = ?", session), 0);
      EXPECT_EQ(m->Latest(session), nullptr);
    } else {
      ASSERT_TRUE(started->has_value()) << started->error().Message();
      FramesOf(***started);
      EXPECT_TRUE(m->DrainForShutdown(ctx));
      EXPECT_EQ(RunStatus((**started)->UID()), "cancelled");
    }
    EXPECT_TRUE(provider->Requests().empty()) << "the model was asked";
  }
}

// While the answer after a tool call streams, a reader who opens the
// conversation finds the person's message and the call once each: in the
// stored steps below the resume point or in the frames after it.
TEST_F(ManagerTest, AReaderOpeningMidTurnSeesEachStepOnce) {
  Gate gate;
  provider->Add(Calls({{"t1", "current_time", "{}"}}));
  provider->Add(Hangs({"Thinking"}));
  auto m = MakeManager();
  const int64_t session = MakeSession();
  auto run = m->Start(ctx, NewTurn(session, "What time is it?", gate.Loadout()));
  ASSERT_TRUE(run.has_value()) << run.error().Message();
  // Once this text has streamed, the tool call is finished and the second model step is under way,
  // which is the moment the reader is meant to arrive.
  ASSERT_TRUE(Eventually([&] {
    for (const auto& f : (*run)->Frames()) {
      if (f.Type == "delta" && f.Message && *f.Message == "Thinking") return true;
    }
    return false;
  }));

  // Taken before the transcript is read. A step stored between the two reads has a Seq at or above
  // Before, so it is skipped below and counted from the frames instead of twice.
  const ResumePoint point = (*run)->Resume();
  auto steps = store->Agent().Transcript(ctx, session);
  ASSERT_TRUE(steps.has_value());
  int asked = 0, called = 0, answering = 0;
  for (const auto& step : *steps) {
    if (step.Seq >= point.Before) continue;
    asked += step.Kind == "user" && step.Text == "What time is it?" ? 1 : 0;
    for (const auto& call : step.ToolCalls) called += call.ToolCallID == "t1" && call.Resolved() ? 1 : 0;
    answering += step.Text == "Thinking" ? 1 : 0;
  }
  // Frames up to the resume index are covered by the stored steps. The counters run on from the
  // loop above, so a total of 1 means neither missed nor shown twice.
  for (const auto& f : (*run)->Frames()) {
    if (f.Index <= point.Index) continue;
    if (f.Type == "tool" && (*f.Message)["call_id"] == "t1") ++called;
    if (f.Type == "delta" && *f.Message == "Thinking") ++answering;
  }
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(called, 1);
  EXPECT_EQ(answering, 1);
  EXPECT_TRUE(m->Cancel(session));
  EXPECT_TRUE(Eventually([&] { return RunStatus((*run)->UID()) == "cancelled"; }));
}

TEST_F(ManagerTest, AResumedTurnShowsTheApprovedOutcomeOnce) {
  Gate gate;
  provider->Add(Calls({{"n1", "send_note", "{}"}}));
  // Meant for the resumed turn: the first turn ends at the card after using one step.
  provider->Add(Says({"Sent."}));
  auto words = std::make_shared<Words>();
  auto m = MakeManager({}, words);
  const int64_t session = MakeSession();
  auto parked = m->Start(ctx, NewTurn(session, "Send it", gate.Loadout()));
  ASSERT_TRUE(parked.has_value());
  const std::string token = CardToken(**parked);
  // The card's frame can be out before the run has settled, so the claim waits until the waiting
  // status is stored.
  ASSERT_TRUE(Eventually([&] { return RunStatus((*parked)->UID()) == "waiting_approval"; }));
  // The parked call is found by the hash of the token, so the plain token from the card is hashed
  // first.
  auto claimed = store::parks::Of(*store).ClaimPark(ctx, agent::HashToken(token), "approved", workspace_id, user_id);
  ASSERT_TRUE(claimed.has_value()) << claimed.error().Message();

  // The resumed turn holds at its first look at what was said: the approved
  // call has run and its frame is written, no model step has begun.
  std::mutex mu;
  std::condition_variable cv;
  bool held = false, holding = false, go = false;
  // Ignores the number it is given, because the count runs on from the first turn. The held flag
  // picks out the first look after this point, and later looks pass without waiting.
  words->after_take = [&](int) {
    std::unique_lock lock(mu);
    if (std::exchange(held, true)) return;
    holding = true;
    cv.notify_all();
    cv.wait(lock, [&] { return go; });
  };
  // The text is empty because a resumed turn brings no new message. It carries the claimed card,
  // the approval and the token instead.
  agent::Turn resume = NewTurn(session, "", gate.Loadout());
  resume.Resume = agent::Resume{*claimed, true, token};
  auto resumed = m->Start(ctx, resume);
  ASSERT_TRUE(resumed.has_value()) << resumed.error().Message();
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return holding; });
  }

  // A reader opening the conversation now: the stored steps below the
  // resume point, then the frames after it.
  const ResumePoint point = (*resumed)->Resume();
  auto steps = store->Agent().Transcript(ctx, session);
  ASSERT_TRUE(steps.has_value());
  int shown = 0;
  for (const auto& step : *steps) {
    if (step.Seq >= point.Before) continue;
    for (const auto& call : step.ToolCalls) shown += call.ToolCallID == "n1" && call.Resolved() ? 1 : 0;
  }
  for (const auto& f : (*resumed)->Frames()) {
    if (f.Index > point.Index && f.Type == "tool" && (*f.Message)["call_id"] == "n1") ++shown;
  }
  // The approved call must show either as a resolved stored step or as a tool frame after the
  // resume point. A total of 0 would mean that the reader misses the outcome, and 2 that it
  // appears twice.
  EXPECT_EQ(shown, 1);
  {
    // Lets the held turn go on to its model step. Until this is set the turn stays inside Take,
    // and waiting for its frames would not end.
    std::lock_guard lock(mu);
    go = true;
  }
  cv.notify_all();
  EXPECT_EQ(*FramesOf(**resumed).back().Message, "Sent.");
}

}  // namespace
}  // namespace kuv::run
