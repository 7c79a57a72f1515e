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
  // The mark of an answer first, then the system message's own fields.
  const std::string head = "Auto-Submitted,Received,Date,From,To,Subject,";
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
      // The answer's mark is its one Auto-Submitted field: a field of the
      // account holder's file that says otherwise does not go with it.
      {"$$setheader Auto-Submitted: no$", head + "Message-Id,Content-Type,Content-Transfer-Encoding"},
      {"$$setheader Auto-Submitted: auto-generated$ $$setheader X-B: 2$",
       head + "Message-Id,Content-Type,Content-Transfer-Encoding,X-B"},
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

// The answer is written in the form the SMTP service sends as data: what a
// value brings (a decoded body holding a "." line, a subject holding a bare
// CR before a dot) is stuffed and its line breaks are CR LF, so no line of
// the file is a lone "." and no CR or LF stands alone. The same holds for a
// system message's text.
TEST_F(DeliveryToolRespond, ValuesNeverEndTheData) {
  std::ofstream(LinuxForm(GetConfigDir()) + "local.test/autoresp/away.txt", std::ios::binary)
      << "Subject was %%subject%%\r\nYou wrote: %%body%%\r\n";
  work.Put("m.eml",
           "From: Ann <ann@remote.test>\r\nSubject: =?utf-8?q?a=0D.=0D=0AMAIL_FROM:<x@y>?=\r\n"
           "Content-Type: text/plain\r\nContent-Transfer-Encoding: base64\r\n\r\n"
           // "a\r\n.\r\nMAIL FROM:<x@y>\r\nbody\r\n"
           "YQ0KLg0KTUFJTCBGUk9NOjx4QHk+DQpib2R5DQo=\r\n");
  ASSERT_EQ(Respond("joe@local.test", "1", "dots").out, "1\n");
  const ToolResult s = Run({"--ctx", "file=" + work.Sys("m.eml"), "system-message", "robot@local.test",
                            "boss@local.test", "Notice", "Subject was %%subject%%\nYou wrote: %%body%%"});
  ASSERT_EQ(s.code, 0) << s.err;
  const std::string notice = s.out.substr(s.out.find('\n') + 1);
  for (const std::string& text : {ReadWholeFile(work.Lx("dots/1.eml")), notice}) {
    const std::string body = text.substr(text.find("\r\n\r\n") + 4);
    EXPECT_NE(body.find("Subject was a\r\n..\r\nMAIL FROM:<x@y>\r\n"), std::string::npos) << body;
    EXPECT_NE(body.find("You wrote: a\r\n..\r\nMAIL FROM:<x@y>\r\nbody\r\n"), std::string::npos) << body;
    EXPECT_EQ(("\r\n" + text).find("\r\n.\r\n"), std::string::npos) << text;
    size_t alone = 0;  // CR and LF that are not a CR LF pair
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\r' && !(i + 1 < text.size() && text[i + 1] == '\n')) ++alone;
      if (text[i] == '\n' && !(i > 0 && text[i - 1] == '\r')) ++alone;
    }
    EXPECT_EQ(alone, 0u) << text;
  }
}

}  // namespace delivery_tool_respond_test
