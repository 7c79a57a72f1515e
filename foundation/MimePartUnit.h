// The reading side of MIME messages: the header of one part, the walk of a
// stored message's part tree collecting its decoded text, HTML to plain
// text, uuencode "begin" lines, and URLs and slash paths in text.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/FileSystem.h"

// Test hook: the line reader and the walk's checks of encoded lines scan 16
// bytes a step (wide = false) or, where the processor has AVX2, 32 (wide =
// true, the default there). Returns whether the wide scans are now in use.
bool SetMimeScanWideForTest(bool wide);

// A message file read line by line: lines end where readers end them, at
// CR LF, LF or a CR alone; a last line without an end is a line too. Lines
// are not cut.
class TMimeFileReader {
public:
  // Where lines end: as readers end them (CR LF, LF, a CR alone), or, for
  // bytes that are no message structure (a signature's data), at LF alone,
  // a CR before it removed.
  enum class TLineEnds { Readers, LineFeed };
  explicit TMimeFileReader(TLineEnds ends = TLineEnds::Readers) : ends_(ends) {}
  // False when the file cannot be opened (read-only).
  bool Open(const platform::ReadOnlyPath& fileName);
  // True when no byte is left to read.
  bool AtEnd();
  // The next line; false at the end of the file (line is then empty).
  bool ReadLine(std::string& line);
  // Hands line back: the next ReadLine returns it again (the last one
  // handed back first).
  void UnreadLine(std::string line);
  // Reads and drops the rest of the file.
  void SkipToEnd();
  // The size of the open file in bytes; 0 when it is not known.
  int64_t FileSize();

private:
  bool Fill();
  // ReadLine's less usual cases: a line that reaches past the chunk read,
  // the last line, the LineFeed reading; a CR LF split between chunks.
  bool ReadLineAcrossChunks(std::string& line);
  void SkipLineFeedOfNextChunk();
  platform::File file_;
  std::unique_ptr<char[]> buffer_;
  std::vector<std::string> held_;  // lines handed back by UnreadLine, the next last
  size_t pos_ = 0;
  size_t size_ = 0;
  bool eof_ = false;
  TLineEnds ends_ = TLineEnds::Readers;
};

struct TMimePartHeader;
struct TStructuredField;
TStructuredField ReadStructuredField(std::string_view text, bool mediaType);

