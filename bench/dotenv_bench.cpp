// Reading a `.env` into the environment: the time per line stays flat as
// the file grows (a setenv per line made it grow with the environment).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "config/dotenv.h"

namespace {

std::string MakeFile(int64_t lines) {
  const std::string path = "/tmp/kuv-dotenv-bench-" + std::to_string(::getpid()) + "-" + std::to_string(lines);
  std::ofstream f(path);
  for (int64_t i = 0; i < lines; ++i) f << "KUV_BENCH_" << i << "=value-" << i << "\n";
  return path;
}

void BM_ApplyDotenv(benchmark::State& state) {
  const std::string path = MakeFile(state.range(0));
  char** const before = environ;
  for (auto _ : state) {
    auto applied = kuv::config::ApplyDotenv(path);
    if (!applied) state.SkipWithError(applied.error().Message().c_str());
    state.PauseTiming();
    environ = before;  // the next round adds every variable again
    state.ResumeTiming();
  }
  state.SetComplexityN(state.range(0));
  std::remove(path.c_str());
}

// A fixed, small number of rounds: the environment tables a round adds
// stay allocated for the life of the process.
BENCHMARK(BM_ApplyDotenv)->RangeMultiplier(10)->Range(1000, 100000)->Iterations(5)->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();
