// The RSA key unit against keys made here by the openssl command: PKCS#1
// (genrsa -traditional) and PKCS#8 (genrsa) private keys and
// SubjectPublicKeyInfo public keys (rsa -pubout) at 1024, 2048 and 4096 bits,
// every number compared with openssl's -text dump, the private exponent
// checked against a raw openssl signature, plus the size rule, accept-bare,
// the DER item reader, and broken input of every kind.
#include "foundation/RSAUnit.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Base64.h"
#include "support/TestSupport.h"

namespace {

using platform::BigInteger;
using testsupport::FromHex;
using testsupport::Hex;
using testsupport::RandomBytes;
using namespace std::string_literals;

using testsupport::kOpenSSL;

// Runs openssl with args; its output (standard output and error).
std::string OpenSSL(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {kOpenSSL};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string out;
  EXPECT_EQ(testsupport::RunProgram(argv, out), 0) << out;
  return out;
}

// One number of openssl's -text dump: upper-case hex without leading zeros,
// and how many bytes the dump shows (the DER content, sign byte included).
struct DumpNumber {
  std::string hex;
  size_t bytes = 0;
};

std::string Upper(std::string s) {
  for (char& c : s) c = char(toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string WithoutLeadingZeros(const std::string& hex) {
  const size_t i = hex.find_first_not_of('0');
  return i == std::string::npos ? "0" : hex.substr(i);
}

// Parses "name:" followed by indented "00:c3:..." lines, and "name: 65537
// (0x10001)". Public dumps say "Modulus" and "Exponent".
std::map<std::string, DumpNumber> ParseDump(const std::string& text) {
  std::map<std::string, DumpNumber> out;
  std::istringstream in(text);
  std::string current;
  std::string digits;
  auto finish = [&] {
    if (!current.empty()) out[current] = {WithoutLeadingZeros(Upper(digits)), digits.size() / 2};
    current.clear();
    digits.clear();
  };
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line[0] == ' ') {
      for (char c : line)
        if (isxdigit(static_cast<unsigned char>(c))) digits += c;
      continue;
    }
    finish();
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    if (name == "Modulus") name = "modulus";
    if (name == "Exponent") name = "publicExponent";
    const size_t hex = line.find("(0x");
    if (hex != std::string::npos) {
      const std::string h = line.substr(hex + 3, line.find(')', hex) - hex - 3);
      out[name] = {WithoutLeadingZeros(Upper(h)), (h.size() + 1) / 2};
    } else if (colon + 1 == line.size()) {
      current = name;
    }
  }
  finish();
  return out;
}

// The Base64 lines of a PEM text, without its marker lines.
std::string BareBody(const std::string& pem) {
  std::istringstream in(pem);
  std::string out;
  for (std::string line; std::getline(in, line);)
    if (line.rfind("-----", 0) != 0) out += line + "\n";
  return out;
}

std::string Pem(std::string_view label, std::string_view der) {
  std::string b64 = Base64EncodeText(der);
  std::string out = "-----BEGIN " + std::string(label) + "-----\n";
  for (size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
  return out + "-----END " + std::string(label) + "-----\n";
}

std::string ReplaceAll(std::string s, const std::string& from, const std::string& to) {
  for (size_t i = 0; (i = s.find(from, i)) != std::string::npos; i += to.size()) s.replace(i, from.size(), to);
  return s;
}

std::string NumberHex(const TRSANumber& n) { return n ? n->ToHex() : "<empty>"; }

void ExpectEmpty(const TRSAKey& key) {
  for (const TRSAKeyNumber& n : kRSAKeyNumbers) EXPECT_FALSE((key.*n.member).has_value()) << n.name;
  EXPECT_EQ(key.bits, 0);
}

// One key made by openssl, in every form the tests read, with its dumps.
struct KeySet {
  int bits = 0;
  std::string pkcs1File, pkcs8File, publicFile;
  std::string pkcs1, pkcs8, publicPem;  // the files' text
  std::string pkcs1Der;                 // rsa -traditional -outform DER
  std::map<std::string, DumpNumber> privateDump, publicDump;
};

class RSAKeys : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    dir_ = new testsupport::TempDir("tolvane-rsa");
    // Generation runs in parallel: the 4096-bit key takes about a second.
    const int sizes[] = {1024, 2048, 4096, 512, 1000, 1023, 1032};
    std::vector<std::thread> threads;
    for (int bits : sizes) {
      KeySet& k = (*keys_)[bits];
      k.bits = bits;
      k.pkcs1File = dir_->Lx("k" + std::to_string(bits) + ".pem");
      k.pkcs8File = dir_->Lx("k" + std::to_string(bits) + ".p8");
      k.publicFile = dir_->Lx("k" + std::to_string(bits) + ".pub");
      threads.emplace_back([&k] {
        OpenSSL({"genrsa", "-traditional", "-out", k.pkcs1File, std::to_string(k.bits)});
        if (k.bits == 1024 || k.bits == 2048)
          OpenSSL({"genrsa", "-out", k.pkcs8File, std::to_string(k.bits)});  // a second key, PKCS#8
        else
          OpenSSL({"pkcs8", "-topk8", "-nocrypt", "-in", k.pkcs1File, "-out", k.pkcs8File});
        OpenSSL({"rsa", "-in", k.pkcs1File, "-pubout", "-out", k.publicFile});
        k.privateDump = ParseDump(OpenSSL({"rsa", "-in", k.pkcs1File, "-text", "-noout"}));
        k.publicDump = ParseDump(OpenSSL({"rsa", "-pubin", "-in", k.publicFile, "-text", "-noout"}));
        const std::string der = k.pkcs8File + ".der";
        OpenSSL({"rsa", "-in", k.pkcs8File, "-traditional", "-outform", "DER", "-out", der});
        k.pkcs1Der = testsupport::ReadWholeFile(der);
      });
    }
    for (std::thread& t : threads) t.join();
    for (auto& [bits, k] : *keys_) {
      k.pkcs1 = testsupport::ReadWholeFile(k.pkcs1File);
      k.pkcs8 = testsupport::ReadWholeFile(k.pkcs8File);
      k.publicPem = testsupport::ReadWholeFile(k.publicFile);
    }
  }
  static void TearDownTestSuite() {
    delete dir_;
    keys_->clear();
    dir_ = nullptr;
  }

