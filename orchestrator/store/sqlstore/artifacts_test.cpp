/*
 * Runs the app store, and in the last test the attachment store, against a database and checks the
 * rules that callers rely on. Fixture helpers create the workspaces, people, groups and sessions;
 * a test then writes through the store and reads back through it, turning to plain SQL where the
 * store's own reads would hide a difference, such as NULL against an empty string. Steps inside a
 * test build on the rows left by earlier ones, so their order matters. The id 999999 stands for a
 * row that does not exist.
 */
#include <algorithm>
#include <set>
#include <thread>
#include <tuple>

#include "store/sqlstore/content_test_util.h"

namespace kuv::store::sqlstore::contenttest {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Adds nothing of its own; it gives these tests their suite name over the shared fixture, which
// supplies the stores, the clock and the people.
class AppStoreTest : public ContentStoreTest {};

TEST_F(AppStoreTest, HandleIsUniqueAcrossWorkspaces) {
  model::Artifact first = MakeApp(ws, ada, "crm");
  EXPECT_TRUE(first.UID.starts_with("app_"));

  int64_t other = MakeWorkspace("other");
  int64_t carl = MakeUser("Carl");
  Join(other, carl);
  // Differs from the first app in workspace, owner and name, so the handle is the only thing left
  // to collide.
  model::Artifact clash;
  clash.WorkspaceID = other;
  clash.UserID = carl;
  clash.Handle = "crm";
  clash.Name = "Another";
  auto r = apps->Create(ctx, clash);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), store::ErrConflict));
  // Pins the whole text: the store's label for the operation comes first, then the wrapped error,
  // which base::Is still finds above.
  EXPECT_EQ(r.error().Message(), "create app: store: conflict");

  auto taken = apps->HandleTaken(ctx, "crm");
  ASSERT_OK(taken);
  EXPECT_TRUE(*taken);
  EXPECT_FALSE(*apps->HandleTaken(ctx, "erp"));
}

TEST_F(AppStoreTest, CreateReadsBackWithDefaults) {
  model::Artifact a;
  a.WorkspaceID = ws;
  a.UserID = ada;
  a.Handle = "notes";
  a.Name = "Notes";
  a.Description = "d";
  a.Brief = "b";
  a.Server = "node";
  a.Database = "sqlite";
  a.Look = "paper";
  a.Port = 4100;
  a.Origin = "app_origin";
  a.BuildOnly = true;
  // The explicit length of 9 keeps the leading zero byte, at which a plain C string would end.
  // With the 0xff byte, which is not valid UTF-8, it shows that the secrets travel as raw bytes.
  a.SecretsEnc = std::string("\x00\xff secret", 9);
  a.DataAccess = "none";  // the setters decide, not Create
  a.StartsWithKUV = true;
  ASSERT_OK(apps->Create(ctx, a));

  auto got = apps->ByUID(ctx, ws, a.UID);
  ASSERT_OK(got);
  EXPECT_EQ(got->ID, a.ID);
  EXPECT_EQ(got->Database, "sqlite");
  EXPECT_EQ(got->Port, 4100);
  EXPECT_EQ(got->Origin, "app_origin");
  EXPECT_TRUE(got->BuildOnly);
  EXPECT_EQ(got->SecretsEnc, a.SecretsEnc);
  // The app asked for "none" and true; the stored row has the defaults "records" and false
  // instead.
  EXPECT_EQ(got->DataAccess, "records");
  EXPECT_FALSE(got->StartsWithKUV);
  EXPECT_FALSE(got->HasIconImage);
  // Exact equality holds only if Create hands back the time at the precision the column keeps.
  EXPECT_EQ(got->CreatedAt, a.CreatedAt);

  EXPECT_OK(apps->Get(ctx, ws, ada, a.UID));
  // Bob gets ErrNotFound, the same answer as for an app that does not exist, and not a separate
  // refusal.
  EXPECT_FAILS_WITH(apps->Get(ctx, ws, bob, a.UID), store::ErrNotFound);
  int64_t other = MakeWorkspace("other");
  // The uid is right but the workspace is not, so even the wider ByUID finds nothing.
  EXPECT_FAILS_WITH(apps->ByUID(ctx, other, a.UID), store::ErrNotFound);
  EXPECT_OK(apps->ByHandle(ctx, "notes"));
}

