/*
 * Converts between stored agent steps and the messages a model reads and streams. On the way out,
 * AppendStep turns one step into a user message, or into an assistant message followed by its tool
 * answers; it looks at the tail of the messages built so far, so steps must be given in order. On
 * the way in, a StepBuffer gathers a streamed answer under its lock, and Step snapshots it into a
 * record, passing each call through Discovered so that a dispatcher's call is stored under the
 * tool it names. A Checkpointer repeats a save callback on a timer while that goes on.
 */
#include "agent/transcript.h"

#include <nlohmann/json.hpp>

#include "agent/setaside.h"
#include "base/jsonenc.h"
#include "base/text.h"

namespace kuv::agent {
namespace {

// A null index acts as an empty one. The result points into the map, so it must not outlive the
// entry.
const tool::Schema* Find(const SchemaIndex* index, std::string_view name) {
  if (index == nullptr) return nullptr;
  auto it = index->find(name);
  return it == index->end() ? nullptr : &it->second;
}

}  // namespace

std::optional<std::pair<std::string, std::string>> Discovered(std::string_view name, std::string_view args,
                                                              const SchemaIndex& index) {
  const tool::Schema* dispatcher = Find(&index, name);
  if (dispatcher == nullptr || !dispatcher->Dispatches) return std::nullopt;
  // Text that does not parse becomes JSON null, so the object check below refuses broken JSON and
  // non-objects alike.
  const nlohmann::json j = base::ParseSortedJson(args).value_or(nullptr);
  if (!j.is_object()) return std::nullopt;
  std::string operation, target;
  // An absent key leaves its string empty, while a key holding anything but a string refuses the
  // whole call.
  if (auto it = j.find("operation"); it != j.end()) {
    if (!it->is_string()) return std::nullopt;
    operation = it->get<std::string>();
  }
  if (auto it = j.find("tool"); it != j.end()) {
    if (!it->is_string()) return std::nullopt;
    target = it->get<std::string>();
  }
  if (!base::EqualFoldAscii(base::TrimSpace(operation), "call")) return std::nullopt;
  std::string tool_name(base::TrimSpace(target));
  if (Find(&index, tool_name) == nullptr) return std::nullopt;
  std::string inner = "{}";
  // Any kind of JSON value is taken here, not just an object; when the key is absent or encoding
  // fails, the arguments stay {}.
  if (auto it = j.find("arguments"); it != j.end()) {
    if (auto text = base::EncodeJson(base::Json(*it))) inner = std::move(*text);
  }
  return std::make_pair(std::move(tool_name), std::move(inner));
}

bool GatewayStep(const model::AgentStep& step) {
  return step.AgentKey.empty() && (step.RunbookRunID == 0 || step.RunbookStep == 0);
}

std::vector<model::AgentStep> GatewaySteps(std::vector<model::AgentStep> steps) {
  std::erase_if(steps, [](const model::AgentStep& s) { return !GatewayStep(s); });
  return steps;
}

namespace {

// The arguments are a JSON object. Checked without building the value:
// every call of a long conversation is checked again at each turn.
bool ObjectArgs(std::string_view args) {
  // The first character past JSON's whitespace settles the kind cheaply, so arrays, strings and
  // blank text never reach the full check, which then refuses cases such as "{oops".
  const size_t first = args.find_first_not_of(" \t\r\n");
  return first != std::string_view::npos && args[first] == '{' && base::IsJson(args);
}

}  // namespace

std::string ModelArgs(std::string_view args) { return ObjectArgs(args) ? std::string(args) : "{}"; }

bool FollowsToolAnswers(const std::vector<provider::Message>& messages) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    // Passing over user messages lets several in a row after a tool answer each get the notice;
    // with no other message the answer is false.
    if (it->Role == provider::kRoleUser) continue;
    return it->Role == provider::kRoleTool;
  }
  return false;
}

