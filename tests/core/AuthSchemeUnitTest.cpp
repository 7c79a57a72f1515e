// The authentication scheme unit: LM and NT hashes and answers against
// published values and a reference in Python (single DES through
// cryptography's TripleDES with the key three times, MD4 through OpenSSL's
// legacy provider), which response lengths pass, and the digest check
// against the examples of RFC 2617 and RFC 2831, a digest reference in
// Python, foreign nonces and parameter lists with parts missing.
#include "core/AuthSchemeUnit.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "foundation/MD5.h"
#include "support/TestSupport.h"

namespace {

using testsupport::FromHex;
using testsupport::Hex;
using testsupport::RandomBytes;
using namespace std::string_literals;

// ---- NTLM ------------------------------------------------------------------

const std::string kChallenge = FromHex("0123456789abcdef");

// Published values: the hashes of "password", and the version 1 example
// answers of "SecREt01" to the challenge 0123456789abcdef.
TEST(AuthSchemeNTLM, PublishedValues) {
  EXPECT_EQ(Hex(NTLMLMHash("password")), "e52cac67419a9a224a3b108f3fa6cb6d");
  EXPECT_EQ(Hex(NTLMNTHash("password")), "8846f7eaee8fb117ad06bdd830b7586c");
  EXPECT_EQ(Hex(NTLMLMHash("")), "aad3b435b51404eeaad3b435b51404ee");
  EXPECT_EQ(Hex(NTLMNTHash("")), "31d6cfe0d16ae931b73c59d7e0c089c0");
  EXPECT_EQ(Hex(NTLMLMHash("SecREt01")), "ff3750bcc2b22412c2265b23734e0dac");
  EXPECT_EQ(Hex(NTLMNTHash("SecREt01")), "cd06ca7c7e10c99b1d33b7485a2ed808");
  EXPECT_EQ(Hex(NTLMChallengeResponse(NTLMLMHash("SecREt01"), kChallenge)),
            "c337cd5cbd44fc9782a667af6d427c6de67c20c2d3e77c56");
  EXPECT_EQ(Hex(NTLMChallengeResponse(NTLMNTHash("SecREt01"), kChallenge)),
            "25a98c1c31e81847466b29b2df4680f39958fb8c213a9cc6");
}

// Reads argv[1:] as "x<hex password>:<hex challenge>" and prints per pair
// "lm-hash nt-hash lm-answer nt-answer" in hex. The NT hash goes through
// OpenSSL's MD4 (legacy provider); DES is TripleDES with one key three times.
const char kNtlmReference[] = R"(
import subprocess, sys
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
def key8(k7):
    bits = int.from_bytes(k7, "big")
    return bytes(((bits >> (49 - 7 * i)) & 0x7F) << 1 for i in range(8))
def des(k7, block):
    e = Cipher(algorithms.TripleDES(key8(k7) * 3), modes.ECB()).encryptor()
    return e.update(block) + e.finalize()
def answer(h, challenge):
    h = h + bytes(5)
    return b"".join(des(h[i:i + 7], challenge[:8]) for i in (0, 7, 14))
def md4(data):
    out = subprocess.run(["/usr/bin/openssl", "dgst", "-md4", "-provider", "legacy", "-provider", "default", "-r"],
                         input=data, capture_output=True, check=True).stdout
    return bytes.fromhex(out.split()[0].decode())
for a in sys.argv[1:]:
    p, c = (bytes.fromhex(x) for x in a[1:].split(":"))
    k = p.upper()[:14].ljust(14, b"\0")
    lm = des(k[:7], b"KGS!@#$%") + des(k[7:], b"KGS!@#$%")
    nt = md4(b"".join(bytes([b, 0]) for b in p))
    print(lm.hex(), nt.hex(), answer(lm, c).hex(), answer(nt, c).hex())
)";