TEST_F(AppStoreTest, OneAppPerDevelopingConversation) {
  model::Artifact a = MakeApp(ws, ada, "one");
  model::Artifact b = MakeApp(ws, ada, "two");
  int64_t session = MakeSession(ws, ada);
  ASSERT_OK(apps->SetSession(ctx, a.ID, session));
  // Both apps already exist, so this conflict comes from an update and not, as with handles, from
  // an insert.
  auto r = apps->SetSession(ctx, b.ID, session);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), store::ErrConflict)) << r.error().Message();
  auto found = apps->BySession(ctx, session);
  ASSERT_OK(found);
  // The refused call must not have moved the conversation from the first app to the second.
  EXPECT_EQ(found->ID, a.ID);
}

TEST_F(AppStoreTest, SettersAndTheirExistenceCheck) {
  model::Artifact a = MakeApp(ws, ada, "crm");
  // MySQL by default reports the rows an update changed, not those it matched, so writing the same
  // name can report 0. The store must then look for the row before it answers ErrNotFound.
  EXPECT_OK(apps->SetName(ctx, a.ID, a.Name));  // no change, but the row is there
  EXPECT_FAILS_WITH(apps->SetName(ctx, 999999, "x"), store::ErrNotFound);
  EXPECT_OK(apps->SetPort(ctx, 999999, 80));  // no check by design

  // The image is binary, so its length of 4 is given: the byte 0x89 and three letters.
  ASSERT_OK(apps->SetIcon(ctx, a.ID, "[1,2]", "teal", std::string("\x89PNG", 4)));
  auto got = apps->ByID(ctx, a.ID);
  ASSERT_OK(got);
  EXPECT_TRUE(got->HasIconImage);
  EXPECT_EQ(got->Icon, "[1,2]");
  auto image = apps->IconImage(ctx, a.ID);
  ASSERT_OK(image);
  ASSERT_TRUE(image->has_value());
  EXPECT_EQ(**image, std::string("\x89PNG", 4));
  ASSERT_OK(apps->SetIcon(ctx, a.ID, "", "", ""));
  // The app is still there, so the call succeeds and only the optional inside is empty.
  EXPECT_FALSE(apps->IconImage(ctx, a.ID)->has_value());
  // Asked in SQL because the app reads turn a NULL icon into an empty string and could not tell
  // the two apart.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM artifacts WHERE id = ? AND icon IS NULL", store::sqldb::MakeArgs(a.ID)), 1);
  EXPECT_FAILS_WITH(apps->IconImage(ctx, 999999), store::ErrNotFound);

  ASSERT_OK(apps->SetDataAccess(ctx, a.ID, "read", "", true));
  // The same check for the policy, which the app reads also coalesce: an empty policy is stored as
  // NULL.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM artifacts WHERE id = ? AND data_policy IS NULL", store::sqldb::MakeArgs(a.ID)),
            1);
  got = apps->ByID(ctx, a.ID);
  EXPECT_EQ(got->DataAccess, "read");
  EXPECT_TRUE(got->DataCallRoutines);

  // Replace writes what an imported copy brings, its origin too, and only
  // that.
  model::Artifact replaced = *got;
  // Each field set from here on is one Replace must write, except the port, which is raised by one
  // to show that it is ignored.
  replaced.Name = "Leads";
  replaced.Description = "All leads.";
  replaced.Brief = "A list.";
  replaced.Look = "ledger";
  replaced.BuildOnly = true;
  replaced.Origin = "app_elsewhere";
  replaced.Port = got->Port + 1;
  ASSERT_OK(apps->Replace(ctx, replaced));
  got = apps->ByID(ctx, a.ID);
  ASSERT_OK(got);
  EXPECT_EQ(std::tie(got->Name, got->Description, got->Brief, got->Look, got->BuildOnly, got->Origin),
            std::tie(replaced.Name, replaced.Description, replaced.Brief, replaced.Look, replaced.BuildOnly,
                     replaced.Origin));
  // Still the port from creation, neither the raised one nor the 80 that went to a missing id
  // above.
  EXPECT_EQ(got->Port, a.Port);
  replaced.ID = 999999;
  EXPECT_FAILS_WITH(apps->Replace(ctx, replaced), store::ErrNotFound);
}

