#include "run/manager.h"

#include <algorithm>
#include <atomic>

#include "base/clock.h"
#include "base/executor.h"
#include "chat/stream.h"
#include "model/ids.h"
#include "store/errors/errors.h"
#include "store/parks/parks.h"

namespace kuv::run {

using namespace std::chrono_literals;

const base::Error ErrRestarting = base::Error::Sentinel("run: this service is restarting");
const base::Error ErrAnswering = base::Error::Sentinel("run: this conversation is already answering");
const base::Error ErrCompacting = base::Error::Sentinel("run: this conversation is being compacted");
const base::Error ErrPersonBusy = base::Error::Sentinel("run: this person runs as many turns as they may");
const base::Error ErrWorkspaceBusy = base::Error::Sentinel("run: this workspace runs as many turns as it may");

namespace {

// An operation whose first call alone acts, whoever calls it.
Release Once(std::function<void()> fn) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  return [done, fn = std::move(fn)] {
    if (!done->exchange(true)) fn();
  };
}

int64_t PersonShare(const TurnShares& shares) {
  if (shares.Person > 0) return shares.Person;
  return std::max<int64_t>(4, static_cast<int64_t>(base::Executor::Process().LongLimit()) / 8);
}

int64_t WorkspaceShare(const TurnShares& shares) {
  if (shares.Workspace > 0) return shares.Workspace;
  return std::max(PersonShare(shares), static_cast<int64_t>(base::Executor::Process().LongLimit()) / 2);
}

}  // namespace

Manager::Manager(store::Store& store, std::shared_ptr<Runner> runner, std::shared_ptr<Said> said, logging::Logger log,
                 ManagerTiming timing, TurnShares shares)
    : store_(store),
      runner_(std::move(runner)),
      said_(std::move(said)),
      log_(std::move(log)),
      timing_(timing),
      workspace_share_(WorkspaceShare(shares)),
      person_share_(PersonShare(shares)) {
  // Settled runs are forgotten by a timer of the I/O thread that looks at
  // them four times per KeepAfterEnd.
  evictor_ = std::make_unique<base::Ticker>(std::max<base::Duration>(timing_.KeepAfterEnd / 4, 1ms), [this] {
    EvictDue();
    return true;
  });
}

Manager::~Manager() {
  Stop();
  evictor_->Stop();
}

void Manager::Stop() {
  Quiesce();
  {
    std::lock_guard shut(retry_gate_->mu);
    retry_gate_->shut = true;
  }
  Shutdown();
  // The turns, and any task a turn started and stopped waiting for.
  tasks_->Wait();
}

std::optional<base::Error> Manager::OverShareLocked(int64_t workspace_id, int64_t user_id) const {
  if (auto it = live_of_person_.find({workspace_id, user_id});
      it != live_of_person_.end() && it->second >= person_share_) {
    return ErrPersonBusy;
  }
  if (auto it = live_in_workspace_.find(workspace_id);
      it != live_in_workspace_.end() && it->second >= workspace_share_) {
    return ErrWorkspaceBusy;
  }
  return std::nullopt;
}

void Manager::CountLocked(int64_t workspace_id, int64_t user_id, int64_t by) {
  unsettled_ += by;
  auto& in_workspace = live_in_workspace_[workspace_id];
  in_workspace += by;
  if (in_workspace == 0) live_in_workspace_.erase(workspace_id);
  auto& of_person = live_of_person_[{workspace_id, user_id}];
  of_person += by;
  if (of_person == 0) live_of_person_.erase({workspace_id, user_id});
}

base::Result<std::shared_ptr<Run>> Manager::Start(const base::Context& ctx, agent::Turn turn) {
  return StartTurn(ctx, std::move(turn), true);
}

