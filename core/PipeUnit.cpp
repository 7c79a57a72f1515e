// Service pipes and service commands (see PipeUnit.h). Divided into: the
// run folder, the pipe object, the command records, the commands and
// requests. Host names and the running test come from the service table
// (ServicesFuncUnit).
#include "core/PipeUnit.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <utility>

#include "core/CommandUnit.h"
#include "core/InstallKey.h"
#include "core/ServicesFuncUnit.h"
#include "foundation/Base64.h"
#include "platform/Clock.h"
#include "platform/Mutex.h"
#include "platform/Path.h"
#include "platform/Registry.h"

namespace {

// Each TPipe copies this value once, in its constructor, so a change reaches pipes made later and
// leaves existing ones as they are.
std::atomic<int64_t> g_pipeTimeoutMs{kServicePipeTimeoutMs};

// Held only while g_observer is copied or replaced, never while the observer runs.
platform::Mutex g_observerMutex;
TServiceCallObserver g_observer;

// The observer is copied under the lock and called after it is released, so it may itself send
// commands or replace the observer without deadlock. A call already under way can therefore still
// finish in the old observer after a replacement. What the observer throws reaches the sender's
// caller.
void Observe(char kind, int32_t service, int32_t msg, int32_t wparam, int32_t lparam) {
  TServiceCallObserver observer;
  {
    std::lock_guard<platform::Mutex> g(g_observerMutex);
    observer = g_observer;
  }
  if (observer) observer(kind, service, msg, wparam, lparam);
}

// ---------------------------------------------------------------------------
// Run folder

// The run folder as a Linux path with a trailing "/", or empty.
std::string RunFolder() {
  // The environment variable names the run folder itself, while an install folder gets "run"
  // added: a converted "/data/x" gives "/data/x/" from the variable but "/data/x/run/" from the
  // installation. A variable that is set but empty counts as unset.
  std::string dir;
  if (const char* env = std::getenv("TOLVANE_RUNDIR"); env && *env) {
    dir = platform::ToLinuxPath(env);
  } else {
    std::string install = GetInstallDir();
    // No installation loaded in this process (the mailer library reads no
    // configuration): the folder the registry names, read on every call so
    // that a later installation or move is followed.
    if (install.empty() &&
        platform::RegGetString(kInstallDirKey, kInstallDirValue, install) != platform::RegStatus::Ok)
      return {};
    if (install.empty()) return {};
    dir = platform::ToLinuxPath(install);
    if (dir.back() != '/') dir.push_back('/');
    dir += "run";
  }
  // ServicePipePath appends the pipe name directly, so the separator must already be there.
  if (dir.back() != '/') dir.push_back('/');
  return dir;
}

// The socket (service) name of the host process that runs the service;
// empty for numbers without a host.
std::string HostPipeName(int32_t service) { return GetServerServiceName(service, false, false); }

void PutInt32(std::string& out, int32_t value) {
  // Shifting the unsigned value puts the low byte first on any machine, negatives included: 258
  // (0x102) becomes 02 01 00 00 and -1 becomes FF FF FF FF.
  uint32_t v = uint32_t(value);
  for (int i = 0; i < 4; ++i) out.push_back(char(uint8_t(v >> (8 * i))));
}

}  // namespace

// Returns the previous value so that a test can put it back; zero or a negative number restores
// the default.
int64_t SetServicePipeTimeoutForTest(int64_t milliseconds) {
  return g_pipeTimeoutMs.exchange(milliseconds > 0 ? milliseconds : kServicePipeTimeoutMs);
}

std::string ServicePipePath(std::string_view pipeName) {
  // The name must be a single path component, or the socket could lie outside the run folder. The
  // explicit length 3 keeps the NUL in the set of refused characters; without it the literal would
  // end at the backslash. An empty name, as from a service without a host, ends here too.
  if (pipeName.empty() || pipeName == "." || pipeName == ".." ||
      pipeName.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos)
    return {};
  std::string dir = RunFolder();
  if (dir.empty()) return {};
  return dir + std::string(pipeName);
}

// ---------------------------------------------------------------------------
// Pipe

TPipe::TPipe() : timeoutMs_(g_pipeTimeoutMs.load()) {}

