/*
 * Plain text helpers on byte strings: trimming, ASCII case folding, picking and splitting fields,
 * searching, replacing, wildcard matching, padding, cutting comments and a little SQL text work.
 * The helpers in the unnamed namespace work on views into the caller's text, and the public
 * functions copy the outcome into a new string before such a view can go stale. Character
 * positions taken or returned are 1-based with 0 for "not found", while field, token and list
 * indexes start at 0. Case folding touches A to Z alone, so the bytes of multibyte characters pass
 * through unchanged. No state is kept outside the string list objects.
 */
#include "foundation/StringUnit.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <unordered_set>

#include "foundation/Numbers.h"

namespace {

constexpr auto npos = std::string_view::npos;

// The cast matters where char is signed: without it bytes of 128 and more would be negative, count
// as below 32 and be stripped from the ends of UTF-8 text.
bool IsTrimmed(char c) { return static_cast<unsigned char>(c) <= 32; }

// Narrower than IsTrimmed: other control bytes such as NUL or form feed stay.
bool IsWhiteSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// An underscore or a byte of 128 or more is no word character, so a whole-word search for "foo"
// accepts "foo_bar".
bool IsWordChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// The result points into s and lives no longer than its bytes. The right end stops at b, so text
// made up of stripped characters alone gives an empty view instead of crossing over.
template <class Pred>
std::string_view TrimViewIf(std::string_view s, bool left, bool right, Pred strip) {
  size_t b = 0, e = s.size();
  if (left)
    while (b < e && strip(s[b])) ++b;
  if (right)
    while (e > b && strip(s[e - 1])) --e;
  return s.substr(b, e - b);
}

std::string_view TrimView(std::string_view s) { return TrimViewIf(s, true, true, IsTrimmed); }

// Runs of sep become one sep.
std::string MergeSeparatorRuns(std::string_view s, char sep) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    // Comparing with the end of out, not with the previous input byte, keeps the first separator
    // of a run: ";;a;;;b" becomes ";a;b".
    if (c == sep && !out.empty() && out.back() == sep) continue;
    out.push_back(c);
  }
  return out;
}

// Field number index of s (already merged and trimmed as asked).
std::string_view FieldOf(std::string_view s, int index, char sep, bool restOfString) {
  // A negative index, empty text and an index past the last field all give an empty view, the same
  // as a field that is really empty.
  if (index < 0 || s.empty()) return {};
  size_t start = 0;
  // Each round moves start past one separator. For "a;b;c" and index 1, start becomes 2 and the
  // next separator is at 3, so the field is "b", or "b;c" with restOfString.
  for (int k = 0; k < index; ++k) {
    size_t p = s.find(sep, start);
    if (p == npos) return {};
    start = p + 1;
  }
  if (restOfString) return s.substr(start);
  size_t end = s.find(sep, start);
  return s.substr(start, end == npos ? npos : end - start);
}

std::string FieldResult(std::string_view field, bool keepFieldUntrimmed) {
  return std::string(keepFieldUntrimmed ? field : TrimView(field));
}

// First occurrence of find in s at or after pos, ASCII case folded.
size_t FindFolded(std::string_view s, std::string_view find, size_t pos) {
  // Guards the iterator arithmetic below: s.begin() + pos may not go beyond the end.
  if (pos > s.size()) return npos;
  auto it = std::search(s.begin() + pos, s.end(), find.begin(), find.end(),
                        [](char a, char b) { return AsciiLowerChar(a) == AsciiLowerChar(b); });
  return it == s.end() ? npos : size_t(it - s.begin());
}

// Calls emit for every item between separators; the text after the last
// separator only when it is not empty.
template <class Emit>
void ForEachItem(std::string_view s, char sep, Emit emit) {
  size_t start = 0;
  // Empty items between separators are passed on, a final empty one is not: "a;;b;" emits "a", ""
  // and "b", and ";" emits one empty item.
  for (size_t p; (p = s.find(sep, start)) != npos; start = p + 1) emit(s.substr(start, p - start));
  if (start < s.size()) emit(s.substr(start));
}

