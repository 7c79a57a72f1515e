// Stand-ins for the handlers of executable, notification, static route and
// catalog accounts, mailing lists and list servers: nothing is delivered and
// the answer is true; an observer set by tests sees each call.
#include "delivery/AccountHandlers.h"

#include <mutex>

#include "foundation/StringUnit.h"

namespace {

std::mutex& HandlerObserverMutex() {
  static std::mutex mu;
  return mu;
}

TAccountHandlerObserver& HandlerObserver() {
  static TAccountHandlerObserver observer;
  return observer;
}

bool ReportHandlerCall(const char* handler, TAccountRecordView account, const std::string& address) {
  TAccountHandlerObserver observer;
  {
    std::lock_guard<std::mutex> g(HandlerObserverMutex());
    observer = HandlerObserver();
  }
  if (observer) {
    std::string aliases = TUserSettings::kAliases.Get(account);
    const size_t semi = aliases.find(';');
    observer(handler, Trim(aliases.substr(0, semi)), address);
  }
  return true;
}

}  // namespace

bool DeliverToExecutableAccount(TSMTPConnection&, TAccountRecordView account) {
  return ReportHandlerCall("executable", account, "");
}

bool DeliverToNotificationAccount(TSMTPConnection&, TAccountRecordView account) {
  return ReportHandlerCall("notification", account, "");
}

bool DeliverToRouteAccount(TSMTPConnection&, TAccountRecordView account, const std::string& address) {
  return ReportHandlerCall("route", account, address);
}

bool DeliverToCatalogAccount(TSMTPConnection&, TAccountRecordView account, const std::string& address) {
  return ReportHandlerCall("catalog", account, address);
}

bool DeliverToMailingList(TSMTPConnection&, TAccountRecordView list, const std::string& recipient) {
  return ReportHandlerCall("list", list, recipient);
}

bool DeliverToListServer(TSMTPConnection&, TAccountRecordView listServer, const std::string& recipient) {
  return ReportHandlerCall("list-server", listServer, recipient);
}

void SetAccountHandlerObserverForTest(TAccountHandlerObserver observer) {
  std::lock_guard<std::mutex> g(HandlerObserverMutex());
  HandlerObserver() = std::move(observer);
}
