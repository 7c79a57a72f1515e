// Pattern and group lists: MatchPatternList of a group near the end of a
// 10,000-line groups.dat (1,000 groups of eight entries, each block ended
// by an empty line), the file unchanged between calls, and the same with
// the file rewritten (another modification time) before each call; the
// unchanged case also on 4 threads.
//
// Targets: with the file unchanged a match is at least 20 times faster
// than with it changed (the cached item is used as it stands); 4 threads
// match at least twice as many per second as one (the cache lock is held
// for the lookup only).
//
// A smoke run (TOLVANE_BENCH_SMOKE=1) uses a file of 100 lines.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "BenchMain.h"
#include "core/CommandUnit.h"
#include "filtering/rules/PatternLists.h"

namespace {

namespace fs = std::filesystem;

struct TGroupsFile {
  std::string dir;
  std::string path;
  std::string text;
  int groups = 0;
};

const TGroupsFile& GroupsFile() {
  static TGroupsFile* file = [] {
    auto* f = new TGroupsFile;
    const int lines = BenchSmoke() ? 100 : 10000;
    f->groups = lines / 10;
    for (int g = 0; g < f->groups; ++g) {
      f->text += "[Group" + std::to_string(g) + "]\n";
      for (int e = 0; e < 7; ++e) f->text += "user" + std::to_string(e) + "@d" + std::to_string(g) + ".example\n";
      f->text += "*.sub" + std::to_string(g) + ".example\n\n";
    }
    f->dir = MakeBenchTempFolder("bench-patternlists");
    f->path = f->dir + "/groups.dat";
    std::ofstream(f->path, std::ios::binary) << f->text;
    SetConfigDir(f->dir + "/");
    return f;
  }();
  return *file;
}

std::string LastGroup(const TGroupsFile& f) { return "[group" + std::to_string(f.groups - 1) + "]"; }

void BM_MatchPatternListUnchanged(benchmark::State& state) {
  const TGroupsFile& f = GroupsFile();
  const std::string ref = LastGroup(f);
  const std::string value = "a@mail.sub" + std::to_string(f.groups - 1) + ".example";
  int64_t hits = 0;
  for (auto _ : state) hits += MatchPatternList(value, ref, "", false, false, false, false);
  if (hits != state.iterations()) state.SkipWithError("no match");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MatchPatternListUnchanged)->Threads(1)->Threads(4)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_MatchPatternListChanged(benchmark::State& state) {
  const TGroupsFile& f = GroupsFile();
  const std::string ref = LastGroup(f);
  const std::string value = "user3@d" + std::to_string(f.groups - 1) + ".example";
  auto stamp = fs::last_write_time(f.path);
  int64_t hits = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::last_write_time(f.path, stamp += std::chrono::microseconds(1));
    state.ResumeTiming();
    hits += MatchPatternList(value, ref, "", false, false, false, false);
  }
  if (hits != state.iterations()) state.SkipWithError("no match");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MatchPatternListChanged)->Unit(benchmark::kMicrosecond);

}  // namespace
