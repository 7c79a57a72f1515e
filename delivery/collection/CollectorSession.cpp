// The shared part of the collection sessions. In order: the registry, the
// session object and its waits, the connect and TLS, the work on a
// downloaded message, and the close.
#include "delivery/collection/CollectorSession.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "core/CommandUnit.h"
#include "core/CommonRoutines.h"
#include "core/FolderSizeUnit.h"
#include "core/PipeUnit.h"
#include "core/ServicesFuncUnit.h"
#include "core/StructureUnit.h"
#include "core/TextHelpers.h"
#include "delivery/collection/AccountMigration.h"
#include "delivery/collection/CollectorTLS.h"
#include "foundation/FileUnit.h"
#include "foundation/OutgoingBind.h"
#include "foundation/SSLUseUnit.h"
#include "foundation/SocketsUnit.h"
#include "platform/Clock.h"
#include "platform/DateTime.h"
#include "platform/FileSystem.h"
#include "platform/Mutex.h"
#include "platform/Thread.h"

namespace {

constexpr int32_t kCollectorWaitSetting = 12;
constexpr int32_t kCollectorTempFolderSetting = 22;
constexpr int32_t kCollectorTLSAllowedSetting = 135;
constexpr uint8_t kCollectorUniqueLock = 0;

}  // namespace

// ---- The registry ----

TCollectorRegistry::~TCollectorRegistry() {
  try {
    Stop();
  } catch (...) {
  }
}

void TCollectorRegistry::Enter(TCollectorSession* session) {
  TGlobalLockGuard lock(kCollectorUniqueLock);
  std::lock_guard<platform::Mutex> hold(mu_);
  live_.push_back(session);
  ++running_;
  // A session made while Stop runs (made by its caller, or by a Start that
  // looked before Stop began) ends at once, unconnected: Stop would wait
  // for it, as long as its server holds it.
  if (stopping_ > 0) {
    session->Terminate();
    session->Socket().Abort();
  }
}

void TCollectorRegistry::Leave(TCollectorSession* session) {
  TGlobalLockGuard lock(kCollectorUniqueLock);
  std::lock_guard<platform::Mutex> hold(mu_);
  live_.remove(session);
  --running_;
  cv_.notify_all();
}

bool TCollectorRegistry::Start(const std::function<TThreadClientSocket::Ptr<TCollectorSession>()>& make) {
  std::list<TThreadClientSocket::Ptr<TCollectorSession>> ended;
  {
    std::lock_guard<platform::Mutex> hold(mu_);
    if (stopping_ > 0) return false;
    for (auto it = owned_.begin(); it != owned_.end();) {
      if ((*it)->Finished()) {
        ended.push_back(std::move(*it));
        it = owned_.erase(it);
      } else {
        ++it;
      }
    }
  }
  ended.clear();  // joins threads that have already ended
  TThreadClientSocket::Ptr<TCollectorSession> session;
  {
    TGlobalLockGuard lock(kCollectorUniqueLock);
    session = make();
  }
  std::lock_guard<platform::Mutex> hold(mu_);
  owned_.push_back(std::move(session));
  return true;
}

int32_t TCollectorRegistry::Running() {
  TGlobalLockGuard lock(kCollectorUniqueLock);
  std::lock_guard<platform::Mutex> hold(mu_);
  return running_;
}

void TCollectorRegistry::Stop() {
  std::list<TThreadClientSocket::Ptr<TCollectorSession>> owned;
  {
    std::unique_lock<platform::Mutex> hold(mu_);
    ++stopping_;
    const auto ended = [this] { return running_ == 0; };
    if (!cv_.wait_for(hold, std::chrono::milliseconds(StopGraceMs()), ended)) {
      // A session still running now may wait on its server for long (a
      // server that sends a byte now and then): it is told to stop and its
      // connection shut down, so every wait and receive of it returns.
      // Nothing it has not handed over is removed from its server.
      for (TCollectorSession* session : live_) {
        session->Terminate();
        session->Socket().Abort();
      }
      cv_.wait(hold, ended);
    }
    owned.swap(owned_);
  }
  owned.clear();  // every session has closed: this only joins
  std::lock_guard<platform::Mutex> hold(mu_);
  --stopping_;
}

