// The blocking socket against real peers: small Python servers on
// 127.0.0.1 and ::1 started by each test (refusing, silent, full backlog,
// closing early, counting, echoing datagrams), plus address filling, the
// errno table, the IPv6-to-IPv4 second attempt, byte-rate pacing on the
// fake clock and the TLS call table.
#include "foundation/SocketsUnit.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "foundation/OutgoingBind.h"
#include "foundation/PeerReader.h"
#include "platform/Clock.h"
#include "platform/Process.h"
#include "platform/Socket.h"
#include "support/PythonPeer.h"
#include "support/TestSupport.h"

namespace {

using Steady = std::chrono::steady_clock;

// One server per process, chosen by the first argument; it writes its port
// (0: the address family is unavailable) to the file named by the second.
const char* kPeerScript = R"PY(
import socket, sys, time, os
mode, portfile = sys.argv[1], sys.argv[2]
arg = int(sys.argv[3]) if len(sys.argv) > 3 else 0
six = mode.endswith('6')
family = socket.AF_INET6 if six else socket.AF_INET
host = '::1' if six else '127.0.0.1'
def publish(port):
    tmp = portfile + '.tmp'
    with open(tmp, 'w') as f: f.write(str(port))
    os.rename(tmp, portfile)
kind = socket.SOCK_DGRAM if mode == 'udpecho' else socket.SOCK_STREAM
try:
    srv = socket.socket(family, kind)
    srv.bind((host, 0))
except OSError:
    publish(0); sys.exit(0)
port = srv.getsockname()[1]
if mode == 'udpecho':
    publish(port)
    while True:
        data, addr = srv.recvfrom(65536)
        srv.sendto(b'echo:' + data, addr)
if mode == 'refuse':           # bound, never listening: connects are refused
    publish(port); time.sleep(3600)
if mode == 'full':             # backlog full: new connects are never answered
    srv.listen(0)
    fill = []
    for i in range(4):
        c = socket.socket(family); c.setblocking(False); c.connect_ex((host, port)); fill.append(c)
    time.sleep(0.1)
    publish(port); time.sleep(3600)
srv.listen(16)
publish(port)
held = []
while True:
    conn, _ = srv.accept()
    if mode.startswith('silent'):   # accepts and says nothing
        held.append(conn)
    elif mode == 'greetclose':      # "hello", then closes
        conn.sendall(b'hello'); conn.close()
    elif mode == 'closeearly':      # reads a little, then closes unread
        conn.recv(100); conn.close()
    elif mode == 'count':           # reads arg bytes, answers their count
        got = 0
        while got < arg:
            d = conn.recv(65536)
            if not d: break
            got += len(d)
        conn.sendall(b'got %d' % got); held.append(conn)
)PY";

// A Python peer for the length of a test; killed by pid when it goes.
class PythonPeer : public testsupport::PythonPeer {
public:
  PythonPeer() : testsupport::PythonPeer(kPeerScript) {}
  // The number matters only to the "count" mode, which reads that many bytes before it answers;
  // the script takes it as its third argument, after the mode and the port file.
  bool Start(const std::string& mode, int arg = 0) {
    return testsupport::PythonPeer::Start({mode, std::to_string(arg)});
  }
};

// Host names for tests, answered without the machine's resolver.
uint32_t TestResolver(const std::string& name) {
  // A name that is not listed leaves this at 0, the value that callers must treat as unresolved.
  // That makes "nowhere.test" a lookup failure without a query leaving the machine.
  uint32_t ip = 0;
  if (name == "peer.test" || name == "dual.test") platform::ParseIPv4Text("127.0.0.1", ip);
  if (name == "zero.test") return 0;  // as if it named 0.0.0.0 or nothing
  return ip;
}

std::string DualLookup(const std::string& name) { return name == "dual.test" ? "::1" : ""; }
std::string NoIPv6Lookup(const std::string&) { return {}; }

// Installs the test resolver and restores the settings the tests change.
class SocketTest : public ::testing::Test {
protected:
  void SetUp() override { platform::SetHostResolverForTest(&TestResolver); }
  // These settings belong to the process, not to a socket, so one left behind would change later
  // tests. This runs even when an ASSERT ends the test body early. The default socket time-out is
  // not restored here, so a test that changes it must put 60000 back itself.
  void TearDown() override {
    platform::SetHostResolverForTest(nullptr);
    SetSocketIPv6Switch(false);
    SetIPv6HostResolverForTest(nullptr);
    SetSocketTLSCalls(nullptr);
    SetOutgoingBindSettings("", "");
  }
  // Well under the default time-out of a minute: a wait that ends sooner
  // was ended by the time-out or call under test, on a busy machine too.
  static constexpr int64_t kWellUnderAMinuteMs = 20000;
  // Reads the real steady clock directly, so neither a change of the wall clock nor an installed
  // FakeClock affects it. The result is cut down to whole milliseconds.
  static int64_t MsSince(Steady::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - t).count();
  }
};

