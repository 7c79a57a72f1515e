// The regular-expression binding: the outside library "regex.dll"
// (lib/regex.so over PCRE2), loaded at run time and never linked. Without
// the library nothing compiles and nothing matches.
//
// The library is bound on the first use of any operation below (so that a
// test's "library missing" switch, set before, is seen) and stays bound for
// the life of the process; a failed first binding is not retried by the
// operations themselves.
//
// Flag bits: kRegexCaseless (modifier i), kRegexMultiLine (m), kRegexDotAll
// (s); kRegexStandard is set by every caller and changes nothing.
//
// Thread safety: every operation may be called from any thread, and one
// compiled handle may be executed on several threads at once.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "core/MatchBudget.h"

constexpr int32_t kRegexCaseless = 1;
constexpr int32_t kRegexMultiLine = 4;
constexpr int32_t kRegexDotAll = 8;
constexpr int32_t kRegexStandard = 256;

// The library's entry points.
using PFN_recomp = int32_t (*)(const char* pattern, int32_t flags);
using PFN_regexec = int32_t (*)(int32_t handle, const char* text);
using PFN_regexec_ex = int32_t (*)(int32_t handle, const char* text, int32_t length);
using PFN_regfree = void (*)(int32_t handle);
// regexec_ex with the match limit of the one call lowered: -1 when the
// match stopped at it. Optional: without it a match is bounded per call
// only.
using PFN_regexec_limit = int32_t (*)(int32_t handle, const char* text, int32_t length, uint32_t limit);

// True at once when bound. Otherwise loads name ("regex.dll" when empty)
// from the installation folder, its "lib\" folder, then the system search
// path (which holds the folder beside libapi.so and the programs' "../lib");
// the first candidate exporting recomp, regexec, regexec_ex and regfree is
// bound. False when none does.
bool LoadRegexLibrary(const std::string& name);

// True when the library is bound (binds it first, as every operation does).
bool RegexLibraryLoaded();

// recomp(pattern, flags): a handle, 0 when the pattern is refused or the
// library is missing.
int32_t RegexCompile(const char* pattern, int32_t flags);
// regexec(handle, text) over a zero-terminated text: 1 on a match, else 0
// (also without the library, or for a null text).
int32_t RegexExecute(int32_t handle, const char* text);
// The same over every byte of text, zero bytes included (regexec_ex with
// the length): a zero byte hides nothing after it. A text longer than
// INT32_MAX bytes is not run (0).
int32_t RegexExecute(int32_t handle, std::string_view text);
// regfree(handle); nothing without the library.
void RegexFree(int32_t handle);
// RegexExecute over every byte of text, drawing on the thread's current
// matching budget (core/MatchBudget.h): a match first runs under the
// uncharged limit; when it stops there, it runs again under twice the limit,
// and so on up to the single match's limit. The library's limit holds for
// each place in the text a match may start at (the count begins again at
// the next), so each run is charged its limit times the places (the text's
// length + 1): what is charged is never less than the steps the library
// took beyond the first run, and the first run takes at most the uncharged
// limit at each place. Once the budget is used up no pattern runs any more.

// RegexExecute over every byte of text, drawing on the current budget: 1 a
// match, 0 none (the single match's limit reached included), -1 the budget
// is used up (nothing ran, or the run stopped at what was left). Without a
// current budget, or with a library without regexec_limit, as
// RegexExecute.
int32_t RegexExecuteCounted(int32_t handle, std::string_view text);

// Compiles, executes and frees: true when the pattern matches the text,
// every byte of it (zero bytes included).
bool RegexMatch(const std::string& pattern, const std::string& text, int32_t flags);
