// The server's registered tools by name, and the set of tools one turn may
// use. The registry is filled once at start and only read afterwards; a
// loadout is made per turn and belongs to that turn.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tool/tool.h"

namespace kuv::tool {

// A card and, when the tool's own card listener failed, its error; the card
// is then the plain one and still usable.
struct CardOutcome {
  tool::Card Card;
  std::optional<base::Error> Error;
};

struct Loadout {
  std::vector<tool::Schema> Schemas;        // offered to the model
  std::map<std::string, Handler> Handlers;  // a name here is callable
  // Tools the turn may reach without their being offered to the model.
  std::vector<tool::Schema> OnDemand;
  std::map<std::string, Validator> Validators;
  std::map<std::string, CardListener> Cards;
  std::vector<int64_t> Skills;

  // The first schema of that name in Schemas, else in OnDemand.
  std::optional<tool::Schema> Schema(std::string_view name) const;

  // The approval card of a call: the schema's title and sentence, refined by
  // the tool's card listener when it has one.
  CardOutcome CardFor(const base::Context& ctx, const tool::Schema& schema, const Call& call) const;
};

struct FoundTopic {
  tool::Topic Topic;
  std::string Tool;  // the name of the tool that holds it
};

// The tool guide's view of tools: the registry, or a turn's own tool set.
class GuideRegistry {
 public:
  virtual ~GuideRegistry() = default;
  // Names of the tools that have a guide or topics, ascending.
  virtual std::vector<std::string> Guided() const = 0;
  virtual std::optional<tool::Schema> Lookup(std::string_view name) const = 0;
  virtual std::optional<FoundTopic> LookupTopic(std::string_view id) const = 0;
  // The key of the agent that holds the tool; empty for the caller's own.
  virtual std::string Owner(std::string_view name) const = 0;
};

class Registry : public GuideRegistry {
 public:
  // Refuses a tool without a handler, an invalid name and a name already
  // registered.
  base::Result<void> Register(Tool tool);

  std::optional<tool::Schema> Lookup(std::string_view name) const override;

  // Every tool that is not "internal", by name.
  std::vector<Tool> All() const;

  // The named tools, plus every "internal" tool when any name is given.
  // Unknown names are passed over; schemas come sorted by name.
  Loadout Load(const std::vector<std::string>& names) const;

  std::vector<std::string> Guided() const override;
  // Topic ids must not repeat across tools: which one is found is not fixed.
  std::optional<FoundTopic> LookupTopic(std::string_view id) const override;
  // Always empty: registered tools belong to no other agent.
  std::string Owner(std::string_view name) const override;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, Tool, std::less<>> tools_;
};

}  // namespace kuv::tool
