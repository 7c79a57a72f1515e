// The Bayesian word database: loading a spam.db of 1,000,000 words beside
// python3 reading the same file into a dict (each line split at its TABs),
// the resident memory the loaded table holds per word, and the probability
// of a message of 1,024 words against databases of 10,000 and 1,000,000
// words.
//
// Targets: the load is no slower than Python's; at most 150 resident bytes
// per word; a message costs less than twice as much against 1,000,000 words
// as against 10,000 (the lookups go through a hash table).
//
// A smoke run (TOLVANE_BENCH_SMOKE=1) has 1,000 words and starts no Python.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "BenchMain.h"
#include "BenchProcess.h"
#include "filtering/antispam/BayesianFilter.h"
#include "filtering/bayes/WordDatabase.h"
#include "filtering/settings/AntispamSettings.h"
#include "platform/Process.h"

namespace {

constexpr int64_t kFullWords = 1000000;
constexpr int64_t kSmokeWords = 1000;
constexpr int64_t kSmallWords = 10000;
constexpr size_t kMessageWords = 1024;

// The i-th word of a database: i in four base-36 digits (unique up to
// 1,679,616), then 0 to 8 letters, so 4 to 12 bytes.
std::string WordOf(int64_t i) {
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string w;
  for (int k = 0, v = int(i); k < 4; ++k, v /= 36) w += kChars[v % 36];
  uint64_t x = uint64_t(i) * 2654435761u + 12345;
  for (size_t pad = x % 9; pad > 0; --pad, x /= 7) w += kChars[x % 26];
  return w;
}

// spam.db of words words in a folder of its own, made once per size.
const std::string& DatabaseFile(int64_t words) {
  static std::map<int64_t, std::string> files;
  auto it = files.find(words);
  if (it != files.end()) return it->second;
  const std::string folder = MakeBenchTempFolder("worddb");
  const std::string file = folder + "/spam-" + std::to_string(words) + ".db";
  std::mt19937 rng{uint32_t(words)};
  std::ofstream out(file, std::ios::binary);
  out << words << "\t5000\t7000\t2026/12/01\tbenchmark words\r\n";
  for (int64_t i = 0; i < words; ++i)
    out << WordOf(i) << "\t" << 46000 + rng() % 300 << "\t" << rng() % 200 << "\t" << rng() % 200 << "\r\n";
  return files.emplace(words, file).first->second;
}

int64_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  int64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * int64_t(sysconf(_SC_PAGESIZE));
}

void BM_LoadWordDatabase(benchmark::State& state) {
  const int64_t words = state.range(0);
  const std::string& file = DatabaseFile(words);
  double residentPerWord = 0, heldPerWord = 0;
  for (auto _ : state) {
    const int64_t before = ResidentBytes();
    auto db = std::make_unique<TDBWordList>();
    db->LoadWordDatabase(file, false);
    state.PauseTiming();
    if (int64_t(db->WordCount()) != words) {
      state.SkipWithError("words missing");
      break;
    }
    // The largest growth seen: a later load may reuse pages an earlier one freed.
    residentPerWord = std::max(residentPerWord, double(ResidentBytes() - before) / double(words));
    heldPerWord = double(db->HeldBytes()) / double(words);
    db.reset();
    state.ResumeTiming();
  }
  state.counters["resident_bytes_per_word"] = residentPerWord;
  state.counters["table_bytes_per_word"] = heldPerWord;
  state.SetItemsProcessed(state.iterations() * words);
}
BENCHMARK(BM_LoadWordDatabase)
    ->Apply([](benchmark::internal::Benchmark* b) { BenchSizes(b, {BenchSmoke() ? kSmokeWords : kFullWords}); })
    ->Unit(benchmark::kMillisecond);

// python3 reads the file into a dict: word -> the other fields.
constexpr const char* kPythonLoad = R"PY(
import sys, time
start = time.perf_counter()
table = {}
with open(sys.argv[1], "rb") as f:
    header = f.readline()
    for line in f:
        fields = line.rstrip(b"\r\n").split(b"\t")
        table[fields[0].lower()] = fields[1:]
took = time.perf_counter() - start
if len(table) < 2: sys.exit(1)
print(took)
)PY";

void BM_PythonLoadWordDatabase(benchmark::State& state) {
  const std::string& file = DatabaseFile(state.range(0));
  for (auto _ : state) {
    const double seconds = benchprocess::PythonSeconds(kPythonLoad, {file});
    if (seconds < 0) {
      state.SkipWithError("python3 failed");
      break;
    }
    state.SetIterationTime(seconds);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
// Not in smoke runs: no Python there.
const bool kPythonLoadRegistered = [] {
  if (!BenchSmoke())
    benchmark::RegisterBenchmark("BM_PythonLoadWordDatabase", BM_PythonLoadWordDatabase)
        ->Arg(kFullWords)
        ->UseManualTime()
        ->Iterations(3)
        ->Unit(benchmark::kMillisecond);
  return true;
}();

// A message of 1,024 words against a database: three in four in the
// database (spread over all of it), the rest missing; the companion off.
void BM_ComputeBayesianProbability(benchmark::State& state) {
  const int64_t words = state.range(0);
  static std::map<int64_t, std::unique_ptr<TDBWordList>> databases;
  std::unique_ptr<TDBWordList>& db = databases[words];
  if (!db) {
    db = std::make_unique<TDBWordList>();
    db->LoadWordDatabase(DatabaseFile(words), false);
  }
  std::mt19937 rng(42);
  TWordList list;
  for (size_t i = 0; i < kMessageWords; ++i)
    list.words.push_back(i % 4 == 3 ? "missing" + std::to_string(i) : WordOf(int64_t(rng() % uint64_t(words))));
  double p = 0;
  for (auto _ : state) {
    ComputeBayesianProbability(&list, db.get(), p);
    benchmark::DoNotOptimize(p);
  }
  state.SetItemsProcessed(state.iterations() * int64_t(kMessageWords));
}
BENCHMARK(BM_ComputeBayesianProbability)
    ->Apply([](benchmark::internal::Benchmark* b) {
      BenchSizes(b, {BenchSmoke() ? kSmokeWords : kSmallWords, kFullWords});
    })
    ->Unit(benchmark::kMicrosecond);

}  // namespace
