// The run manager turns a request for an answer into a run and sees it
// through: at most one live run per conversation, each turn a long task of
// the blocking pool with the per-turn hooks bound, the run recorded in the
// store with how it ended, turns queued until their conversation is free, holds
// against new turns while something else changes a conversation, a turn
// that has gone quiet ended, finished runs forgotten after a while, and a
// clean stop and recovery after a crash.
//
// One lock guards the manager's maps; it is never held across store calls,
// hooks or turns.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "agent/turn.h"
#include "base/context.h"
#include "base/error.h"
#include "base/executor.h"
#include "logging/logging.h"
#include "model/config_records.h"
#include "run/run.h"
#include "run/said.h"
#include "store/store.h"

namespace kuv::run {

// Refusals of a new turn, compared by identity.
extern const base::Error ErrRestarting;  // "run: this service is restarting"
extern const base::Error ErrAnswering;   // "run: this conversation is already answering"
extern const base::Error ErrCompacting;  // "run: this conversation is being compacted"
// The person, or their workspace, already runs as many turns as its share.
extern const base::Error ErrPersonBusy;     // "run: this person runs as many turns as they may"
extern const base::Error ErrWorkspaceBusy;  // "run: this workspace runs as many turns as it may"

// What executes one turn.
using Runner = agent::TurnRunner;

// Every wait of the manager, so tests can run in moments.
struct ManagerTiming {
  std::chrono::nanoseconds QuietLimit = std::chrono::minutes(30);     // a turn silent this long is ended
  std::chrono::nanoseconds QuietCheck = std::chrono::seconds(60);     // how often the watcher looks
  std::chrono::nanoseconds KeepAfterEnd = std::chrono::seconds(300);  // a settled run stays reachable
  std::chrono::nanoseconds StoreDeadline = std::chrono::seconds(5);   // store calls after a turn
  std::chrono::nanoseconds DrainPoll = std::chrono::milliseconds(100);
  // A queued turn refused because another process answers or holds its
  // conversation is tried again after RetryFirst, each next try waiting
  // twice as long up to RetryMost, until it starts.
  std::chrono::nanoseconds RetryFirst = std::chrono::milliseconds(100);
  std::chrono::nanoseconds RetryMost = std::chrono::seconds(2);
};

// How many turns may be live at once in one workspace and for one person in
// it. 0 takes the share from the blocking pool's places for long tasks: a
// workspace half of them, a person an eighth (at least four), so that one
// person never keeps another's turn waiting, nor one workspace another's.
struct TurnShares {
  int64_t Workspace = 0;
  int64_t Person = 0;
};

// Undoes a hold or a mark; only its first call acts.
using Release = std::function<void()>;

class Manager {
 public:
  Manager(store::Store& store, std::shared_ptr<Runner> runner, std::shared_ptr<Said> said, logging::Logger log,
          ManagerTiming timing = {}, TurnShares shares = {});
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;
  // Refuses new turns, cancels the live ones and waits for their tasks.
  ~Manager();

  // The hooks, set once at start-up before any turn runs; an unset hook is
  // skipped.
  void OnTurnStarted(std::function<void(const std::shared_ptr<Run>&, const agent::Turn&)> hook) {
    on_turn_started_ = std::move(hook);
  }
  void OnTurnChange(std::function<void(bool started, int64_t workspace_id)> hook) { on_turn_change_ = std::move(hook); }
  void OnFull(std::function<base::Result<bool>(const base::Context&, const agent::Turn&, const model::AIModel&,
                                               int64_t request_chars, int64_t floor_chars)>
                  hook) {
    on_full_ = std::move(hook);
  }
  void OnContext(std::function<void(int64_t workspace_id, int64_t user_id, int64_t conversation_id,
                                    const model::AIModel&, int64_t request_chars, int64_t base_chars)>
                     hook) {
    on_context_ = std::move(hook);
  }
  void OnNamed(std::function<void(int64_t workspace_id, int64_t user_id, int64_t conversation_id)> hook) {
    on_named_ = std::move(hook);
  }
  void OnTurnEnded(std::function<void(const agent::Turn&, const std::string& status)> hook) {
    on_turn_ended_ = std::move(hook);
  }
  // Hands the recording of each run's end to `hook`, called where the
  // turn-ended hook is: it writes the end with its own write of the
  // conversation (store::AgentStore::SettleChat) or through RecordEnd, so a
  // turn's last writes can share one transaction. Without it the manager
  // records the end as the turn settles.
  void OnTurnSettled(std::function<void(const agent::Turn&, const store::RunEnd& ended)> hook) {
    on_turn_settled_ = std::move(hook);
  }
  // Writes a run's end on its own; a failure is logged.
  void RecordEnd(const base::Context& ctx, const store::RunEnd& ended);

