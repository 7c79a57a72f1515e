// The rules stage: the server file, then per local recipient its domain's
// and its account's rules files (50 lines each), over 10 local domains.
// Items are recipients, so the rate per recipient of a 1,000-recipient
// message compares directly with that of a 10-recipient one.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "BenchMain.h"
#include "core/AccountRecord.h"
#include "core/AccountUnit.h"
#include "core/CommandUnit.h"
#include "core/DomainUnit.h"
#include "core/StructureUnit.h"
#include "delivery/context/SMTPUnit.h"
#include "filtering/rules/RulesEngine.h"
#include "support/MessageFileNames.h"

namespace {

namespace fs = std::filesystem;
using L = TSMTPConnectionLayout;

constexpr int kRuleDomains = 10;
constexpr int kRuleLines = 50;
// Enough accounts for the largest message (a smoke run sends 10).
int UsersPerDomain() { return BenchSmoke() ? 1 : 100; }

std::string RulesSys(std::string path) {
  for (char& c : path)
    if (c == '/') c = '\\';
  return path;
}

// 50 lines that do not match the benchmark's message, so every line is
// read and tested: address patterns, sender and header tests, a chain.
std::string RulesFileText(int seed) {
  std::string text;
  for (int i = 0; i < kRuleLines; ++i) {
    const std::string n = std::to_string(seed * 100 + i);
    switch (i % 5) {
      case 0: text += "0:blocked" + n + ".test\n"; break;
      case 1: text += "3(C):S~spammer" + n + "\n"; break;
      case 2: text += "2:H~Subject: offer " + n + "\n"; break;
      case 3: text += "4(O=Folder" + n + "):S~a" + n + "{(0)=&}R~b" + n + "\n"; break;
      default: text += "5:*@*.bad" + n + ".test\n"; break;
    }
  }
  return text;
}

struct TRulesBench {
  std::string folder;
  std::string message;
};

TRulesBench& RulesBench() {
  static TRulesBench bench;
  if (bench.folder.empty()) {
    bench.folder = MakeBenchTempFolder("tolvane-bench-rules");
    fs::create_directories(bench.folder + "/temp");
    fs::create_directories(bench.folder + "/config");
    std::ofstream(bench.folder + "/message.eml", std::ios::binary)
        << "From: a@far.test\r\nTo: user0@r0.test\r\nSubject: benchmark\r\n\r\nbody\r\n";
    bench.message = RulesSys(bench.folder + "/message.eml");
    std::ofstream(bench.folder + "/config/filter.dat", std::ios::binary) << RulesFileText(99);
    std::string list;
    for (int d = 0; d < kRuleDomains; ++d) {
      const std::string domain = "r" + std::to_string(d) + ".test";
      std::string item(kDomainListItemSize, '\0');
      item[0] = char(domain.size());
      item.replace(1, domain.size(), domain);
      list += item;
      fs::create_directories(bench.folder + "/config/" + domain);
      std::ofstream(bench.folder + "/config/" + domain + "/filter.dat", std::ios::binary) << RulesFileText(d);
      std::ofstream users(bench.folder + "/config/" + domain + "/users.cfg", std::ios::binary);
      TUserSettings u;
      TUserSettings::kType.Set(u.bytes, kAccountUser);
      TUserSettings::kRulesNumber.Set(u.bytes, 1);
      for (int i = 0; i < UsersPerDomain(); ++i) {
        const std::string alias = "user" + std::to_string(i);
        TUserSettings::kAliases.Set(u.bytes, alias);
        TUserSettings::User::kMailbox.Set(u.bytes, alias);
        TUserSettings::User::kMailboxPath.Set(u.bytes, domain + "\\" + alias + "\\");
        TUserSettings copy = u;
        ScrambleRecord(copy.bytes.data(), copy.bytes.size(), 0);
        users.write(reinterpret_cast<const char*>(copy.bytes.data()), std::streamsize(copy.bytes.size()));
        fs::create_directories(bench.folder + "/mail/" + domain + "/" + alias);
        std::ofstream(bench.folder + "/mail/" + domain + "/" + alias + "/filter.dat", std::ios::binary)
            << RulesFileText(d * 1000 + i);
      }
    }
    SetConfigDir(RulesSys(bench.folder + "/config/"));
    SetConfigFromText(22, RulesSys(bench.folder + "/temp/"));
    SetConfigFromText(23, RulesSys(bench.folder + "/mail/"));
    SetConfigFromText(142, "1");
    SetDomainListImageForTest(list, true);
    ClearAccountStateForTest();
  }
  return bench;
}

// n recipients, domain by domain (each domain's recipients together, as a
// sorted recipient list has them).
void BM_ApplyMessageRules(benchmark::State& state) {
  TRulesBench& bench = RulesBench();
  const int64_t n = state.range(0);
  std::string recipients;
  const int64_t perDomain = (n + kRuleDomains - 1) / kRuleDomains;
  for (int64_t i = 0; i < n; ++i)
    recipients += "<user" + std::to_string(i % perDomain) + "@r" + std::to_string(i / perDomain) + ".test>;";
  TSMTPConnection context;
  context.Set(L::kMessageFile, TMessageFileTestNames::Path(bench.message));
  context.Set(L::kSender, "<someone@far.test>");
  context.Set(L::kPeerAddress, "192.0.2.1");
  context.recipients = recipients;
  std::string title;
  // The account lookups' indexes are built outside the timing.
  benchmark::DoNotOptimize(ApplyMessageRules(context.bytes.data(), title));
  for (auto _ : state) benchmark::DoNotOptimize(ApplyMessageRules(context.bytes.data(), title));
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_ApplyMessageRules)->Apply([](benchmark::internal::Benchmark* b) { BenchSizes(b, {10, 1000}); })
    ->Unit(benchmark::kMicrosecond);

}  // namespace
