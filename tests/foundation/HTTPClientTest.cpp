// The HTTP client against real peers on 127.0.0.1: a Python http.server
// that records the exact bytes of every request (and every connection),
// nginx for large files and keep-alive, and openssl s_server for HTTPS when
// the TLS unit is installed. A pass-through TLS layer stands in for TLS
// where only the client's choices are tested (which connections get TLS).
#include "foundation/HTTPClientUnit.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Base64.h"
#include "foundation/SSLUseUnit.h"
#include "platform/FileSystem.h"
#include "platform/Process.h"
#include "platform/Socket.h"
#include "support/NetTestSupport.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

// The recording server. Every connection logs "<conn> -", every request
// "<conn> <hex of its bytes>" before it is answered. Routes by path.
const char* kServerScript = R"PY(
import http.server, sys, os, threading, time, binascii
portfile, logfile = sys.argv[1], sys.argv[2]
lock = threading.Lock()
conns = [0]

def log(line):
    with lock:
        with open(logfile, 'a') as f:
            f.write(line + '\n')

def event(line):
    with lock:
        with open(logfile + '.events', 'a') as f:
            f.write(line + '\n')

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    def setup(self):
        super().setup()
        with lock:
            conns[0] += 1
            self.conn_id = conns[0]
        log('%d -' % self.conn_id)
        raw, h = self.rfile, self
        self.raw = bytearray()
        class Recorder:
            def readline(self, n=-1):
                d = raw.readline(n); h.raw += d; return d
            def read(self, n=-1):
                d = raw.read(n); h.raw += d; return d
            def close(self): raw.close()
        self.rfile = Recorder()
    def log_message(self, *args): pass
    def record(self):
        log('%d %s' % (self.conn_id, binascii.hexlify(bytes(self.raw)).decode()))
        self.raw = bytearray()
    def reply(self, code, body=b'', headers=(), reason=None, length=True):
        self.send_response(code, reason)
        for k, v in headers: self.send_header(k, v)
        if length: self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        if self.command != 'HEAD': self.wfile.write(body)
    def endless(self, name, head, block, pause, most):
        # Sends head, then block after block until the client goes away
        # ("cut off"), most bytes went out or 20 s passed ("gave up").
        sent, start = 0, time.monotonic()
        try:
            self.wfile.write(head)
            while sent < most and time.monotonic() - start < 20:
                self.wfile.write(block); sent += len(block)
                if pause: time.sleep(pause)
            event('%s gave up %d' % (name, sent))
        except OSError:
            event('%s cut off %d' % (name, sent))
        self.close_connection = True
    def do_HEAD(self): self.route()
    def do_GET(self): self.route()
    def do_POST(self): self.route()
    def do_DELETE(self): self.route()
    def route(self):
        p = self.path
        base = p.split('?')[0]
        if self.command == 'POST':
            body = self.rfile.read(int(self.headers.get('Content-Length', '0')))
        self.record()
        w = self.wfile
        if p.startswith('http://'):     # asked as a proxy
            self.reply(200, p.encode())
        elif base == '/hello':
            self.reply(200, b'hello world')
        elif base == '/echo':
            self.reply(200, b'echo:' + body)
        elif base == '/path':
            self.reply(200, p.encode())
        elif base == '/chunked':
            w.write(b'HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n')
            pieces = [b'1\r\nA\r\n', b'10', b'00;name=value\r\n', bytes(65 + i % 26 for i in range(4096)),
                      b'\r\n3 ; x="y"\r\nxyz\r\n', b'0\r\nTrailer: t\r\n\r\n']
            for piece in pieces:
                w.write(piece); w.flush(); time.sleep(0.01)
        elif base == '/chunkempty':
            w.write(b'HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n')
        elif base.startswith('/chunkbad/'):
            kind = base[10:]
            bodies = {'hex': b'zz\r\nab\r\n0\r\n\r\n', 'overflow': b'FFFFFFFFFFFFFFFFFFFF\r\nab\r\n0\r\n\r\n',
                      'negative': b'-1\r\nab\r\n0\r\n\r\n', 'empty': b'\r\nab\r\n0\r\n\r\n',
                      'nocrlf': b'2\r\nabcd\r\n0\r\n\r\n', 'cut': b'10\r\nabc',
                      'longline': b'1;' + b'x' * 10000 + b'\r\na\r\n0\r\n\r\n'}
            w.write(b'HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n' + bodies[kind])
            self.close_connection = True
        elif base == '/notchunked':
            w.write(b'HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\nConnection: close\r\n\r\n1\r\nA\r\n0\r\n\r\n')
            self.close_connection = True
        elif base == '/cookies':
            self.reply(200, b'ok', [('Set-Cookie', 'a=1; Path=/'), ('Set-Cookie', ' b=2 '),
                                     ('Set-Cookie', 'c=3\rInjected: x')])
        elif base.startswith('/redirect/'):
            n = int(base[10:])
            if n > 0: self.reply(301 if n % 2 else 302, b'', [('Location', '/redirect/%d' % (n - 1))])
            else: self.reply(200, b'done')
        elif base == '/dir/sub/page':
            self.reply(302, b'moved', [('Location', '../other?q=1')])
        elif base == '/dir/other':
            self.reply(200, p.encode())
        elif base == '/short':
            self.reply(200, b'0123456789', [('Content-Length', '100')], length=False)
            self.close_connection = True
        elif base == '/zero':
            self.reply(200, b'')
        elif base == '/nolength':
            self.reply(200, b'until the end', [('Connection', 'close')], length=False)
            self.close_connection = True
        elif base == '/close':
            self.reply(200, b'closing', [('Connection', 'close')])
            self.close_connection = True
        elif base == '/quirk200':
            self.reply(404, b'found anyway', reason='Not 200')
        elif base == '/missing':
            self.reply(404, b'not here')
        elif base == '/nolocation':
            self.reply(302, b'')
        elif base == '/badlocation':
            self.reply(302, b'', [('Location', '/hello\rX-Injected: 1')])
        elif base == '/ctllocation':
            self.reply(302, b'', [('Location', '/hel\x01lo')])
        elif base == '/cross':
            to = p.split('to=')[1]
            self.reply(302, b'', [('Set-Cookie', 'sid=secret'), ('Location', 'http://127.0.0.1:%s/hello' % to)])
        elif base == '/away':
            to = p.split('to=')[1]
            self.reply(302, b'', [('Location', 'http://127.0.0.1:%s/setsid' % to)])
        elif base == '/setsid':
            self.reply(200, b'ok', [('Set-Cookie', 'sid=fromB')])
        elif base == '/same':
            self.reply(302, b'', [('Set-Cookie', 'sid=1'), ('Location', '/hello')])
        elif base == '/toscheme':
            self.reply(302, b'', [('Set-Cookie', 'sid=2'), ('Location', p.split('to=')[1])])
        elif base == '/silent':
            time.sleep(30)
        elif base == '/halfheader':
            w.write(b'HTTP/1.1 200 OK\r\nContent-Length: 5\r\n'); w.flush(); time.sleep(30)
        elif base == '/hugeheader':
            try:
                w.write(b'HTTP/1.1 200 OK\r\n')
                for i in range(2000): w.write(b'X-Pad: ' + b'p' * 1000 + b'\r\n')
            except OSError: pass
            self.close_connection = True
        elif base == '/fuzz':
            import random
            rnd = random.Random(int(p.split('seed=')[1]))
            heads = [b'HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n',
                     b'HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n' % rnd.randrange(-5, 5000),
                     b'HTTP/1.1 302 x\r\nLocation: ' + bytes(rnd.choice(b'/.?x\x01\r\xe9') for _ in range(20)) + b'\r\n\r\n',
                     b'HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n%x\r\n' % rnd.randrange(0, 1 << 40)]
            noise = bytes(rnd.choice(b'0123456789abcdefABCDEF;\r\n\x00\xff') for _ in range(rnd.randrange(0, 3000)))
            try: w.write(rnd.choice(heads) + noise)
            except OSError: pass
            self.close_connection = True
        elif base == '/drip':
            self.endless('drip', b'HTTP/1.1 200 OK\r\n\r\n', b'.', 0.01, 1 << 30)
        elif base == '/driphead':
            self.endless('driphead', b'HTTP/1.1 200 OK\r\n', b'X', 0.01, 1 << 30)
        elif base == '/flood':
            self.endless('flood', b'HTTP/1.1 200 OK\r\n\r\n', b'f' * 65536, 0, 64 << 20)
        elif base == '/garbage':
            w.write(b'HELLO THERE\r\n\r\nxx'); self.close_connection = True
        else:
            self.reply(404, b'')

