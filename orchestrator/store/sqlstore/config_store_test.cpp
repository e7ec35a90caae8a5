// Tools, agents, workflows, vendors and models, MCP connections and the
// inference machine stores.
#include <algorithm>
#include <atomic>

#include "store/sqlstore/identity_test_util.h"

namespace kuv::store::sqlstore::testutil {
namespace {

using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Builds a built-in tool as the catalogue would hand it over. The workspace is left unset because
// Sync receives it as an argument.
model::Tool CatalogueEntry(const std::string& name, const std::string& description) {
  model::Tool t;
  t.Name = name;
  t.Kind = "builtin";
  t.FriendlyName = "Tool " + name;
  t.Description = description;
  t.InputSchema = R"({"type": "object"})";
  t.Risk = "read_only";
  return t;
}

// Builds a tool as a remote server would offer it. The "crm_" in the name agrees with the prefix
// the sync test gives its server, and the hash is what the sync compares to notice a changed
// definition.
model::Tool Offered(const std::string& remote, const std::string& hash) {
  model::Tool t;
  t.Name = "crm_" + remote;
  t.FriendlyName = remote;
  t.Description = "remote " + remote;
  t.Risk = "external_communication";
  t.RemoteName = remote;
  t.DefinitionHash = hash;
  return t;
}

// Returns a pointer into the given vector, or null when no tool has the name. It is valid only as
// long as that vector is neither changed nor replaced.
const model::Tool* Named(const std::vector<model::Tool>& tools, const std::string& name) {
  for (const auto& t : tools) {
    if (t.Name == name) return &t;
  }
  return nullptr;
}

// Keeps the order of the input, so comparing the names with ElementsAre checks the sorting too.
std::vector<std::string> Names(const std::vector<model::Tool>& tools) {
  std::vector<std::string> out;
  for (const auto& t : tools) out.push_back(t.Name);
  return out;
}

// Gives every test two workspaces, the second of which shows that ids do not work across
// workspaces, and helpers that create a row and return its id.
class ConfigStoreTest : public IdentityStoreTest {
 protected:
  void SetUp() override {
    IdentityStoreTest::SetUp();
    // A skip or fatal failure in the base SetUp does not stop this function by itself, so nothing
    // may be created before this check.
    if (IsSkipped() || HasFatalFailure()) return;
    ws = MakeWorkspace("main");
    other_ws = MakeWorkspace("other");
  }

  // A failed create is recorded without ending the test, because a function that returns a value
  // cannot use the fatal assertions.
  int64_t MakeServer(int64_t workspace, const std::string& name, const std::string& prefix) {
    model::MCPServer s;
    s.WorkspaceID = workspace;
    s.Name = name;
    s.URL = "https://mcp.example.com/" + name;
    s.AuthType = "api_key";
    s.APIKey = "sealed-key";
    s.ToolPrefix = prefix;
    auto r = mcp->Create(ctx, s, admin);
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    return s.ID;
  }

  // The vendor always gets an address and credentials of its own, even when it points at a
  // machine, so a test can tell which of the two a read returns.
  int64_t MakeVendor(int64_t workspace, int64_t node = 0) {
    model::AIVendor v;
    v.WorkspaceID = workspace;
    v.VendorKey = "openai-compatible";
    v.Name = "Vendor";
    v.BaseURL = "https://own.example.com/v1";
    v.Credentials = "own-sealed";
    v.NodeID = node;
    auto r = vendors->Create(ctx, v, admin);
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    return v.ID;
  }

  // Sets only the workspace, vendor and key; type and status are left for the store to fill in.
  int64_t MakeModel(int64_t workspace, int64_t vendor, const std::string& key) {
    model::AIModel m;
    m.WorkspaceID = workspace;
    m.VendorID = vendor;
    m.ModelKey = key;
    auto r = models->Create(ctx, m, admin);
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    return m.ID;
  }

  // The address and the key are built from the node id, so expected values can be written out from
  // the id alone.
  int64_t MakeNode(const std::string& node_id) {
    model::InferenceNode n;
    n.NodeID = node_id;
    n.Name = "Machine " + node_id;
    n.BaseURL = "https://" + node_id + ".lan:8443";
    n.Key = "machine-sealed-" + node_id;
    auto r = nodes->Create(ctx, n, admin);
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    return n.ID;
  }

