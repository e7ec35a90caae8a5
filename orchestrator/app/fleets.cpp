/*
 * Runs a batch of delegated agents, a fleet, from dispatch until its parent conversation is woken
 * with the outcome. Start records a track with a deadline timer, then sends members to the job
 * queue or runs them in this process. A member's run ends in SettleRun, which writes the row and
 * sends a report; RunJoin reads the reports and Close ends the fleet once the store's tally is
 * full. The store decides what is finished, while tracks_ and runs_ hold just this process's
 * timers and stop functions. Sweep repeats the closing work from the store, so a lost report or a
 * restart delays a fleet but does not strand it.
 */
#include "app/fleets.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "agent/delegation.h"
#include "agent/profile.h"
#include "agent/runner.h"
#include "app/agentwork.h"
#include "app/background.h"
#include "app/inputs.h"
#include "app/roster.h"
#include "app/seams.h"
#include "app/turnhooks.h"
#include "app/zones.h"
#include "base/executor.h"
#include "base/jsonenc.h"
#include "events/bus.h"
#include "events/event.h"
#include "logging/logging.h"
#include "model/conversation.h"
#include "queue/queue.h"
#include "run/manager.h"
#include "store/conversations.h"
#include "store/delegations/delegations.h"
#include "store/errors/errors.h"
#include "store/parks/parks.h"
#include "store/store.h"
#include "tool/registry.h"
#include "tools/machine/computer.h"

