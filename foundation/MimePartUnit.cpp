// The reading side of MIME messages. Divided into: the line reader of
// message files, part headers, the part walker and text extraction, HTML to
// text, uuencode "begin" lines, URLs and slash paths.
#include "foundation/MimePartUnit.h"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include "foundation/CharsetUnit.h"
#include "foundation/MimeUnit.h"
#include "foundation/StringUnit.h"
#include "foundation/XMLUnit.h"

namespace {

constexpr size_t kShortMax = 255;             // capacity of the short outputs
constexpr size_t kPartHeaderMaxChars = 65535; // header reading stops beyond this
constexpr int kPartHeaderMaxLines = 2048;     // ... or after more lines than this
constexpr int kMaxPartDepth = 100;            // nesting walked; deeper parts are dropped
constexpr size_t kReadChunk = 65536;
// Zeroed bytes after the reader's chunk: a scan may load a whole vector
// that starts before the chunk's end.
constexpr size_t kScanSlack = 32;
constexpr int64_t kMaxTextReserve = int64_t(64) << 20;  // most reserved up front for a message's text

std::string Short(std::string_view s) { return std::string(s.substr(0, std::min(s.size(), kShortMax))); }

bool StartsWithLowerNoCase(std::string_view s, std::string_view lowerPrefix) {
  if (s.size() < lowerPrefix.size()) return false;
  for (size_t i = 0; i < lowerPrefix.size(); ++i)
    if (AsciiLowerChar(s[i]) != lowerPrefix[i]) return false;
  return true;
}

}  // namespace

// ---- Byte scans ---------------------------------------------------------------
//
// The line reader and the checks of a body's lines look at 16 bytes a step
// (SSE2, part of every x86-64), or 32 where the processor has AVX2 (asked
// once). The same bytes give the same answer either way.

namespace {

const bool kProcessorWide = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}();
// The scans in use: the wide ones where the processor has them, unless a
// test asked for the narrow ones (SetMimeScanWideForTest).
std::atomic<bool> gScanWide{kProcessorWide};

bool ScanWide() { return gScanWide.load(std::memory_order_relaxed); }

// The offset of the first LF or CR in p[0, n), n when there is none. Loads
// whole vectors: up to kScanSlack bytes past p + n must be readable.
size_t LineEndNarrow(const char* p, size_t n) {
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i cr = _mm_set1_epi8('\r');
  for (size_t i = 0; i < n; i += 16) {
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const unsigned m = unsigned(_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(c, lf), _mm_cmpeq_epi8(c, cr))));
    if (m != 0) return std::min(n, i + unsigned(__builtin_ctz(m)));
  }
  return n;
}

// Bytes of one value, 32 of them, for a vector operand. Seen through
// Unseen, the compiler reads them from memory at their use instead of
// building the vector anew at each call.
struct alignas(32) TByteRow {
  uint8_t bytes[32];
};
constexpr TByteRow RowOf(uint8_t value) {
  TByteRow r{};
  for (uint8_t& b : r.bytes) b = value;
  return r;
}
constexpr TByteRow kLineFeeds = RowOf('\n');
constexpr TByteRow kReturns = RowOf('\r');
constexpr TByteRow kLowNibbles = RowOf(0x0F);

const TByteRow* Unseen(const TByteRow* row) {
  asm("" : "+r"(row));
  return row;
}

__attribute__((target("avx2"))) __m256i RowVector(const TByteRow& row) {
  return _mm256_load_si256(reinterpret_cast<const __m256i*>(Unseen(&row)->bytes));
}

__attribute__((target("avx2"))) size_t LineEndWide(const char* p, size_t n) {
  const __m256i lf = RowVector(kLineFeeds);
  const __m256i cr = RowVector(kReturns);
  for (size_t i = 0; i < n; i += 32) {
    const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
    const unsigned m =
        unsigned(_mm256_movemask_epi8(_mm256_or_si256(_mm256_cmpeq_epi8(c, lf), _mm256_cmpeq_epi8(c, cr))));
    if (m != 0) return std::min(n, i + unsigned(__builtin_ctz(m)));
  }
  return n;
}

}  // namespace

bool SetMimeScanWideForTest(bool wide) {
  gScanWide.store(wide && kProcessorWide, std::memory_order_relaxed);
  return ScanWide();
}

// ---- The line reader ---------------------------------------------------------

bool TMimeFileReader::Open(const platform::ReadOnlyPath& fileName) {
  if (file_.OpenRead(fileName) != 0) return false;
  // Zeroed, the slack after the chunk included.
  buffer_ = std::make_unique<char[]>(kReadChunk + kScanSlack);
  return true;
}

bool TMimeFileReader::Fill() {
  if (pos_ < size_) return true;
  if (eof_ || !buffer_) return false;
  size_t got = 0;
  if (file_.Read(buffer_.get(), kReadChunk, got) != 0 || got == 0) {
    eof_ = true;
    return false;
  }
  pos_ = 0;
  size_ = got;
  return true;
}

bool TMimeFileReader::AtEnd() { return held_.empty() && !Fill(); }

void TMimeFileReader::UnreadLine(std::string line) { held_.push_back(std::move(line)); }

__attribute__((flatten)) bool TMimeFileReader::ReadLine(std::string& line) {
  if (!held_.empty()) {
    line = std::move(held_.back());
    held_.pop_back();
    return true;
  }
  // The usual line: whole in the chunk read, ended by CR, LF or CR LF. One
  // pass finds its end, a CR alone among them.
  if (pos_ < size_ && ends_ == TLineEnds::Readers) {
    const char* start = buffer_.get() + pos_;
    const size_t left = size_ - pos_;
    const size_t n = ScanWide() ? LineEndWide(start, left) : LineEndNarrow(start, left);
    if (n < left) {
      line.clear();
      line.append(start, n);
      pos_ += n + 1;
      if (start[n] == '\r' && pos_ < size_ && buffer_[pos_] == '\n') ++pos_;
      else if (start[n] == '\r' && pos_ == size_) SkipLineFeedOfNextChunk();
      return true;
    }
  }
  return ReadLineAcrossChunks(line);
}

void TMimeFileReader::SkipLineFeedOfNextChunk() {
  if (Fill() && buffer_[pos_] == '\n') ++pos_;
}

bool TMimeFileReader::ReadLineAcrossChunks(std::string& line) {
  line.clear();
  bool any = false;
  while (Fill()) {
    any = true;
    const char* start = buffer_.get() + pos_;
    const size_t left = size_ - pos_;
    size_t n;
    if (ends_ == TLineEnds::LineFeed) {
      const void* lf = std::memchr(start, '\n', left);
      n = lf ? size_t(static_cast<const char*>(lf) - start) : left;
    } else {
      n = ScanWide() ? LineEndWide(start, left) : LineEndNarrow(start, left);
    }
    line.append(start, n);
    pos_ += n;
    if (n == left) continue;
    const char end = start[n];
    ++pos_;
    // A CR LF pair is one line end, even across two reads.
    if (end == '\r' && Fill() && buffer_[pos_] == '\n') ++pos_;
    break;
  }
  if (ends_ == TLineEnds::LineFeed && !line.empty() && line.back() == '\r') line.pop_back();
  return any;
}

void TMimeFileReader::SkipToEnd() {
  held_.clear();
  pos_ = size_;
  while (Fill()) pos_ = size_;
}

int64_t TMimeFileReader::FileSize() {
  int64_t size = 0;
  return file_.IsOpen() && file_.Size(size) == 0 ? size : 0;
}

// ---- Part headers ----------------------------------------------------------------

