// Domain key signatures: the canonical forms and the signed data over
// tables, signatures compared bit for bit with openssl (over a Python
// reference of the signed data, and over the hand-built block), the key
// forms, crafted blocks the check must refuse, every verification code
// against keys dnsmasq publishes, the mended checks, a published-standard
// verifier refusing our format, and bad input.
#include "filtering/auth/DomainKeys.h"

#include <gtest/gtest.h>

#include "filtering/auth/DKIMTagList.h"
#include "filtering/auth/DomainKeysUnit.h"

#include <fcntl.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "foundation/DNSQueryUnit.h"
#include "foundation/MimePartUnit.h"
#include "foundation/MimeUnit.h"
#include "foundation/StringUnit.h"
#include "platform/Clock.h"
#include "platform/FileSystem.h"
#include "support/DKIMKeys.h"
#include "support/Dnsmasq.h"
#include "support/TestSupport.h"

namespace domain_keys_test {

using testsupport::TempDir;

constexpr int64_t kNow = 1700000000;  // the fake clock's time in seconds

const char kMessage[] =
    "Received: from a by b; first\r\n"
    "From: Ann <ann@dk.test>\r\n"
    "To: bob@far.test\r\n"
    "Received: from c by d;\r\n"
    "\tsecond\r\n"
    "Subject:  two   words \r\n"
    "\r\n"
    "Hello  there\t \r\n"
    "..dotted\r\n"
    "\r\n"
    "last line\r\n"
    "\r\n"
    "\r\n"
    "\r\n";

class DomainKeysTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<TempDir>("dkim-unit");
    key1_ = dkimtest::MakeKey(dir_->path(), "k1", 1024);
    key2_ = dkimtest::MakeKey(dir_->path(), "k2", 1024);
    const std::string p1 = "p=" + key1_.publicKey;
    dns_ = std::make_unique<dnstest::Dnsmasq>(
        dir_->path(),
        std::vector<std::string>{"--local=/dk.test/", "--local=/example.te/", "--local=/example.test/",
                                 dkimtest::KeyRecord("good", "dk.test", "v=DKIM1; k=rsa; " + p1),
                                 dkimtest::KeyRecord("testing", "dk.test", "v=DKIM1; t=y; " + p1),
                                 dkimtest::KeyRecord("revoked", "dk.test", "v=DKIM1; p="),
                                 dkimtest::KeyRecord("gok", "dk.test", "g=*@dk.test; " + p1),
                                 dkimtest::KeyRecord("gbad", "dk.test", "g=bob@dk.test; " + p1),
                                 dkimtest::KeyRecord("ndig", "dk.test", "v=DKIM1; n=dig=x; " + p1),
                                 dkimtest::KeyRecord("other", "dk.test", "p=" + key2_.publicKey),
                                 dkimtest::KeyRecord("good", "example.te", p1)});
  }
  static void TearDownTestSuite() {
    SetDNSResolverConfig("", 3, false, 1);
    dns_.reset();
    dir_.reset();
  }
  void SetUp() override {
    ASSERT_FALSE(key1_.publicKey.empty()) << "openssl did not make a key";
    ASSERT_TRUE(dns_->ok()) << dns_->error();
    SetDNSResolverConfig(dns_->address(), 2, false, 1);
  }

  // A message file of the test's own folder.
  std::string Message(const std::string& name, const std::string& text) {
    work_.Put(name, text);
    return work_.Lx(name);
  }
  // Signs file with key1 on the fake clock; the new file's name.
  std::string Sign(const std::string& file, const std::string& selector, const std::string& domain,
                   uint8_t canon = kDKIMSimple, const std::string& names = {}, uint8_t algorithm = kDKIMRSASHA1,
                   const std::string* key = nullptr) {
    platform::FakeClock clock(kNow * 1000000);
    platform::ScopedClock scoped(clock);
    std::string newFile;
    const std::string result = BuildDKIMSignature(file, selector, domain, newFile, true, names, -1, canon,
                                                  algorithm, key ? *key : key1_.pem);
    EXPECT_EQ(result, newFile);
    return result;
  }
  // Verification of a signed file as the rule tests ask for it.
  static uint8_t Verify(const std::string& file) {
    return VerifyDKIMSignature(file, true);
  }
  // The first signature field of a file as it stands.
  static std::string RawField(const std::string& file) {
    bool found = false;
    std::string raw = ReadHeaderField(file, "DKIM-Signature:", found, hfmAllRaw, {}, {});
    // An occurrence ends with its CR LF and the byte 255 after it.
    raw.resize(std::min(raw.size(), raw.find("\r\n\xFF") + 2));
    return raw;
  }
  static std::string Run(const std::vector<std::string>& argv) {
    std::string out;
    EXPECT_EQ(testsupport::RunProgram(argv, out), 0) << out;
    return out;
  }

  TempDir work_{"dkim-unit-case"};
  static std::unique_ptr<TempDir> dir_;
  static std::unique_ptr<dnstest::Dnsmasq> dns_;
  static dkimtest::Key key1_, key2_;
};
std::unique_ptr<TempDir> DomainKeysTest::dir_;
std::unique_ptr<dnstest::Dnsmasq> DomainKeysTest::dns_;
dkimtest::Key DomainKeysTest::key1_;
dkimtest::Key DomainKeysTest::key2_;

