// Stand-in until the distribution thread is built: nothing is distributed.
#include "delivery/ListThread.h"

#include <mutex>

namespace {
std::mutex& ListThreadObserverMutex() {
  static std::mutex m;
  return m;
}
TListThreadObserver& ListThreadObserver() {
  static TListThreadObserver o;
  return o;
}
}  // namespace

void StartListThread(const TListThreadStart& start) {
  TListThreadObserver observer;
  {
    std::lock_guard<std::mutex> g(ListThreadObserverMutex());
    observer = ListThreadObserver();
  }
  if (observer) observer(start);
}

void AddMessageToListDigest(TSMTPConnection&, TAccountRecordView, const std::string&) {}

void SendListMembersLimitReport(TAccountRecordView, const std::string&, TSMTPConnection*) {}

void WaitForListThreads() {}

void SetListThreadObserverForTest(TListThreadObserver observer) {
  std::lock_guard<std::mutex> g(ListThreadObserverMutex());
  ListThreadObserver() = std::move(observer);
}
