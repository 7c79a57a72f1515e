// The expression evaluator on the texts account queries are rewritten into:
// one typical condition, and a chain of n such conditions joined by AND.
#include <cstdint>
#include <string>

#include "BenchMain.h"
#include "platform/Expression.h"

namespace {

// A condition as the rewriting leaves it: literals where the fields were.
const char kCondition[] = "( 'john.smith'  =  'john.smith' )  and  ( 1048576  >  524288 )  and  not ( 0  =  1 )";

void Evaluate(benchmark::State& state, const std::string& text) {
  int64_t value = 0;
  std::string error;
  for (auto _ : state) {
    if (!platform::EvaluateExpression(text, value, error)) {
      state.SkipWithError(error.c_str());
      return;
    }
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(state.iterations() * int64_t(text.size()));
}

void BM_EvaluateCondition(benchmark::State& state) { Evaluate(state, kCondition); }
BENCHMARK(BM_EvaluateCondition);

// n conditions: "c and c and ... c".
void BM_EvaluateConditionChain(benchmark::State& state) {
  std::string text = kCondition;
  for (int64_t i = 1; i < state.range(0); ++i) text += std::string("  and  ") + kCondition;
  Evaluate(state, text);
}
BENCHMARK(BM_EvaluateConditionChain)->Apply([](benchmark::internal::Benchmark* b) { BenchSizes(b, {10, 1000}); });

}  // namespace
