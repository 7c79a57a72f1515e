// The shared work record: condition markers and the one scan of the message
// file that answers them, fills the word list and counts the text parts.
#include "filtering/record/ContentFilterRecord.h"

#include <vector>

#include "core/NeighbourHooks.h"
#include "core/SMTPConnectionLayout.h"
#include "filtering/settings/AntispamSettings.h"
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
void TestMarkerEntries(uint8_t* context, std::string& markers, const std::vector<TMarkerEntry>& entries,
                       std::string_view text, int mode, bool finalPass, bool htmlPart, std::string& deferredNames) {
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
    const bool hit =
        NeighbourHooks().EvaluateHeaderCondition(context, e.kind, e.comparison, modifiers, value, e.text);
    if (negative ? !hit : hit) result = char(negative ? 0 : 1);
  }
}

TMimeTransferEncoding EncodingClassOf(std::string_view name) {
  if (name == "base64") return mteBase64;
  if (name == "x-uuencode" || name == "uuencode") return mteUUEncode;
  if (name == "quoted-printable") return mteQuotedPrintable;
  return mteNone;
}

// The one pass over an open message file.
class TRecordScan {
public:
  TRecordScan(uint8_t* context, TContentFilterRecord& record, TMimeFileReader& file, int wordCount)
      : context_(context), record_(record), file_(file), wordCount_(wordCount),
        entries_(ReadMarkerEntries(record.markers)) {
    const auto settings = GetAntispamSettings();
    missingCharsetOn_ = settings->Flag(kMissingCharset);
    const std::string& skip = settings->Text(kSkipIndexingForCharsets);
    if (!skip.empty()) skipList_ = ";" + LowerCase(skip) + ";";
  }

  void Run() { ScanMessagePart("", 0); }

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
    TestMarkerEntries(context_, record_.markers, entries_, text, mode, false, htmlPart, deferred_);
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

  // Reads the header of a part (and of an embedded message) and sets the
  // level's flags and counts. True when the part is a multipart to walk.
  bool StartPart(TMimePartHeader& h, TLevel& lv, int depth) {
    ReadMimePartHeader(file_, h, "");
    FlagSkippedCharset(h.charset);
    if (h.contentType == "message/rfc822") {
      TMimePartHeader inner;
      ReadMimePartHeader(file_, inner, "");
      h = std::move(inner);
      FlagSkippedCharset(h.charset);
    }
    const std::string& type = h.contentType;
    lv.html = type == "text/html";
    if (lv.html && h.fileName.Empty()) ++record_.htmlParts;
    lv.text = type.empty() || type.starts_with("text/") || type == "text";
    if ((type == "text/plain" || type.empty()) && h.fileName.Empty()) ++record_.plainParts;
    if (!h.boundary.empty() && depth < kRecordScanMaxDepth) return true;
    encoding_ = EncodingClassOf(h.encoding);
    charset_ = h.charset;
    if (!h.fileName.Empty()) {
      // The name as every test that judges a part's name takes it.
      const std::string name = h.fileName.Judged();
      if (record_.wordsWanted) {
        record_.attachmentNames += LowerCase(name);
        record_.attachmentNames += "\r\n";
      }
      if (record_.attachmentsWanted) Markers(name, 0, false);
      lv.attachment = true;
    }
    inBody_ = true;
    return false;
  }

  // The lines of a uuencoded block after its begin line, up to an empty
  // line, the end of the file or a boundary line of this level (left in
  // line for the caller). True when line holds such a boundary line.
  bool ReadUuencodedBlock(const TLevel& lv, const std::string& boundary, std::string& line) {
    while (file_.ReadLine(line)) {
      if (line.empty()) return false;
      if (DelimiterKind(line, boundary) != TDelimiterKind::None) return true;
      // A stored line that starts with "." holds a second one.
      const std::string_view stored = line;
      const std::string text = DecodeTransferEncoding(mteUUEncode, stored.substr(stored.starts_with('.') ? 1 : 0));
      if (record_.bodyWanted && !lv.attachment) Markers(text, 1, false);
      if (record_.wordsWanted && !lv.attachment) AddPartWords(text, false);
    }
    return false;
  }

