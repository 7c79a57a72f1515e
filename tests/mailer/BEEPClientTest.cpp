// The BEEP client: framing and reply splitting as data; frame reads against
// a loopback socket the test writes raw bytes to (pieces, frames back to
// back, hostile sizes, endless header lines); sessions against a Python BEEP
// peer that logs every byte (greetings, the TLS profile with Python's ssl
// and the server's verification, plain frames sent before its handshake,
// reply forms, closes at each step); the CONNECT tunnel through a recording
// proxy and through tinyproxy with Basic credentials.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/CommandUnit.h"
#include "core/InstallKey.h"
#include "core/StructureUnit.h"
#include "foundation/Base64.h"
#include "foundation/SSLUseUnit.h"
#include "mailer/BEEPClient.h"
#include "platform/Path.h"
#include "platform/Process.h"
#include "platform/Registry.h"
#include "support/BEEPPeer.h"
#include "support/TestSupport.h"
#include "support/ToolSupport.h"

using testsupport::PythonPeer;
using testsupport::ScopedEnv;
using testsupport::TempDir;

namespace {

// The frame the client sends for a body (CR LF appended) under a content
// type, at a sequence number; written out by hand, not through the client.
std::string BeepExpectedFrame(const std::string& keyword, const std::string& contentType, const std::string& body,
                              uint32_t seq) {
  const std::string payload = "Content-Type: " + contentType + "\r\n\r\n" + body + "\r\n";
  return keyword + " 0 0 . " + std::to_string(seq) + " " + std::to_string(payload.size()) + "\r\n" + payload +
         "END\r\n";
}

const std::string kBeepClientGreeting =
    BeepExpectedFrame("RPY", "application/beep+xml", "<greeting />", 0);  // 52 bytes of payload

// A JSON string of text (ASCII; control characters escaped).
std::string BeepJSONText(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\u%04x", c);
      out += hex;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

TEST(BEEPFraming, FramesAndTheGrowingSequenceNumber) {
  int32_t seq = 0;
  EXPECT_EQ(FormatBEEPFrame("MSG", "abc\r\n", "application/tolvane-calendar", 0, 0, seq, true),
            "MSG 0 0 . 0 51\r\nContent-Type: application/tolvane-calendar\r\n\r\nabc\r\nEND\r\n");
  EXPECT_EQ(seq, 51);
  EXPECT_EQ(FormatBEEPFrame("ANS", "xy", "", 3, 7, seq, false), "ANS 3 7 * 51 2\r\nxyEND\r\n");
  EXPECT_EQ(seq, 53);
  EXPECT_EQ(FormatBEEPFrame("RPY", "", "", 0, 0, seq, true), "RPY 0 0 . 53 0\r\nEND\r\n");
  EXPECT_EQ(seq, 53);
  // The counter is 32-bit unsigned on the wire and wraps.
  seq = -1;
  EXPECT_EQ(FormatBEEPFrame("MSG", "a", "", 0, 0, seq, true), "MSG 0 0 . 4294967295 1\r\naEND\r\n");
  EXPECT_EQ(seq, 0);
}

TEST(BEEPFraming, GroupWarePayloadIsFiveBase64Fields) {
  EXPECT_EQ(BuildGroupWareBEEPPayload("GetEvents", "", "a;b", "\xff\x00x", ""),
            "R2V0RXZlbnRz;;YTti;/w==;");
  EXPECT_EQ(BuildGroupWareBEEPPayload("", "", "", "", ""), ";;;;");
}

TEST(BEEPFraming, ReplySplitIntoKeywordContentTypeAndBody) {
  struct Case {
    const char* frame;
    const char* keyword;
    const char* contentType;
    const char* body;
  } cases[] = {
      {"RPY 0 0 . 0 48\r\nContent-Type: application/tolvane-calendar\r\n\r\nok\r\n", "RPY",
       "application/tolvane-calendar", "ok"},
      // Header names in any case; the type trimmed.
      {"RPY 0 0 . 0 9\r\nCONTENT-TYPE:   text/x  \r\nX-A: 1\r\n\r\nbody\r\n", "RPY", "text/x", "body"},
      // An empty header block (the RFC's form of a payload without headers).
      {"RPY 0 0 . 0 8\r\n\r\nbody\r\n", "RPY", "", "body"},
      {"ERR 0 0 . 0 50\r\nContent-Type: application/beep+xml\r\n\r\n<error code='550'>x</error>\r\n", "ERR",
       "application/beep+xml", "<error code='550'>x</error>"},
      // A bare body: the whole payload less its final CR LF, though it holds
      // a blank line of its own.
      {"RPY 0 0 . 0 16\r\nline one\r\n\r\ntwo\r\n", "RPY", "", "line one\r\n\r\ntwo"},
      {"RPY 0 0 . 0 4\r\nok\r\n", "RPY", "", "ok"},
      {"RPY 0 0 . 0 0\r\n", "RPY", "", ""},
      {"", "", "", ""},
      // The body's own last line break only is taken.
      {"RPY 0 0 . 0 8\r\n\r\na\r\n\r\n", "RPY", "", "a\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frame);
    std::string frame = c.frame;
    std::string keyword = "stale";
    std::string contentType = "stale";
    ParseBEEPReply(frame, keyword, contentType);
    EXPECT_EQ(keyword, c.keyword);
    EXPECT_EQ(contentType, c.contentType);
    EXPECT_EQ(frame, c.body);
  }
}

// A session connected to a loopback socket whose other end the test writes.
struct BeepLoopback {
  BeepLoopback() {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &n) != 0)
      return;
    session.socket = std::make_unique<TCustomWinSocket>();
    if (!session.socket->ConnectHostPort("127.0.0.1", ntohs(a.sin_port))) return;
    peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  }
  ~BeepLoopback() {
    if (peer >= 0) ::close(peer);
    ::close(listener);
  }
  void Write(const std::string& bytes) {
    EXPECT_EQ(::send(peer, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
  }

  int listener = -1;
  int peer = -1;
  TBEEPSession session;
};

// Waits of the library that a working peer never runs out, however slowly
// the machine runs: only a hang reaches them.
constexpr int32_t kBeepHangMs = 120000;

class BEEPFrameRead : public ::testing::Test {
protected:
  void SetUp() override {
    SetBEEPWaitsForTest(kBeepHangMs, kBeepHangMs);
    ASSERT_GE(io_.peer, 0);
  }
  void TearDown() override { SetBEEPWaitsForTest(0, 0); }
  void Write(const std::string& bytes) { io_.Write(bytes); }

  BeepLoopback io_;
  TBEEPSession& session_ = io_.session;
  int& peer_ = io_.peer;
};

TEST_F(BEEPFrameRead, PiecesAndBackToBackFrames) {
  const std::string a = "RPY 0 0 . 0 5\r\nhello" "END\r\n";
  const std::string b = "RPY 0 0 . 5 3\r\nabc" "END\r\n";
  // The first frame in two writes read in between, then the second frame
  // and the start of a third in one write.
  Write(a.substr(0, 9));
  std::thread later([&] { Write(a.substr(9) + b + "MSG 0 0"); });
  std::string frame;
  ASSERT_TRUE(ReadBEEPFrame(session_, frame));
  later.join();
  EXPECT_EQ(frame, "RPY 0 0 . 0 5\r\nhello");
  ASSERT_TRUE(ReadBEEPFrame(session_, frame));
  EXPECT_EQ(frame, "RPY 0 0 . 5 3\r\nabc");
  Write(" . 8 0\r\nEND\r\n");
  ASSERT_TRUE(ReadBEEPFrame(session_, frame));
  EXPECT_EQ(frame, "MSG 0 0 . 8 0\r\n");
  EXPECT_EQ(session_.buffer, "");
  // Runs of blanks count as one between the header's words.
  Write("RPY  0 0   . 8  2\r\nokEND\r\n");
  ASSERT_TRUE(ReadBEEPFrame(session_, frame));
  EXPECT_EQ(frame, "RPY  0 0   . 8  2\r\nok");
}

TEST_F(BEEPFrameRead, LargestDeclaredSizeIsRead) {
  const std::string payload(size_t(kBEEPMaxFrameSize), 'p');
  std::thread writer([&] { Write("RPY 0 0 . 0 16777216\r\n" + payload + "END\r\n"); });
  std::string frame;
  const bool read = ReadBEEPFrame(session_, frame);
  writer.join();
  ASSERT_TRUE(read);
  EXPECT_EQ(frame.size(), 22 + payload.size());
}

// A size the peer declares outside 0 to 16 MiB, or a header line without
// end, closes the session at once: nothing more is read or kept.
TEST_F(BEEPFrameRead, HostileHeadersCloseTheSession) {
  const std::string longLine(2000, 'x');
  const std::vector<std::string> heads = {
      "RPY 0 0 . 0 16777217\r\n",
      "RPY 0 0 . 0 99999999999\r\n",
      "RPY 0 0 . 0 -1 \r\n",
      longLine,
      longLine + "\r\n",
  };
  for (const std::string& head : heads) {
    SCOPED_TRACE(head.substr(0, 40));
    BeepLoopback t;
    ASSERT_GE(t.peer, 0);
    t.Write(head);
    // More bytes keep coming: a read trusting the size would go on taking them.
    t.Write(std::string(4096, 'z'));
    std::string frame = "stale";
    EXPECT_FALSE(ReadBEEPFrame(t.session, frame));
    EXPECT_EQ(frame, "");
    EXPECT_EQ(t.session.socket, nullptr);
    EXPECT_EQ(t.session.buffer, "");
  }
}

TEST_F(BEEPFrameRead, PeerClosingOrSilentFailsTheRead) {
  Write("RPY 0 0 . 0 10\r\nabc");
  ::shutdown(peer_, SHUT_WR);
  std::string frame;
  EXPECT_FALSE(ReadBEEPFrame(session_, frame));
  ASSERT_NE(session_.socket, nullptr);
  EXPECT_FALSE(session_.socket->Connected());
  EXPECT_FALSE(ReadBEEPFrame(session_, frame));
  EXPECT_FALSE(SendBEEPMessage("x", "MSG", "", session_));
}

TEST_F(BEEPFrameRead, FrameWaitRunsOut) {
  SetBEEPWaitsForTest(50, kBeepHangMs);  // the peer sends nothing more: the wait runs out
  Write("RPY 0 0 . 0 10\r\n");
  std::string frame;
  EXPECT_FALSE(ReadBEEPFrame(session_, frame));
  EXPECT_FALSE(session_.socket->Connected());
}

TEST(BEEPSessionClosed, EveryCallFailsWithoutASocket) {
  TBEEPSession s;
  std::string out = "stale";
  EXPECT_FALSE(ReadBEEPFrame(s, out));
  EXPECT_FALSE(SendBEEPData(s, "x", 1));
  EXPECT_FALSE(SendBEEPMessage("x", "MSG", "", s));
  EXPECT_FALSE(CallGroupWareOverBEEP(s, out, "F", "", "", "", ""));
  EXPECT_EQ(out, "");
  EXPECT_TRUE(CloseBEEPSession(s));
}

// One BEEP peer and one recording proxy for the whole suite; each test sets
// the scenarios the next connections read.
class BEEPSession : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir("tolvane-beep");
    std::string output;
    startError_.clear();
    // The peer's certificate names 127.0.0.1; another names other.example
    // only. Both are self-signed, and both are in the CA file the tests
    // trust by default (TOLVANE_CA_FILE).
    for (const char* name : {"127.0.0.1", "other.example"}) {
      const std::string base = name[0] == '1' ? "" : "other-";
      const std::string san = name[0] == '1' ? "IP:127.0.0.1" : "DNS:other.example";
      if (testsupport::RunProgram({testsupport::kOpenSSL, "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                   "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", dir_->Lx(base + "key.pem"),
                                   "-out", dir_->Lx(base + "cert.pem"), "-days", "2", "-subj",
                                   std::string("/CN=") + name, "-addext", "subjectAltName=" + san},
                                  output, 30000) != 0) {
        startError_ = "openssl req failed: " + output;
        return;
      }
    }
    dir_->Put("trusted.pem", testsupport::ReadWholeFile(dir_->Lx("cert.pem")) +
                                 testsupport::ReadWholeFile(dir_->Lx("other-cert.pem")));
    dir_->Put("peer.json", "{}");
    dir_->Put("proxy.json", "{}");
    peer_ = new PythonPeer(testsupport::kBEEPPeerScript);
    proxy_ = new PythonPeer(testsupport::kRecordingProxyScript);
    if (!peer_->Start({dir_->Lx("peer.json"), dir_->Lx("peer.log"), dir_->Lx("cert.pem"), dir_->Lx("key.pem")}))
      startError_ = "BEEP peer did not start";
    else if (!proxy_->Start({dir_->Lx("proxy.json"), dir_->Lx("proxy.log")}))
      startError_ = "proxy did not start";
  }
  static void TearDownTestSuite() {
    delete proxy_;
    delete peer_;
    delete dir_;
    proxy_ = peer_ = nullptr;
    dir_ = nullptr;
  }
  void SetUp() override {
    ASSERT_EQ(startError_, "");
    SetBEEPWaitsForTest(kBeepHangMs, kBeepHangMs);
    Scenario("{}");
    ProxyScenario("{}");
    // A registry of the test's own, and the peers' certificates as the
    // trusted CAs; nothing of the machine's settings.
    registry_ = std::make_unique<TempDir>("tolvane-beep-reg");
    env_.clear();
    env_.push_back(std::make_unique<ScopedEnv>("TOLVANE_REGISTRY", registry_->path()));
    env_.push_back(std::make_unique<ScopedEnv>(kServerTrustCAFileEnv, dir_->Lx("trusted.pem")));
    env_.push_back(std::make_unique<ScopedEnv>(kServerTrustCAFolderEnv, nullptr));
    env_.push_back(std::make_unique<ScopedEnv>(kServerTrustVerifyEnv, nullptr));
  }
  void TearDown() override {
    SetBEEPWaitsForTest(0, 0);
    while (!env_.empty()) env_.pop_back();  // in the reverse order of their making
    registry_.reset();
  }

  static void Scenario(const std::string& json) {
    dir_->Put("peer.json", json);
    dir_->Put("peer.log", "");
  }
  static void ProxyScenario(const std::string& json) {
    dir_->Put("proxy.json", json);
    dir_->Put("proxy.log", "");
  }
  // What the peer received so far; it logs a frame before answering it, so
  // after an answered call the log is complete up to that call.
  static std::string PeerLog() { return testsupport::ReadWholeFile(dir_->Lx("peer.log")); }
  static std::string ProxyLog() { return testsupport::ReadWholeFile(dir_->Lx("proxy.log")); }
  static std::string PeerHost() { return "127.0.0.1:" + std::to_string(peer_->Port()); }
  bool Open(TBEEPSession& s, bool tls = false) {
    return OpenBEEPSession(PeerHost(), 1, s, tls, false, "", 0, "", "");
  }
  static void ExpectClosed(const TBEEPSession& s) {
    EXPECT_EQ(s.socket, nullptr);
    EXPECT_EQ(s.tlsContext, nullptr);
    EXPECT_FALSE(s.connected);
    EXPECT_EQ(s.sequenceNumber, 0);
    EXPECT_EQ(s.host, "");
  }

  std::unique_ptr<TempDir> registry_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  static inline TempDir* dir_ = nullptr;
  static inline PythonPeer* peer_ = nullptr;
  static inline PythonPeer* proxy_ = nullptr;
  static inline std::string startError_;
};

TEST_F(BEEPSession, GreetingsThenCallsWithGrowingSequenceNumbers) {
  for (const char* scenario : {"{}", R"({"split": true})"}) {
    SCOPED_TRACE(scenario);
    Scenario(scenario);
    TBEEPSession s;
    ASSERT_TRUE(Open(s));
    EXPECT_TRUE(s.connected);
    EXPECT_FALSE(s.tls);
    EXPECT_EQ(s.host, PeerHost());
    EXPECT_EQ(s.port, 1);
    std::string result;
    ASSERT_TRUE(CallGroupWareOverBEEP(s, result, "GetEvents", "user@example.com", "", "a;b", "\xe9t\xe9"));
    EXPECT_EQ(result, "GetEvents|user@example.com||a;b|\xe9t\xe9");
    ASSERT_TRUE(CallGroupWareOverBEEP(s, result, "Second", "", "", "", ""));
    EXPECT_EQ(result, "Second||||");

    const std::string call1 = BuildGroupWareBEEPPayload("GetEvents", "user@example.com", "", "a;b", "\xe9t\xe9");
    const uint32_t seq1 = 52;
    const uint32_t seq2 = seq1 + uint32_t(46 + call1.size() + 2);
    EXPECT_EQ(PeerLog(), kBeepClientGreeting +
                             BeepExpectedFrame("MSG", "application/tolvane-calendar", call1, seq1) +
                             BeepExpectedFrame("MSG", "application/tolvane-calendar", "U2Vjb25k;;;;", seq2));
    EXPECT_TRUE(CloseBEEPSession(s));
    ExpectClosed(s);
  }
}

TEST_F(BEEPSession, ReplyFormsAreAllReturnedAsBodies) {
  struct Case {
    const char* scenario;
    std::vector<std::string> results;  // of two calls
  } cases[] = {
      {R"({"reply": "bare"})", {"F|1|||", "F|1|||"}},
      // The reply's keyword is not examined.
      {R"({"reply": "err"})", {"<error code='550'>refused</error>", "<error code='550'>refused</error>"}},
      // A second frame in the same write waits in the buffer for the next call.
      {R"({"reply": "double"})", {"F|1|||", "second"}},
      {R"({"raw_reply": "RPY 0 0 . 0 4\r\nok\r\nEND\r\n"})", {"ok", "ok"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    Scenario(c.scenario);
    TBEEPSession s;
    ASSERT_TRUE(Open(s));
    for (const std::string& expected : c.results) {
      std::string result;
      EXPECT_TRUE(CallGroupWareOverBEEP(s, result, "F", "1", "", "", ""));
      EXPECT_EQ(result, expected);
    }
  }
}

TEST_F(BEEPSession, PeerClosingAtEachStep) {
  for (const char* scenario : {R"({"close": "accept"})", R"({"greeting": "RPY 0 0 . 0 999999999\r\n"})"}) {
    SCOPED_TRACE(scenario);
    Scenario(scenario);
    TBEEPSession s;
    EXPECT_FALSE(Open(s));
    ExpectClosed(s);
  }
  for (const char* scenario : {R"({"close": "call"})", R"({"close": "cut"})"}) {
    SCOPED_TRACE(scenario);
    Scenario(scenario);
    TBEEPSession s;
    ASSERT_TRUE(Open(s));
    std::string result = "stale";
    EXPECT_FALSE(CallGroupWareOverBEEP(s, result, "F", "", "", "", ""));
    EXPECT_EQ(result, "");
    // No reconnection: later calls fail too.
    EXPECT_FALSE(CallGroupWareOverBEEP(s, result, "F", "", "", "", ""));
  }
  // Nothing listens.
  TBEEPSession s;
  EXPECT_FALSE(OpenBEEPSession("127.0.0.1", 1, s, false, false, "", 0, "", ""));
  ExpectClosed(s);
}

TEST_F(BEEPSession, OpeningOverAnOpenSessionClosesTheOldOne) {
  TBEEPSession s;
  ASSERT_TRUE(Open(s));
  std::string result;
  ASSERT_TRUE(CallGroupWareOverBEEP(s, result, "A", "", "", "", ""));
  const int oldHandle = s.socket->Handle();
  ASSERT_TRUE(Open(s));
  // The old connection was closed: its descriptor is free (the new socket
  // may reuse the number) and the counter starts again after our greeting.
  EXPECT_EQ(s.sequenceNumber, 52);
  EXPECT_TRUE(s.socket->Handle() == oldHandle || ::fcntl(oldHandle, F_GETFD) == -1);
  ASSERT_TRUE(CallGroupWareOverBEEP(s, result, "B", "", "", "", ""));
  EXPECT_EQ(result, "B||||");
}

TEST_F(BEEPSession, TLSProfile) {
  Scenario(R"({"tls": true})");
  TBEEPSession s;
  ASSERT_TRUE(Open(s, true));
  EXPECT_TRUE(s.tls);
  EXPECT_NE(s.tlsContext, nullptr);
  EXPECT_NE(s.socket->TLSHandle(), nullptr);
  std::string result;
  ASSERT_TRUE(CallGroupWareOverBEEP(s, result, "Secure", "p", "", "", ""));
  EXPECT_EQ(result, "Secure|p|||");
  const std::string start =
      "<start number=\"1\"><profile uri=\"http://iana.org/beep/TLS\"><![CDATA[<ready />]]></profile></start>";
  // The start request on one line, then after the handshake the counter
  // starts again at 0 with a new greeting.
  EXPECT_EQ(PeerLog(), kBeepClientGreeting + BeepExpectedFrame("MSG", "application/beep+xml", start, 52) +
                           kBeepClientGreeting +
                           BeepExpectedFrame("MSG", "application/tolvane-calendar",
                                             BuildGroupWareBEEPPayload("Secure", "p", "", "", ""), 52));
  CloseBEEPSession(s);
  ExpectClosed(s);
}

// The TLS profile verifies its server by the server trust: the system's
// store unless a CA is named (here the environment or the installation's
// registry key), the certificate's name against the host given. A refused
// server gets no call, and is logged; only an explicit 0 turns
// verification off, and then the connection is logged.
TEST_F(BEEPSession, TLSProfileVerifiesTheServer) {
  // The program's hooks are the server core's: the installation key.
  ASSERT_NE(ServerTrustHooks().registryKey, nullptr);
  EXPECT_STREQ(ServerTrustHooks().registryKey, kInstallDirKey);
  static std::vector<std::string>* lines = nullptr;
  std::vector<std::string> log;
  lines = &log;
  const TServerTrustHooks capture{kInstallDirKey, [](const std::string& line) { lines->push_back(line); }};
  const TServerTrustHooks* before = SetServerTrustHooks(&capture);
  struct Case {
    const char* what;
    const char* scenario;
    const char* caFileEnv;  // nullptr: none
    const char* verifyEnv;
    const char* caFileValue;  // registry; nullptr: none
    int verifyValue;          // registry; -1: none
    bool opened;
  } cases[] = {
      {"the system's store only", R"({"tls": true})", nullptr, nullptr, nullptr, -1, false},
      {"the CA from the environment", R"({"tls": true})", "trusted.pem", nullptr, nullptr, -1, true},
      {"the CA from the registry", R"({"tls": true})", nullptr, nullptr, "trusted.pem", -1, true},
      {"the registry's CA before the environment's", R"({"tls": true})", "trusted.pem", nullptr, "other-cert.pem",
       -1, false},
      {"a certificate for another name", R"({"tls": true, "cert": "@other-cert.pem", "key": "@other-key.pem"})",
       "trusted.pem", nullptr, nullptr, -1, false},
      {"off in the environment", R"({"tls": true, "cert": "@other-cert.pem", "key": "@other-key.pem"})", nullptr,
       "0", nullptr, -1, true},
      {"off in the registry", R"({"tls": true})", nullptr, nullptr, nullptr, 0, true},
      {"on in the registry, off in the environment", R"({"tls": true})", nullptr, "0", nullptr, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string scenario = c.scenario;
    for (size_t at; (at = scenario.find('@')) != std::string::npos;)
      scenario.replace(at, 1, dir_->Lx(""));
    Scenario(scenario);
    TempDir registry("tolvane-beep-reg");
    ScopedEnv root("TOLVANE_REGISTRY", registry.path());
    ScopedEnv caFile(kServerTrustCAFileEnv, c.caFileEnv ? dir_->Lx(c.caFileEnv).c_str() : nullptr);
    ScopedEnv verify(kServerTrustVerifyEnv, c.verifyEnv);
    if (c.caFileValue) {
      ASSERT_EQ(platform::RegSetString(kInstallDirKey, kServerTrustCAFileValue, dir_->Lx(c.caFileValue)),
                platform::RegStatus::Ok);
    }
    if (c.verifyValue >= 0) {
      ASSERT_EQ(platform::RegSetDword(kInstallDirKey, kServerTrustVerifyValue, uint32_t(c.verifyValue)),
                platform::RegStatus::Ok);
    }
    log.clear();
    TBEEPSession s;
    EXPECT_EQ(Open(s, true), c.opened);
    std::string result;
    if (c.opened) {
      EXPECT_TRUE(CallGroupWareOverBEEP(s, result, "Secure", "p", "", "", ""));
      EXPECT_EQ(result, "Secure|p|||");
    } else {
      ExpectClosed(s);
      EXPECT_EQ(PeerLog().find(kBEEPCalendarContentType), std::string::npos);  // no call reached the peer
    }
    // One line for a connection made unverified and one for a refused
    // server; none for a verified one.
    const bool off = c.verifyEnv || c.verifyValue == 0;
    const char* line = !c.opened ? "refused, nothing was sent" : off ? "without verifying the server" : nullptr;
    EXPECT_EQ(log.size(), line ? 1u : 0u);
    if (line && !log.empty()) {
      EXPECT_NE(log[0].find("127.0.0.1:" + std::to_string(peer_->Port())), std::string::npos) << log[0];
      EXPECT_NE(log[0].find(line), std::string::npos) << log[0];
    }
    CloseBEEPSession(s);
  }
  SetServerTrustHooks(before);
}

// With the server core's hooks, the line of a connection made without
// verification lands in the error log.
TEST_F(BEEPSession, UnverifiedConnectionIsInTheErrorLog) {
  const TServerSettingsImage saved = ServerSettings().Snapshot();
  TempDir logs("tolvane-beep-logs");
  ServerSettings().Set(kSettingsLogsDir, platform::ToSystemPath(logs.path()) + "\\");
  ResetServiceLogState();
  Scenario(R"({"tls": true})");
  ScopedEnv caFile(kServerTrustCAFileEnv, nullptr);
  ScopedEnv verify(kServerTrustVerifyEnv, "0");
  TBEEPSession s;
  EXPECT_TRUE(Open(s, true));
  CloseBEEPSession(s);
  FlushServiceLogs();
  std::string text;
  for (const auto& entry : std::filesystem::directory_iterator(logs.path()))
    text += testsupport::ReadWholeFile(entry.path().string());
  ResetServiceLogState();
  ServerSettings().Replace(saved.data(), saved.size());
  EXPECT_NE(text.find("TLS connection to 127.0.0.1:" + std::to_string(peer_->Port()) +
                      " made without verifying the server"),
            std::string::npos)
      << text;
}

// A peer, or anyone on the path, that sends a plain greeting and a reply
// frame in the same write as its answer to the TLS start: read after the
// handshake, they would pass for the TLS session's (the call would return
// "INJECTED"). The session is refused before the handshake: no call
// reaches the peer and nothing injected is read, through the object's
// routine and through the tool alike.
TEST_F(BEEPSession, PlainFramesAfterTheTLSAnswerAreRefused) {
  const std::string injected = BeepExpectedFrame("RPY", kBEEPXMLContentType, "<greeting />", 0) +
                               BeepExpectedFrame("RPY", kBEEPCalendarContentType, "INJECTED", 0);
  Scenario(R"({"tls": true, "inject": )" + BeepJSONText(injected) + "}");
  TBEEPSession s;
  const bool opened = Open(s, true);
  EXPECT_FALSE(opened);
  if (opened) {
    std::string result;
    CallGroupWareOverBEEP(s, result, "Secure", "p", "", "", "");
    EXPECT_NE(result, "INJECTED");
  }
  ExpectClosed(s);
  EXPECT_EQ(PeerLog().find(kBEEPCalendarContentType), std::string::npos);  // no call reached the peer
  const auto r = testsupport::RunBuiltTool("tolvane-beep", {"--tls", PeerHost()}, "Secure\tp\n");
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_EQ(r.out, "open 0\n");
  // The same peer without the injection: the call goes over TLS.
  Scenario(R"({"tls": true})");
  ASSERT_TRUE(Open(s, true));
  std::string result;
  EXPECT_TRUE(CallGroupWareOverBEEP(s, result, "Secure", "p", "", "", ""));
  EXPECT_EQ(result, "Secure|p|||");
  CloseBEEPSession(s);
}

TEST_F(BEEPSession, TLSFailures) {
  for (const char* scenario : {R"({})", R"({"tls": true, "close": "tls_request"})"}) {
    SCOPED_TRACE(scenario);
    Scenario(scenario);
    TBEEPSession s;
    EXPECT_FALSE(Open(s, true));
    ExpectClosed(s);
  }
}

std::string BeepConnectRequest(const std::string& target, const std::string& credentials) {
  std::string r = "CONNECT " + target + " HTTP/1.0\r\n";
  if (!credentials.empty()) r += "Proxy-Authorization: Basic " + Base64EncodeText(credentials) + "\r\n";
  return r + "\r\n";
}

TEST_F(BEEPSession, ThroughTheRecordingProxy) {
  const std::string proxy = "127.0.0.1";
  const std::string port = std::to_string(peer_->Port());
  {
    // A host text without a colon gets the port; the greeting came in the
    // same write as the proxy's status line.
    TBEEPSession s;
    ASSERT_TRUE(OpenBEEPSession("127.0.0.1", uint16_t(peer_->Port()), s, false, true, proxy, proxy_->Port(), "u",
                                "p:w"));
    std::string result;
    ASSERT_TRUE(CallGroupWareOverBEEP(s, result, "Via", "", "", "", ""));
    EXPECT_EQ(result, "Via||||");
    EXPECT_EQ(ProxyLog(), BeepConnectRequest("127.0.0.1:" + port, "u:p:w"));
  }
  {
    // A text with a colon is sent as it is; no user, no credentials.
    ProxyScenario("{}");
    TBEEPSession s;
    ASSERT_TRUE(OpenBEEPSession("127.0.0.1:" + port, 9, s, false, true, proxy + ":" + std::to_string(proxy_->Port()),
                                1, "", "secret"));
    EXPECT_EQ(ProxyLog(), BeepConnectRequest("127.0.0.1:" + port, ""));
  }
  // A refusal, though its page reads as a greeting, and a reply head without
  // end fail the open.
  for (const char* scenario : {R"({"mode": "refuse"})", R"({"mode": "flood"})"}) {
    SCOPED_TRACE(scenario);
    ProxyScenario(scenario);
    TBEEPSession s;
    EXPECT_FALSE(OpenBEEPSession("127.0.0.1", uint16_t(peer_->Port()), s, false, true, proxy, proxy_->Port(), "u",
                                 "bad"));
    ExpectClosed(s);
  }
}

TEST_F(BEEPSession, ThroughTinyproxyWithBasicCredentials) {
  // A free port for tinyproxy: the kernel's choice, released just before.
  int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t n = sizeof a;
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&a), &n);
  const int port = ntohs(a.sin_port);
  ::close(probe);
  dir_->Put("tinyproxy.conf", "Port " + std::to_string(port) +
                                  "\nListen 127.0.0.1\nTimeout 30\nMaxClients 8\nAllow 127.0.0.1\n"
                                  "BasicAuth beepuser s3cret\nLogLevel Critical\nLogFile \"" +
                                  dir_->Lx("tinyproxy.log") + "\"\n");
  platform::ProcessOptions po;
  po.argv = {"/usr/bin/tinyproxy", "-d", "-c", dir_->Lx("tinyproxy.conf")};
  platform::ChildProcess tp;
  ASSERT_TRUE(tp.Start(po));
  struct Killer {
    platform::ChildProcess& c;
    ~Killer() { c.Kill(); }
  } killer{tp};
  // Wait until it accepts; only a proxy that never comes up takes two minutes.
  bool ended = false;
  const bool up = testsupport::WaitUntil([&] {
    TCustomWinSocket probeSocket;
    if (probeSocket.ConnectHostPort("127.0.0.1", port)) return true;
    int code = 0;
    ended = tp.Wait(25, code);
    return ended;
  });
  ASSERT_FALSE(ended) << testsupport::ReadWholeFile(dir_->Lx("tinyproxy.log"));
  ASSERT_TRUE(up);
  TBEEPSession s;
  ASSERT_TRUE(OpenBEEPSession("127.0.0.1", uint16_t(peer_->Port()), s, false, true, "127.0.0.1", port, "beepuser",
                              "s3cret"));
  std::string result;
  ASSERT_TRUE(CallGroupWareOverBEEP(s, result, "Tiny", "1", "2", "3", "4"));
  EXPECT_EQ(result, "Tiny|1|2|3|4");
  CloseBEEPSession(s);
  EXPECT_FALSE(OpenBEEPSession("127.0.0.1", uint16_t(peer_->Port()), s, false, true, "127.0.0.1", port, "beepuser",
                               "wrong"));
  EXPECT_FALSE(
      OpenBEEPSession("127.0.0.1", uint16_t(peer_->Port()), s, false, true, "127.0.0.1", port, "", ""));
}

TEST_F(BEEPSession, ToolOpensAndCallsPlainWithTLSAndThroughTheProxy) {
  const std::string port = std::to_string(peer_->Port());
  const std::string input = "GetEvents\ta\tb\tc\td\nQuote\t\"x\"\\\t\xc3\xa9\nBare\n";
  const std::string replies =
      "reply \"GetEvents|a|b|c|d\"\n"
      "reply \"Quote|\\\"x\\\"\\\\|\xc3\xa9||\"\n"
      "reply \"Bare||||\"\n";
  {
    const auto r = testsupport::RunBuiltTool("tolvane-beep", {"--port", port, "127.0.0.1"}, input);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "open 1\n" + replies);
  }
  {
    Scenario(R"({"tls": true})");
    const auto r = testsupport::RunBuiltTool("tolvane-beep", {"--tls", "127.0.0.1:" + port}, input);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "open 1\n" + replies);
  }
  {
    Scenario("{}");
    dir_->Put("proxy-password", "pw\n");
    const auto r = testsupport::RunBuiltTool(
        "tolvane-beep",
        {"--port", port, "--proxy", "127.0.0.1:" + std::to_string(proxy_->Port()), "--proxy-user", "u",
         "--proxy-password-file", dir_->Lx("proxy-password"), "127.0.0.1"},
        "Via\n");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "open 1\nreply \"Via||||\"\n");
    EXPECT_EQ(ProxyLog(), BeepConnectRequest("127.0.0.1:" + port, "u:pw"));
  }
  {
    Scenario(R"({"close": "call"})");
    const auto r = testsupport::RunBuiltTool("tolvane-beep", {"--port", port, "127.0.0.1"}, "A\nB\n");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "open 1\nfail\nfail\n");
  }
  {
    const auto r = testsupport::RunBuiltTool("tolvane-beep", {"--port", "1", "127.0.0.1"}, "A\n");
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "open 0\n");
  }
  for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
           {}, {"--port", "x", "h"}, {"--proxy-user", "u", "h"}, {"a", "b"}}) {
    const auto r = testsupport::RunBuiltTool("tolvane-beep", bad);
    EXPECT_EQ(r.code, 2) << testsupport::Joined(bad);
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
