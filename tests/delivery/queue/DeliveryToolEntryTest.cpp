// tolvane-delivery's commands of the delivery entry, each run on a real
// installation: the recipient list, a delivery to a local and a remote
// recipient, the queued form handing over, and bad input.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/CommandUnit.h"
#include "delivery/DeliveryToolSupport.h"
#include "support/TestSupport.h"
#include "support/ToolSupport.h"
#include "support/MessageFileNames.h"

namespace delivery_tool_entry_test {

namespace fs = std::filesystem;
using deliverytest::LinuxForm;
using testsupport::ToolResult;

class DeliveryToolEntry : public deliverytest::DeliveryToolTest {
protected:
  // The outgoing queue files, their contents in name order.
  static std::vector<std::string> Queued() {
    std::vector<std::string> names, out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(LinuxForm(testsupport::OutgoingQueueText()), ec))
      if (e.path().extension() == ".tmp") names.push_back(e.path().string());
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) out.push_back(testsupport::ReadWholeFile(n));
    return out;
  }
  testsupport::TempDir work{"tolvane-dtool-entry"};
};

TEST_F(DeliveryToolEntry, RecipientsDropsNotificationTargetsAndNullAddresses) {
  const ToolResult t = Run({"recipients", "joe@local.test;xmpp:joe@local.test;sms:+49123;<>;Bob <bob@far.test>"});
  EXPECT_EQ(t.code, 0) << t.err;
  EXPECT_EQ(t.out, "<joe@local.test>;<bob@far.test>;\n2\n");
  const ToolResult plain = Run({"recipients", "xmpp:joe@local.test", "--no-notify"});
  EXPECT_EQ(plain.out, "<xmpp:joe@local.test>;\n1\n") << plain.err;
}

// A local and a remote recipient: the remote one is queued with its
// NOTIFY words, the file is deleted; with 486 on a call that is not direct
// is handed to the incoming queue, whose worker delivers it.
TEST_F(DeliveryToolEntry, DeliverAndProcessRecipients) {
  AddJoe();
  work.Put("m.eml", "Subject: s\r\n\r\nbody\r\n");
  const ToolResult t = Run({"--ctx", "file=" + work.Sys("m.eml"), "--ctx", "sender=<ann@far.test>", "--attr",
                            "1:2=failure", "deliver", "joe@local.test;bob@far.test", "--delete", "--direct"});
  EXPECT_EQ(t.out, "1\n") << t.err;
  EXPECT_FALSE(fs::exists(work.Lx("m.eml")));
  // The attribute was cleared with the list: no NOTIFY part.
  ASSERT_EQ(Queued().size(), 1u);
  EXPECT_NE(Queued()[0].find("To: <bob@far.test>\r\n"), std::string::npos) << Queued()[0];

  work.Put("m.eml", "Subject: s\r\n\r\nbody\r\n");
  const ToolResult p = Run({"--ctx", "file=" + work.Sys("m.eml"), "--ctx", "sender=<ann@far.test>", "--ctx",
                            "rcpts=<kim@far.test>;", "--ctx", "state=4", "--attr", "0:2=never", "--set", "486=1",
                            "--set", "458=-1", "--dump", "process-recipients", "--delete", "--reset"});
  EXPECT_EQ(p.out.substr(0, 2), "1\n") << p.err;
  // The hand-over took the reset too; the file handed over went into the
  // incoming queue, whose worker (here delivering directly) delivers it.
  EXPECT_NE(p.out.find("\nstate=0\n"), std::string::npos) << p.out;
  EXPECT_FALSE(fs::exists(work.Lx("m.eml")));
  EXPECT_EQ(Queued().size(), 1u);
  const ToolResult drained = Run({"drain", "--direct"});
  EXPECT_EQ(drained.out, "0\n") << drained.err;
  const std::vector<std::string> queued = Queued();
  ASSERT_EQ(queued.size(), 2u);
  EXPECT_TRUE(std::any_of(queued.begin(), queued.end(), [](const std::string& q) {
    return q.find("To: <kim@far.test> NOTIFY=NEVER\r\n") != std::string::npos;
  }));
}

// Bad input gets the neutral answer: an empty list delivers nothing and
// keeps the file; a missing message file cannot be queued (0); a context
// not in state 4 is left alone (1).
TEST_F(DeliveryToolEntry, BadInputGetsTheNeutralAnswer) {
  work.Put("m.eml", "Subject: s\r\n\r\nbody\r\n");
  EXPECT_EQ(Run({"--ctx", "file=" + work.Sys("m.eml"), "deliver", ";;<>", "--direct"}).out, "1\n");
  EXPECT_TRUE(fs::exists(work.Lx("m.eml")));
  const ToolResult missing = Run({"--ctx", "file=" + work.Sys("gone.eml"), "--ctx", "sender=<a@far.test>", "deliver",
                                  "bob@far.test", "--delete", "--direct"});
  EXPECT_EQ(missing.out, "0\n") << missing.err;
  EXPECT_EQ(Run({"--ctx", "file=" + work.Sys("m.eml"), "--ctx", "rcpts=<bob@far.test>;", "process-recipients",
                 "--delete", "--direct"})
                .out,
            "1\n");
  EXPECT_TRUE(fs::exists(work.Lx("m.eml")));
  EXPECT_TRUE(Queued().empty());
  EXPECT_EQ(Run({"process-recipients", "--override"}).code, 2);
}

}  // namespace delivery_tool_entry_test
