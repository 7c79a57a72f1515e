// Directory mirroring through the account exports on a sample installation:
// AddUser, SaveUser and DeleteUser write user entries into a private slapd
// (its slapd.conf is the installation's ldap\slapd.conf), read back with
// ldapsearch; the bypass list, nameless accounts, renames, DN
// characters, a server that never answers, an ldaps target, the two log
// lines, and the tolvane-probe LDAP commands.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <regex>

#include <ldap.h>

#include "ApiTestSupport.h"
#include "core/AccountRecord.h"
#include "core/AccountUnit.h"
#include "core/LDAPUnit.h"
#include "foundation/StringUnit.h"
#include "platform/Process.h"
#include "support/AccountTestSupport.h"
#include "support/NetTestSupport.h"
#include "support/ToolSupport.h"

namespace {

using apitest::ApiTest;
namespace fs = std::filesystem;
using S = TUserSettings;

using apitest::kUserSize;
// SetUpTestSuite checks these tools with access() before it runs them, so a missing package is
// reported by name and not as a failed start.
constexpr const char* kSlapd = "/usr/sbin/slapd";
constexpr const char* kSlapadd = "/usr/sbin/slapadd";
constexpr const char* kOpenssl = "/usr/bin/openssl";
// The suffix ties several places together: slapd.conf, the base entry in data.ldif, the DNs the
// tests build with DN(), and the mirror base setting. A change here reaches them all, except the
// "dc: example" line of data.ldif, which must match the first part of the suffix.
constexpr const char* kSuffix = "dc=example,dc=com";
constexpr const char* kAdminDN = "cn=admin,dc=example,dc=com";
// The tests also search the logs for this text, so it must be a string that no ordinary log line
// contains. It goes unquoted into the rootpw line, so it must not contain blanks.
constexpr const char* kAdminPassword = "root-Secret-77";

// Setting identifiers.
constexpr int32_t kIdServerAddresses = 39;
constexpr int32_t kIdMirrorOn = 214;
constexpr int32_t kIdLDAPLogMode = 272;
// SetUp leaves these four unset, and the mirror then takes its target from setting 39 and the
// installation's ldap/slapd.conf. Tests that need another server set them.
constexpr int32_t kIdMirrorServer = 461;
constexpr int32_t kIdMirrorBase = 462;
constexpr int32_t kIdMirrorBindDN = 463;
constexpr int32_t kIdMirrorBindPassword = 464;

// The aliases are one text separated by semicolons, and the first one becomes part of the entry's
// DN. The password is fixed so that a test can check it never reaches a log.
TUserSettings Named(const std::string& name, const std::string& aliases) {
  TUserSettings u = accounttest::User(aliases, "user-pw-1");
  S::kNameText.Set(u.bytes, name);
  return u;
}


// The server and its directory are shared by the whole suite, while each test gets a new
// installation. Entries therefore outlive the test that wrote them, and a test that looks at the
// directory starts with ClearPeople.
class LDAPMirrorExports : public ApiTest {
protected:
  // One slapd for the program: plain and ldaps listeners, a certificate for
  // 127.0.0.1 that is its own CA, and a second CA that signed nothing.
  static void SetUpTestSuite() {
    // Errors in the suite's set-up are only recorded here. SetUp asserts that the text is empty,
    // so each test fails with the reason.
    startError_.clear();
    for (const char* tool : {kSlapd, kSlapadd, kOpenssl, "/usr/bin/ldapsearch"})
      if (access(tool, X_OK) != 0) {
        startError_ = std::string(tool) + " is missing (scripts/deps.sh installs slapd, ldap-utils and openssl)";
        return;
      }
    dir_ = std::make_unique<testsupport::TempDir>("tolvane-mirror-slapd");
    fs::create_directories(dir_->Lx("db"));
    std::string output;
    for (const char* name : {"server", "other"}) {
      const std::string base = dir_->Lx(name);
      if (testsupport::RunProgram({kOpenssl, "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                   "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", base + ".key", "-out",
                                   base + ".pem", "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                                   "subjectAltName=IP:127.0.0.1"},
                                  output, 30000) != 0) {
        startError_ = "openssl req failed: " + output;
        return;
      }
    }
    // The text serves twice: slapd runs on it, and SetUp copies it into the installation, where
    // the mirror reads suffix, rootdn and rootpw. That is why the password stands in it as plain
    // text.
    conf_ = "include /etc/ldap/schema/core.schema\n"
            "include /etc/ldap/schema/cosine.schema\n"
            "include /etc/ldap/schema/inetorgperson.schema\n"
            "modulepath /usr/lib/ldap\n"
            "moduleload back_mdb\n"
            "pidfile " + dir_->Lx("slapd.pid") + "\n"
            "TLSCertificateFile " + dir_->Lx("server.pem") + "\n"
            "TLSCertificateKeyFile " + dir_->Lx("server.key") + "\n"
            "database mdb\n"
            "maxsize 16777216\n"
            "suffix \"" + std::string(kSuffix) + "\"\n"
            "rootdn \"" + std::string(kAdminDN) + "\"\n"
            "rootpw " + std::string(kAdminPassword) + "\n"
            "directory " + dir_->Lx("db") + "\n";
    dir_->Put("slapd.conf", conf_);
    // The suffix entry must exist before any person can be added below it. slapadd writes the
    // database files directly, so this has to happen before slapd is started.
    dir_->Put("data.ldif", "dn: " + std::string(kSuffix) + "\nobjectClass: dcObject\nobjectClass: organization\n"
                           "o: Example\ndc: example\n");
    if (testsupport::RunProgram({kSlapadd, "-f", dir_->Lx("slapd.conf"), "-l", dir_->Lx("data.ldif")}, output,
                                30000) != 0) {
      startError_ = "slapadd failed: " + output;
      return;
    }
    // The ports are picked before slapd binds them, so another process can take one in between. Up
    // to three attempts are made, each with new ports; an attempt that gets an unusable or equal
    // pair is used up without a start.
    for (int attempt = 0; attempt < 3 && port_ <= 0; ++attempt) {
      const int plain = testsupport::FreePort();
      const int tls = testsupport::FreePort();
      if (plain <= 0 || tls <= 0 || plain == tls) continue;
      auto child = std::make_unique<platform::ChildProcess>();
      platform::ProcessOptions options;
      // With -d, even at level 0, slapd stays in the foreground. The child is then the server
      // itself, so Running, Wait and Kill act on the right process.
      options.argv = {kSlapd, "-f", dir_->Lx("slapd.conf"), "-h",
                      "ldap://127.0.0.1:" + std::to_string(plain) + "/ ldaps://127.0.0.1:" + std::to_string(tls) + "/",
                      "-d", "0"};
      // O_TRUNC leaves only the last attempt's output for the error text below. If the file cannot
      // be opened, slapd still runs, with its messages discarded.
      const int log = open(dir_->Lx("slapd.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      options.stdOut = platform::kStdNull;
      options.stdErr = log >= 0 ? log : platform::kStdNull;
      const bool started = child->Start(options);
      // slapd has its own copy of the descriptor after Start, so the one held here is closed
      // whether or not the start worked.
      if (log >= 0) close(log);
      if (!started) {
        startError_ = "slapd did not start: " + child->Error();
        return;
      }
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      // Both listeners must accept before the ports are published. The loop also ends when slapd
      // has exited, for instance because a port was taken, so a failed attempt does not use up the
      // full ten seconds.
      while (std::chrono::steady_clock::now() < deadline && child->Running()) {
        if (testsupport::AcceptsConnections(plain) && testsupport::AcceptsConnections(tls)) {
          port_ = plain;
          tlsPort_ = tls;
          slapd_ = std::move(child);
          break;
        }
        // The wait doubles as the pause between two polls and as the check for an early exit.
        int exitCode = 0;
        if (child->Wait(50, exitCode)) break;
      }
    }
    if (port_ <= 0) startError_ = "slapd did not listen: " + testsupport::ReadWholeFile(dir_->Lx("slapd.log"));
  }

  static void TearDownTestSuite() {
    // The server goes before the folder, because its database, certificates and log lie there. The
    // ports return to 0 because SetUpTestSuite starts a server only while port_ is 0, which
    // matters when the tests are repeated in one process.
    if (slapd_) slapd_->Kill();
    slapd_.reset();
    dir_.reset();
    port_ = tlsPort_ = 0;
  }

  void SetUp() override {
    // A failed ASSERT leaves SetUp at once, and gtest then skips the test body.
    ASSERT_TRUE(startError_.empty()) << startError_;
    ApiTest::SetUp();
    // These resets come before InitInstallation, and again in TearDown, so that nothing held in
    // the process passes from one test's installation to the next.
    ClearAccountStateForTest();
    ResetLDAPInfoCacheForTest();
    ResetServiceLogState();
    InitInstallation();
    TDomainSettings d;
    ASSERT_EQ(AddDomain("a.test", d.bytes.data(), int32_t(kDomainSettingsSize)), 0);
    install_.Put("ldap/slapd.conf", conf_);
    ASSERT_EQ(SetInt(kIdMirrorOn, 1, 1), 0);
    ASSERT_EQ(SetInt(kIdLDAPLogMode, 1, 1), 0);
    ASSERT_EQ(SetText(kIdServerAddresses, "127.0.0.1:" + std::to_string(port_)), 0);
  }
  void TearDown() override {
    // One test shortens the timeout to 300 ms. The reset stands here and not at that test's end,
    // so that it also runs after a failed ASSERT.
    SetLDAPTimeoutForTest(std::chrono::milliseconds(0));
    ClearAccountStateForTest();
    ResetLDAPInfoCacheForTest();
    ResetServiceLogState();
    ApiTest::TearDown();
  }

  static std::string Url() { return "ldap://127.0.0.1:" + std::to_string(port_); }
  static std::string DN(const std::string& rdn) { return rdn + "," + kSuffix; }

  // ldapsearch -LLL of the entry dn (anonymous, unwrapped); "" when missing.
  static std::string Search(const std::string& dn) {
    std::string output;
    // Without ldif-wrap=no, long lines would be folded and the exact comparisons would fail. A
    // missing entry makes ldapsearch exit with a code other than 0, but so does any other failure,
    // so "" alone does not prove that an entry is gone.
    const int rc = testsupport::RunProgram(
        {"/usr/bin/ldapsearch", "-LLL", "-x", "-o", "ldif-wrap=no", "-H", Url(), "-s", "base", "-b", dn}, output,
        20000);
    return rc == 0 ? output : "";
  }
  // The DNs of every person entry.
  static std::string People() {
    std::string output;
    // The attribute name 1.1 asks for no attributes, so each entry is printed as its dn line and a
    // blank line.
    testsupport::RunProgram({"/usr/bin/ldapsearch", "-LLL", "-x", "-o", "ldif-wrap=no", "-H", Url(), "-b", kSuffix,
                             "(objectClass=inetOrgPerson)", "1.1"},
                            output, 20000);
    return output;
  }
  // Deletes every person entry (the suite shares one directory).
  static void ClearPeople() {
    std::string dns = People();
    std::string list;
    // Skips the four characters of "dn: " and takes the rest of the line: "dn:
    // uid=probe,dc=example,dc=com" gives "uid=probe,dc=example,dc=com". The list holds one DN per
    // line, as ldapdelete -f reads it.
    for (size_t at = 0; (at = dns.find("dn: ", at)) != std::string::npos;) {
      const size_t end = dns.find('\n', at);
      list += dns.substr(at + 4, end - at - 4) + "\n";
      at = end;
    }
    if (list.empty()) return;
    // ldapdelete -y takes the complete file as the password, so it is written without a line end.
    dir_->Put("admin.pw", kAdminPassword);
    dir_->Put("delete.txt", list);
    std::string output;
    testsupport::RunProgram({"/usr/bin/ldapdelete", "-x", "-H", Url(), "-D", kAdminDN, "-y", dir_->Lx("admin.pw"),
                             "-f", dir_->Lx("delete.txt")},
                            output, 20000);
  }
  // Every log line written so far.
  std::string Logs() const {
    // Lines still held back must reach the files before they are read. The folder is tested first
    // because the directory iterator throws when it does not exist.
    FlushServiceLogs();
    std::string all;
    if (!fs::exists(install_.Lx("logs"))) return all;
    for (const auto& e : fs::recursive_directory_iterator(install_.Lx("logs")))
      if (e.is_regular_file()) all += testsupport::ReadWholeFile(e.path().string());
    return all;
  }
  // Counts matches that do not overlap. The text searched for must not be empty, or the position
  // would never advance.
  static int Count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
    return n;
  }
  // AddUser answers the new account's index, 0 for the first in the domain, and SaveUser answers 0
  // on success. The tests compare with these numbers.
  int32_t Add(const TUserSettings& a) { return AddUser("a.test", a.bytes.data(), kUserSize); }
  int32_t Save(int32_t index, const TUserSettings& a) { return SaveUser("a.test", index, a.bytes.data(), kUserSize); }

  static inline std::unique_ptr<testsupport::TempDir> dir_;
  static inline std::unique_ptr<platform::ChildProcess> slapd_;
  static inline std::string conf_;
  // Stays 0 until slapd accepts on both ports, so a value above 0 also means that tlsPort_ is
  // valid.
  static inline int port_ = 0;
  static inline int tlsPort_ = 0;
  static inline std::string startError_;
};

TEST_F(LDAPMirrorExports, AddModifyRenameAndDeleteReachTheDirectory) {
  ClearPeople();
  // The part of the name after the semicolon does not reach the directory. Of "Alice Example" the
  // last word becomes sn and the first givenName, and the DN joins cn with the address of the
  // first alias.
  ASSERT_EQ(Add(Named("Alice Example;the boss", "alice;al")), 0);
  const std::string alice = DN("cn=Alice Example+mail=alice@a.test");
  EXPECT_EQ(Search(alice), "dn: " + alice + "\n"
                           "objectClass: inetOrgPerson\n"
                           "cn: Alice Example\n"
                           "sn: Example\n"
                           "givenName: Alice\n"
                           "mail: alice@a.test\n"
                           "mail: al@a.test\n\n");

  // A modify replaces the values; one word is the surname alone, but the
  // givenName of the entry stays (a replace names only what it writes).
  ASSERT_EQ(Add(Named("Cher", "cher")), 1);
  const std::string cher = DN("cn=Cher+mail=cher@a.test");
  EXPECT_EQ(Search(cher), "dn: " + cher + "\nobjectClass: inetOrgPerson\ncn: Cher\nsn: Cher\nmail: cher@a.test\n\n");
  ASSERT_EQ(Save(1, Named("Cher", "cher;cs")), 0);
  EXPECT_NE(Search(cher).find("mail: cs@a.test"), std::string::npos);

  // An entry missing from the directory is made again by the next save.
  ClearPeople();
  ASSERT_EQ(Save(0, Named("Alice Example", "alice;al;ally")), 0);
  EXPECT_NE(Search(alice).find("mail: ally@a.test"), std::string::npos) << People();

  // Renames move the entry: a new display name, then a new first alias.
  ASSERT_EQ(Save(0, Named("Alice Cooper", "alice;al")), 0);
  const std::string cooper = DN("cn=Alice Cooper+mail=alice@a.test");
  EXPECT_EQ(Search(alice), "");
  EXPECT_NE(Search(cooper).find("sn: Cooper"), std::string::npos);
  ASSERT_EQ(Save(0, Named("Alice Cooper", "alicia;al")), 0);
  const std::string alicia = DN("cn=Alice Cooper+mail=alicia@a.test");
  EXPECT_EQ(Search(cooper), "");
  EXPECT_NE(Search(alicia).find("mail: alicia@a.test"), std::string::npos);
  // A save with the DN's case changed keeps the entry (the directory
  // compares names without case).
  ASSERT_EQ(Save(0, Named("alice cooper", "alicia;al")), 0);
  // The search still uses the old spelling of the DN and finds the entry, while its cn value
  // already has the new one.
  EXPECT_NE(Search(alicia).find("cn: alice cooper"), std::string::npos) << People();

  ASSERT_EQ(DeleteUser("a.test", 0), 0);
  EXPECT_EQ(Search(alicia), "");
  // Looks for the alias in any person entry, which also catches one left under another display
  // name.
  EXPECT_EQ(People().find("alicia"), std::string::npos);

  const std::string logs = Logs();
  // The log names the first alias at the time of the call. For alice these are the add, the save
  // after ClearPeople and the change to Cooper; for alicia the alias change, the change of case
  // and the delete; for cher the add and one save.
  EXPECT_EQ(Count(logs, "Synchronization of alice suceeded."), 3) << logs;
  EXPECT_EQ(Count(logs, "Synchronization of alicia suceeded."), 3) << logs;
  EXPECT_EQ(Count(logs, "Synchronization of cher suceeded."), 2) << logs;
  EXPECT_EQ(Count(logs, "was not performed"), 0) << logs;
  EXPECT_EQ(logs.find(kAdminPassword), std::string::npos);
  EXPECT_EQ(logs.find("user-pw-1"), std::string::npos);
}

TEST_F(LDAPMirrorExports, NamesWithDNCharactersAreEscaped) {
  ClearPeople();
  // The rdn column has each special character as a backslash and two hex digits, so "\231 Fan" is
  // "#" (23) followed by "1 Fan". An unescaped plus or comma would end the cn value and start
  // another part of the DN.
  const struct {
    std::string name, alias, rdn;
  } cases[] = {
      {"Smith + Wesson", "sw", "cn=Smith \\2B Wesson+mail=sw@a.test"},
      {"#1 Fan, Jr.", "fan", "cn=\\231 Fan\\2C Jr.+mail=fan@a.test"},
      {"O\"Brien <Pat> Esq", "pat", "cn=O\\22Brien \\3CPat\\3E Esq+mail=pat@a.test"},
      {" Lead", "lead", "cn=Lead+mail=lead@a.test"},  // the display name is trimmed
      {"Back\\Slash = x", "bs", "cn=Back\\5CSlash \\3D x+mail=bs@a.test"},
  };
  int32_t index = 0;
  for (const auto& c : cases) {
    ASSERT_EQ(Add(Named(c.name, c.alias)), index++);
    const std::string found = Search(DN(c.rdn));
    // Only the DN is escaped; the cn attribute holds the plain name.
    EXPECT_NE(found.find("cn: " + Trim(c.name) + "\n"), std::string::npos) << c.name << "\n" << People();
  }
  // Deletes find them by the same escaped names.
  for (int32_t i = index - 1; i >= 0; --i) ASSERT_EQ(DeleteUser("a.test", i), 0);
  EXPECT_EQ(People(), "");
  const std::string logs = Logs();
  // Five adds and five deletes, each with its own line.
  EXPECT_EQ(Count(logs, "suceeded."), 10) << logs;
}

TEST_F(LDAPMirrorExports, BypassedNamelessAndOtherAccountsAreNotMirrored) {
  ClearPeople();
  // The list holds a comment, one full address and a pattern for a whole domain. The pattern names
  // b.test, so it must not stop Dora in a.test.
  install_.Put("config/ldapbypass.dat", "# not mirrored\nbob@a.test\n*@b.test\n");
  ASSERT_EQ(Add(Named("Bob Builder", "bob")), 0);
  ASSERT_EQ(Add(Named("", "nameless")), 1);
  ASSERT_EQ(Add(accounttest::OfType(kAccountList, "news")), 2);
  ASSERT_EQ(Add(Named("Dora Explorer", "dora")), 3);
  ASSERT_EQ(DeleteUser("a.test", 1), 0);
  EXPECT_EQ(People(), "dn: " + DN("cn=Dora Explorer+mail=dora@a.test") + "\n\n");
  const std::string logs = Logs();
  EXPECT_EQ(Count(logs, "Synchronization of bob was not performed"), 1) << logs;
  // A bypassed account leaves a line in the log, but a nameless one or a list leaves none. This
  // covers the delete of the nameless account too.
  EXPECT_EQ(logs.find("nameless"), std::string::npos) << logs;
  EXPECT_EQ(logs.find("news"), std::string::npos) << logs;
  EXPECT_EQ(Count(logs, "Synchronization of dora suceeded."), 1) << logs;
}

TEST_F(LDAPMirrorExports, ADeadServerNeitherFailsNorHoldsTheSave) {
  testsupport::Listener silent;
  ASSERT_GT(silent.port, 0);
  SetLDAPTimeoutForTest(std::chrono::milliseconds(300));
  // All four settings are given so that the mirror goes to the silent listener and not to the
  // suite's slapd.
  ASSERT_EQ(SetText(kIdMirrorServer, "127.0.0.1:" + std::to_string(silent.port)), 0);
  ASSERT_EQ(SetText(kIdMirrorBase, kSuffix), 0);
  ASSERT_EQ(SetText(kIdMirrorBindDN, kAdminDN), 0);
  ASSERT_EQ(SetText(kIdMirrorBindPassword, "dead-Secret-9"), 0);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(Add(Named("Eve Waiting", "eve")), 0);
  // Over ldaps the silent server stalls the TLS handshake instead.
  ASSERT_EQ(SetText(kIdMirrorServer, "ldaps://127.0.0.1:" + std::to_string(silent.port)), 0);
  ASSERT_EQ(Save(0, Named("Eve Waiting", "eve;ew")), 0);
  const auto took = std::chrono::steady_clock::now() - start;
  // Over ten times the two 0.3 s waits, under a single one of the default 10 s.
  EXPECT_LT(took, std::chrono::seconds(8));
  TUserSettings stored;
  // The stored aliases are those of the second save, so the account was written although neither
  // mirror attempt got through.
  ASSERT_EQ(LoadUser("a.test", 0, stored.bytes.data(), kUserSize), kUserSize);
  EXPECT_EQ(S::kAliases.Get(stored.bytes), "eve;ew");
  const std::string logs = Logs();
  EXPECT_EQ(Count(logs, "Synchronization of eve was not performed"), 2) << logs;
  EXPECT_EQ(logs.find("dead-Secret-9"), std::string::npos);
}

// The settings name the target: an ldaps URL whose certificate the library
// checks against the CA the server trust names (as for every TLS client).
TEST_F(LDAPMirrorExports, SettingsTargetOverLdaps) {
  ClearPeople();
  std::unique_ptr<testsupport::ScopedEnv> named;
  auto trust = [&](const std::string& caFile) {
    // The old object must go first. With the assignment alone, the new variable would be set
    // before the old object's clean-up ran, and that clean-up would undo it.
    named.reset();
    named = std::make_unique<testsupport::ScopedEnv>("TOLVANE_CA_FILE", caFile);
  };
  ASSERT_EQ(SetText(kIdMirrorServer, "ldaps://127.0.0.1:" + std::to_string(tlsPort_)), 0);
  ASSERT_EQ(SetText(kIdMirrorBase, kSuffix), 0);
  ASSERT_EQ(SetText(kIdMirrorBindDN, kAdminDN), 0);
  ASSERT_EQ(SetText(kIdMirrorBindPassword, kAdminPassword), 0);
  // Replaces the file SetUp wrote with one that has another suffix and no login, so a successful
  // mirror can only come from the settings.
  install_.Put("ldap/slapd.conf", "suffix o=unused\n");

  // This CA did not sign the server's certificate, so Tom gets an account but no entry. Tina's
  // success afterwards shows that a changed CA file takes effect within the same process.
  trust(dir_->Lx("other.pem"));
  ASSERT_EQ(Add(Named("Tom Untrusted", "tom")), 0);
  trust(dir_->Lx("server.pem"));
  ASSERT_EQ(Add(Named("Tina Trusted", "tina")), 1);
  EXPECT_EQ(People(), "dn: " + DN("cn=Tina Trusted+mail=tina@a.test") + "\n\n");
  const std::string logs = Logs();
  EXPECT_EQ(Count(logs, "Synchronization of tom was not performed"), 1) << logs;
  EXPECT_EQ(Count(logs, "Synchronization of tina suceeded."), 1) << logs;
  EXPECT_EQ(logs.find(kAdminPassword), std::string::npos);
  ClearPeople();
}

TEST_F(LDAPMirrorExports, ProbeSplitsServerTextsAndAppliesEntries) {
  auto probe = [&](const std::vector<std::string>& args, const std::string& input = "") {
    std::vector<std::string> all = {InstallArg()};
    all.insert(all.end(), args.begin(), args.end());
    return testsupport::RunBuiltTool("tolvane-probe", all, input);
  };
  // The host keeps a port written in the text, while the port field shows the default of the
  // scheme: "dir.test:1389" gives host=dir.test:1389 and port=389.
  const struct {
    const char* text;
    const char* line;
  } urls[] = {
      {"ldaps://dir.test", "host=dir.test port=636 ssl=1\n"},
      {"dir.test:1389", "host=dir.test:1389 port=389 ssl=0\n"},
      {"ldap://[::1]:389", "host=[::1]:389 port=389 ssl=0\n"},
  };
  for (const auto& u : urls) {
    const testsupport::ToolResult r = probe({"ldap-url", u.text});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, u.line);
  }

  ClearPeople();
  // This file ends with a newline and the bind still succeeds, so the tool does not count the line
  // end as part of the password.
  install_.Put("pw", std::string(kAdminPassword) + "\n");
  const std::string dn = DN("uid=probe");
  const std::string entry = "objectClass: inetOrgPerson\nuid: probe\ncn: Probe\nsn: P\n";
  testsupport::ToolResult r = probe({"ldif-apply", Url(), dn, "add", kAdminDN, install_.Lx("pw")}, entry);
  EXPECT_EQ(r.code, 0) << r.err;
  // The tool prints the LDAP result code of the operation: 0 for success, 68 for an entry that
  // already exists and 32 for one that is not there.
  EXPECT_EQ(r.out, "0\n");
  r = probe({"ldif-apply", Url(), dn, "add", kAdminDN, install_.Lx("pw")}, entry);
  EXPECT_EQ(r.out, "68\n") << "already exists";
  r = probe({"ldif-apply", Url(), DN("uid=nobody"), "modify", kAdminDN, install_.Lx("pw")}, "sn: Q\n");
  EXPECT_EQ(r.out, "32\n");
  // An unknown operation word exits with 2, a password file that cannot be read with 1.
  EXPECT_EQ(probe({"ldif-apply", Url(), dn, "replace", kAdminDN, install_.Lx("pw")}).code, 2);
  EXPECT_EQ(probe({"ldif-apply", Url(), dn, "add", kAdminDN, install_.Lx("no-such-file")}).code, 1);
  install_.Put("bad.pw", "wrong\n");
  r = probe({"ldif-apply", Url(), dn, "modify", kAdminDN, install_.Lx("bad.pw")}, "sn: Q\n");
  EXPECT_EQ(r.code, 1);
  // 49 is the LDAP code for invalid credentials. A failed bind is reported on the error output
  // with exit code 1, unlike the result of an operation.
  EXPECT_NE(r.err.find("49"), std::string::npos) << r.err;

  // ldaps: the CA comes from the server trust's variable, read by a fresh
  // process; libldap's own (LDAPTLS_CACERT) no longer decides.
  const std::string tls = "ldaps://127.0.0.1:" + std::to_string(tlsPort_);
  {
    testsupport::ScopedEnv ca("TOLVANE_CA_FILE", dir_->Lx("server.pem"));
    testsupport::ScopedEnv ldapCA("LDAPTLS_CACERT", dir_->Lx("other.pem"));
    r = probe({"ldif-apply", tls, dn, "modify", kAdminDN, install_.Lx("pw")}, "sn: Secure\n");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "0\n");
  }
  {
    testsupport::ScopedEnv ca("TOLVANE_CA_FILE", dir_->Lx("other.pem"));
    testsupport::ScopedEnv ldapCA("LDAPTLS_CACERT", dir_->Lx("server.pem"));
    r = probe({"ldif-apply", tls, dn, "modify", kAdminDN, install_.Lx("pw")}, "sn: Insecure\n");
    EXPECT_EQ(r.code, 1) << "a certificate of another CA is refused";
  }
  // Read back over the plain port, the value is the one from the accepted change, so neither the
  // wrong password's "Q" nor the refused "Insecure" was written.
  EXPECT_NE(Search(dn).find("sn: Secure\n"), std::string::npos);
  ClearPeople();
}

}  // namespace
