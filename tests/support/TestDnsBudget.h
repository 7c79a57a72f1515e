// A DNS budget for a test's own questions (probes, marks, the resolver's
// own tests): wide enough never to refuse one, so only the budgets of the
// checks under test bound anything.
#pragma once
#include <cstdint>

#include "foundation/DNSBudget.h"

inline TDnsBudget& TestDnsBudget() {
  // About thirty years of time, from the first use on the thread.
  thread_local TDnsBudget budget("a test's own questions", INT32_MAX, int64_t(1'000'000'000'000));
  return budget;
}
