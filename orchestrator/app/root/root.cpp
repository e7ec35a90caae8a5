// The composition root: every service of the server, built in the order
// they depend on each other (see root.h).
#include "app/root/root.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "agent/delegation.h"
#include "agent/runner.h"
#include "app/agents.h"
#include "app/agentwork.h"
#include "app/app.h"
#include "app/apps.h"
#include "app/appworkshop.h"
#include "app/attachments.h"
#include "app/background.h"
#include "app/chatfiles.h"
#include "app/chathistory.h"
#include "app/chatlist.h"
#include "app/conversations.h"
#include "app/customtools.h"
#include "app/dashboards.h"
#include "app/fleet.h"
#include "app/fleets.h"
#include "app/groups.h"
#include "app/health.h"
#include "app/hub.h"
#include "app/inputs.h"
#include "app/knowledge.h"
#include "app/livedashboard.h"
#include "app/livepeers.h"
#include "app/lookback.h"
#include "app/machinetrust.h"
#include "app/mcpservers.h"
#include "app/mcpsurface.h"
#include "app/oauthclients.h"
#include "app/people.h"
#include "app/permissions.h"
#include "app/runbooks.h"
#include "app/said.h"
#include "app/seeding.h"
#include "app/setupstate.h"
#include "app/signin.h"
#include "app/toolkit.h"
#include "app/toolsignin.h"
#include "app/transfer/transfer.h"
#include "app/transfer/transferapps.h"
#include "app/uploads.h"
#include "app/vendors.h"
#include "app/workflows.h"
#include "app/workspaces.h"
#include "app/workspacetools.h"
#include "app/zones.h"
#include "base/context.h"
#include "config/config.h"
#include "datasource/drivers/drivers.h"
#include "datasource/query/template.h"
#include "dbserver/dbserver.h"
#include "dbserver/mariadb.h"
#include "dbserver/postgres.h"
#include "dbserver/sqlite.h"
#include "events/bus.h"
#include "events/event.h"
#include "link/link.h"
#include "logging/logging.h"
#include "oauth/service.h"
#include "provider/gateway.h"
#include "queue/queue.h"
#include "run/manager.h"
#include "sqlguard/mysql/analyzer.h"
#include "sqlguard/oracle/analyzer.h"
#include "sqlguard/postgres/analyzer.h"
#include "sqlguard/sqlite/analyzer.h"
#include "sqlguard/sqlserver/analyzer.h"
#include "state/memory.h"
#include "store/modellibrary/modellibrary.h"
#include "store/store.h"
#include "tool/registry.h"
#include "tools/delegation/delegation.h"
#include "tools/email/sending.h"
#include "tools/machine/machines.h"
#include "tools/source.h"
#include "workshop/cage.h"
#include "workshop/catalog.h"
#include "workshop/toolchain.h"

namespace kuv::app {

using base::Context;
using base::Errorf;
using base::Fail;
using base::Result;

namespace {

constexpr size_t kStateKeys = 10000;

// The gateway's credential opener: the vendors' VendorCredentials.
class CredentialOpener final : public provider::CredentialOpener {
 public:
  explicit CredentialOpener(App& a) : a_(a) {}
  Result<std::string> VendorCredentials(const Context& ctx, int64_t workspace_id, int64_t vendor_id) override {
    return a_.AI->VendorCredentials(ctx, workspace_id, vendor_id);
  }
  Result<std::string> CredentialsOf(const Context&, int64_t, const model::AIVendor& vendor) override {
    return a_.AI->OpenCredentials(vendor);
  }

 private:
  App& a_;
};

// The kept SQLite files the query tools open, found in the App's store of
// databases.
class KeptDatabases final : public datasource::query::KeptFiles {
 public:
  explicit KeptDatabases(const filestore::Store& store) : store_(store) {}
  Result<std::string> Path(int64_t workspace_id, const std::string& file_id) override {
    return store_.Path(workspace_id, file_id);
  }

 private:
  const filestore::Store& store_;
};

// The registry of the desktop links as the App's users see it.
class LinkSeam final : public LinkRegistry {
 public:
  explicit LinkSeam(std::shared_ptr<link::Registry> registry) : registry_(std::move(registry)) {}
  LinkAccess Authenticate(std::string_view token) const override {
    link::Access a = registry_->Authenticate(token);
    return LinkAccess{a.UserID, a.WorkspaceID, a.DeviceID, a.ExpiresAt, a.Accepted};
  }
  const std::vector<std::string>& OriginHosts() const override { return registry_->OriginHosts(); }

