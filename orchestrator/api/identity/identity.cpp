// People, groups, roles and the permission catalogue. People belong to the
// whole installation; groups and roles to the workspace of the caller's
// token, and one of another workspace answers as missing.
//
// The people routes see only the members of the token's workspace, and a
// person of another workspace answers as missing. A person who also belongs
// elsewhere keeps what they sign in with (e-mail, password, status) and
// their account unless the caller holds the right in every workspace they
// belong to, or is that person: otherwise an administrator of one workspace
// could take over the people of another. Memberships change only in the
// workspaces where the caller may edit people.
#include <algorithm>
#include <iterator>
#include <set>

#include "api/conventions.h"
#include "api/guard/guard.h"
#include "api/identity/identity.h"
#include "base/json.h"
#include "base/text.h"
#include "crypto/bcrypt.h"
#include "model/names.h"
#include "model/permissions.h"

namespace kuv::api::identity {
namespace {

constexpr size_t kMinPassword = 10;
// bcrypt reads no further than this many bytes.
constexpr size_t kMaxPassword = 72;

base::Json GroupJSON(const model::Group& g) {
  return base::Json{{"id", g.ID}, {"workspace_id", g.WorkspaceID}, {"name", g.Name}};
}

base::Json RoleJSON(const model::Role& r) {
  return base::Json{{"id", r.ID}, {"workspace_id", r.WorkspaceID}, {"name", r.Name}, {"permissions", r.Permissions}};
}

base::Json Catalogue() {
  // Started as an array so that an empty list is written as [] and not as null; the other list
  // builders here do the same.
  base::Json out = base::Json::array();
  for (const auto& p : model::PermissionCatalogue()) out.push_back(model::ToJson(p));
  return out;
}

// The form in which an e-mail is stored and compared: "ANN" and " ann " give the same text. Both
// sides of a comparison must pass through it, as UpdateUser does.
std::string NormalEmail(std::string_view email) { return base::AsciiLower(base::TrimSpace(email)); }

// The password rules every new password passes.
void PasswordProblems(std::string_view password, FieldErrors& problems) {
  // Sizes are in bytes: 9 is refused, 10 to 72 pass and 73 is refused. The caller owns `problems`,
  // so a password problem is reported along with those of the other fields.
  if (password.size() < kMinPassword) {
    problems["password"] = "password must be at least 10 characters";
  } else if (password.size() > kMaxPassword) {
    problems["password"] = "password must be at most 72 bytes";
  }
}

// Holds references to the application's services and nothing of a request, so one object serves
// all its routes at once. The private helpers that load or check something answer the request
// themselves when they fail; a handler that gets nothing or false from them must return without
// writing again, or it would replace that answer.
class IdentityHandlers {
 public:
  IdentityHandlers(app::People& people, app::GroupsAndRoles& groups, app::Permissions& rights)
      : people_(people), groups_(groups), rights_(rights) {}

  // Reads all people and all memberships, then drops whoever is not in the token's workspace. The
  // same membership map then fills in the answer, so the filter and the listed workspaces agree.
  void ListUsers(Request& req, Response& res) {
    auto users = people_.Everyone(req.Ctx);
    if (!users) return WriteStoreError(res, people_.Log(), users.error());
    auto memberships = people_.AllMemberships(req.Ctx);
    if (!memberships) return WriteStoreError(res, people_.Log(), memberships.error());
    const int64_t here = guard::ClaimsFrom(req)->WorkspaceID;
    // A person with no entry in the map belongs nowhere and is dropped too.
    std::erase_if(*users, [&](const model::User& u) {
      auto it = memberships->find(u.ID);
      return it == memberships->end() || std::find(it->second.begin(), it->second.end(), here) == it->second.end();
    });
    WriteUsers(res, *users, *memberships);
  }

  // Serves two routes: without an id it lists the workspace's groups with none ticked, for a
  // person yet to be created; with an id it ticks those the person is in.
  void UserForm(Request& req, Response& res) {
    const int64_t ws = guard::ClaimsFrom(req)->WorkspaceID;
    auto groups = groups_.GroupList(req.Ctx, ws);
    if (!groups) return WriteStoreError(res, people_.Log(), groups.error());
    std::set<int64_t> member_of;
    // Tells the two routes apart: "/users/form" has no such parameter.
    if (req.Params.contains("id")) {
      auto user = LoadMember(req, res);
      if (!user) return;
      auto mine = groups_.GroupsOf(req.Ctx, user->ID);
      if (!mine) return WriteStoreError(res, people_.Log(), mine.error());
      // Ids are enough here: the answer walks the groups of this workspace, so a membership in a
      // group outside that list has no effect on it.
      for (const auto& g : *mine) member_of.insert(g.ID);
    }
    base::Json choices = base::Json::array();
    for (const auto& g : *groups) {
      choices.push_back({{"id", g.ID}, {"name", g.Name}, {"member", member_of.contains(g.ID)}});
    }
    WriteJSON(res, http::status::ok, base::Json{{"groups", std::move(choices)}});
  }

