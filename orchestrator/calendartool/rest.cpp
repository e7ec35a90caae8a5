/*
 * Sends JSON requests with a bearer token and sorts the outcomes into kinds of error a caller can
 * test for. Call encodes the body, asks the grant for a token, hands both to Send, and after a 401
 * renews the token and sends the same request again. What it returns still has to go through
 * Decode, which judges the remaining statuses and parses the body. The lenient readers then pick
 * members out of the parsed value.
 */
#include "calendartool/rest.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/formescape.h"
#include "base/jsonenc.h"
#include "base/text.h"
#include "calendartool/errors.h"

namespace kuv::calendartool {

RESTAPI::RESTAPI(std::shared_ptr<const Client> client, std::string base, std::shared_ptr<tool::Grant> grant,
                 Fields header)
    : client_(std::move(client)), base_(std::move(base)), grant_(std::move(grant)), header_(std::move(header)) {}

// Sorts by name only: b=1, a=x, b=0 gives "?a=x&b=1&b=0", the two values of b in the order given.
std::string QueryString(const Fields& query) {
  if (query.empty()) return "";
  Fields sorted = query;
  // Stable, so that the values of one name keep their order.
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [name, value] : sorted) {
    out += out.empty() ? "?" : "&";
    out += base::FormEscape(name) + "=" + base::FormEscape(value);
  }
  return out;
}

// Judges no status, so a 401 comes back as an ordinary answer for Call to act on. The path is
// appended as it stands and must already be escaped; the names and values of the query are escaped
// here.
base::Result<RESTAnswer> RESTAPI::Send(const base::Context& ctx, std::string_view method, std::string_view path,
                                       const Fields& query, const std::string& body, const Fields& extra,
                                       std::string_view token) const {
  HTTPRequest req;
  req.Method = std::string(method);
  req.URL = base_ + std::string(path) + QueryString(query);
  req.Body = body;
  req.Limit = kMaxRESTAnswer;
  req.Headers.emplace_back("Authorization", "Bearer " + std::string(token));
  req.Headers.emplace_back("Accept", "application/json");
  if (!body.empty()) req.Headers.emplace_back("Content-Type", "application/json");
  // Appended without replacing anything, so a name that occurs twice goes out as two headers.
  for (const auto& h : header_) req.Headers.push_back(h);
  for (const auto& h : extra) req.Headers.push_back(h);
  auto res = client_->Do(ctx, req);
  if (!res) return base::Fail(base::Errorf("{}: {}", ErrUnreachable, res.error()));
  return RESTAnswer{res->Status, std::move(res->Body)};
}

