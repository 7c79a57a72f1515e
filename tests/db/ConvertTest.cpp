// Converting a directory from the files into the database and back, and
// between the database's engines (a SQLite file, the test program's MariaDB
// server) either way: what the exports read afterwards in each storage mode
// is what they read before, passwords never plain at rest, and a failed
// conversion changes nothing.
#include <algorithm>
#include <filesystem>

#include "api/ApiTestSupport.h"
#include "core/AccountRecord.h"
#include "core/AccountUnit.h"
#include "core/DatabaseBackEnd.h"
#include "core/StructureUnit.h"
#include "db/BackEndTestSupport.h"
#include "support/AccountTestSupport.h"
#include "support/MariaDBServer.h"

namespace {

namespace fs = std::filesystem;

// Compares two snapshots line by line, naming the first differing byte.
void ExpectSame(const std::vector<std::string>& got, const std::vector<std::string>& want, const char* what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < got.size(); ++i) {
    if (got[i] == want[i]) continue;
    size_t at = 0;
    while (at < got[i].size() && at < want[i].size() && got[i][at] == want[i][at]) ++at;
    ADD_FAILURE() << what << ": line " << i << " differs at byte " << at << " of " << want[i].size();
  }
}
using apitest::ApiTest;
using accounttest::OfType;
using accounttest::User;

constexpr int32_t kUserRecord = int32_t(kUserSettingsSize);
constexpr const char* kDirectoryConnection = "directory.db;;;;7";

class StorageConversion : public ApiTest {
protected:
  void SetUp() override {
    ApiTest::SetUp();
    ClearAccountStateForTest();
  }
  void TearDown() override {
    ClearAccountStateForTest();
    ApiTest::TearDown();
  }

  // Everything the exports tell of the directory, one line per answer.
  std::vector<std::string> Snapshot() {
    std::vector<std::string> out;
    const int32_t domains = GetDomainCount();
    out.push_back("domains " + std::to_string(domains));
    for (int32_t d = 0; d < domains; ++d) {
      char name[256] = {};
      GetDomainName(d, name, sizeof name);
      TDomainSettings record;
      const int32_t loaded = LoadDomain(d, record.bytes.data(), int32_t(kDomainSettingsSize));
      char ip[256] = {};
      const int32_t ipLen = GetDomainIP(d, ip, sizeof ip);
      out.push_back(std::string(name) + " " + std::to_string(loaded) + " " +
                    std::string(reinterpret_cast<const char*>(record.bytes.data()), record.bytes.size()) + " ip " +
                    (ipLen > 0 ? std::string(ip, size_t(ipLen)) : "-"));
      const int32_t count = GetUserCount(name);
      for (int32_t i = 0; i < count; ++i) {
        TUserSettings a;
        const int32_t r = LoadUser(name, i, a.bytes.data(), kUserRecord);
        // Past its length the password field holds whatever the store left
        // there (the file store: the tail of the stored form).
        if (TUserSettings::kType.Get(a.bytes) == kAccountUser) {
          const size_t n = a.bytes[TUserSettings::User::kPassword.offset];
          std::fill(a.bytes.begin() + long(TUserSettings::User::kPassword.offset + 1 + n),
                    a.bytes.begin() + long(TUserSettings::User::kPassword.offset + 1 + 127), uint8_t(0));
        }
        out.push_back(std::to_string(r) + " " + std::string(reinterpret_cast<const char*>(a.bytes.data()), a.bytes.size()));
      }
    }
    return out;
  }

  void UseDatabase(bool on, const std::string& connection = kDirectoryConnection) {
    const uint8_t mode = on ? 2 : 0;
    ASSERT_EQ(SetConfigSetting(117, &mode, 1), 0);
    ASSERT_EQ(SetText(97, connection.c_str()), 0);
    ASSERT_EQ(SaveConfig(), 0);
    ResetState();
    ClearAccountStateForTest();
    ASSERT_EQ(Init(InstallArg().c_str()), 0);
  }

  // The back end, bound to this installation.
  void BindBackEnd(const std::string& connection = kDirectoryConnection) {
    fs::copy_file(testsupport::BuildDir() + "/lib/db.so", install_.Lx("db.so"), fs::copy_options::overwrite_existing);
    ASSERT_TRUE(LoadDatabaseLibrary());
    ASSERT_TRUE(CallDBSetConnection(connection.c_str()));
    ASSERT_TRUE(CallDBLoadConfig(InstallSys().c_str()));
  }

  // The back end's last error text.
  static std::string BackEndError() {
    char buf[512] = "";
    CallDBGetErrorString(buf, int32_t(sizeof buf));
    return buf;
  }

