// tolvane-delivery's context commands on a real installation: the options
// that fill the context, each command's output, the Received text as
// Python's email package reads it, and bad use.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/ApiTestSupport.h"
#include "core/DomainUnit.h"
#include "delivery/DeliveryToolSupport.h"
#include "support/AccountTestSupport.h"
#include "support/TestSupport.h"
#include "support/ToolSupport.h"

namespace {

using testsupport::ToolResult;

class DeliveryTool : public deliverytest::DeliveryToolTest {
protected:
  void SetUp() override {
    DeliveryToolTest::SetUp();
    AddJoe();
  }
  // The NAME=VALUE line of a --dump.
  static std::string Field(const std::string& dump, const std::string& name) {
    // The line feed put before both the text and the name lets the first line match too, and stops
    // "count" from matching the end of a longer name. It also shifts positions by one, hence the
    // -1 below: in "file=\nstate=3" the key for state is found at 6, and 6 + 7 - 1 = 12 is where
    // the "3" stands.
    const std::string key = "\n" + name + "=";
    const size_t at = ("\n" + dump).find(key);
    // A missing field must differ from an empty one, because the reset tests expect "" for fields
    // that are listed but cleared.
    if (at == std::string::npos) return "<none>";
    const size_t start = at + key.size() - 1;
    return dump.substr(start, dump.find('\n', start) - start);
  }
};

TEST_F(DeliveryTool, MessageIdsOnTheFixedClock) {
  const ToolResult t = Run({"--now", "2026-12-15 10:28:07.123", "msgid", "3"});
  EXPECT_EQ(t.code, 0) << t.err;
  // With the clock held still the second id differs from the first and the third repeats it, so an
  // id is distinct from its neighbour but not from every earlier one.
  EXPECT_EQ(t.out, "NWR12307\nNWR12407\nNWR12307\n");
}

// The Received text as a mail reader sees it: one field, unfolded, whose
// date after the ";" is the tool's clock.
TEST_F(DeliveryTool, ReceivedTextReadsBackWithPython) {
  testsupport::TempDir dir("tolvane-dtool");
  // The script prints exactly four lines: the count and text of each of the two headers, the date
  // in UTC, and the body. Splitting and joining on whitespace undoes the folding, and repr keeps
  // the body's line end from adding a fifth line.
  const char* script = R"(import sys, email, email.policy
from email.utils import parsedate_to_datetime
from datetime import timezone
m = email.message_from_binary_file(open(sys.argv[1], 'rb'), policy=email.policy.compat32)
for name in ('Return-Path', 'Received'):
    v = m.get_all(name) or []
    print(name, len(v), ' '.join(' '.join(x.split()) for x in v))
r = ' '.join(m['Received'].split())
print(parsedate_to_datetime(r.rsplit(';', 1)[1].strip()).astimezone(timezone.utc).isoformat())
print(repr(m.get_payload()))
)";
  dir.Put("check.py", script);
  struct Case {
    std::vector<std::string> args;
    std::string returnPath, received;
  } cases[] = {
      {{"--session", "--ctx", "auth=1", "--ctx", "tls=1", "--set", "503=1", "--ctx", "sender=<s@x.test>",
        "received", "client.test", "a@b.test"},
       "Return-Path 1 <s@x.test>",
       "Received 1 from client.test ([127.0.0.1]) by mail.example.org () with ASMTP (SSL) id NWR12307 for "
       "<a@b.test>;"},
      {{"--ctx", "esmtp=1", "received", "client.test", "a@b.test;c@d.test", "--no-context"},
       "Return-Path 0 ",
       "Received 1 from mail.example.org by mail.example.org () with SMTP id NWR12307;"},
  };
  for (const Case& c : cases) {
    // The clock option goes before the case's own arguments, since those hold the command, and it
    // makes the id and date the same for both cases.
    std::vector<std::string> args = {"--now", "2026-12-15 10:28:07.123"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ToolResult t = Run(args);
    ASSERT_EQ(t.code, 0) << t.err;
    // The Subject line directly after the tool's text is the probe for its end: an extra blank
    // line would push Subject into the body, and the payload check would fail.
    dir.Put("m.eml", t.out + "Subject: x\r\n\r\nbody line\r\n");
    std::string out;
    ASSERT_EQ(testsupport::RunProgram({"/usr/bin/python3", dir.Lx("check.py"), dir.Lx("m.eml")}, out), 0) << out;
    std::vector<std::string> lines;
    for (size_t start = 0; start < out.size();) {
      const size_t end = out.find('\n', start);
      lines.push_back(out.substr(start, end - start));
      start = end == std::string::npos ? out.size() : end + 1;
    }
    ASSERT_EQ(lines.size(), 4u) << out;
    EXPECT_EQ(lines[0], c.returnPath);
    // Only the start is compared, because the date follows the ";" and is checked by itself on the
    // next line of the script's output.
    EXPECT_EQ(lines[1].substr(0, c.received.size()), c.received) << lines[1];
    // The script converts to UTC, so the header may use any offset as long as it names the same
    // moment; the .123 is lost because a mail date holds whole seconds.
    EXPECT_EQ(lines[2], "2026-12-15T10:28:07+00:00");
    EXPECT_EQ(lines[3], "'body line\\n'");  // the header ended where it should
  }
}

TEST_F(DeliveryTool, AttributesMergeAndDump) {
  // An --attr option reads as recipient:field=value, with both numbers counted from 0. Both
  // recipients get the same value 2 in field 0, which is what lets the merge set the message's own
  // fields.
  const ToolResult t = Run({"--ctx", "rcpts=<a@x.test>;<b@x.test>;", "--attr", "0:0=2", "--attr", "1:0=2",
                            "--attr", "0:5=3", "--attr", "1:5=6", "--attr", "1:3=Junk", "--ctx", "reason=256",
                            "--dump", "merge"});
  ASSERT_EQ(t.code, 0) << t.err;
  EXPECT_EQ(Field(t.out, "count"), "2");
  EXPECT_EQ(Field(t.out, "spam"), "1");
  EXPECT_EQ(Field(t.out, "action"), "1");
  // The preset 256 is kept and 2 is added, the one bit that 3 and 6 share; taking all the bits of
  // both would give 263.
  EXPECT_EQ(Field(t.out, "reason"), "258");
  // Six values stand between the commas, fields 0 to 5. A number that was not set prints as 0 and
  // a text that was not set prints as nothing.
  EXPECT_EQ(Field(t.out, "attr.0"), "2,0,,,,3");
  EXPECT_EQ(Field(t.out, "attr.1"), "2,0,,Junk,,6");
  EXPECT_EQ(Field(t.out, "attr.2"), "<none>");
  // The dump lists every field once, in its order, the attributes last.
  EXPECT_EQ(t.out.substr(0, t.out.find('\n')), "file=");
  EXPECT_EQ(Field(t.out, "rcpts"), "<a@x.test>;<b@x.test>;");

  // count given after rcpts wins; a verdict that differs merges nothing.
  const ToolResult u = Run({"--ctx", "rcpts=<a@x.test>;<b@x.test>;", "--ctx", "count=3", "--attr", "0:0=2",
                            "--attr", "1:0=2", "--dump", "merge"});
  ASSERT_EQ(u.code, 0) << u.err;
  EXPECT_EQ(Field(u.out, "count"), "3");
  // Only recipients 0 and 1 were given the value 2, so with a count of 3 the one at index 2 does
  // not agree and spam stays 0.
  EXPECT_EQ(Field(u.out, "spam"), "0");
}

TEST_F(DeliveryTool, LookupsOfTheEnvelopeAndTheSession) {
  // The rows pair up to show what decides an answer: current=1 picks the second recipient,
  // --session replaces the peer that --ctx gave, and "sms:" counts only in lower case. An index
  // past the last recipient gives an empty line with exit code 0, not an error.
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"--ctx", "rcpts=<a@x.test>;<b@x.test>;", "--ctx", "current=1", "header-address", "To: "}, "<b@x.test>\n"},
      {{"--ctx", "sender=<s@x.test>", "header-address", "From: "}, "<s@x.test>\n"},
      {{"--ctx", "peer=192.0.2.1", "peer"}, "192.0.2.1\n"},
      {{"--ctx", "peer=192.0.2.1", "--session", "peer"}, "127.0.0.1\n"},
      {{"loop", "a@x", "b@x", "a@x"}, "0\n0\n1\nlist=;a@x;;b@x;\n"},
      {{"loop", "--no-list", "a@x", "a@x"}, "0\n0\nlist=\n"},
      {{"rcpt-at", "<a@x>;<b@x>;", "1"}, "<b@x>\n"},
      {{"rcpt-at", "<a@x>;<b@x>;", "2"}, "\n"},
      {{"--ctx", "sender=<s@x.test>", "--ctx", "rcpts=<r@y.test>;", "--ctx", "size=77", "--ctx", "msgid=ABC12345",
        "mda-status", "7"},
       "*** <s@x.test> <r@y.test> 1 77 00:00:00 SPAM ABC12345\n"},
      {{"--set", "409=2", "--ctx", "sender=<a@remote.test>", "report-sender"}, "0\n"},
      {{"--set", "409=2", "--ctx", "sender=<joe@local.test>", "report-sender"}, "1\n"},
      {{"sms", "to sms:123"}, "1\n"},
      {{"sms", "SMS:123"}, "0\n"},
      {{"--missing", "db.dll", "sms", "x"}, "0\n"},
  };
  for (const Case& c : cases) {
    const ToolResult t = Run(c.args);
    EXPECT_EQ(t.code, 0) << c.args.back() << ": " << t.err;
    EXPECT_EQ(t.out, c.out) << c.args.back();
  }
}

