// The message context record and its small operations. Also installs the
// delivery routines that the server core asks for through the neighbour
// hooks (a static initialiser at the end).
#include "delivery/context/SMTPUnit.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "core/CommandUnit.h"
#include "core/CommonRoutines.h"
#include "core/DomainUnit.h"
#include "core/FolderSizeUnit.h"
#include "core/MessageFileWriter.h"
#include "core/NeighbourHooks.h"
#include "core/StructureUnit.h"
#include "core/TextHelpers.h"
#include "foundation/DNSUnit.h"
#include "foundation/FileUnit.h"
#include "foundation/MimeUnit.h"
#include "foundation/Numbers.h"
#include "foundation/SocketsUnit.h"
#include "foundation/StringUnit.h"
#include "platform/Clock.h"
#include "platform/DateTime.h"
#include "platform/Mutex.h"

namespace {

using L = TSMTPConnectionLayout;

// Configuration settings read here.
constexpr int32_t kSettingHostName = 11;
constexpr int32_t kSettingHeloAsFromPart = 120;  // the Received "from" part is the HELO name alone
constexpr int32_t kSettingReverseLookup = 450;   // name the peer by its PTR record
constexpr int32_t kSettingReturnPath = 503;      // write "Return-Path:" before "Received:"

// Global lock 0 guards the message-id state.
constexpr uint8_t kMessageIdLock = 0;
// The indentation of the Received field's continuation lines.
constexpr const char* kFold = "\r\n        ";

// ---- The registry of live records ----

// Made on first use and never destroyed: records are made and dropped by
// threads that may still run while the process exits or the library is
// unloaded (sessions, queue workers, list distributions), so the registry
// outlives every static object's destructor.
struct TConnectionRegistry {
  platform::Mutex mutex;
  std::unordered_map<const uint8_t*, TSMTPConnection*> records;
};
TConnectionRegistry& Registry() {
  static TConnectionRegistry* const registry = new TConnectionRegistry();
  return *registry;
}

// The address without one pair of enclosing angle brackets.
std::string WithoutBrackets(const std::string& address) {
  if (address.size() >= 2 && address.front() == '<' && address.back() == '>')
    return address.substr(1, address.size() - 2);
  return address;
}

int g_lastMilliseconds = -1;

// ---- Reset ----

// The per-message fields that a full reset clears; the session's (socket,
// authenticated and trusted flags, peer address, collected flag, current
// recipient, current RCPT address, virus name, relay host, sender account)
// stay.
void ClearMessageFields(platform::RecordSpan b) {
  L::kState.Set(b, 0);
  L::kSender.Set(b, "");
  L::kMessageFile.Set(b, TMessageFilePath());
  L::kEnvelopeLines.Set(b, 0);
  L::kRecipientCount.Set(b, 0);
  L::kDsnEnvelopeId.Set(b, "");
  L::kKeep.Set(b, false);
  L::kDsnReturn.Set(b, "");
  L::kMessageId.Set(b, "");
  L::kOriginalMessageId.Set(b, "");
  L::kMessageSize.Set(b, 0);
  L::kDepth.Set(b, 0);
  L::kSenderDomainLocal.Set(b, false);
  L::kSenderArchive.Set(b, "");
  L::kSenderAccountLoaded.Set(b, false);
  L::kRelay.Set(b, false);
  L::kQueueFlags.Set(b, 0);
  L::kESMTP.Set(b, false);
  L::kListFile.Set(b, "");
  L::kListMessage.Set(b, false);
  L::kSpam.Set(b, false);
  L::kSpamAction.Set(b, 0);
  L::kGenuine.Set(b, false);
  L::kDiscard.Set(b, false);
  L::kReasonBits.Set(b, 0);
  L::kSpamScore.Set(b, 0);
  L::kRulesScore.Set(b, 0);
  L::kBayesResult.Set(b, 0);
  L::kTestDetails.Set(b, 0);
  L::kBypassBits.Set(b, 0);
  L::kTLS.Set(b, false);
  L::kAntivirusBits.Set(b, 0);
}

// The recipient envelope file of a message: its count and recipient list.
void WriteRecipientEnvelope(const TMessageFilePath& messageFile, uint16_t count, const std::string& recipients) {
  TMessageFileWriter::SaveBeside(messageFile, ".dat", std::to_string(count) + "\r\n" + recipients + "\r\n");
}

// Resets a record, or a bare image that no record owns (then there are no
// lists to clear).
void ResetImage(uint8_t* image, TSMTPConnection* owner, bool listsOnly) {
  const platform::RecordSpan b(image, kSMTPConnectionSize);
  if (!listsOnly && L::kState.Get(b) == 3) {
    const TMessageFilePath file = L::kMessageFile.Get(b);
    if (L::kKeep.Get(b))
      // not into a queue: the recipient list beside the message (its name + ".dat"), no message data
      WriteRecipientEnvelope(file, L::kRecipientCount.Get(b), owner ? owner->recipients : std::string());
    else
      TMessageFileWriter::Delete(file);  // a failed delete is ignored
  }
  if (owner) {
    owner->recipients.clear();
    owner->spareText.clear();
    owner->attributes.clear();
  }
  if (listsOnly) return;
  ClearMessageFields(b);
  if (owner) owner->loopGuard = nullptr;
}

void HookResetConnection(uint8_t* image, bool listsOnly) {
  if (!image) return;
  ResetImage(image, TSMTPConnection::FromImage(image), listsOnly);
}

void InstallContextHooks(TNeighbourHooks& hooks) { hooks.ResetConnection = HookResetConnection; }

const bool kContextHooksInstalled = AddNeighbourHooksInstaller(InstallContextHooks);

}  // namespace