namespace {

// ---- Structured fields ----
//
// A structured field's value (Content-Type, Content-Disposition) is read by
// its grammar: blanks, line breaks and comments (nested, quoted pairs
// inside) between the items; the type and subtype tokens; then parameters
// "; attribute = value", the value a token or a quoted string whose quoted
// pairs are undone. What strays from the grammar (a missing "=", a value
// that goes on after a blank, an unclosed quote or comment, blanks around
// the type's "/") is skipped to the next ";" and makes the field malformed:
// readers recover from it in ways of their own.
//
// A parameter is matched by its whole name. Its RFC 2231 form (name*=
// charset'language'%-encoded, or sections name*0, name*1* ... joined in the
// order of their numbers, "*" marking a %-encoded section, the charset of
// the first section converted to UTF-8 as encoded words are) wins over the
// plain one, as readers take it; a plain one before it that reads otherwise,
// a plain one after sections whose section 0 is not encoded, a section
// given twice, a plain one repeated with another value, encoded bytes past
// ASCII without a charset, or a value that is itself in double quotes
// leaves the value undecided (conflicting). Limits: at most kMaxNameSections
// sections (later ones are dropped), section numbers of at most 9 digits,
// at most kMaxNameBytes bytes joined.
constexpr size_t kMaxNameSections = 64;
constexpr size_t kMaxNameBytes = 4096;

struct TNameSection {
  uint32_t number;
  std::string value;
  bool encoded;
};

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX escapes decoded; a "%" without two hexadecimal digits stays.
std::string PercentDecoded(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
      out += char(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool IsTSpecial(char c) {
  switch (c) {
    case '(': case ')': case '<': case '>': case '@': case ',': case ';': case ':': case '\\': case '"': case '/':
    case '[': case ']': case '?': case '=':
      return true;
    default:
      return false;
  }
}

bool IsTokenChar(char ch) {
  const unsigned char c = static_cast<unsigned char>(ch);
  return c > 32 && c != 127 && !IsTSpecial(ch);
}

class TFieldScanner {
public:
  explicit TFieldScanner(std::string_view text) : s_(text) {}
  bool AtEnd() const { return pos_ >= s_.size(); }
  char Peek() const { return s_[pos_]; }
  void Skip() { ++pos_; }
  bool broken = false;  // an unclosed quoted string or comment
  bool comment = false;  // a comment was skipped

  // Blanks, line breaks and comments; true when any was skipped.
  bool SkipSpace() {
    bool any = false;
    for (;;) {
      while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\r' || s_[pos_] == '\n')) {
        ++pos_;
        any = true;
      }
      if (pos_ >= s_.size() || s_[pos_] != '(') return any;
      any = true;
      comment = true;
      int depth = 0;
      bool closed = false;
      for (; pos_ < s_.size(); ++pos_) {
        if (s_[pos_] == '\\') {
          ++pos_;
        } else if (s_[pos_] == '(') {
          ++depth;
        } else if (s_[pos_] == ')' && --depth == 0) {
          ++pos_;
          closed = true;
          break;
        }
      }
      pos_ = std::min(pos_, s_.size());
      if (!closed) broken = true;
    }
  }
  std::string Token() {
    const size_t from = pos_;
    while (pos_ < s_.size() && IsTokenChar(s_[pos_])) ++pos_;
    return std::string(s_.substr(from, pos_ - from));
  }
  // At a double quote: the string with its quoted pairs undone.
  std::string Quoted(bool* pairs = nullptr) {
    std::string value;
    for (++pos_; pos_ < s_.size() && s_[pos_] != '"'; ++pos_) {
      if (s_[pos_] == '\\' && pos_ + 1 < s_.size()) {
        ++pos_;
        if (pairs) *pairs = true;
      }
      value += s_[pos_];
    }
    if (pos_ < s_.size())
      ++pos_;
    else
      broken = true;
    return value;
  }
  // Past the next ";" outside quoted strings and comments (left at it).
  void SkipToSemicolon() {
    while (pos_ < s_.size() && s_[pos_] != ';') {
      if (s_[pos_] == '"')
        Quoted();
      else if (!SkipSpace())
        ++pos_;
    }
  }
  size_t Position() const { return pos_; }
  void Rewind(size_t to) { pos_ = std::min(to, s_.size()); }
  std::string_view Text() const { return s_; }

private:
  std::string_view s_;
  size_t pos_ = 0;
};

// The section of paramName that a parameter's lower-cased attribute names:
// the attribute itself gives false with plain set; "*", "*N" and "*N*"
// after it give true.
bool ParseSectionKey(std::string_view key, std::string_view paramName, bool& plain, uint32_t& number,
                     bool& encoded) {
  plain = false;
  if (!key.starts_with(paramName)) return false;
  std::string_view rest = key.substr(paramName.size());
  if (rest.empty()) {
    plain = true;
    return false;
  }
  if (rest[0] != '*') return false;
  rest.remove_prefix(1);
  number = 0;
  encoded = true;
  if (rest.empty()) return true;  // name*=: one encoded value
  encoded = rest.back() == '*';
  if (encoded) rest.remove_suffix(1);
  if (rest.empty() || rest.size() > 9) return false;
  for (const char c : rest) {
    if (c < '0' || c > '9') return false;
    number = number * 10 + uint32_t(c - '0');
  }
  return true;
}

}  // namespace

TStructuredField ReadStructuredField(std::string_view text, bool mediaType) {
  TStructuredField f;
  TFieldScanner in(text);
  in.SkipSpace();
  const size_t firstAt = in.Position();
  const std::string first = in.Token();
  const bool spaceBefore = in.SkipSpace();
  // No type: the field begins with a parameter ("filename=a.exe"). Readers
  // that split the text at ";" and "=" take it as a parameter, others take
  // its name as the type: the parameters are read from the start, as the
  // first readers find them (the caller weighs what the others show).
  const bool typeless = !first.empty() && !in.AtEnd() && in.Peek() == '=';
  if (typeless) {
    f.typeless_ = true;
    // A media type: readers then take the type for another.
    if (mediaType) f.malformed_ = true;
    in.Rewind(firstAt);
  } else if (mediaType && !in.AtEnd() && in.Peek() == '/') {
    in.Skip();
    const bool spaceAfter = in.SkipSpace();
    const std::string second = in.Token();
    // "type / subtype": readers part ways on whether that is the type.
    if (spaceBefore || spaceAfter || first.empty() || second.empty()) f.malformed_ = true;
    if (!first.empty() && !second.empty()) f.value_ = TFieldText(LowerCase(first + "/" + second));
    in.SkipSpace();
  } else if (!mediaType) {
    f.value_ = TFieldText(LowerCase(first));
  }
  if (!typeless && !in.AtEnd() && in.Peek() != ';') {
    // Not the grammar's value: the text as written up to the parameters.
    // Text after the subtype ("multipart/mixed/x", "message/rfc822 x"):
    // readers take it into the type, or drop the type, or the text. Text
    // after a disposition's type ("attachment filename=a.exe"): readers
    // that look for a parameter's name in the text find it there.
    if (!mediaType || !f.value_.empty() || !first.empty()) f.malformed_ = true;
    in.SkipToSemicolon();
  }
  if (f.value_.empty() && !typeless) {
    const std::string_view head = text.substr(0, in.Position());
    f.value_ = TFieldText(LowerCase(Trim(head)));
  }
  // An encoded word in the type: readers that decode it read another type.
  if (mediaType && text.substr(0, in.Position()).find("=?") != std::string_view::npos) f.malformed_ = true;
  if (mediaType && in.comment && !f.malformed_) {
    // Readers that do not know comments take the text up to the first ";"
    // as the type: a comment before it, or one holding a "/", makes another
    // type of it, a delivery status with a comment is a message to them,
    // and the parts of a digest with a comment are text by default.
    const std::string written = LowerCase(Trim(text.substr(0, text.find(';'))));
    const size_t slash = f.value_.Text().find('/');
    if (std::count(written.begin(), written.end(), '/') != 1 ||
        !written.starts_with(std::string_view(f.value_.Text()).substr(0, slash + 1)) || f.value_ == "message/delivery-status" ||
        f.value_ == "multipart/digest")
      f.malformed_ = true;
  }
  bool parameterNext = typeless;  // at a parameter's name, not at its ";"
  while (!in.AtEnd()) {
    if (!parameterNext) {
      if (in.Peek() != ';') {
        f.malformed_ = true;
        in.SkipToSemicolon();
        continue;
      }
      in.Skip();
      in.comment = false;
      in.SkipSpace();
      if (in.AtEnd()) break;
      if (in.Peek() == ';') continue;
      // A comment before the name: readers that split the text at ";" and
      // "=" read it into the name.
      if (in.comment) f.malformed_ = true;
    }
    std::string attribute = in.Token();
    // The first item of a field without a type in an RFC 2231 form: the
    // readers that find it as a parameter take it as written, never joined
    // with the sections after it, where others join it.
    if (parameterNext && attribute.find('*') != std::string::npos) f.malformed_ = true;
    parameterNext = false;
    // Blanks or a comment around the "=" of an RFC 2231 form: readers
    // part ways on its sections.
    const bool rfc2231 = attribute.find('*') != std::string::npos;
    in.comment = false;
    if (in.SkipSpace() && rfc2231) f.malformed_ = true;
    const bool commentBefore = in.comment;
    if (attribute.empty() || in.AtEnd() || in.Peek() != '=') {
      f.malformed_ = true;
      continue;
    }
    in.Skip();
    in.comment = false;
    if (in.SkipSpace() && rfc2231) f.malformed_ = true;
    // A comment around the "=": readers that split the text at "=" read
    // it into the name or the value.
    if (commentBefore || in.comment) f.malformed_ = true;
    TStructuredField::TParameter p;
    p.attribute = LowerCase(attribute);
    if (!in.AtEnd() && in.Peek() == '"') {
      bool pairs = false;
      p.value = in.Quoted(&pairs);
      p.quoted = true;
      // A quoted value ending in a backslash: readers that count quotes
      // without their pairs read the next parameters into it; and readers
      // differ on an encoded word written with quoted pairs.
      if (p.value.ends_with('\\') || (pairs && p.value.find("=?") != std::string::npos)) f.malformed_ = true;
    } else {
      p.value = in.Token();
      if (p.value.empty()) f.malformed_ = true;
      // A "'" or "*" in a bare value: readers that know RFC 2231 end the
      // value there (past the charset'language' of a first encoded
      // section), others read on. A first section with nothing after its
      // charset'language' is dropped by some, kept by others.
      std::string_view bare = p.value;
      const size_t star = p.attribute.find('*');
      const bool initial = p.attribute.ends_with('*') &&
                           p.attribute.substr(star + 1, p.attribute.size() - star - 1).find_first_not_of("0*") ==
                               std::string::npos;
      if (initial && std::count(bare.begin(), bare.end(), '\'') == 2) {
        bare.remove_prefix(bare.rfind('\'') + 1);
        if (bare.empty() && p.attribute.ends_with("0*")) f.malformed_ = true;
      }
      if (bare.find_first_of("'*") != std::string_view::npos || p.value.find('*') != std::string::npos)
        f.malformed_ = true;
    }
    in.comment = false;
    in.SkipSpace();
    if (!in.AtEnd() && in.Peek() != ';') f.malformed_ = true;  // a value that goes on after a blank
    // A comment after a value in a field without a type: readers that
    // split such a field at ";" and "=" keep it in the value.
    if (f.typeless_ && in.comment) f.malformed_ = true;
    f.parameters_.push_back(std::move(p));
  }
  if (in.broken) f.malformed_ = true;
  return f;
}

namespace {

// A value that itself starts and ends with a double quote: readers that
// take a parameter's value as a quoted string once more drop those quotes
// (and undo the quoted pairs between them), others keep them.
void MarkQuotedValue(TFieldParameter& p) {
  const std::string& v = p.value;
  if (!v.empty() && v.front() == '"' && v.back() == '"') p.conflicting = true;
}

}  // namespace

TFieldParameter TStructuredField::Parameter(std::string_view paramName, bool judgedAsName) const {
  TFieldParameter out;
  const std::string name = LowerCase(paramName);
  std::vector<TNameSection> sections;
  bool plainSeen = false;
  bool plainFirst = false;  // a plain one came before any RFC 2231 section
  std::string plainValue;
  for (const TParameter& p : parameters_) {
    bool plain = false, encoded = false;
    uint32_t number = 0;
    const bool section = ParseSectionKey(p.attribute, name, plain, number, encoded);
    if (plain) {
      if (!plainSeen) {
        plainSeen = true;
        plainValue = p.value;
        plainFirst = sections.empty();
      } else if (p.value != plainValue) {
        out.conflicting = true;  // readers take the first, or the last
      }
    }
    if (!section) continue;
    for (const TNameSection& s : sections)
      if (s.number == number) out.conflicting = true;  // readers join it, or drop it
    // Sections out of their order: readers that take them as they come
    // join another value.
    if (!sections.empty() && number < sections.back().number) out.conflicting = true;
    if (sections.size() < kMaxNameSections)
      sections.push_back({number, p.value, encoded});
    else
      out.limited = true;
  }
  out.found = plainSeen || !sections.empty();
  if (sections.empty()) {
    out.value = TFieldText(std::move(plainValue));
    MarkQuotedValue(out);
    return out;
  }
  std::stable_sort(sections.begin(), sections.end(),
                   [](const TNameSection& a, const TNameSection& b) { return a.number < b.number; });
  // Sections that do not run 0, 1, 2 ... without a gap: readers stop at
  // the gap, or join what there is, or drop the parameter.
  for (size_t i = 0; i < sections.size(); ++i)
    if (sections[i].number != i) out.conflicting = true;
  std::string charset;
  std::string joined;
  bool encodedHigh = false;  // an encoded section gave a byte past ASCII
  for (size_t i = 0; i < sections.size(); ++i) {
    if (joined.size() >= kMaxNameBytes) {
      out.limited = true;
      break;
    }
    std::string_view v = sections[i].value;
    if (!sections[i].encoded) {
      joined += v;
      continue;
    }
    const size_t tick1 = v.find('\'');
    const size_t tick2 = tick1 == std::string_view::npos ? tick1 : v.find('\'', tick1 + 1);
    if (i == 0) {
      // charset'language' before the value of the first section.
      if (tick2 != std::string_view::npos) {
        charset = Trim(v.substr(0, tick1));
        v.remove_prefix(tick2 + 1);
      } else if (tick1 != std::string_view::npos || sections.size() > 1) {
        // One "'" only, or sections begun %-encoded without a charset:
        // readers part ways (some drop the parameter).
        out.conflicting = true;
      }
    } else if (tick2 != std::string_view::npos) {
      // A charset'language' prefix on a later section: readers drop it
      // there, or keep it in the value.
      out.conflicting = true;
    }
    const std::string decoded = PercentDecoded(v);
    encodedHigh = encodedHigh || HasHighByte(decoded);
    joined += decoded;
  }
  // Bytes past ASCII without a charset that names them (none, or the first
  // section not encoded): readers decode them each in their own way.
  if (encodedHigh && (charset.empty() || SameText(charset, "us-ascii"))) out.conflicting = true;
  if (joined.size() > kMaxNameBytes) {
    joined.resize(kMaxNameBytes);
    out.limited = true;
  }
  if (!charset.empty()) joined = ConvertCharset(charset, "utf-8", joined);
  // A value ending in a backslash: readers that write it again quoted and
  // count its quotes without their pairs read the next parameters into it.
  if (joined.ends_with('\\')) out.conflicting = true;
  // A plain parameter beside sections whose section 0 is not encoded: a
  // reader that sorts them by number takes the first of the two it meets
  // as section 0 alone and drops the rest; readers of RFC 2231 join the
  // sections.
  if (plainSeen && !plainFirst && sections.size() > 1 && !sections[0].encoded &&
      (!judgedAsName || JudgedPartName(sections[0].value, TPartNameSource::Header) !=
                            JudgedPartName(joined, TPartNameSource::Header)))
    out.conflicting = true;
  // A reader that takes the parameters in their order shows the plain one.
  if (plainFirst && plainValue != joined &&
      (!judgedAsName ||
       JudgedPartName(plainValue, TPartNameSource::Header) != JudgedPartName(joined, TPartNameSource::Header)))
    out.conflicting = true;
  // A blank RFC 2231 name beside a plain one that names the part: readers
  // that take the plain one (in either order) show it, the others show no
  // name or another field's. The plain name is the one judged; which one a
  // reader shows cannot be decided.
  if (judgedAsName && plainSeen && JudgedPartName(joined, TPartNameSource::Header).empty() &&
      !JudgedPartName(plainValue, TPartNameSource::Header).empty()) {
    out.conflicting = true;
    joined = std::move(plainValue);
  }
  out.value = TFieldText(std::move(joined));
  MarkQuotedValue(out);
  return out;
}

bool IsMultipartType(std::string_view contentType) { return contentType.starts_with("multipart/"); }

bool IsAttachedMessageType(std::string_view contentType) {
  // A delivery status is a list of header blocks, not a message.
  return contentType.starts_with("message/") && contentType != "message/delivery-status";
}

namespace {

// White space as readers trim a name.
bool IsNameSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x1f); }

