// The POP3 client session against a scripted Python POP3 server started
// once for the program: the state table's outcomes, the log texts, the
// receipt of messages (64 KiB borders, dot-stuffed lines, the empty
// message), the delete policy on the injected clock, what a failed
// hand-over keeps on the server and when the UIDL key is written, the
// registry and the refusals of bad input.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/CommandUnit.h"
#include "core/DomainUnit.h"
#include "core/NeighbourHooks.h"
#include "core/SessionHistory.h"
#include "core/StructureUnit.h"
#include "delivery/DeliveryTestSupport.h"
#include "delivery/collection/AccountMigration.h"
#include "delivery/collection/CollectedDelivery.h"
#include "delivery/collection/CollectorTLS.h"
#include "delivery/collection/CollectorTestSupport.h"
#include "delivery/collection/HeapCount.h"
#include "delivery/collection/POP3Client.h"
#include "delivery/context/SMTPUnit.h"
#include "delivery/queue/IncomingPipeline.h"
#include "delivery/queue/MessageDelivery.h"
#include "foundation/MD5.h"
#include "foundation/SSLUseUnit.h"
#include "platform/Library.h"
#include "platform/Clock.h"
#include "platform/DateTime.h"
#include "support/FakeService.h"
#include "support/NetTestSupport.h"
#include "support/PythonPeer.h"
#include "support/MessageFileNames.h"

namespace {

namespace fs = std::filesystem;
using deliverytest::InstallationTest;
using deliverytest::LinuxForm;
using testsupport::ReadWholeFile;

// One scripted server for the whole program; each test writes its scenario.
collectortest::TScriptedServer* g_peer = nullptr;

using collectortest::TSessionOutcome;

class POP3Client : public collectortest::CollectorSessionTest<collectortest::TPOP3Switches> {
protected:
  static void SetUpTestSuite() {
    g_peer = new collectortest::TScriptedServer("tolvane-pop3peer", testsupport::kScriptedPOP3Script);
  }
  static void TearDownTestSuite() {
    delete g_peer;
    g_peer = nullptr;
  }

  void SetUp() override {
    CollectorSessionTest::SetUp();
    ASSERT_TRUE(g_peer->up) << "the Python POP3 peer did not start";
    SetPOP3MessageHandlerForTest([this](TPOP3ClientConnection& rec) {
      const std::string file = LinuxForm(rec.Get(TPOP3ClientConnection::kMessageFile));
      std::lock_guard<std::mutex> hold(receivedMu);
      received.push_back(ReadWholeFile(file));
      uids.push_back(rec.Get(TPOP3ClientConnection::kUid));
      fs::remove(file);
    });
    g_peer->ForgetCommands();
  }

  static void Scenario(const std::string& json) { g_peer->Scenario(json); }
  static std::string Commands() { return g_peer->Commands(); }
  static std::string CommandsOnceSeen(const std::string& expected) { return g_peer->CommandsOnceSeen(expected); }

  TSessionOutcome Run(uint8_t mode, uint8_t security = 2, int port = 0, TCollectorAccountState* state = nullptr) {
    return collectortest::RunSession<TPOP3ClientThread>(ra, port ? port : g_peer->peer.Port(), mode, security,
                                                         state);
  }

  std::string Pop3Log() { return AllLogs(); }

  static std::string Messages(const std::vector<std::string>& data) {
    std::string out = "[";
    for (size_t i = 0; i < data.size(); ++i) out += (i ? "," : "") + collectortest::JsonText(data[i]);
    return out + "]";
  }

