// MIME: transfer encodings and encoded words, header fields of message
// files, addresses, URL coding, mail dates and text conversion.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/Object.h"
#include "platform/DateTime.h"
#include "platform/FileSystem.h"

namespace platform {
class File;
}

// ---------------------------------------------------------------------------
// UTF-8 and UTF-16 as used for file names and automation strings. Neither
// direction validates: any byte sequence converts without error.

// UTF-8 bytes -> UTF-16 code units. A byte below 0x80 is one unit; any other
// byte leads a three-byte sequence when its bit 0x20 is set, else a two-byte
// one (continuation bytes and four-byte leads included). A sequence cut off
// by the end of the text ends the conversion there.
std::u16string Utf8ToWideText(std::string_view utf8);

// UTF-16 code units -> UTF-8, each unit on its own in one to three bytes;
// surrogate pairs are not combined (each half gives three bytes).
std::string WideTextToUtf8(std::u16string_view wide);

// ---------------------------------------------------------------------------
// Mail dates and the local time zone. The zone comes from the system's rules
// (TZ and the zone database) through the C library; "now" is read from the
// injectable clock. A bias is in minutes with UTC = local time + bias, so
// zones east of UTC have a negative bias.

// Month names of the mail dates, indexed 1-12 (entry 0 is empty).
inline constexpr std::array<std::string_view, 13> MonthShortNames = {
    "", "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// Day names, indexed 0-6 by the day of the week (0 = Sunday).
inline constexpr std::array<std::string_view, 7> DayShortNames = {"Sun", "Mon", "Tue", "Wed",
                                                                  "Thu", "Fri", "Sat"};

// A broken-down date and time as the system hands it out: month 1-12,
// dayOfWeek 0-6 (0 = Sunday), day 1-31.
struct TSystemTime {
  int year = 0, month = 0, dayOfWeek = 0, day = 0;
  int hour = 0, minute = 0, second = 0, milliseconds = 0;
};

// time as "Tue, 05 Mar 2024 09:07:03 +0100" (day name, two-digit day,
// month name, year, two-digit hour, minute and second, zone). The fields are
// written as given; a month or day of the week out of range gets an empty
// name. zone is a short string (cut at 255 bytes); an empty zone means the
// local zone's offset in force at that (local) time, read as the first of
// two equal local times in the hour a zone turns back and as the offset
// before the change in the hour it skips. With omitZone the text ends
// before its last blank.
std::string FormatRfc822Date(const TSystemTime& time, bool omitZone, std::string_view zone);

// The date now, from the clock: with gmt the UTC time with the zone "GMT"
// (omitZone is not applied); otherwise the local time with the offset in
// force now, omitZone applied.
std::string Rfc822DateNow(bool omitZone, bool gmt);

// A local date-time (its day of the week computed) through FormatRfc822Date
// with the offset in force at that time.
std::string Rfc822DateOf(bool omitZone, platform::TDateTime dateTime);

// The current local offset as a sign and hhmm: "+" when the bias is negative
// (east of UTC), "-" otherwise, so UTC itself gives "-0000".
std::string GetTimeZoneText();

// The installation's zone text: filled from GetTimeZoneText on first use,
// computed anew by RefreshTimeZoneTextCache (run whenever the installation
// paths are set up) and kept in between, so a change between standard and
// daylight time shows here after the next refresh. The date texts above do
// not use it. Thread-safe.
std::string CachedTimeZoneText();
void RefreshTimeZoneTextCache();

// Bias of the local zone in minutes, daylight saving included. For
// dosDateTime 0, or a stamp that is not a valid date, the bias now;
// otherwise the bias in force at the end of that stamp's day (its time of
// day is ignored, so a day on which the zone changes counts as already
// changed). Zones whose daylight period spans the turn of the year are
// classified by their real rules.
int32_t GetLocalTimeZoneBias(platform::TDosDateTime dosDateTime);

// GetLocalTimeZoneBias as a fraction of a day (minutes / 1440).
double GetTimeZoneBiasDays(platform::TDosDateTime dosDateTime);

// The day of the month of occurrence n (1-based) of dayOfWeek (0 = Sunday)
// in that month; the last occurrence when n exceeds their count (5 is
// "last"), the first when n is below 1. 0 for a month outside 1-12, a day
// of the week outside 0-6 or a year outside 1-9999.
int NthWeekdayOfMonth(int year, int month, int dayOfWeek, int n);

// 1-12 for a name equal to one of MonthShortNames with A-Z folded ("DEC"
// gives 12); 1 for any other text ("Foo", "", "December"). name is a short
// string (cut at 255 bytes).
int MonthNumberFromName(std::string_view name);

// ---------------------------------------------------------------------------
// Transfer encodings and encoded words. Text is 8-bit; decoded words come out
// as UTF-8 unless asked otherwise. Decoders never fail: malformed input is
// decoded as far as the rules reach.

// The body encodings, as chosen from a Content-Transfer-Encoding value.
enum TMimeTransferEncoding : uint8_t {
  mteBase64 = 0,
  mteUUEncode = 1,
  mteNone = 2,  // 7bit, 8bit, binary or anything else: lines pass unchanged
  mteQuotedPrintable = 3,
};

// One line of a body decoded: Base64, uuencode (the Base64 decoder with the
// uuencode table), the line followed by CR LF (mteNone and any value outside
// the enumeration), or QuotedPrintableDecode in body mode.
std::string DecodeTransferEncoding(TMimeTransferEncoding encoding, std::string_view line);

// mteBase64: data right-padded with blanks to a multiple of 3 bytes, then
// Base64 without pads, so pieces encoded one after another form one valid
// Base64 body; mteQuotedPrintable: QuotedPrintableEncode in body mode; any
// other value: data unchanged.
std::string EncodeTransferEncoding(TMimeTransferEncoding encoding, std::string_view data);

// "=", "?", bytes of 128 and more and control bytes below 32 (CR, LF and tab
// included) become "=" and two upper-case hexadecimal digits. In header mode
// "_" becomes "=5F" and a blank "_"; in body mode both stay. No soft line
// breaks are inserted: callers encode one line at a time.
std::string QuotedPrintableEncode(std::string_view s, bool headerMode);

// Body mode (underscoreToBlank false): CR LF is appended, then every "=" is
// handled from the end of the text to its start, so a byte produced by
// decoding is not decoded again ("=3D41" gives "=41"): "=" at the very end
// goes; "=" CR LF (a soft break) goes whole; "=" followed by a lone CR or LF
// goes with the two bytes after it; "=" before a blank becomes CR LF; "="
// before an ASCII letter or digit takes the (up to) two bytes after it as a
// hexadecimal number, a non-hex byte counting as 0; any other "=" stays.
// With underscoreToBlank (the Q form of encoded words) nothing is appended
// and every "_" becomes a blank first ("=5F" still gives "_").
std::string QuotedPrintableDecode(std::string_view s, bool underscoreToBlank);

// "=?" charset "?" letter "?" encoded text "?=" with no line-length limit.
// An empty charset means "utf-8". mteBase64 gives the letter "B" and Base64,
// mteQuotedPrintable the letter "Q" and QuotedPrintableEncode in header
// mode, any other value an empty letter and the text unchanged.
std::string EncodeHeaderWord(std::string_view text, std::string_view charset, TMimeTransferEncoding encoding);

// A "B" word in "utf-8" when value holds a byte of 128 or more; else value.
std::string EncodeHeaderIfNeeded(std::string_view value);

// How DecodeHeaderWords delivers each word.
enum THeaderDecodeMode : uint8_t {
  hdmUtf8 = 0,  // converted from its charset to UTF-8
  hdmAnsi = 1,  // further from UTF-8 to the system's 8-bit code page
  hdmRaw = 2,   // the decoded bytes, no conversion
};

// A header value with its encoded words decoded. Trailing blanks, tabs, CR
// and LF are removed first. The letters "Q" and "B" (either case) select the
// Q form and Base64; any other letter leaves the text as it is. One blank
// between two words is dropped when something was decoded before it; any
// other text between words is kept. A word without its closing "?=" ends
// the decoding: the rest, "=?" included, is appended unchanged. With
// convertRaw8Bit, text after the last word (or the whole value, when it has
// none) that holds a byte of 128 or more is converted from the system's
// 8-bit code page to UTF-8.
std::string DecodeHeaderWords(std::string_view header, THeaderDecodeMode mode, bool convertRaw8Bit);

// ---------------------------------------------------------------------------
// Header fields of message files and addresses. Message files are a header
// block of lines (CR LF; a lone LF is accepted), an empty line, then the
// body. "Short string" arguments and results hold at most 255 bytes: a
// longer value is cut at 255.

// How ReadHeaderField reads a field: the value of the first occurrence
// (unfolded, trimmed), of the last occurrence, every occurrence raw, or the
// number of occurrences as decimal text.
enum THeaderFieldMode : uint8_t {
  hfmFirst = 0,
  hfmLast = 1,
  hfmAllRaw = 2,
  hfmCount = 3,
};

// Reads a header field from the message file fileName (8-bit name), or from
// headerText when that is not empty (it wins over the file). headerName
// (given with its colon, "Subject: ") and startAfter are trimmed and lower-
// cased; a line matches when its lower-cased text starts with the name, so
// "Subject:x" is found too. With startAfter, matching begins after the first
// line that starts with it. Continuation lines (starting with a blank or a
// tab) are joined with one blank in place of their first character, the
// value trimmed of blanks, tabs, CR and LF; in hfmAllRaw the name as written,
// the raw value lines each followed by CR LF, and a byte 255 are appended per
// occurrence. Reading stops at the first empty line, after 2048 lines, or
// once more than 65535 characters (line ends not counted) were read. found
// tells whether the field occurred. A file that cannot be opened gives an
// empty value ("0" in hfmCount); no source at all gives an empty value.
std::string ReadHeaderField(const platform::ReadOnlyPath& fileName, std::string_view headerName, bool& found,
                            THeaderFieldMode mode, std::string_view startAfter, std::string_view headerText);

// ReadHeaderField over the bytes of a message file already read (message):
// the same lines and limits as reading the file gives.
std::string ReadHeaderFieldOfMessage(std::string_view message, std::string_view headerName, bool& found,
                                     THeaderFieldMode mode);

// The occurrences in a ReadHeaderField result of mode hfmAllRaw, each with
// its line ends and without the byte 255 that follows it. A field's own
// byte 255 (an 8-bit value) stays in its occurrence: the mark is the 255
// right after the CR LF that ends an occurrence's last line, which no
// field's bytes can hold (a line ends at its LF).
std::vector<std::string_view> RawHeaderOccurrences(std::string_view all);

// The value of the first occurrence of headerName in a message file.
std::string GetHeaderFromFile(const platform::ReadOnlyPath& fileName, std::string_view headerName);

// GetHeaderFromFile over a message file the caller opened (as a file from
// a folder others may write is opened, once: File::OpenNoFollow), read from
// where it stands; the position afterwards is anywhere.
std::string GetHeaderFromOpenFile(platform::File& file, std::string_view headerName);

// ReadHeaderField without the found flag.
std::string GetHeaderField(const platform::ReadOnlyPath& fileName, std::string_view headerName, THeaderFieldMode mode,
                           std::string_view startAfter, std::string_view headerText);

// The value of the first occurrence of headerName in a header text.
std::string GetHeaderFromText(std::string_view headerText, std::string_view headerName);

// The charset parameter of the file's Content-Type field (trimmed); without
// one, the text between the first and second "?" of the Subject value when
// that value holds "=?"; else empty.
std::string GetMessageCharset(const platform::ReadOnlyPath& fileName);

// From the last character of name, at its first case-insensitive occurrence
// anywhere in text, up to the next line feed, trimmed; empty when name does
// not occur or no line feed follows it. No unfolding is done. name is a
// short string; callers pass names ending in a blank ("Location: ").
std::string FindHeaderLineValue(std::string_view text, std::string_view name);

// The one writer of a value into a header field: the text that follows
// "Name: " on the field's line. Every line break of value (CR LF, a lone
// CR, a lone LF) becomes a fold, CR LF followed by the blank or tab the
// value has there, else by a tab; a line that would hold only blanks and
// tabs goes with its break, as do breaks before the first text and after
// the last; NUL bytes are dropped. So nothing a value holds can end the
// field, start a field of its own, end the header block or make a line of
// its own; a value already folded this way (CR LF, then a blank or tab,
// then text) comes out byte for byte as it went in.
std::string FoldHeaderValue(std::string_view value);

// ---------------------------------------------------------------------------
// Header blocks of composed messages. A header line is made only by the one
// writer, from a field name and a value; a header block holds only such
// lines; a composed message puts only header blocks in front of the empty
// line that ends each head. So no value can add a field, end the header
// block or write a line that is no field.

// True when name can name a header field: at least one byte, each a
// printable US-ASCII character (33 to 126) other than ":".
bool IsHeaderFieldName(std::string_view name);

// A header line refused by the writer: its name is no field name, or the
// text has no colon. The message says which, with the text shown in
// printable ASCII (other bytes as \xNN).
class EHeaderField : public Exception {
public:
  using Exception::Exception;
};

// One field of a header: name + ": " + the value written by FoldHeaderValue
// + CR LF. Only the writer (HeaderFieldLine, HeaderFieldLineFromText) makes
// one.
class THeaderFieldLine {
public:
  // The whole line, its CR LF included.
  const std::string& Text() const { return text_; }

private:
  THeaderFieldLine(std::string text, size_t nameSize) : text_(std::move(text)), nameSize_(nameSize) {}
  friend THeaderFieldLine HeaderFieldLine(std::string_view name, std::string_view value);
  friend class THeaderBlock;

  std::string text_;
  size_t nameSize_;
};

// The one writer of a header line: the field called name with value (kept
// as it is apart from the folding). Throws EHeaderField when name is no
// field name.
THeaderFieldLine HeaderFieldLine(std::string_view name, std::string_view value);

// A field given as one text ("Name: value"): split at its first colon; the
// name is what stands before it, unchanged, and must be a field name; the
// value is the rest, trimmed (Trim: bytes of 32 or less at both ends). Throws
// EHeaderField when the text has no colon or its name is no field name
// (empty, or holding a blank or a control byte).
THeaderFieldLine HeaderFieldLineFromText(std::string_view field);

// A header block: header lines in the order added, and nothing else.
class THeaderBlock {
public:
  void Add(const THeaderFieldLine& line) { text_ += line.text_; }
  void Add(const THeaderBlock& block) { text_ += block.text_; }
  // Adds line while the block's text, without the CR LF of its last line,
  // stays within limit bytes. A line that does not fit whole is cut to fit,
  // then loses the blanks, tabs, line breaks and control bytes at its end
  // (so a cut fold leaves nothing behind), when its name, colon, blank and
  // one byte of its value fit; otherwise it is dropped, so no cut leaves a
  // part of a name.
  void AddWithin(const THeaderFieldLine& line, size_t limit);
  void Clear() { text_.clear(); }
  bool Empty() const { return text_.empty(); }
  // The lines, each ending in CR LF (empty for an empty block).
  const std::string& Text() const { return text_; }

private:
  std::string text_;
};

// A message (or MIME entity) being composed. It starts with its header block
// and the empty line that ends it; what follows is body text, and a part's
// head can only be a header block again. The body is taken as it stands
// (the caller puts it in the form of SMTP data where that is needed).
class TMimeComposer {
public:
  // head, then the empty line; reserve is the expected size of the whole.
  explicit TMimeComposer(const THeaderBlock& head, size_t reserve = 0);
  void Body(std::string_view text) { text_ += text; }
  // A part: "--" + boundary + CR LF, head, the empty line. Throws Exception
  // for a boundary holding CR, LF or NUL.
  void Part(std::string_view boundary, const THeaderBlock& head);
  // The closing delimiter: "--" + boundary + "--" + CR LF.
  void PartsEnd(std::string_view boundary);
  // The composed text; the composer is left empty.
  std::string Take() { return std::move(text_); }

private:
  void Delimiter(std::string_view boundary);
  std::string text_;
};

class SMTPData;
namespace platform {
class File;
}
struct TFileRec;

// The one writer of text into SMTP data, and into the message files the
// server keeps in that form (RFC 5321, 4.5.2 and 2.3.8): every line break
// of text (CR LF, a lone CR, a lone LF) becomes CR LF, then every "." that
// starts a line gets a second "." in front; with atLineStart the text's own
// first byte starts a line. No CR or LF of the result stands alone and no
// line of it is a lone ".", so nothing text holds can end the data.
SMTPData SMTPDataText(std::string_view text, bool atLineStart);

// Text in the form SMTPDataText makes, and only that: its constructor is
// private to SMTPDataText, so a writer that takes an SMTPData cannot be
// handed raw bytes. Joining keeps the form: a piece made not at a line
// start whose first byte is "." gets that dot doubled when it lands at the
// start of a line (at the start of the data, or after a line break).
class SMTPData {
public:
  SMTPData() = default;
  const std::string& Text() const { return text_; }
  bool Empty() const { return text_.empty(); }
  // True when the data is empty or ends with a line break.
  bool AtLineStart() const { return text_.empty() || text_.back() == '\n'; }
  SMTPData& operator+=(const SMTPData& more);
  // Appends a line break (CR LF).
  SMTPData& EndLine();
  // Appends a line kept in this form already (read from a message file)
  // where it starts a line: SMTPDataText of line not at a line start (its
  // first dot left single), a first line that would be a lone "."
  // doubled, then CR LF.
  SMTPData& AddStuffedLine(std::string_view line);
  // As AddStuffedLine, without the line break (a file's last line that
  // has none).
  SMTPData& AddStuffedText(std::string_view line);
  friend SMTPData operator+(SMTPData a, const SMTPData& b) { return a += b; }

private:
  SMTPData(std::string text, bool madeAtLineStart) : text_(std::move(text)), madeAtLineStart_(madeAtLineStart) {}
  friend SMTPData SMTPDataText(std::string_view text, bool atLineStart);
  std::string text_;
  bool madeAtLineStart_ = true;  // whether a first "." was taken as a line's start
};


// Folds s when it is longer than width: from position width (1-based) on,
// the first blank is replaced by foldChar with CR LF put before it; the next
// search starts width characters after that CR (and never before the
// foldChar just put, so a width below 3 cannot loop), until the end of s or
// no blank follows. A width below 1 leaves s as it is.
void FoldLongLine(std::string& s, char foldChar, int width);

// ---------------------------------------------------------------------------
// Rewriting the header of a message file. File names are 8-bit short
// strings. The source file is never changed; a result is written to a
// separate file.

// How ReadHeaderBlockOfFile found the end of a header.
enum THeaderBlockEnd : uint8_t {
  hbeEmptyLine = 0,  // an empty line (CR LF or a lone LF) follows the header
  hbeDotLine = 1,    // a line holding only "." (an optional CR) follows it
  hbeLineLimit = 2,  // 2048 lines were kept; the 2049th follows
  hbeByteLimit = 3,  // cut at 65535 bytes, possibly inside a line
  hbeEndOfFile = 4,  // the whole file (no such line)
};

// The header block of a message file as raw bytes, up to and including the
// line feed of its last line. The first line is never taken as the end.
// endKind tells which end was met and emptyLineSize how many bytes the empty
// line takes (2 or 1; 0 for other ends). False, with an empty header, when
// the file cannot be opened.
bool ReadHeaderBlockOfFile(const std::string& fileName, std::string& header, THeaderBlockEnd& endKind,
                           size_t& emptyLineSize);
bool ReadHeaderBlockOfFile(const std::string& fileName, std::string& header);
// The same for a file named to be read.
bool ReadHeaderBlockOfFile(const platform::ReadOnlyPath& fileName, std::string& header);

// Creates or truncates targetName, writes head, then the bytes of sourceName
// from copyFrom (0-based) to its end. False when the target cannot be
// created (nothing else done), the source cannot be opened (the target then
// holds only head) or a write fails (the target is removed then).
bool WriteFileWithNewHead(const std::string& sourceName, const std::string& targetName, int64_t copyFrom,
                          std::string_view head);

// Adds the line headerName + value (headerName with its colon and blank;
// the value trimmed of blanks, tabs, CR and LF, then written by
// FoldHeaderValue) at the top or the bottom of
// the header of sourceFile. resultFile is targetFile when given, else
// sourceFile with its extension repeated ("msg.tmp" gives "msg.tmp.tmp");
// it is empty when nothing could be written (the source cannot be read, the
// target cannot be written, or the result name would be the source's).
// The empty line that ended the header is kept; a header that ended
// otherwise (a limit, a "." line, the end of the file) gets none added.
// True when the copy was written (resultFile names it); false when nothing
// was, which is the caller's to report.
bool AddHeaderToMessageFile(const std::string& sourceFile, std::string_view headerName, std::string_view value,
                            const std::string& targetFile, bool atTop, std::string& resultFile);

// AddHeaderToMessageFile at the top, with message holding the bytes of
// sourceFile already read: the source is not read again, and the result is
// the file AddHeaderToMessageFile would write.
void AddHeaderToMessageText(std::string_view message, const std::string& sourceFile, std::string_view headerName,
                            std::string_view value, const std::string& targetFile, std::string& resultFile);

// Replaces (or with deleteOnly removes) the first occurrence of the field
// headerName, continuation lines included; when missing and addIfMissing
// it is added at the end of the header. The field is found at the very start
// of the header when it begins with the trimmed name exactly, else on the
// line after the first case-insensitive LF + trimmed name. With nameIsMask,
// every line whose name (text before its first ":", trimmed, plus ":")
// matches the trimmed headerName as a case-sensitive wildcard mask is
// handled so, each by its own name. Values, result name and the empty line
// as in AddHeaderToMessageFile, the result too.
bool SetHeaderInMessageFile(const std::string& sourceFile, std::string_view headerName, std::string_view value,
                            bool addIfMissing, const std::string& targetFile, bool deleteOnly, bool nameIsMask,
                            std::string& resultFile);

// SetHeaderInMessageFile of one field (not a mask, not deleting) for a
// message held whole in memory: the bytes the file it writes would hold.
std::string SetHeaderInMessageText(std::string_view message, std::string_view headerName, std::string_view value,
                                   bool addIfMissing);

// SetHeaderInMessageFile of one field (not a mask, not deleting) between
// two files the caller opened: the message source is read from where it
// stands and the bytes the file SetHeaderInMessageFile writes would hold
// are written to target from where it stands, a piece at a time (never the
// whole message in memory). False when a write or a read after the header
// failed; target is neither closed nor removed.
bool SetHeaderInOpenMessage(platform::File& source, std::string_view headerName, std::string_view value,
                            bool addIfMissing, platform::File& target);

// SetHeaderInMessageFile with deleteOnly and without adding.
bool RemoveHeaderFromMessageFile(const std::string& sourceFile, std::string_view headerName,
                                 const std::string& targetFile, std::string& resultFile, bool nameIsMask);

// Membership in the characters an address may hold: ASCII letters and
// digits and ! # $ % & ' * + - . / = ? @ ^ _ ` { | } ~.
bool IsEmailAddressChar(char ch);
// addr (a short string) with only those characters kept, in order.
std::string FilterEmailAddressChars(std::string_view addr);
// Every "(...)" group removed: while the text holds "(", the first "(" and
// the first ")" are taken; a ")" before the "(" stops, otherwise both and
// what lies between go. A "(" without any ")" is removed with the character
// after it. With removeBlanks and a blank left, every blank is removed and
// the result trimmed.
std::string StripParenComments(std::string_view s, bool removeBlanks);

// The address in addr (a short string; a short string results):
//  1. with a "<": the text between the last "<" and the first ">" after it,
//     trimmed (empty without such a ">");
//  2. otherwise, with stripComments and a "(" or blank in addr:
//     StripParenComments with removeBlanks;
//  3. one trailing "." removed;
//  4. with filterChars, FilterEmailAddressChars;
//  5. unless bare, wrapped as "<" + address + ">" ("<>" when empty).
std::string ExtractEmailAddress(std::string_view addr, bool bare, bool stripComments = false,
                                bool filterChars = false);
// The bare address lower-cased, from after its first "@" to the end; empty
// without an "@".
std::string GetEmailDomain(std::string_view addr);
// The bare address up to its first "@" (case kept); the whole bare address
// without an "@".
std::string GetEmailLocalPart(std::string_view addr);

// Splits an address list at every "," and ";" outside double quotes (a
// double quote toggles the quoted state). Leading or doubled separators give
// empty items; an empty last item is not produced. An item holding "<"
// gives the address from its last "<" to its end (untrimmed) and the name
// before it (trimmed); any other item gives an empty name and the whole
// item (untrimmed) as the address. Either list may be null; items are
// appended to the lists given.
void SplitAddressList(std::string_view list, std::vector<std::string>* addresses, std::vector<std::string>* names);

// A list without any byte of 128 or more, unchanged; otherwise each item
// rebuilt as EncodeHeaderIfNeeded(name) + " " + address, trimmed, and the
// items joined by "; ". Only names are encoded.
std::string EncodeAddressListHeader(std::string_view addressList);

// ---------------------------------------------------------------------------
// Parameters inside header values, and URL encoding.

// The value of paramName inside a header value such as
// 'text/plain; charset="UTF-8"; format=flowed'. The first occurrence of
// paramName + "=" is taken, case-insensitively; with requireDelimiterBefore
// an occurrence must start the text or follow an LF, blank, ",", ":" or ";"
// (so "name" is not found inside "filename="). The text after "=" is
// trimmed; a value starting with a double quote runs to the next double
// quote (to the end when none follows) and is trimmed; any other value runs
// to the first terminator (callers pass ";") or the end, trimmed, with every
// double quote removed. Empty when the parameter does not occur.
std::string GetHeaderParameter(std::string_view paramName, std::string_view headerValue, char terminator,
                               bool requireDelimiterBefore);

// Every byte other than ASCII letters, digits, "-", ".", "/" and "_" written
// as "%" and two upper-case hexadecimal digits ("a b/c" gives "a%20b/c").
std::string UrlEncodeText(std::string_view s);

// Unless keepPlus, every "+" becomes a blank. Then each "%" from the left:
// when the (up to) two bytes after it are hexadecimal digits, the three (or
// two, at the end of the text) become the byte they give; otherwise the "%"
// stays as it is. A decoded byte 0 ("%00") and a byte 0 of the input come
// out as "%". Never fails: "%25" gives "%", "%zz" gives "%zz", "%4" at the
// end gives the byte 4.
std::string UrlDecodeText(std::string_view s, bool keepPlus);

// The value of name + "=" in a query such as "a=b&c=d": from the first
// case-sensitive occurrence anywhere in query (so "xname=" also matches
// "name") to the next "&" or the end, through UrlDecodeText (plus signs
// become blanks). Empty when absent.
std::string GetQueryParameter(std::string_view name, std::string_view query);

// ---------------------------------------------------------------------------
// Paths of URLs.

// Removes ".." steps from a URL path (a short string: cut at 255 bytes).
// While the path holds "..": the first ".." and the character after it
// (normally its "/") are removed; with n the number of "/" before it, n of
// 2 leaves "/" + the text after the second "/", n of 3 or more the text
// before the (n - 1)-th "/" + "/" + the text after the n-th "/", and n of
// 1 or less nothing more. So "/a/b/../c" gives "/a/c", "/a/.." gives "/",
// and a ".." inside a name ("/a/b..c") is a parent step too.
std::string ResolveDotDotSegments(std::string_view path);
