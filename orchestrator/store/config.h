// The stores of a workspace's configuration: tools, agents, workflows,
// vendors and models, and outgoing MCP connections with the settings of the
// server's own MCP endpoint.
//
// Every operation takes the caller's context and the workspace; a row of
// another workspace behaves as missing (ErrNotFound), and an id of another
// workspace inside a list being saved is dropped. Sealed values arrive
// sealed and leave sealed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "model/config_records.h"
#include "model/identity.h"
#include "store/errors/errors.h"

namespace kuv::store {

class ToolStore {
 public:
  virtual ~ToolStore() = default;

  // Writes the built-in catalogue: new names are added active; existing rows
  // take the entry's kind, texts, schema and risk and keep their status,
  // approval flag, configuration, guide, grants and skills.
  virtual base::Result<> Sync(const base::Context& ctx, int64_t workspace_id,
                              const std::vector<model::Tool>& catalogue) = 0;
  // By name, with grants (skills not read).
  virtual base::Result<std::vector<model::Tool>> List(const base::Context& ctx, int64_t workspace_id) = 0;
  // Active, still offered tools open to everybody or granted to a group of
  // the person, by name, with skills (grants not read).
  virtual base::Result<std::vector<model::Tool>> ListForUser(const base::Context& ctx, int64_t workspace_id,
                                                             int64_t user_id) = 0;
  // With grants and skills.
  virtual base::Result<model::Tool> GetByID(const base::Context& ctx, int64_t workspace_id, int64_t id) = 0;
  // Governance of any tool: status, approval flag, configuration, and the
  // grants replaced whole (none opens it to everybody). A grant to a group
  // the workspace does not have: "grant tool: store: not found".
  virtual base::Result<> Update(const base::Context& ctx, model::Tool& tool, const model::Actor& actor) = 0;
  virtual base::Result<> CreateCustom(const base::Context& ctx, model::Tool& tool, const model::Actor& actor) = 0;
  virtual base::Result<> UpdateCustom(const base::Context& ctx, model::Tool& tool, const model::Actor& actor) = 0;
  // A custom tool's configuration; ErrNotFound when no row changed.
  virtual base::Result<> SetConfig(const base::Context& ctx, int64_t workspace_id, int64_t id,
                                   std::string_view config) = 0;
  // Custom tools only.
  virtual base::Result<> Delete(const base::Context& ctx, int64_t workspace_id, int64_t id) = 0;
  virtual base::Result<std::vector<model::Tool>> ListByMCPServer(const base::Context& ctx, int64_t workspace_id,
                                                                 int64_t mcp_server_id) = 0;
  // Brings the tools projected from one MCP connection in step with what it
  // offers (matched by remote name); tools no longer offered are flagged,
  // never deleted. Skipped stays 0.
  virtual base::Result<model::MCPSyncResult> SyncMCPTools(const base::Context& ctx, int64_t workspace_id,
                                                          int64_t mcp_server_id,
                                                          const std::vector<model::Tool>& offered) = 0;
};

class AgentConfigStore {
 public:
  virtual ~AgentConfigStore() = default;

  // An empty key is derived from the name (never "default"; "-2", "-3", ...
  // while taken). Absent lists are written as none; the model and brain
  // pointers must name rows of the workspace ("insert agent: store: not found").
  virtual base::Result<> Create(const base::Context& ctx, model::Agent& agent, const model::Actor& actor) = 0;
  // With the five lists, each present.
  virtual base::Result<model::Agent> GetByID(const base::Context& ctx, int64_t workspace_id, int64_t id) = 0;
  virtual base::Result<model::Agent> GetByKey(const base::Context& ctx, int64_t workspace_id, std::string_view key) = 0;
  // The agent's own settings, its lists left absent: one cheap read for
  // what is asked of the agent many times a turn.
  virtual base::Result<model::Agent> SettingsByKey(const base::Context& ctx, int64_t workspace_id,
                                                   std::string_view key) = 0;
  // By key, with their lists.
  virtual base::Result<std::vector<model::Agent>> List(const base::Context& ctx, int64_t workspace_id) = 0;
  // An absent list keeps the stored one; a present one replaces it whole.
  virtual base::Result<> Update(const base::Context& ctx, model::Agent& agent, const model::Actor& actor) = 0;
  virtual base::Result<> Delete(const base::Context& ctx, int64_t workspace_id, int64_t id) = 0;
};

class WorkflowStore {
 public:
  virtual ~WorkflowStore() = default;

