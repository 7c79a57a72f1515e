// The numeric side of scoring a message with the Bayesian filter: the
// combination of 1,024 word counts (smoothing each word, the stable sort by
// strength, the products of the 150 strongest and the two chi-square
// values), and one chi-square value at its slowest (x near the mean of 300
// degrees, where the series needs the most rounds).
//
// Target: the combination is the part of a check's cost that does not grow
// with the word database, so it must stay small beside the lookups of the
// same words: at most 20 microseconds for 1,024 words in the Release build
// (about 10 measured: only the 150 strongest are sorted), and a chi-square
// value well under a microsecond (about 0.16).
//
// A smoke run (TOLVANE_BENCH_SMOKE=1) has the first size only.
#include <cstdint>
#include <random>
#include <vector>

#include "BenchMain.h"
#include "filtering/bayes/BayesianScoring.h"

namespace {

// Word counts as a message against a large database gives them: most words
// known with small counts, a few strong, some missing.
std::vector<TWordCounts> MessageWordCounts(int64_t words) {
  std::mt19937 random(42);
  std::geometric_distribution<int> count(0.2);
  std::uniform_int_distribution<int> kind(0, 9);
  std::vector<TWordCounts> result;
  for (int64_t i = 0; i < words; ++i) {
    const int k = kind(random);
    if (k == 0)
      result.push_back({false, 0, 0});
    else if (k == 1)
      result.push_back({true, double(20 + count(random)), 0});
    else
      result.push_back({true, double(count(random)), double(count(random))});
  }
  return result;
}

void CombineSizes(benchmark::internal::Benchmark* b) { BenchSizes(b, {1024, 150, 16}); }

}  // namespace

void BM_CombineWordProbabilities(benchmark::State& state) {
  const std::vector<TWordCounts> words = MessageWordCounts(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(CombineWordProbabilities(words, 50000, 120000, false));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CombineWordProbabilities)->Apply(CombineSizes);

void BM_ChiSquareProbability(benchmark::State& state) {
  double x = 295;
  for (auto _ : state) {
    benchmark::DoNotOptimize(ChiSquareProbability(x, 300));
    x = x == 295 ? 305 : 295;  // both sides of the mean: the series and the continued fraction
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ChiSquareProbability);
