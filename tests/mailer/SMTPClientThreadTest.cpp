// The SMTP client dialogue against a scripted Python server that records
// every line it receives (replies, authentication exchanges, failures at
// each step, silence on the shortened waits) and against aiosmtpd with an
// authenticator (envelope, HELO name, mechanism, content, concurrent
// senders).
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Base64.h"
#include "foundation/StringUnit.h"
#include "mailer/SMTPClientThread.h"
#include "support/NetTestSupport.h"
#include "support/PythonPeer.h"
#include "support/TestSupport.h"

namespace smtpclienttest {

namespace fs = std::filesystem;
using testsupport::ReadWholeFile;

// A PythonPeer script: an SMTP server on 127.0.0.1 that plays the scenario
// in the JSON file named by its first argument (read at each connection)
// and appends every line it receives, as received, to the file named by its
// second argument; the bytes after a 354 reply up to and including the
// "." line go to that file's name + ".data" instead. Scenario keys:
//   greeting   the first reply (default "220 peer ready")
//   replies    one reply per line received, in order; a reply is sent with
//              CR LF appended (it may hold CR LF itself). After the last,
//              every line gets "250 ok". Special replies: "<close>" closes
//              the connection, "<silent>" answers nothing from then on, a
//              reply ending in "<close>" is sent and the connection closed
//              at once.
//   chunk      replies are sent in pieces of this many bytes, a moment apart
// Greeting may be "<close>" or "<silent>" as well. Texts are Latin-1.
const std::string kScriptedSMTPScript = std::string(R"PY(
import json, os, socket, sys, threading, time
scenario_path, portfile, log_path = sys.argv[1], sys.argv[2], sys.argv[3]
def send(conn, sc, text):
    if text == "<close>":
        return False
    if text.endswith("<close>"):
        conn.sendall((text[:-7] + "\r\n").encode("latin-1"))
        return False
    if text == "<silent>":
        while conn.recv(65536):
            pass
        return False
    data = (text + "\r\n").encode("latin-1")
    step = sc.get("chunk", 0)
    if step:
        for i in range(0, len(data), step):
            conn.sendall(data[i:i + step])
            time.sleep(0.005)
    else:
        conn.sendall(data)
    return True
def serve(conn):
    sc = json.load(open(scenario_path))
    replies = list(sc.get("replies", []))
    if not send(conn, sc, sc.get("greeting", "220 peer ready")):
        return
    f = conn.makefile("rb")
    in_data = False
    while True:
        raw = f.readline()
        if not raw:
            return
        if in_data:
            with open(log_path + ".data", "ab") as d:
                d.write(raw)
            if raw != b".\r\n":
                continue
            in_data = False
        else:
            with open(log_path, "ab") as log:
                log.write(raw)
        reply = replies.pop(0) if replies else "250 ok"
        if reply.startswith("354"):
            in_data = True
        if not send(conn, sc, reply):
            return
)PY") + testsupport::kPeerServeLoop;

// A PythonPeer script: aiosmtpd on 127.0.0.1 without TLS, with an
// authenticator for the user "alice" (password "s3cret") and CRAM-MD5 as a
// handler method. Its first argument names a folder that receives, per
// message, N.env (lines "helo=", "mech=", "login=", "from=", "to=" per
// recipient) and N.eml (the content as received); its second the
// mechanisms to leave out (comma-separated, may be empty).
constexpr const char* kAioSMTPScript = R"PY(
import asyncio, hashlib, hmac, os, sys, uuid
from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword, MISSING
out, portfile = sys.argv[1], sys.argv[2]
exclude = [m for m in (sys.argv[3] if len(sys.argv) > 3 else "").split(",") if m]
USERS = {"alice": "s3cret"}
CHALLENGE = b"<4711.1765838400@peer.example>"
def authenticator(server, session, envelope, mechanism, auth_data):
    ok = (isinstance(auth_data, LoginPassword)
          and USERS.get(auth_data.login.decode("latin-1")) == auth_data.password.decode("latin-1"))
    if ok:
        session.mech = mechanism
    return AuthResult(success=ok, handled=False, auth_data=auth_data)
class Handler:
    async def auth_CRAM__MD5(self, server, args):
        answer = await server.challenge_auth(CHALLENGE)
        if answer is MISSING:
            return AuthResult(success=False, handled=True)
        user, _, digest = answer.decode("latin-1").partition(" ")
        want = hmac.new(USERS.get(user, "").encode(), CHALLENGE, hashlib.md5).hexdigest()
        ok = user in USERS and hmac.compare_digest(digest, want)
        if ok:
            server.session.mech = "CRAM-MD5"
        return AuthResult(success=ok, handled=False, auth_data=LoginPassword(user.encode(), b""))
    async def handle_DATA(self, server, session, envelope):
        name = os.path.join(out, uuid.uuid4().hex)
        login = session.auth_data.login.decode("latin-1") if session.auth_data else ""
        lines = ["helo=" + (session.host_name or ""), "mech=" + getattr(session, "mech", ""),
                 "login=" + login, "from=" + envelope.mail_from] + ["to=" + r for r in envelope.rcpt_tos]
        with open(name + ".eml.tmp", "wb") as f:
            f.write(envelope.original_content)
        with open(name + ".env.tmp", "w") as f:
            f.write("\n".join(lines) + "\n")
        os.rename(name + ".eml.tmp", name + ".eml")
        os.rename(name + ".env.tmp", name + ".env")
        return "250 2.0.0 stored"
async def main():
    loop = asyncio.get_running_loop()
    server = await loop.create_server(
        lambda: SMTP(Handler(), authenticator=authenticator, auth_require_tls=False,
                     auth_exclude_mechanism=exclude, hostname="peer.example"),
        "127.0.0.1", 0)
    with open(portfile + ".tmp", "w") as f:
        f.write(str(server.sockets[0].getsockname()[1]))
    os.rename(portfile + ".tmp", portfile)
    async with server:
        await server.serve_forever()
asyncio.run(main())
)PY";

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find("\r\n", start);
    if (end == text.npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

std::string JSONText(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c < 0x20 || c >= 0x7F) {
      char buf[8];
      snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += char(c);
    }
  }
  return out + "\"";
}

