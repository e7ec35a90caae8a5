/*
 * Builds what the model is given while it works through a runbook, and the texts that tell how a
 * run ended or why it halted. RunTools makes a single tool list for all steps; RailsOf then works
 * out which of those tools one step may use and which arguments are fixed for it, and StepMessage
 * puts that into words. RailsOf has to be given the list from RunTools, in which arguments fixed
 * by every step are already hidden. Step positions count from 1.
 */
#include "agent/runbook.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "base/jsonenc.h"
#include "base/text.h"
#include "runbook/checks.h"

namespace kuv::agent {
namespace {

constexpr std::string_view kLastStep =
    "This is the last step. Its result is the outcome of the whole run, shown to the person when the run is done. "
    "Write it as a short list: one line per finding or action, at most six, each a plain sentence of what is so and, "
    "where something is wrong, what to do about it. Put values in code only where the person needs the exact text. "
    "Do not describe the work or the steps, do not repeat what was checked and found fine at length, and do not add "
    "an introduction or a closing remark.";

tool::Schema Control(std::string_view name, std::string_view friendly, std::string_view description,
                     std::string input_schema) {
  tool::Schema s;
  s.Name = std::string(name);
  s.FriendlyName = std::string(friendly);
  s.Description = std::string(description);
  s.InputSchema = std::move(input_schema);
  s.Kind = std::string(tool::kInternal);
  return s;
}

// The separator is added only once there is text before it, so empty items at the front leave no
// separator behind.
std::string Joined(const std::vector<std::string>& items, std::string_view with) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += with;
    out += item;
  }
  return out;
}

// A new control tool must be added here as well as in RunTools; otherwise RailsOf takes it for
// another step's tool and calls every step narrowed.
bool IsControl(std::string_view name) { return name == kSubmitStep || name == kAskPerson || name == kCannotContinue; }

// In a plan of 3 steps, position 1 gives the first step and 3 the last, while 0 and 4 give null.
// The pointer leads into run.Plan and holds only while the plan's steps stay as they are.
const model::RunbookStep* PlanStep(const model::RunbookRun& run, int64_t position) {
  if (position < 1 || position > static_cast<int64_t>(run.Plan.Steps.size())) return nullptr;
  return &run.Plan.Steps[static_cast<size_t>(position - 1)];
}

}  // namespace

tool::Schema SubmitStepSchema() {
  return Control(kSubmitStep, "Show the step is done",
                 "Call this when this step is done, and only then. Where the step's message lists checks, the gateway "
                 "checks the step then; if a check does not hold you are told which and why: carry on with the step "
                 "and call it again.",
                 tool::ObjectSchema({{.Name = "result",
                                      .Type = "string",
                                      .Description = "What this step produced, complete enough for the steps after "
                                                     "it to use: the ids, values and lists it found or made."}},
                                    std::vector<std::string>{"result"}));
}

tool::Schema AskPersonSchema() {
  // Limits the number of options in the schema itself; keep these bounds in step with the "2 to 5"
  // in the description below.
  base::Json items = base::Json::object();
  items["items"] = base::Json{{"type", "string"}};
  items["minItems"] = 2;
  items["maxItems"] = 5;
  return Control(
      kAskPerson, "Ask the person",
      "Call this only when this step needs a DECISION or a fact that only the person has, and nothing you "
      "can call could find it. Never ask the person to look something up, run something, or give you "
      "data: get it with your tools. The runbook stops here and their answer comes back to this step: one "
      "of your options, or words of their own.",
      tool::ObjectSchema({{.Name = "question",
                           .Type = "string",
                           .Description = "One short question the person can answer by choosing, in plain words."},
                          {.Name = "options",
                           .Type = "array",
                           .Description = "2 to 5 answers, a few words each, each one a complete answer the step can "
                                          "carry on with.",
                           .Extra = std::move(items)}},
                         std::vector<std::string>{"question", "options"}));
}

tool::Schema CannotContinueSchema() {
  return Control(kCannotContinue, "Stop the runbook",
                 "Call this only when this step cannot be done with the tools it has. The run stops, failed, and says "
                 "why to whoever looks after the runbook. Do not use it to ask the person anything.",
                 tool::ObjectSchema({{.Name = "why",
                                      .Type = "string",
                                      .Description = "What this step would need that it does not have (a tool, an "
                                                     "access), in a sentence."}},
                                    std::vector<std::string>{"why"}));
}