  virtual base::Result<> Create(const base::Context& ctx, model::Workflow& workflow, const model::Actor& actor) = 0;
  virtual base::Result<model::Workflow> GetByID(const base::Context& ctx, int64_t workspace_id, int64_t id) = 0;
  // By id.
  virtual base::Result<std::vector<model::Workflow>> List(const base::Context& ctx, int64_t workspace_id) = 0;
  virtual base::Result<> Update(const base::Context& ctx, model::Workflow& workflow, const model::Actor& actor) = 0;
  virtual base::Result<> Delete(const base::Context& ctx, int64_t workspace_id, int64_t id) = 0;
  // The next number of the workflow (1, 2, 3, ... without gaps), unpublished.
  virtual base::Result<> CreateVersion(const base::Context& ctx, int64_t workspace_id, model::WorkflowVersion& version,
                                       const model::Actor& actor) = 0;
  // Newest first; a workflow of another workspace gives none.
  virtual base::Result<std::vector<model::WorkflowVersion>> ListVersions(const base::Context& ctx, int64_t workspace_id,
                                                                         int64_t workflow_id) = 0;
  // Makes the version the workflow's only published one and the workflow
  // "published".
  virtual base::Result<> Publish(const base::Context& ctx, int64_t workspace_id, int64_t workflow_id,
                                 int64_t version_id, const model::Actor& actor) = 0;
  // Replaces the rules whole, in list order.
  virtual base::Result<> SetAssignments(const base::Context& ctx, int64_t workspace_id, int64_t workflow_id,
                                        const std::vector<model::WorkflowAssignment>& rules) = 0;
  virtual base::Result<std::vector<model::WorkflowAssignment>> ListAssignments(const base::Context& ctx,
                                                                               int64_t workspace_id,
                                                                               int64_t workflow_id) = 0;
  // Every published workflow with its published version and its rules
  // (at least one), by workflow id then rule id.
  virtual base::Result<std::vector<model::WorkflowCandidate>> Candidates(const base::Context& ctx,
                                                                         int64_t workspace_id) = 0;
};

// A vendor pointing at an inference machine reads the machine's address and
// sealed key in place of its own.
class VendorStore {
 public:
  virtual ~VendorStore() = default;

  virtual base::Result<> Create(const base::Context& ctx, model::AIVendor& vendor, const model::Actor& actor) = 0;
  virtual base::Result<model::AIVendor> GetByID(const base::Context& ctx, int64_t workspace_id, int64_t id) = 0;
  // The workspace's vendor pointing at the machine; machine id 0 gives
  // ErrNotFound without asking the database.
  virtual base::Result<model::AIVendor> ByNodeID(const base::Context& ctx, int64_t workspace_id,
                                                 int64_t node_row_id) = 0;
  virtual base::Result<std::vector<model::AIVendor>> List(const base::Context& ctx, int64_t workspace_id) = 0;
  // What Update does with the stored credentials when the record carries
  // none: keep them, or forget them in the same write (an endpoint that
  // moved to another host must not be sent the old key).
  enum class StoredCredentials { kKeep, kForget };
  // Credentials are written when the record carries some.
  virtual base::Result<> Update(const base::Context& ctx, model::AIVendor& vendor, const model::Actor& actor,
                                StoredCredentials stored) = 0;
  // Stamps only when there were credentials to clear.
  virtual base::Result<> ClearCredentials(const base::Context& ctx, int64_t workspace_id, int64_t id,
                                          const model::Actor& actor) = 0;
  // ErrInUse while the vendor still has models.
  virtual base::Result<> Delete(const base::Context& ctx, int64_t workspace_id, int64_t id) = 0;
};

class AIModelStore {
 public:
  virtual ~AIModelStore() = default;

