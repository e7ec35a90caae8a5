// The tools of a turn on the test MariaDB server: what an agent names,
// narrowed to what the person may use on the computer they linked.
#include <gtest/gtest.h>

#include "app/app.h"
#include "app/app_test_util.h"
#include "app/inputs.h"
#include "app/loadout_text.h"
#include "app/seeding.h"
#include "tool/registry.h"
#include "tool/result.h"
#include "tools/source.h"

namespace kuv::app {
namespace {

using testutil::AppTest;

// A linked computer that offers what it is told and keeps the policy the
// terminal was bound with.
class LinkedComputer final : public tools::Source {
 public:
  // The two phases the tests watch: the offers decide which computer tools a turn may hold, the
  // terminal phase shows who the terminal was bound to and under which policy.
  std::vector<tools::Phase> Phases() const override { return {tools::Phase::kOffers, tools::Phase::kTerminal}; }
  // Branches on the phase, so anything but kOffers counts as the terminal being bound; that holds
  // because Phases() names just these two.
  base::Result<void> Fit(tools::Phase phase, tools::Fitting& turn) override {
    if (phase == tools::Phase::kOffers) {
      // Only "dev-1" gets the offers. With another device id, or the empty default of Load(),
      // Offered stays untouched.
      if (turn.DeviceID == "dev-1") turn.Offered = offers;
      return {};
    }
    // Each binding overwrites the one before, so a test that loads twice must clear bound_owner in
    // between to see whether the second load bound anything.
    bound_owner = turn.Owner.Text();
    bound_policy = turn.TerminalPolicy;
    return {};
  }
  // Empty until a test fills it, which has to happen before Load() since Fit() copies it during
  // the load.
  std::set<std::string> offers;
  std::string bound_owner;
  base::Json bound_policy;
};

// The handler answers an empty object with success, so a test that sees another answer knows that
// a different handler was put in its place.
tool::Tool Registered(std::string name, std::string_view kind, bool approval = false) {
  tool::Tool t;
  t.Schema.Name = std::move(name);
  t.Schema.FriendlyName = t.Schema.Name;
  t.Schema.Kind = std::string(kind);
  t.Schema.Risk = std::string(tool::kReadOnly);
  t.Schema.RequiresApproval = approval;
  t.Schema.InputSchema = R"({"type":"object"})";
  t.Handle = [](const base::Context&, const tool::Call&) { return tool::Success(base::Json::object()); };
  return t;
}

class LoadoutTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    // A return here leaves only SetUp(), so the tests repeat this check before they touch members
    // that were not filled.
    if (SetUpEnded()) return;
    computer = std::make_shared<LinkedComputer>();
    stand_ins.Sources = std::make_shared<tools::Sources>();
    // The test's own stand-ins in place of the built-in tools.
    stand_ins.Tools = std::make_shared<tool::Registry>();
    // A fatal assertion inside Build() would only leave Build() itself; the wrapper ends the
    // set-up too, before a is dereferenced.
    ASSERT_NO_FATAL_FAILURE(Build());
    a->Sources->Add(computer);
    // "integrations" is registered as needing approval and "tool_guide" is not, which lets the
    // approval test tell a registered flag from a forced one.
    for (auto t : {Registered("integrations", tool::kInternal, true), Registered("tool_guide", tool::kInternal),
                   Registered("current_time", tool::kBuiltin), Registered("list_models", tool::kBuiltin),
                   Registered("payroll", tool::kBuiltin), Registered("retired", tool::kBuiltin),
                   Registered("terminal", tool::kBuiltin), Registered("read_file", tool::kBuiltin)}) {
      ASSERT_TRUE(a->Tools->Register(std::move(t)).has_value());
    }
    ws = MakeWorkspace("acme");
    person = MakeUser("ann@example.com", "pw", {ws.ID});
    // Comes after the registrations and the workspace, because the rows edited below are those of
    // the registered tools in that workspace.
    ASSERT_TRUE(a->Seeds->SyncTools(ctx, ws.ID).has_value());