TPipe::~TPipe() = default;

// An absolute time on the monotonic clock. A caller that takes it once before its loop limits the
// whole transfer, not each piece, so a peer sending one byte at a time cannot stretch the wait.
int64_t TPipe::NewDeadline() const { return platform::MonotonicMs() + timeoutMs_; }

// One receive, preceded by the peeked byte if there is one. No error and no bytes means the peer
// has closed.
TPipe::ReadOutcome TPipe::ReadOnce(uint8_t* buffer, size_t count, size_t& got, int64_t deadlineMs) {
  got = 0;
  if (peeked_ && count > 0) {
    buffer[0] = peekedByte_;
    peeked_ = false;
    got = 1;
    // The request is already met, so the socket is not touched.
    if (count == 1) return ReadOutcome::Data;
    size_t more = 0;
    int rc = pipe_.Receive(buffer + 1, count - 1, more, deadlineMs);
    got += more;
    // The outcome describes the receive alone, while got still counts the peeked byte: with 4
    // wanted, one peeked and the peer then closing, the result is End with got 1.
    return rc == 0 && more > 0 ? ReadOutcome::Data : rc == 0 ? ReadOutcome::End : ReadOutcome::Failed;
  }
  int rc = pipe_.Receive(buffer, count, got, deadlineMs);
  if (rc != 0) return ReadOutcome::Failed;
  return got > 0 ? ReadOutcome::Data : ReadOutcome::End;
}

// True means at least one byte came, not that count bytes did; use ReadFully where the length
// matters.
bool TPipe::ReadBuffer(void* buffer, int32_t count, int32_t& bytesRead) {
  bytesRead = 0;
  if (count <= 0 || buffer == nullptr) return false;
  size_t got = 0;
  ReadOutcome r = ReadOnce(static_cast<uint8_t*>(buffer), size_t(count), got, NewDeadline());
  bytesRead = int32_t(got);
  return r == ReadOutcome::Data;
}

// On false, bytesRead tells how much of the buffer was filled, and peerClosed tells a closed
// connection from a timeout or error.
bool TPipe::ReadFully(void* buffer, int32_t count, int32_t& bytesRead, bool* peerClosed) {
  bytesRead = 0;
  if (peerClosed) *peerClosed = false;
  if (count <= 0 || buffer == nullptr) return false;
  auto* out = static_cast<uint8_t*>(buffer);
  int64_t deadline = NewDeadline();
  while (bytesRead < count) {
    size_t got = 0;
    ReadOutcome r = ReadOnce(out + bytesRead, size_t(count - bytesRead), got, deadline);
    // Added before the outcome is tested, because End and Failed can still bring a byte.
    bytesRead += int32_t(got);
    if (r == ReadOutcome::End && peerClosed) *peerClosed = true;
    if (r != ReadOutcome::Data) return false;
  }
  return true;
}

// True alone does not prove that everything went out: when a send moves nothing the loop stops and
// still returns true. Callers must also compare bytesWritten with count, as WriteText and WriteAll
// do.
bool TPipe::WriteBuffer(const void* data, int32_t count, int32_t& bytesWritten) {
  bytesWritten = 0;
  // Tested before the null check, so an empty write succeeds even without a buffer.
  if (count <= 0) return true;
  if (data == nullptr) return false;
  const auto* in = static_cast<const uint8_t*>(data);
  int64_t deadline = NewDeadline();
  while (bytesWritten < count) {
    size_t sent = 0;
    if (pipe_.Send(in + bytesWritten, size_t(count - bytesWritten), sent, deadline) != 0) return false;
    if (sent == 0) break;  // nothing moved: stop, keeping the result
    bytesWritten += int32_t(sent);
  }
  return true;
}

bool TPipe::ReadText(std::string& text, int32_t count) {
  text.clear();
  if (count <= 0) return false;
  // One read never returns more than the socket holds; the buffer is sized
  // for that rather than for any count a caller names.
  constexpr int32_t kMostInOneRead = 1 << 20;
  // A count of 2048 is taken as it is; 5000000 is cut to 1048576.
  text.resize(size_t(std::min(count, kMostInOneRead)));
  int32_t got = 0;
  bool ok = ReadBuffer(text.data(), int32_t(text.size()), got);
  text.resize(size_t(got));
  return ok;
}

