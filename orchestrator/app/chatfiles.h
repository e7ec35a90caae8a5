// The files people send with chat messages: the bytes kept of each, their
// text for the model, the records that make them the person's, and whether
// the workspace can read a type at all.
#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "filestore/filestore.h"
#include "model/conversation.h"

namespace kuv::store {
class Store;
class AgentConfigStore;
class AttachmentStore;
}  // namespace kuv::store

namespace kuv::app {

class Attachments;

class ChatFiles {
 public:
  // Over the store's attachments and agents, the uploaded files and their
  // reader.
  ChatFiles(store::Store& st, const filestore::Store& files, Attachments& reading);
  ChatFiles(const ChatFiles&) = delete;
  ChatFiles& operator=(const ChatFiles&) = delete;

  // Whether a file rule of the workspace's default agent covers the type
  // (false when the workspace has no such agent).
  base::Result<bool> Readable(const base::Context& ctx, int64_t workspace_id, std::string_view file_type);

  // The bytes of an upload: kept from the stream up to `limit` (their
  // size), opened, and taken away.
  base::Result<int64_t> Write(int64_t workspace_id, std::string_view public_id, std::istream& in, int64_t limit);
  base::Result<filestore::File> Open(int64_t workspace_id, std::string_view public_id);
  base::Result<> Remove(int64_t workspace_id, std::string_view public_id);
  // The text of a kept file of a type this server reads itself.
  base::Result<std::string> Text(int64_t workspace_id, std::string_view public_id, std::string_view file_type);

  // Records the upload as the person's; and the person's upload of that
  // public id (ErrNotFound when it is none of theirs).
  base::Result<> Record(const base::Context& ctx, model::Attachment& upload);
  base::Result<model::Attachment> Find(const base::Context& ctx, int64_t workspace_id, int64_t user_id,
                                       const std::string& public_id);

 private:
  store::AttachmentStore& records_;
  store::AgentConfigStore& agents_;
  const filestore::Store& files_;
  Attachments& reading_;
};

}  // namespace kuv::app