  static const KeySet& Key(int bits) { return keys_->at(bits); }

  static testsupport::TempDir* dir_;
  static std::map<int, KeySet>* keys_;
};

testsupport::TempDir* RSAKeys::dir_ = nullptr;
std::map<int, KeySet>* RSAKeys::keys_ = new std::map<int, KeySet>;

// Every number of key equals openssl's dump; numbers the dump lacks are
// empty.
void ExpectDumped(const TRSAKey& key, const std::map<std::string, DumpNumber>& dump) {
  for (const TRSAKeyNumber& n : kRSAKeyNumbers) {
    auto it = dump.find(std::string(n.name));
    if (it == dump.end()) {
      EXPECT_FALSE((key.*n.member).has_value()) << n.name;
    } else {
      EXPECT_EQ(NumberHex(key.*n.member), it->second.hex) << n.name;
    }
  }
}

const int kMainSizes[] = {1024, 2048, 4096};

}  // namespace

// ---- PEM blocks ------------------------------------------------------------------

namespace {

struct PemCase {
  const char* text;
  const char* expected;
};

const PemCase kPemCases[] = {
    {"-----BEGIN X-----\nQUJD\nREVG\n-----END X-----\n", "QUJD\nREVG"},
    {"-----BEGIN X-----\r\nQUJD\r\nREVG\r\n-----END X-----\r\n", "QUJD\r\nREVG"},  // CR LF kept inside
    {"-----BEGIN X-----\rQUJD\r-----END X-----", "QUJD"},                  // CR alone is a line break
    {"junk\nBag Attributes\n-----BEGIN X-----\nQUJD\n-----END X-----\ntrailer", "QUJD"},
    {"-----BEGIN X-----   \n   QUJD  \n\n-----END X-----", "QUJD"},       // trimmed
    {"-----BEGIN X-----\nQUJD\n-----END X-----\n-----BEGIN X-----\nREVG\n-----END X-----\n", "QUJD"},
    {"-----BEGIN X-----\n\n-----END X-----\n", ""},                        // empty body
    {"-----BEGIN X-----\nQUJD\n", ""},                                     // no end marker
    {"QUJD\n-----END X-----\n", ""},                                       // no begin marker
    {"-----BEGIN X-----QUJD-----END X-----", ""},                          // no line break at all
    {"-----BEGIN X----- QUJD -----END X-----\n", ""},                      // the break follows the end
    {"-----BEGIN Y-----\nQUJD\n-----END Y-----\n", ""},                    // other label
    {"-----begin x-----\nQUJD\n-----end x-----\n", ""},                    // markers are case-sensitive
    // The first end marker counts even when it stands before the block.
    {"-----END X-----\n-----BEGIN X-----\nQUJD\n-----END X-----\n", ""},
    {"", ""},
};

}  // namespace