  int64_t ws = 0, other_ws = 0;
};

using ToolStoreTest = ConfigStoreTest;

// Synchronising the catalogue may refresh what a tool is, but must keep what administrators
// decided about it: status, approval, configuration and grants.
TEST_F(ToolStoreTest, CatalogueSyncKeepsAdministratorsGovernance) {
  ASSERT_OK(tools->Sync(ctx, ws, {CatalogueEntry("web_search", "v1"), CatalogueEntry("read_file", "v1")}));
  auto listed = tools->List(ctx, ws);
  ASSERT_OK(listed);
  ASSERT_EQ(listed->size(), 2u);
  // Copied out of the list, so that it can be edited and handed to Update.
  model::Tool search = *Named(*listed, "web_search");
  EXPECT_EQ(search.Status, "active");

  int64_t team = MakeGroup(ws, "Team");
  search.Status = "disabled";
  search.RequiresApproval = true;
  search.Config = R"({"engine": "x"})";
  // From here on only members of this group may use the tool.
  search.Grants = {team};
  ASSERT_OK(tools->Update(ctx, search, admin));

  // A custom tool whose name the catalogue later takes over.
  model::Tool custom;
  custom.WorkspaceID = ws;
  custom.Name = "send_mail";
  custom.Template = "smtp";
  custom.FriendlyName = "Mail";
  custom.Description = "mine";
  custom.Risk = "external_communication";
  custom.Config = R"({"host": "enc:abc"})";
  custom.Guide = "how";
  ASSERT_OK(tools->CreateCustom(ctx, custom, admin));

  // The second sync brings a new description for one tool, the same entry for another, and a third
  // under the name of the custom tool.
  ASSERT_OK(tools->Sync(ctx, ws,
                        {CatalogueEntry("web_search", "v2"), CatalogueEntry("read_file", "v1"),
                         CatalogueEntry("send_mail", "catalogue")}));
  auto read = tools->GetByID(ctx, ws, search.ID);
  ASSERT_OK(read);
  EXPECT_EQ(read->Description, "v2");
  EXPECT_EQ(read->Status, "disabled");
  EXPECT_TRUE(read->RequiresApproval);
  EXPECT_EQ(read->Config, R"({"engine": "x"})");
  EXPECT_THAT(read->Grants, ElementsAre(team));
  // Still the administrator of the update above: the sync does not count as an edit by a person.
  EXPECT_EQ(read->UpdatedBy, admin.UserID);
  auto taken = tools->GetByID(ctx, ws, custom.ID);
  ASSERT_OK(taken);
  // The custom tool became a built-in one with the catalogue's description, under the same id. Its
  // template, guide and configuration were kept.
  EXPECT_EQ(taken->Kind, "builtin");
  EXPECT_EQ(taken->Description, "catalogue");
  EXPECT_EQ(taken->Template, "smtp");
  EXPECT_EQ(taken->Guide, "how");
  EXPECT_EQ(taken->Config, R"({"host": "enc:abc"})");

  // Grants: a group of another workspace, or the same group twice, fails
  // the whole update; an empty list opens the tool to everybody.
  int64_t foreign = MakeGroup(other_ws, "Team");
  // The update also asks for the status "active", which makes it visible below whether a refused
  // grant undid the rest of the change.
  read->Status = "active";
  read->Grants = {team, foreign};
  auto cross = tools->Update(ctx, *read, admin);
  EXPECT_FAILS_WITH(cross, store::ErrNotFound);
  // The prefix names the step that failed: the tool itself was found, the group was not.
  EXPECT_EQ(cross.error().Message(), "grant tool: store: not found");
  read->Grants = {team, team};
  EXPECT_FAILS_WITH(tools->Update(ctx, *read, admin), store::ErrConflict);
  auto unchanged = tools->GetByID(ctx, ws, search.ID);
  ASSERT_OK(unchanged);
  // Still disabled, and still granted to one group, so neither failed update left a part of itself
  // behind.
  EXPECT_EQ(unchanged->Status, "disabled");
  EXPECT_THAT(unchanged->Grants, ElementsAre(team));

  // Who may use what.
  int64_t member = MakeUser("m@example.com"), outsider = MakeUser("o@example.com");
  // Both users belong to the workspace; only the first is in the group, so the group alone makes
  // the difference in the lists below.
  Join(ws, member);
  Join(ws, outsider);
  ASSERT_OK(groups->AddMember(ctx, ws, team, member));
  read->Grants = {team};
  // The status from the refused update is still set in read, so this call also activates the tool;
  // a disabled one would make the grant checks useless.
  ASSERT_OK(tools->Update(ctx, *read, admin));  // active again, granted to Team
  auto for_member = tools->ListForUser(ctx, ws, member);
  ASSERT_OK(for_member);
  EXPECT_THAT(Names(*for_member), ElementsAre("read_file", "send_mail", "web_search"));
  auto for_outsider = tools->ListForUser(ctx, ws, outsider);
  ASSERT_OK(for_outsider);
  // web_search is missing for the user outside the group, while the tools without grants remain.
  EXPECT_THAT(Names(*for_outsider), ElementsAre("read_file", "send_mail"));
  // Without any grant the tool is open to everybody again, not closed to everybody.
  read->Grants.clear();
  ASSERT_OK(tools->Update(ctx, *read, admin));
  for_outsider = tools->ListForUser(ctx, ws, outsider);
  ASSERT_OK(for_outsider);
  EXPECT_THAT(Names(*for_outsider), ElementsAre("read_file", "send_mail", "web_search"));

  // Only custom tools are deleted here; another workspace's id is missing.
  EXPECT_FAILS_WITH(tools->Delete(ctx, ws, search.ID), store::ErrNotFound);
  // A valid id under the wrong workspace reads as missing; the update below, with only its
  // workspace changed, does too.
  EXPECT_FAILS_WITH(tools->GetByID(ctx, other_ws, search.ID), store::ErrNotFound);
  model::Tool stray = *read;
  stray.WorkspaceID = other_ws;
  EXPECT_FAILS_WITH(tools->Update(ctx, stray, admin), store::ErrNotFound);
}

// Follows the skills attached to a custom tool through creation, both ways of reading them,
// replacement and deletion.
TEST_F(ToolStoreTest, CustomToolsKeepSkillsOfTheirWorkspace) {
  int64_t s1 = MakeSkill(ws, "s1"), s2 = MakeSkill(ws, "s2"), foreign = MakeSkill(other_ws, "s3");
  model::Tool t;
  t.WorkspaceID = ws;
  t.Name = "lookup";
  t.FriendlyName = "Lookup";
  t.Description = "d";
  t.Risk = "read_only";
  // A repeated id, a skill of another workspace and an id that does not exist are all dropped
  // without an error, so s1 and s2 remain, sorted by id.
  t.Skills = std::vector<int64_t>{s2, foreign, s1, s2, s2 + 1000};
  ASSERT_OK(tools->CreateCustom(ctx, t, agent_actor));
  // An action by an agent has no user behind it, so the creator is stored as null.
  EXPECT_TRUE(IsNull("SELECT created_by FROM tools WHERE id = ?", {store::sqldb::ToValue(t.ID)}));
  // A guide that was never set is stored as null and not as an empty text.
  EXPECT_TRUE(IsNull("SELECT guide FROM tools WHERE id = ?", {store::sqldb::ToValue(t.ID)}));
  auto read = tools->GetByID(ctx, ws, t.ID);
  ASSERT_OK(read);
  EXPECT_EQ(read->Status, "active");
  EXPECT_EQ(read->Kind, "custom");
  ASSERT_TRUE(read->Skills.has_value());
  EXPECT_THAT(*read->Skills, ElementsAre(s1, s2));
  // The list a person's turn reads carries the same skills, in order.
  auto listed_skills = [&]() -> std::optional<std::vector<int64_t>> {
    // User 0 is in no group, but the tool has no grants, so it must be listed all the same.
    auto usable = tools->ListForUser(ctx, ws, 0);
    EXPECT_TRUE(usable.has_value());
    if (!usable) return std::nullopt;
    for (const model::Tool& u : *usable) {
      if (u.ID == t.ID) return u.Skills;
    }
    return std::nullopt;
  };
  // The fallback list with a single 0 fits no expected result, so a missing tool or missing skills
  // fail the check instead of passing as empty.
  EXPECT_THAT(listed_skills().value_or(std::vector<int64_t>{0}), ElementsAre(s1, s2));

  // Absent keeps, present replaces.
  read->Description = "changed";
  // An absent list means no change to the skills, while the empty list further down removes them
  // all.
  read->Skills.reset();
  ASSERT_OK(tools->UpdateCustom(ctx, *read, admin));
  read = tools->GetByID(ctx, ws, t.ID);
  ASSERT_OK(read);
  EXPECT_EQ(read->Description, "changed");
  EXPECT_THAT(*read->Skills, ElementsAre(s1, s2));
  read->Skills = std::vector<int64_t>{};
  ASSERT_OK(tools->UpdateCustom(ctx, *read, admin));
  read = tools->GetByID(ctx, ws, t.ID);
  ASSERT_OK(read);
  EXPECT_THAT(*read->Skills, IsEmpty());
  EXPECT_THAT(listed_skills().value_or(std::vector<int64_t>{0}), IsEmpty());

  // The same configuration written twice is still found.
  ASSERT_OK(tools->SetConfig(ctx, ws, t.ID, R"({"a": 1})"));
  // A write that changes nothing must still count as having found its row. If the store went by
  // changed values alone, this second call would look like a missing tool.
  ASSERT_OK(tools->SetConfig(ctx, ws, t.ID, R"({"a": 1})"));
  EXPECT_FAILS_WITH(tools->SetConfig(ctx, other_ws, t.ID, "{}"), store::ErrNotFound);

  // Only the case of the name differs, which still counts as the same name within a workspace.
  model::Tool twin = t;
  twin.Name = "LOOKUP";
  auto dup = tools->CreateCustom(ctx, twin, admin);
  EXPECT_FAILS_WITH(dup, store::ErrConflict);
  EXPECT_EQ(dup.error().Message(), "create custom tool: store: conflict");

  ASSERT_OK(tools->Delete(ctx, ws, t.ID));
  // The first delete removed the row, so the same id is missing now.
  EXPECT_FAILS_WITH(tools->Delete(ctx, ws, t.ID), store::ErrNotFound);
}

// Runs one server through successive syncs and checks the counts of each: new tools, changed
// definitions, and tools no longer offered.
TEST_F(ToolStoreTest, MCPSyncReportsAddedChangedAndMissing) {
  int64_t server = MakeServer(ws, "crm", "crm");
  auto first = tools->SyncMCPTools(ctx, ws, server, {Offered("a", "h-a"), Offered("c", "h-c")});
  ASSERT_OK(first);
  EXPECT_EQ(first->Offered, 2);
  EXPECT_EQ(first->Added, 2);
  EXPECT_EQ(first->Changed, 0);
  EXPECT_EQ(first->Missing, 0);
  // Kept so that the time of a later definition change can be told apart from the time of the
  // first sync.
  const base::Time first_sync = clock.Now();

  clock.Advance(seconds(30));
  // "b" is new and "c" is not offered any more. "a" comes with the same hash and so counts neither
  // as added nor as changed.
  auto second = tools->SyncMCPTools(ctx, ws, server, {Offered("a", "h-a"), Offered("b", "h-b")});
  ASSERT_OK(second);
  EXPECT_EQ(second->Offered, 2);
  EXPECT_EQ(second->Added, 1);
  EXPECT_EQ(second->Changed, 0);
  EXPECT_EQ(second->Missing, 1);
  EXPECT_EQ(second->Skipped, 0);
  auto projection = tools->ListByMCPServer(ctx, ws, server);
  ASSERT_OK(projection);
  EXPECT_THAT(Names(*projection), ElementsAre("crm_a", "crm_b", "crm_c"));
  // A tool the server stopped offering keeps its row and is only flagged.
  EXPECT_TRUE(Named(*projection, "crm_c")->RemoteMissing);
  EXPECT_FALSE(Named(*projection, "crm_a")->DefinitionChangedAt.has_value());
  EXPECT_EQ(Named(*projection, "crm_b")->Kind, "mcp");
  EXPECT_EQ(Named(*projection, "crm_b")->MCPServerID, server);

  // A flagged tool is hidden from people but kept.
  int64_t u = MakeUser("u@example.com");
  Join(ws, u);
  auto usable = tools->ListForUser(ctx, ws, u);
  ASSERT_OK(usable);
  EXPECT_THAT(Names(*usable), ElementsAre("crm_a", "crm_b"));

  // Repeating the same offer still reports one missing tool: the count covers all flagged tools,
  // not just those flagged by this sync.
  auto again = tools->SyncMCPTools(ctx, ws, server, {Offered("a", "h-a"), Offered("b", "h-b")});
  ASSERT_OK(again);
  EXPECT_EQ(again->Added, 0);
  EXPECT_EQ(again->Changed, 0);
  EXPECT_EQ(again->Missing, 1);

  clock.Advance(seconds(30));
  // "c" is offered again with another hash. Its row was kept, so it counts as changed and not as
  // added, and nothing is missing any more.
  auto back = tools->SyncMCPTools(ctx, ws, server, {Offered("a", "h-a"), Offered("b", "h-b"), Offered("c", "h-c2")});
  ASSERT_OK(back);
  EXPECT_EQ(back->Added, 0);
  EXPECT_EQ(back->Changed, 1);
  EXPECT_EQ(back->Missing, 0);
  projection = tools->ListByMCPServer(ctx, ws, server);
  ASSERT_OK(projection);
  const model::Tool* c = Named(*projection, "crm_c");
  EXPECT_FALSE(c->RemoteMissing);
  EXPECT_EQ(c->DefinitionHash, "h-c2");
  ASSERT_TRUE(c->DefinitionChangedAt.has_value());
  // The change is stamped with the clock of the sync that noticed it, a minute after the first
  // one.
  EXPECT_EQ(*c->DefinitionChangedAt, clock.Now());
  EXPECT_NE(*c->DefinitionChangedAt, first_sync);

  // A name a built-in tool already has fails the whole sync.
  ASSERT_OK(tools->Sync(ctx, ws, {CatalogueEntry("crm_d", "builtin")}));
  // "a" comes first with a new hash and would be updated before "d" runs into the built-in tool of
  // the same name.
  auto clash = tools->SyncMCPTools(ctx, ws, server, {Offered("a", "h-new"), Offered("d", "h-d")});
  ASSERT_FALSE(clash.has_value());
  EXPECT_EQ(clash.error().Message(), "project tool crm_d: store: conflict");
  projection = tools->ListByMCPServer(ctx, ws, server);
  ASSERT_OK(projection);
  // The old hash shows that the change to "a" was undone together with the failed sync.
  EXPECT_EQ(Named(*projection, "crm_a")->DefinitionHash, "h-a");

  // Another workspace's connection is not found.
  EXPECT_FAILS_WITH(tools->SyncMCPTools(ctx, other_ws, server, {Offered("x", "h")}), store::ErrNotFound);

  // Deleting the connection deletes its projected tools.
  ASSERT_OK(mcp->Delete(ctx, ws, server));
  projection = tools->ListByMCPServer(ctx, ws, server);
  ASSERT_OK(projection);
  EXPECT_THAT(*projection, IsEmpty());
}

using AgentStoreTest = ConfigStoreTest;

// Leaves the key empty, so that Create has to derive one from the name.
model::Agent NamedAgent(int64_t workspace, const std::string& name) {
  model::Agent a;
  a.WorkspaceID = workspace;
  a.Name = name;
  return a;
}

// Checks how a key is made from a name: lower case, dashes between words, a number when the key is
// taken, and a length that fits the column.
TEST_F(AgentStoreTest, KeysAreDerivedFromNames) {
  struct Case {
    std::string name;
    std::string key;
  };
  // The cases build on each other in this order. "Sales desk!" reduces to a key that is taken
  // twice already and becomes number 3. A name without letters or digits falls back to "agent",
  // and "Default" gets a prefix so that it does not take the plain key "default".
  const std::vector<Case> cases = {
      {"Sales Desk", "sales-desk"}, {"Sales Desk", "sales-desk-2"}, {"Sales desk!", "sales-desk-3"}, {"!!!", "agent"},
      {"???", "agent-2"},           {"Default", "agent-default"},
  };
  for (const Case& c : cases) {
    model::Agent a = NamedAgent(ws, c.name);
    ASSERT_OK(agents->Create(ctx, a, admin));
    EXPECT_EQ(a.Key, c.key) << c.name;
  }
  // The same name in another workspace starts afresh.
  model::Agent elsewhere = NamedAgent(other_ws, "Sales Desk");
  ASSERT_OK(agents->Create(ctx, elsewhere, admin));
  EXPECT_EQ(elsewhere.Key, "sales-desk");

  // A key given by the caller is used as it is. The second agent with it is refused and not
  // numbered, unlike agents whose keys are derived.
  model::Agent gateway = NamedAgent(ws, "Gateway");
  gateway.Key = "default";
  ASSERT_OK(agents->Create(ctx, gateway, admin));
  model::Agent second = NamedAgent(ws, "Gateway");
  second.Key = "default";
  auto dup = agents->Create(ctx, second, admin);
  EXPECT_FAILS_WITH(dup, store::ErrConflict);
  EXPECT_EQ(dup.error().Message(), "insert agent: store: conflict");

  // Long names: the key and its suffix fit the 64-character column.
  const std::string long_name(100, 'x');
  model::Agent l1 = NamedAgent(ws, long_name), l2 = NamedAgent(ws, long_name);
  ASSERT_OK(agents->Create(ctx, l1, admin));
  ASSERT_OK(agents->Create(ctx, l2, admin));
  // One hundred letters are cut to 64. The second key needs two characters for "-2", so its stem
  // is cut to 62 and the whole is again 64.
  EXPECT_EQ(l1.Key, std::string(64, 'x'));
  EXPECT_EQ(l2.Key, std::string(62, 'x') + "-2");
  // A cut that would end in a dash drops it.
  std::string words;
  // Twelve words of seven letters, each with a space, make 96 characters. Cut to 64, the key would
  // end in the dash after the eighth word, which is dropped to leave 63.
  for (int i = 0; i < 12; ++i) words += "Abcdefg ";
  model::Agent w1 = NamedAgent(ws, words), w2 = NamedAgent(ws, words);
  ASSERT_OK(agents->Create(ctx, w1, admin));
  ASSERT_OK(agents->Create(ctx, w2, admin));
  EXPECT_EQ(w1.Key.size(), 63u);  // eight words and seven dashes
  EXPECT_TRUE(w1.Key.ends_with("abcdefg"));
  EXPECT_EQ(w2.Key.size(), 64u);
  // With "-2" the stem may have 62 characters: seven words with dashes take 56, leaving six
  // letters of the eighth.
  EXPECT_TRUE(w2.Key.ends_with("abcdef-2"));
  auto read = agents->GetByKey(ctx, ws, w2.Key);
  ASSERT_OK(read);
  // Reading by the shortened key finds the second agent, so the key handed back is the one that
  // was stored.
  EXPECT_EQ(read->ID, w2.ID);
}

// Covers the lists attached to an agent: what is dropped on writing, what an update keeps or
// replaces, and what remains when a model is deleted.
TEST_F(AgentStoreTest, ListsAreReplacedWholeAndStayInTheWorkspace) {
  ASSERT_OK(tools->Sync(ctx, ws, {CatalogueEntry("a", "d"), CatalogueEntry("b", "d")}));
  ASSERT_OK(tools->Sync(ctx, other_ws, {CatalogueEntry("c", "d")}));
  // Each kind of row is made in both workspaces, so that every list below can mix in an entry that
  // does not belong.
  int64_t vendor = MakeVendor(ws), foreign_vendor = MakeVendor(other_ws);
  int64_t m = MakeModel(ws, vendor, "gpt"), foreign_model = MakeModel(other_ws, foreign_vendor, "gpt");
  int64_t brain = MakeBrain(ws, "notes"), foreign_brain = MakeBrain(other_ws, "notes");
  int64_t skill = MakeSkill(ws, "s"), foreign_skill = MakeSkill(other_ws, "s");

  model::Agent a = NamedAgent(ws, "Helper");
  // A repeated name is stored once; a name that does not exist and a tool known only to the other
  // workspace are dropped without an error.
  a.Tools = std::vector<std::string>{"b", "a", "a", "missing", "c"};
  a.ConfirmTools = std::vector<std::string>{"b"};
  a.Brains = std::vector<int64_t>{foreign_brain, brain};
  a.Skills = std::vector<int64_t>{skill, foreign_skill};
  // The first rule points at a model of another workspace and is dropped. The second has no types
  // and must survive with that empty list.
  a.FileRules = std::vector<model::FileRule>{{{"png", "jpg"}, foreign_model}, {{}, m}};
  // 90.9 seconds is read back as 90: the fraction is cut off, not rounded.
  a.ApprovalTTL = std::chrono::milliseconds(90900);
  // A setting with an empty value is not stored, and as nothing else is left the whole column
  // becomes null.
  a.Settings = {{"temperature", ""}};
  a.ModelID = m;
  ASSERT_OK(agents->Create(ctx, a, admin));
  EXPECT_EQ(a.Status, "active");
  EXPECT_TRUE(IsNull("SELECT settings FROM agents WHERE id = ?", {store::sqldb::ToValue(a.ID)}));

  auto read = agents->GetByID(ctx, ws, a.ID);
  ASSERT_OK(read);
  EXPECT_THAT(*read->Tools, ElementsAre("a", "b"));
  EXPECT_THAT(*read->ConfirmTools, ElementsAre("b"));
  EXPECT_THAT(*read->Brains, ElementsAre(brain));
  EXPECT_THAT(*read->Skills, ElementsAre(skill));
  ASSERT_EQ(read->FileRules->size(), 1u);
  EXPECT_THAT((*read->FileRules)[0].Types, IsEmpty());
  EXPECT_EQ((*read->FileRules)[0].ModelID, m);
  // The surviving rule keeps position 1, its place in the given list; the dropped rule's position
  // 0 is not filled again.
  EXPECT_EQ(Count("SELECT position FROM gateway_file_rules WHERE agent_id = ?", {store::sqldb::ToValue(a.ID)}), 1);
  ASSERT_TRUE(read->ApprovalTTL.has_value());
  EXPECT_EQ(*read->ApprovalTTL, seconds(90));
  // A value that was never given stays absent instead of turning into a number.
  EXPECT_FALSE(read->MaxIterations.has_value());
  EXPECT_TRUE(read->Settings.empty());
  EXPECT_EQ(read->DelegationMode, "auto");
  EXPECT_EQ(read->ModelID, m);

  // Absent lists keep, an empty list clears.
  read->Tools.reset();
  // Tools are absent in this update and brains are present but empty, so the first list must stay
  // and the second must be cleared.
  read->Brains = std::vector<int64_t>{};
  read->Name = "Helper 2";
  ASSERT_OK(agents->Update(ctx, *read, agent_actor));
  auto updated = agents->GetByID(ctx, ws, a.ID);
  ASSERT_OK(updated);
  EXPECT_THAT(*updated->Tools, ElementsAre("a", "b"));
  EXPECT_THAT(*updated->Brains, IsEmpty());
  EXPECT_EQ(updated->Name, "Helper 2");
  // The update was made by the agent actor, so its name is recorded as the last editor, while the
  // creator remains the administrator.
  EXPECT_EQ(updated->UpdatedByName, "Gateway");
  EXPECT_EQ(updated->CreatedBy, admin.UserID);

  // Pointers at another workspace's rows are refused; so is the agent
  // under another workspace's id.
  model::Agent bad = *updated;
  // Single pointers are stricter than lists: a model or memory brain of another workspace fails
  // the whole write instead of being dropped.
  bad.ModelID = foreign_model;
  auto refused = agents->Update(ctx, bad, admin);
  EXPECT_FAILS_WITH(refused, store::ErrNotFound);
  EXPECT_EQ(refused.error().Message(), "update agent: store: not found");
  model::Agent bad_new = NamedAgent(ws, "Bad");
  bad_new.MemoryBrainID = foreign_brain;
  EXPECT_FAILS_WITH(agents->Create(ctx, bad_new, admin), store::ErrNotFound);
  model::Agent stray = *updated;
  stray.WorkspaceID = other_ws;
  auto upd = agents->Update(ctx, stray, admin);
  EXPECT_FAILS_WITH(upd, store::ErrNotFound);
  // The bare message belongs to an agent that was not found, whereas a refused pointer is reported
  // with "update agent:" in front.
  EXPECT_EQ(upd.error().Message(), "store: not found");
  EXPECT_FAILS_WITH(agents->GetByID(ctx, other_ws, a.ID), store::ErrNotFound);

  // Deleting the model clears the agent's pointers and its file rules.
  updated->AudioModelID = m;
  // The model is now used in several places at once: as main, audio and compacting model and in a
  // file rule. Deleting it must clear them all.
  updated->Compacting.ModelID = m;
  ASSERT_OK(agents->Update(ctx, *updated, admin));
  ASSERT_OK(models->Delete(ctx, ws, m));
  auto after = agents->GetByID(ctx, ws, a.ID);
  ASSERT_OK(after);
  // The delete is not refused for a model in use by an agent; the agent stays and only loses its
  // pointers.
  EXPECT_FALSE(after->ModelID.has_value());
  EXPECT_FALSE(after->AudioModelID.has_value());
  EXPECT_FALSE(after->Compacting.ModelID.has_value());
  EXPECT_THAT(*after->FileRules, IsEmpty());

  auto listed = agents->List(ctx, ws);
  ASSERT_OK(listed);
  ASSERT_EQ(listed->size(), 1u);
  // The tools and skills have nothing to do with the deleted model and must still be there.
  EXPECT_THAT(*(*listed)[0].Tools, ElementsAre("a", "b"));
  EXPECT_THAT(*(*listed)[0].Skills, ElementsAre(skill));
  EXPECT_FAILS_WITH(agents->Delete(ctx, other_ws, a.ID), store::ErrNotFound);
  ASSERT_OK(agents->Delete(ctx, ws, a.ID));
  // Deleting the agent also removes its rows in the table of allowed tools.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_allowed_tools"), 0);
}

// Three agents with overlapping lists show that each read returns the lists of its own agent,
// whether it is read by id, by key or within the workspace's list.
TEST_F(AgentStoreTest, AnAgentIsReadWithItsOwnListsOnly) {
  ASSERT_OK(tools->Sync(ctx, ws, {CatalogueEntry("a", "d"), CatalogueEntry("b", "d"), CatalogueEntry("c", "d")}));
  int64_t vendor = MakeVendor(ws);
  int64_t m1 = MakeModel(ws, vendor, "one"), m2 = MakeModel(ws, vendor, "two");
  int64_t b1 = MakeBrain(ws, "first"), b2 = MakeBrain(ws, "second");
  int64_t s1 = MakeSkill(ws, "first"), s2 = MakeSkill(ws, "second");

  model::Agent full = NamedAgent(ws, "Full");
  // Most lists are given in reverse here, so the reads below also show that names and ids come
  // back sorted.
  full.Tools = std::vector<std::string>{"c", "a"};
  full.ConfirmTools = std::vector<std::string>{"c", "b"};
  full.Brains = std::vector<int64_t>{b2, b1};
  full.Skills = std::vector<int64_t>{s2, s1};
  // File rules are the exception: they come back in the order given, with the types inside each
  // rule in their order too.
  full.FileRules = std::vector<model::FileRule>{{{"pdf"}, m2}, {{"png", "jpg"}, m1}};
  full.Compacting.OfferPercent = 70;
  ASSERT_OK(agents->Create(ctx, full, admin));
  model::Agent bare = NamedAgent(ws, "Bare");
  ASSERT_OK(agents->Create(ctx, bare, admin));
  // Shares a skill and a model with the full agent, so lists mixed up between agents would show as
  // extra entries.
  model::Agent other = NamedAgent(ws, "Other");
  other.Tools = std::vector<std::string>{"b"};
  other.Skills = std::vector<int64_t>{s1};
  other.FileRules = std::vector<model::FileRule>{{{"txt"}, m1}};
  ASSERT_OK(agents->Create(ctx, other, admin));

  // Both ways of reading must give the same agent. The loop takes a copy, because the elements of
  // a braced list cannot be changed.
  for (auto read : {agents->GetByID(ctx, ws, full.ID), agents->GetByKey(ctx, ws, full.Key)}) {
    ASSERT_OK(read);
    EXPECT_EQ(read->Name, "Full");
    EXPECT_THAT(*read->Tools, ElementsAre("a", "c"));
    EXPECT_THAT(*read->ConfirmTools, ElementsAre("b", "c"));
    EXPECT_THAT(*read->Brains, ElementsAre(b1, b2));
    EXPECT_THAT(*read->Skills, ElementsAre(s1, s2));
    ASSERT_EQ(read->FileRules->size(), 2u);
    EXPECT_EQ((*read->FileRules)[0].ModelID, m2);
    EXPECT_THAT((*read->FileRules)[0].Types, ElementsAre("pdf"));
    EXPECT_EQ((*read->FileRules)[1].ModelID, m1);
    EXPECT_THAT((*read->FileRules)[1].Types, ElementsAre("png", "jpg"));
  }
  auto empty = agents->GetByKey(ctx, ws, bare.Key);
  ASSERT_OK(empty);
  EXPECT_EQ(empty->Name, "Bare");
  // The lists of an agent without entries are present and empty. Absent would mean that they were
  // not read, as with SettingsByKey below.
  ASSERT_TRUE(empty->Tools && empty->ConfirmTools && empty->Brains && empty->Skills && empty->FileRules);
  EXPECT_THAT(*empty->Tools, IsEmpty());
  EXPECT_THAT(*empty->ConfirmTools, IsEmpty());
  EXPECT_THAT(*empty->Brains, IsEmpty());
  EXPECT_THAT(*empty->Skills, IsEmpty());
  EXPECT_THAT(*empty->FileRules, IsEmpty());
  // A key is only looked up within its workspace, so another workspace does not see this agent.
  EXPECT_FAILS_WITH(agents->GetByKey(ctx, other_ws, full.Key), store::ErrNotFound);
  EXPECT_FAILS_WITH(agents->GetByKey(ctx, ws, "missing"), store::ErrNotFound);

  // Its settings alone: the row, no lists.
  auto own = agents->SettingsByKey(ctx, ws, full.Key);
  ASSERT_OK(own);
  EXPECT_EQ(own->ID, full.ID);
  EXPECT_EQ(own->Name, "Full");
  EXPECT_EQ(own->Compacting.OfferPercent, 70);
  // Lists that were not read stay absent. Handing such an agent to Update would therefore keep the
  // stored lists.
  EXPECT_FALSE(own->Tools.has_value() || own->FileRules.has_value());
  EXPECT_FAILS_WITH(agents->SettingsByKey(ctx, other_ws, full.Key), store::ErrNotFound);

  // The workspace's list reads every agent in key order with the lists a
  // read of that agent alone gives.
  auto listed = agents->List(ctx, ws);
  ASSERT_OK(listed);
  std::vector<std::string> keys;
  for (const model::Agent& l : *listed) {
    SCOPED_TRACE(l.Key);
    keys.push_back(l.Key);
    // The single read was checked above against written values and now serves as the measure for
    // the entries of the list.
    auto alone = agents->GetByID(ctx, ws, l.ID);
    ASSERT_OK(alone);
    EXPECT_EQ(l.Name, alone->Name);
    EXPECT_EQ(*l.Tools, *alone->Tools);
    EXPECT_EQ(*l.ConfirmTools, *alone->ConfirmTools);
    EXPECT_EQ(*l.Brains, *alone->Brains);
    EXPECT_EQ(*l.Skills, *alone->Skills);
    ASSERT_EQ(l.FileRules->size(), alone->FileRules->size());
    for (size_t i = 0; i < l.FileRules->size(); ++i) {
      EXPECT_EQ((*l.FileRules)[i].ModelID, (*alone->FileRules)[i].ModelID);
      EXPECT_EQ((*l.FileRules)[i].Types, (*alone->FileRules)[i].Types);
    }
  }
  // Compares the keys with a sorted copy of themselves, so the check does not depend on the exact
  // keys.
  std::vector<std::string> sorted = keys;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(keys, sorted);
  EXPECT_EQ(keys.size(), 3u);
  // A workspace without agents gives an empty list and not an error.
  auto none = agents->List(ctx, other_ws);
  ASSERT_OK(none);
  EXPECT_THAT(*none, IsEmpty());
}

using WorkflowStoreTest = ConfigStoreTest;

// Publishing a version must take the mark from the version published before, and versions must be
// numbered without gaps within a workflow.
TEST_F(WorkflowStoreTest, OneVersionIsPublishedAtATime) {
  model::Workflow w;
  w.WorkspaceID = ws;
  w.Name = "Support";
  ASSERT_OK(workflows->Create(ctx, w, admin));
  EXPECT_EQ(w.Status, "draft");

  model::WorkflowVersion v1, v2;
  v1.WorkflowID = v2.WorkflowID = w.ID;
  v1.Definition = R"({"kind": "profile"})";
  v2.Definition = R"({"kind": "profile", "profile": {"reasoning": true}})";
  ASSERT_OK(workflows->CreateVersion(ctx, ws, v1, admin));
  ASSERT_OK(workflows->CreateVersion(ctx, ws, v2, admin));
  // The number is written back into the caller's object, starting at 1 for each workflow.
  EXPECT_EQ(v1.Version, 1);
  EXPECT_EQ(v2.Version, 2);
  model::WorkflowVersion stray;
  stray.WorkflowID = w.ID;
  stray.Definition = "{}";
  // The workflow exists, but not in this workspace. The attempt uses up no number, as the count at
  // the end shows.
  EXPECT_FAILS_WITH(workflows->CreateVersion(ctx, other_ws, stray, admin), store::ErrNotFound);

  ASSERT_OK(workflows->Publish(ctx, ws, w.ID, v1.ID, admin));
  // Publishing the second version also has to withdraw the first; both calls succeed, and the list
  // then shows a single mark.
  ASSERT_OK(workflows->Publish(ctx, ws, w.ID, v2.ID, agent_actor));
  auto versions = workflows->ListVersions(ctx, ws, w.ID);
  ASSERT_OK(versions);
  ASSERT_EQ(versions->size(), 2u);
  // The list is ordered with the newest version first.
  EXPECT_EQ((*versions)[0].Version, 2);
  EXPECT_TRUE((*versions)[0].IsPublished);
  EXPECT_FALSE((*versions)[1].IsPublished);
  auto read = workflows->GetByID(ctx, ws, w.ID);
  ASSERT_OK(read);
  // Publishing a version also lifts the workflow itself out of its draft status.
  EXPECT_EQ(read->Status, "published");
  auto listed = workflows->List(ctx, ws);
  ASSERT_OK(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].Name, "Support");
  // Publishing counts as an edit of the workflow and records who did it, here the agent actor.
  EXPECT_EQ(read->UpdatedByName, "Gateway");

