// What both collection sessions share, against a Python server that sends
// a byte a second: a reply as a whole has a time, so such a server holds a
// session no longer than that, in the greeting as in a message's data; and
// Done's hook ends the sessions still running within a bound instead of
// waiting for their servers.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/CommandUnit.h"
#include "core/NeighbourHooks.h"
#include "delivery/DeliveryTestSupport.h"
#include "delivery/collection/IMAPClient.h"
#include "delivery/collection/POP3Client.h"
#include "support/PythonPeer.h"
#include "support/TestSupport.h"

namespace {

using Clock = std::chrono::steady_clock;

// One server per scenario, each on a port of its own, in one Python
// process. It writes the ports, in the scenarios' order, to the file named
// by its first argument (the first port also to the port file), and a line
// to that name + ".log" each time it starts to trickle. A trickle sends one
// byte a second and never ends the reply; after 40 seconds the connection
// is closed, so a session that nothing else ends does end, late.
//   pop3-greeting, imap-greeting: the greeting trickles.
//   pop3-data, imap-data: the dialogue up to one message, whose data
//   trickles (after "+OK" to RETR; after the literal's announcement).
constexpr const char* kTrickleScript = R"PY(
import os, socket, sys, threading, time
portsfile, portfile = sys.argv[1], sys.argv[2]
kinds = sys.argv[3:]
lock = threading.Lock()

def trickle(conn, text):
    with lock:
        with open(portsfile + ".log", "a") as f:
            f.write("trickle\n")
    end = time.monotonic() + 40
    i = 0
    while time.monotonic() < end:
        conn.sendall(text[i % len(text):i % len(text) + 1])
        i += 1
        time.sleep(1)

def lines(conn):
    data = b""
    while True:
        while b"\n" not in data:
            more = conn.recv(4096)
            if not more:
                return
            data += more
        line, data = data.split(b"\n", 1)
        yield line.rstrip(b"\r").decode("latin-1")

def pop3(conn):
    conn.sendall(b"+OK ready\r\n")
    for line in lines(conn):
        word = line.split(" ")[0].upper()
        if word == "RETR":
            conn.sendall(b"+OK\r\n")
            return trickle(conn, b"x")
        if word == "STAT":
            conn.sendall(b"+OK 1 100\r\n")
        elif word == "UIDL":
            conn.sendall(b"+OK\r\n1 u1\r\n.\r\n")
        elif word == "LIST":
            conn.sendall(b"+OK\r\n1 100\r\n.\r\n")
        elif word == "QUIT":
            conn.sendall(b"+OK\r\n")
            return
        else:
            conn.sendall(b"+OK\r\n")

def imap(conn):
    conn.sendall(b"* OK ready\r\n")
    for line in lines(conn):
        parts = line.split(" ")
        tag, word = parts[0].encode(), (parts[1].upper() if len(parts) > 1 else "")
        if word == "FETCH" and "BODY" in line.upper():
            conn.sendall(b"* 1 FETCH (BODY[] {100}\r\n")
            return trickle(conn, b"x")
        if word == "CAPABILITY":
            conn.sendall(b"* CAPABILITY IMAP4rev1\r\n" + tag + b" OK\r\n")
        elif word == "LIST":
            conn.sendall(b'* LIST () "/" INBOX\r\n' + tag + b" OK\r\n")
        elif word == "SELECT":
            conn.sendall(b"* 1 EXISTS\r\n" + tag + b" OK\r\n")
        elif word == "FETCH":
            conn.sendall(b"* 1 FETCH (UID 1 FLAGS ())\r\n" + tag + b" OK\r\n")
        elif word == "LOGOUT":
            conn.sendall(b"* BYE\r\n" + tag + b" OK\r\n")
            return
        else:
            conn.sendall(tag + b" OK\r\n")

serve = {
    "pop3-greeting": lambda c: trickle(c, b"+OK slow"),
    "imap-greeting": lambda c: trickle(c, b"* OK slow"),
    "pop3-data": pop3,
    "imap-data": imap,
}

def run(conn, kind):
    try:
        serve[kind](conn)
    except Exception:
        pass
    finally:
        conn.close()

def listen(s, kind):
    while True:
        c, _ = s.accept()
        threading.Thread(target=run, args=(c, kind), daemon=True).start()

ports = []
for kind in kinds:
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", 0))
    s.listen(16)
    ports.append(s.getsockname()[1])
    threading.Thread(target=listen, args=(s, kind), daemon=True).start()
with open(portsfile + ".tmp", "w") as f:
    f.write(" ".join(str(p) for p in ports))
os.rename(portsfile + ".tmp", portsfile)
with open(portfile + ".tmp", "w") as f:
    f.write(str(ports[0]))
os.rename(portfile + ".tmp", portfile)
while True:
    time.sleep(3600)
)PY";

