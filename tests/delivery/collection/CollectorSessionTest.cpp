// What both collection sessions share, against a Python server that sends
// a byte a second: a reply as a whole has a time, so such a server holds a
// session no longer than that, in the greeting as in a message's data,
// over TLS as in clear (the handshake too); and Done's hook ends the sessions still running within a bound instead of
// waiting for their servers.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/CommandUnit.h"
#include "core/NeighbourHooks.h"
#include "delivery/DeliveryTestSupport.h"
#include "delivery/collection/IMAPClient.h"
#include "delivery/collection/POP3Client.h"
#include "foundation/SSLUseUnit.h"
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

// A session running side by side with others, and how long it took.
struct Running {
  TThreadClientSocket::Ptr<TCollectorSession> session;
  Clock::time_point started;
  Clock::duration took{};
};

Running StartSession(bool pop3, const TPOP3SessionParams& p) {
  Running r;
  r.started = Clock::now();
  if (pop3)
    r.session = TThreadClientSocket::Create<TPOP3ClientThread>(p);
  else
    r.session = TThreadClientSocket::Create<TIMAPClientThread>(p);
  return r;
}

// Each is waited for until it ends or the bound has passed; one still
// running then is stopped by its pointer's end.
void WaitForEnds(std::vector<Running>& running, Clock::duration bound) {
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
}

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
  std::vector<Running> running;
  // The four run side by side.
  for (const Row& row : rows) {
    const TPOP3SessionParams p = Params(row.kind, row.mode);
    running.push_back(StartSession(kKinds[row.kind].rfind("pop3", 0) == 0, p));
  }
  const auto bound = std::chrono::milliseconds(10 * kReplyTimeMs);
  WaitForEnds(running, bound);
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

// The same over TLS, where one receive reads a whole record however many
// reads of the socket that takes. One server per scenario, each on a port
// of its own, in one Python process (arguments: the ports file, the port
// file, the certificate and key, then the scenarios). A scenario is
// "<protocol>/<what trickles>": pop3s and imaps speak TLS from the
// connect; pop3 and imap offer STLS and STARTTLS, answer the plain
// commands up to it ("+OK" to the rest) and go ahead. Then either the
// server's part of the handshake trickles ("handshake"), or the handshake
// goes through and one TLS record trickles ("reply": the greeting from the
// connect, the answer to the first command after STLS and STARTTLS),
// written onto the socket a byte a second. The log (the ports file +
// ".log") gets "connect" for each connection, "plain <line>" for each
// command received in clear and "trickle" where a trickle starts; after 40
// seconds the connection is closed.
constexpr const char* kTLSTrickleScript = R"PY(
import os, socket, ssl, sys, threading, time
portsfile, portfile, cert, key = sys.argv[1:5]
kinds = sys.argv[5:]
lock = threading.Lock()
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
ctx.num_tickets = 0  # nothing after the handshake but the reply

def note(text):
    with lock:
        with open(portsfile + ".log", "a") as f:
            f.write(text + "\n")

def trickle(conn, data):
    note("trickle")
    end = time.monotonic() + 40
    for b in data:
        if time.monotonic() > end:
            return
        conn.sendall(bytes([b]))
        time.sleep(1)
    while time.monotonic() < end:
        time.sleep(1)

class Conn:
    def __init__(self, sock):
        self.sock, self.buf = sock, b""
    def more(self):
        d = self.sock.recv(65536)
        if not d:
            raise EOFError
        return d
    def plain_line(self):
        while b"\n" not in self.buf:
            self.buf += self.more()
        line, self.buf = self.buf.split(b"\n", 1)
        line = line.rstrip(b"\r").decode("latin-1")
        note("plain " + line)
        return line
    def tls(self, slow_handshake):
        self.inc, self.out = ssl.MemoryBIO(), ssl.MemoryBIO()
        self.inc.write(self.buf)
        self.buf = b""
        self.obj = ctx.wrap_bio(self.inc, self.out, server_side=True)
        while True:
            try:
                self.obj.do_handshake()
                done = True
            except ssl.SSLWantReadError:
                done = False
            data = self.out.read()
            if data and slow_handshake:
                return trickle(self.sock, data)
            self.sock.sendall(data)
            if done:
                return True
            self.inc.write(self.more())
    def tls_line(self):
        while b"\n" not in self.buf:
            try:
                self.buf += self.obj.read(65536)
            except ssl.SSLWantReadError:
                self.inc.write(self.more())
        line, self.buf = self.buf.split(b"\n", 1)
        return line
    def slow_record(self, text):
        self.obj.write(text)
        trickle(self.sock, self.out.read())

