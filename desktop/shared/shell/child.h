// Starting a program for a tool: in a process group of its own, with pipes
// for its three standard streams, and optionally under the script limits.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "base/uniquefd.h"

namespace kuv::desktop {

struct ChildOptions {
  std::vector<std::string> Argv;  // Argv[0] is the program, looked up in Env's PATH when it has no "/"
  std::vector<std::string> Env;   // "NAME=value"
  std::filesystem::path Folder;   // the working folder; empty keeps ours
  bool ScriptLimits = false;      // LimitSkillScript in the child before exec
};

struct Child {
  pid_t Pid = -1;  // also its process group
  base::UniqueFd In;
  base::UniqueFd Out;
  base::UniqueFd Err;
};

// The started child, or the errno of what failed (the exec's own included).
std::expected<Child, int> StartChild(const ChildOptions& options);

// This program's environment with `name` set to `value` (added or replaced).
std::vector<std::string> EnvironmentWith(std::vector<std::string> env, const std::string& name,
                                         const std::string& value);
std::vector<std::string> OwnEnvironment();

}  // namespace kuv::desktop