  std::string RunConversion(bool toDatabase, int32_t& result) {
    char message[256] = {};
    result = CallDBConvertStorage(toDatabase ? 1 : 0, message, sizeof message);
    return message;
  }
};

TEST_F(StorageConversion, FilesToDatabaseAndBackKeepWhatTheExportsRead) {
  InitInstallation();
  TDomainSettings domain;
  TDomainSettings::kFreeText.Set(domain.bytes, "first domain");
  ASSERT_EQ(AddDomain("a.test", domain.bytes.data(), int32_t(kDomainSettingsSize)), 0);
  ASSERT_EQ(AddDomain("b.test", domain.bytes.data(), int32_t(kDomainSettingsSize)), 0);
  ASSERT_EQ(SetDomainIP(1, "10.1.1.1", 8), 0);
  // A password too long for the stored form, then password encryption on
  // in the file store: stored forms are read plain.
  ASSERT_GE(AddUser("b.test", User("mary", std::string(110, 'p')).bytes.data(), kUserRecord), 0);
  const uint8_t on = 1;
  ASSERT_EQ(SetConfigSetting(205, &on, 1), 0);
  ASSERT_GE(AddUser("a.test", User("john;js", "Canary-Pw-1", "john").bytes.data(), kUserRecord), 0);
  ASSERT_GE(AddUser("a.test", OfType(kAccountList, "news").bytes.data(), kUserRecord), 0);
  const std::vector<std::string> files = Snapshot();
  ASSERT_EQ(files.size(), 6u);

  BindBackEnd();
  int32_t result = 0;
  EXPECT_EQ(RunConversion(true, result), "Converted 2 domains and 3 accounts into the database");
  EXPECT_EQ(result, 1);
  UnloadDatabaseLibrary();
  UseDatabase(true);
  ExpectSame(Snapshot(), files, "in the database");
  for (const char* f : {"directory.db", "directory.db-wal"}) {
    if (!fs::exists(install_.Lx(f))) continue;
    EXPECT_EQ(testsupport::ReadWholeFile(install_.Lx(f)).find("Canary-Pw-1"), std::string::npos) << f;
  }

  // Back into the files: the old files go first, so all that is read comes
  // from the conversion.
  fs::remove_all(install_.Lx("config/a.test"));
  fs::remove_all(install_.Lx("config/b.test"));
  fs::remove(install_.Lx("config/domains.cfg"));
  ASSERT_TRUE(EnsureDatabaseLayer(false));
  EXPECT_EQ(RunConversion(false, result), "Converted 2 domains and 3 accounts into the files");
  EXPECT_EQ(result, 1);
  UnloadDatabaseLibrary();
  UseDatabase(false);
  ExpectSame(Snapshot(), files, "back in the files");
  EXPECT_EQ(testsupport::ReadWholeFile(install_.Lx("config/a.test/users.cfg")).size(), 2 * kUserSettingsSize);
}

