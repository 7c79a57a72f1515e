// Delivery by account type. The file is divided into:
//  - the calls of other delivery units (a table tests can replace);
//  - the store-flag conversion table;
//  - the steps of the user handler on the working copy: priority,
//    encryption, the recipient's spam decision;
//  - the user handler and the envelope mode.
#include "delivery/accounts/AccountDelivery.h"

#include <mutex>
#include <vector>

#include "core/AccountSideFiles.h"
#include "core/AddressUnit.h"
#include "core/CommandUnit.h"
#include "core/CommonRoutines.h"
#include "core/FolderSizeUnit.h"
#include "core/MessageFileWriter.h"
#include "core/NeighbourHooks.h"
#include "core/StructureUnit.h"
#include "delivery/accounts/AutoResponder.h"
#include "delivery/accounts/Forwarding.h"
#include "delivery/context/MessageHeaderEdits.h"
#include "delivery/context/SMIMEEncryption.h"
#include "delivery/context/SMTPUnit.h"
#include "delivery/context/SystemVariables.h"
#include "delivery/context/WorkingCopy.h"
#include "delivery/statistics/UserStatistics.h"
#include "delivery/storage/MailboxStorage.h"
#include "foundation/FileUnit.h"
#include "foundation/MimeUnit.h"
#include "foundation/Numbers.h"
#include "foundation/StringUnit.h"
#include "platform/FileSystem.h"
#include "platform/Mutex.h"
#include "platform/Thread.h"

