// The shared work record: condition markers and the one scan of the message
// file that answers them, fills the word list and counts the text parts.
#include "filtering/record/ContentFilterRecord.h"

#include <algorithm>

#include <vector>

#include "core/MatchBounds.h"
#include "core/NeighbourHooks.h"
#include "core/SMTPConnectionLayout.h"
#include "filtering/settings/AntispamSettings.h"
#include "filtering/spamrules/RegEx.h"
#include "foundation/MimePartUnit.h"
#include "foundation/MimeUnit.h"
#include "foundation/StringUnit.h"
#include "foundation/XMLUnit.h"

namespace {

using L = TSMTPConnectionLayout;

// Nesting walked; a multipart part deeper than this is read as a leaf.
constexpr int kRecordScanMaxDepth = 100;
// The previous decoded line and the word remainder keep this many bytes.
constexpr size_t kRecordCarryLimit = 255;
// The uuencode begin line is looked for in this many bytes of the text.
constexpr size_t kRecordBeginLineLimit = 255;

// One entry of the marker text, read by its fields.
struct TMarkerEntry {
  size_t resultAt = 0;  // offset of the result byte
  uint8_t kind = 0;
  uint8_t comparison = 0;
  uint8_t modifiers = 0;
  std::string text;  // unescaped
};

// Reads the entry at pos; false at the end or on a malformed rest (which is
// then ignored). pos moves past the entry.
bool ReadMarkerEntry(std::string_view markers, size_t& pos, TMarkerEntry& e) {
  if (pos + 8 > markers.size()) return false;
  if (markers[pos + 1] != ';' || markers[pos + 3] != ';' || markers[pos + 5] != ';' || markers[pos + 7] != ';')
    return false;
  e.resultAt = pos;
  e.kind = uint8_t(markers[pos + 2]);
  e.comparison = uint8_t(markers[pos + 4]);
  e.modifiers = uint8_t(markers[pos + 6]);
  e.text.clear();
  size_t i = pos + 8;
  for (;;) {
    if (i >= markers.size()) return false;
    if (markers[i] == kMarkerTerminator) {
      if (i + 1 < markers.size() && markers[i + 1] == kMarkerTerminator) {
        e.text += kMarkerTerminator;
        i += 2;
        continue;
      }
      pos = i + 1;
      return true;
    }
    e.text += markers[i++];
  }
}

std::vector<TMarkerEntry> ReadMarkerEntries(std::string_view markers) {
  std::vector<TMarkerEntry> entries;
  size_t pos = 0;
  TMarkerEntry e;
  while (ReadMarkerEntry(markers, pos, e)) entries.push_back(e);
  return entries;
}

bool IsAttachmentMarkerKind(uint8_t kind) { return kind == 8 || kind == 14 || kind == 17 || kind == 18; }
bool IsBodyMarkerKind(uint8_t kind) { return kind == 6 || kind == 13; }
bool IsDeferredMarkerKind(uint8_t kind) { return kind == 17 || kind == 18; }

// Tests text against the entries and writes their results back.
void TestMarkerEntries(uint8_t* context, std::string& markers, std::vector<size_t>& refused,
                       const std::vector<TMarkerEntry>& entries, std::string_view text, int mode, bool finalPass,
                       bool htmlPart, std::string& deferredNames) {
  std::string value;
  for (const TMarkerEntry& e : entries) {
    uint8_t modifiers = e.modifiers;
    if (!htmlPart) modifiers &= uint8_t(~kMarkerStripHTML);
    if (mode == 0 && !finalPass && IsDeferredMarkerKind(e.kind)) {
      deferredNames += Trim(text);
      deferredNames += ';';
      continue;
    }
    if (!(mode == 0 ? IsAttachmentMarkerKind(e.kind) : IsBodyMarkerKind(e.kind))) continue;
    const bool negative = IsNegativeComparison(e.comparison);
    char& result = markers[e.resultAt];
    // A settled result cannot change; the kinds that act on a match (17,
    // 18) are tested each time.
    if (!IsDeferredMarkerKind(e.kind) && (result == 1) != negative) continue;
    if (value.empty()) value.assign(text);
    const int64_t refusedBefore = MatchRefusals();
    const bool hit =
        NeighbourHooks().EvaluateHeaderCondition(context, e.kind, e.comparison, modifiers, value, e.text);
    if (negative ? !hit : hit) result = char(negative ? 0 : 1);
    if (MatchRefusals() != refusedBefore &&
        std::find(refused.begin(), refused.end(), e.resultAt) == refused.end())
      refused.push_back(e.resultAt);
  }
}

TMimeTransferEncoding EncodingClassOf(std::string_view name) {
  if (name == "base64") return mteBase64;
  if (name == "x-uuencode" || name == "uuencode") return mteUUEncode;
  if (name == "quoted-printable") return mteQuotedPrintable;
  return mteNone;
}

// The one pass over an open message file, riding on the one walk of a
// message's parts (WalkMessageParts), so the conditions meet the parts and
// names the scan meets.
class TRecordScan final : public TMessagePartVisitor {
public:
  TRecordScan(uint8_t* context, TContentFilterRecord& record, TMimeFileReader& file, int wordCount)
      : context_(context), record_(record), file_(file), wordCount_(wordCount),
        entries_(ReadMarkerEntries(record.markers)) {
    const auto settings = GetAntispamSettings();
    missingCharsetOn_ = settings->Flag(kMissingCharset);
    const std::string& skip = settings->Text(kSkipIndexingForCharsets);
    if (!skip.empty()) skipList_ = ";" + LowerCase(skip) + ";";
  }

