// The agents a Gateway may hand work to, and agents resolved into the
// profiles sub-agents run with, over the store and the server's own tools.
#include "app/roster.h"

#include <gtest/gtest.h>

#include "app/app_test_util.h"
#include "app/inputs.h"
#include "app/seeding.h"
#include "store/errors/errors.h"

namespace kuv::app {
namespace {

using testutil::AppTest;

// Sets up one workspace with a gateway, two active agents and a disabled one, which the tests then
// list and resolve for one person.
class RosterTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    // The base set-up can end early, and then there is no store to build on. The tests repeat this
    // check because returning from here does not stop the test body from running.
    if (SetUpEnded()) return;
    ASSERT_NO_FATAL_FAILURE(Build());
    ws = MakeWorkspace("acme");
    person = MakeUser("ann@example.com", "pw", {ws.ID});
    ASSERT_TRUE(a->Seeds->SyncTools(ctx, ws.ID).has_value());
    ASSERT_TRUE(a->Seeds->SeedPersonalGateway(ctx, ws.ID).has_value());
    // Scribe is added before researcher so that the expected order by key differs from the order
    // of creation.
    AddAgent("scribe", "Scribe", "active", "inline");
    AddAgent("researcher", "Researcher", "active", "");
    AddAgent("retired", "Retired", "disabled", "");
  }

  void AddAgent(const std::string& key, const std::string& name, const std::string& status, const std::string& mode) {
    model::Agent agent;
    agent.WorkspaceID = ws.ID;
    agent.Key = key;
    agent.Name = name;
    agent.Status = status;
    agent.DelegationMode = mode;
    // The spaces in front and the newline behind are there for the roster to trim.
    agent.Instructions = "  Looks things up for " + name + ".\n";
    agent.Tools = std::vector<std::string>{"current_time"};
    // A failed ASSERT leaves only this helper; SetUp goes on with the next agent.
    ASSERT_TRUE(st->Agents().Create(ctx, agent, {}).has_value());
  }

  model::Workspace ws;
  model::User person;
};

// The workspace holds four agents: the gateway is dropped by its key and retired by its status,
// which leaves two.
TEST_F(RosterTest, TheRosterIsTheOtherActiveAgentsByKey) {
  if (SetUpEnded()) return;
  auto roster = a->Inputs->AgentRoster(ctx, ws.ID, person.ID, "");
  ASSERT_TRUE(roster.has_value()) << roster.error().Message();
  ASSERT_EQ(roster->size(), 2u);
  EXPECT_EQ((*roster)[0].Key, "researcher");
  EXPECT_EQ((*roster)[1].Key, "scribe");
  EXPECT_EQ((*roster)[1].DelegationMode, "inline");
  EXPECT_EQ((*roster)[0].Instructions, "Looks things up for Researcher.");
  // Internal tools must be absent, and the one granted tool must be present; the flag keeps the
  // loop from passing on an empty list.
  bool clock = false;
  for (const auto& s : (*roster)[0].Abilities) {
    EXPECT_NE(s.Kind, tool::kInternal) << s.Name;
    clock = clock || s.Name == "current_time";
  }
  EXPECT_TRUE(clock);

  // The names, unlike the roster, cover all four agents, with the gateway under its key default.
  EXPECT_EQ(AgentNames(a->Store.Agents(), ctx, ws.ID),
            (std::map<std::string, std::string>{
                {"default", "Gateway"}, {"researcher", "Researcher"}, {"retired", "Retired"}, {"scribe", "Scribe"}}));
}

TEST_F(RosterTest, ResolvingRefusesTheGatewayAndInactiveAgents) {
  if (SetUpEnded()) return;
  // Each key fails at a different point: default on the key itself, retired on its status, nobody
  // in the store lookup. The caller sees the same error for all three.
  for (const std::string key : {"default", "retired", "nobody"}) {
    auto profile = a->Inputs->ResolveAgent(ctx, ws.ID, person.ID, key, {});
    ASSERT_FALSE(profile.has_value()) << key;
    EXPECT_TRUE(base::Is(profile.error(), store::ErrNotFound)) << key << ": " << profile.error().Message();
  }
}