namespace {

using AL = TSMTPConnectionLayout;
using AU = TUserSettings::User;

// Settings read here.
constexpr int32_t kAcctTempFolder = 22;
constexpr int32_t kAcctHonourRequests = 89;    // return receipts, deferred delivery
constexpr int32_t kAcctStatisticsOn = 116;     // user statistics and access stamps
constexpr int32_t kAcctPerRecipientSpam = 188;  // bit 0
constexpr int32_t kAcctAntispamOn = 253;

// Attribute flag bits of a recipient.
constexpr int32_t kAcctFlagEncrypt = 0x01;
constexpr int32_t kAcctFlagPriority = 0x02;
constexpr int32_t kAcctFlagStoreFlags = 0x20;

constexpr char kAcctLogSource[] = "smtp.exe";

// ---- The calls of other units

platform::Mutex& AcctCallsMutex() {
  static platform::Mutex mu;
  return mu;
}

TAccountDeliveryCalls& AcctCallsTable() {
  static TAccountDeliveryCalls calls = DefaultAccountDeliveryCalls();
  return calls;
}

TAccountDeliveryCalls AcctCalls() {
  std::lock_guard<platform::Mutex> g(AcctCallsMutex());
  return AcctCallsTable();
}

void AcctLog(const std::string& text) { WriteServiceLog(CurrentThreadId(), lkError, kAcctLogSource, text); }

// An antispam flag setting: on only when its value reads as exactly 1.
bool AntispamFlag(const char* key) { return TextToInteger(NeighbourHooks().GetAntispamSettingText(key)) == 1; }

// ---- Store flags

// Bit i of a recipient's message-flags value and the store flag it becomes.
constexpr uint32_t kStoreFlagBits[10] = {0x00008, 0x00002, 0x00400, 0x00200, 0x02000,
                                         0x04000, 0x08000, 0x10000, 0x20000, 0x40000};

// ---- Steps of the user handler

// The recipient's address as antispam scope and header lines take it: the
// current RCPT address when set, else the recipient at the current index,
// else the address delivered to.
std::string CurrentRecipientAddress(const TSMTPConnection& c, const std::string& address) {
  std::string rcpt = c.Get(AL::kCurrentRcptAddress);
  if (rcpt.empty()) GetRecipientAt(c.recipients, c.Get(AL::kCurrentRecipient), rcpt);
  return rcpt.empty() ? address : rcpt;
}

void SetPriorityHeader(TWorkingCopy& copy, int32_t priority) {
  copy.Apply([&](std::string& path) {
    return SetMessageHeader(path, "X-Priority: ", std::to_string(priority), false, true);
  });
}

// The header lines an encrypted message keeps: the named fields' first
// values in this order, then every "X-" field as written.
std::string KeptHeaderLines(const platform::ReadOnlyPath& messageFile) {
  static constexpr const char* kKept[] = {"Subject: ", "From: ", "To: ",
                                          "Reply-To: ", "Disposition-Notification-To: ", "Message-Id: "};
  std::string h;
  for (const char* name : kKept) {
    bool found = false;
    const std::string value = ReadHeaderField(messageFile, name, found, hfmFirst, "", "");
    if (found) h += std::string(name) + value + "\r\n";
  }
  bool found = false;
  std::string raw = ReadHeaderField(messageFile, "X-", found, hfmAllRaw, "", "");
  if (found) {
    std::string joined;
    for (char ch : raw)
      if (static_cast<unsigned char>(ch) != 255) joined += ch;
    h += Trim(joined) + "\r\n";
  }
  return h;
}

void EncryptForRecipient(TWorkingCopy& copy, TAccountRecordView account,
                         const std::string& address) {
  const std::string folder = GetMailboxPath(AU::kMailboxPath.Get(account), false, "");
  if (folder.empty()) return;
  const std::string cert = folder + "cert.pem";
  if (!FileExistsByName(cert, false)) return;
  const TMessageFilePath message = copy.Current();
  const std::string headers = KeptHeaderLines(message);
  // Without a temporary folder the name would be relative to the current
  // folder: no output is made then.
  const std::string temp = ConfigText(kAcctTempFolder);
  const std::string out = temp.empty() ? std::string() : MakeUniqueFileName(temp, ".tmp", true);
  if (out.empty()) {
    AcctLog("S/MIME encryption failed, message stored unencrypted for " + address);
    return;
  }
  const bool encrypted = EncryptMessageSMIME(MessageFileForProgram(message), out, {cert}, headers);
  // A failed encryption keeps the message as it was (stored unencrypted):
  // the context never moves to an output that holds no encrypted message.
  if (encrypted && FileExistsByName(out, false)) {
    copy.Adopt(TMessageFileWriter::Adopt(out));
    return;
  }
  if (FileExistsByName(out, false)) DeleteFileTracked(out);
  AcctLog("S/MIME encryption failed, message stored unencrypted for " + address);
}

struct TRecipientSpam {
  bool isSpam = false;
  bool toSpam = false;
};

TRecipientSpam HandleRecipientSpam(TSMTPConnection& c, TWorkingCopy& copy, TAccountRecordView account,
                                   const std::string& address, uint8_t verdict) {
  TRecipientSpam r;
  if (!ConfigOn(kAcctAntispamOn)) return r;
  if (!c.Get(AL::kSpam) && verdict != rvSpam) return r;
  r.isSpam = (ConfigNumber(kAcctPerRecipientSpam) & 1)
                 ? NeighbourHooks().IsAntispamEnabledForUser(CurrentRecipientAddress(c, address), account.data())
                 : true;
  if (verdict == rvGenuine) r.isSpam = false;
  if (r.isSpam && AntispamFlag("SpamBypassIMRoster"))
    r.isSpam = !NeighbourHooks().IsSenderInIMRoster(account.data(), c.Get(AL::kSender));
  const uint8_t mode = AU::kSpamPurge.Get(account);
  if ((AntispamFlag("UseSpamFolder") && mode == 0) || mode == 2) r.toSpam = r.isSpam;
  if (r.isSpam || !AntispamFlag("AddSubject")) return r;
  // Not spam for this recipient: the tag the antispam stage put in front of
  // the Subject comes off.
  r.toSpam = false;
  std::string tag = ExpandSystemVariables(&c, NeighbourHooks().GetAntispamSettingText("AddSubjectString"), true, false);
  bool eightBit = false;
  for (char ch : tag) eightBit = eightBit || static_cast<unsigned char>(ch) >= 128;
  if (eightBit) tag = EncodeHeaderWord(tag, "utf-8", mteQuotedPrintable);
  std::string subject = GetHeaderFromFile(copy.Current(), "Subject: ");
  // Only a Subject that begins with the tag loses it: "Re: [Spam] x" keeps
  // every character it has.
  if (subject.compare(0, tag.size(), tag) == 0) subject = TrimWhiteSpace(subject.substr(tag.size()));
  copy.Apply([&](std::string& path) { return SetMessageHeader(path, "Subject: ", subject, false, false); });
  return r;
}

}  // namespace