// Files -> MariaDB -> SQLite -> MariaDB (another database) -> files, each
// step read back through the exports in its storage mode.
TEST_F(StorageConversion, BetweenTheFilesAndBothEnginesEitherWay) {
  testsupport::MariaDBServer& server = testsupport::ProgramMariaDB();
  ASSERT_TRUE(server.ok()) << server.error();
  ASSERT_EQ("", server.FreshDatabase("tolvane_convert_a"));
  ASSERT_EQ("", server.FreshDatabase("tolvane_convert_b"));
  const std::string first = server.ConnectionText("tolvane_convert_a");
  // The second through the socket, the other form of the host field.
  const std::string second = server.SocketConnectionText("tolvane_convert_b");

  InitInstallation();
  TDomainSettings domain;
  TDomainSettings::kFreeText.Set(domain.bytes, "first domain");
  ASSERT_EQ(AddDomain("a.test", domain.bytes.data(), int32_t(kDomainSettingsSize)), 0);
  ASSERT_EQ(AddDomain("b.test", domain.bytes.data(), int32_t(kDomainSettingsSize)), 0);
  ASSERT_EQ(SetDomainIP(1, "10.1.1.1", 8), 0);
  // Names and bytes that a text column or a case-blind comparison would
  // change: upper-case aliases, bytes above 127 and a quote in the name
  // text, a long password.
  ASSERT_GE(AddUser("a.test", User("john;JS", "Canary-Pw-1", "john").bytes.data(), kUserRecord), 0);
  TUserSettings eleve = User("js2;Eleve", "Pw-2", "eleve");
  TUserSettings::kNameText.Set(eleve.bytes, "\xC9l\xE8ve O'Neil \xFF");
  ASSERT_GE(AddUser("a.test", eleve.bytes.data(), kUserRecord), 0);
  ASSERT_GE(AddUser("a.test", OfType(kAccountList, "news").bytes.data(), kUserRecord), 0);
  ASSERT_GE(AddUser("b.test", User("mary", std::string(110, 'p')).bytes.data(), kUserRecord), 0);
  const std::vector<std::string> files = Snapshot();
  ASSERT_EQ(files.size(), 7u);

  // Files into the server.
  BindBackEnd(first);
  int32_t result = 0;
  EXPECT_EQ(RunConversion(true, result), "Converted 2 domains and 4 accounts into the database") << BackEndError();
  EXPECT_EQ(result, 1);
  UnloadDatabaseLibrary();
  UseDatabase(true, first);
  ExpectSame(Snapshot(), files, "on the server");
  EXPECT_EQ("0\n", server.Query("SELECT COUNT(*) FROM dir_accounts WHERE LOCATE('Canary', record) > 0 OR "
                               "LOCATE('Canary', password) > 0",
                               "tolvane_convert_a"));

  // The server's directory into a SQLite file, and on into a second
  // database of the server.
  ASSERT_TRUE(EnsureDatabaseLayer(false));
  ASSERT_EQ(1, CallDBMigrateDatabase(first.c_str(), kDirectoryConnection, "", 0)) << BackEndError();
  UnloadDatabaseLibrary();
  UseDatabase(true, kDirectoryConnection);
  ExpectSame(Snapshot(), files, "in the SQLite file");
  ASSERT_TRUE(EnsureDatabaseLayer(false));
  ASSERT_EQ(1, CallDBMigrateDatabase(kDirectoryConnection, second.c_str(), "", 0)) << BackEndError();
  UnloadDatabaseLibrary();
  UseDatabase(true, second);
  ExpectSame(Snapshot(), files, "in the second server database");
  EXPECT_EQ("2\t4\n", server.Query("SELECT (SELECT COUNT(*) FROM dir_domains), (SELECT COUNT(*) FROM dir_accounts)",
                                   "tolvane_convert_b"));

  // Back into the files from the server.
  fs::remove_all(install_.Lx("config/a.test"));
  fs::remove_all(install_.Lx("config/b.test"));
  fs::remove(install_.Lx("config/domains.cfg"));
  ASSERT_TRUE(EnsureDatabaseLayer(false));
  EXPECT_EQ(RunConversion(false, result), "Converted 2 domains and 4 accounts into the files") << BackEndError();
  EXPECT_EQ(result, 1);
  UnloadDatabaseLibrary();
  UseDatabase(false);
  ExpectSame(Snapshot(), files, "back in the files");
}

// A conversion into a server database that fails part-way leaves what the
// database held before.
TEST_F(StorageConversion, AFailedConversionChangesNothingOnTheServer) {
  testsupport::MariaDBServer& server = testsupport::ProgramMariaDB();
  ASSERT_TRUE(server.ok()) << server.error();
  ASSERT_EQ("", server.FreshDatabase("tolvane_convert_c"));
  const std::string connection = server.ConnectionText("tolvane_convert_c");
  InitInstallation();
  TDomainSettings domain;
  ASSERT_EQ(AddDomain("a.test", domain.bytes.data(), int32_t(kDomainSettingsSize)), 0);
  ASSERT_GE(AddUser("a.test", User("john", "pw").bytes.data(), kUserRecord), 0);
  BindBackEnd(connection);
  int32_t result = 0;
  ASSERT_EQ(RunConversion(true, result), "Converted 1 domains and 1 accounts into the database") << BackEndError();

  // A second domain whose second record has no alias: the conversion stops
  // after writing some of the new rows, and the server keeps the old ones.
  ASSERT_EQ(AddDomain("b.test", domain.bytes.data(), int32_t(kDomainSettingsSize)), 0);
  ASSERT_GE(AddUser("b.test", User("mary", "pw").bytes.data(), kUserRecord), 0);
  std::string users = testsupport::ReadWholeFile(install_.Lx("config/b.test/users.cfg"));
  std::string empty(kUserSettingsSize, '\0');
  ScrambleRecord(reinterpret_cast<uint8_t*>(empty.data()), empty.size(), 0);
  install_.Put("config/b.test/users.cfg", users + empty);
  const std::string before = server.Query(
      "SELECT d.name, d.position, d.account_count, a.idx, a.mailbox FROM dir_domains d JOIN dir_accounts a ON "
      "a.domain_id = d.id ORDER BY d.position, a.idx",
      "tolvane_convert_c");
  ASSERT_EQ(before, "a.test\t0\t1\t0\tjohn\n");
  const std::string message = RunConversion(true, result);
  EXPECT_EQ(result, 0);
  EXPECT_NE(message.find("has no alias"), std::string::npos) << message;
  EXPECT_EQ(before, server.Query("SELECT d.name, d.position, d.account_count, a.idx, a.mailbox FROM dir_domains d "
                                 "JOIN dir_accounts a ON a.domain_id = d.id ORDER BY d.position, a.idx",
                                 "tolvane_convert_c"));
  EXPECT_EQ("1\n", server.Query("SELECT COUNT(*) FROM dir_domains", "tolvane_convert_c"));
  UnloadDatabaseLibrary();
}