// The length of the white space beyond ASCII that readers trim from a name
// (UTF-8: U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000) that starts at at, 0 for none.
size_t WideNameSpaceAt(std::string_view s, size_t at) {
  const auto byte = [&](size_t i) { return at + i < s.size() ? static_cast<unsigned char>(s[at + i]) : 0u; };
  if (byte(0) == 0xc2 && (byte(1) == 0x85 || byte(1) == 0xa0)) return 2;
  if (byte(0) == 0xe1 && byte(1) == 0x9a && byte(2) == 0x80) return 3;
  if (byte(0) == 0xe2 && byte(1) == 0x80 &&
      ((byte(2) >= 0x80 && byte(2) <= 0x8a) || byte(2) == 0xa8 || byte(2) == 0xa9 || byte(2) == 0xaf))
    return 3;
  if (byte(0) == 0xe2 && byte(1) == 0x81 && byte(2) == 0x9f) return 3;
  if (byte(0) == 0xe3 && byte(1) == 0x80 && byte(2) == 0x80) return 3;
  return 0;
}

// The length of the white space readers trim that ends at end, 0 for none.
size_t NameSpaceBefore(std::string_view s, size_t end) {
  if (end > 0 && IsNameSpace(s[end - 1])) return 1;
  for (const size_t n : {size_t(2), size_t(3)})
    if (end >= n && WideNameSpaceAt(s, end - n) == n) return n;
  return 0;
}

}  // namespace

namespace {

// name with every run of blanks, tabs and line breaks between the end of
// one encoded word and the start of the next made one blank: readers drop
// any such run from a parameter's value, and the decoder drops one blank.
std::string EncodedWordGapsAsOneBlank(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    out += name[i];
    if (!out.ends_with("?=")) continue;
    size_t j = i + 1;
    while (j < name.size() && (name[j] == ' ' || name[j] == '\t' || name[j] == '\r' || name[j] == '\n')) ++j;
    if (j > i + 1 && name.substr(j).starts_with("=?")) {
      out += ' ';
      i = j - 1;
    }
  }
  return out;
}

}  // namespace

std::string JudgedPartName(std::string_view name, TPartNameSource source, bool* cut) {
  std::string judged = source == TPartNameSource::Header ? DecodeHeaderWords(EncodedWordGapsAsOneBlank(name), hdmUtf8, false)
                                                         : std::string(name);
  size_t first = 0, last = judged.size();
  for (size_t n = 0; first < last; first += n) {
    n = IsNameSpace(judged[first]) ? 1 : WideNameSpaceAt(judged, first);
    if (n == 0) break;
  }
  for (size_t n = 0; last > first; last -= n)
    if ((n = NameSpaceBefore(std::string_view(judged).substr(first, last - first), last - first)) == 0) break;
  judged = judged.substr(first, last - first);
  const auto control = std::find_if(judged.begin(), judged.end(), [](char ch) {
    const unsigned char c = static_cast<unsigned char>(ch);
    return c < 32 || c == 127;
  });
  bool wasCut = control != judged.end();
  judged.erase(control, judged.end());
  // Trailing dots and blanks, white space beyond ASCII among them.
  for (size_t n = 0; !judged.empty(); judged.resize(judged.size() - n))
    if ((n = judged.back() == '.' || judged.back() == ' ' ? 1 : NameSpaceBefore(judged, judged.size())) == 0) break;
  if (judged.size() > kPartNameMax) {
    judged.resize(kPartNameMax);
    wasCut = true;
  }
  if (cut) *cut = wasCut;
  return judged;
}

TFieldText TFieldText::Trimmed() const { return TFieldText(Trim(text_)); }

