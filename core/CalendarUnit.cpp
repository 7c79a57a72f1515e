// Calendar unit: header and record lines of the groupware service's texts.
#include "core/CalendarUnit.h"

#include "foundation/MimeUnit.h"
#include "foundation/StringUnit.h"

namespace {

// Field number index of s split at "&"; empty when there are fewer fields.
std::string_view AmpersandField(std::string_view s, size_t index) {
  for (; index > 0; --index) {
    const size_t amp = s.find('&');
    if (amp == std::string_view::npos) return {};
    s.remove_prefix(amp + 1);
  }
  return s.substr(0, s.find('&'));
}

}  // namespace

void ParseHeaderIndexList(std::string_view text, THeaderIndexList& list) {
  list.clear();
  std::string_view header = text.substr(0, text.find('\n'));
  for (size_t index = 0;; ++index) {
    const size_t amp = header.find('&');
    std::string name = LowerCase(Trim(header.substr(0, amp)));
    if (name.empty()) break;
    list.push_back({std::move(name), index});
    if (amp == std::string_view::npos) break;
    header.remove_prefix(amp + 1);
  }
}

void DropFirstLine(std::string& text, bool ensureLineEnd) {
  const size_t lf = text.find('\n');
  text.erase(0, lf == std::string::npos ? std::string::npos : lf + 1);
  if (ensureLineEnd && !text.empty() && text.back() != '\n') text += "\r\n";
}

bool ParseHeaderRecordLines(std::string& text, THeaderIndexList& list) {
  ParseHeaderIndexList(text, list);
  DropFirstLine(text, true);
  return !list.empty();
}

std::string GetHeaderRecordValue(std::string_view line, std::string_view name, const THeaderIndexList& list) {
  const std::string key = LowerCase(name);
  for (const THeaderIndexItem& column : list)
    if (column.name == key) return UrlDecodeText(Trim(AmpersandField(line, column.index)), false);
  return {};
}
