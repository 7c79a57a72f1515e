// The MD5 unit: the incremental context against Python's hashlib across the
// padding edges and every split of the input, the published examples of the
// login methods (RFC 1321, 2202, 2195, 1939, 2617, 2831), and the digest
// response's variants against a reference written in Python.
#include "foundation/MD5.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/Base64.h"
#include "support/TestSupport.h"

namespace {

using testsupport::Hex;
using testsupport::RandomBytes;
using namespace std::string_literals;

std::string MD5OfPieces(const std::string& data, size_t piece) {
  TMD5Context context;
  MD5Init(context);
  for (size_t i = 0; i < data.size(); i += piece)
    MD5Update(context, data.data() + i, std::min(piece, data.size() - i));
  unsigned char digest[16];
  MD5Final(context, digest);
  return Hex(std::string(reinterpret_cast<const char*>(digest), 16));
}

// Reads argv[1:] as hex data and prints per data one line "md5 sha1 sha256".
const char kHashReference[] = R"(
import hashlib, sys
for x in sys.argv[1:]:
    d = bytes.fromhex(x[1:])
    print(hashlib.md5(d).hexdigest(), hashlib.sha1(d).hexdigest(), hashlib.sha256(d).hexdigest())
)";

TEST(MD5Unit, DigestsMatchPythonAcrossPaddingEdges) {
  // Every length from 0 to 130 crosses 55/56/64 and their second-block
  // counterparts; 1000 runs through many whole blocks.
  std::vector<std::string> data;
  for (size_t n = 0; n <= 130; ++n) data.push_back(RandomBytes(n, unsigned(n) + 1));
  data.push_back(RandomBytes(1000, 999));
  std::vector<std::string> argv = {"/usr/bin/python3", "-c", kHashReference};
  for (const std::string& d : data) argv.push_back("x" + Hex(d));
  std::string out;
  ASSERT_EQ(testsupport::RunProgram(argv, out), 0) << out;
  std::istringstream lines(out);
  for (const std::string& d : data) {
    std::string md5, sha1, sha256;
    ASSERT_TRUE(lines >> md5 >> sha1 >> sha256) << out;
    SCOPED_TRACE(std::to_string(d.size()) + " bytes");
    EXPECT_EQ(MD5OfString(d, true), md5);
    EXPECT_EQ(Hex(MD5OfString(d, false)), md5);
    EXPECT_EQ(MD5OfBuffer(d.data(), d.size(), true), md5);
    EXPECT_EQ(SHA1OfString(d, true), sha1);
    EXPECT_EQ(Hex(SHA1OfString(d, false)), sha1);
    EXPECT_EQ(SHA256OfString(d, true), sha256);
    EXPECT_EQ(Hex(SHA256OfString(d, false)), sha256);
    // Fed in pieces that straddle the block boundary in every way.
    for (size_t piece : {1, 3, 55, 56, 63, 64, 65}) EXPECT_EQ(MD5OfPieces(d, piece), md5) << "pieces of " << piece;
  }
}

