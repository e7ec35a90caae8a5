// The workspace tools an app may reach: which are eligible, an app's choice
// of them, their lines for the planner, and a running app's use of one for
// the person using it. Nothing is cached: every use reads the app's tools and
// the tool records again, so a tool an administrator deactivates stops
// working for apps at once.
#include <set>

#include "app/appconsole.h"
#include "app/appdoor.h"
#include "app/apps.h"
#include "app/apptoolbox.h"
#include "app/customtools.h"
#include "app/turninputs.h"
#include "apprunner/publish.h"
#include "apprunner/runner.h"
#include "apprunner/smoke.h"
#include "dbserver/dbserver.h"
#include "store/config.h"
#include "store/content.h"
#include "store/errors/errors.h"
#include "store/store.h"
#include "tool/result.h"
#include "workshop/build.h"
#include "workshop/recipe.h"
#include "workshop/toolchain.h"

namespace kuv::app {

using base::Context;
using base::Errorf;
using base::Fail;
using base::Result;

// UseTool gives this for a name it cannot find among the app's tools, which includes an assigned
// tool that is no longer active.
const base::Error ErrNoSuchAppTool = base::Error::Sentinel("this app has no such tool");

namespace {

// One limit for the validator and the handler together, since both run under the same context in
// UseTool.
constexpr auto kToolTime = std::chrono::seconds(90);

std::string_view KindWords(std::string_view kind) { return kind == "api" ? "an API" : "a database"; }

// Whether a person would be asked before this call runs: the tool's
// declaration or its workspace row asks, or its validator does for this call
// (and does not waive it).
bool AsksFirst(const tool::Schema& schema, const tool::Validation* verdict) {
  // RunAppTool has already merged the row's wish into RequiresApproval, so a waiver lifts that
  // too. With RequiresApproval set, a waiver gives false, but with AlwaysAsk also set it stays
  // true. A validator that needs approval wins over a waiver, as it is tested first. Without a
  // verdict the declaration alone decides.
  bool asks = schema.RequiresApproval;
  if (verdict != nullptr) {
    if (verdict->NeedsApproval) {
      asks = true;
    } else if (verdict->ApprovalWaived && !schema.AlwaysAsk) {
      asks = false;
    }
  }
  return asks;
}

}  // namespace

// The one test of what an app may be given. ToolChoices uses it for what is offered and ToolsOf
// for what is still usable, so an empty answer shuts a tool out of both.
std::string AppToolKind(const model::Tool& t) {
  if (t.Kind != "custom" || t.Status != "active") return {};
  if (t.Template == "api") return "api";
  if (t.Template == "query") return "database";
  return {};
}

// All or nothing: with choices 1, 2 and 3, a request for 3, 1, 3 gives 3, 1, while 3, 9 gives no
// value because 9 is not offered. An empty request gives an empty list, which callers must keep
// apart from no value.
std::optional<std::vector<int64_t>> ChosenAppTools(const std::vector<AppTool>& choices,
                                                   const std::vector<int64_t>& requested) {
  std::set<int64_t> offered;
  for (const AppTool& c : choices) offered.insert(c.ID);
  std::vector<int64_t> out;
  std::set<int64_t> seen;
  for (int64_t id : requested) {
    if (!offered.contains(id)) return std::nullopt;
    if (seen.insert(id).second) out.push_back(id);
  }
  return out;
}

// Walks the choices and not the ids, so a repeated id gives one line and an id that is not offered
// is passed over, where ChosenAppTools would refuse the whole request.
std::string PlanToolLines(const std::vector<AppTool>& choices, const std::vector<int64_t>& ids) {
  const std::set<int64_t> wanted(ids.begin(), ids.end());
  std::string out;
  for (const AppTool& c : choices) {
    if (!wanted.contains(c.ID)) continue;
    out += fmt::format("- {}, {}, called {}: {}\n", c.Title, KindWords(c.Kind), c.Name, c.Description);
  }
  // Takes off the last line break; the test is needed because pop_back on an empty string is
  // undefined.
  if (!out.empty()) out.pop_back();
  return out;
}

// The runtime and the two stores are held by reference and must outlive this object.
AppToolbox::AppToolbox(AppsRuntime& rt, const AppsDeps& deps)
    : rt_(rt),
      custom_(deps.Custom),
      gateway_(deps.Gateway),
      resolve_profile_(deps.ResolveProfile),
      artifacts_(deps.Artifacts),
      tools_(deps.Tools) {}

// With all set the user id is not looked at, which is why the console's callers pass 0.
Result<std::vector<AppTool>> AppToolbox::ToolChoices(const Context& ctx, int64_t workspace_id, int64_t user_id,
                                                     bool all) {
  auto tools = all ? tools_.List(ctx, workspace_id) : tools_.ListForUser(ctx, workspace_id, user_id);
  if (!tools) return Fail(tools.error());
  std::vector<AppTool> out;
  for (const model::Tool& t : *tools) {
    std::string kind = AppToolKind(t);
    if (kind.empty()) continue;
    out.push_back({.ID = t.ID, .Name = t.Name, .Title = t.FriendlyName, .Kind = kind, .Description = t.Description});
  }
  return out;
}

std::string AppToolbox::ToolLines(const Context& ctx, int64_t workspace_id, int64_t user_id,
                                  const std::vector<int64_t>& ids) {
  if (ids.empty()) return {};
  auto choices = ToolChoices(ctx, workspace_id, user_id, false);
  // A failed read only leaves the planner without these lines; it does not stop the planning.
  if (!choices) return {};
  return PlanToolLines(*choices, ids);
}

// Checks against what this person may give, not the whole workspace. One id outside that refuses
// the lot and stores nothing, and an empty request returns without touching the store.
Result<> AppToolbox::KeepNewTools(const Context& ctx, const model::Artifact& app, int64_t user_id,
                                  const std::vector<int64_t>& ids) {
  if (ids.empty()) return {};
  auto choices = ToolChoices(ctx, app.WorkspaceID, user_id, false);
  if (!choices) return Fail(choices.error());
  auto chosen = ChosenAppTools(*choices, ids);
  if (!chosen) return Fail(Errorf("tools {}", kAppToolsProblem));
  return artifacts_.SetTools(ctx, app.ID, *chosen);
}

// Where KeepNewTools refuses, this drops what the person may not give: from tools 4 and 7, with 7
// and 9 offered, the copy gets 7. If none is left, the empty list is stored and the copy has no
// tools.
Result<> AppToolbox::CopyTools(const Context& ctx, const model::Artifact& copy, const model::Artifact& from,
                               int64_t user_id) {
  auto theirs = artifacts_.Tools(ctx, from.ID);
  if (!theirs) return Fail(theirs.error());
  if (theirs->empty()) return {};
  auto choices = ToolChoices(ctx, copy.WorkspaceID, user_id, false);
  if (!choices) return Fail(choices.error());
  std::set<int64_t> offered;
  for (const AppTool& c : *choices) offered.insert(c.ID);
  std::vector<int64_t> kept;
  for (int64_t id : *theirs) {
    if (offered.contains(id)) kept.push_back(id);
  }
  return artifacts_.SetTools(ctx, copy.ID, kept);
}

Result<std::vector<model::Tool>> AppToolbox::ToolsOf(const Context& ctx, const model::Artifact& app) {
  auto ids = artifacts_.Tools(ctx, app.ID);
  if (!ids) return Fail(ids.error());
  std::vector<model::Tool> out;
  for (int64_t id : *ids) {
    auto t = tools_.GetByID(ctx, app.WorkspaceID, id);
    if (!t) return Fail(t.error());
    // A tool that is no longer eligible is left out of the answer, but its assignment stays
    // stored, so it counts again once it is active. A record that cannot be read fails the whole
    // call.
    if (!AppToolKind(*t).empty()) out.push_back(std::move(*t));
  }
  return out;
}

Result<AppToolsForm> AppToolbox::ToolsFormFor(const Context& ctx, int64_t workspace_id, const std::string& uid) {
  auto app = artifacts_.ByUID(ctx, workspace_id, uid);
  if (!app) return Fail(app.error());
  auto ids = artifacts_.Tools(ctx, app->ID);
  if (!ids) return Fail(ids.error());
  auto choices = ToolChoices(ctx, workspace_id, 0, true);
  if (!choices) return Fail(choices.error());
  // The assigned ids come straight from the store, so they may name a tool that is not among the
  // choices.
  return AppToolsForm{std::move(*app), std::move(*ids), std::move(*choices)};
}

// Chooses from the whole workspace's tools, not one person's. An empty list is valid here and is
// stored, which takes the app's tools away.
Result<> AppToolbox::SetTools(const Context& ctx, int64_t workspace_id, const std::string& uid,
                              const std::vector<int64_t>& ids) {
  auto app = artifacts_.ByUID(ctx, workspace_id, uid);
  if (!app) return Fail(app.error());
  auto choices = ToolChoices(ctx, workspace_id, 0, true);
  if (!choices) return Fail(choices.error());
  auto chosen = ChosenAppTools(*choices, ids);
  if (!chosen) return Fail(ErrAppChange({{"tools", std::string(kAppToolsProblem)}}));
  return artifacts_.SetTools(ctx, app->ID, *chosen);
}

// The token is settled first and gives both the app and the person; only then is the name looked
// up among that app's own tools. The tool is bound and run last, under the time limit.
Result<tool::Result> AppToolbox::UseTool(const Context& ctx, const std::string& handle, std::string_view token,
                                         const std::string& tool_name, const std::string& input) {
  auto caller = rt_.Door().Caller(ctx, handle, token);
  if (!caller) return Fail(caller.error());
  const auto& [app, person] = *caller;
  auto tools = ToolsOf(ctx, app);
  if (!tools) return Fail(tools.error());
  auto row = std::ranges::find(*tools, tool_name, &model::Tool::Name);
  if (row == tools->end()) return Fail(ErrNoSuchAppTool);

  // The call is owned by the app, while UserID below is the person the token names, so the two
  // identities stay apart.
  const tool::Owner owner = tool::OwnerOfApp(app.UID);
  std::optional<tool::Tool> bound;
  if (custom_) bound = custom_->Bind(*row, owner.Text(), {});
  // Also catches the case of no custom tools at all, where nothing was bound.
  if (!bound || !bound->Handle) return Fail(Errorf("the tool {} could not be made ready", row->Name));

  auto [call_ctx, cancel] = base::WithTimeout(ctx, kToolTime);
  auto result = RunAppTool(call_ctx, *bound, row->RequiresApproval,
                           {.WorkspaceID = app.WorkspaceID,
                            .UserID = person.ID,
                            .Owner = owner,
                            .Name = row->Name,
                            .Args = input,
                            .NoConfirm = true});
  cancel();
  return result;
}

Result<tool::Result> RunAppTool(const Context& ctx, const tool::Tool& bound, bool row_asks, const tool::Call& call) {
  // Nobody is there to approve a call an app makes, so a tool that would
  // ask first does not run at all.
  tool::Schema schema = bound.Schema;
  // Works on a copy of the schema, so the row's wish counts for this call without changing the
  // bound tool.
  schema.RequiresApproval = schema.RequiresApproval || row_asks;
  std::optional<tool::Validation> verdict;
  if (bound.Validate) {
    verdict = bound.Validate(ctx, call);
    // A refusal by the validator goes back to the app as an ordinary tool result and not as an
    // error, before approval is looked at.
    if (!verdict->OK) return verdict->Result;
  }
  if (AsksFirst(schema, verdict ? &*verdict : nullptr)) {
    return tool::Blocked(fmt::format("the tool {} asks a person first, so an app cannot use it", call.Name));
  }
  return bound.Handle(ctx, call);
}

}  // namespace kuv::app
