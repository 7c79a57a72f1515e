// The POP3 client session. In order: the registry of running sessions and
// the waits, sending and receiving, the connect, one turn of the dialogue
// (the state table), the download loop and the receipt of one message,
// and the close.
#include "delivery/POP3Client.h"

#include <algorithm>
#include <list>
#include <stdexcept>

#include "core/CommandUnit.h"
#include "core/CommonRoutines.h"
#include "core/FolderSizeUnit.h"
#include "core/NeighbourHooks.h"
#include "core/PipeUnit.h"
#include "core/ServicesFuncUnit.h"
#include "core/StructureUnit.h"
#include "core/TextHelpers.h"
#include "delivery/AccountMigration.h"
#include "delivery/CollectorTLS.h"
#include "delivery/IMAPClient.h"
#include "foundation/FileUnit.h"
#include "foundation/MD5.h"
#include "foundation/Numbers.h"
#include "foundation/OutgoingBind.h"
#include "foundation/SSLUseUnit.h"
#include "foundation/SocketsUnit.h"
#include "platform/Clock.h"
#include "platform/DateTime.h"
#include "platform/FileSystem.h"
#include "platform/Thread.h"

namespace {

constexpr int32_t kPOP3WaitSetting = 12;
constexpr int32_t kPOP3TempFolderSetting = 22;
constexpr int32_t kPOP3StatsSetting = 105;
constexpr int32_t kPOP3TLSAllowedSetting = 135;
constexpr int32_t kPOP3BandwidthSetting = 288;
constexpr uint8_t kPOP3UniqueLock = 0;
constexpr uint8_t kPOP3SessionService = 1;
// A reply and the status line of RETR are read in pieces of at most this many bytes; the message
// body uses the larger kPOP3ReadPiece.
constexpr size_t kPOP3ReplyPiece = 255;
// The longest line waited for without a line end. ReadReply takes what it has as the reply once a
// single-line answer reaches it; ReceivePOP3Message ends the session instead.
constexpr size_t kPOP3LineCut = 1000;
constexpr int32_t kPOP3ReadPiece = 2048;
constexpr size_t kPOP3Buffer = 65536;
// The end mark of a message is five bytes, so at most four of them can be waiting for the rest
// when the buffer fills. Keeping fewer would let a mark split at that point go unseen.
constexpr size_t kPOP3KeptAtBorder = 4;

using RC = TPOP3ClientConnection;

// ---- The registry ----

std::mutex g_pop3RegistryMu;
std::condition_variable g_pop3RegistryCv;
int32_t g_pop3Running = 0;  // under g_pop3RegistryMu (and global lock 0 for its changes)
int32_t g_pop3Stopping = 0;  // under g_pop3RegistryMu
std::list<TThreadClientSocket::Ptr<TPOP3ClientThread>> g_pop3Owned;  // under g_pop3RegistryMu
std::atomic<bool> g_pop3WaitsInMs{false};
// 0 means no override: ReadReply then uses kPOP3MaxKeptReply.
std::atomic<size_t> g_pop3KeptReplyCap{0};
std::mutex g_pop3HandlerMu;
TPOP3MessageHandler g_pop3Handler;  // under g_pop3HandlerMu

// Frees the registry's sessions that have ended; the caller holds the mutex.
std::list<TThreadClientSocket::Ptr<TPOP3ClientThread>> TakeEndedSessions() {
  // Ended sessions are moved out rather than destroyed here, because destroying one joins its
  // thread and the caller still holds the registry mutex. The caller clears the returned list
  // after letting go of it.
  std::list<TThreadClientSocket::Ptr<TPOP3ClientThread>> ended;
  for (auto it = g_pop3Owned.begin(); it != g_pop3Owned.end();) {
    if ((*it)->Finished()) {
      ended.push_back(std::move(*it));
      it = g_pop3Owned.erase(it);
    } else {
      ++it;
    }
  }
  return ended;
}

// The wait for the server, in milliseconds.
int64_t POP3WaitMs() {
  // A missing, zero or negative setting counts as 300. The setting is in seconds, so 60 gives
  // 60000 ms; with the test switch on the same 60 is taken as 60 ms.
  int64_t value = ConfigNumber(kPOP3WaitSetting);
  if (value <= 0) value = 300;
  return g_pop3WaitsInMs.load() ? value : value * 1000;
}

int32_t POP3ConnectTimeoutMs() {
  if (g_pop3WaitsInMs.load()) return int32_t(std::min<int64_t>(POP3WaitMs(), 0x7FFFFFFF));
  return GetDefaultSocketTimeout();
}

bool StartsWithNoCase(const std::string& text, const char* prefix) {
  const size_t n = std::char_traits<char>::length(prefix);
  if (text.size() < n) return false;
  for (size_t i = 0; i < n; ++i)
    if (std::toupper(static_cast<unsigned char>(text[i])) != std::toupper(static_cast<unsigned char>(prefix[i])))
      return false;
  return true;
}

bool EndsWith(const std::string& text, const char* tail) {
  const size_t n = std::char_traits<char>::length(tail);
  return text.size() >= n && text.compare(text.size() - n, n, tail) == 0;
}

// A user or password that would break the command line.
bool HoldsLineBreak(const std::string& text) { return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos; }

// Stops the sessions when the program's static objects are destroyed. An exception leaving a
// destructor would end the process, so it is swallowed here.
struct TPOP3RegistryLifetime {
  ~TPOP3RegistryLifetime() {
    try {
      StopPOP3ClientSessions();
    } catch (...) {
    }
  }
};

}  // namespace