// ---- Tables ----------------------------------------------------------------

TEST(SocketErrnoTable, WinsockNumbers) {
  // On Linux EAGAIN and EWOULDBLOCK are the same number, so the first two rows must agree. An
  // errno without a Winsock counterpart in the table, such as ENOENT, gives -1, and so does 0.
  struct Case {
    int errnoValue;
    int32_t winsock;
  } cases[] = {
      {EAGAIN, 10035},       {EWOULDBLOCK, 10035}, {ECONNREFUSED, 10061}, {ETIMEDOUT, 10060},
      {ECONNRESET, 10054},   {EPIPE, 10058},       {EADDRINUSE, 10048},   {EADDRNOTAVAIL, 10049},
      {ENETUNREACH, 10051},  {EHOSTUNREACH, 10065}, {ENOTCONN, 10057},    {EINVAL, 10022},
      {EBADF, 10009},        {EINTR, 10004},       {ENOENT, -1},          {0, -1},
  };
  for (const Case& c : cases) EXPECT_EQ(platform::WinsockError(c.errnoValue), c.winsock) << c.errnoValue;
}

// A plain TEST does not get the fixture's SetUp and TearDown, so this one installs the test
// resolver itself and removes it at the end.
TEST(SocketAddressTest, FillTable) {
  platform::SetHostResolverForTest(&TestResolver);
  struct Case {
    const char* host;
    const char* ip;
    TSocketAddressMode mode;
    bool ipv6;
    bool resolved;
    const char* text;  // the address filled in when resolved
  } cases[] = {
      {"", "10.1.2.3", kSocketAddressConnect, false, true, "10.1.2.3"},
      {"", "0.0.0.0", kSocketAddressConnect, false, false, ""},  // never a peer
      {"", "", kSocketAddressConnect, false, false, ""},
      {"", "10.1.2.300", kSocketAddressConnect, false, false, ""},
      {"", "not an ip", kSocketAddressConnect, false, false, ""},
      {"", "", kSocketAddressBind, false, true, "0.0.0.0"},  // any
      {"", "127.0.0.1", kSocketAddressBind, false, true, "127.0.0.1"},
      {"peer.test", "10.9.9.9", kSocketAddressConnect, false, true, "127.0.0.1"},  // the name wins
      {"nowhere.test", "", kSocketAddressConnect, false, false, ""},
      {"zero.test", "", kSocketAddressConnect, false, false, ""},
      {"", "::1", kSocketAddressConnect, true, true, "::1"},
      {"", "2001:db8::1", kSocketAddressConnect, true, true, "2001:db8::1"},
      {"", "::", kSocketAddressConnect, true, false, ""},  // never a peer
      {"", "", kSocketAddressConnect, true, false, ""},
      {"", "", kSocketAddressBind, true, true, "::"},
      {"", "10.1.2.3", kSocketAddressConnect, true, false, ""},
      {"", "fe80::1::2", kSocketAddressConnect, true, false, ""},
      {"peer.test", "", kSocketAddressConnect, true, false, ""},  // IPv6 takes no host names
  };
  for (const Case& c : cases) {
    platform::SocketAddress a;
    // Starts as the opposite of the expected answer, so a call that never writes the flag fails
    // the row instead of passing by luck.
    bool resolved = !c.resolved;
    const int32_t length = FillSocketAddress(c.host, c.ip, 2525, c.mode, c.ipv6, a, &resolved);
    SCOPED_TRACE(std::string(c.host) + "|" + c.ip);
    // The lengths are those of sockaddr_in6 (28) and sockaddr_in (16). Length, port and family
    // must be right in unresolved rows too, so a returned length says nothing about success; only
    // the flag does.
    EXPECT_EQ(length, c.ipv6 ? 28 : 16);
    EXPECT_EQ(resolved, c.resolved);
    EXPECT_EQ(platform::AddressPort(a), 2525);
    EXPECT_EQ(platform::AddressFamily(a), c.ipv6 ? platform::SocketFamily::IPv6 : platform::SocketFamily::IPv4);
    if (c.resolved) {
      EXPECT_EQ(platform::AddressHostText(a), c.text);
    }
  }
  platform::SetHostResolverForTest(nullptr);
}

TEST(SocketAddressTest, ReverseNames) {
  struct Case {
    const char* ip;
    const char* reversed;
  } cases[] = {
      {"1.2.3.4", "4.3.2.1"},
      {"10.20.30", "30.20.10"},
      {"", ""},
      {"a.b.c.d", "d.c.b.a"},
      {".1.", ".1."},
      {"127.0.0.2", "2.0.0.127"},
      {"::1", "1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0"},
  };
  // IPv4 text is turned round field by field at the dots, whatever the fields hold: ".1." has an
  // empty field on each side of the 1 and so reads the same both ways. IPv6 text is first expanded
  // to its 32 hex digits, which come out lowest first, so "::1" starts with the 1.
  for (const Case& c : cases) EXPECT_EQ(MakeReverseDNSName(c.ip), c.reversed) << c.ip;
  EXPECT_EQ(ReverseIPv4Octets("1.2.3.4"), "4.3.2.1");
}

