// tolvane-delivery's ctasd and commtouch against a classification daemon
// played by Python's http.server on 127.0.0.1: the request byte for byte,
// every reply class, the points and bits, the header read back by Python's
// email package, and a daemon that is not there.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "delivery/DeliveryToolSupport.h"
#include "support/NetTestSupport.h"
#include "support/PythonPeer.h"
#include "support/TestSupport.h"
#include "support/ToolSupport.h"

namespace delivery_tool_commtouch_test {

using testsupport::ToolResult;

// The daemon: the JSON scenario file (read at each request) gives the reply
// body ("reply") and status ("status", 200). Every request is logged as one
// JSON line (method, path, the Content-Length values, the body). A request
// that is not the classification POST with a body of the four lines and a
// Content-Length equal to its size, or names a file the daemon cannot
// open, gets status 400 and no body.
const char kDaemonScript[] = R"PY(
import http.server, json, os, sys
scenario_path, portfile, log_path = sys.argv[1], sys.argv[2], sys.argv[3]
NAMES = [b"X-CTCH-PVer", b"X-CTCH-SenderIP", b"X-CTCH-MailFrom", b"X-CTCH-FileName"]
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_POST(self):
        lengths = self.headers.get_all("Content-Length") or []
        body = self.rfile.read(int(lengths[0])) if len(lengths) == 1 else b""
        with open(log_path, "a") as f:
            f.write(json.dumps({"method": self.command, "path": self.path, "lengths": lengths,
                                "body": body.decode("latin-1")}) + "\n")
        lines = body.split(b"\r\n")
        ok = (self.path == "/ctasd/ClassifyMessage_File" and lengths == [str(len(body))] and len(lines) == 5
              and lines[4] == b"" and lines[0] == b"X-CTCH-PVer: 0000001"
              and [l.split(b": ")[0] for l in lines[:4]] == NAMES
              and os.path.isfile(lines[3][len(b"X-CTCH-FileName: "):].decode("utf-8")))
        sc = json.load(open(scenario_path))
        reply = sc.get("reply", "").encode("latin-1") if ok else b""
        self.send_response(sc.get("status", 200) if ok else 400)
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)
    def log_message(self, *a):
        pass
s = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
with open(portfile + ".tmp", "w") as f:
    f.write(str(s.server_address[1]))
os.rename(portfile + ".tmp", portfile)
s.serve_forever()
)PY";

// Prints the "X-CTCH" values of the message file (a JSON list) and its
// body's first line, as Python's email package reads them.
const char kHeaderScript[] = R"PY(
import email, json, sys
from email import policy
m = email.message_from_binary_file(open(sys.argv[1], "rb"), policy=policy.compat32)
print(json.dumps(m.get_all("X-CTCH") or []))
print(m.get_payload().splitlines()[0])
)PY";

constexpr char kMessage[] =
    "From: Ann <ann@remote.example>\r\nTo: joe@local.test\r\nSubject: Offer\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n\r\nCheap watches\r\n";

// A JSON string of Latin-1 text, written as Python's json.dumps writes it.
std::string JsonText(const std::string& text) {
  std::string out = "\"";
  for (unsigned char ch : text) {
    if (ch == '"' || ch == '\\') out += std::string("\\") + char(ch);
    else if (ch == '\r') out += "\\r";
    else if (ch == '\n') out += "\\n";
    else if (ch == '\t') out += "\\t";
    else if (ch < 0x20 || ch >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", ch);
      out += buf;
    } else out += char(ch);
  }
  return out + "\"";
}

class DeliveryToolCommTouch : public deliverytest::DeliveryToolTest {
protected:
  void SetUp() override {
    DeliveryToolTest::SetUp();
    work.Put("m.eml", kMessage);
    Answer("");
    ASSERT_TRUE(daemon.Start({work.Lx("scenario.json"), work.Lx("requests.log")}));
    server = "127.0.0.1:" + std::to_string(daemon.Port());
  }

  void Answer(const std::string& reply, int status = 200) {
    work.Put("scenario.json", "{\"reply\": " + JsonText(reply) + ", \"status\": " + std::to_string(status) + "}");
  }

