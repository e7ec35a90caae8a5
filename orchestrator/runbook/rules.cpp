/*
 * Validates a runbook and collects what is wrong as a map from field path to sentence. A Checker
 * walks name, goal, form and then steps; the form pass gathers the keys that later passes test
 * placeholders against. Tool facts come from the caller's lookup, and the same argument check
 * serves a step's tools and the checks the gateway runs. Problems are gathered rather than
 * stopping at the first, but a path holds one sentence. Two schema readers at the end pull
 * argument names and required names out of JSON text, giving empty results for unreadable input.
 */
#include "runbook/rules.h"

#include <fmt/format.h>

#include "base/jsonenc.h"
#include "base/text.h"
#include "runbook/text.h"

namespace kuv::runbook {

namespace {

constexpr size_t kMaxName = 255;
constexpr int64_t kMinRounds = 1;
constexpr int64_t kMaxRounds = 1000;

bool Blank(std::string_view s) { return base::TrimSpace(s).empty(); }

// The first placeholder in `text` that names no key of the form.
std::optional<std::string> UnknownPlaceholder(std::string_view text, const std::set<std::string>& keys) {
  for (auto& key : Placeholders(text)) {
    if (!keys.contains(key)) return key;
  }
  return std::nullopt;
}

// Looks at the values of arrays and objects, not at member names, which matches where placeholders
// are filled when a preset is applied. Stops at the first unknown key.
std::optional<std::string> UnknownPlaceholderIn(const base::Json& v, const std::set<std::string>& keys) {
  if (v.is_string()) return UnknownPlaceholder(v.get_ref<const std::string&>(), keys);
  if (v.is_array() || v.is_object()) {
    for (const auto& item : v) {
      if (auto key = UnknownPlaceholderIn(item, keys)) return key;
    }
  }
  return std::nullopt;
}

// In the format string the doubled braces print as single ones, so the key client gives "{client}
// is not a field of the form".
std::string NotAFormField(std::string_view key) { return fmt::format("{{{}}} is not a field of the form", key); }

// Keeps references to the runbook and the lookup, so both must outlive it. Use one Checker per
// run: Run moves the problem map out and the gathered keys stay behind.
class Checker {
 public:
  Checker(const model::Runbook& rb, const ToolLookup& lookup) : rb_(rb), lookup_(lookup) {}

  ProblemMap Run() {
    Name();
    Goal();
    // Must come before the steps, since it fills keys_; otherwise each placeholder in a step would
    // be reported as unknown.
    Form();
    if (rb_.Steps.empty()) Put("steps", "a runbook needs at least one step");
    for (size_t i = 0; i < rb_.Steps.size(); ++i) Step(fmt::format("steps.{}", i), rb_.Steps[i]);
    return std::move(problems_);
  }

 private:
  // A second problem on the same path replaces the first, so the order of checks decides which
  // sentence is kept.
  void Put(std::string path, std::string problem) { problems_[std::move(path)] = std::move(problem); }

  void Name() {
    if (Blank(rb_.Name)) {
      Put("name", "a name is required");
    } else if (base::RuneCount(rb_.Name) > kMaxName) {
      Put("name", fmt::format("must be {} characters or fewer", kMaxName));
    }
  }

  void Goal() {
    if (Blank(rb_.Goal)) Put("goal", "a goal is required: it is what the model is told");
  }

  void Form() {
    for (size_t i = 0; i < rb_.Inputs.size(); ++i) {
      const model::RunbookInput& in = rb_.Inputs[i];
      std::string path = fmt::format("inputs.{}", i);
      // The pattern is tested before repetition, so two fields keyed "Customer" both get the
      // pattern sentence and neither is called a repeat.
      if (!IsFormKey(in.Key)) {
        Put(path + ".key", "lower case letters, digits and underscores, starting with a letter");
      } else if (keys_.contains(in.Key)) {
        Put(path + ".key", "another field already uses this key");
      }
      keys_.insert(in.Key);
      if (Blank(in.Label)) Put(path + ".label", "a label is required");
      if (in.Type == "choice") {
        Choices(path + ".choices", in.Choices);
      } else if (in.Type != "text" && in.Type != "paragraph" && in.Type != "number" && in.Type != "date") {
        Put(path + ".type", "not a kind of field the form has");
      }
    }
  }