// One scripted server for the suite; each test writes its scenario.
testsupport::PythonPeer* g_scripted = nullptr;
testsupport::TempDir* g_scriptedDir = nullptr;

class SMTPClientDialogue : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    g_scriptedDir = new testsupport::TempDir("tolvane-smtpscript");
    g_scriptedDir->Put("scenario.json", "{}");
    g_scripted = new testsupport::PythonPeer(kScriptedSMTPScript);
    ASSERT_TRUE(g_scripted->Start({g_scriptedDir->Lx("scenario.json"), g_scriptedDir->Lx("log")}));
  }
  static void TearDownTestSuite() {
    delete g_scripted;
    g_scripted = nullptr;
    delete g_scriptedDir;
    g_scriptedDir = nullptr;
  }
  void SetUp() override {
    std::error_code ec;
    fs::remove(g_scriptedDir->Lx("log"), ec);
    fs::remove(g_scriptedDir->Lx("log.data"), ec);
    SetSMTPClientWaitsForTest(0, 0);
  }
  void TearDown() override { SetSMTPClientWaitsForTest(0, 0); }

  // Writes the scenario: greeting, replies in order, optional chunk size.
  static void Scenario(const std::string& greeting, const std::vector<std::string>& replies, int chunk = 0) {
    std::string json = "{\"greeting\": " + JSONText(greeting) + ", \"replies\": [";
    for (size_t i = 0; i < replies.size(); ++i) json += (i ? ", " : "") + JSONText(replies[i]);
    json += "], \"chunk\": " + std::to_string(chunk) + "}";
    g_scriptedDir->Put("scenario.json", json);
  }
  static std::string Host() { return "127.0.0.1:" + std::to_string(g_scripted->Port()); }
  static std::vector<std::string> Received() { return Lines(ReadWholeFile(g_scriptedDir->Lx("log"))); }
  static std::string Data() { return ReadWholeFile(g_scriptedDir->Lx("log.data")); }

  struct Outcome {
    bool ok;
    std::string response;
  };
  static Outcome Send(const std::string& message, const std::string& sender, const std::string& recipients,
                      const std::string& helo = "", const std::string& user = "",
                      const std::string& password = "") {
    Outcome o;
    o.ok = SendMailSMTP(o.response, Host(), message, sender, recipients, helo, user, password);
    return o;
  }
};

// The standard replies of a whole dialogue with one recipient after the
// greeting: HELO, MAIL, RCPT, DATA, end of data.
const std::vector<std::string> kPlainReplies = {"250 peer", "250 sender ok", "250 rcpt ok", "354 go ahead",
                                                "250 queued", "221 bye"};

TEST_F(SMTPClientDialogue, PlainDialogueSendsHeloEnvelopeAndMessage) {
  Scenario("220 peer ready", kPlainReplies);
  const Outcome o = Send("Subject: hi\r\n\r\nbody", "Ann <ann@here.example>", " <bob@there.example> ", "me.example");
  EXPECT_TRUE(o.ok);
  EXPECT_EQ(o.response, "");
  EXPECT_EQ(Received(), (std::vector<std::string>{"HELO me.example", "MAIL From:<ann@here.example>",
                                                   "RCPT To:<bob@there.example>", "DATA", "QUIT"}));
  EXPECT_EQ(Data(), "Subject: hi\r\n\r\nbody\r\n.\r\n");
}