  // A version of another workflow, or the workflow under another
  // workspace, changes nothing.
  model::Workflow other;
  other.WorkspaceID = ws;
  other.Name = "Other";
  ASSERT_OK(workflows->Create(ctx, other, admin));
  model::WorkflowVersion ov;
  ov.WorkflowID = other.ID;
  ov.Definition = "{}";
  ASSERT_OK(workflows->CreateVersion(ctx, ws, ov, admin));
  // The version exists and so does the workflow, but they do not belong together.
  EXPECT_FAILS_WITH(workflows->Publish(ctx, ws, w.ID, ov.ID, admin), store::ErrNotFound);
  EXPECT_FAILS_WITH(workflows->Publish(ctx, other_ws, w.ID, v1.ID, admin), store::ErrNotFound);
  // A refused call must not have withdrawn the published version on its way, so exactly one mark
  // remains.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM workflow_versions WHERE is_published = 1"), 1);
  // Listing under the wrong workspace gives an empty list, unlike the writes, which report a
  // missing workflow.
  versions = workflows->ListVersions(ctx, other_ws, w.ID);
  ASSERT_OK(versions);
  EXPECT_THAT(*versions, IsEmpty());

  // Concurrent saves take consecutive numbers.
  std::atomic<int> failures{0};
  // Two versions exist already, so four more from several threads must end at 6. A highest number
  // of 6 together with six different numbers rules out both gaps and repeats.
  Race(4, [&](int) {
    model::WorkflowVersion v;
    v.WorkflowID = w.ID;
    v.Definition = "{}";
    if (!workflows->CreateVersion(ctx, ws, v, admin)) ++failures;
  });
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(Count("SELECT MAX(version) FROM workflow_versions WHERE workflow_id = ?", {store::sqldb::ToValue(w.ID)}),
            6);
  EXPECT_EQ(Count("SELECT COUNT(DISTINCT version) FROM workflow_versions WHERE workflow_id = ?",
                  {store::sqldb::ToValue(w.ID)}),
            6);
}

TEST_F(WorkflowStoreTest, CandidatesArePublishedWorkflowsWithRules) {
  // Creates a workflow with one version and its rules, publishing it on request. The rules are set
  // after publishing, and the pair is returned so that the ids can be compared.
  auto make = [&](const std::string& name, bool publish, std::vector<model::WorkflowAssignment> rules) {
    model::Workflow w;
    w.WorkspaceID = ws;
    w.Name = name;
    EXPECT_OK(workflows->Create(ctx, w, admin));
    model::WorkflowVersion v;
    v.WorkflowID = w.ID;
    v.Definition = R"({"kind": "profile"})";
    EXPECT_OK(workflows->CreateVersion(ctx, ws, v, admin));
    if (publish) EXPECT_OK(workflows->Publish(ctx, ws, w.ID, v.ID, admin));
    EXPECT_OK(workflows->SetAssignments(ctx, ws, w.ID, rules));
    return std::make_pair(w, v);
  };
  // The last number in each rule is its priority; the two rules are given with the higher one
  // first.
  auto [chosen, chosen_version] = make("Chosen", true, {{0, 0, "user", "7", 5}, {0, 0, "group", "3", 1}});
  make("No rules", true, {});
  auto [draft, draft_version] = make("Draft", true, {{0, 0, "channel", "web", 0}});
  // Only the status goes back to draft, so this workflow has a published version and a rule and
  // still must not be a candidate.
  draft.Status = "draft";
  ASSERT_OK(workflows->Update(ctx, draft, admin));  // its version stays published

  auto rules = workflows->ListAssignments(ctx, ws, chosen.ID);
  ASSERT_OK(rules);
  ASSERT_EQ(rules->size(), 2u);
  EXPECT_EQ((*rules)[0].MatchType, "user");
  EXPECT_EQ((*rules)[0].MatchValue, "7");
  EXPECT_EQ((*rules)[0].Priority, 5);
  EXPECT_EQ((*rules)[1].MatchType, "group");
  // Reading rules under another workspace gives an empty list, while setting them there is
  // refused.
  auto none = workflows->ListAssignments(ctx, other_ws, chosen.ID);
  ASSERT_OK(none);
  EXPECT_THAT(*none, IsEmpty());
  EXPECT_FAILS_WITH(workflows->SetAssignments(ctx, other_ws, chosen.ID, {}), store::ErrNotFound);
  // An unknown match type rolls the whole replacement back.
  EXPECT_FALSE(workflows->SetAssignments(ctx, ws, chosen.ID, {{0, 0, "user", "1", 0}, {0, 0, "planet", "x", 0}}));

  auto candidates = workflows->Candidates(ctx, ws);
  ASSERT_OK(candidates);
  // One of three is left: the second workflow has no rules, and the third is a draft again.
  ASSERT_EQ(candidates->size(), 1u);
  EXPECT_EQ((*candidates)[0].WorkflowID, chosen.ID);
  EXPECT_EQ((*candidates)[0].VersionID, chosen_version.ID);
  // Both original rules are still there, which also shows that the failed replacement did not
  // delete them.
  ASSERT_EQ((*candidates)[0].Assignments.size(), 2u);
  EXPECT_EQ((*candidates)[0].Assignments[0].MatchType, "user");
  EXPECT_EQ((*candidates)[0].Assignments[1].MatchType, "group");

  ASSERT_OK(workflows->Delete(ctx, ws, chosen.ID));
  // Versions and rules are not deleted by calls of their own; they go with the workflow.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM workflow_versions WHERE workflow_id = ?", {store::sqldb::ToValue(chosen.ID)}),
            0);
  EXPECT_EQ(
      Count("SELECT COUNT(*) FROM workflow_assignments WHERE workflow_id = ?", {store::sqldb::ToValue(chosen.ID)}), 0);
  EXPECT_FAILS_WITH(workflows->Delete(ctx, ws, chosen.ID), store::ErrNotFound);
}

