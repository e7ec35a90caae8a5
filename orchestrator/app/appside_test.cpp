// What a running app may ask of the server, who may enter an app, the
// console's operations on apps and the plan of a new one.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <thread>

#include "api/serve/serve.h"
#include "app/appconsole.h"
#include "app/appdoor.h"
#include "app/appmaking.h"
#include "app/appplans.h"
#include "app/apprunning.h"
#include "app/apps_test_fixture.h"
#include "app/apptoolbox.h"
#include "app/customtools.h"
#include "app/seeding.h"
#include "app/vendors.h"
#include "base/clock.h"
#include "store/config.h"
#include "store/content.h"
#include "store/identity.h"
#include "supervise/process.h"
#include "testing/result.h"
#include "tool/template.h"
#include "vendor_fixture.h"
#include "workshop/passes.h"

namespace kuv::app {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testutil::AppsTest;

// An app made on SQLite, its first start finished.
class AppSideTest : public AppsTest {
 protected:
  // Creates the app and leaves app and keys filled, which Token and the passes minted in the tests
  // depend on, so it has to run before them. Callers wrap it in ASSERT_NO_FATAL_FAILURE, because
  // an ASSERT that fails in here returns from this method alone and the test would go on with an
  // empty app.
  void MakeApp() {
    ASSERT_NO_FATAL_FAILURE(BuildApps());
    auto made = apps->Making().Create(ctx, ws.ID, owner.ID, Request("Team notes"));
    ASSERT_OK(made);
    app = *made;
    apps->Stop();  // waits for the first start
    auto secrets = apps->OpenSecrets(app);
    ASSERT_OK(secrets);
    // The values are positional: first the key that signs identity tokens, then the key that seals
    // entry passes.
    keys = {secrets->IdentityKey, secrets->PassKey};
  }
  // The owner builds apps.
  void Builds(int64_t user_id) {
    // The permission reaches the person through a role given to a group they are a member of. Both
    // names carry the user's ID, so calls for two people of one workspace do not make rows of the
    // same name.
    model::Role r;
    r.WorkspaceID = ws.ID;
    r.Name = fmt::format("builders {}", user_id);
    r.Permissions = {"apps:build"};
    ASSERT_OK(st->Roles().Create(ctx, r, {}));
    model::Group g;
    g.WorkspaceID = ws.ID;
    g.Name = fmt::format("builders {}", user_id);
    ASSERT_OK(st->Groups().Create(ctx, g, {}));
    ASSERT_OK(st->Groups().AssignRole(ctx, ws.ID, g.ID, r.ID));
    ASSERT_OK(st->Groups().AddMember(ctx, ws.ID, g.ID, user_id));
  }
  // Signs an identity token for u with the app's own key. The default now is read anew at each
  // call, and an empty handle stands for app.Handle; passing another time or handle is how the
  // tests get an expired token or one meant for another app. If signing fails, the test is marked
  // failed and an empty token comes back.
  std::string Token(const model::User& u, base::Time now = base::SystemClock().Now(), const std::string& handle = "") {
    auto t = workshop::SignIdentity(keys.Identity, handle.empty() ? app.Handle : handle, now, std::to_string(u.ID),
                                    u.Name, u.Email, {}, false);
    EXPECT_OK(t);
    return t ? *t : std::string();
  }
  // A custom tool row as the console would keep it.
  model::Tool Row(const std::string& name, const std::string& tmpl, const std::string& status = "active") {
    model::Tool t;
    t.WorkspaceID = ws.ID;
    t.Name = name;
    t.Kind = "custom";
    t.Template = tmpl;
    t.FriendlyName = "The " + name;
    t.Description = "Does " + name + ".";
    t.Risk = "read_only";
    t.Status = status;
    EXPECT_OK(st->Tools().CreateCustom(ctx, t, {}));
    // Any status but active is written by a second step, an update of the row just created. Status
    // is set again first, so the update carries the wanted value whatever the create left in t.
    if (status != "active") {
      t.Status = status;
      EXPECT_OK(st->Tools().Update(ctx, t, {}));
    }
    return t;
  }
  // An app record alone, with no folder, database or processes.
  model::Artifact Record(const std::string& handle) {
    model::Artifact r;
    r.WorkspaceID = ws.ID;
    r.UserID = owner.ID;
    r.Handle = handle;
    r.Name = handle;
    r.Database = "sqlite";
    // Create fills in the ID and UID of r, which the callers go on to use, so r has to be returned
    // after this call and not before.
    EXPECT_OK(st->Artifacts().Create(ctx, r));
    return r;
  }
  // A database tool on a kept SQLite file of its own.
  model::Tool NotesTool() {
    // The file is made first because the tool's settings refer to it by ID. Access is "both" since
    // the tests create a table, insert and select through this one tool. On failure the
    // expectations record it and an empty tool is returned, as a method with a return value cannot
    // use ASSERT.
    auto file = a->Custom->NewDatabase(ctx, ws.ID);
    EXPECT_OK(file);
    tool::Input in;
    in.Alias = "notes_db";
    in.Variant = "sqlite";
    in.DisplayName = "Notes";
    in.Settings = base::Json{{"database", file ? file->ID : ""}, {"access", "both"}};
    auto made = a->Custom->Create(ctx, ws.ID, "query", {}, in, {});
    EXPECT_OK(made);
    if (made) {
      EXPECT_EQ(made->Template, "query");
      EXPECT_EQ(made->Status, "active");
      EXPECT_EQ(made->Kind, "custom");
    }
    return made ? *made : model::Tool{};
  }