TEST_F(AppStoreTest, GrantsAreReplacedWholeInOneTransaction) {
  model::Artifact a = MakeApp(ws, ada, "crm");
  int64_t team = MakeGroup(ws, "team");
  int64_t outsider = MakeUser("Outsider");  // not a member of the workspace
  int64_t other_ws = MakeWorkspace("other");
  int64_t foreign_group = MakeGroup(other_ws, "theirs");

  // Bob is named twice and must come back once; a repeated id is neither an error nor a second
  // grant.
  ASSERT_OK(apps->SetGrants(ctx, a.ID, {{bob, bob}, {team}}));
  auto g = apps->Grants(ctx, a.ID);
  ASSERT_OK(g);
  EXPECT_THAT(g->UserIDs, ElementsAre(bob));
  EXPECT_THAT(g->GroupIDs, ElementsAre(team));

  // A failing check part-way leaves the old grants, though the check comes
  // after an id that would have been fine.
  for (const model::ArtifactGrants& bad :
       {model::ArtifactGrants{{ada, outsider}, {}}, model::ArtifactGrants{{ada}, {team, foreign_group}}}) {
    EXPECT_FAILS_WITH(apps->SetGrants(ctx, a.ID, bad), store::ErrNotFound);
    g = apps->Grants(ctx, a.ID);
    // Ada heads both bad lists and is a valid member, so her absence here shows that nothing of
    // the failed call was kept.
    EXPECT_THAT(g->UserIDs, ElementsAre(bob));
    EXPECT_THAT(g->GroupIDs, ElementsAre(team));
  }
  // With no ids to check, only a check of the app itself can give this error.
  EXPECT_FAILS_WITH(apps->SetGrants(ctx, 999999, {}), store::ErrNotFound);

  // Empty grants are a valid value and clear the set.
  ASSERT_OK(apps->SetGrants(ctx, a.ID, {}));
  g = apps->Grants(ctx, a.ID);
  EXPECT_THAT(g->UserIDs, IsEmpty());
  EXPECT_THAT(g->GroupIDs, IsEmpty());
}

TEST_F(AppStoreTest, UsableAndGranted) {
  model::Artifact own = MakeApp(ws, bob, "bobs");
  model::Artifact shared = MakeApp(ws, ada, "shared");
  model::Artifact hidden = MakeApp(ws, ada, "hidden");
  int64_t g1 = MakeGroup(ws, "g1");
  int64_t g2 = MakeGroup(ws, "g2");
  AddToGroup(g1, bob);
  AddToGroup(g2, bob);
  // Bob is in both groups, so a plain join from grants to memberships would yield this app twice.
  ASSERT_OK(apps->SetGrants(ctx, shared.ID, {{}, {g1, g2}}));

  auto usable = apps->Usable(ctx, ws, bob);
  ASSERT_OK(usable);
  std::vector<std::string> handles;
  for (const auto& a : *usable) handles.push_back(a.Handle);
  // Sorted here so that the test does not depend on the order Usable returns.
  std::sort(handles.begin(), handles.end());
  EXPECT_THAT(handles, ElementsAre("bobs", "shared"));  // once, though granted twice

  EXPECT_TRUE(*apps->Granted(ctx, shared.ID, bob));
  EXPECT_FALSE(*apps->Granted(ctx, hidden.ID, bob));
  EXPECT_FALSE(*apps->Granted(ctx, own.ID, bob));  // ownership is the caller's to test
}