base::Result<std::shared_ptr<Run>> Manager::StartTurn(const base::Context& ctx, agent::Turn turn, bool held_to_share) {
  const int64_t conv = turn.SessionID;
  {
    std::shared_lock lock(mu_);
    if (quiescing_) return base::Fail(ErrRestarting);
    if (held_.contains(conv)) return base::Fail(ErrCompacting);
    if (held_to_share) {
      if (auto over = OverShareLocked(turn.WorkspaceID, turn.UserID)) return base::Fail(*over);
    }
  }
  auto pending_seq = turn.PendingSeq ? base::Result<int64_t>(*turn.PendingSeq) : store_.Agent().PendingSeq(ctx, conv);
  if (!pending_seq) return base::Fail(base::Errorf("where the turn starts: {}", pending_seq.error()));
  auto uid = model::NewUID(model::kRunPrefix);
  if (!uid) return base::Fail(uid.error());

  std::optional<store::RunShares> shares;
  auto [run_ctx, cancel] = base::WithCancel(base::WithoutCancel(ctx));
  auto run = Run::New(*uid, conv, turn.UserID, turn.WorkspaceID, cancel);
  if (peers_) run->CopyTo(peers_);
  run->Recorded(*pending_seq);

  {
    std::unique_lock lock(mu_);
    // Quiescing may have begun while the start of the turn was read: a turn
    // registered after that would run on past the shutdown.
    if (quiescing_) {
      lock.unlock();
      cancel();
      return base::Fail(ErrRestarting);
    }
    if (held_.contains(conv)) {
      lock.unlock();
      cancel();
      return base::Fail(ErrCompacting);
    }
    if (auto it = by_chat_.find(conv); it != by_chat_.end() && !it->second->Done()) {
      lock.unlock();
      cancel();
      return base::Fail(ErrAnswering);
    }
    if (auto over = held_to_share ? OverShareLocked(turn.WorkspaceID, turn.UserID) : std::nullopt) {
      lock.unlock();
      cancel();
      return base::Fail(*over);
    }
    by_chat_[conv] = run;
    CountLocked(turn.WorkspaceID, turn.UserID, 1);
    if (held_to_share) {
      // The other live processes' turns count in the shares too, in the
      // store where the run is made.
      shares = store::RunShares{.Workspace = workspace_share_,
                                .Person = person_share_,
                                .HereInWorkspace = live_in_workspace_[turn.WorkspaceID],
                                .HereOfPerson = live_of_person_[{turn.WorkspaceID, turn.UserID}]};
    }
  }

  model::Run record;
  record.UID = run->UID();
  record.WorkspaceID = turn.WorkspaceID;
  record.SessionID = conv;
  record.UserID = turn.UserID;
  record.Owner = store_.Leases().Mine();
  record.Status = "running";
  if (auto r = store_.Runs().Create(ctx, record, shares ? &*shares : nullptr); !r) {
    {
      std::unique_lock lock(mu_);
      if (auto it = by_chat_.find(conv); it != by_chat_.end() && it->second == run) by_chat_.erase(it);
      CountLocked(turn.WorkspaceID, turn.UserID, -1);
    }
    run->End();
    cancel();
    StartNextPending(conv);
    // Another process answers the conversation: refused as a second turn
    // here is.
    if (base::Is(r.error(), store::ErrAnswering)) return base::Fail(ErrAnswering);
    if (base::Is(r.error(), store::ErrHeld)) return base::Fail(ErrCompacting);
    if (base::Is(r.error(), store::ErrPersonBusy)) return base::Fail(ErrPersonBusy);
    if (base::Is(r.error(), store::ErrWorkspaceBusy)) return base::Fail(ErrWorkspaceBusy);
    return base::Fail(base::Errorf("create run: {}", r.error()));
  }
  run->SetID(record.ID);
  {
    std::unique_lock lock(mu_);
    by_uid_[run->UID()] = run;
  }

  const int64_t ws = turn.WorkspaceID;
  const int64_t user = turn.UserID;
  if (said_) {
    // What the turn already carries (words taken for it when an earlier
    // turn ended) comes first.
    turn.Heard = [said = said_, heard_ctx = base::WithoutCancel(ctx), conv, carried = std::move(turn.Heard)] {
      std::vector<agent::Heard> heard = carried ? carried() : std::vector<agent::Heard>{};
      for (auto& h : said->Take(heard_ctx, conv)) heard.push_back(std::move(h));
      return heard;
    };
  }
  if (on_context_) {
    turn.ContextUsed = [hook = on_context_, ws, user, conv](const model::AIModel& m, int64_t request, int64_t base) {
      hook(ws, user, conv, m, request, base);
    };
  }
  if (on_named_) {
    turn.Named = [hook = on_named_, ws, user, conv] { hook(ws, user, conv); };
  }
  if (on_full_) {
    turn.CompactIfFull = [hook = on_full_, bound = turn](const base::Context& c, const model::AIModel& m,
                                                         int64_t request,
                                                         int64_t floor) { return hook(c, bound, m, request, floor); };
  }

  // A long task of the blocking pool; the tasks it starts through its
  // context are counted with it.
  tasks_->Add();
  base::Executor::Process().Spawn(
      [this, run_ctx = base::Track(run_ctx, tasks_), cancel, run, turn = std::move(turn)]() mutable {
        Execute(run_ctx, cancel, run, std::move(turn));
        tasks_->Done();
      },
      {ws, user});
  return run;
}

