// The composition root: every service of the server, built in the order
// they depend on each other (see root.h).
#include "app/root/root.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <mutex>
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
#include "app/apprunning.h"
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
#include "app/slot.h"
#include "app/timeline.h"
#include "app/toolkit.h"
#include "app/toolsignin.h"
#include "app/transfer/transfer.h"
#include "app/transfer/transferapps.h"
#include "app/turnhooks.h"
#include "app/uploads.h"
#include "app/vendors.h"
#include "app/workflows.h"
#include "app/workspaces.h"
#include "app/workspacetools.h"
#include "app/zones.h"
#include "apprunner/runner.h"
#include "auth/session.h"
#include "auth/tokens.h"
#include "base/context.h"
#include "config/config.h"
#include "crypto/keyring.h"
#include "datasource/drivers/drivers.h"
#include "datasource/query/template.h"
#include "dbserver/dbserver.h"
#include "dbserver/mariadb.h"
#include "dbserver/postgres.h"
#include "dbserver/sqlite.h"
#include "events/bus.h"
#include "events/event.h"
#include "filestore/filestore.h"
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
#include "store/delegations/delegations.h"
#include "store/modellibrary/modellibrary.h"
#include "store/store.h"
#include "tool/registry.h"
#include "tools/delegation/delegation.h"
#include "tools/email/sending.h"
#include "tools/machine/machines.h"
#include "tools/source.h"
#include "workshop/build.h"
#include "workshop/cage.h"
#include "workshop/catalog.h"
#include "workshop/toolchain.h"

namespace kuv::app {

using base::Context;
using base::Errorf;
using base::Fail;
using base::Result;

namespace {

// Given to the one state::Memory that New makes. Said and Dashboards both get that same memory, so
// the figure counts for the two together and not for each.
constexpr size_t kStateKeys = 10000;

// The gateway's credential opener: the vendors' VendorCredentials. The
// vendors are made after the gateway, which they hold.
class CredentialOpener final : public provider::CredentialOpener {
 public:
  // The slot may still be empty when it is handed over. New attaches the vendors right after they
  // are made, and this copy must share the filled place, so no credential may be asked for before
  // that attach.
  explicit CredentialOpener(Slot<Vendors> vendors) : vendors_(std::move(vendors)) {}
  Result<std::string> VendorCredentials(const Context& ctx, int64_t workspace_id, int64_t vendor_id) override {
    return vendors_->VendorCredentials(ctx, workspace_id, vendor_id);
  }
  // The vendor row is already in hand here, so the context and the workspace id are not passed on;
  // VendorCredentials above needs them because it has ids alone.
  Result<std::string> CredentialsOf(const Context&, int64_t, const model::AIVendor& vendor) override {
    return vendors_->OpenCredentials(vendor);
  }

 private:
  Slot<Vendors> vendors_;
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
  // A reference, not a copy: the store must outlive this object. Core declares Databases before
  // its KeptDatabases member, so the store is destroyed after it.
  const filestore::Store& store_;
};

// The registry of the desktop links as the App's users see it.
class LinkSeam final : public LinkRegistry {
 public:
  explicit LinkSeam(std::shared_ptr<link::Registry> registry) : registry_(std::move(registry)) {}
  LinkAccess Authenticate(std::string_view token) const override {
    link::Access a = registry_->Authenticate(token);
    // Filled by position: the five values must stay in the order in which LinkAccess declares its
    // fields. New does the opposite conversion, from LinkAccess to link::Access, in the same
    // order, so a field added to either type touches both places.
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
    // User and workspace come from the call itself, and the third field of Access stays empty. The
    // answer, or the error, of Permissions is handed back unchanged, so tools and the rest of the
    // server follow the same rights.
    return rights_.Authorize(ctx, Access{user_id, workspace_id, std::nullopt}, permission);
  }

 private:
  Permissions& rights_;
};

// Works on its own copy, so the configuration keeps its text. For example "base/chat//" becomes
// "base/chat", and "///" becomes the empty string, which the empty check keeps from being read
// past its start.
std::string WithoutTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Stops the runtime with the App's other services.
class StopsApps final : public Stoppable {
 public:
  // Shares ownership of the runtime: the list in Core keeps it alive until it has been stopped,
  // whoever else lets go of it first.
  explicit StopsApps(std::shared_ptr<AppsRuntime> apps) : apps_(std::move(apps)) {}
  void Stop() override { apps_->Stop(); }

