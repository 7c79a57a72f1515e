// The directory in the database back end (lib/db.so) on its two engines (a
// SQLite file, a MariaDB server of the benchmark's own on loopback) against
// the file store, with the same accounts in all three: one domain of 1,000
// and 100,000 accounts, record caches off, password encryption on in the
// file store. Measured: a lookup by address (FindAccountByAddress, the file
// store's index warm), a login (AuthenticateUser by mailbox name and
// password, the index warm), a whole enumeration, and AddUser (the file
// store's index and folder keys built by a first add). BM_ReindexFiles is
// what the file store pays once after another process changed users.cfg:
// the first login reads every record again.
//
// One installation per size is made on first use: users.cfg is written
// directly, then copied into the SQLite file and into a database of the
// server by DBConvertStorage (one transaction each). The storage mode and
// connection text are switched in the loaded settings between benchmarks;
// all three stores stay.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "BenchMain.h"
#include "api/apishared.h"
#include "core/AccountPasswords.h"
#include "core/AccountUnit.h"
#include "core/DatabaseBackEnd.h"
#include "core/DomainUnit.h"
#include "core/StructureUnit.h"
#include "platform/Path.h"
#include "support/MariaDBServer.h"
#include "tolvane/api.h"

namespace {

namespace fs = std::filesystem;
using U = TUserSettings::User;

constexpr platform::ShortStringField kMailDir{512, 255};
constexpr platform::BoolField kEncryptPasswords{187};
constexpr platform::ShortStringField kConnection{2356, 255};
constexpr platform::ByteField kStorageMode{3633};
constexpr platform::BoolField kCachesOff{26966};

constexpr const char* kDomain = "bench.test";
constexpr const char* kSQLiteConnection = "directory.db;;;;7";
constexpr int64_t kProbeCount = 1000;

enum class Store { Files, SQLite, MariaDB };

// The benchmark's server, started on first use; null when it cannot run.
// Its buffer pool is MariaDB's default size rather than the tests' small
// one, so that 100,000 accounts are measured as a server would hold them.
testsupport::MariaDBServer* Server() {
  static testsupport::MariaDBServer server({"--innodb-buffer-pool-size=128M"});
  return server.ok() ? &server : nullptr;
}

std::string ConnectionOf(Store store, int64_t n) {
  if (store != Store::MariaDB) return kSQLiteConnection;
  testsupport::MariaDBServer* server = Server();
  return server ? server->ConnectionText("tolvane_bench_" + std::to_string(n)) : std::string();
}


// lib/db.so of this build (bench programs live in bin/).
std::string BackEndLibrary() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : (self.parent_path().parent_path() / "lib" / "db.so").string();
}

// Puts the store into the loaded settings; false when the back end could
// not be bound to its connection.
bool SetSettings(Store store, int64_t n) {
  TServerSettingsImage image = ServerSettings().Snapshot();
  platform::RecordSpan r(image);
  const std::string connection = ConnectionOf(store, n);
  const bool changed = kConnection.Get(r) != connection;
  kStorageMode.Set(r, store == Store::Files ? 0 : 2);
  kCachesOff.Set(r, true);
  kEncryptPasswords.Set(r, true);
  kConnection.Set(r, connection);
  ServerSettings().Replace(image.data(), kServerSettingsSize);
  if (connection.empty()) return false;
  if (!DatabaseLibraryLoaded()) return true;
  if (changed) EnsureDatabaseLayer(true);
  // The back end keeps its old connection when it refuses a new one.
  char bound[512] = {};
  CallDBGetConnection(bound, int32_t(sizeof bound));
  return bound == connection;
}

