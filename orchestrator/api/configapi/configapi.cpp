#include "api/configapi/configapi.h"

#include <charconv>

#include "api/configapi/confighandlers.h"
#include "store/store.h"

namespace kuv::api::configapi {

void MountConfig(const Router& guarded, app::App& a) {
  auto h = std::make_shared<ConfigHandlers>(ConfigHandlers{a});
  auto bind = [h](void (ConfigHandlers::*fn)(Request&, Response&)) { return BindTo(h, fn); };
  using H = ConfigHandlers;

  MountTools(guarded, ToolDeps{.Tools = a.Store.Tools(),
                               .Groups = a.Store.Groups(),
                               .Skills = a.Store.Skills(),
                               .MCPServers = a.Store.MCPServers(),
                               .Registry = *a.Tools,
                               .Templates = *a.Templates,
                               .Custom = *a.Custom,
                               .Rights = *a.Rights,
                               .BaseURL = a.Config.BaseURL,
                               .Log = a.Log});

  Router gw = guarded.Route("/gateway");
  guard::Need(gw, *a.Rights, "agents:view").Get("", bind(&H::GatewayScreen));
  guard::Need(gw, *a.Rights, "agents:edit").Put("/files", bind(&H::PutGatewayFiles));
  guard::Need(gw, *a.Rights, "agents:edit").Put("/audio", bind(&H::PutGatewayAudio));
  guard::Need(gw, *a.Rights, "agents:edit").Put("/compacting", bind(&H::PutGatewayCompacting));
  guard::Need(gw, *a.Rights, "agents:view").Get("/files/form", bind(&H::FilesForm));
  guard::Need(gw, *a.Rights, "agents:view").Get("/audio/form", bind(&H::AudioForm));
  guard::Need(gw, *a.Rights, "agents:view").Get("/compacting/form", bind(&H::CompactingForm));

  Router agents = guarded.Route("/agents");
  guard::Need(agents, *a.Rights, "agents:view").Get("", bind(&H::ListAgents));
  guard::Need(agents, *a.Rights, "agents:view").Get("/form", bind(&H::AgentForm));
  guard::Need(agents, *a.Rights, "agents:view").Get("/{id}/form", bind(&H::AgentForm));
  guard::Need(agents, *a.Rights, "agents:view").Get("/{id}", bind(&H::GetAgent));
  guard::Need(agents, *a.Rights, "agents:create").Post("", bind(&H::CreateAgent));
  guard::Need(agents, *a.Rights, "agents:edit").Put("/{id}", bind(&H::UpdateAgent));
  guard::Need(agents, *a.Rights, "agents:delete").Delete("/{id}", bind(&H::DeleteAgent));

  Router workflows = guarded.Route("/workflows");
  guard::Need(workflows, *a.Rights, "workflows:view").Get("", bind(&H::ListWorkflows));
  guard::Need(workflows, *a.Rights, "workflows:view").Get("/{id}", bind(&H::GetWorkflow));
  guard::Need(workflows, *a.Rights, "workflows:create").Post("", bind(&H::CreateWorkflow));
  guard::Need(workflows, *a.Rights, "workflows:edit").Put("/{id}", bind(&H::UpdateWorkflow));
  guard::Need(workflows, *a.Rights, "workflows:delete").Delete("/{id}", bind(&H::DeleteWorkflow));
  guard::Need(workflows, *a.Rights, "workflows:view").Get("/{id}/versions", bind(&H::ListVersions));
  guard::Need(workflows, *a.Rights, "workflows:edit").Post("/{id}/versions", bind(&H::CreateVersion));
  guard::Need(workflows, *a.Rights, "workflows:publish").Post("/{id}/publish", bind(&H::PublishVersion));
  guard::Need(workflows, *a.Rights, "workflows:view").Get("/{id}/assignments", bind(&H::ListAssignments));
  guard::Need(workflows, *a.Rights, "workflows:edit").Put("/{id}/assignments", bind(&H::SetAssignments));
}

}  // namespace kuv::api::configapi
