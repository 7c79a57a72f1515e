// tolvane-probe commands for the web server configuration and the FastCGI
// pool:
//
//   webconf [FILE]
//       loads webserver.dat (FILE, else the installation's, converting an
//       old webserver.cfg) and prints the text the writer makes of it.
//   webhost TEXT [--inexact] [--ips LIST] [--missing]
//       loads the installation's webserver.dat and prints the host index
//       FindWebHost gives (exact unless --inexact; -1 for a missing host
//       with --missing).
//   script-kind HANDLER
//       prints "KIND HANDLER": the kind and the handler without prefix.
//   format-handler HANDLER KIND
//       prints the handler text with the prefix of KIND.
//   log-format TEXT
//       prints the compiled log format.
//   fcgi-env [--option TEXT]
//       builds the FastCGI environment block (with TEXT as the environment
//       option) and writes it raw; nothing when there is none.
//   fcgi-teardown PROGRAM COUNT [--busy-ms MS] [--hold-ms MS]
//       starts COUNT children of PROGRAM in one pool, prints "pid N" for
//       each, keeps the first busy for MS (real time) from the teardown's
//       first wait, runs the unload's teardown and prints "stopped MS" (the
//       time its waits slept, not the time it took), then stays MS of
//       --hold-ms before it exits.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ProbeCommands.h"
#include "api/FastCGI.h"
#include "api/WebService.h"
#include "foundation/Numbers.h"
#include "platform/Clock.h"
#include "tests/api/FastCGITestStarter.h"

namespace {

using probe::BadUse;
using probe::kBadUse;
using probe::kFailed;
using probe::kOk;
using probe::Written;

bool IsNumber(const std::string& text) {
  if (text.empty()) return false;
  for (size_t i = (text[0] == '-' ? 1 : 0); i < text.size(); ++i)
    if (text[i] < '0' || text[i] > '9') return false;
  return text != "-" && text.size() < 10;
}

int WebConf(const std::vector<std::string>& args) {
  LoadWebServerConfig(args.empty() ? std::string() : args[0]);
  return Written(BuildWebServerConfigXML(GetWebSettings()));
}

const ProbeCommand kWebConf("webconf", 0, 1, "webconf [FILE]  load webserver.dat, print it as written", WebConf);

int WebHost(const std::vector<std::string>& args) {
  bool exact = true, missing = false;
  std::string ips;
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--inexact") {
      exact = false;
    } else if (args[i] == "--missing") {
      missing = true;
    } else if (args[i] == "--ips" && i + 1 < args.size()) {
      ips = args[++i];
    } else {
      return BadUse("webhost: unknown option " + args[i]);
    }
  }
  LoadWebServerConfig();
  return Written(std::to_string(FindWebHost(GetWebSettings(), args[0], exact, missing, ips)) + "\n");
}

const ProbeCommand kWebHost("webhost", 1, 5,
                            "webhost TEXT [--inexact] [--ips LIST] [--missing]  print FindWebHost's index",
                            WebHost);

int ScriptKind(const std::vector<std::string>& args) {
  std::string handler = args[0];
  const uint8_t kind = GetScriptKind(handler);
  return Written(std::to_string(kind) + " " + handler + "\n");
}

const ProbeCommand kScriptKind("script-kind", 1, 1, "script-kind HANDLER  print \"KIND HANDLER\"", ScriptKind);

int FormatHandler(const std::vector<std::string>& args) {
  if (!IsNumber(args[1])) return BadUse("format-handler: KIND is a number");
  return Written(FormatScriptHandler(args[0], uint8_t(TextToInteger(args[1]))) + "\n");
}

const ProbeCommand kFormatHandler("format-handler", 2, 2,
                                  "format-handler HANDLER KIND  print the handler with its kind's prefix",
                                  FormatHandler);

int LogFormat(const std::vector<std::string>& args) { return Written(ParseLogFormat(args[0]) + "\n"); }

const ProbeCommand kLogFormat("log-format", 1, 1, "log-format TEXT  print the compiled log format", LogFormat);

