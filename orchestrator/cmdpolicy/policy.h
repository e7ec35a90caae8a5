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

// The longest command line or input the policy reads; longer ones are
// refused with a sentence saying so.
inline constexpr size_t kMaxLine = 16384;

// Values of `Sudo`: whether commands may run as another user.
inline constexpr std::string_view kSudoDeny = "deny";
inline constexpr std::string_view kSudoAllow = "allow";

struct Policy {
  PolicyMode Mode;
  std::string Allowed;  // one command per line
  std::string Denied;   // one command per line
  std::string Sudo;     // "deny" or "allow", read in denylist mode only

  // The policy with mode "allowlist" and sudo "deny" where they are empty,
  // and a deny list left blank holding DefaultDenied.
  Policy WithDefaults() const;

  // Fails with a sentence for the administrator when the policy as stored
  // does not say what it means.
  base::Result<> Validate() const;

  // The refusal sentence for the agent, empty when the line may run. Takes
  // the policy as given: callers pass `WithDefaults` of the stored one.
  std::string Check(std::string_view line) const;

  // The refusal for input typed into the running command line `running`
  // (empty when it is not known), empty when it may be typed. The input is
  // taken as a line editor hands it over: a carriage return ends a line,
  // ^U and ^W erase, other control keys are refused. Into a shell or a
  // program that can run commands (a pager, an editor, an interpreter, and
  // whatever is not known) it is judged as a command line; into a shell
  // this reader does not read (zsh, fish, a remote one) it is refused;
  // into any other program only the refused programs' names are looked
  // for in it.
  std::string CheckInput(std::string_view input, std::string_view running) const;

  // The entries of `Allowed` or `Denied`, each a list of words, in the order
  // of their lines; blank lines and lines starting with "#" are no entries.
  std::vector<std::vector<std::string>> AllowedEntries() const;
  std::vector<std::vector<std::string>> DeniedEntries() const;
};

// {"mode", "allowed", "denied", "sudo"}; the last three are left out when
// empty, and missing keys read as empty.
void to_json(base::Json& j, const Policy& p);
void from_json(const base::Json& j, Policy& p);

// Whether the line starts a shell: the base name of its first word, quotes
// removed, is a shell's, or is only known when run, or the line has no
// words.
bool IsShell(std::string_view line);

// The command that runs `line` under Bash, without its start-up files and
// with a fixed environment (HOME, USER, LOGNAME and the SSH_ variables sshd
// sets, then FixedEnvironment), whichever of the common login shells (sh,
// Bash, zsh, fish, csh) reads it: the line travels as \xHH escapes that
// Bash decodes.
std::string UnderBash(std::string_view line);

// The environment UnderBash fixes, as NAME=value words.
std::vector<std::string> FixedEnvironment();

// The denylist a new policy starts from: the commands that erase data,
// write over disks, take the machine down, lock people out or change
// accounts, in groups each headed by a comment line.
std::string DefaultDenied();

// Whether a line is one of the dangerous commands by the judgement of the
// denylist a new policy starts from (a listed program anywhere in it, a
// program only known when it runs, another user's rights), whatever rule
// a tool applies: what an approval card calls destructive.
bool Dangerous(std::string_view line);
// The same for input typed into a running command, judged as a line.
bool DangerousInput(std::string_view input);
// What a card says of a dangerous command, after naming it.
inline constexpr std::string_view kDangerousSentence =
    "It is among the commands that erase things, write over disks, take the machine down or change who may use it, "
    "and what it does may not be undone. Read it before you allow it.";

}  // namespace kuv::cmdpolicy
