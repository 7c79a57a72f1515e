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
#include <vector>


constexpr int32_t kRegexCaseless = 1;
constexpr int32_t kRegexMultiLine = 4;
constexpr int32_t kRegexDotAll = 8;
constexpr int32_t kRegexStandard = 256;

// The library's entry points.
using PFN_recomp = int32_t (*)(const char* pattern, int32_t flags);
using PFN_regexec = int32_t (*)(int32_t handle, const char* text);
using PFN_regexec_ex = int32_t (*)(int32_t handle, const char* text, int32_t length);
using PFN_regfree = void (*)(int32_t handle);
// regexec_ex under limits of its own sized to length: -1 when they stopped
// the match before its answer was known.
using PFN_regexec_bounded = int32_t (*)(int32_t handle, const char* text, int32_t length);
// A set of patterns matched together (optional entry points: a library
// without them has no sets, and callers match pattern by pattern).
//   regset_compile(patterns, flags, count, cacheDir, stop) -> a set handle,
//     0 when the set cannot be made; cacheDir (may be empty) keeps compiled
//     forms; stop (may be null) is read while the engine compiles, and once
//     it is not 0 the compile ends early with 0
//   regset_scan(set, text, length, results, count) -> 0 with results[i] 1 a
//     match, 0 none, -1 unknown (the pattern's bound used up); -1 when set
//     is not a set of count patterns
//   regset_free(set)
using PFN_regset_compile = int32_t (*)(const char* const* patterns, const int32_t* flags, int32_t count,
                                       const char* cacheDir, const int32_t* stop);
using PFN_regset_scan = int32_t (*)(int32_t set, const char* text, int32_t length, int8_t* results, int32_t count);
using PFN_regset_free = void (*)(int32_t set);

// True at once when bound. Otherwise loads name ("regex.dll" when empty)
// from the installation folder, its "lib\" folder, then the system search
// path (which holds the folder beside libapi.so and the programs' "../lib");
// the first candidate exporting recomp, regexec, regexec_ex,
// regexec_bounded and regfree is bound. False when none does.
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
// The one match of a rule or filter over a message's text: RegexExecute
// over every byte of text, bounded on its own in proportion to the text's
// length (nothing another match did can stop it). 1 a match, 0 none (also
// without the library), -1 the bound was used up before the answer was
// known: counted in the thread's record (core/MatchBounds.h), and the
// caller takes the condition as unknown, never as its negation.
int32_t RegexExecuteBounded(int32_t handle, std::string_view text);

// A set of patterns (each with its flag bits) whose texts are matched in
// one reading: a handle, 0 when the library has no sets or refuses them
// (the caller then matches the patterns one by one). cacheDir, when not
// empty, is a folder where compiled sets are kept for the next load. stop,
// when not null, may be set (through std::atomic_ref) by another thread to
// end a long compile early: the answer is then 0.
int32_t RegexSetCompile(const std::vector<std::string>& patterns, const std::vector<int32_t>& flags,
                        const std::string& cacheDir, const int32_t* stop = nullptr);
// Every pattern of set over every byte of text, each bounded on its own as
// RegexExecuteBounded: results gets one answer a pattern (1, 0, -1), each
// -1 counted in the thread's record. False when set is not a set of
// patternCount patterns (results untouched).
bool RegexSetScanBounded(int32_t set, size_t patternCount, std::string_view text, std::vector<int8_t>& results);
// Frees set; nothing without the library.
void RegexSetFree(int32_t set);

// Compiles, executes and frees: true when the pattern matches the text,
// every byte of it (zero bytes included).
bool RegexMatch(const std::string& pattern, const std::string& text, int32_t flags);
