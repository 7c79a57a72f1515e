# Shared by the refusal tests: each plants cases in a small tree and writes
# one line per case to a cases file ("bad|good<TAB>file<TAB>line"; the case
# is line 2 of its file), then judges what its check names.

# judge_cases CHECK TREE: runs the check on the tree; it must fail, name
# every bad case and no good one. Sets out (what the check printed) and
# fail (1 on any miss).
judge_cases() {
  local check=$1 tree=$2 status kind file line named
  out=$(bash "$check" "$tree" 2>&1)
  status=$?
  fail=0
  if [ "$status" != 1 ]; then
    echo "FAIL: the check gave $status with bypasses planted: $out"
    fail=1
  fi
  while IFS=$'\t' read -r kind file line; do
    named=0
    [[ $out == *"door violation: $file:2:"* ]] && named=1
    if [ "$kind" = bad ] && [ $named = 0 ]; then
      echo "FAIL: [$line] in $file not named: $out"
      fail=1
    elif [ "$kind" = good ] && [ $named = 1 ]; then
      echo "FAIL: [$line] in $file named: $out"
      fail=1
    fi
  done < "$tree/cases"
}

# judge_clean CHECK TREE: with only the door's own use left, the check
# passes.
judge_clean() {
  local out
  out=$(bash "$1" "$2" 2>&1) || { echo "FAIL: the door's own use refused: $out"; fail=1; }
}

# plant_alternating bad|good FOLDER LINE: a new file in FOLDER below $tmp
# (a .cpp and a .h in turn, numbered by n) holding a comment, then LINE;
# the case is recorded in $tmp/cases.
plant_alternating() {
  n=$((n + 1))
  local file=$2/$1$n.cpp
  [ $((n % 2)) = 0 ] && file=$2/$1$n.h
  printf '%s\n' "// what the file is" "$3" > "$tmp/$file"
  printf '%s\t%s\t%s\n' "$1" "$file" "$3" >> "$tmp/cases"
}
