// What an administrator of one workspace can do to another through the
// installation-wide routes: people, workspaces, self-registered OAuth
// clients and the model-library credential. Each table is a set of calls
// of a person whose rights lie in workspace "ours" against what belongs to,
// or is used by, workspace "theirs".
#include <chrono>

#include "api/api_test_util.h"
#include "app/fleet.h"
#include "testing/result.h"

namespace kuv::api {
namespace {

using testutil::APITest;
using V = http::verb;

// Sends calls as a clerk whose rights lie in ours against what theirs owns or uses, then checks
// the status answered and often what the store holds afterwards. SetUp gives the clerk a role
// without permissions and signs in once. Each test first calls Give to rewrite that role and then
// goes through AsClerk with the same token, so the tests count on rights being looked up when a
// request arrives, not fixed when the token was issued. Most steps build on the rows left by the
// steps before, so their order matters.
class CrossWorkspaceTest : public APITest {
 protected:
  void SetUp() override {
    APITest::SetUp();
    // A fatal failure or a skip in the base SetUp only returns from that function, so this is
    // asked before the store is touched.
    if (SetUpEnded()) return;
    ours = MakeWorkspace("ours");
    theirs = MakeWorkspace("theirs");
    clerk = MakeUser("clerk@example.com", "pw-clerk-123", {ours.ID});
    // The role starts without permissions and is kept in a member, because Give updates this same
    // row rather than adding a second role.
    clerk_role = Grant(ours.ID, clerk.ID, {});
    their_owner = MakeUser("owner@example.com", "pw-owner-123", {theirs.ID});
    Grant(theirs.ID, their_owner.ID, {"*"});
    clerk_token = SignIn("clerk@example.com", "pw-clerk-123").first;
  }

  // Replaces the whole list, so keys of an earlier call are gone. The assertion returns from Give
  // only; callers wrap it in ASSERT_NO_FATAL_FAILURE to stop the test as well.
  void Give(std::vector<std::string> keys) {
    clerk_role.Permissions = std::move(keys);
    ASSERT_OK(st->Roles().Update(ctx, clerk_role, {}));
  }

  Answer AsClerk(V method, const std::string& path, const base::Json& body = nullptr) {
    return As(clerk_token, method, path, body);
  }

  // For a user with ID 7 and the tail "/form" this gives "/v1/users/7/form".
  static std::string UserPath(const model::User& u, std::string_view tail = "") {
    return "/v1/users/" + std::to_string(u.ID) + std::string(tail);
  }

  // The body of a person's edit, with the name as it was when `u` was made, so a case differs only
  // in what it passes. Without `workspaces` the key is left out altogether, which makes the edit
  // one that does not speak of memberships.
  static base::Json Person(const model::User& u, std::string email, std::string status,
                           base::Json workspaces = nullptr) {
    base::Json j = {{"email", std::move(email)}, {"name", u.Name}, {"status", std::move(status)}};
    if (!workspaces.is_null()) j["workspaces"] = std::move(workspaces);
    return j;
  }

