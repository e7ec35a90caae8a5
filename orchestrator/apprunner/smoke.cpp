/*
 * Reads an app's action and route lists over HTTP, checks them, visits the plain GET routes and
 * gathers what goes wrong into one list of failures. Smoke drives it: ReadInto fetches a body or
 * adds a failure, the decoders turn the body into structs through EachEntry, and the rules are
 * then applied to those. A bad answer does not stop the run, so the routes are still read when the
 * actions failed. The end of the context is also reported apart, in Err.
 */
#include "apprunner/smoke.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>

#include <fmt/ranges.h>

#include "base/json.h"
#include "base/jsonenc.h"
#include "base/text.h"
#include "base/utf8.h"

namespace kuv::apprunner {

using base::Context;
using base::Errorf;
using base::Fail;
using base::Json;
using base::Result;

namespace {

// Holds for each read by itself, so a test of many slow routes can last many times as long.
constexpr auto kReadLimit = std::chrono::seconds(10);
// Counts bytes of the trimmed text; the "…" comes on top of it.
constexpr std::size_t kSaidBytes = 300;
constexpr std::string_view kKuvPrefix = "/api/kuv/";

struct Read {
  std::string Body;
  int Status = 0;
  std::string Said;
};

struct Route {
  std::string Method;
  std::string Path;
};

// The member of `obj` with this name, or else one whose name differs only
// in letter case.
const Json* Member(const Json& obj, std::string_view name) {
  // The exact name wins wherever it stands: asked for "name", an object with both "Name" and
  // "name" gives the second.
  if (auto it = obj.find(name); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (base::EqualFoldAscii(it.key(), name)) return &*it;
  }
  return nullptr;
}

// A missing or null member becomes the empty text, which leaves the complaint to the rules checked
// later. The index n counts from 0 and the message from 1, so n = 0 is told as "entry 1".
Result<std::string> TextMember(const Json& obj, std::string_view name, std::size_t n) {
  const Json* v = Member(obj, name);
  if (v == nullptr || v->is_null()) return std::string();
  if (!v->is_string()) return Fail(fmt::format("{} of entry {} is {}, not a text", name, n + 1, v->type_name()));
  return v->get<std::string>();
}

// A JSON list of objects, each handed to `entry`; null is the empty list.
Result<> EachEntry(std::string_view body, const std::function<Result<>(const Json&, std::size_t)>& entry) {
  Json list = base::ParseJsonValue(body);
  if (list.is_discarded()) return Fail("the answer is not JSON");
  if (list.is_null()) return {};
  if (!list.is_array()) return Fail(fmt::format("the answer is {}, not a list", list.type_name()));
  for (std::size_t n = 0; n < list.size(); ++n) {
    const Json& v = list[n];
    // A null entry is handed on as an empty object, so it still yields an action or a route with
    // empty fields.
    if (v.is_null()) {
      if (auto r = entry(Json::object(), n); !r) return r;
      continue;
    }
    if (!v.is_object()) return Fail(fmt::format("entry {} is {}, not an object", n + 1, v.type_name()));
    if (auto r = entry(v, n); !r) return r;
  }
  return {};
}

// One member of the wrong type refuses the whole list; actions decoded before it are dropped with
// it.
Result<std::vector<workshop::ActionInfo>> DecodeActions(std::string_view body) {
  std::vector<workshop::ActionInfo> out;
  auto decoded = EachEntry(body, [&](const Json& v, std::size_t n) -> Result<> {
    workshop::ActionInfo a;
    for (auto [key, into] :
         {std::pair{"name", &a.Name}, {"title", &a.Title}, {"description", &a.Description}, {"group", &a.Group}}) {
      auto t = TextMember(v, key, n);
      if (!t) return Fail(t.error());
      *into = std::move(*t);
    }
    // The input is kept as JSON text. An explicit null therefore becomes the text "null", while a
    // missing member leaves Input as it was.
    if (const Json* input = Member(v, "input")) a.Input = input->dump();
    if (const Json* changes = Member(v, "changes"); changes != nullptr && !changes->is_null()) {
      if (!changes->is_boolean()) return Fail(fmt::format("changes of entry {} is not true or false", n + 1));
      a.Changes = changes->get<bool>();
    }
    out.push_back(std::move(a));
    return {};
  });
  if (!decoded) return Fail(decoded.error());
  return out;
}

Result<std::vector<Route>> DecodeRoutes(std::string_view body) {
  std::vector<Route> out;
  auto decoded = EachEntry(body, [&](const Json& v, std::size_t n) -> Result<> {
    auto method = TextMember(v, "method", n);
    if (!method) return Fail(method.error());
    auto path = TextMember(v, "path", n);
    if (!path) return Fail(path.error());
    out.push_back({std::move(*method), std::move(*path)});
    return {};
  });
  if (!decoded) return Fail(decoded.error());
  return out;
}

// One GET within 10 seconds.
Result<Read> SmokeRead(const Context& ctx, const workshop::Addr& addr, const std::string& path,
                       std::string_view identity) {
  // Derived from ctx, so that the caller's cancelling ends the read as well as the time limit
  // does.
  auto [request, cancel] = base::WithTimeout(ctx, kReadLimit);
  auto answer = workshop::CallApp(request, addr, identity, "GET", path, "");
  cancel();
  if (!answer) {
    // The cause without the call's own words.
    const base::Error cause = answer.error().Causes().empty() ? answer.error() : answer.error().Causes().front();
    return Fail(Errorf("read {}: {}", path, cause));
  }
  return Read{answer->Body, answer->Status, Said(answer->Body)};
}

// Adds the failure of a read that did not work, or gives its body.
std::optional<std::string> ReadInto(const Context& ctx, const workshop::Addr& addr, const std::string& path,
                                    std::string_view identity, std::vector<Failure>& failures) {
  auto read = SmokeRead(ctx, addr, path, identity);
  if (!read) {
    failures.push_back({"GET " + path, 0, "no answer: " + read.error().Message()});
    return std::nullopt;
  }
  // The two lists must answer 200, but a visited route fails from 500 up: a 404 or 401 there is an
  // answer the app chose to give, not a break.
  if (read->Status >= 500 || (path.starts_with(kKuvPrefix) && read->Status != 200)) {
    failures.push_back({"GET " + path, read->Status, read->Said});
    return std::nullopt;
  }
  return std::move(read->Body);
}

}  // namespace

std::string Failure::String() const {
  if (Status == 0) return fmt::format("{}: {}", What, Said);
  return fmt::format("{} answered {}: {}", What, Status, Said);
}

base::Error SmokeError(std::vector<Failure> failures) {
  std::vector<std::string> lines;
  for (const auto& f : failures) lines.push_back("- " + f.String());
  // The lines are finished before the list is moved into the error, where it stays as the payload
  // for callers that want the failures themselves.
  return base::Error::WithPayload(fmt::format("{}", fmt::join(lines, "\n")), std::move(failures));
}

std::string Said(std::string_view body) {
  std::string_view said = base::TrimSpace(body);
  if (said.size() <= kSaidBytes) return std::string(said);
  // Cut before the character that would not fit whole, so that the text
  // stays UTF-8 for the agent and for JSON.
  std::size_t cut = 0;
  // With 299 bytes taken and a two-byte character next, 299 + 2 passes 300 and the cut stays at
  // 299. The max with 1 keeps the loop moving whatever DecodeRune returns.
  while (cut < kSaidBytes) {
    char32_t r = 0;
    const std::size_t n = std::max<std::size_t>(1, base::DecodeRune(said, cut, r));
    if (cut + n > kSaidBytes) break;
    cut += n;
  }
  return fmt::format("{}…", said.substr(0, cut));
}

std::string GroupProblem(std::string_view group, int n) {
  if (group.empty()) {
    return fmt::format(
        "{} actions are offered under no group: name the part of the app they belong to in their file's "
        "offer(\"Group\", ...)",
        n);
  }
  // The limit itself is allowed: 12 actions pass and 13 do not.
  if (n <= kGroupLimit) return "";
  return fmt::format(
      "it holds {} actions, and a group holds at most {} so the agent finds what it needs in a short list: split "
      "its file in two, each offered under a group of its own",
      n, kGroupLimit);
}

SmokeReport Smoke(const Context& ctx, const workshop::Addr& addr, std::string_view actions_identity,
                  std::string_view routes_identity) {
  SmokeReport report;
  auto& failures = report.Failures;
  if (auto body = ReadInto(ctx, addr, "/api/kuv/actions", actions_identity, failures)) {
    auto actions = DecodeActions(*body);
    if (!actions) {
      failures.push_back({"GET /api/kuv/actions", 0, "not a list of actions: " + actions.error().Message()});
      // The failure is noted already; an empty list lets the checks below run over nothing.
      actions = std::vector<workshop::ActionInfo>{};
    }
    std::vector<std::string> groups;
    std::map<std::string, int> counts;
    for (const auto& a : *actions) {
      if (auto problem = workshop::ActionProblem(a.Name, a.Title, a.Description, a.Input, a.Changes, a.Group);
          !problem.empty()) {
        failures.push_back({"the action " + base::Quote(a.Name), 0, problem});
      }
      // Trimmed so that " Notes " and "Notes" count as one group, and a name of blanks counts as
      // no group.
      const std::string group(base::TrimSpace(a.Group));
      // The count is 0 just the first time a group is met, so groups keeps the order of first
      // appearance, which the sorted map would lose.
      if (counts[group]++ == 0) groups.push_back(group);
    }
    for (const auto& group : groups) {
      if (auto problem = GroupProblem(group, counts[group]); !problem.empty()) {
        failures.push_back({"the group " + base::Quote(group), 0, problem});
      }
    }
  }
  auto body = ReadInto(ctx, addr, "/api/kuv/routes", actions_identity, failures);
  if (body) {
    auto routes = DecodeRoutes(*body);
    if (!routes) {
      failures.push_back({"GET /api/kuv/routes", 0, "not a list of routes: " + routes.error().Message()});
    } else {
      // Sorting makes the order of visits and failures independent of how the app lists its
      // routes. Routes with equal paths keep their order, and a path listed twice is visited
      // twice.
      std::stable_sort(routes->begin(), routes->end(), [](const Route& a, const Route& b) { return a.Path < b.Path; });
      for (const auto& r : *routes) {
        // The method must be exactly "GET", so "get" is passed over too. A path with "{" or "*"
        // has a part to be filled in, for which there is no value here.
        if (r.Method != "GET" || r.Path.find_first_of("{*") != std::string::npos) continue;
        ReadInto(ctx, addr, r.Path, routes_identity, failures);  // a failure is among the failures
      }
    }
  }
  // Asked last, so it covers the whole run. Once the context has ended, the remaining reads also
  // leave "no answer" failures, so a caller should look at Err before blaming the app.
  report.Err = ctx.Err();
  return report;
}

}  // namespace kuv::apprunner
