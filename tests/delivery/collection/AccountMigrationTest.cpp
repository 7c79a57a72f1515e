// Account migration on a sample installation: the migration list's record
// kinds and its file (scrambled password, mode 0600, no temporary file),
// the log line and the error file, the check against a scripted POP3
// migration server (STLS asked for), the login-time cases in order, the
// administrative requests and the finishing check with the POP3 service on
// the fake host, the service's counters, and the end of a migration
// session by mode (account creation, the move of the downloaded messages).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "core/AccountRecord.h"
#include "core/AccountUnit.h"
#include "core/CommandUnit.h"
#include "core/DomainUnit.h"
#include "core/PipeUnit.h"
#include "core/StructureUnit.h"
#include "delivery/DeliveryTestSupport.h"
#include "delivery/collection/AccountMigration.h"
#include "delivery/collection/CollectedDelivery.h"
#include "delivery/collection/IMAPClient.h"
#include "delivery/collection/POP3Client.h"
#include "platform/Thread.h"
#include "support/AccountTestSupport.h"
#include "support/FakeService.h"
#include "support/NetTestSupport.h"
#include "support/PythonPeer.h"

namespace {

namespace fs = std::filesystem;
using deliverytest::InstallationTest;
using deliverytest::LinuxForm;
using testsupport::ReadWholeFile;
using MR = TMigrateRecord;

// The migration server and the POP3 service's host, once for the program.
struct TMigrationPeers {
  // Members are destroyed in reverse order, so the fake host and the scripted server go before the
  // folder that holds their run directory, scenario and command log. Keep dir declared first.
  testsupport::TempDir dir{"tolvane-migrpeer"};
  testsupport::PythonPeer peer{testsupport::kScriptedPOP3Script};
  std::unique_ptr<testsupport::FakeService> fake;
  // Records the outcome of both starts so that each test's SetUp can refuse to run. The suite
  // set-up itself makes no assertion.
  bool up = false;
};
// Non-null only between SetUpTestSuite and TearDownTestSuite. MigrationCompletion inherits both
// static functions, so that suite builds and deletes a set of its own.
TMigrationPeers* g_peers = nullptr;

// Sets the four fields most tests need. The protocol and the local address keep what a
// default-constructed record holds, so a test that depends on them has to set them itself.
TMigrateRecord MakeRecord(const std::string& account, const std::string& password, uint8_t state = 0,
                          const std::string& ip = "") {
  TMigrateRecord r;
  r.Set(MR::kAccount, account);
  r.Set(MR::kPassword, password);
  r.Set(MR::kState, state);
  r.Set(MR::kLoginIP, ip);
  return r;
}

// Base fixture for the tests here. It joins a fresh installation per test with peers shared by the
// suite, so the state left in the peers (scenario, command log, posted lines) is reset or skipped
// over in SetUp. Migration is switched on, aimed at the scripted server and logged inside the
// installation.
class AccountMigration : public InstallationTest {
protected:
  static void SetUpTestSuite() {
    g_peers = new TMigrationPeers;
    // The scenario file exists, with an empty object, before the server is started with its path.
    // SetUp replaces the content for each test.
    std::ofstream(g_peers->dir.Lx("scenario.json")) << "{}";
    fs::create_directories(g_peers->dir.Lx("run"));
    g_peers->fake = std::make_unique<testsupport::FakeService>(g_peers->dir.Lx("run"),
                                                               std::vector<std::string>{"HalvorenPOP3"});
    // The server is started only if the fake host came up, because && stops at the first false.
    // Either failure leaves up false.
    g_peers->up = g_peers->fake->Started() &&
                  g_peers->peer.Start({g_peers->dir.Lx("scenario.json"), g_peers->dir.Lx("commands.log")});
  }
  static void TearDownTestSuite() {
    delete g_peers;
    g_peers = nullptr;
  }

  void SetUp() override {
    // The base comes first: the settings and the dir paths used below belong to the installation
    // it prepares.
    InstallationTest::SetUp();
    // A fatal failure here makes gtest skip the test body but still call TearDown, which therefore
    // has to cope with a half-finished SetUp, for instance with run_ still null.
    ASSERT_TRUE(g_peers->up) << "the migration server or the fake POP3 host did not start";
    // Points the code under test at the run folder of the suite's fake host. Tests that need
    // another host, or none, put a second ScopedEnv on top of this one.
    run_ = std::make_unique<testsupport::ScopedEnv>("TOLVANE_RUNDIR", g_peers->dir.Lx("run").c_str());
    SetPOP3WaitsInMillisecondsForTest(true);
    Set(12, "3000");  // milliseconds under the test hook
    // Setting 365 is the switch for migration; the counters test turns it off to show that nothing
    // is asked then. Setting 366 holds the migration server as host:port, and 368 the path of the
    // migration log.
    Set(365, "1");
    Set(366, "127.0.0.1:" + std::to_string(g_peers->peer.Port()));
    Set(368, dir.Sys("migration.log"));
    // Two accounts the server knows by default: joe for the login cases and carol for the
    // completion tests, whose login-time case depends on this entry without setting a scenario of
    // its own.
    Scenario(R"({"users": {"joe@example.test": "secret12", "carol@remote.test": "pw9"}})");
    fs::remove(g_peers->dir.Lx("commands.log"));
    // The fake host outlives the single test, so its line list still contains what earlier tests
    // posted. Starting the mark at the current count hides those lines from Posts.
    mark_ = g_peers->fake->Lines().size();
  }
  void TearDown() override {
    // The shortened waits are a switch outside the fixture object, so they are put back here even
    // when the test or SetUp failed.
    SetPOP3WaitsInMillisecondsForTest(false);
    // Check sessions are waited for: none is left running.
    EXPECT_EQ(RunningPOP3ClientSessions(), 0);
    EXPECT_EQ(RunningIMAPClientSessions(), 0);
    run_.reset();
    InstallationTest::TearDown();
  }

  // ASSERT_TRUE leaves only this helper, not the calling test. A setting that is refused is
  // reported with its number and the test goes on with the old value.
  void Set(int32_t id, const std::string& value) { ASSERT_TRUE(SetConfigFromText(id, value)) << id; }
  // Replaces the whole scenario while the server keeps running, which is how the table tests
  // change the known users from row to row without a restart.
  static void Scenario(const std::string& json) {
    std::ofstream(g_peers->dir.Lx("scenario.json"), std::ios::trunc) << json;
  }
  static std::string Commands() { return ReadWholeFile(g_peers->dir.Lx("commands.log")); }

  // The POP3 host's lines since the last call (at least n of them).
  std::vector<std::string> Posts(size_t n) {
    // The wait is for a total since the host started, not for n alone: with mark_ at 7, Posts(2)
    // waits for 9 lines and returns those at index 7 and 8. Extra lines that have already arrived
    // are returned too, so an unexpected post makes the caller's comparison fail.
    const std::vector<std::string> all = g_peers->fake->WaitForLines(mark_ + n);
    // If the wait ends with fewer lines than mark_, the min keeps the start iterator inside the
    // vector and the result is empty.
    std::vector<std::string> out(all.begin() + std::min(mark_, all.size()), all.end());
    // Moves past all that was returned, including lines beyond n. A post that is not consumed by
    // its own step would turn up in the next call, which is why some tests call Posts and drop the
    // result.
    mark_ = all.size();
    return out;
  }

