/*
 * Holds the fixed vendor and model-type lists, the cost and file-type arithmetic of two records,
 * and the JSON form of thirteen configuration records. Each JSON form is described once, as a
 * generic lambda that walks a record's fields with their key names through whatever `io` object it
 * is given. The KUV_MODEL_JSON lines at the end bind each lambda to its record and stand for the
 * ToJson and FromJson pairs the header declares. The keys are thus the wire contract: changing one
 * changes what is read as well as what is written.
 */
#include "model/config_records.h"

#include <algorithm>

#include "model/json_codec.h"
#include "model/names.h"
#include "model/unicode.h"

namespace kuv::model {

const std::vector<VendorInfo>& VendorCatalogue() {
  static const std::vector<VendorInfo> catalogue = {
      {"anthropic", "Anthropic"},
      {"openai", "OpenAI"},
      {"deepseek", "DeepSeek"},
      {"zai", "Z.ai"},
      {"mistral", "Mistral"},
      {"azure-openai", "Azure OpenAI"},
      {"openai-compatible", "OpenAI compatible"},
  };
  return catalogue;
}

// Built from VendorCatalogue() on the first call and kept, so a vendor added to the catalogue
// appears here without a second edit. The returned reference stays valid because the list is a
// function-local static.
const std::vector<std::string>& VendorKeys() {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> out;
    for (const VendorInfo& v : VendorCatalogue()) out.push_back(v.Key);
    return out;
  }();
  return keys;
}

bool RequiresBaseURL(std::string_view vendor_key) {
  // An exact, case-sensitive comparison: "Azure-OpenAI" gives false, and so does an unknown key.
  // These keys repeat the spelling in the catalogue, so renaming one there means renaming it here
  // too.
  return vendor_key == "azure-openai" || vendor_key == "openai-compatible";
}

const std::vector<std::string>& ModelTypes() {
  static const std::vector<std::string> types = {"chat", "embedding", "rerank", "stt", "tts"};
  return types;
}

double AIModel::CallCost(int64_t input_tokens, int64_t output_tokens) const {
  // The casts come before the division because integer division would turn any count below a
  // million into 0. With prices 2 and 10, 250,000 input and 100,000 output tokens cost 0.25 * 2 +
  // 0.1 * 10 = 1.5.
  return static_cast<double>(input_tokens) / 1'000'000 * InputPricePer1M +
         static_cast<double>(output_tokens) / 1'000'000 * OutputPricePer1M;
}

bool FileRule::Matches(std::string_view file_type) const {
  // Without this branch a rule with no types would match nothing, since any_of over an empty list
  // is false. Listing even one type replaces the defaults rather than adding to them.
  if (Types.empty()) {
    return std::find(kDefaultFileTypes.begin(), kDefaultFileTypes.end(), file_type) != kDefaultFileTypes.end();
  }
  return std::any_of(Types.begin(), Types.end(),
                     [&](const std::string& t) { return unicode::EqualFold(t, file_type); });
}

