#include <gtest/gtest.h>

#include <clocale>
#include <string>
#include <thread>
#include <vector>

#include "foundation/CharsetUnit.h"
#include "foundation/XMLUnit.h"
#include "platform/CodePage.h"
#include "platform/Library.h"
#include "support/TestSupport.h"

using namespace std::string_literals;

namespace {

using testsupport::Hex;

const char* const kIconvNames[] = {"libiconv.dll", "libiconv2.dll", "iconv.dll"};

// Hexadecimal to bytes, fast enough for megabytes.
std::string BytesOfHex(std::string_view hex) {
  auto value = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  std::string out(hex.size() / 2, '\0');
  for (size_t i = 0; i < out.size(); ++i) out[i] = char(value(hex[2 * i]) << 4 | value(hex[2 * i + 1]));
  return out;
}

// One conversion as Python's codecs make it: input (repeated) decoded from
// pyFrom and encoded to pyTo, both with errors ("strict" or "ignore").
struct PyConversion {
  std::string pyFrom, pyTo, errors;
  std::string input;
  int repeat = 1;
};

// Python's result for one conversion: converted is false when Python
// refused the input.
struct PyResult {
  bool converted = false;
  std::string bytes;
};

std::vector<PyResult> PythonConversions(const std::vector<PyConversion>& cases) {
  std::vector<std::string> argv = {"/usr/bin/python3", "-c", R"(
import codecs, sys
a = sys.argv[1:]
for i in range(0, len(a), 5):
    f, t, e, hx, n = a[i:i + 5]
    raw = bytes.fromhex(hx) * int(n)
    try:
        print(codecs.encode(codecs.decode(raw, f, e), t, e).hex())
    except UnicodeError:
        print('-')
)"};
  for (const auto& c : cases) {
    argv.insert(argv.end(), {c.pyFrom, c.pyTo, c.errors, Hex(c.input), std::to_string(c.repeat)});
  }
  std::string out;
  EXPECT_EQ(testsupport::RunProgram(argv, out), 0) << out;
  std::vector<PyResult> results;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    std::string_view line(out.data() + start, end - start);
    results.push_back(line == "-" ? PyResult{} : PyResult{true, BytesOfHex(line)});
    start = end + 1;
  }
  EXPECT_EQ(results.size(), cases.size()) << out.substr(0, 2000);
  results.resize(cases.size());
  return results;
}

std::string Repeated(const std::string& s, int n) {
  std::string out;
  out.reserve(s.size() * size_t(n));
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Makes the three library names missing (or leaves them), and puts the
// binding back as it was found: unloaded, every name and entry point there.
class IconvBindingTest : public ::testing::Test {
protected:
  void SetUp() override { UnloadIconvLibrary(); }
  void TearDown() override {
    for (const char* name : kIconvNames) platform::SetLibraryMissingForTest(name, false);
    for (const char* entry : {"iconv_open", "iconv", "iconv_close"})
      platform::SetLibrarySymbolMissingForTest("libiconv.dll", entry, false);
    UnloadIconvLibrary();
  }
};

}  // namespace

// ---- Conversions compared with Python ------------------------------------------

TEST(CharsetConvert, Latin1ToUtf8AndEmptyText) {
  EXPECT_EQ(ConvertCharset("iso-8859-1", "utf-8", "\xE9t\xE9"), "\xC3\xA9t\xC3\xA9");
  EXPECT_EQ(ConvertCharset("utf-8", "iso-8859-1", "\xC3\xA9t\xC3\xA9"), "\xE9t\xE9");
  EXPECT_EQ(ConvertCharset("iso-8859-1", "utf-8", ""), "");
  EXPECT_EQ(ConvertCharset("no-such-charset", "utf-8", ""), "");
  // A NUL inside the text is one more character.
  EXPECT_EQ(ConvertCharset("iso-8859-1", "utf-8", "a\0\xE9"s), "a\0\xC3\xA9"s);
}

struct SampleCase {
  const char* charset;  // as a message names it
  const char* codec;    // Python's name
  const char* text;     // UTF-8
};

