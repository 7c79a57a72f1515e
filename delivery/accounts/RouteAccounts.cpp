// The handler of static route accounts: re-addresses the message by the
// account's route, through a second context so the routed delivery leaves
// the first one as it was. The file is divided into:
//  - the condition calls (a table tests can replace) and the condition;
//  - the guard that keeps a route account from delivering to itself;
//  - the handler.
#include "delivery/accounts/RouteAccounts.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "core/AccountRecord.h"
#include "core/AccountUnit.h"
#include "core/CommandUnit.h"
#include "core/CommonRoutines.h"
#include "core/NeighbourHooks.h"
#include "delivery/accounts/AccountHandlers.h"
#include "delivery/accounts/Forwarding.h"
#include "delivery/context/SMTPUnit.h"
#include "delivery/context/SystemVariables.h"
#include "delivery/context/WorkingCopy.h"
#include "delivery/queue/MessageDelivery.h"
#include "delivery/queue/OutgoingQueue.h"
#include "delivery/queue/SettleStep.h"
#include "foundation/MimeUnit.h"
#include "foundation/StringUnit.h"
#include "platform/FileSystem.h"
#include "platform/Mutex.h"

namespace {

using RL = TSMTPConnectionLayout;
using RA = TUserSettings::Route;

// Route modes (account setting 192).
constexpr uint8_t kRouteToAddress = 0;
constexpr uint8_t kRouteToDomain = 1;
constexpr uint8_t kRouteToRelayHost = 2;
constexpr uint8_t kRouteDrop = 3;
constexpr uint8_t kRouteLocal = 4;

// Condition modes (account setting 195); any other value always applies.
constexpr uint8_t kRouteConditionFile = 0;
constexpr uint8_t kRouteConditionExternal = 1;

// A single address is held as a short string: a longer one is cut.
constexpr size_t kRouteAddressLimit = 255;

// ---- The condition

platform::Mutex& RouteCallsMutex() {
  static platform::Mutex mu;
  return mu;
}

TRouteConditionCalls& RouteCallsTable() {
  static TRouteConditionCalls calls;
  return calls;
}

bool RouteConditionHolds(TSMTPConnection& c, TAccountRecordView account) {
  const TRouteConditionCalls calls = RouteConditionCalls();
  switch (RA::kConditionMode.Get(account)) {
    case kRouteConditionFile: {
      std::string file;
      ResolveConfigPath(RA::kFilterFile.Get(account), "", file, false);
      // A missing or empty condition file holds nothing back, so no filter
      // is looked for in it.
      platform::FileInfo info;
      if (file.empty() || platform::GetFileInfo(file, false, info) != 0 || info.isDir || info.size == 0) return true;
      return calls.firstFilterHolds(c, file);
    }
    case kRouteConditionExternal:
      return calls.externalFilter(c, RA::kExternalFilterKind.Get(account), RA::kExternalFilter.Get(account));
    default:
      return true;
  }
}

// ---- The guard against delivering to itself

// The records of the route accounts whose own address this thread is
// delivering locally (mode 4) right now.
thread_local std::vector<TUserSettings> t_routesDeliveringLocally;

bool RouteSameAccount(TAccountRecordView a, TAccountRecordView b) { return std::equal(a.begin(), a.end(), b.begin()); }

bool RouteDeliveringLocally(TAccountRecordView account) {
  for (const TUserSettings& r : t_routesDeliveringLocally)
    if (RouteSameAccount(r.bytes, account)) return true;
  return false;
}

class TRouteLocalScope {
public:
  explicit TRouteLocalScope(TAccountRecordView account) {
    TUserSettings r;
    std::copy(account.begin(), account.end(), r.bytes.begin());
    t_routesDeliveringLocally.push_back(r);
  }
  ~TRouteLocalScope() { t_routesDeliveringLocally.pop_back(); }
  TRouteLocalScope(const TRouteLocalScope&) = delete;
  TRouteLocalScope& operator=(const TRouteLocalScope&) = delete;
};

// ---- The handler's steps

// The address the route leads to; empty for modes without one.
std::string RouteTarget(const TSMTPConnection& c, TAccountRecordView account, const std::string& address) {
  const std::string target = RA::kTarget.Get(account);
  std::string d;
  switch (RA::kMode.Get(account)) {
    case kRouteToAddress:
      d = target;
      break;
    case kRouteToDomain: {
      const std::string to = DecodeHeaderWords(GetHeaderFromFile(c.Get(RL::kMessageFile), "To: "), hdmUtf8, false);
      d = GetEmailLocalPart(to) + "@" + target;
      break;
    }
    case kRouteToRelayHost:
    case kRouteLocal:
      d = address;
      break;
    default:
      break;  // no recipient
  }
  return d.substr(0, kRouteAddressLimit);
}

// The own address delivered locally (mode 4): the account the address
// finds, else the routing of its domain for unknown recipients. False when
// that delivery did not take it.
THandOn RouteDeliverLocally(TSMTPConnection& n, TAccountRecordView account, const std::string& address) {
  std::string alias, domain;
  SplitAddressAliasDomain(address, alias, domain, false);
  // Whatever this delivery reaches, the route account itself must not route
  // the message again: it would only repeat the copies and the queued own
  // address until the nesting limit.
  TRouteLocalScope scope(account);
  TUserSettings found;
  if (FindAccountByAddress(address, found.bytes, true) &&
      !(TUserSettings::kType.Get(found.bytes) == kAccountUser && TUserSettings::User::kState.Get(found.bytes) == 2)) {
    if (RouteSameAccount(found.bytes, account)) return true;
    return DispatchToAccount(n, found.bytes, address, -1);
  }
  return DeliverToUnknownLocalUser(n, alias, domain);
}

}  // namespace