  // The migration log's texts after the "[id] date " prefix.
  std::vector<std::string> LogTexts() const {
    std::vector<std::string> out;
    std::istringstream in(ReadWholeFile(dir.Lx("migration.log")));
    // getline removes the \n and leaves the \r, so the pattern insists on CRLF line ends. A line
    // such as "[00000ABC] Mon, 1 Jan 2024 10:00:00 +0100 next\r" yields "next"; the id must be
    // eight upper-case hex digits.
    static const std::regex line(R"(^\[[0-9A-F]{8}\] \w{3}, \d{1,2} \w{3} \d{4} \d\d:\d\d:\d\d [+-]\d{4} (.*)\r$)");
    for (std::string l; std::getline(in, l);) {
      std::smatch m;
      EXPECT_TRUE(std::regex_match(l, m, line)) << l;
      // After a failed match the match object is empty, so the raw line is returned. The caller's
      // comparison then shows what was really written.
      out.push_back(m.size() > 1 ? m[1].str() : l);
    }
    return out;
  }
  void ClearLog() { fs::remove(dir.Lx("migration.log")); }

  // migrate.dat's records as stored, the password unscrambled.
  std::vector<TMigrateRecord> Stored() const {
    // Reads the file directly rather than through AccessMigrationRecord, so the stored form is
    // checked independently of the code that wrote it. With no file the tests expect an empty
    // list.
    const std::string bytes = ReadWholeFile(dir.Lx("config/migrate.dat"));
    EXPECT_EQ(bytes.size() % kMigrateRecordSize, 0u);
    std::vector<TMigrateRecord> out;
    // The bound leaves out an incomplete record at the end, which the size check above has already
    // reported, so the copy never reads past the bytes.
    for (size_t at = 0; at + kMigrateRecordSize <= bytes.size(); at += kMigrateRecordSize) {
      TMigrateRecord r;
      std::memcpy(r.bytes.data(), bytes.data() + at, kMigrateRecordSize);
      // The password takes up 48 bytes from offset 64. The scrambling is undone in place on the
      // copy, and the rest of the record is left as it was read.
      ScrambleRecord(r.bytes.data() + 64, 48, 0);
      out.push_back(r);
    }
    return out;
  }
  std::vector<int> States() const {
    std::vector<int> out;
    for (const TMigrateRecord& r : Stored()) out.push_back(r.Get(MR::kState));
    return out;
  }
  static int Mode(const std::string& path) {
    // The mask keeps just the nine permission bits, so the result compares directly with 0600. A
    // path that cannot be examined gives -1, which equals no mode.
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? int(st.st_mode & 0777) : -1;
  }
  std::vector<std::string> ConfigFiles() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.Lx("config")))
      if (e.is_regular_file()) names.push_back(e.path().filename().string());
    // Directory iteration has no defined order, so the names are sorted to allow comparison with a
    // fixed list. An unexpected leftover, such as a temporary file, shows up as an additional
    // name.
    std::sort(names.begin(), names.end());
    return names;
  }
  void AddUser(const std::string& aliases, const std::string& password, const std::string& domain = "example.test") {
    TUserSettings u = accounttest::User(aliases, password);
    // The index goes in by reference as -1 for an account that does not exist yet. The tests have
    // no use for the value afterwards.
    int32_t index = -1;
    ASSERT_TRUE(SaveAccount(domain, u.bytes, index));
  }

  std::unique_ptr<testsupport::ScopedEnv> run_;
  // Count of the fake host's lines already seen or skipped, measured from the host's start. Only
  // SetUp and Posts change it.
  size_t mark_ = 0;
};

// ---- The migration list ----

TEST_F(AccountMigration, RecordKindsFindUpdateAndAppendByAccountAndPassword) {
  // Find and update are tried before the file exists: both must fail and neither may leave an
  // empty list behind.
  TMigrateRecord probe = MakeRecord("joe", "pw1");
  EXPECT_FALSE(AccessMigrationRecord(kMigrationFind, probe)) << "no file yet";
  EXPECT_FALSE(AccessMigrationRecord(kMigrationUpdate, probe));
  EXPECT_FALSE(fs::exists(dir.Lx("config/migrate.dat"))) << "only an append creates the file";
  TMigrateRecord empty = MakeRecord("", "pw1");
  EXPECT_FALSE(AccessMigrationRecord(kMigrationAppend, empty)) << "an empty account is refused";

  // Three records that differ in one part of the key at a time: a and b share the account, a and c
  // share the password and differ in letter case. Their states 0, 1 and 2 tell later which one was
  // found.
  TMigrateRecord a = MakeRecord("joe", "pw1", 0, "10.0.0.1");
  a.Set(MR::kLocalAddress, "joe@example.test");
  TMigrateRecord b = MakeRecord("joe", "pw2", 1);
  TMigrateRecord c = MakeRecord("JOE", "pw1", 2);
  // The loop goes over pointers so that the append works on a, b and c themselves. With copies,
  // the next check for an unchanged password in the caller's record would prove nothing.
  for (TMigrateRecord* r : {&a, &b, &c}) ASSERT_TRUE(AccessMigrationRecord(kMigrationAppend, *r));
  EXPECT_EQ(a.Get(MR::kPassword), "pw1") << "the caller's record stays plain";
  EXPECT_EQ(Mode(dir.Lx("config/migrate.dat")), 0600);
  EXPECT_EQ(ConfigFiles(), (std::vector<std::string>{"domains.cfg", "migrate.dat", "settings.cfg"}));
  // The password is scrambled in the file, nothing else is.
  const std::string raw = ReadWholeFile(dir.Lx("config/migrate.dat"));
  // Three appends give exactly three fixed-size records with no header. The offsets tested below,
  // 1 for the account text and 130 for the local address, lie in the first record and pin the
  // stored layout.
  ASSERT_EQ(raw.size(), 3 * kMigrateRecordSize);
  EXPECT_EQ(raw.find("pw1"), std::string::npos);
  EXPECT_EQ(raw.substr(1, 3), "joe");
  EXPECT_EQ(raw.substr(130, 16), "joe@example.test");

  struct Row {
    const char* account;
    const char* password;
    uint8_t kind;
    bool found;
    int state;
  } rows[] = {
      {"joe", "pw1", kMigrationFind, true, 0},   {"joe", "pw2", kMigrationLookup, true, 1},
      {"JOE", "pw1", kMigrationFind, true, 2},   // names are compared exactly
      {"joe", "PW1", kMigrationFind, false, -1}, {"joe", "pw", kMigrationFind, false, -1},
      {"jo", "pw1", kMigrationLookup, false, -1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.account) + "/" + row.password);
    // State 9 occurs in no stored record. After a miss it must still be there, showing that the
    // caller's record was not touched; after a hit it is replaced by the stored state.
    TMigrateRecord r = MakeRecord(row.account, row.password, 9);
    EXPECT_EQ(AccessMigrationRecord(row.kind, r), row.found);
    EXPECT_EQ(r.Get(MR::kState), row.found ? row.state : 9);
  }
  // The record goes in with an empty IP and no local address, so both values read below must have
  // come from the file.
  TMigrateRecord found = MakeRecord("joe", "pw1");
  ASSERT_TRUE(AccessMigrationRecord(kMigrationFind, found));
  EXPECT_EQ(found.Get(MR::kLoginIP), "10.0.0.1");
  EXPECT_EQ(found.Get(MR::kLocalAddress), "joe@example.test");

  // An update overwrites the first match in place.
  TMigrateRecord changed = MakeRecord("joe", "pw2", 2, "10.0.0.9");
  // The key of "changed" matches the second record, so the states go from 0, 1, 2 to 0, 2, 2. The
  // attempt for ann finds no match and must not append one, which the three states also show.
  ASSERT_TRUE(AccessMigrationRecord(kMigrationUpdate, changed));
  TMigrateRecord missing = MakeRecord("ann", "pw2", 2);
  EXPECT_FALSE(AccessMigrationRecord(kMigrationUpdate, missing));
  EXPECT_EQ(States(), (std::vector<int>{0, 2, 2}));
  EXPECT_EQ(Stored()[1].Get(MR::kLoginIP), "10.0.0.9");
  EXPECT_EQ(Stored()[1].Get(MR::kPassword), "pw2");
  EXPECT_EQ(ConfigFiles(), (std::vector<std::string>{"domains.cfg", "migrate.dat", "settings.cfg"})) << "no temporary file";
}

