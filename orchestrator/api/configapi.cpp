/*
 * Mounts the tools, gateway, agents and workflows routes of the configuration API and holds small
 * helpers for reading a request. Each route is registered through Need, so its permission check is
 * attached before the handler is bound, and one handler record serves them all. Of the helpers,
 * workspaceOf and actingOr read the signed-in caller's claims, while queryID and searchLimit turn
 * query text into numbers through ParseDecimal and fall back to a fixed value instead of failing.
 */
#include "api/configapi.h"

#include <charconv>

#include "api/confighandlers.h"

namespace kuv::api {

Router Need(const Router& r, app::App& a, std::string key) { return r.With(requirePermission(a, std::move(key))); }

// The claims are dereferenced without a check, so a handler mounted outside the signed-in group
// must not call this.
int64_t workspaceOf(const Request& req) { return claimsFrom(req)->WorkspaceID; }

std::optional<model::Actor> actingOr(app::App& a, const Request& req, Response& res) {
  auto actor = a.Acting(req.Ctx, claimsFrom(req)->UserID);
  if (!actor) {
    writeStoreError(res, a.Log, actor.error());
    return std::nullopt;
  }
  return std::move(*actor);
}

std::optional<int64_t> ParseDecimal(std::string_view text) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n, 10);
  // Both tests are needed: "12x" parses to 12 without an error but stops before the end, while
  // empty text or a number too large for int64_t sets `ec`. A leading minus is accepted, so
  // callers check the sign themselves.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

int64_t queryID(const Request& req, std::string_view name) {
  auto n = ParseDecimal(req.QueryValue(name));
  return n && *n > 0 ? *n : 0;
}

int64_t searchLimit(const Request& req) {
  auto n = ParseDecimal(req.QueryValue("limit"));
  // Out of range means the default, not the nearest bound: "50" gives 50, but "51" and "0" both
  // give 20.
  return n && *n >= 1 && *n <= 50 ? *n : 20;
}

void mountConfig(const Router& guarded, app::App& a) {
  // Every bound handler keeps its own copy of this pointer, so the record outlives this function.
  auto h = std::make_shared<configHandlers>(configHandlers{a});
  auto bind = [h](void (configHandlers::*fn)(Request&, Response&)) { return bindTo(h, fn); };
  using H = configHandlers;

  // Custom tools, kept databases and tool sign-in hang in this group too,
  // before "/{id}", once they exist.
  Router tools = guarded.Route("/tools");
  Need(tools, a, "tools:view").Get("", bind(&H::listTools));
  Need(tools, a, "tools:view").Get("/templates", bind(&H::listTemplates));
  Need(tools, a, "tools:view").Get("/templates/{name}/fields", bind(&H::templateFields));
  Need(tools, a, "tools:view").Get("/{id}", bind(&H::getTool));
  Need(tools, a, "tools:edit").Put("/{id}", bind(&H::updateTool));

  Router gw = guarded.Route("/gateway");
  Need(gw, a, "agents:view").Get("", bind(&H::GatewayScreen));
  Need(gw, a, "agents:edit").Put("/files", bind(&H::PutGatewayFiles));
  Need(gw, a, "agents:edit").Put("/audio", bind(&H::PutGatewayAudio));
  Need(gw, a, "agents:edit").Put("/compacting", bind(&H::PutGatewayCompacting));
  Need(gw, a, "agents:view").Get("/files/form", bind(&H::FilesForm));
  Need(gw, a, "agents:view").Get("/audio/form", bind(&H::AudioForm));
  Need(gw, a, "agents:view").Get("/compacting/form", bind(&H::CompactingForm));

  Router agents = guarded.Route("/agents");
  Need(agents, a, "agents:view").Get("", bind(&H::ListAgents));
  // The fixed path stands ahead of "/{id}", a pattern that the text "form" would fit as well.
  Need(agents, a, "agents:view").Get("/form", bind(&H::AgentForm));
  Need(agents, a, "agents:view").Get("/{id}/form", bind(&H::AgentForm));
  Need(agents, a, "agents:view").Get("/{id}", bind(&H::GetAgent));
  Need(agents, a, "agents:create").Post("", bind(&H::CreateAgent));
  Need(agents, a, "agents:edit").Put("/{id}", bind(&H::UpdateAgent));
  Need(agents, a, "agents:delete").Delete("/{id}", bind(&H::DeleteAgent));

  Router workflows = guarded.Route("/workflows");
  Need(workflows, a, "workflows:view").Get("", bind(&H::listWorkflows));
  Need(workflows, a, "workflows:view").Get("/{id}", bind(&H::getWorkflow));
  Need(workflows, a, "workflows:create").Post("", bind(&H::createWorkflow));
  Need(workflows, a, "workflows:edit").Put("/{id}", bind(&H::updateWorkflow));
  Need(workflows, a, "workflows:delete").Delete("/{id}", bind(&H::deleteWorkflow));
  Need(workflows, a, "workflows:view").Get("/{id}/versions", bind(&H::listVersions));
  Need(workflows, a, "workflows:edit").Post("/{id}/versions", bind(&H::createVersion));
  Need(workflows, a, "workflows:publish").Post("/{id}/publish", bind(&H::publishVersion));
  Need(workflows, a, "workflows:view").Get("/{id}/assignments", bind(&H::listAssignments));
  Need(workflows, a, "workflows:edit").Put("/{id}/assignments", bind(&H::setAssignments));
}

}  // namespace kuv::api
