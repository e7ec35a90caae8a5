// The flags of the one-shot subcommands, and `bootstrap` and `join-token`
// against a real database.
#include "cmd/kuv/bootstrap.h"

#include <crypt.h>
#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <sstream>

#include "cmd/kuv/flags.h"
#include "cmd/kuv/test_util.h"
#include "crypto/keyring.h"
#include "migrations/migrations.h"
#include "nodeca/authority.h"
#include "store/sqlstore/sqlstore.h"
#include "testing/mysql.h"

namespace kuv::cmd::kuv {
namespace {

// One key under the ID 1. The last test swaps it for a key with the ID 2, which can't open what
// this one sealed.
const std::string kKeys = "1:" + std::string(64, 'd');

// Fixes the parsing rules by example: one or two dashes, and a value either in the next argument
// or after "=". The next argument is taken as the value even if it starts with a dash.
// "-workspace=" sets an empty value and leaves "x" over. The first argument that is no flag ends
// the parsing, so the later "-email" stays among the rest, and "--" ends it too but is itself
// dropped.
TEST(FlagSet, ParsesTheUsualForms) {
  struct Case {
    std::vector<std::string> args;
    std::string name, email;
    std::vector<std::string> rest;
  } cases[] = {
      {{"-workspace", "acme", "-email", "a@b.c"}, "acme", "a@b.c", {}},
      {{"--workspace=acme", "-email=a@b.c"}, "acme", "a@b.c", {}},
      {{"-workspace", "-dash-value"}, "-dash-value", "", {}},
      {{"-workspace=", "x"}, "", "", {"x"}},
      {{"-workspace", "acme", "left", "-email", "a@b.c"}, "acme", "", {"left", "-email", "a@b.c"}},
      {{"-workspace", "acme", "--", "-email"}, "acme", "", {"-email"}},
  };
  for (const auto& c : cases) {
    std::string name, email;
    FlagSet flags("bootstrap");
    flags.String(&name, "workspace", "", "workspace slug (required)");
    flags.String(&email, "email", "", "user email (required)");
    std::ostringstream err;
    ASSERT_TRUE(flags.Parse(c.args, err).has_value()) << c.args[0] << ": " << err.str();
    EXPECT_EQ(name, c.name);
    EXPECT_EQ(email, c.email);
    EXPECT_EQ(flags.Args(), c.rest);
    EXPECT_EQ(err.str(), "");
  }
}

// A switch doesn't consume the next argument, so "left" after "--update" remains in the rest; a
// value can be given only with "=".
TEST(FlagSet, SwitchesNeedNoValueAndTakeOnlyTruthWords) {
  struct Case {
    std::vector<std::string> args;
    bool update, pull;
    std::vector<std::string> rest;
  } cases[] = {
      {{}, false, false, {}},
      {{"--update", "--pull"}, true, true, {}},
      {{"-update=true", "-pull=false"}, true, false, {}},
      {{"--update", "left"}, true, false, {"left"}},
  };
  for (const auto& c : cases) {
    // Both start as true so that the first row, with no arguments, proves that the flag set itself
    // puts them to false.
    bool update = true, pull = true;
    FlagSet flags("schema");
    flags.Bool(&update, "update", "run the SQL against the database");
    flags.Bool(&pull, "pull", "rewrite schema/");
    std::ostringstream err;
    ASSERT_TRUE(flags.Parse(c.args, err).has_value()) << err.str();
    EXPECT_EQ(update, c.update);
    EXPECT_EQ(pull, c.pull);
    EXPECT_EQ(flags.Args(), c.rest);
  }
  bool update = false;
  FlagSet flags("schema");
  flags.Bool(&update, "update", "run the SQL against the database");
  std::ostringstream err;
  // A value that is no truth word is reported twice: as the returned error and, followed by the
  // usage list, on the error stream.
  auto r = flags.Parse({"--update=maybe"}, err);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "invalid boolean value \"maybe\" for -update");
  EXPECT_EQ(err.str(),
            "invalid boolean value \"maybe\" for -update\nUsage of schema:\n  -update\n    \trun the SQL against the "
            "database\n");
}

// The expected list is sorted by name, with user-name ahead of workspace although it is registered
// second, and mentions a default only where it is not empty.
TEST(FlagSet, RefusesWhatItCannotReadAndPrintsTheList) {
  const std::string usage =
      "Usage of bootstrap:\n"
      "  -user-name string\n"
      "    \tuser display name (default \"Admin\")\n"
      "  -workspace string\n"
      "    \tworkspace slug (required)\n";
  struct Case {
    std::vector<std::string> args;
    std::string error;  // printed before the list, and returned
  } cases[] = {
      {{"-nope", "x"}, "flag provided but not defined: -nope"},
      {{"-workspace"}, "flag needs an argument: -workspace"},
      {{"---workspace", "x"}, "bad flag syntax: ---workspace"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    std::string name, user;
    FlagSet flags("bootstrap");
    flags.String(&name, "workspace", "", "workspace slug (required)");
    flags.String(&user, "user-name", "Admin", "user display name");
    std::ostringstream err;
    auto r = flags.Parse(c.args, err);
    ASSERT_FALSE(r.has_value()) << c.error;
    EXPECT_EQ(r.error().Message(), c.error);
    EXPECT_EQ(err.str(), c.error + "\n" + usage);
  }
  std::string name;
  FlagSet flags("bootstrap");
  flags.String(&name, "workspace", "", "workspace slug (required)");
  std::ostringstream err;
  // Asking for help prints the list without an error line above it, and returns ErrHelp so that a
  // caller can tell it from a mistake.
  auto help = flags.Parse({"-help"}, err);
  ASSERT_FALSE(help.has_value());
  EXPECT_TRUE(base::Is(help.error(), ErrHelp));
  EXPECT_EQ(err.str(), "Usage of bootstrap:\n  -workspace string\n    \tworkspace slug (required)\n");
}

// Runs the commands in process against a migrated test database, with string streams in place of
// the standard ones. A test may change cfg between two runs to act as a server started with other
// settings.
class CommandTest : public testutil::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // The base SetUp may have ended the test already, but that returns from the base function
    // alone, so this one has to stop by itself.
    if (SetUpEnded()) return;
    std::ostringstream quiet;
    ASSERT_TRUE(migrations::Run(ctx, st->DB(), "up", quiet).has_value());
    cfg.EncryptionKeys = kKeys;
    cfg.UploadDir = uploads.Path();
    cfg.SessionSecret = std::string(32, 's');
  }