TEST(AuthSchemeNTLM, MatchesPython) {
  struct Case {
    std::string password, challenge;
  };
  const std::vector<Case> cases = {
      {"", RandomBytes(8, 1)},
      {"a", RandomBytes(8, 2)},
      {"Mixed Case 14!", RandomBytes(8, 3)},          // exactly 14
      {"a password longer than fourteen", RandomBytes(8, 4)},  // LM uses 14
      {"\xE9t\xE9\x80\xFF caf\xC9", RandomBytes(8, 5)},  // 8-bit: only A-Z is upper-cased
      {RandomBytes(40, 6), RandomBytes(16, 7)},       // a longer challenge: its first 8 bytes
      {"p\0ss"s, "\0\0\0\0\0\0\0\0"s},
  };
  std::vector<std::string> argv = {"/usr/bin/python3", "-c", kNtlmReference};
  for (const Case& c : cases) argv.push_back("x" + Hex(c.password) + ":" + Hex(c.challenge));
  std::string out;
  ASSERT_EQ(testsupport::RunProgram(argv, out), 0) << out;
  std::istringstream lines(out);
  for (const Case& c : cases) {
    std::string lmHash, ntHash, lmAnswer, ntAnswer;
    ASSERT_TRUE(lines >> lmHash >> ntHash >> lmAnswer >> ntAnswer) << out;
    SCOPED_TRACE(Hex(c.password));
    EXPECT_EQ(Hex(NTLMLMHash(c.password)), lmHash);
    EXPECT_EQ(Hex(NTLMNTHash(c.password)), ntHash);
    EXPECT_EQ(Hex(NTLMChallengeResponse(NTLMLMHash(c.password), c.challenge)), lmAnswer);
    EXPECT_EQ(Hex(NTLMChallengeResponse(NTLMNTHash(c.password), c.challenge)), ntAnswer);
    EXPECT_TRUE(CheckNTLMResponse(FromHex(lmAnswer), c.challenge, c.password));
    EXPECT_TRUE(CheckNTLMResponse(FromHex(lmAnswer + ntAnswer), c.challenge, c.password));
  }
}

// The LM answer alone passes; more than 24 bytes must be exactly LM + NT.
TEST(AuthSchemeNTLM, WhichResponsesPass) {
  const std::string password = "SecREt01";
  const std::string lm = NTLMChallengeResponse(NTLMLMHash(password), kChallenge);
  const std::string nt = NTLMChallengeResponse(NTLMNTHash(password), kChallenge);
  std::string lmFlipped = lm, ntFlipped = nt;
  lmFlipped[23] = char(lmFlipped[23] ^ 1);
  ntFlipped[0] = char(ntFlipped[0] ^ 0x80);
  struct Case {
    const char* what;
    std::string response;
    bool passes;
  };
  const Case kCases[] = {
      {"LM alone", lm, true},
      {"LM and NT", lm + nt, true},
      {"LM and a wrong NT", lm + ntFlipped, false},
      {"a wrong LM and NT", lmFlipped + nt, false},
      {"a wrong LM alone", lmFlipped, false},
      {"NT alone", nt, false},
      {"NT then LM", nt + lm, false},
      {"LM, NT and one byte more", lm + nt + "x", false},
      {"LM, NT cut by one byte", (lm + nt).substr(0, 47), false},
      {"LM and one byte", lm + nt.substr(0, 1), false},
      {"LM cut by one byte", lm.substr(0, 23), false},
      {"empty", "", false},
      {"LM, NT and NT again", lm + nt + nt, false},
      {"300 bytes starting with LM and NT", lm + nt + std::string(252, '\0'), false},
  };
  for (const Case& c : kCases) EXPECT_EQ(CheckNTLMResponse(c.response, kChallenge, password), c.passes) << c.what;

  // The LM hash ignores case, the NT hash does not.
  EXPECT_TRUE(CheckNTLMResponse(lm, kChallenge, "SECRET01"));
  EXPECT_FALSE(CheckNTLMResponse(lm + nt, kChallenge, "SECRET01"));
  EXPECT_FALSE(CheckNTLMResponse(lm, kChallenge, "SecREt02"));
  // Only the first 8 bytes of the challenge count.
  EXPECT_TRUE(CheckNTLMResponse(lm + nt, kChallenge + "ignored", password));
  EXPECT_FALSE(CheckNTLMResponse(lm + nt, FromHex("0123456789abcdee"), password));
}

// Short challenges, hashes of the wrong size and overlong short strings.
TEST(AuthSchemeNTLM, MalformedInputFails) {
  const std::string password = "SecREt01";
  const std::string lm = NTLMChallengeResponse(NTLMLMHash(password), kChallenge);
  for (size_t n : {0, 1, 7}) {
    EXPECT_FALSE(CheckNTLMResponse(lm, kChallenge.substr(0, n), password)) << n;
    EXPECT_FALSE(CheckNTLMResponse(std::string(24, '\0'), kChallenge.substr(0, n), password)) << n;
    EXPECT_EQ(NTLMChallengeResponse(NTLMLMHash(password), kChallenge.substr(0, n)), "") << n;
  }
  for (size_t n : {0, 15, 17, 21})
    EXPECT_EQ(NTLMChallengeResponse(std::string(n, 'h'), kChallenge), "") << n;
  // A password is a short string: bytes past the first 255 do not count.
  const std::string longPassword = RandomBytes(300, 9);
  const std::string answer = NTLMChallengeResponse(NTLMLMHash(longPassword), kChallenge) +
                             NTLMChallengeResponse(NTLMNTHash(longPassword.substr(0, 255)), kChallenge);
  EXPECT_TRUE(CheckNTLMResponse(answer, kChallenge, longPassword));
  EXPECT_TRUE(CheckNTLMResponse(answer, kChallenge, longPassword.substr(0, 255) + "other"));
  EXPECT_FALSE(CheckNTLMResponse(answer, kChallenge, longPassword.substr(0, 254)));
  EXPECT_FALSE(CheckNTLMResponse(std::string(100000, 'r'), kChallenge, password));
}

