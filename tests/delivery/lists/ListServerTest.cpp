// The list server on an installation: commands by owner and non-owner with
// the permission and denial bits, the password and quiet mode; member-file
// edits; confirmations on the injected clock; BL and WL on a rules file;
// every reply kind with its From, sender, listings and text files; and the
// refusals of argument texts that would break a member line, failed writes
// that leave files whole, tokens nobody can guess and a confirmation file
// that loses no request written meanwhile; every rules line BL and WL write
// read back through the rules file's reader (a table and random arguments).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/AccountUnit.h"
#include "core/DatabaseBackEnd.h"
#include "core/NeighbourHooks.h"
#include "delivery/accounts/AccountHandlers.h"
#include "delivery/DeliveryTestSupport.h"
#include "delivery/lists/ListServer.h"
#include "delivery/lists/ListServerReplies.h"
#include "delivery/lists/ListRemoval.h"
#include "delivery/context/SMTPUnit.h"
#include "filtering/rules/RuleLines.h"
#include "foundation/FileUnit.h"
#include "platform/Clock.h"
#include "platform/DateTime.h"
#include "platform/FileSystem.h"
#include "platform/Library.h"
#include "support/AccountTestSupport.h"
#include "support/TestSupport.h"
#include "support/MessageFileNames.h"

namespace list_server_test {

namespace fs = std::filesystem;
using CL = TSMTPConnectionLayout;
using LS = TUserSettings::List;
using US = TUserSettings::User;
using testsupport::ReadWholeFile;

struct TReply {
  std::string recipients, sender, content;
  std::string Header(const std::string& name) const {
    const size_t at = ("\r\n" + content).find("\r\n" + name + ": ");
    if (at == std::string::npos) return "";
    const size_t start = at + name.size() + 2;
    return content.substr(start, content.find("\r\n", start) - start);
  }
  std::string Subject() const { return Header("Subject"); }
  // The body lines (CR LF ended).
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    size_t start = content.find("\r\n\r\n");
    if (start == std::string::npos) return lines;
    start += 4;
    while (start < content.size()) {
      const size_t end = content.find("\r\n", start);
      lines.push_back(content.substr(start, end - start));
      start = end + 2;
    }
    return lines;
  }
};

const char kReport[] = "List server report: ";

// A stand-in for the rules-line reader: "N:address" (N a digit) is an
// address pattern at level N, "N:(...)" coded conditions, anything else
// text.
uint8_t StandInParseRuleLine(const std::string& line, std::string& ruleText, uint8_t& level, uint8_t& currentLevel,
                             std::string& actions) {
  actions.clear();
  ruleText = line;
  if (line.size() < 3 || line[0] < '0' || line[0] > '5' || line[1] != ':') return 0;
  level = uint8_t(line[0] - '0');
  currentLevel = level;
  ruleText = line.substr(2);
  return ruleText[0] == '(' ? 2 : 1;
}

class ListServerTest : public deliverytest::InstallationTest {
protected:
  void SetUp() override {
    InstallationTest::SetUp();
    SetDeliverMessageForTest([this](TSMTPConnection& m, const std::string& recipients, bool deleteAfter, bool) {
      TReply r{recipients, m.Get(CL::kSender), ""};
      TryLoadFileToString(testsupport::PathText(m.Get(CL::kMessageFile)), r.content);
      if (deleteAfter) fs::remove(deliverytest::LinuxForm(testsupport::PathText(m.Get(CL::kMessageFile))));
      replies.push_back(r);
      return true;
    });
    User("ann", "Ann Example");
    User("boss", "");
    List("team", "Team List", "lists\\team.txt");
    List("news", "", "lists\\news.txt");
    // A list of another domain and a list server of its own (neither listed).
    TUserSettings far = accounttest::OfType(kAccountList, "far");
    Save("other.test", far);
    server = accounttest::OfType(kAccountList, "ls");
    TUserSettings::kNameText.Set(server.bytes, "List Server;the server");
    LS::kListServer.Set(server.bytes, true);
    LS::kModerator.Set(server.bytes, "boss");
    LS::kMemberSource.Set(server.bytes, 1);  // the whole domain
    for (const auto* f : {&LS::kFreeSubscribe, &LS::kFreeUnsubscribe, &LS::kFreeLists, &LS::kFreeWhich,
                          &LS::kFreeRecipients})
      f->Set(server.bytes, true);
    LS::kEnvelopeSender.Set(server.bytes, 2);
    LS::kListServerFlags.Set(server.bytes, 6);
    Save("example.test", server);
    c.Set(CL::kSender, "<env@remote.test>");
    c.Set(CL::kDepth, uint16_t(3));
    // The request a reply answers (a test may put another in its place).
    dir.Put("request.eml", "From: Ann <ann@example.test>\r\nSubject: request\r\n\r\nhelp\r\n");
    c.Set(CL::kMessageFile, testsupport::MessageFile(dir.Sys("request.eml")));
  }
  void TearDown() override {
    platform::ResetFileSyscalls();
    platform::SetFileLockTimeoutForTest(std::chrono::milliseconds(0));
    ResetNeighbourHooks();
    unsetenv("TOLVANE_FAKEDB_RESULT_DBEmailFile");
    if (DatabaseLibraryLoaded()) UnloadDatabaseLibrary();
    ClearAccountStateForTest();
    InstallationTest::TearDown();
  }

  void Save(const std::string& domain, TUserSettings& a) {
    int32_t index = -1;
    ASSERT_TRUE(SaveAccount(domain, a.bytes, index)) << TUserSettings::kAliases.Get(a.bytes);
  }
  void User(const std::string& alias, const std::string& name) {
    TUserSettings u = accounttest::User(alias);
    TUserSettings::kNameText.Set(u.bytes, name);
    US::kMailboxPath.Set(u.bytes, "example.test\\" + alias + "\\");
    Save("example.test", u);
  }
  void List(const std::string& alias, const std::string& name, const std::string& source,
            const std::function<void(TUserSettings&)>& change = nullptr) {
    TUserSettings l = accounttest::OfType(kAccountList, alias);
    TUserSettings::kNameText.Set(l.bytes, name);
    LS::kMemberFile.Set(l.bytes, source);
    if (change) change(l);
    int32_t index = IndexOfAccount("example.test", alias);
    ASSERT_TRUE(SaveAccount("example.test", l.bytes, index)) << alias;
  }
  std::string Members(const std::string& name = "team") { return ReadWholeFile(dir.Lx("config/lists/" + name + ".txt")); }
  void PutMembers(const std::string& text, const std::string& name = "team") {
    dir.Put("config/lists/" + name + ".txt", text);
  }

  // Delivers a message with these header lines and body to the list server
  // as ls@example.test; answers the replies it sent.
  std::vector<TReply> Send(const std::string& header, const std::string& body, const std::string& file = "m.eml") {
    replies.clear();
    dir.Put(file, header + "\r\n" + body);
    c.Set(CL::kMessageFile, testsupport::MessageFile(dir.Sys(file)));
    EXPECT_TRUE(DeliverToListServer(c, server.bytes, "ls@example.test"));
    // While another process works beside this one, its own temporary files
    // come and go: the tests of two processes look once it has ended.
    if (!otherProcessWorks) {
      EXPECT_TRUE(TempFiles().empty());
    }
    return replies;
  }
  std::vector<TReply> FromAnn(const std::string& body) { return Send("From: Ann <ann@example.test>\r\n", body); }
  std::vector<TReply> FromBoss(const std::string& body) { return Send("From: boss@example.test\r\n", body); }
  // The subjects of the replies, without the report prefix.
  static std::vector<std::string> Subjects(const std::vector<TReply>& rs) {
    std::vector<std::string> out;
    for (const TReply& r : rs) {
      const std::string s = r.Subject();
      out.push_back(s.rfind(kReport, 0) == 0 ? s.substr(std::strlen(kReport)) : "(bad subject) " + s);
    }
    return out;
  }

  TSMTPConnection c;
  TUserSettings server;
  std::vector<TReply> replies;
  bool otherProcessWorks = false;
};

// ---- Commands, permissions, password, quiet ----

