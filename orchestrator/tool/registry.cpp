/*
 * Holds registered tools in a map ordered by name, behind a shared mutex: Register locks it
 * exclusively, the readers share it. Readers return copies, so their results stay usable once the
 * lock is released. Load gathers the schemas and functions of the chosen tools into a Loadout,
 * whose Schema and CardFor then work without the registry or its lock.
 */
#include "tool/registry.h"

#include <algorithm>
#include <mutex>
#include <set>

#include "base/text.h"

namespace kuv::tool {
namespace {

void SortByName(std::vector<Schema>& schemas) {
  std::sort(schemas.begin(), schemas.end(),
            [](const tool::Schema& a, const tool::Schema& b) { return a.Name < b.Name; });
}

}  // namespace

std::optional<Schema> Loadout::Schema(std::string_view name) const {
  for (const auto& s : Schemas) {
    if (s.Name == name) return s;
  }
  for (const auto& s : OnDemand) {
    if (s.Name == name) return s;
  }
  return std::nullopt;
}

CardOutcome Loadout::CardFor(const base::Context& ctx, const tool::Schema& schema, const Call& call) const {
  CardOutcome out;
  // The plain card is filled in first, so the early returns below, for no listener or a failed
  // one, still give a complete card.
  out.Card.Title = schema.ConfirmTitle();
  out.Card.Description = schema.ConfirmDescription();
  auto it = Cards.find(schema.Name);
  // An entry holding an empty listener is treated like no entry, so it is never called.
  if (it == Cards.end() || !it->second) return out;
  auto drawn = it->second(ctx, call);
  if (!drawn) {
    out.Error = drawn.error();
    return out;
  }
  // An empty title or description from the listener means "keep the plain one": a card of "" and
  // "Drops t" changes the description alone.
  if (!drawn->Title.empty()) out.Card.Title = drawn->Title;
  if (!drawn->Description.empty()) out.Card.Description = drawn->Description;
  out.Card.Preview = drawn->Preview;
  return out;
}

base::Result<void> Registry::Register(Tool tool) {
  // A copy, because tool itself is moved into the map at the end.
  const std::string name = tool.Schema.Name;
  if (!tool.Handle) return base::Fail(base::Errorf("tool {}: a handler is required", base::Quote(name)));
  if (auto ok = ValidName(name); !ok) {
    return base::Fail(base::Errorf("tool {}: {}", base::Quote(name), ok.error()));
  }
  // The check for a repeated name and the insertion stay under one exclusive lock, so two calls
  // with the same name cannot both pass the check.
  std::unique_lock lock(mu_);
  if (tools_.contains(name)) {
    return base::Fail(base::Errorf("tool {}: already registered", base::Quote(name)));
  }
  tools_.emplace(name, std::move(tool));
  return {};
}

std::optional<Schema> Registry::Lookup(std::string_view name) const {
  std::shared_lock lock(mu_);
  auto it = tools_.find(name);
  if (it == tools_.end()) return std::nullopt;
  return it->second.Schema;
}

std::vector<Tool> Registry::All() const {
  std::shared_lock lock(mu_);
  std::vector<Tool> out;
  for (const auto& [name, t] : tools_) {
    if (t.Schema.Kind != kInternal) out.push_back(t);
  }
  // The map keeps names in ascending byte order already.
  return out;
}

Loadout Registry::Load(const std::vector<std::string>& names) const {
  Loadout out;
  // Without this return, an empty list would still collect the internal tools in the loop below.
  if (names.empty()) return out;
  // The views point into names, which outlives this call. A name given twice collapses to one, and
  // since the loop walks the registered tools, an unknown name simply matches nothing.
  std::set<std::string_view> wanted(names.begin(), names.end());
  std::shared_lock lock(mu_);
  for (const auto& [name, t] : tools_) {
    if (t.Schema.Kind != kInternal && !wanted.contains(name)) continue;
    out.Schemas.push_back(t.Schema);
    out.Handlers[name] = t.Handle;
    // Only functions that are set get an entry, so a name found in Validators or Cards can be
    // called.
    if (t.Validate) out.Validators[name] = t.Validate;
    if (t.Card) out.Cards[name] = t.Card;
  }
  SortByName(out.Schemas);
  return out;
}

std::vector<std::string> Registry::Guided() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  for (const auto& [name, t] : tools_) {
    if (!t.Schema.Guide.empty() || !t.Schema.Topics.empty()) out.push_back(name);
  }
  return out;
}

std::optional<FoundTopic> Registry::LookupTopic(std::string_view id) const {
  std::shared_lock lock(mu_);
  for (const auto& [name, t] : tools_) {
    for (const auto& topic : t.Schema.Topics) {
      if (topic.ID == id) return FoundTopic{topic, name};
    }
  }
  return std::nullopt;
}

std::string Registry::Owner(std::string_view) const { return ""; }

}  // namespace kuv::tool
