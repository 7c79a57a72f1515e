#include "foundation/MimeUnit.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <ctime>
#include <mutex>

#include "foundation/Base64.h"
#include "foundation/CharsetUnit.h"
#include "foundation/FileUnit.h"
#include "foundation/MimePartUnit.h"
#include "foundation/Numbers.h"
#include "foundation/StringUnit.h"
#include "platform/Clock.h"
#include "platform/DateTime.h"
#include "platform/CodePage.h"
#include "platform/FileSystem.h"
#include "platform/Mutex.h"

// ---------------------------------------------------------------------------
// UTF-8 and UTF-16

std::u16string Utf8ToWideText(std::string_view utf8) {
  std::u16string out;
  out.reserve(utf8.size());
  size_t i = 0;
  const size_t n = utf8.size();
  while (i < n) {
    unsigned b1 = static_cast<unsigned char>(utf8[i]);
    if (b1 < 0x80) {
      out += char16_t(b1);
      ++i;
    } else if (b1 & 0x20) {
      if (i + 2 >= n) break;
      unsigned b2 = static_cast<unsigned char>(utf8[i + 1]);
      unsigned b3 = static_cast<unsigned char>(utf8[i + 2]);
      out += char16_t(((b1 & 0x0F) << 12 | (b2 & 0x3F) << 6 | (b3 & 0x3F)) & 0xFFFF);
      i += 3;
    } else {
      if (i + 1 >= n) break;
      unsigned b2 = static_cast<unsigned char>(utf8[i + 1]);
      out += char16_t((b1 & 0x1F) << 6 | (b2 & 0x3F));
      i += 2;
    }
  }
  return out;
}

