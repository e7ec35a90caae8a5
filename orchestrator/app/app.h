// The App: the one object that holds every manager of a server process for
// its whole life. `New` builds and wires it from the configuration, the
// opened store and the process logger; it is defined in the composition
// root (app/root/root.cpp), the one file that builds services, so a program
// that makes an App links kuv_app_root. The HTTP API, the worker pool and
// the one-shot commands (`bootstrap`, `join-token`) each hold this one App.
// `New` starts no task, opens no connection and touches no database row.
//
// Nothing is replaced after `New` returns except what `Queue` holds,
// attached once before serving (`ConnectQueue`, or the personal start-up's
// in-process queue, through `JobQueue::Attach`); afterwards every request, worker and background task reads the
// fields concurrently without a lock, and each manager guards its own state.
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
#include "app/timeline.h"
#include "app/turnhooks.h"
#include "app/turninputs.h"
#include "auth/session.h"
#include "auth/tokens.h"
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
namespace kuv::datasource::query {
class KeptFiles;
}  // namespace kuv::datasource::query
namespace kuv::events {
class Bus;
}  // namespace kuv::events
namespace kuv::link {
class Registry;
}  // namespace kuv::link
namespace kuv::model {
struct Actor;
struct Agent;
struct AgentSession;
struct AgentStep;
struct AIModel;
struct Attachment;
struct Profile;
struct Tool;
struct ToolCall;
}  // namespace kuv::model
namespace kuv::oauth {
class Service;
}  // namespace kuv::oauth
namespace kuv::provider {
class Gateway;
}  // namespace kuv::provider
namespace kuv::queue {
class NATS;
}  // namespace kuv::queue
namespace kuv::run {
class Manager;
class Run;
}  // namespace kuv::run
namespace kuv::state {
class Memory;
}  // namespace kuv::state
namespace kuv::store {
class Store;
}  // namespace kuv::store
namespace kuv::tool {
class Authorizer;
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
  // Fails with "encryption keys: %w", "upload directory: %w" or "database
  // directory: %w"; warns when the configuration made up a per-boot session
  // secret or key.
  static base::Result<std::unique_ptr<App>> New(const config::Config& cfg, store::Store& st, logging::Logger log);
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
  void AddStoppable(std::shared_ptr<Stoppable> service) { stoppable_.push_back(std::move(service)); }
  // Whether this server runs apps: it holds the apps runtime.
  bool RunsApps() const { return Apps != nullptr; }

  // The live dashboard's pushes, until the context ends.
  void RunLiveDashboard(const base::Context& ctx);

  // ---- Fields -------------------------------------------------------------

  const config::Config Config;
  logging::Logger Log;
  store::Store& Store;
  std::shared_ptr<tool::Registry> Tools;
  std::shared_ptr<tool::TemplateRegistry> Templates;
  // The authorization server for outside clients; its issuer is the base
  // address without trailing "/".
  std::shared_ptr<oauth::Service> OAuth;
  auth::SessionManager Sessions;
  auth::TokenService Tokens;
  // The check of access tokens and the permission keys people hold.
  std::shared_ptr<Permissions> Rights;
  // Sign-in, refresh, workspace switching and sign-out.
  std::shared_ptr<SignIn> Accounts;
  // The vendors and models of the workspaces.
  std::shared_ptr<Vendors> AI;
  // The stored configuration kept in step with the program.
  std::shared_ptr<Seeding> Seeds;
  // The usage dashboards.
  std::shared_ptr<Dashboards> Usage;
  // The inference machines, their models and downloads.
  std::shared_ptr<InferenceMachines> Fleet;
  // The brains and skills screens and the skills people edit.
  std::shared_ptr<Knowledge> Library;
  // The connections to outside MCP servers: sign-in, sync, their tools.
  std::shared_ptr<MCPConnections> MCP;
  crypto::Keyring Keyring;
  filestore::Store Files;
  filestore::Store Databases;
  // The custom tools made from Templates and the SQLite files they keep in
  // Databases.
  std::shared_ptr<CustomTools> Custom;
  std::shared_ptr<provider::Gateway> Gateway;
  std::shared_ptr<agent::Runner> Agent;
  std::shared_ptr<run::Manager> Runs;
  // The background agents: their tasks, chips, cards and recovery.
  std::shared_ptr<BackgroundAgents> Background;
  // The fleets: their member jobs, reports, join and cancellation.
  std::shared_ptr<app::Fleets> FleetRuns;
  // Delegated agents' steps and fleets' runs, pushed to those who watch them.
  std::shared_ptr<AgentWatch> Watch;
  // The workspaces' live figures on the console.
  std::shared_ptr<LiveDashboard> Live;
  std::shared_ptr<Hub> WS;
  // The same hub's sockets, for the WebSocket route and sign-out.
  std::shared_ptr<HubSockets> Sockets;
  std::shared_ptr<LinkRegistry> Link;
  // The same links with their sockets, for the link routes, and the way
  // tools and carried connections reach the person's computers.
  std::shared_ptr<link::Registry> Links;
  std::shared_ptr<events::Bus> Bus;
  // Where a turn's tools come from, registered at start (app/toolkit.cpp);
  // read-only once serving.
  std::shared_ptr<tools::Sources> Sources;
  // Reads uploaded files for the model and for the upload endpoint.
  std::shared_ptr<Attachments> Reading;
  // The person's linked computers as tools reach them (Links).
  std::shared_ptr<tools::machine::Machines> Computers;
  // Reads pictures and PDF files, and hands over the person's uploads, for
  // the tools that work on the person's computer.
  std::shared_ptr<PictureReader> Pictures;
  std::shared_ptr<state::Memory> State;
  std::shared_ptr<app::Said> Said;
  // The apps runtime; null where no apps folder is configured.
  std::shared_ptr<AppsRuntime> Apps;
  // The job queue; the services that send work to workers hold it.
  JobQueue Queue;
  // The queue when it is on a NATS server, and what it shares there.
  queue::NATS* Nats = nullptr;
  std::shared_ptr<LivePeers> Peers;
  // The person's time zone, and the files they uploaded.
  std::shared_ptr<PersonZones> Zones;
  std::shared_ptr<UploadedFiles> Uploads;
  // Stored steps as a person sees them.
  std::shared_ptr<TimelineView> Timeline;
  // look_back for each kind of agent.
  std::shared_ptr<LookBacks> ReadBack;
  // What the person's clients hear around a turn, and compaction.
  std::shared_ptr<ChatActivity> Activity;
  // What a turn runs with: its profile, tools, prompt and delegated agents.
  std::shared_ptr<TurnInputs> Inputs;

 private:
  App(const config::Config& cfg, logging::Logger log, store::Store& st, crypto::Keyring keyring, filestore::Store files,
      filestore::Store databases);

  // The fleet event log: writes only when verbose events are switched on.
  logging::Logger fleet_events_;
  // Authorize as the tools ask for it; built-in tools hold it for the
  // App's life.
  std::unique_ptr<tool::Authorizer> permissions_;
  // The query template's way to the kept SQLite files of Databases.
  std::unique_ptr<datasource::query::KeptFiles> kept_databases_;
  std::vector<std::shared_ptr<Stoppable>> stoppable_;
};

}  // namespace kuv::app
