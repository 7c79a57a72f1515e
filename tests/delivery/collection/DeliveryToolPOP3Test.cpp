// tolvane-delivery's POP3 session against Dovecot (one for the program,
// started on 127.0.0.1), with Python's poplib as the reference client:
// logins (USER/PASS, APOP, STLS, TLS from the connect), a collection with
// the UIDL file, compared with what poplib reads of the same mailbox, and
// no message lost to a folder that cannot be written or to a kill.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "delivery/DeliveryToolSupport.h"
#include "delivery/collection/CollectorTestSupport.h"
#include "support/Dovecot.h"
#include "support/NetTestSupport.h"

namespace {

namespace fs = std::filesystem;
using deliverytest::DeliveryToolTest;
using deliverytest::RunPython;
using deliverytest::WithoutLineEnd;

testsupport::Dovecot* g_dovecot = nullptr;

// poplib's view of a mailbox: the uids, then the octets of each message
// as retrieved (lines joined by CR LF), as "uid size" lines.
constexpr char kPoplibScript[] = R"PY(import poplib, sys
port, user, password = int(sys.argv[1]), sys.argv[2], sys.argv[3]
p = poplib.POP3("127.0.0.1", port)
p.user(user)
p.pass_(password)
uids = [l.split()[1].decode() for l in p.uidl()[1]]
for i, uid in enumerate(uids):
    lines = p.retr(i + 1)[1]
    print(uid, len(b"\r\n".join(lines)))
p.quit()
)PY";

class DeliveryToolPOP3 : public DeliveryToolTest {
protected:
  static void SetUpTestSuite() { g_dovecot = &testsupport::ProgramDovecot(); }
  static void TearDownTestSuite() { g_dovecot = nullptr; }
  void SetUp() override {
    DeliveryToolTest::SetUp();
    ASSERT_TRUE(g_dovecot->ok()) << g_dovecot->error();
    // The tool verifies Dovecot's certificate as every TLS client does:
    // the test trusts it as its CA.
    trust_ = std::make_unique<testsupport::ScopedEnv>("TOLVANE_CA_FILE", g_dovecot->CertFile());
  }
  void TearDown() override {
    trust_.reset();
    DeliveryToolTest::TearDown();
  }
  std::unique_ptr<testsupport::ScopedEnv> trust_;

  std::string Pop3() const { return "127.0.0.1:" + std::to_string(g_dovecot->pop3Port()); }

