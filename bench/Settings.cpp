// Settings through the administration library's exports, as a caller sees
// them: gets and sets of one identifier from 1 and 8 threads, gets while
// another thread sets, a get of the first and of the last field of the
// record, and Init on its fast path against a full reload.
//
// The library is the built deliverable (lib/libapi.so beside the bin folder)
// loaded at run time, working on a temporary installation. The installation
// has the processor-affinity setting (76) off, which would otherwise pin the
// process to one processor at every load.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "BenchMain.h"
#include "platform/Library.h"
#include "platform/Process.h"

namespace {

struct TApi {
  int32_t (*Init)(const char*);
  int32_t (*GetConfigSetting)(int32_t, void*, int32_t*);
  int32_t (*SetConfigSetting)(int32_t, const void*, int32_t);
  int32_t (*SaveConfig)();
};

// The loaded library on its temporary installation; error says what went
// wrong when it could not be set up.
struct TBenchInstallation {
  TApi api{};
  std::string folder;
  std::string error;

  TBenchInstallation() {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path lib = fs::weakly_canonical(fs::path(platform::HostProgramFolder()) / ".." / "lib" / "libapi.so", ec);
    platform::LibraryHandle h = platform::OpenLibrary(lib.string());
    if (!h) {
      error = "cannot load " + lib.string();
      return;
    }
    api.Init = reinterpret_cast<decltype(api.Init)>(platform::FindLibrarySymbol(h, "Init"));
    api.GetConfigSetting =
        reinterpret_cast<decltype(api.GetConfigSetting)>(platform::FindLibrarySymbol(h, "GetConfigSetting"));
    api.SetConfigSetting =
        reinterpret_cast<decltype(api.SetConfigSetting)>(platform::FindLibrarySymbol(h, "SetConfigSetting"));
    api.SaveConfig = reinterpret_cast<decltype(api.SaveConfig)>(platform::FindLibrarySymbol(h, "SaveConfig"));
    if (!api.Init || !api.GetConfigSetting || !api.SetConfigSetting || !api.SaveConfig) {
      error = "libapi.so lacks an export";
      return;
    }
    std::string t = (fs::temp_directory_path() / "tolvane-bench-XXXXXX").string();
    if (!mkdtemp(t.data())) {
      error = "no temporary folder";
      return;
    }
    folder = t;
    // A new installation: the built-in settings with affinity off.
    uint8_t off = 0;
    if (api.Init(folder.c_str()) != -4 || api.SaveConfig() != 0 || api.Init(folder.c_str()) != 0 ||
        api.SetConfigSetting(76, &off, 1) != 0 || api.SaveConfig() != 0 ||
        api.Init((folder + "/").c_str()) != 0 || api.Init(folder.c_str()) != 0) {
      error = "cannot set up the installation in " + folder;
    }
  }
  ~TBenchInstallation() {
    std::error_code ec;
    if (!folder.empty()) std::filesystem::remove_all(folder, ec);
  }
};

TBenchInstallation& Installation() {
  static TBenchInstallation installation;
  return installation;
}

bool Ready(benchmark::State& state) {
  if (!Installation().error.empty()) {
    state.SkipWithError(Installation().error.c_str());
    return false;
  }
  return true;
}

// One get of a byte setting (id 15, offset 246) or of the last field of
// the record (id 624, offset 31631).
void GetById(benchmark::State& state, int32_t id) {
  if (!Ready(state)) return;
  const TApi& api = Installation().api;
  uint8_t buf[4];
  for (auto _ : state) {
    int32_t len = 4;
    benchmark::DoNotOptimize(api.GetConfigSetting(id, buf, &len));
  }
  state.SetItemsProcessed(state.iterations());
}
void BM_GetFirstField15(benchmark::State& state) { GetById(state, 15); }
void BM_GetLastField624(benchmark::State& state) { GetById(state, 624); }
BENCHMARK(BM_GetFirstField15);
BENCHMARK(BM_GetLastField624);

// Gets of the server host name (a string) from every thread; items per
// second over real time is the aggregate throughput.
void BM_GetHostName(benchmark::State& state) {
  if (!Ready(state)) return;
  const TApi& api = Installation().api;
  char buf[128];
  for (auto _ : state) {
    int32_t len = sizeof buf;
    benchmark::DoNotOptimize(api.GetConfigSetting(11, buf, &len));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetHostName)->Threads(1)->Threads(8)->UseRealTime();

// Sets of the host name from every thread.
void BM_SetHostName(benchmark::State& state) {
  if (!Ready(state)) return;
  const TApi& api = Installation().api;
  const char* values[2] = {"bench-a.example.org", "bench-b.example.org"};
  int i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(api.SetConfigSetting(11, values[i], 19));
    i ^= 1;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SetHostName)->Threads(1)->Threads(8)->UseRealTime();

// Eight threads: thread 0 sets the host name without pause, the other seven
// get it. Items count the gets only.
void BM_GetWhileOneSets(benchmark::State& state) {
  if (!Ready(state)) return;
  const TApi& api = Installation().api;
  char buf[128];
  const char* values[2] = {"bench-a.example.org", "bench-b.example.org"};
  int i = 0;
  for (auto _ : state) {
    if (state.thread_index() == 0) {
      benchmark::DoNotOptimize(api.SetConfigSetting(11, values[i], 19));
      i ^= 1;
    } else {
      int32_t len = sizeof buf;
      benchmark::DoNotOptimize(api.GetConfigSetting(11, buf, &len));
    }
  }
  if (state.thread_index() != 0) state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetWhileOneSets)->Threads(8)->UseRealTime();

// Init with the path of the last Init and an untouched settings.cfg.
void BM_InitFastPath(benchmark::State& state) {
  if (!Ready(state)) return;
  const TApi& api = Installation().api;
  const std::string path = Installation().folder;
  api.Init(path.c_str());
  for (auto _ : state) benchmark::DoNotOptimize(api.Init(path.c_str()));
}
BENCHMARK(BM_InitFastPath);

// Init with another text for the same folder each time: a full reload of
// folders, settings and caches.
void BM_InitFull(benchmark::State& state) {
  if (!Ready(state)) return;
  const TApi& api = Installation().api;
  const std::string paths[2] = {Installation().folder, Installation().folder + "/"};
  int i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(api.Init(paths[i].c_str()));
    i ^= 1;
  }
}
BENCHMARK(BM_InitFull);

}  // namespace
