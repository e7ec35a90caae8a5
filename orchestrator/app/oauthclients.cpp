/*
 * Keeps references to the client store, authorization server and sessions, which must outlive the
 * object, and owns its logger.
 */
#include "app/oauthclients.h"

#include <utility>

#include "store/store.h"

namespace kuv::app {

OAuthClients::OAuthClients(store::Store& st, oauth::Service& server, const auth::SessionManager& sessions,
                           logging::Logger log)
    : clients_(st.OAuth()), server_(server), sessions_(sessions), log_(std::move(log)) {}

}  // namespace kuv::app
