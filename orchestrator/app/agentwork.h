// Watching delegated work live. A person opens a background agent's work
// (its run and the steps it wrote so far) or a fleet's runs, then follows
// the topic "agent:" + delegation id or "fleet:" + fleet id on the hub.
//
// Every step a delegated agent writes is reported by the process it runs in:
// a serving process publishes it on its own event bus, a worker sends it on
// "reports.agent", where one serving process takes it and publishes it on
// its bus. The watcher turns those events into pushes, and reads the store
// only for topics somebody watches.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/timeline.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "logging/logging.h"
#include "model/conversation.h"

namespace kuv::events {
class Bus;
}  // namespace kuv::events
namespace kuv::store {
class Store;
}  // namespace kuv::store

namespace kuv::app {

class JobQueue;

class HubSockets;

inline constexpr std::string_view kAgentReportSubject = "reports.agent";
inline constexpr std::string_view kAgentReportGroup = "agent-reports";

// One delegation as the person sees it. JSON keys in this order: "id",
// "agent", "name", "status", "created_at", "completed_at"?, "task",
// "error"?, "activity"?, "tokens"?, "cost"?.
struct AgentRun {
  std::string ID;
  std::string Agent;
  std::string Name;
  std::string Status;  // "waiting_approval" while it waits for a person
  int64_t CreatedAt = 0;
  int64_t CompletedAt = 0;
  std::string Task;
  std::string Error;
  std::string Activity;
  int64_t Tokens = 0;
  double Cost = 0;
};
base::Json ToJson(const AgentRun& r);

// One delegation's work: {"run", "messages", "result_id"?}.
struct AgentWork {
  AgentRun Run;
  std::vector<ChatMessage> Messages;
  std::string ResultID;  // the entry that holds the final result
};
base::Json ToJson(const AgentWork& w);

// The run of a delegation row; `name` is the agent's display name, the
// key standing in when it is empty.
AgentRun AgentRunOf(const model::AgentDelegation& row, std::string_view name);

// What a delegated agent's loop calls with the id of each step it stored.
using StepReporter = std::function<void(int64_t step_id)>;

// Where a step was written: the workspace, the person, the conversation,
// the delegation and its fleet (0 for a background agent).
struct StepOrigin {
  int64_t WorkspaceID = 0;
  int64_t UserID = 0;
  int64_t SessionID = 0;
  int64_t DelegationID = 0;
  int64_t FleetID = 0;
};

// The payload on "reports.agent": {"workspace_id", "user_id",
// "session_id", "delegation_id", "step_id", "fleet_id"?}.
base::Json AgentReportJson(const StepOrigin& origin, int64_t step_id);
// None unless every key but "fleet_id" is an integer.
std::optional<std::pair<StepOrigin, int64_t>> ReadAgentReport(std::string_view payload);

class AgentWatch {
 public:
  struct Deps {
    logging::Logger Log;
    store::Store& Store;
    TimelineView& Timeline;
    // The queue is attached before serving.
    std::shared_ptr<HubSockets> Sockets;
    std::shared_ptr<events::Bus> Bus;
    const JobQueue& Queue;
  };
  explicit AgentWatch(Deps deps) : d_(std::move(deps)) {}
  AgentWatch(const AgentWatch&) = delete;
  AgentWatch& operator=(const AgentWatch&) = delete;

  // The steps the delegation wrote, as the asking person may see them.
  // The caller has checked that the delegation is of the asker's
  // conversation.
  base::Result<AgentWork> Work(const base::Context& ctx, int64_t asker, const model::AgentDelegation& row);
  // One run per member of the fleet, in the order of their ids.
  base::Result<std::vector<AgentRun>> FleetRuns(const base::Context& ctx, const model::AgentFleet& fleet);
  // The entry of a step for a person who may see `see`; none for the
  // agent's inputs (its task) and for what the person may not see.
  std::optional<ChatMessage> Message(const base::Context& ctx, int64_t workspace_id, const model::AgentStep& step,
                                     Visibility see);

  // From now on steps written in this process are published on its bus.
  // Set once by the serving process before it serves; never cleared.
  void Watch() { watching_.store(true); }
  bool Watching() const { return watching_.load(); }
  // The pushes: two bus handlers and, with a queue, the reader of agent
  // reports, until the context ends.
  void Run(const base::Context& ctx);
  // The two bus handlers alone, pushing under the context; once this
  // returns the bus hands them every event. The returned call, made once
  // the context has ended, removes them and waits for a push under way.
  std::function<void()> Listen(const base::Context& ctx);
  // Publishes on this process's bus each agent report the queue brings,
  // until the context ends.
  void ReadReports(const base::Context& ctx);

  // A reporter for an agent run: through the bus where this process
  // watches (decided at each step, so that agents started before the
  // serving process began watching report live as well), else over the
  // queue.
  StepReporter Reporter(StepOrigin origin);
  StepReporter StepsHere(StepOrigin origin);
  StepReporter StepsFromWorker(StepOrigin origin);

  // The pushes themselves; each reads the store only when a socket of the
  // person watches the topic.
  void PushStep(const base::Context& ctx, const StepOrigin& origin, int64_t step_id);
  void PushFleet(const base::Context& ctx, int64_t workspace_id, int64_t user_id, int64_t fleet_id);

 private:
  Deps d_;
  std::atomic<bool> watching_{false};
};

}  // namespace kuv::app
