/*
 * Checks Base64 encoding and decoding, of strings and of files, along with the uuencode variant of
 * the decoder. Expected values come from fixed tables, from Python and the coreutils base64
 * program run as child processes, and from a length formula applied to random bytes. The decode
 * table is tested first, since later tests use it to predict lengths and to read uuencode length
 * characters. The file tests build on the string functions: encoded text is decoded again and
 * compared with the source, and output to an open file is compared with output to a string.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "foundation/Base64.h"
#include "foundation/FileUnit.h"
#include "foundation/StringUnit.h"
#include "support/TestSupport.h"

namespace {

using testsupport::Hex;
using testsupport::FromHex;
using testsupport::RandomBytes;

// Runs a Python snippet; argv[1..] are the extra arguments. Fails the test
// when Python does not finish cleanly.
std::string PythonOutput(const std::string& script, const std::vector<std::string>& args = {}) {
  std::vector<std::string> argv = {"/usr/bin/python3", "-c", script};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string out;
  // EXPECT is needed here because gtest's ASSERT macros only work in functions returning void.
  // After a failure the output is still returned, so callers check the line count before indexing
  // into it.
  EXPECT_EQ(testsupport::RunProgram(argv, out), 0) << out;
  return out;
}

std::string WithoutCR(const std::string& s) {
  std::string out;
  for (char c : s)
    if (c != '\r') out += c;
  return out;
}

}  // namespace

TEST(Base64Tables, ValuesAndSkippedCharacters) {
  // The first index of the table is the uu flag: 0 for Base64, 1 for uuencode.
  const auto& b64 = Base64DecodeTable[0];
  const auto& uu = Base64DecodeTable[1];
  for (int c = 0; c < 256; ++c) {
    const size_t i = size_t(c);
    const size_t pos = Base64Alphabet.find(char(c));
    if (pos != std::string_view::npos && c != 0)
      EXPECT_EQ(b64[i], int8_t(pos)) << c;
    else
      EXPECT_EQ(b64[i], kBase64Skip) << c;
    // Uuencode adds 32 to a value, so '!' (33) is 1 and '_' (95) is 63. Zero is accepted only as a
    // backquote.
    if (c >= 33 && c <= 95)
      EXPECT_EQ(uu[i], c - 32) << c;
    else if (c == '`')
      EXPECT_EQ(uu[i], 0);
    else
      EXPECT_EQ(uu[i], kBase64Skip) << c;
  }
  EXPECT_EQ(b64['='], kBase64Skip);
  EXPECT_EQ(uu[' '], kBase64Skip);  // a blank is not the uuencode zero
}

// Covers each remainder modulo 3 and the last two alphabet characters. For example FB EF BE splits
// into four groups of 111110, or 62, which is '+'. The zero bytes need an explicit length, because
// a plain literal would end at the first one.
TEST(Base64EncodeText, Table) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"A", "QQ=="},
      {"AB", "QUI="},
      {"ABC", "QUJD"},
      {"ABCD", "QUJDRA=="},
      {std::string("\0\0\0", 3), "AAAA"},
      {"\xFF\xFF\xFF", "////"},
      {"\xFB\xEF\xBE", "++++"},
      {"Man is", "TWFuIGlz"},
  };
  for (const Case& c : cases) EXPECT_EQ(Base64EncodeText(c.in), c.out) << c.in;
}

// In QQ==QUJD the values are 16 16 16 20 9 3: the first four give 41 04 14, and the remaining two
// give 24. In #86)C they are 3 24 22 9 35: four give 0d 85 89, and the single one left over gives
// nothing.
TEST(Base64DecodeText, Table) {
  struct Case {
    std::string in, out;
    bool uu;
  } cases[] = {
      {"", "", false},
      {"QUJD", "ABC", false},
      {"QU\r\nJD", "ABC", false},
      {" Q U J D ", "ABC", false},
      {"Q\x80U\xFFJ\tD\x7F", "ABC", false},
      {"QUI", "AB", false},   // no padding
      {"Q", "", false},       // one value gives nothing
      {"QQ==", "A", false},
      {"QQ", "A", false},
      {"====", "", false},
      {"Q=U=J=D=", "ABC", false},  // pads anywhere are skipped
      // A pad does not end the data: the values after it run on in the
      // same groups of four, so this is not "A" + "ABC".
      {"QQ==QUJD", FromHex("41041424"), false},
      {"!!!!", FromHex("041041"), true},
      {"````", std::string(3, '\0'), true},
      {"` `a`z`", std::string(3, '\0'), true},  // blank and lower case skipped
      {"#86)C", FromHex("0d8589"), true},  // a line is decoded whole, length character included
  };
  // Compared as hex so that control bytes and zeros stay readable in a failure message.
  for (const Case& c : cases) EXPECT_EQ(Hex(Base64DecodeText(c.in, c.uu)), Hex(c.out)) << c.in;
}

TEST(Base64, MatchesPythonBothWays) {
  std::vector<std::string> data;
  for (size_t n : {0u, 1u, 2u, 3u, 4u, 5u, 57u, 100u, 1000u}) data.push_back(RandomBytes(n, unsigned(n) + 7));
  std::vector<std::string> args;
  for (const std::string& d : data) args.push_back(Hex(d));
  const std::string out = PythonOutput(
      "import sys, base64\n"
      "for h in sys.argv[1:]:\n"
      "    print(base64.b64encode(bytes.fromhex(h)).decode())\n",
      args);
  TStringList lines;
  lines.SetText(out);
  // The first input is empty and Python prints a blank line for it, so that line must be counted
  // too or every later pair would shift.
  ASSERT_EQ(lines.Count(), int(data.size()));
  int k = 0;
  for (const std::string& d : data) {
    const std::string py = lines[k++];
    EXPECT_EQ(Base64EncodeText(d), py);
    EXPECT_EQ(Base64DecodeText(py), d);
  }
}

TEST(Base64, ReadsPythonUuencodeLines) {
  // binascii.b2a_uu writes the length character, the data and a line feed.
  // Without the length character the rest decodes to the data (zero values
  // written as backquotes). With blanks for zero, only short lines whose
  // blanks are trailing padding decode the same.
  std::vector<std::string> data = {"a", "ab", "abc", RandomBytes(45, 3), RandomBytes(30, 4)};
  std::vector<std::string> args;
  for (const std::string& d : data) args.push_back(Hex(d));
  // The encoded lines are printed as hex because b2a_uu ends its result with a line feed, which
  // would otherwise upset the count of two lines per input.
  const std::string out = PythonOutput(
      "import sys, binascii\n"
      "for h in sys.argv[1:]:\n"
      "    b = bytes.fromhex(h)\n"
      "    print(binascii.b2a_uu(b, backtick=True).hex())\n"
      "    print(binascii.b2a_uu(b).hex())\n",
      args);
  TStringList lines;
  lines.SetText(out);
  ASSERT_EQ(lines.Count(), int(data.size() * 2));
  for (size_t i = 0; i < data.size(); ++i) {
    const std::string backtick = FromHex(lines[int(i * 2)]);
    const std::string blanks = FromHex(lines[int(i * 2 + 1)]);
    // The length character uses the same mapping as the data: 45 bytes give 'M', since 77 - 32 =
    // 45.
    EXPECT_EQ(Base64DecodeTable[1][static_cast<unsigned char>(backtick[0])], int8_t(data[i].size()));
    // Uuencode fills the last group up to four characters, so "a" decodes to three bytes; the cut
    // to the original size drops the filler.
    EXPECT_EQ(Base64DecodeText(backtick.substr(1), true).substr(0, data[i].size()), data[i]) << backtick;
    // "a" becomes the values 24 16 0 0. With blanks for the zeros, two values remain and still
    // give one byte. A blank inside longer data would be skipped and shift everything after it.
    if (data[i].size() <= 3) {
      EXPECT_EQ(Base64DecodeText(blanks.substr(1), true).substr(0, data[i].size()), data[i]) << blanks;
    }
  }
}

TEST(Base64DecodeText, GarbageNeverCrashesAndStaysWithinBounds) {
  // The fixed seed makes each run use the same bytes, so a failure can be repeated.
  std::mt19937 gen(42);
  for (int round = 0; round < 2000; ++round) {
    std::string s(size_t(gen() % 200), '\0');
    for (char& c : s) c = char(gen() & 0xFF);
    for (bool uu : {false, true}) {
      const std::string out = Base64DecodeText(s, uu);
      EXPECT_LE(out.size(), s.size());
      size_t values = 0;
      for (char c : s) values += Base64DecodeTable[uu][static_cast<unsigned char>(c)] != kBase64Skip;
      // Four values give three bytes; a remainder of three gives two, of two gives one, and a
      // single value gives none. Seven values thus give 3 + 2 = 5 bytes.
      EXPECT_EQ(out.size(), values / 4 * 3 + (values % 4 == 3 ? 2 : values % 4 == 2 ? 1 : 0));
    }
  }
}

TEST(Base64EncodeFileToText, BlocksLinesAndResult) {
  testsupport::TempDir dir;
  // A line of 72 characters holds 54 bytes, so 2161 bytes make 40 full lines (2160 bytes) and one
  // byte over, which becomes two characters and "==".
  const std::string data = RandomBytes(2161, 9);
  dir.Put("f.bin", data);
  dir.Put("empty.bin", "");

  std::string text = "old";
  ASSERT_TRUE(Base64EncodeFileToText(nullptr, dir.Sys("f.bin"), &text, false));
  TStringList lines;
  lines.SetText(text);
  ASSERT_EQ(lines.Count(), 41);
  for (int i = 0; i < 40; ++i) EXPECT_EQ(lines[i].size(), 72u) << i;
  EXPECT_EQ(lines[40].size(), 4u);
  EXPECT_EQ(lines[40].substr(2), "==");
  EXPECT_EQ(text.substr(72, 2), "\r\n");
  EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
  EXPECT_EQ(Base64DecodeText(text), data);

  // Success replaces the old text even when the source is empty, whereas a missing source returns
  // false and leaves the text as it was.
  text = "old";
  ASSERT_TRUE(Base64EncodeFileToText(nullptr, dir.Sys("empty.bin"), &text, false));
  EXPECT_EQ(text, "");

  text = "kept";
  EXPECT_FALSE(Base64EncodeFileToText(nullptr, dir.Sys("missing.bin"), &text, false));
  EXPECT_EQ(text, "kept");
}

TEST(Base64EncodeFileToText, WritesToAnOpenFile) {
  testsupport::TempDir dir;
  const std::string data = RandomBytes(5000, 11);
  dir.Put("f.bin", data);
  TFileRec out;
  AssignFileRec(out, dir.Lx("out.txt"));
  ASSERT_TRUE(OpenFileRecWide(out, 1, frmCreate));
  // The header is written first to show that the encoded text follows what the file already holds
  // instead of replacing it.
  const std::string head = "Header\r\n";
  ASSERT_EQ(FileRecWrite(out, head.data(), int64_t(head.size())), int64_t(head.size()));
  ASSERT_TRUE(Base64EncodeFileToText(&out, dir.Sys("f.bin"), nullptr, false));
  CloseFileRec(out);
  std::string expect;
  ASSERT_TRUE(Base64EncodeFileToText(nullptr, dir.Sys("f.bin"), &expect, false));
  EXPECT_EQ(testsupport::ReadWholeFile(dir.Lx("out.txt")), head + expect);

  // A write error on the output is raised to the caller.
  TFileRec ro;
  AssignFileRec(ro, dir.Lx("f.bin"));
  // The source is readable and only the output refuses writes, so the exception can't be confused
  // with the false result for a missing source.
  ASSERT_TRUE(OpenFileRecWide(ro, 1, frmRead));
  EXPECT_THROW(Base64EncodeFileToText(&ro, dir.Sys("f.bin"), nullptr, false), EBase64FileError);
  CloseFileRec(ro);
}

TEST(Base64EncodeFileToFile, MatchesCoreutilsAtWidth72) {
  testsupport::TempDir dir;
  // The sizes lie just below, at and just above 2160 bytes (40 full lines), then at twice that, to
  // catch a missing or doubled line break at those edges.
  for (size_t n : {0u, 1u, 2159u, 2160u, 2161u, 4320u, 100000u}) {
    const std::string name = "src" + std::to_string(n);
    dir.Put(name, RandomBytes(n, unsigned(n)));
    ASSERT_TRUE(Base64EncodeFileToFile(dir.Sys(name), dir.Sys(name + ".b64"), false));
    std::string out;
    ASSERT_EQ(testsupport::RunProgram({"/usr/bin/base64", "-w", "72", dir.Lx(name)}, out), 0);
    const std::string ours = testsupport::ReadWholeFile(dir.Lx(name + ".b64"));
    EXPECT_EQ(WithoutCR(ours), out) << n;
    // The comparison above ignores carriage returns, so their number is checked here: one for each
    // line feed coreutils writes, and none for the empty file.
    EXPECT_EQ(std::count(ours.begin(), ours.end(), '\r'), std::count(out.begin(), out.end(), '\n')) << n;
  }
}

TEST(Base64EncodeFileToFile, FailureLeavesTheTargetAlone) {
  testsupport::TempDir dir;
  dir.Put("target.txt", "previous");
  EXPECT_FALSE(Base64EncodeFileToFile(dir.Sys("missing"), dir.Sys("target.txt"), false));
  EXPECT_EQ(testsupport::ReadWholeFile(dir.Lx("target.txt")), "previous");
  EXPECT_FALSE(Base64EncodeFileToFile(dir.Sys("target.txt"), dir.Sys("nofolder\\x.b64"), false));
  // No temporary file is left behind.
  size_t entries = 0;
  // This count has to come before the files below are added, while target.txt is the only entry
  // expected.
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1u);

  // UTF-8 names.
  dir.Put("d\xC3\xA9.bin", "abc");
  EXPECT_TRUE(Base64EncodeFileToFile(dir.Sys("d\xC3\xA9.bin"), dir.Sys("\xC3\xA9.b64"), true));
  EXPECT_EQ(testsupport::ReadWholeFile(dir.Lx("\xC3\xA9.b64")), "YWJj\r\n");
}