TEST(DomainKeysCanon, TextTable) {
  struct Case {
    uint8_t code;
    bool header;
    const char* in;
    const char* out;
  };
  const Case kCases[] = {
      {kDKIMRelaxed, true, "Subject :  two   words\r\n", "subject:two words\r\n"},
      {kDKIMRelaxed, true, "X-Long: a\r\n\tb  \r\n", "x-long:a b\r\n"},
      {kDKIMRelaxed, true, "MiXeD-Name\t: VALUE Kept\r\n", "mixed-name:VALUE Kept\r\n"},
      {kDKIMRelaxed, true, "No colon here \r\n", "No colon here\r\n"},
      {kDKIMRelaxed, false, "  a \t b  \r\n", " a b\r\n"},
      {kDKIMRelaxed, false, "\r\n", "\r\n"},
      {kDKIMNoFWS, false, "a b\tc\r\n", "abc\r\n"},
      {kDKIMNoFWS, true, "Subject: a\r\n b\r\n", "Subject:ab\r\n"},
      {kDKIMNoFWS, true, "Subject: a b \r\n", "Subject:ab\r\n"},
      {kDKIMSimple, true, "Subject :  two   words\r\n", "Subject :  two   words\r\n"},
      {kDKIMSimple, false, "a \t \r\n", "a \t \r\n"},
      {7, false, "a  b\r\n", "a  b\r\n"},  // an unknown code reads as simple
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(CanonicalizeDKIMText(c.code, c.in, c.header), c.out) << int(c.code) << " " << c.in;
    TStringBufferList list;
    CanonicalizeDKIMText(c.code, list, "x\r\n", false);
    CanonicalizeDKIMText(c.code, list, c.in, c.header);
    EXPECT_EQ(list.Text(), CanonicalizeDKIMText(c.code, "x\r\n", false) + c.out);
  }
}

TEST_F(DomainKeysTest, CanonicalMessageTable) {
  const std::string file = Message("m.eml", kMessage);
  struct Case {
    const char* names;
    uint8_t header, body;
    bool dots;
    int64_t limit;
    const char* hList;
    const char* data;
  };
  const Case kCases[] = {
      // Repeated names take the last occurrence first, then the one above;
      // a third time gives nothing.
      {"Received:Received:Received", kDKIMSimple, kDKIMSimple, true, -1, ":Received:Received:Received",
       "Received: from c by d;\r\n\tsecond\r\nReceived: from a by b; first\r\n\r\n"
       "Hello  there\t \r\n.dotted\r\n\r\nlast line\r\n"},
      {"subject::Missing:to", kDKIMRelaxed, kDKIMRelaxed, false, -1, ":subject:to",
       "subject:two words\r\nto:bob@far.test\r\n\r\nHello there\r\n..dotted\r\n\r\nlast line\r\n"},
      {"From", kDKIMNoFWS, kDKIMNoFWS, true, 9, ":From", "From:Ann<ann@dk.test>\r\n\r\nHellother"},
      {"", kDKIMSimple, kDKIMSimple, true, 0, "", "\r\n"},
  };
  for (const Case& c : kCases) {
    std::string hList = "stale";
    EXPECT_EQ(CanonicalizeDKIMMessage(file, c.header, c.body, &hList, c.dots, c.names, c.limit), c.data) << c.names;
    EXPECT_EQ(hList, c.hList) << c.names;
  }
  // Lines of blanks at the end are no empty lines as read; a body of empty
  // lines only is no body.
  EXPECT_EQ(CanonicalizeDKIMMessage(Message("b.eml", "A: 1\r\n\r\nx\r\n \r\n\r\n"), kDKIMRelaxed, kDKIMRelaxed,
                                    nullptr, true, "A", -1),
            "a:1\r\n\r\nx\r\n\r\n");
  EXPECT_EQ(CanonicalizeDKIMMessage(Message("e.eml", "A: 1\n\n\n\n"), kDKIMSimple, kDKIMSimple, nullptr, true, "A",
                                    -1),
            "A: 1\r\n\r\n");
  EXPECT_EQ(CanonicalizeDKIMMessage(work_.Lx("missing.eml"), 0, 0, nullptr, true, "From", -1), "");
}

// rsa-sha1: b= equals openssl's signature over the signed data that the
// Python reference builds from the file, the template and the same t and x.
TEST_F(DomainKeysTest, SignatureEqualsOpensslOverTheReferenceData) {
  const std::string file = Message("m.tmp", kMessage);
  for (uint8_t canon : {kDKIMSimple, kDKIMRelaxed, kDKIMNoFWS}) {
    for (const std::string& names : {std::string(), std::string("Received:Received:From:Subject:Nothing")}) {
      const std::string signedFile = Sign(file, "good", "dk.test", canon, names);
      ASSERT_EQ(signedFile, file + ".tmp");
      const std::string text = testsupport::ReadWholeFile(signedFile);
      ASSERT_EQ(text.rfind("DKIM-Signature: a=rsa-sha1; t=1700000000; x=1700604800; s=good; d=dk.test; c=" +
                               DKIMCanonicalizationWord(canon) + "/" + DKIMCanonicalizationWord(canon) +
                               "; q=dns; h=",
                           0),
                0u)
          << text;
      EXPECT_EQ(text.substr(text.find("\r\n", text.find("b=")) + 2), kMessage);
      const std::string data = work_.Lx("data.bin"), sig = work_.Lx("sig.bin");
      std::string out;
      ASSERT_EQ(testsupport::RunProgram({"/bin/sh", "-c", "\"$0\" -c \"$1\" \"$2\" good dk.test \"$3\" 1700000000 "
                                                          "1700604800 \"$4\" > \"$5\"",
                                         testsupport::kPython, dkimtest::kSignedData, file,
                                         DKIMCanonicalizationWord(canon), names, data},
                                        out),
                0)
          << out;
      Run({testsupport::kOpenSSL, "dgst", "-sha1", "-sign", key1_.file, "-out", sig, data});
      const auto field = TDKIMSignatureField::Parse(RawField(signedFile));
      ASSERT_TRUE(field);
      const std::string b = field->Tags().Value("b");
      EXPECT_EQ(b, dkimtest::Base64OfFile(sig)) << int(canon) << " " << names;
      EXPECT_EQ(Verify(signedFile), kDKIMVerified) << int(canon) << " " << names;
    }
  }
}

