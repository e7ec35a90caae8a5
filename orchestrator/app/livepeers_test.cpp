#include "app/livepeers.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/natsstream_test_util.h"
#include "chat/frame.h"
#include "model/conversation.h"
#include "queue/natsqueue.h"
#include "run/run.h"
#include "testing/natscluster.h"
#include "testing/peer.h"
#include "testing/service.h"

namespace kuv::app {
namespace {

using namespace std::chrono_literals;

const base::Context kBackground = base::Context::Background();

chat::Frame Delta(int i) {
  chat::Frame f;
  f.Type = std::string(chat::kDelta);
  f.Message = base::Json(fmt::format("word {} ", i));
  return f;
}

// The texts of a copy's frames until it ends, or until `limit` passed.
std::vector<std::string> Everything(run::Run& copy, base::Duration limit) {
  std::vector<std::string> texts;
  auto sub = copy.Subscribe(-1);
  auto [ctx, cancel] = base::WithTimeout(kBackground, limit);
  while (auto d = sub.Pop(ctx)) texts.emplace_back(d->Frame.Text);
  cancel();
  return texts;
}

// A turn's frames written while the stream's leader dies reach the copy
// another process follows each once and in order: the frames the stream
// did not take while it had no leader are sent again, and the copy keeps a
// frame the stream holds twice, or after a later one, once and in its place.
TEST(LivePeers, ACopyKeepsEveryFrameOnceThroughALeaderChange) {
  if (!std::filesystem::exists("/usr/sbin/nats-server")) {
    KUV_PEER_MISSING() << "nats-server is not installed (package nats-server)";
  }
  testing::NatsCluster cluster;
  ASSERT_TRUE(cluster.Start()) << cluster.Problem();
  auto here = queue::Connect(kBackground, cluster.URL());
  ASSERT_TRUE(here) << here.error().Message();
  auto there = queue::Connect(kBackground, cluster.URL());
  ASSERT_TRUE(there) << there.error().Message();
  const int leader = cluster.Leader("KUV_JOBS");
  ASSERT_GE(leader, 0) << "the stream is kept by the cluster";

  const auto always = [](const base::Context&, const model::Run&) { return true; };
  auto runs_it = std::make_shared<LivePeers>(**here, always, "pl_here", logging::Logger());
  auto follows = std::make_shared<LivePeers>(**there, always, "pl_there", logging::Logger());
  const std::string uid = fmt::format("run_leader{}", getpid());
  auto run = run::Run::New(uid, 1, 2, 3, nullptr);
  run->CopyTo(runs_it);
  run->Recorded(0);
  auto copy =
      follows->Follow(model::Run{.UID = uid, .WorkspaceID = 3, .SessionID = 1, .UserID = 2, .Owner = "pl_here"});
  ASSERT_TRUE(copy);

  constexpr int kFrames = 120;
  for (int i = 0; i < kFrames; ++i) {
    if (i == 20) cluster.Kill(leader);
    chat::Frame f = Delta(i);
    f.Final = i == kFrames - 1;
    ASSERT_TRUE(run->Write(f));
    std::this_thread::sleep_for(50ms);
  }
  const auto written = Everything(*run, 1s);
  ASSERT_EQ(written.size(), size_t(kFrames));

  const auto got = Everything(*copy, 90s);
  EXPECT_EQ(got.size(), written.size());
  EXPECT_EQ(got, written);
  EXPECT_TRUE(copy->Done());
  follows->Stop();
  runs_it->Stop();
}

// Runs one after another on one stream each reach their copies whole: the
// stream keeps the pieces of every run, though they are numbered alike.
TEST(LivePeers, TheCopiesOfRunsOneAfterAnotherEachGetTheirOwnFrames) {
  KUV_REQUIRE_SERVICE(url, "KUV_TEST_NATS_URL");
  // A stream of the test's own for the live subjects on the shared server,
  // dropped after, so that it overlaps no other test's.
  const queue::NatsOptions stream{.Stream = fmt::format("KUV_TEST_LIVE_{}", getpid()), .Subjects = {"live.>"}};
  struct DropStream {
    std::function<void()> drop;
    ~DropStream() { drop(); }
  } drop_stream{[&] { testutil::DropNatsStream(url, stream.Stream); }};
  auto here = queue::Connect(kBackground, url, stream);
  ASSERT_TRUE(here) << here.error().Message();
  auto there = queue::Connect(kBackground, url, stream);
  ASSERT_TRUE(there) << there.error().Message();
  const auto always = [](const base::Context&, const model::Run&) { return true; };
  auto runs_it = std::make_shared<LivePeers>(**here, always, "pl_here", logging::Logger());
  auto follows = std::make_shared<LivePeers>(**there, always, "pl_there", logging::Logger());
  for (int n = 0; n < 3; ++n) {
    SCOPED_TRACE(n);
    const std::string uid = fmt::format("run_after{}x{}", getpid(), n);
    auto run = run::Run::New(uid, 1, 2, 3, nullptr);
    run->CopyTo(runs_it);
    run->Recorded(0);
    auto copy =
        follows->Follow(model::Run{.UID = uid, .WorkspaceID = 3, .SessionID = 1, .UserID = 2, .Owner = "pl_here"});
    ASSERT_TRUE(copy);
    constexpr int kFrames = 5;
    for (int i = 0; i < kFrames; ++i) {
      chat::Frame f = Delta(i);
      f.Final = i == kFrames - 1;
      ASSERT_TRUE(run->Write(f));
    }
    run->End();
    EXPECT_EQ(Everything(*copy, 10s), Everything(*run, 1s));
    EXPECT_TRUE(copy->Done());
  }
  follows->Stop();
  runs_it->Stop();
}

}  // namespace
}  // namespace kuv::app
