// The content-filter stage over generated messages: 200 active filters
// (subject tests, body tests, regular expressions on the body), each adding
// a score and going on, over 1,000 messages of 2 to 12 KB; and, when
// scripts/bench.sh has started a spamd holding the same 200 tests as rules
// and nothing else (TOLVANE_CF_SPAMD_PORT), spamc over the same files.
//
// Target: the stage handles at least 5 times the messages per second of
// spamc against that spamd.
//
// scripts/bench.sh gets the rule file from this program: with
// TOLVANE_WRITE_CF_RULES=FILE in the environment it writes the rules to FILE
// and exits before any benchmark runs.
// A smoke run (TOLVANE_BENCH_SMOKE=1): 10 filters, 10 messages, no spamd.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "BenchMain.h"
#include "BenchProcess.h"
#include "core/NeighbourHooks.h"
#include "core/SMTPConnectionLayout.h"
#include "filtering/content/ContentFilterStage.h"
#include "support/MessageFileNames.h"

namespace {

const char* const kStageWords[] = {"offer", "cheap", "meeting", "report", "free", "watches", "project",
                                   "money", "friend", "invoice", "click", "deal", "quarterly", "notice",
                                   "account", "update", "winner", "schedule", "shipping", "discount"};

size_t FilterCount() { return BenchSmoke() ? 10 : 200; }
size_t MessageCount() { return BenchSmoke() ? 10 : 1000; }

// Test i: kind (0 subject, 1 body, 2 body regular expression) and its text.
struct TStageTest {
  int kind;
  std::string text;
};

TStageTest StageTest(size_t i) {
  const std::string word = kStageWords[i % 20];
  const std::string tag = word + std::to_string(i / 20);
  switch (i % 3) {
    case 0: return {0, tag};
    case 1: return {1, tag};
    default: return {2, word + "[0-9]+x" + std::to_string(i % 7)};
  }
}

TContentFilters StageFilters() {
  TContentFilters filters;
  for (size_t i = 0; i < FilterCount(); ++i) {
    const TStageTest t = StageTest(i);
    TContentFilterItem f;
    f.active = true;
    f.title = "T" + std::to_string(i);
    TContentFilterCondition c;
    c.headerType = t.kind == 0 ? 2 : 6;  // subject, body
    c.containType = t.kind == 2 ? 10 : 4;  // regular expression, contains
    c.contain = t.text;
    f.conditions.push_back(c);
    f.actions.score = 10;
    f.actions.continueFilters = true;
    filters.push_back(f);
  }
  return filters;
}

// The same tests as rules of the other engine, and nothing else.
std::string SpamdRules() {
  std::string out = "loadplugin Mail::SpamAssassin::Plugin::Check\nuse_bayes 0\nrequired_score 5\n";
  for (size_t i = 0; i < FilterCount(); ++i) {
    const TStageTest t = StageTest(i);
    const std::string name = "CF_T" + std::to_string(i);
    if (t.kind == 0) out += "header " + name + " Subject =~ /\\Q" + t.text + "\\E/i\n";
    else if (t.kind == 1) out += "body " + name + " /\\Q" + t.text + "\\E/i\n";
    else out += "body " + name + " /" + t.text + "/i\n";
    out += "score " + name + " 0.1\n";
  }
  return out;
}

[[maybe_unused]] const bool kRulesWritten = [] {
  if (const char* file = std::getenv("TOLVANE_WRITE_CF_RULES")) {
    std::ofstream(file) << SpamdRules();
    std::exit(0);
  }
  return true;
}();

const std::vector<std::string>& StageMessages() {
  static std::vector<std::string> files;
  if (!files.empty()) return files;
  static const std::string folder = MakeBenchTempFolder("tolvane-bench-cfstage");
  std::mt19937 random(7);
  for (size_t n = 0; n < MessageCount(); ++n) {
    auto word = [&] { return std::string(kStageWords[random() % 20]); };
    std::string body;
    const size_t size = 2000 + random() % 10000;
    while (body.size() < size) {
      std::string line;
      for (int w = 0; w < 10; ++w) line += word() + (random() % 9 == 0 ? std::to_string(random() % 12) : "") + " ";
      if (random() % 5 == 0) line += word() + std::to_string(random() % 100) + "x" + std::to_string(random() % 7);
      body += line + "\r\n";
    }
    const std::string file = folder + "/m" + std::to_string(n) + ".eml";
    std::ofstream(file, std::ios::binary) << "From: sender@example.com\r\nTo: someone@example.org\r\nSubject: "
                                          << word() << std::to_string(random() % 12) << " " << word()
                                          << "\r\nMessage-ID: <" << n << "@example.com>\r\n\r\n"
                                          << body;
    files.push_back(file);
  }
  return files;
}

void BM_ApplyContentFilters(benchmark::State& state) {
  const std::vector<std::string>& files = StageMessages();
  SetServerContentFilters(StageFilters());
  std::vector<uint8_t> image(kSMTPConnectionSize, 0);
  const platform::RecordSpan rec(image.data(), image.size());
  size_t next = 0;
  int64_t score = 0;
  for (auto _ : state) {
    std::fill(image.begin(), image.end(), 0);
    TSMTPConnectionLayout::kMessageFile.Set(rec, TMessageFileTestNames::Path(files[next++ % files.size()]));
    TSMTPConnectionLayout::kSender.Set(rec, "<sender@example.com>");
    std::string reply;
    bool custom = false;
    ApplyContentFilters(image.data(), reply, custom, nullptr);
    score += TSMTPConnectionLayout::kSpamScore.Get(rec);
  }
  benchmark::DoNotOptimize(score);
  state.counters["filters"] = double(FilterCount());
  state.counters["mean_score"] = double(score) / double(state.iterations());
  state.SetItemsProcessed(state.iterations());
  SetServerContentFilters({});
}
BENCHMARK(BM_ApplyContentFilters)->Unit(benchmark::kMillisecond)->UseRealTime();

// spamc against the spamd with the same rules, one message a run.
void BM_SpamcSameRules(benchmark::State& state) {
  const char* port = std::getenv("TOLVANE_CF_SPAMD_PORT");
  if (!port) {
    state.SkipWithError("no spamd with the filter rules (scripts/bench.sh starts one)");
    return;
  }
  const std::vector<std::string>& files = StageMessages();
  const std::string out = files[0] + ".spamc";
  size_t next = 0;
  for (auto _ : state) {
    const std::string& file = files[next++ % files.size()];
    if (benchprocess::ProcessSeconds(
            {"/bin/sh", "-c", std::string("spamc -d 127.0.0.1 -p ") + port + " -c < '" + file + "' || true"}, out) < 0) {
      state.SkipWithError("spamc failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
[[maybe_unused]] const bool kSpamcSameRulesRegistered =
    !BenchSmoke() &&
    (benchmark::RegisterBenchmark("BM_SpamcSameRules", BM_SpamcSameRules)->Unit(benchmark::kMillisecond)->UseRealTime(),
     true);

}  // namespace
