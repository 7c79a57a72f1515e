// The part walk and the infected-part rewrite on large messages.
//
// BM_ExtractMessageAttachments walks a message of ten base64 attachments
// (2 MB and 20 MB; the 20 MB run should take under 12 times the 2 MB one)
// into a folder, beside BM_PythonExtractParts, Python's email package
// parsing the same message and writing the decoded parts (the walk should
// take at most Python's time). BM_StripInfectedAttachments replaces one part
// of a 50 MB message, beside BM_CopyMessageFile, cp of that file (at most 3
// times cp). A smoke run uses 200 KB and starts neither Python nor cp.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "BenchMain.h"
#include "BenchProcess.h"
#include "filtering/antivirus/InfectedPartRemoval.h"
#include "filtering/antivirus/MessagePartExtraction.h"
#include "filtering/antivirus/PartScanFolder.h"
#include "support/MessageFileNames.h"

namespace {

namespace fs = std::filesystem;

// Makes bytes of random data as base64 text, rounded up to whole groups of three, so no "="
// padding is needed. The same seed gives the same text, which keeps runs comparable.
std::string Base64Lines(size_t bytes, unsigned seed) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::mt19937 gen(seed);
  std::string out;
  out.reserve(bytes * 4 / 3 + bytes / 38 + 8);
  size_t column = 0;
  for (size_t i = 0; i < bytes; i += 3) {
    const uint32_t v = gen() & 0xFFFFFF;
    // Four six-bit slices of the 24-bit value, highest first: 0x000041 gives the indexes 0, 0, 1,
    // 1 and so "AABB".
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
    column += 4;
    // 19 groups of four make a line of 76 characters, which stands for 57 bytes.
    if (column == 76) {
      out += "\r\n";
      column = 0;
    }
  }
  // Ends a short last line, so that the boundary that follows starts on a line of its own; a full
  // last line already has its line end.
  if (column) out += "\r\n";
  return out;
}

// A message of about total bytes: a text part and ten base64 attachments.
std::string LargeMessage(size_t total) {
  std::string m = "From: a@remote.example\r\nTo: b@local.test\r\nSubject: large\r\nMIME-Version: 1.0\r\n"
                  "Content-Type: multipart/mixed; boundary=\"bench\"\r\n\r\n"
                  "--bench\r\nContent-Type: text/plain\r\n\r\nsee the attachments\r\n";
  // The size is divided for the growth of base64: for 20 MB each part gets 2097152 * 3 / 4 =
  // 1572864 bytes, which encode to 2097152 characters. Line ends and headers come on top, so the
  // message is a few percent larger than total.
  for (int i = 0; i < 10; ++i)
    m += "--bench\r\nContent-Type: application/octet-stream; name=\"part" + std::to_string(i) +
         ".bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" + Base64Lines(total / 10 * 3 / 4, unsigned(i));
  m += "--bench--\r\n";
  return m;
}

// A message on disk with the folder that also takes the benchmarks' output. bytes is the true
// length of the text, not the size asked for, so that the throughput figures are right.
struct TBenchMessage {
  std::string folder;
  std::string file;  // Linux path
  size_t bytes = 0;
};

// Writes the message of a size on the first call and hands out the same file afterwards, so
// repeated runs and the benchmarks compared with each other read the same bytes. The reference
// points into a growing vector: use it only until a call with another new size.
const TBenchMessage& MessageOfSize(int64_t size) {
  static std::vector<std::pair<int64_t, TBenchMessage>> made;
  for (const auto& [s, m] : made)
    if (s == size) return m;
  TBenchMessage m;
  m.folder = MakeBenchTempFolder("tolvane-bench-parts");
  m.file = m.folder + "/m" + std::to_string(size) + ".eml";
  const std::string text = LargeMessage(size_t(size));
  std::ofstream(m.file, std::ios::binary) << text;
  m.bytes = text.size();
  made.emplace_back(size, m);
  return made.back().second;
}

void BM_ExtractMessageAttachments(benchmark::State& state) {
  const TBenchMessage& m = MessageOfSize(state.range(0));
  const std::string out = m.folder + "/out" + std::to_string(state.range(0)) + "/";
  for (auto _ : state) {
    // Declared outside the inner block, so the list outlives the scan folder that is passed along
    // with it.
    TAttachmentObjects objects;
    {
      TPartScanFolder scan(out);
      ExtractMessageAttachments(TMessageFileTestNames::Path(m.file), &scan, objects, 0, false);
      if (objects.size() != 10) state.SkipWithError("expected ten parts");
      // The clock stops before the block ends, so the destructor of scan is not measured.
      state.PauseTiming();
    }
    state.ResumeTiming();
  }
  fs::remove_all(out);
  state.SetBytesProcessed(int64_t(state.iterations() * m.bytes));
}
BENCHMARK(BM_ExtractMessageAttachments)
    ->Apply([](benchmark::internal::Benchmark* b) { BenchSizes(b, {200 << 10, 2 << 20, 20 << 20}); })
    ->Unit(benchmark::kMillisecond);

