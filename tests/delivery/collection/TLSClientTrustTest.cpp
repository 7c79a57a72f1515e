// Every TLS client of the library against one TLS peer on 127.0.0.1 (a
// Python server with certificates the suite makes): https, the BEEP TLS
// profile (through tolvane-beep), POP3 and IMAP with TLS from the connect
// and after STLS / STARTTLS, the migration check and ldaps, each under the
// server trust's cases (nothing named, the right CA, another CA, a
// certificate for another name, verification turned off). A server that
// does not verify gets no credential and is logged; then POP3 and IMAP
// against a server that sends plain text right after its go-ahead to TLS.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/InstallKey.h"
#include "core/LDAPUnit.h"
#include "delivery/DeliveryTestSupport.h"
#include "delivery/collection/AccountMigration.h"
#include "delivery/collection/CollectorTestSupport.h"
#include "delivery/collection/IMAPClient.h"
#include "delivery/collection/POP3Client.h"
#include "foundation/Base64.h"
#include "foundation/HTTPClientUnit.h"
#include "foundation/SSLUseUnit.h"
#include "platform/Registry.h"
#include "support/PythonPeer.h"
#include "support/TestSupport.h"
#include "support/ToolSupport.h"

namespace {

constexpr char kTrustUser[] = "joe";
constexpr char kTrustPassword[] = "TrustPw-5";

// The peer: one port, the protocol and the certificate of each connection
// read from the scenario file at its start. Every byte it receives (after
// TLS, decrypted) goes to the log, "[tls]" where a handshake went through;
// a BEEP call is logged decoded. Scenario keys:
//   proto   https, pop3s / imaps (TLS from the connect), pop3 / imap (STLS
//           and STARTTLS offered), beep (the TLS profile), ldaps
//   cert    the certificate and key of the TLS (files <cert>.pem, .key)
//   inject  text sent in the same write as the go-ahead to start TLS
const std::string kTrustPeerScript = std::string(R"PY(
import base64, json, os, socket, ssl, sys, threading
scenario_path, portfile, log_path, certs = sys.argv[1:5]
lock = threading.Lock()

def log(data):
    with lock, open(log_path, "ab") as f:
        f.write(data)

class Chan:
    def __init__(self, sock, sc):
        self.sock, self.sc, self.buf, self.tls = sock, sc, b"", False
    def wrap(self):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        name = certs + "/" + self.sc.get("cert", "good")
        ctx.load_cert_chain(name + ".pem", name + ".key")
        # The handshake asked for by name: a wrap of a socket the client has
        # already reset would come back without one.
        self.sock = ctx.wrap_socket(self.sock, server_side=True, do_handshake_on_connect=False)
        self.sock.do_handshake()
        self.tls = True
        log(b"[tls]\n")
    def recv(self):
        d = self.sock.recv(65536)
        log(d)
        return d
    def line(self):
        while b"\n" not in self.buf:
            d = self.recv()
            if not d:
                return None
            self.buf += d
        l, self.buf = self.buf.split(b"\n", 1)
        return l.rstrip(b"\r")
    def send(self, data):
        self.sock.sendall(data)
    def go_ahead(self, answer):
        self.send(answer + self.sc.get("inject", "").encode("latin-1"))
        self.wrap()

def https(c):
    c.wrap()
    head = b""
    while b"\r\n\r\n" not in head:
        d = c.recv()
        if not d:
            return
        head += d
    c.send(b"HTTP/1.1 200 OK\r\nContent-Length: 7\r\nConnection: close\r\n\r\nGENUINE")

def pop3(c):
    c.send(b"+OK ready\r\n")
    while True:
        l = c.line()
        if l is None:
            return
        w = l.split(b" ")[0].upper()
        if w == b"CAPA":
            c.send(b"+OK\r\nUSER\r\n" + (b"" if c.tls else b"STLS\r\n") + b".\r\n")
        elif w == b"STLS":
            c.go_ahead(b"+OK begin TLS\r\n")
        elif w in (b"USER", b"PASS"):
            c.send(b"+OK\r\n")
        elif w == b"QUIT":
            c.send(b"+OK bye\r\n")
            return
        else:
            c.send(b"-ERR unknown\r\n")

def imap(c):
    c.send(b"* OK ready\r\n")
    while True:
        l = c.line()
        if l is None:
            return
        tag, _, rest = l.partition(b" ")
        w = rest.split(b" ")[0].upper()
        done = tag + b" OK done\r\n"
        if w == b"CAPABILITY":
            c.send(b"* CAPABILITY IMAP4rev1" + (b"" if c.tls else b" STARTTLS") + b"\r\n" + done)
        elif w == b"STARTTLS":
            c.go_ahead(done)
        elif w == b"LOGIN":
            c.send(done)
        elif w == b"LOGOUT":
            c.send(b"* BYE\r\n" + done)
            return
        else:
            c.send(tag + b" BAD unknown\r\n")

def frame(kw, payload, ctype=b"application/beep+xml"):
    payload = b"Content-Type: " + ctype + b"\r\n\r\n" + payload
    return b"%s 0 0 . 0 %d\r\n" % (kw, len(payload)) + payload + b"END\r\n"

def read_frame(c):
    l = c.line()
    if l is None:
        return None
    size = int(l.split(b" ")[5])
    while len(c.buf) < size + 5:
        d = c.recv()
        if not d:
            return None
        c.buf += d
    payload, c.buf = c.buf[:size], c.buf[size + 5:]
    return payload

def beep(c):
    c.send(frame(b"RPY", b'<greeting><profile uri="http://iana.org/beep/TLS" /></greeting>\r\n'))
    if read_frame(c) is None:
        return
    while True:
        p = read_frame(c)
        if p is None:
            return
        if b"<start" in p:
            c.go_ahead(frame(b"RPY", b"<proceed />\r\n"))
            c.send(frame(b"RPY", b"<greeting />\r\n"))
            if read_frame(c) is None:
                return
            continue
        body = p.split(b"\r\n\r\n", 1)[1][:-2]
        log(b"[call] " + b"|".join(base64.b64decode(f) for f in body.split(b";")) + b"\n")
        c.send(frame(b"RPY", b"GENUINE\r\n", b"application/tolvane-calendar"))

def ldaps(c):
    c.wrap()
    while True:
        d = c.recv()
        if not d or len(d) < 6 or d[0] != 0x30:
            return
        i = 2 if d[1] < 0x80 else 2 + (d[1] & 0x7F)
        n = d[i + 1]
        mid, op = d[i + 2:i + 2 + n], d[i + 2 + n]
        if op != 0x60:
            return
        c.send(bytes([0x30, 2 + n + 9, 0x02, n]) + mid + bytes([0x61, 7, 0x0A, 1, 0, 4, 0, 4, 0]))

def serve(conn):
    sc = json.load(open(scenario_path))
    {"https": https, "pop3": pop3, "imap": imap, "beep": beep, "ldaps": ldaps,
     "pop3s": lambda c: (c.wrap(), pop3(c)), "imaps": lambda c: (c.wrap(), imap(c))}[sc["proto"]](Chan(conn, sc))
)PY") + testsupport::kPeerServeLoop;

// The certificates, made once: a CA, a second CA that signed nothing the
// peer shows, the peer's certificate for 127.0.0.1 and one of the CA's for
// impostor.test only.
struct TTrustPeer {
  testsupport::TempDir dir{"tolvane-tls-trust"};
  testsupport::PythonPeer peer{kTrustPeerScript};
  std::string error;