// Each command against the owner and a non-owner, with its permission or
// denial bit and quiet mode: the reply subject seen, or none.
TEST_F(ListServerTest, PermissionsByCommandOwnerAndQuiet) {
  struct Case {
    const char* line;
    const platform::BoolField* freeBit;  // cleared for the row, or null
    int denialBit;                       // set in 2468 for the row, or -1
    bool owner, quiet;
    const char* expected;  // subject after the prefix, "" for no reply
  } const cases[] = {
      {"JOIN team", &LS::kFreeSubscribe, -1, false, false,
       "You do not have the sufficient rights to perform the command: JOIN"},
      {"join team", &LS::kFreeSubscribe, -1, false, true, ""},
      {"JOIN team", &LS::kFreeSubscribe, -1, true, true, ""},  // allowed, quiet: the report is not sent
      {"JOIN team", &LS::kFreeSubscribe, -1, true, false,
       "User boss@example.test has been successfully subscribed to the mailing list: team@example.test"},
      {"Subscribe-Digest team", &LS::kFreeSubscribe, -1, false, false,
       "You do not have the sufficient rights to perform the command: SUBSCRIBE-DIGEST"},
      {"DIGEST team", &LS::kFreeSubscribe, -1, false, false,
       "You do not have the sufficient rights to perform the command: DIGEST"},
      {"LEAVE team", &LS::kFreeUnsubscribe, -1, false, false,
       "You do not have the sufficient rights to perform the command: LEAVE"},
      {"UNSUBSCRIBE-DIGEST team", &LS::kFreeUnsubscribe, -1, false, false,
       "You do not have the sufficient rights to perform the command: UNSUBSCRIBE-DIGEST"},
      {"LISTS", &LS::kFreeLists, -1, false, false,
       "You do not have the sufficient rights to perform the command: LISTS"},
      {"LISTS", nullptr, -1, false, true, "LISTS"},  // reports are sent in quiet mode
      {"WHICH", &LS::kFreeWhich, -1, false, false,
       "You do not have the sufficient rights to perform the command: WHICH"},
      {"REVIEW team", &LS::kFreeRecipients, -1, false, false,
       "You do not have the sufficient rights to perform the command: REVIEW"},
      {"RECIPIENTS team", &LS::kFreeRecipients, -1, true, true, "team@example.test"},
      {"BLACKLIST x@far.test", nullptr, -1, false, false,  // the default denial bits
       "You do not have the sufficient rights to perform the command: BLACKLIST"},
      {"WL x@far.test", nullptr, -1, false, false,
       "You do not have the sufficient rights to perform the command: WL"},
      {"VACATION team", nullptr, 3, false, false,
       "You do not have the sufficient rights to perform the command: VACATION"},
      {"NOVACATION team", nullptr, 3, false, true, ""},
      {"VACATION team", nullptr, -1, false, false,
       "User Ann <ann@example.test> was not found in the mailing list: team@example.test"},
      {"HELP", &LS::kFreeSubscribe, 3, false, true, ""},  // help: always allowed and sent (checked below)
      {"frobnicate now", nullptr, -1, false, false, "Unknown list server command: frobnicate now"},
      {"frobnicate now", nullptr, -1, false, true, ""},
      {"RECIPIENTS nolist", nullptr, -1, false, true, "No such mailing list: nolist@example.test"},
      {"JOIN nolist", nullptr, -1, false, false, "No such mailing list: nolist@example.test"},
      {"JOIN far@other.test", nullptr, -1, false, false, "No such mailing list: far@other.test"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.line);
    fs::remove(dir.Lx("config/lists/team.txt"));
    TUserSettings saved = server;
    if (k.freeBit) k.freeBit->Set(server.bytes, false);
    if (k.denialBit >= 0) LS::kListServerFlags.Set(server.bytes, uint8_t(1 << k.denialBit));
    LS::kLimitSize.Set(server.bytes, k.quiet);
    const std::vector<TReply> rs = k.owner ? FromBoss(k.line) : FromAnn(k.line);
    if (std::string(k.line) == "HELP") {
      ASSERT_EQ(rs.size(), 1u);
      EXPECT_EQ(rs[0].Lines().size(), size_t(kListServerHelpLineCount));
    } else if (k.expected[0]) {
      EXPECT_EQ(Subjects(rs), std::vector<std::string>{k.expected});
    } else {
      EXPECT_TRUE(rs.empty()) << Subjects(rs).front();
    }
    server = saved;
  }
}

// With a password required it is the first word, exact; a wrong or missing
// one answers "Incorrect password" (silent when quiet) and changes nothing.
// The password alone leaves no arguments: WHICH then asks for the requester.
TEST_F(ListServerTest, Password) {
  LS::kModerated.Set(server.bytes, true);
  LS::kModerationPassword.Set(server.bytes, "Pw1");
  EXPECT_EQ(Subjects(FromAnn("JOIN team")), std::vector<std::string>{"Incorrect password"});
  EXPECT_EQ(Subjects(FromAnn("JOIN pw1 team")), std::vector<std::string>{"Incorrect password"});
  EXPECT_FALSE(fs::exists(dir.Lx("config/lists/team.txt")));
  LS::kLimitSize.Set(server.bytes, true);
  EXPECT_TRUE(FromAnn("JOIN team").empty());
  LS::kLimitSize.Set(server.bytes, false);
  EXPECT_EQ(Subjects(FromAnn("JOIN Pw1 team")),
            std::vector<std::string>{
                "User Ann <ann@example.test> has been successfully subscribed to the mailing list: team@example.test"});
  EXPECT_EQ(Members(), "Ann <ann@example.test>\r\n");
  EXPECT_EQ(Subjects(FromAnn("WHICH Pw1")),
            std::vector<std::string>{"Ann <ann@example.test>"});  // not "Pw1"
  EXPECT_EQ(Subjects(FromAnn("HELP Pw1")), std::vector<std::string>{""});
}

// Every trimmed non-empty body line is a command with its own reply; a
// signature line is an unknown command. Subject mode reads the Subject only.
TEST_F(ListServerTest, BodyLinesAndSubjectMode) {
  const std::vector<TReply> rs = FromAnn("\r\n  JOIN team  \r\n\r\n-- \r\nAnn\r\n");
  EXPECT_EQ(Subjects(rs), (std::vector<std::string>{
                              "User Ann <ann@example.test> has been successfully subscribed to the mailing list: "
                              "team@example.test",
                              "Unknown list server command: --", "Unknown list server command: Ann"}));
  LS::kCommandInSubject.Set(server.bytes, true);
  EXPECT_EQ(Subjects(Send("From: boss@example.test\r\nSubject: \t leave team, ann \r\n", "JOIN news\r\n")),
            std::vector<std::string>{
                "User <ann@example.test> has been successfully unsubscribed from the mailing list: team@example.test"});
  EXPECT_EQ(Members(), "");
}

// The requester: Reply-To, else From, else the envelope sender; a third
// party gets the reply too.
TEST_F(ListServerTest, RequesterAndThirdParty) {
  std::vector<TReply> rs =
      Send("From: Ann <ann@example.test>\r\nReply-To: =?utf-8?q?J=C3=B6rg?= <jorg@remote.test>\r\n", "JOIN news");
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].recipients, "J\xC3\xB6rg <jorg@remote.test>");
  EXPECT_EQ(ReadWholeFile(dir.Lx("config/lists/news.txt")), "J\xC3\xB6rg <jorg@remote.test>\r\n");
  rs = Send("Subject: x\r\n", "JOIN news");
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].recipients, "<env@remote.test>");

  // SUBSCRIBE-DIGEST for another address: both get the reply; ";4".
  rs = FromAnn("SUBSCRIBE-DIGEST team, bob@remote.test, Bob Smith");
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].recipients, "Ann <ann@example.test>;Bob Smith <bob@remote.test>");
  EXPECT_EQ(rs[0].Header("To"), "Ann <ann@example.test>;Bob Smith <bob@remote.test>");
  // Flags OR-ed with the digest bit, variables after them, the primary
  // domain added; the requester's own address is not added twice.
  FromAnn("JOIN-DIGEST team, carl, , 3, name=Carl&x=1");
  FromAnn("JOIN team, dora@remote.test, , , city=Oslo");
  rs = FromAnn("JOIN team, ANN@example.test");
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].recipients, "Ann <ann@example.test>");
  EXPECT_EQ(Members(), "Bob Smith <bob@remote.test>;4\r\n<carl@example.test>;7;name=Carl&x=1\r\n"
                       "<dora@remote.test>;;city=Oslo\r\n<ANN@example.test>\r\n");
  // Subscribed already (case ignored).
  EXPECT_EQ(Subjects(FromAnn("JOIN team, bob@REMOTE.test")),
            std::vector<std::string>{"User <bob@REMOTE.test> is already subscribed to the mailing list: "
                                     "team@example.test"});
}

// Allowed subscribers (a group or a file; none allows everyone) and the
// member limit counting every line.
TEST_F(ListServerTest, AllowedSubscribersAndMemberLimit) {
  List("club", "", "lists\\club.txt;lists\\allowed.txt", [](TUserSettings& l) { LS::kMaxMembers.Set(l.bytes, 3); });
  List("crew", "", "lists\\crew.txt;[team@example.test]");
  dir.Put("config/lists/allowed.txt", "<ann@example.test>\r\nbob@remote.test;3\r\n");
  PutMembers("<x@remote.test>\r\n");
  EXPECT_EQ(Subjects(FromAnn("JOIN club, zed@remote.test")),
            std::vector<std::string>{
                "User <zed@remote.test> is not an allowed subscriber for the mailing list: club@example.test"});
  FromAnn("JOIN club");
  FromAnn("JOIN club, bob@remote.test");
  EXPECT_EQ(ReadWholeFile(dir.Lx("config/lists/club.txt")), "Ann <ann@example.test>\r\n<bob@remote.test>\r\n");
  dir.Put("config/lists/club.txt", "Ann <ann@example.test>\r\n\r\n<bob@remote.test>\r\n");  // 3 lines
  dir.Put("config/lists/allowed.txt", "carl@remote.test\r\n");
  EXPECT_EQ(Subjects(FromAnn("JOIN club, carl@remote.test")),
            std::vector<std::string>{"User <carl@remote.test> cannot be subscribed to the mailing list: "
                                     "club@example.test. Max number of members exceeded."});
  // Group: the members of team may subscribe to crew.
  EXPECT_EQ(Subjects(FromAnn("JOIN crew")),
            std::vector<std::string>{
                "User Ann <ann@example.test> is not an allowed subscriber for the mailing list: crew@example.test"});
  EXPECT_EQ(Subjects(FromAnn("JOIN crew, x@remote.test")).front(),
            "User <x@remote.test> has been successfully subscribed to the mailing list: crew@example.test");
}

