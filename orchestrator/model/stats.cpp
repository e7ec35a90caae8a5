/*
 * Maps the dashboard records to their JSON keys. Each record type has one generic lambda that
 * passes key and member pairs to an io object, and the macro lines at the end bind each lambda to
 * its type. The calls chain because io's result can be called again with the next pair. The keys
 * are separate literals, so renaming a C++ member leaves the stored form alone, while changing a
 * literal changes what stored figures are read by.
 */
#include "model/stats.h"

#include "model/json_codec.h"

namespace kuv::model {
namespace {

// The same list describes both the current totals and those of the period before, so a field added
// here appears in both.
constexpr auto kInsightTotalsFields = [](auto& io, auto& t) {
  io("conversations", t.Conversations)("turns", t.Turns)("failed_turns", t.FailedTurns)("tool_calls", t.ToolCalls)(
      "failed_tool_calls", t.FailedToolCalls)("refused_tool_calls", t.RefusedToolCalls)("input_tokens", t.InputTokens)(
      "output_tokens", t.OutputTokens);
};

// Tokens are one combined figure per day here, unlike the totals, which keep input and output
// under separate keys.
constexpr auto kDayActivityFields = [](auto& io, auto& d) {
  io("day", d.Day)("conversations", d.Conversations)("turns", d.Turns)("tool_calls", d.ToolCalls)("tokens", d.Tokens);
};

// The average is in seconds, as it is for runbooks; tools use milliseconds, and their key says so.
constexpr auto kAgentInsightFields = [](auto& io, auto& a) {
  io("key", a.Key)("name", a.Name)("runs", a.Runs)("failed", a.Failed)("cancelled", a.Cancelled)("avg_seconds",
                                                                                                 a.AvgSeconds);
};

constexpr auto kRunbookInsightFields = [](auto& io, auto& r) {
  io("name", r.Name)("runs", r.Runs)("completed", r.Completed)("failed", r.Failed)("open", r.Open)(
      "avg_seconds", r.AvgSeconds)("last_run", r.LastRun);
};

constexpr auto kSkillInsightFields = [](auto& io, auto& s) {
  io("name", s.Name)("title", s.Title)("loads", s.Loads)("runs", s.Runs);
};

constexpr auto kBrainInsightFields = [](auto& io, auto& b) { io("name", b.Name)("documents", b.Documents); };

// Both names are written: name and friendly_name are separate keys, and neither stands in for the
// other.
constexpr auto kToolInsightFields = [](auto& io, auto& t) {
  io("name", t.Name)("friendly_name", t.FriendlyName)("kind", t.Kind)("calls", t.Calls)("failed", t.Failed)(
      "refused", t.Refused)("avg_millis", t.AvgMillis);
};

constexpr auto kModelInsightFields = [](auto& io, auto& m) {
  io("vendor", m.Vendor)("model", m.Model)("calls", m.Calls)("input_tokens", m.InputTokens)("output_tokens",
                                                                                            m.OutputTokens);
};

constexpr auto kConversationInsightFields = [](auto& io, auto& c) {
  io("uid", c.UID)("title", c.Title)("input_tokens", c.InputTokens)("output_tokens", c.OutputTokens);
};

constexpr auto kMCPErrorFields = [](auto& io, auto& e) { io("name", e.Name)("error", e.Error); };

constexpr auto kPersonInsightFields = [](auto& io, auto& p) { io("name", p.Name)("turns", p.Turns); };

// Nested records appear here only under their outer key; their own fields come from the lists
// above. brain_reads and brain_writes are counters for the whole period and sit beside the brains
// list, not inside its entries.
constexpr auto kInsightsFields = [](auto& io, auto& i) {
  io("since", i.Since)("activity", i.Activity)("totals", i.Totals)("previous", i.Previous)("agents", i.Agents)(
      "runbooks", i.Runbooks)("skills", i.Skills)("brains", i.Brains)("brain_reads", i.BrainReads)(
      "brain_writes", i.BrainWrites)("tools", i.Tools)("models", i.Models)("conversations", i.Conversations)(
      "mcp_errors", i.MCPErrors)("people", i.People);
};

}  // namespace

// These lines stand outside the unnamed namespace, in kuv::model, where stats.h declares ToJson
// and FromJson for the same types. A new record needs a field list, a line here and its
// declarations there.
KUV_MODEL_JSON(InsightTotals, kInsightTotalsFields)
KUV_MODEL_JSON(DayActivity, kDayActivityFields)
KUV_MODEL_JSON(AgentInsight, kAgentInsightFields)
KUV_MODEL_JSON(RunbookInsight, kRunbookInsightFields)
KUV_MODEL_JSON(SkillInsight, kSkillInsightFields)
KUV_MODEL_JSON(BrainInsight, kBrainInsightFields)
KUV_MODEL_JSON(ToolInsight, kToolInsightFields)
KUV_MODEL_JSON(ModelInsight, kModelInsightFields)
KUV_MODEL_JSON(ConversationInsight, kConversationInsightFields)
KUV_MODEL_JSON(MCPError, kMCPErrorFields)
KUV_MODEL_JSON(PersonInsight, kPersonInsightFields)
KUV_MODEL_JSON(Insights, kInsightsFields)

}  // namespace kuv::model
