// The answers the filters send about a message, with the real delivery
// routines behind them: a content filter's RESPOND and the challenge mail.
// A hostile message's subject and sender arrive as written (no program
// runs, no file is read, no variable expands), the answer goes to its
// address as mail only, and the challenge comes from the null sender.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/CommandUnit.h"
#include "core/NeighbourHooks.h"
#include "delivery/DeliveryTestSupport.h"
#include "delivery/context/SMTPUnit.h"
#include "delivery/queue/SystemMessageSender.h"
#include "filtering/challenge/SpamChallengeResponse.h"
#include "filtering/content/ContentFilterStage.h"
#include "filtering/settings/AntispamSettings.h"
#include "support/TestSupport.h"
#include "support/MessageFileNames.h"

namespace generated_answers_test {

namespace fs = std::filesystem;
using L = TSMTPConnectionLayout;

struct TAnswer {
  std::string recipients, sender, content;
  bool fromMessage = false;
};

class GeneratedAnswers : public deliverytest::InstallationTest {
protected:
  void SetUp() override {
    InstallationTest::SetUp();
    ResetNeighbourHooks();
    dir.Put("secret.txt", "TOP-SECRET\r\n");
    dir.Put("touch.sh", "#!/bin/sh\ntouch " + dir.Lx("ran") + "\necho RAN\n");
    fs::permissions(dir.Lx("touch.sh"), fs::perms::owner_all);
    hostile = "%%exec " + dir.Lx("touch.sh") + "%% %%include " + dir.Lx("secret.txt") +
              "%% %%to_domain%% %%recipient%% 5%%\\ $$setsubject Pwn$";
    dir.Put("m.eml", "From: Sam <sam@far.example>\r\nReply-To: sam@far.example\r\nTo: joe@example.test\r\n"
                     "Subject: " + hostile + "\r\n\r\nHello\r\n");
    c.Set(L::kMessageFile, testsupport::MessageFile(dir.Sys("m.eml")));
    c.Set(L::kSender, std::string("<sam@far.example>"));
    c.recipients = "<joe@example.test>;<hidden@example.test>;";
    c.Set(L::kRecipientCount, uint16_t(2));
    SetDeliverMessageForTest([this](TSMTPConnection& n, const std::string& recipients, bool deleteAfter, bool) {
      const std::string file = deliverytest::LinuxForm(testsupport::PathText(n.Get(L::kMessageFile)));
      answers.push_back({recipients, n.Get(L::kSender), testsupport::ReadWholeFile(file), n.addressedFromMessage});
      if (deleteAfter) fs::remove(file);
      return true;
    });
  }
  void TearDown() override {
    SetServerContentFilters({});
    ResetAntispamSettings();
    SetSpamDir("");
    ResetNeighbourHooks();
    InstallationTest::TearDown();
  }
  // Nothing of the hostile text was run, read or expanded.
  void ExpectNothingRan(const std::string& content) {
    EXPECT_FALSE(fs::exists(dir.Lx("ran"))) << "a program named by the message ran";
    EXPECT_EQ(content.find("TOP-SECRET"), std::string::npos) << content;
    EXPECT_EQ(content.find("hidden@example.test"), std::string::npos) << content;
  }

  TSMTPConnection c;
  std::string hostile;
  std::vector<TAnswer> answers;
};

TEST_F(GeneratedAnswers, RespondTakesTheMessagesSubjectAndSenderAsValues) {
  TContentFilterItem f;
  f.active = true;
  f.title = "Answer";
  TContentFilterCondition always;
  always.expression = 3;
  f.conditions.push_back(always);
  f.actions.respond = true;
  f.actions.respondFrom = "Desk <desk@example.test>";
  f.actions.respondText = "About %%subject%% for %%to_alias%%";
  SetServerContentFilters({f});
  // The envelope sender is itself a text a program name can hide in.
  c.Set(L::kSender, "<%%exec" + dir.Lx("touch.sh") + "%%@far.example>");
  std::string reply;
  bool custom = false;
  EXPECT_FALSE(ApplyContentFilters(c.bytes.data(), reply, custom, nullptr));
  ASSERT_EQ(answers.size(), 1u);
  const TAnswer& a = answers[0];
  ExpectNothingRan(a.content);
  EXPECT_NE(a.content.find("\r\nSubject: Re: " + hostile + "\r\n"), std::string::npos) << a.content;
  EXPECT_NE(a.content.find("\r\n\r\nAbout " + hostile + " for joe\r\n"), std::string::npos) << a.content;
  EXPECT_NE(a.recipients.find("%%exec" + dir.Lx("touch.sh") + "%%@far.example"), std::string::npos)
      << a.recipients;
  EXPECT_TRUE(a.fromMessage) << "an answer to the message's sender goes as mail only";

  // The filter's own subject is the administrator's text: it expands.
  answers.clear();
  f.actions.respondSubject = "Seen by %%to_alias%%";
  SetServerContentFilters({f});
  ApplyContentFilters(c.bytes.data(), reply, custom, nullptr);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_NE(answers[0].content.find("\r\nSubject: Seen by joe\r\n"), std::string::npos) << answers[0].content;
}

TEST_F(GeneratedAnswers, TheChallengeComesFromTheNullSenderAndQuotesTheSubjectAsWritten) {
  SetSpamDir(dir.Sys("spam/"));
  fs::create_directories(dir.Lx("spam"));
  ResetAntispamSettings();
  const std::vector<std::string> lines = {"SpamChallengeManual=0", "SpamChallengeURL=https://web.example.test/cr",
                                          "SpamChallengeEmailFrom=<>",
                                          "SpamChallengeMailFrom=Gatekeeper <robot@example.test>"};
  ApplySpamSettingLines(lines.data(), lines.size());
  ASSERT_TRUE(SendChallengeMessage(c.bytes.data(), "sam@far.example", "F1"));
  ASSERT_EQ(answers.size(), 1u);
  const TAnswer& a = answers[0];
  // The null sender as the queue file writes it: "From: <>".
  EXPECT_EQ(a.sender, "<>");
  EXPECT_TRUE(a.fromMessage) << "the challenge goes to the message's sender as mail only";
  // The built-in text quotes the subject; what follows it in the text
  // (the date, the domain) does not reach into it.
  ExpectNothingRan(a.content);
  EXPECT_NE(a.content.find("\r\nSubject: " + hostile + "\r\n"), std::string::npos) << a.content;
}

}  // namespace generated_answers_test