 private:
  std::shared_ptr<AppsRuntime> apps_;
};

// A socket listening on a free loopback port, and that port.
std::pair<int, int> ListenOnLoopback() {
  // SOCK_CLOEXEC closes the descriptor in any program this process executes, so the apps and
  // database servers it starts do not inherit the listening socket.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {-1, 0};
  // The zeroed address leaves sin_port at 0, which asks the kernel to choose a free port.
  // INADDR_LOOPBACK keeps the socket reachable from this computer alone.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The order matters: bind fixes the port, listen opens it, and getsockname then overwrites addr
  // with the address really bound, which is the one place the chosen port can be read. A failure
  // at any of the three closes the descriptor before returning.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, SOMAXCONN) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return {-1, 0};
  }
  // The port is kept in network byte order. If the kernel chose 40001 (0x9C41), a little-endian
  // machine would read the raw field as 0x419C, which is 16796; ntohs gives 40001 back. The caller
  // now owns the descriptor.
  return {fd, ntohs(addr.sin_port)};
}

// The apps runtime and what it builds and runs apps with; null when the
// configuration names no apps folder. The runtime is made also when apps
// cannot run here (it then says why), and is stopped with the server.
std::shared_ptr<AppsRuntime> BuildApps(const AppsDeps& deps) {
  const config::Config& cfg = deps.Config;
  // Returns before anything is made or registered for stopping. Callers must therefore expect
  // null: New attaches it to the slot as it is, and RouteServices chooses NoApps for it.
  if (cfg.AppsDir.empty()) return nullptr;
  const logging::Logger& log = deps.Log;
  AppsParts parts;
  parts.Toolchain = std::make_shared<workshop::Toolchain>(workshop::CarriedDirs(cfg.GoBundleDir, cfg.NodeBundleDir));
  // The builder and the runners, on the toolchain. The development and the
  // published runners report each change of an app's state to the
  // runtime's running service, made with the runtime after them: nothing
  // runs before the runtime is built, and they end with it.
  Slot<AppRunning> running("apps' running");
  // One builder on one toolchain. The runtime gets a copy of it in parts.Builder, and each of the
  // three runners below is made from the same one.
  const workshop::Builder builder(parts.Toolchain);
  parts.Builder = std::make_unique<workshop::Builder>(builder);
  // The argument's place tells PushState which side changed: the development state goes third and
  // the published state second, with null for the side that did not change. Swapping them would
  // report a development run as the published one. The slot is captured by value, since this
  // function's own slot is gone when the callback runs.
  parts.Dev = std::make_unique<apprunner::Runner>(
      builder, parts.Toolchain, log,
      [running](int64_t id, const apprunner::State& s) { running->PushState(id, nullptr, &s); });
  parts.Published = std::make_unique<apprunner::Runner>(
      builder, parts.Toolchain, log,
      [running](int64_t id, const apprunner::State& s) { running->PushState(id, &s, nullptr); });
  // Without a callback: the state changes of check runs are not reported to the running service.
  parts.Checks = std::make_unique<apprunner::Runner>(builder, parts.Toolchain, log, nullptr);

  // Each database server keeps its data in a folder of its own below this one. With an AppsDir of
  // "/srv/apps", MariaDB gets "/srv/apps/.servers/mariadb".
  const std::string servers = cfg.AppsDir + "/.servers";
  if (!cfg.PersonalBundleDir.empty()) {
    auto maria = dbserver::MariaDBServer::New(cfg.PersonalBundleDir, servers + "/mariadb", log);
    // A failure here does not stop the server or the other databases: it is logged, and the map
    // then has no "mariadb" entry.
    if (maria) {
      parts.Servers.emplace("mariadb", std::move(*maria));
    } else {
      log.Error().Err(maria.error()).Msg("the database server of apps could not be prepared");
    }
  }
  if (!cfg.PostgresBundleDir.empty()) {
    // Unlike MariaDB, there is no result to check at this point. The programs are taken from the
    // bundle's "bin" folder, so a bundle at "/opt/pg" is looked up in "/opt/pg/bin".
    parts.Servers.emplace(
        "postgres", std::make_unique<dbserver::PostgresServer>(dbserver::ProgramsIn(cfg.PostgresBundleDir + "/bin"),
                                                               servers + "/postgres", log));
  }
  // Added without a condition, since it needs no bundle folder. The map therefore has this entry
  // even when both bundles are unset.
  parts.Servers.emplace("sqlite", std::make_unique<dbserver::SQLiteServer>(servers + "/sqlite"));

  // Apps reach the server on a port of their own, which answers only their
  // requests: the main port answers everything a signed-in person may do,
  // and on the personal edition signs in whoever asks from this computer.
  std::tie(parts.CallbackFD, parts.CallbackPort) = ListenOnLoopback();
  // Building goes on without the port: CallbackFD is then -1 and CallbackPort 0, and the runtime
  // has to be able to start with these.
  if (parts.CallbackFD < 0) log.Error().Msg("the port apps reach the server at could not be had");

  // An empty text means that apps can run here; any other text is the reason why not. The
  // templates are read only in the first case, so a reason from the cage is not overwritten by one
  // about templates.
  parts.Unusable = workshop::CageUnavailable();
  if (parts.Unusable.empty()) {
    auto catalog = workshop::LoadCatalog(cfg.AppTemplatesDir);
    if (catalog) {
      parts.Catalog = std::move(*catalog);
    } else {
      log.Error().Err(catalog.error()).Str("dir", cfg.AppTemplatesDir).Msg("the app templates could not be read");
      // The runtime is still made, with this as its reason and with the catalog left as AppsParts
      // made it.
      parts.Unusable = std::string(kNoTemplates);
    }
  }
  // parts is moved from here on, so nothing may be added to it below. The runners inside already
  // hold their copies of the running slot.
  auto rt = std::make_shared<AppsRuntime>(deps, std::move(parts));
  // Fills the place that the runners' callbacks look at. It has to come before any app is started,
  // because a state change reported earlier would find the slot empty.
  running.Attach(&rt->Running());
  // The callback may be left unset in AppsDeps, and then stopping the runtime is up to the caller.
  // New always sets it.
  if (deps.StopAtShutdown) deps.StopAtShutdown(std::make_shared<StopsApps>(rt));
  return rt;
}

}  // namespace