  // ctasd on the message without a header; its one output line.
  std::string Classify(const std::string& reply, int status = 200) {
    Answer(reply, status);
    const ToolResult r = Run({"ctasd", server, "192.0.2.7", "ann@remote.example", work.Sys("m.eml"), "--no-header"});
    EXPECT_EQ(r.code, 0) << r.err;
    return deliverytest::WithoutLineEnd(r.out);
  }

  // commtouch on the context with --dump: the Boolean and the fields.
  std::map<std::string, std::string> Check(const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"--ctx", "file=" + work.Sys("m.eml"), "--ctx", "sender=<ann@remote.example>",
                                     "--ctx", "peer=192.0.2.7", "--spam", "CommTouchServer=" + server,
                                     "--spam", "CommTouchHighestScore=10", "--spam", "CommTouchHighScore=7",
                                     "--spam", "CommTouchLowScore=1.5"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.end(), {"--dump", "commtouch"});
    const ToolResult r = Run(args);
    EXPECT_EQ(r.code, 0) << r.err;
    std::map<std::string, std::string> fields;
    size_t start = 0;
    for (size_t end; (end = r.out.find('\n', start)) != std::string::npos; start = end + 1) {
      const std::string line = r.out.substr(start, end - start);
      const size_t eq = line.find('=');
      if (start == 0) fields[""] = line;
      else if (eq != std::string::npos) fields[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return fields;
  }

  // The header values and body of the message file, read by Python.
  std::string ReadBack() {
    std::string out;
    EXPECT_EQ(testsupport::RunProgram({testsupport::kPython, "-c", kHeaderScript, work.Lx("m.eml")}, out), 0) << out;
    return out;
  }

  std::vector<std::string> Requests() {
    std::vector<std::string> lines;
    std::ifstream in(work.Lx("requests.log"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  std::vector<std::string> FilesUnder(const std::string& part) {
    std::vector<std::string> files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(InstallArg()))
      if (e.is_regular_file() && e.path().string().find(part) != std::string::npos) files.push_back(e.path().string());
    return files;
  }

  testsupport::TempDir work{"tolvane-dtool-commtouch"};
  testsupport::PythonPeer daemon{kDaemonScript};
  std::string server;
};

TEST_F(DeliveryToolCommTouch, TheRequestCarriesFourLinesAndItsLength) {
  EXPECT_EQ(Classify("X-CTCH-Spam: Bulk\r\n"), "answer=1 spam=1 vod=4 refid=");
  const std::vector<std::string> requests = Requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string body = "X-CTCH-PVer: 0000001\r\nX-CTCH-SenderIP: 192.0.2.7\r\nX-CTCH-MailFrom: ann@remote.example\r\n"
                           "X-CTCH-FileName: " + work.Lx("m.eml") + "\r\n";
  EXPECT_EQ(requests[0], "{\"method\": \"POST\", \"path\": \"/ctasd/ClassifyMessage_File\", \"lengths\": [\"" +
                             std::to_string(body.size()) + "\"], \"body\": " + JsonText(body) + "}");
  // The context's sender goes without its angle brackets.
  Answer("X-CTCH-Spam: Suspected\r\n");
  EXPECT_EQ(Check({})[""], "1");
  ASSERT_EQ(Requests().size(), 2u);
  EXPECT_NE(Requests()[1].find("X-CTCH-MailFrom: ann@remote.example\\r\\n"), std::string::npos) << Requests()[1];
}

TEST_F(DeliveryToolCommTouch, ReplyLinesGiveTheClassesAndTheId) {
  const std::string longId(200, 'r');
  struct Case {
    std::string reply;
    const char* line;
  } cases[] = {
      {"X-CTCH-Spam: Confirmed\r\nX-CTCH-VOD: Virus\r\nX-CTCH-RefID: str=0001.0A0B\r\n",
       "answer=1 spam=0 vod=0 refid=str=0001.0A0B"},
      {"X-CTCH-RefID: a\r\nX-CTCH-VOD: High\r\nX-CTCH-Spam: Bulk\r\n", "answer=1 spam=1 vod=1 refid=a"},
      {"X-CTCH-Spam: Suspected\r\nX-CTCH-VOD: Medium\r\n", "answer=1 spam=2 vod=2 refid="},
      {"X-CTCH-Spam: Unknown\r\nX-CTCH-VOD: Unknown\r\n", "answer=1 spam=3 vod=3 refid="},
      {"X-CTCH-Spam: NonSpam\r\nX-CTCH-VOD: NoVirus\r\n", "answer=1 spam=4 vod=4 refid="},
      {"X-CTCH-Spam: confirmed\r\nX-CTCH-VOD: VIRUS\r\n", "answer=1 spam=4 vod=4 refid="},
      // Names are found in any case, values trimmed, the first one counts.
      {"x-ctch-spam:   Bulk  \r\nX-CTCH-Spam: Confirmed\r\n", "answer=1 spam=1 vod=4 refid="},
      {"no lines of ours\r\n", "answer=1 spam=4 vod=4 refid="},
      // A value without a line feed after it is empty.
      {"X-CTCH-VOD: Virus\r\nX-CTCH-Spam: Confirmed", "answer=1 spam=4 vod=0 refid="},
      {"X-CTCH-RefID: " + longId + "\n", nullptr},
      // No answer: the result stays as it was.
      {"", "answer=0 spam=4 vod=4 refid="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    const std::string line = Classify(c.reply);
    if (c.line) EXPECT_EQ(line, c.line);
    else EXPECT_EQ(line, "answer=1 spam=4 vod=4 refid=" + longId.substr(0, 127));
  }
  // A status other than 200 is no answer either.
  EXPECT_EQ(Classify("X-CTCH-Spam: Confirmed\r\n", 500), "answer=0 spam=4 vod=4 refid=");
  EXPECT_EQ(testsupport::ReadWholeFile(work.Lx("m.eml")), kMessage) << "--no-header leaves the file";
}

TEST_F(DeliveryToolCommTouch, TheHeaderIsAddedOnceAndThenReplaced) {
  auto classify = [&](const std::string& reply) {
    Answer(reply);
    const ToolResult r = Run({"ctasd", server, "192.0.2.7", "ann@remote.example", work.Sys("m.eml")});
    EXPECT_EQ(r.code, 0) << r.err;
  };
  classify("X-CTCH-Spam: confirmed\r\nX-CTCH-VOD: Virus\r\nX-CTCH-RefID: id-1\r\n");
  EXPECT_EQ(ReadBack(), "[\"RefID=\\\"id-1\\\"; Spam=\\\"confirmed\\\"; VOD=\\\"Virus\\\"\"]\nCheap watches\n");
  classify("X-CTCH-Spam: Bulk\r\n");
  EXPECT_EQ(ReadBack(), "[\"RefID=\\\"\\\"; Spam=\\\"Bulk\\\"; VOD=\\\"\\\"\"]\nCheap watches\n");
  // No answer: the header stays as it was.
  classify("");
  EXPECT_EQ(ReadBack(), "[\"RefID=\\\"\\\"; Spam=\\\"Bulk\\\"; VOD=\\\"\\\"\"]\nCheap watches\n");
  // An earlier field written by someone else is replaced too.
  work.Put("m.eml", std::string("X-CTCH: forged\r\n") + kMessage);
  classify("X-CTCH-Spam: Unknown\r\n");
  EXPECT_EQ(ReadBack(), "[\"RefID=\\\"\\\"; Spam=\\\"Unknown\\\"; VOD=\\\"\\\"\"]\nCheap watches\n");
  // The body's bytes stay as they were.
  const std::string file = testsupport::ReadWholeFile(work.Lx("m.eml"));
  EXPECT_TRUE(file.ends_with("charset=utf-8\r\n\r\nCheap watches\r\n")) << file;
}

TEST_F(DeliveryToolCommTouch, ClassesGivePointsAndBits) {
  struct Case {
    const char* spam;
    const char* vod;
    std::vector<std::string> context;  // --ctx values before the check
    const char* score;
    const char* details;
  } cases[] = {
      {"Confirmed", "Virus", {}, "1000", "2048"},  // the virus class finds 0x800 set
      {"Bulk", "Virus", {}, "1700", "6144"},
      {"Bulk", "High", {}, "700", "4096"},
      {"Suspected", "Medium", {}, "0", "0"},
      {"Suspected", "High", {}, "700", "4096"},
      {"Unknown", "Unknown", {}, "150", "0"},
      {"NonSpam", "Virus", {}, "1150", "2048"},
      {"Suspected", "Virus", {"details=2048", "score=40"}, "40", "2048"},  // set earlier
      {"Suspected", "High", {"details=1", "score=-20"}, "680", "4097"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.spam) + "/" + c.vod);
    Answer(std::string("X-CTCH-Spam: ") + c.spam + "\r\nX-CTCH-VOD: " + c.vod + "\r\n");
    std::vector<std::string> extra = {"--ctx", "reason=1"};
    for (const std::string& v : c.context) extra.insert(extra.end(), {"--ctx", v});
    auto f = Check(extra);
    EXPECT_EQ(f[""], "1");
    EXPECT_EQ(f["score"], c.score);
    EXPECT_EQ(f["details"], c.details);
    EXPECT_EQ(f["reason"], "16385");  // 0x4000 whatever the classes
  }
}

TEST_F(DeliveryToolCommTouch, NoDaemonLogsAnErrorAndScoresNothing) {
  const int freePort = testsupport::FreePort();
  for (const std::string& place : {server, "127.0.0.1:" + std::to_string(freePort)}) {
    SCOPED_TRACE(place);
    Answer("");  // the daemon answers with an empty body
    auto f = Check({"--spam", "CommTouchServer=" + place, "--ctx", "score=123", "--ctx", "details=1", "--set",
                    "351=1"});
    EXPECT_EQ(f[""], "0");
    EXPECT_EQ(f["score"], "123");
    EXPECT_EQ(f["details"], "1");
    EXPECT_EQ(f["reason"], "0");
    EXPECT_EQ(testsupport::ReadWholeFile(work.Lx("m.eml")), kMessage);
  }
  std::string logs;
  for (const std::string& file : FilesUnder(".log")) logs += testsupport::ReadWholeFile(file);
  size_t lines = 0;
  for (size_t at = 0; (at = logs.find("Anti-Spam Quillon error", at)) != std::string::npos; ++at) ++lines;
  EXPECT_EQ(lines, 2u) << logs;
  EXPECT_NE(logs.find("SYSTEM"), std::string::npos) << logs;
}

// The antispam check runs both stages: the daemon's classes and the hash's
// hit name their reasons, and the message keeps the daemon's header.
TEST_F(DeliveryToolCommTouch, TheAntispamCheckRunsTheDaemonAndTheHash) {
  Answer("X-CTCH-Spam: Confirmed\r\nX-CTCH-VOD: Medium\r\nX-CTCH-RefID: r1\r\n");
  const ToolResult r = Run({"--ctx", "file=" + work.Sys("m.eml"), "--ctx", "sender=<ann@remote.example>", "--ctx",
                            "peer=192.0.2.7", "--ctx", "rcpts=<joe@local.test>;", "--spam", "CommTouchServer=" + server,
                            "--spam", "SpamAssassinEnabled=1", "--spam", "CommTouch=1", "--spam", "CommTouchForce=1",
                            "--spam", "CommTouchHighestScore=10", "--spam", "SpamHashActive=1", "--spam",
                            "SpamHashThreshold=1", "--spam", "SpamHashScore=2", "--spam", "SAScoreValue=50",
                            "--spam", "SADeleteScore=60", "--spam", "SpamAssassinMaxScore=50", "--spam",
                            "SpamReceivedHeader=0", "spam-check"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("\nscore=1200\n"), std::string::npos) << r.out;  // 10 + 2 points
  EXPECT_NE(r.out.find("\nreasontext=Quillon=Y,Hash\n"), std::string::npos) << r.out;
  EXPECT_EQ(ReadBack(), "[\"RefID=\\\"r1\\\"; Spam=\\\"Confirmed\\\"; VOD=\\\"Medium\\\"\"]\nCheap watches\n");
}

}  // namespace delivery_tool_commtouch_test
