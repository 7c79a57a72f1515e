// The delivery entry and recipient processing. In order: the replaceable
// routines (the test handler of DeliverMessage, the local routing of tests),
// the recipient list of a context, the walk over its recipients with the
// steps around it (sender statistics and copies, the outgoing queue, the
// archive copies, the message file at the end), and the entry.
#include "delivery/queue/MessageDelivery.h"

#include <algorithm>
#include <functional>
#include <mutex>
#include <optional>

#include "core/AccountRecord.h"
#include "core/AccountSideFiles.h"
#include "core/AccountUnit.h"
#include "core/CommandUnit.h"
#include "core/CommonRoutines.h"
#include "core/DomainUnit.h"
#include "core/FolderSizeUnit.h"
#include "core/MatchBounds.h"
#include "core/MessageFileWriter.h"
#include "core/StructureUnit.h"
#include "core/TextHelpers.h"
#include "delivery/accounts/AccountHandlers.h"
#include "delivery/accounts/Forwarding.h"
#include "delivery/context/AddressListFiles.h"
#include "delivery/context/SMTPUnit.h"
#include "delivery/context/SystemVariables.h"
#include "delivery/queue/EntryJournal.h"
#include "delivery/queue/IncomingQueue.h"
#include "delivery/queue/OutgoingQueue.h"
#include "delivery/queue/QueuePathText.h"
#include "delivery/queue/SettleStep.h"
#include "delivery/queue/SystemMessageSender.h"
#include "delivery/queue/SystemMessages.h"
#include "delivery/statistics/UserStatistics.h"
#include "delivery/storage/MailboxStorage.h"
#include "foundation/MD5.h"
#include "foundation/MimeUnit.h"
#include "foundation/StringUnit.h"
#include "platform/Mutex.h"

