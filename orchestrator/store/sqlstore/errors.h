// How the entity stores turn database failures into store errors, the same
// way everywhere.
#pragma once

#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "store/errors/errors.h"
#include "store/sqldb/sqldb.h"

namespace kuv::store::sqlstore {

// "<label>: <cause>" for a failed write: a duplicate key (1062) becomes
// store::ErrConflict, a row still referenced (1451) store::ErrInUse, a
// reference to a missing row (1452) store::ErrNotFound, and in those three
// cases the server's error is dropped. Anything else is kept as it is, so a
// deadlock still reaches the retrying transaction.
base::Error WrapWriteErr(std::string_view label, const base::Error& err);

// store::ErrNotFound itself (no label) when the write changed no row.
base::Result<> RequireAffected(const store::sqldb::ExecResult& result);

// Runs a one-row query (as a rule "SELECT 1 FROM t WHERE id = ? AND
// workspace_id = ?", with FOR UPDATE inside a transaction): no row gives
// store::ErrNotFound itself, another failure "<label>: <cause>".
base::Result<> RequireExists(const base::Context& ctx, store::sqldb::Querier& q, std::string_view label,
                             const store::sqldb::Statement& query, std::span<const store::sqldb::Value> args);

template <typename... A>
base::Result<> RequireExists(const base::Context& ctx, store::sqldb::Querier& q, std::string_view label,
                             const store::sqldb::Statement& query, const A&... args) {
  store::sqldb::Args list = store::sqldb::MakeArgs(args...);
  return RequireExists(ctx, q, label, query, std::span<const store::sqldb::Value>(list));
}

}  // namespace kuv::store::sqlstore
