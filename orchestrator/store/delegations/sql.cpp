// The delegations in agent_delegations and the fleets in agent_fleets.
#include <algorithm>
#include <chrono>
#include <optional>

#include "store/delegations/delegations.h"
#include "store/errors/errors.h"
#include "store/sqldb/sqldb.h"
#include "store/sqlstore/errors.h"
#include "store/sqlstore/store_util.h"
#include "store/sqlstore/texts.h"

namespace kuv::store::delegations {

using base::Errorf;
using base::Fail;
using base::Result;
using store::sqlstore::IDOrNull;
using store::sqlstore::kRecoverableOwner;
using store::sqlstore::Labeled;
using store::sqlstore::List;
using store::sqlstore::OneRow;
using store::sqlstore::RequireAffected;
using store::sqlstore::StoredNow;
using store::sqlstore::TextOrNull;
using store::sqlstore::TruncateError;
using store::sqlstore::WrapWriteErr;

namespace {

// Keeps delegations and fleets as rows whose status column decides every race: a change of state
// is one UPDATE that also requires status = 'running', and the affected row count tells the caller
// whether it won. Reads go through two shared column lists, each paired with a scan function that
// turns a row into a record. Fleet members are ordinary delegation rows carrying a fleet id, so
// completing or abandoning them is what moves a fleet's tally towards its size. A fleet must be
// created first, since its id goes into its members, and reaching the size does not close it: that
// takes a separate CloseFleet.
class DelegationSQLStore final : public DelegationStore {
 public:
  DelegationSQLStore(store::sqldb::DB& db, const base::Clock& clock) : db_(db), clock_(clock) {}

  Result<> CreateDelegation(const base::Context& ctx, model::AgentDelegation& d) override;
  Result<bool> RestartDelegation(const base::Context& ctx, int64_t delegation_id) override;
  Result<> UpdateDelegationProgress(const base::Context& ctx, int64_t delegation_id,
                                    const model::JsonText& progress) override;
  Result<> CompleteDelegation(const base::Context& ctx, int64_t delegation_id, const std::string& status,
                              const model::JsonText& result, const std::string& error_text) override;
  Result<model::AgentDelegation> GetDelegation(const base::Context& ctx, int64_t delegation_id) override;
  Result<std::vector<model::AgentDelegation>> RunningDelegations(const base::Context& ctx, int64_t session_id) override;
  Result<std::vector<model::AgentDelegation>> SessionDelegations(const base::Context& ctx, int64_t session_id) override;
  Result<std::vector<model::AgentDelegation>> AllRunningDelegations(const base::Context& ctx,
                                                                    const std::string& recovering) override;
  Result<bool> AdoptDelegation(const base::Context& ctx, int64_t delegation_id, const std::string& from,
                               const std::string& to) override;
  Result<> CreateFleet(const base::Context& ctx, model::AgentFleet& f) override;
  Result<> CreateFleetMembers(const base::Context& ctx, int64_t fleet_id,
                              std::vector<model::AgentDelegation>& members) override;
  Result<model::AgentFleet> Fleet(const base::Context& ctx, int64_t fleet_id) override;
  Result<std::vector<model::AgentDelegation>> FleetMembers(const base::Context& ctx, int64_t fleet_id) override;
  Result<std::vector<model::AgentFleet>> SessionFleets(const base::Context& ctx, int64_t session_id) override;
  Result<FleetTallyResult> FleetTally(const base::Context& ctx, int64_t fleet_id) override;
  Result<bool> CloseFleet(const base::Context& ctx, int64_t fleet_id, const std::string& status) override;
  Result<std::vector<model::AgentFleet>> SettledFleets(const base::Context& ctx) override;
  Result<std::vector<model::AgentFleet>> OverdueFleets(const base::Context& ctx) override;
  Result<int64_t> AbandonFleetMembers(const base::Context& ctx, int64_t fleet_id, const std::string& reason) override;

