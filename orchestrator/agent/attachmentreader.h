// How the runner has the person's uploads read for the model, apart from
// the runner itself, so that the side that reads them needs only this.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"

namespace kuv::agent {

// Reads uploaded files for the model (the application core implements it).
class AttachmentReader {
 public:
  virtual ~AttachmentReader() = default;
  // The text to append to a message for these uploads; empty when none.
  // Only the person's own uploads count. Reading pictures and PDF files may
  // take a model call and stores what was read.
  virtual std::string Text(const base::Context& ctx, int64_t workspace_id, int64_t user_id,
                           const std::vector<std::string>& ids) = 0;
  // The person's uploads among these that have not been read yet:
  // (pictures, PDF files).
  virtual std::pair<std::vector<std::string>, std::vector<std::string>> Unread(const base::Context& ctx,
                                                                               int64_t workspace_id, int64_t user_id,
                                                                               const std::vector<std::string>& ids) = 0;
};

}  // namespace kuv::agent
