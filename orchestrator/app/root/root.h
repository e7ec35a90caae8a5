// The composition root: the one place the server's services are built, in
// the order they depend on each other, each handed what it uses.
//
// `App::New` (defined here) builds the App's services, the apps runtime and
// the services the HTTP handler groups stand on (`RouteServices`, held by
// the App as `Routes`). Nothing else in the program constructs a service:
// the route tree only takes these and mounts its handlers.
//
//   auto a = App::New(cfg, store, log);
//   root::RouteServices& services = *(*a)->Routes;
#pragma once

#include <memory>

#include "base/context.h"
#include "base/error.h"

// The services this file builds are named here only; whoever uses one
// includes its header.
namespace kuv::app {
class Agents;
class App;
class ChatFiles;
class ChatHistory;
class ChatList;
class Conversations;
class GroupsAndRoles;
class Health;
class MCPSurface;
class OAuthClients;
class People;
class Runbooks;
class SetupState;
class Workflows;
class Workspaces;
class WorkspaceTools;
}  // namespace kuv::app
namespace kuv::app::transfer {
class AppSeam;
class Transfers;
}  // namespace kuv::app::transfer

namespace kuv::app::root {

// The App's services as the root builds them, before the App is made.
struct Built;

// The services of the handler groups, built with the App's and held by it.
class RouteServices {
 public:
  explicit RouteServices(const Built& app);
  ~RouteServices();
  RouteServices(const RouteServices&) = delete;
  RouteServices& operator=(const RouteServices&) = delete;

  app::People& People() { return *people_; }
  app::GroupsAndRoles& Groups() { return *groups_; }
  app::Workspaces& Workspaces() { return *workspaces_; }
  app::SetupState& Setup() { return *setup_; }
  app::OAuthClients& Clients() { return *clients_; }
  app::Conversations& Conversations() { return *conversations_; }
  app::ChatList& ChatList() { return *chat_list_; }
  app::ChatHistory& ChatHistory() { return *chat_history_; }
  app::ChatFiles& ChatFiles() { return *chat_files_; }
  app::Runbooks& Runbooks() { return *runbooks_; }
  app::MCPSurface& Surface() { return *surface_; }
  app::Agents& Agents() { return *agents_; }
  app::Workflows& Workflows() { return *workflows_; }
  app::WorkspaceTools& Tools() { return *tools_; }
  transfer::Transfers& Transfers() { return *transfers_; }
  const app::Health& Health() const { return *health_; }

 private:
  std::unique_ptr<app::People> people_;
  std::unique_ptr<app::GroupsAndRoles> groups_;
  std::unique_ptr<app::Workspaces> workspaces_;
  std::unique_ptr<app::SetupState> setup_;
  std::unique_ptr<app::OAuthClients> clients_;
  std::unique_ptr<app::Conversations> conversations_;
  std::unique_ptr<app::ChatList> chat_list_;
  std::unique_ptr<app::ChatHistory> chat_history_;
  std::unique_ptr<app::ChatFiles> chat_files_;
  std::unique_ptr<app::Runbooks> runbooks_;
  std::unique_ptr<app::MCPSurface> surface_;
  std::unique_ptr<app::Agents> agents_;
  std::unique_ptr<app::Workflows> workflows_;
  std::unique_ptr<app::WorkspaceTools> tools_;
  // Before the transfers, which read the apps through it.
  std::unique_ptr<transfer::AppSeam> apps_;
  std::unique_ptr<transfer::Transfers> transfers_;
  std::unique_ptr<app::Health> health_;
};

// With the queue on a NATS server: shows this process's runs and hub pushes
// to the other serving processes and theirs here, and takes the words said
// to its turns on them. Called once the process lease began; without a
// NATS queue it does nothing.
base::Result<> ShareLive(const base::Context& ctx, App& a);

}  // namespace kuv::app::root
