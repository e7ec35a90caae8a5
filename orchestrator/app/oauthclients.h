// The outside clients that act for people through the server's OAuth
// authorization server: their records as a workspace's administrators keep
// them, the authorization server that admits them and issues their tokens,
// and the signed browser session of its sign-in and consent pages.
#pragma once

#include <cstdint>
#include <vector>

#include "auth/session.h"
#include "logging/logging.h"
#include "oauth/service.h"
#include "store/identity.h"

namespace kuv::store {
class Store;
}  // namespace kuv::store

namespace kuv::app {

class OAuthClients {
 public:
  OAuthClients(store::Store& st, oauth::Service& server, const auth::SessionManager& sessions, logging::Logger log);
  OAuthClients(const OAuthClients&) = delete;
  OAuthClients& operator=(const OAuthClients&) = delete;

  // The registered clients, read and written as the console edits them:
  // the workspace's and the platform-level ones (newest first), one of
  // them, the workspaces in which someone holds a good token of one, and a
  // client made, changed and removed (the store's rules and errors).
  base::Result<std::vector<model::OAuthClient>> ClientList(const base::Context& ctx, int64_t workspace_id) {
    return clients_.ListClients(ctx, workspace_id);
  }
  base::Result<model::OAuthClient> ClientByID(const base::Context& ctx, int64_t workspace_id, int64_t id) {
    return clients_.GetClientForWorkspace(ctx, workspace_id, id);
  }
  base::Result<std::vector<int64_t>> WorkspacesUsing(const base::Context& ctx, int64_t client_pk) {
    return clients_.ClientWorkspaces(ctx, client_pk);
  }
  base::Result<> AddClient(const base::Context& ctx, model::OAuthClient& client, const model::Actor& actor) {
    return clients_.CreateClient(ctx, client, actor);
  }
  base::Result<> ChangeClient(const base::Context& ctx, int64_t workspace_id, model::OAuthClient& client,
                              const model::Actor& actor) {
    return clients_.UpdateClient(ctx, workspace_id, client, actor);
  }
  base::Result<> RemoveClient(const base::Context& ctx, int64_t workspace_id, int64_t id) {
    return clients_.DeleteClient(ctx, workspace_id, id);
  }
  oauth::Service& Server() { return server_; }
  // Signs the browser session of a person between the sign-in page and consent.
  const auth::SessionManager& PageSessions() const { return sessions_; }
  const logging::Logger& Log() const { return log_; }

 private:
  store::OAuthStore& clients_;
  oauth::Service& server_;
  const auth::SessionManager& sessions_;
  logging::Logger log_;
};

}  // namespace kuv::app