namespace root {

// What the services refer to for the App's whole life. It is made before
// them, and the App keeps it where they found it.
struct Core {
  // The configuration is copied and the keyring and both stores are moved in, so Core does not
  // depend on the objects New made them from. Sessions and Tokens are built from the same secret,
  // and a changed secret changes both.
  Core(const config::Config& cfg, crypto::Keyring keyring, filestore::Store files, filestore::Store databases,
       const logging::Logger& log)
      : Config(cfg),
        Keyring(std::move(keyring)),
        Files(std::move(files)),
        Databases(std::move(databases)),
        Sessions(cfg.SessionSecret),
        Tokens(cfg.SessionSecret),
        FleetEvents(cfg.VerboseEvents ? log.With("ev", "fleet") : logging::Logger()) {}

  // This and the members after it are const because the services keep references to them: they are
  // set once here and stay in place until the Core is destroyed.
  const config::Config Config;
  const crypto::Keyring Keyring;
  const filestore::Store Files;
  const filestore::Store Databases;
  const auth::SessionManager Sessions;
  const auth::TokenService Tokens;
  JobQueue Queue;
  // The fleet event log: writes only when verbose events are switched on.
  const logging::Logger FleetEvents;
  // Authorize as the tools ask for it; built-in tools hold it.
  std::unique_ptr<tool::Authorizer> Permissions;
  // The query template's way to the kept SQLite files of Databases.
  std::unique_ptr<datasource::query::KeptFiles> KeptDatabases;
  // Stopped on the way out, in the order they were added. Services that
  // start while the server runs (the SSH pool at its first use) add
  // themselves then, from any thread.
  void StopAtShutdown(std::shared_ptr<Stoppable> service) {
    // The lock is needed because services can add themselves from any thread while another thread
    // is asking for the list in ToStop.
    std::lock_guard lock(stopping_mu_);
    stopping_.push_back(std::move(service));
  }
  std::vector<std::shared_ptr<Stoppable>> ToStop() {
    std::lock_guard lock(stopping_mu_);
    // A copy, so that the lock is not held while the services are stopped. A Stop that adds
    // another service would otherwise wait for itself on this mutex. A service added after the
    // copy was taken is not part of that round.
    return stopping_;
  }

 private:
  std::mutex stopping_mu_;
  std::vector<std::shared_ptr<Stoppable>> stopping_;
};

// The services in the making, each set once, in the order they depend on
// each other; the App takes them over when all are made. The names are the
// App's.
struct Built {
  // The initialisers read through the member core, because the parameter c is already empty once
  // core has been made from it.
  Built(std::unique_ptr<Core> c, store::Store& st, logging::Logger log)
      : core(std::move(c)),
        Config(core->Config),
        Log(std::move(log)),
        Store(st),
        Sessions(core->Sessions),
        Tokens(core->Tokens),
        Keyring(core->Keyring),
        Files(core->Files),
        Databases(core->Databases),
        Queue(core->Queue) {}

  // Must stay the first member. Members are made in the order they are declared, and the
  // references below are bound to what lies inside this Core.
  std::unique_ptr<Core> core;
  const config::Config& Config;
  logging::Logger Log;
  store::Store& Store;
  const auth::SessionManager& Sessions;
  const auth::TokenService& Tokens;
  const crypto::Keyring& Keyring;
  const filestore::Store& Files;
  const filestore::Store& Databases;
  JobQueue& Queue;
  // Empty until root::ShareLive attaches the peers, and it stays empty when the queue has no NATS
  // connection. The App and the conversations are given this slot before that, so its users must
  // cope with an empty one.
  Slot<LivePeers> Peers{"live peers"};