TFieldText TFieldText::TrimmedRight() const {
  std::string text = text_;
  while (!text.empty() && IsNameSpace(text.back())) text.pop_back();
  return TFieldText(std::move(text));
}

TFieldText TFieldText::Cut(size_t max) const { return TFieldText(text_.substr(0, max)); }

std::string TPartName::Judged(bool* cut) const {
  bool wasCut = false;
  std::string judged = JudgedPartName(raw_, TPartNameSource::Header, &wasCut);
  if (cut) *cut = wasCut || limited_;
  return judged;
}

namespace {

// An 8-bit byte inside an encoded word: readers decode the word's bytes
// each in their own way.
bool EightBitInEncodedWord(std::string_view value) {
  for (size_t at = value.find("=?"); at != std::string_view::npos; at = value.find("=?", at + 2)) {
    const size_t charsetEnd = value.find('?', at + 2);
    const size_t encodingEnd = charsetEnd == std::string_view::npos ? charsetEnd : value.find('?', charsetEnd + 1);
    const size_t end = encodingEnd == std::string_view::npos ? encodingEnd : value.find("?=", encodingEnd + 1);
    if (end == std::string_view::npos) break;
    for (size_t i = at; i < end; ++i)
      if (static_cast<unsigned char>(value[i]) >= 0x80) return true;
  }
  return false;
}

// The file name of a Content-Type (name) or Content-Disposition (filename)
// field as mail readers read it, trimmed (found: the field names the
// parameter, even with a blank value). Kept whole: the name is decoded
// before any limit applies (TPartName::Judged).
TFieldParameter NameParameter(const TStructuredField& field, std::string_view paramName) {
  TFieldParameter p = field.Parameter(paramName, true);
  p.conflicting = p.conflicting || EightBitInEncodedWord(p.value);
  p.value = p.value.Trimmed();
  return p;
}

// A boundary as readers take it: trailing white space dropped, leading kept.
TFieldText BoundaryParameter(const TStructuredField& field, bool& undecided) {
  TFieldParameter p = field.Parameter("boundary", false);
  if (p.conflicting || p.limited) undecided = true;
  // An encoded word in it: readers that decode it compare another boundary;
  // an 8-bit byte: readers that read the field as text never meet it again
  // in the body.
  if (p.value.Text().find("=?") != std::string::npos || HasHighByte(p.value)) undecided = true;
  return p.value.TrimmedRight();
}

// The name parameters a header line gave (the part's name is set from them
// by ReadMimePartHeader, the one writer of a TPartName).
struct TNameFound {
  TFieldText name;
  bool limited = false;
  bool conflicting = false;
  bool fromDisposition = false;
  bool found = false;
};

// The structural fields met so far: of a repeated one the first counts.
struct TFieldsSeen {
  bool type = false;
  bool encoding = false;
  bool disposition = false;
};

// A transfer encoding that makes other bytes of the body.
bool IsDecodingEncoding(std::string_view encoding) {
  return encoding == "base64" || encoding == "quoted-printable" || encoding == "x-uuencode" ||
         encoding == "uuencode" || encoding == "uue" || encoding == "x-uue";
}

// A filename some readers pass over (TMimePartHeader::doubtfulFileName)
// beside a name in Content-Type that judges otherwise: which of the two a
// reader shows cannot be decided. Beside no such name, a reader that passes
// over the filename shows no name, which hides no name from the judges.
void DecideDoubtfulFileName(TMimePartHeader& h) {
  if (!h.doubtfulFileName || h.typeName.empty()) return;
  const std::string typeName = JudgedPartName(h.typeName, TPartNameSource::Header);
  if (!typeName.empty() && typeName != JudgedPartName(h.dispositionName, TPartNameSource::Header)) h.undecided = true;
}

// line: a field unfolded; its first firstLength bytes came from the field's
// first line.
void HandleHeaderLine(const std::string& line, const std::string& shown, size_t firstLength, TMimePartHeader& h,
                      TNameFound& found, TFieldsSeen& seen) {
  static constexpr std::string_view kEncoding = "content-transfer-encoding:";
  static constexpr std::string_view kType = "content-type:";
  static constexpr std::string_view kDisposition = "content-disposition:";
  static constexpr std::string_view kId = "content-id:";
  const std::string_view v = line;
  if (StartsWithLowerNoCase(v, kEncoding)) {
    if (seen.encoding) return;
    seen.encoding = true;
    h.encoding = ReadStructuredField(v.substr(kEncoding.size()), false).Value().Cut(kShortMax);
    // Readers that take the value as it stands (the first line's leading
    // blanks dropped, a continuation's kept) decode only a bare name: a
    // comment, a blank after it or a value begun on a continuation line
    // makes them keep the body as it is, where others decode it.
    std::string_view first = v.substr(kEncoding.size(), firstLength - std::min(firstLength, kEncoding.size()));
    while (!first.empty() && (first.front() == ' ' || first.front() == '\t')) first.remove_prefix(1);
    const std::string written = LowerCase(std::string(first) + std::string(v.substr(std::min(firstLength, v.size()))));
    if (!(h.encoding == written) && (IsDecodingEncoding(h.encoding) || IsDecodingEncoding(written))) h.undecided = true;
  } else if (StartsWithLowerNoCase(v, kType)) {
    if (seen.type) return;
    seen.type = true;
    const std::string_view rest = v.substr(kType.size());
    const TStructuredField field = ReadStructuredField(rest, true);
    if (field.Malformed()) h.undecided = true;
    h.contentType = field.Value().Cut(kShortMax);
    // The part's name is the one a mail reader shows: Content-Disposition's
    // filename wins over Content-Type's name, in whichever order they come,
    // so a harmless name in one field cannot hide the other's.
    TFieldParameter name = NameParameter(field, "name");
    h.typeName = name.value;
    if (!h.nameFromDisposition) {
      found.name = std::move(name.value);
      found.limited = name.limited;
      found.conflicting = name.conflicting;
      found.fromDisposition = false;
      found.found = true;
    }
    DecideDoubtfulFileName(h);
    // Only a multipart's boundary makes parts: another part's body is read
    // whole, whatever lines it holds.
    if (IsMultipartType(h.contentType)) {
      h.boundary = BoundaryParameter(field, h.undecided);
      if (h.boundary.empty()) h.undecided = true;
    }
    h.charset = field.Parameter("charset", false).value.Trimmed().Cut(kShortMax);
    h.extra[0] = shown;
  } else if (StartsWithLowerNoCase(v, kDisposition)) {
    if (seen.disposition) return;
    seen.disposition = true;
    const std::string_view rest = v.substr(kDisposition.size());
    const TStructuredField field = ReadStructuredField(rest, false);
    if (field.Malformed()) h.undecided = true;
    TFieldParameter name = NameParameter(field, "filename");
    // A filename some readers pass over: a blank one, or one that judges
    // empty (dots and blanks, an encoded word of a blank) (a reader that
    // takes it shows no name, one that passes over it Content-Type's name,
    // which stays the one judged), or one in a disposition without a type
    // (a reader that takes its name as the type shows Content-Type's name;
    // the filename, as Python finds it, is judged).
    const bool blank = JudgedPartName(name.value, TPartNameSource::Header).empty();
    if (name.found && (blank || field.Typeless())) {
      h.doubtfulFileName = true;
      h.dispositionName = name.value;
      // Its own undecided value (an empty one repeated with a name) counts
      // whatever name is judged.
      if (name.conflicting) h.undecided = true;
    }
    if (!name.value.empty()) {
      found.name = std::move(name.value);
      found.limited = name.limited;
      found.conflicting = name.conflicting;
      found.fromDisposition = true;
      found.found = true;
      h.nameFromDisposition = true;
    }
    DecideDoubtfulFileName(h);
    h.extra[1] = Trim(rest);
  } else if (StartsWithLowerNoCase(v, kId)) {
    h.extra[2] = Trim(v.substr(kId.size()));
  }
}

// A line a reader takes as a header line: a field name (printable, no
// blank) and a colon, a continuation, or an mbox "From " line.
bool IsHeaderLine(std::string_view line) {
  if (line.starts_with(' ') || line.starts_with('\t') || line.starts_with("From ")) return true;
  for (const char ch : line) {
    if (ch == ':') return true;
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c < 33 || c > 126) return false;
  }
  return false;
}

}  // namespace

namespace {

// What a line is to a level of parts whose boundary is boundary (without
// the leading "--"), compared whole as readers compare it: "--" and the
// boundary, "--" more for the closing delimiter, then blanks and tabs at
// most. Private to the walk: no other code tells a part's lines apart.
enum class TDelimiterKind { None, Delimiter, Closing };

TDelimiterKind DelimiterKindOfDashes(std::string_view line, std::string_view boundary) {
  if (boundary.empty() || line.size() < boundary.size() + 2 || !line.starts_with("--") ||
      line.substr(2, boundary.size()) != boundary)
    return TDelimiterKind::None;
  std::string_view rest = line.substr(boundary.size() + 2);
  const bool closing = rest.starts_with("--");
  if (closing) rest.remove_prefix(2);
  for (const char c : rest)
    if (c != ' ' && c != '\t') return TDelimiterKind::None;
  return closing ? TDelimiterKind::Closing : TDelimiterKind::Delimiter;
}

// Most lines of a body do not start with "--": those are told apart here,
// in the caller, and only the others compared whole.
inline TDelimiterKind DelimiterKind(std::string_view line, std::string_view boundary) {
  if (line.size() < 2 || line[0] != '-' || line[1] != '-') return TDelimiterKind::None;
  return DelimiterKindOfDashes(line, boundary);
}


// True when line is a delimiter (or a closing one) of one of boundaries.
bool IsDelimiterOfAny(std::string_view line, const std::vector<std::string>* boundaries) {
  if (!boundaries || !line.starts_with("--")) return false;
  for (const std::string& b : *boundaries)
    if (DelimiterKind(line, b) != TDelimiterKind::None) return true;
  return false;
}

}  // namespace

