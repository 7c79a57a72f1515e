// The HTTP client against nginx on loopback (skipped when nginx is not
// installed): 1,000 GETs of a 1 KB file over one kept connection, and a
// 100 MB file written to disk. Targets: the GETs faster than Python's
// http.client on one connection; the large file within 4 times the time
// of "curl -s -o" from the same server. A smoke run makes 5 GETs and
// fetches 1 MB.
//
// End to end, process start included (full runs only), through
// "tolvane-net get": the 1,000 GETs as one "get --memory --info" of 1,000
// URLs beside a python3 process making them with http.client
// (BM_NetToolKeptGets, BM_PythonKeptGets; target: faster; each also with
// 1 GET, the start of the process to subtract), and the 100 MB
// file beside "curl -s -o" (BM_NetToolLargeFile, BM_CurlLargeFile; target:
// within 1.1 times curl). The pairs alternate, so a change of the
// machine's load meets both.
#include <sys/socket.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BenchMain.h"
#include "BenchProcess.h"
#include "foundation/HTTPClientUnit.h"
#include "platform/FileSystem.h"
#include "platform/Process.h"

namespace {

namespace fs = std::filesystem;

constexpr int64_t kSmallFile = 1024;

int64_t LargeFileSize() { return BenchSmoke() ? 1024 * 1024 : 100 * 1024 * 1024; }

int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

// nginx with its own configuration in a temporary folder, serving
// small.bin (1 KB) and large.bin; started once per run, killed at exit.
class BenchNginx {
public:
  static BenchNginx& Get() {
    static BenchNginx server;
    return server;
  }
  bool ok() const { return port_ != 0; }
  const std::string& error() const { return error_; }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  const std::string& folder() const { return dir_; }

private:
  BenchNginx() {
    if (!fs::exists("/usr/sbin/nginx")) {
      error_ = "nginx is not installed";
      return;
    }
    dir_ = MakeBenchTempFolder("tolvane-bench-http");
    fs::create_directories(dir_ + "/www");
    fs::create_directories(dir_ + "/tmp");
    std::ofstream(dir_ + "/www/small.bin", std::ios::binary) << std::string(size_t(kSmallFile), 's');
    {
      std::ofstream large(dir_ + "/www/large.bin", std::ios::binary);
      const std::string block(1024 * 1024, 'L');
      for (int64_t left = LargeFileSize(); left > 0; left -= int64_t(block.size()))
        large.write(block.data(), std::streamsize(std::min<int64_t>(left, int64_t(block.size()))));
    }
    for (int attempt = 0; attempt < 5 && port_ == 0; ++attempt) {
      const int port = FreePort();
      const std::string d = dir_;
      std::ofstream(d + "/nginx.conf")
          << "daemon off;\nmaster_process off;\nerror_log " << d << "/error.log;\npid " << d
          << "/nginx.pid;\nevents { worker_connections 64; }\nhttp {\n  access_log off;\n"
          << "  client_body_temp_path " << d << "/body;\n  proxy_temp_path " << d << "/proxy;\n"
          << "  fastcgi_temp_path " << d << "/fastcgi;\n  uwsgi_temp_path " << d << "/uwsgi;\n"
          << "  scgi_temp_path " << d << "/scgi;\n  keepalive_requests 1000000;\n  sendfile on;\n"
          << "  server { listen 127.0.0.1:" << port << "; root " << d << "/www; }\n}\n";
      platform::ProcessOptions options;
      options.argv = {"/usr/sbin/nginx", "-e", d + "/error.log", "-p", d, "-c", d + "/nginx.conf"};
      options.stdOut = platform::kStdNull;
      options.stdErr = platform::kStdNull;
      auto child = std::make_unique<platform::ChildProcess>();
      if (!child->Start(options)) continue;
      for (int i = 0; i < 500; ++i) {
        TCustomWinSocket probe;
        probe.timeout = 1000;
        if (probe.Connect("", "127.0.0.1", port) == 0) {
          int code = 0;
          if (!child->Wait(50, code)) {
            port_ = port;
            child_ = std::move(child);
          }
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    if (port_ == 0) error_ = "nginx did not start";
    // Downloaded files go to the run's folder.
    setenv("TMPDIR", (dir_ + "/tmp").c_str(), 1);
  }

  std::string dir_;
  std::string error_;
  int port_ = 0;
  std::unique_ptr<platform::ChildProcess> child_;
};

// Arg: GETs per iteration, all over one kept connection, bodies to memory.
void BM_KeptConnectionGets(benchmark::State& state) {
  BenchNginx& nginx = BenchNginx::Get();
  if (!nginx.ok()) {
    state.SkipWithError(nginx.error().c_str());
    return;
  }
  const std::string url = nginx.Url("/small.bin");
  TDownloadURLInfo info;
  std::string body;
  for (auto _ : state) {
    for (int64_t i = 0; i < state.range(0); ++i) {
      DownloadURL(url, false, "", "", 0, "", &info, true, body);
      if (body.size() != size_t(kSmallFile)) {
        state.SkipWithError("wrong body");
        return;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetBytesProcessed(state.iterations() * state.range(0) * kSmallFile);
}
// A smoke run makes a few rounds only.
void Rounds(benchmark::internal::Benchmark* b) {
  b->Unit(benchmark::kMillisecond);
  if (BenchSmoke()) b->Iterations(20);
}

BENCHMARK(BM_KeptConnectionGets)->Arg(BenchSmoke() ? 5 : 1000)->Apply(Rounds);

// The large file to a temporary file (deleted after each round, untimed).
void BM_LargeFileToDisk(benchmark::State& state) {
  BenchNginx& nginx = BenchNginx::Get();
  if (!nginx.ok()) {
    state.SkipWithError(nginx.error().c_str());
    return;
  }
  const std::string url = nginx.Url("/large.bin");
  std::string name;
  for (auto _ : state) {
    DownloadURL(url, false, "", "", 0, "", nullptr, false, name);
    state.PauseTiming();
    platform::FileInfo fileInfo;
    const bool whole = !name.empty() && platform::GetFileInfo(name, false, fileInfo) == 0 &&
                       fileInfo.size == LargeFileSize();
    if (!name.empty()) platform::DeleteFile(name, false);
    state.ResumeTiming();
    if (!whole) {
      state.SkipWithError("incomplete download");
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * LargeFileSize());
}
BENCHMARK(BM_LargeFileToDisk)->Apply(Rounds);

// ---- End to end, one process per round ------------------------------------------

using benchprocess::BuiltProgram;
using benchprocess::ProcessSeconds;

// Rounds of one process each, timed from outside; check (untimed) reads the
// output file and says whether the round did its work.
template <typename Check>
void TimeProcess(benchmark::State& state, const std::vector<std::string>& argv, Check check) {
  const std::string outFile = BenchNginx::Get().folder() + "/tool-out.txt";
  for (auto _ : state) {
    const double seconds = ProcessSeconds(argv, outFile);
    if (seconds < 0 || !check(outFile)) {
      state.SkipWithError((argv[0] + " failed").c_str());
      break;
    }
    state.SetIterationTime(seconds);
  }
}

// Arg of the end-to-end GETs: the 1,000 GETs, and 1 for the start.
constexpr int64_t kToolGets = 1000;

std::string FileText(const std::string& name) {
  std::ifstream f(name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

void BM_NetToolKeptGets(benchmark::State& state) {
  BenchNginx& nginx = BenchNginx::Get();
  if (!nginx.ok()) {
    state.SkipWithError(nginx.error().c_str());
    return;
  }
  const int64_t gets = state.range(0);
  std::vector<std::string> argv = {BuiltProgram("tolvane-net"), "get", "--memory", "--info"};
  argv.insert(argv.end(), size_t(gets), nginx.Url("/small.bin"));
  TimeProcess(state, argv, [&](const std::string& out) { return fs::file_size(out) == uint64_t(gets * kSmallFile); });
  state.SetItemsProcessed(state.iterations() * gets);
}

constexpr const char* kPythonGets = R"PY(
import sys, http.client
conn = http.client.HTTPConnection('127.0.0.1', int(sys.argv[1]))
out = sys.stdout.buffer
for _ in range(int(sys.argv[3])):
    conn.request('GET', sys.argv[2])
    out.write(conn.getresponse().read())
out.flush()
)PY";

void BM_PythonKeptGets(benchmark::State& state) {
  BenchNginx& nginx = BenchNginx::Get();
  if (!nginx.ok()) {
    state.SkipWithError(nginx.error().c_str());
    return;
  }
  const std::string url = nginx.Url("/");
  const std::string port = url.substr(url.rfind(':') + 1, url.size() - url.rfind(':') - 2);
  const int64_t gets = state.range(0);
  TimeProcess(state, {"/usr/bin/python3", "-c", kPythonGets, port, "/small.bin", std::to_string(gets)},
              [&](const std::string& out) { return fs::file_size(out) == uint64_t(gets * kSmallFile); });
  state.SetItemsProcessed(state.iterations() * gets);
}

// The tool prints the name of the file it wrote; it is checked and deleted.
void BM_NetToolLargeFile(benchmark::State& state) {
  BenchNginx& nginx = BenchNginx::Get();
  if (!nginx.ok()) {
    state.SkipWithError(nginx.error().c_str());
    return;
  }
  TimeProcess(state, {BuiltProgram("tolvane-net"), "get", nginx.Url("/large.bin")}, [](const std::string& out) {
    std::string name = FileText(out);
    std::replace(name.begin(), name.end(), '\\', '/');  // the system form
    while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
    std::error_code ec;
    const bool whole = !name.empty() && fs::file_size(name, ec) == uint64_t(LargeFileSize());
    if (!name.empty()) fs::remove(name, ec);
    return whole;
  });
  state.SetBytesProcessed(state.iterations() * LargeFileSize());
}

void BM_CurlLargeFile(benchmark::State& state) {
  BenchNginx& nginx = BenchNginx::Get();
  if (!nginx.ok()) {
    state.SkipWithError(nginx.error().c_str());
    return;
  }
  const std::string file = nginx.folder() + "/tmp/curl.bin";
  TimeProcess(state, {"/usr/bin/curl", "-s", "-o", file, nginx.Url("/large.bin")}, [&](const std::string&) {
    std::error_code ec;
    const bool whole = fs::file_size(file, ec) == uint64_t(LargeFileSize());
    fs::remove(file, ec);
    return whole;
  });
  state.SetBytesProcessed(state.iterations() * LargeFileSize());
}

const bool kToolsRegistered = [] {
  if (BenchSmoke()) return false;
  struct Entry {
    const char* name;
    void (*run)(benchmark::State&);
    int64_t arg;  // GETs; 0: none
  };
  static constexpr Entry kEntries[] = {{"BM_NetToolKeptGets", BM_NetToolKeptGets, kToolGets},
                                       {"BM_PythonKeptGets", BM_PythonKeptGets, kToolGets},
                                       {"BM_NetToolKeptGets", BM_NetToolKeptGets, 1},
                                       {"BM_PythonKeptGets", BM_PythonKeptGets, 1},
                                       {"BM_NetToolLargeFile", BM_NetToolLargeFile, 0},
                                       {"BM_CurlLargeFile", BM_CurlLargeFile, 0}};
  for (int round = 0; round < 5; ++round)
    for (const Entry& e : kEntries) {
      benchmark::internal::Benchmark* b = benchmark::RegisterBenchmark(e.name, e.run);
      if (e.arg > 0) b->Arg(e.arg);
      b->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
    }
  return true;
}();

}  // namespace
