// The profile of a turn on the test MariaDB server: the server's defaults,
// the default agent over them, and the workflow chosen by its rules.
#include <gtest/gtest.h>

#include "app/app.h"
#include "app/app_test_util.h"
#include "app/inputs.h"
#include "app/turnhooks.h"

namespace kuv::app {
namespace {

using namespace std::chrono_literals;
using testutil::AppTest;

// Sets up one workspace with one member, three tools and three chat models. Each layer under test
// uses its own values (24 hours, 90 minutes or 90 seconds for approval; model_a, model_b or
// model_c), so a result shows which layer it came from.
class ProfileTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    if (SetUpEnded()) return;
    // Set before Build, so that the app is made with this default.
    cfg.ApprovalTTL = 24h;
    ASSERT_NO_FATAL_FAILURE(Build());
    ws = MakeWorkspace("acme");
    person = MakeUser("ann@example.com", "pw", {ws.ID});
    // An agent's tool list names the workspace's tool rows.
    std::vector<model::Tool> catalogue;
    for (const char* name : {"brain", "current_time", "terminal"}) {
      model::Tool t;
      t.Name = name;
      t.Kind = "builtin";
      t.Risk = "read_only";
      catalogue.push_back(t);
    }
    ASSERT_TRUE(st->Tools().Sync(ctx, ws.ID, catalogue).has_value());
    model::AIVendor v;
    v.WorkspaceID = ws.ID;
    v.VendorKey = "anthropic";
    v.Name = "Anthropic";
    v.Status = "active";
    ASSERT_TRUE(st->Vendors().Create(ctx, v, {}).has_value());
    for (auto* id : {&model_a, &model_b, &model_c}) {
      model::AIModel m;
      m.WorkspaceID = ws.ID;
      m.VendorID = v.ID;
      m.ModelKey = "m" + std::to_string(id - &model_a);
      m.Type = "chat";
      m.Status = "active";
      ASSERT_TRUE(st->AIModels().Create(ctx, m, {}).has_value());
      *id = m.ID;
    }
  }

  // The preferred model is model_a, so a profile with another model proves that an agent or a
  // workflow replaced it.
  ProfileRequest Request(std::string channel = "chat") {
    return {.WorkspaceID = ws.ID, .UserID = person.ID, .Channel = std::move(channel), .PreferredModelID = model_a};
  }

  // Stores the agent that ApplyDefaultAgent looks for by key, with instructions, reasoning and
  // limits that differ from the defaults.
  void Gateway(std::string status, std::optional<int64_t> model_id, std::vector<std::string> tools) {
    model::Agent g;
    g.WorkspaceID = ws.ID;
    g.Key = "default";
    g.Name = "Front desk";
    g.Instructions = "Answer in rhyme.";
    g.Status = std::move(status);
    g.Reasoning = true;
    g.Settings["reasoning_effort"] = "high";
    g.ModelID = model_id;
    // The list is set even when it is empty, which means "no tools" and not "keep the defaults".
    g.Tools = std::move(tools);
    g.ConfirmTools = std::vector<std::string>{};
    g.ApprovalTTL = 90min;
    g.MaxIterations = 12;
    ASSERT_TRUE(st->Agents().Create(ctx, g, {}).has_value());
  }

  // A workflow with one version holding `definition` and the rules;
  // published unless told otherwise. Answers (workflow id, version id).
  std::pair<int64_t, int64_t> Workflow(const std::string& definition, std::vector<model::WorkflowAssignment> rules,
                                       bool publish = true) {
    model::Workflow w;
    w.WorkspaceID = ws.ID;
    w.Name = "wf" + std::to_string(++workflows_);
    // EXPECT and not ASSERT, because this helper returns a value and a fatal gtest assertion needs
    // a function that returns void.
    EXPECT_TRUE(st->Workflows().Create(ctx, w, {}).has_value());
    model::WorkflowVersion v;
    v.WorkflowID = w.ID;
    v.Definition = definition;
    EXPECT_TRUE(st->Workflows().CreateVersion(ctx, ws.ID, v, {}).has_value());
    EXPECT_TRUE(st->Workflows().SetAssignments(ctx, ws.ID, w.ID, rules).has_value());
    if (publish) {
      EXPECT_TRUE(st->Workflows().Publish(ctx, ws.ID, w.ID, v.ID, {}).has_value());
    }
    return {w.ID, v.ID};
  }

