// The word list of one message: the tokenizer (AddTextWords) and the
// learning scan of a message file (AddMessageFile), which rides on the one
// walk of a message's parts (WalkMessageParts), decodes the body lines of
// text parts and feeds them to the tokenizer.
#include "filtering/bayes/BayesianWords.h"

#include <algorithm>
#include <array>

#include "filtering/settings/AntispamSettings.h"
#include "foundation/CharsetUnit.h"
#include "foundation/MimePartUnit.h"
#include "foundation/MimeUnit.h"
#include "foundation/StringUnit.h"
#include "foundation/XMLUnit.h"

namespace {

constexpr std::array<bool, 256> kWordCharacters = [] {
  std::array<bool, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[size_t(c)] = t[size_t(c - 'a' + 'A')] = true;
  for (int c = '0'; c <= '9'; ++c) t[size_t(c)] = true;
  for (char c : {'-', '.', '\\', '$', '@'}) t[static_cast<unsigned char>(c)] = true;
  for (int c = 128; c < 256; ++c) t[size_t(c)] = true;
  return t;
}();

// A token is looked at in its first 255 bytes.
constexpr size_t kTokenReadLength = 255;
// Encoded body lines are cut to this before decoding; the carried word
// remainder is kept to the same length.
constexpr size_t kEncodedLineLength = 255;
// Nesting walked; deeper multiparts are read as lines of their parent.
constexpr int kWordScanMaxDepth = 100;

bool IsNumberLike(std::string_view token) {
  for (char ch : token)
    if (!((ch >= '0' && ch <= '9') || ch == ',' || ch == '.')) return false;
  return true;
}

bool IsEndTrimmed(char ch) { return ch == ',' || ch == '-' || ch == '.' || ch == '/'; }

std::string DelimitedLowerList(std::string_view list) { return ";" + LowerCase(list) + ";"; }

bool InCharsetList(const std::string& delimitedList, std::string_view charset) {
  if (delimitedList.empty() || charset.empty()) return false;
  return delimitedList.find(";" + LowerCase(charset) + ";") != std::string::npos;
}

// The message charset as GetMessageCharset reads it from a file: the
// charset parameter of Content-Type, else the text between the first two
// "?" of a Subject holding "=?".
std::string MessageCharsetOfHeader(std::string_view headerText) {
  // Its parameter read by the field's grammar.
  // not a part's structure: the charset of the message's text.
  const std::string type = GetHeaderFromText(headerText, "Content-Type: ");
  std::string charset = Trim(ReadStructuredField(type, true).Parameter("charset", false).value);
  if (!charset.empty()) return charset;
  const std::string subject = GetHeaderFromText(headerText, "Subject: ");
  if (subject.find("=?") == std::string::npos) return {};
  const size_t first = subject.find('?');
  const size_t second = subject.find('?', first + 1);
  return subject.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
}

}  // namespace

bool IsWordCharacter(unsigned char ch) { return kWordCharacters[ch]; }

bool TWordList::InStopList(std::string_view token) {
  // A token longer than every item cannot be one.
  if (token.size() > stopItemLimit_) return false;
  stopKey_.assign(1, ';');
  for (char ch : token) stopKey_ += AsciiLowerChar(ch);
  stopKey_ += ';';
  return stopList_.find(stopKey_) != std::string::npos;
}

TWordList::TWordList() : headerNames{"Subject:", "From:"} {
  const auto s = GetAntispamSettings();
  stopList_ = ";" + s->Text(kWordStopList) + ";";
  for (size_t start = 0, semi; (semi = stopList_.find(';', start + 1)) != std::string::npos; start = semi)
    stopItemLimit_ = std::max(stopItemLimit_, semi - start - 1);
  if (!s->Text(kSkipIndexingForCharsets).empty()) skipCharsets_ = DelimitedLowerList(s->Text(kSkipIndexingForCharsets));
}

int TWordList::AddTextWords(std::string_view text) {
  eightBitSeen = false;
  std::string link;
  if (skippedCharset) {
    // Only the first link's scheme and host: "http" and the host name.
    if (LowerCase(text).find("http://") == std::string::npos) return 0;
    link = ExtractUrlAt(text, "", 0, false);
    text = link;
  }
  // Room for a whole scan's words at once: the list never moves them while
  // a message is read.
  if (words.capacity() == 0) words.reserve(size_t(kWordScanMaxWords) + 64);
  int added = 0;
  size_t start = 0;
  unsigned char bytesSeen = 0;  // the bits of every byte, for the 8-bit test
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size()) {
      const auto ch = static_cast<unsigned char>(text[i]);
      bytesSeen |= ch;
      if (kWordCharacters[ch]) continue;
    }
    if (i > start) {
      std::string_view token = text.substr(start, std::min(i - start, kTokenReadLength));
      if (token.size() >= 3) {
        token = token.substr(0, kMaxWordLength);
        if (!IsNumberLike(token)) {
          while (token.size() > 1 && IsEndTrimmed(token.back())) token.remove_suffix(1);
          while (token.size() > 1 && IsEndTrimmed(token.front())) token.remove_prefix(1);
          if (token.size() >= 3 && !InStopList(token)) {
            words.emplace_back(token);
            ++added;
          }
        }
      }
    }
    start = i + 1;
  }
  if (bytesSeen & 0x80) eightBitSeen = true;
  return added;
}

// The learning walk over one open message file, riding on the one walk of
// a message's parts (WalkMessageParts). The message's own head comes first:
// the message charset and the header words come from it.
class TWordScan final : public TMessagePartVisitor {
public:
  TWordScan(TWordList& list, TMimeFileReader& file) : list_(list), file_(file) {}

