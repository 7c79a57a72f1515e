// The POP3 client session (its shared steps are delivery/collection/CollectorSession).
// In order: the protocol's table and registry, sending and receiving, the
// connect, one turn of the dialogue (the state table), the download loop
// and the receipt of one message, and the registry's entries.
#include "delivery/collection/POP3Client.h"

#include <algorithm>

#include "core/CommandUnit.h"
#include "core/CommonRoutines.h"
#include "core/MessageFileWriter.h"
#include "core/NeighbourHooks.h"
#include "core/StructureUnit.h"
#include "core/TextHelpers.h"
#include "delivery/collection/CollectorTLS.h"
#include "delivery/collection/IMAPClient.h"
#include "foundation/FileUnit.h"
#include "foundation/MD5.h"
#include "foundation/Numbers.h"
#include "platform/FileSystem.h"

namespace {

constexpr int32_t kPOP3StatsSetting = 105;
constexpr int32_t kPOP3BandwidthSetting = 288;
constexpr uint8_t kPOP3SessionService = 1;
constexpr size_t kPOP3ReplyPiece = 255;
constexpr size_t kPOP3LineCut = 1000;
constexpr int32_t kPOP3ReadPiece = 2048;
constexpr size_t kPOP3Buffer = kCollectorBufferSize;

using RC = TPOP3ClientConnection;

TCollectorRegistry g_pop3Registry;

const TCollectorProtocol kPOP3Protocol = {
    "POP3", lkPOP3, kPOP3SessionService, kPOP3BandwidthSetting, kPOP3StatsSetting,
    kPOP3Uidl, kPOP3Download, kPOP3Quit, kPOP3MaxKeptReply, &g_pop3Registry,
};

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

}  // namespace

// ---- The session object ----

TPOP3ClientThread::TPOP3ClientThread(const TPOP3SessionParams& params)
    : TCollectorSession(params, kPOP3Protocol) {}

TPOP3ClientThread::~TPOP3ClientThread() = default;

// ---- Sending and receiving ----

bool TPOP3ClientThread::SendCommand(const std::string& command, bool logIt) {
  const std::string line = command + "\r\n";
  if (!Socket().SendAll(line) || !Socket().Connected()) {
    EndSession();
    return false;
  }
  if (logIt) LogLine(peer_, "Client session >>> " + command);
  return true;
}

bool TPOP3ClientThread::ReadReply(bool multiLine) {
  // What the last reply's read brought past its end starts this one.
  std::string text = std::move(pending_);
  pending_.clear();
  char piece[kPOP3ReplyPiece];
  // The end is looked for only in what came since the last look (and the
  // bytes that may start it): a reply is read in time linear in its size.
  size_t searched = 0;
  heldPastReply_ = 0;
  // The last reply goes. The whole reply is kept: everything received
  // counts, with the server's UIDL list kept from before.
  std::string().swap(reply_);
  reader_.BeginReply(serverList_.HeldBytes() + text.size());
  for (bool fresh = text.empty();; fresh = true) {
    if (fresh) {
      if (!WaitForServer()) {
        EndSession();
        return false;
      }
      const int32_t got = ReceiveFromServer(piece, int32_t(sizeof piece));
      if (got <= 0) return false;
      if (text.capacity() - text.size() < size_t(got)) {
        // Doubled, but never past the budget: what the text holds stays
        // within what the reader allows.
        const size_t need = text.size() + size_t(got);
        text.reserve(std::max(need, std::min(text.capacity() * 2, reader_.Budget())));
      }
      text.append(piece, size_t(got));
    }
    size_t end = std::string::npos;
    if (multiLine && !StartsWithNoCase(text, "-ERR")) {
      // The first CR LF "." CR LF ends the reply, wherever it falls; "."
      // CR LF alone is an empty one.
      if (text.compare(0, 3, ".\r\n") == 0) {
        end = 3;
      } else {
        const size_t from = searched > 4 ? searched - 4 : 0;
        const size_t at = text.find("\r\n.\r\n", from);
        replyBytesScanned_ += int64_t(text.size() - from);
        if (at != std::string::npos) end = at + 5;
      }
      searched = text.size();
    } else {
      const size_t from = searched > 0 ? searched - 1 : 0;
      const size_t at = text.find("\r\n", from);
      replyBytesScanned_ += int64_t(text.size() - from);
      if (at != std::string::npos) end = at + 2;
      searched = text.size();
      if (end == std::string::npos && !multiLine && text.size() >= kPOP3LineCut) break;
    }
    if (end != std::string::npos) {
      // What came after the end is the next reply's.
      pending_.assign(text, end, std::string::npos);
      heldPastReply_ = pending_.size();
      text.resize(end);
      break;
    }
  }
  if (EndsWith(text, "\r\n")) text.resize(text.size() - 2);
  LogReply(text);
  ok_ = StartsWithNoCase(text, "+OK");
  reply_ = std::move(text);
  return true;
}

