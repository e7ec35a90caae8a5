#include "tools/delegation/delegation.h"

namespace kuv::tools::delegation {
namespace {

using base::Json;

constexpr int kDefaultFleetLimit = 20;

constexpr std::string_view kDelegateDescription =
    "Hand a focused task to an agent that runs independently with its own role, tools, and model. Route to one when "
    "the task fits an agent better than answering yourself or calling a tool directly, for example when the ability "
    "you need lives on an agent, not on you. The `mode` decides what comes back: \"continue\" returns the agent's "
    "technical result to you to narrate; \"terminal\" lets the agent answer the person directly. The agent never "
    "speaks to the person in \"continue\" mode, and never reports back to you in \"terminal\".";

constexpr std::string_view kFleetDescription =
    "Start several agents at once, each on its own task, and be brought back with ALL of their results once every "
    "one has finished. Use this when a request breaks into parts that do not depend on each other, so they can be "
    "worked on at the same time instead of one after another. You do not wait: tell the person you have started "
    "them and finish this turn; you are brought back automatically with every result when the last one is done. "
    "When the parts DO depend on each other, or you need a result to decide the next step, delegate one at a time "
    "instead.";

constexpr std::string_view kModeDescription =
    "How the agent's result comes back. \"continue\" (the default): the agent's technical result returns to you, "
    "is not shown to the person, and you go on; use it for a sub-step of a larger task. \"terminal\": the agent's "
    "answer is the final response to the person; use it only when the agent handles the whole request end to end. "
    "\"background\": the agent runs on its own while you finish this turn, you tell the person it has started, and "
    "you are brought back with the result; use it only for heavy, long or multi-step work the person should not "
    "wait on, possibly several at once, not for quick work or when you need the result in this turn. When unsure, "
    "use \"continue\".";

// The setting lets the calling model choose the mode.
bool Chooses(std::string_view mode) { return mode.empty() || mode == "auto"; }

// Runs as one of a fleet: any setting but "inline".
bool FleetMember(std::string_view mode) { return mode != "inline"; }

class DelegationSource final : public Source {
 public:
  std::vector<Phase> Phases() const override { return {Phase::kMainAgent}; }
  base::Result<void> Fit(Phase, Fitting& turn) override {
    if (turn.Agents.empty()) return {};
    turn.Loadout.Schemas.push_back(DelegateSchema(turn.Agents));
    if (turn.Queued) turn.Loadout.Schemas.push_back(FleetSchema(turn.Agents, turn.MaxFleetAgents));
    return {};
  }
};

}  // namespace

tool::Schema DelegateSchema(const std::vector<Delegate>& roster) {
  Json keys = Json::array();
  bool chooses = false;
  for (const auto& a : roster) {
    keys.push_back(a.Key);
    chooses = chooses || Chooses(a.DelegationMode);
  }
  Json properties = Json::object();
  properties["agent"] = Json{{"type", "string"},
                             {"enum", keys},
                             {"description",
                              "The key of the agent to route to. Each has its own role, tools, and model, listed in "
                              "your instructions."}};
  properties["task"] = Json{{"type", "string"},
                            {"description",
                             "What the agent should do, stated FULLY and self-contained: it cannot see this "
                             "conversation, only this task, so include every detail, value, and piece of context it "
                             "needs."}};
  if (chooses) {
    properties["mode"] = Json{{"type", "string"},
                              {"enum", Json::array({"continue", "terminal", "background"})},
                              {"description", kModeDescription}};
  }
  Json input = Json{{"type", "object"}, {"properties", properties}, {"required", Json::array({"agent", "task"})}};
  return InternalSchema("delegate", "Delegate to an agent", kDelegateDescription, input);
}

tool::Schema FleetSchema(const std::vector<Delegate>& roster, int limit) {
  Json keys = Json::array();
  for (const auto& a : roster) {
    if (FleetMember(a.DelegationMode)) keys.push_back(a.Key);
  }
  Json item = Json{
      {"type", "object"},
      {"properties",
       Json{{"agent", Json{{"type", "string"}, {"enum", keys}, {"description", "The key of the agent to run."}}},
            {"task", Json{{"type", "string"},
                          {"description",
                           "What this agent should do, stated FULLY and self-contained: it cannot see this "
                           "conversation or the other tasks, only this one, so include every detail it needs."}}}}},
      {"required", Json::array({"agent", "task"})}};
  Json tasks = Json{{"type", "array"},
                    {"description",
                     "One entry per agent you want working, each with its own task. The same agent may appear more "
                     "than once with different tasks."},
                    {"minItems", 1},
                    {"maxItems", limit < 1 ? kDefaultFleetLimit : limit},
                    {"items", item}};
  Json input = Json{{"type", "object"}, {"properties", Json{{"tasks", tasks}}}, {"required", Json::array({"tasks"})}};
  return InternalSchema("delegate_fleet", "Run agents in parallel", kFleetDescription, input);
}

std::shared_ptr<Source> NewSource() { return std::make_shared<DelegationSource>(); }

}  // namespace kuv::tools::delegation
