// The one way the system receives bytes from a remote peer (mail servers,
// web servers, the filter and scanner daemons): a reader over a connected
// socket that charges every byte it hands out to the reply being read and
// refuses to go past the reply's byte budget and, where the caller sets
// one, past the reply's time.
//
// What counts: every byte received since the reply began, plus what the
// caller said it carried into the reply (read ahead with the one before,
// an earlier reply or the entries parsed from it, still held), plus the
// memory of every other form the caller holds the reply in (a copy of it,
// its lines, entries parsed from it: each element's own size and the heap
// it owns, as HeldCost gives it), minus the bytes the caller said it no
// longer holds (written to a file, dropped). A caller that keeps
// everything it reads releases nothing, so its whole reply counts. Once
// the next receive would pass the budget, nothing more is read, and a
// form kept past it is refused: the reader is over budget and the caller
// ends its session as failed.
//
// The time a reply may take, when set, bounds the whole reply from its
// BeginReply on, not only each wait between its bytes: a peer that sends
// a byte now and then holds it no longer. Past it nothing more is read
// (OutOfTime), and every wait for the peer is shortened to what is left
// (WaitLeftMs), the waits of a transport below the socket (TLS) too: a
// record the peer sends a byte at a time holds one receive no longer than
// the reply's time (see TTransportBound). Measured on the monotonic clock
// (platform::MonotonicMs).
//
// The raw receive of a socket (TCustomWinSocket::ReceiveData) is private
// to this class. One thread uses a reader at a time, as its socket.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

class TCustomWinSocket;

// What a wait for the peer in a transport below the socket came to (see
// WaitForPeerInTransport).
enum class TTransportWait : uint8_t {
  kUnbounded,  // no reply time bounds this read: read as the socket has it
  kReady,      // the handle is readable (data, the peer's close, an error)
  kSilent,     // the socket's time-out passed without data, within the
               // reply's time: as a receive that ran out of time
  kLate,       // the reply's time has passed (the reader is OutOfTime):
               // the read fails for good
};

class TPeerReader {
public:
  // The socket must outlive the reader. A budget of 0 counts as 1 byte.
  TPeerReader(TCustomWinSocket& socket, size_t budget);
  TPeerReader(const TPeerReader&) = delete;
  TPeerReader& operator=(const TPeerReader&) = delete;

  // A new reply begins, now; carried bytes of it are held already
  // (received with the reply before, or kept from it). Clears the
  // over-budget and out-of-time states.
  void BeginReply(size_t carried = 0);
  // One receive of up to size bytes into buffer: the bytes moved, or 0 at
  // the end of the stream, on an error, when nothing more may be held
  // (then OverBudget is true) or once the reply's time has passed (then
  // OutOfTime is true). A receive near the budget asks for less.
  int32_t Receive(void* buffer, int32_t size);
  // Waits up to the socket's time-out (shortened to what is left of the
  // reply's time) for data, then takes what is waiting in one receive
  // (charged as Receive). False when nothing became readable, nothing more
  // may be held or the time has passed; true with an empty text when the
  // peer closed.
  bool ReceiveAvailable(std::string& text);
  // The caller gave up n bytes of this reply (written out or dropped).
  void Release(size_t n);
  // The caller now also holds n bytes it did not receive through this
  // reply (joined in from elsewhere).
  void Hold(size_t n);
  // The caller is about to hold n more bytes of memory for this reply (a
  // copy, its lines, parsed entries): charged, and false (over budget)
  // when everything held would pass the budget; the caller then does not
  // make the form and ends its session.
  [[nodiscard]] bool Keep(size_t n);

  // The time (ms) each reply may take from its BeginReply; 0: no bound.
  void SetReplyTime(int64_t ms) { replyTimeMs_ = ms > 0 ? ms : 0; }
  // wait (ms; negative: without end) shortened to what is left of the
  // reply's time; 0 once it has passed, which also makes OutOfTime true.
  int64_t WaitLeftMs(int64_t wait);
  bool OutOfTime() const { return late_; }

  // While one lives, on its thread, the waits for the peer of a transport
  // below the reader's socket (the TLS transport, which may read many times
  // for one receive) are bounded by the reader's reply time through
  // WaitForPeerInTransport. Receive holds one; a caller holds one around a
  // TLS handshake on the socket (after BeginReply: the handshake is a reply
  // of its own). Bounds nest; the innermost is in force.
  class TTransportBound {
  public:
    explicit TTransportBound(TPeerReader& reader);
    ~TTransportBound();
    TTransportBound(const TTransportBound&) = delete;
    TTransportBound& operator=(const TTransportBound&) = delete;

  private:
    TPeerReader* before_;
  };

  bool OverBudget() const { return over_; }
  size_t Held() const { return held_; }
  size_t Budget() const { return budget_; }
  void SetBudget(size_t budget) { budget_ = budget ? budget : 1; }
  TCustomWinSocket& Socket() { return socket_; }

private:
  friend TTransportWait WaitForPeerInTransport(int32_t handle);
  void Charge(size_t n);

  TCustomWinSocket& socket_;
  size_t budget_;
  size_t held_ = 0;
  bool over_ = false;
  int64_t replyTimeMs_ = 0;  // 0: no bound
  int64_t replyStartMs_;     // the monotonic ms of BeginReply (or of the reader's making)
  bool late_ = false;
};

// For a transport below a socket (the TLS transport's read): on the thread
// of a TTransportBound whose reader's socket is handle and has a reply
// time, waits up to the socket's time-out, shortened to what is left of
// that time, for the handle to become readable. A wait so shortened that
// runs out ends the reply (kLate). Without such a bound: kUnbounded at once.
TTransportWait WaitForPeerInTransport(int32_t handle);

// The memory a kept text costs: the string itself and the heap it owns
// (none while it fits the string's own small buffer).
inline size_t HeldCost(const std::string& text) {
  const std::string empty;
  return sizeof(std::string) + (text.capacity() > empty.capacity() ? text.capacity() + 1 : 0);
}

// Tests: the most bytes any reader has held for one reply since the last
// reset (every thread together).
size_t PeerReaderPeakForTest();
void ResetPeerReaderPeakForTest();