  std::mutex receivedMu;
  std::vector<std::string> received;
  std::vector<std::string> uids;
};

// The state table's outcomes, one row a dialogue: the check-mode return
// value, the login result, the state the session ended in and the commands
// the server saw.
TEST_F(POP3Client, StateTableOutcomes) {
  const std::string users = R"("users": {"joe": "secret12"})";
  struct Case {
    const char* name;
    std::string scenario;
    uint8_t mode, security;
    bool apop;
    int32_t returnValue;
    uint8_t login, state;
    std::string commands;
  } cases[] = {
      {"check with USER/PASS", "{" + users + "}", 1, 2, false, 1, 1, 6, "USER joe\r\nPASS secret12\r\nQUIT\r\n"},
      {"wrong password", R"({"users": {"joe": "other"}})", 1, 2, false, 0, 3, 8, "USER joe\r\nPASS secret12\r\nQUIT\r\n"},
      {"USER refused", "{" + users + R"(, "fail": "USER"})", 1, 2, false, 0, 2, 8, "USER joe\r\nQUIT\r\n"},
      {"-ERR greeting", R"({"greeting": "-ERR go away"})", 1, 0, false, 0, 2, 1, ""},
      {"-ERR greeting, no probe", R"({"greeting": "-ERR go away"})", 1, 2, false, 0, 2, 8, "QUIT\r\n"},
      {"probe without STLS", "{" + users + R"(, "capa": ["USER", "UIDL"]})", 1, 0, false, 1, 1, 6,
       "CAPA\r\nUSER joe\r\nPASS secret12\r\nQUIT\r\n"},
      {"CAPA refused", "{" + users + "}", 1, 0, false, 1, 1, 6, "CAPA\r\nUSER joe\r\nPASS secret12\r\nQUIT\r\n"},
      {"APOP with the greeting's stamp", "{" + users + "}", 1, 0, true, 1, 1, 6, ""},
      // Security 2 reads no stamp: the digest is of the password alone.
      {"APOP without a stamp", "{" + users + "}", 1, 2, true, 0, 3, 8, ""},
      {"collection, empty mailbox", "{" + users + "}", 0, 2, false, 0, 1, 6,
       "USER joe\r\nPASS secret12\r\nSTAT\r\nQUIT\r\n"},
      {"STAT refused", "{" + users + R"(, "fail": "STAT"})", 0, 2, false, 0, 1, 8,
       "USER joe\r\nPASS secret12\r\nSTAT\r\nQUIT\r\n"},
      {"silent server", R"({"silent": true})", 1, 2, false, 0, 2, 0, ""},
      {"cut during login", "{" + users + R"(, "cut": "PASS"})", 1, 2, false, 0, 2, 3, "USER joe\r\nPASS secret12\r\n"},
      // A single line stops being read at 1000 characters: the greeting's
      // rest is taken as the reply to USER, which then fails.
      {"greeting cut at 1000 characters", "{" + users + R"(, "greeting": "+OK )" + std::string(1500, 'x') + "\"}", 1,
       2, false, 0, 2, 8, "USER joe\r\nQUIT\r\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Scenario(k.scenario);
    g_peer->ForgetCommands();
    ra.kSwitch1310.Set(ra.bytes, k.apop);
    Set(12, k.scenario.find("silent") != std::string::npos ? "300" : "3000");
    const TSessionOutcome out = Run(k.mode, k.security);
    EXPECT_EQ(out.returnValue, k.returnValue);
    EXPECT_EQ(out.login, k.login);
    EXPECT_EQ(out.state, k.state);
    if (k.apop) {
      const std::string stamp = k.security == 2 ? "" : "<1.2@peer>";
      const std::string expected =
          std::string(k.security == 2 ? "" : "CAPA\r\n") + "APOP joe " + MD5OfString(stamp + "secret12", true) +
          "\r\nQUIT\r\n";
      EXPECT_EQ(CommandsOnceSeen(expected), expected);
    } else {
      EXPECT_EQ(CommandsOnceSeen(k.commands), k.commands);
    }
  }
  EXPECT_EQ(RunningPOP3ClientSessions(), 0);
}

// Reading a reply is linear in its size: a "-ERR" answer to UIDL that
// runs for 300,000 bytes before its line end (taken 255 bytes a read) has
// each byte looked at about once while its end is looked for. A UIDL
// reply naming a message again and again is read as the server meant it:
// the last uid given for a message stands.
TEST_F(POP3Client, RepliesReadInLinearWork) {
  const std::string text = "-ERR " + std::string(300000, 'x');
  Scenario(R"({"users": {"joe": "secret12"}, "messages": ["a\r\n"], "fail": "UIDL", "fail_reply": ")" + text +
           "\"}");
  ra.kSwitch1311.Set(ra.bytes, true);  // leave on server: UIDL is asked for
  TPOP3SessionParams p;
  p.hostIP = "127.0.0.1";
  p.port = uint16_t(g_peer->peer.Port());
  p.remoteAccount = ra;
  p.security = 2;
  auto session = TThreadClientSocket::Create<TPOP3ClientThread>(p);
  session->WaitUntilDone();
  EXPECT_EQ(session->LoginResult(), kPOP3LoginOk);
  EXPECT_EQ(session->FinalState(), kPOP3QuitAfterError);
  EXPECT_EQ(CommandsOnceSeen("USER joe\r\nPASS secret12\r\nSTAT\r\nUIDL\r\nQUIT\r\n"),
            "USER joe\r\nPASS secret12\r\nSTAT\r\nUIDL\r\nQUIT\r\n");
  EXPECT_GE(session->ReplyBytesScanned(), int64_t(text.size()));
  EXPECT_LE(session->ReplyBytesScanned(), int64_t(text.size() + text.size() / 64 + 1024));

  // Message 1 named 500 times more (its last uid is known), message 2
  // once more (a new uid): only 2 and 3 are fetched.
  std::string uidl = R"("1 uid-1", "2 uid-2", "3 uid-3")";
  for (int i = 1; i <= 500; ++i) uidl += R"(, "1 again-)" + std::to_string(i) + "\"";
  uidl += R"(, "2 late-2")";
  Scenario(R"({"users": {"joe": "secret12"}, "messages": ["a\r\n", "b\r\n", "c\r\n"], "uidl": [)" + uidl + "]}");
  ra.kSideFileBase.Set(ra.bytes, "example.test\\remote.again.dat");
  dir.Put("config/example.test/remote.again.dat", "again-500 1 2\r\nuid-2 1 2\r\n");
  g_peer->ForgetCommands();
  uids.clear();
  EXPECT_EQ(Run(0).downloaded, 2);
  EXPECT_EQ(Commands(), "USER joe\r\nPASS secret12\r\nSTAT\r\nUIDL\r\nRETR 2\r\nRETR 3\r\nQUIT\r\n");
  EXPECT_EQ(uids, (std::vector<std::string>{"late-2", "uid-3"}));
}

// The session history entry of a good and a failed connect.
TEST_F(POP3Client, SessionHistoryEntry) {
  ExpectSessionHistoryEntries(*g_peer, [this](int port) { Run(1, 2, port); });
}

