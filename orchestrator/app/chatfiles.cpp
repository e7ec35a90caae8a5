/*
 * Puts the file store, the attachment records, the agent settings and the text reader behind one
 * object for chat uploads. Bytes and records are kept separately: Write and Remove touch only the
 * stored file, Record and Find only the database row, so a caller has to keep the two in step.
 * They are joined by the workspace and the public id.
 */
#include "app/chatfiles.h"

#include "app/attachments.h"
#include "app/turninputs.h"
#include "store/config.h"
#include "store/content.h"
#include "store/errors/errors.h"
#include "store/store.h"

namespace kuv::app {

ChatFiles::ChatFiles(store::Store& st, const filestore::Store& files, Attachments& reading)
    : records_(st.Attachments()), agents_(st.Agents()), files_(files), reading_(reading) {}

base::Result<bool> ChatFiles::Readable(const base::Context& ctx, int64_t workspace_id, std::string_view file_type) {
  auto gateway = agents_.GetByKey(ctx, workspace_id, kGatewayKey);
  if (!gateway) {
    // A missing default agent is an ordinary "no"; any other error is passed on, so that a failed
    // read is not taken for an unsupported type.
    if (base::Is(gateway.error(), store::ErrNotFound)) return false;
    return base::Fail(gateway.error());
  }
  return Attachments::ReaderFor(&*gateway, file_type).has_value();
}

base::Result<int64_t> ChatFiles::Write(int64_t workspace_id, std::string_view public_id, std::istream& in,
                                       int64_t limit) {
  return files_.Write(workspace_id, public_id, in, limit);
}

base::Result<filestore::File> ChatFiles::Open(int64_t workspace_id, std::string_view public_id) {
  return files_.Open(workspace_id, public_id);
}

base::Result<> ChatFiles::Remove(int64_t workspace_id, std::string_view public_id) {
  return files_.Remove(workspace_id, public_id);
}

base::Result<std::string> ChatFiles::Text(int64_t workspace_id, std::string_view public_id,
                                          std::string_view file_type) {
  return reading_.ReadFile(workspace_id, public_id, file_type);
}

base::Result<> ChatFiles::Record(const base::Context& ctx, model::Attachment& upload) {
  return records_.Create(ctx, upload);
}

base::Result<model::Attachment> ChatFiles::Find(const base::Context& ctx, int64_t workspace_id, int64_t user_id,
                                                const std::string& public_id) {
  return records_.ByPublicID(ctx, workspace_id, user_id, public_id);
}

}  // namespace kuv::app
