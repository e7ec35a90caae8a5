/*
 * Translates MySQL error numbers, writes that touched nothing and lookups without a row into the
 * store's own errors, so callers can test for those with base::Is.
 */
#include "store/sqlstore/errors.h"

#include "store/sqlstore/store_util.h"

namespace kuv::store::sqlstore {

using base::Errorf;
using base::Fail;
using base::Result;

base::Error WrapWriteErr(std::string_view label, const base::Error& err) {
  if (store::sqldb::HasErrorNumber(err, 1062)) return Errorf("{}: {}", label, store::ErrConflict);
  if (store::sqldb::HasErrorNumber(err, 1451)) return Errorf("{}: {}", label, store::ErrInUse);
  if (store::sqldb::HasErrorNumber(err, 1452)) return Errorf("{}: {}", label, store::ErrNotFound);
  return Errorf("{}: {}", label, err);
}

Result<> RequireAffected(const store::sqldb::ExecResult& result) {
  if (result.rows_affected == 0) return Fail(store::ErrNotFound);
  return {};
}

Result<> RequireExists(const base::Context& ctx, store::sqldb::Querier& q, std::string_view label,
                       const store::sqldb::Statement& query, std::span<const store::sqldb::Value> args) {
  // Only the row's presence matters, so its content is dropped. OneRow is given the label, and its
  // error is passed on without adding the label again.
  auto row = OneRow(ctx, q, label, query, args);
  if (!row) return Fail(row.error());
  return {};
}

}  // namespace kuv::store::sqlstore