  // Both are empty until MakeApp fills them, or until a test does the same steps by hand.
  model::Artifact app;
  workshop::Keys keys;
};

TEST(AppTools, PlanLinesFollowTheChoicesAndChoicesKeepTheRequestOrder) {
  const std::vector<AppTool> choices = {
      {.ID = 3, .Name = "orders_api", .Title = "Orders API", .Kind = "api", .Description = "Reads orders"},
      {.ID = 5, .Name = "stock_db", .Title = "Stock", .Kind = "database", .Description = "The stock"},
      {.ID = 7, .Name = "mail_api", .Title = "Mail", .Kind = "api", .Description = "Sends mail"},
  };
  // The IDs are asked for as 7, 3 but the lines come out as 3, 7: PlanToolLines walks the choices
  // and picks those asked for. An ID that is no choice, such as 42 below, is passed over without
  // an error.
  EXPECT_EQ(PlanToolLines(choices, {7, 3}),
            "- Orders API, an API, called orders_api: Reads orders\n- Mail, an API, called mail_api: Sends mail");
  EXPECT_EQ(PlanToolLines(choices, {5, 42}), "- Stock, a database, called stock_db: The stock");
  EXPECT_EQ(PlanToolLines(choices, {}), "");

  const struct {
    std::vector<int64_t> requested;
    // No value means the whole request is refused, which differs from an empty list, the valid
    // answer to asking for nothing. So {7, 3, 7} gives {7, 3}, the repeat dropped and the order
    // kept, while {3, 4} gives no value because 4 is not among the choices.
    std::optional<std::vector<int64_t>> chosen;
  } cases[] = {
      {{7, 3, 7}, std::vector<int64_t>{7, 3}},
      {{}, std::vector<int64_t>{}},
      {{3, 4}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ChosenAppTools(choices, c.requested), c.chosen);
}

// RunAppTool weighs three sources of a need for approval: the tool's declaration, the workspace's
// row and the validator's verdict on this very call. Either of the first two stops the run, but a
// validator that waives approval overrides the declaration. A validator may also refuse outright.
TEST(AppTools, AToolThatWouldAskAPersonFirstNeverRuns) {
  struct Case {
    std::string what;
    bool declared = false;
    bool row = false;
    // Without a verdict the tool gets no validator at all, so the first three cases cover tools
    // that have none.
    std::optional<tool::Validation> verdict;
    bool runs = false;
  };
  const tool::Validation needs{.OK = true, .NeedsApproval = true};
  const tool::Validation waived{.OK = true, .ApprovalWaived = true};
  const tool::Validation refused{.OK = false, .Result = {.Content = R"({"error":"no"})", .Err = "bad_arguments"}};
  const Case cases[] = {
      {"nothing asks", false, false, std::nullopt, true},
      {"the declaration asks", true, false, std::nullopt, false},
      {"the workspace row asks", false, true, std::nullopt, false},
      {"the validator asks on this call", false, false, needs, false},
      {"the validator waives it", true, false, waived, true},
      {"the validator refuses", false, false, refused, false},
  };
  for (const Case& c : cases) {
    // Counts the runs of the handler, so that a refused case proves the tool was not touched and
    // not merely that an error text came back.
    int ran = 0;
    tool::Tool t;
    t.Schema.Name = "stock_db";
    t.Schema.RequiresApproval = c.declared;
    t.Handle = [&ran](const base::Context&, const tool::Call& call) -> base::Result<tool::Result> {
      ++ran;
      // The call's NoConfirm has to reach the handler unchanged.
      EXPECT_TRUE(call.NoConfirm);
      return tool::Result{.Content = "{}"};
    };
    // The verdict is copied into the lambda, which then does not depend on the loop's case.
    if (c.verdict) t.Validate = [v = *c.verdict](const base::Context&, const tool::Call&) { return v; };
    // A refusal is still a successful Result: what went wrong is in the Content and Err handed
    // back to the app. That is why ASSERT_OK holds for the refused cases too.
    auto got = RunAppTool(base::Context::Background(), t, c.row, {.Name = "stock_db", .NoConfirm = true});
    ASSERT_OK(got);
    EXPECT_EQ(ran, c.runs ? 1 : 0) << c.what;
    if (c.runs) continue;
    // A validator's own refusal passes through with its error code. The remaining refused cases
    // get the text saying that a person would have to be asked.
    if (c.verdict && !c.verdict->OK) {
      EXPECT_EQ(got->Err, "bad_arguments") << c.what;
    } else {
      EXPECT_THAT(got->Content, HasSubstr("the tool stock_db asks a person first, so an app cannot use it")) << c.what;
    }
  }
}

// Follows one set of tools through the toolbox: who is offered which, what a new app may keep,
// what the console may assign and what a copy inherits. Of the five rows made here, mail_box is
// left out for its template and old_api for its status, which leaves three eligible tools, one of
// them hidden from the owner by a grant.
TEST_F(AppSideTest, ChoicesOfToolsAreEligibleOnesAndTheConsoleSeesThemAll) {
  ASSERT_NO_FATAL_FAILURE(BuildApps());
  model::Tool api = Row("orders_api", "api");
  model::Tool db = Row("stock_db", "query");
  Row("mail_box", "email");
  Row("old_api", "api", "disabled");
  // A tool only the people of a group may use.
  model::Group few;
  few.WorkspaceID = ws.ID;
  few.Name = "few";
  ASSERT_OK(st->Groups().Create(ctx, few, {}));
  model::Tool hidden = Row("hidden_api", "api");
  // The grant names a group that the owner is not in, so this tool drops out of the owner's
  // choices while staying eligible for the console.
  hidden.Grants = {few.ID};
  ASSERT_OK(st->Tools().Update(ctx, hidden, {}));

  // The last argument decides whose view is taken: false gives what this person may use, two tools
  // here, and true the console's view, which adds hidden_api for three.
  auto mine = apps->Toolbox().ToolChoices(ctx, ws.ID, owner.ID, false);
  ASSERT_OK(mine);
  std::vector<std::string> names;
  for (const AppTool& t : *mine) names.push_back(t.Name + ":" + t.Kind);
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("orders_api:api", "stock_db:database"));
  auto all = apps->Toolbox().ToolChoices(ctx, ws.ID, owner.ID, true);
  ASSERT_OK(all);
  EXPECT_EQ(all->size(), 3u);

  auto made = Record("orders");
  // The request repeats db.ID and is not in ID order. The store gives each tool back once, in
  // ascending order, hence the min and max below.
  ASSERT_OK(apps->Toolbox().KeepNewTools(ctx, made, owner.ID, {db.ID, api.ID, db.ID}));
  EXPECT_EQ(*st->Artifacts().Tools(ctx, made.ID),
            (std::vector<int64_t>{std::min(api.ID, db.ID), std::max(api.ID, db.ID)}));
  // One tool out of the person's reach refuses the whole list, although api alone would have been
  // accepted.
  auto refused_new = apps->Toolbox().KeepNewTools(ctx, made, owner.ID, {api.ID, hidden.ID});
  ASSERT_FALSE(refused_new);
  EXPECT_EQ(refused_new.error().Message(), fmt::format("tools {}", kAppToolsProblem));
  // The lines follow the order of the choices, as in PlanToolLines: db is asked for first and yet
  // comes second.
  EXPECT_EQ(apps->Toolbox().ToolLines(ctx, ws.ID, owner.ID, {db.ID, api.ID}),
            "- The orders_api, an API, called orders_api: Does orders_api.\n"
            "- The stock_db, a database, called stock_db: Does stock_db.");

  // The console may give the app a tool its owner could not, never an
  // ineligible one; a refusal names the field and writes nothing.
  ASSERT_OK(apps->Toolbox().SetTools(ctx, ws.ID, made.UID, {hidden.ID}));
  auto form = apps->Toolbox().ToolsFormFor(ctx, ws.ID, made.UID);
  ASSERT_OK(form);
  EXPECT_THAT(form->Assigned, ElementsAre(hidden.ID));
  EXPECT_EQ(form->Choices.size(), 3u);
  // The list mixes an eligible tool with an email one. Had the eligible half been written, the
  // check of the stored tools below would find api.ID beside or instead of hidden.ID.
  auto refused = apps->Toolbox().SetTools(ctx, ws.ID, made.UID, {api.ID, Row("mail_two", "email").ID});
  ASSERT_FALSE(refused);
  auto problems = AppChangeOf(refused.error());
  ASSERT_TRUE(problems);
  EXPECT_EQ(problems->Fields, (std::map<std::string, std::string>{{"tools", std::string(kAppToolsProblem)}}));
  EXPECT_THAT(*st->Artifacts().Tools(ctx, made.ID), ElementsAre(hidden.ID));

  // A copy keeps only the tools the copying person may give.
  auto copy = Record("orders_copy");
  // Set straight in the store, past the toolbox's checks, so that the app being copied holds one
  // tool the owner may give and one the owner may not.
  ASSERT_OK(st->Artifacts().SetTools(ctx, made.ID, {api.ID, hidden.ID}));
  ASSERT_OK(apps->Toolbox().CopyTools(ctx, copy, made, owner.ID));
  EXPECT_THAT(*st->Artifacts().Tools(ctx, copy.ID), ElementsAre(api.ID));
}

// UseTool has to agree to the app, the token, the person's right to the app and the tool before it
// runs anything. The test first shows that writing works, then that each refusal leaves the table
// as it was.
TEST_F(AppSideTest, AnAppUsesItsToolsOnlyForAPersonWhoMayUseIt) {
  ASSERT_NO_FATAL_FAILURE(MakeApp());
  // Owning the app is not enough: an owner needs "apps:build" or a grant to use it.
  ASSERT_NO_FATAL_FAILURE(Builds(owner.ID));
  model::Tool notes = NotesTool();
  ASSERT_OK(st->Artifacts().SetTools(ctx, app.ID, {notes.ID}));
  const base::Json create{{"sql", "CREATE TABLE notes (body TEXT)"}};
  auto made = apps->Toolbox().UseTool(ctx, app.Handle, Token(owner), notes.Name, create.dump());
  ASSERT_OK(made);
  ASSERT_TRUE(made->Err.empty()) << made->Content;
  // Reads the number of rows through the app itself. The answer is kept as text and compared as a
  // whole, so the test needs no knowledge of the result's layout.
  auto count = [&] {
    auto r = apps->Toolbox().UseTool(ctx, app.Handle, Token(owner), notes.Name,
                                     base::Json{{"sql", "SELECT COUNT(*) AS n FROM notes"}}.dump());
    EXPECT_OK(r);
    return r ? r->Content : "";
  };
  const std::string none = count();
  EXPECT_THAT(none, HasSubstr("0"));

  // Another person of the workspace, granted the app, and then not.
  model::User bea = MakeUser("bea@example.com", "pw", {ws.ID});
  // The first list holds people, the second groups. SetGrants replaces what was there, so the
  // empty value further down takes Bea's grant away again.
  ASSERT_OK(st->Artifacts().SetGrants(ctx, app.ID, {{bea.ID}, {}}));
  const std::string insert = base::Json{{"sql", "INSERT INTO notes (body) VALUES ('hi')"}}.dump();
  auto bea_writes = apps->Toolbox().UseTool(ctx, app.Handle, Token(bea), notes.Name, insert);
  ASSERT_OK(bea_writes);
  EXPECT_TRUE(bea_writes->Err.empty()) << bea_writes->Content;
  const std::string one = count();
  EXPECT_NE(one, none);
  ASSERT_OK(st->Artifacts().SetGrants(ctx, app.ID, {}));

  const base::Time now = base::SystemClock().Now();
  // The wanted error tells the two stages apart: ErrAppMayNotAct when the app, the token or the
  // person fails, ErrNoSuchAppTool when those are sound and the tool is not one of the app's.
  // Bea's token is freshly signed after her grant was taken, so only the grant check can turn it
  // down. The expired one was signed six minutes ago.
  const struct {
    std::string what;
    std::string handle;
    std::string token;
    std::string tool;
    base::Error want;
  } refusals[] = {
      {"a person who lost the grant", app.Handle, Token(bea), notes.Name, ErrAppMayNotAct},
      {"an expired token", app.Handle, Token(owner, now - std::chrono::minutes(6)), notes.Name, ErrAppMayNotAct},
      {"another audience", app.Handle, Token(owner, now, "other_app"), notes.Name, ErrAppMayNotAct},
      {"no token", app.Handle, "", notes.Name, ErrAppMayNotAct},
      {"an app that is not there", "no_such_app", Token(owner), notes.Name, ErrAppMayNotAct},
      {"a name in another case", app.Handle, Token(owner), "Query_Notes_DB", ErrNoSuchAppTool},
      {"a tool the app was not given", app.Handle, Token(owner), "stock_db", ErrNoSuchAppTool},
  };
  for (const auto& c : refusals) {
    // Each refused call carries the insert. Should one of them run, the table would gain a row and
    // the count compared with one further down would differ.
    auto got = apps->Toolbox().UseTool(ctx, c.handle, c.token, c.tool, insert);
    ASSERT_FALSE(got) << c.what;
    EXPECT_TRUE(base::Is(got.error(), c.want)) << c.what << ": " << got.error().Message();
  }

  // The workspace's row asks for approval: nobody could give it, so the
  // insert never runs.
  notes.RequiresApproval = true;
  ASSERT_OK(st->Tools().Update(ctx, notes, {}));
  auto asks = apps->Toolbox().UseTool(ctx, app.Handle, Token(owner), notes.Name, insert);
  // Unlike the refusals above, this one comes back as a result with Err set: the call was let in
  // and the tool declined it.
  ASSERT_OK(asks);
  EXPECT_FALSE(asks->Err.empty());
  EXPECT_THAT(asks->Content,
              HasSubstr(fmt::format("the tool {} asks a person first, so an app cannot use it", notes.Name)));
  notes.RequiresApproval = false;
  ASSERT_OK(st->Tools().Update(ctx, notes, {}));
  EXPECT_EQ(count(), one);

  // A tool deactivated since is no longer the app's.
  notes.Status = "disabled";
  ASSERT_OK(st->Tools().Update(ctx, notes, {}));
  auto gone = apps->Toolbox().UseTool(ctx, app.Handle, Token(owner), notes.Name, insert);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(base::Is(gone.error(), ErrNoSuchAppTool));
}

// A pass says which app, which person, whether it is for development and until when. The door
// checks that against the stored keys and then asks afresh whether the person may use the app.
// Every refusal in the table gives the same ErrWrongAddress, so the answer does not tell which
// check failed.
TEST_F(AppSideTest, TheDoorOpensAnAppOnlyForWhomThePassWasMadeWhileTheyMayUseIt) {
  ASSERT_NO_FATAL_FAILURE(MakeApp());
  // A second app in the same workspace, needed to show that a pass for one does not open another.
  auto other = apps->Making().Create(ctx, ws.ID, owner.ID, Request("Other notes"));
  ASSERT_OK(other);
  apps->Stop();
  model::User bea = MakeUser("bea@example.com", "pw", {ws.ID});
  ASSERT_OK(st->Artifacts().SetGrants(ctx, app.ID, {{bea.ID}, {}}));
  const base::Time now = base::SystemClock().Now();
  // Mints with the keys MakeApp read. The passes made here stop working once the stored keys are
  // replaced near the end of the test.
  auto pass = [&](int64_t app_id, int64_t user_id, bool dev, base::Time expires) {
    return workshop::MintPass(keys.Pass, app_id, user_id, dev, expires);
  };
  const std::string beas = pass(app.ID, bea.ID, false, now + std::chrono::hours(1));

  auto entry = apps->Door().Enter(ctx, app.Handle, beas);
  ASSERT_OK(entry);
  EXPECT_EQ(entry->User.ID, bea.ID);
  EXPECT_FALSE(entry->Develop);
  // An ordinary pass leads to the published screens. The folder is the app's handle, team_notes
  // for "Team notes".
  EXPECT_EQ(entry->Screens, cfg.AppsDir + "/team_notes/.kuv/published/web/dist");
  EXPECT_FALSE(entry->Server.Running());
  // The identity the entry signs is fed back through Caller, which has to arrive at the same
  // person. This ties the door's two halves together: what Enter hands out, Caller accepts.
  auto token = entry->Identity(true);
  ASSERT_OK(token);
  auto caller = apps->Door().Caller(ctx, app.Handle, *token);
  ASSERT_OK(caller);
  EXPECT_EQ(caller->second.ID, bea.ID);

  std::string changed = beas;
  // Swaps A and B instead of writing a fixed letter, so the pass is sure to differ from the real
  // one whatever stood there.
  changed[10] = changed[10] == 'A' ? 'B' : 'A';
  const struct {
    std::string what;
    std::string handle;
    std::string pass;
  } refused[] = {
      {"a pass of another app", other->Handle, beas},
      {"a second late", app.Handle, pass(app.ID, bea.ID, false, now - std::chrono::seconds(1))},
      {"a changed byte", app.Handle, changed},
      {"a development pass of someone but the owner", app.Handle,
       pass(app.ID, bea.ID, true, now + std::chrono::hours(1))},
      {"the owner without apps:build nor a grant", app.Handle,
       pass(app.ID, owner.ID, false, now + std::chrono::hours(1))},
      {"no such app", "no_such_app", beas},
  };
  for (const auto& c : refused) {
    // The owner's row in the table fails for want of a right, not of a good pass: Builds is not
    // called in this test and the grants name Bea alone.
    auto got = apps->Door().Enter(ctx, c.handle, c.pass);
    ASSERT_FALSE(got) << c.what;
    EXPECT_TRUE(base::Is(got.error(), ErrWrongAddress)) << c.what << ": " << got.error().Message();
  }

  // A lost grant shuts out a pass that is still valid; an owner who lost
  // "apps:build" and holds a grant comes in.
  ASSERT_OK(st->Artifacts().SetGrants(ctx, app.ID, {{owner.ID}, {}}));
  auto lost = apps->Door().Enter(ctx, app.Handle, beas);
  ASSERT_FALSE(lost);
  EXPECT_TRUE(base::Is(lost.error(), ErrWrongAddress));
  auto owners = apps->Door().Enter(ctx, app.Handle, pass(app.ID, owner.ID, true, now + std::chrono::hours(1)));
  ASSERT_OK(owners);
  EXPECT_TRUE(owners->Develop);

  // Bea has no grant at this point and still gets an address. Making the address does not ask
  // about her right to the app; Enter does, when the address is used.
  auto address = apps->Door().OpenPublished(app, bea.ID);
  ASSERT_OK(address);
  ASSERT_THAT(*address, StartsWith("/apps/team_notes/~"));
  // Cuts the pass out of the address. "/apps/team_notes/~" is 18 characters long, so the pass
  // starts at 18, and the length of size - 19 also leaves out the one character that closes the
  // address.
  auto holder = workshop::ReadPass(keys.Pass, app.ID, address->substr(18, address->size() - 19), now);
  ASSERT_OK(holder);
  EXPECT_EQ(holder->UserID, bea.ID);
  EXPECT_FALSE(holder->Development);

  // Keys sealed anew in the store are what the next request is checked
  // against: a pass of the old keys no longer opens the app, one of the
  // new keys does, and its identity is signed with the new key.
  const std::string old_keys = pass(app.ID, owner.ID, true, now + std::chrono::hours(1));
  auto fresh = workshop::NewKeys();
  ASSERT_OK(fresh);
  auto secrets = apps->OpenSecrets(app);
  ASSERT_OK(secrets);
  // The database password is sealed again as it was; only the two keys are new.
  auto sealed = apps->SealSecrets({secrets->DatabasePassword, fresh->Identity, fresh->Pass});
  ASSERT_OK(sealed);
  // Written straight to the row, with nothing telling the running apps object. The door must
  // therefore read the secrets from the store on each request; keys held in memory would still
  // accept old_keys.
  ASSERT_OK(
      tdb->DB().Exec(ctx, "UPDATE artifacts SET secrets_enc = ? WHERE id = ?", store::sqldb::Bytes{*sealed}, app.ID));
  auto stale = apps->Door().Enter(ctx, app.Handle, old_keys);
  ASSERT_FALSE(stale);
  EXPECT_TRUE(base::Is(stale.error(), ErrWrongAddress));
  auto renewed = apps->Door().Enter(
      ctx, app.Handle, workshop::MintPass(fresh->Pass, app.ID, owner.ID, true, now + std::chrono::hours(1)));
  ASSERT_OK(renewed);
  auto signed_anew = renewed->Identity(false);
  ASSERT_OK(signed_anew);
  // Checks the signature with the part of the new identity key that follows its first 32 bytes.
  // The clock is read again because the token was signed just now, later than the now taken at the
  // start.
  EXPECT_OK(workshop::ReadIdentity(fresh->Identity.substr(32), app.Handle, *signed_anew, base::SystemClock().Now()));
}

// Change collects all problems of a form by field name and writes nothing if there is one. The
// test runs through unsound forms first, checks that the record is untouched, and then sends a
// sound one.
TEST_F(AppSideTest, TheConsoleChangesAnAppOnlyWhenEveryFieldIsSound) {
  ASSERT_NO_FATAL_FAILURE(MakeApp());
  auto brain = st->Brains().AppBrain(ctx, app.ID);
  ASSERT_OK(brain);
  const model::Actor actor{owner.ID, owner.Name};
  // The base of each case below. The blanks around the name are there on purpose: the stored name
  // is expected to be trimmed to "Field notes".
  AppChange sound{
      .Name = " Field notes ", .Tone = std::string(workshop::Tones().front()), .Icon = "initial", .DataAccess = "read"};

  using Problems = std::map<std::string, std::string>;
  const struct {
    std::string what;
    std::function<void(AppChange&)> change;
    // An empty text means that the field has to be reported but its wording is not checked.
    Problems problems;
  } cases[] = {
      {"a blank name and a tone that is none",
       [](AppChange& c) {
         c.Name = "  ";
         c.Tone = "mauve";
       },
       {{"name", "is required"}, {"tone", ""}}},
      {"121 characters", [](AppChange& c) { c.Name = std::string(121, 'n'); }, {{"name", "is at most 120 characters"}}},
      {"an image without a picture", [](AppChange& c) { c.Icon = "image"; }, {{"icon", "is an image: choose one"}}},
      {"an icon kind that is none",
       [](AppChange& c) { c.Icon = "emoji"; },
       {{"icon", "is the symbol it has, a symbol chosen, its first letter, or an image"}}},
      {"no data access",
       [](AppChange& c) { c.DataAccess = ""; },
       {{"data_access", "is read and write, read only, or no access"}}},
      {"an allowlist of every table",
       [](AppChange& c) { c.DataPolicy = {.TableMode = "allowlist", .Tables = "*"}; },
       {{"data_policy.tables", ""}}},
      {"an empty allowlist",
       [](AppChange& c) { c.DataPolicy = {.TableMode = "allowlist", .Tables = " \n"}; },
       {{"data_policy.tables", ""}}},
      {"a table rule that is none",
       [](AppChange& c) { c.DataPolicy = {.TableMode = "Allowlist", .Tables = "notes"}; },
       {{"data_policy.table_mode", ""}}},
      {"an empty field allowlist",
       [](AppChange& c) { c.DataPolicy = {.FieldMode = "allowlist"}; },
       {{"data_policy.fields", ""}}},
  };
  for (const auto& c : cases) {
    // Starts from the sound form each time, so a case cannot carry over what an earlier one
    // changed.
    AppChange change = sound;
    c.change(change);
    auto got = apps->Console().Change(ctx, ws.ID, app.UID, actor, change);
    ASSERT_FALSE(got) << c.what;
    auto problems = AppChangeOf(got.error());
    ASSERT_TRUE(problems) << c.what << ": " << got.error().Message();
    // Comparing the two lists of keys also catches a problem reported for a field that is sound.
    // Both come from a std::map and so are in the same order.
    std::vector<std::string> keys_got, keys_want;
    for (const auto& [k, v] : problems->Fields) keys_got.push_back(k);
    for (const auto& [k, v] : c.problems) {
      keys_want.push_back(k);
      if (!v.empty()) {
        EXPECT_EQ(problems->Fields[k], v) << c.what;
      }
    }
    EXPECT_EQ(keys_got, keys_want) << c.what;
  }
  // An allowlist of "*" takes in the app_db_version table, and the message has to name it, which
  // the table above leaves unchecked.
  EXPECT_THAT(apps->Console()
                  .Change(ctx, ws.ID, app.UID, actor,
                          [&] {
                            AppChange c = sound;
                            c.DataPolicy = {.TableMode = "allowlist", .Tables = "*"};
                            return c;
                          }())
                  .error()
                  .Message(),
              HasSubstr("reaches app_db_version"));
  auto unchanged = st->Artifacts().ByID(ctx, app.ID);
  // None of the refused changes may have left a trace, neither the new name nor the "read" access
  // that each of them carried.
  ASSERT_OK(unchanged);
  EXPECT_EQ(unchanged->Name, "Team notes");
  EXPECT_EQ(unchanged->DataAccess, "records");

  // A denylist with no tables passes; the change is written, the brain
  // renamed, and the owner's pages told.
  AppChange change = sound;
  // A denylist that names nothing limits nothing, and the policy is stored as an empty text. An
  // allowlist without names is refused above, as the two are not alike when empty.
  change.DataPolicy = {.TableMode = "denylist"};
  change.StartsWithKUV = true;
  // Making the app may have sent messages of this type already, so the count is taken first and
  // one more is expected.
  const std::size_t told = hub->OfType("app").size();
  auto changed = apps->Console().Change(ctx, ws.ID, app.UID, actor, change);
  ASSERT_OK(changed);
  EXPECT_EQ(changed->Name, "Field notes");
  auto stored = st->Artifacts().ByID(ctx, app.ID);
  ASSERT_OK(stored);
  EXPECT_EQ(stored->Name, "Field notes");
  EXPECT_EQ(stored->DataAccess, "read");
  EXPECT_EQ(stored->DataPolicy, "");
  EXPECT_TRUE(stored->StartsWithKUV);
  EXPECT_EQ(stored->IconTone, sound.Tone);
  EXPECT_EQ(st->Brains().AppBrain(ctx, app.ID)->Name, "Field notes");
  auto pushed = hub->OfType("app");
  ASSERT_EQ(pushed.size(), told + 1);
  EXPECT_EQ(pushed.back().Value["payload"]["changed"], true);
  EXPECT_EQ(pushed.back().Value["payload"]["id"], app.UID);

  // An image the app has is kept when none is sent, and drawing over it is
  // refused.
  ASSERT_OK(st->Artifacts().SetIcon(ctx, app.ID, "", sound.Tone, "\x89PNG kept"));
  change.Icon = "image";
  // The form says "image" and brings no picture. For an app without one this was refused above;
  // here the stored image satisfies it.
  auto kept = apps->Console().Change(ctx, ws.ID, app.UID, actor, change);
  ASSERT_OK(kept);
  EXPECT_TRUE(kept->HasIconImage);
  // The two stars unwrap first the result of the call and then the image, which may be absent.
  EXPECT_EQ(**st->Artifacts().IconImage(ctx, app.ID), "\x89PNG kept");
  auto drawn =
      apps->Console().DrawIcon(ctx, *kept, R"(<svg viewBox="0 0 24 24"><circle cx="12" cy="12" r="8"/></svg>)", "");
  ASSERT_FALSE(drawn);
  EXPECT_THAT(drawn.error().Message(), HasSubstr("its owner chose an image of their own"));
  EXPECT_EQ(**st->Artifacts().IconImage(ctx, app.ID), "\x89PNG kept");
}

// Cy is given nothing and is still told, as the message goes to the workspace's members and not
// only to those who gained access.
TEST_F(AppSideTest, SavingAccessTellsEveryMemberAndTheListNamesThem) {
  ASSERT_NO_FATAL_FAILURE(MakeApp());
  model::User bea = MakeUser("bea@example.com", "pw", {ws.ID});
  model::User cy = MakeUser("cy@example.com", "pw", {ws.ID});
  model::Group team;
  team.WorkspaceID = ws.ID;
  team.Name = "team";
  ASSERT_OK(st->Groups().Create(ctx, team, {}));
  ASSERT_OK(apps->Console().SetAccess(ctx, ws.ID, app.UID, {bea.ID}, {team.ID}));
  std::set<int64_t> told;
  for (const auto& sent : hub->OfType("app")) {
    // Messages without "changed" in their payload count as false and are skipped. The set folds
    // several messages to one person into one entry.
    if (sent.Value["payload"].value("changed", false)) told.insert(sent.UserID);
  }
  EXPECT_EQ(told, (std::set<int64_t>{owner.ID, bea.ID, cy.ID}));

  auto form = apps->Console().AccessForm(ctx, ws.ID, app.UID);
  ASSERT_OK(form);
  EXPECT_THAT(form->Grants.UserIDs, ElementsAre(bea.ID));
  std::vector<int64_t> people;
  for (const auto& u : form->People) people.push_back(u.ID);
  // The owner is not among the people on offer, as the form lists only the other members.
  EXPECT_EQ(people, (std::vector<int64_t>{bea.ID, cy.ID}));
  auto managed = apps->Console().Managed(ctx, ws.ID);
  ASSERT_OK(managed);
  ASSERT_EQ(managed->size(), 1u);
  EXPECT_EQ(managed->front().Owner, owner.Name);
  EXPECT_THAT(managed->front().People, ElementsAre("bea"));
  EXPECT_THAT(managed->front().Groups, ElementsAre("team"));

  // Bea's pin stays while she may use the app; the chat page offers apps
  // to her only then.
  ASSERT_OK(st->Artifacts().Pin(ctx, app.ID, bea.ID));
  auto pins = apps->Console().Pinned(ctx, ws.ID, bea.ID);
  ASSERT_OK(pins);
  EXPECT_EQ(pins->size(), 1u);
  EXPECT_TRUE(*apps->Console().Offers(ctx, ws.ID, bea.ID));
  // Empty lists take both grants back, and with them the pin from Bea's page and the offer of apps
  // in her chat.
  ASSERT_OK(apps->Console().SetAccess(ctx, ws.ID, app.UID, {}, {}));
  pins = apps->Console().Pinned(ctx, ws.ID, bea.ID);
  ASSERT_OK(pins);
  EXPECT_TRUE(pins->empty());
  EXPECT_FALSE(*apps->Console().Offers(ctx, ws.ID, bea.ID));
}

// The splitter receives the model's text in arbitrary pieces. What stands between the narration
// tags goes to the callback, the rest gathers into the plan that Finish returns.
TEST(PlanSplitter, SplitsStatusLinesFromThePlanAsTheTextStreams) {
  // A tag may be cut anywhere, as in "<narr" followed by "ation>", so a possible beginning has to
  // be held back until more text decides. If the text ends there, it was plain text after all and
  // stays in the plan. A tag that opens and never closes loses its content, a blank status is
  // dropped, and runs of blank lines shrink to one, with none left at the end.
  const struct {
    std::vector<std::string> pieces;
    std::vector<std::string> statuses;
    std::string plan;
  } cases[] = {
      {{"Intro <narr", "ation>Listing</narration>\nPlan"}, {"Listing"}, "Intro \nPlan"},
      {{"A<narration>   </narration>B"}, {}, "AB"},
      {{"Plan<narration>never closes"}, {}, "Plan"},
      {{"Plan <narr"}, {}, "Plan <narr"},
      {{"One\n\n \n\t\n\n\nTwo\n\n\n"}, {}, "One\n\nTwo"},
      {{"<narration>a</narration><narration>b</narration>"}, {"a", "b"}, ""},
      {{"x <", "narration", ">Two</narr", "ation> y"}, {"Two"}, "x  y"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> statuses;
    // The callback gets a view, so the text is copied into a string of the test's own.
    PlanSplitter splitter([&](std::string_view s) { statuses.emplace_back(s); });
    for (const auto& p : c.pieces) splitter.Push(p);
    // Finish comes after the last piece, since only then can held-back text be settled.
    EXPECT_EQ(splitter.Finish(), c.plan) << c.pieces.front();
    EXPECT_EQ(statuses, c.statuses) << c.pieces.front();
  }
}

// Adds a local model vendor to the app tests, so that plans and questions go through real requests
// whose bodies can be read back.
class AppPlanTest : public AppSideTest {
 protected:
  void SetUp() override {
    AppsTest::SetUp();
    // GoogleTest does not leave this method when the base SetUp skips or fails; without the check
    // the lines below would use a fixture that was never built.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(BuildApps());
    // The vendor and the tools need the parts that BuildApps sets up, so this order has to stay.
    ASSERT_OK(a->Seeds->SyncTools(ctx, ws.ID));
    vendor_id = testutil::FixtureVendor(*a, ctx, ws.ID, server.BaseURL());
  }
  // The model's key picks the reply of the fixture server: "gpt-plan" brings a plan,
  // "gpt-plan-only" one that leaves nothing.
  void UseModel(const std::string& key) { testutil::UseGatewayModel(*a, ctx, ws.ID, vendor_id, key); }

  // Answers in the vendor's place and keeps the requests it was sent.
  vendorfixture::Server server;
  int64_t vendor_id = 0;
};

TEST_F(AppPlanTest, DraftsThePlanWithItsStatusLinesAndThinking) {
  ASSERT_NO_FATAL_FAILURE(UseModel("gpt-plan"));
  // Not made with Row, which would title the tool "The stock_db"; the request checked below
  // expects "Stock" and "The stock".
  model::Tool db = [&] {
    model::Tool t;
    t.WorkspaceID = ws.ID;
    t.Name = "stock_db";
    t.Kind = "custom";
    t.Template = "query";
    t.FriendlyName = "Stock";
    t.Description = "The stock";
    t.Risk = "read_only";
    EXPECT_OK(st->Tools().CreateCustom(ctx, t, {}));
    return t;
  }();
  std::vector<std::string> statuses;
  int thinking = 0;
  NewApp idea = Request("Team notes");
  // The blanks at both ends reach the model as typed, as the expected message shows.
  idea.Description = "  Notes the team keeps. ";
  idea.Tools = {db.ID};
  // The first callback gets each status line, the second is called while the model thinks, here
  // twice. Neither kind of text may end up in the plan.
  auto plan = apps->Plans().DraftPlan(
      ctx, ws.ID, owner.ID, [&](std::string_view s) { statuses.emplace_back(s); }, [&] { ++thinking; }, idea);
  ASSERT_OK(plan);
  EXPECT_EQ(*plan, "## What it is for\nNotes the team keeps.\n\n## The screens\n- Notes: every note.");
  EXPECT_THAT(statuses, ElementsAre("Saying what it is for"));
  EXPECT_EQ(thinking, 2);

  auto requests = server.Requests();
  ASSERT_FALSE(requests.empty());
  // The last request is the one DraftPlan sent. It holds exactly two messages: the fixed planner
  // prompt, then the app's name, description and tool lines.
  auto body = base::Json::parse(requests.back().Body);
  ASSERT_EQ(body["messages"].size(), 2u);
  EXPECT_EQ(body["messages"][0]["content"], std::string(kPlannerPrompt));
  EXPECT_EQ(body["messages"][1]["content"],
            "App name: Team notes\n\nWhat the person wrote:\n  Notes the team keeps. \n\nThe app reaches nothing "
            "outside it but through these of KUV's tools, which it may use:\n- Stock, a database, called stock_db: "
            "The stock");
  EXPECT_EQ(body["max_tokens"], 16000);
  // Thirty lines, none after the last.
  EXPECT_EQ(std::ranges::count(kPlannerPrompt, '\n'), 29);
  EXPECT_FALSE(kPlannerPrompt.ends_with('\n'));

  ASSERT_NO_FATAL_FAILURE(UseModel("gpt-plan-only"));
  // The request succeeds and yet yields no plan, which has to come back as an error and not as an
  // empty plan.
  auto none = apps->Plans().DraftPlan(
      ctx, ws.ID, owner.ID, [](std::string_view) {}, [] {}, idea);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "the model wrote no plan");
}

TEST_F(AppPlanTest, AnswersARunningAppsQuestionWhereTheWorkspaceAllowsAsking) {
  ASSERT_NO_FATAL_FAILURE(UseModel("gpt-text"));
  ASSERT_NO_FATAL_FAILURE(Builds(owner.ID));
  // These are MakeApp's steps without BuildApps, which SetUp has already called.
  auto made = apps->Making().Create(ctx, ws.ID, owner.ID, Request("Team notes"));
  ASSERT_OK(made);
  app = *made;
  apps->Stop();
  auto secrets = apps->OpenSecrets(app);
  ASSERT_OK(secrets);
  keys = {secrets->IdentityKey, secrets->PassKey};

  auto answer = apps->Toolbox().Ask(ctx, app.Handle, Token(owner), " Which day is it?\n");
  ASSERT_OK(answer);
  // The bytes are the UTF-8 forms of an o with two dots, a long dash and a check mark, which must
  // come through the stream unharmed.
  EXPECT_EQ(*answer, "Hello, w\xc3\xb6rld \xe2\x80\x94 fine \xe2\x9c\x93");
  auto body = base::Json::parse(server.Requests().back().Body);
  ASSERT_EQ(body["messages"].size(), 2u);
  EXPECT_THAT(body["messages"][0]["content"].get<std::string>(),
              StartsWith("An app the person uses is asking you something on their behalf"));
  // The question is passed on untrimmed, with its leading blank and its line break.
  EXPECT_EQ(body["messages"][1]["content"], " Which day is it?\n");
  EXPECT_EQ(body["max_tokens"], 2000);

  // Only AllowAsk is off. The person, the app and the kind of token are those of the answered
  // question, so the refusal comes from this setting.
  model::ArtifactSettings no_asking{
      .WorkspaceID = ws.ID, .AllowMariaDB = true, .AllowPostgres = true, .AllowSQLite = true, .AllowAsk = false};
  ASSERT_OK(st->Artifacts().SetSettings(ctx, no_asking, {owner.ID, owner.Name}));
  auto refused = apps->Toolbox().Ask(ctx, app.Handle, Token(owner), "Which day is it?");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), ErrAppMayNotAct));
}