  // The vendor must be one of the workspace's ("insert model: store: not found").
  virtual base::Result<> Create(const base::Context& ctx, model::AIModel& m, const model::Actor& actor) = 0;
  virtual base::Result<model::AIModel> GetByID(const base::Context& ctx, int64_t workspace_id, int64_t id) = 0;
  // The model and, in the same read, its vendor (with what GetByID of the
  // vendor store gives); ErrNotFound for an unknown model.
  virtual base::Result<model::ModelWithVendor> GetWithVendor(const base::Context& ctx, int64_t workspace_id,
                                                             int64_t id) = 0;
  virtual base::Result<std::vector<model::AIModel>> List(const base::Context& ctx, int64_t workspace_id) = 0;
  virtual base::Result<> Update(const base::Context& ctx, model::AIModel& m, const model::Actor& actor) = 0;
  virtual base::Result<> Delete(const base::Context& ctx, int64_t workspace_id, int64_t id) = 0;
  // Folds one sample into the decayed totals in one statement:
  // total = total * factor + sample. An unknown model changes nothing.
  virtual base::Result<> MeasureTokens(const base::Context& ctx, int64_t workspace_id, int64_t id, int64_t chars,
                                       int64_t tokens, double factor) = 0;
};

class MCPServerStore {
 public:
  virtual ~MCPServerStore() = default;

  virtual base::Result<> Create(const base::Context& ctx, model::MCPServer& server, const model::Actor& actor) = 0;
  virtual base::Result<model::MCPServer> GetByID(const base::Context& ctx, int64_t workspace_id, int64_t id) = 0;
  // By name, ignoring letter case.
  virtual base::Result<std::vector<model::MCPServer>> List(const base::Context& ctx, int64_t workspace_id) = 0;
  // The API key and client secret are replaced only when the record carries
  // new ones; the tool prefix never changes.
  virtual base::Result<> Update(const base::Context& ctx, model::MCPServer& server, const model::Actor& actor) = 0;
  virtual base::Result<> Delete(const base::Context& ctx, int64_t workspace_id, int64_t id) = 0;

  // The setters of the connection flow; ErrNotFound when no row changed.
  virtual base::Result<> SetOAuthClient(const base::Context& ctx, int64_t workspace_id, int64_t id,
                                        std::string_view client_id, const model::Bytes& sealed_secret,
                                        std::string_view metadata) = 0;
  virtual base::Result<> SetOAuthMetadata(const base::Context& ctx, int64_t workspace_id, int64_t id,
                                          std::string_view metadata) = 0;
  // All three replaced together: no refresh token removes the stored one.
  virtual base::Result<> SetTokens(const base::Context& ctx, int64_t workspace_id, int64_t id,
                                   const model::Bytes& sealed_access, const model::Bytes& sealed_refresh,
                                   std::optional<base::Time> expires_at) = 0;
  virtual base::Result<> SetSyncState(const base::Context& ctx, int64_t workspace_id, int64_t id, base::Time synced_at,
                                      std::string_view error) = 0;
  // Forgets the stored API key (Update keeps it when given none).
  virtual base::Result<> ClearAPIKey(const base::Context& ctx, int64_t workspace_id, int64_t id) = 0;

  // ErrNotFound when the workspace never saved settings.
  virtual base::Result<model::MCPSettings> GetSettings(const base::Context& ctx, int64_t workspace_id) = 0;
  // Insert or replace; the first writer stays the creator.
  virtual base::Result<> PutSettings(const base::Context& ctx, model::MCPSettings& settings,
                                     const model::Actor& actor) = 0;
};

}  // namespace kuv::store