// rsa-sha256 keeps the SHA-1 identifier: the same block openssl pads and
// signs when given the DigestInfo by hand.
TEST_F(DomainKeysTest, SHA256SignatureEqualsOpensslOfTheHandBuiltBlock) {
  const std::string data = "signed data\r\nwith two lines";
  std::string out;
  ASSERT_EQ(testsupport::RunProgram({testsupport::kPython, "-c",
                                     "import hashlib,sys\n"
                                     "d=hashlib.sha256(sys.argv[1].encode()).digest()\n"
                                     "open(sys.argv[2],'wb').write(bytes.fromhex('302d300906052b0e03021a05000420')+d)",
                                     data, work_.Lx("block.bin")},
                                    out),
            0)
      << out;
  Run({testsupport::kOpenSSL, "pkeyutl", "-sign", "-inkey", key1_.file, "-in", work_.Lx("block.bin"), "-out",
       work_.Lx("sig.bin")});
  const std::string b = ComputeDKIMSignatureValue(data, key1_.pem, kDKIMRSASHA256);
  EXPECT_EQ(b, dkimtest::Base64OfFile(work_.Lx("sig.bin")));
  EXPECT_TRUE(CheckDKIMSignatureValue(data, key1_.publicKey, b, kDKIMRSASHA256));
  EXPECT_FALSE(CheckDKIMSignatureValue(data, key1_.publicKey, b, kDKIMRSASHA1));
  EXPECT_FALSE(CheckDKIMSignatureValue(data + "x", key1_.publicKey, b, kDKIMRSASHA256));
  EXPECT_FALSE(CheckDKIMSignatureValue(data, key2_.publicKey, b, kDKIMRSASHA256));
}

// Key text forms: PEM as written, PEM with its markers on one line, the
// bare Base64 (one line or several) all sign alike; anything else signs
// nothing, and signing then writes no file.
TEST_F(DomainKeysTest, KeyForms) {
  const std::string data = "x";
  const std::string expected = ComputeDKIMSignatureValue(data, key1_.pem, kDKIMRSASHA1);
  ASSERT_FALSE(expected.empty());
  std::string wrapped;
  for (size_t i = 0; i < key1_.base64.size(); i += 64) wrapped += key1_.base64.substr(i, 64) + "\r\n";
  const std::string good[] = {
      "-----BEGIN RSA PRIVATE KEY-----" + key1_.base64 + "-----END RSA PRIVATE KEY-----",
      "-----BEGIN RSA PRIVATE KEY----- " + key1_.base64 + " -----END RSA PRIVATE KEY-----",
      key1_.base64,
      wrapped,
  };
  for (const std::string& text : good) EXPECT_EQ(ComputeDKIMSignatureValue(data, text, kDKIMRSASHA1), expected);
  const std::string bad[] = {
      "",
      "not a key",
      key1_.publicKey,
      key1_.base64.substr(0, 100),
      "-----BEGIN RSA PRIVATE KEY-----\n-----END RSA PRIVATE KEY-----",
      "MAMCAQA=",  // a SEQUENCE with version 0 and nothing else
  };
  const std::string file = Message("m.tmp", kMessage);
  for (const std::string& text : bad) {
    EXPECT_EQ(ComputeDKIMSignatureValue(data, text, kDKIMRSASHA1), "") << text;
    EXPECT_EQ(Sign(file, "good", "dk.test", kDKIMSimple, {}, kDKIMRSASHA1, &text), "") << text;
  }
  EXPECT_FALSE(std::filesystem::exists(file + ".tmp"));
  // An unreadable message is not signed either.
  EXPECT_EQ(Sign(work_.Lx("missing.tmp"), "good", "dk.test"), "");
}

// The check compares the whole recovered block: blocks made with openssl's
// raw private operation that the loose parse (0x01 0xFF start, skip to a
// zero, take the last item) would accept are refused.
TEST_F(DomainKeysTest, CraftedBlocksAreRefused) {
  const std::string data = "the data";
  std::string digestHex;
  ASSERT_EQ(testsupport::RunProgram({testsupport::kPython, "-c",
                                     "import hashlib,sys;print(hashlib.sha1(sys.argv[1].encode()).hexdigest())",
                                     data},
                                    digestHex),
            0);
  digestHex.resize(40);
  const std::string info = "3021300906052b0e03021a05000414" + digestHex;
  const auto block = [&](const std::string& middleHex) {
    // 128 bytes: 00 01, padding, then middleHex at the end.
    std::string hex = "0001";
    while (hex.size() + middleHex.size() < 256) hex += "ff";
    return hex + middleHex;
  };
  struct Case {
    const char* what;
    std::string hex;
    bool ok;
  };
  const Case kCases[] = {
      {"the block the signer builds", block("00" + info), true},
      {"bytes after the digest", block("00" + info + "0000"), false},
      {"another identifier", block("003021300906052b0e03021b05000414" + digestHex), false},
      {"a zero inside the padding", block("00ff00" + info).replace(10, 2, "00"), false},
      {"a byte other than 0xFF", block("00" + info).replace(8, 2, "fe"), false},
      {"items before the digest", block("00" + std::string("0400") + info), false},
  };
  for (const Case& c : kCases) {
    ASSERT_EQ(c.hex.size(), 256u) << c.what;
    work_.Put("raw.bin", testsupport::FromHex(c.hex));
    Run({testsupport::kOpenSSL, "rsautl", "-sign", "-raw", "-inkey", key1_.file, "-in",
         work_.Lx("raw.bin"), "-out", work_.Lx("sig.bin")});
    const std::string b = dkimtest::Base64OfFile(work_.Lx("sig.bin"));
    EXPECT_EQ(CheckDKIMSignatureValue(data, key1_.publicKey, b, kDKIMRSASHA1), c.ok) << c.what;
  }
  // Garbage in any argument is a plain false.
  EXPECT_FALSE(CheckDKIMSignatureValue(data, "", "", kDKIMRSASHA1));
  EXPECT_FALSE(CheckDKIMSignatureValue(data, "!!", "AAAA", kDKIMRSASHA1));
  EXPECT_FALSE(CheckDKIMSignatureValue(data, key1_.publicKey, std::string(400, '/'), kDKIMRSASHA1));
}

