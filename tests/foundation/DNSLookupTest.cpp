// The resolver and the lookup routines against real peers on 127.0.0.1: a
// dnsmasq started by the suite (answers compared with dig, its query log
// showing what went out) and small Python servers that stay silent, fail,
// send too much, forge, loop or cut their replies.
#include "foundation/DNSUnit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "DnsRecordBytes.h"
#include "foundation/DNSQueryUnit.h"
#include "foundation/SocketsUnit.h"
#include "platform/Process.h"
#include "platform/Udp.h"
#include "support/Dnsmasq.h"
#include "support/NetTestSupport.h"
#include "support/TestSupport.h"
#include "support/TestDnsBudget.h"

namespace {

using dnstest::Dotted;
using dnstest::Lines;
using dnstest::Record;
using dnstest::U16;
using dnstest::U32;
using dnstest::V4;
using dnstest::WaitFor;
using testsupport::kPython;

// A DNS server in Python on a free port of 127.0.0.1. The rules map
// "name/type", "type" or "default" to an action: silent, an answer (rcode,
// records as hex, tc), a raw reply body after the id, a reply cut to n
// bytes, a wrong id, a reply from another port, or a forged reply from
// each followed by the real one. Every query is logged as "name type".
//
// Where the resolver must give up (silent, wrong id, wrong port) the stub
// then writes a leap of the test's clock (LeapClock below; "leap" in
// microseconds, an hour unless given) and wakes the resolver with a
// datagram from its other port, which does not count: the wait ends at
// once, however slowly the machine runs.
const char kStubScript[] = R"PY(
import json, os, socket, struct, sys
rules = json.load(open(sys.argv[1]))
main = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
main.bind(("127.0.0.1", 0))
other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
other.bind(("127.0.0.1", 0))
log = open(sys.argv[3], "a", buffering=1)
leaps = open(sys.argv[4], "a", buffering=1)
with open(sys.argv[2] + ".tmp", "w") as f:
    f.write(str(main.getsockname()[1]))
os.rename(sys.argv[2] + ".tmp", sys.argv[2])

def question(pkt):
    pos, labels = 12, []
    while pkt[pos]:
        n = pkt[pos]
        labels.append(pkt[pos + 1:pos + 1 + n].decode("latin-1"))
        pos += 1 + n
    pos += 1
    return ".".join(labels), struct.unpack(">H", pkt[pos:pos + 2])[0], pkt[12:pos + 4]

def leap(act, qid, peer):
    leaps.write("%d\n" % act.get("leap", 3600 * 1000000))
    other.sendto(struct.pack(">H", qid ^ 0xFFFF), peer)

while True:
    pkt, peer = main.recvfrom(65535)
    qid = struct.unpack(">H", pkt[:2])[0]
    name, qtype, q = question(pkt)
    log.write("%s %d\n" % (name, qtype))
    act = rules.get("%s/%d" % (name, qtype)) or rules.get(str(qtype)) or rules.get("default") or {"kind": "silent"}
    kind = act.get("kind", "answer")
    if kind == "silent":
        leap(act, qid, peer)
        continue
    flags = 0x8180 | act.get("rcode", 0) | (0x200 if act.get("tc") else 0)
    records = [bytes.fromhex(r) for r in act.get("records", [])]
    body = struct.pack(">HHHHHH", qid, flags, 1, len(records), 0, 0) + q + b"".join(records)
    if "raw" in act:
        body = struct.pack(">H", qid) + bytes.fromhex(act["raw"])
    if "cut" in act:
        body = body[:act["cut"]]
    if kind == "wrongid":
        main.sendto(struct.pack(">H", qid ^ 0x5A5A) + body[2:], peer)
        leap(act, qid, peer)
    elif kind == "wrongport":
        other.sendto(body, peer)
        leap(act, qid, peer)
    elif kind == "forged-then-real":
        main.sendto(struct.pack(">H", qid ^ 1) + body[2:], peer)
        other.sendto(body, peer)
        main.sendto(body, peer)
    else:
        main.sendto(body, peer)
)PY";

// The leaps of a folder's stubs: one file they all append to.
std::string LeapFile(const testsupport::TempDir& dir) { return dir.Lx("leaps"); }

// The process clock while stubs run: the system's, moved on by every leap
// the stubs have written (microseconds, one a line).
class LeapClock : public platform::ClockSource {
public:
  explicit LeapClock(std::string file) : system_(platform::Clock()), file_(std::move(file)) {}
  int64_t WallMicros() override { return system_.WallMicros(); }
  int64_t MonotonicMicros() override { return system_.MonotonicMicros() + Leaps(); }
  void Sleep(int64_t micros) override { system_.Sleep(micros); }

private:
  int64_t Leaps() const {
    int64_t sum = 0;
    for (const std::string& line : Lines(testsupport::ReadWholeFile(file_))) sum += std::atoll(line.c_str());
    return sum;
  }
  platform::ClockSource& system_;
  std::string file_;
};

