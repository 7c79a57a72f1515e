#!/usr/bin/env bash
# The message-structure door check on a small tree: a structural field
# searched for, a boundary or name parameter read, or a line tested against
# a boundary or a delimiter made by hand (under any name) outside the
# reader's own file is named unless it says why it is not a part's
# structure; a structured field's parameters read outside its grammar (the
# charset, any parameter of Content-Type or Content-Disposition, a field's
# value cut at ";") are named whatever the reason given; writing the fields and delimiters, look-alikes, comments and
# the reader's own file pass. Each case is a file of its own, so one run of the
# check shows them all.
set -u
check=$1/scripts/doors/message-structure.sh
. "$(dirname "$0")/judge.sh"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/filtering/content" "$tmp/delivery/lists" "$tmp/foundation"
n=0
plant() {  # plant bad|good LINE: a file holding a comment, then LINE
  n=$((n + 1))
  local file=filtering/content/$1$n.cpp
  [ "$1" = bad ] && [ $((n % 2)) = 0 ] && file=delivery/lists/$1$n.h
  printf '%s\n' "// what the file is" "$2" > "$tmp/$file"
  printf '%s\t%s\t%s\n' "$1" "$file" "$2" >> "$tmp/cases"
}
plant_two() {  # plant_two bad|good FIRST LINE: a file holding FIRST, then LINE
  plant "$1" "$3"
  local file
  file=$(tail -n 1 "$tmp/cases" | cut -f 2)
  printf '%s\n' "$2" "$3" > "$tmp/$file"
}
# Bypasses.
plant bad '  const std::string type = GetHeaderFromText(head, "Content-Type:");'
plant bad '  if (StartsWithLowerNoCase(line, "content-disposition:")) name = line.substr(20);'
plant bad '  const bool twice = ReadHeaderField(file, "Content-Transfer-Encoding: ", found, hfmFirst, {}, {}) == "7bit";'
plant bad '  if (field == "content-type") seenType = true;'
plant bad '  const size_t at = head.find("Content-Type: ");'
plant bad '  std::string b = GetHeaderParameter("boundary", value, '"';'"', false);'
plant bad '  const std::string n = GetHeaderParameter("filename", disposition, '"';'"', false);'
plant bad '  const std::string n = GetMimeNameParameter("name", value);'
plant bad '  if (line.starts_with("--" + boundary)) NextPart();'
plant bad '  if (line == closingBoundary) return;'
plant bad '  if (TestedPart(line).compare(0, b.boundary.size(), b.boundary) == 0) break;'
plant bad '  if (line.rfind("--" + level.id, 0) == 0) NextPart();'
plant bad '  if (text == "--" + id + "--") return;'
plant_two bad '  const std::string sep = "--" + level.id;' '  if (line.compare(0, sep.size(), sep) == 0) NextPart();'
plant_two bad '  const std::string last = "--" + id + "--";' '  if (text == last) return;'
plant_two bad '  std::string marker = top ? std::string() : "--" + id;' '  if (marker != line && !marker.empty()) continue;'
plant_two bad '  const std::string sep = "--" + id;' '  const bool at = line.starts_with(sep);'
plant_two bad '  const std::string sep = "--" + id;' '  const std::string last = sep + "--"; if (line == last) break;'
# A structural parameter found by a text search, wherever it stands: the
# reader's own files too, and a reason given does not pass it.
plant bad '  const size_t at = LowerCase(value).find("boundary=");'
plant bad '  constexpr std::string_view kNameKey = "filename=";'
plant bad '  static const std::string key = "Name =";'
plant bad '  if (rest.starts_with("filename =")) name = rest.substr(10);'
plant bad '  const std::string b = GetHeaderParameter("boundary", value, '"';'"', true);  // not a part'"'"'s structure: x'
# A structured field's parameters read outside its grammar: a reason given
# does not pass them either.
plant bad '  const std::string c = GetHeaderParameter("charset", value, '"';'"', false);'
plant bad '  const std::string c = GetHeaderParameter("charset", value, '"';'"', true);  // not a part'"'"'s structure: x'
plant bad '  std::string c = Trim(GetHeaderParameter(key, GetHeaderFromFile(file, "Content-Type: "), '"';'"', true));'
plant_two bad '  std::string type = GetHeaderFromText(header, "Content-Type:");  // not a part'"'"'s structure: x' \
  '  const size_t semicolon = type.find('"';'"');'
