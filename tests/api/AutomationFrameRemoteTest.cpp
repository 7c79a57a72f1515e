// The remote mode against a real peer: a Python http.server that records
// the bytes of every request (request line, header lines in order, body,
// the connection it came on), reads each body with xmlrpc.client.loads and
// answers canned replies, over plain HTTP and over TLS (Python's ssl).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "EndlessReplyPeer.h"
#include "api/AutomationFrame.h"
#include "core/InstallKey.h"
#include "foundation/HTTPClientUnit.h"
#include "foundation/SSLUseUnit.h"
#include "platform/Registry.h"
#include "support/NetTestSupport.h"
#include "support/PythonPeer.h"
#include "support/TestSupport.h"

namespace {

using platform::ReplyKind;
using platform::Variant;
using platform::VarType;

// The recorder. argv: mode ("http" or "https"), the port file, the log
// file, then for https the certificate and key files. One line of JSON per
// request in the log. The reply depends on the member (the text after
// "->"):
//   Echo: the first parameter; One "1"; TrueText "True"; Big "256";
//   Empty ""; Abc "abc"; Typed a typed value; Create "7" (for a ProgID
//   ending in "Zero": "0"); Free and others ""; SetCookie "ok" with two
//   Set-Cookie lines; Status500 status 500; NoChain a fault document;
//   Short a Content-Length larger than the body (then the connection
//   closes); Away a 302 to the URL of its first parameter, or, at a path
//   beginning "/landed", "landed" with the cookie "sid=fromB".
constexpr const char* kRecorder = R"PY(
import http.server, json, ssl, sys, xmlrpc.client, os
mode, portfile, logfile = sys.argv[1], sys.argv[2], sys.argv[3]

def value(text, typed=False):
    inner = text if typed else xml_escape(text)
    return ('<?xml version="1.0"?><methodResponse><params><param><value>%s</value></param>'
            '</params></methodResponse>' % inner).encode('utf-8')

def xml_escape(t):
    return t.replace('&', '&amp;').replace('<', '&lt;').replace('>', '&gt;')

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    disable_nagle_algorithm = True
    def log_message(self, *a):
        pass
    def do_POST(self):
        n = int(self.headers.get('Content-Length', '0'))
        body = self.rfile.read(n)
        entry = {'line': self.requestline, 'headers': [[k, v] for k, v in self.headers.items()],
                 'body': body.decode('utf-8', 'replace'), 'peer': self.client_address[1]}
        try:
            params, method = xmlrpc.client.loads(body)
            entry['method'] = method
            entry['params'] = list(params)
        except Exception as e:
            entry['error'] = str(e)
            method, params = '', ()
        with open(logfile, 'a') as f:
            f.write(json.dumps(entry) + '\n')
        member = method.split('->', 1)[-1]
        status, extra, data = 200, [], b''
        if member == 'Echo':
            data = value(params[0] if params else '')
        elif member == 'One':
            data = value('1')
        elif member == 'TrueText':
            data = value('True')
        elif member == 'Big':
            data = value('256')
        elif member == 'Empty':
            data = value('')
        elif member == 'Abc':
            data = value('abc')
        elif member == 'Typed':
            data = value('<string>abc</string>', typed=True)
        elif member == 'Create':
            data = value('0' if params and params[0].endswith('Zero') else '7')
        elif member == 'SetCookie':
            extra = [('Set-Cookie', 'sid=abc'), ('Set-Cookie', 'x=1')]
            data = value('ok')
        elif member == 'Away' and self.path.startswith('/landed'):
            extra = [('Set-Cookie', 'sid=fromB')]
            data = value('landed')
        elif member == 'Away':
            status, extra = 302, [('Location', params[0])]
        elif member == 'Status500':
            status, data = 500, value('1')
        elif member == 'NoChain':
            data = b'<methodResponse><fault><value>1</value></fault></methodResponse>'
        elif member == 'Short':
            self.send_response(200)
            self.send_header('Content-Length', '100')
            self.end_headers()
            self.wfile.write(value('1')[:20])
            self.wfile.flush()
            self.close_connection = True
            return
        else:
            data = value('')
        self.send_response(status)
        self.send_header('Content-Type', 'text/xml')
        self.send_header('Content-Length', str(len(data)))
        for k, v in extra:
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(data)

server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
if mode == 'https':
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(sys.argv[4], sys.argv[5])
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
with open(portfile + '.tmp', 'w') as f:
    f.write(str(server.server_address[1]))
os.rename(portfile + '.tmp', portfile)
server.serve_forever()
)PY";

