/*
 * Answers questions about a record's state from its own fields, without changing it, and lists
 * which fields of an uploaded file go into JSON.
 */
#include "model/conversation.h"

#include "base/jsonenc.h"
#include "base/text.h"
#include "model/json_codec.h"

namespace kuv::model {

bool ToolCall::Resolved() const { return Status != "approval_required" && Status != "running"; }

bool AgentStep::HasText() const { return !base::TrimSpace(Text).empty(); }

// With a task, 1 attempt gives true and 2 gives false, so a new delegation can be resumed once.
bool AgentDelegation::Resumable() const { return !Task.empty() && Attempts < 2; }

bool AgentDelegation::Terminal() const { return Status == "done" || Status == "failed" || Status == "cancelled"; }

bool AgentDelegation::Waiting() const {
  if (Terminal() || Progress.empty()) return false;
  auto j = base::ParseJson(Progress);
  if (!j || !j->is_object()) return false;
  auto it = j->find("waiting");
  // The type test comes before get, so a "waiting" of 1 or "true" gives false instead of a failed
  // conversion.
  return it != j->end() && it->is_boolean() && it->get<bool>();
}

bool Job::Terminal() const { return Status == kJobCompleted || Status == kJobDead; }

namespace {
// The row id, owner and extraction never leave the server.
constexpr auto kAttachmentFields = [](auto& io, auto& a) {
  io("id", a.PublicID)("file_name", a.FileName)("file_type", a.FileType)("size_bytes", a.SizeBytes)("created_at",
                                                                                                    a.CreatedAt);
};
}  // namespace

KUV_MODEL_JSON(Attachment, kAttachmentFields)

}  // namespace kuv::model
