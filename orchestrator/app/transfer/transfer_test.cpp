/*
 * Runs exports and imports between two workspaces of one test store and reads the target back to
 * see what arrived. The first test follows a runbook with everything it needs through export,
 * import and preview; the other two replace an MCP server and check which of its keys and tokens
 * survive a change of address. All of them go through the public methods of Transfers, and set up
 * their source and target rows directly in the store.
 */
#include "app/transfer/transfer.h"

#include <gtest/gtest.h>

#include "app/app.h"
#include "app/app_test_util.h"
#include "app/customtools.h"
#include "app/knowledge.h"
#include "app/mcpservers.h"
#include "app/transfer/transfer_test_util.h"
#include "app/vendors.h"
#include "store/store.h"

namespace kuv::app::transfer {
namespace {

// Gives each test two fresh workspaces, a Transfers without apps, and permissions that allow
// everything; a test that needs a stricter rule makes its own.
class TransferStoreTest : public testutil::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    // Returning here leaves transfers null and both ids at 0.
    if (SetUpEnded()) return;
    // A fatal failure inside Build would only leave Build itself; the macro makes it end this
    // setup as well.
    ASSERT_NO_FATAL_FAILURE(Build());
    apps = NoApps();
    transfers = std::make_unique<Transfers>(testutil::DepsOf(*a, *st, *apps));
    from = MakeWorkspace("from").ID;
    to = MakeWorkspace("to").ID;
  }

  // Declared before transfers, so destroyed after it: the dependencies hold the apps by reference.
  std::unique_ptr<AppSeam> apps;
  std::unique_ptr<Transfers> transfers;
  int64_t from = 0, to = 0;
  const model::Actor actor{0, "Importer"};
  const MayWrite anything = [](std::string_view, bool) { return true; };
  const MayCarry carry = [](std::string_view) { return true; };
};