namespace kuv::app {
namespace {

using base::Json;

// These texts are stored as the error of a member's row, so they are worded for whoever reads the
// result; the technical error goes to the log instead.
constexpr std::string_view kNotStarted = "this task could not be started";
constexpr std::string_view kAgentUnavailable = "the agent assigned this task is no longer available";
constexpr std::string_view kResumeAgentUnavailable = "the agent working on this is no longer available";
constexpr std::string_view kFleetsTimeLimit =
    "this task ran past its time limit and was stopped before it returned a result";
constexpr std::string_view kFleetsNotCompleted = "this task could not be completed";
constexpr std::string_view kNotContinued = "this task could not be continued after your decision";
constexpr std::string_view kOutOfTime = "this task did not finish before the batch ran out of time";
constexpr std::string_view kCancelled = "this task was cancelled";
// Used by LimitOf when an agent's profile sets no positive limit of its own.
constexpr auto kDefaultLimit = std::chrono::seconds(600);

// What a queued member job carries. Just the ids travel; the task, agent and device are read from
// the stored row when the job runs.
struct MemberJob {
  int64_t DelegationID = 0;
  int64_t FleetID = 0;
};

// Gives nullopt for text that is not JSON, for JSON that is not an object, and for an id that is
// missing or not an integer. RunMember drops such a job, since a retry would read the same
// payload.
std::optional<MemberJob> ReadMemberJob(std::string_view payload) {
  auto j = base::ParseJson(payload);
  // The object test has to come first, because indexing by key is not valid on an array or a plain
  // value. A missing key reads as null and so fails the integer test.
  if (!j || !j->is_object() || !(*j)["delegation_id"].is_number_integer() || !(*j)["fleet_id"].is_number_integer()) {
    return std::nullopt;
  }
  return MemberJob{(*j)["delegation_id"].get<int64_t>(), (*j)["fleet_id"].get<int64_t>()};
}

// Writes the keys ReadMemberJob looks for, so the two must change together. Delegation 12 of fleet
// 3 becomes {"delegation_id":12,"fleet_id":3}.
std::string MemberJobJSON(int64_t delegation_id, int64_t fleet_id) {
  return Json{{"delegation_id", delegation_id}, {"fleet_id", fleet_id}}.dump();
}

// The stored card a member parked on, as the resume job carries it.
Json ParkJSON(const model::ParkSnapshot& p) {
  // ParkOf reads these same keys back. A field added to one and not to the other is lost on the
  // way to the resumed run.
  Json j{{"id", p.ID},
         {"workspace_id", p.WorkspaceID},
         {"session_id", p.SessionID},
         {"user_id", p.UserID},
         {"model_id", p.ModelID},
         {"device_id", p.DeviceID},
         {"tool_name", p.ToolName},
         {"tool_call_id", p.ToolCallID},
         {"tool_args", p.ToolArgs},
         {"action_hash", p.ActionHash},
         {"definition_hash", p.DefinitionHash},
         {"agent_key", p.AgentKey},
         {"parent_tool_call_id", p.ParentToolCallID},
         {"handoff_mode", p.HandoffMode},
         {"status", p.Status}};
  // The optional ids are written just when set, so that ParkOf can tell an absent id from an id of
  // 0.
  if (p.AgentID) j["agent_id"] = *p.AgentID;
  if (p.DelegationID) j["delegation_id"] = *p.DelegationID;
  return j;
}

// The inverse of ParkJSON. Missing keys fall back to zero or empty text, and a value that is not
// an object, such as the null read for a missing "snapshot", gives nullopt.
std::optional<model::ParkSnapshot> ParkOf(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  model::ParkSnapshot p;
  p.ID = j.value("id", int64_t{0});
  p.WorkspaceID = j.value("workspace_id", int64_t{0});
  p.SessionID = j.value("session_id", int64_t{0});
  p.UserID = j.value("user_id", int64_t{0});
  p.ModelID = j.value("model_id", int64_t{0});
  p.DeviceID = j.value("device_id", "");
  p.ToolName = j.value("tool_name", "");
  p.ToolCallID = j.value("tool_call_id", "");
  p.ToolArgs = j.value("tool_args", "");
  p.ActionHash = j.value("action_hash", "");
  p.DefinitionHash = j.value("definition_hash", "");
  p.AgentKey = j.value("agent_key", "");
  p.ParentToolCallID = j.value("parent_tool_call_id", "");
  p.HandoffMode = j.value("handoff_mode", "");
  p.Status = j.value("status", "");
  // Tested with contains so that an absent key leaves the optional empty; the default of value()
  // alone would turn it into 0.
  if (j.contains("agent_id")) p.AgentID = j.value("agent_id", int64_t{0});
  if (j.contains("delegation_id")) p.DelegationID = j.value("delegation_id", int64_t{0});
  return p;
}

// Statuses that mean the member's work is over. A job that finds its row in one of them sends the
// report again and does not run the agent.
bool FleetsFinal(const std::string& status) { return status == "done" || status == "failed" || status == "cancelled"; }

// The running time allowed to one member. A limit of zero or below counts as unset and gives 600
// seconds; a profile with 90 seconds keeps 90.
std::chrono::nanoseconds LimitOf(const agent::AgentProfile& sub) {
  return sub.BackgroundTimeout > std::chrono::nanoseconds{0} ? sub.BackgroundTimeout : kDefaultLimit;
}

}  // namespace

// Decides where a member runs: one tool whose name matches a machine tool is enough to keep it in
// this process. EnqueueMembers asks this at dispatch and ResumeMember asks it again after an
// approval, so both must go by the same answer.
bool ReachesTheirComputer(const tool::Loadout& tools) {
  // Built once, on the first call, and only read afterwards, so concurrent callers need no lock.
  static const std::set<std::string, std::less<>> names = [] {
    std::set<std::string, std::less<>> n;
    // The tools are created without their dependencies because nothing but their schema names is
    // read here.
    for (const auto& t : tools::machine::Tools(nullptr, nullptr)) n.insert(t.Schema.Name);
    return n;
  }();
  return std::any_of(tools.Schemas.begin(), tools.Schemas.end(),
                     [](const tool::Schema& s) { return names.contains(s.Name); });
}

// Adapts Start to the hook a turn carries. It holds a reference, so the Fleets object must outlive
// the turns given this hook. It reports success in every case, because a failed dispatch is
// written to the members' rows by Start.
std::function<base::Result<void>(const base::Context&, const agent::FleetRequest&)> FleetHook(Fleets& fleets) {
  return [&fleets](const base::Context& ctx, const agent::FleetRequest& r) -> base::Result<void> {
    fleets.Start(ctx, r);
    return {};
  };
}

// Shuts the timers down in three steps: refuse new timer work, cancel the pending timers, then
// wait for the work already handed to the executor. Waiting first would let a timer fire
// afterwards and use the destroyed object.
Fleets::~Fleets() {
  {
    // The timer callback takes this same lock. It has therefore either counted itself in acting
    // already, and is waited for below, or it will see closed and leave.
    std::lock_guard lock(timers_->mu);
    timers_->closed = true;
  }
  // Cancel functions are collected under the lock and called after it is released, so nothing they
  // set off runs while tracks_mu_ is held.
  std::vector<base::CancelFunc> stops;
  {
    std::lock_guard lock(tracks_mu_);
    for (auto& [id, t] : tracks_) {
      if (t.StopTimer) stops.push_back(std::move(t.StopTimer));
    }
  }
  for (const auto& stop : stops) stop();
  // tracks_mu_ must be free at this point, since OnOutOfTime takes it through Untrack and the wait
  // would otherwise never end.
  timers_->acting.Wait();
}

// Forgets a fleet and stops its timer. Just one caller gets true for a given track, which
// OnOutOfTime uses as its ticket to act: if Close removed the track first, the timer's call gets
// false and does nothing.
bool Fleets::Untrack(int64_t fleet_id) {
  base::CancelFunc stop;
  {
    std::lock_guard lock(tracks_mu_);
    auto it = tracks_.find(fleet_id);
    if (it == tracks_.end()) return false;
    // Moved out before the erase, so the function survives its entry and can be called without the
    // lock.
    stop = std::move(it->second.StopTimer);
    tracks_.erase(it);
  }
  if (stop) stop();
  return true;
}

// Gives a context that ignores the cancellation of the one passed in but has a time limit of its
// own. Results have to be stored even when the turn or run that produced them has just been
// stopped. The caller must call the returned cancel on each way out.
std::pair<base::Context, base::CancelFunc> Fleets::Detached(const base::Context& from) const {
  return base::WithTimeout(base::WithoutCancel(from), Timing.StoreCall);
}

// ---- Dispatch ----------------------------------------------------------------

void Fleets::Start(const base::Context& ctx, const agent::FleetRequest& r) {
  // The dispatch must complete even if the turn that asked for the fleet is cancelled meanwhile.
  auto [d, cancel] = Detached(ctx);
  Track t{.WorkspaceID = r.WorkspaceID, .UserID = r.UserID, .Size = static_cast<int64_t>(r.Members.size())};
  // A session that cannot be read leaves ChatUID empty and does not hold up the dispatch.
  if (auto session = d_.Store.Agent().GetSession(d, r.WorkspaceID, r.SessionID)) t.ChatUID = session->UID;
  // Without a queue nothing is joined here, deadlines included.
  const bool timed = d_.Queue && r.Deadline != std::chrono::system_clock::time_point{};
  // Derived from the background context, so the end of the turn does not cancel the deadline;
  // stop_timer does that.
  auto [timer, stop_timer] = base::WithCancel(base::Context::Background());
  if (timed) t.StopTimer = stop_timer;
  // Holds the timer of an earlier track for the same fleet. Without cancelling it, the old timer
  // would still fire and untrack the new entry at the old deadline.
  base::CancelFunc replaced;
  {
    std::lock_guard lock(tracks_mu_);
    if (auto it = tracks_.find(r.FleetID); it != tracks_.end()) replaced = it->second.StopTimer;
    // The track has to be in place before any member starts. A quick member could otherwise report
    // to a join that finds no entry to count it in.
    tracks_[r.FleetID] = t;
  }
  if (replaced) replaced();
  if (timed) {
    // A deadline already in the past becomes a wait of zero. If it was 5 seconds ago, the
    // difference is -5 s, max picks 0 and the timer fires at once.
    const auto left =
        std::max(std::chrono::nanoseconds{0},
                 std::chrono::duration_cast<std::chrono::nanoseconds>(r.Deadline - std::chrono::system_clock::now()));
    // The callback carries its own handle on the timer state so that it can check closed before
    // touching this, which may be gone by then.
    base::After(timer, left, [this, timers = timers_, fleet = r.FleetID] {
      std::lock_guard lock(timers->mu);
      if (timers->closed) return;
      // Counted while the lock is held, before the work is posted. Counting inside the posted work
      // would leave a gap in which the destructor sees nothing to wait for.
      timers->acting.Add();
      // OnOutOfTime makes store calls, so it goes to the executor instead of running in the timer
      // callback with the timer lock held.
      base::Executor::Process().Post([this, timers, fleet] {
        OnOutOfTime(fleet);
        timers->acting.Done();
      });
    });
  } else {
    // No timer uses this context, so it is released right away.
    stop_timer();
  }
  // Shows the batch to the person before any member has reported.
  if (auto fleet = store::delegations::Of(d_.Store).Fleet(d, r.FleetID)) NotifyChip(d, *fleet);
  d_.FleetEvents.Info()
      .Int("fleet", r.FleetID)
      .Int("agents", static_cast<int64_t>(r.Members.size()))
      .Msg("fleet dispatched");
  // A failed dispatch becomes a failed result on the members, because a member without a final row
  // would keep the fleet open until its deadline.
  if (auto sent = EnqueueMembers(d, r); !sent) {
    d_.Log.Error().Err(sent.error()).Int("fleet_id", r.FleetID).Msg("dispatch fleet");
    for (const auto& m : r.Members) SettleMember(d, m.DelegationID, r.FleetID, "failed", std::string(kNotStarted), "");
  }
  cancel();
}

// Starts the members bound to this process at once, then stores one job for each of the others and
// signals the workers. An error means there was no queue for the remaining members or their jobs
// could not be stored; a signal that fails to go out is just logged.
base::Result<> Fleets::EnqueueMembers(const base::Context& ctx, const agent::FleetRequest& r) {
  // Points into the request's member list, which the caller keeps alive during this call. The
  // order matters, since jobs is built from it and later matched by index.
  std::vector<const agent::FleetMember*> queued;
  for (const auto& m : r.Members) {
    if (!ReachesTheirComputer(m.Sub.Tools)) {
      queued.push_back(&m);
      continue;
    }
    d_.FleetEvents.Info()
        .Int("fleet", r.FleetID)
        .Int("del", m.DelegationID)
        .Str("agent", m.Sub.Key)
        .Msg("running member here, it reaches this computer");
    RunHere(r.FleetID, m);
  }
  // A fleet whose members all run here needs no queue and succeeds without one.
  if (queued.empty()) return {};
  if (!d_.Queue) return base::Fail(base::Errorf("no queue is connected"));
  std::vector<model::Job> jobs;
  for (const auto* m : queued) {
    model::Job job;
    job.Kind = "agent.run";
    job.Subject = std::string(kAgentRunSubject);
    // Leaves room for a second attempt when a worker dies mid-run. RunMember settles that attempt
    // as failed if the first one had already changed something.
    job.MaxAttempts = 2;
    job.WorkspaceID = r.WorkspaceID;
    job.Payload = MemberJobJSON(m->DelegationID, r.FleetID);
    jobs.push_back(std::move(job));
  }
  // The jobs are stored before any signal is sent, so a worker that is woken has a stored job to
  // find.
  if (auto stored = d_.Store.Jobs().EnqueueMany(ctx, jobs); !stored) {
    return base::Fail(base::Errorf("enqueue fleet jobs: {}", stored.error()));
  }
  // Index i names the same member in jobs and queued, as the loop above added one job per queued
  // entry.
  for (size_t i = 0; i < jobs.size(); ++i) {
    d_.FleetEvents.Info()
        .Int("fleet", r.FleetID)
        .Int("del", queued[i]->DelegationID)
        .Str("agent", queued[i]->Sub.Key)
        .Msg("dispatching member");
    queue::Task signal{.ID = jobs[i].ID,
                       .Kind = jobs[i].Kind,
                       .WorkspaceID = jobs[i].WorkspaceID,
                       .Payload = std::string(jobs[i].Payload)};
    // Returning an error here would make Start mark the members as failed although their jobs are
    // already stored, so a lost signal is a warning.
    if (auto sent = d_.Queue->Enqueue(ctx, kAgentRunSubject, signal); !sent) {
      d_.Log.Warn().Err(sent.error()).Str("job", jobs[i].ID).Msg("fleet job signal not sent");
    }
  }
  return {};
}

// Runs a member in this process through the same RunMember path as a queued one, with a job that
// is built in memory and not stored. The closure copies what it needs, because the request that
// owns m may be gone before the run begins.
void Fleets::RunHere(int64_t fleet_id, const agent::FleetMember& m) {
  model::Job job;
  job.Kind = "agent.run";
  job.Payload = MemberJobJSON(m.DelegationID, fleet_id);
  d_.Background->Spawn(m.DelegationID, LimitOf(m.Sub), [this, job, fleet_id, id = m.DelegationID](const auto& ctx) {
    if (auto r = RunMember(ctx, job, true); !r) {
      d_.Log.Error().Err(r.error()).Int("fleet", fleet_id).Int("del", id).Msg("fleet member run here did not finish");
    }
  });
}

// ---- Member jobs -------------------------------------------------------------

base::Result<> Fleets::RunMemberJob(const base::Context& ctx, const model::Job& job) {
  // A job from the queue has no outer time limit, so RunMember is told to set one.
  return RunMember(ctx, job, false);
}

// Runs one member from payload to report. It returns an error when the row or the session cannot
// be loaded, where another attempt may do better. Outcomes that a retry would not change, such as
// an unreadable payload or an unavailable agent, are logged or settled and count as success.
base::Result<> Fleets::RunMember(const base::Context& ctx, const model::Job& job, bool here) {
  auto payload = ReadMemberJob(std::string_view(job.Payload));
  if (!payload) {
    d_.Log.Error().Str("job", job.ID).Msg("unreadable fleet job");
    return {};
  }
  store::AgentStore& st = d_.Store.Agent();
  auto row = store::delegations::Of(d_.Store).GetDelegation(ctx, payload->DelegationID);
  if (!row) {
    // With the row gone there is nothing to run and nothing to report on.
    if (base::Is(row.error(), store::ErrNotFound)) return {};
    return base::Fail(base::Errorf("load fleet member: {}", row.error()));
  }
  if (!row->FleetID) {
    d_.Log.Error().Int("delegation_id", row->ID).Msg("fleet job for a delegation with no fleet");
    return {};
  }
  const int64_t fleet = *row->FleetID;
  // The job may come again after the result was written but before its report got through. Sending
  // the report once more lets the join catch up without repeating the work.
  if (FleetsFinal(row->Status)) {
    d_.FleetEvents.Info().Int("fleet", fleet).Int("del", row->ID).Msg("worker member already finished, reporting");
    Report(ctx, fleet, row->ID, false);
    return {};
  }
  auto session = st.GetSession(ctx, row->WorkspaceID, row->SessionID);
  if (!session) return base::Fail(base::Errorf("load fleet member session: {}", session.error()));
  const Computer computer{.DeviceID = row->DeviceID};
  auto sub = d_.Inputs->ResolveAgent(ctx, row->WorkspaceID, session->UserID, row->AgentKey, computer);
  // Settled at once as failed, so the rest of the batch does not wait for a member that cannot
  // run.
  if (!sub) {
    d_.Log.Warn().Err(sub.error()).Str("agent", row->AgentKey).Msg("fleet member agent unavailable");
    SettleMember(ctx, row->ID, fleet, "failed", std::string(kAgentUnavailable), "");
    return {};
  }
  // A second attempt after a worker died mid-run must not repeat what the
  // first one changed (a claim counts the attempt it hands out).
  if (job.Attempts > 1 && d_.Background->ChangedSomething(ctx, *row, *sub)) {
    SettleMember(ctx, row->ID, fleet, "failed", std::string(kFleetsNotCompleted), "");
    return {};
  }
  // A member run here is already under the background manager's limit.
  auto [run, stop] = here ? base::WithCancel(ctx) : base::WithTimeout(ctx, LimitOf(*sub));
  // Registered before the agent starts, so that Cancel and GiveUp can reach it through StopHere
  // for the whole length of the run.
  auto remove = AddRun(fleet, row->ID, stop);
  d_.FleetEvents.Info()
      .Int("fleet", fleet)
      .Int("del", row->ID)
      .Str("agent", row->AgentKey)
      .Str("job", job.ID)
      .Msg("worker running agent");
  // A member whose agent names no model runs on the parent turn's, as a
  // background agent does.
  int64_t parent_model = 0;
  // If the fleet cannot be read, the model id stays 0 and the run goes ahead.
  if (auto f = store::delegations::Of(d_.Store).Fleet(ctx, fleet)) parent_model = f->ModelID;
  chat::Stream out = d_.Background->QuietProgressStream(row->ID);
  agent::BackgroundDelegation d{.DelegationID = row->ID,
                                .Sub = *sub,
                                .Task = row->Task,
                                .ParentCallID = row->ParentToolCallID,
                                .WorkspaceID = row->WorkspaceID,
                                .UserID = session->UserID,
                                .SessionID = row->SessionID,
                                .ModelID = parent_model,
                                .DeviceID = row->DeviceID,
                                .StepChanged = d_.Watch->Reporter({.WorkspaceID = row->WorkspaceID,
                                                                   .UserID = session->UserID,
                                                                   .SessionID = row->SessionID,
                                                                   .DelegationID = row->ID,
                                                                   .FleetID = fleet})};
  auto answer = d_.Agent->Delegator()->RunFleetMember(run, out, d);
  // Has to come before stop(). SettleRun reads run.Err() to learn why the run ended, and stopping
  // first would make a plain failure look like a cancelled run.
  SettleRun(ctx, run, *row, fleet, answer, 0);
  remove();
  stop();
  return {};
}

// Continues a member that was waiting for a person's decision. The job carries the whole snapshot,
// so the waiting call is not read from the store again; otherwise the steps follow RunMember, but
// without its check on earlier attempts.
base::Result<> Fleets::RunResumeJob(const base::Context& ctx, const model::Job& job) {
  auto j = base::ParseJson(std::string_view(job.Payload));
  std::optional<model::ParkSnapshot> park;
  if (j && j->is_object()) park = ParkOf((*j)["snapshot"]);
  // park is set only when the payload is an object, so testing it first guards the indexing that
  // follows.
  if (!park || !(*j)["delegation_id"].is_number_integer() || !(*j)["fleet_id"].is_number_integer()) {
    d_.Log.Error().Str("job", job.ID).Msg("unreadable fleet resume job");
    return {};
  }
  const int64_t fleet = (*j)["fleet_id"].get<int64_t>();
  // A payload without the flag counts as a refusal.
  const bool approved = j->value("approved", false);
  auto row = store::delegations::Of(d_.Store).GetDelegation(ctx, (*j)["delegation_id"].get<int64_t>());
  if (!row) {
    if (base::Is(row.error(), store::ErrNotFound)) return {};
    return base::Fail(base::Errorf("load fleet member: {}", row.error()));
  }
  // The fleet may have been cancelled or run out of time while the decision was pending. The row
  // is then final and the approval no longer starts anything.
  if (FleetsFinal(row->Status)) {
    Report(ctx, fleet, row->ID, false);
    return {};
  }
  // The resumed turn keeps the member's computer.
  auto sub =
      d_.Inputs->ResolveAgent(ctx, row->WorkspaceID, park->UserID, row->AgentKey, Computer{.DeviceID = row->DeviceID});
  if (!sub) {
    d_.Log.Warn().Err(sub.error()).Str("agent", row->AgentKey).Msg("resume: agent no longer available");
    SettleMember(ctx, row->ID, fleet, "failed", std::string(kResumeAgentUnavailable), "");
    return {};
  }
  // The limit starts afresh here; neither the time before the pause nor the wait for the person
  // counts against it.
  auto [run, stop] = base::WithTimeout(ctx, LimitOf(*sub));
  auto remove = AddRun(fleet, row->ID, stop);
  chat::Stream out = d_.Background->QuietProgressStream(row->ID);
  agent::BackgroundResume r{.Snapshot = *park,
                            .Approved = approved,
                            .Sub = *sub,
                            .WorkspaceID = row->WorkspaceID,
                            .UserID = park->UserID,
                            .SessionID = row->SessionID,
                            .ModelID = park->ModelID,
                            .DeviceID = row->DeviceID,
                            .StepChanged = d_.Watch->Reporter({.WorkspaceID = row->WorkspaceID,
                                                               .UserID = park->UserID,
                                                               .SessionID = row->SessionID,
                                                               .DelegationID = row->ID,
                                                               .FleetID = fleet})};
  auto answer = d_.Agent->Delegator()->ResumeFleetMember(run, out, r);
  // Passes the id of the park it resumed from, so that a second pause of this member is reported
  // under a new id.
  SettleRun(ctx, run, *row, fleet, answer, park->ID);
  remove();
  stop();
  return {};
}

// Turns the end of a run into a stored state. ctx is used for writing and run tells why the agent
// stopped. A pause is handled first, then a stop on instruction, then the time limit, success and
// other failures. An answer wins over a limit that passed at the last moment: with both present,
// the member is stored as done.
void Fleets::SettleRun(const base::Context& ctx, const base::Context& run, const model::AgentDelegation& row,
                       int64_t fleet_id, const base::Result<std::string>& answer, int64_t resumed_park) {
  const bool parked = !answer && base::Is(answer.error(), agent::ErrBackgroundParked);
  d_.FleetEvents.Info()
      .Int("fleet", fleet_id)
      .Int("del", row.ID)
      .Str("outcome", parked   ? "waiting for approval"
                      : answer ? "done"
                               : "failed")
      .Msg("worker agent finished");
  // A pause is not an end. The row is left open and the report just tells the join to mark the
  // member as waiting.
  if (parked) {
    Report(ctx, fleet_id, row.ID, true, resumed_park);
    return;
  }
  // Reached only by runs that have ended, so a paused member keeps its progress for the resumed
  // run.
  d_.Background->DropProgress(row.ID);
  const std::optional<base::Error> ended = run.Err();
  // Cancel and GiveUp write the members' rows before they stop the runs. A run ended that way has
  // nothing left to store or to report.
  if (!answer && ended && !base::Is(*ended, base::ErrDeadlineExceeded)) {
    d_.Log.Info().Int("delegation_id", row.ID).Msg("fleet member stopped on instruction");
    return;
  }
  // Stops on instruction have returned above, so the deadline is the one reason left here.
  if (!answer && ended) {
    SettleMember(ctx, row.ID, fleet_id, "failed", std::string(kFleetsTimeLimit), "");
  } else if (answer) {
    // If the answer cannot be encoded, an empty object is stored and the member still counts as
    // done.
    SettleMember(ctx, row.ID, fleet_id, "done", "", base::EncodeJson(Json{{"result", *answer}}).value_or("{}"));
  } else {
    d_.Log.Error().Err(answer.error()).Int("delegation_id", row.ID).Msg("fleet member failed");
    SettleMember(ctx, row.ID, fleet_id, "failed", std::string(kFleetsNotCompleted), "");
  }
}

// Writes a member's final state and then reports it, in that order, because the join reads the
// store when the report arrives. The report goes out even when the write is refused; the join goes
// by the stored tally, so an extra report cannot close a fleet early.
void Fleets::SettleMember(const base::Context& ctx, int64_t delegation_id, int64_t fleet_id, const std::string& status,
                          const std::string& error_text, const std::string& result) {
  // For a member run here, ctx itself carries the time limit that may have just expired, and the
  // write would fail on it.
  auto [d, cancel] = Detached(ctx);
  if (auto r = store::delegations::Of(d_.Store).CompleteDelegation(d, delegation_id, status, result, error_text); !r) {
    d_.Log.Debug().Err(r.error()).Int("delegation_id", delegation_id).Msg("fleet member already resolved");
  }
  Report(d, fleet_id, delegation_id, false);
  cancel();
}

// Tells the join that a member has finished or is waiting. The id is built from the event, so a
// repeat carries the same one: member 12 of fleet 3 gives fleet-3-12-done, or fleet-3-12-parked at
// its first pause. Pausing again after resuming park 7 gives fleet-3-12-parked-7, which keeps the
// second pause apart from the first.
void Fleets::Report(const base::Context& ctx, int64_t fleet_id, int64_t delegation_id, bool parked,
                    int64_t resumed_park) {
  const std::string_view kind = parked ? "parked" : "done";
  std::string id = fmt::format("fleet-{}-{}-{}", fleet_id, delegation_id, kind);
  if (parked && resumed_park != 0) id += fmt::format("-{}", resumed_park);
  d_.FleetEvents.Info().Int("fleet", fleet_id).Int("del", delegation_id).Str("kind", kind).Msg("worker reporting");
  // Without a queue RunJoin does not run either, so there would be no reader.
  if (!d_.Queue) return;
  Json report{{"fleet_id", fleet_id}, {"delegation_id", delegation_id}};
  // Left out for a finished member; the reader takes a missing flag as false.
  if (parked) report["parked"] = true;
  queue::Task task{.ID = std::move(id), .Kind = "agent.run", .Payload = report.dump()};
  // A lost report is tolerable for a finished member, since Sweep finds settled fleets in the
  // store by itself.
  if (auto r = d_.Queue->Enqueue(ctx, kFleetReportSubject, task); !r) {
    d_.Log.Warn().Err(r.error()).Int("fleet_id", fleet_id).Msg("report fleet member");
  }
}

// Records how to stop a run and returns the function that removes the record. The caller must call
// that function when the run ends, and while this object still exists, as it captures this.
std::function<void()> Fleets::AddRun(int64_t fleet_id, int64_t delegation_id, base::CancelFunc stop) {
  {
    std::lock_guard lock(runs_mu_);
    runs_[fleet_id][delegation_id] = std::move(stop);
  }
  return [this, fleet_id, delegation_id] {
    std::lock_guard lock(runs_mu_);
    auto it = runs_.find(fleet_id);
    if (it == runs_.end()) return;
    it->second.erase(delegation_id);
    // Dropping the empty inner map keeps fleets without a run in this process out of runs_.
    if (it->second.empty()) runs_.erase(it);
  };
}

// Asks the fleet's runs in this process to stop and returns how many were asked. It does not wait
// for them, and their entries stay until each run calls its own remover.
int64_t Fleets::StopHere(int64_t fleet_id) {
  std::vector<base::CancelFunc> stops;
  {
    std::lock_guard lock(runs_mu_);
    if (auto it = runs_.find(fleet_id); it != runs_.end()) {
      for (const auto& [id, stop] : it->second) stops.push_back(stop);
    }
  }
  // Called without the lock, because a run that ends in response calls its remover, which takes
  // runs_mu_ itself.
  for (const auto& stop : stops) stop();
  return static_cast<int64_t>(stops.size());
}

// ---- Resume ------------------------------------------------------------------

void Fleets::ResumeMember(const model::ParkSnapshot& park, bool approved) {
  // Hands a person's decision to the paused member, either in this process or as a job for a
  // worker. Both ways use the same payload and end in RunResumeJob.
  auto [ctx, cancel] = Detached(base::Context::Background());
  // Starts as not found, so a park without a delegation id takes the same way out as one whose row
  // is missing.
  base::Result<model::AgentDelegation> row = base::Fail(store::ErrNotFound);
  if (park.DelegationID) row = store::delegations::Of(d_.Store).GetDelegation(ctx, *park.DelegationID);
  // The row must belong to a fleet and to the session the park came from; otherwise a decision
  // could continue work in another conversation.
  if (!row || !row->FleetID || row->SessionID != park.SessionID) {
    d_.Log.Error().Int("session_id", park.SessionID).Str("agent", park.AgentKey).Msg("resume: fleet member not found");
    cancel();
    return;
  }
  if (auto r = d_.Store.Agent().SetSessionStatus(ctx, park.SessionID, "running"); !r) {
    d_.Log.Error().Err(r.error()).Int("session_id", park.SessionID).Msg("resume: clear waiting status");
  }
  const int64_t fleet = *row->FleetID;
  model::Job job;
  job.Kind = "agent.resume";
  job.Subject = std::string(kAgentResumeSubject);
  // A resumed turn gets a single attempt. RunResumeJob does not check what an earlier attempt
  // changed, so a second one could repeat an approved action.
  job.MaxAttempts = 1;
  job.WorkspaceID = row->WorkspaceID;
  job.Payload =
      Json{{"delegation_id", row->ID}, {"fleet_id", fleet}, {"approved", approved}, {"snapshot", ParkJSON(park)}}
          .dump();
  // A member that works on the person's computer goes on here, where the
  // links to the computers are.
  auto sub =
      d_.Inputs->ResolveAgent(ctx, row->WorkspaceID, park.UserID, row->AgentKey, Computer{.DeviceID = row->DeviceID});
  // If the agent cannot be resolved here, the job still goes to the queue, and RunResumeJob
  // settles the member when it cannot resolve the agent either.
  if (sub && ReachesTheirComputer(sub->Tools)) {
    d_.Background->Spawn(row->ID, LimitOf(*sub), [this, job](const base::Context& run) {
      if (auto r = RunResumeJob(run, job); !r) d_.Log.Error().Err(r.error()).Msg("fleet member resume here");
    });
    cancel();
    return;
  }
  // Starts as a failure, so that having no queue ends in the same settling step as a failed
  // enqueue.
  base::Result<> queued = base::Fail(base::Errorf("no queue is connected"));
  if (d_.Queue) {
    queued = d_.Store.Jobs().Enqueue(ctx, job);
    if (queued) {
      // Unlike at first dispatch, a signal that fails here settles the member as failed. Should
      // the stored job be picked up all the same, it finds a final row and just reports.
      queued = d_.Queue->Enqueue(
          ctx, kAgentResumeSubject,
          queue::Task{
              .ID = job.ID, .Kind = job.Kind, .WorkspaceID = job.WorkspaceID, .Payload = std::string(job.Payload)});
    }
  }
  if (!queued) {
    d_.Log.Error().Err(queued.error()).Int("delegation_id", row->ID).Msg("resume: enqueue fleet member");
    SettleMember(ctx, row->ID, fleet, "failed", std::string(kNotContinued), "");
  }
  cancel();
}

// ---- The join ----------------------------------------------------------------

void Fleets::RunJoin(const base::Context& ctx) {
  // Blocks until ctx ends. The reader and its handlers work on the executor, while this call
  // itself repeats Sweep at the Timing.Sweep interval.
  if (!d_.Queue) {
    d_.Log.Warn().Msg("no queue connected: fleets are not available on this server");
    return;
  }
  auto sub = d_.Queue->SubscribeAll(ctx, kFleetReportSubject, kFleetReportGroup);
  if (!sub) {
    d_.Log.Error().Err(sub.error()).Msg("subscribe to fleet reports");
    return;
  }
  // Counts the reader and each handler it starts, so the return can wait for all of them.
  auto reports = std::make_shared<base::Tracker>();
  reports->Add();  // the reader itself
  // The reader uses a plain pointer to the subscription. That holds because sub lives in this
  // call, which does not return before the reader is done.
  base::Executor::Process().Spawn([this, ctx, reports, s = sub->get()] {
    while (auto task = s->Tasks().Recv(ctx)) {
      auto j = base::ParseJson(task->Payload);
      if (!j || !j->is_object() || !(*j)["fleet_id"].is_number_integer() ||
          !(*j)["delegation_id"].is_number_integer()) {
        continue;
      }
      const int64_t fleet = (*j)["fleet_id"].get<int64_t>();
      const int64_t del = (*j)["delegation_id"].get<int64_t>();
      const bool parked = j->value("parked", false);
      // Added while the reader still holds its own count, so the total cannot touch zero between
      // two reports.
      reports->Add();
      // Each report gets its own task, so one slow store call does not hold up the reports behind
      // it.
      base::Executor::Process().Spawn([this, ctx, reports, fleet, del, parked] {
        OnReport(ctx, fleet, del, parked);
        reports->Done();
      });
    }
    reports->Done();
  });
  while (!ctx.WaitFor(Timing.Sweep)) Sweep(ctx);
  // The sweep loop has ended because ctx is done, which also ends the reader's wait for further
  // reports.
  if (auto closed = (*sub)->Close(); !closed) {
    d_.Log.Debug().Err(closed.error()).Msg("the subscription to fleet reports did not close");
  }
  // Returning earlier would destroy sub, and perhaps this object, under handlers that are still
  // working.
  reports->Wait();
}

// Treats a report as a hint to look at the store, not as proof. The context is detached so that a
// report already received is still handled during shutdown.
void Fleets::OnReport(const base::Context& ctx, int64_t fleet_id, int64_t delegation_id, bool parked) {
  auto [d, cancel] = Detached(ctx);
  if (parked) {
    if (auto fleet = store::delegations::Of(d_.Store).Fleet(d, fleet_id)) {
      d_.FleetEvents.Info().Int("fleet", fleet_id).Msg("master report, member waiting for approval");
      d_.Background->MarkParked(
          d, agent::BackgroundDelegation{
                 .DelegationID = delegation_id, .WorkspaceID = fleet->WorkspaceID, .SessionID = fleet->SessionID});
    }
    cancel();
    return;
  }
  bool tracked = false, complete = false;
  {
    std::lock_guard lock(tracks_mu_);
    if (auto it = tracks_.find(fleet_id); it != tracks_.end()) {
      tracked = true;
      // Members is keyed by delegation id, so repeated reports count once. With a Size of 3,
      // reports from 5, 5 and 8 leave two members and the batch incomplete.
      it->second.Members.insert(delegation_id);
      complete = static_cast<int64_t>(it->second.Members.size()) >= it->second.Size;
    }
  }
  // Every member has reported: the deadline has nothing left to give up on.
  if (complete) Untrack(fleet_id);
  d_.FleetEvents.Info()
      .Int("fleet", fleet_id)
      .Int("del", delegation_id)
      .Bool("complete", complete)
      .Msg(tracked ? "master report" : "master report, batch not tracked here");
  // Runs whether or not the fleet is tracked here, as it may have been started by another process
  // or before a restart. The complete flag above just ends the timer; the stored tally decides the
  // closing.
  CloseFromStore(d, fleet_id);
  cancel();
}

// Catches what reports and timers missed: fleets whose members are all settled but which are still
// open, and fleets past their deadline. A failed first scan does not prevent the second.
void Fleets::Sweep(const base::Context& ctx) {
  auto [d, cancel] = Detached(ctx);
  if (auto settled = store::delegations::Of(d_.Store).SettledFleets(d); !settled) {
    d_.Log.Error().Err(settled.error()).Msg("scan settled fleets");
  } else {
    // A report may have closed the same fleet meanwhile; Close then finds nothing to change and
    // stops.
    for (const auto& f : *settled) Close(d, f, "done");
  }
  auto overdue = store::delegations::Of(d_.Store).OverdueFleets(d);
  if (!overdue) {
    d_.Log.Error().Err(overdue.error()).Msg("scan overdue fleets");
    cancel();
    return;
  }
  for (const auto& f : *overdue) GiveUp(d, f, false);
  cancel();
}

// Ends an overdue fleet in a fixed order: final rows first, then stopping the runs, then closing.
// Stopped runs write nothing themselves, so stopping them before their rows are final would leave
// members without a result. If the rows cannot be written, the fleet stays open for a later sweep.
void Fleets::GiveUp(const base::Context& ctx, const model::AgentFleet& fleet, bool log_event) {
  auto gave_up = store::delegations::Of(d_.Store).AbandonFleetMembers(ctx, fleet.ID, std::string(kOutOfTime));
  if (!gave_up) {
    d_.Log.Error().Err(gave_up.error()).Int("fleet_id", fleet.ID).Msg("abandon overdue fleet members");
    return;
  }
  if (log_event)
    d_.FleetEvents.Info().Int("fleet", fleet.ID).Int("gave_up_on", *gave_up).Msg("master batch out of time");
  if (*gave_up > 0) {
    d_.Log.Warn().Int("fleet_id", fleet.ID).Int("agents", *gave_up).Msg("fleet members ran out of time");
  }
  // Their rows are final: what still runs of them here has nothing left to
  // write.
  StopHere(fleet.ID);
  // Close still checks the tally, so this does not force the fleet shut.
  Close(ctx, fleet, "done");
}

void Fleets::OnOutOfTime(int64_t fleet_id) {
  // No track means the fleet was completed, closed or cancelled first, and the timer has nothing
  // to do.
  if (!Untrack(fleet_id)) return;
  auto [ctx, cancel] = Detached(base::Context::Background());
  auto fleet = store::delegations::Of(d_.Store).Fleet(ctx, fleet_id);
  // The fleet may have been closed by another process, which cannot remove the track held here.
  if (!fleet || fleet->Status != "running") {
    cancel();
    return;
  }
  // A member waiting on the person holds the fleet open; the sweep takes
  // over its deadline once the card is answered or has expired.
  if (store::parks::Of(d_.Store).PendingPark(ctx, fleet->SessionID)) {
    d_.FleetEvents.Info().Int("fleet", fleet_id).Msg("master batch out of time, but waiting on a person");
    cancel();
    return;
  }
  GiveUp(ctx, *fleet, true);
  cancel();
}

void Fleets::CloseFromStore(const base::Context& ctx, int64_t fleet_id) {
  auto fleet = store::delegations::Of(d_.Store).Fleet(ctx, fleet_id);
  if (!fleet) return;
  // Sent before the status check, so the person sees this member's progress even while others are
  // still working.
  NotifyChip(ctx, *fleet);
  if (fleet->Status == "running") Close(ctx, *fleet, "done");
}

// Closes a fleet whose members have all finished and wakes the parent conversation. Reports, the
// sweep and the deadline can arrive here at the same time for one fleet, so the steps are arranged
// to let a single caller through.
void Fleets::Close(const base::Context& ctx, const model::AgentFleet& fleet, const std::string& status) {
  auto tally = store::delegations::Of(d_.Store).FleetTally(ctx, fleet.ID);
  if (!tally) {
    d_.Log.Error().Err(tally.error()).Int("fleet_id", fleet.ID).Msg("tally fleet");
    return;
  }
  // With 2 of 3 members finished the fleet stays open, and a later report or sweep tries again.
  if (tally->Finished < tally->Size) return;
  auto changed = store::delegations::Of(d_.Store).CloseFleet(ctx, fleet.ID, status);
  if (!changed) {
    d_.Log.Error().Err(changed.error()).Int("fleet_id", fleet.ID).Msg("close fleet");
    return;
  }
  // CloseFleet tells whether this call made the change. Going on without that would schedule the
  // parent's turn once per caller.
  if (!*changed) return;
  d_.Log.Info().Int("fleet_id", fleet.ID).Int("agents", tally->Size).Msg("fleet finished");
  d_.FleetEvents.Info().Int("fleet", fleet.ID).Msg("master batch closed, waking the Gateway");
  // Needed when the sweep closes a fleet whose timer is still pending in this process.
  Untrack(fleet.ID);
  NotifyChip(ctx, fleet);
  ScheduleCompletion(ctx, fleet);
  d_.Activity->Announce(ctx, fleet.WorkspaceID, fleet.SessionID);
}

void Fleets::NotifyChip(const base::Context& ctx, const model::AgentFleet& fleet) {
  // Without a socket there is no one to tell, and the bus event below is skipped too.
  if (!d_.WS) return;
  // Held from reading the state to sending it. Two reports handled at once could otherwise send an
  // older picture after a newer one.
  std::lock_guard lock(chips_mu_);
  store::AgentStore& st = d_.Store.Agent();
  auto session = st.GetSession(ctx, fleet.WorkspaceID, fleet.SessionID);
  auto members = store::delegations::Of(d_.Store).FleetMembers(ctx, fleet.ID);
  // Read again because the caller's copy may be out of date; Close, for instance, passes the fleet
  // as it was before closing.
  auto fresh = store::delegations::Of(d_.Store).Fleet(ctx, fleet.ID);
  if (!session || !members || !fresh) return;
  Chip chip = FleetChip(*fresh, *members, AgentNames(d_.Store.Agents(), ctx, fleet.WorkspaceID));
  chip.ChatUID = session->UID;
  d_.WS->Notify(fleet.WorkspaceID, session->UserID, Json{{"type", "delegation"}, {"payload", ToJson(chip)}});
  if (d_.Watch->Watching()) {
    d_.Bus->Publish(
        events::FleetChanged{.WorkspaceID = fleet.WorkspaceID, .UserID = session->UserID, .FleetID = fleet.ID});
  }
}

// Builds the turn in which the parent conversation takes up the finished batch. Profile, zone and
// approval mode are read anew, so the turn follows the settings in force now, not those at
// dispatch.
void Fleets::ScheduleCompletion(const base::Context& ctx, const model::AgentFleet& fleet) {
  auto session = d_.Store.Agent().GetSession(ctx, fleet.WorkspaceID, fleet.SessionID);
  if (!session) {
    d_.Log.Error().Err(session.error()).Int("session_id", fleet.SessionID).Msg("load session for fleet completion");
    return;
  }
  std::string device;
  if (auto members = store::delegations::Of(d_.Store).FleetMembers(ctx, fleet.ID)) {
    for (const auto& m : *members) {
      // Takes the first device id that is not empty: members with "", "d1" and "d2" give "d1". If
      // none has one, the turn runs without a computer.
      if (device.empty()) device = m.DeviceID;
    }
  } else {
    d_.Log.Warn().Err(members.error()).Int("fleet_id", fleet.ID).Msg("read the batch's computer");
  }
  ProfileRequest req{.WorkspaceID = fleet.WorkspaceID,
                     .UserID = session->UserID,
                     .DeviceID = device,
                     .Channel = "chat",
                     .PreferredModelID = fleet.ModelID,
                     .SessionID = fleet.SessionID};
  auto resolved = d_.Inputs->Resolve(ctx, req);
  if (!resolved) {
    d_.Log.Error().Err(resolved.error()).Int("session_id", fleet.SessionID).Msg("resolve profile for fleet completion");
    return;
  }
  // An id of 0 means no model was resolved, and a turn could not run without one.
  if (resolved->first.ModelID == 0) {
    d_.Log.Error().Int("session_id", fleet.SessionID).Msg("fleet completion has no model to run on");
    return;
  }
  agent::Turn turn;
  turn.WorkspaceID = fleet.WorkspaceID;
  turn.UserID = session->UserID;
  turn.SessionID = fleet.SessionID;
  turn.DeviceID = device;
  turn.Zone = d_.Zones->PersonZone(ctx, session->UserID);
  TurnInputs::Apply(turn, resolved->first, std::move(resolved->second));
  // Read from the session at this moment, so a change of mode made while the fleet ran applies to
  // this turn.
  turn.AutoApprove = session->ApprovalMode == "auto";
  turn.Agent = d_.Inputs->AgentResolver(fleet.WorkspaceID, session->UserID, Computer{.DeviceID = device});
  // With these two hooks the woken turn can itself start background agents and further fleets.
  turn.StartBackground = StartHook(*d_.Background);
  turn.StartFleet = FleetHook(*this);
  // Ties the turn to the batch whose results it takes up.
  turn.CompletedFleetID = fleet.ID;
  d_.Runs->Schedule(std::move(turn));
}

// ---- Cancellation ------------------------------------------------------------

bool Fleets::Cancel(const base::Context& ctx, int64_t workspace_id, int64_t fleet_id) {
  // Stops a running fleet on request and returns true just when this call closed it. A fleet of
  // another workspace is treated like one that does not exist. ScheduleCompletion is not called,
  // so a cancelled batch does not wake the parent conversation.
  auto fleet = store::delegations::Of(d_.Store).Fleet(ctx, fleet_id);
  if (!fleet || fleet->WorkspaceID != workspace_id || fleet->Status != "running") return false;
  // The rows are made final before any run is stopped, since SettleRun stores nothing for a run
  // that was stopped on instruction.
  if (auto r = store::delegations::Of(d_.Store).AbandonFleetMembers(ctx, fleet_id, std::string(kCancelled)); !r) {
    d_.Log.Error().Err(r.error()).Int("fleet_id", fleet_id).Msg("cancel fleet members");
    return false;
  }
  auto changed = store::delegations::Of(d_.Store).CloseFleet(ctx, fleet_id, "cancelled");
  if (!changed) {
    d_.Log.Error().Err(changed.error()).Int("fleet_id", fleet_id).Msg("close cancelled fleet");
    return false;
  }
  // If another caller closed the fleet in between, the chip is left to that caller, but the
  // cleanup below still runs.
  if (*changed) NotifyChip(ctx, *fleet);
  Untrack(fleet_id);
  if (const int64_t stopped = StopHere(fleet_id); stopped > 0) {
    d_.Log.Info().Int("fleet_id", fleet_id).Int("agents", stopped).Msg("stopped fleet members running here");
  }
  // A parked member's card must not outlive its stopped fleet.
  d_.Background->ReleaseOrphanedParks(ctx, fleet->WorkspaceID, fleet->SessionID, fleet->ParentToolCallID,
                                      agent::kModeFleet);
  d_.FleetEvents.Info().Int("fleet", fleet_id).Msg("master batch cancelled, telling the workers");
  if (d_.Queue) {
    // Members may be running in other processes, whose runs_ cannot be reached from here. RunOps
    // receives this message there and stops them.
    queue::Task task{.Kind = "fleet.cancel", .Payload = Json{{"fleet_id", fleet_id}}.dump()};
    if (auto r = d_.Queue->Enqueue(ctx, kFleetCancelSubject, task); !r) {
      d_.Log.Warn().Err(r.error()).Int("fleet_id", fleet_id).Msg("publish fleet cancellation");
    }
  }
  return *changed;
}

// Cancels the running fleets of one conversation and returns how many this call closed. Cancel
// does the workspace check, and a failed read of the list gives 0.
int64_t Fleets::CancelSession(const base::Context& ctx, int64_t workspace_id, int64_t conversation_id) {
  auto fleets = store::delegations::Of(d_.Store).SessionFleets(ctx, conversation_id);
  if (!fleets) return 0;
  int64_t closed = 0;
  for (const auto& f : *fleets) {
    if (f.Status == "running" && Cancel(ctx, workspace_id, f.ID)) ++closed;
  }
  return closed;
}

void Fleets::RunOps(const base::Context& ctx) {
  // Blocks until ctx ends, stopping local runs of fleets that were cancelled anywhere.
  if (!d_.Queue) return;
  // Broadcast rather than shared among the listeners, because a fleet's members can be spread over
  // several processes.
  auto sub = d_.Queue->Broadcast(ctx, kFleetCancelSubject);
  if (!sub) {
    d_.Log.Error().Err(sub.error()).Msg("listen for fleet cancellations");
    return;
  }
  while (auto task = (*sub)->Tasks().Recv(ctx)) {
    auto j = base::ParseJson(task->Payload);
    if (!j || !j->is_object() || !(*j)["fleet_id"].is_number_integer()) continue;
    const int64_t fleet = (*j)["fleet_id"].get<int64_t>();
    if (fleet == 0) continue;
    // Writes no rows, as Cancel has done that before publishing. A process that runs no member of
    // this fleet gets 0 and stays silent.
    if (const int64_t stopped = StopHere(fleet); stopped > 0) {
      d_.Log.Info().Int("fleet_id", fleet).Int("agents", stopped).Msg("stopped fleet members running here");
    }
  }
  if (auto closed = (*sub)->Close(); !closed) {
    d_.Log.Debug().Err(closed.error()).Msg("the subscription to fleet stops did not close");
  }
}

}  // namespace kuv::app
