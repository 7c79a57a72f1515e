// Drives the tls, get, punycode, idn and rsa commands of the tolvane-net
// program (build/bin): TLS against `openssl s_server` with CAs and
// certificates made here, downloads from a Python http.server and from
// `openssl s_server -WWW`, labels and domain names against Python's codecs
// and idn2, RSA keys against `openssl rsa -text`, and the answers to bad use.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "api/EndlessReplyPeer.h"
#include "platform/Process.h"
#include "support/NetTestSupport.h"
#include "support/TestSupport.h"
#include "support/ToolSupport.h"

namespace {

using testsupport::kOpenSSL;
using testsupport::kPython;
const std::string kIdn2 = "/usr/bin/idn2";

using testsupport::ToolResult;

ToolResult Net(const std::vector<std::string>& args, const std::string& input = "") {
  return testsupport::RunBuiltTool("tolvane-net", args, input);
}

using testsupport::Joined;

// Runs a reference program; its standard output and error together.
std::string Reference(const std::vector<std::string>& argv, int expectedCode = 0) {
  std::string output;
  EXPECT_EQ(testsupport::RunProgram(argv, output), expectedCode) << Joined(argv) << "\n" << output;
  return output;
}

using testsupport::ScopedEnv;

using testsupport::FreePort;
using testsupport::Listener;

// A server started by a test: its standard output is read until it holds
// the marker (the server listens then); the child is killed by the
// destructor.
struct Server {
  std::unique_ptr<platform::ChildProcess> child = std::make_unique<platform::ChildProcess>();
  std::string seen;  // its output up to and including the marker

  bool Start(const std::vector<std::string>& argv, const std::string& marker, const std::string& dir = "") {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    platform::ProcessOptions options;
    options.argv = argv;
    options.workingDir = dir;
    options.stdOut = fds[1];
    options.stdErr = platform::kStdNull;
    const bool started = child->Start(options);
    close(fds[1]);
    char c;
    while (started && seen.find(marker) == std::string::npos && read(fds[0], &c, 1) == 1) seen += c;
    close(fds[0]);
    return started && seen.find(marker) != std::string::npos;
  }
};

// ---- tls against openssl s_server --------------------------------------------------

class NetToolTlsTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    dir_ = new testsupport::TempDir("tolvane-net-tls");
    dir_->Put("san-localhost.cnf", "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
    dir_->Put("san-other.cnf", "subjectAltName=DNS:other.example\n");
    MakeCA("ca", "Net Tool Test CA");
    MakeCA("otherca", "Another Net Tool CA");
    MakeCert("localhost", "ca", "san-localhost.cnf");
    MakeCert("other", "ca", "san-other.cnf");
    // One PEM file with a key and its certificate, and one whose key
    // belongs to another certificate.
    dir_->Put("pair.pem", testsupport::ReadWholeFile(Lx("other.key")) + testsupport::ReadWholeFile(Lx("other.pem")));
    dir_->Put("mismatch.pem",
              testsupport::ReadWholeFile(Lx("otherca.key")) + testsupport::ReadWholeFile(Lx("other.pem")));
    std::filesystem::create_directories(Lx("cadir"));
    std::filesystem::copy_file(Lx("ca.pem"), Lx("cadir/ca.pem"));
    Reference({kOpenSSL, "rehash", Lx("cadir")});
    localhost_ = StartServer("localhost", localhostPort_);
    other_ = StartServer("other", otherPort_);
  }
  static void TearDownTestSuite() {
    delete localhost_;
    delete other_;
    delete dir_;
    localhost_ = other_ = nullptr;
    dir_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(localhost_ != nullptr && other_ != nullptr) << "openssl s_server did not start";
  }

  static std::string Lx(const std::string& name) { return dir_->Lx(name); }
  static void MakeKey(const std::string& name) { Reference({kOpenSSL, "genrsa", "-out", Lx(name + ".key"), "2048"}); }
  static void MakeCA(const std::string& name, const std::string& cn) {
    MakeKey(name);
    Reference({kOpenSSL, "req", "-x509", "-new", "-key", Lx(name + ".key"), "-out", Lx(name + ".pem"), "-days",
               "3", "-subj", "/CN=" + cn});
  }
  static void MakeCert(const std::string& name, const std::string& ca, const std::string& extensions) {
    MakeKey(name);
    Reference({kOpenSSL, "req", "-new", "-key", Lx(name + ".key"), "-out", Lx(name + ".csr"), "-subj",
               "/CN=" + name + ".test"});
    Reference({kOpenSSL, "x509", "-req", "-in", Lx(name + ".csr"), "-CA", Lx(ca + ".pem"), "-CAkey",
               Lx(ca + ".key"), "-set_serial", std::to_string(2000 + name.size()), "-days", "3", "-extfile",
               Lx(extensions), "-out", Lx(name + ".pem")});
  }
  // s_server with the certificate on a free port (-www: it answers a GET
  // with a page and closes, and it never reads standard input).
  static Server* StartServer(const std::string& cert, int& port) {
    port = FreePort();
    auto server = std::make_unique<Server>();
    if (!server->Start({kOpenSSL, "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
                        Lx(cert + ".pem"), "-key", Lx(cert + ".key"), "-www"},
                       "ACCEPT"))
      return nullptr;
    return server.release();
  }

