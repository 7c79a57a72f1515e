#!/usr/bin/env bash
# Door: a conversion through the zone rules. The C library converts times
# through its zone rules (localtime, gmtime, mktime, tzset, strftime, ...)
# under a lock of its own that a forked child does not get new: a child
# that converts a time while a thread it does not have was converting one
# at the fork waits for ever. The library's conversions are
# platform::LocalTimeParts, UtcTimeParts and LocalPartsToUnix
# (platform/DateTime.h), which make the call inside a lock of the lock type
# that the fork handler takes. So this check names, outside comments and
# strings, outside platform/DateTime.cpp, the tests and the benchmarks,
# every call of those C library routines and of the standard library's
# forms over them (std::put_time, the zone database of std::chrono, which
# keeps a lock of its own too).
# Prints "door violation: FILE:LINE: WHY" for each and exits 1, else 0.
set -u
root=${1:-.}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib/tree-sources.sh"
cd "$root" || exit 2
files=()
while IFS= read -r file; do files+=("$file"); done < <(
  tree_sources | grep -vE '^platform/DateTime\.cpp$')
[ ${#files[@]} -eq 0 ] && exit 0
awk '
  BEGIN {
    libc = "(localtime|localtime_r|gmtime|gmtime_r|mktime|timegm|timelocal|tzset|ctime|ctime_r" \
           "|strftime|strftime_l|wcsftime|getdate|getdate_r)"
    chrono = "(current_zone|locate_zone|get_tzdb|get_tzdb_list|reload_tzdb|zoned_time|put_time)"
  }
  /^[ \t]*#[ \t]*include/ { next }
  {
    line = $0
    # Comments: a whole-line comment, else what follows " //".
    if (line ~ /^[ \t]*(\/\/|\/\*|\*( |\/|$))/) next
    sub(/[ \t]\/\/.*$/, "", line)
    gsub(/"([^"\\]|\\.)*"/, "\"\"", line)
    why = ""
    if (line ~ ("(^|[^A-Za-z0-9_.>])(::|std::)?" libc "[ \t]*\\("))
      why = "a C library conversion through the zone rules"
    else if (line ~ ("(^|[^A-Za-z0-9_.>])(::|std::|chrono::|std::chrono::)?" chrono "([^A-Za-z0-9_]|$)"))
      why = "a standard library conversion through the zone rules"
    else if (line ~ ("&[ \t]*(::)?" libc "([^A-Za-z0-9_]|$)"))
      why = "a C library conversion through the zone rules, taken by address"
    if (why != "") {
      printf "door violation: %s:%d: %s (use platform::LocalTimeParts, UtcTimeParts or LocalPartsToUnix)\n", \
             FILENAME, FNR, why
      bad = 1
    }
  }
  END { exit bad }' "${files[@]}"
