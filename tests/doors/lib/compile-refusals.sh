# The harness of the refusal tests that compile planted bypasses against the
# project's own headers. One source holds a control, which must compile (so a
# broken include path cannot pass for a refusal), and each bypass in a
# namespace of its own: one compile, then each bypass's lines must hold an
# error, the control's lines none. Sourced; in order:
#   refusals_start ROOT [FOLDER]   sets root, tmp (removed on exit), src
#   cat >"$src" <<'HEAD' ...       the includes the cases need
#   control <<'GOOD' ...           the door's own use
#   refused WHAT BODY ...          one bypass each
#   refusals_finish TYPES [FOR]    compiles, judges, exits with the verdict

# refusals_start ROOT [FOLDER]: FOLDER, when given, is the caller's own
# temporary folder, which the caller removes, and a failure the caller
# found before (fail=1) still counts.
refusals_start() {
  root=$(cd "$1" && pwd)
  if [ $# -ge 2 ]; then
    tmp=$2
    fail=${fail:-0}
  else
    tmp=$(mktemp -d)
    trap 'rm -rf "$tmp"' EXIT
    fail=0
  fi
  src=$tmp/doors.cpp
  n=0
  : >"$tmp/cases"
}

lines() { wc -l <"$src"; }

control() {  # control <BODY: the control's lines, appended from stdin
  control_first=$(($(lines) + 1))
  cat >>"$src"
  control_last=$(lines)
}

refused() {  # refused WHAT BODY: BODY must be refused
  n=$((n + 1))
  local first=$(($(lines) + 1))
  printf 'namespace bypass%d {\n%s\n}\n' "$n" "$2" >>"$src"
  printf '%s\t%s\t%s\n' "$first" "$(lines)" "$1" >>"$tmp/cases"
}

# refusals_finish TYPES [FOR]: each bypass's lines must hold an error that
# names one of TYPES (an extended regular expression; empty: any error); FOR
# says in a failure what the refusal was for. Exits 0 when every one does.
refusals_finish() {
  local want="error:" first last what
  [ -n "$1" ] && want="error: .*($1)"
  c++ -std=c++20 -fsyntax-only -I"$root" -I"$root/include" "$src" >"$tmp/log" 2>&1
  # The diagnostics on the source's own lines: LINE<TAB>TEXT.
  sed -n "s|^$src:\([0-9]*\):[0-9]*: \(.*\)|\1\t\2|p" "$tmp/log" >"$tmp/at"
  if grep -q "fatal error" "$tmp/log" || refusals_within "$control_first" "$control_last" | grep -q "error:"; then
    echo "FAIL: the control did not compile: $(grep -m5 "error" "$tmp/log")"
    exit 1
  fi
  while IFS=$'\t' read -r first last what; do
    if ! refusals_within "$first" "$last" | grep -Eq "$want"; then
      echo "FAIL: not refused${2:+ $2}: $what: $(refusals_within "$first" "$last" | head -3)"
      fail=1
    fi
  done <"$tmp/cases"
  [ $fail = 0 ] || exit 1
  exit 0
}

refusals_within() { awk -F'\t' -v a="$1" -v b="$2" '$1 >= a && $1 <= b' "$tmp/at"; }