// Outlives a single test, so the test sets it to 0 before counting; otherwise a repeated run in
// the same process would start from the old total.
int gSystemResolverCalls = 0;
uint32_t CountingResolver(const std::string& name) {
  ++gSystemResolverCalls;
  return TestResolver(name);
}

TEST(SocketAddressTest, HostNamesGoToTheSystemResolverWithoutDNSServers) {
  platform::SetHostResolverForTest(&CountingResolver);
  gSystemResolverCalls = 0;
  EXPECT_EQ(ResolveHostIPv4("peer.test", true), TestResolver("peer.test"));
  EXPECT_EQ(gSystemResolverCalls, 1);
  EXPECT_EQ(ResolveHostIPv4("nowhere.test", true), 0u);
  EXPECT_EQ(ResolveHostIPv4("", true), 0u);  // not even asked
  // The lookups of "peer.test" and "nowhere.test" make two calls. The empty name adds none, while
  // a failed lookup still counts as one.
  EXPECT_EQ(gSystemResolverCalls, 2);
  platform::SetHostResolverForTest(nullptr);
}

TEST(OutgoingBindTest, AddressChoice) {
  struct Case {
    const char* outgoing;
    const char* serverIPs;
    const char* bind;
  } cases[] = {
      {"", "192.0.2.7;192.0.2.8", "192.0.2.7"},
      {"", " 192.0.2.9 ; 192.0.2.8", "192.0.2.9"},
      {"10.0.0.9", "192.0.2.7", "10.0.0.9"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    SetOutgoingBindSettings(c.outgoing, c.serverIPs);
    TCustomWinSocket s;
    // The old value must be replaced in each row, including the last, where neither setting offers
    // an address and the result is empty. An explicit outgoing address beats the server list;
    // without one, the first entry of the list is taken with its blanks trimmed.
    s.bindAddress = "stale";
    SetOutgoingBindAddress(s);
    EXPECT_EQ(s.bindAddress, c.bind) << c.outgoing << "|" << c.serverIPs;
  }
  SetOutgoingBindSettings("", "");
}

// ---- Connecting --------------------------------------------------------------

TEST_F(SocketTest, CreatedSocketDefaults) {
  // The default is copied when a socket is constructed. It is 4321 only around the constructor and
  // back at 60000 before the checks, so the 4321 found below also shows that a later change does
  // not reach an existing socket.
  SetDefaultSocketTimeout(4321);
  TCustomWinSocket s;
  SetDefaultSocketTimeout(60000);
  EXPECT_EQ(s.Handle(), -1);
  EXPECT_FALSE(s.Connected());
  EXPECT_EQ(s.timeout, 4321);
  EXPECT_TRUE(s.blocking);
  EXPECT_FALSE(s.datagram);
  EXPECT_FALSE(s.ipv6);
  EXPECT_EQ(s.LastError(), 0);
  EXPECT_EQ(s.GetLocalAddress(), "");
  EXPECT_EQ(s.GetPeerAddress(), "");
}

TEST_F(SocketTest, ConnectsByNameAndReportsBothEnds) {
  PythonPeer peer;
  ASSERT_TRUE(peer.Start("silent"));
  TCustomWinSocket s;
  // Fixes the local end, so that GetLocalAddress has a known answer below.
  s.bindAddress = "127.0.0.1";
  ASSERT_EQ(s.Connect("peer.test", "", peer.Port()), 0);
  EXPECT_TRUE(s.Connected());
  EXPECT_NE(s.Handle(), -1);
  EXPECT_EQ(s.GetPeerAddress(), "127.0.0.1");
  EXPECT_EQ(s.GetLocalAddress(), "127.0.0.1");
  EXPECT_EQ(s.GetRemoteAddressText(), "127.0.0.1");
  // Connected already: -1 and nothing changes.
  const int32_t handle = s.Handle();
  EXPECT_EQ(s.Connect("", "127.0.0.1", peer.Port()), -1);
  EXPECT_EQ(s.Handle(), handle);
  EXPECT_TRUE(s.Connected());
  // The refused second call returns -1 but records no error, so LastError still describes the
  // connect that worked. A caller has to look at the return value here.
  EXPECT_EQ(s.LastError(), 0);
  // Closed, it may connect again (by host:port text this time).
  s.Close();
  EXPECT_EQ(s.Handle(), -1);
  EXPECT_FALSE(s.Connected());
  EXPECT_EQ(s.GetPeerAddress(), "");
  EXPECT_TRUE(s.ConnectHostPort("127.0.0.1:" + std::to_string(peer.Port()), 25));
  EXPECT_TRUE(s.Connected());
}

TEST_F(SocketTest, ConnectFailuresLeaveNoHandle) {
  // The server binds the port but never listens on it. That keeps other programs from taking the
  // port, so the refusal is certain, which a merely unused port number could not promise.
  PythonPeer refusing;
  ASSERT_TRUE(refusing.Start("refuse"));
  const std::string port = std::to_string(refusing.Port());
  struct Case {
    const char* host;
    const char* ip;
    bool ipv6Switch;
    int32_t result;
  } cases[] = {
      {"", "127.0.0.1", false, platform::kWsaConnRefused},
      {"nowhere.test", "", false, platform::kWsaHostNotFound},
      {"zero.test", "", false, platform::kWsaHostNotFound},
      {"", "0.0.0.0", false, platform::kWsaHostNotFound},
      {"", "", false, platform::kWsaHostNotFound},
      {"", "::", true, platform::kWsaHostNotFound},
      {"", "::1", false, platform::kWsaHostNotFound},  // IPv6 text without the switch
      {"", "junk", true, platform::kWsaHostNotFound},
  };
  for (const Case& c : cases) {
    // Set for each row before the connect, because it decides how the address text is read: "::1"
    // fails in the row with the switch off, and "::" fails with it on because it names no peer.
    SetSocketIPv6Switch(c.ipv6Switch);
    TCustomWinSocket s;
    SCOPED_TRACE(std::string(c.host) + "|" + c.ip);
    EXPECT_EQ(s.Connect(c.host, c.ip, refusing.Port()), c.result);
    EXPECT_EQ(s.LastError(), c.result);
    EXPECT_EQ(s.Handle(), -1);
    EXPECT_FALSE(s.Connected());
  }
  TCustomWinSocket text;
  EXPECT_FALSE(text.ConnectHostPort("127.0.0.1:" + port, 25));
  TCustomWinSocket local;
  // This socket is turned away with -1 both as the result and as LastError, unlike the rows above,
  // which give Winsock numbers. It also differs from a second connect on an open socket, where
  // LastError stays 0.
  local.localFamily = true;
  EXPECT_EQ(local.Connect("", "127.0.0.1", refusing.Port()), -1);
  EXPECT_EQ(local.LastError(), -1);
}

TEST_F(SocketTest, BlockingConnectToFullBacklogTimesOut) {
  PythonPeer full;
  ASSERT_TRUE(full.Start("full"));
  TCustomWinSocket s;
  s.timeout = 300;  // the connect runs out with the send time-out
  const auto start = Steady::now();
  EXPECT_EQ(s.Connect("", "127.0.0.1", full.Port()), platform::kWsaTimedOut);
  const int64_t took = MsSince(start);
  // The lower bound shows that the connect really waited and did not fail at once. It lies 50 ms
  // under the time-out to leave room for timer rounding.
  EXPECT_GE(took, 250);
  EXPECT_LT(took, 5000);  // over ten times the 300 ms, far under the default minute
  EXPECT_FALSE(s.Connected());
  EXPECT_EQ(s.Handle(), -1);
  EXPECT_EQ(s.LastError(), platform::kWsaTimedOut);
}

TEST_F(SocketTest, NonBlockingConnectUnderWayCountsAsSuccess) {
  PythonPeer full;
  ASSERT_TRUE(full.Start("full"));
  TCustomWinSocket s;
  // Must be set before Connect. A connect still in progress then returns 0 and sets Connected,
  // with kWsaWouldBlock in LastError as the only sign that the handshake is open, so a caller has
  // to wait for the socket to become writable before relying on it.
  s.blocking = false;
  EXPECT_EQ(s.Connect("", "127.0.0.1", full.Port()), 0);
  EXPECT_EQ(s.LastError(), platform::kWsaWouldBlock);
  EXPECT_TRUE(s.Connected());
  // Not yet writable: the handshake never completes.
  EXPECT_EQ(WaitSocketWritable(s.Handle(), 50), 0);
}

TEST_F(SocketTest, IPv6OnLoopback) {
  PythonPeer peer;
  ASSERT_TRUE(peer.Start("silent6"));
  // The server publishes port 0 when it cannot bind ::1, so a machine without IPv6 skips the test
  // instead of failing it.
  if (peer.Port() == 0) GTEST_SKIP() << "::1 is not available";
  SetSocketIPv6Switch(true);
  TCustomWinSocket s;
  ASSERT_EQ(s.Connect("", "::1", peer.Port()), 0);
  // Nobody set this flag on the socket: Connect sets it from the family it used.
  EXPECT_TRUE(s.ipv6);
  EXPECT_EQ(s.GetPeerAddress(), "::1");
  EXPECT_EQ(s.GetLocalAddress(), "::1");
  TCustomWinSocket bracketed;
  EXPECT_TRUE(bracketed.ConnectHostPort("[::1]:" + std::to_string(peer.Port()), 25));
  EXPECT_EQ(bracketed.GetPeerAddress(), "::1");
}

TEST_F(SocketTest, NamedHostFallsBackFromIPv6ToIPv4) {
  PythonPeer peer4;
  ASSERT_TRUE(peer4.Start("silent"));
  SetSocketIPv6Switch(true);
  SetIPv6HostResolverForTest(&DualLookup);
  // The name resolves to ::1, where nothing listens on the port; the second
  // attempt goes to its IPv4 address.
  TCustomWinSocket s;
  ASSERT_EQ(s.Connect("dual.test", "", peer4.Port()), 0);
  // The flag follows the attempt that succeeded, not the first one tried, so it tells the family
  // of the open handle.
  EXPECT_FALSE(s.ipv6);
  EXPECT_EQ(s.GetPeerAddress(), "127.0.0.1");
  // Without a host name there is no second attempt.
  TCustomWinSocket byText;
  // Only "not 0" is checked, because the error depends on the machine: with ::1 available the
  // connect is refused, without it the address cannot be reached at all.
  EXPECT_NE(byText.Connect("", "::1", peer4.Port()), 0);
  EXPECT_EQ(byText.Handle(), -1);
  // A name without an IPv6 address goes over IPv4 at once.
  SetIPv6HostResolverForTest(&NoIPv6Lookup);
  TCustomWinSocket noServers;
  EXPECT_EQ(noServers.Connect("dual.test", "", peer4.Port()), 0);
  EXPECT_FALSE(noServers.ipv6);
}

// ---- Datagrams -----------------------------------------------------------------

TEST_F(SocketTest, DatagramConnectOnlyStoresTheAddress) {
  PythonPeer refusing;  // nothing receives datagrams on this port
  ASSERT_TRUE(refusing.Start("refuse"));
  TCustomWinSocket s;
  s.datagram = true;
  EXPECT_EQ(s.Connect("", "127.0.0.1", refusing.Port()), 0);
  EXPECT_TRUE(s.Connected());
  EXPECT_EQ(s.GetPeerAddress(), "127.0.0.1");
  TCustomWinSocket unresolved;
  unresolved.datagram = true;
  // The name is still resolved at connect time, so a bad name is reported here and not at the
  // first send.
  EXPECT_EQ(unresolved.Connect("nowhere.test", "", 53), platform::kWsaHostNotFound);
  EXPECT_FALSE(unresolved.Connected());
}

TEST_F(SocketTest, DatagramExchangeRecordsTheSender) {
  PythonPeer echo;
  ASSERT_TRUE(echo.Start("udpecho"));
  TCustomWinSocket s;
  // Has to be set before Connect, which creates the handle and so needs to know which kind of
  // socket to make.
  s.datagram = true;
  s.timeout = 5000;
  ASSERT_EQ(s.Connect("", "127.0.0.1", echo.Port()), 0);
  ASSERT_TRUE(s.SendAll(std::string_view("ping")));
  std::string reply;
  ASSERT_TRUE(TPeerReader(s, size_t(1) << 30).ReceiveAvailable(reply));
  // The prefix is added by the server, so it proves that the text went out and came back.
  EXPECT_EQ(reply, "echo:ping");
  EXPECT_EQ(s.GetRemoteAddressText(), "127.0.0.1");
  // SendTo resolves its own peer; an unresolvable one sends nothing.
  EXPECT_EQ(s.SendTo("pong", 4, "peer.test", "", echo.Port()), 4);
  ASSERT_TRUE(TPeerReader(s, size_t(1) << 30).ReceiveAvailable(reply));
  EXPECT_EQ(reply, "echo:pong");
  // A peer that cannot be resolved gives 0 bytes sent, not a negative number, so a caller has to
  // compare the result with the length it passed, as in the 4 for "pong" above.
  EXPECT_EQ(s.SendTo("x", 1, "nowhere.test", "", echo.Port()), 0);
  EXPECT_EQ(s.SendTo("x", 1, "", "0.0.0.0", echo.Port()), 0);
}

// ---- Sending and receiving -------------------------------------------------------

TEST_F(SocketTest, SendAllUnconnectedIsTrueAndSendsNothing) {
  TCustomWinSocket s;
  // True here means only that no send failed. A caller that needs to know whether anything went
  // out must check Connected first.
  EXPECT_TRUE(s.SendAll(std::string_view("nothing goes out")));
  EXPECT_EQ(s.SendData("x", 1), 0);
  char buffer[8];
  EXPECT_EQ(TPeerReader(s, size_t(1) << 30).Receive(buffer, sizeof buffer), 0);
  EXPECT_EQ(s.SendData("x", -5), 0);
  EXPECT_FALSE(s.WaitForData(10));
  std::string text = "old";
  // The text is emptied even when the call fails, so a caller never sees the previous contents
  // again.
  EXPECT_FALSE(TPeerReader(s, size_t(1) << 30).ReceiveAvailable(text));
  EXPECT_EQ(text, "");
}

TEST_F(SocketTest, AcceptedHandleMakesAConnectedSocket) {
  // A listener made directly: the socket unit itself only connects.
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  // The bind was made with port 0, which lets the kernel pick a free one; this reads the chosen
  // port back into the same structure for the client to use.
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);

  TCustomWinSocket client;
  client.timeout = 2000;
  // One thread can connect first and accept afterwards, because the kernel completes the handshake
  // for a listening socket and queues the connection. This only works once listen has been called.
  ASSERT_EQ(client.Connect("", "127.0.0.1", ntohs(addr.sin_port)), 0);
  TCustomWinSocket acceptor;
  const int32_t accepted = acceptor.AcceptConnection(listener);
  ASSERT_NE(accepted, -1);
  {
    // A socket made from an accepted handle takes its time-out from the default in force at
    // construction. Two seconds keep a lost byte from holding the test for a minute, and the usual
    // value is put back straight after.
    SetDefaultSocketTimeout(2000);
    TCustomWinSocket server(accepted);
    SetDefaultSocketTimeout(60000);
    EXPECT_TRUE(server.Connected());
    EXPECT_EQ(server.Handle(), accepted);
    EXPECT_EQ(server.GetPeerAddress(), client.GetLocalAddress());
    const std::string request(100000, 'q');
    // Sending and receiving must overlap: 100000 bytes may not fit in the socket buffers, and
    // SendAll would then block with nobody reading. Until the join there are only EXPECTs, because
    // an ASSERT would return and destroy a thread that is still joinable, which ends the process.
    std::thread sender([&] { EXPECT_TRUE(client.SendAll(request)); });
    // One receive returns just the piece that has arrived, so the loop collects pieces until the
    // full length is there. An empty piece means the peer closed and ends it as well.
    std::string got, text;
    while (got.size() < request.size() && TPeerReader(server, size_t(1) << 30).ReceiveAvailable(text) && !text.empty()) got += text;
    sender.join();
    EXPECT_EQ(got, request);
    ASSERT_TRUE(server.SendAll(std::string_view("220 ready")));
    ASSERT_TRUE(TPeerReader(client, size_t(1) << 30).ReceiveAvailable(text));
    EXPECT_EQ(text, "220 ready");
  }  // the server's destructor closes the accepted handle
  std::string text = "old";
  EXPECT_TRUE(TPeerReader(client, size_t(1) << 30).ReceiveAvailable(text));
  EXPECT_EQ(text, "");
  // The listener was only lent to AcceptConnection, and no socket object owns it, so it is closed
  // by hand.
  close(listener);
}