    // The person is made with the workspace alone and is not put in this group, so a grant to it
    // shuts them out of "payroll".
    model::Group finance;
    finance.WorkspaceID = ws.ID;
    finance.Name = "Finance";
    ASSERT_TRUE(st->Groups().Create(ctx, finance, {}).has_value());
    auto rows = st->Tools().List(ctx, ws.ID);
    ASSERT_TRUE(rows.has_value());
    // Each row is a copy, changed here and written back with Update(); rows that keep their values
    // are not written.
    for (auto row : *rows) {
      if (row.Name == "payroll") row.Grants = {finance.ID};
      if (row.Name == "retired") row.Status = "disabled";
      if (row.Name == "list_models") row.RequiresApproval = true;
      if (row.Name == "payroll" || row.Name == "retired" || row.Name == "list_models") {
        ASSERT_TRUE(st->Tools().Update(ctx, row, {}).has_value());
      }
    }

    model::MCPServer crm;
    crm.WorkspaceID = ws.ID;
    crm.Name = "CRM";
    crm.URL = "https://crm.example.com/mcp";
    crm.AuthType = "none";
    crm.Status = "active";
    crm.ToolPrefix = "crm";
    ASSERT_TRUE(st->MCPServers().Create(ctx, crm, {}).has_value());
    crm_id = crm.ID;
    model::Tool find;
    // The local name is the server's prefix, "_" and the remote name: "crm" and "find_contact"
    // give "crm_find_contact".
    find.Name = "crm_find_contact";
    find.RemoteName = "find_contact";
    find.FriendlyName = "Find contact";
    find.Description = "Finds a contact.";
    find.InputSchema = R"({"type":"object"})";
    find.Risk = "read_only";
    find.DefinitionHash = "h1";
    ASSERT_TRUE(st->Tools().SyncMCPTools(ctx, ws.ID, crm.ID, {find}).has_value());
  }

  // One load for the fixture's person. The owner is session 41, which the terminal test expects to
  // read back as "session:41".
  base::Result<tool::Loadout> Load(std::vector<std::string> names, std::vector<std::string> confirm = {},
                                   std::string device = "") {
    return a->Inputs->Loadout(ctx, ws.ID, person.ID, device, tool::OwnerOfSession(41),
                              TurnInputs::Grants{std::move(names), std::move(confirm), {}, 0, "Gateway"});
  }

  // Keeps the order of the schemas, so comparing with a list also checks that they come in name
  // order, whatever order was asked.
  static std::vector<std::string> Names(const std::vector<tool::Schema>& schemas) {
    std::vector<std::string> names;
    for (const auto& s : schemas) names.push_back(s.Name);
    return names;
  }

  std::shared_ptr<LinkedComputer> computer;
  model::Workspace ws;
  model::User person;
  int64_t crm_id = 0;
};