  // The arguments of ra-session with the user and settings given, the
  // password on stdin; a "--set" of extra goes before the command.
  std::vector<std::string> SessionArgs(const std::string& user, const std::vector<std::string>& extra,
                                       const std::string& target = "") {
    std::vector<std::string> args = {InstallArg(), "--set", "12=10", "--ra-set", "227=" + user, "--password-stdin"};
    std::vector<std::string> rest = {"ra-session", "pop3", target.empty() ? Pop3() : target};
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
  std::string Session(const std::string& user, const std::string& password, std::vector<std::string> extra,
                      const std::string& target = "") {
    const testsupport::ToolResult r =
        testsupport::RunBuiltTool("tolvane-delivery", SessionArgs(user, extra, target), password + "\n");
    EXPECT_EQ(r.code, 0) << r.err;
    return WithoutLineEnd(r.out);
  }
  // The uids poplib finds in the mailbox.
  std::set<std::string> ServerUids(const std::string& user, const std::string& password) {
    std::set<std::string> uids;
    std::istringstream in(RunPython(kPoplibScript, {std::to_string(g_dovecot->pop3Port()), user, password}));
    for (std::string uid, size; in >> uid >> size;) uids.insert(uid);
    return uids;
  }
  // The Subject lines of the message files below folder, sorted.
  static std::vector<std::string> Subjects(const std::string& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(folder, ec)) {
      if (!e.is_regular_file()) continue;
      const std::string text = testsupport::ReadWholeFile(e.path().string());
      const size_t at = text.find("Subject: ");
      if (at != std::string::npos) out.push_back(text.substr(at, text.find("\r\n", at) - at));
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

// Check-mode logins, one row a way in.
TEST_F(DeliveryToolPOP3, CheckModeLogins) {
  const int closed = testsupport::FreePort();
  struct Case {
    const char* name;
    std::string user, password;
    std::vector<std::string> extra;
    std::string target;
    const char* expected;
  } cases[] = {
      {"USER/PASS after CAPA and STLS", "joe", "Pop-pw-7", {}, "", "return=1 login=1 downloaded=0 bytes=0"},
      {"no probe", "joe", "Pop-pw-7", {"--security", "2"}, "", "return=1 login=1 downloaded=0 bytes=0"},
      {"APOP", "joe", "Pop-pw-7", {"--ra-set", "242=1"}, "", "return=1 login=1 downloaded=0 bytes=0"},
      {"wrong password", "joe", "wrong", {}, "", "return=0 login=3 downloaded=0 bytes=0"},
      {"APOP, wrong password", "ann", "wrong", {"--ra-set", "242=1"}, "", "return=0 login=3 downloaded=0 bytes=0"},
      {"TLS from the connect on the plain port", "joe", "Pop-pw-7", {"--security", "1"}, "",
       "return=0 login=2 downloaded=0 bytes=0"},
      {"nobody listens", "joe", "Pop-pw-7", {}, "127.0.0.1:" + std::to_string(closed),
       "return=0 login=2 downloaded=0 bytes=0"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(Session(k.user, k.password, k.extra, k.target), k.expected);
  }
  // The probe found STLS and the login went over TLS.
  bool loginOverTLS = false;
  std::istringstream log(g_dovecot->Log());
  for (std::string line; std::getline(log, line);)
    if (line.find("Login: user=<joe>") != std::string::npos && line.find(", TLS") != std::string::npos)
      loginOverTLS = true;
  EXPECT_TRUE(loginOverTLS) << g_dovecot->Log();
}

// A collection leaving the messages on the server: the messages and bytes
// are those poplib reads, the UIDL file names the server's uids, and a
// second session fetches nothing new.
TEST_F(DeliveryToolPOP3, CollectionMatchesPoplib) {
  g_dovecot->ClearMailbox("ann");
  for (int i = 0; i < 3; ++i) {
    std::string body;
    for (int line = 0; line < 40 * (i + 1); ++line) body += "line " + std::to_string(line) + " of message\r\n";
    g_dovecot->AddMessage("ann", "From: a@b.test\r\nTo: ann@remote.test\r\nSubject: m" + std::to_string(i) +
                                     "\r\n\r\n" + body);
  }
  const std::string reference =
      RunPython(kPoplibScript, {std::to_string(g_dovecot->pop3Port()), "ann", "Ann-pw-9"});
  std::set<std::string> uids;
  int64_t bytes = 0;
  std::istringstream in(reference);
  for (std::string uid; in >> uid;) {
    int64_t size = 0;
    in >> size;
    uids.insert(uid);
    bytes += size;
  }
  ASSERT_EQ(uids.size(), 3u) << reference;
  fs::create_directories(InstallArg() + "/config/local.test");
  fs::create_directories(InstallArg() + "/temp");  // a session never creates it
  const std::vector<std::string> leave = {"--mode", "0", "--ra-set", "243=1", "--ra-set",
                                          "244=local.test\\remote.ann.dat", "--ra-set", "230=joe@local.test"};
  EXPECT_EQ(Session("ann", "Ann-pw-9", leave),
            "return=0 login=1 downloaded=3 bytes=" + std::to_string(bytes));
  std::string uidlFile;
  for (const auto& e : fs::recursive_directory_iterator(InstallArg()))
    if (e.path().filename() == "remote.ann.dat") uidlFile = e.path().string();
  ASSERT_FALSE(uidlFile.empty());
  std::istringstream stored(testsupport::ReadWholeFile(uidlFile));
  std::set<std::string> storedUids;
  for (std::string line; std::getline(stored, line);) storedUids.insert(line.substr(0, line.find(' ')));
  EXPECT_EQ(storedUids, uids);
  EXPECT_EQ(Session("ann", "Ann-pw-9", leave), "return=0 login=1 downloaded=0 bytes=0");
}

// A message that cannot be handed over stays on the server: with a file
// where the local folder should be (as a full disk or an I/O error would
// leave it) the session fetches the first message, deletes nothing and
// quits; poplib still finds both. Once the folder can be made, both land
// there and leave the server. Then, leaving the messages on the server, a
// session killed while its first message is in the pipeline: the next
// session still delivers both to joe, and the one after fetches nothing.
TEST_F(DeliveryToolPOP3, FailedHandOverAndKillLoseNothing) {
  AddJoe();
  g_dovecot->ClearMailbox("ann");
  auto fill = [] {
    for (const char* subject : {"s1", "s2"})
      g_dovecot->AddMessage("ann", std::string("From: a@b.test\r\nTo: ann@remote.test\r\nSubject: ") + subject +
                                       "\r\n\r\nbody\r\n");
  };
  fill();
  const std::set<std::string> uids = ServerUids("ann", "Ann-pw-9");
  ASSERT_EQ(uids.size(), 2u);
  const std::string mail = InstallArg() + "/mail/";
  fs::create_directories(mail);
  fs::create_directories(InstallArg() + "/temp");
  fs::create_directories(InstallArg() + "/config/local.test");
  std::ofstream(mail + "blocked") << "a file where the folder should be";
  const std::vector<std::string> toFolder = {"--set", "23=" + mail, "--mode", "0", "--ra-set", "225=blocked\\box"};
  EXPECT_EQ(Session("ann", "Ann-pw-9", toFolder).rfind("return=0 login=1 downloaded=1 ", 0), 0u);
  EXPECT_EQ(ServerUids("ann", "Ann-pw-9"), uids);
  fs::remove(mail + "blocked");
  EXPECT_EQ(Session("ann", "Ann-pw-9", toFolder).rfind("return=0 login=1 downloaded=2 ", 0), 0u);
  EXPECT_TRUE(ServerUids("ann", "Ann-pw-9").empty());
  EXPECT_EQ(Subjects(mail + "blocked/box"), (std::vector<std::string>{"Subject: s1", "Subject: s2"}));

  fill();
  const std::vector<std::string> leave = {"--set",    "23=" + mail, "--mode",   "0",
                                          "--ra-set", "243=1",      "--ra-set", "244=local.test\\remote.kill.dat",
                                          "--ra-set", "225=joe@local.test"};
  std::vector<std::string> stopped = SessionArgs("ann", leave);
  const std::string marker = InstallArg() + "/in-pipeline";
  stopped.insert(stopped.end(), {"--stop-in-pipeline", marker});
  ASSERT_TRUE(collectortest::KillToolInPipeline(stopped, "Ann-pw-9\n", marker));
  EXPECT_EQ(Session("ann", "Ann-pw-9", leave).rfind("return=0 login=1 downloaded=2 ", 0), 0u);
  EXPECT_EQ(Subjects(mail + "local.test"), (std::vector<std::string>{"Subject: s1", "Subject: s2"}));
  EXPECT_EQ(Session("ann", "Ann-pw-9", leave), "return=0 login=1 downloaded=0 bytes=0");
}

}  // namespace
