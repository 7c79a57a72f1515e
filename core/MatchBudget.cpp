// The thread's current matching budget.
#include "core/MatchBudget.h"

namespace {
thread_local TMatchBudget* t_matchBudget = nullptr;
}  // namespace

TMatchBudgetScope::TMatchBudgetScope(bool fresh) : before_(t_matchBudget), set_(fresh || !t_matchBudget) {
  if (set_) t_matchBudget = &own_;
}

TMatchBudgetScope::~TMatchBudgetScope() {
  if (set_) t_matchBudget = before_;
}

TMatchBudget* CurrentMatchBudget() { return t_matchBudget; }