std::string WideTextToUtf8(std::u16string_view wide) {
  std::string out;
  out.reserve(wide.size() * 3);
  for (char16_t u : wide) {
    if (u < 0x80) {
      out += char(u);
    } else if (u < 0x800) {
      out += char(0xC0 | (u >> 6));
      out += char(0x80 | (u & 0x3F));
    } else {
      out += char(0xE0 | (u >> 12));
      out += char(0x80 | ((u >> 6) & 0x3F));
      out += char(0x80 | (u & 0x3F));
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Transfer encodings and encoded words

namespace {

constexpr char kUpperHexDigits[] = "0123456789ABCDEF";

}  // namespace

std::string DecodeTransferEncoding(TMimeTransferEncoding encoding, std::string_view line) {
  switch (encoding) {
    case mteBase64:
      return Base64DecodeText(line, false);
    case mteUUEncode:
      return Base64DecodeText(line, true);
    case mteQuotedPrintable:
      return QuotedPrintableDecode(line, false);
    default:
      break;
  }
  std::string out(line);
  out += "\r\n";
  return out;
}

std::string EncodeTransferEncoding(TMimeTransferEncoding encoding, std::string_view data) {
  if (encoding == mteBase64) {
    // Blanks instead of pads keep consecutive pieces one Base64 stream.
    std::string padded(data);
    padded.append((3 - padded.size() % 3) % 3, ' ');
    return Base64EncodeText(padded);
  }
  if (encoding == mteQuotedPrintable) return QuotedPrintableEncode(data, false);
  return std::string(data);
}

std::string QuotedPrintableEncode(std::string_view s, bool headerMode) {
  std::string out;
  out.reserve(s.size() + s.size() / 2);
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (headerMode && c == ' ') {
      out += '_';
    } else if (c == '=' || c == '?' || c >= 128 || c < 32 || (headerMode && c == '_')) {
      out += '=';
      out += kUpperHexDigits[c >> 4];
      out += kUpperHexDigits[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

std::string QuotedPrintableDecode(std::string_view s, bool underscoreToBlank) {
  std::string in(s);
  if (underscoreToBlank) {
    std::replace(in.begin(), in.end(), '_', ' ');
  } else {
    in += "\r\n";
  }
  // The text is handled from its end: rev holds what follows the current
  // position, reversed, so the bytes an "=" looks at are rev's last ones and
  // each step costs O(1).
  std::string rev;
  rev.reserve(in.size());
  for (size_t i = in.size(); i-- > 0;) {
    const char c = in[i];
    if (c != '=') {
      rev += c;
      continue;
    }
    const size_t left = rev.size();
    const char next = left > 0 ? rev[left - 1] : '\0';
    const char after = left > 1 ? rev[left - 2] : '\0';
    if (left == 0) {
      // "=" at the very end goes.
    } else if (next == '\r' && left > 1 && after == '\n') {
      rev.resize(left - 2);  // a soft line break
    } else if (next == '\r' || next == '\n') {
      rev.resize(left - std::min<size_t>(2, left));  // a lone CR or LF: "=" and two bytes go
    } else if (next == ' ') {
      rev += "\n\r";  // "=" before a blank becomes CR LF, the blank stays
    } else if (IsAsciiAlnum(next)) {
      const size_t take = std::min<size_t>(2, left);
      char digits[2] = {next, after};
      rev.resize(left - take);
      rev += char(HexTextToInt(std::string_view(digits, take)) & 0xFF);
    } else {
      rev += '=';
    }
  }
  return std::string(rev.rbegin(), rev.rend());
}

std::string EncodeHeaderWord(std::string_view text, std::string_view charset, TMimeTransferEncoding encoding) {
  std::string out = "=?";
  out += charset.empty() ? std::string_view("utf-8") : charset;
  out += '?';
  if (encoding == mteBase64) {
    out += "B?";
    out += Base64EncodeText(text);
  } else if (encoding == mteQuotedPrintable) {
    out += "Q?";
    out += QuotedPrintableEncode(text, true);
  } else {
    out += '?';
    out += text;
  }
  out += "?=";
  return out;
}

std::string EncodeHeaderIfNeeded(std::string_view value) {
  return HasHighByte(value) ? EncodeHeaderWord(value, "utf-8", mteBase64) : std::string(value);
}

std::string DecodeHeaderWords(std::string_view header, THeaderDecodeMode mode, bool convertRaw8Bit) {
  const std::string h = TrimWhiteSpaceRight(header);
  std::string result;
  // pos marks what is left of the header; words are passed over, never
  // erased, so the whole run stays linear.
  size_t pos = 0;
  for (;;) {
    const size_t start = h.find("=?", pos);
    if (start == std::string::npos) {
      std::string_view rest = std::string_view(h).substr(pos);
      if (convertRaw8Bit && HasHighByte(rest))
        result += ConvertCharset("", "utf-8//ignore", rest);
      else
        result += rest;
      return result;
    }
    const size_t q1 = h.find('?', start + 2);
    const size_t q2 = q1 == std::string::npos ? q1 : h.find('?', q1 + 1);
    const size_t q3 = q2 == std::string::npos ? q2 : h.find("?=", q2 + 1);
    if (q3 == std::string::npos) {
      // A malformed word ends the decoding; the rest stays as it is.
      result.append(h, pos, std::string::npos);
      return result;
    }
    const std::string_view prefix = std::string_view(h).substr(pos, start - pos);
    const std::string_view charset = std::string_view(h).substr(start + 2, q1 - start - 2);
    const std::string_view letter = std::string_view(h).substr(q1 + 1, q2 - q1 - 1);
    const std::string_view text = std::string_view(h).substr(q2 + 1, q3 - q2 - 1);
    pos = q3 + 2;
    std::string decoded;
    if (SameText(letter, "q"))
      decoded = QuotedPrintableDecode(text, true);
    else if (SameText(letter, "b"))
      decoded = Base64DecodeText(text, false);
    else
      decoded.assign(text);
    if (!charset.empty() && mode != hdmRaw) {
      decoded = ConvertCharset(charset, "utf-8", decoded);
      if (mode == hdmAnsi) decoded = platform::WideToAnsi(Utf8ToWideText(decoded));
    }
    if (result.empty() || prefix != " ") result += prefix;
    result += decoded;
  }
}

// ---------------------------------------------------------------------------
// Mail dates and the local time zone
//
// Offsets come from localtime_r's tm_gmtoff, so the zone database decides
// every change between standard and daylight time. Each date text carries
// the offset in force at the time it shows; only the installation's zone
// text (CachedTimeZoneText) is kept between refreshes.

namespace {

constexpr size_t kDateShortMax = 255;

// Seconds east of UTC in force at a Unix time; 0 when the C library cannot
// tell (a time far outside its range).
long OffsetAt(int64_t unixSeconds) {
  tm parts{};
  if (!platform::LocalTimeParts(unixSeconds, parts)) return 0;
  return parts.tm_gmtoff;
}

// Seconds east of UTC in force at a local wall time given as seconds since
// 1970-01-01 00:00 local. A wall time that occurs twice (the hour a zone
// turns back) takes the first, that is the offset before the change; one
// that never occurs (the hour a zone skips) takes the offset before the
// change too. A zone changes at most once within a day, so the offsets a day
// either side are the only candidates.
long OffsetAtLocal(int64_t localSeconds) {
  const long before = OffsetAt(localSeconds - 86400);
  const long after = OffsetAt(localSeconds + 86400);
  if (OffsetAt(localSeconds - before) == before) return before;
  if (OffsetAt(localSeconds - after) == after) return after;
  return before;
}

// Bias in minutes (UTC = local + bias) of an offset in seconds east of UTC.
int32_t BiasOfOffset(long offsetSeconds) { return int32_t(-offsetSeconds / 60); }

// "+hhmm" for a negative bias (east of UTC), "-hhmm" otherwise.
std::string ZoneTextOfBias(int32_t bias) {
  const int32_t a = bias < 0 ? -bias : bias;
  char text[16];
  std::snprintf(text, sizeof text, "%c%.2d%.2d", bias < 0 ? '+' : '-', int(a / 60 % 100), int(a % 60));
  return text;
}

// The wall time of a record as seconds since 1970-01-01 00:00 of the same
// clock; false when its date or time is not valid.
bool WallSecondsOf(const TSystemTime& time, int64_t& seconds) {
  platform::TDateTime day = 0;
  if (!platform::TryEncodeDate(time.year, time.month, time.day, day)) return false;
  if (time.hour < 0 || time.hour > 23 || time.minute < 0 || time.minute > 59 || time.second < 0 ||
      time.second > 59)
    return false;
  seconds = (int64_t(day) - int64_t(platform::kUnixEpochDays)) * 86400 + time.hour * 3600 +
            time.minute * 60 + time.second;
  return true;
}

TSystemTime SystemTimeOfTm(const tm& parts) {
  TSystemTime t;
  t.year = parts.tm_year + 1900;
  t.month = parts.tm_mon + 1;
  t.dayOfWeek = parts.tm_wday;
  t.day = parts.tm_mday;
  t.hour = parts.tm_hour;
  t.minute = parts.tm_min;
  t.second = parts.tm_sec;
  return t;
}

// Whole seconds of the clock's wall time, rounded down.
int64_t WallSecondsNow() {
  const int64_t us = platform::WallMicros();
  return us >= 0 ? us / 1000000 : -((-us + 999999) / 1000000);
}

platform::Mutex& ZoneCacheMutex() {
  static auto* mu = new platform::Mutex;
  return *mu;
}

std::string& ZoneCache() {
  static auto* text = new std::string;
  return *text;
}

}  // namespace

std::string FormatRfc822Date(const TSystemTime& time, bool omitZone, std::string_view zone) {
  std::string zoneText(zone.substr(0, std::min(zone.size(), kDateShortMax)));
  if (zoneText.empty()) {
    // The offset of the time shown, never one cached before a change
    // between standard and daylight time.
    int64_t wall = 0;
    zoneText = ZoneTextOfBias(WallSecondsOf(time, wall) ? BiasOfOffset(OffsetAtLocal(wall))
                                                        : GetLocalTimeZoneBias(0));
  }
  const std::string dayName(time.dayOfWeek >= 0 && time.dayOfWeek <= 6 ? DayShortNames[size_t(time.dayOfWeek)]
                                                                        : std::string_view());
  const std::string monthName(time.month >= 1 && time.month <= 12 ? MonthShortNames[size_t(time.month)]
                                                                   : std::string_view());
  char text[kDateShortMax + 160];
  const int n = std::snprintf(text, sizeof text, "%s, %.2d %s %d %.2d:%.2d:%.2d %s", dayName.c_str(), time.day,
                              monthName.c_str(), time.year, time.hour, time.minute, time.second,
                              zoneText.c_str());
  std::string out(text, n > 0 ? std::min(size_t(n), sizeof text - 1) : 0);
  if (omitZone) {
    const size_t blank = out.rfind(' ');
    if (blank != std::string::npos) out.erase(blank);
  }
  return out;
}

std::string Rfc822DateNow(bool omitZone, bool gmt) {
  const int64_t now = WallSecondsNow();
  tm parts{};
  if (gmt) {
    if (!platform::UtcTimeParts(now, parts)) return {};
    return FormatRfc822Date(SystemTimeOfTm(parts), false, "GMT");
  }
  // The offset comes with the same conversion as the time it belongs to.
  if (!platform::LocalTimeParts(now, parts)) return {};
  return FormatRfc822Date(SystemTimeOfTm(parts), omitZone, ZoneTextOfBias(BiasOfOffset(parts.tm_gmtoff)));
}

std::string Rfc822DateOf(bool omitZone, platform::TDateTime dateTime) {
  const platform::DateParts d = platform::DecodeDateTime(dateTime);
  TSystemTime t;
  t.year = d.year;
  t.month = d.month;
  t.dayOfWeek = d.dayOfWeek - 1;
  t.day = d.day;
  t.hour = d.hour;
  t.minute = d.minute;
  t.second = d.second;
  t.milliseconds = d.msec;
  // An empty zone: the offset in force at dateTime, not the cached text.
  return FormatRfc822Date(t, omitZone, {});
}

std::string GetTimeZoneText() { return ZoneTextOfBias(GetLocalTimeZoneBias(0)); }

std::string CachedTimeZoneText() {
  std::lock_guard<platform::Mutex> g(ZoneCacheMutex());
  if (ZoneCache().empty()) ZoneCache() = GetTimeZoneText();
  return ZoneCache();
}

void RefreshTimeZoneTextCache() {
  std::string text = GetTimeZoneText();
  std::lock_guard<platform::Mutex> g(ZoneCacheMutex());
  ZoneCache() = text;
}

int32_t GetLocalTimeZoneBias(platform::TDosDateTime dosDateTime) {
  if (dosDateTime != 0) {
    if (auto value = platform::DosToDateTime(dosDateTime)) {
      // The offset at the last second of the stamp's day: a day on which
      // the zone changes counts as changed, in either hemisphere.
      platform::DateParts d = platform::DecodeDateTime(*value);
      tm parts{};
      parts.tm_year = d.year - 1900;
      parts.tm_mon = d.month - 1;
      parts.tm_mday = d.day;
      parts.tm_hour = 23;
      parts.tm_min = 59;
      parts.tm_sec = 59;
      parts.tm_isdst = -1;
      if (platform::LocalPartsToUnix(parts) != -1) return BiasOfOffset(parts.tm_gmtoff);
    }
  }
  return BiasOfOffset(OffsetAt(WallSecondsNow()));
}

double GetTimeZoneBiasDays(platform::TDosDateTime dosDateTime) {
  return GetLocalTimeZoneBias(dosDateTime) / 1440.0;
}

int NthWeekdayOfMonth(int year, int month, int dayOfWeek, int n) {
  platform::TDateTime first = 0;
  if (dayOfWeek < 0 || dayOfWeek > 6 || !platform::TryEncodeDate(year, month, 1, first)) return 0;
  // Day 0 of the day count, 1899-12-30, was a Saturday.
  const int firstDow = int(((int64_t(first) + 6) % 7 + 7) % 7);
  const int firstDay = 1 + (dayOfWeek - firstDow + 7) % 7;
  const int weeks = std::clamp(n, 1, 5) - 1;
  int day = firstDay + 7 * weeks;
  if (day > platform::DaysInMonth(year, month)) day -= 7;
  return day;
}

int MonthNumberFromName(std::string_view name) {
  name = name.substr(0, std::min(name.size(), kDateShortMax));
  for (size_t m = 1; m <= 12; ++m)
    if (SameText(name, MonthShortNames[m])) return int(m);
  return 1;
}

// ---------------------------------------------------------------------------
// Header fields and addresses

namespace {

constexpr size_t kShortStringMax = 255;
constexpr int kHeaderMaxLines = 2048;
constexpr size_t kHeaderMaxChars = 65535;

std::string_view ShortView(std::string_view s) { return s.substr(0, std::min(s.size(), kShortStringMax)); }

// Lines of a message file: split at LF, a CR before the LF removed. A line
// longer than the header limit is handed back cut there, unread beyond (the
// scan stops at it). The first read is small, each further one twice the
// last: a header scan mostly ends in the file's first bytes.
class TFileLineReader {
public:
  bool Open(const platform::ReadOnlyPath& name) { return own_.OpenRead(name) == 0; }
  // Reads from a file the caller opened, from where it stands.
  void Use(platform::File& file) { file_ = &file; }
  bool Next(std::string& line) {
    line.clear();
    bool any = false;
    for (;;) {
      if (pos_ == size_) {
        if (eof_) return any;
        size_t got = 0;
        if (file_->Read(buffer_, readSize_, got) != 0 || got == 0) {
          eof_ = true;
          return any;
        }
        readSize_ = std::min(readSize_ * 2, sizeof buffer_);
        pos_ = 0;
        size_ = got;
      }
      any = true;
      const char* start = buffer_ + pos_;
      const char* lf = static_cast<const char*>(std::memchr(start, '\n', size_ - pos_));
      const size_t n = lf ? size_t(lf - start) : size_ - pos_;
      const size_t take = std::min(n, kHeaderMaxChars + 1 - line.size());
      line.append(start, take);
      pos_ += take;
      if (line.size() > kHeaderMaxChars) return true;  // too long: the caller stops here
      if (lf) {
        ++pos_;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return true;
      }
    }
  }

private:
  platform::File own_;
  platform::File* file_ = &own_;
  char buffer_[65536];
  size_t readSize_ = 512;
  size_t pos_ = 0;
  size_t size_ = 0;
  bool eof_ = false;
};

// Lines of a header text: split at LF, trailing blanks, tabs and CR removed.
class TTextLineReader {
public:
  explicit TTextLineReader(std::string_view text) : text_(text) {}
  bool Next(std::string& line) {
    if (pos_ > text_.size()) return false;
    size_t lf = text_.find('\n', pos_);
    if (lf == std::string_view::npos) lf = text_.size();
    std::string_view piece = text_.substr(pos_, lf - pos_);
    while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t' || piece.back() == '\r'))
      piece.remove_suffix(1);
    line.assign(piece);
    pos_ = lf + 1;
    return true;
  }

private:
  std::string_view text_;
  size_t pos_ = 0;
};

// Lines of a message file's bytes already in memory, exactly as
// TFileLineReader reads them from the file.
class TBytesLineReader {
public:
  explicit TBytesLineReader(std::string_view bytes) : bytes_(bytes) {}
  bool Next(std::string& line) {
    line.clear();
    if (pos_ >= bytes_.size()) return false;
    const size_t lf = bytes_.find('\n', pos_);
    const size_t n = (lf == std::string_view::npos ? bytes_.size() : lf) - pos_;
    line.assign(bytes_.substr(pos_, std::min(n, kHeaderMaxChars + 1)));
    pos_ += line.size();
    if (line.size() > kHeaderMaxChars) return true;  // too long: the caller stops here
    if (lf != std::string_view::npos) {
      ++pos_;
      if (!line.empty() && line.back() == '\r') line.pop_back();
    }
    return true;
  }

private:
  std::string_view bytes_;
  size_t pos_ = 0;
};

bool StartsWithLower(const std::string& line, const std::string& lowerPrefix) {
  if (line.size() < lowerPrefix.size()) return false;
  for (size_t i = 0; i < lowerPrefix.size(); ++i)
    if (AsciiLowerChar(line[i]) != lowerPrefix[i]) return false;
  return true;
}

template <typename Reader>
std::string ScanHeaderLines(Reader& reader, const std::string& name, const std::string& startAfter,
                            THeaderFieldMode mode, bool& found) {
  size_t chars = 0;
  int lines = 0;
  auto read = [&](std::string& line) {
    if (!reader.Next(line)) return false;
    chars += line.size();
    return ++lines <= kHeaderMaxLines && chars <= kHeaderMaxChars && !line.empty();
  };
  std::string result;
  int count = 0;
  bool started = startAfter.empty();
  std::string line;
  bool have = read(line);
  while (have) {
    if (!started) {
      started = StartsWithLower(line, startAfter);
      have = read(line);
      continue;
    }
    if (!StartsWithLower(line, name)) {
      have = read(line);
      continue;
    }
    found = true;
    const std::string written = line.substr(0, name.size());
    std::string value = line.substr(name.size());
    if (mode == hfmAllRaw) value += "\r\n";
    while ((have = read(line)) && (line[0] == ' ' || line[0] == '\t')) {
      if (mode == hfmAllRaw) {
        value += line;
        value += "\r\n";
      } else {
        value += ' ';
        value.append(line, 1);
      }
    }
    switch (mode) {
      case hfmFirst:
        return TrimWhiteSpace(value);
      case hfmLast:
        result = TrimWhiteSpace(value);
        break;
      case hfmAllRaw:
        result += written;
        result += value;
        result += '\xFF';
        break;
      case hfmCount:
        ++count;
        break;
    }
  }
  return mode == hfmCount ? std::to_string(count) : result;
}

}  // namespace

std::string ReadHeaderField(const platform::ReadOnlyPath& fileName, std::string_view headerName, bool& found,
                            THeaderFieldMode mode, std::string_view startAfter, std::string_view headerText) {
  found = false;
  const std::string name = LowerCase(Trim(headerName));
  const std::string after = LowerCase(Trim(startAfter));
  if (!headerText.empty()) {
    TTextLineReader reader(headerText);
    return ScanHeaderLines(reader, name, after, mode, found);
  }
  if (fileName.Empty()) return {};
  // Its buffer is left unfilled: only what a read put there is looked at.
  auto reader = std::make_unique_for_overwrite<TFileLineReader>();
  if (!reader->Open(fileName)) return mode == hfmCount ? "0" : "";
  return ScanHeaderLines(*reader, name, after, mode, found);
}

std::string ReadHeaderFieldOfMessage(std::string_view message, std::string_view headerName, bool& found,
                                     THeaderFieldMode mode) {
  found = false;
  TBytesLineReader reader(message);
  return ScanHeaderLines(reader, LowerCase(Trim(headerName)), std::string(), mode, found);
}

std::vector<std::string_view> RawHeaderOccurrences(std::string_view all) {
  std::vector<std::string_view> out;
  for (size_t at = 0; at < all.size();) {
    const size_t end = all.find("\r\n\xFF", at);
    if (end == std::string_view::npos) break;
    out.push_back(all.substr(at, end + 2 - at));
    at = end + 3;
  }
  return out;
}

std::string GetHeaderFromFile(const platform::ReadOnlyPath& fileName, std::string_view headerName) {
  bool found = false;
  return ReadHeaderField(fileName, headerName, found, hfmFirst, {}, {});
}

std::string GetHeaderFromOpenFile(platform::File& file, std::string_view headerName) {
  bool found = false;
  // Its buffer is left unfilled: only what a read put there is looked at.
  auto reader = std::make_unique_for_overwrite<TFileLineReader>();
  reader->Use(file);
  return ScanHeaderLines(*reader, LowerCase(Trim(headerName)), std::string(), hfmFirst, found);
}

std::string GetHeaderField(const platform::ReadOnlyPath& fileName, std::string_view headerName, THeaderFieldMode mode,
                           std::string_view startAfter, std::string_view headerText) {
  bool found = false;
  return ReadHeaderField(fileName, headerName, found, mode, startAfter, headerText);
}

std::string GetHeaderFromText(std::string_view headerText, std::string_view headerName) {
  bool found = false;
  return ReadHeaderField({}, headerName, found, hfmFirst, {}, headerText);
}

std::string GetMessageCharset(const platform::ReadOnlyPath& fileName) {
  // Its parameter read by the field's grammar.
  // not a part's structure: the charset of the message's text.
  const std::string type = GetHeaderFromFile(fileName, "Content-Type: ");
  std::string charset = Trim(ReadStructuredField(type, true).Parameter("charset", false).value);
  if (!charset.empty()) return charset;
  const std::string subject = GetHeaderFromFile(fileName, "Subject: ");
  if (subject.find("=?") == std::string::npos) return {};
  // Between the first and the second "?" of the value (one exists: "=?").
  const size_t first = subject.find('?');
  const size_t second = subject.find('?', first + 1);
  return subject.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
}

std::string FoldHeaderValue(std::string_view v) {
  std::string out;
  out.reserve(v.size() + 8);
  bool hasText = false;  // out holds a byte other than a blank or tab
  for (size_t start = 0; start <= v.size();) {
    size_t end = v.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = v.size();
    std::string line;
    line.reserve(end - start);
    bool lineHasText = false;
    for (size_t i = start; i < end; ++i) {
      const char c = v[i];
      if (c == '\0') continue;
      line += c;
      if (c != ' ' && c != '\t') lineHasText = true;
    }
    if (start == 0 || !hasText) {
      out += line;  // the first line, or what stands before the first text
    } else if (lineHasText) {
      out += "\r\n";
      if (line[0] != ' ' && line[0] != '\t') out += '\t';
      out += line;
    }
    hasText = hasText || lineHasText;
    if (end == v.size()) break;
    start = end + (v[end] == '\r' && end + 1 < v.size() && v[end + 1] == '\n' ? 2 : 1);
  }
  return out;
}

bool IsHeaderFieldName(std::string_view name) {
  if (name.empty()) return false;
  for (const char c : name) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 33 || b > 126 || c == ':') return false;
  }
  return true;
}

namespace {

// Text for an error message: printable ASCII as it is, other bytes as \xNN,
// cut after 80 bytes of the text.
std::string ShownHeaderText(std::string_view text) {
  constexpr size_t kShownMax = 80;
  std::string out;
  for (size_t i = 0; i < text.size() && i < kShownMax; ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b >= 32 && b < 127) {
      out += char(b);
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", b);
      out += hex;
    }
  }
  if (text.size() > kShownMax) out += "...";
  return out;
}

void RequireHeaderFieldName(std::string_view name, std::string_view whole) {
  if (name.empty())
    throw EHeaderField("\"" + ShownHeaderText(whole) + "\" is no header field: the name before its colon is empty");
  if (!IsHeaderFieldName(name))
    throw EHeaderField("\"" + ShownHeaderText(whole) + "\" is no header field: the name \"" + ShownHeaderText(name) +
                       "\" may hold only printable characters, no blank, control byte or colon");
}

}  // namespace

THeaderFieldLine HeaderFieldLine(std::string_view name, std::string_view value) {
  RequireHeaderFieldName(name, name);
  std::string text;
  text.reserve(name.size() + value.size() + 8);
  text += name;
  text += ": ";
  text += FoldHeaderValue(value);
  text += "\r\n";
  return THeaderFieldLine(std::move(text), name.size());
}

THeaderFieldLine HeaderFieldLineFromText(std::string_view field) {
  const size_t colon = field.find(':');
  if (colon == std::string_view::npos)
    throw EHeaderField("\"" + ShownHeaderText(field) +
                       "\" is no header field: a field is a name, a colon and a value");
  RequireHeaderFieldName(field.substr(0, colon), field);
  return HeaderFieldLine(field.substr(0, colon), Trim(field.substr(colon + 1)));
}

void THeaderBlock::AddWithin(const THeaderFieldLine& line, size_t limit) {
  const size_t lineSize = line.text_.size() - 2;  // without its CR LF
  if (text_.size() + lineSize <= limit) {
    text_ += line.text_;
    return;
  }
  // Room for the name, the colon, the blank and one byte of the value.
  if (text_.size() > limit || limit - text_.size() < line.nameSize_ + 3) return;
  // Trim keeps the colon, so the cut line still starts with its whole name.
  text_ += Trim(std::string_view(line.text_).substr(0, limit - text_.size()));
  text_ += "\r\n";
}

TMimeComposer::TMimeComposer(const THeaderBlock& head, size_t reserve) {
  text_.reserve(std::max(reserve, head.Text().size() + 2));
  text_ += head.Text();
  text_ += "\r\n";
}

void TMimeComposer::Delimiter(std::string_view boundary) {
  if (boundary.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
    throw Exception("A MIME boundary holds a line break or NUL character");
  text_ += "--";
  text_ += boundary;
}

void TMimeComposer::Part(std::string_view boundary, const THeaderBlock& head) {
  Delimiter(boundary);
  text_ += "\r\n";
  text_ += head.Text();
  text_ += "\r\n";
}

void TMimeComposer::PartsEnd(std::string_view boundary) {
  Delimiter(boundary);
  text_ += "--\r\n";
}

SMTPData& SMTPData::operator+=(const SMTPData& more) {
  if (AtLineStart() && !more.madeAtLineStart_ && !more.text_.empty() && more.text_[0] == '.') text_ += '.';
  if (text_.empty()) madeAtLineStart_ = true;  // a first dot of more was taken at this start
  text_ += more.text_;
  return *this;
}

SMTPData& SMTPData::AddStuffedText(std::string_view line) {
  const SMTPData piece = SMTPDataText(line, false);
  // Its first line alone a ".": that would end the data.
  if (piece.text_ == "." || piece.text_.starts_with(".\r\n")) text_ += '.';
  text_ += piece.text_;
  return *this;
}

SMTPData& SMTPData::AddStuffedLine(std::string_view line) { return AddStuffedText(line).EndLine(); }

SMTPData& SMTPData::EndLine() {
  text_ += "\r\n";
  return *this;
}

SMTPData SMTPDataText(std::string_view text, bool atLineStart) {
  std::string out;
  out.reserve(text.size() + text.size() / 32 + 4);
  bool lineStart = atLineStart;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') {
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out += "\r\n";
      lineStart = true;
      continue;
    }
    if (lineStart && c == '.') out += '.';
    out += c;
    lineStart = false;
  }
  return SMTPData(std::move(out), atLineStart);
}

std::string FindHeaderLineValue(std::string_view text, std::string_view name) {
  name = ShortView(name);
  if (name.empty()) return {};
  const std::string lowerText = LowerCase(text);
  const size_t at = lowerText.find(LowerCase(name));
  if (at == std::string::npos) return {};
  const size_t from = at + name.size() - 1;
  const size_t lf = text.find('\n', from);
  if (lf == std::string_view::npos) return {};  // an unterminated line gives nothing
  return Trim(text.substr(from, lf - from));
}

void FoldLongLine(std::string& s, char foldChar, int width) {
  if (width < 1 || s.size() <= size_t(width)) return;
  // Built in one pass: out holds the final text up to i, the rest of s
  // follows unchanged, and cut is a position in that combined text.
  std::string out;
  out.reserve(s.size() + s.size() / size_t(width) * 2 + 4);
  size_t i = 0;
  size_t cut = size_t(width) - 1;
  for (;;) {
    const size_t total = out.size() + (s.size() - i);
    if (cut >= total) break;
    const size_t from = i + (std::max(cut, out.size()) - out.size());
    const size_t blank = s.find(' ', from);
    if (blank == std::string::npos) break;
    out.append(s, i, blank - i);
    const size_t cr = out.size();
    out += "\r\n";
    out += foldChar;
    i = blank + 1;
    cut = cr + size_t(width);
  }
  out.append(s, i, std::string::npos);
  s = std::move(out);
}

// ---------------------------------------------------------------------------
// Rewriting the header of a message file

namespace {

constexpr size_t kCopyBlockSize = 65535;

// The header of a file of size bytes starting with data (which holds at
// least min(size, kHeaderMaxChars + 3) bytes). Returns the header length.
size_t FindHeaderBlockEnd(std::string_view data, THeaderBlockEnd& endKind, size_t& emptyLineSize) {
  emptyLineSize = 0;
  size_t lineStart = 0;
  for (int lineNo = 1;; ++lineNo) {
    if (lineNo > 1) {
      const std::string_view rest = data.substr(lineStart);
      if (rest.starts_with("\n") || rest.starts_with("\r\n")) {
        endKind = hbeEmptyLine;
        emptyLineSize = rest[0] == '\n' ? 1 : 2;
        return lineStart;
      }
      if (rest == "." || rest == ".\r" || rest.starts_with(".\n") || rest.starts_with(".\r\n")) {
        endKind = hbeDotLine;
        return lineStart;
      }
      if (lineNo > kHeaderMaxLines) {
        endKind = hbeLineLimit;
        return lineStart;
      }
    }
    if (lineStart >= kHeaderMaxChars) {
      endKind = hbeByteLimit;
      return kHeaderMaxChars;
    }
    const size_t limit = std::min(data.size(), kHeaderMaxChars);
    const size_t lf = data.substr(0, limit).find('\n', lineStart);
    if (lf == std::string_view::npos) {
      endKind = data.size() > kHeaderMaxChars ? hbeByteLimit : hbeEndOfFile;
      return limit;
    }
    lineStart = lf + 1;
    if (lineStart == data.size()) {
      endKind = hbeEndOfFile;
      return lineStart;
    }
  }
}

// The name of the rewritten file: targetFile when given, else sourceFile
// with its own extension once more. Empty when that would be the source.
std::string RewriteResultName(const std::string& sourceFile, const std::string& targetFile) {
  if (!targetFile.empty()) return std::string(ShortView(targetFile));
  const std::string source(ShortView(sourceFile));
  const size_t sep = source.find_last_of("\\/");
  const size_t dot = source.rfind('.');
  if (dot == std::string::npos || (sep != std::string::npos && dot < sep)) return {};
  return std::string(ShortView(source + source.substr(dot)));
}

// The result name, empty when it names the source itself (the source is
// read while the result is written).
std::string CheckedResultName(const std::string& sourceFile, const std::string& targetFile) {
  std::string name = RewriteResultName(sourceFile, targetFile);
  return name == ShortView(sourceFile) ? std::string() : name;
}

// A value as it goes into a header line: trimmed, then through the one
// header writer.
std::string HeaderLineValue(std::string_view value) { return FoldHeaderValue(TrimWhiteSpace(value)); }

}  // namespace

namespace {

// The first header read; each further read is twice the last, so a long
// header costs few reads and a short one reads little more than itself.
constexpr size_t kHeaderFirstRead = 512;

// Reads the header block from the start of an open file, only as far as
// needed to tell where it ends (at most kHeaderMaxChars + 3 bytes: the
// three past the limit tell whether the line at the limit ends it). data
// keeps every byte read, the file stands after them. Returns the header
// length, the same as FindHeaderBlockEnd gives for the whole file: a stop
// before the end of the file is taken only with three bytes read past it,
// as many as any of its tests looks at.
size_t ReadHeaderBlockFrom(platform::File& file, std::string& data, THeaderBlockEnd& endKind,
                           size_t& emptyLineSize) {
  constexpr size_t kMost = kHeaderMaxChars + 3;
  data.clear();
  size_t block = kHeaderFirstRead;
  for (;;) {
    const size_t have = data.size();
    data.resize(have + std::min(block, kMost - have));
    size_t got = 0;
    const bool more = file.Read(data.data() + have, data.size() - have, got) == 0 && got != 0;
    data.resize(have + got);
    const size_t end = FindHeaderBlockEnd(data, endKind, emptyLineSize);
    if (!more || data.size() >= kMost) return end;
    if ((endKind == hbeEmptyLine || endKind == hbeDotLine || endKind == hbeLineLimit) && end + 3 <= data.size())
      return end;
    block *= 2;
  }
}

// Copies the rest of in (from where it stands) to out after the bytes
// already read from it.
bool CopyRestOfFile(platform::File& in, platform::File& out) {
  // Left unfilled: only the bytes a read put there are written.
  const std::unique_ptr<char[]> block = std::make_unique_for_overwrite<char[]>(kCopyBlockSize);
  for (;;) {
    size_t got = 0;
    if (in.Read(block.get(), kCopyBlockSize, got) != 0) return false;
    if (got == 0) return true;
    if (out.Write(block.get(), got) != 0) return false;
  }
}

// Closes out and keeps it when everything went; a short copy is not left
// behind as if it were the message.
bool FinishRewrittenFile(platform::File& out, const std::string& target, bool ok) {
  if (ok) ok = out.Close() == 0;
  if (!ok) {
    out.Close();
    platform::DeleteFile(target, false);
  }
  return ok;
}

// A message file opened for a header rewrite, its header read.
struct THeaderOfOpenFile {
  platform::File file;
  std::string data;  // every byte read, the header first
  size_t headerSize = 0;
  THeaderBlockEnd endKind = hbeEndOfFile;
  size_t emptyLineSize = 0;
};

bool OpenAndReadHeader(const std::string& fileName, THeaderOfOpenFile& source) {
  if (source.file.Open(ShortView(fileName), false, platform::FileAccess::Read, platform::FileCreate::OpenExisting) !=
      0)
    return false;
  source.headerSize = ReadHeaderBlockFrom(source.file, source.data, source.endKind, source.emptyLineSize);
  return true;
}

// Writes head and the rest of in after its header to out, from the bytes
// already read (data, the header's headerSize bytes first) and the open
// file: the empty line that really ended the header is skipped and written
// anew; a header that ended otherwise is followed by the source's next byte
// directly.
bool WriteHeadAndRest(platform::File& in, std::string_view data, size_t headerSize, THeaderBlockEnd endKind,
                      size_t emptyLineSize, std::string head, platform::File& out) {
  size_t copyFrom = headerSize;
  if (endKind == hbeEmptyLine) {
    head += "\r\n";
    copyFrom += emptyLineSize;
  }
  const std::string_view read = data.substr(std::min(copyFrom, data.size()));
  return out.Write(head.data(), head.size()) == 0 && (read.empty() || out.Write(read.data(), read.size()) == 0) &&
         CopyRestOfFile(in, out);
}

// WriteHeadAndRest into the new file resultName.
bool WriteRewrittenMessage(THeaderOfOpenFile& source, const std::string& resultName, std::string head,
                           std::string& resultFile) {
  const std::string target(ShortView(resultName));
  platform::File out;
  if (out.Open(target, false, platform::FileAccess::Write, platform::FileCreate::CreateOrTruncate) != 0)
    return false;
  const bool ok = WriteHeadAndRest(source.file, source.data, source.headerSize, source.endKind,
                                   source.emptyLineSize, std::move(head), out);
  if (!FinishRewrittenFile(out, target, ok)) return false;
  resultFile = resultName;
  return true;
}

}  // namespace

bool ReadHeaderBlockOfFile(const std::string& fileName, std::string& header, THeaderBlockEnd& endKind,
                           size_t& emptyLineSize) {
  header.clear();
  endKind = hbeEndOfFile;
  emptyLineSize = 0;
  THeaderOfOpenFile source;
  if (!OpenAndReadHeader(fileName, source)) return false;
  header = source.data.substr(0, source.headerSize);
  endKind = source.endKind;
  emptyLineSize = source.emptyLineSize;
  return true;
}

bool ReadHeaderBlockOfFile(const std::string& fileName, std::string& header) {
  THeaderBlockEnd endKind = hbeEndOfFile;
  size_t emptyLineSize = 0;
  return ReadHeaderBlockOfFile(fileName, header, endKind, emptyLineSize);
}

bool ReadHeaderBlockOfFile(const platform::ReadOnlyPath& fileName, std::string& header) {
  header.clear();
  THeaderOfOpenFile source;
  if (source.file.OpenRead(fileName) != 0) return false;
  THeaderBlockEnd endKind = hbeEndOfFile;
  size_t emptyLineSize = 0;
  source.headerSize = ReadHeaderBlockFrom(source.file, source.data, endKind, emptyLineSize);
  header = source.data.substr(0, source.headerSize);
  return true;
}

bool WriteFileWithNewHead(const std::string& sourceName, const std::string& targetName, int64_t copyFrom,
                          std::string_view head) {
  const std::string target(ShortView(targetName));
  platform::File out;
  if (out.Open(target, false, platform::FileAccess::Write, platform::FileCreate::CreateOrTruncate) != 0)
    return false;
  bool ok = out.Write(head.data(), head.size()) == 0;
  platform::File in;
  const bool opened =
      in.Open(ShortView(sourceName), false, platform::FileAccess::Read, platform::FileCreate::OpenExisting) == 0;
  if (!opened) {
    if (!ok) platform::DeleteFile(target, false);
    return false;
  }
  if (ok && copyFrom > 0) ok = in.Seek(copyFrom) == 0;
  if (ok) ok = CopyRestOfFile(in, out);
  return FinishRewrittenFile(out, target, ok);
}

bool AddHeaderToMessageFile(const std::string& sourceFile, std::string_view headerName, std::string_view value,
                            const std::string& targetFile, bool atTop, std::string& resultFile) {
  resultFile.clear();
  THeaderOfOpenFile source;
  if (!OpenAndReadHeader(sourceFile, source)) return false;
  const std::string header = source.data.substr(0, source.headerSize);
  const std::string resultName = CheckedResultName(sourceFile, targetFile);
  if (resultName.empty()) return false;  // never written over the source
  const std::string line = std::string(headerName) + HeaderLineValue(value) + "\r\n";
  std::string head;
  if (atTop) {
    head = line + header;
  } else {
    head = header;
    // A last line the file ended without a line break gets one first.
    if (!head.empty() && head.back() != '\n' && source.endKind == hbeEndOfFile) head += "\r\n";
    head += line;
  }
  return WriteRewrittenMessage(source, resultName, std::move(head), resultFile);
}

void AddHeaderToMessageText(std::string_view message, const std::string& sourceFile, std::string_view headerName,
                            std::string_view value, const std::string& targetFile, std::string& resultFile) {
  resultFile.clear();
  // The header as ReadHeaderBlockOfFile finds it in the file's first bytes.
  THeaderBlockEnd endKind = hbeEndOfFile;
  size_t emptyLineSize = 0;
  const size_t headerSize =
      FindHeaderBlockEnd(message.substr(0, std::min(message.size(), kHeaderMaxChars + 3)), endKind, emptyLineSize);
  const std::string resultName = CheckedResultName(sourceFile, targetFile);
  if (resultName.empty()) return;  // never written over the source
  std::string head = std::string(headerName) + HeaderLineValue(value) + "\r\n";
  head.append(message.substr(0, headerSize));
  size_t copyFrom = headerSize;
  if (endKind == hbeEmptyLine) {
    head += "\r\n";
    copyFrom += emptyLineSize;
  }
  const std::string target(ShortView(resultName));
  platform::File out;
  if (out.Open(target, false, platform::FileAccess::Write, platform::FileCreate::CreateOrTruncate) != 0) return;
  const std::string_view rest = message.substr(std::min(copyFrom, message.size()));
  bool ok = out.Write(head.data(), head.size()) == 0 && (rest.empty() || out.Write(rest.data(), rest.size()) == 0);
  ok = out.Close() == 0 && ok;
  if (!ok) {
    // A short copy is not left behind as if it were the message.
    platform::DeleteFile(target, false);
    return;
  }
  resultFile = resultName;
}

namespace {

// Replaces, removes or adds the first occurrence of one field in header.
// The cost is linear in the header, which holds at most 65535 bytes.
void SetOneHeaderField(std::string& header, const std::string& name, std::string_view line, bool addIfMissing,
                       bool deleteOnly) {
  if (name.empty()) return;  // no field has an empty name
  size_t start = std::string::npos;
  // The first field of the name, case aside wherever it stands: the one a
  // field reader finds first.
  if (SameText(std::string_view(header).substr(0, name.size()), name)) {
    start = 0;
  } else {
    const size_t at = LowerCase(header).find("\n" + LowerCase(name));
    if (at != std::string::npos) start = at + 1;
  }
  if (start == std::string::npos) {
    if (!addIfMissing) return;
    if (!header.empty() && header.back() != '\n') header += "\r\n";
    header += line;
    return;
  }
  size_t end = start;
  for (;;) {
    const size_t lf = header.find('\n', end);
    end = lf == std::string::npos ? header.size() : lf + 1;
    if (end >= header.size() || (header[end] != ' ' && header[end] != '\t')) break;
  }
  header.replace(start, end - start, deleteOnly ? std::string_view() : line);
}

}  // namespace

bool SetHeaderInMessageFile(const std::string& sourceFile, std::string_view headerName, std::string_view value,
                            bool addIfMissing, const std::string& targetFile, bool deleteOnly, bool nameIsMask,
                            std::string& resultFile) {
  resultFile.clear();
  THeaderOfOpenFile source;
  if (!OpenAndReadHeader(sourceFile, source)) return false;
  std::string header = source.data.substr(0, source.headerSize);
  const std::string resultName = CheckedResultName(sourceFile, targetFile);
  if (resultName.empty()) return false;  // never written over the source
  const std::string trimmedName = Trim(headerName);
  const std::string fieldValue = HeaderLineValue(value);
  if (!nameIsMask) {
    SetOneHeaderField(header, trimmedName, std::string(headerName) + fieldValue + "\r\n", addIfMissing, deleteOnly);
  } else {
    std::vector<std::string> names;
    for (size_t pos = 0; pos < header.size();) {
      size_t lf = header.find('\n', pos);
      if (lf == std::string::npos) lf = header.size();
      const std::string_view line = std::string_view(header).substr(pos, lf - pos);
      pos = lf + 1;
      if (line.empty() || line[0] == ' ' || line[0] == '\t') continue;
      const std::string name = Trim(line.substr(0, line.find(':'))) + ":";
      if (WildcardMatch(name, trimmedName)) names.push_back(name);
    }
    for (const std::string& name : names)
      SetOneHeaderField(header, name, name + fieldValue + "\r\n", addIfMissing, deleteOnly);
  }
  return WriteRewrittenMessage(source, resultName, std::move(header), resultFile);
}

bool SetHeaderInOpenMessage(platform::File& source, std::string_view headerName, std::string_view value,
                            bool addIfMissing, platform::File& target) {
  std::string data;
  THeaderBlockEnd endKind = hbeEndOfFile;
  size_t emptyLineSize = 0;
  const size_t headerSize = ReadHeaderBlockFrom(source, data, endKind, emptyLineSize);
  std::string header = data.substr(0, headerSize);
  SetOneHeaderField(header, Trim(headerName), std::string(headerName) + HeaderLineValue(value) + "\r\n",
                    addIfMissing, false);
  return WriteHeadAndRest(source, data, headerSize, endKind, emptyLineSize, std::move(header), target);
}

std::string SetHeaderInMessageText(std::string_view message, std::string_view headerName, std::string_view value,
                                   bool addIfMissing) {
  // The header as ReadHeaderBlockOfFile finds it in the file's first bytes.
  THeaderBlockEnd endKind = hbeEndOfFile;
  size_t emptyLineSize = 0;
  const size_t headerSize =
      FindHeaderBlockEnd(message.substr(0, std::min(message.size(), kHeaderMaxChars + 3)), endKind, emptyLineSize);
  std::string out;
  out.reserve(message.size() + headerName.size() + value.size() + 4);
  out.append(message.substr(0, headerSize));
  SetOneHeaderField(out, Trim(headerName), std::string(headerName) + HeaderLineValue(value) + "\r\n", addIfMissing,
                    false);
  size_t copyFrom = headerSize;
  if (endKind == hbeEmptyLine) {
    out += "\r\n";
    copyFrom += emptyLineSize;
  }
  out.append(message.substr(std::min(copyFrom, message.size())));
  return out;
}

bool RemoveHeaderFromMessageFile(const std::string& sourceFile, std::string_view headerName,
                                 const std::string& targetFile, std::string& resultFile, bool nameIsMask) {
  return SetHeaderInMessageFile(sourceFile, headerName, {}, false, targetFile, true, nameIsMask, resultFile);
}

bool IsEmailAddressChar(char ch) {
  const unsigned char c = static_cast<unsigned char>(ch);
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return c != 0 && std::strchr("!#$%&'*+-./=?@^_`{|}~", c) != nullptr;
}

std::string FilterEmailAddressChars(std::string_view addr) {
  std::string out;
  for (char c : ShortView(addr))
    if (IsEmailAddressChar(c)) out += c;
  return out;
}

std::string StripParenComments(std::string_view s, bool removeBlanks) {
  // One pass. Once a group is removed, the text before it holds neither
  // "(" nor ")", so the next first "(" and first ")" lie after the group.
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  for (;;) {
    const size_t open = s.find('(', pos);
    if (open == std::string_view::npos) break;
    const size_t close = s.find(')', pos);
    if (close != std::string_view::npos && close < open) break;
    out.append(s, pos, open - pos);
    // An unmatched "(" goes with the character after it.
    pos = close == std::string_view::npos ? std::min(open + 2, s.size()) : close + 1;
  }
  out.append(s, pos, std::string_view::npos);
  if (removeBlanks && out.find(' ') != std::string::npos) {
    std::string kept;
    for (char c : out)
      if (c != ' ') kept += c;
    out = Trim(kept);
  }
  return out;
}

std::string ExtractEmailAddress(std::string_view addr, bool bare, bool stripComments, bool filterChars) {
  const std::string_view in = ShortView(addr);
  std::string a;
  const size_t lt = in.rfind('<');
  if (lt != std::string_view::npos) {
    const size_t gt = in.find('>', lt + 1);
    if (gt != std::string_view::npos) a = Trim(in.substr(lt + 1, gt - lt - 1));
  } else if (stripComments && in.find_first_of("( ") != std::string_view::npos) {
    a = StripParenComments(in, true);
  } else {
    a.assign(in);
  }
  if (!a.empty() && a.back() == '.') a.pop_back();
  if (filterChars) a = FilterEmailAddressChars(a);
  if (!bare) a = "<" + a + ">";
  return a.substr(0, std::min(a.size(), kShortStringMax));
}

void SplitAddressList(std::string_view list, std::vector<std::string>* addresses, std::vector<std::string>* names) {
  auto emit = [&](std::string_view item) {
    const size_t lt = item.rfind('<');
    if (addresses) addresses->emplace_back(lt == std::string_view::npos ? item : item.substr(lt));
    if (names) names->push_back(lt == std::string_view::npos ? std::string() : Trim(item.substr(0, lt)));
  };
  bool quoted = false;
  size_t itemStart = 0;
  for (size_t i = 0; i < list.size(); ++i) {
    const char c = list[i];
    if (c == '"') {
      quoted = !quoted;
    } else if (!quoted && (c == ',' || c == ';')) {
      emit(list.substr(itemStart, i - itemStart));
      itemStart = i + 1;
    }
  }
  if (itemStart < list.size()) emit(list.substr(itemStart));
}

std::string EncodeAddressListHeader(std::string_view addressList) {
  if (!HasHighByte(addressList)) return std::string(addressList);
  std::vector<std::string> addresses, names;
  SplitAddressList(addressList, &addresses, &names);
  std::string out;
  for (size_t i = 0; i < addresses.size(); ++i) {
    if (i > 0) out += "; ";
    out += Trim(EncodeHeaderIfNeeded(names[i]) + " " + addresses[i]);
  }
  return out;
}

std::string GetEmailDomain(std::string_view addr) {
  const std::string a = ExtractEmailAddress(addr, true);
  const size_t at = a.find('@');
  return at == std::string::npos ? std::string() : LowerCase(std::string_view(a).substr(at + 1));
}

std::string GetEmailLocalPart(std::string_view addr) {
  const std::string a = ExtractEmailAddress(addr, true);
  return a.substr(0, a.find('@'));
}

// ---------------------------------------------------------------------------
// Parameters inside header values, and URL encoding

namespace {

bool IsParameterDelimiter(char c) { return c == '\n' || c == ' ' || c == ',' || c == ':' || c == ';'; }

bool IsUrlSafeChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '/' || c == '_';
}

}  // namespace

std::string GetHeaderParameter(std::string_view paramName, std::string_view headerValue, char terminator,
                               bool requireDelimiterBefore) {
  // Lower-casing keeps every byte in place, so positions found in the
  // lower-cased copy hold in the original.
  const std::string key = LowerCase(paramName) + "=";
  const std::string lower = LowerCase(headerValue);
  size_t at = lower.find(key);
  while (requireDelimiterBefore && at != std::string::npos && at > 0 && !IsParameterDelimiter(lower[at - 1]))
    at = lower.find(key, at + key.size());
  if (at == std::string::npos) return {};
  const std::string value = Trim(headerValue.substr(at + key.size()));
  if (!value.empty() && value[0] == '"') {
    // An unterminated quote runs to the end of the value.
    const size_t close = value.find('"', 1);
    return Trim(std::string_view(value).substr(1, close == std::string::npos ? std::string::npos : close - 1));
  }
  std::string plain = Trim(std::string_view(value).substr(0, value.find(terminator)));
  std::erase(plain, '"');
  return plain;
}

std::string UrlEncodeText(std::string_view s) {
  static constexpr char kHexDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (IsUrlSafeChar(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHexDigits[c >> 4];
      out += kHexDigits[c & 15];
    }
  }
  return out;
}

std::string UrlDecodeText(std::string_view s, bool keepPlus) {
  // One pass from the left: a decoded byte is never read again, so "%2541"
  // gives "%41". A "%" that decodes nothing is kept, as is the "%" that a
  // byte 0 stands for.
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+' && !keepPlus) {
      c = ' ';
    } else if (c == '%') {
      const std::string_view digits = s.substr(i + 1, 2);
      if (IsHexText(digits)) {
        c = char(HexTextToInt(digits));
        i += digits.size();
      }
    }
    out += c == '\0' ? '%' : c;
  }
  return out;
}

std::string GetQueryParameter(std::string_view name, std::string_view query) {
  const std::string key = std::string(name) + "=";
  const size_t at = query.find(key);
  if (at == std::string_view::npos) return {};
  const size_t from = at + key.size();
  const size_t amp = query.find('&', from);
  return UrlDecodeText(query.substr(from, amp == std::string_view::npos ? std::string_view::npos : amp - from), false);
}

// ---------------------------------------------------------------------------
// Paths of URLs

std::string ResolveDotDotSegments(std::string_view path) {
  std::string s(path.substr(0, 255));
  // Each round removes at least two bytes, so the loop ends.
  for (size_t at = s.find(".."); at != std::string::npos; at = s.find("..")) {
    s.erase(at, 3);
    // The last two slashes before the removed step (all still in place).
    size_t n = 0, last = 0, previous = 0;
    for (size_t i = 0; i < at; ++i) {
      if (s[i] != '/') continue;
      ++n;
      previous = last;
      last = i;
    }
    if (n < 2) continue;
    const std::string rest = s.substr(last + 1);
    const std::string head = n == 2 ? std::string() : s.substr(0, previous);
    s = head + "/" + rest;
  }
  return s;
}
