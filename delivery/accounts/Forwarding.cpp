// Sending a message on from inside delivery. The file is divided into:
//  - the calls of other delivery units (replaceable by tests) and small
//    helpers;
//  - the routing of recipients of local domains without an account, with
//    the forward of such a recipient to a list;
//  - forward lists, mixed folder and address lists, and the account rules
//    before a forwarded delivery.
#include "delivery/accounts/Forwarding.h"

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/AccountSideFiles.h"
#include "core/AccountUnit.h"
#include "core/CommandUnit.h"
#include "core/CommonRoutines.h"
#include "core/DirectoryStorage.h"
#include "core/DomainUnit.h"
#include "core/FileBelow.h"
#include "core/FolderSizeUnit.h"
#include "core/NeighbourHooks.h"
#include "core/StructureUnit.h"
#include "core/TextHelpers.h"
#include "delivery/accounts/AccountHandlers.h"
#include "delivery/context/SMTPUnit.h"
#include "delivery/context/SystemVariables.h"
#include "delivery/lists/ListRemoval.h"
#include "delivery/queue/IncomingQueue.h"
#include "delivery/queue/MessageDelivery.h"
#include "delivery/queue/OutgoingQueue.h"
#include "delivery/queue/ServerFolders.h"
#include "delivery/queue/SettleStep.h"
#include "delivery/queue/SystemMessageSender.h"
#include "delivery/storage/MailboxStorage.h"
#include "foundation/FileUnit.h"
#include "foundation/MimeUnit.h"
#include "foundation/StringUnit.h"
#include "platform/FileSystem.h"
#include "platform/Mutex.h"

namespace {

// Settings read here.
constexpr int32_t kForwardArchiveOn = 153;
constexpr int32_t kForwardArchiveMode = 323;  // 0 incoming, 1 incoming and sent, 2 sent only
constexpr int32_t kForwardNoSpamArchive = 548;
constexpr int32_t kForwardCatchAll = 106;
constexpr int32_t kForwardLoopGuard = 194;
constexpr int32_t kForwardSpoolForwards = 486;
constexpr int32_t kForwardMailRoot = 23;

// The nesting limit of generated and forwarded deliveries.
constexpr uint16_t kForwardMaxDepth = 32;
// A single address read from a text setting keeps the short-string cut.
constexpr size_t kForwardAddressCut = 255;

}  // namespace

// ---- Calls of other units, helpers ----