 private:
  std::shared_ptr<link::Registry> registry_;
};

// The tools' permission check, in the workspace of the call.
class ToolAuthorizer final : public tool::Authorizer {
 public:
  explicit ToolAuthorizer(Permissions& rights) : rights_(rights) {}
  Result<bool> Authorize(const Context& ctx, int64_t user_id, int64_t workspace_id,
                         std::string_view permission) override {
    return rights_.Authorize(ctx, Access{user_id, workspace_id, std::nullopt}, permission);
  }

 private:
  Permissions& rights_;
};

std::string WithoutTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Stops the runtime with the App's other services.
class StopsApps final : public Stoppable {
 public:
  explicit StopsApps(std::shared_ptr<AppsRuntime> apps) : apps_(std::move(apps)) {}
  void Stop() override { apps_->Stop(); }

 private:
  std::shared_ptr<AppsRuntime> apps_;
};

// A socket listening on a free loopback port, and that port.
std::pair<int, int> ListenOnLoopback() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {-1, 0};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, SOMAXCONN) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return {-1, 0};
  }
  return {fd, ntohs(addr.sin_port)};
}

// The apps runtime and what it builds and runs apps with; null when the
// configuration names no apps folder. The runtime is made also when apps
// cannot run here (it then says why), and is stopped with the server.
std::shared_ptr<AppsRuntime> BuildApps(const AppsDeps& deps) {
  const config::Config& cfg = deps.Config;
  if (cfg.AppsDir.empty()) return nullptr;
  const logging::Logger& log = deps.Log;
  AppsParts parts;
  parts.Toolchain = std::make_shared<workshop::Toolchain>(workshop::CarriedDirs(cfg.GoBundleDir, cfg.NodeBundleDir));

  const std::string servers = cfg.AppsDir + "/.servers";
  if (!cfg.PersonalBundleDir.empty()) {
    auto maria = dbserver::MariaDBServer::New(cfg.PersonalBundleDir, servers + "/mariadb", log);
    if (maria) {
      parts.Servers.emplace("mariadb", std::move(*maria));
    } else {
      log.Error().Err(maria.error()).Msg("the database server of apps could not be prepared");
    }
  }
  if (!cfg.PostgresBundleDir.empty()) {
    parts.Servers.emplace(
        "postgres", std::make_unique<dbserver::PostgresServer>(dbserver::ProgramsIn(cfg.PostgresBundleDir + "/bin"),
                                                               servers + "/postgres", log));
  }
  parts.Servers.emplace("sqlite", std::make_unique<dbserver::SQLiteServer>(servers + "/sqlite"));

  // Apps reach the server on a port of their own, which answers only their
  // requests: the main port answers everything a signed-in person may do,
  // and on the personal edition signs in whoever asks from this computer.
  std::tie(parts.CallbackFD, parts.CallbackPort) = ListenOnLoopback();
  if (parts.CallbackFD < 0) log.Error().Msg("the port apps reach the server at could not be had");

  parts.Unusable = workshop::CageUnavailable();
  if (parts.Unusable.empty()) {
    auto catalog = workshop::LoadCatalog(cfg.AppTemplatesDir);
    if (catalog) {
      parts.Catalog = std::move(*catalog);
    } else {
      log.Error().Err(catalog.error()).Str("dir", cfg.AppTemplatesDir).Msg("the app templates could not be read");
      parts.Unusable = std::string(kNoTemplates);
    }
  }
  auto rt = std::make_shared<AppsRuntime>(deps, std::move(parts));
  if (deps.StopAtShutdown) deps.StopAtShutdown(std::make_shared<StopsApps>(rt));
  return rt;
}

}  // namespace

