// The DNS budget of one check and the bound of one message: questions
// counted, time on the monotonic clock, one log line when a check is used
// up (one for the whole message where a message's scope is set).
#include "foundation/DNSBudget.h"

#include <algorithm>
#include <atomic>

#include "platform/Clock.h"

namespace {

std::atomic<TDnsBudgetLogger> gDnsBudgetLogger{nullptr};

// Null outside a TMessageDnsScope, else it points at the own_ record inside a live scope object,
// so a scope must end on the thread that made it, inner before outer.
thread_local TMessageDnsRecord* t_messageDns = nullptr;

// One line: a name from a message holds no line break or control character.
void WriteDnsBudgetLine(std::string line) {
  // Loaded once, so a logger swapped to null after the test cannot be the one called.
  const TDnsBudgetLogger logger = gDnsBudgetLogger.load();
  if (logger == nullptr) return;
  // The cast keeps bytes of 128 and above, which are negative where char is signed, from being
  // replaced as control characters.
  for (char& c : line)
    if (static_cast<unsigned char>(c) < ' ') c = '?';
  if (line.size() > 255) line.resize(255);
  logger(line);
}

bool MessageDnsSpent(const TMessageDnsRecord& m) {
  return m.usedUp || m.asked >= kMessageDnsQueries || m.waitedMicros >= kMessageDnsMillis * 1000;
}

}  // namespace

// Negative bounds become 0, and a budget with either bound 0 refuses its first Take.
TDnsBudget::TDnsBudget(std::string check, int32_t maxQueries, int64_t maxMillis, bool ofMessage)
    : check_(std::move(check)),
      maxQueries_(std::max<int32_t>(maxQueries, 0)),
      maxMillis_(std::max<int64_t>(maxMillis, 0)),
      deadline_(platform::MonotonicMicros() + maxMillis_ * 1000),
      questionDeadline_(deadline_),
      ofMessage_(ofMessage) {}

bool TDnsBudget::Take() {
  const int64_t now = platform::MonotonicMicros();
  TMessageDnsRecord* message = ofMessage_ ? t_messageDns : nullptr;
  // The check's own bound is tested before the message's, so a refusal here charges nothing to the
  // message and leaves its usedUp alone.
  if (usedUp_ || asked_ >= maxQueries_ || now >= deadline_) {
    if (!usedUp_ && now >= deadline_) stoppedByTimeOrMessage_ = true;
    Refuse();
    return false;
  }
  if (message && MessageDnsSpent(*message)) {
    message->usedUp = true;
    stoppedByTimeOrMessage_ = true;
    Refuse();
    return false;
  }
  ++asked_;
  questionDeadline_ = deadline_;
  questionStart_ = now;
  if (message) {
    ++message->asked;
    // The wait is capped by what the message has left: with 29,000 ms already waited and 8,000 ms
    // left to the check, the question's deadline is 1,000 ms from now.
    questionDeadline_ = std::min(deadline_, now + (kMessageDnsMillis * 1000 - message->waitedMicros));
  }
  return true;
}

void TDnsBudget::EndQuestion() {
  // The start is reset to -1 below, so a second call does not count the same wait twice.
  if (questionStart_ < 0) return;
  if (TMessageDnsRecord* message = ofMessage_ ? t_messageDns : nullptr)
    message->waitedMicros += std::max<int64_t>(platform::MonotonicMicros() - questionStart_, 0);
  questionStart_ = -1;
}

// Does nothing while both deadlines lie ahead, so a wait that ended early leaves the budget
// usable.
void TDnsBudget::TimeRanOut() {
  const int64_t now = platform::MonotonicMicros();
  if (now >= deadline_) {
    if (!usedUp_) stoppedByTimeOrMessage_ = true;
    Refuse();
  } else if (now >= questionDeadline_) {
    // The message's time ended first.
    if (TMessageDnsRecord* message = ofMessage_ ? t_messageDns : nullptr) message->usedUp = true;
    if (!usedUp_) stoppedByTimeOrMessage_ = true;
    Refuse();
  }
}

void TDnsBudget::Refuse() {
  if (usedUp_) return;
  usedUp_ = true;
  if (TMessageDnsRecord* message = ofMessage_ ? t_messageDns : nullptr) {
    // Named with the message's other checks, in its one line.
    ++message->refusals;
    // Two budgets with the same check name raise refusals by 2 but are listed once.
    for (const std::string& noted : message->checks)
      if (noted == check_) return;
    message->checks.push_back(check_);
    return;
  }
  WriteDnsBudgetLine("The DNS work of " + check_ + " for this message is used up (" + std::to_string(asked_) + " of " +
                     std::to_string(maxQueries_) + " queries, " + std::to_string(maxMillis_) +
                     " ms): its result is not a pass");
}

TMessageDnsScope::TMessageDnsScope(bool fresh) : before_(t_messageDns), set_(fresh || !t_messageDns) {
  if (set_) t_messageDns = &own_;
}

TMessageDnsScope::~TMessageDnsScope() {
  if (!set_) return;
  // Restored before any logging, so the early return and a failure below both leave the outer
  // record current.
  t_messageDns = before_;
  if (own_.checks.empty()) return;
  // An exception leaving a destructor would end the process, so a failed log line is dropped.
  try {
    std::string line = "The DNS work of this message stopped at a bound (";
    line += own_.usedUp ? "the message's own: " + std::to_string(kMessageDnsQueries) + " queries, " +
                              std::to_string(kMessageDnsMillis) + " ms"
                        : "each check's own";
    line += "), so it is not fully checked; no result of these is a pass: ";
    for (size_t i = 0; i < own_.checks.size(); ++i) line += (i ? "; " : "") + own_.checks[i];
    WriteDnsBudgetLine(std::move(line));
  } catch (...) {
  }
}

int64_t DnsBoundRefusals() {
  const TMessageDnsRecord* message = t_messageDns;
  return message ? message->refusals : 0;
}

TDnsBudgetLogger SetDnsBudgetLogger(TDnsBudgetLogger logger) { return gDnsBudgetLogger.exchange(logger); }