// A value read from a structured field (Content-Type, Content-Disposition)
// by its grammar: a media type, a parameter's value. Only the grammar makes
// one that holds text (ReadStructuredField, TStructuredField::Parameter,
// and the cuts below of a value it made): text a site cuts from the raw
// field itself is a plain string, which no holder of a part's structure
// (TMimePartHeader, TWalkedPart) takes. Empty when the field gives none.
class TFieldText {
public:
  TFieldText() = default;
  const std::string& Text() const { return text_; }
  operator const std::string&() const { return text_; }
  operator std::string_view() const { return text_; }
  bool empty() const { return text_.empty(); }
  size_t size() const { return text_.size(); }
  bool starts_with(std::string_view prefix) const { return text_.starts_with(prefix); }
  friend bool operator==(const TFieldText& a, std::string_view b) { return a.text_ == b; }
  // The value trimmed of white space as readers trim it.
  TFieldText Trimmed() const;
  // Without trailing white space (a boundary as readers compare it).
  TFieldText TrimmedRight() const;
  // Cut to at most max bytes.
  TFieldText Cut(size_t max) const;

private:
  friend struct TStructuredField;
  friend TStructuredField ReadStructuredField(std::string_view text, bool mediaType);
  explicit TFieldText(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// A part's name as a header parameter gave it. The raw text is kept for one
// use only: Judged(), the name every test that judges or shows a part takes.
// ReadMimePartHeader's reading (bodyEnds) and ReadHeaderTextOfFile's (the
// raw block up to the empty line, whatever its lines); see there. With
// boundaries (the walk's levels), a delimiter of one of them ends the head.
void ReadPartHeaderLines(TMimeFileReader& f, TMimePartHeader& header, std::string_view firstLine, bool bodyEnds,
                         const std::vector<std::string>* boundaries = nullptr);

class TPartName {
public:
  bool Empty() const { return raw_.empty(); }
  // JudgedPartName of the raw text (RFC 2047 words decoded whole, then
  // trimmed, cut at a control byte, without trailing dots and blanks, and
  // cut to kPartNameMax bytes); cut (when given) also
  // tells whether the parameter reader's own limit cut the raw text.
  std::string Judged(bool* cut = nullptr) const;
  // The message gives this part two names a reader may show (a plain
  // parameter before a differing RFC 2231 one): which one a reader shows
  // cannot be decided, so the part cannot count as examined whole.
  bool Conflicting() const { return conflicting_; }

private:
  friend void ReadPartHeaderLines(TMimeFileReader& f, TMimePartHeader& header, std::string_view firstLine,
                                  bool bodyEnds, const std::vector<std::string>* boundaries);
  TFieldText raw_;
  bool limited_ = false;      // the parameter reader's limit cut the raw text
  bool conflicting_ = false;  // see Conflicting()
};

// What ReadMimePartHeader found, as mail readers read a part's head: of a
// repeated Content-Type, Content-Transfer-Encoding or Content-Disposition
// the first counts. The short values (type, charset, encoding) hold at most
// 255 bytes (longer ones are cut); the boundary and the name are kept whole;
// extra holds the whole Content-Type line as written, the
// Content-Disposition value and the Content-ID value.
struct TMimePartHeader {
  TFieldText contentType;   // lower-cased, without parameters; empty when absent
  TFieldText charset;
  TFieldText boundary;
  TPartName fileName;       // "filename" of Content-Disposition, else "name" of Content-Type (as
                            // mail readers name the part, whatever the order of the fields)
  TFieldText encoding;      // Content-Transfer-Encoding, trimmed and lower-cased
  std::array<std::string, 3> extra;
  std::string headerText;   // the raw lines read, each followed by CR LF
  bool truncated = false;   // a limit stopped the reading before the header's end
  bool nameFromDisposition = false;  // fileName came from Content-Disposition
  // Content-Disposition's filename is one some readers pass over (blank,
  // or in a field without a type): dispositionName holds it and typeName
  // Content-Type's name (both raw), so the two can be weighed.
  bool doubtfulFileName = false;
  TFieldText dispositionName;
  TFieldText typeName;
  // The head leaves the part's structure undecided (a multipart type
  // without a boundary, two names a reader may show): a walk that meets
  // such a part cannot count the message as examined whole.
  bool undecided = false;
};

// A parameter of a structured field as readers take it (see
// TStructuredField::Parameter).
struct TFieldParameter {
  TFieldText value;
  bool found = false;        // the field names the parameter
  bool limited = false;      // the section or byte limit cut the value
  bool conflicting = false;  // readers may take another value (see Parameter)
};

// A structured field's value (Content-Type, Content-Disposition) read by
// its grammar: blanks, line breaks and comments between the items, the
// media type as type and subtype tokens, parameters "; attribute = value"
// with a token or a quoted string (quoted pairs undone). The one reader of
// a part's structural parameters (boundary, name, filename, charset).
struct TStructuredField {
  // Made only by ReadStructuredField; copied, never changed.
  TStructuredField(const TStructuredField&) = default;
  TStructuredField(TStructuredField&&) = default;
  TStructuredField& operator=(const TStructuredField&) = delete;
  TStructuredField& operator=(TStructuredField&&) = delete;

  struct TParameter {
    std::string attribute;  // lower-cased, RFC 2231 marks included ("filename*0*")
    std::string value;      // as written, quoted pairs undone
    bool quoted = false;
  };
  // Content-Type: "type/subtype" lower-cased (comments and blanks around
  // them dropped); Content-Disposition: its first token lower-cased (both
  // empty for a field without a type: see typeless). A
  // value not of that form is the text before the parameters, trimmed and
  // lower-cased.
  const TFieldText& Value() const { return value_; }
  // The parameters in the order written.
  const std::vector<TParameter>& Parameters() const { return parameters_; }
  // The text strays from the grammar (a missing "=", a value that goes on
  // after a blank, an unclosed quoted string or comment, blanks around the
  // type's "/"): readers recover from that each in its own way.
  bool Malformed() const { return malformed_; }
  // The field begins with a parameter, without a type ("filename=a.exe"):
  // Value() is empty and the parameters are read from the start, as readers
  // that split the text at ";" and "=" find them; readers that take the
  // parameter's name as the type find none of it. A media type without a
  // type is malformed too.
  bool Typeless() const { return typeless_; }

  // The parameter paramName, matched by its whole name: the RFC 2231 form
  // (name*=charset'language'%-encoded, or sections name*0, name*1* ...
  // joined in number order, the first section's charset converted to
  // UTF-8) before the plain one. conflicting: a plain one came first and
  // reads otherwise (compared as judged names with judgedAsName), a
  // section was given twice, or a plain one was repeated with another
  // value. At most 64 sections and 4096 bytes are joined.
  TFieldParameter Parameter(std::string_view paramName, bool judgedAsName) const;

private:
  friend TStructuredField ReadStructuredField(std::string_view text, bool mediaType);
  TStructuredField() = default;
  TFieldText value_;
  std::vector<TParameter> parameters_;
  bool malformed_ = false;
  bool typeless_ = false;
};

// A content type (TStructuredField::Value()) whose body is parts.
bool IsMultipartType(std::string_view contentType);
// A content type whose body readers read as a message of its own: every
// message/* but a delivery status.
bool IsAttachedMessageType(std::string_view contentType);

// Where a part's name comes from: a header parameter (Content-Type name,
// Content-Disposition filename, as TMimePartHeader.fileName holds it) or the
// file name of a uuencode "begin" line.
enum class TPartNameSource { Header, BeginLine };
// The name of a part as every test that judges it takes it (blocked file
// types, content-filter name conditions, the removal of a part and its
// notice, the file the part is written to): a header name with its RFC 2047
// words decoded to UTF-8, then trimmed of white space as readers trim it,
// then cut at its first control byte (below 32, or 127), as a reader that
// stops at such a byte saves the part; a zero byte cannot hide the name's
// true ending; then without trailing dots and blanks, as a system that
// drops them saves the file; then cut to kPartNameMax bytes. The name is
// decoded whole before any cut, so an encoded word cannot carry its ending
// past a limit. cut (when given) tells whether anything was cut off (the
// trim and the trailing dots do not count).
inline constexpr size_t kPartNameMax = 255;
std::string JudgedPartName(std::string_view name, TPartNameSource source, bool* cut = nullptr);

// Reads the header lines of one part from f (positioned at the header) up
// to the empty line that ends it, a line that is no header line (no field
// name and colon, not a continuation; it is handed back to f as the body's
// first line, as readers take it), the end of the file, more than 65535
// characters of headerText or more than 2048 lines (truncated is then set
// when the file goes on). A non-empty firstLine is a header line the caller
// has already read. Folded lines are unfolded (the line break removed, the
// continuation's blank or tab kept). The file name is Content-Disposition's
// filename, else Content-Type's name, each read by ReadStructuredField; a
// field that strays from the grammar leaves the part undecided. Only a
// multipart type gives a boundary.
void ReadMimePartHeader(TMimeFileReader& f, TMimePartHeader& header, std::string_view firstLine);

// ---- The walk over a message's parts ----
// The one walk every scan, check and filter that looks at a message's parts
// rides on, so all of them meet the same parts: heads read by
// ReadMimePartHeader, delimiters compared whole, a stack of the levels'
// boundaries (a delimiter of an enclosing level ends the levels inside it,
// as readers end them). It reads the message from its first line and hands
// every line over once: in the header text of a part, or to Line. Lines are
// handed over as stored (a stuffing dot is the visitor's to remove).

// What a line outside the part headers is.
enum class TWalkLine {
  Body,       // a line of a part's body (the preamble and epilogue of a level too)
  Delimiter,  // a delimiter line that starts the next part of a level
  Closing,    // the closing delimiter of a level
  Rest,       // a line after the walk's top level has closed
};

// A part's header as the walk read it. For an attached message
// (IsAttachedMessageType, at any depth: a message inside a message's body
// is unwrapped too) the attached messages' own headers follow the part's
// in headerText, and the other values are the attached message's, but for
// the name: the part's own name where its head gives one (a name the
// attached message's head gives otherwise leaves the part undecided).
// A part whose nested parts are walked (a multipart, an attached message
// of parts) can carry a name too: the judges judge it as any part's.
struct TWalkedPart {
  std::string headerText;  // the raw lines, each with CR LF, the empty closing line included
  TFieldText contentType;  // lower-case, without parameters
  TFieldText charset;      // the content's charset parameter
  TFieldText wrapperCharset;  // an attached message: the charset its part's own head gave
  TPartName name;          // the file-name parameter (judged through TPartName::Judged)
  TFieldText nested;       // the boundary of the nested parts, or empty
  TFieldText encoding;     // the transfer encoding, lower-case
  int depth = 0;               // the level: 0 the message's own head, 1 a part of its parts ...
  bool attachedMessage = false;  // the part is a message (IsAttachedMessageType)
  bool messageHeader = false;  // the message's own header
  bool searching = false;      // no structure yet: the walk looks for a delimiter in the body
  bool entered = false;        // the nested parts are walked next (false: too deep)
  bool truncated = false;      // a limit of the header reader cut the header
  bool undecided = false;      // the header leaves the part's structure undecided (TMimePartHeader)
};

class TMessagePartVisitor {
public:
  virtual ~TMessagePartVisitor() = default;
  virtual void Line(const std::string& line, TWalkLine kind) = 0;
  virtual void Part(const TWalkedPart& part) = 0;
  // A level of parts whose parts had this depth ended (its closing
  // delimiter, an enclosing delimiter or the end of the file).
  virtual void LevelEnded(int /*depth*/) {}
  // True once the visitor wants nothing more: the walk then returns
  // without reading another line.
  virtual bool Done() const { return false; }
};

struct TPartWalkOptions {
  // Multiparts nested deeper than this are not entered: their lines are
  // handed over as body lines of the part that holds them.
  int maxDepth = 64;
  // A message without a Content-Type, a file name or an encoded body finds
  // its boundary in the body: the first line of "--" and more (no blanks)
  // followed by a line beginning "Content-" (the virus scan's search).
  bool boundaryFromBody = false;
};

// Walks the message open in in (positioned at its first line). False when
// the walk met structure it cannot decide as a reader would: a level whose
// boundary never comes (its lines are then handed over as body lines), a
// part whose head leaves it undecided (TWalkedPart::undecided) or was cut
// by the header reader's limits. A walk the visitor ended (Done) says
// nothing of the rest.
bool WalkMessageParts(TMimeFileReader& in, TMessagePartVisitor& visitor, TPartWalkOptions options);

// A part's head (raw lines, as TWalkedPart::headerText holds them) with
// every form of its name (name and filename, plain, RFC 2231, sections,
// encoded words) replaced by newName: each Content-Type and
// Content-Disposition that names the part is written again by the header
// writer, its other parameters kept, the name as readers read it back; the
// other lines are kept as they stand.
std::string RenamedPartHead(std::string_view headerText, std::string_view newName);

// The raw header block of a message file as ReadMimePartHeader reads it;
// empty when the file cannot be opened.
std::string ReadHeaderTextOfFile(const platform::ReadOnlyPath& fileName);

// Optional output of ExtractMessageText: the last matched part.
struct TMIMEPartInfo {
  std::string Charset;
  std::string PartId;     // dotted number such as "1.2.1"
  bool Multipart = false; // a multipart container was met on the way
};

// Appends to text the decoded UTF-8 text of the parts of a stored message
// (spool form: CR LF or LF lines, dot-stuffed, perhaps ended by ".") whose
// lower-cased type matches typeMask (wildcards; empty: "text/plain"). Parts
// without Content-Type are text/plain. lineCursor counts the decoded body
// lines returned so far: lines up to it are skipped and it grows by one per
// line returned, so calling again with it continues the text. Stops once
// text holds maxLen characters (0: no limit) or maxLines lines were read
// (0: no limit). skipNamedParts drops parts with a file name. True when the
// walk stopped before the end of the file; false (text unchanged) when the
// file cannot be opened. Parts nested deeper than 100 levels are read and
// dropped.
bool ExtractMessageText(const platform::ReadOnlyPath& fileName, std::string& text, int64_t maxLen, int64_t& lineCursor,
                        std::string_view typeMask, TMIMEPartInfo* info, int64_t maxLines, bool skipNamedParts);

// True when line starts with "begin " (any case), is longer than 10
// characters, its second blank-separated word is three octal digits and a
// third word follows; fileName is then that word (up to its first blank).
// On false fileName holds no meaningful value.
bool ParseUuencodeBegin(std::string_view line, std::string& fileName);

// Plain text of HTML: CR LF pairs removed, "<br>" and "<br/>" (any case)
// turned into CR LF and "&nbsp;" into a blank, the other tags removed,
// converted from charset (when given) to UTF-8, entities decoded, and runs
// of blanks reduced to one. Linear in the input.
std::string HtmlToPlainText(std::string_view html, std::string_view charset);

// The URL that begins at position (1-based; 0: at the first occurrence of
// prefix in the lower-cased text) of text, prefix included. An empty prefix
// is "http://". Without fullUrl it ends before a blank, a double quote or a
// "/" (scheme and host only); with fullUrl before a line feed, a blank, a
// double quote or a "<". The result is trimmed and URL-decoded (plus signs
// become blanks). Empty when the prefix is not found or nothing follows it.
std::string ExtractUrlAt(std::string_view text, std::string_view prefix, size_t position, bool fullUrl);

// Every "https://", then "http://", "ftp://" and "mailto:" URL in text
// (case-sensitive prefixes), each followed by CR LF. When none is found, a
// "www" followed by a line feed gives "http://www..." scheme and host when
// that holds a "." with at least two characters after the last one.
std::string ExtractUrlsFromText(std::string_view text);

// "*" and "" unchanged; otherwise "\" becomes "/", a "/" is appended unless
// the path ends in "*" or "/", and put in front unless it starts with "*"
// or "/".
std::string NormalizeSlashPath(std::string_view path);
