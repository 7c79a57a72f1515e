// What the POP3 and IMAP client sessions share (delivery/collection/POP3Client.h,
// delivery/collection/IMAPClient.h): the parameters and results of a session, the
// registry of one protocol's running sessions with its test switches, and
// the base class that holds a session's state and does the steps that are
// the same in both dialogues: the waits, the connect, TLS, the handing on
// of a downloaded message and the close.
//
// Each protocol describes itself once (TCollectorProtocol: its log, its
// settings, its session history service, its registry); the base reads
// that table, so log texts and settings stay those of the protocol.
#pragma once
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/RemoteAccountUnit.h"
#include "core/SessionHistory.h"
#include "core/ThreadClientSocket.h"
#include "delivery/collection/CollectedDelivery.h"
#include "delivery/collection/CollectorWorkFolder.h"
#include "foundation/PeerReader.h"
#include "foundation/SSLUseUnit.h"
#include "platform/FileSystem.h"
#include "platform/Mutex.h"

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

// Login results (POP3 and IMAP).
constexpr uint8_t kPOP3LoginOk = 1;
constexpr uint8_t kPOP3LoginNoConnection = 2;  // the start value
constexpr uint8_t kPOP3LoginRefused = 3;

// The receive buffer of a session.
constexpr size_t kCollectorBufferSize = 65536;

// The least time one reply may take as a whole (ms), whatever the wait: a
// large message on a slow line is still taken in one session.
constexpr int64_t kCollectorReplyTimeFloorMs = 10 * 60 * 1000;
// How long Done lets the running sessions end by themselves (ms) before it
// ends them.
constexpr int64_t kCollectorStopGraceMs = 10 * 1000;

// Tests: takes each downloaded message in place of HandleCollectedMessage
// (the handler owns the file in rec's kMessageFile).
using TPOP3MessageHandler = std::function<void(TPOP3ClientConnection& rec)>;

class TCollectorSession;

// The running sessions of one protocol. The count covers every session
// from its constructor to the end of its close; the registry owns the
// sessions started through Start and frees them once they have ended.
class TCollectorRegistry {
public:
  TCollectorRegistry() = default;
  // Stops the running sessions (library unload).
  ~TCollectorRegistry();
  TCollectorRegistry(const TCollectorRegistry&) = delete;
  TCollectorRegistry& operator=(const TCollectorRegistry&) = delete;

  // A session's constructor and the end of its close (or its destructor,
  // when the close never ran); take global lock 0. A session that enters
  // while Stop runs is told to stop and its socket shut at once.
  void Enter(TCollectorSession* session);
  void Leave(TCollectorSession* session);

  // Makes a session (under global lock 0) that the registry owns; false,
  // and nothing made, while Stop runs.
  bool Start(const std::function<TThreadClientSocket::Ptr<TCollectorSession>()>& make);
  // The running sessions, under global lock 0.
  int32_t Running();
  // Refuses Start meanwhile and gives the running sessions the stop grace
  // to end by themselves; those still running then are ended (told to
  // stop, their connection shut down, so no wait for the server holds
  // them) and waited for. Frees the owned.
  void Stop();

  // Configuration setting 12's wait (300 when 0) in milliseconds; with
  // the test switch, the setting counts milliseconds.
  int64_t WaitMs() const;
  // The time one reply may take as a whole: ten times the wait, and never
  // less than kCollectorReplyTimeFloorMs; the test's when set.
  int64_t ReplyTimeMs() const;
  // How long Stop lets the running sessions end by themselves: the test's
  // when set, else kCollectorStopGraceMs.
  int64_t StopGraceMs() const;
  // The connect time-out: the socket default, or the wait with the switch.
  int32_t ConnectTimeoutMs() const;
  // The cap of a reply kept in memory: the test's, else fallback.
  size_t KeptReplyCap(size_t fallback) const;
  // The test handler; empty when none is set.
  TPOP3MessageHandler Handler();

