#include <gtest/gtest.h>

#include "core/AccountAuth.h"
#include "core/CommandUnit.h"
#include "core/LDAPUnit.h"
#include "core/StructureUnit.h"
#include "platform/Library.h"
#include "platform/Process.h"
#include "foundation/Base64.h"
#include "support/NetTestSupport.h"
#include "support/TestSupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

namespace {

constexpr const char* kSlapd = "/usr/sbin/slapd";
constexpr const char* kSlapadd = "/usr/sbin/slapadd";
constexpr const char* kSuffix = "dc=example,dc=com";
constexpr const char* kUserDN = "uid=alice,dc=example,dc=com";
constexpr const char* kUserPassword = "Wonder-land 42";
constexpr const char* kAdminDN = "cn=admin,dc=example,dc=com";
constexpr const char* kAdminPassword = "admin-secret";



// Makes the LDAP library look uninstalled while alive, and loads it afresh
// afterwards.
class LibraryMissing {
public:
  LibraryMissing() {
    platform::SetLibraryMissingForTest("libldap.dll", true);
    ResetLDAPLibraryForTest();
  }
  ~LibraryMissing() {
    platform::SetLibraryMissingForTest("libldap.dll", false);
    ResetLDAPLibraryForTest();
  }
};

}  // namespace

TEST(LDAPUnit, ParseLDAPURL) {
  struct Case {
    const char* server;
    const char* host;
    int32_t port;
    bool ssl;
  } cases[] = {
      {"ldaps://host", "host", 636, true},
      {"host:1234", "host:1234", 389, false},
      {"ldap://host", "host", 389, false},
      {"ldaps://host:1234", "host:1234", 636, true},  // the port stays in the host text
      {"LDAPS://Host", "Host", 636, true},            // the scheme in any case
      {"http://host", "host", 389, false},            // any other scheme: plain
      {"host", "host", 389, false},
      {"ldaps:/host", "ldaps:/host", 389, false},  // no "://": all host text
      {"ldaps://", "", 636, true},
      {"", "", 389, false},
  };
  for (const auto& c : cases) {
    int32_t port = -1;
    bool ssl = !c.ssl;
    std::string host = "stale";
    ParseLDAPURL(c.server, port, ssl, host);
    EXPECT_EQ(host, c.host) << c.server;
    EXPECT_EQ(port, c.port) << c.server;
    EXPECT_EQ(ssl, c.ssl) << c.server;
  }
}

TEST(LDAPUnit, LoadsOpenLDAPAndFindsItsEntryPoints) {
  ASSERT_TRUE(LoadLDAPLibrary());
  EXPECT_TRUE(LoadLDAPLibrary());  // already loaded
  for (int i = 0; i < int(LDAPEntry::Count); ++i) {
    auto entry = LDAPEntry(i);
    // OpenLDAP has no ldap_sslinit; ber_free comes from liblber.
    if (entry == LDAPEntry::SslInit)
      EXPECT_EQ(LDAPEntryPoint(entry), nullptr);
    else
      EXPECT_NE(LDAPEntryPoint(entry), nullptr) << LDAPEntryName(entry);
  }
  EXPECT_EQ(LDAPEntryName(LDAPEntry::BindS), "ldap_bind_s");
  EXPECT_EQ(LDAPEntryPoint(LDAPEntry::Count), nullptr);
  EXPECT_EQ(LDAPEntryName(LDAPEntry::Count), "");
}

TEST(LDAPUnit, ConcurrentFirstLoadsAgree) {
  ResetLDAPLibraryForTest();
  std::vector<std::thread> threads;
  std::vector<void*> binds(8, nullptr);
  std::vector<int> loaded(8, 0);
  for (size_t i = 0; i < binds.size(); ++i)
    threads.emplace_back([&, i] {
      loaded[i] = LoadLDAPLibrary() ? 1 : 0;
      binds[i] = LDAPEntryPoint(LDAPEntry::BindS);
    });
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < binds.size(); ++i) {
    EXPECT_EQ(loaded[i], 1);
    EXPECT_NE(binds[i], nullptr);
    EXPECT_EQ(binds[i], binds[0]);
  }
}

