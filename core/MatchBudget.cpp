// The thread's current matching budget.
#include "core/MatchBudget.h"

#include "core/CommandUnit.h"
#include "core/TextHelpers.h"

namespace {
// Null, or the own_ of a scope still alive on this thread, so scopes must end in the reverse order
// of their making or this would dangle.
thread_local TMatchBudget* t_matchBudget = nullptr;
}  // namespace

TMatchBudgetScope::TMatchBudgetScope(bool fresh) : before_(t_matchBudget), set_(fresh || !t_matchBudget) {
  if (set_) t_matchBudget = &own_;
}

TMatchBudgetScope::TMatchBudgetScope(bool fresh, int64_t steps) : TMatchBudgetScope(fresh) {
  // A scope that joins a current budget ignores steps: its own_ stays unused and the outer budget
  // keeps its total.
  if (set_) own_.total = own_.left = steps;
}

TMatchBudgetScope::~TMatchBudgetScope() {
  if (set_) t_matchBudget = before_;
}

TMatchBudget* CurrentMatchBudget() { return t_matchBudget; }

int64_t MatchRefusals() {
  const TMatchBudget* budget = t_matchBudget;
  return budget ? budget->refusals : 0;
}

void ReportMatchWorkUsedUp(const std::string& who) {
  TMatchBudget* budget = t_matchBudget;
  if (!budget) return;
  for (const std::string& logged : budget->reported)
    if (logged == who) return;
  // The list belongs to the budget, so a nested fresh scope starts with an empty one and logs the
  // same name again.
  budget->reported.push_back(who);
  std::string line = "The matching work of the message is used up (" + std::to_string(budget->charged) + " of " +
                     std::to_string(budget->total) + " steps): " + who + " is taken as not matched";
  // One line: a name holds no line break or control character.
  for (char& ch : line)
    if (static_cast<unsigned char>(ch) < ' ') ch = '?';
  WriteServiceLog(CurrentThreadId(), lkSMTP, "SYSTEM", CutTo(line, 255), 1);
}
