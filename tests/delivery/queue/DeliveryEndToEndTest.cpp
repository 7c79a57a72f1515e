// Delivery from end to end with every routine real: recipient processing,
// the account handlers, storage, forwarding, the outgoing queue, success
// reports and the autoresponder, on an installation with a POP3-layout user
// (joe) and an IMAP-layout user with two aliases (ann, anna).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/AccountRecord.h"
#include "core/AccountUnit.h"
#include "core/PipeUnit.h"
#include "core/StructureUnit.h"
#include "delivery/DeliveryTestSupport.h"
#include "delivery/context/SMTPUnit.h"
#include "delivery/queue/MessageDelivery.h"
#include "support/AccountTestSupport.h"
#include "support/TestSupport.h"
#include "support/MessageFileNames.h"

namespace delivery_end_to_end_test {

namespace fs = std::filesystem;
using deliverytest::LinuxForm;
using testsupport::ReadWholeFile;
using CL = TSMTPConnectionLayout;
using UL = TUserSettings::User;

constexpr char kMessage[] = "From: Joe <joe@example.test>\r\nTo: ann@example.test\r\nSubject: hi\r\n\r\nbody\r\n";

class DeliveryEndToEnd : public deliverytest::InstallationTest {
protected:
  void SetUp() override {
    InstallationTest::SetUp();
    oldTimeout_ = SetServicePipeTimeoutForTest(2000);
    joe_ = AddUser("joe", 0, joeIndex_);
    ann_ = AddUser("ann;anna", 2, annIndex_);
    NewMessage("<joe@example.test>");
  }
  void TearDown() override {
    ResetConnection(c, true);
    SetServicePipeTimeoutForTest(oldTimeout_);
    InstallationTest::TearDown();
  }

  TUserSettings AddUser(const std::string& aliases, uint8_t mailboxType, int32_t& index) {
    const std::string first = aliases.substr(0, aliases.find(';'));
    TUserSettings u = accounttest::User(aliases, "pw", first);
    UL::kMailboxPath.Set(u.bytes, "example.test\\" + first + "\\");
    UL::kMailboxType.Set(u.bytes, mailboxType);
    index = -1;
    Save(u, index);
    return u;
  }
  // Saves a new account (index -1) or the one at index.
  void Save(TUserSettings& u, int32_t& index) { EXPECT_TRUE(SaveAccount("example.test", u.bytes, index)); }
  void NewMessage(const std::string& sender) {
    ResetConnection(c, true);
    dir.Put("in/msg.eml", kMessage);
    c.Set(CL::kMessageFile, testsupport::MessageFile(dir.Sys("in/msg.eml")));
    c.Set(CL::kSender, sender);
    c.Set(CL::kMessageSize, int32_t(sizeof(kMessage) - 1));
  }

  // The message files below a folder of the mail root (relative, "/" form).
  std::vector<std::string> Messages(const std::string& rel) const {
    return deliverytest::StoredMessages(dir.Lx("mail/" + rel));
  }
  static std::vector<std::string> Queued() { return deliverytest::QueuedMessages(); }
  // Nothing but the files a test put there stays in the temporary folder.
  void ExpectTemporaryFolderEmpty() const {
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(dir.Lx("temp"), ec))
      ADD_FAILURE() << "left behind: " << e.path();
  }

  TSMTPConnection c;
  TUserSettings joe_, ann_;
  int32_t joeIndex_ = -1, annIndex_ = -1;
  int32_t oldTimeout_ = 0;
};

// A local and a remote recipient: the mailbox file and the queue file, the
// message file kept, no temporary file left.
TEST_F(DeliveryEndToEnd, LocalAndRemoteRecipients) {
  EXPECT_TRUE(DeliverMessage(c, "ann@example.test;x@far.test", false, true));
  const std::vector<std::string> stored = Messages("example.test/ann/inbox");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(ReadWholeFile(stored[0]), kMessage);
  const std::vector<std::string> queued = Queued();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_NE(ReadWholeFile(queued[0]).find("To: <x@far.test>\r\n"), std::string::npos);
  EXPECT_EQ(ReadWholeFile(dir.Lx("in/msg.eml")), kMessage);
  ExpectTemporaryFolderEmpty();
}