namespace {

using FL = TSMTPConnectionLayout;
using FU = TUserSettings::User;

platform::Mutex g_forwardCallsMutex;
TForwardingCalls g_forwardCalls;

TForwardingCalls ForwardCalls() {
  std::lock_guard<platform::Mutex> g(g_forwardCallsMutex);
  return g_forwardCalls;
}

THandOn ForwardDispatch(TSMTPConnection& c, TAccountRecordView account, const std::string& address, int32_t index) {
  const TForwardingCalls calls = ForwardCalls();
  return calls.dispatchToAccount ? calls.dispatchToAccount(c, account, address, index)
                                 : DispatchToAccount(c, account, address, index);
}

THandOn ForwardQueueLocal(TSMTPConnection& c, bool resetAfter, const std::string& recipients, bool move) {
  const TForwardingCalls calls = ForwardCalls();
  return calls.queueLocalDelivery ? calls.queueLocalDelivery(c, resetAfter, recipients, move)
                                  : QueueLocalDelivery(c, resetAfter, recipients, move);
}

void ForwardSendSMS(TSMTPConnection& c, const std::string& target) {
  const TForwardingCalls calls = ForwardCalls();
  if (calls.sendSMSNotification)
    calls.sendSMSNotification(c, target);
  else
    SendSMSNotification(c, target);
}

void ForwardLog(const std::string& text) { WriteServiceLog(CurrentThreadId(), lkError, "smtp.exe", text); }

// Raises the context's nesting depth for the life of the object.
class TForwardDepth {
public:
  explicit TForwardDepth(TSMTPConnection& c) : c_(c) { c_.Set(FL::kDepth, uint16_t(c_.Get(FL::kDepth) + 1)); }
  ~TForwardDepth() { c_.Set(FL::kDepth, uint16_t(c_.Get(FL::kDepth) - 1)); }
  TForwardDepth(const TForwardDepth&) = delete;
  TForwardDepth& operator=(const TForwardDepth&) = delete;

private:
  TSMTPConnection& c_;
};

// Replaces the context's envelope sender for the life of the object (when
// the override is not empty) and puts the old one back, also on an error.
class TForwardSenderOverride {
public:
  TForwardSenderOverride(TSMTPConnection& c, const std::string& sender) : c_(c), saved_(c.Get(FL::kSender)) {
    active_ = !sender.empty();
    if (active_) c_.Set(FL::kSender, sender);
  }
  ~TForwardSenderOverride() {
    if (active_) c_.Set(FL::kSender, saved_);
  }
  TForwardSenderOverride(const TForwardSenderOverride&) = delete;
  TForwardSenderOverride& operator=(const TForwardSenderOverride&) = delete;

private:
  TSMTPConnection& c_;
  std::string saved_;
  bool active_ = false;
};

// The items of a ";"-list, trimmed, empty ones left out. Lists are never
// cut: a cut inside an address would send mail to another one.
TStringArray ForwardItems(const std::string& list) {
  TStringArray items;
  SplitToArray(list, ';', items, true);
  return items;
}

// The primary alias of an account (the first item of its alias list).
std::string ForwardFirstAlias(TAccountRecordView account) {
  return FirstItem(TUserSettings::kAliases.Get(platform::RecordView(account.data(), account.size())));
}

// A user account in account state 2 counts as no account for forwards.
bool ForwardIsUsable(TAccountRecordView account) {
  const platform::RecordView rec(account.data(), account.size());
  return !(TUserSettings::kType.Get(rec) == kAccountUser && FU::kState.Get(rec) == 2);
}

// The loop guard (setting 194) for a delivery to the account: true when
// the account was already delivered in this run.
bool ForwardAlreadyDelivered(TSMTPConnection& c, TAccountRecordView account, const std::string& domain) {
  return ConfigOn(kForwardLoopGuard) && CheckDeliveryLoop(ForwardFirstAlias(account) + "@" + domain, c.loopGuard);
}

// The catch-all address: the first item of setting 106, one address cut as
// a short string.
std::string ForwardCatchAll() { return CutTo(FirstItem(ConfigText(kForwardCatchAll)), kForwardAddressCut); }

bool ForwardIsAbsolute(const std::string& path) { return !path.empty() && (path[0] == '\\' || path[0] == '/'); }

// True when a component of the path is "..".
bool ForwardHasParentStep(const std::string& path) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find_first_of("\\/", start);
    if (end == std::string::npos) end = path.size();
    if (path.compare(start, end - start, "..") == 0 && end - start == 2) return true;
    start = end + 1;
  }
  return false;
}

// The state DeliverToUnknownLocalUser shares with the forward of an
// unknown recipient to a list.
struct TUnknownRouting {
  TSMTPConnection& c;
  std::string domain;    // the recipient's domain after the alias step
  std::string catchAll;  // setting 106's first item
  THandOn result = true;  // false once a copy was not taken
};

void ForwardUnknownToList(TUnknownRouting& routing, const std::string& list) {
  TSMTPConnection& c = routing.c;
  for (const std::string& item : ForwardItems(list)) {
    const std::string a = ExtractEmailAddress(item, false);
    std::string alias, domain;
    SplitAddressAliasDomain(ExtractEmailAddress(item, true), alias, domain, false);
    if (!IsLocalDomain(domain)) {
      routing.result &= PlaceInOutgoingQueue(c, a, "");
      continue;
    }
    TUserSettings account;
    if (FindAccountByAddress(a, account.bytes, true) && ForwardIsUsable(account.bytes)) {
      if (ForwardAlreadyDelivered(c, account.bytes, domain)) continue;
      if (ApplyRecipientRules(c, account.bytes, a))
        routing.result &= ForwardDispatch(c, account.bytes, a, -1);
      continue;
    }
    if (LowerCase(domain) != LowerCase(routing.domain)) {
      routing.result &= DeliverToUnknownLocalUser(c, alias, domain);
    } else if (!routing.catchAll.empty()) {
      TUserSettings catchAll;
      if (FindAccountByAddress(routing.catchAll, catchAll.bytes, true))
        routing.result &= ForwardDispatch(c, catchAll.bytes, routing.catchAll, -1);
    }
  }
}

