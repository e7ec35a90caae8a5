// Small pieces the content stores share: NULL for empty values and agent
// actors, the current time as stored, one-row reads and lists under the
// store's error conventions.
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
#include "store/errors.h"
#include "store/sqldb/sqldb.h"

namespace kuv::sqlstore::content {

// The current time as the DATETIME(3) columns keep it, so a record stamped
// before a write equals the record read back.
inline base::Time Now(const base::Clock& clock) { return base::TruncateToMillis(clock.Now()); }

// An agent or the system (user id 0) is written as NULL.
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
inline std::optional<sqldb::Bytes> BytesOrNull(std::string_view b) {
  if (b.empty()) return std::nullopt;
  return sqldb::Bytes{std::string(b)};
}

// "<label>: <cause>", the cause kept for comparison.
inline base::Error Labeled(std::string_view label, const base::Error& cause) {
  return base::Errorf("{}: {}", label, cause);
}

// The first row of a query: store::ErrNotFound itself when there is none,
// "<label>: <cause>" for any other failure.
inline base::Result<sqldb::Row> FirstRow(const base::Context& ctx, sqldb::Querier& q, std::string_view label,
                                         const sqldb::Statement& sql, std::span<const sqldb::Value> args) {
  auto row = q.QueryRowArgs(ctx, sql, args).Get();
  if (row) return row;
  if (base::Is(row.error(), sqldb::ErrNoRows)) return base::Fail(store::ErrNotFound);
  return base::Fail(Labeled(label, row.error()));
}
template <typename... A>
base::Result<sqldb::Row> FirstRow(const base::Context& ctx, sqldb::Querier& q, std::string_view label,
                                  const sqldb::Statement& sql, const A&... args) {
  sqldb::Args list = sqldb::MakeArgs(args...);
  return FirstRow(ctx, q, label, sql, std::span<const sqldb::Value>(list));
}

// One record read by `scan` (Row -> Result<T>) from the first row: not
// found as store::ErrNotFound, any failure "<label>: <cause>".
template <typename T, typename Scan, typename... A>
base::Result<T> OneOf(const base::Context& ctx, sqldb::Querier& q, std::string_view label,
                      const sqldb::Statement& sql, Scan&& scan, const A&... args) {
  auto row = FirstRow(ctx, q, label, sql, args...);
  if (!row) return base::Fail(row.error());
  auto item = scan(*row);
  if (!item) return base::Fail(Labeled(label, item.error()));
  return std::move(*item);
}

// Every row of a query read by `scan`: "<list label>: <cause>" when the
// query fails, "<scan label>: <cause>" for a row that cannot be read.
template <typename T, typename Scan, typename... A>
base::Result<std::vector<T>> ListOf(const base::Context& ctx, sqldb::Querier& q, std::string_view list_label,
                                    std::string_view scan_label, const sqldb::Statement& sql, Scan&& scan,
                                    const A&... args) {
  auto rows = q.Query(ctx, sql, args...);
  if (!rows) return base::Fail(Labeled(list_label, rows.error()));
  std::vector<T> out;
  out.reserve(rows->Size());
  for (const sqldb::Row& row : *rows) {
    auto item = scan(row);
    if (!item) return base::Fail(Labeled(scan_label, item.error()));
    out.push_back(std::move(*item));
  }
  return out;
}

// Reads a row's columns a few at a time, so one reader can take the leading
// columns of a row that carries more (an app followed by its pin).
class Columns {
 public:
  explicit Columns(const sqldb::Row& row, size_t from = 0) : row_(row), next_(from) {}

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
  const sqldb::Row& row_;
  size_t next_;
};

// The ids as one text, "3,7,12", for FIND_IN_SET: the statement stays the
// same whatever the number of ids.
std::string IDList(std::span<const int64_t> ids);

}  // namespace kuv::sqlstore::content