TAccountDeliveryCalls DefaultAccountDeliveryCalls() {
  TAccountDeliveryCalls calls;
  calls.forwardToAddressList = ForwardToAddressList;
  calls.copyOrForwardMessage = CopyOrForwardAccountList;
  calls.sendAutoResponse = SendAutoResponse;
  calls.storeMessageInMailbox = [](TSMTPConnection& c, const std::string& address, TAccountRecordView account,
                                   bool toSpam, const std::string& folder, int32_t flags, bool isSpam) {
    return StoreMessageInMailbox(c, address, account, toSpam, folder, flags, isSpam);
  };
  return calls;
}

void SetAccountDeliveryCallsForTest(const TAccountDeliveryCalls& calls) {
  std::lock_guard<platform::Mutex> g(AcctCallsMutex());
  AcctCallsTable() = calls;
}

uint32_t ConvertStoreFlags(uint32_t attributeFlags) {
  uint32_t out = 0;
  for (unsigned bit = 0; bit < 10; ++bit)
    if (attributeFlags & (1u << bit)) out |= kStoreFlagBits[bit];
  return out;
}

THandOn DeliverToUserAccount(TSMTPConnection& c, TAccountRecordView account, const std::string& address,
                          uint8_t verdict) {
  const TAccountDeliveryCalls calls = AcctCalls();
  const size_t index = c.Get(AL::kCurrentRecipient);
  if (ConfigOn(kAcctStatisticsOn)) RecordAccountAccess(account, kAccessReceived, GetSessionPeerAddress(c));
  int64_t flags = 0;
  GetRecipientAttribute(c, index, afFlags, flags);
  const int32_t f = int32_t(flags);

  bool result = true;
  // A store that failed for a recipient its delivery's owner tries again
  // later: the forwards, copies and answer wait for the try that stores
  // the message, so none of them goes twice.
  bool later = false;
  TRecipientSpam spam;
  {
    TWorkingCopy copy(c);
    if (f & kAcctFlagPriority) SetPriorityHeader(copy, (f >> 2) & 7);
    if (f & kAcctFlagEncrypt) EncryptForRecipient(copy, account, address);
    const int32_t storeFlags = (f & kAcctFlagStoreFlags) ? int32_t(ConvertStoreFlags((f >> 6) & 0x3FF)) : 0;
    std::string edits;
    GetRecipientAttribute(c, index, afHeaderEdits, edits);
    if (!edits.empty()) {
      copy.Start();
      const TMessageFilePath before = copy.Current();
      // The edits may make several copies; the one before them stays for
      // the working copy to delete (never the original).
      NeighbourHooks().EditMessageHeaders(c.bytes.data(), edits, false);
      const TMessageFilePath after = copy.Current();
      if (after != before) {
        c.Set(AL::kMessageFile, before);
        copy.Adopt(after);
      }
    }

    if (AU::kRedirect.Get(account)) {
      calls.forwardToAddressList(c, Trim(AU::kRedirectAddress.Get(account)), "", false);
    } else if (!AU::kNoMailboxStore.Get(account)) {
      if (AU::kEnvelopeToHeader.Get(account)) {
        std::string rcpt;
        GetRecipientAt(c.recipients, int(index), rcpt);
        copy.Apply([&](std::string& path) { return InsertMessageHeader(path, "X-Envelope-To: ", rcpt, false); });
      }
      spam = HandleRecipientSpam(c, copy, account, address, verdict);
      const std::string bare = ExtractEmailAddress(address, true);
      // A failed store is a failed delivery for this recipient.
      if (!calls.storeMessageInMailbox(c, bare, account, spam.toSpam, "", storeFlags, spam.isSpam)) {
        AcctLog("Message could not be stored for " + bare);
        result = false;
        later = c.undeliveredOwner != TUndeliveredOwner::None;
      }
    }
    if (later) return result;

    // Deliveries of their own: nothing of theirs is settled by the owner of
    // the message being delivered.
    TUndeliveredOwnerScope own(c, TUndeliveredOwner::None);
    const std::string forward = Trim(AU::kForwardTo.Get(account));
    if (!forward.empty()) calls.forwardToAddressList(c, forward, "<>", false);
    // The expanded copy list goes on whole, however long it grew.
    const std::string copyTo = AU::kCopyTo.Get(account);
    if (!Trim(copyTo).empty())
      calls.copyOrForwardMessage(c, account, address, copy.Current(), ExpandAccountCopyList(c, account, copyTo),
                                 AU::kMailboxType.Get(account), spam.isSpam);
    if (!spam.isSpam && ((AU::kResponder.Get(account) & 3) != 0 || ConfigOn(kAcctHonourRequests)))
      calls.sendAutoResponse(c, account, 1, address);
  }
  return result;
}

