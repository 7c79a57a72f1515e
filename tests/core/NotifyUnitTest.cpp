// Change notifications: the line, the targets the settings give, datagrams
// received by Python UDP sockets on 127.0.0.1 and ::1, sockets made once,
// many threads at first use, and the probe command on an installation.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "DomainTestSupport.h"
#include "core/NotifyUnit.h"
#include "core/StructureUnit.h"
#include "platform/Udp.h"
#include "support/PythonPeer.h"
#include "support/ToolSupport.h"

namespace {

using domaintest::DomainStoreTest;
using testsupport::FromHex;
using testsupport::ReadWholeFile;

// The local target takes its host from the first address in this setting, so the tests write it
// directly to choose where that target points.
constexpr platform::ShortStringField kServerIPAddresses{1176, 127};

// Receives datagrams on one address and appends each, as hexadecimal, as
// one line of the output file. argv: host, port file, output file, and an
// optional fixed port.
constexpr const char kReceiverScript[] = R"PY(
import os, socket, sys, time
host, portfile, out = sys.argv[1], sys.argv[2], sys.argv[3]
fixed = int(sys.argv[4]) if len(sys.argv) > 4 else 0
def publish(p):
    with open(portfile + '.tmp', 'w') as f: f.write(str(p))
    os.rename(portfile + '.tmp', portfile)
family = socket.AF_INET6 if ':' in host else socket.AF_INET
s = socket.socket(family, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
try:
    s.bind((host, fixed))
except OSError:
    publish(0); time.sleep(3600)
publish(s.getsockname()[1])
while True:
    data, addr = s.recvfrom(65536)
    with open(out, 'a') as f: f.write(data.hex() + '\n')
)PY";

// One UDP listener in a Python process of its own, with the file it writes to. Tests pass Port()
// into the target list and compare what arrives through Datagrams() or WaitFor().
class Receiver {
public:
  // With fixedPort 0 the script gets no port argument and binds port 0, so the system picks a free
  // port, which Port() then reports. A host with a colon, such as ::1, makes the script open an
  // IPv6 socket.
  explicit Receiver(const std::string& host, int fixedPort = 0) : peer_(kReceiverScript) {
    std::vector<std::string> args = {host, out_.Lx("got")};
    if (fixedPort) args.push_back(std::to_string(fixedPort));
    started_ = peer_.Start(args);
  }
  // A script that cannot bind publishes port 0 and then sleeps, so a started process alone is not
  // enough: the port must be above 0 as well.
  bool Started() const { return started_ && peer_.Port() > 0; }
  int Port() const { return peer_.Port(); }