void Manager::Execute(base::Context run_ctx, base::CancelFunc cancel, std::shared_ptr<Run> run, agent::Turn turn) {
  const int64_t conv = turn.SessionID;
  log_.Info()
      .Str("run", run->UID())
      .Int("session_id", conv)
      .Int("workspace_id", turn.WorkspaceID)
      .Int("model_id", turn.ModelID)
      .Msg("turn started");
  if (on_turn_change_) on_turn_change_(true, turn.WorkspaceID);
  if (on_turn_started_) on_turn_started_(run, turn);

  chat::Stream stream(run, turn.Show.value_or(chat::Show{}));

  // The quiet watcher: a turn that writes nothing for the quiet limit is
  // ended; heartbeats of a running tool count as signs of life.
  base::Ticker watcher(timing_.QuietCheck, [this, run_ctx, cancel, &stream, &run, conv] {
    if (run_ctx.Done()) return false;
    base::Duration quiet = stream.QuietFor();
    if (quiet < timing_.QuietLimit) return true;
    log_.Warn()
        .Str("run", run->UID())
        .Int("session_id", conv)
        .Dur("quiet_for", quiet)
        .Msg("a turn went quiet; ending it");
    cancel();
    return false;
  });

  auto result = runner_->Run(run_ctx, stream, turn);
  std::string status = "completed";
  if (run_ctx.Done()) {
    status = "cancelled";
  } else if (!result) {
    log_.Error().Err(result.error()).Str("run", run->UID()).Int("session_id", conv).Msg("run failed");
    status = "failed";
  }

  auto [after_ctx, release_after] = base::WithTimeout(base::WithoutCancel(run_ctx), timing_.StoreDeadline);
  // A turn that answered left no card behind; any other end may have parked
  // (this turn or one of its agents), which the conversation's row says.
  if (!stream.Answered()) {
    if (auto session = store_.Agent().GetSession(after_ctx, turn.WorkspaceID, conv);
        session && session->Status == "waiting_approval" && CardWaiting(after_ctx, conv)) {
      status = "waiting_approval";
    }
  }
  if (status == "cancelled") {
    // Its listeners may be gone already; the status set below is what stays.
    if (auto told = stream.Error("This turn was stopped."); !told)
      log_.Debug().Err(told.error()).Str("run", run->UID()).Msg("the stop reached no listener");
    if (auto r = store_.Agent().SetSessionStatus(after_ctx, conv, "cancelled"); !r) {
      log_.Error().Err(r.error()).Str("run", run->UID()).Msg("mark session cancelled");
    }
  }
  Settle(run, status);
  if (status != "waiting_approval") {
    // Stopping a turn is not asked to answer: what the person wrote waits
    // for their next turn.
    if (status != "cancelled") QueueWhatWasSaid(after_ctx, turn);
    StartNextPending(conv);
  }
  if (on_turn_ended_) on_turn_ended_(turn, status);
  if (on_turn_settled_) on_turn_settled_(turn, store::RunEnd{run->ID(), status});
  {
    std::unique_lock lock(mu_);
    CountLocked(turn.WorkspaceID, turn.UserID, -1);
  }

  release_after();
  watcher.Stop();
  cancel();
}

bool Manager::CardWaiting(const base::Context& ctx, int64_t conv) {
  auto card = store::parks::Of(store_).PendingPark(ctx, conv);
  if (card) return true;
  if (base::Is(card.error(), store::ErrNotFound) || base::Is(card.error(), store::ErrExpired)) return false;
  // Unknown: the conversation's own word stands.
  log_.Warn().Err(card.error()).Int("session_id", conv).Msg("read pending park");
  return true;
}