const SampleCase kSamples[] = {
    {"iso-8859-1", "latin-1", "Déjà vu, naïve façade: ÀÉÎÕÜ ÿ ±µ¶ «»"},
    {"ISO_8859-1", "latin-1", "Ærøskøbing"},  // names are matched in any case and spelling
    {"latin1", "latin-1", "Ça va"},
    {"windows-1252", "cp1252", "“Smart” quotes – and — dashes… €100, Œuvre, šž ‰ ™"},
    {"CP1252", "cp1252", "‚low‘ „quotes“"},
    {"utf-8", "utf-8", "Grüße, Привет, 日本語, ไทย, 😀"},
    {"utf-16le", "utf-16-le", "Grüße, Привет, 日本語, ไทย, 😀"},
    {"utf-16be", "utf-16-be", "😀 surrogate pair"},
    {"iso-8859-2", "iso8859-2", "Zażółć gęślą jaźń; Příliš žluťoučký kůň"},
    {"koi8-r", "koi8-r", "Съешь же ещё этих мягких французских булок, да выпей чаю"},
    {"windows-1251", "cp1251", "Привет, мир! Ґґ Її"},
    {"shift_jis", "shift_jis", "日本語のテキスト、カタカナとひらがな。ｶﾀｶﾅ ABC 123"},
    {"euc-jp", "euc_jp", "日本語のテキスト、カタカナ"},
    {"iso-2022-jp", "iso2022_jp", "abc 日本語 def"},  // stateful: ends back in ASCII
    {"euc-kr", "euc-kr", "한국어 텍스트입니다. 안녕하세요!"},
    {"gb2312", "gb2312", "中文简体文本，汉字。"},
    {"gbk", "gbk", "中文简体文本，汉字；镕"},
    {"gb18030", "gb18030", "中文 😀 ไทย"},
    {"big5", "big5", "中文繁體文本，漢字。"},
    {"tis-620", "tis-620", "ภาษาไทย สวัสดีครับ ๑๒๓"},
};

TEST(CharsetConvert, SampleTextsBothWaysMatchPython) {
  std::vector<PyConversion> cases;
  for (const auto& s : kSamples) cases.push_back({"utf-8", s.codec, "strict", s.text});
  const auto py = PythonConversions(cases);
  for (size_t i = 0; i < cases.size(); ++i) {
    const SampleCase& s = kSamples[i];
    ASSERT_TRUE(py[i].converted) << s.charset;
    const std::string& encoded = py[i].bytes;
    EXPECT_EQ(Hex(ConvertCharset(s.charset, "utf-8", encoded)), Hex(s.text)) << s.charset;
    EXPECT_EQ(Hex(ConvertCharset("utf-8", s.charset, s.text)), Hex(encoded)) << s.charset;
  }
}

TEST(CharsetConvert, OutputBeyondTwiceTheInputGrows) {
  // Each of these needs more than two output bytes per input byte, where a
  // fixed buffer of twice the input would have left the text unconverted.
  struct Case {
    const char* from;
    const char* to;
    const char* pyFrom;
    const char* pyTo;
    std::string unit;
    int repeat;
  } cases[] = {
      {"windows-1252", "utf-8", "cp1252", "utf-8", "\x93", 1},  // one quote: 3 bytes
      {"windows-1252", "utf-8", "cp1252", "utf-8", "\x93\x94", 100000},
      {"windows-1252", "utf-8", "cp1252", "utf-8", "\x93Yes\x94 \x93\x94\x93\x94\x93\x94\x85\r\n", 3},
      {"tis-620", "utf-8", "tis-620", "utf-8", "\xC0\xD2\xC9\xD2\xE4\xB7\xC2", 1},
      {"tis-620", "utf-8", "tis-620", "utf-8", "\xCA\xC7\xD1\xCA\xB4\xD5\xA4\xC3\xD1\xBA", 20000},
      {"shift_jis", "utf-8", "shift_jis", "utf-8", "\xB6\xC0\xB6\xC5", 1},  // half-width kana
      {"shift_jis", "utf-8", "shift_jis", "utf-8", "\xB1\xB2\xB3\xB4\xB5\xDE\xDF", 30000},
      {"iso-8859-1", "utf-32le", "latin-1", "utf-32-le", "abc\xE9", 1},  // four bytes each
      {"koi8-r", "utf-16le", "koi8-r", "utf-16-le", "\xF0\xD2\xC9\xD7\xC5\xD4", 1},  // exactly twice: fits
  };
  std::vector<PyConversion> pyCases;
  for (const auto& c : cases) pyCases.push_back({c.pyFrom, c.pyTo, "strict", c.unit, c.repeat});
  const auto py = PythonConversions(pyCases);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const std::string input = Repeated(c.unit, c.repeat);
    ASSERT_TRUE(py[i].converted) << c.from;
    ASSERT_GE(py[i].bytes.size(), 2 * input.size()) << c.from;
    const std::string got = ConvertCharset(c.from, c.to, input);
    EXPECT_EQ(got.size(), py[i].bytes.size()) << c.from << " x" << c.repeat;
    EXPECT_TRUE(got == py[i].bytes) << c.from << " x" << c.repeat;
  }
}

