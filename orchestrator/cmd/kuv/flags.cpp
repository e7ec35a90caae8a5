/*
 * Flags are registered with a pointer to the caller's variable, and parsing writes straight
 * through it. String and Bool set the default at once and file the flag under its name, so
 * registration has to come before Parse. Parse walks the arguments once, looks each name up in
 * that table and keeps what follows the flags for Args.
 */
#include "cmd/kuv/flags.h"

#include "base/text.h"

namespace kuv::cmd::kuv {

using base::Error;
using base::Fail;
using base::Result;

const Error ErrHelp = Error::Sentinel("flag: help requested");

void FlagSet::String(std::string* value, std::string name, std::string def, std::string usage) {
  *value = def;
  // Registering a name twice replaces the entry, so the earlier variable keeps only its default.
  flags_[std::move(name)] = Flag{.value = value, .def = std::move(def), .usage = std::move(usage)};
}

void FlagSet::Bool(bool* value, std::string name, std::string usage) {
  *value = false;
  flags_[std::move(name)] = Flag{.on = value, .usage = std::move(usage)};
}

void FlagSet::PrintUsage(std::ostream& err) const {
  err << "Usage of " << name_ << ":\n";
  for (const auto& [name, flag] : flags_) {
    err << "  -" << name << (flag.on != nullptr ? "" : " string") << "\n    \t" << flag.usage;
    if (!flag.def.empty()) err << " (default " << base::Quote(flag.def) << ")";
    err << "\n";
  }
}

Result<> FlagSet::Parse(const std::vector<std::string>& args, std::ostream& err) {
  auto fail = [&](std::string message) -> Result<> {
    err << message << "\n";
    PrintUsage(err);
    return Fail(Error(std::move(message)));
  };
  size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    // A lone "-" is too short to be a flag and ends the parsing as an ordinary argument.
    if (s.size() < 2 || s[0] != '-') break;
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {
        ++i;
        break;
      }
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);
    ++i;
    bool has_value = false;
    std::string value;
    // Only the first '=' splits: "-a=b=c" gives the name "a" and the value "b=c".
    if (auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    auto found = flags_.find(name);
    if (found == flags_.end()) {
      if (name == "help" || name == "h") {
        PrintUsage(err);
        return Fail(ErrHelp);
      }
      return fail("flag provided but not defined: -" + name);
    }
    if (found->second.on != nullptr) {
      // A switch does not take the next argument: "-v false" turns v on and leaves "false" in
      // Args.
      if (!has_value || value == "true" || value == "1") {
        *found->second.on = true;
      } else if (value == "false" || value == "0") {
        *found->second.on = false;
      } else {
        return fail("invalid boolean value " + base::Quote(value) + " for -" + name);
      }
      continue;
    }
    // The next argument is taken whatever it looks like, so "-a -b" sets a to "-b".
    if (!has_value && i < args.size()) {
      value = args[i++];
      has_value = true;
    }
    if (!has_value) return fail("flag needs an argument: -" + name);
    *found->second.value = std::move(value);
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

}  // namespace kuv::cmd::kuv
