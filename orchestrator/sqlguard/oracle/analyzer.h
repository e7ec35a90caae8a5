// The analyzer of the Oracle dialect.
#pragma once

namespace kuv::sqlguard::oracle {

// Registers the analyzer under the dialect key "oracle"; call once at
// program start, before the first guard is made (later calls do nothing).
void Register();

}  // namespace kuv::sqlguard::oracle
