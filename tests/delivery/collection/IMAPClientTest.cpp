// The IMAP client session: the response tokenizer and its helpers (tables
// and a seeded random-input run), and the session against a scripted
// Python IMAP server started once for the program: the state table's
// outcomes and tags, the log texts, the quoting of credentials, the
// mailbox walk (folder names, keys, flag-named files, file times), the
// receipt of literals at 64 KiB borders, a hostile literal made message
// data on its way to the spool and the folders, failures, bounds on what a
// server announces, the delete policy on the injected clock, the UIDL keys of
// any folder name, what a failed hand-over keeps on the server and when
// the key is written, and the registry.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/CommandUnit.h"
#include "core/NeighbourHooks.h"
#include "core/IMAPFolderUnit.h"
#include "core/SessionHistory.h"
#include "core/StructureUnit.h"
#include "delivery/DeliveryTestSupport.h"
#include "delivery/collection/AccountMigration.h"
#include "delivery/collection/CollectedDelivery.h"
#include "delivery/collection/CollectorTestSupport.h"
#include "delivery/collection/HeapCount.h"
#include "delivery/collection/IMAPClient.h"
#include "delivery/context/SMTPUnit.h"
#include "delivery/queue/IncomingPipeline.h"
#include "foundation/FileUnit.h"
#include "foundation/PeerReader.h"
#include "platform/Clock.h"
#include "platform/DateTime.h"
#include "support/NetTestSupport.h"
#include "support/PythonPeer.h"
#include "support/MessageFileNames.h"

