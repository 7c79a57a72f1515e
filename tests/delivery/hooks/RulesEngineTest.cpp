// The rules stage on a real installation: the line forms and levels at
// message scope, address patterns, coded conditions and chains, action
// letters, bypass lists, domain and account scope through the whole stage,
// and the limits of user-written files (list files and folders).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/AccountUnit.h"
#include "core/CommandUnit.h"
#include "core/NeighbourHooks.h"
#include "core/StructureUnit.h"
#include "delivery/DeliveryTestSupport.h"
#include "delivery/context/SMTPUnit.h"
#include "delivery/queue/MessageDelivery.h"
#include "platform/Path.h"
#include "filtering/rules/RulesEngine.h"
#include "support/AccountTestSupport.h"
#include "support/MessageFileNames.h"

namespace rules_engine_test {

namespace fs = std::filesystem;
using deliverytest::InstallationTest;
using L = TSMTPConnectionLayout;
using U = TUserSettings::User;

struct Delivered {
  std::string recipients;
  std::string text;
  bool spam = false;
};

class RulesEngine : public InstallationTest {
protected:
  void SetUp() override {
    InstallationTest::SetUp();
    g_delivered.clear();
    SetDeliverMessageForTest([](TSMTPConnection& c, const std::string& recipients, bool, bool) {
      g_delivered.push_back(
          {recipients, testsupport::ReadWholeFile(platform::ToLinuxPath(testsupport::PathText(c.Get(L::kMessageFile)))),
           c.Get(L::kSpam)});
      return true;
    });
    dir.Put("msg.eml", "From: Bob <bob@remote.test>\r\nSubject: Cheap pills\r\n\r\nbody text\r\n");
    c_.Set(L::kMessageFile, testsupport::MessageFile(dir.Sys("msg.eml")));
    c_.Set(L::kSender, "<Bob@Remote.test>");
    c_.Set(L::kPeerAddress, "192.0.2.7");
    c_.Set(L::kMessageId, "ABC12345");
    Recipients("<joe@example.test>;");
  }

  void Recipients(const std::string& list) { c_.recipients = list; }
  void Put(const std::string& rel, const std::string& text) { dir.Put("config/" + rel, text); }

  // The server file alone, with message-wide scope.
  bool Server(const std::string& rules, const std::string& bypass = "") {
    Put("filter.dat", rules);
    if (!bypass.empty()) Put("gabypass.dat", bypass);
    return ApplyRulesFile(c_.bytes.data(), GetConfigDir() + "filter.dat", &title_,
                          bypass.empty() ? "" : GetConfigDir() + "gabypass.dat", false);
  }

  void User(const std::string& domain, const std::string& alias, uint16_t rulesNumber = 1) {
    TUserSettings u = accounttest::User(alias);
    TUserSettings::kRulesNumber.Set(u.bytes, rulesNumber);
    U::kMailboxPath.Set(u.bytes, domain + "\\" + alias + "\\");
    int32_t index = -1;
    ASSERT_TRUE(SaveAccount(domain, u.bytes, index));
  }
  void AccountRules(const std::string& domain, const std::string& alias, const std::string& rules) {
    dir.Put("mail/" + domain + "/" + alias + "/filter.dat", rules);
  }

  int64_t Number(size_t index, int field) const {
    int64_t v = 0;
    GetRecipientAttribute(c_, index, field, v);
    return v;
  }
  std::string Text(size_t index, int field) const {
    std::string v;
    GetRecipientAttribute(c_, index, field, v);
    return v;
  }

  void TearDown() override {
    SetDeliverMessageForTest(nullptr);
    InstallationTest::TearDown();
  }

