// The smoke test of a running app: it reads the app's actions and routes
// the way the server and its people will, holds every action and group to
// the rules that make them usable by an agent, and calls every plain GET
// route once to see that none of them breaks. What it finds is a list of
// short lines the agent can act on.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "workshop/actions.h"

namespace kuv::apprunner {

struct Failure {
  std::string What;  // what was called or checked
  int Status = 0;    // the app's answer; 0 when not about an answer
  std::string Said;  // what the app said, cut short, or what is wrong

  std::string String() const;
  bool operator==(const Failure&) const = default;
};

// One line per failure, each "- " and its String.
base::Error SmokeError(std::vector<Failure> failures);

struct SmokeReport {
  std::vector<Failure> Failures;
  // Only the context's error, once it ended: what the app does wrong is a
  // failure.
  std::optional<base::Error> Err;
};

// The actions identity goes with the two reads under "/api/kuv/", the
// routes identity with each route visited.
SmokeReport Smoke(const base::Context& ctx, const workshop::Addr& addr, std::string_view actions_identity,
                  std::string_view routes_identity);

// How many actions a named group may offer.
inline constexpr int kGroupLimit = 12;

// What is wrong with a group of n actions ("" for those with no group), or
// empty.
std::string GroupProblem(std::string_view group, int n);

// The answer's body trimmed and cut after 300 bytes (never inside a
// character), with "…" when it was cut.
std::string Said(std::string_view body);

}  // namespace kuv::apprunner
