// The bulk-message hash test, answering "not bulk" until the hash store is
// built.
#include "filtering/BulkHash.h"

#include <atomic>

namespace {
std::atomic<bool (*)(uint8_t*)> gSpamHashDouble{nullptr};
}  // namespace

bool CheckSpamHash(uint8_t* context) {
  if (auto d = gSpamHashDouble.load()) return d(context);
  return false;
}

void SetSpamHashDoubleForTest(bool (*check)(uint8_t*)) { gSpamHashDouble = check; }