class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
srv = Server(('127.0.0.1', 0), Handler)
with open(portfile + '.tmp', 'w') as f: f.write(str(srv.server_address[1]))
os.rename(portfile + '.tmp', portfile)
srv.serve_forever()
)PY";

// Waits (polling) until the file exists; false after about 20 s or when the
// child ended.
bool WaitForFileOrExit(const std::string& path, platform::ChildProcess& child) {
  const auto deadline = Steady::now() + std::chrono::seconds(20);
  while (Steady::now() < deadline) {
    if (fs::exists(path)) return true;
    int code = 0;
    if (child.Wait(5, code)) return false;
  }
  return false;
}

using testsupport::FreePort;

// True when something accepts on the port; only a server that never comes
// up takes the ceiling.
bool WaitForPort(int port) {
  return testsupport::WaitUntil([&] {
    TCustomWinSocket s;
    s.timeout = 1000;
    return s.Connect("", "127.0.0.1", port) == 0;
  });
}

struct Recorded {
  int conn;
  std::string bytes;
};

// The recording server for the length of a test; killed by pid when it goes.
class RecordingServer {
public:
  bool Start() {
    dir_.Put("server.py", kServerScript);
    platform::ProcessOptions options;
    options.argv = {"/usr/bin/python3", dir_.Lx("server.py"), dir_.Lx("port"), dir_.Lx("log")};
    if (!child_.Start(options) || !WaitForFileOrExit(dir_.Lx("port"), child_)) return false;
    port_ = std::stoi(testsupport::ReadWholeFile(dir_.Lx("port")));
    return true;
  }
  int Port() const { return port_; }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // Requests in order of arrival.
  std::vector<Recorded> Requests() const {
    std::vector<Recorded> out;
    std::istringstream in(testsupport::ReadWholeFile(dir_.Lx("log")));
    for (std::string line; std::getline(in, line);) {
      const size_t blank = line.find(' ');
      if (blank == std::string::npos || line.substr(blank + 1) == "-") continue;
      out.push_back({std::stoi(line.substr(0, blank)), testsupport::FromHex(line.substr(blank + 1))});
    }
    return out;
  }
  // The lines the endless replies wrote when they ended ("<name> cut off
  // <bytes>" or "<name> gave up <bytes>"), once there are count of them (or
  // after 30 s, beyond the replies' own 20 s).
  std::vector<std::string> Events(size_t count) const {
    std::vector<std::string> out;
    for (const auto until = Steady::now() + std::chrono::seconds(30); Steady::now() < until;) {
      out.clear();
      std::istringstream in(testsupport::ReadWholeFile(dir_.Lx("log.events")));
      for (std::string line; std::getline(in, line);) out.push_back(line);
      if (out.size() >= count) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return out;
  }
  // Connections accepted so far.
  int Connections() const {
    std::istringstream in(testsupport::ReadWholeFile(dir_.Lx("log")));
    int n = 0;
    for (std::string line; std::getline(in, line);) n += line.size() > 2 && line.substr(line.size() - 2) == " -";
    return n;
  }

private:
  testsupport::TempDir dir_{"tolvane-http"};
  platform::ChildProcess child_;
  int port_ = 0;
};

// nginx serving a folder on a free port, as the test user, with its own
// configuration; its access log names each request's connection.
class Nginx {
public:
  // tlsProtocol: empty for plain HTTP, else HTTPS with that protocol only
  // ("TLSv1.2") and a self-signed certificate for 127.0.0.1 (CertFile(),
  // the CA a client trusts it with).
  bool Start(const std::string& tlsProtocol = "") {
    if (!fs::exists("/usr/sbin/nginx")) {
      error_ = "nginx is not installed (Debian package nginx-light)";
      return false;
    }
    const std::string d = dir_.path();
    fs::create_directories(d + "/www");
    std::string tls;
    if (!tlsProtocol.empty()) {
      std::string out;
      if (testsupport::RunProgram({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                   "ec_paramgen_curve:prime256v1", "-nodes", "-subj", "/CN=localhost", "-addext",
                                   "subjectAltName=IP:127.0.0.1", "-days", "2", "-keyout", d + "/key.pem", "-out",
                                   d + "/cert.pem"},
                                  out) != 0) {
        error_ = "openssl req failed: " + out;
        return false;
      }
      tls = " ssl; ssl_protocols " + tlsProtocol + "; ssl_certificate " + d + "/cert.pem; ssl_certificate_key " + d +
            "/key.pem";
    }
    scheme_ = tlsProtocol.empty() ? "http" : "https";
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = FreePort();
      dir_.Put("nginx.conf", "daemon off;\nmaster_process off;\nerror_log " + d + "/error.log;\npid " + d +
                                 "/nginx.pid;\nevents { worker_connections 64; }\nhttp {\n"
                                 "  log_format conn '$connection $connection_requests $request';\n"
                                 "  access_log " + d + "/access.log conn;\n"
                                 "  client_body_temp_path " + d + "/body;\n  proxy_temp_path " + d + "/proxy;\n"
                                 "  fastcgi_temp_path " + d + "/fastcgi;\n  uwsgi_temp_path " + d + "/uwsgi;\n"
                                 "  scgi_temp_path " + d + "/scgi;\n  keepalive_requests 100000;\n"
                                 "  server { listen 127.0.0.1:" + std::to_string(port_) + tls + "; root " + d +
                                 "/www; }\n}\n");
      platform::ProcessOptions options;
      options.argv = {"/usr/sbin/nginx", "-e", d + "/error.log", "-p", d, "-c", d + "/nginx.conf"};
      child_ = std::make_unique<platform::ChildProcess>();
      if (!child_->Start(options)) continue;
      // Another test may have taken the port first: then nginx keeps trying
      // to bind for seconds, and the port answers for someone else. nginx
      // writes its pid file once its sockets are bound. nginx is up in well
      // under a second, or gives up binding after about 2.5 s; the 20 s are
      // a bound against a hang only.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      int code = 0;
      while (std::chrono::steady_clock::now() < deadline && !child_->Wait(10, code)) {
        if (!testsupport::ReadWholeFile(d + "/nginx.pid").empty()) return true;
      }
      child_->Kill();
    }
    error_ = "nginx did not start: " + testsupport::ReadWholeFile(d + "/error.log");
    return false;
  }
  void Put(const std::string& name, const std::string& content) { dir_.Put("www/" + name, content); }
  std::string CertFile() const { return dir_.path() + "/cert.pem"; }
  std::string Url(const std::string& path) const {
    return scheme_ + "://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::string AccessLog() const { return testsupport::ReadWholeFile(dir_.Lx("access.log")); }
  // The access log's lines once it holds n of them (nginx logs a request
  // after answering it), or what it holds once only a hang would wait on.
  std::vector<std::string> WaitForLogLines(size_t n) const {
    std::vector<std::string> lines;
    testsupport::WaitUntil([&] {
      lines.clear();
      std::istringstream log(AccessLog());
      for (std::string line; std::getline(log, line);) lines.push_back(line);
      return lines.size() >= n;
    });
    return lines;
  }
  const std::string& Error() const { return error_; }

private:
  testsupport::TempDir dir_{"tolvane-nginx"};
  std::unique_ptr<platform::ChildProcess> child_;
  int port_ = 0;
  std::string scheme_ = "http";
  std::string error_;
};

// ---- A pass-through TLS layer ---------------------------------------------

struct FakeTLSState {
  int handshakes = 0;
  int reads = 0;  // reads that brought bytes
  int contextsMade = 0;
  int contextsFreed = 0;
  int64_t bytesThrough = 0;
};
FakeTLSState gFake;
int gFakeContext;

struct FakeTLSHandle {
  int32_t fd;
};

const TSocketTLSCalls kPassThroughTLS = {
    [](void*, int32_t handle) -> void* { return new FakeTLSHandle{handle}; },
    [](void*) -> int32_t {
      ++gFake.handshakes;
      return 1;
    },
    [](void* tls, void* buffer, int32_t length, bool read) -> int32_t {
      const int fd = static_cast<FakeTLSHandle*>(tls)->fd;
      const long n = read ? ::recv(fd, buffer, size_t(length), 0) : ::send(fd, buffer, size_t(length), MSG_NOSIGNAL);
      if (n > 0) gFake.bytesThrough += n;
      if (n > 0 && read) ++gFake.reads;
      return n > 0 ? int32_t(n) : 0;
    },
    [](void* tls, int32_t ms) {
      pollfd p{static_cast<FakeTLSHandle*>(tls)->fd, POLLIN, 0};
      return ::poll(&p, 1, ms) > 0;
    },
    [](void* tls) { delete static_cast<FakeTLSHandle*>(tls); },
};
const THTTPTLSContextCalls kFakeContexts = {
    [](int32_t method) -> void* {
      EXPECT_EQ(method, 2);
      ++gFake.contextsMade;
      return &gFakeContext;
    },
    [](void*) { ++gFake.contextsFreed; },
};

// ---- Fixture ---------------------------------------------------------------

class HTTPClientTest : public ::testing::Test {
protected:
  void SetUp() override {
    const char* old = std::getenv("TMPDIR");
    if (old) oldTmp_ = old;
    ASSERT_FALSE(tmp_.path().empty());
    setenv("TMPDIR", tmp_.path().c_str(), 1);
    SetHTTPWaitForTest(3000);  // no test relies on the full wait
    ASSERT_TRUE(server_.Start());
  }
  void TearDown() override {
    if (oldTmp_) setenv("TMPDIR", oldTmp_->c_str(), 1);
    else unsetenv("TMPDIR");
    SetHTTPWaitForTest(0);
    SetHTTPDefaultLimitsForTest(0, 0);
    if (fakeInstalled_) SetHTTPTLSContextCalls(previousContexts_);
    // Leaves the socket without TLS calls, as other tests expect; the next
    // real context sets the TLS unit up again.
    ResetSSLForTest();
  }
  void InstallFakeTLS() {
    gFake = FakeTLSState{};
    SetSocketTLSCalls(&kPassThroughTLS);
    previousContexts_ = SetHTTPTLSContextCalls(&kFakeContexts);
    fakeInstalled_ = true;
  }
  std::string Get(const std::string& url, TDownloadURLInfo* info = nullptr, const std::string& request = "",
                  const std::string& extra = "", bool includeHeader = false) {
    std::string result = "unset";
    DownloadURL(url, includeHeader, request, extra, 0, "", info, true, result);
    return result;
  }
  std::string GetToFile(const std::string& url, TDownloadURLInfo* info = nullptr) {
    std::string result = "unset";
    DownloadURL(url, false, "", "", 0, "", info, false, result);
    return result;
  }
  // The temporary files left in the test's temporary folder.
  std::vector<std::string> TempFiles() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(tmp_.path())) out.push_back(e.path().filename().string());
    return out;
  }
  std::string Lx(const std::string& systemName) const {
    std::string s = systemName;
    for (char& c : s)
      if (c == '\\') c = '/';
    return s;
  }
  static int64_t MsSince(Steady::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - t).count();
  }

  testsupport::TempDir tmp_{"tolvane-httptmp"};
  std::optional<std::string> oldTmp_;
  RecordingServer server_;
  bool fakeInstalled_ = false;
  const THTTPTLSContextCalls* previousContexts_ = nullptr;
};