int64_t TCollectorRegistry::WaitMs() const {
  int64_t value = ConfigNumber(kCollectorWaitSetting);
  if (value <= 0) value = 300;
  return waitsInMs_.load() ? value : value * 1000;
}

int64_t TCollectorRegistry::ReplyTimeMs() const {
  const int64_t set = replyTimeMs_.load();
  if (set > 0) return set;
  const int64_t wait = WaitMs();
  return std::max(kCollectorReplyTimeFloorMs, wait > INT64_MAX / 10 ? INT64_MAX : wait * 10);
}

int64_t TCollectorRegistry::StopGraceMs() const {
  const int64_t set = stopGraceMs_.load();
  return set >= 0 ? set : kCollectorStopGraceMs;
}

int32_t TCollectorRegistry::ConnectTimeoutMs() const {
  if (waitsInMs_.load()) return int32_t(std::min<int64_t>(WaitMs(), 0x7FFFFFFF));
  return GetDefaultSocketTimeout();
}

size_t TCollectorRegistry::KeptReplyCap(size_t fallback) const {
  const size_t cap = keptReplyCap_.load();
  return cap ? cap : fallback;
}

TPOP3MessageHandler TCollectorRegistry::Handler() {
  std::lock_guard<platform::Mutex> hold(handlerMu_);
  return handler_;
}

void TCollectorRegistry::SetHandler(TPOP3MessageHandler handler) {
  std::lock_guard<platform::Mutex> hold(handlerMu_);
  handler_ = std::move(handler);
}

// ---- The session object ----

TCollectorSession::TCollectorSession(const TPOP3SessionParams& params, const TCollectorProtocol& protocol)
    : params_(params), protocol_(protocol), reader_(Socket(), KeptReplyCap()) {
  protocol_.registry->Enter(this);
  params_.hostName = CutTo(params_.hostName, 255);
  params_.hostIP = CutTo(params_.hostIP, 255);
  displayHost_ = params_.hostName.empty() ? params_.hostIP : params_.hostName;
}

TCollectorSession::~TCollectorSession() {
  // A session whose close never ran (its thread ended early) leaves here,
  // before anything of it is freed.
  if (!left_.exchange(true)) protocol_.registry->Leave(this);
}

void TCollectorSession::WaitUntilDone() {
  std::unique_lock<platform::Mutex> hold(doneMu_);
  doneCv_.wait(hold, [this] { return done_; });
}

void TCollectorSession::DoTerminate() {
  std::lock_guard<platform::Mutex> hold(doneMu_);
  done_ = true;
  doneCv_.notify_all();
}

void TCollectorSession::Log(uint8_t kind, const std::string& source, const std::string& text, uint8_t level) {
  // The session logs from its own thread, whose id the base keeps.
  const uint32_t thread = ThreadId();
  WriteServiceLog(thread ? thread : platform::CurrentThreadId(), kind, source, text, level);
}

std::string TCollectorSession::UIDLFileName() const {
  std::string resolved;
  if (!ResolveRemoteAccountBase(params_.remoteAccount.kSideFileBase.Get(params_.remoteAccount.bytes), resolved))
    return {};
  return resolved;
}

uint8_t* TCollectorSession::Buffer() {
  if (!buffer_) buffer_ = std::make_unique<std::array<uint8_t, kCollectorBufferSize>>();
  return buffer_->data();
}

void TCollectorSession::PrepareSocket() {
  tlsAllowed_ = ConfigOn(kCollectorTLSAllowedSetting);
  Socket().SetBandwidthLimit(int32_t(ConfigNumber(protocol_.bandwidthSetting)));
  SetOutgoingBindAddress(Socket());
}

void TCollectorSession::RunTurns() {
  while (!Terminated() && !ended_ && Socket().Connected()) {
    try {
      Turn();
    } catch (const std::exception& e) {
      Log(lkError, "SYSTEM", std::string(protocol_.name) + " Client " + e.what());
      EndSession();
    }
  }
}

void TCollectorSession::EndSession() {
  if (Socket().Connected()) Socket().Close();
  ended_ = true;
  Terminate();
}

