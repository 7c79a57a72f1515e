// tolvane-delivery's smime command and encrypted storage: Python's email
// reads the stored header block (the kept lines and the entity's MIME
// lines as one block), the library taken away gives 0 and no output, and a
// delivery to a recipient whose flags ask for encryption stores the
// message encrypted only when the mailbox folder holds "cert.pem".
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "SMIMETestSupport.h"
#include "delivery/DeliveryToolSupport.h"
#include "support/TestSupport.h"
#include "support/ToolSupport.h"

namespace delivery_tool_smime_test {

namespace fs = std::filesystem;
using testsupport::ReadWholeFile;
using testsupport::ToolResult;

constexpr char kMessage[] = "Subject: hello\r\nFrom: ann@far.test\r\nTo: joe@local.test\r\n\r\nbody\r\n.\r\n";

class DeliveryToolSMIME : public deliverytest::DeliveryToolTest {
protected:
  void SetUp() override {
    DeliveryToolTest::SetUp();
    ASSERT_EQ(smimetest::Recipients().size(), 2u);
    work.Put("m.eml", kMessage);
  }
  const smimetest::TRecipient& Rcpt(size_t i) { return smimetest::Recipients()[i]; }
  // The message files stored for joe, oldest name first.
  std::vector<std::string> JoeStored() {
    std::vector<std::string> out;
    for (auto it = fs::recursive_directory_iterator(InstallArg()); it != fs::recursive_directory_iterator(); ++it)
      if (it->is_regular_file() && it->path().extension() == ".tmp" &&
          it->path().string().find("/joe/") != std::string::npos)
        out.push_back(it->path().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  testsupport::TempDir work{"tolvane-dtool-smime"};
};

// The stored header block as Python's email parser reads it: the kept
// lines, then the entity's MIME lines, then a Base64 body of DER.
TEST_F(DeliveryToolSMIME, HeaderBlockReadByPython) {
  work.Put("h.txt", "Subject: hello\r\nFrom: ann@far.test\r\n");
  const ToolResult t = Run({"smime", work.Sys("m.eml"), work.Sys("out.eml"), "--header-file", work.Sys("h.txt"),
                            Rcpt(0).cert, Rcpt(1).cert});
  ASSERT_EQ(t.out, "1\n") << t.err;
  EXPECT_EQ(deliverytest::RunPython(
                "import sys, email, base64\n"
                "m = email.message_from_binary_file(open(sys.argv[1], 'rb'))\n"
                "print(list(m.keys()))\n"
                "print(m['Subject'], m['From'], m.get_content_type(), m.get_param('smime-type'))\n"
                "der = m.get_payload(decode=True)\n"
                "print(der[0] == 0x30, len(der) > 64)\n",
                {work.Lx("out.eml")}),
            "['Subject', 'From', 'MIME-Version', 'Content-Disposition', 'Content-Type', "
            "'Content-Transfer-Encoding']\n"
            "hello ann@far.test application/x-pkcs7-mime enveloped-data\n"
            "True True\n");
}

// The crypto library taken away, a bad certificate, bad use: 0 (or 2) and
// no output file.
TEST_F(DeliveryToolSMIME, FailuresLeaveNoOutput) {
  ToolResult t = Run({"--missing", "libeay32.dll", "smime", work.Sys("m.eml"), work.Sys("out.eml"), Rcpt(0).cert});
  EXPECT_EQ(t.out, "0\n") << t.err;
  EXPECT_FALSE(fs::exists(work.Lx("out.eml")));
  work.Put("bad.pem", "-----BEGIN CERTIFICATE-----\r\n-----END CERTIFICATE-----\r\n");
  t = Run({"smime", work.Sys("m.eml"), work.Sys("out.eml"), Rcpt(0).cert, work.Sys("bad.pem")});
  EXPECT_EQ(t.out, "0\n") << t.err;
  EXPECT_FALSE(fs::exists(work.Lx("out.eml")));
  EXPECT_EQ(Run({"smime", work.Sys("m.eml"), work.Sys("out.eml")}).code, 2);
  EXPECT_EQ(Run({"smime", work.Sys("m.eml"), work.Sys("out.eml"), "--header-file"}).code, 2);
  EXPECT_EQ(ReadWholeFile(work.Lx("m.eml")), kMessage);
}

// A recipient whose flags ask for encryption: without "cert.pem" in the
// mailbox folder the message is stored as it is; with it the stored file
// starts with the kept header lines and the owner's key opens it to that
// same message; with the crypto library missing it is stored unencrypted.
TEST_F(DeliveryToolSMIME, DeliveryEncryptsWhenTheMailboxHoldsACertificate) {
  AddJoe();
  fs::create_directories(work.Lx("temp"));
  // Recipient 0's flags attribute holds the encrypt bit.
  const std::vector<std::string> deliver = {"--set", "22=" + work.Sys("temp/"), "--ctx", "file=" + work.Sys("m.eml"),
                                            "--ctx", "sender=<ann@far.test>", "--ctx", "rcpts=<joe@local.test>;",
                                            "--ctx", "state=4", "--attr", "0:1=1", "process-recipients"};
  ToolResult t = Run(deliver);
  ASSERT_EQ(t.out, "1\n") << t.err;
  std::vector<std::string> stored = JoeStored();
  ASSERT_EQ(stored.size(), 1u);
  const std::string plain = ReadWholeFile(stored[0]);
  EXPECT_TRUE(plain.ends_with("\r\n\r\nbody\r\n.\r\n")) << plain;
  const std::string folder = fs::path(stored[0]).parent_path().string();

  fs::copy_file(Rcpt(1).cert, folder + "/cert.pem");
  std::vector<std::string> missing = {"--missing", "libeay32.dll"};
  missing.insert(missing.end(), deliver.begin(), deliver.end());
  for (const std::vector<std::string>& args : {deliver, missing}) {
    t = Run(args);
    ASSERT_EQ(t.out, "1\n") << t.err;
  }
  stored = JoeStored();
  ASSERT_EQ(stored.size(), 3u);
  std::vector<std::string> contents;
  for (const std::string& s : stored) contents.push_back(ReadWholeFile(s));
  const auto encrypted = std::find_if(contents.begin(), contents.end(), [](const std::string& c) {
    return c.find("smime-type=enveloped-data") != std::string::npos;
  });
  ASSERT_NE(encrypted, contents.end());
  EXPECT_EQ(std::count(contents.begin(), contents.end(), plain), 2);
  EXPECT_TRUE(
      encrypted->starts_with("Subject: hello\r\nFrom: ann@far.test\r\nTo: joe@local.test\r\nMIME-Version: 1.0\r\n"))
      << encrypted->substr(0, 200);
  const std::string smimeFile = stored[size_t(encrypted - contents.begin())];
  std::string out;
  ASSERT_TRUE(smimetest::Decrypt(smimeFile, Rcpt(1), work.Lx("plain.eml"), out)) << out;
  EXPECT_EQ(ReadWholeFile(work.Lx("plain.eml")), plain);
  EXPECT_EQ(ReadWholeFile(work.Lx("m.eml")), kMessage);
  // Neither the encrypted copy nor the failed output stays behind.
  EXPECT_TRUE(fs::is_empty(work.Lx("temp")));
}

}  // namespace delivery_tool_smime_test
