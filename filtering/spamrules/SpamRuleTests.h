// The built-in test functions that eval: rules and the URI block lists call
// during a rule run, and the process-wide Razor2 session they use.
#pragma once
#include <cstdint>
#include <string>

#include "filtering/spamrules/SpamRuleRun.h"
#include "filtering/spamrules/SpamRuleTable.h"

// Runs the test function the rule names (its headerName) with its argument
// text; an unknown name is false.
bool EvaluateSpamAssassinEvalTest(TSAMessageRecord& record, const TSAFilter& rule);

// Argument n (0-based) of an argument text split at ",", trimmed; one with a
// single quote anywhere loses its first and last characters.
std::string GetEvalArgument(const std::string& arguments, int n);

// A block-list sub-test against one answer: empty is true; digits only are
// a mask on the number after the answer's last "."; else a wildcard.
bool MatchDNSBLSubtest(const std::string& subtest, const std::string& answer);

// The alphanumeric-ratio test over text (bytes above 0x7F and up to 0x20
// skipped; a punctuation byte equal to the one before it not counted).
bool CheckTextAlphanumRatio(const std::string& text, double ratio);

// The Razor2 session of the process: set up once after a load whose rule
// files turn Razor2 on (the loader calls this through its after-load hook),
// released at exit.
void EnsureRazor2Session();
bool Razor2SessionReady();

// Test hook: the wait for the DCC program in ms (0: the default 60 s).
void SetDCCWaitForTest(int32_t ms);