class Installation {
public:
  explicit Installation(int64_t n) {
    static bool registryReady = false;
    if (!registryReady) {
      setenv("TOLVANE_REGISTRY", MakeBenchTempFolder("tolvane-bench-reg").c_str(), 1);
      registryReady = true;
    }
    root_ = MakeBenchTempFolder("tolvane-bench-db");
    if (root_.empty()) return;
    ResetApiStateForTest();
    UnloadDatabaseLibrary();
    ServerSettings().Replace(InitialServerSettingsImage().data(), kServerSettingsSize);
    SetDomainListImageForTest("", false);
    if (Init(root_.c_str()) != -4 || SaveConfig() != 0 || Init(root_.c_str()) != 0) return;
    TServerSettingsImage image = ServerSettings().Snapshot();
    kMailDir.Set(platform::RecordSpan(image), platform::ToSystemPath(root_ + "/mail/"));
    ServerSettings().Replace(image.data(), kServerSettingsSize);
    SetSettings(Store::Files, n);
    if (SaveConfig() != 0) return;
    TDomainSettings domain;
    if (AddDomain(kDomain, domain.bytes.data(), int32_t(kDomainSettingsSize)) != 0) return;
    fs::create_directories(root_ + "/config/" + kDomain);
    {
      std::ofstream out(root_ + "/config/" + kDomain + "/users.cfg", std::ios::binary | std::ios::trunc);
      for (int64_t i = 0; i < n; ++i) {
        const std::string s = std::to_string(i);
        TUserSettings u;
        TUserSettings::kAliases.Set(u.bytes, "user" + s + ";alt" + s);
        U::kMailbox.Set(u.bytes, "box" + s);
        U::kPassword.Set(u.bytes, EncipherStoredPassword("pw" + s));
        U::kMailboxPath.Set(u.bytes, std::string(kDomain) + "\\box" + s + "\\");
        ScrambleRecord(u.bytes.data(), u.bytes.size(), 0);
        out.write(reinterpret_cast<const char*>(u.bytes.data()), std::streamsize(u.bytes.size()));
      }
      if (!out.flush()) return;
    }
    // The same directory into the SQLite file and into the server.
    std::error_code ec;
    fs::copy_file(BackEndLibrary(), root_ + "/db.so", fs::copy_options::overwrite_existing, ec);
    if (ec || !EnsureDatabaseLayer(true)) return;
    char message[256] = {};
    if (!CallDBConvertStorage(1, message, sizeof message)) return;
    ok_ = true;
    testsupport::MariaDBServer* server = Server();
    if (!server || !server->FreshDatabase("tolvane_bench_" + std::to_string(n)).empty() ||
        !SetSettings(Store::MariaDB, n))
      return;
    serverOk_ = CallDBConvertStorage(1, message, sizeof message) != 0 &&
                server->Query("SELECT COUNT(*) FROM dir_accounts", "tolvane_bench_" + std::to_string(n)) ==
                    std::to_string(n) + "\n";
  }

  // The installation of n accounts, made on first use and loaded, with the
  // store asked for in the loaded settings. Null when it could not be made.
  static Installation* Use(int64_t n, Store store) {
    static std::map<int64_t, std::unique_ptr<Installation>> made;
    std::unique_ptr<Installation>& slot = made[n];
    if (!slot) {
      slot = std::make_unique<Installation>(n);
      active_ = slot.get();
    }
    Installation* install = slot.get();
    if (!install->ok_ || (store == Store::MariaDB && !install->serverOk_)) return nullptr;
    if (active_ != install) {
      ResetApiStateForTest();
      UnloadDatabaseLibrary();
      SetDomainListImageForTest("", false);
      if (Init(install->root_.c_str()) != 0 || !EnsureDatabaseLayer(true)) return nullptr;
      active_ = install;
    }
    ClearAccountStateForTest();
    return SetSettings(store, n) ? install : nullptr;
  }

private:
  std::string root_;
  bool ok_ = false;
  bool serverOk_ = false;
  static inline Installation* active_ = nullptr;
};

void SizeArgs(benchmark::internal::Benchmark* b) { BenchSizes(b, {1000, 100000}); }

std::vector<std::string> ProbeAddresses(int64_t n) {
  std::vector<std::string> out;
  const int64_t count = std::min(n, kProbeCount);
  for (int64_t j = 0; j < count; ++j) out.push_back("alt" + std::to_string((j * 7919) % count * (n / count)) + "@" + kDomain);
  return out;
}

void Lookup(benchmark::State& state, Store store) {
  const int64_t n = state.range(0);
  if (!Installation::Use(n, store)) return state.SkipWithError("installation could not be made");
  const std::vector<std::string> probes = ProbeAddresses(n);
  TUserSettings account;
  for (const std::string& p : probes) FindAccountByAddress(p, account.bytes, false);  // index warm
  size_t i = 0;
  for (auto _ : state) {
    const bool found = FindAccountByAddress(probes[i++ % probes.size()], account.bytes, false);
    if (!found) return state.SkipWithError("an account was not found");
    benchmark::DoNotOptimize(account);
  }
  state.SetItemsProcessed(state.iterations());
}

// Logins by mailbox name and password, spread over the domain.
void Login(benchmark::State& state, Store store) {
  const int64_t n = state.range(0);
  if (!Installation::Use(n, store)) return state.SkipWithError("installation could not be made");
  const int64_t count = std::min(n, kProbeCount);
  std::vector<std::pair<std::string, std::string>> logins;
  for (int64_t j = 0; j < count; ++j) {
    const std::string s = std::to_string((j * 7919) % count * (n / count));
    logins.emplace_back("box" + s, "pw" + s);
  }
  TUserSettings account;
  const auto login = [&](const std::pair<std::string, std::string>& one) {
    int32_t domainIndex = -1;
    return AuthenticateUser(one.first.c_str(), one.second.c_str(), "", &domainIndex, account.bytes.data(),
                            int32_t(kUserSettingsSize)) > 0;
  };
  if (!login(logins.front())) return state.SkipWithError("a login failed");  // index warm
  size_t i = 0;
  for (auto _ : state) {
    if (!login(logins[i++ % logins.size()])) return state.SkipWithError("a login failed");
    benchmark::DoNotOptimize(account);
  }
  state.SetItemsProcessed(state.iterations());
}

