/*
 * Drives a run through its public calls and checks what its listeners, its decoded log and a
 * relayed copy show of the frames written. The usual path is Write into the log, Subscribe for a
 * position in it, then Drain to take what is there and ask for the end. TryPop does not wait, so
 * single-threaded tests can name the exact indexes they expect. One test uses threads and the
 * blocking Pop instead, and the last one feeds a second run through a copier.
 */
#include "run/run.h"

#include <atomic>
#include <cmath>
#include <random>
#include <thread>

#include <gtest/gtest.h>

namespace kuv::run {
namespace {

// The index matters only where the frame is encoded directly or to show that Write overrides it;
// Write numbers frames itself.
chat::Frame Delta(std::string text, int64_t index = 0) {
  chat::Frame f;
  f.Type = std::string(chat::kDelta);
  f.Message = base::Json(std::move(text));
  f.Index = index;
  return f;
}

chat::Frame Final() {
  chat::Frame f;
  f.Type = std::string(chat::kResult);
  f.Final = true;
  f.Message = base::Json("done");
  return f;
}

// Without an argument the run gets an empty cancel function, so a test that calls Cancel must pass
// its own.
std::shared_ptr<Run> RunNewRun(base::CancelFunc cancel = nullptr) {
  return Run::New("run_test", 11, 22, 33, std::move(cancel));
}

// Everything queued, in order, and whether the queue ended.
struct Drained {
  std::vector<int64_t> indexes;
  bool ended = false;
};

Drained Drain(Subscription& sub) {
  Drained d;
  while (auto f = sub.TryPop()) d.indexes.push_back(f->Index);
  // Asked only after the frames are taken, because a subscription does not report its end while it
  // still owes some. A live run gives false here, and the same subscription can be drained again
  // later.
  d.ended = sub.Ended();
  return d;
}

// Half-open: Range(5, 10) is 5 to 9, and from >= to gives an empty list.
std::vector<int64_t> Range(int64_t from, int64_t to) {
  std::vector<int64_t> out;
  for (int64_t i = from; i < to; ++i) out.push_back(i);
  return out;
}

TEST(Run, NumbersFramesWhateverTheWriterSet) {
  auto run = RunNewRun();
  // The writer's 99, -4 and 0 must come out as 0, 1 and 2, the positions in the log.
  EXPECT_TRUE(run->Write(Delta("a", 99)).has_value());
  EXPECT_TRUE(run->Write(Delta("b", -4)));
  EXPECT_TRUE(run->Write(Delta("c", 0)));
  auto frames = run->Frames();
  ASSERT_EQ(frames.size(), 3u);
  for (int64_t i = 0; i < 3; ++i) EXPECT_EQ(frames[i].Index, i);
  // The first frame's JSON has no "index" key at all; the others carry theirs.
  auto sub = run->Subscribe(-1);
  EXPECT_EQ((*sub.TryPop()).Frame.Text, R"({"type":"delta","final":false,"message":"a"})");
  EXPECT_EQ((*sub.TryPop()).Frame.Text, R"({"type":"delta","final":false,"message":"b","index":1})");
}

TEST(Run, SubscribeReplaysAfterTheGivenIndex) {
  struct Case {
    int64_t after;
    std::vector<int64_t> replay;
  };
  // The edges: 9 is the last index, so nothing is replayed; 12 lies past the end and is accepted;
  // -7 acts like -1 and replays from the start.
  const Case cases[] = {{-1, Range(0, 10)}, {4, Range(5, 10)},  {8, {9}},         {9, {}},
                        {12, {}},           {-7, Range(0, 10)}, {0, Range(1, 10)}};
  auto run = RunNewRun();
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(run->Write(Delta("x")));
  for (const auto& c : cases) {
    auto sub = run->Subscribe(c.after);
    // The room comes on top of the replay: after 4 there are 5 frames to replay, so the capacity
    // is 5 + 512 = 517.
    EXPECT_EQ(sub.Capacity(), c.replay.size() + kListenerRoom) << c.after;
    auto d = Drain(sub);
    EXPECT_EQ(d.indexes, c.replay) << c.after;
    EXPECT_FALSE(d.ended) << c.after;
  }
}

TEST(Run, ListenersFollowAndTheFinalFrameEndsThem) {
  auto run = RunNewRun();
  EXPECT_TRUE(run->Write(Delta("early")));
  auto a = run->Subscribe(-1);
  auto b = run->Subscribe(0);
  EXPECT_TRUE(run->Write(Delta("live")));
  EXPECT_TRUE(run->Write(Final()));
  EXPECT_TRUE(run->Done());
  // A write after the end reports success although the frame is dropped, so a turn still writing
  // sees no error.
  auto late = run->Write(Delta("after the end"));
  EXPECT_TRUE(late.has_value());
  EXPECT_EQ(run->Frames().size(), 3u);  // no index used up

  auto da = Drain(a);
  EXPECT_EQ(da.indexes, (std::vector<int64_t>{0, 1, 2}));
  EXPECT_TRUE(da.ended);
  auto db = Drain(b);
  EXPECT_EQ(db.indexes, (std::vector<int64_t>{1, 2}));
  EXPECT_TRUE(db.ended);

  // A listener arriving after the end gets the replay and the end.
  auto after = run->Subscribe(0);
  auto dl = Drain(after);
  EXPECT_EQ(dl.indexes, (std::vector<int64_t>{1, 2}));
  EXPECT_TRUE(dl.ended);
  after.Unsubscribe();
  after.Unsubscribe();
}

TEST(Run, EveryListenerSharesOneEncoding) {
  auto run = RunNewRun();
  auto a = run->Subscribe(-1);
  auto b = run->Subscribe(-1);
  EXPECT_TRUE(run->Write(Delta("once")));
  auto fa = *a.TryPop();
  auto fb = *b.TryPop();
  // Compares addresses, not contents: both listeners must view the same stored bytes, and so must
  // the later replay.
  EXPECT_EQ(fa.Frame.Text.data(), fb.Frame.Text.data());
  auto replay = run->Subscribe(-1);
  EXPECT_EQ(replay.TryPop()->Frame.Text.data(), fa.Frame.Text.data());
}

TEST(Run, AListenerThatFallsBehindIsCutOff) {
  auto run = RunNewRun();
  auto slow = run->Subscribe(-1);
  auto keen = run->Subscribe(-1);
  std::vector<int64_t> keen_got;
  // Both subscribed to an empty log, so each has room for exactly 512 frames. The keen listener
  // takes each frame as it is written, while the slow one takes none and ends the loop exactly
  // full.
  for (size_t i = 0; i < kListenerRoom; ++i) {
    EXPECT_TRUE(run->Write(Delta("x")));
    keen_got.push_back(keen.TryPop()->Index);
  }
  // Full is not yet cut off: 512 untaken frames still fit, and they are owed in any case.
  EXPECT_FALSE(slow.Ended());
  EXPECT_TRUE(run->Write(Delta("one too many")));  // index 512: no room left for `slow`
  keen_got.push_back(keen.TryPop()->Index);
  EXPECT_TRUE(run->Write(Delta("more")));
  keen_got.push_back(keen.TryPop()->Index);

  auto d = Drain(slow);
  EXPECT_EQ(d.indexes, Range(0, kListenerRoom));  // what was queued before the cut
  EXPECT_TRUE(d.ended);
  EXPECT_EQ(keen_got, Range(0, kListenerRoom + 2));
  slow.Unsubscribe();  // after the cut: nothing more happens

  // Coming back with the last index it has, it gets exactly what it missed.
  auto back = run->Subscribe(d.indexes.back());
  // It resumes after 511, so the replay is 512 and 513, the two frames withheld by the cut.
  EXPECT_EQ(Drain(back).indexes, Range(kListenerRoom, kListenerRoom + 2));
  EXPECT_TRUE(run->Write(Delta("live again")));
  EXPECT_EQ(Drain(back).indexes, (std::vector<int64_t>{kListenerRoom + 2}));
}

TEST(Run, AFullListenerMissesTheFinalFrameLiveButFindsItInTheLog) {
  auto run = RunNewRun();
  auto full = run->Subscribe(-1);
  for (size_t i = 0; i < kListenerRoom; ++i) EXPECT_TRUE(run->Write(Delta("x")));
  // This is index 512, one past the room, so the listener sees its end without having seen the
  // final frame.
  EXPECT_TRUE(run->Write(Final()));
  auto d = Drain(full);
  EXPECT_EQ(d.indexes.size(), kListenerRoom);
  EXPECT_TRUE(d.ended);
  auto again = run->Subscribe(d.indexes.back());
  auto rest = Drain(again);
  EXPECT_EQ(rest.indexes, (std::vector<int64_t>{kListenerRoom}));
  EXPECT_TRUE(rest.ended);
}

TEST(Run, UnsubscribeStopsTheLiveFramesOnce) {
  auto run = RunNewRun();
  auto sub = run->Subscribe(-1);
  auto other = run->Subscribe(-1);
  EXPECT_TRUE(run->Write(Delta("a")));
  sub.Unsubscribe();
  sub.Unsubscribe();
  EXPECT_TRUE(run->Write(Delta("b")));
  auto d = Drain(sub);
  EXPECT_EQ(d.indexes, (std::vector<int64_t>{0}));
  EXPECT_TRUE(d.ended);
  EXPECT_EQ(Drain(other).indexes, (std::vector<int64_t>{0, 1}));

  // Leaving by going out of scope works the same.
  { auto scoped = run->Subscribe(-1); }
  EXPECT_TRUE(run->Write(Delta("c")));
  EXPECT_EQ(Drain(other).indexes, (std::vector<int64_t>{2}));
}

TEST(Run, AFrameThatCannotBeEncodedIsKeptAsItsReason) {
  auto run = RunNewRun();
  auto sub = run->Subscribe(-1);
  chat::Frame usage;
  usage.Type = std::string(chat::kUsage);
  // NaN has no JSON form, so this one frame fails to encode while its neighbours do not.
  usage.Message = chat::ToJson(chat::UsageMessage{1, 1, std::nan("")});
  EXPECT_TRUE(run->Write(Delta("before")));
  EXPECT_TRUE(run->Write(usage));
  EXPECT_TRUE(run->Write(Final()));

  auto first = sub.TryPop();
  auto broken = sub.TryPop();
  auto last = sub.TryPop();
  ASSERT_TRUE(first && broken && last);
  // The broken frame still takes a number; the final frame after it is therefore index 2, and
  // listeners see no gap.
  EXPECT_EQ(broken->Index, 1);
  EXPECT_TRUE(broken->Frame.Text.empty());
  EXPECT_EQ(broken->Frame.Problem, "json: unsupported value: NaN");
  EXPECT_TRUE(last->Final);
  EXPECT_EQ(last->Frame.Text, R"({"type":"result","final":true,"message":"done","index":2})");
  EXPECT_TRUE(sub.Ended());

  auto frames = run->Frames();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].Type, "delta");
  EXPECT_EQ(frames[1].Index, 1);
  EXPECT_EQ(frames[2].Index, 2);
  EXPECT_TRUE(frames[2].Final);
}

