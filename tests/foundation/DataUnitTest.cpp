#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "foundation/DataUnit.h"
#include "foundation/StringUnit.h"
#include "support/TestSupport.h"

namespace {

using testsupport::Hex;
using testsupport::FromHex;
using testsupport::RandomBytes;

// Text that compresses (repeated words with some variation).
std::string Words(size_t n, unsigned seed) {
  static const char* words[] = {"mail ", "domain ", "account ", "queue ", "spam ", "\r\n", "list "};
  std::mt19937 gen(seed);
  std::string s;
  while (s.size() < n) s += words[gen() % 7];
  s.resize(n);
  return s;
}

// Output lines of a Python snippet run with the given arguments.
TStringList PythonOutputLines(const std::string& script, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/python3", "-c", script};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string out;
  EXPECT_EQ(testsupport::RunProgram(argv, out), 0) << out;
  TStringList lines;
  lines.SetText(out);
  return lines;
}

}  // namespace

TEST(CRC32, RawUpdateAndStandardFormAgainstPython) {
  std::vector<std::string> data = {"", "a", "123456789", RandomBytes(31, 1), RandomBytes(32, 2),
                                   RandomBytes(5000, 3)};
  std::vector<std::string> args;
  for (const std::string& d : data) args.push_back(Hex(d));
  // zlib.crc32(data, v) is the inverted form; the raw update from c is
  // ~crc32(data, ~c).
  const TStringList lines = PythonOutputLines(
      "import sys, zlib\n"
      "for h in sys.argv[1:]:\n"
      "    b = bytes.fromhex(h)\n"
      "    print(zlib.crc32(b), (~zlib.crc32(b, ~0x12345678 & 0xffffffff)) & 0xffffffff)\n",
      args);
  ASSERT_EQ(lines.Count(), int(data.size()));
  for (size_t i = 0; i < data.size(); ++i) {
    const std::string& d = data[i];
    EXPECT_EQ(std::to_string(CRC32OfString(d)), GetFieldByIndex(lines[int(i)], 0, ' ')) << i;
    EXPECT_EQ(std::to_string(UpdateCRC32(0x12345678, d.data(), int64_t(d.size()))),
              GetFieldByIndex(lines[int(i)], 1, ' '))
        << i;
    // Byte by byte (as the ZIP key update does) gives the same.
    uint32_t c = 0x12345678;
    for (char ch : d) c = UpdateCRC32(c, &ch, 1);
    EXPECT_EQ(c, UpdateCRC32(0x12345678, d.data(), int64_t(d.size()))) << i;
  }
  EXPECT_EQ(CRC32OfString(""), 0u);
  EXPECT_EQ(CRC32OfString("123456789"), 0xCBF43926u);
  EXPECT_EQ(UpdateCRC32(0, "a", 1), CRC32Table['a']);  // no inversion
  EXPECT_EQ(UpdateCRC32(0xABCD, "a", 0), 0xABCDu);
  EXPECT_EQ(UpdateCRC32(0xABCD, "a", -5), 0xABCDu);
}

TEST(CompressBuffer, SameBytesAsPythonZlibAtEveryLevelIndex) {
  std::vector<std::string> data = {"", "x", Words(10000, 5), RandomBytes(3000, 6)};
  std::vector<std::string> args;
  for (const std::string& d : data) args.push_back(Hex(d));
  const TStringList lines = PythonOutputLines(
      "import sys, zlib\n"
      "levels = [0, 1, -1, 9, 1, 2, 3, 4, 5, 6, 7, 8, 9]\n"
      "for h in sys.argv[1:]:\n"
      "    print(' '.join(zlib.compress(bytes.fromhex(h), l).hex() for l in levels))\n",
      args);
  ASSERT_EQ(lines.Count(), int(data.size()));
  for (size_t i = 0; i < data.size(); ++i) {
    for (int index = 0; index <= 12; ++index) {
      std::string out;
      ASSERT_TRUE(CompressBuffer(data[i].data(), data[i].size(), out, index));
      EXPECT_EQ(Hex(out), GetFieldByIndex(lines[int(i)], index, ' ')) << "data " << i << " index " << index;
      EXPECT_EQ(CompressString(data[i], index), out);
      std::string back;
      EXPECT_TRUE(DecompressBuffer(out.data(), out.size(), back));
      EXPECT_EQ(back, data[i]);
    }
  }
  // Index 2 is zlib's default level, index 3 level 9: the header shows it.
  EXPECT_EQ(Hex(CompressString("", 2)), "789c030000000001");
  EXPECT_EQ(Hex(CompressString("", 3).substr(0, 2)), "78da");
  EXPECT_EQ(Hex(CompressString("", 0).substr(0, 2)), "7801");
}

TEST(CompressBuffer, RefusesLevelIndexOutsideTheTable) {
  std::string out = "x";
  EXPECT_FALSE(CompressBuffer("abc", 3, out, 13));
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(CompressBuffer("abc", 3, out, -1));
  EXPECT_EQ(CompressString("abc", 99), "");
}

TEST(DecompressBuffer, ReadsPythonStreamsAndIgnoresTrailingBytes) {
  const std::string data = Words(50000, 7);
  const TStringList lines =
      PythonOutputLines("import sys, zlib\nprint(zlib.compress(bytes.fromhex(sys.argv[1]), 9).hex())\n", {Hex(data)});
  ASSERT_EQ(lines.Count(), 1);
  const std::string stream = FromHex(lines[0]);
  std::string out;
  EXPECT_TRUE(DecompressBuffer(stream.data(), stream.size(), out));
  EXPECT_EQ(out, data);
  // Exact and too small expected lengths only size the first block.
  EXPECT_TRUE(DecompressBuffer(stream.data(), stream.size(), out, data.size()));
  EXPECT_EQ(out, data);
  EXPECT_TRUE(DecompressBuffer(stream.data(), stream.size(), out, 10));
  EXPECT_EQ(out, data);
  const std::string trailed = stream + "trailing garbage";
  EXPECT_EQ(DecompressString(trailed, true), data);
}