  // False when the walk met structure it cannot decide as a reader would,
  // or a multipart too deep to enter, or a name cut for its length: a part
  // or name may have gone unseen.
  bool Run() {
    const bool decided = WalkMessageParts(file_, *this, TPartWalkOptions{kRecordScanMaxDepth, false});
    return decided && !tooDeep_ && !nameCut_;
  }

  int WordCount() const { return wordCount_; }
  std::string& DeferredNames() { return deferred_; }

private:
  // The flags of one nesting level.
  struct TLevel {
    bool attachment = false;
    bool html = false;
    bool text = false;
  };

  void Markers(std::string_view text, int mode, bool htmlPart) {
    TestMarkerEntries(context_, record_.markers, record_.refusedMarkers, entries_, text, mode, false, htmlPart,
                      deferred_);
  }

  void FlagSkippedCharset(const std::string& charset) {
    if (!record_.wordsWanted || skipList_.empty() || charset.empty() || !record_.wordList) return;
    if (skipList_.find(";" + LowerCase(charset) + ";") != std::string::npos) record_.wordList->skippedCharset = true;
  }

  void AddPartWords(std::string_view text, bool htmlPart) {
    if (wordCount_ > kWordScanMaxWords || !record_.wordList) return;
    std::string stripped;
    if (htmlPart && text.find('<') != std::string_view::npos) text = stripped = StripHTMLTags(text, true, true, true);
    TWordList& list = *record_.wordList;
    wordCount_ += list.AddTextWords(text);
    if (missingCharsetOn_ && list.eightBitSeen && charset_.empty()) list.missingCharset = true;
  }

  TLevel& Level() {
    if (levels_.size() <= size_t(depth_)) levels_.resize(size_t(depth_) + 1);
    return levels_[size_t(depth_)];
  }

  // A part's head (and an attached message's): the level's flags and the
  // counts; a leaf's encoding, charset and name.
  void Part(const TWalkedPart& p) override {
    depth_ = p.depth;
    TLevel& lv = Level();
    lv = TLevel();
    StartOfPart();
    if (p.attachedMessage) FlagSkippedCharset(p.wrapperCharset);
    FlagSkippedCharset(p.charset);
    const std::string& type = p.contentType;
    lv.html = type == "text/html";
    if (lv.html && p.name.Empty()) ++record_.htmlParts;
    lv.text = type.empty() || type.starts_with("text/") || type == "text";
    if ((type == "text/plain" || type.empty()) && p.name.Empty()) ++record_.plainParts;
    // A named part of parts (a multipart, an attached message) is judged
    // by its name as any part is.
    if (!p.name.Empty()) {
      // The name as every test that judges a part's name takes it. A name
      // cut for its length hides its ending (a control byte ends the name
      // for every test, as the readers that stop there show it): what a
      // reader shows is not known to the name conditions, which answer as
      // for a message not examined whole.
      bool cut = false;
      const std::string name = p.name.Judged(&cut);
      if (cut && name.size() >= kPartNameMax) nameCut_ = true;
      if (record_.wordsWanted) {
        record_.attachmentNames += LowerCase(name);
        record_.attachmentNames += "\r\n";
      }
      if (record_.attachmentsWanted) Markers(name, 0, false);
      lv.attachment = true;
    }
    if (p.entered) return;
    if (!p.nested.empty()) tooDeep_ = true;
    encoding_ = EncodingClassOf(p.encoding);
    charset_ = p.charset;
    inBody_ = true;
  }

