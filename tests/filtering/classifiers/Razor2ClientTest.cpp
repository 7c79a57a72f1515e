// The Razor2 client's conversation, against a Python server playing the
// server-list service and catalogue servers on 127.0.0.1: framing, the
// query and its reply lines, discovery and its spacing on the injected
// clock, connection attempts, reconnection, and the bounds on a reply
// (piece wait, exchange deadline, size). Also the message parts by mask.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "filtering/classifiers/Razor2Client.h"
#include "platform/Clock.h"
#include "support/NetTestSupport.h"
#include "support/PythonPeer.h"
#include "support/RazorPeer.h"
#include "support/TestSupport.h"

namespace razor2_client_test {

using testsupport::RazorLogEntry;
using testsupport::ScopedEnv;
using testsupport::TempDir;

// A message with a plain part holding two URLs and an HTML part.
const char kTwoPartMessage[] =
    "From: a@example.com\r\n"
    "Subject: offer\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: multipart/alternative; boundary=\"b1\"\r\n"
    "\r\n"
    "--b1\r\n"
    "Content-Type: text/plain\r\n"
    "\r\n"
    "Cheap watches at http://www.example.com/a and http://shop.example.org/b\r\n"
    "best prices\r\n"
    "--b1\r\n"
    "Content-Type: text/html\r\n"
    "\r\n"
    "<html><body><p>Cheap watches &amp; more</p></body></html>\r\n"
    "--b1--\r\n";

// One server-list service and one catalogue server, each a RazorServer
// with its scenario and log, and a message file.
class Razor2ClientTest : public ::testing::Test {
protected:
  void SetUp() override {
    dir_.Put("message.eml", kTwoPartMessage);
    SetRazor2WaitsForTest(0, 0);
  }
  void TearDown() override { SetRazor2WaitsForTest(0, 0); }

  // Starts the catalogue server with its scenario, then the discovery
  // server listing it (or the given servers), and points the client at it.
  void StartServers(const std::string& catalogueScenario, const std::string& discoveryServers = "") {
    dir_.Put("catalogue.json", catalogueScenario);
    ASSERT_TRUE(catalogue_.Start({dir_.Lx("catalogue.json"), dir_.Lx("catalogue.log")}));
    StartDiscovery(discoveryServers.empty() ? "\"127.0.0.1:" + std::to_string(catalogue_.Port()) + "\""
                                            : discoveryServers);
  }
  // Starts the server-list service listing servers (JSON strings) and
  // points the client at it.
  void StartDiscovery(const std::string& servers) {
    dir_.Put("discovery.json", "{\"role\": \"discovery\", \"servers\": [" + servers + "]}");
    ASSERT_TRUE(discovery_.Start({dir_.Lx("discovery.json"), dir_.Lx("discovery.log")}));
    env_ = std::make_unique<ScopedEnv>("TOLVANE_RAZOR_DISCOVERY",
                                       "127.0.0.1:" + std::to_string(discovery_.Port()));
  }
  void SetCatalogueScenario(const std::string& json) { dir_.Put("catalogue.json", json); }
  std::vector<RazorLogEntry> CatalogueLog() { return testsupport::ReadRazorLog(dir_.Lx("catalogue.log")); }
  std::vector<RazorLogEntry> DiscoveryLog() { return testsupport::ReadRazorLog(dir_.Lx("discovery.log")); }
  std::string Message() { return dir_.Lx("message.eml"); }
  int CataloguePort() { return catalogue_.Port(); }

  static std::vector<RazorLogEntry> Only(const std::vector<RazorLogEntry>& log, const std::string& event) {
    std::vector<RazorLogEntry> out;
    for (const RazorLogEntry& e : log)
      if (e.event == event) out.push_back(e);
    return out;
  }