TEST_F(SocketTest, GarbageAddressesFailCleanly) {
  // Random bytes (NULs included), odd brackets and overlong texts: every
  // connect fails with a Winsock number or -1 and leaves no handle.
  std::vector<std::string> texts = {"[", "]", "[]:25", "[::1", "::1]:x", ":", "::::::::::", "1.2.3.4.5",
                                    "%", "[fe80::1%]:25", std::string(5000, '9'), std::string("1.2\0.3", 6)};
  // The seed sets both content and length, so a failure can be repeated. Lengths run from 1 to 40
  // bytes: seed 39 gives 40, and seed 40 starts again at 1.
  for (unsigned seed = 0; seed < 150; ++seed) texts.push_back(testsupport::RandomBytes(1 + seed % 40, seed));
  for (bool ipv6Switch : {false, true}) {
    SetSocketIPv6Switch(ipv6Switch);
    for (const std::string& text : texts) {
      // Only texts that name no address: no traffic may leave loopback.
      std::string ip, host;
      int32_t port = 0;
      // Splits the text with the same fallback port as the ConnectHostPort call below, so the
      // address checked for the skip is the one that call would go to.
      ParseHostPort(text, 9, ip, host, port);
      uint32_t v4 = 0;
      platform::SocketAddress v6;
      if (platform::ParseIPv4Text(ip, v4) || platform::FillIPv6Numeric(v6, ip, 9, false)) continue;
      TCustomWinSocket s;
      s.timeout = 200;
      EXPECT_FALSE(s.ConnectHostPort(text, 9)) << testsupport::Hex(text);
      EXPECT_EQ(s.Handle(), -1);
      EXPECT_NE(s.LastError(), 0);
      platform::SocketAddress a;
      // The results are not checked: these two calls only have to get through the raw text, as
      // host and address for a peer and as address for a bind, without crashing.
      FillSocketAddress(text, text, 9, kSocketAddressConnect, ipv6Switch, a);
      FillSocketAddress("", text, 9, kSocketAddressBind, ipv6Switch, a);
    }
  }
  TCustomWinSocket s;
  EXPECT_EQ(s.AcceptConnection(-1), -1);
  // A bad handle gives -1, which keeps it apart from the 0 that the wait for writing returns when
  // its time runs out.
  EXPECT_EQ(WaitSocketReadable(-1, 10), -1);
}