template <class Push>
bool SplitItems(std::string_view s, char sep, bool trimAndSkipEmpty, Push push) {
  ForEachItem(s, sep, [&](std::string_view item) {
    if (trimAndSkipEmpty) {
      item = TrimView(item);
      if (item.empty()) return;
    }
    push(item);
  });
  // Tells whether there was any input, not whether an item was pushed: " ; " with trimAndSkipEmpty
  // pushes nothing and still gives true.
  return !s.empty();
}

// Plain glob match: "*" any run, "?" one byte. Backtracks only to the most
// recent "*", so the cost is bounded by len(s) times the longest run of
// mask between two stars.
bool GlobMatch(std::string_view s, std::string_view m) {
  // starJ is the place of the latest star in the mask, starI the first text byte not yet given to
  // it. For "abcbd" against "a*bd" the star first takes nothing, "b" matches and "c" fails against
  // "d"; the star then grows to "b" and to "bc", after which "bd" matches to the end.
  size_t i = 0, j = 0, starJ = npos, starI = 0;
  while (i < s.size()) {
    // The star is tested before the literal comparison; otherwise a "*" in the text would use up
    // the mask's star as an ordinary character.
    if (j < m.size() && m[j] == '*') {
      starJ = j++;
      starI = i;
    } else if (j < m.size() && (m[j] == '?' || m[j] == s[i])) {
      ++i;
      ++j;
    } else if (starJ != npos) {
      j = starJ + 1;
      // The star takes one more byte and the mask resumes just behind it. As starI only grows, the
      // loop ends.
      i = ++starI;
    } else {
      return false;
    }
  }
  while (j < m.size() && m[j] == '*') ++j;
  return j == m.size();
}

template <class Unit>
bool HasSpecial(const Unit* p, size_t n, int kind) {
  // Kind 0 looks for values of 128 and more, kind 1 for values below 32 (tab, CR and LF included),
  // kind 2 for either. Any other kind finds nothing.
  if (kind < 0 || kind > 2) return false;
  size_t i = 0;
  if constexpr (sizeof(Unit) == 1) {
    // Eight bytes at a time: a byte of 128 or more has its top bit set; a
    // byte below 32 is found by the borrow of subtracting 32 from it.
    constexpr uint64_t kOnes = 0x0101010101010101ull, kTops = 0x8080808080808080ull;
    for (; i + 8 <= n; i += 8) {
      uint64_t w;
      // memcpy, because p + i need not be aligned for a 64-bit read.
      std::memcpy(&w, p + i, 8);
      const bool high = (w & kTops) != 0;
      // Per byte: 0x1F - 0x20 wraps to 0xFF and sets the top bit, 0x20 gives 0 and does not. ~w
      // drops bytes of 128 and more, whose top bit may survive the subtraction. A borrow can also
      // mark the byte above a control byte, which does no harm since only "any mark at all" is
      // asked.
      const bool control = ((w - kOnes * 32) & ~w & kTops) != 0;
      if ((kind != 1 && high) || (kind != 0 && control)) return true;
    }
  }
  // Handles the up to seven bytes left over, or the whole text when the units are wider than a
  // byte. Unit must be unsigned, or high values would turn into huge ones by sign extension.
  for (; i < n; ++i) {
    auto u = static_cast<uint32_t>(p[i]);
    if ((kind != 1 && u >= 128) || (kind != 0 && u < 32)) return true;
  }
  return false;
}

}  // namespace

// ---- Trimming and ASCII case -------------------------------------------

