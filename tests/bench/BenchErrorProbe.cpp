// A benchmark program for the test of the benchmarks' exit code: two quick
// benchmarks; with TOLVANE_BENCH_PROBE_ERROR=1 the second reports an error.
#include <cstdlib>
#include <cstring>

#include "BenchMain.h"

namespace {

void BM_ProbeFine(benchmark::State& state) {
  int64_t sum = 0;
  for (auto _ : state) benchmark::DoNotOptimize(sum += 1);
}
BENCHMARK(BM_ProbeFine);

void BM_ProbeMayFail(benchmark::State& state) {
  const char* planted = std::getenv("TOLVANE_BENCH_PROBE_ERROR");
  for (auto _ : state) {
    if (planted && std::strcmp(planted, "1") == 0) {
      state.SkipWithError("the planted error");
      break;
    }
  }
}
BENCHMARK(BM_ProbeMayFail);

}  // namespace