namespace {

namespace fs = std::filesystem;
using deliverytest::InstallationTest;
using deliverytest::LinuxForm;
using testsupport::ReadWholeFile;

// ---- The tokenizer and its helpers ----

// A reply's lines as NextIMAPLine gives them, one after the other.
std::vector<std::string> ReplyLines(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  for (size_t pos = 0; NextIMAPLine(text, pos, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> Texts(const std::vector<TIMAPToken>& tokens) {
  std::vector<std::string> out;
  for (const TIMAPToken& t : tokens) out.push_back(t.text);
  return out;
}

TEST(IMAPTokens, TokenizerTable) {
  struct Case {
    std::string line;
    std::vector<std::string> texts;
  } cases[] = {
      {"* LIST (\\HasNoChildren) \".\" INBOX.Sent", {"*", "LIST", "(\\HasNoChildren)", ".", "INBOX.Sent"}},
      {"* LIST () NIL \"a b\"", {"*", "LIST", "()", "NIL", "a b"}},
      {"* LIST () \"\\\\\" \"x\\\"y\"", {"*", "LIST", "()", "\\", "x\"y"}},
      {"* 1 FETCH (UID 7 FLAGS (\\Seen (a b)) X \")(\")", {"*", "1", "FETCH", "(UID 7 FLAGS (\\Seen (a b)) X \")(\")"}},
      {"* 2 FETCH (BODY[HEADER.FIELDS (DATE FROM)] {12}", {"*", "2", "FETCH", "(BODY[HEADER.FIELDS (DATE FROM)] {12}"}},
      {"BODY[HEADER.FIELDS (DATE FROM)] x", {"BODY[HEADER.FIELDS (DATE FROM)]", "x"}},
      {"a001 OK [READ-WRITE] done", {"a001", "OK", "[READ-WRITE]", "done"}},
      {"{5}\r\nab cd rest", {"5", "rest"}},
      {"{5}", {"5"}},
      {"{x} {99999999999999999999}", {"{x}", "{99999999999999999999}"}},
      {"  a\t b\r\n", {"a", "b"}},
      {"(unclosed \"q", {"(unclosed \"q"}},
      {"\"unclosed", {"unclosed"}},
      {"", {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.line);
    EXPECT_EQ(Texts(TokenizeIMAPLine(k.line)), k.texts);
  }
  const auto literal = TokenizeIMAPLine("* LIST () \".\" {5}\r\nab cd");
  ASSERT_EQ(literal.size(), 5u);
  EXPECT_EQ(literal[4].kind, TIMAPToken::kLiteral);
  EXPECT_EQ(literal[4].data, "ab cd");
}

TEST(IMAPTokens, ItemsQuotingDatesAndLines) {
  const std::string fetch = "* 3 FETCH (UID 42 INTERNALDATE \"05-Jan-2026 07:08:09 +0100\" FLAGS (\\Seen \\Flagged))";
  struct Item {
    const char* name;
    size_t index;
    std::string value;
  } items[] = {
      {"UID", 3, "42"},
      {"uid", 3, "42"},
      {"INTERNALDATE", 3, "05-Jan-2026 07:08:09 +0100"},
      {"FLAGS", 3, "(\\Seen \\Flagged)"},
      {"RFC822.SIZE", 3, ""},
      {"UID", 9, ""},
      {"42", 3, ""},  // values are not names
  };
  for (const Item& k : items) EXPECT_EQ(GetIMAPItem(k.name, fetch, k.index), k.value) << k.name;

  EXPECT_EQ(QuoteIMAPString("jo\"e\\x"), "\"jo\\\"e\\\\x\"");
  EXPECT_EQ(QuoteIMAPString(""), "\"\"");

  struct Date {
    const char* text;
    bool ok;
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  } dates[] = {
      {"05-Jan-2026 07:08:09 +0100", true, 2026, 1, 5, 7, 8, 9},
      {" 5-dec-1999 23:59:58 -0800", true, 1999, 12, 5, 23, 59, 58},
      {"05-Foo-2026 07:08:09 +0100", false},
      {"31-Feb-2026 07:08:09 +0100", false},
      {"05-Jan-2026 07:08", false},
      {"05-Jan-2026 25:08:09 +0000", false},
      {"", false},
  };
  for (const Date& k : dates) {
    SCOPED_TRACE(k.text);
    double value = 0;
    ASSERT_EQ(ParseIMAPInternalDate(k.text, value), k.ok);
    if (!k.ok) continue;
    const platform::DateParts p = platform::DecodeDateTime(value);
    EXPECT_EQ(std::vector<int>({p.year, p.month, p.day, p.hour, p.minute, p.second}),
              std::vector<int>({k.y, k.mo, k.d, k.h, k.mi, k.s}));
  }

  EXPECT_EQ(ReplyLines("* 1 X\r\n* LIST () \".\" {4}\r\na\r\nb\r\na1 OK\r\n"),
            (std::vector<std::string>{"* 1 X", "* LIST () \".\" {4}\r\na\r\nb", "a1 OK"}));
  // A literal longer than the text takes what there is.
  EXPECT_EQ(ReplyLines("x {100}\r\nab"), (std::vector<std::string>{"x {100}\r\nab"}));
}

// Random input: the tokenizer and GetIMAPItem end on every text, and a
// line made of generated tokens gives them back.
TEST(IMAPTokens, SeededRandomInput) {
  std::mt19937 rng(20261215);
  const std::string alphabet = "ab \"\\(){}[]0123456789\r\nX*\t";
  for (int round = 0; round < 20000; ++round) {
    std::string text(rng() % 120, ' ');
    for (char& c : text) c = (rng() % 8 == 0) ? char(rng() % 256) : alphabet[rng() % alphabet.size()];
    const auto tokens = TokenizeIMAPLine(text);
    EXPECT_LE(tokens.size(), text.size());
    GetIMAPItem("A", text, rng() % 4);
    ReplyLines(text);
    double date = 0;
    ParseIMAPInternalDate(text, date);
  }
  for (int round = 0; round < 5000; ++round) {
    std::vector<std::string> expected;
    std::string line;
    const int count = 1 + int(rng() % 6);
    for (int i = 0; i < count; ++i) {
      std::string word;
      const int length = 1 + int(rng() % 8);
      for (int k = 0; k < length; ++k) word += "abcXYZ019.\\"[rng() % 11];
      switch (rng() % 3) {
        case 0: {  // an atom: no specials
          std::string atom;
          for (char c : word)
            if (c != '\\') atom += c;
          if (atom.empty()) atom = "z";
          expected.push_back(atom);
          line += atom;
          break;
        }
        case 1: {  // a quoted string with a blank, a quote and a backslash
          const std::string value = word + " \"\\";
          expected.push_back(value);
          line += QuoteIMAPString(value);
          break;
        }
        default: {  // a list holding a quoted ")"
          const std::string list = "(" + word.substr(0, 1) + " \")\" (" + word + "))";
          expected.push_back(list);
          line += list;
        }
      }
      line += std::string(1 + rng() % 2, ' ');
    }
    ASSERT_EQ(Texts(TokenizeIMAPLine(line)), expected) << line;
  }
}

// ---- The session against a scripted server ----

// A Python IMAP server on 127.0.0.1 that plays the scenario in the JSON
// file named by its first argument (read at each connection) and appends
// each command line it receives to the file named by its second. Keys:
//   greeting, silent, capability (words), users {"user": "password"}
//   folders  [{"name", "delim", "exists", "messages": [{"uid", "date",
//            "flags", "data", "literal" (the size announced)}]}]
//   list, lsub  the untagged lines of those replies
//   list_flood  [line, count]: count such lines before the LIST lines
//   chunk    BODY data sent in pieces of this many bytes
//   pause    ms between the literal and the rest of a BODY reply
//   cut, mute, fail  as for the POP3 peer (a word or the line after the tag)
//   early    with a BODY FETCH that is not of the last message, the
//            server first reads the attribute FETCH the client sent behind
//            it and answers it inside the BODY reply: "untagged" puts its
//            FETCH line before the BODY completion, "whole" its tagged line
//            too
//   flood    with a BODY FETCH that is not of the last message, this many
//            untagged "* n+1 FETCH (FLAGS (\Seen))" lines before the body
// STARTTLS is agreed to, and the handshake answered with plain text.
const std::string kScriptedIMAPScript = std::string(R"PY(
import json, os, socket, sys, threading, time
scenario_path, portfile, log_path = sys.argv[1], sys.argv[2], sys.argv[3]
def args(text):
    out, i = [], 0
    while i < len(text):
        if text[i] == " ":
            i += 1
        elif text[i] == '"':
            i += 1
            s = ""
            while i < len(text) and text[i] != '"':
                if text[i] == "\\" and i + 1 < len(text):
                    i += 1
                s += text[i]
                i += 1
            out.append(s)
            i += 1
        else:
            j = text.find(" ", i)
            j = len(text) if j < 0 else j
            out.append(text[i:j])
            i = j
    return out
def q(name):
    return '"' + name.replace("\\", "\\\\").replace('"', '\\"') + '"'
def attributes(msgs, n):
    m = msgs[n - 1]
    parts = ["UID %s" % m.get("uid", n)]
    if "date" in m:
        parts.append("INTERNALDATE " + q(m["date"]))
    parts.append("FLAGS (%s)" % m.get("flags", ""))
    return ("* %d FETCH (%s)\r\n" % (n, " ".join(parts))).encode("latin-1")
def serve(conn):
    try:
        sc = json.load(open(scenario_path))
    except Exception:
        sc = {}
    if sc.get("silent"):
        while conn.recv(4096):
            pass
        return
    enc = lambda t: t.encode("latin-1")
    conn.sendall(enc(sc.get("greeting", "* OK ready <3.4@peer>") + "\r\n"))
    users = sc.get("users", {})
    folders = sc.get("folders", [])
    msgs = []
    f = conn.makefile("rb")
    while True:
        raw = f.readline()
        if not raw:
            return
        with open(log_path, "ab") as log:
            log.write(raw if raw.endswith(b"\n") else raw + b"\n")
        line = raw.decode("latin-1").rstrip("\r\n")
        tag, _, rest = line.partition(" ")
        word = rest.split(" ")[0].upper()
        done = enc(tag + " OK done\r\n")
        body = False
        if sc.get("mute") in (word, rest):
            while conn.recv(4096):
                pass
            return
        if sc.get("fail") in (word, rest):
            reply = enc(tag + " NO no\r\n")
        elif word == "CAPABILITY":
            reply = enc("* CAPABILITY " + " ".join(sc.get("capability", ["IMAP4rev1"])) + "\r\n") + done
        elif word == "LOGIN":
            a = args(rest[6:])
            ok = len(a) == 2 and users.get(a[0]) == a[1]
            reply = done if ok else enc(tag + " NO refused\r\n")
        elif word == "LIST":
            lines = sc.get("list", ["* LIST (\\HasNoChildren) %s %s" % (q(fo.get("delim", ".")), q(fo["name"])) for fo in folders])
            if sc.get("list_flood"):
                lines = [sc["list_flood"][0]] * sc["list_flood"][1] + lines
            reply = enc("".join(l + "\r\n" for l in lines)) + done
        elif word == "SELECT":
            name = args(rest[7:])[0]
            sel = [fo for fo in folders if fo["name"] == name]
            if not sel:
                reply = enc(tag + " NO no such folder\r\n")
            else:
                msgs = sel[0].get("messages", [])
                n = sel[0].get("exists", len(msgs))
                reply = enc("* FLAGS (\\Seen \\Deleted)\r\n* %d EXISTS\r\n* 0 RECENT\r\n" % n) + enc(tag + " OK [READ-WRITE] done\r\n")
        elif word == "FETCH":
            _, n, item = rest.split(" ", 2)
            n = int(n)
            if not 0 < n <= len(msgs):
                reply = enc(tag + " NO no such message\r\n")
            elif item.startswith("("):
                reply = attributes(msgs, n) + done
            else:
                m = msgs[n - 1]
                data = enc(m.get("data", ""))
                size = m.get("literal", len(data))
                head = enc("* %d FETCH (BODY[] {%s}\r\n" % (n, size))
                if sc.get("flood") and n < len(msgs):
                    head = enc("* %d FETCH (FLAGS (\\Seen))\r\n" % (n + 1)) * sc["flood"] + head
                tail = b")\r\n" + done
                if sc.get("early") and n < len(msgs):
                    raw2 = f.readline()
                    with open(log_path, "ab") as log:
                        log.write(raw2)
                    tag2, _, rest2 = raw2.decode("latin-1").rstrip("\r\n").partition(" ")
                    ahead = attributes(msgs, int(rest2.split(" ")[1]))
                    done2 = enc(tag2 + " OK done\r\n")
                    if sc["early"] == "whole":
                        tail = b")\r\n" + ahead + done2 + done
                    else:
                        tail = b")\r\n" + ahead + done + done2
                body = True
                reply = head + data + tail
        elif word == "STORE":
            reply = enc("* %s FETCH (FLAGS (\\Deleted))\r\n" % rest.split(" ")[1]) + done
        elif word == "STARTTLS":
            # Agrees, then answers the handshake with plain text.
            conn.sendall(done)
            conn.recv(65536)
            conn.sendall(b"* BYE no TLS here\r\n")
            return
        elif word in ("EXPUNGE", "SUBSCRIBE"):
            reply = done
        elif word == "LSUB":
            reply = enc("".join(l + "\r\n" for l in sc.get("lsub", []))) + done
        elif word == "LOGOUT":
            conn.sendall(b"* BYE\r\n" + done)
            return
        else:
            reply = enc(tag + " BAD unknown\r\n")
        if word == sc.get("cut"):
            conn.sendall(reply[:len(reply) // 2])
            return
        if body and sc.get("pause"):
            # The literal alone, then the rest after a pause: the client
            # holds exactly the literal for a while.
            conn.sendall(head + data)
            time.sleep(sc["pause"] / 1000.0)
            conn.sendall(tail)
            continue
        step = sc.get("chunk", 0) if body else 0
        if step:
            for i in range(0, len(reply), step):
                conn.sendall(reply[i:i + step])
        else:
            conn.sendall(reply)
)PY") + testsupport::kPeerServeLoop;

collectortest::TScriptedServer* g_imapPeer = nullptr;

using TIMAPOutcome = collectortest::TSessionOutcome;

// What the handler saw of one message.
struct TIMAPSeen {
  std::string data, remoteFolder, key, fileName;
  platform::TDosDateTime fileDate = 0;
};

class IMAPClient : public collectortest::CollectorSessionTest<collectortest::TIMAPSwitches> {
protected:
  static void SetUpTestSuite() { g_imapPeer = new collectortest::TScriptedServer("tolvane-imappeer", kScriptedIMAPScript); }
  static void TearDownTestSuite() {
    delete g_imapPeer;
    g_imapPeer = nullptr;
  }

  void SetUp() override {
    CollectorSessionTest::SetUp();
    ASSERT_TRUE(g_imapPeer->up) << "the Python IMAP peer did not start";
    SetIMAPMessageHandlerForTest([this](TPOP3ClientConnection& rec) {
      const std::string file = deliverytest::LinuxForm(rec.Get(TPOP3ClientConnection::kMessageFile));
      TIMAPSeen s;
      s.data = ReadWholeFile(file);
      s.remoteFolder = rec.Get(TPOP3ClientConnection::kRemoteFolder);
      s.key = rec.Get(TPOP3ClientConnection::kUid);
      s.fileName = fs::path(file).filename().string();
      s.fileDate = GetFileDateByName(rec.Get(TPOP3ClientConnection::kMessageFile), false);
      std::lock_guard<std::mutex> hold(seenMu);
      seen.push_back(s);
      fs::remove(file);
    });
    g_imapPeer->ForgetCommands();
  }

  static void Scenario(const std::string& json) { g_imapPeer->Scenario(json); }
  static std::string Commands() { return g_imapPeer->Commands(); }

  TIMAPOutcome Run(uint8_t mode, uint8_t security = 2, int port = 0) {
    seen.clear();
    return collectortest::RunSession<TIMAPClientThread>(ra, port ? port : g_imapPeer->peer.Port(), mode, security);
  }

  // One INBOX ("." delimiter) holding messages with these data.
  static std::string Inbox(const std::vector<std::string>& data, const std::string& extra = "") {
    std::string out = R"("folders": [{"name": "INBOX", "messages": [)";
    for (size_t i = 0; i < data.size(); ++i)
      out += std::string(i ? "," : "") + R"({"uid": )" + std::to_string(100 + i) + R"(, "data": )" + collectortest::JsonText(data[i]) +
             extra + "}";
    return out + "]}]";
  }

  static constexpr const char* kUsers = R"("users": {"joe": "secret12"})";

  std::mutex seenMu;
  std::vector<TIMAPSeen> seen;
};

// The state table's outcomes, one row a dialogue: the check-mode return
// value, the login result, the final state and the tagged commands the
// server saw.
TEST_F(IMAPClient, StateTableOutcomes) {
  const std::string users = kUsers;
  struct Case {
    const char* name;
    std::string scenario;
    uint8_t mode, security;
    int32_t returnValue;
    uint8_t login, state;
    std::string commands;
  } cases[] = {
      {"check", "{" + users + "}", 1, 0, 1, 1, 6,
       "a001 CAPABILITY\r\na002 LOGIN \"joe\" \"secret12\"\r\na003 LOGOUT\r\n"},
      {"check, no probe", "{" + users + "}", 1, 2, 1, 1, 6, "a001 LOGIN \"joe\" \"secret12\"\r\na002 LOGOUT\r\n"},
      {"wrong password", R"({"users": {"joe": "other"}})", 1, 0, 0, 3, 8,
       "a001 CAPABILITY\r\na002 LOGIN \"joe\" \"secret12\"\r\na003 LOGOUT\r\n"},
      {"greeting NO", R"({"greeting": "* NO go away"})", 1, 0, 0, 2, 1, ""},
      {"greeting NO, no probe", R"({"greeting": "* NO go away"})", 1, 2, 0, 2, 8, "a001 LOGOUT\r\n"},
      {"CAPABILITY refused still logs in", "{" + users + R"(, "fail": "CAPABILITY"})", 1, 0, 1, 1, 6,
       "a001 CAPABILITY\r\na002 LOGIN \"joe\" \"secret12\"\r\na003 LOGOUT\r\n"},
      {"collection, no folders", "{" + users + "}", 0, 2, 0, 1, 6,
       "a001 LOGIN \"joe\" \"secret12\"\r\na002 LIST \"\" *\r\na003 LOGOUT\r\n"},
      {"silent server", R"({"silent": true})", 1, 2, 0, 2, 0, ""},
      {"cut during login", "{" + users + R"(, "cut": "LOGIN"})", 1, 2, 0, 2, 3, "a001 LOGIN \"joe\" \"secret12\"\r\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Scenario(k.scenario);
    Set(12, k.scenario.find("silent") != std::string::npos ? "300" : "3000");
    const TIMAPOutcome out = Run(k.mode, k.security);
    EXPECT_EQ(out.returnValue, k.returnValue);
    EXPECT_EQ(out.login, k.login);
    EXPECT_EQ(out.state, k.state);
    EXPECT_EQ(Commands(), k.commands);
  }
  EXPECT_EQ(RunningIMAPClientSessions(), 0);
}

// The session history entry of a good and a failed connect.
TEST_F(IMAPClient, SessionHistoryEntry) {
  ExpectSessionHistoryEntries(*g_imapPeer, [this](int port) { Run(1, 2, port); });
}

// A STARTTLS the server agrees to but whose handshake fails: the session
// logs it, connects again, reads the greeting untagged and logs in
// without TLS. One the server refuses ends in LOGOUT.
TEST_F(IMAPClient, FailedTLSHandshakeConnectsAgain) {
  Set(135, "1");
  Scenario("{" + std::string(kUsers) + R"(, "capability": ["IMAP4rev1", "STARTTLS"]})");
  const TIMAPOutcome out = Run(1, 0);
  EXPECT_EQ(out.returnValue, 1);
  EXPECT_EQ(out.login, kPOP3LoginOk);
  const std::string commands = Commands();
  EXPECT_EQ(commands,
            "a001 CAPABILITY\r\na002 STARTTLS\r\n"
            "a003 CAPABILITY\r\na004 LOGIN \"joe\" \"secret12\"\r\na005 LOGOUT\r\n");
  EXPECT_NE(AllLogs().find("Client session TLS connection could not be established"), std::string::npos);

  // A refused STARTTLS: no password crosses in clear.
  Scenario("{" + std::string(kUsers) + R"(, "capability": ["IMAP4rev1", "STARTTLS"], "fail": "STARTTLS"})");
  const TIMAPOutcome refused = Run(1, 0);
  EXPECT_EQ(refused.returnValue, 0);
  EXPECT_EQ(refused.state, kIMAPLogoutAfterError);
  EXPECT_EQ(Commands(), "a001 CAPABILITY\r\na002 STARTTLS\r\na003 LOGOUT\r\n");
}

// Tags run a001 ... a009, a0010: the counter in decimal after "a00".
TEST_F(IMAPClient, TagsAndLogTexts) {
  std::string folders;
  for (int i = 0; i < 7; ++i) folders += std::string(i ? "," : "") + R"({"name": "F)" + std::to_string(i) + R"("})";
  Scenario("{" + std::string(kUsers) + R"(, "folders": [)" + folders + "]}");
  Run(0);
  const std::string commands = Commands();
  EXPECT_NE(commands.find("a009 SELECT \"F6\"\r\na0010 LOGOUT\r\n"), std::string::npos) << commands;

  Scenario("{" + std::string(kUsers) + ", " + Inbox({"a\r\n"}) + "}");
  const TIMAPOutcome out = Run(0);
  EXPECT_EQ(out.downloaded, 1);
  const std::string log = AllLogs();
  EXPECT_NE(log.find("Client session Connecting to '127.0.0.1'"), std::string::npos) << log;
  EXPECT_NE(log.find("Client session Connected"), std::string::npos) << log;
  EXPECT_NE(log.find("Client session >>> a001 LOGIN \"joe\" ********\r\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("secret12"), std::string::npos) << "the password reached the log";
  EXPECT_NE(log.find("Client session >>> a004 FETCH 1 (UID INTERNALDATE FLAGS)"), std::string::npos) << log;
  EXPECT_NE(log.find("Client session <<< * 1 FETCH (UID 100 FLAGS ())"), std::string::npos) << log;
  EXPECT_NE(log.find("Client session *** \"Joe's box\" 1 3 "), std::string::npos) << log;
  EXPECT_NE(log.find("Client session Disconnected"), std::string::npos) << log;

  Run(1, 2, testsupport::FreePort());
  EXPECT_NE(AllLogs().find("Client session Could not connect to '127.0.0.1"), std::string::npos);
}

// User and password go as quoted strings with "\" and the quote escaped;
// one holding CR, LF or NUL is never sent (LOGOUT, login result 3).
TEST_F(IMAPClient, CredentialsAreQuotedOrRefused) {
  Scenario(R"({"users": {"jo\"e\\": "p w\"\\x"}})");
  ra.kText796.Set(ra.bytes, "jo\"e\\");
  ra.kText1054.Set(ra.bytes, "p w\"\\x");
  TIMAPOutcome out = Run(1);
  EXPECT_EQ(out.login, kPOP3LoginOk);
  EXPECT_EQ(out.returnValue, 1);
  EXPECT_EQ(Commands(), "a001 LOGIN \"jo\\\"e\\\\\" \"p w\\\"\\\\x\"\r\na002 LOGOUT\r\n");

  const std::vector<std::pair<std::string, std::string>> cases = {
      {"joe\r\na9 DELETE INBOX", "secret12"}, {"joe", "pw\na9 DELETE INBOX"}, {"joe", std::string("pw\0x", 4)}};
  for (const auto& [user, password] : cases) {
    SCOPED_TRACE(user + "/" + password);
    Scenario(std::string("{") + kUsers + "}");
    ra.kText796.Set(ra.bytes, user);
    ra.kText1054.Set(ra.bytes, password);
    out = Run(1);
    EXPECT_EQ(out.login, kPOP3LoginRefused);
    EXPECT_EQ(out.returnValue, 0);
    EXPECT_EQ(out.state, kIMAPLogoutAfterError);
    EXPECT_EQ(Commands(), "a001 LOGOUT\r\n");
  }
}

// The walk: a "." delimiter becomes "\" in the local folder name and the
// key; SELECT names the folder as listed (quoted); flags name the file;
// INTERNALDATE (its zone ignored) becomes the file time; a NIL delimiter
// leaves the name whole; a refused SELECT goes on to the next folder; an
// empty name ends the walk; each message fetched is marked deleted and the
// folder expunged.
TEST_F(IMAPClient, MailboxWalk) {
  ra.kSwitch1311.Set(ra.bytes, true);  // keys are only made with a UIDL list
  ra.kSideFileBase.Set(ra.bytes, "example.test\\remote.walk.dat");
  fs::create_directories(dir.Lx("config/example.test"));
  Scenario("{" + std::string(kUsers) + R"(, "folders": [
      {"name": "inbox", "messages": [{"uid": 7, "date": "05-Jan-2026 07:08:09 +0100", "flags": "\\Seen \\Flagged",
                                      "data": "one\r\n"}]},
      {"name": "INBOX.Sent", "messages": [{"uid": 9, "flags": "", "data": "two"}]},
      {"name": "Flat.Name", "delim": "NIL", "messages": [{"uid": 3, "date": "bad date", "data": "three"}]},
      {"name": "Gone"},
      {"name": "Q\"x", "messages": [{"uid": 1, "data": "four"}]}],
    "list": ["* LIST () \".\" \"inbox\"", "* LIST () \".\" \"INBOX.Sent\"", "* LIST () NIL \"Flat.Name\"",
             "* LIST () \".\" \"Missing\"", "* LIST () \".\" \"Q\\\"x\"", "* LIST () \".\" \"\"",
             "* LIST () \".\" \"Gone\""]})");
  const TIMAPOutcome out = Run(0);
  EXPECT_EQ(out.state, kIMAPLogout);
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].remoteFolder, "INBOX");
  EXPECT_EQ(seen[0].key, "INBOX/7");
  EXPECT_EQ(seen[0].data, "one\r\n");
  EXPECT_EQ(seen[1].remoteFolder, "INBOX\\Sent");
  EXPECT_EQ(seen[1].key, "INBOX\\Sent/9");
  EXPECT_EQ(seen[2].remoteFolder, "Flat.Name");
  EXPECT_EQ(seen[3].key, "Q\"x/1");
  // \Seen and \Flagged as the flag set, in eight hexadecimal digits.
  char expected[32];
  std::snprintf(expected, sizeof expected, "-%08X.imap", ParseIMAPFlags("\\Seen \\Flagged"));
  EXPECT_EQ(seen[0].fileName.substr(seen[0].fileName.size() - 14), expected);
  for (size_t i = 1; i < 4; ++i) {
    EXPECT_EQ(seen[i].fileName.find('-'), std::string::npos) << seen[i].fileName;
    EXPECT_EQ(seen[i].fileName.substr(seen[i].fileName.size() - 5), ".imap");
  }
  platform::DateParts p;
  p.year = 2026, p.month = 1, p.day = 5, p.hour = 7, p.minute = 8, p.second = 9;
  EXPECT_EQ(seen[0].fileDate, platform::PartsToDos(p));
  EXPECT_NE(seen[2].fileDate, platform::PartsToDos(p));
  const std::string commands = Commands();
  for (const char* line : {"SELECT \"inbox\"", "SELECT \"INBOX.Sent\"", "SELECT \"Flat.Name\"", "SELECT \"Missing\"",
                           "SELECT \"Q\\\"x\""})
    EXPECT_NE(commands.find(line), std::string::npos) << line << "\n" << commands;
  EXPECT_EQ(commands.find("Gone"), std::string::npos) << "the walk went past an empty name";
  // With leave-on-server nothing is marked.
  EXPECT_EQ(commands.find("STORE"), std::string::npos);
  const std::string uidl = ReadWholeFile(dir.Lx("config/example.test/remote.walk.dat"));
  for (const char* key : {"INBOX/7 ", "INBOX\\Sent/9 ", "Flat.Name/3 "}) EXPECT_NE(uidl.find(key), std::string::npos) << uidl;
  // Each entry holds the file's time (INTERNALDATE when there was one)
  // and size as the file has them.
  EXPECT_NE(uidl.find("INBOX/7 " + std::to_string(uint32_t(platform::PartsToDos(p))) + " 5\r\n"), std::string::npos)
      << uidl;
  EXPECT_NE(uidl.find("INBOX\\Sent/9 " + std::to_string(uint32_t(seen[1].fileDate)) + " 3\r\n"), std::string::npos)
      << uidl;
  EXPECT_NE(uidl.find("Flat.Name/3 " + std::to_string(uint32_t(seen[2].fileDate)) + " 5\r\n"), std::string::npos)
      << uidl;

  // Without it: each fetched message is marked and each folder expunged.
  ra.kSwitch1311.Set(ra.bytes, false);
  fs::remove(dir.Lx("config/example.test/remote.walk.dat"));
  Scenario("{" + std::string(kUsers) + ", " + Inbox({"a", "b"}) + "}");
  Run(0);
  EXPECT_EQ(Commands(),
            "a001 LOGIN \"joe\" \"secret12\"\r\na002 LIST \"\" *\r\na003 SELECT \"INBOX\"\r\n"
            "a004 FETCH 1 (UID INTERNALDATE FLAGS)\r\na005 FETCH 1 BODY.PEEK[]\r\na006 STORE 1 +FLAGS \\Deleted\r\n"
            "a007 FETCH 2 (UID INTERNALDATE FLAGS)\r\na008 FETCH 2 BODY.PEEK[]\r\na009 STORE 2 +FLAGS \\Deleted\r\n"
            "a0010 EXPUNGE\r\na0011 LOGOUT\r\n");
  EXPECT_TRUE(TempFiles().empty());
}

// With leave-on-server no STORE follows a download, so the next message's
// attribute FETCH goes out with the body FETCH: the commands and their
// order stay those of one command at a time, and a server that answers the
// early command inside the body's reply (its FETCH line, or its whole
// reply, before the body's completion) loses no message and no key.
TEST_F(IMAPClient, AttributeFetchSentAheadOfItsTurn) {
  ra.kSwitch1311.Set(ra.bytes, true);
  ra.kSideFileBase.Set(ra.bytes, "example.test\\remote.ahead.dat");
  fs::create_directories(dir.Lx("config/example.test"));
  for (const char* early : {"", "untagged", "whole"}) {
    SCOPED_TRACE(early);
    fs::remove(dir.Lx("config/example.test/remote.ahead.dat"));
    Scenario("{" + std::string(kUsers) + ", " + Inbox({"a\r\n", "bb\r\n", "ccc\r\n"}) + R"(, "early": ")" + early +
             "\"}");
    const TIMAPOutcome out = Run(0);
    EXPECT_EQ(out.state, kIMAPLogout);
    EXPECT_EQ(out.downloaded, 3);
    ASSERT_EQ(seen.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(seen[i].key, "INBOX/" + std::to_string(100 + i));
      EXPECT_EQ(seen[i].data, std::string(i + 1, char('a' + i)) + "\r\n");
    }
    EXPECT_EQ(Commands(),
              "a001 LOGIN \"joe\" \"secret12\"\r\na002 LIST \"\" *\r\na003 SELECT \"INBOX\"\r\n"
              "a004 FETCH 1 (UID INTERNALDATE FLAGS)\r\na005 FETCH 1 BODY.PEEK[]\r\n"
              "a006 FETCH 2 (UID INTERNALDATE FLAGS)\r\na007 FETCH 2 BODY.PEEK[]\r\n"
              "a008 FETCH 3 (UID INTERNALDATE FLAGS)\r\na009 FETCH 3 BODY.PEEK[]\r\na0010 LOGOUT\r\n");
    const std::string uidl = ReadWholeFile(dir.Lx("config/example.test/remote.ahead.dat"));
    for (const char* key : {"INBOX/100 ", "INBOX/101 ", "INBOX/102 "})
      EXPECT_NE(uidl.find(key), std::string::npos) << uidl;
  }
  EXPECT_TRUE(TempFiles().empty());
}

// A server that sends untagged FETCH lines for the next message without end
// before the body's literal (leave-on-server, so that message's attribute
// FETCH went out ahead): the lines kept for it count against the reply's
// budget with everything else the session holds. Past the budget the
// session ends as failed: nothing handed over, no key written, nothing
// stored or expunged on the server; and what the session held never passed
// the budget, however large the flood. A message's data stops counting
// once written to its file, so a message larger than the budget is still
// collected.
TEST_F(IMAPClient, FloodBeforeTheLiteralStaysWithinTheBudget) {
  constexpr size_t kBudget = 16384;
  ra.kSwitch1311.Set(ra.bytes, true);
  ra.kSideFileBase.Set(ra.bytes, "example.test\\remote.flood.dat");
  fs::create_directories(dir.Lx("config/example.test"));
  const std::string uidlFile = dir.Lx("config/example.test/remote.flood.dat");
  SetIMAPKeptReplyCapForTest(kBudget);
  struct Case {
    const char* name;
    int lines;  // of 28 bytes each
    bool fails;
    size_t bodyBytes = 5;
  } cases[] = {
      {"a few lines: collected", 20, false},
      {"a flood of 56 KB", 2000, true},
      {"a flood of 448 KB", 16000, true},
      {"no flood, a message 12 times the budget: collected", 0, false, 200000},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    fs::remove(uidlFile);
    ResetPeerReaderPeakForTest();
    const std::string first = std::string(k.bodyBytes - 2, 'm') + "\r\n";
    Scenario("{" + std::string(kUsers) + ", " + Inbox({first, "two\r\n"}) + R"(, "flood": )" +
             std::to_string(k.lines) + "}");
    const TIMAPOutcome out = Run(0);
    EXPECT_LE(PeerReaderPeakForTest(), kBudget);
    const std::string commands = Commands();
    EXPECT_EQ(commands.find("STORE"), std::string::npos) << commands;
    EXPECT_EQ(commands.find("EXPUNGE"), std::string::npos) << commands;
    const std::string uidl = fs::exists(uidlFile) ? ReadWholeFile(uidlFile) : "";
    if (k.fails) {
      EXPECT_EQ(out.state, kIMAPMailboxWalk);
      EXPECT_EQ(out.downloaded, 0);
      EXPECT_TRUE(seen.empty());
      EXPECT_EQ(uidl.find("INBOX/"), std::string::npos) << uidl;
      EXPECT_NE(AllLogs().find("IMAP Client reply too long from 127.0.0.1"), std::string::npos);
    } else {
      EXPECT_EQ(out.state, kIMAPLogout);
      EXPECT_EQ(out.downloaded, 2);
      ASSERT_EQ(seen.size(), 2u);
      EXPECT_EQ(seen[0].data, first);
      EXPECT_NE(uidl.find("INBOX/100 "), std::string::npos) << uidl;
    }
  }
  EXPECT_TRUE(TempFiles().empty());
}

// A LIST reply cut into 3-byte "*" lines, below the budget and past it:
// the session holds it in no form (a copy, its lines, their tokens) that
// costs more than the budget allows. Both counts say so: the library's
// own count of what a reply holds never passes the budget, and the heap
// the session takes above a plain session's peak stays within twice the
// budget. Below the budget the folder after the lines is walked and its
// message collected; past it the session fails: nothing fetched, marked
// or expunged.
TEST_F(IMAPClient, ReplyCutIntoTinyLinesStaysWithinTheBudget) {
  constexpr size_t kBudget = size_t(1) << 20;
  SetIMAPKeptReplyCapForTest(kBudget);
  Set(12, "30000");  // no wait ends a session here, however loaded the machine
  struct Case {
    const char* name;
    int lines;  // "*" lines before the folder's
    bool fails;
  } cases[] = {
      {"plain", 0, false},
      {"300 KB of 3-byte lines", 100000, false},
      {"2 MB of 3-byte lines", 700000, true},
  };
  size_t plainPeak = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Scenario("{" + std::string(kUsers) + ", " + Inbox({"one\r\n"}) + R"(, "list_flood": ["*", )" +
             std::to_string(k.lines) + R"(], "list": ["* LIST () \".\" \"INBOX\""]})");
    ResetPeerReaderPeakForTest();
    const size_t before = heapcount::Live();
    heapcount::ResetPeak();
    const TIMAPOutcome out = Run(0);
    const size_t above = heapcount::Peak() - before;
    if (k.lines == 0) plainPeak = above;
    EXPECT_LE(PeerReaderPeakForTest(), kBudget);
    EXPECT_LE(above, plainPeak + 2 * kBudget) << "plain session: " << plainPeak;
    const std::string commands = Commands();
    if (k.fails) {
      EXPECT_EQ(out.state, kIMAPMailboxWalk);
      EXPECT_EQ(out.downloaded, 0);
      EXPECT_TRUE(seen.empty());
      EXPECT_EQ(commands, "a001 LOGIN \"joe\" \"secret12\"\r\na002 LIST \"\" *\r\n");
      EXPECT_NE(AllLogs().find("IMAP Client reply too long from 127.0.0.1"), std::string::npos);
    } else {
      EXPECT_EQ(out.state, kIMAPLogout);
      EXPECT_EQ(out.downloaded, 1);
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_EQ(seen[0].data, "one\r\n");
      EXPECT_NE(commands.find("STORE 1 +FLAGS \\Deleted"), std::string::npos) << commands;
    }
  }
  EXPECT_TRUE(TempFiles().empty());
}

