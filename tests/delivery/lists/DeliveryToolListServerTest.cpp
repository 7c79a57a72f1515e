// tolvane-delivery and a list server on an installation made through the
// exports: command mails built by Python's email package (plain, quoted-
// printable in a multipart with an attachment that is skipped, an 8-bit
// Subject) reach the list server through dispatch; Python parses every
// reply; a confirmation reply performs the subscription; ls-confirm,
// ls-owner and ls-served answer from the tool; nothing is left in the
// temporary folder. Several processes changing one member file lose no
// acknowledged change, and one killed half-way leaves the old or the new
// file. A BLACKLIST whose argument the rules file would read as a condition
// is refused and leaves the user's mail alone.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/AccountRecord.h"
#include "delivery/DeliveryToolSupport.h"
#include "platform/Process.h"
#include "support/TestSupport.h"
#include "support/ToolSupport.h"

namespace delivery_tool_list_server_test {

namespace fs = std::filesystem;
using LS = TUserSettings::List;
using testsupport::ReadWholeFile;
using testsupport::ToolResult;

// Writes the command mails: 1.eml plain, 2.eml multipart (a quoted-
// printable text part and an attachment holding a command).
constexpr const char kBuildMails[] = R"PY(
import sys
from email.message import EmailMessage
from email import policy
out = sys.argv[1]
m = EmailMessage()
m['From'] = 'Ann <ann@local.test>'
m['To'] = 'ls@local.test'
m['Subject'] = 'commands'
m.set_content('JOIN team\nwhich\n')
open(out + '/1.eml', 'wb').write(m.as_bytes(policy=policy.SMTP))
m = EmailMessage()
m['From'] = 'Bj\u00f6rn <bjorn@far.test>'
m['To'] = 'ls@local.test'
m['Subject'] = 'more'
m.set_content('SUBSCRIBE-DIGEST team, carl@far.test, Carl \u00c5berg\nHELP\n', cte='quoted-printable')
m.add_attachment(b'LEAVE team\r\n', maintype='text', subtype='plain', filename='cmd.txt')
open(out + '/2.eml', 'wb').write(m.as_bytes(policy=policy.SMTP))
)PY";

// Prints, per captured reply (file names in argv), the envelope's
// recipients, the decoded Subject and the number of body lines; then the
// body lines of each.
constexpr const char kParseReplies[] = R"PY(
import sys, email
from email import policy
for name in sys.argv[1:]:
    m = email.message_from_binary_file(open(name, 'rb'), policy=policy.default)
    body = m.get_content()
    env = dict(l.split('=', 1) for l in open(name[:-4] + '.env').read().splitlines())
    assert m.get_content_type() == 'text/plain' and m.get_content_charset() == 'utf-8'
    print(env['recipients'], '|', m['Subject'], '|', len(body.splitlines()))
)PY";

