// The dispatcher that hands a message to the handler of its account's type,
// and the observer of the account handlers' calls that tests set. The
// handlers themselves live in their own units (the user handler in
// delivery/accounts/AccountDelivery.cpp, the mailing-list handler in
// delivery/lists/ListDistribution.cpp).
#include "delivery/accounts/AccountHandlers.h"

#include <algorithm>
#include <mutex>

#include "core/AddressUnit.h"
#include "core/StructureUnit.h"
#include "delivery/accounts/AccountDelivery.h"
#include "delivery/context/SMTPUnit.h"
#include "delivery/statistics/UserStatistics.h"
#include "foundation/MimeUnit.h"
#include "foundation/StringUnit.h"
#include "platform/Mutex.h"

namespace {

using HL = TSMTPConnectionLayout;
using HU = TUserSettings::User;

// Settings the dispatcher reads.
constexpr int32_t kDispatchStatisticsOn = 116;  // user statistics and access stamps
constexpr int32_t kDispatchUpdateAddressOn = 234;
constexpr int32_t kDispatchUpdateAddress = 236;

// Deeper than this, a generated message is delivered nowhere.
constexpr uint16_t kDispatchMaxDepth = 32;

platform::Mutex& HandlerObserverMutex() {
  static platform::Mutex mu;
  return mu;
}

TAccountHandlerObserver& HandlerObserver() {
  static TAccountHandlerObserver observer;
  return observer;
}

}  // namespace

bool ReportAccountHandlerCall(const char* handler, TAccountRecordView account, const std::string& address) {
  TAccountHandlerObserver observer;
  {
    std::lock_guard<platform::Mutex> g(HandlerObserverMutex());
    observer = HandlerObserver();
  }
  if (observer) {
    std::string aliases = TUserSettings::kAliases.Get(account);
    const size_t semi = aliases.find(';');
    observer(handler, Trim(aliases.substr(0, semi)), address);
  }
  return true;
}

void SetAccountHandlerObserverForTest(TAccountHandlerObserver observer) {
  std::lock_guard<platform::Mutex> g(HandlerObserverMutex());
  HandlerObserver() = std::move(observer);
}

THandOn DispatchToAccount(TSMTPConnection& c, TAccountRecordView account, const std::string& address, int32_t index) {
  const uint16_t depth = c.Get(HL::kDepth);
  if (depth >= kDispatchMaxDepth) return true;
  c.Set(HL::kDepth, uint16_t(depth + 1));
  int64_t verdict = 0;
  if (index >= 0) GetRecipientAttribute(c, size_t(index), afVerdict, verdict);

  if (ConfigOn(kDispatchUpdateAddressOn)) {
    const std::string wanted = ExtractEmailAddress(ConfigText(kDispatchUpdateAddress), false);
    if (wanted != "<>" && LowerCase(ExtractEmailAddress(address, false)) == LowerCase(wanted))
      ProcessAntivirusUpdateMail(c.bytes);  // the delivery goes on as usual
  }
  if (ConfigOn(kDispatchStatisticsOn)) {
    TUserSettings copy;
    std::copy(account.begin(), account.end(), copy.bytes.begin());
    TUserStatRecord delta;
    delta.receivedMessages = 1;
    delta.receivedBytes = c.Get(HL::kMessageSize);
    AddUserStatistics(ExtractEmailAddress(address, true), copy, delta);
  }

  THandOn result = true;
  switch (TUserSettings::kType.Get(account)) {
    case kAccountUser:
      if (HU::kStoreWithEnvelope.Get(account))
        result = StoreMessageWithEnvelope(c, account);
      else
        result = DeliverToUserAccount(c, account, address, uint8_t(verdict));
      break;
    case kAccountList:
    case kAccountListServer:
    case kAccountGroup:
      if (TUserSettings::List::kListServer.Get(account))
        result = DeliverToListServer(c, account, address);
      else
        result = DeliverToMailingList(c, account, address);
      break;
    case kAccountExecutable:
      result = DeliverToExecutableAccount(c, account);
      break;
    case kAccountNotification:
      result = DeliverToNotificationAccount(c, account);
      break;
    case kAccountRoute:
      // False only when its condition held the message back, the route's
      // own decision; the targets it did not reach it settles itself.
      static_cast<void>(DeliverToRouteAccount(c, account, address));  // settled by: the route
      break;
    case kAccountCatalog:
      result = DeliverToCatalogAccount(c, account, address);
      break;
    default:
      break;
  }
  c.Set(HL::kDepth, depth);
  return result;
}
