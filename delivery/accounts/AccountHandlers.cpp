// The observer of the account handlers' calls that tests set. The
// handlers themselves live in their own units (the mailing-list handler in
// delivery/lists/ListDistribution.cpp).
#include "delivery/accounts/AccountHandlers.h"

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

void SetAccountHandlerObserverForTest(TAccountHandlerObserver observer) {
  std::lock_guard<std::mutex> g(HandlerObserverMutex());
  HandlerObserver() = std::move(observer);
}