std::string Trim(std::string_view s) { return std::string(TrimView(s)); }
std::string TrimLeft(std::string_view s) { return std::string(TrimViewIf(s, true, false, IsTrimmed)); }
std::string TrimRight(std::string_view s) { return std::string(TrimViewIf(s, false, true, IsTrimmed)); }
std::string TrimWhiteSpace(std::string_view s) {
  return std::string(TrimViewIf(s, true, true, IsWhiteSpace));
}
std::string TrimWhiteSpaceRight(std::string_view s) {
  return std::string(TrimViewIf(s, false, true, IsWhiteSpace));
}

char AsciiLowerChar(char ch) { return (ch >= 'A' && ch <= 'Z') ? char(ch + 32) : ch; }
char AsciiUpperChar(char ch) { return (ch >= 'a' && ch <= 'z') ? char(ch - 32) : ch; }

// One unsigned comparison covers both ends of the range: "@" minus "A" is -1, which becomes 255
// and fails the test against 26.
std::string LowerCase(std::string_view s) {
  std::string out(s);
  // Written out so the loop vectorises: member files of megabytes are
  // lowered whole.
  for (char& c : out) c = char(c + (static_cast<unsigned char>(c - 'A') < 26 ? 32 : 0));
  return out;
}

std::string UpperCase(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiUpperChar(c);
  return out;
}

bool SameText(std::string_view a, std::string_view b) {
  // ASCII folding never changes the length, so texts of different size can't be equal.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (AsciiLowerChar(a[i]) != AsciiLowerChar(b[i])) return false;
  return true;
}

// ---- Fields, tokens and positions --------------------------------------

std::string GetFieldByIndex(std::string_view s, int index, char sep, bool restOfString,
                            bool keepInputUntrimmed, bool keepFieldUntrimmed) {
  // Separators are not merged here, so "a;;b" has an empty field 1. With a blank as sep, trimming
  // the input also removes leading separators: field 0 of " a b" is "a", but empty with
  // keepInputUntrimmed.
  std::string_view input = keepInputUntrimmed ? s : TrimView(s);
  return FieldResult(FieldOf(input, index, sep, restOfString), keepFieldUntrimmed);
}

std::string GetTokenByIndex(std::string_view s, int index, char sep, bool restOfString,
                            bool keepInputUntrimmed, bool keepFieldUntrimmed) {
  // ExtractFieldByIndex rewrites the string it is given, so it gets a copy.
  std::string work(s);
  return ExtractFieldByIndex(work, index, true, sep, restOfString, keepInputUntrimmed,
                             keepFieldUntrimmed);
}

// Changes s as well as returning the field: s is left merged and trimmed as asked, with the field
// still in it. A caller that needs the original text must keep its own copy.
std::string ExtractFieldByIndex(std::string& s, int index, bool mergeSeparators, char sep,
                                bool restOfString, bool keepInputUntrimmed,
                                bool keepFieldUntrimmed) {
  if (s.empty()) return {};
  if (mergeSeparators) s = MergeSeparatorRuns(s, sep);
  if (!keepInputUntrimmed) s = Trim(s);
  return FieldResult(FieldOf(s, index, sep, restOfString), keepFieldUntrimmed);
}

std::string CopyFromTo(std::string_view s, int from, int to) {
  // Both ends are 1-based and inclusive: 2 to 4 of "hello" is "ell". A from below 1 starts at the
  // first character but keeps its count, so -1 to 2 gives four characters, "hell". 64 bits keep
  // the subtraction from overflowing at the ends of the int range.
  int64_t count = int64_t(to) - int64_t(from) + 1;  // counted from the given from
  if (count <= 0) return {};
  int64_t start = from < 1 ? 1 : from;
  if (start > int64_t(s.size())) return {};
  return std::string(s.substr(size_t(start - 1), size_t(count)));
}

int LastCharPos(char ch, std::string_view s) {
  size_t p = s.rfind(ch);
  return p == npos ? 0 : int(p + 1);
}

// n counts from 0. With fewer occurrences the last one found is returned, not 0: for "a" in
// "banana", n = 1 gives 4 and n = 9 gives 6.
int NthCharPos(char ch, std::string_view s, int n) {
  int result = 0;
  int seen = 0;
  for (size_t p = s.find(ch); p != npos; p = s.find(ch, p + 1)) {
    result = int(p + 1);
    if (seen++ == n) break;
  }
  return result;
}