// The file receives the literal whole, as message data, whatever its size
// against the 64 KiB buffer and however the server splits its writes,
// including a literal that ends where the data received so far ends.
TEST_F(IMAPClient, LiteralsAtBufferBorders) {
  // Every byte value: the file holds them with the bare LF (10) and the
  // bare CR (13) made CR LF; no "." among them starts a line.
  std::string allBytes, allBytesAsData;
  for (int i = 0; i < 256; ++i) {
    allBytes += char(i);
    allBytesAsData += i == 10 || i == 13 ? std::string("\r\n") : std::string(1, char(i));
  }
  const std::vector<std::string> data = {
      "",
      allBytes + "a01 OK fake\r\n",
      std::string(65535, 'x'),
      std::string(65536, 'y'),
      std::string(65537, 'z'),
      std::string(3 * 65536, 'w') + "\r\n",
  };
  std::vector<std::string> held = data;
  held[1] = allBytesAsData + "a01 OK fake\r\n";
  // With a bandwidth limit (one too high to slow the test) the session
  // reads in small pieces: the same bytes must come out.
  struct Delivery {
    std::string extra;
    bool limited;
  } deliveries[] = {
      {R"(, "chunk": 0)", false},     {R"(, "chunk": 1000)", false}, {R"(, "chunk": 65536)", false},
      {R"(, "pause": 50)", false},    {R"(, "chunk": 1000)", true},  {R"(, "pause": 50)", true},
  };
  for (const Delivery& d : deliveries) {
    SCOPED_TRACE(d.extra + (d.limited ? " limited" : ""));
    Set(289, d.limited ? "100000000" : "0");
    Scenario("{" + std::string(kUsers) + ", " + Inbox(data) + d.extra + "}");
    const TIMAPOutcome out = Run(0);
    ASSERT_EQ(out.downloaded, int32_t(data.size()));
    ASSERT_EQ(seen.size(), data.size());
    int64_t bytes = 0;
    for (size_t i = 0; i < data.size(); ++i) {
      EXPECT_TRUE(seen[i].data == held[i]) << i << ": " << seen[i].data.size() << " bytes";
      bytes += int64_t(held[i].size());
    }
    EXPECT_EQ(out.bytes, bytes);
    EXPECT_EQ(out.state, kIMAPLogout);
  }
  EXPECT_TRUE(TempFiles().empty());
}

