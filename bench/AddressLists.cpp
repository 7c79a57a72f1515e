// Address-list matching: MatchAddressListFile on lists of 100 and 10,000
// domain items, with the sender's domain on the first line and with no item
// matching. The file is read line by line and the walk stops at the first
// match, so a first-line match costs about the same at either size, and
// no match grows with the list, not faster.
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "BenchMain.h"
#include "delivery/AddressListFiles.h"
#include "delivery/SMTPUnit.h"

namespace {

// A list of n domain items written once per size; its name in the system
// form. The first item is "domain0.example.com".
const std::string& ListOf(int64_t n) {
  static std::map<int64_t, std::string> lists;
  std::string& name = lists[n];
  if (name.empty()) {
    const std::string folder = MakeBenchTempFolder("tolvane-bench-lists");
    const std::string path = folder + "/list" + std::to_string(n) + ".dat";
    std::ofstream out(path, std::ios::binary);
    out << "# bypass list\r\n";
    for (int64_t i = 0; i < n; ++i) out << "domain" << i << ".example.com\r\n";
    name = path;
    for (char& c : name)
      if (c == '/') c = '\\';
  }
  return name;
}

std::unique_ptr<TSMTPConnection> ContextFrom(const std::string& sender) {
  auto c = std::make_unique<TSMTPConnection>();
  c->Set(TSMTPConnectionLayout::kSender, sender);
  c->recipients = "<bob@remote.test>;<carl@far.test>;";
  c->Set(TSMTPConnectionLayout::kCurrentRcptAddress, "carl@far.test");
  return c;
}

void SizeArgs(benchmark::internal::Benchmark* b) { BenchSizes(b, {100, 10000}); }

void BM_MatchAddressListFirstLine(benchmark::State& state) {
  const std::string& list = ListOf(state.range(0));
  const auto c = ContextFrom("<ann@domain0.example.com>");
  for (auto _ : state) {
    const bool answer = MatchAddressListFile(*c, list, "", "");
    if (answer) state.SkipWithError("the first item did not match");
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_MatchAddressListFirstLine)->Apply(SizeArgs);

void BM_MatchAddressListNone(benchmark::State& state) {
  const std::string& list = ListOf(state.range(0));
  const auto c = ContextFrom("<ann@nowhere.test>");
  for (auto _ : state) {
    const bool answer = MatchAddressListFile(*c, list, "", "");
    if (!answer) state.SkipWithError("an item matched");
    benchmark::DoNotOptimize(answer);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_MatchAddressListNone)->Apply(SizeArgs);

}  // namespace