TEST(LDAPUnit, MissingLibraryGivesNoSession) {
  {
    LibraryMissing missing;
    EXPECT_FALSE(LoadLDAPLibrary());
    EXPECT_EQ(LDAPEntryPoint(LDAPEntry::BindS), nullptr);
    EXPECT_EQ(OpenLDAPConnection("127.0.0.1", 389, false), nullptr);
    EXPECT_EQ(OpenLDAPConnection("127.0.0.1", 636, true), nullptr);
  }
  EXPECT_TRUE(LoadLDAPLibrary());
}

TEST(LDAPUnit, BadArgumentsAreRefusedWithoutASession) {
  ASSERT_TRUE(LoadLDAPLibrary());
  EXPECT_EQ(OpenLDAPConnection("", 389, false), nullptr);
  EXPECT_EQ(OpenLDAPConnection(std::string("127.0.0.1\0evil", 14), 389, false), nullptr);
  EXPECT_EQ(OpenLDAPConnection("127.0.0.1", -1, false), nullptr);
  EXPECT_EQ(OpenLDAPConnection("127.0.0.1", 65536, true), nullptr);
  EXPECT_EQ(LDAPSimpleBind(nullptr, kUserDN, kUserPassword), kLDAPParamError);
  CloseLDAPConnection(nullptr);  // ignored
}

// A private slapd on a free loopback port, with the suffix entry and one
// user loaded before it starts; shared by the suite and killed at its end.
class LDAPServerTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    skipReason_.clear();
    startError_.clear();
    if (access(kSlapd, X_OK) != 0 || access(kSlapadd, X_OK) != 0) {
      skipReason_ = "slapd is not installed (scripts/deps.sh installs the Debian packages slapd and ldap-utils)";
      return;
    }
    // The client library must not read the machine's or the user's LDAP
    // configuration (ldap.conf, .ldaprc).
    setenv("LDAPNOINIT", "1", 1);
    dir_ = std::make_unique<testsupport::TempDir>("tolvane-slapd");
    if (dir_->path().empty()) {
      startError_ = "no temporary folder";
      return;
    }
    std::filesystem::create_directories(dir_->Lx("db"));
    // "allow bind_anon_dn" makes this server accept a name with an empty
    // password as an anonymous bind, as many directories do.
    dir_->Put("slapd.conf", "include /etc/ldap/schema/core.schema\n"
                            "include /etc/ldap/schema/cosine.schema\n"
                            "include /etc/ldap/schema/inetorgperson.schema\n"
                            "allow bind_anon_dn\n"
                            "modulepath /usr/lib/ldap\n"
                            "moduleload back_mdb\n"
                            "pidfile " + dir_->Lx("slapd.pid") + "\n"
                            "database mdb\n"
                            "maxsize 16777216\n"
                            "suffix \"" + std::string(kSuffix) + "\"\n"
                            "rootdn \"" + std::string(kAdminDN) + "\"\n"
                            "rootpw " + std::string(kAdminPassword) + "\n"
                            "directory " + dir_->Lx("db") + "\n");
    dir_->Put("data.ldif", "dn: " + std::string(kSuffix) + "\n"
                           "objectClass: dcObject\nobjectClass: organization\n"
                           "o: Example\ndc: example\n\n"
                           "dn: " + std::string(kUserDN) + "\n"
                           "objectClass: inetOrgPerson\n"
                           "uid: alice\ncn: Alice Example\nsn: Example\n"
                           "userPassword: " + std::string(kUserPassword) + "\n");
    std::string output;
    int rc = testsupport::RunProgram({kSlapadd, "-f", dir_->Lx("slapd.conf"), "-l", dir_->Lx("data.ldif")}, output,
                                     30000);
    if (rc != 0) {
      startError_ = "slapadd failed (" + std::to_string(rc) + "): " + output;
      return;
    }
    // A port found free may be taken before slapd binds it: try a few.
    for (int attempt = 0; attempt < 3 && port_ <= 0; ++attempt) {
      int port = testsupport::FreePort();
      if (port <= 0) continue;
      auto child = std::make_unique<platform::ChildProcess>();
      platform::ProcessOptions options;
      options.argv = {kSlapd, "-f", dir_->Lx("slapd.conf"), "-h", "ldap://127.0.0.1:" + std::to_string(port) + "/",
                      "-d", "0"};
      int log = open(dir_->Lx("slapd.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      options.stdOut = platform::kStdNull;
      options.stdErr = log >= 0 ? log : platform::kStdNull;
      bool started = child->Start(options);
      if (log >= 0) close(log);
      if (!started) {
        startError_ = "slapd did not start: " + child->Error();
        return;
      }
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (std::chrono::steady_clock::now() < deadline && child->Running()) {
        if (testsupport::AcceptsConnections(port)) {
          port_ = port;
          slapd_ = std::move(child);
          break;
        }
        int exitCode = 0;
        if (child->Wait(50, exitCode)) break;  // ended: try another port
      }
    }
    if (port_ <= 0)
      startError_ = "slapd did not accept connections on a loopback port: " +
                    testsupport::ReadWholeFile(dir_->Lx("slapd.log"));
  }

  static void TearDownTestSuite() {
    if (slapd_) slapd_->Kill();
    slapd_.reset();
    dir_.reset();
    port_ = 0;
  }

  void SetUp() override {
    if (!skipReason_.empty()) GTEST_SKIP() << skipReason_;
    ASSERT_TRUE(startError_.empty()) << startError_;
    ASSERT_TRUE(LoadLDAPLibrary());
  }

  // Opens a session, binds and unbinds: the bind's result code, or -1000
  // when no session opened.
  static int32_t BindOnce(const std::string& host, int32_t port, bool ssl, const std::string& dn,
                          const std::string& password) {
    LDAPSession session = OpenLDAPConnection(host, port, ssl);
    if (!session) return -1000;
    int32_t rc = LDAPSimpleBind(session, dn, password);
    CloseLDAPConnection(session);
    return rc;
  }

  static std::string Url() { return "ldap://127.0.0.1:" + std::to_string(port_); }

  // ldapsearch -LLL of one entry (anonymous, unwrapped); "" when missing.
  static std::string Search(const std::string& dn) {
    std::string output;
    int rc = testsupport::RunProgram({"/usr/bin/ldapsearch", "-LLL", "-x", "-o", "ldif-wrap=no", "-H", Url(), "-s",
                                      "base", "-b", dn},
                                     output, 20000);
    return rc == 0 ? output : "";
  }

  // Runs ldapadd or ldapmodify as the administrator (password from a file)
  // on an LDIF text; the tool's exit code (the LDAP result).
  static int RunLdapTool(const char* tool, const std::string& ldif, std::string* output = nullptr) {
    dir_->Put("admin.pw", kAdminPassword);
    dir_->Put("change.ldif", ldif);
    std::string out;
    int rc = testsupport::RunProgram({tool, "-x", "-H", Url(), "-D", kAdminDN, "-y", dir_->Lx("admin.pw"), "-f",
                                      dir_->Lx("change.ldif")},
                                     out, 20000);
    if (output) *output = out;
    return rc;
  }

  // A session bound as the administrator; null on failure.
  static LDAPSession AdminSession() {
    LDAPSession session = OpenLDAPConnection("127.0.0.1", port_, false);
    if (session && LDAPSimpleBind(session, kAdminDN, kAdminPassword) != kLDAPSuccess) {
      CloseLDAPConnection(session);
      return nullptr;
    }
    return session;
  }

  static inline std::unique_ptr<testsupport::TempDir> dir_;
  static inline std::unique_ptr<platform::ChildProcess> slapd_;
  static inline int port_ = 0;
  static inline std::string skipReason_;
  static inline std::string startError_;
};

