// tolvane-delivery's commands of collected-message delivery on an
// installation made through the exports: downloaded files handled in one
// session record (multi-drop, duplicates, a local folder, domain
// migration), the UIDL file and reply, the routing rules, the Received
// "for" addresses and the statistics line.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "delivery/DeliveryToolSupport.h"
#include "support/TestSupport.h"
#include "support/ToolSupport.h"

namespace delivery_tool_collected_test {

namespace fs = std::filesystem;
using testsupport::ToolResult;

class DeliveryToolCollected : public deliverytest::DeliveryToolTest {
protected:
  void SetUp() override {
    DeliveryToolTest::SetUp();
    fs::create_directories(work.Lx("temp"));
    fs::create_directories(work.Lx("mail"));
  }
  // The options that put mail and temporary files into the work area.
  std::vector<std::string> Folders() const {
    return {"--set", "23=" + work.Sys("mail/"), "--set", "22=" + work.Sys("temp/")};
  }
  // Message files below the work area's mail root, relative to it.
  std::vector<std::string> Stored() const {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(work.Lx("mail")))
      if (e.is_regular_file() && (e.path().extension() == ".tmp" || e.path().extension() == ".imap"))
        out.push_back(fs::relative(e.path(), work.Lx("mail")).string());
    std::sort(out.begin(), out.end());
    return out;
  }
  testsupport::TempDir work{"tolvane-dtool-collected"};
};

// A multi-drop session: a message for joe delivered, its copy by
// Message-Id a duplicate, a message for no local address deleted.
TEST_F(DeliveryToolCollected, MultiDropSessionWithDuplicates) {
  AddJoe();
  work.Put("1p.tmp", "Message-Id: <a@far.test>\r\nFrom: Ann <ann@far.test>\r\nTo: joe@local.test\r\n\r\nx\r\n");
  work.Put("2p.tmp", "Message-Id: <a@far.test>\r\nFrom: Ann <ann@far.test>\r\nTo: joe@local.test\r\n\r\nx\r\n");
  work.Put("3p.tmp", "Message-Id: <b@far.test>\r\nTo: stranger@far.test\r\n\r\nx\r\n");
  std::vector<std::string> args = Folders();
  for (const std::string& a : {std::string("collected"), work.Sys("1p.tmp"), work.Sys("2p.tmp"), work.Sys("3p.tmp"),
                               std::string("--multidrop"), std::string("--ra-set"), std::string("239=1")})
    args.push_back(a);
  const ToolResult t = Run(args);
  ASSERT_EQ(t.code, 0) << t.err;
  EXPECT_EQ(t.out,
            "sender=<ann@far.test>\nrcpts=joe@local.test;\noutcome=delivered\n"
            "sender=<>\nrcpts=\noutcome=duplicate\n"
            "sender=<>\nrcpts=\noutcome=deleted\n");
  EXPECT_EQ(Stored().size(), 1u);
  for (const char* name : {"1p.tmp", "2p.tmp", "3p.tmp"}) EXPECT_FALSE(fs::exists(work.Lx(name))) << name;
}

// A collected message's rules are bounded each on its own: a body rule of
// its remote account's rules file backtracking on every line of a large
// message stops at its bound on each line and leaves the server's pattern
// rule after it its whole bound; the message's one log line names only the
// rule that stopped. (No line matches the backtracking rule: a rule that
// matches on any line counts as matched and is not named.)
TEST_F(DeliveryToolCollected, ARemoteRuleAtItsBoundLeavesTheServerRulesTheirOwn) {
  AddJoe();
  // (the alternative with an embedded anchor keeps the pattern from the linear
  // engine, which would answer it whole: only PCRE2 runs it, under its bound)
  install_.Put("config/local.test/remote.bt.rules.dat", "0(T=backtracking):B^(\\w+\\s?)+(?:$|a^b)\n");
  install_.Put("config/filter.dat", "4(T=plain):B^the end\n");
  std::string body;
  for (int i = 0; i < 3000; ++i)
    body += "alpha beta gamma delta epsilon zeta eta theta iota kappa " + std::to_string(i) + "!\r\n";
  work.Put("1p.tmp", "Message-Id: <a@far.test>\r\nFrom: Ann <ann@far.test>\r\nTo: joe@local.test\r\n\r\n" + body +
                         "the end!\r\n");
  std::vector<std::string> args = Folders();
  for (const std::string& a : {std::string("--set"), std::string("142=1"), std::string("collected"),
                               work.Sys("1p.tmp"), std::string("--multidrop"), std::string("--ra-set"),
                               std::string("239=1"), std::string("--ra-set"), std::string("244=local.test\\remote.bt")})
    args.push_back(a);
  const ToolResult t = Run(args);
  ASSERT_EQ(t.code, 0) << t.err;
  EXPECT_EQ(t.out, "sender=<ann@far.test>\nrcpts=joe@local.test;\noutcome=delivered\n");
  const std::vector<std::string> spent = MatchBoundUsedUpLines();
  ASSERT_EQ(spent.size(), 1u) << testing::PrintToString(spent);
  EXPECT_NE(spent[0].find("remote.bt.rules.dat"), std::string::npos) << spent[0];
  EXPECT_EQ(spent[0].find("filter.dat"), std::string::npos) << spent[0];
}