  // What one run left behind: its result and the full text of both output streams.
  struct Ran {
    base::Result<> result;
    std::string out, err;
  };
  // The input string plays standard input, which matters only when the password is "-". CommandIO
  // holds references, so the streams live here until the run is over.
  Ran Bootstrap(const std::vector<std::string>& args, const std::string& input = "") {
    std::istringstream in(input);
    std::ostringstream out, err;
    auto r = RunBootstrap(ctx, cfg, *st, args, {in, out, err});
    return {r, out.str(), err.str()};
  }
  Ran JoinToken(const std::vector<std::string>& args) {
    std::istringstream in;
    std::ostringstream out, err;
    auto r = RunJoinToken(ctx, cfg, *st, args, {in, out, err});
    return {r, out.str(), err.str()};
  }
  // The hash is a dummy, since no test signs in as these users. The check is an EXPECT because
  // ASSERT can't be used in a function that returns a value.
  int64_t MakeUser(const std::string& email) {
    model::User u;
    u.Email = email;
    u.Name = email;
    u.PasswordHash = "x";
    EXPECT_TRUE(st->Users().Create(ctx, u, {}).has_value());
    return u.ID;
  }

  testutil::TempDir uploads;
  config::Config cfg;
};

// The whole output is compared, so the order of the steps is part of what is tested. The display
// names were not given and show the defaults: the slug for the workspace and "Admin" for the user.
TEST_F(CommandTest, BootstrapMakesAWorkspaceAndItsFirstAdministrator) {
  auto ran = Bootstrap({"-workspace", "acme", "-email", "ada@example.com", "-password", "s3cret"});
  ASSERT_TRUE(ran.result.has_value()) << ran.result.error().Message();
  auto ws = st->Workspaces().GetBySlug(ctx, "acme").value();
  auto user = st->Users().GetByEmail(ctx, "ada@example.com").value();
  EXPECT_EQ(ran.out, fmt::format("workspace \"acme\" created (id {})\n"
                                 "abilities offered to \"acme\"\n"
                                 "user ada@example.com created (id {})\n"
                                 "user granted \"Administrator\" via group \"Administrators\"\n",
                                 ws.ID, user.ID));
  EXPECT_EQ(ws.Name, "acme");
  EXPECT_EQ(user.Name, "Admin");
  EXPECT_EQ(user.Status, "active");
  crypt_data data{};
  // With a stored hash as the setting, crypt_rn reuses its salt and cost, so the right password
  // gives back the same string.
  EXPECT_STREQ(crypt_rn("s3cret", user.PasswordHash.c_str(), &data, sizeof data), user.PasswordHash.c_str());
  EXPECT_TRUE(user.PasswordHash.starts_with("$2b$12$"));
  // The user holds no permission directly: the "*" arrives through the group and the role assigned
  // to it.
  EXPECT_EQ(st->Users().EffectivePermissions(ctx, ws.ID, user.ID).value(), std::vector<std::string>{"*"});

  // The workspace is found and reported before the address is refused, hence one line of output
  // next to the error.
  auto again = Bootstrap({"-workspace", "acme", "-email", "ada@example.com", "-password", "other"});
  ASSERT_FALSE(again.result.has_value());
  EXPECT_EQ(again.result.error().Message(), "user ada@example.com already exists");
  EXPECT_EQ(again.out, fmt::format("workspace \"acme\" exists (id {})\n", ws.ID));
}

