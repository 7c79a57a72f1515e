// Domain key signing: BuildDKIMSignature of a 100 KB and a 1 MB message with
// a 2048-bit key, relaxed (a 1 KB message in a smoke run). Outside the smoke
// run, Debian's dkimpy signs the same 100 KB and 1 MB messages with the same
// key in one Python process that times its own loop
// (BM_DKIMPythonSignatures): ours should make at least four times its
// signatures per second, and 1 MB should cost less than twelve times 100 KB.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

#include "BenchMain.h"
#include "filtering/auth/DKIMTagList.h"
#include "filtering/auth/DomainKeys.h"
#include "platform/FileSystem.h"
#include "platform/Process.h"

namespace {

constexpr const char* kOpenSSLProgram = "/usr/bin/openssl";
constexpr const char* kPythonProgram = "/usr/bin/python3";

const std::string& BenchFolder() {
  static const std::string folder = MakeBenchTempFolder("tolvane-bench-dkim");
  return folder;
}

// The 2048-bit key, made once per run; empty when openssl failed.
const std::string& BenchKeyFile() {
  static const std::string file = [] {
    const std::string name = BenchFolder() + "/key.pem";
    platform::ProcessOptions options;
    options.argv = {kOpenSSLProgram, "genrsa", "-traditional", "-out", name, "2048"};
    std::string output;
    int exitCode = -1;
    platform::RunAndCapture(options, 60000, output, exitCode);
    return exitCode == 0 ? name : std::string();
  }();
  return file;
}

std::string ReadAll(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A message of about size bytes: a header and lines of words, the same on
// every run.
std::string MessageFile(int64_t size) {
  const std::string name = BenchFolder() + "/m" + std::to_string(size) + ".eml";
  std::ifstream probe(name);
  if (probe) return name;
  std::string text =
      "From: Ann <ann@bench.test>\r\nTo: bob@far.test\r\nSubject: a  benchmark\tmessage\r\n"
      "Date: Tue, 15 Dec 2026 10:00:00 +0000\r\nMessage-ID: <1@bench.test>\r\n\r\n";
  static const char* const kWords[] = {"lorem", "ipsum", "dolor", "sit", "amet", "\tconsectetur", "adipiscing", "elit"};
  std::mt19937 gen(1216);
  while (int64_t(text.size()) < size) {
    const uint32_t words = 3 + gen() % 10;
    for (uint32_t i = 0; i < words; ++i) text += std::string(i ? "  " : "") + kWords[gen() % 8];
    text += " \r\n";
  }
  std::ofstream(name, std::ios::binary) << text;
  return name;
}

void BM_DKIMSign(benchmark::State& state) {
  const std::string key = ReadAll(BenchKeyFile());
  if (key.empty()) {
    state.SkipWithError("openssl could not make a key");
    return;
  }
  const std::string file = MessageFile(state.range(0));
  for (auto _ : state) {
    std::string newFile;
    BuildDKIMSignature(file, "bench", "bench.test", newFile, true, {}, -1, kDKIMRelaxed, kDKIMRSASHA1, key);
    if (newFile.empty()) {
      state.SkipWithError("nothing was signed");
      break;
    }
    platform::DeleteFile(newFile, false);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
// A signature field as long as a header may be (65535 bytes), of distinct
// three-letter tags: the parse, whose cost grows as n log n in the number
// of tags. The 64 KB field should cost well under sixteen times the 16 KB
// one (a look through every earlier tag for each made it 15 times and half
// a second on one machine; sorted, 7 times and 10 ms).
void BM_DKIMTagListOfManyTags(benchmark::State& state) {
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::string field = "DKIM-Signature: ";
  for (int i = 0; field.size() < size_t(state.range(0)); ++i)
    field += std::string{kLetters[i / 2704 % 52], kLetters[i / 52 % 52], kLetters[i % 52]} + "=;";
  field += "b=AAAA";
  for (auto _ : state) {
    if (!TDKIMSignatureField::Parse(field)) {
      state.SkipWithError("the field did not parse");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * int64_t(field.size()));
}
BENCHMARK(BM_DKIMTagListOfManyTags)
    ->Apply([](benchmark::internal::Benchmark* b) {
      if (BenchSmoke()) b->Arg(1024);
      else b->Arg(16 * 1024)->Arg(64 * 1024);
    })
    ->Unit(benchmark::kMillisecond);

BENCHMARK(BM_DKIMSign)
    ->Apply([](benchmark::internal::Benchmark* b) {
      if (BenchSmoke()) b->Arg(1024);
      else b->Arg(100 * 1024)->Arg(1024 * 1024);
    })
    ->Unit(benchmark::kMillisecond);

// Signs the message file (argv[1]) count (argv[3]) times with the key
// (argv[2]), relaxed, and prints the seconds the loop took.
constexpr const char* kPythonSigner = R"PY(
import sys, time, dkim
msg = open(sys.argv[1], 'rb').read()
key = open(sys.argv[2], 'rb').read()
n = int(sys.argv[3])
start = time.perf_counter()
for _ in range(n):
    dkim.sign(msg, b'bench', b'bench.test', key, canonicalize=(b'relaxed', b'relaxed'),
              signature_algorithm=b'rsa-sha1')
print(time.perf_counter() - start)
)PY";

void BM_DKIMPythonSignatures(benchmark::State& state) {
  const std::string file = MessageFile(state.range(0));
  constexpr int kRounds = 10;
  for (auto _ : state) {
    platform::ProcessOptions options;
    options.argv = {kPythonProgram, "-c", kPythonSigner, file, BenchKeyFile(), std::to_string(kRounds)};
    std::string output;
    int exitCode = -1;
    platform::RunAndCapture(options, 600000, output, exitCode);
    if (exitCode != 0) {
      state.SkipWithError("python3 failed (is Debian's python3-dkim installed?)");
      break;
    }
    state.SetIterationTime(std::strtod(output.c_str(), nullptr) / kRounds);
  }
  state.SetItemsProcessed(state.iterations());
}

// Python runs only in full runs.
const bool kPythonRegistered = [] {
  if (BenchSmoke()) return false;
  benchmark::RegisterBenchmark("BM_DKIMPythonSignatures", BM_DKIMPythonSignatures)
      ->Arg(100 * 1024)
      ->Arg(1024 * 1024)
      ->UseManualTime()
      ->Iterations(3)
      ->Unit(benchmark::kMillisecond);
  return true;
}();

}  // namespace
