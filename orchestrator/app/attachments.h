// Uploaded files turned into text for the model: documents and plain text
// by the file-text reader, pictures and PDF files by the model that the
// Gateway's file rules name for their type. What was read is kept on the
// attachment, so each file is read successfully once; a file that could not
// be read is tried again at the next turn that names it.
//
// Only the person's own attachments are read: an id of another person or
// workspace is passed over like one that does not exist.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/attachmentreader.h"
#include "base/context.h"
#include "base/error.h"
#include "logging/logging.h"
#include "tools/machine/machines.h"

namespace kuv::filestore {
class Store;
}  // namespace kuv::filestore
namespace kuv::model {
struct Agent;
struct Attachment;
}  // namespace kuv::model
namespace kuv::provider {
class Gateway;
}  // namespace kuv::provider
namespace kuv::store {
class AgentConfigStore;
class AttachmentStore;
}  // namespace kuv::store

namespace kuv::app {

// What a model is told with a file when nothing else is asked.
extern const std::string_view kDescribePrompt;

// A model read is bounded by these.
inline constexpr auto kModelReadDeadline = std::chrono::seconds(180);
inline constexpr int64_t kModelReadTokens = 4000;

class Attachments final : public agent::AttachmentReader {
 public:
  // Reads the files uploaded into `files` with the models of `gateway`.
  Attachments(provider::Gateway& gateway, store::AttachmentStore& attachments, store::AgentConfigStore& agents,
              const filestore::Store& files, logging::Logger log)
      : gateway_(gateway), attachments_(attachments), agents_(agents), files_(files), log_(std::move(log)) {}

  // The text appended to a person's message for its attachments; empty
  // when none of the ids is the person's.
  std::string Text(const base::Context& ctx, int64_t workspace_id, int64_t user_id,
                   const std::vector<std::string>& ids) override;
  // The person's attachments among the ids that still need a model:
  // (pictures, PDF files), each in the order of the ids.
  std::pair<std::vector<std::string>, std::vector<std::string>> Unread(const base::Context& ctx, int64_t workspace_id,
                                                                       int64_t user_id,
                                                                       const std::vector<std::string>& ids) override;

  // The text of an uploaded text file: whole, or its first part with a
  // hint to read the rest through look_back (the whole text is kept beside
  // the file). Errors of the file-text reader come back as they are.
  base::Result<std::string> ReadFile(int64_t workspace_id, std::string_view public_id, std::string_view file_type);

  // The first rule's model that covers the type; nothing without a rule.
  static std::optional<int64_t> ReaderFor(const model::Agent* agent, std::string_view file_type);
  // Why a model cannot be given a file of this type; nothing when it can.
  static std::optional<base::Error> Unreadable(const model::Agent* agent, std::string_view file_type);

  // One request to the model of the agent's rule for the type: the
  // instructions and the file, answered with the model's trimmed text.
  base::Result<std::string> ReadWithModel(const base::Context& ctx, int64_t workspace_id, const model::Agent* agent,
                                          std::string_view file_name, std::string_view file_type, std::string bytes,
                                          std::string_view instructions);

 private:
  std::vector<model::Attachment> Found(const base::Context& ctx, int64_t workspace_id, int64_t user_id,
                                       const std::vector<std::string>& ids, bool log_missing);
  base::Result<std::string> ExtractionOf(const base::Context& ctx, const model::Agent* agent,
                                         const model::Attachment& a);
  base::Result<std::string> Stored(int64_t workspace_id, std::string_view public_id);

  provider::Gateway& gateway_;
  store::AttachmentStore& attachments_;
  store::AgentConfigStore& agents_;
  const filestore::Store& files_;
  logging::Logger log_;
};

// Pictures and PDF files read for the tools on the person's computer, by
// the model of the Gateway's file rules, and the person's own uploads
// handed to those tools.
class PictureReader final : public tools::machine::Reader {
 public:
  PictureReader(Attachments& reading, store::AttachmentStore& attachments, store::AgentConfigStore& agents,
                const filestore::Store& files)
      : reading_(reading), attachments_(attachments), agents_(agents), files_(files) {}

  base::Result<std::string> Read(const base::Context& ctx, int64_t workspace_id, std::string_view instructions,
                                 tools::machine::Picture picture) override;
  std::string Readable(const base::Context& ctx, int64_t workspace_id, std::string_view file_type) override;
  base::Result<tools::machine::Uploaded> Upload(const base::Context& ctx, int64_t workspace_id, int64_t user_id,
                                                std::string_view public_id, bool head_only) override;

 private:
  Attachments& reading_;
  store::AttachmentStore& attachments_;
  store::AgentConfigStore& agents_;
  const filestore::Store& files_;
};

}  // namespace kuv::app
