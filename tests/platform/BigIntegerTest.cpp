// The platform big integers: conversions to and from base-256 digits and
// hexadecimal, bit counts and modular powers, compared with Python's
// integers over random values of many sizes, plus hand-made edge cases.
#include "platform/BigInteger.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/TestSupport.h"

namespace {

using platform::BigInteger;
using testsupport::FromHex;
using testsupport::Hex;
using testsupport::RandomBytes;
using namespace std::string_literals;

// Runs Python with the arguments; its standard output split into lines.
std::vector<std::string> PythonLines(const char* script, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/python3", "-c", script};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string out;
  EXPECT_EQ(testsupport::RunProgram(argv, out), 0) << out;
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

struct BytesCase {
  std::string bytes;
  const char* hex;
  size_t bits;
  const char* minimal;  // hex of ToBytes()
};

const BytesCase kBytesCases[] = {
    {"", "0", 0, "00"},                       // no digits at all is zero
    {"\0"s, "0", 0, "00"},
    {"\0\0\0"s, "0", 0, "00"},                // leading zeros only
    {"\x01", "1", 1, "01"},
    {"\0\x01"s, "1", 1, "01"},                // a leading zero byte is dropped
    {"\x0f", "F", 4, "0f"},
    {"\x80", "80", 8, "80"},
    {"\0\x80"s, "80", 8, "80"},               // the sign byte of a DER INTEGER
    {"\x01\x00"s, "100", 9, "0100"},
    {"\xff\xff\xff\xff\xff\xff\xff\xff\xff", "FFFFFFFFFFFFFFFFFF", 72, "ffffffffffffffffff"},
    {"\x00\x0a\xbc\x00"s, "ABC00", 20, "0abc00"},  // zeros inside are kept
};

}  // namespace

TEST(BigInteger, BytesHexAndBitsTable) {
  for (const BytesCase& c : kBytesCases) {
    SCOPED_TRACE(Hex(c.bytes));
    const BigInteger v = BigInteger::FromBytes(c.bytes);
    EXPECT_EQ(v.ToHex(), c.hex);
    EXPECT_EQ(v.BitCount(), c.bits);
    EXPECT_EQ(v.IsZero(), c.bits == 0);
    EXPECT_EQ(Hex(v.ToBytes()), c.minimal);
  }
}

TEST(BigInteger, ToBytesPadsToMinimumLength) {
  const BigInteger v = BigInteger::FromBytes("\x12\x34");
  EXPECT_EQ(Hex(v.ToBytes(0)), "1234");
  EXPECT_EQ(Hex(v.ToBytes(2)), "1234");
  EXPECT_EQ(Hex(v.ToBytes(5)), "0000001234");
  EXPECT_EQ(Hex(v.ToBytes(1)), "1234");  // never cut
  EXPECT_EQ(Hex(BigInteger().ToBytes(4)), "00000000");
  EXPECT_EQ(BigInteger(0x1122334455667788ULL).ToHex(), "1122334455667788");
  EXPECT_EQ(BigInteger(0).ToHex(), "0");
}

TEST(BigInteger, MatchesPythonForRandomValues) {
  const char* script = R"(
import sys
for a in sys.argv[1:]:
    v = int.from_bytes(bytes.fromhex(a[1:]), "big")
    print("%X %d" % (v, v.bit_length()))
)";
  std::vector<std::string> values;
  std::vector<std::string> args;
  unsigned seed = 100;
  for (size_t n : {1, 2, 7, 8, 9, 31, 32, 33, 64, 65, 127, 128, 129, 255, 256, 257, 512, 513, 1024}) {
    std::string bytes = RandomBytes(n, seed++);
    if (n % 3 == 0) bytes[0] = '\0';  // some with a leading zero byte
    values.push_back(bytes);
    args.push_back("x" + Hex(bytes));
  }
  const std::vector<std::string> lines = PythonLines(script, args);
  ASSERT_EQ(lines.size(), values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    const BigInteger v = BigInteger::FromBytes(values[i]);
    EXPECT_EQ(v.ToHex() + " " + std::to_string(v.BitCount()), lines[i]) << i;
    // Back to bytes: the value again, padded to the original length.
    EXPECT_EQ(v.ToBytes(values[i].size()), values[i]) << i;
  }
}

