#include "provider/streaming.h"

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "provider/sse/sse.h"

namespace kuv::provider {
namespace {

using namespace std::chrono_literals;

// A vendor's body handing out one chunk a read, each only once the test
// allows it, as a network hands out what has arrived.
class GatedBody final : public outbound::Reader {
 public:
  explicit GatedBody(std::vector<std::string> chunks) : chunks_(std::move(chunks)) {}
  base::Result<size_t> Read(const base::Context& ctx, char* buf, size_t n) override {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, 10s, [&] { return next_ < allowed_ || next_ == chunks_.size() || ctx.Done(); })) {
      return base::Fail(base::Error("the test never allowed the next read"));
    }
    if (next_ == chunks_.size() || ctx.Done()) return 0;
    const std::string& c = chunks_[next_++];
    const size_t k = std::min(n, c.size());
    std::copy_n(c.data(), k, buf);
    return k;
  }
  void Allow(size_t reads) {
    std::lock_guard lock(mu_);
    allowed_ = reads;
    cv_.notify_all();
  }

 private:
  std::vector<std::string> chunks_;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t allowed_ = 1;
  size_t next_ = 0;
};

// A stream whose task hands on each event of the body as a text delta, as
// a vendor's client does.
EventStream Relayed(GatedBody& body) {
  return StartStream(base::Context::Background(), [&body](StreamSink& sink) {
    FlushingBody flushing(sink, body);
    sse::Decoder events(flushing);
    while (auto ev = events.Next(sink.Ctx())) {
      if (!*ev) break;
      sink.Content((*ev)->Data);
    }
    sink.Finish({});
  });
}

// The stream's task holds events and hands over what arrived together at
// once; nothing it holds waits while it waits for the vendor.
TEST(StreamSink, WhatOneReadBroughtIsDeliveredBeforeTheNextRead) {
  GatedBody body({"data: a\n\ndata: b\n\n", "data: c\n\n"});
  auto stream = Relayed(body);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 5s);
  auto recv = [&] {
    auto ev = stream.Recv(ctx);
    return ev ? ev->ContentDelta : std::string("(nothing)");
  };
  EXPECT_EQ(recv(), "a");
  EXPECT_EQ(recv(), "b");  // while the body still withholds the second read
  body.Allow(2);
  EXPECT_EQ(recv(), "c");
  auto usage = stream.Recv(ctx);
  ASSERT_TRUE(usage);
  EXPECT_EQ(usage->Kind, kUsage);
  auto done = stream.Recv(ctx);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->Kind, kDone);
}

// More events than the channel holds still arrive in order, all of them.
TEST(StreamSink, ManyEventsOfOneReadArriveInOrder) {
  std::string chunk;
  for (int i = 0; i < 500; ++i) chunk += "data: " + std::to_string(i) + "\n\n";
  GatedBody body({chunk});
  auto stream = Relayed(body);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 5s);
  int expected = 0;
  while (auto ev = stream.Recv(ctx)) {
    if (ev->Kind != kContentDelta) break;
    EXPECT_EQ(ev->ContentDelta, std::to_string(expected++));
  }
  EXPECT_EQ(expected, 500);
}

}  // namespace
}  // namespace kuv::provider
