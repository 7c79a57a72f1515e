// Account lookups in one domain of 1,000 and 100,000 accounts, with the
// account cache off: FindAccountByAddress, IndexOfAccount and
// IsAliasAvailable answer from the domain's lookup index, so each should
// cost about the same at either size (the index is built once, outside the
// timed loop). Also the throughput of an enumeration with a query.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "BenchMain.h"
#include "api/apiusersquery.h"
#include "core/AccountUnit.h"
#include "core/CommandUnit.h"
#include "core/DomainUnit.h"
#include "core/StructureUnit.h"

namespace {

namespace fs = std::filesystem;

constexpr platform::BoolField kCachesOff{26966};
constexpr platform::ShortStringField kMailDir{512, 255};

// An installation with one domain "bench.test" holding n user accounts
// "user<i>" (written as the server stores them); removed at the end.
class Installation {
public:
  explicit Installation(int64_t n) {
    char pattern[] = "/tmp/tolvane-bench-XXXXXX";
    root_ = mkdtemp(pattern) ? pattern : "";
    fs::create_directories(root_ + "/config/bench.test");
    SetConfigDir(Sys(root_ + "/config/"));
    TServerSettingsImage image = ServerSettings().Snapshot();
    kCachesOff.Set(platform::RecordSpan(image), true);
    kMailDir.Set(platform::RecordSpan(image), Sys(root_ + "/mail/"));
    ServerSettings().Replace(image.data(), kServerSettingsSize);
    std::string item(kDomainListItemSize, '\0');
    item[0] = char(10);
    item.replace(1, 10, "bench.test");
    SetDomainListImageForTest(item, true);
    std::ofstream out(root_ + "/config/bench.test/users.cfg", std::ios::binary);
    TUserSettings u;
    for (int64_t i = 0; i < n; ++i) {
      TUserSettings::kAliases.Set(u.bytes, "user" + std::to_string(i) + ";alt" + std::to_string(i));
      TUserSettings::User::kMailbox.Set(u.bytes, "box" + std::to_string(i));
      TUserSettings copy = u;
      ScrambleRecord(copy.bytes.data(), copy.bytes.size(), 0);
      out.write(reinterpret_cast<const char*>(copy.bytes.data()), std::streamsize(copy.bytes.size()));
    }
  }
  ~Installation() {
    ClearAccountStateForTest();
    SetDomainListImageForTest("", false);
    SetConfigDir("");
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  static std::string Sys(std::string path) {
    for (char& c : path)
      if (c == '/') c = '\\';
    return path;
  }

private:
  std::string root_;
};

void SizeArgs(benchmark::internal::Benchmark* b) { BenchSizes(b, {1000, 100000}); }

// Probes spread over the whole domain, so the last records cost as much as
// the first.
std::string Probe(int64_t n, int64_t i) { return std::to_string((i * 7919) % n); }

void BM_FindAccountByAddress(benchmark::State& state) {
  const int64_t n = state.range(0);
  Installation install(n);
  TUserSettings account;
  FindAccountByAddress("user0@bench.test", account.bytes, false);  // builds the index
  int64_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(FindAccountByAddress("user" + Probe(n, i++) + "@bench.test", account.bytes, false));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FindAccountByAddress)->Apply(SizeArgs);

void BM_IndexOfAccount(benchmark::State& state) {
  const int64_t n = state.range(0);
  Installation install(n);
  IndexOfAccount("bench.test", "user0");
  int64_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(IndexOfAccount("bench.test", "alt" + Probe(n, i++)));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IndexOfAccount)->Apply(SizeArgs);

void BM_IsAliasAvailable(benchmark::State& state) {
  const int64_t n = state.range(0);
  Installation install(n);
  IsAliasAvailable("bench.test", "user0");
  int64_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(IsAliasAvailable("bench.test", "new" + Probe(n, i++)));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IsAliasAvailable)->Apply(SizeArgs);

// Records per second through an enumeration whose query matches nothing
// (every record is read, deciphered and tested). Without a constants file
// the property names resolve to nothing, which costs as much as a match.
void BM_QueryEnumeration(benchmark::State& state) {
  const int64_t n = state.range(0);
  Installation install(n);
  InstallUserQueryFilter();
  auto e = std::make_unique<TAccountEnum>();
  for (auto _ : state) {
    BeginAccountEnum("bench.test", *e, "U_Type = 1 and U_Mailbox = 'x'", 0, false);
    while (!NextAccountEnum(*e)) {
    }
    EndAccountEnum(*e);
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_QueryEnumeration)->Arg(1000);

}  // namespace