void ReadMimePartHeader(TMimeFileReader& f, TMimePartHeader& h, std::string_view firstLine) {
  ReadPartHeaderLines(f, h, firstLine, true, nullptr);
}

// The header block as ReadMimePartHeader reads it; without bodyEnds only
// the empty line, the end of the file or a limit ends it (the raw block).
void ReadPartHeaderLines(TMimeFileReader& f, TMimePartHeader& h, std::string_view firstLine, bool bodyEnds,
                         const std::vector<std::string>* boundaries) {
  h = TMimePartHeader{};
  int lines = 0;
  const auto withinLimits = [&] { return h.headerText.size() <= kPartHeaderMaxChars && lines <= kPartHeaderMaxLines; };
  // Reads one line into headerText; false at the end of the file or a limit.
  const auto readOne = [&](std::string& line) {
    if (!withinLimits()) {
      if (!f.AtEnd()) h.truncated = true;
      return false;
    }
    if (!f.ReadLine(line)) return false;
    h.headerText += line;
    h.headerText += "\r\n";
    ++lines;
    return true;
  };

  std::string pending;  // a line read but not handled yet
  bool havePending = false;
  TFieldsSeen seen;
  if (!firstLine.empty()) {
    pending.assign(firstLine);
    h.headerText = pending + "\r\n";
    havePending = true;
  }
  // A "From " line after the first, as the last line of a header that the
  // body follows without an empty line, is the body's first line, as
  // readers take it (fromAt: where it starts in headerText).
  size_t fromAt = std::string::npos;
  std::string fromLine;
  int handled = 0;
  const auto fromLineToBody = [&] {
    if (fromAt == std::string::npos) return;
    h.headerText.resize(fromAt);
    f.UnreadLine(std::move(fromLine));
  };
  std::string next;
  for (;;) {
    if (!havePending) {
      if (!readOne(pending)) {
        fromLineToBody();
        return;
      }
      havePending = true;
    }
    if (pending.empty()) {  // the end of the header
      // Readers would show such a "From " line as the body's, after the
      // empty line: the part is not read as they read it.
      if (fromAt != std::string::npos) h.undecided = true;
      return;
    }
    if (bodyEnds && (!IsHeaderLine(pending) || IsDelimiterOfAny(pending, boundaries))) {
      // The body begins without an empty line: the line is the body's. A
      // delimiter of a level walked ends the head too, whatever it looks
      // like (a boundary may hold a colon), as readers end it.
      h.headerText.resize(h.headerText.size() - pending.size() - 2);
      if (lines > 0) --lines;
      f.UnreadLine(std::move(pending));
      fromLineToBody();
      return;
    }
    const size_t currentAt = h.headerText.size() - pending.size() - 2;
    std::string current = std::move(pending);
    const size_t firstLength = current.size();
    havePending = false;
    // Continuation lines join the current one: only the line break goes,
    // the blank or tab that begins the continuation stays, as readers
    // unfold (a tab folded into a quoted boundary is a tab of it).
    std::string shown;  // as extra shows it: one blank in place of each continuation's first character
    while (readOne(next)) {
      if (!next.empty() && (next[0] == ' ' || next[0] == '\t')) {
        if (shown.empty()) shown = current;
        (shown += ' ').append(next, 1);
        current += next;
      } else {
        pending = std::move(next);
        havePending = true;
        break;
      }
    }
    const bool alone = h.headerText.size() - currentAt == current.size() + 2 + (havePending ? pending.size() + 2 : 0);
    fromAt = std::string::npos;
    if (bodyEnds && handled++ > 0 && alone && current.starts_with("From ")) {
      fromAt = currentAt;
      fromLine = current;
    }
    TNameFound found;
    HandleHeaderLine(current, shown.empty() ? current : shown, firstLength, h, found, seen);
    if (found.found) {
      h.fileName.raw_ = std::move(found.name);
      h.fileName.limited_ = found.limited;
      h.fileName.conflicting_ = found.conflicting;
    }
    h.undecided = h.undecided || h.fileName.conflicting_;
    if (!havePending) {  // the end of the file or a limit
      if (!h.truncated) fromLineToBody();
      return;
    }
  }
}


// ---- A part's head with its name replaced ----

namespace {

// A parameter's value as written back: a quoted string with its quotes and
// backslashes paired, or, for an RFC 2231 form that is a token, the token.
std::string ParameterValueText(std::string_view attribute, std::string_view value) {
  const bool token = !value.empty() && std::all_of(value.begin(), value.end(), IsTokenChar);
  if (token && attribute.find('*') != std::string_view::npos) return std::string(value);
  std::string out = "\"";
  for (const char c : value) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The name parameter as readers read it back: printable ASCII as a quoted
// string, anything else in its RFC 2231 form (UTF-8, %-escaped).
std::string NameParameterText(std::string_view attribute, std::string_view name) {
  const bool printable = std::all_of(name.begin(), name.end(), [](char ch) {
    const unsigned char c = static_cast<unsigned char>(ch);
    return c >= 32 && c < 127;
  });
  // An encoded word would be decoded by readers: such a name is escaped.
  if (printable && name.find("=?") == std::string_view::npos) return std::string(attribute) + "=" + ParameterValueText(attribute, name);
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out = std::string(attribute) + "*=utf-8''";
  for (const char ch : name) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
        c == '_') {
      out += ch;
    } else {
      out += '%';
      out += kDigits[c >> 4];
      out += kDigits[c & 15];
    }
  }
  return out;
}

// Any form of the parameter name: plain, RFC 2231, its sections.
bool IsFormOf(std::string_view attribute, std::string_view name) {
  return attribute.starts_with(name) && (attribute.size() == name.size() || attribute[name.size()] == '*');
}

}  // namespace

std::string RenamedPartHead(std::string_view headerText, std::string_view newName) {
  static constexpr std::string_view kType = "content-type:";
  static constexpr std::string_view kDisposition = "content-disposition:";
  std::string out;
  size_t at = 0;
  while (at < headerText.size()) {
    // One field: a line and its continuations, as the reader joined them.
    size_t end = at;
    std::string unfolded;
    do {
      size_t eol = headerText.find('\n', end);
      eol = eol == std::string_view::npos ? headerText.size() : eol + 1;
      std::string_view line = headerText.substr(end, eol - end);
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
      if (end == at)
        unfolded.assign(line);
      else
        unfolded += line;
      end = eol;
    } while (end < headerText.size() && !unfolded.empty() && (headerText[end] == ' ' || headerText[end] == '\t'));
    const std::string_view raw = headerText.substr(at, end - at);
    at = end;
    const bool type = StartsWithLowerNoCase(unfolded, kType);
    if (!type && !StartsWithLowerNoCase(unfolded, kDisposition)) {
      out += raw;
      continue;
    }
    const std::string_view nameParam = type ? "name" : "filename";
    const TStructuredField field =
        ReadStructuredField(std::string_view(unfolded).substr(type ? kType.size() : kDisposition.size()), type);
    if (std::none_of(field.Parameters().begin(), field.Parameters().end(),
                     [&](const TStructuredField::TParameter& p) { return IsFormOf(p.attribute, nameParam); })) {
      out += raw;
      continue;
    }
    // The field again, every form of the name replaced by the one new name
    // (a disposition without a type gets one, so the name is read as a
    // parameter by every reader).
    std::string value = field.Value().empty() && !type ? std::string("attachment") : field.Value().Text();
    for (const TStructuredField::TParameter& p : field.Parameters())
      if (!IsFormOf(p.attribute, nameParam)) value += "; " + p.attribute + "=" + ParameterValueText(p.attribute, p.value);
    value += "; " + NameParameterText(nameParam, newName);
    out += HeaderFieldLine(type ? "Content-Type" : "Content-Disposition", value).Text();
  }
  return out;
}

std::string ReadHeaderTextOfFile(const platform::ReadOnlyPath& fileName) {
  TMimeFileReader f;
  if (!f.Open(fileName)) return {};
  TMimePartHeader h;
  ReadPartHeaderLines(f, h, "", false, nullptr);
  return h.headerText;
}

// ---- The walk over a message's parts ------------------------------------------------

namespace {

// A line the boundary search keeps: "--" and more, without blanks inside.
bool LooksLikeBodyDelimiter(const std::string& line) {
  if (line.size() < 3 || line[0] != '-' || line[1] != '-') return false;
  const std::string t = Trim(line);
  if (t.size() <= 2) return false;
  for (const char c : t)
    if (static_cast<unsigned char>(c) <= 32) return false;
  return true;
}

// 1 for the characters of the base64 alphabet, 0 for every other byte.
constexpr std::array<uint8_t, 256> kBase64Alphabet = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c)
    t[size_t(c)] = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
  return t;
}();

