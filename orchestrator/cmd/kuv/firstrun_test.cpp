// The personal edition's first run against a real database: what a fresh
// installation gets, what later starts leave alone, and how an owner left
// by a run that stopped part-way is completed.
#include "cmd/kuv/firstrun.h"

#include <crypt.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <sstream>

#include "cmd/kuv/bootstrap.h"
#include "cmd/kuv/personal.h"
#include "cmd/kuv/test_util.h"
#include "migrations/migrations.h"
#include "store/sqlstore/sqlstore.h"
#include "testing/mysql.h"

namespace kuv::cmd::kuv {
namespace {

namespace fs = std::filesystem;
using testutil::LogCapture;
using testutil::ModeOf;
using testutil::ReadText;
using testutil::TempDir;
using testutil::WriteText;

// Hashes the password again with the method, cost and salt that crypt_rn reads from the front of
// the stored hash; equal text means the password matches. This checks the product's hashing
// against the system library instead of against itself. The null test comes first because crypt_rn
// returns null on failure, and comparing a string with a null pointer is undefined.
bool PasswordMatches(const std::string& hash, const std::string& password) {
  crypt_data data{};
  const char* again = crypt_rn(password.c_str(), hash.c_str(), &data, sizeof data);
  return again != nullptr && hash == again;
}

// Gives each test its own state folder and a configuration pointing into it, on top of the
// database fixture. Nothing is migrated here: Seed does that itself, and tests that need rows
// beforehand run the migrations first.
class FirstRunTest : public testutil::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A fatal failure or skip inside the base SetUp leaves just that function, so this one has to
    // ask before it goes on.
    if (SetUpEnded()) return;
    cfg.PersonalStateDir = state.Path();
    // Fixed keys, so that two runs within one test work with the same configuration.
    cfg.EncryptionKeys = "1:" + std::string(64, 'c');
    cfg.UploadDir = state / "uploads";
    cfg.SessionSecret = std::string(32, 's');
  }

  // The capture is passed in so that a test with two runs can tell their log lines apart.
  base::Result<> Seed(const LogCapture& logs) { return SeedFirstRun(ctx, cfg, *st, logs.Log()); }

  // The table name is pasted into the statement, so pass fixed names only. A failed query fails
  // the test and yields 0.
  int64_t Count(const std::string& table) {
    int64_t n = 0;
    EXPECT_TRUE(st->DB().QueryRow(ctx, store::sqldb::Statement("SELECT COUNT(*) FROM " + table)).Scan(n).has_value());
    return n;
  }

  // Falls back to an empty user, so a missing owner is reported as a failed expectation rather
  // than by reading an absent value.
  model::User Owner() {
    auto owner = st->Users().GetByEmail(ctx, kOwnerEmail);
    EXPECT_TRUE(owner.has_value());
    return owner.value_or(model::User{});
  }

  // Takes the migration listing in tests that migrate by hand.
  std::ostringstream quiet;
  TempDir state;
  config::Config cfg;
};

