#include "provider/eventqueue.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "provider/provider.h"

namespace kuv::provider {
namespace {

// Every field of an event that a reader can see, in one line.
std::string Seen(const StreamEvent& ev) {
  std::string out(ev.Kind);
  out += "|" + ev.ContentDelta + "|" + ev.ReasoningDelta;
  if (ev.ToolCall) out += "|call " + ev.ToolCall->ID + " " + ev.ToolCall->Name + " " + ev.ToolCall->Args;
  if (ev.Usage) out += "|usage " + std::to_string(ev.Usage->InputTokens) + " " + std::to_string(ev.Usage->OutputTokens);
  if (ev.Err) out += "|error " + ev.Err->Message();
  if (ev.Thinking) out += "|thinking " + ev.Thinking->Thinking + " " + ev.Thinking->Signature;
  return out;
}

// Events of every kind: bare text deltas (empty ones among them), and
// events that carry more, a delta with a thinking block included.
std::vector<StreamEvent> Mixed(int n) {
  std::vector<StreamEvent> out;
  for (int i = 0; i < n; ++i) {
    StreamEvent ev;
    const std::string s = std::to_string(i);
    switch (i % 7) {
      case 0:
      case 1: ev = StreamEvent{.Kind = kContentDelta, .ContentDelta = i % 14 == 0 ? "" : "text " + s}; break;
      case 2: ev = StreamEvent{.Kind = kReasoningDelta, .ReasoningDelta = "thought " + s}; break;
      case 3:
        ev = StreamEvent{.Kind = kReasoningDelta};
        ev.Thinking = ThinkingBlock{"block " + s, "sig " + s, ""};
        break;
      case 4:
        ev = StreamEvent{.Kind = kToolCall};
        ev.ToolCall = ToolCall{"call_" + s, "tool", R"({"n":)" + s + "}"};
        break;
      case 5:
        ev = StreamEvent{.Kind = kUsage};
        ev.Usage = Usage{.InputTokens = i, .OutputTokens = 2 * i};
        break;
      default:
        ev = StreamEvent{.Kind = kContentDelta, .ContentDelta = std::string(static_cast<size_t>(i) * 3, 'x')};
        ev.Err = base::Error("with an error " + s);
        break;
    }
    out.push_back(std::move(ev));
  }
  return out;
}

// The way a stream's task holds an event: a bare delta by its text alone.
void Hold(EventBatch& batch, const StreamEvent& ev) {
  const bool bare = !ev.ToolCall && !ev.Usage && !ev.Err && !ev.Thinking;
  if (bare && ev.Kind == kContentDelta && ev.ReasoningDelta.empty())
    return batch.AddDelta(kContentDelta, ev.ContentDelta);
  if (bare && ev.Kind == kReasoningDelta && ev.ContentDelta.empty()) {
    return batch.AddDelta(kReasoningDelta, ev.ReasoningDelta);
  }
  StreamEvent copy = ev;
  batch.Add(std::move(copy));
}

// Runs of events larger and smaller than the room, sent while the reader
// takes them: every event arrives once, whole and in order, whether it went
// over in a batch of its own or was moved into one the reader had not taken.
TEST(EventQueue, EventsOfEveryKindArriveInOrderThroughASmallRoom) {
  const std::vector<StreamEvent> events = Mixed(700);
  EventQueue queue(5);
  std::thread sender([&] {
    EventBatch held;
    size_t run = 1;
    for (size_t i = 0; i < events.size();) {
      for (size_t k = 0; k < run && i < events.size(); ++k) Hold(held, events[i++]);
      if (!queue.SendAll(base::Context::Background(), held)) {
        ADD_FAILURE() << "the queue refused events";
        break;
      }
      EXPECT_TRUE(held.Empty());
      run = run % 11 + 1;
    }
    queue.Close();
  });
  std::vector<std::string> got;
  EventBatch taken;
  for (;;) {
    queue.RecvAll(base::Context::Background(), taken);
    if (taken.Empty()) break;
    EXPECT_LE(taken.Size(), queue.Room());
    while (!taken.Empty()) got.push_back(Seen(taken.Take()));
  }
  sender.join();
  ASSERT_EQ(got.size(), events.size());
  for (size_t i = 0; i < events.size(); ++i) EXPECT_EQ(got[i], Seen(events[i])) << "event " << i;
}

TEST(EventQueue, TrySendSendsWhatFitsFromTheFirst) {
  const std::vector<StreamEvent> events = Mixed(5);
  EventQueue queue(3);
  EventBatch held;
  for (const auto& ev : events) Hold(held, ev);
  EXPECT_FALSE(queue.TrySend(held));
  EXPECT_EQ(held.Size(), 2U);
  EventBatch taken;
  queue.RecvAll(base::Context::Background(), taken);
  ASSERT_EQ(taken.Size(), 3U);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(Seen(taken.Take()), Seen(events[i]));
  EXPECT_TRUE(queue.TrySend(held));
  queue.RecvAll(base::Context::Background(), taken);
  ASSERT_EQ(taken.Size(), 2U);
  for (size_t i = 3; i < 5; ++i) EXPECT_EQ(Seen(taken.Take()), Seen(events[i]));
  queue.Close();
  Hold(held, events[0]);
  EXPECT_FALSE(queue.TrySend(held));
  EXPECT_EQ(held.Size(), 1U);
}

}  // namespace
}  // namespace kuv::provider