// ---- Member-file edits ----

TEST_F(ListServerTest, MemberFileEdits) {
  struct Case {
    const char* before;
    const char* line;
    uint8_t defaultFlags;
    const char* after;
    const char* subject;
  } const cases[] = {
      // LEAVE removes every line of the address, bare, in brackets or named, any case.
      {"a@x.test\r\n<b@x.test>\r\nA <A@X.test>;3\r\n", "LEAVE team, a@x.test", 0, "<b@x.test>\r\n",
       "User <a@x.test> has been successfully unsubscribed from the mailing list: team@example.test"},
      {"<a@x.test>;3\r\n", "DIGEST team, a@x.test", 0, "<a@x.test>;7\r\n",
       "User <a@x.test> has been successfully changed to DIGEST in the the mailing list: team@example.test"},
      {"<a@x.test>;7\r\n", "NORMAL team, a@x.test", 0, "<a@x.test>\r\n",
       "User <a@x.test> has been successfully changed to NORMAL in the the mailing list: team@example.test"},
      {"<a@x.test>\r\n", "VACATION team, a@x.test", 0, "<a@x.test>;2\r\n",
       "User <a@x.test> has been successfully changed to VACATION in the the mailing list: team@example.test"},
      {"<a@x.test>;2\r\n", "NOVACATION team, a@x.test", 0, "<a@x.test>\r\n",
       "User <a@x.test> has been successfully changed to NOVACATION in the the mailing list: team@example.test"},
      // Field 2 and further fields are kept; an empty flags field stays a field.
      {"Al <a@x.test>;3;name=Al;z\r\n", "DIGEST team, a@x.test", 0, "Al <a@x.test>;7;name=Al;z\r\n",
       "User <a@x.test> has been successfully changed to DIGEST in the the mailing list: team@example.test"},
      {"<a@x.test>;7;name=Al\r\n", "NORMAL team, a@x.test", 0, "<a@x.test>;;name=Al\r\n",
       "User <a@x.test> has been successfully changed to NORMAL in the the mailing list: team@example.test"},
      // The list's default flags decide what is written.
      {"<a@x.test>\r\n", "NORMAL team, a@x.test", 7, "<a@x.test>;3\r\n",
       "User <a@x.test> has been successfully changed to NORMAL in the the mailing list: team@example.test"},
      {"<a@x.test>;3\r\n", "DIGEST team, a@x.test", 7, "<a@x.test>\r\n",
       "User <a@x.test> has been successfully changed to DIGEST in the the mailing list: team@example.test"},
      // Other lines stay exactly as they were (LF only, blanks).
      {"b@x.test\nc@x.test ;1\n<a@x.test>\n", "LEAVE-DIGEST team, a@x.test", 0, "b@x.test\r\nc@x.test ;1\r\n",
       "User <a@x.test> has been successfully unsubscribed from the mailing list: team@example.test"},
      {"b@x.test\r\n", "UNSUBSCRIBE team, a@x.test", 0, "b@x.test\r\n",
       "User <a@x.test> was not found in the mailing list: team@example.test"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.line + std::string(" on ") + k.before);
    List("team", "Team List", "lists\\team.txt",
         [&](TUserSettings& l) { LS::kDefaultMemberFlags.Set(l.bytes, k.defaultFlags); });
    PutMembers(k.before);
    EXPECT_EQ(Subjects(FromBoss(k.line)), std::vector<std::string>{k.subject});
    EXPECT_EQ(Members(), k.after);
  }
  // DIGEST then NORMAL, VACATION then NOVACATION round trips.
  List("team", "Team List", "lists\\team.txt");
  PutMembers("<a@x.test>;3\r\n");
  FromBoss("DIGEST team, a@x.test\r\nNORMAL team, a@x.test\r\nVACATION team, a@x.test\r\nNOVACATION team, a@x.test");
  EXPECT_EQ(Members(), "<a@x.test>\r\n");
  for (const auto& e : fs::directory_iterator(dir.Lx("config/lists")))
    EXPECT_EQ(e.path().extension(), ".txt") << e.path();  // no temporary file left
}

// Welcome and goodbye files with the owners' copies (bits of 2461); text
// file lines get variables expanded and a leading "." doubled.
TEST_F(ListServerTest, WelcomeGoodbyeAndOwnerCopies) {
  List("team", "Team List", "lists\\team.txt", [](TUserSettings& l) {
    LS::kPaths.Set(l.bytes, "lists\\welcome.txt;lists\\bye.txt");
    LS::kFlags2461.Set(l.bytes, 1);
    LS::kModerator.Set(l.bytes, "owner@example.test");
  });
  dir.Put("config/lists/welcome.txt", "Welcome!\r\n.hidden line\r\n..two\r\nSubject was %%subject%%\r\n");
  std::vector<TReply> rs = Send("From: Ann <ann@example.test>\r\nSubject: hello\r\n", "JOIN team");
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].recipients, "Ann <ann@example.test>;owner@example.test");
  EXPECT_EQ(rs[0].Header("To"), "Ann <ann@example.test>");
  EXPECT_EQ(rs[0].Lines(), (std::vector<std::string>{
                               "User Ann <ann@example.test> has been successfully subscribed to the mailing list: "
                               "team@example.test",
                               "", "Welcome!", "..hidden line", "...two", "Subject was hello"}));
  // Bit 1 is clear: the goodbye goes to the user only; no goodbye file.
  rs = FromAnn("LEAVE team");
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].recipients, "Ann <ann@example.test>");
  EXPECT_EQ(rs[0].Lines().size(), 1u);
}

// ---- Replies ----

// From and envelope sender by the list server's fields; the header block.
TEST_F(ListServerTest, ReplyFromAndSender) {
  struct Case {
    uint8_t fromMode;
    const char* fromText;
    const char* name;
    uint8_t senderMode;
    const char* from;
    const char* sender;
  } const cases[] = {
      {0, "", "List Server;c", 0, "List Server <ls@example.test>", "<>"},
      {0, "", "", 1, "<ls@example.test>", "<env@remote.test>"},
      {1, "lists@example.test", "List Server", 2, "<lists@example.test>", "<boss>"},
      {1, "Lists <l@example.test>", "", 7, "Lists <l@example.test>", "<boss>"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.from);
    LS::kFixedSenderMode.Set(server.bytes, k.fromMode);
    LS::kFixedSender.Set(server.bytes, k.fromText);
    TUserSettings::kNameText.Set(server.bytes, k.name);
    LS::kEnvelopeSender.Set(server.bytes, k.senderMode);
    const std::vector<TReply> rs = FromAnn("WHICH");
    ASSERT_EQ(rs.size(), 1u);
    EXPECT_EQ(rs[0].Header("From"), k.from);
    EXPECT_EQ(rs[0].sender, k.sender);
    EXPECT_EQ(deliverytest::FieldNames(rs[0].content.substr(0, rs[0].content.find("\r\n\r\n") + 2)),
              (std::vector<std::string>{"Auto-Submitted", "Received", "Date", "From", "To", "Subject", "Message-Id",
                                        "Content-Type", "Content-Transfer-Encoding"}));
    EXPECT_EQ(rs[0].Header("Auto-Submitted"), "auto-replied");
  }
}

// HELP: the 76 built-in lines, empty ones included, or the help file.
TEST_F(ListServerTest, Help) {
  std::vector<TReply> rs = FromAnn("help");
  ASSERT_EQ(rs.size(), 1u);
  const std::vector<std::string> lines = rs[0].Lines();
  ASSERT_EQ(lines.size(), 76u);
  EXPECT_EQ(lines[0], "List server commands:");
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[3], "The join or subscribe commands are used by users, who want to join the list. This commands "
                      "are only accepted if allowed by the list server. Otherwise, the owner gets a messages about "
                      "the user request.");
  EXPECT_EQ(lines[67], "blacklist [password] {email}, [sender], [\"remove\"]");
  EXPECT_EQ(lines[72], "Use this command to get a description of all listmanager commands (This file).");
  EXPECT_EQ(lines[75], "help [password]");
  EXPECT_EQ(lines[74], "Usage:");
  int nonEmpty = 0;
  for (const std::string& l : lines) {
    nonEmpty += !l.empty();
    EXPECT_LE(l.size(), 255u);
  }
  EXPECT_EQ(nonEmpty, 52);
  EXPECT_EQ(rs[0].Subject(), kReport);

  LS::kHelpFiles.Set(server.bytes, "help.txt;confirm.txt");
  dir.Put("config/help.txt", "Our help\r\n.\r\nfrom %%from%%\r\n%%include c:\\x%%\r\n");
  rs = FromAnn("HELP");
  ASSERT_EQ(rs.size(), 1u);
  ASSERT_EQ(rs[0].Lines().size(), 4u);
  EXPECT_EQ(rs[0].Lines()[1], "..");
  EXPECT_EQ(rs[0].Lines()[3], "%%include c:\\x%%");  // nothing included from mail
  LS::kHelpFiles.Set(server.bytes, "missing.txt");
  rs = FromAnn("HELP");
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_TRUE(rs[0].Lines().empty());
}

