/*
 * Serves the chat sidebar, mostly by passing reads and changes to the conversation and artifact
 * stores with the workspace and person that limit them. Two methods do more. WorkingElsewhere
 * joins what the store knows of running agents with what the run manager knows of other servers,
 * and Delete stops background agents before the rows go. The object keeps only references, which
 * must outlive it.
 */
#include "app/chatlist.h"

#include "app/background.h"
#include "run/manager.h"
#include "store/content.h"
#include "store/conversations.h"
#include "store/store.h"

namespace kuv::app {

ChatList::ChatList(store::Store& st, run::Manager& runs, BackgroundAgents& background)
    : agent_(st.Agent()), artifacts_(st.Artifacts()), runs_(runs), background_(background) {}

base::Result<std::vector<model::ChatListItem>> ChatList::List(const base::Context& ctx, const store::ChatQuery& query) {
  return agent_.ListChats(ctx, query);
}

base::Result<model::ChatListItem> ChatList::One(const base::Context& ctx, int64_t workspace_id, int64_t user_id,
                                                const std::string& uid) {
  return agent_.GetChat(ctx, workspace_id, user_id, uid);
}

base::Result<std::set<int64_t>> ChatList::WorkingElsewhere(const base::Context& ctx, int64_t workspace_id,
                                                           int64_t user_id) {
  auto running = agent_.ChatsWithRunningAgents(ctx, workspace_id, user_id);
  // Either lookup failing fails the whole answer, so a partial set is not mistaken for the full
  // one.
  if (!running) return running;
  auto answered = runs_.AnsweredElsewhere(ctx, workspace_id, user_id);
  if (!answered) return answered;
  // The union counts a conversation found by both once: {3, 7} merged with {7, 9} gives {3, 7, 9}.
  running->merge(*answered);
  return running;
}

base::Result<std::vector<model::Artifact>> ChatList::UsableApps(const base::Context& ctx, int64_t workspace_id,
                                                                int64_t user_id) {
  return artifacts_.Usable(ctx, workspace_id, user_id);
}

base::Result<std::vector<model::ArtifactPin>> ChatList::PinnedApps(const base::Context& ctx, int64_t workspace_id,
                                                                   int64_t user_id) {
  return artifacts_.Pins(ctx, workspace_id, user_id);
}

base::Result<std::optional<model::Bytes>> ChatList::IconImage(const base::Context& ctx, int64_t app_id) {
  return artifacts_.IconImage(ctx, app_id);
}

base::Result<> ChatList::Update(const base::Context& ctx, int64_t workspace_id, int64_t user_id, const std::string& uid,
                                const store::ChatUpdate& update) {
  return agent_.UpdateChat(ctx, workspace_id, user_id, uid, update);
}

base::Result<> ChatList::MarkSeen(const base::Context& ctx, int64_t workspace_id, int64_t user_id,
                                  const std::string& uid) {
  return agent_.MarkChatSeen(ctx, workspace_id, user_id, uid);
}

base::Result<> ChatList::Delete(const base::Context& ctx, int64_t workspace_id, int64_t user_id,
                                const std::string& uid) {
  // The lookup goes by workspace and uid alone, so the owner is compared here; without that, a
  // person could stop the agents of someone else's conversation. A failed lookup is not reported,
  // as DeleteChat below gives the caller the outcome.
  if (auto doomed = agent_.GetSessionByUID(ctx, workspace_id, uid); doomed && doomed->UserID == user_id) {
    background_.CancelSession(doomed->ID);
  }
  return agent_.DeleteChat(ctx, workspace_id, user_id, uid);
}

}  // namespace kuv::app
