// Configuration restore: RestoreConfig of a backup whose configuration
// folder holds 1,000 files of 100 KB (half text-like, half random) over the
// same installation, every step included (staging, checks, the journaled
// replacement with its flushes, the reload), and, on the same archive in the
// same report, Info-ZIP's `unzip -q -o` over an earlier extraction. The
// target: at most 2.5 times unzip's time.
//
// With TOLVANE_BENCH_SMOKE=1 the folder holds 20 files of 10 KB and unzip
// is not run.
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "BenchContent.h"
#include "BenchMain.h"
#include "core/PipeUnit.h"
#include "platform/Process.h"
#include "tolvane/api.h"

namespace {

namespace fs = std::filesystem;

struct TRestoreBench {
  std::string root;     // holds inst/ and the archive
  std::string archive;
  std::string error;
  int64_t bytes = 0;
};

// A new installation with the files in its configuration folder, backed up.
const TRestoreBench& TheBackup() {
  static const TRestoreBench bench = [] {
    TRestoreBench b;
    b.root = MakeBenchTempFolder("bench-restore");
    const std::string inst = b.root + "/inst";
    fs::create_directories(inst);
    // No service listens here: a reload's messages fail at once.
    SetServicePipeTimeoutForTest(50);
    if (Init(inst.c_str()) != -4 || SaveConfig() != 0 || Init(inst.c_str()) != 0) {
      b.error = "cannot set up the installation in " + inst;
      return b;
    }
    const int files = BenchSmoke() ? 20 : 1000;
    const size_t size = BenchSmoke() ? 10 * 1024 : 100 * 1000;
    std::mt19937 gen(42);
    for (int i = 0; i < files; ++i) {
      const std::string dir = inst + "/config/d" + std::to_string(i % 10);
      fs::create_directories(dir);
      std::ofstream(dir + "/f" + std::to_string(i) + (i % 2 ? ".bin" : ".txt"), std::ios::binary)
          << (i % 2 ? BenchRandomLike(size, gen) : BenchTextLike(size, gen));
      b.bytes += int64_t(size);
    }
    b.archive = b.root + "/backup.zip";
    if (BackupConfig(b.archive.c_str()) != 0) b.error = "BackupConfig failed";
    return b;
  }();
  return bench;
}

void BM_RestoreConfig(benchmark::State& state) {
  const TRestoreBench& b = TheBackup();
  if (!b.error.empty()) {
    state.SkipWithError(b.error.c_str());
    return;
  }
  for (auto _ : state) {
    if (RestoreConfig(b.archive.c_str(), nullptr) != 0) {
      state.SkipWithError("RestoreConfig failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * b.bytes);
}
BENCHMARK(BM_RestoreConfig)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same archive by Info-ZIP, over the files of the previous run (not in
// a smoke run).
void BM_RestoreInfoZipUnzip(benchmark::State& state) {
  const TRestoreBench& b = TheBackup();
  const std::string target = b.root + "/unzip";
  platform::ProcessOptions o;
  o.argv = {"/usr/bin/unzip", "-q", "-o", b.archive, "-d", target};
  for (auto _ : state) {
    std::string out;
    int code = -1;
    // unzip skips the entries that climb out ("../") with a warning: 1.
    if (platform::RunAndCapture(o, 600000, out, code) != platform::RunOutcome::Finished || code > 1) {
      state.SkipWithError("unzip failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * b.bytes);
}

const bool kRestoreRegistered = [] {
  if (!BenchSmoke())
    benchmark::RegisterBenchmark("BM_RestoreInfoZipUnzip", BM_RestoreInfoZipUnzip)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  return true;
}();

}  // namespace
