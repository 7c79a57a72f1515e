// The OTP unit: the MD5 test vectors of RFC 2289 in hexadecimal and in six
// words (which pins the word table's order and the bit layout), the chain
// against a reference written in Python, the dropped checksum bits, and
// responses that are neither hex nor six words.
#include "core/OTPUnit.h"

#include <gtest/gtest.h>

#include <cctype>
#include <sstream>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace {

using testsupport::FromHex;
using testsupport::Hex;
using namespace std::string_literals;

struct Vector {
  const char* passPhrase;
  const char* seed;
  int32_t count;
  const char* hex;
  const char* words;
};

// RFC 2289, Appendix C, MD5.
const Vector kRfc2289Md5[] = {
    {"This is a test.", "TeSt", 0, "9E876134D90499DD", "INCH SEA ANNE LONG AHEM TOUR"},
    {"This is a test.", "TeSt", 1, "7965E05436F5029F", "EASE OIL FUM CURE AWRY AVIS"},
    {"This is a test.", "TeSt", 99, "50FE1962C4965880", "BAIL TUFT BITS GANG CHEF THY"},
    {"AbCdEfGhIjK", "alpha1", 0, "87066DD9644BF206", "FULL PEW DOWN ONCE MORT ARC"},
    {"AbCdEfGhIjK", "alpha1", 1, "7CD34C1040ADD14B", "FACT HOOF AT FIST SITE KENT"},
    {"AbCdEfGhIjK", "alpha1", 99, "5AA37A81F212146C", "BODE HOP JAKE STOW JUT RAP"},
    {"OTP's are good", "correct", 0, "F205753943DE4CF9", "ULAN NEW ARMY FUSE SUIT EYED"},
    {"OTP's are good", "correct", 1, "DDCDAC956F234937", "SKIM CULT LOB SLAM POE HOWL"},
    {"OTP's are good", "correct", 99, "B203E28FA525BE47", "LONG IVY JULY AJAR BOND LEE"},
};

// The six words of 8 bytes as RFC 2289 writes them: the 64 bits, then the
// sum of their 2-bit pairs modulo 4, read 11 bits at a time.
std::string SixWords(const std::string& bytes) {
  uint64_t bits = 0;
  for (unsigned char c : bytes) bits = bits << 8 | c;
  unsigned checksum = 0;
  for (int i = 0; i < 64; i += 2) checksum += unsigned(bits >> i) & 3;
  std::string words;
  for (int i = 0; i < 5; ++i) words += std::string(OTPWord(uint32_t(bits >> (53 - 11 * i)) & 0x7FF)) + " ";
  return words + std::string(OTPWord(uint32_t(bits << 2 & 0x7FC) | (checksum & 3)));
}

std::string Lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

TEST(OTPUnit, Rfc2289Md5Vectors) {
  for (const Vector& v : kRfc2289Md5) {
    SCOPED_TRACE(std::string(v.passPhrase) + " / " + v.seed + " / " + std::to_string(v.count));
    const std::string otp = ComputeOTP(v.passPhrase, v.seed, v.count);
    EXPECT_EQ(Hex(otp), Lower(v.hex));
    EXPECT_EQ(SixWords(otp), v.words);
    EXPECT_EQ(DecodeOTPResponse(v.words), otp);
    // Hex in either case, words in any case and with extra blanks.
    for (const std::string& response : {std::string(v.hex), Lower(v.hex), std::string(v.words), Lower(v.words),
                                         "  " + std::string(v.words) + " "}) {
      EXPECT_TRUE(VerifyOTPResponse(response, v.passPhrase, v.seed, v.count)) << response;
      EXPECT_FALSE(VerifyOTPResponse(response, v.passPhrase, v.seed, v.count + 1)) << response;
      EXPECT_FALSE(VerifyOTPResponse(response, v.passPhrase + "x"s, v.seed, v.count)) << response;
    }
  }
  // Runs of blanks between the words count as one.
  EXPECT_TRUE(VerifyOTPResponse("INCH  SEA   ANNE LONG AHEM    TOUR", "This is a test.", "TeSt", 0));
}

