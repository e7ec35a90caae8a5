/*
 * Brings a personal installation from an opened store to one that can be served, and does very
 * little when that was done before. SeedFirstRun drives it: migrations first, then
 * SeedPersonalOwner, then the password into the configuration, and last the mark in the state
 * folder. SeedPersonalOwner decides from two facts, whether the owner row exists and whether the
 * mark does, if it returns early, completes an owner or creates one. Both working paths go through
 * DefaultWorkspace and end in Empower. Because the mark comes last, a run that stops earlier is
 * taken up again at the next start.
 */
#include "cmd/kuv/firstrun.h"

#include <ostream>

#include "app/app.h"
#include "app/seeding.h"
#include "cmd/kuv/bootstrap.h"
#include "cmd/kuv/personal.h"
#include "crypto/bcrypt.h"
#include "migrations/migrations.h"
#include "store/errors/errors.h"

namespace kuv::cmd::kuv {

using base::Context;
using base::Error;
using base::Errorf;
using base::Fail;
using base::Result;

namespace {

// The workspace "default"; made, with the built-in tools, when missing.
Result<model::Workspace> DefaultWorkspace(const Context& ctx, store::Store& st, app::Seeding& seeds) {
  auto found = st.Workspaces().GetBySlug(ctx, kDefaultWorkspaceSlug);
  if (found) return found;
  // Not found is the one error that leads on to creating. Any other, such as a lost connection,
  // says nothing about whether the workspace exists.
  if (!base::Is(found.error(), store::ErrNotFound)) return Fail(Errorf("load the workspace: {}", found.error()));
  model::Workspace ws;
  ws.Slug = std::string(kDefaultWorkspaceSlug);
  ws.Name = std::string(kDefaultWorkspaceName);
  // The empty actor stands for no person: on a fresh installation there is no user yet to name as
  // the maker.
  if (auto r = st.Workspaces().Create(ctx, ws, model::Actor{}); !r) {
    return Fail(Errorf("create the workspace: {}", r.error()));
  }
  if (auto r = seeds.SyncTools(ctx, ws.ID); !r) return Fail(Errorf("offer the abilities: {}", r.error()));
  return ws;
}

// The administrators' role and group in the workspace, the owner among
// them, and the workspace's default agent.
Result<> Empower(const Context& ctx, store::Store& st, app::Seeding& seeds, const model::Workspace& ws,
                 int64_t owner_id, const logging::Logger& log) {
  // A resumed run can meet a role and group that already exist, so both are ensured rather than
  // created; their IDs are needed for the links below.
  auto role = EnsureAdminRole(ctx, st, ws.ID);
  if (!role) return Fail(role.error());
  auto group = EnsureAdminGroup(ctx, st, ws.ID);
  if (!group) return Fail(group.error());
  if (auto r = st.Groups().AssignRole(ctx, ws.ID, group->ID, role->ID); !r) {
    return Fail(Errorf("assign the administrator role: {}", r.error()));
  }
  if (auto r = st.Groups().AddMember(ctx, ws.ID, group->ID, owner_id); !r) {
    return Fail(Errorf("add the owner to the administrators: {}", r.error()));
  }
  if (auto r = seeds.SeedPersonalGateway(ctx, ws.ID); !r) return Fail(r.error());
  log.Info().Str("workspace", ws.Slug).Msg("this installation is ready");
  return {};
}

}  // namespace

Result<std::string> OwnerPassword(const std::string& state_dir) {
  // With 32 asked for, a newly made key is 64 characters long, as the tests check.
  return KeepSecret(state_dir + "/owner.key", 32, "the owner key");
}

Result<> SeedPersonalOwner(const Context& ctx, const config::Config& cfg, store::Store& st,
                           const std::string& state_dir, const logging::Logger& log) {
  auto owner = st.Users().GetByEmail(ctx, kOwnerEmail);
  // A missing owner is the normal answer on a first start and passes through; `owner` then stays
  // without a value and selects the creating path below.
  if (!owner && !base::Is(owner.error(), store::ErrNotFound)) {
    return Fail(Errorf("look for the owner: {}", owner.error()));
  }
  // Read before the early return, so a lost owner.key is remade even on a finished installation,
  // and before the user is created, so the stored hash never belongs to a password that was not
  // kept.
  auto password = OwnerPassword(state_dir);
  if (!password) return Fail(password.error());
  // Both are needed: an owner without the mark is completed, and a mark without an owner does not
  // prevent making one.
  if (owner && FirstRunFinished(state_dir)) return {};

  // Built after the early return, so an ordinary later start does without it. `core` has to stay
  // alive while its Seeds are in use below.
  auto core = app::App::New(cfg, st, logging::Logger());
  if (!core) return Fail(Errorf("offer the abilities: {}", core.error()));
  auto ws = DefaultWorkspace(ctx, st, *(*core)->Seeds);
  if (!ws) return Fail(ws.error());

  if (owner) {
    // A first run that stopped after making the owner: the person may have
    // used the installation since, so the owner keeps every other
    // membership.
    if (auto r = st.Workspaces().AddMember(ctx, ws->ID, owner->ID); !r) {
      return Fail(Errorf("add the owner to the workspace: {}", r.error()));
    }
    return Empower(ctx, st, *(*core)->Seeds, *ws, owner->ID, log);
  }

  // The existing owner's path returned above without hashing, which is why a stored password
  // survives a resumed run.
  auto hash = crypto::HashPassword(*password);
  if (!hash) return Fail(Errorf("hash the password: {}", hash.error()));
  model::User user;
  user.Email = std::string(kOwnerEmail);
  user.Name = std::string(kOwnerName);
  user.PasswordHash = std::move(*hash);
  if (auto r = st.Users().Create(ctx, user, model::Actor{}); !r) return Fail(Errorf("create the owner: {}", r.error()));
  // This user was created just above and has no other membership to lose, so the whole list can be
  // set here.
  if (auto r = st.Workspaces().SetMembers(ctx, user.ID, {ws->ID}); !r) {
    return Fail(Errorf("add the owner to the workspace: {}", r.error()));
  }
  return Empower(ctx, st, *(*core)->Seeds, *ws, user.ID, log);
}

Result<> SeedFirstRun(const Context& ctx, config::Config& cfg, store::sqlstore::SQLStore& st,
                      const logging::Logger& log) {
  constexpr std::string_view kNotSetUp = "this installation could not be set up";
  // The log gets the message meant for the person, while the caller gets the cause as the error.
  auto failed = [&](std::string_view message, const Error& err) { return Fail(FailedToStart(ctx, log, message, err)); };
  // The runner's listing would only interleave with the log lines the
  // desktop program reads on standard error.
  std::ostream quiet(nullptr);
  // Has to come first: on a fresh database the tables that the seeding queries do not exist yet.
  if (auto r = migrations::Run(ctx, st.DB(), "up", quiet); !r) {
    return failed("the local database could not be brought up to date", r.error());
  }
  auto dir = PersonalStateDir(cfg);
  if (!dir) return failed("cannot locate the application data directory", dir.error());
  if (auto r = SeedPersonalOwner(ctx, cfg, st, *dir, log); !r) return failed(kNotSetUp, r.error());
  // SeedPersonalOwner has already made the file if it was missing, so this reads back the same
  // text that a new owner's hash was made from.
  auto password = OwnerPassword(*dir);
  if (!password) return failed(kNotSetUp, password.error());
  // Set at every successful start, including those where the seeding returned early, because the
  // configuration is loaded anew each time.
  cfg.PersonalOwnerEmail = std::string(kOwnerEmail);
  cfg.PersonalOwnerSecret = std::move(*password);
  // Without the mark the next start would take this installation for an
  // unfinished one.
  if (auto r = MarkFirstRunFinished(*dir); !r) {
    return failed(kNotSetUp, Errorf("record that the setup finished: {}", r.error()));
  }
  return {};
}

}  // namespace kuv::cmd::kuv
