/*
 * Reads rows and converts lists for the entity stores, handing failures back as Result values.
 * OneRow and Exists tell a missing row from a failed query by ErrNoRows. FamilyLive builds on
 * Exists and then takes row locks, so it must run in the transaction that does the write.
 */
#include "store/sqlstore/store_util.h"

#include <nlohmann/json.hpp>

#include "base/jsonenc.h"

namespace kuv::store::sqlstore {

using base::Errorf;
using base::Fail;
using base::Result;

Result<store::sqldb::Row> OneRow(const base::Context& ctx, store::sqldb::Querier& q, std::string_view label,
                                 const store::sqldb::Statement& sql, std::span<const store::sqldb::Value> args) {
  auto row = q.QueryRowArgs(ctx, sql, args).Get();
  if (row) return row;
  if (base::Is(row.error(), store::sqldb::ErrNoRows)) return Fail(store::ErrNotFound);
  return Fail(Labeled(label, row.error()));
}

Result<bool> Exists(const base::Context& ctx, store::sqldb::Querier& q, const store::sqldb::Statement& sql,
                    std::span<const store::sqldb::Value> args) {
  auto row = q.QueryRowArgs(ctx, sql, args).Get();
  if (row) return true;
  // No row is an answer here, not an error; other failures pass on without a label.
  if (base::Is(row.error(), store::sqldb::ErrNoRows)) return false;
  return Fail(row.error());
}

Result<bool> FamilyLive(const base::Context& ctx, store::sqldb::Tx& tx, std::string_view table,
                        std::string_view family_id) {
  // A new family is looked for without locks first: a locking read of a
  // family with no row locks the gap it would go in, and two sign-ins whose
  // new families share that gap would deadlock on their inserts.
  auto any = Exists(ctx, tx, fmt::format("SELECT 1 FROM {} WHERE family_id = ? LIMIT 1", table), family_id);
  if (!any) return Fail(any.error());
  if (!*any) return true;
  // The sum counts unrevoked rows: revoked values 1, 0, 1 give 1 and so true, while 1, 1 give 0
  // and so false. SUM over no rows is NULL, so IFNULL keeps the integer scan working if the rows
  // vanished after the first look.
  int64_t live = 0;
  if (auto r =
          tx.QueryRow(ctx,
                      fmt::format("SELECT IFNULL(SUM(revoked = 0), 0) FROM {} WHERE family_id = ? FOR UPDATE", table),
                      family_id)
              .Scan(live);
      !r) {
    return Fail(r.error());
  }
  return live > 0;
}

std::string IDList(std::span<const int64_t> ids) {
  std::string out;
  for (int64_t id : ids) {
    // No space follows the comma, since FIND_IN_SET would take it as part of the id.
    if (!out.empty()) out += ',';
    out += std::to_string(id);
  }
  return out;
}

Result<std::string> JSONList(const std::vector<std::string>& list) {
  try {
    // dump throws on text that is not valid UTF-8.
    return nlohmann::json(list).dump();
  } catch (const nlohmann::json::exception& e) {
    return Fail(Errorf("json: {}", e.what()));
  }
}

Result<std::vector<std::string>> ParseJSONList(std::string_view text) {
  // Empty text is not valid JSON, so it is answered before the parse.
  if (text.empty()) return std::vector<std::string>{};
  auto j = base::ParseJson(text);
  if (!j) return Fail(base::Error("json: not a JSON value"));
  if (!j->is_array()) return Fail(Errorf("json: not an array of strings: {}", j->type_name()));
  std::vector<std::string> out;
  out.reserve(j->size());
  for (const auto& item : *j) {
    // One item of another type fails the whole list: ["a",1] yields no partial result.
    if (!item.is_string()) return Fail(Errorf("json: not an array of strings: holds a {}", item.type_name()));
    out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace kuv::store::sqlstore