TEST_F(LDAPServerTest, SimpleBindChecksThePassword) {
  // The two forms callers pass: a bare address with the port apart, and a
  // host text carrying the port beside the default port.
  const std::string hostAlone = "127.0.0.1";
  const std::string hostWithPort = "127.0.0.1:" + std::to_string(port_);
  struct Case {
    const char* dn;
    std::string password;
    int32_t expected;
  } cases[] = {
      {kUserDN, kUserPassword, kLDAPSuccess},
      {kAdminDN, kAdminPassword, kLDAPSuccess},  // rootdn with rootpw
      {kUserDN, "wonder-land 42", kLDAPInvalidCredentials},
      {kUserDN, std::string(kUserPassword) + " ", kLDAPInvalidCredentials},
      {"uid=nobody,dc=example,dc=com", kUserPassword, kLDAPInvalidCredentials},
      {kAdminDN, kUserPassword, kLDAPInvalidCredentials},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BindOnce(hostAlone, port_, false, c.dn, c.password), c.expected) << c.dn << " / " << c.password;
    EXPECT_EQ(BindOnce(hostWithPort, kLDAPPort, false, c.dn, c.password), c.expected) << c.dn << " / " << c.password;
  }
}

TEST_F(LDAPServerTest, EmptyOrTruncatedPasswordNeverBinds) {
  // This server lets an empty password through as an anonymous bind; the
  // wrapper refuses it first, and a NUL would cut the password short.
  LDAPSession session = OpenLDAPConnection("127.0.0.1", port_, false);
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(LDAPSimpleBind(session, kUserDN, ""), kLDAPInvalidCredentials);
  EXPECT_EQ(LDAPSimpleBind(session, kAdminDN, ""), kLDAPInvalidCredentials);
  EXPECT_EQ(LDAPSimpleBind(session, "", ""), kLDAPInvalidCredentials);
  EXPECT_EQ(LDAPSimpleBind(session, kUserDN, std::string("\0x", 2)), kLDAPParamError);
  EXPECT_EQ(LDAPSimpleBind(session, std::string(kUserDN) + '\0', kUserPassword), kLDAPParamError);
  // The same session still binds with the right password afterwards.
  EXPECT_EQ(LDAPSimpleBind(session, kUserDN, kUserPassword), kLDAPSuccess);
  // What the wrapper guards against: the library's own bind succeeds.
  using BindS = int (*)(void*, const char*, const char*, int);
  auto rawBind = reinterpret_cast<BindS>(LDAPEntryPoint(LDAPEntry::BindS));
  ASSERT_NE(rawBind, nullptr);
  EXPECT_EQ(rawBind(session, kUserDN, "", 128), kLDAPSuccess);
  CloseLDAPConnection(session);
}