App::App(const config::Config& cfg, logging::Logger log, store::Store& st, crypto::Keyring keyring,
         filestore::Store files, filestore::Store databases)
    : Config(cfg),
      Log(std::move(log)),
      Store(st),
      Tools(std::make_shared<tool::Registry>()),
      Templates(std::make_shared<tool::TemplateRegistry>()),
      OAuth(std::make_shared<oauth::Service>(st.OAuth(), st.Users(), st.Workspaces(),
                                             WithoutTrailingSlashes(cfg.BaseURL))),
      Sessions(cfg.SessionSecret),
      Tokens(cfg.SessionSecret),
      Rights(std::make_shared<Permissions>(st.Users(), st.Sessions(), Tokens, Log)),
      Keyring(std::move(keyring)),
      Files(std::move(files)),
      Databases(std::move(databases)),
      State(std::make_shared<state::Memory>(kStateKeys, base::SystemClock())),
      Said(std::make_shared<app::Said>(State)),
      fleet_events_(cfg.VerboseEvents ? Log.With("ev", "fleet") : logging::Logger()) {}

Result<std::unique_ptr<App>> App::New(const config::Config& cfg, store::Store& st, logging::Logger log) {
  if (cfg.SessionSecretGenerated) {
    log.Warn().Msg("KUV_SESSION_SECRET not set; using a per-boot secret (sessions reset on restart)");
  }
  if (cfg.EncryptionKeysGenerated) {
    log.Warn().Msg(
        "KUV_ENCRYPTION_KEYS not set; using a per-boot key (stored credentials become unreadable after a restart)");
  }
  auto ring = crypto::ParseKeyring(cfg.EncryptionKeys, cfg.EncryptionPrimaryKeyID);
  if (!ring) return Fail(Errorf("encryption keys: {}", ring.error()));
  auto files = filestore::New(cfg.UploadDir);
  if (!files) return Fail(Errorf("upload directory: {}", files.error()));
  auto databases = filestore::New(files->Root() + "/databases");
  if (!databases) return Fail(Errorf("database directory: {}", databases.error()));

  std::unique_ptr<App> a(new App(cfg, log, st, std::move(*ring), std::move(*files), std::move(*databases)));
  a->Zones = std::make_shared<PersonZones>(st.Settings(), log);
  a->Uploads = std::make_shared<UploadedFiles>(st.Attachments(), a->Files, log);
  a->Timeline = std::make_shared<TimelineView>(*a->Rights, a->Tools, st.Attachments(), log);
  a->ReadBack = std::make_shared<LookBacks>(LookBackStore{.Store = st, .Files = a->Files, .Log = log});

  a->Fleet = std::make_shared<InferenceMachines>(
      st.Nodes(), st.NodeAuthority(), st.NodeJoin(), store::modellibrary::Of(st), st.AIModels(), st.Vendors(),
      st.Workspaces(), st.Jobs(), a->Keyring, a->Queue, *a->Rights, log, a->fleet_events_);
  a->AI = std::make_shared<Vendors>(st.Vendors(), st.AIModels(), a->Keyring, a->Gateway, log);
  a->Accounts = std::make_shared<SignIn>(a->Config, st.Users(), st.Workspaces(), st.Settings(), st.Sessions(),
                                         a->Tokens, a->Sockets, log);
  a->Gateway = provider::NewGateway(agent::StoreModelLookup(st), std::make_shared<CredentialOpener>(*a));
  a->Gateway->UseMachineClient(
      [fleet = a->Fleet.get()](int64_t machine_id) { return fleet->MachineClient(machine_id); });

  App* self = a.get();
  const std::vector<std::string> hosts = OriginHosts(cfg.AllowedOrigins);
  a->Links = std::make_shared<link::Registry>(
      [rights = a->Rights](std::string_view token) {
        LinkAccess who = rights->CheckLinkToken(token);
        return link::Access{who.UserID, who.WorkspaceID, who.DeviceID, who.ExpiresAt, who.Accepted};
      },
      hosts, log);
  a->Link = std::make_shared<LinkSeam>(a->Links);

  a->permissions_ = std::make_unique<ToolAuthorizer>(*a->Rights);
  link::Registry* computers = a->Links.get();
  a->Computers = a->Links;
  // Made before the sources, which hand the pictures to the computer tools.
  a->Reading = std::make_shared<Attachments>(*a->Gateway, st.Attachments(), st.Agents(), a->Files, log);
  a->Pictures = std::make_shared<PictureReader>(*a->Reading, st.Attachments(), st.Agents(), a->Files);
  a->Sources = std::make_shared<tools::Sources>();
  AddToolSources(
      *a->Sources,
      tools::Deps{
          .Store = st,
          .Authorizer = *a->permissions_,
          .Machines = a->Computers.get(),
          .Pictures = a->Pictures.get(),
          .Zone = [zones = a->Zones](const Context& ctx, int64_t user_id) { return zones->PersonZone(ctx, user_id); },
      },
      [self]() -> tools::delegation::BackgroundWork* { return self->Background.get(); },
      [read_back = a->ReadBack] { return read_back->GatewayLookBack(); });
  if (auto registered = a->Sources->Register(*a->Tools); !registered) {
    return Fail(Errorf("register tools: {}", registered.error()));
  }

  // Database tools: every driver and every SQL analyzer is known before the
  // first query tool is bound.
  datasource::drivers::RegisterAll();
  sqlguard::mysql::Register();
  sqlguard::postgres::Register();
  sqlguard::sqlite::Register();
  sqlguard::oracle::Register();
  sqlguard::sqlserver::Register();
  a->kept_databases_ = std::make_unique<KeptDatabases>(a->Databases);
  AddToolTemplates(
      *a->Templates,
      TemplateDeps{
          .Machines = computers,
          .KeptDatabases = a->kept_databases_.get(),
          .Zones = [zones = a->Zones](const Context& ctx, int64_t user_id) { return zones->PersonZone(ctx, user_id); },
          .Uploads = tools::email::UploadsBy(
              [uploads = a->Uploads](const Context& ctx, int64_t workspace_id, int64_t user_id, std::string_view id) {
                return uploads->UploadOf(ctx, workspace_id, user_id, id);
              },
              ErrNoSuchUpload, ErrUploadGone),
          .StopAtShutdown = [self](std::shared_ptr<Stoppable> s) { self->AddStoppable(std::move(s)); },
      });

  a->Custom = std::make_shared<CustomTools>(
      st.Tools(), a->Templates, a->Keyring, a->Databases, cfg.DatabaseMaxMB,
      std::make_shared<ToolSignIns>(st.Tools(), st.Users(), a->Templates, a->Keyring, log, cfg.BaseURL), log);

  a->Usage = std::make_shared<Dashboards>(
      st.Settings(), st.Stats(), a->State,
      [zones = a->Zones](const Context& ctx, int64_t user_id) { return zones->PersonZone(ctx, user_id); }, log);
  a->Library = std::make_shared<Knowledge>(st.Brains(), st.Skills(), log);
  a->Seeds = std::make_shared<Seeding>(st.Tools(), st.Workspaces(), st.Brains(), st.Agents(), st.Roles(), st.Groups(),
                                       a->Tools, log);
  // After the tool templates and the SSH pool, so that shut-down stops the
  // apps after the SSH connections are closed.
  a->Apps = BuildApps(AppsDeps{
      .Config = a->Config,
      .Log = log,
      .Keyring = a->Keyring,
      .Artifacts = st.Artifacts(),
      .Agent = st.Agent(),
      .Brains = st.Brains(),
      .Groups = st.Groups(),
      .Tools = st.Tools(),
      .Users = st.Users(),
      .Workspaces = st.Workspaces(),
      .Rights = *a->Rights,
      .Custom = a->Custom,
      .Gateway = a->Gateway,
      .Templates = a->Templates,
      .Computers = a->Computers,
      .WS = a->WS,
      .Runs = a->Runs,
      .ResolveProfile = [self](const Context& ctx,
                               const ProfileRequest& req) { return self->Inputs->ResolveProfile(ctx, req); },
      .StopAtShutdown = [self](std::shared_ptr<Stoppable> s) { self->AddStoppable(std::move(s)); },
  });
  auto runner = agent::Runner::New(st, agent::RunnerOptions{
                                           .Models = agent::ResolverOf(a->Gateway),
                                           .Log = log,
                                           .CardSecret = cfg.SessionSecret,
                                           .Attachments = a->Reading,
                                       });
  if (!runner) return Fail(runner.error());
  a->Agent = std::move(*runner);
  a->Agent->UseDelegations(agent::StandardHandoffs(*a->Agent));
  a->Runs = std::make_shared<run::Manager>(st, a->Agent, a->Said, log);
  a->Background = std::make_shared<BackgroundAgents>(BackgroundAgents::Deps{
      .Log = log,
      .Store = st,
      .Queue = a->Queue,
      .WS = a->WS,
      .Bus = a->Bus,
      .Runs = a->Runs,
      .Agent = a->Agent,
      .Watch = a->Watch,
      .Inputs = a->Inputs,
      .Zones = a->Zones,
      .Activity = a->Activity,
      .Sockets = a->Sockets,
      .FleetRuns = a->FleetRuns,
      .SessionSecret = a->Config.SessionSecret,
  });
  a->FleetRuns = std::make_shared<app::Fleets>(app::Fleets::Deps{
      .Log = a->Log,
      .Store = st,
      .Queue = a->Queue,
      .WS = a->WS,
      .Bus = a->Bus,
      .Runs = a->Runs,
      .Agent = a->Agent,
      .Watch = a->Watch,
      .Inputs = a->Inputs,
      .Zones = a->Zones,
      .Activity = a->Activity,
      .Background = a->Background,
      .FleetEvents = a->fleet_events_,
  });
  a->Watch = std::make_shared<AgentWatch>(AgentWatch::Deps{
      .Log = log,
      .Store = st,
      .Timeline = *a->Timeline,
      .Sockets = a->Sockets,
      .Bus = a->Bus,
      .Queue = a->Queue,
  });

  auto hub = std::make_shared<LiveHub>(
      log, [rights = a->Rights](std::string_view token) { return rights->CheckAccessToken(token); }, hosts);
  a->WS = hub;
  a->Sockets = hub;
  a->MCP = std::make_shared<MCPConnections>(st.MCPServers(), st.Tools(), a->Keyring, *a->WS, log,
                                            MCPConnections::Settings{
                                                .BaseURL = cfg.BaseURL,
                                                .ClientMetadataURL = cfg.MCPClientMetadataURL,
                                                .Local = cfg.Personal || cfg.Dev,
                                                .HostedClientMetadataURL = KUV_MCP_HOSTED_CLIENT_METADATA_URL,
                                            });
  a->Bus = std::make_shared<events::Bus>(log);
  a->Inputs = std::make_shared<TurnInputs>(TurnInputs::Deps{
      .Config = a->Config,
      .Log = log,
      .Store = st,
      .Tools = a->Tools,
      .Sources = a->Sources,
      .MCP = a->MCP,
      .Custom = a->Custom,
      .Queue = a->Queue,
      .Zones = *a->Zones,
      .ReadBack = *a->ReadBack,
      .AppTools = [self](const Context& ctx, tool::Loadout& loadout,
                         const ProfileRequest& req) { return AppendAppTools(self->Apps.get(), ctx, loadout, req); },
  });
  a->Activity = std::make_shared<ChatActivity>(ChatActivity::Deps{
      .Log = log,
      .Conversations = st.Agent(),
      .Delegations = st.Delegations(),
      .Models = st.AIModels(),
      .Agents = st.Agents(),
      .Attachments = st.Attachments(),
      .Rights = *a->Rights,
      .Runs = *a->Runs,
      .Agent = *a->Agent,
      .WS = a->WS,
      .Zones = *a->Zones,
      .Profile = [inputs = a->Inputs](const Context& ctx,
                                      const ProfileRequest& req) { return inputs->ResolveProfile(ctx, req); },
      .OfferPercent = cfg.ContextWarnPercent,
  });

  a->Live = std::make_shared<LiveDashboard>(
      log,
      LiveDashboard::Sources{
          .Connected = [self](int64_t ws) { return self->Sockets->Connected(ws); },
          .Running = [self](int64_t ws) { return self->Runs->Running(ws); },
          .Waiting = [self](const Context& ctx, int64_t ws) { return self->Store.Stats().WaitingApproval(ctx, ws); },
          // The figures are this process's own: each process tells its own
          // sockets.
          .Broadcast = [here = hub.get()](int64_t ws, std::string_view topic,
                                          base::Json payload) { here->BroadcastHere(ws, topic, payload); },
      });

  a->WS->OnChange([bus = a->Bus](int64_t ws) { bus->Publish(events::PresenceChanged{.WorkspaceID = ws}); });
  a->Runs->OnTurnChange([bus = a->Bus](bool started, int64_t ws) {
    if (started) {
      bus->Publish(events::TurnStarted{.WorkspaceID = ws});
    } else {
      bus->Publish(events::TurnEnded{.WorkspaceID = ws});
    }
  });
  // What the person's clients hear around a turn, and compaction.
  a->Activity->HookTurns();
  return a;
}