int FindTextInRange(std::string_view find, std::string_view s, int from, int to, bool wholeWord) {
  if (find.empty() || s.empty()) return 0;
  const int64_t len = int64_t(s.size());
  const int64_t first = from < 1 ? 1 : from;
  // A to of 0 or less, or one past the end, means the end of the text.
  const int64_t last = (to <= 0 || to > len) ? len : to;
  if (last < first) return 0;
  const int64_t flen = int64_t(find.size());
  for (int64_t i = first; i <= last;) {
    size_t hit = s.find(find, size_t(i - 1));
    if (hit == npos) return 0;
    i = int64_t(hit) + 1;
    int64_t end = i + flen - 1;
    // Later hits end later still, so there is no point in searching on.
    if (end > last) return 0;  // runs past the range
    if (wholeWord) {
      // i and end are 1-based, so s[i - 2] is the character before the hit and s[end] the one
      // after it. Characters outside the range are ignored: a hit at its very edge counts as a
      // word boundary. In "concat cat" the hit for "cat" at 4 touches the "n" and is passed over,
      // and the one at 8 is returned.
      bool touchesBefore = i > first && IsWordChar(s[size_t(i - 2)]);
      bool touchesAfter = end < last && IsWordChar(s[size_t(end)]);
      if (touchesBefore || touchesAfter) {
        ++i;
        continue;
      }
    }
    return int(i);
  }
  return 0;
}

int CountCharInText(std::string_view s, char ch) {
  return int(std::count(s.begin(), s.end(), ch));
}

bool BufferEndsWith(std::string_view suffix, const char* buffer, std::size_t length) {
  // Checked first so that length - suffix.size() can't wrap below zero. An empty suffix then
  // matches even a null buffer.
  if (length < suffix.size()) return false;
  if (suffix.empty()) return true;
  if (!buffer) return false;
  return std::string_view(buffer + (length - suffix.size()), suffix.size()) == suffix;
}

// ---- Replacing ---------------------------------------------------------

std::string SubstituteText(std::string_view s, std::string_view find, std::string_view replaceWith,
                           int flags) {
  // An empty find would match at every position without moving pos on, and the loop would not end.
  if (find.empty() || s.empty()) return std::string(s);
  const bool all = flags & kSubstituteAll;
  const bool ignoreCase = flags & kSubstituteIgnoreCase;
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  for (;;) {
    size_t hit = ignoreCase ? FindFolded(s, find, pos) : s.find(find, pos);
    if (hit == npos) break;
    out.append(s.substr(pos, hit - pos));
    out.append(replaceWith);
    // The search goes on behind the match in the source, so inserted text is not searched again:
    // replacing "a" with "aa" in "aba" gives "aabaa".
    pos = hit + find.size();
    if (!all) break;
  }
  out.append(s.substr(pos));
  return out;
}

void SubstituteInPlace(std::string& s, std::string_view find, std::string_view replaceWith,
                       bool caseSensitive, bool replaceAll) {
  int flags = (replaceAll ? kSubstituteAll : 0) | (caseSensitive ? 0 : kSubstituteIgnoreCase);
  // The new text is complete before s is overwritten, so find and replaceWith may themselves be
  // views into s.
  s = SubstituteText(s, find, replaceWith, flags);
}

// ---- A minimal string list -----------------------------------------------

int TStringList::Add(std::string item) {
  items_.push_back(std::move(item));
  return int(items_.size()) - 1;
}

void TStringList::Insert(int index, std::string item) {
  // An index equal to Count() is allowed and appends; Delete and the index operators refuse it.
  if (index < 0 || index > Count()) throw std::out_of_range("string list index out of range");
  items_.insert(items_.begin() + index, std::move(item));
}

