// tolvane-delivery's respond command on a real installation: a responder
// answer in mode 2 read back by Python's email package, the same sender
// refused by a second process through respond.dat, the size notice, and an
// unknown account.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/StructureUnit.h"
#include "delivery/DeliveryToolSupport.h"
#include "support/TestSupport.h"
#include "support/ToolSupport.h"

namespace delivery_tool_respond_test {

namespace fs = std::filesystem;
using deliverytest::LinuxForm;
using deliverytest::RunPython;
using testsupport::ReadWholeFile;
using testsupport::ToolResult;

class DeliveryToolRespond : public deliverytest::DeliveryToolTest {
protected:
  void SetUp() override {
    DeliveryToolTest::SetUp();
    AddJoe([](TUserSettings& joe) {
      TUserSettings::kNameText.Set(joe.bytes, "Joe Local");
      TUserSettings::User::kResponder.Set(joe.bytes, 2);
      TUserSettings::User::kResponderText.Set(joe.bytes, "away.txt;");
    });
    fs::create_directories(LinuxForm(GetConfigDir()) + "local.test/autoresp");
    std::ofstream(LinuxForm(GetConfigDir()) + "local.test/autoresp/away.txt", std::ios::binary)
        << "I am away. About %%subject%%.\r\n.\r\n";
    work.Put("m.eml", "From: Ann <ann@remote.test>\r\nSubject: Lunch\r\nDate: Mon, 15 Jun 2026 10:00:00 +0000\r\n"
                      "\r\nbody\r\n");
  }
  ToolResult Respond(const std::string& address, const std::string& kind, const std::string& capture) {
    fs::create_directories(work.Lx(capture));
    return Run({"--capture", work.Lx(capture), "--ctx", "file=" + work.Sys("m.eml"), "--ctx",
                "sender=<ann@remote.test>", "respond", address, kind});
  }
  testsupport::TempDir work{"tolvane-dtool-respond"};
};

TEST_F(DeliveryToolRespond, AnswersOnceNoticesAndUnknownAccounts) {
  ToolResult t = Respond("joe@local.test", "1", "first");
  ASSERT_EQ(t.code, 0) << t.err;
  EXPECT_EQ(t.out, "1\n");
  EXPECT_EQ(ReadWholeFile(work.Lx("first/1.env")), "recipients=<ann@remote.test>\nsender=<>\ndepth=0\n");
  EXPECT_EQ(RunPython(R"(
import sys, email
m = email.message_from_bytes(open(sys.argv[1], 'rb').read())
print(m['From'], '|', m['To'], '|', m['Subject'])
print(repr(m.get_payload().split('\r\n', 1)[1]))
)",
                      {work.Lx("first/1.eml")}),
            "Joe Local <joe@local.test> | <ann@remote.test> | Re: Lunch\n'..\\r\\n'\n");

  // A second process finds the sender in respond.dat.
  t = Respond("joe@local.test", "1", "second");
  EXPECT_EQ(t.out, "0\n") << t.err;
  EXPECT_FALSE(fs::exists(work.Lx("second/1.eml")));

  t = Respond("joe@local.test", "0", "notice");
  EXPECT_EQ(t.out, "1\n") << t.err;
  EXPECT_NE(ReadWholeFile(work.Lx("notice/1.eml")).find("\r\nSubject: Delivery unsuccessful: Mailbox has exceeded"),
            std::string::npos);

  t = Respond("nobody@local.test", "1", "unknown");
  EXPECT_EQ(t.out, "0\n") << t.err;
  t = Run({"respond", "joe@local.test", "one"});
  EXPECT_EQ(t.code, 2);
}

// Every header line a responder file writes is one field, whatever the
// message brings into it: a Subject whose encoded word holds CR LF and
// header lines adds no field and ends no header block, through each header
// directive, and each "$$setheader" is expanded and kept in its field on
// its own.
TEST_F(DeliveryToolRespond, TemplateHeaderLinesStayInTheirFields) {
  work.Put("m.eml",
           "From: Ann <ann@remote.test>\r\n"
           "Subject: =?utf-8?q?hi=0D=0AContent-Type:_text/html=0D=0AX-Injected:_1?=\r\n\r\nbody\r\n");
  const std::string head = "Received,Date,From,To,Subject,";
  const struct {
    const char* directive;
    std::string fields;  // the answer's header fields as Python reads them
  } cases[] = {
      {"$$setheader X-Original-Subject: %%subject%%$",
       head + "Message-Id,Content-Type,Content-Transfer-Encoding,X-Original-Subject"},
      {"$$setreplyto %%subject%%$", head + "Message-Id,Content-Type,Content-Transfer-Encoding,Reply-To"},
      {"$$setmessageid <%%subject%%@local.test>$", head + "Content-Type,Content-Transfer-Encoding,Message-Id"},
      {"$$setcontenttype text/plain; x=\"%%subject%%\"$", head + "Message-Id,MIME-Version,Content-Type"},
      {"$$setpartboundary %%subject%%$", head + "Message-Id,MIME-Version,Content-Type"},
      {"$$setheader X-A: %%subject%%$ $$setheader X-B: 2$",
       head + "Message-Id,Content-Type,Content-Transfer-Encoding,X-A,X-B"},
  };
  const std::string responder = LinuxForm(GetConfigDir()) + "local.test/autoresp/away.txt";
  std::vector<std::string> files;
  std::string expected;
  int n = 0;
  for (const auto& c : cases) {
    const std::string name = "case" + std::to_string(++n);
    std::ofstream(responder, std::ios::binary) << c.directive << "\r\nI am away.\r\n";
    fs::create_directories(work.Lx(name));
    // A sender of its own each time: the responder answers each once.
    const ToolResult t = Run({"--capture", work.Lx(name), "--ctx", "file=" + work.Sys("m.eml"), "--ctx",
                              "sender=<ann" + std::to_string(n) + "@remote.test>", "respond", "joe@local.test", "1"});
    ASSERT_EQ(t.code, 0) << t.err;
    ASSERT_EQ(t.out, "1\n") << c.directive;
    files.push_back(work.Lx(name + "/1.eml"));
    expected += c.fields + " | I am away.\n";
  }
  EXPECT_EQ(RunPython(R"(
import sys, email
for name in sys.argv[1:]:
    m = email.message_from_bytes(open(name, 'rb').read())
    print(','.join(m.keys()), '|', m.get_payload().strip())
)",
                      files),
            expected);
}

}  // namespace delivery_tool_respond_test
