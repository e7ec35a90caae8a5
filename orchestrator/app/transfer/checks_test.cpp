/*
 * Pins down the transfer checks, chiefly through tables. A row holds raw inputs or a change to a
 * valid record, plus the exact answer expected, so rewording a sentence in the checks breaks rows
 * here. Valid records are rebuilt for each row, which keeps one row's change out of the next, and
 * a failure names its row by index or inputs. The later tests also fix how an agent's needs are
 * ordered, how the catalogue is sorted and labelled, and when an address counts as moved.
 */
#include <gtest/gtest.h>

#include "apitool/template.h"
#include "app/keptsecrets.h"
#include "app/transfer/transfer.h"

namespace kuv::app::transfer {
namespace {

// The callback records whether it was asked and with which flag, so a row also proves that
// permission is not asked for when nothing would be written.
TEST(TransferChecks, TheDecisionOnAnItemFollowsHereDecisionAndPermission) {
  struct Case {
    std::string decision;
    bool here;
    bool allowed;
    std::string action;  // empty: skipped
    std::string reason;
    int asked;  // -1: not asked; else the replacing flag it was asked with
  };
  // The same word can lead to different results. On a new item replace is an import and asks with
  // false; on a present one it is a replacement and asks with true. An unknown word imports a new
  // item but leaves a present one alone.
  const std::vector<Case> cases{
      {"skip", false, true, "", "", -1},
      {"skip", true, true, "", "", -1},
      {"", false, true, "import", "", 0},
      {"", false, false, "", "no permission to add this here", 0},
      {"replace", false, true, "import", "", 0},
      {"replace", false, false, "", "no permission to add this here", 0},
      {"other", false, true, "import", "", 0},
      {"", true, true, "", "", -1},
      {"other", true, true, "", "", -1},
      {"replace", true, true, "replace", "", 1},
      {"replace", true, false, "", "no permission to change this here", 1},
  };
  for (const Case& c : cases) {
    // Reset for each row, so a callback that does not run leaves the -1 that such rows expect.
    int asked = -1;
    std::string kind_asked;
    const Decided d = Decide(
        c.decision, c.here,
        [&](std::string_view kind, bool replacing) {
          asked = replacing ? 1 : 0;
          kind_asked = kind;
          return c.allowed;
        },
        kModel);
    const std::string row = c.decision + (c.here ? " here" : " new") + (c.allowed ? " allowed" : " refused");
    EXPECT_EQ(d.Action, c.action) << row;
    EXPECT_EQ(d.Reason, c.reason) << row;
    EXPECT_EQ(asked, c.asked) << row;
    if (asked >= 0) {
      EXPECT_EQ(kind_asked, "model") << row;
    }
  }
}

// Tests limits at their edges, as both ends are allowed: 60 and 604800 pass for the approval wait,
// 59 and 604801 do not.
TEST(TransferChecks, AnAgentRecordIsHeldToItsBounds) {
  struct Case {
    std::function<void(BundleAgent&)> change;
    std::string problem;
  };
  // The first row changes nothing and shows that the baseline passes, so a sentence in a later row
  // comes from that row's change.
  const std::vector<Case> cases{
      {[](BundleAgent&) {}, ""},
      {[](BundleAgent& a) { a.Key = "  "; }, "no key"},
      {[](BundleAgent& a) { a.Name = ""; }, "no name"},
      {[](BundleAgent& a) { a.Status = "on"; }, "status is neither on nor off"},
      {[](BundleAgent& a) { a.ApprovalTTLSeconds = 59; }, "approval wait is out of range"},
      {[](BundleAgent& a) { a.ApprovalTTLSeconds = 60; }, ""},
      {[](BundleAgent& a) { a.ApprovalTTLSeconds = 604800; }, ""},
      {[](BundleAgent& a) { a.ApprovalTTLSeconds = 604801; }, "approval wait is out of range"},
      {[](BundleAgent& a) { a.MaxIterations = 0; }, "step limit is out of range"},
      {[](BundleAgent& a) { a.MaxIterations = 1000; }, ""},
      {[](BundleAgent& a) { a.MaxIterations = 1001; }, "step limit is out of range"},
      {[](BundleAgent& a) { a.MaxFleetAgents = 1; }, "parallel agent limit is out of range"},
      {[](BundleAgent& a) { a.MaxFleetAgents = 2; }, ""},
      {[](BundleAgent& a) { a.BackgroundTimeoutSeconds = 29; }, "background time limit is out of range"},
      {[](BundleAgent& a) { a.BackgroundTimeoutSeconds = 3600; }, ""},
      {[](BundleAgent& a) { a.BackgroundTimeoutSeconds = 3601; }, "background time limit is out of range"},
      {[](BundleAgent& a) { a.ConfirmTools = {"web"}; }, ""},
      {[](BundleAgent& a) { a.ConfirmTools = {"shell"}; }, "asks before \"shell\", which is not one of its tools"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    // web is the only tool here, which is why asking before web is accepted and asking before
    // shell is not.
    BundleAgent a{.Key = "helper", .Name = "Helper", .Status = "active", .Tools = {"web"}};
    cases[i].change(a);
    EXPECT_EQ(AgentShape(a), cases[i].problem) << "row " << i;
  }
}

// Types match in lower case only, so the rule with PNG and JPG loses both and vanishes, leaving
// three of the four in their old order.
TEST(TransferChecks, FileRulesKeepOnlyTheTypesARuleMayName) {
  const std::vector<BundleFileRule> rules{
      {{}, "A/any"}, {{"PNG", "JPG"}, "A/caps"}, {{"png", "docx"}, "A/some"}, {{"pdf", "heic"}, "A/all"}};
  const std::vector<BundleFileRule> live = LiveFileRules(rules);
  ASSERT_EQ(live.size(), 3u);
  EXPECT_TRUE(live[0].Types.empty());
  EXPECT_EQ(live[0].Model, "A/any");
  // docx is gone from this rule, and png alone is enough to keep it.
  EXPECT_EQ(live[1].Types, std::vector<std::string>{"png"});
  EXPECT_EQ(live[1].Model, "A/some");
  EXPECT_EQ(live[2].Types, (std::vector<std::string>{"pdf", "heic"}));
}

TEST(TransferChecks, ABrainMustHoldNamedCategoriesAndDocumentsThatLinkInside) {
  // Fills the two fields that BrainProblem does not read with fixed values, so rows show just key,
  // title and links.
  auto doc = [](std::string key, std::string title, std::vector<std::string> related = {}) {
    return BundleDocument{std::move(key), std::move(title), "", 0, std::move(related)};
  };
  struct Case {
    BundleBrain brain;
    std::string problem;
  };
  // The first row is valid although two documents are called A, because they sit in different
  // categories, and its link points ahead into the second. One with a trailing space may stand
  // beside One, as names are compared untrimmed. The key k is refused even in another category,
  // since keys are shared by the whole brain.
  const std::vector<Case> cases{
      {{"B", "", false, {{"One", "", 0, {doc("c0-d0", "A", {"c1-d0"})}}, {"Two", "", 0, {doc("c1-d0", "A")}}}}, ""},
      {{" ", "", false, {}}, "no name"},
      {{"B", "", false, {{"", "", 0, {}}}}, "a category has no name"},
      {{"B", "", false, {{"One", "", 0, {}}, {"One", "", 0, {}}}}, "two categories named \"One\""},
      {{"B", "", false, {{"One", "", 0, {}}, {"One ", "", 0, {}}}}, ""},
      {{"B", "", false, {{"One", "", 0, {doc("c0-d0", " ")}}}}, "a document in \"One\" has no title"},
      {{"B", "", false, {{"One", "", 0, {doc("c0-d0", "A"), doc("c0-d1", "A")}}}},
       "\"One\" has two documents called \"A\""},
      {{"B", "", false, {{"One", "", 0, {doc("", "A")}}}}, "document ids are missing or repeated"},
      {{"B", "", false, {{"One", "", 0, {doc("k", "A")}}, {"Two", "", 0, {doc("k", "B")}}}},
       "document ids are missing or repeated"},
      {{"B", "", false, {{"One", "", 0, {doc("c0-d0", "A", {"c0-d0"})}}}},
       "\"A\" links to a document not in this brain"},
      {{"B", "", false, {{"One", "", 0, {doc("c0-d0", "A", {"c9-d9"})}}}},
       "\"A\" links to a document not in this brain"},
  };
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(BrainProblem(cases[i].brain), cases[i].problem) << "row " << i;
}

// RunbookShape stops at the first problem it meets, so each row breaks one thing.
TEST(TransferChecks, ARunbookNeedsANameAGoalAndTitledSteps) {
  struct Case {
    std::function<void(BundleRunbook&)> change;
    std::string problem;
  };
  // Active with a capital is refused because the status is compared exactly. Blanking Steps[2] is
  // reported as step 3, since the message counts from 1.
  const std::vector<Case> cases{
      {[](BundleRunbook&) {}, ""},
      {[](BundleRunbook& r) { r.Name = " "; }, "no name"},
      {[](BundleRunbook& r) { r.Goal = ""; }, "no goal"},
      {[](BundleRunbook& r) { r.Steps.clear(); }, "no steps"},
      {[](BundleRunbook& r) { r.Status = "Active"; }, "status is neither on nor off"},
      {[](BundleRunbook& r) { r.Steps[2].Title = "   "; }, "step 3 has no title"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    BundleRunbook r{.Name = "Close", .Goal = "Close the month", .Status = "disabled"};
    r.Steps = {BundleStep{.Title = "One"}, BundleStep{.Title = "Two"}, BundleStep{.Title = "Three"}};
    cases[i].change(r);
    EXPECT_EQ(RunbookShape(r), cases[i].problem) << "row " << i;
  }
}

// Uses the real API template, so the known fields and secret paths come from it. Renaming base_url
// or auth.token there would break rows here.
TEST(TransferChecks, ACustomToolMustFitItsTemplateHere) {
  tool::TemplateRegistry templates;
  // Null arguments are enough because ToolProblem asks the template only for its fields and secret
  // paths and does not build a tool.
  templates.Add(std::make_shared<apitool::APITemplate>(nullptr, nullptr, nullptr));
  struct Case {
    std::function<void(BundleTool&, std::map<std::string, std::string>&)> change;
    std::string problem;
  };
  // api_ fails for having nothing after the prefix, rest_crm for having another prefix. base_url
  // is a known field, yet it fails as a secret because it is not among the secret paths.
  const std::vector<Case> cases{
      {[](BundleTool&, auto&) {}, ""},
      {[](BundleTool& t, auto&) { t.Template = "fax"; }, "\"fax\" tools are not available here"},
      {[](BundleTool& t, auto&) { t.Name = "api_"; }, "not a valid \"api\" tool name"},
      {[](BundleTool& t, auto&) { t.Name = "rest_crm"; }, "not a valid \"api\" tool name"},
      {[](BundleTool& t, auto&) { t.Status = "paused"; }, "status is neither on nor off"},
      {[](BundleTool& t, auto&) { t.Variant = "carrier_pigeon"; },
       "\"api\" tools have no \"carrier_pigeon\" kind here"},
      {[](BundleTool& t, auto&) { t.Settings["colour"] = "red"; }, "unknown setting \"colour\""},
      {[](BundleTool&, auto& s) { s["base_url"] = "x"; }, "\"base_url\" is not a password field"},
      {[](BundleTool& t, auto& s) {
         // With the secret removed, the token exists only as a plain setting. auth.token is a
         // known field, so the answer concerns encryption and not an unknown setting.
         s.clear();
         t.Settings["auth.token"] = "plain";
       },
       "\"auth.token\" is not encrypted"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    BundleTool t{.Name = "api_crm", .Template = "api", .Variant = "bearer", .Status = "active"};
    t.Settings = base::Json{{"base_url", "https://crm.example"}};
    std::map<std::string, std::string> secrets{{"auth.token", "tok"}};
    cases[i].change(t, secrets);
    EXPECT_EQ(ToolProblem(templates, secrets, t), cases[i].problem) << "row " << i;
  }
  // The alias drops the template's prefix; the secrets go into the settings.
  BundleTool t{.Name = "api_crm", .Template = "api", .Variant = "bearer"};
  // No settings are given, so the token lands in the empty object that ToolSettings starts from.
  const tool::Input in = ToolInput({{"auth.token", "tok"}}, t);
  EXPECT_EQ(in.Alias, "crm");
  EXPECT_EQ(in.Settings.at("auth.token"), "tok");
  // Without the api_ prefix there is nothing to cut, and the name becomes the alias unchanged.
  EXPECT_EQ(ToolInput({}, BundleTool{.Name = "crm", .Template = "api"}).Alias, "crm");
}

TEST(TransferChecks, ARunbookModelIsFoundByItsItemFirst) {
  std::vector<model::AIVendor> vendors(3);
  vendors[0].ID = 1, vendors[0].Name = "First", vendors[0].VendorKey = "openai";
  vendors[1].ID = 2, vendors[1].Name = "Second", vendors[1].VendorKey = "openai";
  vendors[2].ID = 3, vendors[2].Name = "Machine", vendors[2].VendorKey = "openai", vendors[2].NodeID = 7;
  std::vector<model::AIModel> models(3);
  // ID 20 is listed before ID 10, so picking the first gpt in list order would fail the checks
  // that expect 10.
  models[0].ID = 20, models[0].VendorID = 2, models[0].ModelKey = "gpt";
  models[1].ID = 10, models[1].VendorID = 1, models[1].ModelKey = "gpt";
  models[2].ID = 30, models[2].VendorID = 3, models[2].ModelKey = "llama";
  // The item names its vendor, so 20 is chosen although 10 has the lower ID and fits the kind as
  // well.
  EXPECT_EQ(ModelFor(models, vendors, BundleModelRef{"openai", "gpt", "Second/gpt"}), 20);
  EXPECT_EQ(ModelFor(models, vendors, BundleModelRef{"openai", "gpt", ""}), 10);
  // No vendor is called Gone, so the search falls back to kind and model key, where 10 comes
  // before 20.
  EXPECT_EQ(ModelFor(models, vendors, BundleModelRef{"openai", "gpt", "Gone/gpt"}), 10);
  // A machine's vendor has no name that travels, but its kind still finds it.
  EXPECT_EQ(ModelFor(models, vendors, BundleModelRef{"openai", "llama", "Machine/llama"}), 30);
  // The model key exists, but no vendor is of this kind, and the second pass needs both to match.
  EXPECT_EQ(ModelFor(models, vendors, BundleModelRef{"anthropic", "gpt", ""}), std::nullopt);
  EXPECT_EQ(ModelFor(models, vendors, std::nullopt), std::nullopt);
}

TEST(TransferChecks, NeedsComeInTheirOrderOnceAndTheGatewayLeadsTheCatalogue) {
  WorkspaceIndex ix;
  ix.VendorByID = {{1, "Acme"}};
  model::AIModel m;
  m.ID = 5, m.VendorID = 1, m.ModelKey = "gpt";
  ix.Models["Acme/gpt"] = m;
  ix.ModelByID = {{5, "Acme/gpt"}};
  ix.BrainByID = {{3, "Notes"}};
  ix.SkillByID = {{4, "writing"}};
  ix.MCPByID = {{6, "crm"}};
  model::Tool custom;
  // Skill 99 is not in the index, and neither is the agent's skill 77 below; both are left out of
  // the needs without an error.
  custom.Name = "api_crm", custom.Kind = "custom", custom.Skills = std::vector<int64_t>{4, 99};
  model::Tool remote;
  remote.Name = "crm_find", remote.Kind = "mcp", remote.MCPServerID = 6;
  model::Tool builtin;
  builtin.Name = "web", builtin.Kind = "builtin";
  ix.Tools = {{"api_crm", custom}, {"crm_find", remote}, {"web", builtin}};
  ix.CustomByName = {{"api_crm", custom}};

  model::Agent a;
  a.ModelID = 5;
  a.AudioModelID = 5;  // the same model: listed once
  // web is built in and adds no need. crm_find leads to its server crm and is not listed itself,
  // while api_crm is listed as a tool and brings its skill along.
  a.Tools = std::vector<std::string>{"web", "crm_find", "api_crm"};
  a.Brains = std::vector<int64_t>{3};
  // Notes is also in the list of brains, yet it is expected once. The same goes for skill 4, which
  // both the agent and api_crm ask for.
  a.MemoryBrainID = 3;
  a.Skills = std::vector<int64_t>{4, 77};
  EXPECT_EQ(AgentNeeds(a, ix), (std::vector<TransferRef>{{"model", "Acme/gpt"},
                                                         {"vendor", "Acme"},
                                                         {"mcp", "crm"},
                                                         {"tool", "api_crm"},
                                                         {"skill", "writing"},
                                                         {"brain", "Notes"}}));

  // The key default goes first, and the others follow in alphabetical order.
  std::vector<std::string> keys{"zed", "default", "alpha"};
  CatalogueOrder(keys);
  EXPECT_EQ(keys, (std::vector<std::string>{"default", "alpha", "zed"}));
  model::Agent gw;
  // The key decides this label, so the name Helper is not shown.
  gw.Key = "default", gw.Name = "Helper";
  EXPECT_EQ(AgentLabel(gw), "Gateway");
  model::Agent unnamed;
  // A name made of spaces counts as none, and the key takes its place.
  unnamed.Key = "k", unnamed.Name = " ";
  EXPECT_EQ(AgentLabel(unnamed), "k");
}

// One agent is changed step by step here, so a change that would be reported first has to be
// undone before the next case.
TEST(TransferChecks, AnAgentMissesWhatNeitherTheWorkspaceNorTheFileBrings) {
  WorkspaceIndex ix;
  ix.Tools["web"] = model::Tool{};
  const std::set<std::string> models{"A/gpt"};
  const std::set<std::string> brains{"Notes"};
  const std::set<std::string> skills{"writing"};
  const std::map<std::string, bool> usable{{"api_crm", true}, {"api_blocked", false}};
  // web is in the index and api_crm is marked usable. zz_mcp is in neither place and api_blocked
  // is marked false, so these two are missing and come back sorted.
  BundleAgent a{.Key = "k", .Name = "n", .Model = "A/gpt", .Tools = {"web", "zz_mcp", "api_crm", "api_blocked"}};
  Missing m = AgentMissing(ix, models, brains, skills, usable, a);
  EXPECT_EQ(m.Problem, "");
  EXPECT_EQ(m.Tools, (std::vector<std::string>{"api_blocked", "zz_mcp"}));
  EXPECT_EQ(MCPToolNote(m.Tools), "Missing tools: api_blocked, zz_mcp. Connect their MCP server, then add them.");
  EXPECT_EQ(MCPToolNote({}), "");
  a.FileRules = {{{"docx"}, "A/gone"}};  // a rule that cannot work here needs no model
  EXPECT_EQ(AgentMissing(ix, models, brains, skills, usable, a).Problem, "");
  // pdf is a known type, so this rule stays live and its model is required.
  a.FileRules = {{{"pdf"}, "A/gone"}};
  EXPECT_EQ(AgentMissing(ix, models, brains, skills, usable, a).Problem, "missing model \"A/gone\"");
  // Models are checked before brains, so a rule left in place would hide the missing brain.
  a.FileRules.clear();
  a.MemoryBrain = "Diary";
  EXPECT_EQ(AgentMissing(ix, models, brains, skills, usable, a).Problem, "missing brain \"Diary\"");
  // An empty memory brain is skipped, whereas an empty skill name is reported as missing.
  a.MemoryBrain.clear();
  a.Skills = {""};
  EXPECT_EQ(AgentMissing(ix, models, brains, skills, usable, a).Problem, "missing skill \"\"");
}

TEST(TransferChecks, AKeptSecretStaysOnlyWithItsAddress) {
  struct Case {
    std::string from, to;
    bool moved;
  };
  // A changed path is no move. Host case is ignored and port 443 equals the https default, but
  // another scheme, host or port is a move. Going from empty to a real address counts as one too,
  // while empty to empty does not.
  for (const Case& c : std::vector<Case>{{"https://api.example/v1", "https://api.example/v2", false},
                                         {"https://api.example", "https://API.example:443/x", false},
                                         {"https://api.example", "http://api.example", true},
                                         {"https://api.example", "https://evil.example", true},
                                         {"https://api.example", "https://api.example:8443", true},
                                         {"", "https://api.example", true},
                                         {"", "", false}}) {
    EXPECT_EQ(AddressMoved(c.from, c.to), c.moved) << c.from << " -> " << c.to;
  }
  // Only a grant with content counts; an empty object, a null and text that is not JSON all give
  // false.
  EXPECT_TRUE(ConfigHasGrant(R"({"grant":{"refresh":"x"}})"));
  EXPECT_FALSE(ConfigHasGrant(R"({"grant":{}})"));
  EXPECT_FALSE(ConfigHasGrant(R"({"grant":null})"));
  EXPECT_FALSE(ConfigHasGrant("not json"));
}

}  // namespace
}  // namespace kuv::app::transfer
