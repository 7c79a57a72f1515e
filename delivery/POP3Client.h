// The POP3 client session: one session against a remote POP3 server on a
// thread of its own (TThreadClientSocket). It connects (TLS from the start
// with security 1), reads the greeting, probes the capabilities and starts
// STLS when offered (security other than 1 and 2), logs in with APOP or
// USER/PASS, and then either only reports whether the login worked (mode
// 1, check) or downloads the messages (mode 0 collection, 2-4 migration)
// and hands each to collection delivery (delivery/CollectedDelivery.h),
// keeping the UIDL file and deleting on the server as the remote account
// says.
//
// Sessions live in a process-wide registry: the creator of a session made
// with Create waits for it (WaitUntilDone) and frees it; one started with
// StartPOP3CollectionSession belongs to the registry, which frees it once
// it has ended. StopPOP3ClientSessions (Done, library unload) waits for
// every running session.
//
// Waits for the server are polls of at most configuration setting 12
// seconds (300 when 0), measured on the monotonic clock.
#pragma once
#include <array>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/RemoteAccountUnit.h"
#include "core/SessionHistory.h"
#include "core/ThreadClientSocket.h"
#include "delivery/CollectedDelivery.h"

// What a session is started with.
struct TPOP3SessionParams {
  std::string hostName;  // server host name (may be empty)
  std::string hostIP;    // server IP text, used when the name is empty
  uint16_t port = 110;
  TRASettings remoteAccount;
  // 1 TLS from the connect; 2 no capability probe (and no STLS); any
  // other value: probe and use STLS when offered.
  uint8_t security = 0;
  // 1 check only; 2, 3, 4 migration; 0 collection.
  uint8_t mode = 0;
  TCollectorAccountState* accountState = nullptr;  // the caller's; may be null
};

// Login results.
constexpr uint8_t kPOP3LoginOk = 1;
constexpr uint8_t kPOP3LoginNoConnection = 2;  // the start value
constexpr uint8_t kPOP3LoginRefused = 3;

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

// A reply kept in memory (CAPA, UIDL) larger than this ends the session.
constexpr size_t kPOP3MaxKeptReply = size_t(64) << 20;

class TPOP3ClientThread : public TThreadClientSocket {
public:
  // Through TThreadClientSocket::Create (waited for by the creator) or
  // StartPOP3CollectionSession. Raises the running-session count.
  explicit TPOP3ClientThread(const TPOP3SessionParams& params);

  // Blocks until the session has ended (ClosePOP3ClientSession ran).
  void WaitUntilDone();

  // Read after WaitUntilDone.
  int32_t ReturnValue() const { return returnValue_; }  // 1: a check-mode login worked
  uint8_t LoginResult() const { return loginResult_; }
  int32_t DownloadedCount() const { return downloadedCount_; }
  int64_t DownloadedBytes() const { return downloadedBytes_; }
  uint8_t FinalState() const { return record_.Get(TPOP3ClientConnection::kState); }
  const TPOP3ClientConnection& Record() const { return record_; }

protected:
  ~TPOP3ClientThread() override;
  void Execute() override;
  void DoTerminate() override;

private:
  // The steps of Execute.
  bool ConnectPOP3Client();
  void ClosePOP3ClientSession();
  bool ReceivePOP3Message();

  void Turn();
  void DownloadLoop();
  void EndSession();
  void QuitAtOnce();

  // Sending and receiving.
  bool SendCommand(const std::string& command, bool logIt = true);
  bool ReadReply(bool multiLine);
  bool WaitForServer();
  bool StartTLSNow();
  void Log(uint8_t kind, const std::string& source, const std::string& text, uint8_t level = 1);
  std::string UIDLFileName() const;

  TPOP3SessionParams params_;
  std::string displayHost_;
  TPOP3ClientConnection record_;
  TSessionRecord history_;
  std::string peer_;

  uint8_t loginResult_ = kPOP3LoginNoConnection;
  int32_t returnValue_ = 0;
  int64_t startMs_ = 0;
  int32_t downloadedCount_ = 0;
  int64_t downloadedBytes_ = 0;
  TUIDLList storedList_;
  TUIDLList serverList_;
  std::unique_ptr<std::array<uint8_t, 65536>> buffer_;
  std::string reply_;  // the last reply, its final CRLF removed
  bool ok_ = false;    // its status is "+OK"
  bool replyRead_ = false;
  bool noSend_ = false;
  std::string command_;
  bool tlsStarted_ = false;
  bool tlsAllowed_ = false;
  bool ended_ = false;

  std::mutex doneMu_;
  std::condition_variable doneCv_;
  bool done_ = false;  // under doneMu_
};

// Starts a session that the registry owns and frees once it has ended
// (collection and migration modes). False when sessions are being stopped.
bool StartPOP3CollectionSession(const TPOP3SessionParams& params);

// The running sessions (all modes), under global lock 0.
int32_t RunningPOP3ClientSessions();

// Done and library unload: refuses new registry sessions meanwhile, waits
// until every running session has ended and frees the registry's.
void StopPOP3ClientSessions();

// Tests: setting 12's wait and the connect time-out are counted in
// milliseconds instead of seconds (0 still means 300), so a silent server
// costs a test a fraction of a second.
void SetPOP3WaitsInMillisecondsForTest(bool on);
// Tests: the cap of a kept reply (0: kPOP3MaxKeptReply).
void SetPOP3KeptReplyCapForTest(size_t bytes);

// Tests: replaces HandleCollectedMessage for each downloaded message (the
// handler owns the file in rec's kMessageFile); an empty one puts it back.
using TPOP3MessageHandler = std::function<void(TPOP3ClientConnection& rec)>;
void SetPOP3MessageHandlerForTest(TPOP3MessageHandler handler);