// A session run for a caller's account state clears its running flag and
// ends in the failure notice: one to the domain's address for a failed
// connect (2) or login (3), none again until a session goes well.
TEST_F(POP3Client, SessionEndNotifiesTheAccountState) {
  TDomainSettings other;
  TDomainSettings::kRedirectAddress.Set(other.bytes, "admin@example.test");
  PutRecord("other.test", other);
  ClearDomainCacheForTest();
  std::vector<std::string> sent;
  SetDeliverMessageForTest([&](TSMTPConnection& c, const std::string& recipients, bool deleteAfter, bool) {
    sent.push_back(recipients);
    if (deleteAfter) fs::remove(LinuxForm(testsupport::PathText(c.Get(TSMTPConnectionLayout::kMessageFile))));
    return true;
  });
  TCollectorAccountState state;
  state.remoteAccount = ra;
  TRASettings::kDomain.Set(state.remoteAccount.bytes, "other.test");
  TRASettings::kSwitch1268.Set(state.remoteAccount.bytes, true);
  const int closed = testsupport::FreePort();
  struct Step {
    const char* name;
    std::string scenario;
    int port;
    uint8_t login;
    bool notified;
    size_t sent;
  } steps[] = {
      {"no connection", "{}", closed, kPOP3LoginNoConnection, true, 1},
      {"refused, still failing", R"({"users": {"joe": "other"}})", 0, kPOP3LoginRefused, true, 1},
      {"logged in", R"({"users": {"joe": "secret12"}})", 0, kPOP3LoginOk, false, 1},
      {"refused", R"({"users": {"joe": "other"}})", 0, kPOP3LoginRefused, true, 2},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    Scenario(s.scenario);
    state.running = true;
    EXPECT_EQ(Run(1, 2, s.port, &state).login, s.login);
    EXPECT_FALSE(state.running);
    EXPECT_EQ(state.notified, s.notified);
    EXPECT_EQ(sent.size(), s.sent);
  }
  EXPECT_EQ(sent, (std::vector<std::string>{"admin@example.test", "admin@example.test"}));
  SetDeliverMessageForTest(nullptr);
  EXPECT_TRUE(TempFiles().empty());
}

// The log texts of a session: the password as one "*" a character, the
// command and reply lines, the connect and the close, and the statistics
// line at level 2 after a download.
TEST_F(POP3Client, LogTexts) {
  Scenario(R"({"users": {"joe": "secret12"}, "messages": ["a\r\n"]})");
  const TSessionOutcome out = Run(0);
  EXPECT_EQ(out.downloaded, 1);
  const std::string log = Pop3Log();
  EXPECT_NE(log.find("Client session Connecting to '127.0.0.1'"), std::string::npos) << log;
  EXPECT_NE(log.find("Client session Connected"), std::string::npos) << log;
  EXPECT_NE(log.find("Client session >>> USER joe"), std::string::npos) << log;
  const size_t pass = log.find("Client session >>> PASS ********");
  ASSERT_NE(pass, std::string::npos) << log;
  EXPECT_NE(log[pass + 32], '*') << log;
  EXPECT_EQ(log.find("secret12"), std::string::npos) << "the password reached the log";
  EXPECT_NE(log.find("Client session <<< +OK 1 3"), std::string::npos) << log;
  EXPECT_NE(log.find("Client session >>> RETR 1"), std::string::npos) << log;
  EXPECT_NE(log.find("Client session *** \"Joe's box\" 1 1 "), std::string::npos) << log;
  EXPECT_NE(log.find(" OK\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Client session Disconnected"), std::string::npos) << log;

  const int closed = testsupport::FreePort();
  Run(1, 2, closed);
  EXPECT_NE(Pop3Log().find("Client session Could not connect to '127.0.0.1"), std::string::npos);
}

// Message data as stored: dot-stuffed lines keep their extra dot, the last
// line's CR LF is not written, every byte value passes, and a message whose
// data ends at a 64 KiB border (or whose terminator straddles one) is
// complete, however the server splits its writes.
TEST_F(POP3Client, ReceivedMessagesAndBufferBorders) {
  std::string allBytes;
  for (int i = 1; i < 256; ++i)
    if (i != '\r' && i != '\n') allBytes += char(i);
  // The data after the status line: the terminator ".\r\n" must end a
  // 65536-byte buffer with its CR LF before it.
  auto sized = [](size_t total) {
    std::string line = std::string(total - 5 - 2, 'x') + "\r\n";
    return line;
  };
  const std::vector<std::string> data = {
      "Subject: a\r\n\r\n..stuffed\r\nlast\r\n",
      allBytes + "\r\n",
      sized(65536),      // the whole buffer with the terminator at its end
      sized(65536 + 2),  // the terminator straddles the border
      sized(65536 + 4),
      sized(3 * 65536 - 1),
  };
  for (int chunk : {0, 1000, 65536}) {
    SCOPED_TRACE(chunk);
    received.clear();
    Scenario(R"({"users": {"joe": "secret12"}, "chunk": )" + std::to_string(chunk) +
             R"(, "messages": )" + Messages(data) + "}");
    const TSessionOutcome out = Run(0);
    ASSERT_EQ(out.downloaded, int32_t(data.size()));
    ASSERT_EQ(received.size(), data.size());
    int64_t bytes = 0;
    for (size_t i = 0; i < data.size(); ++i) {
      EXPECT_EQ(received[i], data[i].substr(0, data[i].size() - 2)) << i;
      bytes += int64_t(data[i].size()) - 2;
    }
    EXPECT_EQ(out.bytes, bytes);
    EXPECT_EQ(out.state, kPOP3Quit);
  }
  EXPECT_TRUE(TempFiles().empty());
}

// A server that sends bare LF and bare CR line ends: the file holds them as
// CR LF, and the session counts the bytes the file holds (what the folder
// totals add), not the bytes received.
TEST_F(POP3Client, BareLineEndsAreCountedAsTheFileHoldsThem) {
  for (int chunk : {0, 1}) {
    SCOPED_TRACE(chunk);
    received.clear();
    Scenario(R"({"users": {"joe": "secret12"}, "chunk": )" + std::to_string(chunk) +
             R"(, "messages": ["Subject: a\n\nx\ry\n\nz\r\n"]})");
    const TSessionOutcome out = Run(0);
    ASSERT_EQ(out.downloaded, 1);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0], "Subject: a\r\n\r\nx\r\ny\r\n\r\nz");
    EXPECT_EQ(out.bytes, int64_t(received[0].size()));
  }
}

