// The migrations that have not yet run on an app's records, the fingerprint
// an owner's approval is tied to, and the cutting of a migration into the
// statements a trial runs one by one.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kuv::workshop {

struct Migration {
  std::string Name;  // the file name without folder
  std::string SQL;
};

// A tried change to how an app keeps its records, shown to its owner.
struct StructureChange {
  std::string Change;  // the fingerprint of the migrations it covers
  std::string Failed;  // what went wrong in the trial; empty when it passed
  std::vector<std::string> Effects;
  bool Risky = false;
  std::string Title;
  std::string Prompt;
};

// The payload of the error that a structure change waits for approval.
struct StructureWaitingPayload {
  StructureChange Change;
};
inline constexpr const char* kStructureWaiting =
    "a change to how the app keeps its records waits for its owner's approval";
base::Error StructureWaiting(StructureChange change = {});
// The waiting change, when the error is (or wraps) one.
std::optional<StructureChange> AsStructureWaiting(const base::Error& err);

// The migrations of the app's own server/migrations not in its record, in
// order of their numbers.
base::Result<std::vector<Migration>> Pending(const std::string& root);
// The same over another folder of migrations (a published copy); the record
// is always the app folder's.
base::Result<std::vector<Migration>> PendingIn(const std::string& root, const std::string& migrations);

// 16 hex digits that change with any name or byte of the list; empty for
// an empty list.
std::string Change(const std::vector<Migration>& migrations);

// The statements of one migration, comments before a statement kept with it.
std::vector<std::string> SplitStatements(std::string_view sql);

// Whether the text holds nothing but white space and comments.
bool OnlyComments(std::string_view text);

}  // namespace kuv::workshop
