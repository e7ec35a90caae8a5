// The shop the PostgreSQL analyzer's tests decide against (users with two
// hidden fields, a denied table, a view, routines in two schemas) and the
// statements it lets through, which the live test runs on a real server.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "sqlguard/guard.h"
#include "sqlguard/postgres/analyzer.h"

namespace kuv::sqlguard::postgres {

// Sets up one fixed shop schema, a guard over it and a table of statements with the SQL expected
// for each. ShopTables describes the tables as the guard's catalog sees them, and ShopGuard
// combines that catalog with routines and a policy. Rewrites pairs input with output under the
// default policy, so a change to a column list, its order or the policy changes the expected text
// too. The live test creates the same tables on a server, and its definitions must match these.
inline std::vector<Table> ShopTables() {
  return {
      {.Name = "users", .Namespace = "public", .Columns = {"id", "name", "email", "ssn"}},
      {.Name = "orders", .Namespace = "public", .Columns = {"id", "user_id", "total", "note"}},
      {.Name = "secret", .Namespace = "public", .Columns = {"id", "v"}},
      {.Name = "staff", .Namespace = "public", .Columns = {"id", "name", "ssn"}},
      {.Name = "contacts",
       .Namespace = "public",
       .View = true,
       .Columns = {"who", "contact"},
       .Definition = "SELECT name AS who, email AS contact FROM users"},
  };
}

// The default policy denies the table secret and hides users.email, while *.ssn covers the ssn
// column of both users and staff. A caller can pass another policy, or set routines to false to
// leave out the option that allows routine calls.
inline std::shared_ptr<const Guard> ShopGuard(Policy policy = Policy{.Tables = "secret",
                                                                     .Fields = "users.email\n*.ssn"},
                                              bool routines = true) {
  // The dialect is registered before the catalog and the guard are made, as both ask for
  // "postgres" by name.
  Register();
  auto catalog = NewCatalog("postgres", "shop", ShopTables());
  // Two routines share the name order_count and differ in schema and in what they read: the public
  // one counts orders, the billing one counts the denied table secret. A lookup that ignored the
  // schema would mix them up. The body of leak_ssn reads a hidden column that a call to it does
  // not mention.
  catalog->WithQualifiedRoutines({
      {.Namespace = "public", .Name = "order_count", .Body = "SELECT count(*) FROM orders"},
      {.Namespace = "public", .Name = "leak_ssn", .Body = "SELECT ssn FROM users"},
      {.Namespace = "billing", .Name = "order_count", .Body = "SELECT count(*) FROM secret"},
  });
  std::vector<Option> options;
  if (routines) options.push_back(MayCallRoutines());
  auto g = Guard::New("postgres", catalog, std::move(policy), options);
  // A guard that could not be built comes back as nullptr, and the error itself is dropped.
  return g ? *g : nullptr;
}

// One statement and the text it should run as. Both are plain pointers, so they must refer to
// string literals or other text that outlives the list.
struct Case {
  const char* sql;
  const char* want;  // nullptr: runs unchanged
};

// Every statement that is allowed, as it runs; the live test runs them all.
inline const std::vector<Case>& Rewrites() {
  // The list is built on the first call and shared by later ones. Expected text is what the tree
  // looks like when written back, so comments vanish, "users AS x" becomes "users x" and some
  // names gain quotes. Renamed columns are matched by position: in users AS x(a, b, c, d) the
  // columns id, name, email, ssn become a to d, so c and d are the hidden ones. A star over orders
  // stays as it is, because no field there is hidden.
  static const std::vector<Case> cases = {
      {"SELECT id, ssn FROM users", "SELECT id, '[hidden]' AS ssn FROM users"},
      {"SELECT upper(ssn) FROM users", "SELECT '[hidden]' AS upper FROM users"},
      {"SELECT ssn::text FROM users", "SELECT '[hidden]' AS ssn FROM users"},
      {"SELECT coalesce(email, name) FROM users", "SELECT '[hidden]' AS \"coalesce\" FROM users"},
      {"SELECT SsN FROM Users", "SELECT '[hidden]' AS ssn FROM users"},
      {"SELECT * FROM users", "SELECT users.id, users.name, '[hidden]' AS email, '[hidden]' AS ssn FROM users"},
      {"SELECT * FROM users AS x", "SELECT x.id, x.name, '[hidden]' AS email, '[hidden]' AS ssn FROM users x"},
      {"SELECT * FROM orders", nullptr},
      {"SELECT u.*, o.id FROM users u, orders o",
       "SELECT u.id, u.name, '[hidden]' AS email, '[hidden]' AS ssn, o.id FROM users u, orders o"},
      {"SELECT * FROM (SELECT * FROM users) d",
       "SELECT * FROM (SELECT users.id, users.name, '[hidden]' AS email, '[hidden]' AS ssn FROM users) d"},
      {"SELECT * FROM (SELECT id, ssn FROM users) d, staff",
       "SELECT d.id, d.ssn, staff.id, staff.name, '[hidden]' AS ssn FROM (SELECT id, '[hidden]' AS ssn FROM users) d, "
       "staff"},
      {"SELECT x.* FROM users AS x(a, b, c, d)",
       "SELECT x.a, x.b, '[hidden]' AS c, '[hidden]' AS d FROM users x(a, b, c, d)"},
      {"SELECT d, a FROM users AS x(a, b, c, d)", "SELECT '[hidden]' AS d, a FROM users x(a, b, c, d)"},
      {"SELECT name, (SELECT ssn FROM staff WHERE staff.id = users.id) AS s FROM users",
       "SELECT name, (SELECT '[hidden]' AS ssn FROM staff WHERE staff.id = users.id) AS s FROM users"},
      {"SELECT name FROM users UNION SELECT ssn FROM staff",
       "SELECT name FROM users UNION SELECT '[hidden]' AS ssn FROM staff"},
      {"WITH c AS (SELECT ssn FROM users) SELECT ssn FROM c WHERE ssn LIKE '1%'",
       "WITH c AS (SELECT '[hidden]' AS ssn FROM users) SELECT ssn FROM c WHERE ssn LIKE '1%'"},
      {"SELECT row_number() OVER (ORDER BY ssn) AS r FROM users", "SELECT '[hidden]' AS r FROM users"},
      {"SELECT json_agg(ssn) FROM users", "SELECT '[hidden]' AS json_agg FROM users"},
      {"SELECT (u).ssn FROM users u", "SELECT '[hidden]' AS ssn FROM users u"},
      {"SELECT (u.*).email FROM users u", "SELECT '[hidden]' AS email FROM users u"},
      {"SELECT public.users.ssn FROM public.users", "SELECT '[hidden]' AS ssn FROM public.users"},
      {"SELECT secret FROM (SELECT 1 AS secret) d", nullptr},
      {"SELECT to_jsonb(o) FROM orders o", nullptr},
      {"SELECT name FROM users WHERE id IN (SELECT user_id FROM orders) ORDER BY name", nullptr},
      {"SELECT ssn FROM users WHERE id = 1 OR id = 2 AND name = 'x'",
       "SELECT '[hidden]' AS ssn FROM users WHERE id = 1 OR (id = 2 AND name = 'x')"},
      {"SELECT ssn /* ; */ FROM users -- tail", "SELECT '[hidden]' AS ssn FROM users"},
      {"EXPLAIN SELECT * FROM users",
       "EXPLAIN SELECT users.id, users.name, '[hidden]' AS email, '[hidden]' AS ssn FROM users"},
      {"SELECT table_name FROM information_schema.tables",
       "SELECT table_name FROM information_schema.tables WHERE tables.table_name NOT IN ('secret')"},
      {"SELECT table_name FROM information_schema.tables t WHERE table_schema = current_schema()",
       "SELECT table_name FROM information_schema.tables t WHERE table_schema = \"current_schema\"() AND "
       "t.table_name NOT "
       "IN ('secret')"},
      {"DELETE FROM orders WHERE id = 0 RETURNING *", nullptr},
      {"UPDATE users SET name = name WHERE id = 0 RETURNING *",
       "UPDATE users SET name = name WHERE id = 0 RETURNING users.id, users.name, '[hidden]' AS email, '[hidden]' AS "
       "ssn"},
      {"INSERT INTO orders (id, user_id, total, note) SELECT id + 100, id, 0, ssn FROM users WHERE id = 0",
       "INSERT INTO orders (id, user_id, total, note) SELECT id + 100, id, 0, '[hidden]' AS ssn FROM users WHERE id = "
       "0"},
  };
  return cases;
}

}  // namespace kuv::sqlguard::postgres
