// The rules stage over one large message whose every body line makes a
// backtracking pattern run to its limit, against that pattern and against
// ordinary rules (body and header texts and patterns that match nothing, so
// every line is tested). Each run is one message's run: a fresh record of
// stopped matches, as the incoming pipeline sets. The counter "refusals" is
// how many matches stopped at their own bound.
//
// Target: the backtracking rule costs time in proportion to the message
// (each line's match stops at a bound in proportion to the line); ordinary
// rules cost what they cost before the bounds (the scan of the lines).
// A smoke run (TOLVANE_BENCH_SMOKE=1) uses a 100 KB message.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "BenchMain.h"
#include "core/CommandUnit.h"
#include "core/StructureUnit.h"
#include "core/MatchBounds.h"
#include "delivery/context/SMTPUnit.h"
#include "filtering/rules/RulesEngine.h"
#include "support/MessageFileNames.h"

namespace {

namespace fs = std::filesystem;
using L = TSMTPConnectionLayout;

std::string BudgetSys(std::string path) {
  for (char& c : path)
    if (c == '/') c = '\\';
  return path;
}

const std::string& BudgetFolder() {
  static const std::string folder = [] {
    const std::string f = MakeBenchTempFolder("tolvane-bench-rulebudget");
    fs::create_directories(f + "/temp");
    fs::create_directories(f + "/config");
    SetConfigDir(BudgetSys(f + "/config/"));
    SetConfigFromText(22, BudgetSys(f + "/temp/"));
    SetConfigFromText(142, "1");
    return f;
  }();
  return folder;
}

// A plain message of about bytes bytes: lines of words ending in "!", each
// of which takes (\w+\s?)+$ to the single match's limit.
const std::string& BudgetMessage(int64_t bytes) {
  static std::map<int64_t, std::string> made;
  std::string& file = made[bytes];
  if (!file.empty()) return file;
  file = BudgetFolder() + "/m" + std::to_string(bytes) + ".eml";
  std::ofstream out(file, std::ios::binary);
  const std::string head = "From: a@far.test\r\nTo: joe@local.test\r\nSubject: a long letter\r\n\r\n";
  out << head;
  int64_t written = int64_t(head.size());
  for (int i = 0; written < bytes; ++i) {
    const std::string line =
        "alpha beta gamma delta epsilon zeta eta theta iota kappa " + std::to_string(i) + "!\r\n";
    out << line;
    written += int64_t(line.size());
  }
  file = BudgetSys(file);
  return file;
}

// Rules that match nothing in the message: body texts and patterns, header
// texts and patterns, every line tested.
constexpr const char* kOrdinaryRules =
    "0:B~unsubscribe now\n"
    "0:B^^invoice \\d{4}-\\d+$\n"
    "0:B^\\bviagra\\b\n"
    "0:B^(free|cheap) (pills|watches)\n"
    "0:S~lottery\n"
    "0:S^^re:\\s*winner\n"
    "0:H~X-Spam-Flag: YES\n";
constexpr const char* kBacktrackingRule = "0:B^(\\w+\\s?)+$\n";

void RunRules(benchmark::State& state, const char* rules) {
  const std::string& message = BudgetMessage(state.range(0));
  std::ofstream(BudgetFolder() + "/config/filter.dat", std::ios::binary | std::ios::trunc) << rules;
  TSMTPConnection context;
  context.Set(L::kMessageFile, TMessageFileTestNames::Path(message));
  context.Set(L::kSender, "<a@far.test>");
  context.Set(L::kPeerAddress, "192.0.2.1");
  context.recipients = "<joe@local.test>;";
  std::string title;
  int64_t refusals = 0;
  for (auto _ : state) {
    TMatchBoundScope bounds(true);
    if (!ApplyMessageRules(context.bytes.data(), title)) {
      state.SkipWithError("a rule matched the message");
      break;
    }
    refusals = MatchRefusals();
  }
  state.counters["refusals"] = double(refusals);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_RulesBacktrackingBody(benchmark::State& state) { RunRules(state, kBacktrackingRule); }
void BM_RulesOrdinaryBody(benchmark::State& state) { RunRules(state, kOrdinaryRules); }

void Sizes(benchmark::internal::Benchmark* b) {
  if (BenchSmoke())
    b->Arg(100 << 10);
  else
    b->Arg(5 << 20);
}
BENCHMARK(BM_RulesBacktrackingBody)->Apply(Sizes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RulesOrdinaryBody)->Apply(Sizes)->Unit(benchmark::kMillisecond);

}  // namespace