TEST(Run, FramesAreKeptWhateverTheirSize) {
  auto run = RunNewRun();
  auto sub = run->Subscribe(-1);
  // Small frames fill blocks, large ones get their own; none may move.
  std::vector<std::string> texts;
  // Each text has its own letter, 'a' for size 0, 'b' for 10 and so on, so a view showing another
  // frame's bytes would not match.
  for (size_t size : {0, 10, 1000, 5000, 40000, 100000, 3, 70000, 20})
    texts.push_back(std::string(size, static_cast<char>('a' + texts.size())));
  for (const auto& t : texts) EXPECT_TRUE(run->Write(Delta(t)));
  // The log grows to 2009 frames before the first read, so the listener is far behind by then. It
  // is still owed its first 512, which cover the nine texts.
  for (int round = 0; round < 2000; ++round) EXPECT_TRUE(run->Write(Delta("filler")));
  for (size_t i = 0; i < texts.size(); ++i) {
    auto f = sub.TryPop();
    ASSERT_TRUE(f.has_value());
    // EncodeFrame is called directly here, so the index has to be supplied by hand to match what
    // Write gave.
    EXPECT_EQ(f->Frame.Text, *chat::EncodeFrame(Delta(texts[i], static_cast<int64_t>(i)))) << i;
  }
  EXPECT_EQ(*run->Frames()[5].Message, texts[5]);
}

