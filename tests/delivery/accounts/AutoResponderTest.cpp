// Automatic answers: the checks before an answer, the responder modes on
// the injected clock, respond.dat, the answer as a mail reader parses it,
// return receipts, the size notice, the responder file search and its
// containment, and respond.dat under concurrent answers.
#include <fcntl.h>
#include <cerrno>
#include <cstdio>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/AccountRecord.h"
#include "core/CommandUnit.h"
#include "core/DomainUnit.h"
#include "core/FolderSizeUnit.h"
#include "delivery/DeliveryTestSupport.h"
#include "delivery/accounts/AutoResponder.h"
#include "delivery/context/SMTPUnit.h"
#include "delivery/queue/MessageDelivery.h"
#include "delivery/queue/SystemMessageSender.h"
#include "delivery/queue/SystemMessages.h"
#include "foundation/FileUnit.h"
#include "platform/Clock.h"
#include "platform/DateTime.h"
#include "platform/FileSystem.h"
#include "support/MessageFileNames.h"

namespace autoresponder_test {

namespace fs = std::filesystem;
using deliverytest::RunPython;
using L = TSMTPConnectionLayout;
using S = TUserSettings;
using U = TUserSettings::User;

// 2026-06-15 12:00 UTC: the same calendar day in every time zone.
constexpr int64_t kDayD = int64_t(1781524800) * 1000000;
constexpr int64_t kDayMicros = int64_t(86400) * 1000000;

struct TSent {
  std::string recipients, sender, content;
  int depth = 0;
  bool fromMessage = false;
};

class AutoResponderTest : public deliverytest::InstallationTest {
protected:
  void SetUp() override {
    InstallationTest::SetUp();
    SetDeliverMessageForTest([this](TSMTPConnection& m, const std::string& recipients, bool deleteAfter, bool) {
      TSent s{recipients, m.Get(L::kSender), "", m.Get(L::kDepth), m.addressedFromMessage};
      TryLoadFileToString(testsupport::PathText(m.Get(L::kMessageFile)), s.content);
      if (deleteAfter) platform::DeleteFile(testsupport::PathText(m.Get(L::kMessageFile)), false);
      std::lock_guard<std::mutex> g(mu);
      sent.push_back(s);
      return true;
    });
    S::kType.Set(account.bytes, kAccountUser);
    S::kAliases.Set(account.bytes, "joe;jo");
    S::kNameText.Set(account.bytes, "Joe Smith;the comment");
    U::kMailboxPath.Set(account.bytes, "example.test\\joe\\");
    fs::create_directories(dir.Lx("mail/example.test/joe"));
    SetMode(1);
    Message("Subject: Hello\r\nTo: <joe@example.test>\r\n");
    c.Set(L::kSender, "<ann@remote.test>");
    c.Set(L::kDepth, uint16_t(3));
  }
  void TearDown() override {
    platform::ResetFileSyscalls();
    InstallationTest::TearDown();
  }

  void SetMode(uint8_t mode, uint8_t period = 0) {
    U::kResponder.Set(account.bytes, uint8_t(mode | (period << U::kResponderCountShift)));
  }
  void Message(const std::string& header, const std::string& body = "body\r\n") {
    dir.Put("m.eml", header + "\r\n" + body);
    c.Set(L::kMessageFile, testsupport::MessageFile(dir.Sys("m.eml")));
  }
  // One kind 1 answer for joe@example.test; true when one was sent.
  bool Answer(const std::string& recipient = "joe@example.test") {
    const size_t before = sent.size();
    const bool tracked = SendAutoResponseTracked(c, account.bytes, 1, recipient);
    EXPECT_EQ(tracked, sent.size() == before + 1);
    return sent.size() == before + 1;
  }
  std::string Mailbox(const std::string& rel = "") const { return dir.Lx("mail/example.test/joe/" + rel); }
  static int64_t DayOf(int64_t wallMicros) {
    return int64_t(std::floor(platform::UnixToLocalDateTime(wallMicros / 1000000)));
  }
  static std::string Body(const std::string& content) { return content.substr(content.find("\r\n\r\n") + 4); }
  static std::string Header(const std::string& content, const std::string& name) {
    const size_t at = content.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "(none)";
    const size_t start = at + name.size() + 4;
    return content.substr(start, content.find("\r\n", start) - start);
  }
  std::string Logs() { return AllLogs(); }