  static testsupport::TempDir* dir_;
  static Server* localhost_;
  static Server* other_;
  static int localhostPort_, otherPort_;
};

testsupport::TempDir* NetToolTlsTest::dir_ = nullptr;
Server* NetToolTlsTest::localhost_ = nullptr;
Server* NetToolTlsTest::other_ = nullptr;
int NetToolTlsTest::localhostPort_ = 0;
int NetToolTlsTest::otherPort_ = 0;

// tls takes the context every TLS client gets: the chain and the name are
// checked by the server trust (here the environment; a registry of the
// test's own holds nothing), which --ca or --cafolder replace.
TEST_F(NetToolTlsTest, HandshakeAndVerificationAgainstSServer) {
  testsupport::TempDir registry("tolvane-net-tls-reg");
  testsupport::ScopedEnv root("TOLVANE_REGISTRY", registry.path());
  testsupport::ScopedEnv caFile("TOLVANE_CA_FILE", nullptr);
  testsupport::ScopedEnv caFolder("TOLVANE_CA_FOLDER", nullptr);
  struct Case {
    bool otherServer;                // the server whose certificate names other.example
    const char* host;                // the host part of HOST:PORT
    std::vector<std::string> extra;  // options; "@" stands for the test folder
    const char* verifyEnv;           // TOLVANE_TLS_VERIFY; nullptr: unset
    const char* expected;            // standard output up to the code ("" when it is omitted)
    int code;
  } cases[] = {
      // No CA named: the system's store, which does not hold the test CA
      // (20: no local issuer); nothing is sent to the server.
      {false, "127.0.0.1", {}, nullptr, "handshake=0 verified=0 code=20\n", 1},
      {false, "localhost", {}, nullptr, "handshake=0 verified=0 code=20\n", 1},
      // Verification turned off: the handshake goes through unverified.
      {false, "127.0.0.1", {}, "0", "handshake=1 verified=0 code=", 0},
      {true, "localhost", {}, "0", "handshake=1 verified=0 code=", 0},
      // The right CA, as a file and as a hashed folder; the IP is checked as
      // an IP against the certificate's IP entry. A CA named wins over the
      // off switch.
      {false, "localhost", {"--ca", "@/ca.pem"}, nullptr, "handshake=1 verified=1 code=0\n", 0},
      {false, "127.0.0.1", {"--ca", "@/ca.pem"}, nullptr, "handshake=1 verified=1 code=0\n", 0},
      {false, "localhost", {"--cafolder", "@/cadir"}, nullptr, "handshake=1 verified=1 code=0\n", 0},
      {false, "localhost", {"--ca", "@/ca.pem"}, "0", "handshake=1 verified=1 code=0\n", 0},
      // Another CA: the chain does not verify (20: no local issuer).
      {false, "localhost", {"--ca", "@/otherca.pem"}, nullptr, "handshake=0 verified=0 code=20\n", 1},
      // A good chain for another name (62: host name mismatch).
      {true, "localhost", {"--ca", "@/ca.pem"}, nullptr, "handshake=0 verified=0 code=62\n", 1},
      // Methods 0-3 are all the version-flexible method.
      {false, "localhost", {"--method", "0", "--ca", "@/ca.pem"}, nullptr, "handshake=1 verified=1 code=0\n", 0},
      {false, "localhost", {"--method", "1", "--ca", "@/ca.pem"}, nullptr, "handshake=1 verified=1 code=0\n", 0},
      {false, "localhost", {"--method", "3", "--ca", "@/ca.pem"}, nullptr, "handshake=1 verified=1 code=0\n", 0},
      // Any other number reaches the routine, which makes no context.
      {false, "localhost", {"--method", "7"}, nullptr, "context=0\n", 1},
      {false, "localhost", {"--method", "-1"}, nullptr, "context=0\n", 1},
      // A client key and certificate: a matching pair, a mismatch, no file.
      {false, "localhost", {"--cert", "@/pair.pem", "--ca", "@/ca.pem"}, nullptr, "handshake=1 verified=1 code=0\n",
       0},
      {false, "localhost", {"--cert", "@/mismatch.pem"}, nullptr, "context=0\n", 1},
      {false, "localhost", {"--cert", "@/none.pem"}, nullptr, "context=0\n", 1},
  };
  for (const Case& c : cases) {
    const int port = c.otherServer ? otherPort_ : localhostPort_;
    std::vector<std::string> args = {"tls", std::string(c.host) + ":" + std::to_string(port)};
    for (std::string e : c.extra) {
      if (!e.empty() && e[0] == '@') e = dir_->path() + e.substr(1);
      args.push_back(e);
    }
    testsupport::ScopedEnv verify("TOLVANE_TLS_VERIFY", c.verifyEnv);
    const ToolResult r = Net(args);
    SCOPED_TRACE(Joined(args) + (c.verifyEnv ? " (verification off)" : "") + "\n" + r.out + r.err);
    EXPECT_EQ(r.code, c.code);
    const std::string expected = c.expected;
    if (expected.back() == '=') {
      // Unverified: the code is OpenSSL's own finding, not checked here.
      ASSERT_EQ(r.out.substr(0, expected.size()), expected);
      EXPECT_GT(r.out.size(), expected.size() + 1);
      EXPECT_EQ(r.out.back(), '\n');
    } else {
      EXPECT_EQ(r.out, expected);
    }
  }
}