// A domain relayed to another host: a new context with the one recipient,
// queued for the relay host; the domain's outgoing archive.
THandOn RelayUnknownRecipient(TSMTPConnection& c, const std::string& address, const std::string& domain,
                           const TDomainSettings& record) {
  THandOn result = false;
  {
    TSMTPConnection n;
    n.Set(FL::kDepth, c.Get(FL::kDepth));
    n.Set(FL::kMessageFile, c.Get(FL::kMessageFile));
    n.Set(FL::kSender, c.Get(FL::kSender));
    n.Set(FL::kMessageId, c.Get(FL::kMessageId));
    n.Set(FL::kListFile, c.Get(FL::kListFile));
    n.Set(FL::kListMessage, c.Get(FL::kListMessage));
    SetMessageRecipients(n, address, false);
    n.Set(FL::kRelay, true);
    n.Set(FL::kRelayHost, FirstItem(TDomainSettings::kDomainValue.Get(record.bytes)));  // cut to 63
    result = PlaceInOutgoingQueue(n, n.recipients, "");
    // The queue may have put a signed copy in place of the file.
    c.Set(FL::kMessageFile, n.Get(FL::kMessageFile));
    ResetConnection(n, true);
  }
  const int64_t mode = ConfigNumber(kForwardArchiveMode);
  if (ConfigOn(kForwardArchiveOn) && (mode == 1 || mode == 2) &&
      !(c.Get(FL::kSpam) && ConfigOn(kForwardNoSpamArchive)))
    ArchiveMessageCopy(c.Get(FL::kMessageFile), ConfigText(kForwardMailRoot) + domain + "\\_outgoing\\", false, "");
  return result;
}

}  // namespace

// ---- Recipients of local domains without an account ----

namespace {

THandOn RouteUnknownRecipient(TSMTPConnection& c, const std::string& alias, const std::string& domainName) {
  TUnknownRouting routing{c, domainName, ForwardCatchAll()};

  // A domain without a record reads as all zero: a standard domain, action 0.
  TDomainSettings record;
  if (!LoadDomainByName(routing.domain, record.bytes)) record = TDomainSettings{};
  uint8_t type = TDomainSettings::kDomainType.Get(record.bytes);
  if (type == 2) {  // an alias domain: its target's settings, one step only
    routing.domain = TDomainSettings::kDomainValue.Get(record.bytes);
    if (!LoadDomainByName(routing.domain, record.bytes)) record = TDomainSettings{};
    type = TDomainSettings::kDomainType.Get(record.bytes);
  }
  const std::string& domain = routing.domain;

  switch (type) {
    case 0:
    case 2:
      if (NeighbourHooks().IsDomainRedirectedUser(record.bytes.data(), alias)) {
        ForwardUnknownToList(routing, Trim(TDomainSettings::kRedirectAddress.Get(record.bytes)));
      } else if (TDomainSettings::kUnknownAction.Get(record.bytes) == 1) {
        ForwardUnknownToList(routing, Trim(TDomainSettings::kForwardAddress.Get(record.bytes)));
      } else {
        TUserSettings account;
        if (TDomainSettings::kUnknownAction.Get(record.bytes) == 0 && !routing.catchAll.empty() &&
            FindAccountByAddress(routing.catchAll, account.bytes, true))
          routing.result = ForwardDispatch(c, account.bytes, routing.catchAll, -1);
        // The member is gone whoever took the message.
        if (c.Get(FL::kListMessage)) AddListRemovalAddresses(c, alias + "@" + domain);
      }
      break;
    case 1: {
      TUserSettings account;
      const int32_t count = ReadAccountByIndexReal(domain, account.bytes, 0);
      if (count < 0) {
        // An account store that cannot be read is not an empty domain.
        ForwardLog("Accounts of " + domain + " cannot be read: " + alias + "@" + domain + " not delivered");
        routing.result = false;
      } else if (count > 0) {
        routing.result = ForwardDispatch(c, account.bytes, ForwardFirstAlias(account.bytes) + "@" + domain, -1);
      }
      break;
    }
    case 3:
    case 4:
      routing.result = RelayUnknownRecipient(c, alias + "@" + domain, domain, record);
      break;
    default:
      break;
  }
  return routing.result;
}

}  // namespace

THandOn DeliverToUnknownLocalUser(TSMTPConnection& c, const std::string& alias, const std::string& domain) {
  if (c.Get(FL::kDepth) >= kForwardMaxDepth) return true;
  TForwardDepth depth(c);
  try {
    return RouteUnknownRecipient(c, alias, domain);
  } catch (...) {
    ForwardLog("Routing of " + alias + "@" + domain + " failed");
    return false;
  }
}