// ---- The session object ----

TPOP3ClientThread::TPOP3ClientThread(const TPOP3SessionParams& params) : params_(params) {
  {
    // The session is counted on construction, not when its thread begins to run, so
    // StopPOP3ClientSessions also waits for one that has not started yet. The global lock is taken
    // before the registry mutex here, in the close and in RunningPOP3ClientSessions; another order
    // could deadlock.
    TGlobalLockGuard lock(kPOP3UniqueLock);
    std::lock_guard<std::mutex> hold(g_pop3RegistryMu);
    ++g_pop3Running;
  }
  params_.hostName = CutTo(params_.hostName, 255);
  params_.hostIP = CutTo(params_.hostIP, 255);
  displayHost_ = params_.hostName.empty() ? params_.hostIP : params_.hostName;
}

TPOP3ClientThread::~TPOP3ClientThread() = default;

// Returns at once when the session has already ended, since done_ stays set and is tested before
// sleeping.
void TPOP3ClientThread::WaitUntilDone() {
  std::unique_lock<std::mutex> hold(doneMu_);
  doneCv_.wait(hold, [this] { return done_; });
}

void TPOP3ClientThread::DoTerminate() {
  std::lock_guard<std::mutex> hold(doneMu_);
  done_ = true;
  doneCv_.notify_all();
}

void TPOP3ClientThread::Log(uint8_t kind, const std::string& source, const std::string& text, uint8_t level) {
  WriteServiceLog(platform::CurrentThreadId(), kind, source, text, level);
}

// The file that remembers which messages were already fetched; empty when the base cannot be
// resolved, and callers then work without such a file.
std::string TPOP3ClientThread::UIDLFileName() const {
  std::string resolved;
  if (!ResolveRemoteAccountBase(params_.remoteAccount.kSideFileBase.Get(params_.remoteAccount.bytes), resolved))
    return {};
  return resolved;
}

// ---- Sending and receiving ----

void TPOP3ClientThread::EndSession() {
  // May be called repeatedly, and callers do so after a failed read or send. It only closes the
  // socket and sets the flags that stop the loop in Execute; records, counts and account state are
  // settled later in ClosePOP3ClientSession.
  if (Socket().Connected()) Socket().Close();
  ended_ = true;
  Terminate();
}

// False means the session has been ended already, so a caller only has to return. logIt is false
// where the caller writes its own log line, as for PASS, whose password must not reach the log.
bool TPOP3ClientThread::SendCommand(const std::string& command, bool logIt) {
  const std::string line = command + "\r\n";
  if (!Socket().SendAll(line) || !Socket().Connected()) {
    EndSession();
    return false;
  }
  if (logIt) Log(lkPOP3, peer_, "Client session >>> " + command);
  return true;
}

bool TPOP3ClientThread::WaitForServer() {
  // The deadline is on the monotonic clock; a poll that runs out is the
  // end of the wait whatever that clock says.
  const int64_t deadline = platform::MonotonicMs() + POP3WaitMs();
  for (;;) {
    // The time left is worked out anew on each round, so an interrupted poll does not start the
    // full wait over again.
    const int64_t left = deadline - platform::MonotonicMs();
    if (left <= 0) return false;
    if (Socket().WaitForData(int32_t(std::min<int64_t>(left, 0x7FFFFFFF)))) return true;
    if (!Socket().Connected() || Terminated()) return false;
    // WaitForData answers false for a time-out; an interrupted poll is
    // told apart by the clock only when it moves.
    if (platform::MonotonicMs() < deadline) return false;
  }
}