void Manager::QueueWhatWasSaid(const base::Context& ctx, const agent::Turn& ended) {
  if (!said_) return;
  const int64_t conv = ended.SessionID;
  {
    std::shared_lock lock(mu_);
    if (quiescing_) return;
  }
  // Words that came after the turn's last look at what was said, while it
  // wrote its answer: a turn of their own answers them at once.
  std::vector<agent::Heard> words = said_->Take(ctx, conv);
  if (words.empty()) return;
  agent::Turn next = ended;
  next.Prompt.clear();
  next.Attachments.clear();
  next.Resume.reset();
  next.CompletedDelegationID = 0;
  next.CompletedFleetID = 0;
  next.Runbook = nullptr;
  next.NameConversation = false;
  next.PendingSeq.reset();
  next.Heard = [words = std::make_shared<std::vector<agent::Heard>>(std::move(words))] {
    return std::exchange(*words, {});
  };
  std::unique_lock lock(mu_);
  pending_[conv].push_front(std::move(next));
}

void Manager::Settle(const std::shared_ptr<Run>& run, const std::string& status) {
  log_.Info().Str("run", run->UID()).Int("session_id", run->SessionID()).Str("status", status).Msg("turn finished");
  if (on_turn_change_) on_turn_change_(false, run->WorkspaceID());
  run->End();
  if (!on_turn_settled_) {
    auto [ctx, release] = base::WithTimeout(base::Context::Background(), timing_.StoreDeadline);
    RecordEnd(ctx, store::RunEnd{run->ID(), status});
    release();
  }
  std::lock_guard lock(evict_mu_);
  evictions_.emplace(std::chrono::steady_clock::now() + timing_.KeepAfterEnd, run);
}

void Manager::RecordEnd(const base::Context& ctx, const store::RunEnd& ended) {
  if (auto r = store_.Runs().SetStatus(ctx, ended.RunID, ended.Status); !r) {
    log_.Error().Err(r.error()).Int("run_id", ended.RunID).Msg("record run status");
  }
}

void Manager::EvictDue() {
  std::vector<std::shared_ptr<Run>> due;
  {
    std::unique_lock lock(mu_);
    const auto now = std::chrono::steady_clock::now();
    for (auto it = copies_.begin(); it != copies_.end();) {
      Copy& copy = it->second;
      if (copy.Of->Done() && !copy.DoneAt) copy.DoneAt = now;
      it = copy.DoneAt && *copy.DoneAt + timing_.KeepAfterEnd <= now ? copies_.erase(it) : std::next(it);
    }
  }
  {
    std::lock_guard lock(evict_mu_);
    const auto now = std::chrono::steady_clock::now();
    while (!evictions_.empty() && evictions_.begin()->first <= now) {
      due.push_back(std::move(evictions_.begin()->second));
      evictions_.erase(evictions_.begin());
    }
  }
  for (const auto& run : due) Evict(run);
}

void Manager::Evict(const std::shared_ptr<Run>& run) {
  bool latest = false;
  {
    std::unique_lock lock(mu_);
    if (auto it = by_uid_.find(run->UID()); it != by_uid_.end() && it->second == run) by_uid_.erase(it);
    if (auto it = by_chat_.find(run->SessionID()); it != by_chat_.end() && it->second == run) {
      by_chat_.erase(it);
      latest = true;
    }
  }
  // Nothing of the conversation has run since: what the runner keeps of it
  // for a next turn goes too, or every conversation ever served would stay.
  if (latest) runner_->Forget(run->SessionID());
}

void Manager::Schedule(agent::Turn turn) {
  const int64_t conv = turn.SessionID;
  // Others may add to the conversation before a queued turn starts.
  turn.PendingSeq.reset();
  {
    std::unique_lock lock(mu_);
    pending_[conv].push_back(std::move(turn));
  }
  StartNextPending(conv);
}