// Follows the whole chain that a fresh start builds, from the workspace through owner, role and
// group to the agent, and ends with the mark.
TEST_F(FirstRunTest, AFreshInstallationGetsItsWorkspaceOwnerAndAdministrators) {
  LogCapture logs;
  ASSERT_TRUE(Seed(logs).has_value()) << logs.Text();

  auto ws = st->Workspaces().GetBySlug(ctx, "default");
  ASSERT_TRUE(ws.has_value());
  EXPECT_EQ(ws->Name, "Default");

  model::User owner = Owner();
  EXPECT_EQ(owner.Name, "Owner");
  EXPECT_EQ(owner.Status, "active");
  const std::string password = ReadText(state / "owner.key");
  EXPECT_EQ(password.size(), 64u);
  EXPECT_EQ(ModeOf(state / "owner.key"), 0600u);
  // The prefix names bcrypt with cost 12, that is 2^12 = 4096 rounds of key setup.
  EXPECT_TRUE(owner.PasswordHash.starts_with("$2b$12$")) << owner.PasswordHash;
  EXPECT_TRUE(PasswordMatches(owner.PasswordHash, password));
  EXPECT_EQ(cfg.PersonalOwnerEmail, "owner@kuv.local");
  EXPECT_EQ(cfg.PersonalOwnerSecret, password);

  auto spaces = st->Workspaces().ListForUser(ctx, owner.ID);
  ASSERT_TRUE(spaces.has_value());
  ASSERT_EQ(spaces->size(), 1u);
  EXPECT_EQ(spaces->front().ID, ws->ID);

  auto roles = st->Roles().List(ctx, ws->ID).value();
  ASSERT_EQ(roles.size(), 1u);
  EXPECT_EQ(roles[0].Name, "Administrator");
  EXPECT_EQ(roles[0].Permissions, std::vector<std::string>{"*"});
  auto groups = st->Groups().List(ctx, ws->ID).value();
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].Name, "Administrators");
  auto held = st->Groups().ListRoles(ctx, ws->ID, groups[0].ID).value();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].ID, roles[0].ID);
  auto members = st->Groups().ListMembers(ctx, ws->ID, groups[0].ID).value();
  ASSERT_EQ(members.size(), 1u);
  EXPECT_EQ(members[0].ID, owner.ID);
  // The role, the group and the membership were checked one by one above; this shows that together
  // they really give the owner every permission.
  EXPECT_EQ(st->Users().EffectivePermissions(ctx, ws->ID, owner.ID).value(), std::vector<std::string>{"*"});

  auto gateway = st->Agents().GetByKey(ctx, ws->ID, "default");
  ASSERT_TRUE(gateway.has_value());
  EXPECT_EQ(gateway->Name, "Gateway");
  EXPECT_TRUE(gateway->Reasoning);
  EXPECT_EQ(gateway->Settings.at("reasoning_effort"), "max");
  // Fatal on purpose, since the next line dereferences the ID.
  ASSERT_TRUE(gateway->MemoryBrainID.has_value());
  EXPECT_EQ(st->Brains().Brain(ctx, ws->ID, *gateway->MemoryBrainID).value().Slug, "working-memory");

  EXPECT_TRUE(logs.Has(R"("workspace":"default")")) << logs.Text();
  EXPECT_TRUE(logs.Has("this installation is ready"));
  EXPECT_EQ(ReadText(state / "setup-complete"), "1\n");
}

TEST_F(FirstRunTest, LaterStartsChangeNothing) {
  LogCapture first;
  ASSERT_TRUE(Seed(first).has_value()) << first.Text();
  // bcrypt salts every hash, so hashing even the same password again would change this text; an
  // equal hash later shows that it was not rewritten.
  const std::string hash = Owner().PasswordHash;
  const std::vector<std::string> tables = {"workspaces",      "users",  "roles",
                                           "user_groups_def", "agents", "workspace_members"};
  std::vector<int64_t> before;
  for (const auto& t : tables) before.push_back(Count(t));

  LogCapture second;
  // Emptied so that the value checked at the end can only come from the second run.
  cfg.PersonalOwnerSecret.clear();
  ASSERT_TRUE(Seed(second).has_value()) << second.Text();
  for (size_t i = 0; i < tables.size(); ++i) EXPECT_EQ(Count(tables[i]), before[i]) << tables[i];
  // Empower writes this line, so its absence shows that the second run returned before reaching
  // it.
  EXPECT_FALSE(second.Has("this installation is ready"));
  EXPECT_EQ(Owner().PasswordHash, hash);
  EXPECT_EQ(cfg.PersonalOwnerSecret, ReadText(state / "owner.key"));
}

// The spaces and the line break around the text are not part of the password: "  chosen by hand\n"
// is used as "chosen by hand", both for the hash and in the configuration.
TEST_F(FirstRunTest, APasswordWrittenBeforehandIsTheOwners) {
  WriteText(state / "owner.key", "  chosen by hand\n");
  LogCapture logs;
  ASSERT_TRUE(Seed(logs).has_value()) << logs.Text();
  EXPECT_TRUE(PasswordMatches(Owner().PasswordHash, "chosen by hand"));
  EXPECT_EQ(cfg.PersonalOwnerSecret, "chosen by hand");
}

TEST_F(FirstRunTest, ALostOwnerKeyIsRemadeButTheStoredPasswordStays) {
  LogCapture first;
  ASSERT_TRUE(Seed(first).has_value()) << first.Text();
  const std::string old = ReadText(state / "owner.key");
  fs::remove(state / "owner.key");

  LogCapture second;
  ASSERT_TRUE(Seed(second).has_value()) << second.Text();
  const std::string fresh = ReadText(state / "owner.key");
  EXPECT_EQ(fresh.size(), 64u);
  EXPECT_NE(fresh, old);
  EXPECT_EQ(cfg.PersonalOwnerSecret, fresh);
  // The owner and the mark both exist, so the second run returns before any hashing, and the
  // stored hash still answers to the old key.
  EXPECT_TRUE(PasswordMatches(Owner().PasswordHash, old));
}

