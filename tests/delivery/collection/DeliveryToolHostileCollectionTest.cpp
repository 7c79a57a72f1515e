// tolvane-delivery's collection sessions against hostile servers written
// here, on 127.0.0.1: a POP3 server that sends an end-of-data line early
// (the stored message is what the first one ends, read the same by
// Python's email and by the library's text reader), an IMAP server whose
// folder name is megabytes long (the UIDL file and the next session's
// memory stay bounded, and a file an older version wrote still names its
// messages), and a session killed at every file change of a collection
// (the next session leaves no file of it behind).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "delivery/DeliveryToolSupport.h"
#include "delivery/collection/CollectorTestSupport.h"
#include "support/PythonPeer.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using deliverytest::DeliveryToolTest;
using deliverytest::RunPython;

// A message file's body text as a mail reader shows it, by Python's email:
// a file in the spool form ("spool") has each stored line's stuffing dot
// removed first, as a reader of the store reads it; an IMAP-layout file
// ("imap") is read as it is. Line ends as LF, the trailing ones dropped.
constexpr char kBodyTextScript[] = R"PY(import email, email.policy, sys
data = open(sys.argv[1], "rb").read()
if sys.argv[2] == "spool":
    data = b"\r\n".join(l[1:] if l.startswith(b".") else l for l in data.split(b"\r\n"))
m = email.message_from_bytes(data, policy=email.policy.default)
body = m.get_body(("plain",))
text = body.get_content() if body is not None else ""
sys.stdout.write(text.replace("\r\n", "\n").rstrip("\n"))
)PY";

// Runs the program in argv[2:] with argv[1] on its standard input and
// prints its exit status, the most memory it held (ru_maxrss, KiB) and
// its output.
constexpr char kPeakMemoryScript[] = R"PY(import resource, subprocess, sys
p = subprocess.run(sys.argv[2:], input=sys.argv[1].encode(), stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
print(p.returncode, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss, p.stdout.decode().strip())
)PY";

// A small IMAP server: the scenario file (its first argument) names one
// folder, {"folder": NAME, "count": N, "users": {...}, "data": TEXT}; each
// message n is TEXT, or without it "Subject: m<n>", with UID n. It answers what a collection session asks,
// reading line by line (a client may send two commands in one write).
constexpr char kLongFolderIMAPScript[] = R"PY(
import json, os, socket, sys, threading
scenario_path, portfile, log_path = sys.argv[1], sys.argv[2], sys.argv[3]
def q(name):
    return '"' + name.replace("\\", "\\\\").replace('"', '\\"') + '"'
def serve(conn):
    sc = json.load(open(scenario_path))
    name, count = sc["folder"], sc["count"]
    conn.sendall(b"* OK ready\r\n")
    f = conn.makefile("rb")
    while True:
        raw = f.readline()
        if not raw:
            return
        line = raw.decode("latin-1").rstrip("\r\n")
        tag, _, rest = line.partition(" ")
        word = rest.split(" ")[0].upper()
        done = (tag + " OK done\r\n").encode()
        if word == "CAPABILITY":
            reply = b"* CAPABILITY IMAP4rev1\r\n" + done
        elif word in ("LOGIN", "EXPUNGE", "SUBSCRIBE", "STORE", "LSUB", "NOOP"):
            reply = done
        elif word == "LIST":
            reply = ("* LIST (\\HasNoChildren) \".\" " + q(name) + "\r\n").encode("latin-1") + done
        elif word == "SELECT":
            reply = ("* %d EXISTS\r\n" % count).encode() + (tag + " OK [READ-WRITE] done\r\n").encode()
        elif word == "FETCH":
            _, n, item = rest.split(" ", 2)
            n = int(n)
            if item.startswith("("):
                reply = ("* %d FETCH (UID %d FLAGS ())\r\n" % (n, n)).encode() + done
            else:
                data = sc["data"].encode("latin-1") if "data" in sc else ("From: a@b.test\r\nSubject: m%d\r\n\r\nbody\r\n" % n).encode()
                reply = ("* %d FETCH (BODY[] {%d}\r\n" % (n, len(data))).encode() + data + b")\r\n" + done
        elif word == "LOGOUT":
            conn.sendall(b"* BYE\r\n" + done)
            return
        else:
            reply = (tag + " BAD unknown\r\n").encode()
        conn.sendall(reply)
)PY";
const std::string kLongFolderIMAPServer = std::string(kLongFolderIMAPScript) + testsupport::kPeerServeLoop;

