// Automatic answers on a real installation through tolvane-delivery: two
// members of a list, each with a responder that answers every message, and
// one outside posting (the list's From and Reply-To the list, its envelope
// sender the moderator): each member gets the posting and the other's one
// answer, and no answer is answered again. Then the table of the judge
// (every spelling of the fields that forbid an answer), of each answerer
// against the messages it must not answer, and of the mark each maker
// writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/AccountRecord.h"
#include "core/CommandUnit.h"
#include "core/StructureUnit.h"
#include "delivery/lists/ListThread.h"
#include "delivery/DeliveryToolSupport.h"
#include "support/AccountTestSupport.h"
#include "support/TestSupport.h"
#include "support/ToolSupport.h"

namespace delivery_tool_automatic_answers_test {

namespace fs = std::filesystem;
using deliverytest::LinuxForm;
using testsupport::ReadWholeFile;
using testsupport::ToolResult;
using LS = TUserSettings::List;
using UL = TUserSettings::User;
using Strings = std::vector<std::string>;

class DeliveryToolAutomaticAnswers : public deliverytest::DeliveryToolTest {
protected:
  void SetUp() override {
    DeliveryToolTest::SetUp();
    mailRoot_ = LinuxForm(GetText(23));
  }
  void TearDown() override {
    WaitForListThreads();
    DeliveryToolTest::TearDown();
  }
  // A user of local.test whose responder answers every message (mode 1).
  void AddResponder(const std::string& alias) {
    TUserSettings u = accounttest::User(alias, "Secret7");
    UL::kResponder.Set(u.bytes, uint8_t(1));
    ASSERT_GE(AddUser("local.test", u.bytes.data(), int32_t(kUserSettingsSize)), 0);
    fs::create_directories(mailRoot_ + "local.test/" + alias);
    std::ofstream(mailRoot_ + "local.test/" + alias + "/responder.dat", std::ios::binary)
        << "Away from " << alias << ".\r\n";
  }
  // The message files of an account's mailbox, read.
  Strings Mailbox(const std::string& alias) const {
    Strings out;
    for (const std::string& f : deliverytest::StoredMessages(mailRoot_ + "local.test/" + alias))
      out.push_back(ReadWholeFile(f));
    return out;
  }
  std::string mailRoot_;
  testsupport::TempDir work{"tolvane-dtool-autoanswers"};
};

// The loop of two responders through a list ends: one posting from outside
// leaves in each member's mailbox the posting and the other member's one
// answer; nothing is left to deliver.
TEST_F(DeliveryToolAutomaticAnswers, TwoRespondersOnAListAnswerThePostingOnce) {
  AddResponder("ann");
  AddResponder("bob");
  install_.Put("team.txt", "ann@local.test\r\nbob@local.test\r\n");
  TUserSettings list = accounttest::OfType(kAccountList, "team");
  LS::kMemberFile.Set(list.bytes, install_.Sys("team.txt"));
  LS::kModerator.Set(list.bytes, "owner@remote.test");
  LS::kFixedSenderMode.Set(list.bytes, uint8_t(2));
  LS::kFixedSender.Set(list.bytes, "team@local.test|team@local.test");
  LS::kEnvelopeSender.Set(list.bytes, uint8_t(2));
  ASSERT_GE(AddUser("local.test", list.bytes.data(), int32_t(kUserSettingsSize)), 0);

  work.Put("post.eml", "From: Out <out@remote.test>\r\nTo: team@local.test\r\nSubject: Hello\r\n\r\nHi all\r\n");
  // The posting comes deep in its nesting (as after a few forwards), so a
  // loop of answers ends at the nesting limit, many messages later, rather
  // than never: the count shows it either way.
  ToolResult t = Run({"--ctx", "file=" + work.Sys("post.eml"), "--ctx", "sender=<out@remote.test>", "--ctx",
                      "rcpts=<team@local.test>;", "--ctx", "depth=16", "spool"});
  ASSERT_EQ(t.code, 0) << t.err;
  // One drain delivers the posting and every answer it draws; a second
  // finds nothing left.
  for (int round = 0; round < 2; ++round) {
    t = Run({"drain", "--direct"});
    ASSERT_EQ(t.code, 0) << t.err;
  }
  EXPECT_TRUE(deliverytest::WaitingEntries().empty());
  for (const char* member : {"ann", "bob"}) {
    SCOPED_TRACE(member);
    const Strings stored = Mailbox(member);
    // The posting, and one answer of each member sent on by the list with
    // the mark kept: no answer is answered.
    ASSERT_EQ(stored.size(), 3u);
    int postings = 0, fromAnn = 0, fromBob = 0;
    for (const std::string& m : stored) {
      const bool marked = m.rfind("Auto-Submitted: auto-replied\r\n", 0) == 0;
      if (!marked && m.find("\r\n\r\nHi all\r\n") != std::string::npos) ++postings;
      if (marked && m.find("Away from ann.") != std::string::npos) ++fromAnn;
      if (marked && m.find("Away from bob.") != std::string::npos) ++fromBob;
    }
    EXPECT_EQ(postings, 1);
    EXPECT_EQ(fromAnn, 1);
    EXPECT_EQ(fromBob, 1);
  }
}

// Two installations' responders through the outgoing queue: a first
// message from outside gets its answer, queued for the remote sender with
// its mark first; that answer, arriving as it left at a responder of
// another installation, is stored and not answered.
TEST_F(DeliveryToolAutomaticAnswers, AnAnswerLeavesMarkedAndIsNotAnsweredElsewhere) {
  AddResponder("ann");
  AddResponder("bob");
  work.Put("first.eml", "From: Out <out@remote.test>\r\nTo: ann@local.test\r\nSubject: Hello\r\n\r\nHi\r\n");
  ToolResult t = Run({"--ctx", "file=" + work.Sys("first.eml"), "--ctx", "sender=<out@remote.test>", "--ctx",
                      "rcpts=<ann@local.test>;", "spool"});
  ASSERT_EQ(t.code, 0) << t.err;
  ASSERT_EQ((t = Run({"drain"})).code, 0) << t.err;
  ASSERT_EQ(Mailbox("ann").size(), 1u);
  const Strings queued = deliverytest::QueuedMessages();
  ASSERT_EQ(queued.size(), 1u);
  // The queue's own lines come first; the message, as the peer gets it,
  // after them.
  const std::string entry = ReadWholeFile(queued[0]);
  size_t at = 0;
  for (;;) {
    const std::string name = entry.substr(at, entry.find(':', at) - at);
    if (name != "MsgID" && name != "From" && name != "To" && name != "Flags") break;
    at = entry.find("\r\n", at) + 2;
  }
  const std::string answer = entry.substr(at);
  EXPECT_EQ(answer.rfind("Auto-Submitted: auto-replied\r\n", 0), 0u) << entry;
  EXPECT_NE(answer.find("Away from ann."), std::string::npos) << answer;

  work.Put("answer.eml", answer);
  t = Run({"--ctx", "file=" + work.Sys("answer.eml"), "--ctx", "sender=<ann@local.test>", "--ctx",
           "rcpts=<bob@local.test>;", "spool"});
  ASSERT_EQ(t.code, 0) << t.err;
  ASSERT_EQ((t = Run({"drain"})).code, 0) << t.err;
  EXPECT_EQ(Mailbox("bob").size(), 1u);
  EXPECT_EQ(Mailbox("ann").size(), 1u);
  EXPECT_EQ(deliverytest::QueuedMessages().size(), 1u);
}

// The judge, as every answerer asks it: the fields that forbid an automatic
// answer read by their grammar (case, comments, parameters, folding, a
// blank before the colon), "no" the one value that allows one, and the
// null sender.
TEST_F(DeliveryToolAutomaticAnswers, TheJudgeReadsTheFieldsByTheirGrammar) {
  std::string longHead, longLine = "X-Long: " + std::string(70000, 'y') + "\r\n";
  for (int i = 0; i < 2100; ++i) longHead += "X-Pad-" + std::to_string(i) + ": padding\r\n";
  const struct {
    std::string head;
    bool answered;
  } rows[] = {
      {"Subject: plain\r\n", true},
      {"Auto-Submitted: auto-replied\r\n", false},
      {"AUTO-SUBMITTED: Auto-Generated\r\n", false},
      {"Auto-Submitted: auto-notified; owner-email=\"x@remote.test\"\r\n", false},
      {"Auto-Submitted: (sent by a robot) auto-replied\r\n", false},
      {"Auto-Submitted:auto-replied\r\n", false},
      {"Auto-Submitted : auto-replied\r\n", false},
      {"Auto-Submitted:\r\n auto-generated\r\n", false},
      {"Auto-Submitted: something-new\r\n", false},
      {"Auto-Submitted: \"no\"\r\n", false},  // a quoted string is no keyword
      {"Auto-Submitted:\r\n", false},
      {"Auto-Submitted: no\r\n", true},
      {"Auto-Submitted: No (sent by a person)\r\n", true},
      {"auto-submitted: NO ; x=1\r\n", true},
      // Any occurrence but "no" forbids it: readers differ on a repeated one.
      {"Auto-Submitted: no\r\nAuto-Submitted: auto-replied\r\n", false},
      // A value that strays from the grammar is not "no", whatever it starts
      // with: a reader that takes it whole sees another value.
      {"Auto-Submitted: no, auto-replied\r\n", false},
      {"Auto-Submitted: no auto-replied\r\n", false},
      {"Auto-Submitted: no;auto-replied\r\n", false},
      {"Auto-Submitted: no (unclosed\r\n", false},
      {std::string("Auto-Submitted: no") + '\0' + "auto-replied\r\n", false},
      {"Auto-Submitted: no\xa0\r\n", false},
      {"Auto-Submitted: =?utf-8?q?no?=\r\n", false},
      {"Auto-Submitted: =?utf-8?q?auto-replied?=\r\n", false},
      // Line ends as readers end them: CR alone, LF alone.
      {"Subject: s\rAuto-Submitted: auto-replied\r", false},
      {"Subject: s\nAuto-Submitted: auto-replied\n", false},
      // A field after what the reader's limits take is one other readers see.
      {longHead + "Auto-Submitted: auto-replied\r\n", false},
      {longLine + "List-Id: <team.remote.test>\r\n", false},
      {longHead, false},
      {"List-Id: Team <team.local.test>\r\n", false},
      {"list-unsubscribe: <mailto:team-leave@local.test>\r\n", false},
      {"List-Post: <mailto:team@local.test>\r\n", false},
      {"List-Help:\r\n\t<mailto:team-help@local.test>\r\n", false},
      {"Precedence: bulk\r\n", false},
      {"Precedence: LIST\r\n", false},
      {"Precedence: (old style) junk\r\n", false},
      {"Precedence: first-class\r\n", true},
      // Precedence is no structured field: its word counts wherever it stands.
      {"Precedence: \"bulk\"\r\n", false},
      {"Precedence: =?us-ascii?q?list?=\r\n", false},
      {"Precedence: special-delivery, junk\r\n", false},
      {"X-List-Id: team\r\nX-Precedence: bulk\r\n", true},
      // What follows the head is body, however it looks.
      {"Subject: s\r\n\r\nAuto-Submitted: auto-replied\r\nList-Id: x\r\n", true},
  };
  std::vector<std::string> files;
  std::string expected;
  int n = 0;
  for (const auto& row : rows) {
    const std::string name = "judge" + std::to_string(++n) + ".eml";
    const std::string& text = row.head;
    work.Put(name, "From: Ann <ann@remote.test>\r\n" + text + (text.find("\r\n\r\n") == std::string::npos ? "\r\n" : "") +
                       "body\r\n");
    files.push_back(work.Sys(name));
    expected += row.answered ? "answer\n" : "refused\n";
  }
  std::vector<std::string> args = {"--ctx", "sender=<ann@remote.test>", "auto-answer"};
  args.insert(args.end(), files.begin(), files.end());
  ToolResult t = Run(args);
  ASSERT_EQ(t.code, 0) << t.err;
  std::string verdicts;
  for (size_t at = 0; at < t.out.size();) {
    const size_t end = t.out.find('\n', at);
    verdicts += t.out.compare(at, 6, "answer") == 0 ? "answer\n" : "refused\n";
    at = end == std::string::npos ? t.out.size() : end + 1;
  }
  EXPECT_EQ(verdicts, expected) << t.out;

  // The plain message from the null sender, in any form: blanks and
  // comments around it are no address.
  for (const char* sender : {"<>", "", "<> (bounce)", " < > ", "(mailer-daemon)<>", "<>\t"}) {
    t = Run({"--ctx", std::string("sender=") + sender, "auto-answer", files[0]});
    EXPECT_EQ(t.out, "refused: a message from the null sender\n") << sender;
  }
}

// Each answerer against the messages it must not answer, through the
// routine that makes its answer: the responder, the size notice to the
// sender, and a system message to the sender (a content filter's RESPOND,
// a SEND to the sender). What goes carries "Auto-Submitted: auto-replied"
// as its first field; a system message to another address is a notice and
// goes whatever the message carries, marked "auto-generated".
TEST_F(DeliveryToolAutomaticAnswers, AnswerersRefuseAutomaticAndListMessages) {
  AddJoe([](TUserSettings& joe) { UL::kResponder.Set(joe.bytes, uint8_t(1)); });
  fs::create_directories(mailRoot_ + "local.test/joe");
  std::ofstream(mailRoot_ + "local.test/joe/responder.dat", std::ios::binary) << "Away.\r\n";
  const struct {
    const char* what;
    const char* head;
    const char* sender;
    bool answered;
  } rows[] = {
      {"plain", "", "<ann@remote.test>", true},
      {"Auto-Submitted no", "Auto-Submitted: No (a person)\r\n", "<ann@remote.test>", true},
      {"Auto-Submitted", "Auto-Submitted: auto-generated\r\n", "<ann@remote.test>", false},
      {"List-Id", "List-Id: <team.remote.test>\r\n", "<ann@remote.test>", false},
      {"List-Unsubscribe", "List-Unsubscribe: <mailto:leave@remote.test>\r\n", "<ann@remote.test>", false},
      {"Precedence bulk", "Precedence: bulk\r\n", "<ann@remote.test>", false},
      {"Precedence list", "Precedence: list\r\n", "<ann@remote.test>", false},
      {"Precedence junk", "Precedence: junk\r\n", "<ann@remote.test>", false},
      {"null sender", "", "<>", false},
  };
  const struct {
    const char* what;
    std::vector<std::string> command;
    const char* mark;  // of what goes, whatever the row
    bool alwaysGoes;   // a notice to another address: not an answer
  } answerers[] = {
      {"responder", {"respond", "joe@local.test", "1"}, "auto-replied", false},
      {"size notice", {"respond", "joe@local.test", "0"}, "auto-replied", false},
      {"system message to the sender",
       {"system-message", "robot@local.test", "%%sender%%", "Re: %%subject%%", "text"},
       "auto-replied",
       false},
      {"system message to another address",
       {"system-message", "robot@local.test", "postmaster@local.test", "About %%subject%%", "text"},
       "auto-generated",
       true},
  };
  int n = 0;
  for (const auto& a : answerers) {
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(a.what) + ": " + row.what);
      const std::string name = "case" + std::to_string(++n);
      work.Put(name + ".eml", "From: Ann <ann@remote.test>\r\nSubject: Lunch\r\n" + std::string(row.head) +
                                  "\r\nbody\r\n");
      fs::create_directories(work.Lx(name));
      std::vector<std::string> args = {"--capture", work.Lx(name), "--ctx", "file=" + work.Sys(name + ".eml"),
                                       "--ctx", std::string("sender=") + row.sender};
      args.insert(args.end(), a.command.begin(), a.command.end());
      const ToolResult t = Run(args);
      ASSERT_EQ(t.code, 0) << t.err;
      // What was handed to delivery: the captured file, or the message the
      // system-message command prints.
      std::string sent = ReadWholeFile(work.Lx(name + "/1.eml"));
      if (sent.empty() && t.out.rfind("delivered to=", 0) == 0) sent = t.out.substr(t.out.find('\n') + 1);
      const bool goes = row.answered || a.alwaysGoes;
      EXPECT_EQ(!sent.empty(), goes) << t.out << t.err;
      if (goes) {
        EXPECT_EQ(sent.rfind(std::string("Auto-Submitted: ") + a.mark + "\r\n", 0), 0u) << sent;
      }
    }
  }
}

// The mark of a report the sender asked for (a success notification):
// "auto-replied", and sent whatever the message carries, as delivery status
// notifications are.
TEST_F(DeliveryToolAutomaticAnswers, ASuccessReportIsMarkedAndSent) {
  work.Put("orig.eml", "From: a@local.test\r\nList-Id: <team.local.test>\r\nSubject: Hello\r\n\r\nbody\r\n");
  const ToolResult t = Run({"--ctx", "file=" + work.Sys("orig.eml"), "--ctx", "sender=<a@local.test>", "--ctx",
                            "rcpts=<r1@x.test>;", "success-report", "<r1@x.test>"});
  ASSERT_EQ(t.code, 0) << t.err;
  const size_t body = t.out.find("\n\n");
  ASSERT_NE(body, std::string::npos) << t.out;
  EXPECT_EQ(t.out.rfind("recipients=<a@local.test>\n", 0), 0u) << t.out;
  EXPECT_EQ(t.out.compare(body + 2, 30, "Auto-Submitted: auto-replied\r\n"), 0) << t.out;
}

}  // namespace delivery_tool_automatic_answers_test