  void Choices(const std::string& path, const std::vector<std::string>& choices) {
    if (choices.empty()) {
      Put(path, "a choice needs at least one option");
      return;
    }
    // Holds views of the trimmed options, so " b " and "b" count as the same one. The strings in
    // choices must stay alive and unchanged while it is used.
    std::set<std::string_view> seen;
    for (const auto& choice : choices) {
      std::string_view option = base::TrimSpace(choice);
      if (option.empty()) {
        Put(path, "an option cannot be empty");
        // All option problems share one path; returning here keeps the first one found from being
        // overwritten.
        return;
      }
      if (!seen.insert(option).second) {
        Put(path, fmt::format("the option {} is there twice", option));
        return;
      }
    }
  }

  void Step(const std::string& path, const model::RunbookStep& step) {
    if (Blank(step.Title)) Put(path + ".title", "a title is required");
    if (Blank(step.Instructions)) Put(path + ".instructions", "say what this step has to do");
    // An unset limit is accepted; a set one may be 1 or 1000 themselves.
    if (step.MaxRounds && (*step.MaxRounds < kMinRounds || *step.MaxRounds > kMaxRounds)) {
      Put(path + ".max_rounds", fmt::format("must be between {} and {}", kMinRounds, kMaxRounds));
    }
    std::set<std::string> names;
    for (size_t j = 0; j < step.Tools.size(); ++j) {
      const model::RunbookStepTool& tool = step.Tools[j];
      std::string tool_path = fmt::format("{}.tools.{}", path, j);
      // The name is recorded before the lookup, so an unknown tool still counts as on the step
      // when its checks are judged. A repeat is skipped before the lookup, and its preset is not
      // examined.
      if (!names.insert(tool.Name).second) {
        Put(tool_path, "this tool is on the step twice");
        continue;
      }
      auto facts = lookup_(tool.Name);
      if (!facts) {
        Put(tool_path, "no such tool");
        continue;
      }
      Arguments(tool_path + ".preset.", tool.Preset, *facts);
    }
    for (size_t j = 0; j < step.Checks.size(); ++j) {
      Check(fmt::format("{}.checks.{}", path, j), step.Checks[j], names);
    }
  }

  // The prefix ends in a dot and the argument name is appended, as in "steps.0.tools.1.preset.to".
  // An argument the tool lacks is reported without looking at its value.
  void Arguments(const std::string& prefix, const std::map<std::string, model::JsonText>& args,
                 const model::ToolFacts& facts) {
    for (const auto& [name, raw] : args) {
      std::string path = prefix + name;
      if (!facts.Arguments.contains(name)) {
        Put(path, "this tool has no argument called " + name);
        continue;
      }
      auto value = base::ParseJson(raw);
      if (!value) {
        Put(path, "not a valid value");
      } else if (value->is_null()) {
        // This is the JSON value null; the text "null" in quotes would be an ordinary string.
        Put(path, "leave it to the model instead of fixing it to nothing");
      } else if (auto key = UnknownPlaceholderIn(*value, keys_)) {
        Put(path, NotAFormField(*key));
      }
    }
  }

  void Check(const std::string& path, const model::StepCheck& check, const std::set<std::string>& step_tools) {
    if (check.Kind == "gateway_runs") {
      GatewayCheck(path, check);
    } else if (check.Kind == "tool_succeeded") {
      // Membership on the step is all that is asked, so no lookup is made and a tool already
      // reported as unknown raises no second problem here.
      if (!step_tools.contains(check.Tool)) Put(path + ".tool", "choose one of this step's own tools");
      if (!check.Arguments.empty()) Put(path + ".arguments", "only a check the gateway runs is given arguments");
    } else {
      Put(path + ".kind", "not a kind of check");
    }
    // Conditions are judged even when the kind or the tool was refused, so their problems show up
    // in the same pass.
    for (size_t k = 0; k < check.Conditions.size(); ++k) {
      Condition(fmt::format("{}.conditions.{}", path, k), check.Conditions[k]);
    }
  }

