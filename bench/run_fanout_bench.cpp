// A run's fan-out, measured beside floors taken in the same process:
//
//   FanOut/threads:N  10,000 listeners on one run, their coroutines on N I/O
//                     threads; frames delivered per second, and the time per
//                     delivered frame against one bare channel send/receive.
//   KeptFrame         the heap a run keeps per frame against the frame's
//                     encoded size.
//   EncodeDelta       encoding a delta frame against appending the same
//                     bytes without escaping.
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>

#include "chat/frame.h"
#include "run/listen.h"
#include "run/run.h"

namespace {

// A benchmark whose writes fail measures nothing: stop at once.
void Must(const kuv::base::Result<>& r) {
  if (!r) {
    std::fprintf(stderr, "write failed: %s\n", r.error().Message().c_str());
    std::abort();
  }
}

// Heap bytes in use, counted by the replaced allocation functions below.
std::atomic<int64_t> live_bytes{0};

}  // namespace

void* operator new(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  live_bytes.fetch_add(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  return p;
}
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  live_bytes.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace kuv::run {
namespace {

namespace net = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr int kListeners = 10000;
constexpr int kFramesPerTurn = 200;  // within a listener's room, so nobody is cut off
const std::string kText(64, 'x');

chat::Frame Delta() {
  chat::Frame f;
  f.Type = std::string(chat::kDelta);
  f.Message = base::Json(kText);
  f.Index = 1234;
  return f;
}

// The answer that ends the turn: the last delta's text as a result.
chat::Frame Answer() {
  chat::Frame f = Delta();
  f.Type = std::string(chat::kResult);
  f.Final = true;
  return f;
}

// Nanoseconds per item handed through a bare Asio channel, one sender and
// one receiver coroutine on one thread.
double ChannelFloorNs() {
  static const double floor = [] {
    constexpr int kItems = 200000;
    net::io_context ioc;
    net::experimental::concurrent_channel<void(boost::system::error_code, int)> ch(ioc, 64);
    net::co_spawn(
        ioc,
        [&]() -> net::awaitable<void> {
          for (int i = 0; i < kItems; ++i) co_await ch.async_send(boost::system::error_code{}, i, net::use_awaitable);
        },
        net::detached);
    int64_t sum = 0;
    net::co_spawn(
        ioc,
        [&]() -> net::awaitable<void> {
          for (int i = 0; i < kItems; ++i) sum += co_await ch.async_receive(net::use_awaitable);
        },
        net::detached);
    const auto start = Clock::now();
    ioc.run();
    benchmark::DoNotOptimize(sum);
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kItems;
  }();
  return floor;
}

net::awaitable<void> Listen(Subscription sub, std::atomic<int64_t>& delivered) {
  int64_t n = 0;
  while (co_await AsyncPop(sub)) ++n;
  delivered.fetch_add(n, std::memory_order_relaxed);
}

void FanOut(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  const double floor_ns = ChannelFloorNs();
  int64_t total = 0;
  double seconds = 0;
  for (auto _ : state) {
    auto run = Run::New("run_bench", 1, 2, 3, nullptr);
    net::io_context ioc(threads);
    std::atomic<int64_t> delivered{0};
    for (int i = 0; i < kListeners; ++i) {
      net::co_spawn(ioc, Listen(run->Subscribe(-1), delivered), net::detached);
    }
    // Every listener reaches its first wait before the turn writes.
    ioc.poll();
    std::vector<std::thread> io;
    const auto start = Clock::now();
    for (int t = 0; t < threads; ++t) io.emplace_back([&] { ioc.run(); });
    for (int i = 0; i < kFramesPerTurn; ++i) Must(run->Write(Delta()));
    Must(run->Write(Answer()));
    for (auto& t : io) t.join();
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(took);
    seconds += took;
    total += delivered.load();
    if (delivered.load() != int64_t{kListeners} * (kFramesPerTurn + 1)) state.SkipWithError("frames were lost");
  }
  const double per_frame_ns = seconds * 1e9 / static_cast<double>(total);
  state.counters["frames_per_s"] = benchmark::Counter(static_cast<double>(total) / seconds);
  state.counters["ns_per_frame"] = per_frame_ns;
  state.counters["floor_channel_ns"] = floor_ns;
  state.counters["ratio_to_floor"] = per_frame_ns / floor_ns;
}
BENCHMARK(FanOut)->Arg(1)->Arg(4)->ArgName("threads")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void KeptFrame(benchmark::State& state) {
  constexpr int kFrames = 10000;
  const auto encoded = chat::EncodeFrame(Delta());
  const double encoded_size = static_cast<double>(encoded->size());
  double per_frame = 0;
  for (auto _ : state) {
    const chat::Frame frame = Delta();
    auto run = Run::New("run_bench", 1, 2, 3, nullptr);
    const int64_t before = live_bytes.load();
    for (int i = 0; i < kFrames; ++i) Must(run->Write(frame));
    per_frame = static_cast<double>(live_bytes.load() - before) / kFrames;
  }
  state.counters["bytes_per_frame"] = per_frame;
  state.counters["floor_encoded_bytes"] = encoded_size;
  state.counters["ratio_to_floor"] = per_frame / encoded_size;
}
BENCHMARK(KeptFrame)->Unit(benchmark::kMillisecond)->Iterations(3);

// The same bytes as the delta frame's encoding, appended as they are.
std::string PlainAppend(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 64);
  out += R"({"type":"delta","final":false,"message":")";
  out += text;
  out += R"(","index":1234})";
  return out;
}

double PlainAppendNs() {
  static const double floor = [] {
    constexpr int kRounds = 1000000;
    const auto start = Clock::now();
    for (int i = 0; i < kRounds; ++i) benchmark::DoNotOptimize(PlainAppend(kText));
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kRounds;
  }();
  return floor;
}

void EncodeDelta(benchmark::State& state) {
  const double floor_ns = PlainAppendNs();
  const chat::Frame frame = Delta();
  if (*chat::EncodeFrame(frame) != PlainAppend(kText)) state.SkipWithError("the floor writes other bytes");
  const auto start = Clock::now();
  int64_t n = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(chat::EncodeFrame(frame));
    ++n;
  }
  const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / static_cast<double>(n);
  state.counters["floor_append_ns"] = floor_ns;
  state.counters["ratio_to_floor"] = ns / floor_ns;
}
BENCHMARK(EncodeDelta);

}  // namespace
}  // namespace kuv::run

BENCHMARK_MAIN();
