// Small text routines every other unit stands on: fields of separated
// lists, searching and replacing, splitting and joining, wildcard masks,
// padding, trimming, comment stripping, 8-bit tests and the names and
// quoting rules of the SQL dialects of the database back end.
//
// Strings are bytes (std::string); UTF-8 passes through as bytes. Positions
// are 1-based (0 = not found); field indexes are 0-based. "Case-insensitive"
// folds only the ASCII letters A-Z/a-z; bytes of 128 and above compare as
// they are. Nothing here keeps state; every routine may run on any thread.
//
// Two kinds of trimming are used throughout the system:
//  - Trim / TrimLeft / TrimRight: every byte with a code of 32 or less;
//  - TrimWhiteSpace / TrimWhiteSpaceRight: blank, tab, CR and LF only.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// A dynamic array of strings, owned by whoever holds it.
using TStringArray = std::vector<std::string>;

// ---- Trimming and ASCII case -------------------------------------------

// Removes every byte with a code of 32 or less at both ends / the start /
// the end.
std::string Trim(std::string_view s);
std::string TrimLeft(std::string_view s);
std::string TrimRight(std::string_view s);
// Removes blank, tab, CR and LF only (other control bytes stay).
std::string TrimWhiteSpace(std::string_view s);
std::string TrimWhiteSpaceRight(std::string_view s);

// A-Z to a-z (and back); every other byte unchanged.
char AsciiLowerChar(char ch);
char AsciiUpperChar(char ch);
// True for A-Z, a-z and 0-9.
inline bool IsAsciiAlnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
std::string LowerCase(std::string_view s);
std::string UpperCase(std::string_view s);
// Equal when A-Z and a-z are folded.
bool SameText(std::string_view a, std::string_view b);

// ---- Fields, tokens and positions --------------------------------------

// Field number index (0-based) of s split at sep. Unless keepInputUntrimmed
// the input is trimmed first; unless keepFieldUntrimmed the field is trimmed.
// Fewer fields than index + 1 (or a negative index): empty. With
// restOfString the result runs from the start of that field to the end of
// the (trimmed) input, separators included. A trailing separator gives one
// more, empty field.
std::string GetFieldByIndex(std::string_view s, int index, char sep, bool restOfString = false,
                            bool keepInputUntrimmed = false, bool keepFieldUntrimmed = false);
// As GetFieldByIndex, but runs of sep count as one separator (words
// separated by blanks).
std::string GetTokenByIndex(std::string_view s, int index, char sep, bool restOfString = false,
                            bool keepInputUntrimmed = false, bool keepFieldUntrimmed = false);
// The common core of the two above. Leaves the merged (when
// mergeSeparators) and trimmed (unless keepInputUntrimmed) text in s.
std::string ExtractFieldByIndex(std::string& s, int index, bool mergeSeparators, char sep,
                                bool restOfString = false, bool keepInputUntrimmed = false,
                                bool keepFieldUntrimmed = false);

// The platform copy of to - from + 1 bytes starting at from: nothing when
// to < from; a from below 1 starts at 1 without changing the count (so
// CopyFromTo("abcdef", 0, 3) is "abcd"); cut at the end of s.
std::string CopyFromTo(std::string_view s, int from, int to);
// Position of the last ch; 0 when absent.
int LastCharPos(char ch, std::string_view s);
// Position of occurrence n (0-based) of ch; the last occurrence when there
// are fewer (or n is negative); 0 when ch does not occur.
int NthCharPos(char ch, std::string_view s, int n);
// Position of the first case-sensitive occurrence of find that starts at or
// after from and ends at or before to. from below 1 counts as 1; to of 0 or
// less, or past the end, counts as the end of s. With wholeWord an
// occurrence is skipped when an ASCII letter or digit touches it, the ends
// of the range counting as word boundaries. 0 when there is none or find or
// s is empty.
int FindTextInRange(std::string_view find, std::string_view s, int from = 1, int to = 0,
                    bool wholeWord = false);
int CountCharInText(std::string_view s, char ch);
// True when the first length bytes of buffer end with suffix
// (case-sensitive); false when length is smaller than the suffix. With
// length equal to the suffix length it is a starts-with test.
bool BufferEndsWith(std::string_view suffix, const char* buffer, std::size_t length);

// ---- Replacing ---------------------------------------------------------

constexpr int kSubstituteAll = 1;         // flag bit 0: every occurrence
constexpr int kSubstituteIgnoreCase = 2;  // flag bit 1: ASCII case folded

// s with the first (or, with kSubstituteAll, every) occurrence of find
// replaced, searched left to right in the part not yet consumed, so a
// replacement is never searched again. Empty find or empty s: s unchanged.
std::string SubstituteText(std::string_view s, std::string_view find, std::string_view replaceWith,
                           int flags);
void SubstituteInPlace(std::string& s, std::string_view find, std::string_view replaceWith,
                       bool caseSensitive, bool replaceAll);

// ---- A minimal string list -----------------------------------------------

// An ordered list of strings. Text() yields the whole text through the
// virtual GetTextStr: here every item followed by CR LF.
class TStringList {
public:
  virtual ~TStringList() = default;