  // The caller's registry if Options brought one, otherwise the App's own with the built-in tools.
  std::shared_ptr<tool::Registry> Tools;
  std::shared_ptr<tool::TemplateRegistry> Templates;
  std::shared_ptr<oauth::Service> OAuth;
  std::shared_ptr<Permissions> Rights;
  std::shared_ptr<SignIn> Accounts;
  std::shared_ptr<Vendors> AI;
  std::shared_ptr<Seeding> Seeds;
  std::shared_ptr<Dashboards> Usage;
  std::shared_ptr<InferenceMachines> Fleet;
  std::shared_ptr<Knowledge> Library;
  std::shared_ptr<MCPConnections> MCP;
  std::shared_ptr<CustomTools> Custom;
  std::shared_ptr<provider::Gateway> Gateway;
  std::shared_ptr<agent::Runner> Agent;
  std::shared_ptr<run::Manager> Runs;
  std::shared_ptr<BackgroundAgents> Background;
  std::shared_ptr<app::Fleets> FleetRuns;
  std::shared_ptr<AgentWatch> Watch;
  std::shared_ptr<LiveDashboard> Live;
  // What the services send through. It is the same object as Sockets unless Options brought
  // another hub.
  std::shared_ptr<Hub> WS;
  // The LiveHub that New makes, whatever Options holds. ShareLive casts it back to LiveHub and so
  // relies on this.
  std::shared_ptr<HubSockets> Sockets;
  // Link and Links are two views of one registry: Link wraps Links in a LinkSeam, and Computers
  // further down points to the same object again as the machines the tools work on.
  std::shared_ptr<LinkRegistry> Link;
  std::shared_ptr<link::Registry> Links;
  std::shared_ptr<events::Bus> Bus;
  std::shared_ptr<tools::Sources> Sources;
  std::shared_ptr<Attachments> Reading;
  std::shared_ptr<tools::machine::Machines> Computers;
  std::shared_ptr<PictureReader> Pictures;
  std::shared_ptr<state::Memory> State;
  // The type is written with its namespace because the member has the same name.
  std::shared_ptr<app::Said> Said;
  std::shared_ptr<AppsRuntime> Apps;
  std::shared_ptr<PersonZones> Zones;
  std::shared_ptr<UploadedFiles> Uploads;
  std::shared_ptr<TimelineView> Timeline;
  std::shared_ptr<LookBacks> ReadBack;
  std::shared_ptr<ChatActivity> Activity;
  std::shared_ptr<TurnInputs> Inputs;
  std::shared_ptr<RouteServices> Routes;
};

}  // namespace root

// Only pointers move: the objects they point to stay where they are, so the references and raw
// pointers that the services took during New still hold. The members taken from core_ need core_
// to be made before them, which is decided by the order in which App declares them, not by this
// list.
App::App(root::Built b)
    : core_(std::move(b.core)),
      Config(core_->Config),
      Log(std::move(b.Log)),
      Store(b.Store),
      Tools(std::move(b.Tools)),
      Templates(std::move(b.Templates)),
      OAuth(std::move(b.OAuth)),
      Sessions(core_->Sessions),
      Tokens(core_->Tokens),
      Rights(std::move(b.Rights)),
      Accounts(std::move(b.Accounts)),
      AI(std::move(b.AI)),
      Seeds(std::move(b.Seeds)),
      Usage(std::move(b.Usage)),
      Fleet(std::move(b.Fleet)),
      Library(std::move(b.Library)),
      MCP(std::move(b.MCP)),
      Keyring(core_->Keyring),
      Files(core_->Files),
      Databases(core_->Databases),
      Custom(std::move(b.Custom)),
      Gateway(std::move(b.Gateway)),
      Agent(std::move(b.Agent)),
      Runs(std::move(b.Runs)),
      Background(std::move(b.Background)),
      FleetRuns(std::move(b.FleetRuns)),
      Watch(std::move(b.Watch)),
      Live(std::move(b.Live)),
      WS(std::move(b.WS)),
      Sockets(std::move(b.Sockets)),
      Link(std::move(b.Link)),
      Links(std::move(b.Links)),
      Bus(std::move(b.Bus)),
      Sources(std::move(b.Sources)),
      Reading(std::move(b.Reading)),
      Computers(std::move(b.Computers)),
      Pictures(std::move(b.Pictures)),
      State(std::move(b.State)),
      Said(std::move(b.Said)),
      Apps(std::move(b.Apps)),
      Queue(core_->Queue),
      Peers(b.Peers),
      Zones(std::move(b.Zones)),
      Uploads(std::move(b.Uploads)),
      Timeline(std::move(b.Timeline)),
      ReadBack(std::move(b.ReadBack)),
      Activity(std::move(b.Activity)),
      Inputs(std::move(b.Inputs)),
      Routes(std::move(b.Routes)) {}

App::~App() {
  // The turns' hooks and the background agents use this App: they end
  // before any of it goes, and the background compactions after them.
  if (Background) Background->Shutdown();
  // After the background agents and before the compactions. The turn callbacks set up in New reach
  // into the bus and the chat activity, which must still be there while a turn winds down.
  if (Runs) Runs->Stop();
  if (Activity) Activity->StopCompactions();
}

