// The header block of system messages (read back by Python's email
// package) and the report sender.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "core/StructureUnit.h"
#include "core/MessageFileWriter.h"
#include "delivery/DeliveryTestSupport.h"
#include "delivery/context/SMTPUnit.h"
#include "delivery/queue/SystemMessages.h"
#include "foundation/MimeUnit.h"
#include "platform/Clock.h"
#include "platform/DateTime.h"
#include "platform/FileSystem.h"

namespace system_messages_test {

using deliverytest::FieldNames;
using deliverytest::RunPython;

class SystemMessagesTest : public deliverytest::InstallationTest {};

TEST_F(SystemMessagesTest, TheHeaderLinesComeInTheirOrderAndOnlyWhenAsked) {
  struct Case {
    bool noSubject, noMessageId, plainText;
    std::vector<std::string> names;
  } cases[] = {
      {false, false, true,
       {"Received", "Date", "From", "To", "Subject", "Message-Id", "Content-Type", "Content-Transfer-Encoding"}},
      {false, false, false, {"Received", "Date", "From", "To", "Subject", "Message-Id"}},
      {true, false, false, {"Received", "Date", "From", "To", "Message-Id"}},
      {true, true, false, {"Received", "Date", "From", "To"}},
      {false, true, true, {"Received", "Date", "From", "To", "Subject", "Content-Type", "Content-Transfer-Encoding"}},
  };
  for (const Case& c : cases) {
    const std::string h =
        SystemMessageHeaders("a@example.test", "b@other.test", "S", nullptr, c.noSubject, c.noMessageId, c.plainText).Text();
    EXPECT_EQ(FieldNames(h), c.names) << h;
    EXPECT_EQ(h.substr(h.size() - 2), "\r\n");
    EXPECT_EQ(h.find("\r\n\r\n"), std::string::npos);
  }
  // Without a socket the Received field names the host, and a single
  // recipient after "for"; a list of recipients gets none.
  const std::string one = SystemMessageHeaders("a@example.test", "b@other.test", "S", nullptr, false, false, true).Text();
  EXPECT_EQ(one.rfind("Received: from mail.example.test\r\n        by mail.example.test (", 0), 0u) << one;
  EXPECT_NE(one.find("\r\n        for <b@other.test>; "), std::string::npos) << one;
  const std::string two = SystemMessageHeaders("a@example.test", "b@other.test;c@other.test", "S", nullptr, false,
                                               false, true).Text();
  EXPECT_EQ(two.find("for <"), std::string::npos) << two;
  EXPECT_NE(one.find("\r\nContent-Type: text/plain; charset=\"utf-8\"\r\nContent-Transfer-Encoding: 8bit\r\n"),
            std::string::npos);

  // Written to an open file as composed.
  TMessageFileWriter out;
  ASSERT_EQ(out.CreateNew(dir.Sys("h.eml")), 0);
  ASSERT_TRUE(WriteSystemMessageHeaders(out, "a@example.test", "b@other.test", "S", nullptr, true, true, false));
  out.Close();
  EXPECT_EQ(FieldNames(testsupport::ReadWholeFile(dir.Lx("h.eml"))),
            (std::vector<std::string>{"Received", "Date", "From", "To"}));
}

// A reader of the message gets back the 8-bit names and subject, the
// addresses and a date.
TEST_F(SystemMessagesTest, EightBitTextsAreEncodedAndReadBackByPython) {
  const std::string h = SystemMessageHeaders("Jörg Äpfel <joerg@example.test>", "Zoë <zoe@other.test>",
                                             "Grüße aus der Küche", nullptr, false, false, true).Text();
  EXPECT_EQ(h.find("Jörg"), std::string::npos) << h;  // not raw in the header
  dir.Put("m.eml", h + "\r\nbody\r\n");
  const std::string out = RunPython(R"(
import sys, email, email.utils
from email.header import decode_header, make_header
m = email.message_from_bytes(open(sys.argv[1], 'rb').read())
for k in ('From', 'To', 'Subject'):
    print(k, str(make_header(decode_header(m[k]))))
print(email.utils.parsedate_tz(m['Date'])[9] is not None)  # a date with its zone
print(m.get_content_charset(), m['Content-Transfer-Encoding'])
)",
                                    {dir.Lx("m.eml")});
  EXPECT_EQ(out,
            "From Jörg Äpfel <joerg@example.test>\n"
            "To Zoë <zoe@other.test>\n"
            "Subject Grüße aus der Küche\n"
            "True\n"
            "utf-8 8bit\n");
}