// A runbook on a model of a vendor, with a brain whose documents link to
// each other, and an MCP server: all of it lands in the other workspace
// named by what is there, and the preview of the same file then finds it.
TEST_F(TransferStoreTest, ARunbookWithItsBrainAndModelArrivesResolvedInTheOtherWorkspace) {
  model::AIVendor v;
  // Name and key differ on purpose of the checks below: the model travels as "Acme/gpt-x", by the
  // vendor's name, while the preview's note says "openai / gpt-x", by its key.
  v.WorkspaceID = from, v.Name = "Acme", v.VendorKey = "openai", v.Status = "active";
  v.BaseURL = "http://127.0.0.1:1/v1";  // lists nothing: the model is not checked against it
  ASSERT_TRUE(st->Vendors().Create(ctx, v, actor));
  model::AIModel m;
  m.WorkspaceID = from, m.VendorID = v.ID, m.ModelKey = "gpt-x", m.Type = "chat", m.Status = "active";
  m.InputPricePer1M = 1.25;
  ASSERT_TRUE(st->AIModels().Create(ctx, m, actor));

  model::Brain b;
  b.WorkspaceID = from, b.Name = "Handbook", b.Description = "How we work";
  ASSERT_TRUE(st->Brains().CreateBrain(ctx, b, actor));
  // Passed to SaveDocument as the related documents: empty for "Arrivals day", then holding that
  // one id for "Leaving day".
  std::vector<int64_t> docs;
  for (const char* name : {"Arrivals", "Leaving"}) {
    model::BrainCategory c;
    c.BrainID = b.ID, c.Name = name;
    ASSERT_TRUE(st->Brains().CreateCategory(ctx, from, c, actor));
    model::BrainDocument d;
    d.BrainID = b.ID, d.CategoryID = c.ID, d.Title = std::string(name) + " day", d.Content = "text";
    ASSERT_TRUE(st->Brains().SaveDocument(ctx, from, d, docs, actor));  // the second links to the first
    docs.push_back(d.ID);
  }

  model::MCPServer srv;
  srv.WorkspaceID = from, srv.Name = "CRM Server", srv.URL = "https://crm.example/mcp", srv.AuthType = "none";
  srv.Status = "disabled", srv.ToolPrefix = MCPToolPrefix(srv.Name);
  ASSERT_TRUE(st->MCPServers().Create(ctx, srv, actor));

  model::Runbook rb;
  rb.WorkspaceID = from, rb.Name = "Close the month", rb.Goal = "Close the books.", rb.ModelID = m.ID;
  rb.Brains = {b.ID};
  rb.Steps = {model::RunbookStep{.Position = 1, .Title = "Count", .Instructions = "Count it all."}};
  ASSERT_TRUE(st->Runbooks().Create(ctx, rb, actor));

  // Only the runbook and the server are chosen. The vendor, the model and the brain have to come
  // along because the runbook needs them.
  TransferSelection s;
  s.Runbooks = {"Close the month"};
  s.MCPServers = {"CRM Server"};
  auto file = transfers->Export(ctx, from, "eight chars", s, carry);
  ASSERT_TRUE(file) << file.error().Message();

  // No decisions are given, so each item gets the default, which for an empty workspace is to
  // import it.
  auto results = transfers->Import(ctx, to, *file, "eight chars", {}, anything, actor);
  ASSERT_TRUE(results) << results.error().Message();
  std::vector<std::string> got;
  for (const TransferResult& r : *results) got.push_back(r.Kind + " " + r.Name + " " + r.Status + " " + r.Reason);
  // The order matters as much as the names: the runbook can only be resolved once its model and
  // brain are there. Each string ends in a space because the reason is empty.
  EXPECT_EQ(got,
            (std::vector<std::string>{"vendor Acme imported ", "model Acme/gpt-x imported ", "mcp CRM Server imported ",
                                      "brain Handbook imported ", "runbook Close the month imported "}));

  auto ix = transfers->Index(ctx, to);
  ASSERT_TRUE(ix) << ix.error().Message();
  ASSERT_TRUE(ix->Runbooks.contains("Close the month"));
  auto here = st->Runbooks().GetByID(ctx, to, ix->Runbooks.at("Close the month").ID);
  ASSERT_TRUE(here);
  // Compared with the ids in the target's index; the ids of the source would mean that the runbook
  // still points into the other workspace.
  EXPECT_EQ(here->ModelID, ix->Models.at("Acme/gpt-x").ID);
  EXPECT_EQ(ix->Models.at("Acme/gpt-x").InputPricePer1M, 1.25);
  EXPECT_EQ(here->Brains, std::vector<int64_t>{ix->Brains.at("Handbook").ID});
  ASSERT_EQ(here->Steps.size(), 1u);
  EXPECT_EQ(here->Steps[0].Title, "Count");
  EXPECT_EQ(ix->MCP.at("CRM Server").ToolPrefix, MCPToolPrefix("CRM Server"));

  auto categories = st->Brains().Categories(ctx, to, ix->Brains.at("Handbook").ID);
  ASSERT_TRUE(categories);
  ASSERT_EQ(categories->size(), 2u);
  // Relies on "Leaving" being the second category, which holds by creation as well as by alphabet.
  auto leaving = st->Brains().Documents(ctx, to, (*categories)[1].ID);
  ASSERT_TRUE(leaving);
  ASSERT_EQ(leaving->size(), 1u);
  auto linked = st->Brains().Document(ctx, to, (*leaving)[0].ID);
  ASSERT_TRUE(linked);
  ASSERT_EQ(linked->Related.size(), 1u);
  EXPECT_EQ(linked->Related[0].Title, "Arrivals day");

  // The same file against the workspace that now holds its content: every item must be found. No
  // connections are tried, as may_try is false.
  auto preview = transfers->Preview(ctx, to, *file, "eight chars", false);
  ASSERT_TRUE(preview) << preview.error().Message();
  for (const TransferPreviewItem& item : preview->Items) EXPECT_EQ(item.Status, "exists") << item.Kind << item.Reason;
  // Preview puts runbooks after all other kinds but apps, and this file carries no apps, so the
  // last item is the runbook.
  const TransferPreviewItem& runbook = preview->Items.back();
  EXPECT_EQ(runbook.Notes, std::vector<std::string>{"Model: openai / gpt-x (in this file)."});

  // Asked to copy into the workspace it comes from, nothing is exported.
  auto self = transfers->Copy(ctx, from, from, s, carry, {}, anything, actor);
  ASSERT_FALSE(self);
  EXPECT_EQ(self.error().Message(), "choose a workspace other than this one");
}