// One recorded request.
struct Recorded {
  std::string line;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int peer = 0;
  std::string method;
  std::vector<std::string> params;
  std::string error;
};

// Reads the log through Python's json (the test keeps no JSON parser of
// its own): one record per line as tab-separated fields.
std::vector<Recorded> ReadLog(const std::string& logFile) {
  static const char* kDump = R"PY(
import json, sys
for line in open(sys.argv[1]):
    e = json.loads(line)
    enc = lambda s: s.encode('utf-8').hex()
    fields = [enc(e['line']), str(e['peer']), enc(e['body']), enc(e.get('method', '')), enc(e.get('error', '')),
              ','.join(enc(k) + ':' + enc(v) for k, v in e['headers']),
              ','.join(enc(str(p)) for p in e.get('params', []))]
    print('\t'.join(fields))
)PY";
  testsupport::TempDir dir("tolvane-dump");
  dir.Put("dump.py", kDump);
  std::string out;
  EXPECT_EQ(testsupport::RunProgram({"/usr/bin/python3", dir.Lx("dump.py"), logFile}, out), 0) << out;
  auto unhex = [](const std::string& h) {
    std::string s;
    for (size_t i = 0; i + 1 < h.size(); i += 2) s.push_back(char(std::stoi(h.substr(i, 2), nullptr, 16)));
    return s;
  };
  auto split = [](const std::string& s, char c) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(s);
    while (std::getline(in, part, c)) parts.push_back(part);
    if (!s.empty() && s.back() == c) parts.push_back("");
    return parts;
  };
  std::vector<Recorded> records;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    const std::vector<std::string> f = split(line, '\t');
    if (f.size() < 5) continue;
    Recorded r;
    r.line = unhex(f[0]);
    r.peer = std::stoi(f[1]);
    r.body = unhex(f[2]);
    r.method = unhex(f[3]);
    r.error = unhex(f[4]);
    if (f.size() > 5 && !f[5].empty())
      for (const std::string& h : split(f[5], ',')) {
        const size_t colon = h.find(':');
        r.headers.emplace_back(unhex(h.substr(0, colon)), unhex(h.substr(colon + 1)));
      }
    if (f.size() > 6 && !f[6].empty())
      for (const std::string& p : split(f[6], ',')) r.params.push_back(unhex(p));
    records.push_back(r);
  }
  return records;
}

class Recorder {
public:
  bool Start(bool tls = false) {
    std::vector<std::string> args = {tls ? "https" : "http", log_.Lx("log")};
    if (tls) {
      std::string out;
      // Self-signed for the peer's address, so it can serve as its own CA.
      if (testsupport::RunProgram({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj",
                                   "/CN=localhost", "-addext", "subjectAltName=IP:127.0.0.1", "-days", "1",
                                   "-keyout", log_.Lx("key.pem"), "-out", log_.Lx("cert.pem")},
                                  out) != 0)
        return false;
      args.push_back(log_.Lx("cert.pem"));
      args.push_back(log_.Lx("key.pem"));
    }
    return peer_.Start(args);
  }
  int Port() const { return peer_.Port(); }
  std::string URL(const std::string& path = "") const {
    return "http://127.0.0.1:" + std::to_string(Port()) + path;
  }
  std::vector<Recorded> Log() const { return ReadLog(log_.Lx("log")); }
  // The certificate of a TLS peer (PEM file).
  std::string CertFile() const { return log_.Lx("cert.pem"); }

private:
  testsupport::TempDir log_{"tolvane-rpclog"};
  testsupport::PythonPeer peer_{kRecorder};
};

platform::RefPtr<TTokenObject> NewToken(const std::string& url) {
  auto token = platform::RefPtr<TTokenObject>::Adopt(static_cast<TTokenObject*>(CreateTokenObject()));
  token->SetURL(url);
  return token;
}

// An administration object of the tests: any ProgID.
const platform::InterfaceInfo kRemoteProbeInfo{
    "IProbeObject", platform::MakeGuid("{0D5C2D0E-4A57-4C2B-9E36-3B1F7C8A9D11}"), nullptr, {}};
