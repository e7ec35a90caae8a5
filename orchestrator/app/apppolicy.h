// The checks of the records policy people set on an app's database: which
// tables its agent may use and which fields it never sees.
#pragma once

#include <map>
#include <string>

#include "sqlguard/policy.h"

namespace kuv::app {

// The policy's problems by field key ("data_policy.table_mode",
// "data_policy.tables", "data_policy.field_mode", "data_policy.fields");
// empty when it is sound.
std::map<std::string, std::string> PolicyProblems(const sqlguard::Policy& p);

}  // namespace kuv::app