TEST(RSAPem, ExtractPEMBlockTable) {
  for (const PemCase& c : kPemCases) EXPECT_EQ(ExtractPEMBlock(c.text, "BEGIN X", "END X"), c.expected) << c.text;
}

// ---- DER items -----------------------------------------------------------------

namespace {

struct DerCase {
  const char* hex;
  TDERStep step;
  uint8_t tag;
  const char* valueHex;
  size_t nextPos;
};

const DerCase kDerCases[] = {
    {"", TDERStep::End, 0, "", 0},
    {"020100", TDERStep::Item, 0x02, "00", 3},
    {"02020101ff", TDERStep::Item, 0x02, "0101", 4},             // the rest is not its business
    {"0500", TDERStep::Item, 0x05, "", 2},                       // zero length
    {"3003020105", TDERStep::Item, 0x30, "020105", 2},           // SEQUENCE: steps in
    {"3100", TDERStep::Item, 0x31, "", 2},                       // SET, empty
    {"a0030201ff", TDERStep::Item, 0xA0, "0201ff", 2},           // constructed context tag
    {"0481020102", TDERStep::Item, 0x04, "0102", 5},             // long form of a short length (accepted)
    {"04820001aa", TDERStep::Item, 0x04, "aa", 5},
    {"0484000000015a", TDERStep::Item, 0x04, "5a", 7},           // four length bytes
    {"02", TDERStep::Broken, 0, "", 0},                          // cut after the tag
    {"0203aabb", TDERStep::Broken, 0, "", 0},                    // one byte short
    {"3080020100 0000", TDERStep::Broken, 0, "", 0},             // indefinite length
    {"0481", TDERStep::Broken, 0, "", 0},                        // length bytes missing
    {"048200", TDERStep::Broken, 0, "", 0},
    {"0485000000000100", TDERStep::Broken, 0, "", 0},            // five length bytes
    {"0484ffffffff00", TDERStep::Broken, 0, "", 0},              // 4 GiB claimed
    {"1f0100", TDERStep::Broken, 0, "", 0},                      // tag number in further bytes
    {"bf8101020000", TDERStep::Broken, 0, "", 0},
};

}  // namespace

TEST(RSADer, ItemReaderTable) {
  for (const DerCase& c : kDerCases) {
    const std::string der = FromHex(ReplaceAll(c.hex, " ", ""));
    // A buffer of exactly the data's size, so a read past it is caught by
    // the address sanitizer.
    std::unique_ptr<char[]> exact(new char[der.size()]);
    std::copy(der.begin(), der.end(), exact.get());
    const std::string_view view(exact.get(), der.size());
    size_t pos = 0;
    TDERItem item;
    const TDERStep step = DERNextItem(view, pos, item);
    EXPECT_EQ(int(step), int(c.step)) << c.hex;
    EXPECT_EQ(pos, c.nextPos) << c.hex;
    if (step == TDERStep::Item) {
      EXPECT_EQ(item.tag, c.tag) << c.hex;
      EXPECT_EQ(Hex(item.value), c.valueHex) << c.hex;
    }
  }
}