TEST_F(DeliveryTool, ResetSenderAccountAndStrip) {
  testsupport::TempDir dir("tolvane-dtool");
  dir.Put("m.tmp", "Subject: x\r\n\r\nbody\r\n");
  // The list ends with --dump and has no command, so each run below appends its own. All three
  // runs use the same message file, so the reset that deletes it has to come last.
  const std::vector<std::string> fill = {"--ctx", "file=" + dir.Sys("m.tmp"), "--ctx", "state=3", "--ctx",
                                         "peer=192.0.2.1", "--ctx", "auth=1", "--ctx", "spam=1", "--ctx",
                                         "rcpts=<a@x.test>;", "--sender-account", "joe@local.test", "--dump"};
  std::vector<std::string> args = fill;
  args.insert(args.end(), {"reset", "--lists-only"});
  ToolResult t = Run(args);
  ASSERT_EQ(t.code, 0) << t.err;
  EXPECT_EQ(Field(t.out, "state"), "3");
  EXPECT_EQ(Field(t.out, "rcpts"), "");
  // The count stays at 1 although the recipient text is now empty: --lists-only does not bring the
  // two back into step.
  EXPECT_EQ(Field(t.out, "count"), "1");
  EXPECT_EQ(Field(t.out, "senderloaded"), "1");
  EXPECT_TRUE(std::filesystem::exists(dir.Lx("m.tmp")));

  args = fill;
  args.push_back("strip");
  args.insert(args.end(), {"a.exe", ""});
  t = Run(args);
  // The command's answer comes before the dump, so only the first two characters are compared.
  EXPECT_EQ(t.out.substr(0, 2), "1\n");  // no part named a.exe: the message stays
  EXPECT_EQ(testsupport::ReadWholeFile(dir.Lx("m.tmp")), "Subject: x\r\n\r\nbody\r\n");

  args = fill;
  args.push_back("reset");
  t = Run(args);
  ASSERT_EQ(t.code, 0) << t.err;
  EXPECT_EQ(Field(t.out, "state"), "0");
  EXPECT_EQ(Field(t.out, "file"), "");
  EXPECT_EQ(Field(t.out, "spam"), "0");
  EXPECT_EQ(Field(t.out, "senderloaded"), "0");
  // A full reset clears what belongs to the message but keeps auth and peer, which describe the
  // connection.
  EXPECT_EQ(Field(t.out, "auth"), "1");
  EXPECT_EQ(Field(t.out, "peer"), "192.0.2.1");
  EXPECT_FALSE(std::filesystem::exists(dir.Lx("m.tmp")));
}

TEST_F(DeliveryTool, BadUseIsRefused) {
  // Most rows end in a valid command, or differ from a valid call in one argument, so that the
  // refusal can only come from the bad part. For example, 0:9 names a field beyond the six an
  // attribute has.
  const std::vector<std::vector<std::string>> cases = {
      {"nosuchcommand"}, {"--ctx", "bogus=1", "peer"}, {"--ctx", "noequals", "peer"}, {"--attr", "0:9=1", "peer"},
      {"--now", "yesterday", "msgid", "1"}, {"msgid", "0"}, {"msgid"}, {"--set", "999999=1", "peer"}, {"--dump"},
      {"rcpt-at", "x"}, {"--unknown", "peer"},
  };
  for (const auto& args : cases) {
    const ToolResult t = Run(args);
    EXPECT_EQ(t.code, 2) << args[0] << ": " << t.out << t.err;
    EXPECT_NE(t.err, "") << args[0];
  }
}

}  // namespace