  TSMTPConnection c;
  TUserSettings account;
  std::mutex mu;
  std::vector<TSent> sent;
};

// The checks before an answer, in mode 1 unless a row says otherwise.
TEST_F(AutoResponderTest, ChecksBeforeAnAnswer) {
  platform::FakeClock clock(kDayD);
  platform::ScopedClock scoped(clock);
  struct Case {
    const char* what;
    const char* header;
    const char* sender;
    const char* responderText;
    uint8_t mode;
    bool spam;
    bool answered;
  } cases[] = {
      {"plain message", "Subject: x\r\n", "<ann@remote.test>", "", 1, false, true},
      {"Precedence BULK", "Subject: x\r\nPrecedence: BULK\r\n", "<ann@remote.test>", "", 1, false, false},
      {"Precedence bulk", "Precedence:  bulk \r\n", "<ann@remote.test>", "", 1, false, false},
      {"Precedence list", "Precedence: list\r\n", "<ann@remote.test>", "", 1, false, false},
      {"spam verdict", "Subject: x\r\n", "<ann@remote.test>", "", 1, true, false},
      {"null sender", "Subject: x\r\n", "<>", "", 1, false, false},
      {"empty sender", "Subject: x\r\n", "", "", 1, false, false},
      {"empty range", "Subject: x\r\n", "<ann@remote.test>", "away.txt;", 1, false, true},
      {"range around today", "", "<ann@remote.test>", "away.txt;2026/06/01-2026/06/30", 1, false, true},
      {"range on today", "", "<ann@remote.test>", "away.txt;2026/06/15-2026/06/15", 1, false, true},
      {"to date before today", "", "<ann@remote.test>", "away.txt;2026/06/01-2026/06/14", 1, false, false},
      {"from date after today", "", "<ann@remote.test>", "away.txt;2026/06/16-2026/06/30", 1, false, false},
      {"unreadable to date", "", "<ann@remote.test>", "away.txt;2026/06/01-soon", 1, false, false},
      {"no to date", "", "<ann@remote.test>", "away.txt;2026/06/01", 1, false, false},
      {"unreadable from date", "", "<ann@remote.test>", "away.txt;once-2026/06/30", 1, false, true},
      {"reply path without domain", "Reply-To: <bob>\r\n", "<ann@remote.test>", "", 1, false, false},
      {"reply path with a bad domain", "Reply-To: <bob@bad!domain>\r\n", "<ann@remote.test>", "", 1, false, false},
      // A reply field that lists addresses gets no answer, not one to each.
      {"reply path listing two", "Reply-To: <joe;bob@remote.test>\r\n", "<ann@remote.test>", "", 1, false, false},
      {"reply field listing two", "Reply-To: bob@remote.test, joe@example.test\r\n", "<ann@remote.test>", "", 1,
       false, false},
      {"receipt path listing two", "Return-Receipt-To: <joe;rr@remote.test>\r\n", "<ann@remote.test>", "", 0,
       false, false},
      {"reply field with a display name", "Reply-To: \"Bob, Jr.\" <bob@remote.test>\r\n", "<ann@remote.test>", "",
       1, false, true},
      {"receipt without Return-Receipt-To", "Subject: x\r\n", "<ann@remote.test>", "", 0, false, false},
      {"receipt with Return-Receipt-To", "Return-Receipt-To: <rr@remote.test>\r\n", "<ann@remote.test>", "", 0,
       false, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Message(k.header);
    c.Set(L::kSender, k.sender);
    c.Set(L::kSpam, k.spam);
    U::kResponderText.Set(account.bytes, k.responderText);
    SetMode(k.mode);
    EXPECT_EQ(Answer(), k.answered);
  }
  EXPECT_TRUE(TempFiles().empty());
}

// norespond.dat: ";"-separated patterns per line, comments stripped, a
// pattern with "@" against the address, one without against the domain.
TEST_F(AutoResponderTest, NoRespondPatterns) {
  dir.Put("mail/example.test/joe/norespond.dat",
          "*@x.test;*@y.test\r\n"
          "# a comment line\r\n"
          "@Lists.Example ; boss@*.corp // a comment\r\n"
          "news*.test\n"
          "?i@short.test\r\n");
  struct Case {
    const char* sender;
    bool blocked;
  } cases[] = {
      {"<a@x.test>", true},     {"<b@Y.TEST>", true},          {"<c@z.test>", false},
      {"<d@lists.example>", true},  // leading "@" dropped: the domain
      {"<boss@big.corp>", true},    {"<boss@corp>", false},     {"<clerk@big.corp>", false},
      {"<e@newsfeed.test>", true},  // without "@": the domain
      {"<news@other.test>", false}, {"<hi@short.test>", true}, {"<hey@short.test>", false},
      {"<comment@a.test>", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.sender);
    c.Set(L::kSender, k.sender);
    EXPECT_EQ(Answer(), !k.blocked);
  }
}

// Subjects: "Re: " unless it already starts with "Re:" in any case;
// receipts "Return Receipt: " the same way; an encoded subject is decoded.
TEST_F(AutoResponderTest, SubjectPrefixes) {
  struct Case {
    uint8_t mode;
    const char* subject;
    const char* answered;
  } cases[] = {
      {1, "Hello", "Re: Hello"},
      {1, "RE: Hello", "RE: Hello"},
      {1, "re:x", "re:x"},
      {1, "Reply", "Re: Reply"},
      {1, "=?utf-8?Q?caf=C3=A9?=", "=?utf-8?B?UmU6IGNhZsOp?="},
      {0, "Hello", "Return Receipt: Hello"},
      {0, "RETURN RECEIPT: Hello", "RETURN RECEIPT: Hello"},
      {0, "Re: Hello", "Return Receipt: Re: Hello"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.subject);
    SetMode(k.mode);
    Message(std::string("Subject: ") + k.subject + "\r\nReturn-Receipt-To: <rr@remote.test>\r\n");
    ASSERT_TRUE(Answer());
    EXPECT_EQ(Header(sent.back().content, "Subject"), k.answered);
  }
}

// Modes 2 and 3 on the injected clock: mode 2 answers a sender once; mode 3
// with 7 days answers on D, not on D + 6, again on D + 7. The period is
// bits 2-7 of the responder byte: 40 days stay 40.
TEST_F(AutoResponderTest, ResponderModesOnTheClock) {
  platform::FakeClock clock(kDayD);
  platform::ScopedClock scoped(clock);
  const int64_t d = DayOf(kDayD);
  struct Step {
    int64_t day;  // offset from D
    bool answered;
  };
  struct Case {
    const char* what;
    uint8_t mode, period;
    std::vector<Step> steps;
  } cases[] = {
      {"mode 1 always", 1, 0, {{0, true}, {0, true}, {1, true}}},
      {"mode 2 once", 2, 0, {{0, true}, {0, false}, {400, false}}},
      {"mode 3, 7 days", 3, 7, {{0, true}, {6, false}, {7, true}, {13, false}, {14, true}}},
      {"mode 3, 40 days", 3, 40, {{0, true}, {8, false}, {39, false}, {40, true}}},
      {"mode 3, 0 days", 3, 0, {{0, true}, {0, true}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    fs::remove(Mailbox("respond.dat"));
    SetMode(k.mode, k.period);
    int64_t lastAnswer = -1;
    for (const Step& s : k.steps) {
      SCOPED_TRACE(s.day);
      clock.SetWall(kDayD + s.day * kDayMicros);
      EXPECT_EQ(Answer(), s.answered);
      if (s.answered) lastAnswer = s.day;
    }
    if (k.mode >= 2) {
      EXPECT_EQ(testsupport::ReadWholeFile(Mailbox("respond.dat")),
                "<ann@remote.test>;" + std::to_string(d + lastAnswer) + "\r\n");
    } else {
      EXPECT_FALSE(fs::exists(Mailbox("respond.dat")));
    }
  }
}

// respond.dat: the line of the reply address (lower case, Reply-To when
// given) is replaced, other lines kept; a line with an unreadable day never
// lets mode 3 answer again; the same sender in another case is the same.
TEST_F(AutoResponderTest, RespondFileLines) {
  platform::FakeClock clock(kDayD);
  platform::ScopedClock scoped(clock);
  const int64_t d = DayOf(kDayD);
  SetMode(3, 1);
  dir.Put("mail/example.test/joe/respond.dat",
          "<old@remote.test>;" + std::to_string(d - 5) + "\r\n<bad@remote.test>;soon\r\n<ann@remote.test>;" +
              std::to_string(d - 1) + "\n");
  c.Set(L::kSender, "<ANN@Remote.Test>");
  EXPECT_TRUE(Answer());
  c.Set(L::kSender, "<bad@remote.test>");
  EXPECT_FALSE(Answer());
  c.Set(L::kSender, "<someone@remote.test>");
  Message("Reply-To: Bea <Bea@Remote.Test>\r\n");
  EXPECT_TRUE(Answer());
  EXPECT_EQ(sent.back().recipients, "<Bea@Remote.Test>");
  EXPECT_EQ(testsupport::ReadWholeFile(Mailbox("respond.dat")),
            "<old@remote.test>;" + std::to_string(d - 5) + "\r\n<bad@remote.test>;soon\r\n<ann@remote.test>;" +
                std::to_string(d) + "\r\n<bea@remote.test>;" + std::to_string(d) + "\r\n");
  EXPECT_FALSE(Answer());  // Bea again the same day

  // A respond.dat that cannot be replaced keeps its content; the answer
  // still goes out and no temporary copy stays.
  const std::string before = testsupport::ReadWholeFile(Mailbox("respond.dat"));
  platform::FileSyscallTable().rename = [](const char*, const char*) -> int {
    errno = EIO;
    return -1;
  };
  c.Set(L::kSender, "<new@remote.test>");
  Message("Subject: s\r\n");
  EXPECT_TRUE(Answer());
  platform::ResetFileSyscalls();
  EXPECT_EQ(testsupport::ReadWholeFile(Mailbox("respond.dat")), before);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(Mailbox())) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"respond.dat"});
}

// The flag that answers only mail addressed to the account: the To address
// must have the recipient's domain and one of the aliases.
TEST_F(AutoResponderTest, OnlyMailAddressedToTheAccount) {
  U::kResponderOwnAliases.Set(account.bytes, true);
  struct Case {
    const char* to;
    bool answered;
  } cases[] = {
      {"Joe <joe@example.test>", true}, {"<JO@EXAMPLE.TEST>", true}, {"<joe@other.test>", false},
      {"<list@example.test>", false},   {"", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.to);
    Message(std::string("Subject: s\r\nTo: ") + k.to + "\r\n");
    EXPECT_EQ(Answer(), k.answered);
  }
}

// The answer as a mail reader sees it: from the null sender at the original's
// depth, to the sender; From with the account name (field 61 replaces it),
// "Re: " subject, template directives applied, body lines expanded with
// includes and programs left as text, leading dots doubled.
// The answer goes to an address the message chose (its envelope sender): as
// mail only. An "sms:" address never reaches the text-message gateway with
// the parameters the message wrote. In a Reply-To such a text is no single
// address, and gets no answer at all.
TEST_F(AutoResponderTest, AnAnswerToAnSMSAddressGoesAsMailOnly) {
  Message("Subject: Hello\r\nReply-To: <sms:19005550100?premium=1@far.test>\r\nTo: <joe@example.test>\r\n");
  EXPECT_FALSE(Answer());
  c.Set(L::kSender, "<sms:19005550100?premium=1@far.test>");
  Message("Subject: Hello\r\nTo: <joe@example.test>\r\n");
  ASSERT_TRUE(Answer());
  EXPECT_EQ(sent.back().recipients, "<sms:19005550100?premium=1@far.test>");
  EXPECT_TRUE(sent.back().fromMessage);

  // Through the real delivery: no text message, no instant message.
  std::vector<std::string> notices;
  SetSendSMSNotificationForTest([&](TSMTPConnection&, const std::string& t) { notices.push_back("sms " + t); });
  SetSendIMNotificationForTest(
      [&](TSMTPConnection&, const std::string& t, const std::string&, bool) { notices.push_back("im " + t); });
  SetDeliverMessageForTest(nullptr);
  for (const char* sender : {"<sms:19005550100?premium=1@far.test>", "<xmpp:kim@far.test>"}) {
    c.Set(L::kSender, sender);
    Message("Subject: Hello\r\nTo: <joe@example.test>\r\n");
    EXPECT_TRUE(SendAutoResponseTracked(c, account.bytes, 1, "joe@example.test")) << sender;
  }
  SetSendSMSNotificationForTest(nullptr);
  SetSendIMNotificationForTest(nullptr);
  EXPECT_TRUE(notices.empty()) << notices.front();
}

TEST_F(AutoResponderTest, TheAnswerAsAMailReaderParsesIt) {
  dir.Put("config/example.test/autoresp/away.txt",
          "$$setheader X-Away: yes$\r\n"
          "Hello %%from%%,\r\n"
          ".hidden dot\r\n"
          "%%include " + dir.Lx("config/settings.cfg") + "%%\r\n"
          "%%exec /bin/true%%\r\n"
          "about: %%subject%%\r\n");
  U::kResponderText.Set(account.bytes, "away.txt;");
  Message("Subject: Hello\r\nFrom: Ann <ann@remote.test>\r\nTo: <joe@example.test>\r\n");
  ASSERT_TRUE(Answer());
  const TSent& s = sent.back();
  EXPECT_EQ(s.recipients, "<ann@remote.test>");
  EXPECT_EQ(s.sender, "<>");
  EXPECT_EQ(s.depth, 3);
  dir.Put("answer.eml", s.content);
  EXPECT_EQ(RunPython(R"(
import sys, email
m = email.message_from_bytes(open(sys.argv[1], 'rb').read())
for k in ('From', 'To', 'Subject', 'X-Away'):
    print(k, m[k])
print(m.get_content_type())
print(repr(m.get_payload()))
)",
                      {dir.Lx("answer.eml")}),
            "From Joe Smith <joe@example.test>\n"
            "To <ann@remote.test>\n"
            "Subject Re: Hello\n"
            "X-Away yes\n"
            "text/plain\n"
            "'Hello Ann <ann@remote.test>,\\r\\n..hidden dot\\r\\n%%include " +
                dir.Lx("config/settings.cfg") + "%%\\r\\n%%exec /bin/true%%\\r\\nabout: Hello\\r\\n'\n");
  EXPECT_NE(Logs().find("Reply to <ann@remote.test>"), std::string::npos);