class DeliveryToolListServer : public deliverytest::DeliveryToolTest {
protected:
  void SetUp() override {
    DeliveryToolTest::SetUp();
    fs::create_directories(work.Lx("temp"));
    TUserSettings ann = accounttest::User("ann", "Secret7");
    ASSERT_GE(AddUser("local.test", ann.bytes.data(), int32_t(kUserSettingsSize)), 0);
    TUserSettings team = accounttest::OfType(kAccountList, "team");
    TUserSettings::kNameText.Set(team.bytes, "Team");
    LS::kMemberFile.Set(team.bytes, work.Sys("team.txt"));
    ASSERT_GE(AddUser("local.test", team.bytes.data(), int32_t(kUserSettingsSize)), 0);
    TUserSettings ls = accounttest::OfType(kAccountListServer, "ls");
    LS::kModerator.Set(ls.bytes, "boss@local.test");
    ASSERT_GE(AddUser("local.test", ls.bytes.data(), int32_t(kUserSettingsSize)), 0);
  }
  // The list server's record changed through the exports (denials: the
  // commands denied to non-owners, black and white lists by default).
  void ChangeServer(uint8_t confirmation, uint8_t denials = 6) {
    TUserSettings ls = accounttest::OfType(kAccountList, "ls");
    LS::kListServer.Set(ls.bytes, true);
    LS::kModerator.Set(ls.bytes, "boss@local.test");
    LS::kDigest.Set(ls.bytes, confirmation);
    LS::kMemberFile.Set(ls.bytes, work.Sys("served.txt"));
    for (const auto* f : {&LS::kFreeSubscribe, &LS::kFreeUnsubscribe, &LS::kFreeLists, &LS::kFreeWhich,
                          &LS::kFreeRecipients})
      f->Set(ls.bytes, true);
    LS::kEnvelopeSender.Set(ls.bytes, 2);
    LS::kListServerFlags.Set(ls.bytes, denials);
    ASSERT_EQ(SaveUser("local.test", 2, ls.bytes.data(), int32_t(kUserSettingsSize)), 0);
  }
  // dispatch of a message file to the list server; the replies captured in
  // capture/<run>/.
  std::vector<std::string> Dispatch(const std::string& message, const std::string& run) {
    fs::create_directories(work.Lx("capture/" + run));
    const ToolResult t = Run({"--set", "22=" + work.Sys("temp/"), "--capture", work.Lx("capture/" + run), "--ctx",
                              "file=" + work.Sys(message), "--ctx", "sender=<env@far.test>", "dispatch",
                              "ls@local.test"});
    EXPECT_EQ(t.code, 0) << t.err;
    EXPECT_EQ(t.out, "1\n");
    EXPECT_TRUE(fs::is_empty(work.Lx("temp")));
    std::vector<std::string> files;
    for (int i = 1; fs::exists(work.Lx("capture/" + run + "/" + std::to_string(i) + ".eml")); ++i)
      files.push_back(work.Lx("capture/" + run + "/" + std::to_string(i) + ".eml"));
    return files;
  }
  testsupport::TempDir work{"tolvane-dtool-listserver"};
};

TEST_F(DeliveryToolListServer, CommandMailsRepliesAndConfirmation) {
  ChangeServer(0);
  work.Put("served.txt", "team@local.test\r\n");
  deliverytest::RunPython(kBuildMails, {work.Lx("")});
  std::vector<std::string> replies = Dispatch("1.eml", "a");
  std::vector<std::string> more = Dispatch("2.eml", "b");
  replies.insert(replies.end(), more.begin(), more.end());
  EXPECT_EQ(deliverytest::RunPython(kParseReplies, replies),
            "Ann <ann@local.test> | List server report: User Ann <ann@local.test> has been successfully subscribed "
            "to the mailing list: team@local.test | 1\n"
            "Ann <ann@local.test> | List server report: Ann <ann@local.test> | 3\n"
            "Bj\xC3\xB6rn <bjorn@far.test>;Carl \xC3\x85" "berg <carl@far.test> | List server report: User Carl "
            "\xC3\x85" "berg <carl@far.test> has been successfully subscribed to the mailing list: team@local.test | 1\n"
            "Bj\xC3\xB6rn <bjorn@far.test> | List server report:  | 76\n");
  EXPECT_EQ(ReadWholeFile(work.Lx("team.txt")),
            "Ann <ann@local.test>\r\nCarl \xC3\x85" "berg <carl@far.test>;4\r\n");

  // Confirmation mode: the request, then a reply with an 8-bit Subject that
  // still carries the token performs it.
  ChangeServer(1);
  work.Put("3.eml", "From: dora@far.test\r\nSubject: x\r\n\r\nJOIN team\r\n");
  replies = Dispatch("3.eml", "c");
  ASSERT_EQ(replies.size(), 1u);
  const std::string request = ReadWholeFile(replies[0]);
  const size_t open = request.find("[3-"), close = request.find(']', open);
  ASSERT_NE(open, std::string::npos) << request;
  const std::string token = request.substr(open + 1, close - open - 1);
  work.Put("4.eml", "From: dora@far.test\r\nSubject: =?utf-8?q?Sv=C3=A4r?= [" + token + "]\r\n\r\nHELP\r\n");
  replies = Dispatch("4.eml", "d");
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_NE(ReadWholeFile(replies[0]).find("User dora@far.test has been successfully subscribed"), std::string::npos);
  EXPECT_EQ(ReadWholeFile(work.Lx("team.txt")),
            "Ann <ann@local.test>\r\nCarl \xC3\x85" "berg <carl@far.test>;4\r\ndora@far.test\r\n");
  EXPECT_FALSE(fs::exists(work.Lx("served.txt.confirm.dat")));

  // ls-confirm answers a pending request once.
  work.Put("5.eml", "From: eve@far.test\r\n\r\nLEAVE team, ann\r\n");
  replies = Dispatch("5.eml", "e");
  ASSERT_EQ(replies.size(), 1u);
  const std::string leave = ReadWholeFile(replies[0]);
  const size_t o = leave.find("[5.eml-");
  ASSERT_NE(o, std::string::npos) << leave;
  const std::string leaveToken = leave.substr(o + 1, leave.find(']', o) - o - 1);
  ToolResult t = Run({"ls-confirm", "ls@local.test", "Re: " + leaveToken});
  EXPECT_EQ(t.out, "1 <ann@local.test> team@local.test LEAVE team, ann\n") << t.err;
  t = Run({"ls-confirm", "ls@local.test", "Re: " + leaveToken});
  EXPECT_EQ(t.out, "0\n") << t.err;
}