TEST_F(SMTPClientDialogue, EnvelopeDefaultsAndLimits) {
  struct Case {
    std::string sender, helo, wantMail, wantHelo;
  };
  const std::string longName(200, 'h');
  const std::string longAddress = std::string(150, 'a') + "@x.example";
  const Case cases[] = {
      {"", "", "MAIL From:<>", "HELO localhost"},
      {"bare@x.example", longName, "MAIL From:<bare@x.example>", "HELO " + longName.substr(0, 127)},
      {"<" + longAddress + ">", "h", "MAIL From:" + ("<" + longAddress + ">").substr(0, 127), "HELO h"},
  };
  for (const Case& c : cases) {
    SetUp();
    Scenario("220 ready", kPlainReplies);
    const Outcome o = Send("x", c.sender, "<r@x.example>", c.helo);
    EXPECT_TRUE(o.ok) << c.sender;
    const auto lines = Received();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], c.wantHelo);
    EXPECT_EQ(lines[1], c.wantMail);
  }
}

TEST_F(SMTPClientDialogue, EndOfDataAppendedOnlyWhenMissing) {
  const std::pair<std::string, std::string> cases[] = {
      {"a\r\nb\r\n.\r\n", "a\r\nb\r\n.\r\n"},
      {"a\r\nb\r\n", "a\r\nb\r\n\r\n.\r\n"},
      {"a", "a\r\n.\r\n"},
      {"", "\r\n.\r\n"},
  };
  for (const auto& [message, wire] : cases) {
    SetUp();
    Scenario("220 ready", kPlainReplies);
    EXPECT_TRUE(Send(message, "a@x", "<b@y>").ok);
    EXPECT_EQ(Data(), wire);
  }
}

TEST_F(SMTPClientDialogue, LargeMessageArrivesWhole) {
  // Crosses the 64 KiB pieces and the 2048-byte writes at odd borders.
  std::string message;
  for (int i = 0; message.size() < 300000; ++i) message += "line " + std::to_string(i) + " " + std::string(i % 97, 'x') + "\r\n";
  Scenario("220 ready", kPlainReplies);
  EXPECT_TRUE(Send(message, "a@x", "<b@y>").ok);
  const std::string data = Data();
  EXPECT_EQ(data.size(), message.size() + 5);
  EXPECT_TRUE(data == message + "\r\n.\r\n");
}

TEST_F(SMTPClientDialogue, ThreeLineEhloReplyIsOneReply) {
  // AUTH stands in the first line only: the mechanism is chosen on the raw
  // text of every line, while the reply handled is the last line.
  Scenario("220 ready", {"250-peer.example\r\n250-AUTH LOGIN\r\n250 SIZE 1000", "535 no"});
  const Outcome o = Send("x", "a@x", "<b@y>", "", "user", "pw");
  EXPECT_FALSE(o.ok);
  // The failed AUTH reply is read but never handled.
  EXPECT_EQ(o.response, "250 SIZE 1000");
  EXPECT_EQ(Received(), (std::vector<std::string>{"EHLO localhost", "AUTH LOGIN"}));
}

TEST_F(SMTPClientDialogue, ReplyInSmallPiecesIsReassembled) {
  Scenario("220-first\r\n220-second\r\n220 ready", {"250-peer\r\n250-AUTH PLAIN\r\n250 OK", "235 in", "250 s", "250 r", "354 go", "250 q"}, 3);
  const Outcome o = Send("x", "a@x", "<b@y>", "", "u", "p");
  EXPECT_TRUE(o.ok) << o.response;
  EXPECT_EQ(Received().at(1), "AUTH PLAIN " + Base64EncodeText(std::string("\0u\0p", 4)));
}

TEST_F(SMTPClientDialogue, AuthenticationMechanismChoice) {
  const std::string user = "tim", password = "tanstaaftanstaaf";
  struct Case {
    const char* name;
    std::vector<std::string> replies;  // after the greeting
    std::vector<std::string> lines;    // every line up to MAIL
  };
  const Case cases[] = {
      {"LOGIN and PLAIN: LOGIN only",
       {"250-peer\r\n250-AUTH LOGIN PLAIN\r\n250 OK", "334 VXNlcm5hbWU6", "334 UGFzc3dvcmQ6", "235 in"},
       {"EHLO localhost", "AUTH LOGIN", Base64EncodeText(user), Base64EncodeText(password), "MAIL From:<a@x>"}},
      {"PLAIN only",
       {"250-peer\r\n250 AUTH PLAIN", "235 in"},
       {"EHLO localhost", "AUTH PLAIN " + Base64EncodeText(std::string("\0", 1) + user + std::string("\0", 1) + password),
        "MAIL From:<a@x>"}},
      {"no AUTH",
       {"250-peer\r\n250 SIZE 10"},
       {"EHLO localhost", "MAIL From:<a@x>"}},
      {"lower-case auth is no AUTH",
       {"250-peer\r\n250 auth login"},
       {"EHLO localhost", "MAIL From:<a@x>"}},
      // The example exchange of RFC 2195.
      {"CRAM-MD5",
       {"250-peer\r\n250 AUTH LOGIN CRAM-MD5", "334 PDE4OTYuNjk3MTcwOTUyQHBvc3RvZmZpY2UucmVzdG9uLm1jaS5uZXQ+",
        "235 in"},
       {"EHLO localhost", "AUTH CRAM-MD5", "dGltIGI5MTNhNjAyYzdlZGE3YTQ5NWI0ZTZlNzMzNGQzODkw", "MAIL From:<a@x>"}},
  };
  for (const Case& c : cases) {
    SetUp();
    std::vector<std::string> replies = c.replies;
    replies.insert(replies.end(), {"250 sender", "250 rcpt", "354 go", "250 queued", "221 bye"});
    Scenario("220 ready", replies);
    const Outcome o = Send("x", "a@x", "<b@y>", "", user, password);
    EXPECT_TRUE(o.ok) << c.name << ": " << o.response;
    const auto lines = Received();
    ASSERT_GE(lines.size(), c.lines.size()) << c.name;
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + long(c.lines.size())), c.lines) << c.name;
  }
}

