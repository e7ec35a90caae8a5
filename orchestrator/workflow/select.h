// Which published workflow applies to one person on one channel: a pure
// choice over the workspace's candidates and their assignment rules.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "model/config_records.h"

namespace kuv::workflow {

// Who is asking. Role ids may repeat; that is harmless.
struct Subject {
  int64_t UserID = 0;
  std::vector<int64_t> GroupIDs;
  std::vector<int64_t> RoleIDs;
  std::string_view Channel;
};

// Rules of one match type are alternatives; rules of different types must
// all be met. Among the candidates that match, the highest priority wins,
// then the one with the most kinds of rule, then the lowest workflow id.
std::optional<model::WorkflowCandidate> Select(const std::vector<model::WorkflowCandidate>& candidates,
                                               const Subject& who);

}  // namespace kuv::workflow
