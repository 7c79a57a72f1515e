#include "BenchMain.h"

#include <stdlib.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

bool BenchSmoke() {
  const char* v = std::getenv("TOLVANE_BENCH_SMOKE");
  return v && std::strcmp(v, "1") == 0;
}

namespace {

std::vector<std::string>& TempFolders() {
  static auto* folders = new std::vector<std::string>;
  return *folders;
}

void RemoveTempFolders() {
  for (const std::string& folder : TempFolders()) {
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  }
}

}  // namespace

std::string MakeBenchTempFolder(const char* stem) {
  if (TempFolders().empty()) std::atexit(RemoveTempFolders);
  // TMPDIR picks the file system the benchmarks work on (tmpfs shows what
  // the code costs apart from the disk's flushes).
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + stem + "-XXXXXX";
  if (!mkdtemp(pattern.data())) return {};
  TempFolders().push_back(pattern);
  return pattern;
}

BENCHMARK_MAIN();