class TRemoteProbeObject final : public TAdminObject {
public:
  explicit TRemoteProbeObject(const char* progId) : TAdminObject(kRemoteProbeInfo, progId) {}

protected:
  void InvokeMember(const platform::MemberInfo&, std::span<Variant>, Variant&) override {}
};
platform::RefPtr<TRemoteProbeObject> NewProbe(const char* progId = "TolvaneServer.ProbeObject") {
  return platform::RefPtr<TRemoteProbeObject>::Adopt(new TRemoteProbeObject(progId));
}

// Replies are quick here; a failing case must not wait 30 s.
class AutomationFrameRemote : public ::testing::Test {
protected:
  void SetUp() override { SetHTTPWaitForTest(3000); }
  void TearDown() override {
    SetHTTPWaitForTest(0);
    SetHTTPDefaultLimitsForTest(0, 0);
    SetClientTrust({});
  }
};

TEST_F(AutomationFrameRemote, WireBytesOfACall) {
  Recorder peer;
  ASSERT_TRUE(peer.Start());
  auto token = NewToken("127.0.0.1:" + std::to_string(peer.Port()));
  const Variant args[] = {Variant::String(u"C:\\Server\\"), Variant::String(u"<a&'b\">\u00e9"), Variant::String(u""),
                          Variant::Int(-7), Variant::Bool(true)};
  EXPECT_EQ(token->CallRemoteMethod(17, "Echo", args), "C:\\Server\\");
  // After a reply with cookies, every later request carries them.
  EXPECT_EQ(token->CallRemoteMethod(17, "SetCookie", {}), "ok");
  EXPECT_EQ(token->Cookie(), "sid=abc; x=1; ");
  EXPECT_EQ(token->CallRemoteMethod(0, "Empty", {}), "");

  const std::vector<Recorded> log = peer.Log();
  ASSERT_EQ(log.size(), 3u);
  const Recorded& r = log[0];
  // A bare host with a port: plain HTTP at "/rpc/".
  EXPECT_EQ(r.line, "POST /rpc/ HTTP/1.1");
  using H = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(r.headers, (H{{"Host", "127.0.0.1"},
                          {"Connection", "keep-alive"},
                          {"Content-Length", std::to_string(r.body.size())},
                          {"Content-Type", "text/xml"}}));
  EXPECT_EQ(r.body,
            "<methodCall><methodName>17-&gt;Echo</methodName><params><param><value>C:\\Server\\</value></param><param>"
            "<value>&lt;a&amp;&apos;b&quot;&gt;\xC3\xA9</value></param><param><value/></param><param><value>-7</value>"
            "</param><param><value>True</value></param></params></methodCall>");
  // What an XML-RPC reader makes of it.
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.method, "17->Echo");
  EXPECT_EQ(r.params, (std::vector<std::string>{"C:\\Server\\", "<a&'b\">\u00e9", "", "-7", "True"}));
  EXPECT_EQ(log[1].method, "17->SetCookie");
  EXPECT_EQ(log[1].params.size(), 0u);
  EXPECT_EQ(log[2].headers.back(), (std::pair<std::string, std::string>{"Cookie", "sid=abc; x=1; "}));
  EXPECT_EQ(log[2].headers.size(), 5u);
  // One connection for all of them.
  EXPECT_EQ(log[1].peer, log[0].peer);
  EXPECT_EQ(log[2].peer, log[0].peer);
}

TEST_F(AutomationFrameRemote, URLFormsAndCredentials) {
  Recorder peer;
  ASSERT_TRUE(peer.Start());
  const std::string port = std::to_string(peer.Port());
  const std::pair<std::string, std::string> cases[] = {
      {"http://127.0.0.1:" + port, "POST /rpc/ HTTP/1.1"},
      {"http://127.0.0.1:" + port + "/", "POST / HTTP/1.1"},
      {"http://127.0.0.1:" + port + "/x/api", "POST /x/api HTTP/1.1"},
      {"http://admin:s3cret@127.0.0.1:" + port, "POST /rpc/ HTTP/1.1"},
  };
  auto token = NewToken("");
  for (const auto& [url, line] : cases) {
    // Setting the URL redirects the next call without a new token.
    token->SetURL(url);
    EXPECT_EQ(token->CallRemoteMethod(1, "One", {}), "1") << url;
  }
  const std::vector<Recorded> log = peer.Log();
  ASSERT_EQ(log.size(), std::size(cases));
  for (size_t i = 0; i < log.size(); ++i) EXPECT_EQ(log[i].line, cases[i].second);
  // Credentials of the URL: Basic, after the extra header lines.
  EXPECT_EQ(log[3].headers.back(), (std::pair<std::string, std::string>{"Authorization", "Basic YWRtaW46czNjcmV0"}));
  for (size_t i = 0; i < 3; ++i)
    for (const auto& h : log[i].headers) EXPECT_NE(h.first, "Authorization");
}