using VendorStoreTest = ConfigStoreTest;

// Follows a vendor through its life, from the address and key it borrows from a machine, over the
// handling of stored credentials, to the models and machines that decide when it can go.
TEST_F(VendorStoreTest, VendorPointingAtAMachineReadsItsAddressAndKey) {
  int64_t machine = MakeNode("node-1");
  int64_t pointer = MakeVendor(ws, machine);  // carries an address and key of its own too
  int64_t plain = MakeVendor(ws);

  auto v = vendors->GetByID(ctx, ws, pointer);
  ASSERT_OK(v);
  EXPECT_EQ(v->NodeID, machine);
  // The machine's address and key take the place of the vendor's own, which were stored with it as
  // well.
  EXPECT_EQ(v->BaseURL, "https://node-1.lan:8443");
  EXPECT_EQ(v->Credentials, "machine-sealed-node-1");
  auto p = vendors->GetByID(ctx, ws, plain);
  ASSERT_OK(p);
  EXPECT_EQ(p->BaseURL, "https://own.example.com/v1");
  EXPECT_EQ(p->Credentials, "own-sealed");
  // A vendor without a machine reads as node 0.
  EXPECT_EQ(p->NodeID, 0);

  auto by_node = vendors->ByNodeID(ctx, ws, machine);
  ASSERT_OK(by_node);
  EXPECT_EQ(by_node->ID, pointer);
  // 0 stands for no machine, so it must not find the plain vendor, which has none.
  EXPECT_FAILS_WITH(vendors->ByNodeID(ctx, ws, 0), store::ErrNotFound);
  EXPECT_FAILS_WITH(vendors->ByNodeID(ctx, other_ws, machine), store::ErrNotFound);

  // One pointer per machine and workspace.
  model::AIVendor second;
  second.WorkspaceID = ws;
  second.VendorKey = "openai-compatible";
  second.Name = "Again";
  second.NodeID = machine;
  // The first vendor in this workspace already points at the machine; the same pointer in the
  // other workspace is accepted right after.
  EXPECT_FAILS_WITH(vendors->Create(ctx, second, admin), store::ErrConflict);
  second.WorkspaceID = other_ws;
  ASSERT_OK(vendors->Create(ctx, second, admin));
  // No machine has this id, so the vendor is refused as pointing at something missing.
  second.NodeID = machine + 100;
  second.WorkspaceID = ws;
  EXPECT_FAILS_WITH(vendors->Create(ctx, second, admin), store::ErrNotFound);

  // Credentials are kept unless new ones come or the change forgets them,
  // and cleared only when there.
  using Stored = store::VendorStore::StoredCredentials;
  p->Name = "Renamed";
  // Empty credentials together with kKeep mean that the caller did not touch them, so the stored
  // ones stay.
  p->Credentials.clear();
  ASSERT_OK(vendors->Update(ctx, *p, admin, Stored::kKeep));
  p = vendors->GetByID(ctx, ws, plain);
  ASSERT_OK(p);
  EXPECT_EQ(p->Credentials, "own-sealed");
  p->Credentials = "new-sealed";
  ASSERT_OK(vendors->Update(ctx, *p, admin, Stored::kForget));
  p = vendors->GetByID(ctx, ws, plain);
  ASSERT_OK(p);
  EXPECT_EQ(p->Credentials, "new-sealed") << "new credentials are written whatever happens to the old";
  // Empty credentials together with kForget are the one combination of the four that removes what
  // is stored.
  p->Credentials.clear();
  ASSERT_OK(vendors->Update(ctx, *p, admin, Stored::kForget));
  EXPECT_FALSE(vendors->GetByID(ctx, ws, plain)->HasCredentials());
  // Credentials are put back first, so that the clear below has something to remove.
  p->Credentials = "new-sealed";
  ASSERT_OK(vendors->Update(ctx, *p, admin, Stored::kKeep));
  clock.Advance(seconds(5));
  ASSERT_OK(vendors->ClearCredentials(ctx, ws, plain, agent_actor));
  auto cleared = vendors->GetByID(ctx, ws, plain);
  ASSERT_OK(cleared);
  EXPECT_FALSE(cleared->HasCredentials());
  // The clock was moved beforehand, so this time can only come from the clear itself.
  EXPECT_EQ(cleared->UpdatedAt, clock.Now());
  clock.Advance(seconds(5));
  ASSERT_OK(vendors->ClearCredentials(ctx, ws, plain, admin));
  auto untouched = vendors->GetByID(ctx, ws, plain);
  ASSERT_OK(untouched);
  // A second clear with nothing to remove succeeds, but leaves the time and the name of the last
  // editor as they were.
  EXPECT_EQ(untouched->UpdatedAt, cleared->UpdatedAt);
  EXPECT_EQ(untouched->UpdatedByName, "Gateway");
  EXPECT_FAILS_WITH(vendors->ClearCredentials(ctx, other_ws, plain, admin), store::ErrNotFound);

  // A model needs a vendor of its own workspace, and keeps it from going.
  model::AIModel cross;
  cross.WorkspaceID = other_ws;
  cross.VendorID = plain;
  cross.ModelKey = "gpt";
  auto refused = models->Create(ctx, cross, admin);
  EXPECT_FAILS_WITH(refused, store::ErrNotFound);
  // The vendor exists in the first workspace only, so the insert of the model fails as pointing at
  // something missing.
  EXPECT_EQ(refused.error().Message(), "insert model: store: not found");
  int64_t m = MakeModel(ws, plain, "gpt");
  auto model = models->GetByID(ctx, ws, m);
  ASSERT_OK(model);
  // Type and status were not given on creation; these are the values the store filled in.
  EXPECT_EQ(model->Type, "chat");
  EXPECT_EQ(model->Status, "active");
  model->Description = "fast";
  model->InputPricePer1M = 0.25;
  model->Type = "embedding";
  ASSERT_OK(models->Update(ctx, *model, admin));
  model = models->GetByID(ctx, ws, m);
  ASSERT_OK(model);
  EXPECT_EQ(model->Description, "fast");
  EXPECT_DOUBLE_EQ(model->InputPricePer1M, 0.25);
  EXPECT_EQ(model->Type, "embedding");
  // Changing a model's vendor is checked like creating one: a vendor of another workspace is
  // refused.
  model->VendorID = second.ID;  // the other workspace's pointer vendor
  EXPECT_FAILS_WITH(models->Update(ctx, *model, admin), store::ErrNotFound);
  // A vendor with models cannot be deleted. Once its model is gone, the same call succeeds.
  EXPECT_FAILS_WITH(vendors->Delete(ctx, ws, plain), store::ErrInUse);
  ASSERT_OK(models->Delete(ctx, ws, m));
  ASSERT_OK(vendors->Delete(ctx, ws, plain));
  EXPECT_FAILS_WITH(vendors->Delete(ctx, ws, plain), store::ErrNotFound);

  // Deleting the machine removes every vendor pointing at it and their models.
  MakeModel(ws, pointer, "llama");
  // Deleting the machine goes further than deleting a vendor: the vendor pointing at it goes even
  // though it still has a model, and the model goes too.
  ASSERT_OK(nodes->Delete(ctx, machine));
  auto left = vendors->List(ctx, ws);
  ASSERT_OK(left);
  EXPECT_THAT(*left, IsEmpty());
  auto other_left = vendors->List(ctx, other_ws);
  ASSERT_OK(other_left);
  // The pointer vendor of the other workspace is gone as well, because a machine is not tied to
  // one workspace.
  EXPECT_THAT(*other_left, IsEmpty());
  auto models_left = models->List(ctx, ws);
  ASSERT_OK(models_left);
  EXPECT_THAT(*models_left, IsEmpty());
}

