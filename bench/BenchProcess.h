// Benchmarks that time a whole program run from outside, process start
// and exit included, against a reference program on the same input.
#pragma once
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "platform/Process.h"

namespace benchprocess {

// A program of this build (bench programs live beside the tools in bin/).
inline std::string BuiltProgram(const char* name) {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : (self.parent_path() / name).string();
}

// Wall time in seconds of one run of argv, start to exit, its standard
// output written to outFile; negative when it does not start or fails.
inline double ProcessSeconds(const std::vector<std::string>& argv, const std::string& outFile) {
  const int out = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) return -1;
  platform::ProcessOptions options;
  options.argv = argv;
  options.stdOut = out;
  options.stdErr = platform::kStdNull;
  platform::ChildProcess child;
  int code = -1;
  const auto start = std::chrono::steady_clock::now();
  const bool ended = child.Start(options) && child.Wait(600000, code);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  ::close(out);
  return ended && code == 0 ? took.count() : -1;
}

// Runs python3 with script and args; the script prints the seconds its
// measured work took (its start left out). Negative when Python fails.
inline double PythonSeconds(const char* script, const std::vector<std::string>& args) {
  platform::ProcessOptions options;
  options.argv = {platform::FindProgram("python3"), "-c", script};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  std::string output;
  int exitCode = -1;
  platform::RunAndCapture(options, 600000, output, exitCode);
  if (exitCode != 0) return -1;
  return std::strtod(output.c_str(), nullptr);
}

}  // namespace benchprocess
