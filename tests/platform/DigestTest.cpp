// The platform digests, HMAC and DES: compared with Python's hashlib, hmac
// and cryptography (MD4 with OpenSSL's legacy provider), over inputs on
// both sides of the 55/56/64-byte padding edges, plus published vectors.
#include "platform/Digest.h"

#include <gtest/gtest.h>

#include <bit>
#include <sstream>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace {

using platform::DigestKind;
using testsupport::FromHex;
using testsupport::Hex;
using testsupport::RandomBytes;
using namespace std::string_literals;

// Lengths around the places where padding needs one block or two.
const size_t kLengths[] = {0, 1, 3, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 1000};

// Keys: empty, short, exactly one block, one byte over (hashed first), long.
std::vector<std::string> Keys() {
  return {"", "k", RandomBytes(16, 7), RandomBytes(64, 8), RandomBytes(65, 9), RandomBytes(200, 10)};
}

// Reads argv[1:] as hex data, then "--", then hex keys; prints per data one
// line "md5 sha1 sha256", then per (key, data) one line of the HMACs.
const char kHashReference[] = R"(
import hashlib, hmac, sys
a = sys.argv[1:]
i = a.index("--")
data = [bytes.fromhex(x[1:]) for x in a[:i]]
keys = [bytes.fromhex(x[1:]) for x in a[i + 1:]]
for d in data:
    print(*(hashlib.new(n, d).hexdigest() for n in ("md5", "sha1", "sha256")))
for k in keys:
    for d in data:
        print(*(hmac.new(k, d, n).hexdigest() for n in ("md5", "sha1", "sha256")))
)";

TEST(Digest, MatchesPythonAcrossPaddingEdges) {
  std::vector<std::string> data;
  unsigned seed = 1;
  for (size_t n : kLengths) data.push_back(RandomBytes(n, seed++));
  const std::vector<std::string> keys = Keys();
  std::vector<std::string> argv = {"/usr/bin/python3", "-c", kHashReference};
  for (const std::string& d : data) argv.push_back("x" + Hex(d));
  argv.push_back("--");
  for (const std::string& k : keys) argv.push_back("x" + Hex(k));
  std::string out;
  ASSERT_EQ(testsupport::RunProgram(argv, out), 0) << out;
  std::istringstream lines(out);
  const DigestKind kinds[] = {DigestKind::Md5, DigestKind::Sha1, DigestKind::Sha256};
  for (const std::string& d : data) {
    for (DigestKind kind : kinds) {
      std::string expected;
      ASSERT_TRUE(lines >> expected) << out;
      EXPECT_EQ(Hex(platform::Digest(kind, d)), expected) << d.size() << " bytes, kind " << int(kind);
      EXPECT_EQ(platform::Digest(kind, d).size(), platform::DigestSize(kind));
    }
  }
  for (const std::string& k : keys)
    for (const std::string& d : data)
      for (DigestKind kind : kinds) {
        std::string expected;
        ASSERT_TRUE(lines >> expected) << out;
        EXPECT_EQ(Hex(platform::Hmac(kind, k, d)), expected)
            << k.size() << "-byte key, " << d.size() << " bytes, kind " << int(kind);
      }
}

// Writes each input to a file and asks OpenSSL (legacy provider) for the
// MD4 digests; when that form is not available, Python's hashlib md4. The
// test fails when neither can answer.
TEST(Digest, Md4MatchesOpenSslOrPython) {
  testsupport::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  std::vector<std::string> data;
  std::vector<std::string> files;
  unsigned seed = 100;
  for (size_t n : kLengths) {
    data.push_back(RandomBytes(n, seed++));
    const std::string name = "in" + std::to_string(files.size());
    dir.Put(name, data.back());
    files.push_back(dir.Lx(name));
  }
  std::vector<std::string> argv = {"/usr/bin/openssl", "dgst", "-md4", "-r", "-provider", "legacy", "-provider", "default"};
  argv.insert(argv.end(), files.begin(), files.end());
  std::string out;
  std::vector<std::string> expected;
  if (testsupport::RunProgram(argv, out) == 0) {
    // "-r" lines: "<hex> *<file>".
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) expected.push_back(line.substr(0, line.find(' ')));
  } else {
    const std::string openSslOutput = out;
    std::vector<std::string> py = {"/usr/bin/python3", "-c",
                                   "import hashlib, sys\n"
                                   "for f in sys.argv[1:]: print(hashlib.new('md4', open(f, 'rb').read()).hexdigest())\n"};
    py.insert(py.end(), files.begin(), files.end());
    ASSERT_EQ(testsupport::RunProgram(py, out), 0) << "openssl: " << openSslOutput << "\npython: " << out;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) expected.push_back(line);
  }
  ASSERT_EQ(expected.size(), data.size()) << out;
  for (size_t i = 0; i < data.size(); ++i)
    EXPECT_EQ(Hex(platform::Digest(DigestKind::Md4, data[i])), expected[i]) << data[i].size() << " bytes";
}

