#!/usr/bin/env bash
# The pattern-match door check on a small tree: a matcher's header, a direct
# call of PCRE2, the POSIX or standard library matchers or the multi-pattern
# engine, a lookup of the regex library's entry points by name, and the
# binding's unbounded forms are named in library code and in programs; the
# bounded call, compiling and freeing through the binding, look-alikes,
# comments, strings, tests, benchmarks, the library and the binding pass.
# Each case is a file of its own, so one run shows them all.
set -u
check=$1/scripts/doors/pattern-match.sh
. "$(dirname "$0")/judge.sh"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/filtering/rules" "$tmp/filtering/spamrules" "$tmp/delivery" "$tmp/core" "$tmp/tools" \
  "$tmp/platform/regex" "$tmp/tests/filtering" "$tmp/bench"
n=0
plant() { plant_alternating "$@"; }  # plant bad|good FOLDER LINE
# Bypasses.
plant bad filtering/rules '#include <pcre2.h>'
plant bad filtering/rules '  const int rc = pcre2_match(code, subject, length, 0, 0, data, nullptr);'
plant bad filtering/rules '  pcre2_code* code = pcre2_compile(p, PCRE2_ZERO_TERMINATED, 0, &e, &o, nullptr);'
plant bad delivery '#include <regex>'
plant bad delivery '  if (std::regex_search(text, std::regex(pattern))) return true;'
plant bad delivery '  const std::regex re(pattern, std::regex::icase);'
plant bad core '#include <regex.h>'
plant bad core '  if (regexec(&re, text.c_str(), 0, nullptr, 0) == 0) return true;'
plant bad core '#include <hs/hs.h>'
plant bad core '  hs_scan(db, text.data(), unsigned(text.size()), 0, scratch, OnMatch, &hits);'
plant bad tools '  auto run = reinterpret_cast<Fn>(platform::FindLibrarySymbol(library, "regexec_ex"));'
plant bad tools '  void* f = dlsym(handle, "regexec_bounded");'
plant bad filtering/spamrules '  return RegexExecute(rule.compiledPattern, std::string_view(text)) == 1;'
plant bad filtering/spamrules '  if (RegexMatch(pattern, value, kRegexStandard)) return true;'
plant bad filtering/spamrules '  auto match = &RegexExecute;'
plant bad filtering/spamrules '  auto match = RegexExecute;'
plant bad filtering/spamrules '  int32_t (*run)(int32_t, std::string_view) = ::RegexExecute;'
plant bad filtering/spamrules '  return RegexExecute'
plant bad filtering/spamrules '  Apply(texts, RegexMatch);'
# The door, look-alikes and exempt places.
plant good filtering/rules '  return RegexExecuteBounded(handle, std::string_view(value)) == 1;'
plant good filtering/rules '  const int32_t handle = RegexCompile(pattern.c_str(), flags);'
plant good filtering/rules '  RegexFree(handle);'
plant good filtering/rules '  const bool hit = MyRegexMatcher(text);'
plant good filtering/rules '  const bool hit = matcher.RegexMatch(text);'
plant good filtering/rules '  auto bounded = RegexExecuteBounded;'
plant good delivery '  record.regexec_count = 0;'
plant good delivery '  Log("pcre2_match failed");'
plant good delivery '  Run();  // not pcre2_match(code)'
plant good core '// pcre2_match counts its limit at each start'
plant good core '  const std::string name = "regexec_ex";'
plant good tests/filtering '  EXPECT_EQ(RegexExecute(h, text), 1);'
plant good bench '  pcre2_match(code, s, n, 0, 0, data, nullptr);'
plant good platform/regex '  int rc = pcre2_match(code, subject, length, 0, 0, t_state.data, context);'
# The binding's own file.
printf '%s\n' '// the binding' '  return e->regexec_ex(handle, text.data(), int32_t(text.size()));' \
  > "$tmp/filtering/spamrules/RegEx.cpp"
printf '%s\t%s\t%s\n' good filtering/spamrules/RegEx.cpp 'the binding' >> "$tmp/cases"
judge_cases "$check" "$tmp"
# With only the door and its uses, the check passes.
find "$tmp" -name 'bad*' -delete
judge_clean "$check" "$tmp"
exit $fail