TEST(CharsetConvert, InvalidInputWithAndWithoutIgnoreMatchesPython) {
  struct Case {
    const char* from;
    const char* to;  // "//ignore" is added for the ignoring run
    const char* pyFrom;
    const char* pyTo;
    std::string input;
    int repeat;
  } cases[] = {
      {"utf-8", "utf-8", "utf-8", "utf-8", "a\xFF" "b", 1},                // invalid byte
      {"utf-8", "utf-8", "utf-8", "utf-8", "a\xC3(b\xE2\x82z", 1},        // broken sequences
      {"utf-8", "utf-16le", "utf-8", "utf-16-le", "x\xC0\xAFy", 1},       // overlong form
      {"utf-8", "iso-8859-1", "utf-8", "latin-1", "\xC3\xA9\xE2\x82\xAC!", 1},  // no euro in Latin-1
      {"utf-8", "us-ascii", "utf-8", "ascii", "na\xC3\xAFve", 1},
      {"utf-8", "tis-620", "utf-8", "tis-620", "\xE0\xB9\x84\xE0\xB8\x97\xE0\xB8\xA2\xE6\x97\xA5", 1},
      {"windows-1252", "utf-8", "cp1252", "utf-8", "a\x81" "b\x9D", 1},   // bytes the code page lacks
      {"us-ascii", "utf-8", "ascii", "utf-8", "caf\xE9", 1},
      {"shift_jis", "utf-8", "shift_jis", "utf-8", "\x82\xA0\xFF\x82\xA2", 1},
      {"utf-8", "utf-8", "utf-8", "utf-8", "text \xFF more text", 5000},
      // Converted in several steps inside glibc, which stops with EILSEQ at
      // the end of an inner block when it dropped something: the rest
      // still follows.
      {"utf-8", "big5", "utf-8", "big5", Repeated("\xE4\xB8\x80", 99) + "\xE0\xB8\x81", 600},
      {"utf-8", "iso-8859-1", "utf-8", "latin-1", Repeated("\xC3\xA9", 50) + "\xE2\x82\xAC", 3000},
  };
  std::vector<PyConversion> pyCases;
  for (const auto& c : cases) {
    pyCases.push_back({c.pyFrom, c.pyTo, "strict", c.input, c.repeat});
    pyCases.push_back({c.pyFrom, c.pyTo, "ignore", c.input, c.repeat});
  }
  const auto py = PythonConversions(pyCases);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const std::string input = Repeated(c.input, c.repeat);
    const PyResult& strict = py[2 * i];
    const PyResult& ignore = py[2 * i + 1];
    // Every strict case here is one Python refuses: the text comes back.
    EXPECT_FALSE(strict.converted) << i;
    EXPECT_TRUE(ConvertCharset(c.from, c.to, input) == input) << i;
    ASSERT_TRUE(ignore.converted) << i;
    const std::string got = ConvertCharset(c.from, c.to + "//ignore"s, input);
    EXPECT_EQ(got.size(), ignore.bytes.size()) << i;
    EXPECT_TRUE(got == ignore.bytes) << i << ": " << Hex(got.substr(0, 64));
  }
}