// ---- The request -----------------------------------------------------------

TEST_F(HTTPClientTest, RequestBytesTable) {
  const std::string hp = "127.0.0.1:" + std::to_string(server_.Port());
  struct Case {
    std::string url;
    std::string request;
    std::string extra;
    std::string sent;  // exactly what the server receives
  } cases[] = {
      {"http://" + hp + "/hello", "", "", "GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"},
      // No path: "/"; a scheme in any case.
      {"HTTP://" + hp, "", "", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"},
      {hp + "/path?a=%41&b", "", "", "GET /path?a=%41&b HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"},  // sent as given
      // Host, the caller's lines, then the credentials.
      {"http://user:pass@" + hp + "/hello", "", "X-A: 1\r\nX-B: 2\r\n",
       "GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\nX-A: 1\r\nX-B: 2\r\nAuthorization: Basic " +
           Base64EncodeText("user:pass") + "\r\n\r\n"},
      // Decoded only when holding "%", and then "+" is a blank too.
      {"http://us%65r:p%2Bw+x@" + hp + "/hello", "", "",
       "GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic " + Base64EncodeText("user:p+w x") + "\r\n\r\n"},
      {"http://a+b:c+d@" + hp + "/hello", "", "", "GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic " +
                                                     Base64EncodeText("a+b:c+d") + "\r\n\r\n"},
      // The last "@" ends the user part; a second ":" ends the password.
      {"http://a@b:c:d@" + hp + "/hello", "", "", "GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic " +
                                                     Base64EncodeText("a@b:c") + "\r\n\r\n"},
      {"http:// u : p @" + hp + "/hello", "", "", "GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic " +
                                                     Base64EncodeText("u:p") + "\r\n\r\n"},
      {"http://:pw@" + hp + "/hello", "", "", "GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"},  // no user
      {"http://user@" + hp + "/hello", "", "", "GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic " +
                                                  Base64EncodeText("user:") + "\r\n\r\n"},
      // The method is the first line of the request, trimmed; the rest the body.
      {"http://" + hp + "/echo", " POST \nabc\ndef", "Content-Length: 7\r\n",
       "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 7\r\n\r\nabc\ndef"},
      {"http://" + hp + "/hello", "DELETE", "", "DELETE /hello HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"},
  };
  size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Get(c.url, nullptr, c.request, c.extra);
    const std::vector<Recorded> requests = server_.Requests();
    ASSERT_EQ(requests.size(), seen + 1);
    EXPECT_EQ(requests.back().bytes, c.sent);
    seen = requests.size();
  }
}