TEST_F(AccountMigration, ExistingListIsTightenedToTheOwner) {
  // The list is created beforehand with wider permissions, so the append meets an existing file
  // and cannot rely on the mode given at creation.
  std::ofstream(dir.Lx("config/migrate.dat")) << "";
  fs::permissions(dir.Lx("config/migrate.dat"), fs::perms(0644));
  TMigrateRecord r = MakeRecord("joe", "pw1");
  ASSERT_TRUE(AccessMigrationRecord(kMigrationAppend, r));
  EXPECT_EQ(Mode(dir.Lx("config/migrate.dat")), 0600);
}

// ---- The log and the error file ----

TEST_F(AccountMigration, LogLineFormAndBlankPath) {
  // Log entries are single lines: the text is cut at the first line break and stripped of
  // surrounding blanks, so this one becomes "first line". The id is padded to eight digits, 0xABC
  // giving 00000ABC.
  ASSERT_TRUE(WriteMigrationLog(0xABC, "  first line  \r\nsecond line"));
  ASSERT_TRUE(WriteMigrationLog(0x12345678, "next"));
  WriteMigrationLog("from this thread");
  const std::string text = ReadWholeFile(dir.Lx("migration.log"));
  // rfind with start position 0 can match only at the very beginning, so this tests the prefix of
  // the file. The next check looks for the second id straight after a CRLF.
  EXPECT_EQ(text.rfind("[00000ABC] ", 0), 0u) << text;
  EXPECT_NE(text.find("\r\n[12345678] "), std::string::npos) << text;
  char id[16];
  std::snprintf(id, sizeof id, "[%08X] ", platform::CurrentThreadId());
  EXPECT_NE(text.find(std::string("\r\n") + id), std::string::npos) << "the calling thread's id";
  EXPECT_EQ(LogTexts(), (std::vector<std::string>{"first line", "next", "from this thread"}));

  for (const char* blank : {"", "   "}) {
    SCOPED_TRACE(std::string("'") + blank + "'");
    // An empty path and one of blanks alone both mean no log. LogTexts reads the earlier file by
    // its own fixed path, so its count of 3 shows that nothing was added to it.
    Set(368, blank);
    EXPECT_FALSE(WriteMigrationLog(1, "nothing"));
  }
  EXPECT_EQ(LogTexts().size(), 3u);
  // The folder is not created on demand, so the write reports failure.
  Set(368, dir.Sys("missing-folder/migration.log"));
  EXPECT_FALSE(WriteMigrationLog(1, "unwritable"));
}

TEST_F(AccountMigration, ErrorFileAppendsLinesWithOwnerOnlyMode) {
  // Unlike a log entry, the text keeps its inner line break. Each call adds one CRLF at the end,
  // so two calls give three lines.
  ASSERT_TRUE(WriteMigrationError("one\r\ntwo"));
  ASSERT_TRUE(WriteMigrationError("three"));
  EXPECT_EQ(ReadWholeFile(dir.Lx("config/migrate.err")), "one\r\ntwo\r\nthree\r\n");
  EXPECT_EQ(Mode(dir.Lx("config/migrate.err")), 0600);
}

// ---- The check against the migration server ----