TEST_F(SMTPClientDialogue, FailedAuthenticationStopsBeforeMail) {
  struct Case {
    const char* name;
    std::vector<std::string> replies;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"LOGIN refused at once", {"250 AUTH LOGIN", "504 no"}, {"EHLO localhost", "AUTH LOGIN"}},
      {"LOGIN user refused", {"250 AUTH LOGIN", "334 x", "535 no"}, {"EHLO localhost", "AUTH LOGIN", "dQ=="}},
      {"LOGIN password refused",
       {"250 AUTH LOGIN", "334 x", "334 y", "535 no"},
       {"EHLO localhost", "AUTH LOGIN", "dQ==", "cA=="}},
      {"CRAM-MD5 refused at once", {"250 AUTH CRAM-MD5", "504 no"}, {"EHLO localhost", "AUTH CRAM-MD5"}},
      {"PLAIN refused", {"250 AUTH PLAIN", "535 no"}, {"EHLO localhost", "AUTH PLAIN AHUAcA=="}},
      // An AUTH line naming no mechanism this client knows.
      {"unknown mechanism", {"250 AUTH GSSAPI"}, {"EHLO localhost"}},
  };
  for (const Case& c : cases) {
    SetUp();
    Scenario("220 ready", c.replies);
    const Outcome o = Send("x", "a@x", "<b@y>", "", "u", "p");
    EXPECT_FALSE(o.ok) << c.name;
    EXPECT_EQ(o.response, Lines(c.replies[0]).back()) << c.name;
    EXPECT_EQ(Received(), c.lines) << c.name;
  }
}

TEST_F(SMTPClientDialogue, RecipientsOneCommandEach) {
  struct Case {
    std::string recipients;
    std::vector<std::string> rcpts;
  };
  const Case cases[] = {
      {"<a@x>;<b@x>; <c@x>", {"RCPT To:<a@x>", "RCPT To:<b@x>", "RCPT To:<c@x>"}},
      // Empty items are neither counted nor sent.
      {"<a@x>;;<b@x>;", {"RCPT To:<a@x>", "RCPT To:<b@x>"}},
      // No recipient at all: one empty RCPT, then on to DATA.
      {"", {"RCPT To:"}},
      {" ; ", {"RCPT To:"}},
  };
  for (const Case& c : cases) {
    SetUp();
    // A lenient server: 250 to everything but DATA.
    std::vector<std::string> replies = {"250 peer", "250 sender"};
    replies.insert(replies.end(), c.rcpts.size(), "250 rcpt");
    replies.insert(replies.end(), {"354 go", "250 queued", "221 bye"});
    Scenario("220 ready", replies);
    const Outcome o = Send("x", "a@x", c.recipients);
    EXPECT_TRUE(o.ok) << c.recipients;
    std::vector<std::string> want = {"HELO localhost", "MAIL From:<a@x>"};
    want.insert(want.end(), c.rcpts.begin(), c.rcpts.end());
    want.insert(want.end(), {"DATA", "QUIT"});
    EXPECT_EQ(Received(), want) << c.recipients;
  }
}

