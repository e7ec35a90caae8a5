// Stored routines: the check of a procedure, function or trigger being
// created or altered, and whether an existing routine's body keeps the
// policy when it runs unchanged.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "sqlguard/guard.h"
#include "sqlguard/sqlserver/analysis.h"
#include "sqlguard/sqlserver/rewrite.h"

namespace kuv::sqlguard::sqlserver {

// The name refusals give the routine the text creates or alters ("the
// trigger" for a trigger); none when the text makes no routine.
std::optional<std::string> RoutineBeingMade(const Tree& tree);

// Checks the body (the one statement the text holds, a BEGIN...END block or
// a single statement) of the routine `name`: a refusal goes to the analysis,
// hidden select items of the body are replaced through `editor`.
void CreateRoutine(Analysis& a, const Guard& guard, const std::string& name, const Node& body, TokenEdits& editor);

// Whether an existing routine's stored text, run unchanged, keeps the
// policy; when not, the fragment the routine rules complete.
Permission BodyKeepsPolicy(const Guard& guard, std::string_view text);

}  // namespace kuv::sqlguard::sqlserver