// ---- The record ----

TSMTPConnection::TSMTPConnection() {
  TConnectionRegistry& r = Registry();
  std::lock_guard<platform::Mutex> g(r.mutex);
  r.records[bytes.data()] = this;
}

TSMTPConnection::~TSMTPConnection() {
  TConnectionRegistry& r = Registry();
  std::lock_guard<platform::Mutex> g(r.mutex);
  r.records.erase(bytes.data());
}

TSMTPConnection* TSMTPConnection::FromImage(const uint8_t* image) {
  TConnectionRegistry& r = Registry();
  std::lock_guard<platform::Mutex> g(r.mutex);
  const auto it = r.records.find(image);
  return it == r.records.end() ? nullptr : it->second;
}

void TSMTPConnection::SetSenderAccount(platform::RecordView account) {
  L::kSenderAccount.Set(bytes, account);
  const platform::RecordSpan copy = L::kSenderAccount.Span(bytes);
  std::memset(copy.data() + L::kSenderPasswordFirst, 0, L::kSenderPasswordEnd - L::kSenderPasswordFirst);
}

bool TDeliveryLoopGuard::CheckAndAdd(const std::string& address) {
  // ";" + address + ";" occurs in a text of such items exactly when the
  // address is one of the texts between two neighbouring semicolons; an
  // address holding ";" itself is searched for in the text.
  if (address.find(';') == std::string::npos ? segments_.count(address) != 0
                                             : text_.find(";" + address + ";") != std::string::npos)
    return true;
  if (!text_.empty()) segments_.insert(std::string());  // between the last ";" and the new one
  for (size_t start = 0;;) {
    const size_t end = address.find(';', start);
    segments_.insert(address.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  text_ += ";" + address + ";";
  return false;
}

// ---- Message ids and the Received header ----

std::string GenerateMessageID() {
  const int64_t micros = platform::WallMicros();
  const int64_t seconds = micros / 1000000;
  const platform::DateParts t =
      platform::DecodeDateTime(platform::UnixToUtcDateTime(seconds, int((micros / 1000) % 1000)));
  int m = int((micros / 1000) % 1000);
  {
    TGlobalLockGuard lock(kMessageIdLock);
    // Only the value of the previous call is remembered: a third id in the
    // same millisecond repeats the first.
    if (m == g_lastMilliseconds) m = m + 1;
    g_lastMilliseconds = m;
  }
  std::string id;
  id += char('A' + (t.year + t.day) % 26);
  id += char('A' + (t.month + t.hour) % 26);
  id += char('A' + (t.day + t.minute) % 26);
  char number[16];
  std::snprintf(number, sizeof number, "%05d", m * 100 + t.second);
  id.append(number, 5);  // six digits (m reached 1000) are cut to five
  return id;
}

THeaderFieldLine ReceivedFieldLine(TCustomWinSocket* socket, const std::string& heloName, const std::string& recipient,
                                   TSMTPConnection* context) {
  const bool heloOnly = ConfigOn(kSettingHeloAsFromPart);
  const std::string host = ConfigText(kSettingHostName);
  std::string from, server;
  try {
    if (socket && !heloOnly) {
      const std::string peer = socket->GetPeerAddress();
      std::string name;
      // The peer's own zone answers this: one question, the check's time bound.
      TDnsBudget budget("the Received line's reverse lookup", 1, kDnsCheckMillis);
      if (ConfigOn(kSettingReverseLookup) && ReverseLookupIP(budget, peer, name, 255) && !name.empty()) name += " ";
      else name.clear();
      from = "(" + name + "[" + peer + "])";
    } else if (socket) {
      from = heloName;
    }
    server = GetServerTitle(socket ? socket->GetLocalAddress() : std::string());
  } catch (...) {
    from.clear();
  }
  from = CutTo(from, 127);
  if (from.empty()) from = host;
  else if (!heloName.empty() && !heloOnly) from = heloName + " " + from;

  const std::string id = GenerateMessageID();
  std::string protocol = "SMTP";
  if (context) {
    if (context->Get(L::kAuthenticated)) protocol = "ASMTP";
    else if (context->Get(L::kESMTP)) protocol = "ESMTP";
    if (context->Get(L::kTLS)) protocol += " (SSL)";
    context->Set(L::kMessageId, id);
  }
  // The value goes through the one header writer: a HELO name or recipient
  // cannot end the field.
  std::string value = "from " + from + kFold + "by " + host + " (" + server + ") with " + protocol + " id " + id;
  const std::string date = Rfc822DateNow(false, false);
  if (recipient.empty() || recipient.find(';') != std::string::npos)
    value += std::string(";") + kFold + date;
  else
    value += std::string(kFold) + "for <" + WithoutBrackets(recipient) + ">; " + date;
  return HeaderFieldLine("Received", value);
}

void BuildReceivedHeader(TCustomWinSocket* socket, const std::string& heloName, const std::string& recipient,
                         TSMTPConnection* context, std::string& header) {
  header += ReceivedFieldLine(socket, heloName, recipient, context).Text();
  if (context && ConfigOn(kSettingReturnPath))
    header = "Return-Path: <" + FoldHeaderValue(WithoutBrackets(context->Get(L::kSender))) + ">\r\n" + header;
}

// ---- Recipient attributes ----

namespace {

bool IsNumberField(int field) { return field == afVerdict || field == afFlags || field == afWordFlags; }

std::string* TextField(TSMTPAttribute& a, int field) {
  switch (field) {
    case afNotify: return &a.notify;
    case afFolder: return &a.folder;
    case afHeaderEdits: return &a.headerEdits;
    default: return nullptr;
  }
}

const std::string* TextField(const TSMTPAttribute& a, int field) {
  return TextField(const_cast<TSMTPAttribute&>(a), field);
}

void WriteNumber(TSMTPAttribute& a, int field, int64_t value) {
  if (field == afVerdict) a.verdict = uint8_t(value);
  else if (field == afFlags) a.flags = int32_t(value);
  else if (field == afWordFlags) a.wordFlags = uint16_t(value);
}

int64_t ReadNumber(const TSMTPAttribute& a, int field) {
  if (field == afVerdict) return a.verdict;
  if (field == afFlags) return a.flags;
  if (field == afWordFlags) return a.wordFlags;
  return 0;
}

// The entry at index, grown to when the value is not empty; nullptr when
// there is none to write.
TSMTPAttribute* EntryForWrite(TSMTPConnection& c, size_t index, int field, bool empty) {
  if (field < afVerdict || field > afWordFlags) return nullptr;
  if (index >= c.attributes.size()) {
    if (empty && field != afWordFlags) return nullptr;
    c.attributes.resize(index + 1);
  }
  return &c.attributes[index];
}

}  // namespace

void ClearRecipientAttribute(TSMTPConnection& c, size_t index, int field) {
  if (index >= c.attributes.size()) return;
  TSMTPAttribute& a = c.attributes[index];
  if (std::string* text = TextField(a, field)) text->clear();
  else WriteNumber(a, field, 0);
}

void SetRecipientAttribute(TSMTPConnection& c, size_t index, int field, int64_t value) {
  if (!IsNumberField(field)) {
    SetRecipientAttribute(c, index, field, std::to_string(value));
    return;
  }
  if (TSMTPAttribute* a = EntryForWrite(c, index, field, value == 0)) WriteNumber(*a, field, value);
}

void SetRecipientAttribute(TSMTPConnection& c, size_t index, int field, const std::string& value) {
  if (IsNumberField(field)) {
    SetRecipientAttribute(c, index, field, TextToInteger(value, true));
    return;
  }
  if (TSMTPAttribute* a = EntryForWrite(c, index, field, value.empty())) *TextField(*a, field) = value;
}

bool GetRecipientAttribute(const TSMTPConnection& c, size_t index, int field, int64_t& value) {
  value = 0;
  if (index >= c.attributes.size()) return false;
  const TSMTPAttribute& a = c.attributes[index];
  if (const std::string* text = TextField(a, field)) value = TextToInteger(*text, true);
  else value = ReadNumber(a, field);
  return true;
}

bool GetRecipientAttribute(const TSMTPConnection& c, size_t index, int field, std::string& value) {
  value.clear();
  if (index >= c.attributes.size()) return false;
  const TSMTPAttribute& a = c.attributes[index];
  if (const std::string* text = TextField(a, field)) value = *text;
  else value = std::to_string(ReadNumber(a, field));
  return true;
}

void MergeRecipientVerdicts(TSMTPConnection& c) {
  const size_t count = c.Get(L::kRecipientCount);
  if (count == 0 || c.attributes.size() != count) return;
  const uint8_t verdict = c.attributes[0].verdict;
  if (verdict == rvNone) return;
  uint16_t words = c.attributes[0].wordFlags;
  for (size_t i = 1; i < count; ++i) {
    if (c.attributes[i].verdict != verdict) return;
    words &= c.attributes[i].wordFlags;
  }
  const uint16_t reasons = c.Get(L::kReasonBits);
  switch (verdict) {
    case rvDrop:
      c.Set(L::kDiscard, true);
      c.Set(L::kSpamAction, kSpamActionRefuse);
      c.Set(L::kReasonBits, uint16_t(reasons | words));
      break;
    case rvSpam:
      c.Set(L::kSpam, true);
      c.Set(L::kSpamAction, kSpamActionSpam);
      c.Set(L::kReasonBits, uint16_t(reasons | words));
      break;
    case rvGenuine:
      c.Set(L::kGenuine, true);
      c.Set(L::kSpam, false);
      c.Set(L::kSpamAction, kSpamActionNone);
      c.Set(L::kReasonBits, uint16_t(reasons | kReasonBypass));
      c.Set(L::kBypassBits, uint16_t(c.Get(L::kBypassBits) | kBypassAllGenuine));
      break;
    case rvHeld:
      c.Set(L::kDiscard, true);
      c.Set(L::kReasonBits, uint16_t(reasons | words));
      break;
    default:
      break;
  }
}

void GetHeaderAddressValue(const TSMTPConnection& c, const std::string& name, std::string& value) {
  if (name == "From: ") {
    value = c.Get(L::kSender);
  } else if (name == "To: ") {
    GetRecipientAt(c.recipients, c.Get(L::kCurrentRecipient), value);
  } else {
    value = GetHeaderField(c.Get(L::kMessageFile), name, hfmFirst, "", "");
  }
}

std::string GetSessionPeerAddress(const TSMTPConnection& c) {
  if (c.socket) {
    try {
      return CutTo(c.socket->GetPeerAddress(), 255);
    } catch (...) {
      return std::string();
    }
  }
  return c.Get(L::kPeerAddress);
}

void ResetConnection(TSMTPConnection& c, bool listsOnly) { ResetImage(c.bytes.data(), &c, listsOnly); }

bool CheckDeliveryLoop(const std::string& address, TDeliveryLoopGuard* list) {
  if (!list) return false;
  return list->CheckAndAdd(address);
}

// ---- Delivery utilities ----

void GetRecipientAt(const std::string& list, int index, std::string& item) {
  item = GetFieldByIndex(list, index, ';');
}

void SaveRecipientEnvelope(const TSMTPConnection& c) {
  // not into a queue: the recipient list beside the message (its name + ".dat"), no message data
  WriteRecipientEnvelope(c.Get(L::kMessageFile), c.Get(L::kRecipientCount), c.recipients);
}

bool StripMessageAttachments(const TMessageFilePath& messageFile, const std::string& attachmentName,
                             const std::string& folder) {
  TAttachmentInfo part;
  part.name = attachmentName;
  part.file = MessageFileAsPartFile(messageFile);
  part.messageFile = messageFile;
  part.state = 2;  // infected but removable
  std::vector<TAttachmentInfo> parts{part};
  try {
    NeighbourHooks().StripInfectedAttachments(&parts, true, attachmentName.empty(), folder);
  } catch (...) {
  }
  return true;
}

std::string MDAStatusWord(uint8_t resultCode) {
  switch (resultCode) {
    case 0: return "OK";
    case 1: return "ERROR";
    case 2: return "TOO-DATA";
    case 3: return "CONTENT-FILTER";
    case 4: return "ANTI-VIRUS";
    case 5:
    case 6: return "FILTER";
    case 7: return "SPAM";
    default: return std::string();
  }
}

std::string FormatMDAStatus(const TSMTPConnection& c, uint8_t resultCode, int64_t durationSeconds) {
  std::string first;
  GetRecipientAt(c.recipients, 0, first);
  if (durationSeconds < 0) durationSeconds = 0;
  char duration[32];
  std::snprintf(duration, sizeof duration, "%02lld:%02lld:%02lld", (long long)(durationSeconds / 3600),
                (long long)(durationSeconds / 60 % 60), (long long)(durationSeconds % 60));
  return CutTo("*** " + FormatSenderForLog(c.Get(L::kSender)) + " " + FormatSenderForLog(first) + " " +
                 std::to_string(c.Get(L::kRecipientCount)) + " " + std::to_string(c.Get(L::kMessageSize)) + " " +
                 duration + " " + MDAStatusWord(resultCode) + " " + c.Get(L::kMessageId),
             255);
}

bool ShouldReportToSender(const TSMTPConnection& c) {
  constexpr int32_t kSettingReportToSender = 409;
  switch (ConfigNumber(kSettingReportToSender)) {
    case 1: return false;
    case 2: return IsLocalDomain(GetEmailDomain(c.Get(L::kSender)));
    default: return true;
  }
}

bool IsSMSAddress(const std::string& text) { return text.find("sms:") != std::string::npos; }

// ---- Domain redirects ----

namespace {

// True when the domain has a redirect target and the alias is on its
// redirect user list (";"-separated, compared in capitals).
bool IsDomainRedirectedUser(const uint8_t* domainRecord, const std::string& alias) {
  if (!domainRecord) return false;
  const platform::RecordView record(domainRecord, kDomainSettingsSize);
  if (Trim(TDomainSettings::kRedirectAddress.Get(record)).empty()) return false;
  // ";" and the list, held to the 255 characters of a short string; a
  // closing ";" replaces the last character when there is no room for it.
  std::string users = ";" + Trim(TDomainSettings::kRedirectUsers.Get(record));
  if (users.size() > 255) users.resize(255);
  if (users.back() != ';') {
    if (users.size() == 255) users.pop_back();
    users += ';';
  }
  return UpperCase(users).find(UpperCase(";" + alias + ";")) != std::string::npos;
}

void InstallRedirectedUserHook(TNeighbourHooks& hooks) { hooks.IsDomainRedirectedUser = IsDomainRedirectedUser; }

const bool kRedirectedUserHookInstalled = AddNeighbourHooksInstaller(InstallRedirectedUserHook);

}  // namespace
