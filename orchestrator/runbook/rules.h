// The rules a runbook must keep before it is saved. A save with problems is
// refused, and the problems go back as the refusal's field errors: a map
// from the path of the field concerned ("inputs.2.key",
// "steps.0.tools.1.preset.to") to one sentence saying what is wrong. The
// paths and the sentences are part of the API.
//
//   auto problems = runbook::Problems(rb, [&](const std::string& name) {
//     return facts_of_workspace_tool(name);  // std::optional<model::ToolFacts>
//   });
//   if (!problems.empty()) return refuse(problems);
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "model/config_records.h"
#include "model/content.h"

namespace kuv::runbook {

// What the workspace knows of a tool by its name; nothing when it has none.
using ToolLookup = std::function<std::optional<model::ToolFacts>(const std::string& name)>;

// Field path -> problem. Empty: the runbook may be saved. The application
// adds its own problems (about the model, say) to the same map.
using ProblemMap = std::map<std::string, std::string>;

ProblemMap Problems(const model::Runbook& rb, const ToolLookup& lookup);

// The member names of an input schema's "properties" object; empty for
// empty or unreadable input and for a "properties" that is not an object.
std::set<std::string> ArgumentsOf(std::string_view input_schema);

// The schema's "required" list, in order; empty when it is missing,
// unreadable or not a list of texts.
std::vector<std::string> RequiredOf(std::string_view input_schema);

}  // namespace kuv::runbook
