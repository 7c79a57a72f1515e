// The server object's GetProperties("*") over 100 and 10,000 "c_"
// constants (half strings, half integers, each read through the
// configuration getter), called in C++ and through the C interface
// (tv_create, tv_invoke, the UTF-8 result copied out and freed), there also
// as the first call of a process, which loads the constants file. Items are
// table entries, so the time per entry at 10,000 should stay under twice the
// time per entry at 100.
#include <malloc.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "BenchMain.h"
#include "api/APIObject.h"
#include "api/AutomationRegistration.h"
#include "api/apishared.h"
#include "api/apivariables.h"
#include "core/DomainUnit.h"
#include "core/StructureUnit.h"
#include "tolvane/api.h"
#include "tolvane/automation.h"

namespace {

const std::string& Installation() {
  static const std::string root = [] {
    const std::string registry = MakeBenchTempFolder("tolvane-bench-apireg");
    std::string folder = MakeBenchTempFolder("tolvane-bench-api");
    if (registry.empty() || folder.empty()) return std::string();
    setenv("TOLVANE_REGISTRY", registry.c_str(), 1);
    ResetApiStateForTest();
    ServerSettings().Replace(InitialServerSettingsImage().data(), kServerSettingsSize);
    SetDomainListImageForTest("", false);
    if (Init(folder.c_str()) != -4 || SaveConfig() != 0 || Init(folder.c_str()) != 0) return std::string();
    return folder;
  }();
  return root;
}

// n "c_" constants: naming settings 11 (a string) and 12 (an integer) in
// turn, or all naming setting 27 (an integer).
bool LoadTable(int64_t n, bool allSame = false) {
  const std::string& root = Installation();
  if (root.empty()) return false;
  std::string text;
  for (int64_t i = 0; i < n; ++i) {
    if (allSame) text += "  C_P" + std::to_string(i) + " = 27, // integer\n";
    else text += "  C_Bench" + std::to_string(i) + (i % 2 ? " = 11, // string\n" : " = 12, // integer\n");
  }
  std::filesystem::create_directories(root + "/api/c");
  std::ofstream(root + "/api/c/apiconst.h", std::ios::binary | std::ios::trunc) << text;
  ResetAPIVariablesForTest();
  LoadAPIVariables();
  return APIVariableCount() == size_t(n);
}

void BM_GetPropertiesAll(benchmark::State& state) {
  const int64_t n = state.range(0);
  if (!LoadTable(n)) {
    state.SkipWithError("no installation or constants file");
    return;
  }
  InstallAutomationFactories();
  const platform::RefPtr<platform::IDispatch> api =
      platform::RefPtr<platform::IDispatch>::Adopt(static_cast<platform::IDispatch*>(CreateAPIObject()));
  const platform::Variant mask[] = {platform::Variant::Utf8("*")};
  for (auto _ : state) {
    platform::Variant result;
    if (platform::InvokeByName(api.get(), "GetProperties", platform::kInvokeMethod, mask, &result) !=
        platform::S_OK) {
      state.SkipWithError("GetProperties failed");
      return;
    }
    benchmark::DoNotOptimize(result.stringValue().size());
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_GetPropertiesAll)->Apply([](benchmark::internal::Benchmark* b) { BenchSizes(b, {100, 10000}); });

// As a C program calls it: the object made by its ProgID through the
// registry store, GetProperties("*") by tv_invoke, the result freed. With
// firstCall the table is dropped before each call, so the call loads the
// constants file again, as the first call of a process does; and blocks of
// 128 KiB and more are mapped afresh at each allocation, as they are at the
// start of a process (the C library raises that limit only as such blocks
// are freed), so that a table grown step by step pays for every step.
void GetPropertiesThroughC(benchmark::State& state, bool firstCall) {
  const int64_t n = state.range(0);
  if (!LoadTable(n, true)) {
    state.SkipWithError("no installation or constants file");
    return;
  }
  InstallAutomationFactories();
  int32_t handle = 0;
  if (DllRegisterServer() != platform::S_OK || tv_create("TolvaneServer.APIObject", &handle) != TV_S_OK) {
    state.SkipWithError("cannot create the object through the C interface");
    return;
  }
  const tv_value mask[] = {{TV_STRING, 0, 0, "*", -1}};
  size_t bytes = 0;
  if (firstCall) mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  for (auto _ : state) {
    if (firstCall) {
      state.PauseTiming();
      ResetAPIVariablesForTest();
      state.ResumeTiming();
    }
    tv_value result{};
    if (tv_invoke(handle, "GetProperties", TV_METHOD, 1, mask, &result) != TV_S_OK || result.type != TV_STRING) {
      state.SkipWithError("GetProperties failed");
      break;
    }
    bytes = size_t(result.len);
    tv_value_clear(&result);
  }
  // The largest limit the C library would have raised itself to.
  if (firstCall) mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
  tv_release(handle);
  benchmark::DoNotOptimize(bytes);
  state.SetItemsProcessed(state.iterations() * n);
}

void BM_GetPropertiesAllThroughC(benchmark::State& state) { GetPropertiesThroughC(state, false); }
BENCHMARK(BM_GetPropertiesAllThroughC)->Apply([](benchmark::internal::Benchmark* b) {
  BenchSizes(b, {100, 10000});
});

void BM_GetPropertiesFirstCallThroughC(benchmark::State& state) { GetPropertiesThroughC(state, true); }
BENCHMARK(BM_GetPropertiesFirstCallThroughC)->Apply([](benchmark::internal::Benchmark* b) {
  BenchSizes(b, {100, 10000});
});

}  // namespace