// A "." line that a bare CR or LF starts or ends is no end of the data:
// the message goes on to the real end, and the stored line is stuffed
// (never a lone "." before the end), whole or a byte at a time.
TEST_F(POP3Client, DotLinesOfBareLineEndsAreNoEnd) {
  struct Case {
    const char* what;
    std::string data;  // before the server's own ".\r\n"
    std::string stored;
  } cases[] = {
      {"LF . LF", "a\n.\nb\r\n", "a\r\n..\r\nb"},
      {"CR . CR", "a\r.\rb\r\n", "a\r\n..\r\nb"},
      {"CR LF . LF", "a\r\n.\nb\r\n", "a\r\n..\r\nb"},
      {"LF . CR LF", "a\n.\r\nb\r\n", "a\r\n..\r\nb"},
      {"CR LF . CR CR LF", "a\r\n.\r\r\nb\r\n", "a\r\n..\r\n\r\nb"},
      {". LF first", ".\nb\r\n", "..\r\nb"},
      {". LF as the last line", "a\r\n.\n\r\n", "a\r\n..\r\n"},
  };
  for (const Case& k : cases) {
    for (const int chunk : {0, 1}) {
      SCOPED_TRACE(std::string(k.what) + (chunk ? ", a byte at a time" : ""));
      Scenario(R"({"users": {"joe": "secret12"}, "chunk": )" + std::to_string(chunk) + R"(, "messages": [)" +
               collectortest::JsonText(k.data) + "]}");
      received.clear();
      const TSessionOutcome out = Run(0);
      EXPECT_EQ(out.downloaded, 1);
      EXPECT_EQ(received, (std::vector<std::string>{k.stored}));
      EXPECT_EQ(out.state, kPOP3Quit);
    }
  }
}

// The empty message (the terminator right after the status line) is
// complete and gives an empty file; the session goes on at once.
TEST_F(POP3Client, EmptyMessageIsComplete) {
  Set(12, "1000");
  Scenario(R"({"users": {"joe": "secret12"}, "messages": ["", "b\r\n"]})");
  const TSessionOutcome out = Run(0);
  EXPECT_EQ(out.downloaded, 2);
  EXPECT_EQ(received, (std::vector<std::string>{"", "b"}));
  EXPECT_EQ(Commands(), "USER joe\r\nPASS secret12\r\nSTAT\r\nRETR 1\r\nDELE 1\r\nRETR 2\r\nDELE 2\r\nQUIT\r\n");
}

// The first end-of-data line ends a message wherever it falls in what was
// received, also in pieces of any size: what follows is the reply to the
// next command (DELE, which then fails: the session ends without QUIT,
// nothing deleted). One row a placement, each sent whole and a byte at a
// time.
TEST_F(POP3Client, FirstEndOfDataEndsTheMessage) {
  struct Case {
    const char* what;
    std::string data;  // before the server's own ".\r\n"
    std::string stored;
  } cases[] = {
      {"in the body", "a\r\nvisible\r\n.\r\nhidden\r\n", "a\r\nvisible"},
      {"as the first data line", ".\r\nhidden\r\n", ""},
      {"after a stuffed dot line", "..\r\n.\r\nhidden\r\n", ".."},
  };
  for (const Case& k : cases) {
    for (const int chunk : {0, 1}) {
      SCOPED_TRACE(std::string(k.what) + (chunk ? ", a byte at a time" : ""));
      Scenario(R"({"users": {"joe": "secret12"}, "chunk": )" + std::to_string(chunk) + R"(, "messages": [)" +
               collectortest::JsonText(k.data) + "]}");
      received.clear();
      const TSessionOutcome out = Run(0);
      EXPECT_EQ(out.downloaded, 1);
      EXPECT_EQ(received, (std::vector<std::string>{k.stored}));
      EXPECT_EQ(CommandsOnceSeen("USER joe\r\nPASS secret12\r\nSTAT\r\nRETR 1\r\nDELE 1\r\n"),
                "USER joe\r\nPASS secret12\r\nSTAT\r\nRETR 1\r\nDELE 1\r\n");
      EXPECT_TRUE(TempFiles().empty());
    }
  }
}

// A failed RETR skips that message (no DELE) while the connection holds;
// a cut or a silent server during a message ends the session and leaves no
// file behind.
TEST_F(POP3Client, FailedRetrievals) {
  Scenario(R"({"users": {"joe": "secret12"}, "stat": 3, "messages": ["a\r\n", "b\r\n"]})");
  TSessionOutcome out = Run(0);
  EXPECT_EQ(out.downloaded, 2);
  EXPECT_EQ(Commands(),
            "USER joe\r\nPASS secret12\r\nSTAT\r\nRETR 1\r\nDELE 1\r\nRETR 2\r\nDELE 2\r\nRETR 3\r\nQUIT\r\n");
  for (const char* scenario : {R"({"users": {"joe": "secret12"}, "cut": "RETR", "messages": ["abcdefgh\r\n"]})",
                               R"({"users": {"joe": "secret12"}, "mute": "RETR", "messages": ["a\r\n"]})"}) {
    SCOPED_TRACE(scenario);
    Set(12, "300");
    Scenario(scenario);
    received.clear();
    out = Run(0);
    EXPECT_EQ(out.downloaded, 0);
    EXPECT_EQ(out.state, kPOP3Download);
    EXPECT_TRUE(received.empty());
    EXPECT_TRUE(TempFiles().empty());
  }
  // A refused DELE ends the loop.
  Set(12, "3000");
  Scenario(R"({"users": {"joe": "secret12"}, "fail": "DELE", "messages": ["a\r\n", "b\r\n"]})");
  g_peer->ForgetCommands();
  out = Run(0);
  EXPECT_EQ(out.downloaded, 1);
  EXPECT_EQ(Commands(), "USER joe\r\nPASS secret12\r\nSTAT\r\nRETR 1\r\nDELE 1\r\n");
}