TEST_F(DeliveryToolListServer, OwnerAndServedLists) {
  ChangeServer(0);
  work.Put("served.txt", "Team <team@local.test>\r\n");
  work.Put("boss.eml", "From: The Boss <BOSS@local.test>\r\n\r\n");
  work.Put("ann.eml", "From: ann@local.test\r\n\r\n");
  EXPECT_EQ(Run({"--ctx", "file=" + work.Sys("boss.eml"), "ls-owner", "ls@local.test"}).out, "1\n");
  EXPECT_EQ(Run({"--ctx", "file=" + work.Sys("ann.eml"), "ls-owner", "ls@local.test"}).out, "0\n");
  // The owner is the From mailbox a reader reads: never the owner's address
  // in a comment or in a display name's encoded words, nor one of two.
  const struct {
    const char* from;
    const char* owner;
  } froms[] = {
      {"=?utf-8?q?The_Boss?= <boss@local.test>", "1\n"},
      {"boss@local.test (via <ann@local.test>)", "1\n"},
      {"Ann <ann@local.test> (<boss@local.test>)", "0\n"},
      {"=?utf-8?q?=3Cboss=40local.test=3E_=28?= <ann@local.test> (=?utf-8?q?=29?=)", "0\n"},
      {"boss@local.test, ann@local.test", "0\n"},
  };
  for (const auto& f : froms) {
    work.Put("f.eml", std::string("From: ") + f.from + "\r\n\r\n");
    EXPECT_EQ(Run({"--ctx", "file=" + work.Sys("f.eml"), "ls-owner", "ls@local.test"}).out, f.owner) << f.from;
  }
  EXPECT_EQ(Run({"ls-served", "ls@local.test", "TEAM@local.test"}).out, "1\n");
  EXPECT_EQ(Run({"ls-served", "ls@local.test", "other@local.test"}).out, "0\n");
  EXPECT_EQ(Run({"ls-served", "team@local.test", "team@local.test"}).code, 1);
}

