// Fleets of agents: the members of one `delegate_fleet` call run at the
// same time, each as a durable "agent.run" job that any worker takes (or as
// a task of the serving process when its tools reach the person's
// computer), settle their own delegation rows and report on "reports.fleet".
// Serving processes join the reports, sweep the store for fleets whose
// reports were lost or whose time ran out, and close each fleet once
// through the conditional update of its row: only the caller that changed
// the row schedules the one completion turn. A fleet is cancelled as a whole
// across processes by a broadcast on "ops.fleet.cancel".
//
// The store is the only truth across processes; the in-memory count of a
// fleet only makes its progress visible at once in the dispatching process.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "app/agentservices.h"
#include "base/context.h"
#include "base/error.h"
#include "base/executor.h"
#include "logging/logging.h"

namespace kuv::agent {
struct AgentProfile;
struct FleetMember;
struct FleetRequest;
}  // namespace kuv::agent
namespace kuv::model {
struct AgentDelegation;
struct AgentFleet;
struct Job;
struct ParkSnapshot;
}  // namespace kuv::model
namespace kuv::tool {
struct Loadout;
}  // namespace kuv::tool

namespace kuv::app {

class HubSockets;
class BackgroundAgents;

inline constexpr std::string_view kFleetReportSubject = "reports.fleet";
inline constexpr std::string_view kFleetReportGroup = "fleet-reports";
inline constexpr std::string_view kFleetCancelSubject = "ops.fleet.cancel";
inline constexpr std::string_view kAgentRunSubject = "jobs.default.agent.run";
inline constexpr std::string_view kAgentResumeSubject = "jobs.default.agent.resume";

// The pace of the join: how often the store is swept, and how long each
// store call made outside a request may take.
struct FleetTiming {
  std::chrono::nanoseconds Sweep = std::chrono::seconds(30);
  std::chrono::nanoseconds StoreCall = std::chrono::seconds(30);
};

// Whether a tool of the loadout runs on the person's computer.
bool ReachesTheirComputer(const tool::Loadout& tools);

class Fleets {
 public:
  struct Deps : AgentServices {
    std::shared_ptr<BackgroundAgents> Background;
    // The fleet event log: writes only when verbose events are switched on.
    logging::Logger FleetEvents;
  };
  explicit Fleets(Deps deps) : d_(deps) {}
  Fleets(const Fleets&) = delete;
  Fleets& operator=(const Fleets&) = delete;
  // Stops the deadline timers and waits for one that is acting.
  ~Fleets();

  // A turn's StartFleet: the chip, the count, and every member dispatched;
  // members that cannot be dispatched end "failed".
  void Start(const base::Context& ctx, const agent::FleetRequest& r);
  // The handlers of "agent.run" and "agent.resume". They fail only when the
  // store cannot be read (another attempt may do better); every other
  // problem is written into the member's row.
  base::Result<> RunMemberJob(const base::Context& ctx, const model::Job& job);
  base::Result<> RunResumeJob(const base::Context& ctx, const model::Job& job);
  // The person answered a member's card: its resume is queued, or run here
  // when the member works on the person's computer.
  void ResumeMember(const model::ParkSnapshot& park, bool approved);

  // The join of a serving process: reports, and the sweep, until the
  // context ends.
  void RunJoin(const base::Context& ctx);
  void Sweep(const base::Context& ctx);
  // Settles the fleet "cancelled" and stops its members here and, by the
  // broadcast, in every worker; true when this call closed it.
  bool Cancel(const base::Context& ctx, int64_t workspace_id, int64_t fleet_id);
  // Every running fleet of a conversation; how many were closed.
  int64_t CancelSession(const base::Context& ctx, int64_t workspace_id, int64_t conversation_id);
  // A worker's listener for cancellations, until the context ends.
  void RunOps(const base::Context& ctx);
  // Member runs of this process that were told to stop.
  int64_t StopHere(int64_t fleet_id);

  FleetTiming Timing;

 private:
  struct Track {
    int64_t WorkspaceID = 0;
    int64_t UserID = 0;
    std::string ChatUID;
    int64_t Size = 0;
    std::set<int64_t> Members;
    base::CancelFunc StopTimer;  // the deadline timer, when one is set
  };
  // What a deadline timer may still reach once it fires: nothing after the
  // fleets have gone.
  struct Timers {
    std::mutex mu;
    bool closed = false;
    base::Tracker acting;
  };

  base::Result<> EnqueueMembers(const base::Context& ctx, const agent::FleetRequest& r);
  void RunHere(int64_t fleet_id, const agent::FleetMember& m);
  base::Result<> RunMember(const base::Context& ctx, const model::Job& job, bool here);
  // `resumed_park`: the card a resumed run goes on from, 0 for a first run.
  void SettleRun(const base::Context& ctx, const base::Context& run, const model::AgentDelegation& row,
                 int64_t fleet_id, const base::Result<std::string>& answer, int64_t resumed_park);
  void SettleMember(const base::Context& ctx, int64_t delegation_id, int64_t fleet_id, const std::string& status,
                    const std::string& error_text, const std::string& result);
  // A member that parks again after a resume reports under an id of that
  // resume, which the queue's duplicate window does not take for the first
  // park's report.
  void Report(const base::Context& ctx, int64_t fleet_id, int64_t delegation_id, bool parked, int64_t resumed_park = 0);
  void OnReport(const base::Context& ctx, int64_t fleet_id, int64_t delegation_id, bool parked);
  void CloseFromStore(const base::Context& ctx, int64_t fleet_id);
  // The deadline timer of a fleet dispatched here.
  void OnOutOfTime(int64_t fleet_id);
  // Members still running when the fleet's time is up are given up on and
  // the fleet closes.
  void GiveUp(const base::Context& ctx, const model::AgentFleet& fleet, bool log_event);
  // The fleet is no longer counted here; true when it was.
  bool Untrack(int64_t fleet_id);
  void Close(const base::Context& ctx, const model::AgentFleet& fleet, const std::string& status);
  void NotifyChip(const base::Context& ctx, const model::AgentFleet& fleet);
  void ScheduleCompletion(const base::Context& ctx, const model::AgentFleet& fleet);
  // Whether the interrupted attempt of a member left a completed call of a
  // tool that changes something.
  bool ChangedSomething(const base::Context& ctx, const model::AgentDelegation& row, const agent::AgentProfile& sub);
  std::function<void()> AddRun(int64_t fleet_id, int64_t delegation_id, base::CancelFunc stop);
  std::pair<base::Context, base::CancelFunc> Detached(const base::Context& from) const;

  Deps d_;
  std::mutex tracks_mu_;
  std::map<int64_t, Track> tracks_;
  std::shared_ptr<Timers> timers_ = std::make_shared<Timers>();
  std::mutex runs_mu_;
  std::map<int64_t, std::map<int64_t, base::CancelFunc>> runs_;
  // Members report on several threads at once: a chip read and sent under
  // one lock cannot arrive after a newer one with an older count.
  std::mutex chips_mu_;
};

// What a turn's StartFleet holds: the fleet dispatched by `fleets`.
std::function<base::Result<void>(const base::Context&, const agent::FleetRequest&)> FleetHook(Fleets& fleets);

}  // namespace kuv::app
