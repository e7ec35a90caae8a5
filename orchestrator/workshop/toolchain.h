// Where the programs that build and run apps are found (carried toolchains
// first, then the person's login search path, then the server's own), the
// search path build steps and app processes get, the check of each program a
// template requires against its minimum version, and the small fixed
// environment every build step and app process starts from.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "workshop/recipe.h"
#include "workshop/rules.h"

namespace kuv::workshop {

// The result of checking one requirement.
struct ToolCheck {
  workshop::Requirement Requirement;
  bool Ready = false;
  std::string Version;  // as read from the probe; empty when none was
  std::string Reason;   // when not ready, a sentence for people
};

// <go bundle>/bin and <node bundle>/bin, for those configured.
std::vector<std::string> CarriedDirs(std::string_view go_bundle, std::string_view node_bundle);

// Whether the path exists, is not a folder and has any execute bit.
bool Executable(const std::string& path);

// Whether the dotted version is at least the minimum (parts compared as
// numbers, a missing or non-numeric part counting 0; empty is never enough).
bool AtLeast(std::string_view version, std::string_view minimum);

// The server's environment reduced to the names a build needs (never PATH,
// never a setting or secret of the server), then TERM=dumb, NO_COLOR=1 and
// CI=1.
std::vector<std::string> CleanEnv();

class Toolchain {
 public:
  // Searches the carried folders, then the login shell's PATH, then the
  // server's, worked out once on first use.
  explicit Toolchain(std::vector<std::string> carried);
  // Searches exactly these folders and never asks the shell.
  static std::shared_ptr<Toolchain> From(std::vector<std::string> dirs);

  Toolchain(const Toolchain&) = delete;
  Toolchain& operator=(const Toolchain&) = delete;

  // The search folders in order.
  const std::vector<std::string>& Dirs() const;
  // The folders joined with ":", the PATH of build steps and app processes.
  std::string Path() const;
  base::Result<std::string> Find(std::string_view program) const;
  ToolCheck Check(const base::Context& ctx, const Requirement& req) const;
  // One check per requirement, side by side, in the requirements' order.
  std::vector<ToolCheck> CheckAll(const base::Context& ctx, const std::vector<Requirement>& reqs) const;

  // What the source rules ask of the Go found here: gofmt's verdict on a
  // file, and the packages of its standard library (read once). The
  // toolchain must outlive what it gives.
  GoView Go() const;

 private:
  struct FromDirs {};
  Toolchain(FromDirs, std::vector<std::string> dirs);
  void Load() const;
  const std::set<std::string>& StdPackages() const;

  std::vector<std::string> carried_;
  mutable std::once_flag once_;
  mutable std::vector<std::string> dirs_;
  mutable std::once_flag std_once_;
  mutable std::set<std::string> std_;
};

}  // namespace kuv::workshop