TEST(OTPUnit, SeedCaseDoesNotMatterPassPhraseCaseDoes) {
  const std::string otp = ComputeOTP("This is a test.", "TeSt", 5);
  EXPECT_EQ(ComputeOTP("This is a test.", "test", 5), otp);
  EXPECT_EQ(ComputeOTP("This is a test.", "TEST", 5), otp);
  EXPECT_NE(ComputeOTP("THIS IS A TEST.", "test", 5), otp);
  EXPECT_TRUE(VerifyOTPResponse(Hex(otp), "This is a test.", "TEST", 5));
}

// Reads argv[1:] as "x<hex pass phrase>:<hex seed>:<count>" and prints the
// folded MD5 chain of RFC 2289 for each, in hex.
const char kOtpReference[] = R"(
import hashlib, sys
def fold(d):
    h = hashlib.md5(d).digest()
    return bytes(a ^ b for a, b in zip(h[:8], h[8:]))
for a in sys.argv[1:]:
    p, s, n = a[1:].split(":")
    otp = fold(bytes.fromhex(s).lower() + bytes.fromhex(p))
    for _ in range(int(n)):
        otp = fold(otp)
    print(otp.hex())
)";

TEST(OTPUnit, ChainMatchesPython) {
  struct Case {
    std::string passPhrase, seed;
    int32_t count;
  };
  const std::vector<Case> cases = {
      {"", "", 0},
      {"a long pass phrase of sixty-three characters, as RFC 2289 allows", "Seed12", 3},
      {testsupport::RandomBytes(40, 3), "MiXeD", 0},
      {"\xE9t\xE9 8-bit", "\xC9T\xC9", 17},  // only A-Z of the seed is folded
      {"pass phrase", "s", 1000},
  };
  std::vector<std::string> argv = {"/usr/bin/python3", "-c", kOtpReference};
  for (const Case& c : cases) argv.push_back("x" + Hex(c.passPhrase) + ":" + Hex(c.seed) + ":" + std::to_string(c.count));
  std::string out;
  ASSERT_EQ(testsupport::RunProgram(argv, out), 0) << out;
  std::istringstream lines(out);
  for (const Case& c : cases) {
    std::string expected;
    ASSERT_TRUE(lines >> expected) << out;
    const std::string otp = ComputeOTP(c.passPhrase, c.seed, c.count);
    EXPECT_EQ(Hex(otp), expected) << c.count;
    EXPECT_TRUE(VerifyOTPResponse(SixWords(otp), c.passPhrase, c.seed, c.count)) << c.count;
  }
}

TEST(OTPUnit, WordTableLooksUpEveryWordInAnyCase) {
  for (uint32_t i = 0; i < kOTPWordCount; ++i) {
    const std::string word(OTPWord(i));
    ASSERT_FALSE(word.empty()) << i;
    EXPECT_EQ(OTPWordIndex(word), i) << word;
    EXPECT_EQ(OTPWordIndex(Lower(word)), i) << word;
  }
  EXPECT_EQ(OTPWord(2048), "");
  EXPECT_EQ(OTPWord(0xFFFFFFFF), "");
  // Not in the table: 0, the index of "A".
  for (const char* word : {"", "XYZZY", "ABEDS", "AB", "Z", "ZZZZ", "A B", "I\xC9"})
    EXPECT_EQ(OTPWordIndex(word), 0u) << word;
}

