// tolvane-delivery's domain key commands on a real installation: canonical
// forms of standard input, the signed data with its names, signing with a
// 2048-bit key that dnsmasq publishes as two strings of one TXT record and
// verifying it, the key file's fields (never the key), the signing of the
// context's message for its sender's domain, and the outgoing queue with
// signing (317) on.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/DomainUnit.h"
#include "delivery/DeliveryToolSupport.h"
#include "support/DKIMKeys.h"
#include "support/Dnsmasq.h"
#include "support/TestSupport.h"
#include "support/ToolSupport.h"

namespace delivery_tool_dkim_test {

using deliverytest::LinuxForm;
using deliverytest::WithoutLineEnd;
using testsupport::TempDir;
using testsupport::ToolResult;

const char kMail[] =
    "Received: one\r\n"
    "From: Ann <ann@local.test>\r\n"
    "Received: two\r\n"
    "Subject: hi\r\n"
    "\r\n"
    ".dot\r\n"
    "body\r\n"
    "\r\n";

class DeliveryToolDKIM : public deliverytest::DeliveryToolTest {
protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<TempDir>("tool-dkim");
    big_ = dkimtest::MakeKey(dir_->path(), "big", 2048);
    small_ = dkimtest::MakeKey(dir_->path(), "small", 1024);
    const std::string half = big_.publicKey.substr(0, 200);
    dns_ = std::make_unique<dnstest::Dnsmasq>(
        dir_->path(),
        std::vector<std::string>{"--local=/local.test/", "--local=/other.test/", "--local=/evil.test/",
                                 // Two strings of one record: the texts are joined.
                                 "--txt-record=big._domainkey.local.test,v=DKIM1; k=rsa; p=" + half + "," +
                                     big_.publicKey.substr(200),
                                 dkimtest::KeyRecord("small", "local.test", "p=" + small_.publicKey),
                                 dkimtest::KeyRecord("small", "other.test", "p=" + small_.publicKey),
                                 // A forger's own domain and key.
                                 dkimtest::KeyRecord("mallory", "evil.test", "p=" + small_.publicKey)});
  }
  static void TearDownTestSuite() {
    dns_.reset();
    dir_.reset();
  }
  void SetUp() override {
    DeliveryToolTest::SetUp();
    ASSERT_FALSE(big_.publicKey.empty()) << "openssl did not make a key";
    ASSERT_TRUE(dns_->ok()) << dns_->error();
  }
  ToolResult RunIn(const std::vector<std::string>& args, const std::string& input) {
    std::vector<std::string> all = {InstallArg()};
    all.insert(all.end(), args.begin(), args.end());
    return testsupport::RunBuiltTool("tolvane-delivery", all, input);
  }
  std::string Verify(const std::string& file, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--set", "40=" + dns_->address(), "dkim-verify", file};
    args.insert(args.end(), extra.begin(), extra.end());
    const ToolResult r = Run(args);
    EXPECT_EQ(r.code, 0) << r.err;
    return WithoutLineEnd(r.out);
  }
  // Writes the domain's key file in the installation.
  void PutKeyFile(const std::string& domain, const std::string& text) {
    const std::string path = InstallArg() + "/config/" + domain + "/domainkey.dat";
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }

  TempDir work_{"tool-dkim-case"};
  static std::unique_ptr<TempDir> dir_;
  static std::unique_ptr<dnstest::Dnsmasq> dns_;
  static dkimtest::Key big_, small_;
};
std::unique_ptr<TempDir> DeliveryToolDKIM::dir_;
std::unique_ptr<dnstest::Dnsmasq> DeliveryToolDKIM::dns_;
dkimtest::Key DeliveryToolDKIM::big_;
dkimtest::Key DeliveryToolDKIM::small_;

