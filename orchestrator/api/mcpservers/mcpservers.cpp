/*
 * Serves the workspace's MCP connections as JSON and ends their OAuth sign-ins with an HTML page.
 * A request on the guarded routes is decoded, checked and sealed here, then handed to
 * app::MCPConnections, which does the storing, syncing and signing in. Handlers and PublicHandlers
 * keep nothing between requests beyond references to shared services. What joins the two is the
 * nonce cookie: Connect sets it in the browser, and Callback reads it back and clears it. Helpers
 * that take the response have already answered when they fail, so their callers just return.
 */
#include "api/mcpservers/mcpservers.h"

#include <fmt/format.h>

#include "api/conventions.h"
#include "api/guard/guard.h"
#include "api/identity/setup.h"
#include "app/vendors.h"
#include "base/text.h"
#include "mcpclient/mcpclient.h"
#include "oauthclient/oauthclient.h"
#include "store/errors/errors.h"

namespace kuv::api::mcpservers {
namespace {

constexpr std::string_view kConsole = "the console";
// Ten minutes to finish signing in. After that the browser drops the cookie and Callback hands on
// an empty nonce.
constexpr int64_t kConnectCookieSeconds = 600;

// One body shape serves both Create and Update. Members start empty, so a secret that is left out
// reads the same as one sent blank, and SealSecrets treats both as not given.
struct ServerRequest {
  std::string Name, URL, AuthType, APIKey, OAuthClientID, OAuthClientSecret, Status;

  // Binds JSON keys to this object's own members, so the object has to outlive the decoding that
  // fills it.
  JsonFields Fields() {
    return JsonFields()
        .Text("name", Name)
        .Text("url", URL)
        .Text("auth_type", AuthType)
        .Text("api_key", APIKey)
        .Text("oauth_client_id", OAuthClientID)
        .Text("oauth_client_secret", OAuthClientSecret)
        .Text("status", Status);
  }
};

// The only shape in which these routes show a connection. Secrets are reduced to has_ flags and
// the sign-in to "connected", so a new secret field in the model must get the same treatment here.
base::Json ServerBody(const model::MCPServer& s) {
  base::Json j = base::Json::object();
  j["id"] = s.ID;
  j["name"] = s.Name;
  j["url"] = s.URL;
  j["auth_type"] = s.AuthType;
  j["has_api_key"] = s.HasAPIKey();
  base::PutOmitEmpty(j, "oauth_client_id", s.OAuthClientID);
  j["has_oauth_client_secret"] = !s.OAuthClientSecret.empty();
  j["connected"] = s.Connected();
  j["status"] = s.Status;
  j["tool_prefix"] = s.ToolPrefix;
  // A connection that has never synced gives an explicit null.
  j["last_synced_at"] = s.LastSyncedAt ? base::TimeJson(*s.LastSyncedAt) : base::Json();
  base::PutOmitEmpty(j, "last_error", s.LastError);
  j["created_at"] = base::TimeJson(s.CreatedAt);
  j["updated_at"] = base::TimeJson(s.UpdatedAt);
  return j;
}

FieldErrors Problems(const app::FieldProblems& problems) {
  FieldErrors out;
  for (const auto& [field, text] : problems) out[field] = text;
  return out;
}

// The cookie that keeps the sign-in's nonce in the browser that began it,
// sent back only to the callback.
std::string ConnectCookie(const Request& req, std::string_view value, int64_t max_age) {
  // Lax lets the cookie travel when the service redirects the browser back here, a top-level
  // navigation from another site; Strict would hold it back and no sign-in could finish. A max_age
  // of 0 makes the browser delete the cookie, which works only because name and path are the same
  // as when it was set.
  std::string c = fmt::format("{}={}; Path={}; Max-Age={}; HttpOnly; SameSite=Lax", app::kMCPConnectCookie, value,
                              app::kMCPCallbackPath, max_age);
  // Decided per request, because browsers generally refuse to store a Secure cookie that arrives
  // over plain HTTP.
  if (CookieSecure(req)) c += "; Secure";
  return c;
}

// Both members are references, so the services have to outlive the routes that hold this object.
struct Handlers {
  app::MCPConnections& mcp;
  app::Permissions& rights;

  // The connection of the path for the caller's workspace; false when it
  // has answered.
  std::optional<model::MCPServer> Load(Request& req, Response& res) {
    auto id = PathID(req, res, "id");
    if (!id) return std::nullopt;
    // The lookup takes the caller's workspace along with the id, so an id alone does not select a
    // record.
    auto s = mcp.ServerByID(req.Ctx, guard::WorkspaceOf(req), *id);
    if (!s) {
      WriteStoreError(res, mcp.Log(), s.error());
      return std::nullopt;
    }
    return std::move(*s);
  }

