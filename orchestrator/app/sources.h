// The sources of a turn's tools that other parts of the server provide: the
// person's linked computer, custom tools made from templates, outside MCP
// servers, the brain, memory and skill tools, the tool guide and the
// integrations tool, delegation to other agents and the person's apps. The
// loadout is written once against this interface; `NoTurnSources` answers
// "none" for every source, so a server or a test overrides only the
// sources it has.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/turninputs.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "model/config_records.h"
#include "tool/registry.h"
#include "tools/builtin.h"

namespace kuv::app {

// An ability of a roster agent, labelled with the agent's key.
struct AgentAbility {
  std::string AgentKey;
  tool::Schema Schema;
};

class TurnSources {
 public:
  virtual ~TurnSources() = default;

  // ---- The person's linked computer ----
  // The computer tools that device offers at the version the server speaks.
  virtual std::set<std::string> ComputerOffers(const base::Context& ctx, int64_t user_id,
                                               std::string_view device_id) = 0;
  // Rebinds a `terminal` handler to run commands for the owner under the
  // policy (the decoded "policy" object of the terminal's settings).
  virtual void BindTerminal(tool::Loadout& loadout, const tool::Owner& owner, const base::Json& policy) = 0;

  // ---- Custom tools and MCP servers ----
  // The bound tool, or nothing when it cannot be bound (the source logs why).
  virtual std::optional<tool::Tool> BindCustom(const base::Context& ctx, const model::Tool& row,
                                               const tool::Owner& owner, const std::vector<SkillOnHand>& skills) = 0;
  // Runs a remote tool of that server when called.
  virtual tool::Handler MCPHandler(int64_t server_id, const std::string& remote_name) = 0;

  // ---- Brain, memory, skill, guide and integrations tools ----
  virtual void BindBrains(tool::Loadout& loadout, const std::vector<int64_t>& brain_ids, int64_t writer_id,
                          const std::string& writer_name) = 0;
  virtual void BindSkillWriter(tool::Loadout& loadout, int64_t writer_id, const std::string& writer_name) = 0;
  virtual void BindToolGuide(tool::Loadout& loadout, const std::vector<AgentAbility>& abilities) = 0;
  virtual void BindIntegrations(tool::Loadout& loadout, const std::vector<ConnectedService>& services) = 0;
  virtual void AppendSkills(tool::Loadout& loadout, int64_t workspace_id, int64_t user_id, const std::string& device_id,
                            const std::vector<int64_t>& skill_ids) = 0;
  virtual void AppendMemory(tool::Loadout& loadout, std::optional<int64_t> memory_brain_id, int64_t writer_id,
                            const std::string& writer_name) = 0;

  // ---- The turn's own tools and delegation ----
  // remember, look_back and (on the chat page) ask_person.
  virtual std::vector<tool::Tool> ConversationTools(const ProfileRequest& req) = 0;
  // The active agents other than the gateway, with their abilities and
  // knowledge.
  virtual base::Result<std::vector<AgentInfo>> AgentRoster(const base::Context& ctx, int64_t workspace_id,
                                                           int64_t user_id, const std::string& device_id) = 0;
  // delegate (and delegate_fleet when the job queue is there), the
  // background tools and agent_guide over a roster that is not empty.
  virtual std::vector<tool::Tool> DelegationTools(const std::vector<AgentInfo>& roster, int64_t max_fleet_agents) = 0;

  // ---- The person's apps ----
  virtual base::Result<AppsContext> AppsFor(const base::Context& ctx, const ProfileRequest& req) = 0;
  // Adds the tools of the person's apps and answers what the prompt shows.
  virtual base::Result<AppsView> AppendAppTools(const base::Context& ctx, tool::Loadout& loadout,
                                                const ProfileRequest& req, const AppsContext& apps) = 0;
};

// Every source answers "none": no computer offers, no custom or MCP tool
// bound, no rebinding, no roster, no apps.
class NoTurnSources : public TurnSources {
 public:
  std::set<std::string> ComputerOffers(const base::Context&, int64_t, std::string_view) override { return {}; }
  void BindTerminal(tool::Loadout&, const tool::Owner&, const base::Json&) override {}
  std::optional<tool::Tool> BindCustom(const base::Context&, const model::Tool&, const tool::Owner&,
                                       const std::vector<SkillOnHand>&) override {
    return std::nullopt;
  }
  tool::Handler MCPHandler(int64_t server_id, const std::string& remote_name) override;
  void BindBrains(tool::Loadout&, const std::vector<int64_t>&, int64_t, const std::string&) override {}
  void BindSkillWriter(tool::Loadout&, int64_t, const std::string&) override {}
  void BindToolGuide(tool::Loadout&, const std::vector<AgentAbility>&) override {}
  void BindIntegrations(tool::Loadout&, const std::vector<ConnectedService>&) override {}
  void AppendSkills(tool::Loadout&, int64_t, int64_t, const std::string&, const std::vector<int64_t>&) override {}
  void AppendMemory(tool::Loadout&, std::optional<int64_t>, int64_t, const std::string&) override {}
  std::vector<tool::Tool> ConversationTools(const ProfileRequest&) override { return {}; }
  base::Result<std::vector<AgentInfo>> AgentRoster(const base::Context&, int64_t, int64_t,
                                                   const std::string&) override {
    return std::vector<AgentInfo>{};
  }
  std::vector<tool::Tool> DelegationTools(const std::vector<AgentInfo>&, int64_t) override { return {}; }
  base::Result<AppsContext> AppsFor(const base::Context&, const ProfileRequest&) override { return AppsContext{}; }
  base::Result<AppsView> AppendAppTools(const base::Context&, tool::Loadout&, const ProfileRequest&,
                                        const AppsContext&) override {
    return AppsView{};
  }
};

// The tool kit's binders for the brain, memory, skill, guide and
// integrations tools; every other source still answers "none".
class ToolKitSources : public NoTurnSources {
 public:
  explicit ToolKitSources(tools::Makers makers) : makers_(std::move(makers)) {}
  void BindBrains(tool::Loadout& loadout, const std::vector<int64_t>& brain_ids, int64_t writer_id,
                  const std::string& writer_name) override;
  void BindSkillWriter(tool::Loadout& loadout, int64_t writer_id, const std::string& writer_name) override;
  void BindToolGuide(tool::Loadout& loadout, const std::vector<AgentAbility>& abilities) override;
  void BindIntegrations(tool::Loadout& loadout, const std::vector<ConnectedService>& services) override;
  void AppendSkills(tool::Loadout& loadout, int64_t workspace_id, int64_t user_id, const std::string& device_id,
                    const std::vector<int64_t>& skill_ids) override;
  void AppendMemory(tool::Loadout& loadout, std::optional<int64_t> memory_brain_id, int64_t writer_id,
                    const std::string& writer_name) override;

 private:
  tools::Makers makers_;
};

}  // namespace kuv::app
