// The tools an app may use: the workspace's API and database tools a person
// gives an app, and their use by the running app, which nobody is there to
// approve.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/appsdeps.h"
#include "base/context.h"
#include "base/error.h"
#include "model/config_records.h"
#include "model/content.h"
#include "tool/tool.h"

namespace kuv::store {
class ArtifactStore;
class ToolStore;
}  // namespace kuv::store

namespace kuv::app {

class AppsRuntime;

// A workspace tool a person may give an app.
struct AppTool {
  int64_t ID = 0;
  std::string Name;  // what agents call it by
  std::string Title;
  std::string Kind;  // "api" or "database"
  std::string Description;
};

// The console's form of one app's tools.
struct AppToolsForm {
  model::Artifact Art;
  std::vector<int64_t> Assigned;
  std::vector<AppTool> Choices;
};

// A tool name that is none of the app's tools.
extern const base::Error ErrNoSuchAppTool;  // "this app has no such tool"

// The refusal of a choice of tools that names one outside the choices.
inline constexpr std::string_view kAppToolsProblem = "can only be API and database tools that may be given to this app";

// The requested tool ids once each, in the order asked, when every one is a
// choice; else nothing.
std::optional<std::vector<int64_t>> ChosenAppTools(const std::vector<AppTool>& choices,
                                                   const std::vector<int64_t>& requested);
// One line for each choice, in the choices' order, whose id is requested.
std::string PlanToolLines(const std::vector<AppTool>& choices, const std::vector<int64_t>& ids);
// The template of a tool an app may be given gives its kind: "api" or
// "database"; empty for any other tool.
std::string AppToolKind(const model::Tool& t);

// Runs a bound tool for a running app, which nobody is there to approve:
// the validator first, then, when the tool's declaration, its workspace row
// (`row_asks`) or the validator would ask a person, a refusal and nothing
// run; else the handler.
base::Result<tool::Result> RunAppTool(const base::Context& ctx, const tool::Tool& bound, bool row_asks,
                                      const tool::Call& call);

class AppToolbox {
 public:
  AppToolbox(AppsRuntime& rt, const AppsDeps& deps);

  // The tools an app may be given: of the person, or with `all` of the
  // whole workspace, in the store's order.
  base::Result<std::vector<AppTool>> ToolChoices(const base::Context& ctx, int64_t workspace_id, int64_t user_id,
                                                 bool all);
  // The planner's lines for those tools; empty also when they cannot be read.
  std::string ToolLines(const base::Context& ctx, int64_t workspace_id, int64_t user_id,
                        const std::vector<int64_t>& ids);
  // Stores the tools of a new app: those asked for, once each, when every
  // one is a tool the person may give an app.
  base::Result<> KeepNewTools(const base::Context& ctx, const model::Artifact& app, int64_t user_id,
                              const std::vector<int64_t>& ids);
  // The app's tools that may still be given to an app.
  base::Result<std::vector<model::Tool>> ToolsOf(const base::Context& ctx, const model::Artifact& app);
  // Gives the copy those tools of the other app that the person may give.
  base::Result<> CopyTools(const base::Context& ctx, const model::Artifact& copy, const model::Artifact& from,
                           int64_t user_id);
  base::Result<AppToolsForm> ToolsFormFor(const base::Context& ctx, int64_t workspace_id, const std::string& uid);
  base::Result<> SetTools(const base::Context& ctx, int64_t workspace_id, const std::string& uid,
                          const std::vector<int64_t>& ids);
  // Runs one of the app's tools for the person the token names. A tool that
  // would ask a person first is refused and nothing runs.
  base::Result<tool::Result> UseTool(const base::Context& ctx, const std::string& handle, std::string_view token,
                                     const std::string& tool_name, const std::string& input);
  // A running app's question for the person's chat model.
  base::Result<std::string> Ask(const base::Context& ctx, const std::string& handle, std::string_view token,
                                const std::string& question);

 private:
  AppsRuntime& rt_;
  std::shared_ptr<CustomTools> custom_;
  std::shared_ptr<provider::Gateway> gateway_;
  ProfileResolver resolve_profile_;
  store::ArtifactStore& artifacts_;
  store::ToolStore& tools_;
};

}  // namespace kuv::app