void Manager::StartNextPending(int64_t conv) {
  {
    std::unique_lock lock(mu_);
    if (auto it = by_chat_.find(conv); it != by_chat_.end() && !it->second->Done()) return;
    auto queued = pending_.find(conv);
    if (queued == pending_.end() || queued->second.empty()) {
      if (auto retry = retry_.find(conv); retry != retry_.end() && !retry->second.Armed) retry_.erase(retry);
      return;
    }
  }
  {
    auto [ctx, release] = base::WithTimeout(base::Context::Background(), timing_.StoreDeadline);
    auto card = store::parks::Of(store_).PendingPark(ctx, conv);
    release();
    if (card) return;
    if (!base::Is(card.error(), store::ErrNotFound) && !base::Is(card.error(), store::ErrExpired)) {
      log_.Warn().Err(card.error()).Int("session_id", conv).Msg("drain: read pending park");
    }
  }
  agent::Turn next;
  {
    std::unique_lock lock(mu_);
    auto queued = pending_.find(conv);
    if (queued == pending_.end() || queued->second.empty()) return;
    next = std::move(queued->second.front());
    queued->second.pop_front();
    if (queued->second.empty()) pending_.erase(queued);
  }
  auto started = StartTurn(base::Context::Background(), next, false);
  if (started) {
    std::unique_lock lock(mu_);
    retry_.erase(conv);
    return;
  }
  const bool kept = base::Is(started.error(), ErrAnswering) || base::Is(started.error(), ErrCompacting);
  {
    std::unique_lock lock(mu_);
    pending_[conv].push_front(std::move(next));
  }
  if (kept) {
    // Refused while nothing of this process answers or holds the
    // conversation: another process keeps it, and its turn's or hold's end
    // would start nothing here.
    if (!Answering(conv) && !Holding(conv) && RetryPendingLater(conv)) {
      log_.Info().Int("session_id", conv).Msg("a queued turn waits while another process keeps its conversation");
    }
    return;
  }
  if (base::Is(started.error(), ErrRestarting)) return;
  // Refused for another reason, a database that did not answer for a
  // moment: the person's message was taken, so the turn is tried again,
  // less and less often, instead of waiting for the conversation's next
  // turn, which may never come.
  if (RetryPendingLater(conv)) {
    log_.Warn().Err(started.error()).Int("session_id", conv).Msg("a queued turn could not start; it is tried again");
  }
}

bool Manager::RetryPendingLater(int64_t conv) {
  std::chrono::nanoseconds wait{0};
  bool first = false;
  {
    std::unique_lock lock(mu_);
    if (quiescing_) return false;
    Retry& retry = retry_[conv];
    if (retry.Armed) return false;
    retry.Armed = true;
    first = retry.Wait.count() == 0;
    wait = first ? timing_.RetryFirst : retry.Wait;
    retry.Wait = std::min<std::chrono::nanoseconds>(wait * 2, timing_.RetryMost);
  }
  base::After(base::Context::Background(), wait, [this, conv, gate = retry_gate_, tasks = tasks_] {
    std::lock_guard shut(gate->mu);
    if (gate->shut) return;
    // Counted before the gate lets go, so that Stop waits for it.
    tasks->Add();
    base::Executor::Process().Post([this, conv, tasks] {
      {
        std::unique_lock lock(mu_);
        if (auto it = retry_.find(conv); it != retry_.end()) it->second.Armed = false;
      }
      StartNextPending(conv);
      tasks->Done();
    });
  });
  return first;
}

base::Result<Release> Manager::Hold(const base::Context& ctx, int64_t conv) {
  {
    std::unique_lock lock(mu_);
    if (quiescing_) return base::Fail(ErrRestarting);
    if (auto it = by_chat_.find(conv); it != by_chat_.end() && !it->second->Done()) return base::Fail(ErrAnswering);
    if (held_.contains(conv)) return base::Fail(ErrCompacting);
    held_[conv] = true;
  }
  auto let_go_here = [this, conv] {
    {
      std::unique_lock inner(mu_);
      held_.erase(conv);
    }
    StartNextPending(conv);
  };
  // The other processes see the hold in the store, where their turns are
  // made: a turn there waits or is refused as one here is.
  const std::string mine = store_.Leases().Mine();
  if (mine.empty()) return Once(std::move(let_go_here));
  if (auto r = store_.Runs().Hold(ctx, conv, mine); !r) {
    let_go_here();
    if (base::Is(r.error(), store::ErrAnswering)) return base::Fail(ErrAnswering);
    if (base::Is(r.error(), store::ErrHeld)) return base::Fail(ErrCompacting);
    return base::Fail(base::Errorf("hold in the store: {}", r.error()));
  }
  return Once([this, conv, mine, let_go_here = std::move(let_go_here)] {
    auto [unhold_ctx, release] = base::WithTimeout(base::Context::Background(), timing_.StoreDeadline);
    // A hold left behind lapses with this process's lease, or is taken
    // again by its next hold here.
    if (auto r = store_.Runs().Unhold(unhold_ctx, conv, mine); !r) {
      log_.Warn().Int("session_id", conv).Err(r.error()).Msg("let go of a conversation in the store");
    }
    release();
    let_go_here();
  });
}