TEST(CharsetConvert, IgnoreSuffixSpellingsAndKnownDifferences) {
  struct Case {
    const char* from;
    const char* to;
    std::string input;
    std::string expected;
  } cases[] = {
      {"utf-8", "utf-8//IGNORE", "a\xFF" "b", "ab"},
      {"utf-8", "UTF-8//Ignore", "a\xFF" "b", "ab"},
      {"utf-8", "iso-8859-1//IGNORE//", "\xC3\xA9\xE6\x97\xA5", "\xE9"},
      {"utf-8", "utf-8//ignore", "ok", "ok"},
      // A sequence cut off by the end of the text is not dropped (Python's
      // "ignore" drops it): the text comes back unchanged.
      {"utf-8", "utf-8//ignore", "a\xFF" "b\xC3", "a\xFF" "b\xC3"},
      {"euc-kr", "utf-8//ignore", "\xC7\xD1\xB1", "\xC7\xD1\xB1"},
      // glibc's EUC-KR takes an invalid lead byte with the byte after it
      // (Python drops the lead byte alone and keeps "b").
      {"euc-kr", "utf-8//ignore", "a\xFF" "b", "a"},
      {"euc-kr", "utf-8//ignore", "\xC7\xD1\xFF\xB1\xB9", "\xC7\xD1\xFF\xB1\xB9"},  // leaves "\xB9" cut off
      // "//ignore" on the source name drops nothing.
      {"utf-8//ignore", "utf-8", "a\xFF" "b", "a\xFF" "b"},
  };
  for (const auto& c : cases) EXPECT_EQ(Hex(ConvertCharset(c.from, c.to, c.input)), Hex(c.expected)) << c.to;
}

TEST(CharsetConvert, UnknownCharsetsReturnTheText) {
  const std::string text = "Gr\xC3\xBC\xC3\x9F" "e \xFF";
  const std::string longName(5000, 'x');
  struct Case {
    std::string from, to;
  } cases[] = {
      {"x-unknown", "utf-8"},
      {"utf-8", "no-such-charset"},
      {"", "bogus"},
      {"bogus", ""},
      {"utf-8", "utf\0-8"s},  // a NUL in a name
      {"utf\0-8"s, "utf-8"},
      {longName, "utf-8"},
      {"utf-8", longName + "//ignore"},
  };
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_TRUE(ConvertCharset(cases[i].from, cases[i].to, text) == text) << i;
}

TEST(CharsetConvert, EmptyNameIsWindows1252WhateverTheLocale) {
  const std::string ansi = "\x93" "Caf\xE9\x94 \x80 \x8A\x9F \xA0\xFF";
  std::vector<PyConversion> pyCases = {{"cp1252", "utf-8", "strict", ansi}};
  const auto py = PythonConversions(pyCases);
  ASSERT_TRUE(py[0].converted);
  const std::string utf8 = py[0].bytes;
  EXPECT_EQ(utf8, platform::AnsiToUtf8(ansi));

  // The process locale (C, so ASCII, unless changed) plays no part.
  const std::string saved = std::setlocale(LC_CTYPE, nullptr);
  for (const char* locale : {"C", "C.UTF-8"}) {
    if (!std::setlocale(LC_CTYPE, locale)) continue;
    EXPECT_EQ(Hex(ConvertCharset("", "utf-8", ansi)), Hex(utf8)) << locale;
    EXPECT_EQ(Hex(ConvertCharset("utf-8", "", utf8)), Hex(ansi)) << locale;
    // Only a suffix: the code page with it.
    EXPECT_EQ(Hex(ConvertCharset("utf-8", "//ignore", "\xC3\xA9\xE2\x82\xAC\xC4\x80")), Hex("\xE9\x80")) << locale;
    EXPECT_EQ(ConvertCharset("", "", ansi), ansi);
  }
  std::setlocale(LC_CTYPE, saved.c_str());

  // The five bytes the code page leaves unassigned are not characters to
  // iconv (nor to Python): the text comes back unchanged.
  EXPECT_EQ(ConvertCharset("", "utf-8", "a\x81"), "a\x81");
}