TEST_F(SMTPClientDialogue, RefusalAtEachStepEndsWithThatReply) {
  struct Case {
    const char* name;
    std::string greeting;
    std::vector<std::string> replies;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"greeting 554", "554 go away", {}, {}},
      {"garbled greeting", "hello there", {}, {}},
      {"HELO refused", "220 ready", {"501 bad"}, {"HELO localhost"}},
      {"MAIL refused", "220 ready", {"250 peer", "553 sender"}, {"HELO localhost", "MAIL From:<a@x>"}},
      {"second of three RCPTs refused",
       "220 ready",
       {"250 peer", "250 sender", "250 rcpt", "550 no such user"},
       {"HELO localhost", "MAIL From:<a@x>", "RCPT To:<r1@x>", "RCPT To:<r2@x>"}},
      {"DATA refused",
       "220 ready",
       {"250 peer", "250 sender", "250 r1", "250 r2", "250 r3", "451 later"},
       {"HELO localhost", "MAIL From:<a@x>", "RCPT To:<r1@x>", "RCPT To:<r2@x>", "RCPT To:<r3@x>", "DATA"}},
      {"message refused",
       "220 ready",
       {"250 peer", "250 sender", "250 r1", "250 r2", "250 r3", "354 go", "552 too big"},
       {"HELO localhost", "MAIL From:<a@x>", "RCPT To:<r1@x>", "RCPT To:<r2@x>", "RCPT To:<r3@x>", "DATA"}},
  };
  for (const Case& c : cases) {
    SetUp();
    Scenario(c.greeting, c.replies);
    const Outcome o = Send("x", "a@x", "<r1@x>;<r2@x>;<r3@x>");
    EXPECT_FALSE(o.ok) << c.name;
    EXPECT_EQ(o.response, c.replies.empty() ? c.greeting : c.replies.back()) << c.name;
    EXPECT_EQ(Received(), c.lines) << c.name;
  }
}

TEST_F(SMTPClientDialogue, PeerClosingOrSilentAtAnyStep) {
  SetSMTPClientWaitsForTest(300, 300);
  struct Case {
    const char* name;
    std::string greeting;
    std::vector<std::string> replies;
    std::string response;
  };
  const Case cases[] = {
      {"close before the greeting", "<close>", {}, ""},
      {"silent before the greeting", "<silent>", {}, ""},
      {"close after the greeting", "220 ready", {"<close>"}, "220 ready"},
      {"silent after HELO", "220 ready", {"<silent>"}, "220 ready"},
      {"close after MAIL", "220 ready", {"250 peer", "<close>"}, "250 peer"},
      {"silent after DATA", "220 ready", {"250 peer", "250 s", "250 r", "<silent>"}, "250 r"},
      {"close after the message", "220 ready", {"250 peer", "250 s", "250 r", "354 go", "<close>"}, "354 go"},
  };
  for (const Case& c : cases) {
    SetUp();
    SetSMTPClientWaitsForTest(300, 300);
    Scenario(c.greeting, c.replies);
    const auto start = std::chrono::steady_clock::now();
    const Outcome o = Send("x", "a@x", "<r@x>");
    EXPECT_FALSE(o.ok) << c.name;
    EXPECT_EQ(o.response, c.response) << c.name;
    // The shortened wait is honoured: well under the unshortened 60 s, with
    // a wide margin on 300 ms for a busy machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << c.name;
  }
}

TEST_F(SMTPClientDialogue, SilenceAfterQuitStillSucceeds) {
  // The long reply wait stays; only the wait for the QUIT reply is short.
  SetSMTPClientWaitsForTest(30000, 200);
  Scenario("220 ready", {"250 peer", "250 s", "250 r", "354 go", "250 queued", "<silent>"});
  const auto start = std::chrono::steady_clock::now();
  const Outcome o = Send("x", "a@x", "<r@x>");
  EXPECT_TRUE(o.ok);
  EXPECT_EQ(o.response, "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST_F(SMTPClientDialogue, OversizedReplyIsHandledAsItStands) {
  // 3000 bytes without a line end: the reader stops near 1000 characters
  // and the text is handled (refused) as it stands.
  Scenario(std::string(3000, 'x'), {});
  const Outcome o = Send("x", "a@x", "<r@x>");
  EXPECT_FALSE(o.ok);
  EXPECT_GE(o.response.size(), kSMTPReplyLimit);
  EXPECT_LT(o.response.size(), kSMTPReplyLimit + kSMTPReadPiece);
  EXPECT_EQ(o.response.find_first_not_of('x'), std::string::npos);
}

TEST_F(SMTPClientDialogue, EndlessContinuationLinesAbort) {
  // 200 KB of continuation lines before the last line: the reader gives
  // up instead of collecting them without bound, and nothing is sent.
  std::string greeting;
  while (greeting.size() < 200000) greeting += "220-" + std::string(70, 'c') + "\r\n";
  greeting += "220 ready";
  Scenario(greeting, kPlainReplies);
  const Outcome o = Send("x", "a@x", "<r@x>");
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.response, "");
  EXPECT_TRUE(Received().empty());
  // A long but bounded reply of the same form is read whole.
  std::string bounded;
  for (int i = 0; i < 300; ++i) bounded += "220-" + std::string(70, 'c') + "\r\n";
  Scenario(bounded + "220 ready", kPlainReplies);
  EXPECT_TRUE(Send("x", "a@x", "<r@x>").ok);
}

