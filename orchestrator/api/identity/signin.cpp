// Sign-in with e-mail and password or, on a local installation, from the
// same computer; refresh through the rotating cookie; workspace switch,
// sign-out, who-am-I and personal settings.
#include <arpa/inet.h>

#include <algorithm>
#include <ctime>
#include <optional>

#include <boost/url/parse.hpp>

#include "api/conventions.h"
#include "api/guard/guard.h"
#include "api/identity/identity.h"
#include "base/text.h"
#include "workshop/cagedpeer.h"

namespace kuv::api::identity {
namespace {

// Setting, reading and clearing the cookie all go through this name; a browser replaces or drops a
// cookie only when name and path match the stored one.
constexpr std::string_view kRefreshCookie = "kuv_refresh";
// The browser sends the cookie only to this path and below: /v1/auth/refresh receives it,
// /v1/me/settings does not.
constexpr std::string_view kRefreshPath = "/v1/auth";

// Formats a time the way the Expires attribute wants it, always in GMT; the epoch gives "Thu, 01
// Jan 1970 00:00:00 GMT". The day and month names follow the process locale, and are English in
// the default C locale.
std::string HTTPDate(base::Time t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  // gmtime_r fills this local struct, where gmtime would share one static buffer between threads.
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// Builds the Set-Cookie value for both setting and clearing, so the attributes stay the same in
// both. Where a browser knows Max-Age it wins over Expires. HttpOnly keeps the token out of reach
// of page scripts.
std::string RefreshCookie(const Request& req, std::string_view value, base::Time expires, int64_t max_age) {
  std::string c = std::string(kRefreshCookie) + "=" + std::string(value) + "; Path=" + std::string(kRefreshPath) +
                  "; Expires=" + HTTPDate(expires) + "; Max-Age=" + std::to_string(max_age) + "; HttpOnly";
  // Browsers generally refuse a Secure cookie that arrives over plain http, so the attribute
  // depends on the request.
  if (CookieSecure(req)) c += "; Secure";
  return c + "; SameSite=Lax";
}

// A cookie is deleted by sending it again already expired: empty value, the epoch as date and a
// Max-Age of 0.
void ClearRefreshCookie(const Request& req, Response& res) {
  res.Header.insert(http::field::set_cookie, RefreshCookie(req, "", base::Time{}, 0));
}

bool LoopbackIP(std::string_view text) {
  std::string s(text);
  in_addr v4{};
  if (::inet_pton(AF_INET, s.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, s.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

// The host of a Host header that is one authority: a name, an IPv4
// address or a bracketed IPv6 address, then at most a port of digits.
// Anything else ("localhost:80@evil.example", a second colon) is nothing.
std::optional<std::string> HostOfAuthority(std::string_view value) {
  // "LocalHost:8080" gives "localhost" and "[::1]:80" gives "::1"; the brackets are dropped so
  // that the result can go straight to LoopbackIP.
  std::string_view host = value, port;
  if (value.starts_with('[')) {
    auto close = value.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = value.substr(1, close - 1);
    std::string_view rest = value.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
    }
    in6_addr v6{};
    // Brackets may hold nothing but an IPv6 address, so "[localhost]" is refused.
    if (::inet_pton(AF_INET6, std::string(host).c_str(), &v6) != 1) return std::nullopt;
  } else {
    // The split is at the first colon, so a second one lands in the port and fails the digit test
    // below: "a:1:2" leaves "1:2". A bare "::1" leaves an empty host and is refused too.
    auto colon = value.find(':');
    if (colon != std::string_view::npos) {
      host = value.substr(0, colon);
      port = value.substr(colon + 1);
    }
    if (host.empty()) return std::nullopt;
    auto name_char = [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    };
    if (!std::all_of(host.begin(), host.end(), name_char)) return std::nullopt;
  }
  // An empty port passes, as all_of is true for an empty range; that is what lets a plain
  // "localhost" through.
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  return base::AsciiLower(host);
}

// Whether the request comes from a program on this computer that reached
// the server directly: a loopback peer, no proxy in between, one Host that
// names this computer (a page on a site that rebinds its name to 127.0.0.1
// sends its own name), and no page of another site behind it.
bool FromThisMachine(const Request& req, const config::Config& cfg) {
  if (!LoopbackIP(PeerIP(req))) return false;
  // Behind a proxy on this computer every caller would look like loopback. The mere presence of
  // one of these headers is enough to refuse, whatever its value.
  for (std::string_view h : {"Forwarded", "X-Forwarded-For", "X-Real-Ip"}) {
    if (req.Has(h)) return false;
  }
  // With two Host headers it would be unclear which one was checked, so none and several are both
  // refused.
  if (req.Raw.count(http::field::host) != 1) return false;
  std::string_view host = req.Header("Host");
  auto name = HostOfAuthority(host);
  if (!name || (*name != "localhost" && !LoopbackIP(*name))) return false;
  if (req.Has("Origin")) {
    std::string_view origin = req.Header("Origin");
    bool own = origin == "http://" + std::string(host) || origin == "https://" + std::string(host);
    bool listed = std::find(cfg.AllowedOrigins.begin(), cfg.AllowedOrigins.end(), origin) != cfg.AllowedOrigins.end();
    if (!own && !listed) return false;
  }
  return true;
}

// "scheme://host[:port]" of an address, lower-cased; empty when it has none.
std::string OriginOf(std::string_view address) {
  auto url = boost::urls::parse_uri(address);
  if (!url || !url->has_authority()) return {};
  std::string origin = base::AsciiLower(url->scheme()) + "://" + base::AsciiLower(url->encoded_host());
  if (url->has_port()) origin += ":" + std::string(url->port());
  return origin;
}

// The routes that act on the refresh cookie alone take no request from a
// page of another site: a browser names the page's origin on every POST,
// and it must be this server (as the browser reached it, or as configured)
// or an origin the configuration allows. A caller that names none (a
// program, not a page) passes.
bool OwnOrigin(const Request& req, const config::Config& cfg) {
  if (!req.Has("Origin")) return true;
  std::string origin = base::AsciiLower(req.Header("Origin"));
  // With no Host or several, this comparison is skipped and only the configured addresses can
  // match.
  if (req.Raw.count(http::field::host) == 1) {
    std::string host = base::AsciiLower(req.Header("Host"));
    if (origin == "http://" + host || origin == "https://" + host) return true;
  }
  // This covers a server whose Host differs from its public address. The test for empty matters:
  // without it an unusable BaseURL would equal an Origin header that is present but empty.
  if (std::string own = OriginOf(cfg.BaseURL); !own.empty() && origin == own) return true;
  return std::any_of(cfg.AllowedOrigins.begin(), cfg.AllowedOrigins.end(),
                     [&](const std::string& allowed) { return base::AsciiLower(allowed) == origin; });
}

void RefuseForeignOrigin(Response& res) {
  WriteError(res, http::status::forbidden, "forbidden", "this request must come from this server's own pages");
}

base::Json WorkspaceBody(const model::Workspace& ws) {
  return base::Json{{"id", ws.ID}, {"slug", ws.Slug}, {"name", ws.Name}};
}

base::Json WorkspaceList(const std::vector<model::Workspace>& list) {
  base::Json out = base::Json::array();
  for (const auto& ws : list) out.push_back(WorkspaceBody(ws));
  return out;
}

// Reduces the workspaces to their ids, in the order given, because UserBody takes ids only.
base::Json SignedInUserBody(const model::User& u, const std::vector<model::Workspace>& workspaces) {
  std::vector<int64_t> ids;
  for (const auto& ws : workspaces) ids.push_back(ws.ID);
  return UserBody(u, ids);
}

// The common ending of login, local sign-in, refresh and workspace switch. The refresh token
// leaves only in the cookie; the body carries the access token, so page scripts see that one
// alone.
void WriteTokens(const Request& req, Response& res, const app::LoginResult& r) {
  // The body holds a live access token, which no cache may keep.
  res.Header.set(http::field::cache_control, "no-store");
  auto now = std::chrono::system_clock::now();
  // Whole seconds, cut off rather than rounded: 59.9 gives 59. A token that ran out 5 seconds ago
  // gives -5, which is raised to 0 below.
  auto max_age = std::chrono::duration_cast<std::chrono::seconds>(r.RefreshTokenExpiresAt - now).count();
  res.Header.insert(http::field::set_cookie,
                    RefreshCookie(req, r.RefreshToken, r.RefreshTokenExpiresAt, std::max<int64_t>(max_age, 0)));
  base::Json body = base::Json::object();
  body["access_token"] = r.AccessToken;
  body["token_type"] = "Bearer";
  // This is a remaining time in seconds, not a date, so the client's clock need not agree with the
  // server's.
  body["expires_in"] = std::chrono::duration_cast<std::chrono::seconds>(r.AccessTokenExpiresAt - now).count();
  body["user"] = SignedInUserBody(r.User, {});
  body["workspace"] = WorkspaceBody(r.Workspace);
  body["workspaces"] = WorkspaceList(r.Workspaces);
  WriteJSON(res, http::status::ok, body);
}

std::string UserAgent(const Request& req) { return std::string(req.Header("User-Agent")); }

// A key the settings can hold: 1 to 191 bytes of UTF-8 text. Anything else
// names no setting and is answered 400.
bool UsableSettingKey(Response& res, std::string_view key) {
  // The size is in bytes: 100 letters of two bytes each make 200 and are refused. On false the
  // answer has been written, and the caller must simply return.
  if (key.empty() || key.size() > 191) {
    WriteError(res, http::status::bad_request, "invalid_request", "a setting key is 1 to 191 characters");
    return false;
  }
  if (!base::ValidUTF8(key)) {
    WriteError(res, http::status::bad_request, "invalid_request", "a setting key is text in UTF-8");
    return false;
  }
  return true;
}

}  // namespace

void MountAuth(Router& v1, const Router& guarded, const SignInServices& services) {
  // Each handler shares this copy, so the caller's struct may go away after mounting; the objects
  // its references point to may not.
  auto a = std::make_shared<const SignInServices>(services);
  v1.Post("/auth/login", [a](Request& req, Response& res) {
    std::string email, password;
    if (!DecodeJSON(req, res, JsonFields().Text("email", email).Text("password", password))) return;
    if (email.empty() || password.empty()) {
      return WriteError(res, http::status::bad_request, "invalid_request", "email and password are required");
    }
    auto r = a->Accounts.Login(req.Ctx, email, password, UserAgent(req), PeerIP(req));
    if (!r) {
      // One answer serves for this error, without saying whether the address or the password was
      // wrong.
      if (base::Is(r.error(), app::ErrInvalidCredentials)) {
        return WriteError(res, http::status::unauthorized, "invalid_credentials", "invalid email or password");
      }
      if (base::Is(r.error(), app::ErrNoWorkspace)) {
        return WriteError(res, http::status::forbidden, "no_workspace",
                          "this account is not in any workspace yet. An administrator has to add it to one.");
      }
      return WriteStoreError(res, a->People.Log(), r.error());
    }
    WriteTokens(req, res, *r);
  });

  v1.Post("/auth/refresh", [a](Request& req, Response& res) {
    // A browser attaches the cookie by itself, so the origin is checked before the token is read
    // or used.
    if (!OwnOrigin(req, a->Config)) return RefuseForeignOrigin(res);
    auto token = req.Cookie(kRefreshCookie);
    // An empty cookie counts as none.
    if (!token || token->empty()) {
      return WriteError(res, http::status::unauthorized, "invalid_grant", "no active session");
    }
    auto r = a->Accounts.Refresh(req.Ctx, *token, UserAgent(req), PeerIP(req));
    if (!r) {
      // Only a rejected token clears the cookie. After a store failure it stays, so the browser
      // can try again with the same one.
      if (base::Is(r.error(), app::ErrInvalidRefreshToken)) {
        ClearRefreshCookie(req, res);
        return WriteError(res, http::status::unauthorized, "invalid_grant", "invalid or expired refresh token");
      }
      return WriteStoreError(res, a->People.Log(), r.error());
    }
    WriteTokens(req, res, *r);
  });

  v1.Post("/auth/logout", [a](Request& req, Response& res) {
    if (!OwnOrigin(req, a->Config)) return RefuseForeignOrigin(res);
    if (auto token = req.Cookie(kRefreshCookie); token && !token->empty()) {
      // On failure the handler returns before clearing the cookie, so the browser still holds the
      // token and can repeat the sign-out. Without a cookie the call succeeds with 204, so signing
      // out twice does no harm.
      if (auto r = a->Accounts.Logout(req.Ctx, *token); !r) return WriteStoreError(res, a->People.Log(), r.error());
    }
    ClearRefreshCookie(req, res);
    res.Write(http::status::no_content, "");
  });

  // Decided once, at mounting: any other installation does not have this route.
  if (a->Config.Local()) {
    v1.Post("/auth/local", [a](Request& req, Response& res) {
      if (!FromThisMachine(req, a->Config)) {
        return WriteError(res, http::status::forbidden, "not_local",
                          "this sign-in only answers the computer it is running on");
      }
      // Apps and their builds run on this computer too; they are not the
      // person.
      if (workshop::FromCage(req.RemoteAddr)) {
        return WriteError(res, http::status::forbidden, "not_local",
                          "this sign-in does not answer apps and their builds");
      }
      const auto& cfg = a->Config;
      // Address and password must be picked by the same condition, or one account's address would
      // be tried with the other's password.
      const std::string& email = cfg.Dev ? cfg.DevSignInEmail : cfg.PersonalOwnerEmail;
      const std::string& password = cfg.Dev ? cfg.DevSignInPassword : cfg.PersonalOwnerSecret;
      // An empty password means there is nothing to sign in with yet; 503 tells the client to try
      // later instead of reporting wrong credentials.
      if (password.empty()) {
        return WriteError(res, http::status::service_unavailable, "not_ready",
                          "this installation has not finished setting itself up");
      }
      // The caller typed no credentials, so a failure here does not get login's "invalid email or
      // password" answer.
      auto r = a->Accounts.Login(req.Ctx, email, password, UserAgent(req), PeerIP(req));
      if (!r) return WriteStoreError(res, a->People.Log(), r.error());
      WriteTokens(req, res, *r);
    });
  }

  // The routes below use the claims and the admitted caller without a null check, so they belong
  // on the guarded router only.
  Router g = guarded;
  g.Get("/auth/me", [a](Request& req, Response& res) {
    const auth::Claims& c = *guard::ClaimsFrom(req);
    const app::Admitted& caller = *guard::CallerOf(req);
    const auto& perms = caller.Keys;
    auto workspaces = a->People.WorkspacesOf(req.Ctx, c.UserID);
    if (!workspaces) return WriteStoreError(res, a->People.Log(), workspaces.error());
    base::Json body = base::Json::object();
    body["user"] = SignedInUserBody(caller.Person, *workspaces);
    // Starting from an empty array makes a caller without permissions get [] and not null.
    body["permissions"] = base::Json::array();
    for (const auto& p : *perms) body["permissions"].push_back(p);
    // Stays null when the workspace in the claims is not among those just read, for instance after
    // the person was removed from it; clients must expect that.
    body["workspace"] = nullptr;
    for (const auto& ws : *workspaces) {
      if (ws.ID == c.WorkspaceID) body["workspace"] = WorkspaceBody(ws);
    }
    body["workspaces"] = WorkspaceList(*workspaces);
    body["apps"] = a->RunsApps;
    WriteJSON(res, http::status::ok, body);
  });

  g.Post("/auth/workspace", [a](Request& req, Response& res) {
    int64_t workspace_id = 0;
    if (!DecodeJSON(req, res, JsonFields().Int("workspace_id", workspace_id))) return;
    // 0 is also the starting value, so it stands for "not given" and cannot name a workspace.
    if (workspace_id == 0) {
      return WriteError(res, http::status::bad_request, "invalid_request", "workspace_id is required");
    }
    const auth::Claims& c = *guard::ClaimsFrom(req);
    // The user comes from the claims and a missing cookie is passed as an empty token. Membership
    // is not tested here; SwitchWorkspace reports it as ErrNotMember.
    auto r = a->Accounts.SwitchWorkspace(req.Ctx, c.UserID, workspace_id, req.Cookie(kRefreshCookie).value_or(""),
                                         UserAgent(req), PeerIP(req));
    if (!r) {
      if (base::Is(r.error(), app::ErrNotMember)) {
        return WriteError(res, http::status::forbidden, "forbidden", "you are not a member of that workspace");
      }
      return WriteStoreError(res, a->People.Log(), r.error());
    }
    // The claims carry the workspace id, so the switch takes effect for the client only through
    // the new tokens.
    WriteTokens(req, res, *r);
  });

  g.Get("/auth/workspaces", [a](Request& req, Response& res) {
    auto list = a->People.WorkspacesOf(req.Ctx, guard::ClaimsFrom(req)->UserID);
    if (!list) return WriteStoreError(res, a->People.Log(), list.error());
    WriteJSON(res, http::status::ok, WorkspaceList(*list));
  });

  g.Get("/me/settings", [a](Request& req, Response& res) {
    auto all = a->People.SettingsOf(req.Ctx, guard::ClaimsFrom(req)->UserID);
    if (!all) return WriteStoreError(res, a->People.Log(), all.error());
    // The map puts the keys in byte order, and if a key came twice the later value would win.
    std::map<std::string, std::string> sorted;
    for (const auto& s : *all) sorted[s.Key] = s.Value;
    base::Json body = base::Json::object();
    for (const auto& [k, v] : sorted) body[k] = v;
    WriteJSON(res, http::status::ok, body);
  });

  g.Put("/me/settings/{key}", [a](Request& req, Response& res) {
    std::string value;
    // The body is decoded before the key is checked, so a request with both wrong hears about the
    // body first.
    if (!DecodeJSON(req, res, JsonFields().Text("value", value))) return;
    std::string key = req.Param("key");
    if (!UsableSettingKey(res, key)) return;
    if (auto r = a->People.SetSetting(req.Ctx, guard::ClaimsFrom(req)->UserID, key, value); !r) {
      return WriteStoreError(res, a->People.Log(), r.error());
    }
    res.Write(http::status::no_content, "");
  });

  g.Delete("/me/settings/{key}", [a](Request& req, Response& res) {
    const std::string key = req.Param("key");
    // A key that is not UTF-8 cannot have been set: nothing to remove.
    if (!base::ValidUTF8(key)) return res.Write(http::status::no_content, "");
    // The length limit of UsableSettingKey is not applied here: a key of 300 bytes goes on to
    // RemoveSetting.
    if (auto r = a->People.RemoveSetting(req.Ctx, guard::ClaimsFrom(req)->UserID, key); !r) {
      return WriteStoreError(res, a->People.Log(), r.error());
    }
    res.Write(http::status::no_content, "");
  });
}

}  // namespace kuv::api::identity