class StubServer {
public:
  StubServer(const testsupport::TempDir& dir, const std::string& tag, const std::string& rulesJson)
      : portFile_(dir.Lx(tag + ".port")), logFile_(dir.Lx(tag + ".log")) {
    dir.Put("stub.py", kStubScript);
    dir.Put(tag + ".json", rulesJson);
    dir.Put(tag + ".log", "");
    platform::ProcessOptions options;
    options.argv = {kPython, dir.Lx("stub.py"), dir.Lx(tag + ".json"), portFile_, logFile_, LeapFile(dir)};
    options.stdErr = platform::kStdInherit;
    started_ = child_.Start(options);
    if (started_) {
      started_ = WaitFor([&] { return !testsupport::ReadWholeFile(portFile_).empty(); });
      port_ = uint16_t(std::atoi(testsupport::ReadWholeFile(portFile_).c_str()));
    }
  }
  bool ok() const { return started_ && port_ != 0; }
  uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // The queries received so far ("name type").
  std::vector<std::string> Queries() const { return Lines(testsupport::ReadWholeFile(logFile_)); }

private:
  std::string portFile_, logFile_;
  platform::ChildProcess child_;
  bool started_ = false;
  uint16_t port_ = 0;
};

using testsupport::Hex;
std::string Answer(const std::vector<std::string>& records, int rcode = 0, bool tc = false) {
  std::string out = R"({"kind": "answer", "rcode": )" + std::to_string(rcode) + (tc ? R"(, "tc": 1)" : "") +
                    R"(, "records": [)";
  for (size_t i = 0; i < records.size(); ++i) out += (i ? ", \"" : "\"") + Hex(records[i]) + "\"";
  return out + "]}";
}
std::string Kind(const std::string& kind, const std::string& extra = "") {
  return R"({"kind": ")" + kind + "\"" + extra + "}";
}
// An action that first leaps the clock by `micros`.
std::string Leaping(const std::string& action, int64_t micros) {
  return R"({"leap": )" + std::to_string(micros) + ", " + action.substr(1);
}

// A query object bound to a configuration of its own (no cache list).
struct Bound {
  TDnsResolverConfig config;
  explicit Bound(const std::string& servers, int32_t timeout = 1, int32_t tries = 1) {
    SetDNSResolverConfig(config, servers, timeout, tries, nullptr, false);
  }
};

// A second of reply time-out lasts a minute: an answer, however slowly the
// machine runs, comes long before it is over. The stubs end the waits that
// must run out by a leap of the clock.
constexpr int32_t kAnswerWaitMsPerSecond = 60000;

class DNSStubTest : public ::testing::Test {
protected:
  void SetUp() override {
    ResetDNSFailureStateForTest();
    SetDNSReplyWaitScaleForTest(kAnswerWaitMsPerSecond);
  }
  void TearDown() override {
    SetDNSReplyWaitScaleForTest(0);
    ResetDNSFailureStateForTest();
  }
  testsupport::TempDir dir_;
  LeapClock clock_{LeapFile(dir_)};
  platform::ScopedClock scopedClock_{clock_};
};

TEST_F(DNSStubTest, FailsOverPastSilenceAndCodes2And5AndRemembersTheServer) {
  StubServer silent(dir_, "silent", "{}");
  StubServer fail(dir_, "fail", R"({"default": )" + Answer({}, 2) + "}");
  StubServer refuse(dir_, "refuse", R"({"default": )" + Answer({}, 5) + "}");
  StubServer good(dir_, "good", R"({"default": )" + Answer({Record(1, 60, V4(192, 0, 2, 1))}) + "}");
  ASSERT_TRUE(silent.ok() && fail.ok() && refuse.ok() && good.ok());
  Bound b(silent.address() + ";" + fail.address() + ";" + refuse.address() + ";" + good.address());
  TDnsQuery q;
  q.config = &b.config;
  ASSERT_TRUE(q.QueryA(TestDnsBudget(), "a.example"));
  EXPECT_EQ(Dotted(q.GetAddress(0)), "192.0.2.1");
  EXPECT_EQ(b.config.LastAnswered(), 3);
  for (const StubServer* s : {&silent, &fail, &refuse, &good}) EXPECT_EQ(s->Queries().size(), 1u);
  // The next query asks the server that answered last, and only it.
  TDnsQuery next;
  next.config = &b.config;
  ASSERT_TRUE(next.QueryA(TestDnsBudget(), "b.example"));
  EXPECT_EQ(silent.Queries().size(), 1u);
  EXPECT_EQ(good.Queries().size(), 2u);
}

TEST_F(DNSStubTest, Code3IsAnAnswerButAnEmptyAAnswerIsNot) {
  StubServer nx(dir_, "nx", R"({"default": )" + Answer({}, 3) + "}");
  StubServer empty(dir_, "empty", R"({"default": )" + Answer({}) + "}");
  StubServer good(dir_, "good", R"({"default": )" + Answer({Record(1, 60, V4(192, 0, 2, 7))}) + "}");
  ASSERT_TRUE(nx.ok() && empty.ok() && good.ok());
  {
    Bound b(nx.address() + ";" + good.address());
    TDnsQuery q;
    q.config = &b.config;
    ASSERT_TRUE(q.QueryA(TestDnsBudget(), "gone.example"));
    EXPECT_EQ(q.replyCode, 3);
    EXPECT_EQ(good.Queries().size(), 0u);
  }
  {
    Bound b(empty.address() + ";" + good.address());
    TDnsQuery q;
    q.config = &b.config;
    ASSERT_TRUE(q.QueryA(TestDnsBudget(), "a.example"));
    EXPECT_EQ(good.Queries().size(), 1u);
    // For other types an empty answer is an answer.
    TDnsQuery mx;
    mx.config = &b.config;
    b.config.SetLastAnswered(0);
    ASSERT_TRUE(mx.QueryMX(TestDnsBudget(), "a.example"));
    EXPECT_EQ(mx.anCount, 0);
    EXPECT_EQ(good.Queries().size(), 1u);
  }
}

