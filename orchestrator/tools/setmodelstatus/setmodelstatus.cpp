#include "tools/setmodelstatus/setmodelstatus.h"

#include "base/jsonenc.h"
#include "store/errors/errors.h"

namespace kuv::tools::setmodelstatus {
namespace {

// Who the change is recorded as made by: no person, the workspace's agent.
constexpr std::string_view kChanger = "Gateway";

struct Args {
  int64_t ModelID = 0;
  std::string Status;
};

// Unknown keys are ignored; a key of the wrong type is not understood.
std::optional<Args> ReadArgs(std::string_view text) {
  auto parsed = base::ParseJson(text);
  if (!parsed || !(parsed->is_object() || parsed->is_null())) return std::nullopt;
  Args a;
  if (parsed->is_null()) return a;
  if (auto id = parsed->find("model_id"); id != parsed->end() && !id->is_null()) {
    if (!id->is_number_integer() && !id->is_number_unsigned()) return std::nullopt;
    a.ModelID = id->get<int64_t>();
  }
  if (auto status = parsed->find("status"); status != parsed->end() && !status->is_null()) {
    if (!status->is_string()) return std::nullopt;
    a.Status = status->get<std::string>();
  }
  return a;
}

}  // namespace

tool::Schema Schema() {
  tool::Schema s;
  s.Name = "set_model_status";
  s.FriendlyName = "Enable or disable an AI model";
  s.Description =
      "Enable or disable an AI model in this workspace. Disabling a model stops every agent that uses it. Call "
      "list_models first to find the model id.";
  s.About =
      "Lets the agent switch one of this workspace's AI models on or off, for an administrator managing the setup by "
      "conversation. It changes what everybody's agents run on, so it asks before it acts.";
  s.Kind = std::string(tool::kBuiltin);
  s.Risk = std::string(tool::kAdminAction);
  s.RequiresApproval = true;
  s.ApprovalTitle = "Turn an AI model on or off";
  s.ApprovalPrompt =
      "This decides whether the workspace can use this model at all. Turning one off stops every agent that relies "
      "on it, straight away.";
  s.FriendlyNarration = "Updating a model's status";
  s.Hidden = true;
  s.InputSchema =
      "{\n"
      "\t\"type\": \"object\",\n"
      "\t\"properties\": {\n"
      "\t\t\"model_id\": {\"type\": \"integer\", \"description\": \"The id of the model, from list_models\"},\n"
      "\t\t\"status\": {\"type\": \"string\", \"enum\": [\"active\", \"disabled\"], \"description\": \"The status to "
      "set\"}\n"
      "\t},\n"
      "\t\"required\": [\"model_id\", \"status\"]\n"
      "}";
  return s;
}

tool::Handler New(tool::Authorizer& authorizer, store::Store& store) {
  return [&authorizer, &store](const base::Context& ctx, const tool::Call& call) -> base::Result<tool::Result> {
    auto args = ReadArgs(call.Args);
    if (!args) return tool::BadArguments("the arguments were not understood");
    if (args->Status != "active" && args->Status != "disabled") {
      return tool::BadArguments("status must be active or disabled");
    }
    if (!tool::Require(ctx, authorizer, call.UserID, call.WorkspaceID, "models:edit")) return tool::Denied();
    auto m = store.AIModels().GetByID(ctx, call.WorkspaceID, args->ModelID);
    if (!m) {
      if (base::Is(m.error(), store::ErrNotFound)) {
        return tool::BadArguments("no such model in this workspace; call list_models for the valid ids");
      }
      return base::Fail(m.error());
    }
    m->Status = args->Status;
    if (auto saved = store.AIModels().Update(ctx, *m, model::Actor{0, std::string(kChanger)}); !saved) {
      return base::Fail(saved.error());
    }
    return tool::Success({{"success", true}, {"model", m->ModelKey}, {"status", m->Status}});
  };
}

std::shared_ptr<Source> NewSource(const Deps& deps) {
  return Registering({tool::Tool{.Schema = Schema(), .Handle = New(deps.Authorizer, deps.Store)}});
}

}  // namespace kuv::tools::setmodelstatus
