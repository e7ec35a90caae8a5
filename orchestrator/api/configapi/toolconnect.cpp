// The sign-in of a custom tool that acts at a service as a person: begin
// it, forget its grant, and the public callback where the service sends
// the person back, ending in a page in that browser window.
#include <fmt/format.h>

#include "api/configapi/confighandlers.h"
#include "api/identity/setup.h"
#include "oauthclient/oauthclient.h"

namespace kuv::api::configapi {
namespace {

constexpr std::string_view kWhere = "the tool";
constexpr std::string_view kKind = "tool-connect";
// Shown both for a state that cannot be opened and for a browser that does not hold the nonce; the
// log entries tell the two apart.
constexpr std::string_view kNotOurs = "That sign-in took too long, or it was not started here.";

// The service's own reason when it gave one, else the error's text.
std::string ServiceWords(const base::Error& err) {
  auto remote = base::As<oauthclient::RemoteOAuthError>(err);
  return remote && !remote->Reason.empty() ? remote->Reason : err.Message();
}

void NotConnected(Response& res, std::string_view message, std::string_view detail) {
  identity::WriteConnectPage(res, http::status::bad_request, false, "Not connected", message, detail, kWhere, kKind);
}

// Holds the sign-ins by reference, so they must outlive the router that keeps this handler.
struct CallbackHandlers {
  app::ToolSignIns& sign_ins;
  logging::Logger log;

  void Callback(Request& req, Response& res) {
    const std::string state = req.QueryValue("state");
    const std::string code = req.QueryValue("code");
    const std::string error = req.QueryValue("error");
    const std::string description = req.QueryValue("error_description");
    // Looked at first because a service that refuses sends an error and no code. Tested later,
    // such a refusal would be told as "Nothing to finish here".
    if (!error.empty()) {
      return NotConnected(res, "The service did not allow the sign-in.", description.empty() ? error : description);
    }
    if (state.empty() || code.empty()) {
      return identity::WriteConnectPage(
          res, http::status::bad_request, false, "Nothing to finish here",
          "This address is the last step of a sign-in, and there is no sign-in under way.", "", kWhere, kKind);
    }
    auto opened = sign_ins.OpenToolState(state);
    if (!opened) {
      log.Error().Err(opened.error()).Msg("open tool connect state");
      return NotConnected(res, kNotOurs, "");
    }
    // The browser's nonce is spent with this answer whatever the outcome.
    res.Header.insert(http::field::set_cookie, ToolConnectCookie(sign_ins.ToolRedirectURI(), "", 0));
    // A browser without the cookie is passed on as an empty nonce. The code is handed over for
    // completion only after this accepts, so a link opened in another browser does not finish the
    // sign-in.
    if (!sign_ins.Accept(*opened, req.Cookie(app::kToolConnectCookie).value_or(""))) {
      log.Error()
          .Int("tool_id", opened->SubjectID)
          .Msg("open tool connect state: not begun in this browser, or already used");
      return NotConnected(res, kNotOurs, "");
    }
    if (auto done = sign_ins.CompleteToolConnect(req.Ctx, code, *opened); !done) {
      log.Error().Err(done.error()).Int("tool_id", opened->SubjectID).Msg("complete tool connect");
      return NotConnected(res, "The sign-in did not finish.", ServiceWords(done.error()));
    }
    identity::WriteConnectPage(res, http::status::ok, true, "Connected",
                               "The tool can now act at the service as you. Nothing else is needed here.", "", kWhere,
                               kKind);
  }
};

}  // namespace

// A max_age of 0 makes the browser drop the cookie, which works only because name and path are the
// same as when it was set. SameSite=Lax still lets it come along when the service sends the person
// back by a top-level GET.
std::string ToolConnectCookie(std::string_view redirect, std::string_view nonce, int64_t max_age) {
  std::string c = fmt::format("{}={}; Path={}; Max-Age={}; HttpOnly; SameSite=Lax", app::kToolConnectCookie, nonce,
                              app::kToolConnectCookiePath, max_age);
  // Added only for an https address, because a browser may refuse a Secure cookie over plain http
  // and the callback would then find no nonce.
  if (redirect.starts_with("https://")) c += "; Secure";
  return c;
}

void MountToolCallback(Router& root, app::ToolSignIns& sign_ins, logging::Logger log) {
  // The route keeps the handler alive through this shared pointer.
  auto h = std::make_shared<CallbackHandlers>(CallbackHandlers{sign_ins, std::move(log)});
  root.Get(std::string(app::kToolCallbackPath), BindTo(h, &CallbackHandlers::Callback));
}

}  // namespace kuv::api::configapi