// Reads one reply into reply_ and sets ok_ from its "+OK". True means that a reply came, not that
// it was a good one: a "-ERR" also gives true. False means the session was ended by a time-out, a
// closed connection or an overlong reply.
bool TPOP3ClientThread::ReadReply(bool multiLine) {
  std::string text;
  char piece[kPOP3ReplyPiece];
  for (;;) {
    if (!WaitForServer()) {
      EndSession();
      return false;
    }
    const int32_t got = Socket().ReceiveData(piece, int32_t(sizeof piece));
    if (got <= 0) {
      EndSession();
      return false;
    }
    text.append(piece, size_t(got));
    // The limit is tested after every piece, so a server that never finishes its reply cannot make
    // the text grow without bound.
    const size_t cap = g_pop3KeptReplyCap.load();
    if (text.size() > (cap ? cap : kPOP3MaxKeptReply)) {
      Log(lkError, "SYSTEM", "POP3 Client reply too long from " + displayHost_);
      EndSession();
      return false;
    }
    // A refused multi-line command is answered by one line with no closing dot. Waiting for the
    // dot after "-ERR" would last until the time-out, so such a reply takes the single-line
    // branch.
    if (multiLine && !StartsWithNoCase(text, "-ERR")) {
      // The dot counts only at the end of the text received so far, which works because one
      // command is outstanding at a time. The second test covers a reply that consists of the dot
      // line alone.
      if (EndsWith(text, "\r\n.\r\n") || text == ".\r\n") break;
    } else {
      const size_t end = text.find("\r\n");
      if (end != std::string::npos) {
        // Whatever follows the first line end is dropped: "+OK\r\nabc" becomes "+OK\r\n", and the
        // final line end goes below.
        text.resize(end + 2);
        break;
      }
      if (!multiLine && text.size() >= kPOP3LineCut) break;
    }
  }
  if (EndsWith(text, "\r\n")) text.resize(text.size() - 2);
  Log(lkPOP3, peer_, "Client session <<< " + text);
  ok_ = StartsWithNoCase(text, "+OK");
  reply_ = std::move(text);
  return true;
}

// Starts TLS on the open connection and sets tlsStarted_, which keeps the greeting turn from
// asking for STLS on a connection already encrypted. False leaves the socket to the caller, which
// closes it.
bool TPOP3ClientThread::StartTLSNow() {
  void* context = CollectorTLSContext();
  if (!context) return false;
  const std::string host = params_.hostName.empty() ? params_.hostIP : params_.hostName;
  if (StartTLSWithHost(Socket(), context, host) != 1) return false;
  tlsStarted_ = true;
  return true;
}

// ---- The connect ----

bool TPOP3ClientThread::ConnectPOP3Client() {
  const TRASettings& ra = params_.remoteAccount;
  const std::string user = ra.kText796.Get(ra.bytes);
  const std::string server = ra.kText540.Get(ra.bytes);
  InitSessionRecord(history_, kPOP3SessionService, "", -1, 0);
  TSessionRecord::kText.Set(history_.bytes, CutTo(user + "@" + server, 63));
  // Set before anything can fail, so that a session which never gets as far as a login reply
  // closes with this result. Later turns replace it with refused or OK.
  loginResult_ = kPOP3LoginNoConnection;
  // The greeting turn may connect a second time within one session, so counts, lists and turn
  // flags are put back to their starting values here rather than in the constructor.
  downloadedCount_ = 0;
  downloadedBytes_ = 0;
  storedList_.Clear();
  serverList_.Clear();
  replyRead_ = false;
  noSend_ = false;
  ended_ = false;
  startMs_ = platform::MonotonicMs();
  Log(lkPOP3, "SYSTEM", "Client session Connecting to '" + displayHost_ + "'");
  Socket().timeout = POP3ConnectTimeoutMs();
  const int32_t result = Socket().Connect(params_.hostName, params_.hostIP, params_.port);
  if (result != 0) {
    // The address is asked for before EndSession closes the socket. It is added in brackets only
    // when it differs from the name already shown.
    const std::string address = Socket().GetRemoteAddressText();
    const std::string text = address == displayHost_ || address.empty() ? displayHost_
                                                                          : displayHost_ + " (" + address + ")";
    EndSession();
    const std::string line = "Could not connect to '" + text + "'";
    Log(lkPOP3, "SYSTEM", "Client session " + line);
    if (params_.mode >= 2 && params_.mode <= 4) WriteMigrationLog(line);
    return false;
  }
  peer_ = Socket().GetPeerAddress();
  TSessionRecord::kPeerAddress.Set(history_.bytes, CutTo(peer_, 31));
  TSessionRecord::kSocket.Set(history_.bytes, uint32_t(Socket().Handle()));
  Log(lkPOP3, peer_, "Client session Connected");
  // With security 1 TLS starts before the first byte of the dialogue, so even the greeting arrives
  // encrypted.
  if (params_.security == 1 && !StartTLSNow()) {
    EndSession();
    return false;
  }
  record_.Clear();
  record_.SetRemoteAccount(params_.remoteAccount);
  // With security 2 the dialogue starts in the login state: the first turn reads the greeting as
  // the reply that allows the login. CAPA, STLS and the APOP timestamp are all handled in the
  // greeting state and are passed over.
  record_.Set(RC::kState, uint8_t(params_.security == 2 ? kPOP3Login : kPOP3Greeting));
  return true;
}