// The door's one read: each answer against the same person's standing read
// the long way (membership, the role's permission, grants, groups).
TEST_F(AppStoreTest, EntryReadAnswersWhatTheSeparateReadsWould) {
  model::Artifact app = MakeApp(ws, ada, "door");
  int64_t other_ws = MakeWorkspace("other");
  int64_t builders = MakeGroup(ws, "builders");
  int64_t readers = MakeGroup(ws, "readers");
  // A group in the other workspace that Carl also joins. It must stay out of his Groups when he
  // comes to an app of this workspace.
  int64_t theirs = MakeGroup(other_ws, "theirs");
  int64_t outsider = MakeUser("Outsider");
  int64_t carl = MakeUser("Carl");
  Join(ws, carl);
  Join(other_ws, carl);
  auto made_role =
      db->ExecArgs(ctx, "INSERT INTO roles (workspace_id, name) VALUES (?, 'build')", store::sqldb::MakeArgs(ws));
  ASSERT_TRUE(made_role.has_value()) << made_role.error().Message();
  const auto role = static_cast<int64_t>(made_role->last_insert_id);
  Exec("INSERT INTO role_permissions (role_id, permission) VALUES (?, 'apps:build')", store::sqldb::MakeArgs(role));
  // The permission reaches a person in three steps: group membership, the group's role, the role's
  // permission. Of the people here only Ada is in builders, so only she should hold it.
  Exec("INSERT INTO group_roles (group_id, role_id) VALUES (?, ?)", store::sqldb::MakeArgs(builders, role));
  AddToGroup(readers, carl);
  AddToGroup(theirs, carl);
  AddToGroup(readers, ada);
  // Ada joins readers first and builders second, yet the expected list has builders first, so the
  // order is not that of joining.
  AddToGroup(builders, ada);
  AddToGroup(readers, bob);
  // Carl is granted by name and through readers, Bob through readers only, and Ada, the owner,
  // through readers as well.
  ASSERT_OK(apps->SetGrants(ctx, app.ID, {{carl}, {readers}}));

  // One row per kind of visitor. The groups are compared as a vector, so their order counts too.
  const struct {
    std::string what;
    int64_t user;
    bool person, member, holds, granted;
    std::vector<std::string> groups;
  } cases[] = {
      {"the owner, a builder in two groups", ada, true, true, true, true, {"builders", "readers"}},
      {"granted through a group", bob, true, true, false, true, {"readers"}},
      {"granted by name, groups of this workspace only", carl, true, true, false, true, {"readers"}},
      {"not a member", outsider, true, false, false, false, {}},
      {"no such person", 0, false, false, false, false, {}},
  };
  for (const auto& c : cases) {
    auto read = apps->EntryRead(ctx, "door", c.user, "apps:build");
    // Holds for the outsider and for user 0 as well: a stranger at the door is an answer, not an
    // error.
    ASSERT_OK(read);
    EXPECT_EQ(read->App.ID, app.ID) << c.what;
    EXPECT_EQ(read->App.SecretsEnc, app.SecretsEnc) << c.what;
    // Asserted and not just expected, since the lines below dereference Person.
    ASSERT_EQ(read->Person.has_value(), c.person) << c.what;
    if (c.person) {
      EXPECT_EQ(read->Person->ID, c.user) << c.what;
    }
    EXPECT_EQ(read->Member, c.member) << c.what;
    EXPECT_EQ(read->Holds, c.holds) << c.what;
    EXPECT_EQ(read->Granted, c.granted) << c.what;
    EXPECT_EQ(read->Groups, c.groups) << c.what;
  }

  // "*" holds every permission; a suspended workspace has no members.
  Exec("INSERT INTO role_permissions (role_id, permission) VALUES (?, '*')", store::sqldb::MakeArgs(role));
  // Leaves "*" as the role's only permission, so Holds can come from nothing else.
  Exec("DELETE FROM role_permissions WHERE permission = 'apps:build'", {});
  EXPECT_TRUE(apps->EntryRead(ctx, "door", ada, "apps:build")->Holds);
  Exec("UPDATE workspaces SET status = 'suspended' WHERE id = ?", store::sqldb::MakeArgs(ws));
  // Ada's membership row is untouched; the workspace's status alone turns Member false.
  EXPECT_FALSE(apps->EntryRead(ctx, "door", ada, "apps:build")->Member);
  // The handle is the one input whose absence fails the read.
  EXPECT_FAILS_WITH(apps->EntryRead(ctx, "nothing", ada, "apps:build"), store::ErrNotFound);
}