TEST_F(LDAPServerTest, UnreachableServerFailsTheBind) {
  int closedPort = testsupport::FreePort();
  ASSERT_GT(closedPort, 0);
  int32_t rc = BindOnce("127.0.0.1", closedPort, false, kUserDN, kUserPassword);
  EXPECT_NE(rc, -1000) << "a plain session opens without contacting the server";
  EXPECT_NE(rc, kLDAPSuccess);
  rc = BindOnce("127.0.0.1:" + std::to_string(closedPort), kLDAPPort, false, kUserDN, kUserPassword);
  EXPECT_NE(rc, kLDAPSuccess);
}

TEST_F(LDAPServerTest, SslSessionToAPlainServerNeverBinds) {
  // slapd listens without TLS: the handshake fails, so either no session
  // opens or its bind fails.
  for (const auto& [host, port] : std::vector<std::pair<std::string, int32_t>>{
           {"127.0.0.1", port_}, {"127.0.0.1:" + std::to_string(port_), kLDAPSPort}}) {
    int32_t rc = BindOnce(host, port, true, kUserDN, kUserPassword);
    EXPECT_NE(rc, kLDAPSuccess) << host;
  }
}

// The LDAP logon of an account: each "|" item of its authority text names a
// server and a bind name, tried in turn.
TEST_F(LDAPServerTest, AccountLogonBindsWithTheAuthorityItems) {
  const std::string server = "127.0.0.1:" + std::to_string(port_);
  const std::string closed = "127.0.0.1:" + std::to_string(port_ == 65535 ? 1 : port_ + 1);
  TUserSettings account;
  TUserSettings::kType.Set(account.bytes, kAccountUser);
  TUserSettings::kAliases.Set(account.bytes, "alice");
  TUserSettings::User::kAuthMode.Set(account.bytes, kAuthModeLDAP);
  const struct Case {
    std::string authority, password;
    bool accepted;
  } cases[] = {
      {server + ";" + kUserDN, kUserPassword, true},
      {"ldap://" + server + ";" + kUserDN, kUserPassword, true},
      {server + ";" + kUserDN, "wonder-land 42", false},
      {server + ";" + kUserDN, "", false},
      {closed + ";" + kUserDN + "|" + server + ";" + kUserDN, kUserPassword, true},
      {server + ";", kUserPassword, false},  // bind name alice@example.com: not a name this directory has
      {"ldaps://" + server + ";" + kUserDN, kUserPassword, false},
  };
  for (const Case& c : cases) {
    TUserSettings::User::kExternalAuth.Set(account.bytes, c.authority);
    EXPECT_EQ(CheckExternalLogon(account.bytes, c.password, "example.com"), c.accepted) << c.authority;
  }
  TUserSettings::User::kAuthMode.Set(account.bytes, kAuthModeOwn);
  TUserSettings::User::kExternalAuth.Set(account.bytes, server + ";" + kUserDN);
  EXPECT_FALSE(CheckExternalLogon(account.bytes, kUserPassword, "example.com")) << "only for LDAP accounts";
}

