// What the main agent's background tools ask of the application, apart
// from the tools themselves, so that the side that does the work needs only
// this.
#pragma once

#include <cstdint>

#include "base/context.h"
#include "tool/result.h"

namespace kuv::tools::delegation {

// Each answer is the tool's whole result.
class BackgroundWork {
 public:
  virtual ~BackgroundWork() = default;
  // One delegation of the conversation (id), or all of them (0).
  virtual tool::Result Status(const base::Context& ctx, int64_t workspace_id, int64_t conversation_id,
                              int64_t delegation_id) = 0;
  virtual tool::Result CancelTask(const base::Context& ctx, int64_t conversation_id, int64_t delegation_id) = 0;
  virtual tool::Result CancelFleetTask(const base::Context& ctx, int64_t workspace_id, int64_t conversation_id,
                                       int64_t fleet_id) = 0;
};

}  // namespace kuv::tools::delegation
