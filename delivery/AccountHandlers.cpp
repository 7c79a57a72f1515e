// The stand-in for the handler of mailing lists (nothing is delivered and
// the answer is true) and the observer of handler calls that tests set.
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

}  // namespace

bool ReportAccountHandlerCall(const char* handler, TAccountRecordView account, const std::string& address) {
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

bool DeliverToMailingList(TSMTPConnection&, TAccountRecordView list, const std::string& recipient) {
  return ReportAccountHandlerCall("list", list, recipient);
}

void SetAccountHandlerObserverForTest(TAccountHandlerObserver observer) {
  std::lock_guard<std::mutex> g(HandlerObserverMutex());
  HandlerObserver() = std::move(observer);
}
