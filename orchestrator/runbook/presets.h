// The arguments a runbook fixes for a step's tools: put into the call the
// tool really receives, and hidden from the schema the model is shown, so
// the model never sees them and cannot change them.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "model/record.h"
#include "runbook/text.h"

namespace kuv::runbook {

using Preset = std::map<std::string, model::JsonText>;

// The model's arguments with every fixed argument set (placeholders in its
// texts filled from the form), replacing what the model gave. Empty
// arguments and "null" count as an empty object. Errors: "read the call's
// arguments: %w" (not a JSON object), "read fixed argument %s: %w",
// "write fixed argument %s: %w".
base::Result<std::string> ApplyPreset(std::string_view arguments, const Preset& preset, const FormValues& form);

// The input schema without the fixed arguments in "properties" and
// "required". A schema that is empty or not an object comes back as it is.
std::string WithoutFixed(std::string_view input_schema, const Preset& preset);

// Whether the schema's "properties" object has a member of that name.
bool HasProperty(std::string_view input_schema, std::string_view name);

}  // namespace kuv::runbook
