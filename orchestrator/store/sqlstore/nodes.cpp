// The deployment's inference machines, their one-hour join tokens, the
// machines' certificate authority and the model library credential. Each
// operation is one statement; spending a join token is one conditional
// delete, so of two joins racing with one token exactly one wins.
#include "store/sqlstore/identity_stores.h"
#include "store/sqlstore/store_util.h"

namespace kuv::store::sqlstore {
namespace {

using base::Context;
using base::Fail;
using base::Result;
using model::Actor;
using model::InferenceNode;

// Adjacent string literals, pasted into each SELECT at compile time. Their order is the order in
// which ScanNode reads, so a column added or moved here must be added or moved there too. IFNULL
// reads a missing creator or editor id as 0.
#define NODE_COLUMNS                                                                                      \
  "id, node_id, name, base_url, key_enc, version, cert_expires_at, pinned_cert, created_at, updated_at, " \
  "IFNULL(created_by, 0), created_by_name, IFNULL(updated_by, 0), updated_by_name"

// Builds a machine from one row selected with NODE_COLUMNS. Fields are filled by position, not by
// column name. The error goes back without a label because the callers give theirs to ListOf and
// OneOf.
Result<InferenceNode> ScanNode(const store::sqldb::Row& row) {
  InferenceNode n;
  if (auto r = row.Scan(n.ID, n.NodeID, n.Name, n.BaseURL, n.Key, n.Version, n.CertExpiresAt, n.PinnedCert, n.CreatedAt,
                        n.UpdatedAt, n.CreatedBy, n.CreatedByName, n.UpdatedBy, n.UpdatedByName);
      !r) {
    return Fail(r.error());
  }
  return n;
}

// Create and Update stamp the times on the caller's object before the statement runs, so a failed
// write still leaves that object changed.
class NodeSQLStore final : public store::NodeStore {
 public:
  NodeSQLStore(store::sqldb::DB& db, const base::Clock& clock) : db_(db), clock_(clock) {}

  Result<std::vector<InferenceNode>> List(const Context& ctx) override {
    // Sorted by name, with id breaking ties, so machines that share a name keep a fixed order
    // between calls.
    return ListOf<InferenceNode>(ctx, db_, "list machines", "scan machine",
                                 "SELECT " NODE_COLUMNS " FROM inference_nodes ORDER BY name, id", ScanNode);
  }

  Result<InferenceNode> Get(const Context& ctx, int64_t id) override {
    return GetOne(ctx, "SELECT " NODE_COLUMNS " FROM inference_nodes WHERE id = ?", id);
  }

  Result<InferenceNode> ByNodeID(const Context& ctx, std::string_view node_id) override {
    // An empty node_id is answered without a query, so it cannot match a row whose node_id is
    // blank.
    if (node_id.empty()) return Fail(store::ErrNotFound);
    return GetOne(ctx, "SELECT " NODE_COLUMNS " FROM inference_nodes WHERE node_id = ?", node_id);
  }

  Result<> Create(const Context& ctx, InferenceNode& n, const Actor& actor) override {
    // One clock reading serves both fields, so a new row starts with equal created_at and
    // updated_at.
    n.CreatedAt = n.UpdatedAt = StoredNow(clock_);
    n.Made(actor);
    n.Changed(actor);
    auto r = db_.Exec(ctx,
                      "INSERT INTO inference_nodes (node_id, name, base_url, key_enc, version, cert_expires_at, "
                      "pinned_cert, created_by, created_by_name, updated_by, updated_by_name, created_at, updated_at) "
                      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                      n.NodeID, n.Name, n.BaseURL, store::sqldb::Bytes{n.Key}, n.Version, n.CertExpiresAt, n.PinnedCert,
                      ActorID(actor), actor.Name, ActorID(actor), actor.Name, n.CreatedAt, n.UpdatedAt);
    if (!r) return Fail(WrapWriteErr("insert machine", r.error()));
    n.ID = static_cast<int64_t>(r->last_insert_id);
    return {};
  }

  // Overwrites the editable columns of the row whose id is n.ID. node_id and the created_ columns
  // are not in the statement, so changes made to them in n are not stored.
  Result<> Update(const Context& ctx, InferenceNode& n, const Actor& actor) override {
    n.UpdatedAt = StoredNow(clock_);
    n.Changed(actor);
    auto r =
        db_.Exec(ctx,
                 "UPDATE inference_nodes SET name = ?, base_url = ?, key_enc = ?, version = ?, cert_expires_at = ?, "
                 "pinned_cert = ?, updated_by = ?, updated_by_name = ?, updated_at = ? WHERE id = ?",
                 n.Name, n.BaseURL, store::sqldb::Bytes{n.Key}, n.Version, n.CertExpiresAt, n.PinnedCert,
                 ActorID(actor), actor.Name, n.UpdatedAt, n.ID);
    if (!r) return Fail(WrapWriteErr("update machine", r.error()));
    // The count is of rows changed, not rows matched. A positive count proves that the machine
    // exists and spares the lookup below; zero proves nothing yet.
    if (r->rows_affected > 0) return {};
    // Two writes of the same values within one millisecond change nothing;
    // only a missing machine is not found.
    auto found = Exists(ctx, db_, "SELECT 1 FROM inference_nodes WHERE id = ?", n.ID);
    if (!found) return Fail(Labeled("update machine", found.error()));
    if (!*found) return Fail(store::ErrNotFound);
    return {};
  }