// True when every byte of a line is of the base64 alphabet (an empty line
// too). Whole vectors are tested, the line's last bytes as its last 16 or
// 32 (a byte tested twice answers the same); a line shorter than a vector
// byte by byte. Reads only the line's own bytes.
bool AllBase64Bytes(std::string_view s) {
  const size_t size = s.size();
  if (size < 16) {
    unsigned all = 1;
    for (const char c : s) all &= kBase64Alphabet[static_cast<unsigned char>(c)];
    return all != 0;
  }
  // Bit 5 set makes the capitals small letters and no other byte a
  // letter; "/" comes right before the digits. A range is tested as one
  // signed comparison, the range moved to start at -128.
  const auto inAlphabet = [](__m128i c) {
    const __m128i letters = _mm_cmpgt_epi8(_mm_set1_epi8(-128 + 26),
                                           _mm_add_epi8(_mm_or_si128(c, _mm_set1_epi8(0x20)), _mm_set1_epi8(0x80 - 'a')));
    const __m128i digits = _mm_cmpgt_epi8(_mm_set1_epi8(-128 + 11), _mm_add_epi8(c, _mm_set1_epi8(0x80 - '/')));
    return _mm_or_si128(_mm_or_si128(letters, digits), _mm_cmpeq_epi8(c, _mm_set1_epi8('+')));
  };
  __m128i all = _mm_cmpeq_epi8(_mm_setzero_si128(), _mm_setzero_si128());
  for (size_t i = 0; i < size; i += 16) {
    const size_t at = std::min(i, size - 16);
    all = _mm_and_si128(all, inAlphabet(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + at))));
  }
  return _mm_movemask_epi8(all) == 0xFFFF;
}

// The same with AVX2: a byte's class read from two tables, one by its low
// four bits and one by its high four, whose common bits mark a byte
// outside the alphabet.
//   bit 0: high 2, the low not B or F ("+" and "/")
//   bit 1: high 3, the low over 9 (the digits)
//   bit 2: high 4 or 6, the low 0 ("A" to "O", "a" to "o")
//   bit 3: high 5 or 7, the low over A ("P" to "Z", "p" to "z")
//   bit 4: any other high (no byte of the alphabet)
constexpr TByteRow kBase64ByLow = [] {
  TByteRow t{};
  for (unsigned n = 0; n < 32; ++n) {
    const unsigned low = n % 16;
    t.bytes[n] = uint8_t(0x10 | (low != 0xB && low != 0xF ? 0x01 : 0) | (low > 9 ? 0x02 : 0) |
                         (low == 0 ? 0x04 : 0) | (low > 0xA ? 0x08 : 0));
  }
  return t;
}();
constexpr TByteRow kBase64ByHigh = [] {
  TByteRow t{};
  for (unsigned n = 0; n < 32; ++n) {
    const unsigned high = n % 16;
    t.bytes[n] = uint8_t(high == 2 ? 0x01 : high == 3 ? 0x02 : high == 4 || high == 6 ? 0x04
                         : high == 5 || high == 7 ? 0x08 : 0x10);
  }
  return t;
}();

__attribute__((target("avx2"))) bool AllBase64BytesWide(std::string_view s) {
  const size_t size = s.size();
  if (size < 32) return AllBase64Bytes(s);
  const __m256i byLow = RowVector(kBase64ByLow);
  const __m256i byHigh = RowVector(kBase64ByHigh);
  const __m256i nibble = RowVector(kLowNibbles);
  __m256i outside = _mm256_setzero_si256();
  for (size_t i = 0; i < size; i += 32) {
    const size_t at = std::min(i, size - 32);
    const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s.data() + at));
    const __m256i low = _mm256_shuffle_epi8(byLow, _mm256_and_si256(c, nibble));
    const __m256i high = _mm256_shuffle_epi8(byHigh, _mm256_and_si256(_mm256_srli_epi16(c, 4), nibble));
    outside = _mm256_or_si256(outside, _mm256_and_si256(low, high));
  }
  return _mm256_testz_si256(outside, outside) != 0;
}

// True when the "=" at s[at] of a quoted-printable line is one readers
// agree on: two hexadecimal digits after it, or the line's last byte (a
// soft line break).
constexpr std::array<uint8_t, 256> kHexDigit = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) t[size_t(c)] = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  return t;
}();

bool QuotedEscapeReadable(std::string_view s, size_t at) {
  return at + 1 == s.size() || (at + 2 < s.size() && (kHexDigit[static_cast<unsigned char>(s[at + 1])] &
                                                       kHexDigit[static_cast<unsigned char>(s[at + 2])]) != 0);
}

// The same with AVX2 for a line of 32 to kQuotedWideMax bytes: per 32-byte
// block the bits of its "=" signs and of its hexadecimal digits; an "=" is
// readable when the two bits after its own are digits (the next block's
// first bits read with them), or when it is the line's last byte. The
// line's last bytes are read as its last 32, their bits moved down to
// their places in the block. Other lines go the narrow way.
constexpr size_t kQuotedWideMax = 256;

bool QuotedLineReadable(std::string_view s);

__attribute__((target("avx2"))) bool QuotedLineReadableWide(std::string_view s) {
  const size_t size = s.size();
  if (size < 32 || size > kQuotedWideMax) return QuotedLineReadable(s);
  uint32_t equals[kQuotedWideMax / 32 + 1] = {};
  uint32_t digits[kQuotedWideMax / 32 + 1] = {};
  const size_t blocks = (size + 31) / 32;
  for (size_t k = 0; k < blocks; ++k) {
    const size_t at = std::min(32 * k, size - 32);
    const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s.data() + at));
    const __m256i decimal =
        _mm256_cmpgt_epi8(_mm256_set1_epi8(-128 + 10), _mm256_add_epi8(c, _mm256_set1_epi8(0x80 - '0')));
    const __m256i letter = _mm256_cmpgt_epi8(
        _mm256_set1_epi8(-128 + 6), _mm256_add_epi8(_mm256_or_si256(c, _mm256_set1_epi8(0x20)), _mm256_set1_epi8(0x80 - 'a')));
    const unsigned shift = unsigned(32 * k - at);  // bits of bytes read before this block
    equals[k] = uint32_t(_mm256_movemask_epi8(_mm256_cmpeq_epi8(c, _mm256_set1_epi8('=')))) >> shift;
    digits[k] = uint32_t(_mm256_movemask_epi8(_mm256_or_si256(decimal, letter))) >> shift;
  }
  // The soft line break.
  equals[(size - 1) / 32] &= ~(uint32_t(1) << ((size - 1) % 32));
  uint32_t bad = 0;
  for (size_t k = 0; k < blocks; ++k) {
    const uint64_t both = digits[k] | uint64_t(digits[k + 1]) << 32;
    bad |= equals[k] & ~uint32_t((both >> 1) & (both >> 2));
  }
  return bad == 0;
}

// True when every "=" of a quoted-printable line is readable so. The "="
// signs are found 16 bytes a step, the last bytes as the line's last 16
// with those seen already masked off; reads only the line's own bytes.
bool QuotedLineReadable(std::string_view s) {
  const size_t size = s.size();
  const __m128i eq = _mm_set1_epi8('=');
  const auto each = [&](unsigned found, size_t base) {
    for (; found != 0; found &= found - 1)
      if (!QuotedEscapeReadable(s, base + unsigned(__builtin_ctz(found)))) return false;
    return true;
  };
  size_t i = 0;
  for (; i + 16 <= size; i += 16) {
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    if (!each(unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(c, eq))), i)) return false;
  }
  if (i == size) return true;
  if (size >= 16) {
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + size - 16));
    const unsigned seen = (1u << (i + 16 - size)) - 1;
    return each(unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(c, eq))) & ~seen, size - 16);
  }
  for (; i < size; ++i)
    if (s[i] == '=' && !QuotedEscapeReadable(s, i)) return false;
  return true;
}

struct TPartWalk {
  TPartWalk(TMimeFileReader& reader, TMessagePartVisitor& v, TPartWalkOptions o)
      : in(reader), visitor(v), options(o) {}
  TMimeFileReader& in;
  TMessagePartVisitor& visitor;
  TPartWalkOptions options;
  std::string line;
  bool inside = false;
  bool searching = false;
  bool decided = true;                  // every level's structure was read as readers read it
  bool statusBody = false;              // the lines are a delivery status's body
  std::vector<std::string> boundaries;  // the boundaries of the levels walked, innermost last

  // The base64 body of the leaf being read: its characters of the
  // alphabet up to a padding that ends it. One more than a whole number
  // of groups cannot be decoded: readers give the text as it stands, or
  // drop the odd character.
  bool base64Leaf = false;
  bool base64Ended = false;
  uint64_t base64Chars = 0;
  int base64Pads = 0;
  // A quoted-printable leaf with an "=" that is neither two hexadecimal
  // digits nor a soft line break: readers keep it, or decode it each in
  // their own way.
  bool quotedLeaf = false;

  // The next line to handle; false at the end of the file or once the
  // visitor is done.
  bool Next(std::string& into) { return !visitor.Done() && in.ReadLine(into); }

  void BodyLine(const std::string& body) {
    if (base64Leaf && !base64Ended) CountBase64(body);
    if (quotedLeaf && decided && !(ScanWide() ? QuotedLineReadableWide(body) : QuotedLineReadable(body))) decided = false;
    visitor.Line(body, TWalkLine::Body);
  }
  // Counts a base64 line's characters of the alphabet up to a padding
  // that ends the body. Most lines are of the alphabet alone: those are
  // counted whole; any other line is read byte by byte.
  void CountBase64(std::string_view body) {
    if (ScanWide() ? AllBase64BytesWide(body) : AllBase64Bytes(body)) {
      base64Chars += body.size();
      if (!body.empty()) base64Pads = 0;
      return;
    }
    for (const char c : body) {
      if (kBase64Alphabet[static_cast<unsigned char>(c)]) {
        ++base64Chars;
        base64Pads = 0;  // a pad counts only next to the pads before it
      } else if (c == '=' && base64Chars % 4 >= 2 && int(base64Chars % 4) + ++base64Pads >= 4) {
        base64Ended = true;
        return;
      }
    }
  }
  // The leaf's body ended (a delimiter, the level's end or the file's).
  void EndLeaf(bool base64, bool quoted) {
    if (base64Leaf && !base64Ended && base64Chars % 4 == 1) decided = false;
    base64Leaf = base64;
    quotedLeaf = quoted;
    base64Ended = false;
    base64Chars = 0;
    base64Pads = 0;
  }
};

