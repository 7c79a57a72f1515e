// Package archives: BuildArchive (ZIP, level index 2) and ExtractArchive on
// a tree of 1,000 files and 100 MB (half text-like, half random), and, on
// the same tree in the same report, Info-ZIP's `zip -q -r -6` and
// `unzip -q -o` for comparison. Both extract into an empty folder (a
// replaced file is flushed before the rename, which unzip does not do). The
// target: building at most 1.5 times zip's time, extracting at most twice
// unzip's.
//
// With TOLVANE_BENCH_SMOKE=1 the tree is 20 files of 10 KB and the outside
// tools are not run.
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "BenchContent.h"
#include "BenchMain.h"
#include "foundation/ArchiveUnit.h"
#include "platform/Process.h"

namespace {

namespace fs = std::filesystem;

struct Tree {
  std::string root;     // the folder holding src/
  std::string source;   // the tree (Linux path = system path here)
  std::string archive;  // built once by our writer, for the extraction runs
  int64_t bytes = 0;
};

const Tree& TheTree() {
  static const Tree tree = [] {
    Tree t;
    t.root = MakeBenchTempFolder("bench-archive");
    t.source = t.root + "/src";
    const int files = BenchSmoke() ? 20 : 1000;
    const size_t size = BenchSmoke() ? 10 * 1024 : 100 * 1000 * 1000 / 1000;
    std::mt19937 gen(42);
    for (int i = 0; i < files; ++i) {
      const std::string dir = t.source + "/d" + std::to_string(i % 10);
      fs::create_directories(dir);
      std::ofstream(dir + "/f" + std::to_string(i) + (i % 2 ? ".bin" : ".txt"), std::ios::binary)
          << (i % 2 ? BenchRandomLike(size, gen) : BenchTextLike(size, gen));
      t.bytes += int64_t(size);
    }
    t.archive = t.root + "/ours.zip";
    BuildArchive(t.archive, t.source, false, "", "", true, 0, 0, false, "", 0, 2, false);
    return t;
  }();
  return tree;
}

bool Run(const std::vector<std::string>& argv, const std::string& cwd = "") {
  platform::ProcessOptions o;
  o.argv = argv;
  o.workingDir = cwd;
  std::string out;
  int code = -1;
  return platform::RunAndCapture(o, 600000, out, code) == platform::RunOutcome::Finished && code == 0;
}

void BM_ArchiveBuildZip(benchmark::State& state) {
  const Tree& t = TheTree();
  const std::string target = t.root + "/build.zip";
  for (auto _ : state) {
    if (!BuildArchive(target, t.source, false, "", "", true, 0, 0, false, "", 0, 2, false)) {
      state.SkipWithError("BuildArchive failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * t.bytes);
}
BENCHMARK(BM_ArchiveBuildZip)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ArchiveExtractZip(benchmark::State& state) {
  const Tree& t = TheTree();
  const std::string target = t.root + "/extract";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(target);
    state.ResumeTiming();
    int code = 0;
    if (!ExtractArchive(t.archive, target, code, true, "", "", "")) {
      state.SkipWithError("ExtractArchive failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * t.bytes);
}
BENCHMARK(BM_ArchiveExtractZip)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same work by Info-ZIP (not in a smoke run).
void BM_InfoZipZip(benchmark::State& state) {
  const Tree& t = TheTree();
  const std::string target = t.root + "/infozip.zip";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove(target);
    state.ResumeTiming();
    if (!Run({"/usr/bin/zip", "-q", "-r", "-6", target, "."}, t.source)) {
      state.SkipWithError("zip failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * t.bytes);
}

void BM_InfoZipUnzip(benchmark::State& state) {
  const Tree& t = TheTree();
  const std::string target = t.root + "/unzip";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(target);
    state.ResumeTiming();
    if (!Run({"/usr/bin/unzip", "-q", "-o", t.archive, "-d", target})) {
      state.SkipWithError("unzip failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * t.bytes);
}

const bool kRegistered = [] {
  if (!BenchSmoke()) {
    benchmark::RegisterBenchmark("BM_InfoZipZip", BM_InfoZipZip)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark("BM_InfoZipUnzip", BM_InfoZipUnzip)->Unit(benchmark::kMillisecond)->UseRealTime();
  }
  return true;
}();

}  // namespace
