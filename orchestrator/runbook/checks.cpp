/*
 * Decides whether a check passes from the calls made for it, puts the outcome into sentences, and
 * vets questions and answers. JudgeCheck reads the answers of successful calls in order until one
 * meets the conditions: Meets runs Holds on each condition, and Holds finds the field with Lookup
 * and compares it to what Expected gives. ConditionText words the same conditions for both the
 * description and the judged lines, so the two stay in step. CheckAsk and CheckAnswer stand apart
 * from this and report trouble through a Problem text. Nothing is remembered between calls.
 */
#include "runbook/checks.h"

#include <optional>

#include <fmt/format.h>

#include "base/text.h"
#include "runbook/answer.h"

namespace kuv::runbook {

namespace {

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // …
// The length limits here count characters as RuneCount does, not bytes, and a text of exactly the
// limit is accepted whole.
constexpr size_t kFoundShown = 80;
constexpr size_t kReasonShown = 200;
constexpr size_t kMaxQuestion = 300;
constexpr size_t kMaxOption = 80;
constexpr size_t kMinOptions = 2;
constexpr size_t kMaxOptions = 5;
constexpr size_t kMaxAnswer = 1000;

bool IsGateway(std::string_view kind) { return kind == "gateway_runs"; }

// The first `n` characters followed by "…" when the text is longer.
std::string Cut(std::string_view s, size_t n) {
  if (base::RuneCount(s) <= n) return std::string(s);
  // The ellipsis comes on top of the limit, so a cut text is n + 1 characters long.
  return std::string(base::TruncateRunes(s, n)) + std::string(kEllipsis);
}

// The condition's value as compared: trimmed, placeholders filled.
std::string Expected(const model::CheckCondition& c, const FormValues& form) {
  // Trimming comes before filling: " {min} " with min = 3 becomes "{min}" and then "3". Nothing is
  // trimmed here once the form's value is in.
  return FillPlaceholders(base::TrimSpace(c.Value), form);
}

// `rule` chooses the full sentence of a judged line ("total is at least 3") over the phrase
// DescribeCheck strings together ("total at least 3").
std::string ConditionText(const model::CheckCondition& c, const FormValues& form, bool rule) {
  std::string subject = c.Field.empty() ? (rule ? "The answer" : "the answer") : c.Field;
  std::string value = Shown(Expected(c, form));
  const std::string& is = c.Is;
  if (is == "equals") return subject + (rule ? " is equal to " : " equal to ") + value;
  if (is == "not_equals") return subject + (rule ? " is not equal to " : " not equal to ") + value;
  if (is == "at_least") return subject + (rule ? " is at least " : " at least ") + value;
  if (is == "at_most") return subject + (rule ? " is at most " : " at most ") + value;
  if (is == "contains") return subject + (rule ? " contains " : " containing ") + value;
  if (is == "present") return subject + (rule ? " is present" : " present");
  // A comparison not listed above is worded with its own raw name, so it can still be described;
  // Holds fails it.
  return subject + " " + is + " " + value;
}

// The number a value measures: a list's length, or the number a number or
// a numeric text holds.
std::optional<double> Measure(const AnswerValue& v) {
  switch (v.kind) {
    case AnswerValue::Kind::kList: return static_cast<double>(v.items.size());
    case AnswerValue::Kind::kNumber:
    case AnswerValue::Kind::kText: return ParseNumber(base::TrimSpace(v.text));
    // Null, a boolean and an object have no measure, so at_least and at_most fail on them as not
    // being a number.
    default: return std::nullopt;
  }
}

// Compares as numbers only when both sides are numeric, so 5.0 and " 5 " both equal "5". Otherwise
// the texts must match exactly: a found " open " is not "open", since the trimming serves only the
// number test.
bool Equal(const AnswerValue& found, const std::string& expected) {
  if (found.kind == AnswerValue::Kind::kNumber || found.kind == AnswerValue::Kind::kText) {
    auto a = ParseNumber(base::TrimSpace(found.text));
    auto b = ParseNumber(expected);
    if (a && b) return *a == *b;
  }
  return TextOf(found) == expected;
}

// `found` is filled only when the condition held and `reason` only when it did not. A held
// condition can still have an empty `found`, so `held` is the field to test.
struct Held {
  bool held = false;
  std::string found;
  std::string reason;
};

Held Holds(const AnswerValue& answer, const model::CheckCondition& c, const FormValues& form) {
  std::string subject = c.Field.empty() ? "the answer" : c.Field;
  auto value = Lookup(answer, c.Field);
  // A field that cannot be followed fails whatever the comparison, so not_equals does not hold for
  // a missing field.
  if (!value) return {false, "", subject + " is not in its answer"};
  std::string expected = Expected(c, form);
  std::string whole = TextOf(*value);
  std::string found = Cut(whole, kFoundShown);
  const std::string& is = c.Is;
  if (is == "present") {
    if (!IsEmpty(*value)) return {true, found, ""};
    return {false, "", subject + " is empty"};
  }
  if (is == "at_least" || is == "at_most") {
    auto want = ParseNumber(expected);
    if (!want) return {false, "", fmt::format("{} is compared to {}, which is not a number", subject, Shown(expected))};
    auto got = Measure(*value);
    if (!got) return {false, "", fmt::format("{} is {}, which is not a number", subject, Shown(found))};
    // Both bounds include the wanted number: a measured 3 passes at_least 3 and at_most 3 alike.
    if (is == "at_least" && *got < *want) {
      return {false, "",
              fmt::format("{} is {}, it must be at least {}", subject, FormatDecimal(*got), FormatDecimal(*want))};
    }
    if (is == "at_most" && *got > *want) {
      return {false, "",
              fmt::format("{} is {}, it must be at most {}", subject, FormatDecimal(*got), FormatDecimal(*want))};
    }
    std::string measured = FormatDecimal(*got);
    if (value->kind == AnswerValue::Kind::kList) measured += " items";
    return {true, measured, ""};
  }
  if (is == "contains") {
    // Searches the whole text, not the copy cut for showing, so a match beyond character 80
    // counts. For a list or object the text is its compact JSON, and an empty expected text is
    // found in anything.
    if (whole.find(expected) != std::string::npos) return {true, found, ""};
    return {false, "", fmt::format("{} does not contain {}", subject, Shown(expected))};
  }
  if (is == "equals") {
    if (Equal(*value, expected)) return {true, found, ""};
    return {false, "", fmt::format("{} is {}, not {}", subject, Shown(found), Shown(expected))};
  }
  if (is == "not_equals") {
    if (!Equal(*value, expected)) return {true, found, ""};
    return {false, "", fmt::format("{} is {}, which it must not be", subject, Shown(found))};
  }
  return {false, "", subject + " is checked in a way the gateway does not know"};
}

struct Met {
  std::vector<model::CheckLine> lines;
  std::vector<std::string> reasons;
};

// Goes on after a condition fails, so the result has a line for each one. Empty `reasons` is the
// sign that all held, and also what an empty list of conditions gives.
Met Meets(const AnswerValue& answer, const std::vector<model::CheckCondition>& conditions, const FormValues& form) {
  Met m;
  for (const auto& c : conditions) {
    Held h = Holds(answer, c, form);
    model::CheckLine line;
    line.Rule = ConditionText(c, form, true);
    line.Passed = h.held;
    if (h.held) {
      line.Found = h.found;
    } else {
      line.Why = h.reason;
      m.reasons.push_back(h.reason);
    }
    m.lines.push_back(std::move(line));
  }
  return m;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// Why a failed call failed, as one short clause.
std::string FailureReason(std::string_view error) {
  std::string_view text = base::TrimSpace(error);
  if (text.empty()) text = "it gave no reason";
  if (base::RuneCount(text) > kReasonShown) return Cut(text, kReasonShown);
  // JudgeCheck ends its sentence with a full stop of its own, so one is dropped here: "Not found."
  // becomes "Not found", while "Not found.." keeps one.
  if (text.ends_with('.')) text.remove_suffix(1);
  return std::string(text);
}

}  // namespace

std::string DescribeCheck(std::string_view kind, std::string_view, const std::map<std::string, model::JsonText>&,
                          const std::vector<model::CheckCondition>& conditions, const FormValues& form,
                          std::string_view label) {
  std::string out(label);
  if (IsGateway(kind)) out += ", run by the gateway,";
  out += " succeeded";
  if (!conditions.empty()) {
    std::vector<std::string> phrases;
    for (const auto& c : conditions) phrases.push_back(ConditionText(c, form, false));
    out += ", with " + Join(phrases, " and ");
  }
  return out;
}

// The first successful call whose answer meets the conditions settles the check, whatever came
// before it. Failing that, the last unmet answer is reported, and an error is reported only when
// no call succeeded.
model::CheckOutcome JudgeCheck(std::string_view kind, std::string_view tool,
                               const std::map<std::string, model::JsonText>& arguments,
                               const std::vector<model::CheckCondition>& conditions, const FormValues& form,
                               const std::vector<model::StepCall>& calls, std::string_view label) {
  model::CheckOutcome out;
  out.Check = DescribeCheck(kind, tool, arguments, conditions, form, label);
  model::CheckLine first;
  first.Rule =
      IsGateway(kind) ? fmt::format("The gateway ran {}, and it succeeded", label) : fmt::format("{} succeeded", label);

  const model::StepCall* failed = nullptr;
  std::optional<Met> unmet;
  for (const auto& call : calls) {
    if (call.Failed) {
      failed = &call;
      continue;
    }
    Met m = Meets(ReadAnswer(call.Answer), conditions, form);
    if (m.reasons.empty()) {
      out.Passed = true;
      first.Passed = true;
      out.Lines.push_back(first);
      for (auto& l : m.lines) out.Lines.push_back(std::move(l));
      return out;
    }
    unmet = std::move(m);
  }

  std::string subject = IsGateway(kind) ? fmt::format("{}, run by the gateway,", label) : std::string(label);
  if (unmet) {
    first.Passed = true;  // the tool did succeed
    out.Lines.push_back(first);
    for (auto& l : unmet->lines) out.Lines.push_back(std::move(l));
    out.Why = fmt::format("{} succeeded, but {}.", subject, Join(unmet->reasons, "; "));
  } else if (failed) {
    std::string reason = FailureReason(failed->Error);
    // `first` is copied into the lines, so its Why must be set before the push.
    first.Why = "it did not succeed: " + reason;
    out.Lines.push_back(first);
    out.Why = fmt::format("{} did not succeed: {}.", subject, reason);
  } else if (!IsGateway(kind)) {
    first.Why = "it has not been used in this step";
    out.Lines.push_back(first);
    out.Why = fmt::format("{} has not been used in this step.", label);
  } else {
    first.Why = "the gateway could not run it";
    out.Lines.push_back(first);
    out.Why = fmt::format("The gateway could not run {}.", label);
  }
  return out;
}

// Question and Options are filled only at the very end, so a result with a Problem carries
// neither. The first problem met is the one reported.
AskCheck CheckAsk(std::string_view question, const std::vector<std::string>& options) {
  AskCheck out;
  std::string_view q = base::TrimSpace(question);
  if (q.empty()) {
    out.Problem = "Say in `question` what the person is to decide, in one short sentence.";
    return out;
  }
  if (base::RuneCount(q) > kMaxQuestion) {
    out.Problem = fmt::format("`question` is longer than {} characters: ask one short question.", kMaxQuestion);
    return out;
  }
  std::vector<std::string> trimmed;
  for (const auto& raw : options) {
    std::string_view option = base::TrimSpace(raw);
    if (option.empty()) {
      out.Problem = "An answer in `options` is empty.";
      return out;
    }
    if (base::RuneCount(option) > kMaxOption) {
      out.Problem =
          fmt::format("{} is longer than {} characters: an answer is a few words.", base::Quote(option), kMaxOption);
      return out;
    }
    for (const auto& earlier : trimmed) {
      // Both sides are already trimmed and case is ignored, so " Yes " and "yes" clash; the
      // message quotes the later one.
      if (EqualFold(earlier, option)) {
        out.Problem = fmt::format("{} is offered twice.", base::Quote(option));
        return out;
      }
    }
    trimmed.emplace_back(option);
  }
  // Counted after the loop, so a blank, long or repeated option is reported before a wrong number
  // of them.
  if (trimmed.size() < kMinOptions || trimmed.size() > kMaxOptions) {
    out.Problem = fmt::format("Offer between {} and {} answers in `options`; there are {}.", kMinOptions, kMaxOptions,
                              trimmed.size());
    return out;
  }
  out.Question = std::string(q);
  out.Options = std::move(trimmed);
  return out;
}

// The length is taken after trimming, so blanks around the answer do not count towards the limit.
// A refused answer leaves Answer empty.
AnswerCheck CheckAnswer(std::string_view answer) {
  AnswerCheck out;
  std::string_view a = base::TrimSpace(answer);
  if (a.empty()) {
    out.Problem = "Choose an answer or write one.";
  } else if (base::RuneCount(a) > kMaxAnswer) {
    out.Problem = fmt::format("An answer is at most {} characters.", kMaxAnswer);
  } else {
    out.Answer = std::string(a);
  }
  return out;
}

}  // namespace kuv::runbook