  TempDir dir_{"tolvane-razor"};
  testsupport::PythonPeer catalogue_{testsupport::kRazorServerScript};
  testsupport::PythonPeer discovery_{testsupport::kRazorServerScript};
  std::unique_ptr<ScopedEnv> env_;
};

// The query text the message makes with the default greeting's seed and
// separator.
std::string ExpectedQuery(const std::string& file) {
  std::vector<TRazor2_MessagePart> parts;
  EXPECT_TRUE(BuildRazor2MessageParts(file, parts, 7542, 3, 10));
  std::string query;
  for (const TRazor2_MessagePart& p : parts) {
    query += "a=c&e=4&s=" + p.ephemeralSignature + "\r\n";
    for (const std::string& s : p.whiplashSignatures) query += "a=c&e=8&s=" + s + "\r\n";
  }
  return query;
}

TEST_F(Razor2ClientTest, ReplyLinesAnswerQueryLinesInOrder) {
  // The query is: engine 4 of the plain part, engine 8 of its two URLs,
  // engine 4 of the HTML part.
  struct Case {
    const char* lines;  // JSON list
    int32_t flag4, cf4, flag8, cf8;
  } cases[] = {
      {"[\"p=0\", \"p=0\", \"p=0\", \"p=0\"]", 0, 0, 0, 0},
      {"[\"p=1&cf=10\", \"p=0&cf=99\", \"p=1&cf=70\", \"p=1&cf=5\"]", 1, 10, 1, 70},
      {"[\"cf=90\", \"cf=90\", \"p=&cf=90\", \"x=1\"]", 0, 0, 0, 0},  // no "p": nothing changes
      // The last non-zero "p" and the largest "cf"; the extra line is ignored.
      {"[\"p=2&cf=5\", \"p=3&cf=80\", \"p=1&cf=20\", \"p=0&cf=100\", \"p=1&cf=100\"]", 2, 5, 1, 80},
      {"[\"p=1&cf=30\"]", 1, 30, 0, 0},  // fewer lines than the query
  };
  StartServers("{}");
  for (const Case& c : cases) {
    SetCatalogueScenario(std::string("{\"lines\": ") + c.lines + "}");
    TRazor2_Session session;
    InitRazor2Session(session);
    TRazor2_Verdict verdicts[2];
    ASSERT_TRUE(QueryRazor2(session, Message(), verdicts)) << c.lines;
    EXPECT_EQ(verdicts[0].spamFlag, c.flag4) << c.lines;
    EXPECT_EQ(verdicts[0].confidence, c.cf4) << c.lines;
    EXPECT_EQ(verdicts[1].spamFlag, c.flag8) << c.lines;
    EXPECT_EQ(verdicts[1].confidence, c.cf8) << c.lines;
  }
  // Each query: one command carrying every signature, framed.
  const std::vector<RazorLogEntry> commands = Only(CatalogueLog(), "command");
  ASSERT_EQ(commands.size(), std::size(cases));
  const std::string query = ExpectedQuery(Message());
  EXPECT_EQ(commands[0].bytes, "-" + query + ".\r\n");
  size_t lines = 0;
  for (size_t at = 0; (at = query.find("\r\n", at)) != std::string::npos; at += 2) ++lines;
  EXPECT_EQ(lines, 4u);
  EXPECT_EQ(query.find("a=c&e=4&s="), 0u);
}

TEST_F(Razor2ClientTest, OneSessionAsksTheServerListOnceAndKeepsItsConnection) {
  StartServers("{\"lines\": [\"p=1&cf=40\"]}");
  TRazor2_Session session;
  InitRazor2Session(session);
  for (int run = 0; run < 3; ++run) {
    TRazor2_Verdict verdicts[2];
    ASSERT_TRUE(QueryRazor2(session, Message(), verdicts));
    EXPECT_EQ(verdicts[0].spamFlag, 1);
    EXPECT_EQ(verdicts[0].confidence, 40);
  }
  // The server-list conversation, byte for byte.
  const std::vector<RazorLogEntry> discovery = DiscoveryLog();
  ASSERT_EQ(Only(discovery, "connect").size(), 1u);
  const std::vector<RazorLogEntry> listCommands = Only(discovery, "command");
  ASSERT_EQ(listCommands.size(), 2u);
  EXPECT_EQ(listCommands[0].bytes, "-a=g&pm=csl\r\n.\r\n");
  EXPECT_EQ(listCommands[1].bytes, "-a=q\r\n.\r\n");
  // One connection, one command per query.
  const std::vector<RazorLogEntry> log = CatalogueLog();
  EXPECT_EQ(Only(log, "connect").size(), 1u);
  const std::vector<RazorLogEntry> commands = Only(log, "command");
  ASSERT_EQ(commands.size(), 3u);
  for (const RazorLogEntry& e : commands) EXPECT_EQ(e.connection, 1);
  ASSERT_EQ(session.catalogues.size(), 1u);
  EXPECT_EQ(session.catalogues[0].seed, 7542);
  EXPECT_EQ(session.catalogues[0].separator, 10);
}

TEST_F(Razor2ClientTest, ADroppedConnectionIsRetriedOnceOnANewOne) {
  StartServers("{\"drop\": 1, \"lines\": [\"p=0\", \"p=1&cf=60\"]}");
  TRazor2_Session session;
  InitRazor2Session(session);
  TRazor2_Verdict verdicts[2];
  ASSERT_TRUE(QueryRazor2(session, Message(), verdicts));
  EXPECT_EQ(verdicts[1].spamFlag, 1);
  EXPECT_EQ(verdicts[1].confidence, 60);
  const std::vector<RazorLogEntry> commands = Only(CatalogueLog(), "command");
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[0].connection, 1);
  EXPECT_EQ(commands[1].connection, 2);
  EXPECT_EQ(commands[0].bytes, commands[1].bytes);
  EXPECT_EQ(Only(DiscoveryLog(), "connect").size(), 1u);  // the list is kept
}

