// The cards in agent_park_snapshots.
#include <optional>

#include "store/errors/errors.h"
#include "store/parks/parks.h"
#include "store/sqldb/sqldb.h"
#include "store/sqlstore/errors.h"
#include "store/sqlstore/store_util.h"

namespace kuv::store::parks {

using base::Fail;
using base::Result;
using store::sqlstore::Labeled;
using store::sqlstore::List;
using store::sqlstore::OneOf;
using store::sqlstore::StoredNow;
using store::sqlstore::TextOrNull;
using store::sqlstore::WrapWriteErr;

namespace {

// Moves approval cards through their statuses in agent_park_snapshots: a card starts pending or
// queued, a queued one becomes pending when its turn comes, and an answer or a resolving status
// ends it. Operations that decide from what they read do so in a transaction with FOR UPDATE, so
// that the row cannot change before their own write. The plain reads outside a transaction leave
// out cards past expires_at, although such a card may still say pending or queued. Only a late
// ClaimPark writes the expired status on its own account.
class ParkSQLStore final : public ParkStore {
 public:
  ParkSQLStore(store::sqldb::DB& db, const base::Clock& clock) : db_(db), clock_(clock) {}

  Result<> CreatePark(const base::Context& ctx, model::ParkSnapshot& park) override;
  Result<bool> CreateParkSequenced(const base::Context& ctx, model::ParkSnapshot& park) override;
  Result<model::ParkSnapshot> ClaimPark(const base::Context& ctx, const std::string& token_hash,
                                        const std::string& decision, int64_t workspace_id, int64_t user_id) override;
  Result<> ReopenPark(const base::Context& ctx, int64_t park_id) override;
  Result<> ResolveParkByID(const base::Context& ctx, int64_t park_id, const std::string& status) override;
  Result<std::vector<model::ParkSnapshot>> ResolveQueuedParks(const base::Context& ctx, int64_t session_id,
                                                              const std::string& status) override;
  Result<bool> PassOverPark(const base::Context& ctx, int64_t park_id) override;
  Result<model::ParkSnapshot> ReleaseNextQueuedPark(const base::Context& ctx, int64_t session_id) override;
  Result<model::ParkSnapshot> PendingPark(const base::Context& ctx, int64_t session_id) override;
  Result<std::vector<model::ParkSnapshot>> OpenParks(const base::Context& ctx, int64_t session_id) override;
  Result<std::vector<model::ParkSnapshot>> QueuedParks(const base::Context& ctx, int64_t session_id) override;
  Result<int64_t> CountWaitingParks(const base::Context& ctx, int64_t session_id) override;