  U::kText1680.Set(account.bytes, "Away Robot <robot@example.test>");
  ASSERT_TRUE(Answer());
  EXPECT_EQ(Header(sent.back().content, "From"), "Away Robot <robot@example.test>");
  EXPECT_TRUE(TempFiles().empty());
}

// A return receipt: to the Return-Receipt-To address, From without field
// 61, the fixed texts and the original's fields as stored.
TEST_F(AutoResponderTest, ReturnReceiptBody) {
  SetMode(0);
  U::kText1680.Set(account.bytes, "Away Robot <robot@example.test>");
  S::kNameText.Set(account.bytes, "");
  Message("Message-Id: <id1@remote.test>\r\nFrom: Ann <ann@remote.test>\r\nTo: joe@example.test\r\n"
          "Subject: =?utf-8?Q?caf=C3=A9?=\r\nDate: Mon, 15 Jun 2026 10:00:00 +0000\r\n"
          "Return-Receipt-To: Ann's receipts <rr@remote.test>\r\n");
  ASSERT_TRUE(Answer("jo@example.test"));
  const TSent& s = sent.back();
  EXPECT_EQ(s.recipients, "<rr@remote.test>");
  EXPECT_EQ(Header(s.content, "From"), "<joe@example.test>");
  EXPECT_EQ(Body(s.content),
            "A message which requested delivery confirmation recently arrived at this server.\r\n\r\n"
            "Note: This Return Receipt only acknowledges that the message was received by the server. There is "
            "no guarantee that the content has been read or understood.\r\n\r\n"
            "Message-Id: <id1@remote.test>\r\nFrom: Ann <ann@remote.test>\r\nTo: joe@example.test\r\n"
            "Subject: =?utf-8?Q?caf=C3=A9?=\r\nDate: Mon, 15 Jun 2026 10:00:00 +0000\r\n\r\n"
            "Message Recipient: jo@example.test\r\n");
}