TEST(CharsetConvert, XmlNumericEntitiesConvertThroughTheCharset) {
  std::vector<PyConversion> pyCases = {{"koi8-r", "utf-8", "strict", "\xE0"}, {"cp1252", "utf-8", "strict", "\x80"}};
  const auto py = PythonConversions(pyCases);
  EXPECT_EQ(DecodeXMLEntities("&#233;&eacute;", "iso-8859-1"), "\xC3\xA9\xC3\xA9");
  EXPECT_EQ(DecodeXMLEntities("[&#224;]", "koi8-r"), "[" + py[0].bytes + "]");
  EXPECT_EQ(DecodeXMLEntities("&#x80;", "windows-1252"), py[1].bytes);
  // A charset that fails leaves the byte as it is.
  EXPECT_EQ(DecodeXMLEntities("&#233;", "no-such-charset"), "\xE9");
  EXPECT_EQ(DecodeXMLEntities("&#233;", ""), "\xE9");
}

TEST(CharsetConvert, GarbageNeverFails) {
  // Random bytes through every sample charset, both ways and with
  // "//ignore": a result or the input back, the same each time, never a
  // crash or a read past the input (the sanitizer build runs this too).
  for (unsigned seed = 1; seed <= 20; ++seed) {
    const std::string input = testsupport::RandomBytes(1 + seed * 97, seed);
    for (const auto& s : kSamples) {
      for (const std::string& to : {"utf-8"s, "utf-8//ignore"s}) {
        const std::string got = ConvertCharset(s.charset, to, input);
        EXPECT_EQ(got, ConvertCharset(s.charset, to, input)) << s.charset;
        // Strictly, random bytes are text only in the one-byte charsets.
        if (to == "utf-8" && got != input) {
          EXPECT_EQ(ConvertCharset("utf-8", s.charset, got), input) << s.charset;
        }
      }
      (void)ConvertCharset("utf-8", s.charset + "//ignore"s, input);
      (void)ConvertCharset("utf-8", s.charset, input);
    }
  }
}

// ---- The binding -----------------------------------------------------------------

TEST_F(IconvBindingTest, MissingLibraryPassesTextUnchanged) {
  for (const char* name : kIconvNames) platform::SetLibraryMissingForTest(name, true);
  EXPECT_FALSE(LoadIconvLibrary());
  EXPECT_FALSE(LoadIconvLibrary());  // tried again, still missing
  for (const auto& s : kSamples) {
    EXPECT_EQ(ConvertCharset(s.charset, "utf-8", s.text), s.text) << s.charset;
    EXPECT_EQ(ConvertCharset("utf-8", s.charset, s.text), s.text) << s.charset;
  }
  EXPECT_EQ(ConvertCharset("iso-8859-1", "utf-8", "\xE9t\xE9"), "\xE9t\xE9");
  EXPECT_EQ(ConvertCharset("", "utf-8", "\x93"), "\x93");
  EXPECT_EQ(ConvertCharset("utf-8", "utf-8//ignore", "a\xFF"), "a\xFF");
  EXPECT_EQ(DecodeXMLEntities("&#233;", "iso-8859-1"), "\xE9");

  // Back again: the next call loads it.
  for (const char* name : kIconvNames) platform::SetLibraryMissingForTest(name, false);
  EXPECT_EQ(ConvertCharset("iso-8859-1", "utf-8", "\xE9t\xE9"), "\xC3\xA9t\xC3\xA9");
  EXPECT_TRUE(LoadIconvLibrary());
}

TEST_F(IconvBindingTest, EachNameIsTriedInTurn) {
  // Any one of the three names is enough.
  for (const char* present : kIconvNames) {
    UnloadIconvLibrary();
    for (const char* name : kIconvNames) platform::SetLibraryMissingForTest(name, name != present);
    EXPECT_TRUE(LoadIconvLibrary()) << present;
    EXPECT_EQ(ConvertCharset("iso-8859-1", "utf-8", "\xE9"), "\xC3\xA9") << present;
  }
  // Once loaded, it stays loaded whatever the switch says.
  for (const char* name : kIconvNames) platform::SetLibraryMissingForTest(name, true);
  EXPECT_TRUE(LoadIconvLibrary());
  EXPECT_EQ(ConvertCharset("iso-8859-1", "utf-8", "\xE9"), "\xC3\xA9");
}