  Result<> Delete(const Context& ctx, int64_t id) override {
    auto r = db_.Exec(ctx, "DELETE FROM inference_nodes WHERE id = ?", id);
    if (!r) return Fail(Labeled("delete machine", r.error()));
    // The statement succeeds even when no row has this id, so the count has to be checked as well.
    return RequireAffected(*r);
  }

 private:
  // Shared by the lookups by id and by node_id; the template lets the one bound argument be an
  // integer or text. The SQL must select NODE_COLUMNS, since ScanNode reads the row.
  template <typename A>
  Result<InferenceNode> GetOne(const Context& ctx, const store::sqldb::Statement& sql, const A& arg) {
    return OneOf<InferenceNode>(ctx, db_, "scan machine", sql, ScanNode, arg);
  }

  store::sqldb::DB& db_;
  const base::Clock& clock_;
};

// Takes no clock: the caller passes the time. A token is live while expires_at is later than now.
// With expires_at 12:00:00, a call at 11:59:59 can list and spend it; at 12:00:00 Live skips it,
// Spend refuses it and Sweep deletes it.
class NodeJoinSQLStore final : public store::NodeJoinStore {
 public:
  explicit NodeJoinSQLStore(store::sqldb::DB& db) : db_(db) {}

  Result<> Mint(const Context& ctx, int64_t user_id, const model::Bytes& sealed, base::Time expires_at,
                base::Time now) override {
    // When the row collides with a unique key, the standing row takes the new token and expiry but
    // keeps its id and created_at. The former token is overwritten, not kept beside the new one.
    auto r = db_.Exec(ctx,
                      "INSERT INTO node_join_tokens (user_id, token_enc, expires_at, created_at, updated_at) "
                      "VALUES (?, ?, ?, ?, ?) ON DUPLICATE KEY UPDATE token_enc = VALUES(token_enc), "
                      "expires_at = VALUES(expires_at), updated_at = VALUES(updated_at)",
                      user_id, store::sqldb::Bytes{sealed}, expires_at, now, now);
    if (!r) return Fail(WrapWriteErr("mint a join token", r.error()));
    return {};
  }

  Result<std::vector<store::NodeJoinToken>> Live(const Context& ctx, base::Time now) override {
    return ListOf<store::NodeJoinToken>(
        ctx, db_, "read the join tokens", "scan a join token",
        "SELECT id, user_id, token_enc, expires_at FROM node_join_tokens WHERE expires_at > ? ORDER BY id",
        [](const store::sqldb::Row& row) -> Result<store::NodeJoinToken> {
          store::NodeJoinToken t;
          if (auto r = row.Scan(t.ID, t.UserID, t.Sealed, t.ExpiresAt); !r) return Fail(r.error());
          return t;
        },
        now);
  }

  Result<bool> Spend(const Context& ctx, int64_t id, base::Time now) override {
    // Testing the expiry inside the delete leaves no gap between check and spend. A token already
    // spent, expired or swept affects zero rows and gives false, not an error.
    auto r = db_.Exec(ctx, "DELETE FROM node_join_tokens WHERE id = ? AND expires_at > ?", id, now);
    if (!r) return Fail(WrapWriteErr("spend a join token", r.error()));
    return r->rows_affected == 1;
  }

  Result<> Sweep(const Context& ctx, base::Time now) override {
    auto r = db_.Exec(ctx, "DELETE FROM node_join_tokens WHERE expires_at <= ?", now);
    if (!r) return Fail(WrapWriteErr("sweep the join tokens", r.error()));
    return {};
  }

 private:
  store::sqldb::DB& db_;
};

// Works on a single row under the fixed id 1, which Create writes and Get reads.
class NodeAuthoritySQLStore final : public store::NodeAuthorityStore {
 public:
  NodeAuthoritySQLStore(store::sqldb::DB& db, const base::Clock& clock) : db_(db), clock_(clock) {}

  Result<store::NodeAuthority> Get(const Context& ctx) override {
    auto row =
        OneRow(ctx, db_, "read the machine authority", "SELECT key_enc, cert_pem FROM node_authority WHERE id = 1");
    if (!row) return Fail(row.error());
    store::NodeAuthority a;
    if (auto r = row->Scan(a.SealedKey, a.CertPEM); !r) return Fail(Labeled("read the machine authority", r.error()));
    return a;
  }

  Result<> Create(const Context& ctx, const model::Bytes& sealed_key, std::string_view cert_pem) override {
    const base::Time now = StoredNow(clock_);
    // A plain insert with no update clause, so a second Create does not overwrite an authority
    // already stored.
    auto r = db_.Exec(
        ctx, "INSERT INTO node_authority (id, key_enc, cert_pem, created_at, updated_at) VALUES (1, ?, ?, ?, ?)",
        store::sqldb::Bytes{sealed_key}, cert_pem, now, now);
    if (!r) return Fail(WrapWriteErr("create the machine authority", r.error()));
    return {};
  }

 private:
  store::sqldb::DB& db_;
  const base::Clock& clock_;
};

}  // namespace

std::unique_ptr<store::NodeStore> NewNodeStore(store::sqldb::DB& db, const base::Clock& clock) {
  return std::make_unique<NodeSQLStore>(db, clock);
}

std::unique_ptr<store::NodeJoinStore> NewNodeJoinStore(store::sqldb::DB& db) {
  return std::make_unique<NodeJoinSQLStore>(db);
}

std::unique_ptr<store::NodeAuthorityStore> NewNodeAuthorityStore(store::sqldb::DB& db, const base::Clock& clock) {
  return std::make_unique<NodeAuthoritySQLStore>(db, clock);
}

}  // namespace kuv::store::sqlstore
