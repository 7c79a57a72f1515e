#!/usr/bin/env bash
# The domain-key tag-list door check on a small tree: a signature field read
# and not handed to TDKIMSignatureField::Parse, a tag searched for by hand
# or read by the MIME parameter reader in a file about domain keys is named;
# the parser's own use, writing a tag, comments and files about something
# else pass. Each case is a file of its own, so one run of the check shows
# them all.
set -u
check=$1/scripts/doors/dkim-tag-list.sh
. "$(dirname "$0")/judge.sh"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/filtering/auth" "$tmp/filtering/spamrules"
n=0
plant() {  # plant bad|good FIRST LINE: a file holding FIRST, then LINE
  n=$((n + 1))
  local file=filtering/auth/$1$n.cpp
  [ $((n % 2)) = 0 ] && file=filtering/spamrules/$1$n.h
  printf '%s\n' "$2" "$3" > "$tmp/$file"
  printf '%s\t%s\t%s\n' "$1" "$file" "$3" >> "$tmp/cases"
}
about='#include "filtering/auth/DKIMTagList.h"'
other='// the charset of a text'
# Bypasses.
plant bad "$other" '  const std::string sig = SpamAssassinHeaderText(record, "DKIM-Signature: ");'
plant bad "$other" '  raw = ReadHeaderField(fileName, "dkim-signature:", found, hfmAllRaw, {}, {});'
plant bad "$other" '  const std::string v = GetHeaderFromFile(file, "DKIM-Signature:"); Use(TDKIMTagList::Parse(v));'
plant bad "$about" '  const size_t b = raw.find("b=");'
plant bad "$about" '  if (value.rfind(" l=", at) != std::string::npos) cut = true;'
plant bad "$about" '  raw.erase(raw.find(";bh="), 4);'
plant bad "$about" '  if (tag.starts_with("p =")) key = tag.substr(3);'
plant bad "$about" '  const std::string s = GetHeaderParameter("s", existing, '"';'"', true);'
plant bad "$about" '  return GetHeaderParameter(name, text, '"';'"', true);'
plant bad '  const char* kName = "_domainkey.";' '  const size_t l = header.find("l=");'
plant bad "$about" '  raw.resize(std::min(raw.size(), raw.find('"'\xFF'"')));'
plant bad "$about" '  const size_t end = all.find("\r\n\xFF", at);'
# The door's own use, writing tags, comments and other files.
plant good "$about" '  const auto field = TDKIMSignatureField::Parse(ReadHeaderField(f, "DKIM-Signature:", found, hfmAllRaw, {}, {}));'
plant good "$about" '  last = "l=" + std::to_string(length) + ";";'
plant good "$about" '  // raw.find("b=") cut the rest of the field'
plant good "$about" '  const std::string p = record->Value("p");'
plant good "$other" '  const std::string c = GetHeaderParameter("charset", type, '"';'"', false);'
plant good "$other" '  const size_t at = line.find("a=");'
plant good "$other" '  AddHeaderToMessageText(message, name, "DKIM-Signature: ", value, {}, out);'
plant good "$about" '  block.append(keyBytes - info.size() - 3, '"'\xFF'"');'
plant good "$about" '  const std::vector<std::string_view> fields = RawHeaderOccurrences(all);'
judge_cases "$check" "$tmp"
# The parser's own files may do all of it.
mkdir -p "$tmp/filtering/auth"
printf '%s\n' '#include "filtering/auth/DKIMTagList.h"' '  const size_t b = raw.find("b=");' \
  '  const std::string s = GetHeaderParameter("s", t, '"';'"', true);' > "$tmp/filtering/auth/DKIMTagList.cpp"
rm -f "$tmp"/filtering/auth/bad* "$tmp"/filtering/spamrules/bad*
judge_clean "$check" "$tmp"

# The signed form as a type: only Parse makes a signature field or a tag
# list, so a signed form of a raw field does not compile. The control must
# compile (a broken include path cannot pass for a refusal); each bypass
# must be refused.
. "$(dirname "$0")/lib/compile-refusals.sh"
refusals_start "$1" "$tmp"
printf '%s\n' '#include "filtering/auth/DKIMTagList.h"' >"$src"
control <<'GOOD'
namespace control {
std::string F(std::string_view raw) { const auto f = TDKIMSignatureField::Parse(raw); return f ? f->SignedForm(0) : ""; }
}  // namespace control
GOOD
refused "a signature field made from a raw field" '
std::string F(std::string raw) { return TDKIMSignatureField(raw, 15, *TDKIMTagList::Parse("b=")).SignedForm(0); }'
refused "a signature field made from braces" '
std::string F(std::string raw) { return TDKIMSignatureField{raw, 15, {}}.SignedForm(0); }'
refused "a signature field converted from text" '
std::string F(const std::string& raw) { const TDKIMSignatureField& f = raw; return f.SignedForm(0); }'
refused "a tag list made by hand" '
TDKIMTagList F() { return TDKIMTagList(); }'
refusals_finish ''
