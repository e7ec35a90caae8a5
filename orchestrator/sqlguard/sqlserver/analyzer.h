// The analyzer of the SQL Server dialect.
#pragma once

namespace kuv::sqlguard::sqlserver {

// Registers the analyzer under the dialect key "sqlserver"; call once at
// program start, before the first guard is made (later calls do nothing).
void Register();

}  // namespace kuv::sqlguard::sqlserver