TEST_F(IconvBindingTest, PlainEntryPointsBindAndAMissingOneTurnsConversionOff) {
  ASSERT_TRUE(LoadIconvLibrary());
  EXPECT_EQ(ConvertCharset("iso-8859-1", "utf-8", "\xE9"), "\xC3\xA9");
  // glibc has no "lib"-prefixed entry points: bound with that prefix,
  // nothing converts; bound plainly, everything does again.
  BindIconvEntryPoints("lib");
  EXPECT_EQ(ConvertCharset("iso-8859-1", "utf-8", "\xE9"), "\xE9");
  BindIconvEntryPoints("");
  EXPECT_EQ(ConvertCharset("iso-8859-1", "utf-8", "\xE9"), "\xC3\xA9");

  for (const char* entry : {"iconv_open", "iconv", "iconv_close"}) {
    UnloadIconvLibrary();
    platform::SetLibrarySymbolMissingForTest("libiconv.dll", entry, true);
    EXPECT_TRUE(LoadIconvLibrary()) << entry;  // the library itself is there
    EXPECT_EQ(ConvertCharset("iso-8859-1", "utf-8", "\xE9"), "\xE9") << entry;
    platform::SetLibrarySymbolMissingForTest("libiconv.dll", entry, false);
  }
  // Binding without a library binds nothing and converts nothing; the
  // next conversion loads and binds afresh.
  UnloadIconvLibrary();
  BindIconvEntryPoints("");
  EXPECT_EQ(ConvertCharset("iso-8859-1", "utf-8", "\xE9"), "\xC3\xA9");
}

TEST_F(IconvBindingTest, FirstUseOnManyThreadsAtOnce) {
  std::vector<std::thread> threads;
  std::vector<int> wrong(8, 0);
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t, &wrong] {
      for (int i = 0; i < 200; ++i) {
        const auto& s = kSamples[size_t(t + i) % std::size(kSamples)];
        const std::string encoded = ConvertCharset("utf-8", s.charset, s.text);
        if (ConvertCharset(s.charset, "utf-8", encoded) != s.text) ++wrong[size_t(t)];
      }
    });
  for (auto& th : threads) th.join();
  for (int w : wrong) EXPECT_EQ(w, 0);
}

// Descriptors are kept per thread and reused: each conversion starts from
// the initial shift state whatever the one before it left, a failed
// conversion does not spoil the next, and reloading the library (or making
// it missing) is seen at once.
TEST_F(IconvBindingTest, ReusedDescriptorsStartClean) {
  const std::string jp = "\xE6\x97\xA5\xE6\x9C\xAC";  // two kanji
  const std::string once = ConvertCharset("utf-8", "iso-2022-jp", jp);
  ASSERT_NE(once, jp);
  EXPECT_EQ(ConvertCharset("utf-8", "iso-2022-jp", jp), once);
  // A conversion cut inside a character fails and returns its input ...
  EXPECT_EQ(ConvertCharset("utf-8", "iso-2022-jp", jp.substr(0, 4)), jp.substr(0, 4));
  // ... and leaves nothing behind for the next one on the same pair.
  EXPECT_EQ(ConvertCharset("utf-8", "iso-2022-jp", jp), once);
  EXPECT_EQ(ConvertCharset("iso-2022-jp", "utf-8", once), jp);
  // More pairs than the cache holds, then the first pair again.
  for (const char* cs : {"koi8-r", "iso-8859-1", "iso-8859-2", "iso-8859-5", "iso-8859-7", "windows-1250",
                         "windows-1251", "windows-1253", "cp866", "euc-jp", "shift_jis", "gb2312", "big5",
                         "euc-kr", "tis-620", "utf-16le", "utf-7"})
    (void)ConvertCharset("utf-8", cs, "abc");
  EXPECT_EQ(ConvertCharset("utf-8", "iso-2022-jp", jp), once);
  UnloadIconvLibrary();
  EXPECT_EQ(ConvertCharset("utf-8", "iso-2022-jp", jp), once);
  for (const char* name : kIconvNames) platform::SetLibraryMissingForTest(name, true);
  UnloadIconvLibrary();
  EXPECT_EQ(ConvertCharset("utf-8", "iso-2022-jp", jp), jp);
}

