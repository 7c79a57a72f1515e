// The shared work record and the stand-in body scan: one pass over the
// message's part tree with the MIME header reader.
#include "filtering/ContentFilterRecord.h"

#include "core/SMTPConnectionLayout.h"
#include "foundation/MimePartUnit.h"
#include "foundation/MimeUnit.h"
#include "foundation/StringUnit.h"

namespace {

using L = TSMTPConnectionLayout;

// Nesting walked; deeper parts are read as lines of their parent.
constexpr int kScanMaxDepth = 100;
// The text of one part kept for the letter test.
constexpr size_t kScanTextLimit = 65536;

TMimeTransferEncoding ScanEncodingOf(std::string_view name) {
  if (name == "base64") return mteBase64;
  if (name == "x-uuencode" || name == "uuencode") return mteUUEncode;
  if (name == "quoted-printable") return mteQuotedPrintable;
  return mteNone;
}

// A letter: ASCII a-z in either case, or any byte of a multi-byte character.
bool HoldsLetter(std::string_view text) {
  for (const char ch : text) {
    const auto b = static_cast<unsigned char>(ch);
    if ((b | 0x20) >= 'a' && (b | 0x20) <= 'z') return true;
    if (b >= 0x80) return true;
  }
  return false;
}

// A shortcut of HoldsLetter(HtmlToPlainText(html, charset)): an ASCII
// letter outside every tag and entity survives the rendering, which keeps
// what lies between a tag's ">" and the next "<" and turns ASCII text of an
// ASCII-based charset into the same letters. False means "not shown here";
// the rendering then decides.
bool HtmlShowsLetter(std::string_view html, std::string_view charset) {
  const std::string lower = LowerCase(charset);
  if (!lower.empty() && lower != "utf-8" && lower != "us-ascii" && !lower.starts_with("iso-8859-") &&
      !lower.starts_with("windows-125"))
    return false;
  bool inTag = false, inEntity = false;
  for (const char ch : html) {
    if (inTag) {
      inTag = ch != '>';
    } else if (ch == '<') {
      inTag = true;
      inEntity = false;
    } else if (ch == '&') {
      inEntity = true;
    } else if (inEntity) {
      inEntity = ch != ';' && ch != ' ' && ch != '\r' && ch != '\n';
    } else if ((ch | 0x20) >= 'a' && (ch | 0x20) <= 'z') {
      return true;
    }
  }
  return false;
}

class TBodyScan {
public:
  TBodyScan(TContentFilterRecord& record, std::string_view skipCharsets)
      : record_(record), skipList_(";" + LowerCase(skipCharsets) + ";") {}

  void Run(const std::string& fileName) {
    if (fileName.empty() || !file_.Open(fileName)) return;
    TMimePartHeader h;
    ReadMimePartHeader(file_, h, "");
    if (EnterPart(h, 0)) WalkLevel("", 0);
    EndLeaf();
  }

private:
  // Starts a part whose header was read: a multipart part walks its own
  // level; false when the part's lines were already consumed.
  bool EnterPart(TMimePartHeader& h, int depth) {
    if (h.contentType == "message/rfc822") ReadMimePartHeader(file_, h, "");
    if (!h.boundary.empty() && depth < kScanMaxDepth) {
      WalkLevel(h.boundary, depth + 1);
      return false;
    }
    if (h.contentType.empty()) h.contentType = "text/plain";
    const bool html = h.contentType == "text/html";
    leaf_ = h.fileName.empty() && (html || h.contentType == "text/plain");
    if (leaf_) {
      ++(html ? record_.htmlParts : record_.plainParts);
      html_ = html;
      charset_ = h.charset;
      encoding_ = ScanEncodingOf(h.encoding);
      text_.clear();
      highByte_ = false;
    }
    return true;
  }

  // Reads the lines of one level up to its closing boundary (empty: to the
  // end of the file).
  void WalkLevel(const std::string& boundaryName, int depth) {
    const std::string boundary = boundaryName.empty() ? std::string() : "--" + boundaryName;
    const std::string closing = boundary + "--";
    std::string line;
    while (!stopped_ && file_.ReadLine(line)) {
      if (!boundary.empty() && line.starts_with(boundary)) {
        EndLeaf();
        if (line.starts_with(closing)) return;
        TMimePartHeader h;
        ReadMimePartHeader(file_, h, "");
        EnterPart(h, depth);
        continue;
      }
      if (line == ".") {  // the spool's end mark
        stopped_ = true;
        return;
      }
      if (!leaf_) continue;
      // Decoding serves the letter test (until a part gave words or the
      // kept text is full) and the 8-bit test of a part without charset.
      const bool wantText = !record_.bodyGaveWords && text_.size() < kScanTextLimit;
      const bool wantHighByte = !highByte_ && charset_.empty() && record_.wordList;
      if (!wantText && !wantHighByte) continue;
      std::string_view body = line;
      if (body.starts_with('.')) body.remove_prefix(1);
      const std::string decoded = DecodeTransferEncoding(encoding_, body);
      if (!highByte_ && HasHighByte(decoded)) highByte_ = true;
      if (wantText) text_.append(decoded, 0, kScanTextLimit - text_.size());
    }
  }

  void EndLeaf() {
    if (!leaf_) return;
    leaf_ = false;
    if (!record_.bodyGaveWords)
      record_.bodyGaveWords = html_ ? HtmlShowsLetter(text_, charset_) || HoldsLetter(HtmlToPlainText(text_, charset_))
                                    : HoldsLetter(text_);
    if (TWordList* words = record_.wordList.get()) {
      if (charset_.empty() && highByte_) words->missingCharset = true;
      if (!charset_.empty() && skipList_.find(";" + LowerCase(charset_) + ";") != std::string::npos)
        words->skippedCharset = true;
    }
  }

  TContentFilterRecord& record_;
  const std::string skipList_;
  TMimeFileReader file_;
  bool stopped_ = false;
  // The text part being read.
  bool leaf_ = false;
  bool html_ = false;
  bool highByte_ = false;
  std::string charset_;
  TMimeTransferEncoding encoding_ = mteNone;
  std::string text_;
};

}  // namespace

void ScanMessageBody(const uint8_t* context, TContentFilterRecord& record, std::string_view skipCharsets) {
  if (record.wordsWanted && !record.wordList) record.wordList = std::make_unique<TWordList>();
  if (!context) return;
  const std::string file = L::kMessageFile.Get(platform::RecordView(context, kSMTPConnectionSize));
  TBodyScan scan(record, skipCharsets);
  scan.Run(file);
  if (record.wordsWanted && record.wordList && !file.empty()) record.wordList->AddMessageFile(file);
}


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
  ScanMessageBody(context, record, "");
}

void EvaluateConditionMarkers(uint8_t*, TContentFilterRecord&, std::string_view, int, bool, bool, std::string&) {}

bool EvaluateBodyCondition(uint8_t* context, uint8_t kind, uint8_t comparison, TContentFilterRecord& record,
                           std::string_view, uint8_t) {
  const bool negative = IsNegativeComparison(comparison);
  EnsureMessageParsed(context, record);
  (void)kind;
  return negative;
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
