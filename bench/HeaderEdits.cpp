// Header edits of message files: SetMessageHeader replacing one field of a
// message of 1 MB and 50 MB (a changed copy written to the temporary
// folder), beside "cp" copying the same file (BM_CpCopy, one process start
// per round, timed from outside). The edit should cost at most three times
// the copy. The copy of each round is deleted outside the timing.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "BenchMain.h"
#include "BenchProcess.h"
#include "core/StructureUnit.h"
#include "delivery/MessageHeaderEdits.h"

namespace {

namespace fs = std::filesystem;

std::string SystemForm(std::string path) {
  for (char& c : path)
    if (c == '/') c = '\\';
  return path;
}

// A message of about size bytes: a header of ordinary fields, then text
// lines of 76 characters. One per size, made once; the temporary folder
// (setting 22) is set beside it.
const std::string& Message(int64_t size) {
  static std::map<int64_t, std::string> made;
  auto it = made.find(size);
  if (it != made.end()) return it->second;
  const std::string folder = MakeBenchTempFolder("tolvane-bench-headers");
  fs::create_directories(folder + "/temp");
  SetConfigFromText(22, SystemForm(folder) + "\\temp\\");
  const std::string file = folder + "/message.eml";
  std::ofstream out(file, std::ios::binary);
  out << "Return-Path: <a@example.test>\r\nFrom: Ann <ann@example.test>\r\nTo: bob@example.test\r\n"
         "Subject: a message of some size\r\nX-Priority: 3\r\nMessage-Id: <1@example.test>\r\n\r\n";
  const std::string line(76, 'x');
  for (int64_t written = 0; written < size; written += 78) out << line << "\r\n";
  return made.emplace(size, file).first->second;
}

void BM_SetMessageHeader(benchmark::State& state) {
  const std::string message = SystemForm(Message(state.range(0)));
  for (auto _ : state) {
    std::string path = message;
    if (!SetMessageHeader(path, "X-Priority: ", "1", false, false)) {
      state.SkipWithError("the copy was not written");
      break;
    }
    state.PauseTiming();
    std::error_code ec;
    for (char& c : path)
      if (c == '\\') c = '/';
    fs::remove(path, ec);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SetMessageHeader)->Apply([](benchmark::internal::Benchmark* b) {
  BenchSizes(b, {1 << 20, 50 << 20});
})->Unit(benchmark::kMillisecond);

void BM_CpCopy(benchmark::State& state) {
  const std::string message = Message(state.range(0));
  const std::string copy = message + ".copy";
  for (auto _ : state) {
    const double seconds = benchprocess::ProcessSeconds({"/bin/cp", message, copy}, "/dev/null");
    if (seconds < 0) {
      state.SkipWithError("cp failed");
      break;
    }
    state.SetIterationTime(seconds);
    std::error_code ec;
    fs::remove(copy, ec);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CpCopy)->Apply([](benchmark::internal::Benchmark* b) {
  BenchSizes(b, {1 << 20, 50 << 20});
})->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