// LISTS, WHICH and RECIPIENTS in their domain and served-file forms.
TEST_F(ListServerTest, Listings) {
  std::vector<TReply> rs = FromAnn("LISTS");
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].Lines(), (std::vector<std::string>{
                               "All public mailing lists served by this list server: List Server <ls@example.test>",
                               "", "Team List <team@example.test>", " <news@example.test>"}));

  PutMembers("a@x.test;3\r\nBee <b@x.test>\r\n\r\n");
  dir.Put("config/lists/news.txt", "<A@x.test>;6\r\n");
  rs = FromAnn("WHICH a@x.test");
  ASSERT_EQ(rs.size(), 1u);
  // Member lines are read with their flags field (ignored here).
  EXPECT_EQ(rs[0].Lines(), (std::vector<std::string>{"List of all subscribed mailing lists for: a@x.test", "",
                                                     "Team List <team@example.test>", " <news@example.test>"}));
  rs = FromAnn("RECIPIENTS team");
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].Lines(), (std::vector<std::string>{"All members of the mailing list: team@example.test", "",
                                                     "a@x.test", "Bee <b@x.test>", "", "", "Members total: 3"}));
  fs::remove(dir.Lx("config/lists/team.txt"));
  rs = FromAnn("REVIEW team@example.test");
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].Lines(), (std::vector<std::string>{"All members of the mailing list: team@example.test", ""}));

  // Served-lists file: its lines as they are; WHICH asks the receive bit.
  LS::kMemberSource.Set(server.bytes, 0);
  LS::kMemberFile.Set(server.bytes, "served.txt");
  dir.Put("config/served.txt", "Team <team@example.test>\r\nnews@example.test\r\nfar@other.test\r\n");
  PutMembers("a@x.test;3\r\n");
  rs = FromAnn("LISTS");
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].Lines(), (std::vector<std::string>{
                               "All public mailing lists served by this list server: List Server <ls@example.test>",
                               "", "Team <team@example.test>", "news@example.test", "far@other.test"}));
  rs = FromAnn("WHICH a@x.test");
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].Lines(),
            (std::vector<std::string>{"List of all subscribed mailing lists for: a@x.test", "", "team@example.test"}));
  EXPECT_TRUE(IsServedList(server.bytes, "ls@example.test", "FAR@other.test"));
  EXPECT_FALSE(IsServedList(server.bytes, "ls@example.test", "other@example.test"));
}

// RECIPIENTS of the account sources list user accounts without a total.
TEST_F(ListServerTest, RecipientsOfAccountSources) {
  struct Case {
    uint8_t source;
    std::vector<std::string> members;
  } const cases[] = {
      {1, {"Ann Example <ann@example.test>", "boss@example.test"}},
      {2, {"Ann Example <ann@example.test>", "boss@example.test", "olaf@other.test"}},
  };
  TUserSettings olaf = accounttest::User("olaf");
  Save("other.test", olaf);
  for (const Case& k : cases) {
    List("team", "Team List", "", [&](TUserSettings& l) { LS::kMemberSource.Set(l.bytes, k.source); });
    const std::vector<TReply> rs = FromAnn("RECIPIENTS team");
    ASSERT_EQ(rs.size(), 1u);
    std::vector<std::string> expected = {"All members of the mailing list: team@example.test", ""};
    expected.insert(expected.end(), k.members.begin(), k.members.end());
    EXPECT_EQ(rs[0].Lines(), expected) << int(k.source);
  }
}

// Source 5: the export of the real back end (rows of a table); a failed
// export on the fake one lists nothing. No export file stays (Send checks).
TEST_F(ListServerTest, RecipientsOfADatabaseList) {
  List("team", "Team List", "lists.db,,,list=news;;members,email,flags",
       [](TUserSettings& l) { LS::kMemberSource.Set(l.bytes, 5); });
  fs::copy_file(testsupport::BuildDir() + "/lib/db.so", dir.Lx("db.so"));
  ASSERT_TRUE(LoadDatabaseLibrary());
  ASSERT_EQ(1, CallDBLoadConfig(dir.Sys("").c_str()));
  ASSERT_EQ(1, CallDBSetConnection("main.db;;;;7"));
  for (const char* s : {"CREATE TABLE members (email TEXT, flags INTEGER, list TEXT)",
                        "INSERT INTO members VALUES ('ann@example.test', 1, 'news')",
                        "INSERT INTO members VALUES ('bob@remote.test', 3, 'news')",
                        "INSERT INTO members VALUES ('dan@example.test', 3, 'staff')"})
    ASSERT_EQ(1, CallDBProcessQuery("lists.db", s, 0)) << s;
  std::vector<TReply> rs = FromAnn("RECIPIENTS team");
  ASSERT_EQ(rs.size(), 1u);
  std::vector<std::string> lines = rs[0].Lines();
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines.back(), "Members total: 2");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "ann@example.test"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "bob@remote.test"), lines.end());
}

TEST_F(ListServerTest, RecipientsOfADatabaseListWhoseExportFails) {
  List("team", "Team List", "lists.db,,,list=news;;members,email,flags",
       [](TUserSettings& l) { LS::kMemberSource.Set(l.bytes, 5); });
  UseFakeBackEnd("");
  std::vector<TReply> rs;
  setenv("TOLVANE_FAKEDB_RESULT_DBEmailFile", "0", 1);
  rs = FromAnn("RECIPIENTS team");
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].Lines().size(), 2u);
  EXPECT_EQ(BackEndCalls({"DBEmailFile"}).size(), 1u);
}

// ---- Confirmations ----

class ListServerConfirmTest : public ListServerTest {
protected:
  void SetUp() override {
    ListServerTest::SetUp();
    clock.SetWall(int64_t(1767268800) * 1000000);  // 2026-01-01 12:00 UTC
    LS::kDigest.Set(server.bytes, 1);
    LS::kMemberFile.Set(server.bytes, "served.txt");
    dir.Put("config/served.txt", "team@example.test\r\n");
  }
  std::string ConfirmFile() { return ReadWholeFile(dir.Lx("config/served.txt.confirm.dat")); }
  std::vector<std::string> Entries() {
    std::vector<std::string> out;
    const std::string text = ConfirmFile();
    for (size_t s = 0; s < text.size();) {
      const size_t e = text.find("\r\n", s);
      out.push_back(text.substr(s, e - s));
      s = e + 2;
    }
    return out;
  }
  // The token in a confirmation request's subject.
  static std::string TokenOf(const TReply& r) {
    const std::string s = r.Subject();
    const size_t open = s.find('['), close = s.find(']');
    return open == std::string::npos || close == std::string::npos ? "" : s.substr(open + 1, close - open - 1);
  }
  platform::FakeClock clock;
  platform::ScopedClock scoped{clock};
};

// A JOIN waits for a reply carrying its token; the reply performs it and the
// report goes to the subscribed user. The stored line: user, list, DOS
// stamp, token, URL-encoded command line.
TEST_F(ListServerConfirmTest, StoreAndConfirm) {
  std::vector<TReply> rs = Send("From: Ann <ann@example.test>\r\n", "JOIN team, , , , v=a b~c;d", "REQ1.eml");
  ASSERT_EQ(rs.size(), 1u);
  const std::string token = TokenOf(rs[0]);
  EXPECT_TRUE(std::regex_match(token, std::regex("REQ1-[0-9a-f]{16}"))) << token;
  EXPECT_EQ(rs[0].Lines(), (std::vector<std::string>{
                               "User Ann <ann@example.test> [" + token +
                                   "] has been added for the confirmation to the mailing list: team@example.test",
                               "Please, reply to this message so the user can be subscribed/unsubscribed to/from the "
                               "mailing list."}));
  EXPECT_FALSE(fs::exists(dir.Lx("config/lists/team.txt")));
  const std::string stamp = std::to_string(platform::DateTimeToDos(platform::NowLocal()));
  // Python leaves "~" as it is; the stored form encodes it too.
  std::string encoded = deliverytest::RunPython(
      "import sys, urllib.parse\nprint(urllib.parse.quote(sys.argv[1], safe='-._/'))\n", {"JOIN team, , , , v=a b~c;d"});
  encoded.pop_back();
  ASSERT_NE(encoded.find('~'), std::string::npos);
  encoded.replace(encoded.find('~'), 1, "%7E");
  EXPECT_EQ(Entries(), std::vector<std::string>{"Ann <ann@example.test>;team@example.test;" + stamp + ";" + token +
                                                ";" + encoded});
  EXPECT_EQ(fs::status(dir.Lx("config/served.txt.confirm.dat")).permissions() & fs::perms::others_all,
            fs::perms::none);

  // Anyone's reply carrying the token, within 4 hours, confirms.
  clock.Advance(int64_t(3) * 3600 * 1000000);
  rs = Send("From: someone@remote.test\r\nSubject: Re: " + rs[0].Subject() + "\r\n", "ignored body");
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].recipients, "Ann <ann@example.test>");
  EXPECT_EQ(Members(), "Ann <ann@example.test>;;v=a b~c;d\r\n");
  EXPECT_FALSE(fs::exists(dir.Lx("config/served.txt.confirm.dat")));
  // The same reply again is a command mail like any other.
  rs = Send("From: someone@remote.test\r\nSubject: Re: x [" + token + "]\r\n", "");
  EXPECT_TRUE(rs.empty());
}

