// The tolvane-service tool against the fake service host: its commands,
// output and exit status, run as a separate program.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "ServiceKeys.h"
#include "platform/Process.h"
#include "platform/Record.h"
#include "platform/Registry.h"
#include "platform/ServiceProcess.h"
#include "support/FakeService.h"
#include "support/TestSupport.h"

namespace {

// The installation folder is looked up under this key when the tool gets no -i. A test that needs
// it stores the InstallDir value itself, since the registry store starts without one.
const char* kInstallKey = "HKLM\\Software\\Brackmoor\\Halvoren RevoZaviro";
using servicetest::kSmtpKey;

// std::getline drops each newline, and one at the end of the text adds no empty last line:
// "a\nb\n" gives two lines. The line counts checked below therefore equal the lines the tool
// printed.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Each test gets its own installation folder and registry store, both temporary. The store reaches
// the tool through TOLVANE_REGISTRY, the folder through -i or the InstallDir value. Tests prepare
// a host in one of two ways: a FakeService that answers requests, or a plain "sleep" process named
// in a hand-written pid file. They then run the tool and compare its exit status and output: 0 for
// done, 1 for a failure, 2 for bad use.
class ServiceToolTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_FALSE(install_.path().empty());
    ASSERT_FALSE(registry_.path().empty());
    setenv("TOLVANE_REGISTRY", registry_.path().c_str(), 1);
    // A value inherited from the caller's environment must not reach the tool, because the tests
    // expect the pid files in RunDir().
    unsetenv("TOLVANE_RUNDIR");
    std::filesystem::create_directories(RunDir());
  }
  void TearDown() override {
    // A host a failed test left running goes by its checked pid.
    const std::string fake = platform::CanonicalFilePath(testsupport::BuiltProgram("tolvane-fake-service"));
    // Only these two hosts get a pid file the tests write or cause by a start. The temporary
    // folders are members and outlive TearDown, so the files can still be read here.
    for (const char* host : {"HalvorenPOP3", "HalvorenSMTP"}) {
      platform::ProcessIdentity process;
      if (platform::ReadPidFile(RunDir() + "/" + host + ".pid", process))
        platform::SignalProgramProcess(process, fake, platform::StopSignal::Kill);
    }
    unsetenv("TOLVANE_REGISTRY");
  }

  std::string RunDir() const { return install_.Lx("run"); }

  // Registers the SMTP host as "sleep 1000" and writes its pid file: the pid
  // alone (startTime absent), or with a start time and owner.
  void SleepHostWithPidFile(int pid, std::optional<uint64_t> startTime, uint32_t owner) {
    // The registered arguments differ from those of the "sleep 300" that StartSleep runs, yet a
    // matching pid file makes the tool report "running". The arguments therefore take no part in
    // recognising the host.
    ASSERT_EQ(platform::RegSetString(kSmtpKey, "ImagePath", "/usr/bin/sleep 1000"), platform::RegStatus::Ok);
    std::ofstream pidFile(RunDir() + "/HalvorenSMTP.pid", std::ios::binary | std::ios::trunc);
    pidFile << pid << "\n";
    if (startTime) pidFile << *startTime << "\n" << owner << "\n";
  }

  // "sleep 300" under the account (null: the caller's), a child of the test,
  // and its start time.
  static bool StartSleep(platform::ChildProcess& child, const platform::RunAsAccount* account, uint64_t& startTime) {
    platform::ProcessOptions po;
    po.argv = {"/usr/bin/sleep", "300"};
    po.account = account;
    platform::ProcessIdentity process;
    // On failure startTime stays untouched, so callers assert the result before building a pid
    // file from it.
    if (!child.Start(po) || !platform::ReadProcessIdentity(child.Pid(), process)) return false;
    startTime = *process.startTime;
    return true;
  }

  // A wait of no length only polls: false from Wait means that the child has not ended yet.
  static bool Alive(platform::ChildProcess& child) {
    int code = 0;
    return !child.Wait(0, code);
  }

  // Runs the tool with -i and the installation folder first.
  int Tool(std::vector<std::string> args, std::string& output, bool withFolder = true) {
    // The folder option goes before the command. The output of an earlier call is replaced, not
    // appended to, so tests can reuse one string.
    std::vector<std::string> argv = {testsupport::BuiltProgram("tolvane-service")};
    if (withFolder) argv.insert(argv.end(), {"-i", install_.path()});
    argv.insert(argv.end(), args.begin(), args.end());
    return testsupport::RunProgram(argv, output);
  }
  int Tool(std::vector<std::string> args) {
    std::string output;
    return Tool(std::move(args), output);
  }

  testsupport::TempDir install_{"tolvane-toolinst"};
  testsupport::TempDir registry_{"tolvane-toolreg"};
};

