// The HTTP face of the authorization server: the discovery documents, the
// browser flow (authorize, sign-in, consent) with its own sign-in cookie,
// and the endpoints clients call directly (register, token, revoke,
// introspect).
//
// The two forms carry a CSRF value that must equal a cookie of the same
// flow (a double-submitted random value): a page of another site cannot
// read the cookie, so it cannot make a browser sign in or approve.
#include <algorithm>
#include <cctype>
#include <chrono>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "api/authserver/authserver.h"
#include "api/authserver/oauthpages.h"
#include "api/conventions.h"
#include "api/guard/guard.h"
#include "base/base64.h"
#include "base/formescape.h"
#include "base/jsonenc.h"
#include "base/text.h"
#include "crypto/digest.h"
#include "crypto/random.h"
#include "oauth/service.h"

namespace kuv::api::authserver {
namespace {

// Both cookies belong to the browser flow alone: the first holds the sign-in issued by Login and
// read by CurrentSession, the second the value that CsrfHolds compares with the posted form.
// Either can be present without the other, so the handlers test them separately.
constexpr std::string_view kSessionCookie = "kuv_oauth_session";
constexpr std::string_view kCSRFCookie = "kuv_oauth_csrf";
// Two hours. It sets the life of the issued session value as well as the Max-Age of both cookies,
// so a change here moves all of them together.
constexpr std::chrono::seconds kSessionLifetime{7200};
constexpr size_t kRegisterLimit = 65536;
// Login accepts a return target only with this prefix, and Consent builds one from it when the
// sign-in has run out. It has to match the path under which MountOAuth registers Authorize, or
// people could not get back to their request after signing in.
constexpr std::string_view kReturnPrefix = "/oauth2/authorize?";

// A posted form or a query: every pair in order, decoded.
using Form = std::vector<std::pair<std::string, std::string>>;

// The value 0 to 15 of a hex digit in either case, so 'b' gives 11. Any other character gives -1,
// which FormDecode takes as a broken escape.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A form-encoded component: "+" is a blank, "%XX" a byte; nothing for a
// broken escape.
std::optional<std::string> FormDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      // Both digits must lie inside the text, so "%4" at the end fails while "%2F" passes and
      // becomes 2 * 16 + 15 = 47, a slash.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexDigit(s[i + 1]), lo = HexDigit(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Splits at "&" first and decodes afterwards, so an encoded "&" or "=" stays part of its key or
// value. Empty parts are skipped and a part without "=" gets an empty value: "a=1&&b" gives (a, 1)
// and (b, ""). One broken escape refuses the whole text, while empty text is a valid form with no
// pairs.
std::optional<Form> ParseForm(std::string_view text) {
  Form out;
  size_t pos = 0;
  while (pos <= text.size() && !text.empty()) {
    size_t amp = text.find('&', pos);
    std::string_view part = text.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
    if (!part.empty()) {
      // The first "=" divides the pair, so "a=b=c" is the key a with the value "b=c". With no "=",
      // eq is npos and the whole part becomes the key.
      size_t eq = part.find('=');
      auto key = FormDecode(part.substr(0, eq));
      auto value = FormDecode(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1));
      if (!key || !value) return std::nullopt;
      out.emplace_back(std::move(*key), std::move(*value));
    }
    if (amp == std::string_view::npos) break;
    pos = amp + 1;
  }
  return out;
}

// Keys sorted, the order of one key's values kept.
std::string EncodeForm(Form form) {
  // The sort has to be stable for repeated keys to keep their order: b=2, a=1, a=0 comes out as
  // a=1&a=0&b=2.
  std::stable_sort(form.begin(), form.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : form) {
    if (!out.empty()) out += '&';
    out += base::FormEscape(k) + "=" + base::FormEscape(v);
  }
  return out;
}

// The first value wins when a key is repeated. A missing key and an empty value both give an empty
// string, so callers cannot tell them apart.
std::string First(const Form& form, std::string_view key) {
  for (const auto& [k, v] : form) {
    if (k == key) return v;
  }
  return {};
}

// The values are placed by position, so their order must follow the field order of
// oauth::AuthorizeParams. Authorize reads them from the query and Consent from the posted form, so
// both go through the same validation.
oauth::AuthorizeParams AuthorizeParamsFromValues(const Form& f) {
  return {First(f, "client_id"), First(f, "redirect_uri"),   First(f, "response_type"),        First(f, "scope"),
          First(f, "state"),     First(f, "code_challenge"), First(f, "code_challenge_method")};
}

// The way back from AuthorizeParamsFromValues, used to hand the request to the consent page. The
// seven keys must stay the same in both functions, or a parameter would be lost between showing
// the page and receiving its answer.
std::map<std::string, std::string> ParamMap(const oauth::AuthorizeParams& p) {
  return {{"client_id", p.ClientID},
          {"redirect_uri", p.RedirectURI},
          {"response_type", p.ResponseType},
          {"scope", p.Scope},
          {"state", p.State},
          {"code_challenge", p.CodeChallenge},
          {"code_challenge_method", p.CodeChallengeMethod}};
}

// Text that can go into a header: no control characters.
bool HeaderSafe(std::string_view s) {
  // The cast matters where char is signed: bytes from 0x80 up would otherwise be negative, count
  // as below 0x20 and make UTF-8 text fail.
  return std::none_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// One instance serves all the routes and keeps nothing between requests in its own members. What
// must last from one browser step to the next travels in the cookies, the address or the form
// fields.
class OAuthHandlers {
 public:
  OAuthHandlers(app::OAuthClients& clients, app::SignIn& accounts)
      : clients_(clients), accounts_(accounts), svc_(clients.Server()) {}

  void WellKnownAuthServer(Request&, Response& res) {
    // The endpoint addresses are made by appending paths to the issuer, so an issuer ending in a
    // slash would give doubled slashes. The paths repeat those in MountOAuth and must change
    // together with them.
    const std::string& i = svc_.Issuer();
    base::Json doc = base::Json::object();
    doc["issuer"] = i;
    doc["authorization_endpoint"] = i + "/oauth2/authorize";
    doc["token_endpoint"] = i + "/oauth2/token";
    doc["registration_endpoint"] = i + "/oauth2/register";
    doc["revocation_endpoint"] = i + "/oauth2/revoke";
    doc["introspection_endpoint"] = i + "/oauth2/introspect";
    doc["response_types_supported"] = {"code"};
    doc["grant_types_supported"] = oauth::SupportedGrantTypes();
    doc["code_challenge_methods_supported"] = {"S256"};
    doc["token_endpoint_auth_methods_supported"] = {"none", "client_secret_basic", "client_secret_post"};
    doc["scopes_supported"] = oauth::SupportedScopes();
    WriteJSON(res, http::status::ok, doc);
  }

  // Lets a client that knows just the resource find its authorization server: the resource is the
  // issuer's /mcp address, and the issuer itself is listed as the server to ask.
  void WellKnownProtectedResource(Request&, Response& res) {
    const std::string& i = svc_.Issuer();
    base::Json doc = base::Json::object();
    doc["resource"] = i + "/mcp";
    doc["authorization_servers"] = {i};
    doc["bearer_methods_supported"] = {"header"};
    doc["scopes_supported"] = oauth::SupportedScopes();
    WriteJSON(res, http::status::ok, doc);
  }

  // Entered at the start of the flow and again after Login, which redirects back here. Each pass
  // validates the request afresh, then ends in an error, the sign-in form, the consent form or,
  // where consent is already remembered for these scopes, a code at once.
  void Authorize(Request& req, Response& res) {
    auto query = ParseForm(req.Query);
    if (!query) return RenderErrorPage(res, 400, "malformed query");
    oauth::AuthorizeParams p = AuthorizeParamsFromValues(*query);
    auto outcome = svc_.ValidateAuthorize(req.Ctx, p);
    // A Page outcome is shown here and never sent to the redirect address, unlike a Redirect
    // outcome. Both must be ruled out before outcome.Request is dereferenced below.
    if (outcome.Page) return RenderErrorPage(res, outcome.Page->Status, outcome.Page->Description);
    if (outcome.Redirect) return RedirectWithError(res, *outcome.Redirect, p);
    auto session = CurrentSession(req);
    // Two levels are tested: a failed result means the sign-in could not be checked and gives a
    // 500, while an empty optional means nobody is signed in and leads to the form.
    if (!session) return RenderErrorPage(res, 500, "temporary failure");
    // The raw request target is carried as "next", so that after sign-in the browser repeats this
    // very request with all its parameters.
    if (!*session) return ShowLogin(req, res, std::string(req.Raw.target()), "");
    if (svc_.HasConsent(req.Ctx, (*session)->UserID, outcome.Request->Client.ID, outcome.Request->Scopes)) {
      return IssueCodeAndRedirect(req, res, *outcome.Request, **session, p);
    }
    ShowConsent(req, res, *outcome.Request, p);
  }

  void Login(Request& req, Response& res) {
    auto form = ParseForm(req.Raw.body());
    if (!form) return RenderErrorPage(res, 400, "malformed form body");
    std::string next = First(*form, "next");
    // The target comes from the posted form and ends up in the Location header, so it is checked
    // before any use. The prefix keeps the redirect on this server's authorize path, and the
    // control character test keeps a decoded line break such as "%0D%0A" out of the header.
    if (!next.starts_with(kReturnPrefix) || !HeaderSafe(next)) {
      return RenderErrorPage(res, 400, "invalid return target");
    }
    // Tested before the password, so a form without the matching cookie never reaches
    // authentication. The person gets the form again with a usable value and the same target.
    if (!CsrfHolds(req, *form)) return ShowLogin(req, res, next, "This form has expired. Please sign in again.");
    auto user = accounts_.AuthenticateFrom(req.Ctx, First(*form, "email"), First(*form, "password"), PeerIP(req));
    if (!user) return ShowLogin(req, res, next, "Invalid email or password.");
    // The session is issued for a user in one workspace, so an account without any cannot go on.
    // That case is told to the person, whereas other errors are logged and answered with a general
    // 500.
    auto ws = accounts_.ActiveWorkspace(req.Ctx, user->ID);
    if (!ws) {
      if (base::Is(ws.error(), app::ErrNoWorkspace)) {
        return ShowLogin(req, res, next, "This account is not in any workspace yet.");
      }
      clients_.Log().Error().Err(ws.error()).Msg("resolve workspace");
      return RenderErrorPage(res, 500, "temporary failure");
    }
    auto value = clients_.PageSessions().Issue(user->ID, ws->ID, kSessionLifetime);
    if (!value) {
      clients_.Log().Error().Err(value.error()).Msg("issue session");
      return RenderErrorPage(res, 500, "temporary failure");
    }
    res.Header.insert(http::field::set_cookie, Cookie(kSessionCookie, *value));
    // The browser follows with a GET of the authorize address, now carrying the session cookie,
    // and Authorize continues from there.
    res.Header.set(http::field::location, next);
    res.Write(http::status::found, "");
  }

  void Consent(Request& req, Response& res) {
    auto form = ParseForm(req.Raw.body());
    if (!form) return RenderErrorPage(res, 400, "malformed form body");
    oauth::AuthorizeParams p = AuthorizeParamsFromValues(*form);
    // The parameters return through the browser, where they can be altered, so they are validated
    // again rather than taken as what the consent page showed.
    auto outcome = svc_.ValidateAuthorize(req.Ctx, p);
    if (outcome.Page) return RenderErrorPage(res, outcome.Page->Status, outcome.Page->Description);
    if (outcome.Redirect) return RedirectWithError(res, *outcome.Redirect, p);
    auto session = CurrentSession(req);
    if (!session) return RenderErrorPage(res, 500, "temporary failure");
    // The sign-in can run out while the consent page is open. The request is then rebuilt as an
    // authorize address for use after sign-in, without the CSRF value, which would otherwise stand
    // in that address. This comes before the CSRF test so that a person whose two cookies have
    // both expired gets the sign-in form instead of an error.
    if (!*session) {
      Form carried;
      for (const auto& kv : *form) {
        if (kv.first != "csrf") carried.push_back(kv);
      }
      return ShowLogin(req, res, std::string(kReturnPrefix) + EncodeForm(std::move(carried)), "");
    }
    if (!CsrfHolds(req, *form))
      return RenderErrorPage(res, 400, "this form has expired; start again from the application");
    // Anything but an exact "approve" counts as a refusal, a missing field included. The client
    // learns of it through its redirect address.
    if (First(*form, "action") != "approve") {
      return RedirectWithError(res, {"access_denied", "the user denied the request", 302}, p);
    }
    if (First(*form, "remember") == "on") {
      if (auto r =
              svc_.RememberConsent(req.Ctx, (*session)->UserID, outcome.Request->Client.ID, outcome.Request->Scopes);
          !r) {
        // A failure to remember is logged and does not stop the flow, since the approval just
        // given is enough for this code.
        clients_.Log().Error().Err(r.error()).Msg("remember consent");
      }
    }
    IssueCodeAndRedirect(req, res, *outcome.Request, **session, p);
  }

  void Token(Request& req, Response& res) {
    auto form = ParseForm(req.Raw.body());
    if (!form) return WriteOAuthError(res, oauth::ProtoErr("invalid_request", "malformed form body", 400));
    // The pair may come from the Authorization header or the form; Revoke and Introspect obtain it
    // in the same way.
    auto [id, secret] = ClientCredentials(req, *form);
    oauth::TokenParams p{First(*form, "grant_type"),
                         First(*form, "code"),
                         First(*form, "redirect_uri"),
                         First(*form, "code_verifier"),
                         First(*form, "refresh_token"),
                         First(*form, "scope"),
                         id,
                         secret};
    // Refreshes sent together are told from a replay by when each was
    // presented, which is when it arrived, not when a thread took it up.
    if (req.Arrived != std::chrono::steady_clock::time_point{}) {
      p.Waited = std::chrono::steady_clock::now() - req.Arrived;
    }
    auto answer = svc_.Token(req.Ctx, p);
    if (!answer) return WriteOAuthError(res, answer.error());
    // The answer carries tokens, which no cache on the way may keep.
    res.Header.set(http::field::cache_control, "no-store");
    WriteJSON(res, http::status::ok, oauth::ToJson(*answer));
  }

  void Revoke(Request& req, Response& res) {
    auto form = ParseForm(req.Raw.body());
    if (!form) return WriteOAuthError(res, oauth::ProtoErr("invalid_request", "malformed form body", 400));
    auto [id, secret] = ClientCredentials(req, *form);
    if (auto r = svc_.Revoke(req.Ctx, id, secret, First(*form, "token")); !r) return WriteOAuthError(res, r.error());
    res.Write(http::status::ok, "");
  }

  void Introspect(Request& req, Response& res) {
    auto form = ParseForm(req.Raw.body());
    if (!form) return WriteOAuthError(res, oauth::ProtoErr("invalid_request", "malformed form body", 400));
    auto [id, secret] = ClientCredentials(req, *form);
    auto answer = svc_.Introspect(req.Ctx, id, secret, First(*form, "token"));
    if (!answer) return WriteOAuthError(res, answer.error());
    WriteJSON(res, http::status::ok, oauth::ToJson(*answer));
  }

  void RegisterClient(Request& req, Response& res) {
    const std::string& body = req.Raw.body();
    // An oversized body is never parsed and gets the same answer as broken JSON. Exactly 65536
    // bytes still pass.
    auto parsed = body.size() > kRegisterLimit ? std::nullopt : base::ParseJson(body);
    oauth::DCRRequest dcr;
    if (!parsed || !oauth::FromJson(*parsed, dcr)) {
      return WriteError(res, http::status::bad_request, "invalid_client_metadata", "malformed JSON body");
    }
    auto answer = svc_.RegisterClient(req.Ctx, dcr);
    if (!answer) return WriteOAuthError(res, answer.error());
    WriteJSON(res, http::status::created, oauth::ToJson(*answer));
  }

 private:
  std::string Cookie(std::string_view name, std::string_view value) const {
    // SameSite=Lax still sends the cookie when a client's site leads the browser to the authorize
    // page by a link or redirect, but not with a form posted from another site. The path limits it
    // to the /oauth2 routes. The value is written as it is, so it must not contain a semicolon.
    std::string c = std::string(name) + "=" + std::string(value) +
                    "; Path=/oauth2; Max-Age=" + std::to_string(kSessionLifetime.count()) + "; HttpOnly; SameSite=Lax";
    // Browsers do not return a Secure cookie over plain HTTP in general, so the mark depends on
    // the issuer's scheme.
    if (svc_.Issuer().starts_with("https://")) c += "; Secure";
    return c;
  }

  // The signed-in person of this browser, nothing when there is none: no
  // cookie, one that does not verify, or a person who was disabled or left
  // the workspace since signing in (the cookie lives on, their sign-in
  // does not). A failure to tell is an error.
  base::Result<std::optional<auth::Session>> CurrentSession(const Request& req) const {
    auto value = req.Cookie(kSessionCookie);
    if (!value) return std::optional<auth::Session>();
    auto session = clients_.PageSessions().Verify(*value);
    if (!session) return std::optional<auth::Session>();
    // A cookie that verifies shows just who signed in earlier, so the right to act is asked again
    // on each call.
    auto may = svc_.MayAct(req.Ctx, session->UserID, session->WorkspaceID);
    if (!may) {
      clients_.Log().Error().Err(may.error()).Msg("check oauth sign-in");
      return base::Fail(may.error());
    }
    if (!*may) return std::optional<auth::Session>();
    return std::optional<auth::Session>(*session);
  }

  // The CSRF value of this browser: the cookie's, or a new one set now.
  std::string CSRFValue(const Request& req, Response& res) const {
    // An existing value is used again, so forms open in several tabs stay valid together. The
    // cookie is not sent anew and its Max-Age keeps running from when it was first set.
    if (auto have = req.Cookie(kCSRFCookie); have && !have->empty()) return *have;
    auto bytes = crypto::RandomBytes(32);
    // Without random bytes the form gets an empty value and no cookie is set. CsrfHolds refuses an
    // empty cookie, so such a form cannot be submitted with success.
    if (!bytes) return {};
    std::string value = base::Base64URLEncode(*bytes);
    res.Header.insert(http::field::set_cookie, Cookie(kCSRFCookie, value));
    return value;
  }

  static bool CsrfHolds(const Request& req, const Form& form) {
    auto cookie = req.Cookie(kCSRFCookie);
    std::string posted = First(form, "csrf");
    // The test for an empty cookie is needed because First gives an empty string for a missing
    // field, and the two would otherwise be equal.
    return cookie && !cookie->empty() && crypto::SecretsEqual(*cookie, posted);
  }

  void ShowLogin(const Request& req, Response& res, std::string next, std::string error) const {
    // Must run before the response is written, because it may add a Set-Cookie header. ShowConsent
    // keeps the same order.
    std::string csrf = CSRFValue(req, res);
    RenderLogin(res, {std::move(next), std::move(error), std::move(csrf)});
  }

  void ShowConsent(const Request& req, Response& res, const oauth::AuthorizeRequest& granted,
                   const oauth::AuthorizeParams& p) const {
    ConsentPageData d;
    d.ClientName = granted.Client.Name;
    for (const auto& s : granted.Scopes) d.Scopes.push_back(ScopeLabel(s));
    d.Params = ParamMap(p);
    d.CSRF = CSRFValue(req, res);
    RenderConsent(res, d);
  }

  // Basic authorization wins over the posted fields.
  static std::pair<std::string, std::string> ClientCredentials(const Request& req, const Form& form) {
    std::string_view auth = req.Header("Authorization");
    // The scheme name is matched in any case, and its six characters include the blank. A header
    // of another scheme, bad base64 or a pair without a colon falls through to the posted fields.
    if (auth.size() > 6 && base::EqualFoldAscii(auth.substr(0, 6), "basic ")) {
      auto decoded = base::Base64Decode(base::TrimSpace(auth.substr(6)));
      if (decoded) {
        std::string_view pair = *decoded;
        auto colon = pair.find(':');
        if (colon != std::string_view::npos) {
          // Split first, decoded second, so an id may hold an encoded colon: "my%3Aid:s+1" gives
          // the id "my:id" and the secret "s 1". A broken escape makes that half empty and does
          // not fall back to the form.
          return {FormDecode(pair.substr(0, colon)).value_or(""), FormDecode(pair.substr(colon + 1)).value_or("")};
        }
      }
    }
    return {First(form, "client_id"), First(form, "client_secret")};
  }

  // The redirect address with `set` put into its query (same-named keys
  // replaced, keys sorted); nothing when the address does not parse.
  static std::optional<std::string> WithQuery(std::string_view redirect, const Form& set) {
    auto parsed = boost::urls::parse_uri(redirect);
    if (!parsed) return std::nullopt;
    boost::urls::url u(*parsed);
    Form query;
    if (u.has_query()) {
      auto existing = ParseForm(u.encoded_query());
      if (!existing) return std::nullopt;
      query = std::move(*existing);
    }
    for (const auto& [k, v] : set) {
      // All pairs of that name go before the new one is added, so the client cannot read an old
      // "code" or "error" instead of the one set now.
      std::erase_if(query, [&](const auto& kv) { return kv.first == k; });
      query.emplace_back(k, v);
    }
    u.set_encoded_query(EncodeForm(std::move(query)));
    return std::string(u.buffer());
  }

  static void RedirectTo(Response& res, const std::optional<std::string>& location) {
    if (!location) {
      res.Header.set(http::field::content_type, "text/plain; charset=utf-8");
      return res.Write(http::status::bad_request, "invalid redirect");
    }
    res.Header.set(http::field::location, *location);
    res.Write(http::status::found, "");
  }

  void IssueCodeAndRedirect(const Request& req, Response& res, const oauth::AuthorizeRequest& granted,
                            const auth::Session& session, const oauth::AuthorizeParams& p) {
    auto code = svc_.IssueAuthCode(req.Ctx, granted, session.UserID, session.WorkspaceID, p);
    if (!code) {
      clients_.Log().Error().Err(code.error()).Msg("issue auth code");
      // The client still gets an answer through its redirect address. The 500 is not sent to the
      // browser, as RedirectWithError uses the code and description and RedirectTo answers 302.
      return RedirectWithError(res, {"server_error", "temporary failure", 500}, p);
    }
    Form set = {{"code", *code}};
    // The state goes back unchanged so that the client can match the answer to its request, and it
    // is left out when the client sent none.
    if (!p.State.empty()) set.emplace_back("state", p.State);
    RedirectTo(res, WithQuery(p.RedirectURI, set));
  }

  static void RedirectWithError(Response& res, const oauth::Error& err, const oauth::AuthorizeParams& p) {
    Form set = {{"error", err.Code}, {"error_description", err.Description}};
    if (!p.State.empty()) set.emplace_back("state", p.State);
    RedirectTo(res, WithQuery(p.RedirectURI, set));
  }

  // Separates protocol refusals, whose code and description go to the client, from internal
  // errors, whose details go to the log while the client sees a general 500.
  void WriteOAuthError(Response& res, const base::Error& err) {
    auto refusal = oauth::RefusalOf(err);
    if (!refusal) {
      clients_.Log().Error().Err(err).Msg("oauth internal error");
      return WriteError(res, http::status::internal_server_error, "server_error", "temporary failure");
    }
    // A refusal without a status, or one meant for the redirect flow, becomes 400, because this
    // answer has no Location: 302 turns into 400, while 401 stays 401.
    int status = refusal->Status == 0 || refusal->Status == 302 ? 400 : refusal->Status;
    if (refusal->Code == "invalid_client") res.Header.set(http::field::www_authenticate, "Basic realm=\"oauth2\"");
    WriteError(res, static_cast<http::status>(status), refusal->Code, refusal->Description);
  }

  // These are references, so the objects behind them must outlive the routes. The service is the
  // one owned or provided by clients_, and is bound once in the constructor.
  app::OAuthClients& clients_;
  app::SignIn& accounts_;
  oauth::Service& svc_;
};

}  // namespace

void MountOAuth(Router& root, app::OAuthClients& clients, app::SignIn& accounts) {
  auto h = std::make_shared<OAuthHandlers>(clients, accounts);
  // Every route's function holds a copy of the shared pointer, which keeps the handlers alive
  // after MountOAuth returns.
  auto bind = [h](void (OAuthHandlers::*fn)(Request&, Response&)) {
    return [h, fn](Request& req, Response& res) { ((*h).*fn)(req, res); };
  };
  root.Get("/.well-known/oauth-authorization-server", bind(&OAuthHandlers::WellKnownAuthServer));
  root.Get("/.well-known/oauth-protected-resource", bind(&OAuthHandlers::WellKnownProtectedResource));
  Router o = root.Route("/oauth2");
  o.Post("/register", bind(&OAuthHandlers::RegisterClient));
  o.Post("/token", bind(&OAuthHandlers::Token));
  o.Post("/revoke", bind(&OAuthHandlers::Revoke));
  o.Post("/introspect", bind(&OAuthHandlers::Introspect));
  o.Get("/authorize", bind(&OAuthHandlers::Authorize));
  o.Post("/login", bind(&OAuthHandlers::Login));
  o.Post("/consent", bind(&OAuthHandlers::Consent));
}

}  // namespace kuv::api::authserver
