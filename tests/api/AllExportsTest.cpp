// Every export of the library on one sample installation: before Init each
// answers "not initialised" (-5, or false for the Boolean ones) unless it is
// one of those that work without it; after Init each gives its main result
// and an error code.
#include <cstring>
#include <filesystem>
#include <string>

#include "ApiTestSupport.h"
#include "core/AccountRecord.h"
#include "core/DomainUnit.h"
#include "support/AccountTestSupport.h"

namespace {

using apitest::ApiTest;
namespace fs = std::filesystem;

constexpr int32_t kUser = int32_t(kUserSettingsSize);
constexpr int32_t kDomain = int32_t(kDomainSettingsSize);
constexpr int32_t kRemote = 1828;
constexpr int32_t kSchedule = 284;

class AllExports : public ApiTest {};

TEST_F(AllExports, BeforeInitEachAnswersNotInitialised) {
  ResetState();
  uint8_t rec[4096] = {};
  uint8_t buf[4096] = {};
  int32_t len = sizeof buf, handle = 0, index = 0;
  const struct {
    const char* name;
    int32_t result;
  } cases[] = {
      {"GetConfigSetting", GetConfigSetting(11, buf, &len)},
      {"SetConfigSetting", SetConfigSetting(11, "x", 1)},
      {"SpamIndexNow", SpamIndexNow(nullptr)},
      {"BackupConfig", BackupConfig("/nonexistent/backup")},
      {"RestoreConfig", RestoreConfig("/nonexistent/backup", nullptr)},
      {"GetScheduleSetting", GetScheduleSetting(rec, kSchedule, 0, 0, buf, &len)},
      {"SetScheduleSetting", SetScheduleSetting(rec, kSchedule, 0, 0, buf, 1)},
      {"GetDomainCount", GetDomainCount()},
      {"GetDomainList", GetDomainList(buf, &len)},
      {"GetDomainName", GetDomainName(0, buf, sizeof buf)},
      {"GetDomainIndex", GetDomainIndex("a.test")},
      {"LoadDomain", LoadDomain(0, rec, kDomain)},
      {"SaveDomain", SaveDomain(0, rec, kDomain)},
      {"AddDomain", AddDomain("a.test", rec, kDomain)},
      {"RenameDomain", RenameDomain("a.test", "b.test")},
      {"DeleteDomain", DeleteDomain(0)},
      {"GetDomainSetting", GetDomainSetting(rec, kDomain, 1, buf, &len, "a.test")},
      {"SetDomainSetting", SetDomainSetting(rec, kDomain, 1, "x", 1, "a.test")},
      {"GetDomainIP", GetDomainIP(0, buf, sizeof buf)},
      {"SetDomainIP", SetDomainIP(0, "x", 1)},
      {"GetRACount", GetRACount()},
      {"LoadRA", LoadRA(0, rec, kRemote)},
      {"SaveRA", SaveRA(0, rec, kRemote)},
      {"AddRA", AddRA(rec, kRemote)},
      {"DeleteRA", DeleteRA(0)},
      {"GetRASetting", GetRASetting(rec, kRemote, 224, buf, &len)},
      {"SetRASetting", SetRASetting(rec, kRemote, 224, "x", 1)},
      {"GetUserCount", GetUserCount("a.test")},
      {"GetUserList", GetUserList("a.test", buf, &len)},
      {"GetUserIndex", GetUserIndex("a.test", "x")},
      {"LoadUser", LoadUser("a.test", 0, rec, kUser)},
      {"SaveUser", SaveUser("a.test", 0, rec, kUser)},
      {"AddUser", AddUser("a.test", rec, kUser)},
      {"DeleteUser", DeleteUser("a.test", 0)},
      {"AuthenticateUser", AuthenticateUser("x", "y", "", &index, rec, kUser)},
      {"CheckPasswordPolicy", CheckPasswordPolicy("x", "y", "z")},
      {"GetUserSetting", GetUserSetting(rec, kUser, 2, buf, &len, "a.test")},
      {"SetUserSetting", SetUserSetting(rec, kUser, 2, "x", 1, "a.test")},
  };
  for (const auto& c : cases) EXPECT_EQ(c.result, -5) << c.name;
  // The Boolean ones answer false.
  EXPECT_EQ(APIInitUsersQuery(&handle, "a.test", nullptr), 0);
  EXPECT_EQ(APIInitUsers(&handle, "a.test"), 0);
  EXPECT_EQ(APINextUser(1, rec, kUser), 0);
  APIDoneUsers(1);
  // These work without Init.
  int32_t y = 0, m = 0, d = 0;
  EXPECT_EQ(SetBufferDate(buf, 8, 2026, 12, 14), 0);
  EXPECT_EQ(GetBufferDate(buf, 8, &y, &m, &d), 0);
  EXPECT_EQ(y * 10000 + m * 100 + d, 20261214);
  EXPECT_EQ(MailboxConvertMessages("/nonexistent/folder", 0, 0), 0);
  // Before Init the mail root is the built-in relative "mail\", so a
  // relative path would name a folder below the current one: refused. An
  // absolute one is converted.
  install_.Put("mail/box/a.tmp", "a");
  const fs::path previous = fs::current_path();
  fs::current_path(install_.path());
  const int32_t relative = MailboxConvertMessages("box", 0, 0);
  fs::current_path(previous);
  EXPECT_EQ(relative, 0);
  EXPECT_TRUE(fs::exists(install_.Lx("mail/box/a.tmp")));
  EXPECT_EQ(MailboxConvertMessages(install_.Lx("mail/box").c_str(), 0, 0), 1);
  EXPECT_EQ(testsupport::ReadWholeFile(install_.Lx("mail/box/inbox/a.imap")), "a");
  fs::remove_all(install_.Lx("mail"));
  EXPECT_EQ(Init(install_.Lx("none").c_str()), -4);
}

TEST_F(AllExports, AfterInitEachGivesItsResultAndItsErrors) {
  InitInstallation();
  uint8_t buf[4096] = {};
  int32_t len = sizeof buf;

  // Settings.
  EXPECT_EQ(SetConfigSetting(11, "mail.all.test", 13), 0);
  EXPECT_EQ(GetConfigSetting(11, buf, &len), 13);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 13), "mail.all.test");
  len = sizeof buf;
  EXPECT_EQ(GetConfigSetting(999999, buf, &len), -1);
  EXPECT_EQ(SaveConfig(), 0);
  EXPECT_EQ(UpdateConfiguration(), 0);
  EXPECT_EQ(ReloadServices(), 0);
  EXPECT_EQ(SpamIndexNow(nullptr), 0);

  // Schedules.
  uint8_t sched[kSchedule] = {};
  const uint8_t on = 1;
  EXPECT_EQ(SetScheduleSetting(sched, kSchedule, 0, 0, &on, 1), 0);
  len = sizeof buf;
  EXPECT_EQ(GetScheduleSetting(sched, kSchedule, 0, 0, buf, &len), 1);
  EXPECT_EQ(buf[0], 1);
  EXPECT_EQ(GetScheduleSetting(sched, kSchedule - 1, 0, 0, buf, &len), -3);

  // Domains.
  TDomainSettings domain;
  EXPECT_EQ(AddDomain("a.test", domain.bytes.data(), kDomain), 0);
  EXPECT_EQ(AddDomain("b.test", domain.bytes.data(), kDomain), 0);
  EXPECT_EQ(AddDomain("a.test", domain.bytes.data(), kDomain), -7);
  EXPECT_EQ(GetDomainCount(), 2);
  len = sizeof buf;
  EXPECT_GT(GetDomainList(buf, &len), 0);
  EXPECT_GT(GetDomainName(1, buf, sizeof buf), 0);
  EXPECT_EQ(GetDomainIndex("b.test"), 1);
  EXPECT_EQ(GetDomainIndex("c.test"), -1);
  EXPECT_EQ(LoadDomain(0, domain.bytes.data(), kDomain), kDomain);
  EXPECT_EQ(LoadDomain(0, domain.bytes.data(), kDomain - 1), -3);
  EXPECT_EQ(SaveDomain(0, domain.bytes.data(), kDomain), 0);
  len = sizeof buf;
  EXPECT_GE(GetDomainSetting(domain.bytes.data(), kDomain, 1, buf, &len, "a.test"), 0);
  EXPECT_EQ(SetDomainIP(1, "10.0.0.1", 8), 0);
  EXPECT_EQ(GetDomainIP(1, buf, sizeof buf), 8);
  EXPECT_EQ(RenameDomain("b.test", "c.test"), 0);
  EXPECT_EQ(RenameDomain("x.test", "y.test"), -1);

  // Accounts.
  TUserSettings user = accounttest::User("john", "Pw-1", "john");
  EXPECT_EQ(AddUser("a.test", user.bytes.data(), kUser), 0);
  EXPECT_EQ(AddUser("a.test", user.bytes.data(), kUser), -7);
  EXPECT_EQ(GetUserCount("a.test"), 1);
  len = sizeof buf;
  EXPECT_EQ(GetUserList("a.test", buf, &len), 6);
  EXPECT_EQ(GetUserIndex("a.test", "JOHN"), 0);
  EXPECT_EQ(LoadUser("a.test", 0, user.bytes.data(), kUser), kUser);
  EXPECT_EQ(LoadUser("a.test", 5, user.bytes.data(), kUser), -1);
  EXPECT_EQ(SetUserSetting(user.bytes.data(), kUser, 2, "John Smith", 10, "a.test"), 0);
  len = sizeof buf;
  EXPECT_EQ(GetUserSetting(user.bytes.data(), kUser, 2, buf, &len, "a.test"), 10);
  EXPECT_EQ(SaveUser("a.test", 0, user.bytes.data(), kUser), 0);
  EXPECT_EQ(SaveUser("a.test", 0, user.bytes.data(), kUser - 1), -3);
  EXPECT_EQ(CheckPasswordPolicy("x", "john", "john"), 1);
  int32_t domainIndex = -1;
  EXPECT_EQ(AuthenticateUser("john", "Pw-1", "", &domainIndex, user.bytes.data(), kUser), kUser);
  EXPECT_EQ(domainIndex, 0);
  int32_t handle = 0;
  ASSERT_EQ(APIInitUsers(&handle, "a.test"), 1);
  EXPECT_EQ(APINextUser(handle, user.bytes.data(), kUser), 1);
  EXPECT_EQ(APINextUser(handle, user.bytes.data(), kUser), 0);
  APIDoneUsers(handle);
  ASSERT_EQ(APIInitUsersQuery(&handle, "a.test", "U_Type = 0"), 1);
  APIDoneUsers(handle);
  EXPECT_EQ(DeleteUser("a.test", 0), 0);
  EXPECT_EQ(DeleteUser("a.test", 0), -1);

  // Remote accounts.
  uint8_t remote[kRemote] = {};
  EXPECT_EQ(SetRASetting(remote, kRemote, 224, "box", 3), 0);
  EXPECT_EQ(AddRA(remote, kRemote), 0);
  EXPECT_EQ(GetRACount(), 1);
  EXPECT_EQ(LoadRA(0, remote, kRemote), kRemote);
  len = sizeof buf;
  EXPECT_EQ(GetRASetting(remote, kRemote, 224, buf, &len), 3);
  EXPECT_EQ(GetRASetting(remote, kRemote, 999, buf, &len), -1);
  EXPECT_EQ(SaveRA(0, remote, kRemote), 0);
  EXPECT_EQ(SaveRA(5, remote, kRemote), -1);
  EXPECT_EQ(DeleteRA(0), 0);
  EXPECT_EQ(LoadRA(0, remote, kRemote), -1);

  // Domain delete, backups and the conversions of other subsystems.
  EXPECT_EQ(DeleteDomain(1), 0);
  EXPECT_EQ(DeleteDomain(7), -3);
  EXPECT_EQ(MailboxConvertMessages(install_.Lx("mail/none").c_str(), 0, 0), 0);
  Done();
}

}  // namespace