int FcgiEnv(const std::vector<std::string>& args) {
  if (!args.empty()) {
    if (args.size() != 2 || args[0] != "--option") return BadUse("fcgi-env: use --option TEXT");
    TFastCGIOptions options = GetFastCGIOptions();
    options.Environment = args[1];
    SetFastCGIOptions(options);
  }
  BuildFastCGIEnvironment();
  std::string block;
  GetFastCGIEnvironmentBlock(block);
  return Written(block);
}

const ProbeCommand kFcgiEnv("fcgi-env", 0, 2, "fcgi-env [--option TEXT]  write the FastCGI environment block raw",
                            FcgiEnv);

// The process's clock passed through, with the sleeps asked of it added up:
// the teardown's waits as the steps it slept, which a loaded machine does
// not stretch as it does the time taken.
class TeardownSleeps : public platform::ClockSource {
public:
  explicit TeardownSleeps(platform::ClockSource& real) : real_(real) {}
  int64_t WallMicros() override { return real_.WallMicros(); }
  int64_t MonotonicMicros() override { return real_.MonotonicMicros(); }
  void Sleep(int64_t micros) override {
    slept_ += micros;
    real_.Sleep(micros);
  }
  int64_t SleptMs() const { return slept_.load() / 1000; }

private:
  platform::ClockSource& real_;
  std::atomic<int64_t> slept_{0};
};

int FcgiTeardown(const std::vector<std::string>& args) {
  if (!IsNumber(args[1]) || TextToInteger(args[1]) < 1 || TextToInteger(args[1]) > 64)
    return BadUse("fcgi-teardown: COUNT is 1 to 64");
  int64_t busyMs = 0, holdMs = 0;
  for (size_t i = 2; i < args.size(); i += 2) {
    if (i + 1 >= args.size() || !IsNumber(args[i + 1]) || TextToInteger(args[i + 1]) < 0)
      return BadUse("fcgi-teardown: an option takes a number of milliseconds");
    if (args[i] == "--busy-ms")
      busyMs = TextToInteger(args[i + 1]);
    else if (args[i] == "--hold-ms")
      holdMs = TextToInteger(args[i + 1]);
    else
      return BadUse("fcgi-teardown: unknown option " + args[i]);
  }
  auto pool = std::make_unique<TFastCGIPool>();
  pool->Name = "probe";
  for (int64_t i = 0; i < TextToInteger(args[1]); ++i) {
    std::string error;
    int pid = 0;
    auto server = fcgitest::StartFastCGIChild({args[0]}, error, &pid);
    if (!server) {
      std::fprintf(stderr, "tolvane-probe: %s\n", error.c_str());
      StopFastCGIPool(*pool);
      return kFailed;
    }
    std::printf("pid %d\n", pid);
    pool->Servers.push_back(std::move(server));
  }
  std::fflush(stdout);
  TeardownSleeps sleeps(platform::Clock());
  std::atomic<bool> done{false};
  std::thread release;
  if (busyMs > 0) {
    TFastCGIServer* first = pool->Servers.front().get();
    first->Busy.store(true);
    release = std::thread([first, busyMs, &sleeps, &done] {
      // The busy time runs from the teardown's first wait: its first walk
      // finds the child busy however late it comes.
      while (sleeps.SleptMs() == 0 && !done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      std::this_thread::sleep_for(std::chrono::milliseconds(busyMs));
      // Only while the server is still in a pool: the teardown may have
      // freed it already (its child exited).
      std::lock_guard lock(FastCGIPoolMutex());
      for (const auto& p : FastCGIPoolsLocked())
        for (const auto& s : p->Servers)
          if (s.get() == first) first->Busy.store(false);
    });
  }
  AddFastCGIPool(std::move(pool));
  {
    platform::ScopedClock counted(sleeps);
    StopAllFastCGIPools();
  }
  done = true;
  if (release.joinable()) release.join();
  const int code = Written("stopped " + std::to_string(sleeps.SleptMs()) + "\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(holdMs));
  return code;
}

const ProbeCommand kFcgiTeardown("fcgi-teardown", 2, 6,
                                 "fcgi-teardown PROGRAM COUNT [--busy-ms MS] [--hold-ms MS]  start children,\n"
                                 "    tear the pools down, print \"pid N\" each and \"stopped MS\"",
                                 FcgiTeardown);

}  // namespace
