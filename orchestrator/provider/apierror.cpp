/*
 * Turns failed vendor answers and in-stream error events into base::Error values carrying a typed
 * payload beside a readable text. For a failed answer the body is read once, then feeds both the
 * text and the payload. Parsing is best effort: a body that is not a JSON object with an "error"
 * member still gives an error, with the parsed fields left empty.
 */
#include "provider/apierror.h"

#include <fmt/format.h>

#include "base/json.h"
#include "base/jsonenc.h"
#include "base/text.h"
#include "provider/wirejson.h"

namespace kuv::provider {

using base::Fail;

namespace {

constexpr size_t kMaxErrorBody = 1 << 20;
constexpr size_t kShownBody = 4096;

std::string ReadBody(const base::Context& ctx, provider::outbound::Response& resp) {
  auto body = provider::outbound::ReadAll(ctx, *resp.Body, kMaxErrorBody);
  // A failed read gives an empty body, so the caller still reports the request and its status.
  return body ? *body : std::string();
}

std::string Describe(const provider::outbound::Request& req, int status, std::string_view body) {
  std::string shown(base::TrimSpace(body));
  // Only the text is shortened; the payload is built from the full body.
  if (shown.size() > kShownBody) shown = std::string(base::TruncateRunes(shown, kShownBody)) + "...";
  return fmt::format("{} {}: {} {}", req.Method, base::Quote(req.URL), status, shown);
}

}  // namespace

base::Error OpenAIErrorFrom(const base::Context& ctx, const provider::outbound::Request& req,
                            provider::outbound::Response& resp) {
  std::string body = ReadBody(ctx, resp);
  OpenAIAPIError e{resp.Status, "", "", ""};
  auto j = base::ParseJson(body);
  if (j && j->is_object() && j->contains("error")) {
    const auto& err = (*j)["error"];
    e.Type = StrAt(err, "type");
    e.Code = StrAt(err, "code");
    e.Message = StrAt(err, "message");
    // The error may be a bare string: {"error": "overloaded"} gives Message "overloaded".
    if (err.is_string()) e.Message = err.get<std::string>();
  }
  return base::Error::WithPayload(Describe(req, resp.Status, body), e);
}

base::Error AnthropicErrorFrom(const base::Context& ctx, const provider::outbound::Request& req,
                               provider::outbound::Response& resp) {
  std::string body = ReadBody(ctx, resp);
  AnthropicAPIError e{resp.Status, "", body};
  auto j = base::ParseJson(body);
  if (j && j->is_object() && j->contains("error")) e.Type = StrAt((*j)["error"], "type");
  return base::Error::WithPayload(Describe(req, resp.Status, body), e);
}

base::Error AnthropicStreamError(std::string_view data) {
  AnthropicAPIError e{200, "", std::string(data)};
  auto j = base::ParseJson(data);
  if (j && j->is_object() && j->contains("error")) e.Type = StrAt((*j)["error"], "type");
  return base::Error::WithPayload(fmt::format("received error while streaming: {}", data), e);
}

base::Error OpenAIStreamErrorFrom(std::string_view data) {
  // Without an "error" member the text shows the whole event.
  std::string member(data);
  auto j = base::ParseJson(data);
  if (j && j->is_object() && j->contains("error")) {
    // The replace handler keeps dump from throwing on invalid UTF-8.
    member = (*j)["error"].dump(-1, ' ', false, base::Json::error_handler_t::replace);
  }
  return base::Error::WithPayload(fmt::format("received error while streaming: {}", member),
                                  OpenAIStreamError{std::string(data)});
}

base::Error OpenAIStreamStop(std::string_view type, std::string_view code, std::string text) {
  // Copies `text` into the JSON before the next line moves it away.
  base::Json data{{"error", {{"type", type}, {"code", code}, {"message", text}}}};
  return base::Error::WithPayload(std::move(text), OpenAIStreamError{data.dump()});
}

}  // namespace kuv::provider