// A non-owner's BLACKLIST of an argument the rules file reads as a
// condition ("*~" is "every message") once made bob's rules refuse all of
// his mail, and REMOVE left that line: such an argument is answered with
// the command's error and writes nothing; an address is listed, rejects
// its sender only, and REMOVE takes it back.
TEST_F(DeliveryToolListServer, BlacklistOfAConditionLeavesBobsMailAlone) {
  ChangeServer(0, 0);
  AddJoe([](TUserSettings& u) {
    TUserSettings::kAliases.Set(u.bytes, "bob");
    TUserSettings::kRulesNumber.Set(u.bytes, 1);
  });
  // The rules stage for a message to bob from sender: "1" passes, "0" refuses.
  const auto rulesFor = [&](const std::string& sender) {
    const ToolResult t = Run({"--set", "142=1", "--ctx", "sender=<" + sender + ">", "--ctx",
                              "rcpts=<bob@local.test>;", "rules"});
    EXPECT_EQ(t.code, 0) << t.err;
    return t.out.substr(0, 1);
  };
  const struct {
    const char* command;
    const char* subject;  // after "List server report: "
    const char* carol;    // the rules stage afterwards for carol@far.test
    const char* spammer;  // and for spam@x.test, "" when not asked
  } steps[] = {
      {"BLACKLIST *~@x.test", "List server command error: *~@x.test", "1", ""},
      {"BLACKLIST *~@x.test, , REMOVE", "List server command error: *~@x.test, , REMOVE", "1", ""},
      {"BLACKLIST spam@x.test",
       "Rules for bob@local.test were successfully updated with email: spam@x.test", "1", "0"},
      {"BLACKLIST spam@x.test, , REMOVE",
       "Rules for bob@local.test were successfully updated with email: spam@x.test", "1", "1"},
  };
  std::vector<std::string> replies;
  std::string expected;
  int n = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.command);
    const std::string name = "bob" + std::to_string(++n);
    work.Put(name + ".eml", "From: Bob <bob@local.test>\r\nSubject: x\r\n\r\n" + std::string(step.command) + "\r\n");
    const std::vector<std::string> answers = Dispatch(name + ".eml", name);
    ASSERT_EQ(answers.size(), 1u);
    replies.push_back(answers[0]);
    expected += "Bob <bob@local.test> | List server report: " + std::string(step.subject) + " | 1\n";
    EXPECT_EQ(rulesFor("carol@far.test"), step.carol);
    if (*step.spammer) {
      EXPECT_EQ(rulesFor("spam@x.test"), step.spammer);
    }
  }
  EXPECT_EQ(deliverytest::RunPython(kParseReplies, replies), expected);
}

// The member lines "<prefixI@far.test>" for I in [from, to).
std::string NumberedMembers(const std::string& prefix, int from, int to) {
  std::string text;
  for (int i = from; i < to; ++i) text += "<" + prefix + std::to_string(i) + "@far.test>\r\n";
  return text;
}

// The number of lines of a file (0 when it is missing).
size_t LineCount(const std::string& file) {
  const std::string text = fs::exists(file) ? ReadWholeFile(file) : std::string();
  size_t lines = 0;
  for (char ch : text) lines += ch == '\n';
  return lines;
}

// The address in each captured reply's "User ADDRESS has been successfully
// <what>" subject.
std::vector<std::string> Acknowledged(const std::string& folder, const std::string& what) {
  std::vector<std::string> out;
  for (int i = 1; fs::exists(folder + "/" + std::to_string(i) + ".eml"); ++i) {
    const std::string mail = ReadWholeFile(folder + "/" + std::to_string(i) + ".eml");
    const std::string marker = "Subject: List server report: User <";
    const size_t at = mail.find(marker);
    const size_t end = at == std::string::npos ? at : mail.find("> has been successfully " + what, at);
    if (end != std::string::npos) out.push_back(mail.substr(at + marker.size(), end - at - marker.size()));
  }
  return out;
}

