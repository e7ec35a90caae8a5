// The settings of one query tool: its connection, what it may do, its table
// and field policy, whether it is carried through the person's chat
// application, and the rights it unlocks; read from the stored document.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "datasource/datasource.h"
#include "sqlguard/policy.h"

namespace kuv::datasource::query {

// "read", "write", "both", or "records" (rows only, never how they are
// kept; offered to apps, never on the settings form).
using Access = std::string;
inline constexpr std::string_view kRead = "read";
inline constexpr std::string_view kWrite = "write";
inline constexpr std::string_view kBoth = "both";
inline constexpr std::string_view kRecords = "records";

bool Valid(std::string_view access);

struct Settings {
  Config Connection;
  query::Access Access;
  sqlguard::Policy Policy;
  bool ThroughChat = false;
  std::set<std::string> Allowed;  // capability keys
};

// Reads a stored document. Errors, the first that applies: "the tool's
// configuration could not be read", "unsupported database driver %q",
// "access must be read, write, or both", "the database file is required",
// "a host and a database are required", the policy's own sentence, and "a
// table and field policy cannot be enforced on this kind of database yet,
// so it cannot be set here".
base::Result<Settings> ParseConfig(std::string_view document);

}  // namespace kuv::datasource::query
