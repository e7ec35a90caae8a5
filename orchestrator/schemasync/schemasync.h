// The declared view of the schema: a folder with one CREATE TABLE statement
// per file. `Compute` builds that folder into a scratch database on the same
// server ("<live>_declared", dropped again at once), reads both databases'
// tables as the server itself prints them and plans the statements that
// turn the live schema into the declared one; `Apply` runs them; `Dump`
// writes the folder from the live database instead.
//
// The connection text is a data source name as the configuration takes it;
// it must name a database. The migration runner's version table is never
// compared nor written down.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace kuv::schemasync {

struct Plan {
  // Each trimmed and ending with ";", in the order they must run.
  std::vector<std::string> Statements;
  // Those of Statements that lose data (a table dropped, a column dropped),
  // in the same order.
  std::vector<std::string> Destructive;
};

base::Result<Plan> Compute(const base::Context& ctx, std::string_view dsn, const std::filesystem::path& folder);
base::Result<> Apply(const base::Context& ctx, std::string_view dsn, bool allow_destructive, const Plan& plan);
base::Result<> Dump(const base::Context& ctx, std::string_view dsn, const std::filesystem::path& folder);

// One table as SHOW CREATE TABLE prints it, taken apart line by line.
struct Table {
  std::string Name;
  // Column name and its whole definition, in table order.
  std::vector<std::pair<std::string, std::string>> Columns;
  // By name ("PRIMARY" for the primary key): the definition line.
  std::map<std::string, std::string> Keys;
  std::map<std::string, std::string> ForeignKeys;
  std::map<std::string, std::string> Checks;
  // What follows the closing parenthesis, the auto-increment counter left out.
  std::string Options;
};

// The definition with its first " AUTO_INCREMENT=<digits>" removed.
std::string WithoutCounter(std::string_view definition);
base::Result<Table> ParseTable(std::string_view name, std::string_view definition);

// The statements that turn `live` into `declared`, tables by name.
Plan Diff(const std::map<std::string, Table>& live, const std::map<std::string, Table>& declared);

}  // namespace kuv::schemasync
