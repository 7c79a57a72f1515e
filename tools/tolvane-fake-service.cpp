// tolvane-fake-service: a stand-in for the server's service hosts, for tests
// and the quick start. It listens on command sockets, records every request
// it receives as one line, and answers as a service host would.
//
//   tolvane-fake-service [options] SOCKET...
//
// Each SOCKET is the path of a socket file to create (mode 0660; removed at
// exit). Connections are served concurrently, one request per connection.
// Every request is logged as one flushed line, "<socket name> <request>",
// where the socket name is the last component of SOCKET and the request is
// one of:
//
//   post MSG W L          4096 command (no reply); MSG 16 ends the program
//   send MSG W L          4099 command; reply: int32 --result (default 1)
//   stats SVC             4098 + service byte; reply: --stats file, or 152
//                         zero bytes with the start time (offset 8) now
//   setstats SVC HEX      4102 + service byte + 152 bytes (HEX, lower case);
//                         reply: int32 1
//   sessions TEXT         4110 + "service;0|1"; reply: the --sessions file
//                         framed (int32 length first), default empty
//   migration             4100; reply: the --migration file, default 40
//                         zero bytes
//   call CODE F0;...;F7   named request (4105, 4107, 4111, 4112) with its
//                         Base64 fields decoded; reply: the --reply text for
//                         the name F0, default "1", framed
//   bad HEX               anything else, or a request cut short; the
//                         connection is closed unanswered
//
// Numbers are decimal. In TEXT and in the fields, bytes outside 0x21-0x7E
// and "%" are written as %XX (upper-case hex); in the fields ";" too. A
// connection closed without a byte is not logged. Lines follow the order in
// which connections were accepted (one that sends nothing for half a second
// loses its turn), so requests made one after another on one socket are
// logged in that order; connections waiting on different sockets at the
// same moment are accepted in no particular order.
//
// Options:
//   --log FILE          append the lines to FILE (created with mode 0600)
//                       instead of standard output
//   --result N          the reply of a send
//   --stats FILE        the statistics reply: the file's bytes as they are
//   --sessions FILE     the sessions reply: the file's bytes
//   --migration FILE    the migration reply: the file's bytes
//   --reply NAME=TEXT   the reply of the named request NAME (repeatable)
//   --split             write every reply one byte per write
//   --short             answer a send with its first two bytes only
//   --silent            answer nothing; hold the connection until the peer
//                       closes or the program ends
//   --ignore-term       SIGTERM does not end the program
//   --pidfile FILE      write the process id to FILE before the sockets
//                       accept; removed at exit while it still holds it
// "/systray" and "/nodaemon", which a service manager passes to a host
// program, are accepted and ignored.
//
// The program ends on a post of message 16, SIGINT, or SIGTERM (unless
// --ignore-term). Exit status: 0 ended normally, 1 a socket, log, pid file
// or reply file could not be used, 2 bad use.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/Base64.h"
#include "platform/Clock.h"
#include "platform/DateTime.h"
#include "platform/FileSystem.h"
#include "platform/Mutex.h"
#include "platform/OwnedThread.h"
#include "platform/Record.h"
#include "platform/UnixSocket.h"