  // One body line (not a part start).
  void BodyLine(const std::string& line, const TLevel& lv) {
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
      pendingUuencode_ = true;
    }
  }

  // Reads the lines of one level up to its closing boundary (empty: the
  // top level, to the end of the file).
  void ScanMessagePart(const std::string& boundary, int depth) {
    const bool anyWanted = record_.attachmentsWanted || record_.bodyWanted || record_.wordsWanted;
    TLevel lv;
    std::string line;
    bool haveLine = false;  // line holds a boundary line not yet handled
    for (;;) {
      if (topHeaderRead_ && !haveLine && !file_.ReadLine(line)) return;
      haveLine = false;
      const TDelimiterKind delimiter = topHeaderRead_ ? DelimiterKind(line, boundary) : TDelimiterKind::None;
      if (!topHeaderRead_ || delimiter != TDelimiterKind::None) {
        lv.attachment = false;
        previous_.clear();
        remainder_.clear();
        topHeaderRead_ = true;
        inBody_ = false;
        if (delimiter == TDelimiterKind::Closing) return;
        TMimePartHeader h;
        if (StartPart(h, lv, depth)) ScanMessagePart(h.boundary, depth + 1);
        continue;
      }
      if (!anyWanted) continue;
      // An attachment's lines matter only to a uuencode begin line.
      if (lv.attachment && !record_.attachmentsWanted) continue;
      // A stored line that starts with "." holds a second one.
      BodyLine(line.starts_with('.') ? line.substr(1) : line, lv);
      if (pendingUuencode_) {
        pendingUuencode_ = false;
        haveLine = ReadUuencodedBlock(lv, boundary, line);
      }
    }
  }

  uint8_t* context_;
  TContentFilterRecord& record_;
  TMimeFileReader& file_;
  int wordCount_;
  const std::vector<TMarkerEntry> entries_;
  bool missingCharsetOn_ = false;
  std::string skipList_;
  bool topHeaderRead_ = false;
  bool inBody_ = false;
  bool pendingUuencode_ = false;
  TMimeTransferEncoding encoding_ = mteNone;
  std::string charset_;
  std::string previous_;
  std::string remainder_;
  std::string deferred_;
};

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
  const std::string file =
      context ? L::kMessageFile.Get(platform::RecordView(context, kSMTPConnectionSize)) : std::string();
  int wordCount = 0;
  if (record.wordsWanted) {
    if (!record.wordList) record.wordList = std::make_unique<TWordList>();
    if (!file.empty())
      for (const std::string& name : record.wordList->headerNames)
        wordCount += record.wordList->AddTextWords(DecodeHeaderWords(GetHeaderFromFile(file, name), hdmUtf8, false));
  }
  const int headerWords = wordCount;
  std::string deferred;
  TMimeFileReader reader;
  if (!file.empty() && reader.Open(file)) {
    TRecordScan scan(context, record, reader, wordCount);
    scan.Run();
    wordCount = scan.WordCount();
    deferred = std::move(scan.DeferredNames());
  }
  record.bodyGaveWords = wordCount != headerWords;
  // The names for the kinds 17 and 18, tested once the scan is over.
  const std::vector<TMarkerEntry> entries = ReadMarkerEntries(record.markers);
  std::string unused;
  size_t start = 0;
  for (size_t semi; (semi = deferred.find(';', start)) != std::string::npos; start = semi + 1)
    TestMarkerEntries(context, record.markers, entries, Trim(std::string_view(deferred).substr(start, semi - start)),
                      0, true, false, unused);
}

void EvaluateConditionMarkers(uint8_t* context, TContentFilterRecord& record, std::string_view text, int mode,
                              bool finalPass, bool htmlPart, std::string& deferredNames) {
  TestMarkerEntries(context, record.markers, ReadMarkerEntries(record.markers), text, mode, finalPass, htmlPart,
                    deferredNames);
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
    if (e.kind == kind && e.comparison == comparison && e.modifiers == modifiers && e.text == text)
      return record.markers[e.resultAt] == 1;
  return fallback;
}

void FreeContentFilterRecord(TContentFilterRecord& record) {
  record.wordList.reset();
  record.markers.clear();
  record.attachmentNames.clear();
}

void ReleaseContentFilterRecord(TContentFilterRecord* record) {
  if (!record) return;
  FreeContentFilterRecord(*record);
  delete record;
}
