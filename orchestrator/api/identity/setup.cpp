// How far the installation is set up, the desktop program's link token,
// and the page that ends an outside sign-in flow.
#include "api/identity/setup.h"

#include "api/conventions.h"
#include "api/guard/guard.h"
#include "api/identity/identity.h"
#include "base/text.h"
#include "licences/licences.h"

namespace kuv::api::identity {

// The handlers keep `setup` by reference and `link_tokens` as a bare pointer, so both must outlive
// the routes. They dereference guard::ClaimsFrom without a check, so `guarded` must be a router
// whose guard has filled in the claims.
void MountSetup(const Router& guarded, app::SetupState& setup, const auth::TokenService* link_tokens) {
  Router g = guarded;
  g.Get("/licences", [&setup](Request&, Response& res) {
    const auto& all = licences::All();
    // The cause goes to the log only; the client gets a fixed sentence.
    if (!all) {
      setup.Log().Error().Err(all.error()).Msg("the list of open source components could not be read");
      return WriteError(res, http::status::internal_server_error, "server_error",
                        "the list of open source components could not be read");
    }
    base::Json list = base::Json::array();
    for (const auto& c : *all) list.push_back(licences::ToJson(c));
    WriteJSON(res, http::status::ok, base::Json{{"components", std::move(list)}});
  });
  g.Get("/setup", [&setup](Request& req, Response& res) {
    // The workspace comes from the caller's claims, so a request has no way to ask about another
    // one.
    auto p = setup.Progress(req.Ctx, guard::ClaimsFrom(req)->WorkspaceID);
    if (!p) return WriteStoreError(res, setup.Log(), p.error());
    base::Json body = base::Json::object();
    body["ready"] = p->Ready;
    body["has_name"] = p->HasName;
    base::PutOmitEmpty(body, "owner_id", p->OwnerID);
    body["has_vendor"] = p->HasVendor;
    body["has_model"] = p->HasModel;
    base::PutOmitEmpty(body, "gateway_model", p->GatewayModel);
    WriteJSON(res, http::status::ok, body);
  });

  // Without a token service the route is not registered at all, which is why the handler can use
  // the pointer without testing it.
  if (link_tokens != nullptr) {
    g.Post("/link/token", [link_tokens](Request& req, Response& res) {
      std::string device_id;
      if (!DecodeJSON(req, res, JsonFields().Text("device_id", device_id))) return;
      // Trimming serves this test only: "   " is refused, while " pc1 " is passed to
      // IssueLinkToken with its spaces.
      if (base::TrimSpace(device_id).empty()) {
        return WriteFieldErrors(res, {{"device_id", "the application must say which installation it is"}});
      }
      // User, workspace and session are taken from the claims; the device id is the one value the
      // body decides.
      const auth::Claims& c = *guard::ClaimsFrom(req);
      auto issued = link_tokens->IssueLinkToken(c.UserID, c.WorkspaceID, c.SessionID, device_id);
      if (!issued) {
        return WriteError(res, http::status::internal_server_error, "server_error",
                          "the link token could not be issued");
      }
      WriteJSON(res, http::status::ok,
                base::Json{{"token", issued->Token}, {"expires_at", base::TimeJson(issued->ExpiresAt)}});
    });
  }
}

// Builds the whole page as one string with its styles inline, so it needs no second request.
// Title, message, `said` and the closing line are escaped on the way in; `kind` goes into the
// script as it stands, so it must be a plain word without quotes.
void WriteConnectPage(Response& res, http::status status, bool ok, std::string_view title, std::string_view message,
                      std::string_view said, std::string_view where, std::string_view kind) {
  // The colour becomes the CSS variable --mark, which tints the badge, its icon and the quoted box
  // together.
  const std::string colour = ok ? "#16a34a" : "#dc2626";
  const std::string mark = ok ? "<path d=\"M5 10.5 L8.5 14 L15 6.5\"/>" : "<path d=\"M6 6 L14 14 M14 6 L6 14\"/>";
  // `where` is read only on failure and a full stop is added after it: "the tools page" ends the
  // sentence as "try again from the tools page."
  const std::string closing =
      ok ? "This tab can be closed safely." : "Close this tab and try again from " + std::string(where) + ".";
  std::string page =
      "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
      "<title>" +
      EscapeHTML(title) +
      "</title><style>"
      ":root{color-scheme:light dark;--bg:#f8fafc;--card:#fff;--text:#0f172a;--muted:#475569;--mark:" +
      colour +
      "}"
      "@media (prefers-color-scheme:dark){:root{--bg:#0f172a;--card:#1e293b;--text:#f1f5f9;--muted:#94a3b8}}"
      "body{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;background:var(--bg);"
      "color:var(--text);font-family:system-ui,-apple-system,sans-serif}"
      ".card{background:var(--card);border-radius:12px;padding:32px;max-width:420px;margin:16px;text-align:center;"
      "box-shadow:0 1px 3px rgba(0,0,0,.15)}"
      ".badge{width:48px;height:48px;border-radius:50%;margin:0 auto 16px;display:flex;align-items:center;"
      "justify-content:center;background:color-mix(in srgb,var(--mark) 15%,transparent)}"
      ".badge svg{width:24px;height:24px;fill:none;stroke:var(--mark);stroke-width:2;stroke-linecap:round;"
      "stroke-linejoin:round}"
      "h1{font-size:1.25rem;margin:0 0 8px}p{color:var(--muted);margin:8px 0}"
      ".said{text-align:left;border-left:3px solid var(--mark);padding:8px 12px;margin:12px 0;color:var(--text);"
      "background:color-mix(in srgb,var(--mark) 6%,transparent);white-space:pre-wrap}"
      "</style></head><body><div class=\"card\"><div class=\"badge\"><svg viewBox=\"0 0 20 20\">" +
      mark + "</svg></div><h1>" + EscapeHTML(title) + "</h1>";
  // An empty message or `said` leaves out its whole element, so no blank paragraph or empty
  // coloured box appears.
  if (!message.empty()) page += "<p>" + EscapeHTML(message) + "</p>";
  if (!said.empty()) page += "<div class=\"said\">" + EscapeHTML(said) + "</div>";
  page += "<p>" + EscapeHTML(closing) + "</p></div>";
  // A tab opened directly has no opener, and the catch keeps any script error from disturbing the
  // page. Naming the page's own origin as target makes the browser deliver the message only to an
  // opener of that same origin.
  if (!kind.empty()) {
    page += "<script>try{if(window.opener){window.opener.postMessage({source:\"kuv\",kind:\"" + std::string(kind) +
            "\",ok:" + (ok ? "true" : "false") + "},window.location.origin)}}catch(e){}</script>";
  }
  page += "</body></html>\n";
  res.Header.set(http::field::content_type, "text/html; charset=utf-8");
  res.Write(status, std::move(page));
}

}  // namespace kuv::api::identity