// A user or password holding CR, LF or NUL is never sent: QUIT, login
// result 3.
TEST_F(POP3Client, LineBreaksInCredentialsAreNeverSent) {
  Scenario(R"({"users": {"joe": "secret12"}})");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"joe\r\nDELE 1", "secret12"}, {"joe", "pw\nDELE 1"}, {"joe", std::string("pw\0x", 4)}, {"jo\re", "x"}};
  for (const auto& [user, password] : cases) {
    SCOPED_TRACE(user + "/" + password);
    g_peer->ForgetCommands();
    ra.kText796.Set(ra.bytes, user);
    ra.kText1054.Set(ra.bytes, password);
    for (bool apop : {false, true}) {
      ra.kSwitch1310.Set(ra.bytes, apop);
      const TSessionOutcome out = Run(1);
      EXPECT_EQ(out.login, kPOP3LoginRefused);
      EXPECT_EQ(out.returnValue, 0);
    }
    EXPECT_EQ(Commands(), "QUIT\r\nQUIT\r\n");
  }
}

// A UIDL reply of empty lines, and one whose lines each name a message:
// the reply is read a line at a time and the list made from it counts with
// it. Both counts say so: the library's own count of what a reply holds
// never passes the budget, and the heap the session takes above a plain
// session's peak stays within twice the budget. The empty lines cost
// nothing more than their bytes and the message is collected; a list
// that would pass the budget ends the session as failed: nothing fetched
// or deleted, the UIDL file as it was.
TEST_F(POP3Client, UIDLReplyCutIntoLinesStaysWithinTheBudget) {
  constexpr size_t kBudget = size_t(1) << 20;
  SetPOP3KeptReplyCapForTest(kBudget);
  // No wait ends a session here: a loaded machine makes the same verdicts.
  Set(12, "30000");
  // A UIDL file of an earlier session: UIDL is asked for, and what is
  // fetched is deleted.
  ra.kSideFileBase.Set(ra.bytes, "example.test\\remote.lines.dat");
  fs::create_directories(dir.Lx("config/example.test"));
  const std::string uidlFile = dir.Lx("config/example.test/remote.lines.dat");
  struct Case {
    const char* name;
    const char* line;
    int lines;
    int stat;  // the messages the server says it holds
    bool fails;
  } cases[] = {
      {"plain", "", 0, 1, false},
      {"400 KB of empty lines", "", 200000, 1, false},
      {"700 KB of lines naming messages", "%d x", 80000, 100000, true},
  };
  size_t plainPeak = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    { std::ofstream(uidlFile, std::ios::trunc) << "old-key 0 3\r\n"; }
    Scenario(R"({"users": {"joe": "secret12"}, "messages": ["a\r\n"], "uidl": ["1 u1"], "stat": )" +
             std::to_string(k.stat) + R"(, "uidl_flood": [")" + k.line + "\", " + std::to_string(k.lines) + "]}");
    ResetPeerReaderPeakForTest();
    const size_t before = heapcount::Live();
    heapcount::ResetPeak();
    const TSessionOutcome out = Run(0);
    const size_t above = heapcount::Peak() - before;
    if (k.lines == 0) plainPeak = above;
    EXPECT_LE(PeerReaderPeakForTest(), kBudget);
    EXPECT_LE(above, plainPeak + 2 * kBudget) << "plain session: " << plainPeak;
    EXPECT_EQ(ReadWholeFile(uidlFile), "old-key 0 3\r\n");
    const std::string commands = Commands();
    if (k.fails) {
      EXPECT_EQ(out.state, kPOP3Uidl);
      EXPECT_EQ(out.downloaded, 0);
      EXPECT_EQ(commands, "USER joe\r\nPASS secret12\r\nSTAT\r\nUIDL\r\n");
      EXPECT_NE(AllLogs().find("POP3 Client reply too long from 127.0.0.1"), std::string::npos);
    } else {
      EXPECT_EQ(out.state, kPOP3Quit);
      EXPECT_EQ(out.downloaded, 1);
      EXPECT_EQ(CommandsOnceSeen("USER joe\r\nPASS secret12\r\nSTAT\r\nUIDL\r\nRETR 1\r\nDELE 1\r\nQUIT\r\n"),
                "USER joe\r\nPASS secret12\r\nSTAT\r\nUIDL\r\nRETR 1\r\nDELE 1\r\nQUIT\r\n");
    }
  }
}