// The first login by mailbox name after the file store's index was dropped,
// as a change of users.cfg by another process drops it.
void Reindex(benchmark::State& state) {
  const int64_t n = state.range(0);
  if (!Installation::Use(n, Store::Files)) return state.SkipWithError("installation could not be made");
  const std::string user = "box" + std::to_string(n / 2), password = "pw" + std::to_string(n / 2);
  TUserSettings account;
  for (auto _ : state) {
    state.PauseTiming();
    ClearAccountStateForTest();
    state.ResumeTiming();
    int32_t domainIndex = -1;
    if (AuthenticateUser(user.c_str(), password.c_str(), "", &domainIndex, account.bytes.data(),
                         int32_t(kUserSettingsSize)) <= 0)
      return state.SkipWithError("a login failed");
  }
  state.SetItemsProcessed(state.iterations());
}

void Enumerate(benchmark::State& state, Store store) {
  const int64_t n = state.range(0);
  if (!Installation::Use(n, store)) return state.SkipWithError("installation could not be made");
  int64_t seen = 0;
  for (auto _ : state) {
    TAccountEnum accountEnum{};
    if (!BeginAccountEnum(kDomain, accountEnum, "", 0, false)) return state.SkipWithError("no enumeration");
    while (!NextAccountEnum(accountEnum)) ++seen;
    EndAccountEnum(accountEnum);
  }
  if (seen < n * int64_t(state.iterations())) return state.SkipWithError("the enumeration missed accounts");
  state.SetItemsProcessed(seen);
}

void Add(benchmark::State& state, Store store) {
  const int64_t n = state.range(0);
  if (!Installation::Use(n, store)) return state.SkipWithError("installation could not be made");
  static int64_t next = 0;
  static const char* const kPrefix[] = {"filenew", "dbnew", "servernew"};
  auto addOne = [&] {
    const std::string s = std::to_string(next++);
    TUserSettings u;
    TUserSettings::kAliases.Set(u.bytes, kPrefix[int(store)] + s);
    U::kPassword.Set(u.bytes, "pw" + s);
    return AddUser(kDomain, u.bytes.data(), int32_t(kUserSettingsSize)) >= 0;
  };
  if (!addOne()) return state.SkipWithError("AddUser failed");  // indexes built
  for (auto _ : state) {
    if (!addOne()) return state.SkipWithError("AddUser failed");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_LookupFiles(benchmark::State& state) { Lookup(state, Store::Files); }
void BM_LookupDatabase(benchmark::State& state) { Lookup(state, Store::SQLite); }
void BM_LookupMariaDB(benchmark::State& state) { Lookup(state, Store::MariaDB); }
void BM_LoginFiles(benchmark::State& state) { Login(state, Store::Files); }
void BM_LoginDatabase(benchmark::State& state) { Login(state, Store::SQLite); }
void BM_LoginMariaDB(benchmark::State& state) { Login(state, Store::MariaDB); }
void BM_ReindexFiles(benchmark::State& state) { Reindex(state); }
void BM_EnumerateFiles(benchmark::State& state) { Enumerate(state, Store::Files); }
void BM_EnumerateDatabase(benchmark::State& state) { Enumerate(state, Store::SQLite); }
void BM_EnumerateMariaDB(benchmark::State& state) { Enumerate(state, Store::MariaDB); }
void BM_AddUserFiles(benchmark::State& state) { Add(state, Store::Files); }
void BM_AddUserDatabase(benchmark::State& state) { Add(state, Store::SQLite); }
void BM_AddUserMariaDB(benchmark::State& state) { Add(state, Store::MariaDB); }

// "Database" is the SQLite file, "MariaDB" the server.
BENCHMARK(BM_LookupFiles)->Apply(SizeArgs);
BENCHMARK(BM_LookupDatabase)->Apply(SizeArgs);
BENCHMARK(BM_LookupMariaDB)->Apply(SizeArgs);
BENCHMARK(BM_LoginFiles)->Apply(SizeArgs)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LoginDatabase)->Apply(SizeArgs)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LoginMariaDB)->Apply(SizeArgs)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReindexFiles)->Apply(SizeArgs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EnumerateFiles)->Apply(SizeArgs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EnumerateDatabase)->Apply(SizeArgs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EnumerateMariaDB)->Apply(SizeArgs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AddUserFiles)->Apply(SizeArgs)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AddUserDatabase)->Apply(SizeArgs)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AddUserMariaDB)->Apply(SizeArgs)->Unit(benchmark::kMicrosecond);

}  // namespace
