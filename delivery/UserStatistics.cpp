// User statistics. The store is not built yet: AddUserStatistics counts
// nothing unless a test observes it.
#include "delivery/UserStatistics.h"

#include <mutex>
#include <utility>

namespace {

std::mutex g_userStatisticsObserverMutex;
TUserStatisticsObserver g_userStatisticsObserver;

}  // namespace

void AddUserStatistics(const std::string& address, const TUserSettings& account, const TUserStatRecord& delta) {
  TUserStatisticsObserver observer;
  {
    std::lock_guard<std::mutex> g(g_userStatisticsObserverMutex);
    observer = g_userStatisticsObserver;
  }
  if (observer) observer(address, account, delta);
}

void SetAddUserStatisticsForTest(TUserStatisticsObserver observer) {
  std::lock_guard<std::mutex> g(g_userStatisticsObserverMutex);
  g_userStatisticsObserver = std::move(observer);
}
