// The App: the one object that holds every manager of a server process for
// its whole life. `New` builds and wires it from the configuration, the
// opened store and the process logger; it is defined in the composition
// root (app/root/root.cpp), the one file that builds services, so a program
// that makes an App links kuv_app_root. The HTTP API, the worker pool and
// the one-shot commands (`bootstrap`, `join-token`) each hold this one App.
// `New` starts no task, opens no connection and touches no database row.
//
// Nothing is replaced after `New` returns: what is attached later (the job
// queue, the live peers) has its slot from the start.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <date/tz.h>

#include "app/seams.h"
#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "crypto/keyring.h"
#include "filestore/filestore.h"
#include "logging/logging.h"

// What the App holds only by pointer or names in its methods' signatures:
// a file that uses one of these includes its header itself, so that a change
// to any of them recompiles only the files that use it.
namespace kuv::agent {
class Runner;
struct Turn;
}  // namespace kuv::agent
namespace kuv::auth {
class SessionManager;
class TokenService;
}  // namespace kuv::auth
namespace kuv::events {
class Bus;
}  // namespace kuv::events
namespace kuv::link {
class Registry;
}  // namespace kuv::link
namespace kuv::oauth {
class Service;
}  // namespace kuv::oauth
namespace kuv::provider {
class Gateway;
}  // namespace kuv::provider
namespace kuv::run {
class Manager;
}  // namespace kuv::run
namespace kuv::state {
class Memory;
}  // namespace kuv::state
namespace kuv::store {
class Store;
}  // namespace kuv::store
namespace kuv::tool {
struct Loadout;
class Owner;
class Registry;
struct Schema;
class TemplateRegistry;
}  // namespace kuv::tool
namespace kuv::tools {
struct Fitting;
class Sources;
}  // namespace kuv::tools
namespace kuv::tools::machine {
class Machines;
}  // namespace kuv::tools::machine

namespace kuv::app::root {
struct Built;
struct Core;
class RouteServices;
}  // namespace kuv::app::root

namespace kuv::app {

class AgentWatch;
class LiveDashboard;
class LookBacks;
class LivePeers;
class AppsRuntime;
class Attachments;
class BackgroundAgents;
class ChatActivity;
class Fleets;
class CustomTools;
class Dashboards;
class InferenceMachines;
class Knowledge;
class MCPConnections;
class Permissions;
class PersonZones;
class PictureReader;
class Said;
class Seeding;
class SignIn;
class TimelineView;
class TurnInputs;
class UploadedFiles;
class Vendors;

// The host and port of each allowed origin, in order; an origin that does
// not parse or names no host is passed over.
std::vector<std::string> OriginHosts(const std::vector<std::string>& origins);

class App {
 public:
  // What a caller puts in place of what the App would use itself: a test's
  // own stand-ins. What is left unset is the App's own.
  struct Options {
    // Where the turns, the background agents, the fleets and the apps tell
    // people's clients, in place of the live hub (whose sockets the App
    // keeps).
    std::shared_ptr<Hub> WS;
    // The registry of the tools, in place of the one the built-in tools
    // are registered in, and where a turn's tools come from.
    std::shared_ptr<tool::Registry> Tools;
    std::shared_ptr<tools::Sources> Sources;
  };

  // Fails with "encryption keys: %w", "upload directory: %w" or "database
  // directory: %w"; warns when the configuration made up a per-boot session
  // secret or key.
  static base::Result<std::unique_ptr<App>> New(const config::Config& cfg, store::Store& st, logging::Logger log,
                                                Options options = {});
  App(const App&) = delete;
  App& operator=(const App&) = delete;
  ~App();

  // Attaches the job queue at NATSURL; on failure Queue stays empty and the
  // queue's error is returned unchanged.
  base::Result<> ConnectQueue(const base::Context& ctx);
  // Stops the background compactions, then every service added with
  // AddStoppable, in the order they were added.
  void Shutdown();
  // Set before serving.
  void AddStoppable(std::shared_ptr<Stoppable> service);
  // Whether this server runs apps: it holds the apps runtime.
  bool RunsApps() const { return Apps != nullptr; }

  // The live dashboard's pushes, until the context ends.
  void RunLiveDashboard(const base::Context& ctx);

 private:
  // What the services refer to for the App's whole life, kept in one place
  // from before the first of them is made; the first to be made and the
  // last to go.
  std::unique_ptr<root::Core> core_;

 public:
  // ---- Fields -------------------------------------------------------------
  // Each is set when the App is made and stays; what a field holds guards
  // its own state, so every request, worker and background task reads them
  // concurrently without a lock.