TEST_F(SMTPClientDialogue, LongCommandsAreCutTo255) {
  const std::string recipient = "<" + std::string(300, 'r') + "@x>";
  Scenario("220 ready", kPlainReplies);
  EXPECT_TRUE(Send("x", "a@x", recipient).ok);
  const auto lines = Received();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[2], ("RCPT To:" + recipient).substr(0, 255));
}

TEST_F(SMTPClientDialogue, UnreachableHostReportsTheHostText) {
  const int port = testsupport::FreePort();
  const std::string host = "127.0.0.1:" + std::to_string(port);
  std::string response = "stale";
  EXPECT_FALSE(SendMailSMTP(response, host, "x", "a@x", "<b@y>", "", "", ""));
  EXPECT_EQ(response, "Could not connect to host " + host);
  // An address no connection may go to.
  EXPECT_FALSE(SendMailSMTP(response, "0.0.0.0:25", "x", "a@x", "<b@y>", "", "", ""));
  EXPECT_EQ(response, "Could not connect to host 0.0.0.0:25");
}

TEST_F(SMTPClientDialogue, LineBreaksInTheEnvelopeAreRefusedBeforeConnecting) {
  struct Case {
    std::string sender, recipients, helo;
  };
  const Case cases[] = {
      {"<a@x>\r\nRSET", "<b@y>", ""},
      {"a@x\nRSET", "<b@y>", ""},
      {"a@x", "<b@y>\r\nRCPT To:<evil@z>", ""},
      {"a@x", "<b@y>;<c@y>\rDATA", ""},
      {"a@x", std::string("<b@y>\0x", 7), ""},
      {"a@x", "<b@y>", "me\r\nMAIL From:<evil@z>"},
      {"a@x", "<b@y>", std::string("me\0", 3)},
  };
  for (const Case& c : cases) {
    SetUp();
    Scenario("220 ready", kPlainReplies);
    std::string response;
    EXPECT_FALSE(SendMailSMTP(response, Host(), "x", c.sender, c.recipients, c.helo, "", ""));
    EXPECT_NE(response.find("line break or NUL"), std::string::npos) << response;
    EXPECT_FALSE(SMTPEnvelopeError(c.sender, c.recipients, c.helo).empty());
    EXPECT_TRUE(Received().empty());
  }
  // Blanks and line breaks around items are trimmed away, not refused.
  EXPECT_EQ(SMTPEnvelopeError("a@x", "\r\n<b@y> ;\r\n <c@y>\r\n", ""), "");
}

// A dialogue object whose thread is never started, so it may live on the
// stack.
class UnstartedSMTPClientThread : public TSMTPClientThread {
public:
  using TSMTPClientThread::TSMTPClientThread;
  ~UnstartedSMTPClientThread() override = default;
};

TEST(SMTPClientThread, ConstructorPreparesTheDialogue) {
  // Built without starting the thread: nothing connects anywhere.
  struct Case {
    std::string host, sender, recipients, helo, user;
    std::string wantHost, wantIP;
    uint16_t wantPort;
    std::string wantSender;
    int32_t wantCount;
    std::string wantHelo;
    uint8_t wantState;
  };
  const Case cases[] = {
      {"127.0.0.1:2600", "", " <a>;;<b> ; ", "", "", "", "127.0.0.1", 2600, "<>", 2, "localhost", kSMTPStateGreetingHelo},
      {"mail.example:2525", "Ann <ann@x>", "<a>", "me", "u", "mail.example", "", 2525, "<ann@x>", 1, "me",
       kSMTPStateGreetingEhlo},
      {"mail.example", "ann@x.", "", std::string(200, 'h'), "", "mail.example", "", 25, "<ann@x>", 0,
       std::string(127, 'h'), kSMTPStateGreetingHelo},
  };
  for (const Case& c : cases) {
    UnstartedSMTPClientThread thread(c.host, "m", c.sender, c.recipients, c.helo, c.user, "pw");
    EXPECT_EQ(thread.HostName(), c.wantHost) << c.host;
    EXPECT_EQ(thread.IPText(), c.wantIP) << c.host;
    EXPECT_EQ(thread.Port(), c.wantPort) << c.host;
    EXPECT_EQ(thread.AuthWanted(), !c.user.empty()) << c.host;
    EXPECT_EQ(thread.State().dialogueState, c.wantState) << c.host;
    EXPECT_EQ(thread.State().sender, c.wantSender) << c.host;
    EXPECT_EQ(thread.State().recipients, Trim(c.recipients)) << c.host;
    EXPECT_EQ(thread.State().recipientCount, c.wantCount) << c.host;
    EXPECT_EQ(thread.State().heloName, c.wantHelo) << c.host;
    EXPECT_EQ(thread.State().messageText, "m\r\n.\r\n") << c.host;
  }
}

TEST_F(SMTPClientDialogue, HostNameWithPortConnectsThere) {
  Scenario("220 ready", kPlainReplies);
  std::string response;
  EXPECT_TRUE(SendMailSMTP(response, "localhost:" + std::to_string(g_scripted->Port()), "x", "a@x", "<b@y>", "",
                           "", ""));
  EXPECT_EQ(Received().size(), 5u);
}

