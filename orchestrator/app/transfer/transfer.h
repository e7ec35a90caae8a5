// Moving a workspace's configuration to another workspace or server:
// what can be exported, the export as a locked bundle, the preview of what
// importing a bundle would do, the import with one decision per item, and
// the copy of a selection straight into another workspace.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/transfer/bundle.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "logging/logging.h"
#include "model/config_records.h"
#include "model/content.h"
#include "model/identity.h"

namespace kuv::crypto {
class Keyring;
}  // namespace kuv::crypto
namespace kuv::store {
class Store;
}  // namespace kuv::store
namespace kuv::tool {
struct Input;
class TemplateRegistry;
}  // namespace kuv::tool

namespace kuv::app {
class CustomTools;
class Knowledge;
class MCPConnections;
class Vendors;
}  // namespace kuv::app

namespace kuv::app::transfer {

// The kinds of items, in the order the preview and the import go through
// them.
inline constexpr std::string_view kVendor = "vendor";
inline constexpr std::string_view kModel = "model";
inline constexpr std::string_view kMCP = "mcp";
inline constexpr std::string_view kAgent = "agent";
inline constexpr std::string_view kBrain = "brain";
inline constexpr std::string_view kSkill = "skill";
inline constexpr std::string_view kTool = "tool";
inline constexpr std::string_view kRunbook = "runbook";
inline constexpr std::string_view kApp = "app";
const std::vector<std::string_view>& Kinds();

// An export that would carry secrets of a kind the person may not edit:
// its payload names the kind.
struct SecretsRefused {
  std::string Kind;
};

// One item another item needs.
struct TransferRef {
  std::string Kind;
  std::string Name;
  bool operator==(const TransferRef&) const = default;
};

struct TransferItem {
  std::string Name;
  std::string Label;
  std::vector<TransferRef> Needs;
  bool Secrets = false;
  std::string Cannot;  // why it cannot be exported
};

// Per kind the items a workspace can export; absent for a kind the caller
// may not see.
struct TransferCatalogue {
  std::map<std::string, std::optional<std::vector<TransferItem>>, std::less<>> Kinds;
};
base::Json ToJson(const TransferCatalogue& c);

struct TransferSelection {
  std::vector<std::string> Vendors, Models, MCPServers, Agents, Brains, Skills, Tools, Runbooks, Apps;
  bool AppSource = false;
  bool AppRecords = false;
  // The names chosen of a kind.
  const std::vector<std::string>& Of(std::string_view kind) const;
  std::vector<std::string>& Of(std::string_view kind);
};

struct TransferPreviewItem {
  std::string Kind;
  std::string Name;
  std::string Label;
  std::string Status;  // "new", "exists" or "blocked"
  std::string Reason;
  std::vector<std::string> Notes;
};
struct TransferPreview {
  bool Secrets = false;
  std::vector<TransferPreviewItem> Items;
};
base::Json ToJson(const TransferPreview& p);

struct TransferResult {
  std::string Kind;
  std::string Name;
  std::string Label;
  std::string Status;  // "imported", "replaced", "skipped" or "failed"
  std::string Reason;
};
base::Json ToJson(const TransferResult& r);

// "kind:name" -> "skip" or "replace"; anything else is the default.
using Decisions = std::map<std::string, std::string>;
// Whether the acting person may add (replacing false) or replace an item
// of the kind.
using MayWrite = std::function<bool(std::string_view kind, bool replacing)>;
// Whether the exporting person may carry the secrets of a kind.
using MayCarry = std::function<bool(std::string_view kind)>;

// What a workspace holds that can travel, by transfer name.
struct WorkspaceIndex {
  std::map<std::string, model::AIVendor> Vendors;
  std::map<int64_t, std::string> VendorByID;
  std::set<std::string> VendorTwice;
  std::map<std::string, model::AIModel> Models;
  std::map<int64_t, std::string> ModelByID;
  std::map<std::string, model::MCPServer> MCP;
  std::map<int64_t, std::string> MCPByID;
  std::map<std::string, model::Agent> Agents;
  std::map<std::string, model::Brain> Brains;
  std::map<int64_t, std::string> BrainByID;
  std::map<std::string, model::Skill> Skills;
  std::map<int64_t, std::string> SkillByID;
  std::map<std::string, model::Tool> Tools;
  std::map<int64_t, std::string> ToolByID;
  std::map<std::string, model::Runbook> Runbooks;
  std::map<std::string, model::Tool> CustomByName;
  std::set<std::string> Blank;  // "kind:name" of items seeded and never changed
  std::map<std::string, model::Artifact> Apps;
  std::set<std::string> AppTwice;