// A connection replaced from a file that holds no key for it, at another
// address: the key kept for the old address is forgotten, not sent on to
// the new one; at the same address it stays.
TEST_F(TransferStoreTest, AReplacedMCPServerAtANewAddressForgetsItsKey) {
  // Only the target holds a key (never opened here).
  auto server = [&](int64_t ws, const char* url, const char* key) {
    model::MCPServer srv;
    srv.WorkspaceID = ws, srv.Name = "CRM Server", srv.URL = url, srv.AuthType = "api_key";
    srv.Status = "disabled", srv.ToolPrefix = MCPToolPrefix(srv.Name), srv.APIKey = key;
    // EXPECT rather than ASSERT, because a failing ASSERT returns without a value and this lambda
    // returns the id.
    EXPECT_TRUE(st->MCPServers().Create(ctx, srv, actor));
    return srv.ID;
  };
  const int64_t theirs = server(from, "https://crm.example/mcp", "");
  const int64_t ours = server(to, "https://crm.example/mcp", "sealed-old-key");
  TransferSelection s;
  s.MCPServers = {"CRM Server"};
  // Export fails when an item would carry secrets that are refused here; it passes because the
  // source's key is empty.
  const MayCarry no_secrets = [](std::string_view) { return false; };
  // Decisions are keyed "kind:name", and this one asks for the server already in the target to be
  // replaced.
  const Decisions replace{{"mcp:CRM Server", "replace"}};
  struct Case {
    const char* from_url;
    const char* reason;
    bool key_kept;
  };
  // Both cases work on the same two rows, so their order counts: the unchanged address goes first,
  // while the key is still there. The other way round, the key would be gone before the case that
  // expects it kept.
  for (const Case& c : {Case{"https://crm.example/mcp", "", true},
                        Case{"https://elsewhere.example/mcp", "enter its key again: its address changed", false}}) {
    auto source = st->MCPServers().GetByID(ctx, from, theirs);
    ASSERT_TRUE(source);
    source->URL = c.from_url;
    ASSERT_TRUE(st->MCPServers().Update(ctx, *source, actor));
    auto file = transfers->Export(ctx, from, "eight chars", s, no_secrets);
    ASSERT_TRUE(file) << file.error().Message();
    auto results = transfers->Import(ctx, to, *file, "eight chars", replace, anything, actor);
    ASSERT_TRUE(results) << results.error().Message();
    ASSERT_EQ(results->size(), 1u);
    EXPECT_EQ((*results)[0].Status, "replaced") << c.from_url;
    // The item still counts as replaced when its key is dropped; the reason then tells the person
    // what is left to do.
    EXPECT_EQ((*results)[0].Reason, c.reason) << c.from_url;
    // Read by the old id: a replacement changes the row in place and does not create another.
    auto here = st->MCPServers().GetByID(ctx, to, ours);
    ASSERT_TRUE(here);
    EXPECT_EQ(here->URL, c.from_url);
    EXPECT_EQ(here->APIKey, c.key_kept ? "sealed-old-key" : "") << c.from_url;
  }
}

// A signed-in connection replaced from a file at another address that
// brings a client secret of its own: the new secret is kept, and the
// sign-in made at the old address is forgotten with it.
TEST_F(TransferStoreTest, AReplacedMCPServerAtANewAddressForgetsItsSignInThoughASecretComes) {
  auto server = [&](int64_t ws, const char* url, const std::string& secret) {
    model::MCPServer srv;
    srv.WorkspaceID = ws, srv.Name = "Docs", srv.URL = url, srv.AuthType = "oauth", srv.OAuthClientID = "kuv";
    srv.Status = "disabled", srv.ToolPrefix = MCPToolPrefix(srv.Name), srv.OAuthClientSecret = secret;
    EXPECT_TRUE(st->MCPServers().Create(ctx, srv, actor));
    return srv.ID;
  };
  // Sealed with the real keyring, since the test opens the secret that arrives at the end.
  server(from, "https://elsewhere.example/mcp", a->Keyring.Seal("the new client secret").value());
  const int64_t ours = server(to, "https://docs.example/mcp", "sealed-old-secret");
  // Stands for a finished sign-in at the old address; these are the tokens that must be gone after
  // the replacement.
  ASSERT_TRUE(st->MCPServers().SetTokens(ctx, to, ours, "sealed-access", "sealed-refresh", std::nullopt));
  TransferSelection s;
  s.MCPServers = {"Docs"};
  auto file = transfers->Export(ctx, from, "eight chars", s, carry);
  ASSERT_TRUE(file) << file.error().Message();
  auto results = transfers->Import(ctx, to, *file, "eight chars", {{"mcp:Docs", "replace"}}, anything, actor);
  ASSERT_TRUE(results) << results.error().Message();
  ASSERT_EQ(results->size(), 1u);
  EXPECT_EQ((*results)[0].Status, "replaced");
  // The sentence is the same as for a file without any secret: a client secret that comes along
  // does not replace the lost sign-in.
  EXPECT_EQ((*results)[0].Reason, "enter its key again: its address changed");
  auto here = st->MCPServers().GetByID(ctx, to, ours);
  ASSERT_TRUE(here);
  EXPECT_EQ(here->URL, "https://elsewhere.example/mcp");
  EXPECT_TRUE(here->OAuthAccessToken.empty()) << "the sign-in followed the new address";
  EXPECT_TRUE(here->OAuthRefreshToken.empty());
  ASSERT_FALSE(here->OAuthClientSecret.empty());
  // Compared after opening, so the test does not depend on the sealed form; it also rules out that
  // the target's old secret was kept.
  EXPECT_EQ(a->Keyring.Open(here->OAuthClientSecret).value(), "the new client secret");
}

}  // namespace
}  // namespace kuv::app::transfer
