// Making a new app: the form's choices, the check of a request, and the
// creation itself with the undo of every step that a later one needs.
#include <filesystem>

#include <openssl/crypto.h>

#include "app/appchats.h"
#include "app/appmaking.h"
#include "app/apprunning.h"
#include "app/apps.h"
#include "app/apptoolbox.h"
#include "app/permissions.h"
#include "app/turninputs.h"
#include "apprunner/publish.h"
#include "apprunner/runner.h"
#include "apprunner/smoke.h"
#include "base/text.h"
#include "base/utf8.h"
#include "dbserver/dbserver.h"
#include "model/config_records.h"
#include "model/conversation.h"
#include "store/config.h"
#include "store/content.h"
#include "store/conversations.h"
#include "store/errors/errors.h"
#include "store/store.h"
#include "workshop/build.h"
#include "workshop/identity.h"
#include "workshop/recipe.h"
#include "workshop/scaffold.h"
#include "workshop/toolchain.h"

namespace kuv::app {

using base::Context;
using base::Errorf;
using base::Fail;
using base::Result;

namespace {

namespace fs = std::filesystem;

// Turns a person's request into an app that can start. Options gathers what this computer and the
// workspace offer, Check measures a request against it, and Create does the work under the
// runtime's creation lock. Provisioned picks a handle and makes the database and sealed secrets,
// then the folder is scaffolded, StoreNewApp writes the record, and the tools, the brain and the
// first conversation follow. The handle ties these together, since it names the folder and, after
// app_, the database. Starting the app is left to background work.
constexpr std::size_t kMaxHandle = 32;
// Names and plans are limited in characters, descriptions in bytes: é counts once in a name and
// twice in a description.
constexpr std::size_t kMaxName = 120;
constexpr std::size_t kMaxDescriptionBytes = 65535;
constexpr std::size_t kMaxPlan = 20000;

std::string_view TrimUnderscores(std::string_view s) {
  while (!s.empty() && s.front() == '_') s.remove_prefix(1);
  while (!s.empty() && s.back() == '_') s.remove_suffix(1);
  return s;
}

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

}  // namespace

// Gives at most 32 characters of a to z, 0 to 9 and single underscores, beginning with a letter.
// Other characters separate, so "Café Menu 2" becomes caf_menu_2. Whether the handle is in use is
// left to FreeHandle.
std::string HandleFor(std::string_view name) {
  std::string out;
  auto separate = [&out] {
    if (!out.empty() && out.back() != '_') out.push_back('_');
  };
  for (std::size_t i = 0; i < name.size();) {
    char32_t r = 0;
    i += base::DecodeRune(name, i, r);
    // The only characters outside ASCII whose lower case is a letter a to z:
    // KELVIN SIGN and the dotted capital I (whose combining dot separates).
    if (r == U'\u212A') r = U'k';
    if (r >= U'A' && r <= U'Z') r = r - U'A' + U'a';
    if ((r >= U'a' && r <= U'z') || (r >= U'0' && r <= U'9')) {
      out.push_back(static_cast<char>(r));
    } else if (r == U'\u0130') {
      // "İzmir" therefore becomes i_zmir.
      out.push_back('i');
      separate();
    } else {
      separate();
    }
  }
  std::string handle(TrimUnderscores(out));
  // A name without usable characters leaves nothing here, and app_ trimmed gives app. A leading
  // digit goes behind the prefix: "2048 Game" becomes app_2048_game.
  if (handle.empty() || handle.front() < 'a' || handle.front() > 'z') {
    handle = std::string(TrimUnderscores("app_" + handle));
  }
  // The cut follows the prefix, which may have added four characters. It can fall just behind an
  // underscore, so the handle may end up shorter than the limit.
  if (handle.size() > kMaxHandle) {
    handle.resize(kMaxHandle);
    while (!handle.empty() && handle.back() == '_') handle.pop_back();
  }
  return handle;
}

std::map<std::string, std::string> NameProblems(std::string_view name, std::string_view description) {
  std::map<std::string, std::string> problems;
  const std::string_view trimmed = TrimSpace(name);
  if (trimmed.empty()) {
    problems["name"] = "is required";
  } else if (base::RuneCount(trimmed) > kMaxName) {
    problems["name"] = fmt::format("is at most {} characters", kMaxName);
  }
  if (TrimSpace(description).empty()) {
    // The size is taken before trimming, so the trimmed text that Create stores fits too.
    problems["description"] = "is required";
  } else if (description.size() > kMaxDescriptionBytes) {
    problems["description"] = "is longer than can be kept: shorten it a little";
  }
  return problems;
}

AppMaking::AppMaking(AppsRuntime& rt, const AppsDeps& deps)
    : rt_(rt), log_(deps.Log), artifacts_(deps.Artifacts), agent_(deps.Agent) {}

// Tries the handle itself, then _2 to _99. Nothing is reserved by the answer, so the creation lock
// must be held until the folder and the record exist.
Result<std::string> AppMaking::FreeHandle(const Context& ctx, const std::string& handle) {
  for (int n = 1; n <= 99; ++n) {
    std::string candidate = handle;
    if (n > 1) {
      std::string suffix = fmt::format("_{}", n);
      // Makes room for the suffix within the limit: a handle of 32 characters is cut to 30 before
      // _2 is added.
      if (candidate.size() + suffix.size() > kMaxHandle) {
        candidate.resize(kMaxHandle - suffix.size());
        while (!candidate.empty() && candidate.back() == '_') candidate.pop_back();
      }
      candidate += suffix;
    }
    auto taken = artifacts_.HandleTaken(ctx, candidate);
    if (!taken) return Fail(taken.error());
    if (*taken) continue;
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link counts as taken. A path that cannot
    // be examined is not reported as not_found either, and the candidate is passed over.
    if (fs::symlink_status(rt_.Root() + "/" + candidate, ec).type() != fs::file_type::not_found) continue;
    return candidate;
  }
  return Fail("no free name for this app");
}

// Obstacles come back as a Reason, not as an error. The lists stay empty when the runtime is
// unusable, but are still filled when a build tool is missing.
AppOptions AppMaking::Options(const Context& ctx, int64_t workspace_id, int64_t user_id) {
  AppOptions out;
  if (!rt_.Unusable().empty()) {
    out.Reason = rt_.Unusable();
    return out;
  }
  out.Available = true;
  std::vector<workshop::Requirement> reqs = rt_.Catalog()->Server.Requires;
  reqs.insert(reqs.end(), rt_.Catalog()->Screens.Requires.begin(), rt_.Catalog()->Screens.Requires.end());
  for (const workshop::ToolCheck& check : rt_.BuildTools().CheckAll(ctx, reqs)) {
    if (check.Ready) continue;
    out.Available = false;
    out.Reason = fmt::format("Building apps needs {} on this computer. {}", check.Requirement.Name, check.Reason);
    break;
  }
  // These values stand when the settings cannot be read; the failure then goes to the log and the
  // form is still offered.
  model::ArtifactSettings allowed{
      .WorkspaceID = workspace_id, .AllowMariaDB = true, .AllowPostgres = true, .AllowSQLite = true, .AllowAsk = true};
  if (auto settings = artifacts_.Settings(ctx, workspace_id)) {
    allowed = *settings;
  } else {
    log_.Warn().Err(settings.error()).Msg("read the app settings");
  }
  for (const workshop::Engine& engine : workshop::Engines()) {
    AppChoice choice{.Key = engine.Key, .Name = engine.Name, .Summary = engine.About, .Ready = true};
    const std::string_view key = engine.Key;
    // A key other than mariadb and postgres falls under the SQLite setting, so a further engine
    // needs its own case here.
    const bool allows = key == "mariadb"    ? allowed.AllowMariaDB
                        : key == "postgres" ? allowed.AllowPostgres
                                            : allowed.AllowSQLite;
    dbserver::Server* server = rt_.ServerFor(key);
    // The workspace's refusal takes precedence over the server's state, and the null test must
    // come before Unavailable is called.
    if (!allows) {
      choice.Reason = "Not offered in this workspace.";
    } else if (server == nullptr) {
      choice.Reason = fmt::format("{} is not part of this installation.", engine.Name);
    } else {
      choice.Reason = server->Unavailable();
    }
    choice.Ready = choice.Reason.empty();
    out.Databases.push_back(std::move(choice));
  }
  for (const workshop::Look& look : rt_.Catalog()->Looks) {
    out.Looks.push_back({look.Key, look.Name, look.Summary, look.Layout, look.Dark, look.Preview});
  }
  out.Sample = !rt_.Catalog()->Sample.empty();
  if (auto tools = rt_.Toolbox().ToolChoices(ctx, workspace_id, user_id, false)) {
    out.Tools = std::move(*tools);
  } else {
    log_.Warn().Err(tools.error()).Msg("read the tools an app may be given");
  }
  return out;
}

// Asks Options again instead of relying on what the form showed, so a choice withdrawn in the
// meantime is refused. An empty map means the request may go to Create.
std::map<std::string, std::string> AppMaking::Check(const Context& ctx, int64_t workspace_id, int64_t user_id,
                                                    const NewApp& req) {
  std::map<std::string, std::string> problems = NameProblems(req.Name, req.Description);
  if (base::RuneCount(req.Plan) > kMaxPlan) problems["plan"] = fmt::format("is at most {} characters", kMaxPlan);
  AppOptions options = Options(ctx, workspace_id, user_id);
  // The choices are not checked further, because their lists may be empty and would add misleading
  // problems. Problems already found in the texts are kept.
  if (!options.Available) {
    problems["database"] = options.Reason;
    return problems;
  }
  auto engine = std::ranges::find(options.Databases, req.Database, &AppChoice::Key);
  if (engine == options.Databases.end() || !engine->Ready) problems["database"] = "is not one this computer can run";
  if (std::ranges::find(options.Looks, req.Look, &AppLook::Key) == options.Looks.end()) {
    problems["look"] = "is not one of the looks";
  }
  if (!ChosenAppTools(options.Tools, req.Tools)) problems["tools"] = std::string(kAppToolsProblem);
  return problems;
}

// Lengths and the workspace's engine settings are not tested here, so Check has to come first.
Result<model::Artifact> AppMaking::Create(const Context& ctx, int64_t workspace_id, int64_t user_id,
                                          const NewApp& req) {
  if (!rt_.Unusable().empty()) return Fail(ErrAppsUnavailable);
  const workshop::Look* look = rt_.Catalog()->FindLook(req.Look);
  dbserver::Server* server = rt_.ServerFor(req.Database);
  if (look == nullptr || server == nullptr) return Fail("the app's choices are not available");
  const std::string name(TrimSpace(req.Name));

  // Held to the end of the method, so that two creations with the same name cannot both find one
  // handle free.
  std::lock_guard creating(rt_.Creating());
  auto fresh = Provisioned(ctx, *server, name);
  if (!fresh) return Fail(fresh.error());
  // From here the sealed copy carries the password. OPENSSL_cleanse is used because an ordinary
  // overwrite of memory that is not read again may be optimized away.
  OPENSSL_cleanse(fresh->Password.data(), fresh->Password.size());
  const std::string& handle = fresh->Handle;
  // Must equal the name Provisioned gave the database, or the undo would miss it: the handle shop
  // gives app_shop in both places.
  const std::string database = "app_" + handle;

  // What an undo does must finish even when the caller has gone.
  const Context undo_ctx = base::WithoutCancel(ctx);
  const std::string folder = rt_.Root() + "/" + handle;
  auto drop = [&] { Undone(log_, server->Drop(undo_ctx, database), "its database", handle); };
  auto remove_folder = [&] {
    std::error_code ec;
    fs::remove_all(folder, ec);
  };

  workshop::Spec spec{.Name = name, .Handle = handle, .Look = look, .Database = req.Database};
  if (auto made = workshop::Scaffold(*rt_.Catalog(), spec, folder); !made) {
    drop();
    return Fail(Errorf("make the app's folder: {}", made.error()));
  }
  model::Artifact app;
  app.WorkspaceID = workspace_id;
  app.UserID = user_id;
  app.Handle = handle;
  app.Name = name;
  app.Description = std::string(TrimSpace(req.Description));
  app.Brief = std::string(TrimSpace(req.Plan));
  app.Server = rt_.Catalog()->Server.Key;
  app.Database = req.Database;
  app.Look = look->Key;
  app.SecretsEnc = std::move(fresh->Sealed);
  // StoreNewApp runs this undo itself when it fails, so the branch below must not run it again.
  if (auto stored = StoreNewApp(ctx, app,
                                [&] {
                                  remove_folder();
                                  drop();
                                });
      !stored) {
    return Fail(stored.error());
  }
  if (auto kept = rt_.Toolbox().KeepNewTools(ctx, app, user_id, req.Tools); !kept) {
    // Undone in the reverse of the order of making: the record, then the folder, then the
    // database.
    Undone(log_, artifacts_.Delete(undo_ctx, app.ID), "its record", handle);
    remove_folder();
    drop();
    return Fail(kept.error());
  }
  // A missing brain does not stop the creation, since BrainOf makes one when it is called again
  // and finds none.
  if (auto brain = rt_.Chats().BrainOf(ctx, app, user_id); !brain) {
    log_.Warn().Err(brain.error()).Str("app", app.Handle).Msg("an app's brain could not be made");
  }
  auto conversation = rt_.Chats().NewConversation(ctx, app);
  if (!conversation) return Fail(conversation.error());
  if (auto recorded = artifacts_.SetSession(ctx, app.ID, conversation->ID); !recorded) {
    return Fail(recorded.error());
  }
  app.SessionID = conversation->ID;

  // The work gets its own copy of the app and its own context, as it may outlast this call. It
  // also holds a plain this, so the AppMaking must outlive it.
  rt_.InBackground([this, app](const Context& work) {
    auto up = rt_.Running().Up(work, app, true);
    if (up.Err) log_.Warn().Err(*up.Err).Str("app", app.Handle).Msg("a new app did not start");
  });
  return app;
}

// On success the plain password leaves in Fresh and is the caller's to wipe; on failure it is
// wiped here.
Result<AppMaking::Fresh> AppMaking::Provisioned(const Context& ctx, dbserver::Server& server, const std::string& name) {
  auto handle = FreeHandle(ctx, HandleFor(name));
  if (!handle) return Fail(handle.error());
  auto password = dbserver::NewPassword();
  if (!password) return Fail(password.error());
  Fresh out{.Handle = std::move(*handle), .Password = std::move(*password), .Sealed = {}};
  // The steps run inside a lambda so that their failures meet at one place below, where the
  // password is wiped.
  auto made = [&]() -> Result<> {
    auto keys = workshop::NewKeys();
    if (!keys) return Fail(keys.error());
    auto sealed = rt_.SealSecrets({out.Password, keys->Identity, keys->Pass});
    // Wiped before the outcome of the sealing is looked at, so the plain keys go in either case.
    // Sealing also comes before the server is touched, so its failure leaves no database behind.
    OPENSSL_cleanse(keys->Identity.data(), keys->Identity.size());
    OPENSSL_cleanse(keys->Pass.data(), keys->Pass.size());
    if (!sealed) return Fail(sealed.error());
    out.Sealed = std::move(*sealed);
    if (auto up = server.Ensure(ctx); !up) {
      return Fail(Errorf("start the database apps keep their data in: {}", up.error()));
    }
    return server.Provision(ctx, "app_" + out.Handle, out.Password);
  }();
  if (!made) {
    OPENSSL_cleanse(out.Password.data(), out.Password.size());
    return Fail(made.error());
  }
  return out;
}

// Fills in the port, which the record needs, and stores the app. When an error is returned, undo
// has already run once; on success it is not called.
Result<> AppMaking::StoreNewApp(const Context& ctx, model::Artifact& app, const std::function<void()>& undo) {
  auto port = apprunner::FreePort(0);
  if (!port) {
    undo();
    return Fail(port.error());
  }
  app.Port = *port;
  if (auto stored = artifacts_.Create(ctx, app); !stored) {
    undo();
    return Fail(stored.error());
  }
  return {};
}

Result<model::Brain> AppChats::BrainOf(const Context& ctx, const model::Artifact& app, int64_t user_id) {
  auto found = brains_.AppBrain(ctx, app.ID);
  if (found) found->App = app.Name;
  // Errors other than ErrNotFound end here, because a failed lookup does not show that the app has
  // no brain.
  if (found || !base::Is(found.error(), store::ErrNotFound)) return found;
  auto author = rights_.Acting(ctx, user_id);
  if (!author) return Fail(author.error());
  std::string slug = "app-" + app.Handle;
  std::ranges::replace(slug, '_', '-');
  // The handle shop_list with ID 7 gives app-shop-list, then app-shop-list-7.
  const std::string slugs[] = {slug, fmt::format("{}-{}", slug, app.ID)};
  for (const std::string& candidate : slugs) {
    model::Brain brain;
    brain.WorkspaceID = app.WorkspaceID;
    brain.ArtifactID = app.ID;
    brain.Name = app.Name;
    brain.Slug = candidate;
    brain.Description = fmt::format(
        "What the agent knows about {} while building it: what is built and how it fits, what was decided and why, "
        "and what is left.",
        app.Name);
    auto made = brains_.CreateBrain(ctx, brain, *author);
    if (made) {
      brain.App = app.Name;
      return brain;
    }
    if (!base::Is(made.error(), store::ErrConflict)) return Fail(made.error());
    // A conflict can mean that another call has just made this app's brain or that the slug
    // belongs to something else. A brain found now is returned; ErrNotFound moves on to the next
    // slug.
    auto again = brains_.AppBrain(ctx, app.ID);
    if (again) again->App = app.Name;
    if (again || !base::Is(again.error(), store::ErrNotFound)) return again;
  }
  return Fail(Errorf("name the brain of {}: {} is taken", app.Handle, slug));
}

// The session belongs to the app's owner, for whom the profile is resolved, and ArtifactID ties it
// to the app.
Result<model::AgentSession> AppChats::NewConversation(const Context& ctx, const model::Artifact& app) {
  auto profile = resolve_profile_(ctx, {.WorkspaceID = app.WorkspaceID, .UserID = app.UserID, .Channel = "chat"});
  if (!profile) return Fail(profile.error());
  model::AgentSession session;
  session.WorkspaceID = app.WorkspaceID;
  session.UserID = app.UserID;
  session.AgentID = profile->AgentID;
  session.WorkflowVersionID = profile->WorkflowVersionID;
  session.ArtifactID = app.ID;
  session.ArtifactMode = "develop";
  session.Channel = "chat";
  session.Title = app.Name;
  if (auto stored = agent_.CreateSession(ctx, session); !stored) return Fail(stored.error());
  return session;
}

}  // namespace kuv::app
