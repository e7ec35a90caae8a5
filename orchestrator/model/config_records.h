// The records of a workspace's configuration: vendors and models (with the
// vendor catalogue), inference machines, outgoing MCP connections and the
// server's own MCP settings, tools, agents with their compaction settings,
// file rules and turn profile, and workflows with versions and assignments.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "model/identity.h"
#include "model/record.h"
#include "model/settings.h"

namespace kuv::model {

// ---- Vendors and models ---------------------------------------------------

// One entry of the vendor catalogue.
struct VendorInfo {
  std::string Key;  // stored in AIVendor::VendorKey
  std::string Name;
  // False in the catalogue itself; the vendor listing sets it for
  // "azure-openai" and "openai-compatible".
  bool RequiresBaseURL = false;
};

// The 7 catalogue entries, in catalogue order.
const std::vector<VendorInfo>& VendorCatalogue();
// Their keys, in the same order.
const std::vector<std::string>& VendorKeys();
// The vendors with no default address: "azure-openai" and "openai-compatible".
bool RequiresBaseURL(std::string_view vendor_key);
// "chat", "embedding", "rerank", "stt", "tts".
const std::vector<std::string>& ModelTypes();

// A vendor account of a workspace, or a pointer at an inference machine.
struct AIVendor : Authored, Edited {
  int64_t ID = 0;
  int64_t WorkspaceID = 0;
  std::string VendorKey;
  std::string Name;
  std::string BaseURL;  // empty when none is set
  int64_t NodeID = 0;   // the inference machine it points at; 0 for a vendor
  Bytes Credentials;    // sealed; empty when none
  std::string Status;   // "active" or "disabled"
  Time CreatedAt;
  Time UpdatedAt;
  model::Settings Settings;

  bool HasCredentials() const { return !Credentials.empty(); }
};

// A model a workspace may use.
struct AIModel : Authored, Edited {
  int64_t ID = 0;
  int64_t WorkspaceID = 0;
  int64_t VendorID = 0;
  std::string ModelKey;       // the vendor's name for it
  std::string Type;           // "chat" (default), "embedding", "rerank", "stt", "tts"
  int64_t ContextWindow = 0;  // tokens; 0 when not set
  std::string Description;
  double InputPricePer1M = 0;
  double OutputPricePer1M = 0;
  std::string Status;  // "active" or "disabled"
  model::Settings Settings;
  // Decaying totals of characters sent and input tokens reported for them;
  // their ratio is the model's characters per token. 0 until it reports.
  double MeasuredChars = 0;
  double MeasuredTokens = 0;
  Time CreatedAt;
  Time UpdatedAt;

  // The price of one call.
  double CallCost(int64_t input_tokens, int64_t output_tokens) const;
};

// A model's record with its vendor's, read together; the vendor is absent
// when its row is gone.
struct ModelWithVendor {
  AIModel Model;
  std::optional<AIVendor> Vendor;
};

// ---- Inference machines ---------------------------------------------------

// A machine belongs to the installation, not to a workspace.
struct InferenceNode : Authored, Edited {
  int64_t ID = 0;
  std::string NodeID;  // minted by the machine, sent on every join
  std::string Name;
  std::string BaseURL;
  Bytes Key;            // sealed
  std::string Version;  // empty until reported
  std::optional<Time> CertExpiresAt;
  // A self-issued certificate pasted in by hand and trusted instead of the
  // installation's authority; absent for a machine that joined.
  std::optional<std::string> PinnedCert;
  Time CreatedAt;
  Time UpdatedAt;
};

// ---- MCP ------------------------------------------------------------------

// An outgoing connection to a remote tool server; its tools become Tool rows
// of kind "mcp".
struct MCPServer : Authored, Edited {
  int64_t ID = 0;
  int64_t WorkspaceID = 0;
  std::string Name;
  std::string URL;
  std::string AuthType;  // "none", "api_key" or "oauth"
  Bytes APIKey;          // sealed; empty when none
  std::string OAuthClientID;
  Bytes OAuthClientSecret;  // sealed
  Bytes OAuthAccessToken;   // sealed; empty until connected
  Bytes OAuthRefreshToken;  // sealed
  std::optional<Time> OAuthTokenExpires;
  JsonText OAuthMetadata;
  std::string Status;      // "active" or "disabled"
  std::string ToolPrefix;  // not changed by a rename
  std::optional<Time> LastSyncedAt;
  std::string LastError;
  Time CreatedAt;
  Time UpdatedAt;