TEST_F(DNSStubTest, ALaterServerWithoutPortInheritsTheLastPort) {
  StubServer refuse(dir_, "refuse", R"({"default": )" + Answer({}, 5) + "}");
  ASSERT_TRUE(refuse.ok());
  Bound b(refuse.address() + ";127.0.0.1");
  TDnsQuery q;
  q.config = &b.config;
  EXPECT_FALSE(q.QueryMX(TestDnsBudget(), "a.example"));
  EXPECT_EQ(refuse.Queries().size(), 2u);  // the second entry went to the same port
  EXPECT_EQ(q.port, refuse.port());
}

// Each try waits the query's own time-out of 2 s: no less (three tries that
// wait in real time take 0.6 s at least) and no more (three tries that each
// see 2.5 s pass end at once; a longer wait would go on in real time).
TEST_F(DNSStubTest, TriesAndTimeOutsWithoutConfiguration) {
  const int64_t second = int64_t(kAnswerWaitMsPerSecond) * 1000;
  StubServer passing(dir_, "passing", R"({"default": )" + Leaping(Kind("silent"), second * 5 / 2) + "}");
  StubServer still(dir_, "still", R"({"default": )" + Leaping(Kind("silent"), 0) + "}");
  ASSERT_TRUE(passing.ok() && still.ok());
  const auto triesOn = [](const StubServer& silent) {
    TDnsQuery q;  // its own server, port, time-out and tries
    q.server = silent.address();
    q.timeout = 2;
    q.tries = 3;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(q.QueryTXT(TestDnsBudget(), "a.example"));
    EXPECT_EQ(silent.Queries().size(), 3u);
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  };
  // Only a wait longer than 2.5 s (half a minute a try in real time) or a
  // hang reaches this.
  EXPECT_LT(triesOn(passing), 60000);
  SetDNSReplyWaitScaleForTest(100);  // a second lasts 0.1 s; no leap shortens it
  EXPECT_GE(triesOn(still), 550);
  // Nothing is sent to the unspecified address or to port 0.
  for (const char* server : {"0.0.0.0", "[::]", "127.0.0.1:0", "", "[::1"}) {
    TDnsQuery none;
    none.server = server;
    EXPECT_FALSE(none.QueryA(TestDnsBudget(), "a.example")) << server;
  }
}

TEST_F(DNSStubTest, RepliesCountOnlyFromTheServerWithTheQueryId) {
  const std::string a = Record(1, 60, V4(192, 0, 2, 9));
  StubServer wrongId(dir_, "wrongid", R"({"default": )" + Kind("wrongid", R"(, "records": [")" + Hex(a) + "\"]") + "}");
  StubServer wrongPort(dir_, "wrongport",
                       R"({"default": )" + Kind("wrongport", R"(, "records": [")" + Hex(a) + "\"]") + "}");
  StubServer forged(dir_, "forged",
                    R"({"default": )" + Kind("forged-then-real", R"(, "records": [")" + Hex(a) + "\"]") + "}");
  ASSERT_TRUE(wrongId.ok() && wrongPort.ok() && forged.ok());
  for (const StubServer* s : {&wrongId, &wrongPort}) {
    TDnsQuery q;
    q.server = s->address();
    EXPECT_FALSE(q.QueryA(TestDnsBudget(), "a.example"));
  }
  TDnsQuery q;
  q.server = forged.address();
  ASSERT_TRUE(q.QueryA(TestDnsBudget(), "a.example"));
  EXPECT_EQ(q.replyId, q.queryId);
  EXPECT_EQ(Dotted(q.GetAddress(0)), "192.0.2.9");
  // Ids are random.
  std::set<uint16_t> ids;
  for (int i = 0; i < 8; ++i) {
    TDnsQuery r;
    r.server = forged.address();
    r.QueryA(TestDnsBudget(), "a.example");
    ids.insert(r.queryId);
  }
  EXPECT_GE(ids.size(), 6u);
}