// ---- Forward lists ----

namespace {

// Sends the message on to each item: notification targets, local accounts
// (through their rules), unknown local recipients, the outgoing queue. An
// item a message value filled is mail only: never a gateway request. The
// items that did not take it are settled at the end.
void ForwardToItems(TSMTPConnection& c, const std::vector<TRecipientItem>& items, const std::string& senderOverride) {
  std::vector<std::string> notTaken;
  // A local store that fails is the forward's to settle: the recipient's
  // own forwards and copies wait for the try that stores it.
  TUndeliveredOwnerScope owner(c, TUndeliveredOwner::Maker);
  for (const TRecipientItem& entry : items) {
    const std::string& item = entry.text;
    THandOn taken = true;
    try {
      const std::string a = ExtractEmailAddress(item, false);
      if (a == "<>") continue;
      std::string alias, domain;
      SplitAddressAliasDomain(ExtractEmailAddress(item, true), alias, domain, false);
      if (!entry.fromMessage && a.find("xmpp:") != std::string::npos) {
        SendIMNotification(c, a, "", false);
      } else if (!entry.fromMessage && a.find("sms:") != std::string::npos) {
        ForwardSendSMS(c, a);
      } else if (IsLocalDomain(domain)) {
        TUserSettings account;
        if (FindAccountByAddress(a, account.bytes, true)) {
          if (!ForwardIsUsable(account.bytes) || ForwardAlreadyDelivered(c, account.bytes, domain)) continue;
          if (ApplyRecipientRules(c, account.bytes, a)) taken = ForwardDispatch(c, account.bytes, a, -1);
        } else {
          taken = DeliverToUnknownLocalUser(c, alias, domain);
        }
      } else if (!domain.empty()) {
        TForwardSenderOverride sender(c, senderOverride);
        taken = PlaceInOutgoingQueue(c, a, "");
      }
      if (!taken) notTaken.push_back(a);
    } catch (...) {
      // An error ends this item only.
      ForwardLog("Forward to " + item + " failed");
      const std::string a = ExtractEmailAddress(item, false);
      if (a != "<>" && !a.empty()) notTaken.push_back(a);
    }
  }
  if (!SettleNotTaken(c, notTaken)) {
    // The message the forward was made from stays whole: a later try
    // makes the forward again.
    c.keptWhole = true;
    ForwardLog("Forward to " + CutTo(notTaken.front(), 255) +
               " could be neither queued again nor reported: the message is kept whole");
  }
}

}  // namespace

void ForwardToAddressList(TSMTPConnection& c, const std::string& given, const std::string& senderOverride,
                          bool direct) {
  if (given.empty()) return;
  if (ConfigOn(kForwardSpoolForwards) && !direct) {
    // A forward that cannot be spooled is made again by a later try.
    if (!ForwardQueueLocal(c, false, given, false)) {
      c.keptWhole = true;
      ForwardLog("Forward to " + CutTo(given, 255) + " could not be spooled: the message is kept whole");
    }
    return;
  }
  // The list is split into its items before anything is expanded (without
  // includes); a value fills one item and never adds one. The list is never
  // cut afterwards.
  ForwardToItems(c, ExpandRecipientItems(&c, given, true, nullptr, false, "Forward"), senderOverride);
}

