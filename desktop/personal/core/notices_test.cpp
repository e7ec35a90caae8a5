// The notices read from the live channel's frames, and the task that
// numbers and posts them.
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include <fmt/format.h>

#include "personal/core/notices.h"

namespace kuv::personal {
namespace {

// Builds a complete live frame around a notice. The doubled braces are fmt's way of writing one
// brace, and `notice` goes in as raw JSON, not as a quoted string, so a case can pass a broken
// payload. With both defaults the kinds are the accepted ones; note that the inner kind is the
// earlier parameter.
std::string Frame(const std::string& notice, const std::string& inner_type = "chat_notice",
                  const std::string& outer_type = "notification") {
  return fmt::format(R"({{"type":"{}","payload":{{"type":"{}","payload":{}}}}})", outer_type, inner_type, notice);
}

// The same five values as `seven` below, so a case that wraps this text in another kind fails for
// its kind alone.
const std::string kNotice =
    R"({"chat_uid":"ch_1","workspace_id":7,"reason":"needs_answer","title":"Gateway","text":"Which file?"})";

TEST(Notices, OnlyAWholeWellTypedNoticeIsRead) {
  const ChatNotice seven{"ch_1", 7, "needs_answer", "Gateway", "Which file?"};
  struct Case {
    const char* name;
    std::string frame;
    std::optional<ChatNotice> want;
  };
  // The cases come in pairs around a limit: 9223372036854775807 is the largest int64_t and is
  // read, one more is refused instead of wrapping or rounding. An empty text still counts as a
  // text, a missing one does not. A repeated key spoils the notice inside its own object, but a
  // repeated outer "type" is let through.
  const Case cases[] = {
      {"a notice", Frame(kNotice), seven},
      {"keys it does not know, in any order",
       Frame(
           R"({"text":"Which file?","extra":[1],"title":"Gateway","reason":"needs_answer","workspace_id":7,"chat_uid":"ch_1"})"),
       seven},
      {"a negative workspace", Frame(R"({"chat_uid":"c","workspace_id":-3,"reason":"r","title":"t","text":""})"),
       ChatNotice{"c", -3, "r", "t", ""}},
      {"the largest workspace",
       Frame(R"({"chat_uid":"c","workspace_id":9223372036854775807,"reason":"r","title":"t","text":"x"})"),
       ChatNotice{"c", std::numeric_limits<int64_t>::max(), "r", "t", "x"}},
      {"a workspace past 64 bits",
       Frame(R"({"chat_uid":"c","workspace_id":9223372036854775808,"reason":"r","title":"t","text":"x"})"),
       std::nullopt},
      {"a fractional workspace", Frame(R"({"chat_uid":"c","workspace_id":3.5,"reason":"r","title":"t","text":"x"})"),
       std::nullopt},
      {"a workspace in a string", Frame(R"({"chat_uid":"c","workspace_id":"3","reason":"r","title":"t","text":"x"})"),
       std::nullopt},
      {"no text", Frame(R"({"chat_uid":"c","workspace_id":3,"reason":"r","title":"t"})"), std::nullopt},
      {"a title that is no text", Frame(R"({"chat_uid":"c","workspace_id":3,"reason":"r","title":1,"text":"x"})"),
       std::nullopt},
      {"a key named twice",
       Frame(R"({"chat_uid":"c","workspace_id":3,"reason":"r","title":"t","text":"x","text":"y"})"), std::nullopt},
      {"a key named twice outside the notice",
       R"({"type":"notification","type":"notification","payload":{"type":"chat_notice","payload":)" + kNotice + "}}",
       seven},
      {"another kind of notification", Frame(kNotice, "activity"), std::nullopt},
      {"another kind of frame", Frame(kNotice, "chat_notice", "title"), std::nullopt},
      {"a payload that is no object", R"({"type":"notification","payload":[1]})", std::nullopt},
      {"no JSON", "notification", std::nullopt},
      {"a list", "[" + Frame(kNotice) + "]", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NoticeOfFrame(c.frame), c.want) << c.name;
  }
  // In the raw string the backslashes are literal: the quote and the line break must come out
  // escaped, and the negative workspace as a bare number.
  EXPECT_EQ(NoticeOpenJson(ChatNotice{"ch_\"1\"", -2, "done", "T", "a\nb"}),
            R"({"chat_uid":"ch_\"1\"","workspace_id":-2,"reason":"done","title":"T","text":"a\nb"})");
}

// The task drops what arrives while the program is in view and numbers the
// rest from 1, wrapping at the end of 32 bits; it ends when the channel
// closes, after what was already in it.
TEST(Notices, TheTaskNumbersWhatItPostsWhileOutOfView) {
  // Five messages go in before anything reads, well within the room of 64.
  RemoteChannel channel(kRemoteChannelRoom);
  NoticeTable table;
  std::atomic<int32_t> counter{1};
  // One answer for each question asked, in order; `at` throws if the task asks more often than
  // there are answers.
  std::vector<bool> in_view = {true, false, false, true, false};
  size_t asked = 0;
  std::vector<std::pair<int32_t, std::string>> posted;
  NoticeHooks hooks{[&] { return in_view.at(asked++); },
                    [&](int32_t n, const ChatNotice& notice) { posted.emplace_back(n, notice.chat_uid); }};
  auto notice = [](const std::string& uid) {
    return LiveFrame{
        Frame(fmt::format(R"({{"chat_uid":"{}","workspace_id":1,"reason":"r","title":"t","text":"x"}})", uid))};
  };
  const base::Context ctx = base::Context::Background();
  // This one takes the answer `true` and is dropped without using up a number, which is why "a"
  // below still gets 1.
  ASSERT_TRUE(channel.Send(ctx, notice("seen")).has_value());
  ASSERT_TRUE(channel.Send(ctx, RemoteCredential{"http://127.0.0.1:1", "token", {}}).has_value());
  ASSERT_TRUE(channel.Send(ctx, LiveFrame{Frame(kNotice, "activity")}).has_value());
  ASSERT_TRUE(channel.Send(ctx, notice("a")).has_value());
  ASSERT_TRUE(channel.Send(ctx, notice("b")).has_value());
  // Closing first lets the task run on this thread: it drains what was sent and returns, where an
  // open channel would keep it waiting.
  channel.Close();
  RunNoticeTask(channel, table, counter, hooks);
  EXPECT_EQ(posted, (std::vector<std::pair<int32_t, std::string>>{{1, "a"}, {2, "b"}}));
  // The counter holds the next number to give: it began at 1 and two notices were posted.
  EXPECT_EQ(counter.load(), 3);
  // Of the five messages, the credential and the "activity" frame are passed over before the view
  // is asked about.
  EXPECT_EQ(asked, 3u) << "only notices ask whether the program is in view";
  ASSERT_TRUE(table.Find(2).has_value());
  EXPECT_EQ(table.Find(2)->chat_uid, "b");
  EXPECT_FALSE(table.Find(3).has_value());

  RemoteChannel more(kRemoteChannelRoom);
  // Signed std::atomic arithmetic wraps without undefined behaviour, so after 2147483647 comes
  // -2147483648.
  counter = std::numeric_limits<int32_t>::max();
  ASSERT_TRUE(more.Send(ctx, notice("last")).has_value());
  ASSERT_TRUE(more.Send(ctx, notice("wrapped")).has_value());
  more.Close();
  // The hooks hold these three by reference, so resetting them restarts the script for the second
  // run.
  posted.clear();
  in_view = {false, false};
  asked = 0;
  RunNoticeTask(more, table, counter, hooks);
  EXPECT_EQ(posted, (std::vector<std::pair<int32_t, std::string>>{{std::numeric_limits<int32_t>::max(), "last"},
                                                                  {std::numeric_limits<int32_t>::min(), "wrapped"}}));
}

}  // namespace
}  // namespace kuv::personal