// The expected lists hold the two internal tools whenever something was named, even if that name
// itself was dropped; an empty request gets neither.
TEST_F(LoadoutTest, WhatTheAgentNamesNarrowedToWhatThePersonMayUse) {
  if (SetUpEnded()) return;
  // "read_file" is registered but not offered, so the last case loses it while "terminal" stays.
  computer->offers = {"terminal"};
  struct Case {
    std::string name;
    std::vector<std::string> asked;
    std::string device;
    std::vector<std::string> schemas;
  } cases[] = {
      {"nothing named: nothing at all", {}, "", {}},
      {"internal tools ride along with any name", {"current_time"}, "", {"current_time", "integrations", "tool_guide"}},
      {"granted to a group the person is not in",
       {"payroll", "current_time"},
       "",
       {"current_time", "integrations", "tool_guide"}},
      {"named but inactive", {"retired"}, "", {"integrations", "tool_guide"}},
      {"unknown names are passed over", {"no_such_tool"}, "", {"integrations", "tool_guide"}},
      {"computer tool without a linked computer", {"terminal"}, "", {"integrations", "tool_guide"}},
      {"computer tool the computer offers", {"terminal"}, "dev-1", {"integrations", "terminal", "tool_guide"}},
      {"computer tool the computer does not offer",
       {"read_file", "terminal"},
       "dev-1",
       {"integrations", "terminal", "tool_guide"}},
  };
  for (const auto& c : cases) {
    auto l = Load(c.asked, {}, c.device);
    ASSERT_TRUE(l.has_value()) << c.name << ": " << l.error().Message();
    EXPECT_EQ(Names(l->Schemas), c.schemas) << c.name;
    // The handlers are checked besides the schemas: a tool left out of the list but still in
    // Handlers could be run by name.
    EXPECT_FALSE(l->Handlers.contains("payroll")) << c.name;
    EXPECT_FALSE(l->Handlers.contains("retired")) << c.name;
  }
}

// Three sources of approval, one tool each: the confirm list for "current_time", the stored row
// for "list_models", the registration for "integrations". "tool_guide" is in the confirm list as
// well and stays false, since it is internal.
TEST_F(LoadoutTest, ConfirmNamesAndRowsForceApproval) {
  if (SetUpEnded()) return;
  auto l = Load({"current_time", "list_models", "integrations"}, {"current_time", "tool_guide"});
  ASSERT_TRUE(l.has_value()) << l.error().Message();
  std::map<std::string, bool> approval;
  for (const auto& s : l->Schemas) approval[s.Name] = s.RequiresApproval;
  EXPECT_EQ(approval,
            (std::map<std::string, bool>{
                {"current_time", true}, {"integrations", true}, {"list_models", true}, {"tool_guide", false}}))
      << "confirm names and the row's flag force approval; internal tools keep their registered flag";
}

// A tool of an outside server is kept out of Schemas and put in OnDemand, yet its handler is there
// from the start.
TEST_F(LoadoutTest, MCPToolsAreReachedOnDemand) {
  if (SetUpEnded()) return;
  auto l = Load({"crm_find_contact", "current_time", "crm_find_contact"}, {"crm_find_contact"});
  ASSERT_TRUE(l.has_value()) << l.error().Message();
  EXPECT_EQ(Names(l->Schemas), (std::vector<std::string>{"current_time", "integrations", "tool_guide"}));
  // Has to be fatal, as the next line reads element 0.
  ASSERT_EQ(l->OnDemand.size(), 1u) << "a name asked twice is served once";
  const tool::Schema& s = l->OnDemand[0];
  EXPECT_EQ(s.Kind, "mcp");
  EXPECT_EQ(s.FriendlyName, "CRM / Find contact");
  EXPECT_EQ(s.Service, "CRM");
  EXPECT_EQ(s.RemoteName, "find_contact");
  EXPECT_EQ(s.DefinitionHash, "h1");
  EXPECT_TRUE(s.RequiresApproval);
  EXPECT_EQ(s.ApprovalTitle, "Find contact, on CRM");
  EXPECT_EQ(s.ApprovalPrompt,
            "This happens on CRM, which is connected to your workspace but is not part of it. Read what would be sent "
            "there before you allow it.");
  EXPECT_TRUE(l->Handlers.contains("crm_find_contact"));
  // The alias "crm" is the part of "crm_find_contact" before its first "_".
  EXPECT_EQ(ConnectedServices({{"CRM", crm_id}}, l->OnDemand), (std::vector<ConnectedService>{{crm_id, "CRM", "crm"}}));
}

