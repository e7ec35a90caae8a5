// Runbooks for the people who start them: the check of a runbook before it
// is saved, the list a person can start with what each does without
// asking, the preparation of a run (its model, its form, one plan per step
// holding exactly the tools that step may use), and the turns that begin,
// continue and stop a run in a conversation.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "model/content.h"
#include "model/conversation.h"
#include "runbook/presets.h"
#include "runbook/rules.h"
#include "tool/tool.h"

namespace kuv::agent {
struct Resume;
struct RunbookStepPlan;
struct Turn;
}  // namespace kuv::agent
namespace kuv::chat {
struct Show;
}  // namespace kuv::chat
namespace kuv::store {
class RunbookStore;
class Store;
}  // namespace kuv::store
namespace kuv::tool {
struct Loadout;
class Registry;
class TemplateRegistry;
}  // namespace kuv::tool
namespace kuv::tools {
class Sources;
}  // namespace kuv::tools

namespace kuv::app {

class LookBacks;
class TurnInputs;

using RunbookProblemMap = runbook::ProblemMap;

// One runbook a person can start. JSON: "id", "name", "about", "steps",
// "inputs", "asks_first", "problem" (left out when empty).
struct RunbookChoice {
  int64_t ID = 0;
  std::string Name;
  std::string About;
  int64_t Steps = 0;
  std::vector<model::RunbookInput> Inputs;
  std::vector<std::string> AsksFirst;
  std::string Problem;
};
base::Json ToJson(const RunbookChoice& c);

struct PreparedRunbook {
  model::Runbook Runbook;
  int64_t ModelID = 0;
  std::vector<agent::RunbookStepPlan> Steps;
  std::map<std::string, std::string> Inputs;  // every form field, trimmed, "" when left empty
};

// The first sentence of a text's first line, with its closing mark.
std::string FirstSentence(std::string_view text);
// The tool's shown name, with the arguments the runbook fixes for it:
// "Send e-mail (retries: 3, to: ops)".
std::string AskedFirst(const runbook::Preset& fixed, const tool::Schema& declared);
// The form's values, each trimmed, and the problems of those a person must
// mend under "inputs." and the field's key (or "inputs" for a key the form
// lacks).
std::map<std::string, std::string> CheckInputs(const std::vector<model::RunbookInput>& fields,
                                               const std::map<std::string, std::string>& given,
                                               RunbookProblemMap& problems);
// The message of the smallest path.
std::string FirstProblem(const RunbookProblemMap& problems);
// Form values written into a statement: a fixed argument or a check's
// argument that the tool shows as SQL or as a command, holding a
// placeholder inside a larger text.
void StatementProblems(const model::Runbook& rb,
                       const std::function<std::optional<tool::Display>(std::string_view)>& display,
                       RunbookProblemMap& problems);

class Runbooks {
 public:
  struct Deps {
    store::Store& Store;
    std::shared_ptr<tool::TemplateRegistry> Templates;
    std::shared_ptr<tool::Registry> Tools;
    std::shared_ptr<tools::Sources> Sources;
    TurnInputs& Inputs;
    LookBacks& ReadBack;
  };
  explicit Runbooks(Deps deps) : d_(deps) {}

  // For saves and imports. Errors: "list tools: %w", "read model: %w".
  base::Result<RunbookProblemMap> Problems(const base::Context& ctx, int64_t workspace_id, const model::Runbook& rb);
  // The active runbooks, each prepared for this person and computer.
  base::Result<std::vector<RunbookChoice>> Choices(const base::Context& ctx, int64_t workspace_id, int64_t user_id,
                                                   const std::string& device_id);
  // A run's preparation, or the problems that keep it from starting.
  struct Preparation {
    std::optional<PreparedRunbook> Prepared;
    RunbookProblemMap Problems;
  };
  base::Result<Preparation> Prepare(const base::Context& ctx, int64_t workspace_id, int64_t user_id, int64_t runbook_id,
                                    int64_t preferred_model_id, const std::map<std::string, std::string>& inputs,
                                    const std::string& device_id);

