// What a turn runs with: the profile of a chat turn, the tools an agent
// really gets, the system prompt, the knowledge and skills it holds, and the
// delegated agents the Gateway may hand work to.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/turninputs.h"
#include "base/context.h"
#include "base/error.h"
#include "logging/logging.h"
#include "tool/tool.h"

namespace kuv::agent {
struct AgentProfile;
struct Turn;
}  // namespace kuv::agent
namespace kuv::config {
struct Config;
}  // namespace kuv::config
namespace kuv::model {
struct Agent;
struct Profile;
struct Tool;
}  // namespace kuv::model
namespace kuv::store {
class Store;
}  // namespace kuv::store
namespace kuv::tool {
struct Loadout;
class Owner;
class Registry;
}  // namespace kuv::tool
namespace kuv::tools {
struct Fitting;
class Sources;
}  // namespace kuv::tools

namespace kuv::app {

class JobQueue;

// The tools every resolved agent profile starts from.
const std::vector<std::string>& DefaultTools();

class CustomTools;
class LookBacks;
class MCPConnections;
class PersonZones;

class TurnInputs {
 public:
  struct Deps {
    const config::Config& Config;
    logging::Logger Log;
    store::Store& Store;
    // The queue is attached before serving.
    std::shared_ptr<tool::Registry> Tools;
    std::shared_ptr<tools::Sources> Sources;
    std::shared_ptr<MCPConnections> MCP;
    std::shared_ptr<CustomTools> Custom;
    const JobQueue& Queue;
    PersonZones& Zones;
    LookBacks& ReadBack;
    // Appends the tools of the apps the person holds or builds; what the
    // prompt says of them.
    std::function<base::Result<AppsView>(const base::Context&, tool::Loadout&, const ProfileRequest&)> AppTools;
  };
  explicit TurnInputs(Deps deps) : d_(std::move(deps)) {}
  TurnInputs(const TurnInputs&) = delete;
  TurnInputs& operator=(const TurnInputs&) = delete;

  // The profile of a chat turn (server defaults, the workspace's default
  // agent, the workflow chosen for this person on this channel), then its
  // tools and system prompt. On failure: no profile, an empty loadout.
  base::Result<std::pair<model::Profile, tool::Loadout>> Resolve(const base::Context& ctx, const ProfileRequest& req);
  base::Result<model::Profile> ResolveProfile(const base::Context& ctx, const ProfileRequest& req);
  // The gateway's tools for the turn; fills the profile's Brains, Tools,
  // Skills and SystemPrompt.
  base::Result<tool::Loadout> ResolveTools(const base::Context& ctx, model::Profile& profile,
                                           const ProfileRequest& req);

  // What an agent asks for and in whose name its tools write.
  struct Grants {
    std::vector<std::string> Tools;
    std::vector<std::string> Confirm;  // always ask the person
    std::vector<int64_t> Brains;
    int64_t WriterID = 0;  // 0 for an agent
    std::string WriterName;
  };
  // The tools an agent really gets: those the person may use, on the
  // computer they linked, bound to the owner.
  base::Result<tool::Loadout> Loadout(const base::Context& ctx, int64_t workspace_id, int64_t user_id,
                                      const std::string& device_id, const tool::Owner& owner, const Grants& grants);

  // The knowledge brains and memory brain of an agent, by name.
  base::Result<BrainRoster> BrainRosterFor(const base::Context& ctx, int64_t workspace_id,
                                           const std::vector<int64_t>& brain_ids, std::optional<int64_t> memory_id);
  // The usable skills among the ids, by skill name.
  base::Result<std::vector<SkillOnHand>> SkillRosterFor(const base::Context& ctx, int64_t workspace_id,
                                                        const std::vector<int64_t>& skill_ids);
  // An agent that can write skills also holds every skill an agent wrote.
  base::Result<std::vector<int64_t>> WithWrittenSkills(const base::Context& ctx, int64_t workspace_id,
                                                       const std::vector<int64_t>& skill_ids,
                                                       const tool::Loadout& loadout);

  // The workspace's active agents but the main one ("default"), by key, with
  // what each can reach, from `listed` when the turn has read them already.
  // Any error ends the whole roster.
  base::Result<std::vector<AgentInfo>> AgentRoster(const base::Context& ctx, int64_t workspace_id, int64_t user_id,
                                                   const std::string& device_id,
                                                   const std::vector<model::Agent>* listed = nullptr);
  // The profile of an agent of the workspace; "default" and agents that are
  // not active are not found. Nothing partial is returned with an error.
  base::Result<agent::AgentProfile> ResolveAgent(const base::Context& ctx, int64_t workspace_id, int64_t user_id,
                                                 const std::string& key, const Computer& computer);
  // ResolveAgent bound to the workspace, the person and the computer: what a
  // turn carries to resolve the agents it delegates to.
  std::function<base::Result<agent::AgentProfile>(const base::Context&, const std::string& key)> AgentResolver(
      int64_t workspace_id, int64_t user_id, Computer computer);

  // A person's turn that runs with the resolved profile and loadout.
  static void Apply(agent::Turn& turn, const model::Profile& profile, tool::Loadout loadout);

 private:
  base::Result<void> ApplyDefaultAgent(const base::Context& ctx, int64_t workspace_id, model::Profile& profile);
  base::Result<void> ApplyWorkflow(const base::Context& ctx, model::Profile& profile, const ProfileRequest& req);
  base::Result<std::string> BuildGatewayPrompt(const base::Context& ctx, const model::Profile& profile,
                                               const ProfileRequest& req, const tool::Loadout& loadout,
                                               std::vector<AgentInfo> agents, AppsView apps = {});
  std::vector<ConnectedService> ConnectedIntegrations(const base::Context& ctx, int64_t workspace_id,
                                                      const std::vector<tool::Schema>& on_demand);
  base::Result<std::map<int64_t, std::string>> MCPServerNames(const base::Context& ctx, int64_t workspace_id);
  // The terminal under the policy in its settings, or refused when they
  // cannot be read.
  base::Result<> BindTerminal(const model::Tool& row, tools::Fitting& turn);

  Deps d_;
};

}  // namespace kuv::app