  void SetWaitsInMilliseconds(bool on) { waitsInMs_.store(on); }
  void SetKeptReplyCap(size_t bytes) { keptReplyCap_.store(bytes); }
  void SetReplyTime(int64_t ms) { replyTimeMs_.store(ms); }
  void SetStopGrace(int64_t ms) { stopGraceMs_.store(ms); }
  void SetHandler(TPOP3MessageHandler handler);

private:
  platform::Mutex mu_;
  platform::Condition cv_;
  int32_t running_ = 0;   // under mu_ (and global lock 0 for its changes)
  int32_t stopping_ = 0;  // under mu_
  // The sessions counted in running_: alive while listed (each leaves the
  // list before it is freed).
  std::list<TCollectorSession*> live_;                            // under mu_
  std::list<TThreadClientSocket::Ptr<TCollectorSession>> owned_;  // under mu_
  std::atomic<bool> waitsInMs_{false};
  std::atomic<size_t> keptReplyCap_{0};
  std::atomic<int64_t> replyTimeMs_{0};  // 0: not set
  std::atomic<int64_t> stopGraceMs_{-1};  // negative: not set
  platform::Mutex handlerMu_;
  TPOP3MessageHandler handler_;  // under handlerMu_
};

// A protocol as the shared steps see it.
struct TCollectorProtocol {
  const char* name;        // "POP3", "IMAP": the "<name> Client ..." error texts
  uint8_t logKind;         // the service log of the session's lines
  uint8_t historyService;  // the session history entry's service
  int32_t bandwidthSetting;
  int32_t statsSetting;    // the statistics line is written when it is on
  // The statistics line is written for a session that ended in these
  // states; okState reads "OK", any other "ERROR".
  uint8_t statsFirstState, statsLastState, okState;
  size_t maxKeptReply;
  TCollectorRegistry* registry;
};

class TCollectorSession : public TThreadClientSocket {
public:
  // Blocks until the session has ended (its close ran).
  void WaitUntilDone();

  // Read after WaitUntilDone.
  int32_t ReturnValue() const { return returnValue_; }  // 1: a check-mode login worked
  uint8_t LoginResult() const { return loginResult_; }
  int32_t DownloadedCount() const { return downloadedCount_; }
  int64_t DownloadedBytes() const { return downloadedBytes_; }
  uint8_t FinalState() const { return record_.Get(TPOP3ClientConnection::kState); }
  const TPOP3ClientConnection& Record() const { return record_; }

protected:
  // Raises the protocol's running-session count.
  TCollectorSession(const TPOP3SessionParams& params, const TCollectorProtocol& protocol);
  ~TCollectorSession() override;

  // The socket's bandwidth limit and bind address, TLS allowed or not.
  void PrepareSocket();
  // Runs Turn until the session ends; an exception ends it with its text
  // in the error log.
  void RunTurns();
  // One turn of the protocol's dialogue.
  virtual void Turn() = 0;
  void DoTerminate() override;

  // The connect step after the protocol has reset its own values: the
  // history entry, the connect and its log lines, TLS from the start with
  // security 1, the record made afresh in the first state.
  bool ConnectToServer();
  // The close step: the running flag, the failure notice, the history
  // entry, the migration's end, the service message, the statistics and
  // "Disconnected"; last, the count falls.
  void CloseSession();

  // What starting TLS after the server agreed came to.
  enum TTLSAgreed : uint8_t {
    kTLSOn,               // started, the certificate verified or accepted
    kTLSHandshakeFailed,  // logged and closed; TLS is no longer allowed
    kTLSRefused,          // the server did not verify, sent something
                          // before the handshake or sent the handshake too
                          // slowly: the session ended, and no credential
                          // is ever sent to it
  };
  // heldBytes: what the session received past the server's go-ahead and
  // has not taken (its read-ahead); any refuses the connection.
  TTLSAgreed StartTLSAfterAgreement(size_t heldBytes);