class DeliveryToolHostileCollection : public DeliveryToolTest {
protected:
  void SetUp() override {
    DeliveryToolTest::SetUp();
    fs::create_directories(InstallArg() + "/temp");  // a session never creates it
    fs::create_directories(InstallArg() + "/config/local.test");
    fs::create_directories(Mail());
  }
  std::string Mail() const { return InstallArg() + "/mail/"; }
  static size_t MessagesBelow(const std::string& folder) {
    return FilesBelow(folder, true).size();
  }
  std::string Temp() const { return InstallArg() + "/temp"; }

  // The arguments of one collection session (mode 0) of the account "joe"
  // at server (HOST:PORT) with extra (its "--set N=V" before the command).
  std::vector<std::string> SessionArgs(const std::string& protocol, const std::string& server,
                                       const std::vector<std::string>& extra) const {
    std::vector<std::string> args = {InstallArg(), "--set", "12=10", "--set", "23=" + Mail(),
                                     "--ra-set", "227=joe", "--password-stdin"};
    std::vector<std::string> rest = {"ra-session", protocol, server, "--mode", "0", "--security", "2"};
    for (size_t i = 0; i < extra.size(); ++i) {
      if (extra[i] == "--set" && i + 1 < extra.size()) {
        args.insert(args.end(), {extra[i], extra[i + 1]});
        ++i;
      } else {
        rest.push_back(extra[i]);
      }
    }
    args.insert(args.end(), rest.begin(), rest.end());
    return args;
  }
  testsupport::ToolResult Session(const std::string& protocol, const std::string& server,
                                  const std::vector<std::string>& extra) const {
    return testsupport::RunBuiltTool("tolvane-delivery", SessionArgs(protocol, server, extra), "secret12\n");
  }