// The DOS date-time number changes every two seconds: ids made within them
// differ by their random part.
TEST_F(SystemMessagesTest, MessageIdsWithinOneDosTimeStepDiffer) {
  platform::FakeClock clock;
  clock.SetWall(int64_t(1717243200) * 1000000);  // 2024-06-01 12:00:00 UTC
  platform::ScopedClock scoped(clock);
  const std::string dos = std::to_string(platform::NowDos());
  const std::regex form("<" + dos + "\\.[0-9a-f]{16}@mail\\.example\\.test>");
  std::set<std::string> ids;
  for (int i = 0; i < 50; ++i) {
    const std::string id = NewSystemMessageId();
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 50u);
  const std::string a = SystemMessageHeaders("a@example.test", "b@other.test", "S", nullptr, false, false, false).Text();
  const std::string b = SystemMessageHeaders("a@example.test", "b@other.test", "S", nullptr, false, false, false).Text();
  const auto idOf = [](const std::string& h) {
    const size_t at = h.find("\r\nMessage-Id: ") + 14;
    return h.substr(at, h.find("\r\n", at) - at);
  };
  EXPECT_TRUE(std::regex_match(idOf(a), form)) << a;
  EXPECT_NE(idOf(a), idOf(b));
}

TEST(ReportSender, NamesAreCutAtTheirLimits) {
  const std::string n31(31, 'N'), n40(40, 'N'), m31(31, 'm'), m40(40, 'm'), d300(300, 'd');
  struct Case {
    std::string name, mailbox, domain, expected;
  } cases[] = {
      {"Mail Delivery Subsystem", "MAILER-DAEMON", "example.test",
       "Mail Delivery Subsystem <MAILER-DAEMON@example.test>"},
      {"", "pm", "example.test", " <pm@example.test>"},
      {n31, m31, "example.test", n31 + " <" + m31 + "@example.test>"},  // 32 + 1 + 31 + 1: nothing cut
      // The name and blank to 32: the blank gives way.
      {std::string(32, 'N'), "pm", "x.test", std::string(32, 'N') + "<pm@x.test>"},
      {n40, "pm", "x.test", std::string(32, 'N') + "<pm@x.test>"},
      // Through the mailbox to 64, then "@" (65).
      {"Name", std::string(70, 'm'), "x.test", "Name <" + std::string(58, 'm') + "@x.test>"},
      {n40, m40, "x.test", std::string(32, 'N') + "<" + std::string(31, 'm') + "@x.test>"},
      // The whole to 255: the ">" and the end of the domain give way.
      {"Name", "pm", d300, "Name <pm@" + std::string(255 - 9, 'd')},
  };
  for (const Case& c : cases)
    EXPECT_EQ(BuildReportSender(c.name, c.mailbox, c.domain), c.expected) << c.name << "|" << c.mailbox;
}

TEST_F(SystemMessagesTest, TheReportSenderUsesTheSettingsAndThePrimaryDomain) {
  EXPECT_EQ(GetReportSender(), "Mail Delivery Subsystem <MAILER-DAEMON@example.test>");
  deliverytest::kReportName.Set(Rec(), "Postmaster");
  deliverytest::kReportMailbox.Set(Rec(), "pm");
  InstallDomains();
  EXPECT_EQ(GetReportSender(), "Postmaster <pm@example.test>");
}

// A decoded name or subject can carry a CR or LF: the header writer folds
// it, so it never starts a field of its own; an 8-bit text is encoded line
// by line.
TEST_F(SystemMessagesTest, LineBreaksInTextsDoNotAddFields) {
  const std::string h = SystemMessageHeaders("Eve <eve@example.test>\r\nBcc: all@example.test",
                                             "b@other.test\nX-Injected: 1", "Hi\r\nX-Evil: 1\rX-Two: 2",
                                             nullptr, false, false, false).Text();
  EXPECT_EQ(FieldNames(h), (std::vector<std::string>{"Received", "Date", "From", "To", "Subject", "Message-Id"}))
      << h;
  EXPECT_NE(h.find("\r\nSubject: Hi\r\n\tX-Evil: 1\r\n\tX-Two: 2\r\n"), std::string::npos) << h;
  // The same with 8-bit texts, which are encoded: Python reads three
  // fields and no added one.
  dir.Put("m.eml", SystemMessageHeaders("J\xC3\xB6rg <j@example.test>\nBcc: x@example.test",
                                        "Zo\xC3\xAB <z@other.test>", "Gr\xC3\xBC\xC3\x9F" "e\r\nX-Evil: 1",
                                        nullptr, false, false, true).Text() +
                       "\r\nbody\r\n");
  EXPECT_EQ(RunPython(R"(
import sys, email
from email.header import decode_header, make_header
m = email.message_from_bytes(open(sys.argv[1], 'rb').read())
for k in ('From', 'To', 'Subject'):
    print(k, str(make_header(decode_header(m[k]))))
print(m['Bcc'], m['X-Evil'])
)",
                      {dir.Lx("m.eml")}),
            "From J\u00f6rg <j@example.test> Bcc: x@example.test\n"
            "To Zo\u00eb <z@other.test>\n"
            "Subject Gr\u00fc\u00dfe X-Evil: 1\n"
            "None None\n");
}