TEST_F(AppStoreTest, ToolsOfTheWorkspaceOnly) {
  model::Artifact a = MakeApp(ws, ada, "crm");
  int64_t t1 = MakeTool(ws, "orders");
  int64_t t2 = MakeTool(ws, "stock");
  int64_t foreign = MakeTool(MakeWorkspace("other"), "theirs");
  // Given as t2, t1, t2 and read back as t1, t2: the repeat is dropped and the order given is not
  // kept.
  ASSERT_OK(apps->SetTools(ctx, a.ID, {t2, t1, t2}));
  EXPECT_THAT(*apps->Tools(ctx, a.ID), ElementsAre(t1, t2));
  EXPECT_FAILS_WITH(apps->SetTools(ctx, a.ID, {t1, foreign}), store::ErrNotFound);
  // Had t1 been written before the foreign tool was refused, the list would now be t1 alone.
  EXPECT_THAT(*apps->Tools(ctx, a.ID), ElementsAre(t1, t2));
}

TEST_F(AppStoreTest, VersionNumbersRiseUnderTheAppLock) {
  model::Artifact a = MakeApp(ws, ada, "crm");
  // Zero means no versions, so it can never be mistaken for a real number.
  EXPECT_EQ(*apps->LatestVersion(ctx, a.ID), 0);
  EXPECT_FAILS_WITH(apps->Version(ctx, a.ID, 1), store::ErrNotFound);

  // 8 threads with 5 versions each compete for the numbers 1 to 40 of a single app.
  constexpr int kThreads = 8;
  constexpr int kEach = 5;
  std::vector<std::thread> threads;
  // Sized before the threads start, so each writes only to its own element and the outer vector
  // never reallocates under them.
  std::vector<std::vector<int64_t>> numbers(kThreads);
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    // The index is captured by value because the loop goes on changing t while the thread runs.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        model::ArtifactVersion v;
        v.ArtifactID = a.ID;
        v.CommitHash = std::string(40, static_cast<char>('a' + t));
        v.Note = "build";
        v.CreatedBy = ada;
        v.CreatedByName = "Ada";
        if (auto r = apps->AddVersion(ctx, v); !r) {
          ++failures;
          // A fatal assertion would only return from this lambda, not end the test, so the failure
          // is recorded and the loop goes on.
          ADD_FAILURE() << r.error().Message();
          continue;
        }
        numbers[t].push_back(v.Number);
      }
    });
  }
  // The number lists are read below without a lock, which is allowed only once every writer has
  // finished.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  std::set<int64_t> all;
  for (const auto& list : numbers) {
    // One thread's calls follow each other, so its numbers must rise, though with gaps where other
    // threads got in between.
    EXPECT_TRUE(std::is_sorted(list.begin(), list.end()));
    all.insert(list.begin(), list.end());
  }
  // 40 distinct numbers with a lowest of 1 and a highest of 40 leave no room for a gap or a
  // repeat.
  ASSERT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(*all.begin(), 1);
  EXPECT_EQ(*all.rbegin(), kThreads * kEach);
  EXPECT_EQ(*apps->LatestVersion(ctx, a.ID), kThreads * kEach);

  auto versions = apps->Versions(ctx, a.ID);
  ASSERT_OK(versions);
  ASSERT_EQ(versions->size(), static_cast<size_t>(kThreads * kEach));
  // The list runs from the newest version to the oldest.
  EXPECT_EQ(versions->front().Number, kThreads * kEach);
  auto first = apps->Version(ctx, a.ID, 1);
  ASSERT_OK(first);
  EXPECT_EQ(first->CreatedBy, ada);

  model::ArtifactVersion orphan;
  orphan.ArtifactID = 999999;
  orphan.CommitHash = std::string(40, 'f');
  // Without an app there is no row to lock and number under, so the version is refused.
  EXPECT_FAILS_WITH(apps->AddVersion(ctx, orphan), store::ErrNotFound);
}

