#include "app/app.h"
#include "app/said.h"

#include "agent/delegation.h"
#include "app/machinetrust.h"

#include "app/hub.h"
#include "app/toolkit.h"

#include <boost/url/parse.hpp>

#include "agent/runner.h"
#include "app/agentwork.h"
#include "app/apps.h"
#include "app/appworkshop.h"
#include "app/attachments.h"
#include "app/background.h"
#include "app/customtools.h"
#include "app/dashboards.h"
#include "app/fleet.h"
#include "app/fleets.h"
#include "app/inputs.h"
#include "app/knowledge.h"
#include "app/livedashboard.h"
#include "app/lookback.h"
#include "app/mcpservers.h"
#include "app/permissions.h"
#include "app/seeding.h"
#include "app/signin.h"
#include "app/toolsignin.h"
#include "app/uploads.h"
#include "app/vendors.h"
#include "app/zones.h"
#include "apprunner/runner.h"
#include "base/context.h"
#include "config/config.h"
#include "crypto/bcrypt.h"
#include "datasource/drivers/drivers.h"
#include "datasource/query/template.h"
#include "events/bus.h"
#include "events/event.h"
#include "link/link.h"
#include "logging/logging.h"
#include "oauth/service.h"
#include "provider/gateway.h"
#include "provider/outbound/client.h"
#include "queue/natsqueue.h"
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

namespace kuv::app {

using base::Context;
using base::Errorf;
using base::Fail;
using base::Result;

const base::Error ErrCredentialsUnreadable = base::Error::Sentinel("vendor credentials cannot be decrypted");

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

}  // namespace

const std::vector<std::string>& DefaultTools() {
  static const std::vector<std::string> tools = {"current_time", "list_models", "set_model_status"};
  return tools;
}

std::vector<std::string> OriginHosts(const std::vector<std::string>& origins) {
  std::vector<std::string> hosts;
  hosts.reserve(origins.size());
  for (const auto& origin : origins) {
    auto url = boost::urls::parse_uri_reference(origin);
    if (!url || url->encoded_host().empty()) continue;
    hosts.emplace_back(url->encoded_host_and_port());
  }
  return hosts;
}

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

App::~App() {
  // The turns' hooks and the background agents use this App: they end
  // before any of it goes, and the background compactions after them.
  if (Background) Background->Shutdown();
  if (Runs) Runs->Stop();
  if (Activity) Activity->StopCompactions();
}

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
  a->Apps = AppsRuntime::SetUp(AppsDeps{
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

Result<> App::ConnectQueue(const Context& ctx) {
  auto connected = queue::Connect(ctx, Config.NATSURL);
  if (!connected) return Fail(connected.error());
  Nats = connected->get();
  Queue = std::move(*connected);
  return {};
}

void App::RunLiveDashboard(const Context& ctx) {
  auto stop = Live->Listen(*Bus);
  Live->Run(ctx);
  stop();
}

void App::Shutdown() {
  if (Activity) Activity->StopCompactions();
  for (const auto& service : stoppable_) service->Stop();
}

}  // namespace kuv::app
