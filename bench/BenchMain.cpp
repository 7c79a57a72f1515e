#include "BenchMain.h"

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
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

namespace {

// The display reporter of the chosen format, noting every benchmark that
// reported an error, so that the program's exit code tells of it.
class TErrorNotingReporter final : public benchmark::BenchmarkReporter {
public:
  TErrorNotingReporter() : shown_(benchmark::CreateDefaultDisplayReporter()) {}
  bool ReportContext(const Context& context) override { return shown_->ReportContext(context); }
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs)
      if (run.error_occurred) errors_.push_back(run.benchmark_name() + ": " + run.error_message);
    shown_->ReportRuns(runs);
  }
  void Finalize() override { shown_->Finalize(); }
  const std::vector<std::string>& Errors() const { return errors_; }

private:
  std::unique_ptr<benchmark::BenchmarkReporter> shown_;
  std::vector<std::string> errors_;
};

}  // namespace

// As the library's own main, but a benchmark that reported an error ends
// the program with 1 (each named on stderr).
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  TErrorNotingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  for (const std::string& error : reporter.Errors()) std::fprintf(stderr, "benchmark error: %s\n", error.c_str());
  return reporter.Errors().empty() ? 0 : 1;
}