THandOn StoreMessageWithEnvelope(TSMTPConnection& c, TAccountRecordView account) {
  const TAccountDeliveryCalls calls = AcctCalls();
  const std::string sender = c.Get(AL::kSender);
  const TMessageFilePath messageFile = c.Get(AL::kMessageFile);
  auto forwardAndCopy = [&] {
    // Deliveries of their own: nothing of theirs is settled by the owner of
    // the message being delivered.
    TUndeliveredOwnerScope own(c, TUndeliveredOwner::None);
    // The joined list is never cut: a cut inside an address would send the
    // message to another one.
    std::string list = Trim(AU::kForwardTo.Get(account));
    if (!list.empty()) list += ";";
    if (AU::kRedirect.Get(account)) list += Trim(AU::kRedirectAddress.Get(account));
    if (sender != "<>" && !list.empty()) calls.forwardToAddressList(c, list, "<>", false);
    const std::string copyTo = AU::kCopyTo.Get(account);
    std::string rcpt;
    GetRecipientAt(c.recipients, c.Get(AL::kCurrentRecipient), rcpt);
    if (!Trim(copyTo).empty())
      calls.copyOrForwardMessage(c, account, rcpt, messageFile, ExpandAccountCopyList(c, account, copyTo),
                                 AU::kMailboxType.Get(account), false);
  };
  // For a recipient its delivery's owner tries again after a failed store,
  // the store comes first and the forwards and copies wait for the try
  // that stores the message; otherwise they come first, as always.
  const bool later = c.undeliveredOwner != TUndeliveredOwner::None;
  if (!later) forwardAndCopy();

  const std::string folder = GetMailboxPath(AU::kMailboxPath.Get(account), false, "");
  bool stored = true;
  if (!folder.empty()) {
    TMessageFileWriter file;
    if (!file.CreateUnique(folder, ".tmp")) {
      stored = false;
    } else {
      std::string rcpt;
      GetRecipientAt(c.recipients, c.Get(AL::kCurrentRecipient), rcpt);
      const std::string head = "From: " + sender + "\r\nTo: " + rcpt + "\r\n";
      const bool written = file.Append(SMTPDataText(head, true)) && file.AppendMessageFile(messageFile);
      if (!file.Close() || !written) {
        TMessageFileWriter::Delete(file.Name());
        stored = false;
      }
    }
    if (!stored) AcctLog("Message could not be stored with its envelope in " + folder);
  }
  if (!later) return true;
  if (stored) forwardAndCopy();
  return stored;
}