TEST(MD5Unit, PublishedValues) {
  struct {
    const char* text;
    const char* md5;
  } rfc1321[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
      // RFC 1939 APOP: the timestamp banner followed by the shared secret.
      {"<1896.697170952@dbc.mtview.ca.us>tanstaaf", "c4c9334bac560ecc979e58001b3e22fb"},
  };
  for (const auto& c : rfc1321) EXPECT_EQ(MD5OfString(c.text, true), c.md5) << c.text;
  const std::string empty = MD5OfString("", false);
  EXPECT_EQ(empty, testsupport::FromHex("d41d8cd98f00b204e9800998ecf8427e"));
  EXPECT_EQ(MD5OfBuffer(nullptr, 0, false), empty);
  EXPECT_EQ(SHA1OfString("abc", true), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(SHA256OfString("abc", true), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(MD5Unit, FinalZeroesTheContext) {
  TMD5Context context;
  MD5Init(context);
  MD5Update(context, "secret", 6);
  unsigned char digest[16];
  MD5Final(context, digest);
  TMD5Context zero;
  std::memset(&zero, 0, sizeof zero);
  EXPECT_EQ(std::memcmp(&context, &zero, sizeof zero), 0);
  // The counter keeps the length in bits, low word first.
  MD5Init(context);
  std::string block(1000, 'x');
  MD5Update(context, block.data(), block.size());
  EXPECT_EQ(context.count[0], 8000u);
  EXPECT_EQ(context.count[1], 0u);
}

TEST(MD5Unit, HmacMd5) {
  std::string key25;
  for (int i = 1; i <= 25; ++i) key25 += char(i);
  struct {
    std::string key, message, hex;
  } cases[] = {
      // RFC 2202.
      {std::string(16, '\x0B'), "Hi There", "9294727a3638bb1c13f48ef8158bfc9d"},
      {"Jefe", "what do ya want for nothing?", "750c783e6ab0b503eaa86e310a5db738"},
      {std::string(16, '\xAA'), std::string(50, '\xDD'), "56be34521d144c88dbb8c733f0e8b3f6"},
      {key25, std::string(50, '\xCD'), "697eaf0aca3a3aea3a75164746ffaa79"},
      {std::string(16, '\x0C'), "Test With Truncation", "56461ef2342edc00f9bab995690efd4c"},
      {std::string(80, '\xAA'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
      {std::string(80, '\xAA'), "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
       "6f630fad67cda0ee1fb1f562db3aa53e"},
      // RFC 2195: the CRAM-MD5 example.
      {"tanstaaftanstaaf", "<1896.697170952@postoffice.reston.mci.net>", "b913a602c7eda7a495b4e6e7334d3890"},
  };
  for (const auto& c : cases) EXPECT_EQ(HMACMD5Hex(c.key, c.message), c.hex) << c.message;

  // A key over 64 bytes counts as its raw MD5; one of exactly 64 does not.
  const std::string key80 = RandomBytes(80, 5);
  EXPECT_EQ(HMACMD5Hex(key80, "challenge"), HMACMD5Hex(MD5OfString(key80, false), "challenge"));
  const std::string key64 = RandomBytes(64, 6);
  EXPECT_NE(HMACMD5Hex(key64, "challenge"), HMACMD5Hex(MD5OfString(key64, false), "challenge"));
}

TEST(MD5Unit, HmacMd5MatchesPython) {
  const size_t keySizes[] = {0, 1, 63, 64, 65, 200};
  const size_t messageSizes[] = {0, 55, 56, 64, 119, 120, 500};
  std::vector<std::pair<std::string, std::string>> cases;
  std::vector<std::string> argv = {"/usr/bin/python3", "-c",
                                   "import hmac, sys\n"
                                   "a = [bytes.fromhex(x[1:]) for x in sys.argv[1:]]\n"
                                   "for k, m in zip(a[0::2], a[1::2]): print(hmac.new(k, m, 'md5').hexdigest())\n"};
  unsigned seed = 50;
  for (size_t k : keySizes)
    for (size_t m : messageSizes) {
      std::string key = RandomBytes(k, seed++);
      cases.emplace_back(key, RandomBytes(m, seed++));
      argv.push_back("x" + Hex(cases.back().first));
      argv.push_back("x" + Hex(cases.back().second));
    }
  std::string out;
  ASSERT_EQ(testsupport::RunProgram(argv, out), 0) << out;
  std::istringstream lines(out);
  for (const auto& [key, message] : cases) {
    std::string expected;
    ASSERT_TRUE(lines >> expected) << out;
    EXPECT_EQ(HMACMD5Hex(key, message), expected) << key.size() << "-byte key, " << message.size() << " bytes";
  }
}

TEST(MD5Unit, Base64Md5Response) {
  // h1 = MD5(user ":" password), h2 = MD5(Base64(h1) ":" nonce), computed
  // here with Python.
  std::string out;
  ASSERT_EQ(testsupport::RunProgram({"/usr/bin/python3", "-c",
                                     "import base64, hashlib\n"
                                     "h1 = hashlib.md5(b'Bruce:OhBehave').digest()\n"
                                     "h2 = hashlib.md5(base64.b64encode(h1) + b':Ny4yLjIwMDMgMTg1ODE5').digest()\n"
                                     "print(base64.b64encode(h2).decode(), h2.hex())\n"},
                                    out),
            0)
      << out;
  std::istringstream words(out);
  std::string b64, hex;
  ASSERT_TRUE(words >> b64 >> hex) << out;
  EXPECT_EQ(ComputeBase64MD5Response("Bruce", "Ny4yLjIwMDMgMTg1ODE5", "OhBehave", true), b64);
  EXPECT_EQ(Hex(ComputeBase64MD5Response("Bruce", "Ny4yLjIwMDMgMTg1ODE5", "OhBehave", false)), hex);
  EXPECT_EQ(Base64EncodeText(ComputeBase64MD5Response("", "", "", false)),
            ComputeBase64MD5Response("", "", "", true));
}

TEST(MD5Unit, DigestResponsePublishedExamples) {
  // RFC 2617 section 3.5 (HTTP, qop auth).
  EXPECT_EQ(ComputeDigestResponse("Circle Of Life", "Mufasa", "testrealm@host.com", "dcd98b7102dd2f0e8b11d0f600bfb0c093",
                                  "0a4f113b", "00000001", "auth", "/dir/index.html", "MD5", "GET"),
            "6629fae49393a05397450978507c4ef1");
  // RFC 2831 section 4 (IMAP DIGEST-MD5, md5-sess): the client's response,
  // then the server's rspauth, whose A2 has an empty method.
  EXPECT_EQ(ComputeDigestResponse("secret", "chris", "elwood.innosoft.com", "OA6MG9tEQGm2hh", "OA6MHXh6VqTrRk",
                                  "00000001", "auth", "imap/elwood.innosoft.com", "md5-sess", "AUTHENTICATE"),
            "d388dad90d4bbd760a152321f2143af7");
  EXPECT_EQ(ComputeDigestResponse("secret", "chris", "elwood.innosoft.com", "OA6MG9tEQGm2hh", "OA6MHXh6VqTrRk",
                                  "00000001", "auth", "imap/elwood.innosoft.com", "md5-sess", ""),
            "ea40f60335c427b5527b84dbabcdfffd");
}

// The digest response of RFC 2617 written out in Python: reads argv[1:] as
// groups of ten hex fields (password, user, realm, nonce, cnonce, nc, qop,
// uri, algorithm, method) and prints one response per group.
const char kDigestReference[] = R"(
import hashlib, sys
h = lambda b: hashlib.md5(b).hexdigest()
a = [bytes.fromhex(x[1:]) for x in sys.argv[1:]]
for i in range(0, len(a), 10):
    pw, user, realm, nonce, cnonce, nc, qop, uri, alg, method = a[i:i + 10]
    a1 = user + b":" + realm + b":" + pw
    if alg.lower() == b"md5-sess":
        a1 = hashlib.md5(a1).digest() + b":" + nonce + b":" + cnonce
    ha1, ha2 = h(a1).encode(), h(method + b":" + uri).encode()
    if qop:
        print(h(ha1 + b":" + nonce + b":" + nc + b":" + cnonce + b":" + qop + b":" + ha2))
    else:
        print(h(ha1 + b":" + nonce + b":" + ha2))
)";

TEST(MD5Unit, DigestResponseVariantsMatchPython) {
  struct Case {
    std::vector<std::string> f;  // password, user, realm, nonce, cnonce, nc, qop, uri, algorithm, method
    const char* note;
  };
  const std::string password8 = "p\xE4ss:w\x00rd\x00"s;
  const Case cases[] = {
      {{"pw", "user", "realm", "n1", "c1", "00000001", "auth", "/x", "MD5", "GET"}, "plain MD5"},
      {{"pw", "user", "realm", "n1", "c1", "00000001", "auth", "/x", "", "GET"}, "no algorithm is MD5"},
      {{"pw", "user", "realm", "n1", "c1", "00000001", "auth", "/x", "md5-sess", "GET"}, "md5-sess"},
      {{"pw", "user", "realm", "n1", "c1", "00000001", "auth", "/x", "MD5-SESS", "GET"}, "md5-sess in capitals"},
      {{"pw", "user", "realm", "n1", "c1", "00000001", "auth", "/x", "Md5-SeSs", "GET"}, "md5-sess in mixed case"},
      {{"pw", "user", "realm", "n1", "c1", "00000001", "", "/x", "MD5", "GET"}, "empty qop: RFC 2069 form"},
      {{"pw", "user", "realm", "n1", "c1", "00000001", "", "/x", "MD5-sess", "GET"}, "RFC 2069 form, md5-sess"},
      {{"pw", "user", "realm", "n1", "c1", "00000002", "auth-int", "/x", "MD5", "POST"}, "auth-int: no body in A2"},
      {{"", "", "", "", "", "", "auth", "", "", ""}, "all empty but qop"},
      {{password8, "\xFFuser", "r:e", "n", "c", "1", "auth-conf", "sip:bob@example.org", "md5-sess", "REGISTER"},
       "8-bit bytes and colons"},
  };
  std::vector<std::string> argv = {"/usr/bin/python3", "-c", kDigestReference};
  for (const Case& c : cases)
    for (const std::string& f : c.f) argv.push_back("x" + Hex(f));
  std::string out;
  ASSERT_EQ(testsupport::RunProgram(argv, out), 0) << out;
  std::istringstream lines(out);
  std::vector<std::string> got;
  for (const Case& c : cases) {
    std::string expected;
    ASSERT_TRUE(lines >> expected) << out;
    const auto& f = c.f;
    got.push_back(ComputeDigestResponse(f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7], f[8], f[9]));
    EXPECT_EQ(got.back(), expected) << c.note;
  }
  // The variants really differ: the case of md5-sess does not, the form does.
  EXPECT_NE(got[0], got[2]);
  EXPECT_EQ(got[2], got[3]);
  EXPECT_EQ(got[2], got[4]);
  EXPECT_EQ(got[0], got[1]);
  EXPECT_NE(got[0], got[5]);
  // In the RFC 2069 form nonce count and client nonce play no part.
  EXPECT_EQ(ComputeDigestResponse("pw", "user", "realm", "n1", "other", "99", "", "/x", "MD5", "GET"), got[5]);
}

}  // namespace