TEST_F(DomainKeysTest, KeyRecordLookup) {
  EXPECT_EQ(GetDKIMPublicKey("good", "dk.test"), "v=DKIM1; k=rsa; p=" + key1_.publicKey);
  EXPECT_EQ(GetDKIMPublicKey("none", "dk.test"), "");
  EXPECT_EQ(GetDKIMPublicKey("", "dk.test"), "");
}

// Every result code, on messages signed here (key1 unless said).
TEST_F(DomainKeysTest, VerificationCodes) {
  const std::string base = Message("m.tmp", kMessage);
  const std::string sub = Message("sub.tmp", std::string("Sender: x@mail.example.test\r\n") + kMessage);
  const std::string noDomain = Message("nd.tmp", "From: ann\r\n\r\nbody\r\n");
  struct Case {
    const char* what;
    std::string file, selector, domain;
    uint8_t code;
  };
  const Case kCases[] = {
      {"signed here", base, "good", "dk.test", kDKIMVerified},
      {"d= in capitals", base, "good", "DK.TEST", kDKIMVerified},
      {"a wildcard g= the sender matches", base, "gok", "dk.test", kDKIMVerified},
      {"a tag inside another tag's value", base, "ndig", "dk.test", kDKIMVerified},
      {"another key's record", base, "other", "dk.test", kDKIMFailed},
      {"no key record", base, "none", "dk.test", kDKIMNoKey},
      {"an empty p=", base, "revoked", "dk.test", kDKIMKeyRevoked},
      {"g= not matching", base, "gbad", "dk.test", kDKIMGranularity},
      {"a sender without a domain", noDomain, "good", "dk.test", kDKIMNoSenderDomain},
      {"Sender before From, another domain", sub, "good", "dk.test", kDKIMDomainMismatch},
      {"d= a parent of the sender's domain", sub, "good", "example.test", kDKIMDomainMismatch},
      {"d= a prefix of the sender's domain", sub, "good", "mail.example.te", kDKIMDomainMismatch},
  };
  for (const Case& c : kCases) {
    const std::string signedFile = Sign(c.file, c.selector, c.domain);
    ASSERT_FALSE(signedFile.empty()) << c.what;
    EXPECT_EQ(Verify(signedFile), c.code) << c.what;
  }
  const std::string good = Sign(base, "good", "dk.test");
  const std::string header = RawField(good);
  EXPECT_EQ(VerifyDKIMSignature(base, true), kDKIMNoSignature);
  EXPECT_EQ(VerifyDKIMSignature(good, true, "DKIM-Signature: s=good; d=dk.test; b="), kDKIMNoSignature);
  EXPECT_EQ(VerifyDKIMSignature(good, true, "DKIM-Signature: d=dk.test; b=AAAA"), kDKIMNoSelector);
  EXPECT_EQ(VerifyDKIMSignature(good, true, "DKIM-Signature: s=good; b=AAAA"), kDKIMNoSelector);
  // Dots kept on one side only, and a body changed after signing.
  EXPECT_EQ(VerifyDKIMSignature(good, false), kDKIMFailed);
  std::string text = testsupport::ReadWholeFile(good);
  text.replace(text.find("last line"), 4, "LAST");
  work_.Put("changed.tmp", text);
  EXPECT_EQ(Verify(work_.Lx("changed.tmp")), kDKIMFailed);
  // A file that cannot be read fails.
  EXPECT_EQ(VerifyDKIMSignature(work_.Lx("gone.tmp"), true, header), kDKIMNoSenderDomain);
}

// The checks where a forger would pass as verified.
TEST_F(DomainKeysTest, ForgeriesDoNotVerify) {
  const std::string base = Message("m.tmp", kMessage);
  // A key in testing mode does not turn a wrong signature into a pass.
  const std::string testing = Sign(base, "testing", "dk.test", kDKIMSimple, {}, kDKIMRSASHA1, &key2_.pem);
  EXPECT_EQ(Verify(testing), kDKIMFailed);
  EXPECT_EQ(Verify(Sign(base, "testing", "dk.test")), kDKIMVerified);
  // A signature that leaves From out, on a message with From.
  EXPECT_EQ(Verify(Sign(base, "good", "dk.test", kDKIMSimple, "To:Subject")), kDKIMFailed);
  // Without From the Sender field is the sender: it must be signed too.
  const std::string noFrom = Message("nf.tmp", "Sender: s@dk.test\r\nTo: x\r\n\r\nb\r\n");
  EXPECT_EQ(Verify(Sign(noFrom, "good", "dk.test", kDKIMSimple, "Sender:To")), kDKIMVerified);
  EXPECT_EQ(Verify(Sign(noFrom, "good", "dk.test", kDKIMSimple, "To")), kDKIMFailed);
  // A domain that merely starts the sender's: example.te publishes key1,
  // the message's sender is at example.test.
  const std::string victim = Message("v.tmp", "From: boss@example.test\r\nSubject: pay\r\n\r\nnow\r\n");
  EXPECT_EQ(Verify(Sign(victim, "good", "example.te")), kDKIMDomainMismatch);
}

