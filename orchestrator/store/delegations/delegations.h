// Work handed to other agents: delegations, and fleets of them run at once.
// A store module: the interface and its SQL implementation live in this
// folder. Its tables are older than store modules, so their migrations stay
// in migrations/sql.
//
// A delegation is completed once and a fleet closed once, whoever asks at
// the same time: the database decides.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "model/conversation.h"
#include "store/store.h"

namespace kuv::store::delegations {

// How many of a fleet's members have finished, and how many it has.
struct FleetTallyResult {
  int64_t Finished = 0;
  int64_t Size = 0;
};

class DelegationStore {
 public:
  virtual ~DelegationStore() = default;

  virtual base::Result<> CreateDelegation(const base::Context& ctx, model::AgentDelegation& d) = 0;
  // One more attempt for a running delegation started fewer than 2 times.
  virtual base::Result<bool> RestartDelegation(const base::Context& ctx, int64_t delegation_id) = 0;
  // ErrNotFound when no row changed (not running, or the same progress).
  virtual base::Result<> UpdateDelegationProgress(const base::Context& ctx, int64_t delegation_id,
                                                  const model::JsonText& progress) = 0;
  // Once, while running; ErrNotFound afterwards.
  virtual base::Result<> CompleteDelegation(const base::Context& ctx, int64_t delegation_id, const std::string& status,
                                            const model::JsonText& result, const std::string& error_text) = 0;
  virtual base::Result<model::AgentDelegation> GetDelegation(const base::Context& ctx, int64_t delegation_id) = 0;
  virtual base::Result<std::vector<model::AgentDelegation>> RunningDelegations(const base::Context& ctx,
                                                                               int64_t session_id) = 0;
  virtual base::Result<std::vector<model::AgentDelegation>> SessionDelegations(const base::Context& ctx,
                                                                               int64_t session_id) = 0;
  // With the lease of a recovering process given, only the delegations it
  // may recover (no owner, a lease it took over, a lease that is gone).
  virtual base::Result<std::vector<model::AgentDelegation>> AllRunningDelegations(
      const base::Context& ctx, const std::string& recovering = "") = 0;
  // The running delegation passes to the lease `to` when its owner is still
  // `from` (empty for none); false when another process got there first.
  virtual base::Result<bool> AdoptDelegation(const base::Context& ctx, int64_t delegation_id, const std::string& from,
                                             const std::string& to) = 0;

  // Deadline defaults to 10 minutes after creation.
  virtual base::Result<> CreateFleet(const base::Context& ctx, model::AgentFleet& f) = 0;
  // Stores the members in one transaction; each gets the id of its own row.
  virtual base::Result<> CreateFleetMembers(const base::Context& ctx, int64_t fleet_id,
                                            std::vector<model::AgentDelegation>& members) = 0;
  virtual base::Result<model::AgentFleet> Fleet(const base::Context& ctx, int64_t fleet_id) = 0;
  virtual base::Result<std::vector<model::AgentDelegation>> FleetMembers(const base::Context& ctx,
                                                                         int64_t fleet_id) = 0;
  virtual base::Result<std::vector<model::AgentFleet>> SessionFleets(const base::Context& ctx, int64_t session_id) = 0;
  virtual base::Result<FleetTallyResult> FleetTally(const base::Context& ctx, int64_t fleet_id) = 0;
  // "done" or "cancelled" on a running fleet; of concurrent callers exactly
  // one gets true.
  virtual base::Result<bool> CloseFleet(const base::Context& ctx, int64_t fleet_id, const std::string& status) = 0;
  // Running fleets whose finished members reach their size.
  virtual base::Result<std::vector<model::AgentFleet>> SettledFleets(const base::Context& ctx) = 0;
  // Running fleets past their deadline with no open card under their call.
  virtual base::Result<std::vector<model::AgentFleet>> OverdueFleets(const base::Context& ctx) = 0;
  // Running members become "failed" with the reason; the count.
  virtual base::Result<int64_t> AbandonFleetMembers(const base::Context& ctx, int64_t fleet_id,
                                                    const std::string& reason) = 0;
};

// The SQL implementation over the database; the handle and the clock must
// outlive it.
std::shared_ptr<DelegationStore> NewSQL(store::sqldb::DB& db, const base::Clock& clock);

inline const Module<DelegationStore> kModule{&NewSQL};

// The store's delegation module.
inline DelegationStore& Of(Store& store) { return store.Of(kModule); }

}  // namespace kuv::store::delegations
