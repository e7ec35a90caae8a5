/*
 * Turns delegated agent work into the JSON a person reads and pushes fresh pieces of it to the
 * sockets that watch. A step id enters through a reporter and becomes an AgentStepChanged event on
 * the bus, either directly or after crossing the queue as a small JSON report. The bus handlers
 * then check whether the topic is watched, load the step or the fleet from the store and broadcast
 * it. Only ids travel, so what a person may see is settled at the push and not where the step was
 * written. Shutdown has an order: the context ends first, then the handlers are removed and pushes
 * under way are waited for.
 */
#include "app/agentwork.h"

#include <fmt/format.h>

#include <chrono>

#include "agent/delegation.h"
#include "app/roster.h"
#include "app/seams.h"
#include "base/executor.h"
#include "base/jsonenc.h"
#include "events/bus.h"
#include "events/event.h"
#include "queue/queue.h"
#include "store/delegations/delegations.h"
#include "store/store.h"

namespace kuv::app {
namespace {

using base::Json;

// Limits the sending of one report, which runs on a background context and has no other deadline.
constexpr auto kReportSend = std::chrono::seconds(5);
// Limits the store reads of one push. A member's step can spend it twice, since PushFleet starts a
// timeout of its own.
constexpr auto kStoreRead = std::chrono::seconds(10);

// Drops fractions of a second: 1060.9 s after the epoch gives 1060.
int64_t AgentworkUnix(base::Time t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Subscribers must use exactly these strings: delegation 12 is "agent:12".
std::string AgentTopic(int64_t delegation_id) { return fmt::format("agent:{}", delegation_id); }
std::string FleetTopic(int64_t fleet_id) { return fmt::format("fleet:{}", fleet_id); }

// Gives an empty name for an unknown key, which AgentRunOf then replaces with the key itself.
std::string NameOf(const std::map<std::string, std::string>& names, const std::string& key) {
  auto it = names.find(key);
  return it == names.end() ? std::string() : it->second;
}

// Callers rely on this before they index a const Json, where a missing key must not be looked up.
// A float such as 3.0 does not pass.
bool Integer(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number_integer();
}

}  // namespace

Json ToJson(const AgentRun& r) {
  Json j = Json::object();
  j["id"] = r.ID;
  j["agent"] = r.Agent;
  j["name"] = r.Name;
  j["status"] = r.Status;
  j["created_at"] = r.CreatedAt;
  // Zero means the run has not ended, so the key is left out. The optional fields below follow the
  // same rule with their empty or zero values.
  if (r.CompletedAt != 0) j["completed_at"] = r.CompletedAt;
  j["task"] = r.Task;
  if (!r.Error.empty()) j["error"] = r.Error;
  if (!r.Activity.empty()) j["activity"] = r.Activity;
  if (r.Tokens != 0) j["tokens"] = r.Tokens;
  if (r.Cost != 0) j["cost"] = r.Cost;
  return j;
}

Json ToJson(const AgentWork& w) {
  Json messages = Json::array();
  for (const auto& m : w.Messages) messages.push_back(ToJson(m));
  Json j{{"run", ToJson(w.Run)}, {"messages", std::move(messages)}};
  if (!w.ResultID.empty()) j["result_id"] = w.ResultID;
  return j;
}

AgentRun AgentRunOf(const model::AgentDelegation& row, std::string_view name) {
  AgentRun r;
  r.ID = std::to_string(row.ID);
  r.Agent = row.AgentKey;
  r.Name = name.empty() ? row.AgentKey : std::string(name);
  // The wait for a person wins over the stored status, so a row stored as "running" can be shown
  // as "waiting_approval".
  r.Status = row.Waiting() ? "waiting_approval" : row.Status;
  r.CreatedAt = AgentworkUnix(row.CreatedAt);
  if (row.CompletedAt) r.CompletedAt = AgentworkUnix(*row.CompletedAt);
  r.Task = row.Task;
  r.Error = row.ErrorText;
  // Progress that does not parse, or is not an object, leaves activity, tokens and cost at their
  // defaults instead of failing the run.
  const auto progress = base::ParseJson(row.Progress);
  if (progress && progress->is_object()) {
    const Json& p = *progress;
    if (auto it = p.find("activity"); it != p.end() && it->is_string()) r.Activity = it->get<std::string>();
    // Tokens are the sum of both directions: 100 in and 20 out give 120. Either key may be missing
    // and then adds nothing.
    for (const char* key : {"tokens_in", "tokens_out"}) {
      if (Integer(p, key)) r.Tokens += p[key].get<int64_t>();
    }
    // Whole numbers count as well, so a cost written as 1 is read as 1.0.
    if (auto it = p.find("cost"); it != p.end() && it->is_number()) r.Cost = it->get<double>();
  }
  return r;
}

// The ids stay JSON numbers here, unlike the string ids in a run, because ReadAgentReport accepts
// integers only.
Json AgentReportJson(const StepOrigin& origin, int64_t step_id) {
  Json j{{"workspace_id", origin.WorkspaceID},
         {"user_id", origin.UserID},
         {"session_id", origin.SessionID},
         {"delegation_id", origin.DelegationID},
         {"step_id", step_id}};
  if (origin.FleetID != 0) j["fleet_id"] = origin.FleetID;
  return j;
}

std::optional<std::pair<StepOrigin, int64_t>> ReadAgentReport(std::string_view payload) {
  const auto j = base::ParseJson(payload);
  if (!j || !j->is_object()) return std::nullopt;
  // All required keys are checked before the first is read, so the lookups below cannot meet a
  // missing key or another type.
  for (const char* key : {"workspace_id", "user_id", "session_id", "delegation_id", "step_id"}) {
    if (!Integer(*j, key)) return std::nullopt;
  }
  StepOrigin origin{.WorkspaceID = (*j)["workspace_id"].get<int64_t>(),
                    .UserID = (*j)["user_id"].get<int64_t>(),
                    .SessionID = (*j)["session_id"].get<int64_t>(),
                    .DelegationID = (*j)["delegation_id"].get<int64_t>()};
  // A missing or non-integer fleet id does not reject the report; it keeps 0 and is treated as
  // that of a background agent.
  if (Integer(*j, "fleet_id")) origin.FleetID = (*j)["fleet_id"].get<int64_t>();
  return std::make_pair(origin, (*j)["step_id"].get<int64_t>());
}

// ---- What the person reads -----------------------------------------------------

std::optional<ChatMessage> AgentWatch::Message(const base::Context& ctx, int64_t workspace_id,
                                               const model::AgentStep& step, Visibility see) {
  // The task, and any other input handed to the agent.
  if (step.Kind == "user") return std::nullopt;
  return d_.Timeline.ShownStep(ctx, workspace_id, step, see);
}

base::Result<AgentWork> AgentWatch::Work(const base::Context& ctx, int64_t asker, const model::AgentDelegation& row) {
  auto steps = d_.Store.Agent().DelegationSteps(ctx, row.SessionID, row.ID);
  if (!steps) return base::Fail(steps.error());
  // Looked up once for the asker and applied to every step below.
  const Visibility see = d_.Timeline.MaySee(ctx, Access{.UserID = asker, .WorkspaceID = row.WorkspaceID});
  const auto names = AgentNames(d_.Store.Agents(), ctx, row.WorkspaceID);
  AgentWork work{.Run = AgentRunOf(row, NameOf(names, row.AgentKey))};
  for (const auto& step : *steps) {
    if (auto m = Message(ctx, row.WorkspaceID, step, see)) work.Messages.push_back(std::move(*m));
  }
  // Only a "done" row gets a result entry; for other statuses ResultID stays empty and ToJson
  // leaves it out.
  if (row.Status == "done") {
    const std::string result = agent::ResultText(row.Result);
    if (!result.empty()) {
      // Compares the result with the last entry the asker can see, so that the same text is not
      // shown twice. Entries ending in "It is noon." with that same result reuse the last entry's
      // id; "Working on it." followed by the result "Done: noon." gets a new entry.
      if (!work.Messages.empty() && work.Messages.back().Content == result) {
        work.ResultID = work.Messages.back().ID;
      } else {
        // The prefix keeps this id apart from those of step entries, which are plain numbers.
        work.ResultID = fmt::format("result-{}", row.ID);
        work.Messages.push_back(ChatMessage{.ID = work.ResultID, .Role = "assistant", .Content = result});
      }
    }
  }
  return work;
}

base::Result<std::vector<AgentRun>> AgentWatch::FleetRuns(const base::Context& ctx, const model::AgentFleet& fleet) {
  auto members = store::delegations::Of(d_.Store).FleetMembers(ctx, fleet.ID);
  if (!members) return base::Fail(members.error());
  const auto names = AgentNames(d_.Store.Agents(), ctx, fleet.WorkspaceID);
  std::vector<AgentRun> runs;
  runs.reserve(members->size());
  // A member whose agent has no name in the workspace is still listed, under its key.
  for (const auto& m : *members) runs.push_back(AgentRunOf(m, NameOf(names, m.AgentKey)));
  return runs;
}

// ---- Pushes ----------------------------------------------------------------------

void AgentWatch::PushStep(const base::Context& ctx, const StepOrigin& origin, int64_t step_id) {
  if (!d_.Sockets) return;
  // Comes before the check of the agent topic, because someone may follow the fleet without
  // following this member.
  if (origin.FleetID != 0) PushFleet(ctx, origin.WorkspaceID, origin.UserID, origin.FleetID);
  const std::string topic = AgentTopic(origin.DelegationID);
  // Must stay ahead of the store reads: this is what makes unwatched steps cost nothing.
  if (!d_.Sockets->Watching(origin.WorkspaceID, origin.UserID, topic)) return;
  auto [read, cancel] = base::WithTimeout(ctx, kStoreRead);
  auto step = d_.Store.Agent().Step(read, origin.SessionID, step_id);
  if (!step) {
    cancel();
    return;
  }
  const Visibility see = d_.Timeline.MaySee(read, Access{.UserID = origin.UserID, .WorkspaceID = origin.WorkspaceID});
  auto message = Message(read, origin.WorkspaceID, *step, see);
  // The broadcast needs no store, so the timeout is released before it, on the empty path too.
  cancel();
  if (!message) return;
  d_.Sockets->BroadcastTo(
      origin.WorkspaceID, origin.UserID, topic,
      Json{{"kind", "step"}, {"run", std::to_string(origin.DelegationID)}, {"message", ToJson(*message)}});
}

// Sends the full list of runs each time, not a difference, so a later push replaces whatever a
// page missed.
void AgentWatch::PushFleet(const base::Context& ctx, int64_t workspace_id, int64_t user_id, int64_t fleet_id) {
  if (!d_.Sockets) return;
  const std::string topic = FleetTopic(fleet_id);
  if (!d_.Sockets->Watching(workspace_id, user_id, topic)) return;
  auto [read, cancel] = base::WithTimeout(ctx, kStoreRead);
  auto fleet = store::delegations::Of(d_.Store).Fleet(read, fleet_id);
  if (!fleet) {
    cancel();
    return;
  }
  auto runs = FleetRuns(read, *fleet);
  cancel();
  if (!runs) return;
  Json list = Json::array();
  for (const auto& r : *runs) list.push_back(ToJson(r));
  d_.Sockets->BroadcastTo(workspace_id, user_id, topic,
                          Json{{"kind", "fleet"}, {"fleet", std::to_string(fleet_id)}, {"runs", std::move(list)}});
}

void AgentWatch::Run(const base::Context& ctx) {
  std::optional<base::Task> reports;
  // ReadReports blocks until the context ends, hence a task of its own.
  if (d_.Queue) reports.emplace([this, ctx] { ReadReports(ctx); }, base::Task::Kind::kLong);
  auto stop = Listen(ctx);
  // The handlers may only be removed after the context has ended, since that is what turns events
  // still queued into no-ops.
  ctx.Wait();
  stop();
}

std::function<void()> AgentWatch::Listen(const base::Context& ctx) {
  // Events already queued are still handed over after the handlers are
  // removed, when the App may be going: once the context has ended they do
  // nothing, and the returned call waits for those under way.
  auto under_way = std::make_shared<base::Tracker>();
  auto steps =
      d_.Bus->Subscribe(std::string(events::AgentStepChanged::kKind), [this, ctx, under_way](const events::Event& ev) {
        // Counted before the context is checked, so that a handler which got past the check is
        // seen by the final wait.
        under_way->Add();
        const auto* e = ev.As<events::AgentStepChanged>();
        if (e != nullptr && !ctx.Done()) {
          PushStep(ctx,
                   StepOrigin{.WorkspaceID = e->WorkspaceID,
                              .UserID = e->UserID,
                              .SessionID = e->SessionID,
                              .DelegationID = e->DelegationID,
                              .FleetID = e->FleetID},
                   e->StepID);
        }
        // Every path must reach this; an early return above it would leave the stopping call
        // waiting forever.
        under_way->Done();
      });
  auto fleets =
      d_.Bus->Subscribe(std::string(events::FleetChanged::kKind), [this, ctx, under_way](const events::Event& ev) {
        under_way->Add();
        const auto* e = ev.As<events::FleetChanged>();
        if (e != nullptr && !ctx.Done()) PushFleet(ctx, e->WorkspaceID, e->UserID, e->FleetID);
        under_way->Done();
      });
  return [steps = std::move(steps), fleets = std::move(fleets), under_way] {
    // Both subscriptions go before the wait, so that no new events are taken on while it drains.
    if (steps) steps();
    if (fleets) fleets();
    under_way->Wait();
  };
}

void AgentWatch::ReadReports(const base::Context& ctx) {
  auto sub = d_.Queue->SubscribeAll(ctx, kAgentReportSubject, kAgentReportGroup);
  if (!sub) {
    d_.Log.Error().Err(sub.error()).Msg("subscribe to agent reports");
    return;
  }
  while (auto task = (*sub)->Tasks().Recv(ctx)) {
    auto report = ReadAgentReport(task->Payload);
    // An unreadable report is dropped and the reader goes on with the next.
    if (!report) continue;
    const auto& [o, step_id] = *report;
    // The same event StepsHere publishes, so the handlers need not know where the step was
    // written.
    d_.Bus->Publish(events::AgentStepChanged{.WorkspaceID = o.WorkspaceID,
                                             .UserID = o.UserID,
                                             .SessionID = o.SessionID,
                                             .DelegationID = o.DelegationID,
                                             .StepID = step_id,
                                             .FleetID = o.FleetID});
  }
  if (auto closed = (*sub)->Close(); !closed) {
    d_.Log.Debug().Err(closed.error()).Msg("the subscription to agent reports did not close");
  }
}

// ---- Reporters -------------------------------------------------------------------

StepReporter AgentWatch::StepsHere(StepOrigin o) {
  // Holds the bus itself and not the watcher, so this reporter may outlive the AgentWatch.
  return [bus = d_.Bus, o](int64_t step_id) {
    bus->Publish(events::AgentStepChanged{.WorkspaceID = o.WorkspaceID,
                                          .UserID = o.UserID,
                                          .SessionID = o.SessionID,
                                          .DelegationID = o.DelegationID,
                                          .StepID = step_id,
                                          .FleetID = o.FleetID});
  };
}

StepReporter AgentWatch::StepsFromWorker(StepOrigin o) {
  // Captures the watcher, which must therefore outlive the reporter.
  return [this, o](int64_t step_id) {
    if (!d_.Queue) return;
    auto payload = base::EncodeJson(AgentReportJson(o, step_id));
    if (!payload) return;
    const auto now =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
    // The nanoseconds give a step reported twice two different task ids.
    queue::Task task{.ID = fmt::format("agent-{}-{}-{}", o.DelegationID, step_id, now.count()),
                     .Kind = "agent.run",
                     .WorkspaceID = o.WorkspaceID,
                     .Payload = std::move(*payload)};
    auto [send, cancel] = base::WithTimeout(base::Context::Background(), kReportSend);
    // A failed send is logged and not retried. It costs a live push, not the step, which was
    // stored before it was reported.
    if (auto sent = d_.Queue->Enqueue(send, kAgentReportSubject, task); !sent) {
      d_.Log.Warn().Err(sent.error()).Int("delegation_id", o.DelegationID).Msg("report an agent's step");
    }
    cancel();
  };
}

StepReporter AgentWatch::Reporter(StepOrigin origin) {
  // Both routes are built up front and one is picked at each call, so a running agent switches as
  // soon as Watch() is called. Since this captures the watcher, it must not outlive it.
  return [this, here = StepsHere(origin), worker = StepsFromWorker(origin)](int64_t step_id) {
    if (Watching()) {
      here(step_id);
    } else {
      worker(step_id);
    }
  };
}

}  // namespace kuv::app
