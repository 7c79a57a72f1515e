// The Mailer object's SendMail against a sink server on loopback that
// answers the dialogue and discards the data: one message with a large
// attachment (4 MB and 40 MB), and 500 sends of a 20 KB message, a
// connection each. In full runs Python's smtplib sends the same composed
// bytes to the same sink for comparison. Smoke run: a 40 KB attachment and
// 5 sends, no Python.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "BenchMain.h"
#include "BenchProcess.h"
#include "mailer/MailerObject.h"

namespace {

// An SMTP sink on 127.0.0.1 serving one connection at a time: 220, 250 to
// every command, 354 to DATA, the data read up to its end line and dropped,
// 221 to QUIT. It lives until the program ends.
class SmtpSink {
public:
  SmtpSink() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener_, 64) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    std::thread([this] { Serve(); }).detach();
  }
  int Port() const { return port_; }
  int64_t Messages() const { return messages_.load(); }

private:
  static bool Send(int fd, const char* text) { return ::send(fd, text, strlen(text), MSG_NOSIGNAL) > 0; }

  void Serve() {
    for (;;) {
      const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      Session(fd);
      close(fd);
    }
  }

  void Session(int fd) {
    if (!Send(fd, "220 sink ready\r\n")) return;
    static constexpr char kEnd[] = "\r\n.\r\n";
    std::string line;
    char buf[65536];
    bool inData = false;
    int matched = 0;  // bytes of kEnd matched so far in the data
    for (;;) {
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      const char* p = buf;
      const char* const end = buf + n;
      while (p < end) {
        if (inData) {
          if (matched == 0) {
            p = static_cast<const char*>(memchr(p, '\r', size_t(end - p)));
            if (!p) break;
          }
          const char c = *p++;
          matched = c == kEnd[matched] ? matched + 1 : (c == '\r' ? 1 : 0);
          if (matched < 5) continue;
          inData = false;
          ++messages_;
          if (!Send(fd, "250 2.0.0 dropped\r\n")) return;
          continue;
        }
        const char c = *p++;
        line += c;
        if (c != '\n') continue;
        const std::string verb = line.substr(0, 4);
        line.clear();
        if (verb == "DATA" || verb == "data") {
          inData = true;
          matched = 2;  // the data may end at once
          if (!Send(fd, "354 go ahead\r\n")) return;
        } else if (verb == "QUIT" || verb == "quit") {
          Send(fd, "221 bye\r\n");
          return;
        } else if (!Send(fd, "250 ok\r\n")) {
          return;
        }
      }
    }
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<int64_t> messages_{0};
};

SmtpSink& Sink() {
  static SmtpSink sink;
  return sink;
}

std::string BenchFolder() {
  static const std::string folder = MakeBenchTempFolder("tolvane-bench-mailer");
  return folder;
}

// A file of size pseudo-random bytes in the bench folder (made once).
std::string AttachmentFile(int64_t size) {
  const std::string name = BenchFolder() + "/attach-" + std::to_string(size) + ".bin";
  std::ifstream probe(name);
  if (!probe) {
    std::string data(size_t(size), '\0');
    uint64_t x = 88172645463325252ull;
    for (char& c : data) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      c = char(x);
    }
    std::ofstream(name, std::ios::binary) << data;
  }
  return name;
}

void Prepare(TMailerCore& m) {
  m.SetRemoteHost("127.0.0.1:" + std::to_string(Sink().Port()));
  m.SetMailFrom("bench@example.com");
  m.SetFromName("Bench");
  m.SetFromAddress("bench@example.com");
  m.SetSubject("Benchmark");
  m.AddRecipient("sink@example.com", "Sink");
}

// About 20 KB of text in lines of 78 characters.
std::string TwentyKilobytes() {
  std::string text;
  while (text.size() < 20 * 1024) text += "The quick brown fox jumps over the lazy dog, again and again and again, twice.\r\n";
  return text;
}