int32_t TCollectorSession::ReceiveFromServer(void* buffer, int32_t size) {
  reader_.SetBudget(KeptReplyCap());
  reader_.SetReplyTime(protocol_.registry->ReplyTimeMs());
  const int32_t got = reader_.Receive(buffer, size);
  if (got > 0) return got;
  if (reader_.OverBudget())
    ReplyTooLong();
  else if (reader_.OutOfTime())
    ReplyTooSlow();
  else
    EndSession();
  return 0;
}

bool TCollectorSession::KeepForReply(size_t n) {
  reader_.SetBudget(KeptReplyCap());
  if (reader_.Keep(n)) return true;
  ReplyTooLong();
  return false;
}

void TCollectorSession::LogReply(std::string_view reply) {
  constexpr size_t kLoggedReplyCut = 65536;
  std::string line = "Client session <<< ";
  line.append(reply.substr(0, kLoggedReplyCut));
  if (reply.size() > kLoggedReplyCut) line += " ... (" + std::to_string(reply.size()) + " bytes)";
  LogLine(peer_, line);
}

void TCollectorSession::ReplyTooLong() {
  Log(lkError, "SYSTEM", std::string(protocol_.name) + " Client reply too long from " + displayHost_);
  EndSession();
}

void TCollectorSession::ReplyTooSlow() {
  Log(lkError, "SYSTEM", std::string(protocol_.name) + " Client reply too slow from " + displayHost_);
  EndSession();
}

bool TCollectorSession::WaitForServer() {
  // The deadlines are on the monotonic clock; a poll that runs out is the
  // end of the wait whatever that clock says. The wait is the one between
  // bytes; the reader's reply time bounds the whole reply.
  reader_.SetReplyTime(protocol_.registry->ReplyTimeMs());
  const int64_t deadline = platform::MonotonicMs() + protocol_.registry->WaitMs();
  for (;;) {
    const int64_t left = reader_.WaitLeftMs(std::max<int64_t>(deadline - platform::MonotonicMs(), 0));
    if (reader_.OutOfTime()) {
      ReplyTooSlow();
      return false;
    }
    if (left <= 0) return false;
    if (Socket().WaitForData(int32_t(std::min<int64_t>(left, 0x7FFFFFFF)))) return true;
    if (!Socket().Connected() || Terminated()) return false;
    // WaitForData answers false for a time-out; an interrupted poll is
    // told apart by the clock only when it moves. A poll shortened to the
    // reply's time that ran out ends the reply.
    reader_.WaitLeftMs(0);
    if (reader_.OutOfTime()) {
      ReplyTooSlow();
      return false;
    }
    if (platform::MonotonicMs() < deadline) return false;
  }
}

// ---- The connect and TLS ----

TTLSStart TCollectorSession::StartTLSNow(size_t heldBytes) {
  void* context = nullptr;
  if (!CreateClientTLSContext(CollectorTLSMethod(), context) || !context) return TTLSStart::kFailed;
  const bool verifying = SSLContextVerifiesPeer(context);
  const std::string host = params_.hostName.empty() ? params_.hostIP : params_.hostName;
  // The server's part of the handshake is a reply of its own, with the
  // same time as any other: one that sends it a byte now and then is
  // too slow.
  reader_.SetReplyTime(protocol_.registry->ReplyTimeMs());
  reader_.BeginReply();
  TTLSStart started = TTLSStart::kFailed;
  {
    const TPeerReader::TTransportBound bound(reader_);
    started = StartTLSWithHost(Socket(), context, host, params_.port, heldBytes);
  }
  // The connection holds a reference of its own to the context.
  FreeSSLClientContext(context);
  if (started != TTLSStart::kStarted && reader_.OutOfTime()) {
    ReplyTooSlow();
    return TTLSStart::kFailed;
  }
  if (started == TTLSStart::kStarted) {
    // The handshake checked the chain and the name where the context
    // verifies; a server that presented no certificate is refused too.
    int32_t code = 0;
    bool accepted = false;
    if (!VerifyPeerCertificate(displayHost_, Socket().TLSHandle(), verifying ? 1 : 0, code, accepted) &&
        !accepted) {
      LogRefusedServer(host, params_.port, "it presented no certificate that verifies");
      Socket().Close();
      started = TTLSStart::kNotVerified;
    }
  }
  if (started == TTLSStart::kStarted) tlsStarted_ = true;
  return started;
}

