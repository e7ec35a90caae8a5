// The kinds of T-SQL statement a tool may run, and every call of a stored
// routine, decided by name.
#pragma once

#include <string>
#include <vector>

#include "sqlguard/guard.h"
#include "sqlguard/sqlserver/analysis.h"

namespace kuv::sqlguard::sqlserver {

// Sorts the one statement (an sql_clauses node) by kind: a SELECT, INSERT,
// UPDATE or DELETE is walked, an EXEC decided; anything else is refused.
void Statement(Analysis& a, const Guard& guard, const Node& clauses);
// A dml_clause: a SELECT, INSERT, UPDATE or DELETE is walked, MERGE refused.
void Dml(Analysis& a, const Guard& guard, const Node& dml);
// An execute_statement.
void Execute(Analysis& a, const Guard& guard, const Node& exec);
// A routine named by its unquoted parts.
void CallNamed(Analysis& a, const Guard& guard, const std::vector<std::string>& parts);
// A scalar_function_name: a call of a routine the catalog knows is decided.
void RoutineCall(Analysis& a, const Guard& guard, const Tree& tree, const Node& name);

}  // namespace kuv::sqlguard::sqlserver