TEST_F(AppStoreTest, SettingsKeepTheirFirstWriter) {
  auto defaults = apps->Settings(ctx, ws);
  ASSERT_OK(defaults);
  EXPECT_TRUE(defaults->AllowMariaDB && defaults->AllowPostgres && defaults->AllowSQLite && defaults->AllowAsk);
  // Reading the defaults must not write them: a workspace without a row is simply one that never
  // changed its settings.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM artifact_settings"), 0);

  model::ArtifactSettings s = *defaults;
  s.AllowPostgres = false;
  ASSERT_OK(apps->SetSettings(ctx, s, ada_actor));
  // The same struct goes in again with Postgres still off, so both changes should stand after the
  // second write.
  s.AllowAsk = false;
  ASSERT_OK(apps->SetSettings(ctx, s, {bob, "Bob"}));
  auto got = apps->Settings(ctx, ws);
  ASSERT_OK(got);
  EXPECT_FALSE(got->AllowPostgres);
  EXPECT_FALSE(got->AllowAsk);
  EXPECT_TRUE(got->AllowSQLite);
  // Bob's write updates the existing row: it moves UpdatedBy to him and must leave Ada as the
  // creator.
  EXPECT_EQ(got->CreatedBy, ada);
  EXPECT_EQ(got->CreatedByName, "Ada");
  EXPECT_EQ(got->UpdatedBy, bob);
  EXPECT_EQ(got->UpdatedByName, "Bob");
}

TEST_F(AppStoreTest, ConversationsOfAnApp) {
  model::Artifact a = MakeApp(ws, ada, "crm");
  int64_t dev1 = MakeSession(ws, ada, a.ID, "develop", "first");
  // Sets the two develop sessions a minute apart; with equal times the order checked below would
  // rest on chance.
  clock.Advance(std::chrono::minutes(1));
  int64_t dev2 = MakeSession(ws, ada, a.ID, "develop");
  int64_t use = MakeSession(ws, bob, a.ID, "use");
  int64_t plain = MakeSession(ws, ada);

  auto list = apps->Conversations(ctx, a.ID, ada, "develop");
  ASSERT_OK(list);
  ASSERT_EQ(list->size(), 2u);
  // The later conversation comes first.
  EXPECT_EQ((*list)[0].SessionID, dev2);
  EXPECT_EQ((*list)[1].Title, "first");
  EXPECT_EQ(*apps->OtherConversations(ctx, a.ID, dev1, "develop"), 1);
  // The excluded session is a develop one, so it takes nothing away here, and Bob's conversation
  // counts although Ada's was named.
  EXPECT_EQ(*apps->OtherConversations(ctx, a.ID, dev1, "use"), 1);

  auto of = apps->AppOfConversation(ctx, use);
  ASSERT_OK(of);
  EXPECT_EQ(of->App.ID, a.ID);
  EXPECT_EQ(of->Mode, "use");
  // A conversation tied to no app is ErrNotFound, not an empty result.
  EXPECT_FAILS_WITH(apps->AppOfConversation(ctx, plain), store::ErrNotFound);

  ASSERT_OK(apps->Delete(ctx, a.ID));
  EXPECT_FAILS_WITH(apps->AppOfConversation(ctx, use), store::ErrNotFound);
  // Deleting the app cuts the link but keeps all three conversations.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_sessions WHERE id IN (?, ?, ?)", store::sqldb::MakeArgs(dev1, dev2, use)),
            3);
}