TEST(DecompressBuffer, EmptyAndBrokenInput) {
  std::string out = "x";
  EXPECT_FALSE(DecompressBuffer("", 0, out));
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(DecompressString("", true), "");
  EXPECT_EQ(DecompressString("", false), "");

  // A complete stream of empty input decodes to nothing, successfully.
  const std::string empty = CompressString("", 2);
  EXPECT_TRUE(DecompressBuffer(empty.data(), empty.size(), out));
  EXPECT_EQ(out, "");

  // Not a zlib stream at all.
  EXPECT_FALSE(DecompressBuffer("hello world", 11, out));
  EXPECT_EQ(DecompressString("hello world", true), "");

  // A truncated stream: quiet gives nothing, otherwise the bytes decoded so
  // far.
  const std::string data = RandomBytes(100000, 8);
  const std::string stream = CompressString(data, 1);
  const std::string cut = stream.substr(0, stream.size() / 2);
  EXPECT_FALSE(DecompressBuffer(cut.data(), cut.size(), out));
  EXPECT_GT(out.size(), 0u);
  EXPECT_EQ(out, data.substr(0, out.size()));
  EXPECT_EQ(DecompressString(cut, true), "");
  EXPECT_EQ(DecompressString(cut, false), out);

  // A corrupted checksum is a data error.
  std::string bad = CompressString("abcdef", 2);
  bad.back() = char(bad.back() ^ 1);
  EXPECT_FALSE(DecompressBuffer(bad.data(), bad.size(), out));
}

// The stream header 78 BB asks for a preset dictionary: zlib answers "need
// dictionary" (a positive code) without progress, and a loop that only
// stops on "stream end" or a negative answer never ends.
TEST(DecompressBuffer, PresetDictionaryRequestFailsAtOnce) {
  const std::string needDict = FromHex("78bb0000000001");
  std::string out;
  EXPECT_FALSE(DecompressBuffer(needDict.data(), needDict.size(), out));
  EXPECT_EQ(out, "");
  EXPECT_EQ(DecompressString(needDict, false), "");
  // The same with the header alone.
  EXPECT_FALSE(DecompressBuffer(needDict.data(), 2, out));
}

TEST(DecompressBuffer, OutputIsBoundedByTheLimit) {
  const std::string zeros(1 << 20, '\0');
  const std::string bomb = CompressString(zeros, 3);
  ASSERT_LT(bomb.size(), 2000u);
  std::string out;
  bool limit = false;
  EXPECT_FALSE(DecompressBuffer(bomb.data(), bomb.size(), out, 0, 65536, &limit));
  EXPECT_TRUE(limit);
  EXPECT_EQ(out.size(), 65536u);
  // Exactly at the limit is fine.
  EXPECT_TRUE(DecompressBuffer(bomb.data(), bomb.size(), out, 0, zeros.size(), &limit));
  EXPECT_FALSE(limit);
  EXPECT_EQ(out.size(), zeros.size());
  // An expected length above the limit does not allocate past it.
  EXPECT_FALSE(DecompressBuffer(bomb.data(), bomb.size(), out, size_t(1) << 40, 1000, &limit));
  EXPECT_TRUE(limit);
  EXPECT_EQ(out.size(), 1000u);
  // A broken stream is not reported as over the limit.
  EXPECT_FALSE(DecompressBuffer("junk", 4, out, 0, 1000, &limit));
  EXPECT_FALSE(limit);
}

TEST(DecompressString, DefaultLimitStopsAZipBomb) {
  std::string bomb;
  {
    const std::string zeros(kDefaultMaxDecompressedSize + 4096, '\0');
    bomb = CompressString(zeros, 1);
  }
  ASSERT_FALSE(bomb.empty());
  EXPECT_EQ(DecompressString(bomb, true), "");
  EXPECT_EQ(DecompressString(bomb, false).size(), kDefaultMaxDecompressedSize);
  EXPECT_EQ(DecompressString(bomb, true, kDefaultMaxDecompressedSize + 4096).size(),
            kDefaultMaxDecompressedSize + 4096);
}

TEST(DecompressBuffer, GarbageNeverCrashes) {
  std::mt19937 gen(99);
  const std::string valid = CompressString(Words(4000, 3), 2);
  for (int round = 0; round < 3000; ++round) {
    std::string s;
    if (round % 2) {
      s = valid;  // a valid stream with random damage
      for (int k = 0; k < 3; ++k) s[gen() % s.size()] = char(gen());
    } else {
      s = RandomBytes(gen() % 300, unsigned(round));
      if (s.size() >= 2 && round % 4 == 0) {
        s[0] = 0x78;  // a plausible header, so the body is parsed
        s[1] = char(0x9C);
      }
    }
    std::string out;
    bool ok = DecompressBuffer(s.data(), s.size(), out, 0, 1 << 20);
    EXPECT_LE(out.size(), size_t(1) << 20);
    if (!ok) {
      EXPECT_EQ(DecompressString(s, true, 1 << 20), "");
    }
  }
}

TEST(ZlibErrorText, Messages) {
  EXPECT_EQ(ZlibErrorText(2), "need dictionary");
  EXPECT_EQ(ZlibErrorText(-3), "data error");
  EXPECT_EQ(ZlibErrorText(-6), "incompatible version");
  EXPECT_EQ(ZlibErrorText(42), "");
  EXPECT_STREQ(EZDecompressionError(-5).what(), "buffer error");
}