  // The turn that starts a prepared run in the conversation; the run is
  // recorded and the person's words written.
  base::Result<agent::Turn> Begin(const base::Context& ctx, const model::AgentSession& session, int64_t user_id,
                                  const PreparedRunbook& prepared, const std::string& device_id,
                                  std::optional<chat::Show> show);
  // The turn that carries a waiting run on with the person's answer, or the
  // problems that keep it from going on here (nothing is saved then).
  base::Result<std::pair<RunbookProblemMap, agent::Turn>> Continue(const base::Context& ctx,
                                                                   const model::AgentSession& session, int64_t user_id,
                                                                   model::RunbookRun run, int64_t preferred_model_id,
                                                                   const std::string& answer,
                                                                   const std::string& device_id,
                                                                   std::optional<chat::Show> show);
  base::Result<void> Stop(const base::Context& ctx, const model::AgentSession& session, model::RunbookRun& run);

  // The waiting run whose step's call waits on this card; none when the
  // card is not a run's.
  base::Result<std::optional<model::RunbookRun>> CardRun(const base::Context& ctx, const model::ParkSnapshot& park);
  // The turn that carries the run on after the person answered its card
  // (the call is run or refused inside the run), or the problems that keep
  // it from going on here.
  base::Result<std::pair<RunbookProblemMap, agent::Turn>> ResumeCard(const base::Context& ctx,
                                                                     const model::AgentSession& session,
                                                                     int64_t user_id, model::RunbookRun run,
                                                                     agent::Resume resume, const std::string& device_id,
                                                                     std::optional<chat::Show> show);

  // The workspace's runbooks read, made, changed and removed as the console
  // edits them (the store's rules and errors).
  base::Result<std::vector<model::Runbook>> RunbookList(const base::Context& ctx, int64_t workspace_id);
  base::Result<model::Runbook> RunbookByID(const base::Context& ctx, int64_t workspace_id, int64_t runbook_id);
  base::Result<> AddRunbook(const base::Context& ctx, model::Runbook& rb, const model::Actor& actor);
  base::Result<> ChangeRunbook(const base::Context& ctx, model::Runbook& rb, const model::Actor& actor);
  base::Result<> RemoveRunbook(const base::Context& ctx, int64_t workspace_id, int64_t runbook_id);

  // The run of the conversation that waits for the person; ErrNotFound
  // when none does.
  base::Result<model::RunbookRun> WaitingRun(const base::Context& ctx, int64_t conversation_id);
  // Writes the run as it now stands.
  base::Result<> SaveRun(const base::Context& ctx, model::RunbookRun& run);

  // The model the person's chats run on; 0 when there is none.
  base::Result<int64_t> GatewayModel(const base::Context& ctx, int64_t workspace_id, int64_t user_id);

 private:
  struct StepsPrepared {
    std::vector<agent::RunbookStepPlan> Plans;
    std::vector<std::string> AsksFirst;
    RunbookProblemMap Problems;
  };
  base::Result<StepsPrepared> PrepareSteps(const base::Context& ctx, int64_t workspace_id, int64_t user_id,
                                           const model::Runbook& rb, const std::string& device_id);
  // (model id, problem)
  base::Result<std::pair<int64_t, std::string>> Model(const base::Context& ctx, int64_t workspace_id, int64_t user_id,
                                                      int64_t preferred_model_id, const model::Runbook& rb);
  base::Result<tool::Loadout> StepLoadout(const base::Context& ctx, int64_t workspace_id, int64_t user_id,
                                          const std::string& device_id, const tool::Owner& owner,
                                          const model::Runbook& rb, const std::vector<std::string>& names);
  // Declines the run's card when one is pending, so that no call of the run
  // is left waiting once the run goes on or ends.
  base::Result<void> DeclineCard(const base::Context& ctx, int64_t session_id, int64_t run_id);
  // The stored call of the conversation with that id, when a step of the run holds it.
  base::Result<std::optional<model::ToolCall>> RunCall(const base::Context& ctx, int64_t session_id, int64_t run_id,
                                                       const std::string& tool_call_id);
  base::Result<void> SaveWords(const base::Context& ctx, int64_t session_id, int64_t run_id, int64_t step,
                               const std::string& text);
  agent::Turn TurnOf(const model::AgentSession& session, int64_t user_id, std::shared_ptr<model::RunbookRun> run,
                     int64_t model_id, const std::string& device_id, std::vector<agent::RunbookStepPlan> plans,
                     std::optional<chat::Show> show) const;

  Deps d_;
};

}  // namespace kuv::app
