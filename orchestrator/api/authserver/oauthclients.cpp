// The administration of the OAuth clients that may act for people: those
// of the caller's workspace, and those that registered themselves, which
// belong to no workspace.
//
// A self-registered client is shared by every workspace, so its redirect
// addresses, its type and its name stay as it registered them: otherwise
// one workspace's administrator could send another workspace's sign-ins,
// and their codes, to an address of their choosing, or have the consent
// page show everyone a name of their choosing. Its status changes, and it
// is deleted, only by someone who holds the route's right in every
// workspace where people hold a good token of it: one workspace does not
// cut off the clients another's people use. A client nobody uses is
// changed from any workspace.
#include "api/authserver/authserver.h"
#include "api/conventions.h"
#include "api/guard/guard.h"
#include "base/json.h"
#include "base/text.h"
#include "oauth/service.h"

namespace kuv::api::authserver {
namespace {

// The one JSON shape behind list, create and update replies. It leaves out ClientSecretHash, so a
// stored secret cannot leave this way; Create and Update put the plain secret beside it in the
// reply that made it.
base::Json NewOAuthClientBody(const model::OAuthClient& c) {
  return base::Json{{"id", c.ID},
                    {"client_id", c.ClientID},
                    {"name", c.Name},
                    {"client_type", c.ClientType},
                    {"redirect_uris", c.RedirectURIs},
                    {"grant_types", c.GrantTypes},
                    {"scopes", c.Scopes},
                    {"is_dcr", c.IsDCR},
                    {"status", c.Status},
                    {"created_at", base::TimeJson(c.CreatedAt)}};
}

// Keeps the order and any duplicates: {" x ", "  ", "x"} becomes {"x", "x"}. The order matters,
// because Update compares the result with the stored list element by element.
std::vector<std::string> TrimNonEmpty(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) {
    std::string_view t = base::TrimSpace(s);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

// A service client signs in through no grant, since Create hands it a token directly, so its list
// is empty. Any other type gets every supported grant; ClientProblems has refused unknown types
// before this is called.
std::vector<std::string> GrantTypesOf(std::string_view type) {
  if (type == "service") return {};
  return oauth::SupportedGrantTypes();
}

// What Create and Update both read from the body. Status counts in Update alone; Create ignores it
// and starts each client as active.
struct OAuthClientRequest {
  std::string Name, ClientType, Status;
  std::vector<std::string> RedirectURIs;
};

// Holds references, so both services must outlive the mounted routes. The handlers dereference the
// request's claims without a check and therefore have to run behind a guard that has set them.
class OAuthClientHandlers {
 public:
  OAuthClientHandlers(app::OAuthClients& clients, app::Permissions& rights) : clients_(clients), rights_(rights) {}

  void List(Request& req, Response& res) {
    auto clients = clients_.ClientList(req.Ctx, guard::ClaimsFrom(req)->WorkspaceID);
    if (!clients) return WriteStoreError(res, clients_.Log(), clients.error());
    base::Json out = base::Json::array();
    for (const auto& c : *clients) {
      // How many workspaces rely on it (someone there holds a good token);
      // their names stay theirs.
      auto used = clients_.WorkspacesUsing(req.Ctx, c.ID);
      // One failed count fails the whole list instead of showing a wrong number. Nothing has been
      // sent yet, as the array is written after the loop.
      if (!used) return WriteStoreError(res, clients_.Log(), used.error());
      base::Json body = NewOAuthClientBody(c);
      body["used_in"] = used->size();
      out.push_back(std::move(body));
    }
    WriteJSON(res, http::status::ok, out);
  }

  // Everything that can be refused is checked before the client is stored. The row keeps only the
  // secret's hash, so this reply is the one chance to read the plain secret of a new confidential
  // client.
  void Create(Request& req, Response& res) {
    auto body = Decode(req, res);
    if (!body) return;
    const auth::Claims& claims = *guard::ClaimsFrom(req);
    if (auto p = ClientProblems(req, *body); !p.empty()) return WriteFieldErrors(res, p);
    auto id = oauth::NewClientID();
    if (!id) return WriteStoreError(res, clients_.Log(), id.error());
    model::OAuthClient c;
    c.WorkspaceID = claims.WorkspaceID;
    c.ClientID = *id;
    c.ClientType = body->ClientType;
    c.Name = std::string(base::TrimSpace(body->Name));
    c.RedirectURIs = body->RedirectURIs;
    c.GrantTypes = GrantTypesOf(c.ClientType);
    c.Scopes = oauth::SupportedScopes();
    c.Status = "active";
    std::string plain_secret;
    // Public and service clients skip this and leave plain_secret empty, which is how the reply
    // below knows to carry no client_secret.
    if (c.ClientType == "confidential") {
      auto secret = oauth::NewClientSecret();
      if (!secret) return WriteStoreError(res, clients_.Log(), secret.error());
      c.ClientSecretHash = std::move(secret->Hash);
      plain_secret = std::move(secret->Plain);
    }
    // When there is no actor the answer has already been written, hence the bare return. It comes
    // before AddClient so that a client is not stored without someone to record for it.
    auto actor = guard::ActingOr(rights_, req, res);
    if (!actor) return;
    if (auto r = clients_.AddClient(req.Ctx, c, *actor); !r) return WriteStoreError(res, clients_.Log(), r.error());
    base::Json out = NewOAuthClientBody(c);
    if (!plain_secret.empty()) out["client_secret"] = plain_secret;
    // The token is issued for the caller's own user and workspace, which is why ClientProblems
    // first asks whether the caller may connect an external agent. It needs the stored client, so
    // it follows AddClient.
    if (c.ClientType == "service") {
      auto token = clients_.Server().IssueServiceToken(req.Ctx, c, claims.UserID, claims.WorkspaceID);
      if (!token) return WriteStoreError(res, clients_.Log(), token.error());
      out["service_token"] = *token;
    }
    WriteJSON(res, http::status::created, out);
  }

  // Replaces the client as a whole: name, type, addresses and status are all read from the body,
  // so a caller sends unchanged values too. A missing status, for instance, is a field error and
  // does not mean "keep it".
  void Update(Request& req, Response& res) {
    auto id = PathID(req, res, "id");
    if (!id) return;
    const auth::Claims& claims = *guard::ClaimsFrom(req);
    auto c = clients_.ClientByID(req.Ctx, claims.WorkspaceID, *id);
    if (!c) return WriteStoreError(res, clients_.Log(), c.error());
    auto body = Decode(req, res);
    if (!body) return;
    // Problems are gathered under their field names and answered together. A later entry for the
    // same field replaces the earlier message.
    auto problems = ClientProblems(req, *body);
    if (body->Status != "active" && body->Status != "disabled") problems["status"] = "must be active or disabled";
    if (c->IsDCR) {
      if (body->ClientType != c->ClientType) problems["client_type"] = "a client that registered itself keeps its type";
      // An exact comparison, order included: stored {a, b} against a sent {b, a} is refused as a
      // change.
      if (body->RedirectURIs != c->RedirectURIs) {
        problems["redirect_uris"] = "a client that registered itself keeps its redirect addresses";
      }
      // Both sides are trimmed, so stray spaces do not count as renaming. The stored name is then
      // left untouched below.
      if (base::TrimSpace(body->Name) != base::TrimSpace(c->Name)) {
        problems["name"] = "a client that registered itself keeps its name";
      }
    }
    if (!problems.empty()) return WriteFieldErrors(res, problems);
    // Asked only when the status really changes; resending a shared client as it stands needs no
    // right elsewhere. It follows the field errors, so an invalid body is answered with those
    // first.
    if (c->IsDCR && body->Status != c->Status && !MayChangeShared(req, res, *c, "oauth-clients:edit")) return;
    std::string plain_secret;
    // The secret follows the type. Confidential to public clears the hash; public to confidential
    // makes a new secret and shows it once; confidential to confidential enters neither branch, so
    // the old secret goes on working and is not shown.
    if (body->ClientType != "confidential") {
      c->ClientSecretHash.clear();
    } else if (c->ClientType != "confidential") {
      auto secret = oauth::NewClientSecret();
      if (!secret) return WriteStoreError(res, clients_.Log(), secret.error());
      c->ClientSecretHash = std::move(secret->Hash);
      plain_secret = std::move(secret->Plain);
    }
    if (!c->IsDCR) c->Name = std::string(base::TrimSpace(body->Name));
    // Must stay below the secret handling, which still needs the stored type to tell a switch to
    // confidential from no change.
    c->ClientType = body->ClientType;
    c->RedirectURIs = body->RedirectURIs;
    c->GrantTypes = GrantTypesOf(c->ClientType);
    c->Status = body->Status;
    auto actor = guard::ActingOr(rights_, req, res);
    if (!actor) return;
    if (auto r = clients_.ChangeClient(req.Ctx, claims.WorkspaceID, *c, *actor); !r) {
      return WriteStoreError(res, clients_.Log(), r.error());
    }
    base::Json out = NewOAuthClientBody(*c);
    if (!plain_secret.empty()) out["client_secret"] = plain_secret;
    WriteJSON(res, http::status::ok, out);
  }

  // The client is loaded before it is removed because only the row tells whether it registered
  // itself and so needs the wider check. A client of the caller's own workspace needs just the
  // route's right.
  void Remove(Request& req, Response& res) {
    auto id = PathID(req, res, "id");
    if (!id) return;
    auto c = clients_.ClientByID(req.Ctx, guard::ClaimsFrom(req)->WorkspaceID, *id);
    if (!c) return WriteStoreError(res, clients_.Log(), c.error());
    if (c->IsDCR && !MayChangeShared(req, res, *c, "oauth-clients:delete")) return;
    if (auto r = clients_.RemoveClient(req.Ctx, guard::ClaimsFrom(req)->WorkspaceID, *id); !r) {
      return WriteStoreError(res, clients_.Log(), r.error());
    }
    res.Write(http::status::no_content, "");
  }

 private:
  // Answers 403 and false unless the caller holds the key in every
  // workspace where people use the client; the token's workspace was
  // checked by the route.
  bool MayChangeShared(Request& req, Response& res, const model::OAuthClient& c, std::string_view key) {
    // Every path that returns false has already written its response, so callers simply return. A
    // failed lookup also ends in false: without knowing who uses the client, no change goes
    // through.
    auto used = clients_.WorkspacesUsing(req.Ctx, c.ID);
    if (!used) {
      WriteStoreError(res, clients_.Log(), used.error());
      return false;
    }
    // With users in workspaces 3 and 7 and a caller from 3, only 7 is left to ask about. A client
    // used nowhere else leaves an empty list.
    std::erase(*used, guard::ClaimsFrom(req)->WorkspaceID);
    auto held = guard::HoldsEverywhere(rights_, req, *used, key);
    if (!held) {
      WriteStoreError(res, clients_.Log(), held.error());
      return false;
    }
    if (!*held) {
      WriteError(res, http::status::forbidden, "forbidden",
                 "people of another workspace use this client, and you may not change it there");
      return false;
    }
    return true;
  }

  // The request with its redirect addresses trimmed and blanks dropped.
  static std::optional<OAuthClientRequest> Decode(Request& req, Response& res) {
    OAuthClientRequest body;
    base::Json redirects;
    if (!DecodeJSON(req, res,
                    JsonFields()
                        .Text("name", body.Name)
                        .Text("client_type", body.ClientType)
                        .Value("redirect_uris", redirects)
                        .Text("status", body.Status))) {
      return std::nullopt;
    }
    // An absent or null list is accepted here and gives no addresses, since iterating a null value
    // visits nothing. Whether that is allowed depends on the type, which ClientProblems decides.
    if (!redirects.is_null() && !redirects.is_array()) {
      WriteError(res, http::status::bad_request, "invalid_request", "malformed JSON body");
      return std::nullopt;
    }
    std::vector<std::string> list;
    for (const auto& v : redirects) {
      if (!v.is_string()) {
        WriteError(res, http::status::bad_request, "invalid_request", "malformed JSON body");
        return std::nullopt;
      }
      list.push_back(v.get<std::string>());
    }
    // Blanks go before validation, so a list holding only spaces counts as empty and fails the "at
    // least one" rule.
    body.RedirectURIs = TrimNonEmpty(list);
    return body;
  }

  // The checks Create and Update share, as messages by field; an empty result means valid. Public
  // and confidential clients need a redirect address, a service client does not.
  FieldErrors ClientProblems(Request& req, const OAuthClientRequest& body) {
    FieldErrors out;
    if (base::TrimSpace(body.Name).empty()) out["name"] = "a name is required";
    if (body.ClientType == "service") {
      // A failed rights lookup is treated like a refusal, so a service client is not made while
      // the right is unknown.
      auto may = rights_.Authorize(req.Ctx, guard::AccessFrom(req), "mcp:connect");
      if (!may || !*may) {
        out["client_type"] =
            "a service token acts as you, and your account is not allowed to connect an external agent";
      }
    } else if (body.ClientType == "public" || body.ClientType == "confidential") {
      if (body.RedirectURIs.empty()) out["redirect_uris"] = "at least one redirect address is required";
    } else {
      out["client_type"] = "must be public, confidential or service";
    }
    return out;
  }

  app::OAuthClients& clients_;
  app::Permissions& rights_;
};

}  // namespace

// The four routes share one handler object. The edit and delete keys here must match those Update
// and Remove pass to MayChangeShared, which leaves the caller's own workspace to the route's
// check.
void MountOAuthClients(const Router& guarded, app::OAuthClients& clients, app::Permissions& rights) {
  auto h = std::make_shared<OAuthClientHandlers>(clients, rights);
  using H = OAuthClientHandlers;
  guard::Permitted(guarded, rights, h, "GET", "/oauth-clients", "oauth-clients:view", &H::List);
  guard::Permitted(guarded, rights, h, "POST", "/oauth-clients", "oauth-clients:create", &H::Create);
  guard::Permitted(guarded, rights, h, "PUT", "/oauth-clients/{id}", "oauth-clients:edit", &H::Update);
  guard::Permitted(guarded, rights, h, "DELETE", "/oauth-clients/{id}", "oauth-clients:delete", &H::Remove);
}

}  // namespace kuv::api::authserver