  void LevelEnded(int depth) override {
    if (depth > 0) depth_ = depth - 1;
  }

  void Line(const std::string& line, TWalkLine kind) override {
    if (kind == TWalkLine::Delimiter || kind == TWalkLine::Closing) {
      StartOfPart();
      return;
    }
    if (!record_.attachmentsWanted && !record_.bodyWanted && !record_.wordsWanted) return;
    const TLevel& lv = Level();
    // An attachment's lines matter only to a uuencode begin line.
    if (lv.attachment && !record_.attachmentsWanted) return;
    // A stored line that starts with "." holds a second one.
    const std::string_view stored = line;
    const std::string_view unstuffed = stored.substr(stored.starts_with('.') ? 1 : 0);
    if (inUuencoded_) {
      UuencodedLine(unstuffed, lv);
      return;
    }
    BodyLine(unstuffed, lv);
  }

  // A delimiter or a part's head: what a part carries over ends.
  void StartOfPart() {
    previous_.clear();
    remainder_.clear();
    inBody_ = false;
    inUuencoded_ = false;
  }

  // A line of a uuencoded block after its begin line; an empty line ends
  // the block (as does the next delimiter).
  void UuencodedLine(std::string_view line, const TLevel& lv) {
    if (line.empty()) {
      inUuencoded_ = false;
      return;
    }
    const std::string text = DecodeTransferEncoding(mteUUEncode, line);
    if (record_.bodyWanted && !lv.attachment) Markers(text, 1, false);
    if (record_.wordsWanted && !lv.attachment) AddPartWords(text, false);
  }

  // One body line (not a part start), without its stuffing dot.
  void BodyLine(std::string_view line, const TLevel& lv) {
    // Past the word limit, with no body or attachment marker, nothing reads
    // the line: it is not decoded.
    if (!record_.bodyWanted && !record_.attachmentsWanted && (wordCount_ > kWordScanMaxWords || !record_.wordList))
      return;
    std::string decoded, bodyText, wordText;
    std::string_view body = line, words = line;
    if (inBody_ && encoding_ != mteNone) {
      // Decoded whole, however long the line.
      decoded = DecodeTransferEncoding(encoding_, line);
      if (record_.wordsWanted) {
        wordText = remainder_ + decoded;
        size_t cut = wordText.size();
        while (cut > 0 && IsWordCharacter(static_cast<unsigned char>(wordText[cut - 1]))) --cut;
        remainder_ = wordText.substr(cut, kRecordCarryLimit);
        wordText.resize(cut);
        words = wordText;
      }
      bodyText = previous_ + decoded;
      body = bodyText;
      // The end of the line is what a text split across lines continues.
      previous_ = decoded.size() > kRecordCarryLimit ? decoded.substr(decoded.size() - kRecordCarryLimit) : decoded;
    }
    if (inBody_) {
      if (record_.bodyWanted && !lv.attachment) Markers(body, 1, lv.html);
      if (record_.wordsWanted && !lv.attachment && lv.text) AddPartWords(words, lv.html);
    }
    std::string fileName;
    if (record_.attachmentsWanted && ParseUuencodeBegin(body.substr(0, kRecordBeginLineLimit), fileName)) {
      Markers(JudgedPartName(fileName, TPartNameSource::BeginLine), 0, false);
      inUuencoded_ = true;
    }
  }

