// The removal file of a mailing list. The member files are not built yet:
// AddListRemovalAddresses records nothing unless a test observes it.
#include "delivery/ListRemoval.h"

#include <mutex>
#include <utility>

namespace {

std::mutex g_listRemovalObserverMutex;
TListRemovalObserver g_listRemovalObserver;

}  // namespace

bool AddListRemovalAddresses(TSMTPConnection& context, const std::string& address) {
  TListRemovalObserver observer;
  {
    std::lock_guard<std::mutex> g(g_listRemovalObserverMutex);
    observer = g_listRemovalObserver;
  }
  return observer ? observer(context, address) : false;
}

void SetAddListRemovalAddressesForTest(TListRemovalObserver observer) {
  std::lock_guard<std::mutex> g(g_listRemovalObserverMutex);
  g_listRemovalObserver = std::move(observer);
}