TEST_F(DNSStubTest, LoopingCutAndOversizedRepliesAreHandled) {
  // Header after the id: a response with one answer whose name points at
  // itself.
  const std::string loop = U16(0x8180) + U16(0) + U16(1) + U16(0) + U16(0) + "\xC0\x0C" + U16(1) + U16(1) +
                           U32(60) + U16(4) + V4(1, 2, 3, 4);
  std::vector<std::string> sixty(60, Record(1, 60, V4(10, 0, 0, 1)));
  StubServer stub(dir_, "stub",
                  "{" R"("loop.example/1": )" + Kind("answer", R"(, "raw": ")" + Hex(loop) + "\"") + "," +
                      R"("cut.example/1": )" +
                      Kind("answer", R"(, "cut": 40, "records": [")" + Hex(Record(1, 60, V4(1, 2, 3, 4))) + "\"]") +
                      "," + R"("many.example/1": )" + Answer(sixty) + "," + R"("tc.example/1": )" +
                      Answer({Record(1, 60, V4(10, 0, 0, 2))}, 0, true) + "}");
  ASSERT_TRUE(stub.ok());
  for (const char* name : {"loop.example", "cut.example"}) {
    TDnsQuery q;
    q.server = stub.address();
    EXPECT_FALSE(q.QueryA(TestDnsBudget(), name)) << name;
  }
  TDnsQuery many;
  many.server = stub.address();
  ASSERT_TRUE(many.QueryA(TestDnsBudget(), "many.example"));
  EXPECT_EQ(many.anCount, 60);
  EXPECT_EQ(many.aCount, 51);
  EXPECT_EQ(many.answerTags[51], -1);
  TDnsQuery tc;
  tc.server = stub.address();
  ASSERT_TRUE(tc.QueryA(TestDnsBudget(), "tc.example"));
  EXPECT_TRUE(tc.tc);
  EXPECT_EQ(Dotted(tc.GetAddress(0)), "10.0.0.2");
  std::vector<std::string> asked = stub.Queries();
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "tc.example 1"), 1);  // no retry over TCP
}

TEST_F(DNSStubTest, IPv6ServerInBracketsAnswersFromItsPort) {
  platform::UdpSocket server;
  if (server.Bind("::1", 0) != 0) GTEST_SKIP() << "no IPv6 loopback";
  std::thread peer([&] {
    std::string query, from;
    uint16_t port = 0;
    if (server.ReceiveFrom(query, 120000, from, port) != 0 || query.size() < 12) return;
    std::string loopback(16, '\0');
    loopback[15] = 1;
    // Sent from the bound socket, so the reply comes from the port asked.
    server.SendTo(from, port,
                  query.substr(0, 2) + U16(0x8180) + U16(1) + U16(1) + U16(0) + U16(0) + query.substr(12) +
                      Record(28, 60, loopback));
  });
  TDnsQuery q;
  q.server = "[::1]:" + std::to_string(server.LocalPort());
  const bool ok = q.QueryAAAA(TestDnsBudget(), "v6.example");
  peer.join();
  ASSERT_TRUE(ok);
  std::array<uint8_t, 16> a = q.GetIPv6Address(0);
  EXPECT_EQ(platform::IPv6BytesToText(a.data()), "::1");
  EXPECT_EQ(q.questionName, "v6.example");
}

TEST_F(DNSStubTest, LookupRoutinesOnStubAnswers) {
  std::string cname = Record(5, 60, std::string("\x06target\x07" "example", 15) + '\0');
  StubServer stub(dir_, "stub",
                  "{" R"("alias.example/1": )" + Answer({cname}) + "," +
                      R"("1.0.32.172.in-addr.arpa/12": )" + Answer({}, 3) + "," +
                      R"("fail.example/15": )" + Answer({}, 2) + "," + R"("2.0.0.127.stubbl.example/16": )" +
                      Answer({}, 2) + "," + R"("2.0.0.127.stubbl.example/1": )" +
                      Answer({Record(1, 60, V4(127, 0, 0, 2))}) + "}");
  ASSERT_TRUE(stub.ok());
  SetDNSResolverConfig(stub.address(), 1, false, 1);
  EXPECT_EQ(LookupHostAddress(TestDnsBudget(), "alias.example"), "0.0.0.0");  // answers but no A record
  std::string name = "x";
  EXPECT_FALSE(ReverseLookupIP(TestDnsBudget(), "172.32.0.1", name, 255));
  EXPECT_EQ(name, "");
  EXPECT_TRUE(DomainExistsInDNS(TestDnsBudget(), "someone@fail.example"));  // code 2 is no denial
  // The TXT query fails with code 2, so the A query decides; the reason is
  // the entry's own.
  std::string reason;
  EXPECT_FALSE(
      CheckDNSBlacklists(TestDnsBudget(), "127.0.0.2", "", reason, 255, "stubbl.example,1;Own reason", nullptr));
  EXPECT_EQ(reason, "Own reason");
  std::vector<std::string> asked = stub.Queries();
  EXPECT_EQ(asked, (std::vector<std::string>{"alias.example 1", "1.0.32.172.in-addr.arpa 12", "fail.example 15",
                                             "2.0.0.127.stubbl.example 16", "2.0.0.127.stubbl.example 1"}));
  // The private ranges are not asked.
  for (const char* ip : {"192.168.1.10", "10.0.0.1", "172.20.0.1", "127.0.0.1"}) {
    EXPECT_TRUE(ReverseLookupIP(TestDnsBudget(), ip, name, 255));
    EXPECT_EQ(name, ip);
  }
  EXPECT_TRUE(ReverseLookupIP(TestDnsBudget(), "", name, 255));
  EXPECT_EQ(name, "");
  EXPECT_TRUE(DomainExistsInDNS(TestDnsBudget(), "no-at-sign"));
  EXPECT_EQ(stub.Queries().size(), asked.size());
  SetDNSResolverConfig("", 3, false, 1);
}

std::vector<std::string> gBudgetLines;
void KeepBudgetLine(const std::string& line) { gBudgetLines.push_back(line); }

