#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>

#include "platform/CodePage.h"

using namespace platform;

namespace {

std::string RunPython(const std::string& script) {
  std::string cmd = "/usr/bin/python3 -c '" + script + "'";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return {};
  std::string out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  EXPECT_EQ(pclose(p), 0) << script;
  return out;
}

std::string AllBytes() {
  std::string s;
  for (int b = 0; b < 256; ++b) s += char(b);
  return s;
}

}  // namespace

// Python's cp1252 codec is the reference for the 251 assigned bytes; the
// five it leaves undefined map to the control character of the same number.
TEST(CodePage, TableAgreesWithPythonCodec) {
  std::string out = RunPython(
      "import sys\n"
      "for b in range(256):\n"
      "    try: print(ord(bytes([b]).decode(\"cp1252\")))\n"
      "    except UnicodeDecodeError: print(-1)\n");
  std::istringstream in(out);
  int undefined = 0;
  for (int b = 0; b < 256; ++b) {
    long cp = -2;
    ASSERT_TRUE(in >> cp) << "python gave too few lines";
    if (cp == -1) {
      ++undefined;
      EXPECT_EQ(AnsiCharToUnicode(static_cast<unsigned char>(b)), char16_t(b)) << b;
    } else {
      EXPECT_EQ(long(AnsiCharToUnicode(static_cast<unsigned char>(b))), cp) << b;
    }
  }
  EXPECT_EQ(undefined, 5);
}

TEST(CodePage, EveryByteSurvivesBothRoundTrips) {
  const std::string all = AllBytes();
  std::string utf8 = AnsiToUtf8(all);
  EXPECT_EQ(Utf8ToAnsi(utf8), all);
  EXPECT_EQ(WideToAnsi(AnsiToWide(all)), all);
  // The unassigned bytes as UTF-8 control characters.
  EXPECT_EQ(AnsiToUtf8("\x81\x8D\x8F\x90\x9D"), "\xC2\x81\xC2\x8D\xC2\x8F\xC2\x90\xC2\x9D");
  EXPECT_EQ(AnsiToUtf8("\x80\xE9"), "\xE2\x82\xAC\xC3\xA9");  // euro sign, e acute
}

TEST(CodePage, UnmappableAndInvalidBecomeQuestionMarks) {
  struct Case {
    const char* utf8;
    const char* ansi;
  } cases[] = {
      {"plain", "plain"},
      {"\xE4\xB8\xAD", "?"},                  // a CJK character
      {"a\xF0\x9F\x98\x80" "b", "a?b"},       // outside the BMP: one "?"
      {"\xC3", "?"},                          // cut off
      {"\xC3(", "?("},                        // bad continuation
      {"\xC0\xAF", "??"},                     // overlong "/"
      {"\xED\xA0\x80", "???"},                // encoded surrogate
      {"\xE2\x80\x9C" "q" "\xE2\x80\x9D", "\x93q\x94"},  // typographic quotes
  };
  for (const Case& c : cases) EXPECT_EQ(Utf8ToAnsi(c.utf8), c.ansi) << c.utf8;

  EXPECT_EQ(WideToAnsi(u"x\xD83D\xDE00y"), "x?y");  // pair -> one "?"
  EXPECT_EQ(WideToAnsi(std::u16string(1, char16_t(0xDC00))), "?");
  EXPECT_EQ(WideToAnsi(u"\x20AC\x4E2D"), "\x80?");
}

TEST(CodePage, EncodingAgreesWithPythonForMappableText) {
  // Every code point the code page holds, encoded by both.
  std::string text = AnsiToUtf8(AllBytes().substr(32));
  std::string hex = RunPython(
      "import sys\n"
      "s = bytes(range(32, 256)).decode(\"cp1252\", errors=\"surrogateescape\")\n"
      "print(s.encode(\"cp1252\", errors=\"surrogateescape\").hex())\n");
  std::string ours;
  char buffer[3];
  for (unsigned char c : Utf8ToAnsi(text)) {
    std::snprintf(buffer, sizeof buffer, "%02x", c);
    ours += buffer;
  }
  EXPECT_EQ(ours + "\n", hex);
}
