// The DNS work one check may do: a number of questions and a span of time
// on the monotonic clock (platform/Clock.h). Every query the resolver
// sends (foundation/DNSQueryUnit.h) is charged to a budget the caller
// hands it, so a check whose names come from a message or its sender (an
// SPF record, a URL, a PTR name) cannot hold a delivery thread on DNS
// longer than its own bound. Each check makes its own budget; one check's
// use never shortens another's bound of its own.
//
// Above the checks' budgets stands the bound of one message
// (TMessageDnsScope): every question of every check of the message counts
// there too, so a count of rules or checks cannot multiply what a message
// costs. A check refused there is used up like one past its own bound:
// its answer is unknown, never a silent "no".
//
// A budget belongs to one thread.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// The time bound of a check that names no other (milliseconds).
constexpr int64_t kDnsCheckMillis = 10'000;

// The bound of one message: the questions all its checks may ask, and the
// time they may spend waiting for answers (milliseconds).
constexpr int32_t kMessageDnsQueries = 200;
constexpr int64_t kMessageDnsMillis = 30'000;

class TDnsBudget {
public:
  // check names the check in the log line. maxQueries questions may be
  // asked, all within maxMillis from now; both at least 0. A lookup that is
  // no check of the message (the address of a configured host to connect
  // to: a relay, a classifier's server) passes ofMessage false: it keeps
  // its own bound only, so a message's checks never leave a hand-on or a
  // configured service without its host.
  TDnsBudget(std::string check, int32_t maxQueries, int64_t maxMillis, bool ofMessage = true);
  TDnsBudget(const TDnsBudget&) = delete;
  TDnsBudget& operator=(const TDnsBudget&) = delete;

  // Takes one question, of this budget and of the current message's bound.
  // False, with the budget used up, when none is left or its time has
  // passed in either; the first refusal is logged (see TMessageDnsScope).
  bool Take();
  // The monotonic microsecond by which every answer to the question taken
  // last must have come: the budget's own deadline, or sooner the end of
  // the message's time.
  int64_t Deadline() const { return questionDeadline_; }
  // Ends the question taken last: its wait counts in the message's time.
  void EndQuestion();
  // Marks the budget used up when its time (or the message's) ran out
  // during the wait.
  void TimeRanOut();
  // The check stopped at a bound of its own (a count of names or terms):
  // the budget is used up, and logged, as if it had run out.
  void UseUp() { Refuse(); }

  bool UsedUp() const { return usedUp_; }
  // The budget was used up by time (its own or the message's) or by the
  // message's bound of questions: a limit of the receiver, not of what the
  // check asked, so its answer is a temporary one.
  bool StoppedByTimeOrMessage() const { return stoppedByTimeOrMessage_; }
  int32_t Asked() const { return asked_; }
  int32_t MaxQueries() const { return maxQueries_; }
  int64_t MaxMillis() const { return maxMillis_; }
  const std::string& Check() const { return check_; }

private:
  void Refuse();

  std::string check_;
  int32_t maxQueries_;
  int64_t maxMillis_;
  int64_t deadline_;
  int64_t questionDeadline_;
  int64_t questionStart_ = -1;
  int32_t asked_ = 0;
  bool usedUp_ = false;
  bool stoppedByTimeOrMessage_ = false;
  bool ofMessage_;
};

// The writer of the used-up line (null: nothing is logged). The server
// core installs its service log; returns the one installed before.
using TDnsBudgetLogger = void (*)(const std::string& line);
TDnsBudgetLogger SetDnsBudgetLogger(TDnsBudgetLogger logger);

// The DNS work of one message: its bound and the checks refused so far.
struct TMessageDnsRecord {
  int32_t asked = 0;
  int64_t waitedMicros = 0;
  bool usedUp = false;  // the message's own bound was reached
  // Budgets used up so far (their own bound or the message's); a check
  // that sees the count grow while it runs was one of them.
  int64_t refusals = 0;
  std::vector<std::string> checks;  // the checks used up, each once
};

// Makes a record the thread's current one for the scope's life. A joining
// scope (the default) leaves a current one in place, so the stages of one
// message share its bound; a fresh scope (a message's run) always sets a
// new one. The scope that set its record writes one log line at its end
// when any check was used up, naming them all. The one before comes back
// at the end.
class TMessageDnsScope {
public:
  explicit TMessageDnsScope(bool fresh = false);
  ~TMessageDnsScope();
  TMessageDnsScope(const TMessageDnsScope&) = delete;
  TMessageDnsScope& operator=(const TMessageDnsScope&) = delete;

private:
  TMessageDnsRecord own_;
  TMessageDnsRecord* before_;
  bool set_;
};

// The current message's used-up budgets so far; 0 without a message.
int64_t DnsBoundRefusals();
