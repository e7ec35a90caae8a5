// Command-line flags of the one-shot subcommands: "-name value",
// "-name=value" (two dashes work too); a switch is set by "-name" alone or
// "-name=true|false". Parsing stops at the first argument
// that is not a flag or after "--". A malformed or unknown flag, or a
// request for help, prints the message and the flag list to the error
// stream and fails.
#pragma once

#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kuv::cmd::kuv {

// "flag: help requested", after "-h" or "-help" (unless defined).
extern const base::Error ErrHelp;

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  // Text flags only: their values are all these subcommands take. `*value`
  // starts as `def`; the pointer must outlive Parse.
  void String(std::string* value, std::string name, std::string def, std::string usage);

  // A switch, off unless given.
  void Bool(bool* value, std::string name, std::string usage);

  base::Result<> Parse(const std::vector<std::string>& args, std::ostream& err);

  // The arguments left after the flags.
  const std::vector<std::string>& Args() const { return rest_; }

  // "Usage of <name>:" and a two-line entry per flag, by name.
  void PrintUsage(std::ostream& err) const;

 private:
  struct Flag {
    std::string* value = nullptr;
    bool* on = nullptr;  // set for a switch in place of value
    std::string def;
    std::string usage;
  };
  std::string name_;
  std::map<std::string, Flag> flags_;
  std::vector<std::string> rest_;
};

}  // namespace kuv::cmd::kuv