// The joined read gives what the two reads of their own give, a machine's
// address and key included.
TEST_F(VendorStoreTest, AModelIsReadWithItsVendorInOneGo) {
  const int64_t machine = MakeNode("node-joined");
  // Runs once with a vendor that takes its address and key from the machine and once with one that
  // has its own.
  for (const int64_t vendor : {MakeVendor(ws, machine), MakeVendor(ws)}) {
    SCOPED_TRACE(vendor);
    // The vendor's id is part of the model key, so the two rounds use different keys.
    const int64_t m = MakeModel(ws, vendor, "gpt-" + std::to_string(vendor));
    auto both = models->GetWithVendor(ctx, ws, m);
    ASSERT_OK(both);
    auto model = models->GetByID(ctx, ws, m);
    auto alone = vendors->GetByID(ctx, ws, vendor);
    ASSERT_OK(model);
    ASSERT_OK(alone);
    EXPECT_EQ(both->Model.ID, m);
    EXPECT_EQ(both->Model.ModelKey, model->ModelKey);
    EXPECT_EQ(both->Model.VendorID, vendor);
    EXPECT_EQ(both->Model.Status, model->Status);
    EXPECT_EQ(both->Model.CreatedAt, model->CreatedAt);
    EXPECT_EQ(both->Model.UpdatedByName, model->UpdatedByName);
    ASSERT_TRUE(both->Vendor.has_value());
    const model::AIVendor& v = *both->Vendor;
    EXPECT_EQ(v.ID, vendor);
    EXPECT_EQ(v.VendorKey, alone->VendorKey);
    EXPECT_EQ(v.BaseURL, alone->BaseURL);
    // For the first vendor this is the machine's key, so the joined read must make the same
    // replacement as the vendor's own read.
    EXPECT_EQ(v.Credentials, alone->Credentials);
    EXPECT_EQ(v.NodeID, alone->NodeID);
    EXPECT_EQ(v.Status, alone->Status);
    EXPECT_EQ(v.Settings, alone->Settings);
    EXPECT_EQ(v.UpdatedAt, alone->UpdatedAt);
    EXPECT_EQ(v.UpdatedByName, alone->UpdatedByName);
    // The model's id is valid, but the joined read is bound to the workspace like the single ones.
    EXPECT_FAILS_WITH(models->GetWithVendor(ctx, other_ws, m), store::ErrNotFound);
  }
  EXPECT_FAILS_WITH(models->GetWithVendor(ctx, ws, 987654), store::ErrNotFound);
}