TEST_F(SMTPClientDialogue, PeerClosingDuringALargeMessage) {
  // The peer agrees to DATA and closes at once: the writes of a 4 MB
  // message fail, the dialogue ends, nothing crashes.
  Scenario("220 ready", {"250 peer", "250 s", "250 r", "354 go<close>"});
  std::string message;
  while (message.size() < 4000000) message += std::string(998, 'm') + "\r\n";
  const Outcome o = Send(message, "a@x", "<r@x>");
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.response, "354 go");
}

// ---- Against aiosmtpd ---------------------------------------------------

class SMTPClientAioSMTPD : public ::testing::Test {
protected:
  testsupport::TempDir dir_{"tolvane-aiosmtpd"};

  // Starts aiosmtpd leaving out the given mechanisms; false when it did not
  // come up.
  bool Start(testsupport::PythonPeer& peer, const std::string& exclude) {
    fs::create_directories(dir_.Lx("out"));
    return peer.Start({dir_.Lx("out"), exclude});
  }
  // The messages stored so far: (envelope lines, content).
  std::vector<std::pair<std::string, std::string>> Stored() {
    std::vector<std::pair<std::string, std::string>> out;
    std::vector<fs::path> names;
    for (const auto& e : fs::directory_iterator(dir_.Lx("out")))
      if (e.path().extension() == ".env") names.push_back(e.path());
    std::sort(names.begin(), names.end());
    for (const fs::path& p : names) {
      fs::path eml = p;
      eml.replace_extension(".eml");
      out.emplace_back(ReadWholeFile(p.string()), ReadWholeFile(eml.string()));
    }
    return out;
  }
};

TEST_F(SMTPClientAioSMTPD, MechanismsEnvelopeAndContent) {
  struct Case {
    const char* exclude;
    const char* user;
    const char* password;
    const char* wantMech;
  };
  const Case cases[] = {
      {"", "alice", "s3cret", "CRAM-MD5"},
      {"CRAM-MD5", "alice", "s3cret", "LOGIN"},
      {"CRAM-MD5,LOGIN", "alice", "s3cret", "PLAIN"},
      {"", "", "", ""},
  };
  // Dot-stuffed lines, a long line and 8-bit bytes pass unchanged.
  const std::string content =
      "From: <ann@here.example>\r\nTo: <bob@there.example>\r\nSubject: test\r\n\r\n"
      "..a stuffed line\r\n" + std::string(900, 'z') + "\r\n\xe9t\xe9\r\n";
  for (const Case& c : cases) {
    testsupport::PythonPeer peer(kAioSMTPScript);
    fs::remove_all(dir_.Lx("out"));
    ASSERT_TRUE(Start(peer, c.exclude));
    std::string response;
    const bool ok = SendMailSMTP(response, "127.0.0.1:" + std::to_string(peer.Port()), content,
                                 "Ann <ann@here.example>", "<bob@there.example>; <carl@there.example>",
                                 "client.example", c.user, c.password);
    EXPECT_TRUE(ok) << c.exclude << ": " << response;
    EXPECT_EQ(response, "");
    const auto stored = Stored();
    ASSERT_EQ(stored.size(), 1u) << c.exclude;
    EXPECT_EQ(stored[0].first, std::string("helo=client.example\nmech=") + c.wantMech + "\nlogin=" + c.user +
                                   "\nfrom=ann@here.example\nto=bob@there.example\nto=carl@there.example\n");
    // The server undoes the dot-stuffing; the content otherwise arrives as
    // sent, with the line end that comes before the end-of-data mark.
    std::string want = content + "\r\n";
    want.replace(want.find("..a"), 3, ".a");
    EXPECT_EQ(stored[0].second, want);
  }
}

TEST_F(SMTPClientAioSMTPD, WrongPasswordIsRefusedForEveryMechanism) {
  for (const char* exclude : {"", "CRAM-MD5", "CRAM-MD5,LOGIN"}) {
    testsupport::PythonPeer peer(kAioSMTPScript);
    fs::remove_all(dir_.Lx("out"));
    ASSERT_TRUE(Start(peer, exclude));
    std::string response;
    EXPECT_FALSE(SendMailSMTP(response, "127.0.0.1:" + std::to_string(peer.Port()), "x", "a@x", "<b@y>", "",
                              "alice", "wrong"))
        << exclude;
    // The EHLO reply's last line: the refused AUTH reply is never handled.
    EXPECT_EQ(response.substr(0, 4), "250 ") << exclude << ": " << response;
    EXPECT_EQ(response.find("wrong"), std::string::npos);
    EXPECT_TRUE(Stored().empty());
  }
}

