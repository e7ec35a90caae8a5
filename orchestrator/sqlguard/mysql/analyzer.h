// The analyzer of the MySQL and MariaDB dialect.
#pragma once

namespace kuv::sqlguard::mysql {

// Registers the analyzer under the dialect key "mysql"; call once at program
// start, before the first guard is made (later calls do nothing).
void Register();

}  // namespace kuv::sqlguard::mysql