namespace {

// holderFolder: the account's own mailbox folder when the list is an
// account holder's (every folder item judged by HolderMayWriteInto).
void CopyOrForwardList(TSMTPConnection* c, const TAccountRecordView* account, const TMessageFilePath& messageFile,
                       const std::string& list, uint8_t mailboxType, bool spam,
                       const std::string* holderFolder = nullptr) {
  const std::string extension = mailboxType == 1 || mailboxType == 2 ? ".imap" : ".tmp";
  // Each item expanded on its own through the one recipient routine: a
  // value fills one item's address or folder name, never adds an item,
  // never turns an address into a folder, and never makes a folder
  // absolute. Without a context nothing is expanded.
  std::vector<TRecipientItem> forward;  // never cut
  for (const TRecipientItem& item : ExpandRecipientItems(c, list, true, account, true, "Copy or forward")) {
    const std::string a = ExtractEmailAddress(item.text, true);
    if (a.empty()) continue;
    if (a.find('\\') == std::string::npos) {
      forward.push_back({a, item.fromMessage});
      continue;
    }
    // Message values never place a copy outside the mail root: no ".."
    // step, and an absolute folder only where the list has one.
    const std::string folder = GetMailboxPath(a, false, "");
    if (ForwardHasParentStep(a) || (!ForwardIsAbsolute(a) && !IsWithinMailRoot(folder))) {
      ForwardLog("Copy to folder " + a + " refused: outside the mail root");
      continue;
    }
    // The holder's own text places a copy only where the holder may write:
    // never into another account's mailbox or a folder the server owns.
    const std::optional<TCopyFolder> target =
        holderFolder ? HolderCopyFolder(folder, *holderFolder, MailRoot(), ServerOwnedFolders())
                     : AdministratorCopyFolder(folder);
    if (!target) {
      ForwardLog("Copy to folder " + CutTo(a, 255) + " refused: not the account's own folder nor one it may write");
      continue;
    }
    // A folder copy has no recipient to queue again for: its failure is
    // named in the log.
    if (!CopyMessageToFolder(messageFile, *target, "", true, extension, spam))
      ForwardLog("Copy to folder " + CutTo(a, 255) + " could not be stored");
  }
  if (forward.empty()) return;
  if (c) {
    ForwardToItems(*c, forward, "");
    return;
  }
  TSMTPConnection n;
  n.Set(FL::kSender, std::string("<>"));
  n.Set(FL::kMessageFile, messageFile);
  n.Set(FL::kMessageId, GenerateMessageID());
  // An address a value filled goes as mail only.
  for (const TRecipientItem& item : forward) n.addressedFromMessage = n.addressedFromMessage || item.fromMessage;
  std::string forwardList;
  for (const TRecipientItem& item : forward) forwardList += item.text + ";";
  // The recipients the copy does not reach are settled by the walk.
  static_cast<void>(DeliverMadeMessage(n, TMadeMark::About(messageFile, ""), forwardList, false, true, nullptr, "Copy"));  // settled by: the made message
  ResetConnection(n, true);
}

}  // namespace

void CopyOrForwardMessage(TSMTPConnection* c, const TMessageFilePath& messageFile, const std::string& list,
                          uint8_t mailboxType, bool spam) {
  if (list.empty()) return;
  try {
    CopyOrForwardList(c, nullptr, messageFile, list, mailboxType, spam);
  } catch (...) {
    ForwardLog("Copy or forward of " + messageFile.FileName() + " failed");
  }
}

void CopyOrForwardAccountList(TSMTPConnection& c, TAccountRecordView account, const std::string& address,
                              const TMessageFilePath& messageFile, const std::string& list, uint8_t mailboxType,
                              bool spam) {
  if (list.empty()) return;
  try {
    // An account without a folder of its own may write into none of the
    // mail root's.
    const std::string own = GetSafeAccountFolder(account, ExtractEmailAddress(address, true));
    CopyOrForwardList(&c, nullptr, messageFile, list, mailboxType, spam, &own);
  } catch (...) {
    ForwardLog("Copy or forward of " + messageFile.FileName() + " failed");
  }
}

std::string ExpandAccountCopyList(TSMTPConnection& c, TAccountRecordView account, const std::string& list) {
  return RecipientItemsText(ExpandRecipientItems(&c, list, true, &account, true, "Copy list"), true);
}

bool ApplyRecipientRules(TSMTPConnection& c, TAccountRecordView account, const std::string& address) {
  const std::string domain = GetEmailDomain(ExtractEmailAddress(address, true));
  const platform::RecordView rec(account.data(), account.size());
  if (TUserSettings::kType.Get(rec) == kAccountUser && !CheckAccountQuota(account, 0, address, domain)) return false;
  const size_t index = c.Get(FL::kCurrentRecipient);
  ClearRecipientAttribute(c, index, afFolder);
  ClearRecipientAttribute(c, index, afHeaderEdits);
  ClearRecipientAttribute(c, index, afFlags);
  return NeighbourHooks().ApplyAccountRules(c.bytes.data(), account.data(), domain, int32_t(index), true, "");
}

void SetForwardingCallsForTest(TForwardingCalls calls) {
  std::lock_guard<platform::Mutex> g(g_forwardCallsMutex);
  g_forwardCalls = std::move(calls);
}