  model::Workspace ours, theirs;
  model::User clerk, their_owner;
  model::Role clerk_role;
  std::string clerk_token;
};

// Two refusals are told apart: someone wholly outside ours answers 404, as if the id did not
// exist, while someone in both workspaces is visible to the clerk and answers 403.
TEST_F(CrossWorkspaceTest, PeopleRoutesKeepToTheCallersWorkspace) {
  ASSERT_NO_FATAL_FAILURE(Give({"users:view", "users:create", "users:edit", "users:delete", "groups:edit"}));
  auto only_theirs = MakeUser("them@example.com", "pw-them-1234", {theirs.ID});
  auto shared = MakeUser("both@example.com", "pw-both-1234", {ours.ID, theirs.ID});
  auto only_ours = MakeUser("us@example.com", "pw-us-123456", {ours.ID});

  auto listed = AsClerk(V::get, "/v1/users");
  ASSERT_EQ(listed.status, http::status::ok) << listed.body;
  std::vector<int64_t> ids;
  for (const auto& u : listed.Json()) ids.push_back(u["id"]);
  // Compared with its order, which is the order the three were made in. The shared person is
  // listed; their_owner and only_theirs are not.
  EXPECT_EQ(ids, (std::vector<int64_t>{clerk.ID, shared.ID, only_ours.ID})) << listed.body;

  // The cases run one after another on the same rows without a reset. That works because each is a
  // refusal: one that went through would also upset the checks after the loop.
  struct Case {
    V method;
    std::string path;
    base::Json body;
    http::status status;
  } cases[] = {
      // A person of another workspace only answers as missing.
      {V::get, UserPath(only_theirs), nullptr, http::status::not_found},
      {V::get, UserPath(their_owner, "/form"), nullptr, http::status::not_found},
      {V::get, UserPath(only_theirs, "/groups"), nullptr, http::status::not_found},
      {V::put, UserPath(their_owner, "/password"), {{"password", "taken-over-1"}}, http::status::not_found},
      {V::put, UserPath(their_owner), Person(their_owner, "x@example.com", "disabled"), http::status::not_found},
      {V::put, UserPath(only_theirs, "/groups"), {{"groups", base::Json::array()}}, http::status::not_found},
      {V::delete_, UserPath(only_theirs), nullptr, http::status::not_found},
      // A person who also belongs elsewhere keeps what they sign in with.
      {V::put, UserPath(shared, "/password"), {{"password", "taken-over-1"}}, http::status::forbidden},
      {V::put, UserPath(shared), Person(shared, "taken@example.com", "active"), http::status::forbidden},
      {V::put, UserPath(shared), Person(shared, "both@example.com", "disabled"), http::status::forbidden},
      {V::delete_, UserPath(shared), nullptr, http::status::forbidden},
      // Memberships change only where the caller may edit people.
      {V::put, UserPath(clerk), Person(clerk, "clerk@example.com", "active", {ours.ID, theirs.ID}),
       http::status::forbidden},
      {V::put, UserPath(shared), Person(shared, "both@example.com", "active", {ours.ID}), http::status::forbidden},
      {V::post,
       "/v1/users",
       {{"email", "new@example.com"}, {"name", "N"}, {"password", "0123456789"}, {"workspaces", {theirs.ID}}},
       http::status::forbidden},
      {V::post,
       "/v1/users",
       {{"email", "new@example.com"}, {"name", "N"}, {"password", "0123456789"}, {"workspaces", {ours.ID, theirs.ID}}},
       http::status::forbidden},
  };
  for (const auto& c : cases) {
    auto r = AsClerk(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body.dump() << " " << r.body;
  }

  // Nothing of theirs changed: their people sign in as before.
  EXPECT_EQ(SignIn("owner@example.com", "pw-owner-123").first.empty(), false);
  // The old password still opens the account, so neither "taken-over-1" nor the refused "disabled"
  // was stored.
  EXPECT_EQ(SignIn("both@example.com", "pw-both-1234").first.empty(), false);
  EXPECT_OK(st->Users().GetByID(ctx, only_theirs.ID));
  // Two refused posts used this address, one of them naming ours as well, so a list that is only
  // partly allowed must not leave a person behind.
  EXPECT_FALSE(st->Users().GetByEmail(ctx, "new@example.com").has_value());
  EXPECT_EQ(st->Workspaces().Memberships(ctx, clerk.ID).value(), std::vector<int64_t>{ours.ID});
  // The refused edit with only ours in its list would have taken the person out of theirs.
  EXPECT_EQ(st->Workspaces().Memberships(ctx, shared.ID).value(), (std::vector<int64_t>{ours.ID, theirs.ID}));

  // What stays within the caller's workspace still works.
  struct Allowed {
    V method;
    std::string path;
    base::Json body;
  } allowed[] = {
      {V::put, UserPath(shared), {{"email", "BOTH@example.com "}, {"name", "Renamed"}, {"status", "active"}}},
      {V::put, UserPath(shared), Person(shared, "both@example.com", "active", {theirs.ID, ours.ID})},
      {V::put, UserPath(only_ours, "/password"), {{"password", "a-new-password"}}},
      {V::put, UserPath(only_ours), Person(only_ours, "moved@example.com", "disabled")},
      {V::post, "/v1/users", {{"email", "new@example.com"}, {"name", "N"}, {"password", "0123456789"}}},
  };
  for (const auto& c : allowed) {
    auto r = AsClerk(c.method, c.path, c.body);
    // Success codes differ by route, such as 200 for an edited person and 204 for a password, so
    // anything below 300 passes.
    EXPECT_LT(static_cast<int>(r.status), 300) << c.path << " " << c.body.dump() << " " << r.body;
  }
}

// The clerk's rights in theirs grow from none to users:view, users:edit and finally users:delete,
// and each call is tried at the step where its answer should turn.
TEST_F(CrossWorkspaceTest, SignInOfAPersonOfTwoWorkspacesNeedsTheRightInBoth) {
  ASSERT_NO_FATAL_FAILURE(Give({"users:edit", "users:delete"}));
  auto shared = MakeUser("both@example.com", "pw-both-1234", {ours.ID, theirs.ID});
  // The right is held in ours only, so the password change below succeeds because the account is
  // their own, not through a right in theirs.
  ASSERT_NO_FATAL_FAILURE(Grant(ours.ID, shared.ID, {"users:edit"}));
  const std::string shared_token = SignIn("both@example.com", "pw-both-1234").first;

  // The person changes their own.
  EXPECT_EQ(As(shared_token, V::put, UserPath(shared, "/password"), {{"password", "my-own-choice"}}).status,
            http::status::no_content);

  // With the right in the other workspace too, so may the clerk; a right
  // other than the route's there is not enough.
  ASSERT_OK(st->Workspaces().SetMembers(ctx, clerk.ID, {ours.ID, theirs.ID}));
  // The returned role is kept so that the same row can be widened below, while the clerk's token
  // stays the one from SetUp.
  model::Role there = Grant(theirs.ID, clerk.ID, {"users:view"});
  EXPECT_EQ(AsClerk(V::put, UserPath(shared, "/password"), {{"password", "the-clerks-choice"}}).status,
            http::status::forbidden);
  there.Permissions = {"users:edit"};
  ASSERT_OK(st->Roles().Update(ctx, there, {}));
  EXPECT_EQ(AsClerk(V::put, UserPath(shared, "/password"), {{"password", "the-clerks-choice"}}).status,
            http::status::no_content);
  // Disabling goes by users:edit, like the password. The person stays disabled from here on, which
  // does not stop the delete at the end.
  EXPECT_EQ(AsClerk(V::put, UserPath(shared), Person(shared, "both@example.com", "disabled")).status, http::status::ok);
  EXPECT_EQ(AsClerk(V::delete_, UserPath(shared)).status, http::status::forbidden) << "users:delete is not held there";
  there.Permissions = {"users:edit", "users:delete"};
  ASSERT_OK(st->Roles().Update(ctx, there, {}));
  EXPECT_EQ(AsClerk(V::delete_, UserPath(shared)).status, http::status::no_content);
}

// The clerk holds "*" in ours, so the refusals show that even the wildcard ends at the workspace
// it was granted in. A foreign workspace answers 403 here, where a foreign person answers 404.
TEST_F(CrossWorkspaceTest, AWorkspaceIsChangedOnlyWithTheRightInIt) {
  ASSERT_NO_FATAL_FAILURE(Give({"*"}));
  const std::string owner_token = SignIn("owner@example.com", "pw-owner-123").first;
  const std::string theirs_path = "/v1/workspaces/" + std::to_string(theirs.ID);
  const base::Json suspend = {{"name", "theirs"}, {"slug", "theirs"}, {"status", "suspended"}};

  // Not a member of theirs, and then a member without the right there.
  for (bool member : {false, true}) {
    if (member) {
      ASSERT_OK(st->Workspaces().SetMembers(ctx, clerk.ID, {ours.ID, theirs.ID}));
      // One right to look at workspaces and one to edit something else: neither may count for
      // changing or deleting this one.
      Grant(theirs.ID, clerk.ID, {"workspaces:view", "users:edit"});
    }
    EXPECT_EQ(AsClerk(V::put, theirs_path, suspend).status, http::status::forbidden) << member;
    EXPECT_EQ(AsClerk(V::delete_, theirs_path).status, http::status::forbidden) << member;
  }
  auto kept = st->Workspaces().GetByID(ctx, theirs.ID);
  ASSERT_OK(kept);
  // Finding the row rules out the delete and "active" rules out the suspension, in both rounds.
  EXPECT_EQ(kept->Status, "active");
  // This token was issued before the refused calls, so it would show a suspension or delete that
  // had ended their sessions.
  EXPECT_EQ(As(owner_token, V::get, "/v1/auth/me").status, http::status::ok) << "their people stay signed in";

  // A workspace made through the API is run by whoever made it.
  auto made = AsClerk(V::post, "/v1/workspaces", {{"name", "Fresh"}});
  ASSERT_EQ(made.status, http::status::created) << made.body;
  const int64_t fresh = made.Json()["id"];
  // Nothing in the test joins the clerk to the new workspace or grants a role there, so the "*"
  // comes from the create route. The calls below rely on it.
  EXPECT_EQ(st->Users().EffectivePermissions(ctx, fresh, clerk.ID).value(), std::vector<std::string>{"*"});
  const std::string fresh_path = "/v1/workspaces/" + std::to_string(fresh);
  EXPECT_EQ(AsClerk(V::put, fresh_path, {{"name", "Fresh"}, {"status", "suspended"}}).status, http::status::ok);
  EXPECT_EQ(AsClerk(V::delete_, fresh_path).status, http::status::no_content);
  // The clerk's "*" went with the workspace, yet the answer is 404 and not 403: a missing
  // workspace is reported as missing.
  EXPECT_EQ(AsClerk(V::delete_, fresh_path).status, http::status::not_found);
}

// A client counts as relied on in theirs while a token held there is neither expired, revoked nor
// spent. Each case gives a client at most one token, so a single property decides the outcome.
TEST_F(CrossWorkspaceTest, ASelfRegisteredClientIsChangedOnlyWhereItsPeopleAre) {
  ASSERT_NO_FATAL_FAILURE(Give({"oauth-clients:view", "oauth-clients:edit", "oauth-clients:delete"}));
  const auto now = std::chrono::system_clock::now();
  // Held as seconds so that it fits Token::life and can be negated: -hour puts the expiry one hour
  // before `now`.
  const std::chrono::seconds hour = std::chrono::hours(1);
  // The one token a case's client has: held in a workspace (none for 0).
  struct Token {
    // Designated initializers must follow this order of members. `refresh` picks the table the
    // token goes into, and `used` has an effect on refresh tokens only, since the access token row
    // below has no such column.
    int64_t ws;
    bool refresh = true, revoked = false, used = false;
    std::chrono::seconds life;
  };
  // Makes the hashes differ: 63 zeros and one digit give 64 characters as long as fewer than
  // eleven tokens are made. The seven here take the digits 0 to 6.
  int tokens = 0;
  // Stores a self-registered client and at most one token for it. The returned copy carries the ID
  // that CreateClient filled in, which the token row and the request paths need.
  auto client_with = [&](const std::string& name, const Token& t) {
    model::OAuthClient c;
    c.ClientID = "kuv_ci_" + name;
    c.ClientType = "public";
    c.Name = name;
    c.IsDCR = true;
    c.RedirectURIs = {"http://127.0.0.1:7777/cb"};
    c.GrantTypes = {"authorization_code", "refresh_token"};
    c.Scopes = {"mcp"};
    EXPECT_OK(st->OAuth().CreateClient(ctx, c, {}));
    if (t.ws == 0) return c;
    // The token belongs to someone who is a member of the workspace it is held in.
    const int64_t user = t.ws == theirs.ID ? their_owner.ID : clerk.ID;
    const std::string hash = std::string(63, '0') + std::to_string(tokens++);
    if (t.refresh) {
      model::OAuthRefreshToken row;
      row.TokenHash = hash;
      row.ClientPK = c.ID;
      row.UserID = user;
      row.WorkspaceID = t.ws;
      row.Scopes = {"mcp"};
      // Pads the name to 32 characters, "refresh" getting 25 times "f" in front. A name longer
      // than 32 would wrap the unsigned subtraction.
      row.FamilyID = std::string(32 - name.size(), 'f') + name;
      row.Used = t.used;
      row.Revoked = t.revoked;
      row.ExpiresAt = now + t.life;
      EXPECT_OK(st->OAuth().InsertRefreshToken(ctx, row));
    } else {
      model::OAuthAccessToken row;
      row.TokenHash = hash;
      row.ClientPK = c.ID;
      row.UserID = user;
      row.WorkspaceID = t.ws;
      row.Scopes = {"mcp"};
      row.Revoked = t.revoked;
      row.ExpiresAt = now + t.life;
      EXPECT_OK(st->OAuth().InsertAccessToken(ctx, row));
    }
    return c;
  };
  // `theirs_rely` decides the expected answers to disabling and deleting. The name also serves as
  // the client's name and as the tail of its token family, so it has to be unique and short.
  struct Case {
    std::string name;
    Token token;
    bool theirs_rely;
  } cases[] = {
      {"access", {.ws = theirs.ID, .refresh = false, .life = hour}, true},
      {"refresh", {.ws = theirs.ID, .life = hour}, true},
      {"revoked", {.ws = theirs.ID, .revoked = true, .life = hour}, false},
      {"spent", {.ws = theirs.ID, .used = true, .life = hour}, false},
      {"expired", {.ws = theirs.ID, .refresh = false, .life = -hour}, false},
      {"ourown", {.ws = ours.ID, .life = hour}, false},
      {"unused", {.ws = 0, .life = hour}, false},
  };
  for (const auto& c : cases) {
    model::OAuthClient client = client_with(c.name, c.token);
    const std::string path = "/v1/oauth-clients/" + std::to_string(client.ID);
    // The list says in how many workspaces a good token of it is held.
    const bool good = c.theirs_rely || c.name == "ourown";
    // Without this flag a client missing from the list would pass, because the loop would compare
    // nothing.
    bool listed = false;
    for (const auto& row : AsClerk(V::get, "/v1/oauth-clients").Json()) {
      if (row["id"] != client.ID) continue;
      listed = true;
      EXPECT_EQ(row["used_in"], good ? 1 : 0) << c.name;
    }
    EXPECT_TRUE(listed) << c.name;
    // Repeats the stored type and redirect addresses, so an answer can only be about the name or
    // the status.
    auto body = [&](std::string name, std::string status) {
      return base::Json{{"name", std::move(name)},
                        {"client_type", "public"},
                        {"redirect_uris", client.RedirectURIs},
                        {"status", std::move(status)}};
    };
    // Its name is the one the consent page shows everybody.
    auto renamed = AsClerk(V::put, path, body("Sign in to your bank", "active"));
    // Expected for every case, also where theirs rely on the client: the name is refused with 400
    // before the 403 comes into play.
    EXPECT_EQ(renamed.status, http::status::bad_request) << c.name;
    EXPECT_EQ(renamed.Json()["fields"].value("name", ""), "a client that registered itself keeps its name");

    const http::status expected = c.theirs_rely ? http::status::forbidden : http::status::ok;
    // The spaces around the name do not make it a new one, so this is a change of status only. The
    // delete that follows acts on a client already disabled where this succeeded.
    EXPECT_EQ(AsClerk(V::put, path, body(" " + c.name + " ", "disabled")).status, expected) << c.name;
    EXPECT_EQ(AsClerk(V::delete_, path).status, c.theirs_rely ? http::status::forbidden : http::status::no_content)
        << c.name;
    auto stored = st->OAuth().GetClientByClientID(ctx, client.ClientID);
    // Still stored exactly where the delete was refused. There the status must be the old one,
    // since the refused edit asked for "disabled".
    EXPECT_EQ(stored.has_value(), c.theirs_rely) << c.name;
    if (stored) {
      EXPECT_EQ(stored->Status, "active") << c.name;
      EXPECT_EQ(stored->Name, c.name);
    }
  }

  // Holding the right in their workspace too is enough.
  model::OAuthClient shared = client_with("shared", {.ws = theirs.ID, .life = hour});
  // Joined only now, because the cases above need a clerk who is outside theirs.
  ASSERT_OK(st->Workspaces().SetMembers(ctx, clerk.ID, {ours.ID, theirs.ID}));
  Grant(theirs.ID, clerk.ID, {"oauth-clients:edit"});
  const std::string path = "/v1/oauth-clients/" + std::to_string(shared.ID);
  auto disabled = AsClerk(
      V::put, path,
      {{"name", "shared"}, {"client_type", "public"}, {"redirect_uris", shared.RedirectURIs}, {"status", "disabled"}});
  EXPECT_EQ(disabled.status, http::status::ok) << disabled.body;
  EXPECT_EQ(AsClerk(V::delete_, path).status, http::status::forbidden) << "oauth-clients:delete is not held there";
}

// One credential serves the whole installation, and the right to change it follows whoever set it
// last. The test passes it from the owner to the clerk and back, so each step depends on the one
// before.
TEST_F(CrossWorkspaceTest, TheLibraryCredentialIsChangedByWhoeverSetItOrAnAdministratorOfAll) {
  ASSERT_NO_FATAL_FAILURE(Give({"machines:view", "machines:edit"}));
  const std::string owner_token = SignIn("owner@example.com", "pw-owner-123").first;
  const std::string path = "/v1/nodes/library-credential";
  ASSERT_EQ(As(owner_token, V::put, path, {{"token", "hf_theirs"}}).status, http::status::ok);

  EXPECT_EQ(AsClerk(V::delete_, path).status, http::status::forbidden);
  EXPECT_EQ(AsClerk(V::put, path, {{"token", "hf_ours"}}).status, http::status::forbidden);
  // Read from the service rather than through a route, to see that neither the delete nor the
  // replacement took hold.
  EXPECT_EQ(a->Fleet->LibraryCredential(ctx).value(), "hf_theirs");

  // Whoever set it may take it back; once none is set, anyone may set one.
  EXPECT_EQ(As(owner_token, V::delete_, path).status, http::status::ok);
  // The clerk is now the one who set it, which turns the positions round: the next put by the
  // owner fails although nothing about their rights has changed.
  EXPECT_EQ(AsClerk(V::put, path, {{"token", "hf_ours"}}).status, http::status::ok);
  EXPECT_EQ(As(owner_token, V::put, path, {{"token", "hf_theirs"}}).status, http::status::forbidden)
      << "the owner holds the right in their workspace only";

  // Holding the right in every workspace is enough too.
  ASSERT_OK(st->Workspaces().SetMembers(ctx, their_owner.ID, {theirs.ID, ours.ID}));
  // The "*" in theirs and this right in ours together cover both workspaces, so the owner may
  // replace what the clerk set.
  Grant(ours.ID, their_owner.ID, {"machines:edit"});
  EXPECT_EQ(As(owner_token, V::put, path, {{"token", "hf_theirs"}}).status, http::status::ok);
  EXPECT_EQ(a->Fleet->LibraryCredential(ctx).value(), "hf_theirs");
}

}  // namespace
}  // namespace kuv::api