  // Seals the given secrets into the record; false when it has answered.
  bool SealSecrets(Response& res, const ServerRequest& body, model::MCPServer& s) {
    for (auto [given, into] :
         {std::pair{&body.APIKey, &s.APIKey}, std::pair{&body.OAuthClientSecret, &s.OAuthClientSecret}}) {
      // A blank secret leaves the record's field as it was. Create starts with empty fields, and
      // Update empties them before calling, so after this a filled field means the secret came
      // with this request.
      if (given->empty()) continue;
      auto sealed = mcp.Seal(*given);
      if (!sealed) {
        // The first secret may already be sealed into the record at this point. Nothing is saved,
        // since both callers stop on false.
        WriteStoreError(res, mcp.Log(), sealed.error());
        return false;
      }
      *into = std::move(*sealed);
    }
    return true;
  }

  void List(Request& req, Response& res) {
    auto servers = mcp.ServerList(req.Ctx, guard::WorkspaceOf(req));
    if (!servers) return WriteStoreError(res, mcp.Log(), servers.error());
    // Made an array explicitly so that a workspace without connections answers [] and not null.
    base::Json list = base::Json::array();
    for (const auto& s : *servers) list.push_back(ServerBody(s));
    WriteJSON(res, http::status::ok, base::Json{{"servers", std::move(list)}, {"callback_url", mcp.RedirectURI()}});
  }

  void Create(Request& req, Response& res) {
    ServerRequest body;
    if (!DecodeJSON(req, res, body.Fields())) return;
    model::MCPServer s;
    s.WorkspaceID = guard::WorkspaceOf(req);
    s.Name = std::string(base::TrimSpace(body.Name));
    s.URL = std::string(base::TrimSpace(body.URL));
    s.OAuthClientID = std::string(base::TrimSpace(body.OAuthClientID));
    // Taken exactly as sent, unlike the trimmed fields around it.
    s.AuthType = body.AuthType;
    // Any status in the body is ignored: a connection sent as "disabled" still starts active.
    s.Status = "active";
    // Derived only here. Update leaves it alone, so "CRM Tools" keeps the prefix "crm-tools" after
    // being renamed and its tool names stay stable.
    s.ToolPrefix = app::MCPToolPrefix(s.Name);
    // Checked after trimming, so a name of two blanks counts as missing, and before sealing or
    // saving, so a refused body leaves nothing behind.
    if (auto problems = app::MCPServerProblems(s); !problems.empty()) return WriteFieldErrors(res, Problems(problems));
    if (!SealSecrets(res, body, s)) return;
    auto actor = guard::ActingOr(rights, req, res);
    if (!actor) return;
    if (auto r = mcp.AddServer(req.Ctx, s, *actor); !r) {
      return WriteSaveError(res, mcp.Log(), r.error(), "name", "another connection already uses this name");
    }
    // Reads the record back to answer with what was stored. The connection exists by now, so a
    // failed read falls back to the local copy instead of reporting an error for a creation that
    // succeeded.
    auto stored = mcp.ServerByID(req.Ctx, s.WorkspaceID, s.ID);
    WriteJSON(res, http::status::created, ServerBody(stored ? *stored : s));
  }

  void Update(Request& req, Response& res) {
    auto s = Load(req, res);
    if (!s) return;
    // Copied before the fields are overwritten, because ForgetMovedSecrets needs the old record to
    // compare with the new one.
    const model::MCPServer before = *s;
    ServerRequest body;
    if (!DecodeJSON(req, res, body.Fields())) return;
    app::FieldProblems problems;
    // Collected rather than answered at once, so that a bad status and a bad auth_type are
    // reported together.
    if (body.Status != "active" && body.Status != "disabled") problems["status"] = "must be active or disabled";
    s->Name = std::string(base::TrimSpace(body.Name));
    s->URL = std::string(base::TrimSpace(body.URL));
    s->AuthType = body.AuthType;
    s->OAuthClientID = std::string(base::TrimSpace(body.OAuthClientID));
    s->Status = body.Status;
    for (auto& [field, text] : app::MCPServerProblems(*s)) problems[field] = text;
    if (!problems.empty()) return WriteFieldErrors(res, Problems(problems));
    // The store keeps a secret that is not given again, unless the
    // connection moves to another address.
    s->APIKey.clear();
    s->OAuthClientSecret.clear();
    if (!SealSecrets(res, body, *s)) return;
    auto actor = guard::ActingOr(rights, req, res);
    if (!actor) return;
    if (auto r = mcp.ChangeServer(req.Ctx, *s, *actor); !r) {
      return WriteSaveError(res, mcp.Log(), r.error(), "name", "another connection already uses this name");
    }
    // Runs after the change is saved, so a name refused as taken costs no stored secret. The two
    // flags tell which secrets were entered with this edit and belong to the new address.
    if (auto r = mcp.ForgetMovedSecrets(req.Ctx, before, *s, !s->APIKey.empty(), !s->OAuthClientSecret.empty()); !r) {
      return WriteStoreError(res, mcp.Log(), r.error());
    }
    // Here *s can't stand in for a failed read as it does in Create: its secret fields hold only
    // what was just entered, so a kept key would show as has_api_key false.
    auto stored = mcp.ServerByID(req.Ctx, s->WorkspaceID, s->ID);
    if (!stored) return WriteStoreError(res, mcp.Log(), stored.error());
    WriteJSON(res, http::status::ok, ServerBody(*stored));
  }

