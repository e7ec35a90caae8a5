// Small pieces the conversation stores share: how empty texts and zero ids
// become NULL, the current time as stored, and reading lists of rows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "store/sqldb/sqldb.h"

namespace kuv::sqlstore::conv {

// The current time as the DATETIME(3) columns keep it.
inline base::Time Now(const base::Clock& clock) { return base::TruncateToMillis(clock.Now()); }

inline std::optional<std::string_view> TextOrNull(std::string_view s) {
  if (s.empty()) return std::nullopt;
  return s;
}
inline std::optional<int64_t> IDOrNull(int64_t id) {
  if (id == 0) return std::nullopt;
  return id;
}

// "<label>: <cause>", the cause kept for comparison.
inline base::Error Labeled(std::string_view label, const base::Error& cause) {
  return base::Errorf("{}: {}", label, cause);
}

// Every row of a query read through `scan` (Row -> Result<T>): "<label>:
// <cause>" when the query fails; a row that cannot be read fails with the
// scanner's own error.
template <typename T, typename Scan, typename... A>
base::Result<std::vector<T>> List(const base::Context& ctx, sqldb::Querier& q, std::string_view label,
                                  const sqldb::Statement& sql, Scan&& scan, const A&... args) {
  auto rows = q.Query(ctx, sql, args...);
  if (!rows) return base::Fail(Labeled(label, rows.error()));
  std::vector<T> out;
  out.reserve(rows->Size());
  for (const sqldb::Row& row : *rows) {
    auto item = scan(row);
    if (!item) return base::Fail(item.error());
    out.push_back(std::move(*item));
  }
  return out;
}

}  // namespace kuv::sqlstore::conv
