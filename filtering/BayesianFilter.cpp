// The Bayesian filter's entries, answering as a server without a word
// database until that is built.
#include "filtering/BayesianFilter.h"

#include <atomic>

#include "filtering/ContentFilterRecord.h"

namespace {

std::atomic<bool (*)()> gDatabaseExistsDouble{nullptr};
std::atomic<bool (*)(uint8_t*, TContentFilterRecord&, double)> gBayesDouble{nullptr};
std::atomic<void (*)(uint8_t*, TContentFilterRecord*, bool, bool)> gLearnDouble{nullptr};

}  // namespace

bool SharedWordDatabaseExists() {
  if (auto d = gDatabaseExistsDouble.load()) return d();
  return false;
}

bool CheckBayesianScore(uint8_t* context, TContentFilterRecord& record, double threshold) {
  if (!context || !record.wordList) return false;
  if (auto d = gBayesDouble.load()) return d(context, record, threshold);
  return false;
}

void AutoLearnMessage(uint8_t* context, TContentFilterRecord* record, bool learnAsGenuine, bool fromWordList) {
  if (auto d = gLearnDouble.load()) d(context, record, learnAsGenuine, fromWordList);
}

void SetBayesianFilterDoublesForTest(const TBayesianFilterDoubles& doubles) {
  gDatabaseExistsDouble = doubles.sharedDatabaseExists;
  gBayesDouble = doubles.checkBayesianScore;
  gLearnDouble = doubles.autoLearnMessage;
}