TEST(Run, EndClosesListenersWithoutAFinalFrame) {
  auto run = RunNewRun();
  auto sub = run->Subscribe(-1);
  EXPECT_TRUE(run->Write(Delta("a")));
  run->End();
  EXPECT_TRUE(run->Done());
  EXPECT_TRUE(run->Write(Final()));
  auto d = Drain(sub);
  EXPECT_EQ(d.indexes, (std::vector<int64_t>{0}));
  EXPECT_TRUE(d.ended);
}

TEST(Run, ResumeAndFrameBefore) {
  auto run = RunNewRun();
  EXPECT_EQ(run->Resume(), (ResumePoint{0, -1}));
  for (int i = 0; i < 40; ++i) {
    chat::Frame f = Delta("x");
    if (i == 5 || i == 30) f.Type = std::string(chat::kRunbookStep);
    EXPECT_TRUE(run->Write(f));
  }
  run->Recorded(17);
  // 40 frames were written, so the mark sits at index 39; 17 is a step number and has no relation
  // to the frame count. The next write lengthens the log but leaves the mark alone.
  EXPECT_EQ(run->Resume(), (ResumePoint{17, 39}));
  EXPECT_TRUE(run->Write(Delta("y")));
  EXPECT_EQ(run->Resume(), (ResumePoint{17, 39}));

  auto is_step = [](const chat::Frame& f) { return f.Type == chat::kRunbookStep; };
  EXPECT_EQ(run->FrameBefore(1000, is_step)->Index, 30);
  // The limit is exclusive: 31 still finds frame 30, while 30 skips it and finds 5. A limit past
  // the end of the log, as above, is allowed.
  EXPECT_EQ(run->FrameBefore(31, is_step)->Index, 30);
  EXPECT_EQ(run->FrameBefore(30, is_step)->Index, 5);
  EXPECT_FALSE(run->FrameBefore(5, is_step).has_value());
  EXPECT_FALSE(run->FrameBefore(0, is_step).has_value());
  EXPECT_FALSE(run->FrameBefore(-3, is_step).has_value());
}