// ---- Digest ----------------------------------------------------------------

// RFC 2617, section 3.5: the server's challenge and the client's answer.
const char kRfc2617Challenge[] =
    R"(Digest realm="testrealm@host.com", qop="auth,auth-int", )"
    R"(nonce="dcd98b7102dd2f0e8b11d0f600bfb0c093", opaque="5ccc069c403ebaf9f0171e9517f40e41")";
const char kRfc2617Response[] =
    R"(Digest username="Mufasa", realm="testrealm@host.com", nonce="dcd98b7102dd2f0e8b11d0f600bfb0c093", )"
    R"(uri="/dir/index.html", qop=auth, nc=00000001, cnonce="0a4f113b", )"
    R"(response="6629fae49393a05397450978507c4ef1", opaque="5ccc069c403ebaf9f0171e9517f40e41")";

// RFC 2831, section 4: the IMAP and ACAP examples (password "secret").
const char kRfc2831ImapChallenge[] =
    R"(realm="elwood.innosoft.com",nonce="OA6MG9tEQGm2hh",qop="auth",algorithm=md5-sess,charset=utf-8)";
const char kRfc2831ImapResponse[] =
    R"(charset=utf-8,username="chris",realm="elwood.innosoft.com",nonce="OA6MG9tEQGm2hh",nc=00000001,)"
    R"(cnonce="OA6MHXh6VqTrRk",digest-uri="imap/elwood.innosoft.com",)"
    R"(response=d388dad90d4bbd760a152321f2143af7,qop=auth)";
const char kRfc2831AcapChallenge[] =
    R"(realm="elwood.innosoft.com",nonce="OA9BSXrbuRhWay",qop="auth",algorithm=md5-sess,charset=utf-8)";
const char kRfc2831AcapResponse[] =
    R"(charset=utf-8,username="chris",realm="elwood.innosoft.com",nonce="OA9BSXrbuRhWay",nc=00000001,)"
    R"(cnonce="OA9BSuZWMSpW8m",digest-uri="acap/elwood.innosoft.com",)"
    R"(response=6084c6db3fede7352c551284490fd0fc,qop=auth)";

TEST(AuthSchemeDigest, PublishedExamples) {
  EXPECT_EQ(ComputeDigestFromTexts(kRfc2617Response, kRfc2617Challenge, "Circle Of Life", "GET", "md5"),
            "6629fae49393a05397450978507c4ef1");
  EXPECT_TRUE(CheckDigestResponse(kRfc2617Response, kRfc2617Challenge, "Circle Of Life", "GET", "md5"));
  // No algorithm given and none in the response: MD5.
  EXPECT_TRUE(CheckDigestResponse(kRfc2617Response, kRfc2617Challenge, "Circle Of Life", "GET", ""));
  EXPECT_FALSE(CheckDigestResponse(kRfc2617Response, kRfc2617Challenge, "Circle of Life", "GET", "md5"));
  EXPECT_FALSE(CheckDigestResponse(kRfc2617Response, kRfc2617Challenge, "Circle Of Life", "POST", "md5"));

  for (auto [challenge, response] : {std::pair{kRfc2831ImapChallenge, kRfc2831ImapResponse},
                                     std::pair{kRfc2831AcapChallenge, kRfc2831AcapResponse}}) {
    SCOPED_TRACE(response);
    EXPECT_TRUE(CheckDigestResponse(response, challenge, "secret", "AUTHENTICATE", "md5-sess"));
    EXPECT_FALSE(CheckDigestResponse(response, challenge, "Secret", "AUTHENTICATE", "md5-sess"));
    // The algorithm comes from the caller, then from the response, never from
    // the challenge: these responses name none, so without one it is MD5.
    EXPECT_FALSE(CheckDigestResponse(response, challenge, "secret", "AUTHENTICATE", ""));
    EXPECT_TRUE(CheckDigestResponse(response + ",algorithm=md5-sess"s, challenge, "secret", "AUTHENTICATE", ""));
  }
}

