// Small pieces the identity and configuration stores share: how an actor,
// an empty text or empty bytes become NULL, the current time as stored, and
// the reading of one row or a list under the store's error conventions.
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
#include "store/sqlstore/errors.h"

namespace kuv::sqlstore {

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
inline std::optional<sqldb::Bytes> BytesOrNull(std::string_view b) {
  if (b.empty()) return std::nullopt;
  return sqldb::Bytes{std::string(b)};
}

// "<label>: <cause>", the cause kept for comparison.
inline base::Error Labeled(std::string_view label, const base::Error& cause) {
  return base::Errorf("{}: {}", label, cause);
}

// The one row of a query: store::ErrNotFound itself when there is none,
// "<label>: <cause>" for another failure.
base::Result<sqldb::Row> OneRow(const base::Context& ctx, sqldb::Querier& q, std::string_view label,
                                const sqldb::Statement& sql, std::span<const sqldb::Value> args);
template <typename... A>
base::Result<sqldb::Row> OneRow(const base::Context& ctx, sqldb::Querier& q, std::string_view label,
                                const sqldb::Statement& sql, const A&... args) {
  sqldb::Args list = sqldb::MakeArgs(args...);
  return OneRow(ctx, q, label, sql, std::span<const sqldb::Value>(list));
}

// True when the query finds a row.
base::Result<bool> Exists(const base::Context& ctx, sqldb::Querier& q, const sqldb::Statement& sql,
                          std::span<const sqldb::Value> args);
template <typename... A>
base::Result<bool> Exists(const base::Context& ctx, sqldb::Querier& q, const sqldb::Statement& sql, const A&... args) {
  sqldb::Args list = sqldb::MakeArgs(args...);
  return Exists(ctx, q, sql, std::span<const sqldb::Value>(list));
}

// Every row of a list query read through `scan` (Row -> Result<T>); "<list
// label>: <cause>" when the query fails, "<scan label>: <cause>" for a bad row.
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

// A JSON array of texts as list columns hold it; an empty list is "[]".
base::Result<std::string> JSONList(const std::vector<std::string>& list);
// An empty column value gives an empty list; anything else must be a JSON
// array of texts.
base::Result<std::vector<std::string>> ParseJSONList(std::string_view text);

}  // namespace kuv::sqlstore
