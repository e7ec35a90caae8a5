#include "tools/listmodels/listmodels.h"

namespace kuv::tools::listmodels {

tool::Schema Schema() {
  tool::Schema s;
  s.Name = "list_models";
  s.FriendlyName = "List the available AI models";
  s.Description = "List the AI models configured in this workspace, with their capabilities and status.";
  s.About =
      "Lets the agent see which AI models this workspace has available and which are switched on. It is for "
      "administrative conversations about the setup itself, not for everyday work.";
  s.Kind = std::string(tool::kBuiltin);
  s.Risk = std::string(tool::kReadOnly);
  s.FriendlyNarration = "Checking the available models";
  s.Hidden = true;
  s.InputSchema = tool::ObjectSchema({}, std::nullopt);
  return s;
}

tool::Handler New(tool::Authorizer& authorizer, store::Store& store) {
  return [&authorizer, &store](const base::Context& ctx, const tool::Call& call) -> base::Result<tool::Result> {
    if (!tool::Require(ctx, authorizer, call.UserID, call.WorkspaceID, "models:view")) return tool::Denied();
    auto models = store.AIModels().List(ctx, call.WorkspaceID);
    if (!models) return base::Fail(models.error());
    base::Json list = base::Json::array();
    for (const auto& m : *models) {
      list.push_back({{"id", m.ID}, {"model", m.ModelKey}, {"type", m.Type}, {"status", m.Status}});
    }
    return tool::Success({{"models", std::move(list)}});
  };
}

std::shared_ptr<Source> NewSource(const Deps& deps) {
  return Registering({tool::Tool{.Schema = Schema(), .Handle = New(deps.Authorizer, deps.Store)}});
}

}  // namespace kuv::tools::listmodels
