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

// A walk of a message's recipients (as a queue entry's later try makes it,
// its stages already run) bounds each condition on its own: the condition
// of the notification account "slow", a body pattern backtracking on every
// line of a large message, stops at its bound on each line, and the pattern
// condition of "quick" after it still runs whole; the walk's one log line
// names only "slow".
TEST_F(DeliveryToolEntry, EachRecipientsConditionHasItsOwnBound) {
  // (the alternative with an embedded anchor keeps the pattern from the linear
  // engine, which would answer it whole: only PCRE2 runs it, under its bound)
  for (const auto& [alias, pattern] : {std::pair<std::string, std::string>{"slow", "^(\\w+\\s?)+(?:$|a^b)"},
                                       std::pair<std::string, std::string>{"quick", "^the end"}}) {
    TUserSettings note = accounttest::OfType(kAccountNotification, alias);
    TUserSettings::Notification::kTarget.Set(note.bytes, "pager@far.test");
    TUserSettings::Notification::kConditionMode.Set(note.bytes, 2);
    TUserSettings::Notification::kNotifyWhenTrue.Set(note.bytes, true);
    // A body line (kind 6) matching the pattern (comparison 10).
    std::string raw = {char(6), char(10), char(pattern.size())};
    raw += pattern;
    TUserSettings::Notification::kCondition.Set(
        note.bytes, platform::RecordView(reinterpret_cast<const uint8_t*>(raw.data()), raw.size()));
    ASSERT_GE(AddUser("local.test", note.bytes.data(), int32_t(kUserSettingsSize)), 0);
  }
  std::string body;
  for (int i = 0; i < 3000; ++i)
    body += "alpha beta gamma delta epsilon zeta eta theta iota kappa " + std::to_string(i) + "!\r\n";
  work.Put("m.eml", "Subject: s\r\n\r\n" + body + "the end!\r\n");
  fs::create_directories(work.Lx("temp"));
  const ToolResult t = Run({"--set", "22=" + work.Sys("temp/"), "--ctx", "file=" + work.Sys("m.eml"), "--ctx",
                            "sender=<bob@far.test>", "--ctx", "rcpts=<slow@local.test>;<quick@local.test>;", "--ctx",
                            "state=4", "process-recipients", "--direct"});
  EXPECT_EQ(t.out, "1\n") << t.err;
  const std::vector<std::string> spent = MatchBoundUsedUpLines();
  ASSERT_EQ(spent.size(), 1u) << testing::PrintToString(spent);
  EXPECT_NE(spent[0].find("notification account slow"), std::string::npos) << spent[0];
  EXPECT_EQ(spent[0].find("quick"), std::string::npos) << spent[0];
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
