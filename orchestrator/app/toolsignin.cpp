/*
 * Takes a custom tool through its OAuth sign-in and keeps the resulting tokens sealed under
 * "grant" in the tool's stored config. BeginToolConnect packs the verifier and the ids into a
 * sealed state; at the callback that text goes through OpenToolState, then Accept, and then
 * CompleteToolConnect, which trades the code and stores the tokens. A ToolGrant afterwards serves
 * its own copy of the tokens and turns to Renew when that copy is nearly over or was refused.
 * Renew reads the row again under a lock per tool id, so turns that arrive together share one
 * refresh. Changes to a grant go through WriteGrant, which leaves the other settings as they were
 * stored.
 */
#include "app/toolsignin.h"

#include <fmt/format.h>

#include "app/customtools.h"
#include "base/base64.h"
#include "base/jsonenc.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "crypto/digest.h"
#include "model/record.h"
#include "oauthclient/oauthclient.h"
#include "store/config.h"
#include "store/identity.h"

namespace kuv::app {

using base::Context;
using base::Errorf;
using base::Fail;
using base::Result;

namespace {

// Added to the current time before comparing with the expiry: a token with 59 seconds left is
// renewed first, one with 61 seconds left is used as it is.
constexpr auto kToolsigninRenewWithin = std::chrono::seconds(60);
constexpr std::string_view kSealedPrefix = "enc:";
constexpr std::string_view kNothingToConnect =
    "this tool does not sign in to a service, so there is nothing to connect";
constexpr std::string_view kNotConnected =
    "this tool has not been connected to the service yet, so there is no sign-in to use";
constexpr std::string_view kNoRenewal =
    "this tool's sign-in has expired and the service issued no way to renew it, so it has to be connected again";
constexpr std::string_view kNoDiscovery =
    "this service does not publish where its sign-in lives, so the sign-in address and the token address have to be "
    "filled in on this tool. The service's own API documentation names them";

// One lock per tool id for the life of the process, so concurrent turns of
// one process renew a tool's sign-in once.
std::shared_ptr<std::mutex> RenewingSignIn(int64_t tool_id) {
  // A function-local static, so the locks are shared by all ToolSignIns objects in the process and
  // not only by the callers of one.
  static RenewalLocks locks;
  return locks.Of(tool_id);
}

// A token of nothing but whitespace counts as no token at all.
bool Blank(std::string_view text) { return base::TrimSpace(text).empty(); }

// Exchange and Refresh both take their method from here, so the client secret is presented the
// same way when the grant is made and when it is renewed.
std::string Method(const tool::SignIn& s) { return s.SecretInBody ? "client_secret_post" : "client_secret_basic"; }

// The address the administrator entered for this sign-in: the client may
// reach its host on its port whatever its addresses are.
std::string Entered(const tool::SignIn& s) { return s.TokenURL.empty() ? s.DiscoverFrom : s.TokenURL; }

// The grant object of one bound tool: its own copy of the tokens, read and
// replaced only under its lock, which is never held over a network call.
class ToolGrant final : public tool::Grant {
 public:
  // The shared pointer keeps the service alive for as long as a bound tool still holds its grant.
  // The tokens are a snapshot from binding time and change only through Remember.
  ToolGrant(std::shared_ptr<ToolSignIns> sign_ins, int64_t tool_id, int64_t workspace_id, tool::Tokens tokens)
      : sign_ins_(std::move(sign_ins)), tool_id_(tool_id), workspace_id_(workspace_id), tokens_(std::move(tokens)) {}

  // Decides on a copy taken under the lock. A blank token fails at once without asking the store.
  Result<std::string> Token(const Context& ctx) override {
    const tool::Tokens now = Known();
    if (Blank(now.AccessToken)) return Fail(std::string(kNotConnected));
    // The empty `refused` never equals a stored token that is not blank, so Renew hands back the
    // stored one if another turn has already replaced it, and refreshes only if that one is nearly
    // over too.
    if (sign_ins_->NearlyOver(now.ExpiresAt)) return Renew(ctx, "");
    return now.AccessToken;
  }