// Processes that subscribe and unsubscribe at once: every subscription
// acknowledged is in the member file, every acknowledged removal is gone.
TEST_F(DeliveryToolListServer, ParallelJoinsAndLeavesLoseNothing) {
  ChangeServer(0);
  work.Put("served.txt", "team@local.test\r\n");
  constexpr int kJoiners = 3, kLeavers = 2, kLines = 8;
  work.Put("team.txt", NumberedMembers("old", 0, kLeavers * kLines));
  std::vector<std::vector<std::string>> runs;
  for (int p = 0; p < kJoiners + kLeavers; ++p) {
    const std::string id = std::to_string(p);
    std::string body;
    for (int i = 0; i < kLines; ++i)
      body += p < kJoiners ? "JOIN team, p" + id + "m" + std::to_string(i) + "@far.test\r\n"
                           : "LEAVE team, old" + std::to_string((p - kJoiners) * kLines + i) + "@far.test\r\n";
    work.Put("p" + id + ".eml", "From: boss@local.test\r\nSubject: x\r\n\r\n" + body);
    fs::create_directories(work.Lx("temp/p" + id));
    fs::create_directories(work.Lx("capture/p" + id));
    runs.push_back({"--set", "22=" + work.Sys("temp/p" + id + "/"), "--capture", work.Lx("capture/p" + id), "--ctx",
                    "file=" + work.Sys("p" + id + ".eml"), "--ctx", "sender=<env@far.test>", "dispatch",
                    "ls@local.test"});
  }
  std::vector<ToolResult> results(runs.size());
  std::vector<std::thread> threads;
  for (size_t p = 0; p < runs.size(); ++p) threads.emplace_back([&, p] { results[p] = Run(runs[p]); });
  for (std::thread& t : threads) t.join();
  std::set<std::string> joined, left;
  for (size_t p = 0; p < runs.size(); ++p) {
    EXPECT_EQ(results[p].code, 0) << results[p].err;
    for (const std::string& a : Acknowledged(work.Lx("capture/p" + std::to_string(p)), "subscribed")) joined.insert(a);
    for (const std::string& a : Acknowledged(work.Lx("capture/p" + std::to_string(p)), "unsubscribed")) left.insert(a);
  }
  EXPECT_EQ(joined.size(), size_t(kJoiners * kLines));
  EXPECT_EQ(left.size(), size_t(kLeavers * kLines));
  std::set<std::string> members;
  const std::string text = ReadWholeFile(work.Lx("team.txt"));
  for (size_t s = 0; s < text.size();) {
    const size_t e = text.find("\r\n", s);
    members.insert(text.substr(s + 1, e - s - 2));  // without the angle brackets
    s = e + 2;
  }
  EXPECT_EQ(members, joined);
}

// A process killed while it subscribes or unsubscribes a run of members, at
// a few points: the member file is whole, the state after some number of
// the commands (each change replaces the file in one step).
TEST_F(DeliveryToolListServer, KilledMidChangeLeavesAWholeFile) {
  ChangeServer(0);
  work.Put("served.txt", "team@local.test\r\n");
  constexpr int kLines = 40;
  std::string joins, leaves;
  for (int i = 0; i < kLines; ++i) {
    joins += "JOIN team, m" + std::to_string(i) + "@far.test\r\n";
    leaves += "LEAVE team, m" + std::to_string(i) + "@far.test\r\n";
  }
  work.Put("join.eml", "From: boss@local.test\r\n\r\n" + joins);
  work.Put("leave.eml", "From: boss@local.test\r\n\r\n" + leaves);
  fs::create_directories(work.Lx("capture"));
  const struct {
    bool join;
    size_t killAt;  // lines changed before the kill
  } rounds[] = {{true, 1}, {true, 15}, {false, 2}, {false, 25}};
  for (const auto& k : rounds) {
    SCOPED_TRACE(std::string(k.join ? "JOIN" : "LEAVE") + " killed after " + std::to_string(k.killAt));
    if (k.join)
      fs::remove(work.Lx("team.txt"));
    else
      work.Put("team.txt", NumberedMembers("m", 0, kLines));
    platform::ProcessOptions options;
    options.argv = {testsupport::BuildDir() + "/bin/tolvane-delivery", InstallArg(), "--set", "22=" + work.Sys("temp/"),
                    "--capture", work.Lx("capture"), "--ctx",
                    "file=" + work.Sys(k.join ? "join.eml" : "leave.eml"), "--ctx", "sender=<env@far.test>",
                    "dispatch", "ls@local.test"};
    options.stdOut = options.stdErr = platform::kStdNull;
    platform::ChildProcess child;
    ASSERT_TRUE(child.Start(options)) << child.Error();
    // Waits (at most 10 s, a wide margin) for the point; a child that ends
    // sooner leaves its final file, which is checked the same way.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int code = 0;
    while (std::chrono::steady_clock::now() < deadline && !child.Wait(0, code)) {
      const size_t lines = LineCount(work.Lx("team.txt"));
      if (k.join ? lines >= k.killAt : lines <= kLines - k.killAt) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    child.Kill();
    const size_t lines = LineCount(work.Lx("team.txt"));
    ASSERT_LE(lines, size_t(kLines));
    EXPECT_EQ(ReadWholeFile(work.Lx("team.txt")),
              k.join ? NumberedMembers("m", 0, int(lines)) : NumberedMembers("m", kLines - int(lines), kLines));
  }
}

}  // namespace delivery_tool_list_server_test