namespace root {

RouteServices::RouteServices(App& app)
    : people_(std::make_unique<app::People>(app.Store, app.Sockets, app.Log)),
      groups_(std::make_unique<GroupsAndRoles>(app.Store)),
      workspaces_(std::make_unique<app::Workspaces>(app.Store, *app.Seeds, app.Config.Personal, app.Sockets, app.Log)),
      setup_(std::make_unique<SetupState>(app.Store, app.Config.Personal, app.Config.PersonalOwnerEmail, app.Log)),
      clients_(std::make_unique<OAuthClients>(app.Store, *app.OAuth, app.Sessions, app.Log)),
      conversations_(
          std::make_unique<app::Conversations>(app::Conversations::Deps{.Log = app.Log,
                                                                        .SessionSecret = app.Config.SessionSecret,
                                                                        .Store = app.Store,
                                                                        .Inputs = *app.Inputs,
                                                                        .Zones = *app.Zones,
                                                                        .Timeline = *app.Timeline,
                                                                        .Activity = *app.Activity,
                                                                        .Runs = app.Runs,
                                                                        .Background = app.Background,
                                                                        .FleetRuns = app.FleetRuns,
                                                                        .Watch = app.Watch,
                                                                        .Gateway = app.Gateway,
                                                                        .Tools = app.Tools,
                                                                        .Templates = app.Templates,
                                                                        .Peers = app.Peers,
                                                                        .Said = app.Said,
                                                                        .Apps = app.Apps})),
      chat_list_(std::make_unique<app::ChatList>(app.Store, *app.Runs, *app.Background)),
      chat_history_(std::make_unique<app::ChatHistory>(app.Store)),
      chat_files_(std::make_unique<app::ChatFiles>(app.Store, app.Files, *app.Reading)),
      runbooks_(std::make_unique<app::Runbooks>(app::Runbooks::Deps{.Store = app.Store,
                                                                    .Templates = app.Templates,
                                                                    .Tools = app.Tools,
                                                                    .Sources = app.Sources,
                                                                    .Inputs = *app.Inputs,
                                                                    .ReadBack = *app.ReadBack})),
      surface_(std::make_unique<MCPSurface>(MCPSurfaceDeps(app.Store, *app.OAuth, *app.Rights, *app.Inputs, app.Log))),
      agents_(std::make_unique<app::Agents>(app.Store, app.Log)),
      workflows_(std::make_unique<app::Workflows>(app.Store)),
      tools_(std::make_unique<WorkspaceTools>(app.Store)),
      apps_(app.Apps ? transfer::RuntimeApps(*app.Apps, app.Store, app.Log) : transfer::NoApps()),
      transfers_(std::make_unique<transfer::Transfers>(transfer::Deps{.Store = app.Store,
                                                                      .AI = *app.AI,
                                                                      .Library = *app.Library,
                                                                      .Custom = *app.Custom,
                                                                      .MCP = *app.MCP,
                                                                      .Templates = *app.Templates,
                                                                      .Keyring = app.Keyring,
                                                                      .Apps = *apps_,
                                                                      .Log = app.Log})),
      health_(std::make_unique<app::Health>(app.Store)) {}

RouteServices::~RouteServices() = default;

Result<> ShareLive(const Context& ctx, App& a) {
  auto* hub = dynamic_cast<LiveHub*>(a.Sockets.get());
  if (a.Nats == nullptr || hub == nullptr) return {};
  // A row that cannot be read is taken as still running: the copy waits
  // for its run's frames.
  auto running = [&st = a.Store](const Context& c, const model::Run& row) {
    auto now = st.Runs().GetByUID(c, row.WorkspaceID, row.UID);
    return !now || now->Status == "running";
  };
  auto peers = std::make_shared<LivePeers>(*a.Nats, running, a.Store.Leases().Mine(), a.Log);
  if (auto r = peers->Start(ctx, *hub, *a.Said, *a.Runs); !r) return r;
  a.Peers = std::move(peers);
  a.Runs->SharesWith(a.Peers);
  return {};
}

}  // namespace root

}  // namespace kuv::app