TEST_F(AccountMigration, CheckRemoteAccountAsksForTLSAndLogsIn) {
  // The exact bytes the server should have logged for a plain login. QUIT follows a wrong password
  // as well, so a failed check also ends its session properly.
  const std::string login = "USER joe@example.test\r\nPASS secret12\r\nQUIT\r\n";
  struct Row {
    const char* name;
    std::string scenario;
    std::string user, password;
    bool tlsAllowed;
    bool result;
    std::string commands;
  } rows[] = {
      // The capabilities are asked for: STLS would be used when offered.
      {"no capabilities", R"({"users": {"joe@example.test": "secret12"}})", "joe@example.test", "secret12", true,
       true, "CAPA\r\n" + login},
      // Offered but refused: the password is not sent in clear.
      {"STLS offered and refused", R"({"users": {"joe@example.test": "secret12"}, "capa": ["USER", "STLS"]})",
       "joe@example.test", "secret12", true, false, "CAPA\r\nSTLS\r\nQUIT\r\n"},
      {"STLS offered, TLS not allowed", R"({"users": {"joe@example.test": "secret12"}, "capa": ["STLS"]})",
       "joe@example.test", "secret12", false, true, "CAPA\r\n" + login},
      {"wrong password", R"({"users": {"joe@example.test": "other"}})", "joe@example.test", "secret12", true, false,
       "CAPA\r\n" + login},
      {"empty user", "{}", "", "secret12", true, false, ""},
      {"empty password", "{}", "joe@example.test", "", true, false, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Scenario(row.scenario);
    Set(135, row.tlsAllowed ? "1" : "0");
    // Without this, the commands of earlier rows would be compared too. For the rows with an empty
    // user or password no connection is made, the file stays absent and the expected text is
    // empty.
    fs::remove(g_peers->dir.Lx("commands.log"));
    EXPECT_EQ(CheckRemoteAccount(row.user, row.password, false), row.result);
    EXPECT_EQ(Commands(), row.commands);
  }
  // A port that does not listen.
  Set(366, "127.0.0.1:" + std::to_string(testsupport::FreePort()));
  EXPECT_FALSE(CheckRemoteAccount("joe@example.test", "secret12", false));
  // Each session that started told the POP3 service at its close; the
  // empty credentials started none.
  EXPECT_EQ(Posts(5), std::vector<std::string>(5, "HalvorenPOP3 post 1536 0 0"));
}

// ---- The login-time migration ----

TEST_F(AccountMigration, LoginCasesInOrder) {
  AddUser("waiting", "pw");
  AddUser("joe", "old");
  // The first log line of each case, written even when the list already decides the outcome. It
  // names the server with the port, which differs from run to run.
  const std::string check = "Checking 'joe@example.test' on the remote server '127.0.0.1:" +
                            std::to_string(g_peers->peer.Port()) + "'...";
  // Two kinds of post are told apart by the third number: 0 when a check session closes, 1 when
  // the service is asked to migrate. The rows show which cases ask the remote server at all: a
  // record with the same credentials avoids the check.
  const std::string session = "HalvorenPOP3 post 1536 0 0";  // the check session's close
  const std::string again = "HalvorenPOP3 post 1536 1 0";
  struct Row {
    const char* name;
    int storedState;  // -1: no record of these credentials
    const char* storedPassword;
    bool remoteKnows;
    bool passwordOnly;
    const char* answerAccount;  // setting 367
    bool result, pending;
    std::string log;
    std::vector<std::string> posts;
    std::vector<int> states;  // migrate.dat afterwards
    const char* answerAlias;  // the account record out (empty: zero-filled)
  } rows[] = {
      {"queued", 0, "secret12", true, false, "waiting@example.test", true, true, "Account already being migrated",
       {again}, {0}, "waiting"},
      {"already migrated", 2, "secret12", true, false, "waiting@example.test", false, false,
       "Account was already migrated", {again}, {2}, ""},
      {"started, not finished", 1, "secret12", true, false, "waiting@example.test", false, false,
       "Account already being migrated but was not finished", {again}, {1}, ""},
      {"queued, answer account missing", 0, "secret12", true, false, "nobody@example.test", false, true,
       "Account already being migrated", {again}, {0}, ""},
      {"unknown remotely", -1, "", false, false, "waiting@example.test", false, false,
       "'joe@example.test' not found on the remote server", {session}, {}, ""},
      // Another password is another record: the remote server is asked.
      {"migrated with another password", 2, "older", true, false, "waiting@example.test", true, false,
       "'joe@example.test' found on the remote server and will be migrated", {session, again}, {2, 0}, "waiting"},
      {"found, queued", -1, "", true, false, "waiting@example.test", true, false,
       "'joe@example.test' found on the remote server and will be migrated", {session, again}, {0}, "waiting"},
      {"found, answer account missing", -1, "", true, false, "nobody@example.test", false, false,
       "'joe@example.test' found on the remote server and will be migrated", {session, again}, {0}, ""},
      {"password taken over", -1, "", true, true, "waiting@example.test", true, false,
       "Password for 'joe@example.test' migrated", {session}, {2}, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row starts from its own list and log. The local accounts stay, so the password written
    // by the last row can still be read after the loop.
    fs::remove(dir.Lx("config/migrate.dat"));
    ClearLog();
    if (row.storedState >= 0) {
      TMigrateRecord stored = MakeRecord("joe@example.test", row.storedPassword, uint8_t(row.storedState));
      ASSERT_TRUE(AccessMigrationRecord(kMigrationAppend, stored));
    }
    Scenario(row.remoteKnows ? R"({"users": {"joe@example.test": "secret12"}})" : "{}");
    Set(624, row.passwordOnly ? "1" : "0");
    Set(367, row.answerAccount);
    // The counters belong to the process and keep values from earlier rows and tests, so the value
    // is taken before the call and only the difference is checked.
    const int32_t taken = LocalMigrationCounters().kPasswordsMigrated.Get(LocalMigrationCounters().bytes);
    bool enabled = false, pending = false;
    // All outputs start with wrong values: a stale record, enabled as false and an account block
    // full of 0xEE. The checks below pass only if the call really writes each of them, including
    // zeros over the whole block when there is no answer account.
    TMigrateRecord rec = MakeRecord("stale", "stale", 7);
    std::vector<uint8_t> account(kUserSettingsSize, 0xEE);
    EXPECT_EQ(MigrateAccountOnLogin(enabled, rec, pending, account.data(), "joe@example.test", "secret12",
                                    "192.168.100.200", false),
              row.result);
    EXPECT_TRUE(enabled);
    EXPECT_EQ(pending, row.pending);
    EXPECT_EQ(LogTexts(), (std::vector<std::string>{check, row.log}));
    EXPECT_EQ(Posts(row.posts.size()), row.posts);
    EXPECT_EQ(States(), row.states);
    EXPECT_EQ(rec.Get(MR::kAccount), "joe@example.test");
    EXPECT_EQ(rec.Get(MR::kLoginIP), "192.168.100.20") << "cut to 14 characters";
    TUserSettings out;
    std::memcpy(out.bytes.data(), account.data(), kUserSettingsSize);
    if (*row.answerAlias) {
      EXPECT_EQ(TUserSettings::kAliases.Get(out.bytes), row.answerAlias);
    } else {
      EXPECT_EQ(std::count(account.begin(), account.end(), 0), int(kUserSettingsSize)) << "zero-filled";
    }
    // The counter moves by exactly one when the password alone is taken over and stays put in the
    // other cases, including those that queue a migration.
    EXPECT_EQ(LocalMigrationCounters().kPasswordsMigrated.Get(LocalMigrationCounters().bytes),
              taken + (row.passwordOnly ? 1 : 0));
  }
  // The password went over to the local account.
  TUserSettings joe;
  // Joe was saved with "old", so finding "secret12" proves the take-over changed the account
  // itself and not just the migration record.
  ASSERT_TRUE(FindAccountByAddress("joe@example.test", joe.bytes, true));
  EXPECT_EQ(TUserSettings::User::kPassword.Get(joe.bytes), "secret12");
  // The stored record of a queued login.
  EXPECT_EQ(Stored()[0].Get(MR::kPassword), "secret12");
  // The list is the one the last row left behind, a single record. Its protocol is POP3 because
  // the login was passed with the final argument false.
  EXPECT_EQ(Stored()[0].Get(MR::kProtocol), kMigratePOP3);
}

TEST_F(AccountMigration, PasswordTakeOverRefusedWithoutLocalAccount) {
  // Setting 624 asks for the password take-over, but no local joe was added. The remote check
  // succeeds and the change then fails, so no record may be written and the service gets no
  // request to migrate.
  Set(624, "1");
  bool enabled = false, pending = false;
  TMigrateRecord rec;
  std::vector<uint8_t> account(kUserSettingsSize, 1);
  EXPECT_FALSE(MigrateAccountOnLogin(enabled, rec, pending, account.data(), "joe@example.test", "secret12", "", false));
  EXPECT_EQ(LogTexts().back(), "Can not change password for 'joe@example.test'");
  EXPECT_FALSE(fs::exists(dir.Lx("config/migrate.dat")));
  EXPECT_EQ(std::count(account.begin(), account.end(), 0), int(kUserSettingsSize));
  EXPECT_EQ(Posts(1), std::vector<std::string>{"HalvorenPOP3 post 1536 0 0"}) << "the check session's close only";
}

TEST_F(AccountMigration, ProtocolByTheSetting) {
  // Setting 373 decides the stored protocol: 1 forces POP3 even for an IMAP login, 2 forces IMAP
  // even for a POP3 login, and 0 follows the login.
  struct Row {
    const char* setting;
    bool imap;
    uint8_t protocol;
  } rows[] = {{"1", true, kMigratePOP3}, {"0", false, kMigratePOP3}, {"2", false, kMigrateIMAP},
              {"0", true, kMigrateIMAP}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.setting) + (row.imap ? " imap" : " pop3"));
    Set(373, row.setting);
    // State 2 ends the login at "already migrated", so the remote server is not asked and the
    // single post is the request to the service. The protocol can then be read from the record
    // that was handed out.
    TMigrateRecord stored = MakeRecord("joe@example.test", "secret12", 2);
    fs::remove(dir.Lx("config/migrate.dat"));
    ASSERT_TRUE(AccessMigrationRecord(kMigrationAppend, stored));
    bool enabled = false, pending = false;
    TMigrateRecord rec;
    std::vector<uint8_t> account(kUserSettingsSize);
    EXPECT_FALSE(MigrateAccountOnLogin(enabled, rec, pending, account.data(), "joe@example.test", "secret12", "",
                                       row.imap));
    EXPECT_EQ(rec.Get(MR::kProtocol), row.protocol);
    EXPECT_EQ(Posts(1), std::vector<std::string>{"HalvorenPOP3 post 1536 1 0"});
  }
}