// Each measurement multiplies the stored totals by the given factor and then adds the new numbers.
TEST_F(VendorStoreTest, MeasuredTokensDecayInTheDatabase) {
  int64_t vendor = MakeVendor(ws);
  model::AIModel m;
  m.WorkspaceID = ws;
  m.VendorID = vendor;
  m.ModelKey = "gpt";
  m.Settings = {{"a", ""}};
  ASSERT_OK(models->Create(ctx, m, admin));
  // The one setting has an empty value, so nothing is left to store and the column is null.
  EXPECT_TRUE(IsNull("SELECT settings FROM ai_models WHERE id = ?", {store::sqldb::ToValue(m.ID)}));
  ASSERT_OK(models->MeasureTokens(ctx, ws, m.ID, 3000, 1000, 0.9));
  ASSERT_OK(models->MeasureTokens(ctx, ws, m.ID, 2000, 1000, 0.9));
  ASSERT_OK(models->MeasureTokens(ctx, other_ws, m.ID, 5000, 1, 0.9));  // not its workspace: nothing
  // A measurement for a model that does not exist is ignored without an error, just like the one
  // for the wrong workspace.
  ASSERT_OK(models->MeasureTokens(ctx, ws, m.ID + 100, 1, 1, 0.9));
  auto read = models->GetByID(ctx, ws, m.ID);
  ASSERT_OK(read);
  // The first call stores 3000 and 1000. The second gives 3000 * 0.9 + 2000 = 4700 characters and
  // 1000 * 0.9 + 1000 = 1900 tokens.
  EXPECT_DOUBLE_EQ(read->MeasuredChars, 4700);
  EXPECT_DOUBLE_EQ(read->MeasuredTokens, 1900);
  EXPECT_TRUE(read->Settings.empty());
}