def pop3_go_ahead(c):
    c.sock.sendall(b"+OK ready\r\n")
    while True:
        word = c.plain_line().split(" ")[0].upper()
        if word == "CAPA":
            c.sock.sendall(b"+OK\r\nUSER\r\nSTLS\r\n.\r\n")
        elif word == "STLS":
            return c.sock.sendall(b"+OK begin TLS\r\n")
        else:
            c.sock.sendall(b"+OK\r\n")

def imap_go_ahead(c):
    c.sock.sendall(b"* OK ready\r\n")
    while True:
        line = c.plain_line()
        tag, word = line.split(" ")[0].encode(), line.split(" ")[1].upper() if " " in line else ""
        if word == "CAPABILITY":
            c.sock.sendall(b"* CAPABILITY IMAP4rev1 STARTTLS\r\n" + tag + b" OK\r\n")
        elif word == "STARTTLS":
            return c.sock.sendall(tag + b" OK begin TLS\r\n")
        else:
            c.sock.sendall(tag + b" OK\r\n")

def serve(conn, kind):
    proto, slow = kind.split("/")
    c = Conn(conn)
    if proto == "pop3":
        pop3_go_ahead(c)
    elif proto == "imap":
        imap_go_ahead(c)
    if not c.tls(slow == "handshake"):
        return
    if proto == "pop3s":
        c.slow_record(b"+OK a greeting sent slowly, in one record\r\n")
    elif proto == "imaps":
        c.slow_record(b"* OK a greeting sent slowly, in one record\r\n")
    else:
        tag = c.tls_line().split(b" ")[0]
        reply = b"+OK" if proto == "pop3" else tag + b" OK"
        c.slow_record(reply + b" an answer sent slowly, in one record\r\n")

def run(conn, kind):
    note("connect")
    try:
        serve(conn, kind)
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

// The scenarios, each with the session that meets it.
struct TTLSRow {
  const char* kind;
  bool pop3;
  uint8_t security;  // 1: TLS from the connect; 0: STLS / STARTTLS
};
constexpr TTLSRow kTLSRows[] = {
    {"pop3s/handshake", true, 1}, {"imaps/handshake", false, 1}, {"pop3s/reply", true, 1},
    {"imaps/reply", false, 1},    {"pop3/handshake", true, 0},   {"imap/handshake", false, 0},
    {"pop3/reply", true, 0},      {"imap/reply", false, 0},
};