// ---- Requests and the finishing check ----

TEST_F(AccountMigration, RequestsQueueEachLineAndTellTheService) {
  // Makes the third non-empty line of the list below fail. That line also ends in \r\n, so the \r
  // has to be dropped from the domain for the address to match this account.
  AddUser("taken", "pw");
  // Bulk with account creation: empty lines skipped, one refused line makes
  // the result false while the others are queued.
  EXPECT_FALSE(RequestMessageMigration(false, "", "", "", "ann:pw1\n\n  \nbob@remote.test:pw2:\ntaken:pw3:example.test\r\n"
                                                          "cy:pw4:cy@other.test\n", true));
  // One post covers the whole list, not one per line, and it is sent although a line was refused.
  EXPECT_EQ(Posts(1), (std::vector<std::string>{"HalvorenPOP3 post 1536 1 0"}));
  EXPECT_EQ(LogTexts(), (std::vector<std::string>{"Local account 'taken@example.test' already exists, cannot migrate"}));
  // The two numbers are state and protocol; state 0 waits for account creation. The local address
  // comes from the third part if it is a full address (cy), from the login if that is one (bob,
  // whose third part is empty), and otherwise from the name and the first domain (ann).
  std::vector<std::string> got;
  for (const TMigrateRecord& r : Stored())
    got.push_back(r.Get(MR::kAccount) + " " + r.Get(MR::kPassword) + " " + r.Get(MR::kLocalAddress) + " " +
                  std::to_string(r.Get(MR::kState)) + " " + std::to_string(r.Get(MR::kProtocol)));
  EXPECT_EQ(got, (std::vector<std::string>{"ann pw1 ann@example.test 0 1", "bob@remote.test pw2 bob@remote.test 0 1",
                                           "cy pw4 cy@other.test 0 1"}));

  // Messages only: state 1, the request's domain, POP3 with setting 373 = 1;
  // a record already queued is not queued twice.
  Set(373, "1");
  fs::remove(dir.Lx("config/migrate.dat"));
  // Repeating the same request still succeeds and is still passed on to the service, giving three
  // posts for three calls, but the list holds dan once.
  EXPECT_TRUE(RequestMessageMigration(true, "dan", "pw5", "other.test", "", false));
  EXPECT_TRUE(RequestMessageMigration(true, "dan", "pw5", "other.test", "", false));
  // A domain given on the line wins over the one of the request: eve gets other.test, while fay
  // keeps example.test.
  EXPECT_TRUE(RequestMessageMigration(false, "", "", "other.test", "eve:pw6\nfay:pw7:example.test", false));
  EXPECT_EQ(Posts(3), (std::vector<std::string>(3, "HalvorenPOP3 post 1536 3 0")));
  got.clear();
  for (const TMigrateRecord& r : Stored())
    got.push_back(r.Get(MR::kAccount) + " " + r.Get(MR::kLocalAddress) + " " + std::to_string(r.Get(MR::kState)) +
                  " " + std::to_string(r.Get(MR::kProtocol)));
  EXPECT_EQ(got, (std::vector<std::string>{"dan dan@other.test 1 0", "eve eve@other.test 1 0",
                                           "fay fay@example.test 1 0"}));
  // Without request domain the first domain is taken.
  EXPECT_TRUE(RequestMessageMigration(true, "gus", "pw8", "", "", false));
  EXPECT_EQ(Stored().back().Get(MR::kLocalAddress), "gus@" + GetDomainNameByIndex(0));
  // Waits for the last request's post before the test ends. If it arrived later, after the next
  // SetUp had set the mark, it would be counted there.
  Posts(1);
}

// A request of many lines reads the migration list once for them all: 600
// lines (300 accounts, each twice; 150 of them queued before) read the 150
// records the list held, not a pass of the list per line; each account
// is queued once, in the order of the lines.
TEST_F(AccountMigration, RequestListReadsTheListOnce) {
  constexpr int kAccounts = 300;
  for (int i = 0; i < kAccounts / 2; ++i) {
    // The first half is already in the list, so these names must be recognised as duplicates from
    // the stored records and not just from earlier lines of the request.
    TMigrateRecord queued = MakeRecord("u" + std::to_string(i), "pw", 1);
    ASSERT_TRUE(AccessMigrationRecord(kMigrationAppend, queued));
  }
  std::string list;
  // The full sequence is written twice in a row, so each repeat comes 300 lines after its first
  // occurrence and comparing neighbouring lines would not find it.
  for (int round = 0; round < 2; ++round)
    for (int i = 0; i < kAccounts; ++i) list += "u" + std::to_string(i) + ":pw\n";
  // The read counter is cumulative, so the 150 appends above are taken out by the difference. One
  // pass reads 150 records; a pass for each of the 600 lines would read at least 90000.
  const uint64_t before = MigrationRecordsReadForTest();
  EXPECT_TRUE(RequestMessageMigration(false, "", "", "other.test", list, false));
  EXPECT_LE(MigrationRecordsReadForTest() - before, uint64_t(kAccounts / 2));
  Posts(1);
  const std::vector<TMigrateRecord> stored = Stored();
  ASSERT_EQ(stored.size(), size_t(kAccounts));
  // The file order is u0 to u149 from the preparation, then u150 to u299 appended in line order,
  // so the index equals the number in the name.
  for (int i = 0; i < kAccounts; ++i) EXPECT_EQ(stored[size_t(i)].Get(MR::kAccount), "u" + std::to_string(i));
  EXPECT_EQ(stored.back().Get(MR::kLocalAddress), "u" + std::to_string(kAccounts - 1) + "@other.test");
}

