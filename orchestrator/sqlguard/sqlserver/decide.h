// What a walked T-SQL statement reaches, judged against the guard: every
// table name, every column reference (masked when returned, refused when a
// hidden value would steer a filter, join, grouping or ordering), every
// UPDATE assignment and every FOR XML or FOR JSON.
#pragma once

#include "sqlguard/guard.h"
#include "sqlguard/sqlserver/analysis.h"

namespace kuv::sqlguard::sqlserver {

void Decide(Analysis& a, const Guard& guard);

}  // namespace kuv::sqlguard::sqlserver