  // Goes through WriteUser, so the workspaces shown are the active ones, while the list of people
  // shows suspended ones as well.
  void GetUser(Request& req, Response& res) {
    auto user = LoadMember(req, res);
    if (user) WriteUser(req, res, http::status::ok, *user);
  }

  // Checks the input, then the right to each named workspace, and only then hashes and stores. The
  // person is added first and the memberships second, since the memberships need the new person's
  // id.
  void CreateUser(Request& req, Response& res) {
    std::string email, name, password;
    base::Json workspaces_json;
    if (!DecodeJSON(req, res,
                    JsonFields()
                        .Text("email", email)
                        .Text("name", name)
                        .Text("password", password)
                        .Value("workspaces", workspaces_json))) {
      return;
    }
    auto workspaces = IDList(workspaces_json);
    if (!workspaces) return WriteError(res, http::status::bad_request, "invalid_request", "malformed JSON body");
    FieldErrors problems;
    if (!model::ValidEmail(email)) problems["email"] = "a valid email is required";
    if (name.empty()) problems["name"] = "a name is required";
    PasswordProblems(password, problems);
    if (!problems.empty()) return WriteFieldErrors(res, problems);
    const auth::Claims& c = *guard::ClaimsFrom(req);
    // No workspaces, or an empty list, means the caller's own: with a token of workspace 3 the
    // person joins {3}. UpdateUser treats an empty list as an error instead.
    if (workspaces->empty()) workspaces->push_back(c.WorkspaceID);
    // A new person has no memberships before, so each requested workspace counts as joined and is
    // checked.
    if (!MayChangeMemberships(req, res, {}, *workspaces)) return;
    // bcrypt is slow by design, so hashing comes after the checks and a refused request does not
    // pay for it.
    auto hash = crypto::HashPassword(password);
    if (!hash) return WriteStoreError(res, people_.Log(), hash.error());

    model::User user;
    user.Email = NormalEmail(email);
    user.Name = name;
    user.PasswordHash = std::move(*hash);
    auto actor = guard::ActingOr(rights_, req, res);
    if (!actor) return;
    if (auto r = people_.AddPerson(req.Ctx, user, *actor); !r) {
      return WriteSaveError(res, people_.Log(), r.error(), "email", "another account already uses this email");
    }
    // The id is the one AddPerson left in `user`. A failure here is answered as an error although
    // the person has already been added.
    if (auto r = people_.SetMemberships(req.Ctx, user.ID, *workspaces); !r) {
      return WriteStoreError(res, people_.Log(), r.error());
    }
    WriteUser(req, res, http::status::created, user);
  }

