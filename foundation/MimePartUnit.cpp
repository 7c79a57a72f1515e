// The reading side of MIME messages. Divided into: the line reader of
// message files, part headers, the part walker and text extraction, HTML to
// text, uuencode "begin" lines, URLs and slash paths.
#include "foundation/MimePartUnit.h"

#include <algorithm>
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
constexpr int64_t kMaxTextReserve = int64_t(64) << 20;  // most reserved up front for a message's text

std::string Short(std::string_view s) { return std::string(s.substr(0, std::min(s.size(), kShortMax))); }

bool StartsWithLowerNoCase(std::string_view s, std::string_view lowerPrefix) {
  if (s.size() < lowerPrefix.size()) return false;
  for (size_t i = 0; i < lowerPrefix.size(); ++i)
    if (AsciiLowerChar(s[i]) != lowerPrefix[i]) return false;
  return true;
}

}  // namespace

// ---- The line reader ---------------------------------------------------------

bool TMimeFileReader::Open(const platform::ReadOnlyPath& fileName) {
  if (file_.OpenRead(fileName) != 0) return false;
  buffer_ = std::make_unique<char[]>(kReadChunk);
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

bool TMimeFileReader::ReadLine(std::string& line) {
  if (!held_.empty()) {
    line = std::move(held_.back());
    held_.pop_back();
    return true;
  }
  line.clear();
  bool any = false;
  while (Fill()) {
    any = true;
    const char* start = buffer_.get() + pos_;
    const char* lf = static_cast<const char*>(std::memchr(start, '\n', size_ - pos_));
    const size_t n = lf ? size_t(lf - start) : size_ - pos_;
    line.append(start, n);
    pos_ += n;
    if (lf) {
      ++pos_;
      break;
    }
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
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

// ---- File-name parameters ----
//
// A parameter list is split at ";" outside quoted strings; a parameter is
// NAME = VALUE with blanks allowed around "=", the value a quoted string
// (backslash pairs unescaped) or the text up to the next ";". A name is
// taken in its plain form (name="x"), else in its RFC 2231 form: name*=
// charset'language'%-encoded, or sections name*0, name*1* ... joined in the
// order of their numbers, "*" marking a %-encoded section, the charset (of
// the first section) converted to UTF-8 as encoded words are. Limits: at
// most kMaxNameSections sections (later ones are dropped), section numbers
// of at most 9 digits, at most kMaxNameBytes bytes joined; the caller cuts
// the result to the field's capacity.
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

// The section of paramName that key names: "" (the plain form) gives
// false with plain set; "*", "*N" and "*N*" give true.
bool ParseSectionKey(std::string_view key, std::string_view paramName, bool& plain, uint32_t& number,
                     bool& encoded) {
  plain = false;
  if (key.size() < paramName.size() || LowerCase(key.substr(0, paramName.size())) != paramName) return false;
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

// The value at the start of s (after "=" and blanks): a quoted string with
// its backslash pairs unescaped (an unterminated one runs to the end), or
// the text up to the next ";", trimmed. pos moves past it.
std::string ParameterValue(std::string_view s, size_t& pos) {
  std::string value;
  if (pos < s.size() && s[pos] == '"') {
    for (++pos; pos < s.size() && s[pos] != '"'; ++pos) {
      if (s[pos] == '\\' && pos + 1 < s.size()) ++pos;
      value += s[pos];
    }
    if (pos < s.size()) ++pos;  // the closing quote
    while (pos < s.size() && s[pos] != ';') ++pos;
    return value;
  }
  const size_t end = std::min(s.size(), s.find(';', pos));
  value = Trim(s.substr(pos, end - pos));
  pos = end;
  return value;
}

}  // namespace

std::string GetMimeNameParameter(std::string_view paramName, std::string_view headerValue, bool* limited,
                                 bool* conflicting) {
  if (limited) *limited = false;
  if (conflicting) *conflicting = false;
  const std::string name = LowerCase(paramName);
  std::vector<TNameSection> sections;
  std::string plainValue;          // the first non-empty plain parameter
  bool plainFirst = false;         // ... came before any RFC 2231 section
  size_t pos = headerValue.find(';');
  while (pos != std::string_view::npos && pos < headerValue.size()) {
    ++pos;  // past the ";"
    while (pos < headerValue.size() && (headerValue[pos] == ' ' || headerValue[pos] == '\t')) ++pos;
    const size_t eq = headerValue.find_first_of("=;", pos);
    if (eq == std::string_view::npos) break;
    if (headerValue[eq] == ';') {  // a parameter without "="
      pos = eq;
      continue;
    }
    const std::string key = Trim(headerValue.substr(pos, eq - pos));
    pos = eq + 1;
    while (pos < headerValue.size() && (headerValue[pos] == ' ' || headerValue[pos] == '\t')) ++pos;
    const bool quoted = pos < headerValue.size() && headerValue[pos] == '"';
    std::string value = ParameterValue(headerValue, pos);
    bool plain = false, encoded = false;
    uint32_t number = 0;
    const bool section = ParseSectionKey(key, name, plain, number, encoded);
    // An unquoted value that is no token (a blank or a special inside):
    // readers end it at different places, so what they show is undecided.
    if ((plain || section) && !quoted && conflicting &&
        value.find_first_of(" \t()<>@,;:\\\"/[]?=") != std::string::npos)
      *conflicting = true;
    // The RFC 2231 form wins over the plain one; of repeated plain ones the
    // first counts; an empty one hides no other form.
    if (plain && plainValue.empty() && !Trim(value).empty()) {
      plainValue = Trim(value);
      plainFirst = sections.empty();
    }
    if (section) {
      if (sections.size() < kMaxNameSections)
        sections.push_back({number, std::move(value), encoded});
      else if (limited)
        *limited = true;
    }
  }
  if (sections.empty()) return plainValue;
  std::stable_sort(sections.begin(), sections.end(),
                   [](const TNameSection& a, const TNameSection& b) { return a.number < b.number; });
  std::string charset;
  std::string joined;
  for (size_t i = 0; i < sections.size(); ++i) {
    if (joined.size() >= kMaxNameBytes) {
      if (limited) *limited = true;
      break;
    }
    std::string_view v = sections[i].value;
    if (!sections[i].encoded) {
      joined += v;
      continue;
    }
    if (i == 0) {
      // charset'language' before the value of the first section.
      const size_t tick1 = v.find('\'');
      const size_t tick2 = tick1 == std::string_view::npos ? tick1 : v.find('\'', tick1 + 1);
      if (tick2 != std::string_view::npos) {
        charset = Trim(v.substr(0, tick1));
        v.remove_prefix(tick2 + 1);
      }
    }
    joined += PercentDecoded(v);
  }
  if (joined.size() > kMaxNameBytes) {
    joined.resize(kMaxNameBytes);
    if (limited) *limited = true;
  }
  if (!charset.empty()) joined = ConvertCharset(charset, "utf-8", joined);
  joined = Trim(joined);
  // A reader that takes the parameters in their order shows the plain one.
  if (conflicting && plainFirst && !plainValue.empty() &&
      JudgedPartName(plainValue, TPartNameSource::Header) != JudgedPartName(joined, TPartNameSource::Header))
    *conflicting = true;
  return joined;
}

namespace {

// White space as readers trim a name.
bool IsNameSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x1f); }

}  // namespace

std::string JudgedPartName(std::string_view name, TPartNameSource source, bool* cut) {
  std::string judged = source == TPartNameSource::Header ? DecodeHeaderWords(name, hdmUtf8, false) : std::string(name);
  size_t first = 0, last = judged.size();
  while (first < last && IsNameSpace(judged[first])) ++first;
  while (last > first && IsNameSpace(judged[last - 1])) --last;
  judged = judged.substr(first, last - first);
  const auto control = std::find_if(judged.begin(), judged.end(), [](char ch) {
    const unsigned char c = static_cast<unsigned char>(ch);
    return c < 32 || c == 127;
  });
  bool wasCut = control != judged.end();
  judged.erase(control, judged.end());
  while (!judged.empty() && (judged.back() == '.' || judged.back() == ' ')) judged.pop_back();
  if (judged.size() > kPartNameMax) {
    judged.resize(kPartNameMax);
    wasCut = true;
  }
  if (cut) *cut = wasCut;
  return judged;
}

std::string TPartName::Judged(bool* cut) const {
  bool wasCut = false;
  std::string judged = JudgedPartName(raw_, TPartNameSource::Header, &wasCut);
  if (cut) *cut = wasCut || limited_;
  return judged;
}

namespace {

// The file name of a Content-Type (name) or Content-Disposition (filename)
// value: the parameter as mail readers read it, else, as the last resort,
// the older reading that finds name= anywhere in the value. Kept whole: the
// name is decoded before any limit applies (TPartName::Judged).
std::string NameParameter(std::string_view paramName, std::string_view value, bool& limited, bool& conflicting) {
  std::string name = GetMimeNameParameter(paramName, value, &limited, &conflicting);
  if (name.empty()) {
    limited = false;
    name = GetHeaderParameter(paramName, value, ';', false);
  }
  return name;
}

// The name parameters a header line gave (the part's name is set from them
// by ReadMimePartHeader, the one writer of a TPartName).
struct TNameFound {
  std::string name;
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

void HandleHeaderLine(const std::string& line, TMimePartHeader& h, TNameFound& found, TFieldsSeen& seen) {
  static constexpr std::string_view kEncoding = "content-transfer-encoding:";
  static constexpr std::string_view kType = "content-type:";
  static constexpr std::string_view kDisposition = "content-disposition:";
  static constexpr std::string_view kId = "content-id:";
  const std::string_view v = line;
  if (StartsWithLowerNoCase(v, kEncoding)) {
    if (seen.encoding) return;
    seen.encoding = true;
    h.encoding = Short(LowerCase(Trim(v.substr(kEncoding.size()))));
  } else if (StartsWithLowerNoCase(v, kType)) {
    if (seen.type) return;
    seen.type = true;
    std::string_view rest = v.substr(kType.size());
    const std::string_view type = rest.substr(0, std::min(rest.size(), rest.find(';')));
    h.contentType = Short(LowerCase(Trim(type)));
    // The part's name is the one a mail reader shows: Content-Disposition's
    // filename wins over Content-Type's name, in whichever order they come,
    // so a harmless name in one field cannot hide the other's.
    if (!h.nameFromDisposition) {
      found.name = NameParameter("name", rest, found.limited, found.conflicting);
      found.fromDisposition = false;
      found.found = true;
    }
    h.boundary = GetHeaderParameter("boundary", rest, ';', false);
    if (h.boundary.empty() && h.contentType.starts_with("multipart/")) h.undecided = true;
    h.charset = Short(GetHeaderParameter("charset", rest, ';', false));
    h.extra[0] = line;
  } else if (StartsWithLowerNoCase(v, kDisposition)) {
    if (seen.disposition) return;
    seen.disposition = true;
    const std::string_view rest = v.substr(kDisposition.size());
    bool limited = false, conflicting = false;
    if (std::string name = NameParameter("filename", rest, limited, conflicting); !name.empty()) {
      found.name = std::move(name);
      found.limited = limited;
      found.conflicting = conflicting;
      found.fromDisposition = true;
      found.found = true;
      h.nameFromDisposition = true;
    }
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

TDelimiterKind DelimiterKind(std::string_view line, std::string_view boundary) {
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
    havePending = false;
    // Continuation lines join the current one.
    while (readOne(next)) {
      if (!next.empty() && (next[0] == ' ' || next[0] == '\t')) {
        current += ' ';
        current.append(next, 1);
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
    HandleHeaderLine(current, h, found, seen);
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
  std::vector<std::string> boundaries;  // the boundaries of the levels walked, innermost last

  // The next line to handle; false at the end of the file or once the
  // visitor is done.
  bool Next(std::string& into) { return !visitor.Done() && in.ReadLine(into); }
};

// True when line is a delimiter of a level that encloses the innermost one:
// as readers do, that ends the inner levels.
bool EnclosingDelimiter(const TPartWalk& w, const std::string& line) {
  for (size_t i = 0; i + 1 < w.boundaries.size(); ++i)
    if (DelimiterKind(line, w.boundaries[i]) != TDelimiterKind::None) return true;
  return false;
}

// One level of the walk (boundary empty: the top level). A delimiter is
// compared whole; a level whose boundary is never met leaves the walk
// undecided (its parts are what a reader cannot show as the walk sees
// them); a delimiter of an enclosing level ends the level, the line left
// to that level.
void WalkPartLevel(std::string boundary, TPartWalk& w, int depth) {
  if (!boundary.empty()) w.boundaries.push_back(boundary);
  bool met = false;              // a delimiter of this level was seen
  const auto leave = [&] {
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
          w.visitor.Line(w.line, TWalkLine::Body);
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
          w.visitor.Line(w.line, TWalkLine::Body);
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
          w.visitor.Line(w.line, TWalkLine::Body);
          continue;
        }
        w.inside = true;
        met = met || kind != TDelimiterKind::None;
        if (kind == TDelimiterKind::Closing) {
          w.visitor.Line(w.line, TWalkLine::Closing);
          leave();
          return;
        }
        w.visitor.Line(w.line, TWalkLine::Delimiter);
        headerFirstLine.clear();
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
    if (h.contentType == "message/rfc822") {
      TMimePartHeader attached;
      ReadPartHeaderLines(w.in, attached, "", true, &w.boundaries);
      part.headerText += attached.headerText;
      part.truncated = part.truncated || attached.truncated;
      part.attachedMessage = true;
      part.wrapperCharset = std::move(h.charset);
      h = std::move(attached);
    }
    part.contentType = std::move(h.contentType);
    part.charset = std::move(h.charset);
    part.name = std::move(h.fileName);
    part.nested = std::move(h.boundary);
    part.encoding = std::move(h.encoding);
    part.undecided = h.undecided;
    if (part.undecided || part.truncated) w.decided = false;
    if (w.options.boundaryFromBody && messageHeader && part.contentType.empty() && part.nested.empty() &&
        boundary.empty())
      w.searching = true;
    part.messageHeader = messageHeader;
    messageHeader = false;
    part.searching = w.searching;
    part.entered = !part.nested.empty() && depth < w.options.maxDepth;
    w.visitor.Part(part);
    if (part.entered) WalkPartLevel(part.nested, w, depth + 1);
  }
}

}  // namespace

bool WalkMessageParts(TMimeFileReader& in, TMessagePartVisitor& visitor, TPartWalkOptions options) {
  TPartWalk w{in, visitor, options};
  WalkPartLevel("", w, 0);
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
    std::string decoded = DecodeTransferEncoding(encoding, body);
    if (!cursorReached) {
      if (++skippedLines <= lineCursor) return;
      cursorReached = true;
    }
    if (!charset.empty() && HasHighByte(decoded)) {
      if (!converter) converter = std::make_unique<TCharsetConverter>(charset, "utf-8");
      converter->AppendConverted(decoded, collected);
    } else {
      collected += decoded;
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