namespace {

constexpr auto kVendorInfoFields = [](auto& io, auto& v) {
  io("key", v.Key)("name", v.Name).Omit("requires_base_url", v.RequiresBaseURL);
};

constexpr auto kMCPSettingsFields = [](auto& io, auto& s) {
  // JsonText members go through Raw or OmitRaw here and in the lists below, as they already hold
  // JSON text rather than a value to encode.
  io.Raw("tool_config", s.ToolConfig).Raw("brain_config", s.BrainConfig)("updated_at", s.UpdatedAt).Author(s).Editor(s);
};

constexpr auto kMCPToolSwitchFields = [](auto& io, auto& s) { io("enabled", s.Enabled); };

constexpr auto kMCPSyncResultFields = [](auto& io, auto& r) {
  io("offered", r.Offered)("added", r.Added)("changed", r.Changed)("missing", r.Missing)("skipped", r.Skipped);
};

constexpr auto kToolFields = [](auto& io, auto& t) {
  // `grants` is a plain vector and cannot tell an absent list from an empty one; `skills` is an
  // optional, which keeps the two apart for a save.
  io("id", t.ID)("workspace_id", t.WorkspaceID)("name", t.Name)("kind", t.Kind)
      .Omit("template", t.Template)("friendly_name", t.FriendlyName)("description", t.Description)
      .OmitRaw("input_schema", t.InputSchema)("risk", t.Risk)("requires_approval", t.RequiresApproval)
      .OmitRaw("config", t.Config)
      .Omit("guide", t.Guide)("status", t.Status)("grants", t.Grants)("skills", t.Skills)
      .Omit("mcp_server_id", t.MCPServerID)
      .Omit("remote_name", t.RemoteName)
      .Omit("definition_hash", t.DefinitionHash)
      .Omit("remote_missing", t.RemoteMissing)
      .Omit("definition_changed_at", t.DefinitionChangedAt)
      .Author(t)
      .Editor(t);
};

constexpr auto kCompactingFields = [](auto& io, auto& c) {
  io.Omit("offer_percent", c.OfferPercent).Omit("auto_percent", c.AutoPercent).Omit("model_id", c.ModelID);
};

constexpr auto kFileRuleFields = [](auto& io, auto& r) { io("types", r.Types)("model_id", r.ModelID); };

// The four bounds (approval window, iterations, fleet size, background
// timeout) are not part of an agent's JSON.
constexpr auto kAgentFields = [](auto& io, auto& a) {
  io("id", a.ID)("workspace_id", a.WorkspaceID)("key", a.Key)("name", a.Name)
      .Omit("instructions", a.Instructions)
      .Omit("model_id", a.ModelID)("reasoning", a.Reasoning)
      .Author(a)
      .Editor(a)
      .Omit("settings", a.Settings)("status", a.Status)
      .Omit("delegation_mode", a.DelegationMode)("created_at", a.CreatedAt)("updated_at", a.UpdatedAt)
      .OmitEmptyList("file_rules", a.FileRules)
      .Omit("audio_model_id", a.AudioModelID)("compacting", a.Compacting)("brains", a.Brains)
      .Omit("memory_brain_id", a.MemoryBrainID)("skills", a.Skills)("tools", a.Tools)("confirm_tools", a.ConfirmTools);
};

constexpr auto kProfileOverrideFields = [](auto& io, auto& o) {
  // Each field is an optional because a value can itself be the override: an absent `reasoning`
  // keeps the lower layer's choice, while a present false turns it off.
  io.Omit("model_id", o.ModelID)
      .Omit("system_prompt", o.SystemPrompt)
      .Omit("reasoning", o.Reasoning)
      .Omit("tools", o.Tools)
      .Omit("approval_ttl_seconds", o.ApprovalTTLSeconds);
};

constexpr auto kDefinitionFields = [](auto& io, auto& d) { io("kind", d.Kind).Omit("profile", d.Profile); };

constexpr auto kWorkflowFields = [](auto& io, auto& w) {
  io("id", w.ID)("workspace_id", w.WorkspaceID)("name", w.Name)("status", w.Status)
      .Author(w)
      .Editor(w)("created_at", w.CreatedAt)("updated_at", w.UpdatedAt);
};

constexpr auto kWorkflowVersionFields = [](auto& io, auto& v) {
  // WorkflowVersion derives from Authored alone, hence an Author but no Editor and no
  // "updated_at".
  io("id", v.ID)("workflow_id", v.WorkflowID)("version", v.Version)
      .Raw("definition", v.Definition)("is_published", v.IsPublished)
      .Author(v)("created_at", v.CreatedAt);
};

constexpr auto kWorkflowAssignmentFields = [](auto& io, auto& a) {
  // `match_value` is a string whatever the `match_type`, so its meaning has to be taken from that
  // field.
  io("id", a.ID)("workflow_id", a.WorkflowID)("match_type", a.MatchType)("match_value", a.MatchValue)("priority",
                                                                                                      a.Priority);
};

}  // namespace

// These stand outside the unnamed namespace because the functions are declared in kuv::model. A
// new record needs its field list above, a line here and its two declarations in the header.
KUV_MODEL_JSON(VendorInfo, kVendorInfoFields)
KUV_MODEL_JSON(MCPSettings, kMCPSettingsFields)
KUV_MODEL_JSON(MCPToolSwitch, kMCPToolSwitchFields)
KUV_MODEL_JSON(MCPSyncResult, kMCPSyncResultFields)
KUV_MODEL_JSON(Tool, kToolFields)
KUV_MODEL_JSON(Compacting, kCompactingFields)
KUV_MODEL_JSON(FileRule, kFileRuleFields)
KUV_MODEL_JSON(Agent, kAgentFields)
KUV_MODEL_JSON(ProfileOverride, kProfileOverrideFields)
KUV_MODEL_JSON(Definition, kDefinitionFields)
KUV_MODEL_JSON(Workflow, kWorkflowFields)
KUV_MODEL_JSON(WorkflowVersion, kWorkflowVersionFields)
KUV_MODEL_JSON(WorkflowAssignment, kWorkflowAssignmentFields)

}  // namespace kuv::model
