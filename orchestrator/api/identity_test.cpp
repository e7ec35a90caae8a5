// People, groups, roles and workspaces through the real route tree on the
// test database: each route behind its one key in the token's workspace,
// and the field rules and refusals of each family.
#include "api/api_test_util.h"
#include "model/permissions.h"
#include "testing/result.h"

namespace kuv::api {
namespace {

using testutil::APITest;
using V = http::verb;

// Drives the administration API with signed-in requests and compares statuses, field messages and
// returned JSON. The fixture makes two workspaces, with an administrator who belongs to both but
// holds rights in the first alone, so a test can tell a check on the right workspace from one on
// the wrong one. Tests prepare rows directly through the store, send requests with As, and
// sometimes read the store again to see what a request left behind. Within a test the steps build
// on each other, so their order matters.
class AdminTest : public APITest {
 protected:
  void SetUp() override {
    APITest::SetUp();
    // Nothing more is built when the base set-up has already ended the test.
    if (SetUpEnded()) return;
    here = MakeWorkspace("here");
    there = MakeWorkspace("there");
    admin = MakeUser("admin@example.com", "pw-admin-123", {here.ID, there.ID});
    // The wildcard is given in here alone. In there the administrator is a member without a role
    // until a test grants one.
    Grant(here.ID, admin.ID, {"*"});
    // The tests count on this token being for here: new people land in that workspace, and
    // deleting it is refused as the caller's own.
    admin_token = SignIn("admin@example.com", "pw-admin-123").first;
  }

  // Gives an empty string when the answer has no field errors or none for this key, so comparing
  // with an expected message also fails when the request was wrongly accepted.
  std::string Field(const Answer& r, const std::string& key) {
    auto j = r.Json();
    return j.contains("fields") ? j["fields"].value(key, "") : "";
  }