  // The other processes, set once at start-up before any turn runs; without
  // them only this process's runs are reachable.
  void SharesWith(std::shared_ptr<Peers> peers) { peers_ = std::move(peers); }

  // Starts the turn as a new run of its conversation. Refusals:
  // ErrRestarting, ErrCompacting, ErrAnswering, ErrPersonBusy,
  // ErrWorkspaceBusy; "where the turn starts: %w", "create run: %w".
  base::Result<std::shared_ptr<Run>> Start(const base::Context& ctx, agent::Turn turn);
  // Queues the turn and starts it as soon as its conversation is free. A
  // queued turn carries on its conversation's work and is not held to the
  // shares, though it counts in them.
  void Schedule(agent::Turn turn);
  // Starts the conversation's next queued turn if it is free.
  void Drain(int64_t conversation_id) { StartNextPending(conversation_id); }

  // Holds the conversation against new turns, here and, through the store,
  // on every other live process, until released (or until this process's
  // lease lapses). Refusals: ErrRestarting, ErrAnswering (a turn of this
  // process or of another one answers it), ErrCompacting (held already);
  // "hold in the store: %w".
  base::Result<Release> Hold(const base::Context& ctx, int64_t conversation_id);
  // Held by this process.
  bool Holding(int64_t conversation_id) const;
  // Marks a conversation as compacting inside its own running turn, here
  // and, through the store, for the other processes' eyes.
  Release CompactingInTurn(int64_t conversation_id);
  // Held or being compacted by this process.
  bool Compacting(int64_t conversation_id) const;
  // Compacting, or held by another live process; "read the holds of other
  // processes: %w".
  base::Result<bool> CompactingAnywhere(const base::Context& ctx, int64_t conversation_id);

  // The latest run exists and is not done.
  bool Answering(int64_t conversation_id) const;
  // Answering, or turns are queued.
  bool Busy(int64_t conversation_id) const;
  // Finished runs too, until forgotten; null when there is none.
  std::shared_ptr<Run> Get(const std::string& uid) const;
  std::shared_ptr<Run> Latest(int64_t conversation_id) const;
  // The run to listen to: the one named by `uid` (the conversation's
  // latest when empty), on this process or, with peers, a copy of one
  // another process runs or (with `ended_too`) ran within KeepAfterEnd;
  // null when there is none.
  base::Result<std::shared_ptr<Run>> Reach(const base::Context& ctx, int64_t workspace_id, int64_t conversation_id,
                                           const std::string& uid, bool ended_too);
  // The lease of another live process whose turn the conversation is
  // answering; empty when none is.
  base::Result<std::string> AnsweringElsewhere(const base::Context& ctx, int64_t conversation_id);
  // The person's conversations another live process answers.
  base::Result<std::set<int64_t>> AnsweredElsewhere(const base::Context& ctx, int64_t workspace_id, int64_t user_id);
  int64_t Running(int64_t workspace_id) const;
  // Runs started and not yet settled: a run counts until its outcome is
  // stored and the turn-ended hook has run.
  int64_t Live() const;
  // Cancels the latest run when it is not done; true when it did.
  bool Cancel(int64_t conversation_id);

  // Shut-down, in this order: refuse new turns and drop queued ones; wait
  // (false when the context ends first) until no run is live; cancel what
  // is left.
  void Quiesce();
  bool DrainForShutdown(const base::Context& ctx);
  void Shutdown();
  // All of it at once: quiesces, cancels what runs and waits for every turn
  // and the tasks they started, so nothing a turn's hooks use is needed
  // afterwards.
  void Stop();

