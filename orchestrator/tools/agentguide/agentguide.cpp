/*
 * Answers an agent's question about which agents it can delegate to and what one of them can do.
 * Schema declares the tool, and New binds a roster function into the handler that serves it. Each
 * call reads an optional key from the arguments, fetches the roster, and returns the short list,
 * one agent in depth, or a not-found answer. All three are returned as successes.
 */
#include "tools/agentguide/agentguide.h"

#include <algorithm>

#include "base/jsonenc.h"
#include "base/text.h"
#include "model/unicode.h"
#include "tool/result.h"

namespace kuv::tools::agentguide {
namespace {

using base::Json;

// Starting from an explicit array makes an empty roster come out as [] rather than null.
Json Keys(const std::vector<Agent>& roster) {
  Json keys = Json::array();
  for (const auto& a : roster) keys.push_back(a.Key);
  return keys;
}

Json List(const std::vector<Agent>& roster) {
  Json agents = Json::array();
  for (const auto& a : roster) agents.push_back({{"key", a.Key}, {"name", a.Name}});
  return {{"agents", std::move(agents)}, {"next_action", "Name one in `agent` to see what it can do."}};
}

// The abilities by where they come from: groups by name, each keeping its
// tools in the order they came.
Json Grouped(const std::vector<Ability>& abilities) {
  // A list of pairs keeps tools in arrival order while groups are found by name. Abilities in
  // groups "GitHub", "", "Custom", "" give Built-in with two tools, then Custom, then GitHub once
  // sorted.
  std::vector<std::pair<std::string, Json>> groups;
  for (const auto& a : abilities) {
    const std::string group = a.Group.empty() ? "Built-in" : a.Group;
    auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == group; });
    // Inserting may move the vector's storage, so the iterator that insert returns replaces the
    // old one.
    if (it == groups.end()) it = groups.insert(groups.end(), {group, Json::array()});
    it->second.push_back({{"name", a.Name}, {"key", a.Key}, {"description", a.Description}});
  }
  std::stable_sort(groups.begin(), groups.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  Json out = Json::array();
  for (auto& [from, tools] : groups) out.push_back({{"from", from}, {"tools", std::move(tools)}});
  return out;
}

// Instructions, knowledge and memory appear only when filled, but "abilities" is present even as
// an empty list, and the note then says why it is empty.
Json Describe(const Agent& a) {
  Json out = {{"agent", a.Key}, {"name", a.Name}};
  if (!a.Instructions.empty()) out["instructions"] = a.Instructions;
  out["abilities"] = Grouped(a.Abilities);
  if (!a.Abilities.empty()) {
    out["note"] = fmt::format(
        "These are {0}'s abilities, not yours: you cannot call any of them. Delegate the task to {0} to have them "
        "used, and read one with tool_guide if you need to know exactly what it does first.",
        a.Key);
  } else {
    out["note"] = a.Key + " holds no tools: it answers from the model's own knowledge and its instructions.";
  }
  if (!a.Knowledge.empty()) {
    Json knowledge = Json::array();
    for (const auto& k : a.Knowledge) knowledge.push_back({{"name", k.Name}, {"read_only", k.ReadOnly}});
    out["knowledge"] = std::move(knowledge);
  }
  if (!a.Memory.empty()) out["memory"] = a.Memory;
  return out;
}

}  // namespace

tool::Schema Schema() {
  tool::Schema s;
  s.Name = "agent_guide";
  s.FriendlyName = "Look up what an agent can do";
  s.Description =
      "Look up one of your agents in depth: what it is for, the tools it holds, the knowledge it can consult and the "
      "connected services it reaches. Your instructions name your agents; this is how you find out what one can "
      "actually do before delegating to it. An ability listed here belongs to that agent and cannot be called by you: "
      "use tool_guide on its key to read how it works, and delegate the task to the agent to have it used.";
  s.About =
      "Lets the agent read what one of its agents can actually reach, its tools, its knowledge and the services "
      "connected to it, when it is deciding where to send a task, rather than carrying every agent's abilities in "
      "every conversation. It reads only.";
  s.Kind = std::string(tool::kInternal);
  s.Risk = std::string(tool::kReadOnly);
  // The required list is empty because "agent" may be left out: a call without it lists the
  // agents.
  s.InputSchema = tool::ObjectSchema(
      {{.Name = "agent",
        .Type = "string",
        .Description =
            "The key of the agent to look up, as your instructions list it. Leave it out to list the agents again."}},
      std::vector<std::string>{}, tool::MemberOrder::kSorted);
  return s;
}

tool::Handler New(Roster roster) {
  return [roster = std::move(roster)](const base::Context&, const tool::Call& call) -> base::Result<tool::Result> {
    std::string key;
    // Arguments that do not parse, are not an object, or hold no string under "agent" leave the
    // key empty, and so get the list instead of an error. A key of nothing but spaces ends the
    // same way.
    if (auto args = base::ParseJson(call.Args); args && args->is_object()) {
      if (auto it = args->find("agent"); it != args->end() && it->is_string()) {
        key = std::string(base::TrimSpace(it->get<std::string>()));
      }
    }
    // Fetched once per call, so changes in the roster show on the next call and the lookup and the
    // not-found list work from the same copy.
    const std::vector<Agent> agents = roster ? roster() : std::vector<Agent>{};
    if (key.empty()) return tool::Success(List(agents));
    for (const auto& a : agents) {
      // Case is ignored, so "Writer" finds "writer"; if two keys differ only in case, the first in
      // the roster wins.
      if (model::unicode::EqualFold(a.Key, key)) return tool::Success(Describe(a));
    }
    // An unknown key is answered with the valid ones, so the model can correct itself on its next
    // call.
    return tool::Success({{"found", false},
                          {"message", "There is no agent by that key."},
                          {"agents", Keys(agents)},
                          {"next_action", "Name one of those in `agent` to see what it can do."}});
  };
}

}  // namespace kuv::tools::agentguide