TEST_F(AutomationFrameRemote, RepliesThroughEachKind) {
  Recorder peer;
  ASSERT_TRUE(peer.Start());
  auto token = NewToken(peer.URL());
  auto probe = NewProbe();
  ASSERT_TRUE(probe->BindToken(token->Handle()));
  EXPECT_EQ(probe->RemoteHandle(), 7);

  struct Case {
    const char* member;
    ReplyKind kind;
    bool fails;
    int32_t value;  // Booleans -1 / 0
  };
  const Case cases[] = {
      {"One", ReplyKind::BoolInt, false, -1},      {"One", ReplyKind::BoolBool, false, -1},
      {"TrueText", ReplyKind::BoolInt, false, -1}, {"TrueText", ReplyKind::BoolBool, false, -1},
      {"Big", ReplyKind::BoolInt, false, 0},       {"Big", ReplyKind::BoolBool, false, -1},
      {"Big", ReplyKind::Integer, false, 256},     {"Empty", ReplyKind::BoolInt, true, 0},
      {"Empty", ReplyKind::BoolBool, true, 0},     {"Empty", ReplyKind::Integer, true, 0},
      {"Abc", ReplyKind::Integer, true, 0},        {"Typed", ReplyKind::BoolInt, true, 0},
      {"Empty", ReplyKind::None, false, 0},        {"Status500", ReplyKind::BoolInt, true, 0},
      {"NoChain", ReplyKind::BoolBool, true, 0},   {"Short", ReplyKind::BoolInt, true, 0},
      {"One", ReplyKind::BoolInt, false, -1},  // reconnects after the peer closed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.member) + " " + std::to_string(int(c.kind)));
    const platform::MemberInfo member{.name = c.member, .remoteName = c.member, .reply = c.kind};
    try {
      const Variant v = probe->CallRemoteMember(member, {});
      EXPECT_FALSE(c.fails);
      EXPECT_EQ(v.intValue(), c.value);
    } catch (const platform::AutomationError& e) {
      EXPECT_TRUE(c.fails) << e.what();
      EXPECT_EQ(e.code(), platform::E_UNEXPECTED);
    }
  }
  // Text replies: a typed value and a failure are empty strings.
  const platform::MemberInfo abc{.name = "Abc", .remoteName = "Abc", .reply = ReplyKind::Text};
  EXPECT_EQ(probe->CallRemoteMember(abc, {}).stringValue(), u"abc");
  const platform::MemberInfo typed{.name = "Typed", .remoteName = "Typed", .reply = ReplyKind::Text};
  EXPECT_EQ(probe->CallRemoteMember(typed, {}).stringValue(), u"");
  // LastErr when bound asks the remote server; an empty reply is no number.
  EXPECT_THROW(probe->LastErr(), platform::AutomationError);

  // Every call went to the remote handle 7 under the member's remote name.
  const std::vector<Recorded> log = peer.Log();
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log[0].method, "0->Create");
  EXPECT_EQ(log[0].params, (std::vector<std::string>{"TolvaneServer.ProbeObject"}));
  EXPECT_EQ(log[1].method, "7->One");
  EXPECT_EQ(log.back().method, "7->LastErr");
}