// ---- The dialogue ----

void TPOP3ClientThread::Execute() {
  tlsAllowed_ = ConfigOn(kPOP3TLSAllowedSetting);
  Socket().SetBandwidthLimit(int32_t(ConfigNumber(kPOP3BandwidthSetting)));
  SetOutgoingBindAddress(Socket());
  if (ConnectPOP3Client()) {
    while (!Terminated() && !ended_ && Socket().Connected()) {
      // A turn that throws ends the session but not the function, so the close below still runs.
      // Without that g_pop3Running would never fall and StopPOP3ClientSessions would wait for
      // ever.
      try {
        Turn();
      } catch (const std::exception& e) {
        Log(lkError, "SYSTEM", std::string("POP3 Client ") + e.what());
        EndSession();
      }
    }
  }
  ClosePOP3ClientSession();
}

// The server's answer to this QUIT is read by the next turn, whose default branch ends the
// session. noSend_ keeps the current turn from sending anything more.
void TPOP3ClientThread::QuitAtOnce() {
  record_.Set(RC::kState, uint8_t(kPOP3QuitAfterError));
  SendCommand("QUIT");
  noSend_ = true;
}

// One step: take a reply, act on it by state, send the next command. replyRead_ set by the
// previous turn means that reply_ and ok_ are already current and nothing is to be read; noSend_
// means the turn has sent what it needed itself or has nothing to send.
void TPOP3ClientThread::Turn() {
  if (!replyRead_) {
    if (!ReadReply(false)) return;
  }
  replyRead_ = false;
  noSend_ = false;
  command_.clear();
  const TRASettings& ra = params_.remoteAccount;
  // The state tells which command the current reply answers, since it is moved on when the command
  // goes out: kPOP3UserAccepted is set with USER, so the next turn sees the answer to USER.
  const uint8_t state = record_.Get(RC::kState);
  // A failure answer where the server's word counts: QUIT at once.
  if (!ok_ && (state == kPOP3Login || state == kPOP3UserAccepted || state == kPOP3Authenticated ||
               state == kPOP3Uidl || state == kPOP3Stat)) {
    // This state is entered when PASS or APOP is sent, so a failure here is the server's verdict
    // on the login.
    if (state == kPOP3Authenticated) loginResult_ = kPOP3LoginRefused;
    QuitAtOnce();
    return;
  }
  switch (state) {
    case kPOP3Greeting: {
      if (!ok_) {
        EndSession();
        return;
      }
      // Keeps the APOP timestamp with its angle brackets, as the digest is made over both: "+OK
      // ready <12.34@host>" stores "<12.34@host>".
      const size_t open = reply_.find('<');
      const size_t close = reply_.find('>');
      if (open != std::string::npos && close != std::string::npos && close > open)
        record_.Set(RC::kApopTimestamp, reply_.substr(open, close - open + 1));
      if (!SendCommand("CAPA") || !ReadReply(true)) return;
      const std::string capabilities = reply_;
      record_.Set(RC::kState, uint8_t(kPOP3Login));
      // A server may refuse CAPA and still allow a login. Its answer is therefore overruled, and
      // the login turn runs at once without waiting for another reply.
      ok_ = true;
      replyRead_ = true;
      noSend_ = true;
      if (tlsAllowed_ && !tlsStarted_ && capabilities.find("STLS") != std::string::npos && CollectorTLSContext()) {
        if (!SendCommand("STLS") || !ReadReply(false)) return;
        if (ok_) {
          if (!StartTLSNow()) {
            Log(lkPOP3, "SYSTEM", "Client session TLS connection could not be established");
            Socket().Close();
            // Cleared before connecting again, so that the new greeting turn does not ask for STLS
            // a second time and repeat the failure endlessly. The new connection sends its own
            // greeting, hence replyRead_ goes back to false.
            tlsAllowed_ = false;
            if (!ConnectPOP3Client()) return;
            record_.Set(RC::kState, uint8_t(kPOP3Greeting));
            replyRead_ = false;
            return;
          }
          int32_t code = 0;
          bool accepted = false;
          const bool verified =
              VerifyPeerCertificate(displayHost_, Socket().TLSHandle(), CollectorTLSVerifyMode(), code, accepted);
          // The session goes on when the certificate was verified or when the check reports it as
          // accepted all the same; only when both are false does it end, before any user name is
          // sent.
          if (!verified && !accepted) {
            EndSession();
            return;
          }
        }
        // The STLS reply is the one the login turn sees: a refusal quits
        // rather than sending the password in clear.
        replyRead_ = true;
      }
      return;
    }
    case kPOP3Login: {
      const std::string user = ra.kText796.Get(ra.bytes);
      const std::string password = ra.kText1054.Get(ra.bytes);
      // A user or password that would end the command line early is never
      // sent: the login counts as refused.
      if (HoldsLineBreak(user) || HoldsLineBreak(password)) {
        loginResult_ = kPOP3LoginRefused;
        QuitAtOnce();
        return;
      }
      if (ra.kSwitch1310.Get(ra.bytes)) {
        record_.Set(RC::kState, uint8_t(kPOP3Authenticated));
        // The digest covers the timestamp followed directly by the password, so APOP sends no
        // password and skips the USER and PASS steps.
        command_ = "APOP " + user + " " + MD5OfString(record_.Get(RC::kApopTimestamp) + password, true);
      } else {
        record_.Set(RC::kState, uint8_t(kPOP3UserAccepted));
        command_ = "USER " + user;
      }
      break;
    }
    case kPOP3UserAccepted: {
      const std::string password = ra.kText1054.Get(ra.bytes);
      record_.Set(RC::kState, uint8_t(kPOP3Authenticated));
      if (!SendCommand("PASS " + password, false)) return;
      // Logged by hand with one asterisk for each byte of the password, in place of the line
      // SendCommand would write.
      Log(lkPOP3, peer_, "Client session >>> PASS " + std::string(password.size(), '*'));
      noSend_ = true;
      break;
    }
    case kPOP3Authenticated:
      loginResult_ = kPOP3LoginOk;
      // Mode 1 only tests the login: returnValue_ reports success and the session quits without
      // asking for messages.
      if (params_.mode == 1) {
        returnValue_ = 1;
        record_.Set(RC::kState, uint8_t(kPOP3Quit));
        command_ = "QUIT";
      } else {
        record_.Set(RC::kState, uint8_t(kPOP3Stat));
        command_ = "STAT";
      }
      break;
    case kPOP3Stat: {
      // The count is the second word: "+OK 3 1200" gives 3, and so does "+OK 3". A reply without a
      // second word gives 0, and the limits below keep the value within the int32_t field.
      const size_t first = reply_.find(' ');
      int64_t count = 0;
      if (first != std::string::npos) {
        const size_t start = reply_.find_first_not_of(' ', first);
        const size_t end = start == std::string::npos ? start : reply_.find(' ', start);
        if (start != std::string::npos) count = TextToInteger(reply_.substr(start, end - start));
      }
      if (count < 0) count = 0;
      if (count > 0x7FFFFFFF) count = 0x7FFFFFFF;
      record_.Set(RC::kMessageCount, int32_t(count));
      const std::string uidlFile = UIDLFileName();
      const bool uidlExists = !uidlFile.empty() && FileExistsByName(uidlFile, false);
      if (count == 0) {
        // With an empty mailbox none of the remembered identifiers can match any more, so the file
        // is removed.
        if (uidlExists) DeleteFileByName(uidlFile, false);
        record_.Set(RC::kState, uint8_t(kPOP3Quit));
        command_ = "QUIT";
        break;
      }
      // An existing file matters even when messages are no longer left on the server: it marks
      // those fetched earlier, which then only need deleting.
      if (ra.kSwitch1311.Get(ra.bytes) || uidlExists) {
        record_.Set(RC::kState, uint8_t(kPOP3Uidl));
        LoadUIDLList(uidlFile, 0, true, storedList_);
      } else {
        record_.Set(RC::kState, uint8_t(kPOP3Download));
      }
      // No command goes out in this turn, so the next one must not wait for a reply; ok_ is still
      // true from STAT.
      noSend_ = true;
      replyRead_ = true;
      break;
    }
    case kPOP3Uidl:
      if (!SendCommand("UIDL") || !ReadReply(true)) return;
      if (!ok_) {
        QuitAtOnce();
        return;
      }
      LoadUIDLList(reply_, record_.Get(RC::kMessageCount), false, serverList_);
      record_.Set(RC::kState, uint8_t(kPOP3Download));
      noSend_ = true;
      replyRead_ = true;
      break;
    case kPOP3Download:
      DownloadLoop();
      // An ended session keeps the download state, which is how ClosePOP3ClientSession tells a
      // broken-off download from a finished one.
      if (ended_) return;
      record_.Set(RC::kState, uint8_t(kPOP3Quit));
      command_ = "QUIT";
      break;
    default:  // 6 and 8: the reply to QUIT
      EndSession();
      return;
  }
  if (!noSend_ && !command_.empty()) SendCommand(command_);
}