TEST_F(DeliveryToolDKIM, CanonicalFormsOfStandardInput) {
  struct Case {
    const char *canon, *mode, *in, *out;
  };
  const Case kCases[] = {
      {"relaxed", "header", "Subject :  two   words\r\n", "subject:two words\r\n"},
      {"relaxed", "body", "a  b \r\n\tc\r\n", "a b\r\n c\r\n"},
      {"nofws", "body", "a b\tc\r\n", "abc\r\n"},
      {"simple", "header", "X: a \r\n b\r\n", "X: a \r\n b\r\n"},
  };
  for (const Case& c : kCases) {
    const ToolResult r = RunIn({"dkim-canon", c.canon, c.mode}, c.in);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, c.out) << c.canon << " " << c.mode;
  }
  EXPECT_EQ(RunIn({"dkim-canon", "loose", "body"}, "").code, 2);
  EXPECT_EQ(RunIn({"dkim-canon", "simple", "both"}, "").code, 2);
}

TEST_F(DeliveryToolDKIM, SignedDataWithItsNames) {
  work_.Put("m.eml", kMail);
  ToolResult r = Run({"dkim-message", work_.Lx("m.eml"), "simple", "simple", "--names", "Received:Received:From"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Received: two\r\nReceived: one\r\nFrom: Ann <ann@local.test>\r\n\r\ndot\r\nbody\r\n");
  EXPECT_EQ(r.err, "Received:Received:From\n");
  r = Run({"dkim-message", work_.Lx("m.eml"), "relaxed", "nofws", "--keep-dots", "--limit", "4"});
  EXPECT_EQ(r.out, "from:Ann <ann@local.test>\r\nsubject:hi\r\n\r\n.dot");
  EXPECT_EQ(r.err, "From:Subject\n");
  EXPECT_EQ(Run({"dkim-message", work_.Lx("m.eml"), "simple"}).code, 2);
  EXPECT_EQ(Run({"dkim-message", work_.Lx("m.eml"), "simple", "loose"}).code, 2);
}

// A 2048-bit key published as two strings: the record comes back joined,
// and signatures with it verify in every canonical form and algorithm.
TEST_F(DeliveryToolDKIM, SignAndVerifyWithTheTwoStringRecord) {
  const ToolResult key = Run({"--set", "40=" + dns_->address(), "dkim-key", "big", "local.test"});
  EXPECT_EQ(key.out, "v=DKIM1; k=rsa; p=" + big_.publicKey + "\n") << key.err;
  work_.Put("m.tmp", kMail);
  for (const char* canon : {"simple", "relaxed", "nofws"})
    for (const char* alg : {"rsa-sha1", "rsa-sha256"}) {
      const ToolResult r =
          Run({"dkim-sign", work_.Lx("m.tmp"), "big", "local.test", big_.file, "--canon", canon, "--alg", alg});
      ASSERT_EQ(r.code, 0) << r.err;
      const std::string signedFile = WithoutLineEnd(r.out);
      EXPECT_EQ(signedFile, work_.Lx("m.tmp") + ".tmp");
      EXPECT_EQ(r.out.find("PRIVATE"), std::string::npos);
      EXPECT_EQ(Verify(signedFile), "0") << canon << " " << alg;
      EXPECT_EQ(Verify(signedFile, {"--keep-dots"}), "1") << canon << " " << alg;
    }
  // The header given instead of read, and a bad one.
  const std::string signedFile = work_.Lx("m.tmp.tmp");
  EXPECT_EQ(Verify(signedFile, {"--header", "s=big; d=local.test; b="}), "2");
  EXPECT_EQ(Verify(signedFile, {"--header", "d=local.test; b=AAAA"}), "4");
  EXPECT_EQ(Verify(work_.Lx("m.tmp")), "2") << "no signature field";
  // A key that does not load signs nothing.
  work_.Put("bad.pem", "-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n");
  const ToolResult bad = Run({"dkim-sign", work_.Lx("m.tmp"), "big", "local.test", work_.Lx("bad.pem")});
  EXPECT_EQ(bad.code, 0) << bad.err;
  EXPECT_EQ(bad.out, "\n");
  EXPECT_EQ(Run({"dkim-sign", work_.Lx("m.tmp"), "big", "local.test", work_.Lx("none.pem")}).code, 1);
  EXPECT_EQ(Run({"dkim-sign", work_.Lx("m.tmp"), "big", "local.test", big_.file, "--alg", "md5"}).code, 2);
}

// A forger signs with evil.test's own key a message whose From a reader
// reads as another domain's mailbox, evil.test's address standing only in a
// comment: the signature vouches for the mailbox readers read (Python's
// email.utils.parseaddr here), so it verifies only when that mailbox is at
// evil.test. A field that names no mailbox or several never verifies.
TEST_F(DeliveryToolDKIM, SignatureVouchesForTheMailboxReadersRead) {
  const std::vector<std::string> kFroms = {
      "<ceo@bank.test> (<mallory@evil.test>)",
      "ceo@bank.test (Mallory <mallory@evil.test>)",
      "\"The CEO\" <ceo@bank.test> (via <mallory@evil.test>)",
      "ceo(<mallory@evil.test>)@bank.test",
      "ceo@bank.test (a (b) \\) <mallory@evil.test>)",
      "Mallory <mallory@evil.test>",
      "(<ceo@bank.test>) mallory@evil.test",
      "\"The CEO <ceo@bank.test>\" <mallory@evil.test>",
      "Mallory (<ceo@bank.test>) <Mallory@Evil.test>",
      "=?utf-8?q?=3Cceo=40bank.test=3E_=28?= <mallory@evil.test> (=?utf-8?q?=29?=)",
      "ceo@bank.test <mallory@evil.test>",
      "CEO, <mallory@evil.test>",
      "<ceo@bank.test>, <mallory@evil.test>",
      // A group, which the reference reads as its member: a From field
      // holds mailboxes only, so no identity (the check below).
      "Friends: mallory@evil.test;",
  };
  std::vector<std::string> argv = {testsupport::kPython, "-c",
                                   "import sys\n"
                                   "from email.utils import parseaddr\n"
                                   "for v in sys.argv[1:]: print(parseaddr(v)[1].lower())\n"};
  argv.insert(argv.end(), kFroms.begin(), kFroms.end());
  std::string readers;
  ASSERT_EQ(testsupport::RunProgram(argv, readers), 0) << readers;
  const std::vector<std::string> read = dnstest::Lines(readers);
  ASSERT_EQ(read.size(), kFroms.size()) << readers;
  int n = 0;
  for (size_t i = 0; i < kFroms.size(); ++i) {
    const std::string name = "f" + std::to_string(n++) + ".tmp";
    work_.Put(name, "From: " + kFroms[i] + "\r\nTo: bob@far.test\r\nSubject: pay\r\n\r\nnow\r\n");
    const ToolResult r = Run({"dkim-sign", work_.Lx(name), "mallory", "evil.test", small_.file});
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string code = Verify(WithoutLineEnd(r.out));
    SCOPED_TRACE("From: " + kFroms[i] + " read as \"" + read[i] + "\"");
    if (kFroms[i].starts_with("Friends:"))
      EXPECT_EQ(code, "5");
    else if (read[i].ends_with("@evil.test"))
      EXPECT_EQ(code, "0");
    else if (!read[i].empty())
      EXPECT_EQ(code, "6") << "the signer's domain is not the sender's";
    else
      EXPECT_NE(code, "0");
  }
  // The reviewer's three forms, whatever the reference says.
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(read[i], "ceo@bank.test") << kFroms[i];
}

// The fields of a key file, never the key; a key over several lines reads
// only its marker line.
TEST_F(DeliveryToolDKIM, KeyFileFields) {
  struct Case {
    std::string text, fields;
  };
  const Case kCases[] = {
      {"1\r\nsmall\r\nsign.test\r\n0\r\n" + small_.base64 + "\r\n",
       "ok=1\nactive=1\nselector=small\ndomain=sign.test\ncanon=0\nkeylen=" + std::to_string(small_.base64.size()) +
           "\n"},
      {"1\r\nsmall\r\n\r\n1\r\n" + small_.pem,
       "ok=1\nactive=1\nselector=small\ndomain=\ncanon=1\nkeylen=31\n"},
      {"0\r\n", "ok=1\nactive=0\nselector=\ndomain=\ncanon=0\nkeylen=0\n"},
  };
  for (const Case& c : kCases) {
    work_.Put("domainkey.dat", c.text);
    const ToolResult r = Run({"domain-key", work_.Lx("domainkey.dat")});
    EXPECT_EQ(r.out, c.fields) << r.err;
  }
  EXPECT_EQ(Run({"domain-key", work_.Lx("none.dat")}).out,
            "ok=0\nactive=0\nselector=\ndomain=\ncanon=0\nkeylen=0\n");
}

// The context's message signed as the queue signs it.
TEST_F(DeliveryToolDKIM, OutgoingMessageSignedForTheSendersDomain) {
  TDomainSettings d;
  ASSERT_EQ(AddDomain("other.test", d.bytes.data(), int32_t(kDomainSettingsSize)), 0);
  PutKeyFile("local.test", "1\r\nsmall\r\n\r\n0\r\n-----BEGIN RSA PRIVATE KEY-----" + small_.base64 +
                               "-----END RSA PRIVATE KEY-----\r\n");
  PutKeyFile("other.test", "1\r\nsmall\r\n\r\n2\r\n" + small_.base64 + "\r\n");
  work_.Put("edits/keep", "");  // the folder of header-edit copies (setting 22)
  const auto outgoing = [&](const std::string& name, const std::string& text) {
    work_.Put(name, text);
    const ToolResult r = Run({"--set", "22=" + work_.Sys("edits\\"), "--ctx", "file=" + work_.Sys(name), "dkim-outgoing"});
    EXPECT_EQ(r.code, 0) << r.err;
    return WithoutLineEnd(r.out);
  };
  struct Case {
    const char* what;
    std::string text;
    std::string domain;  // empty: nothing signed
    int signatures;
  };
  const Case kCases[] = {
      {"From of a local domain", kMail, "local.test", 1},
      {"Sender before From", std::string("Sender: s@other.test\r\n") + kMail, "other.test", 1},
      {"a foreign sender", "From: x@far.test\r\n\r\nb\r\n", "", 0},
      // The sender is the mailbox a reader reads, never an address in a comment.
      {"a local address in a comment", "From: <x@far.test> (<ann@local.test>)\r\n\r\nb\r\n", "", 0},
      {"a local sender with a foreign address in a comment",
       "From: ann@local.test (Ann <x@far.test>)\r\nSubject: s\r\n\r\nb\r\n", "local.test", 1},
      {"two mailboxes", "From: ann@local.test, <bob@local.test>\r\n\r\nb\r\n", "", 0},
      {"no sender", "Subject: s\r\n\r\nb\r\n", "", 0},
      {"the same selector replaced",
       std::string("DKIM-Signature: a=rsa-sha1; s=small; d=local.test; b=old\r\n") + kMail, "local.test", 1},
      {"another selector kept below",
       std::string("DKIM-Signature: a=rsa-sha1; s=older; d=local.test; b=old\r\n") + kMail, "local.test", 2},
      // The field judged is the field removed: the first, whatever the case
      // of its name, never the next one spelled as the remover spells it.
      {"the same selector in small letters above another selector",
       std::string("dkim-signature: a=rsa-sha1; s=small; d=local.test; b=mine\r\n"
                   "DKIM-Signature: a=rsa-sha1; s=older; d=local.test; b=old\r\n") +
           kMail,
       "local.test", 2},
  };
  int n = 0;
  for (const Case& c : kCases) {
    const std::string name = "o" + std::to_string(n++) + ".tmp";
    const std::string out = outgoing(name, c.text);
    if (c.domain.empty()) {
      EXPECT_EQ(out, "0") << c.what;
      EXPECT_EQ(testsupport::ReadWholeFile(work_.Lx(name)), c.text) << c.what;
      continue;
    }
    ASSERT_EQ(out.rfind("1 ", 0), 0u) << c.what << ": " << out;
    const std::string file = LinuxForm(out.substr(2));
    const std::string text = testsupport::ReadWholeFile(file);
    EXPECT_EQ(text.rfind("DKIM-Signature: a=rsa-sha1; t=", 0), 0u) << c.what;
    EXPECT_NE(text.find("; s=small; d=" + c.domain + "; c="), std::string::npos) << c.what;
    size_t count = 0;
    for (size_t at = text.find("DKIM-Signature:"); at != std::string::npos; at = text.find("DKIM-Signature:", at + 1))
      ++count;
    EXPECT_EQ(count, size_t(c.signatures)) << c.what;
    if (c.signatures == 2) {
      EXPECT_NE(text.find("b=old\r\nReceived: one"), std::string::npos) << c.what;
    }
    EXPECT_FALSE(std::filesystem::exists(work_.Lx(name))) << c.what << ": the old file is deleted";
    EXPECT_EQ(Verify(file), "0") << c.what;
  }

  // An inactive key, a key over several lines and a key that does not load
  // leave the message as it came, an old signature of the selector included.
  const std::string old = std::string("DKIM-Signature: a=rsa-sha1; s=small; d=local.test; b=old\r\n") + kMail;
  for (const std::string& keyFile :
       {"0\r\nsmall\r\n\r\n0\r\n" + small_.base64 + "\r\n", "1\r\nsmall\r\n\r\n0\r\n" + small_.pem,
        std::string("1\r\nsmall\r\n\r\n0\r\nAAAA\r\n")}) {
    PutKeyFile("local.test", keyFile);
    EXPECT_EQ(outgoing("k.tmp", old), "0") << keyFile.substr(0, 20);
    EXPECT_EQ(testsupport::ReadWholeFile(work_.Lx("k.tmp")), old);
  }
}

// A disk that fails while the signer writes (files held to 2 KB, a write
// past that refused): nothing is signed, the message stays as it came, an
// old signature of the selector included, and no copy is left behind.
TEST_F(DeliveryToolDKIM, AFailingDiskLeavesTheMessageWhole) {
  PutKeyFile("local.test", "1\r\nsmall\r\n\r\n1\r\n" + small_.base64 + "\r\n");
  work_.Put("edits/keep", "");
  std::string body;
  for (int i = 0; i < 60; ++i) body += "line " + std::to_string(i) + " of a body that is long enough\r\n";
  for (const std::string& top : {std::string(), std::string("DKIM-Signature: a=rsa-sha1; s=small; d=local.test; b=old\r\n")}) {
    const std::string text = top + kMail + body;
    work_.Put("m.tmp", text);
    std::string out;
    const int code = testsupport::RunProgram(
        {"/bin/sh", "-c", "trap '' XFSZ; ulimit -f 2; exec \"$0\" \"$@\"",
         testsupport::BuildDir() + "/bin/tolvane-delivery", InstallArg(), "--set", "22=" + work_.Sys("edits\\"),
         "--ctx", "file=" + work_.Sys("m.tmp"), "dkim-outgoing"},
        out);
    EXPECT_EQ(code, 0) << out;
    EXPECT_EQ(WithoutLineEnd(out), "0") << top;
    EXPECT_EQ(testsupport::ReadWholeFile(work_.Lx("m.tmp")), text) << top;
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(work_.Lx("edits"))) left.push_back(e.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{"keep"}) << top;
  }
}

// The outgoing queue with signing on: the queue file carries the signed
// message, which verifies.
TEST_F(DeliveryToolDKIM, QueueSignsWithSigningOn) {
  PutKeyFile("local.test", "1\r\nsmall\r\n\r\n1\r\n" + small_.base64 + "\r\n");
  work_.Put("m.eml", kMail);
  for (const char* on : {"0", "1"}) {
    const ToolResult t = Run({"--ctx", "file=" + work_.Sys("m.eml"), "--ctx", "sender=<ann@local.test>", "--set",
                              std::string("317=") + on, "queue", "<bob@far.test>;"});
    ASSERT_EQ(t.code, 0) << t.err;
    const size_t first = t.out.find('\n');
    const size_t second = t.out.find('\n', first + 1);
    ASSERT_NE(second, std::string::npos) << t.out;
    const std::string queued = testsupport::ReadWholeFile(LinuxForm(t.out.substr(first + 1, second - first - 1)));
    const std::string head = "From: <ann@local.test>\r\nTo: <bob@far.test>\r\n";
    ASSERT_EQ(queued.rfind(head, 0), 0u) << queued;
    if (std::string(on) == "0") {
      EXPECT_EQ(queued.substr(head.size()), kMail);
      continue;
    }
    EXPECT_EQ(queued.substr(head.size()).rfind("DKIM-Signature: a=rsa-sha1; t=", 0), 0u) << queued;
    EXPECT_EQ(queued.substr(queued.size() - (sizeof(kMail) - 1)), kMail);
    work_.Put("queued.eml", queued.substr(head.size()));
    EXPECT_EQ(Verify(work_.Lx("queued.eml")), "0");
  }
}

}  // namespace delivery_tool_dkim_test
