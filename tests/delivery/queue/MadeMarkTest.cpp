// The door of made messages in process, through the hooks the filter
// stages call: a rule's own message, a rule's forward, a virus notice, a
// spam challenge and a content filter's copy, each made from a message that
// carries a list field and from one that carries none. What goes to an
// address the message names as its sender answers it and does not go when
// the message must not be answered; what goes elsewhere is a notice; every
// message of a file of its own carries its mark first; a copy sent on as
// it stands keeps the message's own fields; a made file that is refused or
// marked leaves nothing behind.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/NeighbourHooks.h"
#include "core/StructureUnit.h"
#include "delivery/DeliveryTestSupport.h"
#include "delivery/context/SMTPUnit.h"
#include "delivery/queue/MessageDelivery.h"
#include "foundation/FileUnit.h"
#include "foundation/MimeUnit.h"
#include "support/MessageFileNames.h"
#include "support/TestSupport.h"

namespace made_mark_test {

using L = TSMTPConnectionLayout;

struct TSent {
  std::string recipients, content;
};

class MadeMark : public deliverytest::InstallationTest {
protected:
  void SetUp() override {
    InstallationTest::SetUp();
    SetDeliverMessageForTest([this](TSMTPConnection& m, const std::string& recipients, bool deleteAfter, bool) {
      TSent s{recipients, ""};
      TryLoadFileToString(testsupport::PathText(m.Get(L::kMessageFile)), s.content);
      if (deleteAfter) platform::DeleteFile(testsupport::PathText(m.Get(L::kMessageFile)), false);
      sent.push_back(s);
      return true;
    });
  }
  void TearDown() override {
    ResetConnection(c, true);
    InstallationTest::TearDown();
  }
  // The message the copies are made from, from bob, with head.
  void Message(const std::string& head) {
    dir.Put("in/msg.eml", "From: Bob <bob@remote.test>\r\nSubject: s\r\n" + head + "\r\nthe text\r\n");
    c.Set(L::kMessageFile, testsupport::MessageFile(dir.Sys("in/msg.eml")));
    c.Set(L::kSender, "<bob@remote.test>");
    c.Set(L::kMessageId, "ABC12345");
  }
  TSMTPConnection c;
  std::vector<TSent> sent;
};

TEST_F(MadeMark, AnswersAreJudgedNoticesMarkedCopiesKept) {
  using Make = std::function<void(uint8_t* image, const std::string& to)>;
  const struct {
    const char* what;
    Make make;
    bool sentOn;  // the message itself goes on: no mark of its own
    bool answer;  // an answer whomever it goes to
  } makers[] = {
      {"a rule's message",
       [](uint8_t* image, const std::string& to) {
         const SMTPData text = SMTPDataText("Subject: noted\r\n\r\nnoted\r\n", true);
         static_cast<void>(NeighbourHooks().ForwardRuleCopy(image, to, &text));
       },
       false, false},
      {"a rule's forward",
       [](uint8_t* image, const std::string& to) {
         static_cast<void>(NeighbourHooks().ForwardRuleCopy(image, to, nullptr));
       },
       true, false},
      {"a content filter's copy",
       [](uint8_t* image, const std::string& to) {
         static_cast<void>(NeighbourHooks().DeliverContextCopy(image, to, false));
       },
       true, false},
      {"a virus notice",
       [this](uint8_t* image, const std::string& to) {
         dir.Put("in/notice.eml", "Subject: virus\r\n\r\nthe notice\r\n");
         static_cast<void>(NeighbourHooks().DeliverFileAsNewMessage(
             "<>", testsupport::MessageFile(dir.Sys("in/notice.eml")), "ABC12345", 0, to, true, image));
       },
       false, false},
      {"a spam challenge",
       [](uint8_t* image, const std::string& to) {
         static_cast<void>(NeighbourHooks().SendGeneratedMessage("<>", "postmaster@example.test", to, "s",
                                                                 SMTPDataText("\r\nconfirm\r\n", true), to, 0, image));
       },
       false, true},
  };
  const struct {
    const char* head;
    const char* to;
    const char* mark;  // what goes carries first; nullptr: nothing goes
    const char* goes = nullptr;  // the recipients it goes to, when not to
  } rows[] = {
      {"", "<bob@remote.test>", "auto-replied"},
      {"", "<audit@example.test>", "auto-generated"},
      {"List-Id: <news.remote.test>\r\n", "<bob@remote.test>", nullptr},
      {"Precedence: bulk\r\n", "<BOB@Remote.Test>", nullptr},
      {"Auto-Submitted: auto-replied\r\n", "<bob@remote.test>", nullptr},
      // A notice to another address goes, whatever the message carries.
      {"List-Id: <news.remote.test>\r\n", "<audit@example.test>", "auto-generated"},
      // A notice to the sender and another address: the answer is refused,
      // the other address gets its notice; with a message that may be
      // answered, both get the answer.
      {"List-Id: <news.remote.test>\r\n", "<bob@remote.test>;<audit@example.test>", "auto-generated",
       "<audit@example.test>"},
      {"", "<audit@example.test>;<Bob@remote.test>", "auto-replied"},
  };
  for (const auto& m : makers) {
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(m.what) + " to " + row.to + " for [" + row.head + "]");
      // An answer whomever it goes to goes only for the plain message.
      const char* mark = !m.answer ? row.mark : *row.head ? nullptr : "auto-replied";
      Message(row.head);
      sent.clear();
      m.make(c.bytes.data(), row.to);
      ASSERT_EQ(sent.size(), mark ? 1u : 0u);
      if (mark) {
        EXPECT_EQ(sent[0].recipients, m.answer || !row.goes ? row.to : row.goes);
        const std::string expected = m.sentOn ? "From: Bob" : std::string("Auto-Submitted: ") + mark + "\r\n";
        EXPECT_EQ(sent[0].content.rfind(expected, 0), 0u) << sent[0].content;
      }
      EXPECT_TRUE(TempFiles().empty());
      EXPECT_FALSE(c.keptWhole);
    }
  }
  EXPECT_NE(AllLogs().find("not sent: the message it answers is an automatic or list message (List-Id: "),
            std::string::npos);
}

}  // namespace made_mark_test