// Log lines and challenge data migrate from a SQLite file to the server and
// on into a new SQLite file, byte for byte.
TEST_F(StorageConversion, LogsAndChallengeDataMigrateBetweenEngines) {
  REQUIRE_SQLITE_PROGRAM();
  testsupport::MariaDBServer& server = testsupport::ProgramMariaDB();
  ASSERT_TRUE(server.ok()) << server.error();
  ASSERT_EQ("", server.FreshDatabase("tolvane_logs"));
  ASSERT_EQ("", server.FreshDatabase("tolvane_challenge"));
  InitInstallation();
  BindBackEnd();
  const std::string logs = "logs.db;;;;7";
  for (int i = 0; i < 40; ++i)
    ASSERT_EQ(1, CallDBDoLog(logs.c_str(), i % 25, 1 + i % 3, "tag", "SMTP", "0A", "2026-12-14 12:00:00",
                             ("line " + std::to_string(i) + " \xE9\t'\"\\ End").c_str()))
        << BackEndError();
  const std::string challenge = "challenge.db;;;;7";
  ASSERT_EQ(1, CallDBAddSenderChallenge(challenge.c_str(), "s@far.test", "joe@x.test", "2", "F0001", "10.0.0.1",
                                        "ABCD", "Hello"))
      << BackEndError();

  const std::string select = "SELECT kind, level, tag, source, thread, logged, HEX(line) FROM log_lines ORDER BY id";
  auto sqlite = [&](const std::string& file, const std::string& sql) {
    std::string out;
    EXPECT_EQ(0, testsupport::RunProgram({"/usr/bin/sqlite3", "-batch", "-noheader", "-separator", "\t",
                                          install_.Lx(file), sql},
                                         out, 10000))
        << out;
    return out;
  };
  const std::string lines = sqlite("logs.db", select);
  ASSERT_EQ(40, std::count(lines.begin(), lines.end(), '\n')) << lines;

  const std::string serverLogs = server.ConnectionText("tolvane_logs");
  const std::string serverChallenge = server.ConnectionText("tolvane_challenge");
  ASSERT_EQ(1, CallDBMigrateDatabase(logs.c_str(), serverLogs.c_str(), "migrate.log", 1)) << BackEndError();
  // The progress log names the server's database, never the password.
  const std::string progress = testsupport::ReadWholeFile(install_.Lx("migrate.log"));
  EXPECT_NE(progress.find("tolvane_logs on 127.0.0.1:" + std::to_string(server.port())), std::string::npos)
      << progress;
  EXPECT_NE(progress.find(" done\r\n"), std::string::npos) << progress;
  EXPECT_EQ(progress.find(server.password()), std::string::npos) << progress;
  ASSERT_EQ(1, CallDBMigrateDatabase(challenge.c_str(), serverChallenge.c_str(), "", 3)) << BackEndError();
  EXPECT_EQ(lines, server.Query(select, "tolvane_logs"));
  char state[16], folder[64];
  ASSERT_EQ(1, CallDBSenderChallenge(serverChallenge.c_str(), "s@far.test", "joe@x.test", state, 16, folder, 64,
                                     "joe@x.test"))
      << BackEndError();
  EXPECT_STREQ("2", state);
  EXPECT_STREQ("F0001", folder);

  ASSERT_EQ(1, CallDBMigrateDatabase(serverLogs.c_str(), "logs2.db;;;;7", "", 1)) << BackEndError();
  ASSERT_EQ(1, CallDBMigrateDatabase(serverChallenge.c_str(), "challenge2.db;;;;7", "", 3)) << BackEndError();
  EXPECT_EQ(lines, sqlite("logs2.db", select));
  ASSERT_EQ(1, CallDBSenderChallenge("challenge2.db;;;;7", "s@far.test", "joe@x.test", state, 16, folder, 64,
                                     "joe@x.test"))
      << BackEndError();
  EXPECT_STREQ("2", state);
  EXPECT_STREQ("F0001", folder);
  UnloadDatabaseLibrary();
}