// Gives one list for the whole run, with each tool in it once. If step 1 fixes `repo` and `branch`
// of a tool and step 2 fixes only `repo`, then `repo` is hidden from the schema and `branch` stays
// visible; if step 2 fixed neither, both would stay.
std::vector<tool::Schema> RunTools(const std::vector<RunbookStepPlan>& plans) {
  // Fixed holds the arguments that all the steps seen so far with this tool have fixed; it can
  // only shrink.
  struct Held {
    tool::Schema Schema;
    runbook::Preset Fixed;
  };
  // A map, so the tools come out sorted by name and not in the order the steps happen to use them.
  std::map<std::string, Held> held;
  for (const auto& plan : plans) {
    for (const auto& s : plan.Tools.Schemas) {
      auto preset = plan.Preset.find(s.Name);
      auto it = held.find(s.Name);
      if (it == held.end()) {
        // The schema from the first step that uses the tool is the one kept; later steps only
        // narrow what is fixed.
        held.emplace(s.Name, Held{s, preset == plan.Preset.end() ? runbook::Preset{} : preset->second});
        continue;
      }
      // Hidden only when every step that uses the tool fixes the argument.
      for (auto f = it->second.Fixed.begin(); f != it->second.Fixed.end();) {
        // Only the argument's name is compared. Steps may fix different values for it and it still
        // stays hidden.
        if (preset == plan.Preset.end() || !preset->second.contains(f->first)) {
          // Erasing gives back the next entry, so the loop must not step forward as well.
          f = it->second.Fixed.erase(f);
        } else {
          ++f;
        }
      }
    }
  }
  std::vector<tool::Schema> out;
  out.reserve(held.size() + 3);
  for (auto& [name, h] : held) {
    h.Schema.InputSchema = runbook::WithoutFixed(h.Schema.InputSchema, h.Fixed);
    out.push_back(std::move(h.Schema));
  }
  out.push_back(SubmitStepSchema());
  out.push_back(AskPersonSchema());
  out.push_back(CannotContinueSchema());
  return out;
}

// Compares the run's list with the tools of one step. Narrowed is set as soon as the list offers a
// tool that the step may not use.
Rails RailsOf(const std::vector<tool::Schema>& run_tools, const RunbookStepPlan& plan) {
  Rails rails;
  for (const auto& s : plan.Tools.Schemas) rails.Allowed.push_back(s.Name);
  // The binary search below needs this order, and StepMessage lists the tools in it.
  std::sort(rails.Allowed.begin(), rails.Allowed.end());
  for (const auto& s : run_tools) {
    if (IsControl(s.Name)) continue;
    if (!std::binary_search(rails.Allowed.begin(), rails.Allowed.end(), s.Name)) {
      rails.Narrowed = true;
      continue;
    }
    auto preset = plan.Preset.find(s.Name);
    if (preset == plan.Preset.end()) continue;
    FixedArgs note{.Tool = s.Name, .Args = {}};
    for (const auto& [arg, value] : preset->second) {
      // An argument that RunTools has hidden is no longer in the schema, so the model needs no
      // word about it. In the example at RunTools, step 1 gets a note for `branch` alone.
      if (runbook::HasProperty(s.InputSchema, arg)) note.Args.push_back(arg);
    }
    if (!note.Args.empty()) rails.Fixed.push_back(std::move(note));
  }
  return rails;
}

