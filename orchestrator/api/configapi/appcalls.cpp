// The requests a running app makes of the server for the person using it:
// a question for the person's assistant and the use of one of its tools.
// Both carry the identity token the app was given with the request it is
// serving, and are answered on the port apps reach the server at.
#include <string>

#include "api/configapi/configapi.h"
#include "app/appdoor.h"
#include "app/apptoolbox.h"
#include "base/jsonenc.h"
#include "base/text.h"

namespace kuv::api::configapi {

namespace {

constexpr std::size_t kMaxQuestion = 20000;
constexpr std::size_t kMaxInput = 1 << 20;
constexpr std::string_view kIdentityHeader = "X-KUV-Identity";

// The "error" sentence of a failed tool's answer.
std::string ToolWords(std::string_view content) {
  auto j = base::ParseJsonValue(content);
  if (j.is_object()) {
    auto it = j.find("error");
    if (it != j.end() && it->is_string() && !it->get<std::string>().empty()) return it->get<std::string>();
  }
  return "the tool could not do it";
}

// The whole body, or nothing when it passes the limit or cannot be read.
std::optional<std::string> WholeBody(Request& req) {
  std::string body;
  char buf[16 * 1024];
  for (;;) {
    auto n = req.Body->Read(buf, sizeof buf);
    if (!n) return std::nullopt;
    if (*n == 0) return body;
    body.append(buf, *n);
  }
}

}  // namespace

void MountAppCalls(Router& root, app::AppToolbox& tools, logging::Logger log) {
  root.Post("/apps/{handle}/ask", [&tools, log](Request& req, Response& res) {
    std::string question;
    if (!DecodeJSON(req, res, JsonFields().Text("question", question))) return;
    if (base::TrimSpace(question).empty() || base::RuneCount(question) > kMaxQuestion) {
      return WriteFieldErrors(res, {{"question", "is required, and at most 20000 characters"}});
    }
    const std::string handle = req.Param("handle");
    auto answer = tools.Ask(req.Ctx, handle, req.Header(kIdentityHeader), question);
    if (!answer) {
      if (base::Is(answer.error(), app::ErrAppMayNotAct)) {
        return WriteError(res, http::status::forbidden, "forbidden", "this app may not ask for this person now");
      }
      log.Warn().Err(answer.error()).Str("app", handle).Msg("an app's question could not be answered");
      return WriteError(res, http::status::bad_gateway, "unavailable", "the assistant could not answer just now");
    }
    WriteJSON(res, http::status::ok, base::Json{{"answer", *answer}});
  });

  root.Stream(
      "/apps/{handle}/tools/{tool}",
      [&tools, log](Request& req, Response& res) {
        auto body = WholeBody(req);
        if (!body) return WriteFieldErrors(res, {{"input", "is at most 1 MB"}});
        if (base::TrimSpace(*body).empty()) *body = "{}";
        auto input = base::ParseJsonValue(*body);
        if (!input.is_object()) return WriteFieldErrors(res, {{"input", "is a JSON object: the tool's input"}});
        const std::string handle = req.Param("handle");
        const std::string tool = req.Param("tool");
        auto result = tools.UseTool(req.Ctx, handle, req.Header(kIdentityHeader), tool, *body);
        if (!result) {
          if (base::Is(result.error(), app::ErrAppMayNotAct)) {
            return WriteError(res, http::status::forbidden, "forbidden",
                              "this app may not use a tool for this person now");
          }
          if (base::Is(result.error(), app::ErrNoSuchAppTool)) {
            return WriteError(res, http::status::not_found, "not_found",
                              fmt::format("this app has no tool called {}", tool));
          }
          log.Warn().Err(result.error()).Str("app", handle).Str("tool", tool).Msg("an app's tool could not be used");
          return WriteError(res, http::status::bad_gateway, "unavailable", "the tool could not be used just now");
        }
        if (result->Err == tool::kBadArguments) {
          return WriteError(res, http::status::bad_request, "invalid_input", ToolWords(result->Content));
        }
        if (!result->Err.empty()) {
          return WriteError(res, http::status::bad_gateway, "tool_failed", ToolWords(result->Content));
        }
        res.Header.set(http::field::content_type, "application/json");
        res.Write(http::status::ok, result->Content);
      },
      kMaxInput);
}

}  // namespace kuv::api::configapi
