// The DNS budget of one check: questions counted, time on the monotonic
// clock, one log line when it is used up.
#include "foundation/DNSBudget.h"

#include <algorithm>
#include <atomic>

#include "platform/Clock.h"

namespace {

std::atomic<TDnsBudgetLogger> gDnsBudgetLogger{nullptr};

}  // namespace

TDnsBudget::TDnsBudget(std::string check, int32_t maxQueries, int64_t maxMillis)
    : check_(std::move(check)),
      maxQueries_(std::max<int32_t>(maxQueries, 0)),
      maxMillis_(std::max<int64_t>(maxMillis, 0)),
      deadline_(platform::MonotonicMicros() + maxMillis_ * 1000) {}

bool TDnsBudget::Take() {
  if (usedUp_ || asked_ >= maxQueries_ || platform::MonotonicMicros() >= deadline_) {
    Refuse();
    return false;
  }
  ++asked_;
  return true;
}

void TDnsBudget::TimeRanOut() {
  if (platform::MonotonicMicros() >= deadline_) Refuse();
}

void TDnsBudget::Refuse() {
  if (usedUp_) return;
  usedUp_ = true;
  const TDnsBudgetLogger logger = gDnsBudgetLogger.load();
  if (logger == nullptr) return;
  std::string line = "The DNS work of " + check_ + " for this message is used up (" + std::to_string(asked_) +
                     " of " + std::to_string(maxQueries_) + " queries, " + std::to_string(maxMillis_) +
                     " ms): its result is not a pass";
  // One line: a name from a message holds no line break or control character.
  for (char& c : line)
    if (static_cast<unsigned char>(c) < ' ') c = '?';
  if (line.size() > 255) line.resize(255);
  logger(line);
}

TDnsBudgetLogger SetDnsBudgetLogger(TDnsBudgetLogger logger) { return gDnsBudgetLogger.exchange(logger); }
