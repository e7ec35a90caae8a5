// The network_requests and network_request actions: the page's traffic as
// its recording kept it, and the response bodies the browser still holds.
#include <array>
#include <regex>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "shared/tools/browser/actions.h"

namespace kuv::desktop::tools {

namespace {

using browser::RequestRecord;

// Compares a lowercased copy, so "Fetch" and "XHR" match as well. The cast to unsigned char
// matters because tolower is undefined for negative char values.
bool Dynamic(const std::string& type) {
  std::string t;
  for (char c : type) t += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return t == "fetch" || t == "xhr";
}

// A request with no status yet counts here too, so one still waiting for its answer is listed
// without static: true. Status 404 counts, 304 does not.
bool WentWrong(const RequestRecord& r) { return r.Failed || !r.Status || *r.Status >= 400; }

// An absent status or failure is written as null rather than left out, so an entry has the same
// keys whatever happened to the request.
Json Listing(const RequestRecord& r) {
  return Json{{"index", r.Index},
              {"method", r.Method},
              {"url", r.Url},
              {"type", r.Type},
              {"status", r.Status ? Json(*r.Status) : Json(nullptr)},
              {"statusText", r.StatusText},
              {"failed", r.Failed ? Json(*r.Failed) : Json(nullptr)}};
}

// Answers in one of three shapes: plain text, {"base64": ...} when the browser says the bytes are
// encoded, or {"unavailable": reason}. A failed call becomes data instead of an error, so
// NetworkRequestAction can still return the headers and status it has.
Json ResponseBody(const PageHandle& page, const std::string& request_id) {
  auto body = browser::CdpCallTimed(page.Connection, "Network.getResponseBody", Json{{"requestId", request_id}},
                                    page.SessionId);
  if (!body) return Json{{"unavailable", body.error().Message()}};
  // A reply without a string body gives an empty string, so the caller is never handed a missing
  // value.
  const Json text =
      body->is_object() && body->contains("body") && (*body)["body"].is_string() ? (*body)["body"] : Json("");
  if (body->is_object() && body->value("base64Encoded", false)) return Json{{"base64", text}};
  return text;
}

}  // namespace

ToolResult NetworkRequestsAction(const Json& args, const PageHandle& page) {
  auto statics = FlagField(args, "static");
  auto filter = TextField(args, "filter");
  // Each field has two layers: an empty outer value means the argument had the wrong shape, an
  // empty inner one that it was not given.
  if (!statics || !filter) return ShapeError();
  std::optional<std::regex> pattern;
  if (*filter && !(*filter)->empty()) {
    // std::regex throws on a malformed pattern. Catching it here turns the caller's typing mistake
    // into a refusal that quotes the pattern, before the record is read.
    try {
      pattern.emplace(**filter);
    } catch (const std::regex_error& e) {
      return ToolResult::BadArguments(
          fmt::format("{} is not a usable regular expression: {}", JsonQuote(**filter), e.what()));
    }
  }
  std::vector<RequestRecord> records;
  uint64_t dropped = 0;
  {
    // The matching records are copied under the lock and worked on after it is released, so a slow
    // pattern does not hold up whoever else needs the record.
    std::lock_guard lock(page.Record->Lock());
    const auto& c = page.Record->Content();
    dropped = c.RequestsDropped;
    for (const auto& r : c.Requests) {
      // Requests of documents the page has since left stay out of the list, though
      // NetworkRequestAction can still find them by index while they are kept.
      if (r.Document == c.Document) records.push_back(r);
    }
  }
  Json list = Json::array();
  uint64_t hidden = 0;
  for (const auto& r : records) {
    // This test comes before the pattern, so the hidden count ignores the filter: with five images
    // loaded and a filter of "api", all five are reported as hidden.
    if (!statics->value_or(false) && !Dynamic(r.Type) && !WentWrong(r)) {
      ++hidden;
      continue;
    }
    // The search matches anywhere in the URL; a caller who wants the whole address matched has to
    // anchor the pattern.
    if (pattern && !std::regex_search(r.Url, *pattern)) continue;
    list.push_back(Listing(r));
  }
  Json answer{{"requests", std::move(list)}};
  if (hidden > 0) {
    answer["hidden_static"] = hidden;
    answer["note"] = fmt::format("{} static request{} not shown; pass static: true to see {}.", hidden,
                                 hidden == 1 ? "" : "s", hidden == 1 ? "it" : "them");
  }
  AddRecordNotes(answer, *page.Record, dropped, "requests");
  return ToolResult::Success(std::move(answer));
}

ToolResult NetworkRequestAction(const Json& args, const PageHandle& page) {
  static constexpr std::array<std::string_view, 4> kParts = {"request-headers", "request-body", "response-headers",
                                                             "response-body"};
  auto index = CountField(args, "index", UINT64_MAX);
  auto part = TextField(args, "part");
  if (!index || !part) return ShapeError();
  if (!*index) return ToolResult::BadArguments("no index. Use the number from network_requests to say which one.");
  const std::string p = part->value_or("");
  // An empty part passes this check and falls through to the end of the function, where the whole
  // request is returned.
  if (!p.empty() && std::find(kParts.begin(), kParts.end(), p) == kParts.end()) {
    return ToolResult::BadArguments(
        fmt::format("\"{}\" is not a part of a request. They are {}.", p, fmt::join(kParts, ", ")));
  }
  std::optional<RequestRecord> found;
  uint64_t dropped = 0;
  std::optional<uint64_t> oldest;
  {
    std::lock_guard lock(page.Record->Lock());
    const auto& c = page.Record->Content();
    for (const auto& r : c.Requests) {
      // Copied out, because a pointer into the record would not be protected once the lock is
      // released.
      if (r.Index == **index) found = r;
    }
    dropped = c.RequestsDropped;
    // The first kept entry marks the boundary between numbers that were dropped and numbers still
    // held; the refusal below depends on it.
    if (!c.Requests.empty()) oldest = c.Requests.front().Index;
  }
  if (!found) {
    // Tells a number that never existed from one that was dropped. With 20 dropped and 21 the
    // oldest kept, asking for 5 reports it as no longer kept, while asking for 500 says there is
    // no such request.
    if (dropped == 0 || !oldest || **index >= *oldest) {
      return ToolResult::BadArguments(
          fmt::format("there is no request {}. Use network_requests to see which numbers there are.", **index));
    }
    return ToolResult::BadArguments(fmt::format(
        "request {} is no longer kept: the oldest {} were dropped and this page now remembers from {} onwards", **index,
        dropped, *oldest));
  }
  const auto& r = *found;
  const Json request_body = r.RequestBody ? Json(*r.RequestBody) : Json(nullptr);
  if (p == "request-headers") return ToolResult::Success(Json{{"headers", r.RequestHeaders}});
  if (p == "request-body") return ToolResult::Success(Json{{"body", request_body}});
  if (p == "response-headers") return ToolResult::Success(Json{{"headers", r.ResponseHeaders}});
  // The headers and the request body come from the record alone; only this part and the whole
  // answer below ask the browser, which may no longer hold the body.
  if (p == "response-body") return ToolResult::Success(Json{{"body", ResponseBody(page, r.RequestId)}});
  Json whole = Listing(r);
  whole["mimeType"] = r.MimeType;
  whole["requestHeaders"] = r.RequestHeaders;
  whole["requestBody"] = request_body;
  whole["responseHeaders"] = r.ResponseHeaders;
  whole["responseBody"] = ResponseBody(page, r.RequestId);
  return ToolResult::Success(std::move(whole));
}

}  // namespace kuv::desktop::tools
