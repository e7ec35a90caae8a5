// The analyzer of the PostgreSQL dialect.
#pragma once

namespace kuv::sqlguard::postgres {

// Registers the analyzer under the dialect key "postgres"; call once at
// program start, before the first guard is made (later calls do nothing).
void Register();

}  // namespace kuv::sqlguard::postgres
