// The copies and messages the filter stages make through the neighbour
// hooks (a rule's forward copy, a content filter's copy, a virus notice, a
// spam challenge) for two local recipients, one of whose mailbox folders is
// a file (as a full disk leaves it): the other gets the message, the failed
// one waits in the incoming queue with its try counted, never dropped.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/AccountUnit.h"
#include "core/CommandUnit.h"
#include "core/NeighbourHooks.h"
#include "core/StructureUnit.h"
#include "delivery/DeliveryTestSupport.h"
#include "delivery/context/SMTPUnit.h"
#include "delivery/queue/IncomingQueue.h"
#include "foundation/MimeUnit.h"
#include "support/AccountTestSupport.h"
#include "support/TestSupport.h"
#include "support/MessageFileNames.h"

namespace made_copies_test {

namespace fs = std::filesystem;
using L = TSMTPConnectionLayout;
using Strings = std::vector<std::string>;

// The phrase "the text" in the body is what Stored looks for. Each maker below sends either this
// message or a text of its own with the same phrase, so one count serves all the cases.
constexpr char kMessage[] = "From: Bob <bob@remote.test>\r\nTo: joe@example.test\r\nSubject: s\r\n\r\nthe text\r\n";
// joe, whose folder is blocked, comes first, so a store that gave up at the first failure would
// also leave carol without her copy.
constexpr char kRecipients[] = "<joe@example.test>;<carol@example.test>;";

class MadeCopies : public deliverytest::InstallationTest {
protected:
  void SetUp() override {
    InstallationTest::SetUp();
    // Each mailbox path is relative and in backslash form; joe's "example.test\joe\" is the folder
    // mail/example.test/joe that the test blocks and counts.
    for (const char* alias : {"joe", "carol"}) {
      TUserSettings u = accounttest::User(alias);
      TUserSettings::User::kMailboxPath.Set(u.bytes, std::string("example.test\\") + alias + "\\");
      int32_t index = -1;
      ASSERT_TRUE(SaveAccount("example.test", u.bytes, index));
    }
    dir.Put("in/msg.eml", kMessage);
    c_.Set(L::kMessageFile, testsupport::MessageFile(dir.Sys("in/msg.eml")));
    c_.Set(L::kSender, "<bob@remote.test>");
    c_.Set(L::kMessageId, "ABC12345");
    // The message itself is for joe alone. The copies take their recipients from kRecipients, so
    // carol can only get one through the hook under test.
    SetMessageRecipients(c_, "<joe@example.test>", false);
    SetQueueRetryTriesForTest(72);
  }
  void TearDown() override {
    // The number of tries is set outside the fixture's own members, so it is put back here and
    // does not carry over into later tests.
    SetQueueRetryTriesForTest(0);
    ResetConnection(c_, true);
    InstallationTest::TearDown();
  }

  // Messages in an account's mailbox folder that hold the text.
  size_t Stored(const std::string& alias) const {
    size_t n = 0;
    std::error_code ec;
    // With the error code given, a missing folder or a file in its place yields an empty range
    // instead of an exception, and the count is 0.
    for (const auto& e : fs::directory_iterator(dir.Lx("mail/example.test/" + alias), ec))
      if (e.is_regular_file() && testsupport::ReadWholeFile(e.path().string()).find("the text") != std::string::npos)
        ++n;
    return n;
  }
  TSMTPConnection c_;
};

TEST_F(MadeCopies, AFailedStoreWaitsInTheQueue) {
  struct Case {
    const char* what;
    std::function<void(uint8_t* image, const std::string& file)> make;  // file: a copy of the message
  } const cases[] = {
      {"a rule's forward copy",
       [](uint8_t* image, const std::string&) {
         // A null text forwards the message of the connection; the next case passes a text to send
         // instead. The hooks' results are dropped because the mailbox folders and the queue are
         // what is judged.
         static_cast<void>(NeighbourHooks().ForwardRuleCopy(image, kRecipients, nullptr));
       }},
      {"a rule's message text",
       [](uint8_t* image, const std::string&) {
         const SMTPData text = SMTPDataText("Subject: s\r\n\r\nthe text\r\n", true);
         static_cast<void>(NeighbourHooks().ForwardRuleCopy(image, kRecipients, &text));
       }},
      {"a content filter's copy",
       [](uint8_t* image, const std::string&) {
         static_cast<void>(NeighbourHooks().DeliverContextCopy(image, kRecipients, false));
       }},
      {"a virus notice",
       [](uint8_t* image, const std::string& file) {
         static_cast<void>(NeighbourHooks().DeliverFileAsNewMessage("<>", testsupport::MessageFile(file), "ABC12345", 0,
                                                                    kRecipients, true, image));
       }},
      {"a spam challenge",
       [](uint8_t* image, const std::string&) {
         static_cast<void>(NeighbourHooks().SendGeneratedMessage("<>", "postmaster@example.test", "joe@example.test", "s",
                                               SMTPDataText("\r\nthe text\r\n", true), kRecipients, 0, image));
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // Clears what the case before left in the queue and both mailboxes, so the exact counts below
    // belong to this case alone.
    for (const char* folder : {"mail/_incoming", "mail/example.test/joe", "mail/example.test/carol"})
      fs::remove_all(dir.Lx(folder));
    // A regular file at the folder's path means no message file can be created beneath it,
    // whatever account runs the test.
    dir.Put("mail/example.test/joe", "not a folder");
    dir.Put("in/notice.eml", kMessage);
    k.make(c_.bytes.data(), dir.Sys("in/notice.eml"));
    fs::remove(dir.Lx("mail/example.test/joe"));
    EXPECT_EQ(Stored("carol"), 1u);
    EXPECT_EQ(Stored("joe"), 0u);
    // The entry reads as recipients, then failed tries. carol is not in it, so a later try cannot
    // bring her a second copy.
    EXPECT_EQ(deliverytest::WaitingEntries(), Strings{"<joe@example.test>; 1"}) << "joe's copy waits, its try counted";
    // All cases share one connection and one message file, so a maker must leave both as it found
    // them.
    EXPECT_FALSE(c_.keptWhole);
    EXPECT_EQ(testsupport::ReadWholeFile(dir.Lx("in/msg.eml")), kMessage);
  }
}

}  // namespace made_copies_test
