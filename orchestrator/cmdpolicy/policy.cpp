#include "cmdpolicy/policy.h"

#include <sstream>

#include "base/text.h"

namespace kuv::cmdpolicy {

namespace {

std::vector<std::string> Words(std::string_view line) {
  std::istringstream in{std::string(line)};
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

std::vector<std::vector<std::string>> Entries(const std::string& text) {
  std::vector<std::vector<std::string>> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    auto words = Words(line);
    if (words.empty() || words[0].starts_with("#")) continue;
    out.push_back(std::move(words));
  }
  return out;
}

std::string Base(const std::string& word) {
  auto slash = word.rfind('/');
  return slash == std::string::npos ? word : word.substr(slash + 1);
}

// The simple commands of a line, split at the list and pipeline operators.
std::vector<std::vector<std::string>> Commands(std::string_view line) {
  std::string text(line);
  for (char& c : text) {
    if (c == ';' || c == '|' || c == '&' || c == '\n' || c == '(' || c == ')') c = '\n';
  }
  std::vector<std::vector<std::string>> out;
  std::istringstream in(text);
  for (std::string part; std::getline(in, part);) {
    auto words = Words(part);
    if (!words.empty()) out.push_back(std::move(words));
  }
  return out;
}

bool Opens(const std::vector<std::string>& command, const std::vector<std::string>& entry) {
  if (command.size() < entry.size()) return false;
  if (Base(command[0]) != entry[0]) return false;
  for (size_t i = 1; i < entry.size(); ++i) {
    if (command[i] != entry[i]) return false;
  }
  return true;
}

}  // namespace

Policy Policy::WithDefaults() const {
  Policy p = *this;
  if (p.Mode.empty()) p.Mode = "allowlist";
  if (p.Sudo.empty()) p.Sudo = "deny";
  return p;
}

base::Result<void> Policy::Validate() const {
  if (Mode == "allowlist") {
    if (AllowedEntries().empty()) return base::Fail("list the commands this tool may run, one per line");
  } else if (Mode != "denylist") {
    return base::Fail("the command policy must be allowlist or denylist");
  }
  if (Sudo != "deny" && Sudo != "allow") return base::Fail("sudo must be deny or allow");
  return {};
}

std::string Policy::Check(std::string_view line) const {
  if (base::TrimSpace(line).empty()) return "no command was given";
  for (auto command : Commands(line)) {
    if (Base(command[0]) == "sudo") {
      if (Sudo != "allow") return "running commands as another user is not allowed here";
      command.erase(command.begin());
      if (command.empty()) continue;
    }
    if (Mode == "denylist") {
      for (const auto& e : DeniedEntries()) {
        if (Opens(command, e)) return "\"" + Base(command[0]) + "\" is not allowed here";
      }
    } else if (Mode == "allowlist") {
      bool allowed = false;
      for (const auto& e : AllowedEntries()) allowed = allowed || Opens(command, e);
      if (!allowed) return "\"" + Base(command[0]) + "\" is not on the list of commands this tool may run";
    } else {
      return "this tool has no command policy, so nothing was run";
    }
  }
  return {};
}

std::string Policy::CheckInput(std::string_view input, bool shell) const {
  if (!shell || base::TrimSpace(input).empty()) return {};
  return Check(input);
}

std::vector<std::vector<std::string>> Policy::AllowedEntries() const { return Entries(Allowed); }
std::vector<std::vector<std::string>> Policy::DeniedEntries() const { return Entries(Denied); }

bool IsShell(std::string_view line) {
  auto words = Words(line);
  if (words.empty()) return true;
  static const std::vector<std::string> kShells{"sh", "bash", "zsh", "dash", "ksh", "fish", "csh", "tcsh"};
  std::string base = Base(words[0]);
  for (const auto& s : kShells) {
    if (base == s) return true;
  }
  return false;
}

}  // namespace kuv::cmdpolicy