 private:
  store::sqldb::DB& db_;
  const base::Clock& clock_;
};

// The order of these 22 columns is the order in which ScanPark fills its fields, so a column added
// here must be added there at the same place. The text ends in a space because each query appends
// its WHERE directly.
constexpr char kParkColumns[] =
    "SELECT id, token_hash, token_seed, workspace_id, session_id, user_id, agent_id, model_id, device_id, tool_name, "
    "tool_call_id, tool_args, action_hash, definition_hash, agent_key, parent_tool_call_id, delegation_id, "
    "handoff_mode, status, expires_at, created_at, resolved_at FROM agent_park_snapshots ";

// The row's own failure to read, unwrapped: the callers add nothing to it.
Result<model::ParkSnapshot> ScanPark(const store::sqldb::Row& row) {
  model::ParkSnapshot p;
  // These four columns may be NULL. They are read as optionals and become empty text below, the
  // reverse of TextOrNull in InsertPark, so callers need to test for emptiness only.
  std::optional<std::string> definition_hash, agent_key, parent, handoff;
  auto r = row.Scan(p.ID, p.TokenHash, p.TokenSeed, p.WorkspaceID, p.SessionID, p.UserID, p.AgentID, p.ModelID,
                    p.DeviceID, p.ToolName, p.ToolCallID, p.ToolArgs, p.ActionHash, definition_hash, agent_key, parent,
                    p.DelegationID, handoff, p.Status, p.ExpiresAt, p.CreatedAt, p.ResolvedAt);
  if (!r) return Fail(r.error());
  p.DefinitionHash = definition_hash.value_or("");
  p.AgentKey = agent_key.value_or("");
  p.ParentToolCallID = parent.value_or("");
  p.HandoffMode = handoff.value_or("");
  return p;
}

// Takes a Querier so that CreatePark can insert directly on the database and CreateParkSequenced
// inside its transaction. It writes the status as given; choosing one is up to the caller. The new
// id is returned and not set on the record, which is const here.
Result<uint64_t> InsertPark(const base::Context& ctx, store::sqldb::Querier& q, const model::ParkSnapshot& p) {
  auto res = q.Exec(ctx,
                    "INSERT INTO agent_park_snapshots (token_hash, token_seed, workspace_id, session_id, user_id, "
                    "agent_id, model_id, device_id, tool_name, tool_call_id, tool_args, action_hash, "
                    "definition_hash, agent_key, parent_tool_call_id, delegation_id, handoff_mode, status, "
                    "expires_at, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                    p.TokenHash, p.TokenSeed, p.WorkspaceID, p.SessionID, p.UserID, p.AgentID, p.ModelID, p.DeviceID,
                    p.ToolName, p.ToolCallID, p.ToolArgs, p.ActionHash, TextOrNull(p.DefinitionHash),
                    TextOrNull(p.AgentKey), TextOrNull(p.ParentToolCallID), p.DelegationID, TextOrNull(p.HandoffMode),
                    p.Status, p.ExpiresAt, p.CreatedAt);
  if (!res) return Fail(WrapWriteErr("create park", res.error()));
  return res->last_insert_id;
}

// Looks at no other card of the conversation: a caller that wants one live card at a time uses
// CreateParkSequenced. Any CreatedAt the caller set is replaced by the clock's time.
Result<> ParkSQLStore::CreatePark(const base::Context& ctx, model::ParkSnapshot& park) {
  park.CreatedAt = StoredNow(clock_);
  if (park.Status.empty()) park.Status = "pending";
  auto id = InsertPark(ctx, db_, park);
  if (!id) return Fail(id.error());
  park.ID = static_cast<int64_t>(*id);
  return {};
}

Result<bool> ParkSQLStore::CreateParkSequenced(const base::Context& ctx, model::ParkSnapshot& park) {
  park.CreatedAt = StoredNow(clock_);
  // The transaction works on a copy, so the caller's record gets its id and status only after the
  // transaction succeeded. A failed one leaves both as they were.
  model::ParkSnapshot row = park;
  bool live = false;
  auto done = db_.Tx(ctx, [&](store::sqldb::Tx& tx) -> Result<> {
    // The locking count serialises the sequenced parks of one conversation:
    // of two made at once, the second waits and sees the first. An expired
    // pending card that nobody answered still counts.
    int64_t pending = 0;
    auto r = tx.QueryRow(ctx,
                         "SELECT COUNT(*) FROM agent_park_snapshots WHERE session_id = ? AND status = 'pending' "
                         "FOR UPDATE",
                         park.SessionID)
                 .Scan(pending);
    if (!r) return Fail(Labeled("count live parks", r.error()));
    // The status the caller gave is ignored. With no pending card counted the new one is pending
    // and the result true; with one counted it is queued and the result false.
    row.Status = pending == 0 ? "pending" : "queued";
    auto id = InsertPark(ctx, tx, row);
    if (!id) return Fail(id.error());
    row.ID = static_cast<int64_t>(*id);
    live = pending == 0;
    return {};
  });
  if (!done) return Fail(done.error());
  park.ID = row.ID;
  park.Status = row.Status;
  return live;
}

// Locks the card by its token hash, checks person, status and expiry in that order, then writes
// the decision. The lock makes the answer single-use: of two answers sent at once, the second
// waits, then reads a status that is no longer pending and gets ErrNotFound.
Result<model::ParkSnapshot> ParkSQLStore::ClaimPark(const base::Context& ctx, const std::string& token_hash,
                                                    const std::string& decision, int64_t workspace_id,
                                                    int64_t user_id) {
  // Static, so the text is put together on the first call and reused by later ones.
  static const store::sqldb::Statement select(std::string(kParkColumns) + "WHERE token_hash = ? FOR UPDATE");
  const base::Time now = StoredNow(clock_);
  model::ParkSnapshot claimed;
  auto done = db_.Tx(ctx, [&](store::sqldb::Tx& tx) -> Result<> {
    auto park = OneOf<model::ParkSnapshot>(ctx, tx, "select park", select, ScanPark, token_hash);
    if (!park) return Fail(park.error());
    // Checked under the row's lock, before anything is written: another
    // person's answer neither decides the card nor expires it.
    if (park->WorkspaceID != workspace_id || park->UserID != user_id) return Fail(store::ErrNotOwner);
    if (park->Status != "pending") return Fail(store::ErrNotFound);
    // An answer at the very moment of expiry still counts: for a card that expires at 12:00:00, a
    // claim at 12:00:00 passes, while PendingPark no longer returns the card. The time was taken
    // before the transaction began, so waiting for the lock does not make an answer late.
    if (now > park->ExpiresAt) return Fail(store::ErrExpired);
    auto res = tx.Exec(ctx, "UPDATE agent_park_snapshots SET status = ?, resolved_at = ? WHERE id = ?", decision, now,
                       park->ID);
    if (!res) return Fail(Labeled("claim park", res.error()));
    // Brings the record read before the UPDATE into line with the row, which saves a second read.
    park->Status = decision;
    park->ResolvedAt = now;
    claimed = std::move(*park);
    return {};
  });
  if (done) return claimed;
  // The pending condition in this UPDATE spares a card whose status changed after the rollback
  // released the lock. The caller gets ErrExpired once the expiry is written, or the write's own
  // error when that fails.
  if (base::Is(done.error(), store::ErrExpired)) {
    // The claim rolled back; the expiry is written on its own so that the
    // card stays expired although the claim failed.
    auto res = db_.Exec(ctx,
                        "UPDATE agent_park_snapshots SET status = 'expired', resolved_at = ? "
                        "WHERE token_hash = ? AND status = 'pending'",
                        now, token_hash);
    if (!res) return Fail(Labeled("expire park", res.error()));
  }
  return Fail(done.error());
}

// Clearing resolved_at removes the trace of the earlier answer. The token hash and expires_at
// stay, so the same token can claim the card again until it expires. A card in any other status,
// such as expired, is left alone, and that too is reported as success.
Result<> ParkSQLStore::ReopenPark(const base::Context& ctx, int64_t park_id) {
  auto res = db_.Exec(ctx,
                      "UPDATE agent_park_snapshots SET status = 'pending', resolved_at = NULL "
                      "WHERE id = ? AND status IN ('approved', 'rejected')",
                      park_id);
  if (!res) return Fail(Labeled("reopen park", res.error()));
  return {};
}

// The status condition keeps an answer already given from being overwritten. The affected rows are
// not checked, so the caller cannot tell from the result whether the card was changed.
Result<> ParkSQLStore::ResolveParkByID(const base::Context& ctx, int64_t park_id, const std::string& status) {
  auto res = db_.Exec(ctx,
                      "UPDATE agent_park_snapshots SET status = ?, resolved_at = ? "
                      "WHERE id = ? AND status IN ('queued', 'pending')",
                      status, StoredNow(clock_), park_id);
  if (!res) return Fail(WrapWriteErr("resolve park by id", res.error()));
  return {};
}

Result<std::vector<model::ParkSnapshot>> ParkSQLStore::ResolveQueuedParks(const base::Context& ctx, int64_t session_id,
                                                                          const std::string& status) {
  static const store::sqldb::Statement select(std::string(kParkColumns) +
                                              "WHERE session_id = ? AND status = 'queued' AND expires_at > ? "
                                              "ORDER BY id FOR UPDATE");
  const base::Time now = StoredNow(clock_);
  std::vector<model::ParkSnapshot> resolved;
  auto done = db_.Tx(ctx, [&](store::sqldb::Tx& tx) -> Result<> {
    // Should the function be run again, it starts without cards from an earlier run.
    resolved.clear();
    auto parks = List<model::ParkSnapshot>(ctx, tx, "read queued parks", select, ScanPark, session_id, now);
    if (!parks) return Fail(parks.error());
    if (parks->empty()) return {};
    // Unlike the SELECT, this has no expiry condition. With queued cards 4 (expired), 5 and 6, all
    // three get the status but only 5 and 6 are returned. It is reached only when at least one
    // unexpired card was found.
    auto res = tx.Exec(ctx,
                       "UPDATE agent_park_snapshots SET status = ?, resolved_at = ? "
                       "WHERE session_id = ? AND status = 'queued'",
                       status, now, session_id);
    if (!res) return Fail(WrapWriteErr("resolve queued parks", res.error()));
    resolved = std::move(*parks);
    return {};
  });
  if (!done) return Fail(done.error());
  return resolved;
}

// Swaps two cards in one transaction, so others never see the first step alone when both succeed.
// With 7 pending and 8 and 9 queued, passing over 7 leaves 7 queued and 8 pending, and the result
// is true. Card 7 keeps its id, so it stands before 9 whenever the next card is chosen.
Result<bool> ParkSQLStore::PassOverPark(const base::Context& ctx, int64_t park_id) {
  const base::Time now = StoredNow(clock_);
  bool moved = false;
  auto done = db_.Tx(ctx, [&](store::sqldb::Tx& tx) -> Result<> {
    moved = false;
    int64_t session_id = 0;
    auto r =
        tx.QueryRow(ctx, "SELECT session_id FROM agent_park_snapshots WHERE id = ? AND status = 'pending' FOR UPDATE",
                    park_id)
            .Scan(session_id);
    if (!r) {
      // The card does not exist or is no longer pending, perhaps because it was answered
      // meanwhile. Nothing is changed and the result is false.
      if (base::Is(r.error(), store::sqldb::ErrNoRows)) return {};
      return Fail(Labeled("read park to pass over", r.error()));
    }
    if (auto q = tx.Exec(ctx, "UPDATE agent_park_snapshots SET status = 'queued' WHERE id = ?", park_id); !q) {
      return Fail(Labeled("queue the card that cannot be shown", q.error()));
    }
    int64_t next = 0;
    // The card just queued above would match this search itself, as the transaction sees its own
    // write; the id condition shuts it out.
    auto n = tx.QueryRow(ctx,
                         "SELECT id FROM agent_park_snapshots WHERE session_id = ? AND status = 'queued' AND id <> ? "
                         "AND expires_at > ? ORDER BY id LIMIT 1 FOR UPDATE",
                         session_id, park_id, now)
                 .Scan(next);
    if (!n) {
      // No other card can take over. Returning success here keeps the first UPDATE, so the card
      // stays queued and the result is false.
      if (base::Is(n.error(), store::sqldb::ErrNoRows)) return {};
      return Fail(Labeled("find the next card", n.error()));
    }
    if (auto q = tx.Exec(ctx, "UPDATE agent_park_snapshots SET status = 'pending' WHERE id = ?", next); !q) {
      return Fail(Labeled("make the next card live", q.error()));
    }
    moved = true;
    return {};
  });
  if (!done) return Fail(done.error());
  return moved;
}

// Does not check for a pending card, so it is meant to be called once the live one is settled;
// otherwise the conversation would have two. The row lock keeps two callers from releasing the
// same card.
Result<model::ParkSnapshot> ParkSQLStore::ReleaseNextQueuedPark(const base::Context& ctx, int64_t session_id) {
  static const store::sqldb::Statement select(std::string(kParkColumns) +
                                              "WHERE session_id = ? AND status = 'queued' AND expires_at > ? "
                                              "ORDER BY id LIMIT 1 FOR UPDATE");
  const base::Time now = StoredNow(clock_);
  model::ParkSnapshot released;
  auto done = db_.Tx(ctx, [&](store::sqldb::Tx& tx) -> Result<> {
    auto park = OneOf<model::ParkSnapshot>(ctx, tx, "select queued park", select, ScanPark, session_id, now);
    if (!park) return Fail(park.error());
    if (auto q = tx.Exec(ctx, "UPDATE agent_park_snapshots SET status = 'pending' WHERE id = ?", park->ID); !q) {
      return Fail(Labeled("release queued park", q.error()));
    }
    // The record was read while still queued; the caller gets it with the status it now has.
    park->Status = "pending";
    released = std::move(*park);
    return {};
  });
  if (!done) return Fail(done.error());
  return released;
}

// Takes the highest id, whereas the queue is served from the lowest. This matters when CreatePark
// made several pending cards: of 3 and 5, both unexpired, 5 is returned.
Result<model::ParkSnapshot> ParkSQLStore::PendingPark(const base::Context& ctx, int64_t session_id) {
  static const store::sqldb::Statement select(std::string(kParkColumns) +
                                              "WHERE session_id = ? AND status = 'pending' AND expires_at > ? "
                                              "ORDER BY id DESC LIMIT 1");
  return OneOf<model::ParkSnapshot>(ctx, db_, "pending park", select, ScanPark, session_id, StoredNow(clock_));
}

// Ordered by id and not by status, so the live card need not come first: after 7 was passed over
// for 8, the list is 7 queued, then 8 pending. Callers must look at Status.
Result<std::vector<model::ParkSnapshot>> ParkSQLStore::OpenParks(const base::Context& ctx, int64_t session_id) {
  static const store::sqldb::Statement select(
      std::string(kParkColumns) +
      "WHERE session_id = ? AND status IN ('pending', 'queued') AND expires_at > ? "
      "ORDER BY id");
  return List<model::ParkSnapshot>(ctx, db_, "open parks", select, ScanPark, session_id, StoredNow(clock_));
}

// Selects the same cards as ResolveQueuedParks but without locking them, so a card may have
// changed by the time the caller acts on it.
Result<std::vector<model::ParkSnapshot>> ParkSQLStore::QueuedParks(const base::Context& ctx, int64_t session_id) {
  static const store::sqldb::Statement select(
      std::string(kParkColumns) + "WHERE session_id = ? AND status = 'queued' AND expires_at > ? ORDER BY id");
  return List<model::ParkSnapshot>(ctx, db_, "queued parks", select, ScanPark, session_id, StoredNow(clock_));
}

// Uses the conditions of OpenParks, so the count and that list should change together. COUNT
// yields a row even when nothing matches, so a conversation without cards gives 0 and not an
// error.
Result<int64_t> ParkSQLStore::CountWaitingParks(const base::Context& ctx, int64_t session_id) {
  int64_t n = 0;
  auto r = db_.QueryRow(ctx,
                        "SELECT COUNT(*) FROM agent_park_snapshots WHERE session_id = ? "
                        "AND status IN ('pending', 'queued') AND expires_at > ?",
                        session_id, StoredNow(clock_))
               .Scan(n);
  if (!r) return Fail(Labeled("count waiting cards", r.error()));
  return n;
}

}  // namespace

std::shared_ptr<ParkStore> NewSQL(store::sqldb::DB& db, const base::Clock& clock) {
  return std::make_shared<ParkSQLStore>(db, clock);
}

}  // namespace kuv::store::parks
