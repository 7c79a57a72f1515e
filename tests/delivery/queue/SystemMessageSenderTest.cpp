// The sender of system messages: what reaches delivery and the
// instant-message hand-off, read through their recorders.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/MessageTextValues.h"
#include "delivery/DeliveryTestSupport.h"
#include "delivery/context/SMTPUnit.h"
#include "delivery/queue/SystemMessageSender.h"
#include "foundation/FileUnit.h"
#include "support/MessageFileNames.h"

namespace system_message_sender_test {

using L = TSMTPConnectionLayout;

struct TSent {
  std::string recipients, sender, messageId, content;
  int depth = 0;
  bool fromMessage = false;
};

class SystemMessageSenderTest : public deliverytest::InstallationTest {
protected:
  void SetUp() override {
    InstallationTest::SetUp();
    SetDeliverMessageForTest([this](TSMTPConnection& m, const std::string& recipients, bool, bool) {
      TSent s{recipients, m.Get(L::kSender), m.Get(L::kMessageId), "", m.Get(L::kDepth), m.addressedFromMessage};
      TryLoadFileToString(testsupport::PathText(m.Get(L::kMessageFile)), s.content);
      delivered.push_back(s);
      return true;
    });
    SetSendIMNotificationForTest([this](TSMTPConnection& m, const std::string& target, const std::string&, bool) {
      std::string content;
      TryLoadFileToString(testsupport::PathText(m.Get(L::kMessageFile)), content);
      im.push_back(target + "|" + content.substr(content.find("\r\n\r\n")));
    });
    std::ofstream(dir.Lx("m.eml"), std::ios::binary) << "Subject: Orig\r\nTo: <ann@example.test>\r\n\r\nx\r\n";
    c.Set(L::kMessageFile, testsupport::MessageFile(dir.Sys("m.eml")));
    c.Set(L::kDepth, uint16_t(7));
    c.Set(L::kMessageId, "ABC12345");
    c.recipients = "<ann@example.test>;";
  }
  void TearDown() override {
    SetSendIMNotificationForTest(nullptr);
    InstallationTest::TearDown();
  }
  // The body part of a delivered message.
  static std::string Body(const std::string& content) { return content.substr(content.find("\r\n\r\n") + 4); }

  TSMTPConnection c;
  std::vector<TSent> delivered;
  std::vector<std::string> im;
};

TEST_F(SystemMessageSenderTest, TheMessageCarriesTheContextsDepthAndIdAndItsBodyLines) {
  SendSystemMessage(&c, "Robot <robot@example.test>", "%%to_email%%", "Re: %%subject%%",
                    "  first %%to_alias%%  \n.dotted\n\t\nlast\r\n", false, 0, false);
  ASSERT_EQ(delivered.size(), 1u);
  const TSent& s = delivered[0];
  EXPECT_EQ(s.recipients, "ann@example.test");
  EXPECT_EQ(s.sender, "Robot <robot@example.test>");
  EXPECT_EQ(s.depth, 7);
  EXPECT_EQ(s.messageId, "ABC12345");
  EXPECT_NE(s.content.find("\r\nSubject: Re: Orig\r\n"), std::string::npos) << s.content;
  EXPECT_NE(s.content.find("\r\nTo: ann@example.test\r\n"), std::string::npos) << s.content;
  // Trimmed lines, a leading dot doubled, a final empty line.
  EXPECT_EQ(Body(s.content), "first ann\r\n..dotted\r\n\r\nlast\r\n\r\n");
  EXPECT_TRUE(im.empty());
  EXPECT_TRUE(TempFiles().empty());
}

TEST_F(SystemMessageSenderTest, NullSenderTemplateFilesAndNoContext) {
  std::ofstream(dir.Lx("body.txt"), std::ios::binary)
      << "$$setsubject From file$\r\n  kept as is  \r\n$$setsender <other@x.test>$\r\n.x\r\n";
  SendSystemMessage(nullptr, "a@example.test", "b@other.test", "S", dir.Sys("body.txt"), true, 0, true);
  ASSERT_EQ(delivered.size(), 1u);
  const TSent& s = delivered[0];
  // The template's sender directive wins over the null sender.
  EXPECT_EQ(s.sender, "<other@x.test>");
  EXPECT_EQ(s.depth, 0);
  EXPECT_EQ(s.messageId.size(), 8u);  // a new id
  EXPECT_NE(s.content.find("\r\nSubject: From file\r\n"), std::string::npos) << s.content;
  EXPECT_EQ(Body(s.content), "  kept as is  \r\n..x\r\n\r\n");

  delivered.clear();
  SendSystemMessage(nullptr, "a@example.test", "b@other.test", "S", "text", false, 0, true);
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].sender, "<>");
}