 private:
  base::Result<std::shared_ptr<Run>> StartTurn(const base::Context& ctx, agent::Turn turn, bool held_to_share);
  // The refusal of a turn of the person beyond the shares, if any.
  std::optional<base::Error> OverShareLocked(int64_t workspace_id, int64_t user_id) const;
  // Counts a live turn in (+1) or out (-1) of its shares.
  void CountLocked(int64_t workspace_id, int64_t user_id, int64_t by);
  void Execute(base::Context run_ctx, base::CancelFunc cancel, std::shared_ptr<Run> run, agent::Turn turn);
  void Settle(const std::shared_ptr<Run>& run, const std::string& status);
  // An unexpired approval card waits in the conversation.
  bool CardWaiting(const base::Context& ctx, int64_t conversation_id);
  // Queues, first, a turn for what the person wrote too late for the turn
  // that just ended.
  void QueueWhatWasSaid(const base::Context& ctx, const agent::Turn& ended);
  void Evict(const std::shared_ptr<Run>& run);
  void EvictDue();
  void StartNextPending(int64_t conversation_id);
  // Tries the conversation's queued turns again after a while (another
  // process answers or holds it, and its end is heard nowhere here; or the
  // start failed). True when this begins a wait, false while one is armed
  // or the manager stops.
  bool RetryPendingLater(int64_t conversation_id);

  store::Store& store_;
  std::shared_ptr<Runner> runner_;
  std::shared_ptr<Said> said_;
  logging::Logger log_;
  const ManagerTiming timing_;
  const int64_t workspace_share_;
  const int64_t person_share_;

  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<Run>> by_uid_;
  std::map<int64_t, std::shared_ptr<Run>> by_chat_;
  bool quiescing_ = false;
  int64_t unsettled_ = 0;  // see Live
  // Live turns (as Live counts them) per workspace and per person; no entry
  // for none.
  std::map<int64_t, int64_t> live_in_workspace_;
  std::map<std::pair<int64_t, int64_t>, int64_t> live_of_person_;
  std::map<int64_t, std::deque<agent::Turn>> pending_;
  std::map<int64_t, bool> held_;
  std::map<int64_t, bool> compacting_;
  // The queued turns another process keeps waiting: the wait before their
  // next try, and whether a try is on its way.
  struct Retry {
    std::chrono::nanoseconds Wait{0};
    bool Armed = false;
  };
  std::map<int64_t, Retry> retry_;
  // Copies of other processes' runs by uid, with when they were first seen
  // done.
  struct Copy {
    std::shared_ptr<Run> Of;
    std::optional<std::chrono::steady_clock::time_point> DoneAt;
  };
  std::map<std::string, Copy> copies_;
  std::shared_ptr<Peers> peers_;

  std::function<void(const std::shared_ptr<Run>&, const agent::Turn&)> on_turn_started_;
  std::function<void(bool, int64_t)> on_turn_change_;
  std::function<base::Result<bool>(const base::Context&, const agent::Turn&, const model::AIModel&, int64_t, int64_t)>
      on_full_;
  std::function<void(int64_t, int64_t, int64_t, const model::AIModel&, int64_t, int64_t)> on_context_;
  std::function<void(int64_t, int64_t, int64_t)> on_named_;
  std::function<void(const agent::Turn&, const std::string&)> on_turn_ended_;
  std::function<void(const agent::Turn&, const store::RunEnd&)> on_turn_settled_;

  // Runs' turns still going, and the tasks they started through their
  // context; the destructor waits for them.
  std::shared_ptr<base::Tracker> tasks_ = std::make_shared<base::Tracker>();
  // Shut once the manager stops: a try of queued turns whose time comes
  // afterwards is dropped, and one already let through is in tasks_.
  struct RetryGate {
    std::mutex mu;
    bool shut = false;
  };
  std::shared_ptr<RetryGate> retry_gate_ = std::make_shared<RetryGate>();

  // Settled runs waiting to be forgotten.
  std::mutex evict_mu_;
  std::multimap<std::chrono::steady_clock::time_point, std::shared_ptr<Run>> evictions_;
  std::unique_ptr<base::Ticker> evictor_;
};

// At start-up, before anything is served: runs a dead process left
// "running" become "interrupted", its running tool calls failed and its
// holds of conversations let go. With the lease of the recovering process
// given, only what it may recover: runs and holds of no owner, of a lease
// it took over or of one that is gone, and tool calls no live process
// drives.
base::Result<void> RecoverOrphans(const base::Context& ctx, store::Store& store, const logging::Logger& log,
                                  const std::string& recovering = "");

}  // namespace kuv::run
