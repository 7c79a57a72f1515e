// One table of administration operations through the exports, run on an
// installation that keeps its directory in files and on one that keeps it
// in the database back end (lib/db.so), on each of its engines (a SQLite
// file, the test program's MariaDB server): every result, buffer and record
// byte must agree. The database installation writes no users.cfg, keeps no
// password in clear, and a new process reads the same directory back.
#include <unistd.h>

#include <filesystem>

#include "api/ApiTestSupport.h"
#include "core/AccountRecord.h"
#include "core/AccountUnit.h"
#include "core/DatabaseBackEnd.h"
#include "platform/Clock.h"
#include "platform/Process.h"
#include "support/AccountTestSupport.h"
#include "support/MariaDBServer.h"

namespace {

namespace fs = std::filesystem;
using apitest::ApiTest;
using accounttest::OfType;
using accounttest::User;
using U = TUserSettings::User;

constexpr int32_t kRecord = int32_t(kUserSettingsSize);
constexpr int32_t kDomainRecord = int32_t(kDomainSettingsSize);
constexpr int32_t kStorageModeId = 117;
constexpr int32_t kConnectionId = 97;
constexpr const char* kServerDatabase = "tolvane_modes";

std::string Hex(const void* data, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  const auto* p = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

enum class Engine { SQLite, MariaDB };

std::string EngineName(const ::testing::TestParamInfo<Engine>& info) {
  return info.param == Engine::SQLite ? "SQLite" : "MariaDB";
}

class StorageModes : public ApiTest, public ::testing::WithParamInterface<Engine> {
protected:
  void SetUp() override {
    ApiTest::SetUp();
    ClearAccountStateForTest();
  }
  void TearDown() override {
    UnloadDatabaseLibrary();
    ClearAccountStateForTest();
    ApiTest::TearDown();
  }

  // The directory's connection text: directory.db beside the installation,
  // or a fresh database of the test program's server.
  std::string Connection() {
    if (GetParam() == Engine::SQLite) return "directory.db;;;;7";
    testsupport::MariaDBServer& server = testsupport::ProgramMariaDB();
    if (!server.ok()) {
      ADD_FAILURE() << server.error();
      return "";
    }
    const std::string made = server.FreshDatabase(kServerDatabase);
    if (!made.empty()) ADD_FAILURE() << made;
    return server.ConnectionText(kServerDatabase);
  }

  // A new installation; with database, its directory goes to the engine.
  void MakeInstallation(bool database) {
    // A back end still bound from an earlier test would keep its connection.
    UnloadDatabaseLibrary();
    InitInstallation();
    if (!database) return;
    const std::string connection = Connection();
    ASSERT_FALSE(connection.empty());
    fs::copy_file(testsupport::BuildDir() + "/lib/db.so", install_.Lx("db.so"),
                  fs::copy_options::overwrite_existing);
    const uint8_t mode = 2;
    ASSERT_EQ(SetConfigSetting(kStorageModeId, &mode, 1), 0);
    ASSERT_EQ(SetText(kConnectionId, connection.c_str()), 0);
    ASSERT_EQ(SaveConfig(), 0);
    ASSERT_EQ(Init(InstallArg().c_str()), 0);
  }

  // Runs the operations and gives one line per result.
  std::vector<std::string> Run() {
    platform::FakeClock clock;
    platform::ScopedClock useClock(clock);
    std::vector<std::string> out;
    auto note = [&](const std::string& what, int64_t result, const std::string& bytes = "") {
      out.push_back(what + " -> " + std::to_string(result) + (bytes.empty() ? "" : " " + bytes));
    };
    TDomainSettings domain;
    note("AddDomain a", AddDomain("a.test", domain.bytes.data(), kDomainRecord));
    note("AddDomain b", AddDomain("b.test", domain.bytes.data(), kDomainRecord));
    note("AddDomain a again", AddDomain("a.test", domain.bytes.data(), kDomainRecord));
    note("GetDomainCount", GetDomainCount());

    auto add = [&](const std::string& what, const char* d, TUserSettings a) {
      note("AddUser " + what, AddUser(d, a.bytes.data(), kRecord));
    };
    add("john", "a.test", User("john;js", "Pw-1", "john"));
    add("mary", "a.test", User("mary", "Pw-2"));
    add("news", "a.test", OfType(kAccountList, "news"));
    add("server", "a.test", OfType(kAccountListServer, "lists"));
    add("team", "a.test", OfType(kAccountGroup, "team;staff"));
    add("john in b", "b.test", User("john", "Pw-3", "john"));
    add("taken alias", "a.test", User("JS", "x"));
    add("no alias", "a.test", User("", "x"));
    add("bad mailbox", "a.test", User("bad", "x", "a/b"));
    add("unknown domain", "c.test", User("z", "x"));

    auto load = [&](const char* d, int32_t i) {
      TUserSettings a;
      const int32_t r = LoadUser(d, i, a.bytes.data(), kRecord);
      note(std::string("LoadUser ") + d + " " + std::to_string(i), r, r > 0 ? Hex(a.bytes.data(), a.bytes.size()) : "");
      return a;
    };
    auto list = [&](const char* d) {
      char buf[1024];
      int32_t len = sizeof buf;
      const int32_t r = GetUserList(d, buf, &len);
      note(std::string("GetUserList ") + d, r, r > 0 ? Hex(buf, size_t(r)) : "");
    };
    for (int32_t i = -1; i <= 5; ++i) load("a.test", i);
    list("a.test");
    list("b.test");
    note("GetUserCount a", GetUserCount("a.test"));
    for (const char* alias : {"john", "JS", "mary", "News", "lists", "staff", "nobody", "mary;team"})
      note(std::string("GetUserIndex ") + alias, GetUserIndex("a.test", alias));

    // Save: a changed name, then an alias another account holds.
    TUserSettings mary = load("a.test", 1);
    TUserSettings::kNameText.Set(mary.bytes, "Mary Major");
    note("SaveUser mary", SaveUser("a.test", 1, mary.bytes.data(), kRecord));
    TUserSettings::kAliases.Set(mary.bytes, "mary;john");
    note("SaveUser taken", SaveUser("a.test", 1, mary.bytes.data(), kRecord));
    load("a.test", 1);

    // IP bindings.
    const std::string ips = "10.0.0.1;10.0.0.2";
    note("SetDomainIP b", SetDomainIP(1, ips.data(), int32_t(ips.size())));
    char ipBuf[256] = {};
    const int32_t ipLen = GetDomainIP(1, ipBuf, sizeof ipBuf);
    note("GetDomainIP b", ipLen, ipLen > 0 ? std::string(ipBuf, size_t(ipLen)) : "");

    // Enumerations, with and without a query.
    for (const char* query : {static_cast<const char*>(nullptr), "U_Type = 0", "U_Type = 7"}) {
      int32_t handle = 0;
      const int32_t opened = APIInitUsersQuery(&handle, "a.test", query);
      std::string seen;
      TUserSettings a;
      while (opened && APINextUser(handle, a.bytes.data(), kRecord)) seen += TUserSettings::kAliases.Get(a.bytes) + "|";
      if (opened) APIDoneUsers(handle);
      note(std::string("enumerate ") + (query ? query : "all"), opened, seen);
    }

    // Logins.
    auto login = [&](const char* user, const char* password) {
      TUserSettings a;
      int32_t index = -9;
      const int32_t r = AuthenticateUser(user, password, "", &index, a.bytes.data(), kRecord);
      note(std::string("AuthenticateUser ") + user + " " + password, r,
           r > 0 ? std::to_string(index) + " " + Hex(a.bytes.data(), a.bytes.size()) : "");
    };
    login("john", "Pw-1");
    login("john", "Pw-3");
    login("john", "wrong");
    login("nobody", "Pw-1");

    // Rename and delete.
    note("RenameDomain b c", RenameDomain("b.test", "c.test"));
    load("c.test", 0);
    note("GetUserCount b", GetUserCount("b.test"));
    note("DeleteUser a 1", DeleteUser("a.test", 1));
    note("DeleteUser a 9", DeleteUser("a.test", 9));
    list("a.test");
    for (int32_t i = 0; i < 4; ++i) load("a.test", i);
    note("DeleteDomain c", DeleteDomain(1));
    note("GetDomainCount", GetDomainCount());
    note("GetUserCount c", GetUserCount("c.test"));
    return out;
  }
};

TEST_P(StorageModes, DatabaseAnswersAsTheFiles) {
  MakeInstallation(false);
  const std::vector<std::string> files = Run();
  ASSERT_TRUE(fs::exists(install_.Lx("config/a.test/users.cfg")));

  // The same operations on a new installation in storage mode 2.
  ResetState();
  ClearAccountStateForTest();
  fs::remove_all(install_.Lx("config"));
  MakeInstallation(true);
  const std::vector<std::string> database = Run();
  ASSERT_EQ(files.size(), database.size());
  for (size_t i = 0; i < files.size(); ++i) EXPECT_EQ(database[i], files[i]) << "row " << i;
  EXPECT_FALSE(fs::exists(install_.Lx("config/a.test/users.cfg"))) << "the directory is in the database";
  // The engine holds the directory, no password in clear, and nothing of
  // the deleted domain.
  auto sql = [&](const std::string& statement) {
    if (GetParam() == Engine::MariaDB) return testsupport::ProgramMariaDB().Query(statement, kServerDatabase);
    std::string out;
    EXPECT_EQ(0, testsupport::RunProgram({"/usr/bin/sqlite3", "-batch", "-noheader", "-separator", "\t",
                                          install_.Lx("directory.db"), statement},
                                         out, 10000))
        << out;
    return out;
  };
  EXPECT_EQ(GetParam() == Engine::SQLite, fs::exists(install_.Lx("directory.db")));
  EXPECT_EQ("1\t5\t5\n", sql("SELECT (SELECT COUNT(*) FROM dir_domains), (SELECT COUNT(*) FROM dir_accounts), "
                             "(SELECT COUNT(DISTINCT account_id) FROM dir_aliases)"));
  EXPECT_EQ("0\n", sql("SELECT COUNT(*) FROM dir_accounts WHERE INSTR(record, 'Pw-') > 0 OR "
                       "INSTR(password, 'Pw-') > 0"));

  // A new process reads the directory back from the database, with the
  // back end found beside the library (not in the installation).
  fs::remove(install_.Lx("db.so"));
  std::string output;
  platform::ProcessOptions options;
  options.argv = {testsupport::BuildDir() + "/bin/tolvane-auth", "login", InstallArg(), "PLAIN", "john",
                  "--no-delay"};
  int fd[2];
  ASSERT_EQ(pipe(fd), 0);
  ASSERT_EQ(write(fd[1], "Pw-1\n", 5), 5);
  close(fd[1]);
  options.stdIn = fd[0];
  int code = -1;
  EXPECT_EQ(platform::RunAndCapture(options, 60000, output, code), platform::RunOutcome::Finished);
  close(fd[0]);
  EXPECT_EQ(code, 0) << output;
  EXPECT_EQ(output, "OK a.test\n");
}

INSTANTIATE_TEST_SUITE_P(Engines, StorageModes, ::testing::Values(Engine::SQLite, Engine::MariaDB), EngineName);

}  // namespace
