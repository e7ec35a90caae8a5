#include "cmdpolicy/policy.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"
#include "cmdpolicy/syntax.h"

namespace kuv::cmdpolicy {
namespace {

constexpr std::array<std::string_view, 10> kShells = {"sh",  "bash", "zsh", "ksh",  "dash",
                                                      "ash", "fish", "csh", "tcsh", "rbash"};
constexpr std::array<std::string_view, 21> kRunsOthers = {
    "sh",     "bash",   "zsh",    "dash", "ksh",  "env",  "xargs",   "nohup", "timeout", "watch", "nice",
    "ionice", "setsid", "stdbuf", "find", "eval", "exec", "command", "sudo",  "doas",    "su"};
constexpr std::array<std::string_view, 3> kAsAnotherUser = {"sudo", "doas", "su"};

constexpr std::string_view kNoCommand = "no command was given";
constexpr std::string_view kUnreadable = "the command could not be read as a command, so it was not run";

template <size_t N>
bool In(const std::array<std::string_view, N>& table, std::string_view w) {
  return std::find(table.begin(), table.end(), w) != table.end();
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsSpace(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !IsSpace(s[i])) ++i;
    if (i > start) out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

std::vector<std::vector<std::string>> Entries(std::string_view text) {
  std::vector<std::vector<std::string>> out;
  for (const std::string& line : base::Split(text, "\n")) {
    std::vector<std::string> words = Fields(line);
    if (words.empty() || words[0].starts_with('#')) continue;
    out.push_back(std::move(words));
  }
  return out;
}

// The last path element: /usr/bin/rm and rm/ are both rm.
std::string_view BaseName(std::string_view w) {
  if (w.empty()) return ".";
  size_t end = w.find_last_not_of('/');
  if (end == std::string_view::npos) return "/";
  w = w.substr(0, end + 1);
  size_t slash = w.rfind('/');
  return slash == std::string_view::npos ? w : w.substr(slash + 1);
}

std::string Join(const std::vector<std::string>& words) { return fmt::format("{}", fmt::join(words, " ")); }

bool IsUnknown(std::string_view w) { return w == kUnknownWord; }

std::string ComposedName() {
  return "this command's name is put together on the server, so what would run cannot be checked; write it out "
         "in full";
}

std::string ComposedArguments(std::string_view program) {
  return fmt::format(
      "{} runs what it is given, so its arguments are put together on the server and cannot be checked; write "
      "them out in full",
      program);
}

// Steps shared by both modes: a name or the arguments of a program that runs
// others, put together only when the line runs.
std::optional<std::string> Composed(const std::vector<std::string>& words) {
  if (IsUnknown(words[0])) return ComposedName();
  if (In(kRunsOthers, BaseName(words[0])) && std::any_of(words.begin() + 1, words.end(), IsUnknown)) {
    return ComposedArguments(words[0]);
  }
  return std::nullopt;
}

// The words of a simple command as the agent should read them: the unknown
// ones as they were written.
std::string Shown(const Command& simple) {
  std::vector<std::string> out;
  for (const Word& w : simple.Words) out.push_back(w.Value ? *w.Value : w.Source);
  return Join(out);
}

class Judge {
 public:
  explicit Judge(const Policy& p) : p_(p), allowed_(p.AllowedEntries()), denied_(p.DeniedEntries()) {}

  std::string Check(std::string_view line) const {
    if (Fields(line).empty()) return std::string(kNoCommand);
    base::Result<Script> script = Parse(line);
    if (!script) return std::string(kUnreadable);
    if (p_.Mode == kDenylist) return Denied(*script, 0);
    if (p_.Mode == kAllowlist) return Allowed(*script);
    return "this tool has no command policy, so nothing was run";
  }

  std::string Mentioned(std::string_view input) const {
    for (const std::vector<std::string>& entry : denied_) {
      if (Mentions(entry[0], input)) {
        return fmt::format(
            "this input mentions {}, which this tool refuses. Report that it is not permitted rather than trying "
            "another way to reach it.",
            base::Quote(entry[0]));
      }
    }
    return {};
  }

 private:
  std::string Allowed(const Script& script) const {
    if (script.size() != 1) {
      return "run one command per call; this tool does not accept several commands joined together";
    }
    const Stmt& st = script[0];
    if (st.Negated || st.Background || !st.Redirects.empty()) {
      return "this tool runs a plain command: no redirection, no backgrounding, no negation";
    }
    if (!st.Cmd || st.Cmd->Kind != CommandKind::kSimple) {
      return "this tool runs a plain command, not a pipeline, a loop, or a subshell";
    }
    if (!st.Cmd->Assigns.empty()) return "this tool runs a plain command, without variables set in front of it";
    std::string refusal;
    VisitCalls(script, [&](const Command& c) {
      refusal = Allows(c);
      return !refusal.empty();
    });
    return refusal;
  }

  std::string Allows(const Command& c) const {
    std::vector<std::string> words = Words(c);
    if (words.empty()) return std::string(kNoCommand);
    if (auto composed = Composed(words)) return *composed;
    if (allowed_.empty()) {
      return "this tool is set to permit only the commands on its list, and its list is empty, so it runs "
             "nothing. Report that rather than trying another command.";
    }
    for (const std::vector<std::string>& entry : allowed_) {
      if (entry.size() <= words.size() && std::equal(entry.begin(), entry.end(), words.begin())) return {};
    }
    return fmt::format(
        "{} is not one of the commands this tool permits. The permitted ones are fixed by its configuration, so "
        "rewording will not help; report that it is not permitted.",
        base::Quote(Shown(c)));
  }

  std::string Denied(const Script& script, int nesting) const {
    std::string refusal;
    VisitCalls(script, [&](const Command& c) {
      if (c.Words.empty()) return false;
      refusal = DeniedCall(c, nesting);
      return !refusal.empty();
    });
    return refusal;
  }

  std::string DeniedCall(const Command& c, int nesting) const {
    std::vector<std::string> words = Words(c);
    if (auto composed = Composed(words)) return *composed;
    if (In(kAsAnotherUser, BaseName(words[0])) && p_.Sudo != kSudoAllow) {
      return fmt::format("running commands as another user ({}) is not permitted by this tool", words[0]);
    }
    for (const std::vector<std::string>& entry : denied_) {
      if (MatchesDenied(entry, words)) {
        return fmt::format(
            "this command runs {}, which this tool refuses. Report that it is not permitted rather than trying "
            "another way to run it.",
            base::Quote(Join(entry)));
      }
    }
    return GivenText(words, nesting);
  }

  // The text a shell's -c or eval is given is a command line of its own:
  // its commands are judged as a substitution's are, and text that cannot
  // be known or read is refused, so that a denied program is not let
  // through inside one quoted word.
  std::string GivenText(const std::vector<std::string>& words, int nesting) const {
    for (size_t i = 0; i < words.size(); ++i) {
      std::string_view name = BaseName(words[i]);
      std::optional<std::string> text;
      if (name == "eval") {
        if (std::any_of(words.begin() + static_cast<std::ptrdiff_t>(i) + 1, words.end(), IsUnknown)) {
          return ComposedArguments(words[i]);
        }
        std::vector<std::string> rest(words.begin() + static_cast<std::ptrdiff_t>(i) + 1, words.end());
        text = Join(rest);
      } else if (In(kShells, name)) {
        bool unknown = false;
        text = ShellCommandText(words, i, unknown);
        if (unknown) return ComposedArguments(words[i]);
      }
      if (!text || Fields(*text).empty()) continue;
      base::Result<Script> script = Parse(*text, nesting + 1);
      if (!script) {
        return fmt::format("the command that {} is given could not be read as a command, so it was not run", words[i]);
      }
      std::string refusal = Denied(*script, nesting + 1);
      if (!refusal.empty()) return refusal;
    }
    return {};
  }

  // The text after -c of the shell at words[at], read past its options as
  // the shells read them; `unknown` when -c is given and what follows it is
  // only known when run.
  static std::optional<std::string> ShellCommandText(const std::vector<std::string>& words, size_t at, bool& unknown) {
    bool dash_c = false;
    size_t i = at + 1;
    for (; i < words.size(); ++i) {
      const std::string& w = words[i];
      if (IsUnknown(w)) {
        if (dash_c) unknown = true;
        return std::nullopt;
      }
      if (w == "--" || w == "-") {
        ++i;
        break;
      }
      if (w.starts_with("--")) {
        if (w == "--rcfile" || w == "--init-file") ++i;
        continue;
      }
      if (w.size() < 2 || (w[0] != '-' && w[0] != '+')) break;
      for (char o : std::string_view(w).substr(1)) {
        if (o == 'c') dash_c = true;
        if (o == 'o' || o == 'O') ++i;
      }
    }
    if (!dash_c || i >= words.size()) return std::nullopt;
    if (IsUnknown(words[i])) {
      unknown = true;
      return std::nullopt;
    }
    return words[i];
  }

  static bool SameProgram(std::string_view name, std::string_view word) {
    return word == name || BaseName(word) == name;
  }

  static bool MatchesDenied(const std::vector<std::string>& entry, const std::vector<std::string>& words) {
    for (size_t i = 0; i + entry.size() <= words.size(); ++i) {
      if (SameProgram(entry[0], words[i]) &&
          std::equal(entry.begin() + 1, entry.end(), words.begin() + static_cast<std::ptrdiff_t>(i) + 1)) {
        return true;
      }
    }
    return false;
  }

  static bool Mentions(std::string_view name, std::string_view text) {
    auto token_char = [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
             c == '_' || c == '/';
    };
    size_t i = 0;
    while (i < text.size()) {
      while (i < text.size() && !token_char(text[i])) ++i;
      size_t start = i;
      while (i < text.size() && token_char(text[i])) ++i;
      if (i == start) continue;
      std::string_view token = text.substr(start, i - start);
      if (token == name || BaseName(token) == name) return true;
    }
    return false;
  }

  const Policy& p_;
  std::vector<std::vector<std::string>> allowed_;
  std::vector<std::vector<std::string>> denied_;
};

}  // namespace

Policy Policy::WithDefaults() const {
  Policy p = *this;
  if (p.Mode.empty()) p.Mode = kAllowlist;
  if (p.Sudo.empty()) p.Sudo = kSudoDeny;
  return p;
}

base::Result<> Policy::Validate() const {
  if (Mode == kAllowlist) {
    if (AllowedEntries().empty()) return base::Fail("list the commands this tool may run, one per line");
  } else if (Mode != kDenylist) {
    return base::Fail("the command policy must be allowlist or denylist");
  }
  if (Sudo != kSudoDeny && Sudo != kSudoAllow) return base::Fail("sudo must be deny or allow");
  return {};
}

std::string Policy::Check(std::string_view line) const { return Judge(*this).Check(line); }

std::string Policy::CheckInput(std::string_view input, bool shell) const {
  if (shell) return Check(input);
  return Judge(*this).Mentioned(input);
}

std::vector<std::vector<std::string>> Policy::AllowedEntries() const { return Entries(Allowed); }
std::vector<std::vector<std::string>> Policy::DeniedEntries() const { return Entries(Denied); }

void to_json(base::Json& j, const Policy& p) {
  j = base::Json::object();
  j["mode"] = p.Mode;
  base::PutOmitEmpty(j, "allowed", p.Allowed);
  base::PutOmitEmpty(j, "denied", p.Denied);
  base::PutOmitEmpty(j, "sudo", p.Sudo);
}

void from_json(const base::Json& j, Policy& p) {
  p = Policy{};
  if (auto it = j.find("mode"); it != j.end() && !it->is_null()) it->get_to(p.Mode);
  if (auto it = j.find("allowed"); it != j.end() && !it->is_null()) it->get_to(p.Allowed);
  if (auto it = j.find("denied"); it != j.end() && !it->is_null()) it->get_to(p.Denied);
  if (auto it = j.find("sudo"); it != j.end() && !it->is_null()) it->get_to(p.Sudo);
}

bool IsShell(std::string_view line) {
  std::vector<std::string> words = Fields(line);
  return words.empty() || In(kShells, BaseName(words[0]));
}

std::string DefaultDenied() {
  return "# Erasing things\nrm\nrmdir\nshred\nsrm\n\n"
         "# Writing over disks and filesystems\ndd\nwipefs\nmkswap\nmkfs\nmkfs.ext2\nmkfs.ext3\nmkfs.ext4\nmkfs.xfs\n"
         "mkfs.btrfs\nmkfs.vfat\nmkfs.ntfs\nnewfs\nfdisk\nparted\ndiskutil\nformat\ndiskpart\n\n"
         "# Taking the machine down\nshutdown\nreboot\nhalt\npoweroff\ninit\n\n"
         "# Locking you out of it\niptables\nip6tables\nnft\nufw\nfirewall-cmd\n\n"
         "# Accounts and who may do what\npasswd\nchpasswd\nuseradd\nuserdel\nusermod\ngroupdel\ndscl\n\n"
         "# Windows, where the same damage has other names\ndel\nerase\nrd\nvssadmin\nbcdedit\ntakeown";
}

}  // namespace kuv::cmdpolicy