  void Run() { WalkMessageParts(file_, *this, TPartWalkOptions{kWordScanMaxDepth, false}); }

private:
  struct TPart {
    bool indexed = false;
    bool html = false;
    std::string charset;
    TMimeTransferEncoding encoding = mteNone;
    std::string remainder;  // the unfinished last word of the previous decoded line
    std::unique_ptr<TCharsetConverter> converter;  // made at the first 8-bit line
  };

  void FlagSkippedCharset(const std::string& charset) {
    if (InCharsetList(list_.skipCharsets_, charset)) list_.skippedCharset = true;
  }

  bool Done() const override { return done_; }

  void MessageHead(const TWalkedPart& p) {
    if (!list_.skipCharsets_.empty() && InCharsetList(list_.skipCharsets_, MessageCharsetOfHeader(p.headerText)))
      list_.skippedCharset = true;
    for (const std::string& name : list_.headerNames)
      wordCount_ += list_.AddTextWords(DecodeHeaderWords(GetHeaderFromText(p.headerText, name), hdmUtf8, false));
  }

  // Starts a part whose header was read. A multipart part's own level is
  // walked next; the lines after it belong to the container, not indexed.
  void Part(const TWalkedPart& p) override {
    if (skipping_) return;
    if (p.messageHeader) MessageHead(p);
    depth_ = p.depth;
    part_ = TPart();
    if (p.attachedMessage) FlagSkippedCharset(p.wrapperCharset);
    FlagSkippedCharset(p.charset);
    if (p.entered) return;
    const std::string_view type = p.contentType;
    part_.indexed = p.name.Empty() && (type.empty() || type.starts_with("text/"));
    part_.html = type == "text/html";
    part_.charset = p.charset;
    if (p.encoding == "base64") part_.encoding = mteBase64;
    else if (p.encoding == "x-uuencode" || p.encoding == "uuencode") part_.encoding = mteUUEncode;
    else if (p.encoding == "quoted-printable") part_.encoding = mteQuotedPrintable;
  }

  // A level ended: the word of its last part that was left open counts,
  // and the container's lines that follow are not indexed.
  void LevelEnded(int depth) override {
    if (skipping_) {
      if (depth != skipLevel_) return;
      skipping_ = false;
    } else if (FlushRemainder() && depth == 0) {
      done_ = true;
    }
    if (depth > 0) depth_ = depth - 1;
    part_ = TPart();
  }

  void Line(const std::string& line, TWalkLine kind) override {
    if (skipping_) return;
    if (kind == TWalkLine::Delimiter || kind == TWalkLine::Closing) {
      if (FlushRemainder()) Stop();
      return;
    }
    if (!part_.indexed) return;
    if (part_.encoding == mteNone) {
      if (AddTextLine(line)) Stop();
      return;
    }
    std::string text = part_.remainder;
    text += DecodeTransferEncoding(part_.encoding, std::string_view(line).substr(0, kEncodedLineLength));
    // Cut off the unfinished last word and carry it to the next line.
    size_t cut = text.size();
    while (cut > 0 && IsWordCharacter(static_cast<unsigned char>(text[cut - 1]))) --cut;
    part_.remainder = text.substr(cut, kEncodedLineLength);
    text.resize(cut);
    if (AddTextLine(text)) Stop();
  }

  // The word or line count stopped the scan: that ends the level being read
  // only; the enclosing level goes on with its next part.
  void Stop() {
    part_ = TPart();
    if (depth_ == 0) {
      done_ = true;
      return;
    }
    skipping_ = true;
    skipLevel_ = depth_;
  }

  // The last word of an encoded part is a word too, when the part's text
  // does not end in a separator; true when the scan stops.
  bool FlushRemainder() {
    if (!part_.indexed || part_.remainder.empty()) return false;
    const std::string last = std::move(part_.remainder);
    part_.remainder.clear();
    return AddTextLine(last);
  }

  // One decoded body line of an indexed part; true when the scan stops.
  bool AddTextLine(std::string_view line) {
    if (line.empty()) return false;
    std::string stripped, converted;
    std::string_view text = line;
    if (part_.html && text.find('<') != std::string_view::npos) text = stripped = StripHTMLTags(text, true, true, true);
    if (!part_.charset.empty() && HasHighByte(text)) {
      if (!part_.converter) part_.converter = std::make_unique<TCharsetConverter>(part_.charset, "utf-8");
      part_.converter->AppendConverted(text, converted);
      text = converted;
    }
    wordCount_ += list_.AddTextWords(text);
    ++lineCount_;
    if (list_.eightBitSeen && part_.charset.empty()) list_.missingCharset = true;
    return lineCount_ >= kWordScanMaxLines || wordCount_ >= kWordScanMaxWords;
  }

  TWordList& list_;
  TMimeFileReader& file_;
  int wordCount_ = 0;
  int lineCount_ = 0;
  int depth_ = 0;          // the level whose lines are read
  bool skipping_ = false;  // a stop ended level skipLevel_: its lines are passed over
  int skipLevel_ = 0;
  bool done_ = false;
  TPart part_;
};

bool TWordList::AddMessageFile(const std::string& fileName) {
  TMimeFileReader file;
  if (fileName.empty() || !file.Open(fileName)) return false;
  TWordScan(*this, file).Run();
  return true;
}

bool AddMessageFileToList(const std::string& fileName, std::unique_ptr<TWordList>& list) {
  if (!list) list = std::make_unique<TWordList>();
  return list->AddMessageFile(fileName);
}