namespace {

using L = TSMTPConnectionLayout;
using U = TUserSettings::User;

// Configuration settings read here.
constexpr int32_t kEntryQueuedDelivery = 486;
constexpr int32_t kEntryLoopGuard = 194;
constexpr int32_t kEntryUserStatistics = 116;
constexpr int32_t kEntryLocalExternal = 198;
constexpr int32_t kEntryArchiveOn = 153;
constexpr int32_t kEntryArchiveMode = 323;
constexpr int32_t kEntryArchiveNoSpam = 548;
constexpr int32_t kEntryMailRoot = 23;

constexpr const char* kEntryExternalBypassFile = "externalbypass.dat";
constexpr const char* kEntrySentFolder = "~sent\\";
constexpr const char* kEntryOutgoingArchive = "_outgoing\\";

// One address of the recipient list is a string[255].
constexpr size_t kEntryAddressLimit = 255;
// The recipient count is a 16-bit field: a list never holds more.
constexpr size_t kEntryMaxRecipients = 65535;

platform::Mutex g_deliverMutex;
TDeliverMessageHandler g_deliverHandler;
TLocalRecipientRouting g_routing;

// The routing in force for one walk (the real routines where no test
// replaced them).
TLocalRecipientRouting CurrentRouting() {
  TLocalRecipientRouting routing;
  {
    std::lock_guard<platform::Mutex> g(g_deliverMutex);
    routing = g_routing;
  }
  if (!routing.dispatch) routing.dispatch = DispatchToAccount;
  if (!routing.unknown) routing.unknown = DeliverToUnknownLocalUser;
  return routing;
}

TAccountRecordView SenderAccount(const TSMTPConnection& c) {
  return TAccountRecordView(c.bytes.data() + L::kSenderAccount.offset, kUserSettingsSize);
}

bool SenderIsUser(const TSMTPConnection& c) {
  return c.Get(L::kSenderAccountLoaded) && TUserSettings::kType.Get(SenderAccount(c)) == kAccountUser;
}

// The items of a ";"-list one after the other, each trimmed: item i is what
// GetRecipientAt gives for i, without reading the list from its start again
// for every index (a long list would cost in proportion to its square).
class TListCursor {
public:
  explicit TListCursor(std::string list) : list_(std::move(list)) {}
  std::string Next() {
    if (pos_ > list_.size()) return {};
    size_t end = list_.find(';', pos_);
    if (end == std::string::npos) end = list_.size();
    std::string item = Trim(std::string_view(list_).substr(pos_, end - pos_));
    pos_ = end + 1;
    return item;
  }

private:
  std::string list_;
  size_t pos_ = 0;
};

// The loop guard of one walk: installed into the context while the walk
// runs (nested handlers reach it there), the earlier one put back after.
class TLoopGuardScope {
public:
  TLoopGuardScope(TSMTPConnection& c, bool on) : c_(c), earlier_(c.loopGuard), on_(on) {
    if (on_) c_.loopGuard = &guard_;
  }
  ~TLoopGuardScope() {
    if (on_) c_.loopGuard = earlier_;
  }
  TLoopGuardScope(const TLoopGuardScope&) = delete;
  TLoopGuardScope& operator=(const TLoopGuardScope&) = delete;
  TDeliveryLoopGuard* Guard() { return on_ ? &guard_ : nullptr; }

private:
  TSMTPConnection& c_;
  TDeliveryLoopGuard* earlier_;
  TDeliveryLoopGuard guard_;
  bool on_;
};

// The sender's statistics and access stamp.
void CountSender(TSMTPConnection& c, const std::string& senderOverride) {
  if (!ConfigOn(kEntryUserStatistics) || !c.Get(L::kSenderAccountLoaded)) return;
  TUserStatRecord delta;
  delta.sentMessages = 1;
  delta.sentBytes = c.Get(L::kMessageSize);
  const std::string sender = senderOverride.empty() ? c.Get(L::kSender) : senderOverride;
  TUserSettings account;
  const TAccountRecordView held = SenderAccount(c);
  std::copy(held.begin(), held.end(), account.bytes.begin());
  AddUserStatistics(ExtractEmailAddress(sender, true), account, delta);
  RecordAccountAccess(SenderAccount(c), kAccessSent, c.Get(L::kPeerAddress));
}

// The copies the sender's account asks for on every message it sends.
void CopyForSender(TSMTPConnection& c) {
  if (!SenderIsUser(c)) return;
  const TAccountRecordView account = SenderAccount(c);
  if (TUserSettings::kAliases.Get(account).empty()) return;
  const std::string list = U::kSentCopyTo.Get(account);
  if (list.empty()) return;
  CopyOrForwardAccountList(c, account, c.Get(L::kSender), c.Get(L::kMessageFile), ExpandAccountCopyList(c, account, list),
                           U::kMailboxType.Get(account), false);
}

// The archive copies of sent and relayed mail.
void ArchiveSent(TSMTPConnection& c) {
  if (!ConfigOn(kEntryArchiveOn)) return;
  const int64_t mode = ConfigNumber(kEntryArchiveMode);
  if (mode != 1 && mode != 2) return;
  if (!c.Get(L::kSenderDomainLocal)) return;
  if (c.Get(L::kSpam) && ConfigOn(kEntryArchiveNoSpam)) return;
  const TMessageFilePath file = c.Get(L::kMessageFile);
  if (SenderIsUser(c)) {
    const TAccountRecordView account = SenderAccount(c);
    const std::string box = GetMailboxPath(U::kMailboxPath.Get(account), false, "");
    // A user without a mailbox path has no "~sent" folder (the empty path
    // would make the folder relative to the process).
    if (box.empty()) return;
    ArchiveMessageCopy(file, box + kEntrySentFolder, U::kMailboxType.Get(account) != 0, c.Get(L::kSenderArchive));
  } else {
    ArchiveMessageCopy(file, ConfigText(kEntryMailRoot) + kEntryOutgoingArchive, false, "");
  }
}

// Steps 3 to 11 of the walk for a context in state 4. The recipients the
// walk did not reach are settled by the context's owner (the settle step);
// with deleteAfter the message file goes only once they are.
// An edited copy (the message file writer made it) put in place of the
// message it was made from (system names), the folder totals with it.
void PutEditedCopyInPlace(const TMessageFilePath& copy, const TMessageFilePath& target) {
  int64_t size = 0, missing = 0, replaced = 0, newCount = 1;
  // not into a queue: sizes and folder totals only; the move is the writer's
  const std::string& copyName = TQueuePathText::Text(copy);
  const std::string& targetName = TQueuePathText::Text(target);  // not into a queue: as above
  GetFileSizeOrMissing(copyName, size, missing);
  GetFileSizeOrMissing(targetName, replaced, newCount);
  if (TMessageFileWriter::MoveOver(copy, target) != 0) return;
  AdjustFolderSizeForFile(copyName, -size, -1);
  AdjustFolderSizeForFile(targetName, size - replaced, newCount);
}

bool WalkRecipients(TSMTPConnection& c, bool deleteAfter, const std::string& senderOverride) {
  bool r = true;
  c.localDelivered = 0;
  TLoopGuardScope loop(c, ConfigOn(kEntryLoopGuard));
  std::string outgoing;
  std::vector<uint16_t> outgoingIndex;  // the recipient index of each item of outgoing
  TDeliveryOutcome outcome;
  const TMessageFilePath firstPath = c.Get(L::kMessageFile);
  // A queue entry put back after a failed try: the sender's statistics,
  // copies and archive copies were made on the first try.
  const bool laterTry = c.undeliveredOwner == TUndeliveredOwner::Queue &&
                        (c.Get(L::kQueueTries) & L::kQueueTriesStagesRan) != 0;

  if (!laterTry) {
    try {
      CountSender(c, senderOverride);
    } catch (...) {
    }
    try {
      CopyForSender(c);
    } catch (...) {
    }
  }

  const TLocalRecipientRouting routing = CurrentRouting();
  const bool localExternal = ConfigOn(kEntryLocalExternal);
  std::optional<bool> bypassed;  // externalbypass.dat, matched once for the message
  int32_t doneBefore = 0;        // recipients an earlier try of the queue entry handed on
  const uint16_t count = c.Get(L::kRecipientCount);
  TListCursor cursor(c.recipients);
  for (uint16_t i = 0; i < count; ++i) {
    const std::string item = cursor.Next();
    // The guard covers one recipient: an error ends that recipient only,
    // so the others, the queue, the archive and the file steps still run.
    try {
      int64_t verdict = 0;
      GetRecipientAttribute(c, i, afVerdict, verdict);
      if (verdict == rvDrop || verdict == rvHeld) continue;
      if (item.empty()) continue;  // names no one
      const std::string a = item.substr(0, kEntryAddressLimit);
      std::string alias, domain;
      SplitAddressAliasDomain(a, alias, domain, false);
      bool local = IsLocalDomain(domain);
      if (local && localExternal) {
        if (!bypassed) bypassed = MatchAddressListFile(c, GetConfigDir() + kEntryExternalBypassFile, "", "");
        local = !*bypassed;
      }
      std::string notify;
      GetRecipientAttribute(c, i, afNotify, notify);
      if (!local) {
        outgoing += a + (notify.empty() ? std::string() : " NOTIFY=" + UpperCase(notify)) + ";";
        outgoingIndex.push_back(i);
        continue;
      }
      c.Set(L::kCurrentRecipient, i);
      // A recipient an earlier try of the queue entry already handed on
      // (or settled) is left alone: it has its copy.
      const TEntryTarget target(a);
      if (target.Done()) {
        ++doneBefore;
        continue;
      }
      // Whether this recipient's own delivery keeps the message whole.
      const bool keptBefore = c.keptWhole;
      c.keptWhole = false;
      TUserSettings account;
      THandOn ok = false;
      if (FindAccountByAddress(a, account.bytes, true) &&
          !(TUserSettings::kType.Get(account.bytes) == kAccountUser && U::kState.Get(account.bytes) == 2)) {
        if (CheckDeliveryLoop(FirstItem(TUserSettings::kAliases.Get(account.bytes)) + "@" + domain, loop.Guard()))
          continue;
        ok = routing.dispatch(c, account.bytes, a, int32_t(i));
      } else {
        ok = routing.unknown(c, alias, domain);
      }
      r = ok && r;
      if (ok) ++c.localDelivered;
      else outcome.undelivered.push_back(i);
      // Taken, unless something below it could not be settled and keeps
      // the message whole: a later try goes through it again.
      if (ok && !c.keptWhole) target.Record(TTargetOutcome::Taken);
      c.keptWhole = c.keptWhole || keptBefore;
      // A success report only for a recipient whose delivery answered true.
      if (ok && !notify.empty() && LowerCase(notify).find("success") != std::string::npos)
        SendSuccessNotification(c, true, a, "");
    } catch (...) {
      r = false;
      outcome.undelivered.push_back(i);
    }
  }

  if (!outgoing.empty()) {
    std::vector<size_t> notPlaced;
    try {
      const THandOn placed = PlaceInOutgoingQueue(c, outgoing, senderOverride, nullptr, &notPlaced);
      // Handed on for (some of) its remote recipients.
      if (notPlaced.size() < outgoingIndex.size()) ++c.localDelivered;
      r = placed && r;
    } catch (...) {
      r = false;
      notPlaced.clear();
      for (size_t k = 0; k < outgoingIndex.size(); ++k) notPlaced.push_back(k);
    }
    for (const size_t k : notPlaced)
      if (k < outgoingIndex.size()) outcome.undelivered.push_back(outgoingIndex[k]);
  }
  if (!laterTry) {
    try {
      ArchiveSent(c);
    } catch (...) {
    }
  }
  const TMessageFilePath current = c.Get(L::kMessageFile);
  outcome.reached = c.localDelivered > 0 || doneBefore > 0;
  if (deleteAfter) {
    SettleMessage(c, outcome, current);
  } else if (c.undeliveredOwner != TUndeliveredOwner::None && !SettleMessage(c, outcome, TMessageFilePath())) {
    // The maker keeps its file: recipients that could be neither queued
    // again nor reported are named in the log.
    WriteServiceLog(CurrentThreadId(), lkSMTP, "SYSTEM",
                    "MDA Message id " + c.Get(L::kMessageId) + " could not be settled for every recipient", 1);
  }
  if (!deleteAfter && current != firstPath) {
    // A handler left the context on an edited copy: it takes the first name.
    PutEditedCopyInPlace(current, firstPath);
    c.Set(L::kMessageFile, firstPath);
  }
  return r;
}

THandOn BuiltInDeliverMessage(TSMTPConnection& context, const std::string& recipients, bool deleteAfter, bool direct) {
  // A reply or report addressed from a message goes out as mail: an address
  // the message chose never reaches a notification gateway.
  SetMessageRecipients(context, recipients, !context.addressedFromMessage);
  return ProcessRecipients(context, deleteAfter, true, "", direct);
}

}  // namespace

