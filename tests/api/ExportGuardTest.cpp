// The export boundary: an allocation that fails inside an export reaches
// the caller as the export's failure value (never as an exception, which
// would end a C caller's process), whichever allocation it is, and leaves
// the stored data as it was.
#include <functional>

#include "ApiTestSupport.h"
#include "FailingAllocation.h"
#include "core/CommonRoutines.h"
#include "core/DomainUnit.h"

namespace {

using apitest::ApiTest;
using testalloc::ScopedFailingAllocation;

using apitest::kDomainSize;

// Names longer than a string's inline room, so that copying them allocates.
const std::string kFirst = "first-domain-of-the-list.test";
const std::string kSecond = "second-domain-of-the-list.test";

class ExportGuard : public ApiTest {
protected:
  void SetUp() override {
    ApiTest::SetUp();
    ClearDomainCacheForTest();
    InitInstallation();
    TDomainSettings d;
    ASSERT_EQ(AddDomain(kFirst.c_str(), d.bytes.data(), kDomainSize), 0);
    ASSERT_EQ(AddDomain(kSecond.c_str(), d.bytes.data(), kDomainSize), 0);
  }

  std::string DomainsCfg() const { return testsupport::ReadWholeFile(install_.Lx("config/domains.cfg")); }
  std::string SettingsCfg() const { return testsupport::ReadWholeFile(SettingsFile()); }

  // Runs call with the calling thread's allocations failing from the first
  // on, then from the second on, and so on until a run gets through. Every
  // run that met a failure must answer failValue and leave `unchanged`
  // true. Returns the answer of the run that got through.
  static int32_t ThroughEveryFailure(const std::function<int32_t()>& call, int32_t failValue,
                                     const std::function<bool()>& unchanged) {
    constexpr int64_t kMaxRuns = 100000;
    for (int64_t after = 0; after < kMaxRuns; ++after) {
      int32_t result = 0;
      int64_t refused = 0;
      {
        ScopedFailingAllocation failing(after);
        result = call();
        refused = failing.Refused();
      }
      if (refused == 0) return result;
      EXPECT_EQ(result, failValue) << "allocation " << after + 1 << " failed";
      EXPECT_TRUE(unchanged()) << "allocation " << after + 1 << " failed";
      if (result != failValue) return result;
    }
    ADD_FAILURE() << "no run got through";
    return failValue;
  }
};

TEST_F(ExportGuard, EveryFailingAllocationOfGetDomainListAnswersMinusOne) {
  const std::string expected = kFirst + '\0' + kSecond + '\0' + '\0';
  std::string buf(256, '\x7F');
  int32_t len = int32_t(buf.size());
  const int32_t r = ThroughEveryFailure(
      [&] {
        len = int32_t(buf.size());
        return GetDomainList(buf.data(), &len);
      },
      -1, [&] { return len == int32_t(buf.size()) && buf == std::string(256, '\x7F'); });
  ASSERT_EQ(r, int32_t(expected.size()));
  EXPECT_EQ(buf.substr(0, expected.size()), expected);
}

TEST_F(ExportGuard, EveryFailingAllocationOfTheRecordTextAnswersMinusOne) {
  std::string text(65536, '\0');
  int32_t len = int32_t(text.size());
  const int32_t got = ThroughEveryFailure(
      [&] {
        len = int32_t(text.size());
        return GetConfigSetting(4097, text.data(), &len);
      },
      -1, [&] { return len == int32_t(text.size()); });
  ASSERT_GT(got, 0);
  text.resize(size_t(got));
  const TServerSettingsImage before = ServerSettings().Snapshot();
  TServerSettingsImage decoded{};
  InflateFromBase64(text, decoded.data(), decoded.size());
  EXPECT_TRUE(decoded == before);

  // A record that differs from the current one in one field.
  TServerSettingsImage image = before;
  platform::ShortStringField{0, 127}.Set(platform::RecordSpan(image), "another.host.test");
  DeflateToBase64(image.data(), image.size(), text);
  const int32_t set = ThroughEveryFailure([&] { return SetConfigSetting(4097, text.data(), int32_t(text.size())); },
                                          -1, [&] { return ServerSettings().Snapshot() == before; });
  EXPECT_EQ(set, 0);
  EXPECT_TRUE(ServerSettings().Snapshot() == image);
}

// One export of each kind with every allocation failing: each answers its
// own failure value, nothing is stored, and the library works on after.
TEST_F(ExportGuard, ExportsAnswerTheirFailureValue) {
  NeighbourHooks().ConvertMailboxMessages = [](const std::string&, bool, bool, bool) { return true; };
  const std::string installArg = InstallArg();
  const std::string longPath = install_.Lx("mail/a-folder-name-of-some-length");
  const std::string domainsBefore = DomainsCfg();
  const std::string settingsBefore = SettingsCfg();
  const TServerSettingsImage recordBefore = ServerSettings().Snapshot();
  TDomainSettings record;
  std::string text(65536, '\0');
  int32_t len = int32_t(text.size());

  struct Row {
    const char* name;
    std::function<int32_t()> call;
    int32_t failValue;
  } rows[] = {
      {"Init", [&] { return Init(installArg.c_str()); }, -1},
      {"GetConfigSetting 4097", [&] { return GetConfigSetting(4097, text.data(), &len); }, -1},
      {"SetConfigSetting 11", [&] { return SetConfigSetting(11, longPath.data(), int32_t(longPath.size())); }, -1},
      {"GetDomainList", [&] { return GetDomainList(text.data(), &len); }, -1},
      {"GetDomainName", [&] { return GetDomainName(1, text.data(), len); }, -1},
      {"AddDomain",
       [&] { return AddDomain("third-domain-of-the-list.test", record.bytes.data(), kDomainSize); }, -1},
      {"RenameDomain", [&] { return RenameDomain(kSecond.c_str(), "renamed-domain-of-the-list.test"); }, -1},
      {"DeleteDomain", [&] { return DeleteDomain(1); }, -1},
      {"GetDomainSetting 32",
       [&] { return GetDomainSetting(record.bytes.data(), kDomainSize, 32, text.data(), &len, nullptr); }, -1},
      {"MailboxConvertMessages", [&] { return MailboxConvertMessages(longPath.c_str(), 1, 0); }, 0},
  };
  for (const Row& row : rows) {
    len = int32_t(text.size());
    int32_t result = 0;
    int64_t refused = 0;
    {
      ScopedFailingAllocation failing;
      result = row.call();
      refused = failing.Refused();
    }
    EXPECT_GT(refused, 0) << row.name << " allocates";
    EXPECT_EQ(result, row.failValue) << row.name;
  }
  {
    ScopedFailingAllocation failing;
    MarkConfigurationChanged();
    Done();
  }

  EXPECT_TRUE(ServerSettings().Snapshot() == recordBefore);
  EXPECT_EQ(DomainsCfg(), domainsBefore);
  EXPECT_EQ(SettingsCfg(), settingsBefore);
  EXPECT_EQ(GetDomainCount(), 2);
  EXPECT_EQ(GetDomainIndex(kSecond.c_str()), 1);
  EXPECT_EQ(MailboxConvertMessages(longPath.c_str(), 1, 0), 1);
  ASSERT_EQ(AddDomain("third-domain-of-the-list.test", record.bytes.data(), kDomainSize), 0);
  EXPECT_EQ(GetDomainCount(), 3);
}

}  // namespace
