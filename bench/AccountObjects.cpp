// The account and domain objects among 1,000 and 100,000 accounts of one
// domain. Open by address and the domain object's GetAccountIndexByAlias
// answer from the domain's lookup index, so each should cost under 5 times
// as much at 100,000 as at 1,000. A FindInit / FindNext walk should cost
// per account under 1.5 times at 100,000 what it costs at 1,000, and under
// 3 times the flat APINextUser walk (BM_FlatUserWalk). GetAccountList of
// 100,000 accounts should cost under 150 times that of 1,000.
//
// The domains "n<size>.test" of one installation are written directly (the
// stored record form), not through AddUser, so 100,000 accounts take about
// a second to set up. The domain object is created by its ProgID through
// the registry store (registered here); a run where its class is not
// registered reports that as the benchmark's error.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "BenchMain.h"
#include "api/AccountObject.h"
#include "api/AutomationRegistration.h"
#include "api/apishared.h"
#include "core/AccountRecord.h"
#include "core/AccountUnit.h"
#include "core/CommandUnit.h"
#include "core/DomainUnit.h"
#include "core/StructureUnit.h"
#include "tolvane/api.h"

namespace {

namespace fs = std::filesystem;
using platform::Variant;

// The installation: made once per run, with the automation classes
// registered in its registry store.
const std::string& Installation() {
  static const std::string root = [] {
    const std::string registry = MakeBenchTempFolder("tolvane-bench-accreg");
    std::string folder = MakeBenchTempFolder("tolvane-bench-acc");
    if (registry.empty() || folder.empty()) return std::string();
    setenv("TOLVANE_REGISTRY", registry.c_str(), 1);
    ResetApiStateForTest();
    ServerSettings().Replace(InitialServerSettingsImage().data(), kServerSettingsSize);
    SetDomainListImageForTest("", false);
    if (Init(folder.c_str()) != -4 || SaveConfig() != 0 || Init(folder.c_str()) != 0) return std::string();
    if (DllRegisterServer() != platform::S_OK) return std::string();
    return folder;
  }();
  return root;
}

// The domain "n<size>.test" holding n user accounts "user<i>" (aliases
// "user<i>;alt<i>", mailbox "box<i>"); its name, or "" when it could not be
// made.
std::string Domain(int64_t n) {
  static std::map<int64_t, std::string> made;
  auto it = made.find(n);
  if (it != made.end()) return it->second;
  const std::string& root = Installation();
  if (root.empty()) return std::string();
  std::string name = std::to_string(n);
  name.insert(0, 1, 'n');
  name += ".test";
  TDomainSettings d;
  if (AddDomain(name.c_str(), d.bytes.data(), int32_t(kDomainSettingsSize)) != 0) return std::string();
  fs::create_directories(root + "/config/" + name);
  {
    std::ofstream out(root + "/config/" + name + "/users.cfg", std::ios::binary | std::ios::trunc);
    std::string block;
    TUserSettings u;
    for (int64_t i = 0; i < n; ++i) {
      TUserSettings::kAliases.Set(u.bytes, "user" + std::to_string(i) + ";alt" + std::to_string(i));
      TUserSettings::User::kMailbox.Set(u.bytes, "box" + std::to_string(i));
      TUserSettings copy = u;
      ScrambleRecord(copy.bytes.data(), copy.bytes.size(), 0);
      block.append(reinterpret_cast<const char*>(copy.bytes.data()), copy.bytes.size());
      if (block.size() >= (1u << 22)) {
        out.write(block.data(), std::streamsize(block.size()));
        block.clear();
      }
    }
    out.write(block.data(), std::streamsize(block.size()));
    if (!out) return std::string();
  }
  // The domain list changed the settings file: initialised again on it so
  // that object creation finds the library current.
  if (Init(root.c_str()) != 0 || GetUserCount(name.c_str()) != n) return std::string();
  ClearAccountStateForTest();
  made[n] = name;
  return name;
}

void SizeArgs(benchmark::internal::Benchmark* b) { BenchSizes(b, {1000, 100000}); }

// Probes spread over the whole domain.
std::string Probe(int64_t n, int64_t i) { return std::to_string((i * 7919) % n); }

platform::RefPtr<platform::AutoObject> NewAccountObject() {
  return platform::RefPtr<platform::AutoObject>::Adopt(CreateAccountObject());
}

// The domain object of the domain, by ProgID; Empty when its class is not
// registered (the benchmark then reports it).
Variant OpenDomainObject(const std::string& name, benchmark::State& state) {
  Variant object;
  try {
    object = CreateAutomationObject("TolvaneServer.DomainObject");
  } catch (const std::exception& e) {
    state.SkipWithError((std::string("the domain class is not registered: ") + e.what()).c_str());
    return Variant();
  }
  const Variant arg[] = {Variant::Utf8(name)};
  Variant ok;
  if (platform::InvokeByName(object.objectValue(), "Open", platform::kInvokeMethod, arg, &ok) != platform::S_OK ||
      !ok.boolValue()) {
    state.SkipWithError("the domain object could not open the domain");
    return Variant();
  }
  return object;
}

void BM_AccountOpenByAddress(benchmark::State& state) {
  const int64_t n = state.range(0);
  const std::string domain = Domain(n);
  if (domain.empty()) return state.SkipWithError("no installation");
  auto account = NewAccountObject();
  // The domain's lookup index is built once, outside the timed loop.
  const Variant first[] = {Variant::Utf8("user0@" + domain)};
  platform::InvokeByName(account.get(), "Open", platform::kInvokeMethod, first, nullptr);
  int64_t i = 0;
  for (auto _ : state) {
    const Variant arg[] = {Variant::Utf8("alt" + Probe(n, i++) + "@" + domain)};
    Variant ok;
    if (platform::InvokeByName(account.get(), "Open", platform::kInvokeMethod, arg, &ok) != platform::S_OK ||
        !ok.boolValue())
      return state.SkipWithError("Open failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AccountOpenByAddress)->Apply(SizeArgs);

void BM_DomainGetAccountIndexByAlias(benchmark::State& state) {
  const int64_t n = state.range(0);
  const std::string domain = Domain(n);
  if (domain.empty()) return state.SkipWithError("no installation");
  const Variant object = OpenDomainObject(domain, state);
  if (object.type() != platform::VarType::Object) return;
  const Variant first[] = {Variant::Utf8("user0")};
  platform::InvokeByName(object.objectValue(), "GetAccountIndexByAlias", platform::kInvokeMethod, first, nullptr);
  int64_t i = 0;
  for (auto _ : state) {
    const Variant arg[] = {Variant::Utf8("alt" + Probe(n, i++))};
    Variant index;
    if (platform::InvokeByName(object.objectValue(), "GetAccountIndexByAlias", platform::kInvokeMethod, arg,
                               &index) != platform::S_OK ||
        index.intValue() < 0)
      return state.SkipWithError("GetAccountIndexByAlias failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DomainGetAccountIndexByAlias)->Apply(SizeArgs);

// Items are accounts: the time per account of a whole walk.
void BM_AccountFindWalk(benchmark::State& state) {
  const int64_t n = state.range(0);
  const std::string domain = Domain(n);
  if (domain.empty()) return state.SkipWithError("no installation");
  auto account = NewAccountObject();
  const Variant arg[] = {Variant::Utf8(domain)};
  for (auto _ : state) {
    Variant ok;
    if (platform::InvokeByName(account.get(), "FindInit", platform::kInvokeMethod, arg, &ok) != platform::S_OK ||
        !ok.boolValue())
      return state.SkipWithError("FindInit failed");
    int64_t seen = 0;
    for (;;) {
      Variant next;
      if (platform::InvokeByName(account.get(), "FindNext", platform::kInvokeMethod, {}, &next) != platform::S_OK)
        return state.SkipWithError("FindNext failed");
      if (!next.boolValue()) break;
      ++seen;
    }
    if (seen != n) return state.SkipWithError("the walk missed accounts");
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_AccountFindWalk)->Apply(SizeArgs);

// The same walk through the flat exports.
void BM_FlatUserWalk(benchmark::State& state) {
  const int64_t n = state.range(0);
  const std::string domain = Domain(n);
  if (domain.empty()) return state.SkipWithError("no installation");
  TUserSettings record;
  for (auto _ : state) {
    int32_t handle = 0;
    if (!APIInitUsers(&handle, domain.c_str())) return state.SkipWithError("APIInitUsers failed");
    int64_t seen = 0;
    while (APINextUser(handle, record.bytes.data(), int32_t(kUserSettingsSize))) ++seen;
    APIDoneUsers(handle);
    if (seen != n) return state.SkipWithError("the walk missed accounts");
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_FlatUserWalk)->Apply(SizeArgs);

// Items are calls: the time of one whole list.
void BM_DomainGetAccountList(benchmark::State& state) {
  const int64_t n = state.range(0);
  const std::string domain = Domain(n);
  if (domain.empty()) return state.SkipWithError("no installation");
  const Variant object = OpenDomainObject(domain, state);
  if (object.type() != platform::VarType::Object) return;
  for (auto _ : state) {
    Variant list;
    if (platform::InvokeByName(object.objectValue(), "GetAccountList", platform::kInvokeMethod, {}, &list) !=
            platform::S_OK ||
        list.stringValue().empty())
      return state.SkipWithError("GetAccountList failed");
    benchmark::DoNotOptimize(list.stringValue().size());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DomainGetAccountList)->Apply(SizeArgs);

}  // namespace
