// The package listing (ListPackageFiles, the work of ZEK's ListFiles) of
// ZIPs of 10,000 and 100,000 small deflated entries in 100 folders, and,
// in a full run, Python's zipfile opening the same ZIP and formatting the
// same lines (timed inside Python, without its start-up). The targets: the
// 100,000-entry listing costs less than 12 times the 10,000-entry one, and
// at most what zipfile takes.
//
// With TOLVANE_BENCH_SMOKE=1 only a ZIP of 1,000 entries is listed and
// Python is not run.
#include <algorithm>
#include <map>
#include <string>

#include "BenchMain.h"
#include "foundation/ArchiveUnit.h"
#include "mailer/ZEKObject.h"
#include "platform/FileSystem.h"
#include "platform/Process.h"

namespace {

// A ZIP of n entries written with the archive writer's own pieces (no
// source files needed); cached per size.
const std::string& ZekBenchZip(int64_t n) {
  static std::string folder = MakeBenchTempFolder("bench-zek");
  static std::map<int64_t, std::string> made;
  auto it = made.find(n);
  if (it != made.end()) return it->second;
  const std::string path = folder + "/n" + std::to_string(n) + ".zip";
  platform::File f;
  if (f.Open(path, true, platform::FileAccess::Write, platform::FileCreate::CreateOrTruncate) != 0) {
    static const std::string none;
    return none;
  }
  std::string central;
  TArchiveHeader header;
  header.Format = 0;
  TArchiveCipher cipher;
  for (int64_t i = 0; i < n; ++i) {
    std::string data = "entry " + std::to_string(i) + " of a package, entry " + std::to_string(i) + "\n";
    TArchiveEntryInfo info;
    info.FileDate = 0x5A6B1234;
    info.OriginalSize = int32_t(data.size());
    TransformArchiveData(true, "", header, 2, cipher, data, info);
    const std::string name = "folder" + std::to_string(i % 100) + "\\file" + std::to_string(i) + ".txt";
    WriteZipLocalHeader(f, name, info, central, uint32_t(data.size()));
    f.Write(data.data(), data.size());
  }
  WriteZipCentralDirectory(f, "", TZip64EndRecord(), central, uint64_t(n), false);
  f.Close();
  return made[n] = path;
}

void BM_ZEKListFiles(benchmark::State& state) {
  const std::string& zip = ZekBenchZip(state.range(0));
  size_t lines = 0;
  for (auto _ : state) {
    std::string text;
    if (!ListPackageFiles(zip, text, false)) {
      state.SkipWithError("ListPackageFiles failed");
      break;
    }
    lines = size_t(std::count(text.begin(), text.end(), '\n'));
    benchmark::DoNotOptimize(text);
  }
  if (lines != size_t(state.range(0))) state.SkipWithError("wrong line count");
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ZEKListFiles)->Apply([](benchmark::internal::Benchmark* b) { BenchSizes(b, {1000, 10000, 100000}); })
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// zipfile: open the ZIP and format the lines, timed in Python.
constexpr const char* kZekPythonList = R"PY(
import sys, time, zipfile
t = time.perf_counter()
out = []
with zipfile.ZipFile(sys.argv[1]) as z:
    for i in z.infolist():
        if i.is_dir():
            continue
        y, mo, d, h, mi, s = i.date_time
        dos = (y - 1980) << 25 | mo << 21 | d << 16 | h << 11 | mi << 5 | s // 2
        if dos >= 1 << 31:
            dos -= 1 << 32
        out.append("%s;%d;%d;%d;%d;%d\r\n" % (i.filename.replace("/", "\\"), i.compress_size, dos, i.file_size,
                                               1 if i.compress_type == 0 else 0, i.flag_bits & 1))
text = "".join(out).encode("cp1252", "replace")
print(time.perf_counter() - t, len(out))
)PY";

void BM_PythonZipfileList(benchmark::State& state) {
  const std::string& zip = ZekBenchZip(state.range(0));
  for (auto _ : state) {
    platform::ProcessOptions o;
    o.argv = {"/usr/bin/python3", "-c", kZekPythonList, zip};
    std::string out;
    int code = -1;
    if (platform::RunAndCapture(o, 600000, out, code) != platform::RunOutcome::Finished || code != 0 ||
        std::stoll(out.substr(out.find(' ') + 1)) != state.range(0)) {
      state.SkipWithError("python3 failed");
      break;
    }
    state.SetIterationTime(std::stod(out));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

const bool kZekRegistered = [] {
  if (!BenchSmoke())
    benchmark::RegisterBenchmark("BM_PythonZipfileList", BM_PythonZipfileList)
        ->Arg(10000)
        ->Arg(100000)
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime();
  return true;
}();

}  // namespace