void TStringList::Delete(int index) {
  if (index < 0 || index >= Count()) throw std::out_of_range("string list index out of range");
  items_.erase(items_.begin() + index);
}

std::string& TStringList::operator[](int index) {
  if (index < 0 || index >= Count()) throw std::out_of_range("string list index out of range");
  return items_[size_t(index)];
}

const std::string& TStringList::operator[](int index) const {
  if (index < 0 || index >= Count()) throw std::out_of_range("string list index out of range");
  return items_[size_t(index)];
}

void TStringList::SetText(std::string_view text) {
  // The old items go first, so text must not be a view into one of them.
  items_.clear();
  size_t i = 0;
  while (i < text.size()) {
    size_t start = i;
    while (i < text.size() && text[i] != '\r' && text[i] != '\n') ++i;
    items_.emplace_back(text.substr(start, i - start));
    // CR is taken before LF, so CR LF ends one line, while a lone CR or a lone LF ends one too.
    // "a\r\n\r\nb" gives "a", "" and "b"; a line break at the very end adds no empty item.
    if (i < text.size() && text[i] == '\r') ++i;
    if (i < text.size() && text[i] == '\n') ++i;
  }
}

std::string TStringList::GetTextStr() const {
  size_t total = 0;
  // The 2 is the CR LF that follows each item, the last one included. SetText reads the result
  // back to the same items as long as none of them holds a CR or LF.
  for (const auto& item : items_) total += item.size() + 2;
  std::string out;
  out.reserve(total);
  for (const auto& item : items_) {
    out += item;
    out += "\r\n";
  }
  return out;
}

std::string TStringBufferList::GetTextStr() const {
  size_t total = 0;
  for (const auto& item : items_) total += item.size();
  std::string out;
  out.reserve(total);
  // Items are joined with nothing between them, so they must bring their own line ends.
  for (const auto& item : items_) out += item;
  return out;
}

// ---- Splitting and joining ---------------------------------------------