// For services made outside New; they join the same list, after those already in it.
void App::AddStoppable(std::shared_ptr<Stoppable> service) { core_->StopAtShutdown(std::move(service)); }

// Separate from the destructor, which does not walk this list. The list is not emptied, so a
// second call stops each service again, and each Stop has to stand that.
void App::Shutdown() {
  // Before the services, so that no compaction is still at work on something that the loop below
  // has stopped.
  if (Activity) Activity->StopCompactions();
  for (const auto& service : core_->ToStop()) service->Stop();
}

// Builds everything in dependency order and gives back the App, or the first error. It fails on
// the keyring, the two directories, the registration of the tools and the agent runner; trouble
// with apps is logged in BuildApps and does not fail it. The store is kept by reference and has to
// outlive the App.
Result<std::unique_ptr<App>> App::New(const config::Config& cfg, store::Store& st, logging::Logger log,
                                      Options options) {
  if (cfg.SessionSecretGenerated) {
    log.Warn().Msg("KUV_SESSION_SECRET not set; using a per-boot secret (sessions reset on restart)");
  }
  if (cfg.EncryptionKeysGenerated) {
    log.Warn().Msg(
        "KUV_ENCRYPTION_KEYS not set; using a per-boot key (stored credentials become unreadable after a restart)");
  }
  // Parsed before anything is built, so a malformed key ends the start with an error instead of
  // leaving credentials that cannot be opened later.
  auto ring = crypto::ParseKeyring(cfg.EncryptionKeys, cfg.EncryptionPrimaryKeyID);
  if (!ring) return Fail(Errorf("encryption keys: {}", ring.error()));
  auto files = filestore::New(cfg.UploadDir);
  if (!files) return Fail(Errorf("upload directory: {}", files.error()));
  // Lies inside the upload directory: with uploads in "/data/up", the databases are in
  // "/data/up/databases". The root must be read here, because files is moved into Core just below.
  auto databases = filestore::New(files->Root() + "/databases");
  if (!databases) return Fail(Errorf("database directory: {}", databases.error()));

  root::Built b(std::make_unique<root::Core>(cfg, std::move(*ring), std::move(*files), std::move(*databases), log), st,
                log);
  // Core lives on the heap and only its pointer moves into the App, so this reference, and the
  // callback below that captures it, stay valid after New has returned. The SSH pool relies on
  // that when it adds itself at its first use.
  root::Core& core = *b.core;
  auto stop_at_shutdown = [&core](std::shared_ptr<Stoppable> s) { core.StopAtShutdown(std::move(s)); };
  // The services that use each other: each earlier one holds the place of
  // the later, filled as soon as that is made.
  Slot<Vendors> vendors("vendors");
  // Background agents and fleets need each other. The background agents are made with the still
  // empty fleets slot, and the fleets afterwards with the finished background agents. This slot
  // serves the tool sources, which are made before either.
  Slot<BackgroundAgents> background("background agents");
  Slot<app::Fleets> fleets("fleets");
  // Breaks a circle: the turn inputs offer the apps' tools, while the apps runtime resolves its
  // profiles through the turn inputs.
  Slot<AppsRuntime> apps("apps runtime");

  // The built-in tools are registered in the App's own registry; a
  // registry given in its place holds only what its giver puts there.
  auto own_tools = std::make_shared<tool::Registry>();
  // Timeline, Seeds, Inputs and the route services are given this registry, so a registry from
  // Options replaces the built-in tools for them rather than adding to them.
  b.Tools = options.Tools ? options.Tools : own_tools;
  b.Templates = std::make_shared<tool::TemplateRegistry>();
  b.OAuth =
      std::make_shared<oauth::Service>(st.OAuth(), st.Users(), st.Workspaces(), WithoutTrailingSlashes(cfg.BaseURL));
  b.Rights = std::make_shared<Permissions>(st.Users(), st.Sessions(), b.Tokens, log);
  // One memory shared by Said and, further down, by the dashboards.
  b.State = std::make_shared<state::Memory>(kStateKeys, base::SystemClock());
  b.Said = std::make_shared<app::Said>(b.State);
  b.Bus = std::make_shared<events::Bus>(log);

  const std::vector<std::string> hosts = OriginHosts(cfg.AllowedOrigins);
  // Kept under its concrete type as well, because the MCP connections, the live dashboard and
  // OnChange below use it as a LiveHub. The same list of origin hosts goes to the link registry.
  auto hub = std::make_shared<LiveHub>(
      log, [rights = b.Rights](std::string_view token) { return rights->CheckAccessToken(token); }, hosts);
  b.Sockets = hub;
  b.WS = options.WS ? options.WS : std::shared_ptr<Hub>(hub);

  b.Zones = std::make_shared<PersonZones>(st.Settings(), log);
  b.Uploads = std::make_shared<UploadedFiles>(st.Attachments(), b.Files, log);
  b.Timeline = std::make_shared<TimelineView>(*b.Rights, b.Tools, st.Attachments(), log);
  b.ReadBack = std::make_shared<LookBacks>(LookBackStore{.Store = st, .Files = b.Files, .Log = log});

  b.Fleet = std::make_shared<InferenceMachines>(
      st.Nodes(), st.NodeAuthority(), st.NodeJoin(), store::modellibrary::Of(st), st.AIModels(), st.Vendors(),
      st.Workspaces(), st.Jobs(), b.Keyring, b.Queue, *b.Rights, log, core.FleetEvents);
  b.Gateway = provider::NewGateway(agent::StoreModelLookup(st), std::make_shared<CredentialOpener>(vendors));
  // The fleet is captured as a plain pointer, so the gateway does not keep it alive; the App,
  // which holds both, does. This is why the fleet is made before the gateway.
  b.Gateway->UseMachineClient([fleet = b.Fleet.get()](int64_t machine_id) { return fleet->MachineClient(machine_id); });
  b.AI = std::make_shared<Vendors>(st.Vendors(), st.AIModels(), b.Keyring, b.Gateway, log);
  // From here on the gateway can open credentials. Nothing between the making of the gateway and
  // this line may call a model.
  vendors.Attach(b.AI.get());
  b.Accounts = std::make_shared<SignIn>(b.Config, st.Users(), st.Workspaces(), st.Settings(), st.Sessions(), b.Tokens,
                                        b.Sockets, log);

  b.Links = std::make_shared<link::Registry>(
      [rights = b.Rights](std::string_view token) {
        // The registry asks the rights about each token it is shown. The answer is copied field by
        // field, in the same order that LinkSeam uses on the way back.
        LinkAccess who = rights->CheckLinkToken(token);
        return link::Access{who.UserID, who.WorkspaceID, who.DeviceID, who.ExpiresAt, who.Accepted};
      },
      hosts, log);
  b.Link = std::make_shared<LinkSeam>(b.Links);

  // Made in Core and not as a local, because the tools get a reference to it below and use it for
  // as long as the App lives.
  core.Permissions = std::make_unique<ToolAuthorizer>(*b.Rights);
  link::Registry* computers = b.Links.get();
  b.Computers = b.Links;
  // Made before the sources, which hand the pictures to the computer tools.
  b.Reading = std::make_shared<Attachments>(*b.Gateway, st.Attachments(), st.Agents(), b.Files, log);
  b.Pictures = std::make_shared<PictureReader>(*b.Reading, st.Attachments(), st.Agents(), b.Files);
  auto own_sources = std::make_shared<tools::Sources>();
  // The background agents do not exist yet, so they are passed as a function that looks into the
  // slot when a tool asks. Passing the pointer itself would fix it at its value of now, before the
  // attach.
  AddToolSources(
      *own_sources,
      tools::Deps{
          .Store = st,
          .Authorizer = *core.Permissions,
          .Machines = b.Computers.get(),
          .Pictures = b.Pictures.get(),
          .Zone = [zones = b.Zones](const Context& ctx, int64_t user_id) { return zones->PersonZone(ctx, user_id); },
      },
      [background]() -> tools::delegation::BackgroundWork* { return background.get(); },
      [read_back = b.ReadBack] { return read_back->GatewayLookBack(); });
  // Registers in the App's own registry even when Options brought another, so a failure here ends
  // the start in both cases.
  if (auto registered = own_sources->Register(*own_tools); !registered) {
    return Fail(Errorf("register tools: {}", registered.error()));
  }
  b.Sources = options.Sources ? options.Sources : own_sources;

  // Database tools: every driver and every SQL analyzer is known before the
  // first query tool is bound.
  datasource::drivers::RegisterAll();
  sqlguard::mysql::Register();
  sqlguard::postgres::Register();
  sqlguard::sqlite::Register();
  sqlguard::oracle::Register();
  sqlguard::sqlserver::Register();
  // Has to exist before the templates are added, since they take a plain pointer to it. Core owns
  // it for them.
  core.KeptDatabases = std::make_unique<KeptDatabases>(b.Databases);
  AddToolTemplates(
      *b.Templates,
      TemplateDeps{
          .Machines = computers,
          .KeptDatabases = core.KeptDatabases.get(),
          .Zones = [zones = b.Zones](const Context& ctx, int64_t user_id) { return zones->PersonZone(ctx, user_id); },
          .Uploads = tools::email::UploadsBy(
              [uploads = b.Uploads](const Context& ctx, int64_t workspace_id, int64_t user_id, std::string_view id) {
                return uploads->UploadOf(ctx, workspace_id, user_id, id);
              },
              ErrNoSuchUpload, ErrUploadGone),
          .StopAtShutdown = stop_at_shutdown,
      });

  // Made after the templates are filled in. The sign-ins get the same templates and keyring as the
  // tools themselves, so what one of them encrypts the other can open.
  b.Custom = std::make_shared<CustomTools>(
      st.Tools(), b.Templates, b.Keyring, b.Databases, cfg.DatabaseMaxMB,
      std::make_shared<ToolSignIns>(st.Tools(), st.Users(), b.Templates, b.Keyring, log, cfg.BaseURL), log);

  b.Usage = std::make_shared<Dashboards>(
      st.Settings(), st.Stats(), b.State,
      [zones = b.Zones](const Context& ctx, int64_t user_id) { return zones->PersonZone(ctx, user_id); }, log);
  b.Library = std::make_shared<Knowledge>(st.Brains(), st.Skills(), log);
  b.Seeds = std::make_shared<Seeding>(st.Tools(), st.Workspaces(), st.Brains(), st.Agents(), st.Roles(), st.Groups(),
                                      b.Tools, log);
  // The cards use the session secret, the same one that Sessions and Tokens are built from. When
  // that secret is generated at each start, it changes for the cards as well.
  auto runner = agent::Runner::New(st, agent::RunnerOptions{
                                           .Models = agent::ResolverOf(b.Gateway),
                                           .Log = log,
                                           .CardSecret = cfg.SessionSecret,
                                           .Attachments = b.Reading,
                                       });
  if (!runner) return Fail(runner.error());
  b.Agent = std::move(*runner);
  // The hand-offs take the finished runner itself, so they can only be given to it after it is
  // made.
  b.Agent->UseDelegations(agent::StandardHandoffs(*b.Agent));
  b.Runs = std::make_shared<run::Manager>(st, b.Agent, b.Said, log);
  b.Watch = std::make_shared<AgentWatch>(AgentWatch::Deps{
      .Log = log,
      .Store = st,
      .Timeline = *b.Timeline,
      .Sockets = b.Sockets,
      .Bus = b.Bus,
      .Queue = b.Queue,
  });
  // Local is set for the personal edition and for development; either one is enough.
  b.MCP = std::make_shared<MCPConnections>(st.MCPServers(), st.Tools(), b.Keyring, *hub, log,
                                           MCPConnections::Settings{
                                               .BaseURL = cfg.BaseURL,
                                               .ClientMetadataURL = cfg.MCPClientMetadataURL,
                                               .Local = cfg.Personal || cfg.Dev,
                                               .HostedClientMetadataURL = KUV_MCP_HOSTED_CLIENT_METADATA_URL,
                                           });
  // AppTools looks into the slot at the time of the turn, since the runtime is made further down.
  // When no apps folder is configured the pointer is null, and AppendAppTools is then called with
  // null.
  b.Inputs = std::make_shared<TurnInputs>(TurnInputs::Deps{
      .Config = b.Config,
      .Log = log,
      .Store = st,
      .Tools = b.Tools,
      .Sources = b.Sources,
      .MCP = b.MCP,
      .Custom = b.Custom,
      .Queue = b.Queue,
      .Zones = *b.Zones,
      .ReadBack = *b.ReadBack,
      .AppTools = [apps](const Context& ctx, tool::Loadout& loadout,
                         const ProfileRequest& req) { return AppendAppTools(apps.get(), ctx, loadout, req); },
  });
  // Rights, Runs, Agent and Zones are handed over as the objects themselves, not as shared
  // pointers, so this service counts on the App to keep them alive.
  b.Activity = std::make_shared<ChatActivity>(ChatActivity::Deps{
      .Log = log,
      .Conversations = st.Agent(),
      .Delegations = store::delegations::Of(st),
      .Models = st.AIModels(),
      .Agents = st.Agents(),
      .Attachments = st.Attachments(),
      .Rights = *b.Rights,
      .Runs = *b.Runs,
      .Agent = *b.Agent,
      .WS = b.WS,
      .Zones = *b.Zones,
      .Profile = [inputs = b.Inputs](const Context& ctx,
                                     const ProfileRequest& req) { return inputs->ResolveProfile(ctx, req); },
      .OfferPercent = cfg.ContextWarnPercent,
  });
  // One set of services for both the background agents and the fleets, so the two work on the same
  // runs, queue and watch.
  const AgentServices agent_work{
      .Log = log,
      .Store = st,
      .Queue = b.Queue,
      .WS = b.WS,
      .Bus = b.Bus,
      .Runs = b.Runs,
      .Agent = b.Agent,
      .Watch = b.Watch,
      .Inputs = b.Inputs,
      .Zones = b.Zones,
      .Activity = b.Activity,
  };
  b.Background =
      std::make_shared<BackgroundAgents>(BackgroundAgents::Deps{agent_work, b.Sockets, fleets, b.Config.SessionSecret});
  // From here the delegation tools find the background agents through their slot.
  background.Attach(b.Background.get());
  b.FleetRuns = std::make_shared<app::Fleets>(app::Fleets::Deps{agent_work, b.Background, core.FleetEvents});
  // Closes the circle: the background agents, which already hold this slot, can now reach the
  // fleets.
  fleets.Attach(b.FleetRuns.get());

  // After the tool templates and the SSH pool, so that shut-down stops the
  // apps after the SSH connections are closed.
  b.Apps = BuildApps(AppsDeps{
      .Config = b.Config,
      .Log = log,
      .Keyring = b.Keyring,
      .Artifacts = st.Artifacts(),
      .Agent = st.Agent(),
      .Brains = st.Brains(),
      .Groups = st.Groups(),
      .Tools = st.Tools(),
      .Users = st.Users(),
      .Workspaces = st.Workspaces(),
      .Rights = *b.Rights,
      .Custom = b.Custom,
      .Gateway = b.Gateway,
      .Templates = b.Templates,
      .Computers = b.Computers,
      .WS = b.WS,
      .Runs = b.Runs,
      .ResolveProfile = [inputs = b.Inputs](const Context& ctx,
                                            const ProfileRequest& req) { return inputs->ResolveProfile(ctx, req); },
      .StopAtShutdown = stop_at_shutdown,
  });
  // Attached even when it is null, which is what the turn inputs then pass on.
  apps.Attach(b.Apps.get());

  // The figures are read through callbacks at the time they are needed: connected sockets from the
  // hub, running turns from the run manager and waiting approvals from the store. The store is
  // captured by reference, one more reason why it must outlive the App.
  b.Live = std::make_shared<LiveDashboard>(
      log, LiveDashboard::Sources{
               .Connected = [hub](int64_t ws) { return hub->Connected(ws); },
               .Running = [runs = b.Runs](int64_t ws) { return runs->Running(ws); },
               .Waiting = [&st](const Context& ctx, int64_t ws) { return st.Stats().WaitingApproval(ctx, ws); },
               // The figures are this process's own: each process tells its own
               // sockets.
               .Broadcast = [here = hub.get()](int64_t ws, std::string_view topic,
                                               base::Json payload) { here->BroadcastHere(ws, topic, payload); },
           });

  // The hub and the run manager do not know the bus: these two callbacks turn their changes into
  // events that name only the workspace, and whoever listens looks up the rest.
  hub->OnChange([bus = b.Bus](int64_t ws) { bus->Publish(events::PresenceChanged{.WorkspaceID = ws}); });
  b.Runs->OnTurnChange([bus = b.Bus](bool started, int64_t ws) {
    if (started) {
      bus->Publish(events::TurnStarted{.WorkspaceID = ws});
    } else {
      bus->Publish(events::TurnEnded{.WorkspaceID = ws});
    }
  });
  // What the person's clients hear around a turn, and compaction.
  b.Activity->HookTurns();

  // Last, because its constructor dereferences the services above, and one that was still null
  // would be read there. It takes references to the objects and not to b, so they hold after b has
  // moved into the App.
  b.Routes = std::make_shared<root::RouteServices>(b);
  return std::unique_ptr<App>(new App(std::move(b)));
}