// A budget bounds the questions (a refused one is never sent) and their
// waits: a silent server's wait ends at the budget's deadline, and neither
// its further tries nor the next server are asked after it. Each budget
// used up is logged once.
TEST_F(DNSStubTest, ABudgetBoundsTheQuestionsAndTheirWaits) {
  StubServer silent(dir_, "silent", "{}");  // no answer: a leap of an hour
  StubServer good(dir_, "good", R"({"default": )" + Answer({Record(1, 0, V4(192, 0, 2, 1))}) + "}");
  ASSERT_TRUE(silent.ok() && good.ok());
  gBudgetLines.clear();
  const TDnsBudgetLogger before = SetDnsBudgetLogger(KeepBudgetLine);
  {
    Bound b(good.address());
    TDnsBudget budget("three questions", 3, 60'000);
    TDnsQuery q;
    q.config = &b.config;
    int answered = 0;
    for (int i = 0; i < 5; ++i) answered += q.QueryA(budget, "n" + std::to_string(i) + ".example");
    EXPECT_EQ(answered, 3);
    EXPECT_EQ(budget.Asked(), 3);
    EXPECT_TRUE(budget.UsedUp());
    EXPECT_EQ(good.Queries().size(), 3u);
  }
  {
    Bound b(silent.address() + ";" + good.address(), 60, 5);
    TDnsBudget budget("a silent zone", 10, 30'000);
    TDNSQueryCache q(nullptr, false);
    q.config = &b.config;
    EXPECT_FALSE(q.QueryA(budget, "slow.example"));
    EXPECT_TRUE(budget.UsedUp());
    EXPECT_FALSE(q.QueryA(budget, "next.example"));
    EXPECT_EQ(budget.Asked(), 1);
    EXPECT_EQ(silent.Queries().size(), 1u);  // not the four other tries
    EXPECT_EQ(good.Queries().size(), 3u);    // nor the next server
  }
  SetDnsBudgetLogger(before);
  ASSERT_EQ(gBudgetLines.size(), 2u);
  EXPECT_NE(gBudgetLines[0].find("three questions"), std::string::npos) << gBudgetLines[0];
  EXPECT_NE(gBudgetLines[1].find("a silent zone"), std::string::npos) << gBudgetLines[1];
}

// ---- dnsmasq --------------------------------------------------------------------

using dnstest::Dnsmasq;
using dnstest::kIPv6Host;

class DNSPeerTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    dir_ = new testsupport::TempDir("tolvane-dns");
    dnsmasq_ = new Dnsmasq(dir_->path());
  }
  static void TearDownTestSuite() {
    delete dnsmasq_;
    delete dir_;
  }
  void SetUp() override {
    ASSERT_TRUE(dnsmasq_->ok()) << dnsmasq_->error();
    ResetDNSFailureStateForTest();
    SetDNSReplyWaitScaleForTest(kAnswerWaitMsPerSecond);
    SetDNSResolverConfig(dnsmasq_->address(), 2, false, 1);
  }
  void TearDown() override {
    SetDNSResolverConfig("", 3, false, 1);
    SetDNSReplyWaitScaleForTest(0);
  }
  // A query that no cache answers, whose arrival in the log marks that
  // everything sent before it has been logged.
  size_t Mark() {
    TDnsQuery q;
    q.server = dnsmasq_->address();
    q.QueryA(TestDnsBudget(), "mark" + std::to_string(++marks_) + ".dns.test");
    return dnsmasq_->QueriesAfter(0, "mark" + std::to_string(marks_) + ".dns.test").size();
  }
  std::vector<std::string> SentSince(size_t since) {
    TDnsQuery q;
    q.server = dnsmasq_->address();
    const std::string mark = "mark" + std::to_string(++marks_) + ".dns.test";
    q.QueryA(TestDnsBudget(), mark);
    std::vector<std::string> sent = dnsmasq_->QueriesAfter(since, mark);
    if (!sent.empty()) sent.pop_back();
    return sent;
  }
  static testsupport::TempDir* dir_;
  static Dnsmasq* dnsmasq_;
  int marks_ = 0;
};

testsupport::TempDir* DNSPeerTest::dir_ = nullptr;
Dnsmasq* DNSPeerTest::dnsmasq_ = nullptr;

// The fields of dig's answer lines: owner, TTL, type, data.
struct DigRecord {
  std::string ttl, type, data;
};

std::vector<DigRecord> Dig(uint16_t port, const std::string& type, const std::string& name, std::string& status) {
  std::string output;
  testsupport::RunProgram({platform::FindProgram("dig"), "@127.0.0.1", "-p", std::to_string(port), "+tries=1",
                           "+time=60", "+noall", "+answer", "+comments", name, type},
                          output, 120000);
  std::vector<DigRecord> out;
  for (const std::string& line : Lines(output)) {
    size_t s = line.find("status: ");
    if (s != std::string::npos) status = line.substr(s + 8, line.find(',', s) - s - 8);
    if (line.empty() || line[0] == ';') continue;
    std::istringstream in(line);
    std::string owner, cls;
    DigRecord r;
    in >> owner >> r.ttl >> cls >> r.type;
    std::getline(in, r.data);
    r.data = r.data.substr(r.data.find_first_not_of(" \t"));
    out.push_back(r);
  }
  return out;
}

