#include "agent/compact.h"

#include <fmt/format.h>

#include "agent/runner.h"
#include "agent/setaside.h"
#include "agent/transcript.h"
#include "base/text.h"
#include "base/utf8.h"
#include "provider/budget.h"
#include "store/errors/errors.h"

namespace kuv::agent {

const base::Error ErrNothingToCompact = base::Error::Sentinel("agent: nothing new to compact");
const base::Error ErrNoRoomToSummarize =
    base::Error::Sentinel("agent: the summary leaves no room in this model's window to read the rest");
const base::Error ErrEmptySummary = base::Error::Sentinel("agent: the model wrote an empty summary");

const std::string_view kSummaryLead =
    "The earlier part of this conversation was summarized to save space. This summary stands in for it; everything "
    "after it is the conversation since, in full. The steps and references it names can be read back exactly with "
    "look_back.\n\n";

const std::string_view kCompactInstructions =
    "You are compacting a long conversation between a person and an assistant, so the assistant can carry on in much "
    "less space. Write the summary the assistant will read INSTEAD of the conversation below. It is all the assistant "
    "will know about what happened, so keep everything the rest of the work may need:\n"
    "- what the person wants, and why, including anything they changed their mind about\n"
    "- every decision, agreement and instruction, and the person's preferences about how to work\n"
    "- facts that were established: names, numbers, identifiers, dates, file paths, addresses, settings and values\n"
    "- what the assistant did, and what came of it, including what a tool answered when it still matters\n"
    "- what is unfinished, what was promised, and what the person was last asking about\n"
    "- if the assistant was in the middle of a task, exactly where it stopped: the last thing it did, what that "
    "showed, and what it was about to do next\n"
    "Every step is labelled with its number, and some tool output is shown only as a reference like ref \"212.1\": "
    "both can be read back exactly later, so where a long detail may matter again, keep its step number or reference "
    "in the summary rather than copying the detail.\n"
    "Leave out greetings, repetition, dead ends that no longer matter, and tool output nobody will need again. If an "
    "earlier summary is included, fold it in: the result replaces it. Write in the language the person uses. Output "
    "ONLY the summary, with no preamble and no code fences.";

namespace {

constexpr std::string_view kContinues = "\n[this continues in the next part]\n\n";
constexpr std::string_view kContinued = "[continued from the previous part]\n";

int64_t EscapedRuneLen(char32_t r, size_t bytes) {
  switch (r) {
    case '"':
    case '\\':
    case '\n':
    case '\t':
    case '\r':
    case '\b':
    case '\f': return 2;
    case '<':
    case '>':
    case '&':
    case 0x2028:
    case 0x2029: return 6;
    default: return r < 0x20 ? 6 : static_cast<int64_t>(bytes);
  }
}

// The length in bytes of the code point at `i`, and its escaped length. A
// byte that starts no well-formed sequence stands alone and is written as
// U+FFFD.
std::pair<size_t, int64_t> RuneAt(std::string_view s, size_t i) {
  char32_t r = 0;
  size_t n = base::DecodeRune(s, i, r);
  if (n == 0) return {1, 3};
  return {n, EscapedRuneLen(r, n)};
}

std::string Header(std::string_view summary) {
  if (summary.empty()) return "";
  return fmt::format("Summary of the conversation before this part:\n{}\n\nThe conversation since:\n\n", summary);
}

}  // namespace

int64_t EscapedLen(std::string_view text) {
  int64_t total = 0;
  for (size_t i = 0; i < text.size();) {
    auto [n, len] = RuneAt(text, i);
    total += len;
    i += n;
  }
  return total;
}

std::vector<std::string> StepTexts(const std::vector<model::AgentStep>& steps, int64_t boundary) {
  std::vector<std::string> texts;
  for (const auto& step : steps) {
    std::string out;
    const std::string label = fmt::format("[step {}] ", step.Seq);
    std::string_view said = base::TrimSpace(step.Text);
    if (!said.empty()) {
      out += label;
      out += step.Kind == "user" ? "Person: " : "Assistant: ";
      out += said;
      out += "\n\n";
    }
    int64_t k = 0;
    for (const auto& call : step.ToolCalls) {
      const std::string ref = CallRef(step.Seq, ++k);
      const bool aside = step.Seq < boundary && !NeverSetAside(call.ToolName);
      std::string args = call.Args;
      if (aside && base::RuneCount(args) > kOldArguments) args = SetAsideArguments(call, ref);
      out += fmt::format("{}Assistant used {} (ref {}) with {}\n", label,
                         call.FriendlyName.empty() ? call.ToolName : call.FriendlyName, ref, args);
      if (call.Status == "rejected") {
        out += "The person declined it.\n\n";
      } else if (call.Status == "approval_required" || call.Status == "running" || call.Result.empty()) {
        out += "It did not run.\n\n";
      } else {
        std::string answer = call.Result;
        if (aside && base::RuneCount(answer) > kOldAnswer) answer = SetAsideAnswer(call, ref);
        out += "It answered: " + answer + "\n\n";
      }
    }
    if (!out.empty()) texts.push_back(std::move(out));
  }
  return texts;
}

base::Result<Part> NextPart(std::string_view summary, std::vector<std::string> texts, int64_t budget, int64_t cap) {
  const std::string header = Header(summary);
  int64_t room = cap;
  if (budget > 0) room = std::min(cap, budget - EscapedLen(header));
  if (room < kLeastRoom) return base::Fail(ErrNoRoomToSummarize);

  Part part{.Text = header};
  size_t taken = 0;
  int64_t used = 0;
  for (; taken < texts.size(); ++taken) {
    int64_t len = EscapedLen(texts[taken]);
    if (used + len > room) break;
    used += len;
    part.Text += texts[taken];
  }
  if (taken > 0) {
    part.Rest.assign(std::make_move_iterator(texts.begin() + static_cast<std::ptrdiff_t>(taken)),
                     std::make_move_iterator(texts.end()));
    return part;
  }

  // Even the first text does not fit: cut it at a character boundary.
  const std::string& first = texts.front();
  int64_t total = EscapedLen(kContinues);
  size_t cut = 0;
  while (cut < first.size()) {
    auto [n, len] = RuneAt(first, cut);
    if (total + len > room) break;
    total += len;
    cut += n;
  }
  part.Text += std::string_view(first).substr(0, cut);
  part.Text += kContinues;
  part.Rest.push_back(std::string(kContinued) + first.substr(cut));
  part.Rest.insert(part.Rest.end(), std::make_move_iterator(texts.begin() + 1), std::make_move_iterator(texts.end()));
  return part;
}

int64_t SummaryChars(std::string_view summary) {
  if (summary.empty()) return 0;
  std::vector<provider::Message> one{
      {.Role = std::string(provider::kRoleSystem), .Content = std::string(kSummaryLead) + std::string(summary)}};
  return provider::RequestChars(one, {});
}

// ---- The runner's side ----------------------------------------------------------

base::Result<model::Compaction> Runner::Compact(const base::Context& ctx, const CompactRequest& req) const {
  auto resolved = options_.Models(ctx, req.WorkspaceID, req.ModelID);
  if (!resolved) return base::Fail(base::Errorf("resolve the model: {}", resolved.error()));
  return CompactWith(ctx, req, *resolved);
}

base::Result<Runner::Summary> Runner::OwnSinceSummary(const base::Context& ctx, int64_t session_id) const {
  auto all = Store().Agent().Transcript(ctx, session_id);
  if (!all) return base::Fail(base::Errorf("load the conversation: {}", all.error()));
  auto marks = Store().Agent().Marks(ctx, session_id);
  if (!marks) return base::Fail(base::Errorf("load the summary: {}", marks.error()));
  Summary since = SinceSummary(marks->Latest, GatewaySteps(std::move(*all)));
  if (since.After.empty()) return base::Fail(ErrNothingToCompact);
  return since;
}

base::Result<void> Runner::CheckCompactable(const base::Context& ctx, int64_t session_id) const {
  auto since = OwnSinceSummary(ctx, session_id);
  if (!since) return base::Fail(since.error());
  return {};
}

base::Result<model::Compaction> Runner::CompactWith(const base::Context& ctx, const CompactRequest& req,
                                                    const provider::Resolved& model) const {
  auto since = OwnSinceSummary(ctx, req.SessionID);
  if (!since) return base::Fail(since.error());
  auto boundary = Store().Agent().SetAsideBefore(ctx, req.SessionID);
  if (!boundary) return base::Fail(base::Errorf("read what is set aside: {}", boundary.error()));

  std::vector<model::AgentStep> chosen;
  for (auto& s : since->After) {
    if (s.Seq >= *boundary) break;
    chosen.push_back(s);
  }
  if (chosen.empty()) chosen = std::move(since->After);

  Turn turn;
  turn.WorkspaceID = req.WorkspaceID;
  turn.SessionID = req.SessionID;
  std::vector<model::AgentStep*> with_files;
  for (auto& s : chosen) with_files.push_back(&s);
  WithAttachments(ctx, with_files, nullptr, turn);
  const int64_t through = chosen.back().Seq;

  int64_t budget = provider::BudgetFor(model.Model);
  if (budget > 0) {
    std::vector<provider::Message> bare{
        {.Role = std::string(provider::kRoleSystem), .Content = std::string(kCompactInstructions)},
        {.Role = std::string(provider::kRoleUser)}};
    budget -= provider::RequestChars(bare, {});
  }

  std::string summary = since->Text;
  std::vector<std::string> texts = StepTexts(chosen, *boundary);
  while (!texts.empty()) {
    auto part = NextPart(summary, std::move(texts), budget, kLargestPart);
    if (!part) return base::Fail(part.error());
    auto written = AskOnce(ctx, model, kCompactInstructions, part->Text, kSummaryTokens, turn, true);
    if (!written) return base::Fail(base::Errorf("write the summary: {}", written.error()));
    std::string trimmed(base::TrimSpace(*written));
    if (trimmed.empty()) return base::Fail(ErrEmptySummary);
    summary = std::move(trimmed);
    texts = std::move(part->Rest);
  }

  model::Compaction c;
  c.SessionID = req.SessionID;
  c.ThroughSeq = through;
  c.Summary = summary;
  c.Model = model.Model.ModelKey;
  c.Vendor = model.Vendor.VendorKey;
  c.Made(req.By);
  if (auto r = Store().Agent().SaveCompaction(ctx, c); !r) {
    return base::Fail(base::Errorf("keep the summary: {}", r.error()));
  }
  return c;
}

base::Result<std::string> Runner::AskOnce(const base::Context& ctx, const provider::Resolved& model,
                                          std::string_view system, std::string_view user, int64_t max_tokens,
                                          const Turn& turn, bool record_failure) const {
  provider::GenerateRequest req;
  req.Messages = {{.Role = std::string(provider::kRoleSystem), .Content = std::string(system)},
                  {.Role = std::string(provider::kRoleUser), .Content = std::string(user)}};
  req.MaxTokens = max_tokens;
  provider::GenerateRequest prepared = model.Prepare(req);
  const base::SteadyTime start = std::chrono::steady_clock::now();
  auto answer = model.Provider->Generate(ctx, prepared);
  if (!answer) {
    if (record_failure) RecordModelFailure(ctx, model, start, answer.error(), turn);
    return base::Fail(answer.error());
  }
  RecordModelCall(ctx, model, start, answer->Usage, turn, prepared);
  return answer->Message.Content;
}

}  // namespace kuv::agent