  // On failure the old copy stays in place, so a later call tries again from the same state.
  Result<std::string> Renew(const Context& ctx, std::string_view refused) override {
    auto renewed = sign_ins_->Renew(ctx, workspace_id_, tool_id_, refused);
    if (!renewed) return Fail(renewed.error());
    Remember(*renewed);
    return renewed->AccessToken;
  }

 private:
  // Returns a copy because the lock ends with this call, while the caller goes on to use the
  // tokens during a renewal.
  tool::Tokens Known() {
    std::lock_guard lock(mu_);
    return tokens_;
  }
  void Remember(const tool::Tokens& t) {
    std::lock_guard lock(mu_);
    tokens_ = t;
  }

  std::shared_ptr<ToolSignIns> sign_ins_;
  int64_t tool_id_;
  int64_t workspace_id_;
  std::mutex mu_;
  tool::Tokens tokens_;
};

}  // namespace

// What one read of a tool's row yields. Settings and Tokens come from the opened config; Stored
// stays sealed so that WriteGrant can put the other settings back without sealing them again.
struct ToolSignIns::SignInOf {
  tool::SignIn Settings;
  tool::Tokens Tokens;
  std::string Stored;  // the row's config as stored, sealed
};

ToolSignIns::ToolSignIns(store::ToolStore& tools, store::UserStore& users,
                         std::shared_ptr<const tool::TemplateRegistry> templates, const crypto::Keyring& keyring,
                         logging::Logger log, std::string base_url, netguard::Deps net, const base::Clock& clock)
    : tools_(tools),
      users_(users),
      templates_(std::move(templates)),
      keyring_(keyring),
      log_(std::move(log)),
      base_url_(std::move(base_url)),
      net_(std::move(net)),
      clock_(clock) {}

// Every trailing "/" goes, as in the callback address the settings form
// shows for registering at the service: the two must be the same text.
std::string ToolSignIns::ToolRedirectURI() const {
  std::string_view base = base_url_;
  while (base.ends_with('/')) base.remove_suffix(1);
  return fmt::format("{}{}", base, kToolCallbackPath);
}

// A token without an expiry is never nearly over and is renewed only after a refusal. For an
// expiry of 12:01:00 the answer is false at 12:00:00 and true one second later.
bool ToolSignIns::NearlyOver(const std::optional<base::Time>& expires) const {
  return expires && clock_.Now() + kToolsigninRenewWithin > *expires;
}

Result<ToolSignIns::SignInOf> ToolSignIns::ToolSignIn(const Context& ctx, int64_t workspace_id, int64_t tool_id) {
  auto row = tools_.GetByID(ctx, workspace_id, tool_id);
  if (!row) return Fail(row.error());
  auto tmpl = templates_->Get(row->Template);
  // The cast gives null both for a null template and for one of another kind, so either ends in
  // kNothingToConnect. `tmpl` has to stay in scope while `granted` is used.
  const auto* granted = dynamic_cast<const tool::GrantedTemplate*>(tmpl.get());
  if (!granted) return Fail(std::string(kNothingToConnect));
  auto opened = OpenConfigSecrets(keyring_, row->Config);
  if (!opened) return Fail(Errorf("this tool's settings could not be read: {}", opened.error()));
  // A template may support signing in while this tool's settings do not call for it, so the opened
  // settings are asked as well.
  if (!granted->Connectable(*opened)) return Fail(std::string(kNothingToConnect));
  auto settings = granted->SignIn(*opened);
  if (!settings) return Fail(settings.error());
  // The config is moved out only here, after OpenConfigSecrets has read it.
  return SignInOf{std::move(*settings), tool::TokensOf(*opened), std::move(row->Config)};
}

Result<oauthclient::Discovery> ToolSignIns::DiscoveryFor(const Context& ctx, const tool::SignIn& s) const {
  oauthclient::Discovery d;
  // With both addresses filled in, the service is not asked and the scope is taken as entered,
  // even when empty.
  if (!s.AuthorizeURL.empty() && !s.TokenURL.empty()) {
    d.AuthorizationEndpoint = s.AuthorizeURL;
    d.TokenEndpoint = s.TokenURL;
    d.Scope = s.Scope;
    return d;
  }
  oauthclient::Client client(Entered(s), net_);
  auto found = client.DiscoverEndpoints(ctx, s.DiscoverFrom);
  if (!found) {
    // The cause goes to the log only; the person gets advice on which settings to fill in.
    log_.Info().Err(found.error()).Str("base_url", s.DiscoverFrom).Msg("discover tool sign-in endpoints");
    return Fail(std::string(kNoDiscovery));
  }
  // Entered values win over discovered ones, field by field. With only the token address filled
  // in, the authorization address comes from discovery and the token address from the settings.
  if (!s.AuthorizeURL.empty()) found->AuthorizationEndpoint = s.AuthorizeURL;
  if (!s.TokenURL.empty()) found->TokenEndpoint = s.TokenURL;
  if (!s.Scope.empty()) found->Scope = s.Scope;
  return std::move(*found);
}

// Base64 turns the sealed bytes into text that can stand in a JSON string, and the prefix marks
// the value as sealed.
Result<std::string> ToolSignIns::SealString(std::string_view text) const {
  auto sealed = keyring_.Seal(text);
  if (!sealed) return Fail(Errorf("seal the sign-in: {}", sealed.error()));
  return fmt::format("{}{}", kSealedPrefix, base::Base64Encode(*sealed));
}

// Edits the sealed text directly: only "grant" is replaced or removed, and no other secret is
// opened or sealed anew.
Result<> ToolSignIns::WriteGrant(const Context& ctx, int64_t workspace_id, int64_t tool_id, std::string_view stored,
                                 const tool::Tokens& tokens) {
  auto config = model::ParseJsonText(stored);
  if (!config) return Fail(Errorf("read this tool's settings: {}", config.error()));
  if (!config->is_object()) return Fail(Errorf("read this tool's settings: {}", base::Error("not a JSON object")));
  // A blank access token is the signal to remove the grant, which is how DisconnectTool uses this
  // method.
  if (!Blank(tokens.AccessToken)) {
    tool::Tokens sealed = tokens;
    auto access = SealString(tokens.AccessToken);
    if (!access) return Fail(access.error());
    sealed.AccessToken = std::move(*access);
    // `sealed` began as a copy of the plain tokens, so the refresh token is cleared first; a blank
    // one must not be written as it came.
    sealed.RefreshToken.clear();
    if (!Blank(tokens.RefreshToken)) {
      auto refresh = SealString(tokens.RefreshToken);
      if (!refresh) return Fail(refresh.error());
      sealed.RefreshToken = std::move(*refresh);
    }
    (*config)["grant"] = tool::ToJson(sealed);
  } else {
    // Erasing a key that is not there does nothing, so removing a grant twice succeeds as well.
    config->erase("grant");
  }
  auto text = base::EncodeJson(*config);
  if (!text) return Fail(text.error());
  return tools_.SetConfig(ctx, workspace_id, tool_id, *text);
}

Result<std::string> ToolSignIns::SealToolState(const ToolConnectState& s) const {
  // OpenToolState passes the same "tool_id"; the two have to change together.
  auto sealed = SealBrowserState(keyring_, s, "tool_id");
  if (!sealed) return Fail(Errorf("seal connect state: {}", sealed.error()));
  return std::move(*sealed);
}

// Writes nothing to the store. The caller has to hand the returned nonce to the browser, as Accept
// checks the state against it.
Result<ToolConnectStart> ToolSignIns::BeginToolConnect(const Context& ctx, int64_t workspace_id, int64_t tool_id,
                                                       int64_t user_id) {
  auto sign_in = ToolSignIn(ctx, workspace_id, tool_id);
  if (!sign_in) return Fail(sign_in.error());
  auto verifier = oauthclient::NewVerifier();
  if (!verifier) return Fail(Errorf("the verifier could not be made: {}", verifier.error()));
  auto browser = NewBrowserNonce();
  if (!browser) return Fail(Errorf("seal connect state: {}", browser.error()));
  // The state holds only the hash of the nonce, so the state alone does not reveal what the cookie
  // must contain. The verifier travels in it because the code exchange needs the same one again.
  const ToolConnectState state{
      tool_id, workspace_id, user_id, *verifier, clock_.Now() + kToolConnectLife, crypto::Sha256Hex(*browser)};
  auto sealed = SealToolState(state);
  if (!sealed) return Fail(sealed.error());
  auto d = DiscoveryFor(ctx, sign_in->Settings);
  if (!d) return Fail(d.error());
  oauthclient::Extra extra;
  for (const auto& [name, value] : sign_in->Settings.AuthorizeParams) extra[name].push_back(value);
  return ToolConnectStart{
      oauthclient::AuthorizeURL(*d, sign_in->Settings.ClientID, ToolRedirectURI(), *sealed, *verifier, extra),
      *browser};
}

Result<ToolConnectState> ToolSignIns::OpenToolState(std::string_view text) const {
  auto s = OpenBrowserState(keyring_, text, "tool_id", "callback address");
  if (!s) return Fail(s.error());
  // The state is still good at the very moment of ExpiresAt: one begun at 10:00:00 opens up to and
  // including 10:15:00.
  if (clock_.Now() > s->ExpiresAt)
    return Fail(base::Error("that sign-in took too long and has expired; start it again"));
  return std::move(*s);
}

bool ToolSignIns::Accept(const ToolConnectState& state, std::string_view browser_nonce) {
  // The order matters: a callback from another browser stops at the first test and leaves the
  // state unspent for the browser that began.
  return FromBrowser(state, browser_nonce) && spent_.Spend(state, clock_.Now());
}

// Expects a state that has passed OpenToolState and Accept, since neither expiry nor browser is
// checked here. The settings are read afresh because the state carries only ids and the verifier.
Result<> ToolSignIns::CompleteToolConnect(const Context& ctx, std::string_view code, const ToolConnectState& state) {
  auto sign_in = ToolSignIn(ctx, state.WorkspaceID, state.SubjectID);
  if (!sign_in) return Fail(sign_in.error());
  auto d = DiscoveryFor(ctx, sign_in->Settings);
  if (!d) return Fail(d.error());
  const tool::SignIn& s = sign_in->Settings;
  oauthclient::Client client(Entered(s), net_);
  // OAuth requires the redirect address here to equal the one in the authorization request, so
  // both come from ToolRedirectURI.
  auto got = client.Exchange(ctx, *d, s.ClientID, s.ClientSecret, ToolRedirectURI(), std::string(code), state.Verifier,
                             Method(s));
  if (!got) return Fail(got.error());
  // Without this stop, WriteGrant would take the blank token as an order to remove the grant the
  // tool already has.
  if (Blank(got->AccessToken)) return Fail("the service completed the sign-in without issuing a token");
  tool::Tokens grant{.AccessToken = got->AccessToken,
                     .RefreshToken = got->RefreshToken,
                     .ExpiresAt = got->ExpiresAt,
                     .ConnectedAt = clock_.Now(),
                     .ConnectedBy = state.UserID};
  // The name is only for display: if the person cannot be read, the grant is stored with an empty
  // name instead of failing.
  if (auto user = users_.GetByID(ctx, state.UserID))
    grant.ConnectedByName = user->Name.empty() ? user->Email : user->Name;
  return WriteGrant(ctx, state.WorkspaceID, state.SubjectID, sign_in->Stored, grant);
}

Result<> ToolSignIns::DisconnectTool(const Context& ctx, int64_t workspace_id, int64_t tool_id) {
  auto sign_in = ToolSignIn(ctx, workspace_id, tool_id);
  if (!sign_in) return Fail(sign_in.error());
  // Default-made tokens have a blank access token, so WriteGrant drops the grant and keeps the
  // client settings for connecting again.
  return WriteGrant(ctx, workspace_id, tool_id, sign_in->Stored, tool::Tokens{});
}

// Any failure to read the tool gives the same empty answer as a tool that needs no sign-in. Held
// looks only at whether a token is stored, not at its expiry.
ToolConnectionStatus ToolSignIns::ToolConnection(const Context& ctx, int64_t workspace_id, int64_t tool_id) {
  auto row = tools_.GetByID(ctx, workspace_id, tool_id);
  if (!row) return {};
  auto tmpl = templates_->Get(row->Template);
  const auto* granted = dynamic_cast<const tool::GrantedTemplate*>(tmpl.get());
  if (!granted) return {};
  auto opened = OpenConfigSecrets(keyring_, row->Config);
  if (!opened || !granted->Connectable(*opened)) return {};
  const tool::Tokens t = tool::TokensOf(*opened);
  return ToolConnectionStatus{
      .Needed = true, .Held = !Blank(t.AccessToken), .ByName = t.ConnectedByName, .At = t.ConnectedAt};
}

ConnectionOffer ToolSignIns::OfferConnectionFor(const Context& ctx, int64_t workspace_id, int64_t tool_id,
                                                int64_t user_id) {
  // Asked first so that a tool without a sign-in gets an empty offer and not kNothingToConnect as
  // a reason.
  if (!ToolConnection(ctx, workspace_id, tool_id).Needed) return {};
  auto start = BeginToolConnect(ctx, workspace_id, tool_id, user_id);
  if (!start) return ConnectionOffer{.Reason = start.error().Message()};
  return ConnectionOffer{.Start = std::move(*start)};
}

std::shared_ptr<tool::Grant> ToolSignIns::GrantFor(int64_t workspace_id, int64_t tool_id, tool::Tokens tokens) {
  // shared_from_this throws unless a shared_ptr already owns the service. ToolGrant takes the tool
  // id before the workspace id, and as both are int64_t the compiler would not notice a swap.
  return std::make_shared<ToolGrant>(shared_from_this(), tool_id, workspace_id, std::move(tokens));
}

Result<tool::Tokens> ToolSignIns::Renew(const Context& ctx, int64_t workspace_id, int64_t tool_id,
                                        std::string_view refused) {
  auto lock = RenewingSignIn(tool_id);
  // Held over the refresh as well, so waiting turns find its result in the store. The shared
  // pointer is declared first so that the mutex outlives the guard.
  std::lock_guard held(*lock);
  // Read only once the lock is held: a row read earlier could still show the token that the
  // previous holder has just replaced.
  auto sign_in = ToolSignIn(ctx, workspace_id, tool_id);
  if (!sign_in) return Fail(sign_in.error());
  const tool::Tokens& stored = sign_in->Tokens;
  if (Blank(stored.AccessToken)) return Fail(std::string(kNotConnected));
  // Somebody else renewed already.
  if (stored.AccessToken != refused && !NearlyOver(stored.ExpiresAt)) return stored;
  // Reached when the stored token was refused or is nearly over. The stored grant is left
  // untouched.
  if (Blank(stored.RefreshToken)) return Fail(std::string(kNoRenewal));
  auto d = DiscoveryFor(ctx, sign_in->Settings);
  if (!d) return Fail(d.error());
  const tool::SignIn& s = sign_in->Settings;
  oauthclient::Client client(Entered(s), net_);
  auto got = client.Refresh(ctx, *d, s.ClientID, s.ClientSecret, stored.RefreshToken, Method(s));
  if (!got) return Fail(Errorf("this tool's sign-in could not be renewed: {}", got.error()));
  // Starts from the stored tokens so that who connected the tool, and when, survives a renewal.
  tool::Tokens renewed = stored;
  renewed.AccessToken = got->AccessToken;
  renewed.ExpiresAt = got->ExpiresAt;
  // A service may leave the refresh token out of its answer, and then the old one remains in use;
  // overwriting it with a blank would end later renewals.
  if (!Blank(got->RefreshToken)) renewed.RefreshToken = got->RefreshToken;
  // Stored before it is returned, so that the next turn to take the lock reads the new tokens.
  if (auto r = WriteGrant(ctx, workspace_id, tool_id, sign_in->Stored, renewed); !r) return Fail(r.error());
  return renewed;
}

}  // namespace kuv::app
