// The main agent's internal tools as the model is shown them: the agent
// choices that follow the roster, the fleet limit, and when each tool is
// offered.
#include <gtest/gtest.h>

#include "base/json.h"
#include "tools/conversation/conversation.h"
#include "tools/delegation/delegation.h"

namespace kuv::tools {
namespace {

using base::Json;

Json Input(const tool::Schema& s) { return Json::parse(s.InputSchema); }

TEST(InternalSchemas, AgentChoicesFollowTheRoster) {
  struct Row {
    std::string name;
    std::vector<Delegate> roster;
    bool mode;    // delegate offers "mode"
    Json agents;  // delegate's choices
    Json fleet;   // delegate_fleet's choices
  };
  const std::vector<Row> rows = {
      {"one background agent", {{"scribe", "background"}}, false, Json{"scribe"}, Json{"scribe"}},
      {"one inline agent", {{"scribe", "inline"}}, false, Json{"scribe"}, Json::array()},
      {"one agent without a setting", {{"scribe", ""}}, true, Json{"scribe"}, Json{"scribe"}},
      {"auto counts as no setting",
       {{"scribe", "auto"}, {"clerk", "inline"}},
       true,
       Json{"scribe", "clerk"},
       Json{"scribe"}},
      {"pinned agents only",
       {{"a", "fleet"}, {"b", "inline"}, {"c", "odd"}},
       false,
       Json{"a", "b", "c"},
       Json{"a", "c"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const Json d = Input(delegation::DelegateSchema(r.roster));
    EXPECT_EQ(d["properties"]["agent"]["enum"], r.agents);
    EXPECT_EQ(d["properties"].contains("mode"), r.mode);
    if (r.mode) {
      EXPECT_EQ(d["properties"]["mode"]["enum"], (Json{"continue", "terminal", "background"}));
    }
    EXPECT_EQ(d["required"], (Json{"agent", "task"}));
    const Json f = Input(delegation::FleetSchema(r.roster, 8));
    EXPECT_EQ(f["properties"]["tasks"]["items"]["properties"]["agent"]["enum"], r.fleet);
  }
}

TEST(InternalSchemas, FleetLimit) {
  for (auto [limit, items] : std::vector<std::pair<int, int>>{{0, 20}, {-3, 20}, {8, 8}, {1, 1}}) {
    const Json tasks = Input(delegation::FleetSchema({{"a", ""}}, limit))["properties"]["tasks"];
    EXPECT_EQ(tasks["maxItems"], items) << limit;
    EXPECT_EQ(tasks["minItems"], 1);
  }
}

TEST(InternalSchemas, NamesAndInputsAsTheModelReadsThem) {
  struct Row {
    tool::Schema schema;
    std::string name, friendly, narration;
  };
  const std::vector<Row> rows = {
      {delegation::DelegateSchema({{"a", ""}}), "delegate", "Delegate to an agent", ""},
      {delegation::FleetSchema({{"a", ""}}, 0), "delegate_fleet", "Run agents in parallel", ""},
      {conversation::MemorySchema(), "remember", "Remember this", ""},
      {conversation::AskPersonSchema(), "ask_person", "Ask the person", "Asking you"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(r.schema.Name, r.name);
    EXPECT_EQ(r.schema.FriendlyName, r.friendly);
    EXPECT_EQ(r.schema.FriendlyNarration, r.narration);
    EXPECT_EQ(r.schema.Kind, tool::kInternal) << r.name;
    EXPECT_EQ(r.schema.Risk, tool::kReadOnly) << r.name;
    EXPECT_FALSE(r.schema.RequiresApproval) << r.name;
  }
  EXPECT_EQ(conversation::AskPersonSchema().InputSchema,
            R"({"type":"object","properties":{"question":{"type":"string","description":"One short question the )"
            R"(person can answer by choosing, in plain words."},"options":{"type":"array","items":{"type":"string"},)"
            R"("minItems":2,"maxItems":5,"description":"2 to 5 answers, a few words each, each one a complete )"
            R"(answer you can carry on with."}},"required":["question","options"]})");
  EXPECT_FALSE(Input(conversation::MemorySchema()).contains("required"));
}

TEST(InternalSchemas, OfferedByWhatTheTurnHas) {
  struct Row {
    std::string name;
    bool tools;
    std::string channel;
    std::vector<Delegate> agents;
    bool queued;
    std::vector<std::string> added;
  };
  const std::vector<Row> rows = {
      {"no tools at all", false, "chat", {{"a", ""}}, true, {"delegate", "delegate_fleet"}},
      {"chat", true, "chat", {}, false, {"remember", "ask_person"}},
      {"another channel", true, "slack", {}, false, {"remember"}},
      {"agents", true, "", {{"a", ""}}, false, {"remember", "delegate"}},
      {"agents and a queue", true, "chat", {{"a", ""}}, true, {"remember", "ask_person", "delegate", "delegate_fleet"}},
      {"a queue, no agents", true, "chat", {}, true, {"remember", "ask_person"}},
  };
  Sources sources;
  sources.Add(conversation::NewSource());
  sources.Add(delegation::NewSource());
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    tool::Loadout loadout;
    if (r.tools) loadout.Schemas.push_back(tool::Schema{.Name = "current_time"});
    const size_t before = loadout.Schemas.size();
    const base::Context ctx = base::Context::Background();
    Fitting turn{.Ctx = ctx, .Loadout = loadout, .Channel = r.channel, .Agents = r.agents, .Queued = r.queued};
    ASSERT_TRUE(sources.Fit(Phase::kMainAgent, turn));
    std::vector<std::string> added;
    for (size_t i = before; i < loadout.Schemas.size(); ++i) added.push_back(loadout.Schemas[i].Name);
    EXPECT_EQ(added, r.added);
  }
}

}  // namespace
}  // namespace kuv::tools