TRouteConditionCalls RouteConditionCalls() {
  TRouteConditionCalls calls;
  {
    std::lock_guard<platform::Mutex> g(RouteCallsMutex());
    calls = RouteCallsTable();
  }
  // The content filters answer through their hook entries.
  if (!calls.firstFilterHolds)
    calls.firstFilterHolds = [](TSMTPConnection& c, const std::string& file) {
      return NeighbourHooks().EvaluateFirstContentFilter(c.bytes.data(), file);
    };
  if (!calls.externalFilter)
    calls.externalFilter = [](TSMTPConnection& c, uint8_t kind, const std::string& text) {
      return NeighbourHooks().ExecuteExternalFilter(c.bytes.data(), kind, text);
    };
  return calls;
}

void SetRouteConditionCallsForTest(TRouteConditionCalls calls) {
  std::lock_guard<platform::Mutex> g(RouteCallsMutex());
  RouteCallsTable() = std::move(calls);
}

THandOn DeliverToRouteAccount(TSMTPConnection& c, TAccountRecordView account, const std::string& address) {
  ReportAccountHandlerCall("route", account, address);
  // Reached again from its own local delivery: that call makes the copies
  // and queues the own address, once.
  if (RouteDeliveringLocally(account)) return true;
  if (!RouteConditionHolds(c, account)) return false;

  TWorkingCopy copy(c);
  // The expanded copy list goes on whole, however long it grew.
  const std::string copyList = RA::kCopyTo.Get(account);
  if (!Trim(copyList).empty())  // an administrator's list: a route account's (setting 198)
    CopyOrForwardMessage(&c, copy.Current(), ExpandAccountCopyList(c, account, copyList), 0, false);
  const uint8_t mode = RA::kMode.Get(account);
  if (mode == kRouteDrop) return true;

  TSMTPConnection n;
  n.Set(RL::kDepth, c.Get(RL::kDepth));
  n.Set(RL::kMessageFile, c.Get(RL::kMessageFile));
  n.Set(RL::kSender, c.Get(RL::kSender));
  n.Set(RL::kSpam, c.Get(RL::kSpam));
  n.Set(RL::kGenuine, c.Get(RL::kGenuine));
  n.Set(RL::kSpamAction, c.Get(RL::kSpamAction));
  n.Set(RL::kBypassBits, c.Get(RL::kBypassBits));
  n.Set(RL::kMessageId, c.Get(RL::kMessageId));
  SetMessageRecipients(n, RouteTarget(c, account, address), true);

  std::string own;
  if (RA::kKeepRecipients.Get(account) || mode == kRouteToRelayHost) {
    GetRecipientAt(c.recipients, c.Get(RL::kCurrentRecipient), own);
    own = own.substr(0, kRouteAddressLimit);
  }
  // Each target the routed delivery did not take is settled as a delivery
  // of its own (queued again with its try counted, or reported), so a later
  // try repeats only what failed: the relay host's copy and the local
  // delivery are tried again through the route's address, the own address
  // queued in mode 4 through itself.
  const std::string routeAddress = ExtractEmailAddress(address, false);
  std::vector<std::string> notTaken;
  const auto notTakenAdd = [&](const std::string& a) {
    if (!a.empty() && a != "<>" && std::find(notTaken.begin(), notTaken.end(), a) == notTaken.end())
      notTaken.push_back(a);
  };
  try {
    if (mode == kRouteToRelayHost) {
      n.Set(RL::kRelay, true);
      n.Set(RL::kRelayHost, RA::kTarget.Get(account));
      if (!PlaceInOutgoingQueue(n, own, "")) notTakenAdd(routeAddress);
    } else if (mode == kRouteLocal) {
      if (!RouteDeliverLocally(n, account, address)) notTakenAdd(routeAddress);
      if (!own.empty() && !PlaceInOutgoingQueue(n, own, "")) notTakenAdd(ExtractEmailAddress(own, false));
    } else {
      // The routed copy's recipients it does not reach are settled by the
      // walk (queued again with a copy, or reported), never dropped.
      n.undeliveredOwner = TUndeliveredOwner::Maker;
      static_cast<void>(ProcessRecipients(n, false, false, "", false));  // settled by: the walk
      if (n.keptWhole) c.keptWhole = true;
    }
  } catch (...) {
    notTakenAdd(routeAddress);
  }
  if (!SettleNotTaken(c, notTaken)) {
    // The message the route was reached with stays whole: a later try
    // routes it again.
    c.keptWhole = true;
    WriteServiceLog(CurrentThreadId(), lkSMTP, "SYSTEM",
                    "Route of " + CutTo(routeAddress, 255) + " could be neither queued again nor reported: the message is kept whole", 1);
  }
  // A copy the routed delivery left (a signed one) is the context's until
  // the working copy deletes it.
  copy.Adopt(n.Get(RL::kMessageFile));
  ResetConnection(n, true);
  return true;
}