// True when line is a delimiter of a level that encloses the innermost one:
// as readers do, that ends the inner levels.
bool EnclosingDelimiter(const TPartWalk& w, const std::string& line) {
  for (size_t i = 0; i + 1 < w.boundaries.size(); ++i)
    if (DelimiterKind(line, w.boundaries[i]) != TDelimiterKind::None) return true;
  return false;
}

// One level of the walk (boundary empty: the top level). A delimiter is
// compared whole; a level no delimiter of its boundary opens leaves the walk
// undecided (its parts are what a reader cannot show as the walk sees
// them); a delimiter of an enclosing level ends the level, the line left
// to that level.
// In a digest (digest set) a part without a Content-Type is a message, as
// readers take it.
void WalkPartLevel(std::string boundary, TPartWalk& w, int depth, bool digest) {
  if (!boundary.empty()) w.boundaries.push_back(boundary);
  bool met = false;              // a delimiter of this level was seen
  const auto leave = [&] {
    w.EndLeaf(false, false);
    if (!boundary.empty()) {
      if (!met && !w.visitor.Done()) w.decided = false;
      w.boundaries.pop_back();
    }
    w.visitor.LevelEnded(depth);
  };
  bool headerNext = depth == 0;  // the message's own header comes first
  bool messageHeader = depth == 0;
  bool haveLine = false;         // w.line holds a line still to handle
  std::string headerFirstLine;
  for (;;) {
    if (!headerNext) {
      if (!haveLine && !w.Next(w.line)) {
        leave();
        return;
      }
      haveLine = false;
      if (w.searching && LooksLikeBodyDelimiter(w.line)) {
        std::string next;
        if (!w.Next(next)) {
          w.BodyLine(w.line);
          leave();
          return;
        }
        if (StartsWithLowerNoCase(next, "content-")) {
          w.searching = false;
          boundary = Trim(w.line).substr(2);
          w.boundaries.push_back(boundary);
          met = true;
          w.visitor.Line(w.line, TWalkLine::Delimiter);
          headerFirstLine = std::move(next);
          headerNext = true;
        } else {
          w.BodyLine(w.line);
          w.line = std::move(next);
          haveLine = true;
          continue;
        }
      }
      if (!headerNext) {
        // An enclosing level's delimiter ends this level even when it is
        // this level's own too, as readers end it.
        if (EnclosingDelimiter(w, w.line)) {
          w.in.UnreadLine(std::move(w.line));
          leave();
          return;
        }
        const TDelimiterKind kind = DelimiterKind(w.line, boundary);
        if (kind == TDelimiterKind::None && w.inside) {
          // Readers read a delivery status as blocks of header fields, each
          // a part: a block with a body or structural fields of its own is a
          // part this walk does not make.
          if (w.statusBody && !w.line.empty() &&
              (!IsHeaderLine(w.line) || w.line.starts_with("From ") || StartsWithLowerNoCase(w.line, "content-")))
            w.decided = false;
          w.BodyLine(w.line);
          continue;
        }
        w.statusBody = false;
        w.inside = true;
        // Only a delimiter that opens a part meets the level: a closing one
        // before any leaves readers a body with no part, which some read as
        // the level's text and others as nothing.
        met = met || kind == TDelimiterKind::Delimiter;
        if (kind == TDelimiterKind::Closing) {
          w.visitor.Line(w.line, TWalkLine::Closing);
          leave();
          return;
        }
        w.visitor.Line(w.line, TWalkLine::Delimiter);
        headerFirstLine.clear();
        // Delimiter lines right after a delimiter, a closing one among
        // them, make no part and do not end the level: readers pass over
        // them to the part's first line.
        std::string next;
        while (w.Next(next)) {
          if (EnclosingDelimiter(w, next) || DelimiterKind(next, boundary) == TDelimiterKind::None) {
            w.in.UnreadLine(std::move(next));
            break;
          }
          w.visitor.Line(next, TWalkLine::Delimiter);
        }
      }
    }
    headerNext = false;
    w.inside = true;

    TMimePartHeader h;
    ReadPartHeaderLines(w.in, h, headerFirstLine, true, &w.boundaries);
    headerFirstLine.clear();
    TWalkedPart part;
    part.headerText = std::move(h.headerText);
    part.truncated = h.truncated;
    part.depth = depth;
    // A message in the body is read as one, and so is a message in its
    // body, each a level of the walk's depth.
    if (digest && h.contentType.empty()) h.contentType = ReadStructuredField("message/rfc822", true).Value();
    int levelsLeft = w.options.maxDepth - depth;
    // An attached message's part is named by its own head, as readers name
    // any part ("filename" of its Content-Disposition): the name the
    // judges see. The attached message's head may name it too: where the
    // names judge otherwise a reader shows both, which one part cannot
    // carry, so the part is left undecided.
    TPartName wrapperName;
    const auto takeName = [&](TPartName& name) {
      if (name.Empty()) return;
      if (wrapperName.Empty())
        wrapperName = std::move(name);
      else if (wrapperName.Judged() != name.Judged())
        part.undecided = true;
    };
    while (IsAttachedMessageType(h.contentType) && !part.truncated) {
      if (levelsLeft-- <= 0) {  // too deep: its body is not examined as a message
        w.decided = false;
        break;
      }
      // Readers read an encoded message's body as it stands, or decoded.
      if (!h.encoding.empty() && h.encoding != "7bit" && h.encoding != "8bit" && h.encoding != "binary")
        part.undecided = true;
      if (h.undecided) part.undecided = true;
      takeName(h.fileName);
      TMimePartHeader attached;
      ReadPartHeaderLines(w.in, attached, "", true, &w.boundaries);
      part.headerText += attached.headerText;
      part.truncated = part.truncated || attached.truncated;
      if (!part.attachedMessage) part.wrapperCharset = std::move(h.charset);
      part.attachedMessage = true;
      h = std::move(attached);
    }
    part.contentType = std::move(h.contentType);
    part.charset = std::move(h.charset);
    if (!wrapperName.Empty()) {
      takeName(h.fileName);
      h.fileName = std::move(wrapperName);
    }
    part.name = std::move(h.fileName);
    part.nested = std::move(h.boundary);
    part.encoding = std::move(h.encoding);
    part.undecided = part.undecided || h.undecided;
    if (part.undecided || part.truncated) w.decided = false;
    // Readers read a message without a Content-Type as one text part: one
    // that names a file or has its body encoded is that part (scanned
    // decoded, judged by its name), never split at lines that look like
    // delimiters.
    const bool plainBody = part.encoding.empty() || part.encoding == "7bit" || part.encoding == "8bit" ||
                           part.encoding == "binary";
    if (w.options.boundaryFromBody && messageHeader && part.contentType.empty() && part.nested.empty() &&
        boundary.empty() && part.name.Empty() && plainBody)
      w.searching = true;
    part.messageHeader = messageHeader;
    messageHeader = false;
    part.searching = w.searching;
    part.entered = !part.nested.empty() && depth < w.options.maxDepth;
    w.statusBody = !part.entered && part.contentType == "message/delivery-status";
    const bool leaf = !part.entered && part.nested.empty();
    w.EndLeaf(leaf && part.encoding == "base64", leaf && part.encoding == "quoted-printable");
    w.visitor.Part(part);
    if (part.entered) WalkPartLevel(part.nested, w, depth + 1, part.contentType == "multipart/digest");
  }
}

}  // namespace

bool WalkMessageParts(TMimeFileReader& in, TMessagePartVisitor& visitor, TPartWalkOptions options) {
  TPartWalk w{in, visitor, options};
  WalkPartLevel("", w, 0, false);
  std::string line;
  while (w.Next(line)) visitor.Line(line, TWalkLine::Rest);
  return w.decided;
}

// ---- The part walker ----------------------------------------------------------------

namespace {

TMimeTransferEncoding EncodingOf(std::string_view name) {
  if (name == "base64") return mteBase64;
  if (name == "x-uuencode" || name == "uuencode") return mteUUEncode;
  if (name == "quoted-printable") return mteQuotedPrintable;
  return mteNone;
}

// The text extraction, riding on the one walk of a message's parts. A
// multipart part deeper than kMaxPartDepth is not entered (its lines are
// read and dropped).
class TTextWalk final : public TMessagePartVisitor {
public:
  TTextWalk(TMimeFileReader& f, int64_t len, int64_t& cursor, std::string mask, TMIMEPartInfo* i, int64_t lines,
            bool skipNamed)
      : file(f), maxLen(len), lineCursor(cursor), typeMask(std::move(mask)), info(i), maxLines(lines),
        skipNamedParts(skipNamed) {}
  TMimeFileReader& file;
  int64_t maxLen;
  int64_t& lineCursor;
  std::string typeMask;
  TMIMEPartInfo* info;
  int64_t maxLines;
  bool skipNamedParts;