// Replies longer than what one read brings (a LIST of 300 folders with
// long names, about 100 KB, under the default cap): each folder is
// selected by its whole name, in order.
TEST_F(IMAPClient, LongRepliesAcrossReads) {
  std::string folders;
  std::string expected = "a001 LOGIN \"joe\" \"secret12\"\r\na002 LIST \"\" *\r\n";
  for (int i = 0; i < 300; ++i) {
    const std::string name = "F" + std::to_string(i) + "-" + std::string(300, char('a' + i % 26));
    folders += std::string(i ? "," : "") + R"({"name": ")" + name + R"("})";
    expected += "a00" + std::to_string(3 + i) + " SELECT \"" + name + "\"\r\n";
  }
  Scenario("{" + std::string(kUsers) + R"(, "folders": [)" + folders + "]}");
  const TIMAPOutcome out = Run(0);
  EXPECT_EQ(out.state, kIMAPLogout);
  expected += "a00303 LOGOUT\r\n";
  EXPECT_TRUE(Commands() == expected) << Commands().size() << " bytes of commands";
}

// A refused FETCH skips the message (no STORE) and the walk goes on; a cut
// or a silent server during a message ends the session and leaves no
// file; a server's numbers allocate nothing (an EXISTS of two billion, a
// literal of 2^62 bytes or one that does not fit); a kept reply above the
// cap ends the session.
TEST_F(IMAPClient, FailuresAndBounds) {
  Scenario("{" + std::string(kUsers) + ", " + Inbox({"a", "b"}) + R"(, "fail": "FETCH 1 BODY.PEEK[]"})");
  TIMAPOutcome out = Run(0);
  EXPECT_EQ(out.downloaded, 1);
  EXPECT_EQ(Commands(),
            "a001 LOGIN \"joe\" \"secret12\"\r\na002 LIST \"\" *\r\na003 SELECT \"INBOX\"\r\n"
            "a004 FETCH 1 (UID INTERNALDATE FLAGS)\r\na005 FETCH 1 BODY.PEEK[]\r\n"
            "a006 FETCH 2 (UID INTERNALDATE FLAGS)\r\na007 FETCH 2 BODY.PEEK[]\r\na008 STORE 2 +FLAGS \\Deleted\r\n"
            "a009 EXPUNGE\r\na0010 LOGOUT\r\n");

  Set(12, "300");
  struct Case {
    const char* name;
    std::string scenario;
    int32_t downloaded = 0;
    uint8_t state = kIMAPMailboxWalk;
  } cases[] = {
      {"cut in the body", "{" + std::string(kUsers) + ", " + Inbox({std::string(5000, 'a')}) + R"(, "cut": "FETCH"})"},
      {"silent in the body", "{" + std::string(kUsers) + ", " + Inbox({"a"}) + R"(, "mute": "FETCH 1 BODY.PEEK[]"})"},
      {"a literal of 2^62 bytes",
       "{" + std::string(kUsers) + ", " + Inbox({"abc"}, R"(, "literal": 4611686018427387904)") + "}"},
      {"a literal past 63 bits",
       "{" + std::string(kUsers) + ", " + Inbox({"abc"}, R"(, "literal": "99999999999999999999999")") + "}", 0,
       kIMAPLogout},  // no literal: the tagged line comes, the message is skipped
      {"two billion messages",
       "{" + std::string(kUsers) +
           R"J(, "folders": [{"name": "INBOX", "exists": 2000000000, "messages": [{"data": "a"}]}],
               "mute": "FETCH 2 (UID INTERNALDATE FLAGS)"})J",
       1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Scenario(k.scenario);
    out = Run(0);
    EXPECT_EQ(out.login, kPOP3LoginOk);
    EXPECT_EQ(out.state, k.state);
    EXPECT_EQ(out.downloaded, k.downloaded);
    EXPECT_TRUE(TempFiles().empty());
    // No exception (an allocation by the announced size) ended the session.
    EXPECT_EQ(AllLogs().find("IMAP Client "), std::string::npos) << AllLogs();
  }

  // A LIST reply above the cap: no folder is selected.
  SetIMAPKeptReplyCapForTest(4096);
  std::string lines;
  for (int i = 0; i < 400; ++i) lines += std::string(i ? ", " : "") + "\"* LIST () \\\".\\\" \\\"F" + std::to_string(i) + "\\\"\"";
  Scenario("{" + std::string(kUsers) + R"(, "list": [)" + lines + "]}");
  out = Run(0);
  EXPECT_EQ(out.state, kIMAPMailboxWalk);
  EXPECT_EQ(Commands(), "a001 LOGIN \"joe\" \"secret12\"\r\na002 LIST \"\" *\r\n");
  EXPECT_NE(AllLogs().find("IMAP Client reply too long from 127.0.0.1"), std::string::npos);
}

