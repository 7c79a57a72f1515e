// The rule run over messages: Debian's spamassassin rule files (network
// tests off) over 1,000 generated messages of 2 to 50 KB (plain, HTML,
// multipart), on one thread and on four; and, when scripts/bench.sh has
// started spamd (TOLVANE_SPAMD_PORT), spamc over the same files.
//
// Targets: one thread scores at least 40 times the messages per second of
// spamc against "spamd -L --max-children 1" (each text scanned once for
// the pattern rules that read it); four threads at least 3 times one
// thread on 4 cores. The compiled pattern sets are kept in a cache folder
// filled by the first load, outside the timing.
//
// A smoke run (TOLVANE_BENCH_SMOKE=1): 10 messages, 200 generated rules, no
// spamd.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "BenchMain.h"
#include "BenchProcess.h"
#include "filtering/spamrules/SpamRuleRun.h"
#include "filtering/spamrules/SpamRuleTable.h"
#include "support/SpamRunCorpus.h"

namespace {

// The message files, made once: sizes 2 to 50 KB, a third each plain, HTML
// and multipart.
const std::vector<std::string>& Messages() {
  static std::vector<std::string> files;
  if (!files.empty()) return files;
  const std::string folder = MakeBenchTempFolder("bench-sa-run");
  if (folder.empty()) return files;
  testsupport::TSpamRunCorpus corpus;
  const int count = BenchSmoke() ? 10 : 1000;
  for (int i = 0; i < count; ++i) {
    const std::string m = corpus.Next();
    const std::string file = folder + "/m" + std::to_string(i) + ".eml";
    std::ofstream(file, std::ios::binary) << m;
    files.push_back(file);
  }
  return files;
}

// The rule folder: Debian's rule files (a smoke run: 200 generated rules)
// and a local.cf turning the network tests and Bayes off.
std::string RuleFolder() {
  static std::string folder;
  if (!folder.empty()) return folder;
  const std::string base = MakeBenchTempFolder("bench-sa-run-rules");
  if (base.empty()) return folder;
  folder = base;
  if (BenchSmoke()) {
    std::ofstream out(folder + "/20_generated.cf");
    for (int i = 0; i < 200; ++i) {
      const std::string name = "GEN_" + std::to_string(i), w = testsupport::kSpamRunWords[i % 20];
      switch (i % 4) {
        case 0: out << "body " << name << " /\\b" << w << " " << testsupport::kSpamRunWords[(i / 4) % 20] << "\\b/i\n"; break;
        case 1: out << "header " << name << " Subject =~ /" << w << "/i\n"; break;
        case 2: out << "uri " << name << " /shop" << i % 9 << "\\.example/\n"; break;
        default: out << "meta " << name << " (GEN_" << i - 3 << " && GEN_" << i - 2 << ")\n";
      }
    }
  } else {
    for (const auto& e : std::filesystem::directory_iterator("/usr/share/spamassassin"))
      if (e.path().extension() == ".cf")
        std::filesystem::copy_file(e.path(), folder + "/" + e.path().filename().string());
  }
  std::ofstream(folder + "/local.cf") << "use_bayes 0\nuse_surbl 0\nuse_rbl 0\nrequired_hits 5\n";
  return folder;
}

// The compiled pattern sets' cache, as a server keeps it.
const std::string& CacheFolder() {
  static const std::string folder = MakeBenchTempFolder("bench-sa-run-cache");
  return folder;
}

void BM_ScoreMessages(benchmark::State& state) {
  const std::vector<std::string>& files = Messages();
  if (state.thread_index() == 0) {
    // Timed once the sets are made, as a server runs after its first load.
    LoadSpamAssassinRuleFolder(RuleFolder(), false, true, false, CacheFolder());
    GetSpamAssassinRuleTable()->WaitForPatternSets();
  }
  if (files.empty() || GetSpamAssassinRuleTable()->rules.empty()) {
    state.SkipWithError("no messages or no rules");
    return;
  }
  size_t next = size_t(state.thread_index());
  double total = 0;
  for (auto _ : state) {
    TSAMessageRecord record;
    total += RunSpamAssassinRules(files[next % files.size()], TSAProcessParams{}, false, record);
    next += size_t(state.threads());
  }
  benchmark::DoNotOptimize(total);
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) state.counters["rules"] = double(GetSpamAssassinRuleTable()->rules.size());
}
BENCHMARK(BM_ScoreMessages)->Unit(benchmark::kMillisecond)->UseRealTime()->Threads(1)->Threads(4);

// spamc against the spamd that scripts/bench.sh started, one message a run.
void BM_Spamc(benchmark::State& state) {
  const char* port = std::getenv("TOLVANE_SPAMD_PORT");
  if (!port) {
    state.SkipWithError("no spamd (scripts/bench.sh starts one)");
    return;
  }
  const std::vector<std::string>& files = Messages();
  const std::string out = files.empty() ? std::string() : files[0] + ".spamc";
  size_t next = 0;
  for (auto _ : state) {
    const std::string& file = files[next++ % files.size()];
    const double s = benchprocess::ProcessSeconds(
        {"/bin/sh", "-c", std::string("spamc -d 127.0.0.1 -p ") + port + " -c < '" + file + "' || true"}, out);
    if (s < 0) {
      state.SkipWithError("spamc failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
// Not registered in a smoke run (no Perl there).
[[maybe_unused]] const bool kSpamcRegistered =
    !BenchSmoke() &&
    (benchmark::RegisterBenchmark("BM_Spamc", BM_Spamc)->Unit(benchmark::kMillisecond)->UseRealTime(), true);

}  // namespace