const std::vector<std::string> kKinds = {"pop3-greeting", "imap-greeting", "pop3-data", "imap-data"};

// The wait between bytes (3 s) is far longer than the trickle's second,
// so only a bound on the whole reply ends such a reply.
constexpr int64_t kWaitMs = 3000;

class CollectorSlowServer : public deliverytest::InstallationTest {
protected:
  void SetUp() override {
    InstallationTest::SetUp();
    SetPOP3WaitsInMillisecondsForTest(true);
    SetIMAPWaitsInMillisecondsForTest(true);
    ASSERT_TRUE(SetConfigFromText(12, std::to_string(kWaitMs)));
    // Nothing is downloaded whole; a message that were would be dropped.
    const TPOP3MessageHandler drop = [](TPOP3ClientConnection&) {};
    SetPOP3MessageHandlerForTest(drop);
    SetIMAPMessageHandlerForTest(drop);
    ra.kText796.Set(ra.bytes, "joe");
    ra.kText1054.Set(ra.bytes, "secret12");
    ra.kText540.Set(ra.bytes, "127.0.0.1");
    std::vector<std::string> args = {dir.Lx("ports")};
    args.insert(args.end(), kKinds.begin(), kKinds.end());
    ASSERT_TRUE(peer.Start(args)) << "the Python trickling server did not start";
    std::istringstream in(testsupport::ReadWholeFile(dir.Lx("ports")));
    for (int port = 0; in >> port;) ports.push_back(port);
    ASSERT_EQ(ports.size(), kKinds.size());
  }
  void TearDown() override {
    for (auto* set : {&SetPOP3ReplyTimeForTest, &SetIMAPReplyTimeForTest}) set(0);
    for (auto* set : {&SetPOP3StopGraceForTest, &SetIMAPStopGraceForTest}) set(-1);
    SetPOP3MessageHandlerForTest(nullptr);
    SetIMAPMessageHandlerForTest(nullptr);
    SetPOP3WaitsInMillisecondsForTest(false);
    SetIMAPWaitsInMillisecondsForTest(false);
    InstallationTest::TearDown();
  }

  TPOP3SessionParams Params(size_t kind, uint8_t mode) const {
    TPOP3SessionParams p;
    p.hostIP = "127.0.0.1";
    p.port = uint16_t(ports[kind]);
    p.remoteAccount = ra;
    p.security = 2;
    p.mode = mode;
    return p;
  }
  // The connections that have begun to trickle.
  size_t Trickling() const {
    const std::string log = testsupport::ReadWholeFile(dir.Lx("ports.log"));
    size_t n = 0;
    for (size_t at = 0; (at = log.find("trickle\n", at)) != std::string::npos; at += 8) ++n;
    return n;
  }

  TRASettings ra;
  testsupport::PythonPeer peer{kTrickleScript};
  std::vector<int> ports;
};