TEST_F(SocketTest, PeerCloseDuringSendAllFails) {
  PythonPeer peer;
  ASSERT_TRUE(peer.Start("closeearly"));
  TCustomWinSocket s;
  s.timeout = 5000;
  ASSERT_EQ(s.Connect("", "127.0.0.1", peer.Port()), 0);
  // Far more than the socket buffers hold: the peer's close (a reset, since
  // it leaves data unread) stops the loop with an error, not a signal.
  const std::string big(32 << 20, 'x');
  const auto start = Steady::now();
  EXPECT_FALSE(s.SendAll(big));
  // Below the 5000 ms time-out on purpose: ending sooner shows that the peer's reset stopped the
  // send and not the time-out.
  EXPECT_LT(MsSince(start), 4000);
  EXPECT_TRUE(s.Connected());  // only Close clears the flag
}

TEST_F(SocketTest, ReceiveAvailableAfterPeerClose) {
  PythonPeer peer;
  ASSERT_TRUE(peer.Start("greetclose"));
  TCustomWinSocket s;
  s.timeout = 5000;
  ASSERT_EQ(s.Connect("", "127.0.0.1", peer.Port()), 0);
  // The five bytes may come in more than one piece, so they are gathered first; the receive after
  // the loop then has only the close left to see.
  std::string all, text;
  while (all.size() < 5 && TPeerReader(s, size_t(1) << 30).ReceiveAvailable(text) && !text.empty()) all += text;
  EXPECT_EQ(all, "hello");
  // Readable with nothing to read: the peer closed.
  text = "old";
  EXPECT_TRUE(TPeerReader(s, size_t(1) << 30).ReceiveAvailable(text));
  EXPECT_EQ(text, "");
}

