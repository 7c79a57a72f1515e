// tolvane-delivery's notification commands on an installation made through
// the exports: the pieces of a message text, a notification account reached
// through dispatch, and the instant and text messages on the fake host.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "delivery/DeliveryToolSupport.h"
#include "support/FakeService.h"
#include "support/TestSupport.h"
#include "support/ToolSupport.h"

namespace delivery_tool_notify_test {

namespace fs = std::filesystem;
using testsupport::ToolResult;
using N = TUserSettings::Notification;

class DeliveryToolNotify : public deliverytest::DeliveryToolTest {
protected:
  testsupport::TempDir work{"tolvane-dtool-notify"};
};

std::string Hex(const std::string& bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char ch : bytes) {
    out += kHex[ch >> 4];
    out += kHex[ch & 15];
  }
  return out;
}

TEST_F(DeliveryToolNotify, ChunksCommand) {
  work.Put("m.eml", "Subject: s\r\n\r\naaaaaaaaa\r\nbbbbbbbbb\r\nccccccccc\r\n");
  const std::string text = "aaaaaaaaa\r\nbbbbbbbbb\r\nccccccccc\r\n";
  ToolResult t = Run({"--ctx", "file=" + work.Sys("m.eml"), "chunks", "15", "4"});
  ASSERT_EQ(t.code, 0) << t.err;
  EXPECT_EQ(t.out, "more=1 piece=" + Hex(text.substr(0, 15)) + "\nmore=1 piece=" + Hex(text.substr(15, 15)) +
                       "\nmore=0 piece=" + Hex(text.substr(30)) + "\nmore=0 piece=\n");
  // 0: no limit, the whole text at once.
  t = Run({"--ctx", "file=" + work.Sys("m.eml"), "chunks", "0", "1"});
  EXPECT_EQ(t.out, "more=0 piece=" + Hex(text) + "\n") << t.err;
  t = Run({"--ctx", "file=" + work.Sys("m.eml"), "chunks", "-1", "1"});
  EXPECT_EQ(t.code, 2);
}

TEST_F(DeliveryToolNotify, ANotificationAccountSendsItsNoticeThroughDispatch) {
  TUserSettings note = accounttest::OfType(kAccountNotification, "note");
  N::kTarget.Set(note.bytes, "pager@far.test");
  N::kIncludeBody.Set(note.bytes, true);
  N::kIncludeSubject.Set(note.bytes, true);
  N::kBodyChars.Set(note.bytes, 0);  // the whole text
  N::kMaxParts.Set(note.bytes, 3);
  N::kForwardTo.Set(note.bytes, "fw@far.test");
  ASSERT_GE(AddUser("local.test", note.bytes.data(), int32_t(kUserSettingsSize)), 0);
  // Stored messages are dot-stuffed: the text's line is ".line two", and so
  // is the notice's, stuffed again.
  work.Put("m.eml", "From: a@far.test\r\nSubject: Status\r\n\r\nline one\r\n..line two\r\n");
  fs::create_directories(work.Lx("captured"));
  fs::create_directories(work.Lx("temp"));
  const ToolResult t = Run({"--set", "22=" + work.Sys("temp/"), "--capture", work.Lx("captured"), "--ctx",
                            "file=" + work.Sys("m.eml"), "--ctx", "sender=<a@far.test>", "--ctx",
                            "rcpts=<note@local.test>;", "dispatch", "note@local.test", "0"});
  ASSERT_EQ(t.code, 0) << t.err;
  EXPECT_EQ(t.out, "1\n");
  EXPECT_EQ(testsupport::ReadWholeFile(work.Lx("captured/1.env")),
            "recipients=pager@far.test\nsender=<>\ndepth=1\n");
  EXPECT_EQ(deliverytest::RunPython("import sys, email, email.policy\n"
                                    "m = email.message_from_binary_file(open(sys.argv[1], 'rb'),"
                                    " policy=email.policy.default)\n"
                                    "print(repr(m['Subject']), repr(m['To']), repr(m.get_content()))\n",
                                    {work.Lx("captured/1.eml")}),
            "'Status' 'note@local.test' 'S: Status line one\\n..line two\\n\\n'\n");
  EXPECT_FALSE(fs::exists(work.Lx("captured/2.eml"))) << "one notice for the whole text";
  EXPECT_TRUE(fs::is_empty(work.Lx("temp")));
}