// Reads a report file with Python's email package: its type, the parts'
// types, the delivery-status blocks and the quoted message's fields.
const char kReportScript[] = R"(
import sys, email
m = email.message_from_bytes(open(sys.argv[1], 'rb').read())
print(m.get_content_type(), m.get_param('report-type'), m.defects)
parts = m.get_payload()
print([p.get_content_type() for p in parts])
for block in parts[1].get_payload():
    print('|'.join('%s=%s' % (k, len(block.get_all(k))) for k in block.keys()))
    for k in ('Reporting-MTA', 'Original-Envelope-ID', 'Original-Recipient', 'Final-Recipient', 'Action',
              'Remote-MTA'):
        if block[k] is not None: print(k, block[k])
quoted = parts[2].get_payload(0)
print('quoted', quoted['Return-Path'], quoted['Subject'])
)";

class DeliveryStatusTest : public SystemMessagesTest {
protected:
  using L = TSMTPConnectionLayout;
  // The original message: a header of 34 characters and lines of 99 "x".
  void PutOriginal(int lines, const std::string& extraLine = "") {
    std::string m = "From: a@example.test\r\nSubject: Hello\r\n\r\n";
    for (int i = 0; i < lines; ++i) {
      m += std::string(99, 'x') + "\r\n";
      if (i == 9 && !extraLine.empty()) m += extraLine + "\r\n";
    }
    dir.Put("orig.msg.eml", m);
  }
  void Fill(TSMTPConnection& c) {
    c.Set(L::kMessageFile, dir.Sys("orig.msg.eml"));
    c.Set(L::kSender, "<a@example.test>");
    c.recipients = "<r1@other.test>;<r2@other.test>;";
  }
  // A report whose header and first part are written; its status parts
  // written with WriteDeliveryStatusPart; the file's text.
  std::string WriteReport(TSMTPConnection& c, const std::string& remote, bool success) {
    const std::string head =
        "From: MAILER-DAEMON@example.test\r\nTo: a@example.test\r\nSubject: report\r\nMIME-Version: 1.0\r\n"
        "Content-Type: multipart/report; report-type=delivery-status; boundary=\"B1\"\r\n\r\n"
        "--B1\r\n\r\nfirst part\r\n\r\n";
    platform::DeleteFile(dir.Sys("report.eml"), false);
    TMessageFileWriter out;
    EXPECT_EQ(out.CreateNew(dir.Sys("report.eml")), 0);
    EXPECT_TRUE(out.Append(SMTPDataText(head, true)));
    EXPECT_TRUE(WriteDeliveryStatusPart(c, out, "--B1", remote, success));
    EXPECT_FALSE(out.IsOpen());
    return testsupport::ReadWholeFile(dir.Lx("report.eml"));
  }
};

