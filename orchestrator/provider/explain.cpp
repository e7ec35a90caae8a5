/*
 * Turns an error chain into one class name by trying the known payload types in turn, then an
 * expired deadline. Vendor answers and stream error events all end in FromAnswer, which matches
 * the status and lower-cased text against an ordered list of tests where the first match wins.
 * Apart from that, a process-wide set of model names, guarded by a shared mutex, records which
 * models refused reasoning; a caller recognises such a refusal with IsReasoningRefusal and stores
 * it with RememberReasoningRefusal.
 */
#include "provider/explain.h"

#include <initializer_list>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "base/context.h"
#include "base/json.h"
#include "base/jsonenc.h"
#include "base/text.h"
#include "provider/apierror.h"
#include "provider/outbound/client.h"
#include "provider/provider.h"
#include "provider/wirejson.h"

namespace kuv::provider {

using base::Fail;

namespace {

bool ContainsAny(std::string_view text, std::initializer_list<std::string_view> phrases) {
  for (auto p : phrases) {
    if (text.find(p) != std::string_view::npos) return true;
  }
  return false;
}

// The "error" member of a JSON body, or null.
base::Json ErrorMember(std::string_view body) {
  auto j = base::ParseJson(body);
  if (!j || !j->is_object()) return nullptr;
  auto it = j->find("error");
  return it == j->end() ? base::Json(nullptr) : *it;
}

// std::less<> lets find take a string_view without building a std::string for each lookup.
struct RefusalMemory {
  std::shared_mutex mu;
  std::set<std::string, std::less<>> models;
};

RefusalMemory& Memory() {
  // Allocated once and never deleted, so it stays usable by threads still running while static
  // objects are destroyed at exit.
  static RefusalMemory* m = new RefusalMemory();
  return *m;
}

}  // namespace

// "You have hit your monthly usage limit" passes, while "you hit your rate limit" does not: a rate
// limit is a matter of pace, not of a spent allowance. The phrases are lower case, so the caller
// must lower the text first.
bool AllowanceUsedUp(std::string_view msg) {
  return msg.find("hit your") != std::string_view::npos && msg.find("limit") != std::string_view::npos &&
         msg.find("rate limit") == std::string_view::npos;
}

// The order of the tests is part of the result, as one answer can fit several. A 429 that speaks
// of "maximum context length" is "too_long", and a 429 with "insufficient_quota" is "limit"; only
// a 429 that matches neither reaches "rate". The broad status ranges come last for the same
// reason.
std::string FromAnswer(int status, std::string_view type, std::string_view code, std::string_view message) {
  std::string text = base::AsciiLower(fmt::format("{} {} {}", type, code, message));
  // Kept apart from `text` so that AllowanceUsedUp judges the message alone, without words from
  // the type or code.
  std::string msg = base::AsciiLower(message);
  if (status == 401 || status == 403 ||
      ContainsAny(text, {"authentication_error", "permission_error", "invalid_api_key", "incorrect api key",
                         "failed to authenticate"})) {
    return "key";
  }
  if (ContainsAny(text, {"context_length_exceeded", "context length", "context window", "prompt is too long",
                         "maximum context", "exceeds the maximum length"})) {
    return "too_long";
  }
  if (status == 402 ||
      ContainsAny(text, {"insufficient_quota", "billing_error", "usage limit", "quota", "credit balance",
                         "insufficient balance"}) ||
      AllowanceUsedUp(msg)) {
    return "limit";
  }
  if (status == 429 || ContainsAny(text, {"rate_limit"})) return "rate";
  if (ContainsAny(text, {"safeguards", "content_policy", "content policy", "content_filter"})) return "content";
  if (status == 503 || status == 529 || ContainsAny(text, {"overloaded", "capacity"})) return "busy";
  if (status == 404 || ContainsAny(text, {"not_found_error", "model_not_found", "does not support this model"})) {
    return "model";
  }
  if (status >= 500 || ContainsAny(text, {"api_error", "server_error"})) return "vendor";
  // Below 400 the type has to say the request was invalid: status 0 with "invalid_request_error"
  // is "refused", but a bare 302 falls through to "unknown".
  if ((status >= 400 && status <= 499) || (status < 400 && ContainsAny(text, {"invalid_request_error"}))) {
    return "refused";
  }
  return "unknown";
}

std::string Explain(const base::Error& err) {
  // A stop at the answer's token limit is the vendor doing what it was told,
  // not a failure of the connection: asking again the same way stops again.
  if (base::Is(err, ErrTokenLimit)) return "token_limit";
  // No such path, answered without the vendor's own error body: the
  // address leads to a web server, but not to the vendor's service there.
  const auto not_there = [](int status) { return status == 404 || status == 405; };
  if (auto e = base::As<OpenAIAPIError>(err)) {
    if (not_there(e->Status) && e->Type.empty() && e->Code.empty() && e->Message.empty()) return "address";
    return FromAnswer(e->Status, e->Type, e->Code, e->Message);
  }
  if (auto e = base::As<AnthropicAPIError>(err)) {
    // The raw body decides here: a 404 whose body is an HTML page does not parse, ErrorMember
    // gives null, and the class is "address".
    if (not_there(e->Status) && ErrorMember(e->RawBody).is_null()) return "address";
    std::string message = StrAt(ErrorMember(e->RawBody), "message");
    // A 200 here belongs to the stream that carried the error event, not to the error, so it is
    // passed as no status.
    return FromAnswer(e->Status == 200 ? 0 : e->Status, e->Type, "", message);
  }
  if (auto e = base::As<OpenAIStreamError>(err)) {
    base::Json member = ErrorMember(e->Data);
    return FromAnswer(0, StrAt(member, "type"), StrAt(member, "code"), StrAt(member, "message"));
  }
  if (auto e = base::As<provider::outbound::NetError>(err)) {
    switch (e->Kind) {
      case provider::outbound::NetErrorKind::kCertificate: return "certificate";
      case provider::outbound::NetErrorKind::kLookup:
      case provider::outbound::NetErrorKind::kDial:
      case provider::outbound::NetErrorKind::kTimeout: return "unreachable";
      // Other network kinds go on to the deadline check below.
      default: break;
    }
  }
  if (base::Is(err, base::ErrDeadlineExceeded)) return "unreachable";
  return "unknown";
}

// Needs a word from both lists: "reasoning failed" names the subject but no refusal, and
// "parameter not supported" refuses something else, so both give false.
bool IsReasoningRefusal(const base::Error& err) {
  std::string text = base::AsciiLower(err.Message());
  if (!ContainsAny(text, {"reasoning", "thinking", "budget_tokens"})) return false;
  return ContainsAny(text, {"unsupported", "not supported", "unknown parameter", "unrecognized", "unexpected",
                            "does not support", "is not permitted", "extra inputs are not permitted"});
}

bool RefusesReasoning(std::string_view model) {
  auto& m = Memory();
  std::shared_lock lock(m.mu);
  return m.models.find(model) != m.models.end();
}

void RememberReasoningRefusal(std::string_view model) {
  auto& m = Memory();
  std::unique_lock lock(m.mu);
  // A name already in the set is left as it is, so several tasks may report the same model. Names
  // are never removed.
  m.models.emplace(model);
}

}  // namespace kuv::provider