// Expiry after 4 hours on the injected clock, the newest of two matching
// tokens first, unreadable stamps kept, owner confirmation mode, LEAVE
// tokens with their extension, and no store without a served-lists file.
TEST_F(ListServerConfirmTest, ExpiryOrderAndModes) {
  const std::string t1 = TokenOf(Send("From: a@remote.test\r\n", "JOIN team", "A.eml").at(0));
  clock.Advance(int64_t(60) * 1000000);
  const std::string t2 = TokenOf(Send("From: b@remote.test\r\n", "JOIN team", "B.eml").at(0));
  dir.Put("config/served.txt.confirm.dat", ConfirmFile() + "x@remote.test;team@example.test;garbage;zz;JOIN\r\n");
  std::string user, list, line;
  EXPECT_TRUE(ConfirmListRequest(server.bytes, "Re: " + t1 + " " + t2, user, list, line));
  EXPECT_EQ(user, "b@remote.test");
  EXPECT_EQ(line, "JOIN team");
  EXPECT_EQ(Entries().size(), 2u);  // swapped: the unreadable line moved up
  EXPECT_EQ(Entries()[1].substr(0, 13), "x@remote.test");
  // 4 hours and a minute later the first has expired and is removed.
  clock.Advance(int64_t(4 * 3600) * 1000000);
  EXPECT_FALSE(ConfirmListRequest(server.bytes, "Re: " + t1, user, list, line));
  EXPECT_EQ(Entries(), std::vector<std::string>{"x@remote.test;team@example.test;garbage;zz;JOIN"});
  EXPECT_FALSE(ConfirmListRequest(server.bytes, "zz", user, list, line));  // an unreadable entry never matches

  // Owner confirmation: the request goes to the owners.
  LS::kDigest.Set(server.bytes, 2);
  std::vector<TReply> rs = Send("From: c@remote.test\r\n", "JOIN team", "C.eml");
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].recipients, "boss");
  // LEAVE: to the requester, the token with the extension.
  PutMembers("<c@remote.test>\r\n");
  rs = Send("From: c@remote.test\r\n", "LEAVE team", "D.eml");
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].recipients, "c@remote.test");
  EXPECT_TRUE(std::regex_match(TokenOf(rs[0]), std::regex("D\\.eml-[0-9a-f]{16}"))) << TokenOf(rs[0]);
  EXPECT_EQ(Members(), "<c@remote.test>\r\n");
  rs = Send("From: boss@example.test\r\nSubject: Re: " + rs[0].Subject() + "\r\n", "");
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(Members(), "");

  // Without a served-lists file: announced, stored nowhere, never confirmed.
  LS::kMemberFile.Set(server.bytes, "");
  LS::kMemberSource.Set(server.bytes, 1);
  fs::remove(dir.Lx("config/served.txt.confirm.dat"));
  rs = Send("From: e@remote.test\r\n", "JOIN team", "E.eml");
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_NE(TokenOf(rs[0]), "");
  EXPECT_FALSE(ConfirmListRequest(server.bytes, rs[0].Subject(), user, list, line));
  EXPECT_FALSE(fs::exists(dir.Lx("config/served.txt.confirm.dat")));
  EXPECT_EQ(Members(), "");
}

// The token is not the request's file name alone: a subject naming the file
// confirms nothing, and two requests of one file get different tokens.
TEST_F(ListServerConfirmTest, TokensCannotBeGuessed) {
  const std::string t1 = TokenOf(Send("From: a@remote.test\r\n", "JOIN team", "SAME.eml").at(0));
  const std::string t2 = TokenOf(Send("From: b@remote.test\r\n", "JOIN team", "SAME.eml").at(0));
  EXPECT_NE(t1, t2);
  std::string user, list, line;
  EXPECT_FALSE(ConfirmListRequest(server.bytes, "Re: User b@remote.test [SAME] ...", user, list, line));
  EXPECT_FALSE(ConfirmListRequest(server.bytes, "SAME.eml SAME", user, list, line));
  EXPECT_EQ(Entries().size(), 2u);
}

// While a confirmation rewrites the file it holds the file's lock: a store
// made meanwhile (another open of the file, as another process has) waits
// and is kept.
TEST_F(ListServerConfirmTest, RequestStoredDuringARewriteIsKept) {
  Send("From: z@remote.test\r\n", "JOIN team", "Z.eml");
  const std::string t1 = TokenOf(Send("From: a@remote.test\r\n", "JOIN team", "A.eml").at(0));
  static bool lockedDuringRename;
  static std::thread other;
  static TUserSettings* serverRecord;
  static std::string confirmFile;
  static int (*realRename)(const char*, const char*);
  confirmFile = dir.Lx("config/served.txt.confirm.dat");
  lockedDuringRename = false;
  serverRecord = &server;
  realRename = platform::FileSyscallTable().rename;
  platform::FileSyscallTable().rename = [](const char* from, const char* to) {
    const std::string target = to;
    if (target.size() >= 22 && target.substr(target.size() - 22) == "served.txt.confirm.dat" && !other.joinable()) {
      platform::File probe;
      probe.Open(platform::LinuxPath(confirmFile), platform::FileAccess::Read, platform::FileCreate::OpenExisting);
      lockedDuringRename = probe.IsOpen() && platform::TryLockFile(probe, true) != 0;
      other = std::thread([] {
        AddListConfirmation(serverRecord->bytes, "late@remote.test", "team@example.test", "LATE-1", "JOIN team",
                            platform::NowLocal());
      });
    }
    return realRename(from, to);
  };
  std::string user, list, line;
  EXPECT_TRUE(ConfirmListRequest(server.bytes, t1, user, list, line));
  ASSERT_TRUE(other.joinable());
  other.join();
  other = std::thread();
  platform::ResetFileSyscalls();
  EXPECT_TRUE(lockedDuringRename);
  const std::vector<std::string> entries = Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].substr(0, 14), "z@remote.test;");
  EXPECT_EQ(entries[1].substr(0, 17), "late@remote.test;");
}

// ---- BL and WL ----

TEST_F(ListServerTest, BlackAndWhiteLists) {
  LS::kListServerFlags.Set(server.bytes, 0);
  const std::string rules = dir.Lx("mail/example.test/ann/filter.dat");
  dir.Put("mail/example.test/ann/filter.dat",
          "1:x@far.test\r\n2:(h)x@far.test\r\n3:x@far.test # level three\r\n// 0:x@far.test\r\n1:X@far.test\r\n"
          "0:keep@far.test");
  std::vector<TReply> rs = FromAnn("BLACKLIST x@far.test");
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].Subject(), std::string(kReport) + "Rules for ann@example.test were successfully updated with "
                                                    "email: x@far.test");
  EXPECT_EQ(ReadWholeFile(rules), "2:(h)x@far.test\r\n// 0:x@far.test\r\n1:X@far.test\r\n0:keep@far.test\r\n"
                                  "0:x@far.test\r\n");
  // WL for another account by an owner; REMOVE in either place.
  FromBoss("WL <Keep@far.test>, boss@example.test");
  EXPECT_EQ(ReadWholeFile(dir.Lx("mail/example.test/boss/filter.dat")), "1:Keep@far.test\r\n");
  FromAnn("wl x@far.test, remove");
  FromAnn("BL keep@far.test, ann@example.test, Remove");
  EXPECT_EQ(ReadWholeFile(rules), "2:(h)x@far.test\r\n// 0:x@far.test\r\n1:X@far.test\r\n");
  // No such account, no address.
  EXPECT_EQ(Subjects(FromAnn("BL x@far.test, nobody@example.test")),
            std::vector<std::string>{"List server command error: x@far.test, nobody@example.test"});
  EXPECT_EQ(Subjects(FromAnn("BL")), std::vector<std::string>{"List server command error: "});
  LS::kLimitSize.Set(server.bytes, true);
  EXPECT_TRUE(FromAnn("BL").empty());
}

// ---- Refusals and failed writes ----