void BM_SendMailWithAttachment(benchmark::State& state) {
  TMailerCore m;
  Prepare(m);
  m.SetBodyText("The attachment follows.");
  m.AddAttachment(AttachmentFile(state.range(0)));
  for (auto _ : state) {
    if (!m.SendMail()) {
      state.SkipWithError(("SendMail failed: " + m.Response()).c_str());
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
// A smoke run takes a few iterations only: each is a whole connection.
void SmokeIterations(benchmark::internal::Benchmark* b) {
  if (BenchSmoke()) b->Iterations(3);
}

BENCHMARK(BM_SendMailWithAttachment)
    ->Apply([](benchmark::internal::Benchmark* b) {
      BenchSizes(b, {BenchSmoke() ? 40 * 1024 : 4 * 1024 * 1024, 40 * 1024 * 1024});
      SmokeIterations(b);
    })
    ->Unit(benchmark::kMillisecond);

void BM_SendMailRepeated(benchmark::State& state) {
  TMailerCore m;
  Prepare(m);
  m.SetBodyText(TwentyKilobytes());
  const int64_t sends = state.range(0);
  for (auto _ : state) {
    for (int64_t i = 0; i < sends; ++i)
      if (!m.SendMail()) {
        state.SkipWithError(("SendMail failed: " + m.Response()).c_str());
        return;
      }
  }
  state.SetItemsProcessed(state.iterations() * sends);
}
BENCHMARK(BM_SendMailRepeated)->Arg(BenchSmoke() ? 5 : 500)->Apply(SmokeIterations)->Unit(benchmark::kMillisecond);

// Python's smtplib sends the composed bytes of a file to the sink: argv
// port, file, count (a connection each); prints the seconds taken.
constexpr const char* kPythonSend = R"PY(
import smtplib, sys, time
port, data, count = int(sys.argv[1]), open(sys.argv[2], "rb").read(), int(sys.argv[3])
start = time.perf_counter()
for _ in range(count):
    with smtplib.SMTP("127.0.0.1", port) as s:
        s.sendmail("bench@example.com", ["sink@example.com"], data)
print(time.perf_counter() - start)
)PY";

// The message SendMail would send, written to a file once.
std::string ComposedFile(const std::string& key, TMailerCore& m) {
  const std::string name = BenchFolder() + "/composed-" + key + ".eml";
  std::ofstream(name, std::ios::binary) << m.ComposeMessage(TMailerCore::NewBoundary(), "Tue, 15 Dec 2026 10:00:00 +0000");
  return name;
}

void BM_PythonSendWithAttachment(benchmark::State& state) {
  TMailerCore m;
  Prepare(m);
  m.SetBodyText("The attachment follows.");
  m.AddAttachment(AttachmentFile(state.range(0)));
  const std::string file = ComposedFile(std::to_string(state.range(0)), m);
  for (auto _ : state) {
    const double seconds =
        benchprocess::PythonSeconds(kPythonSend, {std::to_string(Sink().Port()), file, "1"});
    if (seconds < 0) {
      state.SkipWithError("python3 failed");
      break;
    }
    state.SetIterationTime(seconds);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_PythonSendRepeated(benchmark::State& state) {
  TMailerCore m;
  Prepare(m);
  m.SetBodyText(TwentyKilobytes());
  const std::string file = ComposedFile("20k", m);
  for (auto _ : state) {
    const double seconds =
        benchprocess::PythonSeconds(kPythonSend, {std::to_string(Sink().Port()), file, std::to_string(state.range(0))});
    if (seconds < 0) {
      state.SkipWithError("python3 failed");
      break;
    }
    state.SetIterationTime(seconds);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Not in smoke runs: no Python there.
const bool kPythonSendRegistered = [] {
  if (!BenchSmoke()) {
    benchmark::RegisterBenchmark("BM_PythonSendWithAttachment", BM_PythonSendWithAttachment)
        ->Arg(4 * 1024 * 1024)
        ->Arg(40 * 1024 * 1024)
        ->UseManualTime()
        ->Iterations(5)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_PythonSendRepeated", BM_PythonSendRepeated)
        ->Arg(500)
        ->UseManualTime()
        ->Iterations(3)
        ->Unit(benchmark::kMillisecond);
  }
  return true;
}();

}  // namespace