// Each text added (and then modified) through ApplyLDIFEntry and, at a
// second DN, through ldapadd and ldapmodify: the entries read back alike.
// "UID" in a text stands for the entry's own naming value.
TEST_F(LDAPServerTest, ApplyLDIFEntryAgreesWithTheLdapTools) {
  const struct {
    const char* what;
    std::string add;
    std::string modify;
  } cases[] = {
      {"plain", "objectClass: inetOrgPerson\nuid: UID\ncn: Bob Smith\nsn: Smith\nmail: b@x.test\nmail: bs@x.test\n",
       "cn: Robert Smith\nmail: r@x.test\n"},
      {"CR LF, folded and Base64 values",
       "objectClass: inetOrgPerson\r\nuid: UID\r\ncn: A long\r\n  name\r\nsn: S\r\n"
       "description:: w6l0w6kgw6AgUGFyaXM=\r\n",
       "description:: QmFzZTY0IG\r\n VuZA==\r\n"},
      {"a comma and an equals sign in a value", "objectClass: inetOrgPerson\nuid: UID\ncn: a, b = c\nsn: x\n",
       "sn: y\n"},
  };
  int n = 0;
  for (const auto& c : cases) {
    ++n;
    const std::string ours = "uid=ours" + std::to_string(n) + "," + kSuffix;
    const std::string ref = "uid=ref" + std::to_string(n) + "," + kSuffix;
    auto with = [](std::string text, const std::string& uid) {
      text.replace(text.find("UID"), 3, uid);
      return text;
    };
    LDAPSession session = AdminSession();
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(ApplyLDIFEntry(session, ours, with(c.add, "ours" + std::to_string(n)), true), kLDAPSuccess) << c.what;
    ASSERT_EQ(RunLdapTool("/usr/bin/ldapadd", "dn: " + ref + "\n" + with(c.add, "ref" + std::to_string(n))), 0)
        << c.what;
    auto body = [](const std::string& entry, const std::string& uid) {
      std::string text = entry.substr(entry.find('\n') + 1);  // without the dn line
      for (size_t at; (at = text.find(uid)) != std::string::npos;) text.replace(at, uid.size(), "UID");
      return text;
    };
    const std::string added = Search(ours);
    ASSERT_FALSE(added.empty()) << c.what;
    EXPECT_EQ(body(added, "ours" + std::to_string(n)), body(Search(ref), "ref" + std::to_string(n))) << c.what;

    EXPECT_EQ(ApplyLDIFEntry(session, ours, c.modify, false), kLDAPSuccess) << c.what;
    // The same change as an LDIF modify: one replace per attribute.
    TLDAPAttribs attribs;
    ParseLDIFEntry(c.modify, kLDAPModReplace, attribs);
    std::string change = "dn: " + ref + "\nchangetype: modify\n";
    for (const TLDAPAttrib& a : attribs) {
      change += "replace: " + a.name + "\n";
      for (const std::string& v : a.values) change += a.name + ":: " + Base64EncodeText(v) + "\n";
      change += "-\n";
    }
    ASSERT_EQ(RunLdapTool("/usr/bin/ldapmodify", change), 0) << c.what;
    const std::string modified = Search(ours);
    EXPECT_NE(modified, added) << c.what;
    EXPECT_EQ(body(modified, "ours" + std::to_string(n)), body(Search(ref), "ref" + std::to_string(n))) << c.what;
    CloseLDAPConnection(session);
  }
}