void AppendStep(std::vector<provider::Message>& out, const model::AgentStep& step, std::string_view added,
                const StepShaping& shaping) {
  if (step.Kind == "user") {
    std::string content = shaping.Dated != nullptr ? shaping.Dated->Line(step.CreatedAt) : "";
    // Must run before the push below, or the new message would be part of what is examined.
    if (FollowsToolAnswers(out)) content += kAfterToolResults;
    content += step.Text;
    content += added;
    out.push_back({.Role = std::string(provider::kRoleUser), .Content = std::move(content)});
    return;
  }
  if (!step.HasText() && step.ToolCalls.empty()) return;
  // Strictly below: with Boundary 10, step 9 is old and step 10 is not.
  const bool old = step.Seq < shaping.Boundary;
  provider::Message m{.Role = std::string(provider::kRoleAssistant), .Content = step.Text};
  m.Reasoning = step.Reasoning;
  m.ReasoningBy = step.Vendor;
  m.ToolCalls.reserve(step.ToolCalls.size());
  for (size_t i = 0; i < step.ToolCalls.size(); ++i) {
    const model::ToolCall& c = step.ToolCalls[i];
    std::string args;
    // The length is taken from the stored text, before ModelArgs could shrink it to {}. The
    // reference counts calls from 1, so the first call of step 9 is "9.1".
    if (old && !NeverSetAside(c.ToolName) && base::RuneCount(c.Args) > kOldArguments) {
      args = SetAsideArguments(c, CallRef(step.Seq, static_cast<int64_t>(i + 1)));
    } else {
      args = ModelArgs(c.Args);
    }
    m.ToolCalls.push_back({c.ToolCallID, c.ToolName, std::move(args)});
  }
  out.push_back(std::move(m));
  // A second pass, because all answers must come after the one assistant message that made the
  // calls.
  for (size_t i = 0; i < step.ToolCalls.size(); ++i) {
    const model::ToolCall& c = step.ToolCalls[i];
    // Only the answer is dropped; the call itself stays in the assistant message. The emptiness
    // test keeps an unset SkipCall from matching a call without an id.
    if (!shaping.SkipCall.empty() && c.ToolCallID == shaping.SkipCall) continue;
    std::string content;
    // The status is tested first, so a call still running is shown as not carried out even if it
    // already has some result.
    if (c.Status == "approval_required" || c.Status == "running" || c.Result.empty()) {
      content = kNotCarriedOut;
    } else if (old && !NeverSetAside(c.ToolName) && base::RuneCount(c.Result) > kOldAnswer) {
      content = SetAsideAnswer(c, CallRef(step.Seq, static_cast<int64_t>(i + 1)));
    } else if (shaping.Preview) {
      content = AnswerAsSent(c, CallRef(step.Seq, static_cast<int64_t>(i + 1)), c.Result);
    } else {
      content = c.Result;
    }
    out.push_back(
        {.Role = std::string(provider::kRoleTool), .Content = std::move(content), .ToolCallID = c.ToolCallID});
  }
}

void StepBuffer::AddContent(std::string_view text) {
  std::lock_guard lock(mu_);
  content_ += text;
}

void StepBuffer::AddReasoning(std::string_view text) {
  std::lock_guard lock(mu_);
  reasoning_ += text;
}

void StepBuffer::AddThinking(provider::ThinkingBlock block) {
  std::lock_guard lock(mu_);
  thinking_.push_back(std::move(block));
}

void StepBuffer::AddToolCall(provider::ToolCall call) {
  std::lock_guard lock(mu_);
  calls_.push_back(std::move(call));
}

int64_t StepBuffer::Spoken() const {
  std::lock_guard lock(mu_);
  return static_cast<int64_t>(content_.size() + calls_.size());
}

std::pair<std::string, std::string> StepBuffer::Text() const {
  std::lock_guard lock(mu_);
  return {content_, reasoning_};
}

std::vector<provider::ToolCall> StepBuffer::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<provider::ThinkingBlock> StepBuffer::Thinking() const {
  std::lock_guard lock(mu_);
  return thinking_;
}

model::AgentStep StepBuffer::Step(const Turn& turn, int64_t seq, const provider::Resolved& model,
                                  const SchemaIndex* index, bool partial) const {
  // Held to the end so that text, reasoning and calls belong to the same moment. The mutex is not
  // recursive, so the locking accessors must not be called from here. Nothing is drained, so a
  // later call can build a fuller step.
  std::lock_guard lock(mu_);
  model::AgentStep s;
  s.SessionID = turn.SessionID;
  s.Seq = seq;
  s.Kind = "assistant";
  s.Vendor = model.Vendor.VendorKey;
  s.Model = model.Model.ModelKey;
  s.Partial = partial;
  s.Text = content_;
  s.Reasoning = reasoning_;
  if (turn.runbookRun != 0) {
    s.RunbookRunID = turn.runbookRun;
    s.RunbookStep = turn.runbookStep;
  }
  for (size_t i = 0; i < calls_.size(); ++i) {
    const provider::ToolCall& streamed = calls_[i];
    std::string name = streamed.Name;
    std::string args = streamed.Args;
    if (index != nullptr) {
      if (auto target = Discovered(name, args, *index)) std::tie(name, args) = std::move(*target);
    }
    model::ToolCall c;
    c.SessionID = turn.SessionID;
    c.WorkspaceID = turn.WorkspaceID;
    c.ToolCallID = streamed.ID;
    // Looked up after the rewrite, so the friendly name and service are those of the tool really
    // called, not of its dispatcher.
    const tool::Schema* schema = Find(index, name);
    c.FriendlyName = schema != nullptr && !schema->FriendlyName.empty() ? schema->FriendlyName : name;
    c.Service = schema != nullptr ? schema->Service : "";
    c.ToolName = std::move(name);
    c.Args = std::move(args);
    c.Status = "running";
    c.ExecutionOrder = static_cast<int64_t>(i);
    s.ToolCalls.push_back(std::move(c));
  }
  return s;
}

Checkpointer::Checkpointer(const base::Context& ctx, std::chrono::nanoseconds every, std::function<void()> save)
    : ticker_(
          every,
          [ctx, save = std::move(save)] {
            // Tested before saving, so a tick that comes after the context has ended writes
            // nothing.
            if (ctx.Done()) return false;
            save();
            return true;
          },
          base::Ticker::Runs::kBlocking) {}

}  // namespace kuv::agent