TEST_F(Razor2ClientTest, ServerListIsAskedAtMostOncePerTenMinutes) {
  platform::FakeClock clock(1700000000LL * 1000000);
  platform::ScopedClock scoped(clock);
  // The list names no catalogue server (items of two characters or less
  // and the first line are skipped).
  StartServers("{}", "\"ab\"");
  TRazor2_Session session;
  InitRazor2Session(session);
  struct Step {
    int64_t advanceSeconds;
    size_t discoveries;  // server-list conversations so far
  } steps[] = {{0, 1}, {0, 1}, {9 * 60 + 59, 1}, {1, 2}, {60, 2}, {10 * 60, 3}};
  for (const Step& s : steps) {
    clock.Advance(s.advanceSeconds * 1000000);
    TRazor2_Verdict verdicts[2];
    EXPECT_FALSE(QueryRazor2(session, Message(), verdicts));
    EXPECT_EQ(Only(DiscoveryLog(), "connect").size(), s.discoveries) << s.advanceSeconds;
  }
  EXPECT_TRUE(session.catalogues.empty());
  EXPECT_GT(session.lastServerListQuery, 0);
}

// The server list is read a line at a time and the list of servers made
// from it counts with the reply against the reply's budget: a list of
// many short names, whose bytes fit the budget but whose entries would
// not, gives no server at all; a short one gives each name.
TEST_F(Razor2ClientTest, AServerListPastTheReplyBudgetIsNoList) {
  struct Case {
    const char* name;
    int servers;
    size_t kept;
  } cases[] = {
      {"three servers", 3, 3},
      {"100000 names of three characters (500 KB)", 100000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string servers;
    for (int i = 0; i < c.servers; ++i) servers += std::string(i ? "," : "") + "\"h" + std::to_string(i % 10) + "x\"";
    // The service reads its scenario at each connection.
    if (c.servers == 3)
      StartDiscovery(servers);
    else
      dir_.Put("discovery.json", "{\"role\": \"discovery\", \"servers\": [" + servers + "]}");
    TRazor2_Session session;
    InitRazor2Session(session);
    DiscoverRazor2Servers(session, Razor2DiscoveryHost());
    EXPECT_EQ(session.catalogues.size(), c.kept);
    if (c.kept) {
      EXPECT_EQ(session.catalogues.back().host, "h2x");
    }
  }
}

TEST_F(Razor2ClientTest, UnreachableServersEmptyTheListAfterThreeAttempts) {
  platform::FakeClock clock(1700000000LL * 1000000);
  platform::ScopedClock scoped(clock);
  const int closedPort = testsupport::FreePort();
  StartServers("{}", "\"127.0.0.1:" + std::to_string(closedPort) + "\"");
  TRazor2_Session session;
  InitRazor2Session(session);
  int picks = 0;
  static int* pickCount = nullptr;
  pickCount = &picks;
  session.pickCatalogue = [](int32_t count) {
    ++*pickCount;
    return count - 1;
  };
  TRazor2_Verdict verdicts[2];
  EXPECT_FALSE(QueryRazor2(session, Message(), verdicts));
  EXPECT_EQ(picks, 3);
  EXPECT_TRUE(session.catalogues.empty());
  // Within ten minutes the list is not asked again.
  clock.Advance(5 * 60 * 1000000LL);
  EXPECT_FALSE(QueryRazor2(session, Message(), verdicts));
  EXPECT_EQ(Only(DiscoveryLog(), "connect").size(), 1u);
  EXPECT_EQ(picks, 3);
  // Later it is, and the attempts begin again.
  clock.Advance(5 * 60 * 1000000LL);
  EXPECT_FALSE(QueryRazor2(session, Message(), verdicts));
  EXPECT_EQ(Only(DiscoveryLog(), "connect").size(), 2u);
  EXPECT_EQ(picks, 6);
}

TEST_F(Razor2ClientTest, TheChosenCatalogueServerIsTheOneConnected) {
  // Two dead servers and the live one last: the picker's choice is used,
  // the last index included, and a failed attempt draws again.
  const int dead = testsupport::FreePort();
  dir_.Put("catalogue.json", "{\"lines\": [\"p=1&cf=9\"]}");
  ASSERT_TRUE(catalogue_.Start({dir_.Lx("catalogue.json"), dir_.Lx("catalogue.log")}));
  const std::string deadHost = "\"127.0.0.1:" + std::to_string(dead) + "\"";
  StartDiscovery(deadHost + ", " + deadHost + ", \"127.0.0.1:" + std::to_string(CataloguePort()) + "\"");
  TRazor2_Session session;
  InitRazor2Session(session);
  static std::vector<int32_t> choices;
  static std::vector<int32_t> counts;
  choices = {0, 2};
  counts.clear();
  session.pickCatalogue = [](int32_t count) {
    counts.push_back(count);
    const int32_t choice = choices.front();
    choices.erase(choices.begin());
    return choice;
  };
  TRazor2_Verdict verdicts[2];
  ASSERT_TRUE(QueryRazor2(session, Message(), verdicts));
  EXPECT_EQ(counts, (std::vector<int32_t>{3, 3}));
  EXPECT_EQ(session.current, 2);
  EXPECT_EQ(verdicts[0].confidence, 9);
}

TEST_F(Razor2ClientTest, AGreetingWithoutEp4IsNoConnection) {
  StartServers("{\"greeting\": \"sn=C&srl=1\"}");
  TRazor2_Session session;
  InitRazor2Session(session);
  TRazor2_Verdict verdicts[2];
  EXPECT_FALSE(QueryRazor2(session, Message(), verdicts));
  EXPECT_EQ(Only(CatalogueLog(), "connect").size(), 3u);  // three attempts, no command
  EXPECT_TRUE(Only(CatalogueLog(), "command").empty());
  EXPECT_TRUE(session.catalogues.empty());
}

TEST_F(Razor2ClientTest, AReplyInPiecesIsJoined) {
  StartServers("{\"chunk\": 3, \"greeting\": \"sn=C&ep4=99-10&x=1\", \"lines\": [\"p=0\", \"p=1&cf=55\"]}");
  TRazor2_Session session;
  InitRazor2Session(session);
  TRazor2_Verdict verdicts[2];
  ASSERT_TRUE(QueryRazor2(session, Message(), verdicts));
  EXPECT_EQ(verdicts[1].confidence, 55);
  EXPECT_EQ(session.catalogues[0].seed, 99);
}

// The waits: a silent server is left after the piece wait, a server
// sending a byte at a time after the exchange deadline (without it the
// reply would complete after 1.6 s and count), a reply above 1 MiB at once.
TEST_F(Razor2ClientTest, SilentSlowAndEndlessServersEndTheQuery) {
  struct Case {
    const char* scenario;
    int32_t pieceMs, exchangeMs;
  } cases[] = {
      {"{\"silent\": true}", 200, 0},
      {"{\"drip\": true, \"lines\": [\"p=1&cf=50\"]}", 1000, 300},
      {"{\"endless\": true}", 5000, 0},
  };
  StartServers("{}");
  for (const Case& c : cases) {
    SetCatalogueScenario(c.scenario);
    SetRazor2WaitsForTest(c.pieceMs, c.exchangeMs);
    TRazor2_Session session;
    InitRazor2Session(session);
    TRazor2_Verdict verdicts[2];
    const auto before = Only(CatalogueLog(), "command").size();
    EXPECT_FALSE(QueryRazor2(session, Message(), verdicts)) << c.scenario;
    EXPECT_EQ(verdicts[0].spamFlag, 0) << c.scenario;
    EXPECT_FALSE(session.socket->Connected()) << c.scenario;
    // The query was made, then once more on a new connection.
    EXPECT_EQ(Only(CatalogueLog(), "command").size() - before, 2u) << c.scenario;
  }
}

TEST_F(Razor2ClientTest, FramingOfCommandsAndReplies) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  TCustomWinSocket ours(fds[0]);
  // A text ending in LF gets no CR LF more.
  ASSERT_TRUE(SendRazor2Command(ours, "a=q"));
  ASSERT_TRUE(SendRazor2Command(ours, "a=c&e=4&s=x\r\n"));
  char buffer[64];
  const ssize_t got = read(fds[1], buffer, sizeof buffer);
  EXPECT_EQ(std::string(buffer, size_t(got > 0 ? got : 0)), "-a=q\r\n.\r\n-a=c&e=4&s=x\r\n.\r\n");

  // The greeting: the first text holding an LF, trimmed (what came with it
  // in the same receive included).
  const std::string greeting = "  sn=C&ep4=1-2 \r\nmore\r\n";
  ASSERT_EQ(write(fds[1], greeting.data(), greeting.size()), ssize_t(greeting.size()));
  EXPECT_EQ(ReadRazor2Reply(ours, true), "sn=C&ep4=1-2 \r\nmore");
  // A reply loses its first and last three characters.
  const std::string reply = "+p=1\r\n.\r\n";
  ASSERT_EQ(write(fds[1], reply.data(), reply.size()), ssize_t(reply.size()));
  EXPECT_EQ(ReadRazor2Reply(ours, false), "p=1\r\n");
  // The peer closing: what came so far, and the socket closed.
  ASSERT_EQ(write(fds[1], "p=1", 3), 3);
  close(fds[1]);
  EXPECT_EQ(ReadRazor2Reply(ours, false), "p=1");
  EXPECT_FALSE(ours.Connected());
  EXPECT_FALSE(SendRazor2Command(ours, "a=q"));
}

