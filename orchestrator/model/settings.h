// Settings bags of vendors, models, agents and runbooks: the chosen values by
// key, kept as one JSON object column. The code declares which keys exist and
// what they mean (SettingSpec); a key nothing declares is ignored.
#pragma once

#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "model/record.h"

namespace kuv::model {

// Setting key -> value as text. Keys iterate in ascending order.
using Settings = std::map<std::string, std::string>;

// The bag stored in a column: empty input, or anything but a JSON object of
// text values, reads as no settings, so a damaged column never stops a
// record from loading.
Settings ParseSettings(std::string_view bytes);

// The JSON object of the non-empty values, keys ascending; nothing when no
// value is left, so that the store writes no value. Text that is not valid
// UTF-8 is written with replacement characters rather than failing.
std::optional<std::string> MarshalSettings(const Settings& s);

// The kind of a setting's value. "choice" restricts the value to the listed
// options; every other kind takes any text.
using SettingKind = std::string;
inline constexpr std::string_view kSettingKindChoice = "choice";

struct SettingChoiceOption {
  std::string Value;  // the value stored
  std::string Label;  // the words shown
};

// The declaration of one setting.
struct SettingSpec {
  std::string Key;
  std::string Label;
  SettingKind Kind;
  std::string Help;
  std::vector<SettingChoiceOption> Choices;
  std::string Default;  // used when no layer sets a value
  bool RequiresReasoning = false;

  // The value that applies, given the layers most specific first (the
  // agent's bag, then the model's, then the vendor's; a null layer is
  // skipped): the first layer holding a non-empty value (for a "choice", one
  // of the options) wins, else Default.
  std::string Value(std::span<const Settings* const> layers) const;
  std::string Value(std::initializer_list<const Settings*> layers) const;
};

base::Json ToJson(const SettingChoiceOption& o);
base::Result<void> FromJson(const base::Json& j, SettingChoiceOption& o);
base::Json ToJson(const SettingSpec& s);
base::Result<void> FromJson(const base::Json& j, SettingSpec& s);

}  // namespace kuv::model