// Reads argv[1:] as hex fields "x<password>:<user>:<realm>:<nonce>:<cnonce>:
// <nc>:<qop>:<uri>:<method>:<algorithm>" and prints the RFC 2617 response.
const char kDigestReference[] = R"(
import hashlib, sys
h = lambda b: hashlib.md5(b).hexdigest().encode()
for a in sys.argv[1:]:
    pw, user, realm, nonce, cnonce, nc, qop, uri, method, alg = (bytes.fromhex(x) for x in a[1:].split(":"))
    a1 = b":".join([user, realm, pw])
    if alg.lower() == b"md5-sess":
        a1 = hashlib.md5(a1).digest() + b":" + nonce + b":" + cnonce
    ha1, ha2 = h(a1), h(method + b":" + uri)
    parts = [ha1, nonce, nc, cnonce, qop, ha2] if qop else [ha1, nonce, ha2]
    print(h(b":".join(parts)).decode())
)";

TEST(AuthSchemeDigest, MatchesPythonForBothMethods) {
  struct Case {
    std::string password, user, realm, nonce, cnonce, nc, qop, uri, method, algorithm;
  };
  const std::vector<Case> cases = {
      // SIP REGISTER with MD5, with and without qop.
      {"pa55", "alice", "sip.example.org", "5f2a1c", "0a1b2c", "00000001", "auth", "sip:example.org", "REGISTER",
       "md5"},
      {"pa55", "alice", "sip.example.org", "5f2a1c", "", "", "", "sip:example.org", "REGISTER", "MD5"},
      // SASL DIGEST-MD5 with the session form.
      {"s3cr\xE9t", "bob", "mail.example.org", "n0nce+/=", "cn0nce", "0000000a", "auth", "imap/mail.example.org",
       "AUTHENTICATE", "md5-sess"},
      {"", "", "", "n", "", "", "auth", "", "AUTHENTICATE", "MD5-Sess"},
  };
  std::vector<std::string> argv = {"/usr/bin/python3", "-c", kDigestReference};
  for (const Case& c : cases) {
    std::string arg = "x";
    for (const std::string* f : {&c.password, &c.user, &c.realm, &c.nonce, &c.cnonce, &c.nc, &c.qop, &c.uri,
                                 &c.method, &c.algorithm})
      arg += Hex(*f) + ":";
    arg.pop_back();
    argv.push_back(arg);
  }
  std::string out;
  ASSERT_EQ(testsupport::RunProgram(argv, out), 0) << out;
  std::istringstream lines(out);
  for (const Case& c : cases) {
    std::string expected;
    ASSERT_TRUE(lines >> expected) << out;
    SCOPED_TRACE(c.method + " " + c.algorithm + " qop=" + c.qop);
    // Parameters in a different order, quoted or not, names in any case.
    std::string response = "Digest Username=\"" + c.user + "\", realm=\"" + c.realm + "\", NONCE=\"" + c.nonce +
                           "\", uri=\"" + c.uri + "\", response=\"" + expected + "\"";
    if (!c.qop.empty()) response = "cnonce=\"" + c.cnonce + "\", nc=" + c.nc + ", qop=" + c.qop + ", " + response;
    const std::string challenge = "Digest realm=\"" + c.realm + "\", nonce=\"" + c.nonce + "\"";
    EXPECT_EQ(ComputeDigestFromTexts(response, challenge, c.password, c.method, c.algorithm), expected);
    EXPECT_TRUE(CheckDigestResponse(response, challenge, c.password, c.method, c.algorithm));
    EXPECT_FALSE(CheckDigestResponse(response, challenge, c.password + "x", c.method, c.algorithm));
  }
}

// A response that is right for its own nonce still fails when that nonce is
// not the one of the challenge.
TEST(AuthSchemeDigest, ForeignNonceIsRefused) {
  const std::string right = ComputeDigestResponse("Circle Of Life", "Mufasa", "testrealm@host.com", "othernonce",
                                                  "0a4f113b", "00000001", "auth", "/dir/index.html", "md5", "GET");
  const std::string response = R"(username="Mufasa", realm="testrealm@host.com", nonce="othernonce", )"
                               R"(uri="/dir/index.html", qop=auth, nc=00000001, cnonce="0a4f113b", response=")" +
                               right + "\"";
  EXPECT_EQ(ComputeDigestFromTexts(response, kRfc2617Challenge, "Circle Of Life", "GET", "md5"), "");
  EXPECT_FALSE(CheckDigestResponse(response, kRfc2617Challenge, "Circle Of Life", "GET", "md5"));
  EXPECT_TRUE(CheckDigestResponse(response, R"(nonce="othernonce")", "Circle Of Life", "GET", "md5"));
  // Nonces compare exactly, case included.
  EXPECT_FALSE(CheckDigestResponse(response, R"(nonce="OTHERNONCE")", "Circle Of Life", "GET", "md5"));
}

