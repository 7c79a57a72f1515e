// Failure reports of rejected messages: when one is due (setting 409 and
// the sender), its text line by line, and how it is handed to delivery.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "core/MessageTexts.h"
#include "core/StructureUnit.h"
#include "delivery/DeliveryTestSupport.h"
#include "delivery/context/SMTPUnit.h"
#include "delivery/queue/FailureReport.h"
#include "delivery/queue/IncomingPipeline.h"
#include "delivery/queue/MessageDelivery.h"
#include "support/MessageFileNames.h"

namespace failure_report_test {

using L = TSMTPConnectionLayout;

// What delivery was handed for one report.
struct THandedOver {
  std::string recipients, sender, msgid, text;
  int depth;
  bool deleteAfter, direct;
};

class FailureReportTest : public deliverytest::InstallationTest {
protected:
  std::vector<THandedOver> handed;

  void SetUp() override {
    InstallationTest::SetUp();
    SetDeliverMessageForTest([this](TSMTPConnection& c, const std::string& recipients, bool deleteAfter, bool direct) {
      const std::string file = deliverytest::LinuxForm(testsupport::PathText(c.Get(L::kMessageFile)));
      handed.push_back({recipients, c.Get(L::kSender), c.Get(L::kMessageId), testsupport::ReadWholeFile(file),
                        int(c.Get(L::kDepth)), deleteAfter, direct});
      if (deleteAfter) std::filesystem::remove(file);
      return true;
    });
    dir.Put("q/Msg123.tmp", "From: s@far.test\r\nSubject: Original\r\n\r\nbody\r\n");
  }
  void Fill(TSMTPConnection& c, const std::string& sender) {
    c.Set(L::kMessageFile, testsupport::MessageFile(dir.Sys("q/Msg123.tmp")));
    c.Set(L::kSender, sender);
    c.Set(L::kDepth, uint16_t(3));
    c.recipients = "<r1@example.test>; ;<r2@other.test>;";
  }
};

// Setting 409 (0 and unknown values always, 1 never, 2 for a sender of a
// local domain) and a sender without an address decide; no report leaves
// no file behind.
TEST_F(FailureReportTest, SettingAndSenderDecideWhetherAReportGoes) {
  struct Case {
    const char* setting;
    const char* sender;
    bool sent;
    const char* to = "";  // the report's recipient when not the sender
  } cases[] = {
      {"0", "<s@far.test>", true},        {"1", "<s@far.test>", false},    {"1", "<s@example.test>", false},
      {"2", "<s@far.test>", false},       {"2", "<s@example.test>", true}, {"7", "<s@far.test>", true},
      {"0", "<>", false},                 {"0", "", false},                {"3", "s@other.test", true, "<s@other.test>"},
      // A sender that is a list gets no report at all.
      {"0", "<a;evil@attacker.test;b@remote.test>", false},
  };
  TPipelineResult result;
  result.code = 5;
  result.reply = "550 refused";
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.setting) + " " + k.sender);
    ASSERT_TRUE(SetConfigFromText(409, k.setting));
    handed.clear();
    TSMTPConnection c;
    Fill(c, k.sender);
    EXPECT_EQ(SendFailureReport(c, result), k.sent);
    ASSERT_EQ(handed.size(), k.sent ? 1u : 0u);
    if (k.sent) {
      EXPECT_EQ(handed[0].recipients, *k.to ? k.to : k.sender);
      EXPECT_EQ(handed[0].sender, "<>");
      EXPECT_EQ(handed[0].msgid.size(), 8u);
      EXPECT_EQ(handed[0].depth, 3);
      EXPECT_TRUE(handed[0].deleteAfter);
      EXPECT_FALSE(handed[0].direct);
    }
    EXPECT_TRUE(TempFiles().empty());
    // The rejected message itself is the caller's to delete.
    EXPECT_TRUE(std::filesystem::exists(dir.Lx("q/Msg123.tmp")));
  }
}

// The report's text: the header lines of a system message without a
// subject, then the subject, the multipart/report type with its boundary,
// the first part line by line, and the status and message parts.
TEST_F(FailureReportTest, TheReportLineByLine) {
  // The longest names the settings hold: nothing of them is cut.
  deliverytest::kReportName.Set(Rec(), std::string(31, 'N'));
  deliverytest::kReportMailbox.Set(Rec(), std::string(31, 'm'));
  InstallDomains();
  TSMTPConnection c;
  Fill(c, "<s@far.test>");
  TPipelineResult result;
  result.code = 4;
  result.reply = "554 5.7.1 Virus 'Eicar' found";
  ASSERT_TRUE(SendFailureReport(c, result));
  ASSERT_EQ(handed.size(), 1u);
  const std::string& t = handed[0].text;
  const std::string date = "[A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} [0-9]{4} [0-9:]{8} [-+][0-9]{4}";
  const std::string boundary = "[0-9]+Msg123@mail\\.example\\.test";
  const std::regex head("Auto-Submitted: auto-replied\r\nReceived: [^]*\r\nDate: " + date + "\r\nFrom: " + std::string(31, 'N') + " <" +
                        std::string(31, 'm') +
                        "@example\\.test>\r\nTo: <s@far\\.test>\r\nMessage-Id: <[^\r\n]+>\r\n"
                        "Subject: Returned mail: response error\r\n"
                        "Content-Type: multipart/report; report-type=delivery-status; boundary=\"(" +
                        boundary +
                        ")\"\r\n\r\n--\\1\r\n\r\n"
                        "The original message was received at " + date + "\r\n\r\n"
                        "  ----- The following addresses had permanent fatal errors -----\r\n"
                        "<r1@example\\.test>\r\n<r2@other\\.test>\r\n\r\n"
                        "  ----- Transcript of session follows -----\r\n"
                        "<<< 554 5\\.7\\.1 Virus 'Eicar' found\r\n\r\n"
                        "--\\1\r\nContent-Type: message/delivery-status\r\n\r\n[^]*"
                        "Action: failed\r\n[^]*"
                        "--\\1\r\nContent-Type: message/rfc822\r\n\r\n"
                        "Return-Path: <s@far\\.test>\r\nFrom: s@far\\.test\r\nSubject: Original\r\n\r\nbody\r\n"
                        "[^]*--\\1--\r\n");
  EXPECT_TRUE(std::regex_match(t, head)) << t;
  EXPECT_TRUE(TempFiles().empty());
}

// Texts from strings.dat are used; a temporary folder that cannot be made
// sends nothing and says so.
TEST_F(FailureReportTest, TextsAndAMissingTemporaryFolder) {
  dir.Put("config/strings.dat",
          "stReturnedMail='Undeliverable: '\r\nstResponseError='rejected'\r\nstTranscript='-- what we said --'\r\n");
  InstallDomains();
  TSMTPConnection c;
  Fill(c, "<s@far.test>");
  TPipelineResult result;
  result.reply = "550 no";
  ASSERT_TRUE(SendFailureReport(c, result));
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_NE(handed[0].text.find("\r\nSubject: Undeliverable: rejected\r\n"), std::string::npos) << handed[0].text;
  EXPECT_NE(handed[0].text.find("\r\n-- what we said --\r\n<<< 550 no\r\n\r\n"), std::string::npos);

  dir.Put("blocker", "x");
  deliverytest::kTempFolder.Set(Rec(), dir.Sys("blocker/temp/"));
  InstallDomains();
  handed.clear();
  EXPECT_FALSE(SendFailureReport(c, result));
  EXPECT_TRUE(handed.empty());
}

}  // namespace failure_report_test
