#!/usr/bin/env bash
# Door: reading a message's structure. One reader decides it as mail readers
# do (foundation/MimePartUnit.cpp): a part's head (ReadMimePartHeader: the
# first of a repeated Content-Type, Content-Transfer-Encoding and
# Content-Disposition, the part's name, its boundary) and the walk over the
# parts (WalkMessageParts: a boundary compared whole, a stack of the levels'
# boundaries, a structure it cannot decide told). Every scan, check and
# filter that looks at parts or names rides on that walk, so they all read
# one structure; what a line is to a level is private to the walk, so a walk
# written elsewhere has no way to tell delimiters but by hand. What the
# compiler cannot refuse is a site that parses the fields or tests
# delimiters by hand. So this check names, in the
# library's sources outside the reader's own file and outside comments:
#  - a search for a structural field: a string literal that is only the
#    field's name ("Content-Type:", "content-disposition",
#    "Content-Transfer-Encoding: ", any case) given to a header getter, a
#    find, a starts_with or a comparison (writing the field passes);
#  - a structural parameter read by hand: GetHeaderParameter of "boundary",
#    "filename" or "name", or GetMimeNameParameter;
#  - a line tested against a boundary by hand: starts_with, find, compare,
#    == or != with a name that holds "boundary" (any case);
#  - a line tested against a delimiter made by hand, whatever its name: the
#    same tests with a "--" + ... join, or with a name the file set from
#    such a join (or from another such name, as a closing delimiter is made);
#    building the join to write it passes;
# unless the line or the line before it says "not a part's structure:" and
# why (a header set by a rule, the charset of the text). And everywhere,
# the reader's own file included (its structural parameters go through
# ReadStructuredField, the one grammar routine):
#  - a structural parameter found by a text search: a string literal of
#    "boundary", "name" or "filename" and "=" given to a find, a
#    starts_with or a comparison, or GetHeaderParameter of such a name;
#    and a literal that is only such a name and its "=" wherever it stands
#    (a key kept in a constant and searched for later: a writer writes the
#    field's separator or the value's quote with it);
#  - in the reader's own file, GetHeaderParameter at all (its name
#    argument may be a variable);
#  - a structured field's parameters read outside its grammar: the charset
#    parameter by GetHeaderParameter; GetHeaderParameter on a line that
#    names Content-Type or Content-Disposition; or a value a getter read
#    from one of those fields (a name the file set from it) given to
#    GetHeaderParameter or cut at a ";" by hand. A reason given does not
#    pass these: the field is read by ReadStructuredField (TStructuredField,
#    its Parameter), whatever it is read for.
# The first line of this door is the compiler: a part's structural values
# (media type, charset, boundary, names) are held as TFieldText, which only
# the field grammar makes, so a site that stores text it cut from a raw field
# itself does not compile (tests/doors/structured-field-type-refusals.sh).
# This check is the second line, for a field searched by hand whose text is
# used without being stored.
# Prints "door violation: FILE:LINE: WHY" for each and exits 1, else 0.
set -u
root=${1:-.}
here=$(cd "$(dirname "$0")" && pwd)
cd "$root" || exit 2
. "$here/lib/tree-sources.sh"
files=()
while IFS= read -r file; do files+=("$file"); done < <(tree_sources)
[ ${#files[@]} -eq 0 ] && exit 0
awk '
  # The value a name is set to is a join when "--" + or such a name stands
  # outside parentheses (an argument of a call is not the value).
  function joined(text,   name) {
    while (gsub(/\([^()]*\)/, "", text)) {}
    if (text ~ /"--"[ \t]*\+/) return 1
    for (name in delimiter)
      if (text ~ ("(^|[^A-Za-z0-9_.>])" name "([^A-Za-z0-9_]|$)")) return 1
    return 0
  }
  function compared(text,   name, n) {
    if (text ~ /(starts_with|find|rfind|compare)[ \t]*\([^;]*"--"[ \t]*\+/ || text ~ /[!=]=[ \t]*"--"[ \t]*\+/ ||
        text ~ /"--"[ \t]*\+[^;]*[!=]=/)
      return 1
    for (name in delimiter) {
      n = name "([^A-Za-z0-9_]|$)"
      if (text ~ ("(starts_with|find|rfind|compare)[ \t]*\\(([^;]*[^A-Za-z0-9_.>])?" n) || text ~ ("[!=]=[ \t]*" n) ||
          text ~ ("(^|[^A-Za-z0-9_.>])" name "[ \t]*[!=]="))
        return 1
    }
    return 0
  }
  FNR == 1 { previous = ""; split("", delimiter); split("", fieldValue) }
  {
    raw = $0
    line = $0
    marked = raw ~ /not a part.s structure: *[^ ]/ || previous ~ /not a part.s structure: *[^ ]/
    previous = raw
    if (line ~ /^[ \t]*\/\//) next
    sub(/[ \t]*\/\/.*$/, "", line)
    reader = FILENAME ~ /(^|\/)foundation\/MimePartUnit\.(cpp|h)$/
    low = tolower(line)
    why = ""
    param = "\"[ \t]*(boundary|name|filename)[ \t]*=[^\"]*\""
    # A name set from a structured field by a getter (not through the grammar).
    structured = "\"content-(type|disposition)(: ?)?\""
    if (low ~ ("(getheader[a-z]*|readheaderfield[a-z]*|findheader[a-z]*)[ \t]*\\([^;]*" structured) &&
        line !~ /ReadStructuredField/ && match(line, /([A-Za-z_][A-Za-z0-9_]*)[ \t]*=[ \t]*[^=]/)) {
      target = substr(line, RSTART)
      sub(/[ \t]*=.*$/, "", target)
      fieldValue[target] = 1
    }
    cut = 0
    for (name in fieldValue)
      if (line ~ ("(^|[^A-Za-z0-9_.>])" name "[ \t]*(\\.|->)[ \t]*(find|rfind|find_first_of|find_last_of)[ \t]*\\([ \t]*(\"[^\"]*;|\x27;)") ||
          line ~ ("GetHeaderParameter[ \t]*\\([^;]*[^A-Za-z0-9_.>]" name "([^A-Za-z0-9_]|$)"))
        cut = 1
    if (low ~ ("(find|rfind|starts_with|startswith[a-z]*|compare|sametext|contains|search)[ \t]*\\([^;]*" param) ||
        low ~ ("[!=]=[ \t]*" param) || low ~ (param "[ \t]*[!=]="))
      why = "a structural parameter found by a text search (read it through ReadStructuredField)"
    else if (low ~ /"(boundary|name|filename)[*]?[ \t]*=[ \t]*"/)
      why = "a structural parameter found by a text search (read it through ReadStructuredField)"
    else if (reader && line ~ /(^|[^A-Za-z0-9_])GetHeaderParameter[ \t]*\(/)
      why = "a parameter read by a text search in the reader (read it through ReadStructuredField)"
    else if (line ~ /(^|[^A-Za-z0-9_])GetHeaderParameter[ \t]*\([ \t]*"(boundary|filename|name)[*]?"/)
      why = "a boundary or name parameter read by hand (take TMimePartHeader from ReadMimePartHeader)"
    else if (line ~ /(^|[^A-Za-z0-9_])GetHeaderParameter[ \t]*\([ \t]*"charset[*]?"/ ||
             (line ~ /(^|[^A-Za-z0-9_])GetHeaderParameter[ \t]*\(/ && low ~ structured) || cut)
      why = "a structured field read outside its grammar (read it through ReadStructuredField)"
    if (why != "") {
      printf "door violation: %s:%d: %s\n", FILENAME, FNR, why
      bad = 1
      next
    }
    if (reader || marked) next
    if (match(line, /([A-Za-z_][A-Za-z0-9_]*)[ \t]*=[ \t]*[^=]/) && substr(line, RSTART + RLENGTH - 1) != "" &&
        joined(substr(line, RSTART + RLENGTH - 1))) {
      target = substr(line, RSTART)
      sub(/[ \t]*=.*$/, "", target)
      assigned = target
    } else {
      assigned = ""
    }
    low = tolower(line)
    why = ""
    field = "\"content-(type|disposition|transfer-encoding)(: ?)?\""
    search = "(getheader[a-z]*|readheaderfield|findheader[a-z]*|find|rfind|starts_with|startswith[a-z]*|compare|sametext)"
    if (low ~ (search "[ \t]*\\([^;]*" field) || low ~ ("[!=]=[ \t]*" field) || low ~ (field "[ \t]*[!=]="))
      why = "a structural field looked for by hand (read a part through ReadMimePartHeader)"
    else if (line ~ /(^|[^A-Za-z0-9_])GetMimeNameParameter[ \t]*\(/)
      why = "a boundary or name parameter read by hand (take TMimePartHeader from ReadMimePartHeader)"
    else if (low ~ /(starts_with|find|compare|rfind)[ \t]*\([^()]*boundary/ || low ~ /[!=]=[ \t]*[a-z_.>()-]*boundary/ || low ~ /boundary[a-z_]*[ \t]*[!=]=/)
      why = "a line tested against a boundary by hand (walk the parts with WalkMessageParts)"
    if (assigned != "") delimiter[assigned] = 1
    if (why == "" && compared(line))
      why = "a line tested against a delimiter made by hand (walk the parts with WalkMessageParts)"
    if (why == "") next
    printf "door violation: %s:%d: %s\n", FILENAME, FNR, why
    bad = 1
  }
  END { exit bad }' "${files[@]}"