// A signed 32-bit length, then that many bytes, all under one deadline. On false the text may hold
// a partial body, which callers must discard.
bool TPipe::ReadFramedText(std::string& text) {
  text.clear();
  int64_t deadline = NewDeadline();
  // The length may come in pieces.
  uint8_t header[4];
  size_t have = 0;
  while (have < sizeof header) {
    size_t got = 0;
    if (ReadOnce(header + have, sizeof header - have, got, deadline) != ReadOutcome::Data) return false;
    have += got;
  }
  int32_t length = platform::Int32Field{0}.Get(platform::RecordView(header, sizeof header));
  // A negative length is treated like zero: an empty text, read successfully.
  if (length <= 0) return true;
  // The body stays unread, so the connection can no longer be used for another frame.
  if (length > kMaxFramedTextLength) return false;
  // Grows with what arrives, so a peer that announces much and sends
  // little costs little.
  uint8_t chunk[65536];
  while (text.size() < size_t(length)) {
    size_t got = 0;
    // Never asks for more than this frame still lacks, so later bytes stay in the socket. For a
    // length of 70000 the first request is 65536 and, if that comes whole, the next is 4464.
    ReadOutcome r = ReadOnce(chunk, std::min(sizeof chunk, size_t(length) - text.size()), got, deadline);
    if (r == ReadOutcome::Failed || r == ReadOutcome::End) return false;
    if (got == 0) break;
    text.append(reinterpret_cast<const char*>(chunk), got);
  }
  return true;
}

bool TPipe::WriteText(const std::string& text) {
  if (text.empty()) return true;
  // WriteBuffer counts in int32_t, so a longer text would be cut by the cast.
  if (text.size() > size_t(std::numeric_limits<int32_t>::max())) return false;
  int32_t written = 0;
  return WriteBuffer(text.data(), int32_t(text.size()), written) && written == int32_t(text.size());
}

// Connects at once and reports failure only through Connected(), which callers must test before
// use. A refused name leaves the pipe unconnected.
TPipeClient::TPipeClient(const std::string& pipeName) {
  name_ = pipeName.substr(0, 255);
  std::string path = ServicePipePath(name_);
  if (path.empty()) return;
  int rc = pipe_.Connect(path);
  // Only a full backlog is retried; any other error is final at once.
  if (rc == EAGAIN) {
    // Busy host: its backlog is full. Keep trying for a while; a host that
    // stops listening meanwhile ends the wait.
    int64_t end = std::min(platform::MonotonicMs() + kBusyPipeWaitMs, NewDeadline());
    // The wait ends at the shorter of the busy limit and the pipe's own timeout, with a new
    // attempt about every 10 ms.
    while (rc == EAGAIN && platform::MonotonicMs() < end) {
      platform::SleepMs(10);
      rc = pipe_.Connect(path);
    }
  }
  connected_ = rc == 0;
}

// ---------------------------------------------------------------------------
// Command records

TServiceCommand MakeServiceCommand(int32_t code, int32_t msg, int32_t wparam, int32_t lparam) {
  TServiceCommand c;
  // The span writes straight into c.bytes, the same bytes DeliverCommand sends.
  platform::RecordSpan rec(c.bytes);
  TServiceCommand::kCode.Set(rec, code);
  TServiceCommand::kMsg.Set(rec, msg);
  TServiceCommand::kWParam.Set(rec, wparam);
  TServiceCommand::kLParam.Set(rec, lparam);
  TServiceCommand::kResult.Set(rec, 0);
  return c;
}

std::string BuildServiceFunctionRequest(int32_t code, const std::string& name, const std::string& p1,
                                        const std::string& p2, const std::string& p3, const std::string& p4,
                                        const std::string& p5, const std::string& p6, const std::string& p7) {
  // Eight fields always go out, with seven semicolons, so an empty parameter keeps its position.
  // Base64 has no semicolon in its alphabet, so no value can be mistaken for a separator.
  std::string text = Base64EncodeText(name);
  for (const std::string* p : {&p1, &p2, &p3, &p4, &p5, &p6, &p7}) {
    text.push_back(';');
    text += Base64EncodeText(*p);
  }
  // Leaves room for the 8 header bytes, so that both the length field and the size WriteAll casts
  // fit in int32_t. The empty result tells the caller to give up.
  if (text.size() > size_t(std::numeric_limits<int32_t>::max()) - 8) return {};
  std::string request;
  request.reserve(8 + text.size());
  PutInt32(request, code);
  // With 20 bytes of text the field holds 24 and the whole request is 28 bytes.
  PutInt32(request, int32_t(4 + text.size()));  // the total less the code
  request += text;
  return request;
}