 private:
  store::sqldb::DB& db_;
  // Gives created_at, the default fleet deadline and the completion time in CompleteDelegation.
  // CloseFleet, AbandonFleetMembers and the overdue check use the database's UTC_TIMESTAMP(3)
  // instead, so a test that sets this clock does not move those.
  const base::Clock& clock_;
};

// Bounds the size of one INSERT: at 11 values a row, a full batch binds 1100 parameters. 250
// members are written as 100, 100 and 50.
constexpr size_t kMembersPerInsert = 100;
constexpr auto kDefaultFleetTime = std::chrono::minutes(10);

// ScanDelegation reads these 17 columns by position, so a column added, dropped or moved here
// needs the same change there. The trailing space lets each query append its WHERE directly.
constexpr char kDelegationColumns[] =
    "SELECT id, session_id, workspace_id, parent_tool_call_id, agent_key, mode, device_id, fleet_id, task, status, "
    "attempts, owner, progress, result, error_text, created_at, completed_at FROM agent_delegations ";

// The alias f is part of the contract: kFinishedMembers refers to f.id and the callers' conditions
// to f.status, f.deadline and the like. ScanFleet reads the ten columns by position.
constexpr char kFleetColumns[] =
    "SELECT f.id, f.session_id, f.workspace_id, f.parent_tool_call_id, f.model_id, f.size, f.status, f.deadline, "
    "f.created_at, f.completed_at FROM agent_fleets f ";

// A member counts as finished once it is done, failed or cancelled.
constexpr char kFinishedMembers[] =
    "(SELECT COUNT(*) FROM agent_delegations d WHERE d.fleet_id = f.id "
    "AND d.status IN ('done', 'failed', 'cancelled'))";

// Nullable text columns are scanned into optionals first and NULL becomes an empty string, so a
// reader cannot tell NULL from empty text. An empty Owner therefore means that nobody holds the
// delegation, which is the form AdoptDelegation takes as its `from`.
Result<model::AgentDelegation> ScanDelegation(const store::sqldb::Row& row) {
  model::AgentDelegation d;
  std::optional<std::string> task, owner, progress, result, error_text;
  auto r = row.Scan(d.ID, d.SessionID, d.WorkspaceID, d.ParentToolCallID, d.AgentKey, d.Mode, d.DeviceID, d.FleetID,
                    task, d.Status, d.Attempts, owner, progress, result, error_text, d.CreatedAt, d.CompletedAt);
  if (!r) return Fail(r.error());
  d.Owner = owner.value_or("");
  d.Task = task.value_or("");
  d.Progress = progress.value_or("");
  d.Result = result.value_or("");
  d.ErrorText = error_text.value_or("");
  return d;
}

// A fleet without a model has NULL in model_id and reads back as ModelID 0, the counterpart of
// IDOrNull in CreateFleet.
Result<model::AgentFleet> ScanFleet(const store::sqldb::Row& row) {
  model::AgentFleet f;
  std::optional<int64_t> model_id;
  auto r = row.Scan(f.ID, f.SessionID, f.WorkspaceID, f.ParentToolCallID, model_id, f.Size, f.Status, f.Deadline,
                    f.CreatedAt, f.CompletedAt);
  if (!r) return Fail(Labeled("scan fleet", r.error()));
  f.ModelID = model_id.value_or(0);
  return f;
}

// CreatedAt is always overwritten, while Status and Attempts are filled only when unset, so a
// caller may store a delegation that is already finished. The defaults stay in the caller's record
// even when the insert fails; ID is set only on success.
Result<> DelegationSQLStore::CreateDelegation(const base::Context& ctx, model::AgentDelegation& d) {
  d.CreatedAt = StoredNow(clock_);
  if (d.Status.empty()) d.Status = "running";
  // The first run counts as an attempt. Starting at 1 is what makes the attempts < 2 test in
  // RestartDelegation allow exactly one restart.
  if (d.Attempts == 0) d.Attempts = 1;
  auto res = db_.Exec(ctx,
                      "INSERT INTO agent_delegations (session_id, workspace_id, parent_tool_call_id, agent_key, mode, "
                      "device_id, fleet_id, task, status, attempts, owner, progress, result, error_text, created_at, "
                      "completed_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                      d.SessionID, d.WorkspaceID, d.ParentToolCallID, d.AgentKey, d.Mode, d.DeviceID, d.FleetID,
                      TextOrNull(d.Task), d.Status, d.Attempts, TextOrNull(d.Owner), TextOrNull(d.Progress),
                      TextOrNull(d.Result), TextOrNull(d.ErrorText), d.CreatedAt, d.CompletedAt);
  if (!res) return Fail(WrapWriteErr("create delegation", res.error()));
  d.ID = static_cast<int64_t>(res->last_insert_id);
  return {};
}

// The limit is checked and counted in the same statement, so two callers cannot both use the last
// attempt. A delegation created with attempts 1 goes to 2 and gives true; the next call matches no
// row and gives false, as does one for a finished or missing delegation. Progress is cleared
// because it belongs to the attempt that was given up.
Result<bool> DelegationSQLStore::RestartDelegation(const base::Context& ctx, int64_t delegation_id) {
  auto res = db_.Exec(ctx,
                      "UPDATE agent_delegations SET attempts = attempts + 1, progress = NULL "
                      "WHERE id = ? AND status = 'running' AND attempts < 2",
                      delegation_id);
  if (!res) return Fail(WrapWriteErr("restart delegation", res.error()));
  return res->rows_affected > 0;
}

// The status test keeps a late report from writing onto a delegation that has already ended. Since
// identical progress also counts as no change, ErrNotFound here does not prove that the delegation
// is over.
Result<> DelegationSQLStore::UpdateDelegationProgress(const base::Context& ctx, int64_t delegation_id,
                                                      const model::JsonText& progress) {
  auto res = db_.Exec(ctx, "UPDATE agent_delegations SET progress = ? WHERE id = ? AND status = 'running'",
                      TextOrNull(progress), delegation_id);
  if (!res) return Fail(WrapWriteErr("update delegation progress", res.error()));
  return RequireAffected(*res);
}

// The first caller to get here moves the row out of 'running', so a second one matches nothing and
// its result is dropped rather than overwriting the first. The status is written as given; it has
// to be 'done', 'failed' or 'cancelled' for a fleet member to count in kFinishedMembers.
Result<> DelegationSQLStore::CompleteDelegation(const base::Context& ctx, int64_t delegation_id,
                                                const std::string& status, const model::JsonText& result,
                                                const std::string& error_text) {
  auto res = db_.Exec(ctx,
                      "UPDATE agent_delegations SET status = ?, result = ?, error_text = ?, completed_at = ? "
                      "WHERE id = ? AND status = 'running'",
                      status, TextOrNull(result), TextOrNull(error_text), StoredNow(clock_), delegation_id);
  if (!res) return Fail(WrapWriteErr("complete delegation", res.error()));
  return RequireAffected(*res);
}

Result<model::AgentDelegation> DelegationSQLStore::GetDelegation(const base::Context& ctx, int64_t delegation_id) {
  static const store::sqldb::Statement select(std::string(kDelegationColumns) + "WHERE id = ?");
  auto row = db_.QueryRow(ctx, select, delegation_id).Get();
  if (!row) {
    // Only the absence of a row becomes ErrNotFound; a database failure is passed on as it is, so
    // callers can tell a missing delegation from a failed read.
    if (base::Is(row.error(), store::sqldb::ErrNoRows)) return Fail(store::ErrNotFound);
    return Fail(row.error());
  }
  return ScanDelegation(*row);
}

Result<std::vector<model::AgentDelegation>> DelegationSQLStore::RunningDelegations(const base::Context& ctx,
                                                                                   int64_t session_id) {
  static const store::sqldb::Statement select(std::string(kDelegationColumns) +
                                              "WHERE session_id = ? AND status = 'running' ORDER BY id");
  return List<model::AgentDelegation>(ctx, db_, "running delegations", select, ScanDelegation, session_id);
}

Result<std::vector<model::AgentDelegation>> DelegationSQLStore::SessionDelegations(const base::Context& ctx,
                                                                                   int64_t session_id) {
  static const store::sqldb::Statement select(std::string(kDelegationColumns) + "WHERE session_id = ? ORDER BY id");
  return List<model::AgentDelegation>(ctx, db_, "session delegations", select, ScanDelegation, session_id);
}

// Both statements are built once, on first use, and the argument picks between them. With an empty
// `recovering` every running delegation is listed, whoever owns it; otherwise the owner condition
// narrows the list, and the lease is bound to the placeholder inside kRecoverableOwner.
Result<std::vector<model::AgentDelegation>> DelegationSQLStore::AllRunningDelegations(const base::Context& ctx,
                                                                                      const std::string& recovering) {
  static const store::sqldb::Statement select(std::string(kDelegationColumns) + "WHERE status = 'running' ORDER BY id");
  static const store::sqldb::Statement orphaned(std::string(kDelegationColumns) + "WHERE status = 'running' AND " +
                                                kRecoverableOwner + " ORDER BY id");
  if (recovering.empty()) {
    return List<model::AgentDelegation>(ctx, db_, "all running delegations", select, ScanDelegation);
  }
  return List<model::AgentDelegation>(ctx, db_, "all running delegations", orphaned, ScanDelegation, recovering);
}

// A compare-and-swap on the owner column. If two processes both read owner A and try to take the
// row, the first update changes the owner, the second no longer finds A and gets false. False also
// covers a delegation that has ended meanwhile.
Result<bool> DelegationSQLStore::AdoptDelegation(const base::Context& ctx, int64_t delegation_id,
                                                 const std::string& from, const std::string& to) {
  // Answers without asking the database, so true here does not show that the delegation still runs
  // or that `from` is still its owner.
  if (from == to) return true;  // already its own
  auto res = db_.Exec(ctx,
                      "UPDATE agent_delegations SET owner = ? WHERE id = ? AND status = 'running' AND "
                      "(owner = ? OR (owner IS NULL AND ? = ''))",
                      TextOrNull(to), delegation_id, from, from);
  if (!res) return Fail(WrapWriteErr("adopt delegation", res.error()));
  return res->rows_affected > 0;
}

Result<> DelegationSQLStore::CreateFleet(const base::Context& ctx, model::AgentFleet& f) {
  f.CreatedAt = StoredNow(clock_);
  if (f.Status.empty()) f.Status = "running";
  // A default-constructed time means that no deadline was given. The default counts from the
  // CreatedAt set just above, so a fleet created at 12:00 is due at 12:10.
  if (f.Deadline == base::Time{}) f.Deadline = f.CreatedAt + kDefaultFleetTime;
  auto res = db_.Exec(ctx,
                      "INSERT INTO agent_fleets (session_id, workspace_id, parent_tool_call_id, model_id, size, "
                      "status, deadline, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                      f.SessionID, f.WorkspaceID, f.ParentToolCallID, IDOrNull(f.ModelID), f.Size, f.Status, f.Deadline,
                      f.CreatedAt);
  if (!res) return Fail(WrapWriteErr("create fleet", res.error()));
  f.ID = static_cast<int64_t>(res->last_insert_id);
  return {};
}

// Writes the members in batches inside one transaction and reads back the row ids after each
// batch, collecting them in member order. The fields filled in before the transaction stay in the
// caller's records on failure, but IDs are handed out only once everything is committed. An empty
// list succeeds without touching the database.
Result<> DelegationSQLStore::CreateFleetMembers(const base::Context& ctx, int64_t fleet_id,
                                                std::vector<model::AgentDelegation>& members) {
  if (members.empty()) return {};
  const base::Time now = StoredNow(clock_);
  for (model::AgentDelegation& m : members) {
    m.CreatedAt = now;
    m.FleetID = fleet_id;
    if (m.Status.empty()) m.Status = "running";
    if (m.Attempts == 0) m.Attempts = 1;
  }
  static const store::sqldb::Statement insert(
      "INSERT INTO agent_delegations (session_id, workspace_id, parent_tool_call_id, agent_key, mode, device_id, "
      "fleet_id, task, status, attempts, created_at) VALUES ");
  std::vector<int64_t> ids;
  auto done = db_.Tx(ctx, [&](store::sqldb::Tx& tx) -> Result<> {
    // Starts the list afresh on each run of this function; ids left over from an earlier run would
    // shift the pairing of ids and members.
    ids.clear();
    for (size_t start = 0; start < members.size(); start += kMembersPerInsert) {
      size_t n = std::min(kMembersPerInsert, members.size() - start);
      store::sqldb::Args args;
      args.reserve(n * 11);
      for (size_t i = start; i < start + n; ++i) {
        const model::AgentDelegation& m = members[i];
        store::sqldb::AppendArgs(args, m.SessionID, m.WorkspaceID, m.ParentToolCallID, m.AgentKey, m.Mode, m.DeviceID,
                                 fleet_id, TextOrNull(m.Task), m.Status, m.Attempts, m.CreatedAt);
      }
      // The 11 has to agree with the column list of `insert`, the values appended per member and
      // the reserve above.
      auto res = tx.ExecArgs(ctx, insert.Rows(static_cast<int64_t>(n), 11), args);
      if (!res) return Fail(WrapWriteErr("create fleet members", res.error()));
      // A multi-row insert numbers its rows upwards in the order written,
      // starting at the id it reports. Reading the fleet's rows from that
      // id on, rather than the fleet's first rows, pairs each member with
      // its own row even when the fleet already has members.
      auto rows = tx.Query(ctx, "SELECT id FROM agent_delegations WHERE fleet_id = ? AND id >= ? ORDER BY id LIMIT ?",
                           fleet_id, res->last_insert_id, static_cast<int64_t>(n));
      if (!rows) return Fail(Labeled("read fleet member ids", rows.error()));
      for (const store::sqldb::Row& row : *rows) {
        int64_t id = 0;
        if (auto r = row.Scan(id); !r) return Fail(Labeled("read fleet member ids", r.error()));
        ids.push_back(id);
      }
      // ids grows across batches, so it is compared with the total written so far: after the
      // second batch of 250 members it must hold 200. Failing here rolls back the batches already
      // written and keeps the final loop from reading past the end of ids.
      if (ids.size() < start + n) {
        return Fail(Errorf("create fleet members: wrote {} of {}", ids.size(), members.size()));
      }
    }
    return {};
  });
  if (!done) return Fail(done.error());
  for (size_t i = 0; i < members.size(); ++i) members[i].ID = ids[i];
  return {};
}

Result<model::AgentFleet> DelegationSQLStore::Fleet(const base::Context& ctx, int64_t fleet_id) {
  static const store::sqldb::Statement select(std::string(kFleetColumns) + "WHERE f.id = ?");
  auto row = OneRow(ctx, db_, "scan fleet", select, fleet_id);
  if (!row) return Fail(row.error());
  return ScanFleet(*row);
}

// Ordering by id returns the members in the order in which CreateFleetMembers was given them.
Result<std::vector<model::AgentDelegation>> DelegationSQLStore::FleetMembers(const base::Context& ctx,
                                                                             int64_t fleet_id) {
  static const store::sqldb::Statement select(std::string(kDelegationColumns) + "WHERE fleet_id = ? ORDER BY id");
  return List<model::AgentDelegation>(ctx, db_, "fleet members", select, ScanDelegation, fleet_id);
}

Result<std::vector<model::AgentFleet>> DelegationSQLStore::SessionFleets(const base::Context& ctx, int64_t session_id) {
  static const store::sqldb::Statement select(std::string(kFleetColumns) + "WHERE f.session_id = ? ORDER BY f.id");
  return List<model::AgentFleet>(ctx, db_, "session fleets", select, ScanFleet, session_id);
}

// Size is the number stored with the fleet, not a count of its rows, so a fleet whose members are
// not stored yet shows 0 finished of its full size.
Result<FleetTallyResult> DelegationSQLStore::FleetTally(const base::Context& ctx, int64_t fleet_id) {
  static const store::sqldb::Statement select(std::string("SELECT ") + kFinishedMembers +
                                              ", f.size FROM agent_fleets f WHERE f.id = ?");
  FleetTallyResult tally;
  if (auto r = db_.QueryRow(ctx, select, fleet_id).Scan(tally.Finished, tally.Size); !r) {
    return Fail(Labeled("tally fleet", r.error()));
  }
  return tally;
}

// Leaves the members alone; any still running stay so until they are completed or abandoned. The
// status must be something other than 'running', or the guard would go on matching and a later
// caller could win too.
Result<bool> DelegationSQLStore::CloseFleet(const base::Context& ctx, int64_t fleet_id, const std::string& status) {
  auto res = db_.Exec(ctx,
                      "UPDATE agent_fleets SET status = ?, completed_at = UTC_TIMESTAMP(3) "
                      "WHERE id = ? AND status = 'running'",
                      status, fleet_id);
  if (!res) return Fail(WrapWriteErr("close fleet", res.error()));
  return res->rows_affected > 0;
}

// With size 3, two members done and one failed give 3 >= 3 and the fleet is listed; one still
// running gives 2 and it is not. Listing changes nothing, so a fleet keeps appearing until
// CloseFleet takes it out of 'running'.
Result<std::vector<model::AgentFleet>> DelegationSQLStore::SettledFleets(const base::Context& ctx) {
  static const store::sqldb::Statement select(std::string(kFleetColumns) + "WHERE f.status = 'running' AND " +
                                              kFinishedMembers + " >= f.size ORDER BY f.id");
  return List<model::AgentFleet>(ctx, db_, "list settled fleets", select, ScanFleet);
}

// A card counts as open only until its own expires_at, so an unanswered one cannot hold a fleet
// back forever. The longest overdue fleet comes first.
Result<std::vector<model::AgentFleet>> DelegationSQLStore::OverdueFleets(const base::Context& ctx) {
  // A member waiting on a person's answer keeps its fleet from being
  // overdue for as long as the card is open.
  static const store::sqldb::Statement select(
      std::string(kFleetColumns) +
      "WHERE f.status = 'running' AND f.deadline < UTC_TIMESTAMP(3) AND NOT EXISTS ("
      "SELECT 1 FROM agent_park_snapshots p WHERE p.session_id = f.session_id "
      "AND p.parent_tool_call_id = f.parent_tool_call_id AND p.status IN ('pending', 'queued') "
      "AND p.expires_at > UTC_TIMESTAMP(3)) ORDER BY f.deadline");
  return List<model::AgentFleet>(ctx, db_, "list overdue fleets", select, ScanFleet);
}

// Members that already finished keep their outcome, and the fleet itself stays open. Abandoned
// members count as finished: with size 5 and three done, this returns 2, the tally becomes 5 of 5
// and SettledFleets can list the fleet.
Result<int64_t> DelegationSQLStore::AbandonFleetMembers(const base::Context& ctx, int64_t fleet_id,
                                                        const std::string& reason) {
  auto res = db_.Exec(ctx,
                      "UPDATE agent_delegations SET status = 'failed', error_text = ?, "
                      "completed_at = UTC_TIMESTAMP(3) WHERE fleet_id = ? AND status = 'running'",
                      TruncateError(reason), fleet_id);
  if (!res) return Fail(WrapWriteErr("abandon fleet members", res.error()));
  return static_cast<int64_t>(res->rows_affected);
}

}  // namespace

// kModule keeps the address of this function, so its signature has to stay the one Module expects.
std::shared_ptr<DelegationStore> NewSQL(store::sqldb::DB& db, const base::Clock& clock) {
  return std::make_shared<DelegationSQLStore>(db, clock);
}

}  // namespace kuv::store::delegations