namespace root {

// The members are made in the order the class declares them, and apps_ has to come before
// transfers_, which is given *apps_. Apps is the one service tested for null, since BuildApps may
// return none; the others are dereferenced without a check.
RouteServices::RouteServices(const Built& app)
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

// Defined here, where the types behind the unique pointers are complete; destroying them needs
// their full definitions.
RouteServices::~RouteServices() = default;

// Connects this process's live frames with those of the others over NATS. It is called on a
// finished App, and gives success without doing anything when there is no NATS connection or the
// sockets are not a LiveHub.
Result<> ShareLive(const Context& ctx, App& a) {
  auto* hub = dynamic_cast<LiveHub*>(a.Sockets.get());
  queue::NATS* nats = a.Queue.Nats();
  if (nats == nullptr || hub == nullptr) return {};
  // A row that cannot be read is taken as still running: the copy waits
  // for its run's frames.
  auto running = [&st = a.Store](const Context& c, const model::Run& row) {
    auto now = st.Runs().GetByUID(c, row.WorkspaceID, row.UID);
    // A failed read gives true, a row with status "running" gives true, and any other status gives
    // false.
    return !now || now->Status == "running";
  };
  auto peers = std::make_shared<LivePeers>(*nats, running, a.Store.Leases().Mine(), a.Log);
  // Started before it is attached: if this fails, the slot stays empty, the peers are dropped and
  // the App is as it was.
  if (auto r = peers->Start(ctx, *hub, *a.Said, *a.Runs); !r) return r;
  // The run manager keeps the peers for as long as it runs.
  a.Peers.Attach(peers.get());
  // After the attach, because the move empties peers and peers.get() would then be null. The slot
  // holds a plain pointer, which is good for as long as the run manager keeps its share.
  a.Runs->SharesWith(std::move(peers));
  return {};
}

}  // namespace root

}  // namespace kuv::app
