// Sign-in with e-mail and password, refresh-token rotation with reuse
// detection, workspace switching and sign-out.
//
// Every refresh token is one session row; the rows descended from one
// sign-in share a family id. Refreshing spends the presented row and adds
// its successor to the family; presenting a spent row again revokes the
// whole family, except for one retry inside a short grace window from the
// same client (a rotation whose answer was lost on the way), and except for
// requests that were already under way when the row was spent.
#include "app/signin.h"

#include <charconv>

#include "auth/tokens.h"
#include "base/executor.h"
#include "base/timefmt.h"
#include "config/config.h"
#include "crypto/bcrypt.h"
#include "privatefile/privatefile.h"
#include "store/errors/errors.h"
#include "store/identity.h"

namespace kuv::app {

using base::Context;
using base::Errorf;
using base::Fail;
using base::Result;

const base::Error ErrInvalidCredentials = base::Error::Sentinel("invalid credentials");
const base::Error ErrNoWorkspace = base::Error::Sentinel("no workspace");
const base::Error ErrNotMember = base::Error::Sentinel("not a member of that workspace");
const base::Error ErrInvalidRefreshToken = base::Error::Sentinel("invalid refresh token");

namespace {

constexpr std::string_view kWorkspaceSetting = "workspace";
constexpr auto kRefreshLifetime = std::chrono::hours(24 * 30);
constexpr auto kPersonalRefreshLifetime = std::chrono::hours(24 * 36500);
// How long after a spend the same browser's other requests of that moment
// may still arrive.
constexpr auto kTogether = std::chrono::seconds(2);

// A hash of the cost real accounts have, of a password nobody knows: an
// unknown or inactive account costs a sign-in the same comparison as a
// wrong password, so the time taken does not tell which accounts exist.
const std::string& DummyHash() {
  static const std::string hash = [] {
    auto secret = privatefile::RandomHex(16);
    auto made = crypto::HashPassword(secret ? *secret : std::string("unknown account"));
    return made ? *made : std::string();
  }();
  return hash;
}

bool Active(const model::User& u) { return u.Status == "active"; }

}  // namespace

SignIn::SignIn(const config::Config& cfg, store::UserStore& users, store::WorkspaceStore& workspaces,
               store::SettingStore& settings, store::SessionStore& sessions, const auth::TokenService& tokens,
               const std::shared_ptr<HubSockets>& sockets, logging::Logger log)
    : config_(cfg),
      users_(users),
      workspaces_(workspaces),
      settings_(settings),
      sessions_(sessions),
      tokens_(tokens),
      sockets_(sockets),
      log_(std::move(log)),
      passwords_(crypto::PasswordMatches) {}

Result<model::User> SignIn::Authenticate(const Context& ctx, std::string_view email, std::string_view password) {
  auto user = users_.GetByEmail(ctx, email);
  if (!user && !base::Is(user.error(), store::ErrNotFound)) return Fail(Errorf("load user: {}", user.error()));
  // Every refusal costs one comparison: an unknown address or a disabled
  // account is compared with the dummy hash, so that it takes as long as a
  // wrong password, and is refused whatever that comparison says.
  const bool usable = user && Active(*user);
  const bool matches = passwords_(usable ? user->PasswordHash : DummyHash(), password);
  if (!usable || !matches) return Fail(ErrInvalidCredentials);
  return user;
}

Result<model::User> SignIn::AuthenticateFrom(const Context& ctx, std::string_view email, std::string_view password,
                                             std::string_view address) {
  if (!Throttle->Attempt(email, address)) return Fail(ErrInvalidCredentials);
  auto user = Authenticate(ctx, email, password);
  if (user) Throttle->Succeeded(email, address);
  return user;
}

Result<model::Workspace> SignIn::ActiveWorkspace(const Context& ctx, int64_t user_id) {
  auto listed = workspaces_.ListForUser(ctx, user_id);
  if (!listed) return Fail(Errorf("list workspaces: {}", listed.error()));
  if (listed->empty()) return Fail(ErrNoWorkspace);
  auto chosen = settings_.Get(ctx, user_id, kWorkspaceSetting);
  if (!chosen && !base::Is(chosen.error(), store::ErrNotFound)) {
    return Fail(Errorf("read workspace setting: {}", chosen.error()));
  }
  if (chosen) {
    int64_t id = 0;
    const char* end = chosen->data() + chosen->size();
    if (auto [p, ec] = std::from_chars(chosen->data(), end, id); ec == std::errc() && p == end) {
      for (const auto& ws : *listed) {
        if (ws.ID == id) return ws;
      }
    }
  }
  return listed->front();
}

Result<LoginResult> SignIn::Login(const Context& ctx, std::string_view email, std::string_view password,
                                  std::string_view user_agent, std::string_view ip) {
  auto user = AuthenticateFrom(ctx, email, password, ip);
  if (!user) return Fail(user.error());
  auto ws = ActiveWorkspace(ctx, user->ID);
  if (!ws) return Fail(ws.error());
  return IssueTokens(ctx, *user, *ws, user_agent, ip, "");
}

Result<LoginResult> SignIn::IssueTokens(const Context& ctx, const model::User& user, const model::Workspace& ws,
                                        std::string_view user_agent, std::string_view ip, std::string family_id,
                                        std::optional<int64_t> spent_id) {
  auto refresh = auth::NewRefreshToken();
  if (!refresh) return Fail(refresh.error());
  const bool continues_family = !family_id.empty();
  if (family_id.empty()) {
    auto family = auth::NewFamilyID();
    if (!family) return Fail(family.error());
    family_id = std::move(*family);
  }
  model::UserSession row;
  row.TokenHash = refresh->Hash;
  row.FamilyID = std::move(family_id);
  row.UserID = user.ID;
  row.WorkspaceID = ws.ID;
  row.UserAgent = std::string(user_agent);
  row.IP = std::string(ip);
  row.ExpiresAt = std::chrono::system_clock::now() + (config_.Personal ? kPersonalRefreshLifetime : kRefreshLifetime);
  // A rotation spends the old row and stores its successor in one
  // transaction: of two refreshes of one token exactly one gets this far,
  // and a replay that finds the token spent finds the successor too.
  auto stored = spent_id ? sessions_.Rotate(ctx, *spent_id, row) : sessions_.Create(ctx, row);
  if (!stored) {
    // Spent by a concurrent refresh, or the family was revoked meanwhile (a
    // replay elsewhere): no successor.
    if (continues_family && base::Is(stored.error(), store::ErrNotFound)) return Fail(ErrInvalidRefreshToken);
    return Fail(Errorf("create session: {}", stored.error()));
  }
  auto access = tokens_.IssueAccessToken(user.ID, ws.ID, row.ID);
  if (!access) return Fail(access.error());
  auto listed = workspaces_.ListForUser(ctx, user.ID);
  if (!listed) return Fail(Errorf("list workspaces: {}", listed.error()));
  return LoginResult{
      .User = user,
      .Workspace = ws,
      .Workspaces = std::move(*listed),
      .AccessToken = std::move(access->Token),
      .AccessTokenExpiresAt = access->ExpiresAt,
      .RefreshToken = std::move(refresh->Token),
      .RefreshTokenExpiresAt = row.ExpiresAt,
  };
}

bool SignIn::Concurrent(const model::UserSession& row, base::Time presented, std::string_view user_agent) const {
  if (!row.UsedAt) return false;
  if (presented < *row.UsedAt) return true;
  // The same browser's requests sent together reach the server spread over
  // a little time, some after the first was answered: within the grace,
  // from the same client, a presentation that soon after the spend is one
  // of them, not a retry after a lost answer (which comes once the client
  // has given up waiting).
  const auto window = std::min<std::chrono::nanoseconds>(kTogether, config_.RefreshReuseGrace);
  return window > std::chrono::nanoseconds::zero() && presented - *row.UsedAt < window &&
         row.UserAgent == store::StoredUserAgent(user_agent);
}

bool SignIn::RefreshRetry(const model::UserSession& row, std::string_view user_agent) const {
  if (config_.RefreshReuseGrace <= std::chrono::nanoseconds::zero() || !row.UsedAt) return false;
  if (std::chrono::system_clock::now() - *row.UsedAt > config_.RefreshReuseGrace) return false;
  return row.UserAgent == store::StoredUserAgent(user_agent);
}

Result<LoginResult> SignIn::Refresh(const Context& ctx, std::string_view refresh_token, std::string_view user_agent,
                                    std::string_view ip) {
  // Read before anything else: a row spent after this moment was spent by a
  // request of the same moment, not before this one was made.
  const base::Time presented = base::TruncateToMillis(std::chrono::system_clock::now());
  const std::string hash = auth::HashRefreshToken(refresh_token);
  auto row = sessions_.GetByHash(ctx, hash);
  if (!row) {
    if (base::Is(row.error(), store::ErrNotFound)) return Fail(ErrInvalidRefreshToken);
    return Fail(Errorf("load session: {}", row.error()));
  }
  if (row->Revoked || row->ExpiresAt < std::chrono::system_clock::now()) return Fail(ErrInvalidRefreshToken);

  if (!row->Used) {
    auto rotated = RotateSession(ctx, *row, user_agent, ip);
    if (rotated || !base::Is(rotated.error(), ErrInvalidRefreshToken)) return rotated;
    // Refused: for the person, or because another request spent the row
    // since it was read; only the second goes on, as a spent row.
    auto again = sessions_.GetByHash(ctx, hash);
    if (!again || !again->Used || again->Revoked) return rotated;
    row = std::move(again);
  }
  if (Concurrent(*row, presented, user_agent)) return ConcurrentRefresh(ctx, *row, user_agent, ip);
  if (RefreshRetry(*row, user_agent)) return RetryRefresh(ctx, *row, user_agent, ip);
  if (auto r = sessions_.RevokeFamily(ctx, row->FamilyID); !r) {
    return Fail(Errorf("revoke reused session family: {}", r.error()));
  }
  return Fail(ErrInvalidRefreshToken);
}

Result<LoginResult> SignIn::RotateSession(const Context& ctx, const model::UserSession& row,
                                          std::string_view user_agent, std::string_view ip) {
  auto user = users_.GetByID(ctx, row.UserID);
  if (!user) {
    if (base::Is(user.error(), store::ErrNotFound)) return Fail(ErrInvalidRefreshToken);
    return Fail(Errorf("load user: {}", user.error()));
  }
  if (!Active(*user)) return Fail(ErrInvalidRefreshToken);
  auto member = workspaces_.IsMember(ctx, row.WorkspaceID, user->ID);
  if (!member) return Fail(member.error());
  if (!*member) return Fail(ErrInvalidRefreshToken);
  auto ws = workspaces_.GetByID(ctx, row.WorkspaceID);
  if (!ws) return Fail(Errorf("load workspace: {}", ws.error()));
  // Of two refreshes of one row only one spends it; the other is refused
  // here and goes on as a presentation of a spent row.
  return IssueTokens(ctx, *user, *ws, user_agent, ip, row.FamilyID, row.ID);
}

// A new pair in the session's family, for a person who is still active
// and still a member of its workspace.
Result<LoginResult> SignIn::ReissueInFamily(const Context& ctx, const model::UserSession& row,
                                            std::string_view user_agent, std::string_view ip) {
  auto user = users_.GetByID(ctx, row.UserID);
  if (!user || !Active(*user)) return Fail(ErrInvalidRefreshToken);
  auto member = workspaces_.IsMember(ctx, row.WorkspaceID, user->ID);
  if (!member || !*member) return Fail(ErrInvalidRefreshToken);
  auto ws = workspaces_.GetByID(ctx, row.WorkspaceID);
  if (!ws) return Fail(Errorf("load workspace: {}", ws.error()));
  return IssueTokens(ctx, *user, *ws, user_agent, ip, row.FamilyID);
}

// The spent row was presented by a request that was already under way when
// another spent it: tabs of one browser that woke together with one
// cookie. Within the grace, from the same client, each gets a pair of its
// own in the family and nothing is revoked, so that whichever answer the
// browser keeps last, the person stays signed in. Otherwise it is refused,
// and still nothing is revoked: it is no replay.
Result<LoginResult> SignIn::ConcurrentRefresh(const Context& ctx, const model::UserSession& row,
                                              std::string_view user_agent, std::string_view ip) {
  if (config_.RefreshReuseGrace <= std::chrono::nanoseconds::zero()) return Fail(ErrInvalidRefreshToken);
  if (row.UserAgent != store::StoredUserAgent(user_agent)) return Fail(ErrInvalidRefreshToken);
  return ReissueInFamily(ctx, row, user_agent, ip);
}

Result<LoginResult> SignIn::RetryRefresh(const Context& ctx, const model::UserSession& row, std::string_view user_agent,
                                         std::string_view ip) {
  auto claimed = sessions_.ClaimReuseGrace(ctx, row.ID, std::chrono::system_clock::now() - config_.RefreshReuseGrace);
  if (!claimed) return Fail(claimed.error());
  if (!*claimed) return Fail(ErrInvalidRefreshToken);
  log_.Warn()
      .Int("user_id", row.UserID)
      .Str("family", row.FamilyID)
      .Msg("refresh token replayed within the grace window; treating as a lost rotation");
  // The successor issued the first time never reached the client.
  if (auto r = sessions_.RevokeUnusedInFamily(ctx, row.FamilyID); !r) {
    return Fail(Errorf("revoke orphaned successor: {}", r.error()));
  }
  return ReissueInFamily(ctx, row, user_agent, ip);
}

Result<LoginResult> SignIn::SwitchWorkspace(const Context& ctx, int64_t user_id, int64_t workspace_id,
                                            std::string_view refresh_token, std::string_view user_agent,
                                            std::string_view ip) {
  auto member = workspaces_.IsMember(ctx, workspace_id, user_id);
  if (!member) return Fail(member.error());
  if (!*member) return Fail(ErrNotMember);
  auto ws = workspaces_.GetByID(ctx, workspace_id);
  if (!ws) return Fail(Errorf("load workspace: {}", ws.error()));
  auto user = users_.GetByID(ctx, user_id);
  if (!user) return Fail(Errorf("load user: {}", user.error()));
  if (auto r = settings_.Set(ctx, user_id, kWorkspaceSetting, std::to_string(workspace_id)); !r) {
    return Fail(Errorf("remember workspace: {}", r.error()));
  }
  auto result = IssueTokens(ctx, *user, *ws, user_agent, ip, "");
  if (!result) return Fail(result.error());
  if (!refresh_token.empty()) {
    if (auto r = Logout(ctx, refresh_token); !r) {
      log_.Warn()
          .Int("user_id", user_id)
          .Err(r.error())
          .Msg("could not revoke the previous session after a workspace switch");
    }
  }
  return result;
}

Result<> SignIn::Logout(const Context& ctx, std::string_view refresh_token) {
  auto row = sessions_.GetByHash(ctx, auth::HashRefreshToken(refresh_token));
  if (!row) {
    if (base::Is(row.error(), store::ErrNotFound)) return {};
    return Fail(Errorf("load session: {}", row.error()));
  }
  if (auto r = sessions_.Revoke(ctx, row->ID); !r) return r;
  // The person's open pages signed in with this session lose their sockets
  // now rather than at the next periodic check.
  base::Go(ctx, [hub = sockets_, user_id = row->UserID] { hub->Recheck(user_id); });
  return {};
}

}  // namespace kuv::app
