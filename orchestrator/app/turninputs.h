// What one turn is resolved from and into, besides the profile itself: the
// request, the person's computer as their chat application reports it, the
// rosters of brains, skills and agents, the apps a turn can use, and the
// inputs of the two system prompts with their renderers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "model/content.h"
#include "model/identity.h"
#include "tool/tool.h"

namespace kuv::model {
struct AgentSession;
}  // namespace kuv::model

namespace kuv::app {

// The Gateway agent of every workspace, and the brain of its working memory.
inline constexpr std::string_view kGatewayKey = "default";
inline constexpr std::string_view kGatewayName = "Gateway";
inline constexpr std::string_view kWorkingMemorySlug = "working-memory";

// The person's computer as the chat application reports it with a message.
// JSON: "os", "arch", "name", "shell", "path_separator",
// "case_sensitive_paths", "line_ending", "home", "has", "missing".
struct MachineEnv {
  std::string OS;
  std::string Arch;
  std::string Name;
  std::string Shell;
  std::string PathSeparator;
  bool CaseSensitivePaths = false;
  std::string LineEnding;
  std::string Home;
  std::vector<std::string> Has;
  std::vector<std::string> Missing;
};

base::Result<void> FromJson(const base::Json& j, MachineEnv& env);

// The report comes from a client and goes into every request of a
// conversation: each text is cut to a bound, each list to a number of
// entries, and control characters are dropped. A line ending keeps only
// carriage returns and line feeds.
MachineEnv Bounded(const MachineEnv& env);
inline constexpr size_t kMachineTextBound = 256;   // code points of a name, shell, ...
inline constexpr size_t kMachinePathBound = 1024;  // code points of the home folder
inline constexpr size_t kMachineListBound = 64;    // entries of "has" and "missing"
inline constexpr size_t kMachineEntryBound = 64;   // code points of one entry

// What a turn is resolved from.
struct ProfileRequest {
  int64_t WorkspaceID = 0;
  int64_t UserID = 0;
  std::string DeviceID;       // the person's linked computer; empty when none
  std::string WorkingFolder;  // chosen on that computer; empty when none
  std::optional<MachineEnv> Machine;
  std::string Channel;  // "chat" for the chat page
  int64_t PreferredModelID = 0;
  int64_t SessionID = 0;
  // The person's zone when the caller has read it already; else it is read.
  std::optional<std::string> Zone;
  // The person and the workspace when the caller has read them already;
  // else they are read. Not owned: they outlive the resolution.
  const model::User* Person = nullptr;
  const model::Workspace* Workspace = nullptr;
  // The conversation SessionID names, when the caller holds its row; else
  // it is read. Not owned, as above.
  const model::AgentSession* Conversation = nullptr;
};

// The person's computer a resolved agent works on.
struct Computer {
  std::string DeviceID;  // empty when none is linked
  std::string Folder;
  std::optional<MachineEnv> Env;
};

// ---- Rosters ----------------------------------------------------------------

struct SkillOnHand {
  int64_t ID = 0;
  std::string Handle;  // what load_skill takes
  std::string Name;    // the title, else the handle
  bool operator==(const SkillOnHand&) const = default;
};

struct KnowledgeBrain {
  std::string Name;
  bool ReadOnly = false;
  std::vector<std::string> Categories;  // by weight, then name
  bool operator==(const KnowledgeBrain&) const = default;
};

struct BrainRoster {
  std::vector<KnowledgeBrain> Knowledge;  // in the agent's order, never the memory brain
  std::string Memory;                     // the memory brain's name; empty when none
  bool operator==(const BrainRoster&) const = default;
};

// An agent the gateway may hand work to.
struct AgentInfo {
  std::string Key;
  std::string Name;
  std::string Instructions;  // trimmed
  std::vector<tool::Schema> Abilities;
  BrainRoster Brains;
  std::string DelegationMode;
};

// The form in which the agent guide receives the roster.
struct GuideAbility {
  std::string Key;
  std::string Name;
  std::string Description;
  std::string Group;
  bool operator==(const GuideAbility&) const = default;
};
struct GuideKnowledge {
  std::string Name;
  bool ReadOnly = false;
  bool operator==(const GuideKnowledge&) const = default;
};
struct GuideAgent {
  std::string Key;
  std::string Name;
  std::string Instructions;
  std::vector<GuideAbility> Abilities;
  std::vector<GuideKnowledge> Knowledge;
  std::string Memory;
  bool operator==(const GuideAgent&) const = default;
};

std::vector<GuideAgent> AgentGuideRoster(const std::vector<AgentInfo>& roster);

// A connected MCP server whose tools a turn reaches on demand.
struct ConnectedService {
  int64_t ID = 0;  // 0 when no server of that name is known
  std::string Name;
  std::string Alias;  // the prefix its tools carry
  bool operator==(const ConnectedService&) const = default;
};

// ---- Apps -------------------------------------------------------------------

struct HeldApp {
  model::Artifact App;
  bool Mine = false;    // otherwise shared with the person
  int64_t Actions = 0;  // not shown in the prompt
  std::string Records;  // "read", "records", or empty when out of reach
  bool Calls = false;   // its stored procedures and functions may be called
};

// The app a conversation builds.
struct AppBuilding {
  std::string Name;
  std::string Server;
  std::string Database;  // "MariaDB", "PostgreSQL" or "SQLite"
  std::string Look;
  std::string Plan;
  bool Guided = false;
  bool Kinds = false;
  bool Looks = false;
  std::vector<std::string> Kit;
  std::string Brain;
  std::vector<std::string> Tools;  // "name (an API)", "name (a database)"
  std::string Folder;
  std::vector<std::string> Readers;
};

// What the prompt shows of the person's apps.
struct AppsView {
  std::vector<HeldApp> Apps;
  std::optional<AppBuilding> Building;
  std::string EarlierApp;
  std::string UsedApp;
  std::string UsedHandle;
};

// The apps context of a turn: what the loadout needs before the app tools
// are added.
struct AppsContext {
  std::optional<int64_t> BuildingBrainID;  // the brain of the app this conversation builds
};

std::string AboutApp(std::string_view description);
std::string AppsSection(const std::vector<HeldApp>& apps, std::string_view earlier, std::string_view used,
                        std::string_view used_handle);
std::string BuildingSection(const AppBuilding& b);
std::string AppFolder(const AppBuilding& b);
std::string BuildingSteps(const AppBuilding& b);

// ---- System prompts ---------------------------------------------------------

struct GatewayPrompt {
  std::string WorkspaceName;
  std::string WorkspacePurpose;
  std::string Person;
  std::string Zone;
  std::vector<ConnectedService> Services;
  std::vector<tool::Schema> Tools;
  std::vector<AgentInfo> Agents;
  BrainRoster Brains;
  std::vector<SkillOnHand> Skills;
  std::string Folder;
  std::optional<MachineEnv> Computer;
  std::vector<HeldApp> Apps;
  std::optional<AppBuilding> Building;
  std::string EarlierApp;
  std::string UsedApp;
  std::string UsedHandle;
  std::string Instructions;
};

struct AgentPrompt {
  base::Time Now;
  std::string Zone;
  std::string Role;
  std::vector<tool::Schema> Tools;
  BrainRoster Brains;
  std::vector<SkillOnHand> Skills;
  std::string Folder;
  std::optional<MachineEnv> Computer;
};

std::string RenderGateway(const GatewayPrompt& p);
std::string RenderAgent(const AgentPrompt& p);

// The sections whose text depends on input, each empty when left out.
std::string MessageDates(std::string_view zone, bool exact_time);
std::string DateTime(base::Time now, std::string_view zone, bool exact_time);
std::string Capabilities(const std::vector<tool::Schema>& tools, bool delegation);
std::string TheComputer(const std::optional<MachineEnv>& computer, const std::vector<tool::Schema>& tools);
std::string AgentsBody(const std::vector<AgentInfo>& agents);
std::string ServicesSection(const std::vector<ConnectedService>& services);
std::string KnowledgeSection(const std::vector<KnowledgeBrain>& brains);
std::string SkillsSection(const std::vector<SkillOnHand>& skills);
std::string MemorySection(std::string_view memory);

// Whether any of the tools runs on the person's computer.
bool HasMachineTool(const std::vector<tool::Schema>& tools);
// The tools that run on the person's computer, by name.
bool RunsOnComputer(std::string_view name);

}  // namespace kuv::app