  TTrustPeer() {
    dir.Put("good.cnf", "subjectAltName=IP:127.0.0.1\n");
    dir.Put("impostor.cnf", "subjectAltName=DNS:impostor.test\n");
    if (!MakeCA("ca", "Trust Test CA") || !MakeCA("otherca", "Another Trust Test CA") || !MakeCert("good") ||
        !MakeCert("impostor"))
      return;
    dir.Put("scenario.json", R"({"proto": "https"})");
    if (!peer.Start({dir.Lx("scenario.json"), dir.Lx("peer.log"), dir.path()})) error = "the TLS peer did not start";
  }
  bool Run(const std::vector<std::string>& argv) {
    std::string output;
    if (testsupport::RunProgram(argv, output, 30000) == 0) return true;
    error = "openssl failed: " + output;
    return false;
  }
  bool MakeKey(const std::string& name) {
    return Run({testsupport::kOpenSSL, "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out",
                dir.Lx(name + ".key")});
  }
  bool MakeCA(const std::string& name, const std::string& cn) {
    return MakeKey(name) && Run({testsupport::kOpenSSL, "req", "-x509", "-new", "-key", dir.Lx(name + ".key"), "-out",
                                 dir.Lx(name + ".pem"), "-days", "2", "-subj", "/CN=" + cn});
  }
  bool MakeCert(const std::string& name) {
    return MakeKey(name) &&
           Run({testsupport::kOpenSSL, "req", "-new", "-key", dir.Lx(name + ".key"), "-out", dir.Lx(name + ".csr"),
                "-subj", "/CN=" + name + ".test"}) &&
           Run({testsupport::kOpenSSL, "x509", "-req", "-in", dir.Lx(name + ".csr"), "-CA", dir.Lx("ca.pem"),
                "-CAkey", dir.Lx("ca.key"), "-set_serial", std::to_string(3000 + name.size()), "-days", "2",
                "-extfile", dir.Lx(name + ".cnf"), "-out", dir.Lx(name + ".pem")});
  }
};
TTrustPeer* g_trustPeer = nullptr;

// The clients, each run once against the peer with the protocol it speaks.
enum class TClient { Https, Beep, Pop3FromConnect, Pop3Stls, ImapFromConnect, ImapStarttls, Migration, Ldaps };
struct TClientRow {
  const char* name;
  TClient client;
  const char* proto;
};
constexpr TClientRow kClients[] = {
    {"https", TClient::Https, "https"},
    {"BEEP TLS profile", TClient::Beep, "beep"},
    {"POP3, TLS from the connect", TClient::Pop3FromConnect, "pop3s"},
    {"POP3 with STLS", TClient::Pop3Stls, "pop3"},
    {"IMAP, TLS from the connect", TClient::ImapFromConnect, "imaps"},
    {"IMAP with STARTTLS", TClient::ImapStarttls, "imap"},
    {"migration check (POP3, STLS)", TClient::Migration, "pop3"},
    {"ldaps", TClient::Ldaps, "ldaps"},
};

// The trust cases. Settings come from the environment, one from the
// installation's registry key.
struct TTrustRow {
  const char* name;
  const char* cert;          // the peer's certificate
  const char* caFileEnv;     // TOLVANE_CA_FILE (a file of the suite); nullptr: unset
  const char* caFileValue;   // the registry's "CAFile"; nullptr: none
  const char* verifyEnv;     // TOLVANE_TLS_VERIFY; nullptr: unset
  bool accepted;
};
constexpr TTrustRow kTrust[] = {
    {"no trust set (the system's store)", "good", nullptr, nullptr, nullptr, false},
    {"the right CA named", "good", "ca.pem", nullptr, nullptr, true},
    {"the right CA named in the registry", "good", nullptr, "ca.pem", nullptr, true},
    {"another CA named", "good", "otherca.pem", nullptr, nullptr, false},
    {"a certificate for another name", "impostor", "ca.pem", nullptr, nullptr, false},
    {"verification turned off", "impostor", nullptr, nullptr, "0", true},
};

std::vector<std::string>* g_trustLog = nullptr;

class TLSClientTrust : public deliverytest::InstallationTest {
protected:
  static void SetUpTestSuite() { g_trustPeer = new TTrustPeer; }
  static void TearDownTestSuite() {
    delete g_trustPeer;
    g_trustPeer = nullptr;
  }