// One converter for many texts gives, text after text, what ConvertCharset
// gives each: a text that fails leaves nothing behind for the next, a
// stateful target ends every text in its initial state, output beyond
// twice the input grows, and a name iconv does not know (or holding a NUL)
// passes every text unchanged.
TEST(CharsetConvert, ConverterGivesWhatConvertCharsetGivesTextByText) {
  const std::string jp = "\xE6\x97\xA5\xE6\x9C\xAC";  // two kanji
  struct Case {
    std::string from, to;
    std::vector<std::string> texts;
  } cases[] = {
      {"utf-8", "iso-2022-jp", {jp, jp.substr(0, 4), jp, "abc", jp}},
      {"iso-2022-jp", "utf-8", {ConvertCharset("utf-8", "iso-2022-jp", jp), "\x1B$B", "plain"}},
      {"shift_jis", "utf-8", {"\x82\xA0", "a\x82", "\x82\xA2\r\n", "", "\xFF"}},
      {"utf-8", "iso-8859-1//ignore", {"\xC3\xA9\xE6\x97\xA5", "a\xFF" "b", "ok", "b\xC3"}},
      {"", "utf-8", {"caf\xE9", "a\x81" "b", "\x80"}},  // Windows-1252
      {"tis-620", "utf-8", {Repeated("\xC0\xD2\xC9\xD2", 500), "\xFF", "\xC0"}},
      {"x-unknown-charset", "utf-8", {"caf\xE9", "x"}},
      {"koi8-r"s + '\0' + "x", "utf-8", {"\xF0\xD2\xC9"}},
  };
  for (const Case& c : cases) {
    TCharsetConverter converter(c.from, c.to);
    std::string got = "head:", expected = "head:";
    for (const std::string& text : c.texts) {
      converter.AppendConverted(text, got);
      expected += ConvertCharset(c.from, c.to, text);
    }
    EXPECT_EQ(Hex(got), Hex(expected)) << c.from << " -> " << c.to;
  }
  // Every case above converts something, so agreement is not the
  // agreement of two unchanged texts.
  std::string converted;
  TCharsetConverter("koi8-r", "utf-8").AppendConverted("\xF0\xD2\xC9", converted);
  EXPECT_EQ(Hex(converted), Hex("\xD0\x9F\xD1\x80\xD0\xB8"));
}

// ---- Names and the language table ------------------------------------------------

TEST(CharsetNames, NormalizeAndLatinOrUnicode) {
  struct Case {
    const char* name;
    const char* normalized;
    bool latinOrUnicode;
  } cases[] = {
      {"ISO-8859-1", "iso88591", true},
      {"Windows_1252", "windows1252", true},
      {"koi8-r", "koi8r", false},
      {"CP1251", "cp1251", true},  // prefix cp125
      {"cp1250", "cp1250", true},
      {"cp866", "cp866", false},
      {"US-ASCII", "usascii", true},
      {"ascii", "ascii", false},  // only "usascii" is named
      {"IBM852", "ibm852", true},
      {"ibm8520", "ibm8520", false},  // whole names, not prefixes
      {"x-unknown", "xunknown", true},
      {"UTF-8", "utf8", true},
      {"utf-16le", "utf16le", true},
      {"UCS-2", "ucs2", true},
      {"ISO-10646-UCS-2", "iso10646ucs2", true},
      {"iso 8859 15", "iso885915", true},
      {"Shift_JIS", "shiftjis", false},
      {"big5", "big5", false},
      {"ISO-2022-JP", "iso2022jp", false},
      {"", "", false},
      {"-_ ", "", false},
      {"\tUTF-8\r", "\tutf8\r", false},  // only blanks go, not tabs or CR
      {"\xC4\xB0SO-8859-1", "\xC4\xB0so88591", false},  // A-Z only are folded
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NormalizeCharsetName(c.name), c.normalized) << c.name;
    EXPECT_EQ(IsLatinOrUnicodeCharset(NormalizeCharsetName(c.name)), c.latinOrUnicode) << c.name;
  }
  // The test takes the name as it is: upper case is not folded.
  EXPECT_FALSE(IsLatinOrUnicodeCharset("UTF8"));
}

