// tolvane-delivery's IMAP session against Dovecot (one for the program,
// started on 127.0.0.1), with Python's imaplib as the reference client:
// logins (LOGIN after STARTTLS, without the probe, quoted credentials,
// refusals), and a collection of folders whose keys, sizes, dates and
// flag-named files are compared with what imaplib reads of the same
// mailbox, then the marking and expunging by the delete policy; and no
// message lost to a folder that cannot be written or to a kill, in a
// folder whose name holds a blank.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/IMAPFolderUnit.h"
#include "delivery/DeliveryToolSupport.h"
#include "delivery/collection/CollectorTestSupport.h"
#include "foundation/FileUnit.h"
#include "platform/DateTime.h"
#include "support/Dovecot.h"
#include "support/NetTestSupport.h"

namespace {

namespace fs = std::filesystem;
using deliverytest::DeliveryToolTest;
using deliverytest::RunPython;
using deliverytest::WithoutLineEnd;

testsupport::Dovecot* g_imapDovecot = nullptr;

// imaplib: "fill" makes the folder INBOX.Sent and appends three messages
// with their dates and flags (then selects each folder, so no later
// session sees \Recent); "blank" makes the folder "INBOX.Sent Items" (when
// missing) and appends two messages with the subjects s1 and s2 there;
// "list" prints per message
// "FOLDER/UID SIZE Y M D h m s FLAGS..." (the folder with its delimiter as
// "\" and "%" and blanks as "%25" and "%20", the date as
// Internaldate2tuple reads it, \Recent left out).
constexpr char kImaplibScript[] = R"PY(import imaplib, os, re, sys, time
os.environ["TZ"] = "UTC"
time.tzset()
port, user, password, action = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
m = imaplib.IMAP4("127.0.0.1", port)
m.login(user, password)
if action == "fill":
    m.create("INBOX.Sent")
    body = lambda n, k: ("From: a@b.test\r\nTo: %s@remote.test\r\nSubject: m%d\r\n\r\n" % (user, n) +
                         "".join("line %d of message %d\r\n" % (i, n) for i in range(k))).encode()
    m.append("INBOX", r"(\Seen)", '"05-Jan-2026 07:08:10 +0000"', body(1, 30))
    m.append("INBOX", None, '"06-Feb-2025 23:59:58 +0000"', body(2, 3000))
    m.append("INBOX.Sent", r"(\Flagged \Answered)", '"31-Dec-2024 00:00:02 +0000"', body(3, 1))
    for folder in ("INBOX", "INBOX.Sent"):
        m.select(folder)
        m.close()
elif action == "blank":
    m.create('"INBOX.Sent Items"')
    for subject in ("s1", "s2"):
        m.append('"INBOX.Sent Items"', None, None,
                 ("From: a@b.test\r\nTo: %s@remote.test\r\nSubject: %s\r\n\r\nbody\r\n" % (user, subject)).encode())
    m.select('"INBOX.Sent Items"')
    m.close()
else:
    for entry in m.list()[1]:
        match = re.match(rb'\((.*?)\) "(.*)" "?(.*?)"?$', entry)
        delim, name = match.group(2).decode(), match.group(3).decode()
        typ, count = m.select('"%s"' % name, readonly=True)
        if typ != "OK" or int(count[0]) == 0:
            continue
        typ, data = m.fetch("1:*", "(UID RFC822.SIZE INTERNALDATE FLAGS)")
        for item in data:
            if not item:
                continue
            uid = re.search(rb"UID (\d+)", item).group(1).decode()
            size = re.search(rb"RFC822.SIZE (\d+)", item).group(1).decode()
            flags = [f.decode() for f in imaplib.ParseFlags(item) if f != b"\\Recent"]
            t = imaplib.Internaldate2tuple(item)
            folder = name.replace(delim, "\\").replace("%", "%25").replace(" ", "%20")
            print(folder + "/" + uid, size, *t[:6], *flags)
m.logout()
)PY";