  uint8_t* context_;
  TContentFilterRecord& record_;
  TMimeFileReader& file_;
  int wordCount_;
  const std::vector<TMarkerEntry> entries_;
  bool missingCharsetOn_ = false;
  std::string skipList_;
  std::vector<TLevel> levels_;  // by depth
  int depth_ = 0;               // the level the lines now read belong to
  bool tooDeep_ = false;
  bool inBody_ = false;
  bool inUuencoded_ = false;
  TMimeTransferEncoding encoding_ = mteNone;
  std::string charset_;
  std::string previous_;
  std::string remainder_;
  std::string deferred_;
  bool nameCut_ = false;  // a part's name was cut for its length
};

// A message whose parts could not all be read as a reader reads them: an
// attachment condition cannot answer "no such name" for a name it could not
// read, so the name and presence conditions answer as a name that matches
// makes them answer (a presence condition is true for any name).
void AnswerAttachmentConditionsUnread(std::string& markers) {
  size_t pos = 0;
  TMarkerEntry e;
  while (ReadMarkerEntry(markers, pos, e)) {
    if (e.kind == kMarkerKindHasAttachment)
      markers[e.resultAt] = 1;
    else if (e.kind == kMarkerKindAttachmentName)
      markers[e.resultAt] = char(IsNegativeComparison(e.comparison) ? 0 : 1);
  }
}

// One condition on a fresh record of its own (the notification accounts'
// own condition): its marker alone is registered, then asked.
bool EvaluateOneBodyCondition(uint8_t* context, uint8_t kind, uint8_t comparison, const std::string& text,
                              uint8_t modifiers) {
  try {
    TContentFilterRecord record;
    RegisterConditionMarker(record, kind, comparison, text, modifiers);
    record.markersRegistered = true;
    return EvaluateBodyCondition(context, kind, comparison, record, text, modifiers);
  } catch (...) {
    return false;
  }
}

void InstallContentFilterRecordHooks(TNeighbourHooks& hooks) { hooks.EvaluateBodyCondition = EvaluateOneBodyCondition; }

const bool kContentFilterRecordHooksInstalled = AddNeighbourHooksInstaller(InstallContentFilterRecordHooks);

}  // namespace

bool IsNegativeComparison(uint8_t comparison) {
  switch (comparison) {
    case 1: case 5: case 6: case 7: case 9: case 11: case 13: return true;
    default: return false;
  }
}

bool IsMarkerKind(uint8_t kind) {
  switch (kind) {
    case 6: case 8: case 13: case 14: case 17: case 18: case 21: return true;
    default: return false;
  }
}

std::string BuildConditionMarker(uint8_t kind, uint8_t comparison, std::string_view text, uint8_t modifiers) {
  if (!IsMarkerKind(kind)) return {};
  text = text.substr(0, kMarkerTextLimit);
  std::string entry;
  entry.reserve(text.size() + 10);
  entry += char(IsNegativeComparison(comparison) ? 1 : 0);
  entry += ';';
  entry += char(kind);
  entry += ';';
  entry += char(comparison);
  entry += ';';
  entry += char(modifiers);
  entry += ';';
  for (const char ch : text) {
    entry += ch;
    if (ch == kMarkerTerminator) entry += ch;
  }
  entry += kMarkerTerminator;
  return entry;
}

void RegisterConditionMarker(TContentFilterRecord& record, uint8_t kind, uint8_t comparison, std::string_view text,
                             uint8_t modifiers) {
  record.markers += BuildConditionMarker(kind, comparison, text, modifiers);
  switch (kind) {
    case 8: case 14: case 17: case 18: record.attachmentsWanted = true; break;
    case 6: case 13: record.bodyWanted = true; break;
    case 21: record.wordsWanted = true; break;
    default: break;
  }
}

TContentFilterMarkerSources& ContentFilterMarkerSources() {
  static TContentFilterMarkerSources sources;
  return sources;
}

void RegisterConditionMarkers(TContentFilterRecord& record, const TContentFilterConditions& conditions) {
  if (auto fn = ContentFilterMarkerSources().registerConditions) fn(record, conditions);
}

void RegisterFilterListMarkers(TContentFilterRecord& record, const TContentFilters& filters) {
  if (auto fn = ContentFilterMarkerSources().registerFilterList) fn(record, filters);
}