// A migration into the server that fails part-way (a row the server's
// column cannot take, after others were written) leaves the target's
// directory as it was.
TEST_F(StorageConversion, AFailedMigrationLeavesTheServerAsItWas) {
  REQUIRE_SQLITE_PROGRAM();
  testsupport::MariaDBServer& server = testsupport::ProgramMariaDB();
  ASSERT_TRUE(server.ok()) << server.error();
  ASSERT_EQ("", server.FreshDatabase("tolvane_migrate"));
  const std::string target = server.ConnectionText("tolvane_migrate");
  InitInstallation();
  BindBackEnd();
  ASSERT_EQ(1, CallDBAddDomain("a.test")) << BackEndError();
  for (const char* alias : {"one", "two", "three"}) {
    int32_t index = -1;
    TDBUserSettings r{};
    TUserSettings::kAliases.Set(platform::RecordSpan(r.bytes, sizeof r.bytes), alias);
    ASSERT_EQ(1, CallDBSaveUsers("a.test", &r, &index)) << BackEndError();
  }
  ASSERT_EQ(1, CallDBMigrateDatabase(kDirectoryConnection, target.c_str(), "", 0)) << BackEndError();
  const std::string select =
      "SELECT d.name, a.idx, a.aliases FROM dir_domains d JOIN dir_accounts a ON a.domain_id = d.id ORDER BY a.idx";
  const std::string before = server.Query(select, "tolvane_migrate");
  ASSERT_EQ("a.test\t0\tone\na.test\t1\ttwo\na.test\t2\tthree\n", before);

  // In the SQLite file: a fourth account, then the last account's mailbox
  // name made longer than the server's column.
  int32_t index = -1;
  TDBUserSettings r{};
  TUserSettings::kAliases.Set(platform::RecordSpan(r.bytes, sizeof r.bytes), "four");
  ASSERT_EQ(1, CallDBSaveUsers("a.test", &r, &index)) << BackEndError();
  std::string out;
  ASSERT_EQ(0, testsupport::RunProgram({"/usr/bin/sqlite3", install_.Lx("directory.db"),
                                        "UPDATE dir_accounts SET mailbox = printf('%.2000c', 'm') WHERE idx = 3"},
                                       out, 10000))
      << out;
  EXPECT_EQ(0, CallDBMigrateDatabase(kDirectoryConnection, target.c_str(), "", 0));
  EXPECT_NE(BackEndError().find("mailbox"), std::string::npos) << BackEndError();
  EXPECT_EQ(before, server.Query(select, "tolvane_migrate"));
  EXPECT_EQ("1\n", server.Query("SELECT COUNT(*) FROM dir_domains", "tolvane_migrate"));
  UnloadDatabaseLibrary();
}

TEST_F(StorageConversion, AFailedConversionChangesNothing) {
  InitInstallation();
  TDomainSettings domain;
  ASSERT_EQ(AddDomain("a.test", domain.bytes.data(), int32_t(kDomainSettingsSize)), 0);
  ASSERT_GE(AddUser("a.test", User("john", "pw").bytes.data(), kUserRecord), 0);
  BindBackEnd();
  int32_t result = 0;
  ASSERT_EQ(RunConversion(true, result), "Converted 1 domains and 1 accounts into the database");

  // A record without an alias in users.cfg stops the conversion; the
  // database keeps what it had.
  std::string users = testsupport::ReadWholeFile(install_.Lx("config/a.test/users.cfg"));
  std::string empty(kUserSettingsSize, '\0');
  ScrambleRecord(reinterpret_cast<uint8_t*>(empty.data()), empty.size(), 0);
  users += empty;
  install_.Put("config/a.test/users.cfg", users);
  const std::string message = RunConversion(true, result);
  EXPECT_EQ(result, 0);
  EXPECT_NE(message.find("has no alias"), std::string::npos) << message;
  TDBUserSettings account;
  EXPECT_EQ(CallDBGetUsers("a.test", &account, 0), 1);

  // No domains.cfg: a clear failure.
  fs::remove(install_.Lx("config/domains.cfg"));
  EXPECT_NE(RunConversion(true, result).find("domains.cfg"), std::string::npos);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(CallDBGetUsers("a.test", &account, 0), 1);
  UnloadDatabaseLibrary();
}

}  // namespace