// The sender a reader sees must be the one the signature covers: a field
// put into a signed message that would change who the sender is (a second
// From on top, a From written with a blank before its colon or in
// capitals, a second Sender, a Sender the signature does not cover) makes
// it fail. Each edit leaves the signed data itself unchanged.
TEST_F(DomainKeysTest, AnAddedSenderFieldNeverVerifies) {
  const std::string withSender = std::string("Sender: s@dk.test\r\n") + kMessage;
  const std::string foreign = "From: ann@far.test\r\nTo: bob@far.test\r\n\r\nhello\r\n";
  const std::string gbob = "From: bob@dk.test\r\nTo: x@far.test\r\n\r\nhello\r\n";
  struct Case {
    const char* what;
    std::string message, selector, top;  // top: the lines put above the signed message
    uint8_t code;
  };
  const Case kCases[] = {
      {"nothing added", kMessage, "good", "", kDKIMVerified},
      {"a second From on top", kMessage, "good", "From: ceo@dk.test\r\n", kDKIMFailed},
      {"a From with a blank before the colon", kMessage, "good", "From : ceo@dk.test\r\n", kDKIMFailed},
      {"a From in capitals", kMessage, "good", "FROM: ceo@dk.test\r\n", kDKIMFailed},
      {"a second From past the granularity", gbob, "gbad", "From: ceo@dk.test\r\n", kDKIMFailed},
      {"a granularity the one From matches", gbob, "gbad", "", kDKIMVerified},
      {"a second Sender on top", withSender, "good", "Sender: ceo@dk.test\r\n", kDKIMFailed},
      {"a signed Sender", withSender, "good", "", kDKIMVerified},
      {"a foreign From alone", foreign, "good", "", kDKIMDomainMismatch},
      {"an unsigned Sender of the signer's domain", foreign, "good", "Sender: x@dk.test\r\n", kDKIMFailed},
  };
  int n = 0;
  for (const Case& c : kCases) {
    const std::string signedFile = Sign(Message("s" + std::to_string(n) + ".tmp", c.message), c.selector, "dk.test");
    ASSERT_FALSE(signedFile.empty()) << c.what;
    const std::string edited = Message("e" + std::to_string(n++) + ".tmp", c.top + testsupport::ReadWholeFile(signedFile));
    EXPECT_EQ(Verify(edited), c.code) << c.what;
  }
}

// A field readers show one of (the first), put above the signed one: the
// signed data takes occurrences from the bottom, so the signature still
// covered the old field while readers were shown the new one. Any copy of
// such a field beyond what h= names fails, and so does one the message had
// none of when it was signed; fields that may repeat, and fields the
// signature does not name, change nothing.
TEST_F(DomainKeysTest, AnAddedCopyOfASignedFieldNeverVerifies) {
  const std::string message = std::string(kMessage).insert(
      std::string(kMessage).find("Subject:"), "Content-Type: text/plain\r\nMessage-ID: <1@dk.test>\r\n");
  struct Case {
    const char* what;
    std::string top;  // the lines put above the signed message
    uint8_t code;
  };
  const Case kCases[] = {
      {"nothing added", "", kDKIMVerified},
      {"a second Subject", "Subject: pay the new account today\r\n", kDKIMFailed},
      {"a second Subject in capitals", "SUBJECT: pay\r\n", kDKIMFailed},
      {"a second Subject with a blank before the colon", "Subject : pay\r\n", kDKIMFailed},
      {"a second To", "To: all@far.test\r\n", kDKIMFailed},
      {"a second Content-Type", "Content-Type: multipart/mixed; boundary=zz\r\n", kDKIMFailed},
      {"a second Message-ID", "Message-ID: <2@dk.test>\r\n", kDKIMFailed},
      // The signer names the once-only fields of its list the message
      // lacks, so one put in later is signed data the signature lacks.
      {"a Reply-To the message had none of", "Reply-To: pay@far.test\r\n", kDKIMFailed},
      {"a Cc the message had none of", "Cc: all@far.test\r\n", kDKIMFailed},
      {"a Date the message had none of", "Date: Mon, 1 Jan 2024 00:00:00 +0000\r\n", kDKIMFailed},
      {"another Received", "Received: from e by f;\r\n", kDKIMVerified},
      {"a field the signature does not name", "X-Note: added\r\n", kDKIMVerified},
  };
  const std::string signedText =
      testsupport::ReadWholeFile(Sign(Message("s.tmp", message), "good", "dk.test", kDKIMRelaxed));
  ASSERT_NE(signedText.find("h=From:Subject:Message-ID:To:Content-Type:"), std::string::npos) << signedText;
  for (const Case& c : kCases)
    EXPECT_EQ(Verify(Message("e.tmp", c.top + signedText)), c.code) << c.what;
  // A signature that names a field as often as it occurs covers each copy.
  const std::string twice = Message("t.tmp", "To: a@far.test\r\n" + message);
  EXPECT_EQ(Verify(Sign(twice, "good", "dk.test", kDKIMSimple, "From:To:To")), kDKIMVerified);
  EXPECT_EQ(Verify(Sign(twice, "good", "dk.test", kDKIMSimple, "From:To")), kDKIMFailed);
}

