// The count of changes to who holds what in a workspace (its groups, their
// members and roles, the roles' keys, its members), kept in the workspace's
// row. Permissions read once and kept in memory are good for as long as the
// count they were read at stands; every change counts up in its own
// transaction, so no reader sees the change without the new count.
#pragma once

#include <cstdint>

#include "base/context.h"
#include "base/error.h"
#include "store/sqldb/sqldb.h"
#include "store/sqlstore/store_util.h"

namespace kuv::store::sqlstore {

// Counts a change in the workspace. It is the first statement of the
// change's transaction: the workspace's row is locked before any row the
// change writes, so two changes of one workspace queue instead of
// deadlocking over the foreign-key locks of the rows they add.
inline base::Result<> CountGrantChange(const base::Context& ctx, store::sqldb::Querier& q, int64_t workspace_id) {
  auto r = q.Exec(ctx, "UPDATE workspaces SET access_version = access_version + 1 WHERE id = ?", workspace_id);
  if (!r) return base::Fail(Labeled("count a change of grants", r.error()));
  return {};
}

// The same for every workspace the person is a member of.
inline base::Result<> CountGrantChangeOfMember(const base::Context& ctx, store::sqldb::Querier& q, int64_t user_id) {
  auto r = q.Exec(ctx,
                  "UPDATE workspaces SET access_version = access_version + 1 "
                  "WHERE id IN (SELECT workspace_id FROM workspace_members WHERE user_id = ?)",
                  user_id);
  if (!r) return base::Fail(Labeled("count a change of grants", r.error()));
  return {};
}

// Runs `change` (store::sqldb::Tx& -> Result<>) in a transaction that counts a
// change of the workspace's grants first.
template <typename Change>
base::Result<> ChangeGrants(const base::Context& ctx, store::sqldb::DB& db, int64_t workspace_id, Change&& change) {
  return db.Tx(ctx, [&](store::sqldb::Tx& tx) -> base::Result<> {
    if (auto r = CountGrantChange(ctx, tx, workspace_id); !r) return r;
    return change(tx);
  });
}

}  // namespace kuv::store::sqlstore