// A server's number allocates nothing: a STAT of two billion with a short
// UIDL reply gets the messages the reply names, and the UIDL file the
// entries of those fetched. A kept reply above the cap ends the session; a
// message far larger than the cap is not kept in memory and is collected.
TEST_F(POP3Client, ServerNumbersAndKeptRepliesAreBounded) {
  ra.kSwitch1311.Set(ra.bytes, true);
  ra.kSideFileBase.Set(ra.bytes, "example.test\\remote.joe.dat");
  fs::create_directories(dir.Lx("config/example.test"));
  Set(12, "300");
  Scenario(R"({"users": {"joe": "secret12"}, "stat": 2000000000, "uidl": ["1 u1", "2000000000 ulast"],
               "messages": ["a\r\n"], "mute": "RETR 2"})");
  TSessionOutcome out = Run(0);
  EXPECT_EQ(out.login, kPOP3LoginOk);
  EXPECT_EQ(out.downloaded, 1);
  EXPECT_EQ(uids, (std::vector<std::string>{"u1"}));
  // Message 2 gets no answer: the wait ends the session.
  EXPECT_EQ(Commands(), "USER joe\r\nPASS secret12\r\nSTAT\r\nUIDL\r\nRETR 1\r\nRETR 2\r\n");
  EXPECT_NE(ReadWholeFile(dir.Lx("config/example.test/remote.joe.dat")).find("u1 "), std::string::npos);

  // A UIDL reply above the cap.
  SetPOP3KeptReplyCapForTest(4096);
  std::string lines;
  for (int i = 1; i <= 400; ++i) lines += std::string(i > 1 ? ", " : "") + "\"" + std::to_string(i) + " uid-" + std::to_string(i) + "\"";
  Scenario(R"({"users": {"joe": "secret12"}, "stat": 400, "uidl": [)" + lines + "]}");
  g_peer->ForgetCommands();
  out = Run(0);
  EXPECT_EQ(out.login, kPOP3LoginOk);
  EXPECT_EQ(out.state, kPOP3Uidl);
  EXPECT_EQ(out.downloaded, 0);
  EXPECT_EQ(Commands(), "USER joe\r\nPASS secret12\r\nSTAT\r\nUIDL\r\n");

  // A message's data stops counting once written to its file: one far
  // larger than the cap is collected whole.
  const std::string large = std::string(50000, 'm') + "\r\n";
  Scenario(R"({"users": {"joe": "secret12"}, "uidl": ["1 ularge"], "messages": [)" + collectortest::JsonText(large) +
           "]}");
  g_peer->ForgetCommands();
  out = Run(0);
  EXPECT_EQ(out.downloaded, 1);
  {
    std::lock_guard<std::mutex> hold(receivedMu);
    ASSERT_FALSE(received.empty());
    // The line end before the terminator is not part of the file.
    EXPECT_EQ(received.back().size(), large.size() - 2);
    EXPECT_TRUE(received.back() == large.substr(0, large.size() - 2));
  }
}

TEST_F(POP3Client, RegistrySessionsEndBeforeStop) {
  Scenario(R"({"users": {"joe": "secret12"}, "messages": ["a\r\n"]})");
  ExpectRegistrySessionsEnd(g_peer->peer.Port(), [this] {
    std::lock_guard<std::mutex> hold(receivedMu);
    return received.size();
  });
}

// The real hand-over of each message, into the pipeline with the queue
// first (setting 457), whose spooling fails at the call failAt (0: never).
// The spooled message files are removed and counted.
class POP3HandOver : public POP3Client {
protected:
  void SetUp() override {
    POP3Client::SetUp();
    SetPOP3MessageHandlerForTest(nullptr);
    Set(457, "1");
    SetPipelineSpoolForTest([this](TSMTPConnection& c, bool, bool) {
      if (++calls == failAt) return false;
      ++spooled;
      fs::remove(LinuxForm(testsupport::PathText(c.Get(TSMTPConnectionLayout::kMessageFile))));
      return true;
    });
    ra.kText64.Set(ra.bytes, "joe@example.test");
  }
  void TearDown() override {
    SetPipelineSpoolForTest(nullptr);
    POP3Client::TearDown();
  }
  // The statistics line of the last session that wrote one.
  std::string LastStats() { return collectortest::LastSessionStats(AllLogs()); }
  bool LastStatsEnd(const std::string& status) { return collectortest::LastSessionStatsEnd(AllLogs(), status); }
  int calls = 0, failAt = 0, spooled = 0;
};