  // Loads the person, checks the fields, then checks the caller's rights against the memberships
  // held before the change, and only then writes. The loaded record is edited in place, so the
  // fields the request does not carry keep their stored values.
  void UpdateUser(Request& req, Response& res) {
    auto user = LoadMember(req, res);
    if (!user) return;
    std::string email, name, status;
    base::Json workspaces_json;
    if (!DecodeJSON(req, res,
                    JsonFields()
                        .Text("email", email)
                        .Text("name", name)
                        .Text("status", status)
                        .Value("workspaces", workspaces_json))) {
      return;
    }
    auto workspaces = IDList(workspaces_json);
    if (!workspaces) return WriteError(res, http::status::bad_request, "invalid_request", "malformed JSON body");
    // A list that is absent or null leaves the memberships alone, while an empty array asks for
    // none and is refused below. IDList gives an empty vector for both, so the difference has to
    // be taken from the JSON itself.
    const bool replace_workspaces = !workspaces_json.is_null();
    FieldErrors problems;
    if (!model::ValidEmail(email)) problems["email"] = "a valid email is required";
    if (name.empty()) problems["name"] = "a name is required";
    // An empty status is refused as well, so the request has to carry the status even when it does
    // not change.
    if (status != "active" && status != "disabled") problems["status"] = "must be active or disabled";
    if (replace_workspaces && workspaces->empty()) {
      problems["workspaces"] = "a person has to belong to at least one workspace, or they cannot sign in";
    }
    if (!problems.empty()) return WriteFieldErrors(res, problems);
    // Read before anything is written. Taken after SetMemberships, the list would lack the
    // workspaces the person is leaving, and their rights would go unchecked.
    auto belongs = people_.MembershipsOf(req.Ctx, user->ID);
    if (!belongs) return WriteStoreError(res, people_.Log(), belongs.error());
    if (replace_workspaces && !MayChangeMemberships(req, res, *belongs, *workspaces)) return;
    // Changing only the name needs no right elsewhere. Both e-mails are normalized, so a
    // difference in letter case alone does not count as a change.
    if (NormalEmail(email) != NormalEmail(user->Email) || status != user->Status) {
      if (!MayActEverywhere(req, res, user->ID, *belongs, "users:edit")) return;
    }
    // The field and rights checks are all behind this point, so a request they refuse leaves the
    // memberships as they were.
    if (replace_workspaces) {
      if (auto r = people_.SetMemberships(req.Ctx, user->ID, *workspaces); !r) {
        return WriteStoreError(res, people_.Log(), r.error());
      }
    }
    user->Email = NormalEmail(email);
    user->Name = name;
    user->Status = status;
    auto actor = guard::ActingOr(rights_, req, res);
    if (!actor) return;
    if (auto r = people_.ChangePerson(req.Ctx, *user, *actor); !r) {
      return WriteSaveError(res, people_.Log(), r.error(), "email", "another account already uses this email");
    }
    // Runs whenever the request says disabled, also for a person who already was, so repeating the
    // request ends the sessions again.
    if (status == "disabled") {
      if (auto r = people_.EndSessions(req.Ctx, user->ID); !r) {
        return WriteStoreError(res, people_.Log(), r.error());
      }
    }
    // Comes after the writes, so whoever is told finds the new state. A replaced workspace list
    // counts even when it equals the old one, because only its presence in the request is looked
    // at.
    if (status == "disabled" || replace_workspaces) people_.SessionsMayHaveEnded(req.Ctx, user->ID);
    WriteUser(req, res, http::status::ok, *user);
  }

  // A password is used for signing in to all of a person's workspaces, so the right is needed in
  // each of them, unless the caller changes their own. The password is checked for length before
  // the memberships are read, and hashed only once the caller is known to be allowed.
  void SetUserPassword(Request& req, Response& res) {
    auto user = LoadMember(req, res);
    if (!user) return;
    std::string password;
    if (!DecodeJSON(req, res, JsonFields().Text("password", password))) return;
    FieldErrors problems;
    PasswordProblems(password, problems);
    if (!problems.empty()) return WriteFieldErrors(res, problems);
    auto belongs = people_.MembershipsOf(req.Ctx, user->ID);
    if (!belongs) return WriteStoreError(res, people_.Log(), belongs.error());
    if (!MayActEverywhere(req, res, user->ID, *belongs, "users:edit")) return;
    auto hash = crypto::HashPassword(password);
    if (!hash) return WriteStoreError(res, people_.Log(), hash.error());
    auto actor = guard::ActingOr(rights_, req, res);
    if (!actor) return;
    if (auto r = people_.ChangePassword(req.Ctx, user->ID, *hash, *actor); !r) {
      return WriteStoreError(res, people_.Log(), r.error());
    }
    res.Write(http::status::no_content, "");
  }

  void DeleteUser(Request& req, Response& res) {
    auto id = PathID(req, res, "id");
    if (!id) return;
    // Has to be tested on its own: MayActEverywhere lets a person act on their own account, so it
    // would not stop this.
    if (*id == guard::ClaimsFrom(req)->UserID) {
      return WriteError(res, http::status::conflict, "conflict", "you cannot delete your own account");
    }
    auto user = LoadMember(req, res);
    if (!user) return;
    auto belongs = people_.MembershipsOf(req.Ctx, user->ID);
    if (!belongs) return WriteStoreError(res, people_.Log(), belongs.error());
    // The key is the one for deleting: holding "users:edit" in the person's other workspaces is
    // not enough here.
    if (!MayActEverywhere(req, res, user->ID, *belongs, "users:delete")) return;
    if (auto r = people_.RemovePerson(req.Ctx, *id); !r) return WriteStoreError(res, people_.Log(), r.error());
    res.Write(http::status::no_content, "");
  }

  void ListUserGroups(Request& req, Response& res) {
    auto user = LoadMember(req, res);
    if (!user) return;
    auto groups = groups_.GroupsOf(req.Ctx, user->ID);
    if (!groups) return WriteStoreError(res, people_.Log(), groups.error());
    WriteGroups(res, *groups);
  }

