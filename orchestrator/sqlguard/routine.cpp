// The rules for stored routines: a routine's body runs out of sight of the
// statement that calls it, and nothing inside it can be hidden, so a call is
// allowed only when everything the routine reads and calls, down the whole
// chain, would be allowed to the agent itself.
#include <map>
#include <set>

#include <fmt/format.h>

#include "base/text.h"
#include "sqlguard/guard.h"
#include "sqlguard/names.h"

namespace kuv::sqlguard {

// The state of one routine decision, owned by the private guard copy that a
// top-level CallAllowed makes.
struct RoutineWalk {
  std::set<std::string> on_path;
  std::map<std::string, std::string> decided;
  std::vector<std::string> route;
  std::string loop;
  std::string final;
};

namespace {

std::string Recursion(const std::vector<std::string>& route, const std::string& key) {
  size_t from = 0;
  for (size_t i = 0; i < route.size(); ++i) {
    if (EqualFold(route[i], key)) {
      from = i;
      break;
    }
  }
  if (route.size() - from == 1) {
    return fmt::format("{} calls itself. Recursive routines are not permitted.", base::Quote(key));
  }
  std::string cycle;
  for (size_t i = from; i < route.size(); ++i) {
    if (i > from) cycle += " calls ";
    cycle += base::Quote(route[i]);
  }
  return fmt::format("{} calls {}. Recursive routines are not permitted.", cycle, base::Quote(key));
}

}  // namespace

Permission Guard::CallAllowed(std::string_view name) const {
  if (!may_call_routines_) {
    return {false,
            fmt::format("You are not permitted to run stored routines, so {} cannot be run.", base::Quote(name))};
  }
  if (walk_) return CallAllowedInWalk(name);
  Guard copy = *this;
  copy.walk_ = std::make_shared<RoutineWalk>();
  return copy.CallAllowedInWalk(name);
}

Permission Guard::CallAllowedInWalk(std::string_view name) const {
  RoutineWalk& w = *walk_;
  std::string key = Lower(name);
  if (auto it = w.decided.find(key); it != w.decided.end()) return {it->second.empty(), it->second};
  if (w.on_path.contains(key)) {
    w.loop = Recursion(w.route, key);
    w.final = w.loop;
    return {false, w.loop};
  }
  w.on_path.insert(key);
  w.route.emplace_back(name);
  Permission p = DecideRoutine(name);
  w.on_path.erase(key);
  w.route.pop_back();
  if (!w.loop.empty()) p = {false, w.loop};
  w.decided[key] = p.Allowed ? std::string() : p.Reason;
  return p;
}

Permission Guard::DecideRoutine(std::string_view name) const {
  std::optional<std::string_view> body = catalog_->Routine(name);
  if (!body) return {false, ChainRefusal("is not a routine available here")};
  if (base::TrimSpace(*body).empty()) {
    return {false, ChainRefusal("has no body available to read, and only routines with a readable SQL body are "
                                "permitted")};
  }
  std::optional<Definition> def = analyzer_->ReadDefinition(*body);
  if (!def) {
    return {false, ChainRefusal(
                       "has a body that could not be read, and only routines with a readable SQL body are permitted")};
  }
  for (const Reference& r : def->Reads) {
    if (!Reaches(r.Name).Allowed) {
      return {false, ChainRefusal(fmt::format("reads {}, which you do not have access to", base::Quote(r.Name)))};
    }
  }
  if (Permission keeps = analyzer_->BodyKeepsPolicy(*this, *body); !keeps.Allowed) {
    return {false, ChainRefusal(keeps.Reason)};
  }
  for (const std::string& callee : def->Calls) {
    if (!IsRoutine(callee)) continue;
    if (Permission p = CallAllowedInWalk(callee); !p.Allowed) return p;
  }
  return {};
}

std::string Guard::ChainRefusal(std::string_view fragment) const {
  RoutineWalk& w = *walk_;
  if (!w.final.empty()) return w.final;
  if (w.route.empty()) return std::string(fragment);
  std::string s = fmt::format("You cannot run {}: it ", base::Quote(w.route.front()));
  for (size_t i = 1; i < w.route.size(); ++i) s += fmt::format("calls {}, which ", base::Quote(w.route[i]));
  s += fragment;
  s += ".";
  w.final = s;
  return s;
}

std::vector<std::string> Guard::HiddenColumnsOf(std::string_view table, const std::vector<std::string>& columns) const {
  std::vector<std::string> out;
  for (const std::string& c : columns) {
    if (MasksColumn(table, c)) out.push_back(fmt::format("{}.{}", table, c));
  }
  return out;
}

Permission Guard::BodyAllowed(std::string_view name, std::string_view verb, const Definition& body) const {
  for (const std::string& callee : body.Calls) {
    if (!IsRoutine(callee)) continue;
    if (Permission p = CallAllowed(callee); !p.Allowed) {
      return {false, fmt::format("{} calls {}. {}", base::Quote(name), base::Quote(callee), p.Reason)};
    }
  }
  for (const Reference& r : body.Reads) {
    if (!Reaches(r.Name).Allowed) {
      return {false,
              fmt::format("{} reads {}, which you do not have access to.", base::Quote(name), base::Quote(r.Name))};
    }
    const std::vector<std::string>* columns = catalog_->Columns(r.Name);
    if (columns == nullptr) {
      return {false, fmt::format("What {} reads cannot be established, so you cannot {} it.", base::Quote(name), verb)};
    }
    std::vector<std::string> hidden = HiddenColumnsOf(r.Name, *columns);
    if (hidden.empty()) continue;
    std::string joined;
    for (size_t i = 0; i < hidden.size(); ++i) joined += (i > 0 ? " and " : "") + hidden[i];
    bool one = hidden.size() == 1;
    return {false, fmt::format("{} reads the hidden {} {}. A value inside a routine cannot be hidden, so you cannot {} "
                               "one that reads {}.",
                               base::Quote(name), one ? "field" : "fields", joined, verb, one ? "it" : "them")};
  }
  return {};
}

}  // namespace kuv::sqlguard
