#!/usr/bin/env bash
# The structured-field door as a type: a part's structural values (its
# media type, charset, boundary, names) are held as TFieldText, which only
# the field grammar makes (ReadStructuredField, TStructuredField's
# Parameter and the cuts of a value it made), and a TStructuredField is
# made only by ReadStructuredField and never changed after. Every bypass
# below is compiled against the project's own headers and the compiler
# must refuse each: the types made by hand, a boundary, charset, type or
# transfer encoding cut from the raw field with std::find or a substring
# and stored in a part's head, a walked part or a parameter, a read field
# changed, a part's name set from text. A control that reads the same values through the grammar must
# compile, so a broken include path cannot pass for a refusal. One source
# holds the control and the bypasses, each in a namespace of its own: one
# compile; each bypass's lines must hold an error that names one of the
# door's types, the control's lines none.
set -u
. "$(dirname "$0")/lib/compile-refusals.sh"
refusals_start "$1"
cat >"$src" <<'HEAD'
#include <algorithm>
#include <string>
#include <string_view>
#include "foundation/MimePartUnit.h"
HEAD

control <<'GOOD'
namespace control {
bool Control(TMimePartHeader& h, TWalkedPart& p, const std::string& raw) {
  const TStructuredField field = ReadStructuredField(raw, true);
  const TStructuredField copy = field;
  h.contentType = field.Value().Cut(255);
  h.boundary = field.Parameter("boundary", false).value.TrimmedRight();
  h.charset = copy.Parameter("charset", false).value.Trimmed();
  p.nested = h.boundary;
  p.contentType = h.contentType;
  const std::string text = p.nested;
  return IsMultipartType(p.contentType) && p.contentType == "multipart/mixed" && !text.empty() &&
         !field.Malformed() && !field.Parameters().empty();
}
}  // namespace control
GOOD

refused "a field value made from text" '
TFieldText F(const std::string& raw) { return TFieldText(raw); }'
refused "a field value made from braces" '
TFieldText F(const std::string& raw) { return TFieldText{raw}; }'
refused "a field value converted from text" '
void F(TMimePartHeader& h, const std::string& raw) { const TFieldText t = raw; h.boundary = t; }'
refused "a read field made by hand" '
TStructuredField F() { return TStructuredField(); }'
refused "a read field made from braces" '
TStructuredField F() { return TStructuredField{}; }'
refused "a boundary cut from the raw Content-Type with std::find" '
void F(TMimePartHeader& h, const std::string& raw) {
  static const std::string key = "boundary=";
  const auto at = std::search(raw.begin(), raw.end(), key.begin(), key.end());
  if (at != raw.end()) h.boundary = std::string(at + 9, std::find(at, raw.end(), '"'"';'"'"'));
}'
refused "a boundary cut by a substring into a walked part" '
void F(TWalkedPart& p, const std::string& raw) { p.nested = raw.substr(raw.find("boundary=") + 9); }'
refused "a content type cut from the raw field" '
void F(TMimePartHeader& h, std::string_view raw) { h.contentType = std::string(raw.substr(0, raw.find('"'"';'"'"'))); }'
refused "a charset cut from the raw field" '
void F(TWalkedPart& p, const std::string& raw) { p.charset = raw.substr(raw.find("charset=") + 8); }'
refused "a transfer encoding cut from the raw field" '
void F(TWalkedPart& p, const std::string& raw) { p.encoding = raw.substr(raw.find_first_not_of(" ")); }'
refused "a parameter value set from text" '
TFieldParameter F(const std::string& raw) {
  TFieldParameter q = ReadStructuredField(raw, true).Parameter("boundary", false);
  q.value = raw.substr(raw.find("boundary=") + 9);
  return q;
}'
refused "a read field overwritten by another" '
void F(const std::string& raw, const std::string& other) {
  TStructuredField field = ReadStructuredField(raw, true);
  field = ReadStructuredField(other, true);
}'
refused "a parameter added to a read field" '
void F(const std::string& raw) {
  const TStructuredField field = ReadStructuredField(raw, true);
  field.Parameters().push_back({"boundary", "x", false});
}'
refused "a part's name set from text" '
void F(TMimePartHeader& h, const std::string& raw) { h.fileName = raw.substr(raw.find("name=") + 5); }'

refusals_finish 'TFieldText|TStructuredField|TFieldParameter|TPartName' "for the door's types"