  // The list replaces what was there and is not added to it. An absent or null "groups" is passed
  // on as an empty list, unlike "workspaces" in UpdateUser, where it means no change.
  void SetUserGroups(Request& req, Response& res) {
    auto user = LoadMember(req, res);
    if (!user) return;
    base::Json groups_json;
    if (!DecodeJSON(req, res, JsonFields().Value("groups", groups_json))) return;
    auto groups = IDList(groups_json);
    if (!groups) return WriteError(res, http::status::bad_request, "invalid_request", "malformed JSON body");
    // The token's workspace goes along with the ids, since the ids in the body are not looked up
    // here first.
    if (auto r = groups_.SetGroupsOf(req.Ctx, guard::ClaimsFrom(req)->WorkspaceID, user->ID, *groups); !r) {
      return WriteStoreError(res, people_.Log(), r.error());
    }
    res.Write(http::status::no_content, "");
  }

  void ListGroups(Request& req, Response& res) {
    auto groups = groups_.GroupList(req.Ctx, guard::ClaimsFrom(req)->WorkspaceID);
    if (!groups) return WriteStoreError(res, people_.Log(), groups.error());
    WriteGroups(res, *groups);
  }

  void GetGroup(Request& req, Response& res) {
    auto group = LoadScopedGroup(req, res);
    if (group) WriteJSON(res, http::status::ok, GroupJSON(*group));
  }

  // The workspace comes from the token, never from the body, so a caller cannot create a group in
  // another one by naming it.
  void CreateGroup(Request& req, Response& res) {
    std::string name;
    if (!DecodeJSON(req, res, JsonFields().Text("name", name))) return;
    // Trimming serves the test alone: "   " is refused, while " Ops " is accepted and stored with
    // its spaces.
    if (base::TrimSpace(name).empty()) return WriteFieldErrors(res, {{"name", "a name is required"}});
    model::Group group;
    group.WorkspaceID = guard::ClaimsFrom(req)->WorkspaceID;
    group.Name = name;
    auto actor = guard::ActingOr(rights_, req, res);
    if (!actor) return;
    if (auto r = groups_.AddGroup(req.Ctx, group, *actor); !r) {
      return WriteSaveError(res, people_.Log(), r.error(), "name", "another group already has this name");
    }
    WriteJSON(res, http::status::created, GroupJSON(group));
  }

  // Changes the loaded group, so its id and workspace stay those that were found and only the name
  // comes from the request.
  void UpdateGroup(Request& req, Response& res) {
    auto group = LoadScopedGroup(req, res);
    if (!group) return;
    std::string name;
    if (!DecodeJSON(req, res, JsonFields().Text("name", name))) return;
    if (base::TrimSpace(name).empty()) return WriteFieldErrors(res, {{"name", "a name is required"}});
    group->Name = name;
    auto actor = guard::ActingOr(rights_, req, res);
    if (!actor) return;
    if (auto r = groups_.ChangeGroup(req.Ctx, *group, *actor); !r) {
      return WriteSaveError(res, people_.Log(), r.error(), "name", "another group already has this name");
    }
    WriteJSON(res, http::status::ok, GroupJSON(*group));
  }

  // Does not load the group first; the workspace passed with the id is what ties the removal to
  // the caller's own.
  void DeleteGroup(Request& req, Response& res) {
    auto id = PathID(req, res, "id");
    if (!id) return;
    if (auto r = groups_.RemoveGroup(req.Ctx, guard::ClaimsFrom(req)->WorkspaceID, *id); !r) {
      return WriteStoreError(res, people_.Log(), r.error());
    }
    res.Write(http::status::no_content, "");
  }

  void ListGroupMembers(Request& req, Response& res) {
    auto group = LoadScopedGroup(req, res);
    if (!group) return;
    auto members = groups_.GroupMembers(req.Ctx, group->WorkspaceID, group->ID);
    if (!members) return WriteStoreError(res, people_.Log(), members.error());
    // The members' other workspaces come from one read of all memberships, not from a read for
    // each member.
    auto memberships = people_.AllMemberships(req.Ctx);
    if (!memberships) return WriteStoreError(res, people_.Log(), memberships.error());
    WriteUsers(res, *members, *memberships);
  }

  // Group and person are both loaded before the change, so an unknown id of either is answered as
  // an error and nothing is written. The bindings below refer into `pair`, which must stay alive
  // while they are used.
  void AddGroupMember(Request& req, Response& res) {
    auto pair = LoadScopedGroupAndUser(req, res);
    if (!pair) return;
    auto& [group, user] = *pair;
    if (auto r = groups_.AddToGroup(req.Ctx, group.WorkspaceID, group.ID, user.ID); !r) {
      return WriteStoreError(res, people_.Log(), r.error());
    }
    res.Write(http::status::no_content, "");
  }