TEST_F(SocketTest, ReceiveAvailableFromSilentPeerTimesOut) {
  PythonPeer peer;
  ASSERT_TRUE(peer.Start("silent"));
  TCustomWinSocket s;
  s.timeout = 100;
  ASSERT_EQ(s.Connect("", "127.0.0.1", peer.Port()), 0);
  std::string text = "old";
  const auto start = Steady::now();
  // A time-out gives false with an empty text, while a closed peer gives true with an empty text.
  // That pair is how a caller tells the two apart.
  EXPECT_FALSE(TPeerReader(s, size_t(1) << 30).ReceiveAvailable(text));
  EXPECT_EQ(text, "");
  EXPECT_GE(MsSince(start), 90);
  EXPECT_LT(MsSince(start), kWellUnderAMinuteMs);
  // The receive time-out bounds a plain receive as well.
  char buffer[16];
  // Receive alone returns 0 for a time-out, just as it does for an unconnected or aborted socket,
  // so the number does not tell why nothing came.
  EXPECT_EQ(TPeerReader(s, size_t(1) << 30).Receive(buffer, sizeof buffer), 0);
}

TEST_F(SocketTest, BandwidthLimitPacesOnTheClock) {
  PythonPeer peer;
  // The server reads exactly the 4000 bytes of the four sends and then reports its count, which
  // checks that pacing neither drops nor repeats data.
  ASSERT_TRUE(peer.Start("count", 4000));
  TCustomWinSocket s;
  s.timeout = 5000;
  ASSERT_EQ(s.Connect("", "127.0.0.1", peer.Port()), 0);
  // Pacing sleeps on this clock and costs no real time, while the socket's own time-outs still run
  // in real time. It is installed after the connect, so only the paced calls add to Slept.
  platform::FakeClock clock;
  platform::ScopedClock use(clock);
  s.SetBandwidthLimit(1000);
  const std::string chunk(1000, 'b');
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(s.SendAll(chunk));
  // 4000 bytes at 1000 per second: each send after the first waits for the
  // previous one's second.
  EXPECT_EQ(clock.Slept(), 3000 * 1000);
  std::string reply;
  std::string all;
  while (all.size() < 8 && TPeerReader(s, size_t(1) << 30).ReceiveAvailable(reply) && !reply.empty()) all += reply;
  EXPECT_EQ(all, "got 4000");
  // Receiving is paced too, on its own tick: a second receive of 8 bytes
  // waits 8 ms.
  const int64_t before = clock.Slept();
  char buffer[8];
  s.timeout = 50;
  // The peer keeps the connection open but has nothing more to say, so the receive below waits out
  // a real time-out. Applying the options again brings the new 50 ms to the handle that is already
  // open, in place of the 5 seconds it was connected with.
  s.ApplySocketOptions(s.Handle());
  TPeerReader(s, size_t(1) << 30).Receive(buffer, sizeof buffer);
  EXPECT_EQ(clock.Slept() - before, 8 * 1000);
  // A limit of 0 switches pacing off, so the next send must leave the total unchanged.
  s.SetBandwidthLimit(0);
  const int64_t unpaced = clock.Slept();
  ASSERT_TRUE(s.SendAll(chunk));
  EXPECT_EQ(clock.Slept(), unpaced);
}