TEST_F(SMTPClientAioSMTPD, ConcurrentSenders) {
  testsupport::PythonPeer peer(kAioSMTPScript);
  ASSERT_TRUE(Start(peer, ""));
  const std::string host = "127.0.0.1:" + std::to_string(peer.Port());
  constexpr int kThreads = 8, kEach = 3;
  std::vector<std::thread> threads;
  std::vector<int> failures(kThreads, 0);
  std::vector<std::string> responses(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string response;
        std::string body = "Subject: " + std::to_string(t) + "/" + std::to_string(i) + "\r\n\r\n";
        for (int line = 0; line < 100 * (t + 1); ++line) body += std::string(76, 'b') + "\r\n";
        if (!SendMailSMTP(response, host, body, "a@x", "<b@y>", "", t % 2 ? "alice" : "", "s3cret")) {
          ++failures[size_t(t)];
          responses[size_t(t)] = response;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[size_t(t)], 0) << t << ": " << responses[size_t(t)];
  const auto stored = Stored();
  ASSERT_EQ(stored.size(), size_t(kThreads * kEach));
  std::vector<std::string> subjects;
  for (const auto& m : stored) subjects.push_back(m.second.substr(0, m.second.find("\r\n")));
  std::sort(subjects.begin(), subjects.end());
  EXPECT_EQ(std::unique(subjects.begin(), subjects.end()), subjects.end());
}

// ---- Segments on the wire ------------------------------------------------

// A one-connection SMTP peer on a thread of the test: 250 to every command,
// 354 to DATA, the data read up to its end line, 221 to QUIT; then it reads
// how many TCP segments the connection brought in (TCP_INFO).
class SegmentCountingPeer {
public:
  SegmentCountingPeer() {
    thread_ = std::thread([this] { Serve(); });
  }
  ~SegmentCountingPeer() {
    if (thread_.joinable()) thread_.join();
  }
  int Port() const { return listener_.port; }
  // Call after the dialogue ended: the segments received, or -1.
  int64_t SegmentsIn() {
    if (thread_.joinable()) thread_.join();
    return segmentsIn_;
  }
  int64_t DataBytes() const { return dataBytes_; }

private:
  void Serve() {
    pollfd p{listener_.fd, POLLIN, 0};
    if (::poll(&p, 1, 20000) != 1) return;
    const int fd = ::accept4(listener_.fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    auto say = [fd](const char* text) { return ::send(fd, text, strlen(text), MSG_NOSIGNAL) > 0; };
    std::string pending;
    bool inData = false;
    bool done = !say("220 ready\r\n");
    char buffer[65536];
    while (!done) {
      p = pollfd{fd, POLLIN, 0};
      if (::poll(&p, 1, 20000) != 1) break;
      const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      pending.append(buffer, size_t(got));
      for (size_t end; !done && (end = pending.find("\r\n")) != std::string::npos;) {
        const std::string line = pending.substr(0, end);
        pending.erase(0, end + 2);
        if (inData) {
          dataBytes_ += int64_t(line.size()) + 2;
          if (line == ".") {
            inData = false;
            done = !say("250 kept\r\n");
          }
        } else if (line == "DATA") {
          inData = say("354 go\r\n");
        } else if (line == "QUIT") {
          say("221 bye\r\n");
          done = true;
        } else {
          done = !say("250 ok\r\n");
        }
      }
    }
    // The C library's tcp_info ends before the kernel's segment counters:
    // they follow it as below (Linux 4.2 on).
    struct {
      tcp_info base;
      uint64_t pacingRate, maxPacingRate, bytesAcked, bytesReceived;
      uint32_t segsOut, segsIn;
    } info{};
    socklen_t size = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 && size >= sizeof info) segmentsIn_ = info.segsIn;
    ::close(fd);
  }

  testsupport::Listener listener_;
  std::thread thread_;
  int64_t segmentsIn_ = -1;
  int64_t dataBytes_ = 0;
};

TEST(SMTPClientSegments, MessageBodyTravelsInFullSegments) {
  // A 40 KB body is written in pieces of 2 KB: on the no-delay socket each
  // would be a segment of its own. Gathered, the whole dialogue (handshake,
  // five commands, the body, acknowledgements, the close) stays well under
  // the twenty segments the pieces alone would make.
  SegmentCountingPeer peer;
  std::string message;
  while (message.size() < 40000) message += std::string(78, 'b') + "\r\n";
  std::string response;
  ASSERT_TRUE(SendMailSMTP(response, "127.0.0.1:" + std::to_string(peer.Port()), message, "a@x", "<b@y>", "", "",
                           ""))
      << response;
  const int64_t segments = peer.SegmentsIn();
  EXPECT_EQ(peer.DataBytes(), int64_t(message.size()) + 5);  // an empty line, then "."
  EXPECT_GT(segments, 0);
  EXPECT_LT(segments, 16) << "segments received: " << segments;
}

}  // namespace smtpclienttest
