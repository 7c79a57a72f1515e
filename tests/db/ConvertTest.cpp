// Converting a directory from the files into the database and back: what the
// exports read afterwards in each storage mode is what they read before,
// passwords never plain at rest, and a failed conversion changes nothing.
#include <filesystem>

#include "api/ApiTestSupport.h"
#include "core/AccountRecord.h"
#include "core/AccountUnit.h"
#include "core/DatabaseBackEnd.h"
#include "core/StructureUnit.h"
#include "support/AccountTestSupport.h"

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

  void UseDatabase(bool on) {
    const uint8_t mode = on ? 2 : 0;
    ASSERT_EQ(SetConfigSetting(117, &mode, 1), 0);
    ASSERT_EQ(SetText(97, kDirectoryConnection), 0);
    ASSERT_EQ(SaveConfig(), 0);
    ResetState();
    ClearAccountStateForTest();
    ASSERT_EQ(Init(InstallArg().c_str()), 0);
  }

  // The back end, bound to this installation.
  void BindBackEnd() {
    fs::copy_file(testsupport::BuildDir() + "/lib/db.so", install_.Lx("db.so"), fs::copy_options::overwrite_existing);
    ASSERT_TRUE(LoadDatabaseLibrary());
    ASSERT_TRUE(CallDBSetConnection(kDirectoryConnection));
    ASSERT_TRUE(CallDBLoadConfig(InstallSys().c_str()));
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
