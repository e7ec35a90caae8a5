// A conversation's history as the chat page opens it: its recorded steps a
// page at a time, the runbook runs in it, the approval card still waiting,
// the app it is in, and one tool call of it with the custom tools that may
// say how the call is shown.
#pragma once

#include <cstdint>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "model/config_records.h"
#include "model/content.h"
#include "model/conversation.h"

namespace kuv::store {
class Store;
class AgentStore;
class ArtifactStore;
class RunbookStore;
class ToolStore;
struct AppOfConversationResult;
struct TranscriptPageResult;
}  // namespace kuv::store
namespace kuv::store::parks {
class ParkStore;
}  // namespace kuv::store::parks

namespace kuv::app {

class ChatHistory {
 public:
  // Over the store's conversations, cards, runbook runs, artifacts and
  // tools.
  explicit ChatHistory(store::Store& st);
  ChatHistory(const ChatHistory&) = delete;
  ChatHistory& operator=(const ChatHistory&) = delete;

  // The conversation's own steps before step number `before` (0: no
  // bound), holding at most `limit` messages and tool calls but always the
  // newest step.
  base::Result<store::TranscriptPageResult> Page(const base::Context& ctx, int64_t conversation_id, int64_t before,
                                                 int64_t limit);
  // The runbook runs of the conversation.
  base::Result<std::vector<model::RunbookRun>> RunbookRuns(const base::Context& ctx, int64_t conversation_id);

  // The cards of the conversation that wait for the person, live or
  // queued; the newest live one (ErrNotFound when none); and a live card
  // that cannot be shown set aside so that the next queued one becomes
  // live (true when one did).
  base::Result<int64_t> WaitingCards(const base::Context& ctx, int64_t conversation_id);
  base::Result<model::ParkSnapshot> PendingCard(const base::Context& ctx, int64_t conversation_id);
  base::Result<bool> PassOverCard(const base::Context& ctx, int64_t park_id);

  // The app the conversation is in and how; ErrNotFound when none.
  base::Result<store::AppOfConversationResult> AppOf(const base::Context& ctx, int64_t conversation_id);

  // The tool call with that row number in the workspace.
  base::Result<model::ToolCall> ToolCall(const base::Context& ctx, int64_t workspace_id, int64_t id);
  // The workspace's custom tools.
  base::Result<std::vector<model::Tool>> CustomTools(const base::Context& ctx, int64_t workspace_id);

 private:
  store::AgentStore& agent_;
  store::parks::ParkStore& parks_;
  store::RunbookStore& runbooks_;
  store::ArtifactStore& artifacts_;
  store::ToolStore& tools_;
};

}  // namespace kuv::app
