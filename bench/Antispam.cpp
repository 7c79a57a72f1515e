// The antispam stage: the scope decision per recipient in a domain of 100
// and 100,000 accounts, and the check of a message over a corpus of 1,000
// messages of 2 KB to 200 KB (plain text, HTML, attachments) on one thread
// and on eight, beside a python3 process parsing the same messages with
// the email package and decoding their text parts.
//
// Targets: the scope decision costs less than twice as much with 100,000
// accounts as with 100 (the account comes from the domain's lookup index,
// the domain record from one file or the cache); one thread checks at
// least twice the messages per second Python parses; eight threads (with
// SpamMaxThreads 8) at least three times one thread on eight cores.
//
// A smoke run (TOLVANE_BENCH_SMOKE=1) has 100 accounts and 10 messages and
// starts no Python.
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "BenchMain.h"
#include "core/AccountRecord.h"
#include "core/AccountUnit.h"
#include "core/CommandUnit.h"
#include "core/DomainUnit.h"
#include "core/NeighbourHooks.h"
#include "core/SMTPConnectionLayout.h"
#include "core/StructureUnit.h"
#include "delivery/SMTPUnit.h"
#include "filtering/AntispamScope.h"
#include "filtering/AntispamSettings.h"
#include "platform/Process.h"

namespace {

namespace fs = std::filesystem;
using L = TSMTPConnectionLayout;

constexpr platform::BoolField kCachesOff{26966};
constexpr platform::ShortStringField kMailDir{512, 255};

std::string Sys(std::string path) {
  for (char& c : path)
    if (c == '/') c = '\\';
  return path;
}

}  // namespace

// Scope per recipient: IsAntispamEnabledForRecipients for the current RCPT
// address (one account lookup with the domain rules, one domain record),
// with the account cache off (the lookup index and domain.cfg every time)
// and on; and the "any" form over ten recipients none of which wants
// antispam, so every one is decided. Scope mode 0 (the default): an
// account's switch must agree with its domain's, which is on; every odd
// account has antispam off.
namespace {

constexpr const char* kDomain = "bench.test";
constexpr int64_t kAnyRecipients = 10;

// One domain "bench.test" (antispam on) with n user accounts "user<i>",
// written as the server stores them. Made on first use, kept for the run;
// only one is loaded at a time.
class ScopeInstallation {
public:
  static ScopeInstallation* Use(int64_t n, bool cacheOn) {
    static std::map<int64_t, std::unique_ptr<ScopeInstallation>> made;
    std::unique_ptr<ScopeInstallation>& slot = made[n];
    if (!slot) slot.reset(new ScopeInstallation(n));
    if (slot->root_.empty()) return nullptr;
    slot->Load(cacheOn);
    return slot.get();
  }

  static std::string Address(int64_t i) { return "user" + std::to_string(i) + "@" + kDomain; }

private:
  explicit ScopeInstallation(int64_t n) {
    const std::string root = MakeBenchTempFolder("tolvane-bench-scope");
    if (root.empty()) return;
    fs::create_directories(root + "/config/" + kDomain);
    fs::create_directories(root + "/mail");
    TDomainSettings domain;
    TDomainSettings::kAntispam.Set(platform::RecordSpan(domain.bytes), true);
    ScrambleRecord(domain.bytes.data(), domain.bytes.size(), 0);
    std::ofstream(root + "/config/" + kDomain + "/domain.cfg", std::ios::binary)
        .write(reinterpret_cast<const char*>(domain.bytes.data()), std::streamsize(domain.bytes.size()));
    std::ofstream out(root + "/config/" + kDomain + "/users.cfg", std::ios::binary);
    for (int64_t i = 0; i < n; ++i) {
      const std::string s = std::to_string(i);
      TUserSettings u;
      TUserSettings::kAliases.Set(u.bytes, "user" + s + ";alt" + s);
      TUserSettings::User::kMailbox.Set(u.bytes, "box" + s);
      TUserSettings::User::kAntispamOff.Set(u.bytes, i % 2 == 1);
      ScrambleRecord(u.bytes.data(), u.bytes.size(), 0);
      out.write(reinterpret_cast<const char*>(u.bytes.data()), std::streamsize(u.bytes.size()));
    }
    if (out.flush()) root_ = root;
  }

