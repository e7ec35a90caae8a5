/*
 * Turns a Task into one line of JSON and back. EncodeTask parses the payload text and embeds it as
 * a JSON value, and DecodeTask prints that value to text again. A payload therefore comes back in
 * compact form, not necessarily byte for byte.
 */
#include "queue/task.h"

#include <limits>

#include "base/json.h"
#include "base/jsonenc.h"

namespace kuv::queue {

using base::Json;

namespace {

// Compact output. Invalid UTF-8 becomes the replacement character here, where the default handler
// would throw.
std::string Dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

base::Result<int64_t> ReadInt(const Json& v, std::string_view key) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
  // The parser stores non-negative numbers as unsigned, so 7 arrives here and -7 above. The bound
  // refuses 9223372036854775808, which would turn negative in the cast.
  if (v.is_number_unsigned() && v.get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max())) {
    return int64_t(v.get<uint64_t>());
  }
  return base::Fail(base::Errorf("task: {} is not a whole number", key));
}

base::Result<std::string> ReadString(const Json& v, std::string_view key) {
  if (!v.is_string()) return base::Fail(base::Errorf("task: {} is not a text", key));
  return v.get<std::string>();
}

}  // namespace

base::Result<std::string> EncodeTask(const Task& task) {
  Json payload = nullptr;
  if (!task.Payload.empty()) {
    auto parsed = base::ParseJson(task.Payload);
    if (!parsed) return base::Fail("task payload is not valid JSON");
    payload = std::move(*parsed);
  }
  Json j = Json::object();
  j["id"] = task.ID;
  j["kind"] = task.Kind;
  j["workspace_id"] = task.WorkspaceID;
  j["payload"] = std::move(payload);
  j["attempt"] = task.Attempt;
  return Dump(j);
}

base::Result<Task> DecodeTask(std::string_view data) {
  auto parsed = base::ParseJson(data);
  if (!parsed) return base::Fail("task: not valid JSON");
  const Json& j = *parsed;
  Task t;
  // A bare null counts as a task with all fields at their defaults.
  if (j.is_null()) return t;
  if (!j.is_object()) return base::Fail("task: not a JSON object");
  for (const auto& [key, v] : j.items()) {
    // Skipped before the type checks, so a null id is accepted and a null payload stays empty
    // instead of becoming the text null.
    if (v.is_null()) continue;
    if (key == "id") {
      auto s = ReadString(v, key);
      if (!s) return std::unexpected(s.error());
      t.ID = std::move(*s);
    } else if (key == "kind") {
      auto s = ReadString(v, key);
      if (!s) return std::unexpected(s.error());
      t.Kind = std::move(*s);
    } else if (key == "workspace_id") {
      auto n = ReadInt(v, key);
      if (!n) return std::unexpected(n.error());
      t.WorkspaceID = *n;
    } else if (key == "attempt") {
      auto n = ReadInt(v, key);
      if (!n) return std::unexpected(n.error());
      t.Attempt = *n;
    } else if (key == "payload") {
      t.Payload = Dump(v);
    }
  }
  return t;
}

}  // namespace kuv::queue