TEST_F(AccountMigration, RequestWithoutTheServiceIsLoggedAndFails) {
  // Covers the fixture's run folder with one where no service listens. As a local object it ends
  // before TearDown resets run_, so the two overrides are undone in the reverse order of their
  // making.
  testsupport::ScopedEnv norun("TOLVANE_RUNDIR", dir.Lx("norun").c_str());
  EXPECT_FALSE(RequestMessageMigration(true, "ann", "pw1", "", "", false));
  EXPECT_EQ(LogTexts(), (std::vector<std::string>{"Could not send migration request to the server"}));
  EXPECT_EQ(States(), (std::vector<int>{1})) << "the record stays queued";
}

// Result 1 means a record still waits for account creation (state 0), 0 that one is started but
// not finished (state 1), and 2 that nothing is open. In the mixed row 2, 0, 1 the waiting record
// outranks the started one.
TEST_F(AccountMigration, FinishReportsPendingMigratedOrEnds) {
  // The service is told of the check in each case. The second post, with 2, follows only when the
  // answer is 0.
  const std::string check = "HalvorenPOP3 post 1536 1 0", ended = "HalvorenPOP3 post 1536 2 0";
  struct Row {
    const char* name;
    std::vector<int> states;  // empty: no migrate.dat
    int result;
    std::vector<std::string> posts;
  } rows[] = {
      {"no list", {}, 2, {check}},
      {"one waits for creation", {2, 0, 1}, 1, {check}},
      {"all migrated", {2, 2}, 2, {check}},
      {"one started", {2, 1}, 0, {check, ended}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove(dir.Lx("config/migrate.dat"));
    int n = 0;
    for (int state : row.states) {
      // Every record gets a name of its own, u0, u1 and so on, so the states in the file
      // correspond one to one with the row.
      TMigrateRecord r = MakeRecord("u" + std::to_string(n++), "pw", uint8_t(state));
      ASSERT_TRUE(AccessMigrationRecord(kMigrationAppend, r));
    }
    EXPECT_EQ(FinishMigration(), row.result);
    EXPECT_EQ(Posts(row.posts.size()), row.posts);
  }
}

// ---- Counters ----

TEST_F(AccountMigration, CountersComeFromThePOP3Service) {
  TMigrationCounters sent;
  // Fills the first five 32-bit counters, at offsets 0 to 16, with 100 to 104. Different values,
  // and fractional dates, make a shifted or partly copied block visible.
  for (int i = 0; i < 5; ++i) platform::Int32Field{size_t(4 * i)}.Set(sent.bytes, 100 + i);
  TMigrationCounters::kDate1.Set(sent.bytes, 45000.5);
  TMigrationCounters::kDate2.Set(sent.bytes, 45001.25);
  const std::string full(reinterpret_cast<const char*>(sent.bytes.data()), sent.bytes.size());
  testsupport::TempDir run("tolvane-migrrun");
  // A reply longer than the 40-byte block must be cut to the block. One of 10 bytes, ending in the
  // middle of the third counter, is still accepted and the other 30 bytes come out as zeros.
  run.Put("full.bin", full + "tail beyond the block");
  run.Put("short.bin", full.substr(0, 10));
  struct Row {
    const char* name;
    const char* file;
    bool split, on, result;
    std::string block;
    bool asked;
  } rows[] = {
      {"whole block in pieces", "full.bin", true, true, true, full, true},
      {"short reply", "short.bin", false, true, true, full.substr(0, 10) + std::string(30, '\0'), true},
      {"migration off", "full.bin", false, false, false, std::string(40, '\0'), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row gets a run folder of its own, so the fake host of one row cannot be reached from
    // the next.
    fs::create_directories(run.Lx(row.name));
    std::vector<std::string> options = {"--migration", run.Lx(row.file)};
    if (row.split) options.push_back("--split");
    testsupport::FakeService fake(run.Lx(row.name), {"HalvorenPOP3"}, options);
    ASSERT_TRUE(fake.Started()) << fake.Error();
    testsupport::ScopedEnv env("TOLVANE_RUNDIR", run.Lx(row.name).c_str());
    Set(365, row.on ? "1" : "0");
    std::array<uint8_t, kMigrationCountersSize> block;
    // The 0xEE filling separates bytes set to zero by the call from bytes it never wrote, which
    // matters for the short reply and for the two failing cases.
    block.fill(0xEE);
    EXPECT_EQ(QueryMigrationCounters(block), row.result);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(block.data()), block.size()), row.block);
    // With migration switched off the expected count is 0, so there is nothing to wait for and the
    // list must be empty: the service was not asked at all.
    EXPECT_EQ(fake.WaitForLines(row.asked ? 1 : 0),
              row.asked ? std::vector<std::string>{"HalvorenPOP3 migration"} : std::vector<std::string>{});
  }
  // No service: false and zeros.
  testsupport::ScopedEnv env("TOLVANE_RUNDIR", run.Lx("none").c_str());
  Set(365, "1");
  std::array<uint8_t, kMigrationCountersSize> block;
  block.fill(0xEE);
  EXPECT_FALSE(QueryMigrationCounters(block));
  EXPECT_EQ(std::count(block.begin(), block.end(), 0), int(kMigrationCountersSize));
}

// ---- The end of a migration session ----

class MigrationCompletion : public AccountMigration {
protected:
  void SetUp() override {
    AccountMigration::SetUp();
    Set(370, "0");  // the session's aliases and domain count (the default 2 drops them)
  }
  // A session record as a migration session leaves it, with its download
  // folder holding two messages, a folder and the session's UIDL file.
  TPOP3ClientConnection Session(const std::string& user, const std::string& password, const std::string& aliases,
                                const std::string& domain, int32_t handled) {
    // Builds both halves of what CompleteAccountMigration works on: the connection record and the
    // matching files on disk. It writes the files anew on each call, so a table test can use it
    // again after an earlier row moved or removed them.
    TPOP3ClientConnection rec;
    TRASettings ra;
    ra.kText796.Set(ra.bytes, user);
    ra.kText1054.Set(ra.bytes, password);
    // The name alone is stored here, while the file itself is put in the config folder below.
    ra.kSideFileBase.Set(ra.bytes, "migration.uidl");
    rec.SetRemoteAccount(ra);
    rec.Set(TPOP3ClientConnection::kLocalFolder, dir.Sys("download/"));
    rec.Set(TPOP3ClientConnection::kAliases, aliases);
    rec.Set(TPOP3ClientConnection::kDomain, domain);
    // This number is what the log texts report as the message count. It is independent of the two
    // message files, so a test may pass 1 or 3.
    rec.Set(TPOP3ClientConnection::kHandledCount, handled);
    dir.Put("download/1p.tmp", "Subject: one\r\n\r\nfirst\r\n");
    dir.Put("download/2p.tmp", "Subject: two\r\n\r\nsecond\r\n");
    dir.Put("download/Sent/x.imap", "Subject: sent\r\n\r\nthird\r\n");
    dir.Put("config/migration.uidl", "uid-1 1 10\r\nuid-2 1 11\r\n");
    return rec;
  }
  // Every file below a folder (relative names) with its content.
  static std::map<std::string, std::string> Tree(const std::string& root) {
    // The error code form makes a missing root give an empty map instead of an exception.
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(root, ec))
      if (e.is_regular_file()) out[fs::relative(e.path(), root).string()] = ReadWholeFile(e.path().string());
    return out;
  }
};