  // The first two fields stay 0; SetAssignments is told separately which workflow the rules belong
  // to.
  static model::WorkflowAssignment Rule(std::string type, std::string value, int64_t priority = 0) {
    return {0, 0, std::move(type), std::move(value), priority};
  }

  model::Workspace ws;
  model::User person;
  int64_t model_a = 0, model_b = 0, model_c = 0;
  int workflows_ = 0;
};

TEST_F(ProfileTest, DefaultAgentLayers) {
  if (SetUpEnded()) return;
  struct Case {
    std::string name;
    std::optional<std::string> status;  // absent: no default agent
    bool with_model;
    std::vector<std::string> tools;
  } cases[] = {
      {"no default agent", std::nullopt, false, {}},
      {"disabled agent counts as absent", "disabled", true, {"brain"}},
      {"active agent without tools", "active", false, {}},
      {"active agent with a model and tools", "active", true, {"brain", "terminal"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the agent of the case before, so that each case starts without one.
    ASSERT_TRUE(tdb->DB().Exec(ctx, "DELETE FROM agents").has_value());
    if (c.status) {
      // A fatal failure inside the helper returns from the helper alone; the wrapper makes it end
      // the test as well.
      ASSERT_NO_FATAL_FAILURE(Gateway(*c.status, c.with_model ? std::optional(model_b) : std::nullopt, c.tools));
    }
    auto p = a->Inputs->ResolveProfile(ctx, Request());
    ASSERT_TRUE(p.has_value()) << p.error().Message();
    EXPECT_FALSE(p->WorkflowVersionID.has_value());
    // The disabled agent was stored with model_b and "brain", so finding model_a and DefaultTools
    // here proves that nothing of it leaked into the profile.
    if (!c.status || *c.status != "active") {
      EXPECT_EQ(p->Tools, DefaultTools());
      EXPECT_EQ(p->ModelID, model_a);
      EXPECT_FALSE(p->ModelPinned);
      EXPECT_FALSE(p->AgentID.has_value());
      EXPECT_EQ(p->ApprovalTTL, 24h);
      EXPECT_FALSE(p->Reasoning);
      EXPECT_EQ(p->Instructions, "");
      continue;
    }
    EXPECT_TRUE(p->AgentID.has_value());
    EXPECT_EQ(p->AgentName, "Front desk");
    EXPECT_EQ(p->Tools, c.tools) << "an active default agent decides the tool list, empty included";
    // Without a model of its own the agent leaves the preferred one in place, unpinned.
    EXPECT_EQ(p->ModelID, c.with_model ? model_b : model_a);
    EXPECT_EQ(p->ModelPinned, c.with_model);
    EXPECT_TRUE(p->Reasoning);
    EXPECT_EQ(p->Settings.at("reasoning_effort"), "high");
    EXPECT_EQ(p->ApprovalTTL, 90min);
    EXPECT_EQ(p->MaxIterations, 12);
    EXPECT_EQ(p->Instructions, "Answer in rhyme.");
  }
}

// Four workflows match the person in different ways, and the same request is resolved on two
// channels. The agent below them has model_a, two tools and reasoning on, so the expectations show
// which fields a workflow replaced and which it left alone.
TEST_F(ProfileTest, WorkflowChosenByItsRules) {
  if (SetUpEnded()) return;
  ASSERT_NO_FATAL_FAILURE(Gateway("active", model_a, {"brain", "terminal"}));
  model::Group sales;
  sales.WorkspaceID = ws.ID;
  sales.Name = "Sales";
  ASSERT_TRUE(st->Groups().Create(ctx, sales, {}).has_value());
  ASSERT_TRUE(st->Groups().AddMember(ctx, ws.ID, sales.ID, person.ID).has_value());
  model::Role seller;
  seller.WorkspaceID = ws.ID;
  seller.Name = "Seller";
  ASSERT_TRUE(st->Roles().Create(ctx, seller, {}).has_value());
  ASSERT_TRUE(st->Groups().AssignRole(ctx, ws.ID, sales.ID, seller.ID).has_value());

  // A draft that would win on priority is never read.
  Workflow(R"({"kind":"profile","profile":{"model_id":)" + std::to_string(model_c) + "}}",
           {Rule("user", std::to_string(person.ID), 100)}, false);
  // For the person: priority 1.
  auto [mine, mine_version] = Workflow(
      R"({"kind":"profile","profile":{"system_prompt":"Be brief.","tools":["current_time"],"approval_ttl_seconds":90}})",
      {Rule("user", std::to_string(person.ID), 1)});
  // For the group on the chat page: priority 1 too, but two kinds of rule.
  auto [group_chat, group_version] =
      Workflow(R"({"kind":"profile","profile":{"model_id":)" + std::to_string(model_c) + R"(,"reasoning":false}})",
               {Rule("group", std::to_string(sales.ID), 1), Rule("channel", "chat")});
  // For the role: priority 0, loses.
  Workflow(R"({"kind":"profile","profile":{"tools":[]}})", {Rule("role", std::to_string(seller.ID))});

  // On chat three published workflows match. The role's has priority 0 and drops out; the person's
  // and the group's both have 1, and the group's wins with two kinds of rule (group and channel)
  // against one. The draft's priority of 100 does not count.
  auto on_chat = a->Inputs->ResolveProfile(ctx, Request("chat"));
  ASSERT_TRUE(on_chat.has_value()) << on_chat.error().Message();
  EXPECT_EQ(on_chat->WorkflowVersionID, group_version) << "equal priority: more kinds of rule win";
  EXPECT_EQ(on_chat->ModelID, model_c);
  EXPECT_TRUE(on_chat->ModelPinned);
  // The definition says false outright, which overrides the agent's true; a missing key would have
  // left it.
  EXPECT_FALSE(on_chat->Reasoning);
  EXPECT_EQ(on_chat->Tools, (std::vector<std::string>{"brain", "terminal"})) << "absent keys leave the agent's";
  EXPECT_EQ(on_chat->Instructions, "Answer in rhyme.");
  EXPECT_EQ(on_chat->ApprovalTTL, 90min);

  // On api the channel rule no longer holds, which takes the group's workflow out although the
  // person is still in the group. The person's own, with priority 1, then beats the role's with 0.
  auto elsewhere = a->Inputs->ResolveProfile(ctx, Request("api"));
  ASSERT_TRUE(elsewhere.has_value()) << elsewhere.error().Message();
  EXPECT_EQ(elsewhere->WorkflowVersionID, mine_version) << "the group's workflow needs the chat channel";
  EXPECT_EQ(elsewhere->Instructions, "Be brief.");
  EXPECT_EQ(elsewhere->Tools, std::vector<std::string>{"current_time"});
  // 90 seconds from the workflow, not the agent's 90 minutes.
  EXPECT_EQ(elsewhere->ApprovalTTL, 90s);
  EXPECT_EQ(elsewhere->ModelID, model_a);
  // This workflow does not mention reasoning, so the agent's true shows through.
  EXPECT_TRUE(elsewhere->Reasoning);
  EXPECT_EQ(elsewhere->AgentName, "Front desk") << "a workflow leaves the agent's identity";
  (void)mine;
  (void)group_chat;
}

// The first definition is sound JSON of a kind that is not supported. The second parses too, but
// gives a string where the tool list belongs, so it fails in the conversion.
TEST_F(ProfileTest, AMatchingWorkflowThatCannotBeReadFailsTheTurn) {
  if (SetUpEnded()) return;
  struct Case {
    std::string definition;
    std::string want;
  } cases[] = {
      {R"({"kind":"router"})", "workflow {}: unsupported definition kind \"router\""},
      {R"({"kind":"profile","profile":{"tools":"all"}})", "workflow {}: unreadable definition: "},
  };
  for (const auto& c : cases) {
    // The workflow of the case before would match the chat channel as well, so it has to go first.
    ASSERT_TRUE(tdb->DB().Exec(ctx, "DELETE FROM workflows").has_value());
    auto [id, version] = Workflow(c.definition, {Rule("channel", "chat")});
    auto p = a->Inputs->ResolveProfile(ctx, Request());
    ASSERT_FALSE(p.has_value()) << c.definition;
    // Just the start is compared, since what follows "unreadable definition: " is the parser's own
    // wording. The pattern is picked at run time, hence fmt::runtime, and its {} takes the
    // workflow's id.
    EXPECT_TRUE(p.error().Message().starts_with(fmt::format(fmt::runtime(c.want), id))) << p.error().Message();
    (void)version;
  }
}

}  // namespace
}  // namespace kuv::app
