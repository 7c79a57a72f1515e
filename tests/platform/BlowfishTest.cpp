// Blowfish in CFB mode: compared both ways with Python's cryptography
// package (SHA-1 key, zero vector, full-block feedback), round trips, and
// calls from several threads at once.
#include "platform/Blowfish.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/TestSupport.h"

namespace {

using platform::BlowfishCfbDecrypt;
using platform::BlowfishCfbEncrypt;
using testsupport::FromHex;
using testsupport::Hex;
using testsupport::RandomBytes;
using namespace std::string_literals;

// Reads argv[1:] as triples of hex (key text, plain, our cipher text) and
// prints per triple one line: Python's cipher text of plain, then Python's
// decryption of our cipher text, each hex text after an "x" (so that an
// empty one is still a word).
const char kPythonReference[] = R"(
import hashlib, sys, warnings
warnings.simplefilter("ignore")
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
def cipher(key):
    return Cipher(algorithms.Blowfish(hashlib.sha1(key).digest()), modes.CFB(b"\0" * 8))
a = [bytes.fromhex(x) for x in sys.argv[1:]]
for key, plain, ours in zip(a[0::3], a[1::3], a[2::3]):
    e = cipher(key).encryptor()
    d = cipher(key).decryptor()
    print("x" + (e.update(plain) + e.finalize()).hex(), "x" + (d.update(ours) + d.finalize()).hex())
)";

const char kDefaultKey[] = "Qw7!Tz9#Lp2$Mv5&Rk8*Nx3(Bj6)Hc4^Gd1%Fs0@Yu7!Ea2#Wo9$Ip5&Zx5";

TEST(BlowfishCfb, MatchesPythonBothWays) {
  // Key texts: the stored passwords' default, empty, 8-bit bytes, and longer
  // than a Blowfish key may be (the digest makes every length usable).
  const std::vector<std::string> keys = {kDefaultKey, "", "k\xE9y\x00\xFF"s, std::string(300, 'z')};
  const size_t lengths[] = {0, 1, 7, 8, 9, 16, 93, 127, 1000};
  struct Case {
    std::string key, plain, ours;
  };
  std::vector<Case> cases;
  std::vector<std::string> argv = {"/usr/bin/python3", "-c", kPythonReference};
  unsigned seed = 1;
  for (const std::string& key : keys)
    for (size_t n : lengths) {
      Case c{key, RandomBytes(n, seed++), ""};
      c.ours = BlowfishCfbEncrypt(c.key, c.plain);
      for (const std::string* s : {&c.key, &c.plain, &c.ours}) argv.push_back(Hex(*s));
      cases.push_back(c);
    }
  std::string out;
  ASSERT_EQ(testsupport::RunProgram(argv, out), 0) << out;
  std::istringstream lines(out);
  for (const Case& c : cases) {
    std::string pyCipher, pyPlain;
    lines >> pyCipher >> pyPlain;
    ASSERT_TRUE(pyCipher.starts_with("x") && pyPlain.starts_with("x")) << out;
    pyCipher.erase(0, 1);
    pyPlain.erase(0, 1);
    SCOPED_TRACE("key " + Hex(c.key) + ", " + std::to_string(c.plain.size()) + " bytes");
    EXPECT_EQ(c.ours.size(), c.plain.size());
    EXPECT_EQ(Hex(c.ours), pyCipher);       // ours enciphers as Python does
    EXPECT_EQ(pyPlain, Hex(c.plain));       // Python deciphers ours
    EXPECT_EQ(BlowfishCfbDecrypt(c.key, FromHex(pyCipher)), c.plain);  // we decipher Python's
  }
}

// One known value, so that a broken reference run cannot hide a change.
TEST(BlowfishCfb, KnownValue) {
  EXPECT_EQ(Hex(BlowfishCfbEncrypt(kDefaultKey, "secret")), "8de1261f21e9");
}

TEST(BlowfishCfb, RoundTripsAndStartsFreshEachCall) {
  for (size_t n = 0; n <= 200; ++n) {
    const std::string plain = RandomBytes(n, unsigned(n) + 100);
    const std::string once = BlowfishCfbEncrypt("key", plain);
    ASSERT_EQ(once.size(), n);
    EXPECT_EQ(BlowfishCfbDecrypt("key", once), plain) << n;
    // No state is carried from one call to the next.
    EXPECT_EQ(BlowfishCfbEncrypt("key", plain), once) << n;
    // The stream property the stored form relies on: a cut cipher text
    // deciphers to the same cut of the plain text.
    EXPECT_EQ(BlowfishCfbDecrypt("key", once.substr(0, n / 2)), plain.substr(0, n / 2)) << n;
  }
}

TEST(BlowfishCfb, KeyTextMatters) {
  const std::string plain = "correct horse battery staple";
  const std::string a = BlowfishCfbEncrypt("key one", plain);
  EXPECT_NE(a, BlowfishCfbEncrypt("key two", plain));
  EXPECT_NE(a, BlowfishCfbEncrypt("Key one", plain));  // no case folding
  const std::string wrong = BlowfishCfbDecrypt("key two", a);
  EXPECT_EQ(wrong.size(), plain.size());
  EXPECT_NE(wrong, plain);
}

// Many threads with different keys at once: each gets its own answers (the
// sanitizer build checks for races).
TEST(BlowfishCfb, ConcurrentCallsDoNotInterfere) {
  constexpr int kThreads = 8;
  std::vector<std::string> keys, plains, expected;
  for (int t = 0; t < kThreads; ++t) {
    keys.push_back("key " + std::to_string(t));
    plains.push_back(RandomBytes(64 + size_t(t), unsigned(t) + 500));
    expected.push_back(BlowfishCfbEncrypt(keys.back(), plains.back()));
  }
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        if (BlowfishCfbEncrypt(keys[t], plains[t]) != expected[t]) ++failures[t];
        if (BlowfishCfbDecrypt(keys[t], expected[t]) != plains[t]) ++failures[t];
      }
    });
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << t;
}

}  // namespace
