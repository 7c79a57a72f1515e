// tolvane-delivery on a catalog account of an installation made through the
// exports: dispatch answers a GET with one reply from the catalog address,
// read back by Python's email package; delivery of a request whose reply
// goes to a local user stores that reply in the user's mailbox.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/StructureUnit.h"
#include "delivery/DeliveryToolSupport.h"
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

}  // namespace delivery_tool_catalog_test