// ---- TLS ---------------------------------------------------------------------------

struct FakeTLS {
  int32_t handle = -1;
  std::string written;
  int freed = 0;
};
FakeTLS gFakeTLS;

// These lambdas capture nothing, so all state travels through the pointer arguments. The first
// call records the handle and returns the context itself as the session, which is why the later
// calls can cast their pointer back to FakeTLS.
const TSocketTLSCalls kFakeTLSCalls = {
    [](void* context, int32_t handle) -> void* {
      static_cast<FakeTLS*>(context)->handle = handle;
      return context;
    },
    [](void*) -> int32_t { return 1; },
    [](void* tls, void* buffer, int32_t length, bool read) -> int32_t {
      // Reads report 0 bytes. Writes report the full length as taken, so SendAll has nothing left
      // to repeat and the text is stored just once.
      if (read) return 0;
      static_cast<FakeTLS*>(tls)->written.append(static_cast<const char*>(buffer), size_t(length));
      return length;
    },
    [](void*, int32_t) { return true; },
    [](void* tls) { ++static_cast<FakeTLS*>(tls)->freed; },
};

TEST_F(SocketTest, TLSGoesThroughTheInstalledCalls) {
  PythonPeer peer;
  ASSERT_TRUE(peer.Start("silent"));
  TCustomWinSocket s;
  ASSERT_EQ(s.Connect("", "127.0.0.1", peer.Port()), 0);
  // Until the TLS unit installs its calls, StartTLS fails.
  EXPECT_EQ(s.StartTLS(&gFakeTLS), 0);
  EXPECT_EQ(s.TLSHandle(), nullptr);
  // A table without its waitReadable call is treated like no table at all: StartTLS refuses it at
  // the start, before a session exists that would later need the missing call.
  TSocketTLSCalls partial = kFakeTLSCalls;
  partial.waitReadable = nullptr;
  SetSocketTLSCalls(&partial);
  EXPECT_EQ(s.StartTLS(&gFakeTLS), 0);

  SetSocketTLSCalls(&kFakeTLSCalls);
  // Clears the record after the two refused attempts, so the handle, the text and the count of
  // frees below come from the one successful start.
  gFakeTLS = FakeTLS{};
  ASSERT_EQ(s.StartTLS(&gFakeTLS), 1);
  EXPECT_EQ(gFakeTLS.handle, s.Handle());
  EXPECT_TRUE(s.SendAll(std::string_view("secret")));
  EXPECT_EQ(gFakeTLS.written, "secret");
  EXPECT_TRUE(s.WaitForData(0));  // asks the TLS layer, not the idle socket
  char buffer[4];
  EXPECT_EQ(TPeerReader(s, size_t(1) << 30).Receive(buffer, sizeof buffer), 0);
  // Close must release the session exactly once and forget it. The installed table is still needed
  // for that, so it is removed only afterwards.
  s.Close();
  EXPECT_EQ(gFakeTLS.freed, 1);
  EXPECT_EQ(s.TLSHandle(), nullptr);
  SetSocketTLSCalls(nullptr);
}

// ---- Another thread ------------------------------------------------------------------

TEST_F(SocketTest, AbortFromAnotherThreadEndsABlockedReceive) {
  PythonPeer peer;
  ASSERT_TRUE(peer.Start("silent"));
  TCustomWinSocket s;  // the default time-out: a minute
  ASSERT_EQ(s.Connect("", "127.0.0.1", peer.Port()), 0);
  // The pause lets the main thread enter its receive before the abort comes. The lambda holds the
  // socket by reference, so the thread must be joined before the socket goes away.
  std::thread aborter([&s] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    s.Abort();
  });
  const auto start = Steady::now();
  char buffer[16];
  EXPECT_EQ(TPeerReader(s, size_t(1) << 30).Receive(buffer, sizeof buffer), 0);
  EXPECT_LT(MsSince(start), kWellUnderAMinuteMs);
  aborter.join();
  // Aborted for good: no new connection.
  s.Close();
  // Close drops the handle but not the aborted state, so the connect is refused with -1, whereas a
  // socket that was only closed may connect again.
  EXPECT_EQ(s.Connect("", "127.0.0.1", peer.Port()), -1);
}

}  // namespace
