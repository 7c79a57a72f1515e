// The data packager's restore (RestoreFiles, every step: staging, plan,
// journaled replacement) of packages of empty entries made by Python's
// zipfile, two ways:
//  - BM_ZEKRestoreIntoFolder/<files>: 2,000 entries into a folder that
//    already holds 0 or 20,000 other files. The target: into 20,000 files
//    at most 3 times the cost into an empty folder.
//  - BM_ZEKRestoreOneFolder/<entries>: 2,000 or 20,000 entries of one
//    folder into an empty folder. The target: 20,000 at most 15 times
//    2,000.
// Each restore goes into a folder without the package's entries (what one
// restored is removed outside the timing).
//
// With TOLVANE_BENCH_SMOKE=1 only the first size of each runs, with 200
// entries.
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "BenchMain.h"
#include "mailer/ZEKObject.h"
#include "platform/Process.h"

namespace {

namespace fs = std::filesystem;

const std::string& BenchFolder() {
  static const std::string folder = MakeBenchTempFolder("bench-zekrestore");
  return folder;
}

int64_t Entries(int64_t full) { return BenchSmoke() ? 200 : full; }

// A package of n empty entries named by pattern % i, by Python's zipfile;
// cached per pattern and size. Empty when it cannot be made.
const std::string& ZipfilePackage(const std::string& pattern, int64_t n) {
  static std::map<std::string, std::string> made;
  const std::string key = pattern + "/" + std::to_string(n);
  if (auto it = made.find(key); it != made.end()) return it->second;
  const std::string path = BenchFolder() + "/p" + std::to_string(made.size()) + ".zip";
  platform::ProcessOptions o;
  o.argv = {"/usr/bin/python3", "-c",
            "import sys, zipfile\n"
            "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
            "    for i in range(int(sys.argv[2])):\n"
            "        z.writestr(sys.argv[3] % i, b'')\n",
            path, std::to_string(n), pattern};
  std::string out;
  int code = -1;
  const bool ok = platform::RunAndCapture(o, 600000, out, code) == platform::RunOutcome::Finished && code == 0;
  return made[key] = ok ? path : std::string();
}

// The system form of a Linux path.
std::string Sys(std::string path) {
  for (char& c : path)
    if (c == '/') c = '\\';
  return path;
}

void BM_ZEKRestoreIntoFolder(benchmark::State& state) {
  const int64_t files = state.range(0), entries = Entries(2000);
  const std::string& package = ZipfilePackage("new%d.txt", entries);
  const std::string target = BenchFolder() + "/full" + std::to_string(files);
  fs::create_directories(target);
  for (int64_t i = 0; i < files; ++i) std::ofstream(target + "/old" + std::to_string(i) + ".txt");
  if (package.empty()) {
    state.SkipWithError("python3 failed");
    return;
  }
  for (auto _ : state) {
    if (!ZEKRestoreFiles(Sys(package), Sys(target))) {
      state.SkipWithError("RestoreFiles failed");
      break;
    }
    state.PauseTiming();
    for (int64_t i = 0; i < entries; ++i) fs::remove(target + "/new" + std::to_string(i) + ".txt");
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * entries);
}
BENCHMARK(BM_ZEKRestoreIntoFolder)
    ->Apply([](benchmark::internal::Benchmark* b) { BenchSizes(b, {0, 20000}); })
    ->Unit(benchmark::kMillisecond);

void BM_ZEKRestoreOneFolder(benchmark::State& state) {
  const int64_t entries = BenchSmoke() ? 200 : state.range(0);
  const std::string& package = ZipfilePackage("one/e%d.txt", entries);
  if (package.empty()) {
    state.SkipWithError("python3 failed");
    return;
  }
  const std::string target = BenchFolder() + "/one" + std::to_string(entries);
  for (auto _ : state) {
    if (!ZEKRestoreFiles(Sys(package), Sys(target))) {
      state.SkipWithError("RestoreFiles failed");
      break;
    }
    state.PauseTiming();
    fs::remove_all(target);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * entries);
}
BENCHMARK(BM_ZEKRestoreOneFolder)
    ->Apply([](benchmark::internal::Benchmark* b) { BenchSizes(b, {2000, 20000}); })
    ->Unit(benchmark::kMillisecond);

}  // namespace