  // The transfer name of a model by id, and its vendor's name; empty when
  // it cannot travel.
  std::string ModelName(std::optional<int64_t> id) const;
  std::string VendorOfModel(int64_t model_id) const;
};

// What the index says an item needs, in the order first met.
std::vector<TransferRef> AgentNeeds(const model::Agent& a, const WorkspaceIndex& ix);
std::vector<TransferRef> ToolNeeds(std::string_view tool, const WorkspaceIndex& ix);
std::vector<TransferRef> RunbookNeeds(const model::Runbook& rb, const WorkspaceIndex& ix);
std::string AgentLabel(const model::Agent& a);
BundleAgent ExportAgent(const model::Agent& a, const WorkspaceIndex& ix);
// Agent keys in catalogue order: "default" first, the others in byte order.
void CatalogueOrder(std::vector<std::string>& keys);

// ---- Item checks: one sentence for the first problem, empty for none ------------

std::string VendorProblem(const BundleVendor& v);
std::string ModelProblem(const BundleModel& m);
std::string MCPProblem(const BundleMCP& s);
std::string BrainProblem(const BundleBrain& b);
std::string RunbookShape(const BundleRunbook& r);
std::string AgentShape(const BundleAgent& a);
// A custom tool against the templates of this server, with its secret
// values from the bundle.
std::string ToolProblem(const tool::TemplateRegistry& templates, const std::map<std::string, std::string>& secrets,
                        const BundleTool& t);
// The rules that can work here: types cut to the six file types a rule may
// name, a rule left with none dropped; a rule naming none kept.
std::vector<BundleFileRule> LiveFileRules(const std::vector<BundleFileRule>& rules);
struct Missing {
  std::string Problem;
  std::vector<std::string> Tools;  // sorted
};
Missing AgentMissing(const WorkspaceIndex& ix, const std::set<std::string>& models, const std::set<std::string>& brains,
                     const std::set<std::string>& skills, const std::map<std::string, bool>& usable_tools,
                     const BundleAgent& a);
std::string MCPToolNote(const std::vector<std::string>& missing);
// The model of the workspace a runbook's model reference means: by `Item`
// first, else by kind and key; none when the listings fail.
std::optional<int64_t> ModelFor(const std::vector<model::AIModel>& models, const std::vector<model::AIVendor>& vendors,
                                const std::optional<BundleModelRef>& ref);

// The decision on one item (the import's step before its checks): the
// action "import" or "replace", or empty with the reason of the skip.
struct Decided {
  std::string Action;
  std::string Reason;
};
Decided Decide(std::string_view decision, bool here, const MayWrite& may, std::string_view kind);

// Where apps go into and come out of bundles. The stand-in answers as a
// server without apps.
class AppSeam {
 public:
  virtual ~AppSeam() = default;
  // The catalogue's apps; none when apps are not available here.
  virtual base::Result<std::optional<std::vector<TransferItem>>> Items(const base::Context& ctx,
                                                                       const WorkspaceIndex& ix) = 0;
  virtual base::Result<std::vector<TransferRef>> Needs(const base::Context& ctx, const model::Artifact& app,
                                                       const WorkspaceIndex& ix) = 0;
  // The app's record and its parts by name.
  virtual base::Result<std::pair<BundleApp, std::map<std::string, std::string>>> Export(
      const base::Context& ctx, const model::Artifact& app, const WorkspaceIndex& ix,
      const TransferSelection& closed) = 0;
  // The app's records are restored on trial only when `may_try_records`.
  virtual base::Result<TransferPreviewItem> Preview(const base::Context& ctx, int64_t workspace_id,
                                                    const CarriedApp& app, const WorkspaceIndex& ix,
                                                    const std::map<std::string, bool>& usable_tools,
                                                    bool may_try_records) = 0;
  virtual base::Result<void> Import(const base::Context& ctx, int64_t workspace_id, const CarriedApp& app,
                                    const model::Artifact* here, const WorkspaceIndex& ix,
                                    const model::Actor& actor) = 0;
};
std::unique_ptr<AppSeam> NoApps();

struct Deps {
  store::Store& Store;
  Vendors& AI;
  Knowledge& Library;
  CustomTools& Custom;
  MCPConnections& MCP;
  const tool::TemplateRegistry& Templates;
  const crypto::Keyring& Keyring;
  AppSeam& Apps;
  logging::Logger Log;
  const base::Clock& Clock = base::SystemClock();
};

class Transfers {
 public:
  explicit Transfers(Deps d) : d_(std::move(d)) {}

