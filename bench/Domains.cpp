// Domain list lookups: FindDomainIndex hits and misses among 100 and 10,000
// domains. A lookup is a hash probe, so both should cost about the same at
// either size.
#include <string>
#include <vector>

#include "BenchMain.h"
#include "core/DomainUnit.h"

namespace {

std::vector<std::string> MakeNames(int64_t n, const std::string& prefix) {
  std::vector<std::string> names;
  names.reserve(size_t(n));
  for (int64_t i = 0; i < n; ++i) names.push_back(prefix + std::to_string(i) + ".example.com");
  return names;
}

// Puts a list of n domains in place as if loaded from domains.cfg.
void LoadList(int64_t n) {
  std::string image;
  for (const std::string& name : MakeNames(n, "domain")) {
    std::string item(kDomainListItemSize, '\0');
    item[0] = char(name.size());
    item.replace(1, name.size(), name);
    image += item;
  }
  SetDomainListImageForTest(image, true);
}

void SizeArgs(benchmark::internal::Benchmark* b) { BenchSizes(b, {100, 10000}); }

void BM_FindDomainIndexHit(benchmark::State& state) {
  LoadList(state.range(0));
  const auto probes = MakeNames(state.range(0), "DOMAIN");  // found without case
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(FindDomainIndex(probes[i]));
    if (++i == probes.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
  SetDomainListImageForTest("", false);
}
BENCHMARK(BM_FindDomainIndexHit)->Apply(SizeArgs);

void BM_FindDomainIndexMiss(benchmark::State& state) {
  LoadList(state.range(0));
  const auto probes = MakeNames(state.range(0), "nobody");
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(FindDomainIndex(probes[i]));
    if (++i == probes.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
  SetDomainListImageForTest("", false);
}
BENCHMARK(BM_FindDomainIndexMiss)->Apply(SizeArgs);

}  // namespace