  void Delete(Request& req, Response& res) {
    auto id = PathID(req, res, "id");
    if (!id) return;
    if (auto r = mcp.RemoveServer(req.Ctx, guard::WorkspaceOf(req), *id); !r) {
      return WriteStoreError(res, mcp.Log(), r.error());
    }
    res.Write(http::status::no_content, "");
  }

  // Forgets what the connection keeps to reach its service (its API key,
  // its OAuth client secret and its sign-in), which a change cannot: a
  // secret left blank there keeps the stored one.
  void ForgetCredentials(Request& req, Response& res) {
    auto s = Load(req, res);
    if (!s) return;
    if (auto r = mcp.ForgetCredentials(req.Ctx, *s); !r) return WriteStoreError(res, mcp.Log(), r.error());
    res.Write(http::status::no_content, "");
  }

  void Tools(Request& req, Response& res) {
    auto id = PathID(req, res, "id");
    if (!id) return;
    // There is no check that the connection exists; an unknown id gives an empty list, not a 404.
    auto tools = mcp.ServerTools(req.Ctx, guard::WorkspaceOf(req), *id);
    if (!tools) return WriteStoreError(res, mcp.Log(), tools.error());
    // Gives a stable order by comparing bytes, so capitals come before small letters.
    std::sort(tools->begin(), tools->end(), [](const model::Tool& a, const model::Tool& b) { return a.Name < b.Name; });
    base::Json list = base::Json::array();
    for (const auto& t : *tools) list.push_back(model::ToJson(t));
    WriteJSON(res, http::status::ok, list);
  }

  void Sync(Request& req, Response& res) {
    auto id = PathID(req, res, "id");
    if (!id) return;
    auto synced = mcp.Sync(req.Ctx, guard::WorkspaceOf(req), *id);
    // Every failure answers 502, an unknown id included. The cause goes to the log, and only a
    // Limit has a sentence of its own for the caller.
    if (!synced) {
      mcp.Log().Error().Err(synced.error()).Int("mcp_server_id", *id).Msg("mcp sync");
      if (auto limit = base::As<mcpclient::Limit>(synced.error())) {
        return WriteError(res, http::status::bad_gateway, "sync_failed", limit->Sentence);
      }
      return WriteError(res, http::status::bad_gateway, "sync_failed",
                        "the service did not answer; the connection records the reason");
    }
    WriteJSON(res, http::status::ok, model::ToJson(*synced));
  }

  void Connect(Request& req, Response& res) {
    auto id = PathID(req, res, "id");
    if (!id) return;
    auto start = mcp.BeginConnect(req.Ctx, guard::WorkspaceOf(req), guard::AccessFrom(req).UserID, *id);
    if (!start) {
      mcp.Log().Error().Err(start.error()).Int("mcp_server_id", *id).Msg("begin mcp connect");
      // Told apart from other failures because the user can act on it, by entering a client id by
      // hand; hence a 400 with the error's own message.
      if (base::Is(start.error(), oauthclient::ErrNoRegistration)) {
        return WriteError(res, http::status::bad_request, "client_registration_required",
                          oauthclient::ErrNoRegistration.Message());
      }
      return WriteError(res, http::status::bad_gateway, "connect_failed",
                        "the service could not be reached for authorization");
    }
    // The nonce leaves only in the cookie. The JSON carries just the address to open, so the
    // console's script never handles the nonce.
    res.Header.insert(http::field::set_cookie, ConnectCookie(req, start->BrowserNonce, kConnectCookieSeconds));
    WriteJSON(res, http::status::ok, base::Json{{"authorize_url", start->AuthorizeURL}});
  }
};

// The public end of a sign-in and the client-metadata document.
struct PublicHandlers {
  // No signed-in caller is assumed here: Callback works from the query and the cookie alone.
  app::MCPConnections& mcp;

