// Submitting a mailbox folder to the index folders: 10,000 messages of
// 20 KB, each given its status header (a copy renamed over it, its date
// kept) and copied into an index folder, beside "cp -a" of the same folder.
//
// Target: the submission takes at most 4 times as long as cp -a. Each
// rewrite replaces its message whole and is flushed before its rename (one
// flush of the file system per batch); cp flushes nothing, so on a disk the
// fair reference is cp -a followed by sync -f, also measured.
//
// A smoke run (TOLVANE_BENCH_SMOKE=1) submits 10 messages and runs no cp.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "BenchMain.h"
#include "core/CommandUnit.h"
#include "core/SMTPConnectionLayout.h"
#include "filtering/antispam/SpamIndexing.h"
#include "platform/Process.h"

namespace {

namespace fs = std::filesystem;

constexpr int64_t kFullMessages = 10000;
constexpr int64_t kSmokeMessages = 10;
constexpr size_t kMessageBytes = 20 * 1024;

// A folder of messages messages of 20 KB under a root of its own
// (root/config/ the configuration folder, root/box/ the messages).
std::string MessageRoot(int64_t messages) {
  const std::string root = MakeBenchTempFolder("spamindex");
  fs::create_directories(root + "/config");
  fs::create_directories(root + "/box");
  std::string body;
  while (body.size() < kMessageBytes) body += "Lorem ipsum dolor sit amet, consectetur adipiscing elit 0123456789\r\n";
  body.resize(kMessageBytes);
  for (int64_t i = 0; i < messages; ++i) {
    std::ofstream out(root + "/box/m" + std::to_string(i) + ".tmp", std::ios::binary);
    out << "From: sender@example.com\r\nSubject: message " << i << "\r\n\r\n" << body;
  }
  return root;
}

void BM_SubmitFolderForSpamIndexing(benchmark::State& state) {
  const std::string root = MessageRoot(state.range(0));
  SetConfigDir(root + "/config/");
  std::vector<uint8_t> scratch(kSMTPConnectionSize, 0);
  bool asSpam = false;
  for (auto _ : state) {
    // Each round turns every status round, so every message is rewritten
    // and copied again.
    SubmitFolderForSpamIndexing(scratch.data(), root + "/box/", asSpam);
    asSpam = !asSpam;
    state.PauseTiming();
    fs::remove_all(root + "/spam/index");
    state.ResumeTiming();
  }
  SetConfigDir("");
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SubmitFolderForSpamIndexing)
    ->Apply([](benchmark::internal::Benchmark* b) { BenchSizes(b, {BenchSmoke() ? kSmokeMessages : kFullMessages}); })
    ->Unit(benchmark::kMillisecond);

// cp -a of the folder; with flushed (second argument 1) followed by
// "sync -f" of the file system, as the submission flushes its rewrites.
void BM_CopyFolderWithCp(benchmark::State& state) {
  const std::string root = MessageRoot(state.range(0));
  for (auto _ : state) {
    platform::ProcessOptions options;
    if (state.range(1))
      options.argv = {"/bin/sh", "-c", "cp -a \"$0\" \"$1\" && sync -f \"$1\"", root + "/box", root + "/copy"};
    else
      options.argv = {platform::FindProgram("cp"), "-a", root + "/box", root + "/copy"};
    std::string output;
    int exitCode = -1;
    const auto start = std::chrono::steady_clock::now();
    platform::RunAndCapture(options, 600000, output, exitCode);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (exitCode != 0) {
      state.SkipWithError("cp failed");
      break;
    }
    state.SetIterationTime(took.count());
    fs::remove_all(root + "/copy");
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
// Not in smoke runs: no cp there.
const bool kCopyRegistered = [] {
  if (!BenchSmoke())
    benchmark::RegisterBenchmark("BM_CopyFolderWithCp", BM_CopyFolderWithCp)
        ->Args({kFullMessages, 0})
        ->Args({kFullMessages, 1})
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  return true;
}();

}  // namespace
