// Starting, checking and stopping service hosts with real processes: the
// fake service host registered in a registry store of the test's own, pid
// files that name other processes (another program, another owner, another
// start time), a host that ignores SIGTERM, a decoy running the same
// program, and a host that is not installed.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ServiceKeys.h"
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

using servicetest::kSmtpKey;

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

// The account "nobody", for a process of another owner; false when unknown.
bool NobodyAccount(platform::RunAsAccount& account) {
  const passwd* pw = ::getpwnam("nobody");
  if (!pw) return false;
  account.name = "nobody";
  account.uid = pw->pw_uid;
  account.gid = pw->pw_gid;
  account.groups = {pw->pw_gid};
  account.home = "/";
  return true;
}

// "sleep 300" under the account (null: the caller's), a child of the test.
bool StartSleep(platform::ChildProcess& child, const platform::RunAsAccount* account,
                const std::string& program = "/usr/bin/sleep") {
  platform::ProcessOptions po;
  po.argv = {program, "300"};
  po.account = account;
  return child.Start(po);
}

// A pid file of the older form (the pid alone) and of the current form.
void WriteOldPidFile(const std::string& path, int pid) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << pid << "\n";
}
void WritePidFileText(const std::string& path, int pid, uint64_t startTime, uint32_t owner) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << pid << "\n" << startTime << "\n" << owner << "\n";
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
      platform::ProcessIdentity host;
      if (platform::ReadPidFile(GetServicePidFilePath(service), host))
        platform::SignalProgramProcess(host, fake_, platform::StopSignal::Kill);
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
  // The pid file records the pid, its start time and its owner, as /proc
  // shows them.
  std::vector<std::string> started = ProcStatFields(pid);
  ASSERT_GE(started.size(), 20u);
  EXPECT_EQ(testsupport::ReadWholeFile(GetServicePidFilePath(kServiceSMTP)),
            std::to_string(pid) + "\n" + started[19] + "\n" + std::to_string(::getuid()) + "\n");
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
  EXPECT_TRUE(testsupport::FakeService::WaitUntilAccepting(install_.path() + "/run/decoy"));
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
  WriteOldPidFile(GetServicePidFilePath(kServiceSMTP), other.Pid());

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
                           "00000000000000000000000000000000000000042",
                           // The form with start time and owner, garbled.
                           "42\n7", "42\n7\n", "42\n\n7\n0\n", "\n42\n7\n0\n", "42\n7\n0\n5\n", "42\nx\n0\n",
                           "42\n7\n-1\n", "42 7 0\n", "42\n7\n0 \n", "42\r7\r0\r", "42\n7\n4294967295\n",
                           "42\n18446744073709551616\n0\n", "42\n000000000000000000007\n0\n", "42\n7\n00000000000\n",
                           "1\n7\n0\n", "4194305\n7\n0\n"}) {
    { std::ofstream(pidFile, std::ios::binary | std::ios::trunc) << text; }
    EXPECT_EQ(platform::ReadPidFile(pidFile), 0) << text;
    platform::ProcessIdentity read;
    read.pid = 5;
    EXPECT_FALSE(platform::ReadPidFile(pidFile, read)) << text;
    EXPECT_EQ(read.pid, 0) << text;
    EXPECT_FALSE(IsServerServiceRunning(kServiceSMTP, kServiceStateRunning)) << text;
    EXPECT_TRUE(StartStopServerService(kServiceSMTP, 1, true)) << text;
  }
  // At most 64 bytes.
  { std::ofstream(pidFile, std::ios::binary | std::ios::trunc) << "42\n7\n0\n" << std::string(58, '\n'); }
  EXPECT_EQ(platform::ReadPidFile(pidFile), 0);
  { std::ofstream(pidFile, std::ios::binary | std::ios::trunc) << "42\n7\n0\n" << std::string(57, '\n'); }
  EXPECT_EQ(platform::ReadPidFile(pidFile), 42);
  // Well-formed files: the older form names a process of the caller's
  // account with any start time.
  struct Form {
    const char* text;
    int pid;
    std::optional<uint64_t> startTime;
    uint32_t owner;
  };
  const Form forms[] = {
      {"42\r\n", 42, std::nullopt, platform::CallerAccount()},
      {"4194304", 4194304, std::nullopt, platform::CallerAccount()},
      {"42\n7\n1000\n", 42, 7, 1000},
      {"42\r\n7\r\n1000\r\n", 42, 7, 1000},
      {"42\n7\n1000", 42, 7, 1000},
      {"42\n007\n0\n", 42, 7, 0},
      {"4194304\n18446744073709551615\n4294967294\n", 4194304, UINT64_MAX, 4294967294u},
  };
  for (const Form& f : forms) {
    { std::ofstream(pidFile, std::ios::binary | std::ios::trunc) << f.text; }
    platform::ProcessIdentity read;
    ASSERT_TRUE(platform::ReadPidFile(pidFile, read)) << f.text;
    EXPECT_EQ(read.pid, f.pid) << f.text;
    EXPECT_EQ(read.startTime, f.startTime) << f.text;
    EXPECT_EQ(read.owner, f.owner) << f.text;
    EXPECT_EQ(platform::ReadPidFile(pidFile), f.pid) << f.text;
  }
  // Pid 1 is never signalled, whatever is asked.
  platform::ProcessIdentity init;
  init.pid = 1;
  EXPECT_FALSE(platform::SignalProgramProcess(init, "/sbin/init", platform::StopSignal::Terminate));
  EXPECT_FALSE(KillProcessById(0, fake_));
  EXPECT_FALSE(KillProcessById(-1, fake_));
}

