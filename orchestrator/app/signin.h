// Sign-in with e-mail and password, refresh-token rotation with reuse
// detection, workspace switching and sign-out.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/seams.h"
#include "auth/throttle.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "logging/logging.h"
#include "model/identity.h"

namespace kuv::auth {
class TokenService;
}  // namespace kuv::auth
namespace kuv::config {
struct Config;
}  // namespace kuv::config
namespace kuv::store {
class SessionStore;
class SettingStore;
class UserStore;
class WorkspaceStore;
}  // namespace kuv::store

namespace kuv::app {

// Refusals of sign-in, compared by identity; they say nothing of the reason.
extern const base::Error ErrInvalidCredentials;   // "invalid credentials"
extern const base::Error ErrNoWorkspace;          // "no workspace"
extern const base::Error ErrNotMember;            // "not a member of that workspace"
extern const base::Error ErrInvalidRefreshToken;  // "invalid refresh token"

// A finished sign-in, refresh or workspace switch.
struct LoginResult {
  model::User User;
  model::Workspace Workspace;                // the one the tokens are for
  std::vector<model::Workspace> Workspaces;  // every active one of the person, by id
  std::string AccessToken;
  base::Time AccessTokenExpiresAt;
  std::string RefreshToken;  // handed out once, never stored
  base::Time RefreshTokenExpiresAt;
};

// Compares a password with a stored bcrypt hash.
using PasswordCheck = std::function<bool(std::string_view hash, std::string_view password)>;

class SignIn {
 public:
  // `sockets` is the App's hub, told to check a person's sockets again
  // after a sign-out.
  SignIn(const config::Config& cfg, store::UserStore& users, store::WorkspaceStore& workspaces,
         store::SettingStore& settings, store::SessionStore& sessions, const auth::TokenService& tokens,
         const std::shared_ptr<HubSockets>& sockets, logging::Logger log);
  SignIn(const SignIn&) = delete;
  SignIn& operator=(const SignIn&) = delete;

  base::Result<LoginResult> Login(const base::Context& ctx, std::string_view email, std::string_view password,
                                  std::string_view user_agent, std::string_view ip);
  // Unknown e-mail, inactive account and wrong password are one refusal,
  // and each costs one bcrypt comparison.
  base::Result<model::User> Authenticate(const base::Context& ctx, std::string_view email, std::string_view password);
  // Authenticate for a caller at `address`, behind the throttle: while the
  // account or the address must wait, the answer is the same refusal,
  // given without looking at the password.
  base::Result<model::User> AuthenticateFrom(const base::Context& ctx, std::string_view email,
                                             std::string_view password, std::string_view address);
  // The workspace the person last chose while it is still theirs, else
  // their active workspace with the lowest id.
  base::Result<model::Workspace> ActiveWorkspace(const base::Context& ctx, int64_t user_id);
  base::Result<LoginResult> SwitchWorkspace(const base::Context& ctx, int64_t user_id, int64_t workspace_id,
                                            std::string_view refresh_token, std::string_view user_agent,
                                            std::string_view ip);
  base::Result<LoginResult> Refresh(const base::Context& ctx, std::string_view refresh_token,
                                    std::string_view user_agent, std::string_view ip);
  // Ends the one session of this token; an unknown token is no error.
  base::Result<> Logout(const base::Context& ctx, std::string_view refresh_token);
  // Replaces the password comparison; set once before serving.
  void UsePasswordCheck(PasswordCheck check) { passwords_ = std::move(check); }

  // Slows repeated failed sign-ins per account and per address; tests put
  // one on a fake clock.
  std::shared_ptr<auth::SignInThrottle> Throttle = std::make_shared<auth::SignInThrottle>(base::SystemClock());

 private:
  base::Result<LoginResult> IssueTokens(const base::Context& ctx, const model::User& user, const model::Workspace& ws,
                                        std::string_view user_agent, std::string_view ip, std::string family_id,
                                        std::optional<int64_t> spent_id = std::nullopt);
  // A spent row presented by a request made when it was spent: begun before
  // the spend, or, from the same client within the grace, just after it.
  bool Concurrent(const model::UserSession& row, base::Time presented, std::string_view user_agent) const;
  // A used row presented again within the grace, from the same client.
  bool RefreshRetry(const model::UserSession& row, std::string_view user_agent) const;
  // The normal rotation of an unused row.
  base::Result<LoginResult> RotateSession(const base::Context& ctx, const model::UserSession& row,
                                          std::string_view user_agent, std::string_view ip);
  // A spent row presented by a request already under way when it was spent.
  base::Result<LoginResult> ReissueInFamily(const base::Context& ctx, const model::UserSession& row,
                                            std::string_view user_agent, std::string_view ip);
  base::Result<LoginResult> ConcurrentRefresh(const base::Context& ctx, const model::UserSession& row,
                                              std::string_view user_agent, std::string_view ip);
  base::Result<LoginResult> RetryRefresh(const base::Context& ctx, const model::UserSession& row,
                                         std::string_view user_agent, std::string_view ip);

  const config::Config& config_;
  store::UserStore& users_;
  store::WorkspaceStore& workspaces_;
  store::SettingStore& settings_;
  store::SessionStore& sessions_;
  const auth::TokenService& tokens_;
  std::shared_ptr<HubSockets> sockets_;
  logging::Logger log_;
  PasswordCheck passwords_;
};

}  // namespace kuv::app