TEST_F(ServiceToolTest, BadUseExitsWithTwo) {
  // The cases cover missing, unknown, empty and surplus words, text where a number belongs, and
  // 99999999999, which does not fit in 32 bits. POP3 is a valid service for status but not for
  // call. The last case gives eight arguments after the function name; seven are accepted, as the
  // SyncMLPush call further down shows.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"status"},
      {"bogus", "SMTP"},
      {"status", "xyz"},
      {"status", ""},
      {"status", "SMTP", "extra"},
      {"stats", "SMTP", "1"},
      {"start", "SMTP", "--now"},
      {"post", "SMTP", "1", "2"},
      {"post", "SMTP", "a", "0", "0"},
      {"send", "SMTP", "1", "0", "99999999999"},
      {"send", "SMTP", "1", "0", "0", "0"},
      {"sessions", "SMTP", "past"},
      {"call", "SMTP"},
      {"call", "POP3", "List"},
      {"call", "SMTP", "F", "1", "2", "3", "4", "5", "6", "7", "8"},
  };
  for (const auto& args : cases) {
    std::string output;
    // The first case has no words at all, so args[0] may only be read after the check for empty.
    EXPECT_EQ(Tool(args, output), 2) << (args.empty() ? "" : args[0]) << " " << output;
    EXPECT_NE(output.find("usage:"), std::string::npos) << output;
  }
  std::string output;
  // Here -i comes last, without its folder; withFolder is false so that Tool does not add a
  // complete -i before it.
  EXPECT_EQ(Tool({"-i"}, output, false), 2);
}

TEST_F(ServiceToolTest, FolderComesFromTheRegistryWithoutDashI) {
  std::string output;
  EXPECT_EQ(Tool({"status", "SMTP"}, output, false), 1) << output;  // no InstallDir
  ASSERT_EQ(platform::RegSetString(kInstallKey, "InstallDir", install_.Sys("")), platform::RegStatus::Ok);
  // A stopped service is a valid answer with exit status 0. Scripts have to read the output to
  // tell stopped from running.
  EXPECT_EQ(Tool({"status", "SMTP"}, output, false), 0) << output;
  EXPECT_EQ(output, "stopped\n");
  testsupport::FakeService fake(RunDir(), {"HalvorenSMTP"});
  ASSERT_TRUE(fake.Started()) << fake.Error();
  // The lower-case name finds the same host: service names are matched without regard to case.
  EXPECT_EQ(Tool({"status", "smtp"}, output, false), 0) << output;
  EXPECT_EQ(output, "running\n");
}