  model::Workspace here, there;
  model::User admin;
};

// Sends each request twice with one token, first with a wrong key in here and then with the right
// one. The refused attempt comes first and must change nothing, because the second needs the same
// target, above all for the deletions.
TEST_F(AdminTest, EveryRouteNeedsItsKeyInTheTokensWorkspace) {
  auto probe = MakeUser("probe@example.com", "pw-probe-123", {here.ID, there.ID});
  // Starts empty; give rewrites this role before each request.
  model::Role probe_role = Grant(here.ID, probe.ID, {});
  // Full rights in the other workspace are the trap: a route that looked there, or at the person's
  // rights in general, would let the first request through and miss the expected 403.
  Grant(there.ID, probe.ID, {"*"});
  auto target = MakeUser("target@example.com", "pw-target-123", {here.ID});
  model::Group group{.WorkspaceID = here.ID, .Name = "team"};
  ASSERT_OK(st->Groups().Create(ctx, group, {}));
  model::Role role{.WorkspaceID = here.ID, .Name = "viewers"};
  ASSERT_OK(st->Roles().Create(ctx, role, {}));
  auto other_ws = MakeWorkspace("spare");
  // Changing a workspace takes the right in it as well as in the token's.
  ASSERT_OK(st->Workspaces().AddMember(ctx, other_ws.ID, probe.ID));
  // Held throughout, so for the spare workspace the key in here is the one thing that varies.
  Grant(other_ws.ID, probe.ID, {"workspaces:edit", "workspaces:delete"});
  // One sign-in serves the whole table while the role changes in the store, so the test passes
  // only if rights are looked up per request and not fixed in the token.
  std::string probe_token = SignIn("probe@example.com", "pw-probe-123").first;

  const std::string u = "/v1/users/" + std::to_string(target.ID);
  const std::string g = "/v1/groups/" + std::to_string(group.ID);
  const std::string r = "/v1/roles/" + std::to_string(role.ID);
  const std::string w = "/v1/workspaces/" + std::to_string(other_ws.ID);
  const std::string uid = std::to_string(target.ID), rid = std::to_string(role.ID);
  // Rows run in order and share their targets, so the deletions of the role, group, person and
  // workspace come last. A row without a body sends null. The client ID 999999 stands for no
  // prepared client: those rows test the key, not the change.
  struct Case {
    V method;
    std::string path, key;
    base::Json body = nullptr;
  } cases[] = {
      {V::get, "/v1/users", "users:view"},
      {V::get, "/v1/users/form", "users:view"},
      {V::get, u + "/form", "users:view"},
      {V::get, u, "users:view"},
      {V::post, "/v1/users", "users:create", {{"email", "n@example.com"}, {"name", "N"}, {"password", "0123456789"}}},
      {V::put, u, "users:edit", {{"email", "target@example.com"}, {"name", "T"}, {"status", "active"}}},
      {V::put, u + "/password", "users:edit", {{"password", "0123456789ab"}}},
      {V::get, u + "/groups", "users:view"},
      {V::put, u + "/groups", "groups:edit", {{"groups", base::Json::array()}}},
      {V::get, "/v1/groups", "groups:view"},
      {V::get, g, "groups:view"},
      {V::post, "/v1/groups", "groups:create", {{"name", "another"}}},
      {V::put, g, "groups:edit", {{"name", "team"}}},
      {V::get, g + "/members", "groups:view"},
      {V::put, g + "/members/" + uid, "groups:edit"},
      {V::delete_, g + "/members/" + uid, "groups:edit"},
      {V::get, g + "/roles", "groups:view"},
      {V::put, g + "/roles/" + rid, "groups:edit"},
      {V::delete_, g + "/roles/" + rid, "groups:edit"},
      {V::get, "/v1/roles", "roles:view"},
      {V::get, r, "roles:view"},
      {V::post, "/v1/roles", "roles:create", {{"name", "more"}, {"permissions", {"users:view"}}}},
      {V::put, r, "roles:edit", {{"name", "viewers"}, {"permissions", base::Json::array()}}},
      {V::get, "/v1/permissions", "roles:view"},
      {V::get, "/v1/workspaces", "workspaces:view"},
      {V::post, "/v1/workspaces", "workspaces:create", {{"name", "Made Here"}}},
      {V::put, w, "workspaces:edit", {{"name", "Spare"}, {"status", "active"}}},
      {V::get, "/v1/oauth-clients", "oauth-clients:view"},
      {V::post,
       "/v1/oauth-clients",
       "oauth-clients:create",
       {{"name", "c"}, {"client_type", "public"}, {"redirect_uris", {"https://c.example.com/cb"}}}},
      {V::put, "/v1/oauth-clients/999999", "oauth-clients:edit"},
      {V::delete_, "/v1/oauth-clients/999999", "oauth-clients:delete"},
      {V::delete_, r, "roles:delete"},
      {V::delete_, g, "groups:delete"},
      {V::delete_, u, "users:delete"},
      {V::delete_, w, "workspaces:delete"},
  };
  // Replaces the role's keys rather than adding to them, so the probe holds exactly the given list
  // in here.
  auto give = [&](std::vector<std::string> keys) {
    probe_role.Permissions = std::move(keys);
    ASSERT_OK(st->Roles().Update(ctx, probe_role, {}));
  };
  for (const auto& c : cases) {
    // The probe holds every key in the other workspace and a neighbour's key here.
    give({c.key == "users:view" ? "groups:view" : "users:view"});
    auto refused = As(probe_token, c.method, c.path, c.body);
    EXPECT_EQ(refused.status, http::status::forbidden) << c.path << " " << c.key;
    // For "users:create" the first request went out with "users:view" and this one with
    // "users:create". For "users:view" the wrong key was "groups:view", as a key cannot be its own
    // neighbour.
    give({c.key});
    auto allowed = As(probe_token, c.method, c.path, c.body);
    // The request need not succeed, as some rows name a missing record or send no body. It has to
    // get past the key check and not end in a server error.
    EXPECT_NE(allowed.status, http::status::forbidden) << c.path << " " << c.key << " " << allowed.body;
    EXPECT_LT(static_cast<int>(allowed.status), 500) << c.path << " " << allowed.body;
  }
}

TEST_F(AdminTest, PeopleFieldsAndRefusals) {
  auto create = [&](base::Json body) { return As(admin_token, V::post, "/v1/users", body); };
  // Shows the defaults and the clean-up: the email is trimmed and lowercased, and with no status
  // or workspaces sent the person is active and joins the token's workspace.
  auto made = create({{"email", "  Bob@Example.COM "}, {"name", "   "}, {"password", "0123456789"}});
  ASSERT_EQ(made.status, http::status::created) << made.body;
  EXPECT_EQ(made.Json()["email"], "bob@example.com");
  EXPECT_EQ(made.Json()["status"], "active");
  EXPECT_EQ(made.Json()["workspaces"], base::Json::array({here.ID}));
  const int64_t bob = made.Json()["id"];

  struct Refusal {
    base::Json body;
    http::status status;
    std::string field, text;
  } refusals[] = {
      {{{"email", "BOB@example.com"}, {"name", "B"}, {"password", "0123456789"}},
       http::status::conflict,
       "email",
       "another account already uses this email"},
      {{{"email", "x@example.com"}, {"name", "X"}, {"password", "012345678"}},
       http::status::bad_request,
       "password",
       "password must be at least 10 characters"},
      {{{"email", "x@example.com"}, {"name", "X"}, {"password", std::string(73, 'p')}},
       http::status::bad_request,
       "password",
       "password must be at most 72 bytes"},
      {{{"email", "not-an-address"}, {"name", "X"}, {"password", "0123456789"}},
       http::status::bad_request,
       "email",
       "a valid email is required"},
      {{{"email", "x@example.com"}, {"name", ""}, {"password", "0123456789"}},
       http::status::bad_request,
       "name",
       "a name is required"},
      {{{"email", "x@example.com"}, {"name", "X"}, {"password", "0123456789"}, {"workspaces", {here.ID, here.ID}}},
       http::status::conflict,
       "",
       ""},
  };
  for (const auto& c : refusals) {
    auto r = create(c.body);
    EXPECT_EQ(r.status, c.status) << c.body.dump() << r.body;
    if (!c.field.empty()) {
      EXPECT_EQ(Field(r, c.field), c.text) << r.body;
    }
  }

  const std::string path = "/v1/users/" + std::to_string(bob);
  auto update = [&](base::Json body) { return As(admin_token, V::put, path, body); };
  // The status is matched by case, so "Disabled" is not "disabled".
  EXPECT_EQ(Field(update({{"email", "bob@example.com"}, {"name", "Bob"}, {"status", "Disabled"}}), "status"),
            "must be active or disabled");
  // An empty list is an attempt to remove the person from everywhere and is refused; leaving the
  // list out, as further down, keeps the memberships.
  EXPECT_EQ(Field(update({{"email", "bob@example.com"},
                          {"name", "Bob"},
                          {"status", "active"},
                          {"workspaces", base::Json::array()}}),
                  "workspaces"),
            "a person has to belong to at least one workspace, or they cannot sign in");
  // A person of two workspaces is changed with the rights in both.
  Grant(there.ID, admin.ID, {"users:edit", "users:delete"});
  // Sent as there, here but answered as here, there: the order of the request is not kept.
  auto moved = update(
      {{"email", "bob@example.com"}, {"name", "Bob"}, {"status", "active"}, {"workspaces", {there.ID, here.ID}}});
  EXPECT_EQ(moved.Json()["workspaces"], base::Json::array({here.ID, there.ID}));
  auto kept = update({{"email", "bob@example.com"}, {"name", "Bob"}, {"status", "active"}});
  EXPECT_EQ(kept.Json()["workspaces"], base::Json::array({here.ID, there.ID}));

  // Disabling ends the person's sessions at once.
  auto bob_token = SignIn("bob@example.com", "0123456789").first;
  // Proves that the token works first, so the 401 after the change can be put down to the
  // disabling.
  EXPECT_EQ(As(bob_token, V::get, "/v1/auth/me").status, http::status::ok);
  ASSERT_EQ(update({{"email", "bob@example.com"}, {"name", "Bob"}, {"status", "disabled"}}).status, http::status::ok);
  EXPECT_EQ(As(bob_token, V::get, "/v1/auth/me").status, http::status::unauthorized);

  // The separate password route keeps the same 72-byte limit as creation, and it accepts a new
  // password for a disabled account too.
  EXPECT_EQ(Field(As(admin_token, V::put, path + "/password", {{"password", std::string(73, 'p')}}), "password"),
            "password must be at most 72 bytes");
  EXPECT_EQ(As(admin_token, V::put, path + "/password", {{"password", "a-new-password"}}).status,
            http::status::no_content);

  // The wildcard does not help here: deleting oneself is a conflict, reported in the general
  // description and not under a field.
  auto self = As(admin_token, V::delete_, "/v1/users/" + std::to_string(admin.ID));
  EXPECT_EQ(self.status, http::status::conflict);
  EXPECT_EQ(self.Json()["error_description"], "you cannot delete your own account");
  // An ID has to be a positive whole number. Anything else is a 400, unlike a well-formed ID that
  // matches nobody, which gives 404.
  for (std::string bad : {"0", "abc", "-3"}) {
    auto r = As(admin_token, V::get, "/v1/users/" + bad);
    EXPECT_EQ(r.status, http::status::bad_request) << bad;
    EXPECT_EQ(r.Json()["error_description"], "invalid id");
  }
  // Bob still belongs to both workspaces, so this relies on the "users:delete" granted in there
  // earlier.
  EXPECT_EQ(As(admin_token, V::delete_, path).status, http::status::no_content);
  EXPECT_EQ(As(admin_token, V::get, path).status, http::status::not_found);
}

TEST_F(AdminTest, GroupsAndRolesStayInTheirWorkspace) {
  model::Group foreign{.WorkspaceID = there.ID, .Name = "theirs"};
  ASSERT_OK(st->Groups().Create(ctx, foreign, {}));
  model::Role foreign_role{.WorkspaceID = there.ID, .Name = "theirs"};
  ASSERT_OK(st->Roles().Create(ctx, foreign_role, {}));
  const std::string fg = "/v1/groups/" + std::to_string(foreign.ID);
  // The administrator's wildcard passes the key check, so what refuses is the lookup within the
  // token's workspace. The answer is 404 and not 403, the same as for an ID that does not exist.
  for (auto [m, p] : {std::pair{V::get, fg}, std::pair{V::get, fg + "/members"}, std::pair{V::delete_, fg},
                      std::pair{V::get, "/v1/roles/" + std::to_string(foreign_role.ID)}}) {
    EXPECT_EQ(As(admin_token, m, p).status, http::status::not_found) << p;
  }

  // A group name of spaces counts as empty.
  EXPECT_EQ(Field(As(admin_token, V::post, "/v1/groups", {{"name", "   "}}), "name"), "a name is required");
  auto group = As(admin_token, V::post, "/v1/groups", {{"name", "ops"}});
  ASSERT_EQ(group.status, http::status::created);
  // Repeats the name just created, so it depends on the request before it having succeeded.
  EXPECT_EQ(Field(As(admin_token, V::post, "/v1/groups", {{"name", "ops"}}), "name"),
            "another group already has this name");

  auto unknown =
      As(admin_token, V::post, "/v1/roles", {{"name", "r"}, {"permissions", {"users:view", "no:such", "nor:this"}}});
  // Two of the three keys are unknown, and the message names the first of them in the order sent.
  EXPECT_EQ(Field(unknown, "permissions"), "unknown permission: no:such");
  auto role = As(admin_token, V::post, "/v1/roles", {{"name", "r"}, {"permissions", {"users:view", "groups:edit"}}});
  ASSERT_EQ(role.status, http::status::created) << role.body;
  // Creation answers in the order sent, while the later read comes back sorted, with "groups:edit"
  // before "users:view". The two expectations differ for that reason.
  EXPECT_EQ(role.Json()["permissions"], base::Json({"users:view", "groups:edit"}));
  auto read = As(admin_token, V::get, "/v1/roles/" + std::to_string(int64_t(role.Json()["id"])));
  EXPECT_EQ(read.Json()["permissions"], base::Json({"groups:edit", "users:view"}));
  // A key sent twice is stored once, and answered so.
  const base::Json twice = {"users:view", "groups:edit", "users:view", "groups:edit"};
  auto doubled = As(admin_token, V::post, "/v1/roles", {{"name", "twice"}, {"permissions", twice}});
  ASSERT_EQ(doubled.status, http::status::created) << doubled.body;
  // Four keys become two, in the order of their first appearance.
  EXPECT_EQ(doubled.Json()["permissions"], base::Json({"users:view", "groups:edit"}));
  const std::string doubled_path = "/v1/roles/" + std::to_string(int64_t(doubled.Json()["id"]));
  // The update route has to drop repeats in the same way as creation; the read after it shows what
  // was stored.
  auto redoubled = As(admin_token, V::put, doubled_path, {{"name", "twice"}, {"permissions", twice}});
  EXPECT_EQ(redoubled.Json()["permissions"], base::Json({"users:view", "groups:edit"}));
  EXPECT_EQ(As(admin_token, V::get, doubled_path).Json()["permissions"], base::Json({"groups:edit", "users:view"}));

  auto catalogue = As(admin_token, V::get, "/v1/permissions").Json();
  // The exact size of the permission catalogue, so adding or removing a permission means changing
  // this number. It is asserted before the first entry is read.
  ASSERT_EQ(catalogue.size(), 69u);
  EXPECT_EQ(catalogue[0]["key"], "*");

  // A person outside the group's workspace cannot join it.
  auto outsider = MakeUser("out@example.com", "pw-out-1234", {there.ID});
  const std::string gid = std::to_string(int64_t(group.Json()["id"]));
  // The same rule is tried from both sides: here the group takes in a person, and below the person
  // is given a list of groups. Both answer 404, since the outsider belongs to there alone.
  EXPECT_EQ(As(admin_token, V::put, "/v1/groups/" + gid + "/members/" + std::to_string(outsider.ID)).status,
            http::status::not_found);
  EXPECT_EQ(
      As(admin_token, V::put, "/v1/users/" + std::to_string(outsider.ID) + "/groups", {{"groups", {std::stoll(gid)}}})
          .status,
      http::status::not_found);
}

TEST_F(AdminTest, Workspaces) {
  // A row with an empty problem must be created with the given slug; otherwise the slug message is
  // compared. Derived slugs face the same pattern as written ones, which is why "Équipe" fails.
  // The name of 63 letters plus " b" derives 65 bytes, is cut to 64 and loses its last dash, while
  // a written slug of 65 is refused uncut.
  struct Case {
    base::Json body;
    std::string slug, problem;
  } cases[] = {
      {{{"name", "Sales & Support"}}, "sales-support", ""},
      {{{"name", "!!!"}}, "", "a slug is required, and the name gave nothing to derive one from"},
      {{{"name", "Équipe"}}, "", "lowercase letters, digits and single dashes only"},
      {{{"name", "X"}, {"slug", "Caps"}}, "", "lowercase letters, digits and single dashes only"},
      {{{"name", "X"}, {"slug", "a--b"}}, "", "lowercase letters, digits and single dashes only"},
      {{{"name", "X"}, {"slug", std::string(65, 'a')}}, "", "at most 64 characters"},
      {{{"name", std::string(63, 'a') + " b"}}, std::string(63, 'a'), ""},
      {{{"name", "Suspended On Creation"}, {"status", "suspended"}}, "suspended-on-creation", ""},
  };
  for (const auto& c : cases) {
    auto r = As(admin_token, V::post, "/v1/workspaces", c.body);
    if (c.problem.empty()) {
      ASSERT_EQ(r.status, http::status::created) << r.body;
      EXPECT_EQ(r.Json()["slug"], c.slug);
      // Checked for every created row, and it matters for the last one, which asks for "suspended"
      // and must still come out active.
      EXPECT_EQ(r.Json()["status"], "active");
    } else {
      EXPECT_EQ(Field(r, "slug"), c.problem) << c.body.dump();
    }
  }
  // The names differ but the slugs do not: "Sales Support" also derives "sales-support", taken by
  // the first row of the table.
  EXPECT_EQ(Field(As(admin_token, V::post, "/v1/workspaces", {{"name", "Sales Support"}}), "slug"),
            "another workspace already uses this slug");

  auto made = As(admin_token, V::post, "/v1/workspaces", {{"name", "Fresh"}}).Json();
  const int64_t fresh = made["id"];
  // Nothing in the test adds the administrator to this workspace, so the membership can only come
  // from the creation itself. The first check is that the query worked, the second is its answer.
  auto member = st->Workspaces().IsMember(ctx, fresh, admin.ID);
  ASSERT_OK(member);
  EXPECT_TRUE(*member);
  auto tools = st->Tools().List(ctx, fresh);
  ASSERT_OK(tools);
  // Looks for some tools and not for a fixed number, so the built-in set can grow without touching
  // this test.
  EXPECT_FALSE(tools->empty());

  const std::string path = "/v1/workspaces/" + std::to_string(fresh);
  // A status left out is refused rather than kept from the stored record.
  EXPECT_EQ(Field(As(admin_token, V::put, path, {{"name", "Fresh"}}), "status"), "must be active or suspended");
  // Works although the administrator's role was granted in here alone, because the creator also
  // holds the edit right in the new workspace. No slug is sent, so it is derived again from the
  // new name.
  auto renamed = As(admin_token, V::put, path, {{"name", "Renamed"}, {"status", "suspended"}});
  EXPECT_EQ(renamed.Json()["slug"], "renamed");
  EXPECT_EQ(renamed.Json()["status"], "suspended");

  // The token is for here, so this is refused although the wildcard covers the delete key.
  auto own = As(admin_token, V::delete_, "/v1/workspaces/" + std::to_string(here.ID));
  EXPECT_EQ(own.status, http::status::conflict);
  EXPECT_EQ(own.Json()["error_description"], "you cannot delete the workspace you are working in");
  EXPECT_EQ(As(admin_token, V::delete_, path).status, http::status::no_content);
  // The second deletion finds no record to load and answers 404, so repeating a deletion does not
  // report success twice.
  EXPECT_EQ(As(admin_token, V::delete_, path).status, http::status::not_found);
}

}  // namespace
}  // namespace kuv::api
