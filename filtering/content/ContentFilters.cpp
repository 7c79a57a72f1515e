// Content filters. Divided into the XML reader and writer (one table of the
// condition fields, the action fields in the writer's order), the time
// window, the text comparisons, the condition evaluation, the external
// filters, the database queries, and the hook entries.
#include "filtering/content/ContentFilters.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>

#include "core/AccessUnit.h"
#include "core/AccountUnit.h"
#include "core/AddressUnit.h"
#include "core/CommandUnit.h"
#include "core/CommonRoutines.h"
#include "core/DatabaseBackEnd.h"
#include "core/DomainUnit.h"
#include "core/HeldMessageFiles.h"
#include "core/MatchBounds.h"
#include "core/NeighbourHooks.h"
#include "core/SMTPConnectionLayout.h"
#include "core/StructureUnit.h"
#include "core/TextHelpers.h"
#include "core/UserGroups.h"
#include "filtering/antivirus/AntivirusFilter.h"
#include "filtering/antivirus/InfectedPartRemoval.h"
#include "filtering/record/ContentFilterRecord.h"
#include "filtering/rules/PatternLists.h"
#include "filtering/spamrules/RegEx.h"
#include "foundation/Base64.h"
#include "foundation/DNSUnit.h"
#include "foundation/MD5.h"
#include "foundation/MimePartUnit.h"
#include "foundation/MimeUnit.h"
#include "foundation/Numbers.h"
#include "foundation/StringUnit.h"
#include "foundation/SystemUnit.h"
#include "foundation/XMLUnit.h"
#include "platform/Process.h"