// ---- Download ----

void TPOP3ClientThread::DownloadLoop() {
  const TRASettings& ra = params_.remoteAccount;
  const int32_t count = record_.Get(RC::kMessageCount);
  const bool leaveOnServer = ra.kSwitch1311.Get(ra.bytes);
  const int32_t keepAtMost = ra.kNumber1276.Get(ra.bytes);
  const int32_t keepDays = ra.kNumber1274.Get(ra.bytes);
  // Reaching the limit is enough: with a limit of 100 and 100 messages each message handled is
  // deleted, with 99 they stay. A limit of 0 or less switches this off.
  const bool tooMany = leaveOnServer && keepAtMost > 0 && keepAtMost <= count;
  const std::string uidlFile = UIDLFileName();
  const std::string tempFolder = ConfigText(kPOP3TempFolderSetting);
  for (int32_t n = 1; n <= count; ++n) {
    if (Terminated() || !Socket().Connected()) {
      EndSession();
      return;
    }
    record_.Set(RC::kCurrentMessage, n);
    bool download = true;
    bool remove = true;
    std::string uid;
    if (leaveOnServer || (!uidlFile.empty() && FileExistsByName(uidlFile, false))) {
      // Without leaving messages on the server remove stays true, so a message known from the file
      // is deleted without being fetched again.
      if (leaveOnServer) remove = tooMany;
      uid = serverList_.UidOf(n);
      uint32_t date = 0, size = 0;
      download = IsNewUIDL(uid, storedList_, date, size);
      if (!download && keepDays > 0) {
        const std::optional<platform::TDateTime> stored = platform::DosToDateTime(platform::TDosDateTime(date));
        // Age is tested only for messages fetched before: with keepDays 7 one stored ten days ago
        // is deleted, one stored five days ago is left alone. A date that cannot be converted
        // deletes nothing.
        if (stored && *stored + keepDays < platform::NowLocal()) remove = true;
      }
    }
    record_.Set(RC::kUid, CutTo(uid, 255));
    if (download) {
      const std::string file = MakeUniqueFileName(tempFolder, "p.tmp", true);
      record_.Set(RC::kMessageFile, file);
      if (file.empty() || !SendCommand("RETR " + std::to_string(n), false)) {
        if (Terminated() || !Socket().Connected()) {
          EndSession();
          return;
        }
        continue;
      }
      Log(lkPOP3, peer_, "Client session >>> RETR " + std::to_string(n));
      if (!ReceivePOP3Message()) {
        if (Terminated() || !Socket().Connected()) {
          EndSession();
          return;
        }
        // Skips the DELE as well: a message that was not received whole stays on the server, and
        // no entry is written for it.
        continue;
      }
      // Date and size are read from the stored file, so this must run while it is still in place,
      // before it is handed on. The date is what the keepDays test looks at in later sessions.
      if (leaveOnServer && !uidlFile.empty())
        AppendUIDLEntry(uidlFile, uid, uint32_t(GetFileAgeByName(file, false)),
                        uint32_t(std::max<int64_t>(GetFileSizeByName(file, false), 0)));
      TPOP3MessageHandler handler;
      {
        // The handler is copied under the mutex and called outside it, so
        // SetPOP3MessageHandlerForTest need not wait for a running handler.
        std::lock_guard<std::mutex> hold(g_pop3HandlerMu);
        handler = g_pop3Handler;
      }
      if (handler)
        handler(record_);
      else
        HandleCollectedMessage(record_, ra.kSwitch924.Get(ra.bytes), &Socket(), params_.mode);
    }
    if (remove) {
      if (!SendCommand("DELE " + std::to_string(n)) || !ReadReply(false)) return;
      if (!ok_) {
        EndSession();
        return;
      }
    }
  }
}