struct ParameterCase {
  const char* name;
  const char* text;
  const char* expected;
};

const ParameterCase kParameterCases[] = {
    {"nonce", R"(cnonce="c1", nonce="n1")", "n1"},  // not inside "cnonce="
    {"nonce", R"(cnonce="c1")", ""},
    {"uri", R"(digest-uri="imap/x", uri="/y")", "/y"},
    {"uri", R"(digest-uri="imap/x")", ""},
    {"realm", R"(realm="a, b", nonce=n)", "a, b"},  // a quoted comma stays in the value
    {"qop", "qop=auth ,nc=1", "auth"},
    {"nc", "NC=00000001", "00000001"},
    {"realm", R"(realm="unterminated)", "unterminated"},
    {"realm", "realm=", ""},
    {"username", "Digest username=\"x\"", "x"},
    {"response", "", ""},
};

TEST(AuthSchemeDigest, GetDigestParameter) {
  for (const ParameterCase& c : kParameterCases)
    EXPECT_EQ(GetDigestParameter(c.name, c.text), c.expected) << c.name << " in " << c.text;
}

// The digest-uri of SASL is preferred; plain "uri" (HTTP, SIP) stands in for
// it when missing.
TEST(AuthSchemeDigest, DigestUriBeforeUri) {
  const std::string withBoth = std::string(kRfc2831ImapResponse) + R"(,uri="other/uri")";
  EXPECT_TRUE(CheckDigestResponse(withBoth, kRfc2831ImapChallenge, "secret", "AUTHENTICATE", "md5-sess"));
  std::string uriOnly = kRfc2831ImapResponse;
  uriOnly.replace(uriOnly.find("digest-uri="), 11, "uri=");
  EXPECT_TRUE(CheckDigestResponse(uriOnly, kRfc2831ImapChallenge, "secret", "AUTHENTICATE", "md5-sess"));
}

// Parameter lists with parts missing or garbled fail with no answer.
TEST(AuthSchemeDigest, MalformedTextsFail) {
  const std::string good = kRfc2617Response;
  auto without = [&](const std::string& piece) {
    std::string s = good;
    s.erase(s.find(piece), piece.size());
    return s;
  };
  struct Case {
    const char* what;
    std::string response, challenge;
  };
  const Case kCases[] = {
      {"empty texts", "", ""},
      {"no nonce on either side", without(R"(nonce="dcd98b7102dd2f0e8b11d0f600bfb0c093", )"), "Digest realm=x"},
      {"no nonce in the response", without(R"(nonce="dcd98b7102dd2f0e8b11d0f600bfb0c093", )"), kRfc2617Challenge},
      {"no nonce in the challenge", good, R"(Digest realm="testrealm@host.com")"},
      {"no response value", without(R"(response="6629fae49393a05397450978507c4ef1", )"), kRfc2617Challenge},
      {"an empty response value", R"(nonce="n", response="")", R"(nonce="n")"},
      {"no cnonce", without(R"(cnonce="0a4f113b", )"), kRfc2617Challenge},
      {"no username", without(R"(username="Mufasa", )"), kRfc2617Challenge},
      {"upper-case response value", "Digest response=\"6629FAE49393A05397450978507C4EF1\"" + good.substr(6),
       kRfc2617Challenge},
      {"garbage", "\x01\x02\xFF=\"\",,,===\"", "\"\"\"=,"},
      {"a long text", std::string(100000, ','), std::string(100000, '"')},
      {"a NUL in the nonce", R"(nonce="n)" + "\0"s + R"(x", response="0")", R"(nonce="n")"},
  };
  for (const Case& c : kCases)
    EXPECT_FALSE(CheckDigestResponse(c.response, c.challenge, "Circle Of Life", "GET", "md5")) << c.what;
  EXPECT_EQ(ComputeDigestFromTexts("", "", "pw", "GET", "md5"), "");
  EXPECT_EQ(ComputeDigestFromTexts(R"(nonce="a")", R"(nonce="b")", "pw", "GET", "md5"), "");
}

}  // namespace