// The codes of the server come back unchanged, and a name repeated after
// another attribute is a second attribute: a modify replaces it twice.
TEST_F(LDAPServerTest, ApplyLDIFEntryPassesCodesOnAndKeepsRepeatedNamesApart) {
  LDAPSession session = AdminSession();
  ASSERT_NE(session, nullptr);
  const std::string dn = std::string("uid=codes,") + kSuffix;
  const std::string entry = "objectClass: inetOrgPerson\nuid: codes\ncn: C\nsn: C\n";
  EXPECT_EQ(ApplyLDIFEntry(session, dn, "cn: x\n", false), kLDAPNoSuchObject) << "modify of a missing entry";
  EXPECT_EQ(ApplyLDIFEntry(session, dn, entry, true), kLDAPSuccess);
  EXPECT_EQ(ApplyLDIFEntry(session, dn, entry, true), 68) << "already exists";
  EXPECT_EQ(ApplyLDIFEntry(session, dn, "sn: C\nnoSuchType: v\n", false), 17) << "undefined attribute type";
  EXPECT_EQ(ApplyLDIFEntry(session, "not a dn", entry, true), 34) << "invalid DN syntax";
  EXPECT_EQ(ApplyLDIFEntry(session, std::string("uid=x\0,dc=example,dc=com", 24), entry, true), kLDAPParamError);
  EXPECT_EQ(ApplyLDIFEntry(nullptr, dn, entry, true), kLDAPParamError);

  EXPECT_EQ(ApplyLDIFEntry(session, dn, "mail: a@x.test\nmail: b@x.test\ncn: D\nmail: c@x.test\n", false),
            kLDAPSuccess);
  const std::string read = Search(dn);
  EXPECT_EQ(read.find("mail: a@x.test"), std::string::npos) << read;
  EXPECT_NE(read.find("mail: c@x.test"), std::string::npos) << read;
  // An add with the name twice apart sends two attributes of one type,
  // which the server refuses.
  const std::string second = std::string("uid=twice,") + kSuffix;
  EXPECT_NE(ApplyLDIFEntry(session, second,
                           "objectClass: inetOrgPerson\nuid: twice\nmail: a@x.test\ncn: T\nsn: T\nmail: b@x.test\n",
                           true),
            kLDAPSuccess);

  // Garbage texts: no new entry, and the entry as it was (a text without
  // one attribute line is an empty modify, which succeeds).
  const std::string before = Search(dn);
  for (unsigned seed = 1; seed <= 5; ++seed) {
    const std::string garbage = testsupport::RandomBytes(200, seed);
    ApplyLDIFEntry(session, dn, garbage, false);
    EXPECT_NE(ApplyLDIFEntry(session, std::string("uid=g") + char('0' + seed) + "," + kSuffix, garbage, true),
              kLDAPSuccess) << seed;
  }
  EXPECT_EQ(Search(dn), before);

  EXPECT_EQ(LDAPDeleteEntry(session, dn), kLDAPSuccess);
  EXPECT_EQ(Search(dn), "");
  EXPECT_EQ(LDAPDeleteEntry(session, dn), kLDAPNoSuchObject);
  EXPECT_EQ(LDAPDeleteEntry(nullptr, dn), kLDAPParamError);
  CloseLDAPConnection(session);
}

// A server that takes the connection and never answers: the bind gives up
// after the session time-out.
TEST_F(LDAPServerTest, SilentServerTimesOut) {
  testsupport::Listener silent;
  ASSERT_GT(silent.port, 0);
  SetLDAPTimeoutForTest(std::chrono::milliseconds(300));
  for (bool ssl : {false, true}) {
    // With SSL the wait is the TLS handshake's.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_NE(BindOnce("127.0.0.1", silent.port, ssl, kAdminDN, kAdminPassword), kLDAPSuccess) << ssl;
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(5)) << ssl;  // over ten times the 0.3 s, under the default 10 s
    EXPECT_GE(took, std::chrono::milliseconds(250)) << ssl;
  }
  SetLDAPTimeoutForTest(std::chrono::milliseconds(0));
  EXPECT_EQ(LDAPTimeout(), kLDAPDefaultTimeout);
}