class CollectorSlowTLSServer : public deliverytest::InstallationTest {
protected:
  void SetUp() override {
    InstallationTest::SetUp();
    SetPOP3WaitsInMillisecondsForTest(true);
    SetIMAPWaitsInMillisecondsForTest(true);
    ASSERT_TRUE(SetConfigFromText(12, std::to_string(kWaitMs)));
    ASSERT_TRUE(SetConfigFromText(135, "1"));  // STLS and STARTTLS allowed
    const TPOP3MessageHandler drop = [](TPOP3ClientConnection&) {};
    SetPOP3MessageHandlerForTest(drop);
    SetIMAPMessageHandlerForTest(drop);
    ra.kText796.Set(ra.bytes, "joe");
    ra.kText1054.Set(ra.bytes, "secret12");
    ra.kText540.Set(ra.bytes, "127.0.0.1");
    // A certificate of its own for 127.0.0.1, the one CA the sessions trust.
    std::string output;
    ASSERT_EQ(testsupport::RunProgram({testsupport::kOpenSSL, "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                       "ec_paramgen_curve:P-256", "-nodes", "-keyout", dir.Lx("server.key"), "-out",
                                       dir.Lx("server.pem"), "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                                       "subjectAltName=IP:127.0.0.1"},
                                      output, 30000),
              0)
        << output;
    caFile = std::make_unique<testsupport::ScopedEnv>(kServerTrustCAFileEnv, dir.Lx("server.pem").c_str());
    caFolder = std::make_unique<testsupport::ScopedEnv>(kServerTrustCAFolderEnv, nullptr);
    verify = std::make_unique<testsupport::ScopedEnv>(kServerTrustVerifyEnv, nullptr);
    std::vector<std::string> args = {dir.Lx("ports"), dir.Lx("server.pem"), dir.Lx("server.key")};
    for (const TTLSRow& row : kTLSRows) args.push_back(row.kind);
    ASSERT_TRUE(peer.Start(args)) << "the Python TLS server did not start";
    std::istringstream in(testsupport::ReadWholeFile(dir.Lx("ports")));
    for (int port = 0; in >> port;) ports.push_back(port);
    ASSERT_EQ(ports.size(), std::size(kTLSRows));
  }
  void TearDown() override {
    for (auto* set : {&SetPOP3ReplyTimeForTest, &SetIMAPReplyTimeForTest}) set(0);
    SetPOP3MessageHandlerForTest(nullptr);
    SetIMAPMessageHandlerForTest(nullptr);
    SetPOP3WaitsInMillisecondsForTest(false);
    SetIMAPWaitsInMillisecondsForTest(false);
    verify.reset();
    caFolder.reset();
    caFile.reset();
    InstallationTest::TearDown();
  }
  // The lines of the server's log that begin with prefix.
  std::vector<std::string> Logged(const std::string& prefix) const {
    std::istringstream in(testsupport::ReadWholeFile(dir.Lx("ports.log")));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
      if (line.rfind(prefix, 0) == 0) lines.push_back(line);
    return lines;
  }

  TRASettings ra;
  testsupport::PythonPeer peer{kTLSTrickleScript};
  std::vector<int> ports;
  std::unique_ptr<testsupport::ScopedEnv> caFile, caFolder, verify;
};

// Over TLS a reply has the same time: a server that sends its part of the
// handshake, or one record of a reply, a byte a second holds a session, TLS
// from the connect or after STLS / STARTTLS, POP3 or IMAP, within a tenfold
// margin of that time, logged as too slow. A handshake too slow is no
// handshake that failed: the session does not connect again to log in
// without TLS.
TEST_F(CollectorSlowTLSServer, ReplyTimeEndsATricklingRecord) {
  constexpr int64_t kReplyTimeMs = 1500;
  SetPOP3ReplyTimeForTest(kReplyTimeMs);
  SetIMAPReplyTimeForTest(kReplyTimeMs);
  std::vector<Running> running;
  for (size_t i = 0; i < std::size(kTLSRows); ++i) {
    TPOP3SessionParams p;
    p.hostIP = "127.0.0.1";
    p.port = uint16_t(ports[i]);
    p.remoteAccount = ra;
    p.security = kTLSRows[i].security;
    p.mode = 0;
    running.push_back(StartSession(kTLSRows[i].pop3, p));
  }
  const auto bound = std::chrono::milliseconds(10 * kReplyTimeMs);
  WaitForEnds(running, bound);
  for (size_t i = 0; i < running.size(); ++i) {
    SCOPED_TRACE(kTLSRows[i].kind);
    if (running[i].took == Clock::duration{}) {
      ADD_FAILURE() << "the session did not end within the bound";
      continue;
    }
    EXPECT_LT(running[i].took, bound);
    EXPECT_EQ(running[i].session->DownloadedCount(), 0);
  }
  EXPECT_EQ(Logged("trickle").size(), std::size(kTLSRows));
  // One connection each, and no credential in clear.
  EXPECT_EQ(Logged("connect").size(), std::size(kTLSRows));
  for (const std::string& line : Logged("plain ")) {
    EXPECT_EQ(line.find("secret12"), std::string::npos) << line;
    EXPECT_EQ(line.find("USER"), std::string::npos) << line;
  }
  const std::string logs = AllLogs();
  for (const char* text : {"POP3 Client reply too slow from 127.0.0.1", "IMAP Client reply too slow from 127.0.0.1"})
    EXPECT_NE(logs.find(text), std::string::npos) << text;
}

}  // namespace
