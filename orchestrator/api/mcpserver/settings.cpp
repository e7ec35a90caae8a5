// The console's screen of the endpoint: every tool with where it comes
// from and whether the endpoint exposes it, every brain with whether it is
// chosen; and the write that stores that choice as sent.
#include <memory>
#include <set>
#include <utility>

#include "api/configapi/confighandlers.h"
#include "api/conventions.h"
#include "api/guard/guard.h"
#include "api/mcpserver/mcpserver.h"
#include "base/jsonenc.h"
#include "store/errors/errors.h"

namespace kuv::api::mcpserver {
namespace {

using base::Json;

// Serves the console's read and write of the endpoint's settings, per workspace. Get joins the
// stored choice with the workspace's tools and brains and marks each row; Put checks the two sent
// values and stores them as JSON text. Both go through app::ToolSwitches and BrainIDs, so a shape
// that Put accepts is one that Get can read back. The handlers hold nothing but references, and
// the choice itself lives in the store.
constexpr std::string_view kToolConfigProblem = "must be a map of tool names to {enabled}";
constexpr std::string_view kBrainConfigProblem = "must be a list of brain ids";

// A list of integers, else nothing.
std::optional<std::set<int64_t>> BrainIDs(const Json& config) {
  // An empty list and a wrong shape stay apart: [] gives an empty set, while [1,"two"] or a null
  // Json gives nullopt. Repeats collapse, so [7,7] gives {7}.
  if (!config.is_array()) return std::nullopt;
  std::set<int64_t> out;
  for (const auto& id : config) {
    if (!id.is_number_integer()) return std::nullopt;
    out.insert(id.get<int64_t>());
  }
  return out;
}

// Holds references, so the three services must outlive the routes mounted on it.
struct SettingsHandlers {
  app::MCPConnections& mcp;
  app::Knowledge& library;
  app::Permissions& rights;

  void Get(Request& req, Response& res) {
    const int64_t ws = guard::WorkspaceOf(req);
    // Unset means that no choice was ever stored and each tool counts as exposed; an empty map
    // means that none does.
    std::optional<std::map<std::string, bool>> switches;
    std::set<int64_t> chosen;
    auto stored = mcp.ServedSettings(req.Ctx, ws);
    // Not found is the normal state before the first save, so it goes on to the defaults instead
    // of ending in an error.
    if (!stored && !base::Is(stored.error(), store::ErrNotFound)) {
      WriteStoreError(res, rights.Log(), stored.error());
      return;
    }
    if (stored) {
      // A stored choice that does not read exposes nothing and chooses
      // nothing; the screen still opens.
      switches = app::ToolSwitches(base::ParseJson(stored->ToolConfig).value_or(Json()))
                     .value_or(std::map<std::string, bool>{});
      // The first fallback turns text that does not parse into a null Json, the second turns a
      // refused shape into the empty set.
      chosen = BrainIDs(base::ParseJson(stored->BrainConfig).value_or(Json())).value_or(std::set<int64_t>{});
    }
    auto all_tools = mcp.WorkspaceTools(req.Ctx, ws);
    if (!all_tools) {
      WriteStoreError(res, rights.Log(), all_tools.error());
      return;
    }
    auto all_brains = library.BrainList(req.Ctx, ws);
    if (!all_brains) {
      WriteStoreError(res, rights.Log(), all_brains.error());
      return;
    }
    const configapi::MCPSources sources = configapi::SourcesOf(mcp, req.Ctx, ws);
    Json tool_rows = Json::array();
    for (const auto& t : *all_tools) {
      auto [source, short_name] = configapi::ToolSourceOf(t, sources);
      bool exposed = true;
      if (switches) {
        auto entry = switches->find(t.Name);
        // A tool the stored map does not mention is off, so one added after a save stays hidden
        // until a later save switches it on.
        exposed = entry != switches->end() && entry->second;
      }
      tool_rows.push_back(Json{{"id", t.ID},
                               {"name", t.Name},
                               {"friendly_name", t.FriendlyName},
                               {"kind", t.Kind},
                               {"source", source},
                               {"short_name", short_name},
                               {"exposed", exposed}});
    }
    Json brain_rows = Json::array();
    for (const auto& b : *all_brains) {
      brain_rows.push_back(Json{{"id", b.ID}, {"name", b.Name}, {"chosen", chosen.contains(b.ID)}});
    }
    WriteJSON(
        res, http::status::ok,
        Json{{"configured", stored.has_value()}, {"tools", std::move(tool_rows)}, {"brains", std::move(brain_rows)}});
  }

  void Put(Request& req, Response& res) {
    Json tool_config;
    Json brain_config;
    if (!DecodeJSON(req, res, JsonFields().Value("tool_config", tool_config).Value("brain_config", brain_config))) {
      return;
    }
    FieldErrors problems;
    // A field left out of the body stays null and is refused here. Both fields are checked before
    // answering, so {} reports two problems at once.
    if (tool_config.is_null() || !app::ToolSwitches(tool_config)) problems["tool_config"] = kToolConfigProblem;
    if (brain_config.is_null() || !BrainIDs(brain_config)) problems["brain_config"] = kBrainConfigProblem;
    if (!problems.empty()) {
      WriteFieldErrors(res, problems);
      return;
    }
    auto actor = guard::ActingOr(rights, req, res);
    if (!actor) return;
    model::MCPSettings settings;
    settings.WorkspaceID = guard::WorkspaceOf(req);
    // The sent value is dumped whole rather than rebuilt from the parsed form, so brain_config
    // [7,7] is stored with its repeat.
    settings.ToolConfig = tool_config.dump();
    settings.BrainConfig = brain_config.dump();
    if (auto put = mcp.SaveServedSettings(req.Ctx, settings, *actor); !put) {
      WriteStoreError(res, rights.Log(), put.error());
      return;
    }
    WriteJSON(res, http::status::ok,
              Json{{"configured", true}, {"tool_config", tool_config}, {"brain_config", brain_config}});
  }
};

}  // namespace

void MountMCPSettings(const Router& guarded, app::MCPConnections& mcp, app::Knowledge& library,
                      app::Permissions& rights) {
  // One handler object serves both routes, with separate rights for viewing and editing.
  auto h = std::make_shared<SettingsHandlers>(SettingsHandlers{mcp, library, rights});
  guard::Permitted(guarded, rights, h, "GET", "/mcp-server", "mcp-server:view", &SettingsHandlers::Get);
  guard::Permitted(guarded, rights, h, "PUT", "/mcp-server", "mcp-server:edit", &SettingsHandlers::Put);
}

}  // namespace kuv::api::mcpserver
