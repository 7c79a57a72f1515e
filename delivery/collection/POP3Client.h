// The POP3 client session: one session against a remote POP3 server on a
// thread of its own (TThreadClientSocket). It connects (TLS from the start
// with security 1), reads the greeting, probes the capabilities and starts
// STLS when offered (security other than 1 and 2), logs in with APOP or
// USER/PASS, and then either only reports whether the login worked (mode
// 1, check) or downloads the messages (mode 0 collection, 2-4 migration)
// and hands each to collection delivery (delivery/collection/CollectedDelivery.h),
// keeping the UIDL file and deleting on the server as the remote account
// says.
//
// Sessions live in a process-wide registry: the creator of a session made
// with Create waits for it (WaitUntilDone) and frees it; one started with
// StartPOP3CollectionSession belongs to the registry, which frees it once
// it has ended. StopPOP3ClientSessions (Done, library unload) ends every
// running session within a bound.
//
// Waits for the server are polls of at most configuration setting 12
// seconds (300 when 0), measured on the monotonic clock; each reply as a
// whole is bounded too (TCollectorRegistry::ReplyTimeMs), so a server that
// sends a byte now and then holds no session for ever.
#pragma once
#include <cstdint>
#include <string>

#include "delivery/collection/CollectorSession.h"

// Dialogue states (the session record's byte 0).
enum TPOP3ClientState : uint8_t {
  kPOP3Login = 0,
  kPOP3Greeting = 1,
  kPOP3UserAccepted = 2,
  kPOP3Authenticated = 3,
  kPOP3Uidl = 4,
  kPOP3Stat = 5,
  kPOP3Quit = 6,
  kPOP3Download = 7,
  kPOP3QuitAfterError = 8,
};

// The byte budget of one reply kept in memory (CAPA, UIDL, a status line);
// a message's data passes through the fixed buffer into the file and does
// not count. A reply past it ends the session as failed.
constexpr size_t kPOP3MaxKeptReply = size_t(64) << 20;

class TPOP3ClientThread : public TCollectorSession {
public:
  // Through TThreadClientSocket::Create (waited for by the creator) or
  // StartPOP3CollectionSession. Raises the running-session count.
  explicit TPOP3ClientThread(const TPOP3SessionParams& params);

  // Bytes of the server's replies the session looked at to find where
  // each ends (read after WaitUntilDone): tests hold it against the bytes
  // the server sent.
  int64_t ReplyBytesScanned() const { return replyBytesScanned_; }

protected:
  ~TPOP3ClientThread() override;
  void Execute() override;

private:
  // The steps of Execute.
  bool ConnectPOP3Client();
  bool ReceivePOP3Message();

  void Turn() override;
  void DownloadLoop();
  void QuitAtOnce();

  // Sending and receiving.
  bool SendCommand(const std::string& command, bool logIt = true);
  bool ReadReply(bool multiLine);

  TUIDLList serverList_;
  int64_t replyBytesScanned_ = 0;
  // Bytes the last reply's read brought past its end (a TLS start refuses
  // any).
  size_t heldPastReply_ = 0;
  // Those bytes: the start of the next reply, which reads them first. Held
  // with the reply that received them and carried into the next.
  std::string pending_;
};

// Starts a session that the registry owns and frees once it has ended
// (collection and migration modes). False when sessions are being stopped.
bool StartPOP3CollectionSession(const TPOP3SessionParams& params);

// The running sessions (all modes), under global lock 0.
int32_t RunningPOP3ClientSessions();

// Done and library unload: refuses new registry sessions meanwhile, lets
// the running sessions end by themselves for a grace (kCollectorStopGraceMs),
// then ends those still running (each told to stop and its connection shut
// down) and waits for them; frees the registry's.
void StopPOP3ClientSessions();

// Tests: setting 12's wait and the connect time-out are counted in
// milliseconds instead of seconds (0 still means 300), so a silent server
// costs a test a fraction of a second.
void SetPOP3WaitsInMillisecondsForTest(bool on);
// Tests: the byte budget of a reply (0: kPOP3MaxKeptReply).
void SetPOP3KeptReplyCapForTest(size_t bytes);
// Tests: the time one reply may take as a whole, in milliseconds (0: ten
// times the wait, at least kCollectorReplyTimeFloorMs).
void SetPOP3ReplyTimeForTest(int64_t ms);
// Tests: how long StopPOP3ClientSessions lets running sessions end by
// themselves before it ends them, in milliseconds (negative:
// kCollectorStopGraceMs).
void SetPOP3StopGraceForTest(int64_t ms);

// Tests: replaces HandleCollectedMessage for each downloaded message (the
// handler owns the file in rec's kMessageFile); an empty one puts it back.
void SetPOP3MessageHandlerForTest(TPOP3MessageHandler handler);