TEST_F(MigrationCompletion, DomainMigrationCreatesTheAccountAndMovesTheMessages) {
  // State 0 marks a login that waits for its account. Completing in mode 2 creates the account and
  // moves the record on to state 1, started; a later pass finishes it.
  TMigrateRecord queued = MakeRecord("carol@remote.test", "pw9", 0, "10.1.1.1");
  ASSERT_TRUE(AccessMigrationRecord(kMigrationAppend, queued));
  // The first alias, carol, becomes the name in the local address, together with the session's
  // domain. The remote domain of the login plays no part here.
  TPOP3ClientConnection rec = Session("carol@remote.test", "pw9", "carol;cj;", "other.test", 2);
  CompleteAccountMigration(rec, 2, false, true);

  ASSERT_EQ(Stored().size(), 1u);
  EXPECT_EQ(Stored()[0].Get(MR::kState), 1);
  EXPECT_EQ(Stored()[0].Get(MR::kLocalAddress), "carol@other.test");
  EXPECT_EQ(LogTexts(), (std::vector<std::string>{"Messages for 'carol@remote.test' migrated, 2 messages",
                                                  "'carol@other.test' migrated, 2 messages"}));
  TUserSettings carol;
  ASSERT_TRUE(FindAccountByAddress("carol@other.test", carol.bytes, false));
  EXPECT_EQ(TUserSettings::User::kPassword.Get(carol.bytes), "pw9");
  const std::string mailbox = LinuxForm(GetMailboxPath(TUserSettings::User::kMailboxPath.Get(carol.bytes), false, ""));
  ASSERT_FALSE(mailbox.empty());
  EXPECT_NE(mailbox.find("other.test/carol/"), std::string::npos) << mailbox;
  EXPECT_FALSE(fs::exists(dir.Lx("download"))) << "the download folder is removed";
  EXPECT_FALSE(fs::exists(dir.Lx("config/migration.uidl")));
  const auto tree = Tree(mailbox);
  ASSERT_TRUE(tree.count("migrateuidl.dat"));
  // The UIDL file goes into the new mailbox under another name with its content unchanged, and its
  // original in config is gone.
  EXPECT_EQ(tree.at("migrateuidl.dat"), "uid-1 1 10\r\nuid-2 1 11\r\n");
  ASSERT_TRUE(tree.count("Sent/x.imap"));
  int messages = 0;
  for (const auto& [name, content] : tree) {
    // The downloaded messages do not keep their temporary names in the mailbox, so they are
    // recognised by their bodies. The one in Sent has a different text and is not counted.
    EXPECT_EQ(name.find("p.tmp"), std::string::npos) << name;
    if (content.find("first") != std::string::npos || content.find("second") != std::string::npos) ++messages;
  }
  EXPECT_EQ(messages, 2) << "both downloaded messages are in the mailbox";
}

TEST_F(MigrationCompletion, LocalAddressOfADomainMigration) {
  // Each row states the login, the aliases and domain the session saw, and the settings that
  // differ from 0. The sources are ranked: a domain bound to the login's IP (372) replaces the
  // domain found otherwise, and a login that is itself a full address (115) goes before the
  // session's alias and domain.
  struct Row {
    const char* name;
    std::string user, aliases, domain;
    std::vector<std::pair<int32_t, const char*>> settings;
    std::string local;
    std::string loginIP = "";  // of the queued record; other.test is bound to 10.9.9.9
  } rows[] = {
      {"the session's alias and domain", "ann@remote.test", "annie;ann;", "other.test", {}, "annie@other.test"},
      {"370 = 2 drops them", "bea@remote.test", "x;", "other.test", {{370, "2"}},
       "bea@" + GetDomainNameByIndex(0)},
      {"nothing seen", "cyd@remote.test", "", "", {}, "cyd@" + GetDomainNameByIndex(0)},
      {"full-address logins", "dot@other.test", "x;", "example.test", {{115, "1"}}, "dot@other.test"},
      {"login separators", "eli%other.test", "x;", "example.test", {{115, "1"}, {121, "1"}}, "eli@other.test"},
      {"separators off", "fay%other.test", "fay;", "example.test", {{115, "1"}}, "fay@example.test"},
      // 372: the domain bound to the queued login's IP, taken last.
      {"372, bound IP", "gus@remote.test", "gus;", "example.test", {{372, "1"}}, "gus@other.test", "10.9.9.9"},
      {"372 over a full-address login", "hal@example.test", "x;", "example.test", {{115, "1"}, {372, "1"}},
       "hal@other.test", "10.9.9.9"},
      {"372 after 370 = 2", "ida@remote.test", "x;", "example.test", {{370, "2"}, {372, "1"}}, "ida@other.test",
       "10.9.9.9"},
      {"372, no domain bound to the IP", "jon@remote.test", "jon;", "example.test", {{372, "1"}},
       "jon@example.test", "10.7.7.7"},
      {"372 off", "kit@remote.test", "kit;", "example.test", {}, "kit@example.test", "10.9.9.9"},
  };
  ASSERT_TRUE(SetDomainIPBinding(FindDomainIndex("other.test"), "10.9.9.9", false));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Puts the four settings back to 0 before the row's own values, so that no row inherits them
    // from the one before.
    for (int32_t id : {370, 115, 121, 372}) Set(id, "0");
    for (const auto& [id, value] : row.settings) Set(id, value);
    fs::remove(dir.Lx("config/migrate.dat"));
    fs::remove_all(dir.Lx("download"));
    TMigrateRecord queued = MakeRecord(row.user, "pw", 0, row.loginIP);
    ASSERT_TRUE(AccessMigrationRecord(kMigrationAppend, queued));
    // The accounts created by earlier rows remain, so each row needs a local address of its own. A
    // repeated one would already exist.
    TPOP3ClientConnection rec = Session(row.user, "pw", row.aliases, row.domain, 1);
    CompleteAccountMigration(rec, 2, false, true);
    ASSERT_EQ(Stored().size(), 1u);
    EXPECT_EQ(Stored()[0].Get(MR::kLocalAddress), row.local);
    EXPECT_EQ(Stored()[0].Get(MR::kLoginIP), row.loginIP) << "the queued login's IP is kept";
    // Besides the address in the record, the account has to exist under it, so that both were
    // derived from the same choice.
    EXPECT_TRUE(IsLocalAccount(row.local));
  }
}