// Reads the answer to RETR into the file named in the record. False with the connection still open
// means this message failed and DownloadLoop goes on to the next; on a closed connection the loop
// ends too. Dots doubled by the server are left as they are in the file.
bool TPOP3ClientThread::ReceivePOP3Message() {
  // Made for the first message and used again for the later ones; the close frees it.
  if (!buffer_) buffer_ = std::make_unique<std::array<uint8_t, kPOP3Buffer>>();
  uint8_t* const buffer = buffer_->data();
  size_t held = 0;
  // The status line, up to its LF; what follows it starts the buffer.
  std::string line;
  for (;;) {
    if (!WaitForServer()) {
      EndSession();
      return false;
    }
    char piece[kPOP3ReplyPiece];
    const int32_t got = Socket().ReceiveData(piece, int32_t(sizeof piece));
    if (got <= 0) {
      EndSession();
      return false;
    }
    line.append(piece, size_t(got));
    const size_t lf = line.find('\n');
    if (lf != std::string::npos) {
      // The piece holding the status line may already hold message text: for "+OK\r\nSub" the line
      // feed is at 4 of 8 bytes, so held is 3 and "Sub" opens the buffer. A line this short always
      // fits.
      held = line.size() - lf - 1;
      std::copy(line.begin() + long(lf) + 1, line.end(), buffer);
      line.resize(lf + 1);
      break;
    }
    if (line.size() >= kPOP3LineCut) {
      EndSession();
      return false;
    }
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  Log(lkPOP3, peer_, "Client session <<< " + line);
  if (!StartsWithNoCase(line, "+OK")) return false;

  const std::string fileName = record_.Get(RC::kMessageFile);
  platform::File file;
  if (file.Open(fileName, false, platform::FileAccess::Write, platform::FileCreate::CreateNew) != 0) {
    Log(lkError, peer_, "POP3 Client File I/O error");
    return false;
  }
  bool complete = false;
  bool writeFailed = false;
  int64_t written = 0;
  auto write = [&](const uint8_t* data, size_t size) {
    // After a failed write the message is still read to its end but no longer stored, so its
    // remaining text is not mistaken for the reply to the next command.
    if (size == 0 || writeFailed) return;
    if (file.Write(data, size) != 0) writeFailed = true;
    written += int64_t(size);
  };
  static constexpr uint8_t kEnd[] = {'\r', '\n', '.', '\r', '\n'};
  while (!Terminated() && Socket().Connected()) {
    // The terminator right after the status line: an empty message.
    if (written == 0 && held == 3 && buffer[0] == '.' && buffer[1] == '\r' && buffer[2] == '\n') {
      complete = true;
      break;
    }
    if (held >= sizeof kEnd && std::equal(kEnd, kEnd + sizeof kEnd, buffer + held - sizeof kEnd)) {
      // The line end before the dot is part of the mark and is not written: "Hi\r\n.\r\n" leaves
      // "Hi" in the file.
      write(buffer, held - sizeof kEnd);
      complete = true;
      break;
    }
    if (held == kPOP3Buffer) {
      // A full buffer of 65536 bytes writes 65532 and moves the last four to the front. If they
      // end in "\r\n." the mark is still found when the final "\r\n" arrives. This also guarantees
      // room for the next read.
      write(buffer, held - kPOP3KeptAtBorder);
      std::copy(buffer + held - kPOP3KeptAtBorder, buffer + held, buffer);
      held = kPOP3KeptAtBorder;
    }
    if (!WaitForServer()) {
      EndSession();
      break;
    }
    const int32_t room = int32_t(std::min<size_t>(kPOP3ReadPiece, kPOP3Buffer - held));
    const int32_t got = Socket().ReceiveData(buffer + held, room);
    if (got <= 0) {
      EndSession();
      break;
    }
    held += size_t(got);
    record_.Set(RC::kBufferBytes, int32_t(held));
  }
  // Buffered data may fail only on closing, so a failed close counts as a failed write and the
  // file is discarded.
  if (file.Close() != 0) writeFailed = true;
  const int64_t size = std::max<int64_t>(GetFileSizeByName(fileName, false), 0);
  AdjustFolderSizeForFile(fileName, size, 1);
  if (!complete || writeFailed) {
    if (writeFailed) Log(lkError, peer_, "POP3 Client File I/O error");
    DeleteFileByName(fileName, false);
    // Takes back exactly what was added above; the size was measured before the file was deleted.
    AdjustFolderSizeForFile(fileName, -size, -1);
    return false;
  }
  ++downloadedCount_;
  downloadedBytes_ += size;
  return true;
}

// ---- The close ----

void TPOP3ClientThread::ClosePOP3ClientSession() {
  // Runs once for each session, also after a failed connect. The account is marked as not running
  // before the notification and the session record are dealt with, and the running count falls
  // last, because StopPOP3ClientSessions treats a count of zero as all of this being done.
  buffer_.reset();
  {
    TGlobalLockGuard lock(kPOP3UniqueLock);
    if (params_.accountState) params_.accountState->running = false;
  }
  if (params_.accountState) NotifyCollectionFailure(loginResult_, params_.accountState);
  TSessionRecord::kStatus.Set(history_.bytes, loginResult_);
  CloseSessionRecord(history_);
  if (params_.mode >= 2 && params_.mode <= 4)
    CompleteAccountMigration(record_, params_.mode, loginResult_ != kPOP3LoginOk);
  SendServiceMessage(kServicePOP3, kMsgMigration, kMigrationNewWork, 0);
  const uint8_t state = record_.Get(RC::kState);
  // The range test relies on the numeric order of the state values, so renumbering them changes
  // which sessions are reported. Sessions that stored no message write no statistics.
  if (ConfigOn(kPOP3StatsSetting) && state >= kPOP3Uidl && state <= kPOP3Download && downloadedCount_ > 0) {
    const TRASettings& ra = params_.remoteAccount;
    const std::string title = "\"" + CutTo(ra.kAccountText.Get(ra.bytes), 64) + "\"";
    const int64_t elapsed = (platform::MonotonicMs() - startMs_) / 1000;
    Log(lkPOP3, "SYSTEM",
        "Client session " + FormatCollectorSessionStats(title, downloadedCount_, downloadedBytes_,
                                                        state == kPOP3Quit ? "OK" : "ERROR", elapsed),
        2);
  }
  Log(lkPOP3, "SYSTEM", "Client session Disconnected");
  if (Socket().Connected()) Socket().Close();
  // Last: the count falls, and Done may go on.
  TGlobalLockGuard lock(kPOP3UniqueLock);
  std::lock_guard<std::mutex> hold(g_pop3RegistryMu);
  --g_pop3Running;
  g_pop3RegistryCv.notify_all();
}

// ---- The registry's entries ----

bool StartPOP3CollectionSession(const TPOP3SessionParams& params) {
  std::list<TThreadClientSocket::Ptr<TPOP3ClientThread>> ended;
  {
    std::lock_guard<std::mutex> hold(g_pop3RegistryMu);
    // New sessions are refused while a stop is in progress, as they would keep the count it waits
    // for from reaching zero.
    if (g_pop3Stopping > 0) return false;
    ended = TakeEndedSessions();
  }
  ended.clear();  // joins threads that have already ended
  TThreadClientSocket::Ptr<TPOP3ClientThread> session;
  {
    TGlobalLockGuard lock(kPOP3UniqueLock);
    // The constructor takes the same global lock again while it is held here, so that lock has to
    // allow re-entry by its own thread.
    session = TThreadClientSocket::Create<TPOP3ClientThread>(params);
  }
  std::lock_guard<std::mutex> hold(g_pop3RegistryMu);
  g_pop3Owned.push_back(std::move(session));
  return true;
}

int32_t RunningPOP3ClientSessions() {
  TGlobalLockGuard lock(kPOP3UniqueLock);
  std::lock_guard<std::mutex> hold(g_pop3RegistryMu);
  return g_pop3Running;
}

// Waits for the running sessions to finish by themselves; it does not ask them to end, so it can
// last as long as the slowest one. With none running it returns without waiting, so a second call
// does no harm.
void StopPOP3ClientSessions() {
  std::list<TThreadClientSocket::Ptr<TPOP3ClientThread>> owned;
  {
    std::unique_lock<std::mutex> hold(g_pop3RegistryMu);
    // A counter rather than a flag, so that of two overlapping stops the first to finish does not
    // let new sessions in while the other still waits.
    ++g_pop3Stopping;
    g_pop3RegistryCv.wait(hold, [] { return g_pop3Running == 0; });
    // Moved out under the mutex and destroyed after its release, so the joins do not hold up other
    // users of the registry.
    owned.swap(g_pop3Owned);
  }
  owned.clear();  // every session has closed: this only joins
  std::lock_guard<std::mutex> hold(g_pop3RegistryMu);
  --g_pop3Stopping;
}

void SetPOP3WaitsInMillisecondsForTest(bool on) { g_pop3WaitsInMs.store(on); }

void SetPOP3KeptReplyCapForTest(size_t bytes) { g_pop3KeptReplyCap.store(bytes); }

void SetPOP3MessageHandlerForTest(TPOP3MessageHandler handler) {
  std::lock_guard<std::mutex> hold(g_pop3HandlerMu);
  g_pop3Handler = std::move(handler);
}

namespace {

void InstallPOP3ClientHooks(TNeighbourHooks& hooks) {
  hooks.StopClientSessions = [] {
    StopPOP3ClientSessions();
    StopIMAPClientSessions();
  };
}

// Initialised at program start for the sake of the call, which registers the installer; the value
// itself is not read here.
const bool kPOP3ClientHooksInstalled = AddNeighbourHooksInstaller(InstallPOP3ClientHooks);

// Defined after the registry's mutex, condition variable and list. Static objects of one source
// file are destroyed in reverse order, so its destructor stops the sessions while those still
// exist; moving it above them would break that.
TPOP3RegistryLifetime g_pop3RegistryLifetime;

}  // namespace
