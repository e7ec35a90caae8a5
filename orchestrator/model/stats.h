// The records of the workspace dashboard: what happened in a period, day by
// day and in total, with the same totals for the period before, and lists
// per agent, runbook, skill, brain, tool, model, conversation, MCP
// connection and person. The dashboard API builds its own view of them; the
// JSON form here is the one the application keeps computed figures in, in
// the state store, for a short while.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "model/record.h"

namespace kuv::model {

struct InsightTotals {
  int64_t Conversations = 0;  // with a turn in the period
  int64_t Turns = 0;
  int64_t FailedTurns = 0;
  int64_t ToolCalls = 0;
  int64_t FailedToolCalls = 0;
  int64_t RefusedToolCalls = 0;  // rejected by a person
  int64_t InputTokens = 0;
  int64_t OutputTokens = 0;
};

struct DayActivity {
  Time Day;  // in the asker's time zone
  int64_t Conversations = 0;
  int64_t Turns = 0;
  int64_t ToolCalls = 0;
  int64_t Tokens = 0;  // input and output
};

// Work of one delegated agent.
struct AgentInsight {
  std::string Key;
  std::string Name;
  int64_t Runs = 0;
  int64_t Failed = 0;
  int64_t Cancelled = 0;
  double AvgSeconds = 0;  // of those that ended
};

struct RunbookInsight {
  std::string Name;
  int64_t Runs = 0;
  int64_t Completed = 0;
  int64_t Failed = 0;
  int64_t Open = 0;  // not yet ended
  double AvgSeconds = 0;
  Time LastRun;
};

struct SkillInsight {
  std::string Name;  // handle
  std::string Title;
  int64_t Loads = 0;  // calls of load_skill naming it
  int64_t Runs = 0;   // calls of skill_exec naming it
};

struct BrainInsight {
  std::string Name;
  int64_t Documents = 0;
};

struct ToolInsight {
  std::string Name;
  std::string FriendlyName;
  std::string Kind;
  int64_t Calls = 0;
  int64_t Failed = 0;
  int64_t Refused = 0;
  double AvgMillis = 0;
};

struct ModelInsight {
  std::string Vendor;
  std::string Model;
  int64_t Calls = 0;
  int64_t InputTokens = 0;
  int64_t OutputTokens = 0;
};

struct ConversationInsight {
  std::string UID;
  std::string Title;  // empty when none
  int64_t InputTokens = 0;
  int64_t OutputTokens = 0;
};

// An MCP connection whose last error is set.
struct MCPError {
  std::string Name;
  std::string Error;
};

struct PersonInsight {
  std::string Name;
  int64_t Turns = 0;
};

struct Insights {
  Time Since;
  std::vector<DayActivity> Activity;
  InsightTotals Totals;
  std::optional<InsightTotals> Previous;  // absent when not asked for
  std::vector<AgentInsight> Agents;
  std::vector<RunbookInsight> Runbooks;
  std::vector<SkillInsight> Skills;
  std::vector<BrainInsight> Brains;
  int64_t BrainReads = 0;
  int64_t BrainWrites = 0;
  std::vector<ToolInsight> Tools;
  std::vector<ModelInsight> Models;
  std::vector<ConversationInsight> Conversations;  // the top 5 by tokens
  std::vector<MCPError> MCPErrors;
  std::vector<PersonInsight> People;
};

base::Json ToJson(const InsightTotals& t);
base::Result<void> FromJson(const base::Json& j, InsightTotals& t);
base::Json ToJson(const DayActivity& d);
base::Result<void> FromJson(const base::Json& j, DayActivity& d);
base::Json ToJson(const AgentInsight& a);
base::Result<void> FromJson(const base::Json& j, AgentInsight& a);
base::Json ToJson(const RunbookInsight& r);
base::Result<void> FromJson(const base::Json& j, RunbookInsight& r);
base::Json ToJson(const SkillInsight& s);
base::Result<void> FromJson(const base::Json& j, SkillInsight& s);
base::Json ToJson(const BrainInsight& b);
base::Result<void> FromJson(const base::Json& j, BrainInsight& b);
base::Json ToJson(const ToolInsight& t);
base::Result<void> FromJson(const base::Json& j, ToolInsight& t);
base::Json ToJson(const ModelInsight& m);
base::Result<void> FromJson(const base::Json& j, ModelInsight& m);
base::Json ToJson(const ConversationInsight& c);
base::Result<void> FromJson(const base::Json& j, ConversationInsight& c);
base::Json ToJson(const MCPError& e);
base::Result<void> FromJson(const base::Json& j, MCPError& e);
base::Json ToJson(const PersonInsight& p);
base::Result<void> FromJson(const base::Json& j, PersonInsight& p);
base::Json ToJson(const Insights& i);
base::Result<void> FromJson(const base::Json& j, Insights& i);

}  // namespace kuv::model