  bool HasAPIKey() const { return !APIKey.empty(); }
  bool Connected() const { return !OAuthAccessToken.empty(); }
};

// What the server's own MCP endpoint offers in a workspace. No row means
// nothing configured and every tool offered.
struct MCPSettings : Authored, Edited {
  int64_t WorkspaceID = 0;  // not written
  JsonText ToolConfig;      // object of tool name -> MCPToolSwitch
  JsonText BrainConfig;     // list of brain ids
  Time UpdatedAt;
};

// The value of one tool in MCPSettings::ToolConfig.
struct MCPToolSwitch {
  bool Enabled = false;
};

// The counts of one tool sync of a connection.
struct MCPSyncResult {
  int64_t Offered = 0;
  int64_t Added = 0;
  int64_t Changed = 0;
  int64_t Missing = 0;
  int64_t Skipped = 0;
};

// ---- Tools ----------------------------------------------------------------

// A tool of a workspace: built in, custom (made from a template), client,
// internal, or projected from an MCP connection.
struct Tool : Authored, Edited {
  int64_t ID = 0;
  int64_t WorkspaceID = 0;
  std::string Name;  // what the model calls it by
  std::string Kind;  // "builtin", "custom", "client", "internal" or "mcp"
  std::string Template;
  std::string FriendlyName;
  std::string Description;
  JsonText InputSchema;
  // "read_only", "internal_write", "external_communication",
  // "financial_action", "destructive_action" or "admin_action".
  std::string Risk;
  bool RequiresApproval = false;  // asks the person before each call
  JsonText Config;                // secret values inside are sealed, written "enc:..."
  std::string Guide;              // empty means the template's guide
  std::string Status;
  std::vector<int64_t> Grants;  // group ids; none leaves it open to everybody
  // Skill ids that document the tool. Absent on a save leaves the stored
  // list as it is; present (even empty) replaces it.
  std::optional<std::vector<int64_t>> Skills;
  std::optional<int64_t> MCPServerID;
  std::string RemoteName;
  std::string DefinitionHash;
  bool RemoteMissing = false;
  std::optional<Time> DefinitionChangedAt;
};

// What the runbook rules need to know of a tool.
struct ToolFacts {
  std::set<std::string> Arguments;  // properties of its input schema
  std::vector<std::string> Required;
  bool ReadOnly = false;  // its risk is "read_only"
};

// ---- Agents ---------------------------------------------------------------

// When and by which model an agent's conversations are compacted.
struct Compacting {
  std::optional<int64_t> OfferPercent;  // absent: the deployment default
  std::optional<int64_t> AutoPercent;   // absent: never
  std::optional<int64_t> ModelID;       // absent: the conversation's model
};

// Which model reads uploaded files of some types.
struct FileRule {
  std::vector<std::string> Types;  // as FileTypeOf gives them; empty: the defaults
  int64_t ModelID = 0;