// Our answer record i as dig writes its data.
std::string DataAsDig(const TDnsQuery& q, int32_t i) {
  const int32_t tag = q.answerTags[size_t(i)];
  switch (q.answerTypes[size_t(i)]) {
    case kDnsTypeA:
      return Dotted(q.GetAddress(tag));
    case kDnsTypeAAAA: {
      std::array<uint8_t, 16> a = q.GetIPv6Address(tag);
      return platform::IPv6BytesToText(a.data());
    }
    case kDnsTypeMX:
      return std::to_string(q.mxPreferences[size_t(tag)]) + " " + q.GetMXExchange(tag) + ".";
    case kDnsTypeTXT:
      return q.GetHostname(tag);
    default:
      return q.GetHostname(tag) + ".";
  }
}

// dig's TXT data ("v=spf1" " -all") as one text.
std::string JoinDigText(const std::string& data) {
  std::string out;
  bool in = false;
  for (char c : data) {
    if (c == '"')
      in = !in;
    else if (in)
      out += c;
  }
  return out;
}

TEST_F(DNSPeerTest, AnswersMatchDig) {
  if (platform::FindProgram("dig").empty()) GTEST_SKIP() << "dig (bind9-dnsutils) is not installed";
  struct Case {
    const char* type;
    int32_t code;
    const char* name;
  } cases[] = {
      {"A", kDnsTypeA, "host.dns.test"},       {"AAAA", kDnsTypeAAAA, "host.dns.test"},
      {"MX", kDnsTypeMX, "mail.dns.test"},     {"TXT", kDnsTypeTXT, "txt.dns.test"},
      {"TXT", kDnsTypeTXT, "two.dns.test"},    {"PTR", kDnsTypePTR, "11.2.0.192.in-addr.arpa"},
      {"CNAME", kDnsTypeCNAME, "alias.dns.test"}, {"A", kDnsTypeA, "alias.dns.test"},
      {"SRV", 33, "_sip._udp.dns.test"},       {"MX", kDnsTypeMX, "nope.dns.test"},
  };
  for (const Case& c : cases) {
    std::string status;
    std::vector<DigRecord> dig = Dig(dnsmasq_->port(), c.type, c.name, status);
    TDnsQuery q;
    q.config = GetDNSResolverConfig();
    ASSERT_TRUE(q.Query(TestDnsBudget(), c.name, c.code)) << c.name;
    EXPECT_EQ(status, q.replyCode == 0 ? "NOERROR" : q.replyCode == 3 ? "NXDOMAIN" : "?") << c.name;
    // Records compared as sets: dnsmasq may order them differently per reply.
    std::multiset<std::string> fromDig, ours;
    for (const DigRecord& d : dig)
      fromDig.insert(d.ttl + " " + d.type + " " + (d.type == "TXT" ? JoinDigText(d.data) : d.type == "SRV" ? "" : d.data));
    for (int32_t i = 0; i < q.anCount; ++i) {
      const int32_t type = q.GetAnswerType(i);
      const char* name = type == 33 ? "SRV" : type == 5 ? "CNAME" : type == 12 ? "PTR" : type == 1 ? "A"
                         : type == 28 ? "AAAA" : type == 15 ? "MX" : type == 16 ? "TXT" : "?";
      // SRV data does not start with a name: only its type and TTL count.
      ours.insert(std::to_string(q.answerTTLs[size_t(i)]) + " " + name + " " + (type == 33 ? "" : DataAsDig(q, i)));
    }
    EXPECT_EQ(fromDig, ours) << c.type << " " << c.name;
    EXPECT_FALSE(dig.empty() && c.code != kDnsTypeMX) << c.name;
  }
}

TEST_F(DNSPeerTest, CacheHitsAndHostsFileAnswersSendNothing) {
  dir_->Put("hosts", "192.0.2.99 hostsonly.dns.test\n");
  const char* old = std::getenv("TOLVANE_HOSTS");
  std::string saved = old ? old : "";
  setenv("TOLVANE_HOSTS", dir_->Lx("hosts").c_str(), 1);
  TDnsResolverConfig config;
  auto list = CreateDNSCacheList();
  SetDNSResolverConfig(config, dnsmasq_->address(), 2, 1, list.get(), true);
  const size_t before = Mark();
  for (int i = 0; i < 3; ++i) {
    TDNSQueryCache q(nullptr, false);
    q.config = &config;
    ASSERT_TRUE(q.QueryMX(TestDnsBudget(), "Mail.Dns.Test"));
    EXPECT_EQ(q.mxCount, 2);
    TDNSQueryCache h(nullptr, false);
    h.config = &config;
    ASSERT_TRUE(h.QueryA(TestDnsBudget(), "hostsonly.dns.test"));
    EXPECT_EQ(Dotted(h.GetAddress(0)), "192.0.2.99");
  }
  std::vector<std::string> sent = SentSince(before);
  EXPECT_EQ(sent, (std::vector<std::string>{"query[MX] Mail.Dns.Test from 127.0.0.1"}));
  if (old)
    setenv("TOLVANE_HOSTS", saved.c_str(), 1);
  else
    unsetenv("TOLVANE_HOSTS");
}