// A line put at the end of a signed message's header that readers do not
// read as a field: Python's email (as other readers) takes it for the start
// of the body, so the text shown above the signed body was never signed,
// while the signed data reads past it to the empty line. Such a header is
// read two ways and never verifies; an added field, folded or not, changes
// nothing.
TEST_F(DomainKeysTest, AHeaderLineReadersTakeForTheBodyNeverVerifies) {
  const std::string signedText =
      testsupport::ReadWholeFile(Sign(Message("s.tmp", kMessage), "good", "dk.test", kDKIMRelaxed));
  const size_t end = signedText.find("\r\n\r\n") + 2;
  struct Case {
    const char* what;
    std::string lines;  // put before the empty line that ends the header
    uint8_t code;
  };
  const Case kCases[] = {
      {"nothing added", "", kDKIMVerified},
      {"an added field", "X-Note: a\r\n", kDKIMVerified},
      {"an added folded field", "X-Note: a\r\n\tb\r\n", kDKIMVerified},
      {"a line without a colon", "Pay the new account 12-34 today.\r\n", kDKIMFailed},
      {"a name with a blank", "Pay today: account 12-34\r\n", kDKIMFailed},
      {"a name with an 8-bit byte", "Pr\xE9" "f: x\r\n", kDKIMFailed},
      {"a CR alone in an added field", "X-Note: a\rPay the new account 12-34 today.\r\n", kDKIMFailed},
      {"a CR alone making an empty line", "X-Note: a\r\rPay the new account 12-34 today.\r\n", kDKIMFailed},
  };
  for (const Case& c : kCases) {
    std::string edited = signedText;
    edited.insert(end, c.lines);
    EXPECT_EQ(Verify(Message("e.tmp", edited)), c.code) << c.what;
  }
  // What Python's email shows of the line without a colon: the body's start.
  std::string edited = signedText;
  edited.insert(end, "Pay the new account 12-34 today.\r\n");
  std::string shown;
  ASSERT_EQ(testsupport::RunProgram({testsupport::kPython, "-c",
                                     "import sys, email\n"
                                     "m = email.message_from_bytes(open(sys.argv[1], 'rb').read())\n"
                                     "print(m.get_payload().splitlines()[0])\n",
                                     Message("shown.tmp", edited)},
                                    shown),
            0)
      << shown;
  EXPECT_EQ(shown, "Pay the new account 12-34 today.\n");
}

// A byte 255 (an 8-bit value: "\xFF" in Windows-1252) inside a field is
// part of that field. The field reader marks the end of each occurrence
// with the same byte, so cutting at every 255 signed only the text after
// the last one of a signed field (anyone could rewrite what stood before
// it) and read the signature field only up to its first one (text put
// after b= was not read at all).
TEST_F(DomainKeysTest, AByte255InAFieldIsPartOfIt) {
  const std::string subject = "Subject: Preis f\xFCr Fa\xFF 100 EUR\r\n";
  const std::string text = "From: Ann <ann@dk.test>\r\nTo: bob@far.test\r\n" + subject + "\r\nbody\r\n";
  const std::string file = Message("m.tmp", text);
  EXPECT_EQ(CanonicalizeDKIMMessage(file, kDKIMSimple, kDKIMSimple, nullptr, true, "Subject:To", -1),
            subject + "To: bob@far.test\r\n\r\nbody\r\n");
  for (uint8_t canon : {kDKIMSimple, kDKIMRelaxed}) {
    SCOPED_TRACE(int(canon));
    const std::string signedText = testsupport::ReadWholeFile(Sign(file, "good", "dk.test", canon));
    ASSERT_NE(signedText.find(subject), std::string::npos);
    EXPECT_EQ(Verify(Message("same.tmp", signedText)), kDKIMVerified);
    struct Edit {
      const char* what;
      std::string from, to;
    };
    const size_t lineEnd = signedText.find("\r\n", signedText.find("b="));
    const Edit kEdits[] = {
        {"the text before the 255 rewritten", "Subject: Preis f\xFCr Fa\xFF", "Subject: Pay to 12-34 today\xFF"},
        {"the 255 removed", "Fa\xFF", "Fa"},
        {"a 255 and a tag put after b=", signedText.substr(lineEnd, 2), std::string("\xFF; l=1\r\n")},
    };
    for (const Edit& e : kEdits) {
      std::string edited = signedText;
      const size_t at = edited.find(e.from);
      ASSERT_NE(at, std::string::npos) << e.what;
      edited.replace(at, e.from.size(), e.to);
      EXPECT_EQ(Verify(Message("edited.tmp", edited)), kDKIMFailed) << e.what;
    }
  }
}

// A verifier of the published standard refuses our signature: the format
// has neither v= nor bh=. Documents the difference, does not hide it.
TEST_F(DomainKeysTest, PublishedStandardVerifierRefusesTheFormat) {
  const std::string file = Sign(Message("m.tmp", kMessage), "good", "dk.test", kDKIMRelaxed);
  ASSERT_FALSE(file.empty());
  const std::string script =
      "import sys, dkim\n"
      "rec = ('v=DKIM1; k=rsa; p=' + sys.argv[2]).encode()\n"
      "msg = open(sys.argv[1], 'rb').read()\n"
      "print(dkim.verify(msg, dnsfunc=lambda name, timeout=5: rec))\n";
  std::string out;
  ASSERT_EQ(testsupport::RunProgram({testsupport::kPython, "-c", script, file, key1_.publicKey}, out), 0) << out;
  EXPECT_EQ(out, "False\n");
}

