// Durable runs: one row per turn, what it belongs to and how it ended. The
// run manager is the only writer (a run's end it hands over may be written
// with its conversation's settling, AgentStore::SettleChat).
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "model/conversation.h"

namespace kuv::store {

// A conversation's newest run, and whether the process it names as owner
// is alive.
struct LatestRun {
  model::Run Run;
  bool OwnerLive = false;
};

// How many live turns a new run's workspace and person may have, and how
// many of them the creating process runs already, the new one included.
struct RunShares {
  int64_t Workspace = 0;
  int64_t Person = 0;
  int64_t HereInWorkspace = 0;
  int64_t HereOfPerson = 0;
};

class RunStore {
 public:
  virtual ~RunStore() = default;

  // Stamps CreatedAt, defaults Status to "running", inserts, fills ID.
  // A run with an owner is the conversation's lease across processes: in
  // the same transaction, a running run of the conversation whose owner is
  // another live process refuses it with ErrAnswering, and a hold of
  // another live process with ErrHeld (the owner's own runs and holds are
  // its run manager's to count).
  // With shares given, the runs of other live processes count in them too,
  // in the same transaction: beyond a share the run is refused with
  // ErrPersonBusy or ErrWorkspaceBusy.
  // Errors: "insert run: <store error>".
  virtual base::Result<> Create(const base::Context& ctx, model::Run& run, const RunShares* shares = nullptr) = 0;
  // Holds the conversation for the process `owner` against new turns of
  // every other process until Unhold, or until the owner's lease lapses; in
  // one transaction with the conversation's row locked, as Create takes it.
  // Refused with ErrAnswering while a running run of another live process
  // answers it, and with ErrHeld while another live process holds it. A
  // hold of the owner's own is taken again.
  virtual base::Result<> Hold(const base::Context& ctx, int64_t session_id, const std::string& owner) = 0;
  // Lets go of the owner's hold; none is no error.
  virtual base::Result<> Unhold(const base::Context& ctx, int64_t session_id, const std::string& owner) = 0;
  // Whether a live process other than `mine` holds the conversation.
  virtual base::Result<bool> HeldElsewhere(const base::Context& ctx, int64_t session_id, const std::string& mine) = 0;
  // Deletes every hold, or with the lease of the recovering process given,
  // the holds it may recover (a lease it took over, or one that is gone);
  // the count.
  virtual base::Result<int64_t> DropHolds(const base::Context& ctx, const std::string& recovering = "") = 0;
  // The run with that UID in that workspace; ErrNotFound otherwise.
  virtual base::Result<model::Run> GetByUID(const base::Context& ctx, int64_t workspace_id, const std::string& uid) = 0;
  // The person's conversations that a running run of a live process other
  // than `mine` answers.
  virtual base::Result<std::set<int64_t>> AnsweredElsewhere(const base::Context& ctx, int64_t workspace_id,
                                                            int64_t user_id, const std::string& mine) = 0;
  // The conversation's newest run; ErrNotFound when it has none.
  virtual base::Result<LatestRun> Latest(const base::Context& ctx, int64_t session_id) = 0;
  // Every run still "running", in every workspace, becomes "interrupted";
  // the count. With the lease of the recovering process given, only runs
  // it may recover (no owner, a lease it took over, a lease that is gone).
  virtual base::Result<int64_t> MarkInterrupted(const base::Context& ctx, const std::string& recovering = "") = 0;
  // completed_at becomes now for every status but "running", which clears
  // it. An unknown id is no error.
  virtual base::Result<> SetStatus(const base::Context& ctx, int64_t run_id, const std::string& status) = 0;
};

}  // namespace kuv::store
