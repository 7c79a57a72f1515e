// Rules files as content-filter XML and back.
#include "filtering/rules/RuleConversion.h"

#include <cctype>
#include <cstdlib>

#include "core/IMAPFolderUnit.h"
#include "core/NeighbourHooks.h"
#include "filtering/record/ContentFilterRecord.h"
#include "filtering/rules/RuleLines.h"
#include "foundation/MimeUnit.h"
#include "foundation/Numbers.h"
#include "foundation/StringUnit.h"
#include "foundation/XMLUnit.h"
#include "platform/CodePage.h"

namespace rule_conversion_detail {

// A condition's code ends at its first comparison character, which is looked for only among this
// many leading characters. When none is found there, kRuleCodeDropped characters are cut off in
// its place.
constexpr size_t kRuleCodeWindow = 5;
constexpr size_t kRuleCodeDropped = 6;
constexpr size_t kFilterTitleMax = 63;
constexpr std::string_view kJoinerStart = "{(0)=";
// The five characters of kJoinerStart, then "&" or "|", then "}": "{(0)=&}" is seven characters
// long.
constexpr size_t kJoinerLength = 7;
constexpr uint8_t kKindAddressPattern = 29;

struct KindLetter {
  char letter;
  uint8_t kind;
};
// Read in both directions: letter to kind when a code is parsed, kind to letter when one is
// written. Each letter and each kind may stand here only once, or a kind would be written with a
// letter that reads back as another one.
constexpr KindLetter kKindLetters[] = {
    {'*', 25}, {'A', 8},  {'B', 6},  {'C', 31}, {'D', 14}, {'E', 28}, {'G', 27}, {'H', 11}, {'I', 15},
    {'L', 26}, {'M', 20}, {'N', 32}, {'P', 19}, {'R', 9},  {'S', 10}, {'T', 23}, {'Y', 12},
};

// Header kinds written as H with the header name in front of the text.
struct NamedHeader {
  uint8_t kind;
  std::string_view name;  // as written
};
// None of these kinds has a letter of its own in kKindLetters, so FormatCondition falls back on H
// for them. A name must end in ": ", because ConditionFromPiece adds exactly that to the name it
// found before it compares.
constexpr NamedHeader kNamedHeaders[] = {
    {0, "From: "}, {1, "To: "}, {2, "Subject: "}, {3, "Cc: "}, {5, "Date: "}, {7, "Reply-To: "}, {30, "X-Priority: "},
};

// Gives only the plain form of each test. The opposite form comes from a "!" in the code, which
// NegateComparison folds in afterwards. On false, comparison is left untouched.
bool IsRuleComparisonChar(char c, uint8_t& comparison) {
  switch (c) {
    case '=': comparison = 0; return true;
    case '{': comparison = 2; return true;
    case '}': comparison = 3; return true;
    case '~': comparison = 8; return true;
    case '^': comparison = 10; return true;
    case '&': comparison = 12; return true;
    default: return false;
  }
}

// "!" folded into the comparison: each test and its opposite.
uint8_t NegateComparison(uint8_t c) {
  switch (c) {
    case 0: return 1;
    case 1: return 0;
    case 2: return 6;
    case 6: return 2;
    case 3: return 7;
    case 7: return 3;
    case 4: return 5;
    case 5: return 4;
    case 8: return 9;
    case 9: return 8;
    case 10: return 11;
    case 11: return 10;
    case 12: return 13;
    case 13: return 12;
    default: return c;
  }
}

// The values of these letters are URL-encoded in the file. Y and G hold plain numbers, and the
// remaining letters the writer uses have no value.
bool LetterHasEncodedValue(char letter) { return std::string_view("FHMOPT").find(letter) != std::string_view::npos; }

std::string FolderFromFile(const std::string& text, bool imap) {
  return imap ? platform::Utf16ToUtf8(DecodeIMAPMailboxName(text)) : text;
}
std::string FolderToFile(const std::string& text, bool imap) {
  return imap ? EncodeIMAPMailboxName(platform::Utf8ToUtf16(text)) : text;
}

int32_t RuleNumber(std::string_view text) { return int32_t(TextToInteger(Trim(text))); }

// The message body of an M text: from its first empty line on, trimmed.
std::string MessageBodyOf(const std::string& m) {
  // A line counts as empty when nothing is left of it after Trim, so the "\r" of a CRLF line end
  // does not hide the end of the headers. A text without such a line has no body.
  size_t pos = 0;
  while (pos <= m.size()) {
    size_t end = m.find('\n', pos);
    const std::string_view line(m.data() + pos, (end == std::string::npos ? m.size() : end) - pos);
    if (Trim(line).empty()) return Trim(std::string_view(m).substr(pos));
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  return std::string();
}

// Takes text by value because ParseRuleConditionCode cuts the code off it. For example
// "H!{Subject: x" gives kind 11, comparison 2 and negate, leaving "Subject: x"; the negation turns
// 2 into 6, and the header name then turns kind 11 into 2 with "x" as the text.
TContentFilterCondition ConditionFromPiece(std::string text, bool andJoin) {
  TContentFilterCondition c;
  c.andJoin = andJoin;
  uint8_t kind = 0, comparison = 0, modifiers = 0;
  bool negate = false;
  ParseRuleConditionCode(text, kind, comparison, modifiers, negate);
  if (negate) comparison = NegateComparison(comparison);
  c.headerType = kind;
  c.containType = comparison;
  c.modifiers = modifiers;
  c.contain = text;
  switch (kind) {
    case 11: {
      const size_t colon = text.find(':');
      // Without a colon, or with a header name that is not in kNamedHeaders, the condition stays
      // kind 11 and keeps its whole text, name included.
      if (colon == std::string::npos) break;
      const std::string name = LowerCase(text.substr(0, colon) + ": ");
      for (const NamedHeader& h : kNamedHeaders)
        if (LowerCase(h.name) == name) {
          c.headerType = h.kind;
          c.contain = Trim(std::string_view(text).substr(colon + 1));
          break;
        }
      break;
    }
    case 26:
    case 27:
      c.expression = 2;
      // L (26) and G (27) become one expression, and only sizeSmaller tells them apart.
      // FormatCondition picks the letter from it again.
      c.sizeSmaller = kind == 26;
      c.size = RuleNumber(text);
      break;
    case 31: {
      c.expression = 9;
      // The sign of the number carries the direction: "-5" becomes size 5 with sizeSmaller set,
      // and "5" the same size without it.
      const int32_t n = RuleNumber(text);
      c.size = n < 0 ? -n : n;
      c.sizeSmaller = n < 0;
      break;
    }
    case 32: {
      c.expression = 6;
      // The text is a number and a search text with ";" between them: "3;abc" gives size 3 and
      // "abc". Only the first ";" separates, so the search text may hold more of them.
      const size_t semi = text.find(';');
      c.size = RuleNumber(semi == std::string::npos ? text : text.substr(0, semi));
      c.contain = semi == std::string::npos ? std::string() : text.substr(semi + 1);
      break;
    }
    default: break;
  }
  return c;
}

// The reverse of ConditionFromPiece. The expression decides first, since expressions 2, 6 and 9
// keep their number in size and not in contain; only for the others does headerType choose the
// letter or the header name.
std::string FormatCondition(const TContentFilterCondition& c) {
  uint8_t kind = c.headerType;
  std::string text = c.contain;
  switch (c.expression) {
    case 2:
      kind = c.sizeSmaller ? 26 : 27;
      text = std::to_string(c.size);
      break;
    case 6:
      kind = 32;
      text = std::to_string(c.size) + ";" + c.contain;
      break;
    case 9:
      kind = 31;
      // Widened to 64 bits before the minus sign, so that negating cannot overflow.
      text = std::to_string(c.sizeSmaller ? -int64_t(c.size) : int64_t(c.size));
      break;
    default:
      for (const NamedHeader& h : kNamedHeaders)
        if (h.kind == c.headerType) {
          kind = 11;
          text = std::string(h.name) + c.contain;
          break;
        }
      break;
  }
  std::string code = RuleKindLetter(kind);
  if (c.modifiers & 1) code += '$';
  if (c.modifiers & 2) code += '#';
  if (c.modifiers & 4) code += '%';
  // The comparison character is the same for a test and its opposite, so "!" alone carries the
  // difference. A negative comparison that is also inverted by logicalNot cancels out and is
  // written without "!".
  if (IsNegativeComparison(c.containType) != c.logicalNot) code += '!';
  code += RuleComparisonChar(c.containType);
  return code + text;
}

// The XML file keeps 8-bit texts and writes them as UTF-8; folder names
// taken from IMAP names are UTF-8 already, so their elements are written
// and read as they are.
std::string WithUtf8Folders(const std::string& xml, const TContentFilters& filters) {
  TXMLObject document;
  document.ParseXML(xml, false);
  TXMLObject* root = document.FindChild("CONTENTFILTER");
  if (!root) return xml;
  // Filters and elements are paired by position alone: the first child element belongs to
  // filters[0], and so on. Children that are not elements are passed over without using up a
  // filter, so filters must be the very list the XML was made from, in the same order.
  size_t i = 0;
  for (const auto& child : root->Children) {
    if (child->Kind != xekElement || i >= filters.size()) continue;
    const TContentFilterActions& a = filters[i++].actions;
    if (TXMLObject* e = a.move ? child->FindChild("MOVETOFOLDER") : nullptr) e->SetText(a.moveToFolder, xtmEscaped);
    if (TXMLObject* e = a.copy ? child->FindChild("COPYTOFOLDER") : nullptr) e->SetText(a.copyToFolder, xtmEscaped);
  }
  return document.WriteXML(true, true);
}

void ReadUtf8Folders(const std::string& xml, TContentFilters& filters) {
  TXMLObject document;
  document.ParseXML(xml, false);
  const TXMLObject* root = document.FindChild("CONTENTFILTER");
  if (!root) return;
  size_t i = 0;
  for (const auto& child : root->Children) {
    if (child->Kind != xekElement || i >= filters.size()) continue;
    TContentFilterActions& a = filters[i++].actions;
    // Replaces what the filter reader stored. The move and copy flags must therefore be set
    // already, and filters must come from this same XML, since the pairing is by position here
    // too.
    if (a.move) a.moveToFolder = TXMLObject::GetChildText(child.get(), "MOVETOFOLDER", xtmEscaped, "");
    if (a.copy) a.copyToFolder = TXMLObject::GetChildText(child.get(), "COPYTOFOLDER", xtmEscaped, "");
  }
}

std::string HookRulesToXML(const std::string& rulesText, int mode, bool& ok) {
  // This direction reports no failure of its own. A mode other than 0 means that the folder names
  // are IMAP names.
  ok = true;
  return ConvertRulesToFilterXML(rulesText, mode != 0);
}
std::string HookXMLToRules(const std::string& xmlText, int mode, bool& ok) {
  return ConvertFilterXMLToRules(xmlText, mode != 0, ok);
}

void InstallRuleConversionHooks(TNeighbourHooks& hooks) {
  hooks.ConvertRulesToFilterXML = HookRulesToXML;
  hooks.ConvertFilterXMLToRules = HookXMLToRules;
}

// The initializer does the work: it registers the installer while the static objects of the
// program are set up.
const bool kRuleConversionHooksInstalled = AddNeighbourHooksInstaller(InstallRuleConversionHooks);

}  // namespace rule_conversion_detail


std::vector<TRuleActionItem> SplitRuleActionItems(std::string_view actionText) {
  using namespace rule_conversion_detail;
  std::vector<TRuleActionItem> items;
  size_t pos = 0;
  // With pos equal to the size one last, empty item is looked at, which the test for empty items
  // drops. So an empty text, a trailing comma or two commas in a row add nothing.
  while (pos <= actionText.size()) {
    size_t end = actionText.find(',', pos);
    if (end == std::string_view::npos) end = actionText.size();
    const std::string item = Trim(actionText.substr(pos, end - pos));
    pos = end + 1;
    if (item.empty()) continue;
    TRuleActionItem a;
    // The cast keeps toupper defined for bytes above 127, which may be negative as plain char.
    a.letter = char(std::toupper(static_cast<unsigned char>(item[0])));
    // The second character is taken for the "=" without a check: "T=abc" gives "abc", while "X"
    // and "T=" give an empty value. Decoding comes after the split at commas, so an encoded comma
    // inside a value does not end its item.
    a.value = item.size() > 2 ? item.substr(2) : std::string();
    // "+" stays: the writer encodes it, and hand-written addresses hold it.
    if (LetterHasEncodedValue(a.letter)) a.value = UrlDecodeText(a.value, true);
    items.push_back(std::move(a));
  }
  return items;
}

void ParseRuleActionFlags(std::string_view actionText, TBWFlags& flags) {
  using namespace rule_conversion_detail;
  // Starts from defaults, so nothing of an earlier line stays in flags. When a letter is repeated
  // its last value counts, and unknown letters are ignored.
  flags = TBWFlags();
  for (const TRuleActionItem& a : SplitRuleActionItems(actionText)) {
    switch (a.letter) {
      case 'X': flags.disabled = true; break;
      case 'C': flags.continueRules = true; break;
      case 'F': flags.forwardTo = a.value; break;
      case 'M': flags.message = a.value; break;
      case 'O': flags.moveToFolder = a.value; break;
      case 'P': flags.copyToFolder = a.value; break;
      case 'E': flags.encrypt = true; break;
      case 'Y': flags.priority = RuleNumber(a.value); break;
      case 'G': flags.messageFlags = RuleNumber(a.value); break;
      case 'T': flags.title = a.value; break;
      case 'H': flags.headerEditText = a.value; break;
      default: break;
    }
  }
}

// Cuts the code off conditionText and returns its parts. "S$=abc" gives kind 10, modifiers 1,
// comparison 0 and leaves "abc". Letters are compared with case, the last kind letter before the
// comparison character wins, and characters that mean nothing are skipped.
void ParseRuleConditionCode(std::string& conditionText, uint8_t& kind, uint8_t& comparison, uint8_t& modifiers,
                            bool& negate) {
  using namespace rule_conversion_detail;
  kind = kRuleKindDefault;
  comparison = kRuleComparisonDefault;
  modifiers = 0;
  negate = false;
  const size_t window = std::min(kRuleCodeWindow, conditionText.size());
  for (size_t i = 0; i < window; ++i) {
    const char ch = conditionText[i];
    uint8_t cmp = 0;
    // Tested before the letters because a comparison character ends the code at once; whatever
    // follows it is text, even if it looks like more code.
    if (IsRuleComparisonChar(ch, cmp)) {
      comparison = cmp;
      conditionText = Trim(std::string_view(conditionText).substr(i + 1));
      return;
    }
    switch (ch) {
      case '!': negate = true; continue;
      case '$': modifiers |= 1; continue;
      case '#': modifiers |= 2; continue;
      case '%': modifiers |= 4; continue;
      default: break;
    }
    for (const KindLetter& k : kKindLetters)
      if (k.letter == ch) kind = k.kind;
  }
  // No comparison character was found in the window. The kind, modifiers and negation seen so far
  // stand, the comparison keeps its default, and a text of six characters or fewer becomes empty.
  conditionText = conditionText.size() > kRuleCodeDropped ? Trim(conditionText.substr(kRuleCodeDropped)) : "";
}

// Empty for a kind without a letter. FormatCondition then writes a code without one, which is read
// back as kRuleKindDefault.
std::string RuleKindLetter(uint8_t kind) {
  using namespace rule_conversion_detail;
  for (const KindLetter& k : kKindLetters)
    if (k.kind == kind) return std::string(1, k.letter);
  return std::string();
}

// Both forms of a test share a character, so the caller has to write the "!" itself. Numbers
// without a case of their own, 8 and 9 among them, give "~".
char RuleComparisonChar(uint8_t comparison) {
  using namespace rule_conversion_detail;
  switch (comparison) {
    case 0:
    case 1: return '=';
    case 2:
    case 6: return '{';
    case 3:
    case 7: return '}';
    case 10:
    case 11: return '^';
    case 12:
    case 13: return '&';
    default: return '~';
  }
}

// Cuts at the joiners before any condition code is parsed, so the "{" and "=" of a joiner are not
// taken for comparisons. "A{(0)=|}B" gives the texts "A" and "B" with andJoin true and false. Both
// lists have the same length and at least one entry, even for an empty text.
TRuleConditionPieces SplitRuleConditions(std::string_view ruleText) {
  using namespace rule_conversion_detail;
  TRuleConditionPieces pieces;
  bool andJoin = true;
  size_t pos = 0;
  for (;;) {
    const size_t joiner = ruleText.find(kJoinerStart, pos);
    const size_t end = joiner == std::string_view::npos ? ruleText.size() : joiner;
    pieces.texts.push_back(std::string(ruleText.substr(pos, end - pos)));
    pieces.andJoin.push_back(andJoin);
    if (joiner == std::string_view::npos) break;
    const size_t after = joiner + kJoinerStart.size();
    // Any character other than "&" joins with "or".
    andJoin = after < ruleText.size() && ruleText[after] == '&';
    // A joiner cut short by the end of the text would put pos past it, where substr throws; the
    // limit gives an empty last piece instead.
    pos = std::min(joiner + kJoinerLength, ruleText.size());
  }
  return pieces;
}

bool ParseRuleLineToFilterItem(std::string_view line, uint8_t& currentLevel, TContentFilterItem& item,
                               bool imapFolderNames) {
  using namespace rule_conversion_detail;
  item = TContentFilterItem();
  std::string ruleText, actionText;
  // currentLevel carries over from line to line, so the caller keeps one variable for a whole file
  // and parses the lines in file order.
  uint8_t level = currentLevel;
  const uint8_t kind = ParseRuleLine(line, ruleText, level, currentLevel, actionText);
  if (kind == uint8_t(TRuleLineKind::LevelOnly)) return false;
  TBWFlags flags;
  ParseRuleActionFlags(actionText, flags);
  TContentFilterActions& a = item.actions;
  item.title = flags.title.substr(0, std::min(flags.title.size(), kFilterTitleMax));
  item.active = !flags.disabled;
  // Level 4 sets no action here, and FormatFilterItemAsRuleLine writes 4 when none of these
  // actions is set.
  switch (level) {
    case 0: a.reject = true; break;
    case 1: a.accept = true; break;
    case 2: a.deleteMessage = true; break;
    case 3: a.spamVerdict = 1; break;
    case 5: a.spamVerdict = 2; break;
    default: break;
  }
  a.continueFilters = flags.continueRules;
  if (!flags.forwardTo.empty()) {
    a.forwardTo = flags.forwardTo;
    // A message counts only together with a forward address, which is why the writer always puts
    // an F item beside an M item.
    if (!flags.message.empty()) {
      a.sendMessage = true;
      a.sendFrom = FindHeaderLineValue(flags.message, "From: ");
      a.sendTo = FindHeaderLineValue(flags.message, "To: ");
      a.sendSubject = FindHeaderLineValue(flags.message, "Subject: ");
      a.sendText = MessageBodyOf(flags.message);
    }
  }
  if (!flags.moveToFolder.empty()) {
    a.move = true;
    a.moveToFolder = FolderFromFile(flags.moveToFolder, imapFolderNames);
  }
  if (!flags.copyToFolder.empty()) {
    a.copy = true;
    a.copyToFolder = FolderFromFile(flags.copyToFolder, imapFolderNames);
  }
  a.encrypt = flags.encrypt;
  a.priority = flags.priority;
  a.messageFlags = flags.messageFlags;
  if (!flags.headerEditText.empty()) {
    a.header = true;
    a.headerEditText = flags.headerEditText;
  }
  // The text of such a line is kept whole, as one condition. It must not reach SplitRuleConditions
  // or ParseRuleConditionCode, which could take parts of the pattern for a code.
  if (kind == uint8_t(TRuleLineKind::AddressPattern)) {
    TContentFilterCondition c;
    c.andJoin = true;
    c.headerType = kKindAddressPattern;
    c.contain = ruleText;
    item.conditions.push_back(c);
    return true;
  }
  const TRuleConditionPieces pieces = SplitRuleConditions(ruleText);
  for (size_t i = 0; i < pieces.texts.size(); ++i)
    item.conditions.push_back(ConditionFromPiece(pieces.texts[i], pieces.andJoin[i]));
  return true;
}

std::string FormatFilterItemAsRuleLine(const TContentFilterItem& item, bool imapFolderNames) {
  using namespace rule_conversion_detail;
  const TContentFilterActions& a = item.actions;
  std::string line;
  // The order ranks the actions: a line has one level, so when several are set the first one
  // tested is written.
  if (a.reject) line = "0";
  else if (a.accept) line = "1";
  else if (a.deleteMessage) line = "2";
  else if (a.spamVerdict == 1) line = "3";
  else if (a.spamVerdict == 2) line = "5";
  else line = "4";
  std::string letters;
  if (!item.active) letters += "X,";
  if (!item.title.empty()) letters += "T=" + UrlEncodeText(item.title) + ",";
  if (a.continueFilters) letters += "C,";
  std::string forward = a.forwardTo;
  if (a.sendMessage) {
    letters += "M=" +
               UrlEncodeText("From: " + a.sendFrom + "\r\nTo: " + a.sendTo + "\r\nSubject: " + a.sendSubject +
                             "\r\n\r\n" + a.sendText + "\r\n") +
               ",";
    // Without an F item the reader would drop the message, so an empty forward address is filled
    // with the recipient, or with ";" when there is none either.
    if (forward.empty()) forward = a.sendTo.empty() ? ";" : a.sendTo;
  }
  if (!forward.empty()) letters += "F=" + UrlEncodeText(forward) + ",";
  if (a.move) letters += "O=" + UrlEncodeText(FolderToFile(a.moveToFolder, imapFolderNames)) + ",";
  if (a.copy) letters += "P=" + UrlEncodeText(FolderToFile(a.copyToFolder, imapFolderNames)) + ",";
  if (a.encrypt) letters += "E,";
  if (a.priority > 0) letters += "Y=" + std::to_string(a.priority) + ",";
  if (a.messageFlags > 0) letters += "G=" + std::to_string(a.messageFlags) + ",";
  if (a.header) letters += "H=" + UrlEncodeText(a.headerEditText) + ",";
  if (!letters.empty()) {
    // Each item was added with a comma after it; this removes the last one. A disabled reject
    // filter titled "Test" begins with "0(X,T=Test):".
    letters.pop_back();
    line += "(" + letters + ")";
  }
  line += ":";
  std::string text;
  for (size_t i = 0; i < item.conditions.size(); ++i) {
    const TContentFilterCondition& c = item.conditions[i];
    // An address-pattern line is its pattern alone; its letters stay.
    if (c.headerType == kKindAddressPattern) return line + c.contain;
    // The join of the first condition is not written; SplitRuleConditions gives it "and" when the
    // line is read back.
    if (i > 0) text += c.andJoin ? "{(0)=&}" : "{(0)=|}";
    text += FormatCondition(c);
  }
  return line + text;
}

std::string ConvertRulesToFilterXML(const std::string& rulesText, bool imapFolderNames) {
  using namespace rule_conversion_detail;
  TContentFilters filters;
  uint8_t currentLevel = 0;
  size_t pos = 0;
  while (pos < rulesText.size()) {
    size_t end = rulesText.find('\n', pos);
    if (end == std::string::npos) end = rulesText.size();
    const std::string line = Trim(std::string_view(rulesText).substr(pos, end - pos));
    pos = end + 1;
    // The comments are stripped only to see whether anything is left. The line itself goes on to
    // the parser as it stands.
    if (line.empty() || StripLineComments(line).empty()) continue;
    TContentFilterItem item;
    if (ParseRuleLineToFilterItem(line, currentLevel, item, imapFolderNames)) filters.push_back(std::move(item));
  }
  const std::string xml = ContentFiltersToXML(filters);
  // The folder names are put in from the same list the XML was just made from, which the pairing
  // by position needs.
  return imapFolderNames ? WithUtf8Folders(xml, filters) : xml;
}

std::string ConvertFilterXMLToRules(const std::string& xmlText, bool imapFolderNames, bool& ok) {
  using namespace rule_conversion_detail;
  ok = true;
  TContentFilters filters;
  // Fails only when the reader refuses the text, the text is not blank and the root element's name
  // occurs nowhere in it. A blank text is a valid empty set and gives empty rules with ok true.
  if (!ContentFiltersFromXML(xmlText, filters) && !Trim(xmlText).empty() &&
      xmlText.find("CONTENTFILTER") == std::string::npos) {
    ok = false;
    return std::string();
  }
  // Must follow the reading of the filters, whose number, order and move and copy flags it relies
  // on.
  if (imapFolderNames) ReadUtf8Folders(xmlText, filters);
  std::string rules;
  for (const TContentFilterItem& item : filters) rules += FormatFilterItemAsRuleLine(item, imapFolderNames) + "\r\n";
  return rules;
}