bool Manager::Holding(int64_t conv) const {
  std::shared_lock lock(mu_);
  return held_.contains(conv);
}

Release Manager::CompactingInTurn(int64_t conv) {
  {
    std::unique_lock lock(mu_);
    compacting_[conv] = true;
  }
  // The other processes show the compaction from the store. The turn holds
  // the conversation against their turns already: the hold refuses nothing
  // more, and a failed one costs only what their pages show.
  const std::string mine = store_.Leases().Mine();
  bool stored = false;
  if (!mine.empty()) {
    auto [hold_ctx, release] = base::WithTimeout(base::Context::Background(), timing_.StoreDeadline);
    auto held = store_.Runs().Hold(hold_ctx, conv, mine);
    release();
    stored = held.has_value();
    if (!held) log_.Warn().Int("session_id", conv).Err(held.error()).Msg("show a compaction to the other processes");
  }
  return Once([this, conv, mine, stored] {
    if (stored) {
      auto [unhold_ctx, release] = base::WithTimeout(base::Context::Background(), timing_.StoreDeadline);
      if (auto r = store_.Runs().Unhold(unhold_ctx, conv, mine); !r) {
        log_.Warn().Int("session_id", conv).Err(r.error()).Msg("let go of a conversation in the store");
      }
      release();
    }
    std::unique_lock inner(mu_);
    compacting_.erase(conv);
  });
}

bool Manager::Compacting(int64_t conv) const {
  std::shared_lock lock(mu_);
  return held_.contains(conv) || compacting_.contains(conv);
}

base::Result<bool> Manager::CompactingAnywhere(const base::Context& ctx, int64_t conv) {
  if (Compacting(conv)) return true;
  // No other process holds a conversation this one answers (a hold is
  // refused while a live process answers, a turn while another holds), so
  // the meter pushed during a turn reads nothing from the store.
  if (Answering(conv)) return false;
  const std::string mine = store_.Leases().Mine();
  // Without a lease no other process holds anything.
  if (mine.empty()) return false;
  return store_.Runs().HeldElsewhere(ctx, conv, mine);
}

bool Manager::Answering(int64_t conv) const {
  std::shared_lock lock(mu_);
  auto it = by_chat_.find(conv);
  return it != by_chat_.end() && !it->second->Done();
}

bool Manager::Busy(int64_t conv) const {
  std::shared_lock lock(mu_);
  if (auto it = by_chat_.find(conv); it != by_chat_.end() && !it->second->Done()) return true;
  auto queued = pending_.find(conv);
  return queued != pending_.end() && !queued->second.empty();
}

std::shared_ptr<Run> Manager::Get(const std::string& uid) const {
  std::shared_lock lock(mu_);
  auto it = by_uid_.find(uid);
  return it == by_uid_.end() ? nullptr : it->second;
}

std::shared_ptr<Run> Manager::Latest(int64_t conv) const {
  std::shared_lock lock(mu_);
  auto it = by_chat_.find(conv);
  return it == by_chat_.end() ? nullptr : it->second;
}