// get takes the same trust: with --ca the server's chain and the URL's
// address are checked (the second server's certificate names another host),
// and a CA that did not sign the certificate refuses it.
TEST_F(NetToolTlsTest, GetVerifiesWithTheCA) {
  auto url = [](int port) { return "https://127.0.0.1:" + std::to_string(port) + "/"; };
  ToolResult r = Net({"get", "--memory", "--ca", Lx("ca.pem"), url(localhostPort_), url(otherPort_)});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("<HTML>"), std::string::npos) << r.out;  // s_server's status page, once
  EXPECT_EQ(r.err, "tolvane-net: URL 2 of 2 gave no result\n");
  r = Net({"get", "--memory", "--cafolder", Lx("cadir"), url(localhostPort_)});
  EXPECT_EQ(r.code, 0) << r.err;
  r = Net({"get", "--memory", "--ca", Lx("otherca.pem"), url(localhostPort_)});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
}

TEST_F(NetToolTlsTest, PeersThatDoNotTalkTLS) {
  // Nothing listens: the connect fails, nothing is printed.
  const int closed = FreePort();
  ToolResult r = Net({"tls", "127.0.0.1:" + std::to_string(closed)});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("cannot connect to 127.0.0.1:"), std::string::npos) << r.err;

  // A peer that takes the connection and stays silent: the handshake gives
  // up after --timeout.
  Listener silent;
  ASSERT_GT(silent.port, 0);
  const auto started = std::chrono::steady_clock::now();
  r = Net({"tls", "127.0.0.1:" + std::to_string(silent.port), "--timeout", "1"});
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out.substr(0, 24), "handshake=0 verified=0 c") << r.out;
  EXPECT_LT(took, std::chrono::seconds(15));  // over ten times the 1 s wait and the tool's start
}

// ---- get against Python's http.server and openssl s_server -WWW ---------------------

// The small file served (binary bytes included) and the HTTP server: /small
// gives it, /cookie sets two cookies, /echo answers with the request line,
// the header lines and the body it received, anything else is a 404.
const char kSmallBytes[] = "small file\r\nwith \x00\xff bytes\n";
const std::string kSmall(kSmallBytes, sizeof kSmallBytes - 1);

const char kHttpServer[] = R"(import http.server, sys, urllib.parse
small = open(sys.argv[1], 'rb').read()
class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    def log_message(self, *args):
        pass
    def answer(self, status, body, headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def route(self, body):
        path = urllib.parse.urlsplit(self.path).path
        if path == '/small':
            self.answer(200, small)
        elif path == '/cookie':
            self.answer(200, b'baked', [('Set-Cookie', 'a=1'), ('Set-Cookie', 'b=2')])
        elif path == '/echo':
            self.answer(200, (self.requestline + '\n' + str(self.headers)).encode() + body)
        else:
            self.answer(404, b'no such page')
    def do_GET(self):
        self.route(b'')
    def do_POST(self):
        self.route(self.rfile.read(int(self.headers.get('Content-Length', '0'))))
server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
print('PORT %d' % server.server_address[1], flush=True)
server.serve_forever()
)";

class NetToolGetTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    dir_ = new testsupport::TempDir("tolvane-net-get");
    dir_->Put("server.py", kHttpServer);
    dir_->Put("www/small", kSmall);
    std::filesystem::create_directories(dir_->Lx("downloads"));
    http_ = new Server;
    if (http_->Start({kPython, dir_->Lx("server.py"), dir_->Lx("www/small")}, "\n"))
      httpPort_ = std::atoi(http_->seen.c_str() + 5);
  }
  static void TearDownTestSuite() {
    delete http_;
    delete dir_;
    http_ = nullptr;
    dir_ = nullptr;
  }
  void SetUp() override { ASSERT_GT(httpPort_, 0) << "the HTTP server did not start: " << http_->seen; }

  static std::string Url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(httpPort_) + path; }

  static testsupport::TempDir* dir_;
  static Server* http_;
  static int httpPort_;
};

testsupport::TempDir* NetToolGetTest::dir_ = nullptr;
Server* NetToolGetTest::http_ = nullptr;
int NetToolGetTest::httpPort_ = 0;

TEST_F(NetToolGetTest, BodiesInMemoryWithHeaderAndFromStandardInput) {
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string expected;  // standard output
  } cases[] = {
      {{"get", "--memory", Url("/small")}, "", kSmall},
      // Several URLs: the bodies follow each other.
      {{"get", Url("/cookie"), "--memory", Url("/small")}, "", "baked" + kSmall},
      // "-" takes the next line of standard input (CR LF or LF).
      {{"get", "--memory", "-"}, Url("/small") + "\r\n", kSmall},
      {{"get", "--memory", "-", "-"}, Url("/cookie") + "\n" + Url("/small") + "\n", "baked" + kSmall},
      // A URL given to a proxy: the request line carries it whole.
      {{"get", "--memory", "--proxy", "127.0.0.1:" + std::to_string(httpPort_), "http://far.invalid/echo"},
       "",
       "GET http://far.invalid/echo HTTP/1.1\nHost: far.invalid\n\n"},
  };
  for (const Case& c : cases) {
    const ToolResult r = Net(c.args, c.input);
    SCOPED_TRACE(Joined(c.args) + "\n" + r.err);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, c.expected);
    EXPECT_EQ(r.err, "");
  }

  // --header: the status line and header block precede the body.
  const ToolResult r = Net({"get", "--memory", "--header", Url("/small")});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out.substr(0, 16), "HTTP/1.1 200 OK\r") << r.out;
  EXPECT_NE(r.out.find("\r\nContent-Length: " + std::to_string(kSmall.size()) + "\r\n"), std::string::npos) << r.out;
  ASSERT_GE(r.out.size(), kSmall.size() + 4);
  EXPECT_EQ(r.out.substr(r.out.size() - kSmall.size() - 4), "\r\n\r\n" + kSmall);
}

TEST_F(NetToolGetTest, RequestAndExtraHeaderLines) {
  // The method and body of --request, the lines of --extra after "Host:".
  const ToolResult r = Net({"get", "--memory", "--request", "POST\nname=value", "--extra", "Content-Length: 10",
                            "--extra", "X-Net-Tool: yes", Url("/echo")});
  EXPECT_EQ(r.code, 0) << r.err;
  const std::string start = "POST /echo HTTP/1.1\nHost: 127.0.0.1";
  const std::string end = "\nContent-Length: 10\nX-Net-Tool: yes\n\nname=value";
  ASSERT_GE(r.out.size(), start.size() + end.size()) << r.out;
  EXPECT_EQ(r.out.substr(0, start.size()), start) << r.out;
  EXPECT_EQ(r.out.substr(r.out.size() - end.size()), end) << r.out;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 5) << r.out;
}

TEST_F(NetToolGetTest, TemporaryFilesHoldTheBodies) {
  ScopedEnv tmp("TMPDIR", dir_->Lx("downloads"));
  const ToolResult r = Net({"get", Url("/small"), Url("/cookie")});
  ASSERT_EQ(r.code, 0) << r.err;
  std::vector<std::string> names;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) names.push_back(line);
  ASSERT_EQ(names.size(), 2u) << r.out;
  const std::string expected[] = {kSmall, "baked"};
  for (size_t i = 0; i < names.size(); ++i) {
    // The system form of a name in $TMPDIR.
    std::string path = names[i];
    std::replace(path.begin(), path.end(), '\\', '/');
    EXPECT_EQ(path.substr(0, dir_->Lx("downloads/").size()), dir_->Lx("downloads/")) << names[i];
    EXPECT_EQ(testsupport::ReadWholeFile(path), expected[i]);
    struct stat st{};
    ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::filesystem::remove(path);
  }
}