// The delete policy on the injected clock: leave-on-server (243), the days
// a fetched message stays (240), the UIDL file, and the count kept on the
// server (241), which plays no part. Key "INBOX/100" was fetched before.
TEST_F(IMAPClient, DeletePolicy) {
  const int64_t now = int64_t(1767225600) * 1000000;  // 2026-01-01 00:00:00 UTC
  platform::FakeClock clock(now);
  platform::SetClock(&clock);
  ra.kSideFileBase.Set(ra.bytes, "example.test\\remote.pol.dat");
  fs::create_directories(dir.Lx("config/example.test"));
  const std::string uidlFile = dir.Lx("config/example.test/remote.pol.dat");
  const std::string fetch1 = "a004 FETCH 1 (UID INTERNALDATE FLAGS)\r\n";
  struct Case {
    const char* name;
    bool leave;
    int keepCount, keepDays, fetchedDaysAgo;  // < 0: no UIDL file
    std::string commands;                     // after SELECT
  } cases[] = {
      {"no UIDL file: fetch and mark all", false, 0, 0, -1,
       "a005 FETCH 1 BODY.PEEK[]\r\na006 STORE 1 +FLAGS \\Deleted\r\na007 FETCH 2 (UID INTERNALDATE FLAGS)\r\n"
       "a008 FETCH 2 BODY.PEEK[]\r\na009 STORE 2 +FLAGS \\Deleted\r\na0010 EXPUNGE\r\n"},
      {"a UIDL file alone: skip the known, mark all", false, 0, 0, 1,
       "a005 STORE 1 +FLAGS \\Deleted\r\na006 FETCH 2 (UID INTERNALDATE FLAGS)\r\n"
       "a007 FETCH 2 BODY.PEEK[]\r\na008 STORE 2 +FLAGS \\Deleted\r\na009 EXPUNGE\r\n"},
      {"leave on server", true, 0, 0, 1, "a005 FETCH 2 (UID INTERNALDATE FLAGS)\r\na006 FETCH 2 BODY.PEEK[]\r\n"},
      {"leave, a count limit plays no part", true, 1, 0, 1,
       "a005 FETCH 2 (UID INTERNALDATE FLAGS)\r\na006 FETCH 2 BODY.PEEK[]\r\n"},
      {"leave, kept 10 days, fetched 11 days ago", true, 0, 10, 11,
       "a005 STORE 1 +FLAGS \\Deleted\r\na006 FETCH 2 (UID INTERNALDATE FLAGS)\r\na007 FETCH 2 BODY.PEEK[]\r\n"
       "a008 EXPUNGE\r\n"},
      {"leave, kept 10 days, fetched 9 days ago", true, 0, 10, 9,
       "a005 FETCH 2 (UID INTERNALDATE FLAGS)\r\na006 FETCH 2 BODY.PEEK[]\r\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    SetDeletePolicy(uidlFile, "INBOX/100", k.fetchedDaysAgo, k.leave, k.keepCount, k.keepDays);
    Scenario("{" + std::string(kUsers) + ", " + Inbox({"one", "two"}) + "}");
    const TIMAPOutcome out = Run(0);
    EXPECT_EQ(out.state, kIMAPLogout);
    const std::string commands = Commands();
    const size_t start = commands.find(fetch1);
    ASSERT_NE(start, std::string::npos) << commands;
    const size_t end = commands.find(" LOGOUT\r\n");
    ASSERT_NE(end, std::string::npos) << commands;
    EXPECT_EQ(commands.substr(start + fetch1.size(), commands.rfind("\r\n", end) + 2 - start - fetch1.size()),
              k.commands);
    if (k.leave) {
      EXPECT_NE(ReadWholeFile(uidlFile).find("INBOX/101 "), std::string::npos);
    }
  }
}

// UIDL keys of any folder name are found again: a folder with a blank, a
// percent sign, 125 characters (its key longer than 127), two of 131
// characters alike in their first 127, each downloaded once and none by
// the second session; a key an older version wrote with its blank as it
// was ("Old Box") still counts.
TEST_F(IMAPClient, UidlKeysOfAnyFolderName) {
  ra.kSwitch1311.Set(ra.bytes, true);
  ra.kSideFileBase.Set(ra.bytes, "example.test\\remote.names.dat");
  fs::create_directories(dir.Lx("config/example.test"));
  // Keys an older version wrote: with a blank, with a "%", and a long name
  // cut at 127 characters; all still name their messages.
  const std::string long140(140, 'Q');
  dir.Put("config/example.test/remote.names.dat",
          "Old Box/3 0 3\r\n50%/9 0 3\r\n" + long140.substr(0, 127) + "/4 0 3\r\n");
  const std::string long125(125, 'L');
  const std::string prefix130(130, 'P');
  const std::vector<std::pair<std::string, int>> folders = {
      {"Sent Items", 5},    {"a b", 1},           {"a%20b", 1},   {long125, 12345},
      {prefix130 + "1", 7}, {prefix130 + "2", 7}, {"Old Box", 3}, {"50%", 9},
      {long140, 4}};
  std::string json;
  for (const auto& [name, uid] : folders)
    json += std::string(json.empty() ? "" : ",") + R"({"name": )" + collectortest::JsonText(name) +
            R"(, "messages": [{"uid": )" + std::to_string(uid) + R"(, "data": "x\r\n"}]})";
  Scenario("{" + std::string(kUsers) + R"(, "folders": [)" + json + "]}");
  TIMAPOutcome out = Run(0);
  EXPECT_EQ(out.state, kIMAPLogout);
  EXPECT_EQ(out.downloaded, 6);
  std::set<std::string> keys;
  for (const TIMAPSeen& s : seen) keys.insert(s.key);
  EXPECT_EQ(keys.size(), 6u);
  EXPECT_EQ(keys.count(""), 0u);
  out = Run(0);
  EXPECT_EQ(out.state, kIMAPLogout);
  EXPECT_EQ(out.downloaded, 0);
  for (const TIMAPSeen& s : seen) ADD_FAILURE() << "fetched again: " << s.remoteFolder;
}

// A folder whose name is itself the key word of another folder (the
// encoded form of a name with a blank, the digest of a long name) has its
// own messages: the key an older version would have written for it names
// the other folder's message, and is not looked up. Each is fetched once,
// even with the other's message seen long ago and the seen ones removed
// after a day (1274), so none is removed unfetched.
TEST_F(IMAPClient, FolderNamedLikeAnotherFoldersKeyHasItsOwnMessages) {
  ra.kSwitch1311.Set(ra.bytes, true);
  ra.kNumber1274.Set(ra.bytes, 1);
  ra.kSideFileBase.Set(ra.bytes, "example.test\\remote.alike.dat");
  fs::create_directories(dir.Lx("config/example.test"));
  const std::string longName(300, 'Y');
  const std::string digest = BoundUIDLWord(EncodeUIDLWord(longName));
  ASSERT_EQ(digest.size(), 66u);
  // Seen in 2000: the message 1 of "a b" and the message 2 of the long
  // folder.
  dir.Put("config/example.test/remote.alike.dat", "a%20b/1 673251328 3\r\n" + digest + "/2 673251328 3\r\n");
  struct Case {
    const char* what;
    std::string folder;
    int uid;
  } cases[] = {
      {"an encoded name", "a%20b", 1},
      {"a digest", digest, 2},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    EXPECT_TRUE(MayBeAnotherFoldersKeyWord(k.folder));
    seen.clear();
    Scenario("{" + std::string(kUsers) + R"(, "folders": [{"name": )" + collectortest::JsonText(k.folder) +
             R"(, "messages": [{"uid": )" + std::to_string(k.uid) + R"(, "data": "x\r\n"}]}]})");
    EXPECT_EQ(Run(0).downloaded, 1);
    EXPECT_EQ(Commands().find("STORE"), std::string::npos) << Commands();
  }
  // Names an older version keyed as they are still name their messages.
  for (const std::string name : {"50%", "100%%", "%2", "a%20 b", "%zz"}) EXPECT_FALSE(MayBeAnotherFoldersKeyWord(name)) << name;
}

// A folder name of 64 KiB: each message's key, and so its line in the UIDL
// file, stays bounded (the name keyed by its digest, logged once); the
// next session fetches nothing again. A file an older version wrote, each
// key the whole name, names the same messages.
TEST_F(IMAPClient, LongFolderNameKeysStayBounded) {
  ra.kSwitch1311.Set(ra.bytes, true);
  ra.kSideFileBase.Set(ra.bytes, "example.test\\remote.long.dat");
  fs::create_directories(dir.Lx("config/example.test"));
  const std::string name(size_t(64) << 10, 'F');
  Scenario("{" + std::string(kUsers) + R"(, "folders": [{"name": ")" + name +
           R"(", "messages": [{"uid": 1, "data": "x\r\n"}, {"uid": 2, "data": "y\r\n"}]}]})");
  TIMAPOutcome out = Run(0);
  EXPECT_EQ(out.downloaded, 2);
  for (const TIMAPSeen& s : seen) EXPECT_LE(s.key.size(), kUIDLKeyMax);
  const std::string file = dir.Lx("config/example.test/remote.long.dat");
  EXPECT_LE(fs::file_size(file), 2u * 600u);
  size_t logged = 0;
  const std::string logs = AllLogs();
  for (size_t at = 0; (at = logs.find("is keyed by its digest", at)) != std::string::npos; ++at) ++logged;
  EXPECT_EQ(logged, 1u);
  seen.clear();
  EXPECT_EQ(Run(0).downloaded, 0);
  std::ofstream(file, std::ios::binary | std::ios::trunc) << name << "/1 0 3\r\n" << name << "/2 0 3\r\n";
  EXPECT_EQ(Run(0).downloaded, 0);
  for (const TIMAPSeen& s : seen) ADD_FAILURE() << "fetched again: " << s.key;
}