// Broken tags, records and keys: a code, never a crash.
TEST_F(DomainKeysTest, BrokenInputGivesACode) {
  const std::string good = Sign(Message("m.tmp", kMessage), "good", "dk.test");
  const std::string header = RawField(good);
  std::mt19937 random(20261215);
  const std::string alphabet("abcdhlpstxy=;: \"\t\r\n/\xFF\0", 22);
  for (int i = 0; i < 300; ++i) {
    std::string text = header;
    const int edits = 1 + int(random() % 8);
    for (int e = 0; e < edits && !text.empty(); ++e) {
      const size_t at = random() % text.size();
      switch (random() % 3) {
        case 0: text.erase(at, random() % 20); break;
        case 1: text.insert(at, 1, alphabet[random() % alphabet.size()]); break;
        default: text[at] = alphabet[random() % alphabet.size()]; break;
      }
    }
    const uint8_t code = VerifyDKIMSignature(good, true, text);
    EXPECT_TRUE(code <= kDKIMPartlySigned && code != 3) << text;
  }
  for (const char* raw : {"", "DKIM-Signature:", "b=", "b=;;;;", "\r\n\r\n"})
    EXPECT_LE(VerifyDKIMSignature(good, true, raw), kDKIMFailed) << raw;
}

// While alive, counts the opens of one file and the files created.
class CountOpens {
public:
  explicit CountOpens(std::string path) {
    path_ = std::move(path);
    opens_ = creates_ = 0;
    real_ = platform::FileSyscallTable().open;
    platform::FileSyscallTable().open = [](const char* path, int flags, unsigned mode) {
      if (path_ == path) ++opens_;
      if (flags & O_CREAT) ++creates_;
      return real_(path, flags, mode);
    };
  }
  ~CountOpens() { platform::FileSyscallTable().open = real_; }
  static int Opens() { return opens_; }
  static int Creates() { return creates_; }

private:
  static inline int (*real_)(const char*, int, unsigned) = nullptr;
  static inline std::string path_;
  static inline int opens_ = 0;
  static inline int creates_ = 0;
};

// A signature reads the message once and creates only the signed copy: its
// fields, body and copy all come from the bytes read.
TEST_F(DomainKeysTest, SigningReadsTheMessageOnce) {
  std::string body;
  for (int i = 0; i < 2000; ++i) body += "line " + std::to_string(i) + " of the  body\t \r\n";
  const std::string file = Message("big.tmp", std::string(kMessage) + body);
  std::string signedFile;
  {
    CountOpens count(file);
    signedFile = Sign(file, "good", "dk.test", kDKIMRelaxed);
    EXPECT_EQ(CountOpens::Opens(), 1);
    EXPECT_EQ(CountOpens::Creates(), 1);
  }
  ASSERT_EQ(signedFile, file + ".tmp");
  EXPECT_EQ(Verify(signedFile), kDKIMVerified);
}

}  // namespace domain_keys_test