TEST(Run, IdentityAndCancel) {
  std::atomic<int> cancelled{0};
  auto run = RunNewRun([&] { ++cancelled; });
  EXPECT_EQ(run->UID(), "run_test");
  EXPECT_EQ(run->SessionID(), 11);
  EXPECT_EQ(run->UserID(), 22);
  EXPECT_EQ(run->WorkspaceID(), 33);
  EXPECT_EQ(run->ID(), 0);
  run->SetID(5);
  EXPECT_EQ(run->ID(), 5);
  run->Cancel();
  EXPECT_EQ(cancelled, 1);
  EXPECT_FALSE(run->Done());  // cancelling only asks the turn to stop
}

TEST(Run, ConcurrentListenersSeeGaplessSequences) {
  constexpr int kFrames = 20000;
  auto run = RunNewRun();
  std::atomic<bool> writing{true};
  std::thread writer([&] {
    for (int i = 0; i < kFrames; ++i) EXPECT_TRUE(run->Write(Delta("x")));
    EXPECT_TRUE(run->Write(Final()));
    writing = false;
  });
  std::vector<std::thread> listeners;
  std::atomic<int> complete{0};
  for (int l = 0; l < 6; ++l) {
    listeners.emplace_back([&, l] {
      // Seeded by listener number, so each thread draws its own repeatable budgets, though the
      // interleaving varies.
      std::mt19937 rng(l);
      int64_t last = -1;
      auto ctx = base::Context::Background();
      // Listen, leave or fall behind now and then, come back from the last frame held.
      while (true) {
        auto sub = run->Subscribe(last);
        // A budget of 0 drops to -1 at the first frame and does not hit the check, so that
        // listener stays until Pop gives nothing.
        int budget = static_cast<int>(rng() % 3000);
        bool saw_final = false;
        // Pop also gives nothing after a cut-off. saw_final is then false, and the outer loop
        // subscribes again from the last index held.
        while (auto f = sub.Pop(ctx)) {
          // A failed ASSERT returns from this lambda only, which leaves `complete` short of 6 and
          // shows up in the last checks.
          ASSERT_EQ(f->Index, last + 1);
          last = f->Index;
          saw_final = f->Final;
          if (--budget == 0) {
            if (rng() % 2) std::this_thread::sleep_for(std::chrono::milliseconds(2));
            break;
          }
        }
        if (saw_final) break;
      }
      // The deltas take 0 to 19999, so the final frame has index 20000.
      EXPECT_EQ(last, kFrames);
      ++complete;
    });
  }
  writer.join();
  for (auto& t : listeners) t.join();
  EXPECT_EQ(complete, 6);
  EXPECT_FALSE(writing);
}