// The account's own condition is bounded like any rule: a body pattern
// backtracking on every line of a large message stops at its bound on each
// line, its answer unknown. No notice goes out, whether the account
// notifies when the condition holds or when it does not, and the log names
// the account once.
TEST_F(DeliveryToolNotify, AnOwnConditionStoppedAtItsBoundNotifiesNeitherWay) {
  std::string body;
  for (int i = 0; i < 3000; ++i)
    body += "alpha beta gamma delta epsilon zeta eta theta iota kappa " + std::to_string(i) + "!\r\n";
  work.Put("m.eml", "From: a@far.test\r\nSubject: Status\r\n\r\n" + body);
  fs::create_directories(work.Lx("captured"));
  fs::create_directories(work.Lx("temp"));
  for (const bool whenTrue : {true, false}) {
    const std::string alias = whenTrue ? "note" : "unnote";
    TUserSettings note = accounttest::OfType(kAccountNotification, alias);
    N::kTarget.Set(note.bytes, "pager@far.test");
    N::kConditionMode.Set(note.bytes, 2);
    N::kNotifyWhenTrue.Set(note.bytes, whenTrue);
    // A body line (kind 6) matching the pattern (comparison 10).
    // (the alternative with an embedded anchor keeps the pattern from the linear
    // engine, which would answer it whole: only PCRE2 runs it, under its bound)
    const std::string pattern = "^(\\w+\\s?)+(?:$|a^b)";
    std::string raw = {char(6), char(10), char(pattern.size())};
    raw += pattern;
    N::kCondition.Set(note.bytes, platform::RecordView(reinterpret_cast<const uint8_t*>(raw.data()), raw.size()));
    ASSERT_GE(AddUser("local.test", note.bytes.data(), int32_t(kUserSettingsSize)), 0);
    const ToolResult t = Run({"--set", "22=" + work.Sys("temp/"), "--capture", work.Lx("captured"), "--ctx",
                              "file=" + work.Sys("m.eml"), "--ctx", "sender=<a@far.test>", "--ctx",
                              "rcpts=<" + alias + "@local.test>;", "dispatch", alias + "@local.test", "0"});
    ASSERT_EQ(t.code, 0) << t.err;
    EXPECT_EQ(t.out, "1\n") << alias;
    EXPECT_FALSE(fs::exists(work.Lx("captured/1.eml"))) << alias;
  }
  const std::vector<std::string> spent = MatchBoundUsedUpLines();
  ASSERT_EQ(spent.size(), 2u) << testing::PrintToString(spent);
  EXPECT_NE(spent[0].find("the condition of the notification account note"), std::string::npos) << spent[0];
  EXPECT_NE(spent[1].find("the condition of the notification account unnote"), std::string::npos) << spent[1];
}

TEST_F(DeliveryToolNotify, InstantAndTextMessagesOnTheFakeHost) {
  AddJoe();
  testsupport::TempDir run("tolvane-run");
  testsupport::ScopedEnv rundir("TOLVANE_RUNDIR", run.path().c_str());
  testsupport::FakeService fake(run.path(), {"HalvorenIM", "HalvorenControl"},
                                {"--reply", "IMSendMessage=1", "--reply", "SMSHTTP=1"});
  ASSERT_TRUE(fake.Started()) << fake.Error();
  work.Put("m.eml", "From: a@far.test\r\nSubject: Ping\r\n\r\nwake  up\r\nnow\r\n");
  ToolResult t = Run({"--ctx", "file=" + work.Sys("m.eml"), "notify-im", "xmpp:joe@local.test;other@x.test",
                      "\"Mary M\" <mary@far.test>", "--delete"});
  ASSERT_EQ(t.code, 0) << t.err;
  EXPECT_EQ(t.out, "file=deleted\n");
  work.Put("m.eml", "From: a@far.test\r\nSubject: Ping\r\n\r\nwake  up\r\nnow\r\n");
  t = Run({"--set", "510=1", "--ctx", "file=" + work.Sys("m.eml"), "notify-sms", "<sms:+4912?maxmsgs=2@sms.test>"});
  ASSERT_EQ(t.code, 0) << t.err;

  // The fields of each named request, in the order sent.
  fake.WaitForLines(2);
  const std::vector<std::vector<std::string>> requests = fake.CallFields();
  ASSERT_EQ(requests.size(), 2u) << testsupport::Joined(fake.Lines());
  ASSERT_GE(requests[0].size(), 4u);
  ASSERT_GE(requests[1].size(), 2u);
  EXPECT_EQ(requests[0][0], "IMSendMessage");
  EXPECT_EQ(requests[0][1], "joe@local.test") << "the first item of the target";
  EXPECT_EQ(requests[1][0], "SMSHTTP");
  const std::string decoded = requests[0][3];
  const std::vector<std::string> args = {"", requests[1][1]};
  EXPECT_EQ(deliverytest::RunPython(
                "import sys, urllib.parse, xml.etree.ElementTree as ET\n"
                "m = ET.fromstring(sys.argv[1])\n"
                "x = m.find('{jabber:x:delay}x')\n"
                "print(m.get('from'), m.get('to'), m.find('{http://jabber.org/protocol/nick}nick').text,"
                " x.get('from'), repr(m.find('body').text), sep='|')\n"
                "print(sorted(urllib.parse.parse_qs(sys.argv[2]).items()))\n",
                {decoded, args[1]}),
            // joe has never been online: the delay child.
            "mary@far.test|joe@local.test|Mary M |mary@far.test|"
            "'\\nSubject: Ping\\nFrom: \"Mary M\" <mary@far.test>\\n\\nwake  up\\nnow\\n'\n"
            "[('data', ['Ping wake up now']), ('maxmsgs', ['2']), ('number', ['+4912'])]\n");
}

}  // namespace delivery_tool_notify_test