  // Reads the whole file again at every call and turns its lines back into bytes. Hexadecimal
  // keeps the CR LF inside a datagram apart from the line ends of the file.
  std::vector<std::string> Datagrams() const {
    std::vector<std::string> out;
    const std::string text = ReadWholeFile(out_.Lx("got"));
    for (size_t start = 0; start < text.size();) {
      const size_t end = text.find('\n', start);
      // A last line without its line end may still be in the middle of being written, so it is
      // left for a later call: "6162\n63" gives just "ab".
      if (end == std::string::npos) break;
      out.push_back(FromHex(text.substr(start, end - start)));
      start = end + 1;
    }
    return out;
  }
  // The datagrams once there are n (or after two minutes, which only
  // datagrams that never come take); a short pause first lets datagrams
  // that should not come show up.
  std::vector<std::string> WaitFor(size_t n) const {
    // The result of the wait is not looked at. When datagrams are missing, the shorter list
    // returned below makes the caller's comparison fail and shows what did arrive.
    testsupport::WaitUntil([&] { return Datagrams().size() >= n; });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return Datagrams();
  }

private:
  // Declared before peer_, so it is made first and destroyed last: the folder outlives the peer
  // object whose script writes into it.
  testsupport::TempDir out_{"tolvane-udp"};
  testsupport::PythonPeer peer_;
  bool started_ = false;
};

// Tries a real bind to ::1 on a port the system picks. On a host without IPv6 this is false, and
// the tests then put a second IPv4 receiver in its place.
bool IPv6LoopbackUsable() {
  platform::UdpSocket probe;
  return probe.Bind("::1", 0) == 0;
}

// The notification sockets are process-wide and outlast a test, and they keep the targets they
// were made with. Closing them before and after each test makes the first send of a test read that
// test's own settings.
class NotifyTest : public DomainStoreTest {
protected:
  void SetUp() override {
    DomainStoreTest::SetUp();
    CloseNotificationSockets();
  }
  void TearDown() override {
    CloseNotificationSockets();
    DomainStoreTest::TearDown();
  }
  // Writes all four settings at every call, so arguments left out go back to no local target, port
  // 0 and no server address. Sockets that are already open are not touched and keep their old
  // targets.
  void Configure(const std::string& list, bool local = false, uint16_t port = 0, const std::string& serverIPs = "") {
    ServerSettings().Set(kNotificationTargetList, list);
    ServerSettings().Set(kNotificationLocalTarget, local);
    ServerSettings().Set(kNotificationLocalPort, port);
    ServerSettings().Set(kServerIPAddresses, serverIPs);
  }
};

// ---- The line and the targets

TEST(NotificationLine, FieldsInOrderEndingInCRLF) {
  // An empty line is the expected result for an action or kind outside the known numbers, which is
  // also what makes the sender send nothing.
  struct Case {
    int32_t service;
    const char* owner;
    int32_t action, kind;
    const char* data;
    const char* line;
  } cases[] = {
      {0, "john@a.test", 0, 0, "INBOX/12.imap", "SMTP;john@a.test;add;item;INBOX/12.imap\r\n"},
      {1, "john@a.test", 1, 0, "x", "POP3;john@a.test;delete;item;x\r\n"},
      {8, "john@a.test", 2, 1, "Sent", "IMAP;john@a.test;update;folder;Sent\r\n"},  // the sub-service's own name
      {0, "", 0, 1, "", "SMTP;;add;folder;\r\n"},
      {0, "a;b", 0, 0, "c;d", "SMTP;a;b;add;item;c;d\r\n"},  // fields are not quoted
      {0, "o", 3, 0, "d", ""},                                 // no such action: no line
      {0, "o", -1, 0, "d", ""},
      {0, "o", 0, 2, "d", ""},  // no such kind
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(FormatChangeNotification(c.service, c.owner, c.action, c.kind, c.data), c.line);
  }
  EXPECT_EQ(NotificationActionName(kNotifyActionUpdate), "update");
  EXPECT_EQ(NotificationKindName(kNotifyKindFolder), "folder");
}

TEST_F(NotifyTest, TargetsAreTheListItemsThenTheLocalTarget) {
  struct Case {
    const char* list;
    bool local;
    uint16_t port;
    const char* serverIPs;
    std::vector<std::string> targets;
  } cases[] = {
      {" 10.0.0.1:5000 ; ;[::1]:5001;", false, 0, "", {"10.0.0.1:5000", "[::1]:5001"}},
      {"", false, 0, "10.0.0.9", {}},
      {"", true, 0, "", {"localhost:32002"}},  // no server address, port 0
      {"", true, 0, " 10.0.0.9 ;10.0.0.8", {"10.0.0.9:32002"}},
      {"push:7", true, 7100, "10.0.0.9", {"push:7", "10.0.0.9:7100"}},
      {"", true, 7100, "::1;10.0.0.8", {"[::1]:7100"}},  // an IPv6 server address gets brackets
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    // No sockets need closing between the cases, because the targets are read from the settings at
    // each call.
    Configure(c.list, c.local, c.port, c.serverIPs);
    EXPECT_EQ(ReadNotificationTargets(), c.targets);
  }
}

TEST_F(NotifyTest, NothingIsMadeOrSentWithoutTargets) {
  // A server address alone is no target: it counts only when the local target is switched on.
  Configure("", false, 0, "127.0.0.1");
  SendChangeNotification(0, "john@a.test", 0, 0, "x");
  EXPECT_EQ(NotificationSocketCount(), 0);
  Configure(" ; ;", false);
  SendChangeNotification(0, "john@a.test", 0, 0, "x");
  EXPECT_EQ(NotificationSocketCount(), 0) << "a list of empty items makes no socket, and is asked again later";
}

// ---- Datagrams on the wire

TEST_F(NotifyTest, OneDatagramPerTargetInListOrderOverIPv4AndIPv6) {
  const bool v6 = IPv6LoopbackUsable();
  Receiver a("127.0.0.1"), b(v6 ? "::1" : "127.0.0.1"), local("127.0.0.1");
  ASSERT_TRUE(a.Started() && b.Started() && local.Started());
  // The brackets keep the colons of an IPv6 address apart from the one before the port.
  const std::string bTarget = v6 ? "[::1]:" + std::to_string(b.Port()) : "127.0.0.1:" + std::to_string(b.Port());
  // Targets that give no address keep their place and fail quietly.
  Configure("127.0.0.1:" + std::to_string(a.Port()) + "; 10.1.2.3.4:9 ;127.0.0.1;" + bTarget, true,
            uint16_t(local.Port()), "127.0.0.1");
  SendChangeNotification(8, "john@a.test", kNotifyActionUpdate, kNotifyKindFolder, "INBOX");
  SendChangeNotification(0, "john@a.test", 7, kNotifyKindItem, "no such action");  // no line, nothing sent
  SendChangeNotification(0, "mary@a.test", kNotifyActionAdd, kNotifyKindItem, "INBOX/1.imap");
  // Four list items and the local target make five. The item with the malformed address and the
  // one without a port hold their places in the count although nothing can be sent to them.
  EXPECT_EQ(NotificationSocketCount(), 5);
  const std::vector<std::string> expected = {"IMAP;john@a.test;update;folder;INBOX\r\n",
                                             "SMTP;mary@a.test;add;item;INBOX/1.imap\r\n"};
  // Comparing whole lists checks the order too, and shows that the call with action 7 between the
  // two good ones sent nothing.
  EXPECT_EQ(a.WaitFor(2), expected);
  EXPECT_EQ(b.WaitFor(2), expected) << (v6 ? "over ::1" : "::1 unusable here: over 127.0.0.1");
  EXPECT_EQ(local.WaitFor(2), expected) << "the local target is the server's first address";
}

TEST_F(NotifyTest, LocalTargetAloneUsesPort32002WhenThePortIsZero) {
  // The receiver must hold exactly the default port, since a setting of 0 leaves the sender no
  // other port to use. If another process has it, the test stops at the next line.
  Receiver local("127.0.0.1", kDefaultNotificationPort);
  ASSERT_TRUE(local.Started()) << "port 32002 of 127.0.0.1 is taken";
  Configure("", true, 0, "127.0.0.1;10.0.0.8");
  SendChangeNotification(0, "john@a.test", 0, 0, "INBOX/7.imap");
  EXPECT_EQ(NotificationSocketCount(), 1);
  EXPECT_EQ(local.WaitFor(1), std::vector<std::string>{"SMTP;john@a.test;add;item;INBOX/7.imap\r\n"});
}

TEST_F(NotifyTest, SocketsAreMadeOnceAChangedListCountsAfterTheNextLoad) {
  Receiver first("127.0.0.1"), second("127.0.0.1");
  ASSERT_TRUE(first.Started() && second.Started());
  Configure("127.0.0.1:" + std::to_string(first.Port()));
  SendChangeNotification(0, "o", 0, 0, "1");
  Configure("127.0.0.1:" + std::to_string(second.Port()));
  SendChangeNotification(0, "o", 0, 0, "2");
  EXPECT_EQ(OpenNotificationSockets(), 1) << "the array exists: it is not made again";
  EXPECT_EQ(first.WaitFor(2), (std::vector<std::string>{"SMTP;o;add;item;1\r\n", "SMTP;o;add;item;2\r\n"}));
  // Checked after the wait on the first receiver, so a datagram sent to the wrong place has had
  // time to show up.
  EXPECT_TRUE(second.Datagrams().empty());

  CloseNotificationSockets();  // as the library's unload does
  SendChangeNotification(0, "o", 0, 0, "3");
  EXPECT_EQ(second.WaitFor(1), std::vector<std::string>{"SMTP;o;add;item;3\r\n"});
  EXPECT_EQ(first.Datagrams().size(), 2u);
}

TEST_F(NotifyTest, ThreadsRacingAtFirstUseShareOneArrayAndEveryLineArrivesWhole) {
  const bool v6 = IPv6LoopbackUsable();
  Receiver a("127.0.0.1"), b(v6 ? "::1" : "127.0.0.1");
  ASSERT_TRUE(a.Started() && b.Started());
  Configure("127.0.0.1:" + std::to_string(a.Port()) + ";" +
            (v6 ? "[::1]:" : "127.0.0.1:") + std::to_string(b.Port()));
  // 8 threads with 10 lines each make 80 datagrams per target, each with 200 equal letters, so a
  // line mixed from two threads would be seen.
  constexpr int kThreads = 8, kEach = 10;
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  // The threads spin on the flag until all have been created, so their first sends fall close
  // together. The loop counter t is captured by value because it goes on changing while the
  // threads run.
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < kEach; ++i)
        SendChangeNotification(8, "user" + std::to_string(t), i % 3, i % 2, std::string(200, char('a' + t)));
    });
  go = true;
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(NotificationSocketCount(), 2);

  // The order between threads is open, so the lines are compared as a multiset. Repeats matter: i
  // % 3 and i % 2 repeat after six steps, so i = 0 and i = 6 give the same line, and a plain set
  // would hide a lost or doubled one.
  std::multiset<std::string> expected;
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kEach; ++i)
      expected.insert(FormatChangeNotification(8, "user" + std::to_string(t), i % 3, i % 2,
                                               std::string(200, char('a' + t))));
  for (const Receiver* r : {&a, &b}) {
    const std::vector<std::string> got = r->WaitFor(expected.size());
    EXPECT_EQ(std::multiset<std::string>(got.begin(), got.end()), expected);
  }
}