TEST_F(NetToolGetTest, InfoSharesCookieAndSuccessFlag) {
  // The flag is set by the first 200 and never cleared; the cookie stays
  // until a response sets another. A status other than 200 gives no result.
  const ToolResult r =
      Net({"get", "--memory", "--info", Url("/missing"), Url("/cookie"), Url("/missing"), Url("/small")});
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_EQ(r.out, "baked" + kSmall);
  EXPECT_EQ(r.err,
            "cookie=\nsuccess=0\n"
            "tolvane-net: URL 1 of 4 gave no result\n"
            "cookie=a=1; b=2; \nsuccess=1\n"
            "cookie=a=1; b=2; \nsuccess=1\n"
            "tolvane-net: URL 3 of 4 gave no result\n"
            "cookie=a=1; b=2; \nsuccess=1\n");

  // Without --info nothing goes to standard error.
  const ToolResult plain = Net({"get", "--memory", Url("/cookie")});
  EXPECT_EQ(plain.code, 0);
  EXPECT_EQ(plain.err, "");
}

// A body kept in memory has the client's default bound: a peer that floods
// 64 MB is cut off and the URL gives no result.
TEST_F(NetToolGetTest, AFloodIntoMemoryIsCutOff) {
  upgradetest::EndlessReplyPeer peer(upgradetest::EndlessReplyPeer::Kind::Flood, dir_->Lx("downloads"));
  ASSERT_NE(peer.Port(), 0);
  const ToolResult r = Net({"get", "--memory", "http://127.0.0.1:" + std::to_string(peer.Port()) + "/"});
  peer.Wait();
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.out.empty()) << r.out.size();
  EXPECT_TRUE(peer.cutOff) << peer.sent;
}

TEST_F(NetToolGetTest, EmptyResultsExitOne) {
  const int closed = FreePort();
  const std::string dead = "http://user:secret@127.0.0.1:" + std::to_string(closed) + "/x";
  struct Case {
    std::vector<std::string> args;
    std::string expectedOut;
  } cases[] = {
      {{"get", "--memory", dead}, ""},
      // The others are still fetched.
      {{"get", "--memory", dead, Url("/cookie")}, "baked"},
      {{"get", "--memory", "--info", Url("/cookie"), dead}, "baked"},
  };
  for (const Case& c : cases) {
    const ToolResult r = Net(c.args);
    SCOPED_TRACE(Joined(c.args) + "\n" + r.err);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, c.expectedOut);
    EXPECT_NE(r.err.find("gave no result"), std::string::npos);
    // The password of the URL is not repeated.
    EXPECT_EQ(r.err.find("secret"), std::string::npos);
  }
}

TEST_F(NetToolGetTest, HttpsFromSServer) {
  // A certificate of its own for 127.0.0.1: refused until it is the CA
  // named (--ca, or TOLVANE_CA_FILE), or verification is turned off.
  const std::string key = dir_->Lx("www.key"), cert = dir_->Lx("www.pem");
  Reference({kOpenSSL, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=www.test", "-addext",
             "subjectAltName=IP:127.0.0.1"});
  const int port = FreePort();
  Server server;
  ASSERT_TRUE(server.Start({kOpenSSL, "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert", cert,
                            "-key", key, "-WWW"},
                           "ACCEPT", dir_->Lx("www")));
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/small";
  // The tool's registry: none of the machine's settings.
  ScopedEnv registry("TOLVANE_REGISTRY", dir_->Lx("registry"));
  ToolResult r = Net({"get", "--memory", url});
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_EQ(r.out, "");
  r = Net({"get", "--memory", "--ca", cert, url});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, kSmall);
  {
    ScopedEnv off("TOLVANE_TLS_VERIFY", "0");
    r = Net({"get", "--memory", url});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, kSmall);
  }
  ScopedEnv ca("TOLVANE_CA_FILE", cert);
  r = Net({"get", "--memory", url});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, kSmall);
  r = Net({"get", "--memory", "--header", "--info", url});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out.substr(0, 15), "HTTP/1.0 200 ok") << r.out;
  EXPECT_EQ(r.err, "cookie=\nsuccess=1\n");
}

// ---- punycode and idn against Python and idn2 ----------------------------------------

// Python's codec of a text: "punycode" or "idna" (IDNA 2003), encoding or
// decoding; the answer in UTF-8 without the line end.
std::string PythonCodec(const std::string& codec, bool encode, const std::string& text) {
  const std::string code = encode ? "import sys; sys.stdout.write(sys.argv[1].encode(sys.argv[2]).decode('ascii'))"
                                   : "import sys; sys.stdout.write(sys.argv[1].encode('ascii').decode(sys.argv[2]))";
  ScopedEnv utf8("PYTHONIOENCODING", "utf-8");
  return Reference({kPython, "-c", code, text, codec});
}

