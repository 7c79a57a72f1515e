// Remote calls through one token object against tolvane-rpc-host on
// loopback: 1,000 calls of one member (GetDomainIndex of the server object
// when the library has it, else a token object's Counter) over the token's
// one kept connection, and the same POSTs by Python's http.client on one
// connection, for the target: the token within 1.5 times Python's time.
// The token's run checks that every call was answered and that one TCP
// connection carried them all. A smoke run makes 5 calls and runs no
// Python.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "BenchMain.h"
#include "api/AutomationFrame.h"
#include "api/apishared.h"
#include "platform/Process.h"

namespace {

namespace fs = std::filesystem;
using platform::Variant;

// tolvane-rpc-host of this build on a fresh installation, started once per
// run and killed at exit.
class BenchRpcHost {
public:
  static BenchRpcHost& Get() {
    static BenchRpcHost host;
    return host;
  }
  bool ok() const { return port_ != 0; }
  const std::string& error() const { return error_; }
  int port() const { return port_; }

private:
  BenchRpcHost() {
    const fs::path self = fs::read_symlink("/proc/self/exe");
    // Built with the tests into the same bin folder.
    const fs::path program = self.parent_path() / "tolvane-rpc-host";
    if (!fs::exists(program)) {
      error_ = "tolvane-rpc-host is not built (build the tests)";
      return;
    }
    dir_ = MakeBenchTempFolder("tolvane-bench-rpc");
    const std::string install = dir_ + "/install";
    fs::create_directories(install);
    // An installation with the built-in settings.
    Init(install.c_str());
    SaveConfig();
    platform::ProcessOptions options;
    options.argv = {program.string(), "-i", install, "--listen", "127.0.0.1:0", "--port-file", dir_ + "/port",
                    "--allow", "TolvaneServer.TokenObject"};
    options.stdOut = platform::kStdNull;
    options.stdErr = platform::kStdNull;
    child_ = std::make_unique<platform::ChildProcess>();
    if (!child_->Start(options)) {
      error_ = "tolvane-rpc-host did not start";
      return;
    }
    for (int i = 0; i < 1000 && port_ == 0; ++i) {
      std::ifstream in(dir_ + "/port");
      int port = 0;
      if (in >> port) port_ = port;
      else std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (port_ == 0) error_ = "tolvane-rpc-host did not listen";
  }

  std::string dir_;
  std::string error_;
  int port_ = 0;
  std::unique_ptr<platform::ChildProcess> child_;
};

// Sockets of this machine (both ends of loopback connections) that touch
// the port and are not listening: 2 for one open connection, 2 more for
// each connection opened since (closed ones stay in TIME_WAIT).
int ConnectionEnds(int port) {
  int count = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      if (state == "0A") continue;  // listening
      auto portOf = [](const std::string& address) {
        return int(std::strtol(address.substr(address.find(':') + 1).c_str(), nullptr, 16));
      };
      if (portOf(local) == port || portOf(remote) == port) ++count;
    }
  }
  return count;
}

// The member called and its argument: the server object's GetDomainIndex
// when the remote side can make one, else a token object's Counter.
struct Target {
  int32_t handle = 0;
  std::string member;
  std::vector<Variant> args;
  std::string progId;
};

Target OpenTarget(TTokenObject& token) {
  Target t;
  for (const char* progId : {"TolvaneServer.APIObject", "TolvaneServer.TokenObject"}) {
    const Variant arg = Variant::Utf8(progId);
    t.handle = int32_t(std::strtol(token.CallRemoteMethod(0, "Create", std::span<const Variant>(&arg, 1)).c_str(),
                                   nullptr, 10));
    if (t.handle == 0) continue;
    t.progId = progId;
    if (t.progId == "TolvaneServer.APIObject") {
      t.member = "GetDomainIndex";
      t.args = {Variant::Utf8("example.com")};
    } else {
      t.member = "Counter";
    }
    break;
  }
  return t;
}

