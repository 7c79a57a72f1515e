// tolvane-delivery on a catalog account of an installation made through the
// exports: dispatch answers a GET with one reply from the catalog address,
// read back by Python's email package; delivery of a request whose reply
// goes to a local user stores that reply in the user's mailbox; a name
// from the request reaches the queued reply only as SMTP data.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/StructureUnit.h"
#include "delivery/DeliveryTestSupport.h"
#include "delivery/DeliveryToolSupport.h"
#include "foundation/MimeUnit.h"
#include "support/AccountTestSupport.h"
#include "support/TestSupport.h"
#include "support/ToolSupport.h"

namespace delivery_tool_catalog_test {

namespace fs = std::filesystem;
using deliverytest::LinuxForm;
using deliverytest::RunPython;
using testsupport::ReadWholeFile;
using testsupport::ToolResult;
using C = TUserSettings::Catalog;
using S = TUserSettings;

class DeliveryToolCatalog : public deliverytest::DeliveryToolTest {
protected:
  void SetUp() override {
    DeliveryToolTest::SetUp();
    work.Put("files/report.pdf", std::string("%PDF\x00\xff\x10", 7));
    std::ofstream(LinuxForm(GetConfigDir()) + "catalog.xml", std::ios::binary)
        << "<CATALOG><NAME>Files</NAME><PATHENABLED>1</PATHENABLED><PATH>" << work.Sys("files")
        << "</PATH></CATALOG>";
    TUserSettings cat = accounttest::OfType(kAccountCatalog, "cat");
    C::kDefinitionFile.Set(cat.bytes, "catalog.xml");
    C::kAllowGet.Set(cat.bytes, true);
    C::kAllowSendTo.Set(cat.bytes, true);
    C::kSenderMode.Set(cat.bytes, 2);
    ASSERT_GE(AddUser("local.test", cat.bytes.data(), int32_t(kUserSettingsSize)), 0);
    // The same catalog, its command taken from the Subject.
    TUserSettings subj = cat;
    S::kAliases.Set(subj.bytes, "subj");
    C::kCommandInSubject.Set(subj.bytes, true);
    ASSERT_GE(AddUser("local.test", subj.bytes.data(), int32_t(kUserSettingsSize)), 0);
    fs::create_directories(work.Lx("temp"));
  }
  testsupport::TempDir work{"tolvane-dtool-catalog"};
};

TEST_F(DeliveryToolCatalog, DispatchAnswersWithTheFile) {
  work.Put("m.eml", "From: Ann <ann@remote.test>\r\nSubject: files\r\n\r\nget files report.pdf\r\n");
  fs::create_directories(work.Lx("captured"));
  ToolResult t = Run({"--set", "22=" + work.Sys("temp/"), "--capture", work.Lx("captured"), "--ctx",
                      "file=" + work.Sys("m.eml"), "--ctx", "sender=<ann@remote.test>", "dispatch",
                      "cat@local.test"});
  ASSERT_EQ(t.code, 0) << t.err;
  EXPECT_EQ(t.out, "1\n");
  EXPECT_EQ(ReadWholeFile(work.Lx("captured/1.env")),
            "recipients=<ann@remote.test>\nsender=cat@local.test\ndepth=1\n");
  EXPECT_EQ(RunPython(R"(
import sys, email
from email.header import decode_header, make_header
name = lambda p: str(make_header(decode_header(p.get_param('name'))))
m = email.message_from_bytes(open(sys.argv[1], 'rb').read())
text, part = m.get_payload()
print(m['From'], '|', m['Subject'], '|', text.get_payload(decode=True))
print(name(part), part.get_payload(decode=True) == open(sys.argv[2], 'rb').read())
)",
                      {work.Lx("captured/1.eml"), work.Lx("files/report.pdf")}),
            "cat@local.test | Catalog server response | "
            "b'Enclosed item report.pdf [report.pdf] from the catalog Files\\r\\n\\r\\n\\r\\n'\n"
            "report.pdf True\n");
  EXPECT_TRUE(fs::is_empty(work.Lx("temp")));
}