  void Load(bool cacheOn) {
    ClearAccountStateForTest();
    SetConfigDir(Sys(root_ + "/config/"));
    TServerSettingsImage image = ServerSettings().Snapshot();
    kCachesOff.Set(platform::RecordSpan(image), !cacheOn);
    kMailDir.Set(platform::RecordSpan(image), Sys(root_ + "/mail/"));
    ServerSettings().Replace(image.data(), kServerSettingsSize);
    std::string item(kDomainListItemSize, '\0');
    item[0] = char(std::char_traits<char>::length(kDomain));
    item.replace(1, item[0], kDomain);
    SetDomainListImageForTest(item, true);
    SetConfigFromText(188, "0");
    if (cacheOn) InitAccountCache();
  }

  std::string root_;
};

// Arguments: accounts, account cache on (1) or off (0).
void ScopeArgs(benchmark::internal::Benchmark* b) {
  for (int64_t n : {int64_t(100), int64_t(100000)}) {
    b->Args({n, 0})->Args({n, 1});
    if (BenchSmoke()) break;
  }
  b->ArgNames({"accounts", "cache"});
}

// Probes spread over the whole domain, so the last records cost as much as
// the first.
int64_t Probe(int64_t n, int64_t i) { return (i * 7919) % n; }

void BM_AntispamScopeCurrentRecipient(benchmark::State& state) {
  const int64_t n = state.range(0);
  if (!ScopeInstallation::Use(n, state.range(1) != 0)) {
    state.SkipWithError("the installation was not made");
    return;
  }
  std::vector<std::string> probes;
  for (int64_t i = 0; i < 1000; ++i) probes.push_back(ScopeInstallation::Address(Probe(n, i)));
  TSMTPConnection c;
  // Every probe once outside the timing: the domain's lookup index and the
  // caches are built, and the answers are checked.
  for (int64_t i = 0; i < int64_t(probes.size()); ++i) {
    c.Set(L::kCurrentRcptAddress, probes[size_t(i)]);
    c.recipients = "<" + probes[size_t(i)] + ">;";
    if (IsAntispamEnabledForRecipients(c.bytes.data(), nullptr, false, true) != (Probe(n, i) % 2 == 0)) {
      state.SkipWithError("a recipient got the wrong answer");
      return;
    }
  }
  size_t next = 0;
  for (auto _ : state) {
    c.Set(L::kCurrentRcptAddress, probes[next]);
    benchmark::DoNotOptimize(IsAntispamEnabledForRecipients(c.bytes.data(), nullptr, false, true));
    if (++next == probes.size()) next = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AntispamScopeCurrentRecipient)->Apply(ScopeArgs);

void BM_AntispamScopeAnyRecipient(benchmark::State& state) {
  const int64_t n = state.range(0);
  if (!ScopeInstallation::Use(n, state.range(1) != 0)) {
    state.SkipWithError("the installation was not made");
    return;
  }
  // Lists of ten odd accounts (antispam off): no recipient wants it, so
  // the walk decides all ten.
  std::vector<std::string> lists;
  for (int64_t i = 0; i < 100; ++i) {
    std::string list;
    for (int64_t k = 0; k < kAnyRecipients; ++k)
      list += "<" + ScopeInstallation::Address(Probe(n, i * kAnyRecipients + k) | 1) + ">;";
    lists.push_back(list);
  }
  TSMTPConnection c;
  for (const std::string& list : lists) {
    c.recipients = list;
    if (IsAntispamEnabledForRecipients(c.bytes.data(), nullptr, true, false)) {
      state.SkipWithError("a recipient wanted antispam");
      return;
    }
  }
  size_t next = 0;
  for (auto _ : state) {
    c.recipients = lists[next];
    benchmark::DoNotOptimize(IsAntispamEnabledForRecipients(c.bytes.data(), nullptr, true, false));
    if (++next == lists.size()) next = 0;
  }
  state.SetItemsProcessed(state.iterations() * kAnyRecipients);
}
BENCHMARK(BM_AntispamScopeAnyRecipient)->Apply(ScopeArgs);

}  // namespace