// A reply as a whole has a time: each session, held by a server that
// sends a byte a second in its greeting or in a message's data, ends
// within a tenfold margin of that time, logged as too slow (the server
// alone would hold it 40 seconds).
TEST_F(CollectorSlowServer, ReplyTimeEndsATricklingReply) {
  // Shorter than the wait: only the reply's time can end these replies.
  constexpr int64_t kReplyTimeMs = 1500;
  SetPOP3ReplyTimeForTest(kReplyTimeMs);
  SetIMAPReplyTimeForTest(kReplyTimeMs);
  struct Row {
    size_t kind;
    uint8_t mode;  // 1 check: the greeting is enough; 0 collection
  } rows[] = {{0, 1}, {1, 1}, {2, 0}, {3, 0}};
  struct Running {
    TThreadClientSocket::Ptr<TCollectorSession> session;
    Clock::time_point started;
    Clock::duration took{};
  };
  std::vector<Running> running;
  // The four run side by side.
  for (const Row& row : rows) {
    const TPOP3SessionParams p = Params(row.kind, row.mode);
    Running r;
    r.started = Clock::now();
    if (kKinds[row.kind].rfind("pop3", 0) == 0)
      r.session = TThreadClientSocket::Create<TPOP3ClientThread>(p);
    else
      r.session = TThreadClientSocket::Create<TIMAPClientThread>(p);
    running.push_back(std::move(r));
  }
  // Each is waited for until it ends or the bound has passed; one still
  // running then is stopped by its pointer's end.
  const auto bound = std::chrono::milliseconds(10 * kReplyTimeMs);
  for (bool waiting = true; waiting;) {
    waiting = false;
    for (Running& r : running) {
      if (r.took != Clock::duration{}) continue;
      if (r.session->Finished())
        r.took = Clock::now() - r.started;
      else
        waiting = waiting || Clock::now() - r.started < bound;
    }
    if (waiting) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (size_t i = 0; i < running.size(); ++i) {
    SCOPED_TRACE(kKinds[rows[i].kind]);
    if (running[i].took == Clock::duration{}) {
      ADD_FAILURE() << "the session did not end within the bound";
      continue;
    }
    EXPECT_LT(running[i].took, bound);
    EXPECT_EQ(running[i].session->DownloadedCount(), 0);
  }
  EXPECT_EQ(Trickling(), running.size());
  const std::string logs = AllLogs();
  for (const char* text : {"POP3 Client reply too slow from 127.0.0.1", "IMAP Client reply too slow from 127.0.0.1"})
    EXPECT_NE(logs.find(text), std::string::npos) << text;
}

// Done's hook ends the sessions still running after its grace: sessions
// held in their greeting by the trickling server, whose reply time is the
// default (ten minutes at least), end when it is called, not when their
// servers let them go; none is left running, and no new one starts
// meanwhile.
TEST_F(CollectorSlowServer, DoneEndsRunningSessionsWithinABound) {
  constexpr int64_t kGraceMs = 200;
  SetPOP3StopGraceForTest(kGraceMs);
  SetIMAPStopGraceForTest(kGraceMs);
  ASSERT_TRUE(StartPOP3CollectionSession(Params(0, 0)));
  ASSERT_TRUE(StartIMAPCollectionSession(Params(1, 0)));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return Trickling() == 2; }));
  EXPECT_EQ(RunningPOP3ClientSessions(), 1);
  EXPECT_EQ(RunningIMAPClientSessions(), 1);
  const Clock::time_point start = Clock::now();
  NeighbourHooks().StopClientSessions();
  const Clock::duration took = Clock::now() - start;
  // The grace and the ends of two sessions, with a wide margin; the
  // servers would hold them 40 seconds.
  EXPECT_LT(took, std::chrono::milliseconds(10 * kGraceMs) + std::chrono::seconds(8));
  EXPECT_EQ(RunningPOP3ClientSessions(), 0);
  EXPECT_EQ(RunningIMAPClientSessions(), 0);
}

}  // namespace
