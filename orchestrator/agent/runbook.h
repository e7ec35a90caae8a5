// A runbook run inside a turn: the model works through the run's steps one
// after another in one conversation, offered the union of every step's
// tools and three control tools, while each step's opening message narrows
// that list with words and the server refuses calls of another step's
// tools. A step is done only when its checks hold on the calls the server
// saw; it waits when only the person can decide, when its rounds run out or
// when a tool always asks; it fails when the model says it cannot go on.
//
// The application prepares the step plans and builds the turn; the runner
// hands a turn whose Runbook is set whole to RunRunbook.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/turn.h"
#include "base/context.h"
#include "base/error.h"
#include "chat/frame.h"
#include "model/content.h"
#include "runbook/presets.h"
#include "runbook/text.h"
#include "tool/registry.h"
#include "tool/tool.h"

namespace kuv::agent {

class Runner;

// What one step of a run may use, prepared for the person and computer.
struct RunbookStepPlan {
  tool::Loadout Tools;                            // the step's own tools
  std::map<std::string, runbook::Preset> Preset;  // tool -> its fixed arguments (only tools that fix some)
  tool::Loadout CheckTools;                       // the tools of its "gateway_runs" checks
  std::string Skills;                             // its skills' instructions, joined by a blank line
};

// The run a turn carries. `Run` is the one copy the turn changes and saves.
struct RunbookTurn {
  std::shared_ptr<model::RunbookRun> Run;
  std::vector<RunbookStepPlan> Steps;           // one per step of the run's plan
  std::vector<chat::RunbookInputValue> Inputs;  // the filled form fields, in form order
};

inline constexpr std::string_view kSubmitStep = "submit_step";
inline constexpr std::string_view kAskPerson = "ask_person";
inline constexpr std::string_view kCannotContinue = "cannot_continue";

tool::Schema SubmitStepSchema();
tool::Schema AskPersonSchema();
tool::Schema CannotContinueSchema();

// The run's one tool list: every step's listed tools in byte order of their
// names, each without the arguments that every step using it fixes, then
// the three control tools.
std::vector<tool::Schema> RunTools(const std::vector<RunbookStepPlan>& plans);

// A step's place in the run's tool list.
struct FixedArgs {
  std::string Tool;
  std::vector<std::string> Args;  // fixed here, still seen by the model; sorted
};
struct Rails {
  std::vector<std::string> Allowed;  // the step's listed tools, sorted
  bool Narrowed = false;             // the run offers tools this step may not use
  std::vector<FixedArgs> Fixed;
};
Rails RailsOf(const std::vector<tool::Schema>& run_tools, const RunbookStepPlan& plan);

// The message that opens step `position` (from 1) of the run.
std::string StepMessage(const model::RunbookRun& run, const std::vector<chat::RunbookInputValue>& inputs,
                        int64_t position, std::string_view skills, const Rails& rails);

// The answer to submit_step: {"accepted":true}, or the missing items and
// what to do next.
std::string SubmissionResult(const std::vector<std::string>& missing);

// The form keys the step's checks name in {placeholders}, each once, in
// the order first met.
std::vector<std::string> CheckKeys(const model::RunbookStep& step);

// The run's outcome texts.
std::string CompletedText(const model::RunbookRun& run);
std::string WaitingText(model::RunbookRun& run, std::string_view problem);
std::string FailedText(model::RunbookRun& run, std::string_view reason);
std::string StoppedText(const model::RunbookRun& run);

// The state of step `position`, appended as "pending" (with the plan's
// title) when the run has none.
model::RunStep& StateOf(model::RunbookRun& run, int64_t position);

// One turn of a runbook run, from the run's current step on. Success when
// the run completed, waits or failed (each told by frames); the context's
// error when the turn was stopped.
base::Result<void> RunRunbook(const Runner& runner, const base::Context& ctx, chat::Stream& out, const Turn& turn);

}  // namespace kuv::agent
