// The analyzer of the SQLite dialect.
#pragma once

namespace kuv::sqlguard::sqlite {

// Registers the analyzer under the dialect key "sqlite"; call once at
// program start, before the first guard is made (later calls do nothing).
void Register();

}  // namespace kuv::sqlguard::sqlite