TEST_F(SystemMessageSenderTest, TheIMModeChoosesMailInstantMessageOrBoth) {
  struct Case {
    uint8_t mode;
    size_t mails, ims;
  } cases[] = {{0, 1, 0}, {1, 0, 1}, {2, 1, 1}};
  for (const Case& k : cases) {
    delivered.clear();
    im.clear();
    SendSystemMessage(&c, "a@example.test", "b@other.test", "S", "hello", false, k.mode, false);
    EXPECT_EQ(delivered.size(), k.mails) << int(k.mode);
    ASSERT_EQ(im.size(), k.ims) << int(k.mode);
    if (k.ims) {
      EXPECT_EQ(im[0], "b@other.test|\r\n\r\nhello\r\n\r\n");
    }
  }
  EXPECT_TRUE(TempFiles().empty());
}

// What a caller took from the message (an answer's subject, its address)
// comes between value marks: it arrives as written, whatever it holds, and
// an address that is or holds a value marks the message as addressed from
// the message (mail only, never a notification gateway).
TEST_F(SystemMessageSenderTest, MessageTextArrivesAsWrittenAndItsAddressAsMailOnly) {
  std::ofstream(dir.Lx("secret.txt"), std::ios::binary) << "TOP-SECRET\r\n";
  std::ofstream(dir.Lx("touch.sh"), std::ios::binary) << "#!/bin/sh\ntouch " + dir.Lx("ran") + "\n";
  std::filesystem::permissions(dir.Lx("touch.sh"), std::filesystem::perms::owner_all);
  const std::string hostile = "%%exec " + dir.Lx("touch.sh") + "%% %%include " + dir.Lx("secret.txt") +
                              "%% %%recipient%% 5%%\\ $$setsubject Pwn$";
  std::ofstream(dir.Lx("m.eml"), std::ios::binary) << "Subject: " + hostile + "\r\nTo: <ann@example.test>\r\n\r\nx\r\n";
  // A gateway target in a value is no address: no message at all.
  SendSystemMessage(&c, "Robot <robot@example.test>", MarkMessageText("<sms:+1900?premium=1@far.test>"),
                    "Re: " + MarkMessageText(hostile), "Yours: %%subject%%\n", false, 0, false);
  EXPECT_TRUE(delivered.empty());
  SendSystemMessage(&c, "Robot <robot@example.test>", MarkMessageText("<ann@far.test>"),
                    "Re: " + MarkMessageText(hostile), "Yours: %%subject%%\n", false, 0, false);
  ASSERT_EQ(delivered.size(), 1u);
  const TSent& s = delivered[0];
  EXPECT_FALSE(std::filesystem::exists(dir.Lx("ran")));
  EXPECT_EQ(s.content.find("TOP-SECRET"), std::string::npos) << s.content;
  EXPECT_NE(s.content.find("\r\nSubject: Re: " + hostile + "\r\n"), std::string::npos) << s.content;
  EXPECT_EQ(Body(s.content), "Yours: " + hostile + "\r\n\r\n");
  EXPECT_EQ(s.recipients, "ann@far.test");
  EXPECT_TRUE(s.fromMessage);

  // Which addresses count as the message's.
  struct Case {
    bool context;
    std::string to, recipients;
    bool fromMessage;
  } cases[] = {
      {true, "sms:+4912345@sms.test", "sms:+4912345@sms.test", false},  // the administrator's own target
      {true, "%%to_email%%", "ann@example.test", true},
      {true, "Copy <" + MarkMessageText("x@far.test") + ">", "x@far.test", true},
      {false, MarkMessageText("x@far.test"), "x@far.test", true},
      {false, "sms:1@sms.test", "sms:1@sms.test", false},
  };
  for (const Case& k : cases) {
    delivered.clear();
    SendSystemMessage(k.context ? &c : nullptr, "a@example.test", k.to, "S", "x", false, 0, false);
    ASSERT_EQ(delivered.size(), 1u) << k.to;
    EXPECT_EQ(delivered[0].recipients, k.recipients) << k.to;
    EXPECT_EQ(delivered[0].fromMessage, k.fromMessage) << k.to;
  }
  // A recipient directive of the template: its variables bring in the
  // message's address, its own text is the administrator's.
  for (const bool variable : {true, false}) {
    delivered.clear();
    SendSystemMessage(&c, "a@example.test", "b@other.test", "S",
                      variable ? "$$setrecipient %%to_email%%$" : "$$setrecipient sms:1@sms.test$", false, 0, false);
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].recipients, variable ? "ann@example.test" : "sms:1@sms.test");
    EXPECT_EQ(delivered[0].fromMessage, variable);
  }
  // What the message brings into the directive is one address or nobody,
  // never a list split out of it.
  c.Set(L::kSender, "<a@far.test;b@far.test>");
  for (const char* recipient : {"$$setrecipient %%sender%%$", "$$setrecipient <%%sender%%>$"}) {
    delivered.clear();
    SendSystemMessage(&c, "a@example.test", "b@other.test", "S", recipient, false, 0, false);
    EXPECT_TRUE(delivered.empty()) << recipient << " " << (delivered.empty() ? "" : delivered[0].recipients);
  }
  EXPECT_TRUE(TempFiles().empty());
}

}  // namespace system_message_sender_test