  void GatewayCheck(const std::string& path, const model::StepCheck& check) {
    if (check.Tool.empty()) {
      Put(path + ".tool", "choose the tool the gateway runs");
      return;
    }
    auto facts = lookup_(check.Tool);
    if (!facts) {
      Put(path + ".tool", "no such tool");
      return;
    }
    // Returning here leaves the arguments of a refused tool unjudged.
    if (!facts->ReadOnly) {
      Put(path + ".tool", "the gateway only runs a tool that changes nothing as a check");
      return;
    }
    Arguments(path + ".arguments.", check.Arguments, *facts);
    // Only names that are absent are reported, so a sentence that Arguments already put on a given
    // argument's path is not replaced.
    for (const auto& name : facts->Required) {
      if (!check.Arguments.contains(name)) {
        Put(fmt::format("{}.arguments.{}", path, name),
            "required: the gateway calls it with only what is written here");
      }
    }
  }

  void Condition(const std::string& path, const model::CheckCondition& cond) {
    if (base::RuneCount(cond.Field) > kMaxName) {
      Put(path + ".field", fmt::format("must be {} characters or fewer", kMaxName));
    }
    // An empty field is accepted. Otherwise "rows..total" splits into "rows", "" and "total", and
    // the blank middle part is the problem.
    if (!cond.Field.empty()) {
      for (const auto& part : base::Split(cond.Field, ".")) {
        if (Blank(part)) {
          Put(path + ".field", "names and positions joined by single dots, like rows.0.total");
          break;
        }
      }
    }
    std::string_view value = base::TrimSpace(cond.Value);
    const std::string& is = cond.Is;
    if (is == "equals" || is == "not_equals" || is == "contains") {
      if (value.empty()) {
        Put(path + ".value", "say what it is compared to");
      } else if (auto key = UnknownPlaceholder(value, keys_)) {
        Put(path + ".value", NotAFormField(*key));
      }
    } else if (is == "at_least" || is == "at_most") {
      // Tried first so that "{nokey}" is reported by name. "{count} items" gets past this with a
      // known key and then fails below, being neither a number nor a lone placeholder; an empty
      // value fails there too.
      if (auto key = UnknownPlaceholder(value, keys_)) {
        Put(path + ".value", NotAFormField(*key));
      } else if (!ParseNumber(value) && !OnlyPlaceholder(value)) {
        Put(path + ".value", "a number, or one {field} of the form");
      }
    } else if (is != "present") {
      Put(path + ".is", "not a comparison a check makes");
    }
  }

  const model::Runbook& rb_;
  const ToolLookup& lookup_;
  std::set<std::string> keys_;  // every key of the form, fitting or not
  ProblemMap problems_;
};

}  // namespace

ProblemMap Problems(const model::Runbook& rb, const ToolLookup& lookup) { return Checker(rb, lookup).Run(); }

std::set<std::string> ArgumentsOf(std::string_view input_schema) {
  std::set<std::string> names;
  auto schema = base::ParseJson(input_schema);
  if (!schema || !schema->is_object()) return names;
  auto props = schema->find("properties");
  if (props == schema->end() || !props->is_object()) return names;
  for (const auto& [name, _] : props->items()) names.insert(name);
  return names;
}

std::vector<std::string> RequiredOf(std::string_view input_schema) {
  auto schema = base::ParseJson(input_schema);
  if (!schema || !schema->is_object()) return {};
  auto required = schema->find("required");
  if (required == schema->end() || !required->is_array()) return {};
  std::vector<std::string> names;
  for (const auto& item : *required) {
    // One entry that is not a string discards the names read so far instead of returning part of
    // the list.
    if (!item.is_string()) return {};
    names.push_back(item.get<std::string>());
  }
  return names;
}

}  // namespace kuv::runbook
