// The server object's GetProperties("*") over 100 and 10,000 "c_"
// constants (half strings, half integers, each read through the
// configuration getter). Items are table entries, so the time per entry at
// 10,000 should stay under twice the time per entry at 100.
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

// n "c_" constants naming settings 11 (a string) and 12 (an integer).
bool LoadTable(int64_t n) {
  const std::string& root = Installation();
  if (root.empty()) return false;
  std::string text;
  for (int64_t i = 0; i < n; ++i)
    text += "  C_Bench" + std::to_string(i) + (i % 2 ? " = 11, // string\n" : " = 12, // integer\n");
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

}  // namespace