namespace {

volatile std::sig_atomic_t g_signalled = 0;
std::atomic<bool> g_stop{false};

void OnSignal(int) { g_signalled = 1; }

bool Stopping() { return g_stop.load() || g_signalled != 0; }

struct Options {
  std::string logFile;
  int32_t result = 1;
  bool haveStats = false;
  std::string stats;
  std::string sessions;
  std::string migration = std::string(40, '\0');
  std::map<std::string, std::string> replies;
  bool split = false;
  bool shortSend = false;
  bool silent = false;
  bool ignoreTerm = false;
  std::string pidFile;
  std::vector<std::string> sockets;
};

Options g_options;

// ---------------------------------------------------------------------------
// Log

platform::Mutex g_logMutex;
platform::Condition g_logTurn;
platform::File g_log;
bool g_logToFile = false;
// Connections by the order in which they were accepted, until each has
// logged its line or ended without one: lines are written in that order, so
// requests sent one after another are logged one after another even though
// their connections are served by different threads. A connection that
// keeps its turn without sending anything is passed over after a while.
std::set<uint64_t> g_unlogged;
constexpr auto kTurnWait = std::chrono::milliseconds(500);

void Enrol(uint64_t seq) {
  std::lock_guard<platform::Mutex> g(g_logMutex);
  g_unlogged.insert(seq);
}

void Resolve(uint64_t seq) {
  std::lock_guard<platform::Mutex> g(g_logMutex);
  if (g_unlogged.erase(seq)) g_logTurn.notify_all();
}

void LogLine(uint64_t seq, const std::string& socketName, const std::string& event) {
  std::string line = socketName + " " + event + "\n";
  std::unique_lock<platform::Mutex> g(g_logMutex);
  g_logTurn.wait_for(g, kTurnWait, [seq] { return g_unlogged.empty() || *g_unlogged.begin() >= seq; });
  if (g_logToFile) {
    g_log.Write(line.data(), line.size());
  } else {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
  g_unlogged.erase(seq);
  g_logTurn.notify_all();
}

std::string Hex(std::string_view bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// Bytes outside 0x21-0x7E, "%" and the extra characters become %XX.
std::string Escape(std::string_view bytes, std::string_view extra) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (c < 0x21 || c > 0x7E || c == '%' || extra.find(char(c)) != std::string_view::npos) {
      out.push_back('%');
      out.push_back(kDigits[c >> 4]);
      out.push_back(kDigits[c & 15]);
    } else {
      out.push_back(char(c));
    }
  }
  return out;
}

int32_t Int32At(std::string_view bytes, size_t offset) {
  return platform::Int32Field{offset}.Get(
      platform::RecordView(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

std::string Int32Bytes(int32_t value) {
  std::string out(4, '\0');
  platform::Int32Field{0}.Set(platform::RecordSpan(reinterpret_cast<uint8_t*>(out.data()), 4), value);
  return out;
}

// ---------------------------------------------------------------------------
// One connection

class Connection {
public:
  Connection(platform::UnixStream stream, std::string socketName, uint64_t seq)
      : stream_(std::move(stream)), name_(std::move(socketName)), seq_(seq) {}

  // Reads one request, logs it and answers it.
  void Serve() {
    ServeRequest();
    Resolve(seq_);
  }

private:
  void ServeRequest();

  enum class Got { All, Closed, Stopped };

  // Reads exactly n more bytes into received_ (waiting in short slices so
  // that the end of the program is noticed).
  Got Read(size_t n) {
    size_t want = received_.size() + n;
    char buffer[4096];
    while (received_.size() < want) {
      size_t got = 0;
      int rc = stream_.Receive(buffer, std::min(sizeof buffer, want - received_.size()), got,
                               platform::MonotonicMs() + 100);
      if (rc == ETIMEDOUT) {
        if (Stopping()) return Got::Stopped;
        continue;
      }
      if (rc != 0 || got == 0) return Got::Closed;
      received_.append(buffer, got);
    }
    return Got::All;
  }

  // Whatever else arrives until the peer pauses or closes (at most 4096
  // bytes), for the record of a request that makes no sense.
  void Drain() {
    char buffer[4096];
    while (received_.size() < 4096) {
      size_t got = 0;
      int rc = stream_.Receive(buffer, sizeof buffer - std::min(sizeof buffer, received_.size()), got,
                               platform::MonotonicMs() + 100);
      if (rc != 0 || got == 0) return;
      received_.append(buffer, got);
    }
  }

  void Bad() { LogLine(seq_, name_, "bad " + Hex(received_)); }

  void Reply(const std::string& bytes) {
    if (g_options.silent) {
      Hold();
      return;
    }
    size_t step = g_options.split ? 1 : bytes.size();
    for (size_t at = 0; at < bytes.size(); at += step) {
      if (g_options.split && at > 0) platform::SleepMs(2);  // each byte its own segment
      size_t n = std::min(step, bytes.size() - at);
      size_t done = 0;
      while (done < n) {
        size_t sent = 0;
        if (stream_.Send(bytes.data() + at + done, n - done, sent, platform::MonotonicMs() + 5000) != 0 ||
            sent == 0)
          return;
        done += sent;
      }
    }
  }

  void Framed(const std::string& text) { Reply(Int32Bytes(int32_t(text.size())) + text); }

  // Keeps the connection open until the peer closes it or the program ends.
  void Hold() {
    char buffer[256];
    while (!Stopping()) {
      size_t got = 0;
      int rc = stream_.Receive(buffer, sizeof buffer, got, platform::MonotonicMs() + 100);
      if (rc == ETIMEDOUT) continue;
      if (rc != 0 || got == 0) return;
    }
  }

  void NamedRequest(int32_t code);

  platform::UnixStream stream_;
  std::string name_;
  uint64_t seq_;
  std::string received_;
};

void Connection::NamedRequest(int32_t code) {
  if (Read(4) != Got::All) return Bad();
  int32_t length = Int32At(received_, 4);
  if (length < 4 || length - 4 > 16 * 1024 * 1024) {
    Drain();
    return Bad();
  }
  if (Read(size_t(length - 4)) != Got::All) return Bad();
  std::string_view text = std::string_view(received_).substr(8);
  std::string fields;
  std::string name;
  size_t start = 0;
  for (int index = 0;; ++index) {
    size_t end = text.find(';', start);
    std::string value = Base64DecodeText(std::string(text.substr(start, end - start)), false);
    if (index == 0) name = value;
    if (index > 0) fields.push_back(';');
    fields += Escape(value, ";");
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  LogLine(seq_, name_, "call " + std::to_string(code) + " " + fields);
  auto it = g_options.replies.find(name);
  Framed(it != g_options.replies.end() ? it->second : "1");
}

void Connection::ServeRequest() {
  Got first = Read(4);
  if (first != Got::All) {
    if (!received_.empty()) Bad();  // an empty connection is not a request
    return;
  }
  int32_t code = Int32At(received_, 0);
  switch (code) {
    case 4096:
    case 4099: {
      if (Read(16) != Got::All) return Bad();
      int32_t msg = Int32At(received_, 4);
      std::string values = std::to_string(msg) + " " + std::to_string(Int32At(received_, 8)) + " " +
                           std::to_string(Int32At(received_, 12));
      if (code == 4096) {
        LogLine(seq_, name_, "post " + values);
        if (msg == 16) g_stop = true;
        if (g_options.silent) Hold();
        return;
      }
      LogLine(seq_, name_, "send " + values);
      std::string reply = Int32Bytes(g_options.result);
      if (g_options.shortSend) reply.resize(2);
      return Reply(reply);
    }
    case 4098: {
      if (Read(1) != Got::All) return Bad();
      LogLine(seq_, name_, "stats " + std::to_string(uint8_t(received_[4])));
      if (g_options.haveStats) return Reply(g_options.stats);
      std::string record(152, '\0');
      platform::DoubleField{8}.Set(platform::RecordSpan(reinterpret_cast<uint8_t*>(record.data()), 152),
                                   platform::NowLocal());
      return Reply(record);
    }
    case 4102: {
      if (Read(153) != Got::All) return Bad();
      LogLine(seq_, name_, "setstats " + std::to_string(uint8_t(received_[4])) + " " +
                         Hex(std::string_view(received_).substr(5)));
      return Reply(Int32Bytes(1));
    }
    case 4110: {
      // "service;0" or "service;1": up to the ";" and one byte more.
      for (;;) {
        if (received_.size() > 4 + 24 || Read(1) != Got::All) return Bad();
        if (received_.back() == ';') break;
      }
      if (Read(1) != Got::All) return Bad();
      LogLine(seq_, name_, "sessions " + Escape(std::string_view(received_).substr(4), ""));
      return Framed(g_options.sessions);
    }
    case 4100:
      LogLine(seq_, name_, "migration");
      return Reply(g_options.migration);
    case 4105:
    case 4107:
    case 4111:
    case 4112:
      return NamedRequest(code);
    default:
      Drain();
      return Bad();
  }
}

// ---------------------------------------------------------------------------
// Start-up

int Usage(const char* message) {
  std::fprintf(stderr, "tolvane-fake-service: %s\n", message);
  std::fprintf(stderr,
               "usage: tolvane-fake-service [--log FILE] [--result N] [--stats FILE] [--sessions FILE]\n"
               "         [--migration FILE] [--reply NAME=TEXT]... [--split] [--short] [--silent]\n"
               "         [--ignore-term] [--pidfile FILE] SOCKET...\n");
  return 2;
}

bool ReadReplyFile(const std::string& path, std::string& out) {
  platform::File f;
  if (f.Open(path, false, platform::FileAccess::Read, platform::FileCreate::OpenExisting) != 0) return false;
  out.clear();
  char buffer[65536];
  for (;;) {
    size_t got = 0;
    if (f.Read(buffer, sizeof buffer, got) != 0) return false;
    out.append(buffer, got);
    if (got < sizeof buffer) return true;
  }
}

bool ParseInt32(const std::string& text, int32_t& out) {
  if (text.empty() || text.size() > 11) return false;
  size_t i = text[0] == '-' ? 1 : 0;
  if (i == text.size()) return false;
  int64_t v = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    v = v * 10 + (text[i] - '0');
  }
  if (text[0] == '-') v = -v;
  if (v < INT32_MIN || v > INT32_MAX) return false;
  out = int32_t(v);
  return true;
}

// 0 when the arguments are good; else the exit status.
int ParseArguments(int argc, char** argv, Options& o) {
  std::string statsFile, sessionsFile, migrationFile;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string v;
    if (a == "--log") {
      if (!value(o.logFile)) return Usage("--log needs a file");
    } else if (a == "--result") {
      if (!value(v) || !ParseInt32(v, o.result)) return Usage("--result needs a 32-bit number");
    } else if (a == "--stats") {
      if (!value(statsFile)) return Usage("--stats needs a file");
    } else if (a == "--sessions") {
      if (!value(sessionsFile)) return Usage("--sessions needs a file");
    } else if (a == "--migration") {
      if (!value(migrationFile)) return Usage("--migration needs a file");
    } else if (a == "--reply") {
      size_t eq;
      if (!value(v) || (eq = v.find('=')) == std::string::npos) return Usage("--reply needs NAME=TEXT");
      o.replies[v.substr(0, eq)] = v.substr(eq + 1);
    } else if (a == "--split") {
      o.split = true;
    } else if (a == "--short") {
      o.shortSend = true;
    } else if (a == "--silent") {
      o.silent = true;
    } else if (a == "--ignore-term") {
      o.ignoreTerm = true;
    } else if (a == "--pidfile") {
      if (!value(o.pidFile)) return Usage("--pidfile needs a file");
    } else if (a == "/systray" || a == "/nodaemon") {
      // a host program's start switches: nothing to do
    } else if (a.size() > 1 && a[0] == '-') {
      return Usage(("unknown option " + a).c_str());
    } else if (a.empty()) {
      return Usage("empty socket name");
    } else {
      o.sockets.push_back(a);
    }
  }
  if (o.sockets.empty()) return Usage("no socket named");
  if (!statsFile.empty()) {
    o.haveStats = true;
    if (!ReadReplyFile(statsFile, o.stats)) return std::fprintf(stderr, "cannot read %s\n", statsFile.c_str()), 1;
  }
  if (!sessionsFile.empty() && !ReadReplyFile(sessionsFile, o.sessions))
    return std::fprintf(stderr, "cannot read %s\n", sessionsFile.c_str()), 1;
  if (!migrationFile.empty() && !ReadReplyFile(migrationFile, o.migration))
    return std::fprintf(stderr, "cannot read %s\n", migrationFile.c_str()), 1;
  return 0;
}

std::string LastComponent(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

}  // namespace

int main(int argc, char** argv) {
  if (int rc = ParseArguments(argc, argv, g_options); rc != 0) return rc;
  const Options& o = g_options;

  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, o.ignoreTerm ? SIG_IGN : OnSignal);

  if (!o.logFile.empty()) {
    if (g_log.Open(o.logFile, false, platform::FileAccess::Write, platform::FileCreate::OpenOrCreate, true) != 0) {
      std::fprintf(stderr, "tolvane-fake-service: cannot open %s\n", o.logFile.c_str());
      return 1;
    }
    int64_t size = 0;
    g_log.Size(size);
    g_log.Seek(size);
    g_logToFile = true;
  }

  // The pid file comes first: once a socket accepts, it is there.
  std::string pidText = std::to_string(platform::CurrentProcessId()) + "\n";
  if (!o.pidFile.empty() && platform::ReplaceFile(o.pidFile, false, pidText) != 0) {
    std::fprintf(stderr, "tolvane-fake-service: cannot write %s\n", o.pidFile.c_str());
    return 1;
  }
  auto removePidFile = [&] {
    std::string now;
    if (!o.pidFile.empty() && ReadReplyFile(o.pidFile, now) && now == pidText) platform::DeleteFile(o.pidFile, false);
  };

  std::vector<std::unique_ptr<platform::UnixListener>> listeners;
  std::vector<const platform::UnixListener*> waitList;
  std::vector<std::string> names;
  for (const std::string& path : o.sockets) {
    auto l = std::make_unique<platform::UnixListener>();
    if (int rc = l->Listen(path, 0660, 128); rc != 0) {
      std::fprintf(stderr, "tolvane-fake-service: cannot listen on %s: %s\n", path.c_str(), std::strerror(rc));
      for (auto& l : listeners) l->Close();
      removePidFile();
      return 1;
    }
    waitList.push_back(l.get());
    names.push_back(LastComponent(path));
    listeners.push_back(std::move(l));
  }

  // One thread per connection; a finished one is joined soon after.
  platform::ThreadGroup workers;
  uint64_t nextSeq = 0;
  while (!Stopping()) {
    int ready = platform::WaitForConnection(waitList, 100);
    if (ready < 0) continue;
    platform::UnixStream stream;
    if (listeners[size_t(ready)]->Accept(stream, 0) != 0) continue;
    std::string name = names[size_t(ready)];
    uint64_t seq = nextSeq++;
    Enrol(seq);
    if (!workers.Start([s = std::move(stream), name, seq]() mutable { Connection(std::move(s), name, seq).Serve(); }))
      Resolve(seq);
  }
  g_stop = true;
  workers.JoinAll();
  for (auto& l : listeners) l->Close();
  removePidFile();
  return 0;
}
