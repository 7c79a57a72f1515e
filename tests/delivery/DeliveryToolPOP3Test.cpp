// tolvane-delivery's POP3 session against Dovecot (one for the program,
// started on 127.0.0.1), with Python's poplib as the reference client:
// logins (USER/PASS, APOP, STLS, TLS from the connect), and a collection
// with the UIDL file, compared with what poplib reads of the same mailbox.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "delivery/DeliveryToolSupport.h"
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
  }

  std::string Pop3() const { return "127.0.0.1:" + std::to_string(g_dovecot->pop3Port()); }

  // ra-session with the user and settings given, the password on stdin.
  std::string Session(const std::string& user, const std::string& password, std::vector<std::string> extra,
                      const std::string& target = "") {
    std::vector<std::string> args = {"--set", "12=10", "--ra-set", "227=" + user, "--password-stdin", "ra-session", "pop3",
                                     target.empty() ? Pop3() : target};
    args.insert(args.end(), extra.begin(), extra.end());
    const testsupport::ToolResult r = testsupport::RunBuiltTool(
        "tolvane-delivery", [&] {
          std::vector<std::string> all = {InstallArg()};
          all.insert(all.end(), args.begin(), args.end());
          return all;
        }(),
        password + "\n");
    EXPECT_EQ(r.code, 0) << r.err;
    return WithoutLineEnd(r.out);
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

}  // namespace