// ---- The probe command on an installation

TEST_F(NotifyTest, ProbeSendsFromTheInstallationsSettings) {
  Receiver peer("127.0.0.1");
  ASSERT_TRUE(peer.Started());
  // The probe is a separate process and cannot see the settings in this one's memory, so the
  // target goes into the record and is written to the installation before the tool runs.
  kNotificationTargetList.Set(Rec(), "127.0.0.1:" + std::to_string(peer.Port()));
  WriteSettings();
  const testsupport::ToolResult r =
      testsupport::RunBuiltTool("tolvane-probe", {dir.path(), "notify", "IMAP", "john@a.test", "update", "folder",
                                                  "Sent Items"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "sockets 1\n");
  EXPECT_EQ(peer.WaitFor(1), std::vector<std::string>{"IMAP;john@a.test;update;folder;Sent Items\r\n"});

  const testsupport::ToolResult bad =
      testsupport::RunBuiltTool("tolvane-probe", {dir.path(), "notify", "NOSUCH", "o", "add", "item", "d"});
  EXPECT_EQ(bad.code, 2);
  EXPECT_NE(bad.err.find("unknown service"), std::string::npos) << bad.err;
  // The count is still the one datagram of the first run: an unknown service name ends the tool
  // before it sends.
  EXPECT_EQ(peer.Datagrams().size(), 1u);
}

}  // namespace