  void RemoveGroupMember(Request& req, Response& res) {
    auto pair = LoadScopedGroupAndUser(req, res);
    if (!pair) return;
    auto& [group, user] = *pair;
    if (auto r = groups_.RemoveFromGroup(req.Ctx, group.WorkspaceID, group.ID, user.ID); !r) {
      return WriteStoreError(res, people_.Log(), r.error());
    }
    res.Write(http::status::no_content, "");
  }

  void ListGroupRoles(Request& req, Response& res) {
    auto group = LoadScopedGroup(req, res);
    if (!group) return;
    auto roles = groups_.GroupRoles(req.Ctx, group->WorkspaceID, group->ID);
    if (!roles) return WriteStoreError(res, people_.Log(), roles.error());
    WriteJSON(res, http::status::ok, RolesJSON(*roles));
  }

  // The role is looked up in the group's workspace, so a group cannot be given a role of another
  // one.
  void AssignGroupRole(Request& req, Response& res) {
    auto pair = LoadScopedGroupAndRole(req, res);
    if (!pair) return;
    auto& [group, role] = *pair;
    if (auto r = groups_.GiveRole(req.Ctx, group.WorkspaceID, group.ID, role.ID); !r) {
      return WriteStoreError(res, people_.Log(), r.error());
    }
    res.Write(http::status::no_content, "");
  }

  // Resolves group and role as AssignGroupRole does, so a role that cannot be found is an error
  // here and not a silent success.
  void UnassignGroupRole(Request& req, Response& res) {
    auto pair = LoadScopedGroupAndRole(req, res);
    if (!pair) return;
    auto& [group, role] = *pair;
    if (auto r = groups_.TakeRole(req.Ctx, group.WorkspaceID, group.ID, role.ID); !r) {
      return WriteStoreError(res, people_.Log(), r.error());
    }
    res.Write(http::status::no_content, "");
  }

  // Sends the catalogue along with the roles, so a client can offer all the keys without a second
  // request.
  void ListRoles(Request& req, Response& res) {
    auto roles = groups_.RoleList(req.Ctx, guard::ClaimsFrom(req)->WorkspaceID);
    if (!roles) return WriteStoreError(res, people_.Log(), roles.error());
    WriteJSON(res, http::status::ok, base::Json{{"roles", RolesJSON(*roles)}, {"permissions", Catalogue()}});
  }

  void GetRole(Request& req, Response& res) {
    auto id = PathID(req, res, "id");
    if (!id) return;
    auto role = groups_.RoleByID(req.Ctx, guard::ClaimsFrom(req)->WorkspaceID, *id);
    if (!role) return WriteStoreError(res, people_.Log(), role.error());
    WriteJSON(res, http::status::ok, RoleJSON(*role));
  }

  // The missing id is what makes SaveRole add a role instead of changing one.
  void CreateRole(Request& req, Response& res) { SaveRole(req, res, std::nullopt); }

  void UpdateRole(Request& req, Response& res) {
    auto id = PathID(req, res, "id");
    if (id) SaveRole(req, res, *id);
  }

  // As with groups, the workspace of the token is passed with the id, and the role is not loaded
  // beforehand.
  void DeleteRole(Request& req, Response& res) {
    auto id = PathID(req, res, "id");
    if (!id) return;
    if (auto r = groups_.RemoveRole(req.Ctx, guard::ClaimsFrom(req)->WorkspaceID, *id); !r) {
      return WriteStoreError(res, people_.Log(), r.error());
    }
    res.Write(http::status::no_content, "");
  }

  void ListPermissions(Request&, Response& res) { WriteJSON(res, http::status::ok, Catalogue()); }

 private:
  // The ids of a JSON array; absent or null is none. Nothing for any other
  // value.
  static std::optional<std::vector<int64_t>> IDList(const base::Json& j) {
    // One wrong element refuses the whole list: [3, "4"] and [3.0] give nothing. Order and repeats
    // are kept, so [3, 3] gives two entries, and a caller that needs distinct ids has to see to
    // it, as MayChangeMemberships does with its sets.
    std::vector<int64_t> out;
    if (j.is_null()) return out;
    if (!j.is_array()) return std::nullopt;
    for (const auto& v : j) {
      if (!v.is_number_integer()) return std::nullopt;
      out.push_back(v.get<int64_t>());
    }
    return out;
  }

