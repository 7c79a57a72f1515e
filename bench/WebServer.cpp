// The web server configuration: loading and saving a webserver.dat of 1,
// 100, 1,000 and 10,000 hosts (13 MIME types, 5 script mappings and 10
// access rules each). The cost should grow linearly: 10,000 hosts under 12
// times the cost of 1,000 once the one-host cost is taken off both. Outside the smoke run, Python's ElementTree parses and writes the
// 1,000-host file for comparison (BM_PythonElementTree; Python measures its
// own time, so starting the interpreter does not count).
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "BenchMain.h"
#include "api/WebService.h"
#include "platform/Process.h"

namespace {

// A webserver.dat of `hosts` hosts in the bench folder, written once.
const std::string& HostsFile(int64_t hosts) {
  static std::map<int64_t, std::string> files;
  auto it = files.find(hosts);
  if (it != files.end()) return it->second;
  static const std::string folder = MakeBenchTempFolder("tolvane-bench-web");
  const std::string file = folder + "/webserver-" + std::to_string(hosts) + ".dat";
  {
    std::lock_guard lock(WebSettingsMutex());
    TWebSettings& s = WebSettingsLocked();
    ClearWebSettings(s, false);
    s.ISAPIRestart = 20000;
    s.LogFormat = kWebDefaultLogFormat;
    for (int64_t h = 0; h < hosts; ++h) {
      TWebHost host;
      host.Name = "host" + std::to_string(h) + ".example.com";
      host.Description = "Host number " + std::to_string(h);
      host.IP = "10.0." + std::to_string(h / 250) + "." + std::to_string(h % 250);
      host.Path = "c:\\www\\host" + std::to_string(h) + "\\";
      host.Logging = 1;
      AddDefaultMimeTypes(host);
      s.Hosts.push_back(std::move(host));
      const size_t index = s.Hosts.size() - 1;
      AddWebHostScriptMap(s, index, ".php", "(fastcgi)c:\\php\\php-cgi.exe", "PHP");
      AddWebHostScriptMap(s, index, ".pl", "c:\\perl\\perl.exe", "");
      AddWebHostScriptMap(s, index, ".asp", "asp.dll", "ASP,Classic");
      AddWebHostScriptMap(s, index, ".shtml", "(ssi)", "");
      AddWebHostScriptMap(s, index, ".cgi", "(cgi)c:\\cgi\\run.exe", "");
      for (int a = 0; a < 10; ++a) {
        TWebAccessItem item;
        item.URI = "/area" + std::to_string(a) + "/";
        item.Name = "user" + std::to_string(a);
        item.Password = "secret&" + std::to_string(a);
        item.IP = "192.168.1." + std::to_string(a);
        item.Mode = 1;
        s.Hosts[index].Access.push_back(std::move(item));
      }
    }
  }
  SaveWebServerConfig(file);
  // The generated model is freed here, not in the first timed iteration
  // (that would weigh on the few iterations of the largest sizes only).
  ResetWebServerConfig();
  return files[hosts] = file;
}

void BM_WebServerLoad(benchmark::State& state) {
  const std::string& file = HostsFile(state.range(0));
  for (auto _ : state) {
    ResetWebServerConfig();
    benchmark::DoNotOptimize(LoadWebServerConfig(file));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_WebServerLoad)->Apply([](auto* b) { BenchSizes(b, {1, 100, 1000, 10000}); })->Unit(benchmark::kMillisecond);

void BM_WebServerSave(benchmark::State& state) {
  const std::string& file = HostsFile(state.range(0));
  ResetWebServerConfig();
  LoadWebServerConfig(file);
  const std::string out = file + ".out";
  for (auto _ : state) benchmark::DoNotOptimize(SaveWebServerConfig(out));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_WebServerSave)->Apply([](auto* b) { BenchSizes(b, {1, 100, 1000, 10000}); })->Unit(benchmark::kMillisecond);

void BM_WebServerLoadSave(benchmark::State& state) {
  const std::string& file = HostsFile(state.range(0));
  const std::string out = file + ".out";
  for (auto _ : state) {
    ResetWebServerConfig();
    LoadWebServerConfig(file);
    benchmark::DoNotOptimize(SaveWebServerConfig(out));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_WebServerLoadSave)->Apply([](auto* b) { BenchSizes(b, {1, 100, 1000, 10000}); })->Unit(benchmark::kMillisecond);

constexpr const char* kPythonElementTree = R"PY(
import sys, time, xml.etree.ElementTree as E
start = time.perf_counter()
tree = E.parse(sys.argv[1])
tree.write(sys.argv[1] + '.py')
print(time.perf_counter() - start)
)PY";

void BM_PythonElementTree(benchmark::State& state) {
  const std::string& file = HostsFile(state.range(0));
  for (auto _ : state) {
    platform::ProcessOptions options;
    options.argv = {"/usr/bin/python3", "-c", kPythonElementTree, file};
    std::string output;
    int exitCode = -1;
    platform::RunAndCapture(options, 600000, output, exitCode);
    if (exitCode != 0) {
      state.SkipWithError("python3 failed");
      break;
    }
    state.SetIterationTime(std::strtod(output.c_str(), nullptr));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Python runs only in full runs, on the 1,000-host file.
const bool kPythonRegistered = [] {
  if (BenchSmoke()) return false;
  benchmark::RegisterBenchmark("BM_PythonElementTree", BM_PythonElementTree)
      ->Arg(1000)
      ->UseManualTime()
      ->Iterations(5)
      ->Unit(benchmark::kMillisecond);
  return true;
}();

}  // namespace