// A message that could not be handed over stays on the server, and the
// session deletes nothing more: no DELE for it, no RETR after it, and a
// QUIT that keeps the deletions before it. The failure is logged and the
// statistics line says ERROR; no temporary file is left. Rows: a file
// where the local folder should be; the pipeline failing at the second
// message.
TEST_F(POP3HandOver, FailedHandOverDeletesNothingMore) {
  dir.Put("mail/blocked", "a file where the folder should be");
  Scenario(R"({"users": {"joe": "secret12"}, "messages": ["a\r\n", "b\r\n", "c\r\n"]})");
  struct Case {
    const char* name;
    const char* target;
    int failAt;
    int32_t failedMessage, downloaded, spooled;
    std::string commands;
  } cases[] = {
      {"folder blocked", "blocked\\box", 0, 1, 1, 0, "RETR 1\r\nQUIT\r\n"},
      {"second not spooled", "joe@example.test", 2, 2, 2, 1, "RETR 1\r\nDELE 1\r\nRETR 2\r\nQUIT\r\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ra.kText64.Set(ra.bytes, k.target);
    calls = spooled = 0;
    failAt = k.failAt;
    g_peer->ForgetCommands();
    const TSessionOutcome out = Run(0);
    EXPECT_EQ(out.state, kPOP3Quit);
    EXPECT_EQ(out.downloaded, k.downloaded);
    EXPECT_EQ(spooled, k.spooled);
    EXPECT_EQ(CommandsOnceSeen("USER joe\r\nPASS secret12\r\nSTAT\r\n" + k.commands),
              "USER joe\r\nPASS secret12\r\nSTAT\r\n" + k.commands);
    EXPECT_NE(AllLogs().find("POP3 Client message " + std::to_string(k.failedMessage) +
                             " could not be handed over; it stays on the server"),
              std::string::npos);
    EXPECT_TRUE(LastStatsEnd(" ERROR")) << LastStats();
    EXPECT_TRUE(TempFiles().empty());
  }
  // The folder there again: all handed over, all deleted.
  fs::remove(dir.Lx("mail/blocked"));
  ra.kText64.Set(ra.bytes, "blocked\\box");
  g_peer->ForgetCommands();
  EXPECT_EQ(Run(0).downloaded, 3);
  EXPECT_EQ(Commands(), "USER joe\r\nPASS secret12\r\nSTAT\r\nRETR 1\r\nDELE 1\r\nRETR 2\r\nDELE 2\r\n"
                        "RETR 3\r\nDELE 3\r\nQUIT\r\n");
  EXPECT_EQ(deliverytest::StoredMessages(dir.Lx("mail/blocked/box")).size(), 3u);
  EXPECT_TRUE(LastStatsEnd(" OK")) << LastStats();
}

// With leave-on-server a message's UIDL key is written only once its
// hand-over went well: no hand-over finds its own key in the file (a
// session killed meanwhile fetches the message again rather than never),
// and a failed one leaves no key, so the next session fetches it again.
TEST_F(POP3HandOver, SeenKeyWrittenAfterTheHandOver) {
  ra.kSwitch1311.Set(ra.bytes, true);
  ra.kSideFileBase.Set(ra.bytes, "example.test\\remote.key.dat");
  fs::create_directories(dir.Lx("config/example.test"));
  const std::string uidlFile = dir.Lx("config/example.test/remote.key.dat");
  Scenario(R"({"users": {"joe": "secret12"}, "messages": ["a\r\n", "b\r\n", "c\r\n"]})");
  std::vector<std::string> keyedEarly;
  SetPOP3MessageHandlerForTest([&](TPOP3ClientConnection& rec) {
    const std::string uid = rec.Get(TPOP3ClientConnection::kUid);
    if (ReadWholeFile(uidlFile).find(uid + " ") != std::string::npos) keyedEarly.push_back(uid);
    fs::remove(LinuxForm(rec.Get(TPOP3ClientConnection::kMessageFile)));
  });
  EXPECT_EQ(Run(0).downloaded, 3);
  EXPECT_TRUE(keyedEarly.empty()) << keyedEarly.front();
  for (const char* uid : {"uid-1 ", "uid-2 ", "uid-3 "})
    EXPECT_NE(ReadWholeFile(uidlFile).find(uid), std::string::npos) << uid;

  // The real hand-over, failing at the second message.
  SetPOP3MessageHandlerForTest(nullptr);
  fs::remove(uidlFile);
  failAt = 2;
  g_peer->ForgetCommands();
  EXPECT_EQ(Run(0).downloaded, 2);
  EXPECT_EQ(CommandsOnceSeen("USER joe\r\nPASS secret12\r\nSTAT\r\nUIDL\r\nRETR 1\r\nRETR 2\r\nQUIT\r\n"),
            "USER joe\r\nPASS secret12\r\nSTAT\r\nUIDL\r\nRETR 1\r\nRETR 2\r\nQUIT\r\n");
  EXPECT_NE(ReadWholeFile(uidlFile).find("uid-1 "), std::string::npos);
  EXPECT_EQ(ReadWholeFile(uidlFile).find("uid-2 "), std::string::npos);
  // The next session fetches the second again, and the third.
  g_peer->ForgetCommands();
  EXPECT_EQ(Run(0).downloaded, 2);
  EXPECT_EQ(spooled, 3);
  EXPECT_EQ(Commands(), "USER joe\r\nPASS secret12\r\nSTAT\r\nUIDL\r\nRETR 2\r\nRETR 3\r\nQUIT\r\n");
  EXPECT_TRUE(TempFiles().empty());
}

// The last pass of a migration (mode 3) records the account as migrated
// only when it took every message of the server: a pass that stopped at a
// failed hand-over, or left a message the server would not send, keeps the
// account started (state 1) and logs that it did not finish, so a later
// pass takes what is still there. Each row starts from the account
// started; the last row takes everything.
TEST_F(POP3HandOver, MigrationLastPassDoneOnlyWhenEverythingWasHandedOver) {
  Set(368, dir.Sys("migration.log"));
  const std::string users = R"("users": {"joe": "secret12"}, "messages": ["a\r\n", "b\r\n", "c\r\n"])";
  const char* notFinished = "'joe' migration not finished, 0 additional messages";
  struct Case {
    const char* name;
    int failAt;
    std::string scenario;
    int state;
    const char* log;
  } cases[] = {
      {"second not spooled", 2, "{" + users + "}", kMigrationStarted, notFinished},
      {"second not sent", 0, "{" + users + R"(, "fail": "RETR 2"})", kMigrationStarted, notFinished},
      {"cut while the first comes", 0, "{" + users + R"(, "cut": "RETR"})", kMigrationStarted, notFinished},
      {"all handed over", 0, "{" + users + "}", kMigrationDone, "'joe' migration finished, 0 additional messages"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    fs::remove(dir.Lx("config/migrate.dat"));
    fs::remove(dir.Lx("migration.log"));
    TMigrateRecord queued;
    queued.Set(TMigrateRecord::kAccount, "joe");
    queued.Set(TMigrateRecord::kPassword, "secret12");
    queued.Set(TMigrateRecord::kState, kMigrationStarted);
    ASSERT_TRUE(AccessMigrationRecord(kMigrationAppend, queued));
    Scenario(k.scenario);
    calls = spooled = 0;
    failAt = k.failAt;
    Run(3);
    TMigrateRecord stored = queued;
    ASSERT_TRUE(AccessMigrationRecord(kMigrationFind, stored));
    EXPECT_EQ(stored.Get(TMigrateRecord::kState), k.state);
    const std::string log = ReadWholeFile(dir.Lx("migration.log"));
    EXPECT_NE(log.find(std::string(k.log) + "\r\n"), std::string::npos) << log;
    EXPECT_TRUE(TempFiles().empty());
  }
}

// The client TLS context: with the TLS libraries the probe starts STLS
// when offered (this server then refuses it: the session quits before the
// login); without them there is no context, STLS is never tried and
// security 1 ends the session right after the connect.
TEST_F(POP3Client, TLSContextOrItsAbsence) {
  Scenario(R"({"users": {"joe": "secret12"}, "capa": ["STLS", "USER"]})");
  ASSERT_TRUE(CollectorTLSAvailable());
  const TSessionOutcome refused = Run(1, 0);
  EXPECT_EQ(refused.returnValue, 0);
  EXPECT_EQ(refused.login, kPOP3LoginNoConnection);
  EXPECT_EQ(Commands(), "CAPA\r\nSTLS\r\nQUIT\r\n");
  // A handshake that fails: logged, a new connection without STLS, and
  // the login goes on there.
  Scenario(R"({"users": {"joe": "secret12"}, "capa": ["STLS", "USER"], "stls": true})");
  g_peer->ForgetCommands();
  EXPECT_EQ(Run(1, 0).returnValue, 1);
  EXPECT_EQ(Commands(), "CAPA\r\nSTLS\r\nCAPA\r\nUSER joe\r\nPASS secret12\r\nQUIT\r\n");
  EXPECT_NE(Pop3Log().find("Client session TLS connection could not be established"), std::string::npos);
  Scenario(R"({"users": {"joe": "secret12"}, "capa": ["STLS", "USER"]})");
  for (const char* library : {"libssl32.dll", "libeay32.dll"}) {
    SCOPED_TRACE(library);
    ResetSSLForTest();
    platform::SetLibraryMissingForTest(library, true);
    EXPECT_FALSE(CollectorTLSAvailable());
    g_peer->ForgetCommands();
    EXPECT_EQ(Run(1, 0).returnValue, 1);
    EXPECT_EQ(Commands(), "CAPA\r\nUSER joe\r\nPASS secret12\r\nQUIT\r\n");
    g_peer->ForgetCommands();
    const TSessionOutcome tls = Run(1, 1);
    EXPECT_EQ(tls.login, kPOP3LoginNoConnection);
    EXPECT_EQ(Commands(), "");
    platform::SetLibraryMissingForTest(library, false);
  }
  ResetSSLForTest();
}

}  // namespace

namespace {

// The delete policy on the injected clock: which messages are fetched and
// which deleted, by the leave-on-server switch (243), the count kept on
// the server (241), the days a fetched message stays (240) and the UIDL
// file. "uid-1" was fetched before, on the date the row gives (days ago).
TEST_F(POP3Client, DeletePolicy) {
  const int64_t now = int64_t(1767225600) * 1000000;  // 2026-01-01 00:00:00 UTC
  platform::FakeClock clock(now);
  platform::SetClock(&clock);
  ra.kSideFileBase.Set(ra.bytes, "example.test\\remote.pol.dat");
  fs::create_directories(dir.Lx("config/example.test"));
  const std::string uidlFile = dir.Lx("config/example.test/remote.pol.dat");
  Scenario(R"({"users": {"joe": "secret12"}, "messages": ["one\r\n", "two\r\n"]})");
  const std::string login = "USER joe\r\nPASS secret12\r\nSTAT\r\n";
  struct Case {
    const char* name;
    bool leave;
    int keepCount, keepDays, fetchedDaysAgo;  // fetchedDaysAgo < 0: no UIDL file
    std::string commands;
  } cases[] = {
      {"no UIDL file: fetch and delete all", false, 0, 0, -1, "RETR 1\r\nDELE 1\r\nRETR 2\r\nDELE 2\r\n"},
      {"a UIDL file alone: skip the known, delete all", false, 0, 0, 1,
       "UIDL\r\nDELE 1\r\nRETR 2\r\nDELE 2\r\n"},
      {"leave on server", true, 0, 0, 1, "UIDL\r\nRETR 2\r\n"},
      {"leave, first fetch", true, 0, 0, -1, "UIDL\r\nRETR 1\r\nRETR 2\r\n"},
      {"leave, 2 on the server reach the limit of 2", true, 2, 0, 1, "UIDL\r\nDELE 1\r\nRETR 2\r\nDELE 2\r\n"},
      {"leave, 2 on the server stay below 3", true, 3, 0, 1, "UIDL\r\nRETR 2\r\n"},
      {"leave, kept 10 days, fetched 11 days ago", true, 0, 10, 11, "UIDL\r\nDELE 1\r\nRETR 2\r\n"},
      {"leave, kept 10 days, fetched 9 days ago", true, 0, 10, 9, "UIDL\r\nRETR 2\r\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    SetDeletePolicy(uidlFile, "uid-1", k.fetchedDaysAgo, k.leave, k.keepCount, k.keepDays);
    g_peer->ForgetCommands();
    uids.clear();
    const TSessionOutcome out = Run(0);
    EXPECT_EQ(out.state, kPOP3Quit);
    EXPECT_EQ(Commands(), login + k.commands + "QUIT\r\n");
    // With the switch on, the UIDL file names every message fetched.
    if (k.leave) {
      const std::string text = ReadWholeFile(uidlFile);
      for (const std::string& uid : uids) EXPECT_NE(text.find(uid + " "), std::string::npos) << text;
    }
  }
  // An empty mailbox deletes the UIDL file.
  Scenario(R"({"users": {"joe": "secret12"}})");
  std::ofstream(uidlFile) << "uid-1 0 3\r\n";
  EXPECT_EQ(Run(0).state, kPOP3Quit);
  EXPECT_FALSE(fs::exists(uidlFile));
}

}  // namespace