TEST_F(ServiceToolTest, MessagesStatisticsSessionsAndCallsReachTheHost) {
  // 152 bytes of statistics and two session records.
  std::string stats(152, '\0');
  // The span writes straight into the string's own bytes, so all fields must be set before the
  // string is stored as stats.bin.
  platform::RecordSpan rec(reinterpret_cast<uint8_t*>(stats.data()), stats.size());
  platform::Int32Field{0}.Set(rec, 250);        // id 25
  // 1048575 is one byte short of 1024 KB; the expected 1023 shows that the division by 1024 rounds
  // down.
  platform::Int64Field{16}.Set(rec, 1048575);   // id 1: 1023 KB
  platform::Int32Field{124}.Set(rec, -7);       // id 28
  install_.Put("stats.bin", stats);
  // Two records of 122 bytes each. Byte 122 is the first of the second record, which makes the two
  // distinguishable in the output.
  std::string sessions(244, 'a');
  sessions[122] = '\x01';
  install_.Put("sessions.bin", sessions);
  testsupport::FakeService fake(RunDir(), {"HalvorenSMTP", "HalvorenControl"},
                                {"--result", "42", "--stats", install_.Lx("stats.bin"), "--sessions",
                                 install_.Lx("sessions.bin"), "--reply", "List=two words"});
  ASSERT_TRUE(fake.Started()) << fake.Error();

  std::string out;
  EXPECT_EQ(Tool({"status", "SMTP"}, out), 0);
  EXPECT_EQ(out, "running\n");
  EXPECT_EQ(Tool({"status", "IMAP"}, out), 0);  // the POP3 host does not run
  EXPECT_EQ(out, "stopped\n");

  EXPECT_EQ(Tool({"post", "SMTP", "1280", "0", "0"}, out), 0) << out;
  EXPECT_EQ(out, "");
  // LDAP is served by the Control host, as the log checked at the end shows; so are FTP and
  // WebMail. The negative argument has to arrive with its sign.
  EXPECT_EQ(Tool({"send", "LDAP", "1280", "1", "-2"}, out), 0) << out;
  EXPECT_EQ(out, "42\n");
  EXPECT_EQ(Tool({"post", "IM", "1280", "0", "0"}, out), 1);  // nobody listens

  ASSERT_EQ(Tool({"stats", "SMTP"}, out), 0) << out;
  std::vector<std::string> lines = SplitLines(out);
  // Ids 0 to 28 without 9 and 10 make 27 lines. From id 11 on, the index is the id less 2, so id
  // 24 is at lines[22].
  ASSERT_EQ(lines.size(), 27u) << out;
  EXPECT_EQ(lines[0], "0=2085805696");  // start time 0 (1899-12-30): -2209161600 s, cut to 32 bits
  EXPECT_EQ(lines[1], "1=1023");
  EXPECT_EQ(lines[9], "11=0");  // no 9 and 10
  EXPECT_EQ(lines[22], "24=0");
  EXPECT_EQ(lines[23], "25=250");
  EXPECT_EQ(lines[24], "26=-1");  // no start time
  EXPECT_EQ(lines[26], "28=-7");
  EXPECT_EQ(Tool({"stats", "POP3"}, out), 1);

  ASSERT_EQ(Tool({"sessions", "Control"}, out), 0) << out;
  lines = SplitLines(out);
  ASSERT_EQ(lines.size(), 2u);
  std::string hexA;
  // The letter a is byte 0x61, so a record prints as 244 hex digits. Dropping two digits in the
  // second expectation replaces exactly one byte.
  for (int i = 0; i < 122; ++i) hexA += "61";
  EXPECT_EQ(lines[0], hexA);
  EXPECT_EQ(lines[1], "01" + hexA.substr(2));
  ASSERT_EQ(Tool({"sessions", "FTP", "history"}, out), 0) << out;

  ASSERT_EQ(Tool({"call", "SMTP", "List", "owner", "0", "20", "0"}, out), 0) << out;
  EXPECT_EQ(out, "two words\n");
  // No reply was configured for this function, unlike List, and the tool prints 1.
  ASSERT_EQ(Tool({"call", "WebMail", "SyncMLPush", "1", "2", "3", "4", "5", "6", "7"}, out), 0) << out;
  EXPECT_EQ(out, "1\n");
  EXPECT_EQ(Tool({"call", "GW", "LoginUser", "john"}, out), 1);  // nobody listens

  // The host logs in another process, so the test waits for the lines. Seven requests arrived: two
  // messages, one statistics, two sessions and two calls. Status queries and requests to hosts
  // that do not run leave no line.
  lines = fake.WaitForLines(7);
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0], "HalvorenSMTP post 1280 0 0");
  EXPECT_EQ(lines[1], "HalvorenControl send 1280 1 -2");
  EXPECT_EQ(lines[2], "HalvorenSMTP stats 0");
  EXPECT_EQ(lines[3], "HalvorenControl sessions 2;0");
  // The second number is 1 because history was asked for; the plain sessions request above has 0.
  EXPECT_EQ(lines[4], "HalvorenControl sessions 10;1");
  // rfind with position 0 tests for a prefix only, so whatever the host logs after the given
  // arguments does not matter.
  EXPECT_EQ(lines[5].rfind("HalvorenSMTP call 4107 List;owner;0;20;0;", 0), 0u) << lines[5];
  EXPECT_EQ(lines[6].rfind("HalvorenControl call 4112 SyncMLPush;1;2;3;4;5;6;7", 0), 0u) << lines[6];
}