TEST_F(RSAKeys, ItemReaderWalksEveryTruncationWithinBounds) {
  // Walk every prefix of a real key's DER item by item: each walk ends in
  // End or Broken, and never reads outside the exact-size buffer.
  const std::string& der = Key(512).pkcs1Der;
  ASSERT_GT(der.size(), 100u);
  for (size_t n = 0; n <= der.size(); ++n) {
    std::unique_ptr<char[]> exact(new char[n]);
    std::copy(der.begin(), der.begin() + std::ptrdiff_t(n), exact.get());
    const std::string_view view(exact.get(), n);
    size_t pos = 0;
    TDERItem item;
    TDERStep step;
    int items = 0;
    while ((step = DERNextItem(view, pos, item)) == TDERStep::Item) {
      ASSERT_LE(pos, n);
      ASSERT_GE(item.value.data(), view.data());
      ASSERT_LE(item.value.data() + item.value.size(), view.data() + n);
      ASSERT_LT(++items, 20);
    }
    // The whole DER is the SEQUENCE and its nine INTEGERs; any prefix breaks
    // at once, since the SEQUENCE claims more than is left.
    if (n == der.size()) {
      EXPECT_EQ(int(step), int(TDERStep::End));
      EXPECT_EQ(items, 10);
    } else if (n == 0) {
      EXPECT_EQ(int(step), int(TDERStep::End));
    } else {
      EXPECT_EQ(int(step), int(TDERStep::Broken)) << n;
      EXPECT_EQ(items, 0) << n;
    }
  }
}

// ---- Private keys ----------------------------------------------------------------

TEST_F(RSAKeys, PKCS1PrivateKeysMatchOpenSSLDump) {
  for (int bits : kMainSizes) {
    SCOPED_TRACE(bits);
    const KeySet& k = Key(bits);
    ASSERT_EQ(k.privateDump.size(), 8u);
    for (bool textGiven : {false, true}) {
      TRSAKey key;
      ASSERT_TRUE(LoadRSAPrivateKey(textGiven ? k.pkcs1 : k.pkcs1File, key, textGiven, false));
      ExpectDumped(key, k.privateDump);
      EXPECT_EQ(key.bits, bits);
      EXPECT_EQ(NumberHex(key.publicExponent), "10001");
      // 129, 257 and 513 content bytes: the modulus keeps its sign byte.
      EXPECT_EQ(k.privateDump.at("modulus").bytes, size_t(bits / 8 + 1));
    }
  }
}

TEST_F(RSAKeys, LineEndsOfEitherKindAreIgnored) {
  const KeySet& k = Key(1024);
  const std::string crlf = ReplaceAll(k.pkcs1, "\n", "\r\n");
  const std::string cr = ReplaceAll(k.pkcs1, "\n", "\r");
  // One long Base64 line, and lines of 7 characters with mixed ends.
  const std::string body = ReplaceAll(BareBody(k.pkcs1), "\n", "");
  std::string mixed;
  for (size_t i = 0; i < body.size(); i += 7) mixed += body.substr(i, 7) + (i % 2 ? "\r\n" : "\n");
  const std::string oneLine = "-----BEGIN RSA PRIVATE KEY-----\n" + body + "\n-----END RSA PRIVATE KEY-----\n";
  const std::string mixedPem = "-----BEGIN RSA PRIVATE KEY-----\r\n" + mixed + "-----END RSA PRIVATE KEY-----";
  for (const std::string* text : {&crlf, &cr, &oneLine, &mixedPem}) {
    TRSAKey key;
    ASSERT_TRUE(LoadRSAPrivateKey(*text, key, true, false)) << *text;
    ExpectDumped(key, k.privateDump);
    EXPECT_EQ(key.bits, 1024);
  }
}

