// tolvane-delivery's commands on system variables, directives, the template
// writer and the system-message sender, each run once on a real
// installation.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "delivery/DeliveryToolSupport.h"
#include "support/TestSupport.h"
#include "support/ToolSupport.h"

namespace delivery_tool_variables_test {

using testsupport::ToolResult;

// Runs the commands that replace %%variables%% and carry out $$directives$ in texts, message files
// and system messages. SetUp writes one message whose headers supply the variables and whose body
// holds both kinds of mark. The tests hand it to the tool as the context's file, and what the tool
// prints or leaves on disk shows the result.
class DeliveryToolVariables : public deliverytest::DeliveryToolTest {
protected:
  void SetUp() override {
    DeliveryToolTest::SetUp();
    work.Put("m.eml", "From: \"Jo\" <jo@remote.test>\r\nTo: <joe@local.test>\r\nSubject: Hi there\r\n\r\n"
                      "Dear %%to_alias%%,\r\n$$setsubject x$\r\nbye %%FROM_NAME%%\r\n");
  }
  std::string MessageOption() const { return "file=" + work.Sys("m.eml"); }
  ToolResult RunWithInput(const std::vector<std::string>& args, const std::string& input) {
    // The installation folder must be the first argument, ahead of the options; the input text
    // reaches the tool on its standard input.
    std::vector<std::string> all = {InstallArg()};
    all.insert(all.end(), args.begin(), args.end());
    return testsupport::RunBuiltTool("tolvane-delivery", all, input);
  }
  testsupport::TempDir work{"tolvane-dtool-variables"};
};

TEST_F(DeliveryToolVariables, ExpandProcessAndTheAccountVariables) {
  // Variable names ignore case, and --url encodes the space in the subject as %20 while the "|" of
  // the surrounding text stays as it is.
  ToolResult t = Run({"--ctx", MessageOption(), "expand", "%%subject%%|%%TO_alias%%", "--url"});
  ASSERT_EQ(t.code, 0) << t.err;
  EXPECT_EQ(t.out, "Hi%20there|joe");

  t = Run({"--ctx", MessageOption(), "process", "a %%subject%% $$setsubject S$ b"});
  ASSERT_EQ(t.code, 0) << t.err;
  EXPECT_EQ(t.out, "a Hi there b");  // the character after "$" goes too
  EXPECT_EQ(t.err, "keep=0\n");

  AddJoe();
  // The alias and mailbox come from joe's account, while from_name still comes from the message's
  // From line.
  t = Run({"--ctx", MessageOption(), "expand-account", "joe@local.test", "%%alias%%/%%MAILBOX%%/%%from_name%%"});
  ASSERT_EQ(t.code, 0) << t.err;
  EXPECT_EQ(t.out, "joe/joe/Jo");
}

TEST_F(DeliveryToolVariables, ExpandFileKeepsTheBackup) {
  const ToolResult t = Run({"--ctx", MessageOption(), "expand-file", "--backup", work.Sys("m.bak")});
  ASSERT_EQ(t.code, 0) << t.err;
  EXPECT_EQ(t.out, "1\n");
  // The directive's line disappears together with its line end, yet the Subject header stays "Hi
  // there": expanding the file does not apply setsubject to the headers.
  EXPECT_EQ(testsupport::ReadWholeFile(work.Lx("m.eml")),
            "From: \"Jo\" <jo@remote.test>\r\nTo: <joe@local.test>\r\nSubject: Hi there\r\n\r\nDear joe,\r\nbye Jo\r\n");
  EXPECT_NE(testsupport::ReadWholeFile(work.Lx("m.bak")).find("$$setsubject x$"), std::string::npos);
}

// Killed at every file change of an expansion with a backup, the message's
// own name holds a whole file throughout: the text before the expansion or
// after it, never none (a queue entry's message would be lost with it).
TEST_F(DeliveryToolVariables, AKillDuringAnExpansionWithABackupNeverLeavesTheNameEmpty) {
  const std::string before = testsupport::ReadWholeFile(work.Lx("m.eml"));
  const std::string after =
      "From: \"Jo\" <jo@remote.test>\r\nTo: <joe@local.test>\r\nSubject: Hi there\r\n\r\nDear joe,\r\nbye Jo\r\n";
  bool finished = false;
  // Each round lets the tool get one file change further before it is killed, until a run reaches
  // its end. The limit of 100 stops the loop if none ever does, and the check after the loop then
  // fails.
  for (int n = 1; !finished && n < 100; ++n) {
    SCOPED_TRACE("killed at change " + std::to_string(n));
    // A killed run may leave the message already expanded or a backup behind, so both are put back
    // to the start before the next round.
    work.Put("m.eml", before);
    std::error_code ec;
    std::filesystem::remove(work.Lx("m.bak"), ec);
    ::setenv("TOLVANE_DIE_AFTER_CHANGES", std::to_string(n).c_str(), 1);
    const ToolResult t = Run({"--ctx", MessageOption(), "expand-file", "--backup", work.Sys("m.bak")});
    ::unsetenv("TOLVANE_DIE_AFTER_CHANGES");
    // The answer is printed only by a run that was not killed before it, so this marks the last
    // round.
    finished = t.out == "1\n";
    ASSERT_TRUE(std::filesystem::exists(work.Lx("m.eml")));
    const std::string now = testsupport::ReadWholeFile(work.Lx("m.eml"));
    EXPECT_TRUE(now == before || now == after) << now;
    if (finished) {
      EXPECT_EQ(now, after);
      EXPECT_EQ(testsupport::ReadWholeFile(work.Lx("m.bak")), before);
    }
  }
  EXPECT_TRUE(finished);
}

TEST_F(DeliveryToolVariables, DirectivesTemplateAndHeaderDirectives) {
  ToolResult t = RunWithInput({"--ctx", MessageOption(), "directive", "$$SETHEADER", "--all"},
                              "$$setheader X-A: %%to_alias%%$ $$setheader X-B: 2$ $$setheader open");
  ASSERT_EQ(t.code, 0) << t.err;
  // With --all the values are joined, each with its own CR LF. The third directive has no closing
  // "$" and is left out, and the directive's name matches in either case.
  EXPECT_EQ(t.out, "1 X-A: joe\r\nX-B: 2\r\n\n");

  t = RunWithInput({"--ctx", MessageOption(), "apply-directives"},
                   "Subject: old\r\n\r\n$$setsubject new %%to_alias%%$\r\n");
  ASSERT_EQ(t.code, 0) << t.err;
  // The directive's variable is expanded for the new Subject, but the directive itself stays in
  // the body unchanged.
  EXPECT_EQ(t.out, "Subject: new joe\r\n\r\n$$setsubject new %%to_alias%%$\r\n");

  t = Run({"--ctx", MessageOption(), "template-message",
           "$$setsubject About %%subject%%$ $$setheader X-Flag: yes$ $$setsender <s@local.test>$ "
           "$$setrecipient r@local.test$ $$exec /bin/false$",
           "--no-subject", "--no-programs"});
  ASSERT_EQ(t.code, 0) << t.err;
  // --no-subject keeps the line out of the message text only; the subject is still worked out and
  // reported on the error output.
  EXPECT_EQ(t.out.find("Subject:"), std::string::npos) << t.out;
  EXPECT_NE(t.out.find("\r\nX-Flag: yes\r\n"), std::string::npos) << t.out;
  // The setsender directive changes the sender= line alone; from= keeps a different address.
  EXPECT_EQ(t.err, "from=Sender <sender@local.test>\nto=r@local.test\nsubject=About Hi there\nsender=<s@local.test>\n");
}

TEST_F(DeliveryToolVariables, SystemMessageIsDeliveredAndHandedToTheIMService) {
  const ToolResult t = Run({"--ctx", MessageOption(), "--ctx", "depth=3", "system-message", "robot@local.test",
                            "%%to_email%%", "Re: %%subject%%", "line one\n.two", "--im", "2", "--null-sender"});
  ASSERT_EQ(t.code, 0) << t.err;
  // Only the start is compared, since the id after it varies. The recipient variable has become
  // joe's address, the IM line comes before the delivery, and --null-sender gives <> although the
  // message is from robot.
  EXPECT_EQ(t.out.rfind("im to=joe@local.test from=robot@local.test\ndelivered to=joe@local.test sender=<> depth=3 id=",
                        0),
            0u)
      << t.out;
  EXPECT_NE(t.out.find("\r\nSubject: Re: Hi there\r\n"), std::string::npos) << t.out;
  // The bare line feed becomes CR LF and the dot that starts a line is doubled.
  EXPECT_NE(t.out.find("\r\n\r\nline one\r\n..two\r\n\r\n"), std::string::npos) << t.out;
}

}  // namespace delivery_tool_variables_test