TEST_F(CommandTest, BootstrapIntoAnExistingWorkspaceReusesItsAdministrators) {
  model::Workspace ws;
  model::Group group;
  model::Role role;
  // A fatal failure inside the helper would return from the helper alone; the macro ends this test
  // as well.
  ASSERT_NO_FATAL_FAILURE(MakeWorkspaceWithAdministrators("acme", "Acme Inc", ws, group, role));

  auto ran = Bootstrap(
      {"-workspace=acme", "-workspace-name=Ignored", "-email=bo@example.com", "-user-name", "Bo", "-password", "pw"});
  ASSERT_TRUE(ran.result.has_value()) << ran.result.error().Message();
  // The user line follows the workspace line directly: abilities are offered just to a workspace
  // the command has created.
  EXPECT_TRUE(ran.out.starts_with(fmt::format("workspace \"acme\" exists (id {})\nuser bo@example.com", ws.ID)))
      << ran.out;
  // The -workspace-name flag has no effect on a workspace that exists.
  EXPECT_EQ(st->Workspaces().GetBySlug(ctx, "acme").value().Name, "Acme Inc");
  // Still one group and one role, so the command found both by name and added none.
  EXPECT_EQ(st->Groups().List(ctx, ws.ID).value().size(), 1u);
  auto roles = st->Roles().List(ctx, ws.ID).value();
  ASSERT_EQ(roles.size(), 1u);
  auto user = st->Users().GetByEmail(ctx, "bo@example.com").value();
  EXPECT_EQ(user.Name, "Bo");
  EXPECT_EQ(st->Users().EffectivePermissions(ctx, ws.ID, user.ID).value(), std::vector<std::string>{"tools:view"})
      << "an existing role of that name is used as it is";
}

TEST_F(CommandTest, BootstrapTakesNoOtherSpellingForTheAdministratorsRole) {
  model::Workspace ws;
  ws.Slug = "acme";
  ws.Name = "Acme";
  ASSERT_TRUE(st->Workspaces().Create(ctx, ws, {}).has_value());
  model::Role lower;
  lower.WorkspaceID = ws.ID;
  lower.Name = "administrator";
  lower.Permissions = {"tools:view"};
  ASSERT_TRUE(st->Roles().Create(ctx, lower, {}).has_value());
  // Names are compared exactly, and the database keeps role names unique
  // regardless of case: the new administrator gets no role by mistake.
  auto ran = Bootstrap({"-workspace", "acme", "-email", "cy@example.com", "-password", "pw"});
  ASSERT_FALSE(ran.result.has_value());
  // The text grows from the inside out: the store's conflict, its "insert role", and then the
  // prefix from EnsureAdminRole.
  EXPECT_EQ(ran.result.error().Message(), "create admin role: insert role: store: conflict");
}

TEST_F(CommandTest, BootstrapRequiresItsThreeFlagsAndCanReadThePasswordFromInput) {
  auto missing = Bootstrap({"-workspace", "acme", "-email", "ada@example.com"});
  ASSERT_FALSE(missing.result.has_value());
  EXPECT_EQ(missing.result.error().Message(), "bootstrap requires -workspace, -email, and -password");
  EXPECT_EQ(missing.out, "");
  // The flags are checked before the store is touched, so a refused call creates no workspace.
  EXPECT_FALSE(st->Workspaces().GetBySlug(ctx, "acme").has_value());

  // "-" with nothing to read gives an empty password, which counts as missing.
  auto empty_input = Bootstrap({"-workspace", "acme", "-email", "ada@example.com", "-password", "-"}, "");
  ASSERT_FALSE(empty_input.result.has_value());
  EXPECT_EQ(empty_input.result.error().Message(), "bootstrap requires -workspace, -email, and -password");

  // Only the text before the line ending counts: the "\r" is removed and "rest" is ignored.
  auto piped = Bootstrap({"-workspace", "acme", "-email", "ada@example.com", "-password", "-"}, "from a pipe\r\nrest");
  ASSERT_TRUE(piped.result.has_value()) << piped.result.error().Message();
  auto user = st->Users().GetByEmail(ctx, "ada@example.com").value();
  crypt_data data{};
  EXPECT_STREQ(crypt_rn("from a pipe", user.PasswordHash.c_str(), &data, sizeof data), user.PasswordHash.c_str());

  // A misspelt flag stops the parsing, and the usage list on the error stream shows the right
  // spelling.
  auto unknown = Bootstrap({"-workspace", "acme", "-pasword", "x"});
  ASSERT_FALSE(unknown.result.has_value());
  EXPECT_EQ(unknown.result.error().Message(), "flag provided but not defined: -pasword");
  EXPECT_TRUE(unknown.err.find("  -password string\n    \tuser password (required)\n") != std::string::npos)
      << unknown.err;
}

