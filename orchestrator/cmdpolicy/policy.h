// The command policy of the terminal tools: which programs may run, as an
// allowlist or a denylist, and whether running as another user is allowed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kuv::cmdpolicy {

struct Policy {
  std::string Mode;     // "allowlist" or "denylist"
  std::string Allowed;  // one entry a line
  std::string Denied;   // one entry a line
  std::string Sudo;     // "deny" or "allow"

  // The defaults filled in where a field is empty.
  Policy WithDefaults() const;
  base::Result<void> Validate() const;
  // The refusal of a command line; empty when it may run.
  std::string Check(std::string_view line) const;
  // The refusal of what is typed into a running program; a shell judges
  // it as a command line.
  std::string CheckInput(std::string_view input, bool shell) const;
  std::vector<std::vector<std::string>> AllowedEntries() const;
  std::vector<std::vector<std::string>> DeniedEntries() const;
};

// The first word names a shell, or the line has no words.
bool IsShell(std::string_view line);

}  // namespace kuv::cmdpolicy