// Mirroring from several threads at once into the server's own directory
// (installation ldap\\slapd.conf, server address from the settings): lock 1
// lets one session write at a time and every change gets through. A renamed
// account's old entry goes only when the caller passes the stored record.
TEST_F(LDAPServerTest, MirrorFromManyThreadsAndRenames) {
  testsupport::TempDir install("tolvane-ldapinst");
  std::filesystem::create_directories(install.Lx("ldap"));
  install.Put("ldap/slapd.conf", testsupport::ReadWholeFile(dir_->Lx("slapd.conf")));
  SetInstallDir(install.Sys(""));
  SetDefaultServerFolders();
  ResetLDAPInfoCacheForTest();
  TServerSettingsImage image = ServerSettings().Snapshot();
  platform::ShortStringField{1176, 127}.Set(platform::RecordSpan(image), "127.0.0.1:" + std::to_string(port_));
  ServerSettings().Replace(image.data(), kServerSettingsSize);
  auto user = [](const std::string& name, const std::string& aliases) {
    TUserSettings u;
    TUserSettings::kType.Set(u.bytes, kAccountUser);
    TUserSettings::kAliases.Set(u.bytes, aliases);
    TUserSettings::kNameText.Set(u.bytes, name);
    return u;
  };
  auto dnOf = [](const std::string& name, const std::string& alias) {
    return "cn=" + name + "+mail=" + alias + "@t.test," + kSuffix;
  };

  constexpr int kThreads = 6;
  std::vector<int> added(kThreads, 0), modified(kThreads, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      const std::string n = std::to_string(i);
      added[size_t(i)] = SyncAccountToLDAP(user("Thread " + n, "t" + n).bytes, "t.test", kLDAPMirrorAdd);
      modified[size_t(i)] =
          SyncAccountToLDAP(user("Thread " + n, "t" + n + ";x" + n).bytes, "t.test", kLDAPMirrorModify);
    });
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    const std::string n = std::to_string(i);
    EXPECT_EQ(added[size_t(i)], 1) << i;
    EXPECT_EQ(modified[size_t(i)], 1) << i;
    EXPECT_NE(Search(dnOf("Thread " + n, "t" + n)).find("mail: x" + n + "@t.test"), std::string::npos) << i;
  }

  // Renamed with the stored record: the old entry goes. Without it (a
  // caller that does not know the old record) the old entry stays.
  const TUserSettings before = user("Thread 0", "t0");
  EXPECT_TRUE(SyncAccountToLDAP(user("Thread Zero", "t0").bytes, "t.test", kLDAPMirrorModify, &before));
  EXPECT_EQ(Search(dnOf("Thread 0", "t0")), "");
  EXPECT_NE(Search(dnOf("Thread Zero", "t0")), "");
  EXPECT_TRUE(SyncAccountToLDAP(user("Thread One", "t1").bytes, "t.test", kLDAPMirrorModify));
  EXPECT_NE(Search(dnOf("Thread 1", "t1")), "");
  // A stored record whose entry is the same one (the DN differs in case
  // only) is never deleted.
  const TUserSettings upper = user("THREAD ONE", "T1");
  EXPECT_TRUE(SyncAccountToLDAP(user("Thread One", "t1").bytes, "t.test", kLDAPMirrorModify, &upper));
  EXPECT_NE(Search(dnOf("Thread One", "t1")), "");

  EXPECT_TRUE(SyncAccountToLDAP(user("Thread Zero", "t0").bytes, "t.test", kLDAPMirrorDelete));
  EXPECT_FALSE(SyncAccountToLDAP(user("Thread Zero", "t0").bytes, "t.test", kLDAPMirrorDelete)) << "already gone";
  for (const auto& [name, alias] : std::vector<std::pair<std::string, std::string>>{
           {"Thread 1", "t1"}, {"Thread One", "t1"}, {"Thread 2", "t2"}, {"Thread 3", "t3"}, {"Thread 4", "t4"},
           {"Thread 5", "t5"}})
    EXPECT_TRUE(SyncAccountToLDAP(user(name, alias).bytes, "t.test", kLDAPMirrorDelete)) << name;

  ServerSettings().Replace(InitialServerSettingsImage().data(), kServerSettingsSize);
  ResetLDAPInfoCacheForTest();
  SetInstallDir("");
  SetConfigDir("");
}

// A server that takes the connection and closes it at once: the session's
// writes meet a closed socket, which fails the request and raises no
// SIGPIPE (that would end this program).
TEST_F(LDAPServerTest, ClosingServerFailsWithoutSigpipe) {
  testsupport::Listener closing;
  ASSERT_GT(closing.port, 0);
  std::atomic<bool> stop{false};
  std::thread acceptor([&] {
    while (!stop) {
      pollfd p{closing.fd, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      int fd = accept(closing.fd, nullptr, nullptr);
      if (fd < 0) continue;
      char buffer[16];
      (void)!recv(fd, buffer, sizeof buffer, 0);
      // Closed with data unread and no linger: the peer gets a reset, so
      // its next write fails at once.
      linger reset{1, 0};
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      close(fd);
    }
  });
  SetLDAPTimeoutForTest(std::chrono::milliseconds(300));
  for (bool ssl : {false, true})
    for (int i = 0; i < 3; ++i)
      EXPECT_NE(BindOnce("127.0.0.1", closing.port, ssl, kAdminDN, kAdminPassword), kLDAPSuccess) << ssl;
  SetLDAPTimeoutForTest(std::chrono::milliseconds(0));
  stop = true;
  acceptor.join();
}