TEST_F(ServiceProcessTest, SignalsReachOnlyTheProcessOfTheRecordedStartTimeAndOwner) {
  // The command name holds blanks and parentheses, and a ") Z" that makes
  // the process look like a zombie to a reader that stops at the first ")".
  const std::string program = install_.Lx("s) Z 1 (2");
  std::filesystem::copy_file("/usr/bin/sleep", program);
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  platform::ChildProcess sleeper;
  ASSERT_TRUE(StartSleep(sleeper, nullptr, program)) << sleeper.Error();
  platform::ProcessIdentity actual;
  ASSERT_TRUE(platform::ReadProcessIdentity(sleeper.Pid(), actual));
  std::vector<std::string> stat = ProcStatFields(sleeper.Pid());
  ASSERT_GE(stat.size(), 20u);
  EXPECT_EQ(actual.pid, sleeper.Pid());
  EXPECT_EQ(std::to_string(actual.startTime.value_or(0)), stat[19]);
  EXPECT_EQ(actual.owner, ::getuid());
  EXPECT_EQ(actual.owner, platform::CallerAccount());

  platform::ProcessIdentity laterStart = actual;
  laterStart.startTime = *actual.startTime + 1;
  platform::ProcessIdentity otherOwner = actual;
  otherOwner.owner = *actual.owner + 1;
  for (const platform::ProcessIdentity* wrong : {&laterStart, &otherOwner}) {
    EXPECT_FALSE(platform::ProcessRunsProgram(*wrong, program));
    EXPECT_FALSE(platform::SignalProgramProcess(*wrong, program, platform::StopSignal::Terminate));
    EXPECT_FALSE(platform::SignalProgramProcess(*wrong, program, platform::StopSignal::Kill));
  }
  EXPECT_FALSE(platform::SignalProgramProcess(actual, "/usr/bin/sleep", platform::StopSignal::Kill));
  EXPECT_TRUE(Alive(sleeper));

  // The pid file is removed only while it names the same process.
  const std::string pidFile = GetServicePidFilePath(kServiceSMTP);
  platform::ProcessIdentity pidOnly;
  pidOnly.pid = actual.pid;
  EXPECT_FALSE(platform::WritePidFile(pidFile, pidOnly));
  ASSERT_TRUE(platform::WritePidFile(pidFile, actual));
  EXPECT_FALSE(platform::RemovePidFile(pidFile, laterStart));
  EXPECT_FALSE(platform::RemovePidFile(pidFile, otherOwner));
  EXPECT_FALSE(platform::RemovePidFile(pidFile, pidOnly));
  EXPECT_TRUE(std::filesystem::exists(pidFile));
  EXPECT_TRUE(platform::RemovePidFile(pidFile, actual));
  EXPECT_FALSE(std::filesystem::exists(pidFile));

  EXPECT_TRUE(platform::ProcessRunsProgram(actual, program));
  EXPECT_TRUE(platform::SignalProgramProcess(actual, program, platform::StopSignal::Kill));
  int code = 0;
  ASSERT_TRUE(sleeper.Wait(10000, code));
  EXPECT_EQ(code, 128 + 9);
  EXPECT_FALSE(platform::ReadProcessIdentity(sleeper.Pid(), actual));
}