// The size notice: from the report sender to the envelope sender, whatever
// the responder says; the texts of a user account and of any other; logged.
TEST_F(AutoResponderTest, SizeNotice) {
  SetMode(0);
  Message("Subject: Big one\r\nDate: Mon, 15 Jun 2026 10:00:00 +0000\r\n");
  c.Set(L::kSender, "Ann <ann@remote.test>");
  ASSERT_TRUE(SendAutoResponseTracked(c, account.bytes, 0, "joe@example.test"));
  TSent s = sent.back();
  EXPECT_EQ(s.recipients, "<ann@remote.test>");
  EXPECT_EQ(s.sender, "<>");
  EXPECT_EQ(Header(s.content, "From"), GetReportSender());
  EXPECT_EQ(Header(s.content, "Subject"), "Delivery unsuccessful: Mailbox has exceeded the limit");
  EXPECT_EQ(Body(s.content),
            "\r\nDelivery unsuccessful: Mailbox has exceeded the limit\r\n\r\n"
            "  ----- The following addresses had permanent fatal errors -----\r\n<joe@example.test>\r\n\r\n"
            "The size of this mailbox has exceeded the mailbox limit\r\n\r\n"
            "Subject: Big one\r\nDate: Mon, 15 Jun 2026 10:00:00 +0000\r\n");
  EXPECT_NE(Logs().find("Mailbox size exceeded <joe@example.test>"), std::string::npos);

  TUserSettings list;
  S::kType.Set(list.bytes, kAccountList);
  S::kAliases.Set(list.bytes, "team");
  ASSERT_TRUE(SendAutoResponseTracked(c, list.bytes, 0, "team@other.test"));
  s = sent.back();
  EXPECT_EQ(Header(s.content, "Subject"), "Delivery unsuccessful: The message is too long");
  EXPECT_NE(s.content.find("\r\n<team@other.test>\r\n\r\nThe size of the message exceeded the message size limit"),
            std::string::npos);

  // The common checks hold for the notice too; kinds above 1 send nothing.
  const size_t count = sent.size();
  c.Set(L::kSender, "<>");
  SendAutoResponse(c, account.bytes, 0, "joe@example.test");
  c.Set(L::kSender, "<ann@remote.test>");
  Message("Subject: Big one\r\nPrecedence: bulk\r\n");
  SendAutoResponse(c, account.bytes, 0, "joe@example.test");
  Message("Subject: Big one\r\n");
  SendAutoResponse(c, account.bytes, 2, "joe@example.test");
  EXPECT_EQ(sent.size(), count);
  EXPECT_TRUE(TempFiles().empty());
}

