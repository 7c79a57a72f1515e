/*
 * Checks the text helpers against tables of literal inputs and expected results, grouped by job:
 * fields, positions, search, splitting, wildcards, trimming, comment stripping, byte tests and SQL
 * dialects. A typical test declares its rows in a local array, loops over them and prints the
 * row's inputs on failure, so a new case is usually just one more row. The wildcard matcher is
 * also compared with a slow recursive model and with fnmatch. The last test drives seeded random
 * bytes through the parsers and checks only what holds for whatever input comes up. No test leaves
 * state behind for another, so their order does not matter.
 */
#include <fnmatch.h>
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "foundation/Numbers.h"
#include "foundation/StringUnit.h"

using namespace std::string_literals;

namespace {

// ---- Fields and tokens ---------------------------------------------------

struct FieldCase {
  const char* s;
  // Counts from 0. A negative index or one past the last field is no error: the expected result is
  // an empty text.
  int index;
  char sep;
  // merge chooses the function under test: GetTokenByIndex takes a run of separators as one,
  // GetFieldByIndex counts each of them. rest asks for everything from the field to the end. The
  // two keep flags switch off separate trims, that of the input before the cut and that of the
  // field after it.
  bool merge, rest, keepInput, keepField;
  const char* expected;
};

// Rows are positional, so a member added to FieldCase needs a value at the same place in each row.
// The order of trim and cut shows in "  x ; y " at index 1: keeping only the field gives " y", as
// the last blank went with the input trim, and keeping both gives " y ". A merged leading run
// still ends an empty field 0, which is why "a" in "  a  b" has index 1 when the input is kept.
const FieldCase kFieldCases[] = {
    // s, index, sep, merge, rest, keepInputUntrimmed, keepFieldUntrimmed
    {"a; b ;c", 1, ';', false, false, false, false, "b"},
    {"a; b ;c", 3, ';', false, false, false, false, ""},
    {"a;b;c;d", 2, ';', false, true, false, false, "c;d"},
    {"a;b;c;d", 0, ';', false, true, false, false, "a;b;c;d"},
    {"a;", 1, ';', false, false, false, false, ""},
    {"a;b", 5, ';', false, false, false, false, ""},  // past the end: empty, not the last field
    {"a;b", 5, ';', false, true, false, false, ""},
    {"a;b", -1, ';', false, false, false, false, ""},
    {"", 0, ';', false, false, false, false, ""},
    {"   ", 0, ';', false, false, true, true, "   "},
    {"  x ; y ", 1, ';', false, false, false, false, "y"},
    {"  x ; y ", 1, ';', false, false, false, true, " y"},  // input trimmed first
    {"  x ; y ", 1, ';', false, false, true, true, " y "},
    {"  x ; y ", 1, ';', false, false, true, false, "y"},
    {"  x ; y ", 0, ';', false, false, true, true, "  x "},
    {" a ; b ; c ", 1, ';', false, true, false, false, "b ; c"},
    {" a ; b ; c ", 1, ';', false, true, true, true, " b ; c "},
    {"\tx\x01;\x7fy\r\n", 1, ';', false, false, false, false, "\x7fy"},  // 127 is not trimmed
    {"a   b", 1, ' ', false, false, false, false, ""},
    {"a   b", 1, ' ', true, false, false, false, "b"},
    {"a   b   c", 1, ' ', true, true, false, false, "b c"},  // merged text is returned
    {"  a  b", 0, ' ', true, false, true, true, ""},          // leading run stays one separator
    {"  a  b", 1, ' ', true, false, true, true, "a"},
    {"a;;;b", 1, ';', true, false, false, false, "b"},
    {"a;;;b", 1, ';', false, false, false, false, ""},
    {"a;;;b", 3, ';', false, false, false, false, "b"},
    {"k=v=w", 1, '=', false, true, false, false, "v=w"},
};

// Each row runs twice, first through the reading function that fits merge and then through
// ExtractFieldByIndex, which has to return the same field.
TEST(StringFields, TableOfFlagCombinations) {
  for (const auto& c : kFieldCases) {
    std::string got = c.merge ? GetTokenByIndex(c.s, c.index, c.sep, c.rest, c.keepInput, c.keepField)
                              : GetFieldByIndex(c.s, c.index, c.sep, c.rest, c.keepInput, c.keepField);
    EXPECT_EQ(got, c.expected) << "'" << c.s << "' index " << c.index << " merge " << c.merge
                               << " rest " << c.rest << " keepInput " << c.keepInput
                               << " keepField " << c.keepField;
    // ExtractFieldByIndex rewrites the text it is given, so it works on a copy.
    std::string work = c.s;
    // merge stands before the separator here, not after it, and both are small integer types, so
    // the compiler would accept them swapped.
    EXPECT_EQ(ExtractFieldByIndex(work, c.index, c.merge, c.sep, c.rest, c.keepInput, c.keepField),
              c.expected);
  }
}

// What stays in the argument is the input after trimming and merging, and the returned field is
// still part of it: "  a;;b;c  " turns into "a;b;c" although "b" was taken. With merge off and the
// input kept, the argument comes back unchanged.
TEST(StringFields, ExtractLeavesMergedTrimmedInput) {
  std::string s = "  a;;b;c  ";
  EXPECT_EQ(ExtractFieldByIndex(s, 1, true, ';'), "b");
  EXPECT_EQ(s, "a;b;c");
  std::string kept = " a;;b ";
  EXPECT_EQ(ExtractFieldByIndex(kept, 0, false, ';', false, true), "a");
  EXPECT_EQ(kept, " a;;b ");
}

TEST(StringPositions, CopyAndCharPositions) {
  // Both ends are inclusive and count from 1. The length is to - from + 1, taken before from is
  // raised to 1: 0..3 yields four characters and -5..0 yields six. In the last row that length is
  // 4294967296, which a 32-bit int cannot hold.
  struct { const char* s; int from, to; const char* expected; } copies[] = {
      {"abcdef", 2, 4, "bcd"}, {"abcdef", 4, 4, "d"},   {"abcdef", 4, 3, ""},
      {"abcdef", 5, 99, "ef"}, {"abcdef", 7, 9, ""},    {"abcdef", 1, 6, "abcdef"},
      {"abcdef", 0, 3, "abcd"},  // count taken from the given from, start clamped to 1
      {"abcdef", -5, 0, "abcdef"}, {"", 1, 3, ""},
      {"abc", -2147483647 - 1, 2147483647, "abc"}};
  for (const auto& c : copies)
    EXPECT_EQ(CopyFromTo(c.s, c.from, c.to), c.expected) << c.s << " " << c.from << ".." << c.to;

  // Positions count from 1, which leaves 0 free to mean "not found". The occurrence number given
  // to NthCharPos counts from 0 instead.
  EXPECT_EQ(LastCharPos('/', "a/b/c"), 4);
  EXPECT_EQ(LastCharPos('x', "a/b/c"), 0);
  EXPECT_EQ(NthCharPos(';', "a;b;c", 0), 2);
  EXPECT_EQ(NthCharPos(';', "a;b;c", 1), 4);
  EXPECT_EQ(NthCharPos(';', "a;b;c", 7), 4);  // fewer: the last one
  EXPECT_EQ(NthCharPos(';', "abc", 0), 0);
  EXPECT_EQ(CountCharInText("a;b;;c", ';'), 3);
  // The s suffix keeps all four bytes. A plain literal would be converted up to its first NUL, and
  // nothing would be left to count.
  EXPECT_EQ(CountCharInText("a\0b\0"s, '\0'), 2);
}

TEST(StringPositions, BufferEndsWith) {
  const char data[] = "DATA\r\n.\r\nrest";
  // The last argument says how much of the buffer is in use. The first 9 bytes end exactly with
  // the suffix; with 10 the window also takes in the "r" of "rest" and the match is gone.
  EXPECT_TRUE(BufferEndsWith("\r\n.\r\n", data, 9));
  EXPECT_FALSE(BufferEndsWith("\r\n.\r\n", data, 10));
  EXPECT_FALSE(BufferEndsWith("\r\n.\r\n", "\n.\r\n", 4));  // shorter than the suffix
  EXPECT_TRUE(BufferEndsWith("DATA", data, 4));             // starts-with form
  EXPECT_FALSE(BufferEndsWith("data", data, 4));            // case-sensitive
  EXPECT_TRUE(BufferEndsWith("", data, 0));
}

// ---- Searching and replacing ---------------------------------------------

TEST(StringSearch, FindTextInRangeTable) {
  // Positions count from 1, the result 0 means no match, and a to of 0 leaves the range open to
  // the end of the text. whole refuses a hit with a letter or digit beside it and searches on: in
  // "abab ab" the hits at 1 and 3 touch other letters, so 6 is the answer. Text outside the range
  // is not looked at for this, so "ab" at 2 in "xab ab" counts as a word when from is 2.
  struct { const char* find; const char* s; int from, to; bool whole; int expected; } cases[] = {
      {"cat", "concat cat", 1, 0, false, 4},
      {"cat", "concat cat", 1, 0, true, 8},
      {"cat", "concat cat", 4, 6, true, 4},  // range ends count as word boundaries
      {"cat", "concat cat", 5, 0, false, 8},
      {"cat", "concat cat", 1, 5, false, 0},  // the first match runs past to: search ends
      {"cat", "concat cat", 0, 100, false, 4},
      {"cat", "concat cat", 6, 5, false, 0},
      {"cat", "cats", 1, 0, true, 0},
      {"cat", "cat", 1, 0, true, 1},
      {"cat", "_cat_", 1, 0, true, 2},     // "_" is not a letter or digit
      {"cat", "\xE9" "cat", 1, 0, true, 2},  // nor is an 8-bit byte
      {"cat", "2cat cat", 1, 0, true, 6},
      {"ab", "abab ab", 1, 0, true, 6},
      {"ab", "xab ab", 2, 0, true, 2},
      {"aa", "aaa", 2, 0, false, 2},
      {"Cat", "concat", 1, 0, false, 0},
      {"", "abc", 1, 0, false, 0},
      {"a", "", 1, 0, false, 0},
      {"abcd", "abc", 1, 0, false, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(FindTextInRange(c.find, c.s, c.from, c.to, c.whole), c.expected)
        << c.find << " in " << c.s << " " << c.from << ".." << c.to << " whole " << c.whole;
}

TEST(StringSearch, SubstituteFlags) {
  // flags is made of two bits: 1 replaces all matches instead of the first, 2 ignores the case of
  // ASCII letters. For "aAa" with a replaced by b, 0 gives "bAa", 1 gives "bAb" and 3 gives "bbb".
  // An empty search text changes nothing.
  struct { const char* s; const char* find; const char* with; int flags; const char* expected; } cases[] = {
      {"aAa", "a", "b", 3, "bbb"},
      {"aAa", "a", "b", 1, "bAb"},
      {"aAa", "a", "b", 0, "bAa"},
      {"Aaa", "a", "b", 2, "baa"},
      {"aa", "a", "aa", 1, "aaaa"},     // replacements are not searched again
      {"abab", "ab", "b", 1, "bb"},
      {"aaa", "aa", "x", 1, "xa"},      // left to right, no overlap
      {"xAbCx", "abc", "?", 2, "x?x"},
      {"\xC9t\xE9", "\xE9", "e", 3, "\xC9te"},  // 8-bit bytes are not folded
      {"abc", "", "x", 1, "abc"},
      {"", "a", "x", 1, ""},
      {"a.b.c", ".", "", 1, "abc"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(SubstituteText(c.s, c.find, c.with, c.flags), c.expected)
        << c.s << " " << c.find << " flags " << c.flags;

  std::string s = "One one ONE";
  // The two booleans mean case-sensitive and replace all, so the first has the opposite sense of
  // bit 2 in SubstituteText. The call edits s itself, hence the fresh value before each one.
  SubstituteInPlace(s, "one", "1", false, true);
  EXPECT_EQ(s, "1 1 1");
  s = "One one ONE";
  SubstituteInPlace(s, "one", "1", true, true);
  EXPECT_EQ(s, "One 1 ONE");
  s = "One one ONE";
  SubstituteInPlace(s, "one", "1", false, false);
  EXPECT_EQ(s, "1 one ONE");
}

// ---- Splitting, joining and lists ----------------------------------------

TEST(StringSplit, ItemsAndTrailingSeparators) {
  // A separator closes an item, so "a;" holds one item and ";" holds one empty item. Trimming also
  // drops the items that end up empty: " ; " yields no items and still returns true. The false
  // result belongs to the empty input.
  struct { const char* s; bool trim; std::vector<std::string> items; bool result; } cases[] = {
      {"a;;b", false, {"a", "", "b"}, true},
      {";a", false, {"", "a"}, true},
      {"a;", false, {"a"}, true},
      {";", false, {""}, true},
      {"a", false, {"a"}, true},
      {"", false, {}, false},
      {" a ; ; b ;", true, {"a", "b"}, true},
      {" a ; ; b ;", false, {" a ", " ", " b "}, true},
      {" ; ", true, {}, true},
  };
  for (const auto& c : cases) {
    // The stale entry shows that the result replaces the old content instead of being added to it,
    // also for an empty input.
    TStringArray arr = {"stale"};
    EXPECT_EQ(SplitToArray(c.s, ';', arr, c.trim), c.result) << c.s;
    EXPECT_EQ(arr, c.items) << c.s;
    TStringList list;
    list.Add("stale");
    SplitToListOrArray(c.s, ';', list, c.trim);
    EXPECT_EQ(list.Items(), c.items) << c.s;
  }
  // Handed an empty pointer, the function has to create the list itself and leave it with the
  // caller.
  std::unique_ptr<TStringList> created;
  EXPECT_TRUE(SplitToListOrArray("x;y", ';', created, false));
  // Fatal on purpose, since the next line dereferences the pointer.
  ASSERT_TRUE(created);
  EXPECT_EQ(created->Count(), 2);
}

TEST(StringSplit, JoinAndChunk) {
  // The final flag of JoinStringArray leaves out the separator after the last item. With false
  // even a single empty item yields ";", so it can be told from an empty array.
  EXPECT_EQ(JoinStringArray({"a", "b"}, ";", false), "a;b;");
  EXPECT_EQ(JoinStringArray({"a", "b"}, ", ", true), "a, b");
  EXPECT_EQ(JoinStringArray({}, ";", true), "");
  EXPECT_EQ(JoinStringArray({""}, ";", false), ";");
  // Each piece gets the prefix and the suffix, a short last piece included. Six letters in threes
  // give exactly two pieces with no empty one behind them, and a size of 0 leaves the text in one
  // piece.
  EXPECT_EQ(ChunkText("abcdefg", ">", "\r\n", 3), ">abc\r\n>def\r\n>g\r\n");
  EXPECT_EQ(ChunkText("abcdef", "", "|", 3), "abc|def|");
  EXPECT_EQ(ChunkText("", ">", "\r\n", 3), "");
  EXPECT_EQ(ChunkText("abc", "[", "]", 0), "[abc]");
}

TEST(StringList, TextFormsAndChecks) {
  TStringList list;
  EXPECT_EQ(list.Add("one"), 0);
  EXPECT_EQ(list.Add("two"), 1);
  list.Insert(0, "zero");
  EXPECT_EQ(list.Text(), "zero\r\none\r\ntwo\r\n");
  // Removing "one" moves "two" down to index 1 and leaves two entries, so index 2 is already out
  // of range.
  list.Delete(1);
  EXPECT_EQ(list[1], "two");
  EXPECT_THROW(list[2], std::out_of_range);
  EXPECT_THROW(list.Delete(-1), std::out_of_range);

  // SetText takes CR LF, a lone LF and a lone CR as line ends, and a CR LF pair counts once. The
  // empty line before "e" stays as an entry.
  list.SetText("a\r\nb\nc\rd\r\n\r\ne");
  EXPECT_EQ(list.Items(), (std::vector<std::string>{"a", "b", "c", "d", "", "e"}));
  // The last line end closes "x" and does not open an empty second entry.
  list.SetText("x\r\n");
  EXPECT_EQ(list.Count(), 1);

  // This list joins its entries as they are. The line end in the result is the entry that was
  // added, not one put in by Text().
  TStringBufferList buffer;
  buffer.Add("ab");
  buffer.Add("\r\n");
  buffer.Add("cd");
  const TStringList& base = buffer;
  EXPECT_EQ(base.Text(), "ab\r\ncd");  // the override is used through the base
}

TEST(StringLists, SeparatedListsIntersect) {
  // Lengths around the cut at 255: the 300 x of list2 shrink to 255 and then equal long255, but
  // not the uncut 300 of list1. long256 loses its "y" and equals long255 too.
  std::string long300(300, 'x'), long255(255, 'x'), long256 = long255 + "y";
  // One separator in either text is enough to have both split and trimmed. Empty items do match
  // each other, but a final separator makes none: "c;;" holds an empty item, "b;" does not, so
  // ";a" and "b;" have nothing in common. Case is ignored for ASCII letters only.
  struct { std::string a, b; bool expected; } cases[] = {
      {"a; B", "b;c", true},
      {"a", "A", true},
      {"a", " a", false},  // no separator: whole texts, untrimmed
      {"A;b", " a ", true},  // one list has a separator: items are trimmed
      {"a;b", "c;d", false},
      {"", "a", false},
      {"  ", "a;", false},
      {"a; ", "b; ", true},   // both hold a blank item, which trims to empty
      {"a;;b", "c;;", true},  // both hold an empty item
      {";a", "b;", false},
      {"x;" + long300, long300 + ";y", false},  // list2 items are cut to 255
      {"x;" + long255, long300 + ";y", true},
      {"x;" + long255, long256 + ";y", true},
      {"\xC9;x", "\xE9;y", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(SeparatedListsIntersect(c.a, c.b, ';'), c.expected) << "'" << c.a << "' '" << c.b << "'";
}

TEST(StringLists, TextContainsListItem) {
  // cs asks for matching case and whole for word boundaries. Trimming again depends on a separator
  // in the list: "x; cat " finds the word in "the cat sat", while " cat" alone needs its blank and
  // misses "cat".
  struct { const char* list; const char* text; bool cs, whole; bool expected; } cases[] = {
      {"spam;ham", "This is SPAM", false, false, true},
      {"spam;ham", "This is SPAM", true, false, false},
      {"cat", "concatenate", false, true, false},
      {"cat", "concatenate", false, false, true},
      {"x; cat ", "the cat sat", false, true, true},
      {" cat", "a cat", false, false, true},  // no separator: the whole, untrimmed list
      {" cat", "cat", false, false, false},
      {"; ;", "anything", false, false, false},  // empty items never match
      {"", "anything", false, false, false},
      {"a;b", "", false, false, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(TextContainsListItem(c.list, c.text, c.cs, c.whole, ';'), c.expected)
        << c.list << " / " << c.text;
}

// ---- Wildcards -------------------------------------------------------------

// The matcher as described, step by step (exponential; small inputs only).
bool ReferenceMatch(const char* p, const char* m) {
  // Has to come before the test for the end of the text. Otherwise a closing star with no text
  // left would fail, and "" would not match "*".
  if (std::strcmp(m, "*") == 0) return true;
  // Stars left over here are not skipped. For "a" against "a**" the text is used up while "**"
  // remains, so the result is false.
  if (*p == 0) return *m == 0;
  // The star either stands for nothing, or takes one byte and stays in force. These two branches
  // at each byte are what makes the cost exponential.
  if (*m == '*') return ReferenceMatch(p, m + 1) || ReferenceMatch(p + 1, m);
  if (*m != '?' && *m != *p) return false;
  return ReferenceMatch(p + 1, m + 1);
}

TEST(StringWildcard, Table) {
  struct { const char* s; const char* mask; bool expected; } cases[] = {
      {"abc", "a*c", true},  {"abc", "A*", false},   {"abc", "a?", false},
      {"abc", "*", true},    {"", "*", true},        {"", "?", false},
      {"", "", true},        {"abc", "abc", true},   {"abc", "ab", false},
      {"abc", "a?c", true},  {"abc", "*c", true},    {"abc", "*b", false},
      {"a.b/c", "*/*", true}, {"abc", "a*b*c", true}, {"abc", "**c", true},
      // At the end of the text only an empty mask or a single "*" is left
      // to match: a trailing run of two or more stars needs one more byte.
      {"a", "a**", false},   {"ab", "a**", true},    {"", "**", false},
      {"x", "**", true},     {"ab", "*b**", false},  {"abc", "*b**", true},
  };
  for (const auto& c : cases) {
    // Both entry points and the reference have to give the table's answer, so a wrong row cannot
    // pass just because the model shares the mistake.
    EXPECT_EQ(WildcardMatch(c.s, c.mask), c.expected) << c.s << " ~ " << c.mask;
    EXPECT_EQ(WildcardMatchChars(c.s, c.mask), c.expected) << c.s << " ~ " << c.mask;
    EXPECT_EQ(ReferenceMatch(c.s, c.mask), c.expected) << c.s << " ~ " << c.mask;
  }
  // Null pointers are valid arguments: a null text still matches a lone star, and a null mask does
  // not match "a".
  EXPECT_TRUE(WildcardMatchChars(nullptr, "*"));
  EXPECT_FALSE(WildcardMatchChars("a", nullptr));
}

// Every mask over {a,b,*,?} up to five characters against every text over
// {a,b} up to six: the same answer as the step-by-step matcher, and as
// fnmatch(3) wherever the mask holds no "**" (the only place the rules
// differ).
TEST(StringWildcard, AgreesWithReferenceAndFnmatch) {
  // Lists the texts over an alphabet by length: each text of the last length is extended by each
  // letter. Two letters up to length 6 give 1 + 2 + 4 + ... + 64 = 127 texts, four letters up to
  // length 5 give 1365 masks.
  auto all = [](const char* alphabet, size_t maxLen) {
    std::vector<std::string> out{""};
    for (size_t begin = 0, len = 1; len <= maxLen; ++len) {
      // Fixed before the inner loops push: with out.size() as the limit the loop would chase the
      // texts it adds and not end.
      size_t end = out.size();
      for (size_t i = begin; i < end; ++i)
        for (const char* a = alphabet; *a; ++a) out.push_back(out[i] + *a);
      begin = end;
    }
    return out;
  };
  std::vector<std::string> masks = all("ab*?", 5), texts = all("ab", 6);
  int fnmatchCompared = 0;
  for (const auto& m : masks) {
    bool plainGlob = m.find("**") == std::string::npos;
    for (const auto& t : texts) {
      bool got = WildcardMatch(t, m);
      // Fatal, so a broken matcher stops at the first bad pair instead of printing a message for
      // each of up to 173355.
      ASSERT_EQ(got, ReferenceMatch(t.c_str(), m.c_str())) << t << " ~ " << m;
      if (plainGlob) {
        // Flags of 0 give slashes and leading dots no special meaning, and a result of 0 means a
        // match.
        ASSERT_EQ(got, fnmatch(m.c_str(), t.c_str(), 0) == 0) << t << " ~ " << m;
        ++fnmatchCompared;
      }
    }
  }
  // Fails if the filter above ever drops most of the work. 1112 of the 1365 masks hold no "**",
  // which makes 141224 comparisons with 127 texts each.
  EXPECT_GT(fnmatchCompared, 50000);
}

// There is no time limit in the code: a matcher that tries each way to spread 40 stars over 200000
// bytes would simply not come back. The masks that fail are the costly ones, because the text
// offers a near match almost everywhere and no "b".
TEST(StringWildcard, LongInputsStayFast) {
  std::string text(200000, 'a');
  std::string mask;
  for (int i = 0; i < 40; ++i) mask += "*a";
  EXPECT_FALSE(WildcardMatch(text, mask + "b"));
  EXPECT_TRUE(WildcardMatch(text, mask + "*"));
  EXPECT_FALSE(WildcardMatch(text, "*aaaaaaaaaaaaaaaaaaaaaaaaaaaaab*"));
}

// ---- Padding, trimming, comments, character tests ------------------------

TEST(StringPadding, Table) {
  EXPECT_EQ(PadLeftToWidth("123", 5, '0'), "00123");
  // The last argument permits cutting a text that is too long. Padding on the left does not move
  // the cut: the first five characters stay.
  EXPECT_EQ(PadLeftToWidth("123456", 5, '0', true), "12345");
  EXPECT_EQ(PadLeftToWidth("123456", 5, '0', false), "123456");
  EXPECT_EQ(PadRightToWidth("ab", 5, '.'), "ab...");
  EXPECT_EQ(PadRightToWidth("abcdef", 3, '.', true), "abc");
  EXPECT_EQ(PadRightToWidth("abc", 3, '.', true), "abc");
  EXPECT_EQ(PadLeftToWidth("", 0, 'x', true), "");
  EXPECT_EQ(PadRightToWidth("abc", 0, 'x', true), "");
  EXPECT_EQ(PadLeftToWidth("", 65535, ' ').size(), 65535u);
}

TEST(StringTrim, TwoKindsOfTrimming) {
  // The outermost bytes are control characters. Trim removes bytes up to 32 and gets through to "a
  // b"; TrimWhiteSpace stops at the first byte on each side and returns the text whole.
  const std::string s = "\x01\t a b \r\n\x1f";
  EXPECT_EQ(Trim(s), "a b");
  EXPECT_EQ(TrimLeft(s), "a b \r\n\x1f");
  EXPECT_EQ(TrimRight(s), "\x01\t a b");
  EXPECT_EQ(TrimWhiteSpace(s), s);  // control bytes other than blank, tab, CR, LF stay
  EXPECT_EQ(TrimWhiteSpace(" \t\r\nx\x01 \n"), "x\x01");
  EXPECT_EQ(TrimWhiteSpaceRight(" x \r\n"), " x");
  EXPECT_EQ(Trim("\0a\0"s), "a");
  // The literal is split because a hex escape takes in all hex digits that follow it, and the "a"
  // would become part of the number.
  EXPECT_EQ(Trim("\x7f" "a\xA0"), "\x7f" "a\xA0");
  // The signs @ and [ are the ASCII neighbours of A and Z, as ` and { are of a and z. An
  // off-by-one in the letter range would change them.
  EXPECT_EQ(LowerCase("AbZ\xC9@["), "abz\xC9@[");
  EXPECT_EQ(UpperCase("azB\xE9`{"), "AZB\xE9`{");
  EXPECT_TRUE(SameText("Hello", "hELLO"));
  EXPECT_FALSE(SameText("\xC9", "\xE9"));
}

TEST(StringComments, StripLineComments) {
  struct { const char* line; const char* expected; } cases[] = {
      {"value # note", "value"},
      {"a ## b", "a # b"},
      {"a ### b", "a #"},
      {"x /* y */ z", "x  z"},
      {"a // b", "a"},
      {"a //b", "a //b"},  // "//" without its blank is no comment
      {"http://host/path", "http://host/path"},
      {"a // b # c", "a"},
      {"a #b // c", "a"},
      {"x /* a */ y /* b */ z", "x  y /* b */ z"},  // first block only
      {"a /* b", "a /* b"},  // unclosed block: left as it is
      {"/*/", "/*/"},
      {"a */ b", "a */ b"},
      {"/* all */", ""},
      {"# whole line", ""},
      {"   padded   ", "padded"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(StripLineComments(c.line), c.expected) << c.line;

  std::string s = " keep ; me ";
  CutAtCommentMarker(s, "!");
  EXPECT_EQ(s, " keep ; me ");  // no marker: unchanged, not trimmed
  CutAtCommentMarker(s, ";");
  EXPECT_EQ(s, "keep");
  // A doubled marker stays as one plain marker, as with # above, and the text behind it is kept.
  s = "a;;b";
  CutAtCommentMarker(s, ";");
  EXPECT_EQ(s, "a;b");
  s = "end;";
  CutAtCommentMarker(s, ";");
  EXPECT_EQ(s, "end");
}

// Long texts are tested several bytes at a time: a special byte is found
// wherever it stands, and the bytes next to the limits (31, 32, 127, 128)
// are told apart there too.
TEST(StringCharTests, SpecialCharsAnywhereInALongText) {
  // k0 is the answer for kind 0, bytes from 128 up, and k1 the one for kind 1, bytes below 32.
  // Blank and 127 sit just outside both ranges.
  struct { unsigned char b; bool k0, k1; } bytes[] = {
      {0x80, true, false}, {0xff, true, false}, {0x1f, false, true}, {0x00, false, true},
      {0x20, false, false}, {0x7f, false, false},
  };
  // The sizes lie at and around multiples of 8: in steps of 8, seven bytes are all remainder,
  // eight leave none and nine leave one. The loop below moves the special byte through each
  // position.
  for (size_t size : {7u, 8u, 9u, 16u, 23u, 40u}) {
    for (size_t at = 0; at < size; ++at) {
      for (const auto& b : bytes) {
        std::string s(size, 'x');
        s[at] = char(b.b);
        EXPECT_EQ(HasSpecialChars(s, 0), b.k0) << size << " " << at << " " << int(b.b);
        EXPECT_EQ(HasSpecialChars(s, 1), b.k1) << size << " " << at << " " << int(b.b);
        EXPECT_EQ(HasSpecialChars(s, 2), b.k0 || b.k1) << size << " " << at << " " << int(b.b);
      }
    }
  }
}

TEST(StringCharTests, SpecialChars) {
  struct { std::string s; bool k0, k1, k2; } cases[] = {
      {"plain text", false, false, false},
      {"caf\xE9", true, false, true},
      {"tab\there", false, true, true},
      {"\x7f", false, false, false},
      {"\x1f\x80", true, true, true},
      {"a\0b"s, false, true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HasSpecialChars(c.s, 0), c.k0) << c.s;
    EXPECT_EQ(HasSpecialChars(c.s, 1), c.k1) << c.s;
    EXPECT_EQ(HasSpecialChars(c.s, 2), c.k2) << c.s;
    // A kind outside 0 to 2 finds nothing, whatever the text holds.
    EXPECT_FALSE(HasSpecialChars(c.s, 3));
  }
  EXPECT_FALSE(PCharHasSpecialChars("a\0\x80", 0));  // stops at the terminator
  EXPECT_TRUE(PCharHasSpecialChars("\x80", 0));
  EXPECT_FALSE(PCharHasSpecialChars(nullptr, 2));
  EXPECT_TRUE(WideHasSpecialChars(u"caf\u00e9", 0));
  // The test is on whole 16-bit units: the euro sign is far above 127, so it counts for kind 2 and
  // not as a control character.
  EXPECT_TRUE(WideHasSpecialChars(u"\u20ac", 2));
  EXPECT_FALSE(WideHasSpecialChars(u"\u20ac", 1));
  EXPECT_TRUE(WideHasSpecialChars(u"a\tb", 1));
  EXPECT_EQ(AsciiLowerChar('Q'), 'q');
  EXPECT_EQ(AsciiLowerChar('\xC9'), '\xC9');
}

// ---- SQL dialects --------------------------------------------------------

TEST(StringSql, DialectsAndQuoting) {
  EXPECT_EQ(SqlDialectNames[0], "default");
  EXPECT_EQ(SqlDialectNames[3], "mysql");
  EXPECT_EQ(SqlDialectNames[7], "sqlite");
  TSqlDialectFlags f{true, false};
  InitSqlDialectFlags(f);
  EXPECT_FALSE(f.MagicQuotes);
  EXPECT_TRUE(f.ODBCCursors);
  // f is reused from one dialect to the next, so the call for 4 has to undo what the call for 3
  // has set.
  for (int d = 0; d < 8; ++d) {
    GetSqlDialectFlags(d, f);
    EXPECT_EQ(f.MagicQuotes, d == 3) << d;
    EXPECT_EQ(f.ODBCCursors, d != 3) << d;
  }
  EXPECT_EQ(QuoteSqlText("it's 'x'"), "it''s ''x''");
  EXPECT_EQ(QuoteSqlText(""), "");

  // The dialect is the fifth field of the part before the first bar. "a;b;c;d|e;5" has only four
  // fields there and gives 0, and in the last row 6 counts, not the 3 behind the bar. Blanks and a
  // $ for hex are accepted; a name such as "sqlite" is not a number and gives 0.
  struct { const char* cs; int dialect; } conns[] = {
      {"x;y;z;w;3;rest|other", 3}, {"a;b;c;d", 0},       {"a;b;c;d;sqlite", 0},
      {"a;b;c;d; 7 ;e", 7},        {"a;b;c;d|e;5", 0},   {"", 0},
      {"a;b;c;d;$7", 7},           {"a;b;c;d;6|x;y;z;w;3", 6}};
  for (const auto& c : conns) EXPECT_EQ(GetSqlDialectOfConnection(c.cs), c.dialect) << c.cs;
}

// ---- Garbage ---------------------------------------------------------------

// Random bytes (NUL and 8-bit included) through every parser: no crash, no
// sanitizer report, and a few invariants that must hold for any input.
TEST(StringGarbage, RandomBytesThroughEveryParser) {
  // The fixed seed makes the same build draw the same texts in each run, so a failure can be
  // repeated.
  std::mt19937 rng(20240517);
  // About half the bytes come from this list of characters the parsers react to, which evenly
  // spread bytes would seldom hit. It is an array of single characters, so sizeof counts its
  // entries and no hidden terminator.
  const char alphabet[] = {'\0', ';', ' ', '#', '/', '*', '?', '$', 'x', '-', '0',
                           '9', 'a', 'A', '.', ',', '\r', '\n', '\x80', '\xff'};
  auto randomText = [&](size_t maxLen) {
    std::string s(rng() % (maxLen + 1), '\0');
    for (char& c : s) c = (rng() & 1) ? char(rng()) : alphabet[rng() % sizeof alphabet];
    return s;
  };
  for (int iter = 0; iter < 20000; ++iter) {
    std::string a = randomText(40), b = randomText(8);
    char sep = alphabet[rng() % sizeof alphabet];
    // The ranges overshoot on both sides: index runs from -2 to 9, from and to run from -10 to 49,
    // while a has at most 40 bytes.
    int index = int(rng() % 12) - 2;
    int from = int(rng() % 60) - 10, to = int(rng() % 60) - 10;

    std::string f = GetFieldByIndex(a, index, sep, rng() & 1, rng() & 1, rng() & 1);
    EXPECT_LE(f.size(), a.size());
    std::string t = GetTokenByIndex(a, index, sep, rng() & 1, rng() & 1, rng() & 1);
    EXPECT_LE(t.size(), a.size());
    EXPECT_LE(CopyFromTo(a, from, to).size(), a.size());
    int pos = FindTextInRange(b, a, from, to, rng() & 1);
    // A hit counts from 1, so b has to stand at offset pos - 1. Whether it is the first hit is not
    // checked.
    if (pos) {
      EXPECT_EQ(a.compare(size_t(pos - 1), b.size(), b), 0);
    }
    // Calls whose result is dropped are here just to be run; a crash or a sanitizer report is what
    // would fail them.
    NthCharPos(sep, a, index);
    SubstituteText(a, b, randomText(4), int(rng() % 4));
    TStringArray arr;
    SplitToArray(a, sep, arr, rng() & 1);
    SeparatedListsIntersect(a, b, sep);
    TextContainsListItem(b, a, rng() & 1, rng() & 1, sep);
    WildcardMatch(a, b);
    // c_str() ends both texts at their first NUL, so this call may see less than the one above.
    // That is why the two answers are not compared.
    WildcardMatchChars(a.c_str(), b.c_str());
    std::string stripped = StripLineComments(a);
    EXPECT_LE(stripped.size(), a.size());
    // This shortens a in place, so the calls below it work on what is left.
    CutAtCommentMarker(a, b);
    TextToInteger(a, rng() & 1);
    TextToFloat(a);
    HexTextToInt(a);
    IsHexText(a);
    GetSqlDialectOfConnection(a);
    // The size runs from -1 to 3, which brings in zero and negative sizes, and b may be empty.
    ChunkText(a, b, b, int(rng() % 5) - 1);
    HasSpecialChars(a, int(rng() % 4));
  }
}

}  // namespace
