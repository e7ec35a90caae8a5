/*
 * Turns frames and their message records into JSON, and JSON text back into frames. The ToJson
 * overloads build the value a caller puts into a frame's message; EncodeFrame then writes the
 * envelope around it by hand, which fixes the order of the keys, and DecodeFrame reads such text
 * again. Problems come back as results, so a bad frame does not throw at the caller.
 */
#include "chat/frame.h"

#include <iterator>

#include <fmt/format.h>

#include "base/jsonenc.h"

namespace kuv::chat {
namespace {

using base::PutOmitEmpty;

// A raw JSON member: its value, or the text itself when it is not JSON (a
// model's broken arguments must not cost the person the whole stream).
void PutRaw(Json& obj, const char* key, const std::string& text) {
  // Empty text is not JSON, so without this check it would be written as an empty string instead
  // of being left out.
  if (text.empty()) return;
  if (auto v = base::ParseJson(text)) {
    obj[key] = std::move(*v);
  } else {
    obj[key] = text;
  }
}

// Builds a JSON array in the order of the items. Starting from an array value matters: an empty
// vector gives [] and not null.
template <typename T>
Json List(const std::vector<T>& items) {
  Json arr = Json::array();
  for (const auto& item : items) {
    // Strings and ready JSON values have no ToJson overload, so that call must not be compiled for
    // them.
    if constexpr (std::is_same_v<T, Json> || std::is_same_v<T, std::string>) {
      arr.push_back(item);
    } else {
      arr.push_back(ToJson(item));
    }
  }
  return arr;
}

}  // namespace

base::Result<std::string> EncodeFrame(const Frame& f) { return EncodeFrame(f, f.Index); }

// Appends each part in turn to one string. The index is a parameter so that a run can number a
// frame without copying or changing it.
base::Result<std::string> EncodeFrame(const Frame& f, int64_t index) {
  const Json* message = f.Message ? &*f.Message : nullptr;
  std::string out;
  // 64 bytes allow for the envelope, so a 100-byte text reserves 164. This is only a hint: escapes
  // can make the text longer and the string then grows.
  out.reserve(64 + (message != nullptr && message->is_string() ? message->get_ref<const std::string&>().size() : 0));
  out += R"({"type":)";
  base::AppendJsonString(out, f.Type);
  out += f.Final ? R"(,"final":true)" : R"(,"final":false)";
  if (f.Agent) out += R"(,"is_agent":true)";
  // Presence decides, not content: a message holding an empty string is still written.
  if (message != nullptr) {
    out += R"(,"message":)";
    // A number such as NaN fails here, and the half-written text is dropped with the return.
    if (auto r = base::AppendJson(out, *message); !r) return base::Fail(r.error());
  }
  if (!f.ChatID.empty()) {
    out += R"(,"chat_id":)";
    base::AppendJsonString(out, f.ChatID);
  }
  // Zero stands for no index, and DecodeFrame gives 0 back when the key is missing.
  if (index != 0) fmt::format_to(std::back_inserter(out), R"(,"index":{})", index);
  if (f.Failure) {
    out += R"(,"failure":{"problem":)";
    base::AppendJsonString(out, f.Failure->Problem);
    out += R"(,"title":)";
    base::AppendJsonString(out, f.Failure->Title);
    out += '}';
  }
  out += '}';
  return out;
}

base::Result<Frame> DecodeFrame(std::string_view text) {
  auto j = base::ParseJson(text);
  if (!j || !j->is_object()) return base::Fail("chat: decode frame: not a JSON object");
  try {
    Frame f;
    // The at and get calls throw for a missing key or a wrong type, and the handler below turns
    // that into an error. The value calls supply defaults for keys the encoder leaves out, so a
    // text with only "type" and "final" is a whole frame.
    f.Type = j->at("type").get<std::string>();
    f.Final = j->at("final").get<bool>();
    f.Agent = j->value("is_agent", false);
    if (auto it = j->find("message"); it != j->end()) f.Message = std::move(*it);
    f.ChatID = j->value("chat_id", std::string());
    f.Index = j->value("index", int64_t{0});
    if (auto it = j->find("failure"); it != j->end()) {
      // A failure needs both its texts; one without a title makes the whole decode fail.
      f.Failure = chat::Failure{it->at("problem").get<std::string>(), it->at("title").get<std::string>()};
    }
    return f;
  } catch (const Json::exception& e) {
    return base::Fail(base::Errorf("chat: decode frame: {}", e.what()));
  }
}

// Keys appear in the order they are assigned, here and in the overloads below, and the tests
// compare the exact text, so moving a line changes the output.
Json ToJson(const ToolMessage& m) {
  Json j = Json::object();
  j["tool_name"] = m.Name;
  PutOmitEmpty(j, "friendly_name", m.FriendlyName);
  PutOmitEmpty(j, "service", m.Service);
  PutOmitEmpty(j, "call_id", m.CallID);
  PutOmitEmpty(j, "narration", m.Narration);
  j["done"] = m.Done;
  PutOmitEmpty(j, "status", m.Status);
  PutOmitEmpty(j, "duration_ms", m.DurationMS);
  PutRaw(j, "input", m.Input);
  PutRaw(j, "output", m.Output);
  PutOmitEmpty(j, "requested_approval", m.RequestedApproval);
  PutOmitEmpty(j, "id", m.ID);
  return j;
}

Json ToJson(const ConfirmRequest& m) {
  Json j = Json::object();
  j["token"] = m.Token;
  j["title"] = m.Title;
  j["description"] = m.Description;
  j["severity"] = m.Severity;
  PutRaw(j, "details", m.Details);
  j["expires_at"] = m.ExpiresAt;
  // The preview is tested for presence, so a present but empty value is still written.
  if (m.Preview) j["preview"] = *m.Preview;
  return j;
}

Json ToJson(const ConfirmResolved& m) {
  Json j = Json::object();
  j["token"] = m.Token;
  j["status"] = m.Status;
  return j;
}

Json ToJson(const AskMessage& m) {
  Json j = Json::object();
  j["call_id"] = m.CallID;
  j["question"] = m.Question;
  // Written even without options, as [], so a reader can count on the key.
  j["options"] = List(m.Options);
  return j;
}

Json ToJson(const AgentMessage& m) {
  Json j = Json::object();
  j["agent"] = m.Agent;
  PutOmitEmpty(j, "name", m.Name);
  PutOmitEmpty(j, "mode", m.Mode);
  return j;
}

Json ToJson(const UsageMessage& m) {
  Json j = Json::object();
  j["input"] = m.InputTokens;
  j["output"] = m.OutputTokens;
  // A cost of 0 is left out, while both token counts are written even when 0.
  PutOmitEmpty(j, "cost", m.Cost);
  return j;
}

Json ToJson(const FileCount& m) {
  Json j = Json::object();
  j["images"] = m.Images;
  j["pdfs"] = m.PDFs;
  return j;
}

Json ToJson(const RunbookStepTitle& m) {
  Json j = Json::object();
  j["position"] = m.Position;
  j["title"] = m.Title;
  return j;
}

Json ToJson(const RunbookInputValue& m) {
  Json j = Json::object();
  j["label"] = m.Label;
  j["value"] = m.Value;
  return j;
}

Json ToJson(const RunbookStartMessage& m) {
  Json j = Json::object();
  j["run"] = m.Run;
  j["name"] = m.Name;
  j["from"] = m.From;
  j["steps"] = List(m.Steps);
  // Steps are written even when empty, inputs only when there are some.
  if (!m.Inputs.empty()) j["inputs"] = List(m.Inputs);
  return j;
}

Json ToJson(const RunbookStepMessage& m) {
  Json j = Json::object();
  j["run"] = m.Run;
  j["position"] = m.Position;
  j["title"] = m.Title;
  j["status"] = m.Status;
  PutOmitEmpty(j, "result", m.Result);
  // Checks are already JSON values, so List copies them as they are.
  if (!m.Checks.empty()) j["checks"] = List(m.Checks);
  PutOmitEmpty(j, "problem", m.Problem);
  if (!m.Options.empty()) j["options"] = List(m.Options);
  return j;
}

Json ToJson(const RunbookEndMessage& m) {
  Json j = Json::object();
  j["run"] = m.Run;
  j["status"] = m.Status;
  j["text"] = m.Text;
  return j;
}

}  // namespace kuv::chat