using MCPServerStoreTest = ConfigStoreTest;

// Covers which fields of a connection an update may change, what must be unique, the setters for
// single fields, and the workspace's settings row.
TEST_F(MCPServerStoreTest, SecretsAreKeptUnlessReplacedAndSettersStayInTheWorkspace) {
  int64_t id = MakeServer(ws, "beta", "crm");
  auto s = mcp->GetByID(ctx, ws, id);
  ASSERT_OK(s);
  EXPECT_EQ(s->APIKey, "sealed-key");

  s->Name = "Beta";
  // The prefix is changed here on purpose: Update ignores it, so the read below still returns
  // "crm".
  s->ToolPrefix = "changed";
  s->APIKey.clear();
  s->OAuthClientID = "client-1";
  ASSERT_OK(mcp->Update(ctx, *s, admin));
  s = mcp->GetByID(ctx, ws, id);
  ASSERT_OK(s);
  EXPECT_EQ(s->Name, "Beta");
  EXPECT_EQ(s->ToolPrefix, "crm");
  // An empty key in an update means keep it. To remove the key there is ClearAPIKey, used further
  // down.
  EXPECT_EQ(s->APIKey, "sealed-key");
  EXPECT_EQ(s->OAuthClientID, "client-1");
  s->APIKey = "sealed-key-2";
  // The client id is treated differently from the key: an empty value clears it.
  s->OAuthClientID.clear();
  ASSERT_OK(mcp->Update(ctx, *s, admin));
  s = mcp->GetByID(ctx, ws, id);
  ASSERT_OK(s);
  EXPECT_EQ(s->APIKey, "sealed-key-2");
  EXPECT_EQ(s->OAuthClientID, "");

  // Names and prefixes are unique in a workspace, not across them.
  model::MCPServer dup;
  dup.WorkspaceID = ws;
  // The stored name is "Beta", so this checks that names are compared without regard to case.
  dup.Name = "BETA";
  dup.URL = "https://x";
  dup.AuthType = "none";
  dup.ToolPrefix = "other";
  EXPECT_FAILS_WITH(mcp->Create(ctx, dup, admin), store::ErrConflict);
  // The name is free now, so the prefix alone causes the conflict.
  dup.Name = "gamma";
  dup.ToolPrefix = "crm";
  EXPECT_FAILS_WITH(mcp->Create(ctx, dup, admin), store::ErrConflict);
  dup.WorkspaceID = other_ws;
  ASSERT_OK(mcp->Create(ctx, dup, admin));
  MakeServer(ws, "alpha", "a");
  MakeServer(ws, "gamma", "g");
  auto listed = mcp->List(ctx, ws);
  ASSERT_OK(listed);
  ASSERT_EQ(listed->size(), 3u);
  // Sorted without regard to case; by plain byte order "Beta" would come before "alpha".
  EXPECT_EQ((*listed)[0].Name, "alpha");
  EXPECT_EQ((*listed)[1].Name, "Beta");
  EXPECT_EQ((*listed)[2].Name, "gamma");

  ASSERT_OK(mcp->SetTokens(ctx, ws, id, "access", "", clock.Now() + seconds(3600)));
  // A refresh token that was not given is stored as null, not as an empty text.
  EXPECT_TRUE(IsNull("SELECT oauth_refresh_token_enc FROM mcp_servers WHERE id = ?", {store::sqldb::ToValue(id)}));
  ASSERT_OK(mcp->SetSyncState(ctx, ws, id, clock.Now(), ""));
  // A setter that writes the same values again must still count the connection as found.
  ASSERT_OK(mcp->SetSyncState(ctx, ws, id, clock.Now(), ""));  // nothing changes, still found
  ASSERT_OK(mcp->SetOAuthClient(ctx, ws, id, "client-2", "secret", R"({"issuer": "x"})"));
  ASSERT_OK(mcp->SetOAuthMetadata(ctx, ws, id, ""));
  s = mcp->GetByID(ctx, ws, id);
  ASSERT_OK(s);
  EXPECT_EQ(s->OAuthAccessToken, "access");
  EXPECT_EQ(s->OAuthRefreshToken, "");
  EXPECT_EQ(s->LastError, "");
  EXPECT_EQ(s->LastSyncedAt, clock.Now());
  EXPECT_EQ(s->OAuthClientID, "client-2");
  EXPECT_EQ(s->OAuthMetadata, "");
  // The setters for tokens, client and metadata leave the key alone; it is still the one from the
  // last full update.
  EXPECT_EQ(s->APIKey, "sealed-key-2");

  // Another workspace's id behaves as missing, as does a deleted connection.
  EXPECT_FAILS_WITH(mcp->ClearAPIKey(ctx, other_ws, id), store::ErrNotFound);
  ASSERT_OK(mcp->ClearAPIKey(ctx, ws, id));
  EXPECT_TRUE(IsNull("SELECT api_key_enc FROM mcp_servers WHERE id = ?", {store::sqldb::ToValue(id)}));
  // None of the setters may reach a connection through another workspace, even with a valid id.
  EXPECT_FAILS_WITH(mcp->SetTokens(ctx, other_ws, id, "stolen", "", std::nullopt), store::ErrNotFound);
  EXPECT_FAILS_WITH(mcp->SetSyncState(ctx, other_ws, id, clock.Now(), "x"), store::ErrNotFound);
  EXPECT_FAILS_WITH(mcp->SetOAuthClient(ctx, other_ws, id, "c", "", ""), store::ErrNotFound);
  EXPECT_FAILS_WITH(mcp->SetOAuthMetadata(ctx, other_ws, id, "{}"), store::ErrNotFound);
  ASSERT_OK(mcp->Delete(ctx, ws, id));
  // After the delete the same call that succeeded twice above reports a missing connection.
  EXPECT_FAILS_WITH(mcp->SetSyncState(ctx, ws, id, clock.Now(), ""), store::ErrNotFound);

  // Settings: one row per workspace, the first writer stays the creator.
  EXPECT_FAILS_WITH(mcp->GetSettings(ctx, ws), store::ErrNotFound);
  model::MCPSettings settings_row;
  settings_row.WorkspaceID = ws;
  settings_row.ToolConfig = R"({"web_search": {"enabled": true}})";
  settings_row.BrainConfig = "[1]";
  ASSERT_OK(mcp->PutSettings(ctx, settings_row, admin));
  settings_row.BrainConfig = "[]";
  // The second write replaces the values in the same row. It is made by the agent actor, which has
  // no user id, so the last editor reads as 0 with the name "Gateway".
  ASSERT_OK(mcp->PutSettings(ctx, settings_row, agent_actor));
  auto got = mcp->GetSettings(ctx, ws);
  ASSERT_OK(got);
  EXPECT_EQ(got->BrainConfig, "[]");
  EXPECT_EQ(got->CreatedBy, admin.UserID);
  EXPECT_EQ(got->UpdatedBy, 0);
  EXPECT_EQ(got->UpdatedByName, "Gateway");
  EXPECT_EQ(got->WorkspaceID, ws);
}

