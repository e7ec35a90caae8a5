/*
 * Carries out the two one-shot commands against an open store. Bootstrap parses its flags, finds
 * or creates the workspace, creates the user, and then gives that user full rights by way of a
 * role and a group. The join token command settles whose token it is before it builds the
 * application core that mints it. Both return errors to the caller and write progress or the token
 * to the output stream they are handed, and the usage printers share the flag definitions with the
 * parsers.
 */
#include "cmd/kuv/bootstrap.h"

#include <istream>
#include <ostream>

#include "app/app.h"
#include "app/fleet.h"
#include "app/seeding.h"
#include "base/text.h"
#include "cmd/kuv/flags.h"
#include "crypto/bcrypt.h"
#include "store/errors/errors.h"

namespace kuv::cmd::kuv {

using base::Context;
using base::Error;
using base::Errorf;
using base::Fail;
using base::Quote;
using base::Result;

namespace {

// The first line of the input, without its line ending.
std::string ReadLine(std::istream& in) {
  std::string line;
  std::getline(in, line);
  // getline removes the "\n" but not the "\r" of a Windows line ending, so "pw\r\n" would
  // otherwise give the password "pw\r". The emptiness check is needed because back() on an empty
  // string is undefined.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace

// Returns an existing role unchanged, even if its permissions are narrower than "*". For a new
// one, Create fills in the ID of the model it is given, which RunBootstrap then uses.
Result<model::Role> EnsureAdminRole(const Context& ctx, store::Store& st, int64_t workspace_id) {
  auto roles = st.Roles().List(ctx, workspace_id);
  if (!roles) return Fail(Errorf("list roles: {}", roles.error()));
  for (auto& role : *roles) {
    // The comparison is exact: "administrator" does not match, and the Create below then fails
    // with a conflict, because the database ignores case in role names.
    if (role.Name == kAdminRoleName) return std::move(role);
  }
  model::Role role;
  role.WorkspaceID = workspace_id;
  role.Name = std::string(kAdminRoleName);
  role.Permissions = {"*"};
  if (auto r = st.Roles().Create(ctx, role, model::Actor{}); !r)
    return Fail(Errorf("create admin role: {}", r.error()));
  return role;
}

// Works like EnsureAdminRole, but the group it returns need not carry the role yet; RunBootstrap
// links the two.
Result<model::Group> EnsureAdminGroup(const Context& ctx, store::Store& st, int64_t workspace_id) {
  auto groups = st.Groups().List(ctx, workspace_id);
  if (!groups) return Fail(Errorf("list groups: {}", groups.error()));
  for (auto& group : *groups) {
    if (group.Name == kAdminGroupName) return std::move(group);
  }
  model::Group group;
  group.WorkspaceID = workspace_id;
  group.Name = std::string(kAdminGroupName);
  if (auto r = st.Groups().Create(ctx, group, model::Actor{}); !r) {
    return Fail(Errorf("create admin group: {}", r.error()));
  }
  return group;
}

namespace {

// RunBootstrap unpacks this struct with a structured binding, which goes by position, so a
// reordered field would silently swap values of the same type.
struct BootstrapArgs {
  std::string slug, workspace_name, email, user_name, password;
};

// The flag set keeps pointers into the argument, which must therefore outlive it.
FlagSet BootstrapFlags(BootstrapArgs& a) {
  FlagSet flags("bootstrap");
  flags.String(&a.slug, "workspace", "", "workspace slug (required)");
  flags.String(&a.workspace_name, "workspace-name", "", "workspace display name (defaults to slug)");
  flags.String(&a.email, "email", "", "user email (required)");
  flags.String(&a.user_name, "user-name", "Admin", "user display name");
  flags.String(&a.password, "password", "", "user password (required)");
  return flags;
}

FlagSet JoinTokenFlags(std::string& email) {
  FlagSet flags("join-token");
  flags.String(&email, "user", "", "whose token this is; the deployment's first account by default");
  return flags;
}

}  // namespace

void PrintBootstrapFlags(std::ostream& out) {
  // The values are never read; the flags just need somewhere to point while the list is printed.
  BootstrapArgs a;
  BootstrapFlags(a).PrintUsage(out);
}

void PrintJoinTokenFlags(std::ostream& out) {
  std::string email;
  JoinTokenFlags(email).PrintUsage(out);
}

Result<> RunBootstrap(const Context& ctx, const config::Config& cfg, store::Store& st,
                      const std::vector<std::string>& args, CommandIO io) {
  BootstrapArgs a;
  FlagSet flags = BootstrapFlags(a);
  if (auto r = flags.Parse(args, io.err); !r) return r;
  // These names refer to the fields of a, so the password and the default name assigned below land
  // in the struct.
  auto& [slug, workspace_name, email, user_name, password] = a;
  // Read before the check for missing values, so that an empty first line is refused like an
  // absent flag.
  if (password == "-") password = ReadLine(io.in);
  if (slug.empty() || email.empty() || password.empty()) {
    return Fail(Error("bootstrap requires -workspace, -email, and -password"));
  }
  // This default depends on another flag, so it can't be set where the flags are defined.
  if (workspace_name.empty()) workspace_name = slug;

  model::Workspace ws;
  // An existing workspace keeps its name, whatever -workspace-name says. Creation follows only on
  // ErrNotFound, since any other error says nothing about whether the slug is taken.
  if (auto found = st.Workspaces().GetBySlug(ctx, slug); found) {
    ws = std::move(*found);
    io.out << fmt::format("workspace {} exists (id {})\n", Quote(slug), ws.ID);
  } else if (base::Is(found.error(), store::ErrNotFound)) {
    ws.Slug = slug;
    ws.Name = workspace_name;
    if (auto r = st.Workspaces().Create(ctx, ws, model::Actor{}); !r) {
      return Fail(Errorf("create workspace: {}", r.error()));
    }
    io.out << fmt::format("workspace {} created (id {})\n", Quote(slug), ws.ID);
    auto core = app::App::New(cfg, st, logging::Logger());
    if (!core) return Fail(Errorf("offer the abilities: {}", core.error()));
    if (auto r = (*core)->Seeds->SyncTools(ctx, ws.ID); !r) return Fail(Errorf("offer the abilities: {}", r.error()));
    io.out << fmt::format("abilities offered to {}\n", Quote(slug));
  } else {
    return Fail(Errorf("load workspace: {}", found.error()));
  }

  // Success of the lookup is the failure case here: an existing account is refused, not given a
  // new password or added to the workspace. By now the workspace line has been printed.
  if (auto existing = st.Users().GetByEmail(ctx, email); existing) {
    return Fail(Error(fmt::format("user {} already exists", email)));
  } else if (!base::Is(existing.error(), store::ErrNotFound)) {
    return Fail(Errorf("check user: {}", existing.error()));
  }
  auto hash = crypto::HashPassword(password);
  if (!hash) return Fail(Errorf("hash password: {}", hash.error()));

  model::User user;
  user.Email = email;
  user.Name = user_name;
  user.PasswordHash = std::move(*hash);
  if (auto r = st.Users().Create(ctx, user, model::Actor{}); !r) return Fail(Errorf("create user: {}", r.error()));
  if (auto r = st.Workspaces().SetMembers(ctx, user.ID, {ws.ID}); !r) {
    return Fail(Errorf("add user to workspace: {}", r.error()));
  }
  io.out << fmt::format("user {} created (id {})\n", email, user.ID);

  auto role = EnsureAdminRole(ctx, st, ws.ID);
  if (!role) return Fail(role.error());
  auto group = EnsureAdminGroup(ctx, st, ws.ID);
  if (!group) return Fail(group.error());
  // Done whether the role and group were found or made, so that the group also carries the role
  // when just one of them existed before.
  if (auto r = st.Groups().AssignRole(ctx, ws.ID, group->ID, role->ID); !r) {
    return Fail(Errorf("assign admin role: {}", r.error()));
  }
  if (auto r = st.Groups().AddMember(ctx, ws.ID, group->ID, user.ID); !r) {
    return Fail(Errorf("add user to admin group: {}", r.error()));
  }
  io.out << fmt::format("user granted {} via group {}\n", Quote(kAdminRoleName), Quote(kAdminGroupName));
  return {};
}

Result<int64_t> JoinTokenOwner(const Context& ctx, store::Store& st, std::string_view email) {
  if (!email.empty()) {
    auto user = st.Users().GetByEmail(ctx, email);
    if (!user) return Fail(Error(fmt::format("there is no account here for {}", email)));
    return user->ID;
  }
  auto users = st.Users().List(ctx);
  if (!users) return Fail(users.error());
  if (users->empty()) {
    return Fail(Error("there is nobody on this deployment yet, so there is nobody to give a token to"));
  }
  // Relies on the store listing the oldest account first. The check above is needed because
  // front() on an empty vector is undefined.
  return users->front().ID;
}

Result<> RunJoinToken(const Context& ctx, const config::Config& cfg, store::Store& st,
                      const std::vector<std::string>& args, CommandIO io) {
  std::string email;
  FlagSet flags = JoinTokenFlags(email);
  if (auto r = flags.Parse(args, io.err); !r) return r;
  // Settled before the core is built, so an unknown address fails before anything is minted.
  auto owner = JoinTokenOwner(ctx, st, email);
  if (!owner) return Fail(owner.error());
  auto core = app::App::New(cfg, st, logging::Logger());
  if (!core) return Fail(core.error());
  auto token = (*core)->Fleet->MintJoinToken(ctx, *owner);
  if (!token) {
    if (base::Is(token.error(), app::ErrCredentialsUnreadable)) {
      return Fail(Error("the join token is sealed with a key this server does not have"));
    }
    return Fail(token.error());
  }
  io.out << *token << "\n";
  return {};
}

}  // namespace kuv::cmd::kuv