// The size notice quotes the request's Subject and Date, the sender's text:
// decoded line breaks and a "." line in them reach the notice only as SMTP
// data (every break CR LF, a line-start dot doubled).
TEST_F(AutoResponderTest, SizeNoticeQuotesTheSenderTextAsSMTPData) {
  SetMode(0);
  c.Set(L::kSender, "Ann <ann@remote.test>");
  const struct {
    const char* header;
    const char* quoted;
  } cases[] = {
      {"Subject: =?utf-8?q?x=0D=0A.=0D=0AQUIT?=\r\n", "Subject: x\r\n..\r\nQUIT\r\n"},
      {"Subject: =?utf-8?q?x=0D.=0DQUIT?=\r\n", "Subject: x\r\n..\r\nQUIT\r\n"},
      {"Subject: =?utf-8?q?x=0A.y?=\r\n", "Subject: x\r\n..y\r\n"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.header);
    Message(k.header);
    ASSERT_TRUE(SendAutoResponseTracked(c, account.bytes, 0, "joe@example.test"));
    const std::string& content = sent.back().content;
    EXPECT_NE(content.find(k.quoted), std::string::npos) << testsupport::Hex(content);
    EXPECT_EQ(content.find("\r\n.\r\n"), std::string::npos);
  }
}

// The responder file: the recipient's domain, then the alias domain's
// target, then the subdomains.dat mapping; responder.dat in the mailbox for
// an empty name; an absolute name as it stands. A relative name that climbs
// out of its autoresp folder counts as missing (headers only).
TEST_F(AutoResponderTest, ResponderFileSearchAndContainment) {
  TDomainSettings alias;
  TDomainSettings::kDomainType.Set(alias.bytes, 2);
  TDomainSettings::kDomainValue.Set(alias.bytes, "other.test");
  PutRecord("alias.test", alias);
  Install({"example.test", "other.test", "alias.test"});
  dir.Put("config/subdomains.dat", "*.sub.test=other.test\r\n");
  dir.Put("config/example.test/autoresp/own.txt", "own text\r\n");
  dir.Put("config/other.test/autoresp/shared.txt", "shared text\r\n");
  dir.Put("config/other.test/autoresp/sub/in.txt", "inside\r\n");
  dir.Put("config/example.test/autoresp/shared.txt", "first domain wins\r\n");
  dir.Put("mail/example.test/joe/responder.dat", "mailbox text\r\n");
  dir.Put("abs.txt", "absolute text\r\n");
  dir.Put("config/secret.txt", "secret\r\n");
  dir.Put("config/other.test/x.txt", "x\r\n");
  struct Case {
    const char* name;
    const char* recipient;
    const char* body;
  } cases[] = {
      {"own.txt", "joe@example.test", "own text\r\n"},
      {"shared.txt", "joe@example.test", "first domain wins\r\n"},
      {"shared.txt", "joe@alias.test", "shared text\r\n"},
      {"shared.txt", "joe@mail.sub.test", "shared text\r\n"},
      {"own.txt", "joe@alias.test", ""},
      {"", "joe@example.test", "mailbox text\r\n"},
      {"sub\\in.txt", "joe@other.test", "inside\r\n"},
      {"sub/../sub/in.txt", "joe@other.test", "inside\r\n"},
      {"..\\..\\secret.txt", "joe@other.test", ""},
      {"../../secret.txt", "joe@other.test", ""},
      {"sub\\..\\..\\x.txt", "joe@other.test", ""},
      {"missing.txt", "joe@example.test", ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name + std::string(" for ") + k.recipient);
    U::kResponderText.Set(account.bytes, k.name);
    ASSERT_TRUE(Answer(k.recipient));
    EXPECT_EQ(Body(sent.back().content), k.body);
  }
  // An absolute name is read only when it lies in one of the autoresp
  // folders or in the account's own folder; any other is no text, and the
  // log names it once in the process.
  const std::string before = Logs();
  dir.Put("mail/example.test/joe/mine.txt", "mine\r\n");
  const struct {
    std::string name;
    const char* body;
  } absolute[] = {
      {dir.Sys("abs.txt"), ""},
      {dir.Sys("abs.txt"), ""},
      {dir.Sys("config/other.test/autoresp/shared.txt"), ""},
      {dir.Sys("config/example.test/autoresp/own.txt"), "own text\r\n"},
      {dir.Sys("config/EXAMPLE.test/autoresp/sub/../own.txt"), "own text\r\n"},
      {dir.Sys("mail/example.test/joe/mine.txt"), "mine\r\n"},
      {dir.Sys("mail/example.test/joe/../joe/mine.txt"), "mine\r\n"},
      {dir.Sys("mail/example.test/joe/../ann/mine.txt"), ""},
  };
  for (const auto& k : absolute) {
    SCOPED_TRACE(k.name);
    U::kResponderText.Set(account.bytes, k.name);
    ASSERT_TRUE(Answer());
    EXPECT_EQ(Body(sent.back().content), k.body);
  }
  const std::string logged = Logs().substr(before.size());
  const std::string line = "responder file " + dir.Sys("abs.txt") + " lies outside";
  EXPECT_NE(logged.find(line), std::string::npos) << logged;
  EXPECT_EQ(logged.find(line), logged.rfind(line)) << logged;
}