class DeliveryToolIMAPSession : public DeliveryToolTest {
protected:
  static void SetUpTestSuite() {
    g_imapDovecot = new testsupport::Dovecot({{"joe", "Imap-pw-7"}, {"ann", "Ann-pw-9"}, {"amy", "Q\"t\\x-1"}});
  }
  static void TearDownTestSuite() {
    delete g_imapDovecot;
    g_imapDovecot = nullptr;
  }
  void SetUp() override {
    DeliveryToolTest::SetUp();
    ASSERT_TRUE(g_imapDovecot->ok()) << g_imapDovecot->error();
    // The tool verifies Dovecot's certificate as every TLS client does:
    // the test trusts it as its CA.
    trust_ = std::make_unique<testsupport::ScopedEnv>("TOLVANE_CA_FILE", g_imapDovecot->CertFile());
  }
  void TearDown() override {
    trust_.reset();
    DeliveryToolTest::TearDown();
  }
  std::unique_ptr<testsupport::ScopedEnv> trust_;

  std::string Imap() const { return "127.0.0.1:" + std::to_string(g_imapDovecot->imapPort()); }

  // The arguments of ra-session imap with the user and settings given, the
  // password on stdin; a "--set" of extra goes before the command.
  std::vector<std::string> SessionArgs(const std::string& user, const std::vector<std::string>& extra,
                                       const std::string& target = "") {
    std::vector<std::string> all = {InstallArg(), "--set", "12=10", "--ra-set", "227=" + user, "--password-stdin"};
    std::vector<std::string> rest = {"ra-session", "imap", target.empty() ? Imap() : target};
    for (size_t i = 0; i < extra.size(); ++i) {
      if (extra[i] == "--set" && i + 1 < extra.size()) {
        all.insert(all.end(), {extra[i], extra[i + 1]});
        ++i;
      } else {
        rest.push_back(extra[i]);
      }
    }
    all.insert(all.end(), rest.begin(), rest.end());
    return all;
  }
  std::string Session(const std::string& user, const std::string& password, std::vector<std::string> extra,
                      const std::string& target = "") {
    const testsupport::ToolResult r =
        testsupport::RunBuiltTool("tolvane-delivery", SessionArgs(user, extra, target), password + "\n");
    EXPECT_EQ(r.code, 0) << r.err;
    return WithoutLineEnd(r.out);
  }

  struct TReference {
    std::string key;
    int64_t size = 0;
    std::vector<int> date;  // Y M D h m s
    std::vector<std::string> flags;
  };
  std::map<std::string, TReference> Imaplib(const std::string& user, const std::string& password) {
    std::map<std::string, TReference> out;
    std::istringstream in(
        RunPython(kImaplibScript, {std::to_string(g_imapDovecot->imapPort()), user, password, "list"}));
    for (std::string line; std::getline(in, line);) {
      std::istringstream words(line);
      TReference r;
      words >> r.key >> r.size;
      r.date.resize(6);
      for (int& v : r.date) words >> v;
      for (std::string f; words >> f;) r.flags.push_back(f);
      out[r.key] = r;
    }
    return out;
  }
};

