// The workspace's tools offered to a person's own AI client over this
// server's MCP endpoint: who the caller is (an access token of the
// server's authorization server for the audience "mcp"), which tools the
// workspace exposes there, the caller's loadout of them, and one call.
//
// Nothing is run on the person's computer (the surface has no device), no
// internal tool is offered, and a call that would ask a person first in a
// chat (by its definition, its own approval flag or the confirm list of
// any of the workspace's agents) is refused rather than run: nobody is
// there to approve it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "logging/logging.h"
#include "tool/registry.h"
#include "tool/tool.h"

namespace kuv::oauth {
class Service;
}  // namespace kuv::oauth
namespace kuv::store {
class AgentConfigStore;
class MCPServerStore;
class OAuthStore;
class Store;
class ToolStore;
}  // namespace kuv::store

namespace kuv::app {

class Permissions;
class TurnInputs;

// The one answer to every token that does not admit its bearer.
inline constexpr std::string_view kMCPTokenRefused = "the token is invalid, expired, or lacks the required access";
// A call that needs a person's approval.
inline constexpr std::string_view kMCPNeedsApproval =
    "this action requires a person's approval and cannot run over this surface";
// The scope and audience of the tokens this surface takes, and the right
// their holder needs.
inline constexpr std::string_view kMCPScope = "mcp";
inline constexpr std::string_view kMCPAudience = "mcp";
inline constexpr std::string_view kMCPConnectRight = "mcp:connect";

// A call of a tool the caller's loadout does not hold, compared by identity.
extern const base::Error ErrToolNotEnabled;  // "tool not enabled"

struct MCPCaller {
  int64_t UserID = 0;
  int64_t WorkspaceID = 0;
  bool operator==(const MCPCaller&) const = default;
};

// What a call answers: JSON text, and whether the client should read it
// as an error.
struct MCPAnswer {
  std::string Content;
  bool IsError = false;
};

// {"error": message, "success": false}: a call refused or failed.
std::string MCPRefusal(std::string_view message);

// The switches of a stored tool choice: a JSON object from tool name to
// {"enabled": boolean}. Anything else is refused whole.
base::Result<std::map<std::string, bool>> ToolSwitches(const base::Json& config);

class MCPSurface {
 public:
  // The tools a person may use among `tools`, bound for `owner`, with no
  // linked computer (App::Loadout in the server).
  using LoadoutBuilder =
      std::function<base::Result<tool::Loadout>(const base::Context& ctx, int64_t workspace_id, int64_t user_id,
                                                const tool::Owner& owner, const std::vector<std::string>& tools)>;

  struct Deps {
    store::OAuthStore& OAuth;
    oauth::Service& Grants;  // whether a person may still act in a workspace
    Permissions& Rights;
    store::ToolStore& Tools;
    store::MCPServerStore& Settings;
    LoadoutBuilder Build;
    logging::Logger Log;
    const base::Clock& Clock = base::SystemClock();
  };

  explicit MCPSurface(Deps deps) : d_(std::move(deps)) {}

  // The caller a bearer token admits; every refusal, a store failure
  // included, is the one error kMCPTokenRefused.
  base::Result<MCPCaller> Identity(const base::Context& ctx, std::string_view token);
  // The active, still offered tools of the workspace that its stored
  // choice enables; all of them while it has stored no choice.
  base::Result<std::set<std::string>> ExposedNames(const base::Context& ctx, int64_t workspace_id);
  // The caller's tools over this surface, under a fresh agent key.
  base::Result<tool::Loadout> Loadout(const base::Context& ctx, const MCPCaller& caller);
  // Runs one tool for the caller: ErrToolNotEnabled for a name the
  // loadout lacks, else the answer.
  base::Result<MCPAnswer> CallTool(const base::Context& ctx, const MCPCaller& caller, std::string_view name,
                                   std::string_view args);

  logging::Logger& Log() { return d_.Log; }
  const base::Clock& Clock() const { return d_.Clock; }

 private:
  base::Result<MCPCaller> Admits(const base::Context& ctx, std::string_view token);

  Deps d_;
};

// Every tool some agent of the workspace asks the person about before it
// runs in a chat.
base::Result<std::vector<std::string>> AskedInAChat(const base::Context& ctx, store::AgentConfigStore& agents,
                                                    int64_t workspace_id);

// The surface over the server's stores, the authorization server's grants,
// the rights, and the loadouts of turns (whose builder it asks for each
// caller's tools).
MCPSurface::Deps MCPSurfaceDeps(store::Store& st, oauth::Service& grants, Permissions& rights, TurnInputs& inputs,
                                logging::Logger log);

}  // namespace kuv::app
