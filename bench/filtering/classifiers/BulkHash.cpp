// The bulk-message hash test: CheckSpamHash of a message whose counter file
// lies among 100 and among 100,000 counter files in the "hash\" folder (the
// file is read, counted on and replaced through a temporary file).
//
// Target: with 100,000 counter files a check costs less than twice as much
// as with 100 (the counter is found by its name, never by a listing).
//
// A smoke run (TOLVANE_BENCH_SMOKE=1) has 100 counter files.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "BenchMain.h"
#include "core/CommandUnit.h"
#include "core/SMTPConnectionLayout.h"
#include "delivery/context/SMTPUnit.h"
#include "filtering/classifiers/BulkHash.h"
#include "filtering/settings/AntispamSettings.h"
#include "foundation/MD5.h"
#include "platform/DateTime.h"
#include "support/MessageFileNames.h"

namespace {

namespace fs = std::filesystem;
using L = TSMTPConnectionLayout;

// Messages checked in turn, each with its own Subject.
constexpr int kHashMessages = 100;

std::string SysName(std::string path) {
  for (char& c : path)
    if (c == '/') c = '\\';
  return path;
}

// A spam folder whose "hash\" folder holds n counter files, the messages'
// own among them. Made on first use, kept for the run.
struct THashFolder {
  std::string root;
  std::vector<std::string> messages;  // system names
};

// The folder of n counter files; its root is empty when it could not be made.
THashFolder MakeHashFolder(int64_t n) {
  THashFolder f;
  const std::string root = MakeBenchTempFolder("tolvane-bench-hash");
  if (root.empty()) return f;
  fs::create_directories(root + "/spam/hash");
  fs::create_directories(root + "/messages");
  // A counter a minute old, far from the threshold and the expiry.
  const std::string counter = "1\r\n" + std::to_string(platform::DateTimeToDos(platform::NowLocal() - 1.0 / 1440)) + "\r\n";
  for (int i = 0; i < kHashMessages; ++i) {
    const std::string subject = "Offer number " + std::to_string(i);
    const std::string from = "Ann <ann@example.org>";
    const std::string path = root + "/messages/" + std::to_string(i) + ".eml";
    std::ofstream(path, std::ios::binary) << "From: " << from << "\r\nTo: bob@bench.test\r\nSubject: " << subject
                                          << "\r\n\r\nBuy now\r\n";
    f.messages.push_back(SysName(path));
    std::ofstream(root + "/spam/hash/" + MD5OfString(subject + from, true), std::ios::binary) << counter;
  }
  for (int64_t i = kHashMessages; i < n; ++i)
    std::ofstream(root + "/spam/hash/" + MD5OfString("other " + std::to_string(i), true), std::ios::binary)
        << counter;
  if (int64_t(std::distance(fs::directory_iterator(root + "/spam/hash"), {})) != n) return f;
  f.root = root;
  return f;
}

const THashFolder* HashFolder(int64_t n) {
  static std::map<int64_t, THashFolder> made;
  auto [it, added] = made.try_emplace(n);
  if (added) it->second = MakeHashFolder(n);
  return it->second.root.empty() ? nullptr : &it->second;
}

void BM_CheckSpamHash(benchmark::State& state) {
  const THashFolder* folder = HashFolder(state.range(0));
  if (!folder) {
    state.SkipWithError("the counter files were not made");
    return;
  }
  SetSpamDir(SysName(folder->root + "/spam/"));
  const std::string lines[] = {"SpamHashMode=0", "SpamHashThreshold=1000000000", "SpamHashThresholdExpire=100000"};
  ApplySpamSettingLines(lines, std::size(lines));
  TSMTPConnection c;
  c.Set(L::kRecipientCount, uint16_t(1));
  // Every message once outside the timing: its counter must be the one
  // prepared (read and counted on).
  for (const std::string& m : folder->messages) {
    c.Set(L::kMessageFile, TMessageFileTestNames::Path(m));
    CheckSpamHash(c.bytes.data());
    const std::string digest = ComputeSpamHashText(c.bytes.data());
    std::ifstream in(folder->root + "/spam/hash/" + digest, std::ios::binary);
    std::string first;
    std::getline(in, first);
    if (std::atoi(first.c_str()) < 2) {
      state.SkipWithError("a prepared counter was not counted on");
      return;
    }
  }
  size_t next = 0;
  for (auto _ : state) {
    c.Set(L::kMessageFile, TMessageFileTestNames::Path(folder->messages[next]));
    benchmark::DoNotOptimize(CheckSpamHash(c.bytes.data()));
    if (++next == folder->messages.size()) next = 0;
  }
  state.SetItemsProcessed(state.iterations());
  ResetAntispamSettings();
}
BENCHMARK(BM_CheckSpamHash)->Apply([](benchmark::internal::Benchmark* b) {
  BenchSizes(b, {100, 100000});
  b->ArgName("files")->Unit(benchmark::kMicrosecond);
});

}  // namespace
