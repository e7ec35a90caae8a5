// A conversation as a person sees it: one stored step becomes one entry of
// the timeline, with only the reasoning and tool calls the person may see,
// the files of the step, the question an agent put to the person, and for
// each tool call the id under which its details can be opened.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "chat/frame.h"
#include "logging/logging.h"
#include "model/conversation.h"

namespace kuv::store {
class AttachmentStore;
}  // namespace kuv::store
namespace kuv::tool {
class Registry;
}  // namespace kuv::tool

namespace kuv::app {

struct ChatTool {
  std::string ID;  // "id": the openable id; empty (and still written) for an internal tool
  std::string Name;
  std::string FriendlyName;
  std::string Service;  // omitted when empty
  std::string CallID;   // omitted when empty
  std::string Status;
  int64_t DurationMS = 0;
  bool RequestedApproval = false;  // omitted when false
};

struct ChatAttachment {
  std::string ID;  // the file's public id
  std::string FileName;
  std::string FileType;
  int64_t SizeBytes = 0;
};

struct ChatQuestion {
  std::string CallID;
  std::string Question;
  std::vector<std::string> Options;
};

// An approval card as the history shows it.
struct ChatConfirm {
  std::string Token;
  std::string Title;
  std::string Description;
  std::string Severity;
  std::string Details;  // raw JSON, omitted when empty
  std::string Status;
  std::optional<base::Json> Preview;  // {"kind", "data"}, omitted when absent
};

struct ChatRunbookStep {
  std::string Run;
  int64_t Step = 0;
};

// One entry of the timeline. JSON keys in this order: "id", "role",
// "content", then the optional ones, each left out when empty or absent.
struct ChatMessage {
  std::string ID;
  std::string Role;  // "user", "assistant", "confirm"
  std::string Content;
  std::string Reasoning;
  std::vector<ChatTool> Tools;
  std::optional<ChatConfirm> Confirm;  // "confirmation"
  std::vector<ChatAttachment> Attachments;
  std::optional<chat::FileCount> Read;
  std::optional<ChatRunbookStep> Runbook;
  std::optional<ChatQuestion> Question;
};

base::Json ToJson(const ChatTool& t);
base::Json ToJson(const ChatAttachment& a);
base::Json ToJson(const ChatQuestion& q);
base::Json ToJson(const ChatConfirm& c);
base::Json ToJson(const ChatMessage& m);

// What a person may see of a turn: the pair a turn carries as its Show.
struct Visibility {
  bool Reasoning = false;
  bool Tools = false;
};

// Tools that are the runtime's own machinery: their calls open no details.
bool InternalTool(std::string_view name, const std::optional<std::string>& registered_kind);

// The question of the step's first completed "ask_person" call whose
// question and answers pass the check; none for a step of a runbook run.
std::optional<ChatQuestion> QuestionOf(const model::AgentStep& step);

struct Access;
class Permissions;

// Turns stored steps into the entries a person sees, under the
// permissions they hold in the workspace.
class TimelineView {
 public:
  // The registry is read at each use: it may be replaced before serving.
  TimelineView(Permissions& rights, const std::shared_ptr<tool::Registry>& tools, store::AttachmentStore& attachments,
               logging::Logger log)
      : rights_(rights), tools_(tools), attachments_(attachments), log_(std::move(log)) {}

  // Whether the person holds "chats:see_reasoning" and "chats:see_tools"
  // in the workspace; a permission that cannot be read is not held.
  Visibility MaySee(const base::Context& ctx, const Access& who);
  // The entry of a stored step; nothing when the person would see nothing.
  std::optional<ChatMessage> ShownStep(const base::Context& ctx, int64_t workspace_id, const model::AgentStep& step,
                                       Visibility see);
  // The id under which the person opens the call's details; empty for an
  // internal tool.
  std::string OpenableID(const model::ToolCall& call) const;

 private:
  Permissions& rights_;
  std::shared_ptr<tool::Registry> tools_;
  store::AttachmentStore& attachments_;
  logging::Logger log_;
};

}  // namespace kuv::app