  static base::Json RolesJSON(const std::vector<model::Role>& roles) {
    base::Json out = base::Json::array();
    for (const auto& r : roles) out.push_back(RoleJSON(r));
    return out;
  }

  void WriteGroups(Response& res, const std::vector<model::Group>& groups) {
    base::Json out = base::Json::array();
    for (const auto& g : groups) out.push_back(GroupJSON(g));
    WriteJSON(res, http::status::ok, out);
  }

  // Each person with every workspace they belong to, suspended ones
  // included, from one read of the memberships whatever the number of people.
  static void WriteUsers(Response& res, const std::vector<model::User>& users,
                         const std::map<int64_t, std::vector<int64_t>>& memberships) {
    base::Json out = base::Json::array();
    for (const auto& u : users) {
      // A person without an entry is still listed, with an empty list of workspaces.
      auto it = memberships.find(u.ID);
      out.push_back(UserBody(u, it == memberships.end() ? std::vector<int64_t>{} : it->second));
    }
    WriteJSON(res, http::status::ok, out);
  }

  // Answers 403 and false unless the caller holds the key in each of the
  // workspaces other than the token's, whose key the route has checked.
  bool HoldsElsewhere(Request& req, Response& res, std::vector<int64_t> workspaces, std::string_view key,
                      std::string_view refusal) {
    const int64_t here = guard::ClaimsFrom(req)->WorkspaceID;
    // `workspaces` is taken by value, so dropping the token's workspace leaves the caller's list
    // intact. If nothing remains, HoldsEverywhere answers true and the route's own check has
    // decided.
    std::erase(workspaces, here);
    auto held = guard::HoldsEverywhere(rights_, req, workspaces, key);
    // A failed lookup is kept apart from a refusal: the first is answered as a store error, the
    // second as 403, and both stop the handler.
    if (!held) {
      WriteStoreError(res, people_.Log(), held.error());
      return false;
    }
    if (!*held) {
      WriteError(res, http::status::forbidden, "forbidden", refusal);
      return false;
    }
    return true;
  }

  // The workspaces a person joins or leaves going from `before` to `after`
  // must each be one where the caller may edit people.
  bool MayChangeMemberships(Request& req, Response& res, const std::vector<int64_t>& before,
                            const std::vector<int64_t>& after) {
    // Sets give the sorted ranges the algorithm below needs and drop repeats. With plain lists,
    // {2} against {2, 2} would report 2 as changed.
    const std::set<int64_t> was(before.begin(), before.end()), will(after.begin(), after.end());
    std::vector<int64_t> changed;
    // From {1, 2} to {2, 3} the changed ones are {1, 3}: 1 is left and 3 is joined, while 2 stays
    // and needs no right. If the token is for 3, HoldsElsewhere then checks 1 alone.
    std::set_symmetric_difference(was.begin(), was.end(), will.begin(), will.end(), std::back_inserter(changed));
    return HoldsElsewhere(req, res, std::move(changed), "users:edit",
                          "you can change memberships only of workspaces where you may edit people");
  }

  // What a person signs in with, and their account, are changed by the
  // person or by someone who holds the key in every workspace they belong to.
  bool MayActEverywhere(Request& req, Response& res, int64_t user_id, const std::vector<int64_t>& belongs,
                        std::string_view key) {
    // The person's own account passes without a look at the workspaces, so a handler that must not
    // allow this has to test for it before, as DeleteUser does.
    if (user_id == guard::ClaimsFrom(req)->UserID) return true;
    return HoldsElsewhere(req, res, belongs, key, "this person also belongs to a workspace where you may not do this");
  }

  // The person with their active workspaces only.
  void WriteUser(Request& req, Response& res, http::status status, const model::User& user) {
    // Read after the writes of the calling handler, so the answer shows the memberships as stored,
    // not as requested. If this read fails, the answer is an error although the change has been
    // made.
    auto workspaces = people_.WorkspacesOf(req.Ctx, user.ID);
    if (!workspaces) return WriteStoreError(res, people_.Log(), workspaces.error());
    std::vector<int64_t> ids;
    for (const auto& ws : *workspaces) ids.push_back(ws.ID);
    WriteJSON(res, status, UserBody(user, ids));
  }

  // The parameter name is given by the caller because on the member routes "id" is the group and
  // "userID" the person.
  std::optional<model::User> LoadUser(Request& req, Response& res, std::string_view param = "id") {
    auto id = PathID(req, res, param);
    if (!id) return std::nullopt;
    auto user = people_.Person(req.Ctx, *id);
    if (!user) {
      WriteStoreError(res, people_.Log(), user.error());
      return std::nullopt;
    }
    return std::move(*user);
  }