void SetMessageRecipients(TSMTPConnection& c, const std::string& recipients, bool notifyTargets) {
  c.Set(L::kDsnReturn, std::string());
  c.Set(L::kKeep, false);
  c.Set(L::kDsnEnvelopeId, std::string());
  c.recipients.clear();
  c.attributes.clear();
  c.Set(L::kRecipientCount, uint16_t(0));
  // The whole list is taken, however long: a list cut at a fixed length
  // would end inside an address and send mail to another one.
  size_t count = 0;
  for (size_t start = 0; start <= recipients.size();) {
    size_t end = recipients.find(';', start);
    if (end == std::string::npos) end = recipients.size();
    const std::string a = ExtractEmailAddress(std::string_view(recipients).substr(start, end - start), false);
    start = end + 1;
    if (notifyTargets && a.find("xmpp:") != std::string::npos) {
      SendIMNotification(c, a, "", false);
      continue;
    }
    if (notifyTargets && a.find("sms:") != std::string::npos) {
      SendSMSNotification(c, a);
      continue;
    }
    if (a == "<>" || count == kEntryMaxRecipients) continue;
    c.recipients += a + ";";
    ++count;
  }
  c.Set(L::kRecipientCount, uint16_t(count));
  c.Set(L::kState, uint8_t(4));
}