TEST_F(DeliveryStatusTest, FailureAndSuccessPartsAsPythonReadsThem) {
  PutOriginal(3);
  TSMTPConnection c;
  Fill(c);
  c.Set(L::kDsnEnvelopeId, "ENV-1");
  // The arrival date is the message file's last-write time.
  const int64_t written = 1717243200;  // 2024-06-01 12:00:00 UTC
  ASSERT_EQ(platform::SetFileModifyTime(dir.Sys("orig.msg.eml"), false, written), 0);
  const std::string failure = WriteReport(c, "mx.other.test", false);
  EXPECT_NE(failure.find("\r\nArrival-Date: " + Rfc822DateOf(false, platform::UnixToLocalDateTime(written)) +
                         "\r\n"),
            std::string::npos)
      << failure;
  EXPECT_NE(failure.find("\r\nLast-Attempt-Date: "), std::string::npos);
  EXPECT_EQ(RunPython(kReportScript, {dir.Lx("report.eml")}),
            "multipart/report delivery-status []\n"
            "['text/plain', 'message/delivery-status', 'message/rfc822']\n"
            "Reporting-MTA=1|Original-Envelope-ID=1|Arrival-Date=1\n"
            "Reporting-MTA DNS; mail.example.test\n"
            "Original-Envelope-ID ENV-1\n"
            "Original-Recipient=1|Final-Recipient=1|Action=1|Remote-MTA=1|Last-Attempt-Date=1\n"
            "Original-Recipient RFC822; <r1@other.test>,<r2@other.test>\n"
            "Final-Recipient RFC822; <r1@other.test>,<r2@other.test>\n"
            "Action failed\n"
            "Remote-MTA DNS; mx.other.test\n"
            "quoted <a@example.test> Hello\n");

  // A success part has no Action, Remote-MTA or Last-Attempt-Date; without
  // an envelope id no Original-Envelope-ID, and without a remote host a
  // failure has no Remote-MTA.
  c.Set(L::kDsnEnvelopeId, "");
  WriteReport(c, "mx.other.test", true);
  EXPECT_EQ(RunPython(kReportScript, {dir.Lx("report.eml")}),
            "multipart/report delivery-status []\n"
            "['text/plain', 'message/delivery-status', 'message/rfc822']\n"
            "Reporting-MTA=1|Arrival-Date=1\n"
            "Reporting-MTA DNS; mail.example.test\n"
            "Original-Recipient=1|Final-Recipient=1\n"
            "Original-Recipient RFC822; <r1@other.test>,<r2@other.test>\n"
            "Final-Recipient RFC822; <r1@other.test>,<r2@other.test>\n"
            "quoted <a@example.test> Hello\n");
  const std::string noRemote = WriteReport(c, "", false);
  EXPECT_NE(noRemote.find("\r\nAction: failed\r\nLast-Attempt-Date: "), std::string::npos) << noRemote;
}

// The envelope id comes with the sender's MAIL command (decoded from its
// xtext): line ends or a NUL in it stay inside its own field of the
// status part, and the blocks keep exactly the fields written.
TEST_F(DeliveryStatusTest, AnEnvelopeIdWithLineEndsStaysOneField) {
  PutOriginal(3);
  const std::string blocks =
      "Reporting-MTA=1|Original-Envelope-ID=1|Arrival-Date=1\n"
      "Reporting-MTA DNS; mail.example.test\n";
  const std::string recipientBlock =
      "Original-Recipient=1|Final-Recipient=1|Action=1|Last-Attempt-Date=1\n"
      "Original-Recipient RFC822; <r1@other.test>,<r2@other.test>\n"
      "Final-Recipient RFC822; <r1@other.test>,<r2@other.test>\n"
      "Action failed\n"
      "quoted <a@example.test> Hello\n";
  const struct {
    std::string id;
    std::string read;  // the Original-Envelope-ID Python reads (folded)
  } cases[] = {
      {"ENV-1\r\nX-Injected: yes", "ENV-1\r\n\tX-Injected: yes"},
      {"ENV-1\nAction: delivered", "ENV-1\r\n\tAction: delivered"},
      {"ENV-1\rX-Bare: cr", "ENV-1\r\n\tX-Bare: cr"},
      {"ENV-1\r\n\r\nFinal-Recipient: rfc822; <x@evil.test>", "ENV-1\r\n\tFinal-Recipient: rfc822; <x@evil.test>"},
      {std::string("ENV-1\0X-Nul: 1", 14), "ENV-1X-Nul: 1"},
  };
  // One reading of every report: the reference reader's start costs more
  // than a report.
  std::vector<std::string> files;
  std::string expected;
  for (const auto& k : cases) {
    TSMTPConnection c;
    Fill(c);
    c.Set(L::kDsnEnvelopeId, k.id);
    const std::string report = WriteReport(c, "", false);
    EXPECT_EQ(report.find('\0'), std::string::npos) << report;
    const std::string name = "report" + std::to_string(files.size()) + ".eml";
    dir.Put(name, report);
    files.push_back(dir.Lx(name));
    expected += "multipart/report delivery-status []\n"
                "['text/plain', 'message/delivery-status', 'message/rfc822']\n" +
                blocks + "Original-Envelope-ID " + k.read + "\n" + recipientBlock + "--\n";
  }
  const std::string each = std::string("import sys\nS = r\"\"\"") + kReportScript +
                           "\"\"\"\nfor f in sys.argv[1:]:\n    sys.argv = ['-', f]\n    exec(S)\n    print('--')\n";
  EXPECT_EQ(RunPython(each, files), expected);
}

