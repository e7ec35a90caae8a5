/*
 * Reads a stored settings bag into a map, writes a map back to JSON text, and picks the value that
 * applies to one declared setting. The two directions are not exact mirrors: parsing keeps an
 * empty string as an entry, while marshalling leaves it out and Value treats it as unset. The
 * field lists at the end name the JSON keys of the declarations themselves, not of the bags.
 */
#include "model/settings.h"

#include <algorithm>

#include "base/jsonenc.h"
#include "model/json_codec.h"

namespace kuv::model {

Settings ParseSettings(std::string_view bytes) {
  if (bytes.empty()) return {};
  auto parsed = base::ParseJson(bytes);
  if (!parsed || !parsed->is_object()) return {};
  const base::Json& j = *parsed;
  Settings out;
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (it.value().is_null()) continue;  // null leaves a value unset
    // One value of another type discards the whole bag, entries already copied included:
    // {"a":"x","b":true} gives an empty map, not a alone.
    if (!it.value().is_string()) return {};
    out[it.key()] = it.value().get<std::string>();
  }
  return out;
}

std::optional<std::string> MarshalSettings(const Settings& s) {
  base::Json obj = base::Json::object();
  for (const auto& [key, value] : s) {
    if (!value.empty()) obj[key] = value;
  }
  if (obj.empty()) return std::nullopt;
  return obj.dump(-1, ' ', false, base::Json::error_handler_t::replace);
}

std::string SettingSpec::Value(std::span<const Settings* const> layers) const {
  for (const Settings* layer : layers) {
    if (layer == nullptr) continue;
    auto it = layer->find(Key);
    if (it == layer->end() || it->second.empty()) continue;
    // A stored choice that is not among the options falls through to the next layer, not straight
    // to Default. Default itself is returned without this check.
    if (Kind == kSettingKindChoice && std::none_of(Choices.begin(), Choices.end(), [&](const SettingChoiceOption& c) {
          return c.Value == it->second;
        })) {
      continue;
    }
    return it->second;
  }
  return Default;
}

std::string SettingSpec::Value(std::initializer_list<const Settings*> layers) const {
  // The span only borrows the list's array, which lives until the caller's full expression ends,
  // so it must not be kept.
  return Value(std::span<const Settings* const>(layers.begin(), layers.size()));
}

namespace {

constexpr auto kSettingChoiceOptionFields = [](auto& io, auto& o) { io("value", o.Value)("label", o.Label); };

constexpr auto kSettingSpecFields = [](auto& io, auto& s) {
  io("key", s.Key)("label", s.Label)("kind", s.Kind)
      .Omit("help", s.Help)
      .Omit("choices", s.Choices)
      .Omit("default", s.Default)
      .Omit("requires_reasoning", s.RequiresReasoning);
};

}  // namespace

KUV_MODEL_JSON(SettingChoiceOption, kSettingChoiceOptionFields)
KUV_MODEL_JSON(SettingSpec, kSettingSpecFields)

}  // namespace kuv::model
