// The DNS work one check may do: a number of questions and a span of time
// on the monotonic clock (platform/Clock.h). Every query the resolver
// sends (foundation/DNSQueryUnit.h) is charged to a budget the caller
// hands it, so a check whose names come from a message or its sender (an
// SPF record, a URL, a PTR name) cannot hold a delivery thread on DNS
// longer than its own bound. Each check makes its own budget; one check's
// use never shortens another's.
//
// A budget belongs to one thread.
#pragma once
#include <cstdint>
#include <string>

// The time bound of a check that names no other (milliseconds).
constexpr int64_t kDnsCheckMillis = 10'000;

class TDnsBudget {
public:
  // check names the check in the log line. maxQueries questions may be
  // asked, all within maxMillis from now; both at least 0.
  TDnsBudget(std::string check, int32_t maxQueries, int64_t maxMillis);
  TDnsBudget(const TDnsBudget&) = delete;
  TDnsBudget& operator=(const TDnsBudget&) = delete;

  // Takes one question. False, with the budget used up, when none is left
  // or its time has passed; the first refusal writes one log line.
  bool Take();
  // The monotonic microsecond by which every answer must have come.
  int64_t Deadline() const { return deadline_; }
  // Marks the budget used up when its time ran out during a wait.
  void TimeRanOut();
  // The check stopped at a bound of its own (a count of names or terms):
  // the budget is used up, and logged, as if it had run out.
  void UseUp() { Refuse(); }

  bool UsedUp() const { return usedUp_; }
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
  int32_t asked_ = 0;
  bool usedUp_ = false;
};

// The writer of the used-up line (null: nothing is logged). The server
// core installs its service log; returns the one installed before.
using TDnsBudgetLogger = void (*)(const std::string& line);
TDnsBudgetLogger SetDnsBudgetLogger(TDnsBudgetLogger logger);