base::Result<std::shared_ptr<Run>> Manager::Reach(const base::Context& ctx, int64_t workspace_id, int64_t conv,
                                                  const std::string& uid, bool ended_too) {
  if (auto here = uid.empty() ? Latest(conv) : Get(uid)) return here;
  if (!peers_) return std::shared_ptr<Run>();
  model::Run row;
  if (uid.empty()) {
    auto latest = store_.Runs().Latest(ctx, conv);
    if (!latest && base::Is(latest.error(), store::ErrNotFound)) return std::shared_ptr<Run>();
    if (!latest) return base::Fail(latest.error());
    row = std::move(latest->Run);
  } else {
    auto found = store_.Runs().GetByUID(ctx, workspace_id, uid);
    if (!found && base::Is(found.error(), store::ErrNotFound)) return std::shared_ptr<Run>();
    if (!found) return base::Fail(found.error());
    row = std::move(*found);
  }
  // This process's own runs are in memory while they are reachable at all.
  if (row.SessionID != conv || row.Owner.empty() || row.Owner == store_.Leases().Mine()) return std::shared_ptr<Run>();
  if (row.Status != "running" &&
      (!ended_too || !row.CompletedAt || *row.CompletedAt + timing_.KeepAfterEnd < base::SystemClock().Now())) {
    return std::shared_ptr<Run>();
  }
  {
    std::shared_lock lock(mu_);
    if (auto it = copies_.find(row.UID); it != copies_.end()) return it->second.Of;
  }
  auto copy = peers_->Follow(row);
  if (!copy) return std::shared_ptr<Run>();
  {
    std::unique_lock lock(mu_);
    auto [it, made] = copies_.try_emplace(row.UID, Copy{copy, std::nullopt});
    if (!made) return it->second.Of;
  }
  // A run that already ended shows as ended, as this process's own do: its
  // copy takes everything it kept first.
  if (row.Status != "running") {
    auto [wait_ctx, release] = base::WithTimeout(ctx, timing_.StoreDeadline);
    while (!copy->Done() && !wait_ctx.WaitFor(timing_.DrainPoll / 10)) {
    }
    release();
  }
  return copy;
}

base::Result<std::string> Manager::AnsweringElsewhere(const base::Context& ctx, int64_t conv) {
  auto latest = store_.Runs().Latest(ctx, conv);
  if (!latest && base::Is(latest.error(), store::ErrNotFound)) return std::string();
  if (!latest) return base::Fail(latest.error());
  const model::Run& row = latest->Run;
  if (row.Status != "running" || !latest->OwnerLive || row.Owner == store_.Leases().Mine()) return std::string();
  return row.Owner;
}

base::Result<std::set<int64_t>> Manager::AnsweredElsewhere(const base::Context& ctx, int64_t workspace_id,
                                                           int64_t user_id) {
  return store_.Runs().AnsweredElsewhere(ctx, workspace_id, user_id, store_.Leases().Mine());
}

int64_t Manager::Running(int64_t workspace_id) const {
  std::shared_lock lock(mu_);
  int64_t n = 0;
  for (const auto& [uid, run] : by_uid_) n += run->WorkspaceID() == workspace_id && !run->Done() ? 1 : 0;
  return n;
}

int64_t Manager::Live() const {
  std::shared_lock lock(mu_);
  return unsettled_;
}

bool Manager::Cancel(int64_t conv) {
  std::shared_ptr<Run> run = Latest(conv);
  if (!run || run->Done()) return false;
  run->Cancel();
  return true;
}

void Manager::Quiesce() {
  std::unique_lock lock(mu_);
  quiescing_ = true;
  pending_.clear();
  retry_.clear();
}

bool Manager::DrainForShutdown(const base::Context& ctx) {
  while (Live() > 0) {
    if (ctx.WaitFor(timing_.DrainPoll)) return false;
  }
  return true;
}

void Manager::Shutdown() {
  // Every run that is not done is its conversation's latest, also one whose
  // record is still being stored.
  std::vector<std::shared_ptr<Run>> runs;
  {
    std::shared_lock lock(mu_);
    for (const auto& [conv, run] : by_chat_) runs.push_back(run);
  }
  for (const auto& run : runs) {
    if (!run->Done()) run->Cancel();
  }
}

base::Result<void> RecoverOrphans(const base::Context& ctx, store::Store& store, const logging::Logger& log,
                                  const std::string& recovering) {
  auto runs = store.Runs().MarkInterrupted(ctx, recovering);
  if (!runs) return base::Fail(base::Errorf("recover orphaned runs: {}", runs.error()));
  if (*runs > 0) log.Warn().Int("runs", *runs).Msg("runs interrupted by a previous shutdown");
  auto calls = store.Agent().MarkToolCallsInterrupted(ctx, recovering);
  if (!calls) return base::Fail(base::Errorf("recover orphaned tool calls: {}", calls.error()));
  if (*calls > 0) log.Warn().Int("tool_calls", *calls).Msg("tool calls interrupted by a previous shutdown");
  // A dead process's compaction will never let go of its conversation.
  auto holds = store.Runs().DropHolds(ctx, recovering);
  if (!holds) return base::Fail(base::Errorf("recover orphaned holds: {}", holds.error()));
  if (*holds > 0) log.Warn().Int("holds", *holds).Msg("conversations held by a previous shutdown let go");
  return {};
}

}  // namespace kuv::run