  // The regular files below folder, sorted; with messagesOnly not the
  // folder's bookkeeping (its size file, its flags).
  static std::vector<std::string> FilesBelow(const std::string& folder, bool messagesOnly = false) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(folder, ec)) {
      const std::string name = e.path().filename().string();
      if (e.is_regular_file() && !(messagesOnly && (name == "size.dat" || name.rfind(".", 0) == 0 ||
                                                    name.find("flags") != std::string::npos)))
        out.push_back(e.path().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // Every file and folder below the installation, as paths below it
  // (folders end in "/"), without the message files of the folder below
  // the mail root named mailbox (their names are the session's own).
  std::vector<std::string> EntriesBesideMessages(const std::string& mailbox) const {
    const std::vector<std::string> messages = FilesBelow(Mail() + mailbox, true);
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(InstallArg(), ec)) {
      const std::string path = e.path().string();
      if (std::binary_search(messages.begin(), messages.end(), path)) continue;
      out.push_back(path.substr(InstallArg().size()) + (e.is_directory() && !e.is_symlink() ? "/" : ""));
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

// One suite a fault, so CI runs them side by side.
class DeliveryToolEarlyEndOfData : public DeliveryToolHostileCollection {};
class DeliveryToolLongFolderName : public DeliveryToolHostileCollection {};
class DeliveryToolKilledCollection : public DeliveryToolHostileCollection {};

// The text reader of the library (the one the filters read a stored
// message with), by tolvane-mailfmt: line ends as LF, the trailing ones
// dropped.
std::string LibraryBodyText(const std::string& file) {
  const testsupport::ToolResult r = testsupport::RunBuiltTool("tolvane-mailfmt", {"text", file});
  EXPECT_EQ(r.code, 0) << r.err;
  std::string text;
  for (size_t i = 0; i < r.out.size(); ++i)
    if (!(r.out[i] == '\r' && i + 1 < r.out.size() && r.out[i + 1] == '\n')) text += r.out[i];
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// Whether a stored spool-form file holds a line that is only "." before
// its end (where a reader of the store stops).
bool HoldsEarlyEnd(const std::string& data) {
  for (size_t start = 0; start < data.size();) {
    size_t lf = data.find('\n', start);
    const size_t end = lf == std::string::npos ? data.size() : lf;
    std::string line = data.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    start = end + 1;
    if (line == "." && start < data.size()) return true;
  }
  return false;
}

// A POP3 server answers RETR with an end-of-data line before its real one,
// all in one write. The stored message ends at the first: it holds no lone
// "." line before its end and nothing of what followed, and Python's email
// and the library's text reader read the same text of it, into a folder of
// either layout. What followed is the reply to the next command, which
// then fails: the session ends without QUIT, so the server deletes
// nothing.
TEST_F(DeliveryToolEarlyEndOfData, EndsTheMessage) {
  collectortest::TScriptedServer server("tolvane-pop3-early", testsupport::kScriptedPOP3Script);
  ASSERT_TRUE(server.up);
  const std::string head = "From: a@b.test\r\nTo: joe@remote.test\r\nSubject: early\r\n\r\n";
  struct Case {
    const char* name;
    std::string data;  // the message's data form, before the server's ".\r\n"
    bool imapLayout;
    std::string text;  // what both readers read of the stored message
  } cases[] = {
      {"in the body", head + "visible line\r\n.\r\nhidden line\r\n", false, "visible line"},
      {"as the first data line", ".\r\n" + head + "hidden line\r\n", false, ""},
      {"into an IMAP-layout folder", head + "visible line\r\n.\r\nhidden line\r\n", true, "visible line"},
  };
  int row = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // A target holding "\" is a folder below the mail root.
    const std::string folder = "early" + std::to_string(++row);
    server.Scenario(R"({"users": {"joe": "secret12"}, "messages": [)" + collectortest::JsonText(k.data) + "]}");
    const testsupport::ToolResult r =
        Session("pop3", "127.0.0.1:" + std::to_string(server.peer.Port()),
                {"--ra-set", "225=" + folder + "\\box", "--ra-set", std::string("245=") + (k.imapLayout ? "1" : "0")});
    EXPECT_EQ(r.code, 0) << r.err;
    const std::vector<std::string> stored = FilesBelow(Mail() + folder + "/box", true);
    ASSERT_EQ(stored.size(), 1u) << r.out << (stored.size() > 1 ? stored[0] + " " + stored[1] : "");
    const std::string data = testsupport::ReadWholeFile(stored[0]);
    EXPECT_EQ(data.find("hidden"), std::string::npos) << data;
    if (!k.imapLayout) {
      EXPECT_FALSE(HoldsEarlyEnd(data)) << data;
    }
    EXPECT_EQ(RunPython(kBodyTextScript, {stored[0], k.imapLayout ? "imap" : "spool"}), k.text) << data;
    EXPECT_EQ(LibraryBodyText(stored[0]), k.text) << data;
    // The next command got the hidden line as its reply: no QUIT, nothing
    // deleted.
    EXPECT_EQ(server.Commands().find("QUIT"), std::string::npos) << server.Commands();
  }
}

// An IMAP server's message (a literal, which is not dot-stuffed) holds
// lines that are only "." and ".."; kept in a folder of either layout, it
// is read whole by Python's email: the spool form stuffs them (and the
// library's text reader reads the same text of it), the IMAP layout keeps
// them as they came.
TEST_F(DeliveryToolEarlyEndOfData, KeepsAnIMAPMessagesDotLines) {
  collectortest::TScriptedServer server("tolvane-imap-dots", kLongFolderIMAPServer);
  ASSERT_TRUE(server.up);
  const std::string data = "From: a@b.test\r\nSubject: dots\r\n\r\n.\r\nfirst\r\n.\r\n..\r\n.x\r\nlast\r\n";
  server.Scenario(R"({"folder": "INBOX", "count": 1, "data": )" + collectortest::JsonText(data) + "}");
  int row = 0;
  for (const bool imapLayout : {false, true}) {
    SCOPED_TRACE(imapLayout ? "IMAP layout" : "spool form");
    const std::string folder = "dots" + std::to_string(++row);
    const testsupport::ToolResult r =
        Session("imap", "127.0.0.1:" + std::to_string(server.peer.Port()),
                {"--ra-set", "225=" + folder + "\\box", "--ra-set", std::string("245=") + (imapLayout ? "1" : "0")});
    EXPECT_EQ(r.code, 0) << r.err;
    const std::vector<std::string> stored = FilesBelow(Mail() + folder, true);
    ASSERT_EQ(stored.size(), 1u) << r.out;
    const std::string kept = testsupport::ReadWholeFile(stored[0]);
    EXPECT_EQ(RunPython(kBodyTextScript, {stored[0], imapLayout ? "imap" : "spool"}), ".\nfirst\n.\n..\n.x\nlast")
        << kept;
    if (imapLayout) {
      // The layout keeps the message as it came (the library reads such a
      // file as the IMAP server does, not through its spool-form reader).
      EXPECT_NE(kept.find("\r\n\r\n.\r\nfirst\r\n.\r\n..\r\n.x\r\nlast\r\n"), std::string::npos) << kept;
    } else {
      EXPECT_FALSE(HoldsEarlyEnd(kept)) << kept;
      EXPECT_EQ(LibraryBodyText(stored[0]), ".\nfirst\n.\n..\n.x\nlast") << kept;
    }
  }
}

// An IMAP server lists one folder whose name is 2 MiB of "F", with 20
// messages; the account leaves them on the server with a UIDL file. Each
// message's line in the file stays bounded, the name's size is logged
// once, and the next session, which fetches nothing, holds no more memory
// than the first. A file an older version wrote (each key the whole name)
// still names the messages: a session with it fetches nothing, reading it
// in bounded memory too.
TEST_F(DeliveryToolLongFolderName, KeepsTheUIDLFileBounded) {
#if defined(__SANITIZE_ADDRESS__)
  // The address sanitizer keeps freed blocks aside before reusing them, so
  // a session's peak there says nothing of what it holds at once; the
  // file's size is the bound checked in that build.
  constexpr bool kPeaksTell = false;
#else
  constexpr bool kPeaksTell = true;
#endif
  constexpr size_t kNameBytes = size_t(2) << 20;
  constexpr int kMessages = 20;
  collectortest::TScriptedServer server("tolvane-imap-long", kLongFolderIMAPServer);
  ASSERT_TRUE(server.up);
  const std::string name(kNameBytes, 'F');
  server.Scenario(R"({"folder": ")" + name + R"(", "count": )" + std::to_string(kMessages) + "}");
  // The IMAP log on (setting 271).
  const std::vector<std::string> extra = {"--set",    "271=3", "--ra-set", "225=long\\box", "--ra-set",
                                          "243=1",    "--ra-set", "244=local.test\\remote.long.dat"};
  std::vector<std::string> tool = {testsupport::BuildDir() + "/bin/tolvane-delivery"};
  const std::vector<std::string> args = SessionArgs("imap", "127.0.0.1:" + std::to_string(server.peer.Port()), extra);
  tool.insert(tool.end(), args.begin(), args.end());
  std::vector<std::string> wrapped = {"secret12\n"};
  wrapped.insert(wrapped.end(), tool.begin(), tool.end());
  // "status peak-KiB return=... downloaded=N bytes=..."
  auto run = [&](int64_t& peakKiB) {
    std::istringstream out(RunPython(kPeakMemoryScript, wrapped));
    int code = -1;
    out >> code >> peakKiB;
    std::string rest;
    std::getline(out, rest);
    EXPECT_EQ(code, 0) << rest;
    return rest;
  };
  int64_t firstPeak = 0;
  EXPECT_NE(run(firstPeak).find(" downloaded=" + std::to_string(kMessages) + " "), std::string::npos);
  std::string uidlFile;
  for (const auto& e : fs::recursive_directory_iterator(InstallArg()))
    if (e.path().filename() == "remote.long.dat") uidlFile = e.path().string();
  ASSERT_FALSE(uidlFile.empty());
  // A key is at most two words of 255 bytes and a "/"; with its date and
  // size a line stays under 600 bytes.
  EXPECT_LE(fs::file_size(uidlFile), uintmax_t(kMessages) * 600);
  EXPECT_EQ(MessagesBelow(Mail() + "long"), size_t(kMessages));

  int64_t secondPeak = 0;
  EXPECT_NE(run(secondPeak).find(" downloaded=0 "), std::string::npos);
  // The name itself is held a few times by every session; the file adds
  // next to nothing (an older version's whole file would add 40 MiB).
  if (kPeaksTell) {
    EXPECT_LE(secondPeak, firstPeak + 8 * 1024) << firstPeak;
  }

  // The file as an older version wrote it: each key the whole name.
  {
    std::ofstream old(uidlFile, std::ios::binary | std::ios::trunc);
    for (int n = 1; n <= kMessages; ++n) old << name << "/" << n << " 1234567 30\r\n";
  }
  int64_t oldFilePeak = 0;
  EXPECT_NE(run(oldFilePeak).find(" downloaded=0 "), std::string::npos);
  if (kPeaksTell) {
    EXPECT_LE(oldFilePeak, firstPeak + 8 * 1024) << firstPeak;
  }
  RecordProperty("peak_kib", std::to_string(firstPeak) + " " + std::to_string(secondPeak) + " " +
                                 std::to_string(oldFilePeak));
  EXPECT_EQ(MessagesBelow(Mail() + "long"), size_t(kMessages));

  // The name past the bound is logged once a session.
  size_t logged = 0;
  for (const std::string& file : FilesBelow(InstallArg())) {
    if (file.size() < 4 || file.compare(file.size() - 4, 4, ".log") != 0) continue;
    const std::string text = testsupport::ReadWholeFile(file);
    for (size_t at = 0; (at = text.find("is keyed by its digest", at)) != std::string::npos; ++at) ++logged;
  }
  EXPECT_EQ(logged, 3u);
}

// A collection killed at each of its file changes in turn (as kill -9 or
// a crash there would leave the disk), each followed by a whole session:
// after that session the installation holds no file or folder that a
// session that was never killed does not leave (a download, a copy of one,
// a session's folder, a lock file), beside the messages delivered.
TEST_F(DeliveryToolKilledCollection, LeavesNoFileAfterTheNextSession) {
  collectortest::TScriptedServer server("tolvane-pop3-kill", testsupport::kScriptedPOP3Script);
  ASSERT_TRUE(server.up);
  server.Scenario(R"({"users": {"joe": "secret12"}, "messages": [)" +
                  collectortest::JsonText("From: a@b.test\r\nSubject: k1\r\n\r\nbody\r\n") + "," +
                  collectortest::JsonText("From: a@b.test\r\nSubject: k2\r\n\r\nbody\r\n") + "]}");
  const std::string target = "127.0.0.1:" + std::to_string(server.peer.Port());
  const std::vector<std::string> extra = {"--ra-set", "225=kill\\box"};
  ASSERT_EQ(Session("pop3", target, extra).code, 0);
  const std::vector<std::string> clean = EntriesBesideMessages("kill/box");
  int killed = 0;
  for (int n = 1; n < 400; ++n) {
    testsupport::ToolResult r;
    {
      testsupport::ScopedEnv die("TOLVANE_DIE_AFTER_CHANGES", std::to_string(n));
      r = Session("pop3", target, extra);
    }
    if (r.code == 0) break;  // the session made fewer changes: all were tried
    ++killed;
    EXPECT_EQ(Session("pop3", target, extra).code, 0);
    const std::vector<std::string> now = EntriesBesideMessages("kill/box");
    std::vector<std::string> left;
    std::set_symmetric_difference(now.begin(), now.end(), clean.begin(), clean.end(), std::back_inserter(left));
    for (const std::string& entry : left) ADD_FAILURE() << "killed at change " << n << ": " << entry;
  }
  EXPECT_GT(killed, 2);
}

}  // namespace