TEST_F(RSAKeys, PrivateExponentGivesOpenSSLRawSignature) {
  // m^d mod n with the loaded numbers equals openssl's unpadded private-key
  // operation (pkeyutl takes it as a raw decryption: -sign wants a digest),
  // and the loaded public key takes it back to m.
  for (int bits : kMainSizes) {
    SCOPED_TRACE(bits);
    const KeySet& k = Key(bits);
    const std::string message = "\0"s + RandomBytes(size_t(bits / 8 - 1), unsigned(bits));
    const std::string in = dir_->Lx("m" + std::to_string(bits));
    const std::string out = in + ".sig";
    dir_->Put("m" + std::to_string(bits), message);
    OpenSSL({"pkeyutl", "-decrypt", "-inkey", k.pkcs1File, "-pkeyopt", "rsa_padding_mode:none", "-in", in, "-out", out});
    const std::string signature = testsupport::ReadWholeFile(out);
    ASSERT_EQ(signature.size(), size_t(bits / 8));

    TRSAKey priv, pub;
    ASSERT_TRUE(LoadRSAPrivateKey(k.pkcs1File, priv, false, false));
    ASSERT_TRUE(LoadRSAPublicKey(k.publicFile, pub, false, false));
    const BigInteger m = BigInteger::FromBytes(message);
    const BigInteger s = BigInteger::ModPow(m, *priv.privateExponent, *priv.modulus);
    EXPECT_EQ(Hex(s.ToBytes(signature.size())), Hex(signature));
    EXPECT_EQ(BigInteger::ModPow(s, *pub.publicExponent, *pub.modulus), m);
  }
}

// ---- Public keys -----------------------------------------------------------------

TEST_F(RSAKeys, PublicKeysMatchOpenSSLDump) {
  for (int bits : kMainSizes) {
    SCOPED_TRACE(bits);
    const KeySet& k = Key(bits);
    ASSERT_EQ(k.publicDump.size(), 2u);
    for (bool textGiven : {false, true}) {
      TRSAKey key;
      ASSERT_TRUE(LoadRSAPublicKey(textGiven ? k.publicPem : k.publicFile, key, textGiven, false));
      ExpectDumped(key, k.publicDump);  // the other six stay empty
      EXPECT_EQ(NumberHex(key.publicExponent), "10001");  // 65537
      EXPECT_EQ(NumberHex(key.modulus), k.privateDump.at("modulus").hex);
      EXPECT_EQ(key.bits, bits);
    }
    TRSAKey crlf;
    EXPECT_TRUE(LoadRSAPublicKey(ReplaceAll(k.publicPem, "\n", "\r\n"), crlf, true, false));
    EXPECT_EQ(crlf.bits, bits);
  }
}

// ---- The size rule -----------------------------------------------------------------

TEST_F(RSAKeys, SizeRuleCountsModulusBytes) {
  // (content bytes of the modulus div 8) x 64; the content carries a sign
  // byte when the top bit of the top byte is set.
  const struct {
    int bits;
    size_t contentBytes;
    int32_t sizeRule;
  } cases[] = {
      {512, 65, 512},
      {1000, 126, 960},    // 125 bytes with a set top bit, plus the sign byte
      {1023, 128, 1024},   // top bit clear: no sign byte
      {1024, 129, 1024},
      {1032, 130, 1024},   // 129 bytes plus the sign byte still give 16 x 64
      {2048, 257, 2048},
      {4096, 513, 4096},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bits);
    const KeySet& k = Key(c.bits);
    EXPECT_EQ(k.privateDump.at("modulus").bytes, c.contentBytes);
    TRSAKey priv, pub;
    ASSERT_TRUE(LoadRSAPrivateKey(k.pkcs1, priv, true, false));
    ASSERT_TRUE(LoadRSAPublicKey(k.publicPem, pub, true, false));
    EXPECT_EQ(priv.bits, c.sizeRule);
    EXPECT_EQ(pub.bits, c.sizeRule);
    EXPECT_EQ(priv.modulus->BitCount(), size_t(c.bits));
    ExpectDumped(priv, k.privateDump);
  }
}

// ---- Accept-bare ---------------------------------------------------------------------

