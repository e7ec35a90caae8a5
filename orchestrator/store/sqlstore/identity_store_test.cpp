// Workspaces, people, memberships, groups, roles and permissions.
#include <algorithm>

#include "store/sqlstore/identity_test_util.h"

namespace kuv::store::sqlstore::testutil {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

using WorkspaceStoreTest = IdentityStoreTest;
using UserStoreTest = IdentityStoreTest;
using PermissionsTest = IdentityStoreTest;
using GroupStoreTest = IdentityStoreTest;
using RoleStoreTest = IdentityStoreTest;

// The agent actor has user id 0, so the row keeps only its name. Lookup by slug and the uniqueness
// check both ignore letter case.
TEST_F(WorkspaceStoreTest, CreateStampsAndReadsBack) {
  model::Workspace ws;
  ws.Slug = "sales";
  ws.Name = "Sales";
  ASSERT_OK(workspaces->Create(ctx, ws, agent_actor));
  // Create writes the default status, the stamps and the new id back into the caller's object, so
  // these checks need no read.
  EXPECT_EQ(ws.Status, "active");
  EXPECT_EQ(ws.CreatedAt, clock.Now());
  // An agent is written as nobody, under its name.
  EXPECT_TRUE(IsNull("SELECT created_by FROM workspaces WHERE id = ?", {store::sqldb::ToValue(ws.ID)}));
  auto read = workspaces->GetBySlug(ctx, "SALES");
  ASSERT_OK(read);
  EXPECT_EQ(read->ID, ws.ID);
  EXPECT_EQ(read->Status, "active");
  // The NULL column reads back as 0, the same id the agent actor carries.
  EXPECT_EQ(read->CreatedBy, 0);
  EXPECT_EQ(read->CreatedByName, "Gateway");
  EXPECT_EQ(read->CreatedAt, ws.CreatedAt);

  // "Sales" differs from the stored "sales" only in case, so the insert conflicts. The message
  // keeps the label of the failed step in front of the cause.
  model::Workspace same;
  same.Slug = "Sales";
  same.Name = "Again";
  auto dup = workspaces->Create(ctx, same, admin);
  EXPECT_FAILS_WITH(dup, store::ErrConflict);
  EXPECT_EQ(dup.error().Message(), "insert workspace: store: conflict");

  // An id 100 above the one just created names no row. Update passes the bare not-found error on,
  // with no label before it.
  model::Workspace missing;
  missing.ID = ws.ID + 100;
  missing.Slug = "nowhere";
  auto upd = workspaces->Update(ctx, missing, admin);
  EXPECT_FAILS_WITH(upd, store::ErrNotFound);
  EXPECT_EQ(upd.error().Message(), "store: not found");
  EXPECT_FAILS_WITH(workspaces->Delete(ctx, ws.ID + 100), store::ErrNotFound);

  // The clock moves so that the new UpdatedAt can be told from the stamps of five seconds earlier.
  // The update changes who last wrote the row and leaves its creator alone.
  clock.Advance(std::chrono::seconds(5));
  read->Name = "Sales team";
  ASSERT_OK(workspaces->Update(ctx, *read, admin));
  auto again = workspaces->GetByID(ctx, ws.ID);
  ASSERT_OK(again);
  EXPECT_EQ(again->Name, "Sales team");
  EXPECT_EQ(again->CreatedByName, "Gateway");
  EXPECT_EQ(again->UpdatedBy, admin.UserID);
  EXPECT_EQ(again->UpdatedAt, clock.Now());
}

// A suspended workspace drops out of IsMember and ListForUser, but stays in List, Memberships and
// AllMemberships. Callers that decide on access and callers that edit memberships therefore see
// different sets.
TEST_F(WorkspaceStoreTest, MembershipsFollowWorkspaceStatusAndRefuseMissingRows) {
  int64_t a = MakeWorkspace("a"), b = MakeWorkspace("b");
  int64_t u = MakeUser("u@example.com");

  ASSERT_OK(workspaces->AddMember(ctx, a, u));
  ASSERT_OK(workspaces->AddMember(ctx, a, u));  // again: no error, one row
  EXPECT_EQ(Count("SELECT COUNT(*) FROM workspace_members WHERE user_id = ?", {store::sqldb::ToValue(u)}), 1);

  // A workspace or person that does not exist is not silently accepted.
  auto no_ws = workspaces->AddMember(ctx, b + 100, u);
  EXPECT_FAILS_WITH(no_ws, store::ErrNotFound);
  EXPECT_EQ(no_ws.error().Message(), "add workspace member: store: not found");
  EXPECT_FAILS_WITH(workspaces->AddMember(ctx, a, u + 100), store::ErrNotFound);

  ASSERT_OK(workspaces->AddMember(ctx, b, u));
  auto member = workspaces->IsMember(ctx, b, u);
  ASSERT_OK(member);
  EXPECT_TRUE(*member);

  // Update takes a whole record, so the test reads the workspace first and changes only its
  // status.
  auto wb = workspaces->GetByID(ctx, b);
  ASSERT_OK(wb);
  wb->Status = "suspended";
  ASSERT_OK(workspaces->Update(ctx, *wb, admin));
  member = workspaces->IsMember(ctx, b, u);
  ASSERT_OK(member);
  EXPECT_FALSE(*member);
  auto mine = workspaces->ListForUser(ctx, u);
  ASSERT_OK(mine);
  ASSERT_EQ(mine->size(), 1u);
  EXPECT_EQ((*mine)[0].ID, a);
  auto all = workspaces->List(ctx);
  ASSERT_OK(all);
  EXPECT_EQ(all->size(), 2u);
  // Belonging counts the suspended workspace too.
  auto belongs = workspaces->Memberships(ctx, u);
  ASSERT_OK(belongs);
  EXPECT_THAT(*belongs, ElementsAre(a, b));

  // Replacing memberships is all or nothing.
  EXPECT_FAILS_WITH(workspaces->SetMembers(ctx, u, {a, a}), store::ErrConflict);
  EXPECT_FAILS_WITH(workspaces->SetMembers(ctx, u, {a, b + 100}), store::ErrNotFound);
  auto memberships = workspaces->AllMemberships(ctx);
  ASSERT_OK(memberships);
  EXPECT_THAT((*memberships)[u], ElementsAre(a, b));
  ASSERT_OK(workspaces->SetMembers(ctx, u, {b}));
  memberships = workspaces->AllMemberships(ctx);
  ASSERT_OK(memberships);
  EXPECT_THAT((*memberships)[u], ElementsAre(b));
  // Once the last membership is gone, the person has no key in the map at all, rather than a key
  // with an empty list.
  ASSERT_OK(workspaces->SetMembers(ctx, u, {}));
  memberships = workspaces->AllMemberships(ctx);
  ASSERT_OK(memberships);
  EXPECT_FALSE(memberships->contains(u));
}

// The address keeps the spelling it was created with, as the list near the end shows, while lookup
// and uniqueness ignore its case.
TEST_F(UserStoreTest, EmailIsUniqueWhateverItsCaseAndPasswordHasItsOwnWrite) {
  model::User u;
  u.Email = "Grace@Example.com";
  u.Name = "Grace";
  u.PasswordHash = "h1";
  ASSERT_OK(users->Create(ctx, u, admin));
  EXPECT_EQ(u.Status, "active");

  model::User twin;
  twin.Email = "grace@example.COM";
  twin.Name = "Twin";
  twin.PasswordHash = "h2";
  auto dup = users->Create(ctx, twin, admin);
  EXPECT_FAILS_WITH(dup, store::ErrConflict);
  EXPECT_EQ(dup.error().Message(), "insert user: store: conflict");

  auto found = users->GetByEmail(ctx, "GRACE@example.com");
  ASSERT_OK(found);
  EXPECT_EQ(found->ID, u.ID);
  EXPECT_EQ(found->PasswordHash, "h1");

  // An update never touches the password hash.
  found->Name = "Grace H.";
  found->PasswordHash = "ignored";
  ASSERT_OK(users->Update(ctx, *found, admin));
  // UpdatePassword stamps the updater too, which is why the read below names the agent and not the
  // admin who made the update just before.
  ASSERT_OK(users->UpdatePassword(ctx, u.ID, "h3", agent_actor));
  auto read = users->GetByID(ctx, u.ID);
  ASSERT_OK(read);
  EXPECT_EQ(read->Name, "Grace H.");
  EXPECT_EQ(read->PasswordHash, "h3");
  EXPECT_EQ(read->UpdatedBy, 0);
  EXPECT_EQ(read->UpdatedByName, "Gateway");

  EXPECT_FAILS_WITH(users->UpdatePassword(ctx, u.ID + 100, "h", admin), store::ErrNotFound);
  auto everyone = users->List(ctx);
  ASSERT_OK(everyone);
  ASSERT_EQ(everyone->size(), 2u);  // the fixture's admin, then Grace
  EXPECT_EQ((*everyone)[1].Email, "Grace@Example.com");
  ASSERT_OK(users->Delete(ctx, u.ID));
  EXPECT_FAILS_WITH(users->GetByID(ctx, u.ID), store::ErrNotFound);
  // A second delete finds no row and reports that, rather than passing as already done.
  auto again = users->Delete(ctx, u.ID);
  EXPECT_FAILS_WITH(again, store::ErrNotFound);
  EXPECT_EQ(again.error().Message(), "store: not found");
}

// A person who is a member of two workspaces holds in each exactly what the
// roles of that workspace's groups give them.
TEST_F(PermissionsTest, RolesGrantOnlyInTheirOwnWorkspace) {
  int64_t a = MakeWorkspace("a"), b = MakeWorkspace("b");
  int64_t u = MakeUser("u@example.com");
  Join(a, u);
  Join(b, u);

  int64_t admins = MakeGroup(a, "Admins"), editors = MakeGroup(a, "Editors");
  int64_t readers_b = MakeGroup(b, "Readers");
  // The wildcard is returned as an ordinary key: the result further down lists "*" beside the
  // narrower keys instead of letting it absorb them.
  int64_t everything = MakeRole(a, "Owner", {"*", "chats:view"});
  int64_t editor = MakeRole(a, "Editor", {"chats:view", "brains:edit"});
  int64_t reader_b = MakeRole(b, "Reader", {"users:view"});
  ASSERT_OK(groups->AssignRole(ctx, a, admins, everything));
  ASSERT_OK(groups->AssignRole(ctx, a, editors, editor));
  ASSERT_OK(groups->AssignRole(ctx, a, editors, editor));  // again: no error
  ASSERT_OK(groups->AssignRole(ctx, b, readers_b, reader_b));

  // The roles are already assigned to the groups, but the person is in none of those groups yet.
  // Belonging to the workspace alone gives no key.
  auto none = users->EffectivePermissions(ctx, a, u);
  ASSERT_OK(none);
  EXPECT_THAT(*none, IsEmpty());

  ASSERT_OK(groups->AddMember(ctx, a, admins, u));
  ASSERT_OK(groups->AddMember(ctx, a, editors, u));
  auto in_a = users->EffectivePermissions(ctx, a, u);
  ASSERT_OK(in_a);
  // "chats:view" comes through two groups and is listed once.
  EXPECT_THAT(*in_a, UnorderedElementsAre("*", "chats:view", "brains:edit"));
  // The person belongs to B as well but is in no group there, so the keys just gained in A must
  // not show up.
  auto in_b = users->EffectivePermissions(ctx, b, u);
  ASSERT_OK(in_b);
  EXPECT_THAT(*in_b, IsEmpty());

  ASSERT_OK(groups->AddMember(ctx, b, readers_b, u));
  in_b = users->EffectivePermissions(ctx, b, u);
  ASSERT_OK(in_b);
  EXPECT_THAT(*in_b, ElementsAre("users:view"));

  // A role of workspace A cannot be given to a group of workspace B, nor can
  // a role that does not exist.
  auto cross = groups->AssignRole(ctx, b, readers_b, everything);
  EXPECT_FAILS_WITH(cross, store::ErrNotFound);
  EXPECT_EQ(cross.error().Message(), "assign role: store: not found");
  EXPECT_FAILS_WITH(groups->AssignRole(ctx, a, admins, everything + 100), store::ErrNotFound);
  // Here the group and the role both belong to A and would fit each other, but the call names B,
  // which is enough to refuse it.
  EXPECT_FAILS_WITH(groups->AssignRole(ctx, b, admins, everything), store::ErrNotFound);

  // Even a pairing written behind the store's back grants nothing across.
  Exec("INSERT INTO group_roles (group_id, role_id) VALUES (?, ?)",
       {store::sqldb::ToValue(readers_b), store::sqldb::ToValue(everything)});
  // The inserted row ties A's wildcard role to B's Readers group, which the person is in. Only B's
  // own key comes back, so the permission read has to compare workspaces itself and cannot rely on
  // the link rows alone.
  in_b = users->EffectivePermissions(ctx, b, u);
  ASSERT_OK(in_b);
  EXPECT_THAT(*in_b, ElementsAre("users:view"));
}

// Leaving a workspace may leave group rows behind; they grant nothing there.
TEST_F(PermissionsTest, APersonWhoLeftTheWorkspaceHoldsNothingInIt) {
  int64_t a = MakeWorkspace("a"), b = MakeWorkspace("b");
  int64_t u = MakeUser("u@example.com");
  Join(a, u);
  Join(b, u);
  int64_t admins = MakeGroup(a, "Admins");
  ASSERT_OK(groups->AssignRole(ctx, a, admins, MakeRole(a, "Owner", {"*"})));
  ASSERT_OK(groups->AddMember(ctx, a, admins, u));
  auto held = users->EffectivePermissions(ctx, a, u);
  ASSERT_OK(held);
  // An assertion that stops the test, because an empty result later would prove nothing if the
  // wildcard had not been held to begin with.
  ASSERT_THAT(*held, ElementsAre("*"));

  // Replacing the list with B alone removes the person from A and leaves the group row in place,
  // as the count of 1 confirms. The empty permissions that follow therefore come from the missing
  // workspace membership, not from a missing group row.
  ASSERT_OK(workspaces->SetMembers(ctx, u, {b}));
  ASSERT_EQ(Count("SELECT COUNT(*) FROM user_group_members WHERE user_id = ? AND group_id = ?",
                  {store::sqldb::ToValue(u), store::sqldb::ToValue(admins)}),
            1);
  held = users->EffectivePermissions(ctx, a, u);
  ASSERT_OK(held);
  EXPECT_THAT(*held, IsEmpty());

  // Rejoining is enough to bring the old permissions back, with no new call to add the person to
  // the group, because the group row was there all along.
  ASSERT_OK(workspaces->AddMember(ctx, a, u));
  held = users->EffectivePermissions(ctx, a, u);
  ASSERT_OK(held);
  EXPECT_THAT(*held, ElementsAre("*"));
}

// Group calls name the workspace along with the group. When the two do not match, list reads come
// back empty, while GetByID and the writes report not found.
TEST_F(GroupStoreTest, MembershipNeedsTheGroupsWorkspace) {
  int64_t a = MakeWorkspace("a"), b = MakeWorkspace("b");
  int64_t u = MakeUser("u@example.com");
  Join(a, u);
  // Both workspaces get a group called Team, which works because group names need to be unique
  // only within one workspace.
  int64_t ga = MakeGroup(a, "Team"), ga2 = MakeGroup(a, "Ops"), gb = MakeGroup(b, "Team");

  // Not a member of B: cannot join B's group.
  auto outsider = groups->AddMember(ctx, b, gb, u);
  EXPECT_FAILS_WITH(outsider, store::ErrNotFound);
  EXPECT_EQ(outsider.error().Message(), "add group member: store: not found");
  // B's group named under workspace A behaves as missing.
  EXPECT_FAILS_WITH(groups->AddMember(ctx, a, gb, u), store::ErrNotFound);
  // Adding the same person twice is accepted, and the list read further down shows the group once.
  ASSERT_OK(groups->AddMember(ctx, a, ga, u));
  ASSERT_OK(groups->AddMember(ctx, a, ga, u));

  Join(b, u);
  ASSERT_OK(groups->AddMember(ctx, b, gb, u));

  // A group of another workspace in the list fails the whole replacement.
  EXPECT_FAILS_WITH(groups->SetForUser(ctx, a, u, {ga2, gb}), store::ErrNotFound);
  auto mine = groups->ListForUser(ctx, u);
  ASSERT_OK(mine);
  ASSERT_EQ(mine->size(), 2u);
  EXPECT_EQ((*mine)[0].ID, ga);
  EXPECT_EQ((*mine)[1].ID, gb);

  // A repeated id is dropped here, whereas SetMembers on workspaces refuses one. Only the groups
  // of A are replaced: ga gives way to ga2, and gb stays.
  ASSERT_OK(groups->SetForUser(ctx, a, u, {ga2, ga2}));
  mine = groups->ListForUser(ctx, u);
  ASSERT_OK(mine);
  ASSERT_EQ(mine->size(), 2u);
  EXPECT_EQ((*mine)[0].ID, ga2);
  EXPECT_EQ((*mine)[1].ID, gb);

  // An empty list leaves the person in no group of A and in B's.
  ASSERT_OK(groups->SetForUser(ctx, a, u, {}));
  mine = groups->ListForUser(ctx, u);
  ASSERT_OK(mine);
  ASSERT_EQ(mine->size(), 1u);
  EXPECT_EQ((*mine)[0].ID, gb);

  // Reads and writes by group id name the workspace.
  auto members = groups->ListMembers(ctx, a, gb);
  ASSERT_OK(members);
  EXPECT_THAT(*members, IsEmpty());
  members = groups->ListMembers(ctx, b, gb);
  ASSERT_OK(members);
  ASSERT_EQ(members->size(), 1u);
  EXPECT_EQ((*members)[0].Email, "u@example.com");
  EXPECT_FAILS_WITH(groups->RemoveMember(ctx, a, gb, u), store::ErrNotFound);
  EXPECT_FAILS_WITH(groups->GetByID(ctx, a, gb), store::ErrNotFound);
  EXPECT_FAILS_WITH(groups->Delete(ctx, a, gb), store::ErrNotFound);

  int64_t role = MakeRole(b, "Reader", {"users:view"});
  ASSERT_OK(groups->AssignRole(ctx, b, gb, role));
  // Role assignments follow the same pattern: reading them under A gives an empty list and
  // removing one under A is refused, so the role is still there when read under B. The roles come
  // back with their permission keys filled in.
  auto held = groups->ListRoles(ctx, a, gb);
  ASSERT_OK(held);
  EXPECT_THAT(*held, IsEmpty());
  EXPECT_FAILS_WITH(groups->UnassignRole(ctx, a, gb, role), store::ErrNotFound);
  held = groups->ListRoles(ctx, b, gb);
  ASSERT_OK(held);
  ASSERT_EQ(held->size(), 1u);
  EXPECT_THAT((*held)[0].Permissions, ElementsAre("users:view"));

  auto renamed = groups->GetByID(ctx, a, ga2);
  ASSERT_OK(renamed);
  renamed->Name = "Operations";
  ASSERT_OK(groups->Update(ctx, *renamed, agent_actor));
  // The copy keeps the id of ga2 but claims workspace B. Update has to match both, so it finds no
  // row to change.
  model::Group stray = *renamed;
  stray.WorkspaceID = b;
  EXPECT_FAILS_WITH(groups->Update(ctx, stray, admin), store::ErrNotFound);
  auto listed = groups->List(ctx, a);
  ASSERT_OK(listed);
  ASSERT_EQ(listed->size(), 2u);
  // The renamed group is still second although "Operations" sorts before "Team", so the list is
  // not ordered by name. The agent's update replaced the updater and kept the admin as creator.
  EXPECT_EQ((*listed)[1].Name, "Operations");
  EXPECT_EQ((*listed)[1].UpdatedByName, "Gateway");
  EXPECT_EQ((*listed)[1].CreatedBy, admin.UserID);

  // Two groups of one workspace differing only in letter case cannot exist.
  model::Group clash;
  clash.WorkspaceID = a;
  clash.Name = "TEAM";
  EXPECT_FAILS_WITH(groups->Create(ctx, clash, admin), store::ErrConflict);

  // Deleting a group takes its memberships and role assignments with it.
  ASSERT_OK(groups->Delete(ctx, b, gb));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM user_group_members WHERE group_id = ?", {store::sqldb::ToValue(gb)}), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM group_roles WHERE group_id = ?", {store::sqldb::ToValue(gb)}), 0);
}

