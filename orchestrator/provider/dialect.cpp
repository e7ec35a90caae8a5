/*
 * Looks up how a vendor key's requests differ from the plain protocol, and which settings it
 * offers. The rows are built on the first lookup and then only read; both lookups scan them by
 * exact key and hand out copies, so a caller may change its result freely. The reasoning-effort
 * setting is one shared object that the rows copy.
 */
#include "provider/dialect.h"

namespace kuv::provider {

using base::Fail;

namespace {

// A field a row leaves unset keeps its default from the struct, so the mistral row means chat
// completions, no reasoning and no settings.
std::vector<Dialect> BuildTable() {
  ThinkingToggle thinking{"thinking", base::Json{{"type", "enabled"}}, base::Json{{"type", "disabled"}}};
  std::vector<Dialect> rows;

  Dialect openai;
  openai.Key = "openai";
  openai.Wire = WireFormat::kResponses;
  openai.MaxCompletionTokens = true;
  openai.Settings = {ReasoningEffortSetting()};
  rows.push_back(openai);

  Dialect deepseek;
  deepseek.Key = "deepseek";
  deepseek.DefaultBaseURL = "https://api.deepseek.com/v1";
  deepseek.Reasoning = ReasoningMode::kContent;
  deepseek.ThinkingToggle = thinking;
  // Two choices share a value here: a setting left at its default "medium" is sent as "high".
  deepseek.ReasoningEffort = {{"low", "low"}, {"medium", "high"}, {"high", "high"}, {"max", "max"}};
  deepseek.MarkupToolCalls = true;
  deepseek.ReturnReasoning = true;
  deepseek.Settings = {ReasoningEffortSetting()};
  rows.push_back(deepseek);

  Dialect mistral;
  mistral.Key = "mistral";
  mistral.DefaultBaseURL = "https://api.mistral.ai/v1";
  rows.push_back(mistral);

  Dialect azure;
  azure.Key = "azure-openai";
  azure.IsAzure = true;
  azure.AzureAPIVersion = std::string(kDefaultAzureAPIVersion);
  azure.MaxCompletionTokens = true;
  rows.push_back(azure);

  Dialect compatible;
  compatible.Key = "openai-compatible";
  compatible.Reasoning = ReasoningMode::kContent;
  rows.push_back(compatible);

  Dialect zai;
  zai.Key = "zai";
  zai.DefaultBaseURL = "https://api.z.ai/api/paas/v4";
  zai.Reasoning = ReasoningMode::kContent;
  zai.ThinkingToggle = thinking;
  rows.push_back(zai);
  return rows;
}

// Built inside the function, so the first call from any thread fills it once, whatever the order
// of static initialization elsewhere.
const std::vector<Dialect>& Table() {
  static const std::vector<Dialect> table = BuildTable();
  return table;
}

}  // namespace

const model::SettingSpec& ReasoningEffortSetting() {
  static const model::SettingSpec spec{
      .Key = "reasoning_effort",
      .Label = "Reasoning effort",
      .Kind = std::string(model::kSettingKindChoice),
      .Help =
          "How hard the model is asked to think before it answers. More is slower and costs more. A model that "
          "has no such setting ignores it and answers as it always would.",
      .Choices = {{"low", "Low, answer quickly"},
                  {"medium", "Medium"},
                  {"high", "High"},
                  {"max", "As much as it will do"}},
      .Default = "medium",
      .RequiresReasoning = true,
  };
  return spec;
}

std::string ReasoningEffortOf(const model::Settings& settings) { return ReasoningEffortSetting().Value({&settings}); }

std::optional<Dialect> DialectFor(std::string_view vendor_key) {
  for (const auto& d : Table()) {
    if (d.Key == vendor_key) return d;
  }
  return std::nullopt;
}

// "anthropic" has no row, so it must be answered before the lookup; an unknown key gets an empty
// list.
std::vector<model::SettingSpec> SettingsForVendor(std::string_view vendor_key) {
  if (vendor_key == "anthropic") return {ReasoningEffortSetting()};
  if (auto d = DialectFor(vendor_key)) return d->Settings;
  return {};
}

}  // namespace kuv::provider
