// The matching work of one message, bounded as a whole: every pattern
// match made while a budget is the thread's current one draws on it, so
// the steps of all lines and all rules of a message share one bound. The
// run of a message sets a fresh budget; the stages and the scan join it
// (or, called outside a message's run, set one of their own).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// Steps one message's matches may take, all of them counted: every item of
// a pattern the matcher tries, at every place in the text a match starts
// at, and every character an item moves forward over.
constexpr int64_t kMessageMatchSteps = 50'000'000;

struct TMatchBudget {
  int64_t total = kMessageMatchSteps;  // steps the budget started with
  int64_t left = kMessageMatchSteps;
  int64_t charged = 0;  // steps charged so far
  bool usedUp = false;
  // Conditions answered "no match" because the budget was used up; a rule
  // or filter that sees the count grow while it is tested was one of them.
  int64_t refusals = 0;
  std::vector<std::string> reported;  // the rules and filters logged for it, each once
};

// Makes a budget the thread's current one for the scope's life. A joining
// scope (the default) leaves a current one in place, so the stages of one
// message share it; a fresh scope (a message's run) always sets a new one.
// The one before comes back at the end.
class TMatchBudgetScope {
public:
  explicit TMatchBudgetScope(bool fresh = false);
  // A fresh scope whose budget holds steps (a run that matches a rule set
  // of its own, sized to it).
  TMatchBudgetScope(bool fresh, int64_t steps);
  ~TMatchBudgetScope();
  TMatchBudgetScope(const TMatchBudgetScope&) = delete;
  TMatchBudgetScope& operator=(const TMatchBudgetScope&) = delete;

private:
  TMatchBudget own_;
  TMatchBudget* before_;
  bool set_;
};

// The thread's current budget, null when none.
TMatchBudget* CurrentMatchBudget();

// The current budget's refusals so far; 0 without one.
int64_t MatchRefusals();
// Logs that the condition of who (a rule or filter, as the log names it)
// was taken as not matched because the message's matching work is used
// up: one line per who and message.
void ReportMatchWorkUsedUp(const std::string& who);
