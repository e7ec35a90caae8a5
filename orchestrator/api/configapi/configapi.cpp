/*
 * Ties the configuration addresses to their handlers: the Gateway, agents, workflows and, when
 * available, runbooks, with the tools group mounted by its own function. Each route registered
 * here first passes through a permission check and then reaches a method on one of two shared
 * handler objects, one for workflows and one for the rest. Both objects get their own copy of the
 * same dependencies, whose references must outlive the routes. Nothing is read or saved while
 * mounting.
 */
#include "api/configapi/configapi.h"

#include <charconv>

#include "api/configapi/confighandlers.h"

namespace kuv::api::configapi {

// The bound routes share ownership of the handler, so it lives on after this function returns.
void MountConfig(const Router& guarded, const ConfigDeps& deps, const ToolDeps& tools) {
  auto h = std::make_shared<ConfigHandlers>(ConfigHandlers{deps});
  auto bind = [h](void (ConfigHandlers::*fn)(Request&, Response&)) { return BindTo(h, fn); };
  using H = ConfigHandlers;
  // The workflow methods belong to another class, so they need their own object and their own
  // binder; a method pointer of one class does not fit the other's.
  auto workflows_h = std::make_shared<WorkflowHandlers>(WorkflowHandlers{deps});
  auto bind_workflows = [workflows_h](void (WorkflowHandlers::*fn)(Request&, Response&)) {
    return BindTo(workflows_h, fn);
  };
  using W = WorkflowHandlers;

  MountTools(guarded, tools);

  Router gw = guarded.Route("/gateway");
  guard::Need(gw, deps.Rights, "agents:view").Get("", bind(&H::GatewayScreen));
  guard::Need(gw, deps.Rights, "agents:edit").Put("/files", bind(&H::PutGatewayFiles));
  guard::Need(gw, deps.Rights, "agents:edit").Put("/audio", bind(&H::PutGatewayAudio));
  guard::Need(gw, deps.Rights, "agents:edit").Put("/compacting", bind(&H::PutGatewayCompacting));
  guard::Need(gw, deps.Rights, "agents:view").Get("/files/form", bind(&H::FilesForm));
  guard::Need(gw, deps.Rights, "agents:view").Get("/audio/form", bind(&H::AudioForm));
  guard::Need(gw, deps.Rights, "agents:view").Get("/compacting/form", bind(&H::CompactingForm));

  Router agents = guarded.Route("/agents");
  guard::Need(agents, deps.Rights, "agents:view").Get("", bind(&H::ListAgents));
  guard::Need(agents, deps.Rights, "agents:view").Get("/form", bind(&H::AgentForm));
  // The same handler serves the form with and without an id, as it does for runbooks below.
  guard::Need(agents, deps.Rights, "agents:view").Get("/{id}/form", bind(&H::AgentForm));
  guard::Need(agents, deps.Rights, "agents:view").Get("/{id}", bind(&H::GetAgent));
  guard::Need(agents, deps.Rights, "agents:create").Post("", bind(&H::CreateAgent));
  guard::Need(agents, deps.Rights, "agents:edit").Put("/{id}", bind(&H::UpdateAgent));
  guard::Need(agents, deps.Rights, "agents:delete").Delete("/{id}", bind(&H::DeleteAgent));

  Router workflows = guarded.Route("/workflows");
  guard::Need(workflows, deps.Rights, "workflows:view").Get("", bind_workflows(&W::ListWorkflows));
  guard::Need(workflows, deps.Rights, "workflows:view").Get("/{id}", bind_workflows(&W::GetWorkflow));
  guard::Need(workflows, deps.Rights, "workflows:create").Post("", bind_workflows(&W::CreateWorkflow));
  guard::Need(workflows, deps.Rights, "workflows:edit").Put("/{id}", bind_workflows(&W::UpdateWorkflow));
  guard::Need(workflows, deps.Rights, "workflows:delete").Delete("/{id}", bind_workflows(&W::DeleteWorkflow));
  guard::Need(workflows, deps.Rights, "workflows:view").Get("/{id}/versions", bind_workflows(&W::ListVersions));
  guard::Need(workflows, deps.Rights, "workflows:edit").Post("/{id}/versions", bind_workflows(&W::CreateVersion));
  // Publishing has a permission of its own, so someone who may edit and add versions cannot put
  // one into use by that alone.
  guard::Need(workflows, deps.Rights, "workflows:publish").Post("/{id}/publish", bind_workflows(&W::PublishVersion));
  guard::Need(workflows, deps.Rights, "workflows:view").Get("/{id}/assignments", bind_workflows(&W::ListAssignments));
  guard::Need(workflows, deps.Rights, "workflows:edit").Put("/{id}/assignments", bind_workflows(&W::SetAssignments));

  // Without the runbooks dependency these routes do not exist at all, so no runbook handler is
  // reachable with a null pointer.
  if (deps.Runbooks != nullptr) {
    Router runbooks = guarded.Route("/runbooks");
    guard::Need(runbooks, deps.Rights, "runbooks:view").Get("", bind(&H::ListRunbooks));
    guard::Need(runbooks, deps.Rights, "runbooks:view").Get("/form", bind(&H::RunbookForm));
    guard::Need(runbooks, deps.Rights, "runbooks:view").Get("/{id}/form", bind(&H::RunbookForm));
    guard::Need(runbooks, deps.Rights, "runbooks:create").Post("", bind(&H::CreateRunbook));
    // Calls SaveRunbook directly because it takes two more arguments than a bound handler. Id 0
    // takes the path of a new runbook and true stops before saving, which is why viewing rights
    // are enough for this POST. Capturing h by value keeps the handler alive.
    guard::Need(runbooks, deps.Rights, "runbooks:view").Post("/check", [h](Request& req, Response& res) {
      h->SaveRunbook(req, res, 0, true);
    });
    guard::Need(runbooks, deps.Rights, "runbooks:edit").Put("/{id}", bind(&H::UpdateRunbook));
    guard::Need(runbooks, deps.Rights, "runbooks:delete").Delete("/{id}", bind(&H::DeleteRunbook));
  }
}

}  // namespace kuv::api::configapi