// responder.dat lies in the mailbox folder, which the account's own sessions
// may write: a link planted in its place is never followed, so the answer
// never carries the link's target, in its body or in its header directives.
// A text of one line is read as text, never as the name of another file.
TEST_F(AutoResponderTest, ResponderFileInTheMailboxIsNeverReadThroughALink) {
  Install({"example.test"});
  dir.Put("outside/secret.txt", "$$setsubject root secret$\r\nroot secret\r\n");
  U::kResponderText.Set(account.bytes, "");
  fs::create_symlink(dir.Lx("outside/secret.txt"), Mailbox("responder.dat"));
  ASSERT_TRUE(Answer());
  EXPECT_EQ(sent.back().content.find("root secret"), std::string::npos) << sent.back().content;
  EXPECT_EQ(Body(sent.back().content), "");

  fs::remove(Mailbox("responder.dat"));
  dir.Put("mail/example.test/joe/responder.dat", dir.Sys("outside/secret.txt"));
  ASSERT_TRUE(Answer());
  EXPECT_EQ(sent.back().content.find("root secret"), std::string::npos) << sent.back().content;
  EXPECT_EQ(Body(sent.back().content), dir.Sys("outside/secret.txt") + "\r\n");
}

// Eight threads answering one account in mode 2: every sender is answered
// once and is in respond.dat once; no file with a message name is ever
// created in the mailbox folder.
TEST_F(AutoResponderTest, ConcurrentAnswersLoseNoLine) {
  SetMode(2);
  std::mutex namesMu;
  static std::vector<std::string>* created = nullptr;
  std::vector<std::string> names;
  created = &names;
  static std::mutex* createdMu = nullptr;
  createdMu = &namesMu;
  platform::FileSyscallTable().open = [](const char* path, int flags, unsigned mode) -> int {
    if (flags & O_CREAT) {
      std::lock_guard<std::mutex> g(*createdMu);
      created->push_back(path);
    }
    return ::open(path, flags, mode);
  };
  platform::FileSyscallTable().rename = [](const char* from, const char* to) -> int {
    {
      std::lock_guard<std::mutex> g(*createdMu);
      created->push_back(to);
    }
    return ::rename(from, to);
  };
  constexpr int kThreads = 8, kSenders = 12;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      TSMTPConnection own;
      own.Set(L::kMessageFile, testsupport::MessageFile(dir.Sys("m.eml")));
      for (int i = 0; i < kSenders; ++i) {
        // Every thread also answers the shared senders.
        const std::string sender =
            i % 3 == 0 ? "<shared" + std::to_string(i) + "@remote.test>"
                       : "<s" + std::to_string(t) + "-" + std::to_string(i) + "@remote.test>";
        own.Set(L::kSender, sender);
        SendAutoResponse(own, account.bytes, 1, "joe@example.test");
      }
    });
  }
  for (std::thread& th : threads) th.join();
  platform::ResetFileSyscalls();

  std::multiset<std::string> answered;
  for (const TSent& s : sent) answered.insert(s.recipients);
  std::multiset<std::string> lines;
  const std::string content = testsupport::ReadWholeFile(Mailbox("respond.dat"));
  size_t start = 0;
  while (start < content.size()) {
    const size_t end = content.find("\r\n", start);
    ASSERT_NE(end, std::string::npos);
    lines.insert(content.substr(start, content.find(';', start) - start));
    start = end + 2;
  }
  std::multiset<std::string> expected;
  for (int i = 0; i < kSenders; i += 3) expected.insert("<shared" + std::to_string(i) + "@remote.test>");
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kSenders; ++i)
      if (i % 3 != 0) expected.insert("<s" + std::to_string(t) + "-" + std::to_string(i) + "@remote.test>");
  EXPECT_EQ(answered, expected);
  EXPECT_EQ(lines, expected);
  for (const std::string& name : names)
    if (name.find("/mail/") != std::string::npos) {
      EXPECT_FALSE(IsMessageFileName(name)) << name;
    }
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(Mailbox())) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"respond.dat"});
  EXPECT_TRUE(TempFiles().empty());
}

}  // namespace autoresponder_test