namespace {

using CL = TSMTPConnectionLayout;

// The readers and the writers below share this one text mode, so a value put into the tree by
// PutText is taken out by ChildText under the same rules.
constexpr TXMLTextMode kFilterTextMode = 0;
// Applied when a filter is read. WriteFilter puts a title out at whatever length it has, so a
// longer one set in memory comes back cut after a save and a load.
constexpr size_t kTitleMax = 63;
constexpr size_t kConditionTextMax = 255;
constexpr size_t kLogLineMax = 255;
// EvaluateFilterCondition holds a guard on this pool for the whole test of one condition,
// including its lookups, programs and queries.
constexpr int kContentFilterPool = 3;
constexpr int64_t kExternalFilterWaitMs = 10 * 60 * 1000;

// Atomic because SetExternalFilterWaitForTest may store while another thread starts a program. The
// value is read once per program start, so a change does not touch a wait already running.
std::atomic<int64_t> g_externalWaitMs{kExternalFilterWaitMs};

// ---- Reading values ----

std::string ChildText(const TXMLObject* element, std::string_view name) {
  return TXMLObject::GetChildText(element, name, kFilterTextMode, "");
}

bool ChildBool(const TXMLObject* element, std::string_view name) { return XMLTextToBool(ChildText(element, name)); }

// Integers are read whole, then cut to the field's width.
template <typename T>
T ChildInt(const TXMLObject* element, std::string_view name) {
  // The cast goes through an unsigned 64-bit value, so an oversized number keeps its low bits
  // instead of being clamped: 300 read into a uint8_t gives 44, while -1 read into an int32_t
  // stays -1.
  return static_cast<T>(static_cast<uint64_t>(TextToInteger(ChildText(element, name), true)));
}

// ---- Writing values ----

void PutText(TXMLObject& parent, std::string_view name, const std::string& text) {
  // An empty text leaves no element. ChildText gives "" for a missing one, so the value survives a
  // save and a load without taking space in the file.
  if (!text.empty()) parent.AddChild(name, text, kFilterTextMode);
}
void PutBool(TXMLObject& parent, std::string_view name, bool value) {
  parent.AddChild(name, BoolToXMLText(value ? 1 : 0), kFilterTextMode);
}
void PutNumber(TXMLObject& parent, std::string_view name, int64_t value) {
  parent.AddChild(name, std::to_string(value), kFilterTextMode);
}
// Used where zero is the field's resting value; leaving the element out keeps the file short.
void PutNonZero(TXMLObject& parent, std::string_view name, int64_t value) {
  if (value != 0) PutNumber(parent, name, value);
}

// ---- Conditions ----

namespace {

// Whether needle occurs in text with A-Z and a-z taken as equal (the fold
// LowerCase makes), without copying either.
bool ContainsFoldedAscii(std::string_view text, std::string_view needle) {
  // The subtraction wraps for characters below 'A', so one unsigned comparison tests both ends of
  // the range: 'Q' gives 16 and is folded, '@' gives 4294967295 and is left alone. Bytes from 128
  // up pass unchanged, which keeps UTF-8 sequences intact.
  const auto fold = [](unsigned char c) { return unsigned(c - 'A') < 26u ? char(c + 32) : char(c); };
  // The length test must come before the subtraction that computes the last start position, since
  // that unsigned difference would wrap for a needle longer than the text.
  if (needle.empty() || needle.size() > text.size()) return false;
  const char first = fold(uint8_t(needle[0]));
  // Both cases of the first character are prepared once, so most positions of a long line are
  // dismissed by two plain comparisons, without folding the text.
  const char firstUpper = (first >= 'a' && first <= 'z') ? char(first - 32) : first;
  const size_t last = text.size() - needle.size();
  for (size_t i = 0; i <= last; ++i) {
    const char c = text[i];
    if (c != first && c != firstUpper) continue;
    // Starts at 1 because the first character has just been matched in either case.
    size_t k = 1;
    while (k < needle.size() && fold(uint8_t(text[i + k])) == fold(uint8_t(needle[k]))) ++k;
    if (k == needle.size()) return true;
  }
  return false;
}

}  // namespace

// Reads one CONDITION element. Several fields change meaning with the expression kind that
// EvaluateFilterCondition switches on, so the fields are taken over here without checking that
// they fit together.
TContentFilterCondition ReadCondition(const TXMLObject* e) {
  TContentFilterCondition c;
  c.andJoin = ChildBool(e, "AND");
  c.logicalNot = ChildBool(e, "LOGICALNOT");
  c.bracketsLeft = ChildInt<uint16_t>(e, "BRACKETSLEFT");
  c.bracketsRight = ChildInt<uint16_t>(e, "BRACKETSRIGHT");
  c.expression = ChildInt<uint8_t>(e, "EXPRESSION");
  c.headerType = ChildInt<uint8_t>(e, "HEADERTYPE");
  c.containType = ChildInt<uint8_t>(e, "CONTAINTYPE");
  c.contain = CutTo(ChildText(e, "CONTAIN"), kConditionTextMax);
  // A bit set despite the element name: 1 compares case-sensitively, 2 strips HTML tags from the
  // value first, 4 asks for whole words. Antivirus and message-format conditions receive the same
  // byte as their own argument.
  c.modifiers = ChildInt<uint8_t>(e, "CASE");
  // Holds the connection text of a database condition. A block list condition overwrites it with
  // the reason of a listing while it is evaluated.
  c.extraText = CutTo(ChildText(e, "DUMMYSTRING"), kConditionTextMax);
  c.sizeSmaller = ChildBool(e, "MESSAGESIZESMALLER");
  // Not a size for every kind: external filters keep their type in the low byte, sender and
  // recipient conditions their flags, and the Bayes and score conditions their limit.
  c.size = ChildInt<int32_t>(e, "MESSAGESIZE");
  return c;
}

// The counterpart of ReadCondition; an element name changed here must change there too. The three
// flags are written even when false, while zero numbers and empty texts are left out.
void WriteCondition(TXMLObject& filter, const TContentFilterCondition& c) {
  TXMLObject& e = *filter.AddChild("CONDITION", "", kFilterTextMode);
  PutBool(e, "AND", c.andJoin);
  PutBool(e, "LOGICALNOT", c.logicalNot);
  PutNonZero(e, "BRACKETSLEFT", c.bracketsLeft);
  PutNonZero(e, "BRACKETSRIGHT", c.bracketsRight);
  PutNonZero(e, "EXPRESSION", c.expression);
  PutNonZero(e, "HEADERTYPE", c.headerType);
  PutNonZero(e, "CONTAINTYPE", c.containType);
  PutText(e, "CONTAIN", c.contain);
  PutNonZero(e, "CASE", c.modifiers);
  PutText(e, "DUMMYSTRING", c.extraText);
  PutBool(e, "MESSAGESIZESMALLER", c.sizeSmaller);
  PutNonZero(e, "MESSAGESIZE", c.size);
}

// ---- Filters ----

void ReadActions(const TXMLObject* f, TContentFilterActions& a) {
  // Two element names lead to the same action. WriteFilter knows just ACCEPT, so a filter read
  // with MARKGENUINE is saved under the other name.
  a.accept = ChildBool(f, "ACCEPT") || ChildBool(f, "MARKGENUINE");
  a.reject = ChildBool(f, "REJECT");
  a.deleteMessage = ChildBool(f, "DELETE");
  a.encrypt = ChildBool(f, "ENCRYPT");
  a.priority = ChildInt<int32_t>(f, "PRIORITY");
  a.messageFlags = ChildInt<int32_t>(f, "FLAGS");
  a.score = ChildInt<int32_t>(f, "SCORE");
  a.spamVerdict = ChildInt<int32_t>(f, "MARKSPAM");
  // The file stores the opposite of the field; WriteFilter inverts it once more when saving.
  a.continueFilters = !ChildBool(f, "STOP");
  a.execute = ChildBool(f, "EXECUTE");
  a.executeTarget = ChildText(f, "EXECUTEFILTER");
  a.externalFilterType = ChildInt<uint8_t>(f, "EXTERNALFILTERTYPE");
  a.forwardTo = ChildText(f, "FORWARD");
  a.tarpitSender = ChildBool(f, "TARPITSENDER");
  a.fixRFC822 = ChildBool(f, "FIXRFC822");
  a.smtpResponse = ChildBool(f, "SMTPRESPONSE");
  a.smtpMessage = ChildText(f, "SMTPMESSAGE");
  a.stripAll = ChildBool(f, "STRIPALL");
  a.moveToFolder = ChildText(f, "MOVETOFOLDER");
  // The folder text itself switches the action on. There is no separate flag in the file, so a
  // move or a folder copy with an empty name does not survive a save and a load.
  a.move = !a.moveToFolder.empty();
  a.copyToFolder = ChildText(f, "COPYTOFOLDER");
  a.copy = !a.copyToFolder.empty();
  // For this and the following groups the presence of the element turns the action on, even when
  // its children are missing or empty. WriteFilter therefore writes the group whenever the flag is
  // set.
  if (const TXMLObject* g = f->FindChild("DB")) {
    a.database = true;
    a.sqlText = ChildText(g, "SQL");
    a.connection = ChildText(g, "CONN");
  }
  if (const TXMLObject* g = f->FindChild("RESPOND")) {
    a.respond = true;
    a.respondFrom = ChildText(g, "FROM");
    a.respondSubject = ChildText(g, "SUBJECT");
    a.respondType = ChildBool(g, "TYPE");
    a.respondText = ChildText(g, "MSG");
  }
  if (const TXMLObject* g = f->FindChild("SENDMESSAGE")) {
    a.sendMessage = true;
    a.sendFrom = ChildText(g, "FROM");
    a.sendTo = ChildText(g, "TO");
    a.sendSubject = ChildText(g, "SUBJECT");
    a.sendType = ChildBool(g, "TYPE");
    a.sendText = ChildText(g, "MSG");
    a.sendKind = ChildInt<uint8_t>(g, "SENDTYPE");
  }
  if (const TXMLObject* g = f->FindChild("HEADER")) {
    a.header = true;
    a.headerEditText = ChildText(g, "VAL");
    // VALUE is a second accepted name for the edit lines, looked at when VAL is missing or empty.
    // Saving uses VAL.
    if (a.headerEditText.empty()) a.headerEditText = ChildText(g, "VALUE");
  }
  if (const TXMLObject* g = f->FindChild("HEADERFOOTER")) {
    a.headerFooter = true;
    a.headerFile = ChildText(g, "HEADERFILE");
    a.footerFile = ChildText(g, "FOOTERFILE");
  }
  if (const TXMLObject* g = f->FindChild("COPYMESSAGE")) {
    a.copyMessage = true;
    a.copyTo = ChildText(g, "COPYMESSAGETO");
  }
  if (const TXMLObject* g = f->FindChild("APPEND")) {
    a.append = true;
    a.appendText = ChildText(g, "APPENDTEXT");
    a.appendFile = ChildText(g, "APPENDFILE");
    a.appendRewrite = ChildBool(g, "APPENDREWRITE");
  }
  if (const TXMLObject* g = f->FindChild("EXTRACT")) {
    a.extract = true;
    a.extractTo = ChildText(g, "EXTRACTTO");
    // Two bits, taken apart when the action runs: 1 unpacks the extracted archives, 2 lets an
    // extracted file replace one of the same name.
    a.extractPackage = ChildInt<uint8_t>(g, "EXTRACTPACKAGE");
  }
}

TContentFilterItem ReadFilter(const TXMLObject* f) {
  TContentFilterItem item;
  item.active = ChildBool(f, "ACTIVE");
  item.readOnly = ChildBool(f, "READONLY");
  item.title = CutTo(ChildText(f, "TITLE"), kTitleMax);
  item.id = ChildInt<int32_t>(f, "ID");
  // Document order is kept because EvaluateFilterConditions works from left to right and each
  // condition's AND or OR refers to the result so far.
  for (const auto& child : f->Children)
    if (child->Name == "CONDITION") item.conditions.push_back(ReadCondition(child.get()));
  ReadActions(f, item.actions);
  return item;
}

TXMLObject* Group(TXMLObject& f, std::string_view name) { return f.AddChild(name, "", kFilterTextMode); }

// Writes one filter in a fixed element order. Action groups are written under their flags, so
// texts left behind in a switched-off action, such as a recipient without sendMessage, are not
// saved.
void WriteFilter(TXMLObject& root, const TContentFilterItem& item) {
  TXMLObject& f = *root.AddChild("FILTER", "", kFilterTextMode);
  const TContentFilterActions& a = item.actions;
  PutBool(f, "ACTIVE", item.active);
  PutText(f, "TITLE", item.title);
  PutNonZero(f, "ID", item.id);
  PutBool(f, "READONLY", item.readOnly);
  for (const TContentFilterCondition& c : item.conditions) WriteCondition(f, c);
  PutBool(f, "ACCEPT", a.accept);
  PutBool(f, "REJECT", a.reject);
  PutBool(f, "DELETE", a.deleteMessage);
  PutBool(f, "ENCRYPT", a.encrypt);
  // These four numbers are written at zero too, unlike ID or EXTERNALFILTERTYPE.
  PutNumber(f, "PRIORITY", a.priority);
  PutNumber(f, "FLAGS", a.messageFlags);
  PutNumber(f, "SCORE", a.score);
  PutNumber(f, "MARKSPAM", a.spamVerdict);
  PutBool(f, "STOP", !a.continueFilters);
  PutBool(f, "EXECUTE", a.execute);
  PutText(f, "EXECUTEFILTER", a.executeTarget);
  PutNonZero(f, "EXTERNALFILTERTYPE", a.externalFilterType);
  PutText(f, "FORWARD", a.forwardTo);
  PutBool(f, "TARPITSENDER", a.tarpitSender);
  PutBool(f, "FIXRFC822", a.fixRFC822);
  PutBool(f, "SMTPRESPONSE", a.smtpResponse);
  PutText(f, "SMTPMESSAGE", a.smtpMessage);
  PutBool(f, "STRIPALL", a.stripAll);
  if (a.move) PutText(f, "MOVETOFOLDER", a.moveToFolder);
  if (a.copy) PutText(f, "COPYTOFOLDER", a.copyToFolder);
  if (a.database) {
    TXMLObject& g = *Group(f, "DB");
    PutText(g, "SQL", a.sqlText);
    PutText(g, "CONN", a.connection);
  }
  if (a.respond) {
    TXMLObject& g = *Group(f, "RESPOND");
    PutText(g, "FROM", a.respondFrom);
    PutText(g, "SUBJECT", a.respondSubject);
    PutBool(g, "TYPE", a.respondType);
    PutText(g, "MSG", a.respondText);
  }
  if (a.sendMessage) {
    TXMLObject& g = *Group(f, "SENDMESSAGE");
    PutText(g, "FROM", a.sendFrom);
    PutText(g, "TO", a.sendTo);
    PutText(g, "SUBJECT", a.sendSubject);
    PutBool(g, "TYPE", a.sendType);
    PutText(g, "MSG", a.sendText);
    PutNonZero(g, "SENDTYPE", a.sendKind);
  }
  if (a.header) PutText(*Group(f, "HEADER"), "VAL", a.headerEditText);
  if (a.headerFooter) {
    TXMLObject& g = *Group(f, "HEADERFOOTER");
    PutText(g, "HEADERFILE", a.headerFile);
    PutText(g, "FOOTERFILE", a.footerFile);
  }
  if (a.copyMessage) PutText(*Group(f, "COPYMESSAGE"), "COPYMESSAGETO", a.copyTo);
  if (a.append) {
    TXMLObject& g = *Group(f, "APPEND");
    PutText(g, "APPENDTEXT", a.appendText);
    PutText(g, "APPENDFILE", a.appendFile);
    PutBool(g, "APPENDREWRITE", a.appendRewrite);
  }
  if (a.extract) {
    TXMLObject& g = *Group(f, "EXTRACT");
    PutText(g, "EXTRACTTO", a.extractTo);
    PutNonZero(g, "EXTRACTPACKAGE", a.extractPackage);
  }
}

// Appends to the list without clearing it, so the callers empty it first. The result tells whether
// the list holds a filter, which makes a file with an empty root look the same as one without the
// root.
bool FiltersFromTree(const TXMLObject& document, TContentFilters& filters) {
  const TXMLObject* root = document.FindChild("CONTENTFILTER");
  if (!root) return false;
  // Each child element of the root is read as a filter whatever its name; the kind test passes
  // over child nodes that are not elements.
  for (const auto& child : root->Children)
    if (child->Kind == xekElement) filters.push_back(ReadFilter(child.get()));
  return !filters.empty();
}

void BuildTree(const TContentFilters& filters, TXMLObject& document) {
  TXMLObject& root = *document.AddChild("CONTENTFILTER", "", kFilterTextMode);
  for (const TContentFilterItem& item : filters) WriteFilter(root, item);
}

// ---- Time windows ----

double ReadDouble(const uint8_t* p) {
  // Assembles the eight bytes from the highest down, so the record is little-endian on every host.
  // Copying the bits with memcpy avoids an unaligned or wrongly typed access, since the doubles
  // sit at odd offsets such as 9 and 17.
  uint64_t bits = 0;
  for (int i = 7; i >= 0; --i) bits = (bits << 8) | p[i];
  double value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// The mirror of ReadDouble, lowest byte first: 0.5 has the bits 3FE0000000000000 and is stored as
// six zero bytes, then E0, then 3F.
void WriteDouble(uint8_t* p, double value) {
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  for (int i = 0; i < 8; ++i) p[i] = uint8_t(bits >> (8 * i));
}

// ---- Texts of the message ----

TMessageFilePath MessageFileOf(const uint8_t* context) {
  // A missing context gives an empty path. Callers test for that and treat the message as having
  // no header or charset, so conditions can be evaluated without a message.
  return context ? CL::kMessageFile.Get(platform::RecordView(context, kSMTPConnectionSize)) : TMessageFilePath();
}

// Must not be given null: the helpers here and the condition code test the context before they ask
// for a view.
platform::RecordView ContextView(const uint8_t* context) { return platform::RecordView(context, kSMTPConnectionSize); }

std::string PeerOf(const uint8_t* context) {
  return context ? NeighbourHooks().GetContextPeerAddress(context) : std::string();
}

std::string RecipientsOf(const uint8_t* context) {
  return context ? NeighbourHooks().GetContextRecipients(context) : std::string();
}

// Splits the recipient text at semicolons, trims the pieces and drops empty ones: "a; ;b;" gives
// "a" and "b". The count of this list decides the exact comparisons in EvaluateHeaderCondition.
std::vector<std::string> RecipientItems(const uint8_t* context) {
  std::vector<std::string> items;
  const std::string list = RecipientsOf(context);
  size_t start = 0;
  while (start <= list.size()) {
    const size_t end = std::min(list.find(';', start), list.size());
    const std::string item = Trim(std::string_view(list).substr(start, end - start));
    if (!item.empty()) items.push_back(item);
    // Steps past the separator. After the last piece this is one more than the length, which ends
    // the loop.
    start = end + 1;
  }
  return items;
}

std::string HeaderValue(const uint8_t* context, std::string_view name) {
  const TMessageFilePath file = MessageFileOf(context);
  if (file.Empty()) return {};
  // Takes the first field of that name and decodes its encoded words to UTF-8, so conditions
  // compare readable text. The name is expected in the form "Subject: ", with colon and blank.
  return DecodeHeaderWords(GetHeaderField(file, name, hfmFirst, "", ""), hdmUtf8, false);
}

// The header field names of the plain header types.
std::string_view PlainHeaderName(uint8_t headerType) {
  // The numbers are the HEADERTYPE values stored in filter files and must agree with the case list
  // in EvaluateHeaderCondition that calls this. Type 4 is absent since its value comes from the
  // recipients, not from a header.
  switch (headerType) {
    case 0: return "From: ";
    case 1: return "To: ";
    case 2: return "Subject: ";
    case 3: return "Cc: ";
    case 5: return "Date: ";
    case 7: return "Reply-To: ";
    case 30: return "X-Priority: ";
    default: return {};
  }
}

int32_t MessageSizeOf(const uint8_t* context) {
  return context ? CL::kMessageSize.Get(ContextView(context)) : 0;
}

int32_t SpamScoreOf(const uint8_t* context) { return context ? CL::kSpamScore.Get(ContextView(context)) : 0; }

bool OccursAt(std::string_view value, std::string_view text, size_t at, bool wholeWord) {
  // An empty text matches nowhere, so "starts with" and "ends with" fail on it and their negations
  // hold. The bounds test comes before compare, which would throw for a position beyond the end.
  if (text.empty() || at + text.size() > value.size() || value.compare(at, text.size(), text) != 0) return false;
  if (!wholeWord) return true;
  // With whole words, the characters just outside the match must not be letters or digits: "cat"
  // at the start of "cat-5" passes, in "cat5" it does not. The characters inside the match are not
  // looked at.
  const auto isWordChar = [](char ch) { return std::isalnum(static_cast<unsigned char>(ch)) != 0; };
  if (at > 0 && isWordChar(value[at - 1])) return false;
  const size_t end = at + text.size();
  return end >= value.size() || !isWordChar(value[end]);
}

// The text and flags handed to the pattern lists for comparisons 12 and 13;
// a file is named by the text as it stands.
bool MatchFilterPatternList(const std::string& value, const std::string& reference, uint8_t modifiers,
                            bool substring) {
  const TNeighbourHooks& hooks = NeighbourHooks();
  // A group reference goes to the matcher as written. Anything else is a file name and is first
  // resolved against the configuration folder; the last argument of the match call tells the two
  // apart.
  const bool isGroup = hooks.IsPatternGroupReference(reference);
  std::string list = reference;
  if (!isGroup) ResolveConfigPath(reference, "", list, false);
  return hooks.MatchPatternList(value, list, "", (modifiers & 4) != 0, (modifiers & 1) != 0, substring, !isGroup);
}

// The compiled patterns of this thread: the message scan tests a pattern
// against every body line, so each is compiled once, not once a line. A
// refused pattern is remembered as handle 0. At most kRegexCacheSize are
// kept; the least recently used goes first.
class TFilterRegexCache {
public:
  // The cache is a thread_local object, so this runs when its thread ends and gives back the
  // handles still held.
  ~TFilterRegexCache() {
    for (const TEntry& e : entries_)
      if (e.handle != 0) RegexFree(e.handle);
  }
  // A handle stays valid until a later call evicts its entry, so it must be used before the next
  // call and not kept. Flags belong to the key because the same pattern compiled caseless is
  // another handle.
  int32_t Handle(const std::string& pattern, int32_t flags) {
    ++tick_;
    for (TEntry& e : entries_)
      if (e.flags == flags && e.pattern == pattern) {
        e.used = tick_;
        return e.handle;
      }
    // Evicting before the insertion keeps the list within its limit. The smallest tick marks the
    // entry unused for longest.
    if (entries_.size() >= kRegexCacheSize) {
      auto oldest = std::min_element(entries_.begin(), entries_.end(),
                                     [](const TEntry& a, const TEntry& b) { return a.used < b.used; });
      if (oldest->handle != 0) RegexFree(oldest->handle);
      entries_.erase(oldest);
    }
    // A zero result is stored like a real handle, which spares compiling a refused pattern again
    // for each body line. Both places that free handles skip it.
    const int32_t handle = RegexCompile(pattern.c_str(), flags);
    entries_.push_back({pattern, flags, handle, tick_});
    return handle;
  }

private:
  static constexpr size_t kRegexCacheSize = 64;
  struct TEntry {
    std::string pattern;
    int32_t flags;
    int32_t handle;
    uint64_t used;
  };
  std::vector<TEntry> entries_;
  uint64_t tick_ = 0;
};

bool RegexMatchText(const std::string& value, const std::string& pattern, bool caseSensitive) {
  // One cache per thread needs no lock, and no thread can free a handle that another is matching
  // with.
  thread_local TFilterRegexCache cache;
  const int32_t handle = cache.Handle(pattern, caseSensitive ? kRegexStandard : kRegexStandard | kRegexCaseless);
  if (handle == 0) return false;
  // A match stopped at its own bound is "no match", counted so the rule or
  // filter being tested knows its answer is unknown.
  return RegexExecuteBounded(handle, std::string_view(value)) == 1;
}

// ---- Body and attachment conditions ----

bool IsBodyHeaderType(uint8_t headerType) {
  // These types leave EvaluateFilterCondition for the body scan. The set must stay in step with
  // EvaluateHeaderCondition: types 14 and 21 have no case there and would be compared as an empty
  // value.
  switch (headerType) {
    case 6: case 8: case 13: case 14: case 17: case 18: case 21: return true;
    default: return false;
  }
}

bool BodyCondition(uint8_t* context, const TContentFilterCondition& c, TContentFilterRecord& record) {
  return EvaluateBodyCondition(context, c.headerType, c.containType, record, c.contain, c.modifiers);
}

// The markers of a condition list: one per condition of a marker kind.
void RegisterListMarkers(TContentFilterRecord& record, const TContentFilterConditions& conditions) {
  for (const TContentFilterCondition& c : conditions)
    RegisterConditionMarker(record, c.headerType, c.containType, c.contain, c.modifiers);
}

void RegisterActiveFilterMarkers(TContentFilterRecord& record, const TContentFilters& filters) {
  // Inactive filters are not evaluated by the stage either, so the record need not look for their
  // markers.
  for (const TContentFilterItem& item : filters)
    if (item.active) RegisterListMarkers(record, item.conditions);
}

// ---- Time of day ----

bool EvaluateTimeWindow(const std::string& contain) {
  // The window is stored in local wall-clock terms, so it is compared with local time.
  return TimeWindowHolds(DecodeTimeWindow(contain), platform::NowLocal());
}

// ---- External programs ----

std::string ExpandedText(uint8_t* context, const std::string& text) {
  if (text.find("%%") == std::string::npos) return text;
  return NeighbourHooks().ExpandContextVariables(context, text);
}

// Runs a program given as "command|credentials", where the part from the bar on is optional. The
// command text is filled into logged before the start, so the caller can name the program in its
// log line whether it ran or not.
bool RunExternalProgram(uint8_t* context, const std::string& target, std::string& logged, int& exitCode) {
  std::string command = target;
  TCredentialSuffix credentials;
  bool runAs = false;
  const bool hasVariables = target.find('%') != std::string::npos;
  const bool hasBar = target.find('|') != std::string::npos;
  if (hasBar) runAs = SplitCredentialSuffix(target, command, credentials);
  // Splitting comes before expansion on purpose: a variable whose value holds blanks or quotes
  // stays one argument and cannot add further ones.
  std::vector<std::string> words = platform::SplitCommandLine(command);
  if (hasVariables)
    for (std::string& word : words) word = ExpandedText(context, word);
  const std::string messageFile = MessageFileForProgram(MessageFileOf(context));
  // A plain command gets the message file as its last argument. A target with a percent sign or a
  // bar is taken to spell out its own arguments, so nothing is added.
  if (!hasVariables && !hasBar) words.push_back(messageFile);
  for (size_t i = 0; i < words.size(); ++i) logged += (i ? " " : "") + words[i];
  // The account is logged for diagnosis with the password masked.
  if (runAs) logged += "|" + credentials.user + ";" + credentials.domain + ";***";
  bool ran = false;
  // An empty program name is not started. The credentials are handed over when the target carried
  // usable ones, otherwise the program runs under the service's own account.
  if (!words.empty() && !words[0].empty())
    ran = RunProgramAndWait(words, runAs ? &credentials : nullptr, exitCode, g_externalWaitMs.load());
  // Must follow the run, which still needs the password.
  platform::WipeString(credentials.password);
  // A program that put its edit in place by a rename left a file under the
  // message's name that no claim holds: a queue entry's claim takes it as
  // the program returns, before any later editor runs; one that removed
  // the message gets it back as it was.
  static_cast<void>(TakeBackAfterProgram(messageFile));
  return ran;
}

// ---- Queries ----

// An optional "-", digits, and an optional "." with digits.
bool ReadsAsNumber(const std::string& text) {
  // Decides whether BindFilterQueryVariables marks a value as numeric. "7" and "-12.50" pass; "",
  // ".5", "5.", "+5" and "1e3" do not and are bound as text.
  size_t i = text.starts_with('-') ? 1 : 0;
  const size_t digitsFrom = i;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
  if (i == digitsFrom) return false;
  if (i < text.size() && text[i] == '.') {
    const size_t fractionFrom = ++i;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
    if (i == fractionFrom) return false;
  }
  return i == text.size();
}

// ---- Hook entries ----

bool HookLoadContentFilters(const std::string& fileName, std::shared_ptr<void>& filters) {
  auto list = std::make_shared<TContentFilters>();
  const bool any = LoadContentFilters(fileName, *list);
  // The shared pointer to void still destroys the list with its real type.
  // HookEvaluateFilterConditions casts it back, so it must be handed a list that came from here.
  filters = any ? std::static_pointer_cast<void>(list) : nullptr;
  return any;
}

bool HookEvaluateFilterConditions(uint8_t* context, const void* filters, size_t index, void* record) {
  if (!filters) return false;
  const auto& list = *static_cast<const TContentFilters*>(filters);
  if (index >= list.size()) return false;
  // Works on a copy because evaluation can change conditions: the type fields are passed on by
  // reference and a block list hit writes its reason into the condition.
  TContentFilterConditions conditions = list[index].conditions;
  // A caller that tests several filters of one message passes its own record so that work done for
  // one serves the next; without one, a record is made for this call.
  if (record) return EvaluateFilterConditions(context, conditions, *static_cast<TContentFilterRecord*>(record));
  TContentFilterRecord fresh;
  return EvaluateFilterConditions(context, conditions, fresh);
}

bool HookEvaluateFirstContentFilter(uint8_t* context, const std::string& fileName) {
  // Judges a message by the first filter of the file; its active flag and the filters after it
  // play no part. The index is valid because a successful load means a non-empty list.
  TContentFilters list;
  if (!LoadContentFilters(fileName, list)) return false;
  TContentFilterRecord fresh;
  // Opened before the counter is read, so refusals during the evaluation fall into one scope and
  // can be compared before and after.
  TMatchBoundScope bounds;
  const int64_t refusedBefore = MatchRefusals();
  const bool matched = EvaluateFilterConditions(context, list[0].conditions, fresh);
  if (!matched && MatchRefusals() != refusedBefore)
    ReportMatchBoundUsedUp("content filter \"" + list[0].title + "\" of " + fileName);
  return matched;
}

bool HookEvaluateHeaderCondition(uint8_t* context, uint8_t kind, uint8_t comparison, uint8_t modifiers,
                                 const std::string& value, const std::string& conditionText) {
  // The type and comparison parameters are local copies, which lets the evaluation take them by
  // reference without changing anything of the hook's caller.
  return EvaluateHeaderCondition(context, kind, comparison, modifiers, value, conditionText);
}

void InstallContentFilterHooks(TNeighbourHooks& hooks) {
  hooks.LoadContentFilters = HookLoadContentFilters;
  hooks.EvaluateFilterConditions = HookEvaluateFilterConditions;
  hooks.EvaluateFirstContentFilter = HookEvaluateFirstContentFilter;
  hooks.EvaluateHeaderCondition = HookEvaluateHeaderCondition;
  hooks.ExecuteExternalFilter = ExecuteExternalFilter;
}

// The constant exists for its initialiser, which registers the installer while the program starts,
// before main runs any filter code that relies on the hooks.
const bool kContentFilterHooksInstalled = AddNeighbourHooksInstaller(InstallContentFilterHooks);

// The work record registers the markers of condition lists through these.
const bool kContentFilterMarkerSourcesSet = [] {
  ContentFilterMarkerSources().registerConditions = RegisterListMarkers;
  ContentFilterMarkerSources().registerFilterList = RegisterActiveFilterMarkers;
  return true;
}();

}  // namespace

// ---- The XML file ----

bool ContentFiltersFromXML(const std::string& text, TContentFilters& filters) {
  // Cleared first, so a text without filters leaves an empty list rather than the previous one.
  filters.clear();
  TXMLObject document;
  document.ParseXML(text, false);
  return FiltersFromTree(document, filters);
}

bool LoadContentFilters(const std::string& fileName, TContentFilters& filters) {
  // Emptied before the file is touched: after a failed load the caller holds no filters, not the
  // old ones.
  filters.clear();
  TXMLObject document;
  // not a list file: the content-filter XML its owner loads.
  if (fileName.empty() || !document.LoadFromXMLFile(fileName, false)) return false;
  return FiltersFromTree(document, filters);
}

std::string ContentFiltersToXML(const TContentFilters& filters) {
  TXMLObject document;
  BuildTree(filters, document);
  return document.WriteXML(true, true);
}

bool SaveContentFilters(const std::string& fileName, const TContentFilters& filters) {
  if (fileName.empty()) return false;
  TXMLObject document;
  BuildTree(filters, document);
  return document.SaveToXMLFile(fileName, true, true);
}

void ClearContentFilters(TContentFilters& filters) { filters.clear(); }

// ---- Time windows ----

TFilterTimeWindow DecodeTimeWindow(const std::string& base64) {
  // The record is packed: a flag and seven day bytes, a time flag and two doubles at 9 and 17, a
  // date flag and two doubles at 26 and 34. It starts zeroed, so a short text leaves the missing
  // restrictions off; eight bytes give the day part alone.
  uint8_t r[kTimeWindowRecordSize] = {};
  const std::string bytes = Base64DecodeText(base64);
  // The smaller length bounds the copy in both directions: surplus bytes are ignored, missing ones
  // stay zero.
  std::memcpy(r, bytes.data(), std::min(bytes.size(), kTimeWindowRecordSize));
  TFilterTimeWindow w;
  w.daysRestricted = r[0] != 0;
  for (int i = 0; i < 7; ++i) w.days[i] = r[1 + i] != 0;
  w.timeRestricted = r[8] != 0;
  w.fromTime = ReadDouble(r + 9);
  w.toTime = ReadDouble(r + 17);
  w.datesRestricted = r[25] != 0;
  w.fromDate = ReadDouble(r + 26);
  w.toDate = ReadDouble(r + 34);
  return w;
}

std::string EncodeTimeWindow(const TFilterTimeWindow& w) {
  // Flags are written as 0 or 1, while decoding takes any non-zero byte as set. Offsets must match
  // DecodeTimeWindow.
  uint8_t r[kTimeWindowRecordSize] = {};
  r[0] = w.daysRestricted;
  for (int i = 0; i < 7; ++i) r[1 + i] = w.days[i];
  r[8] = w.timeRestricted;
  WriteDouble(r + 9, w.fromTime);
  WriteDouble(r + 17, w.toTime);
  r[25] = w.datesRestricted;
  WriteDouble(r + 26, w.fromDate);
  WriteDouble(r + 34, w.toDate);
  return Base64EncodeText(std::string_view(reinterpret_cast<const char*>(r), sizeof r));
}

bool TimeWindowHolds(const TFilterTimeWindow& w, platform::TDateTime now) {
  // A date-time counts days, with the time of day as its fraction, so the floor is today's date
  // and the remainder the time. Each restriction that is switched on must hold.
  const double today = std::floor(now);
  if (w.daysRestricted) {
    // The decoded weekday counts from Sunday = 1, the days array from Sunday = 0.
    const int dayOfWeek = platform::DecodeDateTime(now).dayOfWeek - 1;  // Sunday = 0
    if (dayOfWeek < 0 || dayOfWeek > 6 || !w.days[dayOfWeek]) return false;
  }
  if (w.timeRestricted) {
    const double time = now - today;
    // A start later than the end means a window across midnight. From 0.75 (18:00) to 0.25
    // (06:00), 22:00 is about 0.917 and inside, 12:00 is 0.5 and outside. Equal ends take the
    // second branch too and cover the whole day.
    const bool inside = w.fromTime < w.toTime ? (w.fromTime <= time && time <= w.toTime)
                                              : (time >= w.fromTime || time <= w.toTime);
    if (!inside) return false;
  }
  // Compares the date without its time, so the last day counts in full: with an end date of 46000
  // the moment 46000.9 still holds.
  if (w.datesRestricted && !(w.fromDate <= today && today <= w.toDate)) return false;
  return true;
}

// ---- Comparisons ----

bool CompareFilterText(uint8_t containType, const std::string& value, const std::string& text, uint8_t modifiers,
                       uint8_t headerType) {
  // Case is not handled here except for regular expressions and pattern lists:
  // EvaluateHeaderCondition folds both texts before it calls this.
  const bool whole = (modifiers & 4) != 0;
  switch (containType) {
    case 0: return value == text;
    case 1: return value != text;
    case 2: return OccursAt(value, text, 0, whole);
    // The length test guards the unsigned subtraction that finds the start of the tail.
    case 3: return text.size() <= value.size() && OccursAt(value, text, value.size() - text.size(), whole);
    case 4: return FindTextInRange(text, value, 1, 0, whole) > 0;
    // Negative comparisons are the plain opposite of their positive partner, so they hold when the
    // value is empty, for example for a header the message does not have.
    case 5: return !CompareFilterText(4, value, text, modifiers, headerType);
    case 6: return !CompareFilterText(2, value, text, modifiers, headerType);
    case 7: return !CompareFilterText(3, value, text, modifiers, headerType);
    case 8: return TextContainsListItem(text, value, true, whole, ';');
    case 9: return !CompareFilterText(8, value, text, modifiers, headerType);
    case 10: return RegexMatchText(value, text, (modifiers & 1) != 0);
    case 11: {
      // Unknown (the match stopped at its bound) is not "does not match".
      const int64_t refusedBefore = MatchRefusals();
      const bool hit = CompareFilterText(10, value, text, modifiers, headerType);
      return !hit && MatchRefusals() == refusedBefore;
    }
    // Patterns may match part of the value, except for type 15, the client address. List files are
    // compared in EvaluateHeaderCondition without coming through here.
    case 12: return MatchFilterPatternList(value, text, modifiers, headerType != 15);
    case 13: return !CompareFilterText(12, value, text, modifiers, headerType);
    default: return false;
  }
}

// ---- Conditions ----

bool EvaluateHeaderCondition(uint8_t* context, uint8_t& headerType, uint8_t& containType, uint8_t modifiers,
                             const std::string& givenValue, const std::string& conditionText) {
  // Body lines and attachment names arrive once per line and marker: a
  // plain "contains" is answered without copying or folding the line.
  if ((headerType == 6 || headerType == 8 || headerType == 13) && (containType == 4 || containType == 5) &&
      !(modifiers & (2 | 4)) && conditionText.find("%%") == std::string::npos) {
    // An empty condition text or line counts as not found, so comparison 4 fails and comparison 5
    // holds.
    bool found = false;
    if (!conditionText.empty() && !givenValue.empty()) {
      if (modifiers & 1) {
        found = givenValue.find(conditionText) != std::string::npos;
      } else {
        found = ContainsFoldedAscii(givenValue, conditionText);
      }
    }
    return containType == 4 ? found : !found;
  }
  std::string text = conditionText;
  std::string value;
  // The "is" and "is not" pair; for addresses these two compare bare addresses, the others the
  // text as it stands.
  const bool isComparison = containType == 0 || containType == 1;
  // The kinds without a text are decided at once.
  std::optional<bool> decided;
  switch (headerType) {
    case 0: case 1: case 2: case 3: case 5: case 7: case 30:
      value = HeaderValue(context, PlainHeaderName(headerType));
      break;
    case 4:
      // The current recipient's address is put after the list, so a "contains" finds either.
      value = RecipientsOf(context) + (context ? CL::kCurrentRcptAddress.Get(ContextView(context)) : std::string());
      break;
    case 6: case 8: case 13: case 17: case 18:
      value = givenValue;
      break;
    case 9:
      if (isComparison) {
        // An exact comparison needs exactly one recipient. With two, the value stays empty, so
        // "is" with a given address fails and "is not" holds.
        const std::vector<std::string> items = RecipientItems(context);
        value = items.size() == 1 ? ExtractEmailAddress(items[0], true) : std::string();
        text = ExtractEmailAddress(text, true);
      } else {
        value = RecipientsOf(context) +
                (context ? CL::kCurrentRcptAddress.Get(ContextView(context)) : std::string());
      }
      break;
    case 10:
      value = context ? CL::kSender.Get(ContextView(context)) : std::string();
      if (isComparison) {
        // Both sides are reduced to the bare address, so a display name or angle brackets on one
        // side do not spoil the comparison.
        value = ExtractEmailAddress(value, true);
        text = ExtractEmailAddress(text, true);
      }
      break;
    case 11: {
      // The text names its own header: "X-Test: yes" has its colon at 6, so the field read is
      // "X-Test: " and the text compared starts at 8, "yes". The character after the colon is
      // skipped as the separating blank. Without a colon there is no header, and the value is
      // empty.
      const size_t colon = text.find(':');
      if (colon == std::string::npos) {
        value.clear();
        text = Trim(text);
      } else {
        value = HeaderValue(context, text.substr(0, colon + 1) + " ");
        text = colon + 2 <= text.size() ? Trim(text.substr(colon + 2)) : std::string();
      }
      break;
    }
    case 12: {
      const TMessageFilePath file = MessageFileOf(context);
      value = file.Empty() ? std::string() : ReadHeaderTextOfFile(file);
      break;
    }
    case 15: {
      value = PeerOf(context);
      const int64_t refusedBefore = MatchRefusals();
      // The text may be a list of addresses. When the client is in it, the text is replaced by the
      // client's own address, so the plain equality further down gives "is" true and "is not"
      // false.
      if (isComparison && !value.empty() && MatchAddressAgainstList(value, text, "")) {
        text = value;
      } else if (MatchRefusals() != refusedBefore) {
        // A host item of the list whose lookup a bound refused: whether the
        // client is listed is unknown, so "is" and "is not" both fail.
        return false;
      }
      break;
    }
    case 16: value = context ? CL::kRelayHost.Get(ContextView(context)) : std::string(); break;
    case 19: {
      const std::string peer = PeerOf(context);
      // The budget allows one lookup. A lookup that ran but found no name leaves an empty value,
      // which is then compared as usual.
      TDnsBudget dns("the reverse name condition", 1, kDnsCheckMillis);
      if (!peer.empty() && !ReverseLookupIP(dns, peer, value, 255)) value.clear();
      // A lookup refused at a bound (its own or the message's) names no
      // host: the condition is unknown whichever way it compares, so "does
      // not contain" or "is not" never holds on the empty name. The refusal
      // is counted, so a NOT over the condition does not hold either.
      if (dns.UsedUp()) return false;
      break;
    }
    case 20: decided = context && CL::kSpam.Get(ContextView(context)); break;
    case 22: {
      const TMessageFilePath file = MessageFileOf(context);
      value = file.Empty() ? std::string() : GetMessageCharset(file);
      break;
    }
    case 23: decided = context && CL::kAuthenticated.Get(ContextView(context)); break;
    // Returns before the inversion for negative comparisons, so this type holds whatever
    // comparison the condition carries.
    case 25: return true;
    // Both limits are inclusive: a message of exactly the given size satisfies this type and the
    // next.
    case 26: decided = MessageSizeOf(context) <= TextToInteger(Trim(text), true); break;
    case 27: decided = MessageSizeOf(context) >= TextToInteger(Trim(text), true); break;
    case 28: decided = context && CL::kTrusted.Get(ContextView(context)); break;
    case 31: {
      // The sign chooses the direction: "50" holds for scores from 50 up, "-50" for scores up to
      // 50.
      const int64_t n = TextToInteger(Trim(text), true);
      decided = n >= 0 ? SpamScoreOf(context) >= n : SpamScoreOf(context) <= -n;
      break;
    }
    case 32: {
      // The text is "flags;list". Without a semicolon the whole text is the number and the list is
      // empty, which makes the membership test ask for local accounts instead.
      const size_t semicolon = text.find(';');
      const int32_t flags = int32_t(TextToInteger(Trim(text.substr(0, semicolon))));
      const std::string list = semicolon == std::string::npos ? std::string() : Trim(text.substr(semicolon + 1));
      decided = EvaluateSenderRecipientCondition(context, flags, list);
      break;
    }
    default: break;  // an empty text (29 and unknown kinds)
  }
  // Kinds that are a yes or a no have no text to compare, so a negative comparison just turns the
  // answer round.
  if (decided) return IsNegativeComparison(containType) ? !*decided : *decided;

  // Kept from before the expansion: ListFileOf needs the written text to know which folder the
  // expanded name may lie in.
  const std::string written = text;
  if (text.find("%%") != std::string::npos) text = ExpandedText(context, text);
  // Kind 18's text is a name template, ";" and the pattern: a list is
  // named by the pattern alone (the written one too, when it has the ";").
  const auto patternOf = [](const std::string& t) {
    const size_t semicolon = t.find(';');
    return semicolon == std::string::npos ? std::string() : Trim(t.substr(semicolon + 1));
  };
  // Taken before the texts are folded below, so the name of a list file keeps its upper and lower
  // case.
  const std::string listRef = headerType == 18 ? patternOf(text) : text;
  const std::string writtenRef =
      headerType == 18 && written.find(';') != std::string::npos ? patternOf(written) : written;
  // A list file: the name that is opened is judged, the reference after
  // its expansion against the folder its written text fixes.
  const bool listFileComparison =
      (containType == 12 || containType == 13) && !NeighbourHooks().IsPatternGroupReference(LowerCase(listRef));
  // Stays empty when the name is refused. The match then counts as not found, so comparison 12
  // fails and comparison 13 holds.
  std::optional<TListFile> listFile;
  if (listFileComparison) listFile = ListFileOf(writtenRef, listRef);
  if ((modifiers & 2) && value.find('<') != std::string::npos) value = StripHTMLTags(value, false, false, false);
  // Regular expressions are left out because folding would change their meaning, turning "\D" into
  // "\d"; they are compiled caseless instead.
  if (!(modifiers & 1) && containType != 10 && containType != 11) {
    value = LowerCase(value);
    text = LowerCase(text);
  }
  std::string nameTemplate;
  if (headerType == 18) {
    // For "blocked.txt;.exe" the template is "blocked.txt" and the pattern ".exe". Without a
    // semicolon the whole text is the template and the pattern is empty. The split follows the
    // folding, so a caseless condition also yields a lower-case template.
    const size_t semicolon = text.find(';');
    nameTemplate = text.substr(0, semicolon);
    text = semicolon == std::string::npos ? std::string() : Trim(text.substr(semicolon + 1));
  }
  const bool result =
      listFileComparison
          ? (listFile && MatchPatternListFile(value, *listFile, "", (modifiers & 4) != 0, (modifiers & 1) != 0,
                                              headerType != 15)) != (containType == 13)
          : CompareFilterText(containType, value, text, modifiers, headerType);
  // These two types act as well as test: a match removes (17) or renames (18) the attachment at
  // once. A condition skipped by EvaluateFilterConditions therefore changes nothing, which makes
  // the order of conditions matter.
  if (result && (headerType == 17 || headerType == 18) && context) {
    std::vector<TAttachmentInfo> parts(1);
    parts[0].name = givenValue;
    parts[0].messageFile = MessageFileOf(context);
    parts[0].state = 2;
    if (headerType == 17) {
      NeighbourHooks().StripInfectedAttachments(&parts, true, false, std::string());
    } else {
      // A queue entry's message keeps the new name on a later try: a name a
      // rename of this entry made (or took) is not renamed again, so a
      // condition that still matches it renames once over all the tries.
      const auto step = [](const std::string& name) {
        // The name is folded before the digest, so names differing just in case share one step.
        return std::string("#rename:") + StepDigest(LowerCase(name));
      };
      bool renamed = false;
      static_cast<void>(NeighbourHooks().RunOnceForEntry(step(givenValue), [&] {
        renamed = NeighbourHooks().StripInfectedAttachments(&parts, true, false, nameTemplate);
        return renamed;
      }));
      // Records the new name as done as well, with a step that does no work; otherwise a template
      // result that matches the pattern would be renamed again on the next try.
      if (renamed)
        static_cast<void>(NeighbourHooks().RunOnceForEntry(step(ApplyNameTemplate(givenValue, nameTemplate)),
                                                           [] { return true; }));
    }
  }
  return result;
}

bool EvaluateSenderRecipientCondition(uint8_t* context, int32_t flags, const std::string& list) {
  // Flag bits: 1 looks at the recipients instead of the sender, 2 asks for remote, 4 adds a
  // membership test, 8 wants a member rather than a non-member. 13 (1 + 4 + 8) means local
  // recipients of which the first is a member. The remote branches return before bits 4 and 8 are
  // read.
  const bool remote = (flags & 2) != 0;
  const auto membership = [&](const std::string& address) {
    // An empty list stands for the local accounts.
    const bool member = !Trim(list).empty() ? IsAddressInList(address, list) : IsLocalAccount(address);
    return (flags & 8) ? member : !member;
  };
  if (flags & 1) {
    const std::vector<std::string> items = RecipientItems(context);
    std::string joined;
    for (const std::string& item : items) joined += ExtractEmailAddress(item, true) + ";";
    const int count = int(items.size());
    if (remote) return !TestAddressListLocal(joined, count, false);
    if (!TestAddressListLocal(joined, count, true)) return false;
    // The first recipient speaks for the message in the membership test.
    return !(flags & 4) || membership(ExtractEmailAddress(items[0], true));
  }
  const std::string sender = context ? ExtractEmailAddress(CL::kSender.Get(ContextView(context)), true) : "";
  // An empty sender, as in a bounce, is not local, so the remote test holds for it.
  const bool local = !sender.empty() && IsLocalDomain(sender);
  if (remote) return !local;
  if (!local) return false;
  return !(flags & 4) || membership(sender);
}

// Tests one condition by its expression kind, without applying its NOT, AND, OR or brackets; those
// belong to EvaluateFilterConditions. The condition is taken by reference because some kinds write
// into it.
bool EvaluateFilterCondition(uint8_t* context, TContentFilterCondition& c, TContentFilterRecord& record) {
  TPoolGuard pool(kContentFilterPool);
  // The message's record of matches stopped at their bound, or one of its
  // own for a caller outside a message's run.
  TMatchBoundScope bounds;
  try {
    switch (c.expression) {
      case 0:
        if (IsBodyHeaderType(c.headerType)) return BodyCondition(context, c, record);
        if (c.headerType == 24) return GetAntivirusFilterResult(context, c.modifiers);
        return EvaluateHeaderCondition(context, c.headerType, c.containType, c.modifiers, "", c.contain);
      // Strict in both directions: a message of exactly the given size satisfies neither, unlike
      // header types 26 and 27.
      case 2: return c.sizeSmaller ? MessageSizeOf(context) < c.size : MessageSizeOf(context) > c.size;
      case 3: return true;
      // The low byte of the number is the external filter type, the text its target.
      case 4: return ExecuteExternalFilter(context, uint8_t(c.size & 0xFF), c.contain);
      case 5: {
        const std::string peer = PeerOf(context);
        if (peer.empty()) return false;
        std::string reason;
        TDnsBudget dns("the block list condition", kZoneListQueries, kDnsCheckMillis);
        // The check returns true when the client is not listed, so the condition is its opposite.
        // The reason is kept in the condition for later readers of the caller's list.
        const bool clean = CheckDNSBlacklists(dns, peer, GetConfigDir() + "rbl.dat", reason, 255, "", nullptr);
        if (!clean) c.extraText = CutTo(reason, kConditionTextMax);
        return !clean;
      }
      case 6: return EvaluateSenderRecipientCondition(context, c.size, c.contain);
      case 7: return context && NeighbourHooks().CheckMessageFormat(context, c.modifiers);
      case 8: {
        // The stored result is in hundredths of a percent and is divided as an integer: 9950 gives
        // 99, so "more than 99" needs the full 10000.
        const int64_t percent = context ? int64_t(CL::kBayesResult.Get(ContextView(context))) / 100 : 0;
        return c.sizeSmaller ? percent < c.size : percent > c.size;
      }
      case 9: return c.sizeSmaller ? SpamScoreOf(context) < c.size : SpamScoreOf(context) > c.size;
      case 10: return EvaluateTimeWindow(c.contain);
      // The condition text is the SQL and the extra text the connection. The DB action runs its
      // queries through the same function with mode 0.
      case 11: return RunFilterDatabaseQuery(context, c.contain, c.extraText, 1);
      default: return false;
    }
  } catch (...) {
    // A failure makes the condition false, not unknown, so a NOT over it holds unless a match was
    // refused as well.
    return false;
  }
}

bool EvaluateFilterConditions(uint8_t* context, TContentFilterConditions& conditions, TContentFilterRecord& record) {
  // The list is the caller's: the record does not keep pointing at it.
  struct TListScope {
    TContentFilterRecord& r;
    ~TListScope() { r.conditionList = nullptr; }
  } scope{record};
  record.conditionList = &conditions;
  // The record of stopped matches outlives each condition, so a negation
  // sees its condition's.
  TMatchBoundScope bounds;
  // A filter without conditions therefore does not match; one meant for all messages needs a
  // condition of expression kind 3.
  bool result = false;
  bool bracketsSeen = false;
  bool first = true;
  std::string expression;
  for (size_t i = 0; i < conditions.size(); ++i) {
    TContentFilterCondition& c = conditions[i];
    // Before a bracket is met the result is final as soon as the next join cannot change it, and
    // the walk stops there. For A OR B AND C with A true it ends at B and gives true without
    // testing C. Once a bracket is seen, the remaining conditions are tested, since the whole
    // expression is needed.
    if (i > 0 && !bracketsSeen) {
      if (c.andJoin && !result) break;
      if (!c.andJoin && result) break;
    }
    bool b;
    const int64_t refusedBefore = MatchRefusals();
    try {
      b = EvaluateFilterCondition(context, c, record);
    } catch (...) {
      // The condition is passed over as if it were not in the list: result, expression and the
      // first mark stay as they were.
      continue;
    }
    // A condition whose match stopped at its own bound is unknown: its
    // negation does not hold either.
    if (c.logicalNot) b = !b && MatchRefusals() == refusedBefore;
    // The first condition evaluated has nothing to join with, so its own AND or OR is ignored,
    // here and in the token.
    result = first ? b : (c.andJoin ? (result && b) : (result || b));
    if (c.bracketsLeft > 0) bracketsSeen = true;
    // Collected from the start, even without brackets so far, because a later bracket makes the
    // final answer come from the complete expression.
    expression += AppendConditionToken(b, c.andJoin, c.bracketsLeft, c.bracketsRight, !first);
    first = false;
  }
  return bracketsSeen ? EvaluateConditionExpression(expression) : result;
}

// ---- External filters ----

namespace {

// The external filter called: true when the call was made (the library
// called, the program run, the URL answered), verdict its answer.
bool CallExternalFilter(uint8_t* context, uint8_t type, const std::string& target, bool& verdict) {
  verdict = false;
  switch (type) {
    case 0:
    case 1: return NeighbourHooks().CallFilterLibrary(context, target, type == 1, verdict);
    case 2: {
      std::string logged;
      // Set to a failing value so that a program that did not start is not taken for exit code 0.
      int exitCode = -1;
      bool ran = false;
      try {
        ran = RunExternalProgram(context, target, logged, exitCode);
      } catch (...) {
        ran = false;
      }
      const std::string line = ran ? "Executable " + logged + " Success [" + std::to_string(exitCode) + "]"
                                   : "Executable " + logged + " Failure";
      WriteServiceLog(CurrentThreadId(), lkSMTP, "SYSTEM", CutTo(line, kLogLineMax), 1);
      // Any exit code other than 0 is a match. When the program did not run, the function's own
      // false result keeps ExecuteExternalFilter from using this.
      verdict = exitCode != 0;
      return ran;
    }
    // One answer serves as both verdict and result, so a URL that says no also reports that the
    // call was not made.
    case 3: return verdict = NeighbourHooks().CallFilterURL(context, target, true);
    default: return false;
  }
}

}  // namespace

bool ExecuteExternalFilter(uint8_t* context, uint8_t type, const std::string& target) {
  bool verdict = false;
  // The call comes first, so the verdict is read after it has been set, and it counts just when
  // the call was made.
  return CallExternalFilter(context, type, target, verdict) && verdict;
}

void RunExternalFilterAction(uint8_t* context, uint8_t type, const std::string& target) {
  // Named by a digest of the target, which may carry a password; the
  // journal is written into the queue entry's envelope.
  const std::string name = "#filter-run:" + std::to_string(type) + ":" + StepDigest(target);
  static_cast<void>(NeighbourHooks().RunOnceForEntry(name, [&] {
    bool verdict = false;
    // Reports whether the call was made, not its verdict: a program that ran and returned 0 has
    // still done its work.
    return CallExternalFilter(context, type, target, verdict);
  }));
}

void SetExternalFilterWaitForTest(int64_t milliseconds) {
  g_externalWaitMs = milliseconds > 0 ? milliseconds : kExternalFilterWaitMs;
}

// ---- Database queries ----

TFilterQuery BindFilterQueryVariables(const std::string& sqlText,
                                      const std::function<std::string(const std::string&)>& expand) {
  // Turns each "%%variable%%" into a parameter mark and collects the expanded values in the same
  // order, so message text reaches the database as data and not as SQL. A variable used twice is
  // expanded and bound twice.
  TFilterQuery q;
  bool inQuote = false;
  size_t i = 0;
  const size_t n = sqlText.size();
  while (i < n) {
    const char ch = sqlText[i];
    if (ch == '\'') {
      // A doubled quote is part of the literal. Copying both characters at once keeps inQuote from
      // flipping.
      if (inQuote && i + 1 < n && sqlText[i + 1] == '\'') {  // a doubled quote inside a literal
        q.sql += "''";
        i += 2;
        continue;
      }
      inQuote = !inQuote;
      q.sql += ch;
      ++i;
      continue;
    }
    if (ch == '%' && i + 1 < n && sqlText[i + 1] == '%') {
      // Without a closing mark, or with a quote or line break in between, the percent signs are
      // ordinary SQL text, as in LIKE '%%', and are copied one at a time below.
      const size_t close = sqlText.find("%%", i + 2);
      const std::string name = close == std::string::npos ? std::string() : sqlText.substr(i + 2, close - i - 2);
      if (!name.empty() && name.find_first_of("'\r\n") == std::string::npos) {
        const std::string token = sqlText.substr(i, close + 2 - i);
        q.values.push_back(expand(token));
        const size_t after = close + 2;
        if (inQuote) {
          // Alone between quotes: the quotes go with it.
          const bool openedJustBefore = !q.sql.empty() && q.sql.back() == '\'' &&
                                        (q.sql.size() < 2 || q.sql[q.sql.size() - 2] != '\'');
          // A doubled quote on either side belongs to the literal's text, so it does not count as
          // its start or end.
          const bool closesJustAfter = after < n && sqlText[after] == '\'' && (after + 1 >= n || sqlText[after + 1] != '\'');
          if (openedJustBefore && closesJustAfter) {
            // "x = '%%V%%'" has become "x = '" at this point; dropping the quote and adding the
            // mark gives "x = ?". A mark left between quotes would be a literal question mark. The
            // closing quote is skipped, hence inQuote is reset.
            q.sql.pop_back();
            q.sql += "?";
            inQuote = false;
            i = after + 1;
          } else {
            // Within longer text the literal is closed, joined to the value and opened again: "'a
            // %%V%% b'" becomes "'a ' || ? || ' b'". The scan is still inside a literal
            // afterwards, so inQuote stays set.
            q.sql += "' || ? || '";
            i = after;
          }
        } else {
          // Outside quotes a number stays a number for comparisons.
          q.sql += ReadsAsNumber(q.values.back()) ? "CAST(? AS NUMERIC)" : "?";
          i = after;
        }
        continue;
      }
    }
    q.sql += ch;
    ++i;
  }
  return q;
}

bool RunFilterDatabaseQuery(uint8_t* context, const std::string& sqlText, const std::string& connection,
                            int32_t mode) {
  try {
    if (!EnsureDatabaseLayer(false)) return false;
    // The destructor gives the pool back on a normal return and on an exception from the expansion
    // or the query alike.
    struct TPool {
      TPool() { UseDatabasePool(true); }
      ~TPool() { UseDatabasePool(false); }
    } pool;
    const TFilterQuery q = BindFilterQueryVariables(
        sqlText, [&](const std::string& token) { return NeighbourHooks().ExpandContextVariables(context, token); });
    // These point into the strings of q, which must stay alive and unchanged until the query call
    // returns.
    std::vector<const char*> values;
    values.reserve(q.values.size());
    for (const std::string& v : q.values) values.push_back(v.c_str());
    return CallDBProcessQueryParams(connection.c_str(), q.sql.c_str(), mode, int32_t(values.size()),
                                    values.empty() ? nullptr : values.data()) != 0;
  } catch (...) {
    // A failed query counts as a condition that does not hold; as an action it ends without
    // disturbing the rest of the stage.
    return false;
  }
}
