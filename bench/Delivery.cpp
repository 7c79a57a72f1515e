// Message delivery: the delivery-loop guard of a run that has already
// delivered n addresses (one more address checked and added each
// iteration, the list rebuilt outside the timing now and then so it stays
// near n).
#include <string>
#include <vector>

#include "BenchMain.h"
#include "delivery/SMTPUnit.h"

namespace {

void ListSizes(benchmark::internal::Benchmark* b) { BenchSizes(b, {100, 10000}); }

std::string Address(int64_t i) { return "user" + std::to_string(i) + "@example" + std::to_string(i % 50) + ".com"; }

void BM_CheckDeliveryLoop(benchmark::State& state) {
  const int64_t n = state.range(0);
  auto fill = [&](TDeliveryLoopGuard& guard) {
    for (int64_t i = 0; i < n; ++i) CheckDeliveryLoop(Address(i), &guard);
  };
  TDeliveryLoopGuard guard;
  fill(guard);
  // Probes: every other one already listed (a loop), the rest new.
  std::vector<std::string> probes;
  for (int64_t i = 0; i < 1000; ++i) probes.push_back(i % 2 ? Address(i * 7 % n) : Address(n + i));
  size_t next = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(CheckDeliveryLoop(probes[next], &guard));
    if (++next == probes.size()) {
      next = 0;
      state.PauseTiming();
      guard = TDeliveryLoopGuard();
      fill(guard);
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CheckDeliveryLoop)->Apply(ListSizes);

}  // namespace
