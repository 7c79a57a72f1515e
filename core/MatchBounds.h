// The rules of one message whose own matching bound was used up. Every
// pattern match is bounded on its own (lib/regex.so sizes the bound to the
// text); a match stopped there counts as not matched, never fires through a
// negation, and is noted in the thread's current record, so the stages can
// tell "unknown" from "false" and the log names the message's stopped rules
// once.
//
// A check whose DNS work was used up (foundation/DNSBudget.h) is unknown in
// the same way: the scope holds the message's DNS bound too, and the
// refusals count the budgets used up.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/DNSBudget.h"

struct TMatchBoundRecord {
  // Matches stopped at their bound so far; a rule or filter that sees the
  // count grow while it is tested was one of them (its answer is unknown).
  int64_t refusals = 0;
  std::vector<std::string> names;  // the rules and filters noted, each once
};

// Makes a record the thread's current one for the scope's life. A joining
// scope (the default) leaves a current one in place, so the stages of one
// message share it; a fresh scope (a message's run) always sets a new one.
// The scope that set its record writes one log line at its end when any
// rule was noted. The one before comes back at the end.
class TMatchBoundScope {
public:
  explicit TMatchBoundScope(bool fresh = false);
  ~TMatchBoundScope();
  TMatchBoundScope(const TMatchBoundScope&) = delete;
  TMatchBoundScope& operator=(const TMatchBoundScope&) = delete;

private:
  TMessageDnsScope dns_;  // the message's DNS bound, joined or fresh alike
  TMatchBoundRecord own_;
  TMatchBoundRecord* before_;
  bool set_;
};

// The thread's current record, null when none.
TMatchBoundRecord* CurrentMatchBoundRecord();

// The current record's refusals so far, DNS budgets used up included; 0
// without one.
int64_t MatchRefusals();
// Counts one match stopped at its own bound in the current record.
void CountMatchRefusal();
// Notes who (a rule or filter, as the log names it) as taken as not matched
// because its own bound was used up; logged with the others at the end of
// the message's scope, in one line.
void ReportMatchBoundUsedUp(const std::string& who);
