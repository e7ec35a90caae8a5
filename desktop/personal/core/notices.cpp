/*
 * Turns chat notices from the live channel into numbered notices and hands them to the caller's
 * hooks. RunNoticeTask receives messages until the channel yields none, and NoticeOfFrame strictly
 * checks each frame, dropping what does not fit without an error. An accepted notice is stored in
 * the table under its number before it is posted, so whoever gets the number back can look the
 * notice up. The table is guarded by a mutex, so recording and finding may happen on different
 * threads.
 */
#include "personal/core/notices.h"

#include <limits>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

namespace kuv::personal {

namespace {

using nlohmann::json;

// Where the notice's own fields sit in the frame.
constexpr std::string_view kNoticePath = "/payload/payload";

// Parses `text`, and says whether the notice's object names a key twice
// (the parser keeps only the last of them).
json ParseFrame(std::string_view text, bool& repeated) {
  // One entry for each object or array that is open, the innermost last; `key` is the member now
  // being read and `keys` those seen so far.
  struct Level {
    bool object;
    std::string path;
    std::set<std::string> keys;
    std::string key;
  };
  std::vector<Level> levels;
  auto watch = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
      case json::parse_event_t::array_start: {
        std::string path;
        // The outermost object has the empty path, its "payload" becomes "/payload", and the
        // "payload" within that "/payload/payload". Array elements add "[]", so objects inside a
        // list get another path.
        if (!levels.empty()) path = levels.back().path + "/" + (levels.back().object ? levels.back().key : "[]");
        levels.push_back({event == json::parse_event_t::object_start, std::move(path), {}, {}});
        break;
      }
      case json::parse_event_t::key: {
        Level& at = levels.back();
        at.key = parsed.get<std::string>();
        // Only a repeat directly in the notice's object counts; elsewhere in the frame the last
        // value stands.
        if (!at.keys.insert(at.key).second && at.path == kNoticePath) repeated = true;
        break;
      }
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end: levels.pop_back(); break;
      case json::parse_event_t::value: break;
    }
    return true;
  };
  // With exceptions off, text that is not JSON gives a discarded value, which fails the caller's
  // is_object() check.
  return json::parse(text, watch, false);
}

std::optional<std::string> TextOf(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool TypeIs(const json& object, std::string_view type) {
  auto it = object.find("type");
  return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == type;
}

}  // namespace

std::optional<ChatNotice> NoticeOfFrame(std::string_view frame) {
  bool repeated = false;
  json doc = ParseFrame(frame, repeated);
  if (repeated || !doc.is_object() || !TypeIs(doc, "notification")) return std::nullopt;
  auto outer = doc.find("payload");
  if (outer == doc.end() || !outer->is_object() || !TypeIs(*outer, "chat_notice")) return std::nullopt;
  auto inner = outer->find("payload");
  if (inner == outer->end() || !inner->is_object()) return std::nullopt;
  auto workspace = inner->find("workspace_id");
  if (workspace == inner->end()) return std::nullopt;
  ChatNotice notice;
  // is_number_integer() is true for unsigned values too, hence the second test. The parser stores
  // -5 as signed and 5 as unsigned; 9223372036854775807 is the largest id accepted, and a fraction
  // such as 7.5 is refused.
  if (workspace->is_number_integer() && !workspace->is_number_unsigned()) {
    notice.workspace_id = workspace->get<int64_t>();
  } else if (workspace->is_number_unsigned() &&
             workspace->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    notice.workspace_id = static_cast<int64_t>(workspace->get<uint64_t>());
  } else {
    return std::nullopt;
  }
  auto uid = TextOf(*inner, "chat_uid");
  auto reason = TextOf(*inner, "reason");
  auto title = TextOf(*inner, "title");
  auto text = TextOf(*inner, "text");
  // All four must be present as strings, though an empty string is accepted.
  if (!uid || !reason || !title || !text) return std::nullopt;
  notice.chat_uid = std::move(*uid);
  notice.reason = std::move(*reason);
  notice.title = std::move(*title);
  notice.text = std::move(*text);
  return notice;
}

std::string NoticeOpenJson(const ChatNotice& notice) {
  // The ordered type keeps the members as listed here, and the replace handler puts U+FFFD for
  // bytes that are not UTF-8, where dump would otherwise throw.
  return nlohmann::ordered_json{{"chat_uid", notice.chat_uid},
                                {"workspace_id", notice.workspace_id},
                                {"reason", notice.reason},
                                {"title", notice.title},
                                {"text", notice.text}}
      .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void NoticeTable::Record(int32_t number, const ChatNotice& notice) {
  std::lock_guard lock(mu_);
  // Once the counter has wrapped, a number can come up again; the newer notice then takes the
  // older one's place.
  notices_.insert_or_assign(number, notice);
}

std::optional<ChatNotice> NoticeTable::Find(int32_t number) {
  std::lock_guard lock(mu_);
  auto it = notices_.find(number);
  if (it == notices_.end()) return std::nullopt;
  // Returns a copy, so the caller can use it after the lock is released and the entry replaced.
  return it->second;
}

void RunNoticeTask(RemoteChannel& channel, NoticeTable& table, std::atomic<int32_t>& counter,
                   const NoticeHooks& hooks) {
  const base::Context ctx = base::Context::Background();
  while (auto message = channel.Recv(ctx)) {
    const auto* frame = std::get_if<LiveFrame>(&*message);
    if (frame == nullptr) continue;
    auto notice = NoticeOfFrame(frame->text);
    // Checked before a number is taken, so a notice skipped because the chat is in view uses none
    // up and is not recorded.
    if (!notice || hooks.InView()) continue;
    // Atomic arithmetic wraps from the largest number to the smallest.
    const int32_t number = counter.fetch_add(1);
    // Must come before Post: a response to the posted notice could otherwise look for a number
    // that is not in the table yet.
    table.Record(number, *notice);
    hooks.Post(number, *notice);
  }
}

}  // namespace kuv::personal
