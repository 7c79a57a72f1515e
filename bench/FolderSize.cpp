// Folder size cache: a recursive scan of a mail tree without the cache and
// answered by a valid cache, and one tracked add of a message at depth 4
// (five size.dat updates), in trees of 100 and 100,000 message files.
//
// Each tree is built once in a temporary folder and removed at exit: 100
// message files per folder, folders three levels deep below the root
// (a<i>\b<j>\c<k>), and the folder a0\b0\c0\d holding the added message.
// The cache runs in the time-limited mode with a validity of a day.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "BenchMain.h"
#include "core/FolderSizeUnit.h"
#include "core/StructureUnit.h"
#include "platform/Record.h"

namespace {

namespace fs = std::filesystem;

constexpr int64_t kFilesPerFolder = 100;

std::string SystemForm(std::string path) {
  for (char& c : path)
    if (c == '/') c = '\\';
  return path;
}

class TBenchTree {
public:
  explicit TBenchTree(int64_t files) {
    std::string t = (fs::temp_directory_path() / "tolvane-bench-size-XXXXXX").string();
    if (!mkdtemp(t.data())) return;
    folder_ = t;
    const int64_t folders = files < kFilesPerFolder ? 1 : files / kFilesPerFolder;
    int64_t made = 0;
    for (int64_t f = 0; f < folders; ++f) {
      fs::path dir = fs::path(folder_) / ("a" + std::to_string(f % 10)) / ("b" + std::to_string(f / 10 % 10)) /
                     ("c" + std::to_string(f / 100));
      fs::create_directories(dir);
      for (int64_t i = 0; i < kFilesPerFolder && made < files; ++i, ++made)
        std::ofstream(dir / (std::to_string(i) + ".imap"), std::ios::binary) << "Subject: x\r\n\r\nbody\r\n";
    }
    fs::path deep = fs::path(folder_) / "a0" / "b0" / "c0" / "d";
    fs::create_directories(deep);
    std::ofstream(deep / "added.imap", std::ios::binary) << "Subject: x\r\n\r\nbody\r\n";
    root_ = SystemForm(folder_) + "\\";
  }
  ~TBenchTree() {
    std::error_code ec;
    if (!folder_.empty()) fs::remove_all(folder_, ec);
  }

  bool ok() const { return !root_.empty(); }
  const std::string& root() const { return root_; }
  std::string deepMessage() const { return root_ + "a0\\b0\\c0\\d\\added.imap"; }

  // Makes this tree the mail root, time-limited cache valid for a day.
  void Activate() const {
    ServerSettings().Set(platform::ShortStringField{512, 255}, root_);
    ServerSettings().Set(platform::ByteField{28056}, uint8_t(3));
    ServerSettings().Set(platform::Int32Field{28052}, int32_t(86400));
  }

private:
  std::string folder_;
  std::string root_;
};

const TBenchTree& Tree(int64_t files) {
  static std::map<int64_t, std::unique_ptr<TBenchTree>> trees;
  auto& t = trees[files];
  if (!t) t = std::make_unique<TBenchTree>(files);
  t->Activate();
  return *t;
}

void SizeArgs(benchmark::internal::Benchmark* b) { BenchSizes(b, {100, 100000}); }

void BM_ScanFolderSizeUncached(benchmark::State& state) {
  const TBenchTree& tree = Tree(state.range(0));
  if (!tree.ok()) return state.SkipWithError("no temporary folder");
  for (auto _ : state) {
    int64_t size = 0, count = 0;
    ScanFolderSize(tree.root(), size, count, false, true, false, false);
    benchmark::DoNotOptimize(count);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ScanFolderSizeUncached)->Apply(SizeArgs)->Unit(benchmark::kMicrosecond);

void BM_ScanFolderSizeCached(benchmark::State& state) {
  const TBenchTree& tree = Tree(state.range(0));
  if (!tree.ok()) return state.SkipWithError("no temporary folder");
  int64_t size = 0, count = 0;
  ScanFolderSize(tree.root(), size, count, false, true, true, true);  // writes every cache
  for (auto _ : state) {
    size = 0;
    count = 0;
    ScanFolderSize(tree.root(), size, count, false, true, true, false);
    benchmark::DoNotOptimize(count);
  }
}
BENCHMARK(BM_ScanFolderSizeCached)->Apply(SizeArgs)->Unit(benchmark::kMicrosecond);

void BM_TrackedAddDepth4(benchmark::State& state) {
  const TBenchTree& tree = Tree(state.range(0));
  if (!tree.ok()) return state.SkipWithError("no temporary folder");
  const std::string message = tree.deepMessage();
  for (auto _ : state) AddFileToFolderSize(message, false);
}
BENCHMARK(BM_TrackedAddDepth4)->Apply(SizeArgs)->Unit(benchmark::kMicrosecond);

}  // namespace
