/*
 * Pins down the exact results of the e-mail address helpers and of ReadHeaderField, mostly on
 * awkward input such as missing brackets, folded lines and oversized headers. The address tests
 * are plain string calls. The header tests write a message into a temporary directory and read it
 * back by name, or pass the header as text in the last argument. ReadHeaderField answers twice,
 * through its returned string and through the found flag, and the tests reuse one flag from call
 * to call, so the order of the calls matters to the checks on it.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "foundation/MimeUnit.h"
#include "support/TestSupport.h"

// The flags are passed in the order bare, strip, filter. Without bare the result is wrapped in new
// brackets even when no address was found, hence "<>" for both an empty input and an unclosed "<".
TEST(ExtractEmailAddress, Table) {
  struct Case {
    std::string in;
    bool bare, strip, filter;
    std::string out;
  } cases[] = {
      {"John Smith <john@example.com>", true, false, false, "john@example.com"},
      {"John Smith <john@example.com>", false, false, false, "<john@example.com>"},
      {"<  john@example.com  >", true, false, false, "john@example.com"},
      {"john@example.com (John Smith)", true, true, false, "john@example.com"},
      {"john@example.com (John Smith)", true, false, false, "john@example.com (John Smith)"},
      {"a>b <x@y.z>", true, false, false, "x@y.z"},            // ">" in the display name
      {"<a@b> <c@d>", true, false, false, "c@d"},              // the last "<"
      {"Name <x@y", true, false, false, ""},                   // no ">" after the "<"
      {"Name <x@y", false, false, false, "<>"},
      {"john@example.com.", true, false, false, "john@example.com"},
      {"john@example.com..", true, false, false, "john@example.com."},  // one dot only
      {"\"J\" <j,o;h:n@x>", true, false, true, "john@x"},
      {"x@y", false, false, false, "<x@y>"},
      {"", false, false, false, "<>"},
      {"", true, false, false, ""},
      {"j o h n@x", true, true, false, "john@x"},              // blanks go with stripComments
  };
  for (const Case& c : cases)
    EXPECT_EQ(ExtractEmailAddress(c.in, c.bare, c.strip, c.filter), c.out) << c.in;
}

TEST(ExtractEmailAddress, ShortStringLimits) {
  const std::string longAddress = std::string(300, 'a') + "@x";
  // The 302-character input loses its last 45 a's as well as "@x".
  EXPECT_EQ(ExtractEmailAddress(longAddress, true), std::string(255, 'a'));
  // The result is cut too, after the brackets are added.
  const std::string ex = ExtractEmailAddress(std::string(255, 'b'), false);
  // 255 characters plus two brackets make 257, so the cut takes the closing ">" and the last "b",
  // leaving "<" and 254 b's.
  EXPECT_EQ(ex.size(), 255u);
  EXPECT_EQ(ex.front(), '<');
}

// The first "(" pairs with the first ")" after it, so nesting is not recognised: in "((a)b)c" the
// piece "((a)" goes and "b)c" remains.
TEST(StripParenComments, Table) {
  struct Case {
    std::string in;
    bool removeBlanks;
    std::string out;
  } cases[] = {
      {"a(b)c", false, "ac"},
      {"a(b)c(d)e", false, "ace"},
      {"a)b(c", false, "a)b(c"},  // ")" before "(" stops
      {"a(bc", false, "ac"},      // unmatched: "(" and the next character
      {"a(", false, "a"},
      {"x (c) y ", true, "xy"},
      {" x ", true, "x"},
      {"((a)b)c", false, "b)c"},
  };
  for (const Case& c : cases) EXPECT_EQ(StripParenComments(c.in, c.removeBlanks), c.out) << c.in;
}

TEST(FilterEmailAddressChars, KeepsExactlyTheAddressCharacters) {
  std::string all;
  // Starts at 1, so NUL is not in the string and needs its own check below. The 255 characters
  // just fill the length that the substr call allows.
  for (int c = 1; c < 256; ++c) all += char(c);
  const std::string kept = FilterEmailAddressChars(all.substr(0, 255));
  EXPECT_EQ(kept,
            "!#$%&'*+-./0123456789=?@ABCDEFGHIJKLMNOPQRSTUVWXYZ^_`abcdefghijklmnopqrstuvwxyz{|}~");
  EXPECT_FALSE(IsEmailAddressChar('\0'));
  // Where char is signed this value is negative, so the check also covers a byte that would be a
  // bad index if used unconverted.
  EXPECT_FALSE(IsEmailAddressChar('\xE9'));
  EXPECT_FALSE(IsEmailAddressChar(' '));
}

TEST(GetEmailDomainAndLocalPart, CaseAndMissingAt) {
  EXPECT_EQ(GetEmailDomain("John <Jo@X.Test>"), "x.test");
  EXPECT_EQ(GetEmailLocalPart("John <Jo@X.Test>"), "Jo");
  // The split is at the first "@", so a second one stays in the domain. Only the domain is
  // lower-cased; the local part keeps its case.
  EXPECT_EQ(GetEmailDomain("a@b@C"), "b@c");
  EXPECT_EQ(GetEmailLocalPart("a@b@C"), "a");
  EXPECT_EQ(GetEmailDomain("nobody"), "");
  EXPECT_EQ(GetEmailLocalPart("Nobody"), "Nobody");
  EXPECT_EQ(GetEmailDomain("x@Y.org."), "y.org");  // trailing dot gone
  EXPECT_EQ(GetEmailDomain(""), "");
}

namespace {

// Shared by two tests whose expected values depend on its layout: three Received fields, one of
// them folded and one after Marker, and two Subject fields with different values. Adding or moving
// a field changes those counts and results.
const char* kMessage =
    "Received: from a\r\n"
    "Received: from b\r\n"
    "\tby c\r\n"
    "SUBJECT:hello\r\n"
    "Subject: second\r\n"
    "X-Folded: a\r\n"
    "\tb\r\n"
    "  c  \r\n"
    "Marker: here\n"  // a lone LF is accepted
    "Received: from d\r\n"
    "\r\n"
    "Body-Field: not a header\r\n";

}  // namespace

TEST(ReadHeaderField, ModesOnAMessageFile) {
  testsupport::TempDir dir;
  dir.Put("m.eml", kMessage);
  const std::string name = dir.Sys("m.eml");
  bool found = false;
  // Matches "SUBJECT:hello", so neither letter case nor the blank after the colon in the requested
  // name has to agree with the message.
  EXPECT_EQ(ReadHeaderField(name, "Subject: ", found, hfmFirst, "", ""), "hello");
  EXPECT_TRUE(found);
  EXPECT_EQ(GetHeaderFromFile(name, "subject: "), "hello");
  EXPECT_EQ(ReadHeaderField(name, "Subject: ", found, hfmLast, "", ""), "second");
  // Unfolding drops the line breaks and turns the tab into one blank, while the two blanks before
  // "c" both stay. Only the blanks at the end of the value are trimmed.
  EXPECT_EQ(ReadHeaderField(name, "X-Folded: ", found, hfmFirst, "", ""), "a b  c");
  EXPECT_EQ(ReadHeaderField(name, "Received: ", found, hfmCount, "", ""), "3");
  EXPECT_EQ(ReadHeaderField(name, "Received: ", found, hfmFirst, "", ""), "from a");
  // The search begins only after the line starting with "Marker:", which skips the first two
  // Received fields.
  EXPECT_EQ(ReadHeaderField(name, "Received: ", found, hfmFirst, "Marker:", ""), "from d");
  // Raw mode keeps folds and line breaks as they stand and puts a 0xFF byte after each field, the
  // last one included.
  EXPECT_EQ(ReadHeaderField(name, "Received: ", found, hfmAllRaw, "", ""),
            "Received: from a\r\n\xFF"
            "Received: from b\r\n\tby c\r\n\xFF"
            "Received: from d\r\n\xFF");
  // The header ends at the empty line.
  EXPECT_EQ(ReadHeaderField(name, "Body-Field: ", found, hfmFirst, "", ""), "");
  // The flag was still true from the calls above, so this shows that a failed search clears it.
  EXPECT_FALSE(found);
  EXPECT_EQ(ReadHeaderField(name, "Body-Field: ", found, hfmCount, "", ""), "0");

  EXPECT_EQ(ReadHeaderField(dir.Sys("missing"), "Subject: ", found, hfmFirst, "", ""), "");
  EXPECT_EQ(ReadHeaderField(dir.Sys("missing"), "Subject: ", found, hfmCount, "", ""), "0");
  EXPECT_FALSE(found);
  // Counting in a file that can't be opened gives "0", but with neither a file name nor header
  // text the result is empty.
  EXPECT_EQ(ReadHeaderField("", "Subject: ", found, hfmCount, "", ""), "");
}

TEST(ReadHeaderField, HeaderTextWinsOverTheFile) {
  testsupport::TempDir dir;
  dir.Put("m.eml", kMessage);
  bool found = false;
  // The file's own first Subject is "hello", so "text" can only have come from the last argument.
  EXPECT_EQ(ReadHeaderField(dir.Sys("m.eml"), "Subject: ", found, hfmFirst, "", "Subject: text  \t\r\nX: y"),
            "text");
  // A folded value read from text: a + CR LF + tab + b.
  EXPECT_EQ(ReadHeaderField("", "A: ", found, hfmFirst, "", "A: a\r\n\tb\r\nB: c"), "a b");
  // The last line of the text is examined too.
  EXPECT_EQ(ReadHeaderField("", "B: ", found, hfmFirst, "", "A: a\r\n\tb\r\nB: c"), "c");
}

TEST(ReadHeaderField, LimitsOnLinesAndCharacters) {
  testsupport::TempDir dir;
  std::string many;
  // Fills 2047 lines, so the next line appended is the 2048th, the last one examined.
  for (int i = 0; i < 2047; ++i) many += "X-Line: " + std::to_string(i) + "\r\n";
  dir.Put("at.eml", many + "Late: yes\r\n");
  dir.Put("past.eml", many + "X: 1\r\nLate: yes\r\n");
  bool found = false;
  EXPECT_EQ(GetHeaderFromFile(dir.Sys("at.eml"), "Late: "), "yes");          // line 2048
  EXPECT_EQ(GetHeaderFromFile(dir.Sys("past.eml"), "Late: "), "");           // line 2049
  EXPECT_EQ(ReadHeaderField(dir.Sys("past.eml"), "X-Line: ", found, hfmCount, "", ""), "2047");

  // 7 and 9 are the lengths of "X-Big: " and "Late: yes", so without their line breaks the two
  // lines together come to exactly 65535 characters.
  const std::string big = "X-Big: " + std::string(65535 - 7 - 9, 'a') + "\r\n";  // 65519 characters
  dir.Put("fits.eml", big + "Late: yes\r\n");          // 65519 + 9 = 65528
  // The ten trailing blanks would be trimmed from a value, so an empty result means the whole line
  // was left out, not shortened.
  dir.Put("over.eml", big + "Late: yes" + std::string(10, ' ') + "\r\n");  // 65538
  EXPECT_EQ(GetHeaderFromFile(dir.Sys("fits.eml"), "Late: "), "yes");
  EXPECT_EQ(GetHeaderFromFile(dir.Sys("over.eml"), "Late: "), "");
  // One enormous line without a line feed is not read to its end.
  dir.Put("huge.eml", std::string(5 << 20, 'x'));
  // The name "x" does match the start of this line, so the empty result comes from its length and
  // not from a failed match.
  EXPECT_EQ(GetHeaderFromFile(dir.Sys("huge.eml"), "x"), "");
}

// Nothing is compared here: the test passes if each call returns. The fixed seed makes every run
// use the same inputs, so a failure can be repeated.
TEST(ReadHeaderField, GarbageNeverCrashes) {
  testsupport::TempDir dir;
  std::mt19937 gen(5);
  for (int round = 0; round < 300; ++round) {
    std::string s(gen() % 3000, '\0');
    // The modulus must equal the number of characters listed, nine with the explicit NUL at the
    // end.
    for (char& c : s) c = "ab: \t\r\n\xFF\0"[gen() % 9];
    dir.Put("g.eml", s);
    bool found = false;
    for (int mode = 0; mode < 4; ++mode) {
      ReadHeaderField(dir.Sys("g.eml"), "a: ", found, THeaderFieldMode(mode), round % 2 ? "b" : "", "");
      ReadHeaderField("", "a: ", found, THeaderFieldMode(mode), "", s);
    }
  }
}
