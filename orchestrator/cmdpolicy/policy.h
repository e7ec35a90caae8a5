// The command policy of the terminal and SSH tools: which command lines an
// agent may run, judged on the shell syntax of the line so that every
// command inside a pipeline, a subshell or a substitution is held to the
// list, not the text of the line as a whole. Every function is pure and may
// be called from any task.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace kuv::cmdpolicy {

// "allowlist": only listed commands run; "denylist": all but listed ones.
using PolicyMode = std::string;
inline constexpr std::string_view kAllowlist = "allowlist";
inline constexpr std::string_view kDenylist = "denylist";

// Values of `Sudo`: whether commands may run as another user.
inline constexpr std::string_view kSudoDeny = "deny";
inline constexpr std::string_view kSudoAllow = "allow";

struct Policy {
  PolicyMode Mode;
  std::string Allowed;  // one command per line
  std::string Denied;   // one command per line
  std::string Sudo;     // "deny" or "allow", read in denylist mode only

  // The policy with mode "allowlist" and sudo "deny" where they are empty.
  Policy WithDefaults() const;

  // Fails with a sentence for the administrator when the policy as stored
  // does not say what it means.
  base::Result<> Validate() const;

  // The refusal sentence for the agent, empty when the line may run. Takes
  // the policy as given: callers pass `WithDefaults` of the stored one.
  std::string Check(std::string_view line) const;

  // The refusal for input typed into a running command, empty when it may be
  // typed. When the receiver is a shell the input is judged as a command
  // line; otherwise only the denied programs' names are looked for in it.
  std::string CheckInput(std::string_view input, bool shell) const;

  // The entries of `Allowed` or `Denied`, each a list of words, in the order
  // of their lines; blank lines and lines starting with "#" are no entries.
  std::vector<std::vector<std::string>> AllowedEntries() const;
  std::vector<std::vector<std::string>> DeniedEntries() const;
};

// {"mode", "allowed", "denied", "sudo"}; the last three are left out when
// empty, and missing keys read as empty.
void to_json(base::Json& j, const Policy& p);
void from_json(const base::Json& j, Policy& p);

// Whether the line starts a shell: the base name of its first
// white-space-separated word is a shell's, or the line has no words.
bool IsShell(std::string_view line);

// The denylist a new policy starts from: the commands that erase data,
// write over disks, take the machine down, lock people out or change
// accounts, in groups each headed by a comment line.
std::string DefaultDenied();

}  // namespace kuv::cmdpolicy
