// The assistant's memory notes: one per person per workspace and one per
// workspace. A note never written reads as the empty text.
#pragma once

#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace kuv::store {

class MemoryStore {
 public:
  virtual ~MemoryStore() = default;

  // Insert or replace; the last writer wins.
  virtual base::Result<> SetUserMemory(const base::Context& ctx, int64_t workspace_id, int64_t user_id,
                                       const std::string& content) = 0;
  virtual base::Result<> SetWorkspaceMemory(const base::Context& ctx, int64_t workspace_id,
                                            const std::string& content) = 0;
  virtual base::Result<std::string> UserMemory(const base::Context& ctx, int64_t workspace_id, int64_t user_id) = 0;
  virtual base::Result<std::string> WorkspaceMemory(const base::Context& ctx, int64_t workspace_id) = 0;
};

}  // namespace kuv::store