TEST_F(ServiceToolTest, StartAndStopAnInstalledHost) {
  std::filesystem::remove_all(RunDir());  // made by the start
  const std::string key = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\HalvorenPOP3";
  const std::string image = testsupport::BuiltProgram("tolvane-fake-service") + " " + RunDir() + "/HalvorenPOP3";
  ASSERT_EQ(platform::RegSetString(key, "ImagePath", image), platform::RegStatus::Ok);
  std::string out;
  // IMAP has no registration of its own; the POP3 host is started for it. With --wait the tool
  // returns once the host is up, so the status query that follows does not race with the start.
  ASSERT_EQ(Tool({"start", "IMAP", "--wait"}, out), 0) << out;
  EXPECT_EQ(Tool({"status", "POP3"}, out), 0);
  EXPECT_EQ(out, "running\n");
  EXPECT_TRUE(std::filesystem::exists(RunDir() + "/HalvorenPOP3.pid"));
  ASSERT_EQ(Tool({"stop", "POP3", "--wait"}, out), 0) << out;
  EXPECT_EQ(Tool({"status", "POP3"}, out), 0);
  EXPECT_EQ(out, "stopped\n");
  // Not installed and no program in the folder.
  EXPECT_EQ(Tool({"start", "IM"}, out), 1);
}

// The pid file names a "sleep" of the caller's account, but with another
// start time: the tool reports the service stopped and its stop leaves the
// process alone. Named with its own start time, the process is the host and
// stops.
TEST_F(ServiceToolTest, StopSignalsOnlyTheRecordedProcess) {
  platform::ChildProcess sleeper;
  uint64_t start = 0;
  ASSERT_TRUE(StartSleep(sleeper, nullptr, start)) << sleeper.Error();
  // One off in the start time is enough to make it another process, as when a pid has been reused.
  // Program and owner both match, so only the start time can decide.
  SleepHostWithPidFile(sleeper.Pid(), start + 1, uint32_t(::getuid()));
  std::string out;
  EXPECT_EQ(Tool({"status", "SMTP"}, out), 0);
  EXPECT_EQ(out, "stopped\n");
  // Stopping a service that counts as stopped succeeds, with and without --wait.
  EXPECT_EQ(Tool({"stop", "SMTP"}, out), 0) << out;
  EXPECT_EQ(Tool({"stop", "SMTP", "--wait"}, out), 0) << out;
  EXPECT_TRUE(Alive(sleeper));

  SleepHostWithPidFile(sleeper.Pid(), start, uint32_t(::getuid()));
  EXPECT_EQ(Tool({"status", "SMTP"}, out), 0);
  EXPECT_EQ(out, "running\n");
  EXPECT_EQ(Tool({"stop", "SMTP", "--wait"}, out), 0) << out;
  int code = 0;
  // The sleeper is the test's child, so its exit status is collected here and not by the tool. 128
  // + 15 means that it ended by SIGTERM, not by a kill.
  EXPECT_TRUE(sleeper.Wait(10000, code));
  EXPECT_EQ(code, 128 + 15);
  EXPECT_FALSE(std::filesystem::exists(RunDir() + "/HalvorenSMTP.pid"));
  sleeper.Kill();
}

// The pid file names a "sleep" of the account nobody: by its pid alone, or
// with a start time or owner that is not its own. It is not the host.
TEST_F(ServiceToolTest, StopLeavesAnotherAccountsProcessAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "starting a process as nobody needs root";
  const passwd* pw = ::getpwnam("nobody");
  ASSERT_NE(pw, nullptr);
  platform::RunAsAccount nobody;
  nobody.name = "nobody";
  nobody.uid = pw->pw_uid;
  nobody.gid = pw->pw_gid;
  nobody.groups = {pw->pw_gid};
  nobody.home = "/";
  // Round 0 records the pid alone, round 1 a wrong start time with the right owner, round 2 the
  // right start time with the caller as owner. Each round starts a new process, since the last one
  // is killed at its end.
  for (int record = 0; record < 3; ++record) {
    platform::ChildProcess foreign;
    uint64_t start = 0;
    ASSERT_TRUE(StartSleep(foreign, &nobody, start)) << foreign.Error();
    if (record == 0) SleepHostWithPidFile(foreign.Pid(), std::nullopt, 0);
    if (record == 1) SleepHostWithPidFile(foreign.Pid(), start + 1, nobody.uid);
    if (record == 2) SleepHostWithPidFile(foreign.Pid(), start, uint32_t(::getuid()));
    std::string out;
    EXPECT_EQ(Tool({"status", "SMTP"}, out), 0) << record;
    EXPECT_EQ(out, "stopped\n") << record;
    EXPECT_EQ(Tool({"stop", "SMTP"}, out), 0) << record << out;
    EXPECT_EQ(Tool({"stop", "SMTP", "--wait"}, out), 0) << record << out;
    EXPECT_TRUE(Alive(foreign)) << record;
    foreign.Kill();
  }
}

}  // namespace