  void Callback(Request& req, Response& res) {
    const std::string state = req.QueryValue("state");
    const std::string code = req.QueryValue("code");
    const std::string error = req.QueryValue("error");
    const std::string description = req.QueryValue("error_description");
    // Looked at before the code, because a refusal usually arrives without one and would otherwise
    // be shown as "Nothing to finish here".
    if (!error.empty()) {
      return identity::WriteConnectPage(res, http::status::bad_request, false, "Not connected",
                                        "The service did not allow the connection.",
                                        description.empty() ? error : description, kConsole, "");
    }
    if (state.empty() || code.empty()) {
      return identity::WriteConnectPage(res, http::status::bad_request, false, "Nothing to finish here",
                                        "This address is the last step of a connection, and there is none under way.",
                                        "", kConsole, "");
    }
    // The nonce is spent with this answer whatever the outcome.
    res.Header.insert(http::field::set_cookie, ConnectCookie(req, "", 0));
    // A missing cookie becomes an empty nonce and is left for CompleteConnect to refuse.
    auto done = mcp.CompleteConnect(req.Ctx, state, code, req.Cookie(app::kMCPConnectCookie).value_or(""));
    if (!done) {
      mcp.Log().Error().Err(done.error()).Msg("complete mcp connect");
      auto remote = base::As<oauthclient::RemoteOAuthError>(done.error());
      return identity::WriteConnectPage(
          res, http::status::bad_request, false, "Not connected", "The connection did not finish.",
          remote && !remote->Reason.empty() ? remote->Reason
                                            : "The connection could not be completed. Start it again from the console.",
          kConsole, "");
    }
    // Finding no tools still counts as connected; only the advice on the page changes.
    identity::WriteConnectPage(res, http::status::ok, true, "Connected to " + done->Server.Name,
                               done->Synced.Offered == 0 ? "No tools were found yet; use Sync in the console."
                                                         : "Its tools are now available to grant in the console.",
                               "", kConsole, "");
  }

  void ClientMetadata(Request&, Response& res) {
    const auto& settings = mcp.Config();
    if (settings.Local) {
      return WriteError(res, http::status::not_found, "not_available",
                        "this installation has no address a remote service could reach");
    }
    // A configured address wins; otherwise the document's own address under BaseURL is its id.
    std::string id =
        settings.ClientMetadataURL.empty() ? app::MCPDocumentURL(settings.BaseURL) : settings.ClientMetadataURL;
    WriteJSON(res, http::status::ok, oauthclient::ToJson(app::MCPClientMetadata(settings.BaseURL, id)));
  }
};

}  // namespace

void MountMCPServers(const Router& guarded, app::MCPConnections& mcp, app::Permissions& rights) {
  // Each route shares ownership of the one handler object, which therefore lives as long as any of
  // them.
  auto h = std::make_shared<Handlers>(Handlers{mcp, rights});
  guard::Permitted(guarded, rights, h, "GET", "/mcp-servers", "mcp-servers:view", &Handlers::List);
  guard::Permitted(guarded, rights, h, "POST", "/mcp-servers", "mcp-servers:create", &Handlers::Create);
  guard::Permitted(guarded, rights, h, "PUT", "/mcp-servers/{id}", "mcp-servers:edit", &Handlers::Update);
  guard::Permitted(guarded, rights, h, "DELETE", "/mcp-servers/{id}", "mcp-servers:delete", &Handlers::Delete);
  guard::Permitted(guarded, rights, h, "DELETE", "/mcp-servers/{id}/credentials", "mcp-servers:edit",
                   &Handlers::ForgetCredentials);
  guard::Permitted(guarded, rights, h, "POST", "/mcp-servers/{id}/sync", "mcp-servers:edit", &Handlers::Sync);
  guard::Permitted(guarded, rights, h, "POST", "/mcp-servers/{id}/connect", "mcp-servers:edit", &Handlers::Connect);
  guard::Permitted(guarded, rights, h, "GET", "/mcp-servers/{id}/tools", "mcp-servers:view", &Handlers::Tools);
}

void MountMCPCallback(Router& root, app::MCPConnections& mcp) {
  auto h = std::make_shared<PublicHandlers>(PublicHandlers{mcp});
  // The route and the cookie's Path use the same constant. If they differed, the browser would not
  // send the nonce back.
  root.Get(app::kMCPCallbackPath, BindTo(h, &PublicHandlers::Callback));
  root.Get(app::kMCPClientMetadataPath, BindTo(h, &PublicHandlers::ClientMetadata));
}

}  // namespace kuv::api::mcpservers
