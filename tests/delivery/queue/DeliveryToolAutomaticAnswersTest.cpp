// Automatic answers on a real installation through tolvane-delivery: two
// members of a list, each with a responder that answers every message, and
// one outside posting (the list's From and Reply-To the list, its envelope
// sender the moderator): each member gets the posting and the other's one
// answer, and no answer is answered again.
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

}  // namespace delivery_tool_automatic_answers_test