// The quote: cut after the line with which 4096 characters were copied and
// two empty lines added, unless setting 265 is on and RET is not HDRS.
TEST_F(DeliveryStatusTest, TheQuoteIsCutUnlessTheWholeMessageIsWanted) {
  PutOriginal(60);
  std::string cut = "From: a@example.test\r\nSubject: Hello\r\n\r\n";
  for (int i = 0; i < 42; ++i) cut += std::string(99, 'x') + "\r\n";  // 34 + 42 * 99 = 4192 >= 4096 > 4093
  const std::string whole = testsupport::ReadWholeFile(dir.Lx("orig.msg.eml"));
  struct Case {
    const char* quoteWhole;
    const char* ret;
    std::string quote;
  } cases[] = {
      {"0", "", cut + "\r\n\r\n"},
      {"0", "FULL", cut + "\r\n\r\n"},
      {"1", "HDRS", cut + "\r\n\r\n"},
      {"1", "hdrs", cut + "\r\n\r\n"},
      {"1", "FULL", whole},
      {"1", "", whole},
  };
  for (const Case& k : cases) {
    ASSERT_TRUE(SetConfigFromText(265, k.quoteWhole));
    TSMTPConnection c;
    Fill(c);
    c.Set(L::kDsnReturn, k.ret);
    const std::string report = WriteReport(c, "", false);
    const std::string start = "Return-Path: <a@example.test>\r\n";
    const size_t at = report.find(start);
    ASSERT_NE(at, std::string::npos) << report;
    EXPECT_EQ(report.substr(at + start.size()), k.quote + "--B1--\r\n") << k.quoteWhole << " " << k.ret;
  }

  // A line that is exactly "." ends the quote; queue lines before the
  // message are skipped (up to the first "To: " line and the "To: " lines
  // after it).
  PutOriginal(20, ".");
  dir.Put("queued.eml",
          "From: <a@example.test>\r\nX-Queue: 1\r\nTo: <r1@other.test>\r\nTo: <r2@other.test>\r\n" +
              testsupport::ReadWholeFile(dir.Lx("orig.msg.eml")));
  TSMTPConnection c;
  Fill(c);
  c.Set(L::kMessageFile, dir.Sys("queued.eml"));
  c.Set(L::kEnvelopeLines, 1);
  const std::string report = WriteReport(c, "", false);
  std::string expected = "Return-Path: <a@example.test>\r\nFrom: a@example.test\r\nSubject: Hello\r\n\r\n";
  for (int i = 0; i < 10; ++i) expected += std::string(99, 'x') + "\r\n";
  expected += "--B1--\r\n";
  EXPECT_EQ(report.substr(report.find("Return-Path: ")), expected);

  // A message file that cannot be opened leaves the part with its headers.
  c.Set(L::kMessageFile, dir.Sys("missing.eml"));
  const std::string none = WriteReport(c, "", false);
  EXPECT_EQ(none.substr(none.find("Return-Path: ")), "Return-Path: <a@example.test>\r\n--B1--\r\n");
}

// What delivery received for one success report.
struct TDelivered {
  std::string recipients, sender, msgid, text;
};

class SuccessReportTest : public DeliveryStatusTest {
protected:
  std::vector<TDelivered> delivered;
  void Record() {
    SetDeliverMessageForTest([this](TSMTPConnection& c, const std::string& recipients, bool deleteAfter, bool) {
      const std::string file = c.Get(L::kMessageFile);
      delivered.push_back(
          {recipients, c.Get(L::kSender), c.Get(L::kMessageId), testsupport::ReadWholeFile(LinuxForm(file))});
      EXPECT_TRUE(deleteAfter);
      std::filesystem::remove(LinuxForm(file));
      return true;
    });
  }
  static std::string LinuxForm(const std::string& path) { return deliverytest::LinuxForm(path); }
};

const char kSuccessScript[] = R"(
import sys, email, re
from email.header import decode_header, make_header
m = email.message_from_bytes(open(sys.argv[1], 'rb').read())
print(m.get_content_type(), m.get_param('report-type'), m.defects)
for k in ('From', 'To', 'Subject', 'Original-Envelope-Id'):
    print(k, str(make_header(decode_header(m[k]))))