using MachineStoreTest = ConfigStoreTest;

// Checks that a person has one join token at a time, that a token ends exactly at its expiry, and
// that of several attempts to spend it one wins.
TEST_F(MachineStoreTest, JoinTokensAreSpentOnceUnderConcurrency) {
  int64_t p = MakeUser("p@example.com"), q = MakeUser("q@example.com");
  const base::Time now = clock.Now();
  ASSERT_OK(join_tokens->Mint(ctx, p, "sealed-1", now + seconds(3600), now));
  // A second token for the same person replaces the first, so two tokens are live in all and not
  // three.
  ASSERT_OK(join_tokens->Mint(ctx, p, "sealed-2", now + seconds(7200), now + seconds(10)));
  ASSERT_OK(join_tokens->Mint(ctx, q, "sealed-q", now + seconds(60), now));
  auto live = join_tokens->Live(ctx, now);
  ASSERT_OK(live);
  ASSERT_EQ(live->size(), 2u);
  EXPECT_EQ((*live)[0].UserID, p);
  EXPECT_EQ((*live)[0].Sealed, "sealed-2");
  EXPECT_EQ((*live)[0].ExpiresAt, now + seconds(7200));
  // The row was replaced in place: it carries the new secret and expiry, but still the creation
  // time of the first mint.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM node_join_tokens WHERE user_id = ? AND created_at = ?",
                  {store::sqldb::ToValue(p), store::sqldb::ToValue(now)}),
            1);

  // Taken before live is read again, because the next list no longer contains this token.
  const int64_t q_token = (*live)[1].ID;
  EXPECT_EQ((*live)[1].UserID, q);

  // Expiring exactly now: not live, not spendable, swept.
  const base::Time q_expiry = now + seconds(60);
  // At the very moment of expiry the token is already out, which leaves only the one that lasts
  // 7200 seconds.
  live = join_tokens->Live(ctx, q_expiry);
  ASSERT_OK(live);
  ASSERT_EQ(live->size(), 1u);
  auto spent = join_tokens->Spend(ctx, q_token, q_expiry);
  ASSERT_OK(spent);
  // An expired token is an ordinary false and not an error, as is an id that does not exist.
  EXPECT_FALSE(*spent);
  ASSERT_OK(join_tokens->Sweep(ctx, q_expiry));
  // The sweep removed the expired row and left the live one.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM node_join_tokens"), 1);

  const int64_t token = (*live)[0].ID;
  std::atomic<int> won{0}, lost{0};
  Race(4, [&](int) {
    // All four threads try the same token at a time when it is live, so the single winner comes
    // from the store and not from the expiry.
    auto r = join_tokens->Spend(ctx, token, now);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    (*r ? won : lost)++;
  });
  EXPECT_EQ(won.load(), 1);
  EXPECT_EQ(lost.load(), 3);
  // An id that was never given out yields false without an error.
  auto never = join_tokens->Spend(ctx, 987654, now);
  ASSERT_OK(never);
  EXPECT_FALSE(*never);
}

// Covers the stores that are not tied to a workspace: the machines, the one certificate authority
// and the one library credential.
TEST_F(MachineStoreTest, MachinesAuthorityAndLibraryCredential) {
  int64_t a = MakeNode("node-a");
  model::InferenceNode dup;
  dup.NodeID = "node-a";
  dup.Name = "Twin";
  dup.BaseURL = "https://x";
  dup.Key = "k";
  EXPECT_FAILS_WITH(nodes->Create(ctx, dup, admin), store::ErrConflict);
  // An empty id is never a match, even with machines stored.
  EXPECT_FAILS_WITH(nodes->ByNodeID(ctx, ""), store::ErrNotFound);

  auto n = nodes->ByNodeID(ctx, "node-a");
  ASSERT_OK(n);
  // Values that were never reported are absent, not empty or zero.
  EXPECT_FALSE(n->CertExpiresAt.has_value());
  EXPECT_FALSE(n->PinnedCert.has_value());
  n->Version = "1.2.3";
  n->CertExpiresAt = clock.Now() + std::chrono::hours(24);
  ASSERT_OK(nodes->Update(ctx, *n, admin));
  // The clock stands still here, so even the update time is the same and the row does not change.
  // It must still count as found.
  ASSERT_OK(nodes->Update(ctx, *n, admin));  // same values, same millisecond: still found
  auto got = nodes->Get(ctx, a);
  ASSERT_OK(got);
  EXPECT_EQ(got->Version, "1.2.3");
  EXPECT_EQ(got->CertExpiresAt, n->CertExpiresAt);
  MakeNode("node-b");
  auto listed = nodes->List(ctx);
  ASSERT_OK(listed);
  ASSERT_EQ(listed->size(), 2u);
  // The first machine created is listed first.
  EXPECT_EQ((*listed)[0].ID, a);
  ASSERT_OK(nodes->Delete(ctx, a));
  // Update reports a machine deleted in the meantime and does not create it again.
  EXPECT_FAILS_WITH(nodes->Update(ctx, *n, admin), store::ErrNotFound);
  EXPECT_FAILS_WITH(nodes->Delete(ctx, a), store::ErrNotFound);

  EXPECT_FAILS_WITH(authority->Get(ctx), store::ErrNotFound);
  ASSERT_OK(authority->Create(ctx, "sealed-ca-key", "CERT-1"));
  // There is room for one authority. A second one is refused instead of replacing the first, as
  // the read below confirms.
  auto second = authority->Create(ctx, "other", "CERT-2");
  EXPECT_FAILS_WITH(second, store::ErrConflict);
  EXPECT_EQ(second.error().Message(), "create the machine authority: store: conflict");
  auto ca = authority->Get(ctx);
  ASSERT_OK(ca);
  EXPECT_EQ(ca->SealedKey, "sealed-ca-key");
  EXPECT_EQ(ca->CertPEM, "CERT-1");

  int64_t owner = MakeUser("owner@example.com");
  // Clearing when nothing is stored is no error, while reading the token then is one.
  ASSERT_OK(library->Clear(ctx));
  EXPECT_FAILS_WITH(library->Token(ctx), store::ErrNotFound);
  ASSERT_OK(library->Set(ctx, "tok-1", owner));
  // Unlike the authority, the library credential is replaced by a later write.
  ASSERT_OK(library->Set(ctx, "tok-2", owner));
  auto token = library->Token(ctx);
  ASSERT_OK(token);
  EXPECT_EQ(*token, "tok-2");
  // Deleting the user who set the credential leaves the credential in place and only empties the
  // reference to the user.
  ASSERT_OK(users->Delete(ctx, owner));
  auto who = library->Describe(ctx);
  ASSERT_OK(who);
  EXPECT_FALSE(who->UpdatedBy.has_value());
  EXPECT_EQ(who->UpdatedAt, clock.Now());
  ASSERT_OK(library->Clear(ctx));
  // After the clear there is no row left to describe, so this reports the same as a credential
  // never set.
  EXPECT_FAILS_WITH(library->Describe(ctx), store::ErrNotFound);
}

}  // namespace
}  // namespace kuv::store::sqlstore::testutil
