// The schema of the server's database: numbered SQL files compiled into
// the program, applied in order and recorded in the version table.
//
// A file is named "00042_what_it_does.sql" (the number is its version) and
// holds a leading comment, then an up and a down section:
//
//   -- +kuv Up
//   CREATE TABLE t (id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY);
//   -- +kuv StatementBegin
//   CREATE TRIGGER ... BEGIN ...; ...; END;
//   -- +kuv StatementEnd
//   -- +kuv Down
//   DROP TABLE t;
//
// A statement ends with a semicolon at the end of a line (a trailing "--"
// comment aside); a block between StatementBegin and StatementEnd is sent
// whole as one statement. Lines that begin with "--" are comments.
//
//   migrations::Run(ctx, db, "up", std::cerr);
#pragma once

#include <cstdint>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "store/sqldb/sqldb.h"

namespace kuv::migrations {

inline constexpr std::string_view kVersionTable = "kuv_db_version";

struct File {
  std::string name;  // "00001_core_schema.sql"
  std::string text;
};

// The files of orchestrator/migrations/sql, compiled in, in name order.
const std::vector<File>& CompiledFiles();

struct Migration {
  int64_t version = 0;
  std::string name;
  std::vector<std::string> up;
  std::vector<std::string> down;
};

base::Result<Migration> Parse(const File& file);

// Runs one command of the runner over the compiled-in files:
//   "up"      applies every migration above the current version, in order;
//             refuses (and applies nothing) when a file below the current
//             version was never applied;
//   "down"    rolls back the most recent one;
//   "status"  lists every file with the time it was applied or "Pending";
//   "version" writes the current version.
// Progress and listings go to `err_out`, each line led by the local date and
// time. Anything else fails with "unknown migrate command %q (use
// up|down|status|version)".
//
// One run at a time per database (a server lock held for the whole run;
// a second runner waits). Each file runs in one transaction with its
// version row; as MariaDB commits DDL on the spot, the runner also records
// how far into a file it got, so a run that failed midway resumes at the
// failed statement instead of tripping over what already took effect.
base::Result<> Run(const base::Context& ctx, store::sqldb::DB& db, std::string_view command, std::ostream& err_out);
base::Result<> Run(const base::Context& ctx, store::sqldb::DB& db, std::string_view command, std::ostream& err_out,
                   std::span<const File> files);

}  // namespace kuv::migrations