// What a copier hears, handed on to a copy as another process's copy would
// get it: in order, sometimes twice.
struct Relayed final : Copier {
  std::shared_ptr<Run> copy = Run::Copy("run_test", 11, 22, 33);
  bool twice = false;
  int ended = 0;

  void Kept(const Run&, int64_t index, std::string_view bytes, bool failed, bool final) override {
    copy->Put(index, bytes, failed, final);
    // The second Put finds the log already one longer than its index and is ignored.
    if (twice) copy->Put(index, bytes, failed, final);
  }
  void Recorded(const Run&, ResumePoint at) override { copy->SetResume(at); }
  // Only counted, not passed on: the copy ends through the final frame given to Put.
  void Ended(const Run&) override { ++ended; }
};

TEST(Run, ACopyShowsTheVeryFramesAndMarksOfItsRun) {
  auto run = RunNewRun();
  auto relayed = std::make_shared<Relayed>();
  // Attached before the first write, because a copy takes only the frame at its log's length and
  // could not start in the middle.
  run->CopyTo(relayed);
  run->Recorded(4);
  ASSERT_TRUE(run->Write(Delta("<a>")));
  relayed->twice = true;
  ASSERT_TRUE(run->Write(Delta("b")));
  relayed->twice = false;
  run->Recorded(6);
  // A frame from the future (one between was lost) is not kept.
  relayed->copy->Put(7, R"({"type":"delta"})", false, false);

  // A listener that saw more than the copy holds yet waits for the frame
  // after its last.
  auto ahead = relayed->copy->Subscribe(2);
  EXPECT_FALSE(ahead.TryPop());
  ASSERT_TRUE(run->Write(Delta("c")));
  // This is frame 2, which the listener said it already had, so it is skipped and the next one it
  // gets is 3.
  EXPECT_FALSE(ahead.TryPop());
  ASSERT_TRUE(run->Write(Final()));
  auto caught_up = ahead.TryPop();
  ASSERT_TRUE(caught_up);
  EXPECT_EQ(caught_up->Index, 3);
  EXPECT_TRUE(caught_up->Final);

  EXPECT_EQ(relayed->ended, 1);
  EXPECT_TRUE(relayed->copy->Done());
  // The last mark came when the log held frames 0 and 1, hence index 1; the frames after it do not
  // move it.
  EXPECT_EQ(relayed->copy->Resume(), (ResumePoint{6, 1}));
  auto from = run->Subscribe(-1), to = relayed->copy->Subscribe(-1);
  for (;;) {
    auto want = from.TryPop();
    auto got = to.TryPop();
    ASSERT_EQ(want.has_value(), got.has_value());
    if (!want) break;
    EXPECT_EQ(got->Index, want->Index);
    // Byte for byte, including "<a>", since the copy keeps the encoded text rather than encoding
    // again.
    EXPECT_EQ(got->Frame.Text, want->Frame.Text);
    EXPECT_EQ(got->Final, want->Final);
  }
  EXPECT_TRUE(to.Ended());
}

}  // namespace
}  // namespace kuv::run