// An address or name holding ";", CR, LF or NUL would add fields or lines
// to the member file: refused, the file untouched.
TEST_F(ListServerTest, ArgumentsThatWouldBreakAMemberLine) {
  PutMembers("<a@x.test>\r\n");
  const std::string lines[] = {
      "JOIN team, [team@example.test];a@x.test",
      "JOIN team, a@x.test, Name;3",
      "JOIN team, a@x.test, Name\rInjected",
      std::string("JOIN team, a@x.test\0b", 21),
      "JOIN team, z@x.test, , 3\rx",
      "LEAVE team, a@x.test;2",
  };
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    TListServerRequest r(c, server.bytes);
    r.serverAddress = "ls@example.test";
    r.fromHeader = "Ann <ann@example.test>";
    ResolveListServerRequester(r);
    r.commandLine = line;
    replies.clear();
    ProcessListServerCommands(r, false);
    ASSERT_EQ(replies.size(), 1u);
    // The reply quotes the line as message data: a bare CR in it breaks
    // the reply's line (CR LF) and stands alone nowhere.
    const std::string quoted = "Unknown list server command: " + line;
    const size_t cr = quoted.find('\r');
    const std::vector<std::string> body = replies[0].Lines();
    EXPECT_EQ(body.at(0), quoted.substr(0, cr));
    if (cr != std::string::npos) {
      EXPECT_EQ(body.at(1), quoted.substr(cr + 1));
    }
    EXPECT_EQ(Members(), "<a@x.test>\r\n");
  }
}

// A member-file or rules-file write that fails answers the error with the
// command line and leaves the file as it was.
TEST_F(ListServerTest, FailedWritesLeaveFilesWhole) {
  NeighbourHooks().ParseRuleLine = StandInParseRuleLine;
  LS::kListServerFlags.Set(server.bytes, 0);
  PutMembers("<a@x.test>;3\r\n");
  dir.Put("mail/example.test/ann/filter.dat", "1:x@far.test\r\n");
  // Every write opening below the lists folder or ann's folder fails.
  platform::FileSyscallTable().open = [](const char* path, int flags, unsigned mode) -> int {
    const std::string p = path;
    if ((flags & (O_WRONLY | O_RDWR)) &&
        (p.find("/config/lists/") != std::string::npos || p.find("/mail/example.test/ann/") != std::string::npos)) {
      errno = ENOSPC;
      return -1;
    }
    return ::open(path, flags, mode);
  };
  const char* cases[] = {"JOIN team", "DIGEST team, a@x.test", "LEAVE team, a@x.test", "BL x@far.test"};
  for (const char* line : cases) {
    SCOPED_TRACE(line);
    EXPECT_EQ(Subjects(FromAnn(line)), std::vector<std::string>{"List server command error: " + std::string(line)});
  }
  platform::ResetFileSyscalls();
  EXPECT_EQ(Members(), "<a@x.test>;3\r\n");
  EXPECT_EQ(ReadWholeFile(dir.Lx("mail/example.test/ann/filter.dat")), "1:x@far.test\r\n");
}

// A rules file that was missing stays missing when the write that would
// have made it fails: an empty one would stand in for the account's rules.
TEST_F(ListServerTest, FailedRulesWriteMakesNoFile) {
  NeighbourHooks().ParseRuleLine = StandInParseRuleLine;
  LS::kListServerFlags.Set(server.bytes, 0);
  platform::FileSyscallTable().rename = [](const char* from, const char* to) -> int {
    if (std::string(to).find("/mail/example.test/ann/filter.dat") != std::string::npos) {
      errno = ENOSPC;
      return -1;
    }
    return ::rename(from, to);
  };
  EXPECT_EQ(Subjects(FromAnn("BL x@far.test")), std::vector<std::string>{"List server command error: BL x@far.test"});
  platform::ResetFileSyscalls();
  EXPECT_FALSE(fs::exists(dir.Lx("mail/example.test/ann/filter.dat")));
}

// A REMOVE for an account without a rules file of its own takes nothing
// back and makes no file: an empty one would stand in for its own rules.
TEST_F(ListServerTest, RemoveWithoutARulesFileMakesNone) {
  NeighbourHooks().ParseRuleLine = StandInParseRuleLine;
  LS::kListServerFlags.Set(server.bytes, 0);
  EXPECT_EQ(Subjects(FromAnn("BL x@far.test, , REMOVE")).size(), 1u);
  EXPECT_FALSE(fs::exists(dir.Lx("mail/example.test/ann/filter.dat")));
  EXPECT_EQ(Subjects(FromAnn("BL x@far.test")).size(), 1u);
  EXPECT_TRUE(fs::exists(dir.Lx("mail/example.test/ann/filter.dat")));
  EXPECT_EQ(Subjects(FromAnn("BL x@far.test, , REMOVE")).size(), 1u);
  EXPECT_TRUE(fs::exists(dir.Lx("mail/example.test/ann/filter.dat")));
}

// An address, name or other argument that is not one plain address (a
// blank, brackets, a control character, two "@") never reaches a member
// line either.
TEST_F(ListServerTest, MemberArgumentsAreOneAddress) {
  PutMembers("<a@x.test>\r\n");
  const std::string lines[] = {
      "JOIN team, a@x.test b@y.test",
      "JOIN team, <victim@y.test>",
      "JOIN team, [team@example.test]",
      "JOIN team, a@b@x.test",
      "JOIN team, z\x0b@x.test",
      "JOIN team, z@x.test, Eve <victim@y.test",
      "JOIN team, z@x.test, , , v=1\x1bx",
      "SUBSCRIBE-DIGEST team, z@x.test, \"Eve\"",
      "LEAVE team, a@x.test b@y.test",
  };
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    EXPECT_EQ(Subjects(FromBoss(line)), std::vector<std::string>{"Unknown list server command: " + line});
    EXPECT_EQ(Members(), "<a@x.test>\r\n");
  }
}

// The requester is the one address of Reply-To (else From, else the
// envelope sender): a field that holds none, or several, is nobody to
// answer and nothing is written; a display name that would add fields is
// left out; a comment after the address names nobody.
TEST_F(ListServerTest, RequesterIsOneAddress) {
  struct Case {
    const char* headers;
    const char* recipients;  // of the one reply, "" for none
    const char* members;     // the member file afterwards, "" for none
  } const cases[] = {
      // An encoded CR LF once wrote three member lines, one a group.
      {"From: =?utf-8?q?a@remote.test=0D=0A[Everyone]=0D=0Avictim@x.test?=\r\n", "", ""},
      {"From: Ann <ann@example.test>\r\nReply-To: a@remote.test, victim@x.test\r\n", "", ""},
      {"From: a@remote.test;victim@x.test\r\n", "", ""},
      {"From: =?utf-8?q?a@remote.test=00victim@x.test?=\r\n", "", ""},
      {"From: \"x;7;v=1\" <ann@remote.test>\r\n", "<ann@remote.test>", "<ann@remote.test>\r\n"},
      {"From: Ann <ann@remote.test> (<victim@x.test>)\r\n", "Ann <ann@remote.test>", "Ann <ann@remote.test>\r\n"},
      {"From: \"Ann Smith\" <ann@remote.test>\r\n", "Ann Smith <ann@remote.test>",
       "Ann Smith <ann@remote.test>\r\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.headers);
    fs::remove(dir.Lx("config/lists/team.txt"));
    const std::vector<TReply> rs = Send(k.headers, "JOIN team");
    if (k.recipients[0]) {
      ASSERT_EQ(rs.size(), 1u);
      EXPECT_EQ(rs[0].recipients, k.recipients);
      EXPECT_EQ(rs[0].Header("To"), k.recipients);
    } else {
      EXPECT_TRUE(rs.empty()) << rs.front().recipients;
    }
    EXPECT_EQ(fs::exists(dir.Lx("config/lists/team.txt")) ? Members() : "", k.members);
  }
  // Nobody was told; the log says why, the line ends shown as "?".
  EXPECT_NE(AllLogs().find("List server ls@example.test does not answer a request without one reply address: "
                           "a@remote.test??[Everyone]??victim@x.test"),
            std::string::npos);
}

// BL and WL write one rule line of one address: a command read from the
// Subject ends at its first line end, and an address that is not one
// address is refused with the rules file untouched.
TEST_F(ListServerTest, BlackAndWhiteListsWriteOneAddress) {
  NeighbourHooks().ParseRuleLine = StandInParseRuleLine;
  LS::kListServerFlags.Set(server.bytes, 0);
  const std::string rules = dir.Lx("mail/example.test/ann/filter.dat");
  LS::kCommandInSubject.Set(server.bytes, true);
  // Once this also wrote a rule that forwarded all of ann's mail.
  std::vector<TReply> rs = Send(
      "From: Ann <ann@example.test>\r\nSubject: =?utf-8?q?BLACKLIST_thief@evil.test=0D=0A0(F=3Dthief@evil.test):*@*?=\r\n",
      "");
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(ReadWholeFile(rules), "0:thief@evil.test\r\n");
  LS::kCommandInSubject.Set(server.bytes, false);
  const std::string lines[] = {
      "BLACKLIST a@x.test 0:*@*",
      "WL a@x.test\x0b" "0(F=thief@evil.test):*@*",
      "WHITELIST [everyone]@x.test",
      "BL a@x.test, ann\x01@example.test",
  };
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    const std::string arguments = Trim(line.substr(line.find(' ')));
    EXPECT_EQ(Subjects(FromAnn(line)), std::vector<std::string>{"List server command error: " + arguments});
    EXPECT_EQ(ReadWholeFile(rules), "0:thief@evil.test\r\n");
  }
}

