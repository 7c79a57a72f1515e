// The XML toolkit: text helpers and entity decoding, the flat scanner, tag
// attributes, the element tree (parser and writer, both without recursion
// so a deep document or tree cannot exhaust the stack) and the HTML tag
// stripper.
#include "foundation/XMLUnit.h"

#include <algorithm>
#include <climits>
#include <optional>
#include <unordered_map>
#include <utility>

#include "foundation/CharsetUnit.h"
#include "foundation/FileUnit.h"
#include "foundation/MimePartUnit.h"
#include "foundation/MimeUnit.h"
#include "foundation/Numbers.h"
#include "foundation/StringUnit.h"
#include "platform/CodePage.h"
#include "platform/Random.h"

namespace {

constexpr auto kNpos = std::string_view::npos;

bool EscapesIn(TXMLTextMode mode) { return mode == xtmEscapedAnsi || mode == xtmEscaped; }
bool ConvertsIn(TXMLTextMode mode) { return mode == xtmEscapedAnsi || mode == xtmAnsi; }

std::string_view CutName(std::string_view name) { return name.substr(0, kXMLMaxNameLength); }

// Characters an element name may hold; the name ends at the first other one.
bool IsNameChar(char c) {
  return c == '-' || c == '.' || c == ':' || c == '_' || (c >= '0' && c <= '9') ||
         (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Ends an element name in the scanner: "<ab" does not match the name "a".
bool IsScannerNameEnd(char c) {
  return c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '/' || c == '>';
}

void AppendUtf8TwoBytes(std::string& out, unsigned code) {
  out.push_back(char(0xC0 | (code >> 6)));
  out.push_back(char(0x80 | (code & 0x3F)));
}

// The Latin-1 entity names sorted for lookup, with their codes.
struct LatinEntity {
  std::string_view name;
  unsigned code;
};

const std::vector<LatinEntity>& SortedLatinEntities() {
  static const std::vector<LatinEntity> table = [] {
    std::vector<LatinEntity> t;
    for (unsigned i = 0; i < XMLLatin1EntityNames.size(); ++i) t.push_back({XMLLatin1EntityNames[i], 161 + i});
    std::sort(t.begin(), t.end(), [](const LatinEntity& a, const LatinEntity& b) { return a.name < b.name; });
    return t;
  }();
  return table;
}

// The replacement of one entity name (1 to 7 characters); false when the
// name is not known and the entity stays as written. Only these fixed names
// are known: an entity a document declares in its DTD is never expanded.
bool EntityReplacement(std::string_view name, std::string_view charset, std::string& out) {
  out.clear();
  if (name[0] == '#') {
    out.push_back(char(TextToInteger(name.substr(1)) & 0xFF));
    // A charset names the 8-bit set of the byte: it becomes UTF-8 (and stays
    // as it is when the conversion fails or the library is missing).
    if (!charset.empty()) out = ConvertCharset(charset, "utf-8", out);
    return true;
  }
  static constexpr std::pair<std::string_view, char> kBasic[] = {
      {"amp", '&'}, {"quot", '"'}, {"apos", '\''}, {"lt", '<'}, {"gt", '>'}, {"nbsp", ' '}};
  for (const auto& [basicName, ch] : kBasic)
    if (SameText(name, basicName)) {
      out.push_back(ch);
      return true;
    }
  const auto& latin = SortedLatinEntities();
  auto it = std::lower_bound(latin.begin(), latin.end(), name,
                             [](const LatinEntity& e, std::string_view n) { return e.name < n; });
  if (it == latin.end() || it->name != name) return false;
  AppendUtf8TwoBytes(out, it->code);
  return true;
}

}  // namespace

// ---- Text helpers ------------------------------------------------------------

const std::array<std::string_view, 95> XMLLatin1EntityNames = {
    "iexcl",  "cent",   "pound",  "curren", "yen",    "brvbar", "sect",   "uml",    "copy",
    "ordf",   "laquo",  "not",    "shy",    "reg",    "macr",   "deg",    "plusmn", "sup2",
    "sup3",   "acute",  "micro",  "para",   "middot", "cedil",  "sup1",   "ordm",   "raquo",
    "frac14", "frac12", "frac34", "iquest", "Agrave", "Aacute", "Acirc",  "Atilde", "Auml",
    "Aring",  "AElig",  "Ccedil", "Egrave", "Eacute", "Ecirc",  "Euml",   "Igrave", "Iacute",
    "Icirc",  "Iuml",   "ETH",    "Ntilde", "Ograve", "Oacute", "Ocirc",  "Otilde", "Ouml",
    "times",  "Oslash", "Ugrave", "Uacute", "Ucirc",  "Uuml",   "Yacute", "THORN",  "szlig",
    "agrave", "aacute", "acirc",  "atilde", "auml",   "aring",  "aelig",  "ccedil", "egrave",
    "eacute", "ecirc",  "euml",   "igrave", "iacute", "icirc",  "iuml",   "eth",    "ntilde",
    "ograve", "oacute", "ocirc",  "otilde", "ouml",   "divide", "oslash", "ugrave", "uacute",
    "ucirc",  "uuml",   "yacute", "thorn",  "yuml"};

std::string EscapeXMLText(std::string_view text, TXMLTextMode mode, bool keepApostrophe) {
  std::string out;
  if (EscapesIn(mode)) {
    // One pass gives what replacing "&" first and then each other character
    // gives: no replacement holds a character replaced after it.
    out.reserve(text.size() + text.size() / 8);
    for (char c : text) {
      switch (c) {
        case '&': out += "&amp;"; break;
        case '"': out += "&quot;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '\'':
          if (keepApostrophe)
            out.push_back(c);
          else
            out += "&apos;";
          break;
        default: out.push_back(c);
      }
    }
  } else {
    out.assign(text);
  }
  if (ConvertsIn(mode) && HasHighByte(out)) out = WideTextToUtf8(platform::AnsiToWide(out));
  return out;
}

std::string UnescapeXMLText(std::string_view text, TXMLTextMode mode) {
  std::string out = EscapesIn(mode) && text.find('&') != kNpos ? DecodeXMLEntities(text, "")
                                                               : std::string(text);
  if (ConvertsIn(mode) && HasHighByte(out)) out = platform::WideToAnsi(Utf8ToWideText(out));
  return out;
}

// The text is scanned from its second-to-last character backwards, and an
// "&" looks for its ";" in the text after it as already decoded. To keep
// this linear (instead of splicing the string at every entity) that decoded
// tail is built in reverse, so the characters right after the "&" are the
// last ones of the buffer and a replacement is a pop and a push.
std::string DecodeXMLEntities(std::string_view text, std::string_view charset) {
  if (text.size() < 2) return std::string(text);
  std::string rev;
  rev.reserve(text.size());
  rev.push_back(text.back());  // an "&" in the last position is never an entity
  std::string replacement;
  for (size_t p = text.size() - 1; p-- > 0;) {
    const char c = text[p];
    if (c != '&') {
      rev.push_back(c);
      continue;
    }
    // A ";" at one of the next 8 positions closing a name of 1 to 7 characters.
    const size_t avail = rev.size();
    const size_t limit = std::min<size_t>(8, avail);
    size_t semi = 0;
    for (size_t k = 1; k < limit; ++k)
      if (rev[avail - 1 - k] == ';') {
        semi = k;
        break;
      }
    if (semi == 0) {
      rev.push_back('&');
      continue;
    }
    char name[8];
    for (size_t i = 0; i < semi; ++i) name[i] = rev[avail - 1 - i];
    if (!EntityReplacement(std::string_view(name, semi), charset, replacement)) {
      rev.push_back('&');
      continue;
    }
    rev.resize(avail - (semi + 1));
    rev.append(replacement.rbegin(), replacement.rend());
  }
  std::reverse(rev.begin(), rev.end());
  return rev;
}

// ---- Flat scanner ------------------------------------------------------------

void XMLScannerInit(TXMLType& scanner, std::string_view text, std::string_view tagName) {
  scanner.Text.assign(text);
  scanner.TagName.assign(tagName);
  scanner.Position = 0;
}

bool XMLScannerLoadFile(TXMLType& scanner, const std::string& fileName) {
  XMLScannerClear(scanner);
  scanner.Position = 0;
  if (fileName.empty()) return false;
  std::string content;
  if (!TryLoadFileToString(fileName, content)) return false;
  scanner.Text = std::move(content);
  return true;
}

void XMLScannerSelectTag(TXMLType& scanner, std::string_view tagName) {
  scanner.TagName.assign(tagName);
  scanner.Position = 0;
}

bool XMLScannerNextTagValue(TXMLType& scanner, bool wholeElement, TXMLTextMode mode,
                            std::string& value) {
  value.clear();
  const std::string& s = scanner.Text;
  // Position is the 1-based place of the last ">" consumed, so the search
  // starts at the 0-based index of the same number.
  const size_t from = scanner.Position <= 0 ? 0 : size_t(scanner.Position);
  if (from >= s.size()) return false;
  std::string open("<");
  open += scanner.TagName;
  size_t start = from;
  for (;; ++start) {
    start = s.find(open, start);
    if (start == kNpos) return false;
    const size_t after = start + open.size();
    if (after < s.size() && IsScannerNameEnd(s[after])) break;
  }
  const size_t gt = s.find('>', start + open.size());
  // Positions are 32-bit: an element beyond that range is not reachable.
  if (gt == kNpos || gt >= size_t(INT32_MAX)) return false;
  scanner.Position = int32_t(gt + 1);
  if (s[gt - 1] == '/') {
    if (wholeElement) value = s.substr(start, gt + 1 - start);  // returned raw
    return true;
  }
  std::string close("</");
  close.append(scanner.TagName).push_back('>');
  const size_t closeAt = s.find(close, gt + 1);
  if (closeAt == kNpos || closeAt + close.size() > size_t(INT32_MAX)) return false;
  const size_t end = closeAt + close.size();
  value = wholeElement ? s.substr(start, end - start) : s.substr(gt + 1, closeAt - gt - 1);
  scanner.Position = int32_t(end);
  if (!value.empty() && mode != xtmRaw) value = UnescapeXMLText(value, mode);
  return true;
}

bool XMLScannerGetTagValue(TXMLType& scanner, std::string_view tagName, bool wholeElement,
                           TXMLTextMode mode, std::string& value) {
  value.clear();
  XMLScannerSelectTag(scanner, tagName);
  return XMLScannerNextTagValue(scanner, wholeElement, mode, value);
}

void XMLScannerClear(TXMLType& scanner) {
  scanner.Text.clear();
  scanner.TagName.clear();
}

// ---- Attributes ----------------------------------------------------------------
//
// A name's value is read at the first " name=" before the tag's first ">",
// which may lie inside another attribute's value or belong to an earlier
// attribute of the same name. Searching the tag for each name would make a
// tag with many names quadratic, so ParseXMLTagAttributes indexes the places
// as it walks: a name holding neither a blank nor "=" can only follow the
// last blank before an "=" when no other "=" stands between them, so every
// "=" marks at most one such place, and the places do not overlap.

namespace {

thread_local uint64_t gXMLAttributeSteps = 0;

// The raw value after the "=" at index equals: in quotes, up to the same
// quote (or the end); unquoted (never written by the system), up to white
// space or ">", without a "/" that closes the tag.
std::string_view XMLRawValueAfter(std::string_view tagText, size_t equals, uint64_t& steps) {
  const size_t from = equals + 1;
  std::string_view value;
  if (from < tagText.size() && (tagText[from] == '"' || tagText[from] == '\'')) {
    const size_t closeQuote = tagText.find(tagText[from], from + 1);
    value = tagText.substr(from + 1, closeQuote == kNpos ? kNpos : closeQuote - from - 1);
  } else {
    size_t end = tagText.find_first_of(" \t\r\n>", from);
    if (end == kNpos) end = tagText.size();
    if (end < tagText.size() && tagText[end] == '>' && end > from && tagText[end - 1] == '/') --end;
    value = tagText.substr(from, end - from);
  }
  steps += value.size() + 2;
  return value;
}

std::string XMLValueText(std::string_view raw, TXMLTextMode mode) {
  return mode == xtmRaw ? std::string(raw) : UnescapeXMLText(raw, mode);
}

// A polynomial hash modulo 2^61 - 1 whose base is drawn once per process,
// so no tag can be written to crowd its names into one bucket.
struct XMLNameHash {
  static constexpr uint64_t kPrime = (uint64_t(1) << 61) - 1;
  uint64_t base;
  uint64_t* steps;
  size_t operator()(std::string_view name) const {
    uint64_t h = 0;
    for (unsigned char c : name) {
      const unsigned __int128 x = (unsigned __int128)h * base + c + 1;
      uint64_t r = uint64_t(x & kPrime) + uint64_t(x >> 61);
      r = (r & kPrime) + (r >> 61);
      h = r >= kPrime ? r - kPrime : r;
    }
    *steps += name.size();
    return size_t(h);
  }
};

uint64_t XMLNameHashBase() {
  static const uint64_t base = [] {
    uint64_t bytes = 0;
    platform::RandomBytes(&bytes, sizeof bytes);
    return 256 + bytes % (XMLNameHash::kPrime - 512);
  }();
  return base;
}

// Where a name's value stands: the "=" of its first place, and the index
// in the list of the attribute first read there (kNpos until then).
struct XMLNamePlace {
  size_t equals;
  size_t listed = kNpos;
};

// The first place of each name of a tag. The names of a usual tag (up to
// 16) are kept in a small array searched in turn (no allocation); past
// that, in a hash table.
class XMLNamePlaces {
public:
  explicit XMLNamePlaces(uint64_t& steps) : steps_(steps) {}

  // A later place of a name already added is ignored.
  void Add(std::string_view name, size_t equals) {
    if (count_ < small_.size()) {
      small_[count_++] = {name, XMLNamePlace{equals}};  // Find returns the first
      return;
    }
    if (!table_) {
      table_.emplace(0, XMLNameHash{XMLNameHashBase(), &steps_});
      for (const auto& [smallName, place] : small_) table_->try_emplace(smallName, place);
    }
    table_->try_emplace(name, XMLNamePlace{equals});
  }

  XMLNamePlace* Find(std::string_view name) {
    if (table_) {
      const auto it = table_->find(name);
      return it == table_->end() ? nullptr : &it->second;
    }
    for (size_t k = 0; k < count_; ++k) {
      ++steps_;
      const std::string_view candidate = small_[k].first;
      if (candidate.size() != name.size() || (!name.empty() && candidate[0] != name[0])) continue;
      steps_ += name.size();
      if (std::char_traits<char>::compare(candidate.data(), name.data(), name.size()) == 0)
        return &small_[k].second;
    }
    return nullptr;
  }

private:
  uint64_t& steps_;
  std::array<std::pair<std::string_view, XMLNamePlace>, 16> small_;
  size_t count_ = 0;
  std::optional<std::unordered_map<std::string_view, XMLNamePlace, XMLNameHash>> table_;
};

}  // namespace

uint64_t XMLAttributeStepsForTest() { return gXMLAttributeSteps; }

std::string GetXMLTagAttribute(std::string_view tagText, std::string_view name,
                               TXMLTextMode mode) {
  const std::string_view head = tagText.substr(0, tagText.find('>'));
  std::string key(" ");
  key.append(name).push_back('=');
  const size_t at = head.find(key);
  gXMLAttributeSteps += head.size() + (at == kNpos ? head.size() : at + key.size());
  if (at == kNpos) return "";
  return XMLValueText(XMLRawValueAfter(tagText, at + key.size() - 1, gXMLAttributeSteps), mode);
}

// One walk of the tag, reading each name as GetXMLTagAttribute would, in
// time and memory linear in the tag:
//  - a name runs from after a blank outside quotes (or from the start) to
//    the next "=" outside quotes; a further "=" before the next blank starts
//    no name (it belongs to the value);
//  - a repeated name gets its first value again while the repeated values
//    listed stay within the tag's length, then an empty value;
//  - a name holding a quoted blank or "=" is read at its own place.
// The first place of a name after a blank never lies after its own place,
// so the walk indexes each character before it reads a name there. Only
// the name that starts the tag has no blank before it: it is searched for.
void ParseXMLTagAttributes(std::string_view tagText, TXMLTextMode mode, TXMLAttributes& attributes) {
  if (tagText.size() <= 2) return;
  attributes.clear();
  uint64_t steps = 0;
  const size_t headEnd = std::min(tagText.find('>'), tagText.size());
  XMLNamePlaces places(steps);
  size_t lastBlank = kNpos, lastEquals = kNpos;
  auto indexPlace = [&](size_t e) {
    if (tagText[e] == ' ') {
      lastBlank = e;
    } else if (tagText[e] == '=') {
      if (lastBlank != kNpos && (lastEquals == kNpos || lastBlank > lastEquals) && e > lastBlank + 1)
        places.Add(tagText.substr(lastBlank + 1, e - lastBlank - 1), e);
      lastEquals = e;
    }
  };
  if (headEnd > 0) indexPlace(0);

  size_t repeatBudget = tagText.size();
  bool inDouble = false, inSingle = false, nameOpen = true;
  size_t nameStart = 0;  // after the last blank outside quotes
  size_t i = 1;
  for (; i + 1 < tagText.size(); ++i) {
    if (i < headEnd) indexPlace(i);
    const char c = tagText[i];
    if (c == '"') {
      if (!inSingle) inDouble = !inDouble;
    } else if (c == '\'') {
      if (!inDouble) inSingle = !inSingle;
    } else if (inDouble || inSingle) {
      continue;
    } else if (c == ' ') {
      nameStart = i + 1;
      nameOpen = true;
    } else if (c == '>') {
      break;
    } else if (c == '=' && nameOpen) {
      nameOpen = false;
      const std::string_view name = tagText.substr(nameStart, i - nameStart);
      if (name.empty()) continue;
      steps += name.size();
      std::string value;
      if (nameStart == 0) {
        value = GetXMLTagAttribute(tagText, name, mode);  // once a tag
      } else if (name.find_first_of(" =") != kNpos) {
        if (i < headEnd) value = XMLValueText(XMLRawValueAfter(tagText, i, steps), mode);
      } else if (XMLNamePlace* place = places.Find(name)) {
        if (place->listed == kNpos) {
          place->listed = attributes.size();
          value = XMLValueText(XMLRawValueAfter(tagText, place->equals, steps), mode);
        } else if (attributes[place->listed].Value.size() <= repeatBudget) {
          value = attributes[place->listed].Value;
          repeatBudget -= value.size();
          steps += value.size();
        }
      }
      attributes.push_back({std::string(name), std::move(value)});
    }
  }
  gXMLAttributeSteps += steps + i;
}

// ---- Element tree ------------------------------------------------------------------

TXMLObject::~TXMLObject() { Clear(); }

void TXMLObject::Clear() {
  // Children are detached before they are freed, so freeing a deep subtree
  // never recurses.
  TXMLChildren pending = std::move(Children);
  Children.clear();
  while (!pending.empty()) {
    std::unique_ptr<TXMLObject> element = std::move(pending.back());
    pending.pop_back();
    for (auto& child : element->Children) pending.push_back(std::move(child));
    element->Children.clear();
  }
  Attributes.clear();
  Text.clear();
  Name.clear();
}

void TXMLObject::SetAttribute(std::string_view name, std::string_view value, bool replace,
                              TXMLTextMode mode) {
  if (value.empty()) return;
  name = CutName(name);
  std::string stored = mode == xtmRaw ? std::string(value) : EscapeXMLText(value, mode, false);
  if (replace)
    for (auto& attribute : Attributes)
      if (attribute.Name == name) {
        attribute.Value = std::move(stored);
        return;
      }
  Attributes.push_back({std::string(name), std::move(stored)});
}

TXMLObject* TXMLObject::AddChild(std::string_view name, std::string_view text, TXMLTextMode mode) {
  auto child = std::make_unique<TXMLObject>();
  child->Name.assign(CutName(name));
  if (!text.empty()) child->SetText(text, mode);
  Children.push_back(std::move(child));
  return Children.back().get();
}

TXMLObject* TXMLObject::AddChildIfNotEmpty(std::string_view name, std::string_view text,
                                           TXMLTextMode mode) {
  return text.empty() ? nullptr : AddChild(name, text, mode);
}

void TXMLObject::SetText(std::string_view text, TXMLTextMode mode) {
  Text = mode == xtmRaw ? std::string(text) : EscapeXMLText(text, mode, false);
}

std::string TXMLObject::GetText(TXMLTextMode mode) const {
  return mode == xtmRaw ? Text : UnescapeXMLText(Text, mode);
}

TXMLObject* TXMLObject::FindChild(std::string_view name) const {
  for (const auto& child : Children)
    if (child->Name == name) return child.get();
  return nullptr;
}

std::string TXMLObject::GetChildText(const TXMLObject* element, std::string_view name,
                                     TXMLTextMode mode, std::string_view defaultText) {
  const TXMLObject* child = element ? element->FindChild(name) : nullptr;
  return child ? child->GetText(mode) : std::string(defaultText);
}

std::string TXMLObject::WriteXML(bool indent, bool header, int depth) const {
  std::string out;
  WriteXMLText(out, indent, header, depth, nullptr);
  return out;
}

void TXMLObject::WriteXMLTo(bool indent, bool header, const std::function<void(std::string_view)>& sink) const {
  std::string out;
  WriteXMLText(out, indent, header, 0, &sink);
  if (!out.empty()) sink(out);
}

// Written with an explicit stack: each element gives an opening part (its
// tag, text and line break), then its children, then a closing part. With a
// sink the text goes to it whenever a block is full.
void TXMLObject::WriteXMLText(std::string& out, bool indent, bool header, int depth,
                              const std::function<void(std::string_view)>* sink) const {
  constexpr size_t kBlock = 64 * 1024;
  if (sink) out.reserve(2 * kBlock);
  if (header) out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n";

  auto blanks = [&](int d) {
    const int n = d * 3 - 3;
    if (indent && n > 0) out.append(size_t(n), ' ');
  };
  // The part before the children; true when the children follow.
  auto open = [&](const TXMLObject& e, int d) {
    if (e.Name.empty()) {
      out += e.Text;
      return !e.Children.empty();
    }
    blanks(d);
    out += '<';
    if (e.Kind == xekClosingTag) out += '/';
    if (e.Kind == xekInstruction) out += '?';
    out += e.Name;
    for (const auto& attribute : e.Attributes) {
      out += ' ';
      out += attribute.Name;
      out += "=\"";
      out += attribute.Value;
      out += '"';
    }
    if (e.Children.empty() && e.Text.empty()) {
      if (e.Kind == xekElement) out += '/';
      if (e.Kind == xekInstruction) out += '?';
      out += '>';
      if (indent) out += "\r\n";
      return false;
    }
    out += '>';
    out += e.Text;
    if (indent && !e.Children.empty()) out += "\r\n";
    return !e.Children.empty();
  };
  // The part after the children (nothing for "<name/>" and unnamed ones).
  auto close = [&](const TXMLObject& e, int d) {
    if (e.Name.empty() || (e.Children.empty() && e.Text.empty())) return;
    if (!e.Children.empty()) blanks(d);
    out += "</";
    out += e.Name;
    out += '>';
    if (indent) out += "\r\n";
  };

  struct Frame {
    const TXMLObject* element;
    size_t next;
    int depth;
  };
  std::vector<Frame> stack;
  if (open(*this, depth))
    stack.push_back({this, 0, depth});
  else
    close(*this, depth);
  while (!stack.empty()) {
    if (sink && out.size() >= kBlock) {
      (*sink)(out);
      out.clear();
    }
    Frame& top = stack.back();
    if (top.next < top.element->Children.size()) {
      const TXMLObject& child = *top.element->Children[top.next++];
      const int d = top.depth + 1;
      if (open(child, d))
        stack.push_back({&child, 0, d});
      else
        close(child, d);
    } else {
      close(*top.element, top.depth);
      stack.pop_back();
    }
  }
}

bool TXMLObject::SaveToXMLFile(const std::string& fileName, bool indent, bool header) const {
  const std::string text = WriteXML(indent, header, 0);
  if (text.empty()) return false;
  return SaveStringToFile(text, fileName);
}

// The walk keeps the chain of open elements on an explicit stack (each with
// the start of its pending character data) instead of recursing, and stops
// at kXMLMaxParseDepth: a document nested deeper ends there as at an
// unterminated tag.
void TXMLObject::ParseXML(std::string_view text, bool keepInstructions) {
  struct Frame {
    TXMLObject* element;
    size_t pending;  // start of character data not yet stored
  };
  std::vector<Frame> stack{{this, 0}};
  // Mixed content keeps only the children, so character data is no longer
  // collected once an element has a child, and dropped at its end.
  auto appendPending = [&](Frame& f, size_t end) {
    if (f.element->Children.empty() && end > f.pending)
      f.element->Text.append(text.substr(f.pending, end - f.pending));
  };
  auto finish = [](TXMLObject* element) {
    if (!element->Children.empty()) element->Text.clear();
  };

  size_t pos = 0;
  while (true) {
    const size_t lt = text.find('<', pos);
    if (lt == kNpos) break;  // text after the last tag is not kept
    appendPending(stack.back(), lt);
    const size_t gt = text.find('>', lt + 1);
    if (gt == kNpos) break;  // an unterminated tag ends parsing
    pos = gt + 1;
    if (text[lt + 1] == '/') {
      // A closing tag ends the innermost open element, whatever its name;
      // at the top level it ends parsing.
      finish(stack.back().element);
      stack.pop_back();
      if (stack.empty()) return;
      stack.back().pending = pos;
      continue;
    }
    std::string_view inner = text.substr(lt + 1, gt - lt - 1);
    bool instruction = false;
    // Processing instructions are kept at the top level only.
    if (keepInstructions && stack.size() == 1 && inner.size() > 2 && inner.front() == '?' &&
        inner.back() == '?') {
      inner = inner.substr(1, inner.size() - 2);
      instruction = true;
    }
    size_t nameLength = 0;
    while (nameLength < inner.size() && IsNameChar(inner[nameLength])) ++nameLength;
    if (nameLength == 0) {
      // Comments, declarations, CDATA sections, stray "<".
      stack.back().pending = pos;
      continue;
    }
    if (stack.size() > size_t(kXMLMaxParseDepth)) break;  // nested too deep
    TXMLObject* child = stack.back().element->AddChild(inner.substr(0, nameLength), "", xtmRaw);
    if (instruction) child->Kind = xekInstruction;
    const std::string_view tagText = text.substr(lt, gt - lt + 1);
    if (tagText.find('=') != kNpos) {
      // Read straight into the element: what SetAttribute would store of
      // each (no empty value, the name cut to its limit), without copies.
      TXMLAttributes& list = child->Attributes;
      // Room for one attribute per "=" of a usual tag.
      list.reserve(std::min<size_t>(size_t(std::count(tagText.begin(), tagText.end(), '=')), 32));
      ParseXMLTagAttributes(tagText, xtmRaw, list);
      std::erase_if(list, [](const TXMLAttribute& a) { return a.Value.empty(); });
      for (TXMLAttribute& a : list)
        if (a.Name.size() > kXMLMaxNameLength) a.Name.resize(kXMLMaxNameLength);
    }
    const bool closed = instruction || text[gt - 1] == '/';
    if (closed)
      stack.back().pending = pos;
    else
      stack.push_back({child, pos});
  }
  for (auto it = stack.rbegin(); it != stack.rend(); ++it) finish(it->element);
}

bool TXMLObject::LoadFromXMLFile(const std::string& fileName, bool keepInstructions) {
  const std::string text = LoadFileToString(fileName);
  if (text.empty()) return false;
  ParseXML(text, keepInstructions);
  return true;
}

// ---- Element tree over a text -----------------------------------------------------
//
// Parse follows ParseXML step by step; the array holds the elements in the
// order ParseXML creates them, each linked to its first child and next
// sibling. Only the innermost open element without children collects text,
// so a text interrupted by a comment (the one case that is not a single
// range of the parsed text) is always the last one in extra_.

void TXMLSpanTree::AppendText(Node& node, size_t from, size_t to) {
  const std::string_view piece = text_.substr(from, to - from);
  if (node.textLength == 0 && !node.textInExtra) {
    node.textAt = from;
  } else {
    if (!node.textInExtra) {
      const std::string_view had = text_.substr(size_t(node.textAt), size_t(node.textLength));
      node.textAt = extra_.size();
      node.textInExtra = true;
      extra_.append(had);
    }
    extra_.append(piece);
  }
  node.textLength += piece.size();
}

// The usual tag, ' name="value"' after ' name="value"' (or in single
// quotes), each name once and no "=" in a value, read without the general
// walk. For such a tag ParseXMLTagAttributes lists exactly these pairs:
// every "=" stands right after its name and a single blank before it, so
// each name's first place is its own. from is the index after the
// element's name. False, with nothing stored, for any other tag.
bool TXMLSpanTree::PlainTagAttributes(std::string_view tagText, size_t from, Node& node) {
  constexpr size_t kMaxPlain = 16;
  struct Pair {
    size_t nameAt, nameLength, valueAt, valueLength;
  };
  std::array<Pair, kMaxPlain> pairs;
  size_t count = 0;
  const size_t end = tagText.size() - 1;  // the ">"
  size_t i = from;
  auto closes = [&](size_t k) { return k == end || (k + 1 == end && tagText[k] == '/'); };
  while (!closes(i)) {
    if (tagText[i] != ' ') return false;
    if (closes(++i)) break;
    size_t j = i;
    while (j < end && IsNameChar(tagText[j])) ++j;
    if (j == i || j + 1 >= end || tagText[j] != '=') return false;
    const char quote = tagText[j + 1];
    if (quote != '"' && quote != '\'') return false;
    const size_t valueAt = j + 2;
    const size_t closeQuote = tagText.find(quote, valueAt);
    if (closeQuote >= end) return false;
    const std::string_view value = tagText.substr(valueAt, closeQuote - valueAt);
    if (value.find('=') != kNpos || count == kMaxPlain) return false;
    const char* name = tagText.data() + i;
    for (size_t k = 0; k < count; ++k)
      if (pairs[k].nameLength == j - i && tagText[pairs[k].nameAt] == name[0] &&
          std::char_traits<char>::compare(tagText.data() + pairs[k].nameAt, name, j - i) == 0)
        return false;
    pairs[count++] = {i, j - i, valueAt, value.size()};
    i = closeQuote + 1;
  }
  node.attributesAt = uint32_t(attributes_.size());
  for (size_t k = 0; k < count; ++k) {
    if (pairs[k].valueLength == 0) continue;  // an empty value is not kept
    const std::string_view name = CutName(tagText.substr(pairs[k].nameAt, pairs[k].nameLength));
    attributes_.push_back({attributeText_.size(), uint32_t(name.size()), uint32_t(pairs[k].valueLength)});
    attributeText_.append(name);
    attributeText_.append(tagText.substr(pairs[k].valueAt, pairs[k].valueLength));
    ++node.attributeCount;
  }
  return true;
}

void TXMLSpanTree::Parse(std::string_view text, bool keepInstructions) {
  text_ = text;
  nodes_.clear();
  attributes_.clear();
  attributeText_.clear();
  extra_.clear();
  // The array grows as elements are found (room reserved from a count of
  // "<" would let a text of stray "<" claim memory for elements it never
  // has).
  nodes_.emplace_back();
  struct Frame {
    uint32_t node;
    uint32_t lastChild;
    size_t pending;  // start of character data not yet stored
  };
  std::vector<Frame> stack{{0, kNone, 0}};
  auto appendPending = [&](Frame& f, size_t end) {
    Node& n = nodes_[f.node];
    if (n.first == kNone && end > f.pending) AppendText(n, f.pending, end);
  };
  auto finish = [&](uint32_t index) {
    Node& n = nodes_[index];
    if (n.first != kNone) {
      n.textLength = 0;
      n.textInExtra = false;
    }
  };

  size_t pos = 0;
  while (true) {
    const size_t lt = text.find('<', pos);
    if (lt == kNpos) break;  // text after the last tag is not kept
    appendPending(stack.back(), lt);
    const size_t gt = text.find('>', lt + 1);
    if (gt == kNpos) break;  // an unterminated tag ends parsing
    pos = gt + 1;
    if (text[lt + 1] == '/') {
      // A closing tag ends the innermost open element, whatever its name;
      // at the top level it ends parsing.
      finish(stack.back().node);
      stack.pop_back();
      if (stack.empty()) return;
      stack.back().pending = pos;
      continue;
    }
    size_t nameAt = lt + 1;
    size_t innerEnd = gt;
    bool instruction = false;
    if (keepInstructions && stack.size() == 1 && gt - lt - 1 > 2 && text[lt + 1] == '?' && text[gt - 1] == '?') {
      ++nameAt;
      --innerEnd;
      instruction = true;
    }
    size_t nameLength = 0;
    while (nameAt + nameLength < innerEnd && IsNameChar(text[nameAt + nameLength])) ++nameLength;
    if (nameLength == 0) {
      // Comments, declarations, CDATA sections, stray "<".
      stack.back().pending = pos;
      continue;
    }
    if (stack.size() > size_t(kXMLMaxParseDepth)) break;  // nested too deep
    if (nodes_.size() >= size_t(UINT32_MAX)) break;       // no index left for another element
    const uint32_t index = uint32_t(nodes_.size());
    Node& child = nodes_.emplace_back();
    child.nameAt = nameAt;
    child.nameLength = uint16_t(std::min(nameLength, kXMLMaxNameLength));
    child.kind = instruction ? xekInstruction : xekElement;
    Frame& parent = stack.back();
    if (parent.lastChild == kNone)
      nodes_[parent.node].first = index;
    else
      nodes_[parent.lastChild].next = index;
    parent.lastChild = index;
    const std::string_view tagText = text.substr(lt, gt - lt + 1);
    if (tagText.find('=') != kNpos && !PlainTagAttributes(tagText, nameAt - lt + nameLength, child)) {
      // What ParseXML keeps of each: no empty value, the name cut to its
      // limit.
      ParseXMLTagAttributes(tagText, xtmRaw, scratch_);
      child.attributesAt = uint32_t(attributes_.size());
      for (const TXMLAttribute& a : scratch_) {
        if (a.Value.empty()) continue;
        const std::string_view name = CutName(a.Name);
        attributes_.push_back({attributeText_.size(), uint32_t(name.size()), uint32_t(a.Value.size())});
        attributeText_.append(name);
        attributeText_.append(a.Value);
        ++child.attributeCount;
      }
    }
    const bool closed = instruction || text[gt - 1] == '/';
    if (closed)
      parent.pending = pos;
    else
      stack.push_back({index, kNone, pos});
  }
  for (auto it = stack.rbegin(); it != stack.rend(); ++it) finish(it->node);
}

std::string_view TXMLSpanTree::Name(uint32_t node) const {
  const Node& n = nodes_[node];
  return text_.substr(size_t(n.nameAt), n.nameLength);
}

std::string_view TXMLSpanTree::Text(uint32_t node) const {
  const Node& n = nodes_[node];
  if (n.textLength == 0) return {};
  const std::string_view from = n.textInExtra ? std::string_view(extra_) : text_;
  return from.substr(size_t(n.textAt), size_t(n.textLength));
}

uint32_t TXMLSpanTree::FindChild(uint32_t node, std::string_view name) const {
  for (uint32_t c = nodes_[node].first; c != kNone; c = nodes_[c].next)
    if (Name(c) == name) return c;
  return kNone;
}

std::string TXMLSpanTree::ChildText(uint32_t node, std::string_view name, TXMLTextMode mode,
                                    std::string_view defaultText) const {
  const uint32_t child = FindChild(node, name);
  if (child == kNone) return std::string(defaultText);
  return mode == xtmRaw ? std::string(Text(child)) : UnescapeXMLText(Text(child), mode);
}

std::pair<std::string_view, std::string_view> TXMLSpanTree::Attribute(uint32_t node, uint32_t k) const {
  const AttributeSpan& a = attributes_[nodes_[node].attributesAt + k];
  const std::string_view all(attributeText_);
  return {all.substr(size_t(a.at), a.nameLength), all.substr(size_t(a.at) + a.nameLength, a.valueLength)};
}

// TXMLObject::WriteXMLText over the array: an element's children follow it
// through first/next, so the same explicit stack walks them. Blanks come
// from one run of spaces; the text goes to the sink whenever a block is
// full.
void TXMLSpanTree::WriteXMLTo(bool indent, bool header, const std::function<void(std::string_view)>& sink) const {
  if (nodes_.empty()) return;
  constexpr size_t kBlock = 256 * 1024;
  static const std::string kBlanks(3 * size_t(kXMLMaxParseDepth) + 3, ' ');
  std::string out;
  out.reserve(kBlock + 4096);
  if (header) out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n";
  auto blanks = [&](size_t d) {
    if (!indent || d < 2) return;
    for (size_t n = d * 3 - 3; n > 0;) {
      const size_t step = std::min(n, kBlanks.size());
      out.append(kBlanks.data(), step);
      n -= step;
    }
  };
  auto open = [&](uint32_t index, size_t d) {
    const Node& e = nodes_[index];
    if (e.nameLength == 0) {
      out += Text(index);
      return e.first != kNone;
    }
    blanks(d);
    out += '<';
    if (e.kind == xekInstruction) out += '?';
    out += Name(index);
    for (uint32_t k = 0; k < e.attributeCount; ++k) {
      const AttributeSpan& a = attributes_[e.attributesAt + k];
      out += ' ';
      out.append(attributeText_, size_t(a.at), a.nameLength);
      out += "=\"";
      out.append(attributeText_, size_t(a.at) + a.nameLength, a.valueLength);
      out += '"';
    }
    if (e.first == kNone && e.textLength == 0) {
      out += e.kind == xekInstruction ? "?>" : "/>";
      if (indent) out += "\r\n";
      return false;
    }
    out += '>';
    out += Text(index);
    if (indent && e.first != kNone) out += "\r\n";
    return e.first != kNone;
  };
  auto close = [&](uint32_t index, size_t d) {
    const Node& e = nodes_[index];
    if (e.nameLength == 0 || (e.first == kNone && e.textLength == 0)) return;
    if (e.first != kNone) blanks(d);
    out += "</";
    out += Name(index);
    out += '>';
    if (indent) out += "\r\n";
  };

  struct Frame {
    uint32_t node;
    uint32_t next;  // the child to write next
    size_t depth;
  };
  std::vector<Frame> stack;
  if (open(0, 0))
    stack.push_back({0, nodes_[0].first, 0});
  else
    close(0, 0);
  while (!stack.empty()) {
    if (out.size() >= kBlock) {
      sink(out);
      out.clear();
    }
    Frame& top = stack.back();
    if (top.next != kNone) {
      const uint32_t child = top.next;
      top.next = nodes_[child].next;
      const size_t d = top.depth + 1;
      if (open(child, d))
        stack.push_back({child, nodes_[child].first, d});
      else
        close(child, d);
    } else {
      close(top.node, top.depth);
      stack.pop_back();
    }
  }
  if (!out.empty()) sink(out);
}

// ---- Other helpers -----------------------------------------------------------------

// One forward walk: text before the deletion point is final, so the result
// is built as the walk goes.
std::string StripHTMLTags(std::string_view text, bool appendLink, bool brAsBlank,
                          bool decodeEntities) {
  // The text is copied only when a link is appended to it.
  std::string source;
  std::string_view s = text;
  if (appendLink && LowerCase(text).find("http://") != kNpos) {
    source.assign(text);
    source += ' ';
    source += ExtractUrlAt(text, "", 0, false);
    s = source;
  }

  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (true) {
    const size_t lt = s.find('<', i);
    if (lt == kNpos) {
      out.append(s.substr(i));
      break;
    }
    out.append(s.substr(i, lt - i));
    // A later "<" before the ">" starts the tag anew.
    size_t start = lt, gt = kNpos;
    for (size_t j = lt + 1; j < s.size(); ++j) {
      if (s[j] == '<') {
        start = j;
      } else if (s[j] == '>') {
        gt = j;
        break;
      }
    }
    if (gt == kNpos) {
      out.append(s.substr(lt));  // no ">" follows: the rest stays
      break;
    }
    out.append(s.substr(lt, start - lt));
    if (brAsBlank && (gt - start - 1 == 2 || gt - start - 1 == 3)) {
      const std::string inner = LowerCase(s.substr(start + 1, gt - start - 1));
      if (inner == "br" || inner == "br/") out += ' ';
    }
    i = gt + 1;
  }
  if (decodeEntities && out.find('&') != kNpos) out = DecodeXMLEntities(out, "");
  return out;
}

std::string BoolToXMLText(uint8_t value) { return std::to_string(unsigned(value)); }

bool XMLTextToBool(std::string_view text) { return LowerCase(text) == "true" || text == "1"; }

std::string IntToXMLText(int64_t value) { return value == 0 ? "" : std::to_string(value); }
