// Loading a rule folder: n generated rules (header, body, uri, rawbody,
// eval, exists and meta rules, each with a describe and a score line, some
// redefined) in ten numbered files and local.cf, read, compiled and swapped
// in as a new table.
//
// Target: loading 20,000 rules costs less than 12 times loading 2,000 (the
// name lookups of score and describe lines are hashed; the table grows
// geometrically).
//
// The previous table is dropped before each timed load, outside the timing:
// freeing a table (its compiled patterns above all) is the cost of the
// unload, paid by whoever releases the last snapshot, not of the load.
//
// The load also groups the pattern rules into sets and starts compiling
// them on a thread of their own (kept in a cache folder when one is named):
// the load is timed until the table is in use, and the rules are matched
// one by one until the sets are made. BM_LoadRuleFolder names no cache;
// BM_LoadRuleFolderCached names one, filled by a first load outside the
// timing, as a server's restart finds it. BM_LoadDebianRules loads Debian's
// rule files both ways (Arg 0 no cache, 1 cached); BM_LoadDebianRulesSets
// times the same until every set is made. Each timed load waits outside
// the timing for the sets of the one before, so no compile runs beside it.
// Target: loading Debian's rules at most twice the load before the sets.
//
// A smoke run (TOLVANE_BENCH_SMOKE=1) loads 200 rules.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "BenchMain.h"
#include "filtering/spamrules/SpamRuleTable.h"