// The real hand-over of each message, into the pipeline with the queue
// first (setting 457), whose spooling fails at the call failAt (0: never).
// The spooled message files are removed and counted.
class IMAPHandOver : public IMAPClient {
protected:
  void SetUp() override {
    IMAPClient::SetUp();
    SetIMAPMessageHandlerForTest(nullptr);
    Set(457, "1");
    SetPipelineSpoolForTest([this](TSMTPConnection& c, bool, bool) {
      if (++calls == failAt) return false;
      ++spooled;
      const std::string file = LinuxForm(testsupport::PathText(c.Get(TSMTPConnectionLayout::kMessageFile)));
      spooledData.push_back(ReadWholeFile(file));
      fs::remove(file);
      return true;
    });
    ra.kText64.Set(ra.bytes, "joe@example.test");
    ra.kSwitch1050.Set(ra.bytes, true);  // an IMAP account: a folder per remote folder
  }
  void TearDown() override {
    SetPipelineSpoolForTest(nullptr);
    IMAPClient::TearDown();
  }
  // The statistics line of the last session that wrote one.
  std::string LastStats() { return collectortest::LastSessionStats(AllLogs()); }
  bool LastStatsEnd(const std::string& status) { return collectortest::LastSessionStatsEnd(AllLogs(), status); }
  int calls = 0, failAt = 0, spooled = 0;
  std::vector<std::string> spooledData;  // what each spooled file held
};