std::string StepMessage(const model::RunbookRun& run, const std::vector<chat::RunbookInputValue>& inputs,
                        int64_t position, std::string_view skills, const Rails& rails) {
  const model::RunbookStep* step = PlanStep(run, position);
  static const model::RunbookStep kNone;
  if (step == nullptr) step = &kNone;
  const auto steps = static_cast<int64_t>(run.Plan.Steps.size());
  std::string out =
      fmt::format("Step {} of {}: {}\n\n{}\n", position, steps, step->Title, base::TrimSpace(step->Instructions));
  if (rails.Narrowed) {
    if (rails.Allowed.empty()) {
      out += "\nThis step uses no tools of its own. The tools offered are other steps' and are refused here.\n";
    } else {
      out += fmt::format("\nThis step may use: {}. The other tools offered are other steps' and are refused here.\n",
                         Joined(rails.Allowed, ", "));
    }
  }
  for (const auto& note : rails.Fixed) {
    out += fmt::format("In {}, {} is fixed for this step and sent for you.\n", note.Tool, Joined(note.Args, " and "));
  }
  if (!step->Checks.empty()) {
    out +=
        "\nWhen you call submit_step, the gateway checks this step itself. It is done only when all of these hold:\n";
    for (const auto& check : step->Checks) {
      out += fmt::format(
          "- {}\n", runbook::DescribeCheck(check.Kind, check.Tool, check.Arguments, check.Conditions, {}, check.Tool));
      if (check.Kind == "gateway_runs" && !check.Arguments.empty()) {
        nlohmann::json args = nlohmann::json::object();
        for (const auto& [name, value] : check.Arguments) {
          // Argument values are kept as text. One that parses as JSON is shown as that value, so 5
          // appears as a number, and anything else, such as main, appears as a string.
          args[name] = base::ParseSortedJson(value).value_or(nlohmann::json(value));
        }
        out += fmt::format("  The gateway runs it with {}\n", args.dump());
      }
    }
  }
  if (position == steps) out += fmt::format("\n{}\n", kLastStep);
  if (!base::TrimSpace(skills).empty()) out += fmt::format("\n{}\n", base::TrimSpace(skills));
  // Only the first step's message carries the form; later steps get just the inputs that their own
  // checks name, added below.
  if (position == 1 && !inputs.empty()) {
    out += "\nThe form, as filled in:\n";
    for (const auto& in : inputs) out += fmt::format("- {}: {}\n", in.Label, in.Value);
  }
  std::vector<std::string> named;
  for (const auto& key : CheckKeys(*step)) {
    auto value = run.Inputs.find(key);
    // In the format, doubled braces stand for single ones, so the key repo is written {repo}, as
    // it appears in the checks. A key the form did not fill is shown with an empty value.
    named.push_back(fmt::format("{{{}}} is {}", key, base::Quote(value == run.Inputs.end() ? "" : value->second)));
  }
  if (!named.empty()) out += fmt::format("In the checks above, {}.\n", Joined(named, ", "));
  return out;
}

// With nothing missing the answer is just {"accepted":true}; otherwise it lists the checks that
// failed and tells the model to call submit_step again.
std::string SubmissionResult(const std::vector<std::string>& missing) {
  base::Json j = base::Json::object();
  j["accepted"] = missing.empty();
  if (!missing.empty()) {
    j["missing"] = missing;
    j["next"] = "Carry on with this step until all of these hold, then call submit_step again.";
  }
  return base::EncodeJson(j).value_or("{}");
}

// Collects the placeholders in the values of the checks' arguments and conditions, each key once,
// in the order first met.
std::vector<std::string> CheckKeys(const model::RunbookStep& step) {
  std::vector<std::string> keys;
  std::set<std::string> seen;
  auto take = [&](std::string_view text) {
    for (auto& key : runbook::Placeholders(text)) {
      // The insert copies the key into the set, so the key can still be moved into the list
      // afterwards.
      if (seen.insert(key).second) keys.push_back(std::move(key));
    }
  };
  for (const auto& check : step.Checks) {
    for (const auto& [name, value] : check.Arguments) take(value);
    for (const auto& c : check.Conditions) take(c.Value);
  }
  return keys;
}

// Finds the state of a step, adding a pending one if the run has none yet. Adding may move
// run.Steps in memory, so references from earlier calls must not be used after a call that adds.
model::RunStep& StateOf(model::RunbookRun& run, int64_t position) {
  for (auto& s : run.Steps) {
    if (s.Position == position) return s;
  }
  model::RunStep added;
  added.Position = position;
  if (const model::RunbookStep* step = PlanStep(run, position)) added.Title = step->Title;
  added.Status = "pending";
  run.Steps.push_back(std::move(added));
  return run.Steps.back();
}

// Lists the results in the order of run.Steps, which is the order in which StateOf added them, and
// does not sort by position.
std::string CompletedText(const model::RunbookRun& run) {
  std::string out = fmt::format("{} is done: all {} steps.\n", run.Name, run.Plan.Steps.size());
  for (const auto& s : run.Steps) out += fmt::format("\n{}. {}: {}", s.Position, s.Title, s.Result);
  return out;
}

// Takes a run that can be changed because StateOf adds the current step's state if it is missing;
// FailedText does so for the same reason.
std::string WaitingText(model::RunbookRun& run, std::string_view problem) {
  const std::string title = StateOf(run, run.Step).Title;
  return fmt::format("{} stopped at step {} of {}, {}: {}", run.Name, run.Step, run.Plan.Steps.size(), title, problem);
}

std::string FailedText(model::RunbookRun& run, std::string_view reason) {
  const std::string title = StateOf(run, run.Step).Title;
  return fmt::format("{} could not finish step {} of {}, {}: {}", run.Name, run.Step, run.Plan.Steps.size(), title,
                     reason);
}

// Names no step title, so it needs no StateOf and leaves the run unchanged.
std::string StoppedText(const model::RunbookRun& run) {
  return fmt::format("{} was stopped at step {} of {}.", run.Name, run.Step, run.Plan.Steps.size());
}

}  // namespace kuv::agent