std::string Idn2(bool encode, const std::string& name) {
  ScopedEnv locale("LC_ALL", "C.UTF-8");
  std::vector<std::string> argv = {kIdn2};
  if (!encode) argv.push_back("-d");
  argv.push_back(name);
  std::string out = Reference(argv);
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(NetToolIdnTest, PunycodeLabelsAsPythonCodes) {
  const char* const labels[] = {
      "bücher", "münchen", "ελληνικά", "例え", "テスト", "abc",
      "ÜBER",  // basic code points keep their case
      "😀",     // beyond U+FFFF: one code point, not its two halves
      "a-b-ç", "Ли Хунчжан",
  };
  for (const std::string label : labels) {
    SCOPED_TRACE(label);
    const std::string encoded = PythonCodec("punycode", true, label);
    ToolResult r = Net({"punycode", "encode", label});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, encoded + "\n");
    r = Net({"punycode", "decode", encoded});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, PythonCodec("punycode", false, encoded) + "\n");
    EXPECT_EQ(r.out, label + "\n");
  }
  // Nothing to encode, and text that does not decode: exit 1, no output.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"punycode", "encode", ""},
                                               std::vector<std::string>{"punycode", "decode", "99999999999a"},
                                               std::vector<std::string>{"punycode", "decode", "a\x7f"}}) {
    const ToolResult r = Net(args);
    EXPECT_EQ(r.code, 1) << Joined(args);
    EXPECT_EQ(r.out, "") << Joined(args);
  }
}

TEST(NetToolIdnTest, DomainNamesAsPythonAndIdn2) {
  // Names in the form IDNA maps to already (lower case, normalised), so the
  // mapping step of the references changes nothing.
  const char* const names[] = {"bücher.de", "münchen.example", "例え.テスト", "ελληνικά.test",
                               "plain.example", "bücher.de.", "a.bücher.c.d"};
  const bool haveIdn2 = access(kIdn2.c_str(), X_OK) == 0;
  for (const std::string name : names) {
    SCOPED_TRACE(name);
    const std::string encoded = PythonCodec("idna", true, name);
    ToolResult r = Net({"idn", "encode", name});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, encoded + "\n");
    if (haveIdn2 && name.back() != '.') {
      EXPECT_EQ(r.out, Idn2(true, name) + "\n");
    }
    r = Net({"idn", "decode", encoded});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, PythonCodec("idna", false, encoded) + "\n");
    EXPECT_EQ(r.out, name + "\n");
  }
  // "ß" is kept by IDNA 2008 (idn2), as here; IDNA 2003 would map it to "ss".
  if (haveIdn2) {
    const ToolResult r = Net({"idn", "encode", "straße.de"});
    EXPECT_EQ(r.out, Idn2(true, "straße.de") + "\n");
    EXPECT_EQ(r.out, "xn--strae-oqa.de\n");
    EXPECT_EQ(Net({"idn", "decode", "xn--strae-oqa.de"}).out, Idn2(false, "xn--strae-oqa.de") + "\n");
  }
}

TEST(NetToolIdnTest, DomainNamesKeepCaseAndEmptyFailedLabels) {
  struct Case {
    const char* direction;
    const char* name;
    const char* expected;
  } cases[] = {
      {"encode", "Bücher.DE", "xn--Bcher-kva.DE\n"},      // no mapping: case stays
      {"decode", "XN--BCHER-KVA.de", "XN--BCHER-KVA.de\n"},  // only "xn--" in lower case decodes
      {"decode", "xn--99999999999a.de", ".de\n"},         // a label that does not decode is empty
      {"decode", "bücher.de", "bücher.de\n"},              // 8-bit labels are widened
      {"encode", "a..b.", "a..b.\n"},                      // empty labels and the final dot kept
  };
  for (const Case& c : cases) {
    const ToolResult r = Net({"idn", c.direction, c.name});
    EXPECT_EQ(r.code, 0) << c.name << r.err;
    EXPECT_EQ(r.out, c.expected) << c.name;
  }
}

// ---- rsa against openssl rsa -text ---------------------------------------------------

class NetToolRsaTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { dir_ = new testsupport::TempDir("tolvane-net-rsa"); }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string Lx(const std::string& name) { return dir_->Lx(name); }

  // The tool's expected answer from `openssl rsa -text -noout`: the bits,
  // then each number in upper-case hexadecimal without leading zeros. The
  // public key's "Modulus" and "Exponent" are the modulus and the public
  // exponent.
  static std::string FromOpenSSLText(const std::string& text, int bits) {
    static const std::map<std::string, std::string> kNames = {
        {"modulus", "modulus"},     {"Modulus", "modulus"},       {"publicExponent", "publicExponent"},
        {"Exponent", "publicExponent"}, {"privateExponent", "privateExponent"}, {"prime1", "prime1"},
        {"prime2", "prime2"},       {"exponent1", "exponent1"},   {"exponent2", "exponent2"},
        {"coefficient", "coefficient"}};
    static const char* const kOrder[] = {"modulus", "publicExponent", "privateExponent", "prime1",
                                         "prime2",  "exponent1",      "exponent2",       "coefficient"};
    std::map<std::string, std::string> hex;
    std::string current;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty() && line[0] != ' ') {
        const size_t colon = line.find(':');
        const auto name = kNames.find(line.substr(0, colon));
        current = name == kNames.end() ? "" : name->second;
        const size_t open = line.find("(0x");
        if (!current.empty() && open != std::string::npos) {
          hex[current] = line.substr(open + 3, line.find(')', open) - open - 3);
          current.clear();
        }
      } else if (!current.empty()) {
        for (char c : line)
          if (std::isxdigit(static_cast<unsigned char>(c))) hex[current] += char(std::toupper(c));
      }
    }
    std::string out = "bits " + std::to_string(bits) + "\n";
    for (const char* name : kOrder) {
      auto it = hex.find(name);
      if (it == hex.end()) continue;
      std::string digits = it->second;
      std::transform(digits.begin(), digits.end(), digits.begin(), [](char c) { return char(std::toupper(c)); });
      digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size() - 1));
      out += std::string(name) + " " + digits + "\n";
    }
    return out;
  }
  // The Base64 lines of a PEM file without its two marker lines.
  static std::string Bare(const std::string& pem) {
    std::string body;
    std::istringstream lines(pem);
    for (std::string line; std::getline(lines, line);)
      if (line.find("-----") == std::string::npos) body += line + "\n";
    return body;
  }

  static testsupport::TempDir* dir_;
};

testsupport::TempDir* NetToolRsaTest::dir_ = nullptr;

TEST_F(NetToolRsaTest, NumbersAsOpenSSLPrintsThem) {
  for (int bits : {1024, 2048}) {
    SCOPED_TRACE(bits);
    const std::string name = "k" + std::to_string(bits);
    Reference({kOpenSSL, "genrsa", "-traditional", "-out", Lx(name + ".pem"), std::to_string(bits)});
    Reference({kOpenSSL, "rsa", "-in", Lx(name + ".pem"), "-pubout", "-out", Lx(name + ".pub")});
    const std::string privateText = Reference({kOpenSSL, "rsa", "-in", Lx(name + ".pem"), "-text", "-noout"});
    const std::string publicText =
        Reference({kOpenSSL, "rsa", "-pubin", "-in", Lx(name + ".pub"), "-text", "-noout"});
    const std::string privateExpected = FromOpenSSLText(privateText, bits);
    const std::string publicExpected = FromOpenSSLText(publicText, bits);
    ASSERT_EQ(std::count(privateExpected.begin(), privateExpected.end(), '\n'), 9) << privateText;
    ASSERT_EQ(std::count(publicExpected.begin(), publicExpected.end(), '\n'), 3) << publicText;
    dir_->Put(name + ".bare", Bare(testsupport::ReadWholeFile(Lx(name + ".pem"))));
    dir_->Put(name + ".pubbare", Bare(testsupport::ReadWholeFile(Lx(name + ".pub"))));

    struct Case {
      std::vector<std::string> args;
      const std::string& expected;
    } cases[] = {
        {{"rsa", "private", Lx(name + ".pem")}, privateExpected},
        {{"rsa", "private", Lx(name + ".pem"), "--bare"}, privateExpected},  // a PEM block still counts
        {{"rsa", "private", "--bare", Lx(name + ".bare")}, privateExpected},
        {{"rsa", "public", Lx(name + ".pub")}, publicExpected},
        {{"rsa", "public", Lx(name + ".pubbare"), "--bare"}, publicExpected},
    };
    for (const Case& c : cases) {
      const ToolResult r = Net(c.args);
      EXPECT_EQ(r.code, 0) << Joined(c.args) << r.err;
      EXPECT_EQ(r.out, c.expected) << Joined(c.args);
    }
  }
}

TEST_F(NetToolRsaTest, KeysThatDoNotLoadExitOne) {
  Reference({kOpenSSL, "genrsa", "-traditional", "-out", Lx("t.pem"), "1024"});
  Reference({kOpenSSL, "genrsa", "-out", Lx("pkcs8.pem"), "1024"});  // "BEGIN PRIVATE KEY"
  Reference({kOpenSSL, "rsa", "-in", Lx("t.pem"), "-pubout", "-out", Lx("t.pub")});
  dir_->Put("t.bare", Bare(testsupport::ReadWholeFile(Lx("t.pem"))));
  dir_->Put("garbage.pem", "-----BEGIN RSA PRIVATE KEY-----\n!!!not base64!!!\n-----END RSA PRIVATE KEY-----\n");
  dir_->Put("cut.pem", "-----BEGIN RSA PRIVATE KEY-----\nMIIBOgIBAAJBAK\n-----END RSA PRIVATE KEY-----\n");
  const std::vector<std::string> cases[] = {
      {"rsa", "private", Lx("missing.pem")},
      {"rsa", "public", Lx("missing.pem")},
      {"rsa", "private", Lx("t.bare")},  // a bare body without --bare
      {"rsa", "private", Lx("pkcs8.pem")},
      {"rsa", "private", Lx("t.pub")},  // a public key is no private one
      {"rsa", "public", Lx("t.pem")},
      {"rsa", "private", Lx("garbage.pem")},
      {"rsa", "private", Lx("cut.pem")},
  };
  for (const auto& args : cases) {
    const ToolResult r = Net(args);
    EXPECT_EQ(r.code, 1) << Joined(args) << r.out;
    EXPECT_EQ(r.out, "") << Joined(args);
    EXPECT_NE(r.err.find("no RSA "), std::string::npos) << Joined(args) << r.err;
  }
}

