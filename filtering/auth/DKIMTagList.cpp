// The tag-list grammar of domain key signatures and key records, and the
// signature field parsed by it.
#include "filtering/auth/DKIMTagList.h"

#include <algorithm>

#include "filtering/auth/DomainKeys.h"

namespace {

bool DKIMTagWSP(char c) { return c == ' ' || c == '\t'; }
bool DKIMTagAlpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool DKIMTagNameChar(char c) { return DKIMTagAlpha(c) || (c >= '0' && c <= '9') || c == '_'; }
// VALCHAR: printable ASCII other than ";".
bool DKIMTagValChar(char c) { return c >= 0x21 && c <= 0x7E && c != ';'; }

// Moves at past folding white space: blanks, tabs, and line breaks (CR LF
// or LF) followed by a blank or tab. False at a line break that is not
// folded, which no tag list holds.
bool DKIMTagSkipFWS(std::string_view text, size_t& at) {
  for (;;) {
    if (at < text.size() && DKIMTagWSP(text[at])) {
      ++at;
      continue;
    }
    size_t next = at;
    if (next < text.size() && text[next] == '\r' && next + 1 < text.size() && text[next + 1] == '\n')
      next += 2;
    else if (next < text.size() && text[next] == '\n')
      next += 1;
    else
      return true;
    if (next >= text.size() || !DKIMTagWSP(text[next])) return false;
    at = next;
  }
}

}  // namespace

std::optional<TDKIMTagList> TDKIMTagList::Parse(std::string_view text) {
  TDKIMTagList list;
  list.text_ = std::string(text);
  const size_t n = text.size();
  size_t at = 0;
  for (;;) {
    if (!DKIMTagSkipFWS(text, at)) return std::nullopt;
    // The end right after a ";" (a trailing one); an empty list is none.
    if (at == n) {
      if (list.tags_.empty()) return std::nullopt;
      break;
    }
    TTag tag;
    if (!DKIMTagAlpha(text[at])) return std::nullopt;
    const size_t nameBegin = at;
    while (at < n && DKIMTagNameChar(text[at])) ++at;
    tag.name = std::string(text.substr(nameBegin, at - nameBegin));
    if (!DKIMTagSkipFWS(text, at) || at == n || text[at] != '=') return std::nullopt;
    ++at;
    tag.spanBegin = at;
    if (!DKIMTagSkipFWS(text, at)) return std::nullopt;
    tag.valueBegin = tag.valueEnd = at;
    // tval *( 1*(WSP / FWS) tval ): white space inside the value only
    // between two runs of value characters.
    while (at < n && DKIMTagValChar(text[at])) {
      while (at < n && DKIMTagValChar(text[at])) ++at;
      tag.valueEnd = at;
      if (!DKIMTagSkipFWS(text, at)) return std::nullopt;
    }
    tag.spanEnd = at;
    if (at < n && text[at] != ';') return std::nullopt;
    list.tags_.push_back(std::move(tag));
    if (at == n) break;
    ++at;  // the ";"
  }
  // A name given twice, found among the names sorted: a list of many pairs
  // (a header holds some ten thousand) costs n log n, not a look through
  // every earlier pair for each.
  std::vector<std::string_view> names;
  names.reserve(list.tags_.size());
  for (const TTag& t : list.tags_) names.push_back(t.name);
  std::sort(names.begin(), names.end());
  if (std::adjacent_find(names.begin(), names.end()) != names.end()) return std::nullopt;
  return list;
}

const TDKIMTagList::TTag* TDKIMTagList::Find(std::string_view name) const {
  for (const TTag& t : tags_)
    if (t.name == name) return &t;
  return nullptr;
}

std::string TDKIMTagList::Value(std::string_view name) const {
  const TTag* t = Find(name);
  if (!t) return {};
  std::string out;
  out.reserve(t->valueEnd - t->valueBegin);
  for (size_t i = t->valueBegin; i < t->valueEnd; ++i)
    if (text_[i] != '\r' && text_[i] != '\n') out += text_[i];
  return out;
}

std::optional<TDKIMSignatureField> TDKIMSignatureField::Parse(std::string_view rawField) {
  while (!rawField.empty() && (rawField.back() == '\r' || rawField.back() == '\n')) rawField.remove_suffix(1);
  const size_t colon = rawField.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::optional<TDKIMTagList> tags = TDKIMTagList::Parse(rawField.substr(colon + 1));
  if (!tags) return std::nullopt;
  return TDKIMSignatureField(std::string(rawField), colon + 1, std::move(*tags));
}

std::string TDKIMSignatureField::SignedForm(uint8_t headerCode) const {
  std::string field = field_;
  if (const TDKIMTagList::TTag* b = tags_.Find("b"))
    field.erase(valueStart_ + b->spanBegin, b->spanEnd - b->spanBegin);
  field += "\r\n";
  std::string form = CanonicalizeDKIMText(headerCode, field, true);
  while (!form.empty() && (form.back() == '\r' || form.back() == '\n')) form.pop_back();
  return form;
}