TEST_F(RSAKeys, BareBodiesLoadOnlyWithAcceptBare) {
  for (int bits : {512, 2048}) {
    SCOPED_TRACE(bits);
    const KeySet& k = Key(bits);
    const std::string privateBody = BareBody(k.pkcs1);
    const std::string publicBody = BareBody(k.publicPem);
    TRSAKey key;
    EXPECT_FALSE(LoadRSAPrivateKey(privateBody, key, true, false));
    ExpectEmpty(key);
    ASSERT_TRUE(LoadRSAPrivateKey(privateBody, key, true, true));
    ExpectDumped(key, k.privateDump);
    EXPECT_EQ(key.bits, k.bits);

    EXPECT_FALSE(LoadRSAPublicKey(publicBody, key, true, false));
    ExpectEmpty(key);
    ASSERT_TRUE(LoadRSAPublicKey(publicBody, key, true, true));
    ExpectDumped(key, k.publicDump);

    // A whole PEM file of the right kind loads the same with the flag set.
    ASSERT_TRUE(LoadRSAPrivateKey(k.pkcs1, key, true, true));
    ExpectDumped(key, k.privateDump);
  }
}

TEST_F(RSAKeys, PKCS8PrivateKeyWithAcceptBare) {
  for (int bits : kMainSizes) {
    SCOPED_TRACE(bits);
    const KeySet& k = Key(bits);
    TRSAKey key;
    // Other markers: no block, so False without the flag.
    EXPECT_FALSE(LoadRSAPrivateKey(k.pkcs8, key, true, false));
    EXPECT_FALSE(LoadRSAPrivateKey(k.pkcs8File, key, false, false));
    ExpectEmpty(key);
    // With the flag the whole text is the body; its marker lines are not
    // Base64, so False too.
    EXPECT_FALSE(LoadRSAPrivateKey(k.pkcs8, key, true, true));
    ExpectEmpty(key);
    // Its bare body is read as if it were PKCS#1: the outer SEQUENCE and the
    // version 0 are passed; the AlgorithmIdentifier SEQUENCE's content is
    // taken as the modulus and the reader steps into it; the rsaEncryption
    // OID's bytes become the public exponent, its NULL gives no private
    // exponent, and the OCTET STRING, the whole PKCS#1 key, becomes prime 1.
    // The DER then ends and the last four stay empty.
    ASSERT_TRUE(LoadRSAPrivateKey(BareBody(k.pkcs8), key, true, true));
    EXPECT_EQ(NumberHex(key.modulus), "6092A864886F70D0101010500");
    EXPECT_EQ(NumberHex(key.publicExponent), "2A864886F70D010101");
    EXPECT_FALSE(key.privateExponent.has_value());
    ASSERT_TRUE(key.prime1.has_value());
    EXPECT_EQ(Hex(key.prime1->ToBytes()), Hex(k.pkcs1Der));
    EXPECT_FALSE(key.prime2.has_value());
    EXPECT_FALSE(key.exponent1.has_value());
    EXPECT_FALSE(key.exponent2.has_value());
    EXPECT_FALSE(key.coefficient.has_value());
    EXPECT_EQ(key.bits, 64);  // 13 content bytes
  }
}

TEST_F(RSAKeys, OtherPublicFormsGiveFalse) {
  const KeySet& k = Key(1024);
  const std::string rsaPublic = dir_->Lx("k1024.rsapub");
  OpenSSL({"rsa", "-in", k.pkcs1File, "-RSAPublicKey_out", "-out", rsaPublic});
  const std::string text = testsupport::ReadWholeFile(rsaPublic);
  ASSERT_NE(text.find("BEGIN RSA PUBLIC KEY"), std::string::npos);
  TRSAKey key;
  EXPECT_FALSE(LoadRSAPublicKey(text, key, true, false));
  // Bare PKCS#1 public key: its two INTEGERs are passed as the algorithm
  // items, and the DER ends before the BIT STRING.
  EXPECT_FALSE(LoadRSAPublicKey(BareBody(text), key, true, true));
  ExpectEmpty(key);
  // A bare private key read as a public one: the version, modulus and
  // public exponent are passed as the algorithm items and the private
  // exponent stands in for the BIT STRING, so what is read is random bytes
  // of that exponent: any result, within bounds, never the key's modulus.
  for (int bits : {512, 1000, 1023, 1032, 1024, 2048, 4096}) {
    if (LoadRSAPublicKey(BareBody(Key(bits).pkcs1), key, true, true)) {
      EXPECT_NE(NumberHex(key.modulus), Key(bits).privateDump.at("modulus").hex);
    } else {
      ExpectEmpty(key);
    }
  }
}

