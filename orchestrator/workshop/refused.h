// The refusal of an operation on an app folder: a sentence the agent's tools
// pass on, and a kind that tells them which guide topic to point to.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"

namespace kuv::workshop {

struct Refused {
  std::string Reason;  // also the error's message
  // "" for most; "unseen" (changed since read, or not read), "rules" (breaks
  // the app's source rules), "no-match" (the text to replace is not there
  // exactly once).
  std::string Kind;
};

// An error whose message is `reason` and which carries the refusal.
inline base::Error Refuse(std::string reason, std::string kind = "") {
  return base::Error::WithPayload(reason, Refused{reason, std::move(kind)});
}

// The first refusal in the error's chain.
inline std::optional<Refused> RefusalOf(const base::Error& err) { return base::As<Refused>(err); }

// The refusal of a path that a link leads out of the app.
inline constexpr const char* kLeadsOut = "that path leads out of the app";

}  // namespace kuv::workshop