  // Closes the socket and terminates the thread.
  void EndSession();
  // Waits up to the setting 12 wait for data, and never past the time of
  // the reply being read (reader_'s, from its BeginReply); false on a
  // time-out, a closed socket or a terminated thread. A reply out of time
  // is logged as too slow and the session ended.
  bool WaitForServer();
  // Starts TLS on the connection with a context of the builder every TLS
  // client shares (StartTLSWithHost; heldBytes as there). Anything but
  // kStarted has closed the connection. The server's handshake is a reply
  // with its time (reader_'s): past it the session is ended as too slow.
  TTLSStart StartTLSNow(size_t heldBytes);
  void Log(uint8_t kind, const std::string& source, const std::string& text, uint8_t level = 1);
  // In the protocol's log.
  void LogLine(const std::string& source, const std::string& text, uint8_t level = 1) {
    Log(protocol_.logKind, source, text, level);
  }
  // A user or password that would break the command line (CR, LF, NUL).
  static bool HoldsLineBreak(const std::string& text) {
    return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
  }
  size_t KeptReplyCap() const { return protocol_.registry->KeptReplyCap(protocol_.maxKeptReply); }
  std::string UIDLFileName() const;

  // A key the stored UIDL list holds is not new; it is also removed from
  // the server when keepDays (above 0) have passed since its stored date.
  bool IsNewKey(const std::string& key, int32_t keepDays, bool& remove) const;
  // After a message file was closed: its size in the folder's bookkeeping;
  // a complete one counts as downloaded, another is deleted (logging the
  // failed write). written: the bytes written, the size of a complete file.
  bool FinishMessageFile(const std::string& fileName, bool complete, bool writeFailed, int64_t written);
  // A downloaded message: collection delivery (or the test handler) takes
  // it; once that went well, with keepUidl its key goes to the UIDL file
  // with the file's DOS date-time and size (info: the file's, read while it
  // was open; else asked for by its name before the hand-over). False when
  // the hand-over failed: logged, and the session must delete nothing
  // more on the server (handOverFailed_).
  bool HandOver(const std::string& file, const platform::FileInfo* info, bool keepUidl, const std::string& uidlFile,
                const std::string& key);
  // Whether the session took everything the server holds: the dialogue
  // ran to its end and no message was left there (passed over, or not
  // handed over).
  bool PassComplete() const;
  // The 64 KiB receive buffer, made at first use and freed at the close.
  uint8_t* Buffer();
  // The folder this session downloads into (TCollectorWorkFolder under the
  // temporary folder), made at first use and removed at the close; empty
  // when it could not be made.
  std::string DownloadFolder();
  // One receive for the reply being read (through reader_, whose budget is
  // the kept-reply cap and whose time is the registry's reply time): the
  // bytes moved, else 0 and the session ended (a reply past its budget
  // logged as too long, one past its time as too slow).
  int32_t ReceiveFromServer(void* buffer, int32_t size);
  // The session is about to hold n more bytes of memory for the reply
  // being read (a copy of it, entries parsed from it): charged to reader_;
  // false, the reply logged as too long and the session ended, when that
  // would pass its budget.
  bool KeepForReply(size_t n);
  // A reply past its budget: logged as too long, the session ended.
  void ReplyTooLong();
  // A reply past its time: logged as too slow, the session ended.
  void ReplyTooSlow();
  // "Client session <<< " and a reply received, in the protocol's log; of
  // a reply longer than kLoggedReplyCut its start and its size, so logging
  // it costs no more memory than a small reply.
  void LogReply(std::string_view reply);

  TPOP3SessionParams params_;
  const TCollectorProtocol& protocol_;
  // Every byte the session receives: each reply counts what it holds.
  TPeerReader reader_;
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
  std::string reply_;  // the last reply, its final CRLF removed
  bool ok_ = false;    // its status is the success one
  bool replyRead_ = false;
  bool noSend_ = false;
  std::string command_;
  bool tlsStarted_ = false;
  bool tlsAllowed_ = false;
  bool ended_ = false;
  bool handOverFailed_ = false;  // a message could not be handed over
  // A message or a folder of the server was passed over (the server would
  // not give it, or it could not be stored): it is still there.
  bool messagesLeft_ = false;

private:
  std::unique_ptr<std::array<uint8_t, kCollectorBufferSize>> buffer_;
  TUIDLAppender uidlOut_;  // the UIDL file, open from the first entry to the close
  TCollectorWorkFolder work_;
  platform::Mutex doneMu_;
  platform::Condition doneCv_;
  bool done_ = false;  // under doneMu_
  std::atomic<bool> left_{false};  // the registry's count no longer holds it
};