TEST_F(AppStoreTest, Pins) {
  model::Artifact a = MakeApp(ws, ada, "crm");
  model::Artifact b = MakeApp(ws, ada, "erp");
  int64_t other = MakeWorkspace("other");
  Join(other, bob);
  model::Artifact elsewhere = MakeApp(other, bob, "away");

  ASSERT_OK(apps->Pin(ctx, a.ID, bob));
  // The clock has not moved since the pin, so this is the time the pin should carry.
  base::Time first = clock.Now();
  ASSERT_OK(apps->UpdatePin(ctx, a.ID, bob, {std::string("Mine"), std::string("red")}));
  clock.Advance(std::chrono::minutes(5));
  // Five minutes later, a second pin of the same app succeeds without touching its title, colour
  // or time.
  ASSERT_OK(apps->Pin(ctx, a.ID, bob));  // stays as it was
  ASSERT_OK(apps->Pin(ctx, b.ID, bob));
  // Lies in the other workspace, so the list below has two pins and not three.
  ASSERT_OK(apps->Pin(ctx, elsewhere.ID, bob));

  auto pins = apps->Pins(ctx, ws, bob);
  ASSERT_OK(pins);
  ASSERT_EQ(pins->size(), 2u);
  // Newest pin first: erp was pinned five minutes after crm. Had the repeated pin renewed crm's
  // time, the two would tie.
  EXPECT_EQ((*pins)[0].App->Handle, "erp");
  EXPECT_EQ((*pins)[1].App->Handle, "crm");
  EXPECT_EQ((*pins)[1].Title, "Mine");
  EXPECT_EQ((*pins)[1].TitleColor, "red");
  // Truncated because the stored time keeps milliseconds only.
  EXPECT_EQ((*pins)[1].PinnedAt, base::TruncateToMillis(first));

  // The empty title clears the old one, while nullopt leaves the colour red.
  ASSERT_OK(apps->UpdatePin(ctx, a.ID, bob, {std::string(""), std::nullopt}));
  pins = apps->Pins(ctx, ws, bob);
  EXPECT_EQ((*pins)[1].Title, "");
  EXPECT_EQ((*pins)[1].TitleColor, "red");

  EXPECT_FAILS_WITH(apps->UpdatePin(ctx, a.ID, ada, {std::string("x"), std::nullopt}), store::ErrNotFound);
  // Ada never pinned the app, and the failed update must not have created a pin for her.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM artifact_pins WHERE user_id = ?", store::sqldb::MakeArgs(ada)), 0);
  // Removing a pin that is not there succeeds, so Unpin can be repeated.
  EXPECT_OK(apps->Unpin(ctx, a.ID, ada));
  EXPECT_FAILS_WITH(apps->Pin(ctx, 999999, bob), store::ErrNotFound);

  ASSERT_OK(apps->Delete(ctx, b.ID));
  pins = apps->Pins(ctx, ws, bob);
  ASSERT_EQ(pins->size(), 1u);
  // Bob's pin of erp went with the app, without an Unpin.
  EXPECT_EQ((*pins)[0].App->Handle, "crm");
}

TEST_F(AppStoreTest, Attachments) {
  model::Attachment a;
  a.PublicID = "at_one";
  a.WorkspaceID = ws;
  a.UserID = ada;
  a.FileName = "Report.PDF";
  a.FileType = "pdf";
  a.SizeBytes = 1234;
  a.Extraction = "not read yet";  // without ExtractedAt this is not written
  ASSERT_OK(attachments->Create(ctx, a));
  EXPECT_GT(a.ID, 0);

  auto got = attachments->ByPublicID(ctx, ws, ada, "at_one");
  ASSERT_OK(got);
  EXPECT_EQ(got->Extraction, "");
  EXPECT_FALSE(got->ExtractedAt.has_value());
  EXPECT_EQ(got->FileName, "Report.PDF");

  // ByPublicID also wants the right owner; ByID, next, asks only for the workspace.
  EXPECT_FAILS_WITH(attachments->ByPublicID(ctx, ws, bob, "at_one"), store::ErrNotFound);
  EXPECT_OK(attachments->ByID(ctx, ws, "at_one"));
  EXPECT_FAILS_WITH(attachments->ByID(ctx, MakeWorkspace("other"), "at_one"), store::ErrNotFound);

  // An empty text still sets ExtractedAt, which is how a file that was read and gave nothing
  // differs from one not read yet.
  ASSERT_OK(attachments->SaveExtraction(ctx, a.ID, ""));
  got = attachments->ByID(ctx, ws, "at_one");
  EXPECT_EQ(got->Extraction, "");
  EXPECT_TRUE(got->ExtractedAt.has_value());
  // No existence check here, as with SetPort.
  EXPECT_OK(attachments->SaveExtraction(ctx, 999999, "x"));

  // Creating the same attachment again is a conflict, not an overwrite.
  EXPECT_FAILS_WITH(attachments->Create(ctx, a), store::ErrConflict);
  // Deletes the user in plain SQL, past the stores, so it is the database itself that must remove
  // the attachment with its owner.
  Exec("DELETE FROM users WHERE id = ?", store::sqldb::MakeArgs(ada));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM attachments"), 0);
}

}  // namespace
}  // namespace kuv::store::sqlstore::contenttest