// ---- Rules lines read back ----

// A rule of a rules file as the rules stage reads it.
struct TReadRule {
  uint8_t kind = 0, level = 0;
  std::string text, actions;
  bool operator==(const TReadRule&) const = default;
};

std::ostream& operator<<(std::ostream& out, const TReadRule& r) {
  return out << "{kind " << int(r.kind) << ", level " << int(r.level) << ", \"" << r.text << "\", \"" << r.actions
             << "\"}";
}

// The rules of a rules file's text through the rules file's own reader:
// lines ended at LF (a CR before it dropped), comment-only lines passed
// over, level-only lines setting the level of the lines after them.
std::vector<TReadRule> ReadRules(const std::string& text) {
  std::vector<TReadRule> rules;
  uint8_t current = 0;
  for (size_t start = 0; start < text.size();) {
    const size_t lf = std::min(text.find('\n', start), text.size());
    std::string line = text.substr(start, lf - start);
    start = lf + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (StripLineComments(line).empty()) continue;
    TReadRule r;
    r.level = current;
    r.kind = ParseRuleLine(line, r.text, r.level, current, r.actions);
    if (r.kind != uint8_t(TRuleLineKind::LevelOnly)) rules.push_back(r);
  }
  return rules;
}

// Ann's rules file before each command: rules of each kind, none of them
// an address a case below lists.
const char kAnnRules[] = "1:x@far.test\r\n3(C):S~y.test\r\n# a note\r\n2\r\nold@far.test\r\n";

class ListServerRulesLines : public ListServerTest {
protected:
  void SetUp() override {
    ListServerTest::SetUp();
    LS::kListServerFlags.Set(server.bytes, 0);  // black and white lists open to non-owners
    // What a file reads back as is judged here, not whether it reached the
    // disk: the many rewrites skip the wait for it (TearDown restores it).
    platform::FileSyscallTable().fsync = [](int) { return 0; };
  }
  std::string Rules() { return ReadWholeFile(dir.Lx("mail/example.test/ann/filter.dat")); }
  // One command line of ann's, a non-owner; the text of its one reply.
  std::string Command(const std::string& line) {
    TListServerRequest r(c, server.bytes);
    r.serverAddress = "ls@example.test";
    r.fromHeader = "Ann <ann@example.test>";
    ResolveListServerRequester(r);
    r.commandLine = line;
    replies.clear();
    ProcessListServerCommands(r, false);
    EXPECT_EQ(replies.size(), 1u) << line;
    return replies.empty() || replies[0].Lines().empty() ? std::string() : replies[0].Lines()[0];
  }
  // "word argument" on ann's rules file, then, when it added a rule, the
  // same address with REMOVE. Whatever the argument, the command either
  // answers its error and leaves the file as it was, or every rule of the
  // file reads back as before with the one address pattern it names (the
  // bare first argument) added at its level, or taken out for REMOVE; and a
  // REMOVE then gives the file back. Answers whether a rule was added.
  bool RoundTrip(const std::string& word, const std::string& argument) {
    dir.Put("mail/example.test/ann/filter.dat", kAnnRules);
    const std::string reply = Command(word + " " + argument);
    if (reply.rfind("List server command error: ", 0) == 0) {
      EXPECT_EQ(Rules(), kAnnRules);
      return false;
    }
    std::vector<std::string> fields;
    const std::string arguments = Trim(argument);
    for (size_t start = 0; start <= arguments.size();) {
      const size_t comma = std::min(arguments.find(',', start), arguments.size());
      fields.push_back(UpperCase(Trim(arguments.substr(start, comma - start))));
      start = comma + 1;
    }
    fields.resize(std::max<size_t>(fields.size(), 3));
    const bool remove = fields[1] == "REMOVE" || fields[2] == "REMOVE";
    const std::string address = ExtractEmailAddress(Trim(arguments.substr(0, arguments.find(','))), true);
    EXPECT_EQ(reply, "Rules for ann@example.test were successfully updated with email: " + address);
    const TReadRule rule{uint8_t(TRuleLineKind::AddressPattern), uint8_t(UpperCase(word)[0] == 'W' ? 1 : 0), address,
                         ""};
    std::vector<TReadRule> expected;
    for (const TReadRule& r : ReadRules(kAnnRules))
      if (r.kind != rule.kind || r.text != address) expected.push_back(r);
    if (!remove) expected.push_back(rule);
    EXPECT_EQ(ReadRules(Rules()), expected) << Rules();
    if (remove) return false;
    Command(word + " " + address + ", , REMOVE");
    EXPECT_EQ(Rules(), kAnnRules);
    return true;
  }
};

// Arguments the rules file would read as something other than the one
// address given (a condition, a comment, a second line, another address)
// are refused; addresses, wildcards and very long ones round-trip.
TEST_F(ListServerRulesLines, EveryWrittenLineReadsBackAsTheAddressGiven) {
  struct Case {
    std::string argument;
    bool added;
  };
  std::vector<Case> cases = {
      {"*~@x.test", false},  // "every message"
      {"*~@x.test, , REMOVE", false},
      {"abcd~@x.test", true},  // a mark from the fifth character on is address text
      {"*@spam.test", true},
      {"a.b-c+d_e@x.test", true},
      {"<Big.Name@X.test>", true},
      {"  pad@x.test  ", true},
      {"dot@x.test.", true},
      {"dots@x.test..", false},  // read again, another address: REMOVE would not find it
      {std::string(240, 'a') + "@x.test", true},
      {std::string(1000, 'a') + "@x.test", false},  // longer than an address: it would be cut
      {std::string(250, '*') + "@*.no.test", false},
      {std::string(300, 'a') + "@" + std::string(600, 'b') + ".test", false},
      {"abcde#f@x.test", false},  // "#" starts a comment
      {"abcd/*x*/@x.test", false},
      {"a b@x.test", false},
      {"a,b@x.test", false},
      {"a@x.test,b@y.test", false},
      {"\"a\"@x.test", false},
      {"a\"b@x.test", false},
      {"[all]@x.test", false},
      {"a\tb@x.test", false},
      {"a\x01@x.test", false},
      {"a@x.test\r0:*@*", false},
      {"a@x.test\n0(F=thief@evil.test):*@*", false},
      {std::string("a\0b@x.test", 10), false},
      {"a\x7f@x.test", false},
      {"a@b@x.test", false},
      {"", false},
  };
  // Every condition mark in each of the first four places.
  for (char mark : std::string("!#$%&=^{}~"))
    for (size_t at = 0; at < 4; ++at) {
      std::string argument = "abcd@x.test";
      argument[at] = mark;
      cases.push_back({argument, false});
      cases.push_back({"a" + std::string(1, mark) + "@x.test", false});
    }
  for (const Case& k : cases)
    for (const char* word : {"BLACKLIST", "wl"}) {
      SCOPED_TRACE(std::string(word) + " " + k.argument);
      EXPECT_EQ(RoundTrip(word, k.argument), k.added);
    }
}

// Random arguments of the characters above, each command's lines read
// back. TOLVANE_LIST_RULES_SEED replays a run; TOLVANE_LIST_RULES_ROUNDS
// sets how many arguments it tries.
TEST_F(ListServerRulesLines, RandomArgumentsReadBackOrAreRefused) {
  uint32_t seed = uint32_t(std::random_device{}());
  if (const char* s = std::getenv("TOLVANE_LIST_RULES_SEED"); s && *s) seed = uint32_t(std::strtoul(s, nullptr, 10));
  int rounds = 150;
  if (const char* s = std::getenv("TOLVANE_LIST_RULES_ROUNDS"); s && *s) rounds = std::max(1, std::atoi(s));
  SCOPED_TRACE("TOLVANE_LIST_RULES_SEED=" + std::to_string(seed));
  std::mt19937 gen(seed);
  const auto pick = [&](size_t n) { return size_t(std::uniform_int_distribution<size_t>(0, n - 1)(gen)); };
  const std::string plain = "abcxyzABZ019.-_+", marks = "!#$%&=^{}~", other = " \t,;:\"'<>[]()*?/\\|@";
  const auto piece = [&](size_t most) {
    std::string out;
    for (size_t n = 1 + pick(most); n-- > 0;) {
      const size_t kind = pick(20);
      if (kind < 10) out += plain[pick(plain.size())];
      else if (kind < 14) out += marks[pick(marks.size())];
      else if (kind < 18) out += other[pick(other.size())];
      else if (kind < 19) out += char(pick(32) == 31 ? 0x7f : pick(32));
      else out += "\xc3\xa4";
    }
    return out;
  };
  const char* const words[] = {"BL", "BLACKLIST", "WL", "whitelist"};
  int added = 0;
  for (int round = 0; round < rounds && !HasFailure(); ++round) {
    std::string argument = pick(5) == 0 ? piece(pick(8) == 0 ? 400 : 30) : piece(8) + "@" + piece(12);
    if (pick(6) == 0) argument += pick(2) ? ", , REMOVE" : ", ann@example.test";
    SCOPED_TRACE("round " + std::to_string(round) + ": " + argument);
    added += RoundTrip(words[pick(4)], argument);
  }
  // The round tried both outcomes.
  if (rounds >= 100) {
    EXPECT_GT(added, 0);
    EXPECT_LT(added, rounds);
  }
}

