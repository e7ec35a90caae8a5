// The files a person uploaded in a workspace, handed to the tools that send
// or read them by their public id.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "filestore/filestore.h"
#include "logging/logging.h"

namespace kuv::store {
class AttachmentStore;
}  // namespace kuv::store

namespace kuv::app {

// Misses of an uploaded file handed to a tool, compared by identity.
extern const base::Error ErrNoSuchUpload;  // "no such file"
extern const base::Error ErrUploadGone;    // "the file is no longer kept"

// One uploaded file as a tool that sends it receives it.
struct Upload {
  std::string Name;
  std::string MediaType;  // empty for a type the table does not know
  int64_t Size = 0;
  // Opens the stored file again at every call.
  std::function<base::Result<filestore::File>()> Open;
};

// The media type of an attachment's file type ("pdf", "png", ...), matched
// exactly; empty for any other.
std::string MediaTypeOf(std::string_view file_type);

class UploadedFiles {
 public:
  UploadedFiles(store::AttachmentStore& attachments, filestore::Store files, logging::Logger log)
      : attachments_(attachments), files_(std::move(files)), log_(std::move(log)) {}

  // A file the person uploaded in the workspace, by its public id.
  base::Result<Upload> UploadOf(const base::Context& ctx, int64_t workspace_id, int64_t user_id,
                                std::string_view public_id);

 private:
  store::AttachmentStore& attachments_;
  filestore::Store files_;
  logging::Logger log_;
};

}  // namespace kuv::app