TEST_F(RosterTest, EachResolutionDrawsTheNextSessionKey) {
  if (SetUpEnded()) return;
  // Reading the counter draws a number too. If this gives n, the two resolutions take n + 1 and n
  // + 2, and the last draw below gives n + 3.
  const int64_t before = NextAgentOwner().Instance().value_or(0);
  auto resolve = a->Inputs->AgentResolver(ws.ID, person.ID, {.Folder = "/home/ann"});
  auto first = resolve(ctx, "researcher");
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  auto second = resolve(ctx, "researcher");
  ASSERT_TRUE(second.has_value()) << second.error().Message();
  EXPECT_EQ(NextAgentOwner().Instance(), before + 3) << "one key each, drawn in turn";

  EXPECT_EQ(first->Key, "researcher");
  EXPECT_EQ(first->Name, "Researcher");
  // The agent was stored without a timeout or an iteration limit, and both arrive as zero.
  EXPECT_EQ(first->BackgroundTimeout, std::chrono::nanoseconds(0));
  EXPECT_EQ(first->MaxIterations, 0);
  ASSERT_TRUE(first->ReadBack) << "a sub-agent reads back its own delegation";
  // Calling ReadBack gives a pair whose first part is the tool's schema.
  EXPECT_EQ(first->ReadBack({}).first.Name, "look_back");
  EXPECT_NE(first->SystemPrompt.find("Looks things up for Researcher."), std::string::npos);
  EXPECT_NE(first->SystemPrompt.find("/home/ann"), std::string::npos);
  EXPECT_TRUE(first->Tools.Schema("current_time").has_value());
}

TEST_F(RosterTest, TheGatewayIsOfferedItsRosterAndItsConversationTools) {
  if (SetUpEnded()) return;
  model::AgentSession conversation;
  conversation.WorkspaceID = ws.ID;
  conversation.UserID = person.ID;
  // The chat channel is what the ask_person expectation below rests on.
  conversation.Channel = "chat";
  ASSERT_TRUE(st->Agent().CreateSession(ctx, conversation).has_value());
  auto resolved = a->Inputs->Resolve(ctx, {.WorkspaceID = ws.ID, .UserID = person.ID, .SessionID = conversation.ID});
  ASSERT_TRUE(resolved.has_value()) << resolved.error().Message();
  const auto& [profile, loadout] = *resolved;
  auto delegate = loadout.Schema("delegate");
  ASSERT_TRUE(delegate.has_value());
  // The enum is the roster's keys in roster order, so the gateway cannot name itself or the
  // disabled agent.
  EXPECT_EQ(base::Json::parse(delegate->InputSchema)["properties"]["agent"]["enum"],
            (base::Json{"researcher", "scribe"}));
  EXPECT_TRUE(loadout.Schema("remember").has_value());
  EXPECT_TRUE(loadout.Schema("look_back").has_value());
  EXPECT_TRUE(loadout.Handlers.contains("look_back"));
  EXPECT_TRUE(loadout.Schema("ask_person").has_value()) << "the conversation is on the chat page";
  EXPECT_FALSE(loadout.Schema("delegate_fleet").has_value()) << "no job queue";
  ASSERT_TRUE(loadout.Schema("agent_guide").has_value()) << "the prompt's list of agents points to it";
  // Calls the handler itself, since a schema without a working handler would still pass the check
  // above. Empty arguments ask for the list of agents.
  auto listed = loadout.Handlers.at("agent_guide")(ctx, tool::Call{.Name = "agent_guide", .Args = "{}"});
  ASSERT_TRUE(listed.has_value());
  EXPECT_NE(listed->Content.find(R"("key":"researcher")"), std::string::npos) << listed->Content;
  EXPECT_NE(profile.SystemPrompt.find("### researcher (Researcher)"), std::string::npos);
}

}  // namespace
}  // namespace kuv::app