bool TCollectorSession::ConnectToServer() {
  const TRASettings& ra = params_.remoteAccount;
  const std::string user = ra.kText796.Get(ra.bytes);
  const std::string server = ra.kText540.Get(ra.bytes);
  InitSessionRecord(history_, protocol_.historyService, "", -1, 0);
  TSessionRecord::kText.Set(history_.bytes, CutTo(user + "@" + server, 63));
  loginResult_ = kPOP3LoginNoConnection;
  downloadedCount_ = 0;
  downloadedBytes_ = 0;
  storedList_.Clear();
  replyRead_ = false;
  noSend_ = false;
  ended_ = false;
  handOverFailed_ = false;
  messagesLeft_ = false;
  startMs_ = platform::MonotonicMs();
  LogLine("SYSTEM", "Client session Connecting to '" + displayHost_ + "'");
  Socket().timeout = protocol_.registry->ConnectTimeoutMs();
  const int32_t result = Socket().Connect(params_.hostName, params_.hostIP, params_.port);
  if (result != 0) {
    const std::string address = Socket().GetRemoteAddressText();
    const std::string text = address == displayHost_ || address.empty() ? displayHost_
                                                                          : displayHost_ + " (" + address + ")";
    EndSession();
    const std::string line = "Could not connect to '" + text + "'";
    LogLine("SYSTEM", "Client session " + line);
    if (params_.mode >= 2 && params_.mode <= 4) WriteMigrationLog(line);
    return false;
  }
  peer_ = Socket().GetPeerAddress();
  TSessionRecord::kPeerAddress.Set(history_.bytes, CutTo(peer_, 31));
  TSessionRecord::kSocket.Set(history_.bytes, uint32_t(Socket().Handle()));
  LogLine(peer_, "Client session Connected");
  if (params_.security == 1 && StartTLSNow(0) != TTLSStart::kStarted) {
    EndSession();
    return false;
  }
  record_.Clear();
  record_.SetRemoteAccount(params_.remoteAccount);
  // State 0 (login) without the greeting step, else 1 (greeting): the same
  // numbers in both protocols.
  record_.Set(TPOP3ClientConnection::kState, uint8_t(params_.security == 2 ? 0 : 1));
  return true;
}

TCollectorSession::TTLSAgreed TCollectorSession::StartTLSAfterAgreement(size_t heldBytes) {
  const TTLSStart started = StartTLSNow(heldBytes);
  // A handshake too slow ended the session: no new connection to the same
  // server, with or without TLS.
  if (started != TTLSStart::kStarted && reader_.OutOfTime()) return kTLSRefused;
  switch (started) {
    case TTLSStart::kStarted:
      return kTLSOn;
    case TTLSStart::kFailed:
      LogLine("SYSTEM", "Client session TLS connection could not be established");
      Socket().Close();
      tlsAllowed_ = false;
      return kTLSHandshakeFailed;
    case TTLSStart::kEarlyBytes:
      LogLine("SYSTEM", "Client session TLS connection refused: data arrived before the TLS handshake");
      break;
    case TTLSStart::kNotVerified:
      LogLine("SYSTEM", "Client session TLS connection refused: the server's certificate did not verify");
      break;
  }
  // Never the fallback to a connection without TLS: the password would
  // go in clear to the server that was just refused.
  EndSession();
  return kTLSRefused;
}

// ---- A downloaded message ----

bool TCollectorSession::IsNewKey(const std::string& key, int32_t keepDays, bool& remove) const {
  uint32_t date = 0, size = 0;
  const bool isNew = IsNewUIDL(key, storedList_, date, size);
  if (!isNew && keepDays > 0) {
    const std::optional<platform::TDateTime> stored = platform::DosToDateTime(platform::TDosDateTime(date));
    if (stored && *stored + keepDays < platform::NowLocal()) remove = true;
  }
  return isNew;
}

bool TCollectorSession::FinishMessageFile(const std::string& fileName, bool complete, bool writeFailed,
                                          int64_t written) {
  // A complete file is what was written to it; another is asked for.
  const int64_t size =
      complete && !writeFailed ? written : std::max<int64_t>(GetFileSizeByName(fileName, false), 0);
  AdjustFolderSizeForFile(fileName, size, 1);
  if (!complete || writeFailed) {
    if (writeFailed) Log(lkError, peer_, std::string(protocol_.name) + " Client File I/O error");
    DeleteFileByName(fileName, false);
    AdjustFolderSizeForFile(fileName, -size, -1);
    return false;
  }
  ++downloadedCount_;
  downloadedBytes_ += size;
  return true;
}

