// A person's conversations as the chat page's sidebar lists them: the list
// and one entry of it, those that work without this process knowing, the
// apps pinned above them, and the sidebar's changes.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "model/content.h"
#include "model/conversation.h"

namespace kuv::run {
class Manager;
}  // namespace kuv::run
namespace kuv::store {
class Store;
class AgentStore;
class ArtifactStore;
struct ChatQuery;
struct ChatUpdate;
}  // namespace kuv::store

namespace kuv::app {

class BackgroundAgents;

class ChatList {
 public:
  // Over the store's conversations and artifacts.
  ChatList(store::Store& st, run::Manager& runs, BackgroundAgents& background);
  ChatList(const ChatList&) = delete;
  ChatList& operator=(const ChatList&) = delete;

  // The page of the person's conversations the query asks for: pinned
  // first, then the newest.
  base::Result<std::vector<model::ChatListItem>> List(const base::Context& ctx, const store::ChatQuery& query);
  // One of the person's conversations as the list shows it; ErrNotFound
  // when there is none of that id, or it is someone else's.
  base::Result<model::ChatListItem> One(const base::Context& ctx, int64_t workspace_id, int64_t user_id,
                                        const std::string& uid);
  // The person's conversations working without this process knowing: with
  // a delegation running, or answered by another server.
  base::Result<std::set<int64_t>> WorkingElsewhere(const base::Context& ctx, int64_t workspace_id, int64_t user_id);

  // The apps the person owns or was granted, and those pinned, newest pin
  // first.
  base::Result<std::vector<model::Artifact>> UsableApps(const base::Context& ctx, int64_t workspace_id,
                                                        int64_t user_id);
  base::Result<std::vector<model::ArtifactPin>> PinnedApps(const base::Context& ctx, int64_t workspace_id,
                                                           int64_t user_id);
  // The picture an app was given as its icon; nothing without one.
  base::Result<std::optional<model::Bytes>> IconImage(const base::Context& ctx, int64_t app_id);

  // The title, pin and colour the update names, of the person's own
  // conversation.
  base::Result<> Update(const base::Context& ctx, int64_t workspace_id, int64_t user_id, const std::string& uid,
                        const store::ChatUpdate& update);
  base::Result<> MarkSeen(const base::Context& ctx, int64_t workspace_id, int64_t user_id, const std::string& uid);
  // Deletes the person's conversation and all that hangs off it; its
  // background agents stop first, so that nothing goes on writing into a
  // conversation that is gone.
  base::Result<> Delete(const base::Context& ctx, int64_t workspace_id, int64_t user_id, const std::string& uid);

 private:
  store::AgentStore& agent_;
  store::ArtifactStore& artifacts_;
  run::Manager& runs_;
  BackgroundAgents& background_;
};

}  // namespace kuv::app