// A free loopback port: bound, read and let go.
int FreeLoopbackPort() {
  auto port = apprunner::FreePort(0);
  // 0 stands for failure, as no server can be reached on it; the test checks for it before use.
  return port ? *port : 0;
}

// Runs the small probe program, inside the cage if one is given, and returns what it printed. The
// output begins with "ok" when the connection was made, followed by the HTTP status line for a
// post, or with "refused".
std::string Probe(const std::vector<std::string>& args, const workshop::Cage* cage) {
  supervise::Command cmd;
  cmd.Path = KUV_CAGE_PROBE;
  cmd.Args = args;
  // Under AddressSanitizer this turns off the leak check at exit; other builds ignore the
  // variable.
  cmd.Env = {"ASAN_OPTIONS=detect_leaks=0"};
  // Wrap rewrites cmd in place and so comes after the path, arguments and environment are set.
  // EXPECT is used because ASSERT cannot return from a function that has a value to give.
  if (cage != nullptr) EXPECT_OK(workshop::Wrap(*cage, cmd, KUV_BINARY));
  return supervise::RunCollecting(base::Context::Background(), cmd, "").Output;
}

TEST_F(AppSideTest, ARunningAppReachesItsOwnPortAndNeverTheMainOne) {
  const int main_port = FreeLoopbackPort();
  ASSERT_GT(main_port, 0);
  // The address has to be in cfg before MakeApp, which builds the apps from it.
  cfg.HTTPAddr = fmt::format("127.0.0.1:{}", main_port);
  cfg.Personal = true;
  ASSERT_NO_FATAL_FAILURE(MakeApp());
  ASSERT_NO_FATAL_FAILURE(Builds(owner.ID));
  AppRunning::Recipes recipes;
  // Gives the launch an app would be started with. Its Connect list, the ports the app may reach,
  // is what the test goes on to build the cage from.
  auto launch = apps->Running().LaunchIn(ctx, app, "", recipes);
  ASSERT_OK(launch);
  const int calls = apps->KuvPort();
  ASSERT_GT(calls, 0);
  EXPECT_THAT(launch->Connect, ::testing::Contains(calls));
  // The main port also serves the sign-in, so it must not be among the ports an app is given.
  EXPECT_THAT(launch->Connect, ::testing::Not(::testing::Contains(main_port)));

  auto [root, cancel] = base::WithCancel(base::Context::Background());
  // The thread works on the test's own objects and must end before they do. From here on the test
  // uses only EXPECT: an ASSERT would return past the join, and destroying a thread that can still
  // be joined ends the whole program.
  std::thread serving([&, root = root] { (void)api::serve::Serve(root, *a); });
  // Until both ports answer.
  for (int i = 0; i < 200 && !Probe({"connect", std::to_string(main_port)}, nullptr).starts_with("ok"); ++i) {
    // 200 tries with 25 ms between them wait about 5 seconds, plus the time the probes take. If
    // the port never answers, the loop ends and the rows below report it.
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  // The first cage has exactly the ports of the real launch; the second is given the main port on
  // purpose.
  const workshop::Cage cage{.Connect = launch->Connect};
  const workshop::Cage open{.Connect = {main_port}};
  const std::string ask = fmt::format("/apps/{}/ask", app.Handle);
  // A valid token, so that the 404 for the unknown tool is reached; without one the answer on the
  // apps' port is 403, as the first row shows.
  const std::string header = "X-KUV-Identity: " + Token(owner);
  const struct {
    std::string what;
    std::vector<std::string> probe;
    const workshop::Cage* cage;
    std::string answer;  // the probe's output begins with it
  } rows[] = {
      {"the ask route without a token", {"post", std::to_string(calls), ask}, &cage, "ok HTTP/1.1 403"},
      {"a tool the app has not, with the token",
       {"post", std::to_string(calls), fmt::format("/apps/{}/tools/nope", app.Handle), header},
       &cage,
       "ok HTTP/1.1 404"},
      {"the main port", {"connect", std::to_string(main_port)}, &cage, "refused"},
      {"the local sign-in on the main port", {"post", std::to_string(main_port), "/v1/auth/local"}, &cage, "refused"},
      {"the local sign-in on the apps' port",
       {"post", std::to_string(calls), "/v1/auth/local"},
       &cage,
       "ok HTTP/1.1 404"},
      // Outside the cage the main port answers, so the refusal above is the
      // cage's.
      {"the main port from outside", {"connect", std::to_string(main_port)}, nullptr, "ok"},
      // A cage that may reach the main port (a build step whose registry
      // was set to it) is still no person for the local sign-in.
      {"the local sign-in from a cage open to the main port",
       {"post", std::to_string(main_port), "/v1/auth/local", "Host: 127.0.0.1"},
       &open,
       "ok HTTP/1.1 403"},
      // Outside, the same request passes to the sign-in itself, which this
      // installation without an owner's secret answers "not ready".
      {"the local sign-in from outside",
       {"post", std::to_string(main_port), "/v1/auth/local", "Host: 127.0.0.1"},
       nullptr,
       "ok HTTP/1.1 503"},
  };
  for (const auto& row : rows) {
    const std::string out = Probe(row.probe, row.cage);
    // Only the beginning is compared, which leaves the server's wording and headers free to
    // change.
    EXPECT_THAT(out, StartsWith(row.answer)) << row.what;
  }
  // Serve returns once its context is cancelled, so this must come before the join, which would
  // otherwise wait without end.
  cancel();
  serving.join();
}

}  // namespace
}  // namespace kuv::app
