// The steps every engine's trial of pending migrations shares: running the
// statements, naming the data verb of each, comparing the shapes before and
// after, and counting what the changed tables and fields hold.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "dbserver/dbserver.h"

namespace kuv::dbserver {

// The sentence a trial fails with when a statement would end, begin or
// release the transaction the trial runs in.
extern const char* const kOwnTransaction;

// `name` as a double-quoted identifier, inner double quotes doubled.
std::string DoubleQuoted(const std::string& name);

// Records affected, summed by data verb.
using VerbCounts = std::map<std::string, int64_t>;

struct RunOutcome {
  VerbCounts Counts;
  std::string Failed;  // brief of the failing statement, ": ", its error
};

// Runs the statements in order, stopping at the first that fails.
RunOutcome RunStatements(const base::Context& ctx, Execer& on, const std::vector<std::string>& statements);

// "INSERT", "UPDATE", "DELETE", "REPLACE", or empty, after leading comments.
std::string DataVerb(const std::string& statement);

// The statement's words joined by single spaces, cut to 157 bytes and "..."
// when longer than 160.
std::string Brief(const std::string& statement);

// The structural effects from `before` to `after`, sorted by kind, table and
// field.
std::vector<Effect> Diff(const Shape& before, const Shape& after);

// Counts a table's records (field empty) or those whose field is not null.
using CountFunc = std::function<base::Result<int64_t>(const std::string& table, const std::string& field)>;

// Fills the counts of the added fields, taken with the changes in place.
base::Result<> CountAfter(std::vector<Effect>& effects, const CountFunc& count);
// Fills the counts of changed and removed fields and removed tables, taken
// on the unchanged records.
base::Result<> CountBefore(std::vector<Effect>& effects, const CountFunc& count);

// One "changes_records" effect per verb with records affected.
std::vector<Effect> RecordsChanged(const VerbCounts& counts);

// The trial of statements that all ran: the differences of the shapes,
// counted with `count_after` while the changes are in place, then, once
// `undo` (when given) has put the records back, with `count_before`; and
// the records the statements changed.
base::Result<Trial> TrialOf(const Shape& before, const Shape& after, const CountFunc& count_after,
                            const std::function<base::Result<>()>& undo, const CountFunc& count_before,
                            const VerbCounts& changed);

}  // namespace kuv::dbserver