TEST_F(HTTPClientTest, BodyToMemoryAndToFile) {
  EXPECT_EQ(Get(server_.Url("/hello")), "hello world");
  const uint32_t before = HTTPRequestCounterForTest();
  const std::string name = GetToFile(server_.Url("/hello"));
  ASSERT_FALSE(name.empty());
  EXPECT_EQ(HTTPRequestCounterForTest(), before + 1);
  // The temporary folder, the local time as yyyymmddhhnnss, the counter in
  // four upper-case hexadecimal digits, ".tmp".
  const std::string file = fs::path(Lx(name)).filename().string();
  EXPECT_EQ(Lx(name), tmp_.path() + "/" + file);
  ASSERT_EQ(file.size(), 14u + 4u + 4u) << file;
  char hex[8];
  std::snprintf(hex, sizeof hex, "%04X", (before + 1) & 0xFFFF);
  if (before + 1 <= 0xFFFF) {
    EXPECT_EQ(file.substr(14, 4), hex);
  }
  EXPECT_EQ(file.substr(18), ".tmp");
  EXPECT_EQ(testsupport::ReadWholeFile(Lx(name)), "hello world");
  struct stat st {};
  ASSERT_EQ(::stat(Lx(name).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // With the header block first.
  std::string withHeader;
  DownloadURL(server_.Url("/hello"), true, "", "", 0, "", nullptr, true, withHeader);
  EXPECT_EQ(withHeader.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << withHeader;
  EXPECT_NE(withHeader.find("\r\nContent-Length: 11\r\n"), std::string::npos);
  EXPECT_EQ(withHeader.substr(withHeader.size() - 15), "\r\n\r\nhello world");
}

TEST_F(HTTPClientTest, TakenTemporaryNameMovesToTheNextCounter) {
  // Take the names the next request would get in this second and the next.
  const uint32_t next = HTTPRequestCounterForTest() + 1;
  std::vector<std::string> taken;
  for (int s = 0; s < 2; ++s) {
    const std::time_t t = std::time(nullptr) + s;
    std::tm local{};
    localtime_r(&t, &local);
    char name[64];
    std::snprintf(name, sizeof name, "%04d%02d%02d%02d%02d%02d%04X.tmp", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, next & 0xFFFF);
    tmp_.Put(name, "keep me");
    taken.push_back(name);
  }
  const std::string name = GetToFile(server_.Url("/hello"));
  ASSERT_FALSE(name.empty());
  EXPECT_EQ(testsupport::ReadWholeFile(Lx(name)), "hello world");
  for (const std::string& t : taken) EXPECT_EQ(testsupport::ReadWholeFile(tmp_.Lx(t)), "keep me");
  EXPECT_GE(HTTPRequestCounterForTest(), next + 1);
}

// ---- Reading ---------------------------------------------------------------

TEST(ReceiveHTTPHeaderTest, BlocksOf2048AndTheThreeModes) {
  EXPECT_EQ(kHTTPReadBlockSize, 2048);
  EXPECT_EQ(kHTTPReadWaitMs, 30000);
  SetHTTPWaitForTest(200);
  std::string data = std::string(3000, 'h') + "\r\n\r\n" + std::string(2000, 'b');
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  TCustomWinSocket socket(fds[0]);
  ASSERT_EQ(::send(fds[1], data.data(), data.size(), 0), ssize_t(data.size()));
  // One block, then blocks until the empty line, then all up to the close.
  EXPECT_EQ(ReceiveHTTPHeader(socket, 1), data.substr(0, 2048));
  EXPECT_EQ(ReceiveHTTPHeader(socket, 0), data.substr(2048, 2048));
  ::close(fds[1]);
  EXPECT_EQ(ReceiveHTTPHeader(socket, 2), data.substr(4096));
  EXPECT_FALSE(socket.Connected());
  EXPECT_EQ(ReceiveHTTPHeader(socket, 0), "");
  // A silent peer: the wait closes the socket.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  TCustomWinSocket quiet(fds[0]);
  const auto start = Steady::now();
  EXPECT_EQ(ReceiveHTTPHeader(quiet, 0), "");
  EXPECT_FALSE(quiet.Connected());
  // Over ten times the 200 ms wait, far under the 30 s one.
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - start).count(), 5000);
  ::close(fds[1]);
  SetHTTPWaitForTest(0);
}

// ---- Bodies ----------------------------------------------------------------

TEST_F(HTTPClientTest, ChunkedBodyOfOne4096AndThreeBytes) {
  std::string expected = "A";
  for (int i = 0; i < 4096; ++i) expected += char(65 + i % 26);
  expected += "xyz";
  EXPECT_EQ(Get(server_.Url("/chunked")), expected);
  const std::string name = GetToFile(server_.Url("/chunked"));
  ASSERT_FALSE(name.empty());
  EXPECT_EQ(testsupport::ReadWholeFile(Lx(name)), expected);
  // The trailer is read off a kept connection, which then serves again.
  TDownloadURLInfo info;
  EXPECT_EQ(Get(server_.Url("/chunked"), &info), expected);
  EXPECT_EQ(Get(server_.Url("/hello"), &info), "hello world");
  const std::vector<Recorded> r = server_.Requests();
  ASSERT_GE(r.size(), 2u);
  EXPECT_EQ(r[r.size() - 1].conn, r[r.size() - 2].conn);
  // An empty chunked body still counts as data: the file is the result.
  const std::string empty = GetToFile(server_.Url("/chunkempty"));
  ASSERT_FALSE(empty.empty());
  EXPECT_EQ(testsupport::ReadWholeFile(Lx(empty)), "");
}

TEST_F(HTTPClientTest, BrokenChunksFailAndLeaveNoFile) {
  for (const char* kind : {"hex", "overflow", "negative", "empty", "nocrlf", "cut", "longline"}) {
    SCOPED_TRACE(kind);
    EXPECT_EQ(Get(server_.Url(std::string("/chunkbad/") + kind)), "");
    EXPECT_EQ(GetToFile(server_.Url(std::string("/chunkbad/") + kind)), "");
  }
  EXPECT_TRUE(TempFiles().empty());
  // Only exactly "chunked" is chunked: otherwise the bytes are the body.
  EXPECT_EQ(Get(server_.Url("/notchunked")), "1\r\nA\r\n0\r\n\r\n");
}

TEST_F(HTTPClientTest, ShortZeroAndUnknownLengths) {
  // Fewer bytes than Content-Length: nothing, and the file is deleted.
  EXPECT_EQ(GetToFile(server_.Url("/short")), "");
  EXPECT_TRUE(TempFiles().empty());
  EXPECT_EQ(Get(server_.Url("/short")), "");
  // Content-Length 0: no data, no result; the empty file stays.
  EXPECT_EQ(GetToFile(server_.Url("/zero")), "");
  const std::vector<std::string> left = TempFiles();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(fs::file_size(tmp_.Lx(left[0])), 0u);
  // No length: everything up to the close.
  EXPECT_EQ(Get(server_.Url("/nolength")), "until the end");
}

TEST_F(HTTPClientTest, HeadExpectsNoBody) {
  const auto start = Steady::now();
  std::string result;
  DownloadURL(server_.Url("/hello"), true, "HEAD", "", 0, "", nullptr, true, result);
  EXPECT_LT(MsSince(start), 2000);  // did not wait for the 11 bytes announced
  EXPECT_EQ(result.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  EXPECT_EQ(result.substr(result.size() - 4), "\r\n\r\n");
  EXPECT_NE(result.find("Content-Length: 11"), std::string::npos);
  // Without the header nothing followed it: no result.
  EXPECT_EQ(Get(server_.Url("/hello"), nullptr, "HEAD"), "");
  EXPECT_EQ(server_.Requests().back().bytes, "HEAD /hello HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
}

TEST_F(HTTPClientTest, PostSendsTheBodyAfterTheHeader) {
  const std::string xml = "<request><a>1</a></request>";
  TDownloadURLInfo info;
  const std::string extra = "Content-Type: text/xml\r\nContent-Length: " + std::to_string(xml.size()) + "\r\n";
  EXPECT_EQ(Get(server_.Url("/echo"), &info, "POST\r\n" + xml, extra), "echo:" + xml);
  EXPECT_EQ(server_.Requests().back().bytes, "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n" + xml);
  EXPECT_EQ(Get(server_.Url("/echo"), &info, "POST\n" + xml, extra), "echo:" + xml);
  EXPECT_EQ(server_.Connections(), 1);
  EXPECT_EQ(info.success, 1);
}

// ---- Statuses, cookies and the session -------------------------------------

TEST_F(HTTPClientTest, StatusTable) {
  struct Case {
    const char* path;
    const char* result;
  } cases[] = {
      {"/hello", "hello world"},
      {"/quirk200", "found anyway"},  // "HTTP/1.1 404 Not 200" holds " 200"
      {"/missing", ""},
      {"/nolocation", ""},  // a redirect without Location
      {"/garbage", ""},
      {"/nowhere", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Get(server_.Url(c.path)), c.result) << c.path;
  // Nothing listens: nothing, quickly.
  EXPECT_EQ(Get("http://127.0.0.1:" + std::to_string(FreePort()) + "/"), "");
}

TEST_F(HTTPClientTest, CookiesAndTheSuccessFlag) {
  TDownloadURLInfo info;
  EXPECT_EQ(Get(server_.Url("/missing"), &info), "");
  EXPECT_EQ(info.success, 0);
  EXPECT_EQ(Get(server_.Url("/cookies"), &info), "ok");
  // Each value trimmed and followed by "; "; a value holding a CR is left out.
  EXPECT_EQ(info.cookie, "a=1; Path=/; b=2; ");
  EXPECT_EQ(info.success, 1);
  // Responses without cookies keep it; a failure never clears the flag; the
  // cookie is not sent by itself.
  EXPECT_EQ(Get(server_.Url("/missing"), &info), "");
  EXPECT_EQ(info.cookie, "a=1; Path=/; b=2; ");
  EXPECT_EQ(info.success, 1);
  EXPECT_EQ(server_.Requests().back().bytes.find("Cookie"), std::string::npos);
}

TEST_F(HTTPClientTest, KeptConnectionReusedAndReopened) {
  TDownloadURLInfo info;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Get(server_.Url("/hello"), &info), "hello world");
  EXPECT_EQ(server_.Connections(), 1);
  ASSERT_TRUE(info.socket);
  // A redirect with a body read off the connection, then a server that
  // closes: the next request opens a new connection.
  EXPECT_EQ(Get(server_.Url("/dir/sub/page"), &info), "/dir/other?q=1");
  EXPECT_EQ(server_.Connections(), 1);
  EXPECT_EQ(Get(server_.Url("/close"), &info), "closing");
  EXPECT_EQ(Get(server_.Url("/hello"), &info), "hello world");
  EXPECT_EQ(server_.Connections(), 2);
  // Another host (here: another port) never gets the old connection.
  RecordingServer other;
  ASSERT_TRUE(other.Start());
  EXPECT_EQ(Get(other.Url("/path"), &info), "/path");
  EXPECT_EQ(other.Requests().size(), 1u);
  EXPECT_EQ(server_.Requests().size(), 7u);
  info.Release();
  EXPECT_FALSE(info.socket);
  EXPECT_EQ(info.success, 1);
}

// mkdir calls made through the file system seam while installed.
std::atomic<int> gHTTPTempMkdirCalls{0};
int CountingHTTPTempMkdir(const char* path, unsigned mode) {
  ++gHTTPTempMkdirCalls;
  return ::mkdir(path, mode);
}

// The temporary folder is made when missing, but a body kept in memory
// needs none: the requests of a kept connection make no file system calls
// for it, while a body to a file makes the folder again when it went away.
TEST_F(HTTPClientTest, KeptConnectionRequestsMakeNoTemporaryFolder) {
  const std::string fresh = tmp_.path() + "/fresh";
  setenv("TMPDIR", fresh.c_str(), 1);
  struct SeamGuard {
    ~SeamGuard() { platform::ResetFileSyscalls(); }
  } guard;
  platform::FileSyscallTable().mkdir = CountingHTTPTempMkdir;
  gHTTPTempMkdirCalls = 0;
  TDownloadURLInfo info;
  EXPECT_EQ(Get(server_.Url("/hello"), &info), "hello world");
  EXPECT_TRUE(fs::is_directory(fresh));  // made by the first call
  const int first = gHTTPTempMkdirCalls.load();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Get(server_.Url("/hello"), &info), "hello world");
  EXPECT_EQ(gHTTPTempMkdirCalls.load(), first);
  EXPECT_EQ(server_.Connections(), 1);
  fs::remove_all(fresh);
  const std::string name = GetToFile(server_.Url("/hello"), &info);
  ASSERT_FALSE(name.empty());
  EXPECT_EQ(testsupport::ReadWholeFile(Lx(name)), "hello world");
  EXPECT_GT(gHTTPTempMkdirCalls.load(), first);
}

// ---- Redirects -------------------------------------------------------------

TEST_F(HTTPClientTest, ThirtyTwoRedirectsAreFollowedNotThirtyThree) {
  EXPECT_EQ(Get(server_.Url("/redirect/32")), "done");
  EXPECT_EQ(server_.Requests().size(), 33u);
  EXPECT_EQ(Get(server_.Url("/redirect/33")), "");
  EXPECT_EQ(server_.Requests().size(), 33u + 33u);  // the 34th is never asked
  // To a file, over a kept connection.
  TDownloadURLInfo info;
  const std::string name = GetToFile(server_.Url("/redirect/3"));
  ASSERT_FALSE(name.empty());
  EXPECT_EQ(testsupport::ReadWholeFile(Lx(name)), "done");
  EXPECT_EQ(Get(server_.Url("/redirect/4"), &info), "done");
}

TEST_F(HTTPClientTest, RelativeRedirectClimbsAndKeepsTheQuery) {
  EXPECT_EQ(Get(server_.Url("/dir/sub/page?x=1")), "/dir/other?q=1");
  const std::vector<Recorded> r = server_.Requests();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[1].bytes, "GET /dir/other?q=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
}

TEST_F(HTTPClientTest, CookieAndCredentialsFollowOnlyToTheSameOrigin) {
  RecordingServer other;
  ASSERT_TRUE(other.Start());
  const std::string hp = "127.0.0.1:" + std::to_string(server_.Port());
  // Same scheme, host and port: both follow.
  EXPECT_EQ(Get("http://user:secret@" + hp + "/same", nullptr, "", "X-Mine: 1\r\n"), "hello world");
  std::vector<Recorded> r = server_.Requests();
  ASSERT_EQ(r.size(), 2u);
  const std::string auth = "Authorization: Basic " + Base64EncodeText("user:secret") + "\r\n";
  EXPECT_EQ(r[1].bytes, "GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Mine: 1\r\n" + auth + "Cookie: sid=1; \r\n\r\n");
  // Another port: only the caller's own lines.
  TDownloadURLInfo info;
  EXPECT_EQ(Get("http://user:secret@" + hp + "/cross?to=" + std::to_string(other.Port()), &info, "", "X-Mine: 1\r\n"),
            "hello world");
  ASSERT_EQ(other.Requests().size(), 1u);
  EXPECT_EQ(other.Requests()[0].bytes, "GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Mine: 1\r\n\r\n");
  EXPECT_EQ(info.cookie, "sid=secret; ");  // kept for the caller, not sent on
  // Same origin first, then away: what the first hop added stays behind.
  r = server_.Requests();
  EXPECT_EQ(Get("http://user:secret@" + hp + "/redirect/1", nullptr), "done");
  ASSERT_EQ(server_.Requests().size(), r.size() + 2);
  EXPECT_NE(server_.Requests().back().bytes.find(auth), std::string::npos);
}

// The caller's credential lines (any case) go only to the caller's origin;
// a kept cookie belongs to the origin that set it, and an info that sends
// its cookie sends it only there. Here origin A is server_ and B another
// port of the same host.
TEST_F(HTTPClientTest, CredentialLinesAndTheKeptCookieStayWithTheirOrigin) {
  RecordingServer other;
  ASSERT_TRUE(other.Start());
  const std::string to = std::to_string(other.Port());
  const std::string mine = "Cookie: mine=1\r\nX-Mine: 1\r\nauthorization: Bearer t0k\r\nCOOKIE2: $Version=1\r\n";
  EXPECT_EQ(Get(server_.Url("/cross?to=" + to), nullptr, "", mine), "hello world");
  ASSERT_EQ(server_.Requests().size(), 1u);
  EXPECT_NE(server_.Requests()[0].bytes.find(mine), std::string::npos);
  ASSERT_EQ(other.Requests().size(), 1u);
  EXPECT_EQ(other.Requests()[0].bytes, "GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Mine: 1\r\n\r\n");

  TDownloadURLInfo info;
  info.sendCookie = true;
  EXPECT_EQ(Get(server_.Url("/cookies"), &info), "ok");
  EXPECT_EQ(Get(server_.Url("/hello"), &info), "hello world");
  EXPECT_NE(server_.Requests().back().bytes.find("\r\nCookie: a=1; Path=/; b=2; \r\n\r\n"), std::string::npos);
  EXPECT_EQ(Get(other.Url("/hello"), &info), "hello world");
  EXPECT_EQ(other.Requests().back().bytes.find("Cookie"), std::string::npos);
  // A sends the call to B, whose cookie is then B's: A never gets it, and
  // B gets nothing of A's on the way.
  EXPECT_EQ(Get(server_.Url("/away?to=" + to), &info, "", "X-Mine: 1\r\n"), "ok");
  EXPECT_EQ(other.Requests().back().bytes, "GET /setsid HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Mine: 1\r\n\r\n");
  EXPECT_EQ(info.cookie, "sid=fromB; ");
  EXPECT_EQ(Get(server_.Url("/hello"), &info), "hello world");
  EXPECT_EQ(server_.Requests().back().bytes, "GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(Get(other.Url("/hello"), &info), "hello world");
  EXPECT_NE(other.Requests().back().bytes.find("\r\nCookie: sid=fromB; \r\n"), std::string::npos);
}

// ---- Unsafe input ------------------------------------------------------------

TEST_F(HTTPClientTest, ControlCharactersFailBeforeAnythingIsSent) {
  const std::string hp = "127.0.0.1:" + std::to_string(server_.Port());
  struct Case {
    std::string url;
    std::string request;
    std::string proxy;
  } cases[] = {
      {"http://" + hp + "/hello\r\nX-Injected: 1", "", ""},
      {"http://" + hp + "/hello\nX: 1", "", ""},
      {"http://" + hp + "/he\tllo", "", ""},
      {"http://" + hp + "/hello\x7f", "", ""},
      {"http://" + hp + "/hello", "GE\rT", ""},
      {"http://" + hp + "/hello", "G\x01ET\nbody", ""},
      {"http://us%0D%0AX-Injected:%201:pw@" + hp + "/hello", "", ""},  // decoded user
      {"http://user:pw%0a@" + hp + "/hello", "", ""},                  // decoded password
      {"http://127.0.0.1%0d%0aX:" + std::to_string(server_.Port()) + "/hello", "", ""},  // decoded host
      {"http://example.test/hello", "", hp + "\r\n"},                                    // proxy
  };
  for (const Case& c : cases) {
    std::string result = "unset";
    DownloadURL(c.url, false, c.request, "", 0, c.proxy, nullptr, true, result);
    EXPECT_EQ(result, "") << testsupport::Hex(c.url);
  }
  EXPECT_EQ(server_.Connections(), 0);
  // Such a Location ends the call after the first request.
  EXPECT_EQ(Get(server_.Url("/badlocation")), "");
  EXPECT_EQ(Get(server_.Url("/ctllocation")), "");
  EXPECT_EQ(server_.Requests().size(), 2u);
}

TEST_F(HTTPClientTest, ProxyGetsTheWholeURL) {
  const std::string hp = "127.0.0.1:" + std::to_string(server_.Port());
  std::string result;
  DownloadURL("http://u:p@origin.test:81/path?x", false, "", "", 0, hp, nullptr, true, result);
  EXPECT_EQ(result, "http://u:p@origin.test:81/path?x");
  EXPECT_EQ(server_.Requests().back().bytes,
            "GET http://u:p@origin.test:81/path?x HTTP/1.1\r\nHost: origin.test:81\r\n\r\n");
}

TEST_F(HTTPClientTest, SilentAndEndlessPeersEndWithinTheWait) {
  SetHTTPWaitForTest(200);
  for (const char* path : {"/silent", "/halfheader"}) {
    const auto start = Steady::now();
    TDownloadURLInfo info;
    EXPECT_EQ(Get(server_.Url(path), &info), "") << path;
    EXPECT_LT(MsSince(start), 5000) << path;  // over ten times the 200 ms waits, far under 30 s
    ASSERT_TRUE(info.socket);
    EXPECT_FALSE(info.socket->Connected());  // the wait closed it
  }
  // A header block that never ends stops at its bound.
  EXPECT_EQ(Get(server_.Url("/hugeheader")), "");
}

// Replies that never end, dripped a byte at a time (in the body or in the
// header) or flooded, are cut off by the call's deadline or its bound of
// the result: the call fails, the peer sees the connection go well before
// its own 20 s, and no temporary file stays. The per-read wait is the full
// 30 s, so only the deadline can end the dripping ones.
TEST_F(HTTPClientTest, LimitsCutOffEndlessReplies) {
  struct Case {
    const char* path;
    THTTPRequestLimits limits;
  };
  const Case cases[] = {
      {"/drip", {300, -1}},
      {"/driphead", {300, -1}},
      {"/flood", {0, 100000}},
  };
  size_t events = 0;
  for (const Case& c : cases) {
    for (bool toMemory : {true, false}) {
      SCOPED_TRACE(std::string(c.path) + (toMemory ? " to memory" : " to a file"));
      std::string result = "unset";
      DownloadURL(server_.Url(c.path), false, "", "", 0, "", nullptr, toMemory, result, c.limits);
      EXPECT_EQ(result, "");
      const std::vector<std::string> seen = server_.Events(++events);
      ASSERT_EQ(seen.size(), events);
      const std::string name = std::string(c.path).substr(1);
      EXPECT_EQ(seen.back().rfind(name + " cut off ", 0), 0u) << seen.back();
      // The flood's bytes: the bound, plus what the two sockets' buffers held.
      EXPECT_LT(std::stoll(seen.back().substr(seen.back().rfind(' ') + 1)), 32ll << 20) << seen.back();
      EXPECT_TRUE(TempFiles().empty());
    }
  }
}

// A deadline shortens the connection's time-outs, also when the sockets'
// default is none (0): the caller's and the default one alike.
TEST_F(HTTPClientTest, DeadlineWithSocketsWithoutTimeOut) {
  const int32_t old = GetDefaultSocketTimeout();
  SetDefaultSocketTimeout(0);
  std::string plain, bounded;
  DownloadURL(server_.Url("/hello"), false, "", "", 0, "", nullptr, true, plain);
  DownloadURL(server_.Url("/hello"), false, "", "", 0, "", nullptr, true, bounded, {5000, -1});
  SetDefaultSocketTimeout(old);
  EXPECT_EQ(plain, "hello world");
  EXPECT_EQ(bounded, "hello world");
}

// The bound of the result: a reply within it comes whole, one past it fails
// (a stated length before anything is read), to memory and to a file.
TEST_F(HTTPClientTest, ResultBoundTable) {
  struct Case {
    const char* path;
    int64_t maxResult;
    bool includeHeader;
    bool whole;
  };
  const Case cases[] = {
      {"/hello", 11, false, true},  {"/hello", 10, false, false},     // Content-Length
      {"/chunked", 4100, false, true}, {"/chunked", 4099, false, false},
      {"/nolength", 13, false, true}, {"/nolength", 12, false, false},  // to the close
      {"/hello", 0, false, false},
      {"/hello", 1000, true, true}, {"/hello", 40, true, false},      // the header block counts
  };
  for (const Case& c : cases) {
    for (bool toMemory : {true, false}) {
      SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.maxResult) + (c.includeHeader ? " header" : "") +
                   (toMemory ? " to memory" : " to a file"));
      std::string unbounded, bounded;
      DownloadURL(server_.Url(c.path), c.includeHeader, "", "", 0, "", nullptr, true, unbounded);
      THTTPRequestLimits limits;
      limits.maxResult = c.maxResult;
      DownloadURL(server_.Url(c.path), c.includeHeader, "", "", 0, "", nullptr, toMemory, bounded, limits);
      if (!c.whole) {
        EXPECT_EQ(bounded, "");
        EXPECT_TRUE(TempFiles().empty());
        continue;
      }
      const std::string got = toMemory ? bounded : testsupport::ReadWholeFile(Lx(bounded));
      // The header's Date line may differ between the two replies.
      EXPECT_EQ(got.substr(got.size() - 11), unbounded.substr(unbounded.size() - 11));
      EXPECT_EQ(got.size(), unbounded.size());
      if (!toMemory) fs::remove(Lx(bounded));
    }
  }
}

// A call that names no limits has the defaults (shortened here; the reads'
// own wait stays 3 s, longer than the deadline): a dripping reply is cut
// off by the deadline, a flood into memory by the bound, and ordinary
// replies come whole.
TEST_F(HTTPClientTest, DefaultLimitsBoundEveryCall) {
  SetHTTPDefaultLimitsForTest(1000, 100000);
  std::string drip = "unset", flood = "unset", hello, chunked;
  DownloadURL(server_.Url("/drip"), false, "", "", 0, "", nullptr, true, drip);
  const std::string dripped = server_.Events(1).back();
  TDownloadURLInfo info;
  DownloadURL(server_.Url("/flood"), false, "", "", 0, "", &info, true, flood);
  const std::string flooded = server_.Events(2).back();
  DownloadURL(server_.Url("/hello"), false, "", "", 0, "", &info, true, hello);
  const std::string name = GetToFile(server_.Url("/chunked"));
  SetHTTPDefaultLimitsForTest(0, 0);
  EXPECT_TRUE(drip.empty()) << drip.size();
  EXPECT_EQ(dripped.rfind("drip cut off ", 0), 0u) << dripped;  // not "gave up" after its 20 s
  EXPECT_TRUE(flood.empty()) << flood.size();
  EXPECT_EQ(flooded.rfind("flood cut off ", 0), 0u) << flooded;
  EXPECT_EQ(hello, "hello world");
  ASSERT_FALSE(name.empty());  // a file has no default bound of its size
  EXPECT_EQ(testsupport::ReadWholeFile(Lx(name)).size(), 4100u);
}

TEST_F(HTTPClientTest, RandomResponsesNeverCrash) {
  SetHTTPWaitForTest(200);
  TDownloadURLInfo info;
  for (int seed = 0; seed < 40; ++seed) {
    const std::string url = server_.Url("/fuzz?seed=" + std::to_string(seed));
    std::string result;
    DownloadURL(url, seed % 2 == 0, "", "", 0, "", seed % 3 == 0 ? &info : nullptr, seed % 4 < 2, result);
  }
  // Whatever came, the client still works.
  EXPECT_EQ(Get(server_.Url("/hello"), &info), "hello world");
}

// ---- TLS -------------------------------------------------------------------

TEST_F(HTTPClientTest, HttpsFailsCleanlyWithoutTLS) {
  // As without the TLS libraries: no context can be made.
  static const THTTPTLSContextCalls kNoContexts = {[](int32_t) -> void* { return nullptr; }, [](void*) {}};
  const THTTPTLSContextCalls* previous = SetHTTPTLSContextCalls(&kNoContexts);
  const std::string hp = "127.0.0.1:" + std::to_string(server_.Port());
  TDownloadURLInfo info;
  // "https://" anywhere in the URL asks for TLS.
  for (const std::string& url :
       {"https://" + hp + "/hello", "HTTPS://" + hp + "/hello", "http://" + hp + "/x?next=https://y"}) {
    EXPECT_EQ(Get(url, &info), "") << url;
    EXPECT_EQ(GetToFile(url), "") << url;
  }
  EXPECT_TRUE(server_.Requests().empty());  // nothing went out in the clear
  EXPECT_EQ(info.tlsContext, nullptr);
  SetHTTPTLSContextCalls(previous);
}

TEST_F(HTTPClientTest, TLSIsUsedForHttpsAndNeverDroppedOnAKeptConnection) {
  InstallFakeTLS();
  const std::string hp = "127.0.0.1:" + std::to_string(server_.Port());
  {
    TDownloadURLInfo info;
    // A plain connection is not reused for "https://": a new one gets TLS.
    EXPECT_EQ(Get("http://" + hp + "/hello", &info), "hello world");
    EXPECT_EQ(gFake.handshakes, 0);
    EXPECT_EQ(Get("https://" + hp + "/hello", &info), "hello world");
    EXPECT_EQ(gFake.handshakes, 1);
    EXPECT_EQ(server_.Connections(), 2);
    EXPECT_EQ(info.tlsContext, &gFakeContext);
    // The TLS connection serves the next "https://" request.
    const int64_t through = gFake.bytesThrough;
    EXPECT_EQ(Get("https://" + hp + "/hello", &info), "hello world");
    EXPECT_EQ(gFake.handshakes, 1);
    EXPECT_GT(gFake.bytesThrough, through);
    // A redirect from https to http on the same host and port: a new plain
    // connection, without the cookie.
    EXPECT_EQ(Get("https://" + hp + "/toscheme?to=http://" + hp + "/hello", &info), "hello world");
    EXPECT_EQ(server_.Requests().back().bytes, "GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(server_.Connections(), 3);
    // And back: TLS again, one context for the whole session.
    EXPECT_EQ(Get("https://" + hp + "/hello", &info), "hello world");
    EXPECT_EQ(gFake.handshakes, 2);
    EXPECT_EQ(gFake.contextsMade, 1);
    EXPECT_EQ(gFake.contextsFreed, 0);
  }
  EXPECT_EQ(gFake.contextsFreed, 1);  // freed with the session
  // Without a session each call makes and frees its own context.
  EXPECT_EQ(Get("https://" + hp + "/hello"), "hello world");
  EXPECT_EQ(gFake.contextsMade, 2);
  EXPECT_EQ(gFake.contextsFreed, 2);
}

// From "https://" to "http://" on the same host and port is another origin:
// the caller's credential lines stay behind, and a request with a body is
// not sent on in the clear at all.
TEST_F(HTTPClientTest, NothingSecretGoesFromHttpsToHttp) {
  InstallFakeTLS();
  const std::string hp = "127.0.0.1:" + std::to_string(server_.Port());
  const std::string down = "/toscheme?to=http://" + hp;
  EXPECT_EQ(Get("https://" + hp + down + "/hello", nullptr, "", "Authorization: Bearer t0k\r\nX-Mine: 1\r\n"),
            "hello world");
  EXPECT_EQ(server_.Requests().back().bytes, "GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Mine: 1\r\n\r\n");
  const size_t asked = server_.Requests().size();
  EXPECT_EQ(Get("https://" + hp + down + "/echo", nullptr, "POST\nsecret=1", "Content-Length: 8\r\n"), "");
  EXPECT_EQ(server_.Requests().size(), asked + 1);  // the POST over TLS only
  // Up from http to https the body goes on.
  EXPECT_EQ(Get("http://" + hp + "/toscheme?to=https://" + hp + "/echo", nullptr, "POST\nsecret=1",
                "Content-Length: 8\r\n"),
            "echo:secret=1");
}

// openssl s_server -WWW serving a file: the client takes its self-signed
// certificate once that is the CA named, and not before. Skipped when TLS is
// off (no OpenSSL libraries).
TEST_F(HTTPClientTest, HttpsAgainstOpensslServer) {
  if (!HTTPClientTLSAvailable()) GTEST_SKIP() << "TLS is off: no client context can be made";
  testsupport::TempDir dir("tolvane-https");
  std::string out;
  ASSERT_EQ(testsupport::RunProgram({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                     "ec_paramgen_curve:prime256v1", "-nodes", "-subj", "/CN=localhost", "-addext",
                                     "subjectAltName=IP:127.0.0.1", "-days", "2", "-keyout", dir.Lx("key.pem"),
                                     "-out", dir.Lx("cert.pem")},
                                    out),
            0)
      << out;
  dir.Put("page.txt", "served over TLS");
  const int port = FreePort();
  platform::ProcessOptions options;
  options.argv = {"/usr/bin/openssl", "s_server", "-quiet", "-WWW", "-accept", "127.0.0.1:" + std::to_string(port),
                  "-cert", dir.Lx("cert.pem"), "-key", dir.Lx("key.pem")};
  options.workingDir = dir.path();
  platform::ChildProcess child;
  ASSERT_TRUE(child.Start(options));
  ASSERT_TRUE(WaitForPort(port));
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/page.txt";
  EXPECT_EQ(Get(url), "");  // not in the system's store
  testsupport::ScopedEnv ca(kServerTrustCAFileEnv, dir.Lx("cert.pem"));
  EXPECT_EQ(Get(url), "served over TLS");
  child.Kill();
}

// ---- nginx -----------------------------------------------------------------

TEST_F(HTTPClientTest, NginxLargeFileAndKeepAlive) {
  Nginx nginx;
  ASSERT_TRUE(nginx.Start()) << nginx.Error();
  const std::string big = testsupport::RandomBytes(8 * 1024 * 1024 + 17, 7);
  nginx.Put("big.bin", big);
  nginx.Put("small.txt", "small");
  TDownloadURLInfo info;
  const std::string name = GetToFile(nginx.Url("/big.bin"), &info);
  ASSERT_FALSE(name.empty());
  EXPECT_TRUE(testsupport::ReadWholeFile(Lx(name)) == big);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Get(nginx.Url("/small.txt"), &info), "small");
  EXPECT_EQ(Get(nginx.Url("/none.txt"), &info), "");  // 404 with a body: read off, connection kept
  EXPECT_EQ(Get(nginx.Url("/small.txt"), &info), "small");
  // One connection served all of them, one request after the other.
  const std::vector<std::string> lines = nginx.WaitForLogLines(8);
  ASSERT_EQ(lines.size(), 8u) << nginx.AccessLog();
  const std::string connection = lines[0].substr(0, lines[0].find(' '));
  for (size_t i = 0; i < lines.size(); ++i)
    EXPECT_EQ(lines[i].substr(0, lines[i].find(" GET")), connection + " " + std::to_string(i + 1));
}

// A large body is read in large blocks, to memory and to a file alike (the
// pass-through TLS layer counts the reads): 4 MB in 2 KB blocks took 2,049
// reads.
TEST_F(HTTPClientTest, LargeBodyTakesFewReads) {
  Nginx nginx;
  ASSERT_TRUE(nginx.Start()) << nginx.Error();
  const std::string big = testsupport::RandomBytes(4 * 1024 * 1024 + 5, 11);
  nginx.Put("big.bin", big);
  InstallFakeTLS();
  const std::string url = "https" + nginx.Url("/big.bin").substr(4);
  for (const bool toMemory : {true, false}) {
    SCOPED_TRACE(toMemory ? "to memory" : "to a file");
    gFake.reads = 0;
    std::string result;
    DownloadURL(url, false, "", "", 0, "", nullptr, toMemory, result);
    ASSERT_FALSE(result.empty());
    EXPECT_TRUE((toMemory ? result : testsupport::ReadWholeFile(Lx(result))) == big);
    EXPECT_LE(gFake.reads, 256);
  }
}

// A kept TLS connection serves request after request (what arrives after a
// handshake, such as session tickets, does not make it look closed).
TEST_F(HTTPClientTest, NginxKeepsATLSConnection) {
  if (!HTTPClientTLSAvailable()) GTEST_SKIP() << "TLS is off: no client context can be made";
  for (const char* protocol : {"TLSv1.2", "TLSv1.3"}) {
    SCOPED_TRACE(protocol);
    Nginx nginx;
    ASSERT_TRUE(nginx.Start(protocol)) << nginx.Error();
    nginx.Put("small.txt", "small");
    testsupport::ScopedEnv ca(kServerTrustCAFileEnv, nginx.CertFile());
    TDownloadURLInfo info;
    for (int i = 0; i < 4; ++i) EXPECT_EQ(Get(nginx.Url("/small.txt"), &info), "small");
    const std::vector<std::string> lines = nginx.WaitForLogLines(4);
    ASSERT_EQ(lines.size(), 4u);
    const std::string connection = lines[0].substr(0, lines[0].find(' '));
    for (size_t i = 0; i < lines.size(); ++i)
      EXPECT_EQ(lines[i].substr(0, lines[i].find(" GET")), connection + " " + std::to_string(i + 1));
  }
}

}  // namespace