// The sixth word carries 9 bits of the password and 2 checksum bits: the
// checksum bits are not compared, the others are.
TEST(OTPUnit, ChecksumBitsAreNotCompared) {
  const std::string otp = ComputeOTP("This is a test.", "TeSt", 0);
  const std::string first5 = "INCH SEA ANNE LONG AHEM ";
  const uint32_t tour = OTPWordIndex("TOUR");
  for (uint32_t low = 0; low < 4; ++low) {
    const std::string sixth(OTPWord((tour & ~3u) | low));
    EXPECT_TRUE(VerifyOTPResponse(first5 + sixth, "This is a test.", "TeSt", 0)) << sixth;
    EXPECT_EQ(DecodeOTPResponse(first5 + sixth), otp) << sixth;
  }
  EXPECT_FALSE(VerifyOTPResponse(first5 + std::string(OTPWord(tour ^ 4)), "This is a test.", "TeSt", 0));
  EXPECT_FALSE(VerifyOTPResponse("INCH SEA ANNE LONG AHEM YOKE", "This is a test.", "TeSt", 0));
}

// An unknown word decodes as the word of index 0 would.
TEST(OTPUnit, UnknownWordCountsAsZero) {
  EXPECT_EQ(DecodeOTPResponse("INCH SEA XYZZY LONG AHEM TOUR"), DecodeOTPResponse("INCH SEA A LONG AHEM TOUR"));
  EXPECT_EQ(DecodeOTPResponse("NOPE NOPE NOPE NOPE NOPE NOPE"), std::string(8, '\0'));
  EXPECT_EQ(DecodeOTPResponse("A A A A A YOKE"), FromHex("00000000000001ff"));
  EXPECT_EQ(DecodeOTPResponse("YOKE YOKE YOKE YOKE YOKE YOKE"), std::string(8, '\xFF'));
  // A password of all zero bits still needs the pass phrase to match.
  EXPECT_FALSE(VerifyOTPResponse("? ? ? ? ? ?", "This is a test.", "TeSt", 0));
}

// Responses that are neither 16 hex digits nor six words decode to
// nothing; six garbage words decode (unknown words as 0) but do not match;
// a negative count gives no password at all.
TEST(OTPUnit, MalformedResponsesFail) {
  const char* const kPassPhrase = "This is a test.";
  const char* const kSeed = "TeSt";
  const std::string kNotAResponse[] = {
      "",
      "   ",
      "9E876134D90499D",                    // 15 hex digits
      "9E876134D90499DD0",                  // 17
      "9E876134D90499DG",                   // 16 characters, not all hex: one word
      "9E87 6134 D904 99DD",                // grouped hex is four words
      "0x9E876134D90499DD",
      "INCH SEA ANNE LONG AHEM",            // five words
      "INCH SEA ANNE LONG AHEM TOUR A",     // seven
      "INCH\tSEA\tANNE\tLONG\tAHEM\tTOUR",  // tabs do not separate
      "INCH,SEA,ANNE,LONG,AHEM,TOUR",
      std::string(100000, 'A'),
      std::string(100000, ' ') + "A",
  };
  for (const std::string& response : kNotAResponse) {
    EXPECT_EQ(DecodeOTPResponse(response), "") << response.substr(0, 40);
    EXPECT_FALSE(VerifyOTPResponse(response, kPassPhrase, kSeed, 0)) << response.substr(0, 40);
  }
  const std::string kGarbageWords[] = {
      "INCH SEA ANNE LONG AHEM TOUR\0"s + "X",
      "INCH SEA ANNE LONG AHEM TOURS",
      "\xFF\xFE\x80 \x01 \x02 \x03 \x04 \x05",
      std::string(20000, 'W') + " A A A A " + std::string(20000, '\xFF'),
  };
  for (const std::string& response : kGarbageWords) {
    EXPECT_EQ(DecodeOTPResponse(response).size(), 8u) << response.substr(0, 40);
    EXPECT_FALSE(VerifyOTPResponse(response, kPassPhrase, kSeed, 0)) << response.substr(0, 40);
  }
  EXPECT_EQ(ComputeOTP(kPassPhrase, kSeed, -1), "");
  EXPECT_FALSE(VerifyOTPResponse("9E876134D90499DD", kPassPhrase, kSeed, -1));
  EXPECT_FALSE(VerifyOTPResponse("A A A A A A", "", "", -1));
}

}  // namespace
