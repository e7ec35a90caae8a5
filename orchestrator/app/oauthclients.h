// The outside clients that act for people through the server's OAuth
// authorization server: their records as a workspace's administrators keep
// them, the authorization server that admits them and issues their tokens,
// and the signed browser session of its sign-in and consent pages.
#pragma once

#include <utility>

#include "auth/session.h"
#include "logging/logging.h"
#include "oauth/service.h"
#include "store/identity.h"

namespace kuv::app {

class OAuthClients {
 public:
  OAuthClients(store::OAuthStore& clients, oauth::Service& server, const auth::SessionManager& sessions,
               logging::Logger log)
      : clients_(clients), server_(server), sessions_(sessions), log_(std::move(log)) {}
  OAuthClients(const OAuthClients&) = delete;
  OAuthClients& operator=(const OAuthClients&) = delete;

  // The registered clients, read and written as the console edits them.
  store::OAuthStore& Clients() { return clients_; }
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