TEST_F(AutomationFrameRemote, FailedPeersGiveEmptyReplies) {
  // Nobody listens: an empty reply at once, nothing raised.
  auto token = NewToken("127.0.0.1:" + std::to_string(testsupport::FreePort()));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(token->CallRemoteMethod(1, "One", {}), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // A peer that accepts and never answers: empty after the (shortened) wait.
  testsupport::Listener silent;
  SetHTTPWaitForTest(200);
  token->SetURL("127.0.0.1:" + std::to_string(silent.port));
  EXPECT_EQ(token->CallRemoteMethod(1, "One", {}), "");
  // A URL the client refuses (a control character) sends nothing.
  token->SetURL("127.0.0.1:1/\x01");
  EXPECT_EQ(token->CallRemoteMethod(1, "One", {}), "");
}

// "https://" checks the server by default: its certificate is in no
// store the client trusts until the installation's registry key names it
// (CAFile); then the calls go over one kept connection.
TEST_F(AutomationFrameRemote, HTTPSVerifiesTheServerByDefault) {
  if (!HTTPClientTLSAvailable()) GTEST_FAIL() << "TLS is not available";
  Recorder peer;
  ASSERT_TRUE(peer.Start(true));
  testsupport::TempDir registry("tolvane-remote-reg");
  testsupport::ScopedEnv root("TOLVANE_REGISTRY", registry.path());
  testsupport::ScopedEnv caFile(kServerTrustCAFileEnv, nullptr);
  testsupport::ScopedEnv verify(kServerTrustVerifyEnv, nullptr);
  const std::string url = "https://127.0.0.1:" + std::to_string(peer.Port());
  EXPECT_EQ(NewToken(url)->CallRemoteMethod(3, "One", {}), "");  // the peer logs no request of it (below)
  ASSERT_EQ(platform::RegSetString(kInstallDirKey, kServerTrustCAFileValue, peer.CertFile()),
            platform::RegStatus::Ok);
  auto token = NewToken(url);
  EXPECT_EQ(token->CallRemoteMethod(3, "One", {}), "1");
  const Variant arg = Variant::String(u"x");
  EXPECT_EQ(token->CallRemoteMethod(3, "Echo", std::span<const Variant>(&arg, 1)), "x");
  const std::vector<Recorded> log = peer.Log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].line, "POST /rpc/ HTTP/1.1");
  EXPECT_EQ(log[0].method, "3->One");
  EXPECT_EQ(log[1].peer, log[0].peer);
}

// With the system's client trust naming a CA the remote mode checks its
// server: a certificate the trust does not vouch for gets no call at all.
TEST_F(AutomationFrameRemote, HTTPSVerifiesWithTheClientTrust) {
  if (!HTTPClientTLSAvailable()) GTEST_FAIL() << "TLS is not available";
  Recorder peer;
  ASSERT_TRUE(peer.Start(true));
  testsupport::TempDir emptyFolder("tolvane-noca");
  const std::string url = "https://127.0.0.1:" + std::to_string(peer.Port());
  SetClientTrust({"", emptyFolder.path()});
  const std::string refused = NewToken(url)->CallRemoteMethod(3, "One", {});
  SetClientTrust({peer.CertFile(), ""});
  const std::string trusted = NewToken(url)->CallRemoteMethod(3, "One", {});
  SetClientTrust({});
  EXPECT_EQ(refused, "");
  EXPECT_EQ(trusted, "1");
  const std::vector<Recorded> log = peer.Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].method, "3->One");
}

// The session cookie is the client's to send: only to the origin that set
// it. A server that sends the call elsewhere (another port) gets its answer
// through, but neither the cookie goes there nor the other's cookie back.
TEST_F(AutomationFrameRemote, SessionCookieStaysWithItsOrigin) {
  Recorder a, b;
  ASSERT_TRUE(a.Start());
  ASSERT_TRUE(b.Start());
  auto token = NewToken(a.URL());
  EXPECT_EQ(token->CallRemoteMethod(1, "SetCookie", {}), "ok");
  const Variant away = Variant::Utf8(b.URL("/landed/"));
  EXPECT_EQ(token->CallRemoteMethod(1, "Away", std::span<const Variant>(&away, 1)), "landed");
  EXPECT_EQ(token->CallRemoteMethod(1, "One", {}), "1");
  EXPECT_EQ(token->CallRemoteMethod(1, "SetCookie", {}), "ok");
  EXPECT_EQ(token->CallRemoteMethod(1, "One", {}), "1");

  auto cookieOf = [](const Recorded& r) {
    for (const auto& [name, value] : r.headers)
      if (name == "Cookie") return value;
    return std::string("none");
  };
  const std::vector<Recorded> atA = a.Log();
  const std::vector<Recorded> atB = b.Log();
  ASSERT_EQ(atA.size(), 5u);
  ASSERT_EQ(atB.size(), 1u);
  EXPECT_EQ(atB[0].line, "POST /landed/ HTTP/1.1");
  EXPECT_EQ(cookieOf(atB[0]), "none");
  EXPECT_EQ(cookieOf(atA[1]), "sid=abc; x=1; ");  // the call that went on to B
  EXPECT_EQ(cookieOf(atA[2]), "none");            // B's cookie is B's
  EXPECT_EQ(cookieOf(atA[4]), "sid=abc; x=1; ");
}