void EnsureMessageParsed(uint8_t* context, TContentFilterRecord& record) {
  if (record.scanned) return;
  record.scanned = true;
  if (!record.markersRegistered) {
    record.markers.clear();
    if (record.useServerFilterList) {
      if (auto list = ContentFilterMarkerSources().serverFilterList) {
        if (const auto filters = list()) RegisterFilterListMarkers(record, *filters);
      }
    } else if (record.conditionList) {
      RegisterConditionMarkers(record, *record.conditionList);
    }
  }
  if (!record.markers.empty() || record.wordsWanted) PrepareContentFilterRecord(context, record);
}

void PrepareContentFilterRecord(uint8_t* context, TContentFilterRecord& record) {
  // Every line against every marker is bounded on its own. The scan's
  // stopped matches are kept per marker (in the message's record or the
  // scan's own): the condition that reads a refused marker counts its own.
  TMatchBoundScope bounds;
  TMatchBoundRecord* const current = CurrentMatchBoundRecord();
  const int64_t refusalsBefore = current->refusals;
  struct TRestore {
    TMatchBoundRecord* b;
    int64_t n;
    ~TRestore() { b->refusals = n; }
  } restore{current, refusalsBefore};
  const TMessageFilePath file =
      context ? L::kMessageFile.Get(platform::RecordView(context, kSMTPConnectionSize)) : TMessageFilePath();
  int wordCount = 0;
  if (record.wordsWanted) {
    if (!record.wordList) record.wordList = std::make_unique<TWordList>();
    if (!file.Empty())
      for (const std::string& name : record.wordList->headerNames)
        wordCount += record.wordList->AddTextWords(DecodeHeaderWords(GetHeaderFromFile(file, name), hdmUtf8, false));
  }
  const int headerWords = wordCount;
  std::string deferred;
  TMimeFileReader reader;
  if (!file.Empty() && reader.Open(file)) {
    TRecordScan scan(context, record, reader, wordCount);
    record.structureUnread = !scan.Run();
    if (record.structureUnread) AnswerAttachmentConditionsUnread(record.markers);
    wordCount = scan.WordCount();
    deferred = std::move(scan.DeferredNames());
  }
  record.bodyGaveWords = wordCount != headerWords;
  // The names for the kinds 17 and 18, tested once the scan is over.
  const std::vector<TMarkerEntry> entries = ReadMarkerEntries(record.markers);
  std::string unused;
  size_t start = 0;
  for (size_t semi; (semi = deferred.find(';', start)) != std::string::npos; start = semi + 1)
    TestMarkerEntries(context, record.markers, record.refusedMarkers, entries,
                      Trim(std::string_view(deferred).substr(start, semi - start)),
                      0, true, false, unused);
}

void EvaluateConditionMarkers(uint8_t* context, TContentFilterRecord& record, std::string_view text, int mode,
                              bool finalPass, bool htmlPart, std::string& deferredNames) {
  TestMarkerEntries(context, record.markers, record.refusedMarkers, ReadMarkerEntries(record.markers), text, mode,
                    finalPass, htmlPart, deferredNames);
}

bool EvaluateBodyCondition(uint8_t* context, uint8_t kind, uint8_t comparison, TContentFilterRecord& record,
                           std::string_view text, uint8_t modifiers) {
  const bool fallback = IsNegativeComparison(comparison);
  EnsureMessageParsed(context, record);
  if (kind == kMarkerKindWordScan || !IsMarkerKind(kind)) return fallback;
  text = text.substr(0, kMarkerTextLimit);
  size_t pos = 0;
  TMarkerEntry e;
  while (ReadMarkerEntry(record.markers, pos, e))
    if (e.kind == kind && e.comparison == comparison && e.modifiers == modifiers && e.text == text) {
      if (std::find(record.refusedMarkers.begin(), record.refusedMarkers.end(), e.resultAt) !=
          record.refusedMarkers.end())
        CountMatchRefusal();
      return record.markers[e.resultAt] == 1;
    }
  return fallback;
}

void FreeContentFilterRecord(TContentFilterRecord& record) {
  record.wordList.reset();
  record.markers.clear();
  record.refusedMarkers.clear();
  record.attachmentNames.clear();
}

void ReleaseContentFilterRecord(TContentFilterRecord* record) {
  if (!record) return;
  FreeContentFilterRecord(*record);
  delete record;
}