TEST(Razor2Parts, PartsByMaskAndCleaning) {
  TempDir dir("tolvane-razor");
  struct Case {
    const char* name;
    std::string message;
    std::vector<std::string> ids;          // part ids in order
    std::vector<std::string> cleaned;      // engine-4 inputs
    std::vector<size_t> urlCounts;         // engine-8 signatures per part
  } cases[] = {
      {"single plain", "Subject: x\r\n\r\nhello http://a.example.com/ there\r\n\r\n\r\n", {"1"},
       {"hello http://a.example.com/ there"}, {1}},
      {"two parts", kTwoPartMessage, {"1", "2"},
       // The plain part of a multipart message keeps its text (less one LF);
       // the HTML part loses its tags and entities.
       {"Cheap watches at http://www.example.com/a and http://shop.example.org/b\nbest prices\r",
        "Cheap watches & more"},
       {2, 0}},
      {"image", "Subject: x\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"q\"\r\n\r\n"
                "--q\r\nContent-Type: image/gif\r\n\r\nGIF89a http://img.example.net/\r\n--q--\r\n",
       {"1"}, {"GIF89a http://img.example.net/\r\n"}, {0}},  // no engine 8 for images
      {"empty", "Subject: x\r\n\r\n", {}, {}, {}},
  };
  for (const Case& c : cases) {
    dir.Put("m.eml", c.message);
    std::vector<TRazor2_MessagePart> parts;
    EXPECT_EQ(BuildRazor2MessageParts(dir.Lx("m.eml"), parts, 5, 3, 10), !c.ids.empty()) << c.name;
    ASSERT_EQ(parts.size(), c.ids.size()) << c.name;
    for (size_t i = 0; i < parts.size(); ++i) {
      EXPECT_EQ(parts[i].partId, c.ids[i]) << c.name;
      EXPECT_EQ(parts[i].cleanedText, c.cleaned[i]) << c.name << " " << i;
      EXPECT_EQ(parts[i].ephemeralSignature, ComputeRazor2EphemeralSignature(5, 10, c.cleaned[i])) << c.name;
      EXPECT_EQ(parts[i].whiplashSignatures.size(), c.urlCounts[i]) << c.name << " " << i;
    }
  }
  std::vector<TRazor2_MessagePart> parts;
  EXPECT_FALSE(BuildRazor2MessageParts(dir.Lx("missing.eml"), parts, 5, 3, 10));
}

}  // namespace razor2_client_test