  static inline std::vector<Delivered> g_delivered;
  TSMTPConnection c_;
  std::string title_;
};

TEST_F(RulesEngine, LineFormsLevelsAndPatterns) {
  struct Case {
    const char* name;
    std::string rules;
    bool result;
  };
  const std::vector<Case> cases = {
      {"lone level line, then the sender", "1\nbob@remote.test\n", true},
      {"the sender alone: level 0", "bob@remote.test\n", false},
      {"domain pattern", "0:remote.test\n", false},
      {"domain pattern with at-sign", "0:@REMOTE.test\n", false},
      {"other domain", "0:elsewhere.test\n", true},
      {"wildcard subdomains do not take the domain", "0:*@*.remote.test\n", true},
      {"wildcard address", "0:b?b@*.test\n", false},
      {"IP pattern", "0:192.0.2.*\n", false},
      {"other IP range", "0:198.51.100.*\n", true},
      {"coded sender contains", "0:S~remote.test\n", false},
      {"coded sender, negated", "0:S!~remote.test\n", true},
      {"subject header", "0:H~Subject: pills\n", false},
      {"coded line disabled", "0(X):*~\n", true},
      {"address line with X still matches", "0(X):bob@remote.test\n", false},
      {"OR chain, second matches", "0:S~nobody{(0)=|}R~joe@\n", false},
      {"AND chain, second fails", "0:S~bob{(0)=&}R~nobody\n", true},
      {"AND then OR: (F and F) or T", "0:S~x1{(0)=&}S~x2{(0)=|}S~bob\n", false},
      {"AND then OR: (T and F) or F", "0:S~bob{(0)=&}S~x2{(0)=|}S~x3\n", true},
      {"R=1 lets it pass", "0(R=1):*~\n", true},
      {"R=2 rejects at level 4", "4(R=2):*~\n", false},
      {"S passes and goes on", "1(S):*~\n0:*~\n", false},
      {"first match ends the file", "1:*~\n0:*~\n", true},
      {"C goes on", "1(C):*~\n0:*~\n", false},
      {"comments and empty lines", "// note\n\n# other\n1:*~\n", true},
      {"CR LF lines", "1\r\nbob@remote.test\r\n", true},
  };
  for (const Case& c : cases) {
    c_.Set(L::kDiscard, false);
    EXPECT_EQ(Server(c.rules), c.result) << c.name;
  }
}

TEST_F(RulesEngine, MessageWideVerdicts) {
  struct Case {
    std::string rules;
    bool result, discard, genuine, spam;
    uint16_t action, reason;
  };
  const std::vector<Case> cases = {
      {"1:*~\n", true, false, true, false, kSpamActionNone, 0},
      {"2:*~\n", true, true, false, false, kSpamActionNone, 0},
      {"3:*~\n", true, false, false, true, kSpamActionSpam, kReasonRules},
      {"5:*~\n", true, false, false, true, kSpamActionQuarantine, kReasonRules},
      {"4:*~\n", true, false, false, false, kSpamActionNone, 0},
      {"0:*~\n", false, false, false, false, kSpamActionNone, 0},
      // Deleted and then still read on: the accept after it takes the spam flag away.
      {"3(C):*~\n1:*~\n", true, false, true, false, kSpamActionNone, kReasonRules},
  };
  for (const Case& c : cases) {
    c_.Set(L::kDiscard, false);
    c_.Set(L::kGenuine, false);
    c_.Set(L::kSpam, false);
    c_.Set(L::kSpamAction, uint16_t(0));
    c_.Set(L::kReasonBits, uint16_t(0));
    EXPECT_EQ(Server(c.rules), c.result) << c.rules;
    EXPECT_EQ(c_.Get(L::kDiscard), c.discard) << c.rules;
    EXPECT_EQ(c_.Get(L::kGenuine), c.genuine) << c.rules;
    EXPECT_EQ(c_.Get(L::kSpam), c.spam) << c.rules;
    EXPECT_EQ(c_.Get(L::kSpamAction), c.action) << c.rules;
    EXPECT_EQ(c_.Get(L::kReasonBits), c.reason) << c.rules;
  }
}

TEST_F(RulesEngine, BypassLists) {
  // A rejection whose sender is listed passes; one not listed stays.
  EXPECT_TRUE(Server("0:*~\n", "bob@remote.test\n"));
  EXPECT_FALSE(Server("0:*~\n", "carol@remote.test\n"));
  // A deletion whose sender is listed is delivered after all.
  c_.Set(L::kDiscard, false);
  EXPECT_TRUE(Server("2:*~\n", "remote.test\n"));
  EXPECT_FALSE(c_.Get(L::kDiscard));
  c_.Set(L::kDiscard, false);
  EXPECT_TRUE(Server("2:*~\n", "other.test\n"));
  EXPECT_TRUE(c_.Get(L::kDiscard));
  // No rules file: the message passes; the bypass list is not read.
  c_.Set(L::kDiscard, false);
  fs::remove(dir.Lx("config/filter.dat"));
  EXPECT_TRUE(ApplyRulesFile(c_.bytes.data(), GetConfigDir() + "filter.dat", nullptr, GetConfigDir() + "gabypass.dat",
                             false));
}

TEST_F(RulesEngine, LettersAtMessageScope) {
  Recipients("<joe@example.test>;<ann@example.test>;");
  ASSERT_TRUE(Server("4(T=Seen%20it,E,Y=3,G=2,O=Held,H=0X-Rule%3A%201,C):*~\n"
                     "4(F=audit%40elsewhere.test,T=Second):S~bob\n"));
  EXPECT_EQ(title_, "Second");
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(Number(i, afFlags), 1 | 2 | (3 << 2) | 0x20 | (2 << 6)) << i;
    EXPECT_EQ(Text(i, afFolder), "Held") << i;
    EXPECT_EQ(Text(i, afHeaderEdits), "0X-Rule: 1") << i;
    EXPECT_EQ(Number(i, afVerdict), 0) << i;
  }
  ASSERT_EQ(g_delivered.size(), 1u);
  EXPECT_EQ(g_delivered[0].recipients, "audit@elsewhere.test");
  EXPECT_EQ(g_delivered[0].text, testsupport::ReadWholeFile(dir.Lx("msg.eml")));
}