// An address literal given as a host is used as it stands: with a DNS server
// configured, nothing is asked of it (a query for "127.0.0.1" gets no
// address), and a connection by such a "name" reaches the address.
TEST_F(DNSPeerTest, AddressLiteralsNeverReachDNS) {
  const size_t before = Mark();
  uint32_t ip = 0;
  ASSERT_TRUE(platform::ParseIPv4Text("127.0.0.1", ip));
  EXPECT_EQ(LookupHostAddress(TestDnsBudget(), "127.0.0.1"), "127.0.0.1");
  EXPECT_EQ(LookupHostAddress(TestDnsBudget(), "[192.0.2.7]"), "192.0.2.7");
  EXPECT_EQ(LookupHostAddress(TestDnsBudget(), "::1"), "");
  EXPECT_EQ(ResolveHostIPv4("127.0.0.1", false), ip);
  EXPECT_EQ(ResolveHostIPv4("[127.0.0.1]", false), ip);
  EXPECT_EQ(ResolveHostIPv4("[::1]", false), 0u);
  EXPECT_EQ(ResolveHostIPv6(TestDnsBudget(), "::1"), "::1");
  EXPECT_EQ(ResolveHostIPv6(TestDnsBudget(), "[2001:db8::5]"), "2001:db8::5");
  EXPECT_EQ(ResolveHostIPv6(TestDnsBudget(), "127.0.0.1"), "");
  testsupport::Listener listener;
  ASSERT_NE(listener.port, 0);
  for (const char* host : {"127.0.0.1", "[127.0.0.1]"}) {
    TCustomWinSocket s;
    EXPECT_EQ(s.Connect(host, "", listener.port), 0) << host;
    EXPECT_EQ(s.GetPeerAddress(), "127.0.0.1") << host;
  }
  const bool ipv6Switch = GetSocketIPv6Switch();
  SetSocketIPv6Switch(true);
  {
    TCustomWinSocket s;
    EXPECT_EQ(s.Connect("127.0.0.1", "", listener.port), 0);
  }
  SetSocketIPv6Switch(ipv6Switch);
  EXPECT_EQ(SentSince(before), std::vector<std::string>{});
  // Shorter inet_aton forms and names stay names: they are asked.
  std::string text;
  bool ipv6 = false;
  for (const char* name : {"10.1", "167772161", "1.2.3.4.5", "1.2.3.256", "host.dns.test", "[host]", ":"})
    EXPECT_FALSE(HostAddressLiteral(name, text, ipv6)) << name;
}

// A sender whose domain is an address literal names its host by address:
// it exists without a question. Asked, a server that knows no such name
// (as every real one) would deny it, and the sender would count as one
// without a domain. A bracketed text that is no address stays a name.
TEST_F(DNSPeerTest, AddressLiteralDomainsExistWithoutAQuery) {
  testsupport::TempDir dir("tolvane-dnsnx");
  Dnsmasq denying(dir.path(), {"--local=/#/"});
  ASSERT_TRUE(denying.ok()) << denying.error();
  SetDNSReplyWaitScaleForTest(kAnswerWaitMsPerSecond);  // starting it restored the normal wait
  SetDNSResolverConfig(denying.address(), 2, false, 1);
  const size_t before = denying.Queries().size();
  for (const char* address : {"joe@[192.0.2.1]", "joe@192.0.2.1", "<joe@[IPv6:2001:db8::1]>",
                              "Joe <joe@[ipv6:2001:DB8::1]>", "joe@[2001:db8::1]", "joe@[::1]"})
    EXPECT_TRUE(DomainExistsInDNS(TestDnsBudget(), address)) << address;
  for (const char* address : {"joe@[host]", "joe@[IPv6:192.0.2.1]", "joe@nowhere.example"})
    EXPECT_FALSE(DomainExistsInDNS(TestDnsBudget(), address)) << address;
  TDnsQuery mark;
  mark.server = denying.address();
  mark.QueryA(TestDnsBudget(), "mark.dns.test");
  EXPECT_EQ(denying.QueriesAfter(before, "mark.dns.test"),
            (std::vector<std::string>{"query[MX] [host] from 127.0.0.1", "query[MX] [ipv6:192.0.2.1] from 127.0.0.1",
                                      "query[MX] nowhere.example from 127.0.0.1",
                                      "query[A] mark.dns.test from 127.0.0.1"}));
}

TEST_F(DNSPeerTest, HostAddressesReverseNamesAndDomains) {
  EXPECT_EQ(LookupHostAddress(TestDnsBudget(), "host.dns.test"), "192.0.2.11");
  EXPECT_EQ(LookupHostAddress(TestDnsBudget(), "alias.dns.test"), "192.0.2.11");  // CNAME then A
  EXPECT_EQ(LookupHostAddress(TestDnsBudget(), "nope.dns.test"), "");
  EXPECT_EQ(ResolveHostIPv6(TestDnsBudget(), "host.dns.test"), kIPv6Host);
  EXPECT_EQ(ResolveHostIPv6(TestDnsBudget(), "v4only.dns.test"), "");
  std::string name;
  EXPECT_TRUE(ReverseLookupIP(TestDnsBudget(), "192.0.2.11", name, 255));
  EXPECT_EQ(name, "host.dns.test");
  EXPECT_TRUE(ReverseLookupIP(TestDnsBudget(), "192.0.2.11", name, 4));
  EXPECT_EQ(name, "host");
  EXPECT_TRUE(ReverseLookupIP(TestDnsBudget(), kIPv6Host, name, 255));
  EXPECT_EQ(name, "host6.dns.test");
  EXPECT_TRUE(DomainExistsInDNS(TestDnsBudget(), "Someone@Mail.dns.test"));
  EXPECT_FALSE(DomainExistsInDNS(TestDnsBudget(), "someone@nope.dns.test"));
  // The host-name form of LookupHostAddress is what access lists match.
  EXPECT_TRUE(MatchIPAddress(LookupHostAddress(TestDnsBudget(), "host.dns.test"), "192.0.2.11"));
  // Without a server setting there is no IPv6 resolution.
  SetDNSResolverConfig("", 2, false, 1);
  EXPECT_EQ(ResolveHostIPv6(TestDnsBudget(), "host.dns.test"), "");
}

