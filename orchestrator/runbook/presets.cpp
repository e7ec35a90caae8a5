/*
 * Merges fixed argument values into a tool call's JSON and strips the same names from the tool's
 * input schema. Both directions are driven by the keys of one preset map, so an argument hidden by
 * WithoutFixed is the one ApplyPreset later writes. Bad call arguments or fixed values end in an
 * error, while a schema that cannot be read is handed back unchanged.
 */
#include "runbook/presets.h"

#include <algorithm>

#include "base/jsonenc.h"
#include "base/text.h"

namespace kuv::runbook {

namespace {

const char* KindName(const base::Json& v) {
  if (v.is_array()) return "array";
  if (v.is_string()) return "string";
  if (v.is_number()) return "number";
  if (v.is_boolean()) return "bool";
  return "value";
}

// Iterating an object visits its values, so member names holding a placeholder stay as written.
// Numbers, booleans and null pass through untouched.
void FillTexts(base::Json& v, const FormValues& form) {
  if (v.is_string()) {
    v = FillPlaceholders(v.get_ref<const std::string&>(), form);
  } else if (v.is_array() || v.is_object()) {
    for (auto& item : v) FillTexts(item, form);
  }
}

}  // namespace

base::Result<std::string> ApplyPreset(std::string_view arguments, const Preset& preset, const FormValues& form) {
  if (preset.empty()) return std::string(arguments);
  base::Json args = base::Json::object();
  if (!arguments.empty() && base::TrimSpace(arguments) != "null") {
    auto parsed = base::ParseJson(arguments);
    if (!parsed) return base::Fail(base::Errorf("read the call's arguments: {}", base::Error("invalid JSON")));
    if (!parsed->is_object()) {
      return base::Fail(
          base::Errorf("read the call's arguments: {}",
                       base::Error(fmt::format("json: cannot unmarshal {} into an object", KindName(*parsed)))));
    }
    args = std::move(*parsed);
  }
  for (const auto& [name, raw] : preset) {
    auto value = base::ParseJson(raw);
    if (!value) return base::Fail(base::Errorf("read fixed argument {}: {}", name, base::Error("invalid JSON")));
    FillTexts(*value, form);
    // The encoded text is dropped; encoding here lets a failure name the argument at fault, which
    // the final encoding of the whole object could not.
    if (auto written = base::EncodeJson(*value); !written) {
      return base::Fail(base::Errorf("write fixed argument {}: {}", name, written.error()));
    }
    // Assignment by key replaces the model's value or adds a missing one.
    args[name] = std::move(*value);
  }
  auto out = base::EncodeJson(args);
  if (!out) return base::Fail(out.error());
  return *out;
}

std::string WithoutFixed(std::string_view input_schema, const Preset& preset) {
  if (preset.empty() || input_schema.empty()) return std::string(input_schema);
  auto schema = base::ParseJson(input_schema);
  if (!schema || !schema->is_object()) return std::string(input_schema);
  if (auto props = schema->find("properties"); props != schema->end() && props->is_object()) {
    for (const auto& [name, _] : preset) props->erase(name);
  }
  if (auto req = schema->find("required"); req != schema->end() && req->is_array()) {
    // One entry that is not a string leaves the whole list alone, so the get<std::string>() below
    // cannot meet another type. An empty list passes and stays empty.
    bool texts = std::all_of(req->begin(), req->end(), [](const base::Json& v) { return v.is_string(); });
    if (texts) {
      base::Json kept = base::Json::array();
      for (const auto& v : *req) {
        if (!preset.contains(v.get<std::string>())) kept.push_back(v);
      }
      *req = std::move(kept);
    }
  }
  auto out = base::EncodeJson(*schema);
  if (!out) return std::string(input_schema);
  return *out;
}

bool HasProperty(std::string_view input_schema, std::string_view name) {
  auto schema = base::ParseJson(input_schema);
  if (!schema || !schema->is_object()) return false;
  auto props = schema->find("properties");
  return props != schema->end() && props->is_object() && props->contains(std::string(name));
}

}  // namespace kuv::runbook