TEST_F(RulesEngine, MessageTextForwardIsDotStuffedAndDated) {
  ASSERT_TRUE(Server("4(M=From%3A%20rules%40example.test%0D%0ASubject%3A%20Note%0D%0A%0D%0Aline%0A.dot%0A%20%20,"
                     "F=boss%40example.test;x%40elsewhere.test):*~\n"));
  ASSERT_EQ(g_delivered.size(), 1u);
  EXPECT_EQ(g_delivered[0].recipients, "boss@example.test;x@elsewhere.test");
  const std::string& t = g_delivered[0].text;
  // A rule's own message carries the mark of a message made by the system.
  EXPECT_EQ(t.rfind("Auto-Submitted: auto-generated\r\nDate: ", 0), 0u) << t;
  EXPECT_NE(t.find("\r\nFrom: rules@example.test\r\nSubject: Note\r\n\r\nline\r\n..dot\r\n"), std::string::npos) << t;
  EXPECT_TRUE(TempFiles().empty());  // the temporary copy is gone
  // "$$" directives set header fields of the text.
  g_delivered.clear();
  ASSERT_TRUE(Server("4(M=From%3A%20a%40x.test%0D%0ASubject%3A%20Old%0D%0A%0D%0ABody%20%24%24setsubject%20New%20one%24"
                     ",F=boss%40example.test):*~\n"));
  ASSERT_EQ(g_delivered.size(), 1u);
  EXPECT_NE(g_delivered[0].text.find("Subject: New one"), std::string::npos) << g_delivered[0].text;
  // The text cannot be written: nothing is delivered.
  g_delivered.clear();
  ServerSettings().Set(kSettingsTempDir, dir.Sys("msg.eml/under/a/file/"));
  ASSERT_TRUE(Server("4(M=Hi,F=boss%40example.test):*~\n"));
  EXPECT_TRUE(g_delivered.empty());
}

TEST(RuleMessageText, PreparedForms) {
  // Lone line feeds are written as CR LF, as message data is; a text whose
  // first line is no field is all body.
  EXPECT_EQ(PrepareRuleMessageText("  a\n.b\n..c  ", "Date: X").Text(), "Date: X\r\n\r\na\r\n..b\r\n...c\r\n");
  EXPECT_EQ(PrepareRuleMessageText("a\r.\r\nRSET", "Date: X").Text(), "Date: X\r\n\r\na\r\n..\r\nRSET\r\n");
  EXPECT_EQ(PrepareRuleMessageText("Date: Mon\r\n\r\nx", "Date: X").Text(), "Date: Mon\r\n\r\nx\r\n");
  // A text that is one "." (or starts its first line with one) keeps the
  // line from ending the data.
  EXPECT_EQ(PrepareRuleMessageText(" . ", "Date: X").Text(), "Date: X\r\n\r\n..\r\n");
  // A "Date: " in the body dates nothing.
  EXPECT_EQ(PrepareRuleMessageText(".x\nDate: Y", "Date: X").Text(), "Date: X\r\n\r\n..x\r\nDate: Y\r\n");
  // The head ends at its empty line or at the first line that is no field;
  // a folded field stays one field.
  EXPECT_EQ(PrepareRuleMessageText("Subject: a\n b\nTo: c\nplain\nX: y", "Date: X").Text(),
            "Date: X\r\nSubject: a\r\n b\r\nTo: c\r\n\r\nplain\r\nX: y\r\n");
}