TStringArray SplitTextLines(std::string_view text) {
  TStringArray lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string line(text.substr(start, end - start));
    // Only LF ends a line here, unlike in TStringList::SetText. One CR before it is dropped, and a
    // CR inside the line stays.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

bool SplitToArray(std::string_view s, char sep, TStringArray& arr, bool trimAndSkipEmpty) {
  return SplitToListOrArray(s, sep, arr, trimAndSkipEmpty);
}

bool SplitToListOrArray(std::string_view s, char sep, TStringArray& arr, bool trimAndSkipEmpty) {
  // arr is emptied before s is read, so s must not view one of its items.
  arr.clear();
  return SplitItems(s, sep, trimAndSkipEmpty, [&](std::string_view v) { arr.emplace_back(v); });
}

bool SplitToListOrArray(std::string_view s, char sep, TStringList& list, bool trimAndSkipEmpty) {
  list.Clear();
  return SplitItems(s, sep, trimAndSkipEmpty,
                    [&](std::string_view v) { list.Add(std::string(v)); });
}

bool SplitToListOrArray(std::string_view s, char sep, std::unique_ptr<TStringList>& list,
                        bool trimAndSkipEmpty) {
  // A list that already exists is reused and emptied, not replaced, so other pointers to it stay
  // valid.
  if (!list) list = std::make_unique<TStringList>();
  return SplitToListOrArray(s, sep, *list, trimAndSkipEmpty);
}

std::string JoinStringArray(const TStringArray& arr, std::string_view sep, bool dropLastSep) {
  std::string out;
  for (const auto& item : arr) {
    out += item;
    out += sep;
  }
  // The check for an empty array matters: with no separator written, the subtraction would wrap.
  if (dropLastSep && !arr.empty()) out.resize(out.size() - sep.size());
  return out;
}

std::string ChunkText(std::string_view s, std::string_view prefix, std::string_view suffix,
                      int width) {
  if (s.empty()) return {};
  // s is not empty here, so step is at least 1 and the loop moves on. Width 3 cuts "abcdefg" into
  // "abc", "def" and "g", each with its own prefix and suffix; a width of 0 or less gives one
  // piece.
  size_t step = width <= 0 ? s.size() : size_t(width);
  std::string out;
  out.reserve(s.size() + (s.size() / step + 1) * (prefix.size() + suffix.size()));
  for (size_t i = 0; i < s.size(); i += step) {
    out += prefix;
    out += s.substr(i, step);
    out += suffix;
  }
  return out;
}

// ---- Lists and words ---------------------------------------------------

// Rules: false when either list is empty after trimming. When neither list
// holds sep the two whole texts are compared (case folded, not trimmed).
// Otherwise a sep is appended to each list that does not end in one and the
// items between separators are compared trimmed and case folded; empty
// items take part, and items of list2 are cut to 255 bytes after trimming
// (they were short strings).
bool SeparatedListsIntersect(std::string_view list1, std::string_view list2, char sep) {
  if (TrimView(list1).empty() || TrimView(list2).empty()) return false;
  if (list1.find(sep) == npos && list2.find(sep) == npos) return SameText(list1, list2);

  auto itemsOf = [sep](std::string_view list, size_t cut) {
    std::string text(list);
    // back() needs a text that is not empty, which the check at the top has made sure of.
    if (text.back() != sep) text += sep;
    std::vector<std::string> items;
    ForEachItem(text, sep, [&](std::string_view item) {
      item = TrimView(item);
      items.push_back(LowerCase(item.substr(0, cut)));
    });
    return items;
  };
  std::vector<std::string> second = itemsOf(list2, 255);
  std::unordered_set<std::string> wanted(second.begin(), second.end());
  // list1 items are not cut, so one longer than 255 bytes matches nothing. Empty items do match
  // each other: "a;;b" and "c;;d" intersect.
  for (const auto& item : itemsOf(list1, npos))
    if (wanted.count(item)) return true;
  return false;
}

bool TextContainsListItem(std::string_view list, std::string_view text, bool caseSensitive,
                          bool wholeWord, char sep) {
  // Declared outside the block because list and text become views of them and are used to the end
  // of the function.
  std::string foldedList, foldedText;
  if (!caseSensitive) {
    foldedList = LowerCase(list);
    foldedText = LowerCase(text);
    list = foldedList;
    text = foldedText;
  }
  // Without a separator the list is one search text and is not trimmed, so blanks around it must
  // occur in the text too.
  if (list.find(sep) == npos) return FindTextInRange(list, text, 1, 0, wholeWord) > 0;
  bool found = false;
  ForEachItem(list, sep, [&](std::string_view item) {
    item = TrimView(item);
    // ForEachItem can't be stopped early; once found is set, the remaining items skip the search.
    if (!found && !item.empty() && FindTextInRange(item, text, 1, 0, wholeWord) > 0) found = true;
  });
  return found;
}

// The matcher's rule at the end of the text is that the rest of the mask
// must be empty or exactly one "*": a trailing run of two or more stars
// therefore needs at least one more byte. Apart from that it is a plain
// glob, so such a run is rewritten to "?*" and the glob matcher does the
// rest.
bool WildcardMatch(std::string_view s, std::string_view mask) {
  if (mask.find_first_of("*?") == npos) return s == mask;
  size_t runStart = mask.size();
  while (runStart > 0 && mask[runStart - 1] == '*') --runStart;
  // For "ab**" runStart is 2 and the mask becomes "ab?*", which matches "abc" but not "ab". A
  // single trailing star stays as it is, so "ab*" matches both.
  if (mask.size() - runStart >= 2) {
    std::string rewritten(mask.substr(0, runStart));
    rewritten += "?*";
    return GlobMatch(s, rewritten);
  }
  return GlobMatch(s, mask);
}

bool WildcardMatchChars(const char* s, const char* mask) {
  // A null pointer reads as empty text, so two nulls match.
  return WildcardMatch(s ? std::string_view(s) : std::string_view(),
                       mask ? std::string_view(mask) : std::string_view());
}

// ---- Padding, comments and character tests -----------------------------

std::string PadLeftToWidth(std::string_view s, uint16_t width, char fillChar, bool truncate) {
  if (s.size() < width) return std::string(width - s.size(), fillChar) + std::string(s);
  // Truncation keeps the first bytes although the padding goes on the left: with width 3 and "0"
  // as fill, "7" becomes "007" and "12345" becomes "123".
  if (s.size() > width && truncate) return std::string(s.substr(0, width));
  return std::string(s);
}

std::string PadRightToWidth(std::string_view s, uint16_t width, char fillChar, bool truncate) {
  if (s.size() < width) return std::string(s) + std::string(width - s.size(), fillChar);
  if (s.size() > width && truncate) return std::string(s.substr(0, width));
  return std::string(s);
}

void CutAtCommentMarker(std::string& s, std::string_view marker) {
  if (marker.empty()) return;
  size_t pos = 0;
  for (size_t p; (p = s.find(marker, pos)) != std::string::npos;) {
    size_t after = p + marker.size();
    // The marker's first byte right behind it makes it an escape. With "#", "a##b # c" first
    // becomes "a#b # c"; the search resumes behind the "#" that stays, finds the next one and
    // cuts, leaving "a#b". Text without a real marker is not trimmed.
    if (after < s.size() && s[after] == marker[0]) {
      s.erase(p, marker.size());  // the escape stands for one marker
      pos = p + 1;                // go on after the byte that stays
      continue;
    }
    s.resize(p);
    s = Trim(s);
    return;
  }
}

std::string StripLineComments(std::string_view line) {
  std::string s(line);
  // The blank belongs to the marker, so "a//b" is left alone.
  if (s.find("// ") != std::string::npos) CutAtCommentMarker(s, "// ");
  if (s.find('#') != std::string::npos) CutAtCommentMarker(s, "#");
  size_t open = s.find("/*");
  if (open != std::string::npos) {
    size_t close = s.find("*/", open + 2);
    if (close != std::string::npos) s.erase(open, close + 2 - open);
  }
  return Trim(s);
}

bool HasSpecialChars(std::string_view s, int kind) {
  // The cast to unsigned char is what lets HasSpecial see bytes of 128 and more as such where char
  // is signed.
  return HasSpecial(reinterpret_cast<const unsigned char*>(s.data()), s.size(), kind);
}

bool PCharHasSpecialChars(const char* text, int kind) {
  return text && HasSpecialChars(std::string_view(text), kind);
}

bool WideHasSpecialChars(std::u16string_view s, int kind) {
  return HasSpecial(s.data(), s.size(), kind);
}

// ---- SQL dialects --------------------------------------------------------

void InitSqlDialectFlags(TSqlDialectFlags& flags) {
  flags.MagicQuotes = false;
  flags.ODBCCursors = true;
}

void GetSqlDialectFlags(int dialect, TSqlDialectFlags& flags) {
  // Sets both flags first, so the caller's struct need not be initialised, and every dialect other
  // than 3 keeps these defaults.
  InitSqlDialectFlags(flags);
  if (dialect == 3) {  // mysql
    flags.MagicQuotes = true;
    flags.ODBCCursors = false;
  }
}

std::string QuoteSqlText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    out += c;
    // Doubles each single quote, so "it's" becomes "it''s"; no quotes are put around the text.
    if (c == '\'') out += '\'';
  }
  return out;
}

int GetSqlDialectOfConnection(std::string_view connectionString) {
  // Without a "|" find gives npos and the whole text is the head. The dialect is its fifth field:
  // "a;b;c;d;3|x" gives 3, the number GetSqlDialectFlags treats as mysql.
  std::string_view head = connectionString.substr(0, connectionString.find('|'));
  return int(TextToInteger(GetFieldByIndex(head, 4, ';')));
}