print(re.fullmatch(r'[0-9]+orig@mail\.example\.test', m.get_boundary()) is not None)
parts = m.get_payload()
print([p.get_content_type() for p in parts], len(parts[0].keys()))
print(parts[0].get_payload().replace('\r\n', '|'))  # the last line end belongs to the boundary
print('Action' in parts[1].get_payload()[1])
print(parts[2].get_payload(0)['Subject'])
)";

TEST_F(SuccessReportTest, DeliveredAndRelayedReportsGoFromTheNullSender) {
  Record();
  PutOriginal(60);
  std::string m = testsupport::ReadWholeFile(dir.Lx("orig.msg.eml"));
  dir.Put("orig.msg.eml", "Original-Envelope-Id: ENV-9\r\n" + m);
  // Setting 265 on and RET FULL: a success report still quotes only the
  // beginning, and RET is back afterwards.
  ASSERT_TRUE(SetConfigFromText(265, "1"));
  TSMTPConnection c;
  Fill(c);
  c.Set(L::kDsnEnvelopeId, "ENV-9");
  c.Set(L::kDsnReturn, "FULL");
  SendSuccessNotification(c, true, "<r1@other.test>;<r2@other.test>;", "");
  SendSuccessNotification(c, false, "<r1@other.test>", "mx.remote.test");
  EXPECT_EQ(c.Get(L::kDsnReturn), "FULL");
  ASSERT_EQ(delivered.size(), 2u);
  for (const TDelivered& d : delivered) {
    EXPECT_EQ(d.recipients, "<a@example.test>");
    EXPECT_EQ(d.sender, "<>");
    EXPECT_EQ(d.msgid.size(), 8u);
    EXPECT_NE(d.text.find("\r\n\r\n--"), std::string::npos);
    EXPECT_NE(d.text.find(std::string(99, 'x') + "\r\n\r\n\r\n--"), std::string::npos);  // the cut quote
  }
  dir.Put("delivered.eml", delivered[0].text);
  dir.Put("relayed.eml", delivered[1].text);
  const std::string date = "[A-Z][a-z][a-z], [0-9]{2} [A-Z][a-z][a-z] [0-9]{4} [0-9:]{8} [-+][0-9]{4}";
  const std::string deliveredOut = RunPython(kSuccessScript, {dir.Lx("delivered.eml")});
  EXPECT_TRUE(std::regex_match(
      deliveredOut,
      std::regex("multipart/report delivery-status \\[\\]\n"
                 "From Mail Delivery Subsystem <MAILER-DAEMON@example.test>\n"
                 "To <a@example.test>\n"
                 "Subject Delivery notification \\(success\\)\n"
                 "Original-Envelope-Id ENV-9\n"
                 "True\n"
                 "\\['text/plain', 'message/delivery-status', 'message/rfc822'\\] 0\n"
                 "The original message was received at " + date + "\\|\\|"
                 "Your message \\(id ENV-9\\) was successfully delivered to:\\|"
                 "<r1@other.test>\\|<r2@other.test>\\|\\|\n"
                 "False\n"
                 "Hello\n")))
      << deliveredOut;
  const std::string relayedOut = RunPython(kSuccessScript, {dir.Lx("relayed.eml")});
  EXPECT_NE(relayedOut.find("Subject Delivery notification (mail relayed)\n"), std::string::npos) << relayedOut;
  EXPECT_NE(relayedOut.find("|Your message (id ENV-9) was successfully relayed to mx.remote.test. The message was "
                            "addressed to:|<r1@other.test>||Unfortunately, the remote mail system does not support "
                            "confirmation of actual delivery. Unless the delivery fails, this will be the only "
                            "delivery status notification sent.|\n"),
            std::string::npos)
      << relayedOut;
  EXPECT_TRUE(TempFiles().empty());
}

TEST_F(SuccessReportTest, NoReportForTheNullSenderOrWithoutATemporaryFile) {
  Record();
  PutOriginal(1);
  for (const char* sender : {"<>", "", "<@example.test>"}) {
    TSMTPConnection c;
    Fill(c);
    c.Set(L::kSender, sender);
    SendSuccessNotification(c, true, "<r1@other.test>", "");
  }
  EXPECT_TRUE(delivered.empty());
  EXPECT_TRUE(TempFiles().empty());
  // A temporary folder that cannot be made (a file stands in its path).
  dir.Put("blocker", "x");
  deliverytest::kTempFolder.Set(Rec(), dir.Sys("blocker/temp/"));
  InstallDomains();
  TSMTPConnection c;
  Fill(c);
  SendSuccessNotification(c, true, "<r1@other.test>", "");
  EXPECT_TRUE(delivered.empty());
}

}  // namespace system_messages_test
