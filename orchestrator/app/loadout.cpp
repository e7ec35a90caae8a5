// The tools of a turn: what an agent names, narrowed to what the person may
// use on the computer they linked, with custom and MCP tools bound to the
// turn's owner; and for the gateway's chat turn, the tools only it has and
// its system prompt.
#include <algorithm>
#include <set>

#include "agent/turn.h"
#include "app/appworkshop.h"
#include "app/customtools.h"
#include "app/inputs.h"
#include "app/loadout_text.h"
#include "app/mcpservers.h"
#include "app/roster.h"
#include "app/seams.h"
#include "app/zones.h"
#include "base/text.h"
#include "oauth/service.h"
#include "store/store.h"
#include "tool/registry.h"
#include "tool/result.h"
#include "tools/agentguide/agentguide.h"
#include "tools/source.h"

namespace kuv::app {

using base::Context;
using base::Errorf;
using base::Fail;
using base::Result;

namespace {

// Answers terminal calls for the turn when TerminalPolicy cannot read the row's Config. It steers
// away from another command because that one would be refused in the same way.
constexpr std::string_view kTerminalUnreadable =
    "this tool's settings could not be read, so nothing was run. An administrator should open its settings and save "
    "them again. Report that rather than trying another command.";

// Every call of the terminal answered as refused with that sentence.
void RefuseTerminal(std::string sentence, tool::Loadout& loadout) {
  // Without a terminal handler there is nothing to refuse, and adding one here would give the
  // loadout a tool it did not have. Only the handler is swapped: the schema stays as it is, so the
  // terminal can still be called and the caller gets the sentence as its answer.
  auto it = loadout.Handlers.find("terminal");
  if (it == loadout.Handlers.end()) return;
  // The new handler ignores its context and call, so no part of a command is looked at or run. It
  // owns the sentence, since it outlives this function.
  it->second = [sentence = std::move(sentence)](const Context&, const tool::Call&) { return tool::Blocked(sentence); };
}

// A writer id of 0 is an agent, which has none.
std::optional<int64_t> WriterID(int64_t id) { return id == 0 ? std::nullopt : std::optional<int64_t>(id); }

// Keeps the order it is given, so the order by name from ConnectedServices reaches the phase that
// reads turn.Services.
std::vector<tools::Service> Listed(const std::vector<ConnectedService>& services) {
  std::vector<tools::Service> listed;
  listed.reserve(services.size());
  for (const auto& s : services) listed.push_back({s.ID, s.Name, s.Alias});
  return listed;
}

// The agent guide over the roster the main agent delegates to, as the
// prompt's list of agents points to it.
void AddAgentGuide(const std::vector<AgentInfo>& roster, tool::Loadout& loadout) {
  // The guide gets its own copies of what AgentGuideRoster returns. ResolveTools moves the roster
  // into BuildGatewayPrompt after this, while the handler lives on with the loadout, so the
  // handler must not refer back to the roster.
  std::vector<tools::agentguide::Agent> agents;
  for (const GuideAgent& g : AgentGuideRoster(roster)) {
    tools::agentguide::Agent a{.Key = g.Key, .Name = g.Name, .Instructions = g.Instructions, .Memory = g.Memory};
    for (const auto& ability : g.Abilities) {
      a.Abilities.push_back({ability.Key, ability.Name, ability.Description, ability.Group});
    }
    for (const auto& k : g.Knowledge) a.Knowledge.push_back({k.Name, k.ReadOnly});
    agents.push_back(std::move(a));
  }
  loadout.Schemas.push_back(tools::agentguide::Schema());
  // The outer lambda owns the agents and hands out a copy at each call, so one turn's guide keeps
  // describing the roster as it stood when the turn was put together.
  loadout.Handlers["agent_guide"] = tools::agentguide::New([agents = std::move(agents)] { return agents; });
}

}  // namespace

// Server "Mail" and tool "Send" give "Mail / Send". With no server name the friendly name is
// returned as it is, whatever its length; only the joined text is kept under 256 bytes.
std::string ShownAs(std::string_view server, std::string_view friendly) {
  if (server.empty()) return std::string(friendly);
  std::string text = std::string(server) + " / " + std::string(friendly);
  if (text.size() < 256) return text;
  // 252 bytes and the three bytes of the ellipsis make 255, still under the limit. The cut then
  // moves back until the prefix is valid UTF-8: a two-byte character with its first byte at offset
  // 251 would be split at 252, so the cut becomes 251. The test on zero ends the loop when no
  // longer prefix is valid.
  size_t cut = 252;
  while (cut > 0 && !base::ValidUTF8(std::string_view(text).substr(0, cut))) --cut;
  return text.substr(0, cut) + "\u2026";
}

// Takes what stands before the first underscore: "mail_send_draft" gives "mail". A name without an
// underscore, or one that starts with it, gives an empty alias.
std::string AliasOf(std::string_view tool_name) {
  const size_t underscore = tool_name.find('_');
  return underscore == std::string_view::npos ? "" : std::string(tool_name.substr(0, underscore));
}

// Makes one entry per distinct service name. The first schema of a service supplies its alias, and
// a name that is not in `ids_by_name` gets the id 0 rather than being left out.
std::vector<ConnectedService> ConnectedServices(const std::map<std::string, int64_t>& ids_by_name,
                                                const std::vector<tool::Schema>& on_demand) {
  std::vector<ConnectedService> services;
  std::set<std::string> seen;
  for (const auto& s : on_demand) {
    // The test for an empty name comes first, so that schemas of no service never enter `seen`.
    if (s.Service.empty() || !seen.insert(s.Service).second) continue;
    auto id = ids_by_name.find(s.Service);
    services.push_back({id == ids_by_name.end() ? 0 : id->second, s.Service, AliasOf(s.Name)});
  }
  // Names are distinct by now, so the order depends on them alone and not on the order in which
  // the tools were granted.
  std::sort(services.begin(), services.end(),
            [](const ConnectedService& a, const ConnectedService& b) { return a.Name < b.Name; });
  return services;
}

// Tells "no policy" from "a policy that cannot be read". Blank settings, a missing policy and
// {"policy": null} give an empty object; broken JSON, settings that are not an object and
// {"policy": []} are errors. The difference must stay: BindTerminal refuses the terminal on an
// error, but goes on with an empty policy.
Result<base::Json> TerminalPolicy(std::string_view stored_settings) {
  base::Json settings = base::Json::object();
  if (!base::TrimSpace(stored_settings).empty()) {
    auto parsed = model::ParseJsonText(stored_settings);
    if (!parsed) return Fail(Errorf("read the terminal's policy: {}", parsed.error()));
    settings = std::move(*parsed);
  }
  if (!settings.is_object()) return Fail(Errorf("read the terminal's policy: {}", base::Error("not a JSON object")));
  auto policy = settings.find("policy");
  if (policy == settings.end() || policy->is_null()) return base::Json::object();
  if (!policy->is_object()) return Fail(Errorf("read the terminal's policy: {}", base::Error("not a JSON object")));
  return *policy;
}

// Keyed by id because tool rows refer to their server by id; callers that start from a service
// name turn the map round themselves.
Result<std::map<int64_t, std::string>> TurnInputs::MCPServerNames(const Context& ctx, int64_t workspace_id) {
  auto servers = d_.Store.MCPServers().List(ctx, workspace_id);
  if (!servers) return Fail(Errorf("list mcp connections: {}", servers.error()));
  std::map<int64_t, std::string> names;
  for (const auto& s : *servers) names[s.ID] = s.Name;
  return names;
}

// Settings that cannot be read do not fail the turn. The error is logged, the terminal's handler
// is replaced by a refusal and success is returned, so the person keeps the other tools. An error
// returned from here comes from the kTerminal phase, and Loadout fails on it.
Result<> TurnInputs::BindTerminal(const model::Tool& row, tools::Fitting& turn) {
  auto policy = TerminalPolicy(row.Config);
  if (!policy) {
    d_.Log.Error()
        .Err(policy.error())
        .Int("workspace_id", turn.WorkspaceID)
        .Msg("the terminal's settings could not be read");
    RefuseTerminal(std::string(kTerminalUnreadable), turn.Loadout);
    return {};
  }
  // Set before the phase runs, so that whatever fits the terminal finds the policy in `turn`.
  turn.TerminalPolicy = std::move(*policy);
  return d_.Sources->Fit(tools::Phase::kTerminal, turn);
}

// Starts from what the registry loads for the granted names, drops what this person may not use,
// binds custom and MCP tools from their rows, then runs the remaining phases. The order matters:
// each phase works on what the steps before it left in `turn`.
Result<tool::Loadout> TurnInputs::Loadout(const Context& ctx, int64_t workspace_id, int64_t user_id,
                                          const std::string& device_id, const tool::Owner& owner,
                                          const Grants& grants) {
  tool::Loadout loadout = d_.Tools->Load(grants.Tools);
  // An agent granted no tools gets no phases and costs no store reads.
  if (grants.Tools.empty()) return loadout;

  tools::Fitting turn{.Ctx = ctx,
                      .Loadout = loadout,
                      .WorkspaceID = workspace_id,
                      .UserID = user_id,
                      .DeviceID = device_id,
                      .Owner = owner,
                      .Brains = grants.Brains,
                      .WriterID = WriterID(grants.WriterID),
                      .WriterName = grants.WriterName};
  // Must run before the filter below, which reads turn.Offered to decide which computer tools
  // stay.
  if (auto r = d_.Sources->Fit(tools::Phase::kOffers, turn); !r) return Fail(r.error());
  const std::set<std::string>& offered = turn.Offered;
  auto rows = d_.Store.Tools().ListForUser(ctx, workspace_id, user_id);
  if (!rows) return Fail(Errorf("resolve tool grants: {}", rows.error()));
  std::map<std::string, model::Tool> available;
  // If two rows share a name, emplace keeps the first one listed.
  for (auto& row : *rows) available.emplace(row.Name, std::move(row));
  const std::set<std::string> confirm(grants.Confirm.begin(), grants.Confirm.end());

  std::vector<tool::Schema> kept;
  for (auto& s : loadout.Schemas) {
    // Internal tools need no row in the store, so they are kept before the lookup, with their
    // approval flag untouched.
    if (s.Kind == tool::kInternal) {
      kept.push_back(std::move(s));
      continue;
    }
    // Only the schema is dropped here. A handler under this name stays in the loadout, so the loop
    // over grants.Tools will pass over it.
    if (RunsOnComputer(s.Name) && !offered.contains(s.Name)) continue;
    auto row = available.find(s.Name);
    if (row == available.end()) {
      // The person has no row for this tool, so its handler, validator and card go along with the
      // schema; otherwise the name could still be answered though it is no longer listed.
      loadout.Handlers.erase(s.Name);
      loadout.Validators.erase(s.Name);
      loadout.Cards.erase(s.Name);
      continue;
    }
    // Approval can only be added: the schema, the stored row or the agent's confirm list is each
    // enough to require it, and none of them can lift what another asks for.
    s.RequiresApproval = s.RequiresApproval || row->second.RequiresApproval || confirm.contains(s.Name);
    kept.push_back(std::move(s));
  }
  loadout.Schemas = std::move(kept);

  // Filled when the first MCP tool is met, so a turn without one does not read the server list.
  // Whether it is set also decides below if there are ids to match with service names.
  std::optional<std::map<int64_t, std::string>> server_names;
  for (const auto& name : grants.Tools) {
    auto row = available.find(name);
    // A name with a handler is already bound. That covers tools from the registry and also a name
    // granted twice, whose first round set the handler. A granted name without a row is passed
    // over.
    if (loadout.Handlers.contains(name) || row == available.end()) continue;
    const model::Tool& r = row->second;
    if (r.Kind == tool::kCustom) {
      std::vector<SkillOnHand> skills;
      if (r.Skills && !r.Skills->empty()) {
        auto roster = SkillRosterFor(ctx, workspace_id, *r.Skills);
        // A roster that cannot be read fails the whole loadout, unlike a tool that cannot be
        // bound, which is merely left out.
        if (!roster) return Fail(roster.error());
        skills = std::move(*roster);
      }
      // A tool that cannot be bound stays out of the turn; Bind said why.
      auto bound = d_.Custom->Bind(r, owner.Text(), skills);
      if (!bound) continue;
      // Collects the skills of the bound tools, each id once: [1, 2] and a tool with [2, 3] leave
      // [1, 2, 3]. ResolveTools adds them to what the turn can reach.
      for (const auto& skill : skills) {
        if (std::find(loadout.Skills.begin(), loadout.Skills.end(), skill.ID) == loadout.Skills.end()) {
          loadout.Skills.push_back(skill.ID);
        }
      }
      bound->Schema.RequiresApproval = bound->Schema.RequiresApproval || confirm.contains(name);
      loadout.Handlers[name] = std::move(bound->Handle);
      // Validators and cards are optional, and an entry is made only for one that is set, so that
      // finding a name in these maps means there is something to call.
      if (bound->Validate) loadout.Validators[name] = std::move(bound->Validate);
      if (bound->Card) loadout.Cards[name] = std::move(bound->Card);
      loadout.Schemas.push_back(std::move(bound->Schema));
      continue;
    }
    // What is left must be an MCP tool that names its server; a row of another kind, or one
    // without a server id, stays out of the turn.
    if (r.Kind != tool::kMCP || !r.MCPServerID) continue;
    if (!server_names) {
      auto names = MCPServerNames(ctx, workspace_id);
      if (!names) return Fail(names.error());
      server_names = std::move(*names);
    }
    auto server = server_names->find(*r.MCPServerID);
    // A server missing from the list leaves the service empty: ShownAs then gives the friendly
    // name alone, and ConnectedServices skips the tool.
    const std::string service = server == server_names->end() ? "" : server->second;
    tool::Schema s;
    s.Name = r.Name;
    s.FriendlyName = ShownAs(service, r.FriendlyName);
    s.Description = r.Description;
    s.InputSchema = r.InputSchema;
    s.RemoteName = r.RemoteName;
    s.Risk = r.Risk;
    s.DefinitionHash = r.DefinitionHash;
    s.Kind = std::string(tool::kMCP);
    s.Service = service;
    s.RequiresApproval = r.RequiresApproval || confirm.contains(name);
    s.ApprovalTitle = fmt::format("{}, on {}", r.FriendlyName, service);
    s.ApprovalPrompt = fmt::format(
        "This happens on {}, which is connected to your workspace but is not part of it. Read what would be sent "
        "there before you allow it.",
        service);
    // MCP schemas go to OnDemand rather than Schemas, but the handler is registered right away.
    // ConnectedServices later works out the connected services from this list.
    loadout.OnDemand.push_back(std::move(s));
    loadout.Handlers[name] = d_.MCP->ToolHandler(*r.MCPServerID, r.RemoteName);
  }

  if (auto r = d_.Sources->Fit(tools::Phase::kAgent, turn); !r) return Fail(r.error());

  std::map<std::string, int64_t> ids_by_name;
  if (server_names) {
    // Ids come in ascending order, so where two servers share a name the higher id is the one
    // kept.
    for (const auto& [id, name] : *server_names) ids_by_name[name] = id;
  }
  turn.Services = Listed(ConnectedServices(ids_by_name, loadout.OnDemand));
  if (auto r = d_.Sources->Fit(tools::Phase::kServices, turn); !r) return Fail(r.error());

  // The kTerminal phase runs only when the person has a row for the terminal, since the policy
  // comes from that row.
  if (auto terminal = available.find("terminal"); terminal != available.end()) {
    if (auto r = BindTerminal(terminal->second, turn); !r) return Fail(r.error());
  }
  // Comes after the other phases of this function, so that the guide is fitted over the loadout
  // they leave.
  if (auto r = d_.Sources->Fit(tools::Phase::kGuide, turn); !r) return Fail(r.error());
  return loadout;
}

// Completes the main agent's turn and changes `profile` on the way: Skills is replaced before it
// is used for `reach`, and SystemPrompt is written at the end, once the tools it describes are
// settled.
Result<tool::Loadout> TurnInputs::ResolveTools(const Context& ctx, model::Profile& profile, const ProfileRequest& req) {
  const tool::Owner owner = tool::OwnerOfSession(req.SessionID);
  const std::string writer = profile.AgentName.empty() ? std::string(kGatewayName) : profile.AgentName;
  auto loadout = Loadout(ctx, req.WorkspaceID, req.UserID, req.DeviceID, owner,
                         Grants{profile.Tools, profile.ConfirmTools, profile.Brains, 0, writer});
  if (!loadout) return Fail(loadout.error());

  auto skills = WithWrittenSkills(ctx, req.WorkspaceID, profile.Skills, *loadout);
  if (!skills) return Fail(skills.error());
  profile.Skills = std::move(*skills);
  // What the skill tools may reach is wider than what the prompt lists. With profile skills [4, 7]
  // and tool skills [7, 9], `reach` is [4, 7, 9], while profile.Skills stays [4, 7] and is what
  // BuildGatewayPrompt shows.
  std::vector<int64_t> reach = profile.Skills;
  for (int64_t id : loadout->Skills) {
    if (std::find(reach.begin(), reach.end(), id) == reach.end()) reach.push_back(id);
  }
  // A new Fitting, not the one Loadout used: what that one gathered, such as Offered, Services and
  // TerminalPolicy, is not carried over to these phases.
  tools::Fitting turn{.Ctx = ctx,
                      .Loadout = *loadout,
                      .WorkspaceID = req.WorkspaceID,
                      .UserID = req.UserID,
                      .DeviceID = req.DeviceID,
                      .Owner = owner,
                      .Brains = profile.Brains,
                      .WriterName = writer,
                      .MemoryBrainID = profile.MemoryBrainID,
                      .Skills = std::move(reach)};
  auto roster = AgentRoster(ctx, req.WorkspaceID, req.UserID, req.DeviceID, profile.Agents.get());
  if (!roster) return Fail(roster.error());
  for (const auto& a : *roster) turn.Agents.push_back({a.Key, a.DelegationMode});
  turn.Channel = req.Channel;
  // The conversation handed in with the request saves a read, but only if it is the one of this
  // session. Without a session the request's own channel stands; otherwise the conversation is
  // loaded, and failing to load it fails the turn.
  if (req.Conversation != nullptr && req.Conversation->ID == req.SessionID) {
    turn.Channel = req.Conversation->Channel;
  } else if (req.SessionID != 0) {
    auto conversation = d_.Store.Agent().GetSession(ctx, req.WorkspaceID, req.SessionID);
    if (!conversation) return Fail(Errorf("load the conversation: {}", conversation.error()));
    turn.Channel = conversation->Channel;
  }
  turn.MaxFleetAgents = static_cast<int>(profile.MaxFleetAgents);
  turn.Queued = d_.Queue != nullptr;
  for (tools::Phase phase : {tools::Phase::kSkills, tools::Phase::kMemory, tools::Phase::kMainAgent}) {
    if (auto r = d_.Sources->Fit(phase, turn); !r) return Fail(r.error());
  }
  // With no agents to delegate to, the guide tool is not offered.
  if (!roster->empty()) AddAgentGuide(*roster, *loadout);
  // The app tools come last, and the guide is bound again over them.
  auto apps = d_.AppTools(ctx, *loadout, req);
  if (!apps) return Fail(apps.error());
  if (auto r = d_.Sources->Fit(tools::Phase::kGuide, turn); !r) return Fail(r.error());

  // The roster is moved away here, so it must not be read afterwards; the agent guide already
  // holds its own copies.
  auto prompt = BuildGatewayPrompt(ctx, profile, req, *loadout, std::move(*roster), std::move(*apps));
  if (!prompt) return Fail(prompt.error());
  profile.SystemPrompt = std::move(*prompt);
  return std::move(*loadout);
}

// ResolveTools writes into the profile, so the pair is built only after it has succeeded. A
// failure of either step returns no half-filled profile.
Result<std::pair<model::Profile, tool::Loadout>> TurnInputs::Resolve(const Context& ctx, const ProfileRequest& req) {
  auto profile = ResolveProfile(ctx, req);
  if (!profile) return Fail(profile.error());
  auto loadout = ResolveTools(ctx, *profile, req);
  if (!loadout) return Fail(loadout.error());
  return std::pair{std::move(*profile), std::move(*loadout)};
}

// Here the names are only for the prompt, so failing to read them is logged and the services are
// still listed, each with id 0. Loadout treats the same failure as an error, because it needs the
// names to build the tools.
std::vector<ConnectedService> TurnInputs::ConnectedIntegrations(const Context& ctx, int64_t workspace_id,
                                                                const std::vector<tool::Schema>& on_demand) {
  if (on_demand.empty()) return {};
  std::map<std::string, int64_t> ids_by_name;
  auto names = MCPServerNames(ctx, workspace_id);
  if (names) {
    for (const auto& [id, name] : *names) ids_by_name[name] = id;
  } else {
    d_.Log.Warn().Err(names.error()).Int("workspace_id", workspace_id).Msg("name the connected services");
  }
  return ConnectedServices(ids_by_name, on_demand);
}

Result<std::string> TurnInputs::BuildGatewayPrompt(const Context& ctx, const model::Profile& profile,
                                                   const ProfileRequest& req, const tool::Loadout& loadout,
                                                   std::vector<AgentInfo> agents, AppsView apps) {
  // A workspace or person the caller already holds is copied instead of being read again.
  Result<model::Workspace> ws = req.Workspace != nullptr ? Result<model::Workspace>(*req.Workspace)
                                                         : d_.Store.Workspaces().GetByID(ctx, req.WorkspaceID);
  if (!ws) return Fail(Errorf("load workspace for prompt: {}", ws.error()));
  Result<model::User> person =
      req.Person != nullptr ? Result<model::User>(*req.Person) : d_.Store.Users().GetByID(ctx, req.UserID);
  if (!person) return Fail(Errorf("load person for prompt: {}", person.error()));
  auto brains = BrainRosterFor(ctx, req.WorkspaceID, profile.Brains, profile.MemoryBrainID);
  if (!brains) return Fail(brains.error());
  auto skills = SkillRosterFor(ctx, req.WorkspaceID, profile.Skills);
  if (!skills) return Fail(skills.error());

  GatewayPrompt p;
  p.WorkspaceName = ws->Name;
  p.WorkspacePurpose = ws->Description;
  p.Person = person->Name;
  p.Zone = req.Zone ? *req.Zone : d_.Zones.PersonZone(ctx, req.UserID);
  p.Services = ConnectedIntegrations(ctx, req.WorkspaceID, loadout.OnDemand);
  // Only the schemas given outright are listed as tools; those on demand appear in the prompt
  // through p.Services.
  p.Tools = loadout.Schemas;
  p.Brains = std::move(*brains);
  p.Skills = std::move(*skills);
  p.Folder = req.WorkingFolder;
  p.Computer = req.Machine;
  p.Instructions = profile.Instructions;
  p.Agents = std::move(agents);
  p.Apps = std::move(apps.Apps);
  p.Building = std::move(apps.Building);
  p.EarlierApp = std::move(apps.EarlierApp);
  p.UsedApp = std::move(apps.UsedApp);
  p.UsedHandle = std::move(apps.UsedHandle);
  return RenderGateway(p);
}

// Call this with what Resolve returned, since the system prompt is only in the profile once
// ResolveTools has written it. Fields of `turn` not set here keep their values.
void TurnInputs::Apply(agent::Turn& turn, const model::Profile& profile, tool::Loadout loadout) {
  turn.ModelID = profile.ModelID;
  turn.SystemPrompt = profile.SystemPrompt;
  turn.Tools = std::move(loadout);
  turn.Reasoning = profile.Reasoning;
  turn.Settings = profile.Settings;
  turn.MaxIterations = static_cast<int>(profile.MaxIterations);
  turn.MaxFleetAgents = static_cast<int>(profile.MaxFleetAgents);
  turn.ApprovalTTL = profile.ApprovalTTL;
  turn.Gateway = profile.Gateway;
}

}  // namespace kuv::app
