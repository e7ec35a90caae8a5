/*
 * Turns stored agent steps into timeline entries and writes those entries as JSON. `MaySee`
 * resolves a person's two permissions into a `Visibility`, which the caller hands to `ShownStep`;
 * that method checks no permission itself. `ShownStep` gathers text, permitted reasoning and tool
 * calls, the step's question and its files, and answers nothing when all of them are empty. The
 * `ToJson` overloads then leave out most optional parts that are empty. `ShownStep` does not fill
 * the confirmation or runbook parts of an entry, though `ToJson` writes them when set.
 */
#include "app/timeline.h"

#include <array>

#include "app/permissions.h"
#include "base/jsonenc.h"
#include "runbook/checks.h"
#include "store/store.h"
#include "tool/registry.h"
#include "tool/tool.h"

namespace kuv::app {

using base::Json;
using base::PutOmitEmpty;

namespace {

// An empty vector gives `[]`, not an absent key, so callers test for empty first.
template <typename T>
Json TimelineList(const std::vector<T>& items) {
  Json arr = Json::array();
  for (const auto& item : items) arr.push_back(ToJson(item));
  return arr;
}

// Keep the array size equal to the number of names: a larger size would pad it with empty strings,
// and an empty tool name would then count as internal.
constexpr std::array<std::string_view, 8> kInternalNames = {"remember",
                                                            "ask_person",
                                                            "look_back",
                                                            "delegate",
                                                            "delegate_fleet",
                                                            "background_status",
                                                            "cancel_background_task",
                                                            "agent_guide"};

}  // namespace

Json ToJson(const ChatTool& t) {
  Json j = Json::object();
  j["id"] = t.ID;
  j["name"] = t.Name;
  j["friendly_name"] = t.FriendlyName;
  PutOmitEmpty(j, "service", t.Service);
  PutOmitEmpty(j, "call_id", t.CallID);
  j["status"] = t.Status;
  j["duration_ms"] = t.DurationMS;
  if (t.RequestedApproval) j["requested_approval"] = true;
  return j;
}

Json ToJson(const ChatAttachment& a) {
  return Json{{"id", a.ID}, {"file_name", a.FileName}, {"file_type", a.FileType}, {"size_bytes", a.SizeBytes}};
}

Json ToJson(const ChatQuestion& q) {
  return Json{{"call_id", q.CallID}, {"question", q.Question}, {"options", q.Options}};
}

Json ToJson(const ChatConfirm& c) {
  Json j = Json::object();
  j["token"] = c.Token;
  j["title"] = c.Title;
  j["description"] = c.Description;
  j["severity"] = c.Severity;
  // Details that parse are embedded as JSON, so `[1,2]` arrives as an array; text that does not
  // parse, such as `delete two files`, is sent as a plain string.
  if (!c.Details.empty()) {
    if (auto v = base::ParseJson(c.Details)) {
      j["details"] = std::move(*v);
    } else {
      j["details"] = c.Details;
    }
  }
  j["status"] = c.Status;
  if (c.Preview) j["preview"] = *c.Preview;
  return j;
}

Json ToJson(const ChatMessage& m) {
  Json j = Json::object();
  j["id"] = m.ID;
  j["role"] = m.Role;
  j["content"] = m.Content;
  PutOmitEmpty(j, "reasoning", m.Reasoning);
  if (!m.Tools.empty()) j["tools"] = TimelineList(m.Tools);
  if (m.Confirm) j["confirmation"] = ToJson(*m.Confirm);
  if (!m.Attachments.empty()) j["attachments"] = TimelineList(m.Attachments);
  if (m.Read) j["read"] = chat::ToJson(*m.Read);
  if (m.Runbook) j["runbook"] = Json{{"run", m.Runbook->Run}, {"step", m.Runbook->Step}};
  if (m.Question) j["question"] = ToJson(*m.Question);
  return j;
}

// Either test is enough: a listed name stays internal even when its tool is unregistered or
// registered under another kind.
bool InternalTool(std::string_view name, const std::optional<std::string>& registered_kind) {
  if (registered_kind && *registered_kind == tool::kInternal) return true;
  return std::find(kInternalNames.begin(), kInternalNames.end(), name) != kInternalNames.end();
}

std::optional<ChatQuestion> QuestionOf(const model::AgentStep& step) {
  if (step.RunbookRunID != 0) return std::nullopt;
  for (const model::ToolCall& call : step.ToolCalls) {
    if (call.ToolName != "ask_person" || call.Status != "completed") continue;
    std::string question;
    std::vector<std::string> options;
    // Arguments that do not parse or are not an object leave the question and options empty, and
    // `CheckAsk` judges them like any others.
    if (auto args = base::ParseJson(call.Args); args && args->is_object()) {
      if (auto q = args->find("question"); q != args->end() && q->is_string()) question = q->get<std::string>();
      if (auto o = args->find("options"); o != args->end() && o->is_array()) {
        for (const Json& opt : *o) {
          // Options that are not strings are dropped: `["yes", 2, "no"]` gives "yes" and "no".
          if (opt.is_string()) options.push_back(opt.get<std::string>());
        }
      }
    }
    runbook::AskCheck checked = runbook::CheckAsk(question, options);
    // A call that fails the check is passed over, so a later call in the same step can still
    // supply the question.
    if (!checked.Problem.empty()) continue;
    return ChatQuestion{call.ToolCallID, checked.Question, checked.Options};
  }
  return std::nullopt;
}

// The two permissions are resolved separately: a failure on one is logged and withholds only that
// one.
Visibility TimelineView::MaySee(const base::Context& ctx, const Access& who) {
  auto held = [&](std::string_view permission) {
    auto ok = rights_.Authorize(ctx, who, permission);
    if (ok) return *ok;
    log_.Error()
        .Int("user_id", who.UserID)
        .Str("permission", permission)
        .Err(ok.error())
        .Msg("resolve what a person may see");
    return false;
  };
  Visibility v;
  v.Reasoning = held("chats:see_reasoning");
  v.Tools = held("chats:see_tools");
  return v;
}

// A tool the registry does not know has no kind, so only the fixed name list can make it internal.
std::string TimelineView::OpenableID(const model::ToolCall& call) const {
  std::optional<std::string> kind;
  if (auto schema = tools_->Lookup(call.ToolName)) kind = schema->Kind;
  if (InternalTool(call.ToolName, kind)) return "";
  return std::to_string(call.ID);
}

std::optional<ChatMessage> TimelineView::ShownStep(const base::Context& ctx, int64_t workspace_id,
                                                   const model::AgentStep& step, Visibility see) {
  ChatMessage m;
  m.ID = std::to_string(step.ID);
  m.Role = step.Kind;
  m.Content = step.Text;
  // Withheld parts stay empty and so do not count at the end: a step holding only reasoning gives
  // no entry to someone who may not see reasoning.
  if (see.Reasoning) m.Reasoning = step.Reasoning;
  if (see.Tools) {
    for (const model::ToolCall& call : step.ToolCalls) {
      m.Tools.push_back(ChatTool{OpenableID(call), call.ToolName, call.FriendlyName, call.Service, call.ToolCallID,
                                 call.Status, call.DurationMS, call.RequestedApproval});
    }
  }
  // Set whatever `see.Tools` says, so a person who may not see tool calls still gets the question
  // put to them.
  m.Question = QuestionOf(step);
  std::vector<model::Attachment> found;
  for (const std::string& id : step.Attachments) {
    // An id whose lookup fails is left out, and the rest of the step is still shown.
    if (auto a = attachments_.ByID(ctx, workspace_id, id)) found.push_back(std::move(*a));
  }
  if (step.Kind == "assistant") {
    if (!found.empty()) {
      chat::FileCount read;
      // Every type other than "pdf" counts as an image: two PDFs and one PNG give `PDFs` 2 and
      // `Images` 1.
      for (const auto& a : found) (a.FileType == "pdf" ? read.PDFs : read.Images)++;
      m.Read = read;
    }
  } else {
    for (const auto& a : found)
      m.Attachments.push_back(ChatAttachment{a.PublicID, a.FileName, a.FileType, a.SizeBytes});
  }
  const bool shown = !m.Content.empty() || !m.Tools.empty() || !m.Reasoning.empty() || !m.Attachments.empty() ||
                     m.Question.has_value() || m.Read.has_value();
  if (!shown) return std::nullopt;
  return m;
}

}  // namespace kuv::app
