#!/usr/bin/env bash
# The zone-rules door check on a small tree: a call of the C library's
# conversions through the zone rules, or of the standard library's forms
# over them, is named in library code and in programs however it is
# written (qualified or not, taken by address); the platform's conversions,
# the C library's lock-free time calls, members and names that only look
# alike, comments, strings, tests, benchmarks and platform/DateTime.cpp
# pass. Each case is a file of its own, so one run shows them all.
set -u
check=$1/scripts/doors/zone-rules.sh
. "$(dirname "$0")/judge.sh"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/foundation" "$tmp/core" "$tmp/tools" "$tmp/platform/regex" "$tmp/db" "$tmp/tests/core" "$tmp/bench" \
  "$tmp/platform"
n=0
plant() { plant_alternating "$@"; }  # plant bad|good FOLDER LINE
# Bypasses.
plant bad foundation '  if (localtime_r(&t, &parts) == nullptr) return 0;'
plant bad foundation '    if (gmtime_r(&now, &parts) == nullptr) return {};'
plant bad foundation '      time_t t = mktime(&parts);'
plant bad core '  const tm* p = std::localtime(&t);'
plant bad core '  tm* p = ::gmtime (&t);'
plant bad core '  tzset();'
plant bad core '  return timegm(&parts);'
plant bad core '  strftime(b, sizeof b, "%Y-%m-%d %Z", &parts);'
plant bad core '  out << std::put_time(&parts, "%c");'
plant bad core '  const auto* zone = std::chrono::current_zone();'
plant bad core '  std::chrono::zoned_time local{"Europe/Oslo", now};'
plant bad tools '  std::string text = ctime_r(&t, buffer);'
plant bad platform '  auto convert = &localtime_r;'
plant bad platform/regex '  localtime_r(&t, &parts);'
plant bad db '  mktime(&parts);'
# The platform's conversions, lock-free calls, look-alikes and exempt places.
plant good foundation '  if (!platform::LocalTimeParts(now, parts)) return {};'
plant good foundation '    if (!platform::UtcTimeParts(now, parts)) return {};'
plant good foundation '  if (platform::LocalPartsToUnix(parts) != -1) return BiasOfOffset(parts.tm_gmtoff);'
plant good core '  const time_t now = time(nullptr);'
plant good core '  clock_gettime(CLOCK_MONOTONIC, &at);'
plant good core '  return TimeText(value) + ShortDateText(value);'
plant good core '  const tm parts = record.localtime;'
plant good core '  int64_t stamp = entry->mktime(parts);'
plant good core '  bool MyLocaltime(int64_t t);'
plant good core '// localtime_r takes the C library lock'
plant good core '  Run();  // not mktime(&parts)'
plant good core '  Log("mktime(&parts) failed");'
plant good tests/core '  localtime_r(&t, &parts);'
plant good bench '  mktime(&parts);'
# The platform's own file.
printf '%s\n' '// the conversions' '  return localtime_r(&t, &parts) != nullptr;' > "$tmp/platform/DateTime.cpp"
printf '%s\t%s\t%s\n' good platform/DateTime.cpp 'the conversions' >> "$tmp/cases"
judge_cases "$check" "$tmp"
# With only the platform's conversions and their uses, the check passes.
find "$tmp" -name 'bad*' -delete
judge_clean "$check" "$tmp"
exit $fail