// ---- Wrong labels, files, garbage ---------------------------------------------------

TEST_F(RSAKeys, WrongLabelsGiveFalse) {
  const KeySet& k = Key(1024);
  const std::string encrypted = dir_->Lx("enc.pem");
  OpenSSL({"rsa", "-in", k.pkcs1File, "-traditional", "-aes128", "-passout", "pass:secret", "-out", encrypted});
  const std::string encryptedText = testsupport::ReadWholeFile(encrypted);
  ASSERT_NE(encryptedText.find("Proc-Type"), std::string::npos);
  const std::string body = BareBody(k.pkcs1);
  const std::string certificate = "-----BEGIN CERTIFICATE-----\n" + body + "-----END CERTIFICATE-----\n";
  const std::string lower = ReplaceAll(ReplaceAll(k.pkcs1, "BEGIN RSA PRIVATE", "begin rsa private"),
                                       "END RSA PRIVATE", "end rsa private");
  TRSAKey key;
  EXPECT_FALSE(LoadRSAPrivateKey(k.publicPem, key, true, false));
  EXPECT_FALSE(LoadRSAPrivateKey(k.pkcs8, key, true, false));
  EXPECT_FALSE(LoadRSAPrivateKey(certificate, key, true, false));
  EXPECT_FALSE(LoadRSAPrivateKey(lower, key, true, false));
  // Its header lines are not Base64.
  EXPECT_FALSE(LoadRSAPrivateKey(encryptedText, key, true, false));
  EXPECT_FALSE(LoadRSAPrivateKey(encryptedText, key, true, true));
  EXPECT_FALSE(LoadRSAPublicKey(k.pkcs1, key, true, false));
  EXPECT_FALSE(LoadRSAPublicKey(k.pkcs8, key, true, false));
  EXPECT_FALSE(LoadRSAPublicKey(certificate, key, true, false));
  ExpectEmpty(key);
}

TEST_F(RSAKeys, FilesAndEmptyText) {
  const KeySet& k = Key(512);
  dir_->Put("empty.pem", "");
  TRSAKey key;
  ASSERT_TRUE(LoadRSAPrivateKey(k.pkcs1, key, true, false));
  // A failing load clears what was there.
  EXPECT_FALSE(LoadRSAPrivateKey(dir_->Lx("missing.pem"), key, false, true));
  ExpectEmpty(key);
  EXPECT_FALSE(LoadRSAPrivateKey(dir_->Lx("empty.pem"), key, false, true));
  EXPECT_FALSE(LoadRSAPrivateKey("", key, true, true));
  EXPECT_FALSE(LoadRSAPrivateKey("", key, false, true));
  EXPECT_FALSE(LoadRSAPublicKey(dir_->Lx("missing.pem"), key, false, true));
  EXPECT_FALSE(LoadRSAPublicKey("", key, true, true));
  // The PEM text is not a file name, and a file name is not PEM text.
  EXPECT_FALSE(LoadRSAPrivateKey(k.pkcs1, key, false, false));
  EXPECT_FALSE(LoadRSAPrivateKey(k.pkcs1File, key, true, false));
  // Text over the limit is refused before it is decoded.
  std::string huge = k.pkcs1 + std::string(kRSAMaxPEMText, '\n');
  EXPECT_FALSE(LoadRSAPrivateKey(huge, key, true, false));
  dir_->Put("huge.pem", huge);
  EXPECT_FALSE(LoadRSAPrivateKey(dir_->Lx("huge.pem"), key, false, false));
  ExpectEmpty(key);
}

