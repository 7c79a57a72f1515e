#!/usr/bin/env bash
# The door for a peer's dot-stuffed message data, as a type: the message
# file writer's append of such data (TMessageFileWriter::AppendReceived)
# takes only a TDotTerminatedPiece, which only the one reader of such data
# (TDotTerminatedReader, which ends the data at its first terminator)
# makes. Every bypass below is compiled against the project's own headers
# and the compiler must refuse each: raw received bytes, a text, a piece
# made by hand (from text, braces, a copy of nothing). A control that reads
# through the reader and writes through the writer must compile, so a broken
# include path cannot pass for a refusal. One source holds the control and
# the bypasses, each in a namespace of its own: one compile; each bypass's
# lines must hold an error, the control's lines none.
set -u
root=$(cd "$1" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail=0
src=$tmp/doors.cpp
cat >"$src" <<'HEAD'
#include <string>
#include <string_view>
#include "core/MessageFileWriter.h"
#include "foundation/DotTerminatedReader.h"
HEAD
lines() { wc -l <"$src"; }

control_first=$(($(lines) + 1))
cat >>"$src" <<'GOOD'
namespace control {
bool Control(TMessageFileWriter& out, TDotTerminatedReader& reader, const char* received, size_t size) {
  const TDotTerminatedPiece piece = reader.Take(received, size);
  const TDotTerminatedPiece kept = piece;
  return out.AppendReceived(kept) && reader.Ended();
}
}  // namespace control
GOOD
control_last=$(lines)

n=0
: >"$tmp/cases"
refused() {  # refused WHAT BODY: BODY must not compile
  n=$((n + 1))
  local first=$(($(lines) + 1))
  printf 'namespace bypass%d {\n%s\n}\n' "$n" "$2" >>"$src"
  printf '%s\t%s\t%s\n' "$first" "$(lines)" "$1" >>"$tmp/cases"
}

refused "received bytes written as they came" '
bool F(TMessageFileWriter& out, const char* received, size_t size) { return out.AppendReceived(received, size); }'
refused "a received text written" '
bool F(TMessageFileWriter& out, const std::string& received) { return out.AppendReceived(received); }'
refused "a piece made from text" '
bool F(TMessageFileWriter& out, std::string_view received) { return out.AppendReceived(TDotTerminatedPiece(received)); }'
refused "a piece made by braces" '
bool F(TMessageFileWriter& out, std::string_view received) { return out.AppendReceived(TDotTerminatedPiece{received}); }'
refused "a piece made of nothing" '
bool F(TMessageFileWriter& out) { TDotTerminatedPiece piece; return out.AppendReceived(piece); }'
refused "a string view taken as a piece" '
bool F(TMessageFileWriter& out, std::string_view received) { return out.AppendReceived({received}); }'

c++ -std=c++20 -fsyntax-only -I"$root" -I"$root/include" "$src" >"$tmp/log" 2>&1
sed -n "s|^$src:\([0-9]*\):[0-9]*: \(.*\)|\1\t\2|p" "$tmp/log" >"$tmp/at"
within() { awk -F'\t' -v a="$1" -v b="$2" '$1 >= a && $1 <= b' "$tmp/at"; }
if grep -q "fatal error" "$tmp/log" || within "$control_first" "$control_last" | grep -q "error:"; then
  echo "FAIL: the control did not compile: $(grep -m5 "error" "$tmp/log")"
  exit 1
fi
while IFS=$'\t' read -r first last what; do
  if ! within "$first" "$last" | grep -Eq "error: .*(TDotTerminatedPiece|AppendReceived)"; then
    echo "FAIL: not refused: $what: $(within "$first" "$last" | head -3)"
    fail=1
  fi
done <"$tmp/cases"
[ $fail = 0 ] || exit 1
exit 0