  void SetUp() override {
    InstallationTest::SetUp();
    ASSERT_EQ(g_trustPeer->error, "");
    registry_ = std::make_unique<testsupport::TempDir>("tolvane-tls-trust-reg");
    env_.push_back(std::make_unique<testsupport::ScopedEnv>("TOLVANE_REGISTRY", registry_->path()));
    for (const char* name : {kServerTrustCAFileEnv, kServerTrustCAFolderEnv, kServerTrustVerifyEnv})
      env_.push_back(std::make_unique<testsupport::ScopedEnv>(name, nullptr));
    SetPOP3WaitsInMillisecondsForTest(true);
    SetIMAPWaitsInMillisecondsForTest(true);
    SetLDAPTimeoutForTest(std::chrono::milliseconds(3000));
    Set(12, "3000");  // milliseconds under the test hook
    Set(135, "1");    // STLS and STARTTLS allowed
    Set(105, "3");    // the POP3 and IMAP logs
    Set(271, "3");
    Set(366, "127.0.0.1:" + std::to_string(Port()));
    ra_.kText796.Set(ra_.bytes, kTrustUser);
    ra_.kText1054.Set(ra_.bytes, kTrustPassword);
    ra_.kText540.Set(ra_.bytes, "127.0.0.1");
    // The lines the server trust writes, caught on their way to the log.
    g_trustLog = &log_;
    hooks_ = {ServerTrustHooks().registryKey, [](const std::string& line) { g_trustLog->push_back(line); }};
    before_ = SetServerTrustHooks(&hooks_);
  }
  void TearDown() override {
    SetServerTrustHooks(before_);
    g_trustLog = nullptr;
    SetLDAPTimeoutForTest(kLDAPDefaultTimeout);
    SetIMAPWaitsInMillisecondsForTest(false);
    SetPOP3WaitsInMillisecondsForTest(false);
    while (!env_.empty()) env_.pop_back();
    registry_.reset();
    InstallationTest::TearDown();
  }