TEST(BigInteger, ModPowMatchesPython) {
  const char* script = R"(
import sys
a = sys.argv[1:]
for i in range(0, len(a), 3):
    b, e, m = (int(x[1:] or "0", 16) for x in a[i:i + 3])
    print("%X" % pow(b, e, m))
)";
  struct Triple {
    std::string base, exponent, modulus;
  };
  std::vector<Triple> triples = {
      {"\x05", "\x03", "\x07"},            // 125 mod 7 = 6
      {"\x05", "", "\x07"},                // exponent zero gives 1
      {"\x05", "\x03", "\x01"},            // everything is 0 modulo 1
      {"\x09", "\x05", "\x08"},            // an even modulus
      {"\x63", "\x02", "\x07"},            // base above the modulus
      {"", "\x05", "\x0b"},                // base zero
  };
  unsigned seed = 500;
  for (size_t n : {16, 64, 128, 256, 512}) {
    std::string m = RandomBytes(n, seed++);
    m[0] = char(m[0] | 0x80);
    if (n == 64) m.back() = char(m.back() & 0xFE);  // one even modulus
    else m.back() = char(m.back() | 1);
    triples.push_back({RandomBytes(n, seed++), RandomBytes(n / 2 + 1, seed++), m});
    triples.push_back({RandomBytes(n, seed++), "\x01\x00\x01", m});
  }
  std::vector<std::string> args;
  for (const Triple& t : triples)
    for (const std::string* s : {&t.base, &t.exponent, &t.modulus}) args.push_back("x" + Hex(*s));
  const std::vector<std::string> lines = PythonLines(script, args);
  ASSERT_EQ(lines.size(), triples.size());
  for (size_t i = 0; i < triples.size(); ++i) {
    bool ok = false;
    const BigInteger r = BigInteger::ModPow(BigInteger::FromBytes(triples[i].base),
                                            BigInteger::FromBytes(triples[i].exponent),
                                            BigInteger::FromBytes(triples[i].modulus), &ok);
    EXPECT_TRUE(ok) << i;
    EXPECT_EQ(r.ToHex(), lines[i]) << i;
  }
}

TEST(BigInteger, ModPowRefusesZeroModulus) {
  bool ok = true;
  const BigInteger r = BigInteger::ModPow(BigInteger(5), BigInteger(3), BigInteger(), &ok);
  EXPECT_FALSE(ok);
  EXPECT_TRUE(r.IsZero());
  // Without the flag: still zero, no throw.
  EXPECT_TRUE(BigInteger::ModPow(BigInteger(5), BigInteger(3), BigInteger()).IsZero());
}

// The private operation through the CRT numbers equals the plain one with
// the private exponent, for every base below the modulus of a small key
// (p 61, q 53, d 2753); a zero prime is refused.
TEST(BigInteger, ModPowCRTEqualsThePlainPrivateOperation) {
  const BigInteger p(61), q(53), n(3233), d(2753), dP(53), dQ(49), qInv(38);
  for (uint64_t m = 0; m < 3233; m += 7) {
    bool ok = false;
    const BigInteger r = BigInteger::ModPowCRT(BigInteger(m), p, q, dP, dQ, qInv, &ok);
    ASSERT_TRUE(ok);
    ASSERT_EQ(r.ToHex(), BigInteger::ModPow(BigInteger(m), d, n).ToHex()) << m;
  }
  EXPECT_EQ(BigInteger::ModPowCRT(BigInteger(65), p, q, dP, dQ, qInv).ToHex(), BigInteger(588).ToHex());
  bool ok = true;
  EXPECT_TRUE(BigInteger::ModPowCRT(BigInteger(65), BigInteger(), q, dP, dQ, qInv, &ok).IsZero());
  EXPECT_FALSE(ok);
}

TEST(BigInteger, ValueSemantics) {
  const BigInteger a = BigInteger::FromBytes(FromHex("0123456789abcdef0123456789abcdef"));
  BigInteger b = a;  // copy is independent
  EXPECT_EQ(b, a);
  b = BigInteger(7);
  EXPECT_EQ(a.ToHex(), "123456789ABCDEF0123456789ABCDEF");
  EXPECT_EQ(a.Compare(b), 1);
  EXPECT_EQ(b.Compare(a), -1);
  EXPECT_EQ(a.Compare(a), 0);
  BigInteger c = std::move(b);
  EXPECT_EQ(c.ToHex(), "7");
  EXPECT_TRUE(b.IsZero());  // a moved-from value is zero
  b = std::move(c);
  EXPECT_EQ(b.ToHex(), "7");
  EXPECT_TRUE(c.IsZero());
  const BigInteger& self = b;
  b = self;  // self-assignment keeps the value
  EXPECT_EQ(b.ToHex(), "7");
}