// ---------------------------------------------------------------------------
// Commands

namespace {

// One command over a fresh connection to the service's host.
int32_t DeliverCommand(int32_t service, int32_t msg, int32_t wparam, int32_t lparam, bool wantResult) {
  // Every failure becomes 0, so with wantResult a host that answers 0 looks the same as one that
  // could not be reached.
  try {
    TPipeClient pipe(HostPipeName(service));
    if (!pipe.Connected()) return 0;
    TServiceCommand cmd = MakeServiceCommand(wantResult ? kServiceCommandWithResult : kServiceCommandPost,
                                             msg, wparam, lparam);
    int32_t written = 0;
    bool ok = pipe.WriteBuffer(cmd.bytes.data(), int32_t(cmd.bytes.size()), written) &&
              written == int32_t(cmd.bytes.size());
    // Here 1 means the command was written in full, not that the host has acted on it.
    if (!wantResult) return ok ? 1 : 0;
    if (!ok) return 0;
    // The 4-byte result may come in pieces; extra bytes are not read.
    uint8_t reply[4];
    int32_t got = 0;
    if (!pipe.ReadFully(reply, sizeof reply, got)) return 0;
    return platform::Int32Field{0}.Get(platform::RecordView(reply, sizeof reply));
  } catch (...) {
    return 0;
  }
}

bool WriteAll(TPipe& pipe, const std::string& data) {
  int32_t written = 0;
  return pipe.WriteBuffer(data.data(), int32_t(data.size()), written) && written == int32_t(data.size());
}

}  // namespace

// An empty function turns observing off.
void SetServiceCallObserverForTest(TServiceCallObserver observer) {
  std::lock_guard<platform::Mutex> g(g_observerMutex);
  g_observer = std::move(observer);
}

// Unlike the two message routines below, this one tries the pipe without first asking whether the
// service runs.
int32_t SendServiceCommand(int32_t service, int32_t msg, int32_t wparam, int32_t lparam,
                           bool wantResult) {
  Observe('C', service, msg, wparam, lparam);
  return DeliverCommand(service, msg, wparam, lparam, wantResult);
}

int32_t SendServiceMessage(int32_t service, int32_t msg, int32_t wparam, int32_t lparam) {
  // Observed before the running test, so messages to a stopped service are seen as well.
  Observe('M', service, msg, wparam, lparam);
  if (!IsServerServiceRunning(service, kServiceStateRunning)) return 0;
  return DeliverCommand(service, msg, wparam, lparam, false);
}

int32_t SendServiceMessageWithResult(int32_t service, int32_t msg, int32_t wparam, int32_t lparam) {
  Observe('R', service, msg, wparam, lparam);
  if (!IsServerServiceRunning(service, kServiceStateRunning)) return 0;
  return DeliverCommand(service, msg, wparam, lparam, true);
}

bool GetServiceStatistics(int32_t service, TServiceStatisticsSpan statistics, bool enabled) {
  // Cleared first, so a short record ends in zeros and the early returns leave no old numbers
  // behind.
  std::fill(statistics.begin(), statistics.end(), uint8_t(0));
  if (!enabled) return false;
  try {
    TPipeClient pipe(HostPipeName(service));
    if (!pipe.Connected()) return false;
    std::string request;
    PutInt32(request, kServiceCommandGetStatistics);
    // The number travels as one byte, so only 0 to 255 arrive unchanged.
    request.push_back(char(uint8_t(service)));
    if (!WriteAll(pipe, request)) return false;
    // Read until the record is full or the host closes; what follows the
    // record is not read.
    int32_t got = 0;
    bool closed = false;
    if (pipe.ReadFully(statistics.data(), int32_t(statistics.size()), got, &closed)) return true;
    // A host that closes after a shorter record still counts as success, and the remaining bytes
    // stay zero. Partial data followed by a timeout or error is wiped instead.
    if (closed && got > 0) return true;
    std::fill(statistics.begin(), statistics.end(), uint8_t(0));
    return false;
  } catch (...) {
    std::fill(statistics.begin(), statistics.end(), uint8_t(0));
    return false;
  }
}