base::Result<RESTAnswer> RESTAPI::Call(const base::Context& ctx, std::string_view method, std::string_view path,
                                       const Fields& query, const std::optional<base::Json>& body,
                                       const Fields& extra) const {
  // Encoded before a token is asked for, so a body that dump() throws on, such as a string that is
  // not UTF-8, costs neither a token nor a request.
  std::string encoded;
  if (body) {
    try {
      encoded = body->dump();
    } catch (const std::exception& e) {
      return base::Fail(fmt::format("the request could not be written: {}", e.what()));
    }
  }
  if (grant_ == nullptr) {
    return base::Fail(base::Errorf(
        "{}: nobody has signed in to this calendar yet, or the sign-in has ended ({}). Somebody who may use it "
        "signs in on the tool's form in the console",
        ErrRefused, base::Error("the tool has no sign-in")));
  }
  auto token = grant_->Token(ctx);
  if (!token) {
    return base::Fail(base::Errorf(
        "{}: nobody has signed in to this calendar yet, or the sign-in has ended ({}). Somebody who may use it "
        "signs in on the tool's form in the console",
        ErrRefused, token.error()));
  }
  auto answer = Send(ctx, method, path, query, encoded, extra, *token);
  if (!answer) return base::Fail(answer.error());
  if (answer->Status == 401) {
    // The refused token goes along so that a grant shared by several calls can tell whether
    // another call has already replaced it.
    auto renewed = grant_->Renew(ctx, *token);
    if (!renewed) {
      return base::Fail(base::Errorf(
          "{}: the sign-in has ended and could not be renewed ({}). Somebody who may use this calendar signs in "
          "again on the tool's form in the console",
          ErrRefused, renewed.error()));
    }
    answer = Send(ctx, method, path, query, encoded, extra, *renewed);
    if (!answer) return base::Fail(answer.error());
  }
  int status = answer->Status;
  // Still 401 here means the renewed token was refused too; there is no third attempt.
  if (status == 401) {
    return base::Fail(base::Errorf(
        "{}: the provider refused the sign-in. Somebody who may use this calendar signs in again on the tool's "
        "form in the console",
        ErrRefused));
  }
  if (status == 403) return base::Fail(base::Errorf("{}: {}", ErrForbidden, ProviderMessage(status, answer->Body)));
  if (status == 412) {
    return base::Fail(base::Errorf("{}: read it again with event, and make the change to what it is now", ErrChanged));
  }
  // Being told to slow down (429) counts as unreachable, just as a 5xx does.
  if (status == 429 || status >= 500) {
    return base::Fail(base::Errorf("{}: the provider answered {}: {}", ErrUnreachable, status,
                                   ProviderMessage(status, answer->Body)));
  }
  return answer;
}

// `into` is written only after the whole body has been parsed, so it keeps its old value on a
// failure and on an empty answer such as a 204.
base::Result<void> Decode(const RESTAnswer& answer, std::string_view what, base::Json* into) {
  int status = answer.Status;
  if (status >= 200 && status <= 299) {
    if (into == nullptr || answer.Body.empty()) return {};
    auto read = base::ReadJson(answer.Body);
    if (!read) return base::Fail(base::Errorf("could not {}: the answer could not be read: {}", what, read.error()));
    *into = std::move(*read);
    return {};
  }
  if (status == 404 || status == 410) {
    return base::Fail(base::Errorf("{}: {}", ErrNoEvent, ProviderMessage(status, answer.Body)));
  }
  return base::Fail(fmt::format("could not {}: {}", what, ProviderMessage(status, answer.Body)));
}

// The result points into `j` or at the shared null, so `j` must outlive it. The null lets lookups
// be nested without checks in between.
const base::Json& MemberAt(const base::Json& j, const char* key) {
  static const base::Json kNull;
  if (!j.is_object()) return kNull;
  auto it = j.find(key);
  return it == j.end() ? kNull : *it;
}

std::string TextAt(const base::Json& j, const char* key) {
  const base::Json& v = MemberAt(j, key);
  return v.is_string() ? v.get<std::string>() : "";
}

bool FlagAt(const base::Json& j, const char* key) {
  const base::Json& v = MemberAt(j, key);
  return v.is_boolean() && v.get<bool>();
}

// A number written as 3.0 is not an integer to the JSON library and reads as 0.
int NumberAt(const base::Json& j, const char* key) {
  const base::Json& v = MemberAt(j, key);
  return v.is_number_integer() ? v.get<int>() : 0;
}

// Falls back in steps: error.message if it is text and not blank, then the reason phrase, then the
// bare number. A 503 with an HTML page gives "Service Unavailable".
std::string ProviderMessage(int status, std::string_view body) {
  base::Json j = base::ParseJsonValue(body);
  if (j.is_object()) {
    auto e = j.find("error");
    if (e != j.end() && e->is_object()) {
      auto m = e->find("message");
      if (m != e->end() && m->is_string()) {
        std::string_view text = base::TrimSpace(m->get_ref<const std::string&>());
        if (!text.empty()) return std::string(text);
      }
    }
  }
  std::string reason = ReasonPhrase(status);
  return reason.empty() ? std::to_string(status) : reason;
}

}  // namespace kuv::calendartool
