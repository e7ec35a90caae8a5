/*
 * Drives a Stream with scripted writes and compares what reaches an in-memory sink. The sink keeps
 * each frame it is given, so a frame missing from it was dropped by the stream. Most tests use one
 * thread and read the sink directly, the last one has several writers and joins them first. Time
 * is tested with a fake clock, so nothing sleeps.
 */
#include "chat/stream.h"

#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kuv::chat {
namespace {

using namespace std::chrono_literals;

// Keeps what reaches it; can be told to fail.
class KeepingSink : public Sink {
 public:
  // The frame is kept before the failure is reported, so a failed write still counts in `frames`.
  // There is no lock here, which makes the sink depend on the stream to serialise its callers.
  base::Result<void> Write(const Frame& frame) override {
    frames.push_back(frame);
    if (fail) return base::Fail("listener gone");
    return {};
  }
  // Gives "type:text" for each frame. A message that is absent or not a string shows as nothing
  // after the colon, so "delta:" can stand for either.
  std::vector<std::string> Texts() const {
    std::vector<std::string> out;
    for (const auto& f : frames) {
      out.push_back(f.Type + ":" + (f.Message && f.Message->is_string() ? f.Message->get<std::string>() : ""));
    }
    return out;
  }
  std::vector<Frame> frames;
  bool fail = false;
};

// Inherits from both interfaces, which is what lets the stream find the Recorder behind its Sink
// pointer.
class RecordingSink : public KeepingSink, public Recorder {
 public:
  void Recorded(int64_t before) override { marks.push_back(before); }
  std::vector<int64_t> marks;
};

// Builds frames the stream's helpers cannot, such as a final card or a delta whose message is not
// text.
Frame Typed(std::string_view type, std::optional<Json> message = std::nullopt, bool final = false) {
  Frame f;
  f.Type = std::string(type);
  f.Message = std::move(message);
  f.Final = final;
  return f;
}

TEST(Stream, NothingAfterTheFinalFrame) {
  auto sink = std::make_shared<KeepingSink>();
  Stream s(sink, Show{});
  ASSERT_TRUE(s.Delta("Hello").has_value());
  ASSERT_TRUE(s.Result("Hello").has_value());
  // Writing after the end is not an error for the caller. The late frames are dropped and success
  // is returned, so parts of a turn that are still running need not know it is over.
  EXPECT_TRUE(s.Error("late").has_value());
  EXPECT_TRUE(s.Delta("more").has_value());
  EXPECT_TRUE(s.Heartbeat().has_value());
  EXPECT_EQ(sink->Texts(), (std::vector<std::string>{"delta:Hello", "result:Hello"}));
  EXPECT_TRUE(sink->frames.back().Final);
}

// Only an answer says the turn left no card behind: a card, a failure and
// a frame after the end do not.
TEST(Stream, AnsweredOnlyByAResult) {
  struct Case {
    std::string name;
    std::function<void(Stream&)> end;
    bool answered;
  };
  // The case of a card followed by a result depends on order: the card is final and closes the
  // stream, so the later result is dropped before it can mark the turn as answered.
  const Case cases[] = {
      {"result", [](Stream& s) { (void)s.Result("done"); }, true},
      {"error", [](Stream& s) { (void)s.Error("failed"); }, false},
      {"card", [](Stream& s) { (void)s.Write(Typed(kConfirmRequest, Json::object(), true)); }, false},
      {"card, then a result",
       [](Stream& s) {
         (void)s.Write(Typed(kConfirmRequest, Json::object(), true));
         (void)s.Result("late");
       },
       false},
      {"no final frame", [](Stream& s) { (void)s.Delta("half"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Stream s(std::make_shared<KeepingSink>(), Show{});
    EXPECT_FALSE(s.Answered());
    c.end(s);
    EXPECT_EQ(s.Answered(), c.answered);
  }
}

TEST(Stream, LeadingBlankTextIsDropped) {
  auto sink = std::make_shared<KeepingSink>();
  Stream s(sink, Show{});
  EXPECT_TRUE(s.Delta("  \n").has_value());  // before the answer starts
  EXPECT_TRUE(s.Delta("Hello"));
  EXPECT_TRUE(s.Delta(" "));  // between words
  EXPECT_TRUE(s.Delta("world"));
  EXPECT_TRUE(s.Write(Typed(kTool, Json::object())));
  EXPECT_TRUE(s.Delta("\n\n"));  // right after a tool call
  EXPECT_TRUE(s.Delta("Done"));
  EXPECT_TRUE(s.Write(Typed(kAgentStart, Json::object())));
  // The agent's start is a boundary like a tool call, so blank reasoning right after it is dropped
  // too.
  EXPECT_TRUE(s.ReasoningDelta(" "));
  EXPECT_TRUE(s.Write(Typed(kDelta, Json::object({{"x", " "}}))));  // not a text: passes whatever it holds
  EXPECT_TRUE(s.Write(Typed(kDelta)));
  // Eleven frames were written and eight arrive. The three missing are the blanks before the
  // answer, after the tool call and after the agent's start.
  EXPECT_EQ(sink->Texts(), (std::vector<std::string>{"delta:Hello", "delta: ", "delta:world", "tool:", "delta:Done",
                                                     "agent_start:", "delta:", "delta:"}));
}

TEST(Stream, WithheldReasoningStillCountsAsText) {
  auto sink = std::make_shared<KeepingSink>();
  Stream s(sink, Show{.Reasoning = false, .Tools = true});
  EXPECT_TRUE(s.ReasoningDelta("thinking"));
  EXPECT_TRUE(s.Delta(" "));  // passes: the withheld reasoning started the text
  EXPECT_EQ(sink->Texts(), (std::vector<std::string>{"delta: "}));

  // A final reasoning frame that is withheld still closes the stream.
  EXPECT_TRUE(s.Write(Typed(kReasoningDelta, Json("last"), true)));
  EXPECT_TRUE(s.Delta("after"));
  // Still the single blank delta from before: the final reasoning was withheld, and "after" came
  // once the stream was closed.
  EXPECT_EQ(sink->frames.size(), 1u);
}

TEST(Stream, ShowingReasoningPassesIt) {
  auto sink = std::make_shared<KeepingSink>();
  Stream s(sink, Show{});
  EXPECT_TRUE(s.ReasoningDelta("thinking"));
  // Failed sends one final error frame. The sentence is its message, while the problem and the
  // title travel separately in Failure.
  EXPECT_TRUE(s.Failed("The vendor is busy.", "busy", "Acme is busy"));
  ASSERT_EQ(sink->frames.size(), 2u);
  EXPECT_EQ(sink->frames[0].Type, kReasoningDelta);
  const Frame& failed = sink->frames[1];
  EXPECT_EQ(failed.Type, kError);
  EXPECT_TRUE(failed.Final);
  ASSERT_TRUE(failed.Failure.has_value());
  EXPECT_EQ(failed.Failure->Problem, "busy");
  EXPECT_EQ(failed.Failure->Title, "Acme is busy");
}

// A person who may not see tools learns that one is at work, never what
// it was given or answered; one who may sees every part.
TEST(Stream, WithheldToolsKeepTheirWorkingFramesWithoutTheirDetails) {
  const Json preparing = ToJson(ToolMessage{.Name = "ssh", .FriendlyName = "Server", .CallID = "c1"});
  const Json done = ToJson(ToolMessage{.Name = "ssh",
                                       .FriendlyName = "Server",
                                       .CallID = "c1",
                                       .Done = true,
                                       .Status = "completed",
                                       .Input = R"({"command":"cat /etc/secret"})",
                                       .Output = R"({"stdout":"the secret"})",
                                       .ID = "42"});
  const Frame frames[] = {Typed(kToolPreparing, preparing), Typed(kTool, done),
                          [&] {
                            Frame f = Typed(kTool, done);
                            // A nested agent's tool frame is stripped by the same rule, and the
                            // flag has to survive because the stream edits a copy of the whole
                            // frame.
                            f.Agent = true;
                            return f;
                          }(),
                          Typed(kResult, Json("Done."), true)};
  for (bool tools : {false, true}) {
    auto sink = std::make_shared<KeepingSink>();
    Stream s(sink, Show{.Reasoning = true, .Tools = tools});
    for (const Frame& f : frames) EXPECT_TRUE(s.Write(f));
    // All four frames arrive in both rounds: withholding tools removes details from a frame, never
    // the frame itself.
    ASSERT_EQ(sink->frames.size(), std::size(frames)) << tools;
    for (size_t i = 0; i < std::size(frames); ++i) {
      const Frame& got = sink->frames[i];
      EXPECT_EQ(got.Type, frames[i].Type);
      EXPECT_EQ(got.Agent, frames[i].Agent);
      // The result's message is a string and has no keys to remove, so it must arrive unchanged
      // even when tools are withheld.
      if (tools || !got.Message->is_object()) {
        EXPECT_EQ(*got.Message, *frames[i].Message) << i;
        continue;
      }
      for (const char* hidden : {"input", "output", "id"}) EXPECT_FALSE(got.Message->contains(hidden)) << hidden;
      EXPECT_EQ(got.Message->at("tool_name"), "ssh");
      EXPECT_EQ(got.Message->at("call_id"), "c1");
      EXPECT_EQ(got.Message->at("done"), frames[i].Message->at("done"));
    }
  }
}

TEST(Stream, ReportsOnlyTheSinksError) {
  auto sink = std::make_shared<KeepingSink>();
  Stream s(sink, Show{});
  sink->fail = true;
  auto failed = s.Delta("x");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(), "listener gone");
  sink->fail = false;
  EXPECT_TRUE(s.Delta(" ").has_value());  // "x" started the text, so the blank is written
  // One is the "x" that the sink kept while failing, the other is the blank. A sink error does not
  // close the stream, so later frames are still passed on.
  EXPECT_EQ(sink->frames.size(), 2u);
}

TEST(Stream, RecordedReachesOnlyRecorders) {
  auto recording = std::make_shared<RecordingSink>();
  Stream with(recording, Show{});
  // The number is handed on as it is, without being written as a frame.
  with.Recorded(17);
  EXPECT_EQ(recording->marks, (std::vector<int64_t>{17}));

  auto plain = std::make_shared<KeepingSink>();
  Stream without(plain, Show{});
  without.Recorded(17);  // nothing to tell, nothing breaks
  EXPECT_TRUE(plain->frames.empty());
}

TEST(Stream, EveryWriteIsASignOfLife) {
  base::FakeClock clock(base::Time{} + 1000h);
  auto sink = std::make_shared<KeepingSink>();
  Stream s(sink, Show{}, clock);
  clock.Advance(30min);
  // Nothing has been written yet, so the quiet time counts from the stream's construction.
  EXPECT_EQ(s.QuietFor(), 30min);
  EXPECT_TRUE(s.Delta("   "));  // dropped, but counts
  EXPECT_EQ(s.QuietFor(), 0s);
  EXPECT_TRUE(sink->frames.empty());
  EXPECT_TRUE(s.Result("done"));
  clock.Advance(5s);
  // The time is noted before the check for a closed stream, which takes the five seconds back to
  // zero.
  EXPECT_TRUE(s.Delta("after the end"));  // dropped after the end, counts all the same
  EXPECT_EQ(s.QuietFor(), 0s);
}

TEST(Stream, ConcurrentWritersReachTheSinkOneAtATime) {
  // The sink is not thread-safe on purpose: the stream's lock must serialise it.
  auto sink = std::make_shared<KeepingSink>();
  Stream s(sink, Show{});
  // A non-blank text first, then heartbeats, which the blank rule does not touch, so each of them
  // must reach the sink.
  EXPECT_TRUE(s.Delta("start"));
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&] {
      for (int i = 0; i < 500; ++i) EXPECT_TRUE(s.Heartbeat());
    });
  }
  // The joins must come before `frames` is read, because the test reads it without the stream's
  // lock.
  for (auto& w : writers) w.join();
  // One delta and 4 times 500 heartbeats make 2001. Unserialised calls to push_back could lose
  // frames or corrupt the vector.
  EXPECT_EQ(sink->frames.size(), 2001u);
}

}  // namespace
}  // namespace kuv::chat
