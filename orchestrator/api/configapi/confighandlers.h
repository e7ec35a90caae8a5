// The handlers of the configuration group (/v1/tools, /v1/gateway,
// /v1/agents, /v1/workflows) and the choice lists their forms share.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "api/configapi/configapi.h"
#include "app/agents.h"
#include "app/customtools.h"
#include "app/knowledge.h"
#include "app/mcpservers.h"
#include "app/runbooks.h"
#include "app/workflows.h"
#include "app/workspacetools.h"
#include "tool/registry.h"
#include "tool/template.h"

namespace kuv::api::configapi {

// The server an MCP tool comes from, as its tool rows name it.
struct MCPSource {
  std::string Name;
  std::string Prefix;
};
using MCPSources = std::map<int64_t, MCPSource>;

// The name without the server's prefix and the "_" after it; characters of
// the prefix other than letters, digits, "-" and "_" count as "_".
std::string UnprefixedToolName(std::string_view prefix, std::string_view name);

// "1 minute", "7 days", "90 minutes".
std::string Spoken(base::Duration d);

// The number, or null when absent.
base::Json Nullable(const std::optional<int64_t>& v);

// File rules as sent (null leaves them absent); false for a value that is
// not a list of rules.
bool ReadFileRules(const base::Json& v, std::optional<std::vector<model::FileRule>>& into);

// The arguments of an input schema as the runbook form lists them, in the
// order the schema's text writes them: {"name", "type", "description" (left
// out when empty), "required"}.
base::Json ArgumentsOf(std::string_view input_schema);

// The skills of the workspace as choices of a form: id, title (else
// name) and status.
base::Result<base::Json> SkillChoiceList(app::Knowledge& library, const base::Context& ctx, int64_t workspace_id);
// The workspace's MCP servers; empty when they cannot be read.
MCPSources SourcesOf(app::MCPConnections& mcp, const base::Context& ctx, int64_t workspace_id);
// "Built-in", "Custom", or the MCP server's name; and the short name.
std::pair<std::string, std::string> ToolSourceOf(const model::Tool& t, const MCPSources& sources);
// Whether the registry knows the tool and hides it from pick lists.
bool HiddenIn(const tool::Registry& registry, std::string_view name);

// What the /v1/tools group works with; everything outlives its routes.
struct ToolDeps {
  app::WorkspaceTools& Tools;
  app::Knowledge& Library;
  app::MCPConnections& MCP;
  const tool::Registry& Registry;
  const tool::TemplateRegistry& Templates;
  app::CustomTools& Custom;
  app::Permissions& Rights;
  std::string BaseURL;
  logging::Logger Log;
};

void MountTools(const Router& guarded, const ToolDeps& deps);

// What the agents, Gateway and workflows groups work with; everything
// outlives its routes.
struct ConfigDeps {
  app::Agents& Agents;
  app::Workflows& Workflows;
  app::WorkspaceTools& Tools;
  app::MCPConnections& MCP;
  const tool::Registry& Registry;
  app::Permissions& Rights;
  app::Vendors& AI;
  app::Knowledge& Library;
  // The server-wide percentage at which compaction is offered.
  int64_t CompactOfferDefault = 0;
  logging::Logger Log;
  // The runbooks' checks and preparation; without them /v1/runbooks is not
  // mounted.
  app::Runbooks* Runbooks = nullptr;
};

void MountConfig(const Router& guarded, const ConfigDeps& deps, const ToolDeps& tools);

// The cookie that holds a sign-in's browser nonce until the callback
// (HttpOnly, SameSite=Lax, Secure when `redirect` is https); an empty
// nonce with age 0 clears it.
std::string ToolConnectCookie(std::string_view redirect, std::string_view nonce, int64_t max_age);

struct ConfigHandlers {
  ConfigDeps d;

  // ---- Shared by the forms ----
  // Model choices of the workspace whose type is one of `types`.
  base::Result<base::Json> ModelChoices(const Request& req, const std::vector<std::string>& types);
  // Model id -> model key; empty when the models cannot be read.
  std::map<int64_t, std::string> ModelNames(const Request& req);
  base::Result<base::Json> SkillChoices(const base::Context& ctx, int64_t workspace_id);
  // The tools a form lets an agent or a step use, by name, without those
  // the registry hides; `more` adds keys of its own to each choice.
  base::Result<base::Json> ToolChoices(
      const Request& req, int64_t workspace_id,
      const std::function<void(const model::Tool&, const std::optional<tool::Schema>&, base::Json&)>& more = nullptr);
  // The brains, skills and settings an agent's or a runbook's form offers,
  // put under "brains", "skills" and "settings".
  base::Result<void> KnowledgeChoices(const Request& req, int64_t workspace_id, base::Json& body);
  // The workspace's MCP servers; empty when they cannot be read.
  MCPSources ToolSources(const Request& req);
  // "Built-in", "Custom", or the MCP server's name; and the short name.
  std::pair<std::string, std::string> SourceOf(const model::Tool& t, const MCPSources& sources) const;
  // Whether the registry knows the tool and hides it from pick lists.
  bool Hidden(std::string_view name) const;
  FieldErrors CheckFileRules(const Request& req, const std::vector<model::FileRule>& rules);
  FieldErrors CheckAudioModel(const Request& req, std::optional<int64_t> model_id);

  // ---- /v1/runbooks ----
  void ListRunbooks(Request& req, Response& res);
  void RunbookForm(Request& req, Response& res);
  void CreateRunbook(Request& req, Response& res);
  void UpdateRunbook(Request& req, Response& res);
  void DeleteRunbook(Request& req, Response& res);
  // One save for both: id 0 creates.
  // With `check_only`, answers what a save would refuse and saves nothing.
  void SaveRunbook(Request& req, Response& res, int64_t id, bool check_only = false);

  // ---- /v1/agents ----
  void ListAgents(Request& req, Response& res);
  void GetAgent(Request& req, Response& res);
  void AgentForm(Request& req, Response& res);
  void CreateAgent(Request& req, Response& res);
  void UpdateAgent(Request& req, Response& res);
  void DeleteAgent(Request& req, Response& res);

  // ---- /v1/gateway ----
  // The workspace's Gateway; on failure it has answered.
  std::optional<model::Agent> Gateway(Request& req, Response& res);
  void GatewayScreen(Request& req, Response& res);
  void PutGatewayFiles(Request& req, Response& res);
  void PutGatewayAudio(Request& req, Response& res);
  void PutGatewayCompacting(Request& req, Response& res);
  void FilesForm(Request& req, Response& res);
  void AudioForm(Request& req, Response& res);
  void CompactingForm(Request& req, Response& res);
  // Saves the Gateway as changed and answers 204.
  void SaveGateway(Request& req, Response& res, model::Agent& gw);
};

// /v1/workflows: workflows, their versions and who they apply to.
struct WorkflowHandlers {
  ConfigDeps d;

  void ListWorkflows(Request& req, Response& res);
  void GetWorkflow(Request& req, Response& res);
  void CreateWorkflow(Request& req, Response& res);
  void UpdateWorkflow(Request& req, Response& res);
  void DeleteWorkflow(Request& req, Response& res);
  void ListVersions(Request& req, Response& res);
  void CreateVersion(Request& req, Response& res);
  void PublishVersion(Request& req, Response& res);
  void ListAssignments(Request& req, Response& res);
  void SetAssignments(Request& req, Response& res);
};

}  // namespace kuv::api::configapi