  const config::Config& Config;
  const logging::Logger Log;
  store::Store& Store;
  const std::shared_ptr<tool::Registry> Tools;
  const std::shared_ptr<tool::TemplateRegistry> Templates;
  // The authorization server for outside clients; its issuer is the base
  // address without trailing "/".
  const std::shared_ptr<oauth::Service> OAuth;
  const auth::SessionManager& Sessions;
  const auth::TokenService& Tokens;
  // The check of access tokens and the permission keys people hold.
  const std::shared_ptr<Permissions> Rights;
  // Sign-in, refresh, workspace switching and sign-out.
  const std::shared_ptr<SignIn> Accounts;
  // The vendors and models of the workspaces.
  const std::shared_ptr<Vendors> AI;
  // The stored configuration kept in step with the program.
  const std::shared_ptr<Seeding> Seeds;
  // The usage dashboards.
  const std::shared_ptr<Dashboards> Usage;
  // The inference machines, their models and downloads.
  const std::shared_ptr<InferenceMachines> Fleet;
  // The brains and skills screens and the skills people edit.
  const std::shared_ptr<Knowledge> Library;
  // The connections to outside MCP servers: sign-in, sync, their tools.
  const std::shared_ptr<MCPConnections> MCP;
  const crypto::Keyring& Keyring;
  const filestore::Store& Files;
  const filestore::Store& Databases;
  // The custom tools made from Templates and the SQLite files they keep in
  // Databases.
  const std::shared_ptr<CustomTools> Custom;
  const std::shared_ptr<provider::Gateway> Gateway;
  const std::shared_ptr<agent::Runner> Agent;
  const std::shared_ptr<run::Manager> Runs;
  // The background agents: their tasks, chips, cards and recovery.
  const std::shared_ptr<BackgroundAgents> Background;
  // The fleets: their member jobs, reports, join and cancellation.
  const std::shared_ptr<app::Fleets> FleetRuns;
  // Delegated agents' steps and fleets' runs, pushed to those who watch them.
  const std::shared_ptr<AgentWatch> Watch;
  // The workspaces' live figures on the console.
  const std::shared_ptr<LiveDashboard> Live;
  const std::shared_ptr<Hub> WS;
  // The same hub's sockets, for the WebSocket route and sign-out.
  const std::shared_ptr<HubSockets> Sockets;
  const std::shared_ptr<LinkRegistry> Link;
  // The same links with their sockets, for the link routes, and the way
  // tools and carried connections reach the person's computers.
  const std::shared_ptr<link::Registry> Links;
  const std::shared_ptr<events::Bus> Bus;
  // Where a turn's tools come from, registered at start (app/toolkit.cpp);
  // read-only once serving.
  const std::shared_ptr<tools::Sources> Sources;
  // Reads uploaded files for the model and for the upload endpoint.
  const std::shared_ptr<Attachments> Reading;
  // The person's linked computers as tools reach them (Links).
  const std::shared_ptr<tools::machine::Machines> Computers;
  // Reads pictures and PDF files, and hands over the person's uploads, for
  // the tools that work on the person's computer.
  const std::shared_ptr<PictureReader> Pictures;
  const std::shared_ptr<state::Memory> State;
  const std::shared_ptr<app::Said> Said;
  // The apps runtime; null where no apps folder is configured.
  const std::shared_ptr<AppsRuntime> Apps;
  // The job queue, attached once before serving (ConnectQueue, or the
  // personal edition's in-process queue); the services that send work to
  // workers hold it.
  JobQueue& Queue;
  // The other serving processes, attached once this process shares its
  // runs with them (root::ShareLive); empty where it serves alone.
  const Slot<LivePeers> Peers;
  // The person's time zone, and the files they uploaded.
  const std::shared_ptr<PersonZones> Zones;
  const std::shared_ptr<UploadedFiles> Uploads;
  // Stored steps as a person sees them.
  const std::shared_ptr<TimelineView> Timeline;
  // look_back for each kind of agent.
  const std::shared_ptr<LookBacks> ReadBack;
  // What the person's clients hear around a turn, and compaction.
  const std::shared_ptr<ChatActivity> Activity;
  // What a turn runs with: its profile, tools, prompt and delegated agents.
  const std::shared_ptr<TurnInputs> Inputs;
  // The services the HTTP handler groups stand on.
  const std::shared_ptr<root::RouteServices> Routes;

 private:
  explicit App(root::Built built);
};

}  // namespace kuv::app