  void Set(int32_t id, const std::string& value) { ASSERT_TRUE(SetConfigFromText(id, value)) << id; }
  static int Port() { return g_trustPeer->peer.Port(); }
  static void Scenario(const std::string& json) {
    g_trustPeer->dir.Put("scenario.json", json);
    g_trustPeer->dir.Put("peer.log", "");
  }
  static std::string PeerLog() { return testsupport::ReadWholeFile(g_trustPeer->dir.Lx("peer.log")); }
  // Whether the password reached the peer, in any form a client sends it.
  static bool CredentialSent(const std::string& log) {
    return log.find(kTrustPassword) != std::string::npos ||
           log.find(Base64EncodeText(std::string(kTrustUser) + ":" + kTrustPassword)) != std::string::npos;
  }

  // Runs the client once against the peer: true when it reports the
  // server's answer (a login, the page, the call's reply, the bind).
  bool RunClient(TClient client) {
    const std::string port = std::to_string(Port());
    switch (client) {
      case TClient::Https: {
        std::string page;
        DownloadURL("https://" + std::string(kTrustUser) + ":" + kTrustPassword + "@127.0.0.1:" + port + "/", false, "", "",
                    0, "", nullptr, true, page);
        return page == "GENUINE";
      }
      case TClient::Beep: {
        const testsupport::ToolResult r = testsupport::RunBuiltTool(
            "tolvane-beep", {"--tls", "127.0.0.1:" + port}, "Secure\t" + std::string(kTrustUser) + "\t" + kTrustPassword + "\n");
        return r.code == 0 && r.out == "open 1\nreply \"GENUINE\"\n";
      }
      case TClient::Pop3FromConnect:
      case TClient::Pop3Stls:
        return collectortest::RunSession<TPOP3ClientThread>(ra_, Port(), 1, client == TClient::Pop3Stls ? 0 : 1)
                   .login == kPOP3LoginOk;
      case TClient::ImapFromConnect:
      case TClient::ImapStarttls:
        return collectortest::RunSession<TIMAPClientThread>(ra_, Port(), 1, client == TClient::ImapStarttls ? 0 : 1)
                   .login == kPOP3LoginOk;
      case TClient::Migration:
        return CheckRemoteAccount(kTrustUser, kTrustPassword, false);
      case TClient::Ldaps: {
        LDAPSession session = OpenLDAPConnection("127.0.0.1", Port(), true);
        const int32_t result = LDAPSimpleBind(session, "cn=joe,dc=trust,dc=test", kTrustPassword);
        CloseLDAPConnection(session);
        return result == kLDAPSuccess;
      }
    }
    return false;
  }