TEST_F(CommandTest, JoinTokenNeedsSomebodyToGiveItTo) {
  auto empty = JoinToken({});
  ASSERT_FALSE(empty.result.has_value());
  EXPECT_EQ(empty.result.error().Message(),
            "there is nobody on this deployment yet, so there is nobody to give a token to");
  MakeUser("first@example.com");
  // Somebody exists by now, so this shows that an unknown address is refused and does not fall
  // back to the first account.
  auto stranger = JoinToken({"-user", "nobody@example.com"});
  ASSERT_FALSE(stranger.result.has_value());
  EXPECT_EQ(stranger.result.error().Message(), "there is no account here for nobody@example.com");
  EXPECT_EQ(stranger.out, "");
}

// Follows a token from the printed line to the database: its shape, its owner, its sealed copy,
// its lifetime and its single use.
TEST_F(CommandTest, JoinTokenPrintsATokenTheStoreAcceptsOnce) {
  const int64_t first = MakeUser("first@example.com");
  const int64_t second = MakeUser("second@example.com");
  auto ran = JoinToken({});
  ASSERT_TRUE(ran.result.has_value()) << ran.result.error().Message();
  ASSERT_FALSE(ran.out.empty());
  ASSERT_EQ(ran.out.back(), '\n');
  const std::string token = ran.out.substr(0, ran.out.size() - 1);

  auto authority = st->NodeAuthority().Get(ctx);
  ASSERT_TRUE(authority.has_value());
  // The authority's private key is stored sealed, so it is opened with the same keyring before the
  // fingerprint can be compared.
  auto ring = crypto::ParseKeyring(kKeys, "1").value();
  auto loaded = nodeca::Authority::Load(ring.Open(authority->SealedKey).value(), authority->CertPEM).value();
  // 64 characters of fingerprint, an underscore and 32 random characters, 97 in all. The random
  // part is unpadded base64url, in which 32 characters carry 24 bytes.
  ASSERT_EQ(token.size(), 64u + 1u + 32u) << token;
  EXPECT_EQ(token.substr(0, 65), loaded.Fingerprint() + "_");
  EXPECT_EQ(token.substr(65).find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);

  // Taken after the token was made, so an expiry one hour from minting lies slightly less than 60
  // minutes from here; the bounds of 59 and 61 leave room for that.
  const base::Time now = std::chrono::system_clock::now();
  auto live = st->NodeJoin().Live(ctx, now).value();
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].UserID, first) << "the deployment's first account by default";
  EXPECT_EQ(ring.Open(live[0].Sealed).value(), token) << "stored sealed, not in the clear";
  EXPECT_GT(live[0].ExpiresAt, now + std::chrono::minutes(59));
  EXPECT_LE(live[0].ExpiresAt, now + std::chrono::minutes(61));
  // Spend reports whether this call used the token up: true the first time, false for the same
  // token again.
  EXPECT_TRUE(st->NodeJoin().Spend(ctx, live[0].ID, now).value());
  EXPECT_FALSE(st->NodeJoin().Spend(ctx, live[0].ID, now).value()) << "spent once";

  // The address was stored in lower case, so this also shows that the lookup ignores case.
  auto named = JoinToken({"-user", "SECOND@example.com"});
  ASSERT_TRUE(named.result.has_value()) << named.result.error().Message();
  EXPECT_TRUE(named.out.starts_with(loaded.Fingerprint() + "_")) << "one authority for the deployment";
  live = st->NodeJoin().Live(ctx, now).value();
  // The first token was spent above, which leaves the new one as the single live token.
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].UserID, second);
}

TEST_F(CommandTest, JoinTokenWithoutTheAuthoritysKeySaysSo) {
  MakeUser("first@example.com");
  // The first run creates the authority and seals it with key 1. After the switch to key 2 the
  // stored authority is still found but can't be opened, and the command must say so instead of
  // making another.
  ASSERT_TRUE(JoinToken({}).result.has_value());
  cfg.EncryptionKeys = "2:" + std::string(64, 'e');
  cfg.EncryptionPrimaryKeyID = "2";
  auto ran = JoinToken({});
  ASSERT_FALSE(ran.result.has_value());
  EXPECT_EQ(ran.result.error().Message(), "the join token is sealed with a key this server does not have");
}

}  // namespace
}  // namespace kuv::cmd::kuv
