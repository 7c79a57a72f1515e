// The classification daemon test, answering "no answer" until the daemon's
// client is built.
#include "filtering/CommTouchCheck.h"

#include <atomic>

namespace {
std::atomic<bool (*)(uint8_t*)> gCommTouchDouble{nullptr};
}  // namespace

bool RunCommTouchCheck(uint8_t* context) {
  if (auto d = gCommTouchDouble.load()) return d(context);
  return false;
}

void SetCommTouchDoubleForTest(bool (*check)(uint8_t*)) { gCommTouchDouble = check; }
