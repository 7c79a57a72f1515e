// Starting, checking and stopping service hosts with real processes: the
// fake service host registered in a registry store of the test's own, pid
// files that name other processes, a host that ignores SIGTERM, a decoy
// running the same program, and a host that is not installed.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/CommandUnit.h"
#include "core/ServicesFuncUnit.h"
#include "platform/Clock.h"
#include "platform/Process.h"
#include "platform/Registry.h"
#include "platform/ServiceProcess.h"
#include "platform/UnixSocket.h"
#include "support/FakeService.h"
#include "support/TestSupport.h"

namespace {

const std::string kSmtpKey = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\HalvorenSMTP";

// A clock whose monotonic time runs 25 times faster than real time, so the
// 10-second waits of a stop take a fraction of a second while the processes
// run in real time.
class FastClock : public platform::ClockSource {
public:
  static constexpr int64_t kFactor = 25;
  int64_t WallMicros() override { return RealMicros(); }
  int64_t MonotonicMicros() override { return start_ + (RealMicros() - start_) * kFactor; }
  void Sleep(int64_t micros) override {
    std::this_thread::sleep_for(std::chrono::microseconds(micros / kFactor + 1));
  }

private:
  static int64_t RealMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  int64_t start_ = RealMicros();
};

std::vector<std::string> ProcStatFields(int pid) {
  std::string stat = testsupport::ReadWholeFile("/proc/" + std::to_string(pid) + "/stat");
  std::vector<std::string> fields;
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return fields;
  std::istringstream in(stat.substr(close + 2));
  for (std::string f; in >> f;) fields.push_back(f);
  return fields;  // [0] state, [1] ppid, [2] pgrp, [3] session
}

bool Alive(platform::ChildProcess& child) {
  int code = 0;
  return !child.Wait(0, code);
}

class ServiceProcessTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_FALSE(install_.path().empty());
    ASSERT_FALSE(registry_.path().empty());
    setenv("TOLVANE_REGISTRY", registry_.path().c_str(), 1);
    unsetenv("TOLVANE_RUNDIR");
    SetInstallDir(install_.Sys(""));
    std::filesystem::create_directories(install_.Lx("run"));
    fake_ = platform::CanonicalFilePath(testsupport::BuiltProgram("tolvane-fake-service"));
    ASSERT_FALSE(fake_.empty());
  }

  void TearDown() override {
    // Whatever a test left running goes by its checked pid.
    for (int32_t service : {kServiceSMTP, kServicePOP3}) {
      int pid = platform::ReadPidFile(GetServicePidFilePath(service));
      if (pid) platform::SignalProgramProcess(pid, fake_, platform::StopSignal::Kill);
    }
    // A host started without a pid file ends on the close message.
    if (FindServerServiceWindow(kServiceSMTP)) PostToServiceWindow(kServiceSMTP, 16, 0, 0);
    SetInstallDir("");
    unsetenv("TOLVANE_REGISTRY");
  }

  // Registers the SMTP host as the fake with the given options, listening on
  // its socket in the run folder. Every argument is quoted, as the folder
  // holds a blank.
  void InstallFake(const std::vector<std::string>& options = {}) {
    std::string image = Quote(fake_) + " --log " + Quote(LogPath());
    for (const std::string& o : options) image += " " + Quote(o);
    image += " " + Quote(GetServiceSocketPath(kServiceSMTP));
    ASSERT_EQ(platform::RegSetString(kSmtpKey, "ImagePath", image), platform::RegStatus::Ok);
    ASSERT_EQ(platform::RegSetDword(kSmtpKey, "Start", 3), platform::RegStatus::Ok);
  }

  static std::string Quote(const std::string& s) { return "\"" + s + "\""; }
  std::string LogPath() const { return install_.Lx("fake.log"); }
  int PidFromFile() const { return platform::ReadPidFile(GetServicePidFilePath(kServiceSMTP)); }

  // Polls (real time) until the condition holds, up to 10 s.
  template <typename F>
  static bool Eventually(F f) {
    for (int i = 0; i < 1000; ++i) {
      if (f()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return f();
  }

  testsupport::TempDir install_{"tolvane svc"};  // a blank in the folder name
  testsupport::TempDir registry_{"tolvane-svcreg"};
  std::string fake_;
};

TEST_F(ServiceProcessTest, InstalledHostStartsDetachedAndStops) {
  InstallFake();
  EXPECT_TRUE(IsServerServiceInstalled("HalvorenSMTP"));
  EXPECT_FALSE(IsServerServiceRunning(kServiceSMTP, kServiceStateRunning));
  EXPECT_TRUE(HasWindowsServiceState("HalvorenSMTP", kServiceStateStopped));

  ASSERT_TRUE(StartStopServerService(kServiceSMTP, 0, true));
  const int pid = PidFromFile();
  ASSERT_GT(pid, 1);
  EXPECT_TRUE(platform::ProcessRunsProgram(pid, fake_));
  EXPECT_TRUE(IsServerServiceRunning(kServiceSMTP, kServiceStateRunning));
  EXPECT_TRUE(IsServerServiceRunning(kServiceIMAP, kServiceStateRunning) == false);  // another host
  EXPECT_TRUE(HasWindowsServiceState("HalvorenSMTP", kServiceStateRunning));
  EXPECT_TRUE(FindServerServiceWindow(kServiceSMTP));
  // A session of its own, not the caller's child, in the installation folder.
  std::vector<std::string> stat = ProcStatFields(pid);
  ASSERT_GE(stat.size(), 4u);
  EXPECT_EQ(stat[3], std::to_string(pid));
  EXPECT_NE(stat[1], std::to_string(platform::CurrentProcessId()));
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/cwd").string(), install_.path());

  // A second start finds it running and starts nothing.
  EXPECT_TRUE(SetServerServiceRunning(kServiceSMTP, true, false));
  EXPECT_EQ(PidFromFile(), pid);

  ASSERT_TRUE(SetServerServiceRunning(kServiceSMTP, false, true));
  EXPECT_FALSE(platform::ProcessRunsProgram(pid, fake_));
  EXPECT_FALSE(IsServerServiceRunning(kServiceSMTP, kServiceStateRunning));
  EXPECT_FALSE(std::filesystem::exists(GetServicePidFilePath(kServiceSMTP)));
  // Stopping a stopped host: already there.
  EXPECT_TRUE(StartStopServerService(kServiceSMTP, 1, true));
  EXPECT_TRUE(StartStopServerService(kServiceSMTP, 1, false));
}

TEST_F(ServiceProcessTest, StartAndStopWithoutWaitReportTheRequest) {
  InstallFake();
  ASSERT_TRUE(StartStopServerService(kServiceSMTP, 0, false));
  ASSERT_TRUE(Eventually([] { return FindServerServiceWindow(kServiceSMTP); }));
  const int pid = PidFromFile();
  ASSERT_TRUE(StartStopServerService(kServiceSMTP, 1, false));
  EXPECT_TRUE(Eventually([&] { return !platform::ProcessRunsProgram(pid, fake_); }));
}

TEST_F(ServiceProcessTest, HostIgnoringTermIsKilledAfterTheWaitAndADecoySurvives) {
  // A second copy of the same program, not named by the pid file.
  testsupport::FakeService decoy(install_.path() + "/run", {"decoy"}, {"--ignore-term"});
  ASSERT_TRUE(decoy.Started()) << decoy.Error();
  InstallFake({"--ignore-term"});
  ASSERT_TRUE(StartStopServerService(kServiceSMTP, 0, true));
  const int pid = PidFromFile();
  ASSERT_TRUE(platform::ProcessRunsProgram(pid, fake_));

  FastClock clock;
  platform::ScopedClock scoped(clock);
  const int64_t before = platform::MonotonicMs();
  EXPECT_TRUE(StartStopServerService(kServiceSMTP, 1, true));
  EXPECT_GE(platform::MonotonicMs() - before, kServiceWaitMs);  // SIGTERM was given its time
  EXPECT_FALSE(platform::ProcessRunsProgram(pid, fake_));
  EXPECT_TRUE(Alive(decoy.Child()));
  EXPECT_TRUE(testsupport::FakeService::WaitUntilAccepting(install_.path() + "/run/decoy", 1000));
}

TEST_F(ServiceProcessTest, StopWithoutWaitDoesNotEscalate) {
  InstallFake({"--ignore-term"});
  ASSERT_TRUE(StartStopServerService(kServiceSMTP, 0, true));
  const int pid = PidFromFile();
  EXPECT_TRUE(StartStopServerService(kServiceSMTP, 1, false));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(platform::ProcessRunsProgram(pid, fake_));
  EXPECT_TRUE(IsServerServiceRunning(kServiceSMTP, kServiceStateRunning));
}

TEST_F(ServiceProcessTest, PidFileNamingAnotherProgramIsNotRunningAndNeverSignalled) {
  InstallFake();
  platform::ChildProcess other;
  platform::ProcessOptions po;
  po.argv = {"/usr/bin/sleep", "30"};
  ASSERT_TRUE(other.Start(po)) << other.Error();
  ASSERT_TRUE(platform::WritePidFile(GetServicePidFilePath(kServiceSMTP), other.Pid()));

  EXPECT_FALSE(IsServerServiceRunning(kServiceSMTP, kServiceStateRunning));
  EXPECT_TRUE(HasWindowsServiceState("HalvorenSMTP", kServiceStateStopped));
  EXPECT_TRUE(StartStopServerService(kServiceSMTP, 1, true));
  EXPECT_FALSE(KillProcessById(other.Pid(), fake_));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(Alive(other));

  // Starting replaces the stale pid file with the new host's pid.
  ASSERT_TRUE(StartStopServerService(kServiceSMTP, 0, true));
  EXPECT_NE(PidFromFile(), other.Pid());
  EXPECT_TRUE(platform::ProcessRunsProgram(PidFromFile(), fake_));
  EXPECT_TRUE(StartStopServerService(kServiceSMTP, 1, true));
  EXPECT_TRUE(Alive(other));
}

TEST_F(ServiceProcessTest, MalformedPidFilesNameNoProcess) {
  InstallFake();
  const std::string pidFile = GetServicePidFilePath(kServiceSMTP);
  for (const char* text : {"", "abc", "0", "1", "-5", "12x", "99999999", "4194305", " 42", "42 42",
                           "00000000000000000000000000000000000000042"}) {
    { std::ofstream(pidFile, std::ios::binary | std::ios::trunc) << text; }
    EXPECT_EQ(platform::ReadPidFile(pidFile), 0) << text;
    EXPECT_FALSE(IsServerServiceRunning(kServiceSMTP, kServiceStateRunning)) << text;
    EXPECT_TRUE(StartStopServerService(kServiceSMTP, 1, true)) << text;
  }
  { std::ofstream(pidFile, std::ios::binary | std::ios::trunc) << "42\r\n"; }
  EXPECT_EQ(platform::ReadPidFile(pidFile), 42);
  // Pid 1 is never signalled, whatever is asked.
  EXPECT_FALSE(platform::SignalProgramProcess(1, "/sbin/init", platform::StopSignal::Terminate));
  EXPECT_FALSE(KillProcessById(0, fake_));
  EXPECT_FALSE(KillProcessById(-1, fake_));
}

TEST_F(ServiceProcessTest, StartFailuresAreReported) {
  // Installed, but the program is missing.
  ASSERT_EQ(platform::RegSetString(kSmtpKey, "ImagePath", install_.path() + "/missing"), platform::RegStatus::Ok);
  EXPECT_TRUE(IsServerServiceInstalled("HalvorenSMTP"));
  EXPECT_FALSE(StartStopServerService(kServiceSMTP, 0, false));
  EXPECT_TRUE(HasWindowsServiceState("HalvorenSMTP", kServiceStateStopped));
  // A program that ends at once never reaches the running state; the wait
  // ends when it has gone.
  ASSERT_EQ(platform::RegSetString(kSmtpKey, "ImagePath", "/usr/bin/false"), platform::RegStatus::Ok);
  EXPECT_FALSE(StartStopServerService(kServiceSMTP, 0, true));
  // An empty image and an unknown mode.
  ASSERT_EQ(platform::RegSetString(kSmtpKey, "ImagePath", "  "), platform::RegStatus::Ok);
  EXPECT_FALSE(StartStopServerService(kServiceSMTP, 0, false));
  EXPECT_FALSE(StartStopServerService(kServiceSMTP, 2, false));
  EXPECT_FALSE(StartStopServerService(5, 0, false));
}

TEST_F(ServiceProcessTest, HostNotInstalledRunsFromTheInstallationFolderAndClosesByMessage) {
  // <installation folder>/smtp: a script that notes its arguments and
  // folder, then becomes the fake on the SMTP socket.
  install_.Put("smtp", "#!/bin/sh\n"
                       "echo \"$@\" > \"" + install_.Lx("args.txt") + "\"\n"
                       "pwd > \"" + install_.Lx("cwd.txt") + "\"\n"
                       "exec \"" + fake_ + "\" --log \"" + LogPath() + "\" \"$@\" \"" +
                       GetServiceSocketPath(kServiceSMTP) + "\"\n");
  std::filesystem::permissions(install_.Lx("smtp"), std::filesystem::perms::owner_all);
  EXPECT_FALSE(IsServerServiceInstalled("HalvorenSMTP"));
  EXPECT_FALSE(HasWindowsServiceState("HalvorenSMTP", kServiceStateStopped));

  ASSERT_TRUE(StartStopServerService(kServiceSMTP, 0, true));
  EXPECT_TRUE(IsServerServiceRunning(kServiceSMTP, kServiceStateRunning));
  EXPECT_FALSE(HasWindowsServiceState("HalvorenSMTP", kServiceStateRunning));
  EXPECT_EQ(testsupport::ReadWholeFile(install_.Lx("args.txt")), "/systray\n");
  EXPECT_EQ(testsupport::ReadWholeFile(install_.Lx("cwd.txt")), install_.path() + "\n");

  ASSERT_TRUE(StartStopServerService(kServiceSMTP, 1, true));
  EXPECT_FALSE(FindServerServiceWindow(kServiceSMTP));
  EXPECT_NE(testsupport::ReadWholeFile(LogPath()).find("HalvorenSMTP post 16 0 0"), std::string::npos);
  // Nothing listens: already stopped.
  EXPECT_TRUE(StartStopServerService(kServiceSMTP, 1, false));
  // No program file for the POP3 host.
  EXPECT_FALSE(StartStopServerService(kServicePOP3, 0, false));
}

TEST_F(ServiceProcessTest, RunFolderFollowsTheEnvironment) {
  EXPECT_EQ(GetServiceSocketPath(kServiceIMAP), install_.path() + "/run/HalvorenPOP3");
  EXPECT_EQ(GetServicePidFilePath(kServiceGroupWare), install_.path() + "/run/HalvorenCalendar.pid");
  setenv("TOLVANE_RUNDIR", "/tmp/elsewhere", 1);
  EXPECT_EQ(GetServiceSocketPath(kServiceLDAP), "/tmp/elsewhere/HalvorenControl");
  unsetenv("TOLVANE_RUNDIR");
  EXPECT_EQ(GetServiceSocketPath(5), "");
  SetInstallDir("");
  EXPECT_EQ(GetServicePidFilePath(kServiceSMTP), "");
  EXPECT_FALSE(IsServerServiceRunning(kServiceSMTP, kServiceStateRunning));
}

}  // namespace