  // A rule listing types matches one of them ignoring case; a rule listing
  // none matches exactly one of kDefaultFileTypes.
  bool Matches(std::string_view file_type) const;
};

// An assistant's configuration. The lists are absent when a save should
// leave the stored ones as they are; read from a store they are present.
struct Agent : Authored, Edited {
  int64_t ID = 0;
  int64_t WorkspaceID = 0;
  std::string Key;  // "default" is the main assistant
  std::string Name;
  std::string Instructions;
  std::optional<int64_t> ModelID;  // absent: the other layers decide
  bool Reasoning = false;
  model::Settings Settings;
  std::string Status;
  std::string DelegationMode;  // "auto" (default), "background", "inline", "fleet"
  Time CreatedAt;
  Time UpdatedAt;
  std::optional<std::vector<FileRule>> FileRules;  // tried in order, first wins
  std::optional<int64_t> AudioModelID;
  model::Compacting Compacting;
  std::optional<std::vector<int64_t>> Brains;  // empty means none
  std::optional<int64_t> MemoryBrainID;
  std::optional<std::vector<int64_t>> Skills;  // empty means none
  // Bounds kept out of the JSON form; absent uses the defaults.
  std::optional<Duration> ApprovalTTL;
  std::optional<int64_t> MaxIterations;
  std::optional<int64_t> MaxFleetAgents;
  std::optional<Duration> BackgroundTimeout;
  std::optional<std::vector<std::string>> Tools;
  std::optional<std::vector<std::string>> ConfirmTools;  // a subset of Tools
};

// The configuration one turn runs with, resolved from the layers (code
// defaults, deployment defaults, the agent, a workflow override).
struct Profile {
  int64_t ModelID = 0;
  std::string SystemPrompt;
  std::string Instructions;
  bool Reasoning = false;
  model::Settings Settings;  // the agent layer's bag
  std::vector<std::string> Tools;
  std::vector<std::string> ConfirmTools;
  Duration ApprovalTTL{0};
  int64_t MaxIterations = 0;
  int64_t MaxFleetAgents = 0;
  bool ModelPinned = false;  // the model is fixed for the turn
  std::optional<int64_t> AgentID;
  std::string AgentName;
  std::optional<int64_t> WorkflowVersionID;
  std::vector<int64_t> Brains;
  std::optional<int64_t> MemoryBrainID;
  std::vector<int64_t> Skills;
  // The workspace's Gateway as read for this profile (an empty optional
  // when the workspace has none); unset when it was not read.
  std::shared_ptr<const std::optional<Agent>> Gateway;
  // Every agent of the workspace, the Gateway among them, in the one read
  // that found the Gateway: the turn's roster of agents is made from it
  // rather than read again. Unset when it was not read.
  std::shared_ptr<const std::vector<Agent>> Agents;
};

// What a workflow changes in a profile: only present fields override, and a
// present false, zero or empty list overrides too.
struct ProfileOverride {
  std::optional<int64_t> ModelID;
  std::optional<std::string> SystemPrompt;
  std::optional<bool> Reasoning;
  std::optional<std::vector<std::string>> Tools;
  std::optional<int64_t> ApprovalTTLSeconds;
};

// ---- Workflows ------------------------------------------------------------

// The JSON document of a workflow version.
struct Definition {
  std::string Kind;  // "profile" is the kind the application accepts
  std::optional<ProfileOverride> Profile;
};

struct Workflow : Authored, Edited {
  int64_t ID = 0;
  int64_t WorkspaceID = 0;
  std::string Name;
  std::string Status;  // "draft" (default), "published" or "archived"
  Time CreatedAt;
  Time UpdatedAt;
};

// A version is not edited after it is made.
struct WorkflowVersion : Authored {
  int64_t ID = 0;
  int64_t WorkflowID = 0;
  int64_t Version = 0;
  JsonText Definition;  // a Definition as JSON
  bool IsPublished = false;
  Time CreatedAt;
};

// When a workflow applies.
struct WorkflowAssignment {
  int64_t ID = 0;
  int64_t WorkflowID = 0;
  std::string MatchType;   // "group", "role", "user" or "channel"
  std::string MatchValue;  // as text
  int64_t Priority = 0;
};

// A published version with its workflow's assignments, as read for choosing
// the workflow of a turn.
struct WorkflowCandidate {
  int64_t WorkflowID = 0;
  int64_t VersionID = 0;
  JsonText Definition;
  std::vector<WorkflowAssignment> Assignments;
};

base::Json ToJson(const VendorInfo& v);
base::Result<void> FromJson(const base::Json& j, VendorInfo& v);
base::Json ToJson(const MCPSettings& s);
base::Result<void> FromJson(const base::Json& j, MCPSettings& s);
base::Json ToJson(const MCPToolSwitch& s);
base::Result<void> FromJson(const base::Json& j, MCPToolSwitch& s);
base::Json ToJson(const MCPSyncResult& r);
base::Result<void> FromJson(const base::Json& j, MCPSyncResult& r);
base::Json ToJson(const Tool& t);
base::Result<void> FromJson(const base::Json& j, Tool& t);
base::Json ToJson(const Compacting& c);
base::Result<void> FromJson(const base::Json& j, Compacting& c);
base::Json ToJson(const FileRule& r);
base::Result<void> FromJson(const base::Json& j, FileRule& r);
base::Json ToJson(const Agent& a);
base::Result<void> FromJson(const base::Json& j, Agent& a);
base::Json ToJson(const ProfileOverride& o);
base::Result<void> FromJson(const base::Json& j, ProfileOverride& o);
base::Json ToJson(const Definition& d);
base::Result<void> FromJson(const base::Json& j, Definition& d);
base::Json ToJson(const Workflow& w);
base::Result<void> FromJson(const base::Json& j, Workflow& w);
base::Json ToJson(const WorkflowVersion& v);
base::Result<void> FromJson(const base::Json& j, WorkflowVersion& v);
base::Json ToJson(const WorkflowAssignment& a);
base::Result<void> FromJson(const base::Json& j, WorkflowAssignment& a);

}  // namespace kuv::model