// Every remote call has the client's default bounds: a peer that drips its
// reply for ever, or floods it, is cut off (the defaults are shortened here,
// far above what the recorder's replies take).
TEST_F(AutomationFrameRemote, EndlessRepliesEndAtTheDefaultBounds) {
  testsupport::TempDir watched("tolvane-endless");
  SetHTTPDefaultLimitsForTest(1000, 100000);
  using Peer = upgradetest::EndlessReplyPeer;
  for (Peer::Kind kind : {Peer::Kind::Drip, Peer::Kind::Flood}) {
    SCOPED_TRACE(kind == Peer::Kind::Drip ? "drip" : "flood");
    Peer peer(kind, watched.path());
    ASSERT_NE(peer.Port(), 0);
    EXPECT_EQ(NewToken("127.0.0.1:" + std::to_string(peer.Port()))->CallRemoteMethod(1, "One", {}), "");
    peer.Wait();
    EXPECT_TRUE(peer.cutOff) << peer.sent;  // the client went, not the peer after its 20 s
    EXPECT_EQ(peer.request.rfind("POST /rpc/ HTTP/1.1\r\n", 0), 0u);
  }
  Recorder recorder;
  ASSERT_TRUE(recorder.Start());
  EXPECT_EQ(NewToken(recorder.URL())->CallRemoteMethod(1, "One", {}), "1");
  SetHTTPDefaultLimitsForTest(0, 0);
}

TEST_F(AutomationFrameRemote, BindingAndUnbinding) {
  Recorder peer;
  ASSERT_TRUE(peer.Start());
  auto token = NewToken(peer.URL());
  const int32_t handle = token->Handle();
  {
    auto probe = NewProbe();
    ASSERT_TRUE(probe->BindToken(handle));
    EXPECT_EQ(probe->TokenHandle(), handle);
    EXPECT_EQ(token->Counter(), 1);
    // Binding again to the same token: "Free" for the old twin, "Create"
    // again.
    ASSERT_TRUE(probe->BindToken(handle));
    EXPECT_EQ(token->Counter(), 1);
    // A second object on the same token.
    auto other = NewProbe();
    ASSERT_TRUE(other->BindToken(handle));
    EXPECT_EQ(token->Counter(), 2);
    // A handle naming no token: the old binding is released, nothing bound.
    EXPECT_FALSE(other->BindToken(handle + 100000));
    EXPECT_EQ(token->Counter(), 1);
    EXPECT_EQ(other->TokenHandle(), 0);
    EXPECT_EQ(other->RemoteHandle(), 0);
    // A remote "Create" answering 0: unbound, the counter back.
    auto zero = NewProbe("TolvaneServer.Zero");
    EXPECT_FALSE(zero->BindToken(handle));
    EXPECT_EQ(token->Counter(), 1);
    EXPECT_EQ(zero->TokenHandle(), 0);
  }  // the bound probe's destruction unbinds
  EXPECT_EQ(token->Counter(), 0);
  // The bound object held a reference: the token outlives the script's.
  {
    auto probe = NewProbe();
    ASSERT_TRUE(probe->BindToken(handle));
    token.Reset();
    EXPECT_TRUE(TTokenObject::FromHandle(handle));
    EXPECT_EQ(probe->CallRemote("One", {}), "1");
  }
  EXPECT_FALSE(TTokenObject::FromHandle(handle));

  std::vector<std::string> methods;
  for (const Recorded& r : peer.Log()) methods.push_back(r.method);
  EXPECT_EQ(methods, (std::vector<std::string>{"0->Create", "7->Free", "0->Create", "0->Create", "7->Free",
                                               "0->Create", "7->Free", "0->Create", "7->One", "7->Free"}));
}

TEST_F(AutomationFrameRemote, CallsThroughOneTokenAreSerialised) {
  Recorder peer;
  ASSERT_TRUE(peer.Start());
  auto token = NewToken(peer.URL());
  constexpr int kThreads = 4, kCalls = 15;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        const std::string text = "t" + std::to_string(t) + "-" + std::to_string(i);
        const Variant arg = Variant::Utf8(text);
        if (token->CallRemoteMethod(t, "Echo", std::span<const Variant>(&arg, 1)) != text) ++wrong;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  const std::vector<Recorded> log = peer.Log();
  ASSERT_EQ(log.size(), size_t(kThreads * kCalls));
  // One connection: the calls took turns on it.
  for (const Recorded& r : log) EXPECT_EQ(r.peer, log[0].peer);
}

}  // namespace