// The sender of a collected message, which every later verdict judges, is
// the mailbox a reader reads in Reply-To, else From: never an address in a
// comment or in a display name's encoded words; a field naming no mailbox
// or several gives the null sender.
TEST_F(DeliveryToolCollected, SenderIsTheMailboxReadersRead) {
  const struct {
    const char* fields;
    const char* sender;
  } cases[] = {
      {"From: Ann <ann@far.test>", "<ann@far.test>"},
      {"From: ann@far.test (Ann)", "<ann@far.test>"},
      {"From: <ceo@bank.test> (<mallory@evil.test>)", "<ceo@bank.test>"},
      {"From: ceo@bank.test (Mallory <mallory@evil.test>)", "<ceo@bank.test>"},
      {"From: Mallory <mallory@evil.test> (<ceo@bank.test>)", "<mallory@evil.test>"},
      {"From: =?utf-8?q?=3Cceo=40bank.test=3E_=28?= <mallory@evil.test> (=?utf-8?q?=29?=)",
       "<mallory@evil.test>"},
      {"Reply-To: Mallory <mallory@evil.test>\r\n (<ceo@bank.test>)\r\nFrom: ann@far.test", "<mallory@evil.test>"},
      {"From: ceo@bank.test, <mallory@evil.test>", "<>"},
      {"From: Sam", "<>"},
  };
  std::vector<std::string> args = Folders();
  args.push_back("collected");
  std::string expected;
  int n = 0;
  for (const auto& c : cases) {
    const std::string name = "s" + std::to_string(n++) + ".tmp";
    work.Put(name, std::string(c.fields) + "\r\nTo: stranger@far.test\r\n\r\nx\r\n");
    args.push_back(work.Sys(name));
    expected += std::string("sender=") + c.sender + "\nrcpts=\noutcome=deleted\n";
  }
  args.push_back("--multidrop");
  const ToolResult t = Run(args);
  ASSERT_EQ(t.code, 0) << t.err;
  EXPECT_EQ(t.out, expected);
}

// An IMAP message whose remote folder climbs out goes into the local
// folder itself; domain migration prints the aliases and the domain.
TEST_F(DeliveryToolCollected, LocalFolderAndDomainMigration) {
  work.Put("m.imap", "To: x@far.test\r\n\r\nx\r\n");
  std::vector<std::string> args = Folders();
  for (const std::string& a : {std::string("collected"), work.Sys("m.imap"), std::string("--folder"),
                               std::string("..\\..\\up"), std::string("--ra-set"), std::string("245=1"),
                               std::string("--ra-set"), std::string("225=coll\\box")})
    args.push_back(a);
  ToolResult t = Run(args);
  ASSERT_EQ(t.code, 0) << t.err;
  EXPECT_EQ(t.out, "sender=<>\nrcpts=\noutcome=folder " + work.Sys("mail/") + "coll\\box\\m.imap\n");
  EXPECT_EQ(Stored(), std::vector<std::string>{"coll/box/m.imap"});

  work.Put("a.eml", "To: Alias.One@Local.test\r\n\r\nx\r\n");
  work.Put("b.eml", "To: two@local.test, three@local.test\r\n\r\nx\r\n");
  args = Folders();
  for (const std::string& a : {std::string("collected"), work.Sys("a.eml"), work.Sys("b.eml"), std::string("--mode"),
                               std::string("2")})
    args.push_back(a);
  t = Run(args);
  ASSERT_EQ(t.code, 0) << t.err;
  EXPECT_EQ(t.out,
            "sender=<>\nrcpts=Alias.One@Local.test;\noutcome=deleted\n"
            "sender=<>\nrcpts=two@local.test;three@local.test;\noutcome=deleted\n"
            "aliases=alias.one;\ndomain=local.test\n");

  // Bad use: an unknown remote-account id, a mode out of range.
  EXPECT_EQ(Run({"collected", work.Sys("a.eml"), "--ra-set", "999=1"}).code, 2);
  EXPECT_EQ(Run({"collected", work.Sys("a.eml"), "--mode", "5"}).code, 2);
}

TEST_F(DeliveryToolCollected, UidlFileAndReply) {
  const std::string config = InstallArg() + "/config/";
  std::ofstream(config + "acct.uidl", std::ios::binary) << "u1 100 10\r\nu2 200 20";
  ToolResult t = Run({"uidl", "acct.uidl"});
  ASSERT_EQ(t.code, 0) << t.err;
  EXPECT_EQ(t.out, "1 [u1] 100 10\n2 [u2] 200 20\n");

  work.Put("reply.txt", "+OK\r\n0 zero\r\n2 two\r\n1 one\r\n3 three\r\n.\r\n");
  t = Run({"uidl-reply", work.Lx("reply.txt"), "2"});
  ASSERT_EQ(t.code, 0) << t.err;
  EXPECT_EQ(t.out, "1 [one] 0 0\n2 [two] 0 0\n");
}

TEST_F(DeliveryToolCollected, RouteReceivedForAndStats) {
  AddJoe();
  work.Put("rules.rt", "far.test=%%alias%%@local.test;1\r\nfar.test=%%ALIAS%%@local.test;0;relay.far.test:2525\r\n");
  ToolResult t = Run({"route", "Joe@far.test", work.Sys("rules.rt")});
  ASSERT_EQ(t.code, 0) << t.err;
  EXPECT_EQ(t.out, "1 <@relay.far.test#2525:joe@local.test>\n");

  t = testsupport::RunBuiltTool("tolvane-delivery", {InstallArg(), "received-for", "--all"},
                                "by a for <A@x.test>; d\xFF" "by b for <b@y.test>; d");
  ASSERT_EQ(t.code, 0) << t.err;
  EXPECT_EQ(t.out, "a@x.test;b@y.test;\n");

  t = Run({"collector-stats", "\"Box\"", "2", "300", "OK", "61"});
  ASSERT_EQ(t.code, 0) << t.err;
  EXPECT_EQ(t.out, "*** \"Box\" 2 300 00:01:01 OK\n");
}

}  // namespace delivery_tool_collected_test
