// How much of stored tool answers and arguments the model sees. Very large
// answers are cut when they are sent; once a conversation grows, the
// answers and arguments of older steps are replaced by one-line notes that
// name a call reference ("12.3": step 12, third call) with which the model
// reads the whole text back through look_back. Nothing stored changes but
// the conversation's set-aside boundary, which only moves forward.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/config_records.h"
#include "model/conversation.h"

namespace kuv::agent {

inline constexpr size_t kAnswerCut = 12000;     // longer answers are cut when sent
inline constexpr size_t kCutWindowFrom = 6400;  // a line break here ends the cut
inline constexpr size_t kCutWindowTo = 7999;
inline constexpr size_t kCutWithoutBreak = 8000;
inline constexpr size_t kOldAnswer = 300;      // longer old answers are set aside
inline constexpr size_t kOldArguments = 1000;  // longer old arguments are set aside
inline constexpr int64_t kCallsKeptWhole = 10;
inline constexpr int64_t kSharePercentKeptWhole = 25;

// "<step>.<position>".
std::string CallRef(int64_t seq, int64_t position);
// (step, position) of a reference; nothing unless the step is 0 or more and
// the position 1 or more.
std::optional<std::pair<int64_t, int64_t>> ParseCallRef(std::string_view text);

// The note that stands for a set-aside answer.
std::string SetAsideAnswer(const model::ToolCall& call, std::string_view ref);
// The JSON that stands for set-aside arguments.
std::string SetAsideArguments(const model::ToolCall& call, std::string_view ref);
// The answer as the model receives it: whole, or cut with a pointer to the rest.
std::string AnswerAsSent(const model::ToolCall& call, std::string_view ref, std::string answer);

// Tools whose output is never set aside.
bool NeverSetAside(std::string_view tool_name);

// The new set-aside boundary for these steps (0: none).
int64_t SetAsideBoundary(const std::vector<model::AgentStep>& steps, const model::AIModel* model);

}  // namespace kuv::agent