// A role's keys are stored as a set: they come back sorted and without repeats, whatever order
// they were given in, and an update swaps the entire set.
TEST_F(RoleStoreTest, PermissionListsAreReplacedWholeWithRepeatsDropped) {
  int64_t a = MakeWorkspace("a"), b = MakeWorkspace("b");
  model::Role role;
  role.WorkspaceID = a;
  role.Name = "Builder";
  role.Permissions = {"chats:view", "apps:build", "agents:edit", "apps:build"};
  ASSERT_OK(roles->Create(ctx, role, admin));
  auto read = roles->GetByID(ctx, a, role.ID);
  ASSERT_OK(read);
  // Four keys went in with "apps:build" twice, and three come back in sorted order.
  EXPECT_THAT(read->Permissions, ElementsAre("agents:edit", "apps:build", "chats:view"));
  EXPECT_EQ(read->CreatedBy, admin.UserID);

  read->Name = "Maker";
  // None of the three earlier keys is listed here, and none survives, since the new list is not
  // merged with the old one.
  read->Permissions = {"runbooks:run", "runbooks:run"};
  ASSERT_OK(roles->Update(ctx, *read, agent_actor));
  read = roles->GetByID(ctx, a, role.ID);
  ASSERT_OK(read);
  EXPECT_EQ(read->Name, "Maker");
  EXPECT_EQ(read->UpdatedByName, "Gateway");
  EXPECT_THAT(read->Permissions, ElementsAre("runbooks:run"));

  // An empty list is a valid replacement that removes the keys. It does not mean that they should
  // be left as they are.
  read->Permissions.clear();
  ASSERT_OK(roles->Update(ctx, *read, admin));
  read = roles->GetByID(ctx, a, role.ID);
  ASSERT_OK(read);
  EXPECT_THAT(read->Permissions, IsEmpty());

  // Another workspace's id behaves as missing and writes nothing.
  model::Role foreign = *read;
  foreign.WorkspaceID = b;
  foreign.Name = "Stolen";
  foreign.Permissions = {"*"};
  auto upd = roles->Update(ctx, foreign, admin);
  EXPECT_FAILS_WITH(upd, store::ErrNotFound);
  EXPECT_EQ(upd.error().Message(), "store: not found");
  read = roles->GetByID(ctx, a, role.ID);
  ASSERT_OK(read);
  EXPECT_EQ(read->Name, "Maker");
  EXPECT_THAT(read->Permissions, IsEmpty());
  EXPECT_FAILS_WITH(roles->Delete(ctx, b, role.ID), store::ErrNotFound);

  // A name taken in the workspace stores neither the role nor its keys.
  model::Role clash;
  clash.WorkspaceID = a;
  clash.Name = "MAKER";
  clash.Permissions = {"users:view"};
  auto dup = roles->Create(ctx, clash, admin);
  EXPECT_FAILS_WITH(dup, store::ErrConflict);
  EXPECT_EQ(dup.error().Message(), "insert role: store: conflict");
  // No role stored so far in this test has "users:view", so a count of 0 over the whole table
  // shows that the refused role left no keys behind.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM role_permissions WHERE permission = 'users:view'"), 0);

  // Keys the key column holds as one (letter case, trailing spaces) are
  // repeats too: kept once, never a server error.
  struct Case {
    std::vector<std::string> keys;
    std::vector<std::string> kept;  // the first spelling of each
  };
  // The third case also pins the order: "agents:edit" comes before "BRAINS:edit", which plain byte
  // order would reverse because capitals sort before small letters. "BRAINS:edit" is kept because
  // it was given before "brains:edit".
  const std::vector<Case> cases = {
      {{"chats:view", "Chats:View", "CHATS:VIEW"}, {"chats:view"}},
      {{"apps:build", "apps:build "}, {"apps:build"}},
      {{"BRAINS:edit", "agents:edit", "brains:edit"}, {"agents:edit", "BRAINS:edit"}},
  };
  // Each case goes through Create and then Update with the same raw keys, since both write paths
  // have to drop repeats in the same way.
  for (const Case& c : cases) {
    model::Role r;
    r.WorkspaceID = b;
    // The first key makes the name differ from case to case, because role names must be unique
    // within workspace B.
    r.Name = "Repeats " + c.keys.front();
    r.Permissions = c.keys;
    ASSERT_OK(roles->Create(ctx, r, admin));
    auto stored = roles->GetByID(ctx, b, r.ID);
    ASSERT_OK(stored);
    EXPECT_EQ(stored->Permissions, c.kept) << c.keys.front();
    stored->Permissions = c.keys;
    ASSERT_OK(roles->Update(ctx, *stored, admin));
    stored = roles->GetByID(ctx, b, r.ID);
    ASSERT_OK(stored);
    EXPECT_EQ(stored->Permissions, c.kept) << c.keys.front();
  }

  // Deleting a role removes it from every group.
  int64_t g = MakeGroup(a, "Team");
  // The role still exists in A, by now named Maker and without keys, as the delete attempted under
  // B was refused.
  ASSERT_OK(groups->AssignRole(ctx, a, g, role.ID));
  ASSERT_OK(roles->Delete(ctx, a, role.ID));
  auto held = groups->ListRoles(ctx, a, g);
  ASSERT_OK(held);
  EXPECT_THAT(*held, IsEmpty());
  // The clashing role was never stored and the roles of the loop belong to B, so deleting this one
  // leaves A with none.
  auto listed = roles->List(ctx, a);
  ASSERT_OK(listed);
  EXPECT_THAT(*listed, IsEmpty());
}

}  // namespace
}  // namespace kuv::store::sqlstore::testutil
