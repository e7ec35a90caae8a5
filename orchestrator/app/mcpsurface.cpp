/*
 * Lets an outside MCP client use a workspace's tools as one of its people. A bearer token is first
 * turned into a caller; the caller then decides which tools are visible, and a call runs against
 * that same set. Loadout and CallTool take the caller as given, so Identity has to come before
 * them. The set is built anew for each call, so a tool switched off is refused from the next call
 * on. Refusals meant for the model travel as answers, and errors are left for tools that are not
 * available and for failures to build the set.
 */
#include "app/mcpsurface.h"

#include <algorithm>
#include <utility>

#include "app/inputs.h"
#include "app/permissions.h"
#include "app/roster.h"
#include "app/turninputs.h"
#include "base/context.h"
#include "base/jsonenc.h"
#include "oauth/service.h"
#include "store/config.h"
#include "store/errors/errors.h"
#include "store/identity.h"
#include "store/store.h"
#include "tool/tool.h"

namespace kuv::app {

// Stands for a name that is unknown, switched off or filtered out alike, so a client cannot find
// out which tools exist behind the switches.
const base::Error ErrToolNotEnabled = base::Error::Sentinel("tool not enabled");

namespace {

bool McpsurfaceHolds(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// Drops a tool from every map of the loadout.
void Forget(tool::Loadout& loadout, const std::string& name) {
  // The schema is not touched here; the caller erases it, as it is walking the schema list at that
  // moment.
  loadout.Handlers.erase(name);
  loadout.Validators.erase(name);
  loadout.Cards.erase(name);
}

}  // namespace

std::string MCPRefusal(std::string_view message) {
  base::Json j = base::Json::object();
  j["error"] = message;
  j["success"] = false;
  // Bytes that are not valid UTF-8 are replaced; by default dump would throw on them.
  return j.dump(-1, ' ', false, base::Json::error_handler_t::replace);
}

// Strict on purpose of the whole: {"a":{"enabled":true},"b":{}} is an error and does not yield
// just "a". An empty object is valid and gives no switches.
base::Result<std::map<std::string, bool>> ToolSwitches(const base::Json& config) {
  const base::Error bad("not an object of tool names to {\"enabled\": boolean}");
  if (!config.is_object()) return base::Fail(bad);
  std::map<std::string, bool> out;
  for (const auto& [name, entry] : config.items()) {
    if (!entry.is_object()) return base::Fail(bad);
    auto enabled = entry.find("enabled");
    if (enabled == entry.end() || !enabled->is_boolean()) return base::Fail(bad);
    out[name] = enabled->get<bool>();
  }
  return out;
}

// Flattens each failure of Admits, a store error included, into the same refusal.
base::Result<MCPCaller> MCPSurface::Identity(const base::Context& ctx, std::string_view token) {
  auto caller = Admits(ctx, token);
  if (!caller) return base::Fail(std::string(kMCPTokenRefused));
  return caller;
}

// Every check must pass; the caller learns nothing of which one did not.
base::Result<MCPCaller> MCPSurface::Admits(const base::Context& ctx, std::string_view token) {
  const base::Error no("refused");
  if (token.empty()) return base::Fail(no);
  // Tokens are looked up by their hash, so the presented text is never compared with a stored
  // token.
  auto access = d_.OAuth.GetAccessTokenByHash(ctx, oauth::HashToken(token));
  if (!access) return base::Fail(access.error());
  // A token still passes at the very instant of ExpiresAt and fails after it.
  if (access->Revoked || d_.Clock.Now() > access->ExpiresAt) return base::Fail(no);
  auto client = d_.OAuth.GetClientForWorkspace(ctx, access->WorkspaceID, access->ClientPK);
  if (!client) return base::Fail(client.error());
  if (client->Status != "active") return base::Fail(no);
  if (!McpsurfaceHolds(access->Scopes, kMCPScope) || access->Audience != kMCPAudience) return base::Fail(no);
  // The person's standing and rights are asked for at each use, so losing either ends access even
  // while the token has time left.
  auto may = d_.Grants.MayAct(ctx, access->UserID, access->WorkspaceID);
  if (!may) return base::Fail(may.error());
  if (!*may) return base::Fail(no);
  auto right = d_.Rights.Authorize(ctx, Access{access->UserID, access->WorkspaceID, std::nullopt}, kMCPConnectRight);
  if (!right) return base::Fail(right.error());
  if (!*right) return base::Fail(no);
  return MCPCaller{access->UserID, access->WorkspaceID};
}

// Without saved settings each active tool that its server still offers is exposed. Once settings
// exist, only tools switched on in them are: with "a" on, "b" off and "c" not mentioned, just "a"
// comes out.
base::Result<std::set<std::string>> MCPSurface::ExposedNames(const base::Context& ctx, int64_t workspace_id) {
  auto rows = d_.Tools.List(ctx, workspace_id);
  if (!rows) return base::Fail(base::Errorf("list tools: {}", rows.error()));
  std::set<std::string> candidates;
  for (const auto& row : *rows) {
    if (row.Status == "active" && !row.RemoteMissing) candidates.insert(row.Name);
  }
  auto settings = d_.Settings.GetSettings(ctx, workspace_id);
  if (!settings) {
    if (base::Is(settings.error(), store::ErrNotFound)) return candidates;
    return base::Fail(settings.error());
  }
  // Text that does not parse becomes null, which ToolSwitches refuses. Broken settings therefore
  // give an error and do not fall back to exposing everything.
  auto switches = ToolSwitches(base::ParseJson(settings->ToolConfig).value_or(base::Json()));
  if (!switches) return base::Fail(base::Errorf("read mcp tool config: {}", switches.error()));
  std::set<std::string> out;
  for (const auto& [name, enabled] : *switches) {
    // A switch may outlive its tool, so names that are not active candidates are passed over.
    if (enabled && candidates.contains(name)) out.insert(name);
  }
  return out;
}

base::Result<tool::Loadout> MCPSurface::Loadout(const base::Context& ctx, const MCPCaller& caller) {
  auto exposed = ExposedNames(ctx, caller.WorkspaceID);
  if (!exposed) return base::Fail(exposed.error());
  // Nothing of the person's computer: there is none here, and the names
  // alone must not bring any in.
  std::vector<std::string> names;
  for (const auto& name : *exposed) {
    if (!RunsOnComputer(name)) names.push_back(name);
  }
  auto built = d_.Build(ctx, caller.WorkspaceID, caller.UserID, NextAgentOwner(), names);
  if (!built) return base::Fail(built.error());
  tool::Loadout loadout = std::move(*built);
  // The built loadout is filtered again, as it may hold more than the names asked for. A schema
  // that goes takes its handler, validator and card along, so the tool can be neither listed nor
  // called.
  auto drop = [&loadout](std::vector<tool::Schema>& schemas) {
    std::erase_if(schemas, [&loadout](const tool::Schema& s) {
      const bool out = s.Kind == tool::kInternal || RunsOnComputer(s.Name);
      if (out) Forget(loadout, s.Name);
      return out;
    });
  };
  drop(loadout.Schemas);
  drop(loadout.OnDemand);
  return loadout;
}

base::Result<MCPAnswer> MCPSurface::CallTool(const base::Context& ctx, const MCPCaller& caller, std::string_view name,
                                             std::string_view args) {
  auto loadout = Loadout(ctx, caller);
  if (!loadout) return base::Fail(loadout.error());
  auto schema = loadout->Schema(name);
  auto handler = loadout->Handlers.find(std::string(name));
  // An empty handler counts as no tool, since calling it would throw.
  if (!schema || handler == loadout->Handlers.end() || !handler->second) return base::Fail(ErrToolNotEnabled);

  tool::Call call{.WorkspaceID = caller.WorkspaceID,
                  .UserID = caller.UserID,
                  .Name = std::string(name),
                  .Args = std::string(args),
                  .NoConfirm = true};
  // The validator speaks first, as in a turn: a refusal is its answer, and
  // a call it marks for approval is one this surface cannot carry out.
  bool needs_approval = schema->RequiresApproval;
  if (auto validator = loadout->Validators.find(call.Name);
      validator != loadout->Validators.end() && validator->second) {
    tool::Validation verdict = validator->second(ctx, call);
    if (!verdict.OK) return MCPAnswer{verdict.Result.Content, true};
    if (verdict.NeedsApproval) {
      needs_approval = true;
    } else if (verdict.ApprovalWaived && !schema->AlwaysAsk) {
      needs_approval = false;
    }
  }
  // Decided before the handler runs, so a call refused here has had no effect.
  if (needs_approval) return MCPAnswer{MCPRefusal(kMCPNeedsApproval), true};

  auto result = handler->second(ctx, call);
  // The cause goes to the log only; the client gets fixed words, and as an answer, not as an error
  // of the request.
  if (!result) {
    d_.Log.Error().Err(result.error()).Str("tool", name).Int("user_id", caller.UserID).Msg("mcp tool failed");
    return MCPAnswer{MCPRefusal("the tool failed"), true};
  }
  return MCPAnswer{std::move(result->Content), false};
}

// The union over all agents of the tools they confirm, without duplicates and in order: agents
// asking for A, B and for B, C give A, B, C. No agent is involved in a call from outside, so one
// agent asking is enough.
base::Result<std::vector<std::string>> AskedInAChat(const base::Context& ctx, store::AgentConfigStore& agents,
                                                    int64_t workspace_id) {
  auto listed = agents.List(ctx, workspace_id);
  if (!listed) return base::Fail(base::Errorf("list agents: {}", listed.error()));
  std::set<std::string> names;
  for (const model::Agent& agent : *listed) {
    // An agent without a list of its own adds nothing.
    if (agent.ConfirmTools) names.insert(agent.ConfirmTools->begin(), agent.ConfirmTools->end());
  }
  return std::vector<std::string>(names.begin(), names.end());
}

// The Build function keeps references to the store's agents and to inputs, so both have to outlive
// the surface made from these parts.
MCPSurface::Deps MCPSurfaceDeps(store::Store& st, oauth::Service& grants, Permissions& rights, TurnInputs& inputs,
                                logging::Logger log) {
  return {.OAuth = st.OAuth(),
          .Grants = grants,
          .Rights = rights,
          .Tools = st.Tools(),
          .Settings = st.MCPServers(),
          .Build = [&agents = st.Agents(), &inputs](
                       const base::Context& ctx, int64_t workspace_id, int64_t user_id, const tool::Owner& owner,
                       const std::vector<std::string>& tools) -> base::Result<tool::Loadout> {
            // Read at each build, so a changed agent counts from the next call. If the list cannot
            // be read the build fails, because going on without it would drop the confirmations.
            auto confirm = AskedInAChat(ctx, agents, workspace_id);
            if (!confirm) return base::Fail(confirm.error());
            return inputs.Loadout(ctx, workspace_id, user_id, "", owner,
                                  TurnInputs::Grants{.Tools = tools, .Confirm = std::move(*confirm)});
          },
          .Log = std::move(log)};
}

}  // namespace kuv::app
