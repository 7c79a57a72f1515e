#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>

#include "support/TestSupport.h"
#include "foundation/MimeUnit.h"

namespace {

using testsupport::FromHex;

std::string RunPythonSnippet(const std::string& script) {
  std::string cmd = "/usr/bin/python3 -c '" + script + "'";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return {};
  std::string out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  EXPECT_EQ(pclose(p), 0);
  return out;
}

}  // namespace

TEST(Utf8ToWideText, ReadsByTheTwoRulesWithoutValidation) {
  using U = std::u16string;
  struct Case {
    std::string in;
    std::u16string out;
  } cases[] = {
      {"", U{}},
      {"abc", u"abc"},
      {"\xC3\xA9", U{0x00E9}},
      {"\xC3", U{}},                    // lone lead at the end: stops
      {"ab\xC3", u"ab"},                // what came before stays
      {"\xE2\x82", U{}},                // three-byte sequence cut off
      {"x\xE2\x82\xAC" "y", U{'x', 0x20AC, 'y'}},
      {"\xA9" "a", U{}},                 // continuation as lead, bit 0x20 set: wants 3 bytes
      {"\x80\x80", U{0}},               // continuation as lead, bit 0x20 clear: 2 bytes
      {"\xA0\x80\x80", U{0}},           // three-byte rule on a continuation byte
      {"\xF0\x9F\x98\x80", U{0x07D8}},  // four-byte lead read as three, then 0x80 cut off
      {"\xED\xA0\x80", U{0xD800}},       // encoded surrogate passes
      {"\xC0\xAF", u"/"},               // overlong form accepted
  };
  for (const Case& c : cases) EXPECT_EQ(Utf8ToWideText(c.in), c.out) << c.in;
}

TEST(WideTextToUtf8, EachUnitOnItsOwn) {
  EXPECT_EQ(WideTextToUtf8(u""), "");
  EXPECT_EQ(WideTextToUtf8(u"A\x00E9\x20AC"), "A\xC3\xA9\xE2\x82\xAC");
  EXPECT_EQ(WideTextToUtf8(std::u16string(1, char16_t(0))), std::string(1, '\0'));
  EXPECT_EQ(WideTextToUtf8(u"\x07FF\x0800\xFFFF"), "\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF");
  // A surrogate pair is not combined: six bytes, not four.
  EXPECT_EQ(WideTextToUtf8(u"\xD83D\xDE00"), "\xED\xA0\xBD\xED\xB8\x80");
  // ... and the six bytes read back to the same two units.
  EXPECT_EQ(Utf8ToWideText(WideTextToUtf8(u"\xD83D\xDE00")), u"\xD83D\xDE00");
}

// Where the rules agree with standard UTF-8 (BMP text without surrogates),
// both directions match Python's codecs.
TEST(Utf8WideText, AgreesWithPythonOnValidBmpText) {
  std::string out = RunPythonSnippet(
      "import random\n"
      "random.seed(7)\n"
      "for n in range(200):\n"
      "    cps = [random.choice([random.randrange(0, 0x80), random.randrange(0x80, 0x800),\n"
      "                          random.randrange(0x800, 0xD800), random.randrange(0xE000, 0x10000)])\n"
      "           for _ in range(random.randrange(0, 12))]\n"
      "    s = \"\".join(map(chr, cps))\n"
      "    print(s.encode(\"utf-16-le\").hex() or \"-\", s.encode(\"utf-8\").hex() or \"-\")\n");
  std::istringstream in(out);
  std::string wideHex, utf8Hex;
  int lines = 0;
  while (in >> wideHex >> utf8Hex) {
    ++lines;
    std::string wideBytes = wideHex == "-" ? "" : FromHex(wideHex);
    std::string utf8 = utf8Hex == "-" ? "" : FromHex(utf8Hex);
    std::u16string wide;
    for (size_t i = 0; i + 1 < wideBytes.size(); i += 2)
      wide += char16_t(static_cast<unsigned char>(wideBytes[i]) |
                       static_cast<unsigned char>(wideBytes[i + 1]) << 8);
    EXPECT_EQ(WideTextToUtf8(wide), utf8) << utf8Hex;
    EXPECT_EQ(Utf8ToWideText(utf8), wide) << utf8Hex;
  }
  EXPECT_EQ(lines, 200);
}
