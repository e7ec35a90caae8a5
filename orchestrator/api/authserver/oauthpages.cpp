// The three server-rendered pages of the authorization server's browser
// flow: sign-in, consent and error. Every inserted value passes through
// EscapeHTML, so a client name holding markup is shown as text.
#include "api/authserver/oauthpages.h"

#include "api/conventions.h"

namespace kuv::api::authserver {
namespace {

// Sent inside each page and not escaped, so it must stay a constant with no inserted values.
constexpr std::string_view kStyle =
    "body{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;background:#0f1115;"
    "color:#e6e8ee;font-family:system-ui,sans-serif}"
    ".card{width:360px;background:#181b22;border:1px solid #262b36;border-radius:12px;padding:32px}"
    "h1{font-size:18px;margin:0 0 12px}p{color:#9aa1af}"
    "label{display:block;margin:12px 0 4px}"
    "input[type=text],input[type=email],input[type=password]{width:100%;box-sizing:border-box;padding:8px;"
    "border:1px solid #313848;border-radius:6px;background:#0f1115;color:#e6e8ee}"
    "button{width:100%;margin-top:12px;padding:10px;border:0;border-radius:6px;background:#4d7cfe;color:#fff;"
    "font-weight:bold;cursor:pointer}button.secondary{background:#262b36}"
    ".error{color:#ff7a7a;font-size:13px}.row{display:flex;align-items:center;gap:8px;margin-top:12px}";

// Escapes the title but inserts the body as it is, because the body is already markup. Whoever
// builds it has to escape each value before it gets here.
std::string Layout(std::string_view title, std::string_view body) {
  return "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"><title>" +
         EscapeHTML(title) + " | KUV</title><style>" + std::string(kStyle) +
         "</style></head><body><div class=\"card\">" + std::string(body) + "</div></body></html>\n";
}

// Takes raw values and escapes both, as they stand inside quoted attributes. Escaping them before
// the call would do it twice and change what the form sends back.
std::string Hidden(std::string_view name, std::string_view value) {
  return "<input type=\"hidden\" name=\"" + EscapeHTML(name) + "\" value=\"" + EscapeHTML(value) + "\">";
}

void Write(Response& res, http::status status, std::string page) {
  res.Header.set(http::field::content_type, "text/html; charset=utf-8");
  // The sign-in and consent pages carry a CSRF value, so no cache may keep a copy and hand it out
  // later.
  res.Header.set(http::field::cache_control, "no-store");
  // No page of another site may show these inside its own and steer the
  // person's clicks on them.
  res.Header.set("Content-Security-Policy", "frame-ancestors 'none'");
  // Says the same to browsers that do not know frame-ancestors.
  res.Header.set("X-Frame-Options", "DENY");
  res.Write(status, std::move(page));
}

}  // namespace

// A scope without a wording of its own appears under its raw name. The result is plain text;
// RenderConsent escapes it.
std::string ScopeLabel(std::string_view scope) {
  if (scope == "mcp") return "Use your account through connected AI tools (MCP)";
  return std::string(scope);
}

// The hidden "next" carries the return address through the POST, so it survives the sign-in step.
// A page with an error message is still answered with 200.
void RenderLogin(Response& res, const LoginPageData& d) {
  std::string body =
      "<h1>Sign in to continue</h1><p>An application is requesting access to your KUV account.</p>"
      "<form method=\"post\" action=\"/oauth2/login\">" +
      Hidden("next", d.Next) + Hidden("csrf", d.CSRF) +
      "<label for=\"email\">Email</label><input type=\"email\" id=\"email\" name=\"email\" required autofocus>"
      "<label for=\"password\">Password</label>"
      "<input type=\"password\" id=\"password\" name=\"password\" required>";
  if (!d.Error.empty()) body += "<p class=\"error\">" + EscapeHTML(d.Error) + "</p>";
  body += "<button type=\"submit\">Sign in</button></form>";
  Write(res, http::status::ok, Layout("Sign in", body));
}

void RenderConsent(Response& res, const ConsentPageData& d) {
  std::string body = "<h1>Authorize " + EscapeHTML(d.ClientName) + "</h1><p><strong>" + EscapeHTML(d.ClientName) +
                     "</strong> is requesting:</p><ul>";
  for (const auto& s : d.Scopes) body += "<li>" + EscapeHTML(s) + "</li>";
  body += "</ul><form method=\"post\" action=\"/oauth2/consent\">";
  // The authorization parameters travel as hidden fields, so the decision is posted together with
  // the request it answers. The map yields them in key order.
  for (const auto& [k, v] : d.Params) body += Hidden(k, v);
  body += Hidden("csrf", d.CSRF);
  // Both buttons submit the same form; the one pressed supplies "action". A browser leaves
  // "remember" out altogether when the box is not ticked.
  body +=
      "<div class=\"row\"><input type=\"checkbox\" id=\"remember\" name=\"remember\">"
      "<label for=\"remember\" style=\"margin:0\">Remember this decision</label></div>"
      "<button type=\"submit\" name=\"action\" value=\"approve\">Allow</button>"
      "<button type=\"submit\" name=\"action\" value=\"deny\" class=\"secondary\">Deny</button></form>";
  Write(res, http::status::ok, Layout("Authorize", body));
}

// A status of 0 means none was given and becomes 400; any other is sent as it is, so 403 stays
// 403.
void RenderErrorPage(Response& res, int status, std::string_view message) {
  std::string body = "<h1>Request error</h1><p>" + EscapeHTML(message) + "</p>";
  Write(res, static_cast<http::status>(status == 0 ? 400 : status), Layout("Error", body));
}

}  // namespace kuv::api::authserver