// ---- Bad use ---------------------------------------------------------------------

TEST(NetToolSecureBadUseTest, ExitsTwoWithAReason) {
  struct Case {
    std::vector<std::string> args;
    std::string input;
    const char* message;
  } cases[] = {
      {{"tls"}, "", "tls takes 1 argument(s)"},
      {{"tls", "a:1", "b:2"}, "", "tls takes 1 argument(s)"},
      {{"tls", "localhost"}, "", "tls needs HOST:PORT"},
      {{"tls", "127.0.0.1:0"}, "", "tls needs HOST:PORT"},
      {{"tls", "127.0.0.1:65536"}, "", "tls needs HOST:PORT"},
      {{"tls", "127.0.0.1:1", "--method", "two"}, "", "--method needs a whole number"},
      {{"tls", "127.0.0.1:1", "--method", "4294967296"}, "", "--method needs a whole number"},
      {{"tls", "127.0.0.1:1", "--ca"}, "", "--ca needs a value"},
      {{"tls", "127.0.0.1:1", "--ca", "a", "--ca", "b"}, "", "--ca given twice"},
      {{"get"}, "", "get takes at least 1 argument(s)"},
      {{"get", ""}, "", "get needs a URL"},
      {{"get", "-"}, "", "standard input holds no URL"},
      {{"get", "-", "-"}, "http://127.0.0.1:1/\n", "standard input holds no URL"},
      {{"get", "--extra", "A: b\r\nC: d", "http://127.0.0.1:1/"}, "", "--extra needs one header line"},
      {{"get", "--extra", "", "http://127.0.0.1:1/"}, "", "--extra needs one header line"},
      {{"get", "--memory", "--memory", "http://127.0.0.1:1/"}, "", "--memory given twice"},
      {{"get", "--cert", "x", "http://127.0.0.1:1/"}, "", "--cert belongs to the tls command"},
      {{"query", "A", "x", "--ca", "x"}, "", "--ca belongs to the tls or get command"},
      {{"tls", "127.0.0.1:1", "--memory"}, "", "--memory belongs to the get command"},
      {{"query", "A", "x", "--bare"}, "", "--bare belongs to the rsa command"},
      {{"rsa", "private", "f", "--proxy", "h:1"}, "", "--proxy belongs to the get command"},
      {{"punycode", "flip", "x"}, "", "punycode needs encode or decode"},
      {{"punycode", "encode"}, "", "punycode takes 2 argument(s)"},
      {{"punycode", "encode", "b\xfcr"}, "", "punycode needs UTF-8 text"},
      {{"idn", "Encode", "x"}, "", "idn needs encode or decode"},
      {{"idn", "encode", "\xc3"}, "", "idn needs a UTF-8 name"},
      {{"idn", "decode", "例え.de"}, "", "Windows-1252"},
      {{"rsa", "secret", "f"}, "", "rsa needs private or public"},
      {{"rsa", "private", ""}, "", "rsa needs a key file"},
      {{"rsa", "public", "f", "g"}, "", "rsa takes 2 argument(s)"},
  };
  for (const Case& c : cases) {
    const ToolResult r = Net(c.args, c.input);
    SCOPED_TRACE(Joined(c.args));
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("usage: tolvane-net"), std::string::npos);
  }
}

TEST(NetToolSecureBadUseTest, UsageNamesTheNewCommandsAndOptions) {
  const ToolResult r = Net({"--help"});
  EXPECT_EQ(r.code, 0);
  for (const char* word : {"tls HOST:PORT", "get URL...", "punycode encode|decode", "idn encode|decode",
                           "rsa private|public FILE", "--method N", "--ca FILE", "--cafolder DIR", "--cert PEM",
                           "--memory", "--header", "--info", "--request TEXT", "--extra LINE", "--proxy H:P",
                           "--bare"})
    EXPECT_NE(r.out.find(word), std::string::npos) << word;
}

}  // namespace