// The IP a login-time migration queued with is the one setting 372 binds
// to a domain when the messages arrive.
TEST_F(MigrationCompletion, LoginIPOfAQueuedLoginChoosesTheDomain) {
  ASSERT_TRUE(SetDomainIPBinding(FindDomainIndex("other.test"), "10.9.9.9", false));
  Set(372, "1");
  // This account does not exist yet, so the login has no account to answer with. The call's result
  // is of no interest here; what counts is that the record is queued with the IP.
  Set(367, "carol@other.test");
  bool enabled = false, pending = false;
  TMigrateRecord rec;
  std::vector<uint8_t> account(kUserSettingsSize, 0);
  MigrateAccountOnLogin(enabled, rec, pending, account.data(), "carol@remote.test", "pw9", "10.9.9.9", false);
  Posts(2);  // the check session's close, then the request to migrate
  ASSERT_EQ(States(), (std::vector<int>{0}));
  EXPECT_EQ(Stored()[0].Get(MR::kLoginIP), "10.9.9.9");
  // The session reports example.test as its domain, while the queued IP is bound to other.test.
  // The address checked below can therefore only come from the binding.
  TPOP3ClientConnection session = Session("carol@remote.test", "pw9", "carol;", "example.test", 2);
  CompleteAccountMigration(session, 2, false, true);
  ASSERT_EQ(Stored().size(), 1u);
  EXPECT_EQ(Stored()[0].Get(MR::kLocalAddress), "carol@other.test");
  EXPECT_TRUE(IsLocalAccount("carol@other.test"));
  EXPECT_FALSE(IsLocalAccount("carol@example.test"));
}

TEST_F(MigrationCompletion, AliasOrMailboxViolationLeavesTheMessages) {
  AddUser("taken", "pw");
  // An account of the other domain whose folder lies in the one the
  // migrated "mover" would get.
  TUserSettings inner = accounttest::User("inner", "pw");
  // The account is in other.test but its folder lies inside example.test\mover\, so a check
  // limited to accounts of the target domain would not notice the clash.
  TUserSettings::User::kMailboxPath.Set(inner.bytes, "example.test\\mover\\inner\\");
  int32_t innerIndex = -1;
  ASSERT_TRUE(SaveAccount("other.test", inner.bytes, innerIndex));
  struct Row {
    const char* name;
    std::string aliases;
    std::string local;
  } rows[] = {
      {"alias taken", "taken;", "taken@example.test"},
      {"alias leaving its folder", "..;", "..@example.test"},
      {"invalid alias", "a b;", "a b@example.test"},
      {"mailbox folder holding another domain's account", "mover;", "mover@example.test"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ClearLog();
    fs::remove(dir.Lx("config/migrate.err"));
    fs::remove_all(dir.Lx("download"));
    TPOP3ClientConnection rec = Session("zed@remote.test", "pw", row.aliases, "example.test", 2);
    // Both trees are taken after Session has written its files and before the completion runs.
    // Comparing names and contents afterwards shows that a refused account neither moves messages
    // nor leaves a partly made mailbox.
    const auto before = Tree(dir.Lx("download"));
    const auto mailRoot = Tree(dir.Lx("mail"));
    CompleteAccountMigration(rec, 2, false, true);
    EXPECT_EQ(LogTexts(),
              (std::vector<std::string>{"Messages for 'zed@remote.test' migrated, 2 messages",
                                        "Error, '" + row.local +
                                            "' cannot be created, alias or mailbox violation. Additional info in "
                                            "error log."}));
    EXPECT_EQ(ReadWholeFile(dir.Lx("config/migrate.err")),
              "You have to create and trim this account manually.\r\nDownloaded messages for the account can be "
              "found in " + dir.Sys("download/") + "\r\n");
    EXPECT_EQ(Tree(dir.Lx("download")), before) << "the messages stay where they were downloaded";
    EXPECT_EQ(Tree(dir.Lx("mail")), mailRoot) << "no mailbox was made";
    EXPECT_TRUE(fs::exists(dir.Lx("config/migration.uidl")));
  }
  // The names from the rows for the folder and the mailbox clash must not exist as accounts
  // either; "taken" is left out because it was there before.
  EXPECT_FALSE(IsLocalAccount("..@example.test"));
  EXPECT_FALSE(IsLocalAccount("mover@example.test"));
}

// Mode 3 is the finishing pass: it gives state 2 when complete and 1 when messages were left. Mode
// 4 moves messages only and stays at 1 in both cases. A failed login sets state 2 in the modes
// tested, 2 and 4, so the record does not remain open.
TEST_F(MigrationCompletion, StatesAndTextsByModeAndLogin) {
  struct Row {
    const char* name;
    uint8_t mode;
    bool failed, complete;
    int state;
    std::string log;
  } rows[] = {
      {"mode 3", 3, false, true, 2, "'kim@remote.test' migration finished, 3 additional messages"},
      // A last pass that left messages on the old server.
      {"mode 3, messages left", 3, false, false, 1, "'kim@remote.test' migration not finished, 3 additional messages"},
      {"mode 4", 4, false, true, 1, "Messages for 'kim@remote.test' migrated, 3 messages"},
      {"mode 4, messages left", 4, false, false, 1, "Messages for 'kim@remote.test' migrated, 3 messages"},
      {"mode 4, login failed", 4, true, false, 2, "Could not migrate 'kim@remote.test' from the remote server"},
      {"mode 2, login failed", 2, true, false, 2, "Could not migrate 'kim@remote.test' from the remote server"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ClearLog();
    fs::remove(dir.Lx("config/migrate.dat"));
    TMigrateRecord queued = MakeRecord("kim@remote.test", "pw", 0, "10.2.2.2");
    queued.Set(MR::kLocalAddress, "kim@example.test");
    ASSERT_TRUE(AccessMigrationRecord(kMigrationAppend, queued));
    TPOP3ClientConnection rec = Session("kim@remote.test", "pw", "kim;", "example.test", 3);
    CompleteAccountMigration(rec, row.mode, row.failed, row.complete);
    ASSERT_EQ(Stored().size(), 1u);
    EXPECT_EQ(Stored()[0].Get(MR::kState), row.state);
    // Modes 3 and 4 must change the state and leave the address and IP of the stored record alone.
    // The mode 2 row is not held to this.
    if (row.mode != 2) {
      EXPECT_EQ(Stored()[0].Get(MR::kLocalAddress), "kim@example.test") << "the stored record is kept";
      EXPECT_EQ(Stored()[0].Get(MR::kLoginIP), "10.2.2.2");
    }
    EXPECT_EQ(LogTexts(), (std::vector<std::string>{row.log}));
    EXPECT_FALSE(IsLocalAccount("kim@example.test")) << "only a domain migration creates accounts";
    EXPECT_TRUE(fs::exists(dir.Lx("download/1p.tmp")));
  }
  // A session without remote user leaves everything alone.
  ClearLog();
  // With an empty remote user there is nothing to look up: no log is written, and the list still
  // shows the state 2 that the last row left.
  TPOP3ClientConnection rec = Session("", "pw", "kim;", "example.test", 3);
  CompleteAccountMigration(rec, 2, false, true);
  EXPECT_FALSE(fs::exists(dir.Lx("migration.log")));
  EXPECT_EQ(States(), (std::vector<int>{2}));
}

}  // namespace
