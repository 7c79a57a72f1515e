// The exports that tell the running services something, against the fake
// service host on the installation's run folder: the messages, their order,
// the results, and the results when nothing listens.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "ApiTestSupport.h"
#include "support/FakeService.h"

namespace {

using apitest::ServiceCall;
using LineList = std::vector<std::string>;
using apitest::Sorted;
using testsupport::FakeService;

const std::vector<std::string> kHosts = {"HalvorenSMTP", "HalvorenPOP3", "HalvorenControl", "HalvorenIM",
                                         "HalvorenCalendar"};

// In the order the services are told that the configuration changed.
const std::vector<ServiceCall> kReloadCalls = {
    {'M', 0, 1280, 0, 0}, {'M', 1, 1280, 0, 0}, {'M', 4, 1280, 0, 0}, {'M', 3, 1280, 0, 0}, {'M', 2, 1280, 0, 0}};

// The fake keeps the order of one socket's requests; the order across
// sockets is that of the calls the library made (the recorded calls).
const LineList kReloadLines = Sorted({"HalvorenSMTP post 1280 0 0", "HalvorenPOP3 post 1280 0 0",
                                      "HalvorenCalendar post 1280 0 0", "HalvorenIM post 1280 0 0",
                                      "HalvorenControl post 1280 0 0"});

class ServiceExports : public apitest::ApiTest {
protected:
  void SetUp() override {
    apitest::ApiTest::SetUp();
    unsetenv("TOLVANE_RUNDIR");  // the run folder is the installation's
    std::filesystem::create_directories(install_.Lx("run"));
  }
  std::string RunDir() const { return install_.Lx("run"); }
};

TEST_F(ServiceExports, ReloadMessagesReachEveryHostAndAnswerTheLastResult) {
  InitInstallation();
  FakeService fake(RunDir(), kHosts);
  ASSERT_TRUE(fake.Started()) << fake.Error();

  EXPECT_EQ(UpdateConfiguration(), 1);
  EXPECT_EQ(Calls(), kReloadCalls);
  EXPECT_EQ(Sorted(fake.WaitForLines(5)), kReloadLines);
}

TEST_F(ServiceExports, ReloadServicesTellsControl) {
  InitInstallation();
  FakeService fake(RunDir(), kHosts);
  ASSERT_TRUE(fake.Started()) << fake.Error();
  EXPECT_EQ(ReloadServices(), 1);
  EXPECT_EQ(fake.WaitForLines(1), (LineList{"HalvorenControl post 1299 0 0"}));
}

TEST_F(ServiceExports, SaveConfigWritesThenTellsTheServices) {
  InitInstallation();
  FakeService fake(RunDir(), kHosts);
  ASSERT_TRUE(fake.Started()) << fake.Error();
  ASSERT_EQ(SetText(11, "told.example"), 0);
  EXPECT_EQ(SaveConfig(), 0);
  EXPECT_EQ(Calls(), kReloadCalls);
  EXPECT_EQ(Sorted(fake.WaitForLines(5)), kReloadLines);
  ResetState();
  ASSERT_EQ(Init(InstallArg().c_str()), 0);
  EXPECT_EQ(GetText(11), "told.example") << "written before the services were told";
}

TEST_F(ServiceExports, SpamIndexNowCommandsSMTPWithoutAskingWhetherItRuns) {
  InitInstallation();
  FakeService fake(RunDir(), {"HalvorenSMTP"});
  ASSERT_TRUE(fake.Started()) << fake.Error();
  EXPECT_EQ(SpamIndexNow(nullptr), 0);
  EXPECT_EQ(Calls(), (std::vector<ServiceCall>{{'C', 0, 1440, 0, 0}}));
  EXPECT_EQ(fake.WaitForLines(1), (LineList{"HalvorenSMTP post 1440 0 0"}));
}

TEST_F(ServiceExports, TheResultIsThatOfControlTheLastOneTold) {
  InitInstallation();
  {
    FakeService smtpOnly(RunDir(), {"HalvorenSMTP"});
    ASSERT_TRUE(smtpOnly.Started()) << smtpOnly.Error();
    EXPECT_EQ(UpdateConfiguration(), 0) << "Control does not run";
    EXPECT_EQ(smtpOnly.WaitForLines(1), (LineList{"HalvorenSMTP post 1280 0 0"})) << "SMTP was told all the same";
  }
  FakeService controlOnly(RunDir(), {"HalvorenControl"});
  ASSERT_TRUE(controlOnly.Started()) << controlOnly.Error();
  EXPECT_EQ(UpdateConfiguration(), 1);
  EXPECT_EQ(controlOnly.WaitForLines(1), (LineList{"HalvorenControl post 1280 0 0"}));
}

TEST_F(ServiceExports, NothingListeningAnswersZero) {
  EXPECT_EQ(UpdateConfiguration(), 0) << "before Init there is no run folder";
  EXPECT_EQ(ReloadServices(), 0);
  InitInstallation();
  EXPECT_EQ(UpdateConfiguration(), 0);
  EXPECT_EQ(ReloadServices(), 0);
  EXPECT_EQ(SaveConfig(), 0);
  EXPECT_EQ(SpamIndexNow(nullptr), 0);
  EXPECT_EQ(Calls().size(), 5u + 1u + 5u + 1u) << "every message was tried";
}

}  // namespace