  int Add(std::string item);  // returns the new item's index
  void Insert(int index, std::string item);
  void Delete(int index);     // out of range: std::out_of_range
  void Clear() { items_.clear(); }
  int Count() const { return int(items_.size()); }
  // Checked access: std::out_of_range for a bad index.
  std::string& operator[](int index);
  const std::string& operator[](int index) const;
  std::vector<std::string>& Items() { return items_; }
  const std::vector<std::string>& Items() const { return items_; }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }

  std::string Text() const { return GetTextStr(); }
  // Replaces the items with the lines of text (CR LF, LF or CR end a line;
  // a last line without an end counts when it is not empty).
  void SetText(std::string_view text);
  virtual std::string GetTextStr() const;

protected:
  std::vector<std::string> items_;
};

// A string list whose text is the plain concatenation of its items, without
// line breaks, built in one allocation.
class TStringBufferList : public TStringList {
public:
  std::string GetTextStr() const override;
};

// ---- Splitting and joining ---------------------------------------------

// Items of s between separators: every sep ends an item; the text after the
// last sep is an item only when not empty ("a;;b" gives "a", "", "b";
// "a;" gives "a"). With trimAndSkipEmpty items are trimmed and empty ones
// dropped. True when s is not empty.
bool SplitToArray(std::string_view s, char sep, TStringArray& arr, bool trimAndSkipEmpty = false);
// The lines of a text file: split at LF with a CR before it dropped; a last
// line without LF counts, an empty tail after the last LF does not.
TStringArray SplitTextLines(std::string_view text);
// The array form empties arr first; the list forms clear the list, the
// unique_ptr form creating it when the caller passes none.
bool SplitToListOrArray(std::string_view s, char sep, TStringArray& arr, bool trimAndSkipEmpty);
bool SplitToListOrArray(std::string_view s, char sep, TStringList& list, bool trimAndSkipEmpty);
bool SplitToListOrArray(std::string_view s, char sep, std::unique_ptr<TStringList>& list,
                        bool trimAndSkipEmpty);
// Every element followed by sep; with dropLastSep the final sep is removed.
std::string JoinStringArray(const TStringArray& arr, std::string_view sep, bool dropLastSep);
// s cut into pieces of width bytes (the last may be shorter), each written
// as prefix + piece + suffix. Empty s: empty. A width of 0 or less takes the
// whole text as one piece.
std::string ChunkText(std::string_view s, std::string_view prefix, std::string_view suffix,
                      int width);

// ---- Lists and words ---------------------------------------------------

// Case-insensitive test whether two sep-separated lists share an item; see
// the .cpp for the exact rules (empty items count; list2 items are compared
// by their first 255 bytes; without any sep the whole texts are compared).
bool SeparatedListsIntersect(std::string_view list1, std::string_view list2, char sep);
// True when some trimmed, non-empty item of list occurs in text
// (FindTextInRange over the whole text, whole words when asked). A list
// without sep is one untrimmed item.
bool TextContainsListItem(std::string_view list, std::string_view text, bool caseSensitive,
                          bool wholeWord, char sep);
// Case-sensitive match of the whole of s: "*" any run (also empty), "?" one
// byte. At the end of s the rest of the mask must be empty or exactly one
// "*" (so "a" does not match "a**"). Runs in O(len(s) * len(mask)).
bool WildcardMatch(std::string_view s, std::string_view mask);
// The same over zero-terminated texts; a null pointer counts as empty.
bool WildcardMatchChars(const char* s, const char* mask);

// ---- Padding, comments and character tests -----------------------------

// Shorter than width: fillChar prepended (appended) up to width; longer and
// truncate: the first width bytes; otherwise s.
std::string PadLeftToWidth(std::string_view s, uint16_t width, char fillChar = ' ',
                           bool truncate = false);
std::string PadRightToWidth(std::string_view s, uint16_t width, char fillChar = ' ',
                            bool truncate = false);

// A configuration or list line without its comments: cut at "// " (with its
// blank) and then at "#" (a doubled marker stands for the marker itself),
// then the first "/* ... */" block removed, the result trimmed. A "/*"
// without a later "*/" is left as it is.
std::string StripLineComments(std::string_view line);
// Cuts s before the first marker that is not escaped and trims what stays;
// a marker followed by its own first character is an escape: one copy of
// the marker is removed and the search goes on.
void CutAtCommentMarker(std::string& s, std::string_view marker);

// kind 0: a byte of 128 or more; 1: a byte below 32; 2: either. Any other
// kind: false.
bool HasSpecialChars(std::string_view s, int kind);
bool PCharHasSpecialChars(const char* text, int kind);  // null: false
bool WideHasSpecialChars(std::u16string_view s, int kind);
// True when s holds a byte of 128 or more (HasSpecialChars kind 0).
inline bool HasHighByte(std::string_view s) { return HasSpecialChars(s, 0); }

// ---- SQL dialects --------------------------------------------------------

struct TSqlDialectFlags {
  bool MagicQuotes = false;
  bool ODBCCursors = true;
};

// Indexed by the dialect number of a database connection.
inline constexpr std::array<std::string_view, 8> SqlDialectNames = {
    "default", "msaccess", "mssql", "mysql", "interbase", "oracle", "firebird", "sqlite"};

void InitSqlDialectFlags(TSqlDialectFlags& flags);
// Defaults, and for dialect 3 (mysql) MagicQuotes on and ODBCCursors off.
void GetSqlDialectFlags(int dialect, TSqlDialectFlags& flags);
// s with every single quote doubled; no enclosing quotes are added.
std::string QuoteSqlText(std::string_view s);
// Field 4 (0-based, ";"-separated) of the part before the first "|", read
// by TextToInteger; 0 when absent or not a number.
int GetSqlDialectOfConnection(std::string_view connectionString);