// The clock starts after the imports, so starting the interpreter is not counted. Only parts with
// a file name are written; the text part has none, which leaves ten, and another count exits with
// 1.
constexpr const char* kPythonExtract = R"PY(
import sys, os, time, email
from email import policy
start = time.perf_counter()
with open(sys.argv[1], 'rb') as f:
    msg = email.message_from_binary_file(f, policy=policy.compat32)
os.makedirs(sys.argv[2], exist_ok=True)
n = 0
for part in msg.walk():
    name = part.get_filename()
    if name:
        with open(os.path.join(sys.argv[2], name), 'wb') as out:
            out.write(part.get_payload(decode=True))
        n += 1
took = time.perf_counter() - start
if n != 10:
    sys.exit(1)
print(took)
)PY";

void BM_PythonExtractParts(benchmark::State& state) {
  const TBenchMessage& m = MessageOfSize(state.range(0));
  const std::string out = m.folder + "/py" + std::to_string(state.range(0));
  for (auto _ : state) {
    const double seconds = benchprocess::PythonSeconds(kPythonExtract, {m.file, out});
    if (seconds < 0) {
      state.SkipWithError("python3 failed");
      // SkipWithError only marks the run as failed; the break leaves the loop before a negative
      // time is recorded.
      break;
    }
    state.SetIterationTime(seconds);
    fs::remove_all(out);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * m.bytes));
}
// The lambda is run for its side effect, registering the benchmark during static initialisation;
// the constant's value carries nothing. UseManualTime makes the reported time the script's own.
const bool kPythonExtractRegistered = [] {
  if (!BenchSmoke())
    benchmark::RegisterBenchmark("BM_PythonExtractParts", BM_PythonExtractParts)
        ->Arg(20 << 20)
        ->UseManualTime()
        ->Iterations(3)
        ->Unit(benchmark::kMillisecond);
  return true;
}();

void BM_StripInfectedAttachments(benchmark::State& state) {
  const TBenchMessage& m = MessageOfSize(state.range(0));
  const std::string work = m.folder + "/strip.eml";
  for (auto _ : state) {
    state.PauseTiming();
    // A fresh copy for each round, because the rewrite changes the file; the shared message stays
    // whole for the other benchmarks.
    fs::copy_file(m.file, work, fs::copy_options::overwrite_existing);
    TAttachmentObjects objects(1);
    // Must be a name that LargeMessage writes, part0.bin to part9.bin.
    objects[0].name = "part5.bin";
    objects[0].messageFile = TMessageFileTestNames::Path(work);
    objects[0].state = 2;
    objects[0].virusName = "Bench";
    state.ResumeTiming();
    if (!StripInfectedAttachments(&objects, false, false, "")) state.SkipWithError("rewrite failed");
  }
  state.SetBytesProcessed(int64_t(state.iterations() * m.bytes));
}
BENCHMARK(BM_StripInfectedAttachments)
    ->Apply([](benchmark::internal::Benchmark* b) { BenchSizes(b, {200 << 10, 50 << 20}); })
    ->Unit(benchmark::kMillisecond);

// The copy is not removed between rounds, so from the second round on cp overwrites an existing
// file.
void BM_CopyMessageFile(benchmark::State& state) {
  const TBenchMessage& m = MessageOfSize(state.range(0));
  const std::string copy = m.folder + "/copy.eml";
  for (auto _ : state) {
    const double seconds = benchprocess::ProcessSeconds({"/bin/cp", m.file, copy}, m.folder + "/cp.out");
    if (seconds < 0) {
      state.SkipWithError("cp failed");
      break;
    }
    state.SetIterationTime(seconds);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * m.bytes));
}
// Uses the 50 MB size of the rewrite benchmark, so both work from the same cached message.
const bool kCopyMessageRegistered = [] {
  if (!BenchSmoke())
    benchmark::RegisterBenchmark("BM_CopyMessageFile", BM_CopyMessageFile)
        ->Arg(50 << 20)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  return true;
}();

}  // namespace