// Check-mode logins, one row a way in.
TEST_F(DeliveryToolIMAPSession, CheckModeLogins) {
  const int closed = testsupport::FreePort();
  struct Case {
    const char* name;
    std::string user, password;
    std::vector<std::string> extra;
    std::string target;
    const char* expected;
  } cases[] = {
      {"LOGIN after CAPABILITY and STARTTLS", "joe", "Imap-pw-7", {}, "", "return=1 login=1 downloaded=0 bytes=0"},
      {"no probe", "joe", "Imap-pw-7", {"--security", "2"}, "", "return=1 login=1 downloaded=0 bytes=0"},
      {"a password with a quote and a backslash", "amy", "Q\"t\\x-1", {}, "", "return=1 login=1 downloaded=0 bytes=0"},
      {"wrong password", "joe", "wrong", {}, "", "return=0 login=3 downloaded=0 bytes=0"},
      {"TLS from the connect on the plain port", "joe", "Imap-pw-7", {"--security", "1"}, "",
       "return=0 login=2 downloaded=0 bytes=0"},
      {"nobody listens", "joe", "Imap-pw-7", {}, "127.0.0.1:" + std::to_string(closed),
       "return=0 login=2 downloaded=0 bytes=0"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(Session(k.user, k.password, k.extra, k.target), k.expected);
  }
  // The probe found STARTTLS and the login went over TLS.
  bool loginOverTLS = false;
  std::istringstream log(g_imapDovecot->Log());
  for (std::string line; std::getline(log, line);)
    if (line.find("imap-login: Info: Login: user=<joe>") != std::string::npos && line.find(", TLS") != std::string::npos)
      loginOverTLS = true;
  EXPECT_TRUE(loginOverTLS) << g_imapDovecot->Log();
}

// A collection into a local folder leaving the messages on the server:
// count and bytes are imaplib's, the UIDL file holds folder/uid keys
// (delimiter "\") dated by INTERNALDATE, each file lies in its folder's
// local form, is named by its flags and carries the date; a second
// session fetches nothing new. Without leave-on-server the known messages
// are marked and expunged: imaplib then finds the folders empty.
TEST_F(DeliveryToolIMAPSession, CollectionMatchesImaplib) {
  g_imapDovecot->ClearMailbox("ann");
  RunPython(kImaplibScript, {std::to_string(g_imapDovecot->imapPort()), "ann", "Ann-pw-9", "fill"});
  const std::map<std::string, TReference> reference = Imaplib("ann", "Ann-pw-9");
  ASSERT_EQ(reference.size(), 3u);
  int64_t bytes = 0;
  for (const auto& [key, r] : reference) bytes += r.size;
  fs::create_directories(InstallArg() + "/config/local.test");
  fs::create_directories(InstallArg() + "/temp");
  const std::vector<std::string> leave = {"--mode",   "0",     "--ra-set", "243=1", "--ra-set",
                                          "244=local.test\\remote.ann.dat", "--ra-set", "245=1",
                                          "--ra-set", "225=collect\\ann"};
  EXPECT_EQ(Session("ann", "Ann-pw-9", leave), "return=0 login=1 downloaded=3 bytes=" + std::to_string(bytes));

  std::string uidlFile;
  std::map<std::string, fs::path> files;  // by the folder's path under "ann"
  for (const auto& e : fs::recursive_directory_iterator(InstallArg())) {
    if (e.path().filename() == "remote.ann.dat") uidlFile = e.path().string();
    if (e.path().extension() == ".imap") {
      const std::string rel = fs::relative(e.path().parent_path(), e.path().string().substr(0, e.path().string().find("/ann/") + 4)).string();
      files[rel + "/" + std::to_string(fs::file_size(e.path()))] = e.path();
    }
  }
  ASSERT_FALSE(uidlFile.empty());
  std::istringstream stored(testsupport::ReadWholeFile(uidlFile));
  std::set<std::string> keys;
  for (std::string line; std::getline(stored, line);) {
    std::istringstream words(line);
    std::string key;
    uint32_t dos = 0;
    words >> key >> dos;
    keys.insert(key);
    ASSERT_TRUE(reference.count(key)) << key;
    const TReference& r = reference.at(key);
    const platform::DateParts p = platform::DecodeDateTime(*platform::DosToDateTime(platform::TDosDateTime(dos)));
    EXPECT_EQ(std::vector<int>({p.year, p.month, p.day, p.hour, p.minute, p.second}), r.date) << key;
    // The file: in the folder's local form, named by the flags.
    std::string folder = key.substr(0, key.find('/'));
    std::replace(folder.begin(), folder.end(), '\\', '/');
    const auto file = files.find(folder + "/" + std::to_string(r.size));
    ASSERT_NE(file, files.end()) << key;
    std::string flags;
    for (const std::string& f : r.flags) flags += (flags.empty() ? "" : " ") + f;
    const uint32_t bits = ParseIMAPFlags(flags);
    char ending[32];
    std::snprintf(ending, sizeof ending, bits ? "-%08X.imap" : ".imap", bits);
    const std::string name = file->second.filename().string();
    EXPECT_EQ(name.substr(name.size() - std::strlen(ending)), ending) << name;
    if (!bits) {
      EXPECT_EQ(name.find('-'), std::string::npos) << name;
    }
    EXPECT_EQ(GetFileDateByName(file->second.string(), false), platform::TDosDateTime(dos)) << name;
  }
  EXPECT_EQ(keys.size(), reference.size());
  EXPECT_EQ(Session("ann", "Ann-pw-9", leave), "return=0 login=1 downloaded=0 bytes=0");

  // The UIDL file without leave-on-server: nothing new, all marked.
  std::vector<std::string> clear = leave;
  clear[3] = "243=0";
  EXPECT_EQ(Session("ann", "Ann-pw-9", clear), "return=0 login=1 downloaded=0 bytes=0");
  EXPECT_TRUE(Imaplib("ann", "Ann-pw-9").empty());
}

// A message that cannot be handed over stays on the server, unmarked:
// with a file where the local folder should be (as a full disk or an I/O
// error would leave it) the session fetches the first message of
// "INBOX.Sent Items" and marks nothing; imaplib still finds both, without
// \Deleted. Once the folder can be made, both land in the folder's local
// form and are expunged. Then, leaving the messages on the server, a
// session killed while the first of two INBOX messages is in the
// pipeline: the next session still delivers them, and two more of the
// folder with the blank, to joe, keyed as imaplib lists them, and the one
// after, reading those keys, fetches nothing.
TEST_F(DeliveryToolIMAPSession, FailedHandOverAndKillLoseNothing) {
  AddJoe();
  g_imapDovecot->ClearMailbox("ann");
  const std::vector<std::string> fill = {std::to_string(g_imapDovecot->imapPort()), "ann", "Ann-pw-9", "blank"};
  RunPython(kImaplibScript, fill);
  const std::string mail = InstallArg() + "/mail/";
  fs::create_directories(mail);
  fs::create_directories(InstallArg() + "/temp");
  fs::create_directories(InstallArg() + "/config/local.test");
  std::ofstream(mail + "blocked") << "a file where the folder should be";
  const std::vector<std::string> toFolder = {"--set",    "23=" + mail, "--mode",   "0",
                                             "--ra-set", "245=1",      "--ra-set", "225=blocked\\box"};
  EXPECT_EQ(Session("ann", "Ann-pw-9", toFolder).rfind("return=0 login=1 downloaded=1 ", 0), 0u);
  const std::map<std::string, TReference> kept = Imaplib("ann", "Ann-pw-9");
  EXPECT_EQ(kept.size(), 2u);
  for (const auto& [key, r] : kept)
    EXPECT_EQ(std::count(r.flags.begin(), r.flags.end(), "\\Deleted"), 0) << key;
  fs::remove(mail + "blocked");
  EXPECT_EQ(Session("ann", "Ann-pw-9", toFolder).rfind("return=0 login=1 downloaded=2 ", 0), 0u);
  EXPECT_TRUE(Imaplib("ann", "Ann-pw-9").empty());
  size_t inFolder = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(mail + "blocked/box/INBOX/Sent Items", ec))
    inFolder += e.path().extension() == ".imap";
  EXPECT_EQ(inFolder, 2u);

  for (const char* subject : {"s3", "s4"})
    g_imapDovecot->AddMessage("ann", std::string("From: a@b.test\r\nTo: ann@remote.test\r\nSubject: ") + subject +
                                         "\r\n\r\nbody\r\n");
  const std::vector<std::string> leave = {"--set",    "23=" + mail, "--mode",   "0",
                                          "--ra-set", "243=1",      "--ra-set", "244=local.test\\remote.kill.dat",
                                          "--ra-set", "245=1",      "--ra-set", "225=joe@local.test"};
  std::vector<std::string> stopped = SessionArgs("ann", leave);
  const std::string marker = InstallArg() + "/in-pipeline";
  stopped.insert(stopped.end(), {"--stop-in-pipeline", marker});
  ASSERT_TRUE(collectortest::KillToolInPipeline(stopped, "Ann-pw-9\n", marker));
  RunPython(kImaplibScript, fill);
  EXPECT_EQ(Session("ann", "Ann-pw-9", leave).rfind("return=0 login=1 downloaded=4 ", 0), 0u);
  // The keys are the messages imaplib lists, whole.
  std::set<std::string> keys, expected;
  std::istringstream stored(testsupport::ReadWholeFile(InstallArg() + "/config/local.test/remote.kill.dat"));
  for (std::string line; std::getline(stored, line);) keys.insert(line.substr(0, line.find(' ')));
  for (const auto& [key, r] : Imaplib("ann", "Ann-pw-9")) expected.insert(key);
  EXPECT_EQ(expected.size(), 4u);
  EXPECT_EQ(keys, expected);
  std::vector<std::string> subjects;
  for (const auto& e : fs::recursive_directory_iterator(mail + "local.test", ec)) {
    if (!e.is_regular_file()) continue;
    const std::string text = testsupport::ReadWholeFile(e.path().string());
    const size_t at = text.find("Subject: ");
    if (at != std::string::npos) subjects.push_back(text.substr(at, text.find("\r\n", at) - at));
  }
  std::sort(subjects.begin(), subjects.end());
  EXPECT_EQ(subjects, (std::vector<std::string>{"Subject: s1", "Subject: s2", "Subject: s3", "Subject: s4"}));
  EXPECT_EQ(Session("ann", "Ann-pw-9", leave), "return=0 login=1 downloaded=0 bytes=0");
}

}  // namespace