namespace {

// The rule folder with n rules, made once per size.
std::string RuleFolder(int64_t n) {
  static std::map<int64_t, std::string> made;
  std::string& folder = made[n];
  if (!folder.empty()) return folder;
  const std::string base = MakeBenchTempFolder("bench-sa-rules");
  if (base.empty()) return folder;
  folder = base + "/rules-" + std::to_string(n);
  std::filesystem::create_directories(folder);
  const int64_t perFile = (n + 9) / 10;
  for (int file = 0; file < 10; ++file) {
    std::ofstream out(folder + "/" + std::to_string(file / 9 + 1) + std::to_string(file) + "_generated.cf");
    for (int64_t i = file * perFile; i < n && i < (file + 1) * perFile; ++i) {
      const std::string name = "GEN_RULE_" + std::to_string(i);
      const std::string w = "w" + std::to_string(i);
      switch (i % 8) {
        case 0: out << "header " << name << " Subject =~ /\\b" << w << "\\s+offer/i\n"; break;
        case 1: out << "body " << name << " /\\b(?:free|cheap) " << w << "\\b/i\n"; break;
        case 2: out << "uri " << name << " m{^https?://[^/]*\\." << w << "\\.example/}\n"; break;
        case 3: out << "rawbody " << name << " /<a href=\"" << w << "[^\"]*\">/s\n"; break;
        case 4: out << "header " << name << " eval:check_header_count_range('X-" << w << "', 2, 5)\n"; break;
        case 5: out << "header " << name << " exists:X-" << w << "\n"; break;
        case 6: out << "header " << name << " From:addr !~ /@" << w << "\\.test$/ [if-unset: none]\n"; break;
        default:
          out << "meta " << name << " (GEN_RULE_" << i - 7 << " && !GEN_RULE_" << i - 6 << ") || GEN_RULE_" << i - 5
              << "\n";
      }
      out << "describe " << name << " Generated rule number " << i << "\n";
      out << "score " << name << " " << (i % 5) << "." << (i % 10) << (i % 3 ? "" : " 0 1.5 2") << "\n";
    }
  }
  // local.cf: a redefinition and a new score for every tenth rule.
  std::ofstream local(folder + "/local.cf");
  local << "required_hits 5\ntrusted_networks 10/8 192.168.1.\n";
  for (int64_t i = 1; i < n; i += 10) {
    local << "body GEN_RULE_" << i << " /\\bredefined" << i << "\\b/\n";
    local << "score GEN_RULE_" << i << " 2.5 # adjusted\n";
  }
  return folder;
}

// Debian's rule files and the local.cf bench_SpamRun uses, copied once.
std::string DebianRuleFolder() {
  static std::string folder;
  if (!folder.empty()) return folder;
  const std::string base = MakeBenchTempFolder("bench-sa-debian-rules");
  if (base.empty()) return folder;
  for (const auto& e : std::filesystem::directory_iterator("/usr/share/spamassassin"))
    if (e.path().extension() == ".cf") std::filesystem::copy_file(e.path(), base + "/" + e.path().filename().string());
  std::ofstream(base + "/local.cf") << "use_bayes 0\nuse_surbl 0\nuse_rbl 0\nrequired_hits 5\n";
  folder = base;
  return folder;
}

// A fresh cache folder per call (an empty cache).
std::string NewCacheFolder() { return MakeBenchTempFolder("bench-sa-rule-cache"); }

void LoadFolder(benchmark::State& state, const std::string& folder, bool threadRegex, const std::string& cache,
                size_t expected, bool untilSets = false) {
  if (folder.empty()) {
    state.SkipWithError("no temporary folder");
    return;
  }
  // The cache's first fill, outside the timing.
  if (!cache.empty()) {
    LoadSpamAssassinRuleFolder(folder, false, true, threadRegex, cache);
    GetSpamAssassinRuleTable()->WaitForPatternSets();
  }
  size_t rules = 0;
  for (auto _ : state) {
    state.PauseTiming();
    GetSpamAssassinRuleTable()->WaitForPatternSets();
    ClearSpamAssassinRules();
    state.ResumeTiming();
    LoadSpamAssassinRuleFolder(folder, false, true, threadRegex, cache);
    if (untilSets) GetSpamAssassinRuleTable()->WaitForPatternSets();
    rules = GetSpamAssassinRuleTable()->rules.size();
  }
  GetSpamAssassinRuleTable()->WaitForPatternSets();
  if (expected != 0 && rules != expected) {
    const std::string why = "loaded " + std::to_string(rules) + " rules";
    state.SkipWithError(why.c_str());
  }
  state.SetItemsProcessed(state.iterations() * int64_t(rules));
  state.counters["rules"] = double(rules);
  ClearSpamAssassinRules();
}

void LoadRules(benchmark::State& state, bool threadRegex, bool cached = false) {
  LoadFolder(state, RuleFolder(state.range(0)), threadRegex, cached ? NewCacheFolder() : std::string(),
             size_t(state.range(0)));
}
// The whole load, patterns compiled.
void BM_LoadRuleFolder(benchmark::State& state) { LoadRules(state, false); }
BENCHMARK(BM_LoadRuleFolder)->Unit(benchmark::kMillisecond)->Apply([](benchmark::internal::Benchmark* b) {
  BenchSizes(b, {200, 2000, 20000});
});

// The reader alone: pattern texts kept, nothing compiled.
void BM_ReadRuleFolder(benchmark::State& state) { LoadRules(state, true); }
BENCHMARK(BM_ReadRuleFolder)->Unit(benchmark::kMillisecond)->Apply([](benchmark::internal::Benchmark* b) {
  BenchSizes(b, {200, 2000, 20000});
});

// The whole load with the compiled sets found in the cache.
void BM_LoadRuleFolderCached(benchmark::State& state) { LoadRules(state, false, true); }
BENCHMARK(BM_LoadRuleFolderCached)->Unit(benchmark::kMillisecond)->Apply([](benchmark::internal::Benchmark* b) {
  BenchSizes(b, {200, 2000, 20000});
});

// Debian's rule files: Arg 0 compiles every set, 1 finds them cached. Not
// in a smoke run: compiling the sets takes seconds.
void BM_LoadDebianRules(benchmark::State& state) {
  LoadFolder(state, DebianRuleFolder(), false, state.range(0) ? NewCacheFolder() : std::string(), 0);
}
void BM_LoadDebianRulesSets(benchmark::State& state) {
  LoadFolder(state, DebianRuleFolder(), false, state.range(0) ? NewCacheFolder() : std::string(), 0, true);
}
const bool kDebianRegistered = [] {
  if (!BenchSmoke()) {
    // A few rounds: each waits seconds for the round before's sets when
    // nothing is cached.
    benchmark::RegisterBenchmark("BM_LoadDebianRules", BM_LoadDebianRules)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(10)
        ->Arg(0)
        ->Arg(1);
    benchmark::RegisterBenchmark("BM_LoadDebianRulesSets", BM_LoadDebianRulesSets)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(3)
        ->Arg(0)
        ->Arg(1);
  }
  return true;
}();

}  // namespace
