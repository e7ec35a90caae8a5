// The plan of a new app, streamed from the person's chat model: the status
// lines the planner narrates, apart from the plan itself.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/appsdeps.h"
#include "base/context.h"
#include "base/error.h"

namespace kuv::store {
class ArtifactStore;
}  // namespace kuv::store

namespace kuv::app {

class AppsRuntime;
struct NewApp;

// Separates the status lines the planner writes between "<narration>" and
// "</narration>" from the plan, while the text streams in.
class PlanSplitter {
 public:
  explicit PlanSplitter(std::function<void(std::string_view)> status) : status_(std::move(status)) {}
  void Push(std::string_view piece);
  // The plan: runs of blank lines folded to one, trimmed.
  std::string Finish();

 private:
  std::string pending_;
  std::string plan_;
  std::function<void(std::string_view)> status_;
};

// The planner's instructions.
extern const std::string_view kPlannerPrompt;

class AppPlans {
 public:
  AppPlans(AppsRuntime& rt, const AppsDeps& deps);

  // Streams the plan from the person's chat model; `status` gets each status
  // line, `thinking` each run of reasoning, on the caller's task.
  base::Result<std::string> DraftPlan(const base::Context& ctx, int64_t workspace_id, int64_t user_id,
                                      const std::function<void(std::string_view)>& status,
                                      const std::function<void()>& thinking, const NewApp& idea);

 private:
  AppsRuntime& rt_;
  std::shared_ptr<provider::Gateway> gateway_;
  ProfileResolver resolve_profile_;
};

}  // namespace kuv::app
