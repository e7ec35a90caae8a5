// Where what the person writes during a turn waits until the turn takes
// it: the one part of the run manager that its keeper needs.
#pragma once

#include <cstdint>
#include <vector>

#include "base/context.h"

namespace kuv::agent {
struct Heard;
}

namespace kuv::run {

class Said {
 public:
  virtual ~Said() = default;
  // Gives the conversation's waiting messages and removes them.
  virtual std::vector<agent::Heard> Take(const base::Context& ctx, int64_t conversation_id) = 0;
};

}  // namespace kuv::run
