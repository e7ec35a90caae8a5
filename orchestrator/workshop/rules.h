// The source rules of an app's server: a small Go program of a fixed shape
// (internal/api speaks HTTP, internal/app decides, internal/store holds the
// SQL, numbered SQL migrations) that reaches nothing outside the app. Every
// change the agent makes is held to them before it lands, and a build holds
// every file to them.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "workshop/recipe.h"

namespace kuv::workshop {

// One broken rule, worded for the agent.
struct Problem {
  std::string Path;  // relative to the app folder once checkPart put the part in front
  int Line = 0;      // 0: a rule about the whole file
  std::string Rule;
  std::string Instead;

  // "path:line: rule. instead" (no ":line" for the whole file).
  std::string String() const;
  bool operator==(const Problem&) const = default;
};

// "- " and each problem, one per line, no line feed at the end.
std::string DescribeProblems(const std::vector<Problem>& problems);

// What the rules ask of the Go toolchain the apps are built with.
struct GoView {
  // Whether the file is Go at all; a file that is not has no problems (the
  // build tells it). Null: every file is taken as Go.
  std::function<bool(std::string_view src)> Parses;
  // Whether the standard library of that Go holds the package. Null: it
  // holds every package an app may import.
  std::function<bool(std::string_view path)> HasPackage;
};

// The problems of one migration's SQL.
std::vector<Problem> MigrationRules(std::string_view path, std::string_view sql);

// The "server" rule set: the problems of one file, by its path relative to
// server/.
std::vector<Problem> ServerRules(std::string_view path, std::string_view content, const GoView& go);

// The recipe's rule set over one file, by its path relative to the part
// (no part put in front of the problems' paths).
std::vector<Problem> Check(const Recipe& recipe, std::string_view path, std::string_view content, const GoView& go);

// Whether a rule set of that name exists.
bool KnownRules(std::string_view name);

// The problems of one file by its path relative to the app folder: its first
// part picks the recipe (server or web), whose rule set checks it. Another
// part, no part, or a recipe without a known rule set: no problems.
std::vector<Problem> CheckPart(const Recipe& server, const Recipe& screens, std::string_view path,
                               std::string_view content, const GoView& go);

}  // namespace kuv::workshop