  // The person of the path when they are a member of the token's workspace;
  // anyone else answers as missing.
  std::optional<model::User> LoadMember(Request& req, Response& res) {
    // A bad id is answered by PathID itself, before anything is read.
    auto id = PathID(req, res, "id");
    if (!id) return std::nullopt;
    auto user = people_.Member(req.Ctx, guard::ClaimsFrom(req)->WorkspaceID, *id);
    if (!user) {
      WriteStoreError(res, people_.Log(), user.error());
      return std::nullopt;
    }
    return std::move(*user);
  }

  // The workspace from the token is part of the lookup, which is how a group of another workspace
  // comes out as missing. Handlers use the loaded group's own workspace and id from there on.
  std::optional<model::Group> LoadScopedGroup(Request& req, Response& res) {
    auto id = PathID(req, res, "id");
    if (!id) return std::nullopt;
    auto group = groups_.GroupByID(req.Ctx, guard::ClaimsFrom(req)->WorkspaceID, *id);
    if (!group) {
      WriteStoreError(res, people_.Log(), group.error());
      return std::nullopt;
    }
    return std::move(*group);
  }

  // The group comes first: if it is missing, the person is not looked up, and just one error is
  // answered.
  std::optional<std::pair<model::Group, model::User>> LoadScopedGroupAndUser(Request& req, Response& res) {
    auto group = LoadScopedGroup(req, res);
    if (!group) return std::nullopt;
    auto user = LoadUser(req, res, "userID");
    if (!user) return std::nullopt;
    return std::pair{std::move(*group), std::move(*user)};
  }

  // Takes the same order as for a person, group before role.
  std::optional<std::pair<model::Group, model::Role>> LoadScopedGroupAndRole(Request& req, Response& res) {
    auto group = LoadScopedGroup(req, res);
    if (!group) return std::nullopt;
    auto id = PathID(req, res, "roleID");
    if (!id) return std::nullopt;
    auto role = groups_.RoleByID(req.Ctx, group->WorkspaceID, *id);
    if (!role) {
      WriteStoreError(res, people_.Log(), role.error());
      return std::nullopt;
    }
    return std::pair{std::move(*group), std::move(*role)};
  }

  // The field problems of a role request: a name, and keys of the catalogue
  // (the first unknown one is named and the rest not looked at).
  static FieldErrors Problems(std::string_view name, const std::vector<std::string>& keys) {
    // A missing name and an unknown key can be reported together, since the name check does not
    // end the function.
    FieldErrors out;
    if (base::TrimSpace(name).empty()) out["name"] = "a name is required";
    const auto& known = model::PermissionKeys();
    for (const auto& k : keys) {
      if (std::find(known.begin(), known.end(), k) == known.end()) {
        out["permissions"] = "unknown permission: " + k;
        break;
      }
    }
    return out;
  }

  // Creates without an id and changes with one. The keys are first checked for their JSON shape,
  // which is a 400, and then against the catalogue, which is a field error; the same role object
  // is saved and then answered.
  void SaveRole(Request& req, Response& res, std::optional<int64_t> id) {
    std::string name;
    base::Json keys_json;
    if (!DecodeJSON(req, res, JsonFields().Text("name", name).Value("permissions", keys_json))) return;
    // A key sent twice is held once, and answered once where it came first.
    std::vector<std::string> keys;
    std::set<std::string> seen;
    // Absent or null permissions are allowed and give a role without keys.
    bool well_formed = keys_json.is_null() || keys_json.is_array();
    if (keys_json.is_array()) {
      for (const auto& k : keys_json) {
        // Once false it stays false, and the test below then keeps `get` from running on a value
        // that is not a string, where it would throw.
        if (!k.is_string()) well_formed = false;
        // `insert` tells whether the key is new, so ["a", "b", "a"] becomes ["a", "b"]: the set
        // finds repeats and the vector keeps the order.
        if (well_formed && seen.insert(k.get<std::string>()).second) keys.push_back(k.get<std::string>());
      }
    }
    if (!well_formed) return WriteError(res, http::status::bad_request, "invalid_request", "malformed JSON body");
    if (auto p = Problems(name, keys); !p.empty()) return WriteFieldErrors(res, p);
    model::Role role;
    // Zero stands for a role that has no id yet.
    role.ID = id.value_or(0);
    role.WorkspaceID = guard::ClaimsFrom(req)->WorkspaceID;
    role.Name = name;
    role.Permissions = keys;
    auto actor = guard::ActingOr(rights_, req, res);
    if (!actor) return;
    // Both branches give the same kind of result, so one error path covers a name already taken on
    // creating and on renaming.
    auto saved = id ? groups_.ChangeRole(req.Ctx, role, *actor) : groups_.AddRole(req.Ctx, role, *actor);
    if (!saved) return WriteSaveError(res, people_.Log(), saved.error(), "name", "another role already has this name");
    // Set again after the save, so the answer has the keys in the request's order whatever the
    // save did to the role.
    role.Permissions = std::move(keys);
    WriteJSON(res, id ? http::status::ok : http::status::created, RoleJSON(role));
  }

