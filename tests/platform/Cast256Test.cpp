// CAST-256: the block cipher against the test vectors of RFC 2612 (128-,
// 192- and 256-bit keys), and the container construction (SHA-1 key, the
// vector from sixteen 0xFF bytes, CBC, the tail XORed with the next key
// stream block) against a model built here from the bare block cipher.
#include "platform/Cast256.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/Digest.h"
#include "support/TestSupport.h"

namespace {

using testsupport::FromHex;
using testsupport::Hex;
using testsupport::RandomBytes;

struct Rfc2612Case {
  const char* key;
  const char* cipher;
};
// RFC 2612, appendix: plain text of sixteen zero bytes.
const Rfc2612Case kRfc2612[] = {
    {"2342bb9efa38542c0af75647f29f615d", "c842a08972b43d20836c91d1b7530f6b"},
    {"2342bb9efa38542cbed0ac83940ac298bac77a7717942863", "1b386c0210dcadcbdd0e41aa08a7a7e8"},
    {"2342bb9efa38542cbed0ac83940ac2988d7c47ce264908461cc1b5137ae6b604", "4f6a2038286897b9c9870136553317fa"},
};

TEST(Cast256Test, BlockCipherMatchesRfc2612) {
  const std::string zero(16, '\0');
  for (const Rfc2612Case& c : kRfc2612) {
    const auto enc = platform::Cast256EcbEncrypt(FromHex(c.key), zero);
    ASSERT_TRUE(enc) << c.key;
    EXPECT_EQ(Hex(*enc), c.cipher) << c.key;
    const auto dec = platform::Cast256EcbDecrypt(FromHex(c.key), FromHex(c.cipher));
    ASSERT_TRUE(dec);
    EXPECT_EQ(*dec, zero);
  }
  // Lengths the cipher does not take.
  EXPECT_FALSE(platform::Cast256EcbEncrypt(std::string(15, 'k'), zero));
  EXPECT_FALSE(platform::Cast256EcbEncrypt(std::string(18, 'k'), zero));
  EXPECT_FALSE(platform::Cast256EcbEncrypt(std::string(36, 'k'), zero));
  EXPECT_FALSE(platform::Cast256EcbEncrypt(std::string(16, 'k'), std::string(17, 'x')));
}

// The construction written out block by block with the ECB primitive.
std::string ModelEncrypt(const std::string& keyText, const std::string& plain) {
  const std::string key = platform::Digest(platform::DigestKind::Sha1, keyText);
  auto E = [&](const std::string& block) { return *platform::Cast256EcbEncrypt(key, block); };
  std::string chain = E(std::string(16, '\xFF'));
  std::string out;
  size_t at = 0;
  for (; at + 16 <= plain.size(); at += 16) {
    std::string block = plain.substr(at, 16);
    for (int i = 0; i < 16; ++i) block[i] ^= chain[i];
    chain = E(block);
    out += chain;
  }
  const std::string pad = E(chain);
  for (size_t i = at; i < plain.size(); ++i) out += char(plain[i] ^ pad[i - at]);
  return out;
}

TEST(Cast256Test, ContainerConstructionMatchesModelAndKeepsLength) {
  for (size_t n : {0, 1, 15, 16, 17, 31, 32, 33, 100, 4096}) {
    const std::string plain = RandomBytes(n, unsigned(n) + 7);
    for (const std::string key : {"", "secret", "p\xC3\xA4ssw\xC3\xB6rd with a long tail of words"}) {
      const std::string enc = platform::Cast256Transform(key, plain, true);
      ASSERT_EQ(enc.size(), n);
      EXPECT_EQ(Hex(enc), Hex(ModelEncrypt(key, plain))) << n << " " << key;
      EXPECT_EQ(platform::Cast256Transform(key, enc, false), plain);
      if (n) {
        EXPECT_NE(platform::Cast256Transform(key + "x", enc, false), plain);
      }
    }
  }
}

// A keyed object starts from the vector for every call, so equal inputs
// give equal outputs, and any thread may use a cipher of its own.
TEST(Cast256Test, CipherObjectResetsPerCallAndThreadsAgree) {
  platform::Cast256Cipher c("key");
  std::string a = "the same text, thirty-three bytes", b = a;
  c.Transform(a, true);
  c.Transform(b, true);
  EXPECT_EQ(a, b);
  const std::string expected = platform::Cast256Transform("key", RandomBytes(1000, 3), true);
  std::vector<std::thread> threads;
  std::vector<int> same(4, 0);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      platform::Cast256Cipher own("key");
      bool ok = true;
      for (int i = 0; i < 50; ++i) {
        std::string d = RandomBytes(1000, 3);
        own.Transform(d, true);
        ok = ok && d == expected;
      }
      same[t] = ok;
    });
  for (auto& t : threads) t.join();
  for (int s : same) EXPECT_TRUE(s);
}

TEST(Cast256Test, SecureWipeZeroes) {
  std::string s = "password";
  platform::SecureWipe(s);
  EXPECT_EQ(s, std::string(8, '\0'));
  platform::SecureWipe(nullptr, 4);  // nothing to do
}

}  // namespace