// A hostile message: lines that are a lone ".", ".QUIT" and "..", bare LF
// and bare CR line ends, a last line "." without its break, the literal
// sent whole, in pieces of 1 and of 5 bytes. Handed over to the spool, the
// file is message data: CR LF lines, each line starting with "." stuffed,
// no lone "." line to end the data early; the same in a POP3-layout
// folder, which keeps messages stuffed; an IMAP-layout folder keeps it
// without the stuffing. The session counts the bytes the file holds.
TEST_F(IMAPHandOver, HostileLiteralBecomesMessageData) {
  const std::string literal =
      "From: a@b.test\r\nTo: joe@example.test\r\nSubject: dots\r\n\r\nfirst\r\n.\r\n.QUIT\r\n..\r\n"
      "lf\n.\ncr\r.\r.x\r\r\nend\r\n.";
  const std::string unstuffed =
      "From: a@b.test\r\nTo: joe@example.test\r\nSubject: dots\r\n\r\nfirst\r\n.\r\n.QUIT\r\n..\r\n"
      "lf\r\n.\r\ncr\r\n.\r\n.x\r\n\r\nend\r\n.";
  const std::string stuffed =
      "From: a@b.test\r\nTo: joe@example.test\r\nSubject: dots\r\n\r\nfirst\r\n..\r\n..QUIT\r\n...\r\n"
      "lf\r\n..\r\ncr\r\n..\r\n..x\r\n\r\nend\r\n..";
  enum Where { kSpool, kPOP3Folder, kIMAPFolder };
  const struct {
    const char* name;
    const char* target;
    bool imapLayout;
    Where where;
  } rows[] = {
      {"spooled for a recipient", "joe@example.test", true, kSpool},
      {"a POP3-layout folder", "coll\\pop", false, kPOP3Folder},
      {"an IMAP-layout folder", "coll\\imap", true, kIMAPFolder},
  };
  for (const auto& row : rows) {
    for (const int chunk : {0, 1, 5}) {
      SCOPED_TRACE(std::string(row.name) + ", pieces of " + std::to_string(chunk));
      ra.kText64.Set(ra.bytes, row.target);
      ra.kSwitch1050.Set(ra.bytes, row.imapLayout);
      spooledData.clear();
      Scenario("{" + std::string(kUsers) + ", " + Inbox({literal}) + R"(, "chunk": )" + std::to_string(chunk) + "}");
      const TIMAPOutcome out = Run(0);
      EXPECT_EQ(out.state, kIMAPLogout);
      EXPECT_EQ(out.downloaded, 1);
      EXPECT_EQ(out.bytes, int64_t(stuffed.size()));
      std::string held;
      if (row.where == kSpool) {
        ASSERT_EQ(spooledData.size(), 1u);
        held = spooledData[0];
      } else {
        const std::string folder = dir.Lx(row.where == kIMAPFolder ? "mail/coll/imap/INBOX" : "mail/coll/pop");
        const std::vector<std::string> files = deliverytest::StoredMessages(folder);
        ASSERT_EQ(files.size(), 1u) << folder;
        held = ReadWholeFile(files[0]);
        fs::remove(files[0]);
      }
      if (row.where == kIMAPFolder) {
        EXPECT_EQ(held, unstuffed);
      } else {
        EXPECT_EQ(held.find("\r\n.\r\n"), std::string::npos) << "a lone \".\" line ends the data early";
        EXPECT_EQ(held, stuffed);
      }
    }
  }
  EXPECT_TRUE(TempFiles().empty());
}

