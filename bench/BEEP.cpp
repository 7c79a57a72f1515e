// The BEEP client's groupware calls: N calls on one open session against an
// in-process peer on loopback that answers each MSG frame with an RPY frame
// (1,000 calls; a smoke run makes 10). Target: at most 1.5 times the time a
// Python client (socket and base64, the same frames) takes for the same
// exchange with the same peer (BM_PythonBEEPCalls, registered only when
// TOLVANE_BENCH_BEEP_PYTHON is set, as scripts/bench.sh does for full runs;
// its interpreter start is left out).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "BenchMain.h"
#include "mailer/BEEPClient.h"
#include "platform/Process.h"

namespace {

// A BEEP peer on a thread of its own: greets, then answers every frame after
// the client's greeting with one reply; one connection at a time.
class BenchBEEPPeer {
public:
  static BenchBEEPPeer& Get() {
    static BenchBEEPPeer peer;
    return peer;
  }
  int port() const { return port_; }

private:
  BenchBEEPPeer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 4) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &n) != 0)
      return;
    port_ = ntohs(a.sin_port);
    std::thread([this] { Serve(); }).detach();
  }

  static std::string Frame(const std::string& keyword, const std::string& payload) {
    return keyword + " 0 0 . 0 " + std::to_string(payload.size()) + "\r\n" + payload + "END\r\n";
  }

  // Reads frames from fd; false at the end of the stream.
  static bool NextFrame(int fd, std::string& buffer) {
    for (;;) {
      const size_t lf = buffer.find('\n');
      if (lf != std::string::npos) {
        size_t at = 0;
        for (int i = 0; i < 5; ++i) at = buffer.find(' ', at) + 1;  // the sixth word: the size
        const size_t need = lf + 1 + std::strtoul(buffer.c_str() + at, nullptr, 10) + 5;
        if (buffer.size() >= need) {
          buffer.erase(0, need);
          return true;
        }
      }
      char piece[16384];
      const ssize_t got = ::recv(fd, piece, sizeof piece, 0);
      if (got <= 0) return false;
      buffer.append(piece, size_t(got));
    }
  }

  void Serve() {
    const std::string greeting = Frame("RPY", "Content-Type: application/beep+xml\r\n\r\n<greeting />\r\n");
    const std::string reply =
        Frame("RPY", "Content-Type: application/tolvane-calendar\r\n\r\n<events count=\"0\" />\r\n");
    for (;;) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::string buffer;
      bool ok = ::send(fd, greeting.data(), greeting.size(), MSG_NOSIGNAL) == ssize_t(greeting.size()) &&
                NextFrame(fd, buffer);
      while (ok && NextFrame(fd, buffer))
        ok = ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) == ssize_t(reply.size());
      ::close(fd);
    }
  }

  int listener_ = -1;
  int port_ = 0;
};

int64_t CallCount() { return BenchSmoke() ? 10 : 1000; }

void BM_BEEPFunctionCalls(benchmark::State& state) {
  BenchBEEPPeer& peer = BenchBEEPPeer::Get();
  TBEEPSession session;
  if (!peer.port() || !OpenBEEPSession("127.0.0.1", uint16_t(peer.port()), session, false, false, "", 0, "", "")) {
    state.SkipWithError("the session did not open");
    return;
  }
  const int64_t calls = CallCount();
  std::string result;
  for (auto _ : state) {
    for (int64_t i = 0; i < calls; ++i) {
      if (!CallGroupWareOverBEEP(session, result, "GetEvents", "user@example.com", "20260101", "20261231", "")) {
        state.SkipWithError("a call failed");
        return;
      }
    }
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(state.iterations() * calls);
}
BENCHMARK(BM_BEEPFunctionCalls)->Unit(benchmark::kMillisecond);

// The same exchange from Python: greeting both ways, then the calls.
constexpr const char* kPythonBEEPCalls = R"PY(
import base64, socket, sys, time
port, n = int(sys.argv[1]), int(sys.argv[2])
s = socket.create_connection(("127.0.0.1", port))
s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
buf = b""
def read_frame():
    global buf
    while True:
        lf = buf.find(b"\n")
        if lf >= 0:
            size = int(buf[:lf].split(b" ")[5])
            need = lf + 1 + size + 5
            if len(buf) >= need:
                frame, buf = buf[:need - 5], buf[need:]
                return frame
        d = s.recv(65536)
        if not d:
            raise SystemExit(1)
        buf += d
seq = 0
def send(kw, ctype, body):
    global seq
    payload = b"Content-Type: " + ctype + b"\r\n\r\n" + body + b"\r\n"
    s.sendall(b"%s 0 0 . %d %d\r\n" % (kw, seq, len(payload)) + payload + b"END\r\n")
    seq += len(payload)
read_frame()
send(b"RPY", b"application/beep+xml", b"<greeting />")
fields = [b"GetEvents", b"user@example.com", b"20260101", b"20261231", b""]
t0 = time.perf_counter()
for _ in range(n):
    send(b"MSG", b"application/tolvane-calendar", b";".join(base64.b64encode(f) for f in fields))
    frame = read_frame()
    body = frame.split(b"\r\n\r\n", 1)[1][:-2]
print(time.perf_counter() - t0)
)PY";

// Debian's python3 runs the client; the seconds it printed, or -1.
double DebianPythonSeconds(const std::vector<std::string>& args) {
  platform::ProcessOptions options;
  options.argv = {"/usr/bin/python3", "-c", kPythonBEEPCalls};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  std::string output;
  int exitCode = -1;
  platform::RunAndCapture(options, 600000, output, exitCode);
  return exitCode == 0 ? std::strtod(output.c_str(), nullptr) : -1;
}

void BM_PythonBEEPCalls(benchmark::State& state) {
  BenchBEEPPeer& peer = BenchBEEPPeer::Get();
  for (auto _ : state) {
    const double seconds = DebianPythonSeconds({std::to_string(peer.port()), std::to_string(CallCount())});
    if (seconds < 0) {
      state.SkipWithError("the Python client failed");
      return;
    }
    state.SetIterationTime(seconds);
  }
  state.SetItemsProcessed(state.iterations() * CallCount());
}

[[maybe_unused]] const bool gPythonBEEPRegistered = [] {
  if (std::getenv("TOLVANE_BENCH_BEEP_PYTHON") && !BenchSmoke())
    benchmark::RegisterBenchmark("BM_PythonBEEPCalls", BM_PythonBEEPCalls)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  return true;
}();

}  // namespace