TEST_F(DeliveryToolCatalog, DeliveredReplyReachesLocalMailbox) {
  AddJoe();
  work.Put("m.eml", "From: Ann <ann@remote.test>\r\nSubject: files\r\n\r\nSENDTO joe@local.test\r\n"
                    "GET files report.pdf\r\n");
  ToolResult t = Run({"--set", "22=" + work.Sys("temp/"), "--ctx", "file=" + work.Sys("m.eml"), "--ctx",
                      "sender=<ann@remote.test>", "deliver", "<cat@local.test>", "--direct"});
  ASSERT_EQ(t.code, 0) << t.err;
  EXPECT_EQ(t.out, "1\n");
  std::vector<std::string> stored;
  for (const auto& e : fs::recursive_directory_iterator(InstallArg()))
    if (e.is_regular_file() && e.path().string().find("/joe/") != std::string::npos &&
        (e.path().extension() == ".tmp" || e.path().extension() == ".imap"))
      stored.push_back(e.path().string());
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(RunPython(R"(
import sys, email
from email.header import decode_header, make_header
name = lambda p: str(make_header(decode_header(p.get_param('name'))))
m = email.message_from_bytes(open(sys.argv[1], 'rb').read())
part = m.get_payload()[1]
print(m['To'], '|', name(part), part.get_payload(decode=True) == open(sys.argv[2], 'rb').read())
)",
                      {stored[0], work.Lx("files/report.pdf")}),
            "<joe@local.test> | report.pdf True\n");
  EXPECT_TRUE(fs::is_empty(work.Lx("temp")));
}

// A requested name holding line breaks and a "." line, from the Subject (an
// encoded word), or a body line with bare CRs (each ends a line, as readers
// end it, so the name stops at the first): the reply queued for the remote
// requester holds the name only as SMTPDataText makes it, so no line of the
// queue file is a lone "." and no CR or LF stands alone.
TEST_F(DeliveryToolCatalog, RequestedNameReachesTheQueueOnlyAsSMTPData) {
  struct Case {
    const char* what;
    const char* account;
    std::string message;
    std::string name;  // the name as the command carries it
  };
  const Case cases[] = {
      {"subject", "subj",
       "From: ann@remote.test\r\nSubject: =?utf-8?q?GET_Files_x=0D=0A.=0D=0AQUIT=0D=0A?=\r\n\r\nhello\r\n",
       "x\r\n.\r\nQUIT"},
      {"body line with bare CRs", "cat",
       "From: ann@remote.test\r\nSubject: files\r\n\r\nGET Files \"x\r.\rQUIT\"\r\n", "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::string& q : deliverytest::QueuedMessages()) fs::remove(q);
    work.Put("m.eml", c.message);
    ToolResult t = Run({"--set", "22=" + work.Sys("temp/"), "--ctx", "file=" + work.Sys("m.eml"), "--ctx",
                        "sender=<ann@remote.test>", "deliver", std::string("<") + c.account + "@local.test>",
                        "--direct"});
    ASSERT_EQ(t.code, 0) << t.err;
    const std::vector<std::string> queued = deliverytest::QueuedMessages();
    ASSERT_EQ(queued.size(), 1u);
    const std::string data = ReadWholeFile(queued[0]);
    for (size_t i = 0; i < data.size(); ++i) {
      const bool bareCR = data[i] == '\r' && (i + 1 == data.size() || data[i + 1] != '\n');
      const bool bareLF = data[i] == '\n' && (i == 0 || data[i - 1] != '\r');
      EXPECT_FALSE(bareCR || bareLF) << "a lone line break at " << i;
    }
    EXPECT_EQ(data.find("\r\n.\r\n"), std::string::npos) << testsupport::Hex(data);
    const std::string reply = SMTPDataText("File " + c.name + " not found\r\n", true).Text();
    EXPECT_NE(data.find("\r\n\r\n" + reply), std::string::npos) << testsupport::Hex(data);
  }
}

}  // namespace delivery_tool_catalog_test