// Two aliases of one account with the loop guard on store one copy.
TEST_F(DeliveryEndToEnd, TwoAliasesOfOneAccountStoreOnce) {
  ASSERT_TRUE(SetConfigFromText(194, "1"));
  EXPECT_TRUE(DeliverMessage(c, "ann@example.test;anna@example.test", false, true));
  EXPECT_EQ(Messages("example.test/ann/inbox").size(), 1u);
}

// NOTIFY=SUCCESS for a stored recipient: the success report reaches the
// local sender's mailbox; none for a recipient whose store failed.
TEST_F(DeliveryEndToEnd, SuccessReportOnlyForAStoredRecipient) {
  SetMessageRecipients(c, "ann@example.test", false);
  SetRecipientAttribute(c, 0, afNotify, std::string("success"));
  EXPECT_TRUE(ProcessRecipients(c, false, true, "", true));
  const std::vector<std::string> reports = Messages("example.test/joe");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(ReadWholeFile(reports[0]).find("multipart/report"), std::string::npos);

  // A store that cannot be written (the mailbox folder is a file): false,
  // and no report.
  fs::remove(reports[0]);
  fs::remove_all(dir.Lx("mail/example.test/ann"));
  dir.Put("mail/example.test/ann", "not a folder");
  NewMessage("<joe@example.test>");
  SetMessageRecipients(c, "ann@example.test", false);
  SetRecipientAttribute(c, 0, afNotify, std::string("success"));
  EXPECT_FALSE(ProcessRecipients(c, false, true, "", true));
  EXPECT_TRUE(Messages("example.test/joe").empty());
}

// The responder of a user answers a stored message; the answer, from "<>",
// lands in the local sender's mailbox, and an answer to it is not answered.
TEST_F(DeliveryEndToEnd, ResponderAnswersIntoTheSendersMailbox) {
  UL::kResponder.Set(ann_.bytes, uint8_t(1));
  Save(ann_, annIndex_);
  dir.Put("mail/example.test/ann/responder.dat", "Away until Monday.\r\n");
  EXPECT_TRUE(DeliverMessage(c, "ann@example.test", false, true));
  const std::vector<std::string> answers = Messages("example.test/joe");
  ASSERT_EQ(answers.size(), 1u);
  const std::string answer = ReadWholeFile(answers[0]);
  EXPECT_NE(answer.find("Subject: Re: hi\r\n"), std::string::npos) << answer;
  EXPECT_NE(answer.find("Away until Monday."), std::string::npos) << answer;

  // The answer itself, delivered from "<>" to ann, gets no answer.
  NewMessage("<>");
  EXPECT_TRUE(DeliverMessage(c, "ann@example.test", false, true));
  EXPECT_EQ(Messages("example.test/joe").size(), 1u);
  ExpectTemporaryFolderEmpty();
}

// An unknown recipient of a local domain goes to the server's catch-all.
TEST_F(DeliveryEndToEnd, CatchAllTakesAnUnknownRecipient) {
  ASSERT_TRUE(SetConfigFromText(106, "joe@example.test"));
  EXPECT_TRUE(DeliverMessage(c, "nobody@example.test", false, true));
  EXPECT_EQ(Messages("example.test/joe").size(), 1u);
}

// Redirect-only: nothing stored; the redirect list queued with the
// original sender, the forward list with "<>".
TEST_F(DeliveryEndToEnd, RedirectAndForwardLists) {
  UL::kRedirect.Set(ann_.bytes, true);
  UL::kRedirectAddress.Set(ann_.bytes, "r@far.test");
  UL::kForwardTo.Set(ann_.bytes, "f@far.test");
  Save(ann_, annIndex_);
  EXPECT_TRUE(DeliverMessage(c, "ann@example.test", false, true));
  EXPECT_TRUE(Messages("example.test/ann/inbox").empty());
  std::vector<std::string> envelopes;
  for (const std::string& f : Queued()) {
    const std::string text = ReadWholeFile(f);
    envelopes.push_back(text.substr(text.find("From: "), text.find("\r\n", text.find("To: ")) - text.find("From: ")));
  }
  std::sort(envelopes.begin(), envelopes.end());
  EXPECT_EQ(envelopes, (std::vector<std::string>{"From: <>\r\nTo: <f@far.test>",
                                                 "From: <joe@example.test>\r\nTo: <r@far.test>"}));
}

}  // namespace delivery_end_to_end_test