  app::People& people_;
  app::GroupsAndRoles& groups_;
  app::Permissions& rights_;
};

}  // namespace

// Shows the workspaces it is handed and does not look them up, so whether suspended ones appear is
// the caller's choice: WriteUsers includes them, WriteUser does not. The password hash is left out
// and must stay out, since this goes to clients.
base::Json UserBody(const model::User& u, const std::vector<int64_t>& workspaces) {
  return base::Json{{"id", u.ID},
                    {"email", u.Email},
                    {"name", u.Name},
                    {"status", u.Status},
                    {"workspaces", workspaces},
                    {"created_at", base::TimeJson(u.CreatedAt)},
                    {"updated_at", base::TimeJson(u.UpdatedAt)}};
}

// Makes one handler object and ties each route to a method and the key it needs. The routes share
// ownership of the object, which therefore lives as long as they do, but the three services are
// held by reference and must outlive the router.
void MountIdentity(const Router& guarded, app::People& people, app::GroupsAndRoles& groups, app::Permissions& rights) {
  auto h = std::make_shared<IdentityHandlers>(people, groups, rights);
  auto route = [&](std::string_view method, std::string_view pattern, std::string key,
                   void (IdentityHandlers::*fn)(Request&, Response&)) {
    // The key given here is checked in the token's workspace before the method runs; rights in
    // other workspaces are left to the methods themselves.
    guard::Permitted(guarded, rights, h, method, pattern, std::move(key), fn);
  };
  using H = IdentityHandlers;
  route("GET", "/users", "users:view", &H::ListUsers);
  route("GET", "/users/form", "users:view", &H::UserForm);
  route("GET", "/users/{id}/form", "users:view", &H::UserForm);
  route("GET", "/users/{id}", "users:view", &H::GetUser);
  route("POST", "/users", "users:create", &H::CreateUser);
  route("PUT", "/users/{id}", "users:edit", &H::UpdateUser);
  route("PUT", "/users/{id}/password", "users:edit", &H::SetUserPassword);
  route("DELETE", "/users/{id}", "users:delete", &H::DeleteUser);
  route("GET", "/users/{id}/groups", "users:view", &H::ListUserGroups);
  // Setting a person's groups takes the right over groups, not over people, in line with the
  // member routes below.
  route("PUT", "/users/{id}/groups", "groups:edit", &H::SetUserGroups);
  route("GET", "/groups", "groups:view", &H::ListGroups);
  route("GET", "/groups/{id}", "groups:view", &H::GetGroup);
  route("POST", "/groups", "groups:create", &H::CreateGroup);
  route("PUT", "/groups/{id}", "groups:edit", &H::UpdateGroup);
  route("DELETE", "/groups/{id}", "groups:delete", &H::DeleteGroup);
  route("GET", "/groups/{id}/members", "groups:view", &H::ListGroupMembers);
  route("PUT", "/groups/{id}/members/{userID}", "groups:edit", &H::AddGroupMember);
  route("DELETE", "/groups/{id}/members/{userID}", "groups:edit", &H::RemoveGroupMember);
  route("GET", "/groups/{id}/roles", "groups:view", &H::ListGroupRoles);
  route("PUT", "/groups/{id}/roles/{roleID}", "groups:edit", &H::AssignGroupRole);
  route("DELETE", "/groups/{id}/roles/{roleID}", "groups:edit", &H::UnassignGroupRole);
  route("GET", "/roles", "roles:view", &H::ListRoles);
  route("GET", "/roles/{id}", "roles:view", &H::GetRole);
  route("POST", "/roles", "roles:create", &H::CreateRole);
  route("PUT", "/roles/{id}", "roles:edit", &H::UpdateRole);
  route("DELETE", "/roles/{id}", "roles:delete", &H::DeleteRole);
  // The catalogue has no key of its own and goes with the right to see roles.
  route("GET", "/permissions", "roles:view", &H::ListPermissions);
}

}  // namespace kuv::api::identity