TEST(LocaleCharsets, TableRowsInOrder) {
  const std::string cyrillic = "KOI8R KOI8U KOI8T ISOIR111 CP1251 GEORGIANPS CP1251 PT154 CP866";
  const std::pair<const char*, std::string> expected[] = {
      {"en", ""},
      {"ja",
       "EUCJP JISX020119760 JISX020819830 JISX020819900 JISX020819970 JISX021219900 JISX021320001 "
       "JISX021320002 SHIFT_JIS SHIFTJIS ISO2022JP SJIS JIS7 JISX0201 JISX0208 JISX0212"},
      {"ko", "EUCKR KSC56011987"},
      {"th", "TIS620"},
      {"zh", "GB1988 GB2312 GB231219800 GB18030 GBK BIG5HKSCS BIG5 EUCTW ISO2022CN"},
      {"ru", cyrillic},
      {"ka", cyrillic},
      {"tg", cyrillic},
      {"be", cyrillic},
      {"uk", cyrillic},
      {"bg", cyrillic},
  };
  ASSERT_EQ(LocaleCharsetTable.size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    EXPECT_EQ(LocaleCharsetTable[i].Language, expected[i].first) << i;
    EXPECT_EQ(LocaleCharsetTable[i].Charsets, expected[i].second) << i;
  }
}

TEST(LocaleCharsets, TableNamesConvertLikePython) {
  // The names of the table that iconv knows, each with a text of its
  // language, against Python's codec of the same charset.
  struct Case {
    const char* language;
    const char* name;
    const char* codec;
    const char* text;
  } cases[] = {
      {"ja", "EUCJP", "euc_jp", "日本語の文章です"},
      {"ja", "SHIFT_JIS", "shift_jis", "日本語の文章です ｶﾅ"},
      {"ja", "SJIS", "shift_jis", "ひらがな"},
      {"ja", "ISO2022JP", "iso2022_jp", "日本 abc"},
      {"ko", "EUCKR", "euc_kr", "한국어 문장입니다"},
      {"th", "TIS620", "tis_620", "ภาษาไทย"},
      {"zh", "GB2312", "gb2312", "简体中文"},
      {"zh", "GB18030", "gb18030", "简体中文 𠀀"},
      {"zh", "GBK", "gbk", "简体中文"},
      {"zh", "BIG5HKSCS", "big5hkscs", "繁體中文"},
      {"zh", "BIG5", "big5", "繁體中文"},
      {"ru", "KOI8R", "koi8_r", "Русский текст"},
      {"uk", "KOI8U", "koi8_u", "Українська мова: ґ є ї"},
      {"bg", "CP1251", "cp1251", "Български език"},
      {"tg", "PT154", "ptcp154", "Тоҷикӣ"},
      {"be", "CP866", "cp866", "Беларуская мова"},
  };
  std::vector<PyConversion> pyCases;
  for (const auto& c : cases) pyCases.push_back({"utf-8", c.codec, "strict", c.text});
  const auto py = PythonConversions(pyCases);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    bool listed = false;
    for (const TLocaleItem& row : LocaleCharsetTable)
      if (row.Language == c.language)
        listed = (" " + std::string(row.Charsets) + " ").find(" "s + c.name + " ") != std::string::npos;
    EXPECT_TRUE(listed) << c.name;
    ASSERT_TRUE(py[i].converted) << c.name;
    EXPECT_EQ(Hex(ConvertCharset("utf-8", c.name, c.text)), Hex(py[i].bytes)) << c.name;
    EXPECT_EQ(ConvertCharset(c.name, "utf-8", py[i].bytes), c.text) << c.name;
  }
}
