// Service messages and commands (see PipeUnit.h). The command channel to the
// service hosts is not built yet: every call is reported to the test
// observer and answers as an unreachable service would.
#include "core/PipeUnit.h"

#include <mutex>
#include <utility>

namespace {

std::mutex g_observerMutex;
TServiceCallObserver g_observer;

void Observe(char kind, int32_t service, int32_t msg, int32_t wparam, int32_t lparam) {
  TServiceCallObserver observer;
  {
    std::lock_guard<std::mutex> g(g_observerMutex);
    observer = g_observer;
  }
  if (observer) observer(kind, service, msg, wparam, lparam);
}

}  // namespace

void SetServiceCallObserverForTest(TServiceCallObserver observer) {
  std::lock_guard<std::mutex> g(g_observerMutex);
  g_observer = std::move(observer);
}

// Stub until the service command channel exists: nothing is delivered.
int32_t SendServiceCommand(int32_t service, int32_t msg, int32_t wparam, int32_t lparam,
                           bool wantResult) {
  Observe('C', service, msg, wparam, lparam);
  (void)wantResult;
  return 0;
}

// Stub until the service command channel exists: the message is dropped.
int32_t SendServiceMessage(int32_t service, int32_t msg, int32_t wparam, int32_t lparam) {
  Observe('M', service, msg, wparam, lparam);
  return 0;
}

// Stub until the service command channel exists: no reply.
int32_t SendServiceMessageWithResult(int32_t service, int32_t msg, int32_t wparam, int32_t lparam) {
  Observe('R', service, msg, wparam, lparam);
  return 0;
}
