/*
 * Gathers what the chat page needs to reopen a conversation by passing each question to the store
 * that keeps the answer. It holds no state besides references to those stores, so results are read
 * afresh on each call and the store must outlive it. Most methods take a bare conversation id and
 * check no owner here, so the person's right to the conversation has to be settled before calling.
 */
#include "app/chathistory.h"

#include "store/config.h"
#include "store/content.h"
#include "store/conversations.h"
#include "store/parks/parks.h"
#include "store/store.h"

namespace kuv::app {

ChatHistory::ChatHistory(store::Store& st)
    : agent_(st.Agent()),
      parks_(store::parks::Of(st)),
      runbooks_(st.Runbooks()),
      artifacts_(st.Artifacts()),
      tools_(st.Tools()) {}

base::Result<store::TranscriptPageResult> ChatHistory::Page(const base::Context& ctx, int64_t conversation_id,
                                                            int64_t before, int64_t limit) {
  return agent_.TranscriptPage(ctx, conversation_id, before, limit);
}

base::Result<std::vector<model::RunbookRun>> ChatHistory::RunbookRuns(const base::Context& ctx,
                                                                      int64_t conversation_id) {
  return runbooks_.SessionRuns(ctx, conversation_id);
}

base::Result<int64_t> ChatHistory::WaitingCards(const base::Context& ctx, int64_t conversation_id) {
  return parks_.CountWaitingParks(ctx, conversation_id);
}

base::Result<model::ParkSnapshot> ChatHistory::PendingCard(const base::Context& ctx, int64_t conversation_id) {
  return parks_.PendingPark(ctx, conversation_id);
}

// Takes the card's own id, not the conversation's. After a true result PendingCard has to be asked
// again to get the card that became live.
base::Result<bool> ChatHistory::PassOverCard(const base::Context& ctx, int64_t park_id) {
  return parks_.PassOverPark(ctx, park_id);
}

base::Result<store::AppOfConversationResult> ChatHistory::AppOf(const base::Context& ctx, int64_t conversation_id) {
  return artifacts_.AppOfConversation(ctx, conversation_id);
}

// Scoped by workspace only: nothing here ties the call to a particular conversation or person.
base::Result<model::ToolCall> ChatHistory::ToolCall(const base::Context& ctx, int64_t workspace_id, int64_t id) {
  return agent_.ToolCall(ctx, workspace_id, id);
}

base::Result<std::vector<model::Tool>> ChatHistory::CustomTools(const base::Context& ctx, int64_t workspace_id) {
  return tools_.List(ctx, workspace_id);
}

}  // namespace kuv::app