// A message that could not be handed over stays on the server, and the
// walk marks nothing more: no STORE for it, no FETCH after it, no further
// folder; the messages handed over before it in its folder are still
// expunged. The failure is logged and the statistics line says ERROR; no
// temporary file is left. Rows: a file where the local folder of the
// second remote folder should be; the pipeline failing at the second
// message.
TEST_F(IMAPHandOver, FailedHandOverMarksNothingMore) {
  dir.Put("mail/coll/box/Other", "a file where the folder should be");
  Scenario("{" + std::string(kUsers) + R"(, "folders": [
      {"name": "INBOX", "messages": [{"uid": 1, "data": "a"}, {"uid": 2, "data": "b"}]},
      {"name": "Other", "messages": [{"uid": 3, "data": "c"}, {"uid": 4, "data": "d"}]},
      {"name": "Third", "messages": [{"uid": 5, "data": "e"}]}]})");
  const std::string inbox =
      "a001 LOGIN \"joe\" \"secret12\"\r\na002 LIST \"\" *\r\na003 SELECT \"INBOX\"\r\n"
      "a004 FETCH 1 (UID INTERNALDATE FLAGS)\r\na005 FETCH 1 BODY.PEEK[]\r\na006 STORE 1 +FLAGS \\Deleted\r\n"
      "a007 FETCH 2 (UID INTERNALDATE FLAGS)\r\na008 FETCH 2 BODY.PEEK[]\r\n";
  struct Case {
    const char* name;
    const char* target;
    int failAt;
    int32_t downloaded, spooled;
    std::string commands;
  } cases[] = {
      {"folder blocked", "coll\\box", 0, 3, 0,
       inbox + "a009 STORE 2 +FLAGS \\Deleted\r\na0010 EXPUNGE\r\na0011 SELECT \"Other\"\r\n"
               "a0012 FETCH 1 (UID INTERNALDATE FLAGS)\r\na0013 FETCH 1 BODY.PEEK[]\r\na0014 LOGOUT\r\n"},
      {"second not spooled", "joe@example.test", 2, 2, 1, inbox + "a009 EXPUNGE\r\na0010 LOGOUT\r\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ra.kText64.Set(ra.bytes, k.target);
    calls = spooled = 0;
    failAt = k.failAt;
    g_imapPeer->ForgetCommands();
    const TIMAPOutcome out = Run(0);
    EXPECT_EQ(out.state, kIMAPLogout);
    EXPECT_EQ(out.downloaded, k.downloaded);
    EXPECT_EQ(spooled, k.spooled);
    EXPECT_EQ(Commands(), k.commands);
    EXPECT_NE(AllLogs().find(std::string("IMAP Client message ") + (k.failAt ? "2" : "1") +
                             " could not be handed over; it stays on the server"),
              std::string::npos);
    EXPECT_TRUE(LastStatsEnd(" ERROR")) << LastStats();
    EXPECT_TRUE(TempFiles().empty());
  }
  // The folder there again: every folder walked, every message marked.
  fs::remove(dir.Lx("mail/coll/box/Other"));
  ra.kText64.Set(ra.bytes, "coll\\box");
  EXPECT_EQ(Run(0).downloaded, 5);
  const std::string commands = Commands();
  EXPECT_NE(commands.find("SELECT \"Third\"\r\na0020 FETCH 1 (UID INTERNALDATE FLAGS)\r\na0021 FETCH 1 BODY.PEEK[]\r\n"
                          "a0022 STORE 1 +FLAGS \\Deleted\r\na0023 EXPUNGE\r\na0024 LOGOUT\r\n"),
            std::string::npos)
      << commands;
  EXPECT_EQ(deliverytest::StoredMessages(dir.Lx("mail/coll/box/Other")).size(), 2u);
  EXPECT_TRUE(LastStatsEnd(" OK")) << LastStats();
}

// With leave-on-server a message's UIDL key is written only once its
// hand-over went well: no hand-over finds its own key in the file, and a
// failed one leaves no key (while the attribute FETCH sent ahead of the
// next message is still answered), so the next session fetches it again.
TEST_F(IMAPHandOver, SeenKeyWrittenAfterTheHandOver) {
  ra.kSwitch1311.Set(ra.bytes, true);
  ra.kSideFileBase.Set(ra.bytes, "example.test\\remote.key.dat");
  fs::create_directories(dir.Lx("config/example.test"));
  const std::string uidlFile = dir.Lx("config/example.test/remote.key.dat");
  Scenario("{" + std::string(kUsers) + ", " + Inbox({"a\r\n", "b\r\n", "c\r\n"}) + "}");
  std::vector<std::string> keyedEarly;
  SetIMAPMessageHandlerForTest([&](TPOP3ClientConnection& rec) {
    const std::string key = rec.Get(TPOP3ClientConnection::kUid);
    if (ReadWholeFile(uidlFile).find(key + " ") != std::string::npos) keyedEarly.push_back(key);
    fs::remove(LinuxForm(rec.Get(TPOP3ClientConnection::kMessageFile)));
  });
  EXPECT_EQ(Run(0).downloaded, 3);
  EXPECT_TRUE(keyedEarly.empty()) << keyedEarly.front();
  for (const char* key : {"INBOX/100 ", "INBOX/101 ", "INBOX/102 "})
    EXPECT_NE(ReadWholeFile(uidlFile).find(key), std::string::npos);

  // The real hand-over, failing at the second message.
  SetIMAPMessageHandlerForTest(nullptr);
  fs::remove(uidlFile);
  failAt = 2;
  g_imapPeer->ForgetCommands();
  TIMAPOutcome out = Run(0);
  EXPECT_EQ(out.state, kIMAPLogout);
  EXPECT_EQ(out.downloaded, 2);
  EXPECT_EQ(Commands(),
            "a001 LOGIN \"joe\" \"secret12\"\r\na002 LIST \"\" *\r\na003 SELECT \"INBOX\"\r\n"
            "a004 FETCH 1 (UID INTERNALDATE FLAGS)\r\na005 FETCH 1 BODY.PEEK[]\r\n"
            "a006 FETCH 2 (UID INTERNALDATE FLAGS)\r\na007 FETCH 2 BODY.PEEK[]\r\n"
            "a008 FETCH 3 (UID INTERNALDATE FLAGS)\r\na009 LOGOUT\r\n");
  EXPECT_NE(ReadWholeFile(uidlFile).find("INBOX/100 "), std::string::npos);
  EXPECT_EQ(ReadWholeFile(uidlFile).find("INBOX/101 "), std::string::npos);
  // The next session fetches the second again, and the third.
  out = Run(0);
  EXPECT_EQ(out.state, kIMAPLogout);
  EXPECT_EQ(out.downloaded, 2);
  EXPECT_EQ(spooled, 3);
  EXPECT_TRUE(TempFiles().empty());
}

// The last pass of a migration (mode 3) records the account as migrated
// only when it took every message of every folder: a pass that stopped at
// a failed hand-over, left a message or a folder the server would not
// give, or had no folder list keeps the account started (state 1) and logs
// that it did not finish. Each row starts from the account started; the
// last row takes everything.
TEST_F(IMAPHandOver, MigrationLastPassDoneOnlyWhenEverythingWasHandedOver) {
  Set(368, dir.Sys("migration.log"));
  const std::string folders = std::string(kUsers) + R"(, "folders": [
      {"name": "INBOX", "messages": [{"uid": 1, "data": "a"}, {"uid": 2, "data": "b"}]},
      {"name": "Other", "messages": [{"uid": 3, "data": "c"}]}])";
  const char* notFinished = "'joe' migration not finished, 0 additional messages";
  struct Case {
    const char* name;
    int failAt;
    std::string scenario;
    int state;
    const char* log;
  } cases[] = {
      {"second not spooled", 2, "{" + folders + "}", kMigrationStarted, notFinished},
      {"second not sent", 0, "{" + folders + R"(, "fail": "FETCH 2 BODY.PEEK[]"})", kMigrationStarted, notFinished},
      {"folder not opened", 0, "{" + folders + R"(, "fail": "SELECT \"Other\""})", kMigrationStarted, notFinished},
      {"no folder list", 0, "{" + folders + R"(, "fail": "LIST"})", kMigrationStarted, notFinished},
      {"all handed over", 0, "{" + folders + "}", kMigrationDone, "'joe' migration finished, 0 additional messages"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    fs::remove(dir.Lx("config/migrate.dat"));
    fs::remove(dir.Lx("migration.log"));
    TMigrateRecord queued;
    queued.Set(TMigrateRecord::kAccount, "joe");
    queued.Set(TMigrateRecord::kPassword, "secret12");
    queued.Set(TMigrateRecord::kProtocol, kMigrateIMAP);
    queued.Set(TMigrateRecord::kState, kMigrationStarted);
    ASSERT_TRUE(AccessMigrationRecord(kMigrationAppend, queued));
    Scenario(k.scenario);
    calls = spooled = 0;
    failAt = k.failAt;
    Run(3);
    TMigrateRecord stored = queued;
    ASSERT_TRUE(AccessMigrationRecord(kMigrationFind, stored));
    EXPECT_EQ(stored.Get(TMigrateRecord::kState), k.state);
    const std::string log = ReadWholeFile(dir.Lx("migration.log"));
    EXPECT_NE(log.find(std::string(k.log) + "\r\n"), std::string::npos) << log;
    EXPECT_TRUE(TempFiles().empty());
  }
}

// Outside collection the subscriptions read back are sent to the server
// again, the delimiter as "/"; in collection mode there is no LSUB.
TEST_F(IMAPClient, SubscriptionsAfterTheWalk) {
  Scenario("{" + std::string(kUsers) + R"(, "lsub": ["* LSUB () \".\" \"INBOX.Sent\"", "* LSUB () NIL \"a.b\""]})");
  Run(3);
  EXPECT_EQ(Commands(),
            "a001 LOGIN \"joe\" \"secret12\"\r\na002 LIST \"\" *\r\na003 LSUB \"\" *\r\n"
            "a004 SUBSCRIBE \"INBOX/Sent\"\r\na005 SUBSCRIBE \"a.b\"\r\na006 LOGOUT\r\n");
  Scenario("{" + std::string(kUsers) + R"(, "lsub": ["* LSUB () \".\" \"INBOX.Sent\""]})");
  Run(0);
  EXPECT_EQ(Commands().find("LSUB"), std::string::npos);
}

TEST_F(IMAPClient, RegistrySessionsEndBeforeStop) {
  Scenario("{" + std::string(kUsers) + ", " + Inbox({"a"}) + "}");
  seen.clear();
  ExpectRegistrySessionsEnd(g_imapPeer->peer.Port(), [this] {
    std::lock_guard<std::mutex> hold(seenMu);
    return seen.size();
  });
}

}  // namespace
