// Notices: the chat notices of the server's live channel, shown as desktop
// notifications while the program is in the background. The remote-access
// service hands the channel's frames over a bounded channel; the notice
// task picks out the notices, numbers those it posts, and keeps them so
// that a click can hand the notice to the chat page.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/channel.h"
#include "shared/remote/service.h"

namespace kuv::personal {

struct ChatNotice {
  std::string chat_uid;
  int64_t workspace_id = 0;
  std::string reason;
  std::string title;
  std::string text;
  bool operator==(const ChatNotice&) const = default;
};

// One frame of the server's live channel, as it arrived.
struct LiveFrame {
  std::string text;
};

using desktop::remote::RemoteCredential;

// What passes between the shell and the remote-access service: its
// credential going in, the live channel's frames coming out.
using RemoteMessage = std::variant<RemoteCredential, LiveFrame>;
using RemoteChannel = base::Channel<RemoteMessage>;
inline constexpr size_t kRemoteChannelRoom = 64;

// The notice a frame carries: {"type":"notification","payload":{"type":
// "chat_notice","payload":{...}}} with all five fields, each once and of its
// type; anything else is no notice.
std::optional<ChatNotice> NoticeOfFrame(std::string_view frame);

// The payload of "notice://open": the five fields in order, compact.
std::string NoticeOpenJson(const ChatNotice& notice);

// The notices posted in this run, by number.
class NoticeTable {
 public:
  void Record(int32_t number, const ChatNotice& notice);
  std::optional<ChatNotice> Find(int32_t number);

 private:
  std::mutex mu_;
  std::map<int32_t, ChatNotice> notices_;
};

struct NoticeHooks {
  // Whether the person is looking at a window of the program.
  std::function<bool()> InView;
  // Shows the notice under its number.
  std::function<void(int32_t number, const ChatNotice& notice)> Post;
};

// Reads the channel until it is closed and drained. A notice that arrives
// while the program is in view is dropped; any other takes the counter's
// next number (1 first), is recorded, and is posted.
void RunNoticeTask(RemoteChannel& channel, NoticeTable& table, std::atomic<int32_t>& counter, const NoticeHooks& hooks);

}  // namespace kuv::personal
