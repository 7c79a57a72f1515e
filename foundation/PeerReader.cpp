// The budgeted reader of a remote peer's bytes (see PeerReader.h): the
// accounting, then the receive itself.
#include "foundation/PeerReader.h"

#include <algorithm>
#include <atomic>

#include "foundation/SocketsUnit.h"
#include "platform/Clock.h"

namespace {

std::atomic<size_t> g_peak{0};

// The reader whose reply time bounds this thread's transport waits (the
// innermost TTransportBound); null: none.
thread_local TPeerReader* tBound = nullptr;

void NotePeak(size_t held) {
  size_t seen = g_peak.load(std::memory_order_relaxed);
  while (held > seen && !g_peak.compare_exchange_weak(seen, held, std::memory_order_relaxed)) {
  }
}

}  // namespace

TPeerReader::TPeerReader(TCustomWinSocket& socket, size_t budget)
    : socket_(socket), budget_(budget ? budget : 1), replyStartMs_(platform::MonotonicMs()) {}

void TPeerReader::BeginReply(size_t carried) {
  held_ = 0;
  over_ = false;
  late_ = false;
  replyStartMs_ = platform::MonotonicMs();
  Charge(carried);
}

int64_t TPeerReader::WaitLeftMs(int64_t wait) {
  if (replyTimeMs_ == 0) return wait;
  const int64_t left = replyStartMs_ + replyTimeMs_ - platform::MonotonicMs();
  if (left <= 0) {
    late_ = true;
    return 0;
  }
  // A wait without end (negative) ends with the reply's time too.
  return wait < 0 ? left : std::min(wait, left);
}

void TPeerReader::Charge(size_t n) {
  held_ = n > SIZE_MAX - held_ ? SIZE_MAX : held_ + n;
  NotePeak(held_);
}

void TPeerReader::Hold(size_t n) { Charge(n); }

bool TPeerReader::Keep(size_t n) {
  if (n > budget_ || held_ > budget_ - n) {
    over_ = true;
    return false;
  }
  Charge(n);
  return true;
}

void TPeerReader::Release(size_t n) { held_ -= std::min(n, held_); }

int32_t TPeerReader::Receive(void* buffer, int32_t size) {
  if (size <= 0) return 0;
  if (held_ >= budget_) {
    over_ = true;
    return 0;
  }
  WaitLeftMs(0);  // marks the reply late once its time has passed
  if (late_) return 0;
  const size_t room = budget_ - held_;
  const int32_t ask = int32_t(std::min<size_t>(size_t(size), room));
  int32_t got = 0;
  {
    const TTransportBound bound(*this);
    got = socket_.ReceiveData(buffer, ask);
  }
  if (got > 0) Charge(size_t(got));
  return got;
}

TPeerReader::TTransportBound::TTransportBound(TPeerReader& reader) : before_(tBound) { tBound = &reader; }

TPeerReader::TTransportBound::~TTransportBound() { tBound = before_; }

TTransportWait WaitForPeerInTransport(int32_t handle) {
  TPeerReader* const reader = tBound;
  if (!reader || reader->replyTimeMs_ == 0 || handle < 0 || reader->socket_.Handle() != handle)
    return TTransportWait::kUnbounded;
  // The socket's own time-out (none: without end), as a receive has it.
  const int64_t timeout = reader->socket_.timeout > 0 ? reader->socket_.timeout : -1;
  const int64_t wait = reader->WaitLeftMs(timeout);
  if (reader->late_) return TTransportWait::kLate;
  const int32_t ready = WaitSocketReadable(handle, int32_t(std::min<int64_t>(wait, 0x7FFFFFFF)));
  if (ready != 0) return TTransportWait::kReady;  // an error is the read's to find
  if (timeout >= 0 && wait >= timeout) return TTransportWait::kSilent;
  // The wait was shortened to the reply's time, which has run out.
  reader->late_ = true;
  return TTransportWait::kLate;
}

bool TPeerReader::ReceiveAvailable(std::string& text) {
  text.clear();
  const int64_t wait = WaitLeftMs(socket_.timeout);
  if (late_ || !socket_.WaitForData(int32_t(std::min<int64_t>(wait, 0x7FFFFFFF)))) return false;
  const int32_t waiting = socket_.UnreadBytes();
  if (waiting <= 0) return true;  // the peer closed
  text.resize(size_t(waiting));
  const int32_t got = Receive(text.data(), waiting);
  text.resize(size_t(std::max(got, 0)));
  return got > 0 || !over_;
}

size_t PeerReaderPeakForTest() { return g_peak.load(); }

void ResetPeerReaderPeakForTest() { g_peak.store(0); }
