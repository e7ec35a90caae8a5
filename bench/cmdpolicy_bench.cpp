// The command policy's check of lines that nest or repeat what its reader
// counts (braces, brackets, parentheses inside quotes, commas): the time
// per byte stays flat as the line grows to the longest it reads, so no line
// it accepts costs more than a reading.
#include <benchmark/benchmark.h>

#include <string>

#include "cmdpolicy/policy.h"

namespace {

using kuv::cmdpolicy::Policy;

std::string Line(int shape, size_t n) {
  switch (shape) {
    case 0: return "echo " + std::string(n, '{');
    case 1: return "echo " + std::string(n / 2, '{') + std::string(n / 2, '}');
    case 2: return "echo " + std::string(n / 2, 'a') + std::string(n / 2, ',');
    case 3: return "echo '" + std::string(n, '(') + "'";
    case 4: return "echo " + std::string(n, '[') + " x";
    default: return "x" + std::string(n, '[') + "=1";
  }
}

template <int Shape>
void BM_CheckHostileLine(benchmark::State& state) {
  const Policy deny{"denylist", "", kuv::cmdpolicy::DefaultDenied(), "deny"};
  const std::string line = Line(Shape, static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(deny.Check(line));
  state.SetComplexityN(state.range(0));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
}

// Each shape from 1 KiB to just under the longest line the policy reads.
constexpr int64_t kLongest = static_cast<int64_t>(kuv::cmdpolicy::kMaxLine) - 64;
BENCHMARK_TEMPLATE(BM_CheckHostileLine, 0)->RangeMultiplier(4)->Range(1024, kLongest)->Complexity(benchmark::oN);
BENCHMARK_TEMPLATE(BM_CheckHostileLine, 1)->RangeMultiplier(4)->Range(1024, kLongest)->Complexity(benchmark::oN);
BENCHMARK_TEMPLATE(BM_CheckHostileLine, 2)->RangeMultiplier(4)->Range(1024, kLongest)->Complexity(benchmark::oN);
BENCHMARK_TEMPLATE(BM_CheckHostileLine, 3)->RangeMultiplier(4)->Range(1024, kLongest)->Complexity(benchmark::oN);
BENCHMARK_TEMPLATE(BM_CheckHostileLine, 4)->RangeMultiplier(4)->Range(1024, kLongest)->Complexity(benchmark::oN);
BENCHMARK_TEMPLATE(BM_CheckHostileLine, 5)->RangeMultiplier(4)->Range(1024, kLongest)->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();