// A pid file naming a process of the caller's account: the host only when
// the start time and owner are those recorded, or when the file is of the
// older form. Stop signals the host and leaves any other process alone.
TEST_F(ServiceProcessTest, OnlyTheRecordedProcessIsTheHost) {
  const std::string program = install_.Lx("s) Z 1 (2");  // see above
  std::filesystem::copy_file("/usr/bin/sleep", program);
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  ASSERT_EQ(platform::RegSetString(kSmtpKey, "ImagePath", Quote(program) + " 1000"), platform::RegStatus::Ok);
  const std::string pidFile = GetServicePidFilePath(kServiceSMTP);
  enum class Record { PidOnly, Exact, LaterStart, EarlierStart, OtherOwner };
  const struct {
    const char* what;
    Record record;
    bool host;
  } cases[] = {
      {"pid only", Record::PidOnly, true},
      {"pid, start time and owner", Record::Exact, true},
      {"a later start time", Record::LaterStart, false},
      {"an earlier start time", Record::EarlierStart, false},
      {"another owner", Record::OtherOwner, false},
  };
  for (const auto& c : cases) {
    platform::ChildProcess sleeper;
    ASSERT_TRUE(StartSleep(sleeper, nullptr, program)) << sleeper.Error();
    platform::ProcessIdentity actual;
    ASSERT_TRUE(platform::ReadProcessIdentity(sleeper.Pid(), actual)) << c.what;
    const uint64_t start = *actual.startTime;
    const uint32_t owner = *actual.owner;
    switch (c.record) {
      case Record::PidOnly: WriteOldPidFile(pidFile, sleeper.Pid()); break;
      case Record::Exact: WritePidFileText(pidFile, sleeper.Pid(), start, owner); break;
      case Record::LaterStart: WritePidFileText(pidFile, sleeper.Pid(), start + 1, owner); break;
      case Record::EarlierStart: WritePidFileText(pidFile, sleeper.Pid(), start - 1, owner); break;
      case Record::OtherOwner: WritePidFileText(pidFile, sleeper.Pid(), start, owner + 1); break;
    }
    EXPECT_EQ(HasWindowsServiceState("HalvorenSMTP", kServiceStateRunning), c.host) << c.what;
    EXPECT_TRUE(StartStopServerService(kServiceSMTP, 1, true)) << c.what;
    EXPECT_TRUE(StartStopServerService(kServiceSMTP, 1, false)) << c.what;
    if (c.host) {
      int code = 0;
      EXPECT_TRUE(sleeper.Wait(10000, code)) << c.what;
      EXPECT_EQ(code, 128 + 15) << c.what;
      EXPECT_FALSE(std::filesystem::exists(pidFile)) << c.what;
    } else {
      EXPECT_TRUE(Alive(sleeper)) << c.what;
      EXPECT_TRUE(HasWindowsServiceState("HalvorenSMTP", kServiceStateStopped)) << c.what;
    }
    sleeper.Kill();
  }
}

// A process of another account that the pid file names, by a pid file of
// the older form, or with a start time or owner other than its own, is not
// the host: the service counts as stopped and stop signals nothing.
TEST_F(ServiceProcessTest, AnotherAccountsProcessIsNeverTheHost) {
  if (::geteuid() != 0) GTEST_SKIP() << "starting a process as nobody needs root";
  platform::RunAsAccount nobody;
  ASSERT_TRUE(NobodyAccount(nobody));
  ASSERT_EQ(platform::RegSetString(kSmtpKey, "ImagePath", "/usr/bin/sleep 1000"), platform::RegStatus::Ok);
  const std::string pidFile = GetServicePidFilePath(kServiceSMTP);
  const std::string sleep = platform::CanonicalFilePath("/usr/bin/sleep");
  enum class Record { PidOnly, LaterStart, CallerAsOwner };
  for (Record record : {Record::PidOnly, Record::LaterStart, Record::CallerAsOwner}) {
    platform::ChildProcess foreign;
    ASSERT_TRUE(StartSleep(foreign, &nobody)) << foreign.Error();
    platform::ProcessIdentity actual;
    ASSERT_TRUE(platform::ReadProcessIdentity(foreign.Pid(), actual));
    ASSERT_EQ(actual.owner, nobody.uid);
    ASSERT_TRUE(platform::ProcessRunsProgram(foreign.Pid(), sleep));
    switch (record) {
      case Record::PidOnly: WriteOldPidFile(pidFile, foreign.Pid()); break;
      case Record::LaterStart: WritePidFileText(pidFile, foreign.Pid(), *actual.startTime + 1, nobody.uid); break;
      case Record::CallerAsOwner: WritePidFileText(pidFile, foreign.Pid(), *actual.startTime, ::getuid()); break;
    }
    const int which = int(record);
    EXPECT_TRUE(HasWindowsServiceState("HalvorenSMTP", kServiceStateStopped)) << which;
    EXPECT_FALSE(IsServerServiceRunning(kServiceSMTP, kServiceStateRunning)) << which;
    EXPECT_TRUE(StartStopServerService(kServiceSMTP, 1, false)) << which;
    EXPECT_TRUE(StartStopServerService(kServiceSMTP, 1, true)) << which;
    platform::ProcessIdentity fromFile;
    ASSERT_TRUE(platform::ReadPidFile(pidFile, fromFile)) << which;
    EXPECT_FALSE(platform::SignalProgramProcess(fromFile, sleep, platform::StopSignal::Kill)) << which;
    EXPECT_TRUE(Alive(foreign)) << which;
    foreign.Kill();
  }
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