TEST_F(RulesEngine, DomainAndAccountScopeThroughTheStage) {
  User("example.test", "joe");
  User("example.test", "ann");
  User("other.test", "sam");
  Recipients("<joe@example.test>;<ann@example.test>;<sam@other.test>;<x@elsewhere.test>;");
  Put("example.test/filter.dat", "4(O=Domain%20Folder,H=0X-D%3A%201):R~joe@\n");
  AccountRules("example.test", "ann", "0:*~\n");
  std::string title;
  // ann's rejection drops only ann: the message has other recipients.
  EXPECT_TRUE(ApplyMessageRules(c_.bytes.data(), title));
  EXPECT_EQ(Text(0, afFolder), "Domain Folder");  // every recipient of the domain
  EXPECT_EQ(Text(1, afFolder), "Domain Folder");
  EXPECT_EQ(Text(1, afHeaderEdits), "0X-D: 1");
  EXPECT_EQ(Text(2, afFolder), "");
  EXPECT_EQ(Number(1, afVerdict), rvDrop);
  EXPECT_EQ(Number(0, afVerdict), rvNone);

  // With ann the only recipient the rejection stands.
  TSMTPConnection single;
  single.Set(L::kSender, "<bob@remote.test>");
  single.recipients = "<ann@example.test>;";
  EXPECT_FALSE(ApplyMessageRules(single.bytes.data(), title));
  // ... unless the account bypass list names the sender.
  Put("uabypass.dat", "bob@remote.test\n");
  EXPECT_TRUE(ApplyMessageRules(single.bytes.data(), title));
}

TEST_F(RulesEngine, AccountRulesFiles) {
  User("example.test", "none", 0);
  User("example.test", "numbered", 7);
  AccountRules("example.test", "none", "0:*~\n");
  Put("antispam/00007.dat", "0:S~bob\n");
  std::string title;
  for (const char* alias : {"none", "numbered"}) {
    TUserSettings account;
    ASSERT_TRUE(FindAccountByAddress(std::string(alias) + "@example.test", account.bytes, true));
    c_.recipients = "<" + std::string(alias) + "@example.test>;";
    const bool expected = std::string(alias) == "none";  // rules number 0: no rules at all
    EXPECT_EQ(NeighbourHooks().ApplyAccountRules(c_.bytes.data(), account.bytes.data(), "example.test", 0, true, ""),
              expected)
        << alias;
  }
  // The mailbox's own file comes first.
  AccountRules("example.test", "numbered", "1:*~\n");
  TUserSettings account;
  ASSERT_TRUE(FindAccountByAddress("numbered@example.test", account.bytes, true));
  EXPECT_TRUE(ApplyAccountRules(c_.bytes.data(), account.bytes.data(), "example.test", 0, ""));
}

// Users write account and remote-account rules: a list file outside the
// configuration folder matches nothing there, and folders stay inside the
// mailbox. The server's own file may name any list.
TEST_F(RulesEngine, UserWrittenFilesStayInside) {
  dir.Put("outside.txt", "bob@remote.test\n");
  Put("inside.txt", "bob@remote.test\n");
  const std::string outside = dir.Sys("outside.txt");
  struct Case {
    std::string list;
    bool userWritten;
    bool result;
  };
  const std::vector<Case> cases = {
      {"inside.txt", true, false},
      {"inside.txt", false, false},
      {"../outside.txt", true, true},
      {"..\\outside.txt", true, true},
      {outside, true, true},
      {outside, false, false},
  };
  for (const Case& c : cases) {
    Put("remote.rules.dat", "0:S&" + c.list + "\n");
    EXPECT_EQ(ApplyRulesFile(c_.bytes.data(), GetConfigDir() + "remote.rules.dat", nullptr, "", c.userWritten),
              c.result)
        << c.list << " user " << c.userWritten;
  }
  User("example.test", "joe");
  TUserSettings account;
  ASSERT_TRUE(FindAccountByAddress("joe@example.test", account.bytes, true));
  c_.recipients = "<joe@example.test>;";
  for (const char* folder : {"..\\..\\other.test\\sam", "../x", "a/../../b"}) {
    AccountRules("example.test", "joe", "4(O=" + std::string(folder) + "):*~\n");
    EXPECT_TRUE(ApplyAccountRules(c_.bytes.data(), account.bytes.data(), "example.test", 0, ""));
    EXPECT_EQ(Text(0, afFolder), "") << folder;
  }
  AccountRules("example.test", "joe", "4(O=Safe/Sub):*~\n");
  EXPECT_TRUE(ApplyAccountRules(c_.bytes.data(), account.bytes.data(), "example.test", 0, ""));
  EXPECT_EQ(Text(0, afFolder), "Safe/Sub");
}

}  // namespace rules_engine_test