// HMAC-MD4 has no reference program at hand: it is checked against the
// construction of RFC 2104 written out over the plain digest, which also
// pins the long-key rule for every kind.
TEST(Digest, HmacFollowsRfc2104Construction) {
  auto rfc2104 = [](DigestKind kind, std::string key, const std::string& message) {
    if (key.size() > 64) key = platform::Digest(kind, key);
    key.resize(64, '\0');
    std::string inner = key, outer = key;
    for (char& c : inner) c ^= 0x36;
    for (char& c : outer) c ^= 0x5C;
    return platform::Digest(kind, outer + platform::Digest(kind, inner + message));
  };
  unsigned seed = 300;
  for (DigestKind kind : {DigestKind::Md4, DigestKind::Md5, DigestKind::Sha1, DigestKind::Sha256})
    for (const std::string& key : Keys())
      for (size_t n : {0, 56, 200}) {
        const std::string message = RandomBytes(n, seed++);
        EXPECT_EQ(Hex(platform::Hmac(kind, key, message)), Hex(rfc2104(kind, key, message)))
            << "kind " << int(kind) << ", " << key.size() << "-byte key, " << n << " bytes";
      }
}

// RFC 1320 and 1321 test suites (first rows) and FIPS 180 "abc".
TEST(Digest, PublishedValues) {
  struct {
    DigestKind kind;
    const char* data;
    const char* hex;
  } cases[] = {
      {DigestKind::Md4, "", "31d6cfe0d16ae931b73c59d7e0c089c0"},
      {DigestKind::Md4, "abc", "a448017aaf21d8525fc10ae87aa6729d"},
      {DigestKind::Md4, "message digest", "d9130a8164549fe818874806e1c7014b"},
      {DigestKind::Md5, "", "d41d8cd98f00b204e9800998ecf8427e"},
      {DigestKind::Md5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
      {DigestKind::Sha1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {DigestKind::Sha256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
  };
  for (const auto& c : cases) EXPECT_EQ(Hex(platform::Digest(c.kind, c.data)), c.hex) << c.data;
}

// SipHash-2-4 under the key 00 01 .. 0F over the messages 00 01 .. of the
// reference vectors (none, one byte, one block, the paper's 15 bytes); a
// different key gives a different hash.
TEST(Digest, SipHashReferenceValues) {
  std::array<uint8_t, 16> key;
  for (size_t i = 0; i < key.size(); ++i) key[i] = uint8_t(i);
  auto message = [](size_t n) {
    std::string m;
    for (size_t i = 0; i < n; ++i) m += char(i);
    return m;
  };
  struct {
    size_t length;
    uint64_t value;
  } cases[] = {
      {0, 0x726fdb47dd0e0e31u},
      {1, 0x74f839c593dc67fdu},
      {8, 0x93f5f5799a932462u},
      {15, 0xa129ca6149be45e5u},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::SipHash24(key, message(c.length)), c.value) << c.length;
  std::array<uint8_t, 16> other = key;
  other[15] ^= 1;
  EXPECT_NE(platform::SipHash24(other, message(15)), 0xa129ca6149be45e5u);
}

// RFC 2202: HMAC-MD5 and HMAC-SHA1, long keys included.
TEST(Digest, HmacRfc2202) {
  std::string key25;
  for (int i = 1; i <= 25; ++i) key25 += char(i);
  const std::string longKey(80, '\xAA');
  struct {
    std::string key, data, md5, sha1;
  } cases[] = {
      {std::string(16, '\x0B'), "Hi There", "9294727a3638bb1c13f48ef8158bfc9d", ""},
      {std::string(20, '\x0B'), "Hi There", "", "b617318655057264e28bc0b6fb378c8ef146be00"},
      {"Jefe", "what do ya want for nothing?", "750c783e6ab0b503eaa86e310a5db738",
       "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {std::string(16, '\xAA'), std::string(50, '\xDD'), "56be34521d144c88dbb8c733f0e8b3f6", ""},
      {std::string(20, '\xAA'), std::string(50, '\xDD'), "", "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
      {key25, std::string(50, '\xCD'), "697eaf0aca3a3aea3a75164746ffaa79", "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
      {longKey, "Test Using Larger Than Block-Size Key - Hash Key First", "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd",
       "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
      {longKey, "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
       "6f630fad67cda0ee1fb1f562db3aa53e", "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
  };
  for (const auto& c : cases) {
    if (!c.md5.empty()) {
      EXPECT_EQ(Hex(platform::Hmac(DigestKind::Md5, c.key, c.data)), c.md5) << c.data;
    }
    if (!c.sha1.empty()) {
      EXPECT_EQ(Hex(platform::Hmac(DigestKind::Sha1, c.key, c.data)), c.sha1) << c.data;
    }
  }
}

// Reads argv[1:] as triples of hex (8-byte key, plain, our cipher text) and
// prints per triple Python's cipher text of plain and its decryption of
// ours, each after an "x". Triple DES with the key three times is single DES.
const char kDesReference[] = R"(
import sys, warnings
warnings.simplefilter("ignore")
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
a = [bytes.fromhex(x[1:]) for x in sys.argv[1:]]
for key, plain, ours in zip(a[0::3], a[1::3], a[2::3]):
    c = Cipher(algorithms.TripleDES(key * 3), modes.ECB())
    e = c.encryptor()
    d = c.decryptor()
    print("x" + (e.update(plain) + e.finalize()).hex(), "x" + (d.update(ours) + d.finalize()).hex())
)";

TEST(Des, EcbMatchesPythonBothWays) {
  struct Case {
    std::string key, key8, plain, ours;
  };
  std::vector<Case> cases;
  std::vector<std::string> argv = {"/usr/bin/python3", "-c", kDesReference};
  unsigned seed = 200;
  for (size_t keySize : {7, 8})
    for (size_t n : {0, 8, 16, 64, 1000}) {
      Case c;
      c.key = RandomBytes(keySize, seed++);
      c.key8 = keySize == 7 ? platform::DesKeyFrom7(c.key) : c.key;
      c.plain = RandomBytes(n, seed++);
      auto ours = platform::DesEcbEncrypt(c.key, c.plain);
      ASSERT_TRUE(ours.has_value());
      c.ours = *ours;
      for (const std::string* s : {&c.key8, &c.plain, &c.ours}) argv.push_back("x" + Hex(*s));
      cases.push_back(c);
    }
  std::string out;
  ASSERT_EQ(testsupport::RunProgram(argv, out), 0) << out;
  std::istringstream lines(out);
  for (const Case& c : cases) {
    std::string pyCipher, pyPlain;
    ASSERT_TRUE(lines >> pyCipher >> pyPlain) << out;
    SCOPED_TRACE(std::to_string(c.key.size()) + "-byte key, " + std::to_string(c.plain.size()) + " bytes");
    EXPECT_EQ("x" + Hex(c.ours), pyCipher);
    EXPECT_EQ(pyPlain, "x" + Hex(c.plain));
    EXPECT_EQ(platform::DesEcbDecrypt(c.key, c.ours), c.plain);
  }
}

TEST(Des, KnownValues) {
  // The classic worked example of DES.
  EXPECT_EQ(Hex(*platform::DesEcbEncrypt(FromHex("133457799bbcdff1"), FromHex("0123456789abcdef"))),
            "85e813540f0ab405");
  // LM: "KGS!@#$%" under the 7-byte half of an empty password.
  EXPECT_EQ(Hex(*platform::DesEcbEncrypt(std::string(7, '\0'), "KGS!@#$%")), "aad3b435b51404ee");
  // The parity bits of an 8-byte key do not matter.
  EXPECT_EQ(platform::DesEcbEncrypt(FromHex("123456789abcdef0"), "abcdefgh"),
            platform::DesEcbEncrypt(FromHex("133557799bbddff1"), "abcdefgh"));
}

TEST(Des, SevenByteKeyExpansion) {
  // Each output byte carries seven key bits, most significant first, and an
  // odd parity bit at the bottom.
  EXPECT_EQ(Hex(platform::DesKeyFrom7(FromHex("ffffffffffffff"))), "fefefefefefefefe");
  EXPECT_EQ(Hex(platform::DesKeyFrom7(std::string(7, '\0'))), "0101010101010101");
  EXPECT_EQ(Hex(platform::DesKeyFrom7(FromHex("01020304050607"))), "018080614029190e");
  for (unsigned seed = 0; seed < 20; ++seed) {
    const std::string key7 = RandomBytes(7, seed);
    const std::string key8 = platform::DesKeyFrom7(key7);
    ASSERT_EQ(key8.size(), 8u);
    uint64_t bits = 0;
    for (unsigned char b : key8) {
      EXPECT_EQ(std::popcount(unsigned(b)) % 2, 1) << Hex(key8);
      bits = bits << 7 | b >> 1;
    }
    uint64_t want = 0;
    for (unsigned char b : key7) want = want << 8 | b;
    EXPECT_EQ(bits, want) << Hex(key7);
  }
}

TEST(Des, RefusesBadLengths) {
  EXPECT_EQ(platform::DesKeyFrom7("123456"), "");
  EXPECT_EQ(platform::DesKeyFrom7("12345678"), "");
  for (const std::string& key : {""s, "123456"s, "123456789"s, std::string(24, 'k')}) {
    EXPECT_FALSE(platform::DesEcbEncrypt(key, "12345678").has_value()) << key.size();
    EXPECT_FALSE(platform::DesEcbDecrypt(key, "12345678").has_value()) << key.size();
  }
  for (size_t n : {1, 7, 9, 15}) {
    EXPECT_FALSE(platform::DesEcbEncrypt("1234567", std::string(n, 'd')).has_value()) << n;
    EXPECT_FALSE(platform::DesEcbDecrypt("12345678", std::string(n, 'd')).has_value()) << n;
  }
  EXPECT_EQ(platform::DesEcbEncrypt("12345678", ""), std::string());
}

// The compression step alone: one padded block of "abc" from the initial
// state gives the digest of "abc".
TEST(Digest, Md5TransformIsOneBlockOfMd5) {
  unsigned char block[64] = {'a', 'b', 'c', 0x80};
  block[56] = 24;  // length in bits, little-endian
  uint32_t state[4] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476};
  platform::Md5Transform(state, block);
  std::string digest;
  for (uint32_t w : state)
    for (int i = 0; i < 4; ++i) digest += char(w >> (8 * i));
  EXPECT_EQ(Hex(digest), "900150983cd24fb0d6963f7d28e17f72");
}

// Equal bytes and equal lengths only: a difference in the first, a middle
// or the last byte, a NUL inside, and a prefix all count.
TEST(Digest, ConstantTimeEquals) {
  const std::string secret = RandomBytes(48, 21);
  EXPECT_TRUE(platform::ConstantTimeEquals("", ""));
  EXPECT_TRUE(platform::ConstantTimeEquals(secret, std::string(secret)));
  EXPECT_TRUE(platform::ConstantTimeEquals("a\0b"s, "a\0b"s));
  for (size_t at : {size_t(0), size_t(23), size_t(47)}) {
    std::string other = secret;
    other[at] = char(other[at] ^ 0x01);
    EXPECT_FALSE(platform::ConstantTimeEquals(secret, other)) << at;
  }
  EXPECT_FALSE(platform::ConstantTimeEquals("a\0b"s, "a\0c"s));
  EXPECT_FALSE(platform::ConstantTimeEquals(secret, secret.substr(0, 47)));
  EXPECT_FALSE(platform::ConstantTimeEquals(secret.substr(0, 47), secret));
  EXPECT_FALSE(platform::ConstantTimeEquals("", "x"));
}

}  // namespace