bool SetServiceStatistics(int32_t service, TServiceStatisticsView statistics, bool enabled) {
  if (!enabled) return false;
  try {
    TPipeClient pipe(HostPipeName(service));
    if (!pipe.Connected()) return false;
    std::string request;
    PutInt32(request, kServiceCommandSetStatistics);
    request.push_back(char(uint8_t(service)));
    request.append(reinterpret_cast<const char*>(statistics.data()), statistics.size());
    if (!WriteAll(pipe, request)) return false;
    std::string ignored;
    // Any reply of at least one byte counts as success; its content is not examined.
    return pipe.ReadText(ignored, 2048);
  } catch (...) {
    return false;
  }
}

std::string GetServiceSessions(int32_t service, bool history) {
  try {
    TPipeClient pipe(HostPipeName(service));
    if (!pipe.Connected()) return {};
    std::string request;
    PutInt32(request, kServiceCommandSessions);
    // Here the number goes as decimal text, not as a byte: service 3 with history sends "3;1"
    // after the code.
    request += std::to_string(service);
    request += history ? ";1" : ";0";
    if (!WriteAll(pipe, request)) return {};
    std::string reply;
    // A failure returns the same empty string as an empty list, so the caller cannot tell them
    // apart.
    if (!pipe.ReadFramedText(reply)) return {};
    return reply;
  } catch (...) {
    return {};
  }
}

bool CallServiceFunction(int32_t service, int32_t code, std::string& reply, const std::string& name,
                         const std::string& p1, const std::string& p2, const std::string& p3,
                         const std::string& p4, const std::string& p5, const std::string& p6,
                         const std::string& p7) {
  reply.clear();
  try {
    // Built before connecting, so a request that is too large never opens a connection.
    std::string request = BuildServiceFunctionRequest(code, name, p1, p2, p3, p4, p5, p6, p7);
    if (request.empty()) return false;
    TPipeClient pipe(HostPipeName(service));
    if (!pipe.Connected()) return false;
    if (!WriteAll(pipe, request)) return false;
    // A broken frame may leave part of the answer in reply; clearing it keeps the rule that false
    // comes with an empty reply. True can also come with an empty one.
    if (!pipe.ReadFramedText(reply)) {
      reply.clear();
      return false;
    }
    return true;
  } catch (...) {
    reply.clear();
    return false;
  }
}

bool CallSMTPServiceFunction(std::string& reply, const std::string& name, const std::string& p1,
                             const std::string& p2, const std::string& p3, const std::string& p4) {
  // The service picks the pipe and the code picks the kind of call, so the two must match. The
  // parameters not passed here still go out as empty fields.
  return CallServiceFunction(kServiceSMTP, kServiceCallSMTP, reply, name, p1, p2, p3, p4);
}

bool CallGroupWareServiceFunction(std::string& reply, const std::string& name, const std::string& p1,
                                  const std::string& p2, const std::string& p3, const std::string& p4) {
  return CallServiceFunction(kServiceGroupWare, kServiceCallGroupWare, reply, name, p1, p2, p3, p4);
}

bool CallIMServiceFunction(std::string& reply, const std::string& name, const std::string& p1,
                           const std::string& p2, const std::string& p3, const std::string& p4) {
  return CallServiceFunction(kServiceIM, kServiceCallIM, reply, name, p1, p2, p3, p4);
}

bool CallControlServiceFunction(std::string& reply, const std::string& name, const std::string& p1,
                                const std::string& p2, const std::string& p3, const std::string& p4,
                                const std::string& p5, const std::string& p6, const std::string& p7) {
  // The only one of these wrappers that passes on all seven parameters.
  return CallServiceFunction(kServiceControl, kServiceCallControl, reply, name, p1, p2, p3, p4, p5, p6, p7);
}