TEST_F(FirstRunTest, AnExistingDefaultWorkspaceAndItsAdministratorsAreReused) {
  // The tables must exist before the test can put its own rows in; the run inside Seed then finds
  // the schema up to date.
  ASSERT_TRUE(migrations::Run(ctx, st->DB(), "up", quiet).has_value());
  model::Workspace ws;
  model::Group group;
  model::Role role;
  // An ASSERT inside the helper ends just the helper; this wrapper ends the test as well.
  ASSERT_NO_FATAL_FAILURE(MakeWorkspaceWithAdministrators("default", "Made earlier", ws, group, role));

  LogCapture logs;
  ASSERT_TRUE(Seed(logs).has_value()) << logs.Text();
  EXPECT_EQ(st->Workspaces().GetBySlug(ctx, "default").value().Name, "Made earlier");
  auto groups = st->Groups().List(ctx, ws.ID).value();
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].ID, group.ID);
  auto roles = st->Roles().List(ctx, ws.ID).value();
  ASSERT_EQ(roles.size(), 1u);
  // The role keeps its narrower permissions instead of being raised to "*", so reuse goes by what
  // is there and does not rewrite it.
  EXPECT_EQ(roles[0].Permissions, std::vector<std::string>{"tools:view"}) << "used unchanged";
  auto held = st->Groups().ListRoles(ctx, ws.ID, group.ID).value();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].ID, role.ID);
}

TEST_F(FirstRunTest, AnOwnerLeftByAnUnfinishedRunIsCompletedNotReplaced) {
  // A run that made the owner and stopped before the rest, on an
  // installation whose owner has since joined another workspace.
  ASSERT_TRUE(migrations::Run(ctx, st->DB(), "up", quiet).has_value());
  WriteText(state / "owner.key", "the owner's password");
  model::User owner;
  owner.Email = std::string(kOwnerEmail);
  owner.Name = "Renamed by the person";
  // Not a complete bcrypt hash, which does not matter: the test compares the text and never signs
  // in with it.
  owner.PasswordHash = "$2b$12$kept";
  ASSERT_TRUE(st->Users().Create(ctx, owner, {}).has_value());
  model::Workspace other;
  other.Slug = "other";
  other.Name = "Other";
  ASSERT_TRUE(st->Workspaces().Create(ctx, other, {}).has_value());
  ASSERT_TRUE(st->Workspaces().AddMember(ctx, other.ID, owner.ID).has_value());

  LogCapture logs;
  ASSERT_TRUE(Seed(logs).has_value()) << logs.Text();
  auto ws = st->Workspaces().GetBySlug(ctx, "default").value();
  EXPECT_EQ(st->Users().EffectivePermissions(ctx, ws.ID, owner.ID).value(), std::vector<std::string>{"*"});
  EXPECT_TRUE(st->Workspaces().IsMember(ctx, other.ID, owner.ID).value()) << "other memberships stay";
  EXPECT_EQ(Owner().PasswordHash, "$2b$12$kept");
  EXPECT_EQ(Owner().Name, "Renamed by the person");
  // One row means that the owner was completed in place, with no second user made beside it.
  EXPECT_EQ(Count("users"), 1);
  EXPECT_TRUE(st->Agents().GetByKey(ctx, ws.ID, "default").has_value());
  EXPECT_TRUE(FirstRunFinished(state.Path()));
}

TEST_F(FirstRunTest, AMarkThatCannotBeWrittenFailsTheStart) {
  // A folder with something in it stands where the mark should go, so no file can be written or
  // moved there. The seeding before it succeeds, which leaves the mark as the one step that fails.
  fs::create_directories(state / "setup-complete/in-the-way");
  LogCapture logs;
  auto r = Seed(logs);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(logs.Has(R"("message":"this installation could not be set up")")) << logs.Text();
  // The log carries the general message and the returned error the exact step, so both are
  // checked.
  EXPECT_TRUE(r.error().Message().starts_with("record that the setup finished: ")) << r.error().Message();
}

TEST_F(FirstRunTest, AFailedOwnerCreationLeavesNoMark) {
  ASSERT_TRUE(migrations::Run(ctx, st->DB(), "up", quiet).has_value());
  // The trigger refuses every insert into users, so the run gets past the workspace and stops at
  // the owner. It needs the table, hence the migration above.
  ASSERT_TRUE(st->DB()
                  .Exec(ctx,
                        "CREATE TRIGGER refuse_people BEFORE INSERT ON users FOR EACH ROW "
                        "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused'")
                  .has_value());
  LogCapture logs;
  auto r = Seed(logs);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Message().starts_with("create the owner: ")) << r.error().Message();
  // With no mark, the next start will take up the setup again instead of treating it as finished.
  EXPECT_FALSE(FirstRunFinished(state.Path()));
}

}  // namespace
}  // namespace kuv::cmd::kuv
