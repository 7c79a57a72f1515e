// S/MIME encryption of a message file, checked by openssl: either key of a
// two-certificate message decrypts it back byte for byte, the structure
// names triple DES and both recipients, the header lines come first and the
// stored file has CR LF lines throughout; every failure (library, input,
// certificate file) answers false and leaves no output.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "SMIMETestSupport.h"
#include "delivery/DeliveryTestSupport.h"
#include "delivery/context/SMIMEEncryption.h"
#include "foundation/SSLUnit.h"
#include "platform/Library.h"
#include "support/TestSupport.h"

namespace smime_encryption_test {

namespace fs = std::filesystem;
using testsupport::ReadWholeFile;

// CR LF lines with the awkward cases of canonicalisation: a line whose CR
// falls on OpenSSL's 1023-byte read boundary, a longer line, trailing
// blanks, 8-bit bytes, a lone dot, and a last line without a line end.
std::string SampleMessage() {
  std::string m = "Subject: sample\r\nFrom: ann@far.test\r\nTo: joe@example.test\r\n\r\n";
  m += std::string(1022, 'a') + "\r\n";
  m += std::string(3000, 'b') + "\r\n";
  m += "trailing blanks \t \r\n\r\n.\r\n";
  m += "8-bit \xE4\xF6\xFC\xFF\x80\r\n";
  m += "last line";
  return m;
}

// The system form of a Linux path.
std::string SystemForm(std::string path) {
  for (char& c : path)
    if (c == '/') c = '\\';
  return path;
}

// True when every LF of text has a CR before it and no CR stands twice
// before a line end.
bool OnlyCRLFLines(const std::string& text) {
  for (size_t i = 0; i < text.size(); ++i)
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r' || (i >= 2 && text[i - 2] == '\r'))) return false;
  return true;
}

class SMIMEEncryption : public deliverytest::InstallationTest {
protected:
  void SetUp() override {
    InstallationTest::SetUp();
    ASSERT_EQ(smimetest::Recipients().size(), 2u);
    dir.Put("in/msg.eml", SampleMessage());
  }
  const smimetest::TRecipient& Rcpt(size_t i) { return smimetest::Recipients()[i]; }
  // openssl's decryption with recipient i's key ("" with a failure
  // recorded when it fails).
  std::string Decrypted(const std::string& smimeFile, size_t i) {
    std::string out;
    const std::string plain = dir.Lx("plain-" + std::to_string(i));
    if (!smimetest::Decrypt(smimeFile, Rcpt(i), plain, out)) {
      ADD_FAILURE() << "openssl could not decrypt with key " << i << ": " << out;
      return "";
    }
    return ReadWholeFile(plain);
  }
};

// Two certificate files (named in the system's form): the caller's header
// lines as given, then the entity, all with CR LF lines; the input is left
// as it was, either key gives it back byte for byte, and the structure is
// triple DES for both recipients.
TEST_F(SMIMEEncryption, TwoRecipientsEitherKeyDecryptsTheWholeMessage) {
  const std::string header = "Subject: sample\r\nFrom: ann@far.test\r\nX-Folded: a\r\n\tb\r\n";
  ASSERT_TRUE(EncryptMessageSMIME(dir.Sys("in/msg.eml"), dir.Sys("temp/out.tmp"),
                                  {SystemForm(Rcpt(0).cert), SystemForm(Rcpt(1).cert)}, header));
  EXPECT_EQ(ReadWholeFile(dir.Lx("in/msg.eml")), SampleMessage());

  const std::string stored = ReadWholeFile(dir.Lx("temp/out.tmp"));
  ASSERT_TRUE(stored.starts_with(header + "MIME-Version: 1.0\r\n")) << stored.substr(0, 200);
  EXPECT_NE(stored.find("\r\nContent-Type: application/x-pkcs7-mime; smime-type=enveloped-data"), std::string::npos);
  EXPECT_NE(stored.find("\r\nContent-Transfer-Encoding: base64\r\n\r\n"), std::string::npos);
  EXPECT_TRUE(OnlyCRLFLines(stored));

  EXPECT_EQ(Decrypted(dir.Lx("temp/out.tmp"), 0), SampleMessage());
  EXPECT_EQ(Decrypted(dir.Lx("temp/out.tmp"), 1), SampleMessage());

  const std::string printed = smimetest::PrintedStructure(dir.Lx("temp/out.tmp"), dir.Lx("p7.pem"));
  EXPECT_NE(printed.find("des-ede3-cbc"), std::string::npos) << printed;
  EXPECT_NE(printed.find("CN=" + Rcpt(0).name + "\n"), std::string::npos) << printed;
  EXPECT_NE(printed.find("CN=" + Rcpt(1).name + "\n"), std::string::npos) << printed;
}

// Without header text the stored file is the bare entity.
TEST_F(SMIMEEncryption, EmptyHeaderGivesTheBareEntity) {
  ASSERT_TRUE(EncryptMessageSMIME(dir.Sys("in/msg.eml"), dir.Sys("temp/out.tmp"), {Rcpt(1).cert}, ""));
  const std::string stored = ReadWholeFile(dir.Lx("temp/out.tmp"));
  EXPECT_TRUE(stored.starts_with("MIME-Version: 1.0\r\nContent-Disposition: attachment;")) << stored.substr(0, 200);
  EXPECT_TRUE(OnlyCRLFLines(stored));
  EXPECT_EQ(Decrypted(dir.Lx("temp/out.tmp"), 1), SampleMessage());
}

// Nothing to encrypt with, or nothing to encrypt: false, no output file,
// the input untouched. A bad certificate file anywhere in the list stops
// the whole encryption.
TEST_F(SMIMEEncryption, BadInputGivesFalseAndNoOutput) {
  dir.Put("bad.pem", "CERT\r\n");
  dir.Put("damaged.pem", "-----BEGIN CERTIFICATE-----\r\nMIIBnotbase64!!\r\n-----END CERTIFICATE-----\r\n");
  struct Case {
    const char* what;
    std::string input;
    std::vector<std::string> certs;
  };
  const std::string in = dir.Sys("in/msg.eml");
  const Case cases[] = {
      {"missing certificate file", in, {dir.Sys("none.pem")}},
      {"no PEM at all", in, {dir.Sys("bad.pem")}},
      {"damaged PEM", in, {dir.Sys("damaged.pem")}},
      {"a key, no certificate", in, {Rcpt(0).key}},
      {"a folder", in, {dir.Sys("in")}},
      {"second file bad", in, {Rcpt(0).cert, dir.Sys("bad.pem")}},
      {"no certificate files", in, {}},
      {"missing input", dir.Sys("in/none.eml"), {Rcpt(0).cert}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(EncryptMessageSMIME(c.input, dir.Sys("temp/out.tmp"), c.certs, "Subject: s\r\n"));
    EXPECT_FALSE(fs::exists(dir.Lx("temp/out.tmp")));
    EXPECT_EQ(ReadWholeFile(dir.Lx("in/msg.eml")), SampleMessage());
  }
}

// Without the crypto library nothing is encrypted and nothing written;
// once it is back the same call works.
TEST_F(SMIMEEncryption, UnboundLibraryGivesFalse) {
  UnloadSSLLibraries();
  platform::SetLibraryMissingForTest("libeay32.dll", true);
  const bool withoutLibrary =
      EncryptMessageSMIME(dir.Sys("in/msg.eml"), dir.Sys("temp/out.tmp"), {Rcpt(0).cert}, "Subject: s\r\n");
  platform::SetLibraryMissingForTest("libeay32.dll", false);
  UnloadSSLLibraries();
  EXPECT_FALSE(withoutLibrary);
  EXPECT_FALSE(fs::exists(dir.Lx("temp/out.tmp")));
  EXPECT_EQ(ReadWholeFile(dir.Lx("in/msg.eml")), SampleMessage());
  EXPECT_TRUE(EncryptMessageSMIME(dir.Sys("in/msg.eml"), dir.Sys("temp/out.tmp"), {Rcpt(0).cert}, ""));
}

}  // namespace smime_encryption_test