TEST_F(RSAKeys, ClearRSAKeyEmptiesEverything) {
  TRSAKey key;
  ASSERT_TRUE(LoadRSAPrivateKey(Key(1024).pkcs1, key, true, false));
  EXPECT_TRUE(ClearRSAKey(key));
  ExpectEmpty(key);
  EXPECT_TRUE(ClearRSAKey(key));  // again: still True
  ExpectEmpty(key);
  // Loading a public key into a loaded private record leaves only its three.
  ASSERT_TRUE(LoadRSAPrivateKey(Key(1024).pkcs1, key, true, false));
  ASSERT_TRUE(LoadRSAPublicKey(Key(2048).publicPem, key, true, false));
  ExpectDumped(key, Key(2048).publicDump);
  EXPECT_EQ(key.bits, 2048);
}

namespace {

struct Base64Case {
  const char* body;
  const char* why;
};

const Base64Case kBadBase64[] = {
    {"MIIBOgIBAAJBA!", "a character outside the alphabet"},
    {"MIIB OgIB", "a blank inside"},
    {"MIIB\tOgIB", "a tab inside"},
    {"MIIBO", "one character over a group"},
    {"MIIB===", "three pads"},
    {"MI=IB", "a pad inside"},
    {"MII=", "pads that do not complete the group"},
    {"====", "pads only"},
    {"MIIB\xc3\xa9", "bytes above 127"},
    {"-----", "dashes"},
    {"MIIB-_ab", "the URL-safe alphabet"},
};

}  // namespace

TEST(RSAGarbage, BadBase64GivesFalse) {
  for (const Base64Case& c : kBadBase64) {
    for (bool bare : {false, true}) {
      const std::string text = bare ? std::string(c.body)
                                    : "-----BEGIN RSA PRIVATE KEY-----\n" + std::string(c.body) +
                                          "\n-----END RSA PRIVATE KEY-----\n";
      TRSAKey key;
      EXPECT_FALSE(LoadRSAPrivateKey(text, key, true, true)) << c.why;
      ExpectEmpty(key);
      EXPECT_FALSE(LoadRSAPublicKey(
          bare ? text : ReplaceAll(text, "RSA PRIVATE KEY", "PUBLIC KEY"), key, true, true)) << c.why;
    }
  }
}

TEST_F(RSAKeys, EveryTruncationOfTheDERGivesFalse) {
  const KeySet& k = Key(512);
  const std::string publicDer = Base64DecodeText(BareBody(k.publicPem));
  ASSERT_GT(publicDer.size(), 80u);
  for (size_t n = 0; n < k.pkcs1Der.size(); ++n) {
    TRSAKey key;
    const std::string der = k.pkcs1Der.substr(0, n);
    EXPECT_FALSE(LoadRSAPrivateKey(Pem("RSA PRIVATE KEY", der), key, true, false)) << n;
    EXPECT_FALSE(LoadRSAPrivateKey(Base64EncodeText(der), key, true, true)) << n;
    ExpectEmpty(key);
  }
  for (size_t n = 0; n < publicDer.size(); ++n) {
    TRSAKey key;
    EXPECT_FALSE(LoadRSAPublicKey(Pem("PUBLIC KEY", publicDer.substr(0, n)), key, true, false)) << n;
    ExpectEmpty(key);
  }
  // The whole DER written back loads, so the truncations failed for their
  // length alone.
  TRSAKey key;
  EXPECT_TRUE(LoadRSAPrivateKey(Pem("RSA PRIVATE KEY", k.pkcs1Der), key, true, false));
  EXPECT_TRUE(LoadRSAPublicKey(Pem("PUBLIC KEY", publicDer), key, true, false));
}

TEST(RSAGarbage, RandomDERNeverCrashes) {
  // Random bytes, and random bytes behind a SEQUENCE header of a length
  // that may or may not fit, as valid Base64: any result, no crash; a True
  // result always has a modulus.
  for (unsigned seed = 1; seed <= 3000; ++seed) {
    std::string der = RandomBytes(1 + seed % 97, seed);
    if (seed % 2) der = "\x30"s + char(seed % 120) + "\x02\x01\x00"s + der;
    TRSAKey key;
    if (LoadRSAPrivateKey(Base64EncodeText(der), key, true, true)) {
      EXPECT_TRUE(key.modulus.has_value());
    }
    if (LoadRSAPublicKey(Pem("PUBLIC KEY", der), key, true, false)) {
      EXPECT_TRUE(key.modulus.has_value());
    }
  }
}
