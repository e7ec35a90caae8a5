// The shop every analyzer test decides against: users with two hidden
// fields, orders, a denied table, views over them, and stored routines.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "sqlguard/guard.h"
#include "sqlguard/mysql/analyzer.h"

namespace kuv::sqlguard::mysql {

// Builds the catalog, policy and guard that tests share, all from fixed values in code. ShopGuard
// ties the rest together: tables and routines go into a catalog, and the guard is made from that
// catalog and a policy. Its defaults give the standard shop, and a test can swap one part by
// passing its own argument.
struct ShopView {
  const char* name;
  std::vector<std::string> columns;
  const char* definition;
};

// Views stack on each other: over_contacts reads contacts, which reads users, so users.email comes
// out under the name contact two levels up.
inline std::vector<Table> ShopTables() {
  return {
      {.Name = "users", .Columns = {"id", "name", "email", "ssn"}},
      {.Name = "orders", .Columns = {"id", "user_id", "total", "note"}},
      {.Name = "secret", .Columns = {"id", "v"}},
      {.Name = "staff", .Columns = {"id", "name", "ssn"}},
      {.Name = "contacts",
       .View = true,
       .Columns = {"who", "contact"},
       .Definition = "SELECT name AS who, email AS contact FROM users"},
      {.Name = "contact_names", .View = true, .Columns = {"who"}, .Definition = "SELECT who FROM contacts"},
      {.Name = "over_contacts",
       .View = true,
       .Columns = {"who", "contact"},
       .Definition = "SELECT who, contact FROM contacts"},
      {.Name = "secret_view", .View = true, .Columns = {"v"}, .Definition = "SELECT v FROM secret"},
  };
}

// Some bodies reach a column only indirectly: calls_leak gets to ssn through leak_ssn, and
// filter_ssn uses it only in a WHERE.
inline std::vector<QualifiedRoutine> ShopRoutines() {
  return {
      {.Name = "order_count", .Body = "SELECT COUNT(*) FROM orders"},
      {.Name = "leak_ssn", .Body = "SELECT ssn FROM users"},
      {.Name = "read_secret", .Body = "SELECT v FROM secret"},
      {.Name = "filter_ssn", .Body = "BEGIN DECLARE n INT; SELECT COUNT(*) INTO n FROM users WHERE ssn LIKE '1%'; END"},
      {.Name = "calls_leak", .Body = "BEGIN SELECT order_count(); SELECT leak_ssn(); END"},
      {.Name = "total_of", .Body = "RETURN (SELECT SUM(total) FROM orders)"},
  };
}

// Field entries are split by a newline; "*.ssn" names no single table, and both users and staff
// have that column.
inline Policy ShopPolicy() { return Policy{.Tables = "secret", .Fields = "users.email\n*.ssn"}; }

inline std::shared_ptr<const Guard> ShopGuard(Policy policy = ShopPolicy(), bool routines = true,
                                              const std::string& database = "shop",
                                              std::vector<Table> tables = ShopTables()) {
  Register();
  auto catalog = NewCatalog("mysql", database, std::move(tables));
  catalog->WithQualifiedRoutines(ShopRoutines());
  std::vector<Option> options;
  // The routines are in the catalog either way; the flag decides only whether this option is
  // passed.
  if (routines) options.push_back(MayCallRoutines());
  auto g = Guard::New("mysql", catalog, std::move(policy), options);
  // Null when the guard could not be made, so callers must check before use.
  return g ? *g : nullptr;
}

}  // namespace kuv::sqlguard::mysql