plant_two bad '  const std::string v = GetHeaderFromFile(file, "Content-Disposition: ");  // not a part'"'"'s structure: x' \
  '  if (!v.empty()) size = GetHeaderParameter(key, v, '"';'"', true);'
reader_plant() {  # reader_plant FILE LINE: the reader's own file holding a comment, then LINE
  printf '%s\n' "// the reader" "$2" > "$tmp/$1"
  printf 'bad\t%s\t%s\n' "$1" "$2" >> "$tmp/cases"
}
reader_plant foundation/MimePartUnit.cpp '  h.boundary = GetHeaderParameter("boundary", rest, '"';'"', false);'
reader_plant foundation/MimePartUnit.h '  inline std::string N(std::string_view v, std::string_view p) { return GetHeaderParameter(p, v, '"';'"', false); }'
# Writing the fields, look-alikes, comments and a reason given; a field
# read by its grammar; other tag lists.
plant good '  const std::string c = ReadStructuredField(GetHeaderFromFile(file, "Content-Type: "), true).Parameter("charset", false).value;  // not a part'"'"'s structure: x'
plant_two good '  const std::string type = ReadStructuredField(GetHeaderFromText(h, "Content-Type:"), true).value;  // not a part'"'"'s structure: x' \
  '  const size_t semicolon = type.find('"';'"');'
plant_two good '  const std::string v = GetHeaderFromFile(file, "Subject: ");' '  const size_t semicolon = v.find('"';'"');'
plant good '  const std::string s = GetHeaderParameter("s", signature, '"';'"', true);'

plant good '  head.Add(HeaderFieldLine("Content-Type", type + "; boundary=\"" + boundary + "\""));'
plant good '  out += "; name=\"" + name + "\"";'
plant good '  const std::string xml = "<field name=\"x\"/>";'
plant good '  text += SMTPDataText(std::string("Content-Type: ") + type + "\r\n", true);'
plant good '// const std::string type = GetHeaderFromText(head, "Content-Type:");'
plant good '  if (!WalkMessageParts(in, visitor, TPartWalkOptions{kMaxDepth, false})) unread = true;'
plant good '  const std::string type = GetHeaderFromText(head, "Content-Type:");  // not a part'"'"'s structure: a rule'
# A delimiter built to be written, and a call that writes one.
plant good '  if (!header.boundary.empty()) text += SMTPDataText("--" + header.boundary + "--\r\n", true);'
plant_two good '  const std::string sep = "--" + id;' '  out += sep + "\r\n";'
plant_two good '  bool ok = WriteSMTPData(out, SMTPDataText("--" + id + "\r\n", true));' '  if (ok == written) Count();'
judge_cases "$check" "$tmp"
# A reason on the line before passes too; the reader's own files are not read.
printf '%s\n' '// what the file is' "  // not a part's structure: the charset of the text." \
  '  const std::string v = GetHeaderFromFile(file, "Content-Type: ");' > "$tmp/filtering/content/reasoned.cpp"
printf '%s\n' '// the reader' '  h.boundary = ReadStructuredField(rest, true).Parameter("boundary", false).value;' \
  '  if (StartsWithLowerNoCase(v, "content-type:")) {}' > "$tmp/foundation/MimePartUnit.cpp"
printf '%s\n' '// the reader' 'std::string GetMimeNameParameter(std::string_view paramName, std::string_view v);' \
  > "$tmp/foundation/MimePartUnit.h"
rm -f "$tmp"/filtering/content/bad* "$tmp"/delivery/lists/bad*
judge_clean "$check" "$tmp"
exit $fail