  std::string collected;
  int64_t linesReturned = 0;
  bool cursorReached = false;
  int64_t skippedLines = 0;
  TMimeTransferEncoding encoding = mteNone;
  std::string charset;
  // The collected part's conversion to UTF-8, made by its first 8-bit line.
  std::unique_ptr<TCharsetConverter> converter;
  std::string plainLine;  // the line of a part without transfer encoding, see Line
  bool collecting = false;
  bool multipart = false;
  // Per level: the dotted number of the part that holds it, and the parts
  // counted so far.
  std::vector<std::string> prefixes{std::string()};
  std::vector<int> counters{0};

  // The limits are checked before the next line is read, so a stop never
  // drops a line the next call would miss: maxLines counts the lines
  // returned by this call (the cursor then resumes after them).
  bool Done() const override {
    return (maxLen > 0 && int64_t(collected.size()) >= maxLen) || (maxLines > 0 && linesReturned >= maxLines);
  }

  void Part(const TWalkedPart& p) override {
    collecting = false;
    const size_t d = size_t(p.depth);
    if (prefixes.size() <= d) {
      prefixes.resize(d + 1);
      counters.resize(d + 1, 0);
    }
    const int counter = ++counters[d];
    const std::string type = p.contentType.empty() ? std::string("text/plain") : p.contentType;
    const bool isMultipart = std::string_view(type).substr(0, type.find('/')) == "multipart";
    if (isMultipart) multipart = true;
    const std::string partId = d == 0 && isMultipart ? prefixes[0] : prefixes[d] + "." + std::to_string(counter);
    if (!p.nested.empty()) {
      if (p.entered) {
        prefixes.resize(d + 2);
        counters.resize(d + 2);
        prefixes[d + 1] = partId;
        counters[d + 1] = 0;
      }
      return;
    }
    if (skipNamedParts && !p.name.Empty()) return;
    if (!WildcardMatch(type, typeMask)) return;
    if (info) {
      info->Charset = p.charset;
      info->PartId = partId.starts_with('.') ? partId.substr(1) : partId;
      info->Multipart = multipart;
    }
    encoding = EncodingOf(p.encoding);
    if (charset != p.charset) {
      charset = p.charset;
      converter.reset();
    }
    collecting = true;
  }

  // A decoded line into the text, in UTF-8 when the part names a charset.
  void Collect(const std::string& decoded) {
    if (!charset.empty() && HasHighByte(decoded)) {
      if (!converter) converter = std::make_unique<TCharsetConverter>(charset, "utf-8");
      converter->AppendConverted(decoded, collected);
    } else {
      collected += decoded;
    }
  }

  void Line(const std::string& line, TWalkLine kind) override {
    if (kind == TWalkLine::Delimiter || kind == TWalkLine::Closing) collecting = false;
    if (!collecting || kind != TWalkLine::Body) return;
    if (line == ".") {
      file.SkipToEnd();
      collecting = false;
      return;
    }
    std::string_view body = line;
    if (body.starts_with('.')) body.remove_prefix(1);
    if (!cursorReached) {
      if (++skippedLines <= lineCursor) return;
      cursorReached = true;
    }
    // A line with no transfer encoding is itself and its line end, built
    // in one buffer kept from line to line.
    if (encoding == mteNone) {
      plainLine.clear();
      plainLine.append(body);
      plainLine += "\r\n";
      Collect(plainLine);
    } else {
      Collect(DecodeTransferEncoding(encoding, body));
    }
    ++lineCursor;
    ++linesReturned;
  }
};

}  // namespace

bool ExtractMessageText(const platform::ReadOnlyPath& fileName, std::string& text, int64_t maxLen, int64_t& lineCursor,
                        std::string_view typeMask, TMIMEPartInfo* info, int64_t maxLines, bool skipNamedParts) {
  TMimeFileReader file;
  if (!file.Open(fileName)) return false;
  TTextWalk st{file, maxLen, lineCursor, typeMask.empty() ? std::string("text/plain") : std::string(typeMask),
               info, maxLines, skipNamedParts};
  st.cursorReached = lineCursor == 0;
  // The text seldom outgrows half again the file (8-bit text to UTF-8):
  // room made once spares the copies, and the fresh pages, of growing step
  // by step. Pages never written cost nothing; a text under a quarter of
  // the room is moved to a fitting buffer at the end (a cheap copy).
  int64_t room = file.FileSize();
  room = std::min(room + room / 2, kMaxTextReserve);
  if (maxLen > 0) room = std::min(room, maxLen + int64_t(kReadChunk));
  st.collected.reserve(size_t(room));
  // An empty file has no head: nothing is walked.
  if (!file.AtEnd()) WalkMessageParts(file, st, TPartWalkOptions{kMaxPartDepth, false});
  if (st.collected.capacity() > 4 * st.collected.size() + kReadChunk) st.collected.shrink_to_fit();
  // The usual caller starts with an empty text: hand it the buffer.
  if (text.empty())
    text = std::move(st.collected);
  else
    text += st.collected;
  return !file.AtEnd();
}

// ---- Uuencode, HTML, URLs and paths ----------------------------------------------------

bool ParseUuencodeBegin(std::string_view line, std::string& fileName) {
  fileName.clear();
  if (line.size() <= 10 || !StartsWithLowerNoCase(line, "begin ")) return false;
  std::string_view rest = line.substr(6);
  const size_t modeEnd = rest.find(' ');
  if (modeEnd != 3) return false;
  for (size_t i = 0; i < 3; ++i)
    if (rest[i] < '0' || rest[i] > '7') return false;
  rest.remove_prefix(4);
  const size_t nameEnd = rest.find(' ');
  fileName.assign(rest.substr(0, nameEnd));
  return !fileName.empty();
}

std::string HtmlToPlainText(std::string_view html, std::string_view charset) {
  if (html.empty()) return {};
  // CR LF removed, br tags and &nbsp; replaced: one pass.
  std::string s;
  s.reserve(html.size());
  for (size_t i = 0; i < html.size();) {
    // Runs without a byte that can start a replacement are copied whole.
    size_t next = i;
    while (next < html.size() && html[next] != '\r' && html[next] != '<' && html[next] != '&') ++next;
    s.append(html.substr(i, next - i));
    if (next == html.size()) break;
    i = next;
    const std::string_view rest = html.substr(i);
    if (rest.starts_with("\r\n")) {
      i += 2;
    } else if (rest[0] == '<' && StartsWithLowerNoCase(rest, "<br>")) {
      s += "\r\n";
      i += 4;
    } else if (rest[0] == '<' && StartsWithLowerNoCase(rest, "<br/>")) {
      s += "\r\n";
      i += 5;
    } else if (rest[0] == '&' && StartsWithLowerNoCase(rest, "&nbsp;")) {
      s += ' ';
      i += 6;
    } else {
      s += rest[0];
      ++i;
    }
  }
  s = StripHTMLTags(s, false, true, false);
  if (!charset.empty()) s = ConvertCharset(charset, "utf-8", s);
  if (s.find('&') != std::string::npos) s = DecodeXMLEntities(s, charset);
  // Runs of blanks become one, in place.
  size_t kept = 0;
  for (const char c : s)
    if (!(c == ' ' && kept > 0 && s[kept - 1] == ' ')) s[kept++] = c;
  s.resize(kept);
  return s;
}

std::string ExtractUrlAt(std::string_view text, std::string_view prefixIn, size_t position, bool fullUrl) {
  const std::string prefix = prefixIn.empty() ? std::string("http://") : std::string(prefixIn);
  size_t start;  // 0-based
  if (position != 0) {
    start = position - 1;
  } else {
    const size_t found = LowerCase(text).find(prefix);
    if (found == std::string::npos) return {};
    start = found;
  }
  const size_t scan = start + prefix.size();
  if (scan >= text.size() || start >= text.size()) return {};
  const std::string_view terminators = fullUrl ? std::string_view("\n \"<") : std::string_view(" \"/");
  size_t end = text.find_first_of(terminators, scan);
  // A terminator in the very last position is taken into the URL.
  if (end == std::string_view::npos || end + 1 == text.size()) end = text.size();
  return UrlDecodeText(Trim(text.substr(start, end - start)), false);
}

std::string ExtractUrlsFromText(std::string_view text) {
  static constexpr std::string_view kPrefixes[] = {"https://", "http://", "ftp://", "mailto:"};
  std::string out;
  for (std::string_view prefix : kPrefixes) {
    for (size_t at = text.find(prefix); at != std::string_view::npos; at = text.find(prefix, at + prefix.size())) {
      out += ExtractUrlAt(text, prefix, at + 1, true);
      out += "\r\n";
    }
  }
  if (!out.empty()) return out;
  const size_t www = text.find("www");
  if (www == std::string_view::npos) return out;
  const size_t lf = text.find('\n', www);
  if (lf == std::string_view::npos) return out;  // as the program does: no line feed, no URL
  const std::string candidate = Short("http://" + std::string(text.substr(www, lf - www + 1)));
  const std::string url = ExtractUrlAt(candidate, "http://", 1, false);
  const size_t dot = url.rfind('.');
  if (dot != std::string::npos && url.size() - dot - 1 >= 2) out = url + "\r\n";
  return out;
}

std::string NormalizeSlashPath(std::string_view path) {
  if (path.empty() || path == "*") return std::string(path);
  std::string s(path);
  for (char& c : s)
    if (c == '\\') c = '/';
  if (s.back() != '*' && s.back() != '/') s += '/';
  if (s.front() != '*' && s.front() != '/') s.insert(s.begin(), '/');
  return s;
}