// ---- Mail that answers mail ----

// Replies addressed to the list server are delivered to it again (at most
// kLoopCap deliveries, so that a loop ends here as well). A self-addressed
// HELP once doubled at every level, its help text holding two HELP lines.
// Mail from the list server's own address, with a reply address that is
// the list server, marked automatic, or from the null sender gets no
// answer; its text is not read as commands.
TEST_F(ListServerTest, NoAnswerToItselfOrToAutomaticMail) {
  constexpr int kLoopCap = 40;
  int deliveries = 0;
  SetDeliverMessageForTest([&](TSMTPConnection& m, const std::string& recipients, bool deleteAfter, bool) {
    ++deliveries;
    TReply reply{recipients, m.Get(CL::kSender), ""};
    TryLoadFileToString(testsupport::PathText(m.Get(CL::kMessageFile)), reply.content);
    replies.push_back(reply);
    if (deliveries < kLoopCap && SameText(ExtractEmailAddress(recipients, true), "ls@example.test")) {
      TSMTPConnection next;
      next.Set(CL::kSender, m.Get(CL::kSender));
      next.Set(CL::kDepth, uint16_t(m.Get(CL::kDepth) + 1));
      next.Set(CL::kMessageFile, m.Get(CL::kMessageFile));
      static_cast<void>(DeliverToListServer(next, server.bytes, "ls@example.test"));
    }
    if (deleteAfter) fs::remove(deliverytest::LinuxForm(testsupport::PathText(m.Get(CL::kMessageFile))));
    return true;
  });
  struct Case {
    const char* headers;
    const char* sender;
    const char* body;
    int deliveries;
  } const cases[] = {
      {"From: ls@example.test\r\n", "<env@remote.test>", "HELP", 0},
      {"From: List Server <LS@Example.TEST>\r\nSubject: x\r\n", "<boss>", "frobnicate", 0},
      {"From: Ann <ann@example.test>\r\nReply-To: ls@example.test\r\n", "<env@remote.test>", "HELP", 0},
      {"From: Ann <ann@example.test>\r\n", "<ls@example.test>", "HELP", 0},
      {"From: Ann <ann@example.test>\r\nAuto-Submitted: auto-replied\r\n", "<env@remote.test>", "HELP", 0},
      {"From: Ann <ann@example.test>\r\nauto-submitted:Auto-Generated (vacation)\r\n", "<env@remote.test>",
       "JOIN team", 0},
      {"From: Ann <ann@example.test>\r\n", "<>", "JOIN team", 0},
      {"From: Ann <ann@example.test>\r\nAuto-Submitted: no\r\n", "<env@remote.test>", "HELP", 1},
      {"From: Ann <ann@example.test>\r\n", "<env@remote.test>", "HELP", 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.headers + std::string(k.sender));
    deliveries = 0;
    c.Set(CL::kSender, k.sender);
    Send(k.headers, k.body);
    EXPECT_EQ(deliveries, k.deliveries);
    EXPECT_FALSE(fs::exists(dir.Lx("config/lists/team.txt")));
  }
  // The reply of one list server to another is marked: the other never
  // answers it.
  c.Set(CL::kSender, "<env@remote.test>");
  std::vector<TReply> rs = FromAnn("HELP");
  ASSERT_EQ(rs.size(), 1u);
  TUserSettings other = accounttest::OfType(kAccountList, "ls2");
  LS::kListServer.Set(other.bytes, true);
  LS::kMemberSource.Set(other.bytes, 1);
  dir.Put("reply.eml", rs[0].content);
  c.Set(CL::kMessageFile, testsupport::MessageFile(dir.Sys("reply.eml")));
  deliveries = 0;
  EXPECT_TRUE(DeliverToListServer(c, other.bytes, "ls2@example.test"));
  EXPECT_EQ(deliveries, 0);
}

// ---- Member files changed by two processes ----

// Runs child in a forked child (another process, with global locks of its
// own) and parent here while the child is about to rename a file whose
// name ends in target: the child waits there for parent to finish, or
// kChildGraceMs when parent has to wait for the child. True when the child
// got there and ended normally.
constexpr int kChildGraceMs = 200;
struct TChildRename {
  static inline int socket = -1;
  static inline std::string target;
  static inline bool reached = false;
  static int Rename(const char* from, const char* to) {
    const std::string name = to;
    if (!reached && name.size() >= target.size() && name.compare(name.size() - target.size(), target.size(), target) == 0) {
      reached = true;
      const char ready = 'R';
      if (::send(socket, &ready, 1, MSG_NOSIGNAL) == 1) {
        pollfd p{socket, POLLIN, 0};
        char go = 0;
        if (::poll(&p, 1, kChildGraceMs) == 1 && ::recv(socket, &go, 1, 0) != 1) go = 0;
      }
    }
    return ::rename(from, to);
  }
};

bool WhileChildRenames(const std::string& target, const std::function<void()>& child,
                       const std::function<void()>& parent) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return false;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(sv[0]);
    TChildRename::socket = sv[1];
    TChildRename::target = target;
    platform::FileSyscallTable().rename = &TChildRename::Rename;
    child();
    ::_exit(TChildRename::reached ? 0 : 3);
  }
  ::close(sv[1]);
  if (pid < 0) {
    ::close(sv[0]);
    return false;
  }
  pollfd p{sv[0], POLLIN, 0};
  char ready = 0;
  const bool reached = ::poll(&p, 1, 120000) == 1 && ::recv(sv[0], &ready, 1, 0) == 1 && ready == 'R';
  if (reached) parent();
  const char go = 'G';
  (void)!::send(sv[0], &go, 1, MSG_NOSIGNAL);
  int status = -1;
  pid_t done = 0;
  testsupport::WaitUntil([&] { return (done = ::waitpid(pid, &status, WNOHANG)) != 0; });
  if (done == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  ::close(sv[0]);
  return reached && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A LEAVE in another process has read the member file and is about to put
// its new copy in place: a JOIN now once appended to the old file and was
// lost. It waits for the other's lock and appends to the new file.
TEST_F(ListServerTest, JoinDuringAnotherProcessLeaveIsKept) {
  PutMembers("<a@x.test>\r\n<b@x.test>\r\n");
  std::vector<std::string> subjects;
  otherProcessWorks = true;
  EXPECT_TRUE(WhileChildRenames(
      "/lists/team.txt", [&] { FromBoss("LEAVE team, a@x.test"); },
      [&] { subjects = Subjects(FromAnn("JOIN team")); }));
  otherProcessWorks = false;
  EXPECT_TRUE(TempFiles().empty());
  EXPECT_EQ(subjects, std::vector<std::string>{"User Ann <ann@example.test> has been successfully subscribed to the "
                                               "mailing list: team@example.test"});
  EXPECT_EQ(Members(), "<b@x.test>\r\nAnn <ann@example.test>\r\n");
}

// The same for the removal file: an address added while another process
// applies the removals (it has read them and is about to replace the
// member file, then delete the removal file) is kept for the next time.
TEST_F(ListServerTest, RemovalAddedDuringAnotherProcessApplyIsKept) {
  PutMembers("<a@x.test>\r\n<b@x.test>\r\n");
  const std::string memberFile = dir.Sys("config/lists/team.txt");
  dir.Put("config/lists/team.txt.rem", "a@x.test\r\n");
  TSMTPConnection delivery;
  delivery.Set(CL::kListFile, memberFile);
  EXPECT_TRUE(WhileChildRenames(
      "/lists/team.txt", [&] { ApplyListRemovals(memberFile, false, ""); },
      [&] { AddListRemovalAddresses(delivery, "late@x.test"); }));
  EXPECT_EQ(Members(), "<b@x.test>\r\n");
  EXPECT_EQ(ReadWholeFile(dir.Lx("config/lists/team.txt.rem")), "late@x.test\r\n");
}

// The owner test: From items against the owner field, alias@domain with the
// primary domain filled in, case ignored, groups expanded.
TEST_F(ListServerTest, OwnerTest) {
  LS::kModerator.Set(server.bytes, "boss;chief@other.test");
  struct Case {
    const char* from;
    bool owner;
  } const cases[] = {
      {"Boss <BOSS@Example.test>", true}, {"boss", true},       {"x@y.test;chief@other.test", true},
      {"boss@other.test", false}, {"", false},
      {"ann@example.test", false},
  };
  for (const Case& k : cases) EXPECT_EQ(IsListServerOwner(server.bytes, k.from), k.owner) << k.from;
}

}  // namespace list_server_test