// Arg: calls per iteration, all through one token (one connection).
void BM_RemoteCallsOneToken(benchmark::State& state) {
  BenchRpcHost& host = BenchRpcHost::Get();
  if (!host.ok()) {
    state.SkipWithError(host.error().c_str());
    return;
  }
  auto token = platform::RefPtr<TTokenObject>::Adopt(static_cast<TTokenObject*>(CreateTokenObject()));
  token->SetURL("127.0.0.1:" + std::to_string(host.port()));
  const Target target = OpenTarget(*token);
  if (target.handle == 0) {
    state.SkipWithError("the remote side created no object");
    return;
  }
  const int before = ConnectionEnds(host.port());
  for (auto _ : state) {
    for (int64_t i = 0; i < state.range(0); ++i) {
      if (token->CallRemoteMethod(target.handle, target.member, target.args).empty()) {
        state.SkipWithError("a call was not answered");
        return;
      }
    }
  }
  // Connections of earlier rounds may linger closed (TIME_WAIT); a new one
  // would add its two ends.
  if (ConnectionEnds(host.port()) > before) {
    state.SkipWithError("the calls did not share one connection");
    return;
  }
  state.SetLabel(target.progId + "." + target.member);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The same POSTs (same body, headers and session cookie) by Python's
// http.client over one connection; prints the seconds of the loop.
constexpr const char* kPythonPosts = R"PY(
import http.client, re, sys, time
port, n, progid, member, arg = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
def call(c, cookie, name, params):
    body = ('<methodCall><methodName>%s</methodName>' % name.replace('>', '&gt;')) + (
        '<params>' + ''.join('<param><value>%s</value></param>' % p for p in params) + '</params>'
        if params else '<params/>') + '</methodCall>'
    headers = {'Connection': 'keep-alive', 'Content-Length': str(len(body)), 'Content-Type': 'text/xml'}
    if cookie:
        headers['Cookie'] = cookie
    c.request('POST', '/rpc/', body.encode(), headers)
    r = c.getresponse()
    data = r.read().decode()
    return r.getheader('Set-Cookie'), re.search('<value>(.*)</value>', data).group(1)
c = http.client.HTTPConnection('127.0.0.1', port)
cookie, handle = call(c, None, '0->Create', [progid])
cookie = cookie.split(';')[0] + '; '
params = [arg] if arg else []
start = time.perf_counter()
for i in range(n):
    call(c, cookie, handle + '->' + member, params)
print(time.perf_counter() - start)
)PY";

void BM_PythonHTTPClientPosts(benchmark::State& state) {
  BenchRpcHost& host = BenchRpcHost::Get();
  if (!host.ok()) {
    state.SkipWithError(host.error().c_str());
    return;
  }
  auto token = platform::RefPtr<TTokenObject>::Adopt(static_cast<TTokenObject*>(CreateTokenObject()));
  token->SetURL("127.0.0.1:" + std::to_string(host.port()));
  const Target target = OpenTarget(*token);
  const std::string arg = target.args.empty() ? "" : "example.com";
  for (auto _ : state) {
    platform::ProcessOptions options;
    options.argv = {"/usr/bin/python3", "-c", kPythonPosts, std::to_string(host.port()),
                    std::to_string(state.range(0)), target.progId, target.member, arg};
    std::string output;
    int exitCode = -1;
    platform::RunAndCapture(options, 600000, output, exitCode);
    if (exitCode != 0) {
      state.SkipWithError("python3 failed");
      return;
    }
    state.SetIterationTime(std::strtod(output.c_str(), nullptr));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void Rounds(benchmark::internal::Benchmark* b) {
  b->Unit(benchmark::kMillisecond);
  if (BenchSmoke()) b->Iterations(2);
}

BENCHMARK(BM_RemoteCallsOneToken)->Arg(BenchSmoke() ? 5 : 1000)->Apply(Rounds);

// Python runs only in full runs.
const bool kPythonRegistered = [] {
  if (BenchSmoke()) return false;
  benchmark::RegisterBenchmark("BM_PythonHTTPClientPosts", BM_PythonHTTPClientPosts)
      ->Arg(1000)
      ->UseManualTime()
      ->Iterations(5)
      ->Unit(benchmark::kMillisecond);
  return true;
}();

}  // namespace
