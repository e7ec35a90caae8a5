// The refusal of a workshop operation: a sentence for the building agent or
// the person, and the kind of refusal callers tell apart.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"

namespace kuv::workshop {

struct Refused {
  std::string Reason;  // the error's message, shown as it is
  std::string Kind;    // "unseen", "rules", "no-match", or empty
};

// An error whose message is `reason` and which carries the refusal.
inline base::Error Refuse(std::string reason, std::string kind = "") {
  std::string message = reason;
  return base::Error::WithPayload(std::move(message), Refused{.Reason = std::move(reason), .Kind = std::move(kind)});
}

// The first refusal in the error's chain.
inline std::optional<Refused> RefusalOf(const base::Error& err) { return base::As<Refused>(err); }

}  // namespace kuv::workshop
