// Helpers shared by the tests: a temporary folder that removes itself, with
// the system ("\") and Linux forms of names below it and whole-file access
// that does not go through the code under test.
#pragma once
#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string_view>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/Process.h"

namespace testsupport {

// The build folder (the one holding bin/, lib/ and fakes/) and the source
// folder of this build, without a trailing "/". They are compiled into one
// small generated file, so the test sources themselves carry no folder and
// the compiler cache serves them to a build in any folder.
const std::string& BuildDir();
const std::string& SourceDir();

class TempDir {
public:
  explicit TempDir(const std::string& prefix = "tolvane-test") {
    std::string t = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (mkdtemp(t.data())) path_ = std::filesystem::canonical(t).string();
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The folder (Linux form, no trailing "/"); empty when it could not be made.
  const std::string& path() const { return path_; }
  // Linux form of a name below the folder.
  std::string Lx(const std::string& rel) const { return path_ + "/" + rel; }
  // System form ("\" separators) of a name below the folder.
  std::string Sys(const std::string& rel) const {
    std::string s = Lx(rel);
    for (char& c : s)
      if (c == '/') c = '\\';
    return s;
  }
  // Writes a file below the folder, making its parents.
  void Put(const std::string& rel, const std::string& content) const {
    std::filesystem::create_directories(std::filesystem::path(Lx(rel)).parent_path());
    std::ofstream(Lx(rel), std::ios::binary) << content;
  }

private:
  std::string path_;
};

// The whole content of a file (Linux path); empty when it cannot be read.
inline std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Reference programs the tests run, as full paths for RunProgram's argv[0].
inline constexpr char kPython[] = "/usr/bin/python3";
inline constexpr char kOpenSSL[] = "/usr/bin/openssl";

// Runs a program (argv[0] a full path such as "/usr/bin/python3"; no shell)
// and returns its exit code, with standard output and standard error in
// output. -1 when it could not be started or ran longer than timeoutMs (by
// default five minutes: only a hang takes that long on a busy machine).
inline int RunProgram(const std::vector<std::string>& argv, std::string& output, int64_t timeoutMs = 300000) {
  platform::ProcessOptions options;
  options.argv = argv;
  int exitCode = -1;
  output.clear();
  if (platform::RunAndCapture(options, timeoutMs, output, exitCode) != platform::RunOutcome::Finished) return -1;
  return exitCode;
}

// Polls done() every 10 ms until it holds, for a wait on another process
// or thread (whose pace is the machine's load). It gives up after the
// ceiling, which only a hang or a peer that never started reaches.
template <typename F>
inline bool WaitUntil(F done, std::chrono::milliseconds ceiling = std::chrono::minutes(2)) {
  const auto end = std::chrono::steady_clock::now() + ceiling;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// Lower-case hexadecimal of bytes, and back.
inline std::string Hex(std::string_view bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}
inline std::string FromHex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out += char(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

// n bytes of a fixed pseudo-random sequence.
inline std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = char(gen() & 0xFF);
  return s;
}

// Sets (or, for a null value, clears) an environment variable for the
// lifetime of the object; children started meanwhile see it.
class ScopedEnv {
public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = std::getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ScopedEnv(const char* name, const std::string& value) : ScopedEnv(name, value.c_str()) {}
  ~ScopedEnv() {
    if (had_)
      setenv(name_.c_str(), old_.c_str(), 1);
    else
      unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
  std::string name_, old_;
  bool had_ = false;
};

// The sanitizer runtimes (gcc's own paths, blank-separated) that a child
// program loading our sanitized libraries, such as a Python client, needs
// preloaded. "" in a build without sanitizers, or when gcc names none.
inline std::string SanitizerPreload() {
#if defined(__SANITIZE_ADDRESS__)
  std::string preload;
  for (const char* runtime : {"libasan.so", "libubsan.so"}) {
    std::string path;
    if (RunProgram({"/usr/bin/gcc", std::string("-print-file-name=") + runtime}, path) != 0) return {};
    preload += (preload.empty() ? "" : " ") + path.substr(0, path.find('\n'));
  }
  return preload;
#else
  return {};
#endif
}

// Appends to the arguments of /usr/bin/env what such a child needs in a
// sanitized build: the preload and no leak check (the interpreter's own
// allocations are not ours). Nothing otherwise; false when gcc names no
// runtime.
inline bool AppendSanitizerChildEnv(std::vector<std::string>& envArgs) {
#if defined(__SANITIZE_ADDRESS__)
  const std::string preload = SanitizerPreload();
  if (preload.empty()) return false;
  envArgs.push_back("LD_PRELOAD=" + preload);
  envArgs.push_back("ASAN_OPTIONS=detect_leaks=0");
#else
  (void)envArgs;
#endif
  return true;
}

// The message of the exception f throws, or "(nothing thrown)".
inline std::string ThrownText(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(nothing thrown)";
}

// The arguments joined by blanks (for failure messages).
inline std::string Joined(const std::vector<std::string>& args) {
  std::string line;
  for (const std::string& a : args) line += a + " ";
  return line;
}

}  // namespace testsupport
