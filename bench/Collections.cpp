// Hash table and expiring collection: add, lookup hit and miss, and the
// sweep of the expiring collection (eviction at the limit, expiry).
#include <string>
#include <vector>

#include "BenchMain.h"
#include "foundation/ObjectCollection.h"
#include "foundation/hashtable.h"
#include "platform/Clock.h"

namespace {

struct Value : TObject {};
struct Entry : TExpireObject {};

std::vector<std::string> MakeKeys(int64_t n, const std::string& prefix) {
  std::vector<std::string> keys;
  keys.reserve(size_t(n));
  for (int64_t i = 0; i < n; ++i) keys.push_back(prefix + std::to_string(i) + ".example.com");
  return keys;
}

void SizeArgs(benchmark::internal::Benchmark* b) { BenchSizes(b, {100, 100000}); }

// Fills a new map with n keys (building and freeing the map included).
void BM_StringHashAdd(benchmark::State& state) {
  auto keys = MakeKeys(state.range(0), "User");
  Value v;
  for (auto _ : state) {
    tStringHash map(false, 10);
    for (const auto& k : keys) map.Put(k, &v);
    benchmark::DoNotOptimize(map.Count());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_StringHashAdd)->Apply(SizeArgs);

// Lookups among state.range(0) keys named "User<n>", probing with keys made
// from probePrefix.
void StringHashLookup(benchmark::State& state, const char* probePrefix) {
  auto keys = MakeKeys(state.range(0), "User");
  auto probes = MakeKeys(state.range(0), probePrefix);
  Value v;
  tStringHash map(false, 10);
  for (const auto& k : keys) map.Put(k, &v);
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(map.Get(probes[i]));
    if (++i == probes.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_StringHashLookupHit(benchmark::State& state) { StringHashLookup(state, "USER"); }  // found without case
BENCHMARK(BM_StringHashLookupHit)->Apply(SizeArgs);

void BM_StringHashLookupMiss(benchmark::State& state) { StringHashLookup(state, "Nobody"); }
BENCHMARK(BM_StringHashLookupMiss)->Apply(SizeArgs);

// Add to a full cache: every Add evicts the oldest entry (and checks for
// expired ones first).
void BM_ExpireAddAtLimit(benchmark::State& state) {
  TExpireHashObjectCollection cache;
  cache.limit = int32_t(state.range(0));
  cache.expiry = 15;
  int64_t next = 0;
  for (; next < state.range(0); ++next) {
    auto* e = new Entry;
    e->Touch();
    cache.Add("k" + std::to_string(next), e);
  }
  for (auto _ : state) {
    auto* e = new Entry;
    e->Touch();
    cache.Add("k" + std::to_string(next++), e);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ExpireAddAtLimit)->Apply(SizeArgs);

void BM_ExpireLookup(benchmark::State& state, const char* probePrefix) {
  auto keys = MakeKeys(state.range(0), "User");
  auto probes = MakeKeys(state.range(0), probePrefix);
  TExpireHashObjectCollection cache;
  cache.limit = int32_t(state.range(0));
  for (const auto& k : keys) {
    auto* e = new Entry;
    e->Touch();
    cache.Add(k, e);
  }
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(cache.Get(probes[i]));
    if (++i == probes.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(BM_ExpireLookup, hit, "user")->Apply(SizeArgs);
BENCHMARK_CAPTURE(BM_ExpireLookup, miss, "Nobody")->Apply(SizeArgs);

// One sweep that expires every entry of a full cache (filling is not timed).
void BM_ExpireSweepAll(benchmark::State& state) {
  platform::FakeClock clock(1710000000LL * 1000000);
  platform::ScopedClock scoped(clock);
  auto keys = MakeKeys(state.range(0), "User");
  for (auto _ : state) {
    state.PauseTiming();
    TExpireHashObjectCollection cache;
    cache.expiry = 15;
    for (const auto& k : keys) {
      auto* e = new Entry;
      e->Touch();
      cache.Add(k, e);
    }
    clock.Advance(40 * 1000000);
    state.ResumeTiming();
    cache.Sweep();
    benchmark::DoNotOptimize(cache.Count());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ExpireSweepAll)->Apply(SizeArgs);

}  // namespace