  base::Result<WorkspaceIndex> Index(const base::Context& ctx, int64_t workspace_id);
  // Whether the person is a member of the workspace and the workspace is
  // active: only such a workspace is copied from or into.
  base::Result<bool> ActiveMember(const base::Context& ctx, int64_t workspace_id, int64_t user_id);
  // The kinds map holds the kinds the caller may see.
  base::Result<TransferCatalogue> Catalogue(const base::Context& ctx, int64_t workspace_id,
                                            const std::set<std::string, std::less<>>& kinds);
  // The selection closed over what its items need, every name checked.
  base::Result<TransferSelection> WithNeeds(const base::Context& ctx, int64_t workspace_id, const WorkspaceIndex& ix,
                                            const TransferSelection& s);
  // The locked bundle. An item that would carry secrets of a kind `carry`
  // refuses fails with a SecretsRefused payload.
  base::Result<std::string> Export(const base::Context& ctx, int64_t workspace_id, std::string_view passphrase,
                                   const TransferSelection& s, const MayCarry& carry);
  // What importing the file into the workspace would do. Connections of new
  // custom tools are tried only when `may_try` is set, and apps' records
  // only when `may_try_records` is.
  base::Result<TransferPreview> Preview(const base::Context& ctx, int64_t workspace_id, std::string_view file,
                                        std::string_view passphrase, bool may_try, bool may_try_records = false);
  base::Result<std::vector<TransferResult>> Import(const base::Context& ctx, int64_t workspace_id,
                                                   std::string_view file, std::string_view passphrase,
                                                   const Decisions& decisions, const MayWrite& may,
                                                   const model::Actor& actor);
  base::Result<TransferPreview> PreviewCopy(const base::Context& ctx, int64_t source, int64_t target,
                                            TransferSelection s, const MayCarry& carry, bool may_try,
                                            bool may_try_records = false);
  base::Result<std::vector<TransferResult>> Copy(const base::Context& ctx, int64_t source, int64_t target,
                                                 TransferSelection s, const MayCarry& carry, const Decisions& decisions,
                                                 const MayWrite& may, const model::Actor& actor);

 private:
  base::Result<BundleBrain> ExportBrain(const base::Context& ctx, int64_t workspace_id, const model::Brain& b);
  base::Result<std::string> SkillPackage(const base::Context& ctx, int64_t workspace_id, const model::Skill& s);
  base::Result<std::pair<BundleTool, std::map<std::string, std::string>>> ExportTool(const model::Tool& t,
                                                                                     const WorkspaceIndex& ix);
  base::Result<BundleRunbook> ExportRunbook(const base::Context& ctx, int64_t workspace_id, int64_t id,
                                            const WorkspaceIndex& ix);
  std::string CheckTool(const std::map<std::string, std::string>& secrets, const BundleTool& t) const;
  std::map<size_t, std::string> TryConnections(const base::Context& ctx, const Bundle& b,
                                               const std::vector<size_t>& positions);
  base::Result<std::string> RunbookCheck(const base::Context& ctx, int64_t workspace_id, const WorkspaceIndex& ix,
                                         const model::Runbook& rb);
  model::Runbook RunbookHere(const base::Context& ctx, int64_t workspace_id, const WorkspaceIndex& ix,
                             std::optional<int64_t> id, const BundleRunbook& r);
  std::optional<int64_t> ModelFor(const base::Context& ctx, int64_t workspace_id,
                                  const std::optional<BundleModelRef>& ref);
  std::string ModelNote(const base::Context& ctx, int64_t workspace_id, const std::optional<BundleModelRef>& ref,
                        const std::map<std::string, bool>& usable_models);

  // The imports of one item: an error, or the note of a success.
  base::Result<std::string> ImportVendor(const base::Context& ctx, int64_t ws, const std::string& key,
                                         const model::AIVendor* here, const BundleVendor& v, const model::Actor& actor);
  base::Result<std::string> ImportModel(const base::Context& ctx, int64_t ws, const model::AIModel* here,
                                        const WorkspaceIndex& ix, const BundleModel& m, const model::Actor& actor);
  base::Result<std::string> ImportMCP(const base::Context& ctx, int64_t ws, const MCPSecret& secret,
                                      const model::MCPServer* here, const BundleMCP& s, const model::Actor& actor);
  base::Result<std::string> ImportBrain(const base::Context& ctx, int64_t ws, const model::Brain* here,
                                        const BundleBrain& b, const model::Actor& actor);
  base::Result<std::string> ImportSkill(const base::Context& ctx, int64_t ws, const std::string& name,
                                        const std::string& package, const model::Actor& actor);
  base::Result<std::string> ImportTool(const base::Context& ctx, int64_t ws,
                                       const std::map<std::string, std::string>& secrets, const model::Tool* here,
                                       const WorkspaceIndex& ix, const BundleTool& t, const model::Actor& actor);
  base::Result<std::string> ImportAgent(const base::Context& ctx, int64_t ws, const model::Agent* here,
                                        const WorkspaceIndex& ix, const BundleAgent& a, const model::Actor& actor);
  base::Result<std::string> ImportRunbook(const base::Context& ctx, int64_t ws, const model::Runbook* here,
                                          const WorkspaceIndex& ix, const BundleRunbook& r, const model::Actor& actor);
  base::Result<std::pair<std::string, std::string>> CopyBundle(const base::Context& ctx, int64_t source, int64_t target,
                                                               TransferSelection s, const MayCarry& carry);

  Deps d_;
};

// The template input of a bundle tool: its name without the template's
// prefix as alias, its secrets set in its settings.
tool::Input ToolInput(const std::map<std::string, std::string>& secrets, const BundleTool& t);
base::Json ToolSettings(const std::map<std::string, std::string>& secrets, const BundleTool& t);
// Whether a custom tool's stored settings hold a sign-in grant.
bool ConfigHasGrant(std::string_view config);

}  // namespace kuv::app::transfer
