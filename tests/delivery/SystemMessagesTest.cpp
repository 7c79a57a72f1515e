// The header block of system messages (read back by Python's email
// package) and the report sender.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "DeliveryTestSupport.h"
#include "delivery/SystemMessages.h"
#include "platform/Clock.h"
#include "platform/DateTime.h"
#include "platform/FileSystem.h"

namespace system_messages_test {

using deliverytest::RunPython;

// The names of the header lines, in order (continuation lines skipped).
std::vector<std::string> FieldNames(const std::string& header) {
  // Splits the text at each CR LF. A line starting with a blank or tab continues the field before
  // it and adds no name. Parsing doesn't stop at an empty line, so pass a header block alone: body
  // lines would be listed as names too.
  std::vector<std::string> names;
  size_t start = 0;
  while (start < header.size()) {
    size_t end = header.find("\r\n", start);
    // A last line without CR LF runs to the end of the text. The step of 2 then puts start past
    // size(), which ends the loop.
    if (end == std::string::npos) end = header.size();
    const std::string line = header.substr(start, end - start);
    if (!line.empty() && line[0] != ' ' && line[0] != '\t') names.push_back(line.substr(0, line.find(':')));
    start = end + 2;
  }
  return names;
}

// Supplies the installation that the header and sender functions read their host and domain from,
// and the folder dir for the files written here.
class SystemMessagesTest : public deliverytest::InstallationTest {};

TEST_F(SystemMessagesTest, TheHeaderLinesComeInTheirOrderAndOnlyWhenAsked) {
  // The three flags work independently: each of the first two takes out one field, and plainText
  // appends the two Content fields at the end. The last row shows both kinds at once: six fields,
  // less Message-Id, plus two, gives seven.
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
        SystemMessageHeaders("a@example.test", "b@other.test", "S", nullptr, c.noSubject, c.noMessageId, c.plainText);
    EXPECT_EQ(FieldNames(h), c.names) << h;
    // The block ends its last line but holds no blank line, so the caller adds the empty line
    // before the body. Were one already there, fields appended later would fall into the body.
    EXPECT_EQ(h.substr(h.size() - 2), "\r\n");
    EXPECT_EQ(h.find("\r\n\r\n"), std::string::npos);
  }
  // Without a socket the Received field names the host, and a single
  // recipient after "for"; a list of recipients gets none.
  const std::string one = SystemMessageHeaders("a@example.test", "b@other.test", "S", nullptr, false, false, true);
  // rfind with position 0 can match only at the start, so this also proves that Received comes
  // first. Its folded lines begin with eight blanks, which is why FieldNames counts the field
  // once.
  EXPECT_EQ(one.rfind("Received: from mail.example.test\r\n        by mail.example.test (", 0), 0u) << one;
  EXPECT_NE(one.find("\r\n        for <b@other.test>; "), std::string::npos) << one;
  const std::string two = SystemMessageHeaders("a@example.test", "b@other.test;c@other.test", "S", nullptr, false,
                                               false, true);
  EXPECT_EQ(two.find("for <"), std::string::npos) << two;
  EXPECT_NE(one.find("\r\nContent-Type: text/plain; charset=\"utf-8\"\r\nContent-Transfer-Encoding: 8bit\r\n"),
            std::string::npos);

  // Written to an open file as composed.
  platform::File out;
  ASSERT_EQ(out.Open(dir.Sys("h.eml"), false, platform::FileAccess::Write, platform::FileCreate::CreateNew), 0);
  // With noSubject and noMessageId true and plainText false, just the four fixed fields remain,
  // which is the smallest block.
  ASSERT_TRUE(WriteSystemMessageHeaders(out, "a@example.test", "b@other.test", "S", nullptr, true, true, false));
  out.Close();
  EXPECT_EQ(FieldNames(testsupport::ReadWholeFile(dir.Lx("h.eml"))),
            (std::vector<std::string>{"Received", "Date", "From", "To"}));
}

// A reader of the message gets back the 8-bit names and subject, the
// addresses and a date.
TEST_F(SystemMessagesTest, EightBitTextsAreEncodedAndReadBackByPython) {
  const std::string h = SystemMessageHeaders("Jörg Äpfel <joerg@example.test>", "Zoë <zoe@other.test>",
                                             "Grüße aus der Küche", nullptr, false, false, true);
  EXPECT_EQ(h.find("Jörg"), std::string::npos) << h;  // not raw in the header
  // The added CR LF is the empty line between header and body; without it the parser would take
  // "body" for part of the header.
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
  // The clock is set in microseconds, hence the factor of 1000000. It stands still, so dos and all
  // the ids below share one time step; with a running clock an id could pass into the next step
  // and no longer match form.
  clock.SetWall(int64_t(1717243200) * 1000000);  // 2024-06-01 12:00:00 UTC
  platform::ScopedClock scoped(clock);
  const std::string dos = std::to_string(platform::NowDos());
  // An id is the decimal DOS number, a dot, 16 lower-case hex digits and the host name. As the
  // rest is fixed here, only the hex digits can tell two ids apart.
  const std::regex form("<" + dos + "\\.[0-9a-f]{16}@mail\\.example\\.test>");
  std::set<std::string> ids;
  for (int i = 0; i < 50; ++i) {
    const std::string id = NewSystemMessageId();
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    ids.insert(id);
  }
  // The set drops duplicates, so a size of 50 means no id came twice.
  EXPECT_EQ(ids.size(), 50u);
  const std::string a = SystemMessageHeaders("a@example.test", "b@other.test", "S", nullptr, false, false, false);
  const std::string b = SystemMessageHeaders("a@example.test", "b@other.test", "S", nullptr, false, false, false);
  const auto idOf = [](const std::string& h) {
    // 14 is the length of the searched text: CR LF is 2 and "Message-Id: " is 12. If the field
    // were missing, npos + 14 would wrap to 13 and idOf would return unrelated text, which the
    // match against form below catches.
    const size_t at = h.find("\r\nMessage-Id: ") + 14;
    return h.substr(at, h.find("\r\n", at) - at);
  };
  EXPECT_TRUE(std::regex_match(idOf(a), form)) << a;
  // Both headers were composed from the same arguments at the same time, so each call must draw a
  // new id.
  EXPECT_NE(idOf(a), idOf(b));
}

// The limits apply to the text built so far, not to each part: 32 after name and blank, 64 after
// "<" and mailbox, 255 for the whole. A short name therefore leaves the mailbox more room: "Name
// <" takes 6, leaving 58, while a full 32 and "<" leave 31. An empty name still keeps its blank.
// No installation is needed, as all input comes in the arguments.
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
  // Before anything is set, the default name and mailbox are used.
  EXPECT_EQ(GetReportSender(), "Mail Delivery Subsystem <MAILER-DAEMON@example.test>");
  // The settings are changed after a first call on purpose: the second result must show the new
  // values, so a sender kept from the earlier call would fail here.
  deliverytest::kReportName.Set(Rec(), "Postmaster");
  deliverytest::kReportMailbox.Set(Rec(), "pm");
  InstallDomains();
  EXPECT_EQ(GetReportSender(), "Postmaster <pm@example.test>");
}

}  // namespace system_messages_test
