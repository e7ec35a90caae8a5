// Judging a runbook step's checks on what the server saw, not on what the
// model says: a check names a tool and conditions on its answer, and is
// held against the calls the step made to that tool ("tool_succeeded") or
// the one call the server made itself ("gateway_runs"). Every judgement is
// written as lines a person can read. Also the question a step may put to a
// person, and the person's answer. Nothing here touches the database.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "model/content.h"
#include "runbook/text.h"

namespace kuv::runbook {

// The check judged against `calls` (in the order they were made). `label`
// names the tool in sentences: its shown name, else its name.
model::CheckOutcome JudgeCheck(std::string_view kind, std::string_view tool,
                               const std::map<std::string, model::JsonText>& arguments,
                               const std::vector<model::CheckCondition>& conditions, const FormValues& form,
                               const std::vector<model::StepCall>& calls, std::string_view label);

// The check in words, for the step's message to the model: "Search
// succeeded, with total at least 3 and status equal to "open"".
std::string DescribeCheck(std::string_view kind, std::string_view tool,
                          const std::map<std::string, model::JsonText>& arguments,
                          const std::vector<model::CheckCondition>& conditions, const FormValues& form,
                          std::string_view label);

// A question a step puts to a person, checked: its trimmed text and
// options, or a problem for the model (empty when it may be asked).
struct AskCheck {
  std::string Question;
  std::vector<std::string> Options;
  std::string Problem;
};
AskCheck CheckAsk(std::string_view question, const std::vector<std::string>& options);

// The person's answer, trimmed, or a problem for the person.
struct AnswerCheck {
  std::string Answer;
  std::string Problem;
};
AnswerCheck CheckAnswer(std::string_view answer);

}  // namespace kuv::runbook
