// Small pieces every entity store shares: how an actor, a zero id, an empty
// text or empty bytes become NULL, the current time as stored, and the
// reading of one row or a list under the store's error conventions.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "model/identity.h"
#include "store/errors/errors.h"
#include "store/sqldb/sqldb.h"
#include "store/sqlstore/errors.h"

namespace kuv::store::sqlstore {

// The current time as the DATETIME(3) columns keep it, so a record stamped
// before a write equals the record read back.
inline base::Time StoredNow(const base::Clock& clock) { return base::TruncateToMillis(clock.Now()); }

// An agent or the system (user id 0) is written as NULL; the name is always written.
inline std::optional<int64_t> ActorID(const model::Actor& actor) {
  if (actor.UserID == 0) return std::nullopt;
  return actor.UserID;
}
inline std::optional<int64_t> IDOrNull(int64_t id) {
  if (id == 0) return std::nullopt;
  return id;
}
inline std::optional<std::string_view> TextOrNull(std::string_view s) {
  if (s.empty()) return std::nullopt;
  return s;
}
inline std::optional<store::sqldb::Bytes> BytesOrNull(std::string_view b) {
  if (b.empty()) return std::nullopt;
  return store::sqldb::Bytes{std::string(b)};
}

// "<label>: <cause>", the cause kept for comparison.
// A row's owner that the process holding the lease `?` may recover: none
// named (written before processes kept leases), a lease it took over, or a
// lease that is gone.
inline constexpr char kRecoverableOwner[] =
    "(owner IS NULL OR owner IN (SELECT id FROM process_leases WHERE taken_over_by = ?) OR owner NOT IN "
    "(SELECT id FROM process_leases))";

inline base::Error Labeled(std::string_view label, const base::Error& cause) {
  return base::Errorf("{}: {}", label, cause);
}

// The one row of a query: store::ErrNotFound itself when there is none,
// "<label>: <cause>" for another failure.
base::Result<store::sqldb::Row> OneRow(const base::Context& ctx, store::sqldb::Querier& q, std::string_view label,
                                       const store::sqldb::Statement& sql, std::span<const store::sqldb::Value> args);
template <typename... A>
base::Result<store::sqldb::Row> OneRow(const base::Context& ctx, store::sqldb::Querier& q, std::string_view label,
                                       const store::sqldb::Statement& sql, const A&... args) {
  store::sqldb::Args list = store::sqldb::MakeArgs(args...);
  return OneRow(ctx, q, label, sql, std::span<const store::sqldb::Value>(list));
}

// One record read by `scan` (Row -> Result<T>) from the one row of a query:
// not found as store::ErrNotFound itself, any failure "<label>: <cause>".
template <typename T, typename Scan, typename... A>
base::Result<T> OneOf(const base::Context& ctx, store::sqldb::Querier& q, std::string_view label,
                      const store::sqldb::Statement& sql, Scan&& scan, const A&... args) {
  auto row = OneRow(ctx, q, label, sql, args...);
  if (!row) return base::Fail(row.error());
  auto item = scan(*row);
  if (!item) return base::Fail(Labeled(label, item.error()));
  return std::move(*item);
}

// True when the query finds a row.
base::Result<bool> Exists(const base::Context& ctx, store::sqldb::Querier& q, const store::sqldb::Statement& sql,
                          std::span<const store::sqldb::Value> args);
template <typename... A>
base::Result<bool> Exists(const base::Context& ctx, store::sqldb::Querier& q, const store::sqldb::Statement& sql,
                          const A&... args) {
  store::sqldb::Args list = store::sqldb::MakeArgs(args...);
  return Exists(ctx, q, sql, std::span<const store::sqldb::Value>(list));
}

// Every row of a query read through `scan` (Row -> Result<T>): "<label>:
// <cause>" when the query fails; a row that cannot be read fails with the
// scanner's own error.
template <typename T, typename Scan, typename... A>
base::Result<std::vector<T>> List(const base::Context& ctx, store::sqldb::Querier& q, std::string_view label,
                                  const store::sqldb::Statement& sql, Scan&& scan, const A&... args) {
  auto rows = q.Query(ctx, sql, args...);
  if (!rows) return base::Fail(Labeled(label, rows.error()));
  std::vector<T> out;
  out.reserve(rows->Size());
  for (const store::sqldb::Row& row : *rows) {
    auto item = scan(row);
    if (!item) return base::Fail(item.error());
    out.push_back(std::move(*item));
  }
  return out;
}

// The same, with a row that cannot be read failing as "<scan label>: <cause>".
template <typename T, typename Scan, typename... A>
base::Result<std::vector<T>> ListOf(const base::Context& ctx, store::sqldb::Querier& q, std::string_view list_label,
                                    std::string_view scan_label, const store::sqldb::Statement& sql, Scan&& scan,
                                    const A&... args) {
  return List<T>(
      ctx, q, list_label, sql,
      [&](const store::sqldb::Row& row) -> base::Result<T> {
        auto item = scan(row);
        if (!item) return base::Fail(Labeled(scan_label, item.error()));
        return std::move(*item);
      },
      args...);
}

// Reads a row's columns a few at a time, so one reader can take the leading
// columns of a row that carries more (an app followed by its pin).
class Columns {
 public:
  explicit Columns(const store::sqldb::Row& row, size_t from = 0) : row_(row), next_(from) {}

  template <typename... T>
  base::Result<> Read(T&... dest) {
    base::Result<> r;
    ((r ? (r = One(dest), 0) : 0), ...);
    return r;
  }
  size_t Next() const { return next_; }

 private:
  template <typename T>
  base::Result<> One(T& out) {
    auto v = row_.Get<T>(next_++);
    if (!v) return base::Fail(v.error());
    out = std::move(*v);
    return {};
  }
  const store::sqldb::Row& row_;
  size_t next_;
};

// Whether a token family may take a new row, asked inside the transaction
// that writes it: a family with no row yet is new, one with an unrevoked row
// lives, one whose rows are all revoked was ended and takes no more. A
// family that has rows stays locked until commit, so a revocation running
// meanwhile either ends first (and the write is refused) or waits and then
// revokes the new row too. `table` holds the family's rows with their
// `family_id` and `revoked` columns.
base::Result<bool> FamilyLive(const base::Context& ctx, store::sqldb::Tx& tx, std::string_view table,
                              std::string_view family_id);

// The ids as one text, "3,7,12", for FIND_IN_SET: the statement stays the
// same whatever the number of ids.
std::string IDList(std::span<const int64_t> ids);

// A JSON array of texts as list columns hold it; an empty list is "[]".
base::Result<std::string> JSONList(const std::vector<std::string>& list);
// An empty column value gives an empty list; anything else must be a JSON
// array of texts.
base::Result<std::vector<std::string>> ParseJSONList(std::string_view text);

}  // namespace kuv::store::sqlstore
