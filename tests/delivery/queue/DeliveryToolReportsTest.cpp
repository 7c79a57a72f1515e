// tolvane-delivery's commands on generated reports and the small checks of
// message files, each run once or twice on a real installation: the system
// message header, the delivery-status parts and a success report read back
// by Python's email package, the line-end repair, a format test, the
// sender-domain conversion and the antispam reason text through the hook
// table.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "delivery/DeliveryToolSupport.h"
#include "support/TestSupport.h"
#include "support/ToolSupport.h"

namespace delivery_tool_reports_test {

namespace fs = std::filesystem;
using deliverytest::LinuxForm;
using deliverytest::FieldNames;
using deliverytest::RunPython;
using deliverytest::WithoutLineEnd;
using testsupport::ToolResult;

class DeliveryToolReports : public deliverytest::DeliveryToolTest {
protected:
  testsupport::TempDir work{"tolvane-dtool-reports"};
  const std::string original = "From: a@local.test\r\nSubject: Hello\r\n\r\nbody\r\n";
};

const char kReportScript[] = R"(
import sys, email
m = email.message_from_bytes(open(sys.argv[1], 'rb').read())
print(m.get_content_type(), m.get_param('report-type'), m.defects)
parts = m.get_payload()
print([p.get_content_type() for p in parts])
status = parts[1].get_payload()
print(status[1]['Final-Recipient'], status[1]['Action'], status[1]['Remote-MTA'])
quoted = parts[2].get_payload(0)
print(quoted['Return-Path'], quoted['Subject'])
)";

TEST_F(DeliveryToolReports, HeadersAndReportsAsPythonReadsThem) {
  const ToolResult h = Run({"sysheaders", "a@local.test", "b@local.test", "Hi\r\nX-Evil: 1", "--plain"});
  ASSERT_EQ(h.code, 0) << h.err;
  EXPECT_EQ(FieldNames(h.out), (std::vector<std::string>{"Received", "Date", "From", "To", "Subject",
                                                          "Message-Id", "Content-Type",
                                                          "Content-Transfer-Encoding"}))
      << h.out;
  EXPECT_NE(h.out.find("\r\nSubject: Hi\r\n\tX-Evil: 1\r\n"), std::string::npos) << h.out;

  // The two status parts appended to a report that holds its first part.
  work.Put("orig.eml", original);
  work.Put("report.eml",
           "From: MAILER-DAEMON@local.test\r\nTo: a@local.test\r\nMIME-Version: 1.0\r\n"
           "Content-Type: multipart/report; report-type=delivery-status; boundary=\"B1\"\r\n\r\n"
           "--B1\r\n\r\nfirst part\r\n\r\n");
  const ToolResult d = Run({"--ctx", "file=" + work.Sys("orig.eml"), "--ctx", "sender=<a@local.test>", "--ctx",
                            "rcpts=<r1@x.test>;<r2@x.test>;", "dsn-part", work.Sys("report.eml"), "B1", "--remote",
                            "mx.x.test"});
  ASSERT_EQ(d.code, 0) << d.err;
  EXPECT_EQ(d.out, "1\n");
  EXPECT_EQ(RunPython(kReportScript, {work.Lx("report.eml")}),
            "multipart/report delivery-status []\n"
            "['text/plain', 'message/delivery-status', 'message/rfc822']\n"
            "RFC822; <r1@x.test>,<r2@x.test> failed DNS; mx.x.test\n"
            "<a@local.test> Hello\n");

  // A relayed success report as delivery received it (its status part
  // names the context's recipients).
  const ToolResult s = Run({"--ctx", "file=" + work.Sys("orig.eml"), "--ctx", "sender=<a@local.test>", "--ctx",
                            "rcpts=<r1@x.test>;<r2@x.test>;", "success-report", "<r1@x.test>;<r2@x.test>", "--relayed", "mx.x.test"});
  ASSERT_EQ(s.code, 0) << s.err;
  const std::string head = "recipients=<a@local.test>\nsender=<>\nmsgid=";
  ASSERT_EQ(s.out.rfind(head, 0), 0u) << s.out;
  const size_t body = s.out.find("\n\n");
  ASSERT_NE(body, std::string::npos);
  EXPECT_EQ(body - head.size(), 8u);  // a server message id
  work.Put("success.eml", s.out.substr(body + 2));
  EXPECT_EQ(RunPython(kReportScript, {work.Lx("success.eml")}),
            "multipart/report delivery-status []\n"
            "['text/plain', 'message/delivery-status', 'message/rfc822']\n"
            "RFC822; <r1@x.test>,<r2@x.test> None None\n"
            "<a@local.test> Hello\n");
  EXPECT_NE(s.out.find("\r\nSubject: Delivery notification (mail relayed)\r\n"), std::string::npos) << s.out;
}

TEST_F(DeliveryToolReports, ChecksConversionAndReasonText) {
  // Line ends: rewritten into a new file, or the old path when impossible.
  work.Put("bad.eml", "Subject: x\n\nline\r\r\n.\nend\n");
  const ToolResult f = Run({"fix-line-ends", work.Sys("bad.eml")});
  ASSERT_EQ(f.code, 0) << f.err;
  ASSERT_EQ(f.out.rfind("1 ", 0), 0u) << f.out;
  const std::string fixed = WithoutLineEnd(f.out.substr(2));
  EXPECT_EQ(testsupport::ReadWholeFile(LinuxForm(fixed)), "Subject: x\r\n\r\nline\r\n..\r\nend\r\n");
  EXPECT_FALSE(fs::exists(work.Lx("bad.eml")));
  const ToolResult missing = Run({"fix-line-ends", work.Sys("bad.eml")});
  EXPECT_EQ(missing.out, "0 " + work.Sys("bad.eml") + "\n");

  // A bare line feed hits the line-end test.
  work.Put("lf.eml", "Subject: x\n\nbody\n");
  const ToolResult c = Run({"--ctx", "file=" + work.Sys("lf.eml"), "check-format", "1"});
  ASSERT_EQ(c.code, 0) << c.err;
  EXPECT_EQ(c.out, "1\n");

  // The sender's domain converted in the envelope and the From address.
  work.Put("conv.eml", "From: \"local.test desk\" <Joe@Local.Test>\r\nSubject: s\r\n\r\nbody\r\n");
  std::ofstream(InstallArg() + "/config/headerconvert.dat") << "local.test=new.test\r\n";
  const ToolResult h =
      Run({"--ctx", "file=" + work.Sys("conv.eml"), "--ctx", "sender=<Joe@Local.Test>", "header-convert"});
  ASSERT_EQ(h.code, 0) << h.err;
  const size_t nl = h.out.find('\n');
  ASSERT_NE(nl, std::string::npos);
  EXPECT_EQ(h.out.substr(0, nl), "<joe@new.test>");
  EXPECT_EQ(testsupport::ReadWholeFile(LinuxForm(WithoutLineEnd(h.out.substr(nl + 1)))),
            "From: \"local.test desk\" <Joe@new.test>\r\nSubject: s\r\n\r\nbody\r\n");

  // The reason text reaches the tool through the hook table.
  const ToolResult r = Run({"--ctx", "rulescore=350", "--ctx", "bayes=9900", "--ctx", "bypass=4", "spam-reason", "515"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "SpamAssassin=3.50,Bayes=99.00,Bypass=T\n");
  const ToolResult n = Run({"spam-reason", "70000", "--no-context"});
  EXPECT_EQ(n.code, 2);
}

}  // namespace delivery_tool_reports_test