TEST_F(DNSPeerTest, BlockListZonesAndZoneFiles) {
  struct Case {
    const char* ip;
    const char* entry;
    bool result;
    const char* reason;
    int32_t max;
  } cases[] = {
      {"127.0.0.2", "bl.test,1;Own reason", false, "Listed for testing", 255},  // TXT text wins
      {"127.0.0.2", "bl.test;Own reason", false, "Own reason", 255},
      {"127.0.0.2", " bl.test ", false, "bl.test", 255},
      {"127.0.0.2", "bl.test;Own reason", false, "Own r", 5},
      {"127.0.0.3", "bl.test,1;Own reason", true, "", 255},
      {"2001:db8::5", "bl.test", false, "bl.test", 255},  // 32-nibble name
      // TXT answered with no record is no listing: only a failed TXT query
      // falls back to A.
      {"127.0.0.2", "notxt.bl.test,1;Own", true, "", 255},
      {"", "bl.test", true, "", 255},
  };
  for (const Case& c : cases) {
    std::string reason;
    bool report = true;
    EXPECT_EQ(CheckDNSBlacklists(TestDnsBudget(), c.ip, "", reason, c.max, c.entry, &report), c.result)
        << c.ip << " " << c.entry;
    EXPECT_EQ(reason, c.reason) << c.entry;
    EXPECT_FALSE(report);
  }

  dir_->Put("zones-report", "# zones\n\nx:nothere.bl.test\n1:bl.test;Reported\nbl.test;Never asked\n");
  dir_->Put("zones-block", "nothere.bl.test // first\nbl.test;Because\n");
  const size_t before = Mark();
  std::string reason;
  bool report = false;
  EXPECT_TRUE(CheckDNSBlacklists(TestDnsBudget(), "127.0.0.2", dir_->Lx("zones-report"), reason, 255, "", &report));
  EXPECT_TRUE(report);
  EXPECT_EQ(reason, "");
  EXPECT_EQ(SentSince(before), (std::vector<std::string>{"query[A] 2.0.0.127.nothere.bl.test from 127.0.0.1",
                                                         "query[A] 2.0.0.127.bl.test from 127.0.0.1"}));
  EXPECT_FALSE(CheckDNSBlacklists(TestDnsBudget(), "127.0.0.2", dir_->Lx("zones-block"), reason, 255, "", &report));
  EXPECT_FALSE(report);
  EXPECT_EQ(reason, "Because");
  EXPECT_TRUE(CheckDNSBlacklists(TestDnsBudget(), "127.0.0.2", dir_->Lx("absent"), reason, 255, "", nullptr));
}

TEST_F(DNSPeerTest, ConcurrentCachedQueriesWhileTheConfigurationIsReloaded) {
  SetDNSResolverConfig(dnsmasq_->address(), 2, true, 1);
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::thread reloader([&] {
    while (!stop) SetDNSResolverConfig(" " + dnsmasq_->address() + " ;", 2, true, 1);
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < 6; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        if ((i + t) % 2 == 0) {
          if (LookupHostAddress(TestDnsBudget(), "host.dns.test") != "192.0.2.11") ++wrong;
        } else {
          TDNSQueryCache q(nullptr, false);
          q.config = GetDNSResolverConfig();
          if (!q.QueryMX(TestDnsBudget(), "mail.dns.test") || q.mxCount != 2) ++wrong;
        }
      }
    });
  }
  for (std::thread& w : workers) w.join();
  stop = true;
  reloader.join();
  EXPECT_EQ(wrong.load(), 0);
}

// The system's DNS servers every test sees: under scripts/test.sh the
// resolver file names the run's own server (TOLVANE_TEST_DNS), which
// answers; without it none at all, so no test reaches the machine's
// resolver.
TEST(DNSTestEnvironment, SystemServerIsTheRunsOwnOrNone) {
  const char* runServer = std::getenv("TOLVANE_TEST_DNS");
  const std::string servers = GetSystemDNSServers();
  if (runServer == nullptr || *runServer == '\0') {
    EXPECT_EQ(servers, "");
    return;
  }
  ASSERT_EQ(servers, runServer);
  ResetDNSFailureStateForTest();
  SetDNSResolverConfig(servers, 2, false, 1);
  EXPECT_EQ(LookupHostAddress(TestDnsBudget(), "dns-probe.test"), "192.0.2.77");
  EXPECT_EQ(LookupHostAddress(TestDnsBudget(), "localhost"), "127.0.0.1");
  EXPECT_FALSE(DomainExistsInDNS(TestDnsBudget(), "someone@nowhere.dns-probe.test"));
  SetDNSResolverConfig("", 3, false, 1);
}

}  // namespace