// ---- The connect ----

bool TPOP3ClientThread::ConnectPOP3Client() {
  serverList_.Clear();
  pending_.clear();
  return ConnectToServer();
}

// ---- The dialogue ----

void TPOP3ClientThread::Execute() {
  PrepareSocket();
  if (ConnectPOP3Client()) RunTurns();
  CloseSession();
}

void TPOP3ClientThread::QuitAtOnce() {
  record_.Set(RC::kState, uint8_t(kPOP3QuitAfterError));
  SendCommand("QUIT");
  noSend_ = true;
}

void TPOP3ClientThread::Turn() {
  if (!replyRead_) {
    if (!ReadReply(false)) return;
  }
  replyRead_ = false;
  noSend_ = false;
  command_.clear();
  const TRASettings& ra = params_.remoteAccount;
  const uint8_t state = record_.Get(RC::kState);
  // A failure answer where the server's word counts: QUIT at once.
  if (!ok_ && (state == kPOP3Login || state == kPOP3UserAccepted || state == kPOP3Authenticated ||
               state == kPOP3Uidl || state == kPOP3Stat)) {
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
      const size_t open = reply_.find('<');
      const size_t close = reply_.find('>');
      if (open != std::string::npos && close != std::string::npos && close > open)
        record_.Set(RC::kApopTimestamp, reply_.substr(open, close - open + 1));
      if (!SendCommand("CAPA") || !ReadReply(true)) return;
      const std::string capabilities = reply_;
      record_.Set(RC::kState, uint8_t(kPOP3Login));
      ok_ = true;
      replyRead_ = true;
      noSend_ = true;
      if (tlsAllowed_ && !tlsStarted_ && capabilities.find("STLS") != std::string::npos && CollectorTLSAvailable()) {
        if (!SendCommand("STLS") || !ReadReply(false)) return;
        if (ok_) {
          const TTLSAgreed started = StartTLSAfterAgreement(heldPastReply_);
          if (started == kTLSHandshakeFailed) {
            if (!ConnectPOP3Client()) return;
            record_.Set(RC::kState, uint8_t(kPOP3Greeting));
            replyRead_ = false;
            return;
          }
          if (started == kTLSRefused) return;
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
      LogLine(peer_, "Client session >>> PASS " + std::string(password.size(), '*'));
      noSend_ = true;
      break;
    }
    case kPOP3Authenticated:
      loginResult_ = kPOP3LoginOk;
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
        if (uidlExists) DeleteFileByName(uidlFile, false);
        record_.Set(RC::kState, uint8_t(kPOP3Quit));
        command_ = "QUIT";
        break;
      }
      if (ra.kSwitch1311.Get(ra.bytes) || uidlExists) {
        record_.Set(RC::kState, uint8_t(kPOP3Uidl));
        LoadUIDLList(uidlFile, 0, true, storedList_);
      } else {
        record_.Set(RC::kState, uint8_t(kPOP3Download));
      }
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
      {
        // The list made from the reply counts with it: a reply whose entries
        // would pass its budget ends the session, nothing deleted.
        reader_.SetBudget(KeptReplyCap());
        const size_t room = reader_.Budget() > reader_.Held() ? reader_.Budget() - reader_.Held() : 0;
        if (!LoadUIDLList(reply_, record_.Get(RC::kMessageCount), false, serverList_, room)) {
          ReplyTooLong();
          return;
        }
        if (!KeepForReply(serverList_.HeldBytes())) {
          serverList_.Clear();
          return;
        }
      }
      record_.Set(RC::kState, uint8_t(kPOP3Download));
      noSend_ = true;
      replyRead_ = true;
      break;
    case kPOP3Download:
      DownloadLoop();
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
  const bool tooMany = leaveOnServer && keepAtMost > 0 && keepAtMost <= count;
  const std::string uidlFile = UIDLFileName();
  const std::string tempFolder = DownloadFolder();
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
      if (leaveOnServer) remove = tooMany;
      uid = serverList_.UidOf(n);
      download = IsNewKey(uid, keepDays, remove);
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
        messagesLeft_ = true;
        continue;
      }
      LogLine(peer_, "Client session >>> RETR " + std::to_string(n));
      if (!ReceivePOP3Message()) {
        if (Terminated() || !Socket().Connected()) {
          EndSession();
          return;
        }
        // Passed over: it stays on the server for a later session.
        messagesLeft_ = true;
        continue;
      }
      // A message that was not handed over stays on the server, and so
      // does everything after it: the loop ends and QUIT keeps the
      // deletions of those handed over before.
      if (!HandOver(file, nullptr, leaveOnServer, uidlFile, uid)) return;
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

bool TPOP3ClientThread::ReceivePOP3Message() {
  uint8_t* const buffer = Buffer();
  // The status line, up to its LF; what the last reply's read brought
  // past its end comes first, and what follows the line starts the data.
  std::string line = std::move(pending_);
  pending_.clear();
  std::string first;
  // The status line counts until it is whole, with the server's UIDL list.
  const size_t carried = serverList_.HeldBytes();
  reader_.BeginReply(carried + line.size());
  for (bool fresh = line.empty();; fresh = true) {
    if (fresh) {
      if (!WaitForServer()) {
        EndSession();
        return false;
      }
      char piece[kPOP3ReplyPiece];
      const int32_t got = ReceiveFromServer(piece, int32_t(sizeof piece));
      if (got <= 0) return false;
      line.append(piece, size_t(got));
    }
    const size_t lf = line.find('\n');
    if (lf != std::string::npos) {
      first.assign(line, lf + 1, std::string::npos);
      line.resize(lf + 1);
      break;
    }
    if (line.size() >= kPOP3LineCut) {
      EndSession();
      return false;
    }
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  LogReply(line);
  if (!StartsWithNoCase(line, "+OK")) {
    // A refusal is one line: what followed it is the next reply's.
    pending_ = std::move(first);
    return false;
  }

  const std::string fileName = record_.Get(RC::kMessageFile);
  TMessageFileWriter file;
  if (file.CreateNew(fileName) != 0) {
    Log(lkError, peer_, "POP3 Client File I/O error");
    // The data is not read: the session cannot find the next reply.
    EndSession();
    return false;
  }
  bool writeFailed = false;
  // The data passes through the fixed buffer and the reader into the
  // file: nothing of it is kept beyond those, so it stops counting as it
  // arrives. The reader ends it at its first terminator; what follows is
  // the next reply's.
  TDotTerminatedReader data;
  reader_.Release(reader_.Held() - std::min(carried, reader_.Held()));
  auto take = [&](const void* bytes, size_t size) {
    const TDotTerminatedPiece piece = data.Take(bytes, size);
    if (!piece.empty() && !writeFailed && !file.AppendReceived(piece)) writeFailed = true;
    if (data.Ended()) pending_.assign(data.After());
  };
  take(first.data(), first.size());
  std::string().swap(first);
  while (!data.Ended() && !Terminated() && Socket().Connected()) {
    if (!WaitForServer()) {
      EndSession();
      break;
    }
    const int32_t got = ReceiveFromServer(buffer, int32_t(std::min<size_t>(kPOP3ReadPiece, kPOP3Buffer)));
    if (got <= 0) break;
    reader_.Release(size_t(got));
    record_.Set(RC::kBufferBytes, int32_t(data.HeldBack() + size_t(got)));
    take(buffer, size_t(got));
  }
  if (!file.Close()) writeFailed = true;
  // The folder totals count the bytes in the file: a bare CR or LF made
  // CR LF makes it longer than what was received.
  return FinishMessageFile(fileName, data.Ended(), writeFailed, file.Written());
}

// ---- The registry's entries ----

bool StartPOP3CollectionSession(const TPOP3SessionParams& params) {
  return g_pop3Registry.Start([&] { return TThreadClientSocket::Create<TPOP3ClientThread>(params); });
}

int32_t RunningPOP3ClientSessions() { return g_pop3Registry.Running(); }

void StopPOP3ClientSessions() { g_pop3Registry.Stop(); }

void SetPOP3WaitsInMillisecondsForTest(bool on) { g_pop3Registry.SetWaitsInMilliseconds(on); }

void SetPOP3KeptReplyCapForTest(size_t bytes) { g_pop3Registry.SetKeptReplyCap(bytes); }

void SetPOP3ReplyTimeForTest(int64_t ms) { g_pop3Registry.SetReplyTime(ms); }

void SetPOP3StopGraceForTest(int64_t ms) { g_pop3Registry.SetStopGrace(ms); }

void SetPOP3MessageHandlerForTest(TPOP3MessageHandler handler) { g_pop3Registry.SetHandler(std::move(handler)); }

namespace {

void InstallPOP3ClientHooks(TNeighbourHooks& hooks) {
  hooks.StopClientSessions = [] {
    StopPOP3ClientSessions();
    StopIMAPClientSessions();
  };
}

const bool kPOP3ClientHooksInstalled = AddNeighbourHooksInstaller(InstallPOP3ClientHooks);

}  // namespace