  TRASettings ra_;
  std::vector<std::string> log_;
  TServerTrustHooks hooks_;
  const TServerTrustHooks* before_ = nullptr;
  std::unique_ptr<testsupport::TempDir> registry_;
  std::vector<std::unique_ptr<testsupport::ScopedEnv>> env_;
};

// Every client under every trust case: a server that does not verify gets
// no credential (and a collection session does not fall back to a
// connection in clear), and its refusal is logged with the host and port;
// an accepted server gets the credential, logged only when verification is
// off.
TEST_F(TLSClientTrust, EveryClientVerifiesByTheServerTrust) {
  for (const TClientRow& client : kClients) {
    for (const TTrustRow& trust : kTrust) {
      SCOPED_TRACE(std::string(client.name) + ", " + trust.name);
      Scenario(std::string(R"({"proto": ")") + client.proto + R"(", "cert": ")" + trust.cert + R"("})");
      testsupport::ScopedEnv caFile(kServerTrustCAFileEnv,
                                    trust.caFileEnv ? g_trustPeer->dir.Lx(trust.caFileEnv).c_str() : nullptr);
      testsupport::ScopedEnv verify(kServerTrustVerifyEnv, trust.verifyEnv);
      platform::RegDeleteValue(kInstallDirKey, kServerTrustCAFileValue);
      if (trust.caFileValue) {
        ASSERT_EQ(platform::RegSetString(kInstallDirKey, kServerTrustCAFileValue,
                                         g_trustPeer->dir.Lx(trust.caFileValue)),
                  platform::RegStatus::Ok);
      }
      log_.clear();
      EXPECT_EQ(RunClient(client.client), trust.accepted);
      const std::string peerLog = PeerLog();
      EXPECT_EQ(CredentialSent(peerLog), trust.accepted) << peerLog;
      if (!trust.accepted) {
        // Not even a connection without TLS took it: no login of any kind.
        EXPECT_EQ(peerLog.find("PASS"), std::string::npos) << peerLog;
        EXPECT_EQ(peerLog.find("LOGIN"), std::string::npos) << peerLog;
      }
      // tolvane-beep writes its lines in its own process; ldaps is
      // libldap's TLS, which ends the connection without telling why.
      if (client.client == TClient::Beep || (client.client == TClient::Ldaps && !trust.accepted)) continue;
      const char* line = !trust.accepted ? "refused, nothing was sent" : trust.verifyEnv ? "without verifying" : nullptr;
      EXPECT_EQ(log_.size(), line ? 1u : 0u) << (log_.empty() ? "" : log_[0]);
      if (line && log_.size() == 1) {
        EXPECT_NE(log_[0].find(line), std::string::npos) << log_[0];
        EXPECT_NE(log_[0].find("127.0.0.1"), std::string::npos) << log_[0];
        EXPECT_EQ(log_[0].find(kTrustPassword), std::string::npos) << log_[0];
      }
    }
  }
}

// A server (or anyone on the path) that sends plain text in the same write
// as its go-ahead to start TLS: the text would be read as the first reply
// of the TLS session. The connection is refused before any handshake: the
// injected text is never taken, and no login follows, in TLS or in clear.
TEST_F(TLSClientTrust, PlainTextAfterTheGoAheadIsRefused) {
  testsupport::ScopedEnv caFile(kServerTrustCAFileEnv, g_trustPeer->dir.Lx("ca.pem"));
  struct Case {
    const char* name;
    TClient client;
    const char* proto;
    std::string inject;
  } cases[] = {
      {"POP3 STLS, a reply", TClient::Pop3Stls, "pop3", "+OK INJECTED\r\n"},
      {"POP3 STLS, more than one read", TClient::Pop3Stls, "pop3", "+OK " + std::string(600, 'I') + "\r\n"},
      {"IMAP STARTTLS, the login's answer", TClient::ImapStarttls, "imap", "a003 OK INJECTED\r\n"},
      {"migration check", TClient::Migration, "pop3", "+OK INJECTED\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scenario(std::string(R"({"proto": ")") + c.proto + R"(", "inject": )" + collectortest::JsonText(c.inject) + "}");
    log_.clear();
    EXPECT_FALSE(RunClient(c.client));
    const std::string peerLog = PeerLog();
    EXPECT_EQ(peerLog.find("[tls]"), std::string::npos) << "no handshake: " << peerLog;
    EXPECT_FALSE(CredentialSent(peerLog)) << peerLog;
    EXPECT_EQ(peerLog.find("PASS"), std::string::npos) << peerLog;
    EXPECT_EQ(peerLog.find("LOGIN"), std::string::npos) << peerLog;
    EXPECT_EQ(log_.size(), 1u);
    if (log_.size() == 1) {
      EXPECT_NE(log_[0].find("127.0.0.1:" + std::to_string(Port()) + " refused"), std::string::npos) << log_[0];
      EXPECT_NE(log_[0].find("before the TLS handshake"), std::string::npos) << log_[0];
    }
  }
  EXPECT_NE(AllLogs().find("Client session TLS connection refused: data arrived before the TLS handshake"),
            std::string::npos);
  // The same server without the injection: the login goes over TLS.
  Scenario(R"({"proto": "pop3"})");
  EXPECT_TRUE(RunClient(TClient::Pop3Stls));
  EXPECT_NE(PeerLog().find("STLS\r\n[tls]\nUSER joe\r\nPASS " + std::string(kTrustPassword)), std::string::npos)
      << PeerLog();
}

}  // namespace