namespace domain_keys_test {

// The signed data as the file readers give it: the part reader passes over
// the header and reads the body, the field reader reads each field.
std::string FileReadersSignedData(const std::string& fileName, uint8_t headerCode, uint8_t bodyCode,
                                  std::string* hList, bool removeLeadingDots, std::string_view names,
                                  int64_t bodyLimit) {
  if (hList) hList->clear();
  // A signature's data is bytes, not structure: a CR alone ends no line.
  TMimeFileReader f(TMimeFileReader::TLineEnds::LineFeed);
  if (!f.Open(fileName)) return {};
  TMimePartHeader header;
  ReadPartHeaderLines(f, header, {}, false);  // the raw block, up to the empty line
  std::string head;
  std::vector<TOccurance> used;
  size_t pos = 0;
  for (;;) {
    const size_t colon = names.find(':', pos);
    const std::string_view name = names.substr(pos, colon == std::string_view::npos ? colon : colon - pos);
    pos = colon == std::string_view::npos ? names.size() + 1 : colon + 1;
    if (!name.empty()) {
      bool found = false;
      const std::string all = ReadHeaderField(fileName, std::string(name) + ":", found, hfmAllRaw, {}, {});
      if (found) {
        if (hList) *hList += ":" + std::string(name);
        std::vector<std::string_view> occurrences;
        // Each occurrence ends with its CR LF and a byte 255; a 255 of a
        // value is part of its field.
        for (size_t at = 0; at < all.size();) {
          const size_t end = all.find("\r\n\xFF", at);
          if (end == std::string::npos) break;
          occurrences.emplace_back(std::string_view(all).substr(at, end + 2 - at));
          at = end + 3;
        }
        TOccurance* seen = nullptr;
        for (TOccurance& o : used)
          if (LowerCase(o.name) == LowerCase(name)) seen = &o;
        if (!seen) {
          used.push_back({std::string(name), 0});
          seen = &used.back();
        }
        const int32_t n = seen->used++;
        if (size_t(n) < occurrences.size())
          head += CanonicalizeDKIMText(headerCode, occurrences[occurrences.size() - 1 - size_t(n)], true);
      }
    }
    if (pos > names.size()) break;
  }
  head += "\r\n";
  std::string body;
  size_t kept = 0;
  std::string line;
  while (f.ReadLine(line)) {
    const bool emptyAsRead = line.empty();
    if (removeLeadingDots && !line.empty() && line[0] == '.') line.erase(0, 1);
    line += "\r\n";
    body += CanonicalizeDKIMText(bodyCode, line, false);
    if (!emptyAsRead) kept = body.size();
  }
  body.resize(kept);
  if (bodyLimit >= 0 && body.size() > uint64_t(bodyLimit)) body.resize(size_t(bodyLimit));
  return head + body;
}

// Messages at the edges of the readers' rules: the signed data built from
// the bytes in memory equals what the file readers give, and the signed
// copy written from memory equals the one written from the file.
TEST(DomainKeysFromMemory, SameDataAndCopyAsTheFileReaders) {
  TempDir dir("dkim-memory");
  std::string manyLines, wideHeader;
  for (int i = 0; i < 2100; ++i) manyLines += "X-N: " + std::to_string(i) + "\r\n";
  for (int i = 0; i < 700; ++i) wideHeader += "X-N: " + std::string(95, char('a' + i % 26)) + "\r\n";
  const std::string kCases[] = {
      kMessage,
      "From: a@b.test\nSubject:  x \n\nbody  \n.dot\n\n",          // LF only
      "From: a@b.test\r\n\r\nlast\r",                               // no line end, a CR at the end
      "From: a@b.test",                                             // a header line only
      "",                                                           // empty
      "From: a@b.test\r\n.\r\nbody\r\n",                            // a "." line after the header
      "From: a@b.test\r\nSubject: a\rb\r\n\r\nx\ry \r\n\r\n \r\n",  // CR inside lines
      "From: a@b.test\r\nSubject: " + std::string(70000, 'x') + "\r\nTo: c@d.test\r\n\r\nbody\r\n",
      "From: a@b.test\r\nSubject: " + std::string(65536 - 9, 'y') + "\r\n\r\nbody\r\n",
      manyLines + "From: late@b.test\r\n\r\nbody\r\n",                // past the line limit
      "From: a@b.test\r\n" + wideHeader + "To: c@d.test\r\n\r\nbody\r\n",  // past the character limit
  };
  const std::string file = dir.Lx("m.eml");
  int index = 0;
  for (const std::string& text : kCases) {
    SCOPED_TRACE("case " + std::to_string(index++));
    dir.Put("m.eml", text);
    for (uint8_t code : {kDKIMSimple, kDKIMRelaxed, kDKIMNoFWS}) {
      for (std::string_view names : {kDKIMDefaultHeaders, std::string_view("x-n:X-N:Subject:From:to:Nothing")}) {
        for (int64_t limit : {int64_t(-1), int64_t(7)}) {
          for (bool dots : {true, false}) {
            std::string hFile = "stale", hMemory = "stale";
            const std::string expected = FileReadersSignedData(file, code, code, &hFile, dots, names, limit);
            EXPECT_EQ(CanonicalizeDKIMMessageText(text, code, code, &hMemory, dots, names, limit), expected)
                << int(code) << " " << names << " " << limit << " " << dots;
            EXPECT_EQ(hMemory, hFile);
            EXPECT_EQ(CanonicalizeDKIMMessage(file, code, code, &hMemory, dots, names, limit), expected);
          }
        }
      }
    }
    for (const char* value : {"a=1; b=2", " folded\r\nvalue \r\n"}) {
      std::string fromFile, fromMemory;
      AddHeaderToMessageFile(file, "DKIM-Signature: ", value, {}, true, fromFile);
      ASSERT_EQ(fromFile, file + ".eml");
      const std::string expected = testsupport::ReadWholeFile(fromFile);
      std::filesystem::remove(fromFile);
      AddHeaderToMessageText(text, file, "DKIM-Signature: ", value, {}, fromMemory);
      ASSERT_EQ(fromMemory, fromFile);
      EXPECT_EQ(testsupport::ReadWholeFile(fromMemory), expected);
    }
  }
}

// The five lines of a key file, short files and over-long fields.
TEST(DomainKeyFile, LoadTable) {
  TempDir dir("dkim-keyfile");
  struct Case {
    const char* text;
    bool ok;
    int active;
    const char* selector;
    const char* domain;
    int canon;
    const char* key;
  };
  const Case kCases[] = {
      {"1\r\nsel\r\nsign.test\r\n0\r\nMIIB\r\n", true, 1, "sel", "sign.test", 0, "MIIB"},
      {"7\nsel\n\n2\n-----BEGIN RSA PRIVATE KEY-----MIIB-----END RSA PRIVATE KEY-----\nignored\n", true, 7, "sel", "",
       2, "-----BEGIN RSA PRIVATE KEY-----MIIB-----END RSA PRIVATE KEY-----"},
      {"0\r\nsel\r\n", true, 0, "sel", "", 0, ""},
      {"x\r\n", true, 0, "", "", 0, ""},
      {"", true, 0, "", "", 0, ""},
  };
  for (const Case& c : kCases) {
    dir.Put("domainkey.dat", c.text);
    TDomainKey key;
    key.selector = "stale";
    EXPECT_EQ(LoadDomainKey(dir.Lx("domainkey.dat"), key), c.ok) << c.text;
    EXPECT_EQ(int(key.active), c.active) << c.text;
    EXPECT_EQ(key.selector, c.selector) << c.text;
    EXPECT_EQ(key.signingDomain, c.domain) << c.text;
    EXPECT_EQ(int(key.canonicalization), c.canon) << c.text;
    EXPECT_EQ(key.privateKey, c.key) << c.text;
  }
  dir.Put("domainkey.dat", "1\r\n" + std::string(300, 's') + "\r\n" + std::string(300, 'd') + "\r\n1\r\nk\r\n");
  TDomainKey key;
  ASSERT_TRUE(LoadDomainKey(dir.Lx("domainkey.dat"), key));
  EXPECT_EQ(key.selector, std::string(255, 's'));
  EXPECT_EQ(key.signingDomain, std::string(255, 'd'));
  EXPECT_FALSE(LoadDomainKey(dir.Lx("none.dat"), key));
  EXPECT_EQ(key.selector, "");
}

}  // namespace domain_keys_test