THandOn ProcessRecipients(TSMTPConnection& context, bool deleteAfter, bool resetAfter, const std::string& senderOverride,
                       bool direct) {
  bool r = true;
  // The recipients' rules and conditions note their stopped matches in the
  // message's record: the run's (the pipeline, a queue entry's try, a
  // list's distribution), or the walk's own when called outside one.
  TMatchBoundScope matchBounds;
  try {
    if (context.Get(L::kState) == 4) {
      if (ConfigOn(kEntryQueuedDelivery) && !direct) {
        // A spool an earlier try of the queue entry made is not made again:
        // its message is settled as handed on.
        const TEntryTarget step("#spool:" + StepDigest(LowerCase(context.recipients)));
        if (step.Done()) {
          SettleMessage(context, TDeliveryOutcome(), deleteAfter ? context.Get(L::kMessageFile) : TMessageFilePath());
          if (resetAfter) ResetConnection(context, false);
          return true;
        }
        // The queue takes the whole work over, the reset included; a spool
        // that failed is a delivery that failed, and reached no one: a
        // message with an owner stays whole.
        const THandOn spooled = QueueLocalDelivery(context, resetAfter, "", deleteAfter);
        if (spooled) step.Record(TTargetOutcome::Taken);
        if (!spooled && context.undeliveredOwner != TUndeliveredOwner::None) context.keptWhole = true;
        return spooled;
      }
      r = WalkRecipients(context, deleteAfter, senderOverride);
    }
  } catch (...) {
  }
  if (resetAfter) ResetConnection(context, false);
  return r;
}

THandOn DeliverMessage(TSMTPConnection& context, const std::string& recipients, bool deleteAfter, bool direct) {
  TDeliverMessageHandler handler;
  {
    std::lock_guard<platform::Mutex> g(g_deliverMutex);
    handler = g_deliverHandler;
  }
  if (handler) return handler(context, recipients, deleteAfter, direct);
  return BuiltInDeliverMessage(context, recipients, deleteAfter, direct);
}

void SetDeliverMessageForTest(TDeliverMessageHandler handler) {
  std::lock_guard<platform::Mutex> g(g_deliverMutex);
  g_deliverHandler = std::move(handler);
}

void SetLocalRecipientRoutingForTest(TLocalRecipientRouting routing) {
  std::lock_guard<platform::Mutex> g(g_deliverMutex);
  g_routing = std::move(routing);
}
