#!/usr/bin/env bash
# Door: a regular-expression match. Every match the product makes over a
# message's text runs in the outside regex library (lib/regex.so,
# platform/regex/) and is reached through the binding's bounded calls,
# RegexExecuteBounded for one pattern and RegexSetScanBounded for a set
# (filtering/spamrules/RegEx.cpp), which size each pattern's own bound to
# the text and count a stopped match as unknown. A
# site that calls a matcher directly (PCRE2, the POSIX or standard library
# matchers, the multi-pattern engine), looks up the library's entry points
# itself, or runs the binding's unbounded forms (RegexExecute, RegexMatch),
# has no bound or answers "no match" where the answer is unknown. So this
# check names, outside platform/regex/, the binding's own files, the tests
# and the benchmarks, every include of such a matcher's header, every call
# of its routines, every lookup of the library's entry points by name and
# every call of the binding's unbounded forms.
# Prints "door violation: FILE:LINE: WHY" for each and exits 1, else 0.
set -u
root=${1:-.}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib/tree-sources.sh"
cd "$root" || exit 2
files=()
while IFS= read -r file; do files+=("$file"); done < <(
  tree_sources | grep -vE '^(platform/regex/|filtering/spamrules/RegEx\.(h|cpp)$)')
[ ${#files[@]} -eq 0 ] && exit 0
awk '
  BEGIN {
    headers = "(pcre2?\\.h|pcre2posix\\.h|pcreposix\\.h|regex\\.h|regex|hs/hs\\.h|hs/hs_runtime\\.h|hs/hs_compile\\.h|hs\\.h|re2/re2\\.h|boost/regex\\.hpp)"
    calls = "(pcre2?_[a-z0-9_]+|regcomp|regexec|regfree|regerror|hs_[a-z_]+|regex_search|regex_match|regex_replace|basic_regex|RE2)"
    entries = "(recomp|regexec|regexec_ex|regexec_bounded|regfree|regset_compile|regset_scan|regset_free)"
  }
  {
    line = $0
    if (line ~ /^[ \t]*#[ \t]*include/) {
      if (line ~ ("[<\"]" headers "[>\"]"))
        printf "door violation: %s:%d: a matcher included directly (match through RegexExecuteBounded)\n", FILENAME, FNR
      if (line ~ ("[<\"]" headers "[>\"]")) bad = 1
      next
    }
    # Comments: a whole-line comment, else what follows " //".
    if (line ~ /^[ \t]*(\/\/|\/\*|\*( |\/|$))/) next
    sub(/[ \t]\/\/.*$/, "", line)
    why = ""
    # An entry point of the library looked up by its name.
    if (line ~ ("\"" entries "\"") && line ~ /(FindLibrarySymbol|dlsym|dlvsym)/)
      why = "an entry point of the regex library looked up directly"
    gsub(/"([^"\\]|\\.)*"/, "\"\"", line)
    if (why == "" && line ~ ("(^|[^A-Za-z0-9_.>])(::|std::)?" calls "[ \t]*[(<{]"))
      why = "a matcher called directly"
    else if (why == "" && line ~ /(^|[^A-Za-z0-9_.>])std::(regex|wregex|basic_regex)([^A-Za-z0-9_]|$)/)
      why = "a standard library matcher"
    # Named at all: a call, a call whose arguments start on the next line,
    # the routine taken into a pointer with or without "&".
    else if (why == "" && line ~ /(^|[^A-Za-z0-9_.>])(::)?(RegexExecute|RegexMatch)([^A-Za-z0-9_]|$)/)
      why = "an unbounded match of the binding"
    if (why != "") {
      printf "door violation: %s:%d: %s (match through RegexExecuteBounded)\n", FILENAME, FNR, why
      bad = 1
    }
  }
  END { exit bad }' "${files[@]}"