bool TCollectorSession::HandOver(const std::string& file, const platform::FileInfo* info, bool keepUidl,
                                 const std::string& uidlFile, const std::string& key) {
  // What the UIDL entry records of the file, read before the hand-over
  // takes it away. A file without a DOS stamp is recorded as
  // GetFileAgeByName answers it.
  const bool keyed = keepUidl && !uidlFile.empty();
  uint32_t date = 0;
  int64_t size = 0;
  if (keyed) {
    date = info ? (info->dosTime == 0 ? uint32_t(-1) : uint32_t(info->dosTime))
                : uint32_t(GetFileAgeByName(file, false));
    size = info ? info->size : GetFileSizeByName(file, false);
  }
  const TPOP3MessageHandler handler = protocol_.registry->Handler();
  const TRASettings& ra = params_.remoteAccount;
  bool done = true;
  if (handler)
    handler(record_);
  else
    done = HandleCollectedMessage(record_, ra.kSwitch924.Get(ra.bytes), &Socket(), params_.mode).outcome !=
           TCollectedOutcome::Failed;
  if (!done) {
    // Nothing more is removed from the server in this session: this
    // message, and those after it, wait there for a later one.
    handOverFailed_ = true;
    const int32_t number = record_.Get(TPOP3ClientConnection::kCurrentMessage);
    Log(lkError, peer_,
        std::string(protocol_.name) + " Client message " + std::to_string(number) +
            " could not be handed over; it stays on the server");
    return false;
  }
  // The key only now: a session that ends in between (a kill, a crash)
  // fetches the message once more rather than never.
  if (keyed) uidlOut_.Append(uidlFile, key, date, uint32_t(std::max<int64_t>(size, 0)));
  return true;
}

bool TCollectorSession::PassComplete() const {
  return record_.Get(TPOP3ClientConnection::kState) == protocol_.okState && !handOverFailed_ && !messagesLeft_;
}

// ---- The close ----

std::string TCollectorSession::DownloadFolder() { return work_.Open(ConfigText(kCollectorTempFolderSetting)); }

void TCollectorSession::CloseSession() {
  buffer_.reset();
  uidlOut_.Close();
  // Every message was handed over or left on the server: what the
  // download folder still holds is no one's.
  work_.Close();
  {
    TGlobalLockGuard lock(kCollectorUniqueLock);
    if (params_.accountState) params_.accountState->running = false;
  }
  if (params_.accountState) NotifyCollectionFailure(loginResult_, params_.accountState);
  TSessionRecord::kStatus.Set(history_.bytes, loginResult_);
  CloseSessionRecord(history_);
  if (params_.mode >= 2 && params_.mode <= 4)
    CompleteAccountMigration(record_, params_.mode, loginResult_ != kPOP3LoginOk, PassComplete());
  SendServiceMessage(kServicePOP3, kMsgMigration, kMigrationNewWork, 0);
  const uint8_t state = record_.Get(TPOP3ClientConnection::kState);
  if (ConfigOn(protocol_.statsSetting) && state >= protocol_.statsFirstState && state <= protocol_.statsLastState &&
      downloadedCount_ > 0) {
    const TRASettings& ra = params_.remoteAccount;
    const std::string title = "\"" + CutTo(ra.kAccountText.Get(ra.bytes), 64) + "\"";
    const int64_t elapsed = (platform::MonotonicMs() - startMs_) / 1000;
    // A session that left a message it could not hand over did not go well.
    const bool ok = state == protocol_.okState && !handOverFailed_;
    LogLine("SYSTEM",
            "Client session " + FormatCollectorSessionStats(title, downloadedCount_, downloadedBytes_,
                                                            ok ? "OK" : "ERROR", elapsed),
            2);
  }
  LogLine("SYSTEM", "Client session Disconnected");
  if (Socket().Connected()) Socket().Close();
  // Last: the count falls, and Done may go on.
  if (!left_.exchange(true)) protocol_.registry->Leave(this);
}