TEST_F(LoadoutTest, TerminalBoundToTheOwnerUnderItsPolicyOrRefused) {
  if (SetUpEnded()) return;
  computer->offers = {"terminal"};
  auto rows = st->Tools().List(ctx, ws.ID);
  ASSERT_TRUE(rows.has_value());
  model::Tool terminal;
  for (const auto& r : *rows) {
    if (r.Name == "terminal") terminal = r;
  }
  terminal.Config = R"({"policy":{"mode":"allow_list","allowed":["ls"]}})";
  ASSERT_TRUE(st->Tools().Update(ctx, terminal, {}).has_value());
  auto l = Load({"terminal"}, {}, "dev-1");
  ASSERT_TRUE(l.has_value()) << l.error().Message();
  EXPECT_EQ(computer->bound_owner, "session:41");
  EXPECT_EQ(computer->bound_policy, base::Json::parse(R"({"mode":"allow_list","allowed":["ls"]})"));

  // Still valid JSON, but the policy is a string where an object is needed, so this tests the
  // refusal of the policy and not of the JSON around it.
  terminal.Config = R"({"policy":"allow everything"})";
  ASSERT_TRUE(st->Tools().Update(ctx, terminal, {}).has_value());
  // Without this the "session:41" of the first load would still be there and hide that nothing was
  // bound.
  computer->bound_owner.clear();
  l = Load({"terminal"}, {}, "dev-1");
  ASSERT_TRUE(l.has_value()) << l.error().Message();
  EXPECT_EQ(computer->bound_owner, "") << "an unreadable policy binds nothing";
  // The tool is not dropped: it keeps a handler, and that handler refuses with a reason the agent
  // can read.
  ASSERT_TRUE(l->Handlers.contains("terminal"));
  auto answer = l->Handlers.at("terminal")(ctx, tool::Call{.Name = "terminal", .Args = R"({"command":"ls"})"});
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->Err, "blocked");
  EXPECT_NE(answer->Content.find("this tool's settings could not be read, so nothing was run."), std::string::npos);
  EXPECT_TRUE(logs.Has("the terminal's settings could not be read"));
}

TEST(ShownAs, NeverLongerThan255BytesAndCutOnACharacter) {
  EXPECT_EQ(ShownAs("", "Find contact"), "Find contact");
  EXPECT_EQ(ShownAs("CRM", "Find contact"), "CRM / Find contact");
  const std::string server(100, 's');
  // 100 + 3 + 197 = 300 bytes, the friendly name made of 2-byte letters
  // placed so that byte 252 falls inside one.
  std::string friendly = "x";
  while (friendly.size() < 197) friendly += "\u00e9";
  const std::string shown = ShownAs(server, friendly);
  EXPECT_LE(shown.size(), 255u);
  EXPECT_TRUE(shown.ends_with("\u2026"));
  EXPECT_TRUE(base::ValidUTF8(shown));
  // 100 + 3 + 152 = 255 bytes, the longest name that needs no cut.
  const std::string exact = ShownAs(std::string(100, 's'), std::string(152, 'f'));
  EXPECT_EQ(exact.size(), 255u) << "255 bytes stay whole";
  EXPECT_FALSE(exact.ends_with("\u2026"));
}

// "CRM" comes before "Zendesk" although it is listed later. Its two tools make one service with
// the alias of the first, "crm" and not "crm2". "Zendesk" has no known id and gets 0; "loose" has
// no service and adds nothing.
TEST(ConnectedServices, OnePerServerInNameOrder) {
  std::vector<tool::Schema> on_demand(4);
  on_demand[0].Name = "zd_ticket";
  on_demand[0].Service = "Zendesk";
  on_demand[1].Name = "crm_find";
  on_demand[1].Service = "CRM";
  on_demand[2].Name = "crm2_other";
  on_demand[2].Service = "CRM";
  on_demand[3].Name = "loose";
  EXPECT_EQ(ConnectedServices({{"CRM", 4}}, on_demand),
            (std::vector<ConnectedService>{{4, "CRM", "crm"}, {0, "Zendesk", "zd"}}));
}

}  // namespace
}  // namespace kuv::app
